#pragma once

// The choice of the SPU2 engine for a run: the IOP's own SPU2 model, always
// present, or the Orvex SPU2 engine, switched in through the IOP's SPU2
// callback record.

#include "orvex/SPU2/qnspu2.h"
#include "runtime/iop/iop_memory.h"

#include <string>

namespace veskar2 {

// With useOrvex false: "[spu2] engine: toolkit", true. With it set: starts
// the Orvex SPU2 and switches the IOP over to it; false (the toolkit's SPU2
// stays) when it cannot start. Once per run, before the game thread starts.
bool installSpu2Engine(bool useOrvex);
// Puts the IOP's own SPU2 back and closes the engine; after the run.
void shutdownSpu2Engine();
bool spu2OrvexInstalled();

// The end-of-run line: the engine's statistics, or "[spu2] toolkit".
std::string spu2StatsText();
std::string spu2StatsLine(const Qnspu2Stats& stats);

// The engine's log lines on standard error; levels 0 and below are dropped,
// 2 is an error.
void printQnspu2Log(int level, const char* text);

// The two records the engine is wired with.
Spu2HostCallbacks spu2HostCallbacks();
plexo::iop::IopSpu2Callbacks orvexIopSpu2Callbacks();

// The engine's next timed event: over the cores whose DMA countdown runs,
// the earliest end; all ones when none runs or the engine is closed.
uint64_t spu2NextEvent();

} // namespace veskar2
