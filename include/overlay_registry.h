#pragma once

// The overlay-set table of the overlay code-set library. The build generates
// its rows (overlay_registry.cpp); the runtime walks them after the boot
// program is loaded and registers each set under "ovl" + its id.
//
// Freestanding: no standard header (see ps2_guest_context.h).

#include "ps2_guest_abi.h"

// One row. A row whose index is 0 ends the table; the generator writes an
// all-zero row there.
struct VXOverlaySet {
    uint32_t index;           // 0: the overlay's number
    const char* name;         // 8: its file name without the extension
    uint32_t address;         // 16: its load address, where its 128-byte header lies
    const char* id;           // 24: the number as three decimal digits
    Ps2RegisterFn registerFn; // 32: vxRegisterOvl + id, may be null
};

#define VX_OVERLAY_SET_AT(field, offset)                                                           \
    static_assert(__builtin_offsetof(VXOverlaySet, field) == (offset), #field " offset")
VX_OVERLAY_SET_AT(index, 0);
VX_OVERLAY_SET_AT(name, 8);
VX_OVERLAY_SET_AT(address, 16);
VX_OVERLAY_SET_AT(id, 24);
VX_OVERLAY_SET_AT(registerFn, 32);
#undef VX_OVERLAY_SET_AT
static_assert(sizeof(VXOverlaySet) == 40, "VXOverlaySet size");

// Exports the table under its plain name, vxOverlaySets.
#define VX_OVERLAY_REGISTRY_EXPORT extern "C" __attribute__((visibility("default")))
