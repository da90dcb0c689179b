// Rumble on a force-feedback game pad made through the kernel's uinput: the
// effect SDL uploads for XInputLoader::setState reaches the device with the
// motor strengths, and the device is told to play it. Where the kernel gives
// no writable /dev/uinput (containers, CI without the module), the test is
// skipped and says why.

#include "platform/rumble.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kPadName = "Veskar test rumble pad";

struct SdlSetter {
    SdlSetter() {
        // The pad is found through /dev/input, not through udev or HID.
        setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 0);
        setenv("SDL_JOYSTICK_HIDAPI", "0", 0);
    }
} g_sdlSetter;

// A uinput pad with buttons, sticks and a rumble motor pair, answering the
// kernel's force-feedback requests on its own thread.
class UinputPad {
public:
    ~UinputPad() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            ioctl(fd_, UI_DEV_DESTROY);
            close(fd_);
        }
    }

    // Empty when made; else why not.
    std::string make() {
        fd_ = open("/dev/uinput", O_RDWR | O_NONBLOCK);
        if (fd_ < 0) {
            return std::string("/dev/uinput cannot be opened for writing: ") + std::strerror(errno);
        }
        bool ok = ioctl(fd_, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd_, UI_SET_EVBIT, EV_ABS) == 0 &&
                  ioctl(fd_, UI_SET_EVBIT, EV_FF) == 0 && ioctl(fd_, UI_SET_EVBIT, EV_SYN) == 0 &&
                  ioctl(fd_, UI_SET_FFBIT, FF_RUMBLE) == 0;
        for (int key : {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST, BTN_TL, BTN_TR, BTN_SELECT,
                        BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR}) {
            ok = ok && ioctl(fd_, UI_SET_KEYBIT, key) == 0;
        }
        for (int axis : {ABS_X, ABS_Y, ABS_RX, ABS_RY, ABS_Z, ABS_RZ, ABS_HAT0X, ABS_HAT0Y}) {
            uinput_abs_setup abs{};
            abs.code = static_cast<__u16>(axis);
            const bool hat = axis == ABS_HAT0X || axis == ABS_HAT0Y;
            const bool trigger = axis == ABS_Z || axis == ABS_RZ;
            abs.absinfo.minimum = hat ? -1 : trigger ? 0 : -32768;
            abs.absinfo.maximum = hat ? 1 : trigger ? 255 : 32767;
            ok = ok && ioctl(fd_, UI_SET_ABSBIT, axis) == 0 && ioctl(fd_, UI_ABS_SETUP, &abs) == 0;
        }
        uinput_setup setup{};
        setup.id.bustype = BUS_USB;
        setup.id.vendor = 0x045e; // the layout of an Xbox 360 pad, which SDL maps
        setup.id.product = 0x028e;
        setup.id.version = 0x0110;
        std::strncpy(setup.name, kPadName, sizeof(setup.name) - 1);
        setup.ff_effects_max = 16;
        ok = ok && ioctl(fd_, UI_DEV_SETUP, &setup) == 0 && ioctl(fd_, UI_DEV_CREATE) == 0;
        if (!ok) {
            return std::string("the kernel refused the uinput pad: ") + std::strerror(errno);
        }
        thread_ = std::thread([this] { serve(); });
        return {};
    }

    struct Seen {
        std::vector<ff_effect> uploads;
        std::vector<std::pair<int, int>> plays; // effect id, value
    };

    // Waits until the condition on what the pad has seen holds.
    template <typename Condition> bool waitFor(Condition condition) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, 30s, [&] { return condition(seen_); });
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            input_event ev{};
            while (read(fd_, &ev, sizeof(ev)) == static_cast<ssize_t>(sizeof(ev))) {
                if (ev.type == EV_UINPUT && ev.code == UI_FF_UPLOAD) {
                    uinput_ff_upload up{};
                    up.request_id = static_cast<__u32>(ev.value);
                    if (ioctl(fd_, UI_BEGIN_FF_UPLOAD, &up) == 0) {
                        up.retval = 0;
                        {
                            std::lock_guard<std::mutex> hold(lock_);
                            seen_.uploads.push_back(up.effect);
                        }
                        ioctl(fd_, UI_END_FF_UPLOAD, &up);
                        changed_.notify_all();
                    }
                } else if (ev.type == EV_UINPUT && ev.code == UI_FF_ERASE) {
                    uinput_ff_erase erase{};
                    erase.request_id = static_cast<__u32>(ev.value);
                    if (ioctl(fd_, UI_BEGIN_FF_ERASE, &erase) == 0) {
                        erase.retval = 0;
                        ioctl(fd_, UI_END_FF_ERASE, &erase);
                    }
                } else if (ev.type == EV_FF) {
                    {
                        std::lock_guard<std::mutex> hold(lock_);
                        seen_.plays.emplace_back(ev.code, ev.value);
                    }
                    changed_.notify_all();
                }
            }
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    Seen seen_;
};

// SDL's index of the pad, or -1 when SDL does not list it.
int padIndex() {
    SDL_GameControllerUpdate();
    SDL_JoystickUpdate();
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        const char* name = SDL_JoystickNameForIndex(i);
        if (name != nullptr && std::strstr(name, kPadName) != nullptr) {
            return i;
        }
    }
    return -1;
}

TEST(RumbleUinput, TheMotorStrengthsReachAForceFeedbackPad) {
    // Opens the game-controller API the way the program first does.
    veskar2::XInputLoader::setState(31, 0.0f, 0.0f);
    UinputPad pad;
    const std::string why = pad.make();
    if (!why.empty()) {
        GTEST_SKIP() << "no uinput force-feedback device here (" << why << ")";
    }
    int index = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((index = padIndex()) < 0 && std::chrono::steady_clock::now() < deadline) {
        SDL_PumpEvents();
        SDL_Delay(10);
    }
    if (index < 0) {
        GTEST_SKIP() << "the uinput pad was made, but no /dev/input node shows it to SDL "
                        "(no device nodes in this environment)";
    }
    ASSERT_TRUE(SDL_IsGameController(index)) << "SDL does not map the pad as a controller";

    veskar2::XInputLoader::setState(static_cast<std::uint32_t>(index), 0.5f, 1.0f);
    ASSERT_TRUE(pad.waitFor([](const UinputPad::Seen& s) {
        return !s.uploads.empty() && !s.plays.empty();
    })) << "no rumble effect reached the pad";
    UinputPad::Seen first;
    pad.waitFor([&](const UinputPad::Seen& s) {
        first = s;
        return true;
    });
    const ff_effect& e = first.uploads.front();
    EXPECT_EQ(e.type, FF_RUMBLE);
    // The large motor is the strong (low-frequency) one.
    EXPECT_EQ(e.u.rumble.strong_magnitude, 65535);
    EXPECT_EQ(e.u.rumble.weak_magnitude, 32767);
    EXPECT_EQ(first.plays.front().second, 1) << "the effect is started";

    // Both motors off: a stop, or an effect of no strength.
    veskar2::XInputLoader::setState(static_cast<std::uint32_t>(index), 0.0f, 0.0f);
    EXPECT_TRUE(pad.waitFor([&](const UinputPad::Seen& s) {
        for (std::size_t i = first.plays.size(); i < s.plays.size(); ++i) {
            if (s.plays[i].second == 0) {
                return true;
            }
        }
        for (std::size_t i = first.uploads.size(); i < s.uploads.size(); ++i) {
            if (s.uploads[i].u.rumble.strong_magnitude == 0 &&
                s.uploads[i].u.rumble.weak_magnitude == 0) {
                return true;
            }
        }
        return false;
    })) << "the motors were not stopped";
}

} // namespace
