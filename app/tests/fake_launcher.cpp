// The launcher as the shell's tests see it: it counts its runs and starts
// the game at once, so the player preparation runs without a window.

#include "veskar2/player_services.h"
#include "veskar2/settings.h"

namespace vxtest {
int launcherRuns = 0;
veskar2::Settings launcherGiven; // what the last run would have saved
} // namespace vxtest

namespace veskar2 {

bool runLauncher(Settings& settings) {
    ++vxtest::launcherRuns;
    vxtest::launcherGiven = settings;
    return true;
}

} // namespace veskar2
