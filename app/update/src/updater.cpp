// The update check and install. The install copies the release over the
// program's folder one file at a time, moving each replaced file aside
// first, and undoes every step on a failure; a file that cannot be put back
// keeps its .old copy and is named in the log.

#include "veskar2/updates.h"

#include "platform/env_switches.h"
#include "platform/file_lock.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "platform/shell_helpers.h"
#include "veskar2/https_fetch.h"
#include "veskar2/zip_unpacker.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#ifndef VX_RELEASE_URL
#define VX_RELEASE_URL ""
#endif

namespace veskar2 {
namespace fs = std::filesystem;
namespace {

// isNewerVersion compares the release tag with this text, so v1.0.4 is offered and v1.0.3 is
// reported as up to date. Keep it to digits and dots, because parseVersion stops reading a piece
// at its first other character.
constexpr const char* kVersion = "1.0.3";
// Matched exactly, upper and lower case included, at the end of a download URL. A release without
// an asset of this ending yields no update.
constexpr const char* kAssetSuffix = "-Linux-x64.zip";
// The unpacked release must hold a regular file of this name, and run() starts that name in the
// program folder after an install.
constexpr const char* kProgramName = "veskar2";
constexpr const char* kCaption = "Veskar II PC";

// The lock of the update folder, held until the process ends. False when
// another process holds it; a lock that cannot be made does not stop the
// check.
bool takeUpdateLock(const fs::path& programFolder) {
    // Both objects are static, so a lock moved into the map stays held after the function returns.
    // The mutex covers the map and the taking of the lock together.
    static std::mutex guard;
    static std::map<std::string, FileLock> held;
    const std::lock_guard<std::mutex> lock(guard);
    const fs::path file = programFolder / "update" / "updater.lock";
    // A second check in the same process finds its own entry here and does not call take() again.
    if (held.count(file.string()) != 0) {
        return true;
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    FileLock taken;
    switch (taken.take(file)) {
    case FileLockResult::taken:
        held.emplace(file.string(), std::move(taken));
        return true;
    case FileLockResult::busy:
        return false;
    // Nothing is stored in the map in these cases, so a later call tries to take the lock again.
    case FileLockResult::link:
    case FileLockResult::failed:
        break;
    }
    return true;
}

// Milliseconds from the monotonic clock, which setting the system time does not move: 12 s and
// 345678901 ns give 12345. The count starts again after a reboot, so names built from it can
// repeat, and install() clears its stage folder before use.
std::uint64_t tickMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// Takes an optional v or V, then only digits and exactly two dots, with no two dots together and
// none at the end. "v1.2.3" passes; "1.2", "1..2" and "1.2.3-rc" do not.
bool validTag(const std::string& tag) {
    std::size_t from = (!tag.empty() && (tag[0] == 'v' || tag[0] == 'V')) ? 1 : 0;
    if (tag.size() <= from) {
        return false;
    }
    int dots = 0;
    for (std::size_t i = from; i < tag.size(); ++i) {
        const char c = tag[i];
        if (c == '.') {
            ++dots;
            if (i + 1 < tag.size() && tag[i + 1] == '.') {
                return false;
            }
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return dots == 2 && tag.back() != '.';
}

// The size test comes first because the subtraction is unsigned and would wrap round for a text
// shorter than the tail.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Both install() and putOldCopyBack() rename through here, so a hook that is set replaces
// fs::rename for the swap and for the undo alike. The error code overload turns a failed rename
// into false instead of an exception.
bool renameWith(const UpdateHooks& hooks, const fs::path& from, const fs::path& to) {
    if (hooks.renameFile) {
        return hooks.renameFile(from, to);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
}

// Returns the old copy to the target's name. The new file is moved aside
// first and removed only once the old copy is back; when the old copy cannot
// return, the new file goes back to its place, so the name never ends empty.
bool putOldCopyBack(const UpdateHooks& hooks, const fs::path& target, const fs::path& oldCopy) {
    fs::path aside = target;
    // The suffix is appended to the file name itself, so "data.bin" becomes "data.bin.update-new"
    // beside it. Using /= instead would name a child of the file.
    aside += ".update-new";
    std::error_code ec;
    fs::remove(aside, ec);
    // A target that does not exist counts as moved aside. symlink_status looks at the name itself,
    // so a link that points nowhere still counts as present.
    const bool movedAside =
        !fs::exists(fs::symlink_status(target, ec)) || renameWith(hooks, target, aside);
    // The old copy has not been touched at this point, so it is still under its .old name for the
    // caller's log line.
    if (!movedAside) {
        return false;
    }
    if (!renameWith(hooks, oldCopy, target)) {
        if (fs::exists(fs::symlink_status(aside, ec))) {
            renameWith(hooks, aside, target);
        }
        return false;
    }
    fs::remove(aside, ec);
    return true;
}

// symlink_status does not follow the link, and a missing or unreadable path gives false.
bool isSymlink(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// The update boxes are shown even when the other boxes are silenced; without
// a display their text goes to standard error.
void showBox(const UpdateHooks& hooks, const std::string& text, BoxIcon icon) {
    if (hooks.dialogs == nullptr || !hooks.dialogs->canAsk()) {
        log::put(log::blocks::veskar2Err, text + "\n");
        log::flush(log::Stream::err);
        return;
    }
    hooks.dialogs->showBox(kCaption, text, icon, BoxButtons::ok);
}

} // namespace

// The two temporary paths of one install, handed to installFailed() so that it can delete both.
struct Updater::InstallPaths {
    fs::path download;
    fs::path stage;
};

const char* programVersion() {
    return kVersion;
}

// Passes on this process's own arguments and changes only the first, which becomes the path of the
// new program. An empty list gets one entry first, so that args[0] exists.
bool startUpdatedProgram(const fs::path& program) {
    std::vector<std::string> args = ownArguments();
    if (args.empty()) {
        args.emplace_back();
    }
    args[0] = program.string();
    return startProgram(args);
}

UpdateHooks systemUpdateHooks() {
    UpdateHooks hooks;
    hooks.programFolder = exeFolder();
    hooks.releaseUrl = env::on("VX_UPDATE_URL") ? env::text("VX_UPDATE_URL") : VX_RELEASE_URL;
    hooks.dialogs = &systemDialogs();
    hooks.startProgram = startUpdatedProgram;
    return hooks;
}

// A plain text search, not a JSON parser: it finds the quoted key from start on, then the next
// colon, then the text between the next two quotes. For {"a":"xy"} and key a, the colon is at 4
// and the quotes at 5 and 8, so it returns xy and sets at to 5. An empty result means either not
// found or an empty value; at is written only when a value was found.
std::string findJsonString(const std::string& json, const std::string& key, std::size_t start,
                           std::size_t* at) {
    const std::string quoted = "\"" + key + "\"";
    if (json.size() < quoted.size() || start > json.size() - quoted.size()) {
        return {};
    }
    const std::size_t k = json.find(quoted, start);
    if (k == std::string::npos) {
        return {};
    }
    const std::size_t colon = json.find(':', k + quoted.size());
    if (colon == std::string::npos) {
        return {};
    }
    const std::size_t open = json.find('"', colon + 1);
    if (open == std::string::npos) {
        return {};
    }
    const std::size_t close = json.find('"', open + 1);
    if (close == std::string::npos) {
        return {};
    }
    if (at != nullptr) {
        *at = open;
    }
    return json.substr(open + 1, close - open - 1);
}

// Splits at the dots, so "v1.0.12" gives 1, 0, 12. A piece is read up to its first character that
// is not a digit: "3-beta" counts as 3, and an empty piece between two dots as 0.
std::vector<int> parseVersion(const std::string& text) {
    std::string rest = text;
    if (!rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) {
        rest.erase(0, 1);
    }
    std::vector<int> out;
    std::size_t from = 0;
    while (from <= rest.size()) {
        // find() returns npos, the largest value, when no dot is left; min turns that into the end
        // of the text. The last piece then sets from to one past the size, which ends the loop.
        const std::size_t dot = std::min(rest.find('.', from), rest.size());
        const std::string piece = rest.substr(from, dot - from);
        // Reached with a trailing dot or an empty text, so "1.2." gives 1, 2 and no extra 0.
        if (dot == rest.size() && piece.empty()) {
            break;
        }
        long long value = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') {
                break;
            }
            // The limit is applied after each digit, so the next multiplication cannot overflow
            // long long and the later cast to int always fits.
            value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
        }
        out.push_back(static_cast<int>(value));
        from = dot + 1;
    }
    return out;
}

bool isNewerVersion(const std::string& a, const std::string& b) {
    const std::vector<int> x = parseVersion(a);
    const std::vector<int> y = parseVersion(b);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i] != y[i]) {
            return x[i] > y[i];
        }
    }
    return x.size() > y.size();
}

// Decides which release files install() skips. A veskar2.ini is kept at any depth, while the
// folder names count only as the first element: "Maps/a.bin" is kept, "data/maps/a.bin" is not.
bool Updater::isKeptPath(const fs::path& relative) {
    const auto lower = [](std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return text;
    };
    if (lower(relative.filename().string()) == "veskar2.ini") {
        return true;
    }
    // An empty path has no first element, so begin() must not be read below.
    if (relative.begin() == relative.end()) {
        return false;
    }
    const std::string first = lower(relative.begin()->string());
    for (const char* kept :
         {"logs", "mc0", "mc1", "backups", "game", "update", "movies", "textures", "maps"}) {
        if (first == kept) {
            return true;
        }
    }
    return false;
}

void Updater::cleanupOldFiles() {
    cleanupOldFiles(exeFolder());
}

// Deletes the .old files that a successful install() wrote to the list, one path per line.
void Updater::cleanupOldFiles(const fs::path& programFolder) {
    const fs::path list = programFolder / "update" / "old-files.txt";
    std::ifstream in(list);
    if (!in) {
        return;
    }
    std::error_code ec;
    // The folder and each listed file are resolved the same way, so links and ".." are gone before
    // the two are compared. The weak form also accepts a file that no longer exists.
    const fs::path base = fs::weakly_canonical(programFolder, ec);
    bool stays = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        const fs::path file = fs::weakly_canonical(line, ec);
        if (ec) {
            continue;
        }
        const fs::path relative = file.lexically_relative(base);
        // Only .old files inside the program folder are deleted. With base /g, the line
        // /g/bin/a.old becomes bin/a.old and passes, while /etc/a.old becomes ../etc/a.old and is
        // skipped.
        if (relative.empty() || *relative.begin() == ".." || relative.is_absolute() ||
            file.extension() != ".old") {
            continue;
        }
        // remove() also returns false for a file that is already gone, so only one that still
        // exists counts as staying. It keeps the list for another try; skipped lines do not.
        if (!fs::remove(file, ec) && fs::exists(fs::symlink_status(file, ec))) {
            stays = true;
        }
    }
    in.close();
    if (!stays) {
        fs::remove(list, ec);
    }
}

// For failures before the first program file is replaced, which is what makes the text of the box
// true. It returns false so that install() can return its result directly; later failures go
// through the rollback at the end of install().
bool Updater::installFailed(const std::string& message, const InstallPaths& paths,
                            const UpdateHooks& hooks) {
    std::error_code ec;
    fs::remove(paths.download, ec);
    fs::remove_all(paths.stage, ec);
    log::put(log::blocks::updater, message + "\n");
    log::flush(log::Stream::out);
    showBox(hooks, "The update could not be installed. The game was not changed.",
            BoxIcon::warning);
    return false;
}

// Works in stages: download and unpack under update/, list the files, swap them in one by one,
// then either write the list of old copies or undo the swaps. Nothing outside update/ changes
// before the swap loop.
bool Updater::install(const ReleaseInfo& release, const UpdateHooks& hooks) {
    const fs::path folder = hooks.programFolder;
    const std::string tick = std::to_string(tickMs());
    const fs::path updateFolder = folder / "update";
    InstallPaths paths{updateFolder / ("release-" + tick + ".zip"),
                       updateFolder / ("stage-" + tick)};
    std::error_code ec;
    fs::remove_all(paths.stage, ec);
    fs::create_directories(paths.stage, ec);
    // The stage must be empty, since a leftover file in it would be installed along with the
    // release.
    if (!fs::is_directory(paths.stage, ec) || !fs::is_empty(paths.stage, ec)) {
        return installFailed("cannot make a fresh folder for the update", paths, hooks);
    }
    // A SHA-256 in hex is 64 characters. Checking this first avoids a download that could not be
    // compared.
    if (release.sha256.size() != 64) {
        return installFailed("the release has no usable SHA-256: not installed", paths, hooks);
    }
    FetchOptions options;
    // Twenty minutes, and below it a limit of 1 GiB.
    options.timeoutMs = 1200000;
    options.maxBytes = 1073741824;
    options.caFile = hooks.caFile;
    std::string error;
    if (!httpDownload(release.downloadUrl, paths.download, release.sha256, error, options)) {
        log::put(log::blocks::updater, error + "\n");
        log::flush(log::Stream::out);
        // The word "checksum" in the error text from httpDownload picks the log message, so the
        // two have to stay in step.
        return installFailed(error.find("checksum") != std::string::npos
                                 ? "the download did not match GitHub's SHA-256: not installed"
                                 : "download failed",
                             paths, hooks);
    }
    if (!unzipTo(paths.download, paths.stage, error, 2147483648ull, nullptr, 300000)) {
        log::put(log::blocks::updater, error + "\n");
        log::flush(log::Stream::out);
        return installFailed("could not unpack the download", paths, hooks);
    }
    // The program may lie at the top of the archive or one folder down. With stage/pkg/veskar2 the
    // root becomes stage/pkg, so "pkg" does not appear in the installed paths.
    fs::path root = paths.stage;
    if (!fs::is_regular_file(root / kProgramName, ec)) {
        for (const auto& entry : fs::directory_iterator(paths.stage, ec)) {
            if (entry.is_directory() && !entry.is_symlink() &&
                fs::is_regular_file(entry.path() / kProgramName, ec)) {
                root = entry.path();
            }
        }
    }
    if (!fs::is_regular_file(root / kProgramName, ec)) {
        return installFailed("the download has no veskar2", paths, hooks);
    }

    // The files in path order, so that an install is the same every time.
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Only regular files are installed; links in the archive are left out.
        if (it->is_symlink() || !it->is_regular_file()) {
            continue;
        }
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());

    // The two lists run in parallel: oldCopies[i] belongs to replaced[i], and an empty path marks
    // a file that did not exist before. Both grow only after a copy succeeded.
    std::vector<fs::path> replaced;
    std::vector<fs::path> oldCopies;
    bool failed = false;
    bool allBack = true;
    for (const fs::path& source : files) {
        const fs::path relative = source.lexically_relative(root);
        // Each path has to stay below the program folder once it is joined to it, so a path that
        // is absolute or has a "." or ".." element stops the install.
        bool unsafe = relative.empty() || relative.is_absolute() || relative.has_root_name();
        for (const fs::path& element : relative) {
            unsafe = unsafe || element == "." || element == "..";
        }
        if (unsafe) {
            failed = true;
            break;
        }
        if (isKeptPath(relative)) {
            continue;
        }
        const fs::path target = folder / relative;
        fs::path oldCopy = target;
        oldCopy += ".old";
        // Refuses a target that is a link, or whose immediate folder is one, because the write
        // would land where the link points.
        if (isSymlink(target) || isSymlink(target.parent_path())) {
            failed = true;
            break;
        }
        fs::create_directories(target.parent_path(), ec);
        const bool existed = fs::exists(fs::symlink_status(target, ec));
        if (existed) {
            // Clears an .old copy left by an earlier install, so that the name is free for the
            // current file.
            fs::remove(oldCopy, ec);
            // The rename keeps the replaced file whole for the undo. On Linux it also lets a
            // running program keep using its open file, where writing into a running executable
            // would be refused.
            if (!renameWith(hooks, target, oldCopy)) {
                failed = true;
                break;
            }
        }
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            // A failed copy may leave part of a file, and this file is not in the lists yet, so it
            // is undone here and the rollback below handles only the earlier ones.
            if (!existed) {
                fs::remove(target, ec);
            } else if (!putOldCopyBack(hooks, target, oldCopy)) {
                allBack = false;
                log::put(log::blocks::updater, "could not put back " + target.string() +
                                                   "; its old copy stays as " + oldCopy.string() +
                                                   "\n");
                log::flush(log::Stream::out);
            }
            failed = true;
            break;
        }
        replaced.push_back(relative);
        oldCopies.push_back(existed ? oldCopy : fs::path());
    }

    if (!failed) {
        // Written only on success, for cleanupOldFiles() to work through. Files that were new have
        // no old copy and get no line.
        std::ofstream list(updateFolder / "old-files.txt", std::ios::trunc);
        for (const fs::path& copy : oldCopies) {
            if (!copy.empty()) {
                list << copy.string() << '\n';
            }
        }
        list.close();
        fs::remove(paths.download, ec);
        fs::remove_all(paths.stage, ec);
        return true;
    }

    // Undoes the finished files, last one first. The index is unsigned, so it is tested before it
    // is lowered: three files give 2, 1, 0, and none gives no pass.
    for (std::size_t i = replaced.size(); i-- > 0;) {
        const fs::path target = folder / replaced[i];
        // No old copy means the install added this file, so undoing it means deleting it.
        if (oldCopies[i].empty()) {
            fs::remove(target, ec);
        } else if (!putOldCopyBack(hooks, target, oldCopies[i])) {
            allBack = false;
            log::put(log::blocks::updater, "could not put back " + target.string() +
                                               "; its old copy stays as " + oldCopies[i].string() +
                                               "\n");
            log::flush(log::Stream::out);
        }
    }
    fs::remove(paths.download, ec);
    fs::remove_all(paths.stage, ec);
    log::put(log::blocks::updater,
             allBack ? "could not replace the files; rolled back\n"
                     : "could not replace the files; rolled back all but the files named above\n");
    log::flush(log::Stream::out);
    showBox(hooks,
            allBack ? "The update could not be installed. The game was not changed."
                    : "The update could not be installed, and some files could not be put back: "
                      "see logs/veskar2.log.",
            BoxIcon::warning);
    return false;
}

// Reads the tag, the first download URL with the wanted ending and the digest that goes with it.
// The tag is stored before the other two are found, so release may be partly filled when this
// returns false.
bool Updater::fetchLatestRelease(ReleaseInfo& release, const UpdateHooks& hooks) {
    FetchOptions options;
    options.accept = "application/vnd.github+json";
    options.timeoutMs = 10000;
    options.caFile = hooks.caFile;
    std::string body;
    std::string error;
    if (!httpGet(hooks.releaseUrl, body, error, options, 4194304)) {
        log::put(log::blocks::updater, "check failed: " + error + "\n");
        log::flush(log::Stream::out);
        return false;
    }
    release.tag = findJsonString(body, "tag_name", 0);
    if (!validTag(release.tag)) {
        return false;
    }
    // p is where the next search starts, q the opening quote of the current URL, and r that of the
    // URL skipped before it, or 0 for the first.
    std::size_t p = 0;
    std::size_t r = 0;
    std::size_t q = 0;
    std::string url;
    for (;;) {
        url = findJsonString(body, "browser_download_url", p, &q);
        if (url.empty()) {
            return false;
        }
        // Moves past the URL just read so that the loop advances: with q at 100 and 40 characters,
        // p is 140, the last character of that URL.
        p = q + url.size();
        if (url.size() > std::string(kAssetSuffix).size() && endsWith(url, kAssetSuffix)) {
            break;
        }
        r = q;
    }
    const std::string digestKey = "\"digest\"";
    std::size_t digestAt = std::string::npos;
    if (body.size() > 7) {
        // Looks backwards from the URL for its digest and accepts it only from r on. With r at 500
        // and q at 900, a digest at 700 is taken and one at 300 is not.
        const std::size_t back = body.rfind(digestKey, q);
        if (back != std::string::npos && back >= r) {
            digestAt = back;
        }
    }
    if (digestAt == std::string::npos) {
        // With none before the URL, a digest after it counts only if it comes ahead of the next
        // URL key; beyond that it would belong to another asset.
        const std::size_t forward = body.find(digestKey, q);
        const std::size_t nextAsset = body.find("\"browser_download_url\"", q + 1);
        if (forward == std::string::npos ||
            (nextAsset != std::string::npos && nextAsset < forward)) {
            return false;
        }
        digestAt = forward;
    }
    const std::string digest = findJsonString(body, "digest", digestAt);
    // "sha256:" is 7 characters and the hex digits are 64, which makes 71. Cutting off the prefix
    // leaves the 64 that install() asks for.
    if (digest.size() != 71 || digest.compare(0, 7, "sha256:") != 0) {
        return false;
    }
    release.downloadUrl = url;
    release.sha256 = digest.substr(7);
    return true;
}

bool Updater::run(bool checkUpdates) {
    if (!checkUpdates) {
        return false;
    }
    return run(checkUpdates, systemUpdateHooks());
}

// Returns true only after the files were replaced. Updates switched off, a busy lock, a failed
// check, no newer version, a No and a failed install all give false.
bool Updater::run(bool checkUpdates, const UpdateHooks& hooks) {
    if (!checkUpdates) {
        return false;
    }
    if (env::on("RECOMPLAUNCHER")) {
        return false;
    }
    // Taken before the request and the question, so a process that finds the lock busy neither
    // asks nor installs.
    if (!takeUpdateLock(hooks.programFolder)) {
        return false;
    }
    ReleaseInfo release;
    if (!fetchLatestRelease(release, hooks)) {
        log::put(log::blocks::updater,
                 "no release information (offline, or the newest release has no checked "
                 "download)\n");
        log::flush(log::Stream::out);
        return false;
    }
    if (!isNewerVersion(release.tag, kVersion)) {
        log::put(log::blocks::updater, "up to date\n");
        log::flush(log::Stream::out);
        return false;
    }
    const std::string question = "Veskar II PC " + release.tag + " is available (you have " +
                                 kVersion +
                                 ").\n\nUpdate now? Your settings, saves and game files are not "
                                 "changed.";
    // Without a display the answer is No.
    if (hooks.dialogs == nullptr || !hooks.dialogs->canAsk() ||
        !hooks.dialogs->showBox("Veskar II PC update", question, BoxIcon::information,
                                BoxButtons::yesNo)) {
        return false;
    }
    if (!install(release, hooks)) {
        return false;
    }
    // An unset hook counts as not started, and the user is then asked to start the game by hand.
    const bool started =
        hooks.startProgram && hooks.startProgram(hooks.programFolder / kProgramName);
    if (!started) {
        showBox(hooks, "Updated. Please start the game again.", BoxIcon::information);
    }
    // The new files are in place whether or not the new program started, so the result does not
    // depend on started.
    return true;
}

} // namespace veskar2
