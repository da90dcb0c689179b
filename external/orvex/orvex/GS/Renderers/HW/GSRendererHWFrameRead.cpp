/*
 * Chooses the colour write mask for a draw and decides whether its texture may be read straight
 * from the frame it draws to. An ordinary draw takes its mask from the pixel format and FBMSK. A
 * texture shuffle is first converted, then gets a mask from its channel bits, and has its wrap
 * modes, split state and overlap kind reset to match the converted primitive. The read check works
 * on the same draw registers, shuffle state and overlap kind, and answers false at the first
 * condition that could move a read off its own pixel.
 */
#include <cmath>
#include <cstdint>

#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSRendererHWConfig.h"

namespace OrvexGs {

// Each bit of c stands for one way a channel pair is read and written, so every selector is a test
// against a group of bits. With c = 0x081, PROCESS_BA becomes 1 + 2 = 3, PROCESS_RG becomes 1 and
// SHUFFLE_ACROSS 1; only mask[2] and mask[3] take bytes of fbmsk16.
void GSSetupShuffleColourMask(std::uint32_t c, bool special, bool dateOn, std::uint32_t fbmsk16,
                              GSHardwareDrawSetup& setup) {
    GSHardwarePixelSelector& ps = setup.ps;
    ps.Set(PixelField::DST_FMT, 0);
    ps.Set(PixelField::SHUFFLE, 1);
    ps.Set(PixelField::SHUFFLE_SAME, (c >> 8) & 1);
    ps.Set(PixelField::READ16_SRC, special ? 1 : 0);
    ps.Set(PixelField::WRITE_RG, (c & 0x03A) != 0 && dateOn ? 1 : 0);
    ps.Set(PixelField::PROCESS_BA, ((c & 0x1CA) != 0 ? 1u : 0u) + ((c & 0x1C5) != 0 ? 2u : 0u));
    ps.Set(PixelField::PROCESS_RG, ((c & 0x035) != 0 ? 1u : 0u) + ((c & 0x03A) != 0 ? 2u : 0u));
    ps.Set(PixelField::SHUFFLE_ACROSS, (c & 0x10F) != 0 ? 1 : 0);
    const std::uint32_t lo = fbmsk16 & 0xFF, hi = (fbmsk16 >> 8) & 0xFF;
    // A set bit in these bytes protects the frame's bit, so 255 leaves a channel wholly unwritten
    // and 0 writes it in full. Channels the shuffle does not reach start at 255.
    const std::uint32_t mask[4] = {(c & 0x012) != 0 ? lo : 255u, (c & 0x028) != 0 ? hi : 255u,
                                   (c & 0x041) != 0 ? lo : 255u, (c & 0x184) != 0 ? hi : 255u};
    std::uint8_t colormask = 0;
    bool partly = false;
    for (int i = 0; i < 4; ++i) {
        if (mask[i] != 255) {
            colormask = static_cast<std::uint8_t>(colormask | (1u << i));
        }
        partly = partly || (mask[i] != 0 && mask[i] != 255);
    }
    setup.colormask = colormask;
    // The device's colour mask switches whole channels only. A byte such as 0x0F has to be merged
    // in the shader with the pixel already there, which is why it needs the barrier.
    if (partly) {
        ps.Set(PixelField::FBMASK, 1);
        for (int i = 0; i < 4; ++i) {
            setup.cb_ps.FbMask[i] = static_cast<std::int32_t>(mask[i]);
        }
        setup.require_one_barrier = true;
    } else {
        ps.Set(PixelField::FBMASK, 0);
    }
}

void GSRendererHW::SetupColourMask(GSTextureCache::Target* t, const GSTextureCache::Source* src) {
    const auto fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    if (shuffleKind == 0) {
        const auto psm = static_cast<std::uint32_t>(drawFRAME.PSM);
        const std::uint32_t features = g_gs_device != nullptr ? g_gs_device->Features().bits : 0;
        GSSetupColourMask(GSPsmTable[psm].pixelMask, GSPsmTable[psm].formatClass, fbmsk,
                          activeEnv->PRIM.ABE != 0, features, setup);
        return;
    }
    ConvertTextureShuffle(t, src);
    // The mask is folded to 16 bits because the shuffle moves halves of a 32-bit pixel, and each
    // half is masked as a 16-bit one.
    GSSetupShuffleColourMask(shuffleChannels, shuffleSpecial, drawTEST.DATE != 0,
                             GSPackRgb5a1(fbmsk), setup);
    if ((setup.colormask & 8) != 0 && t != nullptr) {
        t->lowAlphaKnown = true;
        t->highAlphaKnown = true;
    }
    // The one primitive now reads whole 32-bit pixels, so a region given in
    // 16-bit texels no longer applies.
    auto plainWrap = [](std::uint64_t mode) -> std::uint64_t {
        // Region clamp (2) becomes clamp (1) and region repeat (3) becomes repeat (0); modes 0 and
        // 1 stay.
        return mode >= 2 ? 3 - mode : mode;
    };
    drawCLAMP.WMS = plainWrap(drawCLAMP.WMS);
    drawCLAMP.WMT = plainWrap(drawCLAMP.WMT);
    splitPages = 0;
    splitRows = 0;
    splitFrameStart = 0;
    splitTextureStart = 0;
    if (t != nullptr) {
        const GSVector4i& v = t->validRect;
        auto inside = [](int c, int lo, int hi) { return c >= lo && c <= hi; };
        const bool covers =
            inside(v.left, drawRect[0], drawRect[2]) && inside(v.right, drawRect[0], drawRect[2]) &&
            inside(v.top, drawRect[1], drawRect[3]) && inside(v.bottom, drawRect[1], drawRect[3]);
        // Kind 3 means all four edges of the target's valid area lie within the draw's rectangle,
        // edges included; otherwise it is 1.
        overlapKind = covers ? 3 : 1;
    }
}

bool GSRendererHW::CanReadFrameInPlace(const GSTextureCache::Target* rt,
                                       const GSTextureCache::Source* src, const GSVector4i& read) {
    (void)rt;
    const GSTextureCache::SourceRegion region =
        src != nullptr ? src->region : GSTextureCache::SourceRegion{};
    // FBP counts pages and TBP0 counts blocks, 32 to a page. A texture region is accepted only if
    // both start at the same block.
    if ((region.hasX() || region.hasY()) &&
        static_cast<std::uint32_t>(drawFRAME.FBP) * 32 != drawTEX0.TBP0) {
        return false;
    }
    if (channelShuffleActive) {
        return true;
    }
    const GSVertexBounds& tr = vertexTrace;
    if (shuffleKind != 0) {
        const float rx = static_cast<float>(region.minX()), ry = static_cast<float>(region.minY());
        // The region's origin is added to the texture coordinate before comparing. Rows must match
        // exactly, while columns may lie up to 16 pixels apart.
        if (std::floor(std::fabs(tr.minTex[1]) + ry) != std::floor(std::fabs(tr.minPos[1]))) {
            return false;
        }
        return std::fabs(std::floor(std::fabs(tr.minTex[0]) + rx) -
                         std::floor(std::fabs(tr.minPos[0]))) <= 16.0f;
    }
    const std::uint32_t features = g_gs_device != nullptr ? g_gs_device->Features().bits : 0;
    if ((features & GSHWFeature::kAnyBarrier) == 0 && overlapKind != 2) {
        return false;
    }
    // A wrap that can move a read away from the pixel's own texel.
    auto wrapKeepsPlace = [](std::uint32_t mode, int lo, int hi, std::uint32_t minC,
                             std::uint32_t maxC) {
        if (mode == 2) {
            // hi is one past the last texel, hence the + 1: a read of 0 to 64 passes with minC 0
            // and maxC 63.
            return lo >= static_cast<int>(minC) && hi <= static_cast<int>(maxC) + 1;
        }
        if (mode == 3) {
            std::uint32_t m = 1;
            if (hi > 1) {
                std::uint32_t p = 1;
                while (p < static_cast<std::uint32_t>(hi - 1)) {
                    p <<= 1;
                }
                m = p - 1;
            }
            // In region repeat minC is the AND mask, so the low bits it is tested for must be set.
            // For hi = 64, p grows to 64 and m is 63.
            return (minC & m) == m;
        }
        return true;
    };
    if (!wrapKeepsPlace(static_cast<std::uint32_t>(drawCLAMP.WMS), read.left, read.right,
                        static_cast<std::uint32_t>(drawCLAMP.MINU),
                        static_cast<std::uint32_t>(drawCLAMP.MAXU)) ||
        !wrapKeepsPlace(static_cast<std::uint32_t>(drawCLAMP.WMT), read.top, read.bottom,
                        static_cast<std::uint32_t>(drawCLAMP.MINV),
                        static_cast<std::uint32_t>(drawCLAMP.MAXV))) {
        return false;
    }
    const int cls = GSPrimClassFromPrim(activeEnv->PRIM.PRIM);
    if (cls == 3 || overlapKind == 2) {
        if ((tr.filter & 4) != 0) {
            return false;
        }
        if (src != nullptr) {
            const GSPsmInfo& si = GSPsmTable[src->Psm()];
            // A palette texture with fewer bits per pixel than the frame skips the position check
            // below.
            if (si.paletteSize != 0 &&
                si.bitsPerPixel <
                    GSPsmTable[static_cast<std::uint32_t>(drawFRAME.PSM)].bitsPerPixel) {
                return true;
            }
        }
    } else if (cls == 2) {
        if (static_cast<std::uint32_t>(drawFRAME.FBMSK) != 0xFFFFFFu) {
            return false;
        }
    } else {
        return false;
    }
    // Both corners must map to texture coordinates less than one pixel away from their positions.
    return std::fabs(tr.minPos[0] - tr.minTex[0]) < 1.0f &&
           std::fabs(tr.minPos[1] - tr.minTex[1]) < 1.0f &&
           std::fabs(tr.maxPos[0] - tr.maxTex[0]) < 1.0f &&
           std::fabs(tr.maxPos[1] - tr.maxTex[1]) < 1.0f;
}

} // namespace OrvexGs
