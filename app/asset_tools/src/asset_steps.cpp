// What the launcher and the player call of the steps and the upscaler. Only
// these, in one unit, so that a test's fakes of the launcher's operations
// take the place of the whole unit.
#include "tool_step_record.h"

#include "veskar2/asset_steps.h"
#include "veskar2/asset_tools.h"
#include "veskar2/tool_steps.h"
#include "veskar2/upscaler.h"

#include "platform/log.h"
#include "platform/process_job.h"
#include "platform/program_paths.h"

#include <chrono>
#include <thread>

namespace veskar2 {

void startHdTextureStep() {
    hdTextureStep().start();
}
void stopHdTextureStep() {
    hdTextureStep().stop();
}
bool hdTextureStepRunning() {
    return hdTextureStep().running();
}
bool hdTextureStepFailed() {
    return hdTextureStep().failed();
}
float hdTextureStepProgress() {
    return static_cast<float>(hdTextureStep().fraction());
}
std::string hdTextureStepStatus() {
    return hdTextureStep().status();
}
bool hdTexturesDone() {
    return readFirstLine(exeFolder() / "textures" / "SLUS-29713" / "done.txt") ==
           hdTextureRecipeLine;
}

void startMovieStep() {
    movieStep().start();
}
void stopMovieStep() {
    movieStep().stop();
}
bool movieStepRunning() {
    return movieStep().running();
}
bool movieStepFailed() {
    return movieStep().failed();
}
float movieStepProgress() {
    return static_cast<float>(movieStep().fraction());
}
std::string movieStepStatus() {
    return movieStep().status();
}
bool aiMoviesDone() {
    return readFirstLine(exeFolder() / "movies" / "ai" / "done.txt") == aiMovieRecipeLine;
}

void startGetUpscaler() {
    HudUpscalerState& state = hudUpscalerState();
    bool idle = false;
    if (!state.busy.compare_exchange_strong(idle, true)) {
        return;
    }
    state.getUpscalerActive.exchange(true);
    try {
        std::thread([&state] {
            getUpscaler();
            state.getUpscalerActive.exchange(false);
            state.busy.exchange(false);
        }).detach();
    } catch (...) {
        state.getUpscalerActive.exchange(false);
        state.busy.exchange(false);
        throw;
    }
}

bool getUpscalerRunning() {
    return hudUpscalerState().getUpscalerActive.load();
}

bool upscalerInstalled() {
    return !upscalerKnownDamaged() && upscalerInstallComplete(upscalerFolder());
}

bool upscalerDownloadable() {
    const UpscalerSource source = upscalerSource();
    return !source.url.empty() && !source.sha256.empty();
}

std::string upscalerStatusText() {
    HudUpscalerState& state = hudUpscalerState();
    const std::lock_guard<std::mutex> hold(state.statusMutex);
    return state.status;
}

void stopHudUpscaler() {
    HudUpscalerState& state = hudUpscalerState();
    {
        const std::lock_guard<std::mutex> hold(state.statusMutex);
        state.cancel.exchange(true);
        state.cancelByte.exchange(1);
        upscalerJob().close();
    }
    // A task that does not see the stop (a hung pushHudFrames, a stuck
    // write) must not hold the program's end for ever. The end is read from
    // the clock, so naps that a loaded machine stretches do not add up past
    // it.
    const auto end = state.now() + std::chrono::seconds(10);
    while (state.busy.load()) {
        if (state.now() >= end) {
            log::put(log::blocks::hudUpscaler, "the upscaler did not stop in 10 s\n");
            log::flush(log::Stream::out);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace veskar2
