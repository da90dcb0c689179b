// The semantics routines of the generated code, against values worked out
// by hand from the MIPS III and R5900 instruction descriptions.

#include "mipxlate_guest.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds a float from its exact bit pattern; memcpy does this without breaking the aliasing rules,
// and infinities and denormals can be written as hex.
float bitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
// Comparing patterns is stricter than comparing floats: 0.0f == -0.0f holds, while their bits, 0
// and 0x80000000, differ.
uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Gives each test a context of its own, since the framework builds a new fixture per test. Word 0
// is the lowest 32 bits of a register in both setWords and words.
struct Context : testing::Test {
    R5900Context ctx;
    void setWords(unsigned r, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
        ctx.gpr[r].u32[0] = w0, ctx.gpr[r].u32[1] = w1, ctx.gpr[r].u32[2] = w2,
        ctx.gpr[r].u32[3] = w3;
    }
    std::vector<uint32_t> words(unsigned r) const {
        return {ctx.gpr[r].u32[0], ctx.gpr[r].u32[1], ctx.gpr[r].u32[2], ctx.gpr[r].u32[3]};
    }
};

} // namespace

// A zero divisor does not trap: the remainder is the dividend and the quotient is -1, or 1 for a
// negative dividend. INT32_MIN / -1 does not fit in 32 bits and is undefined in C++, so the
// routine has to handle it apart; the quotient wraps to INT32_MIN.
TEST(Semantics, SignedDivisionCorners) {
    struct Case {
        int32_t n, d, q, r;
    } const cases[] = {
        {7, 2, 3, 1},  {-7, 2, -3, -1}, {7, -2, -3, 1},
        {5, 0, -1, 5}, {-5, 0, 1, -5},  {INT32_MIN, -1, INT32_MIN, 0},
    };
    for (const Case& c : cases) {
        int32_t q, r;
        mxDivideSigned(c.n, c.d, q, r);
        EXPECT_EQ(q, c.q) << c.n << "/" << c.d;
        EXPECT_EQ(r, c.r) << c.n << "%" << c.d;
    }
    uint32_t q, r;
    mxDivideUnsigned(9, 0, q, r);
    EXPECT_EQ(q, 0xFFFFFFFFu);
    EXPECT_EQ(r, 9u);
}

TEST_F(Context, MultiplyWritesHiLoAndRd) {
    ctx.gpr[4].s64[0] = INT32_MIN;
    ctx.gpr[5].s64[0] = 2;
    // The product 0xFFFFFFFF00000000 is split into words, each sign-extended to 64 bits: LO gets 0
    // and HI gets all ones. The second argument picks the HI/LO pair, the third the destination.
    mxMult(&ctx, 0, 6, 4, 5); // -2^32
    EXPECT_EQ(ctx.lo[0], 0u);
    EXPECT_EQ(ctx.hi[0], ~0ull);
    EXPECT_EQ(ctx.gpr[6].u64[0], 0u);
    ctx.gpr[4].u64[0] = 0xFFFFFFFFu;
    // Even the unsigned product has its halves sign-extended: the high word 0xFFFFFFFE becomes
    // 0xFFFFFFFFFFFFFFFE in HI.
    mxMultu(&ctx, 1, 7, 4, 4); // (2^32-1)^2 = 0xFFFFFFFE00000001
    EXPECT_EQ(ctx.lo[1], 1u);
    EXPECT_EQ(ctx.hi[1], 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(ctx.gpr[7].u64[0], 1u);
    // MADD adds to HI:LO: 1 + 3*4 = 13.
    ctx.lo[0] = 1, ctx.hi[0] = 0;
    ctx.gpr[4].s64[0] = 3, ctx.gpr[5].s64[0] = 4;
    mxMadd(&ctx, 0, 0, 4, 5);
    EXPECT_EQ(ctx.lo[0], 13u);
    EXPECT_EQ(ctx.hi[0], 0u);
}

// The byte is the address's offset in a little-endian word. For mxLwlValue at 0, the one memory
// byte 0x11 goes to the top of the register and BBCCDD stays; for mxLwrValue at 1, 443322 fills
// the bottom and AA stays.
TEST(Semantics, UnalignedMerges) {
    const uint32_t mem = 0x44332211u, reg = 0xAABBCCDDu;
    struct Case {
        uint32_t (*fn)(uint32_t, uint32_t, unsigned);
        unsigned byte;
        uint32_t expected;
    } const cases[] = {
        {mxLwlValue, 0, 0x11BBCCDDu}, {mxLwlValue, 3, 0x44332211u}, {mxLwrValue, 0, 0x44332211u},
        {mxLwrValue, 1, 0xAA443322u}, {mxLwrValue, 3, 0xAABBCC44u}, {mxSwlValue, 0, 0x443322AAu},
        {mxSwlValue, 3, 0xAABBCCDDu}, {mxSwrValue, 0, 0xAABBCCDDu}, {mxSwrValue, 1, 0xBBCCDD11u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.fn(reg, mem, c.byte), c.expected) << c.byte;
    // The doubleword forms at offsets 0 and 7 move the whole value.
    const uint64_t m64 = 0x8877665544332211ull, r64 = 0x0123456789ABCDEFull;
    EXPECT_EQ(mxLdlValue(r64, m64, 7), m64);
    EXPECT_EQ(mxLdrValue(r64, m64, 0), m64);
    EXPECT_EQ(mxLdlValue(r64, m64, 0), 0x1123456789ABCDEFull);
    // At offset 1 the register moves up one byte, its top byte 01 drops out, and memory keeps its
    // lowest byte 11.
    EXPECT_EQ(mxSdrValue(r64, m64, 1), 0x23456789ABCDEF11ull);
    // At offset 0 just the register's top byte, 01, is stored, over the lowest byte of memory.
    EXPECT_EQ(mxSdlValue(r64, m64, 0), 0x8877665544332201ull);
}

TEST(Semantics, ConsoleFloatRules) {
    const float max = bitsFloat(0x7F7FFFFFu);
    const float inf = bitsFloat(0x7F800000u);
    const float denormal = bitsFloat(0x00000001u);
    // The host sum overflows to infinity, which must come out as the largest finite value.
    EXPECT_EQ(floatBits(mxAdd(max, max)), 0x7F7FFFFFu);
    EXPECT_EQ(floatBits(mxMul(-max, 2.0f)), 0xFF7FFFFFu);
    // Here the infinity is an operand, so it must be read as the largest finite value before the
    // addition.
    EXPECT_EQ(floatBits(mxAdd(inf, 0.0f)), 0x7F7FFFFFu);
    EXPECT_EQ(floatBits(mxMul(denormal, 1.0f)), 0u);
    // 0x00800000 is the smallest normal float; half of it is a denormal, which becomes a zero that
    // keeps its sign, as the next line shows.
    EXPECT_EQ(floatBits(mxMul(bitsFloat(0x00800000u), 0.5f)), 0u); // underflow to zero
    EXPECT_EQ(floatBits(mxMul(bitsFloat(0x80800000u), 0.5f)), 0x80000000u);
    EXPECT_EQ(floatBits(mxDiv(1.0f, 0.0f)), 0x7F7FFFFFu);
    EXPECT_EQ(floatBits(mxDiv(-1.0f, 0.0f)), 0xFF7FFFFFu);
    // The root is taken of the magnitude, so a negative operand gives 2 and not a NaN.
    EXPECT_EQ(mxSqrt(-4.0f), 2.0f);
    EXPECT_EQ(mxRsqrt(1.0f, 4.0f), 0.5f);
    EXPECT_EQ(mxMadd(1.0f, 2.0f, 3.0f), 7.0f);
    // 3e9 is beyond the int32 range and saturates, where a plain C++ cast would be undefined;
    // values in range are cut toward zero.
    EXPECT_EQ(mxFloatToInt(3e9f), 0x7FFFFFFF);
    EXPECT_EQ(mxFloatToInt(-3e9f), INT32_MIN);
    EXPECT_EQ(mxFloatToInt(-2.5f), -2);
    EXPECT_EQ(floatBits(mxNeg(0.0f)), 0x80000000u);
}

// Every exponent of both signs, with the mantissas at the edges and a spread
// between them, against the rule as it reads: an all-ones exponent gives the
// largest magnitude of its sign, a zero exponent a zero of its sign, and
// every other value stays as it is.
TEST(Semantics, FloatOperandsAndResultsFollowTheRuleForEveryExponent) {
    std::vector<uint32_t> mantissas = {0u, 1u, 2u, 0x3FFFFFu, 0x400000u, 0x7FFFFEu, 0x7FFFFFu};
    // The unsigned product wraps, which gives the same pseudo-random values on every run, until
    // the list holds 64 mantissas.
    for (uint32_t m = 0x1234567u; mantissas.size() < 64; m = m * 1103515245u + 12345u)
        mantissas.push_back(m & 0x7FFFFFu);
    for (uint32_t sign : {0u, 0x80000000u})
        for (uint32_t exponent = 0; exponent < 256; ++exponent)
            for (uint32_t mantissa : mantissas) {
                const uint32_t u = sign | exponent << 23 | mantissa;
                const uint32_t expected = exponent == 255 ? (sign | 0x7F7FFFFFu)
                                          : exponent == 0 ? sign
                                                          : u;
                // The bits are compared because exponent 255 with a nonzero mantissa is a NaN,
                // which is unequal even to itself.
                ASSERT_EQ(floatBits(mxOperand(bitsFloat(u))), expected) << std::hex << u;
                ASSERT_EQ(floatBits(mxResult(bitsFloat(u))), expected) << std::hex << u;
            }
}

TEST_F(Context, MmiLaneOperations) {
    setWords(4, 0x7FFFFFFFu, 1u, 0x80000000u, 5u);
    setWords(5, 1u, 2u, 0xFFFFFFFFu, 7u);
    // Lane 0 would pass the top of the signed range and lane 2, 0x80000000 + -1, the bottom, so
    // both stay at the limit; the others add normally.
    mxMmi<MX_PADDSW>(&ctx, 6, 4, 5);
    EXPECT_EQ(words(6), (std::vector<uint32_t>{0x7FFFFFFFu, 3u, 0x80000000u, 12u}));
    // The low two words of both sources interleave, register 5 first: 5[0], 4[0], 5[1], 4[1].
    mxMmi<MX_PEXTLW>(&ctx, 6, 4, 5);
    EXPECT_EQ(words(6), (std::vector<uint32_t>{1u, 0x7FFFFFFFu, 2u, 1u}));
    mxMmi<MX_PCPYLD>(&ctx, 6, 4, 5);
    EXPECT_EQ(words(6), (std::vector<uint32_t>{1u, 2u, 0x7FFFFFFFu, 1u}));
    // The comparison is signed: 0x80000000 is the smallest value and not greater than -1, so lane
    // 2 gives 0.
    mxMmi<MX_PCGTW>(&ctx, 6, 4, 5);
    EXPECT_EQ(words(6), (std::vector<uint32_t>{~0u, 0u, 0u, 0u}));
    // Halfwords: PPACH keeps the even ones, rt low, rs high.
    setWords(4, 0x00020001u, 0x00040003u, 0x00060005u, 0x00080007u);
    setWords(5, 0x000B000Au, 0x000D000Cu, 0x000F000Eu, 0x00110010u);
    mxMmi<MX_PPACH>(&ctx, 6, 4, 5);
    EXPECT_EQ(words(6),
              (std::vector<uint32_t>{0x000C000Au, 0x0010000Eu, 0x00030001u, 0x00070005u}));
    mxMmi<MX_PEXCW>(&ctx, 6, 0, 5);
    EXPECT_EQ(words(6),
              (std::vector<uint32_t>{0x000B000Au, 0x000F000Eu, 0x000D000Cu, 0x00110010u}));
    // Saturating bytes.
    setWords(4, 0x7F7F80FFu, 0, 0, 0);
    setWords(5, 0x01FF8001u, 0, 0, 0);
    // From the low byte up: -1 + 1 = 0, -128 + -128 stops at 0x80, 127 + -1 = 0x7E, and 127 + 1
    // stops at 0x7F.
    mxMmi<MX_PADDSB>(&ctx, 6, 4, 5);
    EXPECT_EQ(ctx.gpr[6].u32[0], 0x7F7E8000u);
    // The same bytes taken as unsigned: the lower three sums pass 255 and stop at 0xFF, while 0x7F
    // + 0x01 = 0x80 fits.
    mxMmi<MX_PADDUB>(&ctx, 6, 4, 5);
    EXPECT_EQ(ctx.gpr[6].u32[0], 0x80FFFFFFu);
    // A destination that is also a source.
    setWords(4, 1, 2, 3, 4);
    // The low three words rotate and the top one stays. A routine that wrote lanes before it had
    // read them all would lose the first word.
    mxMmi<MX_PROT3W>(&ctx, 4, 0, 4);
    EXPECT_EQ(words(4), (std::vector<uint32_t>{2, 3, 1, 4}));
}

TEST_F(Context, LeadingSignBitsAndFunnelShift) {
    setWords(4, 1u, 0xFFFFFFFFu, 0xAAAAAAAAu, 0xBBBBBBBBu);
    setWords(6, 0, 0, 0xC0FFEEu, 0xC0FFEEu);
    // The count leaves out the sign bit itself: 1 has 31 leading zeros and gives 30, and all ones
    // gives 31. The upper two words of the destination must survive.
    mxMmi<MX_PLZCW>(&ctx, 6, 4, 0);
    EXPECT_EQ(words(6), (std::vector<uint32_t>{30u, 31u, 0xC0FFEEu, 0xC0FFEEu}));
    setWords(4, 0x03020100u, 0x07060504u, 0x0B0A0908u, 0x0F0E0D0Cu);
    setWords(5, 0x13121110u, 0x17161514u, 0x1B1A1918u, 0x1F1E1D1Cu);
    // The shift amount is held in bits, so one byte is 8. Registers 4 and 5 form one 32-byte value
    // with 5 at the bottom; moved down one byte, it gives 11 to 1F and then 00 from register 4.
    ctx.sa = 8; // MTSAB 1
    mxMmi<MX_QFSRV>(&ctx, 6, 4, 5);
    EXPECT_EQ(words(6),
              (std::vector<uint32_t>{0x14131211u, 0x18171615u, 0x1C1B1A19u, 0x001F1E1Du}));
}

TEST_F(Context, MmiMultiplyAccumulate) {
    setWords(4, 3u, 0u, 0xFFFFFFFEu, 0u); // 3 and -2
    setWords(5, 4u, 0u, 5u, 0u);
    // Words 0 and 2 are multiplied, 3 * 4 and -2 * 5, and each 64-bit product also goes to its
    // HI/LO pair, so HI of the second holds the sign of -10.
    mxPmulWord(&ctx, 6, 4, 5, 0, false);
    EXPECT_EQ(ctx.gpr[6].s64[0], 12);
    EXPECT_EQ(ctx.gpr[6].s64[1], -10);
    EXPECT_EQ(ctx.lo[0], 12u);
    EXPECT_EQ(ctx.hi[1], ~0ull);
    // This adds to the HI/LO values the call above left: 12 + 12 and -10 - 10.
    mxPmulWord(&ctx, 6, 4, 5, 1, false); // + again
    EXPECT_EQ(ctx.gpr[6].s64[0], 24);
    EXPECT_EQ(ctx.gpr[6].s64[1], -20);
    // PMFHL.LW gathers the low words of LO and HI.
    mxPmfhl(&ctx, 7, 0);
    EXPECT_EQ(words(7), (std::vector<uint32_t>{24u, 0u, static_cast<uint32_t>(-20), ~0u}));
    // PMULTH and PHMADH on halfwords.
    setWords(4, 0x00030002u, 0x00050004u, 0, 0);
    setWords(5, 0x00070006u, 0xFFFF0008u, 0, 0);
    // Neighbouring signed halfword products are added in pairs; 0xFFFF counts as -1, so the second
    // pair is 4 * 8 + 5 * -1 = 27.
    mxPhmHalf(&ctx, 8, 4, 5, false);
    EXPECT_EQ(ctx.gpr[8].u32[0], 2u * 6 + 3u * 7);
    EXPECT_EQ(ctx.gpr[8].s32[1], 4 * 8 - 5);
}

TEST_F(Context, VuMacroArithmetic) {
    auto setVf = [&](unsigned r, float x, float y, float z, float w) {
        ctx.vf[r].f[0] = x, ctx.vf[r].f[1] = y, ctx.vf[r].f[2] = z, ctx.vf[r].f[3] = w;
    };
    setVf(1, 1, 2, 3, 4);
    setVf(2, 4, 5, 6, 7);
    setVf(3, 0, 0, 0, 0);
    // The mask has x in its highest bit and w in its lowest, so 0xA selects x and z; y and w keep
    // the zeros set above.
    mxVuArith<MX_VU_ADD, MX_VU_FT, false>(&ctx, 0xA, 3, 1, 2, 0); // .xz
    EXPECT_EQ(ctx.vf[3].f[0], 5.0f);
    EXPECT_EQ(ctx.vf[3].f[1], 0.0f);
    EXPECT_EQ(ctx.vf[3].f[2], 9.0f);
    EXPECT_EQ(ctx.vf[3].f[3], 0.0f);
    // The last argument picks the lane of the second source that is used for all lanes: z is 3 * 7
    // = 21.
    mxVuArith<MX_VU_MUL, MX_VU_BC, false>(&ctx, 0xF, 3, 1, 2, 3); // * ft.w
    EXPECT_EQ(ctx.vf[3].f[2], 21.0f);
    // The cross product through VOPMULA and VOPMSUB: (1,2,3) x (4,5,6).
    mxVuOuter(&ctx, 0, 1, 2, true);
    mxVuOuter(&ctx, 4, 2, 1, false);
    EXPECT_EQ(ctx.vf[4].f[0], -3.0f);
    EXPECT_EQ(ctx.vf[4].f[1], 6.0f);
    EXPECT_EQ(ctx.vf[4].f[2], -3.0f);
    // VF0 is never written.
    mxVuArith<MX_VU_ADD, MX_VU_FT, false>(&ctx, 0xF, 0, 1, 2, 0);
    EXPECT_EQ(ctx.vf[0].f[3], 0.0f);
    // Fixed point both ways, and the clip judgement.
    setVf(5, 1.5f, -2.25f, 0, 0);
    // The last argument is the number of fraction bits: 1.5 * 16 = 24 and -2.25 * 16 = -36.
    mxVuFtoi(&ctx, 0xC, 6, 5, 4);
    EXPECT_EQ(ctx.vf[6].s32[0], 24);
    EXPECT_EQ(ctx.vf[6].s32[1], -36);
    mxVuItof(&ctx, 0xC, 7, 6, 4);
    EXPECT_EQ(ctx.vf[7].f[0], 1.5f);
    EXPECT_EQ(ctx.vf[7].f[1], -2.25f);
    setVf(8, 2, -2, 0.5f, 1);
    ctx.vuClip = 0;
    // Each lane has a bit for above +|w| and one for below -|w|, x first. With w = 1, x = 2 sets
    // bit 0 and y = -2 sets bit 3, which makes 0x9.
    mxVuClip(&ctx, 8, 8);
    EXPECT_EQ(ctx.vuClip, 0x9u);
    // The numbers after the context come as register and lane pairs: vf1 lane 3 is 4 and vf1 lane
    // 1 is 2.
    mxVuDiv(&ctx, 1, 3, 1, 1, 0); // Q = 4 / 2
    EXPECT_EQ(ctx.vuQ, 2.0f);
    mxVuDiv(&ctx, 1, 3, 0, 0, 0); // Q = 4 / VF0.x saturates
    EXPECT_EQ(floatBits(ctx.vuQ), 0x7F7FFFFFu);
}

// A started thread's context holds zeros in VF0; every read still sees the
// constant (0, 0, 0, 1).
TEST_F(Context, Vf0ReadsAsTheConstantWhateverTheContextHolds) {
    auto lanes = [&](unsigned r) {
        return std::vector<float>{ctx.vf[r].f[0], ctx.vf[r].f[1], ctx.vf[r].f[2], ctx.vf[r].f[3]};
    };
    using V = std::vector<float>;
    // Neither value matches the constant: 0 is wrong for w and 7 for every lane, so a routine that
    // read the stored register would fail.
    for (float held : {0.0f, 7.0f}) {
        for (int i = 0; i < 4; ++i)
            ctx.vf[0].f[i] = held;
        for (int i = 0; i < 4; ++i)
            ctx.vf[2].f[i] = 2.0f + static_cast<float>(i);
        mxVuArith<MX_VU_ADD, MX_VU_FT, false>(&ctx, 0xF, 1, 0, 0, 0);
        EXPECT_EQ(lanes(1), (V{0, 0, 0, 2})) << held;
        mxVuArith<MX_VU_MUL, MX_VU_BC, false>(&ctx, 0xF, 1, 2, 0, 3); // * vf0.w
        EXPECT_EQ(lanes(1), (V{2, 3, 4, 5})) << held;
        // The lanes move down by one and x wraps round to w, so the constant's 1 lands in z.
        mxVuMove(&ctx, 0xF, 1, 0, 1); // VMR32
        EXPECT_EQ(lanes(1), (V{0, 0, 1, 0})) << held;
        mxVuOuter(&ctx, 0, 0, 2, true); // VOPMULA: (0,0,0) x (2,3,4)
        EXPECT_EQ(ctx.vuAcc.f[0], 0.0f) << held;
        // With no fraction bits, the 1.0 in w converts to the integer 1.
        mxVuFtoi(&ctx, 0xF, 1, 0, 0);
        EXPECT_EQ(ctx.vf[1].s32[3], 1) << held;
        mxVuItof(&ctx, 0xF, 1, 0, 0);
        // 0x3F800000 taken as an integer: 1065353216.0
        EXPECT_EQ(floatBits(ctx.vf[1].f[3]), 0x4E7E0000u) << held;
        mxVuDiv(&ctx, 2, 0, 0, 3, 0); // Q = vf2.x / vf0.w
        EXPECT_EQ(ctx.vuQ, 2.0f) << held;
        mxVuDiv(&ctx, 0, 0, 0, 3, 1); // Q = sqrt(vf0.w)
        EXPECT_EQ(ctx.vuQ, 1.0f) << held;
        ctx.vuClip = 0;
        // 2, 3 and 4 are all above 1, which sets the three upper-limit bits 0, 2 and 4: 0x15.
        mxVuClip(&ctx, 2, 0); // against |vf0.w| = 1
        EXPECT_EQ(ctx.vuClip, 0x15u) << held;
        // R keeps the 23 mantissa bits under the exponent of 1.0; the mantissa of 1.0 is zero, so
        // R is 0x3F800000.
        mxVuRandom(&ctx, 0, 0, 0, 3, 2); // VRINIT from vf0.w
        EXPECT_EQ(ctx.vuR.u32[0], 0x3F800000u) << held;
        EXPECT_EQ(mxVf(&ctx, 0).u32[3], 0x3F800000u) << held;
        EXPECT_EQ(ctx.vf[0].f[3], held); // and VF0 itself is never written
    }
}

TEST_F(Context, VuIntegerAndControlRegisters) {
    ctx.vi[1] = 5, ctx.vi[2] = 7;
    mxViArith(&ctx, 3, 1, 2, 0, 0);
    EXPECT_EQ(ctx.vi[3], 12);
    // VIADDI vi4, vi1, -1: imm5 0x1F in bits 6-10.
    mxViArith(&ctx, 0, 1, 4, 2, 0x1Fu << 6);
    // The five-bit immediate is signed, so 0x1F is -1 and 5 - 1 = 4.
    EXPECT_EQ(ctx.vi[4], 4);
    mxViArith(&ctx, 0, 1, 0, 2, 0x1u << 6); // VI0 stays 0
    EXPECT_EQ(ctx.vi[0], 0);
    // Control register 21 takes the raw bits, with no conversion from integer to float.
    mxCtc2(&ctx, 21, floatBits(3.0f));
    EXPECT_EQ(ctx.vuI, 3.0f);
    EXPECT_EQ(mxCfc2(&ctx, 2), 7u);
    // Of the 32 bits written, R keeps the low 23 below 0x3F800000, which gives 0x3FFFFFFF; reading
    // it back returns those 23 bits alone.
    mxCtc2(&ctx, 20, 0xFFFFFFFFu);
    EXPECT_EQ(ctx.vuR.u32[3], 0x3FFFFFFFu);
    EXPECT_EQ(mxCfc2(&ctx, 20), 0x7FFFFFu);
}

namespace {

// A read service that faults, remembering what the exception entry would
// see.
struct FaultRecord {
    uint8_t inDelaySlot = 0;
    uint32_t branchPc = 0;
    uint32_t pc = 0;
} lastFault;

// The record must be taken first, because the lines after it clear the flag and move pc as an
// exception entry would.
uint32_t faultingRead32(PS2Runtime*, uint8_t*, R5900Context* ctx, uint32_t) {
    lastFault = {ctx->inDelaySlot, ctx->branchPc, ctx->pc};
    ctx->inDelaySlot = 0;
    ctx->pc = 0x80000080u;
    return 0;
}

} // namespace

// Address 0x30000000 lies outside RDRAM and so goes to the read service. The last field of MxGuest
// is 0, or the address of the branch whose delay slot holds the load.
TEST(Semantics, ServiceFaultsKnowTheirDelaySlot) {
    Ps2HostApi api{};
    api.read32 = &faultingRead32;
    R5900Context ctx;
    uint8_t rdram[16] = {};
    uint32_t v = 0;
    // Outside a delay slot: pc names the load, no delay-slot flag.
    const MxGuest plain{rdram, &ctx, nullptr, &api, 0};
    EXPECT_FALSE(mxLoad32(plain, 0x100010u, 0x30000000u, v));
    EXPECT_EQ(lastFault.pc, 0x100010u);
    EXPECT_EQ(lastFault.inDelaySlot, 0);
    // In the delay slot of the branch at 0x100020.
    const MxGuest slot{rdram, &ctx, nullptr, &api, 0x100020u};
    // The load is at 0x100024, the word after the branch, so the service must see the flag and the
    // branch address already in the context.
    EXPECT_FALSE(mxLoad32(slot, 0x100024u, 0x30000000u, v));
    EXPECT_EQ(lastFault.inDelaySlot, 1);
    EXPECT_EQ(lastFault.branchPc, 0x100020u);
    // The service cleared the flag, and the load must not leave it set afterwards, or a later
    // fault would be taken for one in a delay slot.
    EXPECT_EQ(ctx.inDelaySlot, 0);
    // The fast path stays in RDRAM and touches neither.
    ctx.pc = 0x1234;
    // Offset 8 plus four bytes fits in the 16-byte array. The odd pc value set above would be
    // overwritten if this path stored the load's address.
    EXPECT_TRUE(mxLoad32(slot, 0x100024u, 8u, v));
    EXPECT_EQ(ctx.pc, 0x1234u);
}
