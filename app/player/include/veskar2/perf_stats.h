#pragma once

// Frame-timing statistics and the performance report of PLEXO_PERF_LOG runs:
// every game frame's wall time split into pacing waits, VU1 waits, IOP, DMA
// and the game thread's own processor time; slow frames reported at once,
// the totals every 5 seconds.

#include <array>
#include <cstdint>
#include <istream>
#include <string>

class PS2Runtime;

namespace veskar2 {

// Whether PLEXO_PERF_LOG is present is the kernel's perfLogEnabled()
// (runtime/kernel/ee_scheduler.h).

// The counters of one instant, taken on the game thread:
//  0 steady clock ns, 1 ns blocked in the pacing waits, 2 ns waiting for the
//  VU1 worker, 3 ns in the IOP, 4 ns in DMA chains, 5-9 CD reads, sectors,
//  stream reads, stream waits, stream-wait vblanks, 10-14 VU1 worker job ns,
//  VU1 run ns, XGKICK ns, VIF1 sends, bytes sent, 15 the game thread's CPU
//  ns, 16 guest EE cycles, 17 the processor the game thread runs on, 18 the
//  VU1 worker thread's CPU ns.
struct PerfCounterSnapshot {
    std::array<std::uint64_t, 19> value{};
};
using PerfCounterReader = PerfCounterSnapshot (*)();
// The clock of snapshot value 0 and of the stall reporter, in ns.
using PerfClock = std::uint64_t (*)();

// Tests stand in for the counters and the clock; null restores the real ones.
void setPerfCounterReader(PerfCounterReader reader);
void setPerfClock(PerfClock clock);
PerfCounterSnapshot takePerfCounterSnapshot();

class PerfFrameStats {
public:
    // The game thread's frame start and the end of its work; nothing unless
    // perfLogEnabled().
    static void beginFrame();
    static void endFrame();
};

// The "[perf:frame]" line of the frames ended since the previous call
// (which it resets); empty while perf logging is off.
std::string perfFrameLine();

// The number of the open game frame; 0 while none is open.
std::uint64_t currentGameFrame();

// The stall reporter: a "[stall]" line while a frame stays open past 40 and
// 80 ms. Starts once per run with perfLogEnabled().
void startStallReport(PS2Runtime* runtime);
void stopStallReport();

// "[perf:cores] physical cores (logical cpus): {0,1} {2,3}..." from the
// kernel's thread-sibling lists (no line end).
std::string perfCoresLine();

// Whether a settings file turns `diagnostics` on: the first line that, after
// leading blanks, begins with "diagnostics" and holds "=" decides.
bool diagnosticsOnInSettings(std::istream& settings);

} // namespace veskar2
