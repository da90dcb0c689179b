// The scheduler's operations called the way the kernel handlers call them,
// without guest code: threads, ready queues, waits, semaphores, event flags,
// thread operations, interrupt lists, alarms, vblanks and the status.

#include "fake_kernel_host.h"
#include "runtime/kernel/ee_scheduler.h"
#include "runtime/memory/switches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace veskar2;
using kernel_test::FakeKernelHost;

namespace {

// Drives EeScheduler through the calls the kernel handlers make, with the test standing in for the
// dispatch loop. SetUp binds a main context, so tests start with thread 1 current. Others are
// added with startedThread, put on the processor with switchTo and taken off it with blocks,
// because giving up the processor is an EeDispatcherTransfer exception that the loop would catch.
// A few tests call run() with small host functions, ended by requestStop. Timing tests mostly
// build their own host and scheduler, as their settings come before the binding and SetUp has
// already bound this one.
class Scheduler : public testing::Test {
protected:
    // The main context is filled in before the binding, which makes thread 1 from its pc and gp.
    // Both addresses need a registered function: 0x200000 is the entry of the threads the tests
    // create, and 0x100000 serves as handler and invocation code. 0x300000 is left unregistered
    // for the tests of unknown targets.
    void SetUp() override {
        main.pc = 0x100000;
        main.gpr[PS2_GP].u64[0] = 0x5000;
        main.gpr[PS2_SP].u64[0] = 0x1FFFFF0;
        host.functions[0x100000] = &FakeKernelHost::unknownFunction;
        host.functions[0x200000] = &FakeKernelHost::unknownFunction;
        sched.bindCallerContext(main, host.rdram.data());
    }

    // A created and started thread of the priority; it is ready.
    int32_t startedThread(int32_t priority, uint32_t stack = 0, uint32_t size = 0,
                          uint32_t gp = 0) {
        // A gp of 0 makes the thread take the 0x5000 of main, which startThread gets as the
        // caller's context. Ids count from 2 because the bound context is already thread 1, so a
        // test's first started thread is 2 and its second 3.
        const int32_t id = sched.createThread({0, 0x200000, stack, size, gp, priority, 0});
        EXPECT_GE(id, 2);
        EXPECT_EQ(sched.startThread(id, 0, main, false), 0);
        return id;
    }

    // Lets another thread take the processor, as the loop would.
    void switchTo(int32_t id) {
        // After blocks() or an exit there is no current thread, so nothing is put back. Otherwise
        // the old one must be made ready first, or it would be neither running nor queued.
        // makeCurrent takes the new thread out of its ready queue, so a later popHighestReady does
        // not return it.
        if (EeThread* current = sched.currentThread())
            sched.makeReady(*current, false);
        sched.makeCurrent(*sched.findThread(id));
    }

    // The current thread blocks in op; the loop would now pick another one.
    template <typename Op> void blocks(Op op) {
        // The exception must leave the scheduler without a current thread, which currentThreadId
        // reports as 0. A test has to call switchTo before it uses an operation that works on the
        // caller.
        EXPECT_THROW(op(), EeDispatcherTransfer);
        EXPECT_EQ(sched.currentThreadId(), 0);
    }

    // Handlers hand their results to the guest in v0. It is read signed because kernel errors are
    // negative numbers, so it can be compared with eeError values and ids alike.
    int32_t v0(int32_t id) {
        return static_cast<int32_t>(sched.findThread(id)->activeContext().gpr[PS2_V0].s64[0]);
    }
    EeThreadState state(int32_t id) { return sched.findThread(id)->state; }

    // The result points into the given status and is null for an id that is not listed. With a
    // temporary snapshot it may be used only within the same full expression, as the EXPECT_EQ
    // calls do.
    const EeSemaphoreStatus* semaStatus(const EeStatusSnapshot& status, int32_t id) {
        for (const EeSemaphoreStatus& sema : status.semaphores)
            if (sema.id == id)
                return &sema;
        return nullptr;
    }

    // Members are built in this order and destroyed in reverse. The scheduler is given the host
    // when it is built, so the host must be declared first and outlive it.
    FakeKernelHost host;
    EeScheduler sched{host};
    R5900Context main;
};

TEST_F(Scheduler, AttachMakesThreadOneFromTheMainContextAndTheFirstBindingRunsIt) {
    EXPECT_EQ(sched.currentThreadId(), 1);
    const EeThread* one = sched.findThread(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->entry, 0x100000u);
    EXPECT_EQ(one->gp, 0x5000u);
    EXPECT_EQ(one->priority, 0);
    EXPECT_EQ(one->state, EeThreadState::Running);
    EXPECT_EQ(host.timerResets, 1);
    // One vblank start pending, a period away.
    const std::vector<EeTimedEvent> events = sched.timedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, eeTimedEventKind::vblankStart);
    EXPECT_EQ(events[0].dueCycle, eeClock::vblankPeriodCycles);
}

// A smaller number is more urgent, so the thread of priority 3 comes first though it was started
// last. Popping also removes a thread from its queue, which is why the fourth call finds nothing.
TEST_F(Scheduler, ReadyThreadsComeOutByPriorityThenInArrivalOrder) {
    const int32_t a = startedThread(5);
    const int32_t b = startedThread(5);
    const int32_t c = startedThread(3);
    EXPECT_EQ(sched.popHighestReady()->id, c);
    EXPECT_EQ(sched.popHighestReady()->id, a);
    EXPECT_EQ(sched.popHighestReady()->id, b);
    EXPECT_EQ(sched.popHighestReady(), nullptr);
}

TEST_F(Scheduler, TimeSliceRotatesOnlyAmongEquallyUrgentThreads) {
    // Thread 1 is bound with priority 0, more urgent than the 1 to 127 that createThread takes. It
    // has to be lowered first, or no started thread could be its equal. An id of 0 stands for the
    // caller.
    ASSERT_EQ(sched.changePriority(0, 20, false, nullptr), 0);
    startedThread(40);
    // Only a less urgent thread is ready: the slice is renewed.
    EXPECT_FALSE(sched.chargeCycles(0x10000));
    startedThread(20);
    // One slice is 0x10000 cycles, 2048 back edges of 32. The first charge used up a whole slice
    // and renewed it, so this second one ends a full slice again, now with thread 3 waiting at the
    // same priority. True only asks for service; the switch itself happens in serviceEvents.
    EXPECT_TRUE(sched.chargeCycles(0x10000));
    // The slice ran out: the thread goes to the back of its queue.
    sched.serviceEvents();
    EXPECT_EQ(sched.currentThreadId(), 0);
    // Thread 3 comes before thread 1, which shows that the expired thread went behind its equal.
    // Thread 2, at priority 40, stays queued behind both.
    EXPECT_EQ(sched.popHighestReady()->id, 3);
    EXPECT_EQ(sched.popHighestReady()->id, 1);
}

TEST_F(Scheduler, ChargedCyclesReachTheIopInBatches) {
    // 255 charges of 8 make 2040 cycles, just short of the 2048 of a batch. The next one fills it,
    // and the IOP gets all of them in one call.
    for (int i = 0; i < 255; ++i)
        sched.chargeCycles(8);
    EXPECT_EQ(host.iopSyncs, 0u);
    sched.chargeCycles(8);
    EXPECT_EQ(host.iopSyncs, 1u);
    EXPECT_EQ(host.iopCycles, 2048u);
}

// Cycles for a quiet IOP are held back until they reach what it said it can
// take in one batch; an access to the IOP hands on a batch's worth or more
// first, and the batches are then the usual size until the IOP is asked
// again.
TEST_F(Scheduler, AQuietIopTakesTheCyclesHeldBackInOneBatch) {
    // Host catch-up would add cycles according to real time, and the exact sums below would then
    // depend on the speed of the machine.
    sched.setHostCatchup(false);
    host.iopQuiet = 10000;
    for (int i = 0; i < 256; ++i)
        sched.chargeCycles(8);
    ASSERT_EQ(host.iopSyncs, 1u) << "asked after the first batch";
    // The first batch made the scheduler ask the IOP, which answered 10000. 1249 charges of 8 make
    // 9992 cycles and are still held; the one after them reaches 10000 and hands everything on at
    // once.
    for (int i = 0; i < 1249; ++i)
        sched.chargeCycles(8);
    EXPECT_EQ(host.iopSyncs, 1u);
    sched.chargeCycles(8);
    EXPECT_EQ(host.iopSyncs, 2u);
    EXPECT_EQ(host.iopCycles, 2048u + 10000u);

    // 2040 cycles are less than a batch, so an IOP access leaves them where they are. With 8 more
    // they are 2048, and the access then hands them on without waiting for the 10000.
    for (int i = 0; i < 255; ++i)
        sched.chargeCycles(8);
    sched.beforeIopAccess();
    EXPECT_EQ(host.iopSyncs, 2u) << "less than a batch stays";
    sched.chargeCycles(8);
    sched.beforeIopAccess();
    EXPECT_EQ(host.iopSyncs, 3u);
    EXPECT_EQ(host.iopCycles, 2048u + 10000u + 2048u);
    host.iopQuiet = 0;
    for (int i = 0; i < 256; ++i)
        sched.chargeCycles(8);
    EXPECT_EQ(host.iopSyncs, 4u);
    EXPECT_EQ(host.iopCycles, 3u * 2048 + 10000u);

    // From another thread the access only ends the hold: the game thread's
    // next tick hands the cycles on.
    host.iopQuiet = 10000;
    for (int i = 0; i < 256; ++i)
        sched.chargeCycles(8);
    ASSERT_EQ(host.iopSyncs, 5u);
    // These 2048 cycles would be a batch, but the answer of 10000 just given holds them back. The
    // access from the other thread must not call the IOP itself, so the count stays at 5. The next
    // charge on the game thread passes on 2048 + 8 cycles.
    for (int i = 0; i < 256; ++i)
        sched.chargeCycles(8);
    std::thread other([&] { sched.beforeIopAccess(); });
    other.join();
    EXPECT_EQ(host.iopSyncs, 5u);
    sched.chargeCycles(8);
    EXPECT_EQ(host.iopSyncs, 6u);
    EXPECT_EQ(host.iopCycles, 5u * 2048 + 10000u + 8u);
}

TEST_F(Scheduler, AReadiedMoreUrgentThreadTakesOverAtTheReschedulePoint) {
    ASSERT_EQ(sched.changePriority(0, 20, false, nullptr), 0);
    const int32_t urgent = startedThread(10);
    EXPECT_THROW(sched.reschedulePoint(false), EeDispatcherTransfer);
    EXPECT_EQ(sched.currentThreadId(), 0);
    // The yielding thread is first in its queue again.
    startedThread(20);
    EXPECT_EQ(sched.popHighestReady()->id, urgent);
    EXPECT_EQ(sched.popHighestReady()->id, 1);
}

TEST_F(Scheduler, BindingNeverRunsAThreadOneThatWaits) {
    // The wait leaves thread 1 blocked with no thread current. Binding again must not mark it
    // Running, or it would go on without the semaphore it waits for. Once the signal has made it
    // ready, the same call takes it.
    const int32_t sema = sched.createSema(0, 1, 0, 0);
    blocks([&] { sched.waitSema(sema); });
    sched.bindCallerContext(main, host.rdram.data());
    EXPECT_EQ(sched.currentThreadId(), 0);
    EXPECT_EQ(state(1), EeThreadState::Waiting);
    EXPECT_EQ(sched.signalSema(sema, false), sema);
    sched.bindCallerContext(main, host.rdram.data());
    EXPECT_EQ(sched.currentThreadId(), 1) << "a thread 1 that may run is taken";
    EXPECT_EQ(state(1), EeThreadState::Running);
}

TEST_F(Scheduler, InterruptFormsNeverYieldButAskForService) {
    ASSERT_EQ(sched.changePriority(0, 20, false, nullptr), 0);
    const int32_t id = sched.createThread({0, 0x200000, 0, 0, 0, 10, 0});
    // The last argument selects the interrupt form. The new thread of priority 10 beats the
    // running one of 20, yet the reschedule point does not throw. The wish to switch is kept
    // instead, and the next charge returns true though 8 cycles end no slice.
    ASSERT_EQ(sched.startThread(id, 0, main, true), 0);
    EXPECT_NO_THROW(sched.reschedulePoint(true));
    EXPECT_EQ(sched.currentThreadId(), 1);
    EXPECT_TRUE(sched.chargeCycles(8));
}

// ---- Sleep, wake-up and release ---------------------------------------------

TEST_F(Scheduler, BankedWakeupsEndTheNextSleepAtOnce) {
    // The wake-ups come from a second thread because a thread may not wake itself. Thread 1 is not
    // asleep then, so both are counted.
    const int32_t other = startedThread(10);
    switchTo(other);
    EXPECT_EQ(sched.wakeupThread(1, false), 0);
    EXPECT_EQ(sched.wakeupThread(1, false), 0);
    switchTo(1);
    // The 99 shows that sleepThread really writes v0, which would otherwise be 0 already. The
    // sleep uses up one of the two wake-ups and returns without blocking. cancelWakeup then
    // reports the one that is left and clears it, so the next sleep blocks.
    sched.findThread(1)->context.gpr[PS2_V0].s64[0] = 99;
    EXPECT_NO_THROW(sched.sleepThread());
    EXPECT_EQ(v0(1), 0);
    EXPECT_EQ(sched.findThread(1)->wakeupCount, 1);
    EXPECT_EQ(sched.cancelWakeup(0), 1);
    EXPECT_EQ(sched.findThread(1)->wakeupCount, 0);
    blocks([&] { sched.sleepThread(); });
    EXPECT_EQ(state(1), EeThreadState::Waiting);
    switchTo(other);
    EXPECT_EQ(sched.wakeupThread(1, false), 0);
    EXPECT_EQ(state(1), EeThreadState::Ready);
    EXPECT_EQ(v0(1), 0);
}

TEST_F(Scheduler, WakeupRefusals) {
    const int32_t dormant = sched.createThread({0, 0x200000, 0, 0, 0, 10, 0});
    // Thread 1 is current here, so 0 and 1 name the same thread and both are refused. The same
    // dormant thread gives a different error in each call: dormant from wakeupThread, but
    // notWaiting from releaseWait.
    EXPECT_EQ(sched.wakeupThread(0, false), eeError::illegalThreadId);
    EXPECT_EQ(sched.wakeupThread(1, false), eeError::illegalThreadId);
    EXPECT_EQ(sched.wakeupThread(77, false), eeError::unknownThreadId);
    EXPECT_EQ(sched.wakeupThread(dormant, false), eeError::dormant);
    EXPECT_EQ(sched.cancelWakeup(77), eeError::unknownThreadId);
    EXPECT_EQ(sched.releaseWait(0, false), eeError::illegalThreadId);
    EXPECT_EQ(sched.releaseWait(77, false), eeError::unknownThreadId);
    EXPECT_EQ(sched.releaseWait(dormant, false), eeError::notWaiting);
}

TEST_F(Scheduler, ReleasedWaiterLeavesTheSemaphoreQueueWithMinus418) {
    const int32_t sema = sched.createSema(0, 1, 0, 0);
    blocks([&] { sched.waitSema(sema); });
    // The waiter count is compared before and after the release because the thread must leave the
    // semaphore's queue too. If only its state changed, a later signal would be spent on a thread
    // that no longer waits.
    EXPECT_EQ(semaStatus(sched.snapshotThreads(), sema)->waiterCount, 1u);
    EXPECT_EQ(sched.releaseWait(1, false), 0);
    EXPECT_EQ(v0(1), eeError::waitReleased);
    EXPECT_EQ(state(1), EeThreadState::Ready);
    EXPECT_EQ(semaStatus(sched.snapshotThreads(), sema)->waiterCount, 0u);
}

TEST_F(Scheduler, SuspendedWaiterStaysSuspendedWhenItsWaitEnds) {
    const int32_t sema = sched.createSema(0, 1, 0, 0);
    const int32_t other = startedThread(10);
    blocks([&] { sched.waitSema(sema); });
    switchTo(other);
    // Waiting and suspension are separate conditions held at the same time. The signal ends only
    // the wait and stores the result in v0 right away, so the thread has its answer while still
    // suspended. The resume then makes it ready.
    EXPECT_EQ(sched.suspendThread(1, false), 0);
    EXPECT_EQ(state(1), EeThreadState::WaitingSuspended);
    EXPECT_EQ(sched.signalSema(sema, false), sema);
    EXPECT_EQ(state(1), EeThreadState::Suspended);
    EXPECT_EQ(v0(1), sema);
    EXPECT_EQ(sched.resumeThread(1, false), 0);
    EXPECT_EQ(state(1), EeThreadState::Ready);
}

TEST_F(Scheduler, HostKeyedWaitsEndOnlyForTheirKeysInIdOrder) {
    const int32_t a = startedThread(10);
    const int32_t b = startedThread(10);
    const int32_t c = startedThread(10);
    // Thread b blocks before a, yet a comes out of the ready queue first, so the order of ids
    // decides here and not the order of arrival, as it does for semaphores. The third thread waits
    // with the same id 1 but another key and has to stay blocked.
    for (int32_t id : {b, a}) {
        switchTo(id);
        blocks([&] { sched.blockCurrentThread(EeWaitKind::HostKeyOther, 1, 0x123, {}); });
    }
    switchTo(c);
    blocks([&] { sched.blockCurrentThread(EeWaitKind::HostKey, 1, 0x124, {}); });
    switchTo(1);
    sched.wakeWaiters(1, 0x123, 7);
    EXPECT_EQ(state(c), EeThreadState::Waiting);
    EXPECT_EQ(v0(a), 7);
    EXPECT_EQ(v0(b), 7);
    EXPECT_EQ(sched.popHighestReady()->id, a);
    EXPECT_EQ(sched.popHighestReady()->id, b);
    EXPECT_EQ(sched.popHighestReady(), nullptr);
}

// ---- Semaphores ---------------------------------------------------------------

TEST_F(Scheduler, SemaphoreCreateRefusesBadCounts) {
    struct Case {
        int32_t initial, max, result;
    };
    // The maximum must be at least 1 and the initial count between 0 and the maximum. The last
    // case gets id 1, so the three refused calls used up no id.
    for (const Case& c : {Case{0, 0, -1}, Case{-1, 1, -1}, Case{3, 2, -1}, Case{2, 2, 1}})
        EXPECT_EQ(sched.createSema(c.initial, c.max, 0, 0), c.result) << c.initial << "/" << c.max;
}

TEST_F(Scheduler, SignalAtMaximumOverflowsAndSignalWithAWaiterKeepsTheCount) {
    const int32_t full = sched.createSema(2, 2, 0, 0);
    // The refused signal leaves the count at its maximum of 2, which the poll shows by taking one
    // and leaving 1. A successful poll or signal returns the semaphore's id and not 0.
    EXPECT_EQ(sched.signalSema(full, false), eeError::semaphoreOverflow);
    EXPECT_EQ(sched.signalSema(99, false), eeError::unknownSemaphoreId);
    EXPECT_EQ(sched.pollSema(full), full);
    EXPECT_EQ(sched.findSema(full)->count, 1);

    const int32_t empty = sched.createSema(0, 1, 0, 0);
    EXPECT_EQ(sched.pollSema(empty), eeError::semaphoreZero);
    const int32_t other = startedThread(10);
    blocks([&] { sched.waitSema(empty); });
    switchTo(other);
    // The signal goes straight to the waiting thread. Were the count raised as well, one signal
    // would let two threads through.
    EXPECT_EQ(sched.signalSema(empty, false), empty);
    EXPECT_EQ(v0(1), empty);
    EXPECT_EQ(sched.findSema(empty)->count, 0);
}

TEST_F(Scheduler, WaitWithCountOrUnknownIdReturnsInV0) {
    const int32_t sema = sched.createSema(1, 1, 0, 0);
    // waitSema returns nothing to its C++ caller, so the result is found in v0 even when the
    // thread does not block. The unknown id is answered the same way, without an exception.
    sched.waitSema(sema);
    EXPECT_EQ(v0(1), sema);
    EXPECT_EQ(sched.findSema(sema)->count, 0);
    sched.waitSema(42);
    EXPECT_EQ(v0(1), eeError::unknownSemaphoreId);
    // The error is negative, but its sign must reach no further than the low 64 bits. The upper
    // half of the 128-bit register stays zero.
    EXPECT_EQ(sched.findThread(1)->context.gpr[PS2_V0].u64[1], 0u);
}

TEST_F(Scheduler, WaitersAreWokenInTheOrderTheyCameAndDeleteWakesAllWithMinus425) {
    const int32_t sema = sched.createSema(0, 5, 0, 0);
    const int32_t a = startedThread(10);
    const int32_t b = startedThread(10);
    // The thread with the higher id waits first, so waking it first proves the order of arrival
    // rather than of ids. It then queues again behind the other, and the delete finds two waiters
    // to wake.
    switchTo(b);
    blocks([&] { sched.waitSema(sema); });
    switchTo(a);
    blocks([&] { sched.waitSema(sema); });
    switchTo(1);
    EXPECT_EQ(sched.signalSema(sema, false), sema);
    EXPECT_EQ(state(b), EeThreadState::Ready);
    EXPECT_EQ(state(a), EeThreadState::Waiting);

    switchTo(b);
    blocks([&] { sched.waitSema(sema); });
    switchTo(1);
    EXPECT_EQ(sched.deleteSema(sema, false), sema);
    EXPECT_EQ(v0(a), eeError::deletedWhileWaiting);
    EXPECT_EQ(v0(b), eeError::deletedWhileWaiting);
    EXPECT_EQ(sched.findSema(sema), nullptr);
    EXPECT_EQ(sched.deleteSema(sema, false), eeError::unknownSemaphoreId);
}

TEST_F(Scheduler, ObjectIdsComeBackOnlyAfterTheCounterPassedThem) {
    // The ids are 1 and 2. After 1 is deleted the next semaphore gets 3, so an id the guest still
    // remembers does not name a new object straight away.
    const int32_t first = sched.createSema(0, 1, 0, 0);
    const int32_t second = sched.createSema(0, 1, 0, 0);
    EXPECT_EQ(sched.deleteSema(first, false), first);
    EXPECT_EQ(sched.createSema(0, 1, 0, 0), second + 1);
}

// ---- Event flags ------------------------------------------------------------

TEST_F(Scheduler, SetReleasesSatisfiedWaitersInQueueOrderWithTheirClearRules) {
    const int32_t flag = sched.createEventFlag(0, 0, 0);
    const int32_t a = startedThread(10);
    const int32_t b = startedThread(10);
    switchTo(a);
    blocks([&] { sched.waitEventFlag(flag, 0x1, eeEventFlagMode::clearWanted, 0x80000); });
    switchTo(b);
    blocks([&] { sched.waitEventFlag(flag, 0x4, 0, 0x80004); });
    switchTo(1);
    // The bits become 0x5. The first waiter is given the whole 0x5 and then clears the 0x1 it
    // wanted, so the second sees 0x4, which is still enough for it. The second clears nothing, and
    // 0x4 remains. In the other order the second would have been given 0x5.
    EXPECT_EQ(sched.setEventFlag(flag, 0x5, false), 0);
    EXPECT_EQ(host.word(0x80000), 0x5u);
    EXPECT_EQ(host.word(0x80004), 0x4u);
    EXPECT_EQ(sched.findEventFlag(flag)->bits, 0x4u);
    EXPECT_EQ(v0(a), 0);
    EXPECT_EQ(state(a), EeThreadState::Ready);
    EXPECT_EQ(state(b), EeThreadState::Ready);
}

TEST_F(Scheduler, PollAndClearFollowTheModeBits) {
    const int32_t flag = sched.createEventFlag(0x5, 0, 0);
    uint32_t bits = 0;
    EXPECT_EQ(sched.pollEventFlag(flag, 0x8, eeEventFlagMode::orMode, &bits),
              eeError::eventFlagCondition);
    // Without orMode all wanted bits must be set: 0x3 asks for bits 0 and 1, and the flag 0x5
    // lacks bit 1. With orMode bit 0 is enough, and the caller gets the whole flag, not just the
    // bits that matched.
    EXPECT_EQ(sched.pollEventFlag(flag, 0x3, 0, &bits), eeError::eventFlagCondition);
    EXPECT_EQ(sched.pollEventFlag(flag, 0x3, eeEventFlagMode::orMode, &bits), 0);
    EXPECT_EQ(bits, 0x5u);
    // The argument is a mask of the bits to keep: 0x5 and 0xFFFFFFFE leave 0x4. Passing the bits
    // to be cleared would do the opposite.
    EXPECT_EQ(sched.clearEventFlag(flag, 0xFFFFFFFE), 0);
    EXPECT_EQ(sched.findEventFlag(flag)->bits, 0x4u);
    EXPECT_EQ(sched.pollEventFlag(flag, 0x4,
                                  eeEventFlagMode::clearAll | eeEventFlagMode::clearWanted, &bits),
              0);
    EXPECT_EQ(sched.findEventFlag(flag)->bits, 0u);
    EXPECT_EQ(sched.clearEventFlag(9, 0), eeError::unknownEventFlagId);
    EXPECT_EQ(sched.setEventFlag(9, 1, false), eeError::unknownEventFlagId);
    EXPECT_EQ(sched.pollEventFlag(9, 1, 0, &bits), eeError::unknownEventFlagId);
}

TEST_F(Scheduler, SatisfiedWaitWritesTheBitsAndOutOfRangeResultsAreSkipped) {
    const int32_t flag = sched.createEventFlag(0x3, 0, 0);
    // The bits are reported as they were before the clearing: 0x3 is written out, and only then is
    // 0x1 removed, which leaves 0x2. In the next wait a word at 0x01FFFFFD would end one byte past
    // the 32 MB of RDRAM, so nothing is stored, but the wait itself still succeeds.
    sched.waitEventFlag(flag, 0x1, eeEventFlagMode::clearWanted, 0x80000);
    EXPECT_EQ(v0(1), 0);
    EXPECT_EQ(host.word(0x80000), 0x3u);
    EXPECT_EQ(sched.findEventFlag(flag)->bits, 0x2u);
    // Past the last whole word of RDRAM after folding: not written.
    sched.waitEventFlag(flag, 0x2, 0, 0x01FFFFFD);
    EXPECT_EQ(v0(1), 0);
    sched.waitEventFlag(99, 0x2, 0, 0);
    EXPECT_EQ(v0(1), eeError::unknownEventFlagId);
}

// ---- Thread operations ------------------------------------------------------

TEST_F(Scheduler, CreateRefusesPrioritiesAndRunsOutOfIds) {
    EXPECT_EQ(sched.createThread({0, 0x200000, 0, 0, 0, 0, 0}), eeError::illegalPriority);
    EXPECT_EQ(sched.createThread({0, 0x200000, 0, 0, 0, 128, 0}), eeError::illegalPriority);
    // The 254 ids from 2 to 255 are all handed out, and the two refused priorities cost none. With
    // the table full, creation fails until a dormant thread is deleted. The search then has to
    // find 77 as the only free id.
    for (int32_t expected = 2; expected <= 255; ++expected)
        ASSERT_EQ(sched.createThread({0, 0x200000, 0, 0, 0, 50, 0}), expected);
    EXPECT_EQ(sched.createThread({0, 0x200000, 0, 0, 0, 50, 0}), eeError::failure);
    EXPECT_EQ(sched.deleteThread(77, nullptr), 0);
    EXPECT_EQ(sched.createThread({0, 0x200000, 0, 0, 0, 50, 0}), 77);
}

TEST_F(Scheduler, StartSetsTheStackTopArgumentAndInheritedGp) {
    // The stack ends at 0x1000000 + 0x1001 = 0x1001001, which is rounded down to 0x1001000 to keep
    // the stack pointer aligned. The ra of 0 matters as well: when the entry function returns, the
    // thread reaches pc 0, which the loop treats as its exit.
    const int32_t id = startedThread(10, 0x1000000, 0x1001, 0);
    const R5900Context& ctx = sched.findThread(id)->context;
    EXPECT_EQ(ctx.pc, 0x200000u);
    EXPECT_EQ(ctx.gpr[PS2_SP].u64[0], 0x1001000u);
    EXPECT_EQ(ctx.gpr[PS2_GP].u64[0], 0x5000u);
    EXPECT_EQ(ctx.gpr[PS2_RA].u64[0], 0u);
    EXPECT_EQ(sched.startThread(id, 0, main, false), eeError::notDormant);
    EXPECT_EQ(sched.startThread(300, 0, main, false), eeError::unknownThreadId);

    // Without a stack of its own the thread starts with the caller's stack pointer, here the one
    // from main. A gp that is not 0 is used as given.
    const int32_t own = startedThread(10, 0, 0, 0x7000);
    EXPECT_EQ(sched.findThread(own)->context.gpr[PS2_GP].u64[0], 0x7000u);
    EXPECT_EQ(sched.findThread(own)->context.gpr[PS2_SP].u64[0], 0x1FFFFF0u);
}

TEST_F(Scheduler, DeleteAndTerminateRefusals) {
    const int32_t running = startedThread(10);
    EXPECT_EQ(sched.deleteThread(1, nullptr), eeError::illegalThreadId);
    EXPECT_EQ(sched.deleteThread(99, nullptr), eeError::unknownThreadId);
    EXPECT_EQ(sched.deleteThread(running, nullptr), eeError::notDormant);
    EXPECT_EQ(sched.terminateThread(0, nullptr), eeError::illegalThreadId);
    EXPECT_EQ(sched.terminateThread(1, nullptr), eeError::illegalThreadId);
    EXPECT_EQ(sched.terminateThread(99, nullptr), eeError::unknownThreadId);
    // Termination makes the thread dormant but keeps it in the table, so a second call reports
    // dormant and not an unknown id. It must leave its ready queue too, or the loop would pick a
    // thread that has ended.
    EXPECT_EQ(sched.terminateThread(running, nullptr), 0);
    EXPECT_EQ(sched.terminateThread(running, nullptr), eeError::dormant);
    EXPECT_EQ(sched.popHighestReady(), nullptr);
}

TEST_F(Scheduler, RuntimeOwnedStacksAreHandedBack) {
    const int32_t id = startedThread(10, 0x1F00000, 0x1000);
    sched.findThread(id)->runtimeOwnedStack = true;
    uint32_t stack = 0;
    // The stack is handed out once, through the pointer, and the caller then has to free it. The
    // delete that follows reports 0, so the same memory is not freed twice.
    EXPECT_EQ(sched.terminateThread(id, &stack), 0);
    EXPECT_EQ(stack, 0x1F00000u);
    EXPECT_EQ(sched.deleteThread(id, &stack), 0);
    EXPECT_EQ(stack, 0u); // terminate already handed it back

    const int32_t exiting = startedThread(10, 0x1F10000, 0x1000);
    sched.findThread(exiting)->runtimeOwnedStack = true;
    switchTo(exiting);
    // A thread that exits has no caller to hand its stack to, so the host is told to free it. The
    // flag true also removes the thread from the table.
    EXPECT_THROW(sched.exitCurrentThread(true), EeDispatcherTransfer);
    EXPECT_EQ(sched.findThread(exiting), nullptr);
    ASSERT_EQ(host.freed.size(), 1u);
    EXPECT_EQ(host.freed[0], 0x1F10000u);
}

TEST_F(Scheduler, ThreadOneSurvivesExitDelete) {
    // The same call erases any other thread, as the stack test above shows. Thread 1 only becomes
    // dormant, so findThread(1) still finds it.
    EXPECT_THROW(sched.exitCurrentThread(true), EeDispatcherTransfer);
    ASSERT_NE(sched.findThread(1), nullptr);
    EXPECT_EQ(state(1), EeThreadState::Dormant);
}

TEST_F(Scheduler, TerminatedWaiterLeavesTheSemaphoreQueue) {
    const int32_t sema = sched.createSema(0, 1, 0, 0);
    const int32_t waiter = startedThread(10);
    switchTo(waiter);
    blocks([&] { sched.waitSema(sema); });
    switchTo(1);
    EXPECT_EQ(semaStatus(sched.snapshotThreads(), sema)->waiterCount, 1u);
    EXPECT_EQ(sched.terminateThread(waiter, nullptr), 0);
    EXPECT_EQ(semaStatus(sched.snapshotThreads(), sema)->waiterCount, 0u);
    // With the dead waiter gone from the queue the signal raises the count to 1. If the thread
    // were still listed, the signal would be given to it and lost.
    EXPECT_EQ(sched.signalSema(sema, false), sema);
    EXPECT_EQ(sched.findSema(sema)->count, 1);
}

TEST_F(Scheduler, SuspendAndResumeNest) {
    const int32_t sema = sched.createSema(0, 1, 0, 0);
    const int32_t waiter = startedThread(10);
    switchTo(waiter);
    blocks([&] { sched.waitSema(sema); });
    switchTo(1);
    // Suspensions are counted, so two of them need two resumes. The last resume brings the thread
    // back to Waiting and not to Ready, because the semaphore has not been signalled.
    EXPECT_EQ(sched.suspendThread(waiter, false), 0);
    EXPECT_EQ(sched.suspendThread(waiter, false), 0);
    EXPECT_EQ(sched.resumeThread(waiter, false), 0);
    EXPECT_EQ(state(waiter), EeThreadState::WaitingSuspended);
    EXPECT_EQ(sched.resumeThread(waiter, false), 0);
    EXPECT_EQ(state(waiter), EeThreadState::Waiting);
    EXPECT_EQ(sched.resumeThread(waiter, false), eeError::notSuspended);
    EXPECT_EQ(sched.resumeThread(0, false), eeError::illegalThreadId);
    EXPECT_EQ(sched.suspendThread(99, false), eeError::unknownThreadId);
}

TEST_F(Scheduler, SuspendingTheCurrentThreadLeavesAtTheReschedulePoint) {
    const int32_t other = startedThread(10);
    // The call only marks the thread and returns normally, so a handler can still finish its work.
    // The thread leaves the processor at the reschedule point that follows, and another thread has
    // to resume it.
    EXPECT_EQ(sched.suspendThread(0, false), 0);
    EXPECT_EQ(state(1), EeThreadState::Suspended);
    EXPECT_THROW(sched.reschedulePoint(false), EeDispatcherTransfer);
    sched.makeCurrent(*sched.findThread(other));
    EXPECT_EQ(sched.resumeThread(1, false), 0);
    EXPECT_EQ(state(1), EeThreadState::Ready);
}

TEST_F(Scheduler, ChangingTheRunningThreadsPriorityYieldsOnlyToAMoreUrgentOne) {
    ASSERT_EQ(sched.changePriority(0, 10, false, nullptr), 0);
    startedThread(15);
    int32_t old = 0;
    // With priority 5 the caller stays ahead of the ready thread of 15 and goes on. With 20 it
    // falls behind and must yield. The priority it had before is returned through the pointer, and
    // initialPriority keeps its value of 0 throughout.
    EXPECT_EQ(sched.changePriority(0, 5, false, &old), 0);
    EXPECT_EQ(old, 10);
    EXPECT_NO_THROW(sched.reschedulePoint(false));
    EXPECT_EQ(sched.changePriority(0, 20, false, &old), 0);
    EXPECT_THROW(sched.reschedulePoint(false), EeDispatcherTransfer);
    EXPECT_EQ(sched.findThread(1)->initialPriority, 0);
    EXPECT_EQ(sched.changePriority(0, 0, false, nullptr), eeError::illegalPriority);
    EXPECT_EQ(sched.changePriority(99, 5, false, nullptr), eeError::unknownThreadId);
}

TEST_F(Scheduler, RotateGivesTheProcessorToTheNextThreadOfTheSamePriority) {
    ASSERT_EQ(sched.changePriority(0, 30, false, nullptr), 0);
    // Priority 0 stands for the caller's own, here 30. The rotation asks for a switch even when
    // nobody else has that priority. The caller then simply comes out of the queue again and is
    // made current by hand.
    EXPECT_EQ(sched.rotateReadyQueue(0), 0);
    EXPECT_THROW(sched.reschedulePoint(false), EeDispatcherTransfer);
    // Alone at its priority, the caller runs again.
    EXPECT_EQ(sched.popHighestReady()->id, 1);
    sched.makeCurrent(*sched.findThread(1));
    const int32_t peer = startedThread(30);
    EXPECT_EQ(sched.rotateReadyQueue(0), 0);
    EXPECT_THROW(sched.reschedulePoint(false), EeDispatcherTransfer);
    EXPECT_EQ(sched.popHighestReady()->id, peer);
    EXPECT_EQ(sched.rotateReadyQueue(128), eeError::illegalPriority);
}

// ---- Invocations ------------------------------------------------------------

TEST_F(Scheduler, NestedInvocationsGetAreasByDepthAndAreSearchedByKindAndKey) {
    GuestInvocation first;
    first.kind = eeInvocationKind::syscallOverride;
    first.key = 17;
    first.context.pc = 0x100000;
    // An invocation without a stack pointer gets an area for its depth: 0x1FFFFF0 for the first
    // and 0x4000 bytes lower, 0x1FFBFF0, for the second. The third brings its own and keeps it.
    // The thread runs the newest one, so its context is the current one.
    EXPECT_THROW(sched.transferToInvocation(std::move(first)), EeDispatcherTransfer);
    GuestInvocation second;
    second.context.pc = 0x100000;
    EXPECT_THROW(sched.transferToInvocation(std::move(second)), EeDispatcherTransfer);
    GuestInvocation own;
    own.context.pc = 0x100000;
    own.context.gpr[PS2_SP].u64[0] = 0x123450;
    EXPECT_THROW(sched.transferToInvocation(std::move(own)), EeDispatcherTransfer);

    const EeThread& one = *sched.findThread(1);
    ASSERT_EQ(one.invocations.size(), 3u);
    EXPECT_EQ(one.invocations[0].context.gpr[PS2_SP].u64[0], 0x1FFFFF0u);
    EXPECT_EQ(one.invocations[1].context.gpr[PS2_SP].u64[0], 0x1FFBFF0u);
    EXPECT_EQ(one.invocations[2].context.gpr[PS2_SP].u64[0], 0x123450u);
    EXPECT_EQ(one.invocations[0].id, 1u);
    EXPECT_EQ(one.invocations[2].id, 3u);
    EXPECT_EQ(&sched.currentThreadContext()->pc, &one.invocations[2].context.pc);
    // The search goes through all invocations of the current thread, not just the newest: the
    // match lies at the bottom, under two others. Invocations of other threads do not count, as
    // the check after the switch shows.
    EXPECT_TRUE(sched.hasPendingInvocation(eeInvocationKind::syscallOverride, 17));
    EXPECT_FALSE(sched.hasPendingInvocation(eeInvocationKind::syscallOverride, 18));

    switchTo(startedThread(10));
    EXPECT_FALSE(sched.hasPendingInvocation(eeInvocationKind::syscallOverride, 17));
}

TEST_F(Scheduler, ASequenceSharesOneAreaAndRunsFirstElementFirst) {
    std::vector<GuestInvocation> sequence(3);
    for (uint32_t i = 0; i < 3; ++i)
        sequence[i].context.pc = 0x100000 + 4 * i;
    EXPECT_THROW(sched.transferToInvocations(std::move(sequence)), EeDispatcherTransfer);
    const EeThread& one = *sched.findThread(1);
    ASSERT_EQ(one.invocations.size(), 3u);
    // The last entry of the list runs first, so a sequence is stored in reverse: element 0 at the
    // back, element 2 at the front. Its elements run one after another and never nested, which is
    // why they can share one stack.
    EXPECT_EQ(one.invocations.back().context.pc, 0x100000u);
    EXPECT_EQ(one.invocations.front().context.pc, 0x100008u);
    for (const GuestInvocation& invocation : one.invocations)
        EXPECT_EQ(invocation.context.gpr[PS2_SP].u64[0], 0x1FFFFF0u);
    EXPECT_EQ(host.callbackStacksTaken, 1u);
}

TEST_F(Scheduler, AreasOfDeletedThreadsAreHandedOutAgain) {
    for (int round = 0; round < 100; ++round) {
        const int32_t id = startedThread(10);
        switchTo(id);
        GuestInvocation invocation;
        invocation.context.pc = 0x100000;
        EXPECT_THROW(sched.transferToInvocation(std::move(invocation)), EeDispatcherTransfer);
        // The thread exits with its invocation still open, so deleting it has to release the area
        // as well. Otherwise each of the 100 rounds would take another one from the host.
        EXPECT_THROW(sched.exitCurrentThread(true), EeDispatcherTransfer);
        switchTo(1);
    }
    EXPECT_EQ(host.callbackStacksTaken, 1u);
}

TEST_F(Scheduler, ExhaustedCallbackAreaAndMissingThreadAreErrors) {
    // The area is cut to 0x2000 bytes, less than the 0x4000 one invocation needs, so even the
    // first request fails.
    host.callbackTop = host.callbackFloor + 0x2000;
    GuestInvocation invocation;
    try {
        sched.transferToInvocation(std::move(invocation));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "EE invocation stack space exhausted");
    }
    EXPECT_THROW(sched.exitCurrentThread(false), EeDispatcherTransfer);
    try {
        sched.allocateInvocationStack();
        FAIL();
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "EE invocation stack requested without a current guest context");
    }
}

TEST_F(Scheduler, CarriersAreReusedOnceDormantAndNewOnesCountDown) {
    EeThread& first = sched.acquireCarrierThread();
    EXPECT_EQ(first.id, -1);
    EXPECT_EQ(first.priority, 0);
    // Being acquired does not reserve a carrier; only a state other than Dormant keeps it from
    // being handed out. With -1 waiting a new one, -2, is made, and as that is still dormant the
    // next call returns it again. Once both are dormant either may come back, but no third is
    // created.
    first.state = EeThreadState::Waiting; // its invocation blocked
    EeThread& second = sched.acquireCarrierThread();
    EXPECT_EQ(second.id, -2);
    EXPECT_EQ(sched.acquireCarrierThread().id, -2);
    sched.findThread(-1)->state = EeThreadState::Dormant;
    const int32_t reused = sched.acquireCarrierThread().id;
    EXPECT_TRUE(reused == -1 || reused == -2);
    EXPECT_EQ(sched.findThread(-3), nullptr);
}

// Plays a guest function that returns straight away: a started thread has ra 0, so its return ends
// at pc 0.
void returnsAtOnce(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = 0;
}

TEST_F(Scheduler, AThreadWhoseCodeReturnsOrIsMissingEndsAndTheOthersRunOn) {
    host.functions[0x200000] = &returnsAtOnce;
    const int32_t returning = startedThread(10);
    // The pc is changed after the binding, so run() finds no function for thread 1. This ends that
    // thread alone: it is reported to the host, and the other one still runs.
    sched.findThread(1)->context.pc = 0x300000; // no function there
    std::thread stopper([&] {
        // The two threads end within a few cycles, so a vblank comes only
        // from the idle loop, once both have ended, however slow the machine.
        while (sched.vblankCount() < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sched.requestStop();
    });
    testing::internal::CaptureStderr();
    sched.run();
    const std::string errors = testing::internal::GetCapturedStderr();
    stopper.join();
    EXPECT_EQ(host.missingTargets, std::vector<uint32_t>({0x300000}));
    EXPECT_EQ(state(1), EeThreadState::Dormant);
    EXPECT_EQ(state(returning), EeThreadState::Dormant);
    EXPECT_NE(errors.find("[EeScheduler] thread 2 reached pc=0 from branch_pc=0x0 ra=0x0; "
                          "treating as thread exit\n"),
              std::string::npos)
        << errors;
    // After the run the host's main context holds the last state of thread 1, including the pc
    // that led nowhere.
    EXPECT_EQ(host.mainContext.pc, 0x300000u);
}

// Host functions for the loop below; they reach the scheduler under test.
EeScheduler* loopScheduler = nullptr;
// Global because the host functions have a fixed signature and cannot be given the test's data.
// The test has to empty it before the run, since noteInvocation counts its entries to decide when
// to stop.
std::vector<std::pair<int32_t, size_t>> invocationRuns; // (thread, depth)

// Both invocations are queued before either can start. The pc is then moved on, or the loop would
// call this function again and queue two more.
void queueTwoInvocations(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    for (int i = 0; i < 2; ++i) {
        GuestInvocation invocation;
        invocation.context.pc = 0x200000;
        loopScheduler->queueInvocation(std::move(invocation));
    }
    ctx->pc = 0x100004;
}
// The pc stays as it is, so each pass of the loop calls this again. Thread 1 thus stays runnable,
// and the queued invocations have a thread to interrupt.
void keepRunning(uint8_t*, R5900Context*, PS2Runtime*) {}
void noteInvocation(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    EeThread* thread = loopScheduler->currentThread();
    invocationRuns.emplace_back(thread->id, thread->invocations.size());
    // The second invocation asks for the stop, as keepRunning would otherwise go on for ever.
    // Setting pc to 0 ends the invocation and lets the interrupted code continue.
    if (invocationRuns.size() == 2)
        loopScheduler->requestStop();
    ctx->pc = 0;
}

TEST_F(Scheduler, QueuedInvocationsInterruptTheRunningThreadOneAtATime) {
    loopScheduler = &sched;
    invocationRuns.clear();
    host.functions[0x100000] = &queueTwoInvocations;
    host.functions[0x100004] = &keepRunning;
    host.functions[0x200000] = &noteInvocation;
    sched.run();
    ASSERT_EQ(invocationRuns.size(), 2u);
    // Both ran on thread 1 with a depth of 1. Had the second interrupted the first, its depth
    // would be 2. The thread's own pc is unchanged, because an invocation has a context of its
    // own.
    EXPECT_EQ(invocationRuns[0], std::make_pair(1, size_t{1}));
    EXPECT_EQ(invocationRuns[1], std::make_pair(1, size_t{1}));
    EXPECT_EQ(sched.findThread(1)->context.pc, 0x100004u);
    loopScheduler = nullptr;
}

TEST_F(Scheduler, RunAheadMovesTheVblankScheduleEarlier) {
    FakeKernelHost h;
    EeScheduler s{h};
    // The first argument is in nanoseconds. The deadline lies one period, about 16.7 ms, after the
    // start, so taking off 20 ms puts the delivery time before the start itself.
    // lastVblankDeadline still reports the deadline without the run-ahead.
    s.setRunAhead(20 * 1000000, 3);
    s.setHostCatchup(false);
    R5900Context ctx;
    s.bindCallerContext(ctx, h.rdram.data());
    const int64_t deadline = s.timedEvents().at(0).dueTime;
    s.advanceCycles(static_cast<uint32_t>(eeClock::vblankPeriodCycles));
    // A stop ends any wait for the vblank's time at once: the vblank comes
    // only when its time, 20 ms before its deadline, has already passed,
    // which does not depend on how soon this line runs.
    s.requestStop();
    s.serviceEvents();
    EXPECT_EQ(s.vblankCount(), 1u) << "the scheduler waited for the deadline itself";
    EXPECT_EQ(lastVblankDeadline(), deadline);
}

// ---- Interrupts, alarms and vblanks -------------------------------------------

TEST_F(Scheduler, HandlersAddedWithNextRunAfterTheOthers) {
    const int32_t first =
        sched.addInterruptHandler(eeInterruptList::intc, 2, 0x100000, false, 1, 0, 0);
    const int32_t second =
        sched.addInterruptHandler(eeInterruptList::intc, 2, 0x100000, true, 2, 0, 0);
    const int32_t third =
        sched.addInterruptHandler(eeInterruptList::intc, 2, 0x100000, false, 3, 0, 0);
    sched.addInterruptHandler(eeInterruptList::intc, 3, 0x100000, false, 4, 0, 0);
    sched.addInterruptHandler(eeInterruptList::intc, 2, 0x300000, false, 5, 0, 0); // no function
    EXPECT_EQ(std::vector<int32_t>({first, second, third}), std::vector<int32_t>({1, 2, 3}));
    // A handler added with false goes to the front of its cause's list and one added with true to
    // the end: 1, then 1 2, then 3 1 2. The handler of cause 3 is not called, and the one without
    // a function is left out. Each invocation gets the cause in a0 and the handler's own argument
    // in a1.
    sched.raiseInterrupt(eeInterruptList::intc, 2);
    std::vector<uint32_t> arguments;
    for (const GuestInvocation& invocation : sched.pendingInvocations()) {
        EXPECT_EQ(invocation.kind, eeInvocationKind::interrupt);
        EXPECT_EQ(invocation.context.gpr[PS2_A0].u64[0], 2u);
        EXPECT_EQ(invocation.context.gpr[PS2_RA].u64[0], 0u);
        arguments.push_back(invocation.context.gpr[PS2_A1].u32[0]);
    }
    EXPECT_EQ(arguments, std::vector<uint32_t>({3, 1, 2}));
}

TEST_F(Scheduler, MaskedCausesAndDisabledHandlersDeliverNothing) {
    const int32_t id =
        sched.addInterruptHandler(eeInterruptList::dmac, 5, 0x100000, false, 0, 0, 0);
    sched.setInterruptEnabled(eeInterruptList::dmac, 5, false);
    sched.raiseInterrupt(eeInterruptList::dmac, 5);
    EXPECT_TRUE(sched.pendingInvocations().empty());
    // No latch: enabling later does not deliver the lost one.
    sched.setInterruptEnabled(eeInterruptList::dmac, 5, true);
    EXPECT_TRUE(sched.pendingInvocations().empty());
    sched.setHandlerEnabled(eeInterruptList::dmac, id, false);
    sched.raiseInterrupt(eeInterruptList::dmac, 5);
    EXPECT_TRUE(sched.pendingInvocations().empty());
    sched.setHandlerEnabled(eeInterruptList::dmac, id, true);
    // Removal needs both the cause and the id to match. Here the id is right but the cause is not,
    // so the handler stays and the next interrupt still queues one invocation.
    sched.removeInterruptHandler(eeInterruptList::dmac, 4, id); // wrong cause: kept
    sched.raiseInterrupt(eeInterruptList::dmac, 5);
    EXPECT_EQ(sched.pendingInvocations().size(), 1u);
    // Removal affects later interrupts only. The invocation queued before it stays in the list, so
    // the size is still 1 after the second raise.
    sched.removeInterruptHandler(eeInterruptList::dmac, 5, id);
    sched.raiseInterrupt(eeInterruptList::dmac, 5);
    EXPECT_EQ(sched.pendingInvocations().size(), 1u);
}

TEST_F(Scheduler, AlarmsAreTimedEventsThatCancelLeavesBehindNothing) {
    // An alarm is refused when its handler is 0 or has no function. Neither refusal uses up an id,
    // so the first accepted alarm is 1.
    EXPECT_EQ(sched.setAlarm(5, 0, 0, 0, 0), eeError::failure);
    EXPECT_EQ(sched.setAlarm(5, 0x300000, 0, 0, 0), eeError::failure);
    const uint64_t start = sched.eeCycle();
    // Only the low 16 bits of the time count. 0x10000 leaves 0, and that is taken as one tick, so
    // the alarm does not fall due in the cycle it is set.
    const int32_t id = sched.setAlarm(0x10000, 0x100000, 0, 0, 0); // low 16 bits 0: one tick
    ASSERT_EQ(id, 1);
    bool found = false;
    for (const EeTimedEvent& event : sched.timedEvents()) {
        if (event.kind == eeTimedEventKind::alarm) {
            found = true;
            EXPECT_EQ(event.dueCycle, start + eeClock::alarmTickCycles);
            EXPECT_EQ(event.value, 1u);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(sched.nextEventCycle(), start + eeClock::alarmTickCycles);
    EXPECT_EQ(sched.cancelAlarm(id), 0);
    EXPECT_EQ(sched.cancelAlarm(id), eeError::failure);
    // Only the first vblank is left. The next event cycle has to move back to it as well, or the
    // tick would stop for an alarm that no longer exists.
    EXPECT_EQ(sched.timedEvents().size(), 1u);
    EXPECT_EQ(sched.nextEventCycle(), eeClock::vblankPeriodCycles);
}

TEST_F(Scheduler, TimerInterruptsRaiseTheirCauses) {
    sched.addInterruptHandler(eeInterruptList::intc, 10, 0x100000, false, 0, 0, 0);
    host.timerDue = 100;
    host.timerMask = 0x2; // timer 1
    // This passes the timer's due cycle of 100. Bit 1 of the mask stands for timer 1, whose cause
    // is 9 + 1 = 10. The next charge asks for service, and serviceEvents then queues the handler.
    sched.advanceCycles(200);
    EXPECT_TRUE(sched.chargeCycles(8));
    sched.serviceEvents();
    ASSERT_EQ(sched.pendingInvocations().size(), 1u);
    EXPECT_EQ(sched.pendingInvocations().front().context.gpr[PS2_A0].u64[0], 10u);
}

TEST(SchedulerTimerLog, MaskedTimerInterruptsAreLoggedOnlyWhenAskedFor) {
    for (bool logOn : {false, true}) {
        MemorySwitches switches;
        switches.eeTimerLog = logOn;
        setMemorySwitches(switches);
        FakeKernelHost host;
        EeScheduler sched{host};
        R5900Context ctx;
        sched.bindCallerContext(ctx, host.rdram.data());
        testing::internal::CaptureStderr();
        sched.setInterruptEnabled(eeInterruptList::intc, 9, false);
        sched.raiseInterrupt(eeInterruptList::intc, 9);
        sched.raiseInterrupt(eeInterruptList::intc, 2); // not a timer: never logged
        const std::string lines = testing::internal::GetCapturedStderr();
        if (logOn)
            EXPECT_EQ(lines, "[ee-timer] DisableIntc cause=9 ee_cycle=0\n"
                             "[ee-timer] DROPPED cause=9 (masked) ee_cycle=0\n");
        else
            EXPECT_EQ(lines, "");
    }
    // The switches are global to the process, so the log must be turned off again for the tests
    // that follow.
    setMemorySwitches(MemorySwitches{});
}

// Delivers the pending vblank start: charges its cycles, the pump sleeps to
// its host time.
void deliverVblank(EeScheduler& sched) {
    // This delivers whatever event comes next, which after a vblank's start is normally its end.
    // Going from one start to the next therefore takes two calls.
    const uint64_t due = sched.nextEventCycle();
    // Cycles are added in steps of at most 2^20, and the last step is cut to end exactly at the
    // due cycle. When host catch-up is on, one step may move the clock further than was asked, so
    // the cycle is read again each time.
    while (sched.eeCycle() < due)
        sched.advanceCycles(
            static_cast<uint32_t>(std::min<uint64_t>(due - sched.eeCycle(), 1u << 20)));
    sched.serviceEvents();
}

TEST_F(Scheduler, HostCatchUpMovesALateGuestToTheEventDueInRealTime) {
    for (bool catchUp : {true, false}) {
        FakeKernelHost h;
        EeScheduler s{h};
        s.setHostCatchup(catchUp);
        R5900Context ctx;
        s.bindCallerContext(ctx, h.rdram.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.advanceCycles(4096); // the check runs once more than 4095 cycles passed
        if (catchUp) {
            // After 20 ms of real time the vblank, due at about 16.7 ms, is late. The clock is
            // moved to that event and no further, so the cycles caught up are the period less the
            // 4096 the guest really ran.
            EXPECT_EQ(s.eeCycle(), eeClock::vblankPeriodCycles);
            EXPECT_EQ(s.caughtUpCycles(), eeClock::vblankPeriodCycles - 4096);
            EXPECT_TRUE(s.chargeCycles(8));
        } else {
            EXPECT_EQ(s.eeCycle(), 4096u);
            EXPECT_EQ(s.caughtUpCycles(), 0u);
        }
    }
}

// The catch-up ties the guest's clock to real time: without pacing a guest
// that is late stays where its cycles put it.
TEST_F(Scheduler, WithoutPacingALateGuestIsNotCaughtUp) {
    FakeKernelHost h;
    EeScheduler s{h};
    // Host catch-up is not turned off here, so it is the lack of pacing alone that keeps the clock
    // at the 4096 cycles charged.
    s.setPacing(false);
    R5900Context ctx;
    s.bindCallerContext(ctx, h.rdram.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.advanceCycles(4096);
    EXPECT_EQ(s.eeCycle(), 4096u);
    EXPECT_EQ(s.caughtUpCycles(), 0u);
}

TEST(SchedulerPacing, OnlyATextStartingWithZeroTurnsPacingOff) {
    EXPECT_TRUE(parsePacing(nullptr));
    EXPECT_TRUE(parsePacing(""));
    EXPECT_TRUE(parsePacing("1"));
    // Only the first character is looked at, so the word off leaves pacing on while 00 turns it
    // off.
    EXPECT_TRUE(parsePacing("off"));
    EXPECT_FALSE(parsePacing("0"));
    EXPECT_FALSE(parsePacing("00"));
}

// Without pacing the events come by their cycles alone: sixty vblanks (a
// second of the console's time) and the idle wait to the next one all end
// long before the host clock reaches the sixtieth vblank's due time.
TEST_F(Scheduler, WithoutPacingNoEventWaitsForRealTime) {
    FakeKernelHost h;
    EeScheduler s{h};
    s.setPacing(false);
    s.setHostCatchup(false);
    R5900Context ctx;
    s.bindCallerContext(ctx, h.rdram.data());
    const int64_t firstDue = s.timedEvents().at(0).dueTime;
    // The loop watches the vblank count rather than its own passes, because about every second
    // delivery is the end of a vblank and counts none.
    while (s.vblankCount() < 60)
        deliverVblank(s);
    const uint64_t due = s.nextEventCycle();
    // The idle wait only moves the clock to the event's cycle, which is why the cycle is still
    // exactly the due one; delivering the event is left to serviceEvents.
    s.idleWait();
    EXPECT_EQ(s.eeCycle(), due);
    // Waits for real time would have lasted past the sixtieth vblank's due
    // time, near a second after the start; half a second tells them from a
    // slow machine's delivery of the events.
    EXPECT_LT(eeHostNowNs(), firstDue + 30 * eeClock::vblankPeriodNs);
}

TEST_F(Scheduler, TheIdleWaitSleepsToTheNextEventAndMovesTheClockThere) {
    const int32_t sema = sched.createSema(0, 1, 0, 0);
    blocks([&] { sched.waitSema(sema); });
    const int64_t due = sched.timedEvents().at(0).dueTime;
    sched.idleWait();
    EXPECT_GE(eeHostNowNs(), due);
    EXPECT_EQ(sched.eeCycle(), eeClock::vblankPeriodCycles);
    // The cycles skipped while idle count for the IOP too. If they were not passed on, its time
    // would fall behind that of the EE.
    EXPECT_GT(host.iopCycles, 0u);
}

// The timer is due 1 ms after the wait begins and the vblank 16.7 ms after
// the scheduler's start. A wait that a loaded machine begins more than 15.7 ms
// late rightly sleeps to the vblank, which is then the earlier in real time;
// such a trial ends at or after the vblank's time and is made again, so only a
// wait that began with the timer truly first is judged.
TEST_F(Scheduler, AnArmedTimerEndsTheIdleWaitFirst) {
    for (int trial = 0; trial < 50; ++trial) {
        FakeKernelHost h;
        EeScheduler s{h};
        R5900Context ctx;
        s.bindCallerContext(ctx, h.rdram.data());
        const int64_t vblankDue = s.timedEvents().at(0).dueTime;
        // As the loop comes to it: the only thread waits.
        const int32_t sema = s.createSema(0, 1, 0, 0);
        // The helper blocks() works on the fixture's own scheduler, so the wait on this local one
        // is checked directly.
        EXPECT_THROW(s.waitSema(sema), EeDispatcherTransfer);
        h.timerDue = 294912; // 1 ms of EE time
        const int64_t started = eeHostNowNs();
        s.idleWait();
        const int64_t ended = eeHostNowNs();
        if (ended >= vblankDue)
            continue;
        EXPECT_GE(ended - started, 1000000);
        EXPECT_EQ(s.eeCycle(), 294912u);
        // The first trial that can be judged settles the test; only the late ones are made again.
        return;
    }
    FAIL() << "no idle wait of 50 ended before the vblank's time: the timer never ended one first";
}

TEST_F(Scheduler, VsyncFlagAndCounterAreWrittenAtTheNextVblankOnly) {
    sched.setHostCatchup(false);
    host.setWord(0x80000, 0xAA);
    sched.setVsyncFlagAddresses(0x80000, 0x80008);
    // The flag is cleared as soon as the addresses are set, so the guest cannot mistake an old
    // value for the next vblank.
    EXPECT_EQ(host.word(0x80000), 0u);
    deliverVblank(sched);
    EXPECT_EQ(sched.vblankCount(), 1u);
    EXPECT_EQ(host.word(0x80000), 1u);
    EXPECT_EQ(host.word(0x80008), 1u);
    EXPECT_TRUE(host.gsField);
    EXPECT_EQ(host.vsyncs, std::vector<uint64_t>({1}));
    // The request holds for one vblank only. The marker written here must still be there after the
    // second one, although the vblank count and the field have moved on.
    host.setWord(0x80000, 0xAA);
    deliverVblank(sched); // the vblank end
    deliverVblank(sched);
    EXPECT_EQ(sched.vblankCount(), 2u);
    EXPECT_EQ(host.word(0x80000), 0xAAu);
    EXPECT_FALSE(host.gsField);
}

TEST_F(Scheduler, VblankWaitersWakeWithTheFieldWhenAskedFor) {
    sched.setHostCatchup(false);
    const int32_t other = startedThread(10);
    // The wait ends once the vblank count passes the given number: 0 ends at the first vblank, 1
    // at the second. The second argument becomes the result, except that -1 asks for the field of
    // the vblank that ends the wait.
    blocks([&] { sched.waitVblankThen(sched.vblankCount(), -1, {}); });
    switchTo(other);
    blocks([&] { sched.waitVblankThen(sched.vblankCount() + 1, 5, {}); });
    deliverVblank(sched);
    EXPECT_EQ(state(1), EeThreadState::Ready);
    EXPECT_EQ(v0(1), 0); // vblank 1: odd field
    EXPECT_EQ(state(other), EeThreadState::Waiting);
    deliverVblank(sched);
    deliverVblank(sched);
    EXPECT_EQ(state(other), EeThreadState::Ready);
    EXPECT_EQ(v0(other), 5);
}

TEST_F(Scheduler, VsyncCallbackAndVblankInterruptsAreQueued) {
    sched.setHostCatchup(false);
    sched.setVsyncCallback(0x100000, 0x8888);
    // The call returns the callback that was set before, here the same address from the line
    // above.
    EXPECT_EQ(sched.setVsyncCallback(0x100000, 0x8888), 0x100000u);
    sched.addInterruptHandler(eeInterruptList::intc, 2, 0x200000, false, 0, 0, 0);
    sched.setInterruptEnabled(eeInterruptList::intc, 2, false);
    deliverVblank(sched);
    // Cause 2 is masked, so its handler is not queued. The callback does not depend on that mask
    // and is the only entry.
    ASSERT_EQ(sched.pendingInvocations().size(), 1u);
    const GuestInvocation& callback = sched.pendingInvocations().front();
    EXPECT_EQ(callback.kind, eeInvocationKind::vsyncCallback);
    EXPECT_EQ(callback.context.pc, 0x100000u);
    EXPECT_EQ(callback.context.gpr[PS2_A0].u64[0], 2u);
    EXPECT_EQ(callback.context.gpr[PS2_GP].u64[0], 0x8888u);
    EXPECT_EQ(sched.vblankCount(), 1u);
}

// Where the vblank after a late one is due, for a lateness and a backlog.
int64_t nextVblankAfterLate(int64_t due, int64_t lateness, int64_t now, uint32_t backlog) {
    // Restates the rule the scheduler is checked against. With a backlog of 0, a vblank more than
    // one period late restarts the schedule from now. With a backlog of n, up to n periods of
    // lateness leave the schedule alone, so that the late vblanks follow quickly.
    const int64_t period = eeClock::vblankPeriodNs;
    int64_t effective = due;
    if (backlog == 0) {
        if (lateness > period)
            effective = now;
    } else if (lateness > int64_t{backlog} * period) {
        // The division drops the remainder, so the schedule moves by whole periods and keeps its
        // rhythm. At 60 ms late with a backlog of 3, the limit is 50 ms and 60 / 16.7 gives 3, so
        // the next vblank is due four periods after the late one.
        effective += lateness / period * period;
    }
    return effective + period;
}

TEST_F(Scheduler, ALateVblankIsReanchoredByTheBacklogRule) {
    struct Case {
        uint32_t backlog;
        int lateMs;
        int64_t nominal; // periods the schedule moves at exactly lateMs; -1 = to now
    };
    // Only a trial whose vblank came within 5 ms of the asked lateness shows
    // the nominal move; a loaded machine can make it later, and such a trial
    // is made again (each trial's range is judged all the same).
    const auto trial = [](const Case& c) {
        FakeKernelHost h;
        EeScheduler s{h};
        s.setRunAhead(0, c.backlog);
        s.setHostCatchup(false);
        R5900Context ctx;
        s.bindCallerContext(ctx, h.rdram.data());
        const int64_t due = s.timedEvents().at(0).dueTime;
        // The vblank's due time is used as a reading of steady_clock, so the sleep ends the asked
        // number of milliseconds after it.
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(due + int64_t{c.lateMs} * 1000000)));
        s.advanceCycles(static_cast<uint32_t>(eeClock::vblankPeriodCycles));
        const int64_t before = eeHostNowNs();
        s.serviceEvents();
        const int64_t after = eeHostNowNs();
        int64_t next = 0;
        for (const EeTimedEvent& event : s.timedEvents())
            if (event.kind == eeTimedEventKind::vblankStart)
                next = event.dueTime;
        // The pump read the clock somewhere in [before, after].
        const int64_t early = nextVblankAfterLate(due, before - due, before, c.backlog);
        const int64_t late = nextVblankAfterLate(due, after - due, after, c.backlog);
        EXPECT_GE(next, std::min(early, late)) << "backlog " << c.backlog << " late " << c.lateMs;
        EXPECT_LE(next, std::max(early, late)) << "backlog " << c.backlog << " late " << c.lateMs;
        // The 5 ms keep each case on its side of the next step: 40 to 45 ms stay under the limit
        // of 50, and 60 to 65 ms under the fourth period at 66.7. Beyond that the nominal value
        // might not hold.
        if (after - due >= int64_t{c.lateMs + 5} * 1000000)
            return false;
        // A nominal of -1 means the schedule restarts from the clock, so there is no fixed value
        // to compare and the range above is the whole check.
        if (c.nominal >= 0) {
            EXPECT_EQ(next, due + (c.nominal + 1) * eeClock::vblankPeriodNs)
                << "backlog " << c.backlog << " late " << c.lateMs;
        }
        return true;
    };
    for (const Case& c : {Case{0, 40, -1}, Case{3, 40, 0}, Case{3, 60, 3}}) {
        bool told = false;
        for (int trials = 0; trials < 20 && !told; ++trials)
            told = trial(c);
        EXPECT_TRUE(told) << "no trial of 20 came within 5 ms of " << c.lateMs << " ms late";
    }
}

TEST(RunAheadSettings, EnvironmentTextsClampAndDefault) {
    EXPECT_EQ(parseRunAheadNs(nullptr), 0);
    EXPECT_EQ(parseRunAheadNs(""), 0);
    // The text is in milliseconds and the result in nanoseconds, held between 0 and 2000 ms. A
    // number too long for the integer type also ends at the upper limit and does not wrap.
    EXPECT_EQ(parseRunAheadNs("5000"), 2000 * int64_t{1000000});
    EXPECT_EQ(parseRunAheadNs("-3"), 0);
    EXPECT_EQ(parseRunAheadNs("12"), 12 * int64_t{1000000});
    EXPECT_EQ(parseRunAheadNs("99999999999999999999999"), 2000 * int64_t{1000000});
    EXPECT_EQ(parseVblankBacklog(nullptr), 3u);
    EXPECT_EQ(parseVblankBacklog(""), 3u);
    EXPECT_EQ(parseVblankBacklog("100"), 60u);
    // Text that is not a number counts as 0, which selects the rule that restarts the schedule,
    // and not the default of 3. The upper limit is 60.
    EXPECT_EQ(parseVblankBacklog("word"), 0u);
    EXPECT_EQ(parseVblankBacklog("0"), 0u);
    EXPECT_EQ(parseVblankBacklog("7"), 7u);
}

// ---- Status and stop ----------------------------------------------------------

TEST_F(Scheduler, SnapshotListsThreadsByIdWithoutCarriers) {
    startedThread(10);
    startedThread(20);
    sched.acquireCarrierThread();
    const int32_t sema = sched.createSema(0, 3, 0, 0);
    blocks([&] { sched.waitSema(sema); });
    const EeStatusSnapshot status = sched.snapshotThreads();
    // Four threads exist at this point, but the carrier with its negative id is left out, so three
    // are listed.
    ASSERT_EQ(status.threads.size(), 3u);
    EXPECT_EQ(status.threads[0].id, 1);
    EXPECT_EQ(status.threads[1].id, 2);
    EXPECT_EQ(status.threads[2].id, 3);
    EXPECT_EQ(status.threads[0].waitKind, EeWaitKind::Semaphore);
    EXPECT_EQ(status.threads[0].waitId, sema);
    EXPECT_EQ(status.threads[2].priority, 20);
    EXPECT_EQ(semaStatus(status, sema)->maxCount, 3);
    sched.advanceCycles(100);
    sched.publishStatus();
    const EeStatusSnapshot later = sched.snapshotThreads();
    // Each published status has a higher version, so a reader can tell a new one from the one it
    // already has.
    EXPECT_GT(later.version, status.version);
    EXPECT_GE(later.eeCycle, status.eeCycle);
}

TEST_F(Scheduler, AStopEndsTheIdleLoopAtOnce) {
    const int32_t sema = sched.createSema(0, 1, 0, 0);
    blocks([&] { sched.waitSema(sema); });
    std::thread stopper([&] {
        // Once the idle loop is delivering vblanks, however late the first.
        while (sched.vblankCount() < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The stop comes from another thread while the loop is most likely asleep until its next
        // event, so the request has to wake it as well as set a mark.
        sched.requestStop();
    });
    // A stop the idle loop missed would keep it waiting for ever (ctest's
    // time limit catches that); how soon it ends after the stop is the
    // machine's speed, so no bound here.
    sched.run();
    stopper.join();
    EXPECT_GE(sched.vblankCount(), 1u);
    // The only thread waits throughout, so the loop had no reason to look up a guest function.
    EXPECT_EQ(host.lookups, 0u);
}

TEST(SchedulerStop, AStopBeforeTheAttachStillEndsTheRun) {
    FakeKernelHost host;
    EeScheduler sched{host};
    // Attaching must not clear a stop that was asked for earlier. Thread 1 could run, as its
    // function is registered, so a lost request would show up as a lookup.
    sched.requestStop();
    R5900Context ctx;
    ctx.pc = 0x100000;
    host.functions[0x100000] = &FakeKernelHost::unknownFunction;
    sched.attachGameThread(host.rdram.data(), ctx);
    sched.run();
    EXPECT_EQ(host.lookups, 0u);
}

} // namespace
