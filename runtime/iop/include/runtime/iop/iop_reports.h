#pragma once

// Process-wide counts of the emulated IOP, for the program shell's and the
// player services' statistics. Safe to read from any thread.

#include <cstdint>
#include <string>

namespace plexo::iop {

struct IopPerfTotals {
    uint64_t hostNanoseconds = 0;
    uint64_t cycles = 0;
    uint64_t instructions = 0; // busy cycles
    uint64_t slices = 0;
};

IopPerfTotals iopPerfTotals();
// " line=dispatched/disabled/nohandler" for every line 0-63 with a count.
std::string iopInterruptCounterSummary();
// Host-initiated guest calls that did not come back to their return address.
std::string iopGuestCallCutoffSummary();

} // namespace plexo::iop
