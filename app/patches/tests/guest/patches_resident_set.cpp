// A resident code set with a routine at each address the game's patches
// replace, so that the installation finds them in the dense function table.
// The routines record what they see in a mailbox at guest 0x3000 and take
// their orders from it:
//   0x3000 the object update's speed as it saw it
//   0x3008 order: 1 calls 0x13FE00 (the test puts a host routine there),
//          2 sets the speed to 9.0, 3 leaves for 0xDEAD0
//   0x3010 + 8i: the helper's f12 and call site for up to two calls (site 0: none)
//   0x3060, 0x3064...: helper calls and the f12 each saw
//   0x3040 cloth updates run; 0x3044 = 1 makes the first leave for 0xDEAD0
//   0x3050 the interval the setter was asked for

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

VX_GUEST_FUNCTION(objectUpdate) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t ra = g.gpr32(PS2_RA);
    const uint32_t object = g.gpr32(PS2_A0);
    g.write32(0x3000, g.read32(object + 0xF8));
    for (uint32_t i = 0; i < 2; ++i) {
        const uint32_t site = g.read32(0x3014 + 8 * i);
        if (site == 0)
            continue;
        ctx->fpr[12].u = g.read32(0x3010 + 8 * i);
        g.call(0x127B58, site - 8);
    }
    const uint32_t order = g.read32(0x3008);
    if (order == 1)
        g.call(0x13FE00, 0x13FE80);
    if (order == 2)
        g.write32(object + 0xF8, 0x41100000u);
    ctx->pc = order == 3 ? 0xDEAD0u : ra;
}

VX_GUEST_FUNCTION(scaleHelper) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t n = g.read32(0x3060);
    g.write32(0x3064 + 4 * n, ctx->fpr[12].u);
    g.write32(0x3060, n + 1);
    ctx->pc = g.gpr32(PS2_RA);
}

VX_GUEST_FUNCTION(clothUpdate) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.write32(0x3040, g.read32(0x3040) + 1);
    ctx->pc = g.read32(0x3044) == 1 ? 0xDEAD0u : g.gpr32(PS2_RA);
}

VX_GUEST_FUNCTION(intervalSetter) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t interval = g.gpr32(PS2_A0);
    const uint32_t gp = g.gpr32(PS2_GP);
    g.write32(0x3050, interval);
    g.write32(gp - 0x7FAC, interval);
    g.write32(gp - 0x7FA4, interval == 0 ? 0x42700000u : 0x41F00000u); // 60.0 or 30.0
    ctx->pc = g.gpr32(PS2_RA);
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x170000, {0x111618, &plainRoutine},
            {0x127928, &plainRoutine}, {0x127B58, &scaleHelper}, {0x13FDD0, &objectUpdate},
            {0x13FE00, &plainRoutine}, {0x14D8A0, &intervalSetter}, {0x14D960, &plainRoutine},
            {0x156F10, &projection}, {0x16CA40, &clothUpdate})
