// Texture reads: block-aligned rectangles of local memory expanded into
// linear rows of 32-bit colours or palette indices.

#include <immintrin.h>

#include <atomic>
#include <vector>

#include "GSLocalMemoryTables.h"
#include "orvex/GS/GSLocalMemory.h"

namespace OrvexGs {

using namespace detail;

namespace {

// How a texel sits in the unit it is loaded from. High8, High4L and High4H are palette indices
// kept in the top byte of a 32-bit word, so they share loading and layout with Word and Low24 and
// differ in which bits are then taken.
enum class Source { Word, Low24, Half, Byte, Nibble, High8, High4L, High4H };

std::uint32_t rawUnit(const GSLocalMemory& m, Source s, std::uint32_t unit) {
    switch (s) {
    case Source::Word:
    case Source::Low24:
    case Source::High8:
    case Source::High4L:
    case Source::High4H:
        return loadWord(m, unit);
    case Source::Half:
        return loadHalf(m, unit);
    case Source::Byte:
        return loadByte(m, unit);
    case Source::Nibble:
        return loadNibble(m, unit);
    }
    return 0;
}

// Raw 0xA5123456 gives 0xA5 for High8, 5 for High4L (bits 24 to 27) and 0xA for High4H (bits 28 to
// 31). Byte and Nibble fall to the default because their raw unit is already the index.
std::uint32_t paletteIndex(Source s, std::uint32_t raw) {
    switch (s) {
    case Source::High8:
        return raw >> 24;
    case Source::High4L:
        return (raw >> 24) & 0xF;
    case Source::High4H:
        return raw >> 28;
    default:
        return raw;
    }
}

constexpr bool isPalette(Source s) {
    return s == Source::Byte || s == Source::Nibble || s == Source::High8 || s == Source::High4L ||
           s == Source::High4H;
}

// Half gives kLayout16 even for the formats whose addresses follow kLayout16S. Both layouts have
// the same page size, block size and in-block order; the block grid, where they differ, comes from
// the address table handed to readAligned.
constexpr Layout layoutOf(Source s) {
    switch (s) {
    case Source::Half:
        return kLayout16;
    case Source::Byte:
        return kLayout8;
    case Source::Nibble:
        return kLayout4;
    default:
        return kLayout32;
    }
}

// Reads one block's raw texels into a tile in row order.
void rawBlock(const GSLocalMemory& m, const LayoutTables& lt, Source s, std::uint32_t block,
              std::uint32_t* tile) {
    const int units = static_cast<int>(lt.unitsPerBlock);
    // The mask keeps the block number within 16384 blocks, so a number past the end wraps to the
    // start of memory.
    const std::uint32_t base = (block & 0x3FFF) * lt.unitsPerBlock;
    for (int i = 0; i < units; ++i) {
        // inBlock is indexed by y * block width + x, the same order the tile is filled in, so one
        // running index serves both.
        tile[i] = rawUnit(m, s, base + static_cast<std::uint32_t>(lt.inBlock[i]));
    }
}

// Forces the per-texel walk when set. Relaxed order is enough because the flag publishes no other
// data: both paths read the same memory and differ in method alone.
std::atomic<bool> g_tableReads{false};

// Whole-block reads by shuffles, derived from the in-block order and checked
// against it: a layout they do not fit keeps the per-texel table walk.
struct ReadShuffles {
    // 8-bit blocks: column parity, row pair, source quarter of the column;
    // lane L of a mask builds row 2 × pair + L.
    __m256i byteRows[2][2][4];
    // Each flag must be true before the matching block path is used; the masks can be incomplete
    // while byteReady is false.
    bool wordReady = false;
    bool byteReady = false;
};

// Tests the in-block tables against what the shuffle code assumes. The 32-bit path has fixed
// shuffles, so its order is just compared with a formula; the 8-bit masks are generated from the
// table and then cross-checked between columns.
ReadShuffles buildReadShuffles() {
    ReadShuffles s;
    const LayoutTables& t32 = layoutTables(kLayout32);
    bool ok = true;
    // Rows 2p and 2p + 1 of a 32-bit block are words 16p to 16p + 15, each
    // row four pairs of neighbouring words, the odd row's pairs after the
    // even row's.
    for (int y = 0; y < 8 && ok; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The word number wordBlockRows expects at (x, y). For x = 5, y = 3 it is 16 * 1 + 4 *
            // 2 + 2 * 1 + 1 = 27.
            const int want = 16 * (y >> 1) + 4 * (x >> 1) + 2 * (y & 1) + (x & 1);
            ok = ok && t32.inBlock[y * 8 + x] == want;
        }
    }
    s.wordReady = ok;
    const LayoutTables& t8 = layoutTables(kLayout8);
    alignas(32) std::uint8_t bytes[2][2][4][32];
    // A byte shuffle writes zero where the mask byte has its top bit set. Starting from 0x80 makes
    // each quarter contribute nothing except at its own texels, which lets byteBlockRows merge the
    // four quarters with OR.
    std::memset(bytes, 0x80, sizeof(bytes));
    ok = true;
    for (int c = 0; c < 4 && ok; ++c) {
        const int cp = c & 1;
        for (int r = 0; r < 4 && ok; ++r) {
            for (int x = 0; x < 16; ++x) {
                // Offset of the texel inside its own 64-byte column. The range check comes before
                // the store below because at selects the quarter slot; a texel from another column
                // would index outside the array.
                const int at = t8.inBlock[(4 * c + r) * 16 + x] - 64 * c;
                ok = ok && at >= 0 && at < 64;
                if (!ok) {
                    break;
                }
                // Row 0, texel 4 of an 8-bit block is byte 32, so quarter 2 gets offset 0 at
                // position 4 of its low lane. Odd rows go to the high lane, 16 bytes further on.
                std::uint8_t& slot = bytes[cp][r >> 1][at >> 4][(r & 1) * 16 + x];
                const auto v = static_cast<std::uint8_t>(at & 15);
                // Columns of the same parity share their masks.
                ok = ok && (c < 2 ? slot == 0x80 : slot == v);
                // Columns 0 and 1 fill empty slots, and columns 2 and 3 must find the same value
                // already there. A mismatch clears ok, which ends the loops and leaves byteReady
                // false.
                slot = v;
            }
        }
    }
    for (int cp = 0; cp < 2; ++cp) {
        for (int h = 0; h < 2; ++h) {
            for (int k = 0; k < 4; ++k) {
                s.byteRows[cp][h][k] =
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes[cp][h][k]));
            }
        }
    }
    s.byteReady = ok;
    return s;
}

// Built once, on first use; initialization of a local static is thread-safe, so concurrent first
// reads are fine.
const ReadShuffles& readShuffles() {
    static const ReadShuffles s = buildReadShuffles();
    return s;
}

// The eight rows of a 32-bit block: each 64-byte column holds two rows.
inline void wordBlockRows(const std::uint8_t* block, std::uint8_t* dst, int pitch) {
    for (int p = 0; p < 4; ++p) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 64 * p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 64 * p + 32));
        // With a holding word pairs 0 to 3 and b pairs 4 to 7, unpacklo gives pairs 0, 4, 2, 6
        // because it works within 128-bit lanes. The 0xD8 permute swaps the middle two, giving 0,
        // 2, 4, 6, the even row from left to right. The odd row gets 1, 3, 5, 7 the same way.
        const __m256i even = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8);
        const __m256i odd = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xD8);
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(dst + static_cast<std::ptrdiff_t>(2 * p) * pitch), even);
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(dst + static_cast<std::ptrdiff_t>(2 * p + 1) * pitch), odd);
    }
}

// The sixteen 16-byte index rows of an 8-bit block, two rows a register.
template <typename RowPair>
inline void byteBlockRows(const ReadShuffles& s, const std::uint8_t* block, RowPair&& rowPair) {
    for (int c = 0; c < 4; ++c) {
        const std::uint8_t* col = block + 64 * c;
        __m256i q[4];
        for (int k = 0; k < 4; ++k) {
            // The byte shuffle cannot move data across 128-bit lanes, so each 16-byte quarter is
            // copied to both lanes. That lets one mask pick the bytes of two different rows from
            // it.
            q[k] = _mm256_broadcastsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(col + 16 * k)));
        }
        for (int h = 0; h < 2; ++h) {
            const __m256i(&m)[4] = s.byteRows[c & 1][h];
            // Each output byte is chosen by exactly one of the four masks and is zero in the other
            // three results, so OR joins them without mixing.
            const __m256i v = _mm256_or_si256(
                _mm256_or_si256(_mm256_shuffle_epi8(q[0], m[0]), _mm256_shuffle_epi8(q[1], m[1])),
                _mm256_or_si256(_mm256_shuffle_epi8(q[2], m[2]), _mm256_shuffle_epi8(q[3], m[3])));
            // The callback gets the upper row's number with that row in the low lane and the next
            // row in the high lane. Column 1 with h = 1 delivers rows 6 and 7.
            rowPair(4 * c + 2 * h, v);
        }
    }
}

// Turns sixteen 8-bit indices into sixteen colours, writing 64 bytes at out. Both variants give
// the same colours; Gather only selects how the palette is read.
template <bool Gather>
inline void paletteRow16(const std::uint32_t* clut, __m128i indices, std::uint32_t* out) {
    if constexpr (Gather) {
        // A gather takes eight 32-bit indices, so the bytes are widened in two halves. The scale
        // of 4 turns an index into a byte offset into the palette.
        const __m256i lo = _mm256_cvtepu8_epi32(indices);
        const __m256i hi = _mm256_cvtepu8_epi32(_mm_srli_si128(indices, 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_i32gather_epi32(reinterpret_cast<const int*>(clut), lo, 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                            _mm256_i32gather_epi32(reinterpret_cast<const int*>(clut), hi, 4));
    } else {
        alignas(16) std::uint8_t idx[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(idx), indices);
        for (int x = 0; x < 16; ++x) {
            const std::uint32_t c = clut[idx[x]];
            std::memcpy(out + x, &c, 4);
        }
    }
}

// Colour writes 4 bytes per texel, Index writes 1. Index has an effect on palette sources;
// outBytes and expandBlock must agree on this or neighbouring blocks would overlap or leave gaps.
enum class Output { Colour, Index };

// Whether a block of S read as O has the shuffle path.
template <Source S, Output O> bool shuffledBlocks(const ReadShuffles& s) {
    if constexpr (S == Source::Word) {
        return s.wordReady;
    } else if constexpr (S == Source::Byte) {
        return s.byteReady;
    } else {
        return false;
    }
}

// Expands one whole block to dst, with pitch bytes between rows. The caller must provide room for
// the full block, since there is no clipping. The shuffle path and the tile path below it must
// produce identical output, because the choice between them depends on a runtime check and a
// switch.
template <Source S, Output O, bool Gather>
void expandBlock(const GSLocalMemory& m, const LayoutTables& lt, bool shuffled, std::uint32_t block,
                 std::uint8_t* dst, int pitch, GIFRegTEXA texa) {
    const std::uint32_t* clut = m.clut().Clut32();
    if constexpr (S == Source::Word || S == Source::Byte) {
        if (shuffled) {
            // Blocks are 256 bytes in each layout, so the shuffle path can address memory by block
            // number directly, with the same wrap as rawBlock.
            const std::uint8_t* bytes = m.data() + static_cast<std::size_t>(block & 0x3FFF) * 256;
            if constexpr (S == Source::Word) {
                wordBlockRows(bytes, dst, pitch);
            } else {
                byteBlockRows(readShuffles(), bytes, [&](int y, __m256i rows) {
                    std::uint8_t* out0 = dst + static_cast<std::ptrdiff_t>(y) * pitch;
                    std::uint8_t* out1 = out0 + pitch;
                    const __m128i r0 = _mm256_castsi256_si128(rows);
                    const __m128i r1 = _mm256_extracti128_si256(rows, 1);
                    if constexpr (O == Output::Index) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(out0), r0);
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(out1), r1);
                    } else {
                        paletteRow16<Gather>(clut, r0, reinterpret_cast<std::uint32_t*>(out0));
                        paletteRow16<Gather>(clut, r1, reinterpret_cast<std::uint32_t*>(out1));
                    }
                });
            }
            return;
        }
    }
    const int bw = static_cast<int>(lt.part.blockMaskX) + 1;
    const int bh = static_cast<int>(lt.part.blockMaskY) + 1;
    // Sized for the largest block, 32 by 16 texels in the 4-bit layout.
    std::uint32_t tile[512];
    rawBlock(m, lt, S, block, tile);
    for (int y = 0; y < bh; ++y) {
        const std::uint32_t* row = tile + y * bw;
        std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * pitch;
        if constexpr (isPalette(S) && O == Output::Index) {
            for (int x = 0; x < bw; ++x) {
                out[x] = static_cast<std::uint8_t>(paletteIndex(S, row[x]));
            }
        } else if constexpr (isPalette(S)) {
            auto* out32 = reinterpret_cast<std::uint32_t*>(out);
            if constexpr (Gather) {
                for (int x = 0; x < bw; x += 8) {
                    __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
                    // A Byte unit is already a bare index, while High8 still carries the other 24
                    // bits of its word. The other palette sources are not given Gather by
                    // readersOf; adding High4L would need a mask here as well.
                    if constexpr (S == Source::High8) {
                        idx = _mm256_srli_epi32(idx, 24);
                    }
                    const __m256i colours =
                        _mm256_i32gather_epi32(reinterpret_cast<const int*>(clut), idx, 4);
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out32 + x), colours);
                }
            } else {
                for (int x = 0; x < bw; ++x) {
                    const std::uint32_t c = clut[paletteIndex(S, row[x])];
                    // Copying through memcpy avoids a typed store into what the caller owns as a
                    // byte buffer.
                    std::memcpy(out32 + x, &c, 4);
                }
            }
        } else {
            for (int x = 0; x < bw; ++x) {
                std::uint32_t c = row[x];
                if constexpr (S == Source::Low24) {
                    c = expand24(c, texa);
                } else if constexpr (S == Source::Half) {
                    c = expand16(c, texa);
                }
                std::memcpy(out + x * 4, &c, 4);
            }
        }
    }
}

// With the test switch set, the shuffles are not consulted at all. The result is a runtime value
// passed on to expandBlock, so one readAligned call uses one path from start to end.
template <Source S, Output O> bool useShuffles() {
    return !g_tableReads.load(std::memory_order_relaxed) && shuffledBlocks<S, O>(readShuffles());
}

constexpr int outBytes(Source s, Output o) {
    return isPalette(s) && o == Output::Index ? 1 : 4;
}

// Walks the rectangle block by block, finding each block's number from the address table and
// handing it to expandBlock. dst receives the block at the rounded left and top corner first, so
// its origin is that corner.
template <Source S, Output O, bool Gather>
void readAligned(const GSLocalMemory& m, const GSAddressTable& table, const GSVector4i& rect,
                 std::uint8_t* dst, int pitch, GIFRegTEXA texa) {
    const LayoutTables& lt = layoutTables(layoutOf(S));
    const bool shuffled = useShuffles<S, O>();
    const int psx = lt.part.pageShiftX;
    const int psy = lt.part.pageShiftY;
    const int bsx = lt.part.blockShiftX;
    const int bsy = lt.part.blockShiftY;
    const int bw = 1 << bsx;
    const int bh = 1 << bsy;
    // All four edges round down to a block boundary. With 8 by 8 blocks, columns 3 to 20 become 0
    // to 16: the left side grows and a partial block on the right is left out. Callers that need
    // the whole area must pass aligned edges.
    const int left = rect.left & ~(bw - 1);
    const int top = rect.top & ~(bh - 1);
    const int right = rect.right & ~(bw - 1);
    const int bottom = rect.bottom & ~(bh - 1);
    if (right <= left || bottom <= top) {
        return;
    }
    const std::uint32_t W = table.widthPages;
    const std::uint32_t X = table.blockXor;
    // First block of the page holding the top left corner; a page is 32 blocks. In the 32-bit
    // layout with base 0 and 10 pages per row, left = 72 and top = 40 lie in page column 1, row 1,
    // so R = 32 * (1 + 10) = 352.
    std::uint32_t R = table.base + 32u * ((static_cast<std::uint32_t>(left) >> psx) +
                                          (static_cast<std::uint32_t>(top) >> psy) * W);
    const int blocksPerPageRow = 1 << (psx - bsx);
    const int blocksPerPageColumn = 1 << (psy - bsy);
    // R follows the page row and U the page within it. They advance when a block index crosses a
    // page boundary, which stays correct when the rectangle starts in the middle of a page.
    for (int by = top >> bsy; by < (bottom >> bsy);) {
        std::uint32_t U = R;
        for (int bx = left >> bsx; bx < (right >> bsx);) {
            // The table is 8 by 8 for each layout, so masking with 7 is enough even where a page
            // has 4 blocks in one direction. Continuing the example, bx = 9, by = 5 looks up entry
            // 41, which is 3, giving block 355. The XOR must follow the addition, and the final
            // mask wraps the result into memory.
            const std::uint32_t block =
                ((U + table.blockTable[(by & 7) * 8 + (bx & 7)]) ^ X) & 0x3FFF;
            expandBlock<S, O, Gather>(m, lt, shuffled, block,
                                      dst + static_cast<std::ptrdiff_t>(bx - (left >> bsx)) * bw *
                                                outBytes(S, O),
                                      pitch, texa);
            ++bx;
            if ((bx & (blocksPerPageRow - 1)) == 0) {
                U += 32;
            }
        }
        ++by;
        if ((by & (blocksPerPageColumn - 1)) == 0) {
            R += 32u * W;
        }
        dst += static_cast<std::ptrdiff_t>(pitch) * bh;
    }
}

// Reads a single block whose number is given directly, so no address table, and none of its XOR,
// takes part. Gather stays off here.
template <Source S, Output O>
void readBlock(const GSLocalMemory& m, std::uint32_t bp, std::uint8_t* dst, int pitch,
               GIFRegTEXA texa) {
    expandBlock<S, O, false>(m, layoutTables(layoutOf(S)), useShuffles<S, O>(), bp, dst, pitch,
                             texa);
}

// The 24-bit GPU format: the rectangle is read as raw halfwords in the
// 16-bit layout and each row's bytes are then taken as packed 3-byte pixels
// (red, green, blue), alpha 0. Only the rectangle's own columns are written;
// bytes past a row's packed data read as zero.
void readAligned18(const GSLocalMemory& m, const GSAddressTable& table, const GSVector4i& rect,
                   std::uint8_t* dst, int pitch, GIFRegTEXA) {
    const int left = rect.left & ~15;
    const int top = rect.top & ~7;
    const int right = rect.right & ~15;
    const int bottom = rect.bottom & ~7;
    if (right <= left || bottom <= top) {
        return;
    }
    const int width = right - left;
    const int height = bottom - top;
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(width) * 2 *
                                     static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Addresses go through the table one texel at a time, so its block grid and XOR are
            // honoured without block-level code.
            const std::uint32_t h = loadHalf(m, table.PixelAddress(left + x, top + y));
            const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(x)) *
                                  2;
            packed[i] = static_cast<std::uint8_t>(h);
            packed[i + 1] = static_cast<std::uint8_t>(h >> 8);
        }
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 2;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = packed.data() + static_cast<std::size_t>(y) * rowBytes;
        std::uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * pitch;
        for (int x = 0; x < width; ++x) {
            std::uint32_t c = 0;
            for (int b = 0; b < 3; ++b) {
                const std::size_t i = static_cast<std::size_t>(x) * 3 + static_cast<std::size_t>(b);
                // Sixteen halfwords are 32 bytes, or ten whole pixels. Pixel 10 starts at byte 30
                // and gets red and green only, and pixels 11 to 15 are zero.
                if (i < rowBytes) {
                    c |= static_cast<std::uint32_t>(in[i]) << (8 * b);
                }
            }
            std::memcpy(out + x * 4, &c, 4);
        }
    }
}

} // namespace

// Takes effect for reads that start afterwards; a rectangle in progress keeps the path it chose at
// its start.
void GSSetTableTextureReadsForTest(bool byTable) {
    g_tableReads.store(byTable, std::memory_order_relaxed);
}

namespace detail {

// For formats without a palette the two indexed slots hold colour readers, so their output is 4
// bytes per texel and the destination must be sized by format, not by slot.
struct ReadSlots {
    GSReadTextureFn aligned;
    GSReadTextureFn alignedIndexed;
    GSReadTextureBlockFn blockIndexed;
};

// Maps a format number to its readers. slowGather matters only for formats 19 and 27, the ones
// with 8-bit indices; the 4-bit formats use scalar palette lookups either way. Numbers not listed,
// 0 and 48 among them, are read as plain 32-bit words.
ReadSlots readersOf(std::uint32_t psm, bool slowGather) {
    switch (psm) {
    case 1:
    case 49:
        return {readAligned<Source::Low24, Output::Colour, false>,
                readAligned<Source::Low24, Output::Colour, false>,
                readBlock<Source::Low24, Output::Colour>};
    case 2:
    case 10:
    case 50:
    case 58:
        return {readAligned<Source::Half, Output::Colour, false>,
                readAligned<Source::Half, Output::Colour, false>,
                readBlock<Source::Half, Output::Colour>};
    case 18:
        return {readAligned18, readAligned<Source::Word, Output::Colour, false>,
                readBlock<Source::Word, Output::Colour>};
    case 19:
        return {slowGather ? readAligned<Source::Byte, Output::Colour, false>
                           : readAligned<Source::Byte, Output::Colour, true>,
                readAligned<Source::Byte, Output::Index, false>,
                readBlock<Source::Byte, Output::Index>};
    case 20:
        return {readAligned<Source::Nibble, Output::Colour, false>,
                readAligned<Source::Nibble, Output::Index, false>,
                readBlock<Source::Nibble, Output::Index>};
    case 27:
        return {slowGather ? readAligned<Source::High8, Output::Colour, false>
                           : readAligned<Source::High8, Output::Colour, true>,
                readAligned<Source::High8, Output::Index, false>,
                readBlock<Source::High8, Output::Index>};
    case 36:
        return {readAligned<Source::High4L, Output::Colour, false>,
                readAligned<Source::High4L, Output::Index, false>,
                readBlock<Source::High4L, Output::Index>};
    case 44:
        return {readAligned<Source::High4H, Output::Colour, false>,
                readAligned<Source::High4H, Output::Index, false>,
                readBlock<Source::High4H, Output::Index>};
    default:
        return {readAligned<Source::Word, Output::Colour, false>,
                readAligned<Source::Word, Output::Colour, false>,
                readBlock<Source::Word, Output::Colour>};
    }
}

} // namespace detail

} // namespace OrvexGs
