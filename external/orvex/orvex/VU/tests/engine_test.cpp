// The engines' run loop and step: the E, D, T and M bits, the same-cycle
// rules of a pair, budgets, the step slot, reset and the MXCSR.

#include "orvex_rig.h"

#include "platform/log.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace orvextest;
using namespace vuasm;

namespace {

// Runs short hand-assembled pair programs on both VU interpreters and checks where they stop and
// what they leave behind. A Rig is made for unit 0 (VU0) or 1 (VU1); run() places and executes a
// program in one go, while start() followed by resume() lets a test choose the budget of each
// call. Programs count their own progress in VI registers, so a pair that was skipped or run twice
// shows up as a wrong number. TPC is read in pairs, and a branch at pair n with offset k goes to
// pair n + 1 + k. The VIF registers, pending interrupts and log sink live outside the Rig.
constexpr uint32_t L = 0x8000033Cu;

// Adds 1 to a VI register, so after a run that register tells how many such pairs executed. The
// upper slot stays free to carry a control bit.
Pair count(uint32_t reg, uint32_t upper = nop()) {
    return {iaddiu(reg, reg, 1), upper};
}

TEST(VuEngine, AnEPairAndItsDelaySlotAreTheLastToRun) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        // Both VIF status words start at 4, so the checks below can tell that the end of a program
        // clears the word of its own unit and leaves the other alone.
        qnvu::vif0Regs.reg[qnvu::vifStat].u = 4;
        qnvu::vif1Regs.reg[qnvu::vifStat].u = 4;
        rig.run({count(1, nop() | eBit), count(1), count(1)});
        EXPECT_EQ(rig.vi(1), 2u);
        EXPECT_FALSE(rig.running());
        EXPECT_EQ(rig.vi(vuTpc), 2u);
        EXPECT_EQ((unit ? qnvu::vif1Regs : qnvu::vif0Regs).reg[qnvu::vifStat].u, 0u);
        EXPECT_EQ((unit ? qnvu::vif0Regs : qnvu::vif1Regs).reg[qnvu::vifStat].u, 4u);
        EXPECT_EQ(rig.b().eeCycleLead, rig.b().cycleCount - qnvu::eeCycleCounter.load() + 1);
    }
}

TEST(VuEngine, EInTheDelaySlotOfATakenBranch) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        // The branch at pair 0 goes to pair 3 and its delay slot, pair 1, carries the E bit. The
        // last pair allowed by E is then the next one executed, which is the target, not pair 2.
        // TPC ends at 4, and the two count(9) pairs never run.
        rig.run({{b(2), nop()}, count(1, nop() | eBit), count(9), count(2), count(9)});
        EXPECT_EQ(rig.vi(1), 1u);
        EXPECT_EQ(rig.vi(2), 1u);
        EXPECT_EQ(rig.vi(9), 0u);
        EXPECT_EQ(rig.vi(vuTpc), 4u);
    }
}

TEST(VuEngine, ABranchInTheLastPairStillJumps) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        // The branch sits in the pair after E, so nothing runs at its target, yet TPC must still
        // move to 1 + 1 + 5 = 7.
        rig.run({{L, nop() | eBit}, {b(5), nop()}, count(9)});
        EXPECT_EQ(rig.vi(vuTpc), 7u);
        EXPECT_EQ(rig.vi(9), 0u);

        // The budget runs out with that very pair: the jump waits for the next call.
        Rig again(unit);
        again.run({{L, nop() | eBit}, {b(5), nop()}, count(9)}, 2);
        EXPECT_FALSE(again.running());
        EXPECT_EQ(again.vi(vuTpc), 2u);
        // A budget of 0 may not complete the owed jump: TPC stays on the fall-through pair 2. The
        // next call with a budget of 1 moves it to 7, even though the program already counts as
        // ended.
        again.resume(0);
        EXPECT_EQ(again.vi(vuTpc), 2u);
        again.resume(1);
        EXPECT_EQ(again.vi(vuTpc), 7u);
    }
}

// One stop bit with the FBRST bit that enables it and the VPU_STAT bit that reports it. The arrays
// are indexed by unit, and the VU1 bits are the VU0 bits moved up by 8.
struct StopCase {
    const char* name;
    uint32_t bit;
    uint32_t enable[2]; // FBRST, VU0 and VU1
    uint32_t stop[2];   // VPU_STAT
};
const StopCase stopCases[] = {
    {"D", dBit, {1u << 2, 1u << 10}, {1u << 1, 1u << 9}},
    {"T", tBit, {1u << 3, 1u << 11}, {1u << 2, 1u << 10}},
};

TEST(VuEngine, DAndTStopOnlyWhenEnabled) {
    for (const StopCase& c : stopCases)
        for (int unit = 0; unit < 2; ++unit) {
            SCOPED_TRACE(std::string(c.name) + (unit ? " VU1" : " VU0"));
            // The expected interrupt depends on the unit alone, bit 6 for VU0 and bit 7 for VU1,
            // and is the same for D and T.
            const uint32_t interrupt = 1u << (unit ? 7 : 6);
            Rig off(unit);
            // With FBRST left alone the bit has no effect: both count pairs run, no stop is
            // reported and no interrupt is raised.
            off.run(std::vector<Pair>{count(1, nop() | c.bit), count(1)} + ending());
            EXPECT_EQ(off.vi(1), 2u);
            EXPECT_EQ(off.control().VI[vuVpuStat].u & c.stop[unit], 0u);
            EXPECT_EQ(qnvu::threadPendingInterrupts, 0u);

            Rig on(unit);
            on.control().VI[vuFbrst].u = c.enable[unit];
            on.run(std::vector<Pair>{count(1, nop() | c.bit), count(1)} + ending());
            // Unlike E, an enabled D or T stops right after its own pair, with no delay slot: VI1
            // is 1 and TPC points at the second count.
            EXPECT_EQ(on.vi(1), 1u);
            EXPECT_FALSE(on.running());
            EXPECT_EQ(on.vi(vuTpc), 1u);
            EXPECT_EQ(on.control().VI[vuVpuStat].u & c.stop[unit], c.stop[unit]);
            EXPECT_EQ(qnvu::threadPendingInterrupts, interrupt);
            // The next round begins by expecting no pending interrupt at all, so the one raised
            // here must not linger.
            EXPECT_EQ(qnvuTestAndClearInterrupts(interrupt), interrupt);
        }
}

TEST(VuEngine, TheMBitPausesVu0Only) {
    Rig vu0(0);
    const std::vector<Pair> program =
        std::vector<Pair>{count(1, nop() | mBit), count(1)} + ending();
    // The first call returns after the M pair although budget may remain. The program is only
    // paused: the unit still reports running, TPC is on pair 1, and the later resume() continues
    // from there to the end.
    vu0.run(program);
    EXPECT_TRUE(vu0.running());
    EXPECT_EQ(vu0.vi(1), 1u);
    EXPECT_EQ(vu0.vi(vuTpc), 1u);
    vu0.resume(1000);
    EXPECT_FALSE(vu0.running());
    EXPECT_EQ(vu0.vi(1), 2u);

    Rig vu1(1);
    // The same program on VU1 passes the M bit and reaches its end within a single call.
    vu1.run(program);
    EXPECT_FALSE(vu1.running());
    EXPECT_EQ(vu1.vi(1), 2u);
}

// Each case runs one pair whose upper and lower halves touch the same state, and the check tells
// which half wins or which value is read. All cases share the register and memory set-up in the
// loop, so changing a value there changes the expectations of several cases.
TEST(VuEngine, SameCycleRulesOfAPair) {
    struct Case {
        const char* name;
        Pair pair;
        std::function<void(Rig&)> check;
    };
    const Case cases[] = {
        {"the upper result wins over a lower load of the same register",
         {lq(XYZW, 5, 0, 0), add(XYZW, 5, 1, 2)},
         [](Rig& r) { EXPECT_EQ(r.b().VF[5].f[0], 3.0f); }},
        {"a lower MOVE reads the register from before the upper",
         {move(XYZW, 6, 5), add(XYZW, 5, 1, 2)},
         [](Rig& r) {
             // 100 is the value VF5.x held before the pair. ADD writes 1 + 2 = 3 to it in the same
             // cycle, so a MOVE that ran after the upper half would copy 3 instead.
             EXPECT_EQ(r.b().VF[6].f[0], 100.0f);
             EXPECT_EQ(r.b().VF[5].f[0], 3.0f);
         }},
        {"CLIP drops FCSET",
         {fcset(0x123456), clip(5, 2)},
         [](Rig& r) { EXPECT_EQ(r.b().newClip, 0x000001u); }},
        {"FCAND sees the clip register from before CLIP",
         {fcand(0x3F), clip(5, 2)},
         [](Rig& r) { EXPECT_EQ(r.vi(1), 1u); }},
        {"an I bit puts the lower word into I",
         {0x12345678u, nop() | iBit},
         [](Rig& r) {
             // The lower word is data here and is not executed; VF5 keeps its set-up value.
             EXPECT_EQ(r.b().VI[vuI].u, 0x12345678u);
             EXPECT_EQ(r.b().VF[5].f[0], 100.0f);
         }},
    };
    for (const Case& c : cases)
        for (int unit = 0; unit < 2; ++unit) {
            SCOPED_TRACE(std::string(c.name) + (unit ? " (VU1)" : " (VU0)"));
            Rig rig(unit);
            rig.setVf(1, 1.0f, 0, 0, 0);
            rig.setVf(2, 2.0f, 0, 0, 1.0f);
            // 100 exceeds the 1.0 in VF2.w, so CLIP sets the bit for +x, the lowest one. That is
            // the 0x000001 expected in newClip.
            rig.setVf(5, 100.0f, 0, 0, 0);
            rig.b().VI[vuClip].u = 0x20;
            // Little-endian bytes of 0x41000000, which is 8.0f. If the load won over the ADD,
            // VF5.x would read 8 instead of 3.
            std::memcpy(rig.data(), "\0\0\0\x41", 4);
            rig.run(std::vector<Pair>{c.pair} + ending());
            c.check(rig);
        }
}

TEST(VuEngine, ABudgetEndingInADelaySlotResumes) {
    for (int unit = 0; unit < 2; ++unit)
        for (uint32_t first = 1; first <= 2; ++first) {
            // A first budget of 1 stops between the branch and its delay slot, and 2 stops after
            // the slot, before anything at the target has run. Either way the pending jump has to
            // survive in the register block until the second call. The target is pair 3, where the
            // ending starts, so TPC finishes at 5.
            Rig rig(unit);
            rig.start(std::vector<Pair>{{b(2), nop()}, count(1), count(9)} + ending());
            rig.resume(first);
            EXPECT_TRUE(rig.running());
            rig.resume(1000);
            EXPECT_FALSE(rig.running());
            EXPECT_EQ(rig.vi(1), 1u);
            EXPECT_EQ(rig.vi(9), 0u);
            EXPECT_EQ(rig.vi(vuTpc), 5u);
        }
}

TEST(VuEngine, ABudgetOfZeroRunsNothing) {
    Rig rig(1);
    // Starts at pair 3 rather than 0, so an untouched TPC can be told from one that was reset.
    rig.start(std::vector<Pair>{count(1)} + ending(), 3);
    rig.resume(0);
    EXPECT_EQ(rig.vi(vuTpc), 3u);
    EXPECT_EQ(rig.vi(1), 0u);
    EXPECT_EQ(rig.b().cycleCount, 0u);
}

TEST(VuEngine, TheCallersMxcsrIsRestored) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        const uint32_t saved = _mm_getcsr();
        // Not the usual default of 0x1F80, so an engine that merely put the default back would
        // fail the check.
        _mm_setcsr(0x3F80); // round down, exceptions masked
        rig.setVf(1, 1.0f, 0, 0, 0);
        rig.setVf(2, 3.0f, 0, 0, 0);
        rig.run(std::vector<Pair>{{div(1, lx, 2, lx), nop()}} + ending());
        const uint32_t during = _mm_getcsr();
        // The test's own value returns before the first EXPECT, so the assertions and later tests
        // don't run under the changed rounding mode. It is read into during first for the same
        // reason.
        _mm_setcsr(saved);
        EXPECT_EQ(during, 0x3F80u);
        // Rounding to nearest would give 0x3EAAAAAB.
        EXPECT_EQ(rig.b().VI[vuQ].u, 0x3EAAAAAAu); // 1/3 rounded toward zero
    }
}

// The step converts TPC from pairs to bytes and back, as the run loop does.
TEST(VuEngine, StepRunsThePairAtTpc) {
    // tpc is the value stored before the step, pair the slot that must be fetched, and after the
    // TPC that must be left, all in pairs. On VU0, 0x7FF is byte 0x3FF8, which wraps at 4 KiB to
    // 0xFF8, pair 0x1FF. The advance to 0x1000 is not wrapped when stored, so TPC becomes 0x200;
    // on VU1 it likewise becomes 0x800.
    struct Case {
        int unit;
        uint32_t tpc;
        uint32_t pair;
        uint32_t after;
    };
    const Case cases[] = {
        {0, 5, 5, 6}, {1, 5, 5, 6}, {1, 0x7FF, 0x7FF, 0x800}, {0, 0x7FF, 0x1FF, 0x200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tpc);
        Rig rig(c.unit);
        // Only one pair in the whole memory loads 77, so fetching from any other place leaves VI1
        // wrong.
        std::memset(rig.micro(), 0xFF, c.unit ? 0x4000 : 0x1000);
        vuasm::place(rig.micro(), c.pair * 8, {{iaddiu(1, 0, 77), nop()}});
        rig.b().VI[vuTpc].u = c.tpc;
        const uint64_t before = rig.b().cycleCount;
        rig.engine()->step();
        EXPECT_EQ(rig.vi(1), 77u);
        EXPECT_EQ(rig.vi(vuTpc), c.after);
        EXPECT_EQ(rig.b().cycleCount, before + 1);
    }
}

std::vector<std::string> lines;
// Copies each line into the global list, since the sink has no context argument and the text is
// only a view. Tests clear the list before installing the sink.
void record(int, int, std::string_view text) {
    lines.emplace_back(text);
}

TEST(VuEngine, ResetLogsAndEmptiesTheFmacAndIntegerQueues) {
    for (int unit = 0; unit < 2; ++unit) {
        Rig rig(unit);
        VuRegisterBlock& b = rig.b();
        // Non-zero values everywhere, so the checks can separate what reset() clears from what it
        // keeps. The six queue fields go to 0, while the divider's busy flag and the cycle count
        // must survive.
        b.fmacHead = 1;
        b.fmacTail = 3;
        b.fmacQueued = 2;
        b.intHead = 2;
        b.intTail = 3;
        b.intQueued = 1;
        b.fdivBusy = 1;
        b.cycleCount = 99;
        lines.clear();
        logSetSink(4, record);
        rig.engine()->reset();
        logSetSink(0, nullptr);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], unit ? "VU1 Int Reset" : "VU0 Int Reset");
        EXPECT_EQ(b.fmacHead + b.fmacTail + b.fmacQueued + b.intHead + b.intTail + b.intQueued, 0u);
        EXPECT_EQ(b.fdivBusy, 1u);
        EXPECT_EQ(b.cycleCount, 99u);
        EXPECT_STREQ(rig.engine()->getShortName(), unit ? "intVU1" : "intVU0");
        EXPECT_STREQ(rig.engine()->getLongName(), unit ? "VU1 Interpreter" : "VU0 Interpreter");
        EXPECT_EQ(rig.engine()->getCacheReserve(), 0u);
        EXPECT_TRUE(rig.engine()->isInterpreter());
        // The address is stored as given, with no conversion to pairs.
        rig.engine()->setStartPC(0x120);
        EXPECT_EQ(b.entryAddress, 0x120u);
    }
}

// A VU0 program reaching VU1's registers through its window while VU1 runs
// on another thread: the accesses wait for the VU1 lock (run under TSan).
TEST(VuEngine, TheVu0WindowWaitsForAVu1RunOnAnotherThread) {
    Rig vu0(0);
    std::atomic<bool> started{false};
    std::thread vu1Thread([&] {
        // Each of the two threads selects its own VU0 block, and VU1's control registers are then
        // looked up in the worker's block.
        qnvu::threadVu0Block = &qnvu::workerVu0Block;
        const VuRegisterBlock& control = qnvu::workerVu0Block;
        // An endless loop of three pairs: the branch at pair 1 goes back to 1 + 1 - 2 = 0 with
        // pair 2 as its delay slot. Each round changes VI1 and VF3, the two registers the VU0
        // program reads.
        vuasm::place(qnvu::memories.vu1Micro, 0,
                     {{iaddiu(1, 1, 1), add(XYZW, 3, 3, 2)}, {b(-2), nop()}, {L, nop()}});
        qnvu::vu1Block.VF[2].f[0] = 1.0f;
        qnvuExecVu1(0, 500);
        EXPECT_TRUE(control.VI[vuVpuStat].u & 0x100);
        // Set only once the program is placed and VU1 is running, so the main thread cannot begin
        // reading before that.
        started = true;
        for (int run = 0; run < 200; ++run)
            qnvu::currentVu1->execute(500);
    });
    while (!started)
        std::this_thread::yield();
    qnvu::threadVu0Block = &qnvu::vu0Block;
    vu0.b().VI[1].u = 0x400 + 3; // VU1's VF3
    vu0.b().VI[2].u = 0x420 + 1; // VU1's VI1
    std::vector<Pair> loop;
    // 20 passes over 40 window loads give 800 reads to overlap with the worker's 200 further runs.
    // The loaded values are not compared, as they depend on timing.
    for (int i = 0; i < 20; ++i) {
        loop.push_back({lq(XYZW, 4, 0, 1), nop()});
        loop.push_back({lq(X, 5, 0, 2), nop()});
    }
    for (int pass = 0; pass < 20; ++pass)
        vu0.run(loop + ending());
    // Joining first makes the direct read of VU1's VI1 below free of any race.
    vu1Thread.join();
    // 201 runs of 500 cycles over a three-pair loop add at most 33500, so the 16-bit counter
    // cannot have wrapped back to 0.
    EXPECT_GT(qnvu::vu1Block.VI[1].u, 0u);
}

} // namespace
