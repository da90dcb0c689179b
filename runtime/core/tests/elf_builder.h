/*
 * Builds small ELF files in memory and writes them to disk. A test fills in the fields, bytes()
 * lays them out as a 52-byte header, 32 bytes for each program header and then the payload, and
 * writeFile stores the result. Values are written as given, without checks, so a test can make a
 * broken file by changing one field.
 */
#pragma once

// Boot programs with chosen header fields, for the loader's tests.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace core_test {

// A 32-bit little-endian MIPS executable built in memory.
struct ElfBuilder {
    // The defaults describe a PT_LOAD segment (type 1) that can be read and executed (flags 5);
    // flags 6 means read and write.
    struct Segment {
        uint32_t type = 1, offset = 0, vaddr = 0, filesz = 0, memsz = 0, flags = 5;
    };
    uint32_t entry = 0x100000;
    uint16_t type = 2, machine = 8, phentsize = 32;
    uint8_t elfClass = 1, data = 1;
    uint32_t phoff = 52;
    // A negative value writes the real number of segments; 0 or more replaces it in the header
    // alone.
    int32_t phnumOverride = -1;
    std::vector<Segment> segments;
    std::vector<uint8_t> payload; // placed right after the program headers

    static void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
        b[at] = v & 0xFF;
        b[at + 1] = v >> 8;
    }
    static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = (v >> (8 * i)) & 0xFF;
    }
    // Moves by 32 with each segment added: 84 for one, 116 for two. Segment offsets do not follow
    // it.
    uint32_t payloadOffset() const { return 52 + 32 * static_cast<uint32_t>(segments.size()); }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(payloadOffset() + payload.size(), 0);
        b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F';
        b[4] = elfClass, b[5] = data, b[6] = 1;
        put16(b, 16, type);
        put16(b, 18, machine);
        put32(b, 24, entry);
        // The program headers are laid down at 52 whatever phoff says; the field changes just
        // where a loader looks.
        put32(b, 28, phoff);
        put16(b, 42, phentsize);
        put16(b, 44,
              phnumOverride >= 0 ? static_cast<uint16_t>(phnumOverride)
                                 : static_cast<uint16_t>(segments.size()));
        for (size_t i = 0; i < segments.size(); ++i) {
            const size_t at = 52 + 32 * i;
            const Segment& s = segments[i];
            put32(b, at + 0, s.type);
            put32(b, at + 4, s.offset);
            put32(b, at + 8, s.vaddr);
            put32(b, at + 12, s.vaddr);
            put32(b, at + 16, s.filesz);
            put32(b, at + 20, s.memsz);
            put32(b, at + 24, s.flags);
        }
        std::copy(payload.begin(), payload.end(), b.begin() + payloadOffset());
        return b;
    }
};

inline void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

} // namespace core_test
