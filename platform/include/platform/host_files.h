#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace veskar2 {

// The system steps under Orvex's Windows-style file helpers: what
// FindFirstFile, GetFileAttributesEx, DeleteFile and friends would ask of
// Windows, asked of this system.

struct HostFileFacts {
    bool isFolder = false;
    bool readOnly = false;
    bool compressed = false;
    std::uint64_t size = 0;
    // Whole seconds since 1970 UTC. Where the file system keeps no birth
    // time, the creation time is the modification time.
    std::int64_t created = 0;
    std::int64_t modified = 0;
};

enum class HostLinkRule {
    // The file a link leads to.
    follow,
    // The link itself.
    link,
    // The file a link leads to; a link that leads nowhere describes itself.
    followOrLink,
};

// False when the path names nothing (under the rule given).
bool hostFileFacts(const char* path, HostFileFacts& facts,
                   HostLinkRule rule = HostLinkRule::follow);

struct HostFolderEntry {
    std::string name;
    HostFileFacts facts;
};

// The entries of one folder in the system's listing order, without "." and
// "..". Links are described as `followOrLink` gives; an entry that goes away
// while the folder is read is left out. The folder is closed before this
// returns. False when the folder cannot be opened.
bool hostListFolder(const char* folder, std::vector<HostFolderEntry>& entries);

// Removes a file (not a folder); the system's error number, 0 on success.
int hostRemoveFile(const char* path);

// The process's working folder; empty when it cannot be read.
std::string hostWorkingFolder();

// The path with every link, "." and ".." resolved, for a path that exists.
// Empty on failure, with the system's error number in `error`.
std::string hostResolvedPath(const char* path, int& error);

// 64-bit positions in a C file; -1 (seek: non-zero) on failure.
int hostSeek64(std::FILE* file, std::int64_t offset, int origin);
std::int64_t hostTell64(std::FILE* file);
// Cuts or extends the open file to the length; false on failure. Buffered
// writes are not flushed here.
bool hostTruncate64(std::FILE* file, std::int64_t length);

} // namespace veskar2
