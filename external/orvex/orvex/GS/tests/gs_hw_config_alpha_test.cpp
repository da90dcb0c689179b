// The alpha-test configuration of hardware draws against a model of the GS
// alpha test: for every ATST, AFAIL, ZMSK and frame format, each pixel's
// write set (colour, alpha, depth) from the shader test, masks and second
// pass carried out on the CPU equals the GS's.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fake_gs_device.h"
#include "hw_config_sequence.h"
#include "orvex/GS/GSRendererHWConfig.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;

// Both the GS model and the emulated draw return these bits, so one integer comparison checks
// colour, alpha and depth together. Red, green and blue share a bit because AFAIL never separates
// them.
constexpr unsigned kWriteRgb = 1, kWriteA = 2, kWriteZ = 4;

// Compares whole numbers, so at AREF 0 LESS passes nothing and at AREF 255 LEQUAL passes
// everything. The default branch is NOTEQUAL, the one ATST value of the eight without its own
// case.
bool GsAlphaPasses(unsigned atst, int alpha, int aref) {
    switch (atst) {
    case GSAtstNever:
        return false;
    case GSAtstAlways:
        return true;
    case GSAtstLess:
        return alpha < aref;
    case GSAtstLequal:
        return alpha <= aref;
    case GSAtstEqual:
        return alpha == aref;
    case GSAtstGequal:
        return alpha >= aref;
    case GSAtstGreater:
        return alpha > aref;
    default:
        return alpha != aref;
    }
}

// What one pixel writes on the GS: passing pixels all the frame and depth
// allow, failing ones what AFAIL names (RGB_ONLY only on 32-bit frames).
unsigned GsWrites(unsigned atst, unsigned afail, int aref, int alpha, bool zmsk, bool alphaPlane,
                  bool frame32) {
    // The masks are applied before AFAIL is looked at, so a failing pixel can never write
    // something a passing one could not. With ZMSK set, for example, ZB_ONLY leaves a failing
    // pixel with no writes at all.
    const unsigned all = kWriteRgb | (alphaPlane ? kWriteA : 0u) | (zmsk ? 0u : kWriteZ);
    if (GsAlphaPasses(atst, alpha, aref)) {
        return all;
    }
    switch (afail) {
    case GSAfailFbOnly:
        return all & (kWriteRgb | kWriteA);
    case GSAfailZbOnly:
        return all & kWriteZ;
    case GSAfailRgbOnly:
        // On other frame formats RGB_ONLY acts as FB_ONLY. That matters for the 16-bit frame,
        // which has alpha to write; on PSMCT24 the alpha bit is already missing from the allowed
        // set.
        return all & (frame32 ? kWriteRgb : (kWriteRgb | kWriteA));
    default:
        return 0;
    }
}

// The reference is a float, which lets an inclusive comparison express a strict one: alpha <=
// 127.99997 accepts 127 and rejects 128, just as alpha < 128 does. An op without a case here
// passes every pixel, so a draw using it depends on its masks or its mode to drop writes.
bool ShaderPasses(unsigned op, float ref, int alpha) {
    const float a = static_cast<float>(alpha);
    switch (op) {
    case GSShaderAtstLequal:
        return a <= ref;
    case GSShaderAtstGequal:
        return a >= ref;
    case GSShaderAtstEqual:
        return a == ref;
    case GSShaderAtstNotequal:
        return a != ref;
    default:
        return true;
    }
}

// Bits 0 to 2 of the mask are colour and bit 3 is alpha, so 15 gives both and 7 gives colour
// alone. One open colour channel is enough to count as a colour write.
unsigned MaskWrites(std::uint8_t colormask, bool zwe) {
    return ((colormask & 7) != 0 ? kWriteRgb : 0u) | ((colormask & 8) != 0 ? kWriteA : 0u) |
           (zwe ? kWriteZ : 0u);
}

// One pass as the device draws it: the shader test, and what a failing
// pixel still writes when the shader carries out AFAIL.
unsigned PassWrites(const GSHardwarePixelSelector& ps, float ref, std::uint8_t colormask, bool zwe,
                    int alpha) {
    const unsigned all = MaskWrites(colormask, zwe);
    if (ShaderPasses(ps.Get(PixelField::ATST), ref, alpha)) {
        return all;
    }
    // The three RGB_ONLY variants count the same here: a failing pixel keeps colour and loses both
    // alpha and depth. When the GS would also let such a pixel write depth or alpha, that write
    // has to come from the other pass.
    switch (ps.Get(PixelField::AFAIL)) {
    case GSAfailFbOnly:
        return all & (kWriteRgb | kWriteA);
    case GSAfailZbOnly:
        return all & kWriteZ;
    case GSAfailRgbOnly:
    case GSAfailRgbOnlySwZ:
    case GSAfailRgbOnlyDsb:
        return all & kWriteRgb;
    default:
        return 0;
    }
}

// Joins the writes of both passes into one set. A channel written by both passes counts once, so
// the model checks which channels a pixel reaches, not how often or in which order.
unsigned EmulatedWrites(const GSHardwareDrawSetup& s, int alpha) {
    // Mode 7 means the draw writes nothing, so neither pass is evaluated.
    if (s.alpha_test_mode == 7) {
        return 0;
    }
    unsigned w = PassWrites(s.ps, s.cb_ps.FogColor_AREF[3], s.colormask, s.depth.zwe(), alpha);
    const GSHardwareAlphaSecondPass& sp = s.alpha_second_pass;
    if (sp.enable()) {
        // The second pass brings its own selector, reference, colour mask and depth state. Its
        // reference is ps_aref, while the first pass reads the fourth component of FogColor_AREF.
        w |= PassWrites(sp.ps, sp.ps_aref, sp.colormask, sp.depth.zwe(), alpha);
    }
    return w;
}

struct FrameFormat {
    std::uint32_t psm;
    bool alphaPlane;
    const char* name;
};

// Each combination of register values is configured once and then tried with all 256 alphas. The
// expected set comes from the register values alone, never from the filled record, so an error in
// the setup cannot hide in the expectation.
TEST(HwAlphaTest, WriteSetsMatchTheGsOnEachProfile) {
    const FrameFormat formats[] = {
        {0x00, true, "PSMCT32"}, {0x01, false, "PSMCT24"}, {0x02, true, "PSMCT16"}};
    // The references sit at both ends of the range and on either side of 128, where an off-by-one
    // in the adjusted shader reference would change the result for a single alpha.
    const int arefs[] = {0, 1, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
    const FakeGSDevice::Profile profiles[] = {
        FakeGSDevice::Profile::Vulkan, FakeGSDevice::Profile::D3D11, FakeGSDevice::Profile::D3D12};
    int draws = 0;
    for (FakeGSDevice::Profile profile : profiles) {
        const std::uint32_t features = vxtest::HwProfileFeatures(profile);
        for (unsigned atst = 0; atst < 8; ++atst) {
            for (unsigned afail = 0; afail < 4; ++afail) {
                for (int zmsk = 0; zmsk < 2; ++zmsk) {
                    for (const FrameFormat& f : formats) {
                        // GsWrites takes no ZTST, so both depth tests must give the same write
                        // set. The comparison assumes that the pixel passes the depth test.
                        for (int ztst = 1; ztst <= 2; ++ztst) {
                            for (int aref : arefs) {
                                GIFRegTEST test;
                                test.ATE = 1;
                                test.ATST = atst;
                                test.AREF = static_cast<unsigned>(aref);
                                test.AFAIL = afail;
                                test.ZTE = 1;
                                test.ZTST = static_cast<unsigned>(ztst);
                                GSAlphaTestDrawInputs in;
                                in.test = test.U64;
                                in.framePsm = f.psm;
                                in.zmsk = zmsk != 0;
                                GSHardwareDrawSetup s{};
                                // A 24-bit frame has no alpha plane, so its mask starts without
                                // bit 3, in step with alphaPlane in the expected set.
                                s.colormask = f.alphaPlane ? 15 : 7;
                                s.depth.set_ztst(static_cast<unsigned>(ztst));
                                // Draw's depth setup has already folded a
                                // NEVER test that leaves depth alone.
                                s.depth.set_zwe(zmsk == 0 &&
                                                !(atst == GSAtstNever && afail != GSAfailZbOnly));
                                s.ps.Set(PixelField::NO_COLOR1, 1);
                                GSDateFlags date;
                                GSSetupAlphaTest(in, features, date, s, nullptr, nullptr);
                                // This has to follow GSSetupAlphaTest, which may rewrite in.test.
                                // The second pass is built from the simplified register and from
                                // the record the first step filled.
                                GSEmulateAlphaTestSecondPass(in.test, s);
                                ++draws;
                                for (int alpha = 0; alpha < 256; ++alpha) {
                                    const unsigned want =
                                        GsWrites(atst, afail, aref, alpha, zmsk != 0, f.alphaPlane,
                                                 f.psm == 0);
                                    // The assertion ends the test at the first mismatch, since one
                                    // wrong reference would otherwise report a failure for many
                                    // alphas and draws.
                                    ASSERT_EQ(EmulatedWrites(s, alpha), want)
                                        << "ATST " << atst << " AFAIL " << afail << " ZMSK " << zmsk
                                        << " " << f.name << " ZTST " << ztst << " AREF " << aref
                                        << " alpha " << alpha << " mode " << s.alpha_test_mode;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // The product is 8064 draws, each checked with 256 alphas. It catches a loop that no longer
    // covers its whole range.
    EXPECT_EQ(draws, 3 * 8 * 4 * 2 * 3 * 2 * 7);
}

struct ShaderRow {
    unsigned atst, aref;
    bool invert;
    unsigned op;
    float ref;
};

// Inverting keeps the reference and turns the comparison round. LESS 128 becomes a >= 127.99997,
// which accepts 128 to 255, exactly the alphas that LESS rejects. NEVER gives no shader comparison
// either way, so its rejections must come from elsewhere in the setup.
TEST(HwAlphaTest, ShaderComparisonsAndReferences) {
    const ShaderRow rows[] = {
        {GSAtstLess, 0x80, false, GSShaderAtstLequal, 127.99997f},
        {GSAtstGreater, 0x80, false, GSShaderAtstGequal, 128.99997f},
        {GSAtstLequal, 0x80, false, GSShaderAtstLequal, 128.99997f},
        {GSAtstGequal, 0x80, false, GSShaderAtstGequal, 127.99997f},
        {GSAtstEqual, 0x40, false, GSShaderAtstEqual, 64.0f},
        {GSAtstNotequal, 0x40, false, GSShaderAtstNotequal, 64.0f},
        {GSAtstNever, 0x40, false, GSShaderAtstNone, 64.0f},
        {GSAtstLess, 0x80, true, GSShaderAtstGequal, 127.99997f},
        {GSAtstEqual, 0x40, true, GSShaderAtstNotequal, 64.0f},
        {GSAtstNever, 0x40, true, GSShaderAtstNone, 64.0f},
    };
    for (const ShaderRow& r : rows) {
        const GSShaderAlphaTest t = GSAlphaTestToShader(r.atst, r.aref, r.invert);
        EXPECT_EQ(t.op, r.op) << r.atst;
        // The tolerance is about a third of the 0.00003 distance to the next whole number, so a
        // reference rounded up to 128.0 would fail here.
        EXPECT_NEAR(t.ref, r.ref, 1e-5f) << r.atst;
    }
}

struct EdgeRow {
    const char* name;
    unsigned atst, afail;
    std::uint32_t psm;
    bool zmsk;
    std::uint8_t colormask;
    unsigned wantAte, wantAtst, wantAfail, wantMode;
};

// The rows cover cases where passing and failing pixels end up with the same writes, so the test
// can go. With FB_ONLY and ZMSK set, for instance, both kinds write only colour, and ATE is
// cleared.
TEST(HwAlphaTest, RegisterSimplifications) {
    const EdgeRow rows[] = {
        {"ALWAYS clears ATE", GSAtstAlways, GSAfailZbOnly, 0, false, 15, 0, GSAtstAlways,
         GSAfailZbOnly, 0},
        {"FB_ONLY without depth writes needs no test", GSAtstLess, GSAfailFbOnly, 0, true, 15, 0,
         GSAtstAlways, GSAfailFbOnly, 0},
        {"RGB_ONLY on a 16-bit frame is FB_ONLY", GSAtstLess, GSAfailRgbOnly, 2, false, 15, 1,
         GSAtstLess, GSAfailFbOnly, 3},
        {"ZB_ONLY without colour, no depth: ALWAYS and KEEP", GSAtstLess, GSAfailZbOnly, 0, true, 0,
         0, GSAtstAlways, GSAfailKeep, 0},
        {"ZB_ONLY without colour writes passes all", GSAtstLess, GSAfailZbOnly, 0, false, 0, 0,
         GSAtstAlways, GSAfailZbOnly, 0},
        {"KEEP tests in the shader", GSAtstGequal, GSAfailKeep, 0, false, 15, 1, GSAtstGequal,
         GSAfailKeep, 1},
    };
    FakeGSDevice device;
    device.SetProfile(FakeGSDevice::Profile::D3D11);
    for (const EdgeRow& r : rows) {
        GIFRegTEST test;
        test.ATE = 1;
        test.ATST = r.atst;
        test.AREF = 0x80;
        test.AFAIL = r.afail;
        test.ZTE = 1;
        test.ZTST = 1;
        GSAlphaTestDrawInputs in;
        in.test = test.U64;
        in.framePsm = r.psm;
        in.zmsk = r.zmsk;
        GSHardwareDrawSetup s{};
        s.colormask = r.colormask;
        // The record's depth write flag must agree with in.zmsk, because the setup receives both.
        s.depth.set_zwe(!r.zmsk);
        GSDateFlags date;
        GSSetupAlphaTest(in, device.Features().bits, date, s, nullptr, nullptr);
        // The setup edits in.test in place, so the simplified register is read back from there
        // rather than from the local test, which still holds the original values.
        const GIFRegTEST got(in.test);
        EXPECT_EQ(got.ATE, r.wantAte) << r.name;
        EXPECT_EQ(got.ATST, r.wantAtst) << r.name;
        EXPECT_EQ(got.AFAIL, r.wantAfail) << r.name;
        EXPECT_EQ(s.alpha_test_mode, r.wantMode) << r.name;
    }
}

} // namespace
