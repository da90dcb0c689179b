#pragma once

// The mouse as a PS2 controller: one frame of captured mouse input becomes
// pressed PS2 buttons and, once the stored motion leaves the dead zone, the
// two bytes of one analog stick.

#include <array>
#include <cstdint>

namespace veskar2 {

struct Settings;

struct MouseInput {
    float motionX = 0.0f; // window pixels since the previous update
    float motionY = 0.0f;
    double timeStep = 0.0; // seconds, 0..0.1
    // left, right, middle, side (back), extra (forward)
    std::array<bool, 5> held{};
    int wheelNotches = 0; // positive up, negative down
};

struct MousePadReport {
    std::uint16_t pressed = 0; // bit i = PS2 button i
    bool stickActive = false;
    bool rightStick = true;
    std::uint8_t stickX = 128;
    std::uint8_t stickY = 128;
};

class MousePad {
public:
    static constexpr double kMinimumPress = 0.07;
    static constexpr int kWheelQueueLimit = 4;

    MousePad() { reset(); }
    void reset();
    MousePadReport update(const MouseInput& input, const Settings& settings);

    // The report as one word, as the game thread reads it: bits 0-15 the
    // pressed buttons, 16-23 stick X, 24-31 stick Y, 32 stick active, 33 the
    // right stick.
    static std::uint64_t pack(const MousePadReport& report);

private:
    struct Wheel {
        int queue = 0;
        double press = 0.0;
        double gap = 0.0;
    };

    float motionX_ = 0.0f;
    float motionY_ = 0.0f;
    bool lastStick_ = true;
    std::array<bool, 5> previousDown_{};
    std::array<double, 5> holdTime_{};
    Wheel wheelUp_;
    Wheel wheelDown_;
};

} // namespace veskar2
