/*
 * Turns a 64-bit seed into a repeatable draw state and runs it through the renderer's setup
 * functions with no GPU or real texture behind it. HwConfigRandomState fills an HwConfigState, and
 * HwConfigureDraw copies that into the input structs of the steps, which together build up one
 * GSHardwareDrawSetup. Later steps read what earlier ones left in the setup, the date flags and
 * the input structs, so their order is part of the result. The two callbacks give fixed answers,
 * and the texture pointers are made-up addresses that must not be dereferenced.
 */
#pragma once

// One hardware draw's configuration steps, in the order the draw path runs
// them, over a register state made from a random word: shared by the
// record's property test and the configuration benchmark.

#include <cstdint>
#include <vector>

#include "fake_gs_device.h"
#include "orvex/GS/GSRendererHWConfig.h"

namespace vxtest {

// The feature word of one of the fake device's profiles.
inline std::uint32_t HwProfileFeatures(FakeGSDevice::Profile profile) {
    FakeGSDevice device;
    device.SetProfile(profile);
    return device.Features().bits;
}

struct HwConfigState {
    std::uint64_t test = 0;
    std::uint64_t alpha = 0;
    std::uint32_t fbmsk = 0;
    std::uint32_t framePsm = 0;
    std::uint32_t zPsm = 0x30;
    bool zmsk = false;
    bool abe = false, pabe = false, colclamp = false, fba = false;
    int primClass = 2;
    bool overlapFree = false;
    int srcMin = 0, srcMax = 255, dstMin = 0, dstMax = 255;
    std::uint32_t indexCount = 0;
    std::uint32_t dither = 0;
    std::uint64_t dimx = 0;
    double maxZ = 0.0;
};

// The splitmix64 generator: the state only moves by a fixed odd step, and the returned word is a
// scrambled copy of it. A seed of 0 therefore works, and equal seeds replay equal sequences.
inline std::uint64_t HwConfigMix(std::uint64_t& s) {
    s += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Takes two words from the generator, so the seed moves two steps per state. r supplies test,
// alpha and dimx, q the rest. Some fields share bits, such as fbmsk and maxZ with the low bits of
// q, so they are not independent; changing a shift changes what existing seeds produce.
inline HwConfigState HwConfigRandomState(std::uint64_t& seed) {
    static const std::uint32_t kFrame[] = {0x00, 0x01, 0x02, 0x0A};
    static const std::uint32_t kZ[] = {0x30, 0x31, 0x32, 0x3A};
    static const std::uint32_t kMasks[] = {0,           0xFF000000u, 0x000000F0u,
                                           0x000000FFu, 0x00FFFFFFu, 0x80000000u};
    HwConfigState st;
    const std::uint64_t r = HwConfigMix(seed), q = HwConfigMix(seed);
    st.test = r & 0x7FFFF;
    st.alpha = ((r >> 20) & 0xFF) | (((r >> 28) & 0xFF) << 32);
    st.fbmsk = kMasks[(q >> 0) % 6];
    st.framePsm = kFrame[(q >> 4) & 3];
    st.zPsm = kZ[(q >> 6) & 3];
    st.zmsk = (q >> 8) & 1;
    st.abe = (q >> 9) & 1;
    st.pabe = ((q >> 10) & 7) == 0;
    st.colclamp = (q >> 13) & 1;
    st.fba = ((q >> 14) & 7) == 0;
    st.primClass = static_cast<int>((q >> 17) & 3);
    st.overlapFree = (q >> 19) & 1;
    const int a0 = static_cast<int>((q >> 20) & 0xFF), a1 = static_cast<int>((q >> 28) & 0xFF);
    // The two bytes are sorted because the setup steps take a range: 200 and 40 give srcMin 40 and
    // srcMax 200.
    st.srcMin = a0 < a1 ? a0 : a1;
    st.srcMax = a0 < a1 ? a1 : a0;
    const int d0 = static_cast<int>((q >> 36) & 0xFF), d1 = static_cast<int>((q >> 44) & 0xFF);
    st.dstMin = d0 < d1 ? d0 : d1;
    st.dstMax = d0 < d1 ? d1 : d0;
    st.indexCount = static_cast<std::uint32_t>((q >> 52) & 0xFF) * 3;
    st.dither = ((q >> 60) & 1) ? 1 : 0;
    st.dimx = r;
    st.maxZ = static_cast<double>(q & 0x1FFFFFFFu);
    return st;
}

// Storage for the batches, owned by the caller so that repeated draws can reuse the vectors'
// capacity.
struct HwConfigContext {
    std::vector<std::uint64_t> list;
    std::vector<OrvexGs::GSVector4i> bounds;
};

inline void HwConfigBuildBatches(void*, float, bool withBounds, std::vector<std::uint64_t>& list,
                                 std::vector<OrvexGs::GSVector4i>& bounds) {
    list.assign({1, 2});
    if (withBounds) {
        bounds.assign(2, OrvexGs::GSVector4i{0, 0, 16, 16});
    }
}

inline OrvexGs::GSTexture* HwConfigDepthStencil(void*) {
    return reinterpret_cast<OrvexGs::GSTexture*>(0x3000);
}

// Returns false when the draw is skipped.
inline bool HwConfigureDraw(const HwConfigState& st, std::uint32_t features, HwConfigContext& ctx,
                            OrvexGs::GSHardwareDrawSetup& s) {
    using namespace OrvexGs;
    // The caller may pass the same setup for draw after draw, so what the last one left is cleared
    // before any step adds to it.
    GSHardwareDrawSetupClearDrawFields(s);
    s.color_target = reinterpret_cast<GSTexture*>(0x1000);
    ctx.list.clear();
    ctx.bounds.clear();
    GSBarrierBatches batches{&ctx.list, &ctx.bounds, HwConfigBuildBatches, nullptr};
    const GIFRegTEST test(st.test);
    const GIFRegALPHA alpha(st.alpha);
    // Formats 0x02 and 0x0A both fall into class 2, whose channel mask keeps the top five bits of
    // each colour and the top bit of alpha.
    const std::uint32_t fmtClass = st.framePsm == 0 ? 0 : st.framePsm == 1 ? 1 : 2;
    const std::uint32_t channels = fmtClass == 0   ? 0xFFFFFFFFu
                                   : fmtClass == 1 ? 0x00FFFFFFu
                                                   : 0x80F8F8F8u;

    GSDepthSetupInputs depth;
    depth.haveDepthTarget = true;
    depth.test = st.test;
    depth.zmsk = st.zmsk;
    depth.zPsm = st.zPsm;
    depth.primClass = st.primClass;
    depth.maxZ = st.maxZ;
    GSSetupDepthTest(depth, s);
    s.depth_target = reinterpret_cast<GSTexture*>(0x2000);
    GSSetupColourMask(channels, fmtClass, st.fbmsk, st.abe, features, s);
    s.ps.Set(PixelField::DITHER, st.dither);
    s.ps.Set(PixelField::NO_COLOR1, 1);

    GSDateFlags date;
    // Format 1 has no alpha bits in its channel mask, so there is no destination alpha to test and
    // the flag stays off.
    date.date = test.DATE && st.framePsm != 1;
    GSDestinationAlphaInputs dai;
    dai.datm = test.DATM;
    dai.targetAlphaMin = st.dstMin;
    dai.targetAlphaMax = st.dstMax;
    dai.srcAlphaMin = st.srcMin;
    dai.srcAlphaMax = st.srcMax;
    dai.overlapFree = st.overlapFree;
    dai.fbmsk = st.fbmsk;
    dai.fba = st.fba;
    dai.test = st.test;
    dai.sprite = st.primClass == 3;
    dai.indexCount = st.indexCount;
    // Leaving here means the later steps never ran, so the setup is only partly filled when false
    // comes back.
    if (GSResolveDestinationAlpha(dai, date)) {
        return false;
    }
    // Working copies of the destination range: the blend step below reads lo and hi, not the
    // values in st.
    int lo = st.dstMin, hi = st.dstMax;
    GSChooseDestinationAlphaMode(dai, features, batches, date, s, lo, hi);

    GSAlphaTestDrawInputs at;
    at.test = st.test;
    at.framePsm = st.framePsm;
    at.zmsk = depth.zmsk;
    at.overlapFree = st.overlapFree;
    at.alphaC = static_cast<std::uint8_t>(alpha.C);
    GSDepthDrawInputs din;
    din.test = st.test;
    din.zmsk = depth.zmsk;
    din.barrierOverlap = st.overlapFree ? 2 : 0;
    // The callback is a lambda without captures, so its arguments travel through a void pointer to
    // this struct. The struct lives on the stack and holds pointers to locals, so it must not be
    // used after HwConfigureDraw returns.
    struct DepthCall {
        GSDepthDrawInputs* in;
        std::uint32_t features;
        GSHardwareDrawSetup* s;
    } call{&din, features, &s};
    GSSetupAlphaTest(
        at, features, date, s,
        [](void* c) {
            DepthCall& d = *static_cast<DepthCall*>(c);
            GSSetupShaderDepthTest(*d.in, d.features, *d.s);
        },
        &call);

    // With no colour channel written there is nothing to blend, and the date flags go on
    // unchanged.
    if (s.colormask != 0) {
        GSBlendDrawInputs bi;
        bi.a = static_cast<std::uint8_t>(alpha.A);
        bi.b = static_cast<std::uint8_t>(alpha.B);
        bi.c = static_cast<std::uint8_t>(alpha.C);
        bi.d = static_cast<std::uint8_t>(alpha.D);
        bi.fix = static_cast<std::uint8_t>(alpha.FIX);
        bi.abe = st.abe;
        bi.pabe = st.pabe;
        bi.colclamp = st.colclamp;
        bi.fbmsk = st.fbmsk;
        bi.frame16 = fmtClass == 2;
        bi.srcAlphaMin = st.srcMin;
        bi.srcAlphaMax = st.srcMax;
        bi.dstAlphaLow = lo;
        bi.dstAlphaHigh = hi;
        bi.overlapFree = st.overlapFree;
        bi.dateOn = date.date;
        GSBlendOutcome out;
        GSSetupBlending(bi, features, date.primId, s, out);
        // Blending can ask for the primitive-id method to be swapped for a barrier. The flags must
        // change before GSSetupDestinationAlpha, which turns them into setup state.
        if (out.dateToBarrier) {
            date.barrier = true;
            date.primId = false;
        }
    }
    GSSetupDestinationAlpha(date, test.DATM, false, features, s, HwConfigDepthStencil, nullptr);
    const float scale = 1.0f;
    GSResolveBarriers(din, features, &scale, nullptr, batches, s);
    GSEmulateAlphaTestSecondPass(at.test, s);
    GSSetupDither(st.dimx, s);
    // Mode 7 also counts as a skipped draw, but here the steps up to the dither setup have run,
    // unlike at the early return.
    return s.alpha_test_mode != 7;
}

} // namespace vxtest
