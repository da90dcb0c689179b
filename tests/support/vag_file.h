#pragma once

// VAG files as a test writes them: the 48-byte big-endian header and 16-byte
// PS-ADPCM blocks.

#include <cstdint>
#include <random>
#include <vector>

namespace vagtest {

struct Block {
    uint8_t header = 0; // shift in bits 0-3, filter in bits 4-7
    uint8_t flags = 0;  // bit 0 loop end, bit 1 repeat, bit 2 loop start
    uint8_t nibbles[28] = {};
};

inline std::vector<uint8_t> makeVag(const std::vector<Block>& blocks, uint32_t rate,
                                    int64_t sizeField = -1, bool reversedMagic = false) {
    std::vector<uint8_t> file(48, 0);
    const char* magic = reversedMagic ? "pGAV" : "VAGp";
    for (int i = 0; i < 4; ++i)
        file[i] = static_cast<uint8_t>(magic[i]);
    file[7] = 0x20; // version
    const uint32_t size = sizeField < 0 ? static_cast<uint32_t>(blocks.size() * 16)
                                        : static_cast<uint32_t>(sizeField);
    for (int i = 0; i < 4; ++i) {
        file[12 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
        file[16 + i] = static_cast<uint8_t>(rate >> (24 - 8 * i));
    }
    for (const Block& block : blocks) {
        file.push_back(block.header);
        file.push_back(block.flags);
        for (int j = 0; j < 28; j += 2)
            file.push_back(
                static_cast<uint8_t>((block.nibbles[j] & 15) | (block.nibbles[j + 1] << 4)));
    }
    return file;
}

inline Block constantBlock(uint8_t header, uint8_t nibble) {
    Block block;
    block.header = header;
    for (uint8_t& n : block.nibbles)
        n = nibble;
    return block;
}

// Blocks of random nibbles: `copies` of each header with a filter and a
// shift in the ranges given, filter by filter.
inline std::vector<Block> randomBlocks(std::mt19937& random, int firstFilter, int lastFilter,
                                       int firstShift, int lastShift, int copies = 1) {
    std::vector<Block> blocks;
    for (int filter = firstFilter; filter <= lastFilter; ++filter)
        for (int shift = firstShift; shift <= lastShift; ++shift)
            for (int copy = 0; copy < copies; ++copy) {
                Block b;
                b.header = static_cast<uint8_t>(filter << 4 | shift);
                for (uint8_t& n : b.nibbles)
                    n = static_cast<uint8_t>(random() & 15);
                blocks.push_back(b);
            }
    return blocks;
}

} // namespace vagtest
