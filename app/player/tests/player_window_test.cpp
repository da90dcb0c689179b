// The player layer in a window on a private X server (1280 x 1024). The
// test is the game's main thread: each frame it draws a plain game picture,
// runs the per-frame step and shows the frame; events are pushed between
// frames. Each case runs in a program folder of its own.

#include "veskar2/player_services.h"

#include "media/media.h"
#include "platform/program_paths.h"
#include "runtime/core/ps2_runtime.h"
#include "veskar2/diagnostics.h"
#include "veskar2/settings.h"

#include "png_reader.h"

#ifdef VX_PLAYER_FAKE_GS
#include "runtime/memory/ps2_memory.h"
#include "veskar2/gs_engine.h"
#endif

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <semaphore>
#include <thread>

namespace veskar2 {
namespace {

namespace fs = std::filesystem;

constexpr media::Color kGame{40, 90, 200, 255};

using pngtest::Png;
using pngtest::readPng;

// Pixels of the picture that are not the game's colour.
[[maybe_unused]] std::size_t otherPixels(const Png& png) {
    std::size_t other = 0;
    for (std::size_t i = 0; i + 3 < png.rgba.size(); i += 4) {
        const auto near = [&](std::size_t k, int want) {
            return std::abs(static_cast<unsigned char>(png.rgba[k]) - want) <= 2;
        };
        if (!near(i, kGame.r) || !near(i + 1, kGame.g) || !near(i + 2, kGame.b)) {
            ++other;
        }
    }
    return other;
}

class PlayerWindow : public ::testing::Test {
protected:
    void SetUp() override {
        Settings settings;
        settings.display = 2;
        settings.mouse = true;
        settings.vsync = false;
        Settings::instance() = settings;
        media::WindowOptions options;
        options.width = 1280;
        options.height = 800;
        options.resizable = true;
        // As the game's window: the player saves F12's picture itself.
        options.keyScreenshots = false;
        ASSERT_TRUE(media::openWindow(options));
        Player::install(16.0f / 9.0f);
        frames(2);
        // The icon shapes' recording that the first frames started ends
        // before the case, which it would otherwise slow down.
        setIconStyleSetterForTest(nullptr);
    }

    // The window stays open until the process ends: closing it unloads the
    // GL driver, whose one-time set-up then reads as a leak.
    void TearDown() override { Player::shutdown(); }

    void frame() {
        media::clearFrame({0, 0, 0, 255});
        const PictureRect r = Player::pictureRect();
        media::fillRect({r.x, r.y, r.width, r.height}, kGame);
        Player::handleHotkeys();
        media::endFrame();
    }

    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            frame();
        }
    }

    // Pushed events reach the state at the end of the next frame and the
    // per-frame step in the one after it.
    void push(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }

    void keyEvent(SDL_Scancode scancode, bool down) {
        SDL_Event event{};
        event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.key.keysym.scancode = scancode;
        push(event);
    }

    void press(SDL_Scancode scancode) {
        keyEvent(scancode, true);
        keyEvent(scancode, false);
        frames(2);
    }

    void focus(bool gained) {
        SDL_Event event{};
        event.type = SDL_WINDOWEVENT;
        event.window.event = gained ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST;
        push(event);
        frames(2);
    }

    void mouseTo(int x, int y) {
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.x = x;
        event.motion.y = y;
        push(event);
    }

    void leftButton(bool down) {
        SDL_Event event{};
        event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.button.button = SDL_BUTTON_LEFT;
        event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        event.button.x = 100;
        event.button.y = 100;
        push(event);
        frames(2);
    }

    // Frames until the window's place and size settle.
    media::Area settledArea() {
        media::Area area = media::windowArea();
        for (int i = 0; i < 50; ++i) {
            frames(2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const media::Area now = media::windowArea();
            if (now.x == area.x && now.y == area.y && now.width == area.width &&
                now.height == area.height && i > 3) {
                break;
            }
            area = now;
        }
        return area;
    }
};

#ifndef VX_PLAYER_FAKE_GS
TEST_F(PlayerWindow, FitWindowAndAltEnter) {
    Player::applyWindowSettings();
    // 1280 x 1024: 944 high at 16:9 is too wide, so both shrink to the width.
    media::Area area = settledArea();
    EXPECT_EQ(area.width, 1280);
    EXPECT_EQ(area.height, 720);
    EXPECT_EQ(area.x, 0);
    EXPECT_EQ(area.y, 152);
    EXPECT_EQ(media::windowMode(), media::WindowMode::windowed);

    const auto altEnter = [&] {
        keyEvent(SDL_SCANCODE_LALT, true);
        keyEvent(SDL_SCANCODE_RETURN, true);
        keyEvent(SDL_SCANCODE_RETURN, false);
        frames(2);
        keyEvent(SDL_SCANCODE_LALT, false);
        frames(2);
    };
    // A windowed setting goes to borderless and back.
    altEnter();
    EXPECT_EQ(media::windowMode(), media::WindowMode::borderless);
    altEnter();
    EXPECT_EQ(media::windowMode(), media::WindowMode::windowed);
    area = settledArea();
    EXPECT_EQ(area.width, 1280);
    EXPECT_EQ(area.height, 720);
    EXPECT_EQ(Settings::instance().display, 2) << "the setting is not changed";

    Settings::instance().display = 1;
    altEnter();
    EXPECT_EQ(media::windowMode(), media::WindowMode::fullscreen);
    altEnter();
    EXPECT_EQ(media::windowMode(), media::WindowMode::windowed);
}

// The standard output of a shell command.
std::string shellOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

// This X server runs no window manager, so nothing answers SDL's fullscreen
// requests: borderless (the default) and fullscreen cover the monitor by
// the window's own requests, as the launcher's window is placed. The X
// server's window, the size the frame is drawn for and F12's picture all
// follow; back in a window, the fitted place comes back.
TEST_F(PlayerWindow, BorderlessAndFullscreenCoverTheMonitorWithoutAWindowManager) {
    Player::applyWindowSettings();
    frames(2);
    std::string id = shellOutput("xdotool search --name '^Veskar II PC$' 2>/dev/null");
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    const fs::path folder = exeFolder() / "Screenshots";
    std::size_t pictures = 0;
    for (const int display : {0, 1}) {
        SCOPED_TRACE(display == 0 ? "borderless" : "fullscreen");
        Settings::instance().display = display;
        Player::applyWindowSettings();
        const media::Area area = settledArea();
        EXPECT_EQ(area.x, 0);
        EXPECT_EQ(area.y, 0);
        EXPECT_EQ(area.width, 1280);
        EXPECT_EQ(area.height, 1024);
        EXPECT_EQ(media::windowMode(),
                  display == 0 ? media::WindowMode::borderless : media::WindowMode::fullscreen);
        const std::string geometry = shellOutput("xdotool getwindowgeometry --shell " + id);
        EXPECT_NE(geometry.find("X=0\nY=0\nWIDTH=1280\nHEIGHT=1024\n"), std::string::npos)
            << geometry;
        EXPECT_EQ(media::windowWidth(), 1280);
        EXPECT_EQ(media::windowHeight(), 1024);

        press(SDL_SCANCODE_F12);
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            found.push_back(entry.path());
        }
        ASSERT_EQ(found.size(), ++pictures);
        std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
            return fs::last_write_time(a) < fs::last_write_time(b);
        });
        const Png png = readPng(found.back());
        EXPECT_EQ(png.width, 1280) << found.back();
        EXPECT_EQ(png.height, 720);
        EXPECT_EQ(otherPixels(png), 0u) << "the whole picture, as shown";

        media::setWindowMode(media::WindowMode::windowed);
        Player::fitWindow();
        const media::Area back = settledArea();
        EXPECT_EQ(media::windowMode(), media::WindowMode::windowed);
        EXPECT_EQ(back.width, 1280);
        EXPECT_EQ(back.height, 720);
        EXPECT_EQ(back.y, 152);
    }
}

TEST_F(PlayerWindow, CapturingClickPressesNothingTheNextDoes) {
    constexpr std::uint64_t kCross = 1u << 4; // mouse_left's default
    focus(true);
    mouseTo(100, 100);
    frames(2);
    EXPECT_FALSE(Player::mouseCaptured());
    leftButton(true);
    EXPECT_TRUE(Player::mouseCaptured());
    EXPECT_TRUE(media::isCursorLocked());
    EXPECT_EQ(Player::noteText(), "Mouse in use: F2 releases it");
    EXPECT_EQ(Player::mouseWord() & kCross, 0u);
    leftButton(false);
    EXPECT_EQ(Player::mouseWord() & kCross, 0u);
    leftButton(true);
    EXPECT_EQ(Player::mouseWord() & kCross, kCross);
    leftButton(false);

    focus(false);
    EXPECT_FALSE(Player::mouseCaptured());
    EXPECT_FALSE(media::isCursorLocked());
    EXPECT_EQ(Player::noteText(), "Mouse released: click to use it");
    EXPECT_EQ(Player::mouseWord(), 0u);

    // F2 captures without a click, and releases again.
    focus(true);
    press(SDL_SCANCODE_F2);
    EXPECT_TRUE(Player::mouseCaptured());
    press(SDL_SCANCODE_F2);
    EXPECT_FALSE(Player::mouseCaptured());
}

// A key tap or a click whose press and release reach one event poll, read
// by the game only frames later (a game frame slower than the window's),
// still reaches the game's next pad read as cross (the tap only that one).
TEST_F(PlayerWindow, TapsShorterThanAFrameReachTheGamesNextPadRead) {
    constexpr std::uint16_t kCrossPressed = 0x4000;
    const auto crossRead = [] {
        std::uint16_t pressed = 0;
        std::uint32_t sticks = 0x80808080u;
        Player::readPad(0, &pressed, &sticks);
        return (pressed & kCrossPressed) != 0;
    };
    // A tap nobody reads for six vsyncs is dropped on purpose, so a trial
    // whose frames took longer than that (a loaded sanitizer build) cannot
    // tell: it is made again, and only a trial read in time is judged.
    constexpr auto kTapLife = std::chrono::nanoseconds(100'100'000);
    const auto tapRead = [&](const std::function<void()>& tap) {
        for (int trial = 0; trial < 50; ++trial) {
            const auto pushed = std::chrono::steady_clock::now();
            tap();
            frames(4);
            const bool read = crossRead();
            if (std::chrono::steady_clock::now() - pushed <= kTapLife) {
                return read;
            }
            frames(8); // the press this trial could not judge is let go
            crossRead();
        }
        ADD_FAILURE() << "no trial of 50 read the pad within the tap's life";
        return false;
    };
    focus(true);
    mouseTo(100, 100);
    frames(2);
    EXPECT_FALSE(crossRead());
    EXPECT_TRUE(tapRead([&] {
        keyEvent(SDL_SCANCODE_X, true); // key_cross's default
        keyEvent(SDL_SCANCODE_X, false);
    })) << "the tap";
    frames(2);
    EXPECT_FALSE(crossRead()) << "once";

    leftButton(true); // the capturing click
    leftButton(false);
    ASSERT_TRUE(Player::mouseCaptured());
    EXPECT_FALSE(crossRead());
    EXPECT_TRUE(tapRead([&] {
        SDL_Event event{};
        event.button.button = SDL_BUTTON_LEFT;
        event.button.x = 100;
        event.button.y = 100;
        for (const bool down : {true, false}) {
            event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
            push(event);
        }
    })) << "the click";
}

// A mouse motion whose push of the stick drains away before the game's next
// pad read (a game frame slower than the window's) still reaches that read,
// once.
TEST_F(PlayerWindow, AMotionDrainedBetweenTwoPadReadsReachesTheNextOnce) {
    constexpr std::uint64_t kStickActive = std::uint64_t{1} << 32;
    const auto rightStickX = [] {
        std::uint16_t pressed = 0;
        std::uint32_t sticks = 0x80808080u;
        Player::readPad(0, &pressed, &sticks);
        return (sticks >> 16) & 0xFFu;
    };
    focus(true);
    mouseTo(100, 100);
    frames(2);
    leftButton(true); // the capturing click
    leftButton(false);
    ASSERT_TRUE(Player::mouseCaptured());
    frames(8); // past the motion the capture itself makes
    EXPECT_EQ(rightStickX(), 0x80u);
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION; // a locked pointer moves by its steps
    motion.motion.xrel = 60;
    push(motion);
    frames(2);
    ASSERT_NE(Player::mouseWord() & kStickActive, 0u) << "the motion pushes the stick";
    int drained = 0;
    while ((Player::mouseWord() & kStickActive) != 0 && drained < 100000) {
        frame();
        ++drained;
    }
    ASSERT_EQ(Player::mouseWord() & kStickActive, 0u) << "still pushed after " << drained;
    EXPECT_GT(rightStickX(), 0x80u) << "the push the game did not read";
    EXPECT_EQ(rightStickX(), 0x80u) << "once";
}

TEST_F(PlayerWindow, F1SavesTheFpsCounterAndF3F4NeedTheOrvexRenderer) {
    ASSERT_TRUE(Player::fpsCounterVisible());
    press(SDL_SCANCODE_F1);
    EXPECT_FALSE(Player::fpsCounterVisible());
    EXPECT_FALSE(Settings::loadFrom(settingsPath()).fpsCounter);
    press(SDL_SCANCODE_F1);
    EXPECT_TRUE(Settings::loadFrom(settingsPath()).fpsCounter);

    press(SDL_SCANCODE_F4);
    EXPECT_EQ(Player::noteText(), "Internal resolution needs the Orvex renderer");
    EXPECT_EQ(Settings::instance().internalResolution, 6);
}

TEST_F(PlayerWindow, TwoF12PressesInOneSecondGiveTwoCroppedPictures) {
    const auto stampOf = [](std::time_t t) {
        char text[64];
        std::tm local{};
        localtime_r(&t, &local);
        std::strftime(text, sizeof text, "Veskar2_%Y-%m-%d_%H-%M-%S", &local);
        return std::string(text);
    };
    const fs::path folder = exeFolder() / "Screenshots";
    // A picture is named by the second it is saved in, so only a trial whose
    // two pictures and note all fall in one second can show the "_2" rule and
    // the note (which lasts 2.5 s). A loaded sanitizer build can take longer:
    // such a trial is made again, and only a trial that fits is judged.
    for (int trial = 0; trial < 30; ++trial) {
        std::error_code error;
        fs::remove_all(folder, error);
        // Start right after a second begins.
        const std::time_t start = std::time(nullptr);
        while (std::time(nullptr) == start) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::time_t now = std::time(nullptr);
        keyEvent(SDL_SCANCODE_F12, true);
        keyEvent(SDL_SCANCODE_F12, false);
        frame();
        keyEvent(SDL_SCANCODE_F12, true);
        keyEvent(SDL_SCANCODE_F12, false);
        frames(2);
        const std::string note = Player::noteText();
        if (std::time(nullptr) != now) {
            continue;
        }
        const std::string stamp = stampOf(now);
        const PictureRect rect = Player::pictureRect();
        for (const std::string& name : {stamp + ".png", stamp + "_2.png"}) {
            SCOPED_TRACE(name);
            const Png png = readPng(folder / name);
            ASSERT_FALSE(png.rgba.empty());
            EXPECT_EQ(png.width, static_cast<int>(rect.width));
            EXPECT_EQ(png.height, static_cast<int>(rect.height));
            EXPECT_EQ(otherPixels(png), 0u) << "no bars, no FPS text";
        }
        EXPECT_FALSE(fs::exists(folder / (stamp + "_3.png")));
        EXPECT_EQ(note, "Screenshot saved");
        return;
    }
    ADD_FAILURE() << "no trial of 30 saved both pictures within one second";
}

// Ctrl+F12 is the window's GIF recording: it starts one and saves no picture.
TEST_F(PlayerWindow, CtrlF12RecordsAGifAndSavesNoPicture) {
    keyEvent(SDL_SCANCODE_LCTRL, true);
    press(SDL_SCANCODE_F12);
    EXPECT_TRUE(media::isGifRecording());
    press(SDL_SCANCODE_F12);
    keyEvent(SDL_SCANCODE_LCTRL, false);
    frames(2);
    EXPECT_FALSE(media::isGifRecording());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(exeFolder() / "Screenshots")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"screenrec000.gif"});
}

TEST_F(PlayerWindow, F9WithoutTheEngineMemoryLogsAFailedCapture) {
    ::testing::internal::CaptureStdout();
    press(SDL_SCANCODE_F9);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[player] screenshot saved: "), std::string::npos) << out;
    EXPECT_NE(out.find("[player] bug capture FAILED: " + (exeFolder() / "bugcaptures").string()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" | last pictures (R real, I in-between): "), std::string::npos);
    EXPECT_TRUE(fs::is_directory(exeFolder() / "bugcaptures"));
    EXPECT_EQ(Player::noteText(), "Screenshot saved (no new capture)");
}

TEST_F(PlayerWindow, PadReadsTakeKeysAndAVirtualController) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = "DualSense Wireless Controller";
    const int device = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(device, 0) << SDL_GetError();
    SDL_Joystick* joystick = SDL_JoystickOpen(device);
    ASSERT_NE(joystick, nullptr);
    for (int i = 0; i < 200 && !media::isGamepadAvailable(0); ++i) {
        frame();
    }
    ASSERT_TRUE(media::isGamepadAvailable(0));
    EXPECT_EQ(Player::iconStyle(), 1) << media::gamepadName(0);

    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_Y, SDL_PRESSED); // triangle
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, SDL_JOYSTICK_AXIS_MAX);
    keyEvent(SDL_SCANCODE_X, true); // cross
    keyEvent(SDL_SCANCODE_I, true); // stick_up
    frames(2);

    // The pad library's path: the runtime's hook calls the player's reads.
    PadInputHook hook;
    hook.callback = &recordReplayPadHook;
    std::uint8_t reply[32];
    ASSERT_TRUE(hook.buildReply(0, 0, reply, sizeof reply));
    const std::uint16_t pressed = static_cast<std::uint16_t>(~(reply[2] | reply[3] << 8));
    EXPECT_EQ(pressed, 0x4000 | 0x1000);
    EXPECT_EQ(reply[6], 255) << "the controller's left X passes through";
    EXPECT_EQ(reply[7], 0) << "stick_up";
    EXPECT_EQ(reply[4], 128);

    keyEvent(SDL_SCANCODE_LALT, true);
    frames(2);
    ASSERT_TRUE(hook.buildReply(0, 0, reply, sizeof reply));
    EXPECT_EQ(static_cast<std::uint16_t>(~(reply[2] | reply[3] << 8)), 0x1000)
        << "Alt holds back the keys, not the controller";

    SDL_JoystickClose(joystick);
    SDL_JoystickDetachVirtual(device);
    frames(2);
}

// The first choice of vector icons records their shapes, which takes long
// in a slow build: the frames go on meanwhile, so the window keeps reading
// its events and a key pressed then reaches the pad. The recording here is
// held until the test lets it end (at most a minute, however slow the
// machine's frames: a step that waited for it would otherwise hold the test
// for ever, and still shows as a recording that ended too soon).
std::binary_semaphore* iconRecordingMayEnd = nullptr;
std::atomic<bool> iconRecordingEnded{false};
std::atomic<int> iconStyleSet{-1};

void heldIconRecording(int style) {
    // Once let go, the hand-overs of later frames pass at once.
    if (iconRecordingMayEnd->try_acquire_for(std::chrono::minutes(1))) {
        iconRecordingMayEnd->release();
    }
    iconStyleSet.store(style);
    iconRecordingEnded.store(true);
}

TEST_F(PlayerWindow, FramesGoOnWhileTheIconShapesAreRecorded) {
    std::binary_semaphore mayEnd{0};
    iconRecordingMayEnd = &mayEnd;
    iconRecordingEnded.store(false);
    iconStyleSet.store(-1);
    setIconStyleSetterForTest(&heldIconRecording);
    ASSERT_EQ(Player::iconStyle(), 1) << "PlayStation icons without a controller";
    keyEvent(SDL_SCANCODE_RIGHT, true);
    frames(2);
    EXPECT_FALSE(iconRecordingEnded.load()) << "a frame's step waited for the recording";
    EXPECT_TRUE(media::isKeyDown(media::KeyRight));
    keyEvent(SDL_SCANCODE_RIGHT, false);
    frames(2);
    EXPECT_FALSE(media::isKeyDown(media::KeyRight));
    mayEnd.release();
    // However late the recording's thread runs; the bound is a hang guard.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!iconRecordingEnded.load() && std::chrono::steady_clock::now() < giveUp) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(iconRecordingEnded.load());
    EXPECT_EQ(iconStyleSet.load(), 1);
    // Once recorded, each frame hands the style over itself.
    iconStyleSet.store(-1);
    frames(2);
    EXPECT_EQ(iconStyleSet.load(), 1);
    setIconStyleSetterForTest(nullptr);
    iconRecordingMayEnd = nullptr;
}

#endif

#ifdef VX_PLAYER_FAKE_GS
// With a GS thread front that opens (the shell's fake one), the Orvex GS is
// the running one: the internal resolution can change and the engine's memory
// is there for bug captures.
class PlayerWindowOrvex : public PlayerWindow {
protected:
    void SetUp() override {
        PlayerWindow::SetUp();
        ASSERT_TRUE(memory_.initialize(PS2Memory::rdramSize));
        ASSERT_TRUE(installGsEngine(&memory_, true));
    }
    PS2Memory memory_;
};

TEST_F(PlayerWindowOrvex, F3AndF4StepTheInternalResolution) {
    press(SDL_SCANCODE_F4);
    EXPECT_EQ(Player::noteText(), "Internal resolution 7x (4480 x 3136)");
    EXPECT_EQ(Settings::loadFrom(settingsPath()).internalResolution, 7);
    press(SDL_SCANCODE_F4);
    press(SDL_SCANCODE_F4);
    EXPECT_EQ(Player::noteText(), "Internal resolution 8x (5120 x 3584)") << "8 stays 8";
    press(SDL_SCANCODE_F3);
    EXPECT_EQ(Player::noteText(), "Internal resolution 7x (4480 x 3136)");
    EXPECT_EQ(Settings::instance().internalResolution, 7);
}

TEST_F(PlayerWindowOrvex, F9WritesTheBugCapture) {
    ::testing::internal::CaptureStdout();
    press(SDL_SCANCODE_F9);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string saved = "[player] bug capture saved: ";
    const std::size_t at = out.find(saved);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string base = out.substr(at + saved.size(), out.find(" | ", at) - at - saved.size());
    EXPECT_EQ(fs::path(base).parent_path(), exeFolder() / "bugcaptures");
    EXPECT_EQ(fs::file_size(base + ".ram"), 32u << 20);
    EXPECT_TRUE(fs::exists(base + ".spr"));
    EXPECT_TRUE(fs::exists(base + ".gstrace"));
    EXPECT_NE(out.find(" | last pictures (R real, I in-between): ", at), std::string::npos);
    EXPECT_NE(out.find("[player] screenshot saved: "), std::string::npos);
    EXPECT_EQ(Player::noteText(), "Screenshot and bug capture saved");
}

TEST_F(PlayerWindowOrvex, F12WithPerfLogIsABugCaptureToo) {
    ::setenv("PLEXO_PERF_LOG", "1", 1);
    ::testing::internal::CaptureStdout();
    press(SDL_SCANCODE_F12);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::unsetenv("PLEXO_PERF_LOG");
    EXPECT_NE(out.find("[player] screenshot saved: "), std::string::npos) << out;
    EXPECT_NE(out.find("[player] bug capture saved: "), std::string::npos) << out;
}
#endif

} // namespace
} // namespace veskar2
