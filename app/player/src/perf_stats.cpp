// Frame-timing statistics of PLEXO_PERF_LOG runs, the stall reporter and
// the early read of the settings file's diagnostics switch.

#include "veskar2/perf_stats.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "platform/system_info.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/ee_scheduler.h"
#include "runtime/kernel/runtime_kernel.h"

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace veskar2 {

namespace {

// The limit for a late frame equals the fourth histogram edge, so buckets 4 to 9 hold exactly the
// late frames.
constexpr double kLateMs = 33.3;
constexpr double kBusyMs = 25.0;
constexpr double kBucketMs[9] = {20, 25, 30, 33.3, 36, 40, 50, 66.7, 100};
constexpr int kCalibrationEvery = 300;
constexpr double kCalibrationDoneMs = 10000.0;
constexpr std::size_t kFrameLineLimit = 899;

std::uint64_t steadyNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Replacements for the counters and the clock; null selects the real ones.
std::atomic<PerfCounterReader> counterReader{nullptr};
std::atomic<PerfClock> perfClock{nullptr};

// Times the frames and the stall checks. The TSC comparison reads the steady clock directly, so a
// replaced clock does not disturb it.
std::uint64_t clockNs() {
    const PerfClock clock = perfClock.load();
    return clock != nullptr ? clock() : steadyNs();
}

// Fills the slots that beginFrame and endFrame subtract from each other. The numbering is shared
// with endFrame and the stall reporter.
PerfCounterSnapshot realCounters() {
    PerfCounterSnapshot s;
    s.value[0] = clockNs();
    std::int64_t waited = 0;
    // Only the waited time: the lateness peak belongs to the report thread.
    runAheadStats(nullptr, nullptr, &waited);
    s.value[1] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, waited));
    // 2-14: the VU1 worker, the IOP, DMA and CD counters are not kept yet.
    s.value[15] = threadCpuClockNs();
    s.value[16] = eeTotalCycles();
    const int cpu = currentProcessor();
    // A negative processor number means that none is known and is stored as 0, which the log
    // cannot tell from processor 0.
    s.value[17] = cpu < 0 ? 0 : static_cast<std::uint64_t>(cpu);
    return s;
}

// Belongs to the game thread and has no lock. The open flag lets endFrame ignore a call without a
// matching beginFrame, for instance when the log was off at the start of the frame.
struct FrameStart {
    PerfCounterSnapshot snapshot;
    std::uint64_t dispatches = 0;
    std::uint64_t otherTicks = 0;
    bool open = false;
};

struct Totals {
    std::uint64_t frames = 0;
    std::uint64_t histogram[10] = {};
    std::uint64_t late = 0;
    std::uint64_t lateWall = 0, lateBlocked = 0, lateVu1Wait = 0, lateIop = 0, lateDma = 0;
    std::uint64_t worstWall = 0, worstBlocked = 0, worstVu1Wait = 0, worstIop = 0, worstDma = 0;
    std::uint64_t longestBlocked = 0;
    std::uint64_t busy25 = 0;
    std::uint64_t busyWall = 0, busyGameCpu = 0, busyGuestCycles = 0, busyWaits = 0;
    std::uint64_t lateGameCpu = 0, lateGuestCycles = 0;
};

// Game thread.
FrameStart frameStart;
// Read by the stall reporter without a lock.
std::atomic<std::uint64_t> frameNumber{0};
// Zero means that no frame is open. beginFrame therefore raises a clock reading of 0 to 1.
std::atomic<std::uint64_t> frameStartNs{0};
// Copies of the values at the start of the frame, kept as atomics because the stall reporter must
// not read the game thread's plain frameStart.
std::atomic<std::uint64_t> blockedAtStart{0};
std::array<std::atomic<std::uint64_t>, 5> cdAtStart{};

// The game thread adds to the totals in endFrame while the report thread takes them in
// perfFrameLine.
std::mutex totalsLock;
Totals totals;

// Holds two separate bases: TSC and steady time are set by startStallReport, the two processor
// times by the first finished frame that has a usage reading.
struct Calibration {
    std::uint64_t tscBase = 0;
    std::uint64_t steadyBase = 0;
    bool haveBase = false;
    std::uint64_t cpuBase = 0;
    std::uint64_t rusageBase = 0;
    int frames = 0;
    int verdict = 0; // 0 none, 1 ok, 2 BAD
};
Calibration calibration;

std::atomic<PS2Runtime*> stallRuntime{nullptr};
std::atomic<bool> stallStop{false};
std::thread stallThread;
std::mutex stallThreadLock;

double ms(std::uint64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// Readings that run backwards give 0 instead of wrapping: from 7 to 5 is 0, not a number near
// 2^64.
std::uint64_t delta(std::uint64_t now, std::uint64_t then) {
    return now >= then ? now - then : 0;
}

// Average TSC ticks per nanosecond since startStallReport: 3e9 ticks over 1e9 ns is 3.0. Without a
// base, or before time has moved on, it returns 1.0 so that callers do not divide by zero.
double tscPerNs() {
    const std::uint64_t steady = steadyNs();
    if (calibration.steadyBase == 0 || steady <= calibration.steadyBase) {
        return 1.0;
    }
    const std::uint64_t tsc = __rdtsc();
    if (tsc <= calibration.tscBase) {
        return 1.0;
    }
    return static_cast<double>(tsc - calibration.tscBase) /
           static_cast<double>(steady - calibration.steadyBase);
}

// Compares two measures of the game thread's processor time, once per finished frame. The first
// call stores the bases; after that a line is printed on every 300th call. Without a usage reading
// it does nothing and the verdict stays at none.
void calibrate(const PerfCounterSnapshot& s, double tscNs) {
    const std::optional<std::uint64_t> usage = threadUsageNs();
    if (!usage) {
        return;
    }
    const std::uint64_t threadNs = *usage;
    if (!calibration.haveBase) {
        calibration.haveBase = true;
        calibration.cpuBase = s.value[15];
        calibration.rusageBase = threadNs;
        return;
    }
    if (++calibration.frames < kCalibrationEvery) {
        return;
    }
    // Measured from the first frame, not from the previous line, so the ratio settles as the run
    // grows longer.
    calibration.frames = 0;
    // The thread clock counts ns already; the kernel's usage is the check.
    const double cycleMs = ms(delta(s.value[15], calibration.cpuBase));
    const double threadMs = ms(delta(threadNs, calibration.rusageBase));
    const double ratio = threadMs > 0.0 ? cycleMs / threadMs : 0.0;
    log::print(log::blocks::perfCpuCal,
               "game thread cpu since the first frame: cycles %.1f ms, GetThreadTimes %.1f ms "
               "(ratio %.3f), tsc_per_ns=%.4f\n",
               cycleMs, threadMs, ratio, tscNs);
    // Short runs are too coarse to judge, so the verdict waits for 10 s of processor time and is
    // then renewed with each line. 10,200 ms against 10,000 ms is 1.02 and ok; the bounds 0.95 and
    // 1.05 themselves are not.
    if (threadMs >= kCalibrationDoneMs) {
        calibration.verdict = ratio > 0.95 && ratio < 1.05 ? 1 : 2;
    }
}

const char* verdictText() {
    switch (calibration.verdict) {
    case 1:
        return "ok";
    case 2:
        return "BAD";
    default:
        return "none";
    }
}

// Prints the change in the five CD counters, in slot order 5 to 9. Five numbers of 20 digits and
// the labels take 155 characters, so the buffer holds the longest text.
std::string cdText(const std::uint64_t now[5], const std::uint64_t then[5]) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "cd_reads=%" PRIu64 " sectors=%" PRIu64 " st_reads=%" PRIu64 " st_waits=%" PRIu64
                  " st_wait_vblanks=%" PRIu64,
                  delta(now[0], then[0]), delta(now[1], then[1]), delta(now[2], then[2]),
                  delta(now[3], then[3]), delta(now[4], then[4]));
    return text;
}

// Edges belong to the lower bucket: 20.0 ms is bucket 0 and 20.1 ms bucket 1. A time above 100 ms
// falls through to bucket 9.
int bucketOf(double wallMs) {
    for (int i = 0; i < 9; ++i) {
        if (wallMs <= kBucketMs[i]) {
            return i;
        }
    }
    return 9;
}

// Both counts are set to 0 first, so callers get defined values without a runtime or scheduler.
// The runtime is the one startStallReport stored.
void loopTicks(std::uint64_t& dispatches, std::uint64_t& other) {
    dispatches = 0;
    other = 0;
    PS2Runtime* runtime = stallRuntime.load();
    if (runtime == nullptr) {
        return;
    }
    if (EeScheduler* scheduler = eeScheduler(runtime)) {
        scheduler->loopTickCounts(&dispatches, &other);
    }
}

// Watches the open frame from its own thread, so a frame that hangs is reported while it still
// hangs. It writes a line when the frame passes 40 ms and another past 80 ms.
void stallReporter() {
    std::uint64_t lookedAt = 0;
    int level = 0;
    while (!stallStop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::uint64_t start = frameStartNs.load();
        if (start == 0) {
            continue;
        }
        const std::uint64_t n = frameNumber.load();
        // A new frame number makes both levels available again.
        if (n != lookedAt) {
            lookedAt = n;
            level = 0;
        }
        const double elapsed = ms(delta(clockNs(), start));
        // Level 1 starts at 40 ms and level 2 at 80 ms. A frame first seen at 85 ms goes straight
        // to level 2 and gets one line.
        const int wanted = elapsed >= 80.0 ? 2 : elapsed >= 40.0 ? 1 : 0;
        if (wanted <= level) {
            continue;
        }
        level = wanted;
        // Just the waited time and the CD slots are used here; they are compared with the copies
        // that beginFrame stored.
        const PerfCounterSnapshot now = takePerfCounterSnapshot();
        std::uint64_t cdNow[5];
        std::uint64_t cdThen[5];
        for (int i = 0; i < 5; ++i) {
            cdNow[i] = now.value[5 + i];
            cdThen[i] = cdAtStart[i].load();
        }
        // The line is built completely and handed over in one call, so its pieces are not logged
        // separately.
        std::ostringstream line;
        line << "frame=" << n << " at_ms=" << static_cast<std::uint64_t>(elapsed);
        PS2Runtime* runtime = stallRuntime.load();
        EeScheduler* scheduler = runtime != nullptr ? eeScheduler(runtime) : nullptr;
        line << " vsync=" << (scheduler != nullptr ? scheduler->vblankCount() : 0)
             << " blocked_ms=" << ms(delta(now.value[1], blockedAtStart.load())) << " "
             << cdText(cdNow, cdThen);
        if (scheduler != nullptr) {
            const EeStatusSnapshot status = scheduler->snapshotThreads();
            line << " running=" << status.currentThreadId << " |";
            for (const EeThreadStatus& t : status.threads) {
                // Hex stays switched on in the stream, so std::dec must follow the two addresses,
                // or the priority and the next thread's numbers would print in hex.
                line << " t" << t.id << " st=" << static_cast<int>(t.state)
                     << " wait=" << static_cast<int>(t.waitKind) << ":" << t.waitId << " pc=0x"
                     << std::hex << t.pc << " ra=0x" << t.ra << std::dec << " prio=" << t.priority
                     << ";";
            }
        } else {
            line << " running=0 |";
        }
        line << "\n";
        log::put(log::blocks::stall, line.str());
    }
}

} // namespace

// Passing null brings back the real counters.
void setPerfCounterReader(PerfCounterReader reader) {
    counterReader.store(reader);
}

void setPerfClock(PerfClock clock) {
    perfClock.store(clock);
}

PerfCounterSnapshot takePerfCounterSnapshot() {
    const PerfCounterReader reader = counterReader.load();
    return reader != nullptr ? reader() : realCounters();
}

// Stores the counters at the start of the frame, for endFrame in frameStart and for the stall
// reporter in the atomics. Must run on the thread that calls endFrame, since frameStart is shared
// without a lock.
void PerfFrameStats::beginFrame() {
    if (!perfLogEnabled()) {
        return;
    }
    frameStart.snapshot = takePerfCounterSnapshot();
    loopTicks(frameStart.dispatches, frameStart.otherTicks);
    frameStart.open = true;
    blockedAtStart.store(frameStart.snapshot.value[1]);
    for (int i = 0; i < 5; ++i) {
        cdAtStart[i].store(frameStart.snapshot.value[5 + i]);
    }
    // Frames count from 1, which leaves 0 free to mean no frame in currentGameFrame.
    frameNumber.fetch_add(1);
    // Written last: a reader that sees a start time sees a started frame.
    frameStartNs.store(std::max<std::uint64_t>(1, frameStart.snapshot.value[0]));
}

// Closes the frame, takes the differences, logs slow frames and adds the result to the totals.
// Different thresholds print different lines, so a frame of 70 ms gets the slow, the hitch and the
// stall-end line.
void PerfFrameStats::endFrame() {
    if (!perfLogEnabled() || !frameStart.open) {
        return;
    }
    frameStart.open = false;
    // Cleared before the logging below, so the stall reporter does not count the time spent on it
    // as part of the frame.
    frameStartNs.store(0);
    const PerfCounterSnapshot s = takePerfCounterSnapshot();
    const PerfCounterSnapshot& b = frameStart.snapshot;
    const std::uint64_t wall = delta(s.value[0], b.value[0]);
    const std::uint64_t blocked = delta(s.value[1], b.value[1]);
    const std::uint64_t vu1wait = delta(s.value[2], b.value[2]);
    const std::uint64_t iop = delta(s.value[3], b.value[3]);
    const std::uint64_t dma = delta(s.value[4], b.value[4]);
    const double wallMs = ms(wall);
    const std::uint64_t frame = frameNumber.load();

    // The thread clock counts ns itself; TSC per ns is only reported.
    const double tscNs = tscPerNs();
    const std::uint64_t gameCpu = delta(s.value[15], b.value[15]);
    const std::uint64_t workerCpu = delta(s.value[18], b.value[18]);
    const std::uint64_t guestCycles = delta(s.value[16], b.value[16]);
    // Runs for fast frames too, because the calibration counts frames.
    calibrate(s, tscNs);

    if (wallMs > kLateMs) {
        // Waits and processor time can add up to more than the wall time.
        const std::int64_t unaccounted =
            static_cast<std::int64_t>(wall) - static_cast<std::int64_t>(vu1wait) -
            static_cast<std::int64_t>(blocked) - static_cast<std::int64_t>(gameCpu);
        // The three times are nested, so neighbours are subtracted to separate them: stream 12,
        // run 9 and kick 2 ms print as unpack 3, vu1 7 and xgkick 2, which add up to 12 again.
        const std::uint64_t jobs = delta(s.value[10], b.value[10]);
        const std::uint64_t run = delta(s.value[11], b.value[11]);
        const std::uint64_t kick = delta(s.value[12], b.value[12]);
        log::print(
            log::blocks::perfSlow,
            "frame=%" PRIu64 " wall_ms=%.1f vu1wait=%.1f | worker stream=%.1f "
            "unpack=%.1f vu1=%.1f xgkick=%.1f | sends=%" PRIu64 " MB=%.2f queue_max=%" PRIu64
            " | cpu cal=%s game_ms=%.1f worker_ms=%.1f unaccounted_ms=%.1f guest_mcyc=%.2f "
            "ns_per_cyc=%.2f game_cpu=%u->%u worker_lastjob_cpu=%u->%u | tl(ms from release):%s\n",
            frame, wallMs, ms(vu1wait), ms(jobs), ms(delta(jobs, run)), ms(delta(run, kick)),
            ms(kick), delta(s.value[13], b.value[13]),
            static_cast<double>(delta(s.value[14], b.value[14])) / 1e6, std::uint64_t{0},
            verdictText(), ms(gameCpu), ms(workerCpu), static_cast<double>(unaccounted) / 1e6,
            static_cast<double>(guestCycles) / 1e6,
            guestCycles > 0 ? static_cast<double>(gameCpu) / static_cast<double>(guestCycles) : 0.0,
            static_cast<unsigned>(b.value[17]), static_cast<unsigned>(s.value[17]), 0u, 0u, "");
    }

    // Initialised once, by the first frame that gets here; later changes to the switch have no
    // effect. A file that cannot be opened leaves the pointer null and the log off.
    static std::FILE* frameLog = [] {
        return veskar2::env::on("VX_FRAME_LOG")
                   ? std::fopen(veskar2::env::text("VX_FRAME_LOG"), "w")
                   : nullptr;
    }();
    if (frameLog != nullptr) {
        // Columns: frame number, wall ms, game thread processor ms, million guest cycles.
        std::fprintf(frameLog, "%" PRIu64 " %.2f %.2f %.2f\n", frame, wallMs, ms(gameCpu),
                     static_cast<double>(guestCycles) / 1e6);
        // Flushed per frame, so the lines so far are in the file even if the program ends
        // abruptly.
        std::fflush(frameLog);
    }

    if (wallMs >= 60.0) {
        std::uint64_t dispatches = 0;
        std::uint64_t other = 0;
        loopTicks(dispatches, other);
        // Ticks within this frame alone; the scheduler's own counts keep running.
        const std::uint64_t dispatched = delta(dispatches, frameStart.dispatches);
        log::print(log::blocks::perfHitch,
                   "frame=%" PRIu64 " wall_ms=%.1f game_ms=%.1f guest_mcyc=%.2f dispatches=%" PRIu64
                   " other_checkpoints=%" PRIu64 " ns_per_dispatch=%.1f probes:%s\n",
                   frame, wallMs, ms(gameCpu), static_cast<double>(guestCycles) / 1e6, dispatched,
                   delta(other, frameStart.otherTicks),
                   dispatched > 0 ? static_cast<double>(gameCpu) / dispatched : 0.0, "");
    }

    // The same 40 ms as the reporter's first level, so its stall line gets a closing line with the
    // final time. A frame just over the limit can end between two 5 ms looks and have this line
    // alone.
    if (wallMs >= 40.0) {
        std::uint64_t cdNow[5];
        std::uint64_t cdThen[5];
        for (int i = 0; i < 5; ++i) {
            cdNow[i] = s.value[5 + i];
            cdThen[i] = b.value[5 + i];
        }
        log::print(log::blocks::stallEnd,
                   "frame=%" PRIu64
                   " wall_ms=%.1f blocked=%.1f vu1wait=%.1f iop=%.1f dma=%.1f %s\n",
                   frame, wallMs, ms(blocked), ms(vu1wait), ms(iop), ms(dma),
                   cdText(cdNow, cdThen).c_str());
    }

    // Found before taking the lock, which then covers nothing but the additions.
    const int bucket = bucketOf(wallMs);
    std::lock_guard<std::mutex> hold(totalsLock);
    ++totals.frames;
    ++totals.histogram[bucket];
    if (wallMs > kLateMs) {
        ++totals.late;
        totals.lateWall += wall;
        totals.lateBlocked += blocked;
        totals.lateVu1Wait += vu1wait;
        totals.lateIop += iop;
        totals.lateDma += dma;
        totals.lateGameCpu += gameCpu;
        totals.lateGuestCycles += guestCycles;
    } else if (wallMs > kBusyMs) {
        ++totals.busy25;
        totals.busyWall += wall;
        totals.busyGameCpu += gameCpu;
        totals.busyGuestCycles += guestCycles;
        totals.busyWaits += vu1wait + blocked;
    }
    // The worst parts are those of the single longest frame, not separate peaks, so they can be
    // set against its wall time. The longest blocked time below is a peak of its own and may come
    // from another frame.
    if (wall > totals.worstWall) {
        totals.worstWall = wall;
        totals.worstBlocked = blocked;
        totals.worstVu1Wait = vu1wait;
        totals.worstIop = iop;
        totals.worstDma = dma;
    }
    totals.longestBlocked = std::max(totals.longestBlocked, blocked);
}

// Formats the totals gathered since the previous call and clears them, so there should be one
// regular caller: a second one would take frames from the first. Returns an empty string when the
// log is off.
std::string perfFrameLine() {
    if (!perfLogEnabled()) {
        return {};
    }
    Totals t;
    {
        // Copy and reset happen under one hold, so no frame is lost or counted twice, and the slow
        // formatting does not keep the game thread waiting.
        std::lock_guard<std::mutex> hold(totalsLock);
        t = totals;
        totals = Totals{};
    }
    // An interval without late or busy frames prints 0.0 here instead of dividing by zero.
    const auto ratio = [](std::uint64_t a, std::uint64_t b) {
        return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0;
    };
    // Two late frames with 80,000,000 ns together give an average of 40.0 ms.
    const auto lateAverage = [&](std::uint64_t sum) { return ratio(sum, t.late) / 1e6; };
    const std::string_view tag = log::blocks::perfFrame.tag;
    char text[kFrameLineLimit + 1];
    int used = std::snprintf(text, sizeof text,
                             "%.*sframes=%" PRIu64 " ms<=20/25/30/33.3/36/40/50/66.7/100/more=",
                             static_cast<int>(tag.size()), tag.data(), t.frames);
    // snprintf returns the length it would have needed, so used can pass the end of the buffer.
    // The check comes before the next write, because the remaining size would otherwise wrap to a
    // huge number.
    for (int i = 0; i < 10 && used >= 0 && static_cast<std::size_t>(used) < sizeof text; ++i) {
        used += std::snprintf(text + used, sizeof text - used, i == 0 ? "%" PRIu64 : "/%" PRIu64,
                              t.histogram[i]);
    }
    if (used >= 0 && static_cast<std::size_t>(used) < sizeof text) {
        // The VU1 worker's longest wait is not kept yet.
        const double maxVu1Wait = 0.0;
        used += std::snprintf(
            text + used, sizeof text - used,
            " | late=%" PRIu64 " avg_ms wall=%.1f blocked=%.1f vu1wait=%.1f iop=%.1f dma=%.1f | "
            "worst wall=%.1f blocked=%.1f vu1wait=%.1f iop=%.1f dma=%.1f | longest_blocked=%.1f "
            "max_vu1_wait=%.2f | busy25=%" PRIu64 " cpu/wall=%.0f%% waits_ms=%.1f "
            "ns_per_cyc=%.2f | late ns_per_cyc=%.2f",
            t.late, lateAverage(t.lateWall), lateAverage(t.lateBlocked), lateAverage(t.lateVu1Wait),
            lateAverage(t.lateIop), lateAverage(t.lateDma), ms(t.worstWall), ms(t.worstBlocked),
            ms(t.worstVu1Wait), ms(t.worstIop), ms(t.worstDma), ms(t.longestBlocked), maxVu1Wait,
            t.busy25, ratio(t.busyGameCpu * 100, t.busyWall), ratio(t.busyWaits, t.busy25) / 1e6,
            ratio(t.busyGameCpu, t.busyGuestCycles), ratio(t.lateGameCpu, t.lateGuestCycles));
    }
    return std::string(text);
}

// Returns 0 between endFrame and the next beginFrame, so a stack sample taken there is not
// credited to a frame.
std::uint64_t currentGameFrame() {
    return frameStartNs.load() != 0 ? frameNumber.load() : 0;
}

// Sets the runtime and the clock bases before the thread exists, so its first look finds them
// ready. Does nothing if the log is off or the thread is already there.
void startStallReport(PS2Runtime* runtime) {
    if (!perfLogEnabled()) {
        return;
    }
    std::lock_guard<std::mutex> hold(stallThreadLock);
    if (stallThread.joinable()) {
        return;
    }
    stallRuntime.store(runtime);
    // The two clocks are read back to back, because tscPerNs treats them as the same instant.
    calibration.tscBase = __rdtsc();
    calibration.steadyBase = steadyNs();
    log::write(log::Stream::err, perfCoresLine() + "\n");
    stallStop.store(false);
    stallThread = std::thread(stallReporter);
}

// The reporter does not take this lock, so joining under it cannot deadlock; the thread notices
// the flag after its 5 ms sleep.
void stopStallReport() {
    std::lock_guard<std::mutex> hold(stallThreadLock);
    stallStop.store(true);
    if (stallThread.joinable()) {
        stallThread.join();
    }
}

// Reads the processor layout from sysfs and gives, for example, {0,1} {2,3} for two cores with two
// threads each. If the directory cannot be read, the line holds the heading alone.
std::string perfCoresLine() {
    // One set of logical processors per physical core, in processor order.
    std::set<std::string> seen;
    std::map<int, std::string> cores;
    std::error_code error;
    const std::filesystem::path root = "/sys/devices/system/cpu";
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Accepts cpu0 or cpu12, and passes over neighbours such as cpufreq and cpuidle.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos) {
            continue;
        }
        std::ifstream in(it->path() / "topology" / "thread_siblings_list");
        std::string list;
        // Siblings carry the same list, so cpu0 and cpu1 both say 0-1 and the second is dropped
        // here.
        if (!std::getline(in, list) || !seen.insert(list).second) {
            continue;
        }
        // "0-1" or "0,8" or "3": expand ranges.
        std::vector<int> cpus;
        std::stringstream parts(list);
        std::string part;
        while (std::getline(parts, part, ',')) {
            // atoi stops at the dash, so 0-3 gives first 0 and last 3; a part without a dash is a
            // range of one.
            const std::size_t dash = part.find('-');
            const int first = std::atoi(part.c_str());
            const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
            // The bound of 64 also keeps a damaged range from filling memory. A core whose
            // processors are all above it ends up empty and is skipped.
            for (int c = first; c <= last && c < 64; ++c) {
                cpus.push_back(c);
            }
        }
        if (cpus.empty()) {
            continue;
        }
        std::string set = " {";
        for (std::size_t i = 0; i < cpus.size(); ++i) {
            if (i != 0) {
                set += ',';
            }
            set += std::to_string(cpus[i]);
        }
        // Directory order is not sorted. The integer key puts cores in number order, where names
        // would place cpu10 before cpu2.
        cores[cpus.front()] = set + "}";
    }
    std::string line = std::string(log::blocks::perfCores.tag) + "physical cores (logical cpus):";
    for (const auto& [first, set] : cores) {
        line += set;
    }
    return line;
}

// The first line that starts with the key and has an equals sign decides; later ones are not read.
// Leading blanks are allowed, so an indented diagnostics = on gives true, and a file without the
// key gives false.
bool diagnosticsOnInSettings(std::istream& settings) {
    std::string line;
    while (std::getline(settings, line)) {
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line.compare(i, 11, "diagnostics") != 0) {
            continue;
        }
        const std::size_t equals = line.find('=', i);
        if (equals == std::string::npos) {
            continue;
        }
        std::size_t v = line.find_first_not_of(" \t", equals + 1);
        // A key with an empty value counts as off and ends the search.
        if (v == std::string::npos) {
            return false;
        }
        const std::string value = line.substr(v);
        // Tests just the start of the value, so trailing blanks or a carriage return do no harm.
        // The comparison is case-sensitive: On is not accepted.
        return value.rfind("on", 0) == 0 || value.rfind("true", 0) == 0 || value.rfind("1", 0) == 0;
    }
    return false;
}

namespace {

// Before the other static initialisers read PLEXO_PERF_LOG (after the
// processor gate at 101).
__attribute__((constructor(102))) void readDiagnosticsSettingEarly() {
    // If the switch is already on, the file need not be read.
    if (veskar2::env::on("PLEXO_PERF_LOG")) {
        return;
    }
    const std::filesystem::path exe = modulePath();
    if (exe.empty()) {
        return;
    }
    // The settings file is looked for beside the program, not in the working directory; without it
    // the switch stays as it was.
    std::ifstream in(exe.parent_path() / "veskar2.ini");
    if (in && diagnosticsOnInSettings(in)) {
        setEnvironmentValue("PLEXO_PERF_LOG", "1", true);
    }
}

} // namespace

} // namespace veskar2
