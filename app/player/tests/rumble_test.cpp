/*
 * Sends actuator bytes through Player::rumble to an SDL virtual controller, whose callback appends
 * each request to a list that the tests check. The fixture attaches the device for each test and
 * clears the state that would outlive it.
 */
#include "veskar2/player_services.h"

#include "veskar2/settings.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace veskar2 {
namespace {

std::vector<std::pair<int, int>> motors; // (low frequency, high frequency) per request

int recordRumble(void*, Uint16 low, Uint16 high) {
    motors.emplace_back(low, high);
    return 0;
}

// A virtual controller in slot 0 that records what reaches its motors.
class Rumble : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = "Virtual DualSense";
        desc.Rumble = &recordRumble;
        device_ = SDL_JoystickAttachVirtualEx(&desc);
        ASSERT_GE(device_, 0) << SDL_GetError();
        ASSERT_EQ(device_, 0) << "the player drives controller 0";
        motors.clear();
        // Settings is one shared object, and a test below turns rumble off in it.
        Settings::instance() = Settings();
    }
    void TearDown() override {
        // Detaching needs the subsystem still running, so it comes before the quit.
        SDL_JoystickDetachVirtual(device_);
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    int device_ = -1;
};

TEST_F(Rumble, ActuatorBytesDriveBothMotors) {
    struct Case {
        std::uint8_t small;
        std::uint8_t large;
        int low;
        int high;
    };
    // The small byte is on or off: 1 and 0xFF both give 65535 on the high-frequency motor. The
    // large byte is multiplied by 257 for the low-frequency one, so 128 gives 32896 and 255 gives
    // 65535.
    const Case cases[] = {
        {1, 255, 65535, 65535}, {0xFF, 0, 0, 65535}, {0, 128, 32896, 0}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.small) << " " << int(c.large));
        motors.clear();
        const std::uint8_t actuator[2] = {c.small, c.large};
        Player::rumble(0, actuator, 0x100000);
        ASSERT_EQ(motors.size(), 1u);
        EXPECT_EQ(motors[0].first, c.low);
        EXPECT_EQ(motors[0].second, c.high);
    }
}

TEST_F(Rumble, OffOrPortOneSendsNothing) {
    const std::uint8_t actuator[2] = {1, 255};
    // Port 1 and a null actuator are tried while rumble is still on, since turning it off first
    // would hide whether they are ignored.
    Player::rumble(1, actuator, 0);
    Player::rumble(0, nullptr, 0);
    Settings::instance().rumble = false;
    Player::rumble(0, actuator, 0);
    EXPECT_TRUE(motors.empty());
}

TEST_F(Rumble, ShutdownStopsARunningMotor) {
    const std::uint8_t on[2] = {0, 200};
    Player::rumble(0, on, 0);
    Player::shutdown();
    // One request starts the motor and one from shutdown stops it.
    ASSERT_EQ(motors.size(), 2u);
    EXPECT_EQ(motors[1], std::make_pair(0, 0));
    // Stopped already: a second shutdown sends nothing.
    Player::shutdown();
    EXPECT_EQ(motors.size(), 2u);
}

} // namespace
} // namespace veskar2
