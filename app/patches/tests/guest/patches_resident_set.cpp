// A resident code set with a routine at each address the game's patches
// replace, so that the installation finds them in the dense function table.
// The projection writes two floats at an aligned a0 and marks that it ran.

#include "code_set_kit/guest_kit.h"

VX_GUEST_FUNCTION(plainRoutine) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V1, 0x5E);
    ctx->pc = g.gpr32(PS2_RA);
}

VX_GUEST_FUNCTION(projection) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t out = g.gpr32(PS2_A0);
    if ((out & 3) == 0) {
        g.write32(out, 0x40000000u);     // 2.0
        g.write32(out + 4, 0x40E00000u); // 7.0
    }
    g.setGpr(PS2_V1, 0x9F);
    ctx->pc = g.gpr32(PS2_RA);
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x160000, {0x111618, &plainRoutine},
            {0x127928, &plainRoutine}, {0x14D960, &plainRoutine}, {0x156F10, &projection})
