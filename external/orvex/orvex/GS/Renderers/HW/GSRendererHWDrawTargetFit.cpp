// The hardware draw's target sizes and rectangles: how far the frame and
// depth targets grow for the draw, and a frame read back as the depth of
// another format.

#include <algorithm>
#include <cstdint>

#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

#include "GSRendererHWDrawInternal.h"

namespace OrvexGs {

using namespace hw_draw_detail;

void GSRendererHW::DrawFitTargets(DrawPass& d) {
    const std::uint32_t framePsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const std::uint32_t depthPsm = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
    // A shuffle writes 32-bit pixels through a 16-bit view, so its target
    // holds 32-bit data whatever the frame format says.
    if (d.colour != nullptr) {
        d.colour->formatFlag = shuffleKind != 0 || GSPsmTable[framePsm].bitsPerPixel != 16;
    }
    if (d.depth != nullptr) {
        d.depth->formatFlag = GSPsmTable[depthPsm].bitsPerPixel != 16;
    }
    DrawUpdateTargetRegisters(d);
    // The channels this draw writes are known from now on.
    if (d.colour != nullptr) {
        d.colour->UpdateKnownChannels(framePsm, shuffleKind != 0 ? Fbmask16Pair() : d.frameMask);
    }
    if (d.depth != nullptr) {
        d.depth->UpdateKnownChannels(depthPsm, d.depthMask);
    }
    const GSVector2i requested = DrawShuffleFit(d).requested;
    int w = requested.x;
    int h = requested.y;
    if (d.colour != nullptr) {
        w = std::max(w, d.colour->nativeSize.x);
        h = std::max(h, d.colour->nativeSize.y);
    }
    if (d.depth != nullptr) {
        w = std::max(w, d.depth->nativeSize.x);
        h = std::max(h, d.depth->nativeSize.y);
    }
    w = std::min(w, 2048);
    h = std::min(h, 2048);
    DrawFitKeptDepthCopy(d, w, h);
    // A destination-alpha test with DATM reads the frame's alpha through the
    // depth attachment's stencil, so the two targets take one size: the
    // larger of theirs and of what the draw reaches, or the rows past both
    // would be drawn nowhere. The GS tests those rows against the alpha
    // memory holds there, so what each target gains starts from memory.
    const bool commonSize =
        drawTEST.DATE && drawTEST.DATM && d.colour != nullptr && d.depth != nullptr;
    auto fromMemory = [&](GSTextureCache::Target* t, int oldWidth, int oldHeight) {
        if (!commonSize) {
            return;
        }
        const std::uint32_t mask = GSPsmChannelMask(t->Psm());
        if (t->nativeSize.y > oldHeight) {
            t->AddDirtyArea(GSVector4i{0, oldHeight, t->nativeSize.x, t->nativeSize.y}, t->Psm(),
                            t->Width(), mask, false);
        }
        if (t->nativeSize.x > oldWidth) {
            t->AddDirtyArea(GSVector4i{oldWidth, 0, t->nativeSize.x, oldHeight}, t->Psm(),
                            t->Width(), mask, false);
        }
    };

    // A clear ending inside a page leaves the rest of that page row as it
    // was: the target keeps what it holds there.
    const bool fullClear = d.clearKind != 0 && GSIsPageAlignedRect(framePsm, d.rect) &&
                           d.rect.left == 0 && d.rect.top == 0 &&
                           d.rect.right == static_cast<int>(drawFRAME.FBW) * 64 && !d.keepColour &&
                           !NextDrawIsNextPage();
    const int framePageHeight = static_cast<int>(GSPsmTable[framePsm].pageSize[1]);
    const bool noShuffle = shuffleKind == 0 && !channelShuffleActive;
    const int displayHeight = DisplayCircuits().Resolution(-1).y;
    const bool unionByHeight = d.rect.bottom <= 2 * displayHeight && shuffleKind == 0;

    auto fit = [&](GSTextureCache::Target* t, bool keep, bool keepA, bool masked, float minBound) {
        const TargetExtent before = DrawTargetExtent(t);
        const int oldWidth = t->nativeSize.x;
        const int oldHeight = t->nativeSize.y;
        if (t->nativeSize.x < w || t->nativeSize.y < h) {
            t->ResizeTexture(std::max(w, t->nativeSize.x), std::max(h, t->nativeSize.y), true,
                             false, nullptr, false);
            fromMemory(t, oldWidth, oldHeight);
        }
        if (noShuffle && rectEmpty(t->drawnRect) && !t->dirtyAreas.areas.empty() &&
            t->nativeSize.y > oldHeight && (keep || keepA)) {
            t->AddDirtyArea(GSVector4i{t->validRect.left, t->validRect.bottom, t->validRect.right,
                                       t->nativeSize.y},
                            t->Psm(), t->Width(), 7u | (keepA ? 8u : 0u), false);
            g_texture_cache->LookupTargetSize(t->Base(), t->Width(), t->Psm(), 0, t->nativeSize.y,
                                              true);
        }
        GSVector4i update = DrawUpdateRect(d, t);
        // A clear from the top that stops well short of what the target
        // holds is no fresh start for it: the rows below stay valid.
        if (fullClear && framePageHeight - d.rect.top + d.rect.bottom >= t->validRect.height()) {
            t->ClipValidRect(update);
            t->ClipDrawnRect(update);
        } else if (!t->ValidRectAbsent()) {
            t->ClipValidRect(GSVector4i{0, 0, t->nativeSize.x, t->nativeSize.y});
            t->ClipDrawnRect(t->validRect);
        }
        // A shuffle reading another target writes what that target holds:
        // the written area joins what this target holds, as far as the
        // other target's pixels reach.
        const GSTextureCache::Target* srcTarget =
            d.source != nullptr ? d.source->originTarget : nullptr;
        const bool shuffleFromOther =
            shuffleKind != 0 && d.source != nullptr && srcTarget != d.colour;
        const bool allowUnion =
            d.possibleShuffle || (d.clearKind != 0 && minBound > 0.0f) || shuffleFromOther;
        if (allowUnion && !d.possibleShuffle) {
            if (srcTarget != nullptr) {
                update = intersect(update, srcTarget->validRect);
            }
            update = intersect(update, GSVector4i{0, 0, w, h});
        }
        if (t == d.colour && shuffleKind != 0) {
            d.shuffleRect = intersect(update, GSVector4i{0, 0, t->nativeSize.x, t->nativeSize.y});
        }
        if (masked) {
            t->GrowValidRect(update, false);
            t->MarkDrawnRect(update, false);
        } else {
            // What a draw writes only the target holds, and a write-back
            // takes no more than its valid and drawn rectangles: they take
            // the written pixels in however far below the display (or with
            // none set up) the draw went.
            const bool writesColour = t == d.colour && !d.colourIdle && shuffleKind == 0;
            const bool u = allowUnion || unionByHeight || writesColour;
            t->GrowValidRect(update, u);
            t->MarkDrawnRect(update, u);
        }
        DrawCopyOverlappedTarget(d, t, before);
    };
    if (d.colour != nullptr) {
        const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
        const bool masked =
            (GSPsmTable[fpsm].pixelMask & ~static_cast<std::uint32_t>(drawFRAME.FBMSK)) == 0 ||
            (drawTEST.ATE && drawTEST.ATST == 0 && (drawTEST.AFAIL & 1) == 0);
        fit(d.colour, d.keepColour, d.keepAlpha, masked,
            static_cast<float>(vertexTrace.minColour[3]));
    }
    if (d.depth != nullptr) {
        fit(d.depth, d.keepDepth, d.keepDepth, drawZBUF.ZMSK != 0,
            drawZBUF.ZMSK ? 0.0f : vertexTrace.minPos[2]);
    }

    // What local memory holds newer than the targets is loaded before the
    // draw reads or blends with it.
    const std::uint64_t now = g_gs_draw_counter;
    bool colourAlphaFlag = false;
    auto upload = [&](GSTextureCache::Target* t, bool alphaFlag) {
        if (t->touchSeq < now && !d.possibleShuffle) {
            const GSVector4i dirty = t->dirtyAreas.TotalRect(t->regTex0, t->nativeSize);
            if (!rectEmpty(intersect(dirty, d.rect))) {
                t->UploadDirtyAreas(alphaFlag);
            } else {
                t->idleFrames = 0;
            }
        } else {
            t->UploadDirtyAreas(alphaFlag);
        }
    };
    if (d.colour != nullptr) {
        const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
        const std::uint32_t alphaBits = GSPsmTable[fpsm].pixelMask & 0xFF000000u;
        const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
        const std::int32_t alphaMax = GetAlphaRange()[1];
        const bool alphaFlag = shuffleKind != 0 ||
                               ((fbmsk & alphaBits) == 0 &&
                                ((static_cast<std::uint32_t>(activeContext->FBA.FBA) << 7) |
                                 static_cast<std::uint32_t>(alphaMax)) > 0x80) ||
                               ((fbmsk & alphaBits) != 0 && (fbmsk & alphaBits) != alphaBits);
        upload(d.colour, alphaFlag);
        colourAlphaFlag = alphaFlag;
    }
    if (d.depth != nullptr) {
        upload(d.depth, false);
    }
    if (d.source != nullptr && d.source->showsTargetTexture && d.source->originTarget != nullptr &&
        (d.source->originTarget == d.colour || d.source->originTarget == d.depth)) {
        d.source->deviceTexture = d.source->originTarget->deviceTexture;
    }
    DrawReadFrameAsOtherDepth(d, colourAlphaFlag);
}

GSRendererHW::ShuffleFit GSRendererHW::DrawShuffleFit(const DrawPass& d) const {
    ShuffleFit f{d.requested, d.rect};
    const GSTextureCache::Target* t = d.colour != nullptr ? d.colour : d.depth;
    if (shuffleKind == 0 || t == nullptr) {
        return f;
    }
    if (d.source != nullptr && !shuffleSpecial) {
        // Two 16-bit pixels make one 32-bit pixel: a side of the request
        // past what the source holds is twice too long, across when the
        // frame is laid out wider than the target, else down.
        const GSVector4i& held = d.source->originValidRect;
        const bool otherWidth = static_cast<std::uint32_t>(drawFRAME.FBW) != t->Width();
        // Sprites of 16-bit texels from a 32-bit source came with their
        // request already halved: a request wider than the source then had
        // its rows halved, and halving them again would leave the target
        // short of the rows the shuffle writes.
        const bool rowsHalved =
            vertexTrace.primClass == 3 && GSPsmTable[drawTEX0.PSM].bitsPerPixel == 16 &&
            GSPsmTable[drawFRAME.PSM].bitsPerPixel == 16 && d.source->formatFlag;
        if (f.requested.x > held.right &&
            vertexTrace.maxPos[0] == static_cast<float>(f.requested.x)) {
            if (f.requested.y <= held.bottom && otherWidth) {
                f.requested.x /= 2;
            } else if (!rowsHalved) {
                f.requested.y /= 2;
            }
        } else if (f.requested.y > held.bottom &&
                   vertexTrace.maxPos[1] == static_cast<float>(f.requested.y)) {
            f.requested.y /= 2;
        }
        if (otherWidth) {
            // The draw's pages lie in its own layout, FBW pages to a row;
            // the target holds the same pages at its own width, and the
            // shuffle writes what its pages hold there.
            const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
            const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
            const GSPsmInfo& T = GSPsmTable[t->Psm()];
            const int pw = static_cast<int>(T.pageSize[0]);
            const int ph = static_cast<int>(T.pageSize[1]);
            const int perRow = std::max(64 * static_cast<int>(std::max(t->Width(), 1u)) / pw, 1);
            GSVector4i pages{};
            GSTextureCache::SourcePageMap::WalkPages(
                GSPsmTable[fpsm]
                    .Bind(fbp, static_cast<std::uint32_t>(drawFRAME.FBW), fpsm)
                    .PageRange(d.rect),
                [&](std::uint32_t page) {
                    const int k = static_cast<int>(page) - static_cast<int>(t->Base() / 32);
                    if (k < 0) {
                        return;
                    }
                    const GSVector4i r{(k % perRow) * pw, (k / perRow) * ph, (k % perRow + 1) * pw,
                                       (k / perRow + 1) * ph};
                    pages = pages.empty() ? r
                                          : GSVector4i{std::min(pages.left, r.left),
                                                       std::min(pages.top, r.top),
                                                       std::max(pages.right, r.right),
                                                       std::max(pages.bottom, r.bottom)};
                });
            f.update = pages;
        } else {
            f.update.top /= 2;
            f.update.bottom /= 2;
        }
        return f;
    }
    // Rows of 16-bit pixels past the target's width are the rows below it:
    // a pixel k widths on lies in the target's k-th page row down (a 16-bit
    // page row is a 32-bit one), which the update reaches to its end.
    const int width = static_cast<int>(std::max<std::uint32_t>(t->Width(), 1)) * 64;
    if (width > 64 && d.rect.right > width) {
        const int k = (d.rect.right - 1) / width;
        const int pageHeight = static_cast<int>(GSPsmTable[t->Psm()].pageSize[1]);
        f.update.bottom = std::max(f.update.bottom, (k + 1) * pageHeight);
        f.update.right = width;
    }
    return f;
}

void GSRendererHW::DrawReadFrameAsOtherDepth(DrawPass& d, bool alphaFlag) {
    GSTextureCache::Target* t = d.colour;
    const GSTextureCache::Source* src = d.source;
    if (shuffleKind != 0 || channelShuffleActive || src == nullptr || t == nullptr ||
        src->originTarget != t || !src->showsTargetTexture ||
        src->deviceTexture != t->deviceTexture ||
        GSPsmTable[t->Psm()].bitsPerPixel == GSPsmTable[drawTEX0.PSM].bitsPerPixel) {
        return;
    }
    // The frame's pixels read in another bit depth are laid out otherwise
    // than the target holds them: the target goes to local memory, where
    // the texture's layout reads them, and keeps its own texture.
    if (!t->dirtyAreas.areas.empty()) {
        t->UploadDirtyAreas(alphaFlag);
    }
    g_texture_cache->ReadBackTargetRect(
        t, intersect(t->validRect, GSVector4i{0, 0, t->nativeSize.x, t->nativeSize.y}));
    const bool wasDrawOnly = src == g_texture_cache->drawOnlySource;
    GSTextureCache::Source* s = g_texture_cache->MakeDrawOnlyMemorySource(
        d.levelTex0, drawTEXA, SourceRegionFromClamp(d.levelTex0, d.levelClamp));
    if (s == nullptr) {
        return;
    }
    if (wasDrawOnly || lastDraw.source == src) {
        lastDraw.source = s;
    }
    lastDraw.drawOnlySource = true;
    d.source = s;
}

} // namespace OrvexGs
