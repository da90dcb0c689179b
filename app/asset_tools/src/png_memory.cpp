#include "png_memory.h"

#include <png.h>

#include <cstring>

namespace veskar2 {
namespace {

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

bool encodePng(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
               std::uint32_t format, std::vector<std::uint8_t>& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb, 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    png.resize(size);
    const bool ok = png_image_write_to_memory(&image, png.data(), &size, 0, rgb, 0, nullptr) != 0;
    png_image_free(&image);
    png.resize(ok ? size : 0);
    return ok;
}

} // namespace

bool encodeRgbPng(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& png) {
    return encodePng(rgb, width, height, PNG_FORMAT_RGB, png);
}

bool encodeRgbaPng(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                   std::vector<std::uint8_t>& png) {
    return encodePng(rgba, width, height, PNG_FORMAT_RGBA, png);
}

bool readPngSize(const std::uint8_t* data, std::size_t size, std::uint32_t& width,
                 std::uint32_t& height) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 + 8 + 13 || std::memcmp(data, signature, 8) != 0 || bigEndian32(data + 8) != 13 ||
        std::memcmp(data + 12, "IHDR", 4) != 0) {
        return false;
    }
    width = bigEndian32(data + 16);
    height = bigEndian32(data + 20);
    return true;
}

bool decodePngRgba(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                   std::uint32_t height, std::vector<std::uint8_t>& rgba) {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    if (!readPngSize(data, size, w, h) || w != width || h != height) {
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        png_image_free(&image);
        return false;
    }
    if (image.width != width || image.height != height) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    rgba.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        rgba.clear();
        return false;
    }
    png_image_free(&image);
    return true;
}

} // namespace veskar2
