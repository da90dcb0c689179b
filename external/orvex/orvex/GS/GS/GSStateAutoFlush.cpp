// The auto-flush check of handler set 1: whether a primitive samples what
// the pending draw's earlier primitives have written, so that the draw is
// flushed before it.

#include <algorithm>
#include <climits>
#include <cmath>

#include "GSStateInternal.h"
#include "GSStateKickShared.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSState.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace gs_detail;

namespace {

struct IRect {
    std::int32_t l, t, r, b;
};

bool intersects(const IRect& a, const IRect& b) {
    const std::int32_t l = clampTo(a.l, b.l, b.r);
    const std::int32_t r = clampTo(a.r, b.l, b.r);
    const std::int32_t t = clampTo(a.t, b.t, b.b);
    const std::int32_t bt = clampTo(a.b, b.t, b.b);
    return r > l && bt > t;
}

IRect intersection(const IRect& a, const IRect& b) {
    return {clampTo(a.l, b.l, b.r), clampTo(a.t, b.t, b.b), clampTo(a.r, b.l, b.r),
            clampTo(a.b, b.t, b.b)};
}

void widenDegenerate(IRect& r) {
    if (r.r == r.l) {
        ++r.r;
    }
    if (r.b == r.t) {
        ++r.b;
    }
}

// Float to int: truncating or rounding halves away from zero, saturating
// at the 32-bit range, NaN as 0. A coordinate past any integer (S/Q with Q
// 0 or infinite) so stays at the texture's edge, where the check still
// sees it.
std::int32_t cvtInt(float f, bool truncate) {
    if (std::isnan(f)) {
        return 0;
    }
    const float g = truncate ? std::trunc(f) : std::round(f);
    if (g >= 2147483648.0f) {
        return INT_MAX;
    }
    if (g < -2147483648.0f) {
        return INT_MIN;
    }
    return static_cast<std::int32_t>(g);
}

float capOne(float a) {
    return a > 1.0f ? 1.0f : a;
}

std::int32_t absDiff(std::int32_t a, std::int32_t b) {
    const std::int64_t d = std::int64_t{a} - b;
    return static_cast<std::int32_t>(d < 0 ? -d : d);
}

} // namespace

const char* const kGSIssueTracker = "https://github.com/veskar2-pc/veskar2-pc/issues";

namespace {

// What the auto-flush check reads of the draw, taken once.
struct OverlapDraw {
    const GSVertexQueue& q;
    const GSIndexList& il;
    GIFRegPRIM prim;
    const GSDrawContextRegs& x;
    GIFRegTEX1 tex1;
    MipRange range;
    GIFRegTEX0 tex0;
    GIFRegFRAME frame;
    GIFRegZBUF zbuf;
    GIFRegTEST test;
    const GSPsmInfo& tinfo;
    const GSPsmInfo& finfo;
    std::uint32_t tpsm, fpsm, fbmsk;
    std::int32_t ofx, ofy;
    // 2^TW and 2^TH exactly (TW and TH are at most 15).
    float tw, th;
    IRect scissor;
    IRect drawn;
};

OverlapDraw overlapDrawOf(const GSState& s) {
    const GSDrawContextRegs& x = *s.activeContext;
    const GIFRegTEX0 tex0 = x.TEX0;
    const GIFRegFRAME frame = x.FRAME;
    return {*s.curQueue,
            *s.curIndexList,
            s.activeEnv->PRIM,
            x,
            x.TEX1,
            mipRangeOf(x.TEX1),
            tex0,
            frame,
            x.ZBUF,
            x.TEST,
            GSPsmTable[tex0.PSM],
            GSPsmTable[frame.PSM],
            static_cast<std::uint32_t>(tex0.PSM),
            static_cast<std::uint32_t>(frame.PSM),
            static_cast<std::uint32_t>(frame.FBMSK),
            static_cast<std::int32_t>(x.XYOFFSET.OFX),
            static_cast<std::int32_t>(x.XYOFFSET.OFY),
            bitsToFloat((127u + static_cast<std::uint32_t>(tex0.TW)) << 23),
            bitsToFloat((127u + static_cast<std::uint32_t>(tex0.TH)) << 23),
            IRect{x.scissorRect[0], x.scissorRect[1], x.scissorRect[2], x.scissorRect[3]},
            IRect{s.drawRect[0], s.drawRect[1], s.drawRect[2], s.drawRect[3]}};
}

// The frame writes a channel that the texture format holds.
bool textureHoldsAWrittenChannel(const OverlapDraw& d) {
    return (GSPsmChannelMask(d.tpsm) &
            GSWrittenChannelMask(d.fpsm, ~d.finfo.pixelMask | d.fbmsk)) != 0;
}

// A sprite's corners in 1/16 pixel and 1/16 texel. The texel coordinates
// are not capped at 1.0, and a q of 0 counts as the smallest normal float.
struct SpriteCorners {
    const OverlapDraw& d;

    std::int32_t fu(const GSKickVertex& v, float qq) const {
        if (d.prim.FST) {
            return static_cast<std::int32_t>(v.u);
        }
        return cvtInt(v.s / qq * d.tw * 16.0f, true);
    }
    std::int32_t fv(const GSKickVertex& v, float qq) const {
        if (d.prim.FST) {
            return static_cast<std::int32_t>(v.v);
        }
        return cvtInt(v.t / qq * d.th * 16.0f, true);
    }
    static float qOf(const GSKickVertex& v) { return v.q == 0.0f ? bitsToFloat(0x00800000u) : v.q; }
    std::int32_t fx(const GSKickVertex& v) const { return static_cast<std::int32_t>(v.x) - d.ofx; }
    std::int32_t fy(const GSKickVertex& v) const { return static_cast<std::int32_t>(v.y) - d.ofy; }
    // Eight pixels and eight texels apart on both axes, the texels both at
    // B's q.
    bool eightByEight(const GSKickVertex& A, const GSKickVertex& B) const {
        const float qb = qOf(B);
        return absDiff(fx(A), fx(B)) == 128 && absDiff(fy(A), fy(B)) == 128 &&
               absDiff(fu(A, qb), fu(B, qb)) == 128 && absDiff(fv(A, qb), fv(B, qb)) == 128;
    }
};

// Sprite draws that copy at one texel-to-pixel offset, that move channels
// in eight-by-eight blocks between 16-bit and 32-bit formats, or that
// shuffle an 8-bit texture through a small area, read texels the draw's
// earlier sprites did not write.
bool spriteReadsNothingDrawn(const GSState& s, const OverlapDraw& d) {
    if (d.il.count < 2) {
        return false;
    }
    const SpriteCorners c{d};
    const std::uint32_t F = d.finfo.bitsPerPixel;
    const std::uint32_t Tb = d.tinfo.bitsPerPixel;
    const GSKickVertex& A = d.q.vertices[d.il.indices[0]];
    const GSKickVertex& B = d.q.vertices[d.il.indices[1]];
    if (F == 16 && Tb == 16) {
        const GSKickVertex& k = s.kickVertex;
        return absDiff(c.fu(A, c.qOf(A)), c.fx(A)) == absDiff(c.fu(k, c.qOf(k)), c.fx(k));
    }
    if (F == 16 && Tb == 32) {
        return GSWrittenChannelMask(d.fpsm, d.fbmsk) == 12 && c.eightByEight(A, B) &&
               (std::min(c.fx(A), c.fx(B)) & 0x80) != 0;
    }
    if (F == 32 && Tb == 16) {
        const float qb = c.qOf(B);
        return GSWrittenChannelMask(d.fpsm, d.fbmsk) == 8 && c.eightByEight(A, B) &&
               (std::min(c.fu(A, qb), c.fu(B, qb)) & 0x80) == 0;
    }
    if (d.tpsm == PSMT8 && s.drawRect[2] - s.drawRect[0] <= 64) {
        const GSVector4i dr{s.drawRect[0], s.drawRect[1], s.drawRect[2], s.drawRect[3]};
        if (s.drawRect[3] - s.drawRect[1] <= 64 ||
            (d.tex0.TBW == 2 * d.frame.FBW && GSIsPageAlignedRect(d.fpsm, dr))) {
            const GSKickVertex& v0 = d.q.vertices[0];
            const GSKickVertex& v1 = d.q.vertices[1];
            const std::int32_t dy = absDiff(v0.y, v1.y);
            const std::int32_t dx = absDiff(v0.x, v1.x);
            return (dy & ~15) == 32 || (dx & ~15) == 128 || d.x.CLAMP.WMS >= 2 ||
                   d.x.CLAMP.WMT >= 2;
        }
    }
    return false;
}

// The searched mip level whose base is the frame's or the Z buffer's.
struct BufferLevel {
    int level = -1;
    bool frame = false;
    std::uint32_t base = 0;
};

// Each level's base is compared with the frame's, then with the Z
// buffer's; the first equal one ends the search.
BufferLevel levelAtABuffer(const OverlapDraw& d) {
    BufferLevel found;
    for (int l = d.range.lo; l <= d.range.hi; ++l) {
        const std::uint32_t base = mipBaseOf(d.x, l);
        if (l == 7) {
            // Only MIPTBP1 and MIPTBP2 hold bases; a seventh level has none.
            logError("GS: Invalid guest lod setting. Please report: %s", kGSIssueTracker);
        }
        if (base == static_cast<std::uint32_t>(d.frame.FBP) * 32) {
            found = {l, true, base};
            break;
        }
        if (base == static_cast<std::uint32_t>(d.zbuf.ZBP) * 32) {
            found = {l, false, base};
            break;
        }
    }
    return found;
}

// The buffer at the level counts where the test keeps its writes, and then
// only where its format overlaps the texture's at the level's base.
bool drawWritesTheLevel(const OverlapDraw& d, const BufferLevel& lv) {
    std::uint32_t targetBase;
    std::uint32_t targetPsm;
    if (lv.frame) {
        const bool counts = !(d.test.ATE == 1 && d.test.ATST == 0 && d.test.AFAIL == 2) &&
                            (d.finfo.pixelMask & ~d.fbmsk) != 0;
        if (!counts) {
            return false;
        }
        targetBase = static_cast<std::uint32_t>(d.frame.FBP) * 32;
        targetPsm = d.fpsm;
    } else {
        const bool counts =
            !(d.test.ATE == 1 && d.test.ATST == 0 && d.test.AFAIL != 2) && d.zbuf.ZMSK == 0;
        if (!counts) {
            return false;
        }
        targetBase = static_cast<std::uint32_t>(d.zbuf.ZBP) * 32;
        targetPsm = static_cast<std::uint32_t>(d.zbuf.PSM);
    }
    return GSFormatsOverlapAtBase(targetBase, targetPsm, lv.base, d.tpsm);
}

// A vertex's texel at the level: the kicked vertex truncates, the queued
// ones round.
void texelAt(const OverlapDraw& d, const GSKickVertex& v, int level, bool truncate,
             std::int32_t& tu, std::int32_t& tv) {
    if (d.prim.FST) {
        tu = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.u >> 4) >> level);
        tv = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.v >> 4) >> level);
    } else {
        tu = cvtInt(d.tw * capOne(v.s / v.q), truncate) >> level;
        tv = cvtInt(d.th * capOne(v.t / v.q), truncate) >> level;
    }
}

float lodOf(const OverlapDraw& d, const GSKickVertex& v) {
    const float k = static_cast<float>(static_cast<std::int32_t>(d.tex1.K)) / 16.0f;
    if (d.tex1.LCM || d.prim.FST || !d.range.mipmapped) {
        return k;
    }
    return k - std::ldexp(1.0f, static_cast<int>(d.tex1.L)) * std::log2(std::fabs(v.q));
}

// The primitive's pixels, texels and LOD range.
struct PrimitiveArea {
    IRect pix{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    IRect tex{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    float lodLow = INFINITY;
    float lodHigh = -INFINITY;
};

// The kicked vertex and the queued ones that make the primitive with it: a
// fan's first vertex and its last, or the queue's last one or two.
template <int P> PrimitiveArea primitiveArea(const GSState& s, const OverlapDraw& d, int level) {
    constexpr std::uint32_t n = PrimTraits<P>::n;
    const GSKickVertex* verts[3] = {&s.kickVertex, nullptr, nullptr};
    if constexpr (n >= 2) {
        if constexpr (P == 5) {
            verts[1] = &d.q.vertices[d.q.head];
            verts[2] = &d.q.vertices[d.q.tail - 1];
        } else if constexpr (n == 3) {
            verts[1] = &d.q.vertices[d.q.tail - 2];
            verts[2] = &d.q.vertices[d.q.tail - 1];
        } else {
            verts[1] = &d.q.vertices[d.q.tail - 1];
        }
    }
    PrimitiveArea a;
    for (std::uint32_t i = 0; i < n; ++i) {
        const GSKickVertex& v = *verts[i];
        const std::int32_t px = (static_cast<std::int32_t>(v.x) - d.ofx) >> 4;
        const std::int32_t py = (static_cast<std::int32_t>(v.y) - d.ofy) >> 4;
        std::int32_t tu, tv;
        texelAt(d, v, level, i == 0, tu, tv);
        a.pix = {std::min(a.pix.l, px), std::min(a.pix.t, py), std::max(a.pix.r, px),
                 std::max(a.pix.b, py)};
        a.tex = {std::min(a.tex.l, tu), std::min(a.tex.t, tv), std::max(a.tex.r, tu),
                 std::max(a.tex.b, tv)};
        const float lod = lodOf(d, v);
        a.lodLow = std::min(a.lodLow, std::floor(lod));
        a.lodHigh = std::max(a.lodHigh, std::ceil(lod));
    }
    return a;
}

// A mipmapped primitive samples the level only where its LOD range holds
// it.
bool lodReachesTheLevel(const OverlapDraw& d, const PrimitiveArea& a, int level) {
    return !d.range.mipmapped ||
           (a.lodLow <= static_cast<float>(level) && static_cast<float>(level) <= a.lodHigh);
}

// REGION_CLAMP holds an axis between its bounds, REGION_REPEAT between MAX
// and MAX | MIN; the other modes leave it alone.
void clampToRegion(std::uint32_t mode, std::int32_t mn, std::int32_t mx, std::int32_t& a,
                   std::int32_t& b, std::int32_t& c) {
    std::int32_t lo2, hi2;
    if (mode == 2) {
        lo2 = mn;
        hi2 = mx;
    } else if (mode == 3) {
        lo2 = mx;
        hi2 = mx | mn;
    } else {
        return;
    }
    a = std::min(std::max(a, lo2), hi2);
    b = std::min(std::max(b, lo2), hi2);
    c = std::min(std::max(c, lo2), hi2);
}

// The texels and the reference texel (that of the last queued vertex) in
// the region modes, their bounds at the level.
void clampToRegions(const OverlapDraw& d, int level, IRect& tex, std::int32_t& ur,
                    std::int32_t& vr) {
    clampToRegion(static_cast<std::uint32_t>(d.x.CLAMP.WMS),
                  static_cast<std::int32_t>(d.x.CLAMP.MINU) >> level,
                  static_cast<std::int32_t>(d.x.CLAMP.MAXU) >> level, tex.l, tex.r, ur);
    clampToRegion(static_cast<std::uint32_t>(d.x.CLAMP.WMT),
                  static_cast<std::int32_t>(d.x.CLAMP.MINV) >> level,
                  static_cast<std::int32_t>(d.x.CLAMP.MAXV) >> level, tex.t, tex.b, vr);
}

// The primitive's first texel lies in the texture page of the last queued
// vertex.
bool firstTexelInTheLastPage(const OverlapDraw& d, const IRect& tex, std::int32_t ur,
                             std::int32_t vr) {
    const auto W = static_cast<std::int32_t>(d.tinfo.pageSize[0]);
    const auto H = static_cast<std::int32_t>(d.tinfo.pageSize[1]);
    return ((tex.l ^ ur) & ~(W - 1)) == 0 && ((tex.t ^ vr) & ~(H - 1)) == 0;
}

bool sameLayout(const OverlapDraw& d) {
    return d.tinfo.bitsPerPixel == d.finfo.bitsPerPixel && d.tex0.TBW == d.frame.FBW;
}

// In the same layout texels and pixels compare directly: the queued
// primitives, newest first, are searched for one that drew over the texels.
// Between a depth and a colour format the pixels move by half a page; a
// sprite's second corner is moved as an exclusive edge.
template <int P> bool queuedPrimitiveDrewTheTexels(const OverlapDraw& d, const IRect& tex) {
    constexpr std::uint32_t per = PrimTraits<P>::n;
    if (d.il.count < per) {
        return false;
    }
    const bool depthDiffers = d.tinfo.isDepth != d.finfo.isDepth;
    const auto FW = static_cast<std::int32_t>(d.finfo.pageSize[0]);
    const auto FH = static_cast<std::int32_t>(d.finfo.pageSize[1]);
    const std::int32_t hx = depthDiffers ? FW / 2 : 0;
    const std::int32_t hy = depthDiffers ? FH / 2 : 0;
    for (std::uint32_t end = d.il.count; end >= per; end -= per) {
        IRect r{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
        for (std::uint32_t k = end - per; k < end; ++k) {
            const GSKickVertex& v = d.q.vertices[d.il.indices[k]];
            std::int32_t px = (static_cast<std::int32_t>(v.x) - d.ofx) >> 4;
            std::int32_t py = (static_cast<std::int32_t>(v.y) - d.ofy) >> 4;
            if (P == 6 && (k & 1) != 0) {
                px = ((px - 1) ^ hx) + 1;
                py = ((py - 1) ^ hy) + 1;
            } else {
                px ^= hx;
                py ^= hy;
            }
            r = {std::min(r.l, px), std::min(r.t, py), std::max(r.r, px), std::max(r.b, py)};
        }
        widenDegenerate(r);
        if (intersects(intersection(tex, r), d.scissor)) {
            return true;
        }
    }
    return false;
}

// In other layouts only pages compare: rows of different page counts meet
// below the first page row or where the frame's rows are the shorter, and
// otherwise the texture's pages meet the drawn ones.
bool texturePagesMeetTheDrawnPages(const OverlapDraw& d, const IRect& tex) {
    const auto W = static_cast<std::int32_t>(d.tinfo.pageSize[0]);
    const auto H = static_cast<std::int32_t>(d.tinfo.pageSize[1]);
    const auto FW = static_cast<std::int32_t>(d.finfo.pageSize[0]);
    const auto FH = static_cast<std::int32_t>(d.finfo.pageSize[1]);
    const std::uint32_t framePages =
        static_cast<std::uint32_t>(d.frame.FBW) * 64 / static_cast<std::uint32_t>(FW);
    const std::uint32_t texPages =
        static_cast<std::uint32_t>(d.tex0.TBW) * 64 / static_cast<std::uint32_t>(W);
    if (framePages != texPages) {
        if (tex.b / H > 1 || framePages < texPages) {
            return true;
        }
    }
    // In 64 bits: the texel positions may be the most negative value.
    auto floorDiv = [](std::int64_t a, std::int64_t dv) {
        return static_cast<std::int32_t>(a >= 0 ? a / dv : -((-a + dv - 1) / dv));
    };
    auto ceilDiv = [&](std::int64_t a, std::int64_t dv) { return -floorDiv(-a, dv); };
    const IRect& dr = d.drawn;
    const IRect tp{floorDiv(tex.l, W), floorDiv(tex.t, H), ceilDiv(tex.r, W), ceilDiv(tex.b, H)};
    const IRect dp{floorDiv(dr.l, FW), floorDiv(dr.t, FH), ceilDiv(dr.r, FW), ceilDiv(dr.b, FH)};
    return intersects(dp, tp);
}

} // namespace

template <int P> void GSState::AutoFlushOverlapCheck() {
    if (!autoFlushMayApply<P>(*this)) {
        return;
    }
    const OverlapDraw d = overlapDrawOf(*this);
    if (!textureHoldsAWrittenChannel(d)) {
        return;
    }
    if constexpr (P == 6) {
        if (spriteReadsNothingDrawn(*this, d)) {
            return;
        }
    }
    const BufferLevel lv = levelAtABuffer(d);
    if (lv.level < 0 || !drawWritesTheLevel(d, lv)) {
        return;
    }
    PrimitiveArea a = primitiveArea<P>(*this, d, lv.level);
    if (!lodReachesTheLevel(d, a, lv.level)) {
        return;
    }
    widenDegenerate(a.pix);
    widenDegenerate(a.tex);
    if (!intersects(a.pix, d.scissor)) {
        return;
    }
    std::int32_t ur, vr;
    texelAt(d, d.q.vertices[d.il.indices[d.il.count - 1]], lv.level, false, ur, vr);
    clampToRegions(d, lv.level, a.tex, ur, vr);
    if (d.tinfo.isDepth == d.finfo.isDepth && !intersects(a.tex, d.drawn)) {
        return;
    }
    // After a TEXFLUSH the pages need not be compared.
    if (texFlushSeen) {
        Flush(GSFlushAutoFlush);
        return;
    }
    if (firstTexelInTheLastPage(d, a.tex, ur, vr)) {
        return;
    }
    if (sameLayout(d)) {
        if (queuedPrimitiveDrewTheTexels<P>(d, a.tex)) {
            Flush(GSFlushAutoFlush);
        }
        return;
    }
    if (texturePagesMeetTheDrawnPages(d, a.tex)) {
        Flush(GSFlushAutoFlush);
    }
}

// Each PRIM row's handlers of set 1 call their row's check.
template void GSState::AutoFlushOverlapCheck<0>();
template void GSState::AutoFlushOverlapCheck<1>();
template void GSState::AutoFlushOverlapCheck<2>();
template void GSState::AutoFlushOverlapCheck<3>();
template void GSState::AutoFlushOverlapCheck<4>();
template void GSState::AutoFlushOverlapCheck<5>();
template void GSState::AutoFlushOverlapCheck<6>();

} // namespace OrvexGs
