#pragma once

// The IOP's summaries for the run status block. Until the IOP emulator is
// built they say so.

#include <string>

namespace veskar2 {

// Interrupts delivered/disabled/without handler.
std::string iopIrqSummary();
// Guest calls the IOP cut short.
std::string iopGuestCallCutoffSummary();

} // namespace veskar2
