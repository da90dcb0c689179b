/*
 * Scans a disc image in 16-byte lines for textures, decodes each find to four bytes a pixel and
 * names it by a hash of its pixel data, in most cases with a palette hash and a word of format and
 * size. findTextures maps the image, picks the candidate lines once and runs three passes over
 * them in turn: maps, HUD sheets, then plain textures. Each pass checks a header, tests the
 * bounds, drops names it has met before and hands the rest to a collector callback. The public
 * finders run a single pass over every line instead. Pixels that fill whole GS blocks are mostly
 * put in block order before hashing, so the order in arrangeInGsBlocks is part of the names.
 */
#include "veskar2/hd_textures.h"

#include "platform/mapped_file.h"

#include <immintrin.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace veskar2 {
namespace {

// Headers and tags are looked for only at multiples of 16 from the start of the image.
constexpr std::size_t lineBytes = 16;
// A band is 512 by 128 pixels: 65536 indices, which at two to a byte take 32768 bytes on the disc.
constexpr std::size_t sheetBandBytes = 32768;
constexpr std::size_t sheetBandIndices = 65536;

// The game's HUD sheet bands, hashed from their PSMT4 blocks.
constexpr std::array<std::uint64_t, 6> knownSheetHashes = {0x77C1E60A899A8067, 0xD795500669C4B643,
                                                           0x07E733219F94E7F3, 0xC0458B20CC6C697F,
                                                           0xE07BBB5CD7773D34, 0xB6E537755A74E290};
// The band whose preview colours are stored on the disc before it.
constexpr std::uint64_t sheetWithStoredColours = knownSheetHashes[4];
// Counted back from the first byte of the band's pixels, not from the header's line.
constexpr std::size_t storedColoursBack = 1888;

// Guards the list below. The function returns a reference, so a caller must hold the lock for as
// long as it uses the list.
std::mutex testSheetMutex;
std::vector<std::uint64_t>& testSheetHashes() {
    static std::vector<std::uint64_t> hashes;
    return hashes;
}

// The fixed hashes need no lock, so the mutex is taken only when they do not match.
bool knownSheet(std::uint64_t hash) {
    if (std::find(knownSheetHashes.begin(), knownSheetHashes.end(), hash) !=
        knownSheetHashes.end()) {
        return true;
    }
    const std::lock_guard<std::mutex> hold(testSheetMutex);
    const std::vector<std::uint64_t>& extra = testSheetHashes();
    return std::find(extra.begin(), extra.end(), hash) != extra.end();
}

// Built from single bytes, low byte first, so the pointer needs no alignment.
std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint64_t u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether `count` bytes from `offset` lie within the image.
bool fits(std::size_t offset, std::uint64_t count, std::size_t size) {
    // The order matters: once offset <= size is known, the subtraction cannot wrap, while offset +
    // count could. With size 100 and offset 90, a count of 10 fits and 11 does not.
    return offset <= size && count <= size - offset;
}

// An image-mode GIF tag (FLG 2, no registers, no PRIM bits in byte 7): the
// bytes it carries, or 0.
std::uint32_t imageTagBytes(const std::uint8_t* line) {
    // FLG lies in bits 2 and 3 of this byte, so the value 2 there reads as 8. The register count
    // in the top four bits must be 0.
    if (line[7] != 8) {
        return 0;
    }
    // The low 15 bits count units of 16 bytes, and the mask drops the end-of-packet bit. A word of
    // 0x8800 gives 0x800 * 16 = 32768 bytes.
    return (u16(line) & 0x7FFFu) * 16u;
}

bool powerOfTwoTextureSide(int n) {
    return n >= 8 && n <= 1024 && (n & (n - 1)) == 0;
}

// Exact for powers of two, which the callers have checked for; other values would round up.
int log2Of(int n) {
    int bits = 0;
    while ((1 << bits) < n) {
        ++bits;
    }
    return bits;
}

// The format fills bits 0 to 5, the width's exponent starts at bit 6 and the height's at bit 10.
// Format 0x13 at 256 by 128 gives 19 + 64 * 8 + 1024 * 7 = 0x1E13.
std::uint32_t textureBits(int psm, int width, int height) {
    return static_cast<std::uint32_t>(psm + 64 * log2Of(width) + 1024 * log2Of(height));
}

// Swaps bits 3 and 4 of the index, so entries 8 to 15 of every 32 trade places with 16 to 23.
// Applying it twice gives the index back.
int csm1(int i) {
    return (i & ~0x18) | ((i & 0x08) << 1) | ((i & 0x10) >> 1);
}

// The word of pixel (x, y) of a PSMCT32 block, and the same for the two
// rows of a column pair in the index formats.
int blockWord(int x, int y) {
    // Words run in groups of two by two pixels: (2, 1) is word 4 + 2 = 6. The result counts words,
    // so a byte offset is four times as much.
    return 16 * (y >> 1) + 4 * (x >> 1) + 2 * (y & 1) + (x & 1);
}

// Position of (x, y) within its block: a byte for PSMT8, a nibble for PSMT4.
int indexedBlockPosition(int x, int y, bool fourBit) {
    const int c = y >> 2;
    const int r = y & 3;
    // A column is four rows high. The left and right four words trade places in the lower row pair
    // of even columns and the upper pair of odd ones.
    const int xs = (x + 4 * ((r >> 1) ^ (c & 1))) & 7;
    const int w = blockWord(xs, r & 1);
    // The word is chosen first, then the byte or nibble in it, from x / 8 and the row pair. For
    // PSMT8, (0, 2) has xs = 4 and word 8, so it lands at byte 4 * 8 + 1 = 33.
    return fourBit ? 128 * c + 8 * w + 2 * (x >> 3) + (r >> 1)
                   : 64 * c + 4 * w + 2 * (x >> 3) + (r >> 1);
}

// Positions by y * block width + x, in the unit of each format: words for ct32, bytes for t8 and
// nibbles for t4. Nibble positions reach 511, so t4 needs 16-bit entries.
struct BlockTables {
    std::array<std::uint8_t, 64> ct32{};
    std::array<std::uint8_t, 256> t8{};
    std::array<std::uint16_t, 512> t4{};
    BlockTables() {
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                ct32[static_cast<std::size_t>(y * 8 + x)] =
                    static_cast<std::uint8_t>(blockWord(x, y));
            }
        }
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                t8[static_cast<std::size_t>(y * 16 + x)] =
                    static_cast<std::uint8_t>(indexedBlockPosition(x, y, false));
            }
            for (int x = 0; x < 32; ++x) {
                t4[static_cast<std::size_t>(y * 32 + x)] =
                    static_cast<std::uint16_t>(indexedBlockPosition(x, y, true));
            }
        }
    }
};

// Built at the first call; the language makes that initialisation happen once even when threads
// race for it.
const BlockTables& blockTables() {
    static const BlockTables tables;
    return tables;
}

// The third part of an ordinary texture's name.
std::string textureBitsText(int psm, int width, int height) {
    // Eight digits with leading zeros and the end mark fit in 12 bytes.
    char text[12];
    std::snprintf(text, sizeof text, "%08x", textureBits(psm, width, height));
    return text;
}

// Each pixel's palette entry, as red, green, blue and alpha bytes.
std::vector<std::uint8_t> paletteColours(const std::vector<std::uint32_t>& words,
                                         const std::uint8_t* indices, std::size_t count) {
    // Indices are not checked here: each must be below words.size(). Callers pair 16 entries with
    // unpacked nibbles and 256 entries with bytes.
    std::vector<std::uint8_t> pixels(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&pixels[i * 4], &words[indices[i]], 4);
    }
    return pixels;
}

// A texture of that name and size, unless the finder produced the name
// before.
std::optional<DiscTexture> firstOfName(std::unordered_set<std::string>& names, std::string name,
                                       int width, int height) {
    // The insert both tests and records the name, before any pixels are built, so a repeated
    // texture costs no decoding.
    if (!names.insert(name).second) {
        return std::nullopt;
    }
    DiscTexture texture;
    texture.name = std::move(name);
    texture.width = width;
    texture.height = height;
    return texture;
}

// No leading zeros, so 0x0ABC becomes "abc". Sheet names are padded to 16 digits and do not come
// from here.
std::string hex64(std::uint64_t v) {
    char text[20];
    std::snprintf(text, sizeof text, "%" PRIx64, v);
    return text;
}

// The low nibble is the left pixel: a byte of 0xA3 unpacks to 3, then 10.
std::vector<std::uint8_t> unpackFourBit(const std::uint8_t* packed, std::size_t pixels) {
    std::vector<std::uint8_t> indices(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t b = packed[i / 2];
        indices[i] =
            (i & 1) != 0 ? static_cast<std::uint8_t>(b >> 4) : static_cast<std::uint8_t>(b & 15);
    }
    return indices;
}

// Every line of the image in order, or only the lines picked before.
class LineCursor {
public:
    // Keeps only the pointer, so the picked list must outlive the cursor. A null pointer means a
    // walk over every line.
    LineCursor(std::size_t size, const std::vector<std::size_t>* picked)
        : size_(size), picked_(picked) {}
    bool valid() const {
        // A last piece shorter than 16 bytes is never visited, so the finders may read the whole
        // line at at(). pickLines keeps the same rule for picked offsets.
        return picked_ != nullptr ? index_ < picked_->size() : at_ + lineBytes <= size_;
    }
    std::size_t at() const { return picked_ != nullptr ? (*picked_)[index_] : at_; }
    void next() {
        if (picked_ != nullptr) {
            ++index_;
        } else {
            at_ += lineBytes;
        }
    }

private:
    std::size_t size_;
    const std::vector<std::size_t>* picked_;
    std::size_t index_ = 0;
    std::size_t at_ = 0;
};

} // namespace

// Texture names are built from this value, so another algorithm or seed would change them all.
std::uint64_t textureHash(const void* bytes, std::size_t size) {
    return XXH3_64bits(bytes, size);
}

// The hash must be that of a band already arranged in PSMT4 blocks, since that is what knownSheet
// is asked about.
void addSpriteSheetHashForTests(std::uint64_t hash) {
    const std::lock_guard<std::mutex> hold(testSheetMutex);
    testSheetHashes().push_back(hash);
}

// Writes blocks of 256 bytes one after another, left to right and then down. The input has four
// bytes a pixel for PSMCT32 and one index a byte for the other two. Width and height must be
// multiples of the block, 8 by 8, 16 by 16 or 32 by 16 pixels; otherwise the loops would run past
// the input's rows and the end of out.
void arrangeInGsBlocks(const std::uint8_t* elements, int width, int height, GsBlockFormat format,
                       std::uint8_t* out) {
    const BlockTables& tables = blockTables();
    const std::size_t w = static_cast<std::size_t>(width);
    std::uint8_t* block = out;
    switch (format) {
    case GsBlockFormat::psmct32:
        for (int by = 0; by < height; by += 8) {
            for (int bx = 0; bx < width; bx += 8, block += 256) {
                for (int y = 0; y < 8; ++y) {
                    const std::uint8_t* row = elements + ((by + y) * w + bx) * 4;
                    for (int x = 0; x < 8; ++x) {
                        std::memcpy(block + 4 * tables.ct32[static_cast<std::size_t>(y * 8 + x)],
                                    row + 4 * x, 4);
                    }
                }
            }
        }
        break;
    case GsBlockFormat::psmt8:
        for (int by = 0; by < height; by += 16) {
            for (int bx = 0; bx < width; bx += 16, block += 256) {
                for (int y = 0; y < 16; ++y) {
                    const std::uint8_t* row = elements + (by + y) * w + bx;
                    for (int x = 0; x < 16; ++x) {
                        block[tables.t8[static_cast<std::size_t>(y * 16 + x)]] = row[x];
                    }
                }
            }
        }
        break;
    case GsBlockFormat::psmt4:
        for (int by = 0; by < height; by += 16) {
            for (int bx = 0; bx < width; bx += 32, block += 256) {
                // The nibbles are OR-ed in, so the block must start at zero. sheetsIn reuses one
                // buffer for all its bands, and bits of the last band would otherwise stay.
                std::memset(block, 0, 256);
                for (int y = 0; y < 16; ++y) {
                    const std::uint8_t* row = elements + (by + y) * w + bx;
                    for (int x = 0; x < 32; ++x) {
                        const int k = tables.t4[static_cast<std::size_t>(y * 32 + x)];
                        // An odd position is the high nibble: k = 5 goes to the upper half of byte
                        // 2.
                        block[k >> 1] |= static_cast<std::uint8_t>((row[x] & 15) << ((k & 1) * 4));
                    }
                }
            }
        }
        break;
    }
}

std::vector<std::uint32_t> expandPalette(const std::uint8_t* palette, int entries,
                                         bool sixteenBit) {
    std::vector<std::uint32_t> words(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        // Only 256-entry palettes are stored with the swapped order; index 8 then reads stored
        // entry 16. Sixteen entries are read straight.
        const int at = entries == 256 ? csm1(i) : i;
        std::uint32_t word = 0;
        if (sixteenBit) {
            const std::uint32_t c = u16(palette + 2 * at);
            // Each five-bit channel is multiplied by 8, so 31 becomes 248 and not 255. Alpha is
            // 128 unless the whole value is 0: 0x001F gives 0x800000F8, and 0x8000 gives opaque
            // black.
            word = ((c & 31) * 8) | (((c >> 5) & 31) * 8) << 8 | (((c >> 10) & 31) * 8) << 16 |
                   (c != 0 ? 128u << 24 : 0u);
        } else {
            std::memcpy(&word, palette + 4 * at, 4);
        }
        words[static_cast<std::size_t>(i)] = word;
    }
    return words;
}

void addFullColourTexture(const std::uint8_t* pixels, int width, int storedHeight,
                          std::unordered_set<std::string>& names, const TextureCollector& collect) {
    // These two sizes are stored one row short. They are named and sized as 256 by 512 and 512 by
    // 256, which also lets them pass the power-of-two test.
    const bool extraRow =
        (width == 256 && storedHeight == 511) || (width == 512 && storedHeight == 255);
    const int height = extraRow ? storedHeight + 1 : storedHeight;
    if (!powerOfTwoTextureSide(width) || !powerOfTwoTextureSide(height)) {
        return;
    }
    const std::size_t storedBytes = static_cast<std::size_t>(width) * storedHeight * 4;
    std::uint64_t hash = 0;
    if (extraRow) {
        // 511 or 255 rows do not fill whole blocks, so the stored rows are hashed in plain order.
        hash = textureHash(pixels, storedBytes);
    } else {
        std::vector<std::uint8_t> arranged(storedBytes);
        arrangeInGsBlocks(pixels, width, height, GsBlockFormat::psmct32, arranged.data());
        hash = textureHash(arranged.data(), arranged.size());
    }
    std::optional<DiscTexture> texture =
        firstOfName(names, hex64(hash) + "-" + textureBitsText(0, width, height), width, height);
    if (!texture) {
        return;
    }
    // The zero fill matters for the short sizes: their missing last row stays all zero, because
    // the copy covers only the stored rows.
    texture->pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    std::memcpy(texture->pixels.data(), pixels, storedBytes);
    collect(std::move(*texture));
}

// The caller must have checked the bounds: pixels holds one byte a pixel, or half that for four
// bits, and palette holds two or four bytes an entry.
void addIndexedTexture(int width, int height, bool fourBit, const std::uint8_t* pixels,
                       const std::uint8_t* palette, bool sixteenBitPalette,
                       std::unordered_set<std::string>& names, const TextureCollector& collect) {
    if (!powerOfTwoTextureSide(width) || !powerOfTwoTextureSide(height)) {
        return;
    }
    const std::size_t count = static_cast<std::size_t>(width) * height;
    std::vector<std::uint8_t> indices =
        fourBit ? unpackFourBit(pixels, count) : std::vector<std::uint8_t>(pixels, pixels + count);
    const int entries = fourBit ? 16 : 256;
    const std::vector<std::uint32_t> words = expandPalette(palette, entries, sixteenBitPalette);
    // A side smaller than a block cannot be arranged. Such a texture is hashed as unpacked indices
    // in row order, so a 16 by 16 four-bit one hashes 256 bytes, not the 128 stored.
    const bool wholeBlocks = height >= 16 && width >= (fourBit ? 32 : 16);
    std::uint64_t hash = 0;
    if (wholeBlocks) {
        std::vector<std::uint8_t> arranged(fourBit ? count / 2 : count);
        arrangeInGsBlocks(indices.data(), width, height,
                          fourBit ? GsBlockFormat::psmt4 : GsBlockFormat::psmt8, arranged.data());
        hash = textureHash(arranged.data(), arranged.size());
    } else {
        hash = textureHash(indices.data(), indices.size());
    }
    // Taken over the expanded words, so 16-bit and 32-bit palettes that expand alike share a name.
    // Entries that no pixel uses count too.
    const std::uint64_t paletteHash = textureHash(words.data(), words.size() * 4);
    std::optional<DiscTexture> texture =
        firstOfName(names,
                    hex64(hash) + "-" + hex64(paletteHash) + "-" +
                        textureBitsText(fourBit ? 0x14 : 0x13, width, height),
                    width, height);
    if (!texture) {
        return;
    }
    texture->paletteSize = entries;
    texture->pixels = paletteColours(words, indices.data(), count);
    collect(std::move(*texture));
}

namespace {

void mapsIn(const std::uint8_t* bytes, std::size_t size, const TextureCollector& collect,
            const std::vector<std::size_t>* picked) {
    // Local to the pass, so names are compared only among maps of this one call.
    std::unordered_set<std::string> names;
    for (LineCursor cursor(size, picked); cursor.valid(); cursor.next()) {
        const std::size_t at = cursor.at();
        const std::uint8_t* line = bytes + at;
        if (line[0] != 0xFF || line[1] != 0xFF || line[2] != 0x03 || line[3] != 0xFF) {
            continue;
        }
        const int width = u16(line + 6);
        const int height = u16(line + 8);
        // The last two tests ask for 256 entries in 64 units of 16 bytes, which is the 1024-byte
        // palette between the header and the pixels.
        if (width < 640 || width > 1024 || height < 512 || height > 1024 || u16(line + 12) != 256 ||
            u16(line + 14) != 64) {
            continue;
        }
        const std::size_t count = static_cast<std::size_t>(width) * height;
        // 1040 is the 16-byte header plus the palette, so this one test covers the palette as
        // well.
        if (!fits(at + 1040, count, size)) {
            continue;
        }
        const std::vector<std::uint32_t> words = expandPalette(line + 16, 256, false);
        const std::uint8_t* indices = line + 1040;
        const std::uint64_t paletteHash = textureHash(words.data(), 1024);
        // Hashed as stored, without block order: the sides need not be powers of two, and a width
        // of 700 would not fill blocks of 16 pixels.
        const std::uint64_t indexHash = textureHash(indices, count);
        std::optional<DiscTexture> texture =
            firstOfName(names, hex64(indexHash) + "-" + hex64(paletteHash), width, height);
        if (!texture) {
            continue;
        }
        texture->paletteSize = 256;
        // The indices go with the palette in its expanded order, so they address it directly, with
        // no further swap.
        texture->indices.assign(indices, indices + count);
        texture->palette.resize(1024);
        std::memcpy(texture->palette.data(), words.data(), 1024);
        texture->pixels = paletteColours(words, indices, count);
        collect(std::move(*texture));
    }
}

void sheetsIn(const std::uint8_t* bytes, std::size_t size, const TextureCollector& collect,
              const std::vector<std::size_t>* picked) {
    std::unordered_set<std::uint64_t> produced;
    std::vector<std::uint8_t> arranged(sheetBandBytes);
    for (LineCursor cursor(size, picked); cursor.valid(); cursor.next()) {
        const std::size_t at = cursor.at();
        const std::uint8_t* line = bytes + at;
        if (line[0] != 0xFF || line[1] != 0xFF || line[2] != 0x04 || line[3] != 0xFF ||
            u16(line + 6) != 512 || u16(line + 12) != 16 || u16(line + 8) < 128) {
            continue;
        }
        const std::size_t rows = u16(line + 8);
        // Only whole bands of 128 rows count: 300 rows give two bands and the last 44 rows are
        // left out. A band that would pass the end of the image ends the loop.
        for (std::size_t band = 0;
             128 * (band + 1) <= rows && fits(at + 48, sheetBandBytes * (band + 1), size); ++band) {
            const std::size_t data = at + 48 + sheetBandBytes * band;
            std::vector<std::uint8_t> indices = unpackFourBit(bytes + data, sheetBandIndices);
            arrangeInGsBlocks(indices.data(), 512, 128, GsBlockFormat::psmt4, arranged.data());
            const std::uint64_t hash = textureHash(arranged.data(), arranged.size());
            // Unknown hashes stop at the first test and are not recorded; a known band is produced
            // once per call, however often the disc repeats it.
            if (!knownSheet(hash) || !produced.insert(hash).second) {
                continue;
            }
            std::array<std::array<std::uint8_t, 3>, 16> preview{};
            // Index 0 gets a blue of its own and the others a grey ramp from 17 to 255, used
            // wherever no stored colours are read.
            preview[0] = {0, 80, 160};
            for (int i = 1; i < 16; ++i) {
                const auto grey = static_cast<std::uint8_t>(17 * i);
                preview[static_cast<std::size_t>(i)] = {grey, grey, grey};
            }
            // The second test keeps the subtraction from wrapping near the start of the image; the
            // grey ramp then stays.
            if (hash == sheetWithStoredColours && data >= storedColoursBack) {
                const std::uint8_t* colours = bytes + data - storedColoursBack;
                for (int i = 1; i < 16; ++i) {
                    const unsigned c = u16(colours + 2 * i);
                    // Scaled to the full range, so 31 gives 255 and 16 gives 131, unlike the times
                    // 8 in expandPalette.
                    preview[static_cast<std::size_t>(i)] = {
                        static_cast<std::uint8_t>((c & 31) * 255 / 31),
                        static_cast<std::uint8_t>(((c >> 5) & 31) * 255 / 31),
                        static_cast<std::uint8_t>(((c >> 10) & 31) * 255 / 31)};
                }
            }
            char name[20];
            std::snprintf(name, sizeof name, "%016" PRIx64, hash);
            DiscTexture texture;
            texture.name = name;
            texture.width = 512;
            texture.height = 128;
            texture.paletteSize = 16;
            texture.pixels.resize(sheetBandIndices * 4);
            for (std::size_t i = 0; i < sheetBandIndices; ++i) {
                const auto& rgb = preview[indices[i]];
                std::memcpy(&texture.pixels[i * 4], rgb.data(), 3);
                texture.pixels[i * 4 + 3] = 128;
            }
            texture.indices = std::move(indices);
            collect(std::move(texture));
        }
    }
}

// A raw GS image packet at `at` whose TEX0 write lies within eight lines
// before it.
void takeImagePacket(const std::uint8_t* bytes, std::size_t size, std::size_t at,
                     std::unordered_set<std::string>& names, const TextureCollector& collect) {
    const std::uint8_t* line = bytes + at;
    const std::uint32_t carried = imageTagBytes(line);
    // The 144 keeps the backward search, which reaches 128 bytes before the tag, inside the image.
    if (carried == 0 || at < 144 || !fits(at + 16, carried, size)) {
        return;
    }
    std::uint64_t tex0 = 0;
    bool found = false;
    // The nearest write wins. Each line is read as a 64-bit value followed by its register number,
    // and 6 is TEX0.
    for (std::size_t back = 1; back <= 8 && !found; ++back) {
        const std::uint8_t* write = line - 16 * back;
        if (u64(write + 8) == 6) {
            tex0 = u64(write);
            found = true;
        }
    }
    if (!found) {
        return;
    }
    // The sizes are exponents, so 10 is the largest accepted, for 1024 pixels, and 8 means 256.
    const unsigned psm = (tex0 >> 20) & 0x3F;
    const unsigned tw = (tex0 >> 26) & 0xF;
    const unsigned th = (tex0 >> 30) & 0xF;
    if ((psm != 0x13 && psm != 0x14) || tw > 10 || th > 10) {
        return;
    }
    const bool fourBit = psm == 0x14;
    const bool sixteenBit = ((tex0 >> 51) & 0xF) != 0;
    const int width = 1 << tw;
    const int height = 1 << th;
    std::size_t pixelBytes = static_cast<std::size_t>(width) * height;
    if (fourBit) {
        pixelBytes /= 2;
    }
    // A packet may carry more than the pixels need, but not less.
    if (carried < pixelBytes) {
        return;
    }
    const std::size_t paletteBytes = (fourBit ? 16u : 256u) * (sixteenBit ? 2u : 4u);
    const std::size_t end = at + 16 + pixelBytes;
    // A palette of 16 two-byte entries takes 32 bytes, yet its packet may carry up to 64.
    const std::size_t largest = std::max<std::size_t>(paletteBytes, 64);
    // The palette's tag is sought on line boundaries in the 256 bytes after the pixels, and the
    // first with a fitting size is taken. Rounding down may start before the end, which the test
    // below skips: an end of 1000 starts at 992 and first looks at 1008.
    for (std::size_t tag = end & ~std::size_t{15}; tag < end + 256; tag += 16) {
        if (!fits(tag + 16, paletteBytes, size)) {
            break;
        }
        if (tag < end) {
            continue;
        }
        const std::uint32_t n = imageTagBytes(bytes + tag);
        if (n >= paletteBytes && n <= largest) {
            addIndexedTexture(width, height, fourBit, line + 16, bytes + tag + 16, sixteenBit,
                              names, collect);
            return;
        }
    }
}

// The game's own header of an indexed texture.
void takeIndexedHeader(const std::uint8_t* bytes, std::size_t size, std::size_t at,
                       std::unordered_set<std::string>& names, const TextureCollector& collect) {
    const std::uint8_t* line = bytes + at;
    const bool fourBit = line[2] == 4;
    const std::size_t entries = u16(line + 12);
    // The field counts units of 16 bytes, and the size tells the entry width: for 16 entries, 32
    // bytes means two each and 64 means four.
    const std::size_t paletteBytes = 16u * u16(line + 14);
    if (entries != (fourBit ? 16u : 256u) ||
        (paletteBytes != 2 * entries && paletteBytes != 4 * entries)) {
        return;
    }
    const int width = u16(line + 6);
    const int height = u16(line + 8);
    if (width < 8 || width > 1024 || height < 8 || height > 1024) {
        return;
    }
    std::size_t pixelBytes = static_cast<std::size_t>(width) * height;
    if (fourBit) {
        pixelBytes /= 2;
    }
    std::size_t palette = at + 16;
    std::size_t pixels = at + 16 + paletteBytes;
    // Data may follow the header directly or be wrapped in GIF packets. With a wrapped 64-byte
    // palette, the palette is at 48, the pixels' tag at 160 and the pixels at 176. Without a large
    // enough tag at 32 the direct layout stands.
    if (paletteBytes == 4 * entries && fits(at + 48, lineBytes, size) &&
        imageTagBytes(line + 32) >= paletteBytes) {
        palette = at + 48;
        pixels = at + 112 + paletteBytes;
        if (!fits(at + 96 + paletteBytes, lineBytes, size) ||
            imageTagBytes(bytes + at + 96 + paletteBytes) < pixelBytes) {
            return;
        }
    }
    // In both layouts the palette ends at or before the pixels, so this bound covers it too.
    if (!fits(pixels, pixelBytes, size)) {
        return;
    }
    addIndexedTexture(width, height, fourBit, bytes + pixels, bytes + palette,
                      paletteBytes == 2 * entries, names, collect);
}

void plainIn(const std::uint8_t* bytes, std::size_t size, const TextureCollector& collect,
             const std::vector<std::size_t>* picked) {
    // Shared by the headers and the raw packets, so a texture found both ways is collected once.
    std::unordered_set<std::string> names;
    for (LineCursor cursor(size, picked); cursor.valid(); cursor.next()) {
        const std::size_t at = cursor.at();
        const std::uint8_t* line = bytes + at;
        if (line[0] == 0xFF && line[1] == 0xFF) {
            if (line[2] == 0x00 && line[3] == 0xFF) {
                const int width = u16(line + 6);
                const int height = u16(line + 8);
                if (width >= 8 && width <= 1024 && height >= 8 && height <= 1024 &&
                    fits(at + 48, std::uint64_t{4} * width * height, size)) {
                    addFullColourTexture(line + 48, width, height, names, collect);
                }
                continue;
            }
            if (line[2] == 0x03 || line[2] == 0x04) {
                takeIndexedHeader(bytes, size, at, names, collect);
                continue;
            }
        }
        // A line that starts FF FF but matched no header above still gets this test.
        if (line[7] == 8) {
            takeImagePacket(bytes, size, at, names, collect);
        }
    }
}

// The lines any finder can take: those that start FF FF (the game's
// headers) and image-mode GIF tags. One pass over the image picks them, so
// that each finder reads only these.
std::vector<std::size_t> pickLines(const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::size_t> picked;
    // Only bytes 0, 1 and 7 matter. The zeros elsewhere may match or not, since the masks below
    // ignore them.
    const __m128i pattern = _mm_setr_epi8(-1, -1, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0);
    const auto pickOne = [&](std::size_t at) {
        const __m128i line = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(line, pattern));
        if ((equal & 3) == 3 || (equal & 0x80) != 0) {
            picked.push_back(at);
        }
    };
    // Four lines at a time; only a group with a possible hit is looked at
    // line by line.
    const __m256i pattern2 = _mm256_broadcastsi128_si256(pattern);
    const auto hits = [&](const std::uint8_t* p) {
        const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), pattern2)));
        // One bit per byte for two lines. The shifted AND leaves bits 0 and 16 set where both
        // first bytes are FF, and bits 7 and 23 mark a tag's byte 7; a tag in the second line
        // gives 0x00800000.
        return ((m & (m >> 1)) & 0x00010001u) | (m & 0x00800080u);
    };
    std::size_t at = 0;
    for (; at + 64 <= size; at += 64) {
        if ((hits(bytes + at) | hits(bytes + at + 32)) != 0) {
            // Going through the group in order keeps the picked offsets rising, so picked and full
            // walks meet textures in the same order.
            for (std::size_t line = at; line < at + 64; line += lineBytes) {
                pickOne(line);
            }
        }
    }
    // At most three whole lines are left after the groups of four.
    for (; at + lineBytes <= size; at += lineBytes) {
        pickOne(at);
    }
    return picked;
}

// Every pixel, taken as a 32-bit value, equals the first.
bool flat(const std::vector<std::uint8_t>& pixels) {
    std::uint32_t first = 0;
    // Needs at least one pixel, as an empty vector has no four bytes to read.
    std::memcpy(&first, pixels.data(), 4);
    for (std::size_t i = 0; i < pixels.size(); i += 64) {
        std::uint32_t words[16];
        const std::size_t bytes = std::min<std::size_t>(64, pixels.size() - i);
        std::memcpy(words, pixels.data() + i, bytes);
        // The differences of 16 pixels are OR-ed together and tested once per block, so the walk
        // ends at the first block that differs.
        std::uint32_t differs = 0;
        for (std::size_t k = 0; k < bytes / 4; ++k) {
            differs |= words[k] ^ first;
        }
        if (differs != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// Unlike findTextures, this and the next two finders apply no pixel budget and drop no small or
// flat textures.
void findMaps(const std::uint8_t* bytes, std::size_t size, const TextureCollector& collect) {
    mapsIn(bytes, size, collect, nullptr);
}

void findSpriteSheets(const std::uint8_t* bytes, std::size_t size,
                      const TextureCollector& collect) {
    sheetsIn(bytes, size, collect, nullptr);
}

void findPlainTextures(const std::uint8_t* bytes, std::size_t size,
                       const TextureCollector& collect) {
    plainIn(bytes, size, collect, nullptr);
}

// Finds are appended to textures, which is not cleared. False means either that the image did not
// open or that the budget was passed; overBudget, when given, tells the two apart. After going
// over, the vector still holds what was collected.
bool findTextures(const std::filesystem::path& image, std::vector<DiscTexture>& textures,
                  bool* overBudget) {
    if (overBudget != nullptr) {
        *overBudget = false;
    }
    MappedFile mapped;
    if (!mapped.open(image)) {
        return false;
    }
    const std::uint8_t* bytes = mapped.data();
    const std::size_t size = mapped.size();
    const std::vector<std::size_t> picked = pickLines(bytes, size);
    std::uint64_t total = 0;
    mapsIn(
        bytes, size,
        [&](DiscTexture&& texture) {
            // Counted before the test, so the total keeps growing past the budget. From then on no
            // map or plain texture is added, even a small one that might have fitted.
            total += static_cast<std::uint64_t>(texture.width) * texture.height;
            if (total <= texturePixelBudget) {
                textures.push_back(std::move(texture));
            }
        },
        &picked);
    sheetsIn(
        bytes, size,
        [&](DiscTexture&& texture) {
            // Sheets count towards the total but are kept whatever it is; each known band adds
            // 65536 pixels at most once.
            total += static_cast<std::uint64_t>(texture.width) * texture.height;
            textures.push_back(std::move(texture));
        },
        &picked);
    plainIn(
        bytes, size,
        [&](DiscTexture&& texture) {
            // Drops textures of a sheet band's size, 512 by 128, and those with a side under 16,
            // before they count towards the budget.
            if ((texture.width == 512 && texture.height == 128) || texture.width < 16 ||
                texture.height < 16) {
                return;
            }
            if (flat(texture.pixels)) {
                return;
            }
            total += static_cast<std::uint64_t>(texture.width) * texture.height;
            if (total <= texturePixelBudget) {
                textures.push_back(std::move(texture));
            }
        },
        &picked);
    // The collected textures own copies of their bytes, so the mapping can go once the last pass
    // has ended.
    mapped.close();
    // A total exactly equal to the budget still succeeds.
    if (total > texturePixelBudget) {
        if (overBudget != nullptr) {
            *overBudget = true;
        }
        return false;
    }
    return true;
}

} // namespace veskar2
