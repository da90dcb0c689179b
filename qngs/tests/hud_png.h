#pragma once

// RGBA pictures through libpng, for the golden images of the HUD tests.

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hudtest {

inline bool writePng(const std::string& path, const std::vector<std::uint32_t>& words, int width,
                     int height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, words.data(), width * 4, nullptr) != 0;
}

// Words with R in bits 0-7 ... alpha in 24-31; empty when the file is unreadable.
inline std::vector<std::uint32_t> readPng(const std::string& path, int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return {};
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint32_t> words(std::size_t(image.width) * image.height);
    if (!png_image_finish_read(&image, nullptr, words.data(), int(image.width) * 4, nullptr)) {
        png_image_free(&image);
        return {};
    }
    width = int(image.width);
    height = int(image.height);
    return words;
}

} // namespace hudtest
