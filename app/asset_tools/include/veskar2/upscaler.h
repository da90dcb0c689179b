#pragma once

// The outside image upscaler (Real-ESRGAN, Vulkan build): its download,
// unpack and install into tools/realesrgan beside the program, and its runs.
// The launcher's side (start, flags, status, stop) is in
// veskar2/asset_steps.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veskar2 {

class ProcessJob;

// Where the release archive comes from. The build's settings
// VX_UPSCALER_URL and VX_UPSCALER_SHA256 unless a test sets its own; with no
// pin nothing is ever fetched.
struct UpscalerSource {
    std::string url;
    std::string sha256;
    // CA certificates to check the server against instead of the system's.
    std::string caFile;
};
UpscalerSource upscalerSource();
void setUpscalerSource(const UpscalerSource& source);

// The state the download, the runs and the HUD job share, one for the
// process.
struct HudUpscalerState {
    std::atomic<bool> busy{false};
    std::atomic<bool> getUpscalerActive{false};
    // Set once by stopHudUpscaler, never cleared.
    std::atomic<bool> cancel{false};
    std::atomic<std::uint8_t> cancelByte{0}; // the same, as runTool takes it
    std::atomic<bool> hudFramesReady{false};
    bool knownInstalled = false;
    std::int32_t recheckCountdown = 0;
    std::mutex statusMutex;
    std::string status;
    std::mutex getUpscalerMutex;
    // The clock the worker's pause before its second attempt and the stop's
    // wait for the worker read; set before the worker starts (a test drives
    // its own).
    std::chrono::steady_clock::time_point (*now)() = [] {
        return std::chrono::steady_clock::now();
    };
};
HudUpscalerState& hudUpscalerState();
// The job every upscaler run goes into; closed by stopHudUpscaler.
ProcessJob& upscalerJob();

// The seven files an installation holds, in the order they are tested.
extern const char* const upscalerFiles[7];
inline constexpr const char* upscalerProgramName = "realesrgan-ncnn-vulkan";
inline constexpr const char* upscalerDigestFile = "files.sha256";

std::filesystem::path upscalerFolder();
std::filesystem::path upscalerExePath();
// All seven present with a size above 0.
bool upscalerFilesPresent(const std::filesystem::path& folder);
// The seven and the digest list beside them, which the install writes last.
bool upscalerInstallComplete(const std::filesystem::path& folder);
// The installed files were found not to match their digests in this process.
bool upscalerKnownDamaged();
// The seven files against files.sha256 (read anew every call).
bool upscalerDigestsMatch(const std::filesystem::path& folder);
// The installed upscaler's digests, checked once a process; a mismatch
// counts as not installed from then on, until getUpscaler replaces it.
bool upscalerVerified();

// "." + the process id.
std::string processTag();
// Removes (with everything in them) the entries of `folder` named prefix +
// the tag of a process that no longer runs + suffix, as a killed process
// leaves them; the names of running processes stay.
void removeDeadProcessNames(const std::filesystem::path& folder, std::string_view prefix,
                            std::string_view suffix);

// "[hud] " + text on standard output when not empty; kept as the status.
void setUpscalerStatus(const std::string& text);

// Installed at the end of the call: downloads, unpacks and installs when
// needed.
bool getUpscaler();
// getUpscaler; on failure the status into `error` when given.
bool ensureUpscaler(std::string* error = nullptr);

// The program in the upscaler job at nice 10 with /dev/null as its output,
// ended by stopHudUpscaler and by the end of this process; true when it
// ran and ended with exit code 0. Never starts after stopHudUpscaler.
bool runUpscalerProcess(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments,
                        const std::filesystem::path& workingFolder);
// The installed upscaler, checked first, in its own folder.
bool runRealEsrgan(const std::vector<std::string>& arguments);

// The progress text for a download of `received` of `total` bytes, or ""
// when none is due; `lastMiB` is the count last shown (all bits set at
// first).
std::string upscalerDownloadText(std::uint64_t received, std::uint64_t total,
                                 std::uint64_t& lastMiB);

} // namespace veskar2
