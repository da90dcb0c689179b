#pragma once

// Start-up switches of guest memory and the EE devices.
//
// The program shell reads them from the environment once, before main, and
// hands them over with setMemorySwitches; from then on they are only read, so
// readers on any thread need no lock. Until the shell sets them they keep the
// defaults below, which are the values of an unset environment.
//
//   PLEXO_PERF_LOG     presence (any value, even empty or "0") turns on
//                      memoryPerfLog and dmaPerfLog; the shell reads the
//                      variable once for each of them
//   PLEXO_EE_TIMER_LOG on when set and not starting with '0' (unset or empty
//                      is off)
//   PLEXO_CHAIN_POOL   on unless the value starts with '0' (unset or empty is
//                      on)

namespace veskar2 {

struct MemorySwitches {
    // Counters of guest register polls, VU1 memory-window accesses and GS
    // privileged accesses.
    bool memoryPerfLog = false;
    // DMA host-time totals, chain-pool statistics lines.
    bool dmaPerfLog = false;
    // "[ee-timer]" lines for timer register writes and missed compare
    // interrupts.
    bool eeTimerLog = false;
    // Reuse of the large VIF1 send buffers handed to the VU1 worker.
    bool chainPool = true;
};

// Replaces all switches at once. Meant for start-up (and tests); the readers
// below take no lock.
void setMemorySwitches(const MemorySwitches& switches);
const MemorySwitches& memorySwitches();

bool memoryPerfLogEnabled();
bool dmaPerfLogEnabled();
bool eeTimerLogEnabled();
bool chainPoolEnabled();

} // namespace veskar2
