#pragma once

// The two memory cards as plain host folders: port folders, guest card paths
// and their host paths, the descriptors of open card files, and writes that
// go to a staging file beside the card file and replace it whole at a commit.
// One process-wide McHostState holds it all under one lock.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class PS2Runtime;
struct R5900Context;

namespace veskar2 {

struct McPortState {
    std::string cwd = "/"; // normalised guest path
    bool formatted = true; // in memory only; every run starts formatted
};

struct McOpenFile {
    std::FILE* file = nullptr;
    int32_t port = 0;
    std::filesystem::path hostPath;
    // Empty when the descriptor reads the card file in place.
    std::filesystem::path stagingPath;
};

struct McHostState {
    std::mutex lock; // every field but saveScreenCursor
    int32_t nextDescriptor = 1;
    McPortState ports[2];
    int32_t lastCommand = 0;
    bool pending = false;
    int32_t lastResult = 0;
    std::atomic<int32_t> saveScreenCursor{0}; // without the lock
    std::unordered_map<int32_t, McOpenFile> descriptors;
    uint32_t stagingCounter = 0; // never reset
};

// The one instance, alive for the whole process.
McHostState& mcHostState();

struct McPortSnapshot {
    int32_t port = 0;
    std::string cwd;
    bool formatted = true;
    std::filesystem::path folder;
};

struct McDescriptorSnapshot {
    int32_t id = 0;
    int32_t port = 0;
    std::filesystem::path hostPath;
};

struct McStateSnapshot {
    int32_t nextDescriptor = 0;
    int32_t lastCommand = 0;
    int32_t lastResult = 0;
    int32_t saveScreenCursor = 0;
    McPortSnapshot ports[2];
    std::vector<McDescriptorSnapshot> descriptors; // by id
};

inline constexpr int kMcMaxDescriptors = 32;

// ---- Paths (no lock needed) -------------------------------------------------

// The port's folder from the runtime paths, read on every call. Port 1 is
// "mc1" beside a port-0 folder named mc0 (any case), else the folder's name
// followed by "_slot1".
std::filesystem::path mcPortFolder(int port);
void mcEnsurePortFolder(int port);
// The normalised absolute guest path ("/" + components). A relative path
// starts from the port's cwd, so the caller holds the state lock.
std::string mcNormalizeGuestPath(int port, const std::string& guestPath);
// The same against an explicit cwd.
std::string mcNormalizeGuestPathFrom(const std::string& cwd, const std::string& guestPath);
// The host path of a normalised guest path inside the port's folder; empty
// when a component holds ":" (the caller answers as for a missing entry).
std::filesystem::path mcHostPath(int port, const std::string& normalisedPath);
// The names of a normalised guest path below the port's folder; empty for
// "/".
std::filesystem::path mcRelativePath(const std::string& normalisedPath);
// Whether the last element's extension starts with ".mcwrite".
bool isMcStagingName(const std::filesystem::path& path);
// The stdio mode of a guest open mode for a path that exists or not.
const char* mcHostOpenMode(uint32_t openMode, bool exists);
// The stdio stream for a guest open mode; null when it cannot be opened.
std::FILE* openMcHostFile(const std::filesystem::path& path, uint32_t openMode);
// Removes the staging files in the port's card tree last written before this
// program started: runs that ended without their commit left them. A live
// descriptor's staging file is newer.
void removeStaleMcStagingFiles(int port);

// ---- With the state lock held -----------------------------------------------

// A descriptor number (1 or more), -5 without a stream or -7 when none is free.
int32_t registerMcDescriptor(std::FILE* file, int32_t port, const std::filesystem::path& hostPath);
// A fresh staging path beside hostPath (the counter advanced past names
// taken by anything, links included). For an existing card file its contents
// are copied in; for a new one the staging file starts empty. Empty when the
// staging file could not be made.
std::filesystem::path prepareMcStagingFile(const std::filesystem::path& hostPath, bool copyCard);
// Up to ten renames of the staging file over the card file, 20 ms apart. On
// failure the staging file is kept and the line naming it is written.
bool commitMcStagedFile(const std::filesystem::path& stagingPath,
                        const std::filesystem::path& hostPath);
// Flushes the stream and forces it to disk; false when either fails or the
// stream shows an error.
bool forceMcStreamToDisk(std::FILE* file);
// Drop descriptors, abandoning staged data (streams closed, staging files removed).
void closeMcPortDescriptors(int port);
void closeAllMcDescriptors();

// ---- A save that fails ----------------------------------------------------------

// Hears of the first card write of the run that fails (a file opened for
// writing, a write, a flush, its commit or a new folder): the port's folder
// and the system's reason. Called once per run, on the game's thread, with
// the state lock held; it must not call into the card.
using McSaveFailureHandler = void (*)(const std::filesystem::path& folder,
                                      const std::string& reason);
// Installs the handler (null: none) and arms the once-per-run report again.
void setMcSaveFailureHandler(McSaveFailureHandler handler);
// A card write of the port failed with the errno value (0 when the system
// gave none): the first one of the run is logged and handed to the handler.
void reportMcSaveFailure(int port, int errorNumber);

// ---- Takes the lock itself ----------------------------------------------------

McStateSnapshot snapshotMcState();

// ---- The IOP's memory-card service ---------------------------------------------

// Runs the libmc handler of a service number (0-14) in ctx (a0-t0 set by the
// caller) and answers the state's last result; -1 (0xFFFFFFFF) for other
// numbers, without running anything. Shaped for setMemoryCardCallFunction.
int32_t runMcServiceCall(uint8_t* rdram, PS2Runtime* runtime, uint32_t serviceNumber,
                         R5900Context& ctx);

} // namespace veskar2
