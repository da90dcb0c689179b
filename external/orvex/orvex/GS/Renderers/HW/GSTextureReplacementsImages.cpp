// Replacement image readers (PNG through libpng, DDS read here) and the PNG
// writer of texture dumps.

#include <png.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <mutex>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "orvex/common/FileSystem.h"
#include "platform/log.h"

namespace GSTextureReplacements {

using OrvexGs::GSTexture;

namespace {

// Folds only ASCII letters, so the result does not depend on the locale; other bytes must match
// exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); i++) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Guards g_supportOverride, which is read for every DDS parse that asks the device and may be
// replaced from another thread.
std::mutex g_supportLock;
// While set, this answers DeviceBlockFormatSupport instead of the device; empty means that the
// device is asked.
std::optional<BlockFormatSupport> g_supportOverride;

} // namespace

// Chooses by extension alone and does not open the file. The last dot of the whole path counts, so
// "a.png/b" yields "png/b" and no reader. A path without a dot, or ending in one, also gives null.
ImageReader FindImageReader(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot + 1 == path.size()) {
        return nullptr;
    }
    const std::string_view extension = std::string_view(path).substr(dot + 1);
    if (equalsIgnoringCase(extension, "png")) {
        return &ReadPngImage;
    }
    if (equalsIgnoringCase(extension, "dds")) {
        return &ReadDdsImage;
    }
    return nullptr;
}

// Gets the size without reading texels. A DDS file goes through the full header check, so one
// whose block format is unsupported has no size here either. For PNG the two stored numbers are
// returned as they are; the limit on the sides is applied in readPngInto.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ReadImageSize(const std::string& path) {
    const ImageReader reader = FindImageReader(path);
    if (reader == nullptr) {
        return std::nullopt;
    }
    OwnedCFile file = fsOpenOwnedFile(path.c_str(), "rb");
    if (!file) {
        return std::nullopt;
    }
    if (reader == &ReadDdsImage) {
        const std::optional<DdsImageInfo> info = ParseDdsHeader(file.get());
        if (!info) {
            return std::nullopt;
        }
        return std::pair{info->width, info->height};
    }
    // The signature, then the IHDR chunk: length, type, width, height.
    std::uint8_t head[24];
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The 8 signature bytes and the 4-byte chunk length put the chunk type at 12, the width at 16
    // and the height at 20. A file shorter than 24 bytes fails the read.
    if (std::fread(head, 1, sizeof head, file.get()) != sizeof head ||
        std::memcmp(head, kSignature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0) {
        return std::nullopt;
    }
    // PNG stores numbers with the high byte first: 00 00 01 00 is 256. Widening each byte before
    // the shift keeps the top one out of the sign bit of an int.
    const auto be32 = [](const std::uint8_t* p) {
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
               p[3];
    };
    return std::pair{be32(head + 16), be32(head + 20)};
}

// ---- PNG ----

namespace {

// libpng requires that an error handler does not return. The jump lands in the setjmp of
// readPngInto or writePng, where `ok` is still false, and the message is dropped.
void pngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

// Replaces the default handler, which would print to stderr.
void pngWarning(png_structp, png_const_charp) {}

// Everything libpng may jump out of lives in plain storage set up before the
// jump target, so no C++ object is skipped by the jump.
bool readPngInto(std::FILE* file, LoadedTexture& out, std::vector<std::uint8_t>& image,
                 std::vector<png_bytep>& rows, const std::string& path) {
    // libpng objects come first and each failure frees what exists so far. The setjmp has to be in
    // place before the first call that can report an error through pngError.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // volatile because a local changed between setjmp and longjmp otherwise has an indeterminate
    // value after the jump. It becomes true only as the last step, so an error at any point leaves
    // false, possibly with `out` already partly filled.
    volatile bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_info(png, info);
        const png_uint_32 width = png_get_image_width(png, info);
        const png_uint_32 height = png_get_image_height(png, info);
        const int colourType = png_get_color_type(png, info);
        if (width == 0 || height == 0) {
            // Falls through to the failure below.
        } else if (width > kMaxImageSide || height > kMaxImageSide) {
            logError("Replacement texture %s is %ux%u, larger than %u on a side.", path.c_str(),
                     static_cast<unsigned>(width), static_cast<unsigned>(height), kMaxImageSide);
        } else {
            // The transformations have to be requested before png_read_update_info, since
            // png_get_rowbytes reports the row size with them applied. A 100 pixel wide RGB image
            // then has rows of 400 bytes instead of 300, which equals the pitch.
            png_set_strip_16(png);
            png_set_interlace_handling(png);
            const bool rgb = colourType == PNG_COLOR_TYPE_RGB;
            const bool rgba = colourType == PNG_COLOR_TYPE_RGBA;
            if (rgb) {
                // RGB texels get alpha 0x80.
                png_set_filler(png, 0x80, PNG_FILLER_AFTER);
            }
            png_read_update_info(png, info);
            out.width = width;
            out.height = height;
            out.format = GSTexture::Format::Rgba8;
            out.pitch = width * 4;
            out.pixels.assign(static_cast<std::size_t>(height) * out.pitch, 0);
            out.mips.clear();
            // Colour rows land in place; other kinds are read (so damage is
            // still found) into scratch rows and leave the texels zero.
            const std::size_t rowBytes = png_get_rowbytes(png, info);
            std::uint8_t* target = out.pixels.data();
            std::size_t targetPitch = out.pitch;
            if ((!rgb && !rgba) || rowBytes != out.pitch) {
                image.assign(static_cast<std::size_t>(height) * rowBytes, 0);
                target = image.data();
                targetPitch = rowBytes;
            }
            // png_read_image takes one pointer per row, because an interlaced image is filled in
            // several passes over all rows.
            rows.resize(height);
            for (png_uint_32 y = 0; y < height; y++) {
                rows[y] = target + static_cast<std::size_t>(y) * targetPitch;
            }
            png_read_image(png, rows.data());
            // Colour rows of an unexpected size are not guessed at.
            ok = target == out.pixels.data() || (!rgb && !rgba);
        }
    }
    // Reached on success, on refusal and after a jump, so both libpng structures are released
    // exactly once. The file stays open for its owner to close.
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

} // namespace

// The unnamed flag corresponds to baseLevelOnly in ReadDdsImage; a PNG holds a single level, so it
// has no effect. It is kept so that both readers fit the ImageReader type.
bool ReadPngImage(const std::string& path, LoadedTexture& out, bool) {
    OwnedCFile file = fsOpenOwnedFile(path.c_str(), "rb");
    if (!file) {
        return false;
    }
    // These buffers belong to this frame, not to readPngInto, so a jump inside that function
    // cannot skip their destructors.
    std::vector<std::uint8_t> image;
    std::vector<png_bytep> rows;
    return readPngInto(file.get(), out, image, rows, path);
}

namespace {

// Everything writePng needs, in plain members without destructors. The file and the texels are
// borrowed: writePng neither closes nor frees them. `pitch` is in bytes and may exceed width * 4,
// in which case the rest of a row is skipped.
struct PngWriteState {
    std::FILE* file;
    int level;
    std::uint32_t width;
    std::uint32_t height;
    const std::uint8_t* texels;
    std::uint32_t pitch;
};

bool writePng(const PngWriteState& state) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // volatile for the same reason as in readPngInto: the value is read after a possible jump.
    volatile bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, state.file);
        // The level and the image header must be set before png_write_info, which writes the
        // header out.
        png_set_compression_level(png, state.level);
        png_set_IHDR(png, info, state.width, state.height, 8, PNG_COLOR_TYPE_RGBA,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (std::uint32_t y = 0; y < state.height; y++) {
            png_write_row(png, state.texels + static_cast<std::size_t>(y) * state.pitch);
        }
        // Writes the closing chunk; `ok` is set only after it, so an image cut short by an error
        // is not reported as written.
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    return ok;
}

} // namespace

bool WriteRgbaPng(const std::string& path, std::uint32_t width, std::uint32_t height,
                  const std::uint8_t* texels, std::uint32_t pitch) {
    // The file appears under its name only once it is whole: a failed write
    // must not leave a broken dump that later runs would keep.
    const std::string temporary = path + ".tmp";
    bool ok = false;
    {
        OwnedCFile file = fsOpenOwnedFile(temporary.c_str(), "wb");
        if (!file) {
            return false;
        }
        // 0 to 9 is the range of zlib levels, so a setting of 12 is taken as 9.
        const int level = std::clamp<int>(OrvexGs::GSConfig.dumpImageLevel, 0, 9);
        ok = writePng({file.get(), level, width, height, texels, pitch});
        // `ok` stands last in each condition so that the flush and the close run even after a
        // failed write. Buffered data may reach the disk only here, so a full disk can show up
        // first in these calls.
        ok = std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0 && ok;
        // The owner gives up the handle so that fclose can be called by hand and its result
        // checked, without a second close at the end of the scope.
        std::FILE* raw = file.release();
        ok = std::fclose(raw) == 0 && ok;
    }
    if (ok) {
        // The file is closed by now, which matters on systems that refuse to rename an open file.
        ok = fsRenameFile(temporary.c_str(), path.c_str());
    }
    if (!ok) {
        // Covers a failed write as well as a failed rename, so that no temporary file is left
        // behind.
        fsDeleteFile(temporary.c_str());
    }
    return ok;
}

// ---- DDS ----

BlockFormatSupport DeviceBlockFormatSupport() {
    {
        // The lock covers only the look at the override and is released before the device is
        // asked.
        std::lock_guard<std::mutex> lock(g_supportLock);
        if (g_supportOverride) {
            return *g_supportOverride;
        }
    }
    // Without a device there is nothing to query, so the result holds the struct's own defaults.
    if (OrvexGs::g_gs_device == nullptr) {
        return {};
    }
    const OrvexGs::GSDeviceFeatures& features = OrvexGs::g_gs_device->Features();
    return {features.bc1To3(), features.bc7()};
}

// Passing an empty optional goes back to asking the device. Only headers parsed afterwards see the
// change.
void OverrideBlockFormatSupport(std::optional<BlockFormatSupport> support) {
    std::lock_guard<std::mutex> lock(g_supportLock);
    g_supportOverride = support;
}

// Counts the levels down to 1x1 by halving the longer side: 256x64 gives 9, and 5x3 gives 3 (5, 2,
// 1). The shorter side does not matter, since it stays at 1 once it gets there.
std::uint32_t FullMipCount(std::uint32_t width, std::uint32_t height) {
    std::uint32_t side = std::max(width, height);
    std::uint32_t count = 1;
    while (side > 1) {
        side >>= 1;
        count++;
    }
    return count;
}

namespace {

// Copies the bytes as they lie, so `p` may be unaligned; DDS fields are little-endian and read
// correctly on a little-endian host.
std::uint32_t u32At(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The first character goes into the lowest byte, matching what u32At reads from the file: 'D',
// 'X', 'T', '1' is 0x31545844.
constexpr std::uint32_t fourCc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(a) | (static_cast<std::uint32_t>(b) << 8) |
           (static_cast<std::uint32_t>(c) << 16) | (static_cast<std::uint32_t>(d) << 24);
}

// Calls `texel` with a pointer to the four bytes of each texel. Rows are stepped by `pitch` but
// only width * 4 bytes of them are visited, so padding stays untouched. `pixels` must hold height
// * pitch bytes.
template <typename Texel>
void forEachTexel(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& pixels,
                  std::uint32_t pitch, Texel texel) {
    for (std::uint32_t y = 0; y < height; y++) {
        std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * pitch;
        for (std::uint32_t x = 0; x < width; x++) {
            texel(row + x * 4);
        }
    }
}

// Turns B, G, R, A into R, G, B, A in place and keeps the alpha. The pitch does not change; it is
// a reference only to fit the `convert` pointer.
void swapRedBlue(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& pixels,
                 std::uint32_t& pitch) {
    forEachTexel(width, height, pixels, pitch, [](std::uint8_t* t) { std::swap(t[0], t[2]); });
}

// For texels whose fourth byte carries no alpha: whatever the file holds there is replaced by 255.
void swapRedBlueOpaque(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& pixels,
                       std::uint32_t& pitch) {
    forEachTexel(width, height, pixels, pitch, [](std::uint8_t* t) {
        std::swap(t[0], t[2]);
        t[3] = 0xFF;
    });
}

// Sets every alpha to the constant 0x80, whatever it was before; the value in the file is not
// halved. The colours are already in the right order.
void halfAlpha(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& pixels,
               std::uint32_t& pitch) {
    forEachTexel(width, height, pixels, pitch, [](std::uint8_t* t) { t[3] = 0x80; });
}

// Three bytes a texel become four, so this cannot work in place. The old pitch is needed for every
// source row and is replaced only at the end: a tight row of 5 texels goes from 15 to 20 bytes,
// and any source padding is dropped.
void widenBgr(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& pixels,
              std::uint32_t& pitch) {
    const std::uint32_t newPitch = width * 4;
    std::vector<std::uint8_t> wide(static_cast<std::size_t>(height) * newPitch);
    for (std::uint32_t y = 0; y < height; y++) {
        const std::uint8_t* src = pixels.data() + static_cast<std::size_t>(y) * pitch;
        std::uint8_t* dst = wide.data() + static_cast<std::size_t>(y) * newPitch;
        for (std::uint32_t x = 0; x < width; x++, src += 3, dst += 4) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = 0xFF;
        }
    }
    pixels = std::move(wide);
    pitch = newPitch;
}

// One accepted uncompressed layout: the values the header must contain, and the function that
// brings its texels to R, G, B, A order. `convert` may replace both the buffer and the pitch.
struct UncompressedFormat {
    std::uint32_t flags, bits, red, green, blue, alpha;
    void (*convert)(std::uint32_t, std::uint32_t, std::vector<std::uint8_t>&, std::uint32_t&);
};

// A header has to equal all the values of a row to match. A null `convert` marks texels that
// already have red in byte 0 and alpha in byte 3.
constexpr UncompressedFormat kUncompressed[] = {
    {0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, &swapRedBlue},
    {0x40, 32, 0xFF0000, 0xFF00, 0xFF, 0, &swapRedBlueOpaque},
    {0x40, 32, 0xFF, 0xFF00, 0xFF0000, 0, &halfAlpha},
    {0x40, 24, 0xFF0000, 0xFF00, 0xFF, 0, &widenBgr},
    {0x41, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, nullptr},
};

// Rounds up to whole blocks: 5 texels in blocks of 4 need 2. At least one block is returned, and a
// block size of 1 gives the texel count itself.
std::uint32_t blocksFor(std::uint32_t texels, std::uint32_t blockSize) {
    return std::max<std::uint32_t>(1, (texels + blockSize - 1) / blockSize);
}

} // namespace

std::optional<DdsImageInfo> ParseDdsHeader(std::FILE* file) {
    return ParseDdsHeader(file, DeviceBlockFormatSupport());
}

// Reads the headers from the current position of the file, which should be its start, and derives
// format, pitch and first level size. Empty is returned for damaged files as well as for layouts
// that are not handled. The stream position afterwards is unspecified for callers; ReadDdsImage
// seeks to dataOffset.
std::optional<DdsImageInfo> ParseDdsHeader(std::FILE* file, BlockFormatSupport support) {
    std::uint8_t header[128];
    if (file == nullptr || std::fread(header, 1, sizeof(header), file) != sizeof(header) ||
        u32At(header) != 0x20534444 || u32At(header + 4) < 124) {
        return std::nullopt;
    }
    // Offsets below count from here, past the 4 signature bytes, so h + 8 is byte 12 of the file.
    const std::uint8_t* h = header + 4;
    const std::uint32_t flags = u32At(h + 4);
    DdsImageInfo info;
    info.height = u32At(h + 8);
    info.width = u32At(h + 12);
    // Larger images are refused outright, as for PNG, which keeps every size
    // below far from overflowing.
    if (info.width < 1 || info.width > kMaxImageSide || info.height < 1 ||
        info.height > kMaxImageSide || (flags & 0x800000) != 0) {
        return std::nullopt;
    }
    const std::uint32_t fullChain = FullMipCount(info.width, info.height);
    // Without this bit the count field is not read and `levels` keeps its default. A 256x64 image
    // that claims 12 levels is cut to 9.
    if ((flags & 0x20000) != 0) {
        const std::uint32_t count = u32At(h + 24);
        // Levels past a 1x1 level cannot exist; they are ignored.
        info.levels = count == 0 ? fullChain : std::min(count, fullChain);
    }
    const std::uint32_t pfFlags = u32At(h + 76);
    const std::uint32_t code = u32At(h + 80);
    if ((pfFlags & 0x4) != 0) {
        // Stays 0 unless the extension header is present, so the dxgi comparisons below can match
        // only for files that have one.
        std::uint32_t dxgi = 0;
        info.dataOffset = 128;
        if (code == fourCc('D', 'X', '1', '0')) {
            std::uint8_t ext[20];
            if (std::fread(ext, 1, sizeof(ext), file) != sizeof(ext) || u32At(ext + 4) != 3 ||
                u32At(ext + 12) != 1) {
                return std::nullopt;
            }
            dxgi = u32At(ext);
            // The extension adds 20 bytes between the 128 bytes of headers and the texels.
            info.dataOffset = 148;
        }
        info.blockSize = 4;
        if (code == fourCc('D', 'X', 'T', '1') || dxgi == 71) {
            info.format = GSTexture::Format::Bc1;
            info.bytesPerBlock = 8;
        } else if (code == fourCc('D', 'X', 'T', '2') || code == fourCc('D', 'X', 'T', '3') ||
                   dxgi == 74) {
            info.format = GSTexture::Format::Bc2;
            info.bytesPerBlock = 16;
        } else if (code == fourCc('D', 'X', 'T', '4') || code == fourCc('D', 'X', 'T', '5') ||
                   dxgi == 77) {
            info.format = GSTexture::Format::Bc3;
            info.bytesPerBlock = 16;
        } else if (dxgi == 98) {
            info.format = GSTexture::Format::Bc7;
            info.bytesPerBlock = 16;
        } else {
            return std::nullopt;
        }
        // Refused here and not at upload, so an unsupported format also counts as unreadable for
        // ReadImageSize.
        const bool supported = info.format == GSTexture::Format::Bc7 ? support.bc7 : support.bc1To3;
        if (!supported) {
            return std::nullopt;
        }
    } else {
        if (u32At(h + 72) != 32) {
            return std::nullopt;
        }
        const UncompressedFormat* found = nullptr;
        for (const UncompressedFormat& f : kUncompressed) {
            // The flags are compared for equality, not tested bit by bit, so a header with any
            // additional flag is refused.
            if (pfFlags == f.flags && code == 0 && u32At(h + 84) == f.bits &&
                u32At(h + 88) == f.red && u32At(h + 92) == f.green && u32At(h + 96) == f.blue &&
                u32At(h + 100) == f.alpha) {
                found = &f;
                break;
            }
        }
        if (found == nullptr) {
            return std::nullopt;
        }
        info.format = GSTexture::Format::Rgba8;
        info.blockSize = 1;
        info.bytesPerBlock = found->bits / 8;
        info.convert = found->convert;
        info.dataOffset = 128;
    }
    const std::uint32_t across = blocksFor(info.width, info.blockSize);
    const std::uint32_t rows = blocksFor(info.height, info.blockSize);
    // Bytes in a row of blocks without padding. For a 256x64 BC1 image that is 64 * 8 = 512, and
    // 16 such rows make a first level of 8192 bytes.
    const std::uint32_t tight = across * info.bytesPerBlock;
    info.pitch = tight;
    // The header's own pitch counts only when both bits are set; otherwise rows are taken as
    // tightly packed. A larger pitch is accepted as row padding.
    if ((flags & 0x8) != 0 && (flags & 0x80000) != 0) {
        // A shorter pitch would make every reader of the rows run past them.
        info.pitch = u32At(h + 16);
        if (info.pitch < tight) {
            return std::nullopt;
        }
    }
    // Multiplied in 64 bits because the pitch may come straight from the header and can be close
    // to the 32-bit limit.
    info.firstLevelSize = static_cast<std::uint64_t>(rows) * info.pitch;
    const std::int64_t fileSize = fsGetFileSize64(file);
    // Demands at least one byte of texels. Whether the whole first level is there is checked by
    // ReadDdsImage.
    if (fileSize < 0 || static_cast<std::uint64_t>(fileSize) <= info.dataOffset) {
        return std::nullopt;
    }
    return info;
}

// Fills `out` step by step, so after a false result it may hold a size and format without usable
// texels. The first level must be complete, while missing smaller levels only shorten the chain.
bool ReadDdsImage(const std::string& path, LoadedTexture& out, bool baseLevelOnly) {
    OwnedCFile file = fsOpenOwnedFile(path.c_str(), "rb");
    if (!file) {
        return false;
    }
    const std::optional<DdsImageInfo> info = ParseDdsHeader(file.get());
    if (!info || fsSeek64(file.get(), static_cast<std::int64_t>(info->dataOffset), SEEK_SET) != 0) {
        return false;
    }
    out.format = info->format;
    out.width = info->width;
    out.height = info->height;
    out.pitch = info->pitch;
    out.mips.clear();
    // Applies to the first level only; smaller ones are padded to whole blocks, so the 2x2 level
    // of an 8x8 image still occupies one.
    if (info->blockSize > 1 &&
        (info->width % info->blockSize != 0 || info->height % info->blockSize != 0)) {
        logError("Invalid dimensions for DDS texture %s. For compressed textures of this format, "
                 "the width/height of the first mip level must be a multiple of %u.",
                 path.c_str(), info->blockSize);
        return false;
    }
    // What the file still holds after the headers; a level it cannot hold
    // is never allocated.
    std::uint64_t remaining =
        static_cast<std::uint64_t>(fsGetFileSize64(file.get())) - info->dataOffset;
    if (info->firstLevelSize > remaining) {
        return false;
    }
    out.pixels.resize(info->firstLevelSize);
    if (std::fread(out.pixels.data(), 1, out.pixels.size(), file.get()) != out.pixels.size()) {
        return false;
    }
    remaining -= info->firstLevelSize;
    if (info->convert != nullptr) {
        // Runs after the byte count has been taken from `remaining`, since widenBgr makes the
        // buffer larger than its part of the file.
        info->convert(out.width, out.height, out.pixels, out.pitch);
    }
    if (baseLevelOnly) {
        return true;
    }
    for (std::uint32_t i = 1; i < info->levels; i++) {
        LoadedMipLevel level;
        // Each level halves the sides with a floor of 1: level 7 of a 256x64 image is 2x1.
        level.width = std::max<std::uint32_t>(1, info->width >> i);
        level.height = std::max<std::uint32_t>(1, info->height >> i);
        // Smaller levels are read as tightly packed; the header's pitch describes the first level
        // only.
        level.pitch = blocksFor(level.width, info->blockSize) * info->bytesPerBlock;
        const std::uint64_t size =
            static_cast<std::uint64_t>(blocksFor(level.height, info->blockSize)) * level.pitch;
        if (size > remaining) {
            // A chain cut short is not an error: the levels read so far are kept and the image
            // still counts as loaded. The level being read is dropped, so each entry in `mips` is
            // complete.
            break;
        }
        level.pixels.resize(size);
        if (std::fread(level.pixels.data(), 1, size, file.get()) != size) {
            break;
        }
        remaining -= size;
        if (info->convert != nullptr) {
            info->convert(level.width, level.height, level.pixels, level.pitch);
        }
        out.mips.push_back(std::move(level));
    }
    return true;
}

} // namespace GSTextureReplacements
