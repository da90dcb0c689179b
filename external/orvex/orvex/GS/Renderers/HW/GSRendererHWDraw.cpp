// The hardware draw's entry checks and how each draw ends: what a buffered
// GS draw must pass before any texture-cache lookup, and the order of the
// phases that follow.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSHardwareDraw.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "platform/log.h"

#include "GSRendererHWDrawInternal.h"

namespace OrvexGs {

using namespace hw_draw_detail;

namespace {

// A vertex bound in pixels, a little inside the pixel it touches, rounded
// half to even as the host rasteriser's edge rule does.
int roundBound(float v) {
    // A bound moves to the next pixel once its fraction passes about 0.1: 10.0625 gives 10, and
    // 10.125 gives 11.
    return static_cast<int>(std::nearbyint(v + 0.4f));
}

// D of 2 adds nothing, and the product is zero when C selects a FIX of 0 or when A and B are both
// zero.
bool blendGivesZeroColour(GIFRegALPHA a) {
    return a.D == 2 && ((a.C == 2 && a.FIX == 0) || (a.A == 2 && a.B == 2));
}

} // namespace

void GSRendererHW::DrawEnded(DrawEnd end, bool dropDrawOnlySource) {
    lastDraw.end = end;
    if (dropDrawOnlySource) {
        DropDrawOnlySource();
    }
}

void GSRendererHW::DropDrawOnlySource() {
    if (g_texture_cache == nullptr) {
        return;
    }
    // The record's pointer is compared and cleared before the cache lets the source go; afterwards
    // it could point to a freed object.
    if (lastDraw.source != nullptr && lastDraw.source == g_texture_cache->drawOnlySource) {
        lastDraw.source = nullptr;
    }
    g_texture_cache->DropDrawOnlySource();
}

void GSRendererHW::Draw() {
    // The count of device draws runs on across draws, so it is carried over the reset of the
    // record.
    const std::uint32_t deviceDraws = lastDraw.deviceDraws;
    lastDraw = DrawRecord{};
    lastDraw.deviceDraws = deviceDraws;
    if (g_texture_cache == nullptr || g_gs_device == nullptr) {
        return;
    }
    DrawPass d;
    // Each step fills in the pass for the next and returns false once the draw has ended, so a
    // later step runs only if the earlier ones succeeded.
    if (!DrawEntryChecks(d) || !DrawLookupSource(d) || !DrawLookupTargets(d)) {
        // Clears and split draws may have moved the scissor and the buffers.
        RestoreDrawContext(false);
        ForgetGoneSource();
        return;
    }
    DrawKeptDepthPairing(d);
    DrawFitTargets(d);
    // A recognised clear is tried on the device first. If that declines, the draw is configured
    // and executed like others; if configuring fails too, nothing is sent, yet the clean-up below
    // still runs.
    if (!GSConfig.UserHacks_DisableSafeFeatures && d.clearKind != 0 &&
        ClearTargetsDirectly(d.colour, d.depth, d.keepColour || d.keepAlpha, d.keepDepth)) {
        lastDraw.end = DrawEnd::ClearedOnDevice;
    } else if (DrawConfigure(d)) {
        g_gs_device->ExecuteHardwareDraw(setup);
        ++lastDraw.deviceDraws;
        lastDraw.end = DrawEnd::Drawn;
    }
    g_gs_device->ReleaseDepthFloatCopy();
    // The temporary copies can go back only now, because the draw just executed may have read
    // them.
    if (d.hazardCopy != nullptr) {
        GSRecycleTexture(d.hazardCopy);
    }
    if (d.dateTemp != nullptr) {
        GSRecycleTexture(d.dateTemp);
    }
    DrawKeptDepthAfter(d);
    DrawComplete(d);
    DrawDropOverlappedTargets(d);
    if (channelShuffleActive && d.colour != nullptr && !d.colourIdle) {
        // The sequence goes on from the target the shuffle writes.
        channelShuffle.startFbp = d.colour->Base();
    }
    RestoreDrawContext(false);
    ForgetGoneSource();
}

// Draw calls this on both exits that follow its lookups. The source is looked up by its address
// alone, so a pointer to an object already gone is not followed.
void GSRendererHW::ForgetGoneSource() {
    // The draw's own writes may have taken its source out of the cache.
    if (lastDraw.source != nullptr &&
        (g_texture_cache == nullptr ||
         g_texture_cache->sources.allSources.count(
             const_cast<GSTextureCache::Source*>(lastDraw.source)) == 0)) {
        lastDraw.source = nullptr;
    }
}

bool GSRendererHW::DrawEntryChecks(DrawPass& d) {
    // The checks below change these copies of the registers, so they must be taken first.
    // activeContext keeps the values the game set, and some comparisons rely on that.
    CopyDrawRegisters();
    const GIFRegPRIM prim = activeEnv->PRIM;
    const int cls = vertexTrace.primClass;
    const GSVertexBounds& vt = vertexTrace;

    // A lone point at the origin in colour 0, sent between other kinds of
    // primitive, is a marker the game leaves, not a picture.
    if (prim.PRIM == 0 && curEnv.PRIM.PRIM != 0 && static_cast<int>(vt.minPos[0]) == 0 &&
        static_cast<int>(vt.minPos[1]) == 0 && static_cast<int>(vt.maxPos[0]) == 0 &&
        static_cast<int>(vt.maxPos[1]) == 0 && (vt.equal & 0xFFFFu) == 0xFFFFu &&
        std::clamp(vt.maxColour[0], 0, 255) == 0 && std::clamp(vt.maxColour[1], 0, 255) == 0 &&
        std::clamp(vt.maxColour[2], 0, 255) == 0 && std::clamp(vt.maxColour[3], 0, 255) == 0) {
        DrawEnded(DrawEnd::DummyPoint, false);
        return false;
    }

    // An absorbed draw must leave before the reset below, or the running shuffle would lose its
    // target and rectangle. The reset spares startFbp, tbp and endBlock, which
    // DrawContinuesChannelShuffle looks after itself.
    if (DrawContinuesChannelShuffle()) {
        DrawEnded(DrawEnd::ShuffleContinued, false);
        return false;
    }
    channelShuffle.target = nullptr;
    channelShuffle.pageCount = 0;
    channelShuffle.flags = 0;
    channelShuffle.rect = GSVector4i{};

    if (cls == 3 || cls == 2) {
        const TextureShuffleResult r = ClassifyTextureShuffle(cls == 2);
        shuffleKind = r.kind;
        shuffleChannels = r.channels;
        shuffleSpecial = r.special;
    } else {
        // Points and lines cannot be texture shuffles; clearing the fields keeps an earlier draw's
        // result from applying to this one.
        shuffleKind = 0;
        shuffleChannels = 0;
        shuffleSpecial = false;
    }
    lastDraw.shuffleKind = shuffleKind;

    // The low format digit 1 covers the 24-bit formats 0x01 and 0x31, which store no alpha to
    // test.
    if ((drawFRAME.PSM & 0xF) == 1 && activeContext->TEST.DATE) {
        DrawEnded(DrawEnd::DateOn24Bit, false);
        return false;
    }

    d.frameMask = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    // Depth counts as masked when ZMSK is set, when ZTE is off, or when the alpha test never
    // passes and its failure mode is not 2, depth only.
    d.depthMask = (drawZBUF.ZMSK || !drawTEST.ZTE ||
                   (drawTEST.ATE && drawTEST.ATST == 0 && drawTEST.AFAIL != 2))
                      ? 0xFFFFFFFFu
                      : 0u;

    GSTexture* gpuClut = nullptr;
    if (prim.TME && GSPsmTable[drawTEX0.PSM].paletteSize != 0) {
        gpuClut = mem.clut().ReadForTexture(drawTEX0, drawTEXA);
        if (gpuClut != nullptr) {
            // The colours live on the GPU: the palette's alpha is unknown.
            vertexTrace.alphaRangeValid = false;
            CalcAlphaRange(0, 255);
        }
    }
    if (g_texture_cache != nullptr) {
        // This is stored even when null, so a palette from an earlier draw does not linger in the
        // cache.
        g_texture_cache->gpuClut = gpuClut;
    }

    if (drawTEST.ATE) {
        // The depth mask travels as an int, 0 or -1, and is widened back afterwards because the
        // call may change it. When the call succeeds, the masks alone express the alpha test and
        // it can be switched off.
        int zm = d.depthMask != 0 ? -1 : 0;
        if (TryAlphaTest(d.frameMask, zm)) {
            drawTEST.ATE = 0;
        }
        d.depthMask = zm != 0 ? 0xFFFFFFFFu : 0u;
    }
    if (NeedsCoverageAA1() && drawTEST.ATE && drawTEST.ATST > 1) {
        // Coverage replaces alpha, so every fragment carries 128.
        const unsigned aref = static_cast<unsigned>(drawTEST.AREF);
        const unsigned atst = static_cast<unsigned>(drawTEST.ATST);
        // The test is first set to never and then dropped if 128 passes. With ATST 6 (greater) and
        // AREF 100 it passes, so ATE goes off; with AREF 200 it fails, so each pixel takes the
        // AFAIL path.
        drawTEST.ATST = 0;
        const bool pass = (atst == 2 && 128 < aref) || (atst == 3 && 128 <= aref) ||
                          (atst == 4 && aref == 128) || (atst == 5 && 128 >= aref) ||
                          (atst == 6 && 128 > aref) || (atst == 7 && aref != 128);
        if (pass) {
            drawTEST.ATE = 0;
        }
    }
    // The masks go back into the register copies before the idle checks, which must see the result
    // of the alpha test.
    drawFRAME.FBMSK = d.frameMask;
    drawZBUF.ZMSK = d.depthMask != 0 ? 1 : 0;

    // The order matters here: depthIdle needs both values computed before it. Depth is idle when
    // it is not written and its test either passes everywhere or guards a colour that is not
    // written.
    d.colourIdle = !drawTEST.DATE && !DrawChangesFrame();
    d.depthPasses = DepthTestAlwaysPasses();
    d.depthIdle = d.depthMask != 0 && (d.depthPasses || d.colourIdle);
    if (d.depthIdle || d.depthPasses) {
        drawTEST.ZTST = 1;
    }
    if (d.colourIdle && d.depthIdle) {
        DrawEnded(DrawEnd::Idle, false);
        return false;
    }

    if (!d.colourIdle) {
        // This comes after the idle check, so a draw that changes nothing does not force the kept
        // texture to be resolved.
        DrawResolveColclip();
    }

    d.texturedSprite = prim.TME && cls == 3;

    GSVector4i r{roundBound(vt.minPos[0]), roundBound(vt.minPos[1]), roundBound(vt.maxPos[0]),
                 roundBound(vt.maxPos[1])};
    // Right and bottom are exclusive, so a draw with both bounds at 5 would be empty; widening it
    // to 5 to 6 keeps thin lines and points alive.
    if (r.right == r.left) {
        ++r.right;
    }
    if (r.bottom == r.top) {
        ++r.bottom;
    }
    d.unclippedRect = r;
    const std::int32_t* sc = activeContext->scissorRect;
    d.rect = intersect(r, GSVector4i{sc[0], sc[1], sc[2], sc[3]});
    lastDraw.rect = d.rect;
    if (rectEmpty(d.rect)) {
        DrawEnded(DrawEnd::OutsideScissor, false);
        return false;
    }
    // drawRect carries the rectangle to the merge and split steps, which may change it; d.rect is
    // read back from it after each of them.
    drawRect[0] = d.rect.left;
    drawRect[1] = d.rect.top;
    drawRect[2] = d.rect.right;
    drawRect[3] = d.rect.bottom;

    // FBP counts pages of 32 blocks, while texture bases count blocks: FBP 10 is block 320.
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    if (!d.colourIdle) {
        g_texture_cache->InvalidateSharpShimmerRows(
            fbp, fbw, static_cast<std::uint32_t>(drawFRAME.PSM), d.rect);
    }
    // The depth buffer has no width of its own and shares the frame's. Its format field holds only
    // the low digit, so 0x30 is added: 1 becomes 0x31.
    if (!d.depthIdle && !drawZBUF.ZMSK) {
        g_texture_cache->InvalidateSharpShimmerRows(
            static_cast<std::uint32_t>(drawZBUF.ZBP) * 32, fbw,
            static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30, d.rect);
    }

    const GIFRegALPHA alpha = activeContext->ALPHA;
    if (!prim.TME) {
        textureUsed = false;
    } else if (BlendWritesColour() && blendGivesZeroColour(alpha) && !drawTEX0.TCC) {
        // The blend turns the colour to zero whatever the texture holds, and without TCC the
        // texture's alpha is not used either.
        textureUsed = false;
    } else if (d.colourIdle && (!drawTEST.ATE || drawTEST.ATST < 2)) {
        // No colour is written, and the alpha test is off, never or always, so no texel can affect
        // the result.
        textureUsed = false;
    } else {
        textureUsed = true;
    }

    if (textureUsed && DrawableInLocalMemory(d) && ShuffleNeedsLocalMemory(d)) {
        DrawSpritesInLocalMemory(d);
        DrawEnded(DrawEnd::LocalMemory, false);
        return false;
    }

    GSClearDrawInputs ci;
    FillClearInputs(ci);
    d.clearKind = GSClassifyClear(ci);
    lastDraw.clearKind = d.clearKind;
    if (!GSConfig.UserHacks_DisableSafeFeatures && d.clearKind != 0) {
        // The merges are tried in turn, and the shared-base step runs only if neither of them took
        // the draw.
        if (!MergeStripedFrameDepthClear(d.colourIdle, d.depthIdle) &&
            !MergeSplitFrameDepthClear(d.colourIdle, d.depthIdle)) {
            ResolveSharedBaseClear(d.colourIdle, d.depthIdle,
                                   GSPsmChannelMask(static_cast<std::uint32_t>(drawFRAME.PSM)));
        }
        // The merges may have made one sprite of the draw.
        d.rect = GSVector4i{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
    }

    // The overlap class is that of the primitives themselves: the
    // rectangle kept for the configuration steps is set after it.
    hwDrawRect[0] = hwDrawRect[1] = hwDrawRect[2] = hwDrawRect[3] = 0;
    ClassifyOverlap();
    hwDrawRect[0] = d.rect.left;
    hwDrawRect[1] = d.rect.top;
    hwDrawRect[2] = d.rect.right;
    hwDrawRect[3] = d.rect.bottom;
    // Primitives that do not overlap can still leave old pixels showing if some are discarded or
    // fail the depth test, so all three conditions are needed before mayOverlap is cleared.
    if (overlapKind == 3 && !GSMayDiscardPixels(activeEnv->SCANMSK.MSK, drawTEST.U64) &&
        d.depthPasses) {
        d.mayOverlap = false;
        // Old depth is not needed when depth is idle, or when each covered pixel gets a new value:
        // mask clear, test on and able to pass, no alpha test.
        d.keepDepth = !(d.depthIdle ||
                        (!drawZBUF.ZMSK && drawTEST.ZTE && drawTEST.ZTST != 0 && !drawTEST.ATE));
    } else {
        d.mayOverlap = true;
        d.keepDepth = true;
    }

    const std::uint32_t tbp = static_cast<std::uint32_t>(drawTEX0.TBP0);
    const std::uint32_t last =
        lastBlockUnwrapped(fbp, fbw, static_cast<std::uint32_t>(drawFRAME.PSM), d.rect);
    // Only the texture's base is checked: with a frame from block 0x1000 up to 0x1400, a texture
    // at 0x1200 lies inside. Such a draw reads the old colour, so it must be kept even if it will
    // be overwritten.
    d.textureInFrame = textureUsed && fbp <= tbp && tbp < last;
    d.keepColour = !d.colourIdle && (!OverwritesAllColour() || d.mayOverlap || d.textureInFrame);
    const bool stores24 = GSPsmTable[drawTEX0.PSM].formatClass == 1;
    // A 24-bit texture takes no alpha from the frame it overlaps, so in that case the old alpha
    // may still be discarded.
    d.keepAlpha = !d.colourIdle &&
                  !(OverwritesAllAlpha() && !d.mayOverlap && (!d.textureInFrame || stores24));

    // The reason for stopping is already recorded when this returns false.
    if (!DrawStartsShuffleOrCollectsClear(d)) {
        return false;
    }
    if (splitPages != 0) {
        ApplySplitDraw();
        d.rect = GSVector4i{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
    }
    if (!GSConfig.UserHacks_DisableSafeFeatures && d.clearKind != 0) {
        return DrawClearHandling(d);
    }
    return true;
}

void GSRendererHW::DrawResolveColclip() {
    const GIFRegFRAME f(setup.colclip_frame);
    const bool tme = activeEnv->PRIM.TME != 0;
    // The kept colclip texture can stay while draws go on to the same frame, unless this draw also
    // samples that frame. FBP is in pages and TBP0 in blocks, hence the factor of 32.
    if (f.FBP == drawFRAME.FBP && !(tme && static_cast<std::uint32_t>(f.FBP) * 32 ==
                                               static_cast<std::uint32_t>(drawTEX0.TBP0))) {
        return;
    }
    auto* hw = dynamic_cast<GSHardwareDrawDevice*>(g_gs_device);
    if (hw == nullptr || hw->KeptColclipTarget() == nullptr) {
        return;
    }
    // This is a reference to the device's own slot, so setting it to null at the end makes the
    // device forget the texture.
    GSTexture*& colclip = hw->KeptColclipTarget();
    GIFRegTEX0 t;
    t.TBP0 = static_cast<std::uint32_t>(f.FBP) * 32;
    t.TBW = static_cast<std::uint32_t>(f.FBW);
    t.PSM = static_cast<std::uint32_t>(f.PSM);
    GSTextureCache::DrawRequest req;
    req.tex0 = t;
    // A one-pixel request is enough to find the frame's target, and both keep flags ask for its
    // present contents to survive the lookup.
    req.size = GSVector2i{1, 1};
    req.upscale = UpscaleMultiplier();
    req.kind = kColourKind;
    req.used = true;
    req.writeMask = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    req.keepColour = req.keepAlpha = true;
    req.drawRect = GSVector4i{0, 0, 1, 1};
    req.shuffle = true;
    GSTextureCache::Target* target = g_texture_cache->TargetForDraw(req);
    if (target == nullptr) {
        logDev("HW: Error resolving colclip texture for pre-draw resolve");
        return;
    }
    const GSVector4i& a = setup.colclip_update_area;
    const GSVector2i size = colclip->GetSize();
    // The same area is given twice: as fractions of the texture for the source and in pixels for
    // the destination. A left edge of 64 in a 640-wide texture is 0.1.
    const GSVector4 src{static_cast<float>(a.left) / static_cast<float>(size.x),
                        static_cast<float>(a.top) / static_cast<float>(size.y),
                        static_cast<float>(a.right) / static_cast<float>(size.x),
                        static_cast<float>(a.bottom) / static_cast<float>(size.y)};
    const GSVector4 dst{static_cast<float>(a.left), static_cast<float>(a.top),
                        static_cast<float>(a.right), static_cast<float>(a.bottom)};
    g_gs_device->StretchRect(colclip, src, target->deviceTexture, dst,
                             GSMakeConvertConfig(ShaderConvert::COLCLIP_RESOLVE, 0xF, false, false),
                             false);
    // The texture goes back only after the copy has read it, and the slot is then cleared so it is
    // not resolved twice.
    g_gs_device->ReturnToPool(colclip);
    colclip = nullptr;
}

} // namespace OrvexGs
