// The memory-card backup at start: a copy of the card folder under a
// time-stamped name, keeping the five newest.

#include "veskar2/player_services.h"

#include "platform/log.h"
#include "platform/program_paths.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace veskar2 {

namespace {

constexpr std::size_t kKeptBackups = 5;
constexpr int kLastBackupNumber = 99;

bool hasEntries(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return false;
    }
    std::filesystem::directory_iterator it(folder, error);
    return !error && it != std::filesystem::directory_iterator();
}

// Creates the first free name of prefix + stamp, then "-2" to "-99"; empty
// when every one is taken, so two backups never share a folder.
std::filesystem::path createBackupFolder(const std::filesystem::path& backups,
                                         const std::string& name, std::string& failure) {
    failure = "no free backup name";
    for (int n = 1; n <= kLastBackupNumber; ++n) {
        const std::filesystem::path path =
            backups / (n == 1 ? name : name + "-" + std::to_string(n));
        std::error_code error;
        if (std::filesystem::create_directory(path, error)) {
            return path;
        }
        if (error && error != std::errc::file_exists) {
            failure = error.message();
            return {};
        }
    }
    return {};
}

void keepNewest(const std::filesystem::path& backups, const std::string& prefix) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    std::filesystem::directory_iterator it(backups, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code typeError;
        if (it->is_directory(typeError) && it->path().filename().string().starts_with(prefix)) {
            found.push_back(it->path());
        }
    }
    if (error) {
        // Listing failed: the backup is reported, the start goes on.
        log::print(log::blocks::player, "memory card backup FAILED (cannot list %s: %s)\n",
                   backups.string().c_str(), error.message().c_str());
        log::flush(log::Stream::out);
        return;
    }
    std::sort(found.begin(), found.end());
    if (found.size() <= kKeptBackups) {
        return;
    }
    for (std::size_t i = 0; i + kKeptBackups < found.size(); ++i) {
        std::error_code removeError;
        std::filesystem::remove_all(found[i], removeError);
    }
}

} // namespace

void backupMemoryCardAt(const std::filesystem::path& cardFolder,
                        const std::filesystem::path& backupsFolder, std::time_t now) {
    if (!hasEntries(cardFolder)) {
        return;
    }
    // Kept for the log: when the backups folder cannot be made, the reason
    // the backup's own folder fails ("No such file or directory") is not the
    // one the player can act on.
    std::error_code folderError;
    std::filesystem::create_directories(backupsFolder, folderError);
    char stamp[32];
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string prefix = cardFolder.filename().string() + "-";

    std::string failure;
    const std::filesystem::path destination =
        createBackupFolder(backupsFolder, prefix + stamp, failure);
    if (destination.empty()) {
        if (folderError) {
            failure = folderError.message();
        }
        log::print(log::blocks::player, "memory card backup FAILED (%s)\n", failure.c_str());
        log::flush(log::Stream::out);
    } else {
        std::error_code copyError;
        std::filesystem::copy(cardFolder, destination,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing,
                              copyError);
        if (copyError) {
            log::print(log::blocks::player, "memory card backup FAILED (%s)\n",
                       copyError.message().c_str());
            log::flush(log::Stream::out);
            // A partial copy is no backup: left in place it would count
            // among the five kept and push a good one out.
            std::error_code removeError;
            std::filesystem::remove_all(destination, removeError);
            if (removeError || std::filesystem::exists(destination, removeError)) {
                return;
            }
        } else {
            log::print(log::blocks::player, "memory card backup to %s\n",
                       destination.string().c_str());
            log::flush(log::Stream::out);
        }
    }
    // Without the folder there is nothing to keep, and its failure is told.
    if (!folderError) {
        keepNewest(backupsFolder, prefix);
    }
}

void backupMemoryCard(const std::filesystem::path& cardFolder) {
    backupMemoryCardAt(cardFolder, exeFolder() / "backups", std::time(nullptr));
}

} // namespace veskar2
