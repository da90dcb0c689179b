// The destination alpha test of hardware draws: resolved from the alpha
// range the target is known to hold, or emulated by stencil, primitive-id
// tracking or a shader reading the target behind barriers.

#include <algorithm>

#include "orvex/GS/GSRendererHWConfig.h"
#include "platform/log.h"

namespace OrvexGs {

bool GSResolveDestinationAlpha(const GSDestinationAlphaInputs& in, GSDateFlags& date) {
    if (!date.date) {
        return false;
    }
    // A target that passes everywhere at the start can begin to fail only if primitives overlap
    // and bit 31, the alpha bit under test, is writable.
    const bool guessable = !in.overlapFree && (in.fbmsk & 0x80000000u) == 0;
    if (!in.datm) {
        if (in.targetAlphaMax >= 128) {
            return in.targetAlphaMin >= 128;
        }
        // With datm clear, an earlier primitive that stores 128 or more shuts out later ones. The
        // source can do so itself, and fba or coverage antialiasing brings the bit in regardless.
        date.date = guessable && (in.srcAlphaMax >= 128 || in.fba || in.needsCoverageAA1);
        return false;
    }
    if (in.targetAlphaMin < 128) {
        return in.targetAlphaMax < 128;
    }
    // With datm set the danger is a stored alpha below 128, which fba and coverage antialiasing
    // rule out.
    date.date = guessable && in.srcAlphaMin < 128 && !in.fba && !in.needsCoverageAA1;
    return false;
}

// The choices run from the most direct to the last resort, and the first that fits returns. If
// none sets a flag, GSSetupDestinationAlpha falls back to a plain stencil test where the device
// has one.
void GSChooseDestinationAlphaMode(const GSDestinationAlphaInputs& in, std::uint32_t features,
                                  GSBarrierBatches& batches, GSDateFlags& date,
                                  GSHardwareDrawSetup& setup, int& alphaLow, int& alphaHigh) {
    if (!date.date) {
        return;
    }
    const GIFRegTEST test(in.test);
    const bool barrierSupport = (features & GSHWFeature::kAnyBarrier) != 0;
    const bool firstBarrier = (features & GSHWFeature::kTextureBarrier) != 0;
    const bool stencil = (features & GSHWFeature::kStencilDate) != 0;
    const bool mayOverlap = !in.overlapFree;
    // The alpha test leaks when some pixels may fail it and still write something, in a draw that
    // may overlap itself.
    const bool leaks = test.ATE && test.ATST != GSAtstAlways && test.ATST != GSAtstNever &&
                       test.AFAIL != GSAfailKeep && mayOverlap;
    // Pixels that survive have a destination alpha on one side of 128, so the caller's range
    // shrinks with them: 0 to 255 becomes 0 to 127 with datm clear and 128 to 255 with it set.
    if (!in.datm) {
        alphaLow = std::min(alphaLow, 127);
        alphaHigh = std::min(alphaHigh, 127);
    } else {
        alphaLow = std::max(alphaLow, 128);
        alphaHigh = std::max(alphaHigh, 128);
    }
    auto fullBarrier = [&]() {
        setup.require_full_barrier = true;
        date.barrier = true;
    };
    if ((features & GSHWFeature::kFramebufferFetch) != 0 ||
        (barrierSupport && in.coverageAlphaSupported)) {
        fullBarrier();
        return;
    }
    if ((firstBarrier && in.overlapFree) || (barrierSupport && in.textureShuffle)) {
        fullBarrier();
        return;
    }
    const bool alphaWritten = (setup.colormask & 8) != 0;
    if (alphaWritten) {
        if (leaks && barrierSupport) {
            fullBarrier();
            return;
        }
        if (!leaks && (in.fba || in.needsCoverageAA1) && stencil) {
            // These writes carry 128 or more. With datm clear, the first write to a pixel closes
            // it to later ones, so a single pass per pixel is right; with datm set the pixel goes
            // on passing and the plain stencil will do.
            date.one = !in.datm;
            return;
        }
    }
    if (!alphaWritten || leaks || (in.fbmsk & 0x80000000u) != 0) {
        if (firstBarrier && !alphaWritten) {
            // With alpha unwritten the test gives the same answer throughout the draw, so one
            // barrier before it is enough.
            setup.require_one_barrier = true;
            date.barrier = true;
        }
        return;
    }
    // If each source alpha fails the test, a pixel closes after its first write, which a stencil
    // that lets one fragment through reproduces.
    const bool allFail = in.datm ? in.srcAlphaMax <= 127 : in.srcAlphaMin >= 128;
    if (allFail && stencil) {
        date.one = true;
        return;
    }
    // Batches are counted only for sprites on a device with texture barriers, because the
    // conditions short-circuit. Under 30 indices means fewer than ten triangles or fifteen
    // sprites, few enough for a barrier each.
    if (firstBarrier &&
        ((in.sprite && GSCountBarrierBatches(batches, features, in.targetScale) < 10) ||
         in.indexCount < 30)) {
        fullBarrier();
    } else if (barrierSupport && setup.require_full_barrier) {
        // Another part of the setup already asked for full barriers, so the test can share them.
        fullBarrier();
    } else if ((features & GSHWFeature::kPrimitiveId) != 0) {
        date.primId = true;
    } else if (barrierSupport) {
        fullBarrier();
    } else if (stencil) {
        date.one = true;
    }
}

void GSSetupDestinationAlpha(GSDateFlags& date, bool datm, bool rtaCorrection,
                             std::uint32_t features, GSHardwareDrawSetup& setup,
                             GSTexture* (*takeDepthStencil)(void* context), void* context) {
    if (!date.date) {
        setup.destination_alpha = GSDateOff;
        return;
    }
    const bool barrierSupport = (features & GSHWFeature::kAnyBarrier) != 0;
    const bool barrierPossible =
        setup.require_one_barrier || (setup.require_full_barrier && barrierSupport);
    // Alpha is not written, and a barrier is there for another reason, so the shader can read an
    // alpha that holds still.
    if ((setup.colormask & 8) == 0 && barrierPossible) {
        date.barrier = true;
    }
    const bool skipsLines = setup.ps.Get(PixelField::SCANMSK) >= 2;
    // Draws that skip lines through SCANMSK do not use primitive-id tracking, neither here nor in
    // the fallback below.
    if (skipsLines) {
        date.primId = false;
    }
    if (date.one) {
        setup.destination_alpha = GSDateStencilOne;
    } else if (date.primId) {
        setup.destination_alpha = GSDatePrimIDTracking;
    } else if (date.barrier) {
        setup.destination_alpha = GSDateFull;
    } else if ((features & GSHWFeature::kStencilDate) != 0) {
        setup.destination_alpha = GSDateStencil;
    }
    // Bit 0 is datm and bit 1 the alpha correction, so both together give 3.
    setup.datm = static_cast<std::uint8_t>((datm ? 1 : 0) + (rtaCorrection ? 2 : 0));

    // Both stencil modes need a depth-stencil buffer. When none can be had, the fallbacks are
    // tried in order: barriers, primitive ids, then no test at all.
    if (setup.depth_target == nullptr &&
        (setup.destination_alpha == GSDateStencil || setup.destination_alpha == GSDateStencilOne)) {
        GSTexture* ds = takeDepthStencil != nullptr ? takeDepthStencil(context) : nullptr;
        if (ds != nullptr) {
            setup.depth_target = ds;
        } else if (barrierPossible) {
            // The flags must change along with the mode, since the DATE field further down is
            // chosen from the flags and not from destination_alpha.
            date.one = false;
            date.barrier = true;
            setup.destination_alpha = GSDateFull;
            logDevWarning("HW: Depth buffer creation failed for Stencil Date. Fallback to Full.");
        } else if ((features & GSHWFeature::kPrimitiveId) != 0 && !skipsLines) {
            date.primId = true;
            date.one = false;
            setup.destination_alpha = GSDatePrimIDTracking;
            logDevWarning(
                "HW: Depth buffer creation failed for Stencil Date. Fallback to PrimIDTracking.");
        } else {
            date.date = false;
            date.one = false;
            setup.destination_alpha = GSDateOff;
            logDevWarning("HW: Depth buffer creation failed for Stencil Date.");
            return;
        }
    }

    // DATE is 1 or 2 for primitive-id tracking and 5 or 6 for reading the target, the higher of
    // each pair being for datm set.
    const unsigned dm = datm ? 1u : 0u;
    if (date.barrier) {
        setup.ps.Set(PixelField::DATE, 5 + dm);
    } else if (date.one) {
        // Where a barrier is to be had, the shader tests the target's alpha as well, and the
        // stencil then only limits each pixel to one pass.
        if ((features & GSHWFeature::kTextureBarrier) != 0 || setup.require_one_barrier ||
            (setup.require_full_barrier && (features & GSHWFeature::kCopyBarrier) != 0)) {
            setup.require_one_barrier = true;
            setup.ps.Set(PixelField::DATE, 5 + dm);
        }
        setup.depth.set_date(true);
        setup.depth.set_date_one(true);
    } else if (date.primId) {
        setup.ps.Set(PixelField::DATE, 1 + dm);
    } else if (date.date) {
        setup.depth.set_date(true);
    }
}

} // namespace OrvexGs
