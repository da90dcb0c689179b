#include "orvex/common/WorkSignal.h"

#include "orvex/common/SpinWait.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class WorkSignalTest : public ::testing::Test {
protected:
    void SetUp() override { m_savedLimit = spinWaitLimit(); }
    void TearDown() override { setSpinWaitLimit(m_savedLimit); }

    // Polls until the state reaches `wanted`, however late a loaded machine
    // runs the other thread (bounded by minutes, so a bug fails the test
    // instead of hanging it).
    static bool waitForState(const WorkSignal& signal, std::int32_t wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (signal.state() != wanted) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

private:
    std::uint32_t m_savedLimit = 0;
};

} // namespace

TEST_F(WorkSignalTest, PostToASpinningWorkerReleasesNoSemaphore) {
    setSpinWaitLimit(UINT32_MAX - 1); // spin, never sleep
    WorkSignal signal;
    std::thread worker([&] { signal.WaitForPost(); });
    ASSERT_TRUE(waitForState(signal, WorkSignal::kSpinning));
    signal.Post();
    worker.join();
    EXPECT_EQ(signal.state(), 0);
    EXPECT_FALSE(signal.workSemaphore().TryWait());
}

TEST_F(WorkSignalTest, PostToASleepingWorkerReleasesTheSemaphoreOnce) {
    // With a limit of 0 the worker sleeps after its first pause.
    setSpinWaitLimit(0);
    WorkSignal signal;
    std::thread worker([&] { signal.WaitForPost(); });
    ASSERT_TRUE(waitForState(signal, WorkSignal::kSleeping));
    signal.Post();
    worker.join();
    // The worker took the one release; none is left over.
    EXPECT_FALSE(signal.workSemaphore().TryWait());
    EXPECT_EQ(signal.state(), 0);
}

TEST_F(WorkSignalTest, PostsMadeWhileBusyAreTakenWithoutWaiting) {
    WorkSignal signal;
    signal.Post();
    signal.Post();
    EXPECT_EQ(signal.state(), 4);
    signal.WaitForPost(); // returns at once: work was posted
    EXPECT_EQ(signal.state(), 0);
    EXPECT_FALSE(signal.workSemaphore().TryWait());
}

TEST_F(WorkSignalTest, DrainingAnIdleWorkerReturnsAtOnce) {
    setSpinWaitLimit(0);
    WorkSignal signal;
    std::thread worker([&] { signal.WaitForPost(); });
    ASSERT_TRUE(waitForState(signal, WorkSignal::kSleeping));
    signal.WaitUntilDrained();
    EXPECT_FALSE(signal.drainedSemaphore().TryWait());
    signal.Post();
    worker.join();
}

TEST_F(WorkSignalTest, ASleepingProducerIsWokenWhenTheWorkerGoesIdle) {
    setSpinWaitLimit(0);
    WorkSignal signal;
    std::atomic<bool> release{false};
    signal.Post(); // the worker is busy with this
    std::thread worker([&] {
        signal.WaitForPost();
        while (!release) {
            std::this_thread::yield();
        }
        signal.WaitForPost(); // goes idle: wakes the producer, then sleeps
    });
    std::thread producer([&] { signal.WaitUntilDrained(); });
    ASSERT_TRUE(waitForState(signal, WorkSignal::kDrainWaiter));
    release = true;
    producer.join();
    ASSERT_TRUE(waitForState(signal, WorkSignal::kSleeping));
    signal.Post();
    worker.join();
}

namespace {

// One producer hands numbered work items to one worker; the producer checks
// the worker's plain (non-atomic) results after each drain, so a drain that
// returned early shows up as a wrong count or as a ThreadSanitizer race.
//
// In ping-pong mode the producer drains after every post and the queue count
// is relaxed: only the signal orders the queue slots between the threads. In
// batched mode several posts are outstanding, as in the renderer, and the
// queue publishes its count with release/acquire itself.
enum class Mode { PingPong, Batched };

void runStress(std::uint32_t spinLimit, Mode mode, int rounds) {
    setSpinWaitLimit(spinLimit);
    constexpr int kMaxBatch = 5;
    const bool pingPong = mode == Mode::PingPong;
    const std::memory_order publish =
        pingPong ? std::memory_order_relaxed : std::memory_order_release;
    const std::memory_order consume =
        pingPong ? std::memory_order_relaxed : std::memory_order_acquire;
    std::vector<std::uint64_t> items(static_cast<std::size_t>(rounds) * kMaxBatch);
    std::atomic<std::size_t> published{0};
    std::atomic<bool> stop{false};
    WorkSignal signal;

    std::uint64_t workerSum = 0; // written by the worker only
    std::size_t workerCount = 0; // written by the worker only
    std::thread worker([&] {
        std::size_t head = 0;
        for (;;) {
            signal.WaitForPost();
            if (stop.load(std::memory_order_relaxed)) {
                break;
            }
            const std::size_t tail = published.load(consume);
            for (; head < tail; ++head) {
                workerSum += items[head];
                ++workerCount;
            }
        }
    });

    std::uint64_t expectedSum = 0;
    std::size_t pushed = 0;
    std::uint32_t seed = 12345;
    for (int round = 0; round < rounds; ++round) {
        seed = seed * 1664525u + 1013904223u;
        const int batch = pingPong ? 1 : 1 + static_cast<int>(seed >> 29) % kMaxBatch;
        for (int i = 0; i < batch; ++i) {
            const std::uint64_t value = (static_cast<std::uint64_t>(round) << 8) + i + 1;
            items[pushed] = value;
            expectedSum += value;
            ++pushed;
            published.store(pushed, publish);
            signal.Post();
        }
        if (pingPong || (seed >> 24) % 4 == 0 || round == rounds - 1) {
            signal.WaitUntilDrained();
            ASSERT_EQ(workerCount, pushed) << "round " << round;
            ASSERT_EQ(workerSum, expectedSum) << "round " << round;
        }
    }
    stop.store(true, std::memory_order_relaxed);
    signal.Post();
    worker.join();
}

} // namespace

TEST_F(WorkSignalTest, StressWithSleepingWaiters) {
    runStress(0, Mode::PingPong, 2000);
    runStress(0, Mode::Batched, 2000);
}

TEST_F(WorkSignalTest, StressWithShortSpins) {
    runStress(2'000, Mode::PingPong, 2000);
    runStress(2'000, Mode::Batched, 2000);
}

TEST_F(WorkSignalTest, StressWithTheDefaultSpin) {
    runStress(kDefaultSpinWaitNanoseconds, Mode::PingPong, 2000);
    runStress(kDefaultSpinWaitNanoseconds, Mode::Batched, 2000);
}
