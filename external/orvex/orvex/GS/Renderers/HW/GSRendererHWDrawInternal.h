#pragma once

// Rectangle and register tests that the phases of the hardware draw share.

#include <algorithm>
#include <cstdint>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRegs.h"
#include "orvex/GS/GSTexture.h"

namespace OrvexGs::hw_draw_detail {

constexpr int kColourKind = 0;
constexpr int kDepthKind = 1;

inline bool rectEmpty(const GSVector4i& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

inline GSVector4i intersect(const GSVector4i& a, const GSVector4i& b) {
    return GSVector4i{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                      std::min(a.bottom, b.bottom)};
}

// The block of `rect`'s last pixel, counted past the end of memory when the
// rectangle wraps there.
inline std::uint32_t lastBlockUnwrapped(std::uint32_t base, std::uint32_t bw, std::uint32_t psm,
                                        const GSVector4i& rect) {
    const std::uint32_t last = GSLocalMemory::RectLastBlock(base, bw, psm, rect);
    return last < base ? last + 0x4000 : last;
}

// Depth writes happen at all: the alpha test does not throw them away, the
// test can pass and the buffer is not masked.
inline bool depthReallyWritten(GIFRegTEST t, GIFRegZBUF z) {
    const bool atNever = t.ATE && t.ATST == 0 && t.AFAIL != 2;
    return !atNever && t.ZTST != 0 && !z.ZMSK && t.ZTE;
}

} // namespace OrvexGs::hw_draw_detail
