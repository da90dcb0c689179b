#pragma once

// The VU1 engine of a run as the start-up road uses it. Until the VU1 worker
// is built, the runtime's own VU1 interpreter serves every run: preparing
// and installing say once that the choice is not available.

#include <cstdint>
#include <string>

namespace veskar2 {

// Before the runtime is initialised, with the --vu1 choice.
void prepareVu1(int vu1Engine);
// After the boot program is loaded.
void installVu1();
// End-of-run report and summary line.
void printVu1Report();
std::string vu1SummaryLine();

// The VU1 module's per-vertical-blank hook, with the display registers.
void vu1OnVsync(uint64_t pmode, uint64_t dispfb1, uint64_t dispfb2);
// The VU1 worker's idle flag; without a worker it is always idle.
bool vu1WorkerIdle();

} // namespace veskar2
