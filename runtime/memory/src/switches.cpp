/*
 * Holds one process-wide set of memory switches: the setter replaces the whole set, and the query
 * functions read the current values from the same object.
 */
#include "runtime/memory/switches.h"

namespace veskar2 {

namespace {
MemorySwitches gSwitches;
} // namespace

void setMemorySwitches(const MemorySwitches& switches) {
    gSwitches = switches;
}
const MemorySwitches& memorySwitches() {
    return gSwitches;
}

bool memoryPerfLogEnabled() {
    return gSwitches.memoryPerfLog;
}
bool dmaPerfLogEnabled() {
    return gSwitches.dmaPerfLog;
}
bool eeTimerLogEnabled() {
    return gSwitches.eeTimerLog;
}
bool chainPoolEnabled() {
    return gSwitches.chainPool;
}

} // namespace veskar2
