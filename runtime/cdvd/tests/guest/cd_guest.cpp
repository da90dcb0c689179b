// The guest thread of the CD scenarios, in the recompiler's style: an
// operation that may block sets pc to the step that continues first.

#include "cd_guest_layout.h"
#include "code_set_kit/guest_kit.h"

using namespace cdguest;

namespace {

void note(vxkit::Guest& g, uint32_t value) {
    // The count is also the next free slot, and it is raised only after the value is stored.
    const uint32_t index = g.read32(logCount);
    g.write32(logBase + 4 * index, value);
    g.write32(logCount, index + 1);
}

void sys(vxkit::Guest& g, uint32_t number) {
    g.setGpr(PS2_V1, number);
    g.syscall(0);
}

} // namespace

VX_GUEST_FUNCTION(runOps) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (;;) {
        const uint32_t index = g.read32(opIndex);
        const uint32_t op = ops + 24 * index;
        // The index moves on before the operation runs, because an SDK call leaves this function;
        // when noteResult sends control back here, the loop goes on with the next operation.
        g.write32(opIndex, index + 1);
        switch (g.read32(op)) {
        case opSdk:
            for (unsigned i = 0; i < 4; ++i)
                g.setGpr(PS2_A0 + i, g.read32(op + 8 + 4 * i));
            ctx->pc = resume;
            g.sdkCall(g.read32(op + 4));
            return;
        case opNoteVblank:
            sys(g, sysNoteVblank);
            break;
        default:
            sys(g, sysStop);
            return;
        }
    }
}

VX_GUEST_FUNCTION(noteResult) {
    vxkit::Guest g{rdram, ctx, runtime};
    note(g, g.gpr32(PS2_V0));
    // Back to runOps, which finds its place through the index in guest memory, as no host local
    // survives the call.
    ctx->pc = interpreter;
}

VX_GUEST_FUNCTION(cdCallback) {
    vxkit::Guest g{rdram, ctx, runtime};
    // An a0 of 1 is noted as 0xCB000001; its higher bits are dropped so that the marker stays
    // readable.
    note(g, callbackMarker | (g.gpr32(PS2_A0) & 0xFF));
    note(g, g.gpr32(PS2_GP));
    g.jumpReturn(callback);
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x100200, {interpreter, &runOps},
            {resume, &noteResult}, {callback, &cdCallback})
