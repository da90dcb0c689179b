/*
 * Runs guest test programs on a fresh runtime for each test. The kernel, the system-call hook and
 * the guest library are installed once per process, while SetUp rebuilds the runtime and its
 * memory. A test writes parameters into RDRAM, calls runGuest, then reads results back as words or
 * as the guest's log. System calls made meanwhile reach testSyscall through the hook and may
 * append to the shared record list.
 */
#pragma once

// A runtime object with the EE kernel installed, the kernel's scenario code
// set as its resident set and the test system-call map as its dispatch hook.

#include "guest/kernel_guest_layout.h"
#include "resident_code_set.h"
#include "test_syscalls.h"

#include "abi/function_table.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kernel_test {

inline std::vector<GuestRecord> records;

inline bool dispatchForTest(int32_t number, uint8_t* rdram, R5900Context* ctx,
                            PS2Runtime* runtime) {
    veskar2::EeScheduler* scheduler = veskar2::eeScheduler(runtime);
    return scheduler != nullptr &&
           testSyscall(*scheduler, static_cast<uint32_t>(number), rdram, ctx, &records);
}

inline void installOnce() {
    // The initialiser runs once per process, so the text of a registration error appears only in
    // the first test; later ones see the stored false.
    static const bool installed = [] {
        veskar2::installEeKernel();
        veskar2::SyscallHooks hooks;
        hooks.dispatchNumbered = &dispatchForTest;
        veskar2::setSyscallHooks(hooks);
        const std::string error =
            veskar2::test_support::registerResidentLibrary(VX_KERNEL_GUEST_LIBRARY);
        if (!error.empty())
            ADD_FAILURE() << error;
        return error.empty();
    }();
    ASSERT_TRUE(installed);
}

class RuntimeKernel : public testing::Test {
protected:
    void SetUp() override {
        installOnce();
        records.clear();
        // rdram and scheduler are fetched from this runtime, so a test that calls SetUp again must
        // get both renewed with it.
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        ASSERT_TRUE(runtime->syncCoreSubsystems());
        rdram = runtime->memory().rdram();
        scheduler = veskar2::eeScheduler(*runtime);
        ASSERT_NE(scheduler, nullptr);
    }

    void runGuest(uint32_t entry) {
        runtime->mainContext().pc = entry;
        // The stack starts 16 bytes below the end of the 32 MiB RDRAM (0x2000000 - 0x10).
        runtime->mainContext().gpr[PS2_SP].u64[0] = 0x1FFFFF0;
        scheduler->attachGameThread(rdram, runtime->mainContext());
        scheduler->run();
    }

    // The address is used directly as an RDRAM offset, so the last one that holds a whole word is
    // 0x1FFFFFC.
    uint32_t word(uint32_t address) const {
        uint32_t value;
        std::memcpy(&value, rdram + address, 4);
        return value;
    }
    void setWord(uint32_t address, uint32_t value) { std::memcpy(rdram + address, &value, 4); }
    std::vector<uint32_t> notes() const {
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < word(kguest::logCount); ++i)
            values.push_back(word(kguest::logBase + 4 * i));
        return values;
    }

    std::unique_ptr<PS2Runtime> runtime;
    veskar2::EeScheduler* scheduler = nullptr;
    uint8_t* rdram = nullptr;
};

} // namespace kernel_test
