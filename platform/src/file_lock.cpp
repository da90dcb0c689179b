/*
 * Holds an exclusive flock on a file through one owned descriptor, and reports free disk space.
 * take opens and locks; release, which the destructor and move assignment also use, unlocks by
 * closing and leaves the file on disk. fd_ is -1 while no lock is held.
 */
#include "platform/file_lock.h"

#include "platform/fs_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace veskar2 {

FileLock::~FileLock() {
    release();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLockResult FileLock::take(const std::filesystem::path& path) {
    // An earlier lock goes first, so a failed take leaves none held.
    release();
    const std::filesystem::path file = fsPath(path);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno == ELOOP ? FileLockResult::link : FileLockResult::failed;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return FileLockResult::failed;
    }
    // LOCK_NB returns at once; EWOULDBLOCK means another holder has the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? FileLockResult::busy : FileLockResult::failed;
    }
    fd_ = fd;
    return FileLockResult::taken;
}

void FileLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(fsPath(folder).c_str(), &info) != 0) {
        return std::nullopt;
    }
    // f_bavail leaves out blocks reserved for root and counts in f_frsize units: 1000 blocks of
    // 4096 give 4096000 bytes.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

} // namespace veskar2
