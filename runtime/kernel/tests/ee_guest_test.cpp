// Guest code running on the scheduler's dispatch loop: blocking, preemption,
// event flags, alarms, vblank interrupts, nested and queued invocations.

#include "guest/kernel_guest_layout.h"
#include "guest_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#if !defined(VX_SANITIZER_ADDRESS) && !defined(VX_SANITIZER_THREAD)
#include <malloc.h>
#endif

using namespace veskar2;
using kernel_test::GuestMachine;

namespace {

TEST(GuestScheduling, TwoThreadsPingPongOnSemaphores) {
    GuestMachine m;
    m.setWord(kguest::paramRounds, 1000);
    m.run(kguest::pingPongMain);
    EXPECT_EQ(m.word(kguest::counter), 1000u);
    const EeStatusSnapshot status = m.sched.snapshotThreads();
    ASSERT_EQ(status.threads.size(), 2u);
    // The partner signalled last and gave way; it is about to wait again.
    EXPECT_EQ(status.threads[1].state, EeThreadState::Ready);
    EXPECT_EQ(status.threads[1].pc, 0x100040u);
    EXPECT_TRUE(m.host.missingTargets.empty());
}

TEST(GuestScheduling, AMoreUrgentThreadPreemptsALessUrgentOneWaits) {
    GuestMachine m;
    m.run(kguest::prioritiesMain);
    EXPECT_EQ(m.notes(), std::vector<uint32_t>({1, 2, 3, 4, 5, 6}));
}

TEST(GuestScheduling, EqualPrioritiesShareTheProcessorBySlices) {
    GuestMachine m;
    m.setWord(kguest::paramRounds, 40000);
    m.run(kguest::roundRobinMain);
    // Each slice is 2048 back edges of 32 cycles; both threads had several.
    EXPECT_GT(m.word(kguest::counter), 4096u);
    EXPECT_GT(m.word(kguest::counterB), 4096u);
}

TEST(GuestScheduling, EventFlagWaitsInAndOrAndClearModes) {
    GuestMachine m;
    m.run(kguest::eventFlagMain);
    const uint32_t notSatisfied = static_cast<uint32_t>(eeError::eventFlagCondition);
    EXPECT_EQ(m.notes(),
              std::vector<uint32_t>({0x100, 0x200, notSatisfied, 0, 0x4, 0x300, notSatisfied}));
    EXPECT_EQ(m.word(kguest::result1), 0x5u); // first AND waiter, clears its bit
    EXPECT_EQ(m.word(kguest::result2), 0x4u); // sees the cleared bit
    EXPECT_EQ(m.word(kguest::result3), 0x6u); // OR waiter, clears everything
    EXPECT_EQ(m.sched.findEventFlag(static_cast<int32_t>(m.word(kguest::eventFlag)))->bits, 0u);
}

TEST(GuestScheduling, AnAlarmFiresAtItsCycleCount) {
    GuestMachine m;
    m.sched.setHostCatchup(false);
    m.run(kguest::alarmMain);
    ASSERT_EQ(m.records.size(), 2u);
    const uint64_t due = m.records[0].eeCycle + 10 * eeClock::alarmTickCycles;
    EXPECT_GE(m.records[1].eeCycle, due);
    EXPECT_LT(m.records[1].eeCycle, due + 256);
    EXPECT_EQ(m.records[1].threadId, 1); // it interrupted the spinning thread
    EXPECT_EQ(m.notes(), std::vector<uint32_t>({1, 1, 10, 0x55}));
}

TEST(GuestScheduling, AVblankHandlerRunsOnceAVblankAndTheBlockedRunIdles) {
    GuestMachine m;
    m.setWord(kguest::paramRounds, 5);
    const auto started = std::chrono::steady_clock::now();
    m.run(kguest::vblankMain);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    ASSERT_EQ(m.records.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m.records[i].vblankCount, i + 1);
        EXPECT_EQ(m.records[i].tag, 0x77u);
        EXPECT_EQ(m.records[i].threadId, -1); // the thread sleeps: a carrier runs it
    }
    // The vblanks come at their times, so the run cannot be shorter.
    EXPECT_GE(wall, 4 * 0.016667);
    // Nothing but the handler ran: no pass spun while every thread waited.
    // Each wait ends at a timed event (a vblank's start or its end; on a
    // busy machine several at once), so the idle passes are at most two a
    // vblank and the one that waits for the stop.
    EXPECT_LT(m.host.lookups, 20u);
    EXPECT_GE(m.sched.idleWaits(), 5u);
    EXPECT_LE(m.sched.idleWaits(), 2u * 5u + 2u);
}

TEST(GuestScheduling, NestedInvocationsReturnToTheirCallers) {
    GuestMachine m;
    m.run(kguest::nestedMain);
    const std::vector<uint32_t> notes = m.notes();
    ASSERT_EQ(notes.size(), 6u);
    const uint32_t depth0 = notes[0];
    EXPECT_EQ(notes[1], 42u);    // v0 of addOne (41)
    EXPECT_EQ(notes[2], 41u);    // the caller's own registers are its own
    EXPECT_EQ(notes[3], depth0); // the outer call again at depth 0
    EXPECT_NE(notes[4], depth0); // the inner call at depth 1
    EXPECT_EQ(notes[5], 60u);
    EXPECT_EQ(m.host.callbackStacksTaken, 2u);
    EXPECT_EQ(m.sched.findThread(1)->invocations.size(), 0u);
}

TEST(GuestScheduling, ManyThreadsInterruptedOnceDoNotExhaustTheCallbackArea) {
    GuestMachine m;
    m.setWord(kguest::paramRounds, 64);
    ASSERT_NO_THROW(m.run(kguest::manyThreadsMain));
    EXPECT_EQ(m.word(kguest::counter), 64u);
    EXPECT_TRUE(m.notes().empty()) << "a DeleteThread failed";
    // Every worker had its own id (2-65) and got the area of the one before.
    EXPECT_EQ(m.host.callbackStacksTaken, 1u);
    EXPECT_EQ(m.sched.snapshotThreads().threads.size(), 1u);
}

TEST(GuestScheduling, LiveThreadsGiveTheirInvocationAreaBackWhenTheInterruptReturns) {
    GuestMachine m;
    // Twice as many live threads as the callback area has invocation areas.
    const uint32_t areas =
        (m.host.callbackTop - m.host.callbackFloor) / eeClock::invocationStackSize;
    m.setWord(kguest::paramRounds, 2 * areas);
    ASSERT_NO_THROW(m.run(kguest::liveInterruptedMain));
    EXPECT_EQ(m.notes(), std::vector<uint32_t>({2 * areas}));
    EXPECT_EQ(m.host.callbackStacksTaken, 1u);
    const EeStatusSnapshot status = m.sched.snapshotThreads();
    ASSERT_EQ(status.threads.size(), 2 * areas + 1);
    EXPECT_EQ(status.threads.back().state, EeThreadState::Waiting);
}

TEST(GuestScheduling, ALongRunOfInvocationsKeepsStackAndMemoryFlat) {
    GuestMachine m;
    constexpr uint32_t rounds = 100000;
    m.setWord(kguest::paramRounds, rounds);
#if !defined(VX_SANITIZER_ADDRESS) && !defined(VX_SANITIZER_THREAD)
    // Warm up allocator caches, then measure a second machine's run.
    m.run(kguest::longRunMain);
    GuestMachine second;
    second.setWord(kguest::paramRounds, rounds);
    const size_t before = mallinfo2().uordblks;
    second.run(kguest::longRunMain);
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after - std::min(after, before), size_t{64} * 1024);
    GuestMachine& checked = second;
#else
    m.run(kguest::longRunMain);
    GuestMachine& checked = m;
#endif
    ASSERT_EQ(checked.records.size(), 2u);
    EXPECT_EQ(checked.records[0].tag, 1u);
    EXPECT_EQ(checked.records[1].tag, rounds);
    EXPECT_EQ(checked.records[0].hostStack, checked.records[1].hostStack);
    EXPECT_EQ(checked.host.callbackStacksTaken, 1u);
    EXPECT_TRUE(checked.sched.findThread(1)->invocations.empty());
    EXPECT_TRUE(checked.sched.pendingInvocations().empty());
}

} // namespace

namespace {

// The tick's fast path only counts cycles below the next point at which
// anything can happen, so every event lands at the same guest cycle as on
// the exact path: vblanks, alarms, a timer interrupt and the preemptions
// they cause.
TEST(GuestScheduling, EventsHappenAtTheSameCyclesOnBothTickPaths) {
    struct Run {
        std::vector<kernel_test::GuestRecord> records;
        uint32_t spins;
        uint64_t cycle;
    };
    auto run = [](bool fastPath) {
        GuestMachine m;
        m.sched.setHostCatchup(false);
        m.sched.setTickFastPath(fastPath);
        m.host.timerDue = 1000003; // timer 0 raises once, between the alarms
        m.run(kguest::eventOrderMain);
        return Run{m.records, m.word(kguest::counter), m.sched.eeCycle()};
    };
    const Run exact = run(false);
    const Run fast = run(true);

    size_t vblanks = 0, alarms = 0, timers = 0, wakes = 0;
    for (const kernel_test::GuestRecord& r : exact.records) {
        vblanks += r.tag == 2;
        alarms += r.tag == 5;
        timers += r.tag == 9;
        wakes += r.tag == 0xB;
    }
    EXPECT_EQ(vblanks, 3u);
    EXPECT_GT(alarms, 10u);
    EXPECT_EQ(timers, 1u);
    // Its start, then the wake-ups of the first two vblanks, each of which
    // preempted the spinner.
    EXPECT_EQ(wakes, vblanks);

    ASSERT_EQ(fast.records.size(), exact.records.size());
    for (size_t i = 0; i < exact.records.size(); ++i) {
        const kernel_test::GuestRecord& e = exact.records[i];
        const kernel_test::GuestRecord& f = fast.records[i];
        EXPECT_EQ(f.tag, e.tag) << "event " << i;
        EXPECT_EQ(f.eeCycle, e.eeCycle) << "event " << i << " tag " << e.tag;
        EXPECT_EQ(f.vblankCount, e.vblankCount) << "event " << i;
        EXPECT_EQ(f.threadId, e.threadId) << "event " << i;
    }
    EXPECT_EQ(fast.spins, exact.spins);
    EXPECT_EQ(fast.cycle, exact.cycle);
}

// A spinner that counts its passes in locals, granted below the horizon and
// charged in one step, sees every event at the same guest cycle as one that
// ticks each pass down the exact path.
TEST(GuestScheduling, ACountedLoopSeesTheSameEventsAsATickedOne) {
    struct Run {
        std::vector<kernel_test::GuestRecord> records;
        uint32_t spins;
        uint64_t cycle;
    };
    auto run = [](bool fastPath, bool counted) {
        GuestMachine m;
        m.sched.setHostCatchup(false);
        m.sched.setTickFastPath(fastPath);
        m.host.timerDue = 1000003;
        m.setWord(kguest::paramCountedLoop, counted ? 1 : 0);
        m.run(kguest::eventOrderMain);
        return Run{m.records, m.word(kguest::counter), m.sched.eeCycle()};
    };
    const Run ticked = run(false, false);
    ASSERT_GT(ticked.records.size(), 10u);
    for (const bool fastPath : {true, false}) {
        const Run counted = run(fastPath, true);
        const char* path = fastPath ? "fast path" : "exact path";
        ASSERT_EQ(counted.records.size(), ticked.records.size()) << path;
        for (size_t i = 0; i < ticked.records.size(); ++i) {
            const kernel_test::GuestRecord& e = ticked.records[i];
            const kernel_test::GuestRecord& f = counted.records[i];
            EXPECT_EQ(f.tag, e.tag) << path << ", event " << i;
            EXPECT_EQ(f.eeCycle, e.eeCycle) << path << ", event " << i << " tag " << e.tag;
            EXPECT_EQ(f.threadId, e.threadId) << path << ", event " << i;
        }
        EXPECT_EQ(counted.spins, ticked.spins) << path;
        EXPECT_EQ(counted.cycle, ticked.cycle) << path;
    }
}

// A stop requested from another thread while the guest spins on loop ticks
// that all take the fast path ends the run at the next tick.
TEST(GuestScheduling, AStopRequestEndsALongLoopPromptly) {
    for (const bool fastPath : {true, false}) {
        GuestMachine m;
        m.sched.setTickFastPath(fastPath);
        std::thread stopper([&] {
            // Two vblanks are two periods of the loop's own cycles: it is
            // well under way however slowly the machine ran it.
            while (m.sched.vblankCount() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m.sched.requestStop();
        });
        // A missed request would spin on for ever (ctest's time limit
        // catches that); how soon the loop ends after it is the machine's
        // speed, so no bound here.
        m.run(kguest::spinForeverMain);
        stopper.join();
        EXPECT_GT(m.word(kguest::counter), 1000u)
            << "the loop hardly ran, " << (fastPath ? "fast path" : "exact path");
    }
}

} // namespace
