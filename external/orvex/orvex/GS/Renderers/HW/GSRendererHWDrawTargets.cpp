// What a draw's targets take over while they grow: a target whose new rows
// reach the blocks of another target of its width starts those rows with
// that target's pixels, and the other target goes once the draw is done.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

namespace OrvexGs {

GSRendererHW::TargetExtent GSRendererHW::DrawTargetExtent(const GSTextureCache::Target* t) {
    TargetExtent e;
    e.validRect = t->validRect;
    e.lastBlock = t->lastBlock;
    e.nativeHeight = t->nativeSize.y;
    e.textureHeight = t->deviceTexture != nullptr ? t->deviceTexture->GetHeight() : 0;
    return e;
}

void GSRendererHW::DrawCopyOverlappedTarget(DrawPass& d, GSTextureCache::Target* t,
                                            const TargetExtent& before) {
    const GSVector4i& v = before.validRect;
    if (v.left >= v.right || v.top >= v.bottom || t->nativeSize.y <= before.nativeHeight ||
        t->lastBlock == before.lastBlock || t->deviceTexture == nullptr) {
        return;
    }
    const bool depth = t == d.depth;
    const std::uint32_t psm = depth ? static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30
                                    : static_cast<std::uint32_t>(drawFRAME.PSM);
    GSTextureCache::Target* inside = g_texture_cache->FindTargetInside(t, depth ? 1 : 0, psm);
    if (inside == nullptr || inside->deviceTexture == nullptr ||
        !GSPsmSharesChannels(inside->Psm(), t->Psm())) {
        return;
    }
    // The other target's first row in this one: it starts on a page row of
    // this target's width, or its pixels have no single place here.
    const std::uint32_t pages = (inside->Base() - t->Base()) / 32;
    const std::uint32_t perRow = std::max<std::uint32_t>(t->Width(), 1);
    if ((inside->Base() - t->Base()) % 32 != 0 || pages % perRow != 0) {
        return;
    }
    GSTexture* from = inside->deviceTexture;
    GSTexture* to = t->deviceTexture;
    const int top = static_cast<int>(
        static_cast<float>(pages / perRow * GSPsmTable[t->Psm()].pageSize[1]) * t->upscale);
    if (top < before.textureHeight) {
        return;
    }
    const int rows = std::min(from->GetHeight(), to->GetHeight() - top);
    const int width = std::min(from->GetWidth(), to->GetWidth());
    if (rows <= 0 || width <= 0) {
        return;
    }
    g_gs_device->CopyRectangle(from, to, GSVector4i{0, 0, width, rows}, 0,
                               static_cast<std::uint32_t>(top));
    if (depth) {
        d.keepDepth = true;
        d.overlappedDepthBase = static_cast<std::int32_t>(inside->Base());
    } else {
        d.keepColour = true;
        d.overlappedColourBase = static_cast<std::int32_t>(inside->Base());
    }
}

void GSRendererHW::DrawDropOverlappedTargets(const DrawPass& d) {
    if (g_texture_cache == nullptr) {
        return;
    }
    if (d.overlappedColourBase >= 0) {
        g_texture_cache->InvalidateTargetAt(0, static_cast<std::uint32_t>(d.overlappedColourBase),
                                            0, 0, false);
    }
    if (d.overlappedDepthBase >= 0) {
        g_texture_cache->InvalidateTargetAt(1, static_cast<std::uint32_t>(d.overlappedDepthBase), 0,
                                            0, false);
    }
}

void GSRendererHW::DrawWidenChannelShuffleFrame(DrawPass& d) {
    GSTextureCache::Target* t = d.colour;
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    // A draw moved into a target at another base, or a clear that neither
    // blends with nor reinterprets the target, leaves the registers alone.
    if (!channelShuffleActive || t == nullptr || t->Base() != fbp ||
        (d.clearKind != 0 && !BlendWritesColour() && t->Psm() == fpsm)) {
        return;
    }
    // A shuffle showing its source's target lays the pixels out as that
    // target does; a narrower view of the buffer must not narrow the
    // frame's layout, or its host reads and later lookups miss the pages.
    const GSTextureCache::Source* s = d.source;
    const std::uint32_t drawWidth =
        s != nullptr && s->showsTargetTexture && s->originTarget != nullptr
            ? s->originTarget->Width()
            : static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t width = std::max(t->Width(), drawWidth);
    if (width == t->Width() && t->Psm() == fpsm) {
        return;
    }
    t->regTex0.TBW = width;
    t->regTex0.PSM = fpsm;
    // The valid rectangle ends at the new width; the end block follows the
    // new layout.
    t->ClipValidRect(
        GSVector4i{0, 0, static_cast<int>(width) * 64, std::numeric_limits<int>::max()});
}

void GSRendererHW::DrawUpdateTargetRegisters(DrawPass& d) {
    if (channelShuffleActive) {
        DrawWidenChannelShuffleFrame(d);
    } else {
        DrawUpdateTargetRegisters(d, d.colour, static_cast<std::uint32_t>(drawFRAME.FBP) * 32,
                                  static_cast<std::uint32_t>(drawFRAME.PSM), true);
    }
    DrawUpdateTargetRegisters(d, d.depth, static_cast<std::uint32_t>(drawZBUF.ZBP) * 32,
                              static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30, false);
}

void GSRendererHW::DrawUpdateTargetRegisters(DrawPass& d, GSTextureCache::Target* t,
                                             std::uint32_t base, std::uint32_t psm, bool frame) {
    // A draw moved into a target at another base, or a clear that neither
    // blends with nor reinterprets the target, leaves the registers alone.
    if (t == nullptr || t->Base() != base ||
        (d.clearKind != 0 && !BlendWritesColour() && t->Psm() == psm)) {
        return;
    }
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    const GSPsmInfo& fi = GSPsmTable[static_cast<std::uint32_t>(drawFRAME.PSM)];
    const std::uint32_t colourBits = fi.pixelMask & 0x00FFFFFFu;
    const bool widthChange =
        t->Width() != fbw && ((fbmsk & colourBits) != colourBits || !t->colourKnown);
    if (widthChange && frame && !drawZBUF.ZMSK && (fbmsk & fi.pixelMask & 0xFF000000u) != 0) {
        // The alpha the draw leaves alone was laid out at the old width.
        if ((fbmsk & 0x0F000000u) != 0) {
            t->lowAlphaKnown = false;
        }
        if ((fbmsk & 0xF0000000u) != 0) {
            t->highAlphaKnown = false;
        }
    }
    // A one-page draw one page wide says nothing of the buffer's width,
    // unless it is a native-scale copy the classification itself found.
    const bool onePage = fbw == 1 && d.rect.width() <= static_cast<int>(fi.pageSize[0]) &&
                         d.rect.height() <= static_cast<int>(fi.pageSize[1]);
    if (onePage && !(d.scaleAnswer == 1 && !d.scaleDecided)) {
        return;
    }
    // A texture shuffle writes the target's 32-bit pixels through a 16-bit
    // view: the target stays laid out as what it holds, so that its
    // rectangles and the memory behind them keep to one format.
    const std::uint32_t newPsm = frame && shuffleKind != 0 ? t->Psm() : psm;
    if (t->Width() == fbw && t->Psm() == newPsm) {
        return;
    }
    t->regTex0.TBW = fbw;
    t->regTex0.PSM = newPsm;
    if (widthChange) {
        t->ClipValidRect(
            GSVector4i{0, 0, static_cast<int>(fbw) * 64, std::numeric_limits<int>::max()});
    } else {
        t->RecomputeLastBlock();
    }
}

} // namespace OrvexGs
