#pragma once

// A small map of the console kernel's system-call numbers onto the
// scheduler, for the kernel's tests until the system-call handlers exist.
// Arguments come in registers rather than guest records (CreateThread: a0
// entry, a1 priority, a2 stack, a3 size; CreateSema: a0 initial, a1 max;
// PollEventFlag: a3 = where the bits go), and a few numbers the kernel does
// not use serve the tests (kguest::TestStop and friends).

#include "runtime/kernel/ee_scheduler.h"

#include <cstdint>
#include <vector>

namespace kernel_test {

struct GuestRecord {
    uint32_t tag;
    uint64_t eeCycle;
    uint64_t vblankCount;
    int32_t threadId;
    uintptr_t hostStack; // address of a local in the system-call service
};

// False for a number the map does not know.
bool testSyscall(veskar2::EeScheduler& sched, uint32_t number, uint8_t* rdram, R5900Context* ctx,
                 std::vector<GuestRecord>* records);

} // namespace kernel_test
