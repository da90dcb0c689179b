#pragma once

#include <cstdint>

namespace veskar2 {

// The input of a report built without a runtime (port 0 only): the first
// available gamepad and the keyboard, while the window is ready. sticks are
// in report order (right X, right Y, left X, left Y).
void readFallbackPadInput(bool analog, uint16_t& buttons, uint8_t sticks[4]);

} // namespace veskar2
