// The handlers on a real runtime object: its guest memory, vector registry,
// heap and EE scheduler, reached through the system-call service.

#include "abi/guest_context.h"
#include "runtime/core/kernel_seams.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"
#include "runtime/syscalls/numbered_dispatch.h"
#include "runtime/syscalls/syscall_host.h"
#include "runtime/syscalls/syscalls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

class RuntimeBinding : public ::testing::Test {
protected:
    // The kernel state, hooks and scheduler factory belong to the process, not to the fixture.
    // They are reset and installed before the runtime exists, so nothing from an earlier test
    // carries over.
    void SetUp() override {
        ps2_syscalls::resetKernelStateForTest();
        veskar2::installEeKernel();
        ps2_syscalls::installSyscallHooks();
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        rdram = runtime->memory().rdram();
        // The stack starts 0x100 bytes below the end of the 0x2000000 bytes of guest memory.
        ctx.gpr[PS2_SP].u64[0] = 0x1FFFF00;
    }
    void TearDown() override {
        // Needs the live object's address, so it must run before the pointer is reset.
        ps2_syscalls::forgetRuntime(runtime.get());
        runtime.reset();
        veskar2::setSyscallHooks({});
        veskar2::setSyscallHostResolver(nullptr);
        veskar2::setSchedulerFactory(nullptr);
        ps2_syscalls::resetKernelStateForTest();
    }
    // Arguments are sign-extended to 64 bits, so 0x80000000 is passed as 0xFFFFFFFF80000000. The
    // number travels in v1 and the result is read from v0; the context is kept between calls.
    int64_t syscall(int32_t number, uint32_t a0 = 0, uint32_t a1 = 0) {
        ctx.gpr[PS2_A0].s64[0] = static_cast<int32_t>(a0);
        ctx.gpr[PS2_A1].s64[0] = static_cast<int32_t>(a1);
        ctx.gpr[PS2_V1].s64[0] = number;
        PS2Runtime::hostSyscall(runtime.get(), rdram, &ctx, 0);
        return ctx.gpr[PS2_V0].s64[0];
    }
    uint32_t word(uint32_t offset) const {
        uint32_t value;
        std::memcpy(&value, rdram + offset, 4);
        return value;
    }

    std::unique_ptr<PS2Runtime> runtime;
    uint8_t* rdram = nullptr;
    R5900Context ctx;
};

TEST_F(RuntimeBinding, VectorsGsRegistersAndBootModes) {
    EXPECT_EQ(syscall(116, 64, 0x00104000), 0);
    // Each number owns a four-byte slot, so vector 64 sits at 0x11F80 + 0x100 = 0x12080.
    EXPECT_EQ(word(0x11F80 + 4 * 64), 0x00104000u) << "the runtime's vector table";
    EXPECT_EQ(syscall(91, 64), 0x00104000);
    uint32_t address = 0;
    EXPECT_TRUE(runtime->findSyscallVector(64, address));
    // Setting a zero handler removes the entry, so the lookup then fails.
    EXPECT_EQ(syscall(116, 64, 0), 0);
    EXPECT_FALSE(runtime->findSyscallVector(64, address));

    testing::internal::CaptureStdout();
    EXPECT_EQ(syscall(113, 0xFF00), 0);
    EXPECT_EQ(runtime->memory().gsPrivRegisters()[veskar2::gsImr], 0xFF00u);
    testing::internal::GetCapturedStdout();

    // This handler is called directly, without the helper, so a0 is set by hand.
    ctx.gpr[PS2_A0].u64[0] = 3;
    ps2_syscalls::QueryBootMode(rdram, &ctx, runtime.get());
    EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], 0x01F30010);
    EXPECT_EQ(word(0x01F30010), 0x01030000u);
}

TEST_F(RuntimeBinding, KernelCallsReachTheRuntimesScheduler) {
    // The third word, 1, comes back as the first word of the status at 0x9100, and the fifth, 3,
    // at offset 0x10.
    const uint32_t sema[] = {0, 2, 1, 0, 3, 4};
    std::memcpy(rdram + 0x9000, sema, sizeof sema);
    const int64_t id = syscall(64, 0x9000);
    ASSERT_GT(id, 0);
    EXPECT_EQ(syscall(71, static_cast<uint32_t>(id), 0x9100), 0);
    EXPECT_EQ(word(0x9100), 1u);
    EXPECT_EQ(word(0x9110), 3u);
    EXPECT_EQ(syscall(47), 1) << "thread 1 is the caller";
    ASSERT_NE(veskar2::eeScheduler(runtime.get()), nullptr);
    // Finding the id here shows that the numbered call used this runtime's own scheduler.
    EXPECT_NE(veskar2::eeScheduler(runtime.get())->findSema(static_cast<int32_t>(id)), nullptr);

    EXPECT_EQ(syscall(61, 0x00200000, 0x100000), 0x00200000) << "SetupHeap";
    EXPECT_EQ(syscall(62), 0x00300000) << "EndOfHeap";
}

TEST_F(RuntimeBinding, TheArenaNeverHandsOutTheFixedKernelAreas) {
    EXPECT_EQ(syscall(47), 1);
    veskar2::GuestHeap& heap = runtime->guestHeap();
    // The first block starts above the boot-mode record that QueryBootMode places at 0x1F30010.
    EXPECT_EQ(heap.arenaAlloc(0x100, 16), 0x1F31000u)
        << "IOP scratch rings, TLS and boot-mode records skipped";
}

} // namespace
