#pragma once

// The numbered dispatch of the SYSCALL instruction and the wiring of the
// system-call hooks into the runtime. The table reaches handlers of the SIF
// services (runtime/sif) and the file calls (runtime/fio) besides the
// kernel's own, so this is a library above those three.

#include "ps2_guest_abi.h"

#include <cstdint>

namespace ps2_syscalls {

// The handler of an EE system-call number (negative numbers are the
// interrupt-context forms), or null for an unknown number.
HostHandler handlerForSyscallNumber(int32_t number);

// True when a handler ran or an override was started; false for an unknown
// number.
bool dispatchNumberedSyscall(int32_t number, uint8_t* rdram, R5900Context* ctx,
                             PS2Runtime* runtime);

// Binds the handlers to the runtime object and fills its system-call hooks
// with dispatchNumberedSyscall, reportUnknownSyscall and raiseEeInterrupt.
// Done once at start-up (with the EE kernel's installEeKernel), before the
// game thread runs; calling it again is harmless.
void installSyscallHooks();

} // namespace ps2_syscalls
