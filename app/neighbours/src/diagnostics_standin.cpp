#include "veskar2/diagnostics.h"

#include <atomic>
#include <iostream>

namespace veskar2 {
namespace {

bool notAvailable(std::atomic<bool>& said, const char* what) {
    if (!said.exchange(true)) {
        std::cerr << "[veskar2] " << what << " is not available in this build yet\n";
    }
    return false;
}

std::atomic<bool> probesSaid{false};
std::atomic<bool> scriptSaid{false};
std::atomic<bool> recordSaid{false};
std::atomic<bool> replaySaid{false};

} // namespace

bool parseProbeList(const std::string&) {
    return notAvailable(probesSaid, "--probe");
}

bool parseInputScript(const std::string&) {
    return notAvailable(scriptSaid, "--input");
}

bool openRecordingFile(const std::string&) {
    return notAvailable(recordSaid, "--record");
}

bool loadReplayFile(const std::string&) {
    return notAvailable(replaySaid, "--replay");
}

bool hasInputScript() {
    return false;
}

void setWide2d(bool on) {
    static std::atomic<bool> said{false};
    if (on) {
        notAvailable(said, "wide 2D");
    }
}

bool flipCountingOn() {
    return false;
}

std::string flipCountReport() {
    return {};
}

namespace {
std::atomic<bool> overridesSaid{false};
std::atomic<bool> aspectSaid{false};
std::atomic<bool> shotsSaid{false};
std::atomic<bool> idleSkip{true};
} // namespace

void installGameOverrides(PS2Runtime*) {
    notAvailable(overridesSaid, "the game's patches");
}

void setIdleSkip(bool on) {
    idleSkip.exchange(on);
}

void setAspectRatio(float) {
    notAvailable(aspectSaid, "--aspect");
}

void setScreenshotSchedule(const std::string&, double) {
    notAvailable(shotsSaid, "--shots");
}

void takeScheduledScreenshot() {}

void applyInputScript(PS2Runtime*, double) {}

void installAnimScaleTimelineHook(PS2Runtime*) {}

void installProbes(PS2Runtime*) {}

void installInputHooks(PS2Runtime*) {}

void printPatchStats() {}

void printProbeStats() {}

void closeInputRecording() {}

RunStatusCounters runStatusCounters() {
    return {};
}

int runSelfTest(PS2Runtime*) {
    return 0;
}

bool selfTestAvailable() {
    return false;
}

} // namespace veskar2
