// The hardware draw's depth and frame targets: their lookup or creation,
// the draw moved onto a target that starts at another base, and the depth
// test made simpler where the depth target allows it.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

#include "GSRendererHWDrawInternal.h"

namespace OrvexGs {

using namespace hw_draw_detail;

// Runs when ExtendsPageSequence has taken the draw into a sequence; the caller then returns false,
// so no frame target is made for this draw. FBP counts steps of 32 blocks and TBP0 counts single
// blocks, so FBP 70 names the same memory as TBP0 2240.
void GSRendererHW::DrawEndsInPageSequence(DrawPass& d) {
    // The sequence's last draw does the whole; what this one would write
    // in its own texture's memory is stale from now on.
    if (static_cast<std::uint32_t>(drawFRAME.FBP) * 32 ==
        static_cast<std::uint32_t>(drawTEX0.TBP0)) {
        g_texture_cache->InvalidateWrittenArea(activeContext->frameTable, d.rect, false);
    }
    DrawEnded(DrawEnd::PageSequence, true);
}

// Called just after a frame target has been made, with frameLast the last block the draw covers. A
// source read from memory that starts at the new target's base becomes a view of that target, so
// the draw samples the target rather than a separate texture. A source that already comes from a
// target, or is derived from one, stays as it is.
void GSRendererHW::DrawShowNewTargetThroughSource(DrawPass& d, std::uint32_t frameLast) {
    GSTextureCache::Source* src = d.source;
    GSTextureCache::Target* t = d.colour;
    if (src == nullptr || src->originTarget != nullptr || src->targetDerived ||
        t->deviceTexture == nullptr) {
        return;
    }
    const std::uint32_t base = src->Base();
    // A view reinterprets nothing: both formats need the same bits per pixel and shared channels,
    // and the source must start within the blocks the draw covers.
    if (GSPsmTable[src->Psm()].bitsPerPixel != GSPsmTable[t->Psm()].bitsPerPixel ||
        !GSPsmSharesChannels(src->Psm(), t->Psm()) || base < t->Base() || base > frameLast) {
        return;
    }
    // The view sits at the page distance from the target's base; its
    // region would have to move the coordinates there, which the region of a
    // target source does not do (it only bounds them), so only a source at
    // the target's own base becomes one.
    if (base != t->Base()) {
        return;
    }
    g_texture_cache->MakeSourceViewOfTarget(src, t);
    // The target keeps its alpha bounds as int while the source holds bytes, so out-of-range
    // values are clamped rather than wrapped: 300 becomes 255, not 44.
    if (t->HasKnownAlpha()) {
        src->alphaRangeKnown = true;
        src->alphaMin = static_cast<std::uint8_t>(std::clamp(t->alphaMinSeen, 0, 255));
        src->alphaMax = static_cast<std::uint8_t>(std::clamp(t->alphaMaxSeen, 0, 255));
    }
    // The new target holds nothing yet: what the source read is loaded into
    // it before the draw.
    if (t->dirtyAreas.areas.empty()) {
        t->AddDirtyArea(d.rect, t->Psm(), t->Width(), 15u, false);
    }
}

// Returns true with d.colour, d.depth or both set, and false when the draw must not go on. Depth
// is looked up first because the frame request names it; the frame target then decides the final
// scale, which depth is made to follow. The shuffle, wrap and mip steps come last, since they need
// the final targets and rectangle.
bool GSRendererHW::DrawLookupTargets(DrawPass& d) {
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t zbp = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const GSTextureCache::Target* srcTarget =
        d.source != nullptr ? d.source->originTarget : nullptr;

    const GSVector2i valid = GetValidSize(d.source, d.possibleShuffle);
    // The size, scale and scaling answer found from here on feed both the lookups and the creation
    // of targets, so they have to be settled before the first TargetForDraw.
    d.requested = g_texture_cache->LookupTargetSize(fbp, fbw, fpsm, valid.x, valid.y, true);
    lastDraw.requestedSize = d.requested;
    d.scale = UpscaleMultiplier();
    sourceScaled = false;
    const std::uint8_t native = GSConfig.nativeScaling;
    if (native == 1 || native == 2) {
        // Post-processing passes over a texture read at native size stay at
        // that size.
        d.scaleAnswer = ClassifyScalingDraw(d.source, overlapKind != 1);
        const GSVertexBounds& vt = vertexTrace;
        // Reached without upscaling, or when the classification did not ask for native size. An
        // answer of -1 can still be turned into 1 below for a shuffle or a narrow one-to-one copy.
        if (d.scale <= 1.0f || d.scaleAnswer < 1) {
            const bool plainCopy = vt.minTex[0] == vt.minPos[0] && vt.minTex[1] == vt.minPos[1] &&
                                   vt.maxTex[0] == vt.maxPos[0] && vt.maxTex[1] == vt.maxPos[1];
            // FBW counts 64 pixels. With a display 640 wide the limit is 320, so FBW 5 (320) is
            // narrow and FBW 6 (384) is not.
            const bool narrow =
                static_cast<int>(fbw) * 64 <= DisplayCircuits().Resolution(-1).x / 2;
            if (d.scaleAnswer == -1 &&
                (srcTarget == nullptr || srcTarget->unitScaleWhileUpscaling) &&
                (d.possibleShuffle || (narrow && plainCopy))) {
                // scaleDecided marks an answer of 1 that was set here rather than by
                // ClassifyScalingDraw; DrawUpdateTargetRegisters tells the two apart when a
                // one-page draw would change the target's width.
                d.scale = srcTarget != nullptr ? srcTarget->upscale : 1.0f;
                d.scaleAnswer = 1;
                d.scaleDecided = true;
            }
        } else if (d.scaleAnswer == 1) {
            sourceScaled = srcTarget != nullptr && srcTarget->upscale > 1.0f;
            d.scale = 1.0f;
        } else {
            // What is left here is an answer of 2 or more while upscaling: the draw keeps its
            // scale, and mode 2 merely notes that its source is an upscaled target.
            sourceScaled = native == 2 && srcTarget != nullptr && srcTarget->upscale > 1.0f;
        }
    }
    // A channel shuffle rearranges the pixels of its source's target, so that target's scale
    // replaces whatever the classification chose.
    if (srcTarget != nullptr && IsChannelShuffleDraw()) {
        d.scale = srcTarget->upscale;
    }
    if (d.needsColour && srcTarget != nullptr && !channelShuffleActive &&
        d.source->upscale == 1.0f && (d.source->Psm() == 0x13 || d.source->Base() == fbp) &&
        (GSConfig.UserHacks_NativePaletteDraw ||
         (d.source->showsTargetTexture && srcTarget->unitScaleWhileUpscaling &&
          d.scaleAnswer < 2))) {
        d.scale = 1.0f;
    }

    // ZTST 0 and 1 fail or pass every pixel whatever the buffer holds, so a test needs the depth
    // target only from 2 upwards. A depth write needs it in any case.
    const bool depthUsed =
        depthReallyWritten(drawTEST, drawZBUF) || (drawTEST.ZTE && drawTEST.ZTST > 1);
    GIFRegTEX0 zt;
    zt.TBP0 = zbp;
    zt.TBW = channelShuffleActive && d.source != nullptr ? d.source->Width() : fbw;
    // The ZBUF register holds just the low digit of the depth format; adding 0x30 gives the full
    // number, so 0 becomes 0x30 and 0xA becomes 0x3A.
    zt.PSM = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
    GSTextureCache::DrawRequest depthReq;
    depthReq.tex0 = zt;
    depthReq.size = d.requested;
    depthReq.kind = kDepthKind;
    depthReq.used = depthUsed;
    depthReq.writeMask = 0;
    depthReq.keepColour = depthReq.keepAlpha = d.keepDepth;
    depthReq.shuffle = IsChannelShuffleDraw();
    depthReq.possibleClear = d.clearKind != 0 && zbp != fbp;
    depthReq.source = d.source;
    // The lambda captures by reference, so it uses the scale and rectangle as they stand at the
    // call. It is called from two places: right after a failed first lookup, and at the end for a
    // depth buffer at the frame's base.
    auto makeDepth = [&]() {
        d.depth =
            g_texture_cache->MakeDrawTarget(zt, d.requested, valid, d.scale, kDepthKind, depthUsed,
                                            0, false, false, d.keepDepth, d.rect, d.source);
        return d.depth != nullptr;
    };
    bool depthLookedUp = false;
    // With the frame at the same base and written, the lookup would turn
    // the frame target into a depth copy that the draw's own colour writes
    // then drop, a whole-target conversion for every draw there; only a
    // depth target already at that base is looked up first.
    const bool frameTargetAsDepth =
        zbp == fbp && !d.colourIdle &&
        g_texture_cache->FindTargetAtBase(zbp, static_cast<int>(std::max<std::uint32_t>(zt.TBW, 1)),
                                          kDepthKind, 0) == nullptr;
    if (!d.depthIdle && !frameTargetAsDepth) {
        depthLookedUp = true;
        depthReq.upscale = d.scale;
        depthReq.drawRect = d.rect;
        depthReq.keepScale = !d.colourIdle;
        d.depth = g_texture_cache->TargetForDraw(depthReq);
        // DrawSimplifyDepthTest may clear d.depth and mark depth idle, so a null d.depth after
        // this does not mean that the lookup failed. If nothing was found at the frame's own base,
        // creation is put off until the frame is settled.
        if (d.depth != nullptr) {
            DrawSimplifyDepthTest(d);
        } else if (zbp != fbp && !makeDepth()) {
            DrawEnded(DrawEnd::NoTarget, true);
            return false;
        }
    }

    if (!d.colourIdle) {
        // A 16-bit textured sprite counts as a possible shuffle when it is a channel shuffle, or
        // when its source target carries formatFlag and the texture is 16-bit or overlaps the
        // frame. From here the flag affects the frame's width, scale, clipping and creation.
        if (d.texturedSprite && textureUsed && overlapKind != 3 && d.source != nullptr &&
            GSPsmTable[fpsm].bitsPerPixel == 16 &&
            (IsChannelShuffleDraw() ||
             (srcTarget != nullptr && srcTarget->formatFlag &&
              (GSPsmTable[drawTEX0.PSM].bitsPerPixel == 16 || d.sourceOverlapsFrame)))) {
            d.possibleShuffle = true;
            lastDraw.possibleShuffle = true;
        }
        GIFRegTEX0 ft;
        // A channel shuffle that goes on where the last one ended belongs to the same buffer: with
        // endBlock 3199, a frame at block 3200 is looked up at startFbp instead.
        ft.TBP0 = channelShuffleActive && fbp == channelShuffle.endBlock + 1
                      ? channelShuffle.startFbp
                      : fbp;
        ft.TBW = fbw;
        // A shuffle may declare another width than the buffer it works on. If its rows lie within
        // the source target's valid rows, or a channel shuffle is at most two units wide, the
        // source's width is used for the frame.
        if (d.source != nullptr &&
            ((d.possibleShuffle && srcTarget != nullptr && d.rect.top >= srcTarget->validRect.top &&
              d.rect.bottom <= srcTarget->validRect.bottom && fbw > d.source->Width()) ||
             (IsChannelShuffleDraw() && fbw <= 2))) {
            ft.TBW = d.source->Width();
        }
        ft.PSM = fpsm;
        GSTextureCache::DrawRequest req;
        req.tex0 = ft;
        req.size = d.requested;
        req.upscale = d.scale;
        if (d.source != nullptr && d.source->upscale != 1.0f && native == 1 && !d.possibleShuffle) {
            req.upscale = UpscaleMultiplier();
        }
        req.kind = kColourKind;
        req.used = true;
        req.writeMask = d.frameMask;
        req.keepColour = d.keepColour;
        req.keepAlpha = d.keepAlpha;
        req.drawRect = d.rect;
        req.shuffle = d.possibleShuffle;
        req.possibleClear = d.clearKind != 0 && fbp != zbp;
        req.keepScale = (native == 1 || native == 2) && d.scaleAnswer >= 0 && d.clearKind != 1;
        req.source = d.source;
        req.depthTarget = d.depth;
        // A possible shuffle and a draw with split pages keep their whole rectangle; for the
        // others, nothing outside the requested size is counted as drawn.
        if (!d.possibleShuffle && splitPages == 0) {
            d.rect = intersect(d.rect, GSVector4i{0, 0, d.requested.x, d.requested.y});
        }
        d.colour = g_texture_cache->TargetForDraw(req);
        if (d.colour != nullptr) {
            // The draw is moved first, because this can change the target's base, size and
            // texture; newer pixels are then taken over into the target as it will be used.
            DrawOffsetFrameTarget(d, fbp);
            g_texture_cache->TakeNewerOverlappingPixels(d.colour);
        } else {
            const bool largeClear = d.clearKind != 0 && d.requested.y >= d.requested.x &&
                                    d.rect.bottom >= 1023 && overlapKind == 3;
            // A tall clear reaching row 1023 or beyond is done in local memory, so no target of
            // that size is made. Depth is cleared along with it unless it is idle, and its last
            // block is worked out with the frame's width, which the two buffers share.
            if (largeClear) {
                const std::uint32_t zpsm = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
                ClearInLocalMemory(false, d.keepColour || d.keepAlpha,
                                   DrawConstantColour() == 0 && !d.keepColour && !d.keepAlpha,
                                   lastBlockUnwrapped(fbp, fbw, fpsm, d.rect), d.depthIdle,
                                   d.keepDepth, DrawConstantDepth() == 0 && !d.keepDepth,
                                   lastBlockUnwrapped(zbp, fbw, zpsm, d.rect));
                DrawEnded(DrawEnd::ClearedInMemory, true);
                return false;
            }
            // A draw stepping page by page through a buffer that a wider
            // target holds is one column of that buffer.
            const bool pageStep = NextDrawIsNextPage();
            // With a source target 10 units wide the limit is (10 + 1) / 2 = 5, so a frame 1 to 4
            // units wide is made 10 wide. This must come before ExtendsPageSequence and
            // MakeDrawTarget, which both take the corrected width.
            if (pageStep && srcTarget != nullptr &&
                static_cast<std::uint32_t>(drawTEX0.TBP0) >= srcTarget->Base() &&
                fbw < (srcTarget->Width() + 1) / 2) {
                ft.TBW = srcTarget->Width();
            }
            if (d.possibleShuffle && ExtendsPageSequence(ft, req.drawRect)) {
                DrawEndsInPageSequence(d);
                return false;
            }
            float scale = d.scale;
            // Without a clear answer from the classification, the new target follows what it works
            // with: the source's target first, then the depth target, and native scale when there
            // is neither.
            if ((native == 1 || native == 2) && d.scaleAnswer < 0 && d.clearKind != 1) {
                scale = srcTarget != nullptr ? srcTarget->upscale
                                             : (d.depth != nullptr ? d.depth->upscale : 1.0f);
            }
            // A possible shuffle asks for the old contents even when neither keep flag is set.
            d.colour = g_texture_cache->MakeDrawTarget(
                ft, d.requested, valid, scale, kColourKind, true, d.frameMask, false, false,
                d.keepColour || d.keepAlpha || d.possibleShuffle, d.rect, d.source);
            if (d.colour == nullptr) {
                DrawEnded(DrawEnd::NoTarget, true);
                return false;
            }
            // Each step covers one page at most, so the whole page is marked valid even if the
            // draw's own rectangle is smaller.
            if (pageStep && fbw == 1) {
                const GSPsmInfo& fi = GSPsmTable[fpsm];
                d.colour->GrowValidRect(GSVector4i{0, 0, static_cast<int>(fi.pageSize[0]),
                                                   static_cast<int>(fi.pageSize[1])},
                                        true);
            }
            DrawShowNewTargetThroughSource(d, lastBlockUnwrapped(fbp, fbw, fpsm, d.rect));
        }
    }

    // Making or finding the frame target can drop a depth target that
    // overlapped it (whose memory the new frame target may even reuse); the
    // draw then goes on without one.
    if (d.depth != nullptr && (d.depth == d.colour || !g_texture_cache->HoldsTarget(d.depth))) {
        d.depth = nullptr;
    }
    // Moving or growing the target may have replaced its texture. A source showing that target
    // copies texture, scale and size again, or it would go on with the old ones.
    if (d.source != nullptr && d.source->showsTargetTexture && d.colour != nullptr &&
        d.source->originTarget == d.colour) {
        d.source->deviceTexture = d.colour->deviceTexture;
        d.source->upscale = d.colour->upscale;
        d.source->nativeSize = d.colour->nativeSize;
    }
    if (d.colour != nullptr) {
        // The target found may have another scale than the one asked for; its own scale counts
        // from here on.
        d.scale = d.colour->upscale;
        if (d.depth != nullptr && d.depth->upscale != d.colour->upscale) {
            // The depth buffer follows the frame's scale: a new texture of
            // its native size at the frame's scale.
            d.depth->upscale = 1.0f;
            // The sizes passed are already multiplied, which is why the scale is set to 1 during
            // the resize: 640 by 448 at scale 2 asks for 1280 by 896. The real scale is restored
            // afterwards.
            const float s = std::trunc(d.colour->upscale);
            d.depth->ResizeTexture(static_cast<int>(d.depth->nativeSize.x * s),
                                   static_cast<int>(d.depth->nativeSize.y * s), true, false,
                                   nullptr, false);
            d.depth->upscale = d.colour->upscale;
            d.depth->unitScaleWhileUpscaling = d.colour->unitScaleWhileUpscaling;
        }
        if (GSPsmTable[fpsm].formatClass == 1 &&
            (d.colour->lowAlphaKnown || d.colour->highAlphaKnown)) {
            d.keepAlpha = true;
        }
    }
    if (channelShuffleActive && d.colour != nullptr && d.source != nullptr) {
        // Kept for the next draw, whose frame base is compared with endBlock + 1 above.
        channelShuffle.tbp = d.source->Base();
        channelShuffle.endBlock =
            d.colour->touchSeq < g_gs_draw_counter ? d.colour->UnwrappedLastBlock() : 0x3FFF;
    } else if (!channelShuffleActive) {
        // Outside a channel shuffle endBlock must match no frame: 0xFFFF + 1 is 65536, far above
        // the highest base of 511 * 32 = 16352.
        channelShuffle.endBlock = 0xFFFF;
    }

    // A depth buffer at the frame's own base is looked up once the frame
    // is known; while the frame target is in use the lookup could take that
    // very target over as depth, so the draw then goes without one.
    if (!d.depthIdle && d.depth == nullptr && (!depthLookedUp || zbp == fbp) &&
        d.colour == nullptr) {
        // A draw that writes colour has a frame target by now or has already ended, so this serves
        // draws that use depth alone. The usual case is a depth buffer at the frame's base that
        // the first lookup did not find and for which nothing was made.
        depthReq.upscale = d.scale;
        depthReq.drawRect = d.rect;
        depthReq.keepScale = false;
        d.depth = g_texture_cache->TargetForDraw(depthReq);
        if (d.depth != nullptr) {
            DrawSimplifyDepthTest(d);
        } else if (!makeDepth()) {
            DrawEnded(DrawEnd::NoTarget, true);
            return false;
        }
    }
    if (!DrawTextureShuffleFixups(d)) {
        return false;
    }
    DrawChannelShuffleBookkeeping(d);
    DrawFixTextureWrap(d);
    DrawUploadMipLevels(d);

    // Stored before the check below, so a draw left with no target also replaces the previous
    // draw's pointers. Draws that ended earlier leave these three fields as they were.
    lastDraw.colour = d.colour;
    lastDraw.depth = d.depth;
    lastDraw.rect = d.rect;
    if (d.colour == nullptr && d.depth == nullptr) {
        DrawEnded(DrawEnd::Idle, true);
        return false;
    }
    return true;
}

// Turns the depth test into one that passes everywhere when the target's largest possible depth
// cannot beat the draw's smallest. For a depth target, alphaMaxSeen bounds the top byte of its
// 32-bit depths; other depth formats, and a bound of zero or less, are left alone.
void GSRendererHW::DrawSimplifyDepthTest(DrawPass& d) {
    GSTextureCache::Target* t = d.depth;
    if ((drawZBUF.PSM & 0xF) != 0 || t->alphaMaxSeen <= 0) {
        return;
    }
    const std::uint32_t ztst = static_cast<std::uint32_t>(drawTEST.ZTST);
    const bool zConstant = (vertexTrace.equal & (1u << 18)) != 0;
    // When depth is written, pixels of the same draw also test against each other. Equal depths
    // still pass test 2 (greater or equal), but would fail test 3 (greater), and varying depths
    // could hide one another. Without depth writes neither matters.
    if (!((d.depthMask != 0 && (ztst == 2 || ztst == 3)) || (zConstant && ztst == 2))) {
        return;
    }
    // Every depth the target can hold lies below the draw's.
    const double most = static_cast<double>(t->alphaMaxSeen) * 16777216.0 + 16777215.0;
    const double zmin = static_cast<double>(vertexTrace.minPos[2]);
    if ((ztst == 2 && most <= zmin) || (ztst == 3 && most < zmin)) {
        drawTEST.ZTST = 1;
        // With depth writes masked and the test passing everywhere, the draw has no use for the
        // target. If it does write depth, the target stays and just the test changes.
        if (d.depthMask != 0) {
            d.depth = nullptr;
            d.depthIdle = true;
        }
    }
}

// Fits a draw onto a frame target that starts at another base. A target starting lower in memory
// has the draw moved into it; one starting rows further on is extended upwards. Vertices, scissor,
// rectangles and traced bounds have to move together, since later steps read each of them.
void GSRendererHW::DrawOffsetFrameTarget(DrawPass& d, std::uint32_t frameBase) {
    GSTextureCache::Target* t = d.colour;
    if (t->Base() == frameBase) {
        return;
    }
    const GSPsmInfo& info = GSPsmTable[t->Psm()];
    const int pw = static_cast<int>(info.pageSize[0]);
    const int ph = static_cast<int>(info.pageSize[1]);
    // The distance in pages, split into rows and columns of the target. For a target at block 0,
    // 10 pages wide with pages of 64 by 32, a frame at block 3232 gives p = 101, so dy = 320 and
    // dx = 64. At p = -20, dy is -64 and dx is 0.
    const int p = (static_cast<int>(frameBase) - static_cast<int>(t->Base())) / 32;
    const int w = std::max<int>(static_cast<int>(t->Width()), 1);
    int dy = (p / w) * ph;
    const int dx = (p % w) * pw;
    GSTextureCache::Source* src =
        d.source != nullptr && d.source->showsTargetTexture && d.source->originTarget == t
            ? d.source
            : nullptr;
    if (dy < 0) {
        // The buffer starts above the target: the target grows upwards so
        // that it starts at the draw's base.
        const int up = -dy;
        const float s = t->upscale;
        // Where the old pixels go in the larger texture, in scaled pixels: 64 new rows at scale 2
        // move them down by 128. It is built from the old texture's size, so it must be computed
        // before the resize.
        const GSVector4i keep{
            0, static_cast<int>(static_cast<float>(up) * s), t->deviceTexture->GetWidth(),
            t->deviceTexture->GetHeight() + static_cast<int>(static_cast<float>(up) * s)};
        GIFRegTEX0 rebased = t->regTex0;
        rebased.TBP0 = frameBase;
        t->regTex0 = rebased;
        t->ResizeTexture(t->nativeSize.x, t->nativeSize.y + up, true, true, &keep, true);
        // Rectangles count rows from the target's top, which now lies higher, so the valid, drawn
        // and dirty ones all move down. The last block is recomputed after that, from the new base
        // and rectangles.
        t->validRect.top += up;
        t->validRect.bottom += up;
        t->drawnRect.top += up;
        t->drawnRect.bottom += up;
        for (auto& area : t->dirtyAreas.areas) {
            area.rect.top += up;
            area.rect.bottom += up;
        }
        t->RecomputeLastBlock();
        if (src != nullptr) {
            src->deviceTexture = t->deviceTexture;
            src->originValidRect.top += up;
            src->originValidRect.bottom += up;
        }
        d.requested.y += up;
        // The draw now starts in the target's first row, so its vertices need no vertical move.
        dy = 0;
    }
    if (dx < 0) {
        GIFRegTEX0 moved = t->regTex0;
        moved.TBP0 = static_cast<std::uint32_t>(static_cast<int>(t->Base()) + (dx / pw) * 32);
        t->regTex0 = moved;
    }
    const int ox = std::max(dx, 0);
    if (ox != 0 || dy != 0) {
        // Vertex positions are in sixteenths of a pixel, so a move of 64 pixels adds 1024.
        GSKickVertex* v = curQueue->vertices;
        for (std::uint32_t i = 0; i < curQueue->tail; ++i) {
            v[i].x = static_cast<std::uint16_t>(v[i].x + ox * 16);
            v[i].y = static_cast<std::uint16_t>(v[i].y + dy * 16);
        }
        // The scissor moves too, or it would cut the moved draw at its old place.
        std::int32_t* sc = activeContext->scissorRect;
        sc[0] += ox;
        sc[2] += ox;
        sc[1] += dy;
        sc[3] += dy;
        d.rect =
            GSVector4i{d.rect.left + ox, d.rect.top + dy, d.rect.right + ox, d.rect.bottom + dy};
        hwDrawRect[0] = drawRect[0] = d.rect.left;
        hwDrawRect[1] = drawRect[1] = d.rect.top;
        hwDrawRect[2] = drawRect[2] = d.rect.right;
        hwDrawRect[3] = drawRect[3] = d.rect.bottom;
        // The bounds are not traced again after the move, so they are shifted by hand in whole
        // pixels, not sixteenths.
        vertexTrace.minPos[0] += static_cast<float>(ox);
        vertexTrace.maxPos[0] += static_cast<float>(ox);
        vertexTrace.minPos[1] += static_cast<float>(dy);
        vertexTrace.maxPos[1] += static_cast<float>(dy);
        if (src != nullptr) {
            src->originValidRect =
                GSVector4i{src->originValidRect.left + ox, src->originValidRect.top + dy,
                           src->originValidRect.right + ox, src->originValidRect.bottom + dy};
        }
        // The room left from the draw's new origin: a 640 by 512 target with a move of 64 and 320
        // leaves 576 by 192.
        d.requested = GSVector2i{t->nativeSize.x - ox, t->nativeSize.y - dy};
    }
    const GSVector2i need = GetValidSize(d.source, d.possibleShuffle);
    const bool pageRects = d.rect.width() <= pw && d.rect.height() <= ph;
    if (t->nativeSize.x < need.x || t->nativeSize.y < need.y) {
        t->ResizeTexture(std::max(t->nativeSize.x, need.x), std::max(t->nativeSize.y, need.y), true,
                         false, nullptr, false);
    } else if (NextDrawIsNextPage() || (d.clearKind != 0 && pageRects)) {
        // The rectangle runs from the target's corner to the end of the draw's page: a move of 64
        // and 320 with pages of 64 by 32 gives 128 by 352.
        t->GrowValidRect(GSVector4i{0, 0, ox + pw, dy + ph}, true);
        const GSDrawContextRegs& selected = curEnv.CTXT[curEnv.PRIM.CTXT & 1];
        // The clear has reached the last page of a row and the registers already select the next
        // page, so the first page of the following row is made valid as well. At width 10, that is
        // a move of 576: 576 + 64 = 640.
        if (d.clearKind != 0 && ox + pw >= static_cast<int>(t->Width()) * 64 &&
            selected.FRAME.FBP == drawFRAME.FBP + 1) {
            t->GrowValidRect(GSVector4i{0, ph, pw, dy + 2 * ph}, true);
        }
    }
}

} // namespace OrvexGs
