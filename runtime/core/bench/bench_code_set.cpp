// A synthetic code set for the dispatch benchmark: a leaf that returns at
// once, a caller that calls it eight times through the branch service, the
// same pair as recompiled code makes its calls and returns (the service's
// hit path in line), and the return sites of all (the dense table has a
// function at every return address, as the recompiler's tables do).

#include "code_set_kit/guest_kit.h"

VX_GUEST_FUNCTION(leaf) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.jumpReturn(0x100100);
}

VX_GUEST_FUNCTION(returnSite) {
    ctx->pc = 0;
}

VX_GUEST_FUNCTION(callLeafEightTimes) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (uint32_t i = 0; i < 8; ++i)
        if (!g.call(0x100100, 0x100200 + 8 * i))
            return;
    ctx->pc = 0;
}

VX_GUEST_FUNCTION(inlineLeaf) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.jumpReturnAsRecompiled(0x100300);
}

VX_GUEST_FUNCTION(callInlineLeafEightTimes) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (uint32_t i = 0; i < 8; ++i)
        if (!g.callAsRecompiled(0x100300, 0x100400 + 8 * i))
            return;
    ctx->pc = 0;
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x101000, {0x100008, &returnSite},
            {0x100100, &leaf}, {0x100200, &callLeafEightTimes}, {0x100208, &returnSite},
            {0x100210, &returnSite}, {0x100218, &returnSite}, {0x100220, &returnSite},
            {0x100228, &returnSite}, {0x100230, &returnSite}, {0x100238, &returnSite},
            {0x100240, &returnSite}, {0x100300, &inlineLeaf}, {0x100400, &callInlineLeafEightTimes},
            {0x100408, &returnSite}, {0x100410, &returnSite}, {0x100418, &returnSite},
            {0x100420, &returnSite}, {0x100428, &returnSite}, {0x100430, &returnSite},
            {0x100438, &returnSite}, {0x100440, &returnSite})
