// The .qnm and .qns readers on arbitrary file contents: the first byte picks
// the reader ('S' a sprite sheet, anything else a sharp map), the rest is
// the file.

#include "qngs/hud.h"
#include "temp_folder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        // The process id keeps fuzzers running in parallel from overwriting each other's files.
        const auto p = vxtest::scratchBase() / ("qngs_maps_fuzz_" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder(), ignored);
        });
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no reader to pick, and size - 1 below would wrap around.
    if (size == 0) {
        return 0;
    }
    const bool sprite = data[0] == 'S';
    const auto file = folder() / (sprite ? "00000000deadbeef.qns" : "piece.qnm");
    // "wb" truncates, so nothing of a longer earlier input remains.
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    } else {
        return 0;
    }
    if (sprite) {
        if (auto sheet = qnhud::readSpriteSheet(file)) {
            // A rejected file is fine; an accepted one must hold 2097152 codes and have room for
            // them after 12 bytes.
            if (sheet->codes.size() != std::size_t{2048} * 512 * 2 ||
                size - 1 < 12 + sheet->codes.size()) {
                __builtin_trap();
            }
        }
    } else if (auto map = qnhud::readSharpMap(file)) {
        // Widened before multiplying. The file size must match exactly: a 2 by 3 map has area 6
        // and needs 17 * 6 + 1036 = 1138 bytes.
        const std::size_t area = std::size_t(map->width) * map->height;
        if (map->indices.size() != area || size - 1 != 17 * area + 1036) {
            __builtin_trap();
        }
    }
    return 0;
}
