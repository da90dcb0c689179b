/*
 * Gives both IOP summaries the same fixed word, whatever the run did.
 */
#include "veskar2/iop_reports.h"

namespace veskar2 {

std::string iopIrqSummary() {
    return "unavailable";
}

std::string iopGuestCallCutoffSummary() {
    return "unavailable";
}

} // namespace veskar2
