// Texture reads: block-aligned rectangles of local memory expanded into
// linear rows of 32-bit colours or palette indices.

#include <immintrin.h>

#include <vector>

#include "GSLocalMemoryTables.h"
#include "orvex/GS/GSLocalMemory.h"

namespace OrvexGs {

using namespace detail;

namespace {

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
void rawBlock(const GSLocalMemory& m, Source s, std::uint32_t block, std::uint32_t* tile) {
    const LayoutTables& lt = layoutTables(layoutOf(s));
    const int units = static_cast<int>(lt.unitsPerBlock);
    const std::uint32_t base = (block & 0x3FFF) * lt.unitsPerBlock;
    for (int i = 0; i < units; ++i) {
        tile[i] = rawUnit(m, s, base + static_cast<std::uint32_t>(lt.inBlock[i]));
    }
}

enum class Output { Colour, Index };

template <Source S, Output O, bool Gather>
void expandBlock(const GSLocalMemory& m, std::uint32_t block, std::uint8_t* dst, int pitch,
                 GIFRegTEXA texa) {
    const LayoutTables& lt = layoutTables(layoutOf(S));
    const int bw = static_cast<int>(lt.part.blockMaskX) + 1;
    const int bh = static_cast<int>(lt.part.blockMaskY) + 1;
    std::uint32_t tile[512];
    rawBlock(m, S, block, tile);
    const std::uint32_t* clut = m.clut().Clut32();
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

constexpr int outBytes(Source s, Output o) {
    return isPalette(s) && o == Output::Index ? 1 : 4;
}

template <Source S, Output O, bool Gather>
void readAligned(const GSLocalMemory& m, const GSAddressTable& table, const GSVector4i& rect,
                 std::uint8_t* dst, int pitch, GIFRegTEXA texa) {
    const LayoutTables& lt = layoutTables(layoutOf(S));
    const int psx = lt.part.pageShiftX;
    const int psy = lt.part.pageShiftY;
    const int bsx = lt.part.blockShiftX;
    const int bsy = lt.part.blockShiftY;
    const int bw = 1 << bsx;
    const int bh = 1 << bsy;
    const int left = rect.left & ~(bw - 1);
    const int top = rect.top & ~(bh - 1);
    const int right = rect.right & ~(bw - 1);
    const int bottom = rect.bottom & ~(bh - 1);
    if (right <= left || bottom <= top) {
        return;
    }
    const std::uint32_t W = table.widthPages;
    const std::uint32_t X = table.blockXor;
    std::uint32_t R = table.base + 32u * ((static_cast<std::uint32_t>(left) >> psx) +
                                          (static_cast<std::uint32_t>(top) >> psy) * W);
    const int blocksPerPageRow = 1 << (psx - bsx);
    const int blocksPerPageColumn = 1 << (psy - bsy);
    for (int by = top >> bsy; by < (bottom >> bsy);) {
        std::uint32_t U = R;
        for (int bx = left >> bsx; bx < (right >> bsx);) {
            const std::uint32_t block =
                ((U + table.blockTable[(by & 7) * 8 + (bx & 7)]) ^ X) & 0x3FFF;
            expandBlock<S, O, Gather>(m, block,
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

template <Source S, Output O>
void readBlock(const GSLocalMemory& m, std::uint32_t bp, std::uint8_t* dst, int pitch,
               GIFRegTEXA texa) {
    expandBlock<S, O, false>(m, bp, dst, pitch, texa);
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
                if (i < rowBytes) {
                    c |= static_cast<std::uint32_t>(in[i]) << (8 * b);
                }
            }
            std::memcpy(out + x * 4, &c, 4);
        }
    }
}

} // namespace

namespace detail {

struct ReadSlots {
    GSReadTextureFn aligned;
    GSReadTextureFn alignedIndexed;
    GSReadTextureBlockFn blockIndexed;
};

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
