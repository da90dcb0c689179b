// The audit library of the road's game code: one function.

#include "code_set_kit/guest_kit.h"

VX_GUEST_FUNCTION(returnsSeven) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V0, 7);
}

VX_CODE_SET(vxRegisterAudit, "audit", 0x200000, 0x200010, {0x200000, &returnsSeven})
