// A synthetic code set for the dispatch benchmark: a leaf that returns at
// once, and a caller that calls it through the branch service.

#include "code_set_kit/guest_kit.h"

VX_GUEST_FUNCTION(leaf) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.jumpReturn(0x100100);
}

VX_GUEST_FUNCTION(callLeafEightTimes) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (uint32_t i = 0; i < 8; ++i)
        if (!g.call(0x100100, 0x100200 + 8 * i))
            return;
    ctx->pc = 0;
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x101000, {0x100100, &leaf},
            {0x100200, &callLeafEightTimes})
