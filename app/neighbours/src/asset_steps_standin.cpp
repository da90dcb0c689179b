/*
 * Keeps one failure record per asset step and answers the launcher's queries from it. A start call
 * marks its record failed at once and stores the reason, which the failed and status queries read
 * back. Nothing clears a record, so a failure stays until the program ends.
 */
#include "veskar2/asset_steps.h"
#include "veskar2/asset_tools.h"

#include <atomic>
#include <mutex>

namespace veskar2 {

namespace {

struct FailedStep {
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::string status;

    // The text is stored before the flag, so a thread that sees the flag set finds the reason in
    // place.
    void fail(const char* text) {
        const std::lock_guard<std::mutex> hold(lock);
        status = text;
        failed.store(true);
    }
    // Returns a copy made under the lock, since a start on another thread may be replacing the
    // string. It is empty before the first failure.
    std::string statusCopy() {
        const std::lock_guard<std::mutex> hold(lock);
        return status;
    }
};

FailedStep hdStep;
FailedStep movieStep;
FailedStep upscaler;

} // namespace

void startHdTextureStep() {
    hdStep.fail("Could not start the HD texture step.");
}
void stopHdTextureStep() {}
bool hdTextureStepRunning() {
    return false;
}
bool hdTextureStepFailed() {
    return hdStep.failed.load();
}
float hdTextureStepProgress() {
    return 0.0f;
}
std::string hdTextureStepStatus() {
    return hdStep.statusCopy();
}
bool hdTexturesDone() {
    return false;
}

void startMovieStep() {
    movieStep.fail("Could not start the movie step.");
}
void stopMovieStep() {}
bool movieStepRunning() {
    return false;
}
bool movieStepFailed() {
    return movieStep.failed.load();
}
float movieStepProgress() {
    return 0.0f;
}
std::string movieStepStatus() {
    return movieStep.statusCopy();
}
bool aiMoviesDone() {
    return false;
}

void startGetUpscaler() {
    upscaler.fail("The AI upscaler is not available in this build yet.");
}
bool getUpscalerRunning() {
    return false;
}
bool upscalerInstalled() {
    return false;
}
std::string upscalerStatusText() {
    return upscaler.statusCopy();
}
void stopHudUpscaler() {}

} // namespace veskar2
