/*
 * Runs the whole emulator with a guest program in its RAM and checks the state it leaves, reached
 * through impl(). Time enters in two ways: advanceEeCycles takes EE cycles, eight to an IOP cycle,
 * and runCycles takes IOP cycles directly. Guest code runs either as a direct call by symbol name
 * or as a thread that the scheduler picks during those cycles. A test that resets the emulator
 * places the program again before it uses it. Settings and line counters belong to the process, so
 * tests restore the first and compare the second with an earlier reading.
 */
#include "iop_emulator_impl.h"
#include "iop_guest_image.h"
#include "line_counters.h"
#include "recording_host.h"
#include "runtime/iop/iop_reports.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using iop_test::RecordingHost;
using plexo::iop::detail::IopEmulator;
using plexo::iop::detail::iopSettingsForTest;

const iop_test::GuestImage& program() {
    static const iop_test::GuestImage image = iop_test::loadGuestImage(IOP_THREADS);
    return image;
}

class IopCoreTest : public testing::Test {
protected:
    IopCoreTest() : emulator(host), iop(emulator.impl()) { program().place(iop.memory); }

    int32_t call(const std::string& name, uint32_t a0 = 0, uint32_t a1 = 0) {
        return iop.callWithBudget(program().at(name), a0, a1, 0, 0, 0, 2000000);
    }
    // A thread of the program's entry, started with a0 and a1.
    int32_t startThread(const std::string& entry, uint32_t a0, uint32_t a1) {
        // The parameter block for import 4 of thbase: entry in the third word, then stack size
        // 0x800 and priority 10. The same address serves each new thread, since the block is
        // needed only while the thread is created.
        const uint32_t param = 0x8000;
        const uint32_t words[5] = {0, 0, program().at(entry), 0x800, 10};
        iop.memory.writeBlock(param, words, sizeof words);
        plexo::iop::detail::IopCpuState cpu;
        cpu.gpr[4] = param;
        EXPECT_TRUE(iop.threadman.dispatchThbase(4, cpu, iop.now));
        const int32_t tid = static_cast<int32_t>(cpu.gpr[2]);
        cpu.gpr[4] = static_cast<uint32_t>(tid);
        cpu.gpr[5] = a0;
        EXPECT_TRUE(iop.threadman.dispatchThbase(6, cpu, iop.now));
        // The start import passes a single argument, which arrives in a0. The second is put into
        // the saved registers of the thread, which works because the thread has not run yet.
        iop.threadman.findThread(tid)->cpu.gpr[5] = a1;
        return tid;
    }

    // Members are built in this order: the emulator takes the host, and iop refers into the
    // emulator.
    RecordingHost host;
    IopEmulator emulator;
    IopEmulator::Impl& iop;
};

TEST_F(IopCoreTest, EeCyclesKeepTheirRemainder) {
    // Seven EE cycles are less than one IOP cycle and stay in the remainder; the eighth completes
    // it.
    iop.advanceEeCycles(7);
    EXPECT_EQ(iop.now, 0u);
    EXPECT_EQ(iop.eeRemainder, 7u);
    iop.advanceEeCycles(1);
    EXPECT_EQ(iop.now, 1u);
    EXPECT_EQ(iop.eeRemainder, 0u);
}

TEST_F(IopCoreTest, PaybackForgivesBeyond250MsAndWithholdsOneInFifty) {
    ASSERT_TRUE(iopSettingsForTest().payback);
    // The IOP is now 10000000 cycles ahead of an EE target of 0. At 36.864 MHz, 250 ms are 9216000
    // cycles, so the 784000 beyond that are forgiven by moving the target up.
    iop.now = 10000000;
    iop.advanceEeCycles(0);
    EXPECT_EQ(iop.forgivenTotal, 784000u);
    EXPECT_EQ(iop.eeTarget, 784000u);
    // 800 EE cycles are 100 IOP cycles. One in fifty is withheld to pay back the lead, which makes
    // 2, so the clock moves by 98. As 100 is a multiple of 50, nothing stays in the accumulator.
    iop.advanceEeCycles(8 * 100);
    EXPECT_EQ(iop.repaidTotal, 2u);
    EXPECT_EQ(iop.now, 10000000u + 98);
    EXPECT_EQ(iop.paybackAccumulator, 0u);
}

TEST_F(IopCoreTest, TurnIsBudgetedToTheSliceTarget) {
    const int32_t tid = startThread("spin", 0, 0);
    // The spinning thread never waits, so each cycle is one instruction and its turn ends exactly
    // at the target. It is left Ready and goes on in the next call, giving 100 + 1000
    // instructions.
    iop.runCycles(100);
    EXPECT_EQ(iop.now, 100u);
    EXPECT_EQ(iop.instructions, 100u);
    iop.runCycles(1000);
    EXPECT_EQ(iop.instructions, 1100u);
    EXPECT_EQ(iop.threadman.findThread(tid)->state, plexo::iop::detail::IopThreadState::Ready);
}

TEST_F(IopCoreTest, IdleJumpStopsAtTheSoundBoundary) {
    // A sound block is 256 samples of 768 cycles, 196608 in all. With no thread to run the clock
    // jumps, but stops at each block end: 1000000 cycles hold five whole blocks, up to 983040, and
    // the next end is at 1179648.
    EXPECT_EQ(iop.nextEventCycle(1000000), 256u * 768);
    iop.runCycles(1000000);
    EXPECT_EQ(iop.now, 1000000u);
    EXPECT_EQ(iop.instructions, 0u);
    EXPECT_EQ(iop.lastSampleCycle, 5u * 256 * 768);
    EXPECT_EQ(iop.nextEventCycle(2000000), 6u * 256 * 768);
}

// An IOP whose threads all wait takes EE cycles in one batch as it takes
// them in batches of 2048: the clock, the remainder and the sound end the
// same, as long as the batch stays inside the quiet cycles it reported. Anything that can act in
// them (a thread to run, an interrupt queued, the logs that count slices) leaves no quiet cycles.
TEST_F(IopCoreTest, QuietCyclesReachTheIopAlikeInOneBatchOrInMany) {
    // One EE cycle less than the block end, so that a batch of this size cannot reach it.
    EXPECT_EQ(iop.quietEeCycles(), 256u * 768 * 8 - 1) << "up to the sound block's end";
    iop.advanceEeCycles(7);
    EXPECT_EQ(iop.quietEeCycles(), 256u * 768 * 8 - 1 - 7);

    RecordingHost otherHost;
    IopEmulator other(otherHost);
    IopEmulator::Impl& one = other.impl();
    one.advanceEeCycles(7);
    const uint64_t batches = 400; // 100 frames of sound
    ASSERT_LE(batches * 2048, one.quietEeCycles());
    for (uint64_t i = 0; i < batches; ++i)
        iop.advanceEeCycles(2048);
    one.advanceEeCycles(batches * 2048);
    // A batch mixes the frames due when it starts: the next one, before any
    // thread could run, brings both to the same sound.
    EXPECT_LT(one.lastSampleCycle, iop.lastSampleCycle);
    // The last small batch starts both clocks at the same cycle, so the frames that the single
    // large batch left unmixed are caught up here. Afterwards both stand at 821255 / 8 = 102656
    // cycles with a remainder of 7.
    iop.advanceEeCycles(2048);
    one.advanceEeCycles(2048);
    EXPECT_EQ(one.now, iop.now);
    EXPECT_EQ(one.now, (7 + (batches + 1) * 2048) / 8);
    EXPECT_EQ(one.eeRemainder, iop.eeRemainder);
    EXPECT_EQ(one.eeTarget, iop.eeTarget);
    EXPECT_EQ(one.lastSampleCycle, iop.lastSampleCycle);
    EXPECT_EQ(one.soundBlockPosition, iop.soundBlockPosition);
    EXPECT_EQ(one.soundBuffer, iop.soundBuffer);
    EXPECT_EQ(one.quietEeCycles(), iop.quietEeCycles());

    // An interrupt that is queued but not yet collected has no place in the event list, so no
    // cycle can be promised quiet. Once collected it has a due cycle, and the quiet span ends
    // before it.
    iop.memory.queueInterrupt(40, 10);
    EXPECT_EQ(iop.quietEeCycles(), 0u);
    iop.collectHardwareEvents();
    EXPECT_LT(iop.quietEeCycles(), 10u * 8) << "the event falls due in 10 cycles";
    iop.fireDueEvents();

    iopSettingsForTest().perfLog = true;
    EXPECT_EQ(one.quietEeCycles(), 0u);
    iopSettingsForTest().perfLog = false;
    startThread("spin", 0, 0);
    EXPECT_EQ(iop.quietEeCycles(), 0u);
}

struct PollCase {
    const char* entry;
    bool confirms;
};

TEST_F(IopCoreTest, PollingThreadIsConfirmedAtItsThirdPoll) {
    // A poll may be skipped only if repeating it changes nothing. Storing the same value again
    // passes; a store that counts, a hardware read or a changing register makes each iteration
    // different, and the thread has to keep running.
    const PollCase cases[] = {{"poll_same_store", true},
                              {"poll_counting_store", false},
                              {"poll_hardware_read", false},
                              {"poll_changing_register", false}};
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.entry);
        iop.reset();
        program().place(iop.memory);
        const int32_t flag = call("make_flag");
        const uint32_t store = 0x9000;
        startThread(c.entry, static_cast<uint32_t>(flag), store);
        uint32_t polls = 0;
        // The full range traces each import, so the polls can be counted as lines in the captured
        // output. Setting low to 1 and high to 0 afterwards makes the range empty and turns the
        // trace off again.
        iopSettingsForTest().traceLow = 0;
        iopSettingsForTest().traceHigh = 0xFFFFFFFF;
        testing::internal::CaptureStderr();
        // Taken after make_flag has run, so that its instructions and cycles are not counted as
        // polling.
        const uint64_t before = iop.instructions;
        const uint64_t startCycle = iop.now;
        iop.runCycles(200000);
        const std::string err = testing::internal::GetCapturedStderr();
        iopSettingsForTest().traceLow = 1;
        iopSettingsForTest().traceHigh = 0;
        for (size_t at = err.find("thevent#11"); at != std::string::npos;
             at = err.find("thevent#11", at + 1))
            ++polls;
        EXPECT_EQ(iop.poll.confirmed, c.confirms);
        if (c.confirms) {
            EXPECT_EQ(polls, 2u) << "armed at the first, one iteration at the second";
            EXPECT_LT(iop.instructions - before, 100u) << "later turns jump the clock";
            EXPECT_EQ(iop.now, startCycle + 200000);
        } else {
            EXPECT_GT(polls, 1000u);
        }
    }
}

TEST_F(IopCoreTest, FlagSetByAnInterruptHandlerDisarmsTheDetector) {
    const iop_test::LineCounts before = iop_test::readLineCounts();
    const int32_t flag = call("make_flag");
    EXPECT_EQ(call("irq_setup", 40, static_cast<uint32_t>(flag)), 0);
    const int32_t tid = startThread("poll_same_store", static_cast<uint32_t>(flag), 0x9000);
    iop.runCycles(50000);
    ASSERT_TRUE(iop.poll.confirmed);
    iop.memory.queueInterrupt(40, 10);
    iop.collectHardwareEvents();
    iop.runCycles(50000);
    EXPECT_FALSE(iop.poll.confirmed);
    EXPECT_EQ(iop.threadman.findThread(tid)->state, plexo::iop::detail::IopThreadState::Dormant)
        << "the poll saw the bit and the thread ended";
    EXPECT_EQ(iop_test::gainedSince(before), (iop_test::LineCounts{{40, {1, 0, 0}}}));
}

TEST_F(IopCoreTest, DescribeDumpAndPerfReport) {
    iopSettingsForTest().perfLog = true;
    iopSettingsForTest().describeEverySeconds = 1;
    const int32_t tid = startThread("spin", 0, 0);
    testing::internal::CaptureStderr();
    // Each call gives 5000 IOP cycles and makes one slice, so the totals are 2 slices and 10000
    // instructions. Both slices fall within the first IOP second of 36864000 cycles, which is why
    // one describe line is expected, written at cycle 0.
    iop.advanceEeCycles(8 * 5000);
    iop.advanceEeCycles(8 * 5000);
    iop.writePerfReport();
    const std::string err = testing::internal::GetCapturedStderr();
    iopSettingsForTest().perfLog = false;
    iopSettingsForTest().describeEverySeconds = 0;
    char thread[64];
    std::snprintf(thread, sizeof thread, "[iop:describe] cycle=0 | thread %d state=1 entry=0x%x",
                  tid, program().at("spin"));
    EXPECT_EQ(err.rfind(thread, 0), 0u) << err;
    EXPECT_EQ(err.find("[iop:describe]", 1), std::string::npos) << "once per IOP second";
    const size_t report = err.find("[perf:iop] host_share=");
    ASSERT_NE(report, std::string::npos) << err;
    std::snprintf(thread, sizeof thread, " | thread %d entry=0x%x instr=10000 slices=", tid,
                  program().at("spin"));
    EXPECT_NE(err.find(thread, report), std::string::npos) << err;
    EXPECT_NE(err.find("busy=100.0% calls/s=", report), std::string::npos) << err;
    EXPECT_NE(err.find(" payback=on ", report), std::string::npos);
    EXPECT_NE(err.find(" | imports", report), std::string::npos);
    const plexo::iop::IopPerfTotals totals = plexo::iop::iopPerfTotals();
    EXPECT_EQ(totals.cycles, 10000u);
    EXPECT_EQ(totals.instructions, 10000u);
    EXPECT_EQ(totals.slices, 2u);
}

TEST_F(IopCoreTest, ThreadCutWithInterruptsOffRunsAgainFirst) {
    for (const uint32_t control : {0u, 1u}) {
        SCOPED_TRACE(control);
        iop.reset();
        program().place(iop.memory);
        // This hardware register switches interrupts as a whole, and 0 means off. A thread whose
        // turn ends while they are off may be inside a critical section, so it must go on before
        // others, even before one with priority 5, where the lower number is more urgent. With
        // interrupts on, the urgent thread wins.
        iop.memory.write32(0x1F801078, control);
        const int32_t first = startThread("spin", 0, 0);
        iop.runCycles(256);
        const int32_t urgent = startThread("spin", 0, 0);
        iop.threadman.findThread(urgent)->priority = 5;
        plexo::iop::detail::IopThreadRecord* next = iop.threadman.pickNext(iop.now);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->id, control == 0 ? first : urgent);
    }
}

TEST_F(IopCoreTest, ResetAfterRunningKeepsTheCycleBase) {
    iop.runCycles(5000);
    iop.reset();
    EXPECT_EQ(iop.now, 0u);
    // The clock restarts at 0 while the 5000 cycles already run move into the base, so base plus
    // clock does not go backwards across a reset.
    EXPECT_EQ(iop.cycleBase, 5000u);
    EXPECT_EQ(iop.nextModuleId, 1);
}

} // namespace
