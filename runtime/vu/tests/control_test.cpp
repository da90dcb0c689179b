// Program control: the E bit, D and T stops, branches and their delay
// slots, the wrap at the end of micro memory, the VI backup that conditional
// branches read, reserved words and overflows, budgets and the decode cache.

#include "vu_rig.h"

#include "runtime/memory/ps2_memory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vuasm;
using namespace vutest;

namespace {

// Filler lower word, used where only the upper half of a pair or the slot it takes up matters.
constexpr uint32_t L = 0x8000033Cu;

// One program with the state expected once it has stopped. Addresses are in bytes at eight per
// pair, so a tpc of 24 means the program stopped before its fourth pair.
struct ControlCase {
    const char* name;
    int unit;
    // Runs before the enable bits are set and before the program is loaded and started, so it can
    // preset registers or place code elsewhere in micro memory.
    std::function<void(Rig&)> setup;
    std::vector<Pair> program;
    uint32_t start;
    bool dEnable, tEnable;
    uint32_t tpc;
    uint64_t cycle;
    bool dStopped, tStopped;
    std::function<void(Rig&)> check;
};

// Stands in for both setup and check in cases that need neither.
void none(Rig&) {}

// Where nothing stalls, the expected cycle equals the number of pairs run, so it also proves that
// no skipped pair was executed. ending() adds two pairs: one filler pair plus ending() stops at 24
// after 3 cycles.
const ControlCase controlCases[] = {
    {"the E bit's delay slot runs, the pair after it does not",
     0,
     none,
     {{iaddiu(1, 0, 1), nop() | eBit}, {iaddiu(2, 0, 2), nop()}, {iaddiu(3, 0, 3), nop()}},
     0,
     false,
     false,
     16,
     2,
     false,
     false,
     [](Rig& r) {
         EXPECT_EQ(r.vu->vi[1], 1);
         EXPECT_EQ(r.vu->vi[2], 2);
         // Both the pair with the E bit and its delay slot have run by now; the third pair would
         // have left 3 here.
         EXPECT_EQ(r.vu->vi[3], 0);
     }},
    {"a D bit with its enable clear does nothing", 0, none,
     std::vector<Pair>{{L, nop() | dBit}} + ending(), 0, false, true, 24, 3, false, false, none},
    {"a D bit with its enable set ends after its pair", 0, none,
     std::vector<Pair>{{L, nop() | dBit}} + ending(), 0, true, false, 8, 1, true, false, none},
    {"a T bit with its enable set ends after its pair", 1, none,
     std::vector<Pair>{{L, nop() | tBit}} + ending(), 0, false, true, 8, 1, false, true, none},
    {"a D bit on a branch pair ends after the delay slot",
     0,
     none,
     {{b(2), nop() | dBit},
      {iaddiu(1, 0, 1), nop()},
      {iaddiu(2, 0, 2), nop()},
      {iaddiu(3, 0, 3), nop()}},
     0,
     true,
     false,
     24,
     2,
     true,
     false,
     [](Rig& r) {
         // The branch at 0 counts from its delay slot at 8, so b(2) leads to 8 + 2 * 8 = 24. The
         // delay slot runs and sets VI1, and the stop then leaves tpc at the target with the pair
         // there not yet run.
         EXPECT_EQ(r.vu->vi[1], 1);
         EXPECT_EQ(r.vu->vi[2], 0);
         EXPECT_EQ(r.vu->vi[3], 0);
     }},
    {"E with a T request on a branch pair drops the request",
     1,
     none,
     {{b(2), nop() | tBit | eBit}, {L, nop()}, {L, nop()}, {L, nop()}},
     0,
     false,
     true,
     24,
     2,
     false,
     false,
     none},
    {"a branch in a delay slot passes control to its own target",
     0,
     none,
     {{b(4), nop()},
      {b(6), nop()},
      {iaddiu(1, 0, 1), nop()},
      {L, nop()},
      {L, nop()},
      {iaddiu(2, 0, 2), nop()},
      {L, nop()},
      {L, nop()},
      {iaddiu(3, 0, 3), nop() | eBit},
      {L, nop()}},
     0,
     false,
     false,
     80,
     5,
     false,
     false,
     [](Rig& r) {
         // The second branch, at 8, replaces the first one's target of 40. The pair at 16 becomes
         // its delay slot and sets VI1, then control goes to 16 + 6 * 8 = 64. VI2 stays 0 because
         // the pair at 40 is never reached, and the five cycles are pairs 0, 1, 2, 8 and 9.
         EXPECT_EQ(r.vu->vi[1], 1);
         EXPECT_EQ(r.vu->vi[2], 0);
         EXPECT_EQ(r.vu->vi[3], 3);
     }},
    {"the last pair of micro memory is followed by address 0",
     0,
     [](Rig& r) { place(r.micro.data(), 0, ending()); },
     {{iaddiu(1, 0, 5), nop()}},
     0xFF8,
     false,
     false,
     16,
     3,
     false,
     false,
     [](Rig& r) { EXPECT_EQ(r.vu->vi[1], 5); }},
    // IBEQ right after an IADDI that changed VI1 compares VI1's old value.
    {"a conditional branch reads the VI backup",
     0,
     [](Rig& r) { r.vu->vi[1] = 5, r.vu->vi[2] = 5; },
     {{iaddi(1, 1, 1), nop()},
      {ibeq(2, 1, 2), nop()},
      {L, nop()},
      {iaddiu(4, 0, 9), nop()},
      {L, nop() | eBit},
      {L, nop()}},
     0,
     false,
     false,
     48,
     5,
     false,
     false,
     [](Rig& r) {
         // The new value did land in VI1; only the comparison used the old one. The taken branch
         // skips the pair at 24 that would set VI4, hence 5 cycles here against 6 in the next
         // case.
         EXPECT_EQ(r.vu->vi[1], 6);
         EXPECT_EQ(r.vu->vi[4], 0); // taken: 5 == 5
     }},
    {"without the backup the new value would have been equal",
     0,
     [](Rig& r) { r.vu->vi[1] = 5, r.vu->vi[2] = 6; },
     {{iaddi(1, 1, 1), nop()},
      {ibeq(2, 1, 2), nop()},
      {L, nop()},
      {iaddiu(4, 0, 9), nop()},
      {L, nop() | eBit},
      {L, nop()}},
     0,
     false,
     false,
     48,
     6,
     false,
     false,
     [](Rig& r) { EXPECT_EQ(r.vu->vi[4], 9); }}, // not taken: 5 != 6
};

TEST(VuControl, EndsBranchesAndStops) {
    for (const ControlCase& c : controlCases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case keeps registers, flags and micro memory from leaking into the
        // next one.
        Rig rig(c.unit);
        c.setup(rig);
        rig.vu->dBitEnable = c.dEnable;
        rig.vu->tBitEnable = c.tEnable;
        // The budget is far above what these programs need, so budgetEnded must stay false and
        // each stop comes from the program itself.
        const veskar2::VuRunResult result = rig.run(c.program, 100000, c.start);
        EXPECT_EQ(rig.vu->tpc, c.tpc);
        EXPECT_EQ(rig.vu->cycle, c.cycle);
        EXPECT_EQ(result.stoppedOnD, c.dStopped);
        EXPECT_EQ(result.stoppedOnT, c.tStopped);
        // Stops are reported twice, in the returned result and on the interpreter, and the two
        // have to agree.
        EXPECT_EQ(rig.vu->dBitStopped, c.dStopped);
        EXPECT_EQ(rig.vu->tBitStopped, c.tStopped);
        EXPECT_FALSE(result.budgetEnded);
        c.check(rig);
    }
}

TEST(VuControl, ReservedWordsStopTheProgram) {
    Rig rig(0);
    testing::internal::CaptureStderr();
    // 0x30 lies in the gap between the last primary upper opcode and the special range, so
    // executeUpper reports it as reserved.
    rig.run({{L, 0x30}, {L, nop()}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[VU0 reserved upper] cycle=0 pc=0x0 instruction=0x30\n");
    EXPECT_TRUE(rig.vu->stopped);
    // tpc stays on the reserved pair and no cycle is counted, unlike a queue overflow, which
    // leaves tpc on the following pair.
    EXPECT_EQ(rig.vu->tpc, 0u);
    // A continued run returns at once; a new run starts again.
    rig.resume(100);
    EXPECT_EQ(rig.vu->cycle, 0u);
    // One capture spans both runs, so the single expected line also shows that the second run
    // prints nothing after the first was stopped.
    testing::internal::CaptureStderr();
    rig.run({{0x04000000u, nop()}}, 100, 0x20);
    rig.run(ending(), 100, 0x40);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[VU0 reserved lower] cycle=0 pc=0x20 instruction=0x4000000\n");
    EXPECT_FALSE(rig.vu->stopped);
    EXPECT_EQ(rig.vu->tpc, 0x50u);

    // XGKICK and the EFU belong to VU1.
    testing::internal::CaptureStderr();
    // The cycle=2 in the expected line comes from the two pairs of the previous run: the counter
    // carries on from one run to the next.
    rig.run({{xgkick(1), nop()}}, 100, 0x60);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[VU0 reserved lower] cycle=2 pc=0x60 instruction=0x80000efc\n");
}

// Each case fills one queue to its capacity and then runs a single pair that needs one more entry.
struct OverflowCase {
    const char* name;
    int unit;
    std::function<void(veskar2::VuInterpreter&)> fill;
    Pair pair;
    // The whole expected line. Its instruction field holds a code for the kind of overflow, not
    // the word that was executed, so the flag queue has different codes at an FMAC, FSSET, CLIP
    // and FCSET.
    const char* line;
};

// Queued entries that land long after the test's single pair.
const uint32_t zeros[4] = {0, 0, 0, 0};
// Eight entries fill the flag queue, so the next instruction that queues flags is the one that
// overflows.
void fillFlags(veskar2::VuInterpreter& vu) {
    for (int n = 0; n < 8; ++n)
        vu.queueFlags(0, 0, 0);
}

// Capacities differ: the P queue is full after two entries and the VF write queue after sixteen,
// while the others here take eight. A fill loop has to match its queue, or the pair under test
// would not be the one that overflows.
const OverflowCase overflowCases[] = {
    {"flag queue at an FMAC",
     0,
     fillFlags,
     {L, add(X, 3, 1, 2)},
     "[VU0 reserved upper] cycle=0 pc=0x0 instruction=0xffffffff\n"},
    {"flag queue at FSSET",
     0,
     fillFlags,
     {fsset(0), nop()},
     "[VU0 reserved lower] cycle=0 pc=0x0 instruction=0xfffffffe\n"},
    {"flag queue at CLIP",
     1,
     fillFlags,
     {L, clip(1, 2)},
     "[VU1 reserved upper] cycle=0 pc=0x0 instruction=0xfffffffd\n"},
    {"store queue",
     0,
     [](auto& vu) {
         for (int n = 0; n < 8; ++n)
             vu.queueStore(0, reinterpret_cast<const uint8_t*>(zeros), 0);
     },
     {sq(XYZW, 1, 0, 0), nop()},
     "[VU0 reserved lower] cycle=0 pc=0x0 instruction=0xfffffffc\n"},
    {"flag queue at FCSET",
     0,
     fillFlags,
     {fcset(0), nop()},
     "[VU0 reserved lower] cycle=0 pc=0x0 instruction=0xfffffffa\n"},
    {"P queue",
     1,
     [](auto& vu) { vu.queueP(0, 1), vu.queueP(0, 1); },
     {esqrt(1, lx), nop()},
     "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffff9\n"},
    {"VF write queue",
     0,
     [](auto& vu) {
         // The overflow is reported as a lower one although the pair's ADD is in the upper half;
         // the ACC queue's overflow below is reported as upper.
         for (int n = 0; n < 16; ++n)
             vu.queueVfWrite(9, 8, zeros, 100);
     },
     {L, add(X, 3, 1, 2)},
     "[VU0 reserved lower] cycle=0 pc=0x0 instruction=0xfffffff7\n"},
    {"VI write queue",
     0,
     [](auto& vu) {
         for (int n = 0; n < 8; ++n)
             vu.queueViWrite(9, 0, 100);
     },
     {iaddiu(1, 0, 1), nop()},
     "[VU0 reserved lower] cycle=0 pc=0x0 instruction=0xfffffff6\n"},
    {"ACC write queue",
     0,
     [](auto& vu) {
         for (int n = 0; n < 8; ++n)
             vu.queueAccWrite(8, zeros);
     },
     {L, adda(XYZW, 1, 2)},
     "[VU0 reserved upper] cycle=0 pc=0x0 instruction=0xfffffff5\n"},
};

TEST(VuControl, EachOverflowHasItsCode) {
    for (const OverflowCase& c : overflowCases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.unit);
        // The program is placed by hand and started with resume, because a new run drops queued
        // results and would empty the queue that fill prepares.
        place(rig.micro.data(), 0, std::vector<Pair>{c.pair} + ending());
        c.fill(*rig.vu);
        testing::internal::CaptureStderr();
        rig.resume(100);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_TRUE(rig.vu->stopped);
        EXPECT_EQ(rig.vu->tpc, 8u); // the pair after the one that overflowed
    }
}

// ---- budgets ----------------------------------------------------------------

std::string budgetLine(int unit, uint32_t budget, uint32_t occurrence) {
    // Must match the interpreter's message character for character, final newline included, since
    // the tests compare the captured text as a whole.
    return "[VU" + std::to_string(unit) + "] program cut off after its " + std::to_string(budget) +
           "-cycle budget (occurrence " + std::to_string(occurrence) + ")\n";
}

// With nothing to spend, no pair starts, and this does not count as a program cut off by its
// budget.
TEST(VuBudget, ABudgetOfZeroRunsNothing) {
    Rig rig(1);
    const auto result = rig.run(ending(), 0);
    EXPECT_EQ(rig.vu->cycle, 0u);
    EXPECT_EQ(rig.vu->tpc, 0u);
    EXPECT_FALSE(result.budgetEnded);
}

TEST(VuBudget, ABudgetSpentInAStallIsReportedAtItsOccurrences) {
    Rig rig(1);
    rig.setVf(1, 1, 0, 0, 0);
    rig.setVf(2, 2, 0, 0, 0);
    // WAITQ has to wait for the DIV, and the wait is longer than the budget of 5, so the budget
    // runs out inside the stall.
    const std::vector<Pair> program =
        std::vector<Pair>{{div(1, lx, 2, lx), nop()}, {waitq(), nop()}} + ending();
    testing::internal::CaptureStderr();
    // The count is static and shared by all interpreters in the process, so tests that ran earlier
    // may have raised it. Expectations are therefore relative to this value.
    const uint32_t before = veskar2::VuInterpreter::budgetCutOffs();
    auto result = rig.run(program, 5);
    std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.budgetEnded);
    EXPECT_EQ(rig.vu->cycle, 5u);
    EXPECT_EQ(rig.vu->tpc, 8u); // the stalled WAITQ, not executed
    // Only the first five cut-offs and then each thousandth one are printed; the others are
    // counted silently.
    EXPECT_EQ(lines, before + 1 <= 5 ? budgetLine(1, 5, before + 1) : "");

    std::string expected;
    testing::internal::CaptureStderr();
    // The run above was occurrence before + 1, so n starts one later and follows the interpreter's
    // count up to 1000. Starting from before = 0, the lines expected here are for 2, 3, 4, 5 and
    // 1000.
    for (uint32_t n = before + 2; n <= 1000; ++n) {
        rig.run(program, 5);
        if (n <= 5 || n % 1000 == 0)
            expected += budgetLine(1, 5, n);
    }
    lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, expected);
    EXPECT_NE(lines.find("(occurrence 1000)"), std::string::npos);
    // Only when no earlier test used up occurrences must the output begin with number 2. rfind
    // with position 0 matches at the start of the text alone.
    if (before == 0) {
        EXPECT_EQ(lines.rfind(budgetLine(1, 5, 2), 0), 0u);
    }
}

TEST(VuBudget, ABudgetSpentBetweenPairsContinues) {
    Rig rig(1);
    const std::vector<Pair> program = std::vector<Pair>{{iaddiu(1, 0, 1), nop()},
                                                        {iaddiu(2, 0, 2), nop()},
                                                        {iaddiu(3, 0, 3), nop()}} +
                                      ending();
    testing::internal::CaptureStderr();
    // Two cycles pay for exactly two pairs, so the cut falls between pairs with tpc at the third,
    // and nothing is lost.
    auto result = rig.run(program, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ""); // VU1 stops silently here
    EXPECT_TRUE(result.budgetEnded);
    EXPECT_EQ(rig.vu->cycle, 2u);
    EXPECT_EQ(rig.vu->tpc, 16u);
    EXPECT_EQ(rig.vu->vi[2], 2);
    EXPECT_EQ(rig.vu->vi[3], 0);
    // resume picks up at tpc with registers and cycle count kept: the third pair and the two of
    // ending() bring the totals to 5 cycles and address 40.
    result = rig.resume(100);
    EXPECT_FALSE(result.budgetEnded);
    EXPECT_EQ(rig.vu->vi[3], 3);
    EXPECT_EQ(rig.vu->tpc, 40u);
    EXPECT_EQ(rig.vu->cycle, 5u);
}

// Same program and budget as the test before, but on VU0, where a cut between pairs is both
// counted and printed.
TEST(VuBudget, AVu0ProgramCutOffBetweenPairsIsReported) {
    Rig rig(0);
    const std::vector<Pair> program = std::vector<Pair>{{iaddiu(1, 0, 1), nop()},
                                                        {iaddiu(2, 0, 2), nop()},
                                                        {iaddiu(3, 0, 3), nop()}} +
                                      ending();
    testing::internal::CaptureStderr();
    const uint32_t before = veskar2::VuInterpreter::budgetCutOffs();
    const auto result = rig.run(program, 2);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.budgetEnded);
    EXPECT_TRUE(rig.vu->budgetEnded);
    EXPECT_EQ(veskar2::VuInterpreter::budgetCutOffs(), before + 1);
    // Later occurrences are mostly silent, so the text is compared only while the count is within
    // the first five.
    if (before + 1 <= 5) {
        EXPECT_EQ(line, budgetLine(0, 2, before + 1));
    }
}

TEST(VuBudget, ANewRunDropsQueuedResults) {
    Rig rig(1);
    rig.setVf(1, 2, 2, 2, 2);
    // A budget of 1 executes the MUL but ends before its result arrives, so VF3 still reads 0 with
    // the product 2 * 2 = 4 waiting in the queue.
    rig.run(std::vector<Pair>{{L, mul(XYZW, 3, 1, 1)}} + ending(), 1);
    EXPECT_EQ(rig.vu->vf[3][0], 0u);
    // The second program starts elsewhere and gives no new value to VF3, so anything but 0 there
    // could only come from the dropped MUL.
    rig.run(ending(), 100, 0x100);
    EXPECT_EQ(rig.vu->vf[3][0], 0u); // the MUL's result never lands
    EXPECT_EQ(rig.vu->mac, 0u);
    EXPECT_EQ(rig.vu->tpc, 0x110u);
}

// ---- the decode cache -------------------------------------------------------

TEST(VuDecodeCache, IsRebuiltAfterAGuestWriteToMicroMemory) {
    veskar2::PS2Memory memory;
    ASSERT_TRUE(memory.initialize(veskar2::PS2Memory::rdramSize));
    auto vu = std::make_unique<veskar2::VuInterpreter>(1);
    uint8_t* micro = memory.vu1Micro();
    // Each call starts again at address 0 on the same interpreter, so a decode cached by one call
    // can be reused by the next.
    auto run = [&] {
        vu->runMicroProgram(micro, 0x4000, memory.vu1Data(), 0x4000, nullptr, &memory, 0, 0, 0,
                            1000);
    };
    place(micro, 0, {{iaddiu(1, 0, 1), nop() | eBit}, {L, nop()}});
    run();
    EXPECT_EQ(vu->vi[1], 1);
    EXPECT_TRUE(vu->cacheValid);

    // A host write moves no generation: the cached decode still serves.
    const uint32_t two = iaddiu(1, 0, 2);
    // memcpy goes around PS2Memory, so nothing tells the interpreter that the word changed. VI1
    // staying at 1 proves the cached decode was used, as a fresh one would give 2.
    std::memcpy(micro, &two, 4);
    run();
    EXPECT_EQ(vu->vi[1], 1);

    // A guest write does.
    memory.write32(0x11008000u, iaddiu(1, 0, 3));
    run();
    EXPECT_EQ(vu->vi[1], 3);
    // The cache remembers the generation it was decoded from; a difference from the memory's
    // current count is what calls for a rebuild.
    EXPECT_EQ(vu->cacheGeneration, memory.memoryStat(veskar2::MemoryStat::vu1MicroGeneration));
}

} // namespace
