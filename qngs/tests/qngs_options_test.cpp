// The configuration as GS options, the developer overrides, the per-vsync
// pacing diagnostics on an injected clock, and the SMAA settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../src/gif_dispatch.h"
#include "fake_gs_device.h"
#include "orvex/GS/GSConfig.h"
#include "qngs/front_parts.h"

using OrvexGs::GSConfigOptions;
using OrvexGs::GSRendererType;
using OrvexGs::GSTexture;

namespace {

// Builds GS options from a QngsConfig and from QNGS_GS_OPTS text, runs the per-vsync waits on a
// clock that moves only when told to, and follows SMAA frames and GIF transfers through fake
// receivers. The code under test keeps its state process-wide: the environment variable, the SMAA
// runner and switch, the clock and the pacing variables. The two fixtures therefore put that state
// back around each test, while the SMAA latch test has no fixture and cleans up at its own end.
// Pacing tests must set their variables before the first qngsRunVsyncPacing call, since each run
// works from the variables set last.
class QngsOptions : public testing::Test {
protected:
    void SetUp() override { ::unsetenv("QNGS_GS_OPTS"); }
    void TearDown() override {
        ::unsetenv("QNGS_GS_OPTS");
        // A runner left installed would turn FXAA on in the "smaa without the pass" case of a
        // later test.
        qngsSetSmaaRunner(nullptr);
    }
};

// Only its being installed matters here: the option tests send no frame through it, so the result
// is not looked at.
bool fakeSmaa(OrvexGs::GSDevice*, OrvexGs::GSTexture*, OrvexGs::GSTexture*,
              const QngsSmaaSettings&) {
    return true;
}

} // namespace

// Each case changes as little as it can on a default record and looks at the option it should
// reach. Numbers outside a range are clamped to the nearest end, not refused: upscale 12 gives 8,
// filtering 9 gives 3, half-pixel 7 gives 5, native scaling -1 gives 0. Choices without an order
// fall back instead: renderer 7 opens Vulkan and aspect 5 becomes 4:3.
TEST_F(QngsOptions, FieldsBecomeGsOptions) {
    struct Case {
        const char* what;
        std::function<void(QngsConfig&)> set;
        std::function<bool(const GSConfigOptions&)> check;
    };
    const std::vector<Case> cases = {
        {"renderer 3 is software", [](QngsConfig& c) { c.renderer = 3; },
         [](const GSConfigOptions& o) { return o.renderer == GSRendererType::SW; }},
        {"renderer 0 opens Vulkan", [](QngsConfig& c) { c.renderer = 0; },
         [](const GSConfigOptions& o) { return o.renderer == GSRendererType::VK; }},
        {"renderer 1 opens Vulkan", [](QngsConfig& c) { c.renderer = 1; },
         [](const GSConfigOptions& o) { return o.renderer == GSRendererType::VK; }},
        {"renderer 7 opens Vulkan", [](QngsConfig& c) { c.renderer = 7; },
         [](const GSConfigOptions& o) { return o.renderer == GSRendererType::VK; }},
        {"upscale 0", [](QngsConfig& c) { c.upscale = 0; },
         [](const GSConfigOptions& o) { return o.upscaleMultiplier == 1.0f; }},
        {"upscale -3", [](QngsConfig& c) { c.upscale = -3; },
         [](const GSConfigOptions& o) { return o.upscaleMultiplier == 1.0f; }},
        {"upscale 12", [](QngsConfig& c) { c.upscale = 12; },
         [](const GSConfigOptions& o) { return o.upscaleMultiplier == 8.0f; }},
        {"filtering 9", [](QngsConfig& c) { c.textureFiltering = 9; },
         [](const GSConfigOptions& o) { return o.textureFiltering == 3; }},
        {"anisotropy 40", [](QngsConfig& c) { c.anisotropy = 40; },
         [](const GSConfigOptions& o) { return o.maxAnisotropy == 16; }},
        {"fxaa", [](QngsConfig& c) { c.fxaa = true; },
         [](const GSConfigOptions& o) { return o.fxaa; }},
        {"smaa without the pass", [](QngsConfig& c) { c.smaa = true; },
         [](const GSConfigOptions& o) { return !o.fxaa; }},
        {"hd textures", [](QngsConfig& c) { c.hdTextures = true; },
         [](const GSConfigOptions& o) { return o.loadTextureReplacements; }},
        {"dump textures", [](QngsConfig& c) { c.dumpTextures = true; },
         [](const GSConfigOptions& o) {
             // One config flag fans out to four GS options, so all four are checked together; "no
             // dumps" below checks that they are off without it.
             return o.dumpReplaceableTextures && o.dumpTexturesWithFMVActive &&
                    o.dumpDirectTextures && o.dumpPaletteTextures;
         }},
        {"no dumps", [](QngsConfig&) {},
         [](const GSConfigOptions& o) {
             return !o.dumpReplaceableTextures && !o.dumpTexturesWithFMVActive &&
                    !o.dumpDirectTextures && !o.dumpPaletteTextures;
         }},
        {"edge aa", [](QngsConfig& c) { c.edgeAntiAliasing = true; },
         [](const GSConfigOptions& o) { return o.edgeAntiAliasing; }},
        {"index fetch", [](QngsConfig&) {},
         [](const GSConfigOptions& o) { return o.vsIndexFetch; }},
        {"aspect 0 is 4:3", [](QngsConfig& c) { c.aspectRatio = 0; },
         [](const GSConfigOptions& o) { return o.aspectRatio == 2; }},
        {"aspect 1 is 16:9", [](QngsConfig& c) { c.aspectRatio = 1; },
         [](const GSConfigOptions& o) { return o.aspectRatio == 3; }},
        {"aspect 2 stretches", [](QngsConfig& c) { c.aspectRatio = 2; },
         [](const GSConfigOptions& o) { return o.aspectRatio == 0; }},
        {"aspect 5 is 4:3", [](QngsConfig& c) { c.aspectRatio = 5; },
         [](const GSConfigOptions& o) { return o.aspectRatio == 2; }},
        {"vsync", [](QngsConfig& c) { c.vsync = false; },
         [](const GSConfigOptions& o) { return !o.vsyncEnable; }},
        {"present filter off", [](QngsConfig& c) { c.presentFilter = false; },
         [](const GSConfigOptions& o) { return o.presentFilter == 0; }},
        {"present filter sharp", [](QngsConfig& c) { c.presentSharp = true; },
         [](const GSConfigOptions& o) { return o.presentFilter == 2; }},
        {"present filter", [](QngsConfig&) {},
         [](const GSConfigOptions& o) { return o.presentFilter == 1; }},
        {"sharpen 50 inside the GS", [](QngsConfig& c) { c.sharpen = 50; },
         [](const GSConfigOptions& o) { return o.casMode == 1 && o.casSharpness == 50; }},
        {"sharpen 50 on readback",
         [](QngsConfig& c) {
             // Sharpening on readback must leave the GS's own step off, or the picture would be
             // sharpened twice; the strength is still carried through in casSharpness.
             c.sharpen = 50;
             c.sharpenOnReadback = true;
         },
         [](const GSConfigOptions& o) { return o.casMode == 0 && o.casSharpness == 50; }},
        {"sharpen 300", [](QngsConfig& c) { c.sharpen = 300; },
         [](const GSConfigOptions& o) { return o.casSharpness == 100; }},
        {"crop",
         [](QngsConfig& c) {
             // Each edge is clamped by itself: -5 becomes 0 while the 3 and the 9 pass unchanged.
             c.crop[0] = -5;
             c.crop[1] = 3;
             c.crop[2] = 0;
             c.crop[3] = 9;
         },
         [](const GSConfigOptions& o) {
             return o.crop[0] == 0 && o.crop[1] == 3 && o.crop[2] == 0 && o.crop[3] == 9;
         }},
        {"vertex shader expand off", [](QngsConfig& c) { c.vertexShaderExpand = false; },
         [](const GSConfigOptions& o) { return o.DisableVertexShaderExpand; }},
        {"anti-blur off", [](QngsConfig& c) { c.pcrtcAntiBlur = false; },
         [](const GSConfigOptions& o) { return !o.PCRTCAntiBlur; }},
        {"interlace 12", [](QngsConfig& c) { c.interlaceMode = 12; },
         [](const GSConfigOptions& o) { return o.deinterlaceMode == 9; }},
        {"half-pixel 7", [](QngsConfig& c) { c.halfPixelOffset = 7; },
         [](const GSConfigOptions& o) { return o.halfPixelOffset == 5; }},
        {"native -1", [](QngsConfig& c) { c.nativeScaling = -1; },
         [](const GSConfigOptions& o) { return o.nativeScaling == 0; }},
        {"sprite rounding 3", [](QngsConfig& c) { c.spriteRounding = 3; },
         [](const GSConfigOptions& o) { return o.UserHacks_RoundSprite == 2; }},
        {"adapter", [](QngsConfig& c) { c.adapter = "llvmpipe"; },
         [](const GSConfigOptions& o) { return o.adapter == "llvmpipe"; }},
        {"basic render driver",
         [](QngsConfig& c) {
             // Both are set to show which wins: the flag replaces the named adapter.
             c.adapter = "llvmpipe";
             c.useBasicRenderDriver = true;
         },
         [](const GSConfigOptions& o) { return o.adapter == "Microsoft Basic Render Driver"; }},
        {"no shader cache", [](QngsConfig& c) { c.disableShaderCache = true; },
         [](const GSConfigOptions& o) { return o.noShaderCache; }},
        {"debug device", [](QngsConfig& c) { c.debugDevice = true; },
         [](const GSConfigOptions& o) { return o.debugDevice; }},
    };
    for (const Case& c : cases) {
        // A fresh record for each case, so a field set by one case cannot decide the next.
        QngsConfig config;
        c.set(config);
        EXPECT_TRUE(c.check(qngsBuildGsOptions(config))) << c.what;
    }
    // Defaults of the record carried through.
    const GSConfigOptions o = qngsBuildGsOptions(QngsConfig{});
    // 4 and 2 lie inside the ranges whose ends the cases above reach (5 for the offset, 0 for the
    // scaling), so the defaults come through unclamped.
    EXPECT_EQ(o.halfPixelOffset, 4);
    EXPECT_EQ(o.nativeScaling, 2);
    EXPECT_TRUE(o.vsyncEnable);
    EXPECT_FALSE(o.DisableVertexShaderExpand);
}

// SMAA turns the FXAA step on only where the device has the SMAA pass:
// Vulkan with the pass, never the software renderer.
TEST_F(QngsOptions, SmaaNeedsThePass) {
    QngsConfig c;
    c.smaa = true;
    // Renderer 2 is one of the Vulkan choices, so the runner alone decides the first two results.
    c.renderer = 2;
    EXPECT_FALSE(qngsBuildGsOptions(c).fxaa);
    qngsSetSmaaRunner(fakeSmaa);
    EXPECT_TRUE(qngsBuildGsOptions(c).fxaa);
    // The runner is still installed here, so only the change to the software renderer can turn the
    // step off again.
    c.renderer = 3;
    EXPECT_FALSE(qngsBuildGsOptions(c).fxaa);
}

// The text is a comma-separated list of name=value entries, applied after the config's fields.
// Values are clamped as the fields are: RoundSprite=5 ends as 2. PCRTCAntiBlur appears first
// without a value and then as 0, and the result is off.
TEST_F(QngsOptions, OverridesFromTheEnvironment) {
    ::setenv("QNGS_GS_OPTS",
             "SkipDuplicateFrames=1,UserHacks_RoundSprite=5,PCRTCAntiBlur,"
             "PCRTCAntiBlur=0",
             1);
    QngsConfig c;
    // Set on purpose, so that a false result can only come from the override.
    c.pcrtcAntiBlur = true;
    GSConfigOptions o = qngsBuildGsOptions(c);
    EXPECT_TRUE(o.SkipDuplicateFrames);
    EXPECT_EQ(o.UserHacks_RoundSprite, 2);
    EXPECT_FALSE(o.PCRTCAntiBlur) << "the override wins over the field";

    struct Case {
        const char* text;
        std::function<bool(const GSConfigOptions&)> check;
    };
    // Names must match exactly: a space on either side of the name or different letter case leaves
    // the option untouched. Values are read leniently: "x" counts as 0, "40abc" as 40, and 3
    // switches a flag on. Empty entries between commas are skipped, and an unknown name does not
    // undo the known one before it.
    const std::vector<Case> cases = {
        {"SkipDuplicateFrames =0", [](const GSConfigOptions& p) { return p.SkipDuplicateFrames; }},
        {" SkipDuplicateFrames=0", [](const GSConfigOptions& p) { return p.SkipDuplicateFrames; }},
        {"skipduplicateframes=0", [](const GSConfigOptions& p) { return p.SkipDuplicateFrames; }},
        {"SkipDuplicateFrames=x", [](const GSConfigOptions& p) { return !p.SkipDuplicateFrames; }},
        {",,SkipDuplicateFrames=0,",
         [](const GSConfigOptions& p) { return !p.SkipDuplicateFrames; }},
        {"UserHacks_RoundSprite=-4",
         [](const GSConfigOptions& p) { return p.UserHacks_RoundSprite == 0; }},
        {"UserHacks_TCOffsetX=-12,UserHacks_TCOffsetY=40abc",
         [](const GSConfigOptions& p) {
             return p.UserHacks_TCOffsetX == -12 && p.UserHacks_TCOffsetY == 40;
         }},
        {"UserHacks_CPUFBConversion=3",
         [](const GSConfigOptions& p) { return p.UserHacks_CPUFBConversion; }},
        {"DisableVertexShaderExpand=1,Unknown=1",
         [](const GSConfigOptions& p) { return p.DisableVertexShaderExpand; }},
    };
    for (const Case& k : cases) {
        GSConfigOptions p;
        // Starting from true tells an ignored entry (still true) from an applied "=0" (now false).
        p.SkipDuplicateFrames = true;
        qngsApplyGsOptionOverrides(k.text, p);
        EXPECT_TRUE(k.check(p)) << k.text;
    }
}

namespace {

// The fake time in nanoseconds. It is a global, like the sleep list, because the clock's functions
// capture nothing.
std::int64_t g_now = 0;
// Each requested sleep in call order, in nanoseconds.
std::vector<std::int64_t> g_sleeps;
const QngsClock kClock{[] { return g_now; },
                       [](std::int64_t ns) {
                           g_sleeps.push_back(ns);
                           // Sleeping returns at once and moves the time by exactly the amount
                           // asked for, so the tests can compare times for equality.
                           g_now += ns;
                       }};

class QngsPacing : public testing::Test {
protected:
    void SetUp() override {
        // One second is exactly 50 ticks of 20 ms, so at the 50 Hz used below the tick times are
        // the same whether counted from zero or from this start.
        g_now = 1'000'000'000;
        g_sleeps.clear();
        // The clock is handed over by address; kClock lives as long as the program, so the pointer
        // stays good until TearDown takes it back.
        qngsSetClockForTest(&kClock);
    }
    void TearDown() override {
        qngsSetClockForTest(nullptr);
        // Empty variables switch the delays off again for whatever runs next.
        qngsSetPacingVariablesForTest({});
    }
};

constexpr std::int64_t kMs = 1'000'000;

} // namespace

TEST_F(QngsPacing, FrameDelayWithJitter) {
    std::uint32_t state = 1;
    // Jitter 10 allows 21 offsets, -10 to 10. From state 1 the draw is 17, so the wait is 5 + 17 -
    // 10 = 12 ms, and the state moves on to 1 * 1103515245 + 12345 = 1103527590.
    EXPECT_EQ(qngsFrameDelayWait(state, 5, 10), 12);
    EXPECT_EQ(state, 1103527590u);
    state = 1;
    // Without jitter the wait is the plain delay, whatever the state.
    EXPECT_EQ(qngsFrameDelayWait(state, 5, 0), 5);

    QngsPacingVariables v;
    v.frameDelayMs = "5";
    v.frameJitterMs = "10";
    qngsSetPacingVariablesForTest(v);
    testing::internal::CaptureStderr();
    qngsRunVsyncPacing();
    qngsRunVsyncPacing();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "[qngs] TEST frame delay 5 ms +-10 ms\n") << "said once";
    // At least one and not exactly two: the second wait may come out at 0 or less, and then it
    // does not sleep.
    ASSERT_GE(g_sleeps.size(), 1u);
    // The same 12 ms as the direct call above, so the pacing starts its own sequence from state 1
    // too.
    EXPECT_EQ(g_sleeps[0], 12 * kMs);

    // A wait of 0 or less does not sleep: jitter 10 on a delay of 1 gives
    // 1 + 17 - 10 first, then stays small; count the zero-or-less waits.
    state = 1;
    // A dry run with the same seed predicts how many of the 40 waits will not sleep, so no count
    // has to be written into the test.
    int none = 0;
    for (int i = 0; i < 40; ++i) {
        none += qngsFrameDelayWait(state, 1, 10) <= 0 ? 1 : 0;
    }
    v.frameDelayMs = "1";
    // Setting the variables again must also restart the jitter sequence at state 1; if it ran on
    // from the two vsyncs above, the prediction would describe other draws.
    qngsSetPacingVariablesForTest(v);
    g_sleeps.clear();
    // Captured only to keep the repeated announcement out of the test output.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; ++i) {
        qngsRunVsyncPacing();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<int>(g_sleeps.size()), 40 - none);
    // Guards the test itself: if no wait were 0 or less, the comparison above would not touch that
    // case.
    EXPECT_GT(none, 0);
}

TEST_F(QngsPacing, FakeFifoReleasesABurstOnConsecutiveTicks) {
    QngsPacingVariables v;
    v.fakeFifoHz = "50";
    qngsSetPacingVariablesForTest(v);
    const std::int64_t start = g_now;
    std::vector<std::int64_t> released;
    // The clock stands still between calls, as in a burst. At 50 Hz a tick is 20 ms, and each
    // vsync takes the tick after the one before it, so the four leave at 0, 20, 40 and 60 ms.
    for (int i = 0; i < 4; ++i) {
        qngsRunVsyncPacing();
        released.push_back(g_now - start);
    }
    EXPECT_EQ(released, (std::vector<std::int64_t>{0, 20 * kMs, 40 * kMs, 60 * kMs}));
    // A late vsync takes the next tick after its own time.
    g_now += 35 * kMs;
    // The time is now 60 + 35 = 95 ms, past the 80 ms tick, so this vsync waits 5 ms for the one
    // at 100.
    qngsRunVsyncPacing();
    EXPECT_EQ(g_now - start, 100 * kMs);

    // -1 means that no tick has been given out yet, which leaves tick 0 free for the first call.
    std::int64_t last = -1;
    EXPECT_EQ(qngsFakeFifoTick(0.0, 50, last), 0);
    // The same moment again: tick 0 is taken, so the next one is given. Half a second at 50 Hz is
    // then tick 25, well past the last one.
    EXPECT_EQ(qngsFakeFifoTick(0.0, 50, last), 1);
    EXPECT_EQ(qngsFakeFifoTick(0.5, 50, last), 25);
}

TEST_F(QngsPacing, PresentStallEveryNthVsync) {
    long every = 0;
    long ms = 0;
    EXPECT_TRUE(qngsParsePresentStall("60,500", every, ms));
    EXPECT_EQ(every, 60);
    EXPECT_EQ(ms, 500);
    // Both numbers are required; an interval without a length is refused.
    EXPECT_FALSE(qngsParsePresentStall("60", every, ms));
    QngsPacingVariables v;
    v.presentStall = "60,500";
    qngsSetPacingVariablesForTest(v);
    // 120 vsyncs hold two whole intervals of 60, hence exactly two stalls of 500 ms and no sleep
    // for the other vsyncs.
    for (int i = 1; i <= 120; ++i) {
        qngsRunVsyncPacing();
    }
    EXPECT_EQ(g_sleeps, (std::vector<std::int64_t>{500 * kMs, 500 * kMs}));
}

TEST_F(QngsPacing, PresentTestRateAndSleep) {
    QngsPacingVariables v;
    v.presentFps = "25";
    v.presentSleepUs = "300";
    qngsSetPacingVariablesForTest(v);
    const std::int64_t start = g_now;
    qngsRunVsyncPacing();
    // 25 frames a second are 40 ms apart; the fixed sleep of 300 us comes on top of the wait for
    // the target.
    EXPECT_EQ(g_now - start, 40 * kMs + 300'000);
    // More than 50 ms late: the target restarts from now.
    g_now += 200 * kMs;
    // The first vsync ended at 40.3 ms, so the time is now 240.3 ms, far more than 50 ms past a
    // target one 40 ms frame after the first. Only the fixed sleep is left.
    const std::int64_t late = g_now;
    qngsRunVsyncPacing();
    EXPECT_EQ(g_now - late, 300'000) << "no catching up";
}

TEST(QngsSmaa, SettingsAndMacros) {
    QngsSmaaSettings s = qngsSmaaSettingsFrom(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(s.threshold, 0.1f);
    EXPECT_EQ(s.maxSearchSteps, 16);
    EXPECT_EQ(s.maxSearchStepsDiag, 8);
    EXPECT_EQ(s.cornerRounding, 25);
    EXPECT_FALSE(s.disableDiag || s.disableCorner);
    // A threshold of 0 and text that is no number both give the default, not a threshold of zero.
    EXPECT_EQ(qngsSmaaSettingsFrom("0", nullptr, nullptr, nullptr).threshold, 0.1f);
    EXPECT_EQ(qngsSmaaSettingsFrom("abc", nullptr, nullptr, nullptr).threshold, 0.1f);
    // Fractions are cut off, not rounded: "24.9" gives 24 steps. Diagonal steps of 0 and a corner
    // rounding of 100 also switch off the detection they belong to.
    s = qngsSmaaSettingsFrom("0.05", "24.9", "0", "100");
    EXPECT_EQ(s.maxSearchSteps, 24);
    EXPECT_EQ(s.maxSearchStepsDiag, 0);
    EXPECT_TRUE(s.disableDiag);
    EXPECT_EQ(s.cornerRounding, 100);
    EXPECT_TRUE(s.disableCorner);
    EXPECT_FALSE(qngsSmaaSettingsFrom(nullptr, nullptr, "", "").disableDiag);
    const std::string macros = qngsSmaaMacroText(s, 1280, 896);
    // The metrics are 1/width, 1/height, width, height: 1/1280 = 0.00078125 and 1/896 =
    // 0.001116071429 at twelve decimals. The line break in the searched text pins the end of the
    // line.
    EXPECT_NE(
        macros.find("SMAA_RT_METRICS float4(0.000781250000, 0.001116071429, 1280.0, 896.0)\n"),
        std::string::npos)
        << macros;
    EXPECT_NE(macros.find("SMAA_THRESHOLD 0.0500\n"), std::string::npos);
    EXPECT_NE(macros.find("SMAA_DISABLE_DIAG_DETECTION 1\n"), std::string::npos);
    EXPECT_NE(macros.find("SMAA_DISABLE_CORNER_DETECTION 1\n"), std::string::npos);
}

namespace {
int g_fxaaCalls = 0;
// What the next pass reports; the test changes it between frames to make the pass fail or succeed.
bool g_runnerResult = false;
// Draws nothing, so whatever reaches the target on a failed frame was put there by the caller.
bool smaaRunner(OrvexGs::GSDevice*, OrvexGs::GSTexture*, OrvexGs::GSTexture*,
                const QngsSmaaSettings&) {
    return g_runnerResult;
}
} // namespace

// A failed pass latches once and later frames are copied unchanged; SMAA
// off hands the frame to the device's own FXAA; switching SMAA on retries.
TEST(QngsSmaa, FailureLatchAndPassThrough) {
    vxtest::FakeGSDevice device;
    GSTexture* source = device.CreateRenderTarget(4, 4, GSTexture::Format::Rgba8, false, false);
    GSTexture* target = device.CreateRenderTarget(4, 4, GSTexture::Format::Rgba8, false, false);
    const std::uint32_t red = 0xFF0000FFu;
    // 4 x 4 pixels of one word each; a row is 4 * 4 = 16 bytes, the pitch passed to Update.
    std::vector<std::uint32_t> words(16, red);
    source->Update({0, 0, 4, 4}, words.data(), 16, 0);
    // Marks the contents as valid. Without it a failure would not latch, as the last part of the
    // test shows.
    source->SetState(GSTexture::State::Written);
    qngsSetSmaaRunner(smaaRunner);
    qngsSetSmaa(true);
    g_runnerResult = false;
    testing::internal::CaptureStderr();
    qngsSmaaDoFXAA(&device, source, target);
    // The first call fails and sets the latch, the second meets it already set; both leave the
    // picture copied.
    qngsSmaaDoFXAA(&device, source, target);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(qngsSmaaFailed());
    EXPECT_EQ(static_cast<vxtest::FakeGSTexture*>(target)->Texel32(2, 2), red) << "copied";
    // Counts afresh in the device's call log each time, so the numbers below are running totals.
    const auto fxaaCalls = [&] {
        return std::count(device.calls.begin(), device.calls.end(), std::string("DoFXAA"));
    };
    // A failed SMAA pass does not fall back to the device's FXAA; that is kept for SMAA switched
    // off and for invalid sources.
    EXPECT_EQ(fxaaCalls(), 0);
    qngsSetSmaa(false);
    qngsSmaaDoFXAA(&device, source, target);
    EXPECT_EQ(fxaaCalls(), 1) << "SMAA off: the device's own FXAA";
    EXPECT_FALSE(qngsSetSmaa(true));
    EXPECT_FALSE(qngsSmaaFailed()) << "switching on clears the latch";
    g_runnerResult = true;
    qngsSmaaDoFXAA(&device, source, target);
    EXPECT_FALSE(qngsSmaaFailed());
    // A source whose contents are not valid is never latched.
    g_runnerResult = false;
    // The runner would fail again here, but a source still waiting for its clear goes to the
    // device's own FXAA, which brings the total to 2 and leaves the latch open.
    source->SetState(GSTexture::State::ClearPending);
    qngsSmaaDoFXAA(&device, source, target);
    EXPECT_FALSE(qngsSmaaFailed());
    EXPECT_EQ(fxaaCalls(), 2);
    // No fixture does this here: a switch or runner left behind would change later tests in the
    // same process.
    qngsSetSmaa(false);
    qngsSetSmaaRunner(nullptr);
    // The textures go back to the device's pool while the device, a local object, still exists.
    device.ReturnToPool(source);
    device.ReturnToPool(target);
    (void)g_fxaaCalls;
}

namespace {

// Holds just the count of loops still to come, the part of a path's state that the drop clears.
struct PathRecord {
    std::uint32_t loopsLeft = 0;
};
// Offers the members the dispatch uses, so qngsTransferToState, which takes the state's type as it
// comes, can run without a real GS.
struct StateWithPaths {
    // Pairs of path number and size, in the order of the calls.
    std::vector<std::pair<int, std::uint32_t>> calls;
    // Path n uses paths[n - 1], so paths 1 to 3 cover the first three records and the fourth stays
    // out of it.
    PathRecord paths[4];
    void TransferPath1(const std::uint8_t*, std::uint32_t n) { calls.emplace_back(1, n); }
    void TransferPath2(const std::uint8_t*, std::uint32_t n) { calls.emplace_back(2, n); }
    void TransferPath3(const std::uint8_t*, std::uint32_t n) { calls.emplace_back(3, n); }
};

} // namespace

// Each path to its transfer operation; the last piece of a transfer drops the
// packet it left unfinished, only with the drop on.
TEST(QngsGifDispatch, PathsAndTheDropAtTheEnd) {
    StateWithPaths s;
    const std::uint8_t data[16] = {};
    // Different counts, so clearing the wrong record would show.
    s.paths[0].loopsLeft = 5;
    s.paths[1].loopsLeft = 6;
    s.paths[2].loopsLeft = 7;
    qngsTransferToState(s, 1, data, 4, false);
    EXPECT_EQ(s.paths[0].loopsLeft, 5u);
    // The same transfer with the drop on: the data is still passed on, as the second {1, 4} in the
    // expected list shows, and the unfinished count goes to 0.
    qngsTransferToState(s, 1, data, 4, true);
    EXPECT_EQ(s.paths[0].loopsLeft, 0u);
    qngsTransferToState(s, 2, data, 2, true);
    // Path 3 first without the drop, so its 7 must outlive the clearing of path 2's record.
    qngsTransferToState(s, 3, data, 1, false);
    EXPECT_EQ(s.paths[1].loopsLeft, 0u);
    EXPECT_EQ(s.paths[2].loopsLeft, 7u);
    qngsTransferToState(s, 3, data, 1, true);
    EXPECT_EQ(s.paths[2].loopsLeft, 0u);
    EXPECT_EQ(s.paths[3].loopsLeft, 0u);
    const std::vector<std::pair<int, std::uint32_t>> expected = {
        {1, 4}, {1, 4}, {2, 2}, {3, 1}, {3, 1}};
    // The whole list is compared, so an extra, missing or reordered transfer fails too; the drop
    // adds no call of its own.
    EXPECT_EQ(s.calls, expected);
}
