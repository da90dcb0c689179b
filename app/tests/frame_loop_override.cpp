// The test build of veskar2 that lays the game's patches on the road
// program too, when it is named FRAMELOOP.ELF: a run of it goes through the
// frame hub as the game's main loop does.
#include "veskar2/game_patches.h"

#include "runtime/core/game_overrides.h"

namespace {

const bool frameLoopOverrideRegistered = [] {
    veskar2::GameOverrideDescriptor descriptor;
    descriptor.displayName = "road frame loop";
    descriptor.bootFileName = "FRAMELOOP.ELF";
    descriptor.apply = &veskar2::applyGamePatches;
    veskar2::registerGameOverride(descriptor);
    return true;
}();

} // namespace
