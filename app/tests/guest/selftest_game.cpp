// The road program's game code with the routines the self-test calls at the
// game's addresses: the double-precision pow and fabs, and libvu0 routines
// that follow the console's float rules (a product with 0 is 0, whatever
// the other word holds; nothing overflows to an infinity). Built with
// SELFTEST_IEEE_FLOATS the libvu0 routines follow IEEE rules instead; with
// SELFTEST_NORMALIZE_X sceVu0Normalize leaves that x.
// Included by the generated source that defines the GUEST_ addresses.

#include "code_set_kit/guest_kit.h"

namespace {

uint32_t bitsOf(float f) {
    return __builtin_bit_cast(uint32_t, f);
}
float floatOf(uint32_t u) {
    return __builtin_bit_cast(float, u);
}

#ifdef SELFTEST_IEEE_FLOATS
float mul(float a, float b) {
    return a * b;
}
float add(float a, float b) {
    return a + b;
}
float quotient(float a, float b) {
    return a / b;
}
#else
constexpr uint32_t exponentMask = 0x7F800000u;
constexpr uint32_t signMask = 0x80000000u;

// No infinities or NaNs on the console: the largest finite value stands for them.
float finite(float f) {
    const uint32_t u = bitsOf(f);
    return (u & exponentMask) == exponentMask ? floatOf((u & signMask) | 0x7F7FFFFFu) : f;
}
float mul(float a, float b) {
    const uint32_t ua = bitsOf(a);
    const uint32_t ub = bitsOf(b);
    if ((ua & exponentMask) == 0 || (ub & exponentMask) == 0)
        return floatOf((ua ^ ub) & signMask);
    return finite(finite(a) * finite(b));
}
float add(float a, float b) {
    return finite(finite(a) + finite(b));
}
float quotient(float a, float b) {
    if ((bitsOf(b) & exponentMask) == 0)
        return floatOf(((bitsOf(a) ^ bitsOf(b)) & signMask) | 0x7F7FFFFFu);
    return finite(finite(a) / finite(b));
}
#endif

float squareRoot(float v) {
    float r;
    __asm__("sqrtss %1, %0" : "=x"(r) : "x"(v));
    return r;
}

struct Vec {
    float v[4];
};

Vec load(uint8_t* rdram, uint32_t address) {
    Vec out;
    __builtin_memcpy(&out, rdram + address, 16);
    return out;
}
void store(uint8_t* rdram, uint32_t address, const Vec& v) {
    __builtin_memcpy(rdram + address, &v, 16);
}

uint32_t arg(R5900Context* ctx, unsigned reg) {
    return ctx->gpr[reg].u32[0];
}
void leave(R5900Context* ctx) {
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

} // namespace

VX_GUEST_FUNCTION(guestStart) {
    vxkit::Guest g{rdram, ctx, runtime};
    for (;;) {
        g.write32(GUEST_COUNTER, g.read32(GUEST_COUNTER) + 1);
        if (g.loopTick(8)) {
            ctx->pc = GUEST__START;
            return;
        }
    }
}

// pow(x, y) for whole y from 0 up, doubles as bit patterns in a0, a1 and v0.
VX_GUEST_FUNCTION(guestPow) {
    const double x = __builtin_bit_cast(double, ctx->gpr[PS2_A0].u64[0]);
    const double y = __builtin_bit_cast(double, ctx->gpr[PS2_A1].u64[0]);
    double r = 1.0;
    for (int i = 0; i < static_cast<int>(y); ++i)
        r *= x;
    ctx->gpr[PS2_V0].u64[0] = __builtin_bit_cast(uint64_t, r);
    ctx->gpr[PS2_V0].u64[1] = 0;
    leave(ctx);
}

VX_GUEST_FUNCTION(guestFabs) {
    ctx->gpr[PS2_V0].u64[0] = ctx->gpr[PS2_A0].u64[0] & 0x7FFFFFFFFFFFFFFFull;
    ctx->gpr[PS2_V0].u64[1] = 0;
    leave(ctx);
}

// m0 = m1 x m2: row i of the result is the rows of m1 weighted by row i of m2.
VX_GUEST_FUNCTION(guestMulMatrix) {
    Vec m1[4];
    Vec m2[4];
    for (int i = 0; i < 4; ++i) {
        m1[i] = load(rdram, arg(ctx, PS2_A1) + 16 * i);
        m2[i] = load(rdram, arg(ctx, PS2_A2) + 16 * i);
    }
    for (int i = 0; i < 4; ++i) {
        Vec out;
        for (int lane = 0; lane < 4; ++lane) {
            float sum = mul(m1[0].v[lane], m2[i].v[0]);
            for (int j = 1; j < 4; ++j)
                sum = add(sum, mul(m1[j].v[lane], m2[i].v[j]));
            out.v[lane] = sum;
        }
        store(rdram, arg(ctx, PS2_A0) + 16 * i, out);
    }
    leave(ctx);
}

VX_GUEST_FUNCTION(guestApplyMatrix) {
    Vec m[4];
    for (int i = 0; i < 4; ++i)
        m[i] = load(rdram, arg(ctx, PS2_A1) + 16 * i);
    const Vec v = load(rdram, arg(ctx, PS2_A2));
    Vec out;
    for (int lane = 0; lane < 4; ++lane) {
        float sum = mul(m[0].v[lane], v.v[0]);
        for (int j = 1; j < 4; ++j)
            sum = add(sum, mul(m[j].v[lane], v.v[j]));
        out.v[lane] = sum;
    }
    store(rdram, arg(ctx, PS2_A0), out);
    leave(ctx);
}

// out = v1 x t + v2 x (1 - t)
VX_GUEST_FUNCTION(guestInterVector) {
    const Vec a = load(rdram, arg(ctx, PS2_A1));
    const Vec b = load(rdram, arg(ctx, PS2_A2));
    const float t = ctx->fpr[12].f;
    Vec out;
    for (int lane = 0; lane < 4; ++lane)
        out.v[lane] = add(mul(a.v[lane], t), mul(b.v[lane], add(1.0f, -t)));
    store(rdram, arg(ctx, PS2_A0), out);
    leave(ctx);
}

VX_GUEST_FUNCTION(guestNormalize) {
    const Vec v = load(rdram, arg(ctx, PS2_A1));
    const float length2 = add(add(mul(v.v[0], v.v[0]), mul(v.v[1], v.v[1])), mul(v.v[2], v.v[2]));
    const float scale = quotient(1.0f, squareRoot(length2));
    Vec out = v;
    for (int lane = 0; lane < 3; ++lane)
        out.v[lane] = mul(v.v[lane], scale);
#ifdef SELFTEST_NORMALIZE_X
    out.v[0] = SELFTEST_NORMALIZE_X;
#endif
    store(rdram, arg(ctx, PS2_A0), out);
    leave(ctx);
}

VX_GUEST_FUNCTION(guestInnerProduct) {
    const Vec a = load(rdram, arg(ctx, PS2_A0));
    const Vec b = load(rdram, arg(ctx, PS2_A1));
    ctx->fpr[0].f = add(add(mul(a.v[0], b.v[0]), mul(a.v[1], b.v[1])), mul(a.v[2], b.v[2]));
    leave(ctx);
}

VX_GUEST_FUNCTION(guestDivVector) {
    const Vec v = load(rdram, arg(ctx, PS2_A1));
    Vec out;
    for (int lane = 0; lane < 4; ++lane)
        out.v[lane] = quotient(v.v[lane], ctx->fpr[12].f);
    store(rdram, arg(ctx, PS2_A0), out);
    leave(ctx);
}

VX_GUEST_FUNCTION(guestDivVectorXyz) {
    const Vec v = load(rdram, arg(ctx, PS2_A1));
    Vec out = v;
    for (int lane = 0; lane < 3; ++lane)
        out.v[lane] = quotient(v.v[lane], ctx->fpr[12].f);
    store(rdram, arg(ctx, PS2_A0), out);
    leave(ctx);
}

// The 64-bit signed division of a0 by a1, as the host has it.
VX_GUEST_FUNCTION(guestDivdi3) {
    ctx->gpr[PS2_V0].s64[0] = ctx->gpr[PS2_A0].s64[0] / ctx->gpr[PS2_A1].s64[0];
    ctx->gpr[PS2_V0].u64[1] = 0;
    leave(ctx);
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x129000, {GUEST__START, &guestStart},
            {0x11C038, &guestPow}, {0x11B198, &guestFabs}, {0x127928, &guestMulMatrix},
            {0x1278F8, &guestApplyMatrix}, {0x127AE8, &guestInterVector},
            {0x1279B8, &guestNormalize}, {0x127990, &guestInnerProduct},
            {0x127AA8, &guestDivVector}, {0x127AC8, &guestDivVectorXyz}, {0x124498, &guestDivdi3})
