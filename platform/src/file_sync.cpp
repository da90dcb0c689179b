#include "platform/file_sync.h"

#include "platform/fs_path.h"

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

} // namespace veskar2
