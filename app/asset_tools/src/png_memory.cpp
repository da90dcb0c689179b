/*
 * Converts 8-bit RGB or RGBA rows held in memory to PNG bytes and back through libpng. Encoding
 * has two routes behind one helper: the fast one drives libpng's row-writing interface to pick its
 * own compression settings, the other uses the simplified png_image interface. Decoding first
 * reads the size from the fixed header bytes and hands the data to libpng when that size matches
 * what the caller expects. Functions report failure by returning false, and a failed encode leaves
 * the output vector empty.
 */
#include "png_memory.h"

#include <png.h>
#include <zlib.h>

#include <cstring>

namespace veskar2 {
namespace {

// PNG stores its integers most significant byte first. Each byte is widened before the shift, so a
// top byte of 0x80 or more does not overflow a signed int. Bytes 0, 0, 1, 64 give 256 + 64 = 320.
std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// libpng calls this with successive pieces of the stream. The io pointer is the vector passed to
// png_set_write_fn, so that vector must outlive the writer.
void appendToVector(png_structp writer, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(writer));
    out->insert(out->end(), data, data + length);
}

// The quickest deflate level with the Sub filter, which the simple interface
// cannot choose.
bool encodeFastPng(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                   int channels, std::vector<std::uint8_t>& png) {
    png.clear();
    // A guess at the result, half the raw bytes plus 64 KiB, to avoid repeated regrowth; a larger
    // stream still fits because the vector grows.
    png.reserve(std::size_t{width} * height * static_cast<std::size_t>(channels) / 2 + 65536);
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (writer == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(writer);
    // libpng reports errors by jumping back to this setjmp, so a failure in any later png_ call
    // lands in this branch, which frees the writer and drops the partial output.
    if (info == nullptr || setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        png.clear();
        return false;
    }
    png_set_write_fn(writer, &png, appendToVector, nullptr);
    png_set_IHDR(writer, info, width, height, 8,
                 channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(writer, 1);
    png_set_compression_strategy(writer, Z_RLE);
    png_set_filter(writer, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(writer, info);
    const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(channels);
    for (std::uint32_t y = 0; y < height; ++y) {
        png_write_row(writer, pixels + stride * y);
    }
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return true;
}

bool encodePng(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
               std::uint32_t format, bool fast, std::vector<std::uint8_t>& png) {
    if (fast) {
        return encodeFastPng(rgb, width, height, format == PNG_FORMAT_RGBA ? 4 : 3, png);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    // One pass into room for the largest result: asking for the size first
    // would compress the picture twice.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
    // size goes in as the room available and comes back as the bytes written, so the later resize
    // trims the unused tail, or empties the vector on failure.
    png.resize(size);
    const bool ok = png_image_write_to_memory(&image, png.data(), &size, 0, rgb, 0, nullptr) != 0;
    png_image_free(&image);
    png.resize(ok ? size : 0);
    return ok;
}

} // namespace

bool encodeRgbPng(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& png, bool fast) {
    return encodePng(rgb, width, height, PNG_FORMAT_RGB, fast, png);
}

bool encodeRgbaPng(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                   std::vector<std::uint8_t>& png, bool fast) {
    return encodePng(rgba, width, height, PNG_FORMAT_RGBA, fast, png);
}

bool readPngSize(const std::uint8_t* data, std::size_t size, std::uint32_t& width,
                 std::uint32_t& height) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The smallest acceptable input is 33 bytes: signature, chunk length and type, then the 13
    // bytes of IHDR. The length test comes first so that the later reads stay inside the data.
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
    // The buffer below is sized from libpng's own reading of the header, so that reading must
    // agree with the caller as well.
    if (image.width != width || image.height != height) {
        png_image_free(&image);
        return false;
    }
    // Setting the format between begin and finish makes libpng convert other colour types to four
    // bytes per pixel, and PNG_IMAGE_SIZE depends on it.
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
