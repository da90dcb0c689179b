#pragma once

// What the diagnostics share between their units, and the resets their
// tests start from.

#include <cstddef>
#include <cstdint>

struct R5900Context;
class PS2Runtime;

namespace veskar2 {

// The scripted buttons (1 = pressed) and sticks (0x80 per byte = not set) in
// force at a guest time.
struct ScriptedPad {
    uint16_t buttons = 0;
    uint32_t sticks = 0x80808080;
};
ScriptedPad scriptedPadAt(double seconds);
size_t inputScriptEventCount();

// The number of first calls a probe logs, from PLEXO_PROBE_LOG_FIRST's
// text (null when unset).
uint64_t probeLogLimitFrom(const char* value);

// Benchmarks: puts a probe on `address` in the next free slot without a
// runtime, in front of `replaced`; the probe's handler, or null when all
// slots are taken.
using ProbedHandler = void (*)(uint8_t*, R5900Context*, PS2Runtime*);
ProbedHandler attachProbeForBench(uint32_t address, ProbedHandler replaced);

// Tests: every process-wide list, counter and flag back to its start; the
// vblank count of the pad hook from a stand-in (null: the runtime's).
using VblankSource = uint64_t (*)();
void setVblankSourceForTest(VblankSource source);
void resetProbesForTest();
void resetInputScriptForTest();
void resetInputReplayForTest();
void resetFlipCounterForTest();

} // namespace veskar2
