// Audit libraries for the self-test's road runs. One whose range ends below
// the game's code (the audit counts as not built); and one whose __divdi3
// takes the divisor's sign as the quotient's sign, so the three cases with
// a negative dividend differ from the host's.

#include "code_set_kit/guest_kit.h"

#ifdef SELFTEST_AUDIT_UNBUILT
VX_GUEST_FUNCTION(returnsSeven) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V0, 7);
}

VX_CODE_SET(vxRegisterAudit, "audit", 0x80000, 0x80010, {0x80000, &returnsSeven})
#else
VX_GUEST_FUNCTION(divideBySign) {
    const int64_t a = ctx->gpr[PS2_A0].s64[0];
    const int64_t b = ctx->gpr[PS2_A1].s64[0];
    const int64_t q = (a < 0 ? -a : a) / (b < 0 ? -b : b);
    ctx->gpr[PS2_V0].s64[0] = b < 0 ? -q : q;
    ctx->gpr[PS2_V0].u64[1] = 0;
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

VX_CODE_SET(vxRegisterAudit, "audit", 0x100000, 0x125000, {0x124498, &divideBySign})
#endif
