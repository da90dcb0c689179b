#pragma once

// What the vertex kick and its auto-flush check share: the traits of each
// PRIM row, and the check's first gates, which the kick runs inline so that
// most vertices end there without a call.

#include <algorithm>
#include <cstdint>

#include "orvex/GS/GSState.h"

namespace OrvexGs::gs_detail {

template <int P> struct PrimTraits {
    static constexpr int cls = GSPrimClassFromPrim(P);
    static constexpr std::uint32_t n = cls == 0 ? 1 : (cls == 1 || cls == 3) ? 2 : 3;
    // Indices are 16-bit: a draw is flushed before its queue can reach 65536.
    static constexpr std::uint32_t limit = cls <= 1 ? 16379 : cls == 2 ? 65532 : 32765;
    static constexpr bool strip = P == 2 || P == 4;
    static constexpr bool fan = P == 5;
};

inline __attribute__((always_inline)) std::int32_t clampTo(std::int32_t v, std::int32_t lo,
                                                           std::int32_t hi) {
    return std::min(std::max(v, lo), hi);
}

// The mip levels the auto-flush check searches, from TEX1.
struct MipRange {
    bool mipmapped = false;
    int lo = 0;
    int hi = 0;
};

inline __attribute__((always_inline)) MipRange mipRangeOf(GIFRegTEX1 tex1) {
    MipRange r;
    r.mipmapped = tex1.MXL != 0 && tex1.MMIN >= 2 && tex1.MMIN <= 5;
    if (r.mipmapped) {
        const auto K = static_cast<std::int32_t>(tex1.K);
        const auto mxl = static_cast<int>(tex1.MXL);
        r.hi = mxl;
        if (tex1.LCM) {
            r.lo = std::clamp(K >> 4, 0, mxl);
            r.hi = std::clamp((K + 15) >> 4, 0, mxl);
        }
    }
    return r;
}

// The base of a mip level; the seventh has none of its own.
inline __attribute__((always_inline)) std::uint32_t mipBaseOf(const GSDrawContextRegs& x, int l) {
    switch (l) {
    case 1:
        return static_cast<std::uint32_t>(x.MIPTBP1.TBP1);
    case 2:
        return static_cast<std::uint32_t>(x.MIPTBP1.TBP2);
    case 3:
        return static_cast<std::uint32_t>(x.MIPTBP1.TBP3);
    case 4:
        return static_cast<std::uint32_t>(x.MIPTBP2.TBP4);
    case 5:
        return static_cast<std::uint32_t>(x.MIPTBP2.TBP5);
    case 6:
        return static_cast<std::uint32_t>(x.MIPTBP2.TBP6);
    default:
        return static_cast<std::uint32_t>(x.TEX0.TBP0);
    }
}

// Most textures are neither the frame nor the depth buffer: when no searched
// level lies at either base the check ends, as the tests before its level
// search have no effect of their own. A search that reaches the seventh
// level goes the whole way, as it reports.
inline __attribute__((always_inline)) bool noSearchedLevelAtABuffer(const GSDrawContextRegs& x) {
    const MipRange r = mipRangeOf(x.TEX1);
    if (r.hi >= 7) {
        return false;
    }
    const auto frameBase = static_cast<std::uint32_t>(x.FRAME.FBP) * 32;
    const auto zBase = static_cast<std::uint32_t>(x.ZBUF.ZBP) * 32;
    for (int l = r.lo; l <= r.hi; ++l) {
        const std::uint32_t b = mipBaseOf(x, l);
        if (b == frameBase || b == zBase) {
            return false;
        }
    }
    return true;
}

// The auto-flush check's first gates, in the kick itself: most vertices
// (those that complete no primitive, untextured ones, a strip's every
// second triangle, textures away from both buffers) end here without a
// call.
template <int P> inline __attribute__((always_inline)) bool autoFlushMayApply(const GSState& s) {
    const GSVertexQueue& q = *s.curQueue;
    const std::uint32_t count = s.curIndexList->count;
    if (count == 0 || q.tail - q.head + 1 < PrimTraits<P>::n || !s.activeEnv->PRIM.TME) {
        return false;
    }
    if constexpr (P == 4 || P == 5) {
        if ((count & 1) && !s.texFlushSeen) {
            return false;
        }
    }
    return !noSearchedLevelAtABuffer(*s.activeContext);
}

} // namespace OrvexGs::gs_detail
