// The VU1 worker's queue, waits and shadow slot, with latches: every wait in
// these tests ends on an event the worker itself signals.

#include "vu1_engine_testing.h"
#include "vu1_worker.h"

#include "veskar2/vu1_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <thread>

namespace {

using namespace veskar2;

// Drives a real Vu1Worker from the test thread and checks what its calls return and which counters
// moved; the last test checks the VU1 event log without a worker. Some handlers given to start()
// block on a semaphore, so that the test decides when a job ends. The handlers refer to locals
// that are destroyed before the worker declared ahead of them, so stop() has to come first.
Vu1Job jobOf(std::uint8_t tag) {
    Vu1Job j;
    j.bytes = {tag};
    return j;
}

TEST(Vu1Worker, AFullQueueHoldsItsProducerUntilFewerThan64Remain) {
    Vu1Worker worker;
    std::binary_semaphore firstMayEnd{0};
    std::latch firstRunning{1};
    std::atomic<std::size_t> started{0};
    worker.start([&](Vu1Job&) {
        if (started.fetch_add(1) == 0) {
            firstRunning.count_down();
            firstMayEnd.acquire();
        }
    });
    // The first job holds the worker; 256 more fill the queue.
    EXPECT_FALSE(worker.pushJob(jobOf(0)));
    // Job 0 must have left the queue before the fill. Were it still there, the 256 pushes would
    // make 257 entries and the last would wait with no thread yet able to release it.
    firstRunning.wait();
    for (int i = 0; i < 256; ++i)
        EXPECT_FALSE(worker.pushJob(jobOf(1)));
    std::thread release([&] {
        while (worker.producersWaiting() == 0)
            std::this_thread::yield();
        firstMayEnd.release();
    });
    EXPECT_TRUE(worker.pushJob(jobOf(2))) << "the 258th job waits for room";
    const std::size_t startedAtReturn = started.load();
    release.join();
    // Fewer than 64 of the 256 queued were left: 193 or more had been taken,
    // all but the last of them started.
    EXPECT_GE(startedAtReturn, 1u + 192u);
    std::uint64_t result[4];
    worker.waitIdle(result, 2);
    EXPECT_EQ(started.load(), 258u);
    EXPECT_TRUE(worker.idle());
    worker.stop();
}

TEST(Vu1Worker, AWaitCoversQueuedAndRunningWork) {
    Vu1Worker worker;
    std::binary_semaphore mayEnd{0};
    std::latch running{1};
    std::atomic<int> done{0};
    worker.start([&](Vu1Job&) {
        running.count_down();
        mayEnd.acquire();
        done.fetch_add(1);
    });
    std::atomic<std::uint64_t> blockedSince{0};
    worker.setBlockedSince(&blockedSince);
    worker.pushJob(jobOf(0));
    running.wait();
    // The only job has already left the queue, so the running handler alone must keep the worker
    // from being idle.
    EXPECT_FALSE(worker.idle());
    // The job may end once the wait has really blocked.
    std::thread release([&] {
        while (blockedSince.load() == 0)
            std::this_thread::yield();
        mayEnd.release();
    });
    // The 9s match neither value expected in result[0], so a wait that wrote nothing would fail
    // the check.
    std::uint64_t result[4] = {9, 9, 9, 9};
    worker.waitIdle(result, 3);
    release.join();
    EXPECT_EQ(result[0], 1u) << "it had to wait";
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(blockedSince.load(), 0u) << "the blocked-since cell is cleared after the wait";
    EXPECT_TRUE(worker.idle());
    worker.waitIdle(result, 3);
    EXPECT_EQ(result[0], 0u);
    worker.stop();
}

TEST(Vu1Worker, ASendStopsARunningReplay) {
    Vu1Worker worker;
    std::latch replayStarted{1};
    std::atomic<int> jobs{0};
    worker.setShadowEnabled(true);
    worker.setShadow([&](std::uint8_t* stop, std::uint64_t& returned) {
        replayStarted.count_down();
        // Another thread sets this plain byte, so it is read through atomic_ref. The replay has no
        // other way to end.
        while (std::atomic_ref<std::uint8_t>(*stop).load() == 0)
            std::this_thread::yield();
        // Taken inside the replay, before the worker can be back in its loop; the comparison of
        // the two latency maxima below rests on that order.
        returned = steadyNowNs();
        return true;
    });
    worker.start([&](Vu1Job&) { jobs.fetch_add(1); });
    worker.requestShadow();
    replayStarted.wait();
    worker.pushJob(jobOf(1));
    std::uint64_t result[4];
    worker.waitIdle(result, 2);
    EXPECT_EQ(jobs.load(), 1);
    const Vu1Worker::Stats s = worker.stats();
    EXPECT_EQ(s.replays, 1u);
    EXPECT_EQ(s.replaysStopped, 1u);
    EXPECT_EQ(s.stopsAcknowledged, 1u);
    EXPECT_LE(s.replayLatencyMax, s.loopLatencyMax);
    // Sum and maximum agree because a single stop was timed.
    EXPECT_EQ(s.loopLatencySum, s.loopLatencyMax);
    worker.stop();
}

TEST(Vu1Worker, NoReplayAfterAMemoryWaitUntilTheNextVsync) {
    Vu1Worker worker;
    std::atomic<int> replays{0};
    std::latch replayed{1};
    worker.setShadowEnabled(true);
    worker.setShadow([&](std::uint8_t*, std::uint64_t&) {
        replays.fetch_add(1);
        replayed.count_down();
        return false;
    });
    worker.start([](Vu1Job&) {});
    std::uint64_t result[4];
    worker.waitIdle(result, 6);
    EXPECT_TRUE(worker.vu1memSynced());
    // The request stays pending: onVsync() below lets it run without a second request.
    worker.requestShadow();
    // Tasks come before a replay: one after the other, the second sees
    // whether the first let a replay in.
    worker.runTaskAndDrain([] {});
    int seen = -1;
    worker.runTaskAndDrain([&] { seen = replays.load(); });
    EXPECT_EQ(seen, 0);
    worker.onVsync();
    replayed.wait();
    EXPECT_EQ(replays.load(), 1);
    EXPECT_FALSE(worker.vu1memSynced());
    worker.stop();
}

TEST(Vu1Worker, QueuedWorkRunsBeforeTheWorkerStops) {
    Vu1Worker worker;
    std::atomic<int> jobs{0};
    std::binary_semaphore mayEnd{0};
    worker.start([&](Vu1Job&) {
        if (jobs.fetch_add(1) == 0)
            mayEnd.acquire();
    });
    for (int i = 0; i < 5; ++i)
        worker.pushJob(jobOf(0));
    // The first job blocks until this release and stop() waits for the queued jobs, so a release
    // placed after stop() on this thread would never be reached.
    std::thread release([&] { mayEnd.release(); });
    worker.stop();
    release.join();
    EXPECT_EQ(jobs.load(), 5);
    EXPECT_FALSE(worker.running());
}

TEST(Vu1Events, TheNewest256ThatMeetTheWindow) {
    resetVu1ForTest();
    // 300 events 1 ms apart; each lasts 0.5 ms.
    for (std::uint32_t i = 0; i < 300; ++i)
        recordVu1EventForTest(1000000ull * (i + 1), 500000, i, 0xABC, 0x1234, i % 2 ? 'W' : 'E');
    // Event i is at (i + 1) ms: the newest 256 are 44-299.
    const std::string all = vu1EventsText(0, 0, ~0ull);
    // Event 43, at 44 ms, is the newest one dropped; being odd, it would print as W.
    EXPECT_EQ(all.find(" W@44.0"), std::string::npos);
    EXPECT_EQ(all.find(" E@45.0:44K/raabc/pc1234"), 0u) << all.substr(0, 80);
    std::size_t count = 0;
    for (std::size_t at = all.find('@'); at != std::string::npos; at = all.find('@', at + 1))
        ++count;
    EXPECT_EQ(count, 256u);
    // A window that starts inside event 99's span shows it.
    const std::string window = vu1EventsText(100200000, 100000000, 102000000);
    // Times print relative to the second argument, 100 ms, not to the window's start at 100.2 ms.
    // Event 98 ended at 99.5 ms and is left out; event 101, exactly at the 102 ms end, is still
    // shown.
    EXPECT_EQ(
        window,
        " W@0.0:k99/0.5ms/raabc/pc1234 E@1.0:100K/raabc/pc1234 W@2.0:k101/0.5ms/raabc/pc1234");
    recordVu1EventForTest(400000000, 3000000, 9, 0, 0, 'F');
    EXPECT_EQ(vu1EventsText(402000000, 400000000, 402000000), " F@0.0:kick3.0/max9us");
    resetVu1ForTest();
}

} // namespace
