// A running game's status: the block the --seconds watchdog prints, with the
// PLEXO_WATCH words, and the watchdog itself.
#include "veskar2/run_status.h"
#include "veskar2/game_patches.h"
#include "veskar2/iop_reports.h"
#include "veskar2/log_file.h"
#include "veskar2/timeline.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

namespace veskar2 {

namespace {

// A steady clock isn't moved by changes to the system time. Its zero point is arbitrary, so only
// differences between two readings mean anything.
int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep100ms() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The acquire load pairs with the exchange in stopWatchdog, so what that thread wrote before
// raising the flag is visible here.
bool flagSet(const std::atomic<uint8_t>* flag) {
    return flag->load(std::memory_order_acquire) != 0;
}

// Divides the count from eeCyclesGivenToIop to get seconds: 147456000 cycles print as 0.5.
constexpr double iopCyclesPerSecond = 294912000.0;

// What one status report leaves for the next: the last counters, from which rates are worked out,
// and the watch list, which is built once.
struct RunStatusMemory {
    std::mutex lock; // the watchdog is the only caller; the lock keeps tests honest
    bool started = false;
    int64_t previousTime = 0;
    uint64_t previousVblanks = 0;
    uint64_t previousFrames = 0;
    uint64_t previousSlow = 0;
    bool watchBuilt = false;
    std::vector<uint32_t> watch;
    bool watchStarted = false;
    int64_t firstWatchTime = 0;
};

RunStatusMemory& runStatusMemory() {
    static RunStatusMemory memory;
    return memory;
}

} // namespace

// Reads comma-separated hexadecimal words, with or without 0x, and keeps their order and any
// duplicates. "1a2b,,zz,100" gives 0x1a2b and 0x100.
std::vector<std::uint32_t> parseWatchList(const char* value) {
    std::vector<std::uint32_t> list;
    if (value == nullptr) {
        return list;
    }
    const std::string text(value);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        const std::string piece = text.substr(start, comma - start);
        start = comma + 1;
        // Pieces that are empty, not hexadecimal or wider than 32 bits are
        // skipped: a typo in a diagnostic switch must not stop the run.
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(piece.c_str(), &end, 16);
        // The range test matters where unsigned long has 64 bits. The minus sign is tested
        // separately because strtoul accepts "-1" and wraps it to a large number.
        if (end == piece.c_str() || errno == ERANGE || v > 0xFFFFFFFFUL ||
            piece.find('-') != std::string::npos) {
            continue;
        }
        list.push_back(static_cast<std::uint32_t>(v));
    }
    return list;
}

std::vector<std::uint32_t> readWatchList() {
    return parseWatchList(veskar2::env::text("PLEXO_WATCH"));
}

// Each call also moves the baseline for the rates, so an extra caller would shorten the span the
// next report covers. Without a scheduler the vblank count is 0 and the snapshot keeps its
// defaults.
std::string runStatusText(PS2Runtime& runtime) {
    EeScheduler* kernel = eeScheduler(runtime);
    EeStatusSnapshot snapshot;
    uint64_t vblanks = 0;
    if (kernel != nullptr) {
        snapshot = kernel->snapshotThreads();
        vblanks = kernel->vblankCount();
    }
    const FramePacingStats counters = framePacingStats();
    const int64_t now = steadyNanoseconds();

    RunStatusMemory& memory = runStatusMemory();
    std::lock_guard<std::mutex> guard(memory.lock);
    // On the first call the time difference becomes zero, which leaves out the rate line while
    // there is nothing to compare with.
    if (!memory.started) {
        memory.started = true;
        memory.previousTime = now;
    }
    std::ostringstream text;
    const double dt = static_cast<double>(now - memory.previousTime) / 1e9;
    // Very short spans would give jumpy rates. 600 new vblanks over 10 seconds print as 60. The
    // baselines below are updated even when the line is left out.
    if (dt > 0.5) {
        text << log::blocks::veskar2Out.tag
             << "rate vblank/s=" << static_cast<double>(vblanks - memory.previousVblanks) / dt
             << " game_fps=" << static_cast<double>(counters.frames - memory.previousFrames) / dt
             << " slow_frames=" << (counters.slowFrames - memory.previousSlow)
             << " vsync=" << vblanks
             << " game_time=" << static_cast<double>(vblanks) / vblanksPerSecond << '\n';
    }
    memory.previousTime = now;
    memory.previousVblanks = vblanks;
    memory.previousFrames = counters.frames;
    memory.previousSlow = counters.slowFrames;

    text << log::blocks::veskar2Out.tag << "threads running=" << snapshot.currentThreadId;
    for (const EeThreadStatus& t : snapshot.threads) {
        text << " | id=" << t.id << std::hex << " pc=0x" << t.pc << " ra=0x" << t.ra << " entry=0x"
             << t.entry << std::dec << " status=" << static_cast<int>(t.state)
             << " wait=" << static_cast<int>(t.waitKind) << ':' << t.waitId
             << " prio=" << t.priority;
    }
    text << " | sema(id=count/max,waiters):";
    for (const EeSemaphoreStatus& s : snapshot.semaphores) {
        text << ' ' << s.id << '=' << s.count << '/' << s.maxCount << ',' << s.waiterCount;
    }

    // PLEXO_WATCH is read at the first report only; later changes to it have no effect.
    if (!memory.watchBuilt) {
        memory.watchBuilt = true;
        memory.watch = readWatchList();
    }
    if (!memory.watch.empty()) {
        if (!memory.watchStarted) {
            memory.watchStarted = true;
            memory.firstWatchTime = now;
        }
        text << "\n[veskar2] watch host_s="
             << static_cast<double>(now - memory.firstWatchTime) / 1e9
             << " iop_s=" << static_cast<double>(eeCyclesGivenToIop()) / iopCyclesPerSecond
             << " iop_irq(delivered/disabled/nohandler):" << iopIrqSummary()
             << " iop_calls_cut=" << iopGuestCallCutoffSummary();
        const uint8_t* rdram = runtime.memory().rdram();
        for (uint32_t address : memory.watch) {
            uint32_t word = 0;
            if (rdram != nullptr) {
                // The mask keeps the offset inside 32 MB and clears the two lowest bits, so
                // 0x80100007 reads the word at 0x00100004. The output still shows the address as
                // it was given.
                std::memcpy(&word, rdram + (address & 0x1FFFFFCu), sizeof word);
            }
            text << std::hex << " 0x" << address << "=0x" << word << std::dec;
        }
    }
    return text.str();
}

void printRunStatus(PS2Runtime& runtime) {
    const std::string text = runStatusText(runtime);
    log::put(log::blocks::out, text + "\n");
    log::flush(log::Stream::out);
}

// Reports every 10 seconds until the stop flag is raised or the time is up. At the deadline it
// reports once more, asks the runtime to stop and waits; only if the flag stays down does it end
// the process. With 25 seconds, the reports come at about 10, 20 and 25.
void runWatchdog(Watchdog watchdog) {
    const int64_t start = steadyNanoseconds();
    // Widened before the multiplication, since 3 seconds in nanoseconds already exceed 32 bits.
    const int64_t deadline = start + static_cast<int64_t>(watchdog.seconds) * 1000000000;
    int64_t nextReport = start + 10000000000;
    bool deadlineReached = false;
    while (!flagSet(watchdog.stopFlag)) {
        if (steadyNanoseconds() >= deadline) {
            deadlineReached = true;
            break;
        }
        sleep100ms();
        // Looked at again after the nap, so a stop raised meanwhile doesn't lead to one more
        // report.
        if (flagSet(watchdog.stopFlag)) {
            break;
        }
        if (steadyNanoseconds() >= nextReport) {
            printRunStatus(*watchdog.runtime);
            // Advances from the planned time, not from now, so delays don't add up.
            nextReport += 10000000000;
        }
    }
    if (!deadlineReached) {
        return;
    }
    printRunStatus(*watchdog.runtime);
    log::print(log::blocks::veskar2Out, "--seconds %d reached, stopping\n",
               static_cast<int>(watchdog.seconds));
    log::flush(log::Stream::out);
    watchdog.runtime->requestStop();
    // Each round naps 100 ms, so 50 rounds allow about 5 seconds.
    for (int32_t round = 0; round < watchdog.graceRounds; ++round) {
        if (flagSet(watchdog.stopFlag)) {
            return;
        }
        sleep100ms();
    }
    if (flagSet(watchdog.stopFlag)) {
        return;
    }
    log::put(log::blocks::veskar2Out, "did not stop in time, exiting\n");
    // std::_Exit runs no destructors or exit handlers and needn't flush open streams, so
    // everything worth keeping is flushed by hand first.
    timelineFlush();
    log::flush(log::Stream::out);
    flushLogStreams();
    std::_Exit(3);
}

// The flag must be raised before the join, or the join would last until the watchdog's own
// deadline. A thread that was never started or is already joined is skipped. Don't call this from
// the watchdog thread, which can't join itself.
void stopWatchdog(std::atomic<uint8_t>& stopFlag, std::thread& thread) {
    stopFlag.exchange(1, std::memory_order_acq_rel);
    if (thread.joinable()) {
        thread.join();
    }
}

} // namespace veskar2
