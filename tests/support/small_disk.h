#pragma once

// A small disk of its own for one piece of a test: a forked child gets a
// private mount namespace and a tmpfs of the given size at a folder, can fill
// it, make it read-only, and then runs the body. What the body finds goes
// into files outside the mount, for the parent to check. The child's exit
// code is the body's; kSmallDiskUnavailable when the system lets no tmpfs be
// mounted (no privilege), so the caller can skip.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vxtest {

inline constexpr int kSmallDiskUnavailable = 77;

struct SmallDisk {
    std::size_t bytes = 64 * 1024;
    bool full = false;     // a filler file takes every free byte before the body
    bool readOnly = false; // remounted read-only before the body
};

// Writes zeros to `path` until the disk refuses more.
inline void fillDisk(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return;
    }
    const std::vector<char> zeros(4096, 0);
    std::size_t chunk = zeros.size();
    while (chunk > 0) {
        const ssize_t n = ::write(fd, zeros.data(), chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            chunk /= 2; // the last pages may take less than a whole chunk
        }
    }
    ::fsync(fd);
    ::close(fd);
}

// `prepare` runs on the fresh disk before it is filled or made read-only.
inline int runOnSmallDisk(const std::filesystem::path& mountPoint, const SmallDisk& disk,
                          const std::function<void()>& prepare, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return kSmallDiskUnavailable;
    }
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ::_exit(kSmallDiskUnavailable);
        }
        const std::string size = "size=" + std::to_string(disk.bytes);
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            ::_exit(kSmallDiskUnavailable);
        }
        if (prepare) {
            prepare();
        }
        if (disk.full) {
            fillDisk(mountPoint / "filler.bin");
        }
        if (disk.readOnly &&
            ::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            ::_exit(kSmallDiskUnavailable);
        }
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace vxtest
