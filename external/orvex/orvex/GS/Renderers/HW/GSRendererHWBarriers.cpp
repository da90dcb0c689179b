// Draws that read what they write: the depth test moved into the shader,
// sampling the draw's own target, and the final barrier decision with the
// batch lists a full barrier is drawn by.

#include "orvex/GS/GSRendererHWConfig.h"

namespace OrvexGs {

namespace {

// Settles how a draw may read the colour or depth it is writing: it collects barrier requests in
// the draw setup and later reduces them to what the device can do. Depth work in the shader and
// sampling of the draw's own target both add requests, and GSResolveBarriers, which has to come
// after them, drops or weakens these and attaches the batch list when a full barrier remains.
bool ShaderDoesDepthWork(const GSHardwarePixelSelector& ps) {
    const unsigned afail = ps.Get(PixelField::AFAIL);
    const unsigned ztst = ps.Get(PixelField::ZTST);
    return afail == GSAfailFbOnly || afail == GSAfailRgbOnlySwZ || ztst == 2 || ztst == 3 ||
           ps.Get(PixelField::AA1) == 3;
}

// Only ever sets a flag, so requests from earlier steps survive. A barrierOverlap of 2, a channel
// shuffle or a device with no barrier feature gets the single barrier.
void RequestBarrier(const GSDepthDrawInputs& in, std::uint32_t features, bool oneBarrierOnly,
                    GSHardwareDrawSetup& setup) {
    if (in.barrierOverlap != 2 && !oneBarrierOnly && !in.channelShuffle &&
        (features & GSHWFeature::kAnyBarrier) != 0) {
        setup.require_full_barrier = true;
    } else {
        setup.require_one_barrier = true;
    }
}

// Tested on the same word as the GSHWFeature bits, so no other feature may use bit 14 (0x4000).
constexpr std::uint32_t kReadOnlyDepthSampling = 1u << 14;

} // namespace

void GSSetupShaderDepthTest(const GSDepthDrawInputs& in, std::uint32_t features,
                            GSHardwareDrawSetup& setup) {
    // Reads the selector as earlier steps left it, so AFAIL, ZTST and AA1 must be set before this
    // call.
    if (!ShaderDoesDepthWork(setup.ps)) {
        return;
    }
    if ((features & GSHWFeature::kAnyBarrier) != 0) {
        setup.require_one_barrier = setup.require_one_barrier || in.barrierOverlap == 2;
        setup.require_full_barrier = setup.require_full_barrier || in.barrierOverlap != 2;
    }
    const GIFRegTEST test(in.test);
    if (test.ZTE && (test.ZTST == 2 || test.ZTST == 3)) {
        setup.depth.set_ztst(1);
        setup.ps.Set(PixelField::ZTST, static_cast<unsigned>(test.ZTST));
    }
}

bool GSTrySampleTargetInPlace(const GSDepthDrawInputs& in, std::uint32_t features,
                              bool oneBarrierOnly, GSHardwareDrawSetup& setup) {
    GSTexture* const src = setup.source_texture;
    // The null check keeps a draw with neither source nor colour target from matching as null
    // equal to null.
    if (setup.color_target != nullptr && src == setup.color_target) {
        setup.tex_hazard = GSTexHazardRT;
        RequestBarrier(in, features, oneBarrierOnly, setup);
        return true;
    }
    if (setup.depth_target != nullptr && src == setup.depth_target) {
        const GIFRegTEST test(in.test);
        // Depth stays unwritten if every pixel fails the alpha test and the fail mode is not
        // depth-only, if the depth test never passes, or if depth writes are masked or the test is
        // off.
        const bool depthReadOnly =
            (test.ATE && test.ATST == GSAtstNever && test.AFAIL != GSAfailZbOnly) ||
            (test.ZTE && test.ZTST == 0) || in.zmsk || !test.ZTE;
        if ((features & kReadOnlyDepthSampling) != 0 && depthReadOnly) {
            return true;
        }
        // False leaves the setup untouched, so the caller must find another way to sample.
        if ((features & GSHWFeature::kAnyBarrier) == 0 || !depthReadOnly) {
            return false;
        }
        setup.tex_hazard = GSTexHazardDepth;
        RequestBarrier(in, features, oneBarrierOnly, setup);
        return true;
    }
    return true;
}

unsigned GSCountBarrierBatches(GSBarrierBatches& batches, std::uint32_t features, float scale) {
    if (batches.list == nullptr) {
        return 0;
    }
    // Only an empty list is built, so a filled one is reused whatever scale is passed.
    if (batches.list->empty() && batches.build != nullptr && batches.bounds != nullptr) {
        const bool withBounds = (features & GSHWFeature::kCopyBarrier) != 0 &&
                                (features & GSHWFeature::kTextureBarrier) == 0;
        batches.build(batches.context, scale, withBounds, *batches.list, *batches.bounds);
    }
    return static_cast<unsigned>(batches.list->size());
}

void GSResolveBarriers(const GSDepthDrawInputs& in, std::uint32_t features,
                       const float* colourScale, const float* depthScale, GSBarrierBatches& batches,
                       GSHardwareDrawSetup& setup) {
    const bool barrierSupport = (features & GSHWFeature::kAnyBarrier) != 0;
    // Fetch replaces barriers, except when shader depth work runs on a device with ordered access.
    if ((features & GSHWFeature::kFramebufferFetch) != 0 &&
        !(ShaderDoesDepthWork(setup.ps) && (features & GSHWFeature::kOrderedAccess) != 0)) {
        setup.require_one_barrier = false;
        setup.require_full_barrier = false;
    }
    if (barrierSupport && setup.require_full_barrier &&
        (in.barrierOverlap == 2 || setup.ps.Get(PixelField::SHUFFLE) != 0 || in.channelShuffle)) {
        setup.require_one_barrier = true;
        setup.require_full_barrier = false;
    }
    if (!barrierSupport) {
        setup.require_full_barrier = false;
    }
    if (!setup.require_full_barrier) {
        return;
    }
    // A depth-only draw (one that samples its own depth buffer) cuts its
    // batches at the depth target's scale; with no target at all there is
    // nothing to cut for, and one barrier is kept.
    const float* scale = colourScale != nullptr ? colourScale : depthScale;
    if (scale == nullptr) {
        setup.require_full_barrier = false;
        setup.require_one_barrier = true;
        return;
    }
    // Called to fill the list; the count is not needed here.
    GSCountBarrierBatches(batches, features, *scale);
    setup.batch_list = batches.list;
    setup.batch_bounds = batches.bounds;
}

} // namespace OrvexGs
