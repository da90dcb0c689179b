// The disc source: guest paths to file entries (the image's ISO 9660 tree
// first, then the loose folder with invented block numbers), and block runs
// to bytes. Every read opens its host file again; nothing stays open.

#include "internal.h"

#include "runtime/core/runtime_paths.h"
#include "runtime/iop/disc_read_hook.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace veskar2 {
namespace {

bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && asciiLower(text.substr(0, n)) == prefix;
}

std::string fileNamePart(const std::string& normalized) {
    const size_t slash = normalized.rfind('/');
    return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

// Digit runs of two or more lose their leading zeros, keeping the last digit.
std::string dropLeadingZerosInNumbers(const std::string& name) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            out.push_back(name[i++]);
            continue;
        }
        size_t end = i;
        while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end])))
            ++end;
        size_t first = i;
        if (end - i >= 2) {
            while (first + 1 < end && name[first] == '0')
                ++first;
        }
        out.append(name, first, end - first);
        i = end;
    }
    return out;
}

bool hasDotDotOrDrive(const std::string& normalized) {
    if (normalized.size() >= 2 && std::isalpha(static_cast<unsigned char>(normalized[0])) &&
        normalized[1] == ':')
        return true;
    size_t start = 0;
    for (;;) {
        const size_t slash = normalized.find('/', start);
        const size_t end = slash == std::string::npos ? normalized.size() : slash;
        if (normalized.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        if (slash == std::string::npos)
            return false;
        start = slash + 1;
    }
}

bool isRegularFileNoLink(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && fs::is_regular_file(status);
}

void buildLooseIndex(CdLooseIndex& index, const fs::path& root) {
    if (index.built && index.root == root)
        return;
    index.byName.clear();
    index.byKey.clear();
    index.root = root;
    index.built = true;
    std::error_code ec;
    if (!fs::exists(root, ec) || ec)
        return;
    const fs::path canonicalRoot = fs::weakly_canonical(root, ec);
    const bool rootCanonical = !ec;
    // Links to folders are not followed, so a link loop cannot trap the walk;
    // folders that cannot be read are passed over.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            ec.clear();
            break;
        }
        std::error_code fileEc;
        if (!it->is_regular_file(fileEc) || fileEc)
            continue;
        const fs::path& file = it->path();
        index.byName.emplace(asciiLower(file.filename().string()), file);
        if (!rootCanonical)
            continue;
        std::error_code relEc;
        const fs::path canonicalFile = fs::weakly_canonical(file, relEc);
        if (relEc)
            continue;
        const std::string relative =
            canonicalFile.lexically_relative(canonicalRoot).generic_string();
        if (relative.empty() || cdNormalizePath(relative).empty())
            continue;
        const std::string key = cdLoosePathKeyFromRelative(relative);
        if (!key.empty())
            index.byKey.emplace(key, file);
    }
}

// Each component by its exact name, else the folder's first entry with the
// same lower-cased name.
std::optional<fs::path> caseBlindWalk(const fs::path& root, const std::string& normalized) {
    fs::path at = root;
    size_t start = 0;
    for (;;) {
        const size_t slash = normalized.find('/', start);
        const size_t end = slash == std::string::npos ? normalized.size() : slash;
        const std::string component = normalized.substr(start, end - start);
        if (!component.empty()) {
            std::error_code ec;
            if (fs::exists(at / component, ec) && !ec) {
                at /= component;
            } else {
                const std::string wanted = asciiLower(component);
                bool found = false;
                fs::directory_iterator dir(at, fs::directory_options::skip_permission_denied, ec);
                for (; !ec && dir != fs::directory_iterator(); dir.increment(ec)) {
                    if (asciiLower(dir->path().filename().string()) == wanted) {
                        at = dir->path();
                        found = true;
                        break;
                    }
                }
                if (!found)
                    return std::nullopt;
            }
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (!isRegularFileNoLink(at))
        return std::nullopt;
    return at;
}

std::optional<fs::path> findLooseFile(CdHostState& state, const std::string& normalized) {
    const fs::path root = cdLooseRoot();
    std::error_code ec;
    const fs::path direct = (root / normalized).lexically_normal();
    if (fs::is_regular_file(direct, ec) && !ec)
        return direct;
    if (std::optional<fs::path> walked = caseBlindWalk(root, normalized))
        return walked;
    buildLooseIndex(state.looseIndex, root);
    const auto byName = state.looseIndex.byName.find(asciiLower(fileNamePart(normalized)));
    if (byName != state.looseIndex.byName.end())
        return byName->second;
    const auto byKey = state.looseIndex.byKey.find(cdLoosePathKeyFromRelative(normalized));
    if (byKey != state.looseIndex.byKey.end())
        return byKey->second;
    return std::nullopt;
}

uint32_t sectorsFor(uint32_t size) {
    return size == 0 ? 1u
                     : static_cast<uint32_t>((uint64_t{size} + cdSectorBytes - 1) / cdSectorBytes);
}

const CdFileEntry* entryHolding(const CdHostState& state, uint32_t lbn) {
    for (const auto& [key, entry] : state.lbnMap) {
        if (lbn >= entry.firstLbn && uint64_t{lbn} < uint64_t{entry.firstLbn} + entry.sectors)
            return &entry;
    }
    return nullptr;
}

bool fail(CdHostState& state) {
    state.errorWord = -1;
    return false;
}

} // namespace

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string cdStripVersion(const std::string& name) {
    const size_t semicolon = name.find(';');
    if (semicolon == std::string::npos || semicolon + 1 == name.size())
        return name;
    for (size_t i = semicolon + 1; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return name;
    }
    return name.substr(0, semicolon);
}

std::string cdNormalizePath(const std::string& guestPath) {
    std::string path = guestPath;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (startsWithNoCase(path, "cdrom0:"))
        path.erase(0, 7);
    else if (startsWithNoCase(path, "cdrom:"))
        path.erase(0, 6);
    size_t start = 0;
    while (start < path.size() && path[start] == '/')
        ++start;
    while (start < path.size() && isSpace(path[start]))
        ++start;
    size_t end = path.size();
    while (end > start && isSpace(path[end - 1]))
        --end;
    return cdStripVersion(path.substr(start, end - start));
}

std::string cdLoosePathKeyFromRelative(const std::string& relativePath) {
    const std::string normalized = cdNormalizePath(relativePath);
    if (normalized.empty())
        throw std::runtime_error("cdLoosePathKeyFromRelative: normalized path is empty");
    const size_t slash = normalized.rfind('/');
    std::string directory =
        slash == std::string::npos ? std::string() : normalized.substr(0, slash);
    std::string file = slash == std::string::npos ? normalized : normalized.substr(slash + 1);
    directory = asciiLower(directory);
    file = dropLeadingZerosInNumbers(asciiLower(cdStripVersion(file)));
    return directory.empty() ? file : directory + "/" + file;
}

fs::path cdLooseRoot() {
    const RuntimePaths& paths = getRuntimePaths();
    if (!paths.cdromRoot.empty())
        return paths.cdromRoot;
    if (!paths.elfDirectory.empty())
        return paths.elfDirectory;
    std::error_code ec;
    const fs::path current = fs::current_path(ec);
    return ec ? fs::path(".") : current.lexically_normal();
}

std::optional<uint32_t> discImageSectorCount() {
    CdHostState& state = cdHostState();
    const fs::path image = getRuntimePaths().discImagePath;
    if (image.empty())
        return std::nullopt;
    if (!state.sectorCountValid || state.sectorCountImage != image) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(image, ec);
        state.imageBytes = ec ? -1 : static_cast<int64_t>(size);
        state.sectorCountImage = image;
        state.sectorCountValid = true;
    }
    if (state.imageBytes < 0)
        return std::nullopt;
    const uint64_t sectors = static_cast<uint64_t>(state.imageBytes) / cdSectorBytes;
    return static_cast<uint32_t>(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
}

std::optional<CdFileEntry> resolveCdFile(const std::string& guestPath) {
    CdHostState& state = cdHostState();
    const std::string normalized = cdNormalizePath(guestPath);
    const std::string key = asciiLower(normalized);
    // No lookup may leave the loose root.
    if (key.empty() || hasDotDotOrDrive(normalized)) {
        state.errorWord = -1;
        return std::nullopt;
    }
    if (const auto hit = state.lbnMap.find(key); hit != state.lbnMap.end()) {
        state.errorWord = 0;
        return hit->second;
    }
    const fs::path image = getRuntimePaths().discImagePath;
    if (!image.empty()) {
        if (const std::optional<IsoFileExtent> extent = isoFindFile(image, normalized)) {
            CdFileEntry entry{image, extent->length, extent->lbn, sectorsFor(extent->length),
                              uint64_t{extent->lbn} * cdSectorBytes};
            state.lbnMap.emplace(key, entry);
            state.errorWord = 0;
            return entry;
        }
    }
    const std::optional<fs::path> loose = findLooseFile(state, normalized);
    if (!loose) {
        state.errorWord = -1;
        return std::nullopt;
    }
    std::error_code ec;
    const uintmax_t bytes = fs::file_size(*loose, ec);
    if (ec) {
        state.errorWord = -1;
        return std::nullopt;
    }
    if (const std::optional<uint32_t> count = discImageSectorCount();
        count && *count >= state.nextLooseLbn)
        state.nextLooseLbn = *count == 0xFFFFFFFFu ? 0xFFFFFFFFu : *count + 1;
    const uint32_t size = bytes >= 0x100000000ull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
    CdFileEntry entry{*loose, size, state.nextLooseLbn, sectorsFor(size), 0};
    state.nextLooseLbn += entry.sectors + 1;
    state.lbnMap.emplace(key, entry);
    state.errorWord = 0;
    return entry;
}

bool readHostFileAt(const fs::path& path, uint64_t byteOffset, uint8_t* destination,
                    uint32_t byteCount) {
    CdHostState& state = cdHostState();
    if (destination == nullptr)
        return fail(state);
    if (byteCount == 0) {
        state.errorWord = 0;
        return true;
    }
    std::memset(destination, 0, byteCount);
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return fail(state);
    file.seekg(static_cast<std::streamoff>(byteOffset));
    if (!file)
        return fail(state);
    file.read(reinterpret_cast<char*>(destination), byteCount);
    state.errorWord = 0;
    return true;
}

bool readCdSectors(uint32_t lbn, uint32_t sectorCount, uint8_t* destination, uint32_t byteCount,
                   uint32_t source) {
    CdHostState& state = cdHostState();
    const fs::path image = getRuntimePaths().discImagePath;
    if (const CdFileEntry* entry = entryHolding(state, lbn)) {
        const uint64_t offset = uint64_t{lbn - entry->firstLbn} * cdSectorBytes + entry->byteOffset;
        const bool ok = readHostFileAt(entry->hostPath, offset, destination, byteCount);
        if (ok && !image.empty() && entry->hostPath == image) {
            plexo::iop::invokeDiscReadHook(static_cast<uint32_t>(offset / cdSectorBytes),
                                           destination, byteCount, source);
        }
        return ok;
    }
    if (!image.empty()) {
        if (const std::optional<uint32_t> count = discImageSectorCount()) {
            if (lbn >= *count || uint64_t{lbn} + sectorCount > *count)
                return fail(state);
        }
        const bool ok =
            readHostFileAt(image, uint64_t{lbn} * cdSectorBytes, destination, byteCount);
        if (ok)
            plexo::iop::invokeDiscReadHook(lbn, destination, byteCount, source);
        return ok;
    }
    std::fprintf(stderr,
                 "sceCdRead unresolved LBN 0x%x sectors=%u (no mapped file and no configured CD "
                 "image)\n",
                 lbn, sectorCount);
    return fail(state);
}

bool isKnownLbn(uint32_t lbn) {
    if (entryHolding(cdHostState(), lbn) != nullptr)
        return true;
    const std::optional<uint32_t> count = discImageSectorCount();
    return count && lbn < *count;
}

} // namespace veskar2
