// The resident code set the PS2-float test binds over: the dense function
// table's range, the callers the audit routines return to (0x120008) or leave
// for (0x120000), and a resident function at every word the binding replaces.

#include "code_set_kit/guest_kit.h"

VX_GUEST_FUNCTION(landing) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V1, 0x1A);
}

VX_GUEST_FUNCTION(caller) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V1, 0xCA);
}

VX_GUEST_FUNCTION(residentCopy) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V1, 0x5E);
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x130000, {0x120000, &landing},
            {0x120008, &caller}, {0x127990, &residentCopy}, {0x127998, &residentCopy},
            {0x1279B8, &residentCopy}, {0x1279C0, &residentCopy}, {0x127AA8, &residentCopy},
            {0x127AB0, &residentCopy}, {0x127AC8, &residentCopy}, {0x127AD0, &residentCopy},
            {0x1278F8, &residentCopy}, {0x127900, &residentCopy}, {0x127AE8, &residentCopy},
            {0x127AF0, &residentCopy}, {0x128458, &residentCopy}, {0x128460, &residentCopy},
            {0x127C40, &residentCopy}, {0x127C48, &residentCopy}, {0x127CB8, &residentCopy},
            {0x127CC0, &residentCopy}, {0x127D60, &residentCopy}, {0x127D68, &residentCopy},
            {0x127E08, &residentCopy}, {0x127E10, &residentCopy}, {0x127EB0, &residentCopy},
            {0x127EB8, &residentCopy})
