// Host-to-local image writes: the pixel walk every format falls back on,
// and the per-format writers that store whole blocks where the data holds
// complete rows of a block-aligned middle.

#include <algorithm>
#include <atomic>

#include <immintrin.h>

#include "GSLocalMemoryTables.h"
#include "orvex/GS/GSLocalMemory.h"

namespace OrvexGs {

using namespace detail;

namespace {

enum class Field { Word, Low24, Half, Byte, Nibble, High8, High4L, High4H, None };

struct FormatTraits {
    Field field;
    int hostBits; // per pixel in the host stream
};

constexpr FormatTraits traitsOf(std::uint32_t psm) {
    switch (psm) {
    case 0:
    case 48:
        return {Field::Word, 32};
    case 1:
    case 49:
        return {Field::Low24, 24};
    case 2:
    case 10:
    case 50:
    case 58:
        return {Field::Half, 16};
    case 19:
        return {Field::Byte, 8};
    case 20:
        return {Field::Nibble, 4};
    case 27:
        return {Field::High8, 8};
    case 36:
        return {Field::High4L, 4};
    case 44:
        return {Field::High4H, 4};
    default:
        return {Field::None, 0};
    }
}

// The value of pixel p of a host stream.
template <Field F> inline std::uint32_t hostPixel(const std::uint8_t* src, std::size_t p) {
    switch (F) {
    case Field::Word: {
        std::uint32_t v;
        std::memcpy(&v, src + p * 4, 4);
        return v;
    }
    case Field::Low24:
        return static_cast<std::uint32_t>(src[p * 3]) |
               (static_cast<std::uint32_t>(src[p * 3 + 1]) << 8) |
               (static_cast<std::uint32_t>(src[p * 3 + 2]) << 16);
    case Field::Half:
        return static_cast<std::uint32_t>(src[p * 2]) |
               (static_cast<std::uint32_t>(src[p * 2 + 1]) << 8);
    case Field::Byte:
    case Field::High8:
        return src[p];
    case Field::Nibble:
    case Field::High4L:
    case Field::High4H:
        return (src[p >> 1] >> ((p & 1) * 4)) & 0xF;
    default:
        return 0;
    }
}

// Stores a pixel at a unit address of its layout, keeping the bits outside
// the format's field.
template <Field F> inline void storeField(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    switch (F) {
    case Field::Word:
        storeWord(m, a, v);
        break;
    case Field::Low24:
        storeWord(m, a, (loadWord(m, a) & 0xFF000000u) | (v & 0xFFFFFF));
        break;
    case Field::Half:
        storeHalf(m, a, v);
        break;
    case Field::Byte:
        storeByte(m, a, v);
        break;
    case Field::Nibble:
        storeNibble(m, a, v);
        break;
    case Field::High8:
        storeWord(m, a, (loadWord(m, a) & 0x00FFFFFFu) | (v << 24));
        break;
    case Field::High4L:
        storeWord(m, a, (loadWord(m, a) & 0xF0FFFFFFu) | ((v & 0xF) << 24));
        break;
    case Field::High4H:
        storeWord(m, a, (loadWord(m, a) & 0x0FFFFFFFu) | ((v & 0xF) << 28));
        break;
    default:
        break;
    }
}

// Transfer coordinates are 11 bits: a row running past x = 2047 goes on at
// x = 0 of the same row.
constexpr int kTransferXMask = 2047;

// The address part of one row, computed once: a pixel then costs one column
// table lookup.
struct RowAddress {
    std::uint32_t base;
    const std::int32_t* columns;
    std::uint32_t pixelXor;

    RowAddress(const GSAddressPart& part, int y, std::uint32_t bp, std::uint32_t bw) {
        const std::uint32_t unitsPerBlock = 1u << (part.pageShiftX + part.pageShiftY - 5);
        const std::uint32_t uy = static_cast<std::uint32_t>(y);
        const std::uint32_t pagesPerRow = bw >> (part.pageShiftX - 6);
        base = ((uy >> part.pageShiftY) * pagesPerRow * unitsPerBlock * 32 + bp * unitsPerBlock) %
                   (unitsPerBlock * 16384) +
               static_cast<std::uint32_t>(part.rowTable[uy & part.pageMaskY]);
        columns = part.columnTables[uy & part.columnClassMask];
        pixelXor = part.pixelXor;
    }
    std::uint32_t at(int x) const {
        return (base + static_cast<std::uint32_t>(
                           columns[static_cast<std::uint32_t>(x) & (kColumnEntries - 1)])) ^
               pixelXor;
    }
};

constexpr std::size_t pixelsForBytes(const FormatTraits& t, int len) {
    const std::size_t n = static_cast<std::size_t>(len);
    return t.hostBits == 4 ? n * 2 : n * 8 / static_cast<std::size_t>(t.hostBits);
}

constexpr std::size_t bytesForPixels(const FormatTraits& t, std::size_t pixels) {
    return t.hostBits == 4 ? pixels / 2 : pixels * static_cast<std::size_t>(t.hostBits) / 8;
}

// An odd-width 4-bit transfer: its rows do not start on byte boundaries, so
// the data is one stream of nibbles over the whole rectangle, low nibble
// first. Each piece writes the nibbles it holds at the cursor and moves it;
// nothing past the piece is read and nothing past the rectangle is written.
template <Field F>
void writeNibbleStream(GSLocalMemory& m, int& tx, int& ty, const std::uint8_t* src, int len,
                       GIFRegBITBLTBUF bitbltbuf, GIFRegTRXPOS trxpos, GIFRegTRXREG trxreg) {
    const GSAddressPart& part = GSPsmTable[bitbltbuf.DPSM];
    const int left = static_cast<int>(trxpos.DSAX);
    const int right = left + static_cast<int>(trxreg.RRW);
    const int bottom = static_cast<int>(trxpos.DSAY) + static_cast<int>(trxreg.RRH);
    const auto bp = static_cast<std::uint32_t>(bitbltbuf.DBP);
    const auto bw = static_cast<std::uint32_t>(bitbltbuf.DBW);
    int x = tx;
    int y = ty;
    if (x < left || x >= right) {
        x = left;
    }
    const std::size_t nibbles = static_cast<std::size_t>(len) * 2;
    for (std::size_t p = 0; p < nibbles && y < bottom; ++p) {
        storeField<F>(m, part.PixelAddress(x & kTransferXMask, y, bp, bw), hostPixel<F>(src, p));
        if (++x == right) {
            x = left;
            ++y;
        }
    }
    tx = x;
    ty = y;
}

std::atomic<bool> g_pixelBlockWrites{false};

// Byte shuffles that place the host rows of one block column where the
// in-block order stores them, derived from that order so that they can never
// disagree with the per-pixel path. A column (four rows of an 8- or 4-bit
// block, two rows of a 32-bit one) is 64 contiguous bytes; the order depends
// on the column's parity only. `ready` is false if the order does not have
// the shape the shuffles assume, and the writers then go pixel by pixel.
struct BlockShuffles {
    // 8-bit: [column parity][output half][source row], the two 16-byte
    // lanes of each mask filling the two output quadwords of that half.
    __m256i byteRows[2][2][4];
    // 4-bit: [column parity][output half][output nibble][source], sources
    // being the low and high nibbles of the two rows that nibble comes from.
    __m256i nibbleRows[2][2][2][4];
    // 32-bit layout, one field byte per word: [output half] from the two
    // rows' 16 field values.
    __m256i highField[2];
    bool ready = false;
};

BlockShuffles buildBlockShuffles() {
    BlockShuffles s{};
    alignas(32) std::uint8_t bytes[2][2][4][32];
    alignas(32) std::uint8_t nibbles[2][2][2][4][32];
    alignas(32) std::uint8_t high[2][32];
    std::memset(bytes, 0x80, sizeof(bytes));
    std::memset(nibbles, 0x80, sizeof(nibbles));
    std::memset(high, 0x80, sizeof(high));
    bool ok = true;
    const LayoutTables& t8 = layoutTables(kLayout8);
    const LayoutTables& t4 = layoutTables(kLayout4);
    const LayoutTables& t32 = layoutTables(kLayout32);
    for (int c = 0; c < 4; ++c) {
        const int cp = c & 1;
        for (int r = 0; r < 4; ++r) {
            for (int x = 0; x < 16; ++x) {
                const int at = t8.inBlock[(4 * c + r) * 16 + x] - 64 * c;
                ok = ok && at >= 0 && at < 64;
                if (!ok) {
                    break;
                }
                std::uint8_t& slot = bytes[cp][at >> 5][r][at & 31];
                ok = ok && (c < 2 ? slot == 0x80 : slot == x);
                slot = static_cast<std::uint8_t>(x);
            }
            for (int x = 0; x < 32; ++x) {
                const int at = t4.inBlock[(4 * c + r) * 32 + x] - 128 * c;
                ok = ok && at >= 0 && at < 128 && (at & 1) == (r >> 1);
                if (!ok) {
                    break;
                }
                const int byte = at >> 1;
                std::uint8_t& slot =
                    nibbles[cp][byte >> 5][r >> 1][(r & 1) * 2 + (x & 1)][byte & 31];
                ok = ok && (c < 2 ? slot == 0x80 : slot == (x >> 1));
                slot = static_cast<std::uint8_t>(x >> 1);
            }
        }
    }
    // Rows 2p and 2p + 1 of a 32-bit block fill words 16p to 16p + 15; each
    // word takes the top byte of its pixel's field value, numbered row × 8 + x.
    for (int p = 0; p < 4 && ok; ++p) {
        for (int r = 0; r < 2; ++r) {
            for (int x = 0; x < 8; ++x) {
                const int at = t32.inBlock[(2 * p + r) * 8 + x] - 16 * p;
                ok = ok && at >= 0 && at < 16;
                if (!ok) {
                    break;
                }
                std::uint8_t& slot = high[at >> 3][(at & 7) * 4 + 3];
                const auto v = static_cast<std::uint8_t>(r * 8 + x);
                // The lanes of a 256-bit shuffle index their own 16 bytes:
                // both lanes get the same 16 source bytes.
                ok = ok && (p == 0 ? slot == 0x80 : slot == v);
                slot = v;
            }
        }
    }
    for (int cp = 0; cp < 2; ++cp) {
        for (int h = 0; h < 2; ++h) {
            for (int r = 0; r < 4; ++r) {
                s.byteRows[cp][h][r] =
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes[cp][h][r]));
            }
            for (int n = 0; n < 2; ++n) {
                for (int k = 0; k < 4; ++k) {
                    s.nibbleRows[cp][h][n][k] =
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(nibbles[cp][h][n][k]));
                }
            }
        }
    }
    for (int h = 0; h < 2; ++h) {
        s.highField[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high[h]));
    }
    s.ready = ok;
    return s;
}

const BlockShuffles& blockShuffles() {
    static const BlockShuffles s = buildBlockShuffles();
    return s;
}

inline __m256i broadcastRow(const std::uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Four 16-pixel rows of host bytes into one 64-byte 8-bit block column.
inline void storeByteColumn(const BlockShuffles& s, int cp, std::uint8_t* out,
                            const std::uint8_t* row, std::size_t pitch) {
    const __m256i r0 = broadcastRow(row);
    const __m256i r1 = broadcastRow(row + pitch);
    const __m256i r2 = broadcastRow(row + 2 * pitch);
    const __m256i r3 = broadcastRow(row + 3 * pitch);
    for (int h = 0; h < 2; ++h) {
        const __m256i v =
            _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r0, s.byteRows[cp][h][0]),
                                            _mm256_shuffle_epi8(r1, s.byteRows[cp][h][1])),
                            _mm256_or_si256(_mm256_shuffle_epi8(r2, s.byteRows[cp][h][2]),
                                            _mm256_shuffle_epi8(r3, s.byteRows[cp][h][3])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * h), v);
    }
}

// 32 host nibbles from nibble n of a stream; an odd n reads the 17 bytes
// those nibbles span and no more.
inline __m128i loadNibbles32(const std::uint8_t* src, std::size_t n) {
    const std::uint8_t* p = src + n / 2;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if ((n & 1) == 0) {
        return a;
    }
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    return _mm_or_si128(
        _mm_and_si128(_mm_srli_epi16(a, 4), _mm_set1_epi8(0x0F)),
        _mm_and_si128(_mm_slli_epi16(b, 4), _mm_set1_epi8(static_cast<char>(0xF0))));
}

// 8 host nibbles from nibble n of a stream, packed into 32 bits.
inline std::uint32_t loadNibbles8(const std::uint8_t* src, std::size_t n) {
    const std::uint8_t* p = src + n / 2;
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if ((n & 1) != 0) {
        v = (v >> 4) | (static_cast<std::uint32_t>(p[4]) << 28);
    }
    return v;
}

// Four 32-pixel rows of host nibbles into one 64-byte 4-bit block column,
// the first at nibble n of the stream and each next one pitch nibbles on.
inline void storeNibbleColumn(const BlockShuffles& s, int cp, std::uint8_t* out,
                              const std::uint8_t* src, std::size_t n, std::size_t pitch) {
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256i src4[4][2];
    for (int r = 0; r < 4; ++r) {
        const __m256i v = _mm256_broadcastsi128_si256(
            loadNibbles32(src, n + static_cast<std::size_t>(r) * pitch));
        src4[r][0] = _mm256_and_si256(v, low);
        src4[r][1] = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
    }
    for (int h = 0; h < 2; ++h) {
        __m256i half[2];
        for (int k = 0; k < 2; ++k) {
            const __m256i* m = s.nibbleRows[cp][h][k];
            half[k] =
                _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(src4[2 * k][0], m[0]),
                                                _mm256_shuffle_epi8(src4[2 * k][1], m[1])),
                                _mm256_or_si256(_mm256_shuffle_epi8(src4[2 * k + 1][0], m[2]),
                                                _mm256_shuffle_epi8(src4[2 * k + 1][1], m[3])));
        }
        // Every lane holds a value below 16, so a 16-bit shift moves it to
        // its byte's high nibble without crossing into the next byte.
        const __m256i v = _mm256_or_si256(half[0], _mm256_slli_epi16(half[1], 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * h), v);
    }
}

// Two 8-pixel rows of one field of the 32-bit layout (PSMT8H, PSMT4HL,
// PSMT4HH) merged into the 16 words those rows fill.
template <Field F>
inline void mergeHighFieldRows(const BlockShuffles& s, std::uint8_t* out, const std::uint8_t* src,
                               std::size_t first, std::size_t pitch) {
    __m128i values;
    if constexpr (F == Field::High8) {
        values = _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + first)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + first + pitch)));
    } else {
        const std::uint32_t a = loadNibbles8(src, first);
        const std::uint32_t b = loadNibbles8(src, first + pitch);
        const __m128i packed = _mm_set_epi32(0, 0, static_cast<int>(b), static_cast<int>(a));
        const __m128i low = _mm_set1_epi8(0x0F);
        values = _mm_unpacklo_epi8(_mm_and_si128(packed, low),
                                   _mm_and_si128(_mm_srli_epi16(packed, 4), low));
    }
    const __m256i both = _mm256_broadcastsi128_si256(values);
    constexpr std::uint32_t keep = F == Field::High8    ? 0x00FFFFFFu
                                   : F == Field::High4L ? 0xF0FFFFFFu
                                                        : 0x0FFFFFFFu;
    const __m256i keepMask = _mm256_set1_epi32(static_cast<int>(keep));
    for (int h = 0; h < 2; ++h) {
        __m256i v = _mm256_shuffle_epi8(both, s.highField[h]);
        if constexpr (F == Field::High4H) {
            v = _mm256_slli_epi32(v, 4);
        }
        __m256i* p = reinterpret_cast<__m256i*>(out + 32 * h);
        _mm256_storeu_si256(p,
                            _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(p), keepMask), v));
    }
}

// Whole rows [y0, y0 + rows) of the block-aligned middle [x0, x1): each block
// is found once and its pixels are placed by the in-block order.
template <Field F>
void writeBlocks(GSLocalMemory& m, std::uint32_t psm, int x0, int x1, int y0, int rows,
                 const std::uint8_t* src, std::size_t rowPixels, int left, std::uint32_t bp,
                 std::uint32_t bw) {
    const Layout layout = layoutOfPsm(psm);
    const LayoutTables& lt = layoutTables(layout);
    const GSAddressPart& part = GSPsmTable[psm];
    const int blockW = static_cast<int>(part.blockMaskX) + 1;
    const int blockH = static_cast<int>(part.blockMaskY) + 1;
    const BlockShuffles* shuffles = nullptr;
    if (!g_pixelBlockWrites.load(std::memory_order_relaxed) && blockShuffles().ready) {
        shuffles = &blockShuffles();
    }
    for (int y = y0; y < y0 + rows;) {
        const int bandTop = y - (y & (blockH - 1));
        const int bandEnd = std::min(bandTop + blockH, y0 + rows);
        for (int bx = x0; bx < x1; bx += blockW) {
            const std::uint32_t block = part.BlockIndex(bx, bandTop, bp, bw);
            const std::uint32_t baseUnit = block * lt.unitsPerBlock;
            if constexpr (F == Field::Word) {
                // A 32-bit block row holds its pixels as four pairs of
                // neighbouring words: four 8-byte moves a row.
                std::uint8_t* blockBytes = m.data() + static_cast<std::size_t>(baseUnit) * 4;
                for (int yy = y; yy < bandEnd; ++yy) {
                    const std::uint8_t* row = src + (static_cast<std::size_t>(yy - y0) * rowPixels +
                                                     static_cast<std::size_t>(bx - left)) *
                                                        4;
                    const int by = yy - bandTop;
                    std::uint8_t* out = blockBytes + (16 * (by >> 1) + 2 * (by & 1)) * 4;
                    std::memcpy(out, row, 8);
                    std::memcpy(out + 16, row + 8, 8);
                    std::memcpy(out + 32, row + 16, 8);
                    std::memcpy(out + 48, row + 24, 8);
                }
                continue;
            }
            if constexpr (F == Field::Low24 || F == Field::High8 || F == Field::High4L ||
                          F == Field::High4H) {
                // The other 32-bit-layout formats merge into the same word
                // pairs, keeping the bits they do not own.
                std::uint8_t* blockBytes = m.data() + static_cast<std::size_t>(baseUnit) * 4;
                for (int yy = y; yy < bandEnd; ++yy) {
                    const std::size_t first = static_cast<std::size_t>(yy - y0) * rowPixels +
                                              static_cast<std::size_t>(bx - left);
                    const int by = yy - bandTop;
                    if constexpr (F != Field::Low24) {
                        if (shuffles != nullptr && (by & 1) == 0 && yy + 1 < bandEnd) {
                            mergeHighFieldRows<F>(*shuffles, blockBytes + 16 * (by >> 1) * 4, src,
                                                  first, rowPixels);
                            ++yy;
                            continue;
                        }
                    }
                    std::uint8_t* out = blockBytes + (16 * (by >> 1) + 2 * (by & 1)) * 4;
                    for (int xi = 0; xi < 8; ++xi) {
                        std::uint8_t* word = out + ((xi >> 1) * 4 + (xi & 1)) * 4;
                        std::uint32_t w;
                        std::memcpy(&w, word, 4);
                        const std::uint32_t v =
                            hostPixel<F>(src, first + static_cast<std::size_t>(xi));
                        if constexpr (F == Field::Low24) {
                            w = (w & 0xFF000000u) | v;
                        } else if constexpr (F == Field::High8) {
                            w = (w & 0x00FFFFFFu) | (v << 24);
                        } else if constexpr (F == Field::High4L) {
                            w = (w & 0xF0FFFFFFu) | (v << 24);
                        } else {
                            w = (w & 0x0FFFFFFFu) | (v << 28);
                        }
                        std::memcpy(word, &w, 4);
                    }
                }
                continue;
            }
            if constexpr (F == Field::Half) {
                // A 16-bit block row keeps pixels x and x + 8 side by side:
                // interleave the row's two halves and store four 8-byte runs.
                std::uint8_t* blockBytes = m.data() + static_cast<std::size_t>(baseUnit) * 2;
                for (int yy = y; yy < bandEnd; ++yy) {
                    const std::uint8_t* row = src + (static_cast<std::size_t>(yy - y0) * rowPixels +
                                                     static_cast<std::size_t>(bx - left)) *
                                                        2;
                    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
                    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16));
                    const __m128i lo = _mm_unpacklo_epi16(a, b);
                    const __m128i hi = _mm_unpackhi_epi16(a, b);
                    const int by = yy - bandTop;
                    std::uint8_t* out = blockBytes + (32 * (by >> 1) + 4 * (by & 1)) * 2;
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), lo);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16),
                                     _mm_unpackhi_epi64(lo, lo));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 32), hi);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 48),
                                     _mm_unpackhi_epi64(hi, hi));
                }
                continue;
            }
            int yy = y;
            if constexpr (F == Field::Byte || F == Field::Nibble) {
                // Whole columns of four rows go by shuffles; a band's open
                // rows above and below go pixel by pixel.
                if (shuffles != nullptr) {
                    while (yy < bandEnd) {
                        const int by = yy - bandTop;
                        if ((by & 3) != 0 || yy + 4 > bandEnd) {
                            break;
                        }
                        const std::size_t at = static_cast<std::size_t>(yy - y0) * rowPixels +
                                               static_cast<std::size_t>(bx - left);
                        if constexpr (F == Field::Byte) {
                            storeByteColumn(*shuffles, (by >> 2) & 1, m.data() + baseUnit + 16 * by,
                                            src + at, rowPixels);
                        } else {
                            storeNibbleColumn(*shuffles, (by >> 2) & 1,
                                              m.data() + baseUnit / 2 + 16 * by, src, at,
                                              rowPixels);
                        }
                        yy += 4;
                    }
                }
            }
            for (; yy < bandEnd; ++yy) {
                const std::size_t rowStart = static_cast<std::size_t>(yy - y0) * rowPixels;
                const std::int32_t* order = lt.inBlock + (yy - bandTop) * blockW;
                for (int xi = 0; xi < blockW; ++xi) {
                    const std::size_t p = rowStart + static_cast<std::size_t>(bx + xi - left);
                    storeField<F>(m, baseUnit + static_cast<std::uint32_t>(order[xi]),
                                  hostPixel<F>(src, p));
                }
            }
        }
        y = bandEnd;
    }
}

template <Field F>
void writeEdge(GSLocalMemory& m, std::uint32_t psm, int x0, int x1, int y0, int rows,
               const std::uint8_t* src, std::size_t rowPixels, int left, std::uint32_t bp,
               std::uint32_t bw) {
    const GSAddressPart& part = GSPsmTable[psm];
    for (int r = 0; r < rows; ++r) {
        const RowAddress row(part, y0 + r, bp, bw);
        for (int x = x0; x < x1; ++x) {
            const std::size_t p =
                static_cast<std::size_t>(r) * rowPixels + static_cast<std::size_t>(x - left);
            storeField<F>(m, row.at(x), hostPixel<F>(src, p));
        }
    }
}

// Whether two pixels of the transfer rectangle share an address: rows wider
// than the buffer run into the pages of the next page row, and a rectangle
// spanning more pages than local memory holds wraps onto its own start.
// Such a rectangle is written in stream order, where the later pixel wins.
bool rectangleAliasesItself(const GSPsmInfo& info, int sx, int ex, int sy, int ey,
                            std::uint32_t bw) {
    const int pageW = 1 << info.pageShiftX;
    const int pageH = 1 << info.pageShiftY;
    const std::int64_t pagesPerRow = bw >> (info.pageShiftX - 6);
    const bool oneBand = (sy >> info.pageShiftY) == ((ey - 1) >> info.pageShiftY);
    if (!oneBand && ex > pagesPerRow * pageW) {
        return true;
    }
    const std::int64_t first = std::int64_t{sy / pageH} * pagesPerRow + sx / pageW;
    const std::int64_t last = std::int64_t{(ey - 1) / pageH} * pagesPerRow + (ex - 1) / pageW;
    return last - first + 1 > 512;
}

// The writer of every format: finish a row a previous piece left open, store
// the complete rows' block-aligned middle block by block and their edges
// pixel by pixel, and walk what is left.
template <std::uint32_t Psm>
void writeImage(GSLocalMemory& m, int& tx, int& ty, const std::uint8_t* src, int len,
                GIFRegBITBLTBUF bitbltbuf, GIFRegTRXPOS trxpos, GIFRegTRXREG trxreg) {
    const FormatTraits t = traitsOf(Psm);
    const int w = static_cast<int>(trxreg.RRW);
    if (w == 0 || len <= 0) {
        return;
    }
    if (t.hostBits == 4 && (w & 1) != 0) {
        writeNibbleStream<traitsOf(Psm).field>(m, tx, ty, src, len, bitbltbuf, trxpos, trxreg);
        return;
    }
    const int sx = static_cast<int>(trxpos.DSAX);
    const int ex = sx + w;
    if (tx != sx) {
        const int open = std::max(ex - tx, 0);
        const int n =
            std::min(static_cast<int>(bytesForPixels(t, static_cast<std::size_t>(open))), len);
        GSLocalMemory::WriteImageUnaligned(m, tx, ty, src, n, bitbltbuf, trxpos, trxreg);
        src += n;
        len -= n;
    }
    const GSPsmInfo& info = GSPsmTable[Psm];
    const int blockW = static_cast<int>(info.blockMaskX) + 1;
    const int ra = (sx + blockW - 1) & ~(blockW - 1);
    const int la = ex & ~(blockW - 1);
    const std::size_t rowBytes = bytesForPixels(t, static_cast<std::size_t>(w));
    // Rows crossing x = 2048 go pixel by pixel: their pixels past it land at
    // the buffer's left edge.
    if (len > 0 && tx == sx && la - ra >= blockW && rowBytes > 0 && ex <= kTransferXMask + 1 &&
        !rectangleAliasesItself(info, sx, ex, static_cast<int>(trxpos.DSAY),
                                static_cast<int>(trxpos.DSAY) + static_cast<int>(trxreg.RRH),
                                static_cast<std::uint32_t>(bitbltbuf.DBW))) {
        const int g = static_cast<int>(static_cast<std::size_t>(len) / rowBytes);
        if (g > 0) {
            const auto bp = static_cast<std::uint32_t>(bitbltbuf.DBP);
            const auto bw = static_cast<std::uint32_t>(bitbltbuf.DBW);
            constexpr Field F = traitsOf(Psm).field;
            writeEdge<F>(m, Psm, sx, ra, ty, g, src, static_cast<std::size_t>(w), sx, bp, bw);
            writeEdge<F>(m, Psm, la, ex, ty, g, src, static_cast<std::size_t>(w), sx, bp, bw);
            writeBlocks<F>(m, Psm, ra, la, ty, g, src, static_cast<std::size_t>(w), sx, bp, bw);
            ty += g;
            src += rowBytes * static_cast<std::size_t>(g);
            len -= static_cast<int>(rowBytes * static_cast<std::size_t>(g));
        }
    }
    if (len > 0) {
        GSLocalMemory::WriteImageUnaligned(m, tx, ty, src, len, bitbltbuf, trxpos, trxreg);
    }
}

} // namespace

namespace {

template <Field F>
void walk(GSLocalMemory& m, int& tx, int& ty, const std::uint8_t* src, int len,
          GIFRegBITBLTBUF bitbltbuf, GIFRegTRXPOS trxpos, GIFRegTRXREG trxreg) {
    constexpr FormatTraits t{F, F == Field::Word                          ? 32
                                : F == Field::Low24                       ? 24
                                : F == Field::Half                        ? 16
                                : (F == Field::Byte || F == Field::High8) ? 8
                                                                          : 4};
    const int rrw = static_cast<int>(trxreg.RRW);
    const std::uint32_t psm = static_cast<std::uint32_t>(bitbltbuf.DPSM);
    const GSAddressPart& part = GSPsmTable[psm];
    const auto bp = static_cast<std::uint32_t>(bitbltbuf.DBP);
    const auto bw = static_cast<std::uint32_t>(bitbltbuf.DBW);
    const int left = static_cast<int>(trxpos.DSAX);
    const int end = left + rrw;
    int x = tx;
    int y = ty;
    if (x < left || x >= end) {
        x = left;
    }
    std::size_t n = pixelsForBytes(t, len);
    std::size_t p = 0;
    while (n > 0) {
        const std::size_t k = static_cast<std::size_t>(end - x);
        const std::size_t run = std::min(n, k);
        const RowAddress row(part, y, bp, bw);
        for (std::size_t i = 0; i < run; ++i, ++p) {
            storeField<F>(m, row.at((x + static_cast<int>(i)) & kTransferXMask),
                          hostPixel<F>(src, p));
        }
        if (run == k) {
            ++y;
            x = left;
        } else {
            x += static_cast<int>(run);
        }
        n -= run;
    }
    tx = x;
    ty = y;
}

} // namespace

void GSLocalMemory::WriteImageUnaligned(GSLocalMemory& m, int& tx, int& ty, const std::uint8_t* src,
                                        int len, GIFRegBITBLTBUF bitbltbuf, GIFRegTRXPOS trxpos,
                                        GIFRegTRXREG trxreg) {
    if (len <= 0 || trxreg.RRW == 0) {
        return;
    }
    switch (traitsOf(static_cast<std::uint32_t>(bitbltbuf.DPSM)).field) {
    case Field::Word:
        walk<Field::Word>(m, tx, ty, src, len, bitbltbuf, trxpos, trxreg);
        break;
    case Field::Low24:
        walk<Field::Low24>(m, tx, ty, src, len, bitbltbuf, trxpos, trxreg);
        break;
    case Field::Half:
        walk<Field::Half>(m, tx, ty, src, len, bitbltbuf, trxpos, trxreg);
        break;
    case Field::Byte:
        walk<Field::Byte>(m, tx, ty, src, len, bitbltbuf, trxpos, trxreg);
        break;
    case Field::Nibble:
        walk<Field::Nibble>(m, tx, ty, src, len, bitbltbuf, trxpos, trxreg);
        break;
    case Field::High8:
        walk<Field::High8>(m, tx, ty, src, len, bitbltbuf, trxpos, trxreg);
        break;
    case Field::High4L:
        walk<Field::High4L>(m, tx, ty, src, len, bitbltbuf, trxpos, trxreg);
        break;
    case Field::High4H:
        walk<Field::High4H>(m, tx, ty, src, len, bitbltbuf, trxpos, trxreg);
        break;
    default:
        break;
    }
}

void GSSetPixelBlockWritesForTest(bool byPixel) {
    g_pixelBlockWrites.store(byPixel, std::memory_order_relaxed);
}

namespace detail {

GSWriteImageFn writerOf(std::uint32_t psm) {
    switch (psm) {
    case 1:
        return writeImage<1>;
    case 2:
        return writeImage<2>;
    case 10:
        return writeImage<10>;
    case 19:
        return writeImage<19>;
    case 20:
        return writeImage<20>;
    case 27:
        return writeImage<27>;
    case 36:
        return writeImage<36>;
    case 44:
        return writeImage<44>;
    case 48:
        return writeImage<48>;
    case 49:
        return writeImage<49>;
    case 50:
        return writeImage<50>;
    case 58:
        return writeImage<58>;
    default:
        return writeImage<0>;
    }
}

} // namespace detail

} // namespace OrvexGs
