#pragma once

// The IOP's summaries for the run status block, from the emulated IOP's
// process-wide counters.

#include <string>

namespace veskar2 {

// Interrupts delivered/disabled/without handler.
std::string iopIrqSummary();
// Guest calls the IOP cut short.
std::string iopGuestCallCutoffSummary();

} // namespace veskar2
