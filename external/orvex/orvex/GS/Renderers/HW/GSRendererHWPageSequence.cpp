/*
 * Reworks the current draw's working registers where the drawn shape only makes sense as part of
 * something larger. A run of page-sized draws is counted by ExtendsPageSequence into the split
 * fields, which ApplySplitDraw then reads to stretch the draw over the whole buffer. Collected
 * clears and grids of half-page sprites are replaced by one sprite, the clear after its buffer
 * width has been guessed if need be. ClassifyScalingDraw changes no registers and returns a small
 * code for draws that shrink, enlarge or blur a picture. FBP and ZBP count pages while TBP0 and
 * the bases passed around count blocks, 32 to a page, hence the many factors of 32.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"

namespace OrvexGs {

namespace {

// Rounds up to a multiple of m, so 65 with m = 64 gives 128 and 64 stays 64. A zero or negative m
// returns v and avoids the division.
int roundUp(int v, int m) {
    return m > 0 ? (v + m - 1) / m * m : v;
}

// s holds left, top, right, bottom. Rectangles that do not meet give a right or bottom smaller
// than left or top, so callers must expect a negative width or height.
GSVector4i intersect(const GSVector4i& a, const std::int32_t* s) {
    return {std::max(a.left, s[0]), std::max(a.top, s[1]), std::min(a.right, s[2]),
            std::min(a.bottom, s[3])};
}

// Smallest n with 2^n >= v: 640 gives 10, 512 gives 9, and 1 or less gives 0. The callers cap v at
// 1024, which keeps the shift well inside an int.
int ceilLog2(int v) {
    int n = 0;
    while ((1 << n) < v) {
        ++n;
    }
    return n;
}

// The blend leaves the source colour as it is.
bool blendKeepsSource(GIFRegALPHA a) {
    // The blend is (A - B) * C / 128 + D. It yields the source when the product vanishes and D is
    // the source (0), or when A is the source, B equals D and the factor is 128: (Cs - X) * 128 /
    // 128 + X = Cs.
    const bool cancels = a.A == a.B || (a.C == 2 && a.FIX == 0);
    return (cancels && a.D == 0) || (a.A == 0 && a.B == a.D && a.C == 2 && a.FIX == 128);
}

} // namespace

// base is in blocks; FBP takes it in pages, so block 320 becomes page 10. The address table is
// bound again here because it depends on base, width and format, and would otherwise still point
// into the former buffer.
void GSRendererHW::SetWorkingFrame(std::uint32_t base, std::uint32_t width, std::uint32_t psm) {
    drawFRAME.FBP = base / 32;
    drawFRAME.FBW = width;
    drawFRAME.PSM = psm;
    activeContext->frameTable = GSPsmTable[psm & 63].Bind(base, width, psm & 63);
}

// The depth table takes its width from drawFRAME.FBW, so a new frame has to be set with
// SetWorkingFrame before this is called.
void GSRendererHW::SetWorkingDepth(std::uint32_t base, std::uint32_t psm) {
    drawZBUF.ZBP = base / 32;
    drawZBUF.PSM = psm;
    activeContext->zTable =
        GSPsmTable[psm & 63].Bind(base, static_cast<std::uint32_t>(drawFRAME.FBW), psm & 63);
}

// The result sticks: once channelShuffleActive is set, the short circuit skips
// IsChannelShuffleDraw and the answer stays true until the flag is cleared elsewhere.
bool GSRendererHW::LooksLikeChannelShuffle(const GSTextureCache::Target* t) {
    (void)t;
    channelShuffleActive = channelShuffleActive || IsChannelShuffleDraw();
    return channelShuffleActive;
}

// Returns 0 when no scaling case applies, 1 for a reduction, and 2 for an enlargement or a blur.
// The result is -1 for a missing source, for a copy whose origin is absent, has
// unitScaleWhileUpscaling set or meets an option above 2, and for a blur whose origin has that
// flag set.
int GSRendererHW::ClassifyScalingDraw(const GSTextureCache::Source* src, bool notOverlapping) {
    const std::uint8_t opt = GSConfig.nativeScaling;
    if (opt == 0) {
        return 0;
    }
    const GSVertexBounds& tr = vertexTrace;
    const int dx = static_cast<int>(tr.maxPos[0] - tr.minPos[0]);
    const int dy = static_cast<int>(tr.maxPos[1] - tr.minPos[1]);
    // The sampled width is capped at the texture's own: with TW = 8, a span of 640 texels counts
    // as 256. Limiting the exponent to 30 keeps the shift within a signed int.
    const int tw = std::min(1 << std::min<int>(static_cast<int>(drawTEX0.TW), 30),
                            static_cast<int>(tr.maxTex[0] - tr.minTex[0]));
    const int th = std::min(1 << std::min<int>(static_cast<int>(drawTEX0.TH), 30),
                            static_cast<int>(tr.maxTex[1] - tr.minTex[1]));
    // Besides dropping empty draws, this guards the divisions by tw and th further down.
    if (tw == 0 || th == 0 || dx == 0 || dy == 0) {
        return 0;
    }
    const bool sameSize = std::abs(dx - tw) <= 1 && std::abs(dy - th) <= 1;
    const bool copy =
        sameSize || ((src == nullptr || !src->targetDerived) && curIndexList->count == 2);
    // src may be null up to the next test, which returns for it; everything after that
    // dereferences src freely.
    const GSTextureCache::Target* origin = src != nullptr ? src->originTarget : nullptr;
    if (src == nullptr ||
        (copy && (origin == nullptr || origin->unitScaleWhileUpscaling || opt > 2))) {
        return -1;
    }
    const GIFRegPRIM prim = activeEnv->PRIM;
    const int cls = GSPrimClassFromPrim(prim.PRIM);
    const GSDrawContextRegs& ctx = *activeContext;
    const std::uint32_t fbBase = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    // curEnv holds the live registers, as opposed to the activeEnv and activeContext the draw
    // uses. They are looked at to see whether this draw's output is about to be sampled as a
    // texture with linear filtering.
    const GIFRegPRIM livePrim = curEnv.PRIM;
    const GSDrawContextRegs& sel = curEnv.CTXT[livePrim.CTXT];
    const bool linear = (ctx.TEX1.MMAG & 1) != 0;
    const bool nextSamplesLinear =
        livePrim.TME && sel.TEX0.TBP0 == fbBase && (sel.TEX1.MMAG & 1) != 0;
    if (!prim.TME || (cls != 2 && cls != 3) || !(linear || nextSamplesLinear)) {
        return 0;
    }
    const bool inPlace = drawTEX0.TBP0 == fbBase;
    const GSVector4i texBounds{static_cast<int>(tr.minTex[0]), static_cast<int>(tr.minTex[1]),
                               static_cast<int>(tr.maxTex[0]), static_cast<int>(tr.maxTex[1])};
    // Strict comparisons, so rectangles that merely share an edge do not overlap. Sampling the
    // frame in place is tolerated only while the two areas stay apart.
    const bool touchesDraw = texBounds.left < drawRect[2] && drawRect[0] < texBounds.right &&
                             texBounds.top < drawRect[3] && drawRect[1] < texBounds.bottom;
    if ((inPlace && touchesDraw) || IsMipmapFilter() ||
        GSPsmTable[drawTEX0.PSM].transferBitsPerPixel <= 8) {
        return 0;
    }
    const auto tbw = static_cast<int>(drawTEX0.TBW);
    const auto fbw = static_cast<int>(drawFRAME.FBW);
    // The live registers swap this draw's texture and frame: they draw where it reads and read
    // where it draws. Any shrink on both axes then counts as a reduction, where otherwise both
    // sides must fall to three quarters or less, as 640 to 480.
    const bool pingPong =
        dx < tw && dy < th && sel.FRAME.FBP * 32 == drawTEX0.TBP0 && sel.TEX0.TBP0 == fbBase;
    const bool down = tbw >= fbw && ((dx <= 0.75 * tw && dy <= 0.75 * th) || pingPong);
    const int srcW =
        src->region.hasX() ? src->region.maxX() - src->region.minX() : src->originValidRect.width();
    const int srcH = src->region.hasY() ? src->region.maxY() - src->region.minY()
                                        : src->originValidRect.height();
    const bool roomy = ctx.TEX1.MMIN == 1 || origin == nullptr || origin->unitScaleWhileUpscaling ||
                       opt > 2 || srcW / 2 <= tw || srcH / 2 <= th;
    if (down && (display.DisplaySize().x <= dx || !roomy || inPlace)) {
        return 0;
    }
    // Integer division, so an enlargement needs a full factor of four on one axis: 640 / 160 = 4
    // passes, 639 / 160 = 3 does not.
    const bool up = fbw >= tbw && (dx / tw >= 4 || dy / th >= 4);
    const bool pass = (down || up) && (notOverlapping || (cls == 3 && DetectSpriteStrip()));
    const GIFRegALPHA alpha = ctx.ALPHA;
    if (!inPlace && pass) {
        // An enlargement whose blend leaves the source unchanged is not taken here; with pass set
        // it then ends at the 0 below.
        if (up && !blendKeepsSource(alpha)) {
            return 2;
        }
        if (down && (OverwritesAllColour() || OverwritesAllAlpha() ||
                     (prim.ABE && alpha.C == 2 && alpha.FIX == 255))) {
            return up ? 2 : 1;
        }
    }
    // A blur: a grid of equal sprites each sampling a little more than it
    // covers.
    const std::uint32_t count = curQueue->tail & ~1u;
    if (cls != 3 || curIndexList->count <= 2 || pass || !linear || !src->targetDerived ||
        (drawTEST.ZTE && drawTEST.ZTST != 1) || blendKeepsSource(alpha) ||
        GSPsmTable[drawFRAME.PSM].bitsPerPixel != GSPsmTable[drawTEX0.PSM].bitsPerPixel ||
        count < 2) {
        return 0;
    }
    const GSKickVertex* v = curQueue->vertices;
    const float stw = std::ldexp(1.0f, static_cast<int>(src->regTex0.TW));
    const float sth = std::ldexp(1.0f, static_cast<int>(src->regTex0.TH));
    // UV coordinates carry four fraction bits, so the shift gives whole texels; ST values are
    // scaled by the texture size first. The spans are signed, and a mirrored sprite gives a
    // negative one.
    auto texSpan = [&](std::uint32_t i, int& tu, int& tv) {
        if (prim.FST) {
            tu = (v[i + 1].u - v[i].u) >> 4;
            tv = (v[i + 1].v - v[i].v) >> 4;
        } else {
            tu = static_cast<int>(stw * v[i + 1].s) - static_cast<int>(stw * v[i].s);
            tv = static_cast<int>(sth * v[i + 1].t) - static_cast<int>(sth * v[i].t);
        }
    };
    auto posSpan = [&](std::uint32_t i, int& px, int& py) {
        px = (v[i + 1].x - v[i].x) >> 4;
        py = (v[i + 1].y - v[i].y) >> 4;
    };
    int tu, tv, px, py;
    texSpan(0, tu, tv);
    posSpan(0, px, py);
    // The one same-size draw let through as a blur: it adds the texture to the frame, and its
    // vertex colour of 64 halves each texel, since modulation treats 128 as one.
    const bool tint = sameSize && prim.ABE && alpha.A == 0 && alpha.B == 2 && alpha.D == 1 &&
                      !(alpha.C == 2 && alpha.FIX == 0) && drawTEX0.TFX == 0 &&
                      (tr.equal & 0xFFFFu) != 0 && tr.minColour[0] == 64 && tr.minColour[1] == 64 &&
                      tr.minColour[2] == 64;
    // The first sprite sets the pattern. Its texel span may not exceed its pixel span, and it must
    // come within 4 pixels of the whole draw on both axes: in a 640-wide draw 636 passes and 600
    // does not.
    if (!(tu <= px && tv <= py && (!sameSize || tint) &&
          ((dx != px && dy != py) || (tw != tu && th != tv)) && std::abs(dx - px) <= 4 &&
          std::abs(dy - py) <= 4)) {
        return 0;
    }
    // Every later sprite must repeat the first one's spans exactly; a single odd one makes the
    // draw no blur.
    for (std::uint32_t i = 2; i < count; i += 2) {
        int ku, kv, kx, ky;
        texSpan(i, ku, kv);
        posSpan(i, kx, ky);
        if (std::abs(kx - dx) > 4 || std::abs(ky - dy) > 4 || (kx == dx && ku == tw) ||
            (ky == dy && kv == th) || ku != tu || kv != tv || kx != px || ky != py) {
            return 0;
        }
    }
    return origin != nullptr && origin->unitScaleWhileUpscaling ? -1 : 2;
}

// Tells whether the draw is a piece of a buffer processed page by page with more to follow, and if
// so adds it to the split counters. Those fields are written only after every test has passed, so
// a refusal leaves the sequence as it was.
bool GSRendererHW::ExtendsPageSequence(GIFRegTEX0& tgtTex0, const GSVector4i& tgtRect) {
    if (dirtyRegs == 0 || !NextDrawSameState() || curIndexList->count == 0 ||
        curQueue->vertices[curIndexList->indices[0]].u != kickVertex.u) {
        return false;
    }
    const GSVertexBounds& tr = vertexTrace;
    const GSVector4i p{static_cast<int>(tr.minPos[0]), static_cast<int>(tr.minPos[1]),
                       static_cast<int>(tr.maxPos[0] + 0.5f),
                       static_cast<int>(tr.maxPos[1] + 0.5f)};
    const GSVector4i t{static_cast<int>(tr.minTex[0]), static_cast<int>(tr.minTex[1]),
                       static_cast<int>(tr.maxTex[0]), static_cast<int>(tr.maxTex[1])};
    // Position and texture areas must match in height and nearly in width; the 8 pixels of slack
    // let one of them start a column later, as the left edge test below also allows.
    if (std::abs(p.width() - t.width()) > 8 || p.height() != t.height()) {
        return false;
    }
    const int ph = static_cast<int>(GSPsmTable[drawFRAME.PSM].pageSize[1]);
    const GSVector4i u{std::min(p.left, t.left), std::min(p.top, t.top), std::max(p.right, t.right),
                       std::max(p.bottom, t.bottom)};
    if ((u.left != 0 && u.left != 8) || u.right % 8 != 0 || u.top != 0 || u.bottom % ph != 0) {
        return false;
    }
    const GSDrawContextRegs& ctx = *activeContext;
    const GSVector4i r = intersect(u, ctx.scissorRect);
    const int width = r.width();
    // width divides the page strides below, so zero has to leave here, and a negative value would
    // become huge once made unsigned.
    if (width <= 0) {
        return false; // nothing of the draw inside the scissor
    }
    // Only whole page rows count: 448 lines of 32-line pages are 14 rows, and with FBW = 10 that
    // makes 140 pages.
    std::uint32_t rows = static_cast<std::uint32_t>(std::max(r.height(), 0) / ph);
    const auto fbw = static_cast<std::uint32_t>(ctx.FRAME.FBW);
    std::uint32_t pages = fbw * rows;
    const int tph = static_cast<int>(GSPsmTable[tgtTex0.PSM].pageSize[1]);
    const std::uint32_t tgtBase = static_cast<std::uint32_t>(tgtTex0.TBP0) / 32;
    const auto tgtTbw = static_cast<std::uint32_t>(tgtTex0.TBW);
    // First page of the target's lower half. A 448-line target with 32-line pages and a width of
    // 10 gives 448 / 32 / 2 = 7 rows, so 70 pages past its base.
    const std::uint32_t half =
        tgtBase + static_cast<std::uint32_t>(tgtRect.height() / tph / 2) * tgtTbw;

    const GSDrawContextRegs& own = curEnv.CTXT[drawContext < 0 ? 0 : drawContext & 1];
    const auto tbp0 = static_cast<std::uint32_t>(drawTEX0.TBP0);
    const auto fbp = static_cast<std::uint32_t>(drawFRAME.FBP);
    const auto uw = static_cast<std::uint32_t>(width);
    const auto ownTbp = static_cast<std::uint32_t>(own.TEX0.TBP0);
    const auto ownFbp = static_cast<std::uint32_t>(own.FRAME.FBP);
    const bool texOk =
        ownTbp == (splitPages + pages) * 32 + tbp0 ||
        ownTbp == ((static_cast<std::uint32_t>(ctx.TEX0.TBW) * 64) / uw) * 32 + tbp0 ||
        ownTbp == half * 32;
    // The frame may also stay where it is, which the texture test does not allow for. Unlike that
    // test, this one compares pages with pages and needs no factor of 32.
    const bool frameOk = ownFbp == splitPages + fbp + pages || ownFbp == fbp ||
                         ownFbp == (fbw * 64) / uw + fbp || ownFbp == half;
    if (!texOk || !frameOk) {
        return false;
    }
    // No pages counted yet means this draw opens the sequence, so its bases become the start of
    // the merged buffer. A frame one page wide says nothing of the real width, and the target's is
    // used instead.
    if (splitPages == 0) {
        splitFrameStart = fbp;
        splitTextureStart = tbp0;
        splitWidth = drawFRAME.FBW == 1 ? tgtTbw : static_cast<std::uint32_t>(drawFRAME.FBW);
    }
    // When the registers jump to the lower half before the counted pages reach it, only the upper
    // half counts: 140 pages in the example above shrink to 70.
    if (ownFbp == half && half - tgtBase < pages) {
        rows = static_cast<std::uint32_t>(tgtRect.height() / tph / 2);
        pages = tgtTbw * rows;
    }
    // Rows grow only when a draw starts a new line of pages. With splitWidth = 10, one-page draws
    // add a row at page 0, 10 and 20, and those between just fill the line. The zero test protects
    // the modulo.
    if (splitWidth == 0 || splitPages % splitWidth == 0) {
        splitRows += rows;
    }
    splitPages += pages;
    return true;
}

// Moves the draw back to the start of the sequence and widens it to the pages collected so far.
// Without counted pages it does nothing.
void GSRendererHW::ApplySplitDraw() {
    if (splitPages == 0) {
        return;
    }
    GSDrawContextRegs& ctx = *activeContext;
    const GSPsmInfo& fi = GSPsmTable[drawFRAME.PSM];
    const int pw = static_cast<int>(fi.pageSize[0]);
    const int ph = static_cast<int>(fi.pageSize[1]);
    const GSVertexBounds& tr = vertexTrace;
    GSVector4i r =
        intersect({static_cast<int>(tr.minPos[0]), static_cast<int>(tr.minPos[1]),
                   static_cast<int>(tr.maxPos[0] + 0.5f), static_cast<int>(tr.maxPos[1] + 0.5f)},
                  ctx.scissorRect);
    // A draw further along the sequence also has to cover the rows before it: 32 lines of its own
    // and splitRows = 13 give (1 + 13) * 32 = 448.
    if (static_cast<std::uint32_t>(ctx.FRAME.FBP) != splitFrameStart) {
        r.bottom = ((r.height() + ph - 1) / ph + static_cast<int>(splitRows)) * ph;
    }
    r = {0, 0, roundUp(r.right, pw), roundUp(r.bottom, ph)};
    // The scissor is changed together with drawRect, since the draw's old scissor would still clip
    // it to its own piece.
    auto setRect = [&](const GSVector4i& x) {
        drawRect[0] = ctx.scissorRect[0] = x.left;
        drawRect[1] = ctx.scissorRect[1] = x.top;
        drawRect[2] = ctx.scissorRect[2] = x.right;
        drawRect[3] = ctx.scissorRect[3] = x.bottom;
    };
    setRect(r);
    drawTEX0.TBP0 = splitTextureStart;
    const auto ctxFbw = static_cast<std::uint32_t>(ctx.FRAME.FBW);
    SetWorkingFrame(splitFrameStart * 32, ctxFbw, static_cast<std::uint32_t>(drawFRAME.PSM));
    if (splitPages <= 1 || NextDrawSameState()) {
        return;
    }
    // The sequence's last draw: it stands for the whole buffer.
    if (ctxFbw != splitWidth && drawTEX0.TBW == 1) {
        // A one-page-wide frame gets the width of the whole buffer, and its table is bound anew
        // because the page layout changes with the width.
        if (ctxFbw == 1) {
            r.right = static_cast<int>(splitWidth) * pw;
            r.bottom = std::min(ph * static_cast<int>(splitRows), 1024);
            setRect(r);
            SetWorkingFrame(splitFrameStart * 32, splitWidth,
                            static_cast<std::uint32_t>(drawFRAME.PSM));
        }
        const GSPsmInfo& ti = GSPsmTable[drawTEX0.PSM];
        const int tpw = static_cast<int>(ti.pageSize[0]);
        const int tph = static_cast<int>(ti.pageSize[1]);
        // The + 1 is this last draw's own page: ExtendsPageSequence refuses a draw with no like
        // one after it, so it was never counted. 139 pages at a width of 10 give 14 rows, thus 448
        // lines and TH = 9.
        const std::uint32_t rows =
            splitPages + 1 < splitWidth ? 1 : (splitPages + 1) / std::max(splitWidth, 1u);
        drawTEX0.TW = static_cast<std::uint32_t>(
            ceilLog2(std::min(static_cast<int>(splitWidth) * tpw, 1024)));
        drawTEX0.TH =
            static_cast<std::uint32_t>(ceilLog2(std::min(static_cast<int>(rows) * tph, 1024)));
        drawTEX0.TBW = splitWidth;
    }
    // The vertex bounds must follow, or later tests would still see the single piece. Texture and
    // position get the same numbers, as a one-to-one copy.
    GSVertexBounds& b = vertexTrace;
    b.minPos[0] = b.minTex[0] = static_cast<float>(drawRect[0]);
    b.minPos[1] = b.minTex[1] = static_cast<float>(drawRect[1]);
    b.maxPos[0] = b.maxTex[0] = static_cast<float>(drawRect[2]);
    b.maxPos[1] = b.maxTex[1] = static_cast<float>(drawRect[3]);
}

// Looks for a believable width for a cleared buffer, first in the live registers, then in the
// texture cache, then from the display size. fr is written only when the result is true;
// keepWhenUnknown limits the search to the registers.
bool GSRendererHW::GuessClearFrameWidth(GIFRegFRAME& fr, bool keepWhenUnknown) {
    const std::uint32_t base = static_cast<std::uint32_t>(fr.FBP) * 32;
    auto psm = static_cast<std::uint32_t>(fr.PSM);
    auto w = static_cast<std::uint32_t>(fr.FBW);
    if (drawContext >= 0) {
        const GSDrawContextRegs& c = curEnv.CTXT[drawContext & 1];
        if (c.FRAME.FBW != w) {
            if (c.FRAME.FBP * 32 == base) {
                psm = static_cast<std::uint32_t>(c.FRAME.PSM);
                w = static_cast<std::uint32_t>(c.FRAME.FBW);
            } else if (c.ZBUF.ZBP * 32 == base) {
                w = static_cast<std::uint32_t>(c.FRAME.FBW);
            }
        }
        // The format is taken before w is overwritten, because the comparison needs the old width.
        if (w <= 1 && c.TEX0.TBP0 == base) {
            if (c.TEX0.TBW != w) {
                psm = static_cast<std::uint32_t>(c.TEX0.PSM);
            }
            w = static_cast<std::uint32_t>(c.TEX0.TBW);
        }
    }
    auto take = [&](std::uint32_t p, std::uint32_t width) {
        fr.PSM = p;
        fr.FBW = width;
        return true;
    };
    if (!keepWhenUnknown) {
        if (w > 1) {
            return take(psm, w);
        }
        const std::uint32_t pages = collectedClear.pages;
        // Last block of the clear, which a cached target must reach to count: 16 pages from block
        // 0 need block 511.
        const std::uint32_t need = base + 32 * pages - (pages != 0 ? 1 : 0);
        const GSTextureCache::Target* t = nullptr;
        if (g_texture_cache != nullptr) {
            // Flipping 0x30 turns a colour format into the depth format of the same layout and
            // back, so a buffer last used the other way is found too.
            for (const std::uint32_t p : {psm, psm ^ 0x30u}) {
                const GSTextureCache::Target* c = g_texture_cache->FindTargetForFormat(base, p);
                if (c != nullptr && c->UnwrappedLastBlock() >= need) {
                    t = c;
                    break;
                }
            }
        }
        if (t != nullptr) {
            if (t->Width() > 1) {
                return take(t->Psm(), t->Width());
            }
            psm = t->Psm();
        }
        const std::uint32_t m =
            GSPsmTable[psm & 63].bitsPerPixel == 32 && display.FramebufferBpp() == 16 ? 2 : 1;
        const GSVector2i res = display.Resolution(-1);
        // Without a display height there is nothing to guess from.
        if (res.y > 0) {
            const int ph = static_cast<int>(GSPsmTable[psm & 63].pageSize[1]);
            // Treats the clear as a column one page wide and cuts it into display heights: 140
            // pages of 32 lines are 4480 lines, which at 448 lines make 10 columns, or 640 pixels.
            // The display width wins if it is larger.
            const auto needRows = static_cast<std::uint32_t>(ph) * pages;
            const std::uint32_t r = m *
                                    ((needRows + static_cast<std::uint32_t>(res.y) - 1) /
                                     static_cast<std::uint32_t>(res.y)) *
                                    64;
            w = (std::max(r, static_cast<std::uint32_t>(std::max(res.x, 0))) + 63) / 64;
        }
    }
    if (w < 2) {
        return false;
    }
    return take(psm, w);
}

void GSRendererHW::ExecuteCollectedClear() {
    GIFRegFRAME frame(collectedClear.frame);
    // The result can be ignored, since a failed guess leaves frame unchanged.
    if (frame.FBW <= 1 && collectedClear.pages > 15) {
        GuessClearFrameWidth(frame, false);
    }
    const GIFRegZBUF zbuf(collectedClear.zbuf);
    SetWorkingFrame(static_cast<std::uint32_t>(frame.FBP) * 32,
                    static_cast<std::uint32_t>(frame.FBW), static_cast<std::uint32_t>(frame.PSM));
    SetWorkingDepth(static_cast<std::uint32_t>(zbuf.ZBP) * 32,
                    static_cast<std::uint32_t>(zbuf.PSM));
    const GSVector4i r = PageCountRect(static_cast<std::uint32_t>(frame.FBW),
                                       static_cast<std::uint32_t>(frame.PSM), collectedClear.pages);
    ReplaceDrawBySprite(r, r, {1, 1}, r);
    // Emptied last, because both the width guess and the rectangle read the page count from it.
    collectedClear = {};
}

// Replaces a grid of sprites by one covering the whole draw, provided each samples exactly half a
// page on both axes, such as 32 x 16 texels for a 64 x 32 page. One sprite of another size leaves
// the draw as it is.
void GSRendererHW::MergeHalfPageSprites() {
    if ((vertexTrace.equal & (1u << 18)) == 0) {
        return;
    }
    const GSPsmInfo& fi = GSPsmTable[drawFRAME.PSM];
    const int hw = static_cast<int>(fi.pageSize[0]) / 2;
    const int hh = static_cast<int>(fi.pageSize[1]) / 2;
    const GSDrawContextRegs& ctx = *activeContext;
    const float tw = std::ldexp(1.0f, static_cast<int>(ctx.TEX0.TW));
    const float th = std::ldexp(1.0f, static_cast<int>(ctx.TEX0.TH));
    const bool fst = activeEnv->PRIM.FST != 0;
    const GSKickVertex* v = curQueue->vertices;
    const std::uint32_t count = curQueue->tail & ~1u;
    // Without this an empty queue would pass the loop untested and still be replaced.
    if (count < 2) {
        return;
    }
    for (std::uint32_t i = 0; i < count; i += 2) {
        const GSKickVertex& a = v[i];
        const GSKickVertex& b = v[i + 1];
        int su, sv;
        if (fst) {
            // The absolute value lets mirrored sprites through.
            su = std::abs(b.u - a.u) >> 4;
            sv = std::abs(b.v - a.v) >> 4;
        } else {
            su = static_cast<int>(std::fabs(tw * b.s / b.q - tw * a.s / a.q));
            sv = static_cast<int>(std::fabs(th * b.t / b.q - th * a.t / a.q));
        }
        if (su != hw || sv != hh) {
            return;
        }
    }
    const GSVertexBounds& tr = vertexTrace;
    ReplaceDrawBySprite(
        {drawRect[0], drawRect[1], drawRect[2], drawRect[3]},
        {static_cast<int>(tr.minTex[0]), static_cast<int>(tr.minTex[1]),
         static_cast<int>(tr.maxTex[0]), static_cast<int>(tr.maxTex[1])},
        {1 << drawTEX0.TW, 1 << drawTEX0.TH},
        {ctx.scissorRect[0], ctx.scissorRect[1], ctx.scissorRect[2], ctx.scissorRect[3]});
}

} // namespace OrvexGs
