// The numbered system-call dispatch, the game-registered overrides and the
// vector-table calls.

#include "runtime/syscalls/syscalls.h"

#include "abi/guest_context.h"
#include "runtime/kernel/ee_scheduler.h"
#include "runtime/syscalls/guest_memory.h"
#include "runtime/syscalls/syscall_host.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace ps2_syscalls {
namespace {

using veskar2::setGprS32;

// The kernel's vector table: one word per number at 0x80011F80 + 4 x number.
constexpr uint32_t vectorTableAddress = 0x80011F80u;

// Hits of each unknown number. Distinct numbers are few (a game uses a fixed
// set), so the map is not bounded.
std::mutex unknownLock;
std::unordered_map<int32_t, uint64_t>& unknownCounts() {
    static auto* counts = new std::unordered_map<int32_t, uint64_t>();
    return *counts;
}

} // namespace

HostHandler handlerForSyscallNumber(int32_t number) {
    switch (number) {
    // Kernel and cache.
    case 1:
        return ResetEE;
    case 2:
        return GsSetCrt;
    case 4:
    case 35:
        return ExitThread;
    case 97:
        return EnableCache;
    case 98:
        return DisableCache;
    case 100:
        return FlushCache;
    case -104:
        return iFlushCache;
    case 124:
    case -124:
        return Deci2Call;
    case 127:
        return GetMemorySize;
    case 130:
        return InitTLB;
    case 131:
        return FindAddress;
    case 133:
        return SetMemoryMode;
    // Interrupt handlers.
    case 16:
        return AddIntcHandler;
    case 17:
        return RemoveIntcHandler;
    case 18:
        return AddDmacHandler;
    case 19:
        return RemoveDmacHandler;
    case 20:
        return EnableIntc;
    case 21:
        return DisableIntc;
    case 22:
        return EnableDmac;
    case 23:
        return DisableDmac;
    case -26:
        return iEnableIntc;
    case -27:
        return iDisableIntc;
    case -28:
        return iEnableDmac;
    case -29:
        return iDisableDmac;
    case 92:
    case -92:
        return EnableIntcHandler;
    case 93:
    case -93:
        return DisableIntcHandler;
    case 94:
    case -94:
        return EnableDmacHandler;
    case 95:
    case -95:
        return DisableDmacHandler;
    // Alarms.
    case 24:
    case 252:
        return SetAlarm;
    case 25:
    case 254:
        return CancelAlarm;
    case -30:
    case -253:
        return iSetAlarm;
    case -31:
    case -255:
        return iCancelAlarm;
    // Threads.
    case 32:
        return CreateThread;
    case 33:
        return DeleteThread;
    case 34:
        return StartThread;
    case 36:
        return ExitDeleteThread;
    case 37:
    case -38:
        return TerminateThread;
    case 41:
        return ChangeThreadPriority;
    case -42:
        return iChangeThreadPriority;
    case 43:
        return RotateThreadReadyQueue;
    case -44:
        return iRotateThreadReadyQueue;
    case 45:
        return ReleaseWaitThread;
    case -46:
        return iReleaseWaitThread;
    case 47:
    case -47:
        return GetThreadId;
    case 48:
        return ReferThreadStatus;
    case -49:
        return iReferThreadStatus;
    case 50:
        return SleepThread;
    case 51:
        return WakeupThread;
    case -52:
        return iWakeupThread;
    case 53:
        return CancelWakeupThread;
    case -54:
        return iCancelWakeupThread;
    case 55:
    case -56:
        return SuspendThread;
    case 57:
    case -58:
        return ResumeThread;
    case 60:
        return SetupThread;
    case 61:
        return setupHeapHandler;
    case 62:
        return EndOfHeap;
    // Semaphores.
    case 64:
        return CreateSema;
    case 65:
        return DeleteSema;
    case 66:
        return SignalSema;
    case -67:
        return iSignalSema;
    case 68:
        return WaitSema;
    case 69:
        return PollSema;
    case -70:
        return iPollSema;
    case 71:
        return ReferSemaStatus;
    case -72:
        return iReferSemaStatus;
    case -73:
        return interruptDeleteSema;
    // Event flags.
    case 80:
        return CreateEventFlag;
    case 81:
        return DeleteEventFlag;
    case 82:
        return SetEventFlag;
    case -83:
        return iSetEventFlag;
    case 84:
        return ClearEventFlag;
    case -85:
        return iClearEventFlag;
    case 86:
        return WaitEventFlag;
    case 87:
        return PollEventFlag;
    case -88:
        return iPollEventFlag;
    case 89:
        return ReferEventFlagStatus;
    case -90:
        return iReferEventFlagStatus;
    // OSD configuration and GS.
    case 74:
        return SetOsdConfigParam;
    case 75:
        return GetOsdConfigParam;
    case 110:
        return SetOsdConfigParam2;
    case 111:
        return GetOsdConfigParam2;
    case 112:
        return GsGetIMR;
    case -112:
        return iGsGetIMR;
    case 113:
        return GsPutIMR;
    case -113:
        return iGsPutIMR;
    case 115:
        return SetVSyncFlag;
    // Vectors and memory.
    case 90:
        return Copy;
    case 91:
        return GetEntryAddress;
    case 116:
        return SetSyscall;
    // SIF DMA.
    case 118:
    case -118:
        return ps2_stubs::sceSifDmaStat;
    case 119:
    case -119:
        return ps2_stubs::sceSifSetDma;
    case 120:
    case -120:
        return ps2_stubs::sceSifSetDChain;
    case 121:
    case -121:
        return ps2_stubs::sceSifSetReg;
    case 122:
    case -122:
        return ps2_stubs::sceSifGetReg;
    default:
        return nullptr;
    }
}

bool dispatchSyscallOverride(uint32_t number, uint8_t* rdram, R5900Context* ctx,
                             PS2Runtime* runtime) {
    veskar2::SyscallHost* host = veskar2::syscallHost(runtime);
    veskar2::EeScheduler* sched = host ? host->scheduler() : nullptr;
    if (!sched || !ctx)
        return false;
    const int32_t n = static_cast<int32_t>(number);
    uint32_t handler = 0;
    if (!host->findSyscallVector(n, handler) || handler == 0)
        return false;
    sched->bindCallerContext(*ctx, rdram);
    // An override that issues its own system call reaches the built-in one.
    if (sched->hasPendingInvocation(veskar2::eeInvocationKind::syscallOverride, number))
        return false;
    if (!host->hasFunction(handler)) {
        setGprS32(*ctx, PS2_V0, -1);
        return true;
    }
    veskar2::GuestInvocation invocation;
    invocation.kind = veskar2::eeInvocationKind::syscallOverride;
    invocation.key = number;
    invocation.context = *ctx;
    invocation.context.pc = handler;
    invocation.context.gpr[PS2_SP].s64[0] = static_cast<int32_t>(sched->allocateInvocationStack());
    invocation.context.gpr[PS2_RA].u64[0] = 0;
    invocation.continuation = [](const R5900Context& finished, R5900Context& caller) {
        caller.gpr[PS2_V0] = finished.gpr[PS2_V0];
    };
    sched->transferToInvocation(std::move(invocation));
}

bool dispatchNumberedSyscall(int32_t number, uint8_t* rdram, R5900Context* ctx,
                             PS2Runtime* runtime) {
    if (dispatchSyscallOverride(static_cast<uint32_t>(number), rdram, ctx, runtime))
        return true;
    const HostHandler handler = handlerForSyscallNumber(number);
    if (!handler)
        return false;
    handler(rdram, ctx, runtime);
    return true;
}

void reportUnknownSyscall(uint8_t*, R5900Context* ctx, PS2Runtime*, uint32_t encodedCode) {
    if (!ctx)
        return;
    const auto r = [ctx](unsigned reg) { return ctx->gpr[reg].u32[0]; };
    const uint32_t chosen = encodedCode != 0 ? encodedCode : r(PS2_V1);

    uint64_t hits;
    {
        std::lock_guard<std::mutex> lock(unknownLock);
        hits = ++unknownCounts()[static_cast<int32_t>(chosen)];
    }
    // The full report once per number; a number the game keeps calling
    // (often every frame) only shows its running count now and then.
    if (hits == 1) {
        std::fprintf(stderr,
                     "[Syscall TODO] encoded=0x%X v1=0x%X v0=0x%X a0=0x%X a1=0x%X a2=0x%X "
                     "a3=0x%X pc=0x%X\n",
                     encodedCode, r(PS2_V1), r(PS2_V0), r(PS2_A0), r(PS2_A1), r(PS2_A2), r(PS2_A3),
                     ctx->pc);
        std::fprintf(stderr,
                     "Warning: Unimplemented PS2 syscall called. PC=0x%X, RA=0x%X, Encoded=0x%X, "
                     "v0=0x%X, v1=0x%X, Chosen=0x%X\n",
                     ctx->pc, r(PS2_RA), encodedCode, r(PS2_V0), r(PS2_V1), chosen);
        std::fprintf(stderr, "  Args: $a0=0x%X, $a1=0x%X, $a2=0x%X, $a3=0x%X\n", r(PS2_A0),
                     r(PS2_A1), r(PS2_A2), r(PS2_A3));
    }
    if (hits == 1 || hits % 5000 == 0)
        std::fprintf(stderr, "  -> Unknown syscallId=0x%X hits=%llu\n", chosen,
                     static_cast<unsigned long long>(hits));
    ctx->gpr[PS2_V0].u64[0] = 0;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

void SetSyscall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    if (veskar2::SyscallHost* host = veskar2::syscallHost(runtime))
        host->setSyscallVector(rdram, static_cast<int32_t>(ctx->gpr[PS2_A0].u32[0]),
                               ctx->gpr[PS2_A1].u32[0]);
    setGprS32(*ctx, PS2_V0, 0);
}

void GetEntryAddress(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = vectorTableAddress + 4 * ctx->gpr[PS2_A0].u32[0];
    uint32_t word = 0;
    if (!veskar2::guestReadU32Direct(veskar2::guestMemoryOf(rdram, runtime), address, word))
        word = 0;
    setGprS32(*ctx, PS2_V0, static_cast<int32_t>(word));
}

} // namespace ps2_syscalls
