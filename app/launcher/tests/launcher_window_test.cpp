// The launcher's window on a private X server. runLauncher runs on the main
// thread; a test thread pushes SDL events, each after a new frame, and reads
// the pictures F12 and VX_LAUNCHER_SHOT write, through ffmpeg. Each case runs
// in a program folder of its own, where veskar2.ini and the pictures land.
//
// Probes look at the centres of opaque shapes only, at the layout of a
// 1280 x 800 window at 100 %: panel left 260, rows from y = 204, 15.625 high.

#include "file_contents.h"
#include "launcher_fakes.h"
#include "png_reader.h"

#include "media/media.h"
#include "platform/program_paths.h"
#include "veskar2/launcher_screen.h"
#include "veskar2/player_services.h"
#include "veskar2/settings.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veskar2::Settings;

using pngtest::Pixel;
using pngtest::Png;
using pngtest::readPng;

constexpr Pixel kGold{226, 184, 104};
constexpr Pixel kBronze{150, 112, 58};

using vxtest::readFile;

fs::path programFile(const char* name) {
    return veskar2::exeFolder() / name;
}

fs::path screenshotFile(const char* name) {
    return veskar2::exeFolder() / "Screenshots" / name;
}

Settings savedSettings() {
    return Settings::loadFrom(programFile("veskar2.ini"));
}

// The y of the selection diamond's centre for a row shown at view position j.
int rowCentreY(int j, float rowHeight = 15.625f, float top = 204.0f) {
    return static_cast<int>(top + rowHeight * static_cast<float>(j) + rowHeight / 2.0f);
}

// Drives the launcher from the test thread, one frame at a time.
class Driver {
public:
    bool ok = true;

    // Waits until the launcher has shown n more frames, or has ended.
    void frames(int n) {
        const std::uint64_t target = veskar2::media::frameCount() + static_cast<std::uint64_t>(n);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (veskar2::media::frameCount() < target && veskar2::media::isWindowReady()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ok = false;
                ADD_FAILURE() << "the launcher stopped showing frames";
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    void push(SDL_Event event) {
        if (SDL_PushEvent(&event) != 1) {
            ok = false;
            ADD_FAILURE() << "cannot push an event: " << SDL_GetError();
        }
        frames(2);
    }

    void key(SDL_Scancode scancode) {
        SDL_Event event{};
        event.type = SDL_KEYDOWN;
        event.key.state = SDL_PRESSED;
        event.key.keysym.scancode = scancode;
        push(event);
        event.type = SDL_KEYUP;
        event.key.state = SDL_RELEASED;
        push(event);
    }

    void mouseTo(int x, int y) {
        SDL_Event event{};
        event.type = SDL_MOUSEMOTION;
        event.motion.x = x;
        event.motion.y = y;
        push(event);
    }

    void wheel(float notches) {
        SDL_Event event{};
        event.type = SDL_MOUSEWHEEL;
        event.wheel.y = static_cast<Sint32>(notches);
        event.wheel.preciseY = notches;
        event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        push(event);
    }

    void closeWindow() {
        SDL_Event event{};
        event.type = SDL_QUIT;
        push(event);
    }

    // F12's picture of the frame the press was seen on: the next number.
    Png screenshot() {
        char name[32];
        for (int n = 0;; ++n) {
            std::snprintf(name, sizeof(name), "screenshot%03d.png", n);
            if (!fs::exists(screenshotFile(name))) {
                break;
            }
        }
        key(SDL_SCANCODE_F12);
        frames(2);
        return readPng(screenshotFile(name));
    }
};

// Runs the launcher on this thread while `drive` gives it input.
bool runLauncherWith(Settings& settings, const std::function<void(Driver&)>& drive) {
    Driver driver;
    std::thread input([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!veskar2::media::isWindowReady() || veskar2::media::frameCount() < 2) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the launcher's window did not open";
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
        drive(driver);
        // A launcher that did not end as the input said fails the case
        // instead of waiting for ever. The 31 passes of the automatic
        // picture take their time under the sanitizers.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (veskar2::media::isWindowReady() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        if (veskar2::media::isWindowReady()) {
            ADD_FAILURE() << "the launcher went on after its input";
            driver.closeWindow();
        }
    });
    const bool result = veskar2::runLauncher(settings);
    input.join();
    return result;
}

// The GL driver is unloaded whenever a window closes, and LeakSanitizer then
// no longer sees the pointers the driver kept in its own data. Keeping every
// library a window loads resident keeps those reports away without hiding
// leaks of our own.
class KeepWindowLibrariesLoaded : public testing::Environment {
public:
    void SetUp() override {
        veskar2::media::WindowOptions options;
        options.width = 800;
        options.height = 560;
        options.multisamples = 4;
        ASSERT_TRUE(veskar2::media::openWindow(options));
        veskar2::media::Typeface font;
        font.loadDefault();
        font.draw("Veskar", {10, 10}, 20, 0, {255, 255, 255, 255});
        veskar2::media::endFrame();
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void*) {
                if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
                    dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
                }
                return 0;
            },
            nullptr);
        font.unload();
        veskar2::media::closeWindow();
    }
};

[[maybe_unused]] testing::Environment* const kKeepLibraries =
    testing::AddGlobalTestEnvironment(new KeepWindowLibrariesLoaded);

class LauncherWindow : public testing::Test {
protected:
    void SetUp() override {
        vxtest::resetFakes();
        for (const char* name : {"VX_LAUNCHER_SEL", "VX_LAUNCHER_SHOT", "VX_LAUNCHER_SIZE"}) {
            ::unsetenv(name);
        }
    }
};

TEST_F(LauncherWindow, FirstStartLeftOnVolumeWritesTheFile) {
    ASSERT_FALSE(fs::exists(programFile("veskar2.ini")));
    ::setenv("VX_LAUNCHER_SEL", "15", 1);
    Settings settings;
    const bool start = runLauncherWith(settings, [](Driver& d) {
        d.key(SDL_SCANCODE_LEFT);
        d.key(SDL_SCANCODE_ESCAPE);
        d.key(SDL_SCANCODE_RETURN);
    });
    EXPECT_FALSE(start);
    Settings expected;
    expected.volume = 90;
    EXPECT_EQ(savedSettings(), expected);
    EXPECT_EQ(settings, expected);
}

TEST_F(LauncherWindow, ShotEndsTheLauncherAfter31PassesWithItsPicture) {
    ::setenv("VX_LAUNCHER_SHOT", "some/folder/launcher.png", 1);
    Settings settings;
    EXPECT_FALSE(runLauncherWith(settings, [](Driver&) {}));
    EXPECT_EQ(veskar2::media::frameCount(), 30u) << "the 31st pass ends it before it draws";
    const Png png = readPng(programFile("launcher.png"));
    ASSERT_EQ(png.width, 1280);
    ASSERT_EQ(png.height, 800);
    EXPECT_EQ(png.at(260, 400), kBronze) << "the panel's left edge";
    EXPECT_EQ(png.at(1018, 400), kBronze) << "the panel's right edge";
    EXPECT_EQ(png.at(260, 190), kGold) << "top left corner diamond";
    EXPECT_EQ(png.at(1020, 190), kGold) << "top right corner diamond";
    EXPECT_EQ(png.at(260, 718), kGold) << "bottom left corner diamond";
    EXPECT_EQ(png.at(284, rowCentreY(0)), kGold) << "the selected row's diamond";
    EXPECT_NE(png.at(284, rowCentreY(1)), kGold) << "no diamond on the next row";
    EXPECT_FALSE(fs::exists(programFile("veskar2.ini"))) << "no input, no change";

    // Another extension writes nothing; the launcher still ends.
    ::setenv("VX_LAUNCHER_SHOT", "launcher.bmp", 1);
    EXPECT_FALSE(runLauncherWith(settings, [](Driver&) {}));
    EXPECT_FALSE(fs::exists(programFile("launcher.bmp")));
}

// An idle screen is drawn again only as its background's ticks move a
// pixel (about 7 times a second in an 800 x 560 window), not at the frame
// cap. The frames are counted as they come, however slow the machine: the
// ticks must still turn, and five frames must take at least the time of
// three ticks (at the frame cap they would come within 0.1 s).
TEST_F(LauncherWindow, AnIdleScreenIsNotRedrawnAtTheFrameCap) {
    ::setenv("VX_LAUNCHER_SIZE", "800x560", 1);
    Settings settings;
    const double step = veskar2::launcherBackgroundStepSeconds(800.0f, 560.0f);
    ASSERT_GT(step, 1.0 / 10.0);
    constexpr std::uint64_t kCounted = 5;
    std::uint64_t idleFrames = 0;
    double idleSeconds = 0.0;
    const bool start = runLauncherWith(settings, [&](Driver& d) {
        d.frames(2);
        const std::uint64_t before = veskar2::media::frameCount();
        const auto begun = std::chrono::steady_clock::now();
        const auto bound = begun + 300s;
        while (veskar2::media::frameCount() - before < kCounted &&
               std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(1ms);
        }
        idleFrames = veskar2::media::frameCount() - before;
        idleSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        d.key(SDL_SCANCODE_ESCAPE);
        d.key(SDL_SCANCODE_RETURN);
    });
    EXPECT_FALSE(start);
    ASSERT_GE(idleFrames, kCounted) << "the ticks still turn";
    EXPECT_LE(static_cast<double>(idleFrames), idleSeconds / step + 2.0)
        << idleFrames << " frames in " << idleSeconds << " s";
}

TEST_F(LauncherWindow, WindowSizeFromTheEnvironment) {
    struct Case {
        const char* value;
        int width;
        int height;
    };
    const Case cases[] = {{"100x100", 800, 560}, {"abc", 1280, 800}, {"1000x700", 1000, 700}};
    for (const Case& c : cases) {
        ::setenv("VX_LAUNCHER_SIZE", c.value, 1);
        ::setenv("VX_LAUNCHER_SHOT", "size.png", 1);
        Settings settings;
        EXPECT_FALSE(runLauncherWith(settings, [](Driver&) {}));
        const Png png = readPng(programFile("size.png"));
        EXPECT_EQ(png.width, c.width) << c.value;
        EXPECT_EQ(png.height, c.height) << c.value;
        fs::remove(programFile("size.png"));
    }
}

TEST_F(LauncherWindow, SelectionFromTheEnvironmentIsNotMovedByHovering) {
    ::setenv("VX_LAUNCHER_SEL", "99", 1);
    Settings settings;
    const bool start = runLauncherWith(settings, [](Driver& d) {
        Png png = d.screenshot();
        EXPECT_EQ(png.at(284, rowCentreY(31)), kGold) << "99 selects Quit";
        d.mouseTo(400, rowCentreY(5));
        d.mouseTo(420, rowCentreY(6));
        png = d.screenshot();
        EXPECT_EQ(png.at(284, rowCentreY(31)), kGold) << "hovering does not move it";
        EXPECT_NE(png.at(284, rowCentreY(6)), kGold);
        d.key(SDL_SCANCODE_RETURN);
    });
    EXPECT_FALSE(start) << "Enter on Quit";
}

TEST_F(LauncherWindow, HoveringSelectsWithoutTheEnvironment) {
    Settings settings;
    const bool start = runLauncherWith(settings, [](Driver& d) {
        d.mouseTo(400, rowCentreY(6));
        const Png png = d.screenshot();
        EXPECT_EQ(png.at(284, rowCentreY(6)), kGold);
        EXPECT_NE(png.at(284, rowCentreY(0)), kGold);
        d.mouseTo(1200, 20); // away from the rows: the selection stays
        d.key(SDL_SCANCODE_ESCAPE);
        d.key(SDL_SCANCODE_RETURN);
    });
    EXPECT_FALSE(start);
}

TEST_F(LauncherWindow, AtTwiceTheTextSizeHalfTheRowsShowAndTheWheelScrollsThree) {
    Settings settings;
    settings.uiScale = 200;
    settings.save();
    // 31.25 px rows, 16 of them; the panel spans x 12..1268 and ends at y 718.
    const int diamondX = 12 + 24;
    const auto rowY = [](int j) { return rowCentreY(j, 31.25f); };
    const bool start = runLauncherWith(settings, [&](Driver& d) {
        Png png = d.screenshot();
        EXPECT_EQ(png.at(diamondX, rowY(0)), kGold);
        EXPECT_EQ(png.at(640, 710), kBronze) << "the down mark";
        EXPECT_NE(png.at(640, 198), kBronze) << "no up mark at the top";
        EXPECT_EQ(png.at(12, 700), kBronze) << "16 rows: the panel's edge reaches down";
        EXPECT_EQ(png.at(12, 718), kGold) << "16 rows: the bottom corner";

        d.wheel(-1.0f);
        png = d.screenshot();
        EXPECT_EQ(png.at(640, 198), kBronze) << "the up mark";
        EXPECT_EQ(png.at(diamondX, rowY(0)), kGold) << "the selection moved into the view";
        d.key(SDL_SCANCODE_RETURN); // on row 3, "Display Mode"
        d.key(SDL_SCANCODE_ESCAPE);
        d.key(SDL_SCANCODE_RETURN);
    });
    EXPECT_FALSE(start);
    EXPECT_EQ(savedSettings().display, 1) << "three rows down: Display Mode went to Fullscreen";
}

// Presses that come faster than the frames all count, each in its turn:
// pushed between two frames, and typed by xdotool 12 ms apart.
TEST_F(LauncherWindow, QuickKeyPressesAllCount) {
    ::setenv("VX_LAUNCHER_SEL", "15", 1); // Volume, 100 in steps of 10
    Settings settings;
    const bool start = runLauncherWith(settings, [](Driver& d) {
        const auto pushTaps = [&](SDL_Scancode scancode, int count) {
            for (int i = 0; i < count; ++i) {
                for (const bool down : {true, false}) {
                    SDL_Event event{};
                    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
                    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
                    event.key.keysym.scancode = scancode;
                    ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
                }
            }
            d.frames(2);
        };
        pushTaps(SDL_SCANCODE_LEFT, 5); // 50
        pushTaps(SDL_SCANCODE_UP, 5);   // five rows up ...
        for (int i = 0; i < 5; ++i) {
            d.key(SDL_SCANCODE_DOWN); // ... and back, one a frame
        }
        d.key(SDL_SCANCODE_LEFT); // 40
        // Three more, then Quit, typed faster than the frames come.
        const int rc = std::system(
            "xdotool search --sync --onlyvisible --name 'Veskar II PC' windowfocus --sync "
            "key --delay 12 Left Left Left Escape Return");
        EXPECT_EQ(rc, 0);
    });
    EXPECT_FALSE(start);
    EXPECT_EQ(savedSettings().volume, 10);
}

TEST_F(LauncherWindow, EscapeSelectsQuitAndEnterThenQuits) {
    Settings settings;
    const bool start = runLauncherWith(settings, [](Driver& d) {
        d.key(SDL_SCANCODE_ESCAPE);
        const Png png = d.screenshot();
        EXPECT_EQ(png.at(284, rowCentreY(31)), kGold);
        EXPECT_NE(png.at(284, rowCentreY(0)), kGold);
        d.key(SDL_SCANCODE_RETURN);
    });
    EXPECT_FALSE(start);
}

TEST_F(LauncherWindow, GraphicsPageAndBackChangeNothing) {
    Settings settings;
    settings.save();
    const std::string before = readFile(programFile("veskar2.ini"));
    ::setenv("VX_LAUNCHER_SEL", "5", 1);
    const bool start = runLauncherWith(settings, [](Driver& d) {
        d.key(SDL_SCANCODE_RETURN);
        Png png = d.screenshot();
        // Ten rows of 40 px: the first one selected.
        EXPECT_EQ(png.at(284, rowCentreY(0, 40.0f)), kGold) << "Internal Resolution";
        d.key(SDL_SCANCODE_ESCAPE);
        png = d.screenshot();
        EXPECT_EQ(png.at(284, rowCentreY(5)), kGold) << "back on Graphics";
        d.key(SDL_SCANCODE_ESCAPE);
        d.key(SDL_SCANCODE_RETURN);
    });
    EXPECT_FALSE(start);
    EXPECT_EQ(readFile(programFile("veskar2.ini")), before);
}

TEST_F(LauncherWindow, ControllerDpadAndButtonsActAsKeys) {
    Settings settings;
    const bool start = runLauncherWith(settings, [](Driver& d) {
        const int device =
            SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                      SDL_CONTROLLER_BUTTON_MAX, 0);
        ASSERT_GE(device, 0) << SDL_GetError();
        SDL_Joystick* joystick = SDL_JoystickOpen(device);
        ASSERT_NE(joystick, nullptr) << SDL_GetError();
        for (int i = 0; i < 500 && !veskar2::media::isGamepadAvailable(0); ++i) {
            d.frames(1);
        }
        ASSERT_TRUE(veskar2::media::isGamepadAvailable(0));
        const auto press = [&](SDL_GameControllerButton button) {
            SDL_JoystickSetVirtualButton(joystick, button, SDL_PRESSED);
            d.frames(3);
            SDL_JoystickSetVirtualButton(joystick, button, SDL_RELEASED);
            d.frames(3);
        };
        press(SDL_CONTROLLER_BUTTON_DPAD_DOWN); // to "Aspect Ratio"
        press(SDL_CONTROLLER_BUTTON_A);         // 16:9 becomes 21:9
        press(SDL_CONTROLLER_BUTTON_B);         // to "Quit"
        // Let go of the controller while the window still has it: its end
        // frees every controller.
        SDL_JoystickClose(joystick);
        SDL_JoystickDetachVirtual(device);
        d.key(SDL_SCANCODE_RETURN);
    });
    EXPECT_FALSE(start);
    EXPECT_EQ(savedSettings().aspect, "21:9");
}

TEST_F(LauncherWindow, F12WritesNumberedScreenshotsIntoTheScreenshotsFolder) {
    Settings settings;
    const bool start = runLauncherWith(settings, [](Driver& d) {
        const Png first = d.screenshot();
        EXPECT_EQ(first.width, 1280);
        EXPECT_EQ(first.height, 800);
        d.screenshot();
        d.closeWindow();
    });
    EXPECT_FALSE(start) << "closing the window quits";
    EXPECT_TRUE(fs::is_regular_file(screenshotFile("screenshot000.png")));
    EXPECT_TRUE(fs::is_regular_file(screenshotFile("screenshot001.png")));
    EXPECT_FALSE(fs::exists(screenshotFile("screenshot002.png")));
    EXPECT_FALSE(fs::exists(programFile("screenshot000.png")));
}

TEST_F(LauncherWindow, KeyCaptureTakesTheNextKeyNotTheEnterThatStartedIt) {
    ::setenv("VX_LAUNCHER_SEL", "17", 1);
    Settings settings;
    const bool start = runLauncherWith(settings, [](Driver& d) {
        d.key(SDL_SCANCODE_RETURN); // Keyboard Bindings
        d.key(SDL_SCANCODE_RETURN); // capture "D-pad up"
        d.frames(3);
        d.key(SDL_SCANCODE_K);
        d.key(SDL_SCANCODE_ESCAPE); // back to the main page
        d.key(SDL_SCANCODE_ESCAPE); // Quit
        d.key(SDL_SCANCODE_RETURN);
    });
    EXPECT_FALSE(start);
    EXPECT_EQ(savedSettings().keyBindings[0], 75);
}

TEST_F(LauncherWindow, ClosingStopsTheStepsAndStartingKeepsTheUpscalerGoing) {
    vxtest::fakes().hd.running = true;
    vxtest::fakes().upscaler.running = true;
    Settings settings;
    EXPECT_FALSE(runLauncherWith(settings, [](Driver& d) { d.closeWindow(); }));
    EXPECT_GE(vxtest::fakes().hd.stops, 1);
    EXPECT_GE(vxtest::fakes().movie.stops, 1);
    EXPECT_GE(vxtest::fakes().upscaler.stops, 1);

    vxtest::resetFakes();
    vxtest::fakes().upscaler.running = true;
    ::setenv("VX_LAUNCHER_SEL", "0", 1);
    EXPECT_TRUE(runLauncherWith(settings, [](Driver& d) { d.key(SDL_SCANCODE_RETURN); }));
    EXPECT_GE(vxtest::fakes().hd.stops, 1);
    EXPECT_EQ(vxtest::fakes().upscaler.stops, 0) << "the download goes on into the game";
    EXPECT_TRUE(vxtest::fakes().upscaler.running);
}

} // namespace
