/*
 * Replays VU1 sends in a separately loaded engine on a thread of its own and passes the resulting
 * pictures to a callback. postJob puts a job in a one-place mailbox and raises the cancel flag.
 * The thread takes the job, waits for the helper's pair with the same send number and replays that
 * pair's patched bytes. mutex_ guards the mailbox, the recycled jobs and the start and stop flags;
 * the counters, busySince_ and fallenBack_ are atomics. start must come before the first job, and
 * the first fallback holds for good, so later jobs are dropped undrawn.
 */
#include "engine2_host.h"

#include "fig_shadow.h"

#include "orvex/common/Error.h"
#include "orvex/common/SharedLibrary.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "platform/system_info.h"
#include "vu1_worker.h"

#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

namespace veskar2 {

namespace {

// How long a job waits for the helper's pair.
std::atomic<std::uint64_t> g_pairWaitNs{25000000};
// The watchdogs' limits: one replay, and the engine thread without progress.
std::atomic<std::uint64_t> g_watchdogReplayNs{50000000};
// A slow replay trips the watchdog only once this many pictures have been drawn; before that it
// only raises the recorded maximum.
constexpr std::uint64_t kWatchdogDrawnFirst = 8;
std::atomic<std::uint64_t> g_stalledNs{1000000000};
// Measured from the posting of the job, so the wait for the pair counts too. A late picture is
// still handed over.
constexpr std::uint64_t kLateNs = 33366700;
constexpr std::uint64_t kMissesInARow = 30;
constexpr std::uint64_t kStatsEveryJobs = 600;

// Lock-free maximum. A failed exchange reloads seen, so the loop ends as soon as another thread
// has stored a value at least as large.
void raiseMax(std::atomic<std::uint64_t>& cell, std::uint64_t v) {
    std::uint64_t seen = cell.load(std::memory_order_relaxed);
    while (v > seen && !cell.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
    }
}

} // namespace

// from_chars reads leading decimal digits only and leaves n at 0 when there are none or the number
// overflows. "4096x" gives 4096, " 4096" gives 0, and 0 turns the timing lines off.
std::uint64_t figE2TimingMinBytes() {
    static const std::uint64_t bytes = [] {
        const char* v = veskar2::env::text("VX_FIG_E2_TIMING");
        std::uint64_t n = 0;
        if (v != nullptr)
            std::from_chars(v, v + std::strlen(v), n);
        return n;
    }();
    return bytes;
}

// Each after() call needs a buffer of its own, because all four texts are arguments of the same
// snprintf. The subtraction is done in double since a pair can be older than the post: with
// postedAt at 10000000 and a time of 8000000 the result is -2.00, where unsigned arithmetic would
// wrap.
std::string engine2TimingLine(const Engine2TimingSlot& t, std::uint64_t middleVsync) {
    // Times are milliseconds after the job was posted; one not taken is "-".
    auto after = [&](std::uint64_t time, char(&out)[32]) {
        if (time == 0)
            std::snprintf(out, sizeof out, "-");
        else
            std::snprintf(out, sizeof out, "%.2f", (double(time) - double(t.postedAt)) / 1e6);
        return out;
    };
    // A time not taken shows as -1.00 here, not as "-".
    auto since = [&](std::uint64_t time) {
        return time == 0 ? -1.0 : (double(time) - double(t.postedAt)) / 1e6;
    };
    // The tag is a string_view, so its length is passed along instead of relying on a closing
    // zero.
    const std::string_view tag = log::blocks::e2t.tag;
    char helper[32], start[32], end[32], mid[32];
    char line[512];
    std::snprintf(line, sizeof line,
                  "%.*sframe=%" PRIu64 " kb=%" PRIu64
                  " helper=%s start=%s end=%s mid=%s hsub=%.2f hstart=%.2f hcpu=%.2f rcpu=%.2f"
                  " seq=%" PRIu64 " hscan=%.2f hpair=%.2f hpatch=%.2f hcpuA=%d hcpuB=%d sibcpu=%d"
                  " sibbusy=%.2f selfbusy=%.2f kern=%u rcpuA=%u rcpuB=%u",
                  static_cast<int>(tag.size()), tag.data(), t.frame, t.sendBytes >> 10,
                  after(t.pairPublish, helper), after(t.replayStart, start),
                  after(t.replayEnd, end), after(middleVsync, mid), since(t.pairPost),
                  since(t.pairStart), double(t.pairCpuNs) / 1e6, double(t.replayCpuNs) / 1e6,
                  t.pairSend, t.scanMs, t.pairMs, t.patchMs, t.pairProcessorStart,
                  t.pairProcessorEnd, t.sibling, t.siblingBusy, t.selfBusy, t.spinProbeNs,
                  static_cast<unsigned>(t.replayProcessorStart),
                  static_cast<unsigned>(t.replayProcessorEnd));
    return line;
}

// Called on the engine thread, which alone touches timing_. A slot from job 5 is written at the
// latest when job 7 starts, so the four slots, chosen by job number & 3, are free again before job
// 9 needs the same one. forced writes the rest without waiting, with "-" for a middle vsync not
// yet known.
void Engine2::flushTiming(std::uint64_t job, bool forced) {
    for (Engine2TimingSlot& slot : timing_) {
        if (!slot.pending)
            continue;
        const std::uint64_t mid =
            cb_.middleVsyncTime != nullptr ? cb_.middleVsyncTime(slot.frame) : 0;
        // Waits for its frame's middle vsync, but not past two more jobs.
        if (!forced && mid == 0 && job < slot.job + 2)
            continue;
        slot.pending = false;
        log::write(log::Stream::err, engine2TimingLine(slot, mid) + "\n");
    }
}

std::filesystem::path Engine2::defaultLibrary() {
    return exeFolder() / "libvx_engine2.so";
}

// Returns only after the thread has reported the result of the engine's init, so the caller blocks
// for that long. Callbacks and function pointers are set before the thread is created and are not
// changed here afterwards, which lets the thread read them without the lock. Each failure goes
// through fallback, so usable() is false whenever this returns false.
bool Engine2::start(const std::filesystem::path& library, Engine2Callbacks callbacks) {
    cb_ = std::move(callbacks);
    // Never unloaded: a thread left behind at exit may still be inside it.
    // and never closed by the exit's destructors either.
    static auto& kept = *new std::vector<std::unique_ptr<SharedLibrary>>;
    auto lib = std::make_unique<SharedLibrary>();
    Error error;
    if (!lib->Load(library.c_str(), &error)) {
        fallback("libvx_engine2.so could not be loaded (" + error.message + ")", 0);
        return false;
    }
    init_ = reinterpret_cast<Init2>(lib->FindSymbol("vxe2Init2"));
    replay_ = reinterpret_cast<Replay>(lib->FindSymbol("vxe2Replay"));
    {
        // The list is shared by all Engine2 objects, so it needs a mutex of its own; mutex_
        // belongs to a single object.
        static std::mutex keptMutex;
        std::lock_guard<std::mutex> guard(keptMutex);
        kept.push_back(std::move(lib));
    }
    if (init_ == nullptr || replay_ == nullptr) {
        fallback("libvx_engine2.so lacks an expected function", 0);
        return false;
    }
    thread_ = std::thread([this] { threadMain(); });
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return started_; });
    if (initOk_) {
        log::put(log::blocks::engine2,
                 "on: in-betweens drawn by the second VU1 engine on its own thread\n");
        return true;
    }
    // Copied under the lock and then unlocked, because fallback locks mutex_ itself and the mutex
    // is not recursive.
    const std::string why = reason_;
    lock.unlock();
    fallback(why, 0);
    return false;
}

// Body of the engine thread. The init call runs here and not in start, outside the lock. A failed
// init skips the loop but still sets ended_, and the thread stays joinable until stop.
void Engine2::threadMain() {
    const char* text = nullptr;
    const bool ok = init_(&text, kReplayVersionWord);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        started_ = true;
        initOk_ = ok;
        if (!ok)
            reason_ = std::string("engine init failed: ") + (text != nullptr ? text : "?");
    }
    cv_.notify_all();
    while (ok) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A stop wins over a waiting job: the loop ends without running what is left in the
            // mailbox.
            cv_.wait(lock, [this] { return mailbox_ != nullptr || stopRequested_; });
            if (stopRequested_)
                break;
            job = std::move(mailbox_);
            // Cleared under the same lock under which postJob raises it. Cleared after unlocking,
            // it could wipe out the cancel of a newer job posted in between, and the older replay
            // would run on.
            setCancel(0);
        }
        if (!usable()) {
            // After a fallback the engine is not called again. Timing lines still pending are
            // written at once, since no later job would flush them.
            flushTiming(c_.jobs.load(std::memory_order_relaxed), true);
            c_.droppedAfterFallback.fetch_add(1, std::memory_order_relaxed);
        } else {
            // Nonzero marks the thread as busy since that time; postJob and stop compare it with
            // the clock to detect a stall. It covers the wait for the pair as well as the replay.
            busySince_.exchange(steadyNowNs(), std::memory_order_acq_rel);
            runJob(*job);
            if (c_.jobs.load(std::memory_order_relaxed) >= statsAt_ + kStatsEveryJobs) {
                statsAt_ = c_.jobs.load(std::memory_order_relaxed);
                log::write(log::Stream::err, statsLine("running") + "\n");
            }
            busySince_.exchange(0, std::memory_order_acq_rel);
        }
        recycle(std::move(job));
    }
    flushTiming(c_.jobs.load(std::memory_order_relaxed), true);
    // The held pair is released on the thread that used it, before ended_ tells stop that the
    // thread is done.
    held_.reset();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ended_ = true;
    }
    cv_.notify_all();
}

// Keeps the job object for its state storage but lets go of the send first, so that a parked job
// does not hold the buffer. With both places taken, the job is simply freed.
void Engine2::recycle(std::unique_ptr<Job> job) {
    job->send.reset();
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::unique_ptr<Job>& slot : free_) {
        if (!slot) {
            slot = std::move(job);
            return;
        }
    }
}

// fetch_add returns the old value, hence the + 1: the 30th miss in a row triggers the fallback. A
// drawn picture or a job with nothing to blend sets the run back to 0.
void Engine2::countMiss(std::uint64_t frame) {
    if (c_.missesInARow.fetch_add(1, std::memory_order_relaxed) + 1 >= kMissesInARow)
        fallback("watchdog: " + std::to_string(kMissesInARow) + " pictures in a row were not drawn",
                 frame);
}

// Takes one job through pair, replay, hand-over and the optional output check. Each early return
// first counts its outcome, except when a fallback came from elsewhere. It must be called without
// mutex_ held, since fallback takes it.
void Engine2::runJob(Job& job) {
    const std::uint64_t number = c_.jobs.fetch_add(1, std::memory_order_relaxed) + 1;
    Engine2TimingSlot* timed = nullptr;
    if (cb_.timingMinBytes != 0) {
        // Flushed before a slot is picked, so the slot about to be overwritten has already been
        // written out.
        flushTiming(number, false);
        if (job.send && job.send->size() >= cb_.timingMinBytes) {
            timed = &timing_[number & 3];
            *timed = Engine2TimingSlot{};
            timed->pending = true;
            timed->frame = job.frame;
            timed->sendBytes = job.send->size();
            timed->postedAt = job.postedAt;
            timed->job = number;
        }
    }
    const std::uint64_t waitStart = steadyNowNs();
    // Keeps only the newest pair and polls until it is at least as new as the job. A raised cancel
    // flag, from a newer job, a fallback or a stop, ends the wait early, as does the time limit.
    // Yielding keeps the response short without a lock shared with the helper.
    for (;;) {
        if (std::unique_ptr<FramePair> newer = cb_.takePair ? cb_.takePair() : nullptr)
            held_ = std::move(newer);
        if ((held_ && held_->number >= job.sendNumber) ||
            std::atomic_ref<std::uint8_t>(cancel_).load(std::memory_order_acquire) != 0 ||
            steadyNowNs() - waitStart >= g_pairWaitNs.load(std::memory_order_relaxed))
            break;
        std::this_thread::yield();
    }
    if (!held_ || held_->number < job.sendNumber) {
        c_.helperLate.fetch_add(1, std::memory_order_relaxed);
        cb_.noteReason(job.frame, 'h');
        countMiss(job.frame);
        return;
    }
    // The number alone is not enough: the pair must have been built from this very send buffer,
    // and its patched bytes must be a separate buffer. held_ is left in place on this path, so if
    // job 7 finds pair 8, job 8 can still use it.
    if (held_->number != job.sendNumber || held_->earlier.get() != job.send.get() ||
        !held_->patched || held_->patched.get() == held_->earlier.get()) {
        c_.stale.fetch_add(1, std::memory_order_relaxed);
        cb_.noteReason(job.frame, 'h');
        countMiss(job.frame);
        return;
    }
    const std::unique_ptr<FramePair> pair = std::move(held_);
    if (timed != nullptr) {
        timed->pairPublish = pair->publishTime;
        timed->pairPost = pair->postTime;
        timed->pairStart = pair->startTime;
        timed->pairCpuNs = pair->threadCpuNs;
        timed->pairSend = pair->number;
        timed->scanMs = pair->scanMs;
        timed->pairMs = pair->pairMs;
        timed->patchMs = pair->patchMs;
        timed->siblingBusy = pair->siblingBusy;
        timed->selfBusy = pair->processorBusy;
        timed->pairProcessorStart = pair->processorStart;
        timed->pairProcessorEnd = pair->processorEnd;
        timed->sibling = pair->sibling;
        timed->spinProbeNs = pair->spinProbeNs;
    }
    // A cut or a pair without patches is a valid outcome, not a miss, so it also ends a run of
    // misses.
    if (pair->patch.cut || pair->patches == 0) {
        c_.nothingToBlend.fetch_add(1, std::memory_order_relaxed);
        c_.missesInARow.store(0, std::memory_order_relaxed);
        cb_.noteReason(job.frame, pair->patch.cut ? 'c' : 'w');
        return;
    }
    const std::uint64_t cpu0 = timed != nullptr ? threadCpuNs() : 0;
    if (timed != nullptr)
        timed->replayProcessorStart = currentProcessor();
    const std::uint64_t t0 = steadyNowNs();
    std::uint8_t ran = 0;
    // The library polls cancel_ during the replay and reports through ran whether it got to the
    // end. A null result and ran at 0 are different cases: the first means a fallback, the second
    // one missed picture.
    const KickCapture* out = replay_(&job.state, pair->patched->data(),
                                     static_cast<std::uint32_t>(pair->patched->size()),
                                     static_cast<std::int32_t>(job.fbrst), &cancel_, &ran);
    const std::uint64_t t1 = steadyNowNs();
    const std::uint64_t spent = t1 - t0;
    if (timed != nullptr) {
        timed->replayStart = t0;
        // A stopped replay has no end time, so its line shows "-" there.
        timed->replayEnd = ran != 0 ? t1 : 0;
        timed->replayCpuNs = threadCpuNs() - cpu0;
        timed->replayProcessorEnd = currentProcessor();
    }
    raiseMax(c_.longestReplayNs, spent);
    // Checked before the result, so a replay over the limit costs its picture even if it finished.
    // At 60 ms, with eight or more already drawn, the run falls back.
    if (spent > g_watchdogReplayNs.load(std::memory_order_relaxed) &&
        c_.drawn.load(std::memory_order_relaxed) >= kWatchdogDrawnFirst) {
        c_.watchdog.fetch_add(1, std::memory_order_relaxed);
        cb_.noteReason(job.frame, 'x');
        fallback("watchdog: one replay took " + std::to_string(spent / 1000000) + " ms", job.frame);
        return;
    }
    if (out == nullptr) {
        fallback("the engine refused the VU1 state", job.frame);
        return;
    }
    if (ran == 0) {
        c_.stoppedByNext.fetch_add(1, std::memory_order_relaxed);
        cb_.noteReason(job.frame, 'x');
        countMiss(job.frame);
        return;
    }
    // Another thread may have fallen back during the replay, for instance through the stall check
    // in postJob. The VU1 worker then draws the in-betweens, so this picture must not be handed
    // over too.
    if (!usable())
        return;
    cb_.handOver(figHelperBuildInBetween(*out, job.frame));
    c_.drawn.fetch_add(1, std::memory_order_relaxed);
    c_.missesInARow.store(0, std::memory_order_relaxed);
    if (steadyNowNs() - job.postedAt > kLateNs)
        c_.drawnLate.fetch_add(1, std::memory_order_relaxed);
    if (!job.outputCheck || cb_.hash == nullptr)
        return;
    // The check replays the unpatched send from the same state, which replay_ takes as const, and
    // should reproduce the kicks the live engine hashed. It runs after the hand-over, so it does
    // not delay this picture.
    ran = 0;
    const KickCapture* own =
        replay_(&job.state, job.send->data(), static_cast<std::uint32_t>(job.send->size()),
                static_cast<std::int32_t>(job.fbrst), &cancel_, &ran);
    if (own == nullptr) {
        fallback("the engine refused the VU1 state (output check)", job.frame);
        return;
    }
    if (ran == 0) {
        c_.checksNotFinished.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::uint64_t h = cb_.seed;
    for (const KickEntry& e : own->kickEntries) {
        // The size is hashed ahead of the bytes, so the same bytes split into different kicks give
        // a different hash. The order must match the one used for expectedHash.
        const std::uint32_t size = e.size;
        h = cb_.hash(h, &size, 4);
        h = cb_.hash(h, own->kickBytes.data() + e.offset, e.size);
    }
    if (h == job.expectedHash && own->kickEntries.size() == job.expectedCount) {
        c_.checksOk.fetch_add(1, std::memory_order_relaxed);
    } else {
        c_.checksBad.fetch_add(1, std::memory_order_relaxed);
        fallback("output check failed (kicks differ from the live engine's)", job.frame);
    }
}

// Tries the lock first so that only real contention is timed and counted; an uncontended call
// costs no clock reads.
std::unique_lock<std::mutex> Engine2::lockCounted() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        const std::uint64_t t0 = steadyNowNs();
        lock.lock();
        c_.lockWaits.fetch_add(1, std::memory_order_relaxed);
        raiseMax(c_.longestLockWaitNs, steadyNowNs() - t0);
    }
    return lock;
}

// Called by the poster, not the engine thread. False means only that a stall was found and nothing
// was posted; after an earlier fallback a job is still accepted and then dropped by the thread.
bool Engine2::postJob(std::uint64_t frame, std::uint64_t sendNumber, std::uint32_t fbrst,
                      Vu1State& state, const fighelper::Buffer& send, bool outputCheck,
                      std::uint64_t expectedHash, std::uint64_t expectedCount) {
    const std::uint64_t now = steadyNowNs();
    const std::uint64_t busy = busySince_.load(std::memory_order_acquire);
    // now > busy guards the unsigned subtraction, since the engine thread may have set busySince_
    // after now was read.
    if (busy != 0 && now > busy && now - busy > g_stalledNs.load(std::memory_order_relaxed)) {
        fallback("watchdog: the engine thread has made no progress for over 1 s", frame);
        return false;
    }
    std::unique_ptr<Job> job;
    {
        std::unique_lock<std::mutex> lock = lockCounted();
        for (std::unique_ptr<Job>& slot : free_) {
            if (slot) {
                job = std::move(slot);
                break;
            }
        }
    }
    // Allocated outside the lock, so the engine thread is not held up by it. This happens when no
    // recycled job is parked.
    if (!job)
        job = std::make_unique<Job>();
    job->frame = frame;
    job->sendNumber = sendNumber;
    job->fbrst = fbrst;
    // Swapping avoids copying the state. The caller gets back the contents of a recycled or new
    // job and must not take them for its current state.
    std::swap(job->state, state);
    job->send = send;
    job->outputCheck = outputCheck;
    job->expectedHash = expectedHash;
    job->expectedCount = expectedCount;
    job->postedAt = now;
    {
        std::unique_lock<std::mutex> lock = lockCounted();
        // The mailbox holds one job and the newest wins. An unstarted job is counted and noted as
        // 'x', but does not add to the run of misses.
        if (mailbox_) {
            c_.replacedBeforeStart.fetch_add(1, std::memory_order_relaxed);
            cb_.noteReason(mailbox_->frame, 'x');
            mailbox_->send.reset();
            std::unique_ptr<Job> old = std::move(mailbox_);
            for (std::unique_ptr<Job>& slot : free_) {
                if (!slot) {
                    slot = std::move(old);
                    break;
                }
            }
        }
        mailbox_ = std::move(job);
        // Also stops the wait or replay of the job now running. If the thread is idle the flag
        // does no harm, as it is cleared when this job is taken.
        setCancel(1);
    }
    cv_.notify_all();
    raiseMax(c_.longestHandOverNs, steadyNowNs() - now);
    return true;
}

// The exchange lets only the first caller through, so reason_ keeps the first cause and one line
// is printed. The line is written after unlocking, so logging does not hold up the other threads.
void Engine2::fallback(const std::string& reason, std::uint64_t frame) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (fallenBack_.exchange(true, std::memory_order_acq_rel))
            return;
        reason_ = reason;
        setCancel(1);
        c_.fallbacks.fetch_add(1, std::memory_order_relaxed);
    }
    // vsync is null when the fallback comes before start has set the callbacks.
    const std::uint64_t vsync = cb_.vsync != nullptr ? cb_.vsync() : 0;
    log::print(log::blocks::engine2,
               "fallback: vsync %" PRIu64 " frame %" PRIu64
               ": %s -> the VU1 worker draws the in-betweens from here\n",
               vsync, frame, reason.c_str());
}

// Asks the thread to end and waits for at most waitNs. The raised cancel flag cuts short a pair
// wait or a replay, so the thread can get back to its loop and see the request.
bool Engine2::stop(std::uint64_t waitNs) {
    const std::uint64_t now = steadyNowNs();
    const std::uint64_t busy = busySince_.load(std::memory_order_acquire);
    if (busy != 0 && now > busy && now - busy > g_stalledNs.load(std::memory_order_relaxed))
        fallback("watchdog: the engine thread was stalled at exit", 0);
    bool joined = true;
    if (thread_.joinable()) {
        bool ended;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            stopRequested_ = true;
            setCancel(1);
            cv_.notify_all();
            // The wait releases the mutex, which the thread needs in order to set ended_. After a
            // failed init there is no loop to end, so !initOk_ passes at once and join covers the
            // rest.
            ended = cv_.wait_for(lock, std::chrono::nanoseconds(waitNs),
                                 [this] { return ended_ || !initOk_; });
        }
        if (ended) {
            thread_.join();
        } else {
            log::put(log::blocks::engine2,
                     "the engine thread did not stop within 2 s: left behind\n");
            // A joinable std::thread must not be destroyed, so a stuck one is detached. It may
            // still use this object.
            thread_.detach();
            joined = false;
        }
    }
    log::write(log::Stream::err, statsLine("exit") + "\n");
    return joined;
}

std::string Engine2::reason() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return reason_;
}

// Counters are read one by one with relaxed loads, so a line written during the run may mix
// moments. A picture drawn late appears both under drawn and in the missed total. After a
// fallback, reason() locks mutex_, so the caller must not hold it.
std::string Engine2::statsLine(const char* when) const {
    auto n = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
    std::ostringstream s;
    s << log::blocks::engine2.tag << when << ": jobs " << n(c_.jobs) << ", drawn " << n(c_.drawn)
      << ", nothing to blend " << n(c_.nothingToBlend) << ", helper late " << n(c_.helperLate)
      << " stale " << n(c_.stale) << ", replaced before start " << n(c_.replacedBeforeStart)
      << ", stopped by the next " << n(c_.stoppedByNext) << ", drawn late " << n(c_.drawnLate)
      << ", missed deadline (late or stale helper, replaced, stopped, late) "
      << n(c_.helperLate) + n(c_.stale) + n(c_.replacedBeforeStart) + n(c_.stoppedByNext) +
             n(c_.drawnLate)
      << ", longest replay ms " << double(n(c_.longestReplayNs)) / 1e6 << ", longest hand-over us "
      << double(n(c_.longestHandOverNs)) / 1e3 << ", worker waited on the lock " << n(c_.lockWaits)
      << " times, longest us " << double(n(c_.longestLockWaitNs)) / 1e3 << ", watchdog over 50 ms "
      << n(c_.watchdog) << ", output checks ok " << n(c_.checksOk) << " bad " << n(c_.checksBad)
      << " not finished " << n(c_.checksNotFinished) << ", dropped after fallback "
      << n(c_.droppedAfterFallback) << ", fallbacks " << n(c_.fallbacks);
    if (!usable())
        s << " (" << reason() << ")";
    return s.str();
}

namespace {

std::atomic<Engine2*> g_engine2{nullptr};

// Creates the object on first use without a lock. If two threads race, the loser deletes its own,
// and the failed exchange has already put the winner's pointer in e.
Engine2& engine2Object() {
    Engine2* e = g_engine2.load(std::memory_order_acquire);
    if (e == nullptr) {
        auto* made = new Engine2;
        if (g_engine2.compare_exchange_strong(e, made, std::memory_order_acq_rel))
            e = made;
        else
            delete made;
    }
    return *e;
}

} // namespace

bool engine2Asked() {
    static const bool asked = veskar2::env::on("VX_FIG_ENGINE2");
    return asked;
}

bool startEngine2(Engine2Callbacks callbacks) {
    return engine2Object().start(Engine2::defaultLibrary(), std::move(callbacks));
}

bool engine2Exists() {
    return g_engine2.load(std::memory_order_acquire) != nullptr;
}

bool engine2Usable() {
    Engine2* e = g_engine2.load(std::memory_order_acquire);
    return e != nullptr && e->usable();
}

// Creates the object if needed, so that the failure is recorded and engine2Usable() answers false
// even though start never ran.
void engine2FallbackEarly(const std::string& reason) {
    engine2Object().fallback(reason, 0);
}

bool engine2PostJob(std::uint64_t frame, std::uint64_t sendNumber, std::uint32_t fbrst,
                    Vu1State& state, const fighelper::Buffer& send, bool outputCheck,
                    std::uint64_t expectedHash, std::uint64_t expectedCount) {
    Engine2* e = g_engine2.load(std::memory_order_acquire);
    return e != nullptr && e->postJob(frame, sendNumber, fbrst, state, send, outputCheck,
                                      expectedHash, expectedCount);
}

// Leaves the object and its pointer in place, because a detached thread may still be using them.
void stopEngine2() {
    if (Engine2* e = g_engine2.load(std::memory_order_acquire))
        e->stop();
}

// The wait loop reads this on each pass, so a change also reaches a job already waiting.
void setEngine2PairWaitForTest(std::uint64_t ns) {
    g_pairWaitNs.store(ns, std::memory_order_relaxed);
}

void setEngine2WatchdogsForTest(std::uint64_t replayNs, std::uint64_t stalledNs) {
    g_watchdogReplayNs.store(replayNs, std::memory_order_relaxed);
    g_stalledNs.store(stalledNs, std::memory_order_relaxed);
}

} // namespace veskar2
