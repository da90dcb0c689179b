#pragma once

// What the EE kernel needs of the machine around it: the function table,
// the callback stacks of the guest heap, the scratchpad, the IOP clock, guest memory's
// timers and GS CSR, and the runtime's boot record and main context. The
// runtime object implements it; the kernel's tests use small doubles.

#include "ps2_guest_abi.h"

#include <cstdint>

namespace veskar2 {

class EeKernelHost {
public:
    virtual ~EeKernelHost() = default;

    // The third argument of every host function the scheduler calls.
    virtual PS2Runtime* runtime() = 0;

    // Function table: whether pc has a host function, and the function for pc
    // (never null: an unknown pc yields a handler that reports itself).
    virtual bool hasFunction(uint32_t pc) = 0;
    virtual HostHandler lookupFunction(uint32_t pc) = 0;
    // A pc without a host function in a guest thread's own code.
    virtual void reportMissingTarget(uint8_t* rdram, R5900Context& ctx, uint32_t target,
                                     uint32_t source, int32_t kind, const char* operation) = 0;
    // The guest calls nested on the host stack, and setting them back to a
    // count the dispatcher saw before a transfer unwound the calls above it
    // (recompiled code makes calls in line, and its frames keep no count of
    // their own while they unwind).
    virtual uint32_t nestedGuestCalls() { return 0; }
    virtual void unwindGuestCallsTo(uint32_t depth) { (void)depth; }

    // Guest heap: a stack from the callback area (initial stack pointer, or 0
    // when the area is exhausted), and a free of a runtime-owned thread stack.
    virtual uint32_t allocCallbackStack(uint32_t size, uint32_t alignment) = 0;
    virtual void guestFree(uint32_t address) = 0;

    // The scratchpad block (16 KiB), or null when there is none; the guest
    // words the kernel writes may lie in it.
    virtual uint8_t* scratchpad() = 0;

    // Hands EE cycles to the IOP.
    virtual void iopAdvanceCycles(uint64_t cycles) = 0;
    // EE cycles the IOP may be handed in one batch with the same result as
    // in many, nothing but its clock moving in them (0: batches as usual).
    virtual uint64_t iopQuietCycles() { return 0; }

    // The runtime's main context takes thread 1's context.
    virtual void storeMainContext(const R5900Context& ctx) = 0;
    // The guest position the run statistics and reports read.
    virtual void publishGuestPosition(uint32_t pc, uint32_t ra, uint32_t sp, uint32_t gp) = 0;

    // Guest memory's EE timers: reset, a step by EE cycles (bit n of the
    // result: timer n raised its interrupt), and the cycles to the nearest
    // armed timer interrupt (all ones when none is armed).
    virtual void resetTimers() = 0;
    virtual uint32_t stepTimers(uint64_t cycles) = 0;
    virtual uint64_t cyclesToNextTimerEvent() = 0;
    // Cycles the timers may be stepped late by, in one batch, with nothing
    // but counting in them (0: step at once); and the hook guest memory calls
    // before a register access, so that the scheduler steps them first.
    virtual uint64_t quietTimerCycles() { return 0; }
    virtual void setClockSettleHook(void (*hook)(void* user), void* user) {
        (void)hook;
        (void)user;
    }

    // Before a vblank starts: what the game has handed to other threads for
    // the frame (the VU1 worker's microprograms and their kicks) reaches the
    // GS first, as on the console, where the VU1 ends a frame's
    // microprograms long before the display reads the frame.
    virtual void beforeVblankStart() {}
    // Vblank start: the GS CSR FIELD bit follows the vblank count's parity,
    // and the GS hand-over hears of the new count.
    virtual void setGsField(bool odd) = 0;
    virtual void onVsync(uint64_t vblankCount) = 0;
};

} // namespace veskar2
