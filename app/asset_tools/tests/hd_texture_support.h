#pragma once

// What the HD-texture tests share: images from the generator, the names it
// expects checked against xxhsum, and small textures made in the test.

#include "png_reader.h"
#include "veskar2/hd_textures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// The thread sanitizer checks every byte that the single-threaded scans of
// the budget-sized and 3 GiB images touch, which takes minutes there; those
// cases run in the other builds.
#if defined(__SANITIZE_THREAD__)
#define VX_HUGE_IMAGES_TOO_SLOW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_HUGE_IMAGES_TOO_SLOW 1
#endif
#endif
namespace vxtest {

namespace fs = std::filesystem;

#ifdef VX_HUGE_IMAGES_TOO_SLOW
inline constexpr bool hugeImagesTooSlow = true;
#else
inline constexpr bool hugeImagesTooSlow = false;
#endif

inline std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// XXH3-64 of the file by the xxHash command, as the names print it
// ("%llx": no leading zeros).
inline std::string xxhsumName(const fs::path& file) {
    const std::string out =
        pngtest::commandOutput("xxhsum -H3 " + shellQuoted(file.string()) + " 2>/dev/null");
    const std::size_t at = out.rfind(" = ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "xxhsum: " << out;
        return {};
    }
    std::string digits = out.substr(at + 3, 16);
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

inline std::string padded16(const std::string& digits) {
    return std::string(16 - std::min<std::size_t>(16, digits.size()), '0') + digits;
}

struct ExpectedTexture {
    std::string kind;
    int width = 0;
    int height = 0;
    std::string name;
    int paletteSize = 0;
    std::vector<std::string> pixels; // "rrggbbaa" of pixel 0 and 1, when checked
    fs::path firstHashFile;
};

inline bool makeImage(const std::string& scenario, const fs::path& image, const fs::path& folder) {
    const std::string command = "python3 " + shellQuoted(VX_MAKE_TEXTURE_IMAGE) + " " +
                                shellQuoted(scenario) + " " + shellQuoted(image.string()) + " " +
                                shellQuoted(folder.string());
    return std::system(command.c_str()) == 0;
}

// The generator's list, with every name made from xxhsum of its hash files.
inline std::vector<ExpectedTexture> expectedTextures(const fs::path& folder) {
    std::vector<ExpectedTexture> list;
    std::ifstream in(folder / "manifest.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        ExpectedTexture e;
        std::string bits;
        fields >> e.kind >> e.width >> e.height >> bits;
        std::vector<std::string> rest;
        for (std::string f; fields >> f;) {
            rest.push_back(f);
        }
        const std::size_t files = e.kind == "full" || e.kind == "sheet" ? 1 : 2;
        std::vector<std::string> hashes;
        for (std::size_t i = 0; i < files && i < rest.size(); ++i) {
            hashes.push_back(xxhsumName(rest[i]));
        }
        e.firstHashFile = rest.empty() ? fs::path() : fs::path(rest[0]);
        for (std::size_t i = files; i < rest.size(); ++i) {
            e.pixels.push_back(rest[i]);
        }
        e.paletteSize = e.kind == "map"     ? 256
                        : e.kind == "sheet" ? 16
                        : e.kind == "indexed"
                            ? ((std::stoul(bits, nullptr, 16) & 63) == 0x13 ? 256 : 16)
                            : 0;
        if (e.kind == "sheet") {
            e.name = padded16(hashes.at(0));
        } else if (e.kind == "map") {
            e.name = hashes.at(0) + "-" + hashes.at(1);
        } else if (e.kind == "full") {
            e.name = hashes.at(0) + "-" + bits;
        } else {
            e.name = hashes.at(0) + "-" + hashes.at(1) + "-" + bits;
        }
        list.push_back(e);
    }
    return list;
}

// The sheets of a generated image become known sheets.
inline void knowSheets(const std::vector<ExpectedTexture>& expected) {
    for (const ExpectedTexture& e : expected) {
        if (e.kind == "sheet") {
            veskar2::addSpriteSheetHashForTests(std::stoull(e.name, nullptr, 16));
        }
    }
}

inline std::string pixelHex(const std::vector<std::uint8_t>& pixels, std::size_t i) {
    char text[12];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", pixels[i * 4], pixels[i * 4 + 1],
                  pixels[i * 4 + 2], pixels[i * 4 + 3]);
    return text;
}

// An ordinary texture of random colours (alpha 128).
inline veskar2::DiscTexture randomTexture(int width, int height, unsigned seed,
                                          int paletteSize = 0) {
    std::mt19937 rng(seed);
    veskar2::DiscTexture t;
    t.name = "t" + std::to_string(seed);
    t.width = width;
    t.height = height;
    t.paletteSize = paletteSize;
    t.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < t.pixels.size(); ++i) {
        t.pixels[i] = i % 4 == 3 ? 128 : static_cast<std::uint8_t>(rng());
    }
    return t;
}

} // namespace vxtest
