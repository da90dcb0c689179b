#pragma once

// The VU1 engine of a run: the choice between qnvu's engines and the
// toolkit's interpreter, the VU1 worker thread that takes VIF1 sends off the
// game thread, VU0 microprogram calls on qnvu, and the end-of-run reports.

#include <cstddef>
#include <cstdint>
#include <string>

class PS2Runtime;

namespace veskar2 {

// Before the runtime is initialised, with the --vu1 choice (0 qnvu's
// microVU, 1 the interpreter inside qnvu, 2 the toolkit's interpreter).
// False only when qnvu could not start; the toolkit's interpreter is then
// used.
bool prepareVu1(int vu1Engine);
// After the game is loaded and patched: binds the chosen engine in.
void installVu1(PS2Runtime& runtime);
// After the run: drains and stops the worker and prints the reports.
void shutdownVu1();
std::string vu1SummaryLine();
void vu1ReadProgramCounters(std::uint64_t& programs, std::uint64_t& executionNs);

// The VU1 module's per-vertical-blank hook, with the display registers.
void vu1OnVsync(std::uint64_t pmode, std::uint64_t dispfb1, std::uint64_t dispfb2);
// The VU1 worker's idle flag; without a worker it is always idle.
bool vu1WorkerIdle();

// For the frame-timing diagnostics.
std::uint64_t vu1TakeMaxWaitNs();
std::uint64_t vu1TotalWaitNs();
std::uint64_t vu1TakePeakQueueDepth();
// CPU time of the worker thread in nanoseconds; 0 without a worker.
std::uint64_t vu1WorkerCycleTime();
// Processor at the last job start << 16 | at its finish.
std::uint32_t vu1WorkerCpuNumbers();
// Job time, execution time, GIF time, sends, send bytes.
void vu1ReadWorkerTotals(std::uint64_t out[5]);
// The worker's recent events that meet [windowStart, windowEnd], times
// relative to base, in milliseconds.
std::string vu1EventsText(std::uint64_t windowStart, std::uint64_t base, std::uint64_t windowEnd);

// Writes a byte block to folder + name (created or replaced); no report on
// failure.
void writeBinaryFile(const std::string& folder, const std::string& name, const void* bytes,
                     std::size_t length);

} // namespace veskar2
