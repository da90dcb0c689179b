// The overlay library of the game-shaped program: set 2 in the first
// overlay region (header at 0x7F1800) with the event timeline at 0x7F5260,
// which moves the timeline's clocks T1 (0x803094) and T2 (0x803064) on by
// 30 as the game's does; sets 3 and 4 in the second region (header at
// 0x860000), each with a routine at 0x860080 that answers its number.

#include "code_set_kit/guest_kit.h"
#include "overlay_registry.h"

namespace {

float readFloat(vxkit::Guest& g, uint32_t address) {
    const uint32_t bits = g.read32(address);
    float value;
    __builtin_memcpy(&value, &bits, sizeof value);
    return value;
}

void addFloat(vxkit::Guest& g, uint32_t address, float step) {
    const float value = readFloat(g, address) + step;
    uint32_t bits;
    __builtin_memcpy(&bits, &value, sizeof bits);
    g.write32(address, bits);
}

} // namespace

VX_GUEST_FUNCTION(eventTimeline) {
    vxkit::Guest g{rdram, ctx, runtime};
    addFloat(g, 0x803094, 30.0f);
    addFloat(g, 0x803064, 30.0f);
    ctx->pc = g.gpr32(PS2_RA);
}

VX_GUEST_FUNCTION(overlayThree) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V0, 3);
    ctx->pc = g.gpr32(PS2_RA);
}

VX_GUEST_FUNCTION(overlayFour) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V0, 4);
    ctx->pc = g.gpr32(PS2_RA);
}

VX_CODE_SET(vxRegisterOvl002, "ovl002", 0x7F1880, 0x7F5300, {0x7F5260, &eventTimeline})
VX_CODE_SET(vxRegisterOvl003, "ovl003", 0x860080, 0x860100, {0x860080, &overlayThree})
VX_CODE_SET(vxRegisterOvl004, "ovl004", 0x860080, 0x860100, {0x860080, &overlayFour})

// clang-format off
VX_OVERLAY_REGISTRY_EXPORT const VXOverlaySet vxOverlaySets[] = {
    {2u, "002", 0x7F1800u, "002", &vxRegisterOvl002},
    {3u, "003", 0x860000u, "003", &vxRegisterOvl003},
    {4u, "004", 0x860000u, "004", &vxRegisterOvl004},
    {0u, nullptr, 0u, nullptr, nullptr}, // terminator
};
