/*
 * Downloads, unpacks, verifies and runs the Real-ESRGAN upscaler kept under the program's tools
 * folder. getUpscaler returns early for a verified installation; otherwise it fetches a pinned
 * archive, unpacks it into a staging folder named after the process, writes a digest list and lets
 * installStaging rename the folder into place under a file lock. digestState remembers the outcome
 * of the digest comparison for this process, and hudUpscalerState carries the cancel flag and the
 * status text. runRealEsrgan checks the files before it starts the program.
 */
#include "veskar2/upscaler.h"

#include "veskar2/asset_steps.h"
#include "veskar2/https_fetch.h"
#include "veskar2/hud_upscale.h"
#include "veskar2/tool_run.h"
#include "veskar2/zip_unpacker.h"

#include "platform/file_lock.h"
#include "platform/log.h"
#include "platform/process_job.h"
#include "platform/program_paths.h"
#include "platform/sha256.h"
#include "platform/system_info.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace veskar2 {
namespace fs = std::filesystem;

// The order matters: digestList writes its lines in this order and upscalerDigestsMatch compares
// the whole text, so reordering or adding names makes existing installations fail the comparison.
const char* const upscalerFiles[7] = {
    upscalerProgramName,
    "models/realesrgan-x4plus-anime.param",
    "models/realesrgan-x4plus-anime.bin",
    "models/realesrgan-x4plus.param",
    "models/realesrgan-x4plus.bin",
    "models/realesr-animevideov3-x4.param",
    "models/realesr-animevideov3-x4.bin",
};

namespace {

constexpr std::uint64_t mebibyte = 1048576;

constexpr const char* kNoUpscalerDownload =
    "This build cannot download the AI upscaler. Choose Sharp for the redrawn names and numbers "
    "without it.";
constexpr std::uint64_t largestArchive = 200 * mebibyte;
constexpr std::uint64_t largestUnpacked = 1024 * mebibyte;
constexpr std::uint32_t unpackTimeLimitMs = 300000;
// Together with lockWait this gives another process about 60 seconds (600 tries, 100 ms apart) to
// finish its install.
constexpr int lockTries = 600;
constexpr auto lockWait = std::chrono::milliseconds(100);

std::mutex sourceMutex;
// Callers hold sourceMutex while they use the reference; upscalerSource hands out a copy instead.
UpscalerSource& sourceRecord() {
    static UpscalerSource source{VX_UPSCALER_URL, VX_UPSCALER_SHA256, {}};
    return source;
}

// What this process found of the installed files' digests.
enum : int { digestsUnchecked, digestsGood, digestsBad };
// A good result is kept and spares later calls the hashing. A bad one does not stop
// upscalerVerified from comparing again, so a repaired folder is noticed.
std::atomic<int> digestState{digestsUnchecked};

// Each file's digest and name, one line each, as sha256sum writes them.
std::string digestList(const fs::path& folder) {
    std::string list;
    for (const char* name : upscalerFiles) {
        const std::string digest = sha256OfFile(folder / name);
        // One unreadable file voids the whole list, so a partial list is neither stored nor taken
        // as a match.
        if (digest.empty()) {
            return {};
        }
        list += digest + "  " + name + "\n";
    }
    return list;
}

// Removal errors are ignored so that the message still names the first cause. The constant false
// lets getUpscaler clean up and return in one statement.
bool failInstall(const fs::path& archive, const fs::path& staging, const std::string& message) {
    std::error_code ec;
    fs::remove(archive, ec);
    fs::remove_all(staging, ec);
    setUpscalerStatus(message);
    return false;
}

// The install of the unpacked staging folder, one process at a time.
void installStaging(const fs::path& staging, const fs::path& lockPath) {
    HudUpscalerState& state = hudUpscalerState();
    FileLock lock;
    bool owned = false;
    for (int i = 0; i < lockTries && !state.cancel.load(); ++i) {
        const FileLockResult taken = lock.take(lockPath);
        if (taken == FileLockResult::taken) {
            owned = true;
            break;
        }
        // Only a busy lock is worth waiting for; any other result ends the attempt at once.
        // Nothing is reported from here, as getUpscaler looks at the installed folder afterwards
        // to learn the outcome.
        if (taken != FileLockResult::busy) {
            break;
        }
        std::this_thread::sleep_for(lockWait);
    }
    if (!owned || state.cancel.load()) {
        return;
    }
    const fs::path folder = upscalerFolder();
    // Another process may have finished first; its installation stays.
    if (upscalerInstallComplete(folder) && upscalerDigestsMatch(folder)) {
        digestState.exchange(digestsGood);
        return;
    }
    std::error_code ec;
    // The old folder goes first because a rename cannot replace a directory that still has
    // content. Staging lies in the same tools folder, so the rename puts all files in place in one
    // step.
    fs::remove_all(folder, ec);
    fs::rename(staging, folder, ec);
    if (!ec) {
        digestState.exchange(digestsGood);
    }
}

} // namespace

UpscalerSource upscalerSource() {
    const std::lock_guard<std::mutex> hold(sourceMutex);
    return sourceRecord();
}

void setUpscalerSource(const UpscalerSource& source) {
    const std::lock_guard<std::mutex> hold(sourceMutex);
    sourceRecord() = source;
}

HudUpscalerState& hudUpscalerState() {
    static HudUpscalerState state;
    return state;
}

ProcessJob& upscalerJob() {
    static ProcessJob job;
    return job;
}

fs::path upscalerFolder() {
    return exeFolder() / "tools" / "realesrgan";
}

fs::path upscalerExePath() {
    return upscalerFolder() / upscalerProgramName;
}

// An empty file counts as missing, which catches one that was created but never filled.
bool upscalerFilesPresent(const fs::path& folder) {
    for (const char* name : upscalerFiles) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(folder / name, ec);
        if (ec || size == 0) {
            return false;
        }
    }
    return true;
}

// Looks only for the files and the digest list, without hashing anything. Whether the contents
// still fit the list is for upscalerDigestsMatch to say.
bool upscalerInstallComplete(const fs::path& folder) {
    std::error_code ec;
    return upscalerFilesPresent(folder) && fs::is_regular_file(folder / upscalerDigestFile, ec);
}

// False also while nothing has been compared yet, so it does not mean that the files are good.
bool upscalerKnownDamaged() {
    return digestState.load() == digestsBad;
}

bool upscalerDigestsMatch(const fs::path& folder) {
    std::ifstream in(folder / upscalerDigestFile, std::ios::binary);
    std::ostringstream stored;
    stored << in.rdbuf();
    const std::string expected = digestList(folder);
    // The comparison is exact, down to the order of lines and the two spaces between digest and
    // name. A list that could not be opened fails through the stream's state.
    return in && !expected.empty() && stored.str() == expected;
}

// The first successful call hashes all seven files; later ones need only the presence check and
// digestState. Files changed after that are not noticed by this process unless they go missing.
bool upscalerVerified() {
    if (!upscalerInstalled()) {
        return false;
    }
    if (digestState.load() == digestsGood) {
        return true;
    }
    if (upscalerDigestsMatch(upscalerFolder())) {
        digestState.exchange(digestsGood);
        return true;
    }
    digestState.exchange(digestsBad);
    log::put(log::blocks::hudUpscaler,
             "Real-ESRGAN's files do not match files.sha256: it is downloaded again\n");
    log::flush(log::Stream::out);
    return false;
}

// Gives ".4321" for process 4321. removeDeadProcessNames parses this form, so the two must change
// together.
std::string processTag() {
    std::string tag(1, '.');
    tag += std::to_string(currentProcessId());
    return tag;
}

// Deletes entries named prefix, process tag, suffix whose process no longer runs. With
// "realesrgan" and ".zip", the name "realesrgan.4321.zip" yields the tag ".4321" and the id 4321.
// A folder that cannot be listed simply gives no entries.
void removeDeadProcessNames(const fs::path& folder, std::string_view prefix,
                            std::string_view suffix) {
    const long self = currentProcessId();
    std::vector<fs::path> dead;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length is tested first so that the subtraction in the suffix comparison cannot wrap,
        // and so that at least two characters remain for the tag.
        if (name.size() <= prefix.size() + suffix.size() + 1 ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string_view tag(name.data() + prefix.size(),
                                   name.size() - prefix.size() - suffix.size());
        // The tag as processTag writes it: a dot and the number without
        // leading zeros.
        if (tag.size() < 2 || tag.size() > 11 || tag[0] != '.' || tag[1] == '0' ||
            tag.find_first_not_of("0123456789", 1) != std::string_view::npos) {
            continue;
        }
        // Cannot throw here: the tag has been checked to hold one to ten digits, which fit a
        // 64-bit long.
        const long id = std::stol(std::string(tag.substr(1)));
        if (id != self && !processRunning(id)) {
            // Collected first and deleted after the loop, because changing a folder while
            // iterating over it leaves open which entries are seen.
            dead.push_back(it->path());
        }
    }
    for (const fs::path& path : dead) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

// An empty text clears the status without writing a log line.
void setUpscalerStatus(const std::string& text) {
    if (!text.empty()) {
        log::print(log::blocks::hudUpscaler, "%s\n", text.c_str());
    }
    log::flush(log::Stream::out);
    HudUpscalerState& state = hudUpscalerState();
    const std::lock_guard<std::mutex> hold(state.statusMutex);
    state.status = text;
}

// Returns an empty string when there is nothing new to tell. The caller keeps lastMiB between
// calls and starts it at the largest value, so that even 0 MB differs from it and is reported
// once.
std::string upscalerDownloadText(std::uint64_t received, std::uint64_t total,
                                 std::uint64_t& lastMiB) {
    // Below a mebibyte the download is told once, at its end, in kilobytes
    // (rounded up), so that a small one does not read "0 of 0 MB".
    if (total > 0 && total < mebibyte) {
        // For small downloads lastMiB only marks whether the end was told, with 0 meaning yes. A
        // total of 700000 bytes reads "684 of 684 KB".
        if (received != total || lastMiB == 0) {
            return {};
        }
        lastMiB = 0;
        const std::string kilobytes = std::to_string((total + 1023) / 1024);
        return "Downloading Real-ESRGAN (" + kilobytes + " of " + kilobytes + " KB)";
    }
    const std::uint64_t m = received / mebibyte;
    // Tells every fourth mebibyte and the end: a 45 MiB download can report 0, 4, 8 and so on to
    // 44, then 45. A total of 0 reports nothing.
    if (m == lastMiB || total == 0 || (m % 4 != 0 && received != total)) {
        return {};
    }
    lastMiB = m;
    return "Downloading Real-ESRGAN (" + std::to_string(m) + " of " +
           std::to_string(total / mebibyte) + " MB)";
}

bool getUpscaler() {
    HudUpscalerState& state = hudUpscalerState();
    // Held for the whole run, so a second thread waits and then finds the first one's installation
    // instead of downloading again.
    const std::lock_guard<std::mutex> whole(state.getUpscalerMutex);
    if (state.cancel.load()) {
        return false;
    }
    const fs::path tools = upscalerFolder().parent_path();
    {
        // What a killed download or unpack left: under the install's lock,
        // so that no process sweeps while another moves a staging folder.
        FileLock lock;
        if (lock.take(tools / "realesrgan.lock") == FileLockResult::taken) {
            removeDeadProcessNames(tools, "realesrgan", ".zip");
            removeDeadProcessNames(tools, "realesrgan", ".part");
        }
    }
    if (upscalerInstalled() && upscalerVerified()) {
        return true;
    }
    const UpscalerSource source = upscalerSource();
    // Nothing is fetched without a pin.
    if (source.sha256.empty() || source.url.empty()) {
        setUpscalerStatus(kNoUpscalerDownload);
        return false;
    }
    // The process number in both names keeps two processes from writing to the same archive or
    // staging folder while they download side by side.
    const fs::path archive = tools / ("realesrgan" + processTag() + ".zip");
    const fs::path staging = tools / ("realesrgan" + processTag() + ".part");
    std::error_code ec;
    fs::create_directories(staging, ec);

    // Its size is told once the server gives it.
    setUpscalerStatus("Downloading Real-ESRGAN");
    FetchOptions options;
    options.userAgent = "Veskar2PC";
    options.timeoutMs = 0;
    options.maxBytes = largestArchive;
    options.stop = &state.cancel;
    options.caFile = source.caFile;
    // The lambda is mutable because its own lastMiB has to persist from one progress call to the
    // next.
    options.progress = [lastMiB = ~std::uint64_t{0}](std::uint64_t received,
                                                     std::uint64_t total) mutable {
        const std::string text = upscalerDownloadText(received, total, lastMiB);
        if (!text.empty()) {
            setUpscalerStatus(text);
        }
    };
    std::string error;
    if (!httpDownload(source.url, archive, source.sha256, error, options)) {
        return failInstall(archive, staging, "Could not download Real-ESRGAN: " + error);
    }
    // Cleared so that an empty error after this condition can only mean that unpacking succeeded
    // but an expected file is absent or empty.
    error.clear();
    if (!unzipTo(archive, staging, error, largestUnpacked, &state.cancel, unpackTimeLimitMs) ||
        !upscalerFilesPresent(staging)) {
        return failInstall(archive, staging,
                           "Could not unpack Real-ESRGAN: " +
                               (error.empty() ? std::string("files missing") : error));
    }
    // Makes the program executable whatever mode unpacking gave it.
    fs::permissions(staging / upscalerProgramName, static_cast<fs::perms>(0755),
                    fs::perm_options::replace, ec);
    // Last, so that a folder without the list never counts as installed.
    const std::string list = digestList(staging);
    if (!list.empty()) {
        writeFileAtomically(staging / upscalerDigestFile, {{list.data(), list.size()}});
    }
    installStaging(staging, tools / "realesrgan.lock");
    // After a successful rename the staging path no longer exists and the second removal does
    // nothing. If the install was given up or another process's was kept, this discards the
    // unpacked copy.
    fs::remove(archive, ec);
    fs::remove_all(staging, ec);
    if (upscalerInstalled()) {
        setUpscalerStatus("");
        return true;
    }
    setUpscalerStatus("Could not put Real-ESRGAN into the tools folder.");
    return false;
}

// Passes on the status text that getUpscaler left as the reason. A null error is allowed and skips
// the copy.
bool ensureUpscaler(std::string* error) {
    if (getUpscaler()) {
        return true;
    }
    if (error != nullptr) {
        HudUpscalerState& state = hudUpscalerState();
        const std::lock_guard<std::mutex> hold(state.statusMutex);
        *error = state.status;
    }
    return false;
}

bool runUpscalerProcess(const fs::path& program, const std::vector<std::string>& arguments,
                        const fs::path& workingFolder) {
    HudUpscalerState& state = hudUpscalerState();
    // Spares a start that is already cancelled. A stop arriving after this test is handled by the
    // shared job and the cancel byte given to runTool.
    if (state.cancel.load()) {
        return false;
    }
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The job refuses every start once the stop has closed it, and the stop
    // kills what it holds: an upscaler either ends with the stop or never
    // starts.
    return runTool(upscalerJob(), argv, workingFolder, "/dev/null", nullptr, state.cancelByte,
                   true) == 0;
}

bool runRealEsrgan(const std::vector<std::string>& arguments) {
    // The check comes first, so the program is not started from a folder that is incomplete or
    // differs from its digest list.
    return upscalerVerified() && runUpscalerProcess(upscalerExePath(), arguments, upscalerFolder());
}

} // namespace veskar2
