/*
 * Recognises clears in which frame and depth writes land in the same or neighbouring memory, and
 * reduces them to one write. The two resolving methods mask either frame or depth in the draw's
 * register copies and tell the caller through colourIdle and depthIdle which side is left out.
 * MergeStripedFrameDepthClear also swaps the queued geometry for one rectangle through
 * ReplaceDrawBySprite. ClearContinuesInNextDraw changes no state: it checks whether the next draw
 * carries the same clear on in the memory that follows.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"

namespace OrvexGs {

// Rewrites the queue as a single sprite and brings bounds, indices, draw rectangle and scissor
// into line with it, since later steps read those instead of the vertices. The first two vertices
// are reused, so the queue storage must hold at least two.
void GSRendererHW::ReplaceDrawBySprite(const GSVector4i& pos, const GSVector4i& tex,
                                       const GSVector2i& size, const GSVector4i& scissor) {
    GSKickVertex* v = curQueue->vertices;
    GSDrawContextRegs& ctx = *activeContext;
    const auto ofx = static_cast<std::uint16_t>(ctx.XYOFFSET.OFX);
    const auto ofy = static_cast<std::uint16_t>(ctx.XYOFFSET.OFY);
    // Depth, colour, Q and fog come from the second vertex, the one that supplies a sprite's flat
    // values.
    v[0].z = v[1].z;
    v[0].r = v[1].r;
    v[0].g = v[1].g;
    v[0].b = v[1].b;
    v[0].a = v[1].a;
    v[0].q = v[1].q;
    v[0].fog = v[1].fog;
    // Positions are in sixteenths of a pixel with the offset added: left 64 with OFX 32768 gives
    // 33792.
    v[0].x = static_cast<std::uint16_t>(pos.left * 16 + ofx);
    v[0].y = static_cast<std::uint16_t>(pos.top * 16 + ofy);
    v[1].x = static_cast<std::uint16_t>(pos.right * 16 + ofx);
    v[1].y = static_cast<std::uint16_t>(pos.bottom * 16 + ofy);
    if (activeEnv->PRIM.FST) {
        v[0].u = static_cast<std::uint16_t>(tex.left * 16);
        v[0].v = static_cast<std::uint16_t>(tex.top * 16);
        v[1].u = static_cast<std::uint16_t>(tex.right * 16);
        v[1].v = static_cast<std::uint16_t>(tex.bottom * 16);
    } else {
        // Without FST the coordinates are fractions of the texture size, so size must not be zero;
        // the FST path ignores it.
        const auto w = static_cast<float>(size.x);
        const auto h = static_cast<float>(size.y);
        v[0].s = static_cast<float>(tex.left) / w;
        v[0].t = static_cast<float>(tex.top) / h;
        v[1].s = static_cast<float>(tex.right) / w;
        v[1].t = static_cast<float>(tex.bottom) / h;
    }
    GSVertexBounds& b = vertexTrace;
    const auto z = static_cast<float>(v[0].z);
    b.minPos[0] = static_cast<float>(pos.left);
    b.minPos[1] = static_cast<float>(pos.top);
    b.minPos[2] = z;
    b.maxPos[0] = static_cast<float>(pos.right);
    b.maxPos[1] = static_cast<float>(pos.bottom);
    b.maxPos[2] = z;
    b.minTex[0] = static_cast<float>(tex.left);
    b.minTex[1] = static_cast<float>(tex.top);
    b.maxTex[0] = static_cast<float>(tex.right);
    b.maxTex[1] = static_cast<float>(tex.bottom);
    const std::int32_t rgba[4] = {v[0].r, v[0].g, v[0].b, v[0].a};
    for (int i = 0; i < 4; ++i) {
        b.minColour[i] = b.maxColour[i] = rgba[i];
    }
    // Marks the colour bits (0 to 15) and depth (bit 18) as constant, which the clear tests rely
    // on.
    b.equal |= 0xFFFFu | (1u << 18) | (1u << 19);
    b.primClass = 3;

    curQueue->tail = curQueue->next = 2;
    curIndexList->indices[0] = 0;
    curIndexList->indices[1] = 1;
    curIndexList->count = 2;
    drawRect[0] = pos.left;
    drawRect[1] = pos.top;
    drawRect[2] = pos.right;
    drawRect[3] = pos.bottom;
    ctx.scissorRect[0] = scissor.left;
    ctx.scissorRect[1] = scissor.top;
    ctx.scissorRect[2] = scissor.right;
    ctx.scissorRect[3] = scissor.bottom;
    // The batches described the old vertices and would point past the two that remain.
    batchList.clear();
    batchBounds.clear();
    overlapKind = 2;
}

// Handles a clear drawn as vertical stripes, where the frame write fills one set of columns and
// the depth write the columns between. On false, the draw and both flags are unchanged.
bool GSRendererHW::MergeStripedFrameDepthClear(bool& colourIdle, bool& depthIdle) {
    const auto fbp = static_cast<int>(drawFRAME.FBP);
    const auto zbp = static_cast<int>(drawZBUF.ZBP);
    const int d = std::abs(fbp - zbp);
    // The bases must be equal or one page apart; neighbouring pages need a frame at least two
    // pages wide to lie side by side.
    if (fbp != zbp && (drawFRAME.FBW < 2 || d != 1)) {
        return false;
    }
    const auto fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const auto zpsm = static_cast<std::uint32_t>(drawZBUF.PSM);
    // The formats must differ in bits 4 and 5 but agree in the low four, as PSMCT32 (0x00) and
    // PSMZ32 (0x30) do.
    if (drawZBUF.ZMSK || ((fpsm ^ zpsm) & 0x30) == 0 || ((fpsm ^ zpsm) & 0x0F) != 0) {
        return false;
    }
    const GSKickVertex* v = curQueue->vertices;
    const std::uint32_t rgba =
        v[1].r | (v[1].g << 8) | (v[1].b << 16) | (static_cast<std::uint32_t>(v[1].a) << 24);
    // One colour write can stand in for both only if the depth value has the same 32 bits as the
    // colour.
    if ((vertexTrace.equal & (1u << 18)) == 0 || rgba != v[1].z ||
        (vertexTrace.equal & 0xFFFFu) != 0xFFFFu) {
        return false;
    }
    const int page = static_cast<int>(GSPsmTable[fpsm].pageSize[0]);
    // With a 64-pixel page, stripes are 64 wide for neighbouring bases and 32 for a shared base.
    const int stripe = d == 1 ? page : page / 2;
    int widest = 0;
    for (std::uint32_t i = 1; i < curQueue->tail; ++i) {
        // The offset cancels in the difference; a step of 512 units is 32 pixels. Steps to the
        // left are negative and never raise the maximum.
        const int step = (static_cast<int>(v[i].x) - static_cast<int>(v[i - 1].x)) >> 4;
        widest = std::max(widest, step);
        if (widest > stripe) {
            break;
        }
    }
    if (widest != stripe) {
        return false;
    }
    GSVector4i r{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
    // The rectangle covers only the frame's stripes, so it grows by one stripe on the depth side:
    // with a shared base and stripe 32, 32..640 becomes 0..640 and 0..608 becomes 0..640.
    if (fbp >= zbp && r.left != 0) {
        r.left -= stripe;
    } else {
        r.right += stripe;
    }
    ReplaceDrawBySprite(r, r, {1, 1}, r);
    // The widened colour write now fills the depth columns too.
    drawZBUF.ZMSK = 1;
    colourIdle = false;
    depthIdle = true;
    return true;
}

// Applies when frame and depth have one base and write overlapping bits; it keeps the write that
// covers more. The flags are set only when it returns true.
bool GSRendererHW::ResolveSharedBaseClear(bool& colourIdle, bool& depthIdle,
                                          std::uint32_t frameMask) {
    const auto fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    const auto zpsm = static_cast<std::uint32_t>(drawZBUF.PSM);
    if (drawZBUF.ZBP != drawFRAME.FBP || drawZBUF.ZMSK ||
        (frameMask & GSPsmTable[zpsm].pixelMask & ~fbmsk) == 0) {
        return false;
    }
    const bool colourZero = (vertexTrace.equal & 0xFFFFu) == 0xFFFFu && DrawConstantColour() == 0;
    const bool depthZero = (vertexTrace.equal & (1u << 18)) != 0 && DrawConstantDepth() == 0;
    const GSPsmInfo& fi = GSPsmTable[drawFRAME.PSM];
    const GSPsmInfo& zi = GSPsmTable[zpsm];
    bool depthOnly = false;
    // Two zero clears in formats of different size skip the alignment and width tests, and the
    // frame write is kept.
    if (!(fi.bitsPerPixel != zi.bitsPerPixel && colourZero && depthZero)) {
        if (drawRect[0] % 64 != 0 || drawRect[2] % 64 != 0) {
            return false;
        }
        const int zBits = zi.transferBitsPerPixel;
        // Position of the highest written frame bit plus one: a frameMask of 0xFFFFFF with nothing
        // protected gives 24.
        const int wBits = 32 - std::countl_zero(frameMask & ~fbmsk);
        const GSTextureCache::Target* t =
            g_texture_cache != nullptr ? g_texture_cache->FindTargetForFormat(
                                             static_cast<std::uint32_t>(drawZBUF.ZBP) * 32, zpsm)
                                       : nullptr;
        // On a tie depth wins only if the target found at that base has a known colour; otherwise
        // the frame write stays.
        depthOnly = t != nullptr && t->colourKnown ? zBits >= wBits : zBits > wBits;
    }
    if (depthOnly) {
        drawFRAME.FBMSK = 0xFFFFFFFFu;
        colourIdle = true;
        depthIdle = false;
    } else {
        drawZBUF.ZMSK = 1;
        colourIdle = false;
        depthIdle = true;
    }
    return true;
}

// Stores the page count before the early returns, so pages is valid even when the answer is false.
bool GSRendererHW::ClearContinuesInNextDraw(const GSVector4i& rect, std::uint32_t* pages) {
    const auto fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t base = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t last =
        GSLocalMemory::RectLastBlock(base, fbw, static_cast<std::uint32_t>(drawFRAME.PSM), rect);
    if (pages != nullptr) {
        *pages = last >= base ? (last - base + 32) / 32 : (last + 0x4000 - base + 32) / 32;
    }
    // The memory runs on without gaps only for a rectangle of full buffer width, and the next draw
    // must have set a new FRAME.
    if (drawContext < 0 || (dirtyRegs & GSDirtyFRAME) == 0 ||
        rect.width() != static_cast<int>(fbw * 64)) {
        return false;
    }
    const GSDrawContextRegs& c = curEnv.CTXT[drawContext & 1];
    const GSDrawContextRegs& x = *activeContext;
    // Addresses wrap at 0x4000 blocks, so a clear that ends on the last block goes on at block 0.
    if (((c.FRAME.FBP * 32) & 0x3FFF) != ((last + 1) & 0x3FFF)) {
        return false;
    }
    // Drops the 9-bit base, so FRAME and ZBUF may differ there and nowhere else.
    constexpr std::uint64_t kAbove8 = ~std::uint64_t{0x1FF};
    if (c.TEX0.U64 != x.TEX0.U64 || c.TEX1.U64 != x.TEX1.U64 || c.CLAMP.U64 != x.CLAMP.U64 ||
        c.TEST.U64 != x.TEST.U64 || (c.FRAME.U64 & kAbove8) != (x.FRAME.U64 & kAbove8) ||
        (c.ZBUF.U64 & kAbove8) != (x.ZBUF.U64 & kAbove8)) {
        return false;
    }
    // Without a depth write, or with depth at the frame's own base, the frame test has settled it;
    // otherwise depth must continue in the same way.
    if (drawZBUF.ZMSK || drawZBUF.ZBP == drawFRAME.FBP) {
        return true;
    }
    const std::uint32_t zbase = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    const std::uint32_t zlast =
        GSLocalMemory::RectLastBlock(zbase, fbw, static_cast<std::uint32_t>(drawZBUF.PSM), rect);
    return ((c.ZBUF.ZBP * 32) & 0x3FFF) == ((zlast + 1) & 0x3FFF);
}

} // namespace OrvexGs
