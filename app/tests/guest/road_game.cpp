// The road program's loop as the recompiler translates it: each pass counts,
// and the loop's back edge hands the slice back when it is used up. Built
// with ROAD_IGNORES_STOP, the loop never leaves: a guest that does not stop.
// Included by the generated source that defines the GUEST_ addresses.

#include "code_set_kit/guest_kit.h"

VX_GUEST_FUNCTION(guestStart) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (;;) {
        g.write32(GUEST_COUNTER, g.read32(GUEST_COUNTER) + 1);
#ifdef ROAD_IGNORES_STOP
        g.loopTick(8);
#else
        if (g.loopTick(8)) {
            ctx->pc = GUEST__START;
            return;
        }
#endif
    }
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x101000, {GUEST__START, &guestStart})
