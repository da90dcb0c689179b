// Clear recognition and the colour-mask, depth, dither and coverage
// antialiasing fields of a hardware draw.

#include <cmath>

#include "orvex/GS/GSRendererHWConfig.h"

namespace OrvexGs {

namespace {

// Depth is written only with ZTE on, the mask clear and a ZTST other than 0, which fails each
// pixel. An alpha test of NEVER also stops the write unless AFAIL is GSAfailZbOnly, the one
// failure mode that still stores depth.
bool DepthWritable(const GIFRegTEST& test, bool zmsk) {
    return !(test.ATE && test.ATST == GSAtstNever && test.AFAIL != GSAfailZbOnly) &&
           !(test.ZTE && test.ZTST == 0) && !zmsk && test.ZTE;
}

} // namespace

// Returns 0 when the draw is no plain fill, 1 when the source colour lands unchanged in all bits
// the format holds, and 2 when blending or a masked bit lets old colour show through.
int GSClassifyClear(const GSClearDrawInputs& in) {
    // Axis-aligned quads take two triangles, so six indices each: 12 indices qualify, 9 do not.
    const bool quadTriangles = in.primClass == 2 && in.indexCount % 6 == 0 && in.axisAlignedQuads;
    if (in.primClass != 3 && !quadTriangles) {
        return 0;
    }
    const GIFRegTEST test(in.test);
    // Two vertices make a single sprite, which the GS fills with one colour even when its vertices
    // differ; longer draws need a constant colour.
    if (in.tme || (in.scanmsk & 2) != 0 || test.ATE || test.DATE || (test.ZTE && test.ZTST != 1) ||
        (!in.constantColour && in.vertexCount != 2)) {
        return 0;
    }
    // A fog factor of 255 leaves the colour as it is, so fog matters only when some vertex has
    // less.
    if (in.fge && in.fogMin != 255) {
        return 0;
    }
    if (in.abe) {
        // The blend is (A - B) * C / 128 + D. It gives back the source if the product is zero and
        // D is the source, or if a fixed 128 cancels B against D: (Cs - Cd) * 128 / 128 + Cd = Cs.
        const bool keepsSource =
            ((in.a == in.b || (in.c == GSBlendFix && in.fix == 0)) && in.d == GSBlendCs) ||
            (in.a == GSBlendCs && in.b == in.d && in.c == GSBlendFix && in.fix == 128);
        if (!keepsSource) {
            return 2;
        }
    }
    return (in.fbmsk & in.channelMask) != 0 ? 2 : 1;
}

void GSSetupDepthTest(GSDepthSetupInputs& in, GSHardwareDrawSetup& setup) {
    const GIFRegTEST test(in.test);
    if (in.haveDepthTarget && test.ZTE) {
        setup.depth.set_ztst(static_cast<unsigned>(test.ZTST));
        // Antialiased lines do not write depth. The mask is set in the inputs as well, because
        // DepthWritable below reads it from there when the floor and the clamp are chosen.
        if (in.zmsk || (in.aa1 && in.primClass == 1)) {
            in.zmsk = true;
            setup.depth.set_zwe(false);
        } else {
            setup.depth.set_zwe(true);
        }
    } else {
        setup.depth.set_ztst(1);
    }
    const std::uint32_t mask = GSFineDepthMask(in.zPsm);
    // The limits are reset on each call, so a draw that needs no clamp does not inherit one left
    // in setup.
    setup.cb_vs.max_depth = 0xFFFFFFFFu;
    setup.cb_ps.TA_MaxDepth_Af[2] = 0.0f;
    setup.ps.Set(PixelField::ZCLAMP, 0);
    const bool writable = DepthWritable(test, in.zmsk);
    const bool lineOrTriangle = in.primClass == 1 || in.primClass == 2;
    // A strict greater test, 3, needs whole depths even without a write: 100.5 beats a stored 100,
    // but 100 does not. With greater-or-equal the fraction cannot change the outcome against whole
    // stored values.
    setup.ps.Set(PixelField::ZFLOOR,
                 lineOrTriangle && !in.zConstant && (writable || (test.ZTE && test.ZTST == 3)) ? 1
                                                                                               : 0);
    if (writable) {
        // NaN has no defined conversion to an integer, so it counts as 0. Large depths stop at
        // 0x80000000, which still exceeds a 24-bit mask of 0xFFFFFF and so still asks for the
        // clamp.
        const double z = std::isnan(in.maxZ) ? 0.0 : in.maxZ;
        const std::uint32_t maxZ = z >= 2147483648.0 ? 0x80000000u
                                   : z <= 0.0        ? 0u
                                                     : static_cast<std::uint32_t>(z);
        if (maxZ > mask) {
            // Points, sprites and constant-depth draws carry one depth per primitive, so a limit
            // at the vertices is enough. Limiting the vertices of a sloped line or triangle would
            // bend its depths in between, so those are clamped per pixel.
            if (in.primClass == 0 || in.primClass == 3 || in.zConstant) {
                setup.cb_vs.max_depth = mask;
            } else {
                // The limit is scaled by 2^-32 to match a depth range of 0 to 1: 0xFFFFFF becomes
                // just under 1/256.
                setup.cb_ps.TA_MaxDepth_Af[2] =
                    static_cast<float>(static_cast<double>(mask) * 0x1p-32);
                setup.ps.Set(PixelField::ZCLAMP, 1);
            }
        }
    }
}

void GSSetupAA1(GSDepthSetupInputs& in, bool coverageAlphaSupported, bool abe,
                GSHardwareDrawSetup& setup, void (*shaderDepthTest)(void*), void* context) {
    if (!coverageAlphaSupported) {
        return;
    }
    setup.ps.Set(PixelField::ABE, abe ? 1 : 0);
    if (in.primClass == 1) {
        setup.depth.set_zwe(false);
        // Storing the mask in the inputs keeps later readers in step with the depth state set
        // above.
        in.zmsk = true;
        setup.ps.Set(PixelField::AA1, 1);
    } else if (in.primClass == 2) {
        // Triangles that still write depth get mode 3 and the callback, which may be null; the
        // rest get mode 2 and leave depth handling alone.
        if (DepthWritable(GIFRegTEST(in.test), in.zmsk)) {
            setup.ps.Set(PixelField::AA1, 3);
            if (shaderDepthTest != nullptr) {
                shaderDepthTest(context);
            }
        } else {
            setup.ps.Set(PixelField::AA1, 2);
        }
    }
}

void GSSetupColourMask(std::uint32_t channelMask, std::uint32_t formatClass, std::uint32_t fbmsk,
                       bool abe, std::uint32_t features, GSHardwareDrawSetup& setup) {
    setup.ps.Set(PixelField::DST_FMT, formatClass);
    // Mask bits outside the format are dropped, so they cannot make a channel look partly masked.
    const std::uint32_t m = channelMask & fbmsk;
    std::uint8_t colormask = 0;
    bool partly = false, partlyRgb = false;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t cb = (channelMask >> (8 * i)) & 0xFF;
        const std::uint32_t mb = (m >> (8 * i)) & 0xFF;
        // A channel is written when at least one of its bits is unmasked. A channel the format
        // lacks has cb and mb both 0, so it stays off.
        if (mb != cb) {
            colormask = static_cast<std::uint8_t>(colormask | (1u << i));
        }
        // With a full channel mask and an fbmsk of 0x0000000F, red has mb 0x0F against cb 0xFF: it
        // is written, yet four of its bits must survive, which a per-channel write mask cannot
        // express.
        if (mb != 0 && mb != cb) {
            partly = true;
            partlyRgb = partlyRgb || i < 3;
        }
    }
    setup.colormask = colormask;
    if (!partly) {
        setup.ps.Set(PixelField::FBMASK, 0);
        return;
    }
    setup.ps.Set(PixelField::FBMASK, 1);
    for (int i = 0; i < 4; ++i) {
        setup.cb_ps.FbMask[i] = static_cast<std::int32_t>((m >> (8 * i)) & 0xFF);
    }
    // The shader must read the old pixel to keep masked bits. With blending on a partly masked
    // colour channel, overlapping primitives also need each other's results, hence the full
    // barrier. Alpha is left out because the GS does not blend it.
    if (abe && partlyRgb && (features & GSHWFeature::kAnyBarrier) != 0) {
        setup.require_full_barrier = true;
    } else {
        setup.require_one_barrier = true;
    }
}

void GSSetupDither(std::uint64_t dimx, GSHardwareDrawSetup& setup) {
    if (setup.ps.Get(PixelField::DITHER) == 0 && setup.blend_multi_pass.dither() == 0) {
        return;
    }
    if (setup.ps.Get(PixelField::DITHER) != 0) {
        setup.ps.Set(PixelField::DITHER, 2);
    }
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            // Each entry is a 3-bit two's complement number in a 4-bit slot. Row 1, column 2
            // starts at bit 24, and a raw 6 there becomes -2.
            const int v = static_cast<int>((dimx >> (16 * y + 4 * x)) & 7);
            setup.cb_ps.DitherMatrix[y][x] = static_cast<float>(v >= 4 ? v - 8 : v);
        }
    }
}

} // namespace OrvexGs
