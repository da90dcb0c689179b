#pragma once

// Fresh folders under the system's temporary folder (TMPDIR when it is set),
// removed with all they hold when the test is done with them.

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vxtest {

namespace detail {

// The folders each process made and has not removed yet. Never destroyed, so
// that folders removed while the program exits still find it.
struct MadeFolders {
    std::mutex mutex;
    std::vector<std::pair<pid_t, std::filesystem::path>> made;
};

inline MadeFolders& madeFolders() {
    static MadeFolders* folders = new MadeFolders;
    return *folders;
}

} // namespace detail

class TempFolder {
public:
    // The path stays empty when the folder cannot be made.
    explicit TempFolder(const std::string& tag = "vx_test") {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) {
            base = "/tmp";
        }
        std::string name = (base / (tag + "_XXXXXX")).string();
        if (::mkdtemp(name.data()) != nullptr) {
            path_ = name;
            owner_ = ::getpid();
            detail::MadeFolders& folders = detail::madeFolders();
            std::lock_guard<std::mutex> lock(folders.mutex);
            folders.made.emplace_back(owner_, path_);
        }
    }
    ~TempFolder() {
        // A forked child that leaves through exit() must not take its
        // parent's folders with it.
        if (path_.empty() || owner_ != ::getpid()) {
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        detail::MadeFolders& folders = detail::madeFolders();
        std::lock_guard<std::mutex> lock(folders.mutex);
        for (auto it = folders.made.begin(); it != folders.made.end(); ++it) {
            if (it->first == owner_ && it->second == path_) {
                folders.made.erase(it);
                break;
            }
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

    // Removes the folders this process made that are still there: for a
    // process that ends with _Exit, whose destructors never run.
    static void removeAllMadeHere() {
        detail::MadeFolders& folders = detail::madeFolders();
        std::lock_guard<std::mutex> lock(folders.mutex);
        const pid_t self = ::getpid();
        for (auto it = folders.made.begin(); it != folders.made.end();) {
            if (it->first == self) {
                std::error_code ec;
                std::filesystem::remove_all(it->second, ec);
                it = folders.made.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    std::filesystem::path path_;
    pid_t owner_ = 0;
};

// A fresh folder that lasts until the program ends, for helpers that hand out
// paths rather than folders. Empty when it cannot be made.
inline std::filesystem::path folderUntilExit(const std::string& tag) {
    static std::mutex mutex;
    static std::deque<TempFolder> folders;
    std::lock_guard<std::mutex> lock(mutex);
    return folders.emplace_back(tag).path();
}

} // namespace vxtest
