// The rectangle fill of sprites that need no per-pixel work.

#include <cstring>

#include "GSDrawScanline.h"

namespace isa_native {

namespace {

template <typename T> struct FillTarget {
    T* mem;
    std::uint32_t unitMask;
    const OrvexGs::GSAddressTable* table;
    T value;
    T mask;

    T* At(int x, int y) const { return mem + (table->PixelAddress(x, y) & unitMask); }
    void Pixel(int x, int y) const {
        T* p = At(x, y);
        *p = mask == 0 ? value : static_cast<T>((*p & mask) | (value & ~mask));
    }
    void Strip(int l, int t, int r, int b) const {
        for (int y = t; y < b; y++)
            for (int x = l; x < r; x++)
                Pixel(x, y);
    }
    void Block(int x, int y) const {
        // A whole block is 256 consecutive bytes from its top-left pixel.
        T* p = At(x, y);
        constexpr int n = 256 / sizeof(T);
        if (mask == 0) {
            for (int i = 0; i < n; i++)
                p[i] = value;
        } else {
            for (int i = 0; i < n; i++)
                p[i] = static_cast<T>((p[i] & mask) | (value & ~mask));
        }
    }
    void Fill(const std::int32_t rect[4], int bw) const {
        const int l = rect[0], t = rect[1], r = rect[2], b = rect[3];
        if (l >= r || t >= b)
            return;
        const int il = (l + bw - 1) & ~(bw - 1);
        const int it = (t + 7) & ~7;
        const int ir = r & ~(bw - 1);
        const int ib = b & ~7;
        if (il >= ir || it >= ib) {
            Strip(l, t, r, b);
            return;
        }
        Strip(l, t, r, it);
        Strip(l, ib, r, b);
        if (l < il || ir < r) {
            Strip(l, it, il, ib);
            Strip(ir, it, r, ib);
        }
        for (int y = it; y < ib; y += 8)
            for (int x = il; x < ir; x += bw)
                Block(x, y);
    }
};

} // namespace

void GSDrawScanline::FillSolidRect(const std::int32_t rect[4], const GSVertexSW& vertex,
                                   GSScanlineLocalData& local) {
    const ScanlineDrawParams& g = *local.draw;
    const ScanlineKey key = g.key;
    if (g.depthMask != 0xFFFFFFFFu) {
        const std::uint32_t z = vertex.texU[3];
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
            return (static_cast<std::uint32_t>(static_cast<std::int32_t>(vertex.rgba[i])) >> 7) &
                   0xFF;
        };
        std::uint32_t c = channel(0) | channel(1) << 8 | channel(2) << 16 | channel(3) << 24;
        if (key.fba)
            c |= 0x80000000u;
        if (key.fpsm == 2) {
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
