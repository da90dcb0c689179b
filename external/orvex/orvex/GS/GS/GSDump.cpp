/*
 * Serialises GS transfers into a byte stream and, separately, writes 32-bit pixel buffers out as
 * PNG files. Transfer puts a small header in front of the payload and passes both parts to
 * AppendRaw, which GSDumpMemory implements by growing a byte vector. Write checks its arguments,
 * then calls writeOne for the colour image and, for RGB_A_PNG, a second time for a greyscale
 * picture of the alpha byte.
 */
#include "orvex/GS/GSDump.h"

#include <cstring>
#include <memory>

#include <png.h>

namespace OrvexGs {

GSDumpBase::~GSDumpBase() = default;

void GSDumpBase::Transfer(int path, const std::uint8_t* data, std::size_t size) {
    // An empty transfer leaves no packet at all, not a header with length 0.
    if (size == 0) {
        return;
    }
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    // The length goes out as four little-endian bytes whatever the host's byte order. Path 1 with
    // 300 bytes gives the header 00 01 2C 01 00 00.
    const std::uint8_t header[6] = {
        0,
        static_cast<std::uint8_t>(path),
        static_cast<std::uint8_t>(length),
        static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 24),
    };
    AppendRaw(header, sizeof(header));
    AppendRaw(data, size);
}

void GSDumpMemory::AppendRaw(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), bytes, bytes + size);
}

namespace GSPngWriter {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// One PNG of `channels` channels (3 colour, 1 alpha) from 32-bit pixels.
bool writeOne(const std::string& path, const std::uint32_t* data, int width, int height, int pitch,
              int compression, bool rbSwapped, int channels) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    std::unique_ptr<png_byte[]> row(new png_byte[static_cast<std::size_t>(width) * 3]);
    // libpng reports errors by jumping back to the setjmp below. The flag is volatile so its value
    // is defined after such a jump, and file and row are created before the setjmp so the jump
    // skips no destructor.
    volatile bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file.get());
        png_set_compression_level(png, compression);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                     8, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        const auto* base = reinterpret_cast<const std::uint8_t*>(data);
        for (int y = 0; y < height; ++y) {
            const auto* src = reinterpret_cast<const std::uint32_t*>(
                base + static_cast<std::ptrdiff_t>(y) * pitch);
            for (int x = 0; x < width; ++x) {
                // Red is the lowest byte: 0x80FF2010 gives red 0x10, green 0x20, blue 0xFF and
                // alpha 0x80. rbSwapped exchanges the outer two.
                const std::uint32_t p = src[x];
                if (channels == 3) {
                    const std::uint8_t r = static_cast<std::uint8_t>(p);
                    const std::uint8_t b = static_cast<std::uint8_t>(p >> 16);
                    row[x * 3 + 0] = rbSwapped ? b : r;
                    row[x * 3 + 1] = static_cast<std::uint8_t>(p >> 8);
                    row[x * 3 + 2] = rbSwapped ? r : b;
                } else {
                    row[x] = static_cast<std::uint8_t>(p >> 24);
                }
            }
            png_write_row(png, row.get());
        }
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    // The closer ignores what fclose returns, so buffered write errors have to surface here to
    // count as failure.
    if (ok && std::fflush(file.get()) != 0) {
        ok = false;
    }
    if (!ok) {
        // Closing comes first because some platforms refuse to remove an open file.
        file.reset();
        std::remove(path.c_str());
    }
    return ok;
}

} // namespace

bool Write(int kind, const std::string& file, const std::uint32_t* data, int width, int height,
           int pitch, int compression, bool rbSwapped) {
    if ((kind != RGB_PNG && kind != RGB_A_PNG) || data == nullptr || width <= 0 || height <= 0 ||
        file.size() < 4) {
        return false;
    }
    if (compression >= 10) {
        compression = 1;
    }
    if (compression < 0) {
        compression = 0;
    }
    // The last four characters are dropped whatever they are: "shot.png" yields "shot.png" and
    // "shot_alpha.png".
    const std::string root = file.substr(0, file.size() - 4);
    if (!writeOne(root + ".png", data, width, height, pitch, compression, rbSwapped, 3)) {
        return false;
    }
    // If the alpha image fails, the colour image already written stays on disk.
    if (kind == RGB_A_PNG) {
        return writeOne(root + "_alpha.png", data, width, height, pitch, compression, rbSwapped, 1);
    }
    return true;
}

} // namespace GSPngWriter

} // namespace OrvexGs
