#pragma once

// The host side of the guest CPU context: the record itself is the one the
// code sets compile against (ps2_guest_context.h); this adds what the runtime
// does with it.

#include "ps2_guest_context.h"

#include <cstdint>
#include <type_traits>

static_assert(std::is_standard_layout_v<R5900Context>);
static_assert(std::is_trivially_copyable_v<R5900Context>);

namespace veskar2 {

// Guest exception codes the runtime raises.
inline constexpr int32_t guestExceptionTlbRefillLoad = 2;
inline constexpr int32_t guestExceptionAddressLoad = 4;
inline constexpr int32_t guestExceptionAddressStore = 5;
inline constexpr int32_t guestExceptionBreakpoint = 9;

// Exception vectors.
inline constexpr uint32_t guestBootstrapVector = 0xBFC00200u; // Status.BEV set
inline constexpr uint32_t guestTlbRefillVector = 0x80000000u;
inline constexpr uint32_t guestGeneralVector = 0x80000080u;

// The processor's exception entry: EPC takes the branch address in a delay
// slot (Cause.BD set) or pc otherwise, Cause takes the code in bits 2-6,
// Status gets EXL, and pc moves to the vector (the bootstrap vector while BEV
// is set, else the TLB-refill vector when tlbRefill, else the general one).
void enterGuestException(R5900Context& ctx, int32_t code, bool tlbRefill);

// A 32-bit handler result in a general register: sign-extended to 64 bits,
// upper half zero.
inline void setGprS32(R5900Context& ctx, unsigned reg, int32_t value) {
    ctx.gpr[reg].s64[0] = value;
    ctx.gpr[reg].u64[1] = 0;
}

// The low 32 bits of general register 1-31; 0 for register 0 and for any index
// above 31.
uint32_t readGprLow32(const R5900Context& ctx, unsigned reg);

} // namespace veskar2
