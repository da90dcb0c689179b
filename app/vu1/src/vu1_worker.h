#pragma once

// The VU1 worker: one thread that runs the game's VIF1 sends, one-off tasks
// of the main thread and, when nothing else is to be done, a shadow replay.
// One mutex and one condition variable serve every wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veskar2 {

struct Vu1Job {
    std::vector<std::uint8_t> bytes;
    std::uint32_t fbrst = 0;
    std::uint64_t frameNumber = 0;
    std::uint64_t pushTime = 0;
    std::uint64_t displayedFrame = 0;
};

// Producers wait once this many jobs are queued, until fewer than the low
// mark remain.
inline constexpr std::size_t kJobQueueHigh = 256;
inline constexpr std::size_t kJobQueueLow = 64;

class Vu1Worker {
public:
    using JobRunner = std::function<void(Vu1Job&)>;
    // Runs one shadow replay polling the stop byte; true when it was
    // stopped, with the time it returned.
    using ShadowRunner = std::function<bool(std::uint8_t* stopByte, std::uint64_t& returnNs)>;
    // Called on the worker thread before its loop (binds the thread's VU
    // registers).
    using ThreadStart = std::function<void()>;

    void start(JobRunner runJob, ThreadStart threadStart = {});
    // Stops after the queued work is done and joins the thread.
    void stop();
    bool running() const { return thread_.joinable(); }
    bool onWorkerThread() const;
    std::thread::native_handle_type nativeHandle() { return thread_.native_handle(); }

    // True when it had to wait for room.
    bool pushJob(Vu1Job&& job);
    void runTaskAndDrain(std::function<void()> task);
    // result: [0] had to wait, [1] a shadow replay still runs (reasons other
    // than 6 with the shadow on), [2] shadow running, [3] shadow requested.
    void waitIdle(std::uint64_t result[4], int reason);

    // The figure shadow's side.
    void setShadow(ShadowRunner runner) { shadowRunner_ = std::move(runner); }
    void setShadowEnabled(bool on) { shadowEnabled_ = on; }
    bool shadowEnabled() const { return shadowEnabled_; }
    void requestShadow();
    void onVsync();

    // Read without the lock: a stale busy reading only costs a locked check.
    bool idle() const { return idle_.load(std::memory_order_acquire) != 0; }
    bool vu1memSynced() const { return vu1memSynced_.load(std::memory_order_acquire) != 0; }
    bool shadowRunning();
    // Waits until no replay is asked for or running (one held back until the
    // next vsync counts as settled).
    void waitShadowSettled();
    void setBlockedSince(std::atomic<std::uint64_t>* cell) { blockedSince_ = cell; }
    // When the running replay was last asked to stop (steady ns).
    std::uint64_t stopAskTime() const { return stopAskNs_.load(std::memory_order_acquire); }

    struct Stats {
        std::uint64_t replays = 0;
        std::uint64_t replaysStopped = 0;
        std::uint64_t stopsAcknowledged = 0;
        std::uint64_t loopLatencySum = 0;
        std::uint64_t loopLatencyMax = 0;
        std::uint64_t replayLatencySum = 0;
        std::uint64_t replayLatencyMax = 0;
        std::uint64_t stopsOverOneMs = 0;
    };
    Stats stats();
    std::size_t queuedJobs() const { return jobsSnapshot_.load(std::memory_order_relaxed); }
    // Producers held by the full queue now.
    std::size_t producersWaiting() const { return producersWaiting_.load(); }
    std::size_t queuedTasks() const { return tasksSnapshot_.load(std::memory_order_relaxed); }

private:
    void loop();
    void refreshSnapshots();
    void askShadowStop();
    bool queuesEmpty() const { return jobs_.empty() && tasks_.empty(); }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::deque<Vu1Job> jobs_;
    std::atomic<std::size_t> jobsSnapshot_{0};
    std::atomic<std::size_t> tasksSnapshot_{0};
    std::atomic<std::size_t> producersWaiting_{0};
    JobRunner runJob_;
    ShadowRunner shadowRunner_;
    std::atomic<std::uint64_t>* blockedSince_ = nullptr;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};

    std::uint8_t busy_ = 0;
    std::uint8_t stop_ = 0;
    std::uint8_t shadowRequest_ = 0;
    std::uint8_t shadowRunning_ = 0;
    std::uint8_t shadowContended_ = 0;
    std::uint8_t holdUntilVsync_ = 0;
    std::atomic<std::uint8_t> idle_{1};
    // Polled by a running replay: written and read only as an atomic byte.
    std::uint8_t stopAsked_ = 0;
    std::atomic<std::uint8_t> vu1memSynced_{0};
    bool shadowEnabled_ = false;
    std::uint64_t vu1memWaiters_ = 0;
    std::uint64_t stopAskTime_ = 0;
    std::atomic<std::uint64_t> stopAskNs_{0};
    Stats stats_;
};

// Steady clock, ns (one clock with the figure helper, which defines it).
std::uint64_t steadyNowNs();

} // namespace veskar2
