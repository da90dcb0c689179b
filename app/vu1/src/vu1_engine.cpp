// The VU1 engine of a run: which engine serves VU1 and VU0, the binding into
// the runtime, the program runs that VIF1's MSCAL and MSCNT start, the
// XGKICK packets, the VU1 worker's hooks and the end-of-run reports.

#include "veskar2/vu1_engine.h"

#include "engine2_host.h"
#include "fig_shadow.h"
#include "veskar2/timeline.h"
#include "veskar2/vu1/kick_capture.h"
#include "veskar2/vu1/qnvu_engines.h"
#include "vu1_engine_testing.h"
#include "vu1_worker.h"
#include "wait_split.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "platform/system_info.h"
#include "qnvu/Qnvu.h"
#include "runtime/core/kernel_seams.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/dma.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/memory/vif.h"
#include "vu1/figure/fig_interp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <sstream>

namespace veskar2 {

namespace {

// Connects the runtime's VIF1 and VU0 work to qnvu, either on the calling thread or through one
// worker thread. prepareVu1 comes first and starts qnvu and the worker; installVu1 then sets the
// runtime's callbacks and hooks; shutdownVu1 drains the worker and prints the reports. With the
// worker, a send passes from vu1OnVif1Send through the queue to runJob, whose VIF processing
// starts programs through routeProgram and runProgram, and their packets leave through
// vu1XgkickSink. Both threads share one Module, so its counters are atomic and stop bits return to
// the game thread at its next wait.
constexpr std::uint32_t kProgramBudget = 16777216;

using Counter = std::atomic<std::uint64_t>;

// The switches, read by prepareVu1 and again by the test reset. For engine 0 a workerMode of 0
// runs programs on the game thread and any other value starts the worker; vu0Verify is how many
// VU0 calls are checked against the interpreter.
struct Options {
    int workerMode = 0;
    bool perfLog = false;
    bool vu0Jit = true;
    std::uint64_t vu0Verify = 0;
};

Options readOptions() {
    Options o;
    // Out-of-range values are clamped, not refused: -3 becomes 0, which means no worker, and 5000
    // becomes 1000. Here mode 2 differs from the other nonzero modes only in waiting before UNPACK
    // as well.
    o.workerMode =
        static_cast<int>(std::clamp<long long>(veskar2::env::integer("PLEXO_VU1_THREAD"), 0, 1000));
    o.perfLog = veskar2::env::on("PLEXO_PERF_LOG");
    o.vu0Jit = veskar2::env::on("PLEXO_VU0_JIT");
    // The maximum is taken while the value is still signed. Cast first, -1 would turn into a huge
    // unsigned count and verify practically every call.
    o.vu0Verify = static_cast<std::uint64_t>(
        std::max<long long>(0, veskar2::env::integer("PLEXO_VU0_VERIFY")));
    return o;
}

// Indexed by the wait reason that vu1WaitHook receives, so the order is fixed: 0 is shutdown, 6 is
// vu1_mem and 8 is unpack. A new reason needs a name here, larger waitCalls and waitBlocked
// arrays, and new limits in the hook and in each loop over 9.
const char* const kWaitNames[9] = {"shutdown",  "mpg",     "flush", "direct", "reg_read",
                                   "reg_write", "vu1_mem", "path3", "unpack"};

// Times are in nanoseconds; the meaning of the rest depends on kind. 'E' (queued) has KiB in a and
// the guest's ra and pc in b and c; 'F' (finished) has GIF time in duration and the longest kick
// in microseconds in a; 'W' (waited) has the wait's length, its reason in a, then ra and pc. 'S'
// (started) uses only time.
struct Vu1Event {
    std::uint64_t time;
    std::uint64_t duration;
    std::uint32_t a, b, c;
    std::uint8_t kind;
};

// Keeps the newest 256 events. count never wraps to the ring's size; only the slot index does, so
// the 257th event, recorded when count is 256, overwrites slot 0. Both threads record here, hence
// the mutex.
struct EventRing {
    std::mutex mutex;
    std::array<Vu1Event, 256> slots{};
    std::uint64_t count = 0;
    void record(const Vu1Event& e) {
        std::lock_guard<std::mutex> hold(mutex);
        slots[count % slots.size()] = e;
        count += 1;
    }
};

struct Module {
    Options options;
    int engine = 0;
    bool qnvuActive = false;
    bool vu0OnQnvu = false;
    PS2Runtime* runtime = nullptr;
    // All ones, so the first comparison with the runtime's counter normally reports a change and
    // qnvu is told about the micro memory before the first program runs.
    std::uint64_t lastMicroGeneration = ~std::uint64_t{0};
    std::uint64_t lastVu0Generation = ~std::uint64_t{0};
    QnvuConfig config;
    const char* failStart = nullptr;

    Counter programs{0}, workerPrograms{0}, budgetStops{0}, executionNs{0}, refusedMscals{0};
    // Written by the worker after each program and consumed by the game thread in vu1WaitHook. The
    // value is only meaningful together with statusPending, which is set after it.
    std::atomic<std::uint32_t> lastStatus{0};
    std::atomic<std::uint8_t> statusPending{0};
    // The FBRST of the job the worker is processing.
    std::uint32_t jobFbrst = 0;

    Vu1Worker worker;
    bool workerStarted = false;
    FigShadow shadow;
    FigFrameLog frameLog;
    Counter syncsDuringReplay{0};
    // Delay mode's displayed-frame count from the display registers.
    std::int64_t displayedPage = -1;
    // Needed because -1 is also a real page result (no circuit enabled), so displayedPage alone
    // cannot tell whether a vsync has been seen yet.
    bool pageSeen = false;
    std::atomic<std::uint64_t> displayedFrames{0};
    // Figure present learns which frame's sends have begun.
    bool noteStartedFrames = false;
    std::unique_ptr<WaitSplit> waitSplit;

    Counter sends{0}, sendBytes{0}, backpressureWaits{0};
    Counter waitCalls[9] = {}, waitBlocked[9] = {};
    Counter totalWaitNs{0}, maxWaitNs{0}, peakQueue{0}, jobNs{0}, gifNs{0}, vsyncs{0};
    Counter jobGifStart{0}, longestKickNs{0};
    std::atomic<std::uint32_t> cpuStart{0}, cpuFinish{0};
    EventRing events;

    // VU0 calls.
    std::atomic<std::uint8_t> verifying{0};
    // Calls still to be verified. It counts down in vu0MicroCall, and at 0 each call goes straight
    // to qnvu.
    std::uint64_t verifyBudget = 0;
    Counter vu0Calls{0}, vu0Verified{0}, vu0Mismatches{0};
};

// A function-local static, so it is built on first use and its initialisation is thread-safe,
// whichever entry point comes first.
Module& module() {
    static Module m;
    return m;
}

// Lets a test alter the interpreter's result before the comparison in vu0MicroCall, to force a
// mismatch. Null leaves the result as it is.
void (*vu0ReferenceEdit)(R5900Context&) = nullptr;

// A failed exchange reloads seen, so the loop ends once another thread has stored something as
// large. With 50 stored and v = 80, a competing store of 90 makes the exchange fail, seen becomes
// 90 and 90 stays.
void raiseMax(Counter& c, std::uint64_t v) {
    std::uint64_t seen = c.load(std::memory_order_relaxed);
    while (v > seen && !c.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
    }
}

// May return null, for instance when there is no scheduler, so callers must check before they read
// FBRST or write status bits.
R5900Context* currentContext(PS2Runtime& runtime) {
    EeSchedulerBase* scheduler = runtime.scheduler();
    return scheduler != nullptr ? scheduler->currentThreadContext() : nullptr;
}

// Replaces only bits 9 and 10 and keeps the rest, VU0's bits included: vpuStat 0x0204 with status
// 0x0400 gives 0x0404. A null context is ignored.
void copyStopBits(R5900Context* ctx, std::uint32_t status) {
    if (ctx != nullptr)
        ctx->vpuStat = (ctx->vpuStat & ~0x600u) | (status & 0x600u);
}

// Limited to 16 bits so that vu1WorkerCpuNumbers can pack two of them into one word; a failed
// query becomes 0xFFFF.
std::uint32_t processorNumber() {
    const int n = currentProcessor();
    return n < 0 ? 0xFFFFu : static_cast<std::uint32_t>(n) & 0xFFFFu;
}

// Runs one program to its end or to the budget. FBRST, TOP and ITOP have to be set before
// execution starts. lastMicroGeneration is a plain field, which works because routeProgram lets
// only one thread get here: the worker if it was started, otherwise the caller.
void runProgram(Module& m, std::uint32_t pc, std::uint32_t top, std::uint32_t itop,
                std::uint32_t fbrst, bool onWorker) {
    // Comparing the generation tells qnvu about changed micro memory once per change instead of
    // before every program. It must happen before qnvuExecVu1, which would otherwise start without
    // knowing of an upload.
    const std::uint64_t generation = m.runtime->memory().memoryStat(MemoryStat::vu1MicroGeneration);
    if (generation != m.lastMicroGeneration) {
        qnvuMicroMemoryChanged(0);
        m.lastMicroGeneration = generation;
    }
    qnvuSetFbrst(fbrst);
    qnvuSetVif1Top(top, itop);
    const std::uint64_t t0 = m.options.perfLog ? steadyNowNs() : 0;
    qnvuExecVu1(pc, kProgramBudget);
    if (m.options.perfLog)
        m.executionNs.fetch_add(steadyNowNs() - t0, std::memory_order_relaxed);
    // A program that outlasts the budget is only counted and logged here, and its state stays as
    // qnvu left it. Just the first five occurrences are printed, so a program that loops forever
    // cannot flood the log.
    if (qnvuVu1RunState()) {
        const std::uint64_t n = m.budgetStops.fetch_add(1) + 1;
        if (n <= 5)
            log::print(log::blocks::vu1Err,
                       "program still running after %u cycles (occurrence %" PRIu64 ")\n",
                       kProgramBudget, n);
    }
    m.programs.fetch_add(1, std::memory_order_relaxed);
    if (onWorker) {
        m.workerPrograms.fetch_add(1, std::memory_order_relaxed);
        // The status goes in before the flag, and the release store pairs with the exchange in
        // vu1WaitHook. In the other order the game thread could see the flag and still read an
        // older status.
        m.lastStatus.store(qnvuVu1StatusBits(), std::memory_order_relaxed);
        m.statusPending.store(1, std::memory_order_release);
    }
}

// Chooses the thread and the FBRST for a program. On the worker it uses the value saved with the
// job, because the guest may have changed the register since the send. Without a worker it reads
// the current context and copies the stop bits back at once.
void routeProgram(std::uint32_t pc, std::uint32_t top, std::uint32_t itop) {
    Module& m = module();
    if (m.workerStarted) {
        if (m.worker.onWorkerThread()) {
            runProgram(m, pc, top, itop, m.jobFbrst, true);
            return;
        }
        // Running the program here would put two threads on the same engine state, so the start is
        // dropped. fetch_add returns the old count, so refusals 0 to 4 are logged and later ones
        // only counted.
        if (m.refusedMscals.fetch_add(1) < 5)
            log::put(log::blocks::vu1Err,
                     "MSCAL on the game thread in thread mode (not routed through the worker)\n");
        return;
    }
    R5900Context* ctx = currentContext(*m.runtime);
    runProgram(m, pc, top, itop, ctx != nullptr ? ctx->fbrst : 0, false);
    copyStopBits(ctx, qnvuVu1StatusBits());
}

// These are running totals, so callers take one reading before and one after a piece of work and
// leave the subtraction to WaitSplit. execNs and gifNs stay at 0 unless the perf log is on, as
// nothing is added to them otherwise.
WaitSplit::Reading waitSplitReading(Module& m) {
    WaitSplit::Reading r;
    std::uint32_t programs = 0;
    qnvuCacheUsage(&r.codeBytes, &programs);
    r.created = programs;
    r.execNs = m.executionNs.load(std::memory_order_relaxed);
    r.gifNs = m.gifNs.load(std::memory_order_relaxed);
    r.programs = m.workerPrograms.load(std::memory_order_relaxed);
    r.kicks = m.shadow.liveKicksHashed();
    r.hashBytes = m.shadow.liveBytesHashed();
    return r;
}

// Handles one queued send on the worker thread. jobFbrst is set first because processVif1Data
// calls back into routeProgram on this same thread, which passes that value to every program the
// send starts.
void runJob(Vu1Job& job) {
    Module& m = module();
    m.jobFbrst = job.fbrst;
    const bool perf = m.options.perfLog;
    std::uint64_t t0 = 0;
    if (timelineEnabled())
        timelineRecord('S', static_cast<std::uint32_t>(job.bytes.size()), 0, job.frameNumber, 0, 0);
    if (perf) {
        t0 = steadyNowNs();
        // gifNs grows over the whole run, so its value at the start is kept and subtracted later:
        // 5,000,000 at the start and 5,300,000 at the end means this job spent 300,000 ns in the
        // GIF. The longest kick is restarted for each job.
        m.jobGifStart.store(m.gifNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
        m.longestKickNs.store(0, std::memory_order_relaxed);
        m.events.record({t0, 0, 0, 0, 0, 'S'});
        m.cpuStart.store(processorNumber(), std::memory_order_relaxed);
    }
    // Measuring mode only: the send as it arrives, against the microprograms
    // loaded before it.
    figInterpScanSend(job.bytes.data(), job.bytes.size(), qnvuVu1MicroMemory());
    WaitSplit* split = m.waitSplit.get();
    if (split != nullptr)
        split->beforeJob(steadyNowNs(), waitSplitReading(m));
    const std::uint64_t capture0 = split != nullptr ? steadyNowNs() : 0;
    // Capture has to see the job before processVif1Data changes VU1 state. captureDone is called
    // only if capture accepted the job, so the two stay paired.
    const bool captured = m.shadow.on() && m.shadow.capture(job);
    const std::uint64_t captureNs = split != nullptr ? steadyNowNs() - capture0 : 0;
    m.runtime->memory().processVif1Data(job.bytes.data(),
                                        static_cast<std::uint32_t>(job.bytes.size()));
    if (captured)
        m.shadow.captureDone();
    if (split != nullptr)
        split->afterJob(steadyNowNs(), waitSplitReading(m),
                        {job.bytes.size(), captured, captureNs, m.shadow.lastSnapNs()});
    // With the perf log off neither value is ever raised, so the difference is simply 0.
    const std::uint64_t gifDuring =
        m.gifNs.load(std::memory_order_relaxed) - m.jobGifStart.load(std::memory_order_relaxed);
    if (perf) {
        const std::uint64_t t1 = steadyNowNs();
        m.jobNs.fetch_add(t1 - t0, std::memory_order_relaxed);
        m.events.record(
            {t1, gifDuring,
             static_cast<std::uint32_t>(m.longestKickNs.load(std::memory_order_relaxed) / 1000), 0,
             0, 'F'});
        m.cpuFinish.store(processorNumber(), std::memory_order_relaxed);
    }
    if (timelineEnabled())
        timelineRecord('F', static_cast<std::uint32_t>(job.bytes.size()), 0, job.frameNumber,
                       perf ? gifDuring : 0, 0);
    // Must stay last: the buffer is given back here for reuse, and the lines above still read its
    // pointer and size.
    releaseVif1SendBuffer(std::move(job.bytes));
}

// Register 31 is the MIPS return address, so ra shows which guest code called. Both values are 0
// without a context.
void guestWhere(R5900Context* ctx, std::uint32_t& ra, std::uint32_t& pc) {
    ra = ctx != nullptr ? ctx->gpr[31].u32[0] : 0;
    pc = ctx != nullptr ? ctx->pc : 0;
}

// Megabytes come from an integer division by 1,000,000, so 2,900,000 bytes print as 2. Each wait
// prints as blocked/calls, for example flush=3/10.
void printWorkerLines(Module& m) {
    log::print(log::blocks::vu1Err,
               "worker stream: sends %" PRIu64 ", MB %" PRIu64 ", backpressure waits %" PRIu64 "\n",
               m.sends.load(), m.sendBytes.load() / 1000000, m.backpressureWaits.load());
    std::string stats = "worker stats: mode " + std::to_string(m.options.workerMode) +
                        ", programs " + std::to_string(m.workerPrograms.load()) + ", wait time " +
                        std::to_string(m.totalWaitNs.load() / 1000000) +
                        " ms; waits (blocked/calls):";
    for (int r = 0; r < 9; ++r) {
        stats += ' ';
        stats += kWaitNames[r];
        stats += '=';
        stats += std::to_string(m.waitBlocked[r].load());
        stats += '/';
        stats += std::to_string(m.waitCalls[r].load());
    }
    stats += '\n';
    log::put(log::blocks::vu1Err, stats);
}

} // namespace

// Engine 0 is the recompiler, 1 qnvu's interpreter and 2 the toolkit's interpreter, which needs
// nothing from qnvu and returns early. False means that qnvu failed to start and the engine number
// was changed to 2; a true result does not by itself mean that qnvu is active.
bool prepareVu1(int engine) {
    Module& m = module();
    // Read here, once: the player's preparation sets the worker mode.
    m.options = readOptions();
    m.engine = engine;
    m.qnvuActive = false;
    if (engine == 2)
        return true;
    m.config = QnvuConfig{};
    // Only VU1's recompiler depends on the engine number. VU0's setting below follows the build
    // constant alone, and whether VU0 calls reach qnvu at all is decided in installVu1.
    m.config.vu1Recompiler = kQnvuRecompilerComplete && engine == 0 ? 1 : 0;
    m.config.vu1ClampMode = 1;
    m.config.iBitHack = 0;
    m.config.statusFlagHack = 1;
    m.config.xgkickSync = 0;
    m.config.vu0Recompiler = kQnvuRecompilerComplete ? 1 : 0;
    m.config.vu0ClampMode = -1;
    m.config.vu1CacheMiB = 0;
    std::string error;
    bool started;
    // A reason set by a test takes the same failure path as a real qnvuInit error, fallback and
    // log line included.
    if (m.failStart != nullptr) {
        error = m.failStart;
        started = false;
    } else {
        started = qnvuInit(m.config, &error);
    }
    // All of the shadow's setup, its replay callback included, is finished before worker.start
    // further down, so the thread finds it complete on its first job.
    if (parseFigInterpMode(veskar2::env::text("VX_FIG_INTERP")) == 2) {
        if (started && m.options.workerMode != 0 && engine == 0) {
            std::ostringstream notes;
            const FigShadowOptions options = readFigShadowOptions(&notes);
            log::write(log::Stream::err, notes.str());
            if (!options.frameLog.empty())
                m.frameLog.setUp(options.frameLog, true);
            m.shadow.start(options, &m.worker, &m.frameLog);
            m.noteStartedFrames = options.delay && figPresentEnabled();
            m.worker.setShadowEnabled(true);
            // The split is looked up on each call and not captured, because waitSplit is created
            // only later in this function. Without it the replay runs directly; with it, readings
            // on both sides of the replay let its cost be told apart from live work.
            m.worker.setShadow([](std::uint8_t* stop, std::uint64_t& returned) {
                Module& mm = module();
                WaitSplit* split = mm.waitSplit.get();
                if (split == nullptr)
                    return mm.shadow.replay(stop, returned);
                split->noteReplay();
                const WaitSplit::Reading before = waitSplitReading(mm);
                const bool stopped = mm.shadow.replay(stop, returned);
                const FigShadow::ReplaySide& r = mm.shadow.lastReplaySide();
                split->addReplaySide(
                    {r.touched, r.kickBytesCopied, r.hashBytes, r.preNs, r.sendNs, r.exitNs},
                    before, waitSplitReading(mm));
                return stopped;
            });
            if (options.nullSink)
                log::print(log::blocks::figHelperOut,
                           "NULL SINK: patched replay is the only replay, wait ms %" PRIu64 "\n",
                           options.nullSinkWaitNs / 1000000);
            log::write(log::Stream::out, figShadowSummaryLine(options) + "\n");
            if (engine2Asked()) {
                // engine2 takes its pairs from the shadow's helper and works with delayed frames,
                // so all three conditions must hold before it starts. The callback asks for the
                // helper on each call and does not keep a pointer to it.
                if (options.delay && options.helper && figPresentEnabled()) {
                    Engine2Callbacks callbacks;
                    callbacks.takePair = [] { return module().shadow.helper()->takeResult(); };
                    callbacks.hash = vu1Hash64;
                    callbacks.seed = kKickHashSeed;
                    callbacks.vsync = [] { return module().vsyncs.load(); };
                    startEngine2(std::move(callbacks));
                } else {
                    engine2FallbackEarly(
                        "VX_FIG_ENGINE2 needs VX_FIG_PRESENT=1, delay mode and the helper");
                }
            }
        } else {
            log::put(log::blocks::figShadowErr,
                     "VX_FIG_INTERP=replay-shadow needs VU1 = microVU on the worker thread "
                     "(PLEXO_VU1_THREAD=1): off\n");
        }
    }
    if (engine2Asked() && !engine2Exists())
        engine2FallbackEarly(
            "VX_FIG_ENGINE2 needs VX_FIG_INTERP=replay-shadow and the VU1 worker thread");
    if (started) {
        const char* frameLog = veskar2::env::text("VX_FIG_SHADOW_FRAMELOG");
        // Sets up the log only if the replay branch above has not already done so, so that waits
        // can be compared with the feature off.
        if (!m.frameLog.on() && m.options.workerMode != 0 && engine == 0 &&
            veskar2::env::on("VX_FIG_SHADOW_FRAMELOG")) {
            m.frameLog.setUp(frameLog, false);
            log::print(log::blocks::figShadowOut,
                       "frame log %s (feature off: waits and vsync stamps only)\n", frameLog);
        }
        if (veskar2::env::on("VX_WAIT_SPLIT") && m.options.workerMode != 0 && engine == 0 &&
            !m.waitSplit) {
            m.waitSplit = std::make_unique<WaitSplit>();
            // The worker keeps reporting through this pointer, so the WaitSplit must live as long
            // as the worker uses it. It is handed over before the thread starts.
            m.worker.setBlockedSince(m.waitSplit->blockedSince());
            log::print(log::blocks::waitSplitOut, "on%s\n",
                       !veskar2::env::on("PLEXO_PERF_LOG")
                           ? " (PLEXO_PERF_LOG off: no exec/GS split)"
                           : "");
        }
        if (m.options.workerMode != 0 && engine == 0 && !m.workerStarted) {
            // Started after every setting above. The workerStarted test keeps a second prepareVu1
            // from starting a second thread.
            m.worker.start(runJob, [] { qnvuUseThreadVu0Block(); });
            m.workerStarted = true;
        }
        // Offers qnvu's own buffers as the VU memory, so both sides work on the same bytes without
        // copying. installVu1 later checks that the runtime really took them.
        setExternalVu1Memory(qnvuVu1MicroMemory(), qnvuVu1DataMemory());
        if (m.options.vu0Jit && engine == 0)
            setExternalVu0Memory(qnvuVu0MicroMemory(), qnvuVu0DataMemory());
        m.qnvuActive = true;
        return true;
    }
    log::print(log::blocks::vu1Err,
               "microVU could not start (%s): using the toolkit's interpreter\n", error.c_str());
    m.engine = 2;
    return false;
}

// Second step, once the runtime exists. If its VU1 memory is not qnvu's, programs would run on
// bytes the runtime never writes, so qnvu is marked inactive and no callback is set.
void installVu1(PS2Runtime& runtime) {
    Module& m = module();
    if (!m.qnvuActive) {
        log::put(log::blocks::vu1Out, "engine: toolkit interpreter\n");
        return;
    }
    m.runtime = &runtime;
    PS2Memory& memory = runtime.memory();
    m.shadow.bindMemory(&memory);
    if (memory.vu1Micro() != qnvuVu1MicroMemory() || memory.vu1Data() != qnvuVu1DataMemory()) {
        log::put(log::blocks::vu1Err, "the runtime is not using the engine's VU1 memory: keeping "
                                      "the toolkit's interpreter\n");
        m.qnvuActive = false;
        return;
    }
    QnvuConfig config = m.config;
    // The packet sink needs the runtime as its context, which prepareVu1 did not have, so the
    // options are sent again from a copy of the config with these two fields filled in.
    config.sink = vu1XgkickSink;
    config.sinkContext = &runtime;
    qnvuSetOptions(config);
    if (m.options.vu0Jit && m.engine == 0) {
        // VU0 is decided on its own: a mismatch here leaves only VU0 on the interpreter, while VU1
        // goes on with qnvu.
        if (memory.vu0Micro() == qnvuVu0MicroMemory() && memory.vu0Data() == qnvuVu0DataMemory()) {
            m.vu0OnQnvu = true;
            m.verifyBudget = m.options.vu0Verify;
            setVu0CallHook(vu0MicroCall);
            log::print(log::blocks::vu0Out, "engine: Orvex microVU0 (qnvu)%s\n",
                       m.options.vu0Verify > 0 ? " with verify" : "");
        } else {
            log::put(log::blocks::vu0Err, "the runtime is not using qnvu's VU0 memory: keeping the "
                                          "toolkit's interpreter\n");
        }
    }
    memory.setVu1StartCallback([](std::uint32_t pc, std::uint32_t top, std::uint32_t itop) {
        routeProgram(pc, top, itop);
    });
    // MSCNT carries no start address, so all ones is passed as pc to tell qnvu to continue where
    // the last program stopped.
    memory.setVu1ContinueCallback(
        [](std::uint32_t top, std::uint32_t itop) { routeProgram(0xFFFFFFFFu, top, itop); });
    // The wait and send hooks exist only with a worker. Without one, VIF1 data is processed on the
    // game thread and there is nothing to wait for.
    if (m.workerStarted) {
        setVifObserver([](int reason) { vu1WaitHook(static_cast<std::uint64_t>(reason)); });
        setVif1SendHook([&runtime](PS2Memory&, std::vector<std::uint8_t>& bytes) {
            return vu1OnVif1Send(runtime, bytes);
        });
        log::print(log::blocks::vu1Out, "worker thread: mode %d%s\n", m.options.workerMode,
                   m.options.workerMode == 2 ? " (safe: waits before every UNPACK)" : "");
    }
    log::print(log::blocks::vu1Out, "engine: %s (qnvu)\n",
               m.engine == 1 ? "Orvex VU interpreter" : "Orvex microVU");
    log::flush(log::Stream::out);
}

// The order matters: first no new sends, then a wait for the queue, then the observer goes, and
// the worker stops before its totals are printed. Without a running worker it does nothing, so a
// second call is harmless.
void shutdownVu1() {
    Module& m = module();
    if (!m.workerStarted)
        return;
    setVif1SendHook(nullptr);
    // Has to run while workerStarted is still true, since the hook returns at once otherwise.
    // Besides draining the queue it delivers the last program's stop bits.
    vu1WaitHook(0);
    setVifObserver(nullptr);
    // The memo's statistics live with the worker thread, which changes VU1
    // micro memory.
    WaitSplit::Memo memo;
    if (m.waitSplit && m.workerStarted) {
        // The task writes into this function's local through a reference, so it must have finished
        // before memo is used in the report below.
        m.worker.runTaskAndDrain([&memo] {
            const QnvuMemoStatistics q = qnvuMemoStatistics();
            memo = {q.switches, q.hits,   q.stale,           q.fresh,
                    q.restored, q.cycles, q.programsCreated, q.cacheBytes};
        });
    }
    m.worker.stop();
    m.workerStarted = false;
    // Before the helper: engine2 takes its pairs.
    stopEngine2();
    m.shadow.stopHelper();
    if (m.waitSplit) {
        const Vu1Worker::Stats w = m.worker.stats();
        std::string lines = WaitSplit::kickHashLine(m.waitSplit->kickHashChunk());
        lines += m.waitSplit->reportLines();
        log::write(log::Stream::err, lines);
        log::print(log::blocks::waitSplitErr,
                   "stops acknowledged %" PRIu64 " latency_sum_ns %" PRIu64 "\n",
                   w.stopsAcknowledged, w.loopLatencySum);
        lines = m.waitSplit->replaySideLine();
        lines += WaitSplit::memoLine(memo);
        log::write(log::Stream::err, lines);
    }
    printWorkerLines(m);
    if (m.frameLog.on()) {
        // Records still open are closed first so that the written log includes them. The helper
        // may be absent, in which case null is passed for its log.
        m.shadow.closeOpenRecords();
        FigHelperWorker* helper = m.shadow.helper();
        std::ostringstream notes;
        m.frameLog.write(helper != nullptr ? &helper->frameLog() : nullptr, notes);
        log::write(log::Stream::err, notes.str());
    }
    if (m.shadow.on()) {
        std::string lines = m.shadow.reportLine(m.worker.stats(), m.syncsDuringReplay.load());
        lines += '\n';
        lines += m.shadow.helperReportLines();
        lines += m.shadow.writeSendDump();
        log::write(log::Stream::err, lines);
        m.shadow.writeKickDump();
    }
}

// Replay cycles are subtracted so that the line counts live programs only: a total of 900 with 300
// from replays prints 600.
std::string vu1SummaryLine() {
    Module& m = module();
    if (!m.qnvuActive)
        return std::string(log::blocks::vu1Out.tag) + "toolkit interpreter";
    std::ostringstream s;
    s << log::blocks::vu1Out.tag << "programs=" << m.programs.load()
      << " vu_cycles=" << qnvuVu1CycleTotal() - m.shadow.replayCycles()
      << " xgkicks=" << qnvuXgkickPacketCount() << " budget_stops=" << m.budgetStops.load()
      << " jit_cache_resets=" << qnvuCacheResetCount(1);
    return s.str();
}

void vu1ReadProgramCounters(std::uint64_t& programs, std::uint64_t& executionNs) {
    programs = module().programs.load();
    executionNs = module().executionNs.load();
}

// qnvu calls this for each XGKICK packet. The shadow sees it first; if onKick returns true, the
// packet stops here and never reaches the GIF, which keeps a replay's packets apart from the live
// ones.
void vu1XgkickSink(void* context, const std::uint8_t* packet, std::uint32_t bytes,
                   std::uint32_t vu1Offset) {
    Module& m = module();
    if (m.shadow.on() && m.shadow.onKick(packet, bytes, vu1Offset))
        return;
    auto* runtime = static_cast<PS2Runtime*>(context);
    const std::uint64_t t0 = m.options.perfLog ? steadyNowNs() : 0;
    runtime->memory().submitGifPacket(1, packet, bytes, true, false);
    if (m.options.perfLog) {
        const std::uint64_t spent = steadyNowNs() - t0;
        m.gifNs.fetch_add(spent, std::memory_order_relaxed);
        raiseMax(m.longestKickNs, spent);
    }
}

// Runs on the game thread and takes ownership of the bytes. What the worker needs from the guest,
// FBRST and the frame numbers, is copied into the job now, because those may have moved on by the
// time the job runs.
bool vu1OnVif1Send(PS2Runtime& runtime, std::vector<std::uint8_t>& bytes) {
    Module& m = module();
    Vu1Job job;
    R5900Context* ctx = currentContext(runtime);
    job.fbrst = ctx != nullptr ? ctx->fbrst : 0;
    job.bytes = std::move(bytes);
    // A moved-from vector is only guaranteed to be valid, not empty, so it is cleared explicitly
    // for the caller.
    bytes = {};
    m.sends.fetch_add(1, std::memory_order_relaxed);
    m.sendBytes.fetch_add(job.bytes.size(), std::memory_order_relaxed);
    job.frameNumber = timelineFrameNumber();
    job.displayedFrame = m.displayedFrames.load(std::memory_order_relaxed);
    if (m.noteStartedFrames)
        figPresentNoteStartedFrame(job.displayedFrame);
    if (m.frameLog.on())
        job.pushTime = steadyNowNs();
    // Kept aside for the perf event and the timeline; after pushJob below the job has been moved
    // away.
    const std::size_t size = job.bytes.size();
    // Recorded before the push, so 1 is added to include this job: with two queued it reports 3.
    if (timelineEnabled())
        timelineRecord('E', static_cast<std::uint32_t>(size), 0, job.frameNumber,
                       m.worker.queuedJobs() + 1, 0);
    if (m.options.perfLog) {
        std::uint32_t ra, pc;
        guestWhere(ctx, ra, pc);
        // Shifted from bytes to whole KiB, so 5000 bytes are recorded as 4.
        m.events.record({steadyNowNs(), 0, static_cast<std::uint32_t>(size >> 10), ra, pc, 'E'});
    }
    if (m.worker.pushJob(std::move(job)))
        m.backpressureWaits.fetch_add(1, std::memory_order_relaxed);
    if (m.options.perfLog)
        raiseMax(m.peakQueue, m.worker.queuedJobs());
    return true;
}

// Called before the game thread does something that the worker's pending jobs could affect. It
// waits for the worker, books the time under the given reason and then delivers pending stop bits,
// even if no wait was needed.
void vu1WaitHook(std::uint64_t reason) {
    Module& m = module();
    // A call from the worker itself has to return, as it would wait for its own job to end. A
    // negative observer reason becomes a huge unsigned number in the cast and is rejected by the
    // first test; reason 8 counts only in mode 2.
    if (reason > 8 || (reason == 8 && m.options.workerMode != 2) || !m.workerStarted ||
        m.worker.onWorkerThread())
        return;
    m.waitCalls[reason].fetch_add(1, std::memory_order_relaxed);
    m.frameLog.countCall();
    // With the shadow enabled, an access to VU1 memory waits until that memory is synced, not
    // until the whole worker is idle. The other reasons still need an idle worker.
    const bool shadowMemory = reason == 6 && m.worker.shadowEnabled();
    const bool skip = shadowMemory ? m.worker.vu1memSynced() : m.worker.idle();
    if (!skip) {
        const std::uint64_t t0 = steadyNowNs();
        const std::uint64_t blocked0 = m.waitSplit ? m.waitSplit->blockedTotal() : 0;
        std::uint64_t result[4] = {};
        m.worker.waitIdle(result, static_cast<int>(reason));
        const std::uint64_t waited = steadyNowNs() - t0;
        if (m.waitSplit && result[0] != 0)
            m.waitSplit->noteWait(result[2] != 0, result[3] != 0, waited,
                                  m.waitSplit->blockedTotal() - blocked0);
        if (result[0] != 0)
            m.frameLog.addBlockedWait(waited);
        if (!shadowMemory && result[1] != 0)
            m.syncsDuringReplay.fetch_add(1, std::memory_order_relaxed);
        // A shadow-memory wait that did not block in the end counts only as a call. Any other wait
        // that got past the skip test counts as blocked, even if the worker finished in between.
        if (!(shadowMemory && result[0] == 0)) {
            m.waitBlocked[reason].fetch_add(1, std::memory_order_relaxed);
            m.totalWaitNs.fetch_add(waited, std::memory_order_relaxed);
            if (m.options.perfLog) {
                std::uint32_t ra = 0, pc = 0;
                if (m.runtime != nullptr)
                    guestWhere(currentContext(*m.runtime), ra, pc);
                m.events.record({t0, waited, static_cast<std::uint32_t>(reason), ra, pc, 'W'});
                raiseMax(m.maxWaitNs, waited);
            }
        }
        if (timelineEnabled())
            timelineRecord('W', static_cast<std::uint32_t>(reason),
                           static_cast<std::uint32_t>(result[0]), waited, 0, 0);
    } else if (timelineEnabled()) {
        timelineRecord('W', static_cast<std::uint32_t>(reason), 0, 0, 0, 0);
    }
    // The exchange clears the flag, so a status is applied once. If several programs ended since
    // the last wait, only the newest status is copied.
    if (m.statusPending.exchange(0, std::memory_order_acq_rel) != 0 && m.runtime != nullptr)
        copyStopBits(currentContext(*m.runtime), m.lastStatus.load(std::memory_order_relaxed));
}

// Counts displayed frames by watching for a change of the displayed page. Bits 0 and 1 of pmode
// enable the two read circuits, and the low nine bits of each dispfb are the frame buffer base.
// Pages 0, 0, 70, 70, 0 count as two new frames.
void vu1OnVsync(std::uint64_t pmode, std::uint64_t dispfb1, std::uint64_t dispfb2) {
    Module& m = module();
    m.vsyncs.fetch_add(1, std::memory_order_relaxed);
    m.frameLog.stampVsync(steadyNowNs());
    if (m.workerStarted)
        m.worker.onVsync();
    if (!m.shadow.on())
        return;
    const std::int64_t page1 = static_cast<std::int64_t>(dispfb1 & 0x1FF);
    const std::int64_t page2 = static_cast<std::int64_t>(dispfb2 & 0x1FF);
    // -1 means that no circuit is enabled and -2 that both are on with different pages. Neither
    // can be a nine-bit page number.
    std::int64_t page = -1;
    if (pmode & 1)
        page = (pmode & 2) && page1 != page2 ? -2 : page1;
    else if (pmode & 2)
        page = page2;
    // The first vsync only sets the starting page; counting it would add a frame that never
    // changed.
    if (!m.pageSeen) {
        m.pageSeen = true;
        m.displayedPage = page;
    } else if (page != m.displayedPage) {
        m.displayedPage = page;
        m.displayedFrames.fetch_add(1, std::memory_order_relaxed);
    }
}

// Without a worker nothing runs in the background, so the answer is true.
bool vu1WorkerIdle() {
    Module& m = module();
    return !m.workerStarted || m.worker.idle();
}

// Reads and clears in one step, so each caller gets the longest wait since the previous call and
// no update is lost in between.
std::uint64_t vu1TakeMaxWaitNs() {
    return module().maxWaitNs.exchange(0);
}
std::uint64_t vu1TotalWaitNs() {
    return module().totalWaitNs.load();
}
std::uint64_t vu1TakePeakQueueDepth() {
    return module().peakQueue.exchange(0);
}
// The CPU time of the worker thread in nanoseconds, not a count of cycles; 0 without a worker.
std::uint64_t vu1WorkerCycleTime() {
    Module& m = module();
    return m.workerStarted ? threadCpuTimeNs(m.worker.nativeHandle()) : 0;
}
// The processor at the job's start is in the upper half and the one at its end in the lower: 3 and
// 5 give 0x00030005.
std::uint32_t vu1WorkerCpuNumbers() {
    Module& m = module();
    return (m.cpuStart.load() << 16) | (m.cpuFinish.load() & 0xFFFFu);
}
// The caller must provide room for five values. The first three are nanoseconds and stay 0 unless
// the perf log is on.
void vu1ReadWorkerTotals(std::uint64_t out[5]) {
    Module& m = module();
    out[0] = m.jobNs.load();
    out[1] = m.executionNs.load();
    out[2] = m.gifNs.load();
    out[3] = m.sends.load();
    out[4] = m.sendBytes.load();
}

// Lists the events that overlap the window, with times in milliseconds relative to base: an event
// at 12,500,000 with base 10,000,000 prints @2.5. The lock covers only the copying, so formatting
// does not hold up the threads that record.
std::string vu1EventsText(std::uint64_t windowStart, std::uint64_t base, std::uint64_t windowEnd) {
    Module& m = module();
    std::vector<Vu1Event> picked;
    {
        std::lock_guard<std::mutex> hold(m.events.mutex);
        const std::uint64_t n = std::min<std::uint64_t>(m.events.count, m.events.slots.size());
        // Walks the newest events from old to new. With count 300 it covers numbers 44 to 299,
        // which are slots 44 to 255 followed by 0 to 43.
        for (std::uint64_t i = m.events.count - n; i < m.events.count; ++i) {
            const Vu1Event& e = m.events.slots[i % m.events.slots.size()];
            if (e.time + e.duration < windowStart || e.time > windowEnd)
                continue;
            picked.push_back(e);
        }
    }
    // Recording order is not time order, because a wait is stored when it ends but carries its
    // start time. The stable sort keeps events with equal times in the order they were recorded.
    std::stable_sort(picked.begin(), picked.end(),
                     [](const Vu1Event& a, const Vu1Event& b) { return a.time < b.time; });
    std::ostringstream s;
    s << std::fixed << std::setprecision(1);
    for (const Vu1Event& e : picked) {
        // Converted to double before subtracting, since an event older than base would wrap around
        // in unsigned arithmetic; here it prints as a negative time.
        const double at = (static_cast<double>(e.time) - static_cast<double>(base)) / 1e6;
        s << ' ' << static_cast<char>(e.kind) << '@' << at;
        const double duration = static_cast<double>(e.duration) / 1e6;
        switch (e.kind) {
        case 'E':
            s << ':' << e.a << "K/ra" << std::hex << e.b << "/pc" << e.c << std::dec;
            break;
        case 'F':
            s << ":kick" << duration << "/max" << e.a << "us";
            break;
        case 'W':
            s << ":k" << e.a << '/' << duration << "ms/ra" << std::hex << e.b << "/pc" << e.c
              << std::dec;
            break;
        default:
            break;
        }
    }
    return s.str();
}

// The two names are joined as they are, so folder must end with its separator. An existing file is
// replaced, and if the file cannot be opened nothing is written and nothing is reported.
void writeBinaryFile(const std::string& folder, const std::string& name, const void* bytes,
                     std::size_t length) {
    std::ofstream out(folder + name, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}

// ---- VU0 microprogram calls ----------------------------------------------------

void callVu0OnQnvu(R5900Context& ctx, std::uint32_t address) {
    // The fields point into the guest context, so qnvu works on the guest's registers in place and
    // there is no copying back after the call.
    QnvuVu0Registers regs{};
    regs.vf = reinterpret_cast<VuVector*>(ctx.vf);
    regs.vi = ctx.vi;
    regs.acc = reinterpret_cast<VuVector*>(&ctx.vuAcc);
    regs.status = &ctx.vuStatus;
    regs.mac = &ctx.vuMac;
    regs.clip = &ctx.vuClip;
    regs.clip2 = &ctx.vuClipCopy;
    regs.r = ctx.vuR.u32;
    regs.i = reinterpret_cast<std::uint32_t*>(&ctx.vuI);
    regs.q = reinterpret_cast<std::uint32_t*>(&ctx.vuQ);
    const std::uint64_t result = qnvuCallMsVu0(regs, address, kProgramBudget, ctx.fbrst);
    // The result holds status bits in its upper half and the end address in its lower half:
    // 0x0000000400000123 gives status 4 and address 0x123.
    const auto stat = static_cast<std::uint32_t>(result >> 32);
    // Keeps VU1's byte, takes VU0's bits 1 and 2 from the result and clears the others, the
    // running bit included: 0x0201 with status 4 becomes 0x0204.
    ctx.vpuStat = (ctx.vpuStat & 0xFF00u) | (stat & 0x6u);
    ctx.vuTpc = static_cast<std::uint32_t>(result);
    ctx.vuTpcCopy = static_cast<std::uint32_t>(result);
    ctx.vuCallCleared = 0;
}

// Returns false to leave the call to the toolkit's interpreter and true when qnvu has done it.
// While verifyBudget lasts, the call runs on both engines from the same starting state and the
// results are compared.
bool vu0MicroCall(PS2Runtime* runtime, R5900Context* ctx, std::uint32_t address,
                  std::uint32_t rawArgument) {
    Module& m = module();
    // The verifying test stops a recursion: the reference run below goes through the runtime's
    // normal call path, which leads back to this hook and must get false there.
    if (m.verifying.load(std::memory_order_acquire) != 0 || !m.vu0OnQnvu || ctx == nullptr)
        return false;
    const std::uint64_t generation = runtime->memory().memoryStat(MemoryStat::vu0MicroGeneration);
    if (generation != m.lastVu0Generation) {
        qnvuVu0MicroMemoryChanged(0, 0x1000);
        m.lastVu0Generation = generation;
    }
    m.vu0Calls.fetch_add(1, std::memory_order_relaxed);
    if (m.verifyBudget == 0) {
        callVu0OnQnvu(*ctx, address);
        return true;
    }
    m.verifyBudget -= 1;
    std::uint8_t* data = qnvuVu0DataMemory();
    // Static buffers hold all 4 KiB of VU0 data memory, so two verified calls must not overlap.
    static std::uint8_t savedData[0x1000];
    static std::uint8_t referenceData[0x1000];
    std::memcpy(savedData, data, sizeof(savedData));
    const R5900Context saved = *ctx;
    m.verifying.store(1, std::memory_order_release);
    PS2Runtime::callVu0Micro(runtime, runtime->memory().rdram(), ctx, rawArgument);
    m.verifying.store(0, std::memory_order_release);
    R5900Context reference = *ctx;
    if (vu0ReferenceEdit != nullptr)
        vu0ReferenceEdit(reference);
    // The reference memory has to be saved before the restore below overwrites it. Registers and
    // data then go back to their starting values, so that qnvu gets the same input as the
    // interpreter did.
    std::memcpy(referenceData, data, sizeof(referenceData));
    *ctx = saved;
    std::memcpy(data, savedData, sizeof(savedData));
    // Runs last on the real context, so the game continues with qnvu's result whether or not it
    // matches.
    callVu0OnQnvu(*ctx, address);
    m.vu0Verified.fetch_add(1, std::memory_order_relaxed);

    // Registers are compared bit for bit, not as floats, so 0x80000000 and 0x00000000 (minus and
    // plus zero) count as different.
    int vfDiffer = 0;
    for (int n = 0; n < 32; ++n)
        vfDiffer += std::memcmp(ctx->vf[n].u32, reference.vf[n].u32, 16) != 0;
    const bool viDiffer = std::memcmp(ctx->vi, reference.vi, sizeof(ctx->vi)) != 0;
    const bool accDiffer = std::memcmp(&ctx->vuAcc, &reference.vuAcc, 16) != 0;
    const bool qDiffer = std::memcmp(&ctx->vuQ, &reference.vuQ, 4) != 0;
    const bool iDiffer = std::memcmp(&ctx->vuI, &reference.vuI, 4) != 0;
    // Only R's low 23 bits are compared, because those are the ones it holds: 0x3F800001 and
    // 0x00000001 count as equal.
    const bool rDiffer = (ctx->vuR.u32[0] & 0x7FFFFF) != (reference.vuR.u32[0] & 0x7FFFFF);
    int rowsDiffer = 0;
    // 256 rows of 16 bytes cover the whole 4 KiB, and the result is the number of quadwords that
    // differ.
    for (int row = 0; row < 256; ++row)
        rowsDiffer += std::memcmp(data + row * 16, referenceData + row * 16, 16) != 0;
    // The end address and vpuStat take no part in the comparison.
    const bool differs = vfDiffer != 0 || viDiffer || accDiffer || qDiffer || iDiffer || rDiffer ||
                         ctx->vuMac != reference.vuMac || ctx->vuStatus != reference.vuStatus ||
                         ctx->vuClip != reference.vuClip || rowsDiffer != 0;
    if (differs) {
        const std::uint64_t n = m.vu0Mismatches.fetch_add(1) + 1;
        // All mismatches are counted, but only the first 20 are printed.
        if (n <= 20) {
            log::print(
                log::blocks::vu0Verify,
                "mismatch #%" PRIu64 " start=0x%x vf_regs=%d vi=%d acc=%d q=%d mac=0x%x/0x%x "
                "status=0x%x/0x%x clip=0x%x/0x%x data_qwords=%d (interp/jit)\n",
                n, address, vfDiffer, viDiffer, accDiffer, qDiffer, reference.vuMac, ctx->vuMac,
                reference.vuStatus, ctx->vuStatus, reference.vuClip, ctx->vuClip, rowsDiffer);
        }
    }
    // Printed once, after the call that used up the budget; later calls return before they reach
    // this point.
    if (m.verifyBudget == 0)
        log::print(log::blocks::vu0Verify, "done: %" PRIu64 " calls, %" PRIu64 " mismatches\n",
                   m.vu0Verified.load(), m.vu0Mismatches.load());
    return true;
}

// ---- What the tests reach -------------------------------------------------------

void resetVu1ForTest() {
    Module& m = module();
    // The hooks are removed before the worker stops, so nothing can be queued to a stopped thread.
    // No reports are written, unlike in shutdownVu1.
    if (m.workerStarted) {
        setVif1SendHook(nullptr);
        setVifObserver(nullptr);
        m.worker.stop();
        m.workerStarted = false;
    }
    setVu0CallHook(nullptr);
    setExternalVu0Memory(nullptr, nullptr);
    setExternalVu1Memory(nullptr, nullptr);
    m.options = readOptions();
    m.engine = 0;
    m.qnvuActive = false;
    m.vu0OnQnvu = false;
    m.runtime = nullptr;
    m.lastMicroGeneration = m.lastVu0Generation = ~std::uint64_t{0};
    m.failStart = nullptr;
    // The list is kept by hand: a counter added to Module has to be entered here if tests should
    // see it start at zero.
    for (Counter* c :
         {&m.programs, &m.workerPrograms, &m.budgetStops, &m.executionNs, &m.refusedMscals,
          &m.sends, &m.sendBytes, &m.backpressureWaits, &m.totalWaitNs, &m.maxWaitNs, &m.peakQueue,
          &m.jobNs, &m.gifNs, &m.vsyncs, &m.vu0Calls, &m.vu0Verified, &m.vu0Mismatches})
        c->store(0);
    for (int r = 0; r < 9; ++r) {
        m.waitCalls[r].store(0);
        m.waitBlocked[r].store(0);
    }
    m.statusPending.store(0);
    m.verifyBudget = 0;
    // Replaced only after the worker has stopped, since its replay callback uses this object.
    m.shadow = FigShadow{};
    m.frameLog.reset();
    m.worker.setShadow({});
    m.worker.setShadowEnabled(false);
    m.syncsDuringReplay.store(0);
    m.pageSeen = false;
    m.displayedPage = -1;
    m.displayedFrames.store(0);
    m.noteStartedFrames = false;
    std::lock_guard<std::mutex> hold(m.events.mutex);
    m.events.count = 0;
}

void recordVu1EventForTest(std::uint64_t time, std::uint64_t duration, std::uint32_t a,
                           std::uint32_t b, std::uint32_t c, char kind) {
    module().events.record({time, duration, a, b, c, static_cast<std::uint8_t>(kind)});
}
void setVu0ReferenceEditForTest(void (*edit)(R5900Context&)) {
    vu0ReferenceEdit = edit;
}

// Only the pointer is kept, so the text must stay valid until prepareVu1 has run. resetVu1ForTest
// clears it, so call this after the reset.
void failQnvuStartForTest(const char* reason) {
    module().failStart = reason;
}
FigShadow& figShadowForTest() {
    return module().shadow;
}
Vu1Worker& vu1WorkerForTest() {
    return module().worker;
}
int vu1EngineNumber() {
    return module().engine;
}
bool vu1QnvuActive() {
    return module().qnvuActive;
}
Vu0Counters vu0Counters() {
    Module& m = module();
    return {m.vu0Calls.load(), m.vu0Verified.load(), m.vu0Mismatches.load()};
}
// The counters are read one after another, so with the worker path in use the set is not a single
// moment's picture.
Vu1WaitCounts vu1WaitCounts() {
    Module& m = module();
    Vu1WaitCounts out{};
    for (int r = 0; r < 9; ++r) {
        out.calls[r] = m.waitCalls[r].load();
        out.blocked[r] = m.waitBlocked[r].load();
    }
    return out;
}

} // namespace veskar2
