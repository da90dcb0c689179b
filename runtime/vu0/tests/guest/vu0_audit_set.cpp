// An audit code set with the game's own copies of twelve libvu0 routines at
// their guest addresses, giving console-style results: a Normalize of a vector
// of length 1e-6 or less gives (1, 0, 0, 0), and the rest give what the host
// version gives (they call it through the stub table), except that
//   - InterVector rounds an x of exactly 1.0 up to the next float,
//   - DivVector by 0 gives (5, 5, 5, 5), and it leaves for 0x120000 instead
//     of returning when the input's w is -1.
// Each routine also has a function at its third word, like a loop label.

#include "code_set_kit/guest_kit.h"

namespace {

float asFloat(uint32_t u) {
    return __builtin_bit_cast(float, u);
}

constexpr unsigned slotInnerProduct = 530;
constexpr unsigned slotNormalize = 538;
constexpr unsigned slotDivVector = 522;
constexpr unsigned slotDivVectorXYZ = 523;
constexpr unsigned slotApplyMatrix = 513;
constexpr unsigned slotInterVector = 531;
constexpr unsigned slotInterVectorXYZ = 532;
constexpr unsigned slotEcossin = 100;
constexpr unsigned slotRotMatrixZ = 543;
constexpr unsigned slotRotMatrixX = 541;
constexpr unsigned slotRotMatrixY = 542;
constexpr unsigned slotRotMatrix = 540;

} // namespace

#define VX_HOST_RESULT(name, slot, returnAt)                                                       \
    VX_GUEST_FUNCTION(name) {                                                                      \
        vxkit::Guest g{rdram, ctx, runtime};                                                       \
        g.sdkCall(slot);                                                                           \
        g.jumpReturn(returnAt);                                                                    \
    }

VX_HOST_RESULT(innerProduct, slotInnerProduct, 0x1279B0)
VX_HOST_RESULT(divVectorXYZ, slotDivVectorXYZ, 0x127AE0)
VX_HOST_RESULT(applyMatrix, slotApplyMatrix, 0x12791C)
VX_HOST_RESULT(interVectorXYZ, slotInterVectorXYZ, 0x12847C)
VX_HOST_RESULT(ecossin, slotEcossin, 0x127CB0)
VX_HOST_RESULT(rotMatrixZ, slotRotMatrixZ, 0x127D54)
VX_HOST_RESULT(rotMatrixX, slotRotMatrixX, 0x127E00)
VX_HOST_RESULT(rotMatrixY, slotRotMatrixY, 0x127EA8)
VX_HOST_RESULT(rotMatrix, slotRotMatrix, 0x127EF8)

VX_GUEST_FUNCTION(normalize) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t in = g.gpr32(PS2_A1);
    const float x = asFloat(g.read32(in));
    const float y = asFloat(g.read32(in + 4));
    const float z = asFloat(g.read32(in + 8));
    const float squared = x * x + y * y + z * z;
    if (squared <= 1e-12f) {
        const uint32_t out = g.gpr32(PS2_A0);
        g.write32(out, 0x3F800000u);
        g.write32(out + 4, 0);
        g.write32(out + 8, 0);
        g.write32(out + 12, 0);
    } else {
        g.sdkCall(slotNormalize);
    }
    g.jumpReturn(0x1279E4);
}

VX_GUEST_FUNCTION(divVector) {
    vxkit::Guest g{rdram, ctx, runtime};
    const uint32_t in = g.gpr32(PS2_A1);
    const bool leaves = g.read32(in + 12) == 0xBF800000u;
    if (ctx->fpr[12].f == 0.0f) {
        const uint32_t out = g.gpr32(PS2_A0);
        for (uint32_t i = 0; i < 4; ++i)
            g.write32(out + 4 * i, 0x40A00000u);
    } else {
        g.sdkCall(slotDivVector);
    }
    if (leaves)
        g.jump(0x120000, 0x127AC0);
    else
        g.jumpReturn(0x127AC0);
}

VX_GUEST_FUNCTION(interVector) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.sdkCall(slotInterVector);
    const uint32_t out = g.gpr32(PS2_A0);
    if (g.read32(out) == 0x3F800000u)
        g.write32(out, 0x3F800001u);
    g.jumpReturn(0x127B08);
}

// The word a routine's inner loop starts at.
VX_GUEST_FUNCTION(innerLabel) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V1, 0x1AB);
}

VX_CODE_SET(vxRegisterAudit, "audit", 0x127000, 0x128500, {0x127990, &innerProduct},
            {0x127998, &innerLabel}, {0x1279B8, &normalize}, {0x1279C0, &innerLabel},
            {0x127AA8, &divVector}, {0x127AB0, &innerLabel}, {0x127AC8, &divVectorXYZ},
            {0x127AD0, &innerLabel}, {0x1278F8, &applyMatrix}, {0x127900, &innerLabel},
            {0x127AE8, &interVector}, {0x127AF0, &innerLabel}, {0x128458, &interVectorXYZ},
            {0x128460, &innerLabel}, {0x127C40, &ecossin}, {0x127C48, &innerLabel},
            {0x127CB8, &rotMatrixZ}, {0x127CC0, &innerLabel}, {0x127D60, &rotMatrixX},
            {0x127D68, &innerLabel}, {0x127E08, &rotMatrixY}, {0x127E10, &innerLabel},
            {0x127EB0, &rotMatrix}, {0x127EB8, &innerLabel})
