#pragma once

// Runs the system-call scenarios: the scenario code set registered with a
// host API whose branch, loop-tick and word services work on the fake host,
// and whose SYSCALL service is the numbered dispatch.

#include "fake_host.h"

#include <vector>

namespace veskar2::testing {

class SyscallMachine {
public:
    SyscallMachine();
    ~SyscallMachine();
    SyscallMachine(const SyscallMachine&) = delete;
    SyscallMachine& operator=(const SyscallMachine&) = delete;

    // Thread 1 starts at entry; returns when the guest asks for the stop.
    void run(uint32_t entry);
    std::vector<uint32_t> notes();

    FakeHost host;
};

} // namespace veskar2::testing
