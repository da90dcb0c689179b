// The numbered system-call dispatch of the SYSCALL instruction. Its table
// names handlers of the SIF services and of the file calls as well as the
// kernel's own, so it is built above all three.

#include "runtime/syscalls/numbered_dispatch.h"

#include "abi/host_handlers.h"
#include "runtime/core/kernel_seams.h"
#include "runtime/syscalls/syscalls.h"

namespace ps2_syscalls {

// Maps a system-call number to its host handler without running it; dispatchNumberedSyscall does
// that. The interrupt form of a call is not simply its thread number negated: EnableIntc is 20 but
// iEnableIntc is -26, and PollSema is 69 but iPollSema is -70. A new entry therefore needs its
// exact number, since a missing one falls to the null default and is treated as unknown.
HostHandler handlerForSyscallNumber(int32_t number) {
    switch (number) {
    // Kernel and cache.
    case 1:
        return ResetEE;
    case 2:
        return GsSetCrt;
    case 4:
    // Numbers 4 and 35 both end the calling thread through ExitThread, so its registered exit
    // handlers run for either one.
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
    // The interrupt forms have handlers of their own here, but these end in the same enableCause
    // step as 20 to 23. Nothing in that step yields, so the two forms behave alike.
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
    // Each alarm operation answers to two numbers, for example 24 and 252 for setting and -31 and
    // -255 for the interrupt cancel. Both must stay mapped to the same handler.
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
    // Unlike the wakeup or priority calls, both forms share one handler here, which has no
    // interrupt flag to tell them apart.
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
    // Semaphore deletion from an interrupt goes to a handler reached only by number. It differs
    // from DeleteSema in passing the interrupt flag, which suppresses the yield after the
    // deletion.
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
    // Both signs of the SIF DMA and register numbers go to one handler each, from the ps2_stubs
    // namespace instead of the kernel's own calls.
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

// Tries the game's override first, then the built-in table, so a replaced number reaches the
// game's code. When an override is started, control moves to the guest invocation and does not
// come back through this return. An override that issues its own number again is declined by
// dispatchSyscallOverride and so lands in the table.
bool dispatchNumberedSyscall(int32_t number, uint8_t* rdram, R5900Context* ctx,
                             PS2Runtime* runtime) {
    // The cast keeps the bit pattern, so -104 travels as 0xFFFFFF98 and is turned back into -104
    // for the vector lookup.
    if (dispatchSyscallOverride(static_cast<uint32_t>(number), rdram, ctx, runtime))
        return true;
    const HostHandler handler = handlerForSyscallNumber(number);
    // An unknown number leaves v0 as it was; clearing it is the job of reportUnknownSyscall.
    if (!handler)
        return false;
    handler(rdram, ctx, runtime);
    return true;
}

void installSyscallHooks() {
    // The resolver comes first because every kernel handler finds its scheduler through it; a call
    // dispatched without it would find no host and fail.
    installSyscallHostResolver();
    veskar2::SyscallHooks hooks;
    hooks.dispatchNumbered = dispatchNumberedSyscall;
    hooks.reportUnknown = reportUnknownSyscall;
    hooks.raiseEeInterrupt = raiseEeInterrupt;
    veskar2::setSyscallHooks(hooks);
}

} // namespace ps2_syscalls
