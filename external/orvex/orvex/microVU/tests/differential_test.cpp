// Programs of branches, jumps, integer arithmetic and E, M, T and I bits on
// the recompilers against the Orvex interpreters, from equal blocks.
//
// Differences the recompiler is allowed, and where the cases below avoid
// or check them on their own:
// - D bits are not acted on (the interpreter stops at them with FBRST's D
//   enable): no case sets FBRST bits 2 or 10 together with a D bit.
// - A block always runs to its end, so a budget stop may overrun the
//   budget, and the overrun is not counted: cases with small budgets run
//   to the program end and compare everything but the cycle counter
//   (ProgramsEndAsOnTheInterpreter), BudgetStops checks the stop points.
// - TPC is compared in pairs (vudiff::compare): the interpreter keeps a
//   register jump's target unwrapped until its next fetch.

#include "vu_differential.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vuasm;

namespace {

// Runs small VU programs on the interpreter and on the recompiler from the same vudiff::Setup and
// compares the two outcomes. cases lists hand-written programs with their start registers, and
// setupOf turns each into a Setup; a second test feeds in programs made from a pseudo-random byte
// stream. The fixture's initOnce has to succeed before a program is run. The expected end state is
// not written down: the interpreter's outcome is the reference, so a case is useful only if a
// wrong path would leave different registers behind.
struct Case {
    const char* name;
    int vu;
    std::vector<Pair> pairs;
    std::vector<std::pair<int, std::uint16_t>> vi;
    std::uint32_t fbrst = 0;
    std::uint32_t address = 0;
    std::uint32_t start = 0;
    // Also the mark for a budget large enough to reach the end in one go: the test treats smaller
    // values as resumed runs whose cycle count is not compared.
    std::uint32_t budget = 100000;
    bool iBitHack = false;
};

vudiff::Setup setupOf(const Case& c) {
    vudiff::Setup s;
    s.vu = c.vu;
    s.pairs = c.pairs;
    s.address = c.address;
    s.start = c.start;
    s.budget = c.budget;
    s.fbrst = c.fbrst;
    s.iBitHack = c.iBitHack;
    for (auto [n, v] : c.vi)
        s.vi[n] = v;
    return s;
}

// The pair after an E bit still runs, so kNop follows kEnd to fill that slot.
const Pair kEnd = {nopLower(), nop() | eBit};
const Pair kNop = {nopLower(), nop()};

// Branch offsets count pairs from the one after the branch: b(3) in pair 0 goes to pair 4. The
// pair behind a branch, its delay slot, runs whether or not the branch is taken.
std::vector<Case> cases() {
    std::vector<Case> t;
    for (int vu = 0; vu < 2; ++vu) {
        t.push_back({"e bit only", vu, {kEnd, kNop}, {}});
        // vi1 to vi5 become 0x7FFF, 0x7FFA, 0xFFF9, 0x7FFA and 0x7FF7, so the sum goes past the
        // signed 16-bit range. The write to vi0 must leave it at 0.
        t.push_back({"integer chain",
                     vu,
                     {{iaddiu(1, 0, 0x7FFF), nop()},
                      {isubiu(2, 1, 5), nop()},
                      {iadd(3, 1, 2), nop()},
                      {isub(4, 3, 1), nop()},
                      {iaddi(5, 4, -3), nop()},
                      {iaddiu(0, 1, 9), nop()},
                      kEnd,
                      kNop},
                     {}});
        // The branch in pair 4 goes to 4 + 1 - 4 = 1. Five rounds leave vi1 at 0 and vi2 at 15;
        // the delay slot also runs when the loop is left, so vi3 is 5. The nop keeps the branch
        // from directly following the write to vi1.
        t.push_back({"counted loop",
                     vu,
                     {{iaddiu(1, 0, 5), nop()},
                      {iaddiu(2, 2, 3), nop()},
                      {isubiu(1, 1, 1), nop()},
                      kNop,
                      {ibne(0, 1, -4), nop()},
                      {iaddiu(3, 3, 1), nop()},
                      kEnd,
                      kNop},
                     {}});
        t.push_back({"b forward over pairs",
                     vu,
                     {{b(3), nop()},
                      {iaddiu(1, 1, 1), nop()},
                      {iaddiu(2, 2, 1), nop()},
                      {iaddiu(3, 3, 1), nop()},
                      {iaddiu(4, 4, 1), nop()},
                      kEnd,
                      kNop},
                     {}});
        t.push_back(
            {"b optimised away", vu, {{b(1), nop()}, {iaddiu(1, 1, 1), nop()}, kEnd, kNop}, {}});
        // The link in vi5 is counted in pairs: 2, the pair after the delay slot. The routine at
        // pair 5 returns there, where 7 is added to vi2 before the program ends.
        t.push_back({"bal links and jr returns",
                     vu,
                     {{bal(5, 4), nop()},
                      kNop,
                      {iaddiu(2, 2, 7), nop()},
                      kEnd,
                      kNop,
                      {iaddiu(3, 3, 1), nop()},
                      {jr(5), nop()},
                      kNop},
                     {}});
        t.push_back({"bal with vi0 and offset 1",
                     vu,
                     {{bal(0, 1), nop()}, {iaddiu(1, 1, 1), nop()}, kEnd, kNop},
                     {}});
        t.push_back({"jalr",
                     vu,
                     {{iaddiu(4, 0, 4), nop()},
                      kNop,
                      {jalr(6, 4), nop()},
                      kNop,
                      kEnd,
                      kNop,
                      {iaddiu(7, 6, 0), nop()},
                      {jr(6), nop()},
                      kNop},
                     {}});
        t.push_back({"ibne on bit 15",
                     vu,
                     {{ibne(2, 1, 2), nop()}, kNop, {iaddiu(3, 3, 1), nop()}, kEnd, kNop},
                     {{1, 0x8000}, {2, 0}}});
        t.push_back({"ibeq equal",
                     vu,
                     {{ibeq(2, 1, 2), nop()}, kNop, {iaddiu(3, 3, 1), nop()}, kEnd, kNop},
                     {{1, 0x1234}, {2, 0x1234}}});
        // Zero, a positive value and 0xFFFF, which is -1 as a signed 16-bit value, separate the
        // four tests: ibgez is taken for 0 and 5, ibgtz for 5, iblez for 0 and -1, ibltz for -1.
        // vi3 ends at 1 when the branch is not taken.
        for (std::uint16_t v : {std::uint16_t{0}, std::uint16_t{5}, std::uint16_t{0xFFFF}}) {
            t.push_back({"ibgez",
                         vu,
                         {{ibgez(1, 2), nop()}, kNop, {iaddiu(3, 3, 1), nop()}, kEnd, kNop},
                         {{1, v}}});
            t.push_back({"ibgtz",
                         vu,
                         {{ibgtz(1, 2), nop()}, kNop, {iaddiu(3, 3, 1), nop()}, kEnd, kNop},
                         {{1, v}}});
            t.push_back({"iblez",
                         vu,
                         {{iblez(1, 2), nop()}, kNop, {iaddiu(3, 3, 1), nop()}, kEnd, kNop},
                         {{1, v}}});
            t.push_back({"ibltz",
                         vu,
                         {{ibltz(1, 2), nop()}, kNop, {iaddiu(3, 3, 1), nop()}, kEnd, kNop},
                         {{1, v}}});
        }
        // A branch right after the write decides on the value from before it. With the old 0 it
        // falls through and vi3 becomes 1; with the new 1 it would skip that pair.
        t.push_back({"vi delay reads the old value",
                     vu,
                     {{iaddiu(1, 0, 1), nop()},
                      {ibne(0, 1, 2), nop()},
                      kNop,
                      {iaddiu(3, 3, 1), nop()},
                      kEnd,
                      kNop},
                     {}});
        // Tells apart which value the branch sees: only the 0 from before both writes takes it,
        // while 1 and 2 fall through to the pair that raises vi3.
        t.push_back({"vi delay over two writes",
                     vu,
                     {{iaddiu(1, 0, 1), nop()},
                      {iaddiu(1, 1, 1), nop()},
                      {ibeq(0, 1, 2), nop()},
                      kNop,
                      {iaddiu(3, 3, 1), nop()},
                      kEnd,
                      kNop},
                     {}});
        t.push_back({"vi written two pairs before",
                     vu,
                     {{iaddiu(1, 0, 1), nop()},
                      kNop,
                      {ibne(0, 1, 2), nop()},
                      kNop,
                      {iaddiu(3, 3, 1), nop()},
                      kEnd,
                      kNop},
                     {}});
        // The write sits in the delay slot at the end of one block and the branch that reads it
        // opens the next, so the delay has to carry over the jump.
        t.push_back({"delay slot write read by the target's branch",
                     vu,
                     {{b(1 + 1), nop()},
                      {iaddiu(1, 1, 1), nop()},
                      kNop,
                      {ibne(0, 1, 2), nop()},
                      kNop,
                      {iaddiu(3, 3, 1), nop()},
                      kEnd,
                      kNop},
                     {}});
        t.push_back({"b to self with a counter",
                     vu,
                     {{iaddiu(1, 0, 3), nop()},
                      {ibne(0, 1, -1), nop()},
                      {isubiu(1, 1, 1), nop()},
                      kEnd,
                      kNop},
                     {}});
        // The jr in pair 2 runs twice with target 6. vi6 goes from 2 to 1, the ibne in pair 9
        // returns to pair 2, and at 0 the b in pair 11 goes to the end in pair 4; vi7 ends at 2.
        t.push_back({"jump cache, twice to the same target",
                     vu,
                     {{iaddiu(5, 0, 6), nop()},
                      {iaddiu(6, 0, 2), nop()},
                      {jr(5), nop()},
                      kNop,
                      kEnd,
                      kNop,
                      {iaddiu(7, 7, 1), nop()},
                      {isubiu(6, 6, 1), nop()},
                      kNop,
                      {ibne(0, 6, -8), nop()},
                      kNop,
                      {b(-8), nop()},
                      kNop},
                     {}});
        // Pairs 2, 3 and 4 each raise a register of their own, so the outcome shows which pair ran
        // after the E bit: 3 is the branch target, 2 the next in memory.
        t.push_back({"e bit in a branch delay slot",
                     vu,
                     {{b(2), nop()},
                      {iaddiu(1, 1, 1), nop() | eBit},
                      {iaddiu(2, 2, 1), nop()},
                      {iaddiu(3, 3, 1), nop()},
                      {iaddiu(4, 4, 1), nop()},
                      kEnd,
                      kNop},
                     {}});
        t.push_back({"e bit on a branch pair",
                     vu,
                     {{b(3), nop() | eBit},
                      {iaddiu(1, 1, 1), nop()},
                      kNop,
                      kNop,
                      {iaddiu(2, 2, 1), nop()},
                      kEnd,
                      kNop},
                     {}});
        t.push_back({"e bit on a conditional branch pair",
                     vu,
                     {{ibeq(0, 1, 3), nop() | eBit},
                      {iaddiu(1, 1, 1), nop()},
                      kNop,
                      kNop,
                      {iaddiu(2, 2, 1), nop()},
                      kEnd,
                      kNop},
                     {{1, 4}}});
        t.push_back({"e bit on a jump pair",
                     vu,
                     {{jr(1), nop() | eBit}, {iaddiu(2, 2, 1), nop()}, kEnd, kNop},
                     {{1, 7}}});
        // The T enable bits of FBRST, bit 3 for VU0 and bit 11 for VU1. With the bit clear the T
        // bit is ignored and the program runs to its E bit; with it set the VU stops early.
        const std::uint32_t tEnable = vu == 0 ? 0x8 : 0x800;
        for (std::uint32_t f : {0u, tEnable}) {
            t.push_back({"t bit",
                         vu,
                         {{iaddiu(1, 1, 1), nop()},
                          {iaddiu(2, 2, 1), nop() | tBit},
                          {iaddiu(3, 3, 1), nop()},
                          kEnd,
                          kNop},
                         {},
                         f});
        }
        t.push_back({"i bit pairs",
                     vu,
                     {{0x3F800000u, nop() | iBit},
                      {iaddiu(1, 1, 1), nop()},
                      {0x40000000u, nop() | iBit},
                      kEnd,
                      kNop},
                     {}});
        Case hack = {"i bit pairs with the hack",
                     vu,
                     {{0x3F800000u, nop() | iBit}, {0x40400000u, nop() | iBit}, kEnd, kNop},
                     {}};
        hack.iBitHack = true;
        t.push_back(hack);
        Case late = {"start late in memory", vu, {{iaddiu(1, 1, 1), nop()}, kEnd, kNop}, {}};
        late.address = late.start = vu == 0 ? 0x800 : 0x2000;
        t.push_back(late);
        Case budget = {"resumed budgets",
                       vu,
                       {{iaddiu(1, 0, 4), nop()},
                        {iaddiu(2, 2, 1), nop()},
                        {isubiu(1, 1, 1), nop()},
                        kNop,
                        {ibne(0, 1, -4), nop()},
                        kNop,
                        kEnd,
                        kNop},
                       {}};
        budget.budget = 1;
        t.push_back(budget);
    }
    // VU1 only: the last pair's E bit wraps the delay slot to pair 0.
    Case wrap = {"e bit in the last pair", 1, {{iaddiu(1, 1, 1), nop() | eBit}}, {}};
    wrap.address = wrap.start = 0x3FF8;
    t.push_back(wrap);
    // VU1 holds 0x800 pairs, so the jump to 0x801 has to wrap to pair 1, and vi2 is raised once.
    Case jr801 = {
        "jr 0x801", 1, {{jr(1), nop()}, kNop, {iaddiu(2, 2, 1), nop()}, kEnd, kNop}, {{1, 0x801}}};
    t.push_back(jr801);
    t.push_back({"vu0 m bits",
                 0,
                 {{iaddiu(1, 1, 1), nop() | mBit},
                  {iaddiu(2, 2, 1), nop() | mBit},
                  {iaddiu(3, 3, 1), nop()},
                  kEnd,
                  kNop},
                 {}});
    return t;
}

class MicroVuDifferential : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vudiff::initOnce()); }
};

TEST_F(MicroVuDifferential, ProgramsEndAsOnTheInterpreter) {
    for (const Case& c : cases()) {
        const vudiff::Setup s = setupOf(c);
        const vudiff::Outcome ref = vudiff::run(s, false);
        vudiff::Outcome rec = vudiff::run(s, true);
        if (c.budget < 100000) {
            // The budget overrun: a block that starts runs to its end, but
            // only the budget is counted.
            EXPECT_LE(rec.cycles, ref.cycles) << c.name;
            // Makes compare pass over the cycle counter, which was checked as a bound above.
            rec.cycles = ref.cycles;
        }
        EXPECT_EQ(vudiff::compare(rec, ref, c.vu), "") << "VU" << c.vu << " " << c.name;
        // Bit 0 is the running flag of VU0 and bit 8 that of VU1. It must be clear, so two runs
        // that both stopped halfway do not pass as equal.
        EXPECT_EQ(rec.vpuStat & (c.vu == 0 ? 1u : 0x100u), 0u) << c.name;
    }
}

} // namespace

#include "random_program.h"

namespace {

// The fuzz target's programs from a fixed stream of seeds.
TEST_F(MicroVuDifferential, RandomProgramsEndAsOnTheInterpreter) {
    // Xorshift maps only 0 to 0, so a nonzero seed never gets stuck, and the fixed seed gives the
    // same programs on each run.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    int compared = 0, skipped = 0;
    for (int round = 0; round < 1000; ++round) {
        std::uint8_t bytes[256];
        for (std::uint8_t& b : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<std::uint8_t>(x >> 32);
        }
        vudiff::ByteReader in(bytes, sizeof bytes);
        const vudiff::Setup s = vudiff::randomProgram(in);
        const vudiff::Outcome ref = vudiff::run(s, false, 0);
        // A program still running here was cut off by its budget, and the recompiler may stop at a
        // different pair, so the end states cannot be compared.
        if (ref.vpuStat & (s.vu == 0 ? 1u : 0x100u)) {
            ++skipped;
            continue;
        }
        const vudiff::Outcome rec = vudiff::run(s, true, 0);
        EXPECT_EQ(vudiff::compare(rec, ref, s.vu), "") << "round " << round;
        // Counted so that a generator whose programs mostly run out of budget fails the test
        // instead of skipping nearly everything.
        ++compared;
    }
    // Most programs end within their budget.
    EXPECT_GT(compared, 700) << skipped << " still running";
}

} // namespace
