// The hardware draw's entry checks and its source and target lookups: what
// a buffered GS draw needs before it can be configured for the device.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSHardwareDraw.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/common/Log.h"

namespace OrvexGs {

namespace {

constexpr int kColourKind = 0;
constexpr int kDepthKind = 1;

bool rectEmpty(const GSVector4i& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

GSVector4i intersect(const GSVector4i& a, const GSVector4i& b) {
    return GSVector4i{std::max(a.left, b.left), std::max(a.top, b.top),
                      std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// A vertex bound in pixels, a little inside the pixel it touches, rounded
// half to even as the host rasteriser's edge rule does.
int roundBound(float v) {
    return static_cast<int>(std::nearbyint(v + 0.4f));
}

// The block of `rect`'s last pixel, counted past the end of memory when the
// rectangle wraps there.
std::uint32_t lastBlockUnwrapped(std::uint32_t base, std::uint32_t bw, std::uint32_t psm,
                                 const GSVector4i& rect) {
    const std::uint32_t last = GSLocalMemory::RectLastBlock(base, bw, psm, rect);
    return last < base ? last + 0x4000 : last;
}

// Depth writes happen at all: the alpha test does not throw them away, the
// test can pass and the buffer is not masked.
bool depthReallyWritten(GIFRegTEST t, GIFRegZBUF z) {
    const bool atNever = t.ATE && t.ATST == 0 && t.AFAIL != 2;
    return !atNever && t.ZTST != 0 && !z.ZMSK && t.ZTE;
}

bool blendGivesZeroColour(GIFRegALPHA a) {
    return a.D == 2 && ((a.C == 2 && a.FIX == 0) || (a.A == 2 && a.B == 2));
}

} // namespace

void GSRendererHW::FillDrawQueries() {
    GSTextureCache::SourceDrawQueries& q = g_texture_cache->drawQueries;
    q.frameBase = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    q.depthBase = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    q.fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    q.upscaleOffsetBias = GSState::UpscaleOffsetBias(*this);
    q.transfers = &transfers;
    q.isTargetWrittenByDraw = [this](std::uint32_t base, bool frameOnly) {
        const std::uint32_t texMask = GSPsmChannelMask(static_cast<std::uint32_t>(drawTEX0.PSM));
        const bool frameHit =
            base == static_cast<std::uint32_t>(drawFRAME.FBP) * 32 &&
            (GSPsmChannelMask(static_cast<std::uint32_t>(drawFRAME.PSM)) & texMask) != 0;
        const bool depthHit =
            base == static_cast<std::uint32_t>(drawZBUF.ZBP) * 32 &&
            (GSPsmChannelMask(static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30) & texMask) != 0;
        if (!frameHit && !depthHit) {
            return false;
        }
        const bool colourWritten = drawTEST.DATE || DrawChangesFrame();
        bool depthUnused;
        if (drawZBUF.ZMSK || !drawTEST.ZTE) {
            const std::uint32_t zmask =
                GSFineDepthMask(static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30);
            const bool constantHigh =
                (vertexTrace.equal & (1u << 18)) != 0 && vertexTrace.minPos[2] >= zmask;
            depthUnused = drawTEST.ZTST < 2 || (drawTEST.ZTST == 2 && constantHigh) ||
                          !colourWritten || drawZBUF.ZMSK || !drawTEST.ZTE;
        } else if (!colourWritten) {
            depthUnused = false;
        } else if (drawZBUF.ZBP != drawFRAME.FBP) {
            depthUnused = false;
        } else {
            const std::uint32_t fm = GSPsmTable[drawFRAME.PSM].pixelMask;
            depthUnused = !(activeEnv->PRIM.TME || drawZBUF.ZMSK ||
                            (static_cast<std::uint32_t>(drawFRAME.FBMSK) & fm) != 0 ||
                            !drawTEST.ZTE);
        }
        return (frameHit && colourWritten) || (depthHit && !depthUnused && !frameOnly);
    };
    q.drawWritesTextureChannels = [this](std::uint32_t psm) {
        if (!drawTEST.DATE && !DrawChangesFrame()) {
            return false;
        }
        return (GSWrittenChannelMask(static_cast<std::uint32_t>(drawFRAME.PSM),
                                     static_cast<std::uint32_t>(drawFRAME.FBMSK)) &
                GSPsmChannelMask(psm)) != 0;
    };
    q.looksLikeChannelShuffle = [this](const GSTextureCache::Target*) {
        return IsChannelShuffleDraw();
    };
    q.invalidateTargetsAt = [](std::uint32_t base, std::uint32_t psm, std::uint32_t fbmsk) {
        g_texture_cache->InvalidateTargetAt(kColourKind, base, psm, fbmsk, true);
        g_texture_cache->InvalidateTargetAt(kDepthKind, base, psm, fbmsk, true);
    };
    q.mipLevelTex0 = [this](int level) { return MipLevelTEX0(level); };
}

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
    if (lastDraw.source != nullptr && lastDraw.source == g_texture_cache->drawOnlySource) {
        lastDraw.source = nullptr;
    }
    g_texture_cache->DropDrawOnlySource();
}

void GSRendererHW::Draw() {
    const std::uint32_t deviceDraws = lastDraw.deviceDraws;
    lastDraw = DrawRecord{};
    lastDraw.deviceDraws = deviceDraws;
    if (g_texture_cache == nullptr || g_gs_device == nullptr) {
        return;
    }
    DrawPass d;
    if (!DrawEntryChecks(d) || !DrawLookupSource(d) || !DrawLookupTargets(d)) {
        // Clears and split draws may have moved the scissor and the buffers.
        RestoreDrawContext(false);
        ForgetGoneSource();
        return;
    }
    DrawKeptDepthPairing(d);
    DrawFitTargets(d);
    if (!GSConfig.UserHacks_DisableSafeFeatures && d.clearKind != 0 &&
        ClearTargetsDirectly(d.colour, d.depth, d.keepColour || d.keepAlpha, d.keepDepth)) {
        lastDraw.end = DrawEnd::ClearedOnDevice;
    } else if (DrawConfigure(d)) {
        g_gs_device->ExecuteHardwareDraw(setup);
        ++lastDraw.deviceDraws;
        lastDraw.end = DrawEnd::Drawn;
    }
    g_gs_device->ReleaseDepthFloatCopy();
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
        shuffleKind = 0;
        shuffleChannels = 0;
        shuffleSpecial = false;
    }
    lastDraw.shuffleKind = shuffleKind;

    if ((drawFRAME.PSM & 0xF) == 1 && activeContext->TEST.DATE) {
        DrawEnded(DrawEnd::DateOn24Bit, false);
        return false;
    }

    d.frameMask = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    d.depthMask = (drawZBUF.ZMSK || !drawTEST.ZTE ||
                   (drawTEST.ATE && drawTEST.ATST == 0 && drawTEST.AFAIL != 2))
                      ? 0xFFFFFFFFu
                      : 0u;

    if (prim.TME && GSPsmTable[drawTEX0.PSM].paletteSize != 0) {
        mem.clut().Read32(drawTEX0, drawTEXA);
    }

    if (drawTEST.ATE) {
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
        drawTEST.ATST = 0;
        const bool pass = (atst == 2 && 128 < aref) || (atst == 3 && 128 <= aref) ||
                          (atst == 4 && aref == 128) || (atst == 5 && 128 >= aref) ||
                          (atst == 6 && 128 > aref) || (atst == 7 && aref != 128);
        if (pass) {
            drawTEST.ATE = 0;
        }
    }
    drawFRAME.FBMSK = d.frameMask;
    drawZBUF.ZMSK = d.depthMask != 0 ? 1 : 0;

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
        DrawResolveColclip();
    }

    d.texturedSprite = prim.TME && cls == 3;

    GSVector4i r{roundBound(vt.minPos[0]), roundBound(vt.minPos[1]), roundBound(vt.maxPos[0]),
                 roundBound(vt.maxPos[1])};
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
    drawRect[0] = d.rect.left;
    drawRect[1] = d.rect.top;
    drawRect[2] = d.rect.right;
    drawRect[3] = d.rect.bottom;

    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    if (!d.colourIdle) {
        g_texture_cache->InvalidateSharpShimmerRows(
            fbp, fbw, static_cast<std::uint32_t>(drawFRAME.PSM), d.rect);
    }
    if (!d.depthIdle && !drawZBUF.ZMSK) {
        g_texture_cache->InvalidateSharpShimmerRows(
            static_cast<std::uint32_t>(drawZBUF.ZBP) * 32, fbw,
            static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30, d.rect);
    }

    const GIFRegALPHA alpha = activeContext->ALPHA;
    if (!prim.TME) {
        textureUsed = false;
    } else if (BlendWritesColour() && blendGivesZeroColour(alpha) && !drawTEX0.TCC) {
        textureUsed = false;
    } else if (d.colourIdle && (!drawTEST.ATE || drawTEST.ATST < 2)) {
        textureUsed = false;
    } else {
        textureUsed = true;
    }

    GSClearDrawInputs ci;
    FillClearInputs(ci);
    d.clearKind = GSClassifyClear(ci);
    lastDraw.clearKind = d.clearKind;
    if (!GSConfig.UserHacks_DisableSafeFeatures && d.clearKind != 0) {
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
    if (overlapKind == 3 && !GSMayDiscardPixels(activeEnv->SCANMSK.MSK, drawTEST.U64) &&
        d.depthPasses) {
        d.mayOverlap = false;
        d.keepDepth = !(d.depthIdle || (!drawZBUF.ZMSK && drawTEST.ZTE && drawTEST.ZTST != 0 &&
                                        !drawTEST.ATE));
    } else {
        d.mayOverlap = true;
        d.keepDepth = true;
    }

    const std::uint32_t tbp = static_cast<std::uint32_t>(drawTEX0.TBP0);
    const std::uint32_t last =
        lastBlockUnwrapped(fbp, fbw, static_cast<std::uint32_t>(drawFRAME.PSM), d.rect);
    d.textureInFrame = textureUsed && fbp <= tbp && tbp < last;
    d.keepColour = !d.colourIdle && (!OverwritesAllColour() || d.mayOverlap || d.textureInFrame);
    const bool stores24 = GSPsmTable[drawTEX0.PSM].formatClass == 1;
    d.keepAlpha = !d.colourIdle && !(OverwritesAllAlpha() && !d.mayOverlap &&
                                     (!d.textureInFrame || stores24));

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

bool GSRendererHW::DrawLookupSource(DrawPass& d) {
    lodMin = lodMax = 0;
    if (!textureUsed) {
        return true;
    }
    const GIFRegPRIM prim = activeEnv->PRIM;
    d.levelTex0 = drawTEX0;
    d.levelClamp = drawCLAMP;
    if (IsMipmapping()) {
        const GIFRegTEX1 tex1 = activeContext->TEX1;
        const int mxl = std::min<int>(static_cast<int>(tex1.MXL), 6);
        const int k = static_cast<int>(static_cast<std::int32_t>(tex1.K << 20) >> 20);
        const int kLevel = (k + 8) >> 4;
        const float t = vertexTrace.lodMin;
        int level;
        bool asIs;
        if (static_cast<int>(t) >= mxl) {
            level = mxl;
            asIs = true;
        } else {
            level = kLevel;
            asIs = tex1.LCM == 1;
        }
        if (!prim.FST && !asIs) {
            if (tex1.MMIN & 1) {
                lodMin = static_cast<int>(std::floor(t));
            } else {
                const float extra = vertexTrace.lodMax > std::ceil(t) ? 0.01f : 0.0f;
                lodMin = static_cast<int>(std::round(t + 0.0625f + extra));
            }
            lodMax = static_cast<int>(std::ceil(vertexTrace.lodMax));
            lodMin = std::max(lodMin, 0);
            lodMax = std::max(lodMax, 0);
        } else {
            lodMin = lodMax = std::max(level, 0);
        }
        lodMin = std::min(lodMin, mxl);
        lodMax = std::min(lodMax, mxl);
        if (lodMin != 0) {
            d.levelTex0 = MipLevelTEX0(lodMin);
        }
        d.mipRange[0] = lodMin;
        d.mipRange[1] = mipmapOption ? mxl : lodMin;
        d.levelClamp.MINU = drawCLAMP.MINU >> lodMin;
        d.levelClamp.MAXU = drawCLAMP.MAXU >> lodMin;
        d.levelClamp.MINV = drawCLAMP.MINV >> lodMin;
        d.levelClamp.MAXV = drawCLAMP.MAXV >> lodMin;
        const float f = std::ldexp(1.0f, -lodMin);
        for (int i = 0; i < 3; ++i) {
            vertexTrace.minTex[i] *= f;
            vertexTrace.maxTex[i] *= f;
        }
    }
    const bool linear = (vertexTrace.filter & 8) != 0;
    d.region = TextureUsageRect(d.levelTex0, d.levelClamp, linear, false);

    // Which parts of the texture the draw really uses.
    const GIFRegALPHA alpha = activeContext->ALPHA;
    const std::uint32_t texPsm = static_cast<std::uint32_t>(drawTEX0.PSM);
    const GSPsmInfo& tf = GSPsmTable[texPsm];
    const std::uint32_t tfx = static_cast<std::uint32_t>(drawTEX0.TFX);
    const std::int32_t* mc = vertexTrace.maxColour;
    const bool alphaExpansion = tf.formatClass != 0 && tf.paletteSize == 0 && drawTEXA.AEM &&
                                ((BlendWritesColour() && alpha.C == 0) || OverwritesAllAlpha());
    const bool texColourUsed =
        tfx == 1 || mc[0] > 0 || mc[1] > 0 || mc[2] > 0 || ((tfx == 2 || tfx == 3) && mc[3] > 0);
    const bool texAlphaUsed = !(tfx == 0 && mc[3] <= 0);
    const std::uint32_t frameChannels =
        GSWrittenChannelMask(static_cast<std::uint32_t>(drawFRAME.PSM), d.frameMask);
    const bool blendKeepsTexColour =
        !prim.ABE || (BlendWritesColour() && BlendUsesSourceColour());
    d.needsColour = alphaExpansion ||
                    (texColourUsed && blendKeepsTexColour && (frameChannels & 7) != 0);
    d.needsAlpha = activeContext->TEX0.TCC && texAlphaUsed &&
                   ((BlendWritesColour() && BlendUsesSourceAlpha()) ||
                    (drawTEST.ATE && drawTEST.ATST > 1) || (frameChannels & 8) != 0);
    const std::uint32_t texChannels = GSPsmChannelMask(texPsm);
    const bool colourUsed = (texChannels & 7) != 0 && d.needsColour;
    const bool alphaUsed = (texChannels == 8 && (d.needsColour || d.needsAlpha)) ||
                           ((texChannels & 8) != 0 && d.needsAlpha);
    if (!d.colourIdle) {
        d.textureShuffle = DrawLooksLikeTextureShuffle(d);
    }
    if (!colourUsed && !alphaUsed) {
        textureUsed = false;
        d.possibleShuffle = false;
        if (d.textureInFrame) {
            d.keepColour = !d.colourIdle && (!OverwritesAllColour() || d.mayOverlap);
            d.keepAlpha = !d.colourIdle && (!OverwritesAllAlpha() || d.mayOverlap);
        }
        return true;
    }
    d.possibleShuffle = !d.colourIdle && (d.textureShuffle || IsChannelShuffleDraw());
    lastDraw.possibleShuffle = d.possibleShuffle;

    FillDrawQueries();
    const std::uint32_t frameWord = static_cast<std::uint32_t>(drawFRAME.U64);
    // A copy the game makes of the rows it is about to read, sharp where
    // the upscaled target would shimmer.
    const std::uint32_t cls = vertexTrace.primClass;
    if (prim.FST && (cls == 2 || cls == 3) && !linear && tf.isDepth == 0 && drawCLAMP.WMS < 2 &&
        drawCLAMP.WMT < 2) {
        d.source = g_texture_cache->LookupSharpShimmerSource(d.levelTex0, drawTEXA, d.region.rect);
    }
    if (d.source == nullptr && tf.isDepth != 0) {
        d.source = g_texture_cache->FindDepthTextureSource(
            false, d.levelTex0, drawTEXA, d.levelClamp, d.region.rect, d.possibleShuffle, linear,
            frameWord, d.needsColour, d.needsAlpha, tf.paletteSize != 0);
    } else if (d.source == nullptr) {
        d.source = g_texture_cache->FindTextureSource(
            false, d.levelTex0, drawTEXA, d.levelClamp, d.region.rect, d.mipRange,
            d.possibleShuffle, linear, frameWord, d.needsColour, d.needsAlpha);
    }
    lastDraw.source = d.source;
    lastDraw.drawOnlySource = d.source != nullptr && d.source == g_texture_cache->drawOnlySource;
    if (d.source == nullptr) {
        DrawEnded(DrawEnd::NoSource, true);
        return false;
    }
    DrawNarrowShuffleAndMasks(d);
    lastDraw.possibleShuffle = d.possibleShuffle;
    if (d.colourIdle && d.depthIdle) {
        DrawEnded(DrawEnd::Idle, true);
        return false;
    }
    return true;
}

void GSRendererHW::DrawEndsInPageSequence(DrawPass& d) {
    // The sequence's last draw does the whole; what this one would write
    // in its own texture's memory is stale from now on.
    if (static_cast<std::uint32_t>(drawFRAME.FBP) * 32 == static_cast<std::uint32_t>(drawTEX0.TBP0)) {
        g_texture_cache->InvalidateWrittenArea(activeContext->frameTable, d.rect, false);
    }
    DrawEnded(DrawEnd::PageSequence, true);
}

void GSRendererHW::DrawShowNewTargetThroughSource(DrawPass& d, std::uint32_t frameLast) {
    GSTextureCache::Source* src = d.source;
    GSTextureCache::Target* t = d.colour;
    if (src == nullptr || src->originTarget != nullptr || src->targetDerived ||
        t->deviceTexture == nullptr) {
        return;
    }
    const std::uint32_t base = src->Base();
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

void GSRendererHW::DrawNarrowShuffleAndMasks(DrawPass& d) {
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const GSTextureCache::Target* st = d.source->originTarget;
    if (st != nullptr) {
        const std::uint32_t frameLast = lastBlockUnwrapped(fbp, fbw, fpsm, d.rect);
        d.sourceOverlapsFrame = (st->Base() <= fbp && fbp <= st->UnwrappedLastBlock()) ||
                                (fbp <= st->Base() && st->Base() <= frameLast);
    }
    // A shuffle reads 16-bit pixels, or the frame's own memory through a
    // 16-bit target; other draws only look like one, but for a masked
    // shuffle of the frame's own base and 16-bit sprites under a region.
    if (d.possibleShuffle) {
        const bool texture16 = GSPsmTable[drawTEX0.PSM].bitsPerPixel == 16;
        const bool kept = (texture16 || d.sourceOverlapsFrame) &&
                          (st == nullptr || GSPsmTable[st->Psm()].bitsPerPixel == 16);
        const bool maskedOwnBase = d.textureShuffle && drawFRAME.FBMSK != 0 &&
                                   static_cast<std::uint32_t>(drawTEX0.TBP0) == fbp;
        const bool regionSprites =
            vertexTrace.primClass == 3 && GSPsmTable[fpsm].bitsPerPixel == 16 &&
            SourceRegionFromClamp(d.levelTex0, d.levelClamp).bits != 0;
        d.possibleShuffle = kept || maskedOwnBase || regionSprites;
    }

    // What the source's alpha says about the alpha test, now it is known.
    if (!IsChannelShuffleDraw() && d.source->alphaRangeKnown) {
        CalcAlphaRange(d.source->alphaMin, d.source->alphaMax);
        std::uint32_t fm = static_cast<std::uint32_t>(drawFRAME.FBMSK);
        int zm = (drawZBUF.ZMSK || !drawTEST.ZTE ||
                  (drawTEST.ATE && drawTEST.ATST == 0 && drawTEST.AFAIL != 2))
                     ? -1
                     : 0;
        if (drawTEST.ATE && TryAlphaTest(fm, zm)) {
            drawTEST.ATE = 0;
            drawFRAME.FBMSK = fm;
            drawZBUF.ZMSK = zm != 0 ? 1 : 0;
            d.frameMask = fm;
            d.depthMask = zm != 0 ? 0xFFFFFFFFu : 0u;
            d.colourIdle = !drawTEST.DATE && !DrawChangesFrame();
        }
    }
    const std::uint32_t frameChannels = GSPsmTable[fpsm].pixelMask;
    if ((d.depthMask != 0 && d.depthPasses) || (d.colourIdle && d.depthMask != 0) ||
        (drawFRAME.FBP == drawZBUF.ZBP && !activeEnv->PRIM.TME && d.depthMask == 0 &&
         (d.frameMask & frameChannels) == 0 && !drawTEST.ZTE)) {
        d.depthIdle = true;
    }
}

bool GSRendererHW::DrawLookupTargets(DrawPass& d) {
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t zbp = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const GSTextureCache::Target* srcTarget =
        d.source != nullptr ? d.source->originTarget : nullptr;

    const GSVector2i valid = GetValidSize(d.source, d.possibleShuffle);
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
        if (d.scale <= 1.0f || d.scaleAnswer < 1) {
            const bool plainCopy = vt.minTex[0] == vt.minPos[0] && vt.minTex[1] == vt.minPos[1] &&
                                   vt.maxTex[0] == vt.maxPos[0] && vt.maxTex[1] == vt.maxPos[1];
            const bool narrow = static_cast<int>(fbw) * 64 <= DisplayCircuits().Resolution(-1).x / 2;
            if (d.scaleAnswer == -1 &&
                (srcTarget == nullptr || srcTarget->unitScaleWhileUpscaling) &&
                (d.possibleShuffle || (narrow && plainCopy))) {
                d.scale = srcTarget != nullptr ? srcTarget->upscale : 1.0f;
                d.scaleAnswer = 1;
                d.scaleDecided = true;
            }
        } else if (d.scaleAnswer == 1) {
            sourceScaled = srcTarget != nullptr && srcTarget->upscale > 1.0f;
            d.scale = 1.0f;
        } else {
            sourceScaled = native == 2 && srcTarget != nullptr && srcTarget->upscale > 1.0f;
        }
    }
    if (srcTarget != nullptr && IsChannelShuffleDraw()) {
        d.scale = srcTarget->upscale;
    }
    if (d.needsColour && srcTarget != nullptr && !channelShuffleActive &&
        d.source->upscale == 1.0f &&
        (d.source->Psm() == 0x13 || d.source->Base() == fbp) &&
        (GSConfig.UserHacks_NativePaletteDraw ||
         (d.source->showsTargetTexture && srcTarget->unitScaleWhileUpscaling &&
          d.scaleAnswer < 2))) {
        d.scale = 1.0f;
    }

    const bool depthUsed = depthReallyWritten(drawTEST, drawZBUF) ||
                           (drawTEST.ZTE && drawTEST.ZTST > 1);
    GIFRegTEX0 zt;
    zt.TBP0 = zbp;
    zt.TBW = channelShuffleActive && d.source != nullptr ? d.source->Width() : fbw;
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
    auto makeDepth = [&]() {
        d.depth = g_texture_cache->MakeDrawTarget(zt, d.requested, valid, d.scale, kDepthKind,
                                                  depthUsed, 0, false, false, d.keepDepth, d.rect,
                                                  d.source);
        return d.depth != nullptr;
    };
    bool depthLookedUp = false;
    // With the frame at the same base and written, the lookup would turn
    // the frame target into a depth copy that the draw's own colour writes
    // then drop, a whole-target conversion for every draw there; only a
    // depth target already at that base is looked up first.
    const bool frameTargetAsDepth =
        zbp == fbp && !d.colourIdle &&
        g_texture_cache->FindTargetAtBase(
            zbp, static_cast<int>(std::max<std::uint32_t>(zt.TBW, 1)), kDepthKind, 0) == nullptr;
    if (!d.depthIdle && !frameTargetAsDepth) {
        depthLookedUp = true;
        depthReq.upscale = d.scale;
        depthReq.drawRect = d.rect;
        depthReq.keepScale = !d.colourIdle;
        d.depth = g_texture_cache->TargetForDraw(depthReq);
        if (d.depth != nullptr) {
            DrawSimplifyDepthTest(d);
        } else if (zbp != fbp && !makeDepth()) {
            DrawEnded(DrawEnd::NoTarget, true);
            return false;
        }
    }

    if (!d.colourIdle) {
        if (d.texturedSprite && textureUsed && overlapKind != 3 && d.source != nullptr &&
            GSPsmTable[fpsm].bitsPerPixel == 16 &&
            (IsChannelShuffleDraw() ||
             (srcTarget != nullptr && srcTarget->formatFlag &&
              (GSPsmTable[drawTEX0.PSM].bitsPerPixel == 16 || d.sourceOverlapsFrame)))) {
            d.possibleShuffle = true;
            lastDraw.possibleShuffle = true;
        }
        GIFRegTEX0 ft;
        ft.TBP0 = channelShuffleActive && fbp == channelShuffle.endBlock + 1 ? channelShuffle.startFbp
                                                                            : fbp;
        ft.TBW = fbw;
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
        if (!d.possibleShuffle && splitPages == 0) {
            d.rect = intersect(d.rect, GSVector4i{0, 0, d.requested.x, d.requested.y});
        }
        d.colour = g_texture_cache->TargetForDraw(req);
        if (d.colour != nullptr) {
            DrawOffsetFrameTarget(d, fbp);
        } else {
            const bool largeClear = d.clearKind != 0 && d.requested.y >= d.requested.x &&
                                    d.rect.bottom >= 1023 && overlapKind == 3;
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
            if ((native == 1 || native == 2) && d.scaleAnswer < 0 && d.clearKind != 1) {
                scale = srcTarget != nullptr ? srcTarget->upscale
                                             : (d.depth != nullptr ? d.depth->upscale : 1.0f);
            }
            d.colour = g_texture_cache->MakeDrawTarget(
                ft, d.requested, valid, scale, kColourKind, true, d.frameMask, false, false,
                d.keepColour || d.keepAlpha || d.possibleShuffle, d.rect, d.source);
            if (d.colour == nullptr) {
                DrawEnded(DrawEnd::NoTarget, true);
                return false;
            }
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
    if (d.source != nullptr && d.source->showsTargetTexture && d.colour != nullptr &&
        d.source->originTarget == d.colour) {
        d.source->deviceTexture = d.colour->deviceTexture;
        d.source->upscale = d.colour->upscale;
        d.source->nativeSize = d.colour->nativeSize;
    }
    if (d.colour != nullptr) {
        d.scale = d.colour->upscale;
        if (d.depth != nullptr && d.depth->upscale != d.colour->upscale) {
            // The depth buffer follows the frame's scale: a new texture of
            // its native size at the frame's scale.
            d.depth->upscale = 1.0f;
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
        channelShuffle.tbp = d.source->Base();
        channelShuffle.endBlock =
            d.colour->touchSeq < g_gs_draw_counter ? d.colour->UnwrappedLastBlock() : 0x3FFF;
    } else if (!channelShuffleActive) {
        channelShuffle.endBlock = 0xFFFF;
    }

    // A depth buffer at the frame's own base is looked up once the frame
    // is known; while the frame target is in use the lookup could take that
    // very target over as depth, so the draw then goes without one.
    if (!d.depthIdle && d.depth == nullptr && (!depthLookedUp || zbp == fbp) &&
        d.colour == nullptr) {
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

    lastDraw.colour = d.colour;
    lastDraw.depth = d.depth;
    lastDraw.rect = d.rect;
    if (d.colour == nullptr && d.depth == nullptr) {
        DrawEnded(DrawEnd::Idle, true);
        return false;
    }
    return true;
}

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

    // A clear ending inside a page leaves the rest of that page row as it
    // was: the target keeps what it holds there.
    const bool fullClear =
        d.clearKind != 0 && GSIsPageAlignedRect(framePsm, d.rect) && d.rect.left == 0 &&
        d.rect.top == 0 && d.rect.right == static_cast<int>(drawFRAME.FBW) * 64 &&
        !d.keepColour && !NextDrawIsNextPage();
    const int framePageHeight = static_cast<int>(GSPsmTable[framePsm].pageSize[1]);
    const bool noShuffle = shuffleKind == 0 && !channelShuffleActive;
    const int displayHeight = DisplayCircuits().Resolution(-1).y;
    const bool unionByHeight = d.rect.bottom <= 2 * displayHeight && shuffleKind == 0;

    auto fit = [&](GSTextureCache::Target* t, bool keep, bool keepA, bool masked,
                   float minBound) {
        const TargetExtent before = DrawTargetExtent(t);
        const int oldHeight = t->nativeSize.y;
        if (t->nativeSize.x < w || t->nativeSize.y < h) {
            t->ResizeTexture(std::max(w, t->nativeSize.x), std::max(h, t->nativeSize.y), true,
                             false, nullptr, false);
        }
        if (noShuffle && rectEmpty(t->drawnRect) && !t->dirtyAreas.areas.empty() &&
            t->nativeSize.y > oldHeight && (keep || keepA)) {
            t->AddDirtyArea(GSVector4i{t->validRect.left, t->validRect.bottom,
                                       t->validRect.right, t->nativeSize.y},
                            t->Psm(), t->Width(), 7u | (keepA ? 8u : 0u), false);
            g_texture_cache->LookupTargetSize(t->Base(), t->Width(), t->Psm(), 0,
                                              t->nativeSize.y, true);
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
        const bool allowUnion = d.possibleShuffle || (d.clearKind != 0 && minBound > 0.0f) ||
                                shuffleFromOther;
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
        const bool alphaFlag =
            shuffleKind != 0 ||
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
        const bool rowsHalved = vertexTrace.primClass == 3 &&
                                GSPsmTable[drawTEX0.PSM].bitsPerPixel == 16 &&
                                GSPsmTable[drawFRAME.PSM].bitsPerPixel == 16 &&
                                d.source->formatFlag;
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
        if (d.rect.right > held.right && otherWidth) {
            if (d.rect.bottom > held.bottom) {
                f.update = held;
            } else {
                f.update.left /= 2;
                f.update.right /= 2;
            }
        } else {
            f.update.top /= 2;
            f.update.bottom /= 2;
        }
        return f;
    }
    // Rows of 16-bit pixels past the target's width are the rows below it.
    const int width = static_cast<int>(std::max<std::uint32_t>(t->Width(), 1)) * 64;
    if (width > 64 && d.rect.right > width) {
        f.update.bottom = static_cast<int>(static_cast<std::int64_t>(f.update.bottom) *
                                           f.update.right / width);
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

bool GSRendererHW::DrawContinuesChannelShuffle() {
    if (!channelShuffleActive) {
        return false;
    }
    ChannelShuffleState& cs = channelShuffle;
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t tbp = static_cast<std::uint32_t>(drawTEX0.TBP0);
    const std::uint32_t n = std::max<std::uint32_t>(static_cast<std::uint32_t>(drawFRAME.FBW), 1) * 32;
    // The depth-source shuffles walk their buffer in their own steps.
    const bool depthPath = setup.ps.Get(PixelField::URBAN_CHAOS_HLE) != 0 ||
                           setup.ps.Get(PixelField::TALES_OF_ABYSS_HLE) != 0;
    // The next row of pages at most: a draw just past the end of the
    // shuffle's target still finds the shuffle's blocks (its frame is looked
    // up at the start block and drawn further into that target).
    const bool nextPages = cs.startFbp <= fbp && fbp <= cs.startFbp + n;
    const bool inRange = depthPath ? cs.startFbp <= fbp && fbp < cs.endBlock && cs.tbp <= tbp
                                   : nextPages && fbp < cs.endBlock && cs.tbp <= tbp &&
                                         tbp <= cs.tbp + n;
    if (inRange && IsChannelShuffleDraw() &&
        static_cast<std::uint32_t>(activeContext->FRAME.FBMSK) == cs.fbmsk) {
        if (!NextDrawIsNextPage() && NextDrawSameState()) {
            cs.flags |= 1;
        }
        if (!depthPath) {
            cs.startFbp = fbp;
            cs.tbp = tbp;
        }
        ++channelShuffleDraws;
        return true;
    }
    channelShuffleActive = false;
    if (!nextPages) {
        cs.startFbp = cs.tbp = cs.endBlock = 0xFFFF;
    }
    channelShuffleDraws = 0;
    return false;
}

bool GSRendererHW::DrawStartsShuffleOrCollectsClear(DrawPass& d) {
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    if (!channelShuffleActive && fbp == static_cast<std::uint32_t>(drawTEX0.TBP0) &&
        IsChannelShuffleDraw()) {
        channelShuffleActive = true;
        channelShuffle.fbmsk = static_cast<std::uint32_t>(activeContext->FRAME.FBMSK);
        return true;
    }
    if (collectedClear.pages == 0) {
        return true;
    }
    const GSVertexBounds& vt = vertexTrace;
    const bool piece = !GSConfig.UserHacks_DisableSafeFeatures && d.clearKind != 0 &&
                       (vt.equal & 0xFFFFu) == 0xFFFFu &&
                       ((vt.equal & (1u << 18)) != 0 || drawZBUF.ZMSK) && overlapKind == 3;
    if (piece) {
        if (IsSolidFill()) {
            const std::uint32_t psm = static_cast<std::uint32_t>(drawFRAME.PSM);
            g_texture_cache->InvalidateTargetAt(kColourKind, fbp, psm, 0, false);
            g_texture_cache->InvalidateTargetAt(kDepthKind, fbp, psm, 0, false);
        }
        std::uint32_t pages = 0;
        const bool more = ClearContinuesInNextDraw(d.rect, &pages);
        collectedClear.pages += pages;
        if (more) {
            DrawEnded(DrawEnd::ClearCollected, false);
            return false;
        }
        // The last piece stands for the whole clear.
        ExecuteCollectedClear();
        d.rect = d.unclippedRect = GSVector4i{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
        lastDraw.rect = d.rect;
        hwDrawRect[0] = d.rect.left;
        hwDrawRect[1] = d.rect.top;
        hwDrawRect[2] = d.rect.right;
        hwDrawRect[3] = d.rect.bottom;
        d.colourIdle = false;
        d.keepColour = d.keepAlpha = false;
        overlapKind = 3;
        return true;
    }
    // Another draw comes before the clear is complete: what was collected
    // goes into local memory, so this draw keeps its own primitives.
    const GIFRegFRAME saved = drawFRAME;
    drawFRAME = GIFRegFRAME(collectedClear.frame);
    const std::uint32_t base = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t bw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t psm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const GSVector4i r = PageCountRect(bw, psm, collectedClear.pages);
    const GSAddressTable table = GSPsmTable[psm & 63].Bind(base, bw, psm & 63);
    ClearLocalMemoryRect(table, r, collectedClear.colour);
    g_texture_cache->InvalidateWrittenArea(table, r, false);
    g_texture_cache->InvalidateTargetsInRange(base, lastBlockUnwrapped(base, bw, psm, r), psm, bw,
                                              static_cast<std::uint32_t>(drawFRAME.FBMSK), false);
    drawFRAME = saved;
    collectedClear = {};
    return true;
}

bool GSRendererHW::DrawClearHandling(DrawPass& d) {
    if (StartCollectedClear()) {
        DrawEnded(DrawEnd::ClearCollected, false);
        return false;
    }
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const GSPsmInfo& fi = GSPsmTable[fpsm];
    const int ph = static_cast<int>(fi.pageSize[1]);
    const GSDrawContextRegs& selected = curEnv.CTXT[curEnv.PRIM.CTXT & 1];
    bool large = d.rect.bottom >= 1024;

    // A clear drawn one page wide, or narrower than the buffer the next
    // draws use, is widened to the buffer it clears.
    auto relayout = [&](std::uint32_t fbw, std::uint32_t pages) {
        const std::uint32_t base = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
        SetWorkingFrame(base, fbw, static_cast<std::uint32_t>(drawFRAME.PSM));
        const GSVector4i r = PageCountRect(fbw, static_cast<std::uint32_t>(drawFRAME.PSM), pages);
        ReplaceDrawBySprite(r, r, {1, 1}, r);
        d.rect = GSVector4i{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
    };
    const std::uint32_t rows = static_cast<std::uint32_t>((d.rect.bottom + ph - 1) / ph);
    GIFRegFRAME guess = drawFRAME;
    if (large && drawFRAME.FBW <= 1 && GuessClearFrameWidth(guess, true)) {
        drawFRAME.PSM = guess.PSM;
        relayout(static_cast<std::uint32_t>(guess.FBW), rows);
        large = false;
    } else if (selected.FRAME.FBP == drawFRAME.FBP && selected.FRAME.PSM == drawFRAME.PSM &&
               selected.FRAME.FBW > drawFRAME.FBW) {
        relayout(static_cast<std::uint32_t>(selected.FRAME.FBW),
                 rows * static_cast<std::uint32_t>(drawFRAME.FBW));
    }

    ClearSixteenBitAsThirtyTwo(d);

    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t zbp = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t zpsm = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
    const int pageH = static_cast<int>(GSPsmTable[drawFRAME.PSM].pageSize[1]);
    const bool aligned = d.rect.bottom % pageH == 0 || (d.rect.bottom + 1) % pageH == 0;
    const bool colourCandidate = !d.keepColour && !d.keepAlpha && aligned;
    const bool depthCandidate = !d.keepDepth && aligned;
    // A buffer the draw leaves alone is not cleared by it: without this a
    // colour clear with masked depth would be written to memory as well as
    // drawn.
    const bool colourClearable = !d.colourIdle && colourCandidate && DrawConstantColour() == 0;
    const bool depthClearable = !d.depthIdle && depthCandidate && DrawConstantDepth() == 0;
    if (colourClearable || depthClearable || large) {
        const std::uint32_t cpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
        std::uint32_t fLast = lastBlockUnwrapped(fbp, fbw, cpsm, d.rect);
        const std::uint32_t zLast = lastBlockUnwrapped(zbp, fbw, zpsm, d.rect);
        if (!d.depthIdle && zbp == fLast + 1 &&
            GSPsmTable[cpsm].bitsPerPixel == GSPsmTable[zpsm].bitsPerPixel) {
            fLast = zLast;
        }
        auto covered = [&](bool idle, std::uint32_t base, int kind, std::uint32_t last) {
            if (idle || large) {
                return true;
            }
            const GSTextureCache::Target* t =
                g_texture_cache->FindTargetAtBase(base, static_cast<int>(fbw), kind, last);
            if (t == nullptr) {
                return true;
            }
            const GSVector4i& v = t->validRect;
            const GSVector4i c{std::clamp(d.rect.left, v.left, v.right),
                               std::clamp(d.rect.top, v.top, v.bottom),
                               std::clamp(d.rect.right, v.left, v.right),
                               std::clamp(d.rect.bottom, v.top, v.bottom)};
            return c == v;
        };
        const bool frameCovered = covered(d.colourIdle, fbp, kColourKind, fLast);
        const bool depthCovered = covered(d.depthIdle, zbp, kDepthKind, zLast);
        if (g_texture_cache->GetDepthCopy() != nullptr) {
            GSTextureCache::DepthCopyInfo info;
            g_texture_cache->GetDepthCopyInfo(info);
            if ((info.base == fbp && drawFRAME.FBMSK != 0xFFFFFFFFu) ||
                (info.base == zbp && !drawZBUF.ZMSK)) {
                g_texture_cache->ReleaseDepthCopy();
            }
        }
        if (frameCovered && depthCovered) {
            const bool wasColourIdle = d.colourIdle;
            const bool wasDepthIdle = d.depthIdle;
            if (ClearInLocalMemory(d.colourIdle, d.keepColour || d.keepAlpha, colourCandidate,
                                   fLast, d.depthIdle, d.keepDepth, depthCandidate, zLast)) {
                if (!large) {
                    const GSVector2i size = GetValidSize(nullptr, false);
                    if (!wasColourIdle && colourClearable) {
                        g_texture_cache->LookupTargetSize(fbp, fbw, cpsm, size.x, size.y, true);
                    }
                    if (!wasDepthIdle && depthClearable) {
                        g_texture_cache->LookupTargetSize(zbp, fbw, zpsm, size.x, size.y, true);
                    }
                }
                d.colourIdle = d.colourIdle || colourClearable;
                d.depthIdle = d.depthIdle || depthClearable;
                if (d.colourIdle && d.depthIdle) {
                    DrawEnded(DrawEnd::ClearedInMemory, false);
                    return false;
                }
                return true;
            }
            if (!(wasColourIdle && wasDepthIdle)) {
                return true;
            }
        }
    }

    // A clear of buffers the next draws do not use is also written to
    // memory, where those draws' textures will look for it.
    if ((!d.colourIdle && selected.FRAME.FBP != drawFRAME.FBP) ||
        (!d.depthIdle && selected.ZBUF.ZBP != drawZBUF.ZBP)) {
        const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
        const bool allChannels = (fbmsk & GSPsmTable[drawFRAME.PSM].pixelMask) == 0 ||
                                 (drawFRAME.PSM == 0 && fbmsk == 0xFF000000u);
        const bool colourSkip =
            !(!d.colourIdle && BlendKeepsSourceColour() && DrawChangesFrame() && allChannels);
        const bool depthSkip = d.depthIdle || drawZBUF.ZMSK;
        ClearInLocalMemory(colourSkip, false, false, 0, depthSkip, false, false, 0);
    }
    return true;
}

void GSRendererHW::ClearSixteenBitAsThirtyTwo(DrawPass& d) {
    if ((activeContext->FRAME.PSM & 2) != 0) {
        return;
    }
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const GSTextureCache::Target* t =
        g_texture_cache->FindTargetAtBase(fbp, static_cast<int>(fbw), kColourKind, fbp + 1);
    const GSVector2i display = DisplayCircuits().Resolution(-1);
    if (t != nullptr ? (t->Psm() & 2) == 0
                     : !(static_cast<int>(fbw) * 64 <= display.x / 2 ||
                         d.rect.height() <= display.y / 2)) {
        return;
    }
    // A 16-bit buffer cleared through a 32-bit frame: each 32-bit pixel
    // holds two 16-bit pixels of the same colour.
    GSKickVertex& v = curQueue->vertices[curIndexList->indices[vertexTrace.primClass == 2 ? 2 : 1]];
    const std::uint32_t c = static_cast<std::uint32_t>(v.r) | static_cast<std::uint32_t>(v.g) << 8 |
                            static_cast<std::uint32_t>(v.b) << 16 |
                            static_cast<std::uint32_t>(v.a) << 24;
    auto pair = [](std::uint32_t x) {
        return x != 0 && (x >> 16) == (x & 0xFFFF) && (x & 0xFF) != ((x >> 8) & 0xFF);
    };
    const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    if (!pair(c) && !pair(fbmsk)) {
        return;
    }
    GSVector4i r = d.rect;
    const GSDrawContextRegs& selected = curEnv.CTXT[curEnv.PRIM.CTXT & 1];
    if (selected.FRAME.FBW == 2 * fbw) {
        r.right *= 2;
        drawFRAME.FBW = 2 * fbw;
    } else {
        r.bottom *= 2;
    }
    drawFRAME.FBMSK = GSUnpackRgb5a1(fbmsk & 0xFFFF);
    const std::uint32_t wide = GSUnpackRgb5a1(c & 0xFFFF);
    GSKickVertex& carrier = curQueue->vertices[1];
    carrier = v;
    carrier.r = static_cast<std::uint8_t>(wide);
    carrier.g = static_cast<std::uint8_t>(wide >> 8);
    carrier.b = static_cast<std::uint8_t>(wide >> 16);
    carrier.a = static_cast<std::uint8_t>(wide >> 24);
    drawTEXA.AEM = 0;
    drawTEXA.TA0 = 0;
    drawTEXA.TA1 = 0x80;
    SetWorkingFrame(fbp, static_cast<std::uint32_t>(drawFRAME.FBW), 2);
    ReplaceDrawBySprite(r, r, {1, 1}, r);
    d.rect = r;
    d.frameMask = static_cast<std::uint32_t>(drawFRAME.FBMSK);
}

void GSRendererHW::DrawResolveColclip() {
    const GIFRegFRAME f(setup.colclip_frame);
    const bool tme = activeEnv->PRIM.TME != 0;
    if (f.FBP == drawFRAME.FBP &&
        !(tme && static_cast<std::uint32_t>(f.FBP) * 32 == static_cast<std::uint32_t>(drawTEX0.TBP0))) {
        return;
    }
    auto* hw = dynamic_cast<GSHardwareDrawDevice*>(g_gs_device);
    if (hw == nullptr || hw->KeptColclipTarget() == nullptr) {
        return;
    }
    GSTexture*& colclip = hw->KeptColclipTarget();
    GIFRegTEX0 t;
    t.TBP0 = static_cast<std::uint32_t>(f.FBP) * 32;
    t.TBW = static_cast<std::uint32_t>(f.FBW);
    t.PSM = static_cast<std::uint32_t>(f.PSM);
    GSTextureCache::DrawRequest req;
    req.tex0 = t;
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
    const GSVector4 src{static_cast<float>(a.left) / static_cast<float>(size.x),
                        static_cast<float>(a.top) / static_cast<float>(size.y),
                        static_cast<float>(a.right) / static_cast<float>(size.x),
                        static_cast<float>(a.bottom) / static_cast<float>(size.y)};
    const GSVector4 dst{static_cast<float>(a.left), static_cast<float>(a.top),
                        static_cast<float>(a.right), static_cast<float>(a.bottom)};
    g_gs_device->StretchRect(colclip, src, target->deviceTexture, dst,
                             GSMakeConvertConfig(ShaderConvert::COLCLIP_RESOLVE, 0xF, false, false),
                             false);
    g_gs_device->ReturnToPool(colclip);
    colclip = nullptr;
}

bool GSRendererHW::DrawLooksLikeTextureShuffle(const DrawPass& d) {
    const std::uint32_t texPsm = static_cast<std::uint32_t>(drawTEX0.PSM);
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const int cls = vertexTrace.primClass;
    const std::uint32_t count = curIndexList->count;
    if ((GSPageAlignedMask(texPsm, d.rect) & 0xF0F0u) == 0 || !drawZBUF.ZMSK ||
        GSPsmTable[fpsm].bitsPerPixel != 16 || GSPsmTable[texPsm].bitsPerPixel > 16) {
        return false;
    }
    const bool quads = cls == 2;
    if (!(cls == 3 || (quads && count >= 7 && count % 6 == 0 && IsAxisAlignedQuadList(false)))) {
        return false;
    }
    const GSKickVertex* v = curQueue->vertices;
    const std::uint16_t* idx = curIndexList->indices;
    const GIFRegPRIM prim = activeEnv->PRIM;
    const int ofx = static_cast<int>(activeContext->XYOFFSET.OFX);
    const int tw = 1 << std::min<int>(static_cast<int>(drawTEX0.TW), 12);
    auto screenX = [&](const GSKickVertex& a) {
        return std::clamp((static_cast<int>(a.x) - ofx + 8) >> 4, 0, 2048);
    };
    // Texel column of vertex a, `up` when it runs towards b.
    auto texelX = [&](const GSKickVertex& a, const GSKickVertex& b) {
        if (prim.FST) {
            return std::clamp((static_cast<int>(a.u) + (a.u >= b.u ? 9 : 0)) >> 4, 0, 2048);
        }
        const float sa = a.s / b.q;
        const float sb = b.s / b.q;
        const float t = static_cast<float>(tw) * sa + (sa >= sb ? 0.6f : 0.0f);
        return std::clamp(static_cast<int>(t), 0, 2048);
    };
    const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const GIFRegCLAMP c = drawCLAMP;
    if (GSPsmTable[texPsm].bitsPerPixel == 16 && count >= 2 &&
        (2 * static_cast<std::uint32_t>(drawTEX0.TBW) <= count ||
         static_cast<std::uint32_t>(drawTEX0.TBP0) == fbp || c.WMS >= 2 || c.WMT >= 2)) {
        const GSKickVertex& a = v[idx[0]];
        const GSKickVertex& b = v[idx[1]];
        const int sx0 = screenX(a), sx1 = screenX(b);
        const int tx0 = texelX(a, b), tx1 = texelX(b, a);
        auto notPowerMask = [](std::uint32_t m) { return (m & (m + 1)) != 0; };
        const bool holds =
            std::abs((tx0 & 15) - (sx0 & 15)) == 8 ||
            (c.WMS == 3 && c.WMT == 3 && c.MINU != 0 && c.MINV != 0 &&
             (notPowerMask(static_cast<std::uint32_t>(c.MINU)) ||
              notPowerMask(static_cast<std::uint32_t>(c.MINV))));
        const int span = (static_cast<int>(b.x) - static_cast<int>(a.x) + 9) / 16;
        (void)sx1;
        if (holds && span % 8 == 0 && std::abs(span - (tx1 - tx0)) <= 1) {
            return true;
        }
    }
    if (fbmsk == 0) {
        const std::uint32_t step = quads ? 3 : 2;
        for (std::uint32_t i = 0; i + 1 < count; i += step) {
            const GSKickVertex& a = v[idx[i]];
            const GSKickVertex& b = v[idx[i + 1]];
            const int ds = screenX(b) - screenX(a);
            const int dt = texelX(b, a) - texelX(a, b);
            if (ds % 8 != 0 || ds != dt || texelX(a, b) == screenX(a)) {
                return false;
            }
        }
    }
    const GSTextureCache::Target* t = g_texture_cache->FindTargetOverlappingBlocks(
        fbp, lastBlockUnwrapped(fbp, static_cast<std::uint32_t>(drawFRAME.FBW), fpsm, d.rect));
    return t != nullptr ? t->formatFlag : fbmsk == 0;
}

void GSRendererHW::DrawSimplifyDepthTest(DrawPass& d) {
    GSTextureCache::Target* t = d.depth;
    if ((drawZBUF.PSM & 0xF) != 0 || t->alphaMaxSeen <= 0) {
        return;
    }
    const std::uint32_t ztst = static_cast<std::uint32_t>(drawTEST.ZTST);
    const bool zConstant = (vertexTrace.equal & (1u << 18)) != 0;
    if (!((d.depthMask != 0 && (ztst == 2 || ztst == 3)) || (zConstant && ztst == 2))) {
        return;
    }
    // Every depth the target can hold lies below the draw's.
    const double most = static_cast<double>(t->alphaMaxSeen) * 16777216.0 + 16777215.0;
    const double zmin = static_cast<double>(vertexTrace.minPos[2]);
    if ((ztst == 2 && most <= zmin) || (ztst == 3 && most < zmin)) {
        drawTEST.ZTST = 1;
        if (d.depthMask != 0) {
            d.depth = nullptr;
            d.depthIdle = true;
        }
    }
}

void GSRendererHW::DrawOffsetFrameTarget(DrawPass& d, std::uint32_t frameBase) {
    GSTextureCache::Target* t = d.colour;
    if (t->Base() == frameBase) {
        return;
    }
    const GSPsmInfo& info = GSPsmTable[t->Psm()];
    const int pw = static_cast<int>(info.pageSize[0]);
    const int ph = static_cast<int>(info.pageSize[1]);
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
        const GSVector4i keep{0, static_cast<int>(static_cast<float>(up) * s),
                              t->deviceTexture->GetWidth(),
                              t->deviceTexture->GetHeight() + static_cast<int>(static_cast<float>(up) * s)};
        GIFRegTEX0 rebased = t->regTex0;
        rebased.TBP0 = frameBase;
        t->regTex0 = rebased;
        t->ResizeTexture(t->nativeSize.x, t->nativeSize.y + up, true, true, &keep, true);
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
        dy = 0;
    }
    if (dx < 0) {
        GIFRegTEX0 moved = t->regTex0;
        moved.TBP0 = static_cast<std::uint32_t>(static_cast<int>(t->Base()) + (dx / pw) * 32);
        t->regTex0 = moved;
    }
    const int ox = std::max(dx, 0);
    if (ox != 0 || dy != 0) {
        GSKickVertex* v = curQueue->vertices;
        for (std::uint32_t i = 0; i < curQueue->tail; ++i) {
            v[i].x = static_cast<std::uint16_t>(v[i].x + ox * 16);
            v[i].y = static_cast<std::uint16_t>(v[i].y + dy * 16);
        }
        std::int32_t* sc = activeContext->scissorRect;
        sc[0] += ox;
        sc[2] += ox;
        sc[1] += dy;
        sc[3] += dy;
        d.rect = GSVector4i{d.rect.left + ox, d.rect.top + dy, d.rect.right + ox, d.rect.bottom + dy};
        hwDrawRect[0] = drawRect[0] = d.rect.left;
        hwDrawRect[1] = drawRect[1] = d.rect.top;
        hwDrawRect[2] = drawRect[2] = d.rect.right;
        hwDrawRect[3] = drawRect[3] = d.rect.bottom;
        vertexTrace.minPos[0] += static_cast<float>(ox);
        vertexTrace.maxPos[0] += static_cast<float>(ox);
        vertexTrace.minPos[1] += static_cast<float>(dy);
        vertexTrace.maxPos[1] += static_cast<float>(dy);
        if (src != nullptr) {
            src->originValidRect = GSVector4i{src->originValidRect.left + ox,
                                              src->originValidRect.top + dy,
                                              src->originValidRect.right + ox,
                                              src->originValidRect.bottom + dy};
        }
        d.requested = GSVector2i{t->nativeSize.x - ox, t->nativeSize.y - dy};
    }
    const GSVector2i need = GetValidSize(d.source, d.possibleShuffle);
    const bool pageRects = d.rect.width() <= pw && d.rect.height() <= ph;
    if (t->nativeSize.x < need.x || t->nativeSize.y < need.y) {
        t->ResizeTexture(std::max(t->nativeSize.x, need.x), std::max(t->nativeSize.y, need.y),
                         true, false, nullptr, false);
    } else if (NextDrawIsNextPage() || (d.clearKind != 0 && pageRects)) {
        t->GrowValidRect(GSVector4i{0, 0, ox + pw, dy + ph}, true);
        const GSDrawContextRegs& selected = curEnv.CTXT[curEnv.PRIM.CTXT & 1];
        if (d.clearKind != 0 && ox + pw >= static_cast<int>(t->Width()) * 64 &&
            selected.FRAME.FBP == drawFRAME.FBP + 1) {
            t->GrowValidRect(GSVector4i{0, ph, pw, dy + 2 * ph}, true);
        }
    }
}

void GSRendererHW::DrawChannelShuffleBookkeeping(DrawPass& d) {
    if (!textureUsed || d.source == nullptr) {
        return;
    }
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const GSTextureCache::Target* st = d.source->originTarget;
    if ((st != nullptr || fbp == static_cast<std::uint32_t>(drawTEX0.TBP0)) &&
        IsChannelShuffleDraw()) {
        if (!channelShuffleActive) {
            channelShuffleDraws = 0;
        }
        channelShuffleActive = true;
        channelShuffle.fbmsk = static_cast<std::uint32_t>(activeContext->FRAME.FBMSK);
        if (d.colour != nullptr) {
            const GSTextureCache::Target* ft = d.colour;
            channelShuffle.tbp = d.source->Base();
            std::uint32_t end =
                st != nullptr && GSPsmTable[st->Psm()].bitsPerPixel == GSPsmTable[ft->Psm()].bitsPerPixel
                    ? ft->Base() - st->Base() + st->lastBlock
                    : ft->lastBlock;
            if (end < ft->Base()) {
                end += 0x4000;
            }
            channelShuffle.endBlock = std::max(end, ft->lastBlock);
        }
        return;
    }
    channelShuffleActive = false;
}

void GSRendererHW::DrawFixTextureWrap(DrawPass& d) {
    GSTextureCache::Source* src = d.source;
    if (src == nullptr || channelShuffleActive || shuffleKind != 0 ||
        (drawCLAMP.WMS != 0 && drawCLAMP.WMT != 0)) {
        return;
    }
    int w = src->nativeSize.x;
    int h = src->nativeSize.y;
    if (src->targetDerived && src->region.hasX()) {
        w = src->region.maxX() - src->region.minX();
    }
    if (src->targetDerived && src->region.hasY()) {
        h = src->region.maxY() - src->region.minY();
    }
    // A texture of another size than TEX0 says repeats at its own size on
    // the host: the GS's repeat is kept by clamping or by a region mask.
    const int tw = 1 << std::min<int>(static_cast<int>(d.levelTex0.TW), 12);
    const int th = 1 << std::min<int>(static_cast<int>(d.levelTex0.TH), 12);
    const GSVertexBounds& vt = vertexTrace;
    // CLAMP (1) when the coordinates stay within one period of the smaller
    // texture, else REGION_REPEAT (3) with the GS's period as the mask.
    auto mode = [&](int axis, int size, int full) {
        const bool inside = size < full && vt.minTex[axis] > static_cast<float>(size - full) &&
                            vt.maxTex[axis] < static_cast<float>(full);
        return inside ? 1u : 3u;
    };
    if (drawCLAMP.WMS == 0 && (d.region.edges & 5) != 0 && w != tw) {
        drawCLAMP.WMS = mode(0, w, tw);
        if (drawCLAMP.WMS == 3) {
            drawCLAMP.MINU = static_cast<std::uint32_t>(std::min(tw - 1, 0x3FF));
            drawCLAMP.MAXU = 0;
        }
    }
    if (drawCLAMP.WMT == 0 && (d.region.edges & 10) != 0 && h != th) {
        drawCLAMP.WMT = mode(1, h, th);
        if (drawCLAMP.WMT == 3) {
            drawCLAMP.MINV = static_cast<std::uint32_t>(std::min(th - 1, 0x3FF));
            drawCLAMP.MAXV = 0;
        }
    }
}

void GSRendererHW::DrawUploadMipLevels(DrawPass& d) {
    GSTextureCache::Source* src = d.source;
    if (src == nullptr || !IsMipmapping() || !mipmapOption || lodMax <= lodMin ||
        GSPsmTable[drawTEX0.PSM].isDepth != 0 || src->hashEntry != nullptr) {
        return;
    }
    GSVertexBounds& vt = vertexTrace;
    float minTex[3], maxTex[3];
    std::copy(vt.minTex, vt.minTex + 3, minTex);
    std::copy(vt.maxTex, vt.maxTex + 3, maxTex);
    GIFRegCLAMP c = d.levelClamp;
    const bool linear = (vt.filter & 8) != 0;
    for (int level = lodMin + 1; level <= lodMax; ++level) {
        const GIFRegTEX0 tex0 = MipLevelTEX0(level);
        c.MINU = c.MINU >> 1;
        c.MAXU = c.MAXU >> 1;
        c.MINV = c.MINV >> 1;
        c.MAXV = c.MAXV >> 1;
        for (int i = 0; i < 3; ++i) {
            vt.minTex[i] *= 0.5f;
            vt.maxTex[i] *= 0.5f;
        }
        const GSTextureUsage region = TextureUsageRect(tex0, c, linear, false);
        src->UploadMipLevel(tex0, region.rect, level - lodMin);
    }
    std::copy(minTex, minTex + 3, vt.minTex);
    std::copy(maxTex, maxTex + 3, vt.maxTex);
}

void GSRendererHW::ConfigureChannelShuffle(const GSTextureCache::Source* src) {
    if (!channelShuffleActive || src == nullptr || src->originTarget == nullptr) {
        return;
    }
    const GSTextureCache::Target* st = src->originTarget;
    const GIFRegCLAMP c = drawCLAMP;
    const GSKickVertex& first = curQueue->vertices[curIndexList->indices[0]];
    const bool fst = activeEnv->PRIM.FST != 0;
    const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    const bool maxu3 = ((c.U64 >> 17) & 1) != 0;
    const bool minu3 = ((c.U64 >> 7) & 1) != 0;
    const bool maxv1 = c.WMT == 3 && ((c.U64 >> 35) & 1) != 0;
    const bool v5 = ((first.v >> 5) & 1) != 0;
    const GSTexture* tex = st->deviceTexture;
    std::uint32_t channel = 0;
    if (tex != nullptr && (tex->IsDepthStencil() || tex->GetFormat() == GSTexture::Format::R32F) &&
        !st->formatFlag) {
        if (((fbmsk >> 16) & 0xFF) == 0xFF) {
            setup.ps.Set(PixelField::TALES_OF_ABYSS_HLE, 1);
        } else {
            setup.ps.Set(PixelField::URBAN_CHAOS_HLE, 1);
        }
    } else if (c.WMS == 3 && maxu3) {
        channel = (maxv1 || (c.WMT != 3 && v5)) ? 4 : 3;
    } else if (c.WMS == 3 && !minu3 && (maxv1 || (fst && v5))) {
        const std::uint32_t b = (fbmsk >> 24) & 0xFF;
        int n = 0;
        for (int k = 1; k <= 7; ++k) {
            if (b == ((0xFFu << (8 - k)) & 0xFF)) {
                n = k;
            }
        }
        if ((fbmsk & 0xFFFFFF) == 0xFFFFFF && n != 0) {
            // Alpha bits from green and blue: the kept bits of the mask come
            // from the shifted channel.
            channel = 6;
            setup.cb_ps.ChannelShuffle[0] = static_cast<std::int32_t>(b);
            setup.cb_ps.ChannelShuffle[1] = n;
            setup.cb_ps.ChannelShuffle[2] = static_cast<std::int32_t>(~b & 0xFF);
            setup.cb_ps.ChannelShuffle[3] = 8 - n;
            drawFRAME.FBMSK = 0x00FFFFFFu;
        } else {
            channel = 2;
        }
    } else if (c.WMS == 3 && !minu3) {
        channel = 1;
    } else {
        const GSPsmInfo& ti = GSPsmTable[drawTEX0.PSM];
        const int tx = BoundedTexel(vertexTrace.minTex[0]);
        const int ty = BoundedTexel(vertexTrace.minTex[1]);
        const int px = (tx % static_cast<int>(ti.blockSize[0])) & 8;
        const int py = (ty % static_cast<int>(ti.blockSize[1])) & 2;
        channel = px == 0 ? (py == 0 ? 1u : 2u) : (py == 0 ? 3u : 4u);
    }
    setup.ps.Set(PixelField::CHANNEL_FETCH, channel);
    setup.source_texture = st->deviceTexture;
    channelShuffle.flags |= 1;
    channelShuffle.rect = st->validRect;

    // One sprite over the whole target reads each pixel's own channel.
    const GSVector4i whole{0, 0, 1024, 1024};
    ReplaceDrawBySprite(whole, whole, GSVector2i{1024, 1024}, whole);
    GSKickVertex* v = curQueue->vertices;
    v[0].u = v[0].v = 0;
    v[1].u = v[1].v = 0x4000;
    hwDrawRect[0] = hwDrawRect[1] = 0;
    hwDrawRect[2] = hwDrawRect[3] = 1024;
    overlapKind = 3;
    setup.cb_ps.ChannelShuffleOffset[0] = setup.cb_ps.ChannelShuffleOffset[1] = 0.0f;
}

} // namespace OrvexGs
