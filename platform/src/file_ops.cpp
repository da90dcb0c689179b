/*
 * Thin wrappers over POSIX path calls that turn errno into a std::error_code, empty on success;
 * setModificationTime alone reports nothing.
 */
#include "platform/file_ops.h"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

namespace veskar2 {

std::error_code makeFolder(const std::filesystem::path& folder, unsigned mode) {
    // A folder that already exists is an error too (EEXIST), and the umask may cut mode down.
    if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0) {
        return std::error_code(errno, std::generic_category());
    }
    return {};
}

std::error_code queryPath(const std::filesystem::path& path, PathFacts& facts) {
    struct stat info {};
    // stat follows links, so a dangling one fails, and facts then keeps its old values.
    if (::stat(path.c_str(), &info) != 0) {
        return std::error_code(errno, std::generic_category());
    }
    facts.isFolder = S_ISDIR(info.st_mode);
    facts.ownerWritable = (info.st_mode & S_IWUSR) != 0;
    facts.size = static_cast<std::uint64_t>(info.st_size);
    facts.modified = static_cast<std::int64_t>(info.st_mtime);
    return {};
}

std::error_code renamePath(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::error_code(errno, std::generic_category());
    }
    return {};
}

std::error_code exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Swaps the two names in one atomic step; both must exist, on the same filesystem.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        return std::error_code(errno, std::generic_category());
    }
    return {};
}

void setModificationTime(const std::filesystem::path& path, std::int64_t seconds) {
    // UTIME_OMIT keeps the access time. For a link, the link itself gets the new time, not its
    // target.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace veskar2
