#pragma once

// The EE kernel inside the runtime object: the scheduler the runtime builds
// and owns, reached by the kernel's handlers through the runtime.

#include "runtime/kernel/ee_scheduler.h"

class PS2Runtime;

namespace veskar2 {

// Makes every PS2Runtime constructed from now on own an EeScheduler bound to
// it (guest memory's timers and GS CSR, the function table, the callback
// stacks, the IOP clock, the boot record and the main context).
void installEeKernel();

// The runtime's scheduler; null when the runtime was built before
// installEeKernel.
EeScheduler* eeScheduler(PS2Runtime& runtime);
EeScheduler* eeScheduler(PS2Runtime* runtime);

} // namespace veskar2
