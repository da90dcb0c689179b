#include "platform/mapped_file.h"

#include "platform/fs_path.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veskar2 {

MappedFile::~MappedFile() {
    close();
}

bool MappedFile::open(const std::filesystem::path& path) {
    close();
    const int fd = ::open(fsPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    const auto bytes = static_cast<std::size_t>(info.st_size);
    if (bytes == 0) {
        // The system maps no empty range; an empty file is simply empty.
        ::close(fd);
        return true;
    }
    void* view = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping keeps its own reference to the file.
    ::close(fd);
    if (view == MAP_FAILED) {
        return false;
    }
    ::madvise(view, bytes, MADV_SEQUENTIAL);
    data_ = static_cast<const std::uint8_t*>(view);
    size_ = bytes;
    return true;
}

void MappedFile::close() {
    if (data_ != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    data_ = nullptr;
    size_ = 0;
}

} // namespace veskar2
