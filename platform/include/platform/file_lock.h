#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace veskar2 {

// What taking a file lock came to.
enum class FileLockResult {
    taken,
    // Another open of the file holds the lock.
    busy,
    // The path is a link; it is never followed.
    link,
    // The file could not be made or opened, is not a plain file, or the
    // system refused the lock for another reason.
    failed,
};

// An exclusive lock on a file, held while the object holds the open file.
// The system drops it when the process ends however it ends, so a lock file
// left behind by a killed process blocks nobody; the file itself is never
// removed.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Creates the file when it is missing (mode 0644) and takes the lock
    // without waiting. A lock already held by this object is let go first.
    FileLockResult take(const std::filesystem::path& path);
    bool held() const { return fd_ >= 0; }
    void release();

private:
    int fd_ = -1;
};

// The bytes an unprivileged program may still write on the file system that
// holds the folder; nothing when the system cannot tell.
std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path& folder);

} // namespace veskar2
