#pragma once

// The figure helper worker: a thread that pairs each captured send with the
// previous one when the two are consecutive, scans, matches and patches an
// in-between copy of the earlier send (weight 0.5, and 1.0 for the control
// replay) and publishes the result in a one-slot mailbox. Jobs never queue:
// a newer job displaces one not yet taken.

#include "vu1/figure/fig_none_dumper.h"
#include "vu1/figure/figure_match.h"
#include "vu1/figure/figure_patch.h"
#include "vu1/figure/figure_scan.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veskar2 {

namespace fighelper {

using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;

// Byte buffers that go back to the pool when their last owner lets go; one
// thread acquires, any thread may release.
class BufPool {
public:
    BufPool();
    BufPool(const BufPool&) = delete;
    BufPool& operator=(const BufPool&) = delete;
    // Contents unspecified; the capacity of earlier use is kept.
    Buffer acquire();
    std::uint64_t created() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace fighelper

struct FigHelperJob {
    FigHelperJob* next = nullptr;
    std::uint64_t number = 0;
    fighelper::Buffer send;
    std::uint8_t microMemory[figMicroMemoryBytes] = {};
    std::uint64_t postTime = 0;
};

struct FramePair {
    std::uint64_t number = 0;
    fighelper::Buffer earlier;
    fighelper::Buffer patched;
    fighelper::Buffer control;
    MatchStats match;
    PatchStats patch;
    std::uint64_t patches = 0;
    std::uint64_t postTime = 0;
    std::uint64_t publishTime = 0;
    std::int32_t processorStart = -1;
    std::int32_t processorEnd = -1;
    std::int32_t sibling = -1;
    float siblingBusy = -1.0f;
    float processorBusy = -1.0f;
    std::uint32_t spinProbeNs = 0;
    std::uint64_t startTime = 0;
    std::uint64_t threadCpuNs = 0;
    double scanMs = 0.0;
    double pairMs = 0.0;
    double patchMs = 0.0;
};

struct FigFrameLogEntry {
    std::uint64_t number = 0;
    std::uint64_t postTime = 0;
    std::uint64_t publishTime = 0;
    float scanMs = 0.0f;
    float pairMs = 0.0f;
    float patchMs = 0.0f;
    std::uint8_t cut = 0;
};

// The frame log's lines for the helper's rows, one "H ..." line each, in
// the order the pairs were published.
std::string figHelperFrameLogRows(const std::vector<FigFrameLogEntry>& rows);

struct FigHelperStats {
    std::uint64_t jobs = 0;
    std::uint64_t displaced = 0;
    std::uint64_t gaps = 0;
    std::uint64_t pairs = 0;
    std::uint64_t published = 0;
    std::uint64_t droppedUnclaimed = 0;
    std::uint64_t scanTruncated = 0;
    std::uint64_t cuts = 0;
    std::uint64_t patchCopyMissed = 0;
    double scanMsTotal = 0, scanMsMax = 0;
    double pairMsTotal = 0, pairMsMax = 0;
    double patchMsTotal = 0, patchMsMax = 0;
    double jobToResultMsTotal = 0, jobToResultMsMax = 0;
};

class FigHelperWorker {
public:
    // Reads VX_FIG_E2_TIMING.
    FigHelperWorker();
    ~FigHelperWorker();
    FigHelperWorker(const FigHelperWorker&) = delete;
    FigHelperWorker& operator=(const FigHelperWorker&) = delete;

    // Set before start.
    void setControlReplay(bool on) { controlReplay_ = on; }
    void setFrameLog(bool on, std::size_t reserve = 40000);
    // The unpatched-pair dumper; the process's one by default.
    void setNoneDumper(FigNoneDumper* dumper) { dumper_ = dumper; }
    // Tests only: runs at the start of each job's processing.
    void setJobHookForTest(std::function<void(const FigHelperJob&)> hook) {
        jobHook_ = std::move(hook);
    }

    void start();
    void stop();

    // Posting thread only.
    FigHelperJob* takeFreeJob();
    void post(FigHelperJob* job);

    // The published pair, or null; always null once the worker has failed.
    std::unique_ptr<FramePair> takeResult();

    std::int64_t pendingJobs() const { return pending_.load(std::memory_order_acquire); }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Read after stop (or once no job is pending).
    FigHelperStats snapshotStats() const;
    const std::vector<FigFrameLogEntry>& frameLog() const { return frameLog_; }

private:
    void threadMain();
    void processJob(FigHelperJob& job);
    void recycleJob(FigHelperJob* job);
    fighelper::Buffer copyOf(const fighelper::Buffer& send);

    std::thread thread_;
    std::atomic<FigHelperJob*> mailbox_{nullptr};
    std::atomic<FramePair*> result_{nullptr};
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> pending_{0};
    std::atomic<std::uint64_t> displaced_{0};
    std::atomic<bool> failed_{false};
    fighelper::BufPool pool_;
    std::atomic<FigHelperJob*> returned_{nullptr};
    std::vector<FigHelperJob*> freeJobs_;
    std::vector<std::unique_ptr<FigHelperJob>> allJobs_;

    FigureScan previousScan_;
    FigureScan spareScan_;
    fighelper::Buffer previousSend_;
    fighelper::Buffer patchBuffer_;
    fighelper::Buffer controlBuffer_;
    std::uint64_t previousNumber_ = 0;
    bool hasPrevious_ = false;

    bool controlReplay_ = false;
    bool frameLogOn_ = false;
    bool timing_ = false;
    std::vector<FigFrameLogEntry> frameLog_;
    FigNoneDumper* dumper_ = nullptr;
    std::function<void(const FigHelperJob&)> jobHook_;

    FigHelperStats stats_;
};

// Timing helpers (also used by the second engine): the time-stamp counter's
// ticks per ns, calibrated once; the calling thread's CPU time.
double cyclesPerNs();
std::uint64_t threadCpuNs();
std::uint64_t steadyNowNs();

} // namespace veskar2
