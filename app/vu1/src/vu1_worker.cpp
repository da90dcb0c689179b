/*
 * Runs queued tasks and jobs on one thread, and a shadow replay only while both queues are empty.
 * Callers queue work under the mutex and ask a running replay to stop; the loop takes tasks before
 * jobs, unlocks while it runs them and then wakes every waiter. All waits share one condition
 * variable, so each one checks its own condition again after a wake-up. stop() lets the loop empty
 * both queues before it joins the thread.
 */
#include "vu1_worker.h"

namespace veskar2 {

namespace {

std::uint8_t loadByte(std::uint8_t& b) {
    return std::atomic_ref<std::uint8_t>(b).load(std::memory_order_acquire);
}
void storeByte(std::uint8_t& b, std::uint8_t v) {
    std::atomic_ref<std::uint8_t>(b).store(v, std::memory_order_release);
}

} // namespace

void Vu1Worker::start(JobRunner runJob, ThreadStart threadStart) {
    runJob_ = std::move(runJob);
    stats_ = Stats{};
    // start() returns once the id is stored, which may be before threadStart has run.
    thread_ = std::thread([this, threadStart = std::move(threadStart)] {
        threadId_.store(std::this_thread::get_id());
        if (threadStart)
            threadStart();
        loop();
    });
    // The routing must know the worker from its first job on.
    while (threadId_.load() == std::thread::id{})
        std::this_thread::yield();
}

bool Vu1Worker::onWorkerThread() const {
    const std::thread::id id = threadId_.load(std::memory_order_relaxed);
    return id != std::thread::id{} && id == std::this_thread::get_id();
}

void Vu1Worker::refreshSnapshots() {
    jobsSnapshot_.store(jobs_.size(), std::memory_order_relaxed);
    tasksSnapshot_.store(tasks_.size(), std::memory_order_relaxed);
}

// Call with mutex_ held. Only the first ask of a replay sets the time, so latencies count from
// there. The time is stored before the byte: a replay that sees the byte also sees its time.
void Vu1Worker::askShadowStop() {
    if (shadowRunning_) {
        shadowContended_ = 1;
        if (!loadByte(stopAsked_)) {
            stopAskTime_ = steadyNowNs();
            stopAskNs_.store(stopAskTime_, std::memory_order_release);
            storeByte(stopAsked_, 1);
        }
    }
}

bool Vu1Worker::pushJob(Vu1Job&& job) {
    bool waited = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // At 256 queued jobs the producer sleeps until at most 63 are left, not just until one
        // place is free. The worker thread must not push into a full queue, as nobody else would
        // empty it.
        if (jobs_.size() >= kJobQueueHigh) {
            waited = true;
            producersWaiting_.fetch_add(1);
            wake_.wait(lock, [this] { return jobs_.size() < kJobQueueLow; });
            producersWaiting_.fetch_sub(1);
        }
        jobs_.push_back(std::move(job));
        idle_.store(0, std::memory_order_release);
        vu1memSynced_.store(0, std::memory_order_release);
        refreshSnapshots();
        // A new job ends the hold that a memory wait left behind, so a requested replay may follow
        // this job without a vsync.
        holdUntilVsync_ = 0;
        askShadowStop();
    }
    wake_.notify_all();
    return waited;
}

// Returns when both queues are empty and nothing runs, so jobs queued earlier or meanwhile are
// waited for too. Called on the worker thread it would never return, because busy_ stays set
// during the task.
void Vu1Worker::runTaskAndDrain(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    askShadowStop();
    idle_.store(0, std::memory_order_release);
    vu1memSynced_.store(0, std::memory_order_release);
    tasks_.push_back(std::move(task));
    refreshSnapshots();
    wake_.notify_all();
    wake_.wait(lock, [this] { return queuesEmpty() && !busy_; });
    idle_.store(1, std::memory_order_release);
}

void Vu1Worker::waitIdle(std::uint64_t result[4], int reason) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Reason 6 with the shadow enabled also waits for a running replay to end. The waiter count
    // keeps the loop from starting another before this thread has woken.
    const bool memoryWait = reason == 6 && shadowEnabled_;
    if (memoryWait) {
        vu1memWaiters_ += 1;
        if (shadowRunning_) {
            askShadowStop();
            wake_.notify_all();
        }
    }
    refreshSnapshots();
    result[2] = shadowRunning_;
    result[3] = shadowRequest_;
    result[1] = 0;
    auto mustWait = [this, memoryWait] {
        return !queuesEmpty() || busy_ || (memoryWait && shadowRunning_);
    };
    const bool waits = mustWait();
    result[0] = waits;
    // The start of a blocking wait is published for the job accounting; 0 means that nobody waits.
    std::atomic<std::uint64_t>* const cell = blockedSince_;
    if (waits && cell != nullptr)
        cell->store(steadyNowNs(), std::memory_order_relaxed);
    wake_.wait(lock, [&] { return !mustWait(); });
    if (waits && cell != nullptr)
        cell->store(0, std::memory_order_relaxed);
    idle_.store(1, std::memory_order_release);
    if (memoryWait) {
        vu1memWaiters_ -= 1;
        // Keeps replays away after the return, until the next vsync or the next job.
        holdUntilVsync_ = 1;
        vu1memSynced_.store(1, std::memory_order_release);
    } else {
        result[1] = shadowRunning_;
    }
}

void Vu1Worker::requestShadow() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shadowRequest_ = 1;
    }
    wake_.notify_all();
}

void Vu1Worker::onVsync() {
    if (!shadowEnabled_)
        return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        vu1memSynced_.store(0, std::memory_order_release);
        wake = holdUntilVsync_ && shadowRequest_;
        holdUntilVsync_ = 0;
    }
    if (wake)
        wake_.notify_all();
}

bool Vu1Worker::shadowRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shadowRunning_ != 0;
}

void Vu1Worker::waitShadowSettled() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] {
        // A request that is held back or has no runner would not be served now, so waiting for it
        // could hang.
        return !shadowRunning_ && (!shadowRequest_ || holdUntilVsync_ || !shadowRunner_) &&
               queuesEmpty() && !busy_;
    });
}

Vu1Worker::Stats Vu1Worker::stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void Vu1Worker::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = 1;
        askShadowStop();
    }
    wake_.notify_all();
    // Joined without the lock, which the loop needs in order to finish.
    thread_.join();
    threadId_.store(std::thread::id{});
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = 0;
}

void Vu1Worker::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        refreshSnapshots();
        const bool shadowDue =
            shadowRequest_ && !holdUntilVsync_ && vu1memWaiters_ == 0 && shadowRunner_ != nullptr;
        if (queuesEmpty() && !stop_ && !shadowDue) {
            // Waits without a condition: the loop goes round and works out everything again, which
            // also covers spurious wake-ups.
            wake_.wait(lock);
            continue;
        }
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            busy_ = 1;
            lock.unlock();
            task();
            // Destroys what the task captured before busy_ falls, so it is gone when
            // runTaskAndDrain returns.
            task = nullptr;
            lock.lock();
            busy_ = 0;
            if (queuesEmpty())
                idle_.store(1, std::memory_order_release);
            wake_.notify_all();
            continue;
        }
        if (!jobs_.empty()) {
            Vu1Job job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = 1;
            lock.unlock();
            runJob_(job);
            lock.lock();
            busy_ = 0;
            if (queuesEmpty())
                idle_.store(1, std::memory_order_release);
            wake_.notify_all();
            lock.unlock();
            // The job's buffer is freed without the lock and after the wake-up, so no waiter pays
            // for it.
            job = Vu1Job{};
            lock.lock();
            continue;
        }
        // Tested after both queues, so queued work is finished first, while a requested replay is
        // not started.
        if (stop_)
            return;
        // A shadow replay, only when nothing else is waiting.
        shadowRunning_ = 1;
        shadowContended_ = 0;
        shadowRequest_ = 0;
        storeByte(stopAsked_, 0);
        stats_.replays += 1;
        lock.unlock();
        std::uint64_t returned = 0;
        const bool stopped = shadowRunner_(&stopAsked_, returned);
        if (returned == 0)
            returned = steadyNowNs();
        lock.lock();
        if (stopped)
            stats_.replaysStopped += 1;
        // An ask can arrive after the replay has returned but before the lock is taken again. It
        // counts as acknowledged although stopped is false.
        const bool asked = loadByte(stopAsked_) != 0;
        storeByte(stopAsked_, 0);
        refreshSnapshots();
        shadowRunning_ = 0;
        shadowContended_ = 0;
        if (queuesEmpty())
            idle_.store(1, std::memory_order_release);
        wake_.notify_all();
        if (asked) {
            stats_.stopsAcknowledged += 1;
            const std::uint64_t now = steadyNowNs();
            // Asked at 5,000,000 ns, returned at 5,400,000 and locked again at 6,200,000: the
            // replay latency is 400,000, the loop latency 1,200,000, which counts as over one ms.
            // A return before the ask gives 0.
            const std::uint64_t loopLatency = now > stopAskTime_ ? now - stopAskTime_ : 0;
            const std::uint64_t replayLatency =
                returned > stopAskTime_ ? returned - stopAskTime_ : 0;
            stats_.loopLatencySum += loopLatency;
            stats_.loopLatencyMax = std::max(stats_.loopLatencyMax, loopLatency);
            if (loopLatency > 1000000)
                stats_.stopsOverOneMs += 1;
            stats_.replayLatencySum += replayLatency;
            stats_.replayLatencyMax = std::max(stats_.replayLatencyMax, replayLatency);
        }
    }
}

} // namespace veskar2
