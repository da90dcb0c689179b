// Clears, depth, colour mask, dither and AA1 of hardware draws, and the
// filled record's own consistency over random register states.

#include <gtest/gtest.h>

#include <cstdint>

#include "fake_gs_device.h"
#include "hw_config_sequence.h"
#include "orvex/GS/GSRendererHWConfig.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;

// The rows share one input and change a field at a time, so each starts from the state the last
// one left. Result 1 is a clear of every channel in the frame, 2 a clear that leaves some masked,
// and 0 no clear.
TEST(HwDepthMask, ClassifyClearRows) {
    GSClearDrawInputs in;
    in.primClass = 3;
    EXPECT_EQ(GSClassifyClear(in), 1);
    in.fbmsk = 0xFF000000u;
    EXPECT_EQ(GSClassifyClear(in), 2);
    // The mask is judged only on channels the frame has: 0xFF000000 & 0x00FFFFFF is 0, so nothing
    // that exists is masked and the clear counts as complete again.
    in.channelMask = 0x00FFFFFFu; // PSMCT24 has no alpha bits
    EXPECT_EQ(GSClassifyClear(in), 1);
    in.tme = true;
    EXPECT_EQ(GSClassifyClear(in), 0);
}

TEST(HwDepthMask, ColourMaskRows) {
    GSHardwareDrawSetup s{};
    // Only the high four bits of the first byte are masked, which a per-channel mask cannot
    // express. The channel stays open in colormask, the shader gets 0xF0 (240), and a barrier is
    // needed because the shader must combine its output with the current pixel.
    GSSetupColourMask(0xFFFFFFFFu, 0, 0x000000F0u, false, 0, s);
    EXPECT_EQ(s.colormask, 15);
    EXPECT_EQ(s.ps.Get(PixelField::FBMASK), 1u);
    EXPECT_EQ(s.cb_ps.FbMask[0], 240);
    EXPECT_EQ(s.cb_ps.FbMask[1], 0);
    EXPECT_TRUE(s.require_one_barrier);
    GSHardwareDrawSetup t{};
    // A fully masked byte needs no shader work: its bit is removed from colormask, 15 becoming 14,
    // and the barrier goes with it.
    GSSetupColourMask(0xFFFFFFFFu, 0, 0x000000FFu, false, 0, t);
    EXPECT_EQ(t.colormask, 14);
    EXPECT_EQ(t.ps.Get(PixelField::FBMASK), 0u);
    EXPECT_FALSE(t.require_one_barrier);
    // Partly masked colour under blending reads back through full barriers.
    GSHardwareDrawSetup u{};
    GSSetupColourMask(0xFFFFFFFFu, 0, 0x000000F0u, true, GSHWFeature::kTextureBarrier, u);
    EXPECT_TRUE(u.require_full_barrier);
}

// One stage clamps and the other is left open, depending on the primitive class. Class 2 clamps
// per pixel in the shader with the vertex limit at its maximum; class 3 clamps at the vertices and
// leaves the shader field off.
TEST(HwDepthMask, DepthClampRows) {
    GIFRegTEST test;
    test.ZTE = 1;
    test.ZTST = 1;
    for (int prim : {2, 3}) {
        GSDepthSetupInputs in;
        in.haveDepthTarget = true;
        in.test = test.U64;
        in.zPsm = 0x31; // PSMZ24
        in.primClass = prim;
        // This is one more than 0xFFFFFF, the largest 24-bit depth, so the draw really needs a
        // clamp.
        in.maxZ = 0x01000000;
        GSHardwareDrawSetup s{};
        GSSetupDepthTest(in, s);
        EXPECT_TRUE(s.depth.zwe());
        if (prim == 2) {
            EXPECT_EQ(s.ps.Get(PixelField::ZCLAMP), 1u);
            // Depth is scaled by 2 to the power of -32, which puts the limit near 0.0039. 0xFFFFFF
            // fits in a float's 24-bit significand, so exact comparison is valid.
            EXPECT_EQ(s.cb_ps.TA_MaxDepth_Af[2], static_cast<float>(0xFFFFFF * 0x1p-32));
            EXPECT_EQ(s.cb_vs.max_depth, 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(s.ps.Get(PixelField::ZCLAMP), 0u);
            EXPECT_EQ(s.cb_vs.max_depth, 0xFFFFFFu);
        }
    }
}

TEST(HwDepthMask, DitherMatrixRow) {
    GSHardwareDrawSetup s{};
    s.ps.Set(PixelField::DITHER, 1);
    // Each entry takes four bits, of which three hold a signed value. So 4 reads as -4, 3 as 3, 7
    // as -1 and 0 as 0, and the first four entries fill the first row.
    const std::uint64_t dimx = 4u | (3u << 4) | (7u << 8) | (0u << 12);
    GSSetupDither(dimx, s);
    EXPECT_EQ(s.ps.Get(PixelField::DITHER), 2u);
    EXPECT_EQ(s.cb_ps.DitherMatrix[0][0], -4.0f);
    EXPECT_EQ(s.cb_ps.DitherMatrix[0][1], 3.0f);
    EXPECT_EQ(s.cb_ps.DitherMatrix[0][2], -1.0f);
    EXPECT_EQ(s.cb_ps.DitherMatrix[0][3], 0.0f);
}

// The two enabled calls differ in primitive class and flags and lead to different AA1 values. The
// first turns depth writes off, the second runs the callback once, and the last call has the
// feature disabled.
TEST(HwDepthMask, AA1Rows) {
    GIFRegTEST test;
    test.ZTE = 1;
    test.ZTST = 2;
    GSDepthSetupInputs in;
    in.test = test.U64;
    in.primClass = 1;
    GSHardwareDrawSetup s{};
    s.depth.set_zwe(true);
    GSSetupAA1(in, true, true, s, nullptr, nullptr);
    EXPECT_EQ(s.ps.Get(PixelField::AA1), 1u);
    EXPECT_FALSE(s.depth.zwe());
    // Depth writes are also masked in the inputs, so steps that read in.zmsk later agree with the
    // record.
    EXPECT_TRUE(in.zmsk);
    in = {};
    in.test = test.U64;
    in.primClass = 2;
    int calls = 0;
    GSHardwareDrawSetup t{};
    // The lambda captures nothing, so it converts to a plain function pointer, and the counter
    // reaches it through the context argument.
    GSSetupAA1(
        in, true, false, t, [](void* c) { ++*static_cast<int*>(c); }, &calls);
    EXPECT_EQ(t.ps.Get(PixelField::AA1), 3u);
    EXPECT_EQ(calls, 1);
    GSHardwareDrawSetup u{};
    GSSetupAA1(in, false, false, u, nullptr, nullptr);
    EXPECT_EQ(u.ps.Get(PixelField::AA1), 0u);
}

// Random register states on each profile: the filled record keeps its own
// rules.
TEST(HwConfigProperty, RecordStaysConsistent) {
    using PF = PixelField;
    for (FakeGSDevice::Profile p : {FakeGSDevice::Profile::Vulkan, FakeGSDevice::Profile::D3D11,
                                    FakeGSDevice::Profile::D3D12}) {
        const std::uint32_t features = vxtest::HwProfileFeatures(p);
        const bool barriers = (features & GSHWFeature::kAnyBarrier) != 0;
        // A fixed start value that differs by profile gives each its own sequence of states and
        // lets the index in a failure message be found again on the next run.
        std::uint64_t seed = 0x74 + static_cast<std::uint64_t>(p);
        vxtest::HwConfigContext ctx;
        // The context and the record are reused for all draws of a profile, so a value left over
        // from one draw can show up as a broken rule in the next.
        GSHardwareDrawSetup s{};
        int skipped = 0;
        for (int i = 0; i < 20000; ++i) {
            const vxtest::HwConfigState st = vxtest::HwConfigRandomState(seed);
            // A skipped draw returns early, so its record need not be complete and is not checked.
            if (!vxtest::HwConfigureDraw(st, features, ctx, s)) {
                ++skipped;
                continue;
            }
            ASSERT_NE(s.ps.Get(PF::DATE), 4u) << i;
            ASSERT_LE(s.ps.Get(PF::DATE), 6u) << i;
            // Five shader comparisons exist, counting none, so 4 is the highest value. AFAIL goes
            // up to 5 because the shader has two RGB_ONLY variants beyond the four register
            // values.
            ASSERT_LE(s.ps.Get(PF::ATST), 4u) << i;
            ASSERT_LE(s.ps.Get(PF::AFAIL), 5u) << i;
            ASSERT_LE(s.ps.Get(PF::BLEND_HW), 6u) << i;
            ASSERT_LE(s.ps.Get(PF::BLEND_A), 2u) << i;
            ASSERT_LE(s.ps.Get(PF::BLEND_B), 2u) << i;
            ASSERT_LE(s.ps.Get(PF::BLEND_C), 2u) << i;
            ASSERT_LE(s.ps.Get(PF::BLEND_D), 2u) << i;
            if (s.ps.Get(PF::BLEND_MIX) != 0) {
                ASSERT_LE(s.ps.Get(PF::BLEND_HW), 3u) << i;
            }
            ASSERT_LE(s.ps.Get(PF::DITHER), 2u) << i;
            ASSERT_LE(s.ps.Get(PF::AA1), 3u) << i;
            ASSERT_EQ(s.colormask & 0xF0, 0) << i;
            ASSERT_LE(s.blend.op(), 2u) << i;
            ASSERT_LE(s.destination_alpha, 4) << i;
            ASSERT_LE(s.datm, 3) << i;
            ASSERT_LE(s.alpha_test_mode, 7u) << i;
            ASSERT_LE(s.colclip_mode, 4) << i;
            ASSERT_LE(s.tex_hazard, 2) << i;
            ASSERT_EQ(s.ps.Get(PF::ROV_COLOR), 0u) << i;
            ASSERT_EQ(s.ps.Get(PF::ROV_DEPTH), 0u) << i;
            if (!barriers) {
                ASSERT_FALSE(s.require_full_barrier) << i;
            }
            // The list and the full barrier must go together. A barrier without a list gives no
            // batches to separate, and a list without a barrier would be left over from an earlier
            // draw.
            if (s.require_full_barrier) {
                ASSERT_NE(s.batch_list, nullptr) << i;
            } else {
                ASSERT_EQ(s.batch_list, nullptr) << i;
            }
            if (s.alpha_second_pass.enable()) {
                // A second pass with neither colour nor depth writes would cost a draw and change
                // nothing.
                ASSERT_TRUE(s.alpha_second_pass.colormask != 0 || s.alpha_second_pass.depth.zwe())
                    << i;
            }
            if (s.destination_alpha == GSDatePrimIDTracking) {
                ASSERT_NE(features & GSHWFeature::kPrimitiveId, 0u) << i;
            }
        }
        // Skipped draws (no pixel can pass, or nothing is written) are not
        // handed to the device; most draws are.
        EXPECT_LT(skipped, 20000 / 2);
    }
}

} // namespace

namespace {

struct RangeResult {
    int readMin = 0, readMax = 255, newMin = 0, newMax = 255;
};

// Returns the range blending may read and the range the target holds afterwards. The target's
// range is passed by reference, and the caller can inspect flags changed in it. Bit 3 of the
// colour mask decides whether alpha is written.
RangeResult RunRange(const GSAlphaRangeInputs& in, GSTargetAlphaRange& t,
                     std::uint8_t colormask = 15) {
    GSHardwareDrawSetup s{};
    s.colormask = colormask;
    RangeResult r;
    GSComputeTargetAlphaRange(in, s, t, r.readMin, r.readMax, r.newMin, r.newMax);
    return r;
}

TEST(HwAlphaRange, EdgeRows) {
    // An opaque full-screen draw narrows the range to its own alpha.
    GSAlphaRangeInputs in;
    in.traceAlphaMin = in.traceAlphaMax = 0x40;
    // All three must hold before the old range can be forgotten: the draw covers the valid area,
    // its primitives are of the kind that leaves no gaps, and no pixel fails the depth test.
    in.coversValidRect = in.overlapClass3 = in.depthAlwaysPasses = true;
    in.barrierOverlap = 2;
    GSTargetAlphaRange t;
    t.alphaMinSeen = 0;
    t.alphaMaxSeen = 255;
    t.alphaNotUniform = true;
    RangeResult r = RunRange(in, t);
    EXPECT_EQ(r.newMin, 0x40);
    EXPECT_EQ(r.newMax, 0x40);
    EXPECT_FALSE(t.alphaNotUniform);
    // Overlapping primitives only widen it, and widen what is read.
    in.overlapClass3 = false;
    in.barrierOverlap = 0;
    GSTargetAlphaRange u;
    u.alphaMinSeen = 0x40;
    u.alphaMaxSeen = 255;
    r = RunRange(in, u);
    EXPECT_EQ(r.newMax, 255);
    EXPECT_EQ(r.readMax, 255);
    // FBA sets the top bit.
    GSAlphaRangeInputs f;
    f.traceAlphaMin = f.traceAlphaMax = 0x10;
    // FBA adds 0x80 to what is written, so 0x10 is stored as 0x90.
    f.fba = true;
    f.coversValidRect = f.overlapClass3 = f.depthAlwaysPasses = true;
    GSTargetAlphaRange v;
    r = RunRange(f, v);
    EXPECT_EQ(r.newMin, 0x90);
    EXPECT_EQ(r.newMax, 0x90);
    // A 24-bit target reads as 128.
    GSAlphaRangeInputs g;
    g.stored24 = true;
    g.frameHasAlpha = false;
    g.barrierOverlap = 2;
    GSTargetAlphaRange w;
    w.alphaMinSeen = 3;
    w.alphaMaxSeen = 9;
    r = RunRange(g, w);
    EXPECT_EQ(r.readMin, 128);
    EXPECT_EQ(r.readMax, 128);
    // Alpha not written: the stored range stays.
    GSTargetAlphaRange x;
    x.alphaMinSeen = 5;
    x.alphaMaxSeen = 7;
    r = RunRange(in, x, 7);
    EXPECT_EQ(r.newMin, 5);
    EXPECT_EQ(r.newMax, 7);
    // Only 16-bit formats so far: 0 or 128.
    GSTargetAlphaRange y;
    y.formatFlag = false;
    // The same draw gave 0x90 above, but a 16-bit format keeps only the top alpha bit, so 0x90
    // becomes 128.
    r = RunRange(f, y);
    EXPECT_EQ(r.newMin, 128);
    EXPECT_EQ(r.newMax, 128);
    // Depth: the top byte of z.
    GSTargetAlphaRange z;
    z.alphaMinSeen = 0x20;
    z.alphaMaxSeen = 0x10;
    // The shift by 24 bits gives 0 for the lower depth and 0x7F for the upper one, which become
    // the ends of the range.
    GSComputeDepthAlphaRange(0x00FFFFFFu, 0x7F000000u, false, z);
    EXPECT_EQ(z.alphaMaxSeen, 0x7F);
    EXPECT_EQ(z.alphaMinSeen, 0);
}

// The answer is cautious: KEEP counts as a possible discard even with ALWAYS, which no pixel
// fails. FB_ONLY still writes colour for failing pixels, so it counts only when the first argument
// is 2, and DATE counts whatever AFAIL says.
TEST(HwAlphaRange, MayDiscardPixels) {
    GIFRegTEST t;
    t.ATE = 1;
    t.ATST = GSAtstAlways;
    t.AFAIL = GSAfailKeep;
    EXPECT_TRUE(GSMayDiscardPixels(0, t.U64));
    t.AFAIL = GSAfailFbOnly;
    EXPECT_FALSE(GSMayDiscardPixels(0, t.U64));
    EXPECT_TRUE(GSMayDiscardPixels(2, t.U64));
    t.DATE = 1;
    EXPECT_TRUE(GSMayDiscardPixels(0, t.U64));
}

} // namespace
