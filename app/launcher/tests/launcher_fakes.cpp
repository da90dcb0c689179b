/*
 * Answers the launcher's calls to the asset steps, the upscaler and the save import from one
 * shared record, which a test fills in beforehand and reads afterwards. Start calls are counted
 * and leave running for the test to set; stop calls are counted and clear it. Since the record
 * outlives a test, resetFakes has to run between tests.
 */
#include "launcher_fakes.h"

#include "veskar2/asset_steps.h"
#include "veskar2/asset_tools.h"

#include <algorithm>

namespace vxtest {

LauncherFakes& fakes() {
    static LauncherFakes state;
    return state;
}

void resetFakes() {
    // Assigns into the same object, so references taken from fakes() stay valid while the answers,
    // counters and recorded calls go back to their defaults.
    fakes() = LauncherFakes{};
}

} // namespace vxtest

namespace veskar2 {

using vxtest::fakes;

void startHdTextureStep() {
    ++fakes().hd.starts;
}
void stopHdTextureStep() {
    ++fakes().hd.stops;
    fakes().hd.running = false;
}
bool hdTextureStepRunning() {
    return fakes().hd.running;
}
bool hdTextureStepFailed() {
    return fakes().hd.failed;
}
float hdTextureStepProgress() {
    return fakes().hd.progress;
}
std::string hdTextureStepStatus() {
    return fakes().hd.status;
}
bool hdTexturesDone() {
    return fakes().hd.done;
}

void startMovieStep() {
    ++fakes().movie.starts;
}
void stopMovieStep() {
    ++fakes().movie.stops;
    fakes().movie.running = false;
}
bool movieStepRunning() {
    return fakes().movie.running;
}
bool movieStepFailed() {
    return fakes().movie.failed;
}
float movieStepProgress() {
    return fakes().movie.progress;
}
std::string movieStepStatus() {
    return fakes().movie.status;
}
bool aiMoviesDone() {
    return fakes().movie.done;
}

void startGetUpscaler() {
    ++fakes().upscaler.starts;
}
bool getUpscalerRunning() {
    return fakes().upscaler.running;
}
bool upscalerInstalled() {
    return fakes().upscaler.installed;
}
bool upscalerDownloadable() {
    return fakes().upscaler.downloadable;
}
std::string upscalerStatusText() {
    return fakes().upscaler.status;
}
void stopHudUpscaler() {
    ++fakes().upscaler.stops;
    fakes().upscaler.running = false;
}

bool importSave(const std::filesystem::path& source, const std::filesystem::path& cardFolder,
                const ImportOptions& options, std::string& message, std::string& error) {
    vxtest::FakeImport& fake = fakes().import;
    fake.calls.push_back({source, cardFolder, options});
    if (fake.answers.empty()) {
        return false;
    }
    // The call is already recorded, so its number is the list's size. With two answers, call 3
    // gives min(3, 2) - 1 = 1, the last answer again. The empty check above keeps the subtraction
    // from going below 0.
    const std::size_t at = std::min(fake.calls.size(), fake.answers.size()) - 1;
    const auto& answer = fake.answers[at];
    if (answer.ok) {
        message = answer.message;
    } else {
        error = answer.error;
    }
    return answer.ok;
}

} // namespace veskar2
