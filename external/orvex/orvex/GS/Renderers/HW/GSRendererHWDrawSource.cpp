// The hardware draw's texture source: the queries the texture cache asks of
// the draw, the source lookup with the texture-shuffle guess it needs, and
// the wrap and mip-level fixes made to the source once the targets are known.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

#include "GSRendererHWDrawInternal.h"

namespace OrvexGs {

using namespace hw_draw_detail;

// Finds the texture source of a hardware draw and settles what the draw needs from it.
// DrawLookupSource picks the mip level, the region and the channels in use, has FillDrawQueries
// set up the questions the cache may ask, does the lookup, and lets DrawNarrowShuffleAndMasks
// correct the shuffle guess and the write masks from the source found. The query callbacks read
// the renderer's registers at the time they are called, while the plain values beside them are
// copies and go stale when the registers change. DrawFixTextureWrap and DrawUploadMipLevels work
// on d.source and the level chosen by the lookup, so they belong after it.
void GSRendererHW::FillDrawQueries() {
    GSTextureCache::SourceDrawQueries& q = g_texture_cache->drawQueries;
    q.frameBase = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    q.depthBase = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    q.fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    q.upscaleOffsetBias = GSState::UpscaleOffsetBias(*this);
    q.transfers = &transfers;
    q.isTargetWrittenByDraw = [this](std::uint32_t base, bool frameOnly) {
        const std::uint32_t texMask = GSPsmChannelMask(static_cast<std::uint32_t>(drawTEX0.PSM));
        // A shared base is not enough: the formats must also have a channel in common. A texture
        // with only the alpha channel (mask 8) does not hit a frame with only colour (mask 7).
        const bool frameHit =
            base == static_cast<std::uint32_t>(drawFRAME.FBP) * 32 &&
            (GSPsmChannelMask(static_cast<std::uint32_t>(drawFRAME.PSM)) & texMask) != 0;
        const bool depthHit =
            base == static_cast<std::uint32_t>(drawZBUF.ZBP) * 32 &&
            (GSPsmChannelMask(static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30) & texMask) != 0;
        if (!frameHit && !depthHit) {
            return false;
        }
        // A draw with the destination alpha test on counts as writing colour, whatever its frame
        // mask says.
        const bool colourWritten = drawTEST.DATE || DrawChangesFrame();
        bool depthUnused;
        // With depth masked or the depth test off, the draw is taken not to use the depth buffer.
        if (drawZBUF.ZMSK || !drawTEST.ZTE) {
            const std::uint32_t zmask =
                GSFineDepthMask(static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30);
            const bool constantHigh =
                (vertexTrace.equal & (1u << 18)) != 0 && vertexTrace.minPos[2] >= zmask;
            depthUnused = drawTEST.ZTST < 2 || (drawTEST.ZTST == 2 && constantHigh) ||
                          !colourWritten || drawZBUF.ZMSK || !drawTEST.ZTE;
        } else if (!colourWritten) {
            // Colour is not written, so depth is what this draw is for.
            depthUnused = false;
        } else if (drawZBUF.ZBP != drawFRAME.FBP) {
            depthUnused = false;
        } else {
            // Frame and depth share one base here. Depth counts as used if the draw is textured or
            // masks some of the frame's bits; a plain full-colour draw is treated as a colour
            // write.
            const std::uint32_t fm = GSPsmTable[drawFRAME.PSM].pixelMask;
            depthUnused =
                !(activeEnv->PRIM.TME || drawZBUF.ZMSK ||
                  (static_cast<std::uint32_t>(drawFRAME.FBMSK) & fm) != 0 || !drawTEST.ZTE);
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
        // Colour and depth targets are looked up by kind, so both kinds have to be invalidated at
        // the base.
        g_texture_cache->InvalidateTargetAt(kColourKind, base, psm, fbmsk, true);
        g_texture_cache->InvalidateTargetAt(kDepthKind, base, psm, fbmsk, true);
    };
    q.mipLevelTex0 = [this](int level) { return MipLevelTEX0(level); };
}

bool GSRendererHW::DrawLookupSource(DrawPass& d) {
    // Both levels are reset before the early return, so an untextured draw does not carry over the
    // range of the draw before it.
    lodMin = lodMax = 0;
    if (!textureUsed) {
        return true;
    }
    const GIFRegPRIM prim = activeEnv->PRIM;
    d.levelTex0 = drawTEX0;
    d.levelClamp = drawCLAMP;
    if (IsMipmapping()) {
        const GIFRegTEX1 tex1 = activeContext->TEX1;
        // The GS has mip levels 0 to 6, while the three-bit field could say 7.
        const int mxl = std::min<int>(static_cast<int>(tex1.MXL), 6);
        // K is a signed 12-bit number with four fraction bits, and the two shifts extend its sign.
        // A raw 0xFF0 becomes -16, or -1.0, and 24 (1.5) gives kLevel 2 after rounding.
        const int k = static_cast<int>(static_cast<std::int32_t>(tex1.K << 20) >> 20);
        const int kLevel = (k + 8) >> 4;
        const float t = vertexTrace.lodMin;
        int level;
        bool asIs;
        // If even the sharpest level in use reaches the last one, the whole draw uses that level.
        if (static_cast<int>(t) >= mxl) {
            level = mxl;
            asIs = true;
        } else {
            level = kLevel;
            asIs = tex1.LCM == 1;
        }
        if (!prim.FST && !asIs) {
            // The odd filter modes blend two neighbouring levels, so the lower of the two is
            // needed. The others use the nearest level and round instead.
            if (tex1.MMIN & 1) {
                lodMin = static_cast<int>(std::floor(t));
            } else {
                // The small bias tips values just under a half upwards, and more so if the range
                // runs past the next level. With t at 1.43 the sum is 1.4925 and level 1 is
                // chosen; if lodMax is 2.5 it becomes 1.5025 and level 2 is chosen.
                const float extra = vertexTrace.lodMax > std::ceil(t) ? 0.01f : 0.0f;
                lodMin = static_cast<int>(std::round(t + 0.0625f + extra));
            }
            lodMax = static_cast<int>(std::ceil(vertexTrace.lodMax));
            lodMin = std::max(lodMin, 0);
            lodMax = std::max(lodMax, 0);
        } else {
            // A negative K would give a level below zero, which is held at 0.
            lodMin = lodMax = std::max(level, 0);
        }
        lodMin = std::min(lodMin, mxl);
        lodMax = std::min(lodMax, mxl);
        if (lodMin != 0) {
            d.levelTex0 = MipLevelTEX0(lodMin);
        }
        d.mipRange[0] = lodMin;
        // Without the mipmap option the range is the single level lodMin, so just that level is
        // asked for.
        d.mipRange[1] = mipmapOption ? mxl : lodMin;
        // The clamp fields are in texels of level 0 and halve with each level: a MAXU of 255 is 63
        // at level 2.
        d.levelClamp.MINU = drawCLAMP.MINU >> lodMin;
        d.levelClamp.MAXU = drawCLAMP.MAXU >> lodMin;
        d.levelClamp.MINV = drawCLAMP.MINV >> lodMin;
        d.levelClamp.MAXV = drawCLAMP.MAXV >> lodMin;
        // The traced bounds are scaled in place and stay in texels of lodMin. The region below,
        // DrawFixTextureWrap and DrawUploadMipLevels all start from that scale.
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
    // With AEM set, a black texel gets alpha 0, so the alpha of such a format cannot be known
    // without its colour. Colour is then needed even if the draw uses nothing but alpha.
    const bool alphaExpansion = tf.formatClass != 0 && tf.paletteSize == 0 && drawTEXA.AEM &&
                                ((BlendWritesColour() && alpha.C == 0) || OverwritesAllAlpha());
    // Modulating by a vertex colour of zero cancels the texture's colour; decal (1) takes the
    // texel as it is, so there it matters at any vertex colour.
    const bool texColourUsed =
        tfx == 1 || mc[0] > 0 || mc[1] > 0 || mc[2] > 0 || ((tfx == 2 || tfx == 3) && mc[3] > 0);
    const bool texAlphaUsed = !(tfx == 0 && mc[3] <= 0);
    const std::uint32_t frameChannels =
        GSWrittenChannelMask(static_cast<std::uint32_t>(drawFRAME.PSM), d.frameMask);
    const bool blendKeepsTexColour = !prim.ABE || (BlendWritesColour() && BlendUsesSourceColour());
    // In these channel masks the low three bits are colour and bit 3 is alpha.
    d.needsColour =
        alphaExpansion || (texColourUsed && blendKeepsTexColour && (frameChannels & 7) != 0);
    d.needsAlpha = activeContext->TEX0.TCC && texAlphaUsed &&
                   ((BlendWritesColour() && BlendUsesSourceAlpha()) ||
                    (drawTEST.ATE && drawTEST.ATST > 1) || (frameChannels & 8) != 0);
    const std::uint32_t texChannels = GSPsmChannelMask(texPsm);
    const bool colourUsed = (texChannels & 7) != 0 && d.needsColour;
    // A format whose sole channel is alpha, such as an index kept in the top byte of a pixel,
    // supplies colour as well through its palette, so either need makes it used.
    const bool alphaUsed = (texChannels == 8 && (d.needsColour || d.needsAlpha)) ||
                           ((texChannels & 8) != 0 && d.needsAlpha);
    if (!d.colourIdle) {
        d.textureShuffle = DrawLooksLikeTextureShuffle(d);
    }
    // Nothing the draw writes or tests depends on the texture, so it goes on untextured and no
    // lookup is made.
    if (!colourUsed && !alphaUsed) {
        textureUsed = false;
        d.possibleShuffle = false;
        // The frame is no longer read as a texture. Its old content matters just where the draw
        // leaves some of it in place or its primitives may overlap.
        if (d.textureInFrame) {
            d.keepColour = !d.colourIdle && (!OverwritesAllColour() || d.mayOverlap);
            d.keepAlpha = !d.colourIdle && (!OverwritesAllAlpha() || d.mayOverlap);
        }
        return true;
    }
    d.possibleShuffle = !d.colourIdle && (d.textureShuffle || IsChannelShuffleDraw());
    lastDraw.possibleShuffle = d.possibleShuffle;

    // The queries must describe this draw before the lookups below start.
    FillDrawQueries();
    const std::uint32_t frameWord = static_cast<std::uint32_t>(drawFRAME.U64);
    // A copy the game makes of the rows it is about to read, sharp where
    // the upscaled target would shimmer.
    const std::uint32_t cls = vertexTrace.primClass;
    // Limited to sprites and triangles with texel coordinates, nearest filtering, a colour format
    // and no region wrap mode on either axis.
    if (prim.FST && (cls == 2 || cls == 3) && !linear && tf.isDepth == 0 && drawCLAMP.WMS < 2 &&
        drawCLAMP.WMT < 2) {
        d.source = g_texture_cache->LookupSharpShimmerSource(d.levelTex0, drawTEXA, d.region.rect);
    }
    // The draw's lookups are the full ones: a depth texture no depth target
    // holds comes from memory, and a colour texture on a depth buffer is
    // read through the depth target.
    if (d.source == nullptr && tf.isDepth != 0) {
        d.source = g_texture_cache->FindDepthTextureSource(
            true, d.levelTex0, drawTEXA, d.levelClamp, d.region.rect, d.possibleShuffle, linear,
            frameWord, d.needsColour, d.needsAlpha, tf.paletteSize != 0);
    } else if (d.source == nullptr) {
        d.source = g_texture_cache->FindTextureSource(
            true, d.levelTex0, drawTEXA, d.levelClamp, d.region.rect, d.mipRange, d.possibleShuffle,
            linear, frameWord, d.needsColour, d.needsAlpha);
    }
    lastDraw.source = d.source;
    lastDraw.drawOnlySource = d.source != nullptr && d.source == g_texture_cache->drawOnlySource;
    if (d.source == nullptr) {
        DrawEnded(DrawEnd::NoSource, true);
        return false;
    }
    DrawNarrowShuffleAndMasks(d);
    // Stored a second time because the call above may have taken the shuffle guess back.
    lastDraw.possibleShuffle = d.possibleShuffle;
    // The alpha range of the source may have shown that nothing is written, which could not be
    // known before the lookup.
    if (d.colourIdle && d.depthIdle) {
        DrawEnded(DrawEnd::Idle, true);
        return false;
    }
    return true;
}

// Needs a source: d.source is read without a null test, and DrawLookupSource returns before this
// call if the lookup found none.
void GSRendererHW::DrawNarrowShuffleAndMasks(DrawPass& d) {
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const GSTextureCache::Target* st = d.source->originTarget;
    if (st != nullptr) {
        const std::uint32_t frameLast = lastBlockUnwrapped(fbp, fbw, fpsm, d.rect);
        // Two block ranges overlap if either one starts inside the other; the last blocks are
        // included. A source at 0x1000 to 0x11FF overlaps a frame that starts at 0x1100.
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
        const bool regionSprites = vertexTrace.primClass == 3 &&
                                   GSPsmTable[fpsm].bitsPerPixel == 16 &&
                                   SourceRegionFromClamp(d.levelTex0, d.levelClamp).bits != 0;
        d.possibleShuffle = kept || maskedOwnBase || regionSprites;
    }

    // What the source's alpha says about the alpha test, now it is known.
    if (!IsChannelShuffleDraw() && d.source->alphaRangeKnown) {
        CalcAlphaRange(d.source->alphaMin, d.source->alphaMax);
        std::uint32_t fm = static_cast<std::uint32_t>(drawFRAME.FBMSK);
        // A zm of -1 stands for depth fully masked. An alpha test that never passes also stops
        // depth writes, except with AFAIL 2, which still writes depth for failing pixels.
        int zm = (drawZBUF.ZMSK || !drawTEST.ZTE ||
                  (drawTEST.ATE && drawTEST.ATST == 0 && drawTEST.AFAIL != 2))
                     ? -1
                     : 0;
        // If the outcome of the test is the same for the whole draw, it is turned into plain masks
        // and switched off. The masks in d are copies and must change together with the registers,
        // and colourIdle is worked out again from the new mask. If it fails, fm and zm are
        // dropped.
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
    // The flag is raised here but not lowered. Depth is idle if it is masked and its test has no
    // effect, if it is masked and no colour is written, or if an untextured draw without depth
    // test writes whole pixels over the same base.
    if ((d.depthMask != 0 && d.depthPasses) || (d.colourIdle && d.depthMask != 0) ||
        (drawFRAME.FBP == drawZBUF.ZBP && !activeEnv->PRIM.TME && d.depthMask == 0 &&
         (d.frameMask & frameChannels) == 0 && !drawTEST.ZTE)) {
        d.depthIdle = true;
    }
}

// Guesses from the vertices whether a 16-bit draw moves strips of eight pixels sideways, which is
// how one half of a 32-bit pixel is copied to the other through a 16-bit view. The first pair of
// vertices can settle it as a yes, an unmasked draw is rejected at the first pair that breaks the
// pattern, and what is left is decided by the target in memory.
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
    // Triangles must form at least two whole quads: 12 indices pass, 6 do not.
    if (!(cls == 3 || (quads && count >= 7 && count % 6 == 0 && IsAxisAlignedQuadList(false)))) {
        return false;
    }
    const GSKickVertex* v = curQueue->vertices;
    const std::uint16_t* idx = curIndexList->indices;
    const GIFRegPRIM prim = activeEnv->PRIM;
    const int ofx = static_cast<int>(activeContext->XYOFFSET.OFX);
    const int tw = 1 << std::min<int>(static_cast<int>(drawTEX0.TW), 12);
    auto screenX = [&](const GSKickVertex& a) {
        // Positions have four fraction bits, and adding 8 rounds to the nearest pixel: 136 less a
        // zero offset is 8.5 and gives 9.
        return std::clamp((static_cast<int>(a.x) - ofx + 8) >> 4, 0, 2048);
    };
    // Texel column of vertex a, `up` when it runs towards b.
    auto texelX = [&](const GSKickVertex& a, const GSKickVertex& b) {
        if (prim.FST) {
            // The end with the larger coordinate is pushed up by 9/16 so that a strip stopping
            // just short of its last texel still counts in full: 127 gives 8, while 8 at the lower
            // end gives 0.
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
        // True if the mask has a gap in its low bits. 0x3F & 0x40 is 0, an ordinary repeat; 0x3F7
        // & 0x3F8 is not 0, so that mask skips columns or rows.
        auto notPowerMask = [](std::uint32_t m) { return (m & (m + 1)) != 0; };
        // Within a group of 16 columns, texel and pixel start eight apart, as with texel 8 drawn
        // at pixel 0. A region repeat whose mask has gaps makes the same move without the offset.
        const bool holds = std::abs((tx0 & 15) - (sx0 & 15)) == 8 ||
                           (c.WMS == 3 && c.WMT == 3 && c.MINU != 0 && c.MINV != 0 &&
                            (notPowerMask(static_cast<std::uint32_t>(c.MINU)) ||
                             notPowerMask(static_cast<std::uint32_t>(c.MINV))));
        const int span = (static_cast<int>(b.x) - static_cast<int>(a.x) + 9) / 16;
        (void)sx1;
        // The strip must be a multiple of eight pixels wide and nearly as wide in texels; one
        // texel of difference is allowed for rounding.
        if (holds && span % 8 == 0 && std::abs(span - (tx1 - tx0)) <= 1) {
            return true;
        }
    }
    if (fbmsk == 0) {
        // Sprites take two indices each and triangles three, so each step compares the first two
        // vertices of the next primitive.
        const std::uint32_t step = quads ? 3 : 2;
        for (std::uint32_t i = 0; i + 1 < count; i += step) {
            const GSKickVertex& a = v[idx[i]];
            const GSKickVertex& b = v[idx[i + 1]];
            const int ds = screenX(b) - screenX(a);
            const int dt = texelX(b, a) - texelX(a, b);
            // Equal start columns mean a copy in place, which moves no channel and so is no
            // shuffle.
            if (ds % 8 != 0 || ds != dt || texelX(a, b) == screenX(a)) {
                return false;
            }
        }
    }
    const GSTextureCache::Target* t = g_texture_cache->FindTargetOverlappingBlocks(
        fbp, lastBlockUnwrapped(fbp, static_cast<std::uint32_t>(drawFRAME.FBW), fpsm, d.rect));
    // Without a target there, just the unmasked draws, which have passed the loop above, still
    // count as a shuffle.
    return t != nullptr ? t->formatFlag : fbmsk == 0;
}

void GSRendererHW::DrawFixTextureWrap(DrawPass& d) {
    GSTextureCache::Source* src = d.source;
    // Shuffles set up their own sampling, and with neither axis on plain repeat (0) there is
    // nothing to fix.
    if (src == nullptr || channelShuffleActive || shuffleKind != 0 ||
        (drawCLAMP.WMS != 0 && drawCLAMP.WMT != 0)) {
        return;
    }
    int w = src->nativeSize.x;
    int h = src->nativeSize.y;
    // A source cut from a target covers just its region, so on that axis the region's extent
    // replaces the texture's size.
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
        // For a 256-texel source under a 512-texel TEX0, coordinates from 0 to 300 give CLAMP, and
        // coordinates up to 600 give REGION_REPEAT.
        const bool inside = size < full && vt.minTex[axis] > static_cast<float>(size - full) &&
                            vt.maxTex[axis] < static_cast<float>(full);
        return inside ? 1u : 3u;
    };
    if (drawCLAMP.WMS == 0 && (d.region.edges & 5) != 0 && w != tw) {
        drawCLAMP.WMS = mode(0, w, tw);
        if (drawCLAMP.WMS == 3) {
            // REGION_REPEAT computes (u & MINU) | MAXU, so a mask of 511 with MAXU 0 repeats every
            // 512 texels. The field has ten bits, hence the limit of 0x3FF.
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
    // Nothing is uploaded for a single level, a depth texture or a source that has a hash entry.
    if (src == nullptr || !IsMipmapping() || !mipmapOption || lodMax <= lodMin ||
        GSPsmTable[drawTEX0.PSM].isDepth != 0 || src->hashEntry != nullptr) {
        return;
    }
    GSVertexBounds& vt = vertexTrace;
    float minTex[3], maxTex[3];
    // The loop scales the traced bounds in place for TextureUsageRect, so they are saved here and
    // must be put back before returning.
    std::copy(vt.minTex, vt.minTex + 3, minTex);
    std::copy(vt.maxTex, vt.maxTex + 3, maxTex);
    GIFRegCLAMP c = d.levelClamp;
    const bool linear = (vt.filter & 8) != 0;
    // Clamp and bounds are already at the scale of lodMin, so one halving per pass brings them to
    // the level being uploaded.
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
        // The source counts its levels from lodMin: with lodMin 1 and lodMax 3, GS levels 2 and 3
        // go to its levels 1 and 2.
        src->UploadMipLevel(tex0, region.rect, level - lodMin);
    }
    std::copy(minTex, minTex + 3, vt.minTex);
    std::copy(maxTex, maxTex + 3, vt.maxTex);
}

} // namespace OrvexGs
