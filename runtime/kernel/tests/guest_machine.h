#pragma once

// Runs the kernel's guest scenarios: the scenario code set registered with a
// host API whose branch, loop-tick and memory services work on a fake
// machine, and whose system-call service is a small map of the kernel's
// numbers onto the scheduler (the system-call handlers proper come with
// their own component).

#include "fake_kernel_host.h"
#include "runtime/kernel/ee_scheduler.h"
#include "test_syscalls.h"

#include <cstdint>
#include <vector>

namespace kernel_test {

class GuestMachine {
public:
    GuestMachine();
    ~GuestMachine();
    GuestMachine(const GuestMachine&) = delete;
    GuestMachine& operator=(const GuestMachine&) = delete;

    // Thread 1 starts at entry; returns when the guest asks for the stop.
    void run(uint32_t entry);

    uint32_t word(uint32_t address) const { return host.word(address); }
    void setWord(uint32_t address, uint32_t value) { host.setWord(address, value); }
    // The values the guest noted, in order.
    std::vector<uint32_t> notes() const;

    FakeKernelHost host;
    veskar2::EeScheduler sched{host};
    std::vector<GuestRecord> records;
};

} // namespace kernel_test
