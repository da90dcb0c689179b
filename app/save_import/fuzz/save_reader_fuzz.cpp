// The card-image and PSU readers over any bytes: they must end with a text
// or with directories that keep the format's bounds, never read outside the
// input, and give the same answer twice.
#include "veskar2/save_import.h"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

void checkBounds(const std::vector<veskar2::SaveDirectory>& dirs, std::size_t input) {
    for (const veskar2::SaveDirectory& dir : dirs) {
        if (dir.name.size() > 32 || dir.files.size() > 256) {
            std::abort();
        }
        std::size_t total = 0;
        for (const veskar2::SaveFile& file : dir.files) {
            if (file.name.size() > 32 || file.data.size() > 8388608) {
                std::abort();
            }
            total += file.data.size();
        }
        // Every byte of a file comes from a cluster or a PSU entry of its own.
        if (total > input) {
            std::abort();
        }
    }
}

void readBoth(std::span<const std::uint8_t> bytes) {
    for (const auto reader : {&veskar2::readCardImage, &veskar2::readPsu}) {
        std::vector<veskar2::SaveDirectory> first;
        std::vector<veskar2::SaveDirectory> second;
        std::string errorA;
        std::string errorB;
        const bool a = reader(bytes, first, errorA);
        const bool b = reader(bytes, second, errorB);
        if (a != b || errorA != errorB || (!a && errorA.empty()) || first.size() != second.size()) {
            std::abort();
        }
        if (a) {
            checkBounds(first, bytes.size());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    readBoth({data, size});
    // Small inputs stand for the superblock and the first clusters of a card
    // whose size fits the geometry they claim: the rest of the card is
    // zeros, so the walk reaches the FAT and the directories.
    if (size >= 0x60 && size <= 65536) {
        const std::uint32_t clusters = data[0x30] | (data[0x31] << 8) | (data[0x32] << 16) |
                                       (static_cast<std::uint32_t>(data[0x33]) << 24);
        if (clusters >= 64 && clusters <= 4096) {
            std::vector<std::uint8_t> card(std::size_t{clusters} * 1024, 0);
            std::copy(data, data + std::min(size, card.size()), card.begin());
            readBoth(card);
        }
    }
    return 0;
}
