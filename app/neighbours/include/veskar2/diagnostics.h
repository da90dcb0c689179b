#pragma once

// Diagnostic inputs the command line hands over as it meets them: probes,
// the input script, input recording and replay. Until the diagnostics are
// built these say once that they are not available and refuse the value,
// so no run believes it has a probe or a script it does not have.

#include <cstdint>
#include <string>

class PS2Runtime;

namespace veskar2 {

bool parseProbeList(const std::string& text);
bool parseInputScript(const std::string& text);
bool openRecordingFile(const std::string& path);
bool loadReplayFile(const std::string& path);
bool hasInputScript();

// The wide-2D rewriter of the GIF packets: the packet to forward, a
// rescaled copy of the same length while wide 2D is on (valid until the
// calling thread's next call), else the packet itself.
namespace Wide2d {
// The wide-2D switch of the rewriter.
void setEnabled(bool on);
// The display aspect the game's 4:3 2D is narrowed for.
void setAspect(float aspect);
const uint8_t* rewritePacket(uint8_t path, const uint8_t* packet, uint32_t bytes);
// The rewriter's own count of vertical blanks.
void onVsync();
} // namespace Wide2d

// Flip counting of the GS hand-over (VX_FLIP_COUNT "1"): off until the
// diagnostics are built.
bool flipCountEnabled();
void flipCountPacket(uint8_t path);
void flipCountVsync();
void flipCountDisplayVsync(uint64_t pmode, uint64_t dispfb1, uint64_t dispfb2);
// The end-of-run text, from the vertical blanks, the per-path packet counts
// (index 0 belongs to no path) and the busy drops.
std::string flipCountReport(uint64_t vsyncs, const uint64_t packets[4], uint64_t busyDrops);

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

// End-of-run lines and teardown.
void printProbeStats();
void closeInputRecording();

// The self-test's checks, their summary and the HLE audit on the loaded
// game code: 0 when every check passed, else 1 (the audit's mismatches are
// reported and never change it).
int runSelfTest(PS2Runtime* runtime);
bool selfTestAvailable();

} // namespace veskar2
