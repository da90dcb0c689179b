// The GS thread and its command queue, the captures taken at vblanks, the
// worker pool of the raster bands, and the renderer statistics.

#include "runtime/gs/gs.h"

#include "orvex/common/Threading.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "platform/system_info.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

namespace veskar2 {

// ---- Statistics -----------------------------------------------------------

namespace {

// Nanoseconds from a clock that never runs backwards, so a change of the system time can't distort
// a measured interval.
uint64_t steadyNow() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Never null, because setGsStatsClock puts steadyNow in place of a null pointer; gsStatsNow
// therefore calls it unchecked.
std::atomic<GsStatsClock> statsClock{&steadyNow};
// Nanoseconds spent in scopes that have already ended inside the scope now open on this thread.
// GsTimeScope subtracts them, so nested work is charged once.
thread_local uint64_t nestedTime = 0;

// Indexed by the same number as the flushes counters, so the order here must follow those indices
// and the count must match the loop in reportGsStats.
const char* const flushNames[14] = {
    "full",
    "targetChange",
    "targetOverlap",
    "readsPendingWrites",
    "writesPendingReads",
    "trackMismatch",
    "drawAlone",
    "clut",
    "transfer",
    "textureFlush",
    "capture",
    "idle",
    "readback",
    "other",
};

// Indexed by time category, in step with the threadTime counters.
const char* const timeNames[12] = {
    "tracked", "untracked", "serialBatch", "alone",       "clut",  "transfer",
    "upload",  "capture",   "clear",       "submitOther", "other", "idle",
};

// The block is written by the guest and by the vblank code on other threads.
uint64_t loadRegister(uint64_t* block, int slot) {
    // The block is plain memory, so atomic_ref gives a whole 64-bit load without a change of its
    // type. The slot counts 64-bit words: slot 7 lies at byte 56.
    return std::atomic_ref<uint64_t>(block[slot]).load(std::memory_order_acquire);
}

// Reads and clears in one step: a count added meanwhile by another thread falls into this report
// or the next and is not lost.
uint64_t take(std::atomic<uint64_t>& counter) {
    return counter.exchange(0, std::memory_order_relaxed);
}

// The queue holds at most this many commands, and takes no more while the
// commands not yet completed hold this many bytes (image packets are copied
// into their commands).
constexpr size_t queueCommandLimit = 2048;
// 67,108,864 bytes. The limit is tested before a command is added, so one large command may carry
// the total past it.
constexpr uint64_t queueByteLimit = uint64_t{64} << 20;

// Counts the capacity and not the size, since that is what the buffer holds in memory. The
// submitter adds this amount and the GS thread subtracts it, so both must see the same value.
uint64_t commandBytes(const GSCommand& command) {
    return sizeof(GSCommand) + command.data.capacity();
}

} // namespace

void setGsStatsClock(GsStatsClock clock) {
    statsClock.store(clock != nullptr ? clock : &steadyNow);
}

uint64_t gsStatsNow() {
    return statsClock.load()();
}

// Created at first use and never deleted, so threads still counting during program exit have a
// valid object. Setting lastReport at creation makes the first report wait out a whole interval.
GSStatsCounters& gsStats() {
    static GSStatsCounters* counters = [] {
        auto* c = new GSStatsCounters;
        c->lastReport.store(gsStatsNow());
        return c;
    }();
    return *counters;
}

// Relaxed additions suffice: the totals are independent numbers and order no other data.
void addBandStats(const GSBandStats& s) {
    GSStatsCounters& c = gsStats();
    c.pixelCounts[0].fetch_add(s.box, std::memory_order_relaxed);
    c.pixelCounts[1].fetch_add(s.inside, std::memory_order_relaxed);
    c.pixelCounts[2].fetch_add(s.written, std::memory_order_relaxed);
    c.pixelCounts[3].fetch_add(s.texsamples, std::memory_order_relaxed);
    c.pixelCounts[4].fetch_add(s.bigbox, std::memory_order_relaxed);
    c.pixelCounts[5].fetch_add(s.biginside, std::memory_order_relaxed);
}

// Turns the counts gathered since the last report into rates and clears them. With 30000 triangles
// in 6 seconds, r is 1/6 and the line shows tri=5000.
void reportGsStats() {
    GSStatsCounters& c = gsStats();
    const uint64_t now = gsStatsNow();
    const uint64_t last = c.lastReport.load();
    const double t = double(now - last) * 1e-9;
    // A replaced clock may read earlier than lastReport, and the unsigned difference would then be
    // huge; nothing is reported until the clock has passed the old time by five seconds.
    if (now < last || t < 5.0)
        return;
    c.lastReport.store(now);
    const double r = 1.0 / t;

    uint64_t prims[7];
    for (int i = 0; i < 7; ++i)
        prims[i] = take(c.primitives[i]);
    const uint64_t textured = take(c.texturedDraws);
    const uint64_t alone = take(c.aloneDraws);
    // Entries 1 and 2 are added together into the one line rate.
    log::print(log::blocks::gsStats,
               "prims/s point=%.0f line=%.0f tri=%.0f tristrip=%.0f trifan=%.0f "
               "sprite=%.0f textured=%.0f alone=%.0f\n",
               prims[0] * r, (prims[1] + prims[2]) * r, prims[3] * r, prims[4] * r, prims[5] * r,
               prims[6] * r, textured * r, alone * r);

    static const char* const modeNames[3] = {"tracked", "untracked", "serial"};
    for (int m = 0; m < 3; ++m) {
        // The averages divide by the number of batches and not by time, so a mode without batches
        // prints 0 instead of dividing by zero.
        const uint64_t n = take(c.batches[m]);
        const uint64_t draws = take(c.batchDraws[m]);
        const uint64_t work = take(c.batchWork[m]);
        log::print(log::blocks::gsStats, "batches %s/s=%.1f prims/batch=%.1f boxpx/batch=%.0f\n",
                   modeNames[m], n * r, n != 0 ? double(draws) / n : 0.0,
                   n != 0 ? double(work) / n : 0.0);
    }

    std::string flushes;
    for (int i = 0; i < 14; ++i) {
        const uint64_t n = take(c.flushes[i]);
        if (n == 0)
            continue;
        flushes += ' ';
        flushes += flushNames[i];
        flushes += '=';
        // The rate is cut to a whole number, so a rare cause can show as 0: three flushes in 6
        // seconds are 0.5 per second.
        flushes += std::to_string(static_cast<uint64_t>(n * r));
    }
    log::print(log::blocks::gsStats, "flushes/s%s\n", flushes.c_str());

    const uint64_t self = take(c.trackedStarts[0]);
    const uint64_t cross = take(c.trackedStarts[1]);
    // Loaded and not taken: these describe the latest tracked start and stay valid across reports
    // that saw no new one.
    uint32_t last7[7];
    for (int i = 0; i < 7; ++i)
        last7[i] = c.lastTrackedStart[i].load(std::memory_order_relaxed);
    log::print(log::blocks::gsStats,
               "tracked starts/s self=%.1f cross=%.1f; last: fbp=%u fpsm=0x%x zbp=%u "
               "zpsm=0x%x tbp0=%u tpsm=0x%x prim=%u\n",
               self * r, cross * r, last7[0], last7[1], last7[2], last7[3], last7[4], last7[5],
               last7[6]);

    double px[6];
    for (int i = 0; i < 6; ++i)
        px[i] = double(take(c.pixelCounts[i])) * r * 1e-6;
    const double undo = double(take(c.undoRecords)) * r * 1e-6;
    log::print(log::blocks::gsStats,
               "Mpx/s box=%.2f inside=%.2f written=%.2f texsamples=%.2f bigbox=%.2f "
               "biginside=%.2f undo=%.2f\n",
               px[0], px[1], px[2], px[3], px[4], px[5], undo);

    std::string times;
    char item[64];
    for (int i = 0; i < 12; ++i) {
        // Nanoseconds to a percentage of the interval: 3e9 ns in a 6 second interval is 50%.
        const double share = double(take(c.threadTime[i])) * 1e-9 * r * 100.0;
        std::snprintf(item, sizeof item, " %s=%.1f%%", timeNames[i], share);
        times += item;
    }
    log::print(log::blocks::gsStats, "gs-thread time%s\n", times.c_str());
}

GsTimeScope::GsTimeScope(uint8_t category) : category_(category), enabled_(gsStatsEnabled()) {
    if (!enabled_)
        return;
    // The outer scope's nested total is put aside and restored in end(), so scopes may nest to any
    // depth as long as they end in reverse order.
    savedNested_ = nestedTime;
    nestedTime = 0;
    start_ = gsStatsNow();
}

// Charges the category with its own time only. If a scope of 100 ns contains one of 30 ns, the
// inner adds 30 to nestedTime and the outer is charged 70.
void GsTimeScope::end() {
    if (!enabled_)
        return;
    // A second call then does nothing, so a scope can be closed early by hand.
    enabled_ = false;
    const uint64_t now = gsStatsNow();
    const uint64_t elapsed = now > start_ ? now - start_ : 0;
    // The min keeps the unsigned subtraction from wrapping if the clock was replaced while the
    // scope was open.
    gsStats().threadTime[category_].fetch_add(elapsed - std::min(nestedTime, elapsed),
                                              std::memory_order_relaxed);
    // The scope around this one sees the full elapsed time as nested, including what inner scopes
    // were charged.
    nestedTime = savedNested_ + elapsed;
}

// ---- Worker count -----------------------------------------------------------

uint32_t GSCpuBackend::workerCountFor(const char* variable, unsigned hardwareThreads) {
    // The whole text must be a number: "6" gives 6, "40" is cut to 16, and "6x" counts as 0 and is
    // raised to 1.
    if (variable != nullptr) {
        char* end = nullptr;
        const long long v = std::strtoll(variable, &end, 10);
        const long long value = (end == variable || *end != '\0') ? 0 : v;
        return static_cast<uint32_t>(std::clamp<long long>(value, 1, 16));
    }
    // Two hardware threads are left out of the count: 4 give 2 workers, 16 give the maximum of 8,
    // and 0, 1 or 2 give 1.
    const unsigned h = std::max(1u, hardwareThreads);
    return std::clamp(h > 2 ? h - 2 : 1u, 1u, 8u);
}

uint32_t GSCpuBackend::workerCount() {
    // Worked out once, so a later change of the variable has no effect in this process.
    static const uint32_t count =
        workerCountFor(veskar2::env::text("PLEXO_GS_THREADS"), veskar2::usableProcessorCount());
    return count;
}

// ---- Worker pool ------------------------------------------------------------

GSCpuBackend::RasterWorkers::RasterWorkers(uint32_t participants)
    : participants_(std::max<uint32_t>(participants, 1)) {
    // Participant 0 is the thread that calls join, so one thread fewer is started. With one
    // participant there are none, and join does all the work.
    for (uint32_t i = 1; i < participants_; ++i)
        threads_.emplace_back(&RasterWorkers::workerMain, this, i);
}

GSCpuBackend::RasterWorkers::~RasterWorkers() {
    {
        // Set under the lock, or a worker between its test of stop_ and its wait would miss the
        // wake-up and the join below would hang.
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    startCv_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void GSCpuBackend::RasterWorkers::workerMain(uint32_t index) {
    // The last generation this worker has looked at. A differing generation_ means a new job, even
    // when the job pointer is the same as before.
    uint64_t served = 0;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (stop_)
            return;
        if (generation_ != served) {
            served = generation_;
            // A worker that wakes after the join has closed the job has
            // nothing left to take: every job claims its pieces from a
            // shared counter, and the starter claims what nobody took.
            if (job_ == nullptr)
                continue;
            // Each worker that joins in wakes the next, before it counts as
            // inside: the starter makes one wake-up call only, and a worker
            // held up by its call holds nobody up.
            guard.unlock();
            startCv_.notify_one();
            guard.lock();
            // Read again because the lock was released for the wake-up: join may have closed the
            // job, or a newer one may have begun, which the next turn of the loop picks up.
            const std::function<void(uint32_t)>* job = job_;
            if (job == nullptr || generation_ != served)
                continue;
            // Raised under the lock while job_ is still set. From here on join waits for this
            // worker, which keeps the function object alive during the call.
            ++inside_;
            guard.unlock();
            (*job)(index);
            guard.lock();
            if (--inside_ == 0)
                doneCv_.notify_one();
            continue;
        }
        // No condition is passed, since the loop tests stop_ and generation_ again after any
        // wake-up, spurious ones included.
        startCv_.wait(guard);
    }
}

// The pointer is kept and not copied, so the function must live until join returns.
void GSCpuBackend::RasterWorkers::start(const std::function<void(uint32_t)>* job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        job_ = job;
        ++generation_;
    }
    startCv_.notify_one();
}

void GSCpuBackend::RasterWorkers::join() {
    const std::function<void(uint32_t)>* job;
    {
        std::lock_guard<std::mutex> guard(lock_);
        job = job_;
    }
    if (job != nullptr)
        (*job)(0);
    // Only the workers inside the job are waited for: on a loaded machine a
    // worker that has not been scheduled yet would otherwise hold the draw
    // back long after the starter has done all its work.
    std::unique_lock<std::mutex> guard(lock_);
    // Cleared before the wait, so no further worker can enter and inside_ can only fall.
    job_ = nullptr;
    doneCv_.wait(guard, [this] { return inside_ == 0; });
}

// Runs job once for each index below count and returns when all are done. The shared counter hands
// out the indices, so a fast participant takes more of them. The counter and f live on this stack,
// which is valid because join waits for every worker inside.
void GSCpuBackend::RasterWorkers::runBands(uint32_t count,
                                           const std::function<void(uint32_t)>& job) {
    std::atomic<uint32_t> next{0};
    const std::function<void(uint32_t)> f = [&](uint32_t) {
        for (uint32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            job(i);
    };
    start(&f);
    join();
}

GSCpuBackend::RasterWorkers& GSCpuBackend::workers() {
    if (!workers_ || workers_->participants() != workerCount())
        workers_ = std::make_unique<RasterWorkers>(workerCount());
    return *workers_;
}

// ---- Queue and GS thread ------------------------------------------------------

void GSCpuBackend::setAsync(bool on) {
    if (on == isAsync())
        return;
    if (on) {
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            // An earlier shutdown leaves stop_ set, and a new thread would see it and return at
            // once.
            stop_ = false;
        }
        async_.store(true, std::memory_order_release);
        thread_ = std::thread(&GSCpuBackend::gsThreadMain, this);
        return;
    }
    // async_ must still be true here, because waitForGsThread returns immediately without it; it
    // is cleared only after the thread has ended.
    waitForGsThread();
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        stop_ = true;
    }
    workCv_.notify_all();
    thread_.join();
    async_.store(false, std::memory_order_release);
}

void GSCpuBackend::setGuestMemory(uint64_t* privileged) {
    std::lock_guard<std::mutex> guard(queueLock_);
    guestMemory_ = privileged;
    // Taking the present count as already seen keeps the first submitted command from queuing a
    // capture for an old vblank. Null switches the captures off.
    lastVblank_ = privileged != nullptr ? loadRegister(privileged, 16) : 0;
}

uint64_t GSCpuBackend::submittedCommands() {
    std::lock_guard<std::mutex> guard(queueLock_);
    // Includes the captures that submitCommand adds by itself, so it can exceed the number of
    // calls.
    return submitted_;
}

size_t GSCpuBackend::queuedCommands() {
    std::lock_guard<std::mutex> guard(queueLock_);
    // Commands the GS thread has taken over in its current batch no longer count here, while their
    // bytes do until each is completed.
    return queue_.size();
}

uint64_t GSCpuBackend::queuedBytes() {
    std::lock_guard<std::mutex> guard(queueLock_);
    return queuedBytes_;
}

uint64_t GSCpuBackend::completedCommands() {
    std::lock_guard<std::mutex> guard(queueLock_);
    return completed_;
}

// Blocks the caller while either limit is reached. The command count falls when the GS thread
// takes the queue, the bytes as single commands complete.
void GSCpuBackend::submitCommand(std::unique_ptr<GSCommand> command) {
    const uint64_t bytes = commandBytes(*command);
    {
        std::unique_lock<std::mutex> guard(queueLock_);
        progressCv_.wait(guard, [this] {
            return queue_.size() < queueCommandLimit && queuedBytes_ < queueByteLimit;
        });
        if (guestMemory_ != nullptr) {
            const uint64_t vblank = loadRegister(guestMemory_, 16);
            // The vblank is noticed only when a command is submitted, and several since the last
            // submission give one capture. It is queued ahead of the command, so it shows memory
            // before that command's effect.
            if (vblank != lastVblank_) {
                lastVblank_ = vblank;
                auto capture = std::make_unique<GSCommand>();
                capture->kind = GSCommand::capture;
                DisplayRecord& r = capture->record;
                r.pmode = loadRegister(guestMemory_, 0);
                r.smode2 = loadRegister(guestMemory_, 2);
                r.dispfb1 = loadRegister(guestMemory_, 7);
                r.display1 = loadRegister(guestMemory_, 8);
                r.dispfb2 = loadRegister(guestMemory_, 9);
                r.display2 = loadRegister(guestMemory_, 10);
                r.bgcolor = loadRegister(guestMemory_, 14);
                r.vsyncCount = vblank;
                // Added without a second wait: from 2047 queued commands, a capture and its
                // command bring the queue to 2049.
                queuedBytes_ += commandBytes(*capture);
                queue_.push_back(std::move(capture));
                ++submitted_;
            }
        }
        queuedBytes_ += bytes;
        queue_.push_back(std::move(command));
        ++submitted_;
    }
    workCv_.notify_one();
}

void GSCpuBackend::waitForGsThread() {
    if (!isAsync())
        return;
    std::unique_lock<std::mutex> guard(queueLock_);
    // Fixed at the call, so commands submitted later don't prolong the wait. Calling this on the
    // GS thread would block forever, as the running command is not yet counted as completed.
    const uint64_t target = submitted_;
    progressCv_.wait(guard, [&] { return completed_ >= target; });
}

void GSCpuBackend::gsThreadMain() {
    Threading::NameCallingThread("GSThread");
    static const bool stats = gsStatsEnabled();
    for (;;) {
        std::deque<std::unique_ptr<GSCommand>> taken;
        {
            std::unique_lock<std::mutex> guard(queueLock_);
            GsTimeScope idle(gs::timeIdle);
            for (;;) {
                // A stop request takes effect only with an empty queue, so whatever was submitted
                // before it still runs.
                if (stop_ && queue_.empty())
                    return;
                if (!queue_.empty())
                    break;
                workCv_.wait(guard);
            }
            // Takes all waiting commands in one swap, so the lock is not held while they run and
            // submitters get the whole command count back at once.
            taken.swap(queue_);
            idle.end();
        }
        progressCv_.notify_all();
        for (std::unique_ptr<GSCommand>& command : taken) {
            // Measured before the command runs and is destroyed, to subtract what was added at
            // submission.
            const uint64_t bytes = commandBytes(*command);
            try {
                // An exception leaving the thread function would end the process. A failed command
                // is logged and still counted as completed, so nobody waits for it forever.
                executeCommand(*command);
            } catch (const std::exception& e) {
                log::print(log::blocks::gsThread, "command %u failed on the GS thread: %s\n",
                           unsigned(command->kind), e.what());
            } catch (...) {
                log::print(log::blocks::gsThread, "command %u failed on the GS thread: %s\n",
                           unsigned(command->kind), "unknown exception");
            }
            // Frees the memory before its bytes are given back to the submitters.
            command.reset();
            bool belowLimit = false;
            {
                std::lock_guard<std::mutex> guard(queueLock_);
                ++completed_;
                // True only for the command that crosses the limit: from 70 MiB, completing 10 MiB
                // gives 60 and wakes the submitters, while later commands don't.
                belowLimit =
                    queuedBytes_ >= queueByteLimit && queuedBytes_ - bytes < queueByteLimit;
                queuedBytes_ -= bytes;
            }
            // A submitter held back by the bytes goes on as soon as they fit.
            if (belowLimit)
                progressCv_.notify_all();
        }
        size_t queued;
        {
            std::lock_guard<std::mutex> guard(queueLock_);
            queued = queue_.size();
        }
        // Wakes those waiting for completed commands once per batch rather than after each
        // command.
        progressCv_.notify_all();
        // Flushing only when nothing is waiting lets draws from successive batches of commands
        // gather. Waiters may already have gone on, so a completed command does not mean that this
        // flush has run.
        if (queued == 0) {
            try {
                std::lock_guard<std::mutex> guard(lock_);
                flushBatch(gs::flushIdle);
                completeInFlight();
            } catch (const std::exception& e) {
                log::print(log::blocks::gsThread, "idle flush failed on the GS thread: %s\n",
                           e.what());
            }
        }
        if (stats)
            reportGsStats();
    }
}

void GSCpuBackend::executeCommand(GSCommand& command) {
    // Indexed by the command kind, so the order must follow the enum.
    static const uint8_t categories[8] = {gs::timeSubmitOther, gs::timeClut,   gs::timeTransfer,
                                          gs::timeUpload,      gs::timeOther,  gs::timeClear,
                                          gs::timeOther,       gs::timeCapture};
    // Keeps an unknown kind from reading past the table; gsThreadMain catches and logs the
    // exception.
    if (command.kind > GSCommand::capture)
        throw std::invalid_argument("unknown GS command kind " + std::to_string(command.kind));
    GsTimeScope scope(categories[command.kind]);
    switch (command.kind) {
    case GSCommand::draw:
        drawBody(command.prim);
        break;
    case GSCommand::textureState:
        textureStateBody(command.tex, command.texclut);
        break;
    case GSCommand::beginTransfer:
        beginTransferBody(command.transfer);
        break;
    case GSCommand::transferData:
        transferDataBody(command.data.data(), static_cast<uint32_t>(command.data.size()));
        break;
    case GSCommand::textureFlush:
        textureFlushBody();
        break;
    case GSCommand::clear:
        ClearFramebufferNow(command.context, command.colour);
        break;
    case GSCommand::writePixel:
        writePixelBody(command.pixel[0], command.pixel[1], command.pixel[2], command.pixel[3],
                       command.pixel[4], command.pixel[5]);
        break;
    case GSCommand::capture:
        captureBody(command.record);
        break;
    }
}

void GSCpuBackend::captureBody(const DisplayRecord& record) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Pending draws must reach memory first, or the copy would lack pixels of draws queued
        // before the vblank.
        flushBatch(gs::flushCapture);
        completeInFlight();
        if (memory_ == nullptr || memorySize_ == 0)
            return;
        // The slow copy goes to the spare buffer under the renderer lock alone; captureLock_ is
        // held just for the swap, so readers of the capture wait very briefly.
        spare_.assign(memory_, memory_ + memorySize_);
    }
    std::lock_guard<std::mutex> guard(captureLock_);
    // The old capture becomes the next spare, so its storage is reused. The record changes under
    // the same lock and always belongs to the pixels beside it.
    captured_.swap(spare_);
    captureRecord_ = record;
    captureValid_ = true;
}

bool GSCpuBackend::captureRecord(DisplayRecord& out) {
    std::lock_guard<std::mutex> guard(captureLock_);
    // Before the first capture the result is false and out is left untouched.
    if (!captureValid_)
        return false;
    out = captureRecord_;
    return true;
}

} // namespace veskar2
