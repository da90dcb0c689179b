/*
 * Refuses the diagnostic options, each with a single line on stderr, and passes pad reads on to
 * the player layer's callback. That callback has to be set before installInputHooks runs, or the
 * runtime's pad hook is left as it was.
 */
#include "veskar2/diagnostics.h"

#include "runtime/core/ps2_runtime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace veskar2 {
namespace {

// The exchange returns the old value, so just the first caller per flag sees false and prints. The
// constant false lets the parsers return this call directly as their refusal.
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

bool flipCountEnabled() {
    static std::atomic<bool> said{false};
    // The environment is read once, on the first call, and the value must be exactly "1": "10"
    // does not count as asking.
    static const bool asked = [] {
        const char* value = std::getenv("VX_FLIP_COUNT");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    if (asked) {
        notAvailable(said, "VX_FLIP_COUNT");
    }
    return false;
}

void flipCountPacket(uint8_t) {}

void flipCountVsync() {}

void flipCountDisplayVsync(uint64_t, uint64_t, uint64_t) {}

std::string flipCountReport(uint64_t, const uint64_t*, uint64_t) {
    return {};
}

void applyInputScript(PS2Runtime*, double) {}

void installProbes(PS2Runtime*) {}

namespace {
std::atomic<ChainedPadCallback> chainedPadCallback{nullptr};
} // namespace

void setChainedPadCallback(ChainedPadCallback callback) {
    chainedPadCallback.store(callback);
}

void recordReplayPadHook(void*, int, uint16_t* pressed, uint32_t* sticks) {
    // One load serves both the test and the call, so a change to null on another thread cannot
    // slip in between.
    if (ChainedPadCallback callback = chainedPadCallback.load()) {
        callback(0, pressed, sticks);
    }
}

// Recording and replay are not built yet: only the player's chained
// callback needs the hook.
void installInputHooks(PS2Runtime* runtime) {
    // Once the hook is in, a callback set later takes effect at the next pad read, because the
    // hook loads the pointer each time.
    if (runtime == nullptr || chainedPadCallback.load() == nullptr) {
        return;
    }
    PadInputHook& hook = runtime->padInputHook();
    hook.callback = recordReplayPadHook;
    hook.userData = nullptr;
}

void printProbeStats() {}

void closeInputRecording() {}

} // namespace veskar2
