#pragma once

#include <cstdint>

namespace veskar2 {

// Controller rumble. The name is kept from the Windows build, where the
// entry point came from an XInput library; here the game-controller API of
// the media layer drives the motors.
class XInputLoader {
public:
    // Strengths 0..1 for the small (high-frequency) and large (low-frequency)
    // motor of controller `index`. Does nothing when no such controller is
    // connected or it cannot rumble.
    static void setState(std::uint32_t index, float smallMotor, float largeMotor);
};

// Motor speed for a strength: 0 or less gives 0, 1 or more 65535, anything
// between strength x 65535 truncated.
std::uint16_t rumbleMotorSpeed(float strength);

} // namespace veskar2
