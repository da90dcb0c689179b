// The rectangle fill of sprites that need no per-pixel work.

#include <immintrin.h>

#include <cstring>

#include "GSDrawScanline.h"
#include "GSScanlineConvert.h"

namespace isa_native {

namespace {

// The whole system requires AVX2; eight 32-byte stores fill one block.
__attribute__((target("avx2"))) void StoreBlock(void* block, std::uint32_t pattern) {
    // A 16-bit caller must pass its pixel in both halves of pattern, since the pattern repeats
    // every 4 bytes.
    const __m256i v = _mm256_set1_epi32(static_cast<int>(pattern));
    auto* p = static_cast<__m256i*>(block);
    // The unaligned store form puts no alignment demand on block.
    for (int i = 0; i < 8; i++)
        _mm256_storeu_si256(p + i, v);
}

// Describes a fill of one buffer, depth or frame, with T as wide as a stored pixel. Addresses
// count in units of T.
template <typename T> struct FillTarget {
    T* mem;
    // Wraps unit addresses at 4 MiB: 0x1FFFFF for halfwords, 0xFFFFF for words.
    std::uint32_t unitMask;
    const OrvexGs::GSAddressTable* table;
    T value;
    // A set bit keeps the stored bit. Zero allows plain stores without reading memory.
    T mask;

    // The row's base and column table, computed once per row: a pixel's
    // unit address is (base + column[x]) XOR the format's xor value.
    struct Row {
        std::uint32_t base;
        const std::int32_t* column;
    };
    Row RowAt(int y) const {
        const std::int32_t* column =
            table->columnTables[static_cast<std::uint32_t>(y) & table->columnClassMask];
        // PixelAddress has the xor applied, so it is taken off here. Subtracting column[0] then
        // makes base + column[0] land on pixel 0 again.
        const std::uint32_t a0 = table->PixelAddress(0, y) ^ table->pixelXor;
        return {a0 - static_cast<std::uint32_t>(column[0]), column};
    }
    T* At(const Row& row, int x) const {
        // The sum must be complete before the xor, and the xor before the unit mask; x wraps at
        // 8192 columns.
        const std::uint32_t a =
            (row.base + static_cast<std::uint32_t>(row.column[x & 8191])) ^ table->pixelXor;
        return mem + (a & unitMask);
    }
    void Strip(int l, int t, int r, int b) const {
        for (int y = t; y < b; y++) {
            const Row row = RowAt(y);
            for (int x = l; x < r; x++) {
                T* p = At(row, x);
                *p = mask == 0 ? value : static_cast<T>((*p & mask) | (value & ~mask));
            }
        }
    }
    void Block(const Row& row, int x) const {
        // A whole block is 256 consecutive bytes from its top-left pixel.
        T* p = At(row, x);
        constexpr int n = 256 / sizeof(T);
        if (mask == 0) {
            // A 16-bit value is doubled to fill the word: 0x1234 becomes 0x12341234.
            StoreBlock(p, sizeof(T) == 4 ? value
                                         : (std::uint32_t{value} | std::uint32_t{value} << 16));
        } else {
            for (int i = 0; i < n; i++)
                p[i] = static_cast<T>((p[i] & mask) | (value & ~mask));
        }
    }
    void Fill(const std::int32_t rect[4], int bw) const {
        const int l = rect[0], t = rect[1], r = rect[2], b = rect[3];
        if (l >= r || t >= b)
            return;
        // The rounding needs bw to be a power of two. With bw 8, l 5 and r 30, whole blocks run
        // from il 8 to ir 24, leaving 5..7 and 24..29 to strips.
        const int il = (l + bw - 1) & ~(bw - 1);
        const int it = (t + 7) & ~7;
        const int ir = r & ~(bw - 1);
        const int ib = b & ~7;
        // No whole block fits in one direction, so every pixel goes the slow way.
        if (il >= ir || it >= ib) {
            Strip(l, t, r, b);
            return;
        }
        // Top and bottom strips take the full width, the side strips just the rows between, so no
        // pixel is written twice.
        Strip(l, t, r, it);
        Strip(l, ib, r, b);
        if (l < il || ir < r) {
            Strip(l, it, il, ib);
            Strip(ir, it, r, ib);
        }
        for (int y = it; y < ib; y += 8) {
            const Row row = RowAt(y);
            for (int x = il; x < ir; x += bw)
                Block(row, x);
        }
    }
};

} // namespace

void GSDrawScanline::FillSolidRect(const std::int32_t rect[4], const GSVertexSW& vertex,
                                   GSScanlineLocalData& local) {
    const ScanlineDrawParams& g = *local.draw;
    const ScanlineKey key = g.key;
    if (g.depthMask != 0xFFFFFFFFu) {
        const std::uint32_t z = vertex.texU[3];
        // Blocks are 16x8 halfwords or 8x8 words, 256 bytes either way.
        if (key.zpsm == 2) {
            FillTarget<std::uint16_t>{reinterpret_cast<std::uint16_t*>(g.localMem), 0x1FFFFF,
                                      &g.depthAddress, static_cast<std::uint16_t>(z),
                                      static_cast<std::uint16_t>(g.depthMask)}
                .Fill(rect, 16);
        } else {
            FillTarget<std::uint32_t>{reinterpret_cast<std::uint32_t*>(g.localMem), 0xFFFFF,
                                      &g.depthAddress, z, g.depthMask}
                .Fill(rect, 8);
        }
    }
    if (key.fwrite && g.frameMask != 0xFFFFFFFFu) {
        const auto channel = [&](int i) {
            // Colours carry 7 fraction bits: 32640 >> 7 is 255.
            return (static_cast<std::uint32_t>(TruncI32(vertex.rgba[i])) >> 7) & 0xFF;
        };
        std::uint32_t c = channel(0) | channel(1) << 8 | channel(2) << 16 | channel(3) << 24;
        // Must precede the 16-bit packing, which takes its top bit from bit 31.
        if (key.fba)
            c |= 0x80000000u;
        if (key.fpsm == 2) {
            // Keeps the upper five bits of each colour: 0x80FF8040 gives 8, 16, 31 and a set top
            // bit, 0xFE08.
            const std::uint16_t c16 =
                static_cast<std::uint16_t>(((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) |
                                           (((c >> 19) & 0x1F) << 10) | ((c >> 31) << 15));
            FillTarget<std::uint16_t>{reinterpret_cast<std::uint16_t*>(g.localMem), 0x1FFFFF,
                                      &g.frameAddress, c16, static_cast<std::uint16_t>(g.frameMask)}
                .Fill(rect, 16);
        } else {
            FillTarget<std::uint32_t>{reinterpret_cast<std::uint32_t*>(g.localMem), 0xFFFFF,
                                      &g.frameAddress, c, g.frameMask}
                .Fill(rect, 8);
        }
    }
}

} // namespace isa_native
