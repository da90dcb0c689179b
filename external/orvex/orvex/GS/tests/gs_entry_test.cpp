// The GS entry points, the renderer's vsync, the null renderer, the overlay
// frame and the code area, on the tests' CPU device.

#include "orvex/common/ExecutableMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <imgui.h>

#include "AssertionsInternal.h"
#include "fake_gs_device.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHost.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSOverlay.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSUtil.h"
#include "orvex/common/Timer.h"
#include "platform/log.h"

using namespace OrvexGs;
using vxtest::FakeGSDevice;

namespace {

// Runs the GS entry points against a device that only records its calls. The fixture installs
// makeFakeDevice as the device factory, so GSopen, GSreopen and the recovery after a lost device
// all get a FakeGSDevice, and the counters here show how often. Log lines and assertion boxes are
// caught in g_lines and g_boxes, and a clock set by hand replaces the real one where times matter.
// The tests act through the process-wide g_gs_device and g_gs_renderer, which are valid only
// between open and close.
int g_devicesMade = 0;
// How many of the next creations fail. Each failure uses up one, so a value of 1 fails the first
// try and lets the retry with the old options succeed.
int g_failDevices = 0;

// Answers for Vulkan alone; a null result for another API is what leads to the "Unsupported render
// API" line. A failed creation is not counted in g_devicesMade. The caller takes over the new
// device.
GSDevice* makeFakeDevice(GSDevice::GraphicsApi api) {
    if (api != GSDevice::GraphicsApi::Vulkan) {
        return nullptr;
    }
    if (g_failDevices > 0) {
        --g_failDevices;
        return nullptr;
    }
    ++g_devicesMade;
    return new FakeGSDevice();
}

// NTSC: circuit 1 at line 25, four clocks a pixel, 640 × 448.
constexpr std::uint64_t kNtscSmode1 = 2ull << 13;
// The horizontal scale and both sizes are stored as one less than their value: 3 means four clocks
// a pixel, 2559 means 2560 clocks, so 2560 / 4 = 640 pixels, and 447 means 448 lines.
constexpr std::uint64_t kNtscDisplay = 25ull << 12 | 3ull << 23 | 2559ull << 32 | 447ull << 44;

// Filled by captureLine through the log sink. Counts taken with linesWith cover everything since
// the last clear, which the fixture does before each test and some tests do again between steps.
std::vector<std::string> g_lines;
void captureLine(int, int, std::string_view text) {
    g_lines.emplace_back(text);
}

int linesWith(const std::string& needle) {
    return static_cast<int>(
        std::count_if(g_lines.begin(), g_lines.end(),
                      [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

std::vector<std::string> g_boxes;
// Keeps the text and lets the program go on, so a test can look at an assertion that would
// otherwise end the process.
orvex_assert_detail::Choice ignoreBox(const char* text) {
    g_boxes.emplace_back(text);
    return orvex_assert_detail::Choice::Ignore;
}
orvex_assert_detail::Choice abortBox(const char*) {
    return orvex_assert_detail::Choice::Abort;
}

// The time in Timer ticks, not in seconds; tests move it by multiples of kSecond. It has an effect
// only after GSRendererSetClockForTest(testClock).
std::uint64_t g_now = 0;
std::uint64_t testClock() {
    return g_now;
}
constexpr std::uint64_t kSecond = Timer::TickFrequency();

// Fetches the current device anew on each call. A reference kept over a reopen or a recovery would
// point to a device that has been replaced. The cast is unchecked and needs an open GS.
FakeGSDevice& fake() {
    return *static_cast<FakeGSDevice*>(g_gs_device);
}

int callsWith(const std::string& needle) {
    const auto& calls = fake().calls;
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
        return c.find(needle) != std::string::npos;
    }));
}

// Gives each test default options, zeroed registers, empty logs and the fake device factory. It
// leaves the GS closed, so a test can change options before it calls open().
class OrvexGsEntry : public ::testing::Test {
protected:
    void SetUp() override {
        GSConfig = GSConfigOptions();
        EmuConfig = EmulatorConfig();
        GSSetDeviceFactoryForTest(makeFakeDevice);
        // Forgets what the renderer remembers across opens, such as the last device loss;
        // otherwise a loss in one test would count as the first of two in the next.
        GSRendererResetProcessStateForTest();
        g_devicesMade = 0;
        g_failDevices = 0;
        g_lines.clear();
        g_boxes.clear();
        logSetSink(4, captureLine);
        std::memset(&regs, 0, sizeof(regs));
        options.renderer = GSRendererType::Null;
    }
    void TearDown() override {
        // Closing comes first: the renderer holds a pointer to regs, a member of this fixture, and
        // the factory, clock and sink are still the test's own while it shuts down.
        GSclose();
        GSSetDeviceFactoryForTest(nullptr);
        GSRendererSetClockForTest(nullptr);
        orvex_assert_detail::setBoxForTest(nullptr);
        logSetSink(0, nullptr);
        GSConfig = GSConfigOptions();
    }

    bool open() {
        return GSopen(options, GSRendererType::Null, &regs, PresentSyncMode::Disabled, false);
    }

    GSPrivilegedRegs regs;
    GSConfigOptions options;
};

} // namespace

// Walks through one long session. The steps depend on each other: each starts from the device,
// renderer and options the one before it left, so they cannot be reordered or run singly. Each
// step states how many devices and renderers it may create, which tells a change made in place
// from a quick reopen (0 and 1) and a full one (1 and 1).
TEST_F(OrvexGsEntry, OpenUpdateAndReopenCountDevicesAndRenderers) {
    struct Step {
        const char* name;
        std::function<bool()> run;
        bool result;
        int devices;
        int renderers;
        std::function<void()> check;
    };
    // The lambdas below capture these by reference, so that one step can leave a value for later
    // ones.
    GSDevice* deviceBefore = nullptr;
    GSTexture* pooled = nullptr;
    const std::vector<Step> steps = {
        {"update before open only stores the options",
         [&] {
             GSConfigOptions o = options;
             o.upscaleMultiplier = 3.0f;
             GSUpdateConfig(o);
             return true;
         },
         true, 0, 0,
         [&] {
             EXPECT_EQ(GSConfig.upscaleMultiplier, 3.0f);
             EXPECT_EQ(g_gs_renderer, nullptr);
         }},
        {"open Auto: the Vulkan device and the hardware renderer",
         [&] {
             GSConfigOptions o = options;
             o.renderer = GSRendererType::Auto;
             return GSopen(o, GSRendererType::Auto, &regs, PresentSyncMode::Disabled, false);
         },
         true, 1, 1,
         [&] {
             EXPECT_NE(g_gs_device, nullptr);
             EXPECT_EQ(GSCurrentRendererType(), GSRendererType::VK);
             EXPECT_NE(dynamic_cast<GSRendererHW*>(g_gs_renderer), nullptr);
             EXPECT_EQ(linesWith("supporting the chosen renderer (Auto)"), 0);
             // The steps below start from a closed GS.
             GSclose();
             EXPECT_EQ(g_gs_device, nullptr);
         }},
        {"open OpenGL: unsupported API",
         [&] {
             GSConfigOptions o = options;
             o.renderer = GSRendererType::OpenGL;
             return GSopen(o, GSRendererType::OpenGL, &regs, PresentSyncMode::Disabled, false);
         },
         false, 0, 0,
         [&] {
             // A failed open logs twice: the API that was refused, and then that no device
             // supports the chosen renderer.
             EXPECT_EQ(linesWith("Unsupported render API OpenGL"), 1);
             EXPECT_EQ(linesWith("supporting the chosen renderer (OpenGL)"), 1);
         }},
        {"open Null", [&] { return open(); }, true, 1, 1,
         [&] {
             ASSERT_NE(g_gs_renderer, nullptr);
             EXPECT_EQ(g_gs_renderer->Regs(), &regs);
             EXPECT_EQ(GSCurrentRendererType(), GSRendererType::Null);
             EXPECT_EQ(linesWith("Vulkan Graphics Driver Info:"), 1);
             deviceBefore = g_gs_device;
             // A texture put back into the pool serves as a marker. As long as the pool size stays
             // 1 nothing was purged, and the texture-cache step has to bring it to 0.
             pooled =
                 g_gs_device->CreateRenderTarget(64, 64, GSTexture::Format::Rgba8, false, false);
             g_gs_device->ReturnToPool(pooled);
         }},
        {"upscale only: in place, nothing purged",
         [&] {
             // Starts from GSConfig, the options in force, and not from the fixture's, so that
             // exactly one setting differs from the current state.
             GSConfigOptions o = GSConfig;
             o.upscaleMultiplier = 2.0f;
             GSUpdateConfig(o);
             return true;
         },
         true, 0, 0,
         [&] {
             EXPECT_EQ(g_gs_device, deviceBefore);
             EXPECT_EQ(g_gs_device->PoolSize(true), 1u);
             EXPECT_EQ(GSConfig.upscaleMultiplier, 2.0f);
         }},
        {"anisotropy: sampler states reset in place",
         [&] {
             GSConfigOptions o = GSConfig;
             o.maxAnisotropy = 8;
             GSUpdateConfig(o);
             return true;
         },
         true, 0, 0, [&] { EXPECT_EQ(callsWith("ResetSamplerStates"), 1); }},
        {"texture-cache setting: purged in place",
         [&] {
             GSConfigOptions o = GSConfig;
             o.texturePreloading = 0;
             GSUpdateConfig(o);
             return true;
         },
         true, 0, 0, [&] { EXPECT_EQ(g_gs_device->PoolSize(true), 0u); }},
        {"software threads: quick reopen keeps the device",
         [&] {
             // Values planted in local memory, in the drawing environment and in the registers.
             // The reopens below replace the renderer, so finding them afterwards shows that the
             // state was carried over.
             g_gs_renderer->LocalMemory().data()[0x1234] = 0xA5;
             g_gs_renderer->curEnv.FOGCOL.U64 = 0x5A;
             regs.PMODE.u64 = 0x8001;
             regs.SMODE1.u64 = kNtscSmode1;
             regs.DISPLAY1.u64 = kNtscDisplay;
             GSConfigOptions o = GSConfig;
             // The thread count needs a new renderer but not a new device, hence 0 devices and 1
             // renderer.
             o.swThreads = 6;
             GSUpdateConfig(o);
             return true;
         },
         true, 0, 1,
         [&] {
             EXPECT_EQ(g_gs_device, deviceBefore);
             EXPECT_EQ(g_gs_renderer->LocalMemory().data()[0x1234], 0xA5);
             EXPECT_EQ(g_gs_renderer->curEnv.FOGCOL.U64, 0x5Au);
             EXPECT_EQ(linesWith("Reopening GS with existing device"), 1);
         }},
        {"device setting: full reopen keeps the state",
         [&] {
             // A value that a full reopen must not keep: the frame counter starts again at 0,
             // while memory and registers stay.
             g_gs_frame_counter = 77;
             GSConfigOptions o = GSConfig;
             o.adapter = "second";
             GSUpdateConfig(o);
             return true;
         },
         true, 1, 1,
         [&] {
             EXPECT_EQ(g_gs_renderer->Regs(), &regs);
             EXPECT_EQ(regs.PMODE.u64, 0x8001u);
             EXPECT_EQ(g_gs_renderer->LocalMemory().data()[0x1234], 0xA5);
             EXPECT_EQ(g_gs_renderer->curEnv.FOGCOL.U64, 0x5Au);
             EXPECT_EQ(g_gs_frame_counter, 0u);
             // Bit 0 of PMODE, set two steps earlier, switches this circuit on. No vsync has run
             // since, so the reopen itself must have worked out the display state.
             EXPECT_TRUE(g_gs_renderer->DisplayCircuits().circuit[0].enabled);
             // The new renderer's last flush is the reset of the load, not
             // the old one's reopen.
             EXPECT_EQ(g_gs_renderer->LastFlushReason(), GSFlushReset);
             EXPECT_EQ(linesWith("Reopening GS with new device"), 1);
         }},
        {"failed reopen goes back to the old options",
         [&] {
             // One failure is enough: the try with "third" gets no device, and the second
             // creation, with the old options, succeeds. That is why one device and one renderer
             // are still counted.
             g_failDevices = 1;
             GSConfigOptions o = GSConfig;
             o.adapter = "third";
             GSUpdateConfig(o);
             return true;
         },
         true, 1, 1,
         [&] {
             EXPECT_EQ(linesWith("Failed to reopen, restoring old configuration."), 1);
             EXPECT_EQ(GSConfig.adapter, "second");
             EXPECT_EQ(g_gs_renderer->LocalMemory().data()[0x1234], 0xA5);
             // Going back to the old options is an expected path and must not raise an assertion.
             EXPECT_TRUE(g_boxes.empty());
         }},
    };
    orvex_assert_detail::setBoxForTest(ignoreBox);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        g_lines.clear();
        // The first steps run with no device, and fake() would then follow a null pointer.
        if (g_gs_device != nullptr) {
            fake().calls.clear();
        }
        // Both counters run on through the whole test, so each step is measured as a difference.
        const int devices = g_devicesMade;
        const std::uint64_t renderers = GSRendererConstructionsForTest();
        EXPECT_EQ(step.run(), step.result);
        EXPECT_EQ(g_devicesMade - devices, step.devices);
        EXPECT_EQ(GSRendererConstructionsForTest() - renderers,
                  static_cast<std::uint64_t>(step.renderers));
        // The check runs after the counts are compared, because it may change things itself; the
        // one for Auto closes the GS.
        step.check();
    }
    GSclose();
    EXPECT_EQ(g_gs_device, nullptr);
    EXPECT_EQ(g_gs_renderer, nullptr);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

// Follows what a vsync does besides presenting: it flushes, updates the display circuits, drops
// the transfer records and moves the pool on by one frame, unless the frame was idle.
TEST_F(OrvexGsEntry, VsyncOrderIdleFramesAndTheNullRenderer) {
    ASSERT_TRUE(open());
    regs.PMODE.u64 = 1; // circuit 0 on, and the null renderer has no picture for it
    regs.SMODE1.u64 = kNtscSmode1;
    regs.DISPLAY1.u64 = kNtscDisplay;
    GSSoftResetPaths(5);
    EXPECT_EQ(g_gs_renderer->LastSoftResetMask(), 5);

    g_gs_renderer->transfers.push_back(GSTransferRecord{});
    // The raised counter is what makes the coming frame count as busy; the record above is there
    // to see the list emptied.
    ++g_gs_transfer_counter;
    fake().calls.clear();
    const std::uint32_t poolFrame = g_gs_device->GetPoolFrame();
    EXPECT_TRUE(GSVsyncEntry(0, true));
    EXPECT_EQ(g_gs_renderer->LastFlushReason(), GSState::kFlushVsync);
    EXPECT_TRUE(g_gs_renderer->DisplayCircuits().circuit[0].enabled);
    EXPECT_EQ(g_gs_renderer->DisplayCircuits().circuit[0].displayRect,
              (GSVector4i{0, 0, 640, 448}));
    EXPECT_EQ(g_gs_device->GetPoolFrame(), poolFrame + 1);
    EXPECT_TRUE(g_gs_renderer->transfers.empty());
    // A circuit is on but yields no picture, so the frame is begun and finished with no
    // PresentTexture between.
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"BeginPresent 0", "FinishPresent"}));
    EXPECT_EQ(g_gs_renderer->DisplaySize(), (GSVector2i{0, 0}));

    // Nothing drawn or sent since: an idle frame leaves the pool alone.
    EXPECT_TRUE(GSRendererIsIdleFrame(*g_gs_renderer));
    EXPECT_TRUE(GSVsyncEntry(1, false));
    // Still one more than at the start. The idle vsync presents, but pooled textures do not age
    // through it.
    EXPECT_EQ(g_gs_device->GetPoolFrame(), poolFrame + 1);
    // A raised draw counter alone ends the idle state, and the next vsync moves the pool frame on
    // again.
    ++g_gs_draw_counter;
    EXPECT_FALSE(GSRendererIsIdleFrame(*g_gs_renderer));
    EXPECT_TRUE(GSVsyncEntry(0, false));
    EXPECT_EQ(g_gs_device->GetPoolFrame(), poolFrame + 2);
    EXPECT_EQ(callsWith("PresentTexture"), 0);

    // Both circuits off: the background is merged and presented.
    regs.PMODE.u64 = 0;
    fake().calls.clear();
    EXPECT_TRUE(GSVsyncEntry(0, false));
    EXPECT_EQ(callsWith("RunMergeShader"), 1);
    EXPECT_EQ(callsWith("PresentTexture 0"), 1);
}

// Uses the real clock, so the second vsync follows the first almost at once, far sooner than a
// display period.
TEST_F(OrvexGsEntry, ThrottledPresentTakesTheFrameSkipWay) {
    ASSERT_TRUE(open());
    regs.PMODE.u64 = 1;
    regs.SMODE1.u64 = kNtscSmode1;
    regs.DISPLAY1.u64 = kNtscDisplay;
    GSSetVSyncMode(PresentSyncMode::FIFO, true);
    EXPECT_EQ(linesWith("Setting vsync mode: FIFO (throttle allowed)"), 1);
    fake().calls.clear();
    EXPECT_TRUE(GSVsyncEntry(0, false));
    // At once again: a present now would come too soon.
    EXPECT_FALSE(GSVsyncEntry(1, false));
    // The second vsync asks for a present with the skip flag 1 and ends there. It has no
    // FinishPresent, and GSVsyncEntry returns false.
    EXPECT_EQ(fake().calls,
              (std::vector<std::string>{"BeginPresent 0", "FinishPresent", "BeginPresent 1"}));
}

// Every loss is recovered with a new device. What the time between two losses decides is whether
// the assertion is raised as well: 14 seconds apart it is, 16 seconds apart it is not.
TEST_F(OrvexGsEntry, DeviceLossesWithinFifteenSecondsReachTheHandler) {
    struct Case {
        std::uint64_t secondLoss;
        bool handler;
    };
    for (const Case c : {Case{14, true}, Case{16, false}}) {
        SCOPED_TRACE(c.secondLoss);
        // The second case sets the clock back to 1000 seconds, so the losses of the first case
        // must be forgotten here.
        GSRendererResetProcessStateForTest();
        g_boxes.clear();
        g_lines.clear();
        orvex_assert_detail::setBoxForTest(ignoreBox);
        GSRendererSetClockForTest(testClock);
        ASSERT_TRUE(open());
        const int devices = g_devicesMade;
        g_now = 1000 * kSecond;
        fake().nextPresent = GSDevice::PresentResult::DeviceLost;
        EXPECT_FALSE(GSVsyncEntry(0, false));
        EXPECT_EQ(g_devicesMade, devices + 1);
        EXPECT_TRUE(g_boxes.empty());
        EXPECT_EQ(linesWith("Host GPU device encountered an error and was recovered."), 1);

        g_now += c.secondLoss * kSecond;
        // Has to be set again: the recovery has replaced the device on which the first loss was
        // set.
        fake().nextPresent = GSDevice::PresentResult::DeviceLost;
        // The vsync that meets the loss returns false even though the recovery worked; the one
        // after it presents normally and returns true.
        EXPECT_FALSE(GSVsyncEntry(1, false));
        // Ignored or not, the loss is recovered.
        EXPECT_EQ(g_devicesMade, devices + 2);
        EXPECT_EQ(linesWith("Host GPU device encountered an error and was recovered."), 2);
        if (c.handler) {
            ASSERT_EQ(g_boxes.size(), 1u);
            EXPECT_NE(g_boxes[0].find("GSRenderer::BeginPresentFrame "
                                      "(external/orvex/orvex/GS/Renderers/Common/GSRenderer:551)"),
                      std::string::npos)
                << g_boxes[0];
            EXPECT_NE(g_boxes[0].find("Host GPU lost too many times, device is probably "
                                      "completely wedged."),
                      std::string::npos);
        } else {
            EXPECT_TRUE(g_boxes.empty());
        }
        EXPECT_TRUE(GSVsyncEntry(0, false));
        GSclose();
    }
}

TEST_F(OrvexGsEntry, SecondLossAbortsWithTheAssertionExitCode) {
    // The threadsafe style starts the test program afresh for the child, which then sets up its
    // own fixture.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // All of this runs in the child process, so the parent's GS stays closed and its clock is not
    // changed. The losses lie 1 second apart, well within the 15, and the choice Abort ends the
    // child with exit code 222.
    EXPECT_EXIT(
        {
            orvex_assert_detail::setBoxForTest(abortBox);
            GSRendererSetClockForTest(testClock);
            open();
            g_now = 5 * kSecond;
            fake().nextPresent = GSDevice::PresentResult::DeviceLost;
            GSVsyncEntry(0, false);
            g_now += kSecond;
            fake().nextPresent = GSDevice::PresentResult::DeviceLost;
            GSVsyncEntry(0, false);
        },
        ::testing::ExitedWithCode(222), "");
}

TEST_F(OrvexGsEntry, CasMessageComesOncePerRun) {
    GSConfigOptions o = options;
    o.casMode = 1;
    options = o;
    ASSERT_TRUE(open());
    // No features means no sharpening. The message comes with the first of the three frames, and
    // all three are still presented, only unsharpened.
    fake().SetFeatures(0);
    // Sharpening also depends on a surface to present to; the end of the test takes it away and
    // sees the shader left out.
    fake().presentSurface = true;
    regs.PMODE.u64 = 0; // the background is a picture
    for (int i = 0; i < 3; ++i) {
        GSVsyncEntry(static_cast<std::uint32_t>(i & 1), false);
    }
    EXPECT_EQ(linesWith("CAS is not available, your graphics driver does not support the "
                        "required functionality."),
              1);
    EXPECT_EQ(callsWith("PresentTexture"), 3);

    // With CAS support the picture is sharpened before it is presented.
    fake().SetFeatures(GSDeviceFeatures::kCasSupported);
    fake().calls.clear();
    GSVsyncEntry(0, false);
    EXPECT_EQ(callsWith("RunSharpenShader"), 1);
    EXPECT_EQ(callsWith("PresentTexture"), 1);
    // The lines were not cleared, so this is still the message of the first frame and not a second
    // one.
    EXPECT_EQ(linesWith("CAS is not available"), 1);
    fake().presentSurface = false;
    fake().calls.clear();
    GSVsyncEntry(0, false);
    EXPECT_EQ(callsWith("RunSharpenShader"), 0)
        << "without a window's swap chain the sharpened picture is never drawn";
    EXPECT_EQ(linesWith("CAS is not available"), 1);
}

// A reopen that makes a new renderer hands it the old renderer's local
// memory storage; with fresh storage forced the state must come out the
// same: random memory and registers, full and renderer-only reopens, the
// savestates before and after compared byte for byte.
TEST_F(OrvexGsEntry, ReopenOnHeldStorageKeepsTheStateOfFreshStorage) {
    ASSERT_TRUE(open());
    const auto freeze = [] {
        GSFreezeData d;
        // The first call, with true, only asks for the size; the second fills the buffer, which
        // must already have that size.
        EXPECT_EQ(g_gs_renderer->Freeze(d, true), 0);
        std::vector<std::uint8_t> bytes(d.size);
        d.data = bytes.data();
        EXPECT_EQ(g_gs_renderer->Freeze(d, false), 0);
        return bytes;
    };
    // A fixed seed gives the same memory and registers on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(93);
    int held = 0;
    for (int i = 0; i < 8; ++i) {
        // Odd rounds force fresh storage, and rounds 0, 1, 4 and 5 make a new device. Eight rounds
        // thus cover each of the four combinations twice, with the storage held in four of them.
        const bool fresh = i % 2 == 1;
        const bool newDevice = i % 4 < 2;
        std::uint8_t* memory = g_gs_renderer->LocalMemory().data();
        for (std::uint32_t a = 0; a < GSLocalMemory::kMemorySize; a += 4) {
            const std::uint32_t v = static_cast<std::uint32_t>(rng());
            std::memcpy(memory + a, &v, 4);
        }
        regs.PMODE.u64 = rng() & 0x7FF;
        regs.BGCOLOR.u64 = rng() & 0xFFFFFF;
        const std::vector<std::uint8_t> before = freeze();
        GSSetFreshReopenMemoryForTest(fresh);
        // Read just before the reopen, so that the difference counts the mappings of this reopen
        // alone: 1 for fresh storage, 0 for held.
        const std::uint64_t maps = GSWrappedMemoryMapsForTest();
        ASSERT_TRUE(GSreopen(newDevice, true, GSRendererType::Null, std::nullopt));
        GSSetFreshReopenMemoryForTest(false);
        const std::uint8_t* after = g_gs_renderer->LocalMemory().data();
        // The old address may come back for a fresh mapping too: the maps
        // made tell the two apart.
        EXPECT_EQ(GSWrappedMemoryMapsForTest() - maps, fresh ? 1u : 0u) << "round " << i;
        if (!fresh) {
            // memory was taken from the old renderer, which is gone by now. The pointer is only
            // compared, not read through.
            EXPECT_EQ(after, memory) << "round " << i;
            ++held;
        }
        EXPECT_EQ(freeze(), before)
            << "round " << i << (fresh ? " fresh" : " held") << (newDevice ? " new device" : "");
    }
    EXPECT_EQ(held, 4);
    // Storage left over when the span ends is freed; storage handed on is
    // cleared first.
    GSLocalMemory::HoldStorageForNext(true);
    std::uint8_t* kept = nullptr;
    {
        GSLocalMemory a;
        // Fills the storage with a value other than zero, so that the check on b below proves it
        // was cleared and did not merely start out empty.
        std::memset(a.data(), 0xA5, GSLocalMemory::kMemorySize);
        // The address outlives a and is used for comparison only.
        kept = a.data();
    }
    {
        const std::uint64_t maps = GSWrappedMemoryMapsForTest();
        GSLocalMemory b;
        // No new mapping and the same address: b took over the storage that a left behind.
        EXPECT_EQ(GSWrappedMemoryMapsForTest(), maps);
        EXPECT_EQ(b.data(), kept);
        EXPECT_TRUE(std::all_of(b.data(), b.data() + GSLocalMemory::kMemorySize,
                                [](std::uint8_t v) { return v == 0; }));
    }
    // Ends the span while the storage left by b is still held. c is made after it and must start
    // out zeroed like any other.
    GSLocalMemory::HoldStorageForNext(false);
    GSLocalMemory c;
    EXPECT_TRUE(std::all_of(c.data(), c.data() + GSLocalMemory::kMemorySize,
                            [](std::uint8_t v) { return v == 0; }));
}

TEST_F(OrvexGsEntry, OverlayFramesCloseAndReopen) {
    ASSERT_TRUE(open());
    ASSERT_NE(ImGui::GetCurrentContext(), nullptr);
    // With a null name ImGui neither loads nor saves its settings file.
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
    EXPECT_EQ(ImGui::GetIO().ConfigFlags & 0x18, 0x18);
    const int frame = ImGui::GetFrameCount();
    GSOverlaySkippedFrame();
    // A skipped frame still closes the ImGui frame and begins the next, so the count goes up by
    // one just as it does for GSOverlayNextFrame.
    EXPECT_EQ(ImGui::GetFrameCount(), frame + 1);
    GSOverlayNextFrame();
    EXPECT_EQ(ImGui::GetFrameCount(), frame + 2);
    g_gs_device->ResizeWindow(320, 200, 1.0f);
    // The resize reaches the device only; the overlay takes the new size when this is called.
    GSUpdateOverlayDisplaySize();
    EXPECT_EQ(ImGui::GetIO().DisplaySize.x, 320.0f);
    // ImGui needs a time step above zero. The calls here follow each other at once, so the
    // measured time is held to at least a millisecond.
    EXPECT_GE(ImGui::GetIO().DeltaTime, 0.001f);
    GSclose();
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

TEST(OrvexGsHost, AnswersNamesAndTheCodeArea) {
    EXPECT_STREQ(GSHostGameSerial(), "SLUS-29713");
    EXPECT_EQ(GSHostPacingMode(), 0);
    EXPECT_FALSE(GSHostPresentQuery());
    EXPECT_TRUE(GSProcessorList().empty());
    EXPECT_STREQ(GSRendererTypeName(GSRendererType::DX11), "Direct3D 11");
    EXPECT_STREQ(GSRendererTypeName(GSRendererType::DX12), "Direct3D 12");
    EXPECT_STREQ(GSRendererTypeName(GSRendererType::SW), "Software");
    EXPECT_STREQ(GSRendererTypeName(GSRendererType::Metal), "Metal");
    // A number without a renderer gives an empty text and not a null pointer, so the result can be
    // printed as it is.
    EXPECT_STREQ(GSRendererTypeName(static_cast<GSRendererType>(7)), "");
    EXPECT_EQ(GSRenderApiForType(GSRendererType::DX12), GSDevice::GraphicsApi::D3D12);
    // The software and null renderers have no API of their own and still need a device, so both
    // map to Vulkan.
    EXPECT_EQ(GSRenderApiForType(GSRendererType::SW), GSDevice::GraphicsApi::Vulkan);
    EXPECT_EQ(GSRenderApiForType(GSRendererType::Null), GSDevice::GraphicsApi::Vulkan);

    // First and Last are both valid; the numbers just outside them give null.
    EXPECT_EQ(ReserveNearImageCode(kNearImageCodeFirst - 1), nullptr);
    EXPECT_EQ(ReserveNearImageCode(kNearImageCodeLast + 1), nullptr);
    auto* first = static_cast<std::uint8_t*>(ReserveNearImageCode(kNearImageCodeFirst));
    ASSERT_NE(first, nullptr);
    // Slots follow each other without a gap, in the order of their numbers. Asking for the same
    // slot again gives the same address, not a second area.
    EXPECT_EQ(ReserveNearImageCode(kNearImageCodeLast), first + kNearImageCodeSize);
    EXPECT_EQ(ReserveNearImageCode(kNearImageCodeFirst), first);
    // Written through its writable view, run where it is: mov eax, 0x2A; ret.
    const std::uint8_t code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
    // The memory is mapped at two addresses. The difference must not be zero, which shows that the
    // address that runs the code is not the one it is written through.
    std::uint8_t* const written = first + ExecutableWriteOffset(first);
    ASSERT_NE(written, first);
    std::memcpy(written, code, sizeof(code));
    // Touches the last byte of the slot, so a writable view that is shorter than the slot would
    // fault here.
    std::memset(written + kNearImageCodeSize - 1, 0xCC, 1);
    int (*fn)() = reinterpret_cast<int (*)()>(first);
    EXPECT_EQ(fn(), 42);
}

TEST(OrvexGsHost, DirectXTypesFailAsUnsupported) {
    g_lines.clear();
    // This test has no fixture, so it installs the sink and the factory itself and takes both out
    // again before it ends.
    logSetSink(4, captureLine);
    GSSetDeviceFactoryForTest(makeFakeDevice);
    for (GSRendererType t : {GSRendererType::DX11, GSRendererType::DX12, GSRendererType::OpenGL}) {
        EXPECT_FALSE(GSCreateDevice(t, PresentSyncMode::Disabled, false));
    }
    EXPECT_EQ(linesWith("Unsupported render API D3D11"), 1);
    EXPECT_EQ(linesWith("Unsupported render API D3D12"), 1);
    EXPECT_EQ(linesWith("Unsupported render API OpenGL"), 1);
    // Without a Vulkan device in the build, Vulkan fails the same way.
    GSSetDeviceFactoryForTest(nullptr);
    EXPECT_FALSE(GSCreateDevice(GSRendererType::VK, PresentSyncMode::Disabled, false));
    EXPECT_EQ(linesWith("Unsupported render API Vulkan"), 1);
    // A failed creation must leave the global pointer null, as other code takes a non-null value
    // to mean an open device.
    EXPECT_EQ(g_gs_device, nullptr);
    logSetSink(0, nullptr);
}
