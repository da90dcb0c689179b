/*
 * Detects draws that exploit how GS memory is laid out and takes them over or rewrites them:
 * narrow, very tall clears that continue in the next draw, tall sprites whose texture lies at or
 * above the frame's base, and clears that treat the frame and depth buffers as two parts of one
 * area. Tests on registers, vertex trace and cached targets come first, and a refusal leaves the
 * draw's registers as they were. The two clear methods return true once they have acted, whereas
 * the sprite method returns false when it has handled the draw.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"

namespace OrvexGs {

namespace {

constexpr std::uint32_t kPsmct32 = 0;

// Formats (bits 0-3) that lay their pixels out alike.
bool sameLayout(std::uint32_t a, std::uint32_t b) {
    // Callers pass the low four bits, so a depth format can match a colour format: 0x31 gives 1,
    // which falls in the family of 0, and 0x3A gives 0xA, which falls in that of 2.
    auto family = [](std::uint32_t p) { return p == 1 ? 0u : p == 0xA ? 2u : p; };
    return family(a) == family(b);
}

} // namespace

bool GSRendererHW::StartCollectedClear() {
    const GSVertexBounds& tr = vertexTrace;
    // Colour must be constant, and Z too unless it is masked, since one stored colour later stands
    // for the draw. The shape must be at most one FBW unit wide and at least 1024 rows high.
    if ((tr.equal & 0xFFFFu) != 0xFFFFu || !(drawZBUF.ZMSK || (tr.equal & (1u << 18)) != 0) ||
        overlapKind != 3 || activeContext->FRAME.FBW > 1 || drawRect[3] - drawRect[1] <= 1023) {
        return false;
    }
    std::uint32_t pages = 0;
    if (!ClearContinuesInNextDraw({drawRect[0], drawRect[1], drawRect[2], drawRect[3]}, &pages)) {
        return false;
    }
    // Frame and depth registers are kept whole next to the page count that
    // ClearContinuesInNextDraw filled in.
    collectedClear = {drawFRAME.U64, drawZBUF.U64, pages, DrawConstantColour()};
    if (IsSolidFill() && g_texture_cache != nullptr) {
        const std::uint32_t base = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
        const auto psm = static_cast<std::uint32_t>(drawFRAME.PSM);
        // Both kinds of target at this base are dropped, 0 for colour and 1 for depth.
        g_texture_cache->InvalidateTargetAt(0, base, psm, 0, false);
        g_texture_cache->InvalidateTargetAt(1, base, psm, 0, false);
    }
    return true;
}

// True means the draw was left alone; false means the result has been written through the source
// and downloaded to local memory.
bool GSRendererHW::ExtendTallSpriteSource(GSTextureCache::Target* rt, GSTextureCache::Source* src,
                                          const GSVector4i& rect) {
    const std::uint32_t fbBase = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const auto tbp0 = static_cast<std::uint32_t>(drawTEX0.TBP0);
    // A texture below the frame's base is not inside the frame's memory.
    if (rect.bottom <= 1024 || curQueue->tail != 2 || !textureUsed || activeEnv->PRIM.ABE ||
        src == nullptr || src->targetDerived || drawTEX0.TBW == 0 || tbp0 < fbBase ||
        g_texture_cache == nullptr || g_gs_device == nullptr || src->deviceTexture == nullptr) {
        return true;
    }
    // Turns a block distance into rows for pages of 32 blocks and 32 rows: 10240 blocks at TBW 10
    // are 320 pages, or 32 page rows, or 1024 rows. Subtracting this moves the rectangle from
    // frame to texture coordinates.
    const auto off = static_cast<int>((tbp0 - fbBase) / static_cast<std::uint32_t>(drawTEX0.TBW));
    const GSVector4i d{rect.left, rect.top - off, rect.right, rect.bottom - off};
    const int w = src->nativeSize.x;
    const int h = src->nativeSize.y;
    const int tallH = std::max(rect.bottom - off, h);
    GSDevice& dev = *g_gs_device;
    const GSTexture::Format format = src->deviceTexture->GetFormat();
    GSTexture* tmp = dev.CreateSampledTexture(w, tallH, 1, format, true);
    if (tmp != nullptr) {
        GSTexture* rt2 = dev.CreateFeedbackTarget(w, tallH, format, true, true);
        if (rt2 == nullptr) {
            // tmp still belongs to this method here; after the swap below it belongs to the
            // source.
            dev.ReturnToPool(tmp);
        } else {
            // The old texels must be saved in rt2 before the swap takes the source's former
            // texture away.
            dev.CopyRectangle(src->deviceTexture, rt2, {0, 0, w, h}, 0, 0);
            g_texture_cache->SwapSourceTexture(src, tmp, src->upscale, {w, tallH}, nullptr, false);
            // A region that ended at the old height has to follow the new one, or the added rows
            // would stay outside it. The end row sits in the top 16 bits.
            if (src->region.hasY() && src->region.maxY() == h) {
                const std::uint64_t keep = src->region.bits & ~(std::uint64_t{0xFFFF} << 48);
                src->region.bits =
                    keep | (static_cast<std::uint64_t>(static_cast<std::uint16_t>(tallH)) << 48);
            }
            // The stretch reads the former texels from the source's own
            // texture: it must not sample rt2, which it draws into.
            dev.CopyRectangle(rt2, tmp, {0, 0, w, h}, 0, 0);
            const GSVertexBounds& tr = vertexTrace;
            const auto fw = static_cast<float>(w), fh = static_cast<float>(tallH);
            // Coordinates are divided by the new height because tmp has that size: row 256 of a
            // 512-row texture is 0.5.
            const GSVector4 sRect{tr.minTex[0] / fw, tr.minTex[1] / fh, tr.maxTex[0] / fw,
                                  tr.maxTex[1] / fh};
            const GSVector4 dRect{
                static_cast<float>(d.left) + 0.5f, static_cast<float>(d.top) + 0.5f,
                static_cast<float>(d.right) + 0.5f, static_cast<float>(d.bottom) + 0.5f};
            dev.ConvertFormatStretch(tmp, sRect, rt2, dRect, (tr.filter & 4) != 0, 32, 32);
            dev.CopyRectangle(rt2, src->deviceTexture, {0, 0, w, tallH}, 0, 0);
            dev.ReturnToPool(rt2);
        }
    }
    const GSTexture* tex = src->deviceTexture;
    // Clamped to the texture the source holds now, which keeps its old size if an allocation
    // failed.
    const GSVector4i limited{std::max(d.left, 0), std::max(d.top, 0),
                             std::min(d.right, tex->GetWidth()),
                             std::min(d.bottom, tex->GetHeight())};
    g_texture_cache->DownloadTargetRect(src, limited);
    if (rt != nullptr) {
        g_texture_cache->RemoveContainedTargets(rt);
    }
    return false;
}

// Replaces the draw by one sprite that covers both buffers from the lower base, and sets the two
// idle flags to match the buffer it is written through. On false, flags and registers are
// unchanged, though cached targets may have been dropped.
bool GSRendererHW::MergeSplitFrameDepthClear(bool& colourIdle, bool& depthIdle) {
    if (drawTEST.ZTST != 1 || drawZBUF.ZMSK) {
        return false;
    }
    const auto fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const auto zpsm = static_cast<std::uint32_t>(drawZBUF.PSM);
    const GSPsmInfo& fi = GSPsmTable[fpsm];
    const GSPsmInfo& zi = GSPsmTable[zpsm];
    const auto fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    const auto fbp = static_cast<std::uint32_t>(drawFRAME.FBP);
    const auto zbp = static_cast<std::uint32_t>(drawZBUF.ZBP);
    auto fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const GSVertexBounds& tr = vertexTrace;
    GSTextureCache* tc = g_texture_cache;
    // A mask that hits both formats is tolerated just for the top byte of 32-bit formats, and then
    // only if alpha is 0, Z is below 2^24 and no alpha above 0 is known at the frame. The merged
    // fill then puts zero where the mask protected, as far as the cache can tell.
    if ((fbmsk & fi.pixelMask) != 0 && (fbmsk & zi.pixelMask) != 0) {
        const GSTextureCache::Target* t =
            tc != nullptr ? tc->FindTargetAtBase(fbp * 32, static_cast<int>(fbw), 0, fbp * 32)
                          : nullptr;
        if ((fbmsk & fi.pixelMask) != (fi.pixelMask & 0xFF000000u) ||
            fi.transferBitsPerPixel != 32 || zi.transferBitsPerPixel != 32 ||
            tr.maxColour[3] != 0 || !(tr.maxPos[2] < 16777216.0f) ||
            (t != nullptr && t->alphaMaxSeen > 0)) {
            return false;
        }
    }
    constexpr std::uint32_t kConstant = 0xFFFFu | (1u << 18);
    // One fill value has to serve both halves, so colour and Z must be constant and equal as raw
    // bits.
    if ((tr.equal & kConstant) != kConstant || colourIdle != depthIdle ||
        DrawConstantColour() != DrawConstantDepth()) {
        return false;
    }
    const int pw = static_cast<int>(fi.pageSize[0]);
    const int ph = static_cast<int>(fi.pageSize[1]);
    const std::uint32_t lo = std::min(fbp, zbp), hi = std::max(fbp, zbp);
    // Partial pages count as whole: 640 by 224 with 64 by 32 pages gives 10 * 7 = 70. The upper
    // base must lie above the lower one by at most this many pages, or the halves would leave a
    // gap.
    const auto pages =
        static_cast<std::uint32_t>(((drawRect[2] + pw - 1) / pw) * ((drawRect[3] + ph - 1) / ph));
    if (!(lo < hi && hi <= lo + pages)) {
        return false;
    }
    const bool bothAlpha = (fi.pixelMask & 0xFF000000u) != 0 && (zi.pixelMask & 0xFF000000u) != 0;
    if (tc != nullptr) {
        const GSTextureCache::Target* t =
            tc->FindTargetAtBase(hi * 32, static_cast<int>(fbw), fbp <= zbp ? 1 : 0, hi * 32);
        // A recently used target of the matching kind at the upper base shows that this buffer has
        // a life of its own.
        if (t != nullptr && t->colourKnown && t->HasKnownAlpha() == bothAlpha &&
            t->idleFrames < 2) {
            return false;
        }
    }
    bool layoutOk = true;
    if (fi.transferBitsPerPixel != zi.transferBitsPerPixel && fi.formatClass != zi.formatClass) {
        layoutOk = fbmsk == (zi.formatClass == 1 ? 0xFF000000u : 0u);
    }
    layoutOk = layoutOk && sameLayout(fpsm & 0xF, zpsm & 0xF);
    if (!layoutOk) {
        // Even without a merge, a zero clear drops the targets at both bases if one is found that
        // starts at the lower base and is asked to reach a page past the upper.
        if (tc != nullptr && DrawConstantColour() == 0 &&
            tc->FindTargetAtBase(lo * 32, static_cast<int>(fbw), fbp > zbp ? 1 : 0, hi * 32 + 32) !=
                nullptr) {
            for (const std::uint32_t b : {lo * 32, hi * 32}) {
                tc->InvalidateTargetAt(0, b, kPsmct32, 0, false);
                tc->InvalidateTargetAt(1, b, kPsmct32, 0, false);
            }
        }
        return false;
    }
    const auto named = static_cast<std::uint32_t>(curEnv.PRIM.CTXT);
    std::uint32_t nextIndex = named ^ 1u;
    if (flushReason == GSFlushClutChange) {
        if (fbp > zbp) {
            return false;
        }
    } else if (flushReason == GSFlushContextChange) {
        // After a context change, curEnv already names the context to look at; otherwise the other
        // one is examined.
        nextIndex = named;
    }
    const GSDrawContextRegs& next = curEnv.CTXT[nextIndex];
    const GSVector4i rect{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
    // A clear of full buffer width that reaches the next scissor's last row is an ordinary full
    // clear. SCAY1 is inclusive, so 447 means 448 rows.
    if (next.FRAME.FBP == fbp && next.FRAME.FBW == fbw &&
        rect.width() == static_cast<int>(fbw * 64) &&
        rect.height() >= static_cast<int>(next.SCISSOR.SCAY1) + 1) {
        return false;
    }
    const bool simpleNext = !curEnv.PRIM.TME && (curEnv.SCANMSK.MSK & 2) == 0 && !next.TEST.ATE &&
                            !next.TEST.DATE && (!next.TEST.ZTE || next.TEST.ZTST == 1);
    // If the next context keeps this frame and depth pair for more than a plain untextured fill,
    // the two are real separate buffers.
    if (next.FRAME.FBP == fbp && next.ZBUF.ZBP == zbp && !simpleNext) {
        return false;
    }

    bool horizontal;
    const GSTextureCache::Target* t = nullptr;
    if (tc != nullptr) {
        auto counts = [&](const GSTextureCache::Target* c) {
            return c != nullptr && c->colourKnown && c->HasKnownAlpha() == bothAlpha;
        };
        t = tc->FindTargetForFormat(lo * 32, lo == fbp ? fpsm : zpsm);
        if (!counts(t)) {
            t = tc->FindTargetForFormat(hi * 32, hi == fbp ? fpsm : zpsm);
            if (!counts(t)) {
                t = nullptr;
            }
        }
    }
    if (t != nullptr && t->idleFrames <= 1) {
        const int w = t->nativeSize.x;
        int h = t->nativeSize.y;
        // Half the height is rounded up to whole pages: 400 with 32-row pages gives 200, then 224,
        // so 448.
        if ((h / 2) % ph != 0) {
            h = 2 * ((h / 2 + ph - 1) / ph * ph);
        }
        const std::uint32_t tbw = t->Width();
        // Allows for a target of odd width: FBW 5 against a width of 9 or of 10 gives 10 in both
        // cases.
        const std::uint32_t b = 2 * fbw == tbw + 1 ? tbw + 1 : fbw == tbw / 2 ? tbw : fbw;
        // The target must extend to the last block of the upper half, or it does not hold both.
        if (GSLocalMemory::RectEndBlock(t->Base(), b, t->Psm(), {0, 0, w, h}) <
            (hi + pages) * 32 - 1) {
            return false;
        }
        const GSVector4i v = t->validRect;
        const float right = static_cast<float>(std::clamp(rect.right, v.left, v.right));
        const float bottom = static_cast<float>(std::clamp(rect.bottom, v.top, v.bottom));
        // The side covered less is the one that was split: 320 by 448 in a 640 by 448 target
        // covers half the width and the full height, so the halves lie side by side.
        horizontal = bottom / static_cast<float>(v.bottom) > right / static_cast<float>(v.right);
    } else if (((static_cast<std::uint32_t>(next.FRAME.FBW) + 1) & ~1u) == 2 * fbw) {
        horizontal = true;
    } else {
        // With no target to go by, a distance of half a page row means side by side: 5 pages at
        // FBW 10.
        horizontal = static_cast<std::uint32_t>(
                         std::abs(static_cast<int>(fbp) - static_cast<int>(zbp))) == fbw / 2;
    }
    GSVector4i r = rect;
    if (horizontal) {
        r.right += (rect.right + pw - 1) / pw * pw;
        if (static_cast<std::uint32_t>((r.right + 63) / 64) > fbw) {
            // A width of 320 grows to 640, which needs 10 units, so FBW 5 is doubled. The register
            // is updated as well because the depth branch below passes no width on.
            fbw = (2 * fbw) & 63;
            drawFRAME.FBW = fbw;
        }
    } else {
        const int h = r.height();
        const int displayHeight = display.DisplaySize().y;
        // A clear that already fills the display, or is over 300 rows high, is not half of a
        // stacked pair. The test for zero FBW guards the division below.
        if ((displayHeight != 0 && h >= displayHeight - 1) || h > 300 || fbw == 0) {
            return false;
        }
        // Bases 70 pages apart at FBW 10 are 7 page rows, or 224 rows of 32-row pages; a height of
        // 224 then ends at 448.
        r.bottom = static_cast<int>((hi - lo) / fbw) * ph + h + r.top;
    }
    ReplaceDrawBySprite(r, r, {1, 1}, r);
    // The fill goes through the format with more bits per pixel, the frame winning a tie, and the
    // other buffer is masked off.
    if (fi.transferBitsPerPixel < zi.transferBitsPerPixel) {
        SetWorkingDepth(lo * 32, zpsm);
        drawFRAME.FBMSK = 0xFFFFFFFFu;
        colourIdle = true;
        depthIdle = false;
    } else {
        SetWorkingFrame(lo * 32, fbw, fpsm);
        drawZBUF.ZMSK = 1;
        colourIdle = false;
        depthIdle = true;
    }
    if (tc != nullptr) {
        // The upper base is now part of the merged area, so a separate target there would be
        // stale.
        tc->InvalidateTargetAt(0, hi * 32, kPsmct32, 0, false);
        tc->InvalidateTargetAt(1, hi * 32, kPsmct32, 0, false);
    }
    return true;
}

} // namespace OrvexGs
