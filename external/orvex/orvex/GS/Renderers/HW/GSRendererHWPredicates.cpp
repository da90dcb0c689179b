/*
 * Answers questions about the current draw from its registers, vertices and bounds, so that other
 * renderer code can choose a shortcut or a blend path. CopyDrawRegisters takes the draw's own
 * copies of the context registers, and the predicates read those beside the untouched
 * activeContext and activeEnv. The copies must therefore be filled before a predicate is asked.
 * NextDrawSharesFrame and NextDrawSameState also look at curEnv, which holds the live registers of
 * the draw to come.
 */
#include <algorithm>
#include <cstdint>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"

namespace OrvexGs {

namespace {

// The blend (A - B) * C + D gives 0: a zero factor or equal zero terms, and
// a zero D.
bool blendGivesZero(GIFRegALPHA a) {
    const bool zeroTerm = (a.C == 2 && a.FIX == 0) || (a.A == 2 && a.B == 2);
    return zeroTerm && a.D == 2;
}

// The colour channels of a frame format as a write mask.
std::uint32_t colourBits(std::uint32_t psm) {
    return GSPsmTable[psm].formatClass == 2 ? 0xF8F8F8u : 0xFFFFFFu;
}

} // namespace

// Later steps change these copies for one draw, such as masking depth in a merged clear, while the
// context keeps the registers as they were set.
void GSRendererHW::CopyDrawRegisters() {
    const GSDrawContextRegs& x = *activeContext;
    drawTEX0 = x.TEX0;
    drawTEXA = activeEnv->TEXA;
    drawCLAMP = x.CLAMP;
    drawTEST = x.TEST;
    drawFRAME = x.FRAME;
    drawZBUF = x.ZBUF;
}

// For ZTST 2 (greater or equal) the answer is yes only when one depth is shared by the whole draw
// and reaches the format's maximum, which no stored value can exceed.
bool GSRendererHW::DepthTestAlwaysPasses() {
    const GIFRegTEST t = drawTEST;
    if (!t.ZTE || t.ZTST < 2) {
        return true;
    }
    // Strictly greater fails against an equal stored depth, so even the maximum gives no
    // guarantee.
    if (t.ZTST == 3) {
        return false;
    }
    if ((vertexTrace.equal & (1u << 18)) == 0 || curIndexList->count == 0) {
        return false;
    }
    const std::uint32_t mask = GSFineDepthMask(static_cast<std::uint32_t>(drawZBUF.PSM));
    const GSKickVertex* v = curQueue->vertices;
    // A sprite (class 3) takes its depth from its second vertex.
    const std::uint32_t z = GSPrimClassFromPrim(activeEnv->PRIM.PRIM) == 3 ? v[1].z : v[0].z;
    // Depth clamps to the format's maximum: with a mask of 0xFFFFFF, z = 0x1000000 counts as
    // 0xFFFFFF and passes.
    return std::min(z, mask) == mask;
}

bool GSRendererHW::OverwritesAllAlpha() {
    const GIFRegPRIM prim = activeEnv->PRIM;
    if (prim.ABE && activeContext->ALPHA.C == 1) {
        return false;
    }
    const std::uint32_t psm = static_cast<std::uint32_t>(drawFRAME.PSM);
    // Formats without stored alpha give 0 here, so the FBMSK test cannot fail for them.
    const std::uint32_t alpha = GSPsmTable[psm].pixelMask & 0xFF000000u;
    if ((static_cast<std::uint32_t>(drawFRAME.FBMSK) & alpha) != 0) {
        return false;
    }
    const GIFRegTEST t = drawTEST;
    // ATST 0 never passes and AFAIL 3 then writes RGB only, so a PSMCT32 frame keeps its old
    // alpha.
    return !(t.ATE && t.ATST == 0 && t.AFAIL == 3 && psm == 0);
}

bool GSRendererHW::IsSolidFill() {
    const GIFRegALPHA a = activeContext->ALPHA;
    if (activeEnv->PRIM.ABE && !BlendKeepsSourceColour() && !blendGivesZero(a)) {
        return false;
    }
    const GIFRegTEST t = drawTEST;
    // AFAIL 1 still writes the frame when the alpha test fails, so that test leaves no holes; a
    // SCANMSK of 2 or 3 skips alternate lines, and DATE can reject single pixels.
    if (activeEnv->SCANMSK.MSK >= 2 || (t.ATE && t.AFAIL != 1) || t.DATE) {
        return false;
    }
    const std::uint32_t psm = static_cast<std::uint32_t>(drawFRAME.PSM);
    return (static_cast<std::uint32_t>(drawFRAME.FBMSK) & GSPsmTable[psm].pixelMask) == 0;
}

bool GSRendererHW::OverwritesAllColour() {
    const GIFRegALPHA a = activeContext->ALPHA;
    // Selector 1 is the frame's colour; a blend without it may change the source but still
    // replaces what was stored.
    if (activeEnv->PRIM.ABE && !BlendKeepsSourceColour() && !blendGivesZero(a) &&
        (a.A == 1 || a.B == 1 || a.D == 1)) {
        return false;
    }
    const std::uint32_t psm = static_cast<std::uint32_t>(drawFRAME.PSM);
    return (static_cast<std::uint32_t>(drawFRAME.FBMSK) & GSPsmTable[psm].pixelMask & 0xFFFFFFu) ==
           0;
}

bool GSRendererHW::DrawFitsInOnePage() const {
    const GSPsmInfo& info = GSPsmTable[drawFRAME.PSM];
    // Only the extents are compared, not the position relative to page borders.
    return drawRect[2] - drawRect[0] <= static_cast<int>(info.pageSize[0]) &&
           drawRect[3] - drawRect[1] <= static_cast<int>(info.pageSize[1]);
}

bool GSRendererHW::BlendWritesColour() const {
    const std::uint32_t c = colourBits(static_cast<std::uint32_t>(drawFRAME.PSM));
    // False when every colour bit the format stores is protected; for class 2 a mask of 0xF8F8F8
    // is already enough.
    return activeEnv->PRIM.ABE && (static_cast<std::uint32_t>(drawFRAME.FBMSK) & c) != c;
}

bool GSRendererHW::BlendUsesSourceAlpha() {
    const GIFRegALPHA a = activeContext->ALPHA;
    // Equal A and B cancel the product, and a maximum alpha of 0 makes it zero, so alpha then has
    // no influence.
    return BlendWritesColour() && a.A != a.B && a.C == 0 && GetAlphaRange()[1] != 0;
}

bool GSRendererHW::BlendUsesSourceColour() {
    if (!BlendWritesColour()) {
        return false;
    }
    const GIFRegALPHA a = activeContext->ALPHA;
    if (a.D == 0) {
        return true;
    }
    if (a.A != 0 && a.B != 0) {
        return false;
    }
    // Source colour appears only inside the product here, so it drops out if the difference or the
    // factor is zero.
    const bool termZero =
        a.A == a.B || (a.C == 2 && a.FIX == 0) || (a.C == 0 && GetAlphaRange()[1] == 0);
    return !termZero;
}

bool GSRendererHW::NextDrawSharesFrame() const {
    if (flushReason != GSFlushContextChange) {
        return false;
    }
    const GIFRegPRIM live = curEnv.PRIM;
    if (curEnv.COLCLAMP.CLAMP != 0 || !live.ABE) {
        return false;
    }
    const GSDrawContextRegs& next = curEnv.CTXT[live.CTXT];
    if (next.FRAME.U64 != drawFRAME.U64) {
        return false;
    }
    // FBP counts pages and TBP0 counts blocks, 32 to a page; a next draw that textures from this
    // frame's base is refused.
    return !live.TME || next.TEX0.TBP0 != drawFRAME.FBP * 32;
}

// Meaningful only if the vertex colours are equal, which the caller checks. Triangles (class 2)
// read their third vertex, other classes the second.
std::uint32_t GSRendererHW::DrawConstantColour() const {
    const GSKickVertex& v =
        curQueue->vertices[GSPrimClassFromPrim(activeEnv->PRIM.PRIM) == 2 ? 2 : 1];
    std::uint32_t c = v.r | (v.g << 8) | (v.b << 16) | (static_cast<std::uint32_t>(v.a) << 24);
    if (activeEnv->PRIM.ABE && blendGivesZero(activeContext->ALPHA)) {
        // The zero blend clears RGB only; alpha does not go through the blend equation.
        c &= 0xFF000000u;
    }
    const std::uint32_t cls = GSPsmTable[drawFRAME.PSM].formatClass;
    if (cls == 1) {
        return c & 0xFFFFFFu;
    }
    c |= static_cast<std::uint32_t>(activeContext->FBA.FBA) << 31;
    // Keeps 5 bits per colour and the top alpha bit, so 0x80FFFFFF becomes 0x80F8F8F8.
    return cls == 2 ? c & 0x80F8F8F8u : c;
}

std::uint32_t GSRendererHW::DrawConstantDepth() const {
    const std::uint32_t z = curQueue->vertices[1].z;
    return std::min(z, GSFineDepthMask(static_cast<std::uint32_t>(drawZBUF.PSM)));
}

std::uint32_t GSRendererHW::Fbmask16Pair() const {
    const auto m = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    const std::uint32_t half = GSPackRgb5a1(m);
    // The packed mask is repeated for both 16-bit halves of a word: 0x7FFF gives 0x7FFF7FFF.
    return half | (half << 16);
}

bool GSRendererHW::NextDrawSameState() const {
    // After a context change the live PRIM names the context to compare; otherwise it is the
    // draw's own, with a negative index read as 0.
    const int liveIndex = flushReason == GSFlushContextChange
                              ? static_cast<int>(curEnv.PRIM.CTXT)
                              : (drawContext < 0 ? 0 : drawContext & 1);
    const GSDrawContextRegs& live = curEnv.CTXT[liveIndex];
    const GSDrawContextRegs& draw = *activeContext;
    constexpr std::uint64_t kTbp0 = 0x3FFF;
    constexpr std::uint64_t kFbp = 0x1FF;
    // Texture and frame bases may differ, as may the depth base and format; the remaining TEX0 and
    // FRAME bits must match.
    return (live.TEX0.U64 & ~kTbp0) == (draw.TEX0.U64 & ~kTbp0) && live.TEX1.U64 == draw.TEX1.U64 &&
           live.CLAMP.U64 == draw.CLAMP.U64 && live.TEST.U64 == draw.TEST.U64 &&
           (live.FRAME.U64 & ~kFbp) == (draw.FRAME.U64 & ~kFbp) && live.ZBUF.ZMSK == draw.ZBUF.ZMSK;
}

} // namespace OrvexGs
