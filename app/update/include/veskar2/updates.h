#pragma once

// The update check and install. At a player start the program removes the
// old copies an earlier update left, then asks the release service for the
// latest release; a newer one with a Linux zip and a published SHA-256 is
// offered, and on Yes downloaded over HTTPS against that pin, unpacked and
// copied over the program's folder file by file (each replaced file moved
// aside first, so that a failure puts every file back), and the new program
// is started with this one's arguments.

#include "platform/dialogs.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veskar2 {

// The program's version, "1.0.3".
const char* programVersion();

struct ReleaseInfo {
    std::string tag;
    std::string downloadUrl;
    // The 64 characters after "sha256:" in the asset's digest.
    std::string sha256;
};

// What the check and the install reach outside themselves. The program uses
// systemUpdateHooks(); tests fill in their own.
struct UpdateHooks {
    std::filesystem::path programFolder;
    // VX_UPDATE_URL when set and not empty, else the built-in address.
    std::string releaseUrl;
    // The CA certificates downloads are checked against; empty: the system's.
    std::string caFile;
    // The yes/no question and the boxes (shown even with VX_NO_MESSAGE_BOX).
    DialogHost* dialogs = nullptr;
    // Starts the installed program; false when it could not be started.
    std::function<bool(const std::filesystem::path& program)> startProgram;
    // Renames a file; empty: std::filesystem::rename.
    std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>
        renameFile;
};

// The program's own hooks: exeFolder(), the release address, the system's
// CA store, the desktop's dialogs and startUpdatedProgram.
UpdateHooks systemUpdateHooks();

// Starts `program` with this process's arguments (its own path first) and
// environment, no descriptor above 2 inherited; false when it cannot start.
bool startUpdatedProgram(const std::filesystem::path& program);

class Updater {
public:
    // Removes the old copies an earlier install listed, in the program's
    // folder.
    static void cleanupOldFiles();
    static void cleanupOldFiles(const std::filesystem::path& programFolder);

    // True only when an update was installed and the program must end.
    static bool run(bool checkUpdates);
    static bool run(bool checkUpdates, const UpdateHooks& hooks);

    // True when the latest release is valid and has a Linux zip with a
    // usable digest.
    static bool fetchLatestRelease(ReleaseInfo& release, const UpdateHooks& hooks);

    // True when every file of the release (but the kept ones) is in place;
    // false after a failure it has logged and shown, the folder as it was
    // (or, when a file could not be put back, said so).
    static bool install(const ReleaseInfo& release, const UpdateHooks& hooks);

    // Files that belong to the player: never replaced by an install.
    static bool isKeptPath(const std::filesystem::path& relative);

private:
    struct InstallPaths;
    static bool installFailed(const std::string& message, const InstallPaths& paths,
                              const UpdateHooks& hooks);
};

// The string value of `key` found by plain text search from `start`; empty
// when not found. `at` receives the position of the value's opening quote.
std::string findJsonString(const std::string& json, const std::string& key, std::size_t start,
                           std::size_t* at = nullptr);

// Pieces of a version ("v1.0.3" gives 1, 0, 3), each clamped to INT_MAX.
std::vector<int> parseVersion(const std::string& text);
bool isNewerVersion(const std::string& a, const std::string& b);

} // namespace veskar2
