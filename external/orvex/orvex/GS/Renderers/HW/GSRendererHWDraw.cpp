// The hardware draw's entry checks and its source and target lookups: what
// a buffered GS draw needs before it can be configured for the device.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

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
}

void GSRendererHW::DrawEnded(DrawEnd end, bool dropDrawOnlySource) {
    lastDraw.end = end;
    if (dropDrawOnlySource && g_texture_cache != nullptr) {
        g_texture_cache->DropDrawOnlySource();
    }
}

void GSRendererHW::Draw() {
    const std::uint32_t deviceDraws = lastDraw.deviceDraws;
    lastDraw = DrawRecord{};
    lastDraw.deviceDraws = deviceDraws;
    if (g_texture_cache == nullptr || g_gs_device == nullptr) {
        return;
    }
    DrawPass d;
    if (!DrawEntryChecks(d)) {
        return;
    }
    if (!DrawLookupSource(d) || !DrawLookupTargets(d)) {
        return;
    }
    DrawKeptDepthPairing(d);
    DrawFitTargets(d);
    if (DrawConfigure(d)) {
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

    // Channel shuffles spread over several draws are tracked by the shuffle
    // step, which is not part of this draw path yet; each draw goes alone.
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

    // The colour-clip target the device may still hold from earlier draws
    // is resolved by the device's own draw sequence when it changes.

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
    hwDrawRect[0] = d.rect.left;
    hwDrawRect[1] = d.rect.top;
    hwDrawRect[2] = d.rect.right;
    hwDrawRect[3] = d.rect.bottom;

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
        if (!MergeStripedFrameDepthClear(d.colourIdle, d.depthIdle)) {
            ResolveSharedBaseClear(d.colourIdle, d.depthIdle,
                                   GSPsmChannelMask(static_cast<std::uint32_t>(drawFRAME.PSM)));
        }
    }

    ClassifyOverlap();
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
    std::uint32_t last =
        GSLocalMemory::RectLastBlock(fbp, fbw, static_cast<std::uint32_t>(drawFRAME.PSM), d.rect);
    if (last < fbp) {
        last += 0x4000;
    }
    d.textureInFrame = textureUsed && fbp <= tbp && tbp < last;
    d.keepColour = !d.colourIdle && (!OverwritesAllColour() || d.mayOverlap || d.textureInFrame);
    const bool stores24 = GSPsmTable[drawTEX0.PSM].formatClass == 1;
    d.keepAlpha = !d.colourIdle && !(OverwritesAllAlpha() && !d.mayOverlap &&
                                     (!d.textureInFrame || stores24));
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
    if (!colourUsed && !alphaUsed) {
        textureUsed = false;
        d.possibleShuffle = false;
        return true;
    }
    d.possibleShuffle = !d.colourIdle && (shuffleKind != 0 || IsChannelShuffleDraw());

    FillDrawQueries();
    const std::uint32_t frameWord = static_cast<std::uint32_t>(drawFRAME.U64);
    if (tf.isDepth != 0) {
        d.source = g_texture_cache->FindDepthTextureSource(
            false, d.levelTex0, drawTEXA, d.levelClamp, d.region.rect, d.possibleShuffle, linear,
            frameWord, d.needsColour, d.needsAlpha, tf.paletteSize != 0);
    } else {
        d.source = g_texture_cache->FindTextureSource(
            false, d.levelTex0, drawTEXA, d.levelClamp, d.region.rect, d.mipRange,
            d.possibleShuffle, linear, frameWord, d.needsColour, d.needsAlpha);
    }
    lastDraw.source = d.source;
    if (d.source == nullptr) {
        DrawEnded(DrawEnd::NoSource, true);
        return false;
    }
    if (d.source->alphaRangeKnown && !IsChannelShuffleDraw()) {
        CalcAlphaRange(d.source->alphaMin, d.source->alphaMax);
    }
    if (d.depthMask != 0 && d.depthPasses) {
        d.depthIdle = true;
    }
    if (d.colourIdle && d.depthIdle) {
        DrawEnded(DrawEnd::Idle, true);
        return false;
    }
    return true;
}

bool GSRendererHW::DrawLookupTargets(DrawPass& d) {
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t zbp = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);

    const GSVector2i valid = GetValidSize(d.source, d.possibleShuffle);
    d.requested = g_texture_cache->LookupTargetSize(fbp, fbw, fpsm, valid.x, valid.y, true);
    lastDraw.requestedSize = d.requested;
    d.scale = UpscaleMultiplier();
    sourceScaled = false;

    const bool depthUsed = depthReallyWritten(drawTEST, drawZBUF) ||
                           (drawTEST.ZTE && drawTEST.ZTST > 1);
    if (!d.depthIdle) {
        GIFRegTEX0 zt;
        zt.TBP0 = zbp;
        zt.TBW = fbw;
        zt.PSM = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
        GSTextureCache::DrawRequest req;
        req.tex0 = zt;
        req.size = d.requested;
        req.upscale = d.scale;
        req.kind = kDepthKind;
        req.used = depthUsed;
        req.writeMask = 0;
        req.keepColour = req.keepAlpha = d.keepDepth;
        req.drawRect = d.rect;
        req.shuffle = IsChannelShuffleDraw();
        req.possibleClear = d.clearKind != 0 && zbp != fbp;
        req.keepScale = !d.colourIdle;
        req.source = d.source;
        d.depth = g_texture_cache->TargetForDraw(req);
        if (d.depth == nullptr && zbp != fbp) {
            d.depth = g_texture_cache->MakeDrawTarget(
                zt, d.requested, valid, d.scale, kDepthKind, depthUsed, 0, false, false,
                d.keepDepth, d.rect, d.source);
            if (d.depth == nullptr) {
                DrawEnded(DrawEnd::NoTarget, true);
                return false;
            }
        }
    }

    if (!d.colourIdle) {
        GIFRegTEX0 ft;
        ft.TBP0 = fbp;
        ft.TBW = fbw;
        ft.PSM = fpsm;
        GSTextureCache::DrawRequest req;
        req.tex0 = ft;
        req.size = d.requested;
        req.upscale = d.scale;
        req.kind = kColourKind;
        req.used = true;
        req.writeMask = d.frameMask;
        req.keepColour = d.keepColour;
        req.keepAlpha = d.keepAlpha;
        req.drawRect = d.rect;
        req.shuffle = d.possibleShuffle;
        req.possibleClear = d.clearKind != 0 && fbp != zbp;
        req.source = d.source;
        req.depthTarget = d.depth;
        d.colour = g_texture_cache->TargetForDraw(req);
        if (d.colour == nullptr) {
            const bool largeClear = d.clearKind != 0 && d.requested.y >= d.requested.x &&
                                    d.rect.bottom >= 1023 && overlapKind == 3;
            if (largeClear) {
                std::uint32_t fLast = GSLocalMemory::RectLastBlock(fbp, fbw, fpsm, d.rect);
                if (fLast < fbp) {
                    fLast += 0x4000;
                }
                const std::uint32_t zpsm = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
                std::uint32_t zLast = GSLocalMemory::RectLastBlock(zbp, fbw, zpsm, d.rect);
                if (zLast < zbp) {
                    zLast += 0x4000;
                }
                ClearInLocalMemory(false, d.keepColour || d.keepAlpha,
                                   DrawConstantColour() == 0 && !d.keepColour && !d.keepAlpha,
                                   fLast, d.depthIdle, d.keepDepth,
                                   DrawConstantDepth() == 0 && !d.keepDepth, zLast);
                DrawEnded(DrawEnd::ClearedInMemory, true);
                return false;
            }
            d.colour = g_texture_cache->MakeDrawTarget(
                ft, d.requested, valid, d.scale, kColourKind, true, d.frameMask, false, false,
                d.keepColour || d.keepAlpha || d.possibleShuffle, d.rect, d.source);
            if (d.colour == nullptr) {
                DrawEnded(DrawEnd::NoTarget, true);
                return false;
            }
        }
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
    lastDraw.colour = d.colour;
    lastDraw.depth = d.depth;
    if (d.colour == nullptr && d.depth == nullptr) {
        DrawEnded(DrawEnd::Idle, true);
        return false;
    }
    return true;
}

void GSRendererHW::DrawFitTargets(DrawPass& d) {
    int w = d.requested.x;
    int h = d.requested.y;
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

    const bool fullClear =
        d.clearKind != 0 && d.rect.left == 0 && d.rect.top == 0 &&
        d.rect.right == static_cast<int>(drawFRAME.FBW) * 64 && !d.keepColour &&
        !NextDrawIsNextPage();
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
        if (fullClear) {
            t->ClipValidRect(update);
            t->ClipDrawnRect(update);
        }
        const bool allowUnion = d.possibleShuffle || (d.clearKind != 0 && minBound > 0.0f);
        if (masked) {
            t->GrowValidRect(update, false);
            t->MarkDrawnRect(update, false);
        } else {
            const bool u = allowUnion || unionByHeight;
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
    }
    if (d.depth != nullptr) {
        upload(d.depth, false);
    }
    if (d.source != nullptr && d.source->showsTargetTexture && d.source->originTarget != nullptr &&
        (d.source->originTarget == d.colour || d.source->originTarget == d.depth)) {
        d.source->deviceTexture = d.source->originTarget->deviceTexture;
    }
}

} // namespace OrvexGs
