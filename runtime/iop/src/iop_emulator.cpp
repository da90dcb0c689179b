/*
 * Runs the IOP side of the machine in step with the EE. advanceEeCycles turns EE cycles into IOP
 * cycles, and runCycles spends them on sound, due events, deferred calls, timers and guest
 * threads, advancing the shared clock `now`. Guest instructions go through runCpu, where import
 * stubs are caught and sent to host libraries by dispatchImport. Those libraries can call guest
 * code again through callGuest, so most steps here can be entered recursively, and flags, depths
 * and saved values keep the nesting straight. Waits and module loads may push the clock past what
 * the EE granted; IopWaitScope then excuses the excess.
 */
#include "iop_emulator_impl.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/iop/iop_reports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace plexo::iop {

namespace log = veskar2::log;

namespace {

// One set serves every emulator in the process, and the fields are atomic so that they can be read
// while another host thread updates them.
struct ProcessCounters {
    std::atomic<uint64_t> hostNs{0};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> instructions{0};
    std::atomic<uint64_t> slices{0};
    std::atomic<uint64_t> confirmedPollLoops{0};
    std::atomic<uint64_t> pollSkips{0};
    std::atomic<uint64_t> pollSkippedCycles{0};
    std::atomic<uint64_t> cutoffs{0};
    std::atomic<uint32_t> cutoffEntry{0};
    std::atomic<uint32_t> cutoffPc{0};
    std::atomic<uint64_t> waitLines{0};
    std::atomic<uint64_t> giveUpDumps{0};
    std::atomic<uint64_t> traceLines{0};
};

ProcessCounters& counters() {
    static ProcessCounters c;
    return c;
}

// Uses the steady clock, so only differences between two readings mean anything; a change of the
// wall clock cannot make them jump.
uint64_t hostNanoseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

// These four counters advance only while perfLog is on, because runCyclesTimed returns early
// otherwise. Each is loaded on its own, so the four values need not belong to the same instant.
IopPerfTotals iopPerfTotals() {
    ProcessCounters& c = counters();
    return {c.hostNs.load(), c.cycles.load(), c.instructions.load(), c.slices.load()};
}

// Reports guest calls that ended somewhere other than their return address. The text has the form
// "3 last=0x1000@pc0x1234": the count, then the entry point and the final pc of the latest one.
std::string iopGuestCallCutoffSummary() {
    ProcessCounters& c = counters();
    char text[96];
    std::snprintf(text, sizeof text, "%llu last=0x%X@pc0x%X",
                  static_cast<unsigned long long>(c.cutoffs.load()), c.cutoffEntry.load(),
                  c.cutoffPc.load());
    return text;
}

namespace detail {

IopSettings iopReadSettings() {
    IopSettings s;
    s.payback = veskar2::env::on("PLEXO_IOP_PAYBACK");
    s.pollSkip = veskar2::env::on("PLEXO_IOP_POLL_SKIP");
    s.perfLog = veskar2::env::on("PLEXO_PERF_LOG");
    if (const char* every = veskar2::env::text("PLEXO_IOP_DESCRIBE_EVERY"))
        s.describeEverySeconds = std::strtoull(every, nullptr, 10);
    s.wakePreempt = veskar2::env::on("PLEXO_IOP_WAKE_PREEMPT");
    if (const char* range = veskar2::env::text("PLEXO_IOP_TRACE_IMPORTS")) {
        char* end = nullptr;
        // The range is two hexadecimal numbers joined by '-': "A0000-A1FFF" traces calls whose
        // return address lies in 0xA0000 to 0xA1FFF, both ends included. Without the '-' the upper
        // end stays 0, so a nonzero lower end matches nothing.
        s.traceLow = static_cast<uint32_t>(std::strtoul(range, &end, 16));
        s.traceHigh = 0;
        if (end && *end == '-')
            s.traceHigh = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 16));
    }
    if (const char* limit = veskar2::env::text("PLEXO_IOP_TRACE_LIMIT"))
        s.traceLimit = std::strtoull(limit, nullptr, 10);
    if (const char* from = veskar2::env::text("PLEXO_IOP_TRACE_FROM"))
        s.traceFrom = std::strtoull(from, nullptr, 10);
    if (const char* library = veskar2::env::text("PLEXO_IOP_TRACE_LIB"))
        s.traceLibrary = library;
    s.decodeCache = veskar2::env::on("PLEXO_IOP_DECODE_CACHE");
    return s;
}

namespace {

// The environment is read once, at the first use. iopSettings and iopSettingsForTest hand out this
// same object, so a change made through the latter is seen by all later readers.
IopSettings& settingsStore() {
    static IopSettings settings = iopReadSettings();
    return settings;
}

// Stands for "nothing scheduled". Being the largest value, it drops out of every std::min over due
// times without a special case.
constexpr uint64_t none = ~0ull;
// A quarter second is 9216000 cycles, so a second has 36864000; divided by 768 that gives 48000
// samples.
constexpr uint64_t cyclesPerSample = 768;
constexpr uint64_t paybackCap = 9216000; // 250 ms of run-ahead
// Caps how many instructions a thread runs before runCycles looks again at sound, events, timers
// and the choice of thread.
constexpr uint32_t turnLimit = 256;
// Instruction limit for a deferred guest callback, so one that never returns is cut off rather
// than hanging the emulator.
constexpr uint32_t callbackBudget = 100000;
constexpr uint64_t waitSlice = 2048;
constexpr uint64_t reportEveryCycles = 9216000;

// Counts waitOutsideThread calls nested on this host thread; it is used only to label the wait
// log.
thread_local uint32_t waitDepth = 0;

// Compares what can influence the next instructions. The delayed load's register and value count
// only while a load is pending, and the branch target only inside a delay slot, since leftovers in
// these fields would otherwise make equal states look different.
bool sameState(const IopCpuState& a, const IopCpuState& b) {
    if (std::memcmp(a.gpr, b.gpr, sizeof a.gpr) != 0 || a.hi != b.hi || a.lo != b.lo ||
        a.pc != b.pc || std::memcmp(a.cop0, b.cop0, sizeof a.cop0) != 0)
        return false;
    if (a.loadPending != b.loadPending ||
        (a.loadPending && (a.loadRegister != b.loadRegister || a.loadValue != b.loadValue)))
        return false;
    return a.inDelaySlot == b.inDelaySlot && (!a.inDelaySlot || a.branchTarget == b.branchTarget);
}

double milliseconds(double cycles) {
    return cycles * 1000.0 / static_cast<double>(iopCyclesPerSecond);
}

// Excuses a wait's IOP time from the run-ahead budget when the outermost
// wait ends; nested waits change nothing.
class IopWaitScope {
public:
    // active_ has to be taken from inWait before the body sets the flag: only the scope that found
    // it clear will clear it and excuse the time.
    IopWaitScope(IopEmulator::Impl& emulator, std::string name, uint32_t index)
        : emulator_(emulator), start_(emulator.now), active_(!emulator.inWait),
          name_(std::move(name)), index_(index) {
        emulator_.inWait = true;
    }
    ~IopWaitScope() {
        if (!active_)
            return;
        emulator_.inWait = false;
        const uint64_t elapsed = emulator_.now - start_;
        // 1843200 cycles are 50 ms of IOP time; shorter waits are not logged.
        if (iopSettings().perfLog && elapsed > 1843200)
            log::print(log::blocks::iopLongWait, "ms=%.1f %.*s %u rpc_sid=0x%x rpc_fn=%u\n",
                       milliseconds(static_cast<double>(elapsed)), static_cast<int>(name_.size()),
                       name_.data(), index_, emulator_.lastRpcSid, emulator_.lastRpcFunction);
        emulator_.excuseWait(start_);
    }
    IopWaitScope(const IopWaitScope&) = delete;
    IopWaitScope& operator=(const IopWaitScope&) = delete;

private:
    IopEmulator::Impl& emulator_;
    uint64_t start_;
    bool active_;
    std::string name_;
    uint32_t index_;
};

} // namespace

const IopSettings& iopSettings() {
    return settingsStore();
}

IopSettings& iopSettingsForTest() {
    return settingsStore();
}

// ---- Impl -------------------------------------------------------------------

IopEmulator::Impl::Impl(IopHost& hostIn) : host(hostIn) {
    // The memory gets pointers to this object's own clock fields, so the Impl must stay at one
    // address. The public handle ensures that by holding it through a unique_ptr.
    memory.setCycleCounters(&now, &cycleBase);
    perf.lastReportNs = hostNanoseconds();
    reset();
}

IopEmulator::Impl::~Impl() = default;

// Returns the machine to its starting state while keeping the settings, the perf data and the
// running totals. Anything that holds guest addresses, ids or due times has to be cleared here,
// because RAM is wiped and the clock starts again at zero.
void IopEmulator::Impl::reset() {
    memory.reset();
    const std::string folder = host.hostDirectory(4);
    if (!folder.empty())
        memory.setCardImage(0, folder + ".ps2");
    threadman.reset();
    modules.clear();
    nextModuleId = 1;
    libraries.clear();
    sif.reset();
    cdvdman.reset();
    interrupts.reset();
    timers.reset();
    ioman.clear();
    events.clear();
    earliestEvent = none;
    deferred.clear();
    disarmPollLoop();
    // Must come before `now` is zeroed. cycleBase collects the cycles of earlier runs, so
    // cycleBase + now never steps back across a reset; the sound engine is given this new base
    // below.
    cycleBase += now;
    currentThread = nullptr;
    now = 0;
    eeTarget = 0;
    paybackAccumulator = 0;
    lastSampleCycle = 0;
    soundBlockPosition = 0;
    soundBuffer.clear();
    const IopSpu2Callbacks engine = iopSpu2Callbacks();
    if (spu2EngineActive() && engine.reset)
        engine.reset(engine.context, cycleBase);
    instructions = 0;
    eeRemainder = 0;
    innermost = nullptr;
    firingEvents = false;
    runningDeferred = false;
    callDepth = 0;
}

// Eight EE cycles make one IOP cycle, and the remainder is carried so that none are lost: 20
// cycles with 5 left over make 25, which runs 3 IOP cycles and keeps 1. eeTarget is the clock
// value the EE has paid for; `now` can be beyond it after a wait.
void IopEmulator::Impl::advanceEeCycles(uint64_t eeCycles) {
    const uint64_t s = eeCycles + eeRemainder;
    eeRemainder = s % 8;
    uint64_t n = s / 8;
    eeTarget += n;
    if (iopSettings().payback && now + n > eeTarget) {
        uint64_t ahead = now + n - eeTarget;
        // Run-ahead above the cap is written off by moving eeTarget forward, so a long overrun
        // does not slow the IOP for an unbounded time.
        if (ahead > paybackCap) {
            forgivenTotal += ahead - paybackCap;
            eeTarget += ahead - paybackCap;
            ahead = paybackCap;
        }
        // An IOP that is ahead gives back one cycle in fifty. With an empty accumulator, n = 5000
        // yields q = 100, so 4900 cycles run. Keeping the remainder lets tiny advances pay as
        // well: two of 30 cycles add up to 60 and repay 1.
        paybackAccumulator += n;
        const uint64_t q = paybackAccumulator / 50;
        paybackAccumulator %= 50;
        const uint64_t pay = std::min(q, ahead);
        repaidTotal += pay;
        n -= pay;
    }
    if (n > 0) {
        // While the slice runs, excuseWait uses sliceEnd to tell cycles the EE has already granted
        // from those a wait added. Zero means that no slice is open.
        sliceEnd = now + n;
        runCyclesTimed(n);
        sliceEnd = 0;
    }
}

// Tells how many EE cycles can be passed to advanceEeCycles in one batch without anything falling
// due on the IOP. Zero means no batch is possible now, either because something is ready to run or
// because the split into slices would be noticed.
uint64_t IopEmulator::Impl::quietEeCycles() {
    // An IOP ahead of the EE pays back per batch, and the logs count slices:
    // both see how the cycles are split.
    const IopSettings& settings = iopSettings();
    if (now > eeTarget || settings.perfLog || settings.describeEverySeconds != 0 ||
        watcher.installed || spu2EngineActive() || memory.hasQueuedInterrupts() ||
        threadman.anyRunnable(now))
        return 0;
    uint64_t until = nextEventCycle(~0ull);
    // If the sound model might raise an interrupt, the batch may not even reach the next sample.
    if (!memory.spu2ModelRaisesNothing())
        until = std::min(until, lastSampleCycle + cyclesPerSample);
    if (until <= now)
        return 0;
    // Whole IOP cycles come from EE cycles plus the remainder carried over;
    // the batch must leave the clock short of `until`.
    const uint64_t cycles = std::min<uint64_t>(until - now, uint64_t{1} << 40);
    // With 10 cycles to go and a remainder of 3 the answer is 76: 76 + 3 = 79, which makes 9 IOP
    // cycles and stops one short of the event. The remainder is at most 7, so the result cannot go
    // below zero.
    return cycles * 8 - 1 - eeRemainder;
}

void IopEmulator::Impl::runCyclesTimed(uint64_t n) {
    if (!iopSettings().perfLog) {
        runCycles(n);
        return;
    }
    // A wait inside guest code comes back here while an outer slice is still being timed. Only the
    // outermost call adds to the counters, as its span already contains the inner ones.
    const bool outermost = perf.timedDepth++ == 0;
    const uint64_t startNs = outermost ? hostNanoseconds() : 0;
    const uint64_t startCycles = now, startInstructions = instructions;
    runCycles(n);
    --perf.timedDepth;
    if (!outermost)
        return;
    const uint64_t endNs = hostNanoseconds();
    ProcessCounters& c = counters();
    c.hostNs += endNs - startNs;
    c.cycles += now - startCycles;
    c.instructions += instructions - startInstructions;
    c.slices += 1;
    // At most one report every five seconds of host time, written at the end of an outermost
    // slice.
    if (endNs - perf.lastReportNs >= 5000000000ull)
        writePerfReport();
}

// Advances the clock by about n cycles. It can be re-entered from guest code that waits, so state
// such as currentThread is saved around each turn. A slice ends early when an installed watcher
// has fired or when something throws.
void IopEmulator::Impl::runCycles(uint64_t n) {
    const uint64_t target = now + n;
    const IopSettings& settings = iopSettings();
    if (settings.describeEverySeconds != 0 && now >= nextDescribeCycle) {
        nextDescribeCycle = now + settings.describeEverySeconds * iopCyclesPerSecond;
        log::print(log::blocks::iopDescribe, "cycle=%llu%s\n", static_cast<unsigned long long>(now),
                   threadman.describe().c_str());
    }
    try {
        while (now < target) {
            // Everything due at the current cycle is dealt with before a thread is chosen, because
            // an interrupt, a callback or a timer may make a more urgent thread ready.
            produceSound();
            fireDueEvents();
            runDeferredCalls();
            timers.service(now, *this);
            IopThreadRecord* thread = threadman.pickNext(now);
            if (!thread) {
                // With no thread to run, the clock jumps straight to the next event: at now = 100
                // with target 2000 and an event at 900 it becomes 900. The now + 1 guarantees
                // progress when the event is already due.
                now = std::max(now + 1, std::min(target, nextEventCycle(target)));
                continue;
            }
            if (fastForwardPollLoop(*thread, target))
                continue;
            IopThreadRecord* previous = currentThread;
            currentThread = thread;
            const uint64_t before = now;
            const uint32_t ran = runCpu(
                thread->cpu, static_cast<uint32_t>(std::min<uint64_t>(target - now, turnLimit)));
            // An outer turn may be suspended in a wait further up the host stack; it needs its own
            // thread back as the current one.
            currentThread = previous;
            if (settings.perfLog) {
                ThreadStats& stats = perf.threads[thread->id];
                stats.instructions += ran;
                stats.turns += 1;
                stats.entry = thread->entry;
                // Groups the pc at the end of the turn into 64-byte blocks, so 0x1234 is counted
                // under 0x1200. The perf report lists the most frequent blocks.
                stats.blocks[thread->cpu.pc & ~63u] += 1;
            }
            threadman.endSlice(*thread, iopThreadExitAddress);
            // A turn can end without executing anything, for example when a poll loop has just
            // been confirmed. Without this step the loop could spin forever at one cycle.
            if (now == before)
                ++now;
            // Leaves the slice at once so that the wait that installed the watcher can test its
            // condition and continue.
            if (watcher.installed && watcher.fired)
                break;
        }
    } catch (...) {
        // A failing component ends the slice; the emulator stays usable.
    }
}

// Finds the earliest cycle at which something could happen, starting from the limit and lowering
// it source by source. The result may already lie in the past, so callers compare it with `now` or
// force progress themselves.
uint64_t IopEmulator::Impl::nextEventCycle(uint64_t limit) {
    uint64_t next = threadman.earliestWake(limit);
    for (const auto& [line, due] : events)
        next = std::min(next, due);
    if (!deferred.empty())
        next = std::min(next, deferred.begin()->first);
    next = timers.nextEvent(next);
    if (spu2EngineActive()) {
        const IopSpu2Callbacks engine = iopSpu2Callbacks();
        // An active sound engine is never left alone for longer than its runSlice, or for a single
        // cycle if it names none.
        next = std::min(next, now + (engine.runSlice ? engine.runSlice : 1));
        if (engine.nextEvent) {
            // The engine answers in cycles counted across resets, so cycleBase is subtracted to
            // get back to this clock. An answer at or before the base becomes the next cycle.
            const uint64_t answer = engine.nextEvent(engine.context);
            if (answer != none)
                next = std::min(next, answer > cycleBase ? answer - cycleBase : now + 1);
        }
    } else {
        // The built-in model is visited at the end of its 256-sample block: at position 200, 56
        // samples remain, which is 43008 cycles after lastSampleCycle.
        next = std::min(next, lastSampleCycle + (256 - soundBlockPosition) * cyclesPerSample);
    }
    return next;
}

// Runs one register state until it halts, asks to yield, fails to step or uses up its budget, and
// returns the instructions executed. The same loop serves threads and guest calls. `innermost`
// names the state now running, which callGuest needs to place deep stacks, and the destructor puts
// the outer one back even if something throws.
uint32_t IopEmulator::Impl::runCpu(IopCpuState& state, uint32_t budget) {
    IopCpuState* const previous = innermost;
    innermost = &state;
    const uint64_t start = instructions;
    struct Restore {
        IopCpuState*& slot;
        IopCpuState* value;
        ~Restore() { slot = value; }
    } restore{innermost, previous};
    if (!state.halted) {
        while (!state.yieldRequested && instructions - start < budget) {
            // The decoded run goes first; when it executes nothing, a single step handles whatever
            // stopped it, such as an interrupt or an import stub.
            if (runDecoded(state, budget - (instructions - start)) == 0 && !stepCpu(state))
                break;
            // The two flags are tested because a handler or callback started from here runs
            // through this same loop; without them it would start delivery again from inside
            // itself.
            if (!firingEvents && now >= earliestEvent)
                fireDueEvents();
            if (!runningDeferred && !deferred.empty())
                runDeferredCalls();
            if (state.halted)
                break;
        }
    }
    return static_cast<uint32_t>(instructions - start);
}

// Runs many instructions at once and returns 0 when the caller has to take a single step instead.
// An instruction costs one cycle, so a distance in cycles serves directly as an instruction limit:
// with an event 40 cycles away and a budget of 256, at most 40 are run.
uint32_t IopEmulator::Impl::runDecoded(IopCpuState& state, uint64_t budget) {
    if (!iopSettings().decodeCache || state.halted || interruptDeliverable(state))
        return 0;
    // The run ends where a step would first have something else to do: a
    // scheduled event or a deferred call falling due.
    uint64_t limit = std::min<uint64_t>(budget, 1u << 30);
    if (!firingEvents)
        limit = std::min(limit, earliestEvent > now ? earliestEvent - now : 0);
    if (!runningDeferred && !deferred.empty()) {
        const uint64_t due = deferred.begin()->first;
        limit = std::min(limit, due > now ? due - now : 0);
    }
    const uint32_t ran = interpreter.run(state, static_cast<uint32_t>(limit));
    instructions += ran;
    now += ran;
    return ran;
}

// Executes one instruction or one whole import call. The result is false when the current turn
// should stop, which covers a halt but also a confirmed poll loop, where the state is left ready
// to continue.
bool IopEmulator::Impl::stepCpu(IopCpuState& state) {
    if (state.halted)
        return false;
    const uint32_t pc = state.pc;
    // These two addresses mark the end of a thread or of a guest call and are not code to run, so
    // they are tested before the RAM check and the fetch.
    if (pc == iopThreadExitAddress || pc == iopCallReturnAddress) {
        state.halted = 1;
        return false;
    }
    const uint32_t phys = iopPhys(pc);
    if (phys >= iopRamBytes) {
        char text[64];
        std::snprintf(text, sizeof text, "[IOP] execution outside RAM pc=0x%x", pc);
        host.log(3, text);
        state.halted = 1;
        return false;
    }
    if (interruptDeliverable(state)) {
        // Bit 10 of Cause is the hardware interrupt line; it is set before the exception is raised
        // so that a guest handler reading Cause finds the source.
        state.cop0[iopCop0Cause] |= 1u << 10;
        interpreter.raiseException(state, iopExcInterrupt, pc, state.inDelaySlot != 0);
        // The poll-loop detector compares this count between passes; a change means other code was
        // entered and the pass cannot be treated as a plain repetition.
        ++controlTransfers;
        return exceptionHandled(state, pc);
    }
    if (pc & 3) {
        // The fetch itself faults: a jump to an address that is not a word.
        interpreter.raiseException(state, iopExcAddressLoad, pc, state.inDelaySlot != 0, &pc);
        return exceptionHandled(state, pc);
    }
    const uint32_t word = interpreter.fetch(pc);
    // This word is jr ra, the instruction an import stub starts with. An ordinary function return
    // has it too, so the registry decides, and when it finds no stub the word is executed
    // normally.
    if (word == 0x03E00008) {
        const IopImportResolution import = libraries.resolveImportStub(pc);
        if (import.found) {
            const bool threadState = currentThread && &currentThread->cpu == &state;
            // The loop is tested before the import runs. On true the pc still points at the stub,
            // which is the state fastForwardPollLoop later compares.
            if (iopSettings().pollSkip && threadState && checkPollLoop(import, state))
                return false;
            // The stub's jr ra would have let a delayed load land first.
            if (state.loadPending) {
                // Register 0 always reads as zero, so a load aimed at it is dropped.
                if (state.loadRegister != 0)
                    state.gpr[state.loadRegister] = state.loadValue;
                state.loadPending = 0;
            }
            const uint32_t result = dispatchImport(import, state);
            ++instructions;
            ++now;
            // If this thread's import has just satisfied a wait, it gives up the rest of its turn
            // and the waiting code resumes without finishing the slice.
            if (watcher.installed && threadState && !watcher.fired && watcherCondition(watcher)) {
                watcher.fired = true;
                state.yieldRequested = 1;
            }
            // The pc already points at a guest export. ra was left alone, so that function returns
            // directly to the stub's caller.
            if (result == iopDispatchJump)
                return true;
            state.pc = state.gpr[iopRegRa];
            state.inDelaySlot = 0;
            return state.halted == 0;
        }
    }
    const bool going = interpreter.execute(state, word);
    // An instruction may have touched a device register and queued an interrupt. Its delay is
    // counted from this instruction's own cycle, so the queue is emptied before the clock moves.
    collectHardwareEvents();
    ++instructions;
    ++now;
    if (state.exceptionRaised)
        return exceptionHandled(state, pc);
    return going;
}

// Decides whether execution can go on after raiseException has moved the pc to the vector, and
// returns what stepCpu should return.
bool IopEmulator::Impl::exceptionHandled(IopCpuState& state, uint32_t pc) {
    // Nothing in this system installs guest exception handlers; code entered
    // at an empty vector would run whatever follows it in RAM.
    const uint32_t vector = iopPhys(state.pc);
    if (vector + 4 <= iopRamBytes && memory.isRangeWritten(vector, 4))
        return state.halted == 0;
    state.halted = 1;
    const uint64_t k = ++guestExceptions;
    // The first 16 exceptions are logged and then one in 1024, so a guest that keeps failing does
    // not flood the log.
    if (k <= 16 || k % 1024 == 0) {
        // Bits 2 to 6 of Cause hold the exception code.
        const uint32_t code = (state.cop0[iopCop0Cause] >> 2) & 31;
        char text[128];
        int n = std::snprintf(text, sizeof text, "[IOP] guest exception code=%u pc=0x%x", code, pc);
        if (code == iopExcAddressLoad || code == iopExcAddressStore)
            n += std::snprintf(text + n, sizeof text - n, " bad=0x%x", state.cop0[iopCop0BadVAddr]);
        std::snprintf(text + n, sizeof text - n, " (#%llu)", static_cast<unsigned long long>(k));
        host.log(3, text);
    }
    return false;
}

// Runs a guest function to completion on a fresh register state and returns its v0. The caller's
// registers are untouched, so it can be used from the middle of an import. `faulted`, if given, is
// written on every call and separates a guest exception from a function that itself returned -1.
int32_t IopEmulator::Impl::callGuest(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2,
                                     uint32_t a3, uint32_t gp, uint32_t budget, bool* faulted) {
    const uint32_t depth = callDepth;
    struct Depth {
        uint32_t& slot;
        uint32_t value;
        ~Depth() { slot = value; }
    } restoreDepth{callDepth, depth};
    callDepth = depth + 1;
    ++controlTransfers;
    IopCpuState state;
    state.pc = entry;
    state.gpr[4] = a0;
    state.gpr[5] = a1;
    state.gpr[6] = a2;
    state.gpr[7] = a3;
    state.gpr[iopRegGp] = gp;
    // Returning to this address makes stepCpu halt the state, which is how the end of the call is
    // recognised.
    state.gpr[iopRegRa] = iopCallReturnAddress;
    // Nested calls must not share a stack. Depths 0 to 6 get fixed tops 0x2000 apart, so depth 2
    // starts at 0x1FBEE0. Deeper calls go 64 bytes below the stack pointer of the code they
    // interrupt, rounded down to 16, while that pointer is above 0x1F0040; otherwise a fixed top
    // is used.
    if (depth <= 6)
        state.gpr[iopRegSp] = 0x1FFEE0 - depth * 0x2000;
    else if (innermost && innermost->gpr[iopRegSp] > 0x1F0040)
        state.gpr[iopRegSp] = (innermost->gpr[iopRegSp] - 64) & ~15u;
    else
        state.gpr[iopRegSp] = 0x1EFFE0;
    const uint32_t ran = runCpu(state, budget);
    if (depth == 0 && iopSettings().perfLog)
        perf.outsideInstructions += ran;
    // Any other pc means the function did not return normally: its budget ran out, it yielded or
    // it halted on the way. The v0 returned is then whatever the register held at that point,
    // except after an exception.
    if (state.pc != iopCallReturnAddress) {
        ProcessCounters& c = counters();
        c.cutoffs += 1;
        c.cutoffEntry = entry;
        c.cutoffPc = state.pc;
    }
    // A call stopped by a guest exception has no result; -1 is the kernel's
    // failure answer, which every caller already treats as one.
    const bool exception = state.halted && state.exceptionRaised;
    if (faulted)
        *faulted = exception;
    if (exception)
        return -1;
    return static_cast<int32_t>(state.gpr[iopRegV0]);
}

int32_t IopEmulator::Impl::call(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                uint32_t gp) {
    return callGuest(entry, a0, a1, a2, a3, gp, defaultBudget);
}

int32_t IopEmulator::Impl::callWithBudget(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2,
                                          uint32_t a3, uint32_t gp, uint32_t budget) {
    return callGuest(entry, a0, a1, a2, a3, gp, budget);
}

// Moves interrupts queued by the memory into the table of due events.
void IopEmulator::Impl::collectHardwareEvents() {
    if (!memory.hasQueuedInterrupts())
        return;
    while (const auto event = memory.takeInterrupt()) {
        const uint64_t due = now + event->delay;
        events[static_cast<int32_t>(event->number)] = due;
        earliestEvent = std::min(earliestEvent, due);
    }
}

// Delivers each interrupt whose time has come. Due lines are taken out of the table first and
// raised afterwards, because a handler may run guest code that adds events and would disturb the
// iteration.
void IopEmulator::Impl::fireDueEvents() {
    if (firingEvents)
        return;
    struct Flag {
        bool& flag;
        ~Flag() { flag = false; }
    } guard{firingEvents};
    firingEvents = true;
    std::vector<int32_t> due;
    // Rebuilt from the entries that stay, and complete before the first raise, so an event added
    // by a handler can still lower it.
    earliestEvent = none;
    for (auto it = events.begin(); it != events.end();) {
        if (it->second <= now) {
            due.push_back(it->first);
            it = events.erase(it);
        } else {
            earliestEvent = std::min(earliestEvent, it->second);
            ++it;
        }
    }
    for (int32_t line : due)
        interrupts.raise(line, *this);
}

// Runs guest callbacks whose time has come, earliest first. They are removed before the first one
// is called; a callback that schedules another therefore leaves it for a later pass, even if it is
// already due.
void IopEmulator::Impl::runDeferredCalls() {
    if (runningDeferred)
        return;
    struct Flag {
        bool& flag;
        ~Flag() { flag = false; }
    } guard{runningDeferred};
    runningDeferred = true;
    std::vector<IopDeferredCall> due;
    while (!deferred.empty() && deferred.begin()->first <= now) {
        due.push_back(deferred.begin()->second);
        deferred.erase(deferred.begin());
    }
    for (const IopDeferredCall& c : due)
        if (c.function != 0)
            callGuest(c.function, c.argument, 0, 0, 0, c.gp, callbackBudget);
}

void IopEmulator::Impl::scheduleDeferredCall(uint64_t due, const IopDeferredCall& c) {
    deferred.emplace(due, c);
}

// Brings sound production up to the current cycle, from the external engine if one is active and
// from the built-in model otherwise.
void IopEmulator::Impl::produceSound() {
    auto hand = [this] {
        // Audio goes to the host in lots of at least 1024 values; the length passed is half of
        // that because it counts pairs. Smaller amounts wait in the buffer.
        if (soundBuffer.size() >= 1024) {
            host.submitAudio(soundBuffer.data(), soundBuffer.size() / 2);
            soundBuffer.clear();
        }
    };
    if (spu2EngineActive()) {
        memory.syncSpu2Engine(soundBuffer);
        hand();
        return;
    }
    while (now - lastSampleCycle >= cyclesPerSample) {
        // A step never crosses the end of a 256-sample block: at position 250 with 20 samples owed
        // it makes 6, then 14. Interrupts raised by the first part are thus collected and
        // delivered before the next block begins.
        const uint64_t k =
            std::min<uint64_t>(256 - soundBlockPosition, (now - lastSampleCycle) / cyclesPerSample);
        memory.stepSpu2Model(static_cast<uint32_t>(k), soundBuffer);
        soundBlockPosition = static_cast<uint32_t>((soundBlockPosition + k) % 256);
        // Only whole samples are accounted for; leftover cycles stay in the difference and count
        // toward the next call.
        lastSampleCycle += k * cyclesPerSample;
        collectHardwareEvents();
        fireDueEvents();
        hand();
    }
}

// ---- Import dispatch ------------------------------------------------------------

uint32_t IopEmulator::Impl::dispatchImport(const IopImportResolution& import, IopCpuState& state) {
    // Sends an import call to the host library that serves it. A host library that declines an
    // index falls through to a guest export with the same name and index, except for those ending
    // in stopWith2, which are answered by the host alone. The order matters for the wait check,
    // which has to precede the thread, semaphore and event-flag calls.
    const IopSettings& settings = iopSettings();
    const std::string& library = import.library;
    const uint32_t index = import.index;
    if (settings.perfLog)
        perf.imports[{library, index}] += 1;
    const uint32_t ra = state.gpr[iopRegRa];
    // The filters work together: return address, start cycle, library and a line limit shared by
    // the whole process.
    if (ra >= settings.traceLow && ra <= settings.traceHigh && now >= settings.traceFrom &&
        (settings.traceLibrary.empty() || iopLibraryNameIs(library, settings.traceLibrary)) &&
        counters().traceLines.load() < settings.traceLimit) {
        counters().traceLines += 1;
        log::print(log::blocks::iopImport,
                   "%s#%u ra=0x%x a0=0x%x a1=0x%x a2=0x%x a3=0x%x thread=%d "
                   "cyc=%llu\n",
                   library.c_str(), index, ra, state.gpr[4], state.gpr[5], state.gpr[6],
                   state.gpr[7], threadman.current() ? 1 : 0, static_cast<unsigned long long>(now));
    }
    uint32_t& v0 = state.gpr[iopRegV0];
    auto stopWith2 = [&v0] {
        v0 = 0;
        return iopDispatchNotHandled;
    };
    auto is = [&library](std::string_view name) { return iopLibraryNameIs(library, name); };

    if (is("sysmem") && sysmem.dispatchImport(index, state))
        return iopDispatchHandled;
    if (is("cdvdman") && cdvdman.dispatchImport(index, state)) {
        const IopCdCallback callback = cdvdman.takeCallback();
        if (callback.pending)
            scheduleDeferredCall(now + 128, {callback.function, callback.gp, callback.reason});
        return iopDispatchHandled;
    }
    if (is("loadcore") && loadcore.dispatchImport(index, state))
        return iopDispatchHandled;
    // Code running in a guest call without a current thread, such as a module's start routine, has
    // no thread that could be put to sleep. The wait is played out here first, and the normal
    // dispatch below then finds the condition met or the wait given up.
    if (!threadman.current() && callDepth > 0)
        waitOutsideThread(library, index, state);
    if (is("thbase") || is("threadman"))
        return threadman.dispatchThbase(index, state, now) ? iopDispatchHandled : stopWith2();
    if (is("thsemap"))
        return threadman.dispatchThsemap(index, state) ? iopDispatchHandled : stopWith2();
    if (is("thevent"))
        return threadman.dispatchThevent(index, state) ? iopDispatchHandled : stopWith2();
    if (is("sifcmd"))
        return sif.dispatchSifcmd(index, state) ? iopDispatchHandled : stopWith2();
    if (is("intrman") && interrupts.dispatchImport(index, state, *this))
        return iopDispatchHandled;
    if (is("secrman") && index >= 4 && index <= 7) {
        v0 = index == 6 ? 1 : 0;
        return iopDispatchHandled;
    }
    if (is("modload") && index == 13) {
        v0 = 0;
        return iopDispatchHandled;
    }
    if (is("ioman") && ioman.dispatchImport(index, state, *this))
        return iopDispatchHandled;
    if (is("sifman")) {
        if (index == 32) {
            // Index 32 is index 7 with a completion callback. Its address and argument are picked
            // up before the transfer call, and the callback is scheduled only when that call left
            // a nonzero v0.
            const uint32_t callback = state.gpr[6];
            const uint32_t argument = state.gpr[7];
            sif.dispatchSifman(7, state);
            if (v0 != 0 && callback != 0)
                scheduleDeferredCall(now + 128, {callback, state.gpr[iopRegGp], argument});
            v0 = 0;
            return iopDispatchHandled;
        }
        return sif.dispatchSifman(index, state) ? iopDispatchHandled : stopWith2();
    }
    if (is("vblank") && vblank.dispatchImport(index, state, now))
        return iopDispatchHandled;
    if (is("timrman") && timers.dispatchImport(index, state, now))
        return iopDispatchHandled;
    if (is("dmacman") && dmacman.dispatchImport(index, state)) {
        // An import does not pass through the collection stepCpu makes after ordinary
        // instructions, so interrupts queued by DMA register writes are picked up here.
        collectHardwareEvents();
        return iopDispatchHandled;
    }
    if (is("stdio") && stdio.dispatchImport(index, state))
        return iopDispatchHandled;
    if (is("sysclib"))
        return sysclib.dispatchImport(index, state) ? iopDispatchHandled : stopWith2();
    if (is("heaplib") && heaplib.dispatchImport(index, state))
        return iopDispatchHandled;

    // A loaded guest module may export the function. Its address becomes the pc, and the result
    // tells stepCpu not to perform the return to ra itself.
    const uint32_t exported = libraries.exportAddress(
        library, static_cast<uint16_t>(index), IopLibraryRegistry::sameMajorFlag | import.version);
    if (exported != 0) {
        state.pc = exported;
        state.inDelaySlot = 0;
        return iopDispatchJump;
    }
    char text[160];
    std::snprintf(text, sizeof text, "[IOP] unhandled import %s:%u version=0x%x pc=0x%x",
                  library.c_str(), index, import.version, state.pc);
    host.log(2, text);
    // The guest carries on after an unknown import and sees 0 as its result.
    v0 = 0;
    return iopDispatchNotHandled;
}

// ---- Waits ------------------------------------------------------------------------

void IopEmulator::Impl::excuseWait(uint64_t start) {
    // Cycles up to sliceEnd were already credited to eeTarget by advanceEeCycles; only those
    // beyond are excused. With start 1000, sliceEnd 1500 and now 4000 that is 2500, which keeps
    // the wait from counting as run-ahead.
    const uint64_t from = std::max(start, sliceEnd);
    if (now > from) {
        excusedTotal += now - from;
        eeTarget += now - from;
    }
}

// Tests whether the call a watcher describes could complete now, without changing anything. A
// missing object counts as met, so the wait ends and the real dispatch gives the answer.
bool IopEmulator::Impl::watcherCondition(const Watcher& w) const {
    const std::string& library = *w.library;
    if (iopLibraryNameIs(library, "thevent") && w.index == 10) {
        const IopEventFlagRecord* flag = threadman.findEventFlag(static_cast<int32_t>(w.a0));
        if (!flag || w.a1 == 0)
            return true;
        // Bit 0 of a2 selects "any bit" over "all bits": with flag bits 0101 and a request for
        // 0110, the first is met and the second is not.
        return (w.a2 & 1) ? (flag->bits & w.a1) != 0 : (flag->bits & w.a1) == w.a1;
    }
    if (iopLibraryNameIs(library, "thsemap") && w.index == 8) {
        const IopSemaRecord* sema = threadman.findSema(static_cast<int32_t>(w.a0));
        return !sema || sema->count > 0;
    }
    return now >= w.deadline;
}

void IopEmulator::Impl::waitOutsideThread(const std::string& library, uint32_t index,
                                          IopCpuState& state) {
    // Delays, event-flag waits and semaphore waits are the calls played out here; the rest return
    // at once.
    const bool isDelay =
        (iopLibraryNameIs(library, "thbase") || iopLibraryNameIs(library, "threadman")) &&
        index == 33;
    const bool isFlag = iopLibraryNameIs(library, "thevent") && index == 10;
    const bool isSema = iopLibraryNameIs(library, "thsemap") && index == 8;
    if (!isDelay && !isFlag && !isSema)
        return;
    const IopSettings& settings = iopSettings();
    const uint64_t keptInstructions = instructions;
    const uint64_t start = now;
    // No wait lasts beyond one second of IOP time, so a condition that never comes true cannot
    // hang the host.
    const uint64_t hardDeadline = start + iopCyclesPerSecond;
    Watcher condition;
    // Only the address of the caller's string is kept. The Restore object below takes the watcher
    // down before this function returns, so the pointer does not outlive the string.
    condition.library = &library;
    condition.index = index;
    condition.a0 = state.gpr[4];
    condition.a1 = state.gpr[5];
    condition.a2 = state.gpr[6];
    // Converts microseconds to cycles, rounding up so that a delay is not cut short: 1 microsecond
    // is 36.864 cycles and becomes 37. The 64-bit product has room for any 32-bit argument.
    condition.deadline = start + (uint64_t{state.gpr[4]} * iopCyclesPerSecond + 999999) / 1000000;
    const uint32_t depth = ++waitDepth;

    auto line = [&](const char* word) {
        const uint64_t k = ++counters().waitLines;
        // After the first 64 lines only every 256th is printed; the number shown still counts them
        // all.
        if (k > 64 && k % 256 != 0)
            return;
        log::print(log::blocks::iopWait,
                   "#%llu %s %s#%u id=%u a1=0x%x a2=0x%x pc=0x%x depth=%u "
                   "elapsed_us=%llu ready=%d\n",
                   static_cast<unsigned long long>(k), word, library.c_str(), index, condition.a0,
                   condition.a1, condition.a2, state.pc, depth,
                   static_cast<unsigned long long>((now - start) * 1000000 / iopCyclesPerSecond),
                   watcherCondition(condition) ? 1 : 0);
    };
    if (depth > 1)
        line("nested");

    // Waits can nest, since the threads run below may bring in guest code that waits too. The
    // outer watcher is saved and put back on the way out.
    const Watcher previousWatcher = watcher;
    struct Restore {
        IopEmulator::Impl& self;
        Watcher saved;
        uint64_t keptInstructions;
        ~Restore() {
            --waitDepth;
            // runCpu measures a budget as a difference of this counter. Without the restore,
            // instructions run by other threads during the wait would use up the budget of the
            // code that is waiting.
            self.instructions = keptInstructions;
            self.watcher = saved;
        }
    } restore{*this, previousWatcher, keptInstructions};
    // With the watcher installed, the slice ends at the import that satisfies the wait. Otherwise
    // the condition is looked at only between slices of up to 2048 cycles.
    if (settings.wakePreempt) {
        watcher = condition;
        watcher.installed = true;
        watcher.fired = false;
    }
    {
        IopWaitScope scope(*this, library, index);
        uint64_t reportAt = start + reportEveryCycles;
        while (!watcherCondition(condition) && now < hardDeadline) {
            uint64_t c = waitSlice;
            if (isDelay) {
                // The last slice of a delay is trimmed so that it aims at the deadline instead of
                // overshooting by most of a slice.
                const uint64_t remaining = condition.deadline > now ? condition.deadline - now : 1;
                c = std::min(c, remaining);
            }
            // Cleared before each slice; a mark left from the previous one would make runCycles
            // stop after its first turn.
            watcher.fired = false;
            runCyclesTimed(c);
            if (!isDelay && now >= reportAt) {
                line("still waiting");
                reportAt += reportEveryCycles;
            }
        }
        if (!watcherCondition(condition)) {
            line("gave up");
            // The full thread and timer state is long, so only the first three give-ups in the
            // process print it.
            if (counters().giveUpDumps.fetch_add(1) < 3) {
                log::print(log::blocks::iopWait, "state at give-up:%s\n",
                           threadman.describe().c_str());
                log::print(log::blocks::iopWait, "timers at give-up: %s\n",
                           timers.describe(now).c_str());
            }
        }
    }
}

// Delivers an RPC from the EE after letting guest threads that would have gone first catch up.
IopRpcReply IopEmulator::Impl::callRpc(const IopRpcRequest& request) {
    const int32_t priority = sif.serverPriority(request.sid);
    lastRpcSid = request.sid;
    lastRpcFunction = request.function;
    {
        IopWaitScope scope(*this, "rpc-prewait", 0);
        const uint64_t deadline = now + iopCyclesPerSecond;
        // Runs on while a resume-first thread is ready, or one that ranks at least as high as the
        // server, for one second of IOP time at most. A negative priority leaves only the first
        // test. The scope closes before delivery, so just this preliminary run is excused.
        while (now < deadline &&
               (threadman.hasReadyResumeFirst() ||
                (priority >= 0 && threadman.hasReadyAtLeast(static_cast<uint32_t>(priority)))))
            runCyclesTimed(waitSlice);
    }
    return sif.deliverRpc(request, *this);
}

// ---- Module loading -------------------------------------------------------------

IrxLoadResult IopEmulator::Impl::loadModuleFile(std::string_view path, const void* arguments,
                                                int32_t argumentLength) {
    // Guest time spent while loading is excused as a wait, since the EE did not grant it. The
    // scope covers the start routine too, because loadIrxImage is called inside it.
    IopWaitScope scope(*this, "load", 0);
    const std::optional<std::vector<uint8_t>> bytes = readModuleFile(host, path);
    if (!bytes) {
        host.log(2, "[IOP] failed to open IRX '" + std::string(path) + "'");
        return {1, -1, -1};
    }
    return loadIrxImage(path, *bytes, arguments, argumentLength);
}

IrxLoadResult IopEmulator::Impl::loadModuleFromMemory(uint32_t address, const void* arguments,
                                                      int32_t argumentLength) {
    IopWaitScope scope(*this, "load-buffer", 0);
    // The address alone does not say which processor's memory holds the image, so IOP memory is
    // tried first and EE memory second.
    std::optional<std::vector<uint8_t>> bytes = readElfFromIop(memory, address);
    if (!bytes)
        bytes = readElfFromEe(host, address);
    char name[32];
    std::snprintf(name, sizeof name, "0x%x", address);
    if (!bytes) {
        host.log(2, std::string("[IOP] no ELF image at buffer ") + name + " in IOP or EE memory");
        return {1, -1, -1};
    }
    return loadIrxImage(std::string("buffer@") + name, *bytes, arguments, argumentLength);
}

IrxLoadResult IopEmulator::Impl::loadIrxImage(std::string_view path, std::span<const uint8_t> image,
                                              const void* arguments, int32_t argumentLength) {
    // This value is returned for each rejection: -1 stands in the places that hold the module id
    // and the start result on success.
    IrxLoadResult result{1, -1, -1};
    const IrxPlacement placed = placeIrx(image, memory);
    if (placed.status == irxNotMips) {
        std::string line = "[IOP] rejected invalid/non-MIPS IRX ELF";
        if (placed.reason)
            line += std::string(" (") + placed.reason + ")";
        host.log(3, line);
        return result;
    }
    if (placed.status == irxNoRoom) {
        host.log(3, "[IOP] module arena exhausted");
        return result;
    }
    if (placed.status != irxPlaced) {
        host.log(3, std::string("[IOP] rejected IRX '") + std::string(path) +
                        "': " + (placed.reason ? placed.reason : "it does not fit"));
        return result;
    }
    if (!placed.relocationsOk)
        host.log(2, "[IOP] one or more IRX relocations were unsupported");
    // Lookups cached for import stubs may date from earlier contents of the RAM that the new image
    // now occupies.
    libraries.clearImportCache();
    const int32_t id = nextModuleId++;
    IrxModuleRecord record;
    record.id = id;
    record.path = std::string(path);
    record.name = irxModuleName(path);
    record.base = placed.base;
    record.size = placed.size;
    record.entry = placed.entry;
    record.gp = placed.gp;
    record.ownsBlock = placed.ownsBlock;

    // The block is built twice. The first pass, for address 0, gives its size; the second uses the
    // address the allocator returned, because the argument pointers inside depend on it. If no
    // memory is left, the module starts with argc and argv zero.
    const IopArgumentBlock measured = buildArgumentBlock(record.name, arguments, argumentLength, 0);
    const uint32_t block = memory.allocate(static_cast<uint32_t>(measured.bytes.size()), 16);
    uint32_t argc = 0, argv = 0;
    if (block != 0) {
        const IopArgumentBlock built =
            buildArgumentBlock(record.name, arguments, argumentLength, block);
        memory.writeBlock(block, built.bytes.data(), built.bytes.size());
        argc = built.argc;
        argv = block;
    }
    bool faulted = false;
    const int32_t start =
        callGuest(record.entry, argc, argv, 0, 0, record.gp, defaultBudget, &faulted);
    if (block != 0)
        memory.free(block);
    record.resident = start == 0 || start == 2;
    // The record has to be in the table before the fault check, since stopModule finds the module
    // by its id.
    modules[id] = record;
    if (faulted) {
        // A module that never finished starting would serve the libraries,
        // servers and threads it had made so far in a half-made state.
        stopModule(id, nullptr);
        host.log(3, std::string("[IOP] rejected IRX '") + std::string(path) +
                        "': its start ended in a guest exception");
        return result;
    }
    result = {1, id, start};

    char text[160];
    std::snprintf(text, sizeof text, "[IOP] loaded IRX id=%d entry=0x%x base=0x%x start=%d", id,
                  record.entry, record.base, start);
    std::string line = text;
    const std::string exported = moduleExportName(record, memory);
    if (!exported.empty())
        line += " exports=" + exported;
    // The arguments are strings separated by NUL bytes; these become spaces so that the log shows
    // them on one line.
    if (measured.argc > 1) {
        std::string shown(static_cast<const char*>(arguments), static_cast<size_t>(argumentLength));
        std::replace(shown.begin(), shown.end(), '\0', ' ');
        line += " args=\"" + shown + "\"";
    }
    host.log(1, line);
    return result;
}

// Removes a module and what it registered without running any guest code, so the reported result
// is 0. An unknown id returns false and leaves `out` untouched.
bool IopEmulator::Impl::stopModule(int32_t id, int32_t* out) {
    const auto it = modules.find(id);
    if (it == modules.end())
        return false;
    const IrxModuleRecord record = it->second;
    // Threads, servers and libraries are matched by address range and must go before the block is
    // freed; otherwise they could still lead into RAM that has been handed to someone else.
    threadman.deleteThreadsInRange(record.base, record.size);
    sif.dropServersInRange(record.base, record.size);
    libraries.removeLibrariesInRange(record.base, record.size);
    // A module whose record does not own its block leaves the memory to its owner.
    if (record.ownsBlock)
        memory.free(record.base);
    modules.erase(it);
    threadman.reapDeleted();
    if (out)
        *out = 0;
    return true;
}

int32_t IopEmulator::Impl::moduleIdAt(uint32_t address) const {
    const uint32_t phys = iopPhys(address);
    for (const auto& [id, record] : modules)
        if (phys >= record.base && phys - record.base < record.size)
            return id;
    return -1;
}

// ---- Poll-loop detector ---------------------------------------------------------

void IopEmulator::Impl::armPollLoop(int32_t thread, const IopCpuState& state) {
    // Takes a snapshot of the thread at an event-flag call and starts logging RAM writes. Later
    // passes are compared with it; thread id 0 in this record means that nothing is being
    // observed.
    poll.thread = thread;
    poll.pc = state.pc;
    poll.ra = state.gpr[iopRegRa];
    poll.sp = state.gpr[iopRegSp];
    poll.iterations = 0;
    poll.mismatches = 0;
    poll.state = state;
    threadman.stateSignature(poll.signature);
    poll.slowAccesses = memory.hardwareAccessCount();
    poll.controlTransfers = controlTransfers;
    poll.confirmed = false;
    poll.currentLog.clear();
    poll.previousLog.clear();
    memory.startWriteLog();
}

void IopEmulator::Impl::disarmPollLoop() {
    if (poll.thread == 0 && !poll.confirmed)
        return;
    memory.stopWriteLog();
    poll.thread = 0;
    poll.iterations = 0;
    poll.confirmed = false;
    poll.currentLog.clear();
    poll.previousLog.clear();
}

// Detects a thread that keeps polling an event flag without any effect. The first visit arms the
// detector, the second must match the snapshot and saves its write log, and a third with the same
// log confirms the loop. True tells stepCpu to stop before the import runs.
bool IopEmulator::Impl::checkPollLoop(const IopImportResolution& import, IopCpuState& state) {
    const bool trigger = import.library == "thevent" && (import.index == 6 || import.index == 8 ||
                                                         import.index == 11 || import.index == 13);
    if (!trigger) {
        disarmPollLoop();
        return false;
    }
    const int32_t t = currentThread->id;
    // A different thread, an intervening guest call or interrupt, or an already confirmed loop
    // makes the old snapshot useless, so observation starts afresh.
    if (!poll.confirmed && poll.thread == t && controlTransfers == poll.controlTransfers) {
        if (state.pc == poll.pc && state.gpr[iopRegRa] == poll.ra &&
            state.gpr[iopRegSp] == poll.sp) {
            threadman.stateSignature(latestSignature);
            // Registers, kernel state and hardware access count must all equal the snapshot. A
            // loop that counts in a register or reads a device is making progress of its own and
            // is never skipped.
            if (sameState(state, poll.state) && latestSignature == poll.signature &&
                memory.hardwareAccessCount() == poll.slowAccesses && !memory.writeLogOverflow()) {
                poll.currentLog = memory.writeLog();
                if (poll.iterations >= 1 && poll.currentLog == poll.previousLog) {
                    poll.confirmed = true;
                    // While the loop is parked, a change in this count reveals that someone wrote
                    // RAM it might be reading.
                    poll.writeCountAtConfirm = memory.ramWriteCount();
                    memory.stopWriteLog();
                    counters().confirmedPollLoops += 1;
                    return true;
                }
                poll.mismatches = 0;
                ++poll.iterations;
                poll.previousLog = poll.currentLog;
                poll.currentLog.clear();
                memory.startWriteLog();
                return false;
            }
            armPollLoop(t, state);
            return false;
        }
        // The loop body may contain other event-flag calls at other addresses. Sixteen visits that
        // do not match are tolerated; the next one moves the observation to the current call.
        if (++poll.mismatches <= 16)
            return false;
        armPollLoop(t, state);
        return false;
    }
    armPollLoop(t, state);
    return false;
}

// Skips the idle passes of a confirmed loop. If nothing it could notice has changed, running it
// would only repeat the last pass, so the clock moves to the next event and the thread is treated
// as having had its turn. Otherwise the detector is disarmed and the thread runs normally.
bool IopEmulator::Impl::fastForwardPollLoop(IopThreadRecord& thread, uint64_t target) {
    if (!iopSettings().pollSkip)
        return false;
    if (poll.confirmed) {
        if (thread.id == poll.thread && memory.ramWriteCount() == poll.writeCountAtConfirm &&
            controlTransfers == poll.controlTransfers && sameState(thread.cpu, poll.state) &&
            !interruptDeliverable(thread.cpu)) {
            threadman.stateSignature(latestSignature);
            if (latestSignature == poll.signature) {
                const uint64_t t0 = now;
                // The jump is at least one cycle, and nextEventCycle keeps it from going past the
                // target when the target is still ahead.
                now = std::max(now + 1, nextEventCycle(target));
                counters().pollSkips += 1;
                counters().pollSkippedCycles += now - t0;
                threadman.endSlice(thread, iopThreadExitAddress);
                return true;
            }
        }
        disarmPollLoop();
        return false;
    }
    // Another thread being picked breaks the repetition that was under observation.
    if (poll.thread != 0 && poll.thread != thread.id)
        disarmPollLoop();
    return false;
}

// ---- Diagnostics ------------------------------------------------------------------

std::string IopEmulator::Impl::describe() const {
    return threadman.describe();
}

// Writes one line covering the time since the last report. Rates come from process-wide counters
// minus the values saved last time, while the thread and import lists belong to this emulator. The
// excused, repaid and forgiven times are running totals.
void IopEmulator::Impl::writePerfReport() {
    const uint64_t nowNs = hostNanoseconds();
    const double seconds = static_cast<double>(nowNs - perf.lastReportNs) / 1e9;
    if (seconds <= 0)
        return;
    ProcessCounters& c = counters();
    const uint64_t totalCycles = c.cycles.load(), totalInstructions = c.instructions.load();
    const uint64_t totalNs = c.hostNs.load(), totalSlices = c.slices.load();
    const uint64_t totalSkips = c.pollSkips.load(), totalSkipped = c.pollSkippedCycles.load();
    const double cycles = static_cast<double>(totalCycles - perf.cycles);
    const double instr = static_cast<double>(totalInstructions - perf.instructions);
    const double skipped = static_cast<double>(totalSkipped - perf.skippedCycles);
    std::string line;
    char buffer[512];
    // Idle jumps advance cycles but not instructions, so busy is their ratio: 3 million
    // instructions in 12 million cycles make 25%. The run-ahead is converted through a signed type
    // because the IOP may also be behind, which shows as a negative time.
    std::snprintf(
        buffer, sizeof buffer,
        "host_share=%.1f%% iop_mhz=%.2f instr_mips=%.2f busy=%.1f%% calls/s=%.0f "
        "outside_instr=%llu ahead_ms=%.1f excused_ms=%.1f payback=%s repaid_ms=%.1f "
        "forgiven_ms=%.1f poll_skip=%s skips/s=%.0f skipped=%.1f%% confirmed=%llu",
        static_cast<double>(totalNs - perf.hostNs) * 100.0 / (seconds * 1e9),
        cycles / seconds / 1e6, instr / seconds / 1e6, cycles > 0 ? instr * 100.0 / cycles : 0.0,
        static_cast<double>(totalSlices - perf.slices) / seconds,
        static_cast<unsigned long long>(perf.outsideInstructions),
        milliseconds(static_cast<double>(static_cast<int64_t>(now - eeTarget))),
        milliseconds(static_cast<double>(excusedTotal)), iopSettings().payback ? "on" : "off",
        milliseconds(static_cast<double>(repaidTotal)),
        milliseconds(static_cast<double>(forgivenTotal)), iopSettings().pollSkip ? "on" : "off",
        static_cast<double>(totalSkips - perf.skips) / seconds,
        cycles > 0 ? skipped * 100.0 / cycles : 0.0,
        static_cast<unsigned long long>(c.confirmedPollLoops.load()));
    line += buffer;
    // These entries point into perf.threads, so that map may be cleared only after the line has
    // been built.
    std::vector<std::pair<int32_t, const ThreadStats*>> threads;
    for (const auto& [id, stats] : perf.threads)
        threads.emplace_back(id, &stats);
    // Busiest threads come first, and the higher id wins a tie, which keeps the choice of the top
    // four predictable.
    std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) {
        if (a.second->instructions != b.second->instructions)
            return a.second->instructions > b.second->instructions;
        return a.first > b.first;
    });
    for (size_t i = 0; i < threads.size() && i < 4; ++i) {
        const ThreadStats& s = *threads[i].second;
        std::snprintf(buffer, sizeof buffer, " | thread %d entry=0x%x instr=%llu slices=%llu pcs",
                      threads[i].first, s.entry, static_cast<unsigned long long>(s.instructions),
                      static_cast<unsigned long long>(s.turns));
        line += buffer;
        std::vector<std::pair<uint32_t, uint64_t>> blocks(s.blocks.begin(), s.blocks.end());
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        for (size_t j = 0; j < blocks.size() && j < 4; ++j) {
            std::snprintf(buffer, sizeof buffer, " 0x%xx%llu", blocks[j].first,
                          static_cast<unsigned long long>(blocks[j].second));
            line += buffer;
        }
    }
    line += " | imports";
    std::vector<std::pair<const std::pair<std::string, uint32_t>*, uint64_t>> imports;
    for (const auto& [key, calls] : perf.imports)
        imports.emplace_back(&key, calls);
    std::stable_sort(imports.begin(), imports.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (size_t i = 0; i < imports.size() && i < 8; ++i) {
        std::snprintf(buffer, sizeof buffer, " %s:%ux%llu", imports[i].first->first.c_str(),
                      imports[i].first->second, static_cast<unsigned long long>(imports[i].second));
        line += buffer;
    }
    line.push_back('\n');
    log::put(log::blocks::perfIop, line);
    // The current totals become the baseline for the next report, and the per-period data starts
    // empty.
    perf.lastReportNs = nowNs;
    perf.cycles = totalCycles;
    perf.instructions = totalInstructions;
    perf.hostNs = totalNs;
    perf.slices = totalSlices;
    perf.skips = totalSkips;
    perf.skippedCycles = totalSkipped;
    perf.outsideInstructions = 0;
    perf.threads.clear();
    perf.imports.clear();
}

// ---- The handle -------------------------------------------------------------------

IopEmulator::IopEmulator(IopHost& host) : impl_(std::make_unique<Impl>(host)) {}

// Defined here because unique_ptr needs the complete Impl type to destroy it.
IopEmulator::~IopEmulator() = default;

void IopEmulator::reset() {
    impl_->reset();
}

IopMemory& IopEmulator::memory() {
    return impl_->memory;
}

IrxLoadResult IopEmulator::loadModule(std::string_view path, const void* arguments,
                                      int32_t argumentLength) {
    return impl_->loadModuleFile(path, arguments, argumentLength);
}

IrxLoadResult IopEmulator::loadModuleBuffer(uint32_t imageAddress, const void* arguments,
                                            int32_t argumentLength) {
    return impl_->loadModuleFromMemory(imageAddress, arguments, argumentLength);
}

IopRpcReply IopEmulator::callRpc(const IopRpcRequest& request) {
    return impl_->callRpc(request);
}

bool IopEmulator::stopModule(int32_t id, int32_t* out) {
    return impl_->stopModule(id, out);
}

void IopEmulator::advanceEeCycles(uint64_t eeCycles) {
    impl_->advanceEeCycles(eeCycles);
}

uint64_t IopEmulator::quietEeCycles() {
    return impl_->quietEeCycles();
}

void IopEmulator::sifNotice(const SifDmaNotice&) {}

bool IopEmulator::hasServer(uint32_t sid) const {
    return impl_->sif.hasServer(sid);
}

int32_t IopEmulator::moduleIdAt(uint32_t address) const {
    return impl_->moduleIdAt(address);
}

// Tells whether a guest range lies wholly in IOP RAM. A range may end exactly at the end of RAM,
// and a zero length passes if its address is inside.
bool IopEmulator::isRangeValid(uint32_t address, uint64_t length) const {
    // RAM through kuseg, kseg0 or kseg1 only; no other segment mirrors it.
    const uint32_t segment = address >> 29;
    if (segment != 0 && segment != 4 && segment != 5)
        return false;
    const uint32_t phys = iopPhys(address);
    if (phys >= iopRamBytes)
        return false;
    return uint64_t{phys} + length <= iopRamBytes;
}

bool IopEmulator::readMemory(uint32_t address, void* destination, uint64_t length) {
    // The range test comes first and short-circuits, so the memory is not touched when the range
    // is refused. The write and clear calls below work the same way.
    return isRangeValid(address, length) && impl_->memory.readBlock(address, destination, length);
}

bool IopEmulator::writeMemory(uint32_t address, const void* source, uint64_t length) {
    return isRangeValid(address, length) && impl_->memory.writeBlock(address, source, length);
}

bool IopEmulator::clearMemory(uint32_t address, uint64_t length) {
    return isRangeValid(address, length) && impl_->memory.zeroBlock(address, length);
}

bool IopEmulator::freeMemory(int32_t address) {
    return impl_->memory.free(static_cast<uint32_t>(address));
}

} // namespace detail
} // namespace plexo::iop
