#pragma once

// Fresh folders under the one scratch root of the tests, removed with all
// they hold when the test is done with them. The root is TMPDIR when it is
// set, else the folder ctest gives (VX_TEST_SCRATCH, its own Testing folder),
// else "scratch" beside the test program. In a test program that links
// vx_test_scratch, the folders of a test sit in a folder named after the
// test, removed when the test passes and kept, its path printed, when it
// fails.

#include <stdio.h>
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

// What each process made and has not removed yet, and the running test's
// folder. Never destroyed, so that folders removed while the program exits
// still find it.
struct MadeFolders {
    std::mutex mutex;
    std::vector<std::pair<pid_t, std::filesystem::path>> made;
    std::string testName;             // the running test, empty between tests
    std::filesystem::path testFolder; // made on first use within the test
    bool anyFailed = false;
    bool (*currentTestFailed)() = nullptr; // set by the test framework's hook
};

inline MadeFolders& madeFolders() {
    static MadeFolders* folders = new MadeFolders;
    return *folders;
}

inline std::string fileNameFor(const std::string& text) {
    std::string name = text;
    for (char& c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_'))
            c = '_';
    return name;
}

// A new folder `base`/`name`_XXXXXX; empty when it cannot be made.
inline std::filesystem::path makeUnique(const std::filesystem::path& base,
                                        const std::string& name) {
    std::string pattern = (base / (fileNameFor(name) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

inline bool failedSoFar(MadeFolders& folders) {
    return folders.anyFailed ||
           (folders.currentTestFailed != nullptr && folders.currentTestFailed());
}

} // namespace detail

inline std::filesystem::path scratchRoot() {
    static const std::filesystem::path root = [] {
        std::filesystem::path path;
        const char* tmpdir = ::getenv("TMPDIR");
        const char* ctestFolder = ::getenv("VX_TEST_SCRATCH");
        std::error_code ec;
        if (tmpdir != nullptr && *tmpdir != '\0')
            path = tmpdir;
        else if (ctestFolder != nullptr && *ctestFolder != '\0')
            path = ctestFolder;
        else
            path = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "scratch";
        std::filesystem::create_directories(path, ec);
        return path;
    }();
    return root;
}

// The folder a new folder goes in: the running test's own, else the root.
inline std::filesystem::path scratchBase() {
    detail::MadeFolders& folders = detail::madeFolders();
    std::lock_guard<std::mutex> lock(folders.mutex);
    if (folders.testName.empty())
        return scratchRoot();
    if (folders.testFolder.empty())
        folders.testFolder = detail::makeUnique(scratchRoot(), folders.testName);
    return folders.testFolder.empty() ? scratchRoot() : folders.testFolder;
}

class TempFolder {
public:
    // The path stays empty when the folder cannot be made.
    explicit TempFolder(const std::string& tag = "vx_test") : TempFolder(scratchBase(), tag) {}
    TempFolder(const std::filesystem::path& base, const std::string& tag) {
        path_ = detail::makeUnique(base, tag);
        if (!path_.empty()) {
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
        detail::MadeFolders& folders = detail::madeFolders();
        std::lock_guard<std::mutex> lock(folders.mutex);
        if (detail::failedSoFar(folders)) {
            ::fprintf(stderr, "[scratch] kept: %s\n", path_.c_str());
        } else {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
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
// paths rather than folders (and outlive the test that first asked). It sits
// in the root, named after that test. Empty when it cannot be made.
inline std::filesystem::path folderUntilExit(const std::string& tag) {
    static std::mutex mutex;
    static std::deque<TempFolder> folders;
    std::string name = tag;
    {
        detail::MadeFolders& made = detail::madeFolders();
        std::lock_guard<std::mutex> lock(made.mutex);
        if (!made.testName.empty())
            name = made.testName + "_" + tag;
    }
    std::lock_guard<std::mutex> lock(mutex);
    return folders.emplace_back(scratchRoot(), name).path();
}

// The test framework's hook (tests/support/test_scratch.cpp): a test begins,
// and ends passed or failed.
inline void beginScratchTest(const std::string& name) {
    detail::MadeFolders& folders = detail::madeFolders();
    std::lock_guard<std::mutex> lock(folders.mutex);
    folders.testName = name;
    folders.testFolder.clear();
}

inline void endScratchTest(bool failed) {
    detail::MadeFolders& folders = detail::madeFolders();
    std::lock_guard<std::mutex> lock(folders.mutex);
    folders.anyFailed = folders.anyFailed || failed;
    if (!folders.testFolder.empty()) {
        std::error_code ec;
        if (failed)
            ::fprintf(stderr, "[scratch] the test's files are kept in %s\n",
                      folders.testFolder.c_str());
        else
            std::filesystem::remove_all(folders.testFolder, ec);
    }
    folders.testName.clear();
    folders.testFolder.clear();
}

} // namespace vxtest
