#pragma once

// The EE kernel's system calls done on the host. The handlers of the
// system-call table are declared in abi/host_handlers.h; this adds the
// override and unknown-number steps of the SYSCALL instruction's dispatch and
// the handlers that only the dispatch reaches. The numbered dispatch itself is
// in runtime/syscalls/numbered_dispatch.h.

#include "abi/host_handlers.h"
#include "ps2_guest_abi.h"

#include <cstdint>

namespace ps2_syscalls {

// True when a game-registered override took the call.
bool dispatchSyscallOverride(uint32_t number, uint8_t* rdram, R5900Context* ctx,
                             PS2Runtime* runtime);
// Logs and counts an unknown number; v0 = 0.
void reportUnknownSyscall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                          uint32_t encodedCode);

// Binds the handlers to the runtime object: each runtime's kernel state is
// made at its first kernel call. installSyscallHooks does this with the rest
// of the wiring.
void installSyscallHostResolver();
// Drops the binding of a runtime that is about to be destroyed, so that a
// runtime built later at the same address starts afresh.
void forgetRuntime(PS2Runtime* runtime);

// Handlers reached only by number.
void setupHeapHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void FindAddress(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void EnableIntcHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void DisableIntcHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void EnableDmacHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void DisableDmacHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void interruptDeleteSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// For other host code: the end of a DMAC channel's transfer (the DMA model,
// the DMA and SIF services), and the graphics library's vsync wait, which
// blocks the calling guest thread until the next vblank (v0 then is result
// when that is 0 or more, else the vblank's field).
void raiseEeInterrupt(uint8_t* rdram, PS2Runtime* runtime, int32_t channel);
[[noreturn]] void waitNextVblank(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                                 int32_t result);

// Back to the start-up state: the OSD configuration, the boot-mode records
// and the TLS blocks (tests).
void resetKernelStateForTest();

} // namespace ps2_syscalls
