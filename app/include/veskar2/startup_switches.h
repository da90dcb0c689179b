#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace veskar2 {

// The environment switches read once before main, each by its rule in the
// switch table (platform/env_switches.h).

// WAIT_SPIN_MICROSECONDS as the spin limit in nanoseconds: the number is
// clamped to 0..1 000 000 µs before it is scaled (so it can neither wrap
// the 32-bit limit nor go negative), 50 µs when unset, 0 for text.
std::uint32_t spinLimitNanoseconds(const char* value);

struct StartupSwitches {
    bool vu0Jit = true;
    std::uint64_t vu0VerifyCount = 0;
    bool perfLog = false;
    bool xgkickCheck = false;
    bool xgkickInPlace = true;
    bool gsNotifyAlways = false;
    std::optional<std::string> gsPresentLog;
    bool frameTiming = false;
    bool gsStats = false;
    std::uint32_t spinLimitNs = 50000;
    bool iopPayback = true;
    bool iopPollSkip = true;
    bool eeTimerLog = false; // PLEXO_EE_TIMER_LOG, off unless non-zero
    bool chainPool = true;   // PLEXO_CHAIN_POOL, on unless "0"
};

// Reads every switch from the environment the process started with.
StartupSwitches readStartupSwitches();

// Hands the switches to the subsystems that keep them: guest memory's
// switches and the common helpers' spin limit. The switches of subsystems
// that are not built yet stay in the record only.
void installStartupSwitches(const StartupSwitches& switches);

} // namespace veskar2
