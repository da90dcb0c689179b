/*
 * Guest functions from one compiled image run inside the emulator, and the tests check how its
 * kernel schedules threads, times waits and routes imports. A test starts guest code by symbol
 * name, advances the clock in cycles, then reads back guest variables: `marks` holds the order in
 * which threads reached their checkpoints, `values` the results they stored. Thread records, the
 * clock and the excused time are read straight from the emulator. Each test gets its own emulator
 * and memory, but trace counts, environment variables and the cutoff summary belong to the
 * process.
 */
#include "iop_emulator_impl.h"
#include "iop_guest_image.h"
#include "recording_host.h"
#include "runtime/iop/iop_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using iop_test::RecordingHost;
using plexo::iop::detail::IopEmulator;
using plexo::iop::detail::iopSettingsForTest;
using plexo::iop::detail::IopThreadState;

// The image is loaded at the first call and shared by the tests; the fixture places it into its
// own emulator's memory, so guest variables start afresh each time.
const iop_test::GuestImage& program() {
    static const iop_test::GuestImage image = iop_test::loadGuestImage(IOP_THREADS);
    return image;
}

class IopKernelTest : public testing::Test {
protected:
    IopKernelTest() : emulator(host), iop(emulator.impl()) { program().place(iop.memory); }

    // The result is signed so that negative kernel codes compare directly; the last argument is
    // the budget that bounds a guest function which does not return.
    int32_t call(const std::string& name, uint32_t a0 = 0, uint32_t a1 = 0) {
        return iop.callWithBudget(program().at(name), a0, a1, 0, 0, 0, 2000000);
    }
    uint32_t word(const std::string& name, uint32_t index = 0) {
        return iop.memory.read32(program().at(name) + 4 * index);
    }
    std::vector<uint32_t> marks() {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < word("markCount"); ++i)
            out.push_back(word("marks", i));
        return out;
    }
    // Runs slices of one cycle until the condition holds; false after the limit.
    bool runUntil(const std::function<bool()>& condition, uint64_t limit = 2000000) {
        // The limit counts from the current cycle, not from zero. The condition is tested before
        // each slice, so one that already holds runs nothing, and single cycles let a test catch a
        // short-lived thread state.
        const uint64_t end = iop.now + limit;
        while (!condition()) {
            if (iop.now >= end)
                return false;
            iop.runCycles(1);
        }
        return true;
    }
    // Null once the thread has been reaped, so tests look the record up again after running cycles
    // instead of keeping the pointer.
    const plexo::iop::detail::IopThreadRecord* thread(int32_t id) {
        return iop.threadman.findThread(id);
    }

    // Members are built in this order: the emulator takes the host, and `iop` refers into the
    // emulator. Reordering them would use an object before it is constructed.
    RecordingHost host;
    IopEmulator emulator;
    IopEmulator::Impl& iop;
};

TEST_F(IopKernelTest, SemaphoreWaiterRunsAfterTheSignallerEndsItsTurn) {
    call("sema_start");
    iop.runCycles(20000);
    // 20 and 21 stand side by side: the signal readies the waiter but does not preempt the
    // signaller, so 11 comes last.
    EXPECT_EQ(marks(), (std::vector<uint32_t>{10, 20, 21, 11}));
    // `word` is unsigned, so a negative code needs the cast: -419 is read as 0xFFFFFE5D.
    EXPECT_EQ(static_cast<int32_t>(word("values", 0)), -419) << "the signal went to the waiter";
}

TEST_F(IopKernelTest, DeletingASemaphoreWakesItsWaiterWithMinusOne) {
    call("delete_sema_start");
    iop.runCycles(20000);
    EXPECT_EQ(marks(), (std::vector<uint32_t>{30}));
    EXPECT_EQ(static_cast<int32_t>(word("values", 1)), -1);
    EXPECT_EQ(word("values", 2), 0u);
}

TEST_F(IopKernelTest, EventFlagWakesWaitersInIdOrderUntilAClearingWaiter) {
    call("flag_start");
    iop.runCycles(20000);
    // Waiter 0 wakes, waiter 1 wakes and clears the flag, waiter 2 stays.
    EXPECT_EQ(marks(), (std::vector<uint32_t>{50, 40, 41}));
    // The guest returns the address of its result array. The third entry is still 0 because that
    // waiter never returned from its wait.
    const uint32_t results = static_cast<uint32_t>(call("flag_results"));
    EXPECT_EQ(iop.memory.read32(results), 3u);
    EXPECT_EQ(iop.memory.read32(results + 4), 3u);
    EXPECT_EQ(iop.memory.read32(results + 8), 0u);
    EXPECT_EQ(thread(static_cast<int32_t>(word("ids", 2)))->state, IopThreadState::WaitEventFlag);
}

TEST_F(IopKernelTest, DelayThreadOfOneMicrosecondTakes37Cycles) {
    const int32_t tid = call("delay_start", 1);
    ASSERT_TRUE(runUntil([&] { return thread(tid)->state == IopThreadState::Delayed; }));
    // The turn ended right after the call, one cycle after it was dispatched.
    EXPECT_EQ(thread(tid)->wakeCycle, iop.now - 1 + 37);
    const uint64_t wake = thread(tid)->wakeCycle;
    ASSERT_TRUE(runUntil([&] { return marks().size() == 1; }));
    // The mark appears slightly after the wake cycle, since the thread must first be dispatched
    // and reach its store; 64 cycles leave room for that.
    EXPECT_GE(iop.now, wake);
    EXPECT_LT(iop.now, wake + 64);
}

TEST_F(IopKernelTest, VblankEndWaitTargets) {
    const int32_t tid = call("vblank_start");
    ASSERT_TRUE(runUntil([&] { return thread(tid)->state == IopThreadState::Delayed; }));
    EXPECT_EQ(thread(tid)->wakeCycle, 38438u);
    // The same wait from cycle 40,000, with the vblank component at that time.
    plexo::iop::detail::IopCpuState cpu;
    // Made ready and picked again, the thread is the current one, so the imports called directly
    // below act on it.
    iop.threadman.findThread(tid)->state = IopThreadState::Ready;
    ASSERT_NE(iop.threadman.pickNext(0), nullptr);
    EXPECT_TRUE(iop.vblank.dispatchImport(5, cpu, 40000));
    // A frame lasts 615,014 cycles and its vblank ends 38,438 cycles in. At 40,000 that end has
    // passed, so the next is 615,014 + 38,438 = 653,452. Import 4 waits for the frame's start
    // instead, at 615,014.
    EXPECT_EQ(thread(tid)->wakeCycle, 653452u);
    EXPECT_TRUE(iop.vblank.dispatchImport(4, cpu, 40000));
    EXPECT_EQ(thread(tid)->wakeCycle, 615014u);
}

TEST_F(IopKernelTest, RunningThreadThatDeletesItselfIsReapedAfterItsTurn) {
    const int32_t tid = call("self_delete_start");
    // Read before the thread runs, because the record holding the address is gone after the reap.
    const uint32_t stack = thread(tid)->stackBase;
    ASSERT_TRUE(iop.memory.findBlock(stack).has_value());
    iop.runCycles(5000);
    EXPECT_EQ(marks(), (std::vector<uint32_t>{70}));
    EXPECT_EQ(thread(tid), nullptr);
    EXPECT_FALSE(iop.memory.findBlock(stack).has_value()) << "its stack was freed";
}

TEST_F(IopKernelTest, StackSizeNear4GiBIsRefused) {
    EXPECT_EQ(call("huge_stack"), -400);
    // The refusal must not leave a half-made thread in the table.
    EXPECT_TRUE(iop.threadman.threads().empty());
}

TEST_F(IopKernelTest, TenMicrosecondDelayOutsideAThreadTakes369Cycles) {
    testing::internal::CaptureStderr();
    const uint64_t startCycle = iop.now, startInstructions = iop.instructions;
    EXPECT_EQ(call("delay_outside", 10), 0);
    // The clock advances by one cycle per instruction plus the wait. Taking the instructions away
    // leaves the wait alone: 10 x 36.864 = 368.64, rounded up to 369.
    const uint64_t ran = iop.instructions - startInstructions;
    EXPECT_EQ(iop.now - startCycle - ran, 369u);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[iop:wait]"), std::string::npos);
}

TEST_F(IopKernelTest, WaitEndsWithinTheTurnOfTheThreadThatSignals) {
    const int32_t sid = call("signal_later_start");
    testing::internal::CaptureStderr();
    const uint64_t start = iop.now;
    EXPECT_EQ(call("wait_sema_outside", static_cast<uint32_t>(sid)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[iop:wait]"), std::string::npos);
    // The waiting call returns as soon as the semaphore is signalled. The signalling thread needs
    // another turn to write its mark, which the 1000 cycles below give it.
    EXPECT_TRUE(marks().empty()) << "the signalling thread's turn ended at its signal";
    EXPECT_GE(iop.now - start, 4977u);
    EXPECT_LT(iop.now - start, 5100u);
    iop.runCycles(1000);
    EXPECT_EQ(marks(), (std::vector<uint32_t>{100}));
}

TEST_F(IopKernelTest, UnsatisfiedWaitReportsEveryQuarterSecondThenGivesUp) {
    const int32_t sid = call("make_sema", 0);
    testing::internal::CaptureStderr();
    const uint64_t start = iop.now;
    call("wait_sema_outside", static_cast<uint32_t>(sid));
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<uint64_t> elapsed;
    for (size_t at = err.find("still waiting"); at != std::string::npos;
         at = err.find("still waiting", at + 1)) {
        // Skips the 11 characters of "elapsed_us=" and divides to whole milliseconds, so a report
        // a few microseconds late still compares equal.
        const size_t us = err.find("elapsed_us=", at);
        elapsed.push_back(std::stoull(err.substr(us + 11)) / 1000);
    }
    EXPECT_EQ(elapsed, (std::vector<uint64_t>{250, 500, 750, 1000}));
    EXPECT_NE(err.find("gave up thsemap#8"), std::string::npos) << err;
    EXPECT_NE(err.find("[iop:wait] state at give-up:"), std::string::npos);
    EXPECT_NE(err.find("[iop:wait] timers at give-up: now="), std::string::npos);
    // One second of waiting is 36,864,000 cycles. The clock may exceed that by the instructions
    // run, while the excused time must match it exactly.
    EXPECT_GE(iop.now - start, 36864000u);
    EXPECT_EQ(iop.excusedTotal, 36864000u) << "the wait's time is excused";
}

TEST_F(IopKernelTest, WaitInsideAWaitSaysNested) {
    testing::internal::CaptureStderr();
    const uint64_t start = iop.now;
    call("nested_wait");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nested thbase#33"), std::string::npos) << err;
    EXPECT_EQ(marks(), (std::vector<uint32_t>{80, 81}));
    // The outer 100 us; the inner wait's 369 cycles lie inside it.
    EXPECT_EQ(iop.excusedTotal, 3687u) << "excused once";
    EXPECT_GT(iop.now - start, 3687u);
}

TEST_F(IopKernelTest, TimersAreAllocatedFiveFourThreeThenNone) {
    call("alloc_timers");
    EXPECT_EQ(word("values", 0), 0x6BF8014Au);
    EXPECT_EQ(word("values", 1), 0x5BF80149u);
    EXPECT_EQ(word("values", 2), 0x4BF80148u);
    EXPECT_EQ(static_cast<int32_t>(word("values", 3)), -150);
}

TEST_F(IopKernelTest, ImportRouting) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("mixed_case_id"), 0) << "ThBase is thbase: no current thread";
    EXPECT_EQ(call("sifcmd_unknown"), 0);
    EXPECT_EQ(call("sysclibx_call"), 0);
    // Must come before `call_mylib`, whose import can reach the export only through a registered
    // library.
    EXPECT_TRUE(iop.libraries.registerLibrary(program().at("mylib_exports")));
    EXPECT_EQ(call("call_mylib"), 1235) << "the export returned to the stub's caller";
    testing::internal::GetCapturedStderr();
    std::vector<std::string> warnings;
    for (const auto& entry : host.logs)
        warnings.push_back(entry.second);
    ASSERT_EQ(warnings.size(), 1u) << "sifcmd stops silently, sysclibx is warned about";
    // Compares the start of the text only, since the pc that follows depends on where the image
    // was linked.
    EXPECT_EQ(warnings[0].rfind("[IOP] unhandled import sysclibx:3 version=0x101 pc=0x", 0), 0u);
}

TEST_F(IopKernelTest, SifmanTransferThatFailsSchedulesNoCallback) {
    EXPECT_EQ(call("sifman_dma_callback"), 0);
    // Callbacks wait in `deferred` until their cycle; the 1000 cycles after this would run one
    // that had been queued elsewhere.
    EXPECT_TRUE(iop.deferred.empty());
    iop.runCycles(1000);
    EXPECT_TRUE(marks().empty());
}

size_t importLines(const std::string& err) {
    size_t lines = 0;
    for (size_t at = err.find("[iop:import] "); at != std::string::npos;
         at = err.find("[iop:import] ", at + 1))
        ++lines;
    return lines;
}

TEST_F(IopKernelTest, TraceRangesAndLimit) {
    // A null `limit` or `library` means the variable is unset, not empty.
    struct Case {
        const char* range;
        const char* limit;
        const char* library;
        size_t lines;
    };
    // The settings of one case; the calls trace make_sema's one thsemap call
    // and one call each of mixed_case_id and sysclibx_call.
    const auto traceCalls = [this](const Case& c) {
        setenv("PLEXO_IOP_TRACE_IMPORTS", c.range, 1);
        c.limit ? setenv("PLEXO_IOP_TRACE_LIMIT", c.limit, 1) : unsetenv("PLEXO_IOP_TRACE_LIMIT");
        c.library ? setenv("PLEXO_IOP_TRACE_LIB", c.library, 1) : unsetenv("PLEXO_IOP_TRACE_LIB");
        // The environment is read again into the live settings and the saved ones are put back, so
        // the next case or test does not inherit the trace.
        const plexo::iop::detail::IopSettings saved = iopSettingsForTest();
        iopSettingsForTest() = plexo::iop::detail::iopReadSettings();
        call("make_sema", 1);
        call("mixed_case_id");
        call("sysclibx_call");
        iopSettingsForTest() = saved;
    };

    // The limit counts the lines of the whole process, so it is tried in a
    // process of its own: its 2nd line is the last.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In this style the child runs the test body again up to this statement. Placed after the loop
    // below, it would first trace those cases and use up the count. Here three imports are called
    // and two lines appear.
    EXPECT_EXIT(
        {
            traceCalls({"0-ffffffff", "2", nullptr, 2});
            std::exit(0);
        },
        testing::ExitedWithCode(0), testing::ResultOf(importLines, 2u));

    const Case cases[] = {
        {"1000", nullptr, nullptr, 0},         // high stays 0: nothing
        {"0-ffffffff", nullptr, nullptr, 3},   // every import
        {"0-ffffffff", nullptr, "THSEMAP", 1}, // one library, any case
        {"0-10", nullptr, nullptr, 0},         // ra outside the range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        testing::internal::CaptureStderr();
        traceCalls(c);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(importLines(err), c.lines) << err;
        if (c.lines == 3) {
            EXPECT_NE(err.find("[iop:import] thsemap#4 ra=0x"), std::string::npos);
        }
    }
    unsetenv("PLEXO_IOP_TRACE_IMPORTS");
    unsetenv("PLEXO_IOP_TRACE_LIMIT");
    unsetenv("PLEXO_IOP_TRACE_LIB");
}

TEST_F(IopKernelTest, HostCallStacksByDepth) {
    call("record_sp", 0);
    // Down to depth 6 each nested call starts 0x2000 below the one before: 0x1FFEE0 - 6 x 0x2000 =
    // 0x1F3EE0. From depth 7 the step is 0x60, so deeper calls continue in the same area instead
    // of taking another 8 KiB.
    const uint32_t expected[] = {0x1FFEE0, 0x1FDEE0, 0x1FBEE0, 0x1F9EE0, 0x1F7EE0,
                                 0x1F5EE0, 0x1F3EE0, 0x1F3E80, 0x1F3E20};
    for (uint32_t depth = 0; depth < 9; ++depth)
        EXPECT_EQ(word("recorded_sp", depth), expected[depth]) << "depth " << depth;
}

TEST_F(IopKernelTest, CallThatLeavesByTheThreadExitIsACutoff) {
    // The summary takes no emulator, so its count spans the process: a cutoff in an earlier test
    // of the same run would fail this first check.
    const std::string before = plexo::iop::iopGuestCallCutoffSummary();
    EXPECT_EQ(before.rfind("0 last=", 0), 0u);
    call("exit_by_thread_address");
    char expected[64];
    std::snprintf(expected, sizeof expected, "1 last=0x%X@pc0x1FFFFF00",
                  program().at("exit_by_thread_address"));
    EXPECT_EQ(plexo::iop::iopGuestCallCutoffSummary(), expected);
}

} // namespace
