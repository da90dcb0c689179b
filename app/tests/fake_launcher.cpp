// The launcher as the shell's tests see it: it counts its runs and starts
// the game at once, so the player preparation runs without a window.

#include "veskar2/player_services.h"

namespace vxtest {
int launcherRuns = 0;
}

namespace veskar2 {

bool runLauncher(Settings&) {
    ++vxtest::launcherRuns;
    return true;
}

} // namespace veskar2
