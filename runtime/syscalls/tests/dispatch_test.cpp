/*
 * Checks how a system call number finds its handler, how guest code can replace one, and what an
 * unknown number gets back. A test that runs a call builds a FakeHost, whose constructor makes its
 * runtime pointer resolvable, then a callContext with a marker in v0, so that an untouched result
 * shows. Overrides also use the host's function map and scheduler, because they run as guest code
 * on the current thread.
 */
#include "fake_host.h"

#include "abi/guest_context.h"
#include "runtime/core/kernel_seams.h"
#include "runtime/syscalls/numbered_dispatch.h"
#include "runtime/syscalls/syscalls.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace ps2_syscalls;
using veskar2::testing::callContext;
using veskar2::testing::FakeHost;
using veskar2::testing::v0;

// Numbers are signed. A negative one can have its own handler (66 SignalSema, -67 iSignalSema) or
// share the positive one's (47 and -47 both GetThreadId), so each sign needs its own row.
struct NumberedEntry {
    int32_t number;
    HostHandler handler;
};

// The console kernel's numbering, written out here independently of the
// dispatch's own table.
const NumberedEntry numberedEntries[] = {
    {1, ResetEE},
    {2, GsSetCrt},
    {4, ExitThread},
    {35, ExitThread},
    {97, EnableCache},
    {98, DisableCache},
    {100, FlushCache},
    {-104, iFlushCache},
    {124, Deci2Call},
    {-124, Deci2Call},
    {127, GetMemorySize},
    {130, InitTLB},
    {131, FindAddress},
    {133, SetMemoryMode},
    {16, AddIntcHandler},
    {17, RemoveIntcHandler},
    {18, AddDmacHandler},
    {19, RemoveDmacHandler},
    {20, EnableIntc},
    {21, DisableIntc},
    {22, EnableDmac},
    {23, DisableDmac},
    {-26, iEnableIntc},
    {-27, iDisableIntc},
    {-28, iEnableDmac},
    {-29, iDisableDmac},
    {92, EnableIntcHandler},
    {-92, EnableIntcHandler},
    {93, DisableIntcHandler},
    {-93, DisableIntcHandler},
    {94, EnableDmacHandler},
    {-94, EnableDmacHandler},
    {95, DisableDmacHandler},
    {-95, DisableDmacHandler},
    {24, SetAlarm},
    {252, SetAlarm},
    {25, CancelAlarm},
    {254, CancelAlarm},
    {-30, iSetAlarm},
    {-253, iSetAlarm},
    {-31, iCancelAlarm},
    {-255, iCancelAlarm},
    {32, CreateThread},
    {33, DeleteThread},
    {34, StartThread},
    {36, ExitDeleteThread},
    {37, TerminateThread},
    {-38, TerminateThread},
    {41, ChangeThreadPriority},
    {-42, iChangeThreadPriority},
    {43, RotateThreadReadyQueue},
    {-44, iRotateThreadReadyQueue},
    {45, ReleaseWaitThread},
    {-46, iReleaseWaitThread},
    {47, GetThreadId},
    {-47, GetThreadId},
    {48, ReferThreadStatus},
    {-49, iReferThreadStatus},
    {50, SleepThread},
    {51, WakeupThread},
    {-52, iWakeupThread},
    {53, CancelWakeupThread},
    {-54, iCancelWakeupThread},
    {55, SuspendThread},
    {-56, SuspendThread},
    {57, ResumeThread},
    {-58, ResumeThread},
    {60, SetupThread},
    {61, setupHeapHandler},
    {62, EndOfHeap},
    {64, CreateSema},
    {65, DeleteSema},
    {66, SignalSema},
    {-67, iSignalSema},
    {68, WaitSema},
    {69, PollSema},
    {-70, iPollSema},
    {71, ReferSemaStatus},
    {-72, iReferSemaStatus},
    {-73, interruptDeleteSema},
    {80, CreateEventFlag},
    {81, DeleteEventFlag},
    {82, SetEventFlag},
    {-83, iSetEventFlag},
    {84, ClearEventFlag},
    {-85, iClearEventFlag},
    {86, WaitEventFlag},
    {87, PollEventFlag},
    {-88, iPollEventFlag},
    {89, ReferEventFlagStatus},
    {-90, iReferEventFlagStatus},
    {74, SetOsdConfigParam},
    {75, GetOsdConfigParam},
    {110, SetOsdConfigParam2},
    {111, GetOsdConfigParam2},
    {112, GsGetIMR},
    {-112, iGsGetIMR},
    {113, GsPutIMR},
    {-113, iGsPutIMR},
    {115, SetVSyncFlag},
    {90, Copy},
    {91, GetEntryAddress},
    {116, SetSyscall},
    {118, ps2_stubs::sceSifDmaStat},
    {-118, ps2_stubs::sceSifDmaStat},
    {119, ps2_stubs::sceSifSetDma},
    {-119, ps2_stubs::sceSifSetDma},
    {120, ps2_stubs::sceSifSetDChain},
    {-120, ps2_stubs::sceSifSetDChain},
    {121, ps2_stubs::sceSifSetReg},
    {-121, ps2_stubs::sceSifSetReg},
    {122, ps2_stubs::sceSifGetReg},
    {-122, ps2_stubs::sceSifGetReg},
};

// Works both ways: listed numbers must give their handler, and the others from -400 to 400 must
// give null. A number added to the dispatch in that range fails the second loop until it has a row
// here.
TEST(NumberedDispatch, EveryNumberReachesItsHandler) {
    std::set<int32_t> known;
    for (const NumberedEntry& e : numberedEntries) {
        EXPECT_EQ(handlerForSyscallNumber(e.number), e.handler) << "number " << e.number;
        known.insert(e.number);
    }
    for (int32_t n = -400; n <= 400; ++n) {
        if (!known.count(n)) {
            EXPECT_EQ(handlerForSyscallNumber(n), nullptr) << "number " << n;
        }
    }
}

TEST(NumberedDispatch, RunsTheHandlerAndAnswersUnknownNumbers) {
    FakeHost host;
    R5900Context ctx = callContext();
    EXPECT_TRUE(dispatchNumberedSyscall(127, host.rdram(), &ctx, host.runtime()));
    EXPECT_EQ(v0(ctx), 0x2000000);
    // callContext marks both halves of the 128-bit v0, so zero here proves that the answer
    // overwrote the upper half too.
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);

    // A fresh context puts the marker back. 126 has no row, so false must come with v0 unchanged.
    ctx = callContext();
    EXPECT_FALSE(dispatchNumberedSyscall(126, host.rdram(), &ctx, host.runtime()));
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0xDEADBEEFDEADBEEFull) << "an unknown number runs nothing";
}

// Plays the override's guest code: it sets v0 and returns to address 0, the return address an
// override starts with.
void returnSeven(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    veskar2::setGprS32(*ctx, PS2_V0, 7);
    ctx->pc = 0;
}

TEST(NumberedDispatch, SetSyscallInstallsAnOverrideThatRunsAsAGuestCall) {
    FakeHost host;
    constexpr uint32_t handler = 0x00104000;
    // The host must know code at this address, or the call would answer -1, as the next test
    // shows.
    host.functions[handler] = &returnSeven;
    R5900Context caller = callContext();
    caller.pc = 0x100100;
    host.attachMain(caller);

    R5900Context set = callContext(127, handler);
    SetSyscall(host.rdram(), &set, host.runtime());
    EXPECT_EQ(v0(set), 0);

    // The override is put on the current thread and the dispatch leaves by exception, so the
    // built-in handler doesn't run and no result is ready yet.
    EXPECT_THROW(dispatchNumberedSyscall(127, host.rdram(), &caller, host.runtime()),
                 veskar2::EeDispatcherTransfer);
    veskar2::EeThread* thread = host.sched.currentThread();
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(thread->invocations.size(), 1u);
    veskar2::GuestInvocation& call = thread->invocations.back();
    EXPECT_EQ(call.kind, veskar2::eeInvocationKind::syscallOverride);
    EXPECT_EQ(call.key, 127u);
    EXPECT_EQ(call.context.pc, handler);
    // A return address of 0 marks the end of the override, and the guest code needs a stack of its
    // own to run on.
    EXPECT_EQ(call.context.gpr[PS2_RA].u64[0], 0u);
    EXPECT_NE(call.context.gpr[PS2_SP].u32[0], 0u);

    // The override's own system call of that number reaches the kernel.
    R5900Context inner = callContext();
    // The invocation with key 127 is still open, so this goes to the built-in handler. Otherwise
    // an override that calls the number it replaces would start itself again without end.
    EXPECT_TRUE(dispatchNumberedSyscall(127, host.rdram(), &inner, host.runtime()));
    EXPECT_EQ(v0(inner), 0x2000000);

    // When it returns, the caller sees its v0.
    returnSeven(host.rdram(), &call.context, host.runtime());
    // No dispatch loop runs here, so the test runs the handler and then the continuation by hand.
    call.continuation(call.context, caller);
    EXPECT_EQ(v0(caller), 7);
    // Closes the call by hand, which also ends the life of the reference above. Left open, it
    // would send 127 to the kernel whether or not the override was gone, and the last check would
    // prove nothing.
    thread->invocations.clear();

    // Removing it restores the built-in handler.
    R5900Context remove = callContext(127, 0);
    SetSyscall(host.rdram(), &remove, host.runtime());
    R5900Context ctx = callContext();
    EXPECT_TRUE(dispatchNumberedSyscall(127, host.rdram(), &ctx, host.runtime()));
    EXPECT_EQ(v0(ctx), 0x2000000);
}

// No function is registered at 0x00200000. The number still counts as handled, hence true, and the
// guest learns of the failure from -1 in v0.
TEST(NumberedDispatch, AnOverrideWithoutCodeFailsTheCall) {
    FakeHost host;
    R5900Context set = callContext(127, 0x00200000);
    SetSyscall(host.rdram(), &set, host.runtime());
    R5900Context ctx = callContext();
    EXPECT_TRUE(dispatchNumberedSyscall(127, host.rdram(), &ctx, host.runtime()));
    EXPECT_EQ(v0(ctx), -1);
    // A null runtime resolves to no host, so there is no override to find.
    EXPECT_FALSE(dispatchSyscallOverride(127, host.rdram(), &ctx, nullptr));
}

// The table takes a signed index, four bytes an entry, from 0x11F80: 64 reads 0x12080 and -3 reads
// 0x11F74, below the base.
TEST(NumberedDispatch, GetEntryAddressReadsTheVectorTable) {
    FakeHost host;
    host.setWord(0x11F80 + 4 * 64, 0x80104000u);
    host.setWord(0x11F80 - 4 * 3, 0x1234u);
    struct Case {
        // The expected value is the table word sign-extended to 64 bits: 0x80104000 comes back as
        // 0xFFFFFFFF80104000.
        uint32_t number;
        int64_t expected;
    } cases[] = {{64, static_cast<int32_t>(0x80104000u)}, {static_cast<uint32_t>(-3), 0x1234}};
    for (const Case& c : cases) {
        R5900Context ctx = callContext(c.number);
        GetEntryAddress(host.rdram(), &ctx, host.runtime());
        EXPECT_EQ(v0(ctx), c.expected) << c.number;
    }
    R5900Context ctx = callContext(64);
    GetEntryAddress(nullptr, &ctx, host.runtime());
    EXPECT_EQ(v0(ctx), 0) << "no RDRAM, nothing maps";
}

TEST(UnknownSyscallReport, FullReportOnceThenEveryFiveThousandHits) {
    FakeHost host;
    R5900Context ctx = callContext(1, 2, 3, 4);
    // The encoded number passed below is 0, so the report has to choose the one in v1.
    ctx.gpr[PS2_V1].u64[0] = 0x7E;
    ctx.pc = 0x100200;

    ::testing::internal::CaptureStderr();
    reportUnknownSyscall(host.rdram(), &ctx, host.runtime(), 0);
    std::string first = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "[Syscall TODO] encoded=0x0 v1=0x7E v0=0xDEADBEEF a0=0x1 a1=0x2 a2=0x3 a3=0x4 "
                     "pc=0x100200\n"
                     "Warning: Unimplemented PS2 syscall called. PC=0x100200, RA=0x0, Encoded=0x0, "
                     "v0=0xDEADBEEF, v1=0x7E, Chosen=0x7E\n"
                     "  Args: $a0=0x1, $a1=0x2, $a2=0x3, $a3=0x4\n"
                     "  -> Unknown syscallId=0x7E hits=1\n");
    // The text shows the old low word of v0, 0xDEADBEEF, so the register must be cleared only
    // after it is read.
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);

    ::testing::internal::CaptureStderr();
    // With the call above this makes 5000 hits. The capture spans the whole loop, so the single
    // expected line also proves that hits 2 to 4999 print nothing.
    for (int hit = 2; hit <= 5000; ++hit) {
        // Set before each call, so the zero checked below has to come from that call.
        ctx.gpr[PS2_V0].u64[0] = 9;
        reportUnknownSyscall(host.rdram(), &ctx, host.runtime(), 0x7E);
        ASSERT_EQ(ctx.gpr[PS2_V0].u64[0], 0u);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "  -> Unknown syscallId=0x7E hits=5000\n");
}

TEST(SyscallHooks, InstallFillsAllThree) {
    installSyscallHooks();
    const veskar2::SyscallHooks hooks = veskar2::syscallHooks();
    EXPECT_EQ(hooks.dispatchNumbered, &dispatchNumberedSyscall);
    EXPECT_EQ(hooks.reportUnknown, &reportUnknownSyscall);
    EXPECT_EQ(hooks.raiseEeInterrupt, &raiseEeInterrupt);
    // The hooks and the resolver outlive the test, so they are cleared for the tests that follow
    // in this process.
    veskar2::setSyscallHooks({});
    veskar2::setSyscallHostResolver(nullptr);
}

} // namespace
