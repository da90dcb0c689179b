// What the instructions compute, with the flags they leave and the cycle at
// which the program has drained. Every program is one instruction pair
// followed by an E-bit pair and its delay slot, so an FMAC result (4 cycles)
// has landed at cycle 4, DIV at 7 and each EFU instruction at its latency.

#include "vu_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

using namespace vuasm;
using namespace vutest;

namespace {

// Runs single instruction pairs on a fresh Rig and compares registers, flags and cycle counts bit
// for bit. A FloatCase holds the starting state, the pair and the state expected after the program
// has ended and drained. The later tests cover what such a table cannot show: the moment a result
// lands, the cleaning of special float patterns, the loading of I, and multiply-add flags that
// depend on ACC. Registers are written directly before a run, and memory plays no part in the
// results checked.
struct FloatCase {
    const char* name;
    // Passed to Rig, which also sizes the memories by it. The EFU cases use unit 1.
    int unit;
    std::function<void(Rig&)> setup;
    // The lower word comes first: {L, add(...)} tests an upper instruction and {div(...), nop()} a
    // lower one.
    Pair pair;
    unsigned reg;         // VF register checked (0: none)
    // A destination mask with x as 8, y as 4, z as 2 and w as 1. Lanes outside it are not
    // compared.
    uint8_t lanes;        // lanes of reg checked
    // Indexed by lane, not packed: the ITOF4 case checks y, so its value stands second, after a
    // filler for x.
    uint32_t expected[4]; // bits of the checked lanes
    // Left empty when the case does not check Q, which differs from expecting a Q of 0.
    std::optional<uint32_t> q;
    std::optional<uint32_t> p;
    // Four groups of four bits, from the top O, U, S and Z, each with x as its highest bit. 0x0888
    // is therefore U, S and Z of x.
    uint32_t mac;
    uint32_t status;
    uint64_t cycle;
};

constexpr uint32_t L = 0x8000033Cu; // the lower no-op

// The rounding cases use operands for which rounding to nearest would differ. 0x33FFFFFF is just
// under 2^-23, the step above 1.0, so the nearest sum would be 0x3F800001, while truncation keeps
// 0x3F800000. Likewise 1/3 is 0x3EAAAAAB to nearest and 0x3EAAAAAA truncated.
const FloatCase floatCases[] = {
    {"ADD rounds toward zero",
     0,
     [](Rig& r) { r.setVfBits(1, 0x3F800000u, 0, 0, 0), r.setVfBits(2, 0x33FFFFFFu, 0, 0, 0); },
     {L, add(X, 3, 1, 2)},
     3,
     X,
     {0x3F800000u},
     {},
     {},
     0,
     0,
     4},
    {"DIV 1/3 rounds toward zero",
     0,
     [](Rig& r) { r.setVf(1, 1, 0, 0, 0), r.setVf(2, 3, 0, 0, 0); },
     {div(1, lx, 2, lx), nop()},
     0,
     0,
     {},
     0x3EAAAAAAu,
     {},
     0,
     0,
     7},
    {"ADD beyond the largest float sets O and OS",
     0,
     [](Rig& r) { r.setVf(1, 3e38f, 3e38f, 3e38f, 3e38f), r.setVf(2, 3e38f, 3e38f, 3e38f, 3e38f); },
     {L, add(XYZW, 3, 1, 2)},
     3,
     XYZW,
     {0x7F7FFFFFu, 0x7F7FFFFFu, 0x7F7FFFFFu, 0x7F7FFFFFu},
     {},
     {},
     0xF000,
     0x208,
     4},
    {"an infinity operand is the largest float",
     0,
     [](Rig& r) { r.setVfBits(1, 0x7F800000u, 0, 0, 0), r.setVfBits(2, 0, 0, 0, 0); },
     {L, add(X, 3, 1, 2)},
     3,
     X,
     {0x7F7FFFFFu},
     {},
     {},
     0,
     0,
     4},
    {"a denormal operand is zero",
     0,
     [](Rig& r) { r.setVfBits(1, 0x00000001u, 0, 0, 0), r.setVf(2, 1, 0, 0, 0); },
     {L, mul(X, 3, 1, 2)},
     3,
     X,
     {0},
     {},
     {},
     0x0008,
     0x041,
     4},
    {"MUL below the smallest normal gives U and Z",
     0,
     [](Rig& r) { r.setVf(1, 1e-20f, 0, 0, 0), r.setVf(2, 1e-20f, 0, 0, 0); },
     {L, mul(X, 3, 1, 2)},
     3,
     X,
     {0},
     {},
     {},
     0x0808,
     0x145,
     4},
    {"a negative underflow gives -0 with S",
     0,
     [](Rig& r) { r.setVf(1, -1e-20f, 0, 0, 0), r.setVf(2, 1e-20f, 0, 0, 0); },
     {L, mul(X, 3, 1, 2)},
     3,
     X,
     {0x80000000u},
     {},
     {},
     0x0888,
     0x1C7,
     4},
    {"MADD with an overflowing product sets only OS",
     0,
     [](Rig& r) {
         // Both factors are 2^64, so the product 2^128 overflows and is held at the largest float,
         // 2^128 - 2^104.
         r.setVfBits(1, 0x5F800000u, 0, 0, 0), r.setVfBits(2, 0x5F800000u, 0, 0, 0);
         // Adding this to the clamped product gives 2^127 - 2^104, which is 0x7EFFFFFE. An
         // unclamped product would give 2^127, 0x7F000000. The sum itself is in range, so MAC
         // stays 0 although OS is set.
         r.vu->acc[0] = 0xFF000000u; // -2^127
     },
     {L, madd(X, 3, 1, 2)},
     3,
     X,
     {0x7EFFFFFEu},
     {},
     {},
     0,
     0x200,
     4},
    {"ITOF0 of 0x7FFFFFFF rounds toward zero",
     0,
     [](Rig& r) { r.setVfBits(1, 0x7FFFFFFFu, 16, 0, 0); },
     {L, itof(0, X, 3, 1)},
     3,
     X,
     {0x4EFFFFFFu},
     {},
     {},
     0,
     0,
     4},
    {"ITOF4 scales by 1/16",
     0,
     [](Rig& r) { r.setVfBits(1, 0, 16, 0, 0); },
     {L, itof(4, Y, 3, 1)},
     3,
     Y,
     {0, 0x3F800000u},
     {},
     {},
     0,
     0,
     4},
    {"FTOI0 saturates",
     0,
     [](Rig& r) { r.setVf(1, 3e9f, -3e9f, -2.75f, 0); },
     {L, ftoi(0, XYZ, 3, 1)},
     3,
     XYZ,
     {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu},
     {},
     {},
     0,
     0,
     4},
    {"DIV 0/0 sets I",
     0,
     [](Rig& r) { r.setVf(1, 0, 0, 0, 0), r.setVf(2, 0, 0, 0, 0); },
     {div(1, lx, 2, lx), nop()},
     0,
     0,
     {},
     0x7F7FFFFFu,
     {},
     0,
     0x410,
     7},
    {"DIV 1/0 sets D",
     0,
     [](Rig& r) { r.setVf(1, 1, 0, 0, 0), r.setVf(2, 0, 0, 0, 0); },
     {div(1, lx, 2, lx), nop()},
     0,
     0,
     {},
     0x7F7FFFFFu,
     {},
     0,
     0x820,
     7},
    {"DIV 1/-0 is the negative largest float",
     0,
     [](Rig& r) { r.setVf(1, 1, 0, 0, 0), r.setVfBits(2, 0x80000000u, 0, 0, 0); },
     {div(1, lx, 2, lx), nop()},
     0,
     0,
     {},
     0xFF7FFFFFu,
     {},
     0,
     0x820,
     7},
    {"ESQRT of 4",
     1,
     [](Rig& r) { r.setVf(1, 4, 0, 0, 0); },
     {esqrt(1, lx), nop()},
     0,
     0,
     {},
     {},
     0x40000000u,
     0,
     0,
     12},
    {"ERCPR of 4",
     1,
     [](Rig& r) { r.setVf(1, 0, 4, 0, 0); },
     {ercpr(1, ly), nop()},
     0,
     0,
     {},
     {},
     0x3E800000u,
     0,
     0,
     12},
    {"ESADD of (1, 2, 3)",
     1,
     [](Rig& r) { r.setVf(1, 1, 2, 3, 100); },
     {esadd(1), nop()},
     0,
     0,
     {},
     {},
     0x41600000u,
     0,
     0,
     11},
    {"ESUM of (1, 2, 3, 4)",
     1,
     [](Rig& r) { r.setVf(1, 1, 2, 3, 4); },
     {esum(1), nop()},
     0,
     0,
     {},
     {},
     0x41200000u,
     0,
     0,
     12},
    {"EATAN of 1 is the series' constant pi/4",
     1,
     [](Rig& r) { r.setVf(1, 1, 0, 0, 0); },
     {eatan(1, lx), nop()},
     0,
     0,
     {},
     {},
     0x3F490FDBu,
     0,
     0,
     54},
    {"EEXP of 0",
     1,
     [](Rig& r) { r.setVf(1, 0, 0, 0, 0); },
     {eexp(1, lx), nop()},
     0,
     0,
     {},
     {},
     0x3F800000u,
     0,
     0,
     44},
};

TEST(VuExecution, FloatResultsFlagsAndCycles) {
    for (const FloatCase& c : floatCases) {
        SCOPED_TRACE(c.name);
        // A new Rig for each case matters because sticky status bits and registers would otherwise
        // carry over into the next one.
        Rig rig(c.unit);
        c.setup(rig);
        rig.run(std::vector<Pair>{c.pair} + ending());
        for (int lane = 0; lane < 4; ++lane) {
            // 8 >> lane turns the index into its mask bit: lane 0 (x) is 8 and lane 3 (w) is 1.
            if (c.reg != 0 && (c.lanes & (8 >> lane))) {
                // Registers hold raw bits, so -0 (0x80000000) and +0 count as different here,
                // which a float comparison would miss.
                EXPECT_EQ(rig.vu->vf[c.reg][lane], c.expected[lane]) << "lane " << lane;
            }
        }
        if (c.q) {
            EXPECT_EQ(rig.vu->q, *c.q);
        }
        if (c.p) {
            EXPECT_EQ(rig.vu->p, *c.p);
        }
        EXPECT_EQ(rig.vu->mac, c.mac);
        // Compared as a whole, so a flag set without cause fails as surely as a missing one.
        EXPECT_EQ(rig.vu->status, c.status);
        EXPECT_EQ(rig.vu->cycle, c.cycle);
        // Three pairs of 8 bytes each: the E-bit pair is at 8, its delay slot at 16, and the
        // program stops at 24, after the slot.
        EXPECT_EQ(rig.vu->tpc, 24u);
    }
}

// The three no-op pairs keep the E bit out of the first run. A program that ended there would be
// drained, and the state before landing could not be seen.
TEST(VuExecution, FlagsLandFourCyclesAfterTheirFmac) {
    Rig rig(0);
    rig.setVf(1, -3e38f, 0, 0, 0);
    rig.setVf(2, -3e38f, 0, 0, 0);
    rig.vu->status = 0x00F; // old ZSUO, replaced when the update lands
    rig.run(std::vector<Pair>{{L, add(X, 3, 1, 2)}, {L, nop()}, {L, nop()}, {L, nop()}} + ending(),
            3);
    EXPECT_EQ(rig.vu->cycle, 3u);
    EXPECT_EQ(rig.vu->mac, 0u);
    EXPECT_EQ(rig.vu->status, 0x00Fu);
    EXPECT_EQ(rig.vu->vf[3][0], 0u); // the result has not landed either
    // Continues from the stopped state, whereas run() would place a program again and start it
    // from its first pair. One more step reaches cycle 4, when the ADD issued at 0 lands.
    rig.resume(1);
    EXPECT_EQ(rig.vu->cycle, 4u);
    EXPECT_EQ(rig.vu->mac, 0x8080u);   // O and S of x
    // 0x008 | 0x002 | 0x200 | 0x080. The old Z and U are cleared, and they leave no sticky bits
    // behind, since those come from the landing update.
    EXPECT_EQ(rig.vu->status, 0x28Au); // O, S and their sticky bits
    EXPECT_EQ(rig.vu->vf[3][0], 0xFF7FFFFFu);
}

TEST(VuExecution, CleanVuFloatKeepsTheSignOfZeroAndInfinity) {
    // The largest denormal, with the sign set: the magnitude goes to zero and the sign stays.
    EXPECT_EQ(veskar2::cleanVuFloat(0x807FFFFFu), 0x80000000u);
    EXPECT_EQ(veskar2::cleanVuFloat(0x00000001u), 0u);
    EXPECT_EQ(veskar2::cleanVuFloat(0xFF800000u), 0xFF7FFFFFu);
    // A NaN is handled like an infinity: with the exponent all ones, the mantissa does not matter.
    EXPECT_EQ(veskar2::cleanVuFloat(0x7FC00000u), 0x7F7FFFFFu);
    EXPECT_EQ(veskar2::cleanVuFloat(0x3F800000u), 0x3F800000u);
}

} // namespace

namespace {

TEST(VuExecution, AnIBitPairLoadsICleanedAndSkipsItsLowerWord) {
    Rig rig(0);
    rig.setVf(1, 2, 0, 0, 0);
    // The lower word 3.0 is I's value, not an instruction; MULi reads it in
    // the next pair.
    rig.run(std::vector<Pair>{{0x40400000u, nop() | iBit}, {0x8000033Cu, muli(X, 3, 1)}} +
            ending());
    EXPECT_EQ(rig.vu->i, 0x40400000u);
    EXPECT_EQ(rig.vu->vf[3][0], bits(6));
    // A NaN pattern becomes the largest float of its sign; a denormal zero.
    rig.run(std::vector<Pair>{{0xFF800001u, nop() | iBit}} + ending(), 100, 0x40);
    EXPECT_EQ(rig.vu->i, 0xFF7FFFFFu);
    rig.run(std::vector<Pair>{{0x00000005u, nop() | iBit}} + ending(), 100, 0x80);
    EXPECT_EQ(rig.vu->i, 0u);
}

} // namespace

namespace {

// Multiply-add flags: Z and S describe the stored lanes, O the exact result.
TEST(VuExecution, MultiplyAddFlagsDescribeTheStoredLanes) {
    const float a = 1.1f;
    // The exact square lies about 0.12 of a last-place unit above this value, so the host's
    // rounding and truncation agree on it. Subtracting an unrounded product from ACC would leave a
    // tiny non-zero value instead of the zero these cases expect.
    const uint32_t product = bits(a * a);
    // Lanes left out of an initialiser are zero, so {bits(2.0f)} sets x alone.
    struct Case {
        const char* name;
        uint32_t word;
        uint32_t fs[4], ft[4], acc[4];
        // All three are compared, even those the instruction does not write; in VF3 these stay
        // zero.
        uint32_t lanes[3]; // x, y, z of the destination afterwards
        // Lanes outside the destination raise no flag: MSUBA on x and z expects 0x8 | 0x2 =
        // 0x000A, although y of ACC is zero too.
        uint32_t mac;
        bool toAcc = false;
    };
    const uint32_t big = 0x7F7FFFFFu, negBig = 0xFF7FFFFFu;
    // The MADD cases step through the signs: 1 + 2 * 3 = 7 sets nothing, 1 - 6 = -5 sets S, and -6
    // + 6 = 0 sets Z. OPMSUB has the same value in x, y and z, so its crossed lanes still give the
    // product in ACC.
    const Case cases[] = {
        {"MSUBA of the product ACC holds is +0 and zero",
         msuba(X | Z, 1, 2),
         {bits(a), 0, bits(a), 0},
         {bits(a), 0, bits(a), 0},
         {product, 0, product, 0},
         {0, 0, 0},
         0x000A,
         true},
        {"MADD to a positive value",
         madd(X, 3, 1, 2),
         {bits(2.0f)},
         {bits(3.0f)},
         {bits(1.0f)},
         {bits(7.0f)},
         0x0000},
        {"MADD to a negative value",
         madd(X, 3, 1, 2),
         {bits(2.0f)},
         {bits(-3.0f)},
         {bits(1.0f)},
         {bits(-5.0f)},
         0x0080},
        {"MADD to an exact zero",
         madd(X, 3, 1, 2),
         {bits(2.0f)},
         {bits(3.0f)},
         {bits(-6.0f)},
         {0},
         0x0008},
        {"MSUB past the largest float",
         msub(X, 3, 1, 2),
         {big},
         {bits(2.0f)},
         {negBig},
         {negBig},
         0x8080},
        {"MSUB of the product ACC holds",
         msub(Y, 3, 1, 2),
         {0, bits(a)},
         {0, bits(a)},
         {0, product},
         {0, 0},
         0x0004},
        {"OPMSUB of products ACC holds",
         opmsub(3, 1, 2),
         {bits(a), bits(a), bits(a), 0},
         {bits(a), bits(a), bits(a), 0},
         {product, product, product, 0},
         {0, 0, 0},
         0x000E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(0);
        rig.setVfBits(1, c.fs[0], c.fs[1], c.fs[2], c.fs[3]);
        rig.setVfBits(2, c.ft[0], c.ft[1], c.ft[2], c.ft[3]);
        // ACC has no setter in Rig, so its four lanes are copied in as raw bits.
        std::memcpy(rig.vu->acc, c.acc, sizeof c.acc);
        rig.run(std::vector<Pair>{{L, c.word}} + ending());
        // MSUBA writes its result back to ACC, and the other cases write VF3. The pointer is read
        // after the run, so it sees the landed values.
        const uint32_t* out = c.toAcc ? rig.vu->acc : rig.vu->vf[3];
        for (int lane = 0; lane < 3; ++lane)
            EXPECT_EQ(out[lane], c.lanes[lane]) << "lane " << lane;
        EXPECT_EQ(rig.vu->mac, c.mac);
    }
}

} // namespace
