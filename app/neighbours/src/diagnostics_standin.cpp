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

} // namespace veskar2
