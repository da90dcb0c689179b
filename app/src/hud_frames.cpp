// The asset tools' side of the HUD frames hand-off, passed to the HUD
// rebuild. Alone in its unit, so that a test's recording fakes of the two
// take its place.
#include "veskar2/hud_frames.h"
#include "qngs/hud.h"

namespace veskar2 {

void pushHudFrames(const std::uint8_t* lumaMap, const std::uint32_t* sourceWords) {
    qnHudPushFrames(lumaMap, sourceWords);
}

bool takeHudPending(std::uint32_t* destination) {
    return qnHudTakePending(destination);
}

} // namespace veskar2
