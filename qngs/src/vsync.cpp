// The GS thread's frame boundary: the GS core's vsync, the purges that make
// the texture cache rebuild the HUD textures, the picture capture, and the
// diagnostic logs, delays and pacing.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "front_state.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSRenderer.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "qngs/front_parts.h"
#include "qngs/hud.h"

namespace {

namespace log = veskar2::log;

// ---- Clock. ----

const QngsClock* g_testClock = nullptr;

// Waits, pacing and statistics take their time from here, so a test clock moves them all. The
// present log and the pass time report call qngsSteadyNs themselves and stay on real time.
std::int64_t nowNs() {
    if (g_testClock != nullptr) {
        return g_testClock->nowNs();
    }
    return qngsSteadyNs();
}

void sleepNs(std::int64_t ns) {
    if (ns <= 0) {
        return;
    }
    if (g_testClock != nullptr) {
        g_testClock->sleepNs(ns);
        return;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

// Sleeps to 2 ms before the target, then spins to it.
void waitUntil(std::int64_t target) {
    // A sleep may overrun, so the last 2 ms are spun. A target 10 ms away means 8 ms of sleep and
    // then the spin; one 1.5 ms away is spun only.
    constexpr std::int64_t kSpinNs = 2'000'000;
    const std::int64_t now = nowNs();
    if (target - now > kSpinNs) {
        sleepNs(target - kSpinNs - now);
    }
    while (nowNs() < target) {
        // Under a test clock the remainder is slept through that clock, since spinning would not
        // move its time forward.
        if (g_testClock != nullptr) {
            sleepNs(target - nowNs());
        } else {
            _mm_pause();
        }
    }
}

// ---- Pacing diagnostics. ----

struct Pacing {
    bool loaded = false;
    QngsPacingVariables given;
    bool useGiven = false;
    std::int32_t delayMs = 0;
    std::int32_t jitterMs = 0;
    bool delaySaid = false;
    // Starting from the same value makes the jitter sequence repeat from run to run.
    std::uint32_t generator = 1;
    double fifoHz = 0.0;
    std::int64_t fifoFirst = 0;
    // -1 lets the first tick be 0, as a tick must be at least lastTick + 1.
    std::int64_t lastTick = -1;
    bool fifoStarted = false;
    double presentFps = 0.0;
    std::int64_t presentSleepUs = 0;
    long stallEvery = 0;
    long stallMs = 0;
    std::int64_t presentTarget = 0;
    bool presentStarted = false;
    long stallCount = 0;
};
Pacing g_pacing;

// With given variables a null means unset; it does not fall back to the environment.
const char* variable(veskar2::env::Name name, const char* given) {
    return g_pacing.useGiven ? given : veskar2::env::text(name);
}

// Reads the switches once; later changes are seen only after qngsSetPacingVariablesForTest has
// replaced the state. Only frameDelayStep calls this, so it has to run before
// fifoAndPresentTestSteps.
void loadPacing() {
    Pacing& p = g_pacing;
    if (p.loaded) {
        return;
    }
    p.loaded = true;
    const QngsPacingVariables& g = p.given;
    if (const char* v = variable("QNGS_FRAME_DELAY_MS", g.frameDelayMs)) {
        p.delayMs = std::atoi(v);
    }
    if (const char* v = variable("QNGS_FRAME_JITTER_MS", g.frameJitterMs)) {
        p.jitterMs = std::atoi(v);
    }
    if (const char* v = variable("QNGS_FAKE_FIFO_HZ", g.fakeFifoHz)) {
        p.fifoHz = std::atof(v);
    }
    if (const char* v = variable("QN_TEST_PRESENT_FPS", g.presentFps)) {
        p.presentFps = std::atof(v);
    }
    if (const char* v = variable("QN_TEST_PRESENT_SLEEP_US", g.presentSleepUs)) {
        p.presentSleepUs = std::atoll(v);
    }
    if (const char* v = variable("QN_TEST_PRESENT_STALL", g.presentStall)) {
        if (!qngsParsePresentStall(v, p.stallEvery, p.stallMs)) {
            // The parser may have stored the first number before failing on the second, so both
            // are cleared. Text of "60" alone would otherwise leave stallEvery at 60.
            p.stallEvery = p.stallMs = 0;
        }
    }
}

// ---- Logs and statistics. ----

struct PresentEntry {
    std::int64_t timeNs;
    std::int64_t field;
    std::int64_t vsyncUs;
};

struct Statistics {
    bool on = veskar2::env::on("QNGS_STATS");
    // Push n uses slot n % 64, so push 70 overwrites the time of push 6. A latency is right only
    // if its vsync is handled before 64 more pushes arrive.
    std::array<std::atomic<std::int64_t>, 64> pushTimes{};
    std::atomic<std::uint64_t> pushes{0};
    std::array<std::atomic<std::uint64_t>, 8> buckets{}; // 1..7
    std::atomic<std::int64_t> latencySum{0};
    std::atomic<std::int64_t> latencyMax{0};
    std::atomic<std::int64_t> count{0};
};
Statistics& statistics() {
    static Statistics s;
    return s;
}

const char* presentLogPath() {
    static const char* path =
        veskar2::env::on("QNGS_PRESENT_LOG") ? veskar2::env::text("QNGS_PRESENT_LOG") : nullptr;
    return path;
}
std::vector<PresentEntry> g_presentLog; // the GS thread appends; close writes

// Counts the vsyncs handled so far, which is also the zero-based number of the one in progress.
std::atomic<std::uint64_t> g_vsyncNumber{0};
std::atomic<void (*)(std::uint64_t)> g_vsyncObserver{nullptr};

struct AspectLog {
    bool loaded = false;
    bool on = false;
    int vsyncs = 0;
    int wide = 0;
};
AspectLog g_aspect;

std::int32_t g_iconsSeen = 0;
std::int32_t g_fontSeen = 0;
std::int32_t g_hudSeen = 0;

// Compares each generation with the one last acted on, so several changes between two vsyncs cost
// one purge. Without a renderer it returns before updating the seen values, and the change stays
// pending for a later vsync.
void purgeHudTextures() {
    OrvexGs::GSRenderer* renderer = OrvexGs::g_gs_renderer;
    if (renderer == nullptr) {
        return;
    }
    // The value read before the purge is the one remembered. A change that arrives during the
    // purge therefore still differs at the next vsync.
    const std::int32_t icons = qnIconsGeneration();
    if (icons != g_iconsSeen) {
        renderer->PurgeTextureCache(true, false, true);
        log::print(log::blocks::icons, "style %d, texture cache purged\n", qnIconsStyle());
        g_iconsSeen = icons;
    }
    const std::int32_t font = qnFontGeneration();
    if (font != g_fontSeen) {
        renderer->PurgeTextureCache(true, false, true);
        log::print(log::blocks::font, "sharp %d, texture cache purged\n", qnFontSharp() ? 1 : 0);
        g_fontSeen = font;
    }
    const std::int32_t hud = qnHudGeneration();
    if (hud != g_hudSeen) {
        renderer->PurgeTextureCache(true, false, true);
        log::print(log::blocks::hud, "mode %d, texture cache purged\n", qnHudMode());
        g_hudSeen = hud;
    }
}

// The GPU time of the output passes (VX_FRAME_TIMING): every five seconds,
// per vertical blank the whole command buffers' time and each pass's time a
// run with its runs.
struct PassTimesReport {
    std::int64_t since = 0;
    std::uint64_t vsyncs = 0;
};
PassTimesReport g_passReport;

// With last, the vsyncs since the last report whatever their time.
void reportPassTimes(bool last) {
    OrvexGs::GSDevice* device = OrvexGs::g_gs_device;
    if (device == nullptr) {
        return;
    }
    PassTimesReport& r = g_passReport;
    const std::int64_t now = qngsSteadyNs();
    // Zero means no period has begun; the first call starts one.
    if (r.since == 0) {
        r.since = now;
    }
    if (!last) {
        ++r.vsyncs;
    }
    // The check for zero vsyncs also covers the last report, which would otherwise divide by zero
    // below.
    if (r.vsyncs == 0 || (!last && now - r.since < 5'000'000'000)) {
        return;
    }
    OrvexGs::GSPassTimes times;
    device->TakePassTimes(times);
    const double vsyncs = static_cast<double>(r.vsyncs);
    std::string line = "vsyncs=" + std::to_string(r.vsyncs);
    char text[96];
    std::snprintf(text, sizeof text, " buffers=%llu busy_ms=%.3f",
                  static_cast<unsigned long long>(times.buffers), times.bufferMs / vsyncs);
    line += text;
    for (int i = 0; i < OrvexGs::GSPassTimes::kPasses; ++i) {
        const std::uint64_t runs = times.passRuns[i];
        std::snprintf(text, sizeof text, " %s_ms=%.3f/%llu",
                      OrvexGs::GSTimedPassName(static_cast<OrvexGs::GSTimedPass>(i)),
                      runs != 0 ? times.passMs[i] / static_cast<double>(runs) : 0.0,
                      static_cast<unsigned long long>(runs));
        line += text;
    }
    line += '\n';
    log::put(log::blocks::timingGpu, line);
    r = PassTimesReport{};
    r.since = now;
}

// Measures from the push of this vsync to now and prints once per 600 vsyncs. The sums, maximum
// and buckets are exchanged for zero then, while count runs on, so the lines read 600, 1200 and so
// on.
void recordStatistics(std::uint64_t vsyncNumber) {
    Statistics& s = statistics();
    const std::int64_t latency = nowNs() - s.pushTimes[vsyncNumber % 64].load();
    s.latencySum.fetch_add(latency);
    std::int64_t seen = s.latencyMax.load();
    // A failed exchange reloads seen, so the loop ends once this latency is stored or a maximum at
    // least as large is there.
    while (latency > seen && !s.latencyMax.compare_exchange_weak(seen, latency)) {
    }
    const std::int64_t count = s.count.fetch_add(1) + 1;
    if (count % 600 != 0) {
        return;
    }
    unsigned long long b[8];
    for (int i = 1; i < 8; ++i) {
        b[i] = s.buckets[static_cast<std::size_t>(i)].exchange(0);
    }
    const double heldMs = static_cast<double>(qngsProducerHeldBackNanoseconds()) / 1e6;
    // The 600 must match the interval tested above. A latency sum of 9,600,000,000 ns gives a mean
    // of 16.00 ms.
    log::print(log::blocks::qngsErr,
               "frames %lld: push->done mean %.2f ms max %.2f ms; queued after push "
               "(1=none waiting) %llu %llu %llu %llu %llu+; producer held back %.1f ms\n",
               static_cast<long long>(count),
               static_cast<double>(s.latencySum.exchange(0)) / 600.0 / 1e6,
               static_cast<double>(s.latencyMax.exchange(0)) / 1e6, b[1], b[2], b[3], b[4],
               b[5] + b[6] + b[7], heldMs);
}

} // namespace

std::int64_t qngsSteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The pointer is kept, not the clock, so the clock must outlive its use here. Null returns to the
// steady clock. The pointer is not atomic: change it only while no other thread is reading the
// time.
void qngsSetClockForTest(const QngsClock* clock) {
    g_testClock = clock;
}

void qngsSetPacingVariablesForTest(const QngsPacingVariables& variables) {
    // A fresh state also clears loaded, the tick and target times and the stall count, so the next
    // frameDelayStep starts over with the given variables.
    g_pacing = Pacing{};
    g_pacing.given = variables;
    g_pacing.useGiven = true;
}

void qngsSetVsyncObserverForTest(void (*observer)(std::uint64_t)) {
    g_vsyncObserver.store(observer);
}

// The acquire pairs with the release store in qngsHandleVsync: whoever reads n + 1 also sees what
// the GS thread wrote while handling vsync n.
std::uint64_t qngsVsyncNumber() {
    return g_vsyncNumber.load(std::memory_order_acquire);
}

// Returns a wait from delayMs - jitterMs to delayMs + jitterMs. The state is stepped even without
// jitter, and its upper bits are used because the low bits of such a generator repeat quickly.
// State 1, delay 5 and jitter 2 give 16838 % 5 = 3, hence 5 + 3 - 2 = 6 ms.
std::int32_t qngsFrameDelayWait(std::uint32_t& state, std::int32_t delayMs, std::int32_t jitterMs) {
    state = state * 1103515245u + 12345u;
    if (jitterMs < 1) {
        return delayMs;
    }
    const auto span = static_cast<std::uint32_t>(2 * jitterMs + 1);
    return delayMs + static_cast<std::int32_t>((state >> 16) % span) - jitterMs;
}

std::int64_t qngsFakeFifoTick(double elapsedSeconds, double rateHz, std::int64_t& lastTick) {
    const double period = 1.0 / rateHz;
    auto tick = static_cast<std::int64_t>(std::ceil(elapsedSeconds / period));
    tick = std::max(tick, lastTick + 1);
    lastTick = tick;
    return tick;
}

// Needs both numbers: "120,50" gives every 120 and 50 ms. On failure the outputs may be partly
// written.
bool qngsParsePresentStall(const char* text, long& every, long& milliseconds) {
    return text != nullptr && std::sscanf(text, "%ld,%ld", &every, &milliseconds) == 2;
}

namespace {

void frameDelayStep() {
    loadPacing();
    Pacing& p = g_pacing;
    if (p.delayMs > 0) {
        if (!p.delaySaid) {
            p.delaySaid = true;
            log::print(log::blocks::qngsErr, "TEST frame delay %d ms +-%d ms\n", p.delayMs,
                       p.jitterMs);
        }
        const std::int32_t wait = qngsFrameDelayWait(p.generator, p.delayMs, p.jitterMs);
        // Jitter larger than the delay can make the wait zero or negative: delay 2 with jitter 5
        // ranges from -3 to 7 ms.
        if (wait > 0) {
            sleepNs(static_cast<std::int64_t>(wait) * 1'000'000);
        }
    }
}

// The holds are independent and run one after another, so those switched on together add up.
void fifoAndPresentTestSteps() {
    Pacing& p = g_pacing;
    if (p.fifoHz > 0.0) {
        const std::int64_t now = nowNs();
        if (!p.fifoStarted) {
            p.fifoStarted = true;
            p.fifoFirst = now;
        }
        const double period = 1.0 / p.fifoHz;
        const std::int64_t tick =
            qngsFakeFifoTick(static_cast<double>(now - p.fifoFirst) / 1e9, p.fifoHz, p.lastTick);
        // The target is computed from the first time and the tick number instead of adding periods
        // up, so rounding errors do not accumulate. The first call gets tick 0 and does not wait.
        waitUntil(p.fifoFirst +
                  static_cast<std::int64_t>(static_cast<double>(tick) * period * 1e9));
    }
    if (p.presentFps > 0.0) {
        if (!p.presentStarted) {
            p.presentStarted = true;
            p.presentTarget = nowNs();
        }
        // Advancing from the old target, not from now, lets a slightly late frame be made up by
        // the next one.
        p.presentTarget += static_cast<std::int64_t>(1e9 / p.presentFps);
        const std::int64_t now = nowNs();
        // More than 50 ms behind, the schedule restarts from now. Otherwise a one-second stop at
        // 60 fps would be followed by about 60 frames without any wait.
        if (now - p.presentTarget > 50'000'000) {
            p.presentTarget = now;
        }
        waitUntil(p.presentTarget);
    }
    if (p.presentSleepUs > 0) {
        sleepNs(p.presentSleepUs * 1000);
    }
    if (p.stallEvery > 0) {
        ++p.stallCount;
        if (p.stallCount % p.stallEvery == 0) {
            sleepNs(static_cast<std::int64_t>(p.stallMs) * 1'000'000);
        }
    }
}

} // namespace

// The order matters: the first step loads the switches that the second one reads.
void qngsRunVsyncPacing() {
    frameDelayStep();
    fifoAndPresentTestSteps();
}

// The nth push noted is matched with the nth vsync handled, both counted from zero, so every vsync
// pushed must be noted once and in order.
void qngsNoteVsyncPush(std::int32_t inFlightAfter) {
    Statistics& s = statistics();
    if (!s.on) {
        return;
    }
    const std::uint64_t n = s.pushes.fetch_add(1);
    s.pushTimes[n % 64].store(nowNs());
    // Bucket 1 also takes values below 1, and bucket 7 everything above it.
    s.buckets[static_cast<std::size_t>(std::clamp(inFlightAfter, 1, 7))].fetch_add(1);
}

// The payload must hold 256 bytes: 240 + 4 + 4 + 8, packed together and spread to their offsets in
// the register block. They go in before GSVsyncEntry, so the block holds this frame's values when
// it runs. Flag bit 0 is passed to that call; bit 1 is only counted for the aspect log.
void qngsHandleVsync(std::uint32_t field, std::uint32_t flags, const std::uint8_t* payload) {
    QngsFront& f = qngsFront();
    auto* regs = reinterpret_cast<std::uint8_t*>(&f.gsRegs);
    std::memcpy(regs, payload, 240);
    std::memcpy(regs + 0x1000, payload + 240, 4);
    std::memcpy(regs + 0x1010, payload + 244, 4);
    std::memcpy(regs + 0x1080, payload + 248, 8);

    const char* presentLog = presentLogPath();
    const std::int64_t start = presentLog != nullptr ? qngsSteadyNs() : 0;
    if (!g_aspect.loaded) {
        g_aspect.loaded = true;
        g_aspect.on = veskar2::env::on("QNGS_ASPECT_LOG");
    }
    if (g_aspect.on) {
        ++g_aspect.vsyncs;
        if ((flags & 2u) != 0) {
            ++g_aspect.wide;
        }
        if (g_aspect.vsyncs % 120 == 0) {
            log::print(log::blocks::qngsErr, "aspect: %d of last 120 vsyncs wide, ratio %.4f\n",
                       g_aspect.wide, 0.0);
            g_aspect.wide = 0;
        }
    }
    OrvexGs::GSVsyncEntry(field, (flags & 1u) != 0);
    if (qngsFrameTimingOn()) {
        reportPassTimes(false);
    }
    const std::uint64_t number = g_vsyncNumber.load(std::memory_order_relaxed);
    if (auto observer = g_vsyncObserver.load()) {
        observer(number);
    }
    purgeHudTextures();
    frameDelayStep();
    if (presentLog != nullptr) {
        const std::int64_t now = qngsSteadyNs();
        // The logged duration runs from before GSVsyncEntry and so includes the observer, the
        // purges and the frame delay, but not the pacing steps that follow.
        g_presentLog.push_back({now, static_cast<std::int64_t>(field), (now - start) / 1000});
    }
    fifoAndPresentTestSteps();
    if (statistics().on) {
        recordStatistics(number);
    }
    qngsCapturePicture(number);
    // The capture gets this vsync's zero-based number, the ring picture the count including it,
    // which is the value published next.
    qngsOfferRingPicture(number + 1);
    // The number is published before inFlight drops, so a thread that sees the drop also sees the
    // new number. The notify comes last, because a waiter woken earlier could find the old value
    // and sleep again.
    g_vsyncNumber.store(number + 1, std::memory_order_release);
    f.inFlight.fetch_sub(1, std::memory_order_acq_rel);
    f.inFlight.notify_all();
}

// Covers the vsyncs after the last five-second report. With frame timing off none were counted and
// nothing is printed.
void qngsReportLastPassTimes() {
    reportPassTimes(true);
}

// Writes the whole log afresh and leaves the entries in place. The vector has no lock, so the GS
// thread must have stopped appending.
void qngsWritePresentLog() {
    const char* path = presentLogPath();
    if (path == nullptr) {
        return;
    }
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        return;
    }
    std::fputs("ns,field,vsync_us\n", file);
    for (const PresentEntry& e : g_presentLog) {
        std::fprintf(file, "%lld,%lld,%lld\n", static_cast<long long>(e.timeNs),
                     static_cast<long long>(e.field), static_cast<long long>(e.vsyncUs));
    }
    std::fclose(file);
}
