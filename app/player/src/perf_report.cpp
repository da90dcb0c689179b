// The performance report thread of PLEXO_PERF_LOG runs: every 5 seconds the
// rates and shares of the interval ("[perf:ee]", "[perf:late]",
// "[perf:sync]") and the frame-timing line ("[perf:frame]").

#include "veskar2/perf_report.h"

#include "veskar2/ee_sampler.h"
#include "veskar2/game_patches.h"
#include "veskar2/gs_handover.h"
#include "veskar2/perf_stats.h"
#include "veskar2/player_services.h"

#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/ee_scheduler.h"
#include "runtime/kernel/runtime_kernel.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <thread>

namespace veskar2 {

namespace {

// The interval is slept in short steps so that a stop is noticed after about 100 ms instead of a
// whole interval.
constexpr int kSleepSteps = 50;
constexpr auto kSleepStep = std::chrono::milliseconds(100);

// The loop reads the flag without the lock; the lock guards the thread object against a start and
// a stop at the same time.
std::atomic<bool> reportStop{false};
std::thread reportThread;
std::mutex reportThreadLock;

// Reads the running counters into numbered slots. perfReportText picks them by the same numbers,
// so a slot must be changed in both places.
PerfReportSnapshot realReportSnapshot(PS2Runtime* runtime) {
    PerfReportSnapshot s;
    s.value[0] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
    s.value[1] = eeTotalCycles();
    if (runtime != nullptr) {
        if (EeScheduler* scheduler = eeScheduler(runtime)) {
            s.value[2] = scheduler->caughtUpCycles();
            s.value[3] = scheduler->vblankCount();
        }
    }
    s.value[4] = framePacingStats().frames;
    // 5-11 and 15-21: the IOP, DMA, register-poll and VU1 counters are not
    // kept yet.
    std::uint64_t reanchors = 0;
    std::int64_t lag = 0;
    std::int64_t waited = 0;
    runAheadStats(&reanchors, &lag, &waited);
    s.value[12] = reanchors;
    // A negative value would turn into a huge one when made unsigned, so it is stored as 0.
    s.value[13] = lag > 0 ? static_cast<std::uint64_t>(lag) : 0;
    s.value[14] = waited > 0 ? static_cast<std::uint64_t>(waited) : 0;
    std::uint64_t packets[4] = {};
    std::uint64_t busy[4] = {};
    readGsPathBusyTimes(packets, busy);
    // Packet counts go to slots 22-25 and busy times to 26-29. The report prints from index 1 on,
    // as GS paths 1 to 3.
    for (int i = 0; i < 4; ++i) {
        s.value[22 + i] = packets[i];
        s.value[26 + i] = busy[i];
    }
    return s;
}

// Compares each snapshot with the last one reported. When no text results, previous is kept, so
// the next report covers the longer stretch and nothing is lost.
void reportLoop(PS2Runtime* runtime) {
    PerfReportSnapshot previous = realReportSnapshot(runtime);
    while (!reportStop.load()) {
        for (int i = 0; i < kSleepSteps && !reportStop.load(); ++i) {
            std::this_thread::sleep_for(kSleepStep);
        }
        if (reportStop.load()) {
            break;
        }
        const PerfReportSnapshot current = realReportSnapshot(runtime);
        const std::string text = perfReportText(previous, current);
        if (text.empty()) {
            continue;
        }
        log::write(log::Stream::err, text);
        const std::string frameLine = perfFrameLine();
        if (!frameLine.empty()) {
            log::write(log::Stream::err, frameLine + "\n");
        }
        previous = current;
    }
}

} // namespace

// Builds the three lines purely from two snapshots, p the earlier and c the later. If the time in
// slot 0 has not advanced it returns an empty string, which also protects the divisions by dt.
std::string perfReportText(const PerfReportSnapshot& p, const PerfReportSnapshot& c) {
    if (c.value[0] <= p.value[0]) {
        return {};
    }
    // A counter that went backwards, for instance after a restart, counts as 0 instead of wrapping
    // to a huge difference.
    const auto d = [&](int i) {
        return static_cast<double>(c.value[i] >= p.value[i] ? c.value[i] - p.value[i] : 0);
    };
    // The same difference kept as an integer, for counts that are printed exactly.
    const auto du = [&](int i) { return c.value[i] >= p.value[i] ? c.value[i] - p.value[i] : 0; };
    const double dt = d(0) / 1e9;
    const double t = dt * 1e9;
    // Nanoseconds of work as a percentage of the interval: 250,000,000 ns within 5 s is 5%.
    const auto share = [&](double ns) { return ns * 100.0 / t; };
    const auto per = [](double a, double b) { return b != 0.0 ? a / b : 0.0; };
    const double iop = share(d(5));
    const double dma = share(d(9));
    const std::string_view eeTag = log::blocks::perfEe.tag;
    const std::string_view lateTag = log::blocks::perfLate.tag;
    const std::string_view syncTag = log::blocks::perfSync.tag;
    char ee[640];
    // Rates are differences over the real interval: 300 VBlanks in 5 s print as guest_vps=60.0,
    // and 1.5e9 cycles as ee_mhz=300.0. The shares in brackets are not subtracted from rest; iop
    // and dma are. The tag is printed with an explicit length because a string_view need not end
    // in a zero.
    std::snprintf(ee, sizeof ee,
                  "%.*svsync=%" PRIu64 " guest_vps=%.1f game_fps=%.1f ee_mhz=%.1f "
                  "caught_up=%.0f%% | iop=%.1f%% dma=%.1f%% (vu1=%.1f%% gs_path1=%.1f%% "
                  "gs_path2=%.1f%% gs_path3=%.1f%%) rest=%.1f%% | vu1_programs/s=%.0f "
                  "gs_packets/s=%.0f iop_mhz=%.2f iop_busy=%.0f%%\n",
                  static_cast<int>(eeTag.size()), eeTag.data(), c.value[3], d(3) / dt, d(4) / dt,
                  d(1) / dt / 1e6, per(d(2) * 100.0, d(1)), iop, dma, share(d(21)), share(d(27)),
                  share(d(28)), share(d(29)), 100.0 - iop - dma, d(20) / dt,
                  (d(23) + d(24) + d(25)) / dt, d(6) / dt / 1e6, per(d(7) * 100.0, d(6)));
    char late[320];
    // The two max values come straight from the later snapshot: a peak is not a running sum, so a
    // difference would mean nothing.
    std::snprintf(late, sizeof late,
                  "%.*svsync=%" PRIu64 " reanchored=%" PRIu64
                  " max_late_ms=%.1f idle=%.1f%% max_dma_send_ms=%.1f dma_sends_over_16ms=%" PRIu64
                  "\n",
                  static_cast<int>(lateTag.size()), lateTag.data(), c.value[3], du(12),
                  static_cast<double>(c.value[13]) / 1e6, share(d(14)),
                  static_cast<double>(c.value[10]) / 1e6, du(11));
    char sync[320];
    std::snprintf(sync, sizeof sync,
                  "%.*svsync=%" PRIu64 " vu1_mem/s=%.0f vif1_regs/s=%.0f dma1_regs/s=%.0f "
                  "dstat/s=%.0f gs_priv/s=%.0f\n",
                  static_cast<int>(syncTag.size()), syncTag.data(), c.value[3], d(15) / dt,
                  d(16) / dt, d(17) / dt, d(18) / dt, d(19) / dt);
    return std::string(ee) + late + sync;
}

// Does nothing without the performance log, or when the thread already runs. Holds this file's
// lock while startStallReport takes its own; stopPerfReport lets go of the stall lock before
// taking this one, so the two cannot wait for each other.
void startPerfReport(PS2Runtime* runtime) {
    if (!perfLogEnabled()) {
        return;
    }
    std::lock_guard<std::mutex> hold(reportThreadLock);
    if (reportThread.joinable()) {
        return;
    }
    startStallReport(runtime);
    // Cleared before the thread starts; after an earlier stop the loop would otherwise end at
    // once.
    reportStop.store(false);
    reportThread = std::thread(reportLoop, runtime);
}

// Joining under the lock cannot deadlock, because the report loop does not take it. After the join
// the thread object is free for another start.
void stopPerfReport() {
    stopStallReport();
    std::lock_guard<std::mutex> hold(reportThreadLock);
    reportStop.store(true);
    if (reportThread.joinable()) {
        reportThread.join();
    }
}

namespace {

std::atomic<bool> samplerStop{false};
std::thread samplerThread;
std::mutex samplerThreadLock;

// The user pointer is the runtime given to startEeSampler. Without a runtime or scheduler the
// count is 0, so the sampler keeps waiting if a later starting VBlank is set.
std::uint64_t runtimeVblanks(void* user) {
    auto* runtime = static_cast<PS2Runtime*>(user);
    EeScheduler* scheduler = runtime != nullptr ? eeScheduler(runtime) : nullptr;
    return scheduler != nullptr ? scheduler->vblankCount() : 0;
}

std::uint32_t runtimeGuestPc(void* user) {
    auto* runtime = static_cast<PS2Runtime*>(user);
    if (runtime == nullptr) {
        return 0;
    }
    // One 32-bit read that may be a step stale.
    return __atomic_load_n(&runtime->bootRecord().pc, __ATOMIC_RELAXED);
}

} // namespace

// Depends on the report path alone, not on the performance log. A second start while the thread
// object is still joinable is ignored, even if the sampling itself has finished.
void startEeSampler(PS2Runtime* runtime) {
    const EeSamplerSettings settings = readEeSamplerSettings();
    if (settings.reportPath.empty()) {
        return;
    }
    std::lock_guard<std::mutex> hold(samplerThreadLock);
    if (samplerThread.joinable()) {
        return;
    }
    samplerStop.store(false);
    EeSamplerSources sources;
    sources.vblanks = &runtimeVblanks;
    sources.guestPc = &runtimeGuestPc;
    // The sampler thread reads through this raw pointer, so the runtime must stay alive until
    // stopEeSampler returns.
    sources.user = runtime;
    // Settings and sources are captured by copy, as these locals are gone once this function
    // returns.
    samplerThread =
        std::thread([settings, sources] { runEeSampler(settings, sources, samplerStop); });
}

// Waits for the thread to finish. If sampling was under way, that includes naming the addresses
// and writing the report, so it can take longer than one sample period.
void stopEeSampler() {
    std::lock_guard<std::mutex> hold(samplerThreadLock);
    samplerStop.store(true);
    if (samplerThread.joinable()) {
        samplerThread.join();
    }
}

} // namespace veskar2
