// The GS options record and the log outputs the GS core writes to.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_gs_device.h"
#include "orvex/GS/GSConfig.h"
#include "platform/log.h"

using namespace OrvexGs;

namespace {
// Checks the options record by itself and then the log path to the host. hostLine stores each text
// and its level in two vectors that the tests share, so a test clears what it counts before it
// installs the hook with logSetHostOutput, and removes the hook at its end. Tests that change
// g_gs_device or GSConfig put them back, since both are process-wide.
std::vector<std::string> g_host;
std::vector<int> g_hostLevels;
void hostLine(int level, int, std::string_view text) {
    g_host.emplace_back(text);
    g_hostLevels.push_back(level);
}
} // namespace

TEST(OrvexGsOptions, Defaults) {
    const GSConfigOptions o;
    EXPECT_EQ(o.renderer, GSRendererType::Auto);
    EXPECT_TRUE(o.adapter.empty());
    EXPECT_FLOAT_EQ(o.upscaleMultiplier, 1.0f);
    EXPECT_EQ(o.textureFiltering, 2);
    EXPECT_TRUE(o.hwMipmap);
    EXPECT_EQ(o.blendingAccuracy, 1);
    EXPECT_EQ(o.texturePreloading, 2);
    EXPECT_EQ(o.textureCacheBytes[0], 0xFF);
    EXPECT_EQ(o.hwDrawByte, 2);
    EXPECT_EQ(o.featureOverrideA, -1);
    EXPECT_EQ(o.featureOverrideB, 1);
    EXPECT_EQ(o.exclusiveFullscreenControl, -1);
    EXPECT_EQ(o.gameFixOverrides[2], -1);
    EXPECT_EQ(o.swThreads, 2);
    EXPECT_EQ(o.swThreadsHeight, 4);
    EXPECT_EQ(o.aspectRatio, 1);
    EXPECT_EQ(o.presentFilter, 1);
    EXPECT_FLOAT_EQ(o.presentScale, 100.0f);
    EXPECT_TRUE(o.PCRTCAntiBlur);
    EXPECT_TRUE(o.SkipDuplicateFrames);
    EXPECT_EQ(o.casSharpness, 50);
    EXPECT_EQ(o.presentationBytes[0], 2);
    EXPECT_TRUE(o.dumpDirectTextures);
    EXPECT_TRUE(o.dumpPaletteTextures);
    EXPECT_FALSE(o.dumpReplaceableMipmaps);
    EXPECT_TRUE(o.replacementSwitchA);
    EXPECT_EQ(o.dumpImageLevel, 1);
    EXPECT_FALSE(o.UserHacks_DrawBuffering);
    const EmulatorConfig e;
    EXPECT_EQ(e.currentAspectRatio, 1);
    EXPECT_FLOAT_EQ(e.customAspectRatio, 0.0f);
    EXPECT_FALSE(e.swPinThreads);
}

TEST(OrvexGsOptions, OptionalBoolAndDeviceSettings) {
    EXPECT_EQ(GSOptionalBoolFromInt(-1), std::nullopt);
    EXPECT_EQ(GSOptionalBoolFromInt(0), std::optional<bool>(false));
    // Numbers other than 0 and 1 are accepted too: 2 counts as true, while -1 means that no choice
    // was made.
    EXPECT_EQ(GSOptionalBoolFromInt(2), std::optional<bool>(true));

    GSConfigOptions a, b;
    b.upscaleMultiplier = 3.0f;
    b.casSharpness = 90;
    EXPECT_TRUE(a.SameDeviceSettings(b)) << "upscale-only changes keep the device";
    b.adapter = "lavapipe";
    EXPECT_FALSE(a.SameDeviceSettings(b));
    // b starts again from a before each check, so that one field alone differs. With the old
    // adapter name left in b the next comparison would be false for the wrong reason.
    b = a;
    b.exclusiveFullscreenControl = 1;
    EXPECT_FALSE(a.SameDeviceSettings(b));
    b = a;
    b.debugDevice = true;
    EXPECT_FALSE(a.SameDeviceSettings(b));
}

// The highest multiplier follows from the device's texture size limit: 8192 allows 6 and 2559
// allows 1. Even a limit of 100 gives 1, not 0.
TEST(OrvexGsOptions, ClampUpscaleMultiplier) {
    vxtest::FakeGSDevice device(8192);
    g_gs_device = &device;
    g_host.clear();
    logSetHostOutput(2, hostLine);
    GSConfigOptions o;
    o.upscaleMultiplier = 8.0f;
    o.ClampUpscaleMultiplier();
    EXPECT_FLOAT_EQ(o.upscaleMultiplier, 6.0f);
    ASSERT_EQ(g_host.size(), 1u);
    EXPECT_NE(g_host[0].find("Configured upscale multiplier 8x is above your GPU's supported "
                             "multiplier of 6x."),
              std::string::npos)
        << g_host[0];
    o.upscaleMultiplier = -2.0f;
    o.ClampUpscaleMultiplier();
    // A negative multiplier ends at 0; it is not lifted to 1.
    EXPECT_FLOAT_EQ(o.upscaleMultiplier, 0.0f);
    device.SetMaxTextureSize(2559);
    o.upscaleMultiplier = 1.5f;
    o.ClampUpscaleMultiplier();
    // 1.5 lies above the limit of 1 that a texture size of 2559 gives, so the fraction is lost as
    // well.
    EXPECT_FLOAT_EQ(o.upscaleMultiplier, 1.0f);
    EXPECT_EQ(GSMaxUpscaleMultiplierForTextureSize(2559), 1);
    EXPECT_EQ(GSMaxUpscaleMultiplierForTextureSize(100), 1);
    logSetHostOutput(0, nullptr);
    // The device lives on this test's stack, so the global pointer must be cleared before it goes
    // out of scope.
    g_gs_device = nullptr;
}

TEST(OrvexGsOptions, HostOutputLevelsAndColours) {
    g_host.clear();
    g_hostLevels.clear();
    logSetHostOutput(2, hostLine);
    EXPECT_EQ(logMaxLevel(), 2);
    logError("e %d", 1);
    logWarning("w");
    logInfo("i");
    logFormat(2, 0, "f {}", 2);
    // Errors have level 1 and warnings level 2. The info line lies above the host's limit of 2 and
    // does not arrive.
    EXPECT_EQ(g_host, (std::vector<std::string>{"e 1", "w", "f 2"}));
    EXPECT_EQ(g_hostLevels, (std::vector<int>{1, 2, 2}));
    logSetHostOutput(0, nullptr);
    EXPECT_EQ(logMaxLevel(), 0);
    logError("dropped");
    // A limit of 0 keeps even errors from the host, so the count stays at 3.
    EXPECT_EQ(g_host.size(), 3u);
}

TEST(OrvexGsOptions, DumpWindowsAndRendererKind) {
    GSConfigOptions o;
    EXPECT_FALSE(GSConfigOptions::InDumpWindow(o, 0, 0)) << "dumping is off by default";
    o.dumpGSData = true;
    EXPECT_TRUE(GSConfigOptions::InDumpWindow(o, 123456, 99));
    // The three numbers are start, length and step. Draws 10, 12 and 14 are in; 11 is off the
    // step. 16 is on the step but outside 10 to 14, so the 5 counts draws passed and not draws
    // dumped. The frame window {3, 1, 1} lets frame 3 alone through, and both windows must agree.
    o.drawDumpWindow = {10, 5, 2};
    o.frameDumpWindow = {3, 1, 1};
    struct Case {
        std::uint64_t draw, frame;
        bool in;
    } cases[] = {{10, 3, true},  {12, 3, true},  {14, 3, true}, {11, 3, false},
                 {15, 3, false}, {16, 3, false}, {9, 3, false}, {10, 4, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(GSConfigOptions::InDumpWindow(o, c.draw, c.frame), c.in)
            << c.draw << " " << c.frame;
    }
    // GSUsesHardwareRenderer reads the global options, so they are saved here and put back for the
    // tests that follow.
    const GSConfigOptions saved = GSConfig;
    GSConfig.renderer = GSRendererType::SW;
    EXPECT_FALSE(GSUsesHardwareRenderer());
    GSConfig.renderer = GSRendererType::VK;
    EXPECT_TRUE(GSUsesHardwareRenderer());
    GSConfig = saved;
}
