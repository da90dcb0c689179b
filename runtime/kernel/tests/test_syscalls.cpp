/*
 * Turns a guest's numbered system call into a scheduler call. Arguments are read from the caller's
 * registers, the scheduler does the work, and a status or id goes back in v0. Calls that may make
 * another thread the one to run then pass through a common reschedule point. The test-only numbers
 * stop the run, record the scheduler's state or start guest functions as invocations.
 */
#include "test_syscalls.h"

#include "abi/guest_context.h"
#include "guest/kernel_guest_layout.h"

#include <cstring>

using namespace veskar2;

namespace kernel_test {

namespace {

uint32_t arg(const R5900Context* ctx, unsigned reg) {
    return ctx->gpr[reg].u32[0];
}
void result(R5900Context* ctx, int32_t value) {
    setGprS32(*ctx, PS2_V0, value);
}

// Builds an invocation from a copy of the caller's registers, so the function starts with the
// caller's gp and other values. The argument is sign-extended to 64 bits, as the EE holds 32-bit
// values: 0x80000000 becomes 0xFFFFFFFF80000000. The caller's stack pointer is not passed on, and
// with ra at 0 the function's return to address 0 ends the invocation.
GuestInvocation guestCall(const R5900Context& caller, uint32_t function, uint32_t argument,
                          uint8_t kind) {
    GuestInvocation invocation;
    invocation.kind = kind;
    invocation.context = caller;
    invocation.context.pc = function;
    invocation.context.gpr[PS2_A0].s64[0] = static_cast<int32_t>(argument);
    invocation.context.gpr[PS2_SP].u64[0] = 0;
    invocation.context.gpr[PS2_RA].u64[0] = 0;
    return invocation;
}

} // namespace

bool testSyscall(EeScheduler& sched, uint32_t number, uint8_t* rdram, R5900Context* ctx,
                 std::vector<GuestRecord>* records) {
    // This comes before the switch because calls such as sleepThread and waitSema are given no
    // context of their own.
    sched.bindCallerContext(*ctx, rdram);
    const uint32_t a0 = arg(ctx, PS2_A0), a1 = arg(ctx, PS2_A1), a2 = arg(ctx, PS2_A2),
                   a3 = arg(ctx, PS2_A3);
    const int32_t id = static_cast<int32_t>(a0);
    bool reschedule = false;
    switch (number) {
    case kguest::AddIntcHandler:
        result(ctx, sched.addInterruptHandler(eeInterruptList::intc, id, a1, a2 != 0, a3, 0, 0));
        break;
    case kguest::EnableIntc:
    case kguest::DisableIntc:
        result(ctx,
               sched.setInterruptEnabled(eeInterruptList::intc, id, number == kguest::EnableIntc));
        break;
    case kguest::SetAlarm:
        result(ctx, sched.setAlarm(a0, a1, a2, arg(ctx, PS2_GP), 0));
        break;
    case kguest::CancelAlarm:
        result(ctx, sched.cancelAlarm(id));
        break;
    case kguest::CreateThread:
        // The fields are filled by position, not in register order: entry a0, stack a2, size a3,
        // the caller's gp, then priority a1.
        result(ctx,
               sched.createThread({0, a0, a2, a3, arg(ctx, PS2_GP), static_cast<int32_t>(a1), 0}));
        break;
    case kguest::DeleteThread:
        result(ctx, sched.deleteThread(id, nullptr));
        break;
    case kguest::StartThread:
        result(ctx, sched.startThread(id, a1, *ctx, false));
        reschedule = true;
        break;
    case kguest::ExitThread:
    case kguest::ExitDeleteThread:
        sched.exitCurrentThread(number == kguest::ExitDeleteThread);
    case kguest::TerminateThread:
        result(ctx, sched.terminateThread(id, nullptr));
        break;
    case kguest::ChangeThreadPriority:
        result(ctx, sched.changePriority(id, static_cast<int32_t>(a1), false, nullptr));
        reschedule = true;
        break;
    case kguest::RotateThreadReadyQueue:
        result(ctx, sched.rotateReadyQueue(id));
        reschedule = true;
        break;
    case kguest::GetThreadId:
        result(ctx, sched.currentThreadId());
        break;
    // The waiting calls (this one, WaitSema and WaitEventFlag) write no v0 here and do not ask for
    // the reschedule point below.
    case kguest::SleepThread:
        sched.sleepThread();
        break;
    case kguest::WakeupThread:
        result(ctx, sched.wakeupThread(id, false));
        reschedule = true;
        break;
    case kguest::SuspendThread:
        result(ctx, sched.suspendThread(id, false));
        reschedule = true;
        break;
    case kguest::ResumeThread:
        result(ctx, sched.resumeThread(id, false));
        reschedule = true;
        break;
    case kguest::CreateSema:
        result(ctx, sched.createSema(static_cast<int32_t>(a0), static_cast<int32_t>(a1), 0, 0));
        break;
    case kguest::DeleteSema:
        result(ctx, sched.deleteSema(id, false));
        reschedule = true;
        break;
    case kguest::SignalSema:
        result(ctx, sched.signalSema(id, false));
        reschedule = true;
        break;
    case kguest::WaitSema:
        sched.waitSema(id);
        break;
    case kguest::PollSema:
        result(ctx, sched.pollSema(id));
        break;
    case kguest::CreateEventFlag:
        result(ctx, sched.createEventFlag(a0, 0, 0));
        break;
    case kguest::SetEventFlag:
        result(ctx, sched.setEventFlag(id, a1, false));
        reschedule = true;
        break;
    case kguest::ClearEventFlag:
        result(ctx, sched.clearEventFlag(id, a1));
        break;
    case kguest::WaitEventFlag:
        sched.waitEventFlag(id, a1, a2, a3);
        break;
    case kguest::PollEventFlag: {
        uint32_t bits = 0;
        const int32_t code = sched.pollEventFlag(id, a1, a2, &bits);
        // The bits are stored only on success and for a non-null a3. Masking drops the segment
        // bits, so 0x80001000 writes at offset 0x1000; the limit 0x1FFFFFC is the last offset
        // where four bytes still fit in 32 MiB.
        if (code == 0 && a3 != 0 && (a3 & 0x1FFFFFFFu) <= 0x1FFFFFCu)
            std::memcpy(rdram + (a3 & 0x1FFFFFFFu), &bits, 4);
        result(ctx, code);
        break;
    }
    case kguest::TestStop:
        sched.requestStop();
        break;
    case kguest::TestRecord: {
        // The address of this local tells how deep the host stack is at the call, so records can
        // be compared for stack growth. With no record list the call still counts as handled.
        const int marker = 0;
        if (records != nullptr)
            records->push_back({a0, sched.eeCycle(), sched.vblankCount(), sched.currentThreadId(),
                                reinterpret_cast<uintptr_t>(&marker)});
        break;
    }
    case kguest::TestCall: {
        GuestInvocation invocation = guestCall(*ctx, a0, a1, eeInvocationKind::rpcCallback);
        // Only v0 crosses from the finished function to the resumed caller; the caller's other
        // registers stay as they were.
        invocation.continuation = [](const R5900Context& finished, R5900Context& resumed) {
            resumed.gpr[PS2_V0] = finished.gpr[PS2_V0];
        };
        sched.transferToInvocation(std::move(invocation));
    }
    case kguest::TestQueue: {
        R5900Context fresh;
        sched.queueInvocation(guestCall(fresh, a0, a1, eeInvocationKind::interrupt));
        break;
    }
    default:
        // An unknown number leaves v0 untouched and skips the reschedule point, but the caller's
        // context has been bound by then.
        return false;
    }
    // The result is already in v0 here, so a thread that is switched out at this point has its
    // return value in place when it resumes.
    if (reschedule)
        sched.reschedulePoint(false);
    return true;
}

} // namespace kernel_test
