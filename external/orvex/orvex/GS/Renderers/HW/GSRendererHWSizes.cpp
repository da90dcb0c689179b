/*
 * Works out how large a render target a draw needs and recognises draws that belong to a longer
 * sequence. GetValidSize starts from drawRect, the scissor and the frame width, grows the size
 * when the live registers show the work continuing on following pages, rounds it up to whole pages
 * and halves one axis for 16-bit copies. The sequence tests compare the draw's saved registers
 * with the live ones in curEnv, so they mean something only once the following state has been
 * written there.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"
#include "platform/log.h"

namespace OrvexGs {

GSVector4i GSRendererHW::PageCountRect(std::uint32_t width, std::uint32_t psm,
                                       std::uint32_t pages) {
    // The width is in pages, and a partly filled last row is dropped: 75 pages at width 10 with 64
    // x 32 pages give 640 x 224. A width of 0 gives an empty rectangle without dividing by zero.
    const GSPsmInfo& info = GSPsmTable[psm & 63];
    return {0, 0, static_cast<int>(width * info.pageSize[0]),
            static_cast<int>(pages / std::max<std::uint32_t>(width, 1) * info.pageSize[1])};
}

bool GSRendererHW::NextDrawIsNextPage() const {
    if (!activeEnv->PRIM.TME) {
        return false;
    }
    // After a context change the live PRIM names the context to look at; otherwise it is the
    // draw's own, with a negative drawContext taken as 0.
    const int liveIndex = flushReason == GSFlushContextChange
                              ? static_cast<int>(curEnv.PRIM.CTXT)
                              : (drawContext < 0 ? 0 : drawContext & 1);
    const GSDrawContextRegs& live = curEnv.CTXT[liveIndex];
    // TBP0 counts blocks and FBP pages, so +32 and +1 are the same step of one page for texture
    // and frame.
    return live.TEX0.TBP0 == drawTEX0.TBP0 + 32 && live.FRAME.FBP == drawFRAME.FBP + 1 &&
           NextDrawSameState();
}

bool GSRendererHW::IsChannelShuffleDraw() {
    const GIFRegPRIM prim = activeEnv->PRIM;
    if (!prim.TME || drawTEX0.PSM != 0x13 || GSPrimClassFromPrim(prim.PRIM) != 3) {
        return false;
    }
    const float ex = vertexTrace.maxPos[0] - vertexTrace.minPos[0];
    const float ey = vertexTrace.maxPos[1] - vertexTrace.minPos[1];
    // A single sprite of at most 8 x 8 pixels is too little to tell a channel shuffle from an
    // ordinary draw.
    if (curQueue->tail <= 2 && ex <= 8.0f && ey <= 8.0f) {
        return false;
    }
    if (!(ex <= 64.0f && ey <= 64.0f)) {
        if (!(ex <= 64.0f)) {
            return false;
        }
        // Wider than 64 pixels is refused outright; taller passes only as a page-aligned rectangle
        // whose texture buffer is twice as wide as the frame's.
        const GSVector4i bounds{
            static_cast<int>(vertexTrace.minPos[0]), static_cast<int>(vertexTrace.minPos[1]),
            static_cast<int>(vertexTrace.maxPos[0]), static_cast<int>(vertexTrace.maxPos[1])};
        if (drawTEX0.TBW != 2 * drawFRAME.FBW ||
            !GSIsPageAlignedRect(static_cast<std::uint32_t>(drawFRAME.PSM), bounds)) {
            return false;
        }
    }
    const GSKickVertex* v = curQueue->vertices;
    const std::uint16_t* idx = curIndexList->indices;
    // Size of the first sprite in 1/16 pixel with the fraction dropped, so 32 means 2 rows and 128
    // means 8 columns. Needs at least two indices.
    const int h = std::abs(static_cast<int>(v[idx[1]].y) - static_cast<int>(v[idx[0]].y)) & ~15;
    const int w = std::abs(static_cast<int>(v[idx[1]].x) - static_cast<int>(v[idx[0]].x)) & ~15;
    return h == 32 || w == 128 || drawCLAMP.WMS >= 2 || drawCLAMP.WMT >= 2;
}

GSVector2i GSRendererHW::GetValidSize(const GSTextureCache::Source* src, bool possibleShuffle) {
    const GSPsmInfo& info = GSPsmTable[drawFRAME.PSM];
    const int pw = static_cast<int>(info.pageSize[0]);
    const int ph = static_cast<int>(info.pageSize[1]);
    const GSDrawContextRegs& ctx = *activeContext;
    const int scissorRight = ctx.scissorRect[2];
    const int scissorBottom = ctx.scissorRect[3];
    const auto fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t fbBase = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;

    int h = std::min(drawRect[3], scissorBottom);
    const GSVector4i rect{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
    const std::uint32_t end =
        GSLocalMemory::RectLastBlock(fbBase, fbw, static_cast<std::uint32_t>(drawFRAME.PSM), rect);
    // `end` is the last block itself, hence the + 1: 319 blocks past the base is 10 pages. At FBW
    // 10 that is one full row of pages, and if the live frame starts 10 pages on, the height grows
    // to the scissor so the target holds the rows to come.
    const std::uint32_t pages = (end - fbBase + 1) / 32;
    if (fbw > 1 && drawRect[3] - drawRect[1] == ph && pages % fbw == 0) {
        const GSDrawContextRegs& own = curEnv.CTXT[drawContext < 0 ? 0 : drawContext & 1];
        if (own.FRAME.FBP == drawFRAME.FBP + pages && !IsChannelShuffleDraw() &&
            NextDrawSameState()) {
            h = std::max(h, scissorBottom);
        }
    }
    int w = std::min(scissorRight, static_cast<int>(std::max<std::uint32_t>(fbw, 1)) * 64);
    if (src != nullptr && (channelShuffleActive || NextDrawIsNextPage())) {
        int width, height;
        if (src->originTarget != nullptr) {
            width = src->originTarget->validRect.width();
            height = src->originTarget->validRect.height();
        } else {
            width = src->nativeSize.x;
            height = src->nativeSize.y;
            // An 8-bit page is 128 x 64 texels over the 64 x 32 pixels of a 32-bit page, so both
            // sides are halved.
            if (GSPsmTable[src->Psm()].bitsPerPixel == 8) {
                width /= 2;
                height /= 2;
            }
        }
        h = std::max(h, height);
        w = std::max(w, width);
    }
    w = (w + pw - 1) / pw * pw;
    h = (h + ph - 1) / ph * ph;

    if (src != nullptr && GSPrimClassFromPrim(activeEnv->PRIM.PRIM) == 3 &&
        info.bitsPerPixel == 16 && GSPsmTable[drawTEX0.PSM].bitsPerPixel == 16) {
        // PromoteWideTargetAt runs only if the cheaper tests before it leave the question open, so
        // their order decides whether the cache is called at all.
        const bool copyLike =
            possibleShuffle || src->formatFlag ||
            ((drawTEX0.TBP0 & 0x3FFF) != (fbBase & 0x3FFF) && BlendKeepsSourceColour() &&
             ((ctx.TEX1.U64 >> 6) & 1) == 0 && drawFRAME.FBMSK != 0 && g_texture_cache != nullptr &&
             g_texture_cache->PromoteWideTargetAt(fbBase));
        if (copyLike) {
            const GIFRegTEX0 c = src->targetDerived ? GIFRegTEX0(src->originTex0) : src->regTex0;
            const GSTextureCache::Target* t = src->originTarget;
            // A width of 1280 is 20 pages of 64; a source TBW of 10 is half of that, so x is
            // halved to at most 640. Any other TBW halves the height. The result is not rounded to
            // pages again.
            if (static_cast<int>(c.TBW) == ((w + pw - 1) / pw) / 2) {
                w = std::min(w / 2, t != nullptr ? t->validRect.width() : src->nativeSize.x);
            } else {
                h = std::min(h / 2, t != nullptr ? t->validRect.height() : src->nativeSize.y);
            }
        }
    }
    if (w >= 2048 || h >= 2048) {
        logWarning("Warning: GetValidSize out of bounds, X:%d Y:%d", w, h);
        w = std::min(w, 2047);
        h = std::min(h, 2047);
    }
    return {w, h};
}

} // namespace OrvexGs
