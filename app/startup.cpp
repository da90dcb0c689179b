// The environment switches are read once, before main, after the processor
// gate (which runs first of all static initialisers), from the environment
// the process started with.
#include "veskar2/startup_switches.h"

namespace {

const bool startupSwitchesInstalled = [] {
    veskar2::installStartupSwitches(veskar2::readStartupSwitches());
    return true;
}();

} // namespace
