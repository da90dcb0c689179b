#pragma once

// The EE kernel inside the runtime object: the scheduler the runtime builds
// and owns, reached by the kernel's handlers through the runtime.
//
// A kernel handler binds first, then works, then passes the reschedule point:
//
//   EeScheduler& kernel = *eeScheduler(runtime);
//   kernel.bindCallerContext(*ctx, rdram);
//   setGprS32(*ctx, PS2_V0, kernel.signalSema(id, false));
//   kernel.reschedulePoint(false); // may leave through EeDispatcherTransfer
//
// Blocking operations (waitSema, waitEventFlag, sleepThread) write v0
// themselves when they return, and when the wait ends otherwise.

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
