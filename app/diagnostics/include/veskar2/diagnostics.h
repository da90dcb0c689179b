#pragma once

// Diagnostic inputs the command line hands over as it meets them (probes,
// the input script, input recording and replay), the flip counter of the GS
// hand-over, and what main installs and prints around the run. Built by
// app/diagnostics.

#include <cstddef>
#include <cstdint>
#include <string>

class PS2Runtime;

namespace veskar2 {

bool parseProbeList(const std::string& text);
bool parseInputScript(const std::string& text);
bool openRecordingFile(const std::string& path);
bool loadReplayFile(const std::string& path);
bool hasInputScript();

// Flip counting of the GS hand-over, on when VX_FLIP_COUNT starts with "1".
bool flipCountEnabled();
void flipCountPacket(uint8_t path);
void flipCountVsync();
void flipCountDisplayVsync(uint64_t pmode, uint64_t dispfb1, uint64_t dispfb2);
// The end-of-run text, from the vertical blanks, the per-path packet counts
// (index 0 belongs to no path) and the busy drops.
std::string flipCountReport(uint64_t vsyncs, const uint64_t packets[4], uint64_t busyDrops);
// The pending flip and display lines and the summary, headed by `vsync`.
std::string flipCountText(uint64_t vsync);

// The scripted pad state at guest time `seconds`.
void applyInputScript(PS2Runtime* runtime, double seconds);

// Installed after the boot program is loaded; each reports what it did.
void installProbes(PS2Runtime* runtime);
void installInputHooks(PS2Runtime* runtime);

// The player layer's pad input, called first on every port-0 pad read:
// (reserved 0, pressed with 1 = pressed, sticks with left X in byte 0).
using ChainedPadCallback = void (*)(uint32_t reserved, uint16_t* pressed, uint32_t* sticks);
void setChainedPadCallback(ChainedPadCallback callback);
// The runtime's pad hook that installInputHooks sets.
void recordReplayPadHook(void* userData, int port, uint16_t* pressed, uint32_t* sticks);
// The pad service's report check while a replay is loaded: warns when the
// replayed input did not reach the game.
void checkReplayDelivery(int port, const uint8_t* report, bool backend, int reserved);

// The probes' call counts (and addresses) in slot order, into arrays of 16;
// the number of installed probes.
size_t readProbeCounts(uint64_t* calls, uint32_t* addresses);
// Whether call number `call` of a probe is logged: the first ones
// (PLEXO_PROBE_LOG_FIRST, 12 by default) and every power of two.
bool shouldLogProbeCall(uint64_t call);

// End-of-run lines and teardown.
void printProbeStats();
void closeInputRecording();

// The self-test's checks, their summary and the HLE audit on the loaded
// game code: 0 when every check passed, else 1 (the audit's mismatches are
// reported and never change it).
int runSelfTest(PS2Runtime* runtime);
bool selfTestAvailable();

} // namespace veskar2
