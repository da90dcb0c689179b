// The layer without a display, and the audio device on SDL's dummy driver.

#include "media/media.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <utility>

namespace {

using namespace veskar2::media;
using namespace std::chrono_literals;

// As a player's session without a display has it: nothing names a video
// driver, so SDL picks one itself and falls back to the ones that draw nowhere.
TEST(NoDisplay, OpenWindowFailsCleanly) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("SDL_VIDEODRIVER");

    WindowOptions options;
    options.title = "Veskar II PC";
    options.resizable = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(openWindow(options));
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("[media] cannot open the window: "), std::string::npos) << text;
    EXPECT_FALSE(isWindowReady());

    // Everything else answers "nothing" rather than failing.
    clearFrame({1, 2, 3, 255});
    endFrame();
    pollEvents();
    EXPECT_FALSE(windowShouldClose());
    EXPECT_FALSE(isWindowResized());
    EXPECT_EQ(windowWidth(), 0);
    EXPECT_EQ(windowHeight(), 0);
    setWindowSize(100, 100);
    setWindowMinSize(100, 100);
    std::vector<std::uint8_t> pixels;
    int w = -1;
    int h = -1;
    EXPECT_FALSE(readFramePixels(pixels, w, h));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);

    Texture texture;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(texture.create(640, 512));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(texture.valid());
    EXPECT_FALSE(texture.update(pixels.data()));
    EXPECT_FALSE(texture.fill({255, 0, 255, 255}));
    texture.draw({0, 0, 1, 1}, {0, 0, 1, 1});
    closeWindow();
}

// 0 when a window opens with SDL_VIDEODRIVER set to `named`, else 1.
int openOnNamedDriver(const char* named) {
    ::setenv("SDL_VIDEODRIVER", named, 1);
    WindowOptions options;
    options.title = "named driver";
    const bool opened = openWindow(options) && isWindowReady();
    closeWindow();
    return opened ? 0 : 1;
}

// The drivers that draw nowhere open only when SDL_VIDEODRIVER asks for them.
// Each case runs in a child of its own: the offscreen driver loads the GL
// stack, whose allocations outlive the window.
TEST(NoDisplay, DriverThatDrawsNowhereOpensOnlyWhenNamed) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const std::pair<const char*, bool> cases[] = {
        {"offscreen", true}, {"dummy", true},       {"x11,offscreen", true},
        {"OFFSCREEN", true}, {"offscreenx", false}, {"", false},
    };
    for (const auto& [named, opens] : cases) {
        EXPECT_EXIT(std::_Exit(openOnNamedDriver(named)), ::testing::ExitedWithCode(opens ? 0 : 1),
                    "")
            << named;
    }
}

TEST(NoDisplay, InputQueriesOutOfRangeAreFalse) {
    const int keys[] = {KeyA, KeyEscape, 0, -1, KeyCodeLimit, std::numeric_limits<int>::max()};
    for (int key : keys) {
        EXPECT_FALSE(isKeyDown(key)) << key;
        EXPECT_FALSE(isKeyPressed(key)) << key;
        EXPECT_FALSE(isKeyReleased(key)) << key;
    }
    EXPECT_EQ(nextKeyPressed(), 0);
    const int buttons[] = {0, 4, -1, MouseButtonCount, 1000};
    for (int b : buttons) {
        EXPECT_FALSE(isMouseButtonDown(b)) << b;
        EXPECT_FALSE(isMouseButtonPressed(b)) << b;
        EXPECT_FALSE(isMouseButtonReleased(b)) << b;
    }
    EXPECT_EQ(mouseWheelMove(), 0.0f);
    const int pads[] = {0, 3, -1, GamepadCount};
    for (int pad : pads) {
        EXPECT_FALSE(isGamepadAvailable(pad)) << pad;
        EXPECT_FALSE(isGamepadButtonDown(pad, GamepadFaceDown)) << pad;
        EXPECT_FALSE(isGamepadButtonPressed(pad, GamepadFaceDown)) << pad;
        EXPECT_EQ(gamepadAxis(pad, GamepadAxisLeftX), 0.0f) << pad;
    }
    EXPECT_FALSE(isGamepadButtonDown(0, GamepadButtonLimit));
    EXPECT_EQ(gamepadAxis(0, GamepadAxisCount), 0.0f);
    EXPECT_EQ(gamepadAxis(0, -1), 0.0f);
}

TEST(Audio, NoDeviceFailsCleanly) {
    ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(openAudioDevice());
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("[media] "), std::string::npos) << text;
    EXPECT_FALSE(isAudioDeviceReady());
    EXPECT_FALSE(startAudioStream([](void*, std::int16_t*, std::uint32_t) {}, nullptr));
    stopAudioStream();
    closeAudioDevice();
}

TEST(Audio, MasterVolumeIsClamped) {
    const std::pair<float, float> cases[] = {
        {0.25f, 0.25f}, {1.0f, 1.0f},          {2.0f, 1.0f},
        {-1.0f, 0.0f},  {std::nanf(""), 0.0f}, {0.0f, 0.0f},
    };
    for (const auto& [in, out] : cases) {
        setMasterVolume(in);
        EXPECT_EQ(masterVolume(), out) << in;
    }
    setMasterVolume(1.0f);
}

struct StreamProbe {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> badSize{false};
};

void probeCallback(void* user, std::int16_t* frames, std::uint32_t count) {
    auto* probe = static_cast<StreamProbe*>(user);
    if (frames == nullptr || count == 0) {
        probe->badSize = true;
        return;
    }
    for (std::uint32_t i = 0; i < count * 2; ++i) {
        frames[i] = 1000;
    }
    probe->frames += count;
}

TEST(Audio, StreamIsPulledUntilStopped) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_TRUE(openAudioDevice());
    EXPECT_TRUE(isAudioDeviceReady());
    EXPECT_TRUE(openAudioDevice()); // already open: still fine

    EXPECT_FALSE(startAudioStream(nullptr, nullptr));
    StreamProbe probe;
    ASSERT_TRUE(startAudioStream(probeCallback, &probe));
    EXPECT_FALSE(startAudioStream(probeCallback, &probe)); // one stream only

    // However late the device's thread first pulls; a stream never pulled
    // is a hang the test's time limit reports.
    while (probe.frames.load() == 0) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(probe.badSize.load());

    stopAudioStream();
    const std::uint64_t atStop = probe.frames.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe.frames.load(), atStop);

    // A new stream may start after the old one stopped.
    StreamProbe second;
    EXPECT_TRUE(startAudioStream(probeCallback, &second));
    closeAudioDevice();
    EXPECT_FALSE(isAudioDeviceReady());
    const std::uint64_t atClose = second.frames.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(second.frames.load(), atClose);
    EXPECT_FALSE(startAudioStream(probeCallback, &probe));
}

} // namespace
