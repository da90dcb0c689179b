#include "platform/host_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veskar2 {

namespace {

bool factsAt(int dirFd, const char* path, int flags, HostFileFacts& facts) {
    struct statx info;
    if (statx(dirFd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) !=
        0) {
        return false;
    }
    facts.isFolder = S_ISDIR(info.stx_mode);
    facts.readOnly = (info.stx_mode & S_IWUSR) == 0;
    facts.compressed = (info.stx_attributes & STATX_ATTR_COMPRESSED) != 0;
    facts.size = info.stx_size;
    facts.modified = info.stx_mtime.tv_sec;
    facts.created =
        (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
    return true;
}

bool factsUnder(int dirFd, const char* path, HostLinkRule rule, HostFileFacts& facts) {
    switch (rule) {
    case HostLinkRule::follow:
        return factsAt(dirFd, path, 0, facts);
    case HostLinkRule::link:
        return factsAt(dirFd, path, AT_SYMLINK_NOFOLLOW, facts);
    case HostLinkRule::followOrLink:
        return factsAt(dirFd, path, 0, facts) || factsAt(dirFd, path, AT_SYMLINK_NOFOLLOW, facts);
    }
    return false;
}

} // namespace

bool hostFileFacts(const char* path, HostFileFacts& facts, HostLinkRule rule) {
    return path != nullptr && path[0] != '\0' && factsUnder(AT_FDCWD, path, rule, facts);
}

bool hostListFolder(const char* folder, std::vector<HostFolderEntry>& entries) {
    DIR* dir = folder != nullptr && folder[0] != '\0' ? opendir(folder) : nullptr;
    if (dir == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        HostFolderEntry item;
        if (!factsUnder(dirfd(dir), name, HostLinkRule::followOrLink, item.facts)) {
            continue; // gone meanwhile
        }
        item.name = name;
        entries.push_back(std::move(item));
    }
    closedir(dir);
    return true;
}

int hostRemoveFile(const char* path) {
    return unlink(path) == 0 ? 0 : errno;
}

std::string hostWorkingFolder() {
    std::string buffer(256, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::strlen(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE || buffer.size() > (1u << 20)) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string hostResolvedPath(const char* path, int& error) {
    error = 0;
    if (char* resolved = realpath(path, nullptr)) {
        std::string out(resolved);
        std::free(resolved);
        return out;
    }
    error = errno;
    return {};
}

int hostSeek64(std::FILE* file, std::int64_t offset, int origin) {
    return fseeko(file, static_cast<off_t>(offset), origin);
}

std::int64_t hostTell64(std::FILE* file) {
    return static_cast<std::int64_t>(ftello(file));
}

bool hostTruncate64(std::FILE* file, std::int64_t length) {
    return length >= 0 && ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

} // namespace veskar2
