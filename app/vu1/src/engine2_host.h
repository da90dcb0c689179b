#pragma once

// Engine2: the in-between pictures drawn by the second VU1 engine of
// libvx_engine2.so on a thread of its own, fed one job at a time by the
// figure shadow. Anything that goes wrong falls back for the rest of the run
// with one line, and the VU1 worker draws the in-betweens again.

#include "veskar2/fig_present.h"
#include "veskar2/vu1/kick_capture.h"
#include "vu1/figure/fig_helper_worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace veskar2 {

// VX_FIG_E2_TIMING as a decimal byte count, read once; 0 when unset.
std::uint64_t figE2TimingMinBytes();

struct Engine2Callbacks {
    // The newest pair of the figure helper, emptying its slot.
    std::function<std::unique_ptr<FramePair>()> takePair;
    // The live XGKICK sink's hash, for the output check; null for none.
    std::uint64_t (*hash)(std::uint64_t, const void*, std::size_t) = nullptr;
    std::uint64_t seed = 0;
    std::uint64_t (*vsync)() = nullptr;
    // Where pictures and missing pictures go (figure present by default).
    void (*handOver)(std::unique_ptr<InBetweenPackets>) = figPresentHandOver;
    void (*noteReason)(std::uint64_t, char) = figPresentNoteReason;
    // The timing lines: sends of at least this many bytes get one ("[e2t]"),
    // 0 for none; the time of a frame's middle vsync, 0 when not known.
    std::uint64_t timingMinBytes = figE2TimingMinBytes();
    std::uint64_t (*middleVsyncTime)(std::uint64_t) = figPresentMiddleVsyncTime;
};

// What one timed job's "[e2t]" line reports; the engine thread's own.
struct Engine2TimingSlot {
    bool pending = false;
    std::uint64_t frame = 0;
    std::uint64_t sendBytes = 0;
    std::uint64_t postedAt = 0;
    std::uint64_t pairPublish = 0;
    std::uint64_t replayStart = 0;
    std::uint64_t replayEnd = 0;
    std::uint64_t job = 0;
    std::uint64_t pairPost = 0;
    std::uint64_t pairStart = 0;
    std::uint64_t pairCpuNs = 0;
    std::uint64_t replayCpuNs = 0;
    std::uint64_t pairSend = 0;
    double scanMs = -1.0;
    double pairMs = -1.0;
    double patchMs = -1.0;
    double siblingBusy = -1.0;
    double selfBusy = -1.0;
    std::int32_t pairProcessorStart = -1;
    std::int32_t pairProcessorEnd = -1;
    std::int32_t sibling = -1;
    std::uint32_t spinProbeNs = 0;
    std::int32_t replayProcessorStart = -1;
    std::int32_t replayProcessorEnd = -1;
};

// One "[e2t]" line, without its line end.
std::string engine2TimingLine(const Engine2TimingSlot& slot, std::uint64_t middleVsync);

class Engine2 {
public:
    // The library in the program's folder, as a player's folder holds it.
    static std::filesystem::path defaultLibrary();

    bool start(const std::filesystem::path& library, Engine2Callbacks callbacks);
    // The state is swapped with the job's own; the poster gets a recycled
    // one back.
    bool postJob(std::uint64_t frame, std::uint64_t sendNumber, std::uint32_t fbrst,
                 Vu1State& state, const fighelper::Buffer& send, bool outputCheck,
                 std::uint64_t expectedHash, std::uint64_t expectedCount);
    bool usable() const { return !fallenBack_.load(std::memory_order_acquire); }
    void fallback(const std::string& reason, std::uint64_t frame);
    // True when the thread stopped in time and was joined; otherwise it is
    // detached and this object must outlive it.
    bool stop(std::uint64_t waitNs = 2000000000);
    std::string statsLine(const char* when) const;
    std::string reason() const;

    struct Counters {
        std::atomic<std::uint64_t> jobs{0}, drawn{0}, nothingToBlend{0}, helperLate{0}, stale{0};
        std::atomic<std::uint64_t> replacedBeforeStart{0}, stoppedByNext{0}, drawnLate{0};
        std::atomic<std::uint64_t> longestReplayNs{0}, longestHandOverNs{0}, lockWaits{0};
        std::atomic<std::uint64_t> longestLockWaitNs{0}, watchdog{0}, checksOk{0}, checksBad{0};
        std::atomic<std::uint64_t> checksNotFinished{0}, droppedAfterFallback{0}, fallbacks{0};
        std::atomic<std::uint64_t> missesInARow{0};
    };
    const Counters& counters() const { return c_; }

private:
    using Init2 = bool (*)(const char**, std::uint64_t);
    using Replay = KickCapture* (*)(const Vu1State*, const std::uint8_t*, std::uint32_t,
                                    std::int32_t, std::uint8_t*, std::uint8_t*);
    struct Job {
        std::uint64_t frame = 0, sendNumber = 0, expectedHash = 0, expectedCount = 0;
        std::uint64_t postedAt = 0;
        std::uint32_t fbrst = 0;
        bool outputCheck = false;
        Vu1State state;
        fighelper::Buffer send;
    };

    void threadMain();
    void runJob(Job& job);
    void countMiss(std::uint64_t frame);
    void flushTiming(std::uint64_t job, bool forced);
    void recycle(std::unique_ptr<Job> job);
    std::unique_lock<std::mutex> lockCounted();
    void setCancel(std::uint8_t v) {
        std::atomic_ref<std::uint8_t>(cancel_).exchange(v, std::memory_order_acq_rel);
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::unique_ptr<Job> mailbox_;
    std::unique_ptr<Job> free_[2];
    bool stopRequested_ = false, started_ = false, initOk_ = false, ended_ = false;
    // Handed to the library, which polls it during a replay.
    alignas(8) std::uint8_t cancel_ = 0;
    std::atomic<bool> fallenBack_{false};
    std::atomic<std::uint64_t> busySince_{0};
    std::thread thread_;
    Init2 init_ = nullptr;
    Replay replay_ = nullptr;
    Engine2Callbacks cb_;
    std::unique_ptr<FramePair> held_;
    std::string reason_;
    std::uint64_t statsAt_ = 0;
    Engine2TimingSlot timing_[4];
    Counters c_;
};

// VX_FIG_ENGINE2 starting with "1"; read once.
bool engine2Asked();

// The program's one engine2 (created by startEngine2 or engine2FallbackEarly,
// never destroyed).
bool startEngine2(Engine2Callbacks callbacks);
bool engine2Exists();
bool engine2Usable();
void engine2FallbackEarly(const std::string& reason);
bool engine2PostJob(std::uint64_t frame, std::uint64_t sendNumber, std::uint32_t fbrst,
                    Vu1State& state, const fighelper::Buffer& send, bool outputCheck,
                    std::uint64_t expectedHash, std::uint64_t expectedCount);
void stopEngine2();
// How long an engine2 job waits for the helper's pair (25 ms in a run);
// creates no engine2.
void setEngine2PairWaitForTest(std::uint64_t ns);
// The watchdogs' limits on one replay (50 ms in a run) and on the engine
// thread's time without progress (1 s); creates no engine2.
void setEngine2WatchdogsForTest(std::uint64_t replayNs, std::uint64_t stalledNs);

} // namespace veskar2
