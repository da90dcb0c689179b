#include "veskar2/iop_reports.h"

#include "runtime/iop/iop_reports.h"

namespace veskar2 {

std::string iopIrqSummary() {
    return plexo::iop::iopInterruptCounterSummary();
}

std::string iopGuestCallCutoffSummary() {
    return plexo::iop::iopGuestCallCutoffSummary();
}

} // namespace veskar2
