// The in-game side of the AI movies: nothing to follow until the movie
// player is built. Apart from the launcher's steps, so that a test's fakes
// of those do not clash with these.
#include "veskar2/asset_steps.h"

namespace veskar2 {

void updateAiMovie(bool) {}

void stopAiMovie() {}

} // namespace veskar2
