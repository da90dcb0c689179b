/*
 * Turns the mouse's motion, buttons and wheel into one pad report per update: a mask of pressed
 * buttons and a stick position. Buttons and wheel notches are handled first, since a held button
 * can switch the stick that the motion then drives. Motion, press times and wheel queues carry
 * over from one update to the next, so updates must come in order with the time that really
 * passed, and reset drops that state. The stored motion is drained by the amount each push stands
 * for.
 */
#include "veskar2/mouse_pad.h"

#include "veskar2/bindings.h"
#include "veskar2/settings.h"

#include <algorithm>
#include <cmath>

namespace veskar2 {

namespace {

constexpr float kFullSpeed = 6000.0f;
constexpr float kCapFactor = 0.2f;
constexpr float kDeadZone = 0.75f;
constexpr int kWheelUpBinding = 5;
constexpr int kWheelDownBinding = 6;

// A binding outside the pad's slots sets no bit, which also keeps the shift in range.
void pressBinding(MousePadReport& report, int binding) {
    if (binding >= 0 && binding < kPadSlots) {
        report.pressed = static_cast<std::uint16_t>(report.pressed | (1u << binding));
    }
}

// Maps -1 to 1, 0 to the centre at 128, and 1 to 255.
std::uint8_t stickByte(float component) {
    // lround rounds half away from zero.
    const long value = std::lround(component * 127.0f) + 128;
    return static_cast<std::uint8_t>(std::clamp(value, 0L, 255L));
}

} // namespace

void MousePad::reset() {
    motionX_ = 0.0f;
    motionY_ = 0.0f;
    lastStick_ = true;
    previousDown_.fill(false);
    holdTime_.fill(0.0);
    wheelUp_ = Wheel{};
    wheelDown_ = Wheel{};
}

MousePadReport MousePad::update(const MouseInput& input, const Settings& settings) {
    MousePadReport report;
    bool otherStick = false;

    for (std::size_t i = 0; i < holdTime_.size(); ++i) {
        const int binding = settings.mouseBindings[i];
        const bool held = input.held[i];
        // The countdown runs before the press check, so a new press starts with the full minimum
        // time.
        holdTime_[i] = std::max(0.0, holdTime_[i] - input.timeStep);
        if (held && !previousDown_[i]) {
            holdTime_[i] = kMinimumPress;
        }
        previousDown_[i] = held;
        if (held) {
            if (binding == kMouseOtherStick) {
                otherStick = true;
            }
            pressBinding(report, binding);
        } else if (holdTime_[i] > 0.0) {
            // A click shorter than a frame still reaches the game; switching
            // the stick needs the button held.
            pressBinding(report, binding);
        }
    }

    if (input.wheelNotches > 0) {
        wheelUp_.queue = std::min(kWheelQueueLimit, wheelUp_.queue + input.wheelNotches);
    } else if (input.wheelNotches < 0) {
        wheelDown_.queue = std::min(kWheelQueueLimit, wheelDown_.queue - input.wheelNotches);
    }
    // Plays queued notches as separate presses: pressed, released for a gap, then the next.
    // Without the gap, two quick notches would merge into one long press. The update in which a
    // press runs out reports it as released.
    const auto stepWheel = [&](Wheel& wheel, int binding) {
        if (wheel.press > 0.0) {
            wheel.press -= input.timeStep;
            if (wheel.press > 0.0) {
                pressBinding(report, binding);
            } else {
                wheel.gap = kMinimumPress;
            }
        } else if (wheel.gap > 0.0) {
            wheel.gap -= input.timeStep;
        } else if (wheel.queue > 0) {
            --wheel.queue;
            wheel.press = kMinimumPress;
            pressBinding(report, binding);
        }
    };
    stepWheel(wheelUp_, settings.mouseBindings[kWheelUpBinding]);
    stepWheel(wheelDown_, settings.mouseBindings[kWheelDownBinding]);

    // Unequal acts as exclusive or: holding the switch button selects the stick that the setting
    // does not.
    const bool right = settings.mouseMovesRightStick != otherStick;
    // Motion gathered for one stick must not push the other.
    if (right != lastStick_) {
        motionX_ = 0.0f;
        motionY_ = 0.0f;
    }
    lastStick_ = right;
    report.rightStick = right;

    const int sensitivity = std::clamp(settings.mouseSensitivity, 1, 10);
    const float fullSpeed = kFullSpeed / static_cast<float>(sensitivity);

    motionX_ += input.motionX;
    motionY_ += input.motionY;
    float length = std::hypot(motionX_, motionY_);
    // Limits the backlog after a fast flick. At sensitivity 5 full speed is 1200, so at most 240
    // is stored; the scaling keeps the direction.
    const float cap = kCapFactor * fullSpeed;
    if (length > cap) {
        motionX_ *= cap / length;
        motionY_ *= cap / length;
        length = cap;
    }
    // Drops tiny remainders, and keeps the divisions by length below away from zero.
    if (length < kDeadZone) {
        motionX_ = 0.0f;
        motionY_ = 0.0f;
        return report;
    }

    report.stickActive = true;
    const float ratio = std::min(1.0f, length / (fullSpeed / 30.0f));
    // Pushes start at 0.3. At sensitivity 5 a length of 20 gives a ratio of 20 / 40 = 0.5 and a
    // push of 0.65; straight right, that is a stick byte of 211.
    const float push = 0.3f + 0.7f * ratio;
    report.stickX = stickByte(motionX_ / length * push);
    report.stickY = stickByte(motionY_ / length * push);

    // The stored motion drains at up to full speed, so a mouse that stops
    // lets the stick return to centre within a few frames.
    const float used = ratio * fullSpeed * static_cast<float>(input.timeStep);
    // Continuing with length 20 and a step of 1/60 s, used is 0.5 * 1200 / 60 = 10, so half the
    // motion remains for the next update.
    if (length > used) {
        motionX_ *= 1.0f - used / length;
        motionY_ *= 1.0f - used / length;
    } else {
        motionX_ = 0.0f;
        motionY_ = 0.0f;
    }
    return report;
}

// Bits 0-15 hold the buttons, 16-23 X, 24-31 Y, 32 the active flag and 33 the right stick. Each
// field is widened first, because shifting an int by 32 is undefined.
std::uint64_t MousePad::pack(const MousePadReport& report) {
    return std::uint64_t{report.pressed} | std::uint64_t{report.stickX} << 16 |
           std::uint64_t{report.stickY} << 24 | std::uint64_t{report.stickActive} << 32 |
           std::uint64_t{report.rightStick} << 33;
}

} // namespace veskar2
