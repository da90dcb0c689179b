#include "platform/file_sync.h"

#include "platform/descriptors.h"
#include "platform/fs_path.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace veskar2 {

bool syncToDisk(const std::filesystem::path& path) {
    const int fd = ::open(fsPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool syncStreamToDisk(std::FILE* stream) {
    if (stream == nullptr || std::fflush(stream) != 0) {
        return false;
    }
    return ::fsync(::fileno(stream)) == 0;
}

bool writeNewFileToDisk(const std::filesystem::path& path, const void* data, std::size_t size) {
    // Bounded pieces keep each system call short on a huge file.
    constexpr std::size_t piece = 1048576;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    bool ok = true;
    for (std::size_t done = 0; ok && done < size; done += piece) {
        ok = writeAllBytes(fd, bytes + done, std::min(piece, size - done));
    }
    ok = ok && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

} // namespace veskar2
