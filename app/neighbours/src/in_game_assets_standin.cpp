// The in-game side of the asset tools: nothing to follow or pick up until
// they are built. Apart from the launcher's steps, so that a test's fakes of
// those do not clash with these.
#include "veskar2/asset_steps.h"

namespace veskar2 {

void updateAiMovie(bool) {}

void stopAiMovie() {}

void pollHudUpscale() {}

} // namespace veskar2
