/*
 * Turns posted sends into scans and, where two follow directly on each other, into a pair with a
 * patched copy. A job goes from takeFreeJob and post through the mailbox to threadMain, which runs
 * processJob and recycles the job; takeResult collects the pair. The threads hand work over
 * through atomics: a one-job mailbox, a one-pair result slot, a wake counter and two return lists.
 * Scans, previous send and statistics are plain data of the worker thread, so stop joins it before
 * clearing them.
 */
#include "vu1/figure/fig_helper_worker.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "platform/system_info.h"

#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace veskar2 {

namespace fighelper {

// Two lists keep this lock-free: any releasing thread pushes on returned, while free belongs to
// the acquiring thread and needs no atomics. The link sits beside the bytes, so a release
// allocates nothing.
struct BufPool::State {
    struct Node {
        std::vector<std::uint8_t> bytes;
        Node* next = nullptr;
    };
    std::atomic<Node*> returned{nullptr};
    std::vector<Node*> free;
    std::atomic<std::uint64_t> created{0};

    // Each outstanding buffer's deleter holds a reference to the state, so by now no node is in
    // use and no push can be running.
    ~State() {
        for (Node* n : free) {
            delete n;
        }
        for (Node* n = returned.load(); n != nullptr;) {
            Node* next = n->next;
            delete n;
            n = next;
        }
    }
    // A failed exchange reloads head, so next is set again on each retry. The release order makes
    // the node's link and bytes visible to the acquire exchange that later empties the list.
    void push(Node* n) {
        Node* head = returned.load(std::memory_order_relaxed);
        do {
            n->next = head;
        } while (!returned.compare_exchange_weak(head, n, std::memory_order_release,
                                                 std::memory_order_relaxed));
    }
};

BufPool::BufPool() : state_(std::make_shared<State>()) {}

// Looks in free first, empties returned when free has run out, and allocates when both are empty.
// Taking the whole returned list in one exchange avoids the ABA problem of popping single nodes.
Buffer BufPool::acquire() {
    State& s = *state_;
    if (s.free.empty()) {
        for (State::Node* n = s.returned.exchange(nullptr, std::memory_order_acquire);
             n != nullptr;) {
            State::Node* next = n->next;
            s.free.push_back(n);
            n = next;
        }
    }
    State::Node* node = nullptr;
    if (!s.free.empty()) {
        node = s.free.back();
        s.free.pop_back();
    } else {
        node = new State::Node;
        s.created.fetch_add(1, std::memory_order_relaxed);
    }
    // The deleter keeps the pool's state alive, so a buffer may outlive the
    // pool that made it.
    std::shared_ptr<State> state = state_;
    // The pointer is to the vector inside the node, so letting go must push the whole node back
    // instead of deleting what the pointer names.
    return Buffer(&node->bytes, [state, node](std::vector<std::uint8_t>*) { state->push(node); });
}

std::uint64_t BufPool::created() const {
    return state_->created.load(std::memory_order_relaxed);
}

} // namespace fighelper

std::string figHelperFrameLogRows(const std::vector<FigFrameLogEntry>& rows) {
    std::string out;
    // Room for the longest row: three 20-digit numbers and three floats
    // near the float maximum, 40 digits before the point.
    char line[256];
    for (const FigFrameLogEntry& r : rows) {
        const int n = std::snprintf(
            line, sizeof line, "H %llu %llu %llu %.3f %.3f %.3f %u\n",
            static_cast<unsigned long long>(r.number), static_cast<unsigned long long>(r.postTime),
            static_cast<unsigned long long>(r.publishTime), double(r.scanMs), double(r.pairMs),
            double(r.patchMs), unsigned(r.cut));
        // snprintf returns the length it wanted, which can exceed the buffer, so the count is held
        // to 255; an error (negative) appends nothing.
        out.append(line, n < 0 ? 0 : std::min<std::size_t>(std::size_t(n), sizeof line - 1));
    }
    return out;
}

std::uint64_t steadyNowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The first call spins for three rounds of at least 7 ms and keeps the largest ratio; callers
// arriving meanwhile wait in call_once. For example, 21000000 ticks over 7000000 ns gives 3.0.
double cyclesPerNs() {
    static double ratio = 0.0;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int round = 0; round < 3; ++round) {
            const std::uint64_t c0 = __rdtsc();
            const std::uint64_t t0 = steadyNowNs();
            std::uint64_t t1 = t0;
            while (t1 - t0 < 7000000) {
                t1 = steadyNowNs();
            }
            const std::uint64_t c1 = __rdtsc();
            const double r = double(c1 - c0) / double(t1 - t0);
            if (r > ratio) {
                ratio = r;
            }
        }
    });
    return ratio;
}

std::uint64_t threadCpuNs() {
    return threadCpuClockNs();
}

namespace {

double msSince(std::uint64_t t0) {
    return double(steadyNowNs() - t0) / 1e6;
}

void addTime(double ms, double& total, double& max) {
    total += ms;
    if (ms > max) {
        max = ms;
    }
}

// One minus the idle share of the time between two readings, or -1 when there is no answer: a
// failed reading, a changed processor count, a processor out of range or no time passed. Total
// going from 1000 to 1200 and idle from 600 to 650 gives 1 - 50/200 = 0.75.
float busyFraction(bool okBefore, const ProcessorTimes& before, bool okAfter,
                   const ProcessorTimes& after, int processor) {
    if (!okBefore || !okAfter || before.count != after.count || processor < 0 ||
        unsigned(processor) >= before.count) {
        return -1.0f;
    }
    // Converted before subtracting, so a counter that went back gives a negative difference,
    // refused below, and not a huge unsigned one.
    const double total = double(after.total[processor]) - double(before.total[processor]);
    if (!(total > 0.0)) {
        return -1.0f;
    }
    const double idle = double(after.idle[processor]) - double(before.idle[processor]);
    return static_cast<float>(1.0 - idle / total);
}

} // namespace

FigHelperWorker::FigHelperWorker() : dumper_(&figNoneDumper()) {
    timing_ = veskar2::env::integer("VX_FIG_E2_TIMING") != 0;
}

// The thread must be gone before the slots are emptied. A job left in the mailbox belongs to
// allJobs_, so just its send is dropped; an unclaimed pair has no other owner and is deleted.
FigHelperWorker::~FigHelperWorker() {
    stop();
    if (FigHelperJob* job = mailbox_.exchange(nullptr)) {
        job->send.reset();
    }
    delete result_.exchange(nullptr);
}

void FigHelperWorker::setFrameLog(bool on, std::size_t reserve) {
    frameLogOn_ = on;
    if (on) {
        frameLog_.reserve(reserve);
    }
}

// Does nothing while a thread exists. It can follow a stop, but failed_ is not cleared, so a
// worker that failed stays off.
void FigHelperWorker::start() {
    if (thread_.joinable()) {
        return;
    }
    stop_.store(false, std::memory_order_release);
    thread_ = std::thread([this] { threadMain(); });
}

void FigHelperWorker::stop() {
    if (thread_.joinable()) {
        // The flag is set before the counter moves, so a thread woken by the change finds it. A
        // job still in the mailbox is processed before the thread ends.
        stop_.store(true, std::memory_order_release);
        wake_.fetch_add(1, std::memory_order_acq_rel);
        wake_.notify_all();
        thread_.join();
    }
    previousScan_ = FigureScan();
    previousSend_.reset();
    patchBuffer_.reset();
    controlBuffer_.reset();
    // The first job after a restart then has nothing to pair with.
    hasPrevious_ = false;
}

// Jobs are owned by allJobs_ and circulate as raw pointers. A reused job comes with a null send
// but its old number, micro memory and post time, so the poster must fill those in again.
FigHelperJob* FigHelperWorker::takeFreeJob() {
    if (freeJobs_.empty()) {
        for (FigHelperJob* j = returned_.exchange(nullptr, std::memory_order_acquire);
             j != nullptr;) {
            FigHelperJob* next = j->next;
            freeJobs_.push_back(j);
            j = next;
        }
    }
    if (freeJobs_.empty()) {
        allJobs_.push_back(std::make_unique<FigHelperJob>());
        return allJobs_.back().get();
    }
    FigHelperJob* job = freeJobs_.back();
    freeJobs_.pop_back();
    job->next = nullptr;
    return job;
}

// Runs on the posting thread for displaced jobs and on the worker for finished ones, hence the
// compare-exchange. The send is dropped first, because once pushed the job may be handed out
// again.
void FigHelperWorker::recycleJob(FigHelperJob* job) {
    job->send.reset();
    FigHelperJob* head = returned_.load(std::memory_order_relaxed);
    do {
        job->next = head;
    } while (!returned_.compare_exchange_weak(head, job, std::memory_order_release,
                                              std::memory_order_relaxed));
}

void FigHelperWorker::post(FigHelperJob* job) {
    // Counted before the job is visible; otherwise the worker could finish it and subtract first,
    // taking the count below zero.
    pending_.fetch_add(1, std::memory_order_acq_rel);
    // If job 5 still waits when 6 arrives, 5 is recycled and its count taken back. A worker that
    // last processed 4 then meets 6 and records a gap.
    if (FigHelperJob* old = mailbox_.exchange(job, std::memory_order_acq_rel)) {
        displaced_.fetch_add(1, std::memory_order_relaxed);
        pending_.fetch_sub(1, std::memory_order_acq_rel);
        recycleJob(old);
    }
    wake_.fetch_add(1, std::memory_order_acq_rel);
    wake_.notify_one();
}

std::unique_ptr<FramePair> FigHelperWorker::takeResult() {
    // The exchange gives the pair a single owner even when the worker is emptying or refilling the
    // slot at the same moment.
    FramePair* pair = result_.exchange(nullptr, std::memory_order_acq_rel);
    if (failed()) {
        delete pair;
        return nullptr;
    }
    return std::unique_ptr<FramePair>(pair);
}

// Displacements are counted on the posting thread in an atomic and merged here; the other fields
// are a plain copy of what the worker writes.
FigHelperStats FigHelperWorker::snapshotStats() const {
    FigHelperStats s = stats_;
    s.displaced = displaced_.load(std::memory_order_relaxed);
    return s;
}

void FigHelperWorker::threadMain() {
    if (timing_) {
        log::print(log::blocks::e2t, "cycles_per_ns=%.4f\n", cyclesPerNs());
    }
    for (;;) {
        // Read before the mailbox so that no wake is lost: if this reads 7 and a post then slips
        // in after the mailbox check, the counter is 8 and wait(7) returns at once.
        const std::uint32_t seen = wake_.load(std::memory_order_acquire);
        FigHelperJob* job = mailbox_.exchange(nullptr, std::memory_order_acq_rel);
        if (job != nullptr) {
            // Smooth 60 must never stop the program: a job that fails turns
            // the helper off, and the replaying side then finds every pair
            // late.
            if (!failed()) {
                try {
                    processJob(*job);
                } catch (const std::exception& e) {
                    failed_.store(true, std::memory_order_release);
                    log::print(log::blocks::figHelperErr, "job failed (%s): helper off\n",
                               e.what());
                } catch (...) {
                    failed_.store(true, std::memory_order_release);
                    log::put(log::blocks::figHelperErr, "job failed (unknown): helper off\n");
                }
                // Gives up the unclaimed pair and the held buffers. Later jobs skip processing but
                // are still recycled and counted down, so the posting side carries on as before.
                if (failed()) {
                    delete result_.exchange(nullptr, std::memory_order_acq_rel);
                    previousSend_.reset();
                    patchBuffer_.reset();
                    controlBuffer_.reset();
                    hasPrevious_ = false;
                }
            }
            recycleJob(job);
            // Lowered last, so a reader that sees zero pending jobs also sees the statistics those
            // jobs wrote.
            pending_.fetch_sub(1, std::memory_order_acq_rel);
            continue;
        }
        if (stop_.load(std::memory_order_acquire)) {
            break;
        }
        wake_.wait(seen, std::memory_order_acquire);
    }
}

// Assigning into a pooled vector reuses its capacity. A null send gives an empty buffer, so
// callers may dereference the result.
fighelper::Buffer FigHelperWorker::copyOf(const fighelper::Buffer& send) {
    fighelper::Buffer b = pool_.acquire();
    if (send) {
        b->assign(send->begin(), send->end());
    } else {
        b->clear();
    }
    return b;
}

// spareScan_ receives this job's scan while previousScan_ still holds the one before; the two are
// swapped at the end, whether or not a pair was made. Exceptions are left to threadMain.
void FigHelperWorker::processJob(FigHelperJob& job) {
    if (jobHook_) {
        jobHook_(job);
    }
    stats_.jobs += 1;
    std::uint64_t startTime = 0, cpuStart = 0;
    int startProcessor = -1;
    std::uint32_t spinNs = 0;
    ProcessorTimes before;
    bool beforeOk = false;
    if (timing_) {
        startTime = steadyNowNs();
        cpuStart = threadCpuNs();
        startProcessor = currentProcessor();
        // A fixed 150000 xorshift steps, timed to show how fast this processor was running when
        // the job began.
        std::uint64_t x = 88172645463325252ull;
        const std::uint64_t s0 = steadyNowNs();
        for (int i = 0; i < 50000; ++i) {
            for (int k = 0; k < 3; ++k) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
            }
            // Tells the compiler that x is used and changed here, so it cannot drop or fold the
            // loop.
            asm volatile("" : "+r"(x));
        }
        spinNs = static_cast<std::uint32_t>(steadyNowNs() - s0);
        beforeOk = readProcessorTimes(before);
    }

    const std::uint64_t scanStart = steadyNowNs();
    const std::uint8_t* sendBytes = job.send ? job.send->data() : nullptr;
    const std::size_t sendSize = job.send ? job.send->size() : 0;
    spareScan_.scan(sendBytes, sendSize, job.microMemory);
    // Matching compares centroids; those of previousScan_ were computed here when it was the spare
    // scan.
    for (FigurePart& p : spareScan_.parts) {
        p.computeCentroid();
    }
    if (spareScan_.truncated || spareScan_.unknownCodes != 0) {
        stats_.scanTruncated += 1;
    }
    const double scanMs = msSince(scanStart);
    addTime(scanMs, stats_.scanMsTotal, stats_.scanMsMax);

    if (hasPrevious_) {
        // 41 followed by 42 makes a pair numbered 41. 42 followed by 44 makes none, but 44 still
        // becomes the previous send.
        if (previousNumber_ + 1 != job.number) {
            stats_.gaps += 1;
        } else {
            stats_.pairs += 1;
            auto pair = std::make_unique<FramePair>();
            pair->number = previousNumber_;
            pair->earlier = previousSend_;
            pair->postTime = job.postTime;
            pair->scanMs = scanMs;
            const std::uint64_t pairStart = steadyNowNs();
            // The later parts are the candidates and the earlier ones the queries, giving one
            // entry per earlier part, as patchInBetweenSend expects.
            const std::vector<std::int32_t> match = matchFigurePartsFast(
                spareScan_.parts, previousScan_.parts, 100.0f, 2.0f, pair->match);
            pair->pairMs = msSince(pairStart);
            const std::uint64_t patchStart = steadyNowNs();
            // The copy is normally ready from the end of the previous job; made here, its cost
            // falls within patchMs.
            if (!patchBuffer_) {
                stats_.patchCopyMissed += 1;
                patchBuffer_ = copyOf(previousSend_);
            }
            pair->patches = patchInBetweenSend(*patchBuffer_, previousScan_, spareScan_, match,
                                               0.5f, pair->patch);
            pair->patched = std::move(patchBuffer_);
            if (controlReplay_) {
                if (!controlBuffer_) {
                    controlBuffer_ = copyOf(previousSend_);
                }
                // At weight 1.0 the blend L + (E - L) x w comes out as E. Separate statistics keep
                // this run out of the pair's own counts.
                PatchStats scratch;
                patchInBetweenSend(*controlBuffer_, previousScan_, spareScan_, match, 1.0f,
                                   scratch);
                pair->control = std::move(controlBuffer_);
            }
            pair->patchMs = msSince(patchStart);
            if (pair->patch.cut) {
                stats_.cuts += 1;
            } else if (pair->patches == 0 && dumper_ != nullptr && dumper_->enabled()) {
                static const std::vector<std::uint8_t> none;
                dumper_->record(pair->number, previousScan_, spareScan_, pair->match, pair->patch,
                                previousSend_ ? *previousSend_ : none, job.send ? *job.send : none,
                                job.microMemory, figMicroMemoryBytes);
            }
            // Taken before the processor readings below, so their cost stays out of the
            // job-to-result time.
            pair->publishTime = steadyNowNs();
            if (timing_) {
                pair->processorStart = startProcessor;
                pair->processorEnd = currentProcessor();
                pair->sibling =
                    startProcessor >= 0 && startProcessor < 64 ? smtSibling(startProcessor) : -1;
                ProcessorTimes after;
                const bool afterOk = readProcessorTimes(after);
                pair->siblingBusy = busyFraction(beforeOk, before, afterOk, after, pair->sibling);
                pair->processorBusy =
                    busyFraction(beforeOk, before, afterOk, after, startProcessor);
                pair->spinProbeNs = spinNs;
                pair->startTime = startTime;
                pair->threadCpuNs = threadCpuNs() - cpuStart;
            }
            addTime(pair->pairMs, stats_.pairMsTotal, stats_.pairMsMax);
            addTime(pair->patchMs, stats_.patchMsTotal, stats_.patchMsMax);
            // Guards the unsigned subtraction: a post time later than the publish time counts as 0
            // instead of wrapping.
            const double jobToResult = pair->publishTime > pair->postTime
                                           ? double(pair->publishTime - pair->postTime) / 1e6
                                           : 0.0;
            addTime(jobToResult, stats_.jobToResultMsTotal, stats_.jobToResultMsMax);
            stats_.published += 1;
            if (frameLogOn_) {
                frameLog_.push_back({pair->number, pair->postTime, pair->publishTime,
                                     static_cast<float>(pair->scanMs),
                                     static_cast<float>(pair->pairMs),
                                     static_cast<float>(pair->patchMs), pair->patch.cut});
            }
            // Last use of the pair, after logging and statistics: once in the slot it may be taken
            // and freed by another thread. A pair displaced unclaimed is deleted, letting go of
            // its buffers.
            if (FramePair* old = result_.exchange(pair.release(), std::memory_order_acq_rel)) {
                delete old;
                stats_.droppedUnclaimed += 1;
            }
        }
    }
    // Must follow record, which still needs the previous job's image as the earlier one.
    if (dumper_ != nullptr && dumper_->enabled()) {
        dumper_->keepImage(job.microMemory, figMicroMemoryBytes);
    }
    // Swapping keeps the storage of both scans for reuse by the next one.
    std::swap(previousScan_, spareScan_);
    // Shares the bytes, which therefore outlive the recycled job; patching writes to separate
    // copies.
    previousSend_ = job.send;
    previousNumber_ = job.number;
    hasPrevious_ = true;
    // Copied now so that the next job can patch at once. A copy left unused by a gap goes back to
    // the pool.
    patchBuffer_ = copyOf(previousSend_);
    controlBuffer_.reset();
    if (controlReplay_) {
        controlBuffer_ = copyOf(previousSend_);
    }
}

} // namespace veskar2
