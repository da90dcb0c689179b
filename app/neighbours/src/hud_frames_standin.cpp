// The HUD rebuild offers nothing until it is built. Alone in its unit, so
// that a test's recording fakes of the two take its place.
#include "veskar2/hud_frames.h"

namespace veskar2 {

void pushHudFrames(const std::uint8_t*, const std::uint32_t*) {}

bool takeHudPending(std::uint32_t*) {
    return false;
}

} // namespace veskar2
