// Cycle counts from the stall model and the pipelines: latencies, VF
// hazards by field, Q and P publication, the busy EFU and integer loads.

#include "orvex_rig.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvextest;
using namespace vuasm;

namespace {

// Fills the lower half of a pair, which comes first in the braces, wherever only the upper word
// matters.
constexpr uint32_t L = 0x8000033Cu;

// One instruction then the ending: the drain waits for its result, so the
// program takes 1 + latency cycles (3 when nothing is in flight).
TEST(VuTiming, ProgramLengthFollowsTheLatencyTable) {
    struct Case {
        const char* name;
        Pair pair;
        uint64_t cycles;
    };
    // DIV issues in cycle 1 and its result lands 7 cycles later, hence 8; ESIN gives 1 + 29 = 30.
    // IADD shows the floor of 3, its own pair and the two of the ending, and a WAITQ or WAITP with
    // nothing pending adds no stall. A latency changed in the model moves its row by the same
    // amount.
    const Case cases[] = {
        {"IADD", {iadd(1, 2, 3), nop()}, 3},         {"ADD", {L, add(XYZW, 1, 2, 3)}, 5},
        {"LQ", {lq(XYZW, 1, 0, 0), nop()}, 5},       {"ILW", {ilw(X, 1, 0, 0), nop()}, 5},
        {"DIV", {div(1, lx, 2, lx), nop()}, 8},      {"SQRT", {sqrt(2, lx), nop()}, 8},
        {"RSQRT", {rsqrt(1, lx, 2, lx), nop()}, 14}, {"ESADD", {esadd(1), nop()}, 12},
        {"ERSADD", {ersadd(1), nop()}, 19},          {"ELENG", {eleng(1), nop()}, 19},
        {"ERLENG", {erleng(1), nop()}, 25},          {"EATANxy", {eatanxy(1), nop()}, 55},
        {"EATANxz", {eatanxz(1), nop()}, 55},        {"ESUM", {esum(1), nop()}, 13},
        {"ESQRT", {esqrt(1, lx), nop()}, 13},        {"ERCPR", {ercpr(1, lx), nop()}, 13},
        {"ERSQRT", {ersqrt(1, lx), nop()}, 19},      {"ESIN", {esin(1, lx), nop()}, 30},
        {"EATAN", {eatan(1, lx), nop()}, 55},        {"EEXP", {eexp(1, lx), nop()}, 45},
        {"WAITQ alone", {waitq(), nop()}, 3},        {"WAITP alone", {waitp(), nop()}, 3},
    };
    for (const Case& c : cases)
        for (int unit = 0; unit < 2; ++unit) {
            SCOPED_TRACE(std::string(c.name) + (unit ? " (VU1)" : " (VU0)"));
            Rig rig(unit);
            rig.setVf(1, 1, 2, 3, 4);
            rig.setVf(2, 4, 1, 1, 1);
            EXPECT_EQ(rig.run(std::vector<Pair>{c.pair} + ending()), c.cycles);
        }
}

TEST(VuTiming, VfHazardsStallByRegisterAndField) {
    struct Case {
        const char* name;
        std::vector<Pair> pairs;
        uint64_t cycles;
    };
    // A reader of a pending field issues at cycle 5 instead of 2, so two dependent ADDs take 5 + 4
    // = 9 cycles and two independent ones 2 + 4 = 6. In the ILW row IBNE issues at 5 and the
    // ending takes 6 and 7. Data memory is zeroed, so ILW loads 0 and the branch falls through.
    const Case cases[] = {
        {"a reader of the written field waits", {{L, add(X, 1, 3, 3)}, {L, add(X, 2, 1, 1)}}, 9},
        {"an independent reader does not", {{L, add(X, 1, 3, 3)}, {L, add(X, 2, 4, 4)}}, 6},
        {"another field does not", {{L, add(X, 1, 3, 3)}, {L, add(Y, 2, 1, 1)}}, 6},
        {"VF0 never stalls", {{L, add(XYZW, 0, 3, 3)}, {L, add(XYZW, 2, 0, 0)}}, 6},
        {"an upper reader waits for a lower load",
         {{lq(XYZW, 3, 0, 0), nop()}, {L, add(X, 2, 3, 3)}},
         9},
        {"a lower store waits for an upper result",
         {{L, add(Z, 5, 3, 3)}, {sq(Z, 5, 0, 0), nop()}},
         9},
        {"ILW then IBNE on its register waits",
         {{ilw(X, 2, 0, 0), nop()}, {ibne(2, 0, 0), nop()}},
         7},
        {"IADD then IBNE does not", {{iadd(2, 1, 1), nop()}, {ibne(2, 0, 0), nop()}}, 4},
    };
    for (const Case& c : cases)
        for (int unit = 0; unit < 2; ++unit) {
            SCOPED_TRACE(std::string(c.name) + (unit ? " (VU1)" : " (VU0)"));
            Rig rig(unit);
            EXPECT_EQ(rig.run(c.pairs + ending()), c.cycles);
        }
}

TEST(VuTiming, QIsVisibleInTheWaitqStep) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        rig.setVf(1, 6, 0, 0, 0);
        rig.setVf(2, 3, 0, 0, 0);
        // DIV issues in cycle 1 and WAITQ holds its pair until cycle 8. The ADDq in that same pair
        // must already see the new Q, 6 / 3 = 2, and its own 4 cycles bring the run to 12.
        const uint64_t cycles = rig.run(
            std::vector<Pair>{{div(1, lx, 2, lx), nop()}, {waitq(), addq(X, 5, 0)}} + ending());
        EXPECT_EQ(rig.b().VF[5].f[0], 2.0f);
        EXPECT_EQ(cycles, 12u);
    }
}

TEST(VuTiming, ASecondDivWaitsForTheFirst) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        rig.setVf(1, 6, 8, 0, 0);
        rig.setVf(2, 3, 2, 0, 0);
        // The second DIV cannot issue in cycle 3: it is held until cycle 8, and 8 + 7 = 15. The
        // ADDq beside it reads Q after the first quotient is published and before the second, 8 /
        // 2 = 4, replaces it.
        const uint64_t cycles = rig.run(std::vector<Pair>{{div(1, lx, 2, lx), nop()},
                                                          {L, nop()},
                                                          {div(1, ly, 2, ly), addq(X, 5, 0)}} +
                                        ending());
        EXPECT_EQ(rig.b().VF[5].f[0], 2.0f); // the first quotient
        EXPECT_EQ(value(rig.b().VI[vuQ].u), 4.0f);
        EXPECT_EQ(cycles, 15u);
    }
}

TEST(VuTiming, ABusyEfuStartsTheNextOneCycleEarly) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        rig.setVf(1, 0.5f, 0.25f, 0, 0);
        rig.start(std::vector<Pair>{{esin(1, lx), nop()}, {esin(1, ly), nop()}} + ending());
        // A budget of 2 reaches the second ESIN, whose stall then carries the clock past the
        // budget, so P already holds the first result here.
        rig.resume(2);
        EXPECT_EQ(rig.b().efuStart, 29u);
        EXPECT_EQ(rig.b().efuLatency, 29u);
        const uint32_t first = rig.b().VI[vuP].u;
        rig.resume(1000);
        EXPECT_NE(first, 0u);
        EXPECT_NE(rig.b().VI[vuP].u, first);
        // Start 29 plus latency 29 gives 58; a start at cycle 30 would have given 59.
        EXPECT_EQ(rig.b().cycleCount, 58u);
    }
}

TEST(VuTiming, FssetBecomesVisibleFourCyclesLater) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        rig.b().VI[vuStatus].u = 0x30;
        // FSSET replaces only the sticky bits, so 0xFC0 joins the 0x30 already there. The FSAND in
        // the fourth pair still reads the old value, the one in the fifth pair the new.
        rig.run(std::vector<Pair>{{fsset(0xFC0), nop()},
                                  {L, nop()},
                                  {L, nop()},
                                  {fsand(1, 0xFFF), nop()},
                                  {fsand(2, 0xFFF), nop()}} +
                ending());
        EXPECT_EQ(rig.vi(1), 0x030u);
        EXPECT_EQ(rig.vi(2), 0xFF0u);
        EXPECT_EQ(rig.b().VI[vuStatus].u, 0xFF0u);
    }
}

TEST(VuTiming, TheEndWaitsForADivInFlight) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        rig.setVf(1, 6, 0, 0, 0);
        rig.setVf(2, 3, 0, 0, 0);
        // The E bit sits on the DIV itself, so the program is only two pairs long, yet the end
        // holds until 1 + 7 = 8.
        EXPECT_EQ(rig.run({{div(1, lx, 2, lx), nop() | eBit}, {L, nop()}}), 8u);
        EXPECT_EQ(value(rig.b().VI[vuQ].u), 2.0f);
        EXPECT_EQ(rig.b().fdivBusy, 0u);
    }
}

TEST(VuTiming, TheMacRegisterFollowsTheResultFourCyclesLater) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        rig.setVf(1, -1, 0, 0, 0);
        // With all sixteen mask bits set, FMAND copies the whole MAC register.
        rig.b().VI[2].u = 0xFFFF;
        rig.run(std::vector<Pair>{{L, add(X, 3, 1, 0)},
                                  {L, nop()},
                                  {L, nop()},
                                  {fmand(1, 2), nop()},
                                  {fmand(4, 2), nop()}} +
                ending());
        EXPECT_EQ(rig.vi(1), 0u);
        // -1 + 0 is negative in x, which is bit 7 of MAC.
        EXPECT_EQ(rig.vi(4), 0x0080u);
        EXPECT_EQ(rig.b().VI[vuMac].u, 0x0080u);
        EXPECT_EQ(rig.b().VI[vuStatus].u, 0x0082u); // S and its sticky copy
    }
}

} // namespace
