#pragma once

// The SIF handlers on a runtime with exactly the console's guest memory and
// the EE kernel bound.

#include "guest_call_fixture.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/sif/sif.h"
#include "runtime/syscalls/numbered_dispatch.h"
#include "runtime/syscalls/syscalls.h"

namespace sif_test {

using guest_test::Handler;
using guest_test::rdramEnd;
using guest_test::scratchBase;
using guest_test::scratchEnd;

class SifFixture : public guest_test::GuestCallFixture {
protected:
    void SetUp() override {
        veskar2::installEeKernel();
        ps2_syscalls::installSyscallHooks();
        GuestCallFixture::SetUp();
        if (HasFatalFailure())
            return;
        veskar2::resetSifState();
    }
    void TearDown() override {
        veskar2::setSifIopPort(nullptr);
        GuestCallFixture::TearDown();
    }
};

} // namespace sif_test
