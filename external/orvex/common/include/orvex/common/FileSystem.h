#pragma once

// Path text operations and file-system helpers. Every path is UTF-8.
//
// Path texts follow the engines' rules: backslash is the separator they
// write, slash and backslash are both accepted, drive ("C:\") and network
// ("\\server\share") forms are recognised. Every call that touches the file
// system first turns '\' into '/' (fsWidePath).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Error;

// Attribute bits of FindResult and FileInfo.
inline constexpr std::uint32_t attrDirectory = 1;
inline constexpr std::uint32_t attrReadOnly = 2;
inline constexpr std::uint32_t attrCompressed = 4;

// Flags of fsFindFiles.
inline constexpr std::uint32_t findRecursive = 1;
inline constexpr std::uint32_t findRelativePaths = 2;
// Hidden entries are those whose names start with a dot.
inline constexpr std::uint32_t findHiddenFiles = 4;
inline constexpr std::uint32_t findFolders = 8;
inline constexpr std::uint32_t findFiles = 16;
inline constexpr std::uint32_t findKeepResults = 32;
inline constexpr std::uint32_t findSortByName = 64;

// Times are seconds since 1970-01-01 UTC. The creation time is the file
// system's birth time, or the modification time where it keeps none.
struct FindResult {
    std::int64_t creationTime = 0;
    std::int64_t modificationTime = 0;
    // A full path, or one relative to the searched folder, with backslashes
    // between the parts the search added.
    std::string fileName;
    std::uint64_t size = 0;
    std::uint32_t attributes = 0;
};

struct FileInfo {
    std::int64_t creationTime = 0;
    std::int64_t modificationTime = 0;
    std::int64_t size = 0;
    std::uint32_t attributes = 0;
};

// ---- Path text (no file-system access) ----

// Appends `part` with every run of slashes and backslashes written as one
// backslash. A run at the start of `part` is dropped when `path` already ends
// with a backslash; when `path` is empty and `part` starts with exactly two
// backslashes (a network path), both stay.
void fsAppendPathPart(std::string& path, std::string_view part);
// base and relative joined by one backslash, trailing backslashes removed.
std::string pathCombine(std::string_view base, std::string_view relative);
// The path up to and including its last separator, then the new name.
std::string fsReplaceFileName(std::string_view path, std::string_view newName);
// The text before the last separator; empty when there is none.
std::string_view fsGetDirectory(std::string_view path);
// The text after the last separator; the whole path when there is none.
std::string_view fsGetFileName(std::string_view path);
// The file name up to its last dot; the whole file name when it has none.
std::string_view fsGetFileTitle(std::string_view path);
// The text after the last dot anywhere in the path; empty when there is none.
std::string_view fsGetExtension(std::string_view path);
// The non-empty components between separators. For a path of at least three
// characters starting with two backslashes, the first component keeps them.
std::vector<std::string_view> fsSplitPath(std::string_view path);
// Rebuilds the name code point by code point, writing '_' for control
// characters and " * : < > ? | (and / \ when stripSlashes is set), U+FFFD for
// bytes that start no complete sequence, and '_' for a final dot.
void fsSanitizeFileName(std::string& name, bool stripSlashes);

// ---- Host paths ----

// The host form of a path: '\' becomes '/'; an absolute path (one starting
// with a separator) also loses repeated separators and its "." and ".."
// segments, resolved lexically (".." at the root stays at the root); a
// relative path keeps its segments. Fails, with `out` empty, for a path that
// holds a NUL byte.
bool fsToWin32Path(std::string& out, std::string_view path);
// fsToWin32Path's result, or an empty string when it fails.
std::string fsWidePath(std::string_view path);

// ---- Queries and changes ----

bool fsFileExists(const char* path);
bool fsDirectoryExists(const char* path);
// Fills `info` for an existing path (links are followed).
bool fsFileInfo(const char* path, FileInfo* info);
// Deletes a file (a symbolic link itself, not its target); folders are not
// files. Errors: "Path is empty.", "File does not exist.", "DeleteFileW()
// failed: " with the Win32 error.
bool fsDeleteFile(const char* path, Error* error = nullptr);
// Gives a file a new name, replacing a file already under that name. Errors:
// "Path is empty.", "MoveFileExW() failed: " with the Win32 error.
bool fsRenameFile(const char* from, const char* to, Error* error = nullptr);
// True when the folder exists afterwards. With `recursive`, missing parents
// are made first. Errors: "Path is empty.", "CreateDirectoryW() failed: "
// with the Win32 error (3 for a missing parent, 183 when a file is in the way).
bool fsMakeDirectory(const char* path, bool recursive, Error* error = nullptr);
// True at once when the folder exists, otherwise fsMakeDirectory.
bool fsEnsureDirectory(const char* path, bool recursive, Error* error = nullptr);
// The process's current folder; empty on failure.
std::string fsWorkingDirectory();
// The path of the running program file.
std::string fsModulePath();
// The absolute path with every symbolic link resolved (realpath(3)); a
// relative path is taken from the current folder. When the path does not
// exist, its longest existing start is resolved and the rest is appended with
// "." and ".." resolved lexically. Empty when it cannot be resolved at all,
// for example through a link loop.
std::string fsRealPath(std::string_view path);

// ---- C files and whole files ----

void fsCloseFile(std::FILE* file);
struct FileDeleter {
    void operator()(std::FILE* file) const { fsCloseFile(file); }
};
using OwnedCFile = std::unique_ptr<std::FILE, FileDeleter>;

// fopen of the host path; on failure null, with the errno message in `error`.
std::FILE* fsOpenFile(const char* path, const char* mode, Error* error = nullptr);
OwnedCFile fsOpenOwnedFile(const char* path, const char* mode, Error* error = nullptr);
// 0 on success.
int fsSeek64(std::FILE* file, std::int64_t offset, int origin);
// The size in bytes, the position unchanged; -1 on failure.
std::int64_t fsGetFileSize64(std::FILE* file);
// The whole file from its start; absent when it cannot be read whole.
std::optional<std::vector<std::uint8_t>> fsReadBinaryFile(std::FILE* file);
std::optional<std::vector<std::uint8_t>> fsReadFileBytes(const char* path);
std::optional<std::string> fsReadFileToString(const char* path);
// Writes a new file; false when it cannot be opened, written or closed whole.
bool fsWriteBinaryFile(const char* path, const void* data, std::size_t size);

// ---- Search ----

// Lists the entries of `path` that match `pattern` ('*' and '?' match with
// case ignored; a pattern without them must equal the name exactly) into
// `results`. True when at least one entry was recorded. Entries of a folder
// come in byte order of their names; folders reached twice (through links)
// are entered once, and folders whose real path cannot be found are not
// entered.
bool fsFindFiles(const char* path, const char* pattern, std::uint32_t flags,
                 std::vector<FindResult>* results);
