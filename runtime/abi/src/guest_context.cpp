/*
 * Puts a guest context into exception state, choosing the vector it continues at, and reads the
 * low word of a register.
 */
#include "abi/guest_context.h"

namespace veskar2 {

void enterGuestException(R5900Context& ctx, int32_t code, bool tlbRefill) {
    const bool inDelaySlot = ctx.inDelaySlot != 0;
    ctx.cop0Epc = inDelaySlot ? ctx.branchPc : ctx.pc;

    // Drops the old code (bits 2 to 6) and delay-slot bit (31) and keeps the rest; code 5 in a
    // delay slot then adds 0x80000014.
    uint32_t cause = ctx.cop0Cause & ~(0x1Fu << 2) & ~(1u << 31);
    cause |= (static_cast<uint32_t>(code) & 0x1Fu) << 2;
    if (inDelaySlot)
        cause |= 1u << 31;
    ctx.cop0Cause = cause;

    const uint32_t status = ctx.cop0Status;
    ctx.cop0Status = status | 2u; // EXL
    ctx.inDelaySlot = 0;

    if (status & (1u << 22)) // BEV
        ctx.pc = guestBootstrapVector;
    else
        ctx.pc = tlbRefill ? guestTlbRefillVector : guestGeneralVector;
}

uint32_t readGprLow32(const R5900Context& ctx, unsigned reg) {
    if (reg == 0 || reg > 31)
        return 0;
    return ctx.gpr[reg].u32[0];
}

} // namespace veskar2
