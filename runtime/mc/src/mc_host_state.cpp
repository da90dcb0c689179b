// Memory-card host folders: port folders, card paths, descriptors and the
// staged writes that replace a card file whole.

#include "runtime/mc/mc_host_state.h"

#include "platform/file_sync.h"
#include "platform/log.h"
#include "platform/shell_helpers.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/files/guest_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace veskar2 {

namespace fs = std::filesystem;

// The one instance is built on the first call, so code running during static initialisation can
// reach it too. The reference comes back without the lock: callers that share the state take
// `lock` themselves, as snapshotMcState does.
McHostState& mcHostState() {
    static McHostState state;
    return state;
}

namespace {

// When this program started, as near as its static data tells: a staging
// file last written before it belongs to a run that ended.
const fs::file_time_type programStart = std::chrono::file_clock::now();

} // namespace

// Port 0 and below get the configured card folder itself, and other ports get a folder derived
// from its name. With a root of /cards/mc0, port 1 maps to /cards/mc1; with /cards/save it maps to
// /cards/save_slot1.
fs::path mcPortFolder(int port) {
    fs::path folder = getRuntimePaths().memoryCardRoot;
    if (folder.empty()) {
        const fs::path& elfFolder = getRuntimePaths().elfDirectory;
        if (!elfFolder.empty()) {
            folder = elfFolder / "mc0";
        } else {
            // If the working directory cannot be read, a relative mc0 is used instead of throwing.
            std::error_code error;
            const fs::path current = fs::current_path(error);
            folder = error ? fs::path("mc0") : current / "mc0";
        }
    }
    folder = folder.lexically_normal();
    if (port <= 0)
        return folder;
    const fs::path parent = folder.parent_path();
    const std::string element = folder.filename().string();
    // The lowered copy serves only the comparison, so MC0 also pairs with mc1 while other names
    // keep their own case in the _slot form. A root such as / has no last element, and its second
    // card goes inside it.
    std::string lower = element;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    fs::path result;
    if (lower == "mc0")
        result = parent / "mc1";
    else if (!element.empty())
        result = parent / (element + "_slot" + std::to_string(port));
    else
        result = folder / "mc1";
    return result.lexically_normal();
}

// A folder that already exists is not an error, and a failure to create one is dropped here; it
// shows up later when a file in the folder cannot be opened.
void mcEnsurePortFolder(int port) {
    std::error_code error;
    fs::create_directories(mcPortFolder(port), error);
}

// Turns a guest path into an absolute one with forward slashes and no empty, "." or ".." parts.
// With cwd /SAVES, mc0:..\A/./B loses its prefix, pops SAVES at the ".." and comes out as /A/B.
std::string mcNormalizeGuestPathFrom(const std::string& cwd, const std::string& guestPath) {
    std::string path = guestPath;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() >= 4) {
        std::string prefix = path.substr(0, 4);
        std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The prefix is dropped whichever card it names; the caller's port decides which folder is
        // used.
        if (prefix == "mc0:" || prefix == "mc1:")
            path.erase(0, 4);
    }
    std::vector<std::string> components;
    auto append = [&components](const std::string& text) {
        size_t start = 0;
        // The test is <= so that empty text and a trailing slash still make one pass, which yields
        // an empty part that is skipped. Setting start to end + 1 then ends the loop.
        while (start <= text.size()) {
            size_t end = text.find('/', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string part = text.substr(start, end - start);
            if (part.empty() || part == ".") {
            } else if (part == "..") {
                // A ".." at the root is ignored, so the result cannot climb above the card folder
                // that mcHostPath puts in front of it.
                if (!components.empty())
                    components.pop_back();
            } else {
                components.push_back(part);
            }
            start = end + 1;
        }
    };
    if (path.empty() || path[0] != '/')
        append(cwd);
    append(path);
    std::string result;
    for (const std::string& c : components)
        result += "/" + c;
    return result.empty() ? "/" : result;
}

std::string mcNormalizeGuestPath(int port, const std::string& guestPath) {
    // Only ports 0 and 1 have a stored working directory; other numbers resolve from the root and
    // do not index the array.
    const std::string cwd = (port == 0 || port == 1) ? mcHostState().ports[port].cwd : "/";
    return mcNormalizeGuestPathFrom(cwd, guestPath);
}

// Expects a path already normalised by mcNormalizeGuestPath, since ".." is not checked here. An
// empty path or "/" gives the card folder, and a refused name gives an empty path that callers
// must test for.
fs::path mcHostPath(int port, const std::string& normalisedPath) {
    const fs::path folder = mcPortFolder(port);
    if (normalisedPath.size() <= 1)
        return folder;
    // A component with ":" would name a drive or stream on other hosts; card
    // folders stay portable by refusing it everywhere.
    if (normalisedPath.find(':') != std::string::npos)
        return {};
    // The leading slash has to go: joining an absolute path onto the folder would replace the
    // folder altogether.
    return (folder / fs::path(normalisedPath.substr(1))).lexically_normal();
}

fs::path mcRelativePath(const std::string& normalisedPath) {
    return normalisedPath.size() <= 1 ? fs::path() : fs::path(normalisedPath.substr(1));
}

bool isMcStagingName(const fs::path& path) {
    // The counter follows the suffix directly, so save.bin.mcwrite7 has the extension .mcwrite7
    // and a prefix test is enough.
    const std::string extension = path.filename().extension().string();
    return extension.rfind(".mcwrite", 0) == 0;
}

// Maps guest open flags to an fopen mode: the low two bits choose read-write (3), write-only (2)
// or otherwise read. Flags 0x203 give "w+b" for a missing file but "r+b" for an existing one, so
// create alone does not empty it.
const char* mcHostOpenMode(uint32_t openMode, bool exists) {
    const uint32_t access = openMode & 3;
    const bool append = openMode & 0x100;
    const bool create = openMode & 0x200;
    const bool truncate = openMode & 0x400;
    const char* mode = "rb";
    if (access == 3) {
        if (append)
            mode = exists ? "a+b" : "w+b";
        else if (truncate || (create && !exists))
            mode = "w+b";
        else
            mode = "r+b";
    } else if (access == 2) {
        // Write-only access to existing data still uses "r+b", because "wb" would truncate it. The
        // same mode makes fopen fail when the file is missing and create was not asked for.
        if (append)
            mode = exists ? "ab" : "wb";
        else if (truncate || (create && !exists))
            mode = "wb";
        else
            mode = "r+b";
    }
    return mode;
}

std::FILE* openMcHostFile(const fs::path& path, uint32_t openMode) {
    std::error_code error;
    const bool exists = fs::exists(path, error);
    return std::fopen(path.c_str(), mcHostOpenMode(openMode, exists));
}

// On success the table owns the stream and dropDescriptor closes it later. On a negative result
// the stream is not closed here and stays with the caller.
int32_t registerMcDescriptor(std::FILE* file, int32_t port, const fs::path& hostPath) {
    McHostState& state = mcHostState();
    if (!file)
        return -5;
    if (state.descriptors.size() >= kMcMaxDescriptors)
        return -7;
    // Numbers are handed out in rising order and wrap from INT32_MAX to 1, so they stay positive
    // and a freshly closed one is not reused at once. Numbers still open are skipped.
    for (int tries = 0; tries < 65536; ++tries) {
        if (state.nextDescriptor <= 0)
            state.nextDescriptor = 1;
        const int32_t candidate = state.nextDescriptor;
        state.nextDescriptor = candidate == INT32_MAX ? 1 : candidate + 1;
        if (state.descriptors.count(candidate))
            continue;
        McOpenFile entry;
        entry.file = file;
        entry.port = port;
        entry.hostPath = hostPath;
        state.descriptors.emplace(candidate, std::move(entry));
        return candidate;
    }
    return -7;
}

// Creates a uniquely named file next to the card file, so the later rename stays in one folder,
// and fills it with the card's data if asked. It returns the path of a closed file, or an empty
// path with errno set. The counter is shared state, so openStagedCardFile holds the lock around
// the call.
fs::path prepareMcStagingFile(const fs::path& hostPath, bool copyCard) {
    McHostState& state = mcHostState();
    std::error_code error;
    fs::path staging;
    std::FILE* out = nullptr;
    // The file is made where no name is, so that nothing in its place, a
    // link least of all, is written through.
    while (!out) {
        ++state.stagingCounter;
        staging = hostPath;
        staging += ".mcwrite" + std::to_string(state.stagingCounter);
        // symlink_status looks at the link itself, so even a link pointing nowhere counts as a
        // taken name.
        if (fs::exists(fs::symlink_status(staging, error)))
            continue;
        // The "x" makes creation fail if the name appeared since the check above. That case tries
        // the next number, while any other error gives up.
        out = std::fopen(staging.c_str(), "wbx");
        if (!out && errno != EEXIST)
            return {};
    }
    bool made = true;
    if (copyCard) {
        std::FILE* in = std::fopen(hostPath.c_str(), "rb");
        made = in != nullptr;
        char buffer[65536];
        while (made) {
            const size_t n = std::fread(buffer, 1, sizeof buffer, in);
            if (n > 0 && std::fwrite(buffer, 1, n, out) != n)
                made = false;
            // A short read means end of file or an error, and ferror tells them apart. A
            // 70000-byte card file takes reads of 65536 and 4464 bytes, then stops.
            if (n < sizeof buffer) {
                made = made && !std::ferror(in);
                break;
            }
        }
        if (in)
            std::fclose(in);
    }
    // errno is saved before fclose and remove can overwrite it. fclose writes out buffered data,
    // so it can fail even when each fwrite succeeded.
    int why = made ? 0 : errno;
    if (std::fclose(out) != 0 && made) {
        made = false;
        why = errno;
    }
    if (!made) {
        fs::remove(staging, error);
        errno = why; // the caller tells the player why
        return {};
    }
    return staging;
}

void removeStaleMcStagingFiles(int port) {
    const fs::path folder = mcPortFolder(port);
    std::error_code error;
    // Paths are gathered first and deleted after the walk, so the folders do not change under the
    // iterator.
    std::vector<fs::path> stale;
    // Links to folders are not followed: only the card's own tree is swept.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                        error);
    // A missing folder or a failed step sets error and ends the walk; whatever was found up to
    // then is still removed.
    for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        if (!isMcStagingName(it->path()) || !fs::is_regular_file(it->symlink_status(entryError)) ||
            entryError)
            continue;
        const fs::file_time_type written = it->last_write_time(entryError);
        if (!entryError && written < programStart)
            stale.push_back(it->path());
    }
    for (const fs::path& path : stale)
        fs::remove(path, error);
}

namespace {

std::atomic<McSaveFailureHandler> saveFailureHandler{nullptr};
std::atomic<bool> saveFailureTold{false};

} // namespace

// Setting a handler also arms the report again. The handler is stored first, so a failure let
// through by the cleared flag finds the new one.
void setMcSaveFailureHandler(McSaveFailureHandler handler) {
    saveFailureHandler.store(handler);
    saveFailureTold.store(false);
}

void reportMcSaveFailure(int port, int errorNumber) {
    // The exchange lets one caller through even when several threads fail together. Later failures
    // are neither logged nor handed on until setMcSaveFailureHandler is called again.
    if (saveFailureTold.exchange(true)) {
        return;
    }
    const std::string reason = errorNumber != 0 ? std::generic_category().message(errorNumber)
                                                : "the system gives no reason";
    const fs::path folder = mcPortFolder(port);
    log::put(log::blocks::mcOut,
             "saving to the memory card FAILED in " + folder.string() + " (" + reason + ")\n");
    log::flush(log::Stream::out);
    if (const McSaveFailureHandler handler = saveFailureHandler.load()) {
        handler(folder, reason);
    }
}

bool forceMcStreamToDisk(std::FILE* file) {
    // The stream's error flag stays set after a failed write, so an earlier loss is caught here
    // even if later writes went well.
    if (!file || std::ferror(file))
        return false;
    return syncStreamToDisk(file);
}

bool commitMcStagedFile(const fs::path& stagingPath, const fs::path& hostPath) {
    // A rename inside one folder fails only for reasons a copy cannot get
    // around, and a copy over the card file could be torn by a crash: after
    // the last attempt the new data stays in the staging file.
    int why = 0;
    // Each failed attempt is followed by a 20 ms wait, so giving up takes at least 200 ms.
    // StagedCardFile::close holds the state lock for that time.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (replaceFile(stagingPath, hostPath))
            return true;
        // Saved at once, because the sleep and the logging below may change errno.
        why = errno;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    log::put(log::blocks::mcErr,
             "could not write the save; the new data is kept in " + stagingPath.string() + "\n");
    log::flush(log::Stream::err);
    errno = why; // the caller tells the player why
    return false;
}

namespace {

// Discards rather than commits: the staging file is deleted and the card file keeps its old
// contents. The stream is closed first, as some hosts refuse to delete an open file.
void dropDescriptor(McOpenFile& entry) {
    if (entry.file)
        std::fclose(entry.file);
    entry.file = nullptr;
    if (!entry.stagingPath.empty()) {
        std::error_code error;
        fs::remove(entry.stagingPath, error);
    }
}

} // namespace

void closeMcPortDescriptors(int port) {
    auto& descriptors = mcHostState().descriptors;
    for (auto it = descriptors.begin(); it != descriptors.end();) {
        if (it->second.port == port) {
            dropDescriptor(it->second);
            // erase returns the next valid iterator, so the loop must not advance again in this
            // branch.
            it = descriptors.erase(it);
        } else {
            ++it;
        }
    }
}

void closeAllMcDescriptors() {
    auto& descriptors = mcHostState().descriptors;
    for (auto& [id, entry] : descriptors)
        dropDescriptor(entry);
    // The entries go but nextDescriptor is kept, so new files do not start again from old numbers.
    descriptors.clear();
}

// Copies everything under the lock, so the values belong to one moment and can be read afterwards
// without it. Stream pointers are left out.
McStateSnapshot snapshotMcState() {
    McHostState& state = mcHostState();
    McStateSnapshot snapshot;
    std::lock_guard<std::mutex> lock(state.lock);
    snapshot.nextDescriptor = state.nextDescriptor;
    snapshot.lastCommand = state.lastCommand;
    snapshot.lastResult = state.lastResult;
    snapshot.saveScreenCursor = state.saveScreenCursor.load();
    for (int port = 0; port < 2; ++port) {
        snapshot.ports[port].port = port;
        snapshot.ports[port].cwd = state.ports[port].cwd;
        snapshot.ports[port].formatted = state.ports[port].formatted;
        snapshot.ports[port].folder = mcPortFolder(port);
    }
    for (const auto& [id, entry] : state.descriptors)
        snapshot.descriptors.push_back({id, entry.port, entry.hostPath});
    // Sorting by id gives the same order whatever order the container iterates in.
    std::sort(
        snapshot.descriptors.begin(), snapshot.descriptors.end(),
        [](const McDescriptorSnapshot& a, const McDescriptorSnapshot& b) { return a.id < b.id; });
    return snapshot;
}

namespace {

// A card file that fio opened for writing: the guest writes a staging file,
// and the close (or, for a file never closed, the end of the run) makes it
// the card file whole.
class StagedCardFile final : public IPS2OpenFile {
public:
    StagedCardFile(std::FILE* stream, fs::path staging, fs::path card)
        : stream_(stream), staging_(std::move(staging)), card_(std::move(card)) {}
    // An object destroyed without a close still commits its data, but the result is then lost.
    ~StagedCardFile() override { close(); }
    StagedCardFile(const StagedCardFile&) = delete;
    StagedCardFile& operator=(const StagedCardFile&) = delete;

    int64_t read(void* buffer, uint64_t count) override {
        return readHostStream(stream_, buffer, count);
    }
    int64_t write(const void* buffer, uint64_t count) override {
        return writeHostStream(stream_, buffer, count);
    }
    int64_t seek(int64_t offset, int whence) override {
        return seekHostStream(stream_, offset, whence);
    }
    // The order matters: data is forced to disk, the stream closed, and only then does the staging
    // file replace the card file. If either of the first two fails, the card file is left alone
    // and -1 is returned. A second call returns the stored result.
    int32_t close() override {
        if (!stream_)
            return result_;
        const bool forced = forceMcStreamToDisk(stream_);
        const bool closed = std::fclose(stream_) == 0;
        stream_ = nullptr;
        // Taken only after the slow sync. The caller must not already hold this mutex, since it is
        // not recursive.
        std::lock_guard<std::mutex> lock(mcHostState().lock);
        result_ = forced && closed && commitMcStagedFile(staging_, card_) ? 0 : -1;
        return result_;
    }

private:
    std::FILE* stream_;
    fs::path staging_;
    fs::path card_;
    int32_t result_ = 0;
};

std::unique_ptr<IPS2OpenFile> openStagedCardFile(const fs::path& hostPath, const char* mode,
                                                 bool exists) {
    fs::path staging;
    {
        std::lock_guard<std::mutex> lock(mcHostState().lock);
        // An existing card file is copied first, so modes that keep contents, such as "r+b" or
        // "ab", find the old data in the staging file.
        staging = prepareMcStagingFile(hostPath, exists);
    }
    if (staging.empty())
        return nullptr;
    // The staging file is reopened with the guest's mode; a truncating mode empties the copy and
    // not the card file.
    std::FILE* stream = std::fopen(staging.c_str(), mode);
    if (!stream) {
        std::error_code error;
        fs::remove(staging, error);
        return nullptr;
    }
    return std::make_unique<StagedCardFile>(stream, staging, hostPath);
}

// fio's mc0: writes go onto the same staging as libmc's once the card layer
// is part of the program.
[[maybe_unused]] const bool stagedCardFilesInstalled = [] {
    // The variable exists for its initialiser, which registers the opener when this file's statics
    // are set up.
    setCardWriteOpener(openStagedCardFile);
    return true;
}();

} // namespace

} // namespace veskar2
