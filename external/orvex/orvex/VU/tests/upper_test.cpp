// Upper instructions and the float and flag rules, hand-worked, with the
// clamp switches on and off: one table, run on both engines.

#include "orvex_rig.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cstdint>
#include <optional>

using namespace orvextest;
using namespace vuasm;

namespace {

using Quad = std::array<uint32_t, 4>;
// Bit patterns rather than floats, so the table can tell -0 from +0 and hold infinities and
// denormals exactly.
constexpr uint32_t one = 0x3F800000u, two = 0x40000000u, fmax = 0x7F7FFFFFu, inf = 0x7F800000u;
constexpr uint32_t nzero = 0x80000000u;
// VF numbers end at 31, so these two cannot collide with a destination register.
constexpr unsigned toAcc = 32, toClip = 33;

// One row runs one instruction with fs in VF1, ft in VF2 and acc in ACC. Rows are filled by
// position, so a new member belongs at the end with a default; put anywhere else, it shifts the
// values of the existing rows.
struct UpperCase {
    const char* name;
    uint32_t word;
    Quad fs, ft, acc;
    unsigned where; // VF number, toAcc or toClip
    Quad expected;
    // Four bits for each flag, Z lowest, then S, U and O; within each group x is the high bit and
    // w the low one. 0x0808 is thus U and Z of x.
    std::optional<uint32_t> mac; // newMac afterwards
    // Z is 1, S 2, U 4 and O 8, each set when at least one field raises it: MAC 0xD040 has O in x,
    // y and w and S in y, so status is 0xA.
    std::optional<uint32_t> status;
    // With these defaults an infinite operand is clamped on both engines. A vu0Clamp of 0 lets it
    // through, even on VU1, where a vu1Clamp of 1 then limits just the result: inf + 1 stores
    // FLT_MAX but still raises O.
    int vu0Clamp = -1, vu1Clamp = 1;
    std::optional<Quad> expectedVu1 = {}; // where the engines differ
    std::optional<uint32_t> macVu1 = {};
    // Matters to the empty-mask row: 0xDEAD in all four fields must survive an ADD that selects no
    // field.
    uint32_t preset = 0; // the fields of VF3 before the run
};

// The square of 1e-30 is 1e-60, far below the smallest normal float of about 1.2e-38, so the
// product underflows although both operands are normal.
const float tiny = 1e-30f;
const uint32_t tinyBits = bits(tiny), negTinyBits = bits(-tiny);
// (1 + 2^-12) squared is 1 + 2^-11 + 2^-24, and the last term is below one float step of 2^-23. A
// product rounded before the add loses it, so taking away 1 leaves exactly 1/2048; a fused
// multiply-add would keep it.
const uint32_t nearOne = bits(1.0f + 1.0f / 4096.0f);

// In the ADDx row ft.x is both read and overwritten: y must be 2 + 10 = 12, where the freshly
// stored 11 would give 13. OPMSUB likewise needs the old fs.x, 5 - 1 * 5 = 0 in z. OPMULA leaves
// the w bits of the preset MAC, 0x1111, and these alone bring status to 15. ITOF0 of 0x7FFFFFFF
// has to stay below 2^31, which rounding to nearest would reach. An infinity minus itself is 0
// because the operands are clamped first; unclamped it would be a NaN.
const UpperCase upperCases[] = {
    {"FLT_MAX + FLT_MAX stores FLT_MAX and sets O",
     add(X, 3, 1, 2),
     {fmax, 0, 0, 0},
     {fmax, 0, 0, 0},
     {},
     3,
     {fmax, 0, 0, 0},
     0x8000,
     8},
    {"an underflowing product stores 0 and sets Z and U",
     mul(X, 3, 1, 2),
     {tinyBits, 0, 0, 0},
     {tinyBits, 0, 0, 0},
     {},
     3,
     {0, 0, 0, 0},
     0x0808,
     5},
    {"a negative underflow sets Z, S and U",
     mul(X, 3, 1, 2),
     {negTinyBits, 0, 0, 0},
     {tinyBits, 0, 0, 0},
     {},
     3,
     {nzero, 0, 0, 0},
     0x0888,
     7},
    {"overflowing products set O on each field they fill",
     mul(XYZW, 3, 1, 2),
     {bits(1e30f), bits(1e30f), one, fmax},
     {bits(1e30f), bits(-1e30f), one, two},
     {},
     3,
     {fmax, 0xFF7FFFFFu, one, fmax},
     0xD040,
     0xA},
    {"underflowing products set U, a denormal operand only Z",
     mul(XYZW, 3, 1, 2),
     {bits(1e-20f), bits(-1e-20f), 0x00800000u, one},
     {bits(1e-20f), bits(1e-20f), bits(0.5f), 0x00000010u},
     {},
     3,
     {0, nzero, 0, 0},
     0x0E4F,
     7},
    {"MADD past FLT_MAX sets O",
     madd(X, 3, 1, 2),
     {fmax, 0, 0, 0},
     {two, 0, 0, 0},
     {fmax, 0, 0, 0},
     3,
     {fmax, 0, 0, 0},
     0x8000,
     8},
    {"an infinity passes unclamped and sets O",
     add(X, 3, 1, 2),
     {inf, 0, 0, 0},
     {one, 0, 0, 0},
     {},
     3,
     {inf, 0, 0, 0},
     0x8000,
     8,
     0,
     0},
    {"the VU1 result clamps with clampVu1 alone",
     add(X, 3, 1, 2),
     {inf, 0, 0, 0},
     {one, 0, 0, 0},
     {},
     3,
     {inf, 0, 0, 0},
     0x8000,
     8,
     0,
     1,
     Quad{fmax, 0, 0, 0}},
    {"a clamped infinite operand is FLT_MAX",
     add(X, 3, 1, 2),
     {inf, 0, 0, 0},
     {one, 0, 0, 0},
     {},
     3,
     {fmax, 0, 0, 0},
     0x0000,
     0},
    {"a denormal operand is a signed zero",
     add(XY, 3, 1, 2),
     {0x00000001u, 0x80000001u, 0, 0},
     {nzero, nzero, 0, 0},
     {},
     3,
     {0, nzero, 0, 0},
     0x004C,
     3},
    {"-1 times 0 is -0 with Z and S",
     mul(X, 3, 1, 2),
     {bits(-1.0f), 0, 0, 0},
     {0, 0, 0, 0},
     {},
     3,
     {nzero, 0, 0, 0},
     0x0088,
     3},
    {"a register minus itself is +0",
     sub(XYZW, 3, 1, 1),
     {one, bits(-2.5f), two, inf},
     {},
     {},
     3,
     {0, 0, 0, 0},
     0x000F,
     1},
    {"an empty mask clears MAC and status",
     add(0, 3, 1, 2),
     {one, one, one, one},
     {one, one, one, one},
     {},
     3,
     {0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD},
     0,
     0,
     -1,
     1,
     {},
     {},
     0xDEAD},
    {"ADD into VF0 flags but stores nothing",
     add(XYZW, 0, 1, 2),
     {bits(-1.0f), one, one, one},
     {0, bits(-1.0f), one, one},
     {},
     0,
     {0, 0, 0, one},
     0x0084,
     3},
    {"ADDx with fd = ft uses the old ft.x",
     addbc(lx, XYZW, 2, 1, 2),
     {one, two, bits(3.0f), bits(4.0f)},
     {bits(10.0f), bits(20.0f), bits(30.0f), bits(40.0f)},
     {},
     2,
     {bits(11.0f), bits(12.0f), bits(13.0f), bits(14.0f)},
     0,
     0},
    {"MADD rounds the product first",
     madd(X, 3, 1, 2),
     {nearOne, 0, 0, 0},
     {nearOne, 0, 0, 0},
     {bits(-1.0f), 0, 0, 0},
     3,
     {bits(1.0f / 2048.0f), 0, 0, 0},
     0,
     0},
    {"MSUBi takes I",
     msubi(XY, 3, 1),
     {two, bits(3.0f), 0, 0},
     {},
     {bits(20.0f), bits(16.0f), 0, 0},
     3,
     {bits(0.0f), bits(-14.0f), 0, 0},
     0x0048,
     3},
    {"OPMULA keeps ACC.w and the w MAC bits",
     opmula(1, 2),
     {one, two, bits(3.0f), 0},
     {bits(4.0f), bits(5.0f), bits(6.0f), 0},
     {0, 0, 0, bits(9.0f)},
     toAcc,
     {bits(12.0f), bits(12.0f), bits(5.0f), bits(9.0f)},
     0x1111,
     15},
    {"OPMSUB with fd = fs",
     opmsub(1, 1, 2),
     {one, two, bits(3.0f), bits(7.0f)},
     {bits(4.0f), bits(5.0f), bits(6.0f), 0},
     {bits(12.0f), bits(13.0f), bits(5.0f), 0},
     1,
     {0, one, 0, bits(7.0f)},
     0x111B,
     15},
    {"MAX of zeros is +0, of negatives the nearer",
     max(XYZW, 3, 1, 2),
     {nzero, 0, bits(-1.0f), inf},
     {0, nzero, bits(-2.0f), fmax},
     {},
     3,
     {0, 0, bits(-1.0f), inf},
     0x5555,
     0x5},
    {"MINI of zeros is -0, of negatives the farther",
     mini(XYZW, 3, 1, 2),
     {nzero, 0, bits(-1.0f), inf},
     {0, nzero, bits(-2.0f), fmax},
     {},
     3,
     {nzero, nzero, bits(-2.0f), fmax},
     0x5555,
     0x5},
    {"MAX into VF0 does nothing",
     max(XYZW, 0, 1, 2),
     {one, one, one, one},
     {two, two, two, two},
     {},
     0,
     {0, 0, 0, one},
     0x5555,
     0x5},
    {"FTOI0 saturates and truncates",
     ftoi(0, XYZW, 3, 1),
     {bits(2147483648.0f), bits(-2147483648.0f), bits(-1.99f), 0xFFC00000u},
     {},
     {},
     3,
     {0x7FFFFFFFu, 0x80000000u, static_cast<uint32_t>(-1), 0x80000000u},
     0x5555,
     0x5},
    {"FTOI4 and FTOI15 scale first",
     ftoi(4, XY, 3, 1),
     {bits(1.5f), bits(-0.0625f), 0, 0},
     {},
     {},
     3,
     {24, static_cast<uint32_t>(-1), 0, 0},
     0x5555,
     0x5},
    {"FTOI15 of 1.0", ftoi(15, X, 3, 1), {one, 0, 0, 0}, {}, {}, 3, {32768, 0, 0, 0}, 0x5555, 0x5},
    {"ITOF0 rounds toward zero",
     itof(0, X, 3, 1),
     {0x7FFFFFFFu, 0, 0, 0},
     {},
     {},
     3,
     {0x4EFFFFFFu, 0, 0, 0},
     0x5555,
     0x5},
    {"ITOF4 of 24", itof(4, X, 3, 1), {24, 0, 0, 0}, {}, {}, 3, {bits(1.5f), 0, 0, 0}, 0x5555, 0x5},
    {"ITOF12 and ITOF15",
     itof(12, XY, 3, 1),
     {4096, static_cast<uint32_t>(-8192), 0, 0},
     {},
     {},
     3,
     {one, bits(-2.0f), 0, 0},
     0x5555,
     0x5},
    {"ABS keeps a NaN's fraction",
     abs(XY, 3, 1),
     {0xFFC00000u, bits(-2.0f), 0, 0},
     {},
     {},
     3,
     {0x7FC00000u, two, 0, 0},
     0x5555,
     0x5},
    {"ABS into VF0 does nothing",
     abs(XYZW, 0, 1),
     {nzero, nzero, nzero, nzero},
     {},
     {},
     0,
     {0, 0, 0, one},
     0x5555,
     0x5},
    {"CLIP against a zero bound",
     clip(1, 2),
     {one, bits(-1.0f), nzero, 0},
     {0, 0, 0, 0},
     {},
     toClip,
     {0x09, 0, 0, 0},
     0x5555,
     0x5},
    {"CLIP: equal is not outside",
     clip(1, 2),
     {two, bits(-3.0f), bits(0.5f), 0},
     {0, 0, 0, two},
     {},
     toClip,
     {0x08, 0, 0, 0},
     0x5555,
     0x5},
    {"CLIP: denormal coordinates are inside a zero bound",
     clip(1, 2),
     {0x00000001u, 0x80000001u, 0, 0},
     {0, 0, 0, 0x00000005u},
     {},
     toClip,
     {0, 0, 0, 0},
     0x5555,
     0x5},
};

TEST(VuUpper, HandWorkedCases) {
    for (const UpperCase& c : upperCases) {
        for (int unit = 0; unit < 2; ++unit) {
            SCOPED_TRACE(std::string(c.name) + (unit ? " (VU1)" : " (VU0)"));
            Rig rig(unit, c.vu0Clamp, c.vu1Clamp);
            rig.setVfBits(1, c.fs[0], c.fs[1], c.fs[2], c.fs[3]);
            rig.setVfBits(2, c.ft[0], c.ft[1], c.ft[2], c.ft[3]);
            rig.setVfBits(3, c.preset, c.preset, c.preset, c.preset);
            std::memcpy(rig.b().ACC.u, c.acc.data(), 16);
            // MSUBi multiplies by this value: 20 - 2 * 10 = 0 and 16 - 3 * 10 = -14.
            rig.b().VI[vuI].u = bits(10.0f);
            rig.b().VI[vuQ].u = bits(3.0f);
            // Instructions that do not touch the flags must leave these presets alone. The two do
            // not agree, as a MAC of 0x5555 would derive status 15, so a status still at 5 also
            // shows that nothing was recomputed.
            rig.b().newMac = 0x5555;
            rig.b().newStatus = 0x5;
            // CLIP shifts earlier judgements up, so a zero start leaves just the six new bits to
            // compare.
            rig.b().newClip = 0;
            // The NOPs of the ending leave newMac, newStatus and newClip as the tested instruction
            // set them, so they can be read after the run.
            rig.run(std::vector<Pair>{{nopLower(), c.word}} + ending());
            Quad got;
            if (c.where == toAcc)
                std::memcpy(got.data(), rig.b().ACC.u, 16);
            else if (c.where == toClip)
                got = {rig.b().newClip, 0, 0, 0};
            else
                std::memcpy(got.data(), rig.b().VF[c.where].u, 16);
            const Quad& want = unit == 1 && c.expectedVu1 ? *c.expectedVu1 : c.expected;
            // Compared as bits, since as floats -0 equals +0 and a NaN equals nothing.
            for (int f = 0; f < 4; ++f)
                EXPECT_EQ(got[f], want[f]) << "field " << f << std::hex << " got " << got[f];
            if (c.mac) {
                EXPECT_EQ(rig.b().newMac, unit == 1 && c.macVu1 ? *c.macVu1 : *c.mac);
            }
            if (c.status) {
                EXPECT_EQ(rig.b().newStatus, *c.status);
            }
        }
    }
}

TEST(VuFlagRules, OperandRule) {
    struct Case {
        uint32_t in;
        bool clamp;
        uint32_t out;
    };
    // Denormals become a zero of the same sign whether clamp is on or off. The switch decides only
    // infinities and NaNs, which turn into FLT_MAX with the operand's sign: 0xFF800000 becomes
    // 0xFF7FFFFF.
    const Case cases[] = {
        {0x00000001u, false, 0},
        {0x00000001u, true, 0},
        {0x80000001u, false, nzero},
        {0x80000001u, true, nzero},
        {inf, true, fmax},
        {0x7FC00000u, true, fmax},
        {0xFF800000u, true, 0xFF7FFFFFu},
        {inf, false, inf},
        {0x7FC00000u, false, 0x7FC00000u},
        {one, true, one},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalizeOperand(c.in, c.clamp), c.out) << std::hex << c.in << " " << c.clamp;
}

TEST(VuFlagRules, ResultRuleTouchesOnlyItsField) {
    Rig rig(1);
    VuRegisterBlock& b = rig.b();
    // All bits start set, so a change to another field would show. The y field owns 0x4444, and -0
    // leaves Z and S there, giving 0xBBFF.
    b.newMac = 0xFFFF;
    EXPECT_EQ(flagResultY(b, -0.0f), nzero);
    EXPECT_EQ(b.newMac, (0xFFFFu & ~0x4444u) | 0x0044u);
    b.newMac = 0;
    EXPECT_EQ(flagResultW(b, -value(inf)), 0xFF7FFFFFu); // VU1 block, clampVu1 on
    EXPECT_EQ(b.newMac, 0x1010u);
    b.newMac = 0;
    // A denormal result counts as an underflow and sets U with Z, unlike a denormal operand, which
    // sets Z alone in the table above.
    EXPECT_EQ(flagResultX(b, value(0x00000010u)), 0u);
    EXPECT_EQ(b.newMac, 0x0808u);
    clearMacZ(b);
    EXPECT_EQ(b.newMac, 0x0808u);
    // The Z in clearMacZ is the z field, not the zero flag: 0x2222 is cleared, while the x bits
    // 0x0808 stayed.
    b.newMac = 0x2222;
    clearMacZ(b);
    EXPECT_EQ(b.newMac, 0u);
    b.newMac = 0x0080;
    b.newStatus = 0x30;
    // Status is rebuilt from MAC, not merged into: the old 0x30 is gone and only S remains.
    EXPECT_EQ(statusFromMac(b), 2u);
    EXPECT_EQ(b.newStatus, 2u);
}

TEST(VuFlagRules, FourClipJudgementsAreKept) {
    Rig rig(1);
    // Judgements j1..j5: +x, -x, +y, -y, +z of a unit bound.
    rig.setVf(2, 0, 0, 0, 1.0f);
    rig.setVf(10, 2, 0, 0, 0);
    rig.setVf(11, -2, 0, 0, 0);
    rig.setVf(12, 0, 2, 0, 0);
    rig.setVf(13, 0, -2, 0, 0);
    rig.setVf(14, 0, 0, 2, 0);
    std::vector<Pair> program;
    for (unsigned r = 10; r < 14; ++r)
        program.push_back({nopLower(), clip(r, 2)});
    rig.run(program + ending());
    // Each judgement is six bits wide and pushes the older ones up by six, so after four the first
    // sits at bit 18.
    EXPECT_EQ(rig.b().newClip, 0x01u << 18 | 0x02u << 12 | 0x04u << 6 | 0x08u);
    Rig again(1);
    again.setVf(2, 0, 0, 0, 1.0f);
    again.setVf(10, 2, 0, 0, 0);
    again.setVf(11, -2, 0, 0, 0);
    again.setVf(12, 0, 2, 0, 0);
    again.setVf(13, 0, -2, 0, 0);
    again.setVf(14, 0, 0, 2, 0);
    // The program still holds the first four CLIPs. The fifth pushes the first judgement, 0x01,
    // out of the 24 bits instead of leaving it at bit 24.
    program.push_back({nopLower(), clip(14, 2)});
    again.run(program + ending());
    EXPECT_EQ(again.b().newClip, 0x02u << 18 | 0x04u << 12 | 0x08u << 6 | 0x10u);
    EXPECT_EQ(again.b().VI[vuClip].u, again.b().newClip);
}

} // namespace

namespace {

// The visible MAC and status registers after the flag pipeline, sticky bits
// included, for results the arithmetic mode has already saturated or flushed.
TEST(VuFlagRules, SaturatedAndFlushedResultsReachTheVisibleFlags) {
    struct Case {
        const char* name;
        Quad fs, ft;
        uint32_t mac, status;
    };
    // The sticky copies sit six bits above the flags: overflow has 0xA and 0xA << 6 = 0x280,
    // together 0x28A; underflow has 7 and 0x1C0, together 0x1C7.
    const Case cases[] = {
        {"overflow",
         {bits(1e30f), bits(1e30f), one, fmax},
         {bits(1e30f), bits(-1e30f), one, two},
         0xD040,
         0x28A},
        {"underflow",
         {bits(1e-20f), bits(-1e-20f), 0x00800000u, one},
         {bits(1e-20f), bits(1e-20f), bits(0.5f), 0x00000010u},
         0x0E4F,
         0x1C7},
    };
    for (const Case& c : cases)
        for (int unit = 0; unit < 2; ++unit) {
            SCOPED_TRACE(std::string(c.name) + (unit ? " (VU1)" : " (VU0)"));
            Rig rig(unit);
            rig.setVfBits(1, c.fs[0], c.fs[1], c.fs[2], c.fs[3]);
            rig.setVfBits(2, c.ft[0], c.ft[1], c.ft[2], c.ft[3]);
            // The two pairs of the ending are shorter than the four-cycle flag delay, so the
            // visible registers match only if the end drains the pipeline.
            rig.run(std::vector<Pair>{{nopLower(), mul(XYZW, 3, 1, 2)}} + ending());
            EXPECT_EQ(rig.b().VI[vuMac].u, c.mac);
            EXPECT_EQ(rig.b().VI[vuStatus].u, c.status);
        }
}

} // namespace
