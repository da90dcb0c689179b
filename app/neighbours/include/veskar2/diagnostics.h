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

// The wide-2D switch of the GIF rewriter.
void setWide2d(bool on);

// Flip counting of the GS hand-over: off until the diagnostics are built.
bool flipCountingOn();
std::string flipCountReport();

// The game's own patches and overrides: the apply callback of its
// override descriptor.
void installGameOverrides(PS2Runtime* runtime);

// The switches of a run, stored for the patches that read them.
void setIdleSkip(bool on);
void setAspectRatio(float aspect);

// --shots: a picture of the window every `everySeconds` into `folder`.
void setScreenshotSchedule(const std::string& folder, double everySeconds);
void takeScheduledScreenshot();
// The scripted pad state at guest time `seconds`.
void applyInputScript(PS2Runtime* runtime, double seconds);

// Installed after the boot program is loaded; each reports what it did.
void installAnimScaleTimelineHook(PS2Runtime* runtime);
void installProbes(PS2Runtime* runtime);
void installInputHooks(PS2Runtime* runtime);

// End-of-run lines and teardown.
void printPatchStats();
void printProbeStats();
void closeInputRecording();

// The present loop's counters as the patches count them.
struct RunStatusCounters {
    uint64_t polls = 0;
    uint64_t waits = 0;
    uint64_t presentedFrames = 0;
    uint64_t slowFrames = 0;
};
RunStatusCounters runStatusCounters();

// The self-test; the number of failed checks.
int runSelfTest(PS2Runtime* runtime);
bool selfTestAvailable();

} // namespace veskar2
