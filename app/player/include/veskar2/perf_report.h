#pragma once

// The performance report's snapshot and the text of one interval.

#include <array>
#include <cstdint>
#include <string>

namespace veskar2 {

// 0 steady clock ns, 1 EE cycles, 2 EE cycles caught up, 3 vblanks, 4 game
// frames started, 5-8 IOP host ns, cycles, busy cycles, (unused), 9 DMA ns,
// 10 longest DMA send ns, 11 sends over 16.667 ms, 12 reanchors, 13 longest
// lateness ns, 14 ns blocked in pacing waits, 15-19 register polls (VU1
// memory, VIF1, DMA channel 1, D_STAT, GS privileged), 20 VU1 programs, 21
// VU1 ns, 22-25 GIF packets by path, 26-29 their delivery ns by path.
struct PerfReportSnapshot {
    std::array<std::uint64_t, 30> value{};
};

// The "[perf:ee]", "[perf:late]" and "[perf:sync]" lines of the interval
// from p to c (each with its line end); empty when no time passed.
std::string perfReportText(const PerfReportSnapshot& p, const PerfReportSnapshot& c);

} // namespace veskar2
