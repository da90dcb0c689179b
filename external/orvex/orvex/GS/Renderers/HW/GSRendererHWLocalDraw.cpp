// Shuffles that no single device primitive gives: the sprites are drawn as
// the GS draws them, one texel a pixel, straight into local memory (with the
// depth test and write), with the targets over the texture, the frame and
// the depth buffer written back first and the targets of what the draw
// writes told of the write before it, as for a transfer.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

namespace OrvexGs {

namespace {

// A texel index wrapped as the CLAMP mode of its axis says.
int wrapTexel(int t, int size, std::uint32_t mode, int lo, int hi) {
    switch (mode) {
    case 0:
        return t & (size - 1);
    case 1:
        return std::clamp(t, 0, size - 1);
    case 2:
        return std::clamp(t, lo, std::max(lo, hi));
    default:
        return (t & lo) | hi;
    }
}

// The texture function's colour of a texel under the vertex colour: the
// modulated product held to 255, or the texel itself (decal).
std::uint32_t textureColour(std::uint32_t tfx, bool tcc, std::uint32_t texel,
                            const GSKickVertex& v) {
    const std::uint32_t vc[4] = {v.r, v.g, v.b, v.a};
    std::uint32_t out = 0;
    for (int c = 0; c < 4; ++c) {
        const std::uint32_t t = (texel >> (8 * c)) & 0xFF;
        std::uint32_t x;
        if (c == 3 && !tcc) {
            x = vc[3];
        } else if (tfx == 0) {
            x = std::min(255u, (t * vc[c]) >> 7);
        } else {
            x = t;
        }
        out |= x << (8 * c);
    }
    return out;
}

std::uint32_t pack16(std::uint32_t c) {
    return ((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10 |
           ((c >> 31) & 1) << 15;
}

// FBMSK in the bits of a 16-bit pixel.
std::uint32_t fold16(std::uint32_t m) {
    return pack16(m & 0x80F8F8F8u);
}

// A rectangle of a buffer `fbw` pages wide as the parts that lie inside its
// width: a pixel k widths to the right is the one k page rows down.
std::vector<GSVector4i> rectsInsideTheWidth(const GSVector4i& r, std::uint32_t fbw,
                                            std::uint32_t psm) {
    const GSPsmInfo& info = GSPsmTable[psm];
    const int width = static_cast<int>(std::max<std::uint32_t>(fbw, 1) * info.pageSize[0]);
    const int pageHeight = static_cast<int>(info.pageSize[1]);
    std::vector<GSVector4i> parts;
    for (int k = std::max(r.left, 0) / width; k * width < r.right; ++k) {
        const int left = std::max(r.left, k * width) - k * width;
        const int right = std::min(r.right, (k + 1) * width) - k * width;
        parts.push_back({left, r.top + k * pageHeight, right, r.bottom + k * pageHeight});
    }
    return parts;
}

} // namespace

bool GSRendererHW::ShuffleNeedsLocalMemory(const DrawPass& d) {
    if (IsChannelShuffleDraw()) {
        // The shader reads the texture's target at the frame's pixel
        // position: it finds the texels only where the texture lies as many
        // pages into its target as the frame lies into its own. (A texture
        // no target holds is sampled from memory at its texels.)
        const auto tbp = static_cast<std::uint32_t>(drawTEX0.TBP0);
        const GSVector4i texels{0, 0, 1 << std::min<int>(static_cast<int>(drawTEX0.TW), 10),
                                1 << std::min<int>(static_cast<int>(drawTEX0.TH), 10)};
        const GSTextureCache::Target* tt = g_texture_cache->FindTargetOverlappingRect(
            tbp, static_cast<std::uint32_t>(drawTEX0.TBW), static_cast<std::uint32_t>(drawTEX0.PSM),
            texels);
        if (tt == nullptr) {
            return false;
        }
        const auto fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
        const GSTextureCache::Target* ft = g_texture_cache->FindTargetOverlappingRect(
            fbp, static_cast<std::uint32_t>(drawFRAME.FBW),
            static_cast<std::uint32_t>(drawFRAME.PSM), d.rect);
        const int texPages = (static_cast<int>(tbp) - static_cast<int>(tt->Base())) / 32;
        const int framePages =
            ft == nullptr ? 0 : (static_cast<int>(fbp) - static_cast<int>(ft->Base())) / 32;
        return texPages != framePages;
    }
    if (shuffleKind == 0) {
        return false;
    }
    // Mirrored column pairs, transposed blocks, one texel and whole-target
    // kinds: the single converted primitive covers the area with other
    // texels than the GS's sprites read.
    if (shuffleKind >= 5 && shuffleKind <= 9) {
        return true;
    }
    // Columns of 16-bit pixels lie in a 32-bit target's rows of blocks: a
    // column narrower than a page that runs down more than one row of the
    // buffer's pages writes 32-bit pixels of several page rows that the one
    // halved primitive does not cover, where it writes others.
    if (shuffleKind == 1 || shuffleKind == 2) {
        const GSPsmInfo& fi = GSPsmTable[drawFRAME.PSM];
        const int pageWidth = static_cast<int>(fi.pageSize[0]);
        const int left = d.rect.left & ~15;
        const int right = (d.rect.right + 15) & ~15;
        if ((left % pageWidth != 0 || right % pageWidth != 0) &&
            d.rect.height() > static_cast<int>(fi.pageSize[1])) {
            return true;
        }
    }
    // Sprites reading eight texels on give the blue-alpha half of a 32-bit
    // pixel the red-green half of the next 32-bit column's texel (or, under
    // a region, texels held at its edge): one wider than eight pixels does,
    // and so do 8-pixel sprites whose texels lie other 16-pixel column
    // pairs on from their pixels. The halved primitive swaps the halves of
    // each pixel in place, all its pixels the same column pairs on.
    if (shuffleKind == 2) {
        PrimitiveRect p;
        bool first = true;
        int pairsOn = 0;
        for (std::uint32_t i = 0; PrimitiveRects(i, false, p); ++i) {
            const int on = (std::min(p.uv.left, p.uv.right) >> 4) - (p.pos.left >> 4);
            if (p.pos.width() > 8 || (!first && on != pairsOn)) {
                return true;
            }
            first = false;
            pairsOn = on;
        }
    }
    // 16-bit texels that no target of 32-bit pixels holds (those of local
    // memory or of a 16-bit target) are true 16-bit ones: each 16-bit pixel
    // takes its own texel, where the primitive over 32-bit pixels would
    // take one texel for both halves of a pixel. Written into the halves of
    // a 32-bit frame they land as its layout lays them, a column of 16-bit
    // pixels across the 32-bit rows of its page (and one past the frame's
    // width in the page row below).
    if (GSPsmTable[drawTEX0.PSM].bitsPerPixel != 16) {
        return false;
    }
    const GSVector4i all{0, 0, 1 << std::min<int>(static_cast<int>(drawTEX0.TW), 10),
                         1 << std::min<int>(static_cast<int>(drawTEX0.TH), 10)};
    const GSTextureCache::Target* tt = g_texture_cache->FindTargetOverlappingRect(
        static_cast<std::uint32_t>(drawTEX0.TBP0), static_cast<std::uint32_t>(drawTEX0.TBW),
        static_cast<std::uint32_t>(drawTEX0.PSM), all);
    if (tt != nullptr && tt->formatFlag) {
        return false;
    }
    const GSTextureCache::Target* ft = g_texture_cache->FindTargetOverlappingRect(
        static_cast<std::uint32_t>(drawFRAME.FBP) * 32, static_cast<std::uint32_t>(drawFRAME.FBW),
        static_cast<std::uint32_t>(drawFRAME.PSM), d.rect);
    return ft != nullptr && ft->formatFlag;
}

bool GSRendererHW::DrawableInLocalMemory(const DrawPass& d) {
    const GIFRegPRIM prim = activeEnv->PRIM;
    const GSDrawContextRegs& ctx = *activeContext;
    const auto fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const std::uint32_t zpsm = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
    const bool depthDrawable =
        d.depthIdle || zpsm == 0x30 || zpsm == 0x31 || zpsm == 0x32 || zpsm == 0x3A;
    return GSPrimClassFromPrim(prim.PRIM) == 3 && prim.TME && !prim.FGE && !prim.AA1 &&
           BlendKeepsSourceColour() && (!drawTEST.ATE || drawTEST.ATST == 1) && !drawTEST.DATE &&
           depthDrawable && ctx.TEX1.MMAG == 0 && ctx.TEX1.MMIN == 0 && drawTEX0.TFX <= 1 &&
           activeEnv->SCANMSK.MSK == 0 && (fpsm == 0 || fpsm == 1 || fpsm == 2 || fpsm == 10) &&
           !((fpsm == 2 || fpsm == 10) && activeEnv->DTHE.DTHE) &&
           GSPsmTable[drawTEX0.PSM].ReadTexel != nullptr &&
           (GSPsmTable[drawTEX0.PSM].paletteSize == 0 || g_texture_cache->gpuClut == nullptr) &&
           curIndexList->count >= 2 && (curIndexList->count & 1) == 0;
}

void GSRendererHW::DrawSpritesInLocalMemory(const DrawPass& d) {
    GSTextureCache& cache = *g_texture_cache;
    const GSDrawContextRegs& ctx = *activeContext;
    const GIFRegPRIM prim = activeEnv->PRIM;
    const GIFRegTEX0 tex0 = drawTEX0;
    const GIFRegCLAMP clamp = ctx.CLAMP;
    const int tw = 1 << std::min<int>(static_cast<int>(tex0.TW), 10);
    const int th = 1 << std::min<int>(static_cast<int>(tex0.TH), 10);
    const auto fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const auto fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const auto fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    // The newest texels and the frame's pixels the mask keeps live in the
    // targets until they are written back.
    cache.WriteBackForRead(static_cast<std::uint32_t>(tex0.TBP0),
                           static_cast<std::uint32_t>(tex0.TBW),
                           static_cast<std::uint32_t>(tex0.PSM), GSVector4i{0, 0, tw, th}, false);
    // Pixels past the frame's width lie in the pages FBW pages on, those of
    // the page rows below: the targets find them there.
    const std::vector<GSVector4i> inWidth = rectsInsideTheWidth(d.rect, fbw, fpsm);
    for (const GSVector4i& r : inWidth) {
        cache.WriteBackForRead(fbp, fbw, fpsm, r, false);
    }
    // As for a transfer, the frame's targets learn of the write before it:
    // a target in another layout writes its pixels around the area back
    // first, which must not land over the new ones.
    for (const GSVector4i& r : inWidth) {
        cache.InvalidateWrittenArea(fbp, fbw, fpsm, r, true);
    }
    // The depth buffer is laid out at the frame's width: the test reads the
    // depth its target holds, and a write is told to its targets as well.
    const auto zbp = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    const std::uint32_t zpsm = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
    const bool depthTested = !d.depthIdle && drawTEST.ZTE && drawTEST.ZTST != 1;
    const bool depthWritten = !d.depthIdle && drawTEST.ZTE && !drawZBUF.ZMSK;
    if (depthTested || depthWritten) {
        for (const GSVector4i& r : rectsInsideTheWidth(d.rect, fbw, zpsm)) {
            cache.WriteBackForRead(zbp, fbw, zpsm, r, false);
            if (depthWritten) {
                cache.InvalidateWrittenArea(zbp, fbw, zpsm, r, true);
            }
        }
    }
    const GSPsmInfo& depthInfo = GSPsmTable[zpsm];
    const auto ztst = static_cast<std::uint32_t>(drawTEST.ZTST);

    const GSPsmInfo& texInfo = GSPsmTable[tex0.PSM];
    const GSPsmInfo& frameInfo = GSPsmTable[fpsm];
    const bool sixteen = frameInfo.bitsPerPixel == 16;
    const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    const std::uint32_t keep = sixteen     ? fold16(fbmsk)
                               : fpsm == 1 ? (fbmsk & 0x00FFFFFFu) | 0xFF000000u
                                           : fbmsk;
    const bool fba = ctx.FBA.FBA != 0;
    const int ofx = static_cast<int>(ctx.XYOFFSET.OFX);
    const int ofy = static_cast<int>(ctx.XYOFFSET.OFY);
    const int sx0 = static_cast<int>(ctx.SCISSOR.SCAX0), sx1 = static_cast<int>(ctx.SCISSOR.SCAX1);
    const int sy0 = static_cast<int>(ctx.SCISSOR.SCAY0), sy1 = static_cast<int>(ctx.SCISSOR.SCAY1);
    const GSKickVertex* vs = curQueue->vertices;
    const std::uint16_t* idx = curIndexList->indices;

    // The texel coordinate of a pixel: the vertices' coordinates
    // interpolated to the pixel's position (12.4 steps for UV).
    auto coordinate = [&](int p, int p0, int span, float t0, float t1) {
        const float t =
            (static_cast<float>(p - p0) / static_cast<float>(std::max(span, 1))) * (t1 - t0) + t0;
        return prim.FST
                   ? static_cast<float>(std::clamp(static_cast<int>(t * 16.0f + 0.5f), 0, 65535)) *
                         0.0625f
                   : t;
    };
    for (std::uint32_t i = 0; i + 1 < curIndexList->count; i += 2) {
        const GSKickVertex& v0 = vs[idx[i]];
        const GSKickVertex& v1 = vs[idx[i + 1]];
        float u0, w0, u1, w1;
        if (prim.FST) {
            u0 = static_cast<float>(v0.u) * 0.0625f;
            w0 = static_cast<float>(v0.v) * 0.0625f;
            u1 = static_cast<float>(v1.u) * 0.0625f;
            w1 = static_cast<float>(v1.v) * 0.0625f;
        } else {
            const float q0 = std::fabs(v0.q) > 1e-8f ? v0.q : 1.0f;
            const float q1 = std::fabs(v1.q) > 1e-8f ? v1.q : 1.0f;
            u0 = v0.s / q0 * static_cast<float>(tw);
            w0 = v0.t / q0 * static_cast<float>(th);
            u1 = v1.s / q1 * static_cast<float>(tw);
            w1 = v1.t / q1 * static_cast<float>(th);
        }
        const int xa = (static_cast<int>(v0.x) - ofx) >> 4;
        const int ya = (static_cast<int>(v0.y) - ofy) >> 4;
        const int xb = (static_cast<int>(v1.x) - ofx) >> 4;
        const int yb = (static_cast<int>(v1.y) - ofy) >> 4;
        const int left = std::min(xa, xb), top = std::min(ya, yb);
        const int width = std::max(std::abs(xb - xa), 1);
        const int height = std::max(std::abs(yb - ya), 1);
        const int x0 = std::max(left, sx0), x1 = std::min(left + width - 1, sx1);
        const int y0 = std::max(top, sy0), y1 = std::min(top + height - 1, sy1);
        // A sprite's depth is its second vertex's.
        const std::uint32_t z = v1.z;
        for (int y = y0; y <= y1; ++y) {
            const int tv = wrapTexel(static_cast<int>(coordinate(y, top, height, w0, w1)), th,
                                     static_cast<std::uint32_t>(clamp.WMT),
                                     static_cast<int>(clamp.MINV), static_cast<int>(clamp.MAXV));
            for (int x = x0; x <= x1; ++x) {
                const int tu =
                    wrapTexel(static_cast<int>(coordinate(x, left, width, u0, u1)), tw,
                              static_cast<std::uint32_t>(clamp.WMS), static_cast<int>(clamp.MINU),
                              static_cast<int>(clamp.MAXU));
                if (depthTested) {
                    const std::uint32_t stored = depthInfo.ReadPixel(mem, x, y, zbp, fbw);
                    if (ztst == 0 || (ztst == 2 && z < stored) || (ztst == 3 && z <= stored)) {
                        continue;
                    }
                }
                std::uint32_t c = textureColour(static_cast<std::uint32_t>(tex0.TFX), tex0.TCC != 0,
                                                texInfo.ReadTexel(mem, tu, tv, tex0, drawTEXA), v1);
                if (fba) {
                    c |= 0x80000000u;
                }
                if (sixteen) {
                    c = pack16(c);
                }
                const std::uint32_t old = frameInfo.ReadPixel(mem, x, y, fbp, fbw);
                frameInfo.WritePixel(mem, x, y, (c & ~keep) | (old & keep), fbp, fbw);
                if (depthWritten) {
                    depthInfo.WritePixel(mem, x, y, z, zbp, fbw);
                }
            }
        }
    }
}

} // namespace OrvexGs
