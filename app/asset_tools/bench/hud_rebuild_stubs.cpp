// The HUD rebuild's two calls, answered by nothing, for the benchmarks.
#include "veskar2/hud_frames.h"

namespace veskar2 {
void pushHudFrames(const std::uint8_t*, const std::uint32_t*) {}
bool takeHudPending(std::uint32_t*) {
    return false;
}
} // namespace veskar2
