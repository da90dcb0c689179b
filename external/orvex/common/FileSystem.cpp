#include "orvex/common/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "orvex/common/Error.h"
#include "orvex/common/TextUtil.h"
#include "platform/file_ops.h"
#include "platform/fs_path.h"
#include "platform/host_files.h"
#include "platform/log.h"
#include "platform/program_paths.h"

namespace {

inline bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

std::size_t lastSeparator(std::string_view path) {
    return path.find_last_of("/\\");
}

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// ---- File status ----

using Status = veskar2::HostFileFacts;
using veskar2::HostLinkRule;

bool isDirectoryPath(const std::string& hostPath) {
    Status status;
    return veskar2::hostFileFacts(hostPath.c_str(), status) && status.isFolder;
}

// ---- Lexical host paths ----

// Appends the components of `rest` to the absolute `base`, resolving "."
// and ".." by text.
void appendLexically(std::string& base, std::string_view rest) {
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t end = rest.find('/', pos);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        const std::string_view part = rest.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            const std::size_t cut = base.find_last_of('/');
            base.resize(cut == 0 || cut == std::string::npos ? 1 : cut);
            continue;
        }
        if (base.empty() || base.back() != '/') {
            base.push_back('/');
        }
        base.append(part);
    }
    if (base.empty()) {
        base.assign(1, '/');
    }
}

std::string withSlashes(std::string_view path) {
    return veskar2::fsPathText(path);
}

// ---- Directory creation ----

std::uint32_t mkdirErrorCode(int errnoValue) {
    // A missing or non-folder parent is a path that was not found.
    if (errnoValue == ENOENT || errnoValue == ENOTDIR) {
        return win32::kErrorPathNotFound;
    }
    return win32::codeFromErrno(errnoValue);
}

bool failCreateDirectory(Error* error, std::uint32_t code) {
    Error::SetWin32(error, "CreateDirectoryW() failed: ", code);
    return false;
}

// mkdir that accepts an existing entry; `mustBeFolder` also demands that the
// existing entry is a folder.
bool makeOneDirectory(const std::string& hostPath, bool mustBeFolder, Error* error) {
    const int e = veskar2::makeFolder(hostPath, 0777).value();
    if (e == 0) {
        return true;
    }
    if (e == EEXIST) {
        if (!mustBeFolder || isDirectoryPath(hostPath)) {
            return true;
        }
        return failCreateDirectory(error, win32::kErrorAlreadyExists);
    }
    return failCreateDirectory(error, mkdirErrorCode(e));
}

// ---- Search ----

struct SearchContext {
    std::string_view origin;
    std::string_view pattern;
    std::uint32_t flags;
    bool hasWildcards;
    bool matchesAll;
    std::vector<FindResult>* results;
    std::vector<std::string> visited;
};

bool nameMatches(const SearchContext& ctx, std::string_view name) {
    if (!ctx.hasWildcards) {
        return name == ctx.pattern;
    }
    return ctx.matchesAll || TextUtil::WildcardMatch(name, ctx.pattern, true);
}

std::size_t findFilesIn(SearchContext& ctx, const std::string* parent, const std::string* subPath) {
    std::string folderText;
    if (subPath == nullptr) {
        folderText.assign(ctx.origin);
    } else if (parent != nullptr) {
        folderText = fmt::format("{}\\{}\\{}", ctx.origin, *parent, *subPath);
    } else {
        folderText = fmt::format("{}\\{}", ctx.origin, *subPath);
    }
    const std::string hostFolder = fsWidePath(folderText);
    std::vector<veskar2::HostFolderEntry> listing;
    if (hostFolder.empty() || !veskar2::hostListFolder(hostFolder.c_str(), listing)) {
        return 0;
    }
    // Folder listings come in a stable order: byte order of the names. The
    // whole listing is read and the folder closed before any sub-folder is
    // entered, so a deep tree never holds more than one folder open.
    struct Entry {
        std::string name;
        Status status;
    };
    std::vector<Entry> entries;
    entries.reserve(listing.size());
    for (veskar2::HostFolderEntry& item : listing) {
        if (item.name[0] == '.' && (ctx.flags & findHiddenFiles) == 0) {
            continue;
        }
        if (!TextUtil::IsValidUtf8(item.name)) {
            continue;
        }
        entries.push_back(Entry{std::move(item.name), item.facts});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });

    std::size_t count = 0;
    for (const Entry& entry : entries) {
        const std::string& name = entry.name;
        const Status& status = entry.status;
        std::string fullName;
        if (subPath == nullptr) {
            fullName = fmt::format("{}\\{}", ctx.origin, name);
        } else if (parent != nullptr) {
            fullName = fmt::format("{}\\{}\\{}\\{}", ctx.origin, *parent, *subPath, name);
        } else {
            fullName = fmt::format("{}\\{}\\{}", ctx.origin, *subPath, name);
        }

        if (status.isFolder && (ctx.flags & findRecursive) != 0) {
            // A folder is entered once, however many links lead to it; one
            // without a real path (a link loop) is not entered at all.
            std::string real = fsRealPath(fullName);
            if (!real.empty() &&
                std::find(ctx.visited.begin(), ctx.visited.end(), real) == ctx.visited.end()) {
                ctx.visited.push_back(std::move(real));
                std::string childParent;
                const std::string* childParentPtr = nullptr;
                if (subPath != nullptr) {
                    childParent =
                        parent != nullptr ? fmt::format("{}\\{}", *parent, *subPath) : *subPath;
                    childParentPtr = &childParent;
                }
                count += findFilesIn(ctx, childParentPtr, &name);
            }
        }

        if (status.isFolder ? (ctx.flags & findFolders) == 0 : (ctx.flags & findFiles) == 0) {
            continue;
        }
        if (!nameMatches(ctx, name)) {
            continue;
        }
        FindResult result;
        if ((ctx.flags & findRelativePaths) == 0) {
            result.fileName = std::move(fullName);
        } else if (subPath == nullptr) {
            result.fileName = name;
        } else if (parent != nullptr) {
            result.fileName = fmt::format("{}\\{}\\{}", *parent, *subPath, name);
        } else {
            result.fileName = fmt::format("{}\\{}", *subPath, name);
        }
        result.creationTime = status.created;
        result.modificationTime = status.modified;
        result.size = status.isFolder ? 0 : status.size;
        result.attributes =
            (status.isFolder ? attrDirectory : 0u) | (status.readOnly ? attrReadOnly : 0u);
        ctx.results->push_back(std::move(result));
        ++count;
    }
    return count;
}

inline int foldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Byte comparison with ASCII letters folded to lower case.
int compareIgnoringCase(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = foldAscii(static_cast<unsigned char>(a[i]));
        const int cb = foldAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca - cb;
        }
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

} // namespace

// ---- Path text ----

void fsAppendPathPart(std::string& path, std::string_view part) {
    std::size_t i = 0;
    if (path.empty() && part.size() >= 2 && part[0] == '\\' && part[1] == '\\' &&
        (part.size() == 2 || !isSeparator(part[2]))) {
        path.append("\\\\");
        i = 2;
    }
    while (i < part.size()) {
        if (isSeparator(part[i])) {
            while (i < part.size() && isSeparator(part[i])) {
                ++i;
            }
            if (path.empty() || path.back() != '\\') {
                path.push_back('\\');
            }
        } else {
            path.push_back(part[i++]);
        }
    }
}

std::string pathCombine(std::string_view base, std::string_view relative) {
    std::string out;
    fsAppendPathPart(out, base);
    while (!out.empty() && out.back() == '\\') {
        out.pop_back();
    }
    out.push_back('\\');
    fsAppendPathPart(out, relative);
    while (!out.empty() && out.back() == '\\') {
        out.pop_back();
    }
    return out;
}

std::string fsReplaceFileName(std::string_view path, std::string_view newName) {
    const std::size_t sep = lastSeparator(path);
    std::string out;
    if (sep != std::string_view::npos) {
        out.assign(path.substr(0, sep + 1));
    }
    out.append(newName);
    return out;
}

std::string_view fsGetDirectory(std::string_view path) {
    const std::size_t sep = lastSeparator(path);
    return sep == std::string_view::npos ? std::string_view() : path.substr(0, sep);
}

std::string_view fsGetFileName(std::string_view path) {
    const std::size_t sep = lastSeparator(path);
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string_view fsGetFileTitle(std::string_view path) {
    const std::string_view name = fsGetFileName(path);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string_view fsGetExtension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
}

std::vector<std::string_view> fsSplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    std::size_t i = 0;
    if (path.size() >= 3 && path[0] == '\\' && path[1] == '\\') {
        // The server part of a network path keeps its two backslashes.
        i = 2;
        while (i < path.size() && !isSeparator(path[i])) {
            ++i;
        }
        parts.push_back(path.substr(0, i));
        start = i;
    }
    for (; i <= path.size(); ++i) {
        if (i == path.size() || isSeparator(path[i])) {
            if (i > start) {
                parts.push_back(path.substr(start, i - start));
            }
            start = i + 1;
        }
    }
    return parts;
}

void fsSanitizeFileName(std::string& name, bool stripSlashes) {
    const std::string source = name;
    name.clear();
    std::size_t pos = 0;
    while (pos < source.size()) {
        char32_t cp;
        pos += TextUtil::DecodeUtf8(source.data() + pos, source.size() - pos, &cp);
        const bool forbidden = cp <= 0x1F || cp == '"' || cp == '*' || cp == ':' || cp == '<' ||
                               cp == '>' || cp == '?' || cp == '|' ||
                               (stripSlashes && (cp == '/' || cp == '\\'));
        TextUtil::AppendUtf8(name, forbidden ? U'_' : cp);
    }
    if (!name.empty() && name.back() == '.') {
        name.back() = '_';
    }
}

// ---- Host paths ----

bool fsToWin32Path(std::string& out, std::string_view path) {
    out.clear();
    if (path.find('\0') != std::string_view::npos) {
        if (logMaxLevel() >= 3) {
            logWriteFmt(3, 12, "Path with a NUL byte cannot be used: {}",
                        path.substr(0, path.find('\0')));
        }
        return false;
    }
    std::string converted = withSlashes(path);
    if (converted.empty() || converted[0] != '/') {
        out = std::move(converted);
        return true;
    }
    out.assign(1, '/');
    appendLexically(out, converted);
    if (converted.back() == '/' && out.back() != '/') {
        out.push_back('/');
    }
    return true;
}

std::string fsWidePath(std::string_view path) {
    std::string out;
    if (!fsToWin32Path(out, path)) {
        out.clear();
    }
    return out;
}

// ---- Queries and changes ----

bool fsFileExists(const char* path) {
    const std::string hostPath = fsWidePath(orEmpty(path));
    Status status;
    return !hostPath.empty() && veskar2::hostFileFacts(hostPath.c_str(), status) &&
           !status.isFolder;
}

bool fsDirectoryExists(const char* path) {
    const std::string hostPath = fsWidePath(orEmpty(path));
    return !hostPath.empty() && isDirectoryPath(hostPath);
}

bool fsFileInfo(const char* path, FileInfo* info) {
    const std::string hostPath = fsWidePath(orEmpty(path));
    Status status;
    if (hostPath.empty() || info == nullptr || !veskar2::hostFileFacts(hostPath.c_str(), status)) {
        return false;
    }
    info->creationTime = status.created;
    info->modificationTime = status.modified;
    info->size = status.isFolder ? 0 : static_cast<std::int64_t>(status.size);
    info->attributes = (status.isFolder ? attrDirectory : 0u) |
                       (status.readOnly ? attrReadOnly : 0u) |
                       (status.compressed ? attrCompressed : 0u);
    return true;
}

bool fsDeleteFile(const char* path, Error* error) {
    if (path == nullptr || path[0] == '\0') {
        Error::SetMessage(error, "Path is empty.");
        return false;
    }
    const std::string hostPath = fsWidePath(path);
    Status status;
    if (hostPath.empty() || !veskar2::hostFileFacts(hostPath.c_str(), status, HostLinkRule::link) ||
        status.isFolder) {
        Error::SetMessage(error, "File does not exist.");
        return false;
    }
    if (const int e = veskar2::hostRemoveFile(hostPath.c_str()); e != 0) {
        Error::SetWin32(error, "DeleteFileW() failed: ", win32::codeFromErrno(e));
        return false;
    }
    return true;
}

bool fsRenameFile(const char* from, const char* to, Error* error) {
    const std::string hostFrom = fsWidePath(orEmpty(from));
    const std::string hostTo = fsWidePath(orEmpty(to));
    if (hostFrom.empty() || hostTo.empty()) {
        Error::SetMessage(error, "Path is empty.");
        return false;
    }
    if (const std::error_code e = veskar2::renamePath(hostFrom, hostTo)) {
        Error::SetWin32(error, "MoveFileExW() failed: ", win32::codeFromErrno(e.value()));
        return false;
    }
    return true;
}

bool fsMakeDirectory(const char* path, bool recursive, Error* error) {
    const std::string hostPath = fsWidePath(orEmpty(path));
    if (hostPath.empty()) {
        Error::SetMessage(error, "Path is empty.");
        return false;
    }
    const int e = veskar2::makeFolder(hostPath, 0777).value();
    if (e == 0) {
        return true;
    }
    if (e == EEXIST) {
        if (isDirectoryPath(hostPath)) {
            return true;
        }
        return failCreateDirectory(error, win32::kErrorAlreadyExists);
    }
    if (!recursive || e != ENOENT) {
        return failCreateDirectory(error, mkdirErrorCode(e));
    }

    // Make each missing parent in turn, from the root down.
    std::string work;
    std::size_t i = 0;
    if (hostPath[0] == '/') {
        work.assign(1, '/');
        i = 1;
    }
    for (; i < hostPath.size(); ++i) {
        if (hostPath[i] == '/') {
            if (!makeOneDirectory(work, false, error)) {
                return false;
            }
            work.push_back('/');
        } else {
            work.push_back(hostPath[i]);
        }
    }
    if (hostPath.back() != '/') {
        // The folder itself: an existing file of that name is a failure.
        return makeOneDirectory(hostPath, true, error);
    }
    if (!isDirectoryPath(hostPath)) {
        return failCreateDirectory(error, win32::kErrorAlreadyExists);
    }
    return true;
}

bool fsEnsureDirectory(const char* path, bool recursive, Error* error) {
    if (fsDirectoryExists(path)) {
        return true;
    }
    return fsMakeDirectory(path, recursive, error);
}

std::string fsWorkingDirectory() {
    return veskar2::hostWorkingFolder();
}

std::string fsModulePath() {
    return veskar2::modulePath().string();
}

std::string fsRealPath(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return {};
    }
    std::string absolute = withSlashes(path);
    if (absolute[0] != '/') {
        const std::string cwd = fsWorkingDirectory();
        if (cwd.empty()) {
            return {};
        }
        absolute = cwd + "/" + absolute;
    }
    int failure = 0;
    if (std::string out = veskar2::hostResolvedPath(absolute.c_str(), failure); failure == 0) {
        return out;
    }
    if (failure == ELOOP) {
        return {};
    }
    // Missing (or unreadable) along the way: resolve the longest start that
    // exists and append the rest as text.
    std::size_t cut = absolute.size();
    while (cut > 0) {
        cut = absolute.find_last_of('/', cut - 1);
        if (cut == std::string::npos) {
            return {};
        }
        const std::string head = cut == 0 ? std::string("/") : absolute.substr(0, cut);
        std::string out = veskar2::hostResolvedPath(head.c_str(), failure);
        if (failure != 0) {
            if (failure == ELOOP) {
                return {};
            }
            continue;
        }
        appendLexically(out, std::string_view(absolute).substr(cut + 1));
        return out;
    }
    return {};
}

// ---- C files and whole files ----

void fsCloseFile(std::FILE* file) {
    if (file != nullptr) {
        std::fclose(file);
    }
}

std::FILE* fsOpenFile(const char* path, const char* mode, Error* error) {
    if (path == nullptr || mode == nullptr) {
        Error::SetErrno(error, EINVAL);
        return nullptr;
    }
    const std::string hostPath = fsWidePath(path);
    std::FILE* file = std::fopen(hostPath.c_str(), mode);
    if (file == nullptr) {
        Error::SetErrno(error, errno);
    }
    return file;
}

OwnedCFile fsOpenOwnedFile(const char* path, const char* mode, Error* error) {
    return OwnedCFile(fsOpenFile(path, mode, error));
}

int fsSeek64(std::FILE* file, std::int64_t offset, int origin) {
    return veskar2::hostSeek64(file, offset, origin);
}

std::int64_t fsGetFileSize64(std::FILE* file) {
    const std::int64_t position = veskar2::hostTell64(file);
    if (position < 0 || veskar2::hostSeek64(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const std::int64_t size = veskar2::hostTell64(file);
    if (veskar2::hostSeek64(file, position, SEEK_SET) != 0 || size < 0) {
        return -1;
    }
    return static_cast<std::int64_t>(size);
}

std::optional<std::vector<std::uint8_t>> fsReadBinaryFile(std::FILE* file) {
    const std::int64_t size = fsGetFileSize64(file);
    if (size < 0 || veskar2::hostSeek64(file, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> fsReadFileBytes(const char* path) {
    OwnedCFile file = fsOpenOwnedFile(path, "rb");
    if (!file) {
        return std::nullopt;
    }
    return fsReadBinaryFile(file.get());
}

std::optional<std::string> fsReadFileToString(const char* path) {
    OwnedCFile file = fsOpenOwnedFile(path, "rb");
    if (!file) {
        return std::nullopt;
    }
    const std::int64_t size = fsGetFileSize64(file.get());
    if (size < 0 || veskar2::hostSeek64(file.get(), 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    std::string text;
    try {
        text.resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (std::fread(text.data(), 1, text.size(), file.get()) != text.size()) {
        return std::nullopt;
    }
    return text;
}

bool fsWriteBinaryFile(const char* path, const void* data, std::size_t size) {
    std::FILE* file = fsOpenFile(path, "wb");
    if (file == nullptr) {
        return false;
    }
    bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    // Buffered data reaches the disk only on close: a failed close is a
    // failed write.
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

// ---- Search ----

bool fsFindFiles(const char* path, const char* pattern, std::uint32_t flags,
                 std::vector<FindResult>* results) {
    if (path == nullptr || path[0] == '\0' || results == nullptr) {
        return false;
    }
    if ((flags & findKeepResults) == 0) {
        results->clear();
    }
    SearchContext ctx;
    ctx.origin = path;
    ctx.pattern = pattern != nullptr ? pattern : "*";
    ctx.flags = flags;
    ctx.hasWildcards = ctx.pattern.find_first_of("*?") != std::string_view::npos;
    ctx.matchesAll = ctx.pattern == "*";
    ctx.results = results;
    if ((flags & findRecursive) != 0) {
        std::string real = fsRealPath(path);
        if (!real.empty()) {
            ctx.visited.push_back(std::move(real));
        }
    }
    if (findFilesIn(ctx, nullptr, nullptr) == 0) {
        return false;
    }
    if ((flags & findSortByName) != 0) {
        std::stable_sort(results->begin(), results->end(),
                         [](const FindResult& a, const FindResult& b) {
                             const bool aFolder = (a.attributes & attrDirectory) != 0;
                             const bool bFolder = (b.attributes & attrDirectory) != 0;
                             if (aFolder != bFolder) {
                                 return aFolder;
                             }
                             return compareIgnoringCase(a.fileName, b.fileName) < 0;
                         });
    }
    return true;
}
