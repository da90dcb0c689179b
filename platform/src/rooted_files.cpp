#include "platform/rooted_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veskar2 {
namespace {

namespace fs = std::filesystem;

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

std::error_code systemError(int code) {
    return std::error_code(code, std::generic_category());
}

// A failed step at `name`: a link there is told apart from the rest.
std::error_code stepError(int folderFd, const char* name, int code) {
    struct stat info {};
    if ((code == ELOOP || code == ENOTDIR || code == EEXIST) &&
        ::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return systemError(code);
}

// The names of a relative path; false for one that climbs or is absolute.
bool splitNames(const fs::path& relative, std::vector<std::string>& names) {
    if (relative.has_root_path())
        return false;
    for (const fs::path& element : relative) {
        const std::string name = element.native();
        if (name.empty() || name == ".")
            continue;
        if (name == "..")
            return false;
        names.push_back(name);
    }
    return true;
}

// The folder that holds the last name (the root for an empty path) and the
// name itself, empty for the root.
std::error_code openParent(const fs::path& root, const fs::path& relative, Descriptor& folder,
                           std::string& last) {
    std::vector<std::string> names;
    if (root.empty() || !splitNames(relative, names))
        return std::make_error_code(std::errc::invalid_argument);
    folder.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return systemError(errno);
    last.clear();
    if (names.empty())
        return {};
    last = names.back();
    names.pop_back();
    for (const std::string& name : names) {
        const int next =
            ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return stepError(folder.get(), name.c_str(), errno);
        folder.reset(next);
    }
    return {};
}

void fillEntry(const struct stat& info, RootedEntry& entry) {
    entry.isFolder = S_ISDIR(info.st_mode);
    entry.isPlainFile = S_ISREG(info.st_mode);
    entry.isLink = S_ISLNK(info.st_mode);
    entry.facts.isFolder = entry.isFolder;
    entry.facts.ownerWritable = (info.st_mode & S_IWUSR) != 0;
    entry.facts.size = static_cast<std::uint64_t>(info.st_size);
    entry.facts.modified = static_cast<std::int64_t>(info.st_mtime);
}

// Open flags of a stdio mode; false for anything but the C standard's.
bool modeFlags(const char* mode, int& flags) {
    if (!mode || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a'))
        return false;
    bool plus = false;
    bool binary = false;
    for (const char* c = mode + 1; *c; ++c) {
        if (*c == '+' && !plus)
            plus = true;
        else if (*c == 'b' && !binary)
            binary = true;
        else
            return false;
    }
    const int access = plus ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    flags = access;
    if (mode[0] == 'w')
        flags |= O_CREAT | O_TRUNC;
    else if (mode[0] == 'a')
        flags |= O_CREAT | O_APPEND;
    return true;
}

} // namespace

std::FILE* openStreamBelowRoot(const fs::path& root, const fs::path& relative, const char* mode,
                               std::error_code& error) {
    int flags = 0;
    if (!modeFlags(mode, flags)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    Descriptor folder;
    std::string name;
    error = openParent(root, relative, folder, name);
    if (error)
        return nullptr;
    if (name.empty()) {
        error = std::make_error_code(std::errc::is_a_directory);
        return nullptr;
    }
    // Not blocking, so that a pipe in a file's place cannot hold the open.
    Descriptor file(
        ::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        error = stepError(folder.get(), name.c_str(), errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        error = systemError(errno);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory
                                                           : std::errc::invalid_argument);
        return nullptr;
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    std::FILE* stream = ::fdopen(file.get(), mode);
    if (!stream) {
        error = systemError(errno);
        return nullptr;
    }
    file.release();
    error.clear();
    return stream;
}

std::error_code queryBelowRoot(const fs::path& root, const fs::path& relative, RootedEntry& entry) {
    entry = RootedEntry{};
    Descriptor folder;
    std::string name;
    if (const std::error_code error = openParent(root, relative, folder, name))
        return error;
    struct stat info {};
    const int result = name.empty()
                           ? ::fstat(folder.get(), &info)
                           : ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
    if (result != 0)
        return systemError(errno);
    entry.name = name;
    fillEntry(info, entry);
    return {};
}

std::error_code removeBelowRoot(const fs::path& root, const fs::path& relative) {
    Descriptor folder;
    std::string name;
    if (const std::error_code error = openParent(root, relative, folder, name))
        return error;
    if (name.empty())
        return std::make_error_code(std::errc::device_or_resource_busy);
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return systemError(errno);
    const int how = S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(folder.get(), name.c_str(), how) != 0)
        return systemError(errno);
    return {};
}

std::error_code makeFolderBelowRoot(const fs::path& root, const fs::path& relative, unsigned mode) {
    Descriptor folder;
    std::string name;
    if (const std::error_code error = openParent(root, relative, folder, name))
        return error;
    if (name.empty())
        return std::make_error_code(std::errc::file_exists);
    if (::mkdirat(folder.get(), name.c_str(), static_cast<mode_t>(mode)) != 0)
        return systemError(errno);
    return {};
}

std::error_code renameBelowRoot(const fs::path& root, const fs::path& from, const fs::path& to) {
    Descriptor fromFolder;
    Descriptor toFolder;
    std::string fromName;
    std::string toName;
    if (const std::error_code error = openParent(root, from, fromFolder, fromName))
        return error;
    if (const std::error_code error = openParent(root, to, toFolder, toName))
        return error;
    if (fromName.empty() || toName.empty())
        return std::make_error_code(std::errc::device_or_resource_busy);
    if (::renameat(fromFolder.get(), fromName.c_str(), toFolder.get(), toName.c_str()) != 0)
        return systemError(errno);
    return {};
}

std::error_code listFolderBelowRoot(const fs::path& root, const fs::path& relative,
                                    std::vector<RootedEntry>& entries) {
    entries.clear();
    Descriptor parent;
    std::string name;
    if (const std::error_code error = openParent(root, relative, parent, name))
        return error;
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    Descriptor folder(name.empty() ? ::open(root.c_str(), flags)
                                   : ::openat(parent.get(), name.c_str(), flags | O_NOFOLLOW));
    if (folder.get() < 0)
        return name.empty() ? systemError(errno) : stepError(parent.get(), name.c_str(), errno);
    DIR* listing = ::fdopendir(folder.get());
    if (!listing)
        return systemError(errno);
    folder.release();
    std::error_code error;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(listing);
        if (!item) {
            if (errno != 0)
                error = systemError(errno);
            break;
        }
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        RootedEntry entry;
        entry.name = item->d_name;
        fillEntry(info, entry);
        entries.push_back(std::move(entry));
    }
    ::closedir(listing);
    return error;
}

} // namespace veskar2
