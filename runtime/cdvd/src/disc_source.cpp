// The disc source: guest paths to file entries (the image's ISO 9660 tree
// first, then the loose folder with invented block numbers), and block runs
// to bytes. The disc image stays open for the run; a loose file is opened for
// each read. No lookup in the loose folder follows a link.

#include "internal.h"

#include "runtime/core/runtime_paths.h"
#include "runtime/iop/disc_read_hook.h"

#include "platform/descriptors.h"
#include "platform/log.h"
#include "platform/rooted_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace veskar2 {
namespace {

// The cast matters because std::isspace is undefined for negative values, which bytes from 0x80 up
// become where char is signed.
bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The prefix must be given in lower case, since only the text is lowered before the comparison.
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
            // The bound first + 1 < end keeps the last digit, so "007" becomes "7" and "000"
            // becomes "0".
            while (first + 1 < end && name[first] == '0')
                ++first;
        }
        out.append(name, first, end - first);
        i = end;
    }
    return out;
}

// An absolute path would replace the loose root it is joined to.
bool leavesTheRoot(const std::string& normalized) {
    if (!normalized.empty() && normalized[0] == '/')
        return true;
    // A drive prefix such as "c:x" counts as absolute on every platform.
    if (normalized.size() >= 2 && std::isalpha(static_cast<unsigned char>(normalized[0])) &&
        normalized[1] == ':')
        return true;
    size_t start = 0;
    for (;;) {
        const size_t slash = normalized.find('/', start);
        const size_t end = slash == std::string::npos ? normalized.size() : slash;
        // Only a component that is exactly ".." counts: "a/../b" is refused, while "a..b" and
        // "..." pass.
        if (normalized.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        if (slash == std::string::npos)
            return false;
        start = slash + 1;
    }
}

// A plain file below the root, no step of the way a link.
bool isPlainFileBelow(const fs::path& root, const fs::path& relative) {
    RootedEntry entry;
    // queryBelowRoot gives a false value on success, so the entry is looked at only after the
    // query worked.
    return !queryBelowRoot(root, relative, entry) && entry.isPlainFile;
}

// Fills two maps for findLooseFile: byName under the lower-cased file name alone, byKey under the
// key of the path relative to the root. The walk runs once per root, so files that appear later
// are not in the index until the root changes.
void buildLooseIndex(CdLooseIndex& index, const fs::path& root) {
    if (index.built && index.root == root)
        return;
    index.byName.clear();
    index.byKey.clear();
    index.root = root;
    // Marked as built before the walk, so a missing root or a walk that ends early is not tried
    // again for the same root.
    index.built = true;
    std::error_code ec;
    if (!fs::exists(root, ec) || ec)
        return;
    const fs::path canonicalRoot = fs::weakly_canonical(root, ec);
    // Without a canonical root no relative path can be trusted to match a key, so files are then
    // indexed by name alone.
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
        // A link to a file is no file of the folder: it may lead anywhere.
        std::error_code fileEc;
        if (!fs::is_regular_file(it->symlink_status(fileEc)) || fileEc)
            continue;
        const fs::path& file = it->path();
        // The name goes in before the steps that may fail, so a file without a usable relative
        // path can still be found by its name.
        index.byName.emplace(asciiLower(file.filename().string()), file);
        if (!rootCanonical)
            continue;
        std::error_code relEc;
        // Both sides are made canonical before they are compared. If the root itself lay behind a
        // link and only one side were resolved, the relative path would climb out through "..".
        const fs::path canonicalFile = fs::weakly_canonical(file, relEc);
        if (relEc)
            continue;
        const std::string relative =
            canonicalFile.lexically_relative(canonicalRoot).generic_string();
        // cdLoosePathKeyFromRelative throws on a path that normalises to nothing, such as a file
        // named with a single space, so those are passed over first.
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
    // The two paths grow in step: at is the full path handed back, relative is what the queries
    // below the root are given.
    fs::path at = root;
    fs::path relative;
    size_t start = 0;
    for (;;) {
        const size_t slash = normalized.find('/', start);
        const size_t end = slash == std::string::npos ? normalized.size() : slash;
        const std::string component = normalized.substr(start, end - start);
        // Empty components, as in "a//b", are skipped.
        if (!component.empty()) {
            RootedEntry exact;
            // The exact name wins, so where "Data" and "data" both exist the spelling asked for
            // decides.
            if (!queryBelowRoot(root, relative / component, exact)) {
                at /= component;
                relative /= component;
            } else {
                const std::string wanted = asciiLower(component);
                std::vector<RootedEntry> entries;
                listFolderBelowRoot(root, relative, entries);
                const auto found =
                    std::find_if(entries.begin(), entries.end(), [&](const RootedEntry& e) {
                        return asciiLower(e.name) == wanted;
                    });
                if (found == entries.end())
                    return std::nullopt;
                at /= found->name;
                relative /= found->name;
            }
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // The steps above take any kind of entry, so the end is checked here: a folder reached by the
    // last component gives no result.
    if (!isPlainFileBelow(root, relative))
        return std::nullopt;
    return at;
}

// Tries the strictest match first: the path as spelled, then the path without regard to case, then
// the index by file name, then the index by key. For "DATA/FILE007.BIN" the last two look for
// "file007.bin" and "data/file7.bin", so a file stored as "data/file7.bin" is found by its key.
std::optional<fs::path> findLooseFile(CdHostState& state, const std::string& normalized) {
    const fs::path root = cdLooseRoot();
    if (isPlainFileBelow(root, normalized))
        return (root / normalized).lexically_normal();
    if (std::optional<fs::path> walked = caseBlindWalk(root, normalized))
        return walked;
    buildLooseIndex(state.looseIndex, root);
    // The folder is ignored here, so "data/x.bin" can be answered by an "x.bin" in another folder
    // below the root.
    const auto byName = state.looseIndex.byName.find(asciiLower(fileNamePart(normalized)));
    if (byName != state.looseIndex.byName.end())
        return byName->second;
    // A path that a second normalisation empties ("cdrom0:cdrom0:") has no key.
    if (cdNormalizePath(normalized).empty())
        return std::nullopt;
    const auto byKey = state.looseIndex.byKey.find(cdLoosePathKeyFromRelative(normalized));
    if (byKey != state.looseIndex.byKey.end())
        return byKey->second;
    return std::nullopt;
}

// Rounds up, and gives an empty file one sector so that it still holds a block number of its own.
// With sectors of 2048 bytes, sizes 0, 2048 and 2049 give 1, 1 and 2. The sum is made in 64 bits
// because a size near 0xFFFFFFFF would wrap in 32.
uint32_t sectorsFor(uint32_t size) {
    return size == 0 ? 1u
                     : static_cast<uint32_t>((uint64_t{size} + cdSectorBytes - 1) / cdSectorBytes);
}

// Finds the entry whose span covers a block, or null for a block in a gap. Spans are keyed by
// their first block and their end is exclusive.
const CdFileEntry* entryHolding(CdHostState& state, uint32_t lbn) {
    // Reads run through a file: the span of the last hit answers most. Spans
    // are only ever added, so a remembered one stays true.
    const CdLbnSpan& last = state.lastSpan;
    if (last.entry && lbn >= state.lastSpanStart && lbn < last.end)
        return last.entry;
    // This check also makes sure that the step back from upper_bound below has a span to land on.
    if (state.lbnSpans.empty() || lbn < state.lbnSpans.begin()->first)
        return nullptr;
    // upper_bound gives the first span that starts after the block. Spans do not overlap, so the
    // one before it is the only candidate.
    auto span = state.lbnSpans.upper_bound(lbn);
    --span;
    if (lbn >= span->second.end)
        return nullptr;
    state.lastSpanStart = span->first;
    state.lastSpan = span->second;
    return span->second.entry;
}

// The entry's blocks that no earlier entry holds become its spans.
void addSpans(std::map<uint64_t, CdLbnSpan>& spans, const CdFileEntry& entry) {
    // Held in 64 bits, as first block plus sector count can pass the 32-bit range.
    uint64_t from = entry.firstLbn;
    const uint64_t end = from + entry.sectors;
    auto next = spans.upper_bound(from);
    if (next != spans.begin()) {
        const auto before = std::prev(next);
        // The span that starts at or before the entry may reach into it, so the entry's own blocks
        // begin after that span's end.
        from = std::max(from, before->second.end);
    }
    while (from < end) {
        next = spans.lower_bound(from);
        const uint64_t gapEnd = next == spans.end() ? end : std::min(end, next->first);
        // No gap is left when a span starts right at from; the loop then just steps over that
        // span.
        if (gapEnd > from)
            spans.emplace_hint(next, from, CdLbnSpan{gapEnd, &entry});
        if (next == spans.end() || next->first >= end)
            break;
        from = next->second.end;
    }
}

void remember(CdHostState& state, const std::string& key, const CdFileEntry& entry) {
    const auto [at, added] = state.lbnMap.emplace(key, entry);
    // The spans point at the copy stored in lbnMap, not at the caller's entry, so a stored entry
    // must keep its address for as long as its spans exist. A key that is already there keeps its
    // first entry and adds no spans.
    if (added)
        addSpans(state.lbnSpans, at->second);
}

// Bytes at the offset of an open file into a zeroed rest, as readHostFileAt.
bool readOpenFileAt(CdHostState& state, int fd, uint64_t byteOffset, uint8_t* destination,
                    uint32_t byteCount) {
    const long long got = readUpToAt(fd, byteOffset, destination, byteCount);
    if (got < 0) {
        std::memset(destination, 0, byteCount);
        state.errorWord = -1;
        return false;
    }
    // A short read still succeeds: with 123 of 2048 bytes got, the other 1925 are zeroed, so the
    // caller never sees stale bytes at the end of a file.
    std::memset(destination + got, 0, byteCount - static_cast<size_t>(got));
    state.errorWord = 0;
    return true;
}

bool readImageAt(CdHostState& state, const fs::path& image, uint64_t byteOffset,
                 uint8_t* destination, uint32_t byteCount) {
    // Null is checked before the count, so a null destination fails even when no bytes are asked
    // for.
    if (destination == nullptr) {
        state.errorWord = -1;
        return false;
    }
    if (byteCount == 0) {
        state.errorWord = 0;
        return true;
    }
    // The descriptor belongs to state.openImage and must not be closed here, unlike the one in
    // readHostFileAt.
    const int fd = state.openImage.descriptorFor(image);
    if (fd < 0) {
        std::memset(destination, 0, byteCount);
        state.errorWord = -1;
        return false;
    }
    return readOpenFileAt(state, fd, byteOffset, destination, byteCount);
}

bool fail(CdHostState& state) {
    state.errorWord = -1;
    return false;
}

} // namespace

CdOpenImage::~CdOpenImage() {
    close();
}

CdOpenImage::CdOpenImage(CdOpenImage&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), opens_(other.opens_) {
    // The source gives up its descriptor, so that its destructor does not close the one now held
    // here.
    other.fd_ = -1;
}

CdOpenImage& CdOpenImage::operator=(CdOpenImage&& other) noexcept {
    // Without this check a self-move would close the very descriptor it should keep.
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        opens_ = other.opens_;
        other.fd_ = -1;
    }
    return *this;
}

void CdOpenImage::close() {
    closeDescriptor(fd_);
    // Reset so that a later close cannot hit a descriptor number the system has since given to
    // another file.
    fd_ = -1;
    path_.clear();
}

// Returns the open descriptor while the same path is asked for, and otherwise closes the old file
// and opens the new one. The caller borrows the result; it ends with the next close or change of
// path.
int CdOpenImage::descriptorFor(const fs::path& path) {
    // The paths are compared by spelling, so another spelling of the same file is opened anew.
    if (fd_ >= 0 && path_.native() == path.native())
        return fd_;
    close();
    fd_ = openForReading(path);
    // After a failed open the path stays empty and the descriptor negative, so the next call tries
    // again. Only opens that worked are counted.
    if (fd_ >= 0) {
        path_ = path;
        ++opens_;
    }
    return fd_;
}

// Changes A to Z alone and leaves other bytes as they are, so keys do not depend on the locale.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Cuts the suffix only when everything after the first semicolon is digits: "README.;1" becomes
// "README.", while "A;" and "A;x" stay whole.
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

// Turns "cdrom0:\DATA\X.BIN;1" into "DATA/X.BIN". Case is kept, so callers that need a key lower
// it themselves, and the result may be empty.
std::string cdNormalizePath(const std::string& guestPath) {
    std::string path = guestPath;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (startsWithNoCase(path, "cdrom0:"))
        path.erase(0, 7);
    else if (startsWithNoCase(path, "cdrom:"))
        path.erase(0, 6);
    // Separators are dropped before white space and not looked for again, so "/ /x" comes out as
    // "/x", which leavesTheRoot then refuses.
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

// Builds the key that both the index and the lookup use, so the two sides must go through this one
// function. An empty normalised path throws; both callers test for it first.
std::string cdLoosePathKeyFromRelative(const std::string& relativePath) {
    const std::string normalized = cdNormalizePath(relativePath);
    if (normalized.empty())
        throw std::runtime_error("cdLoosePathKeyFromRelative: normalized path is empty");
    const size_t slash = normalized.rfind('/');
    std::string directory =
        slash == std::string::npos ? std::string() : normalized.substr(0, slash);
    std::string file = slash == std::string::npos ? normalized : normalized.substr(slash + 1);
    directory = asciiLower(directory);
    // Leading zeros are dropped in the file name but not in the folders: "DATA01/FILE007.BIN;1"
    // gives "data01/file7.bin".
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
    const fs::path& image = getRuntimePaths().discImagePath;
    if (image.empty())
        return std::nullopt;
    // The size is asked for once per image path, and a failure is remembered as -1 just the same,
    // so an image that changes size under the same path keeps its first count.
    if (!state.sectorCountValid || state.sectorCountImage.native() != image.native()) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(image, ec);
        state.imageBytes = ec ? -1 : static_cast<int64_t>(size);
        state.sectorCountImage = image;
        state.sectorCountValid = true;
    }
    if (state.imageBytes < 0)
        return std::nullopt;
    // A partial sector at the end is not counted.
    const uint64_t sectors = static_cast<uint64_t>(state.imageBytes) / cdSectorBytes;
    return static_cast<uint32_t>(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
}

// Gives a guest path its entry and block numbers, which must happen before readCdSectors can find
// a loose file by block. Each way out sets errorWord: 0 with an entry, -1 without.
std::optional<CdFileEntry> resolveCdFile(const std::string& guestPath) {
    CdHostState& state = cdHostState();
    const std::string normalized = cdNormalizePath(guestPath);
    const std::string key = asciiLower(normalized);
    // No lookup may leave the loose root, whatever white space hid a leading
    // separator from the normalisation.
    if (key.empty() || leavesTheRoot(normalized)) {
        state.errorWord = -1;
        return std::nullopt;
    }
    // A path once resolved keeps its entry, so the block numbers a guest was given for a loose
    // file do not change under it.
    if (const auto hit = state.lbnMap.find(key); hit != state.lbnMap.end()) {
        state.errorWord = 0;
        return hit->second;
    }
    const fs::path image = getRuntimePaths().discImagePath;
    if (!image.empty()) {
        if (const std::optional<IsoFileExtent> extent = isoFindFile(image, normalized)) {
            // byteOffset is where the file starts within the image and is 0 for a loose file,
            // which lets readCdSectors use one formula for both.
            CdFileEntry entry{image, extent->length, extent->lbn, sectorsFor(extent->length),
                              uint64_t{extent->lbn} * cdSectorBytes};
            remember(state, key, entry);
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
    // Invented numbers must lie above the image's own blocks: with an image of 1000 sectors and a
    // next number of 1000 or less, the next loose file starts at 1001.
    if (const std::optional<uint32_t> count = discImageSectorCount();
        count && *count >= state.nextLooseLbn)
        state.nextLooseLbn = *count == 0xFFFFFFFFu ? 0xFFFFFFFFu : *count + 1;
    const uint32_t size = bytes >= 0x100000000ull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
    CdFileEntry entry{*loose, size, state.nextLooseLbn, sectorsFor(size), 0};
    // One block is left unused after each loose file: 6 sectors at 5000 take 5000 to 5005, and the
    // next file starts at 5007.
    state.nextLooseLbn += entry.sectors + 1;
    remember(state, key, entry);
    state.errorWord = 0;
    return entry;
}

bool readHostFileAt(const fs::path& path, uint64_t byteOffset, uint8_t* destination,
                    uint32_t byteCount) {
    CdHostState& state = cdHostState();
    if (destination == nullptr)
        return fail(state);
    // Asking for nothing succeeds without opening the file, even if the path does not exist.
    if (byteCount == 0) {
        state.errorWord = 0;
        return true;
    }
    const int fd = openForReading(path);
    if (fd < 0) {
        std::memset(destination, 0, byteCount);
        return fail(state);
    }
    const bool ok = readOpenFileAt(state, fd, byteOffset, destination, byteCount);
    closeDescriptor(fd);
    return ok;
}

// Reads from the entry that holds the block, else straight from the image. byteCount decides how
// much is read; sectorCount serves the range check and the log message. The hook is told of
// successful image reads, not of loose files.
bool readCdSectors(uint32_t lbn, uint32_t sectorCount, uint8_t* destination, uint32_t byteCount,
                   uint32_t source) {
    CdHostState& state = cdHostState();
    const fs::path& image = getRuntimePaths().discImagePath;
    if (const CdFileEntry* entry = entryHolding(state, lbn)) {
        // For an image file at block 100 and sectors of 2048 bytes, block 103 gives 3 * 2048 +
        // 204800 = 210944, which is sector 103 of the image again when the hook is called.
        const uint64_t offset = uint64_t{lbn - entry->firstLbn} * cdSectorBytes + entry->byteOffset;
        const bool onImage = !image.empty() && entry->hostPath.native() == image.native();
        // The run is not cut at the entry's end: on the image it goes on into the sectors that
        // follow, while a loose file yields zeros past its last byte.
        const bool ok = onImage ? readImageAt(state, image, offset, destination, byteCount)
                                : readHostFileAt(entry->hostPath, offset, destination, byteCount);
        if (ok && onImage) {
            plexo::iop::invokeDiscReadHook(static_cast<uint32_t>(offset / cdSectorBytes),
                                           destination, byteCount, source);
        }
        return ok;
    }
    if (!image.empty()) {
        if (const std::optional<uint32_t> count = discImageSectorCount()) {
            // The sum is made in 64 bits so that it cannot wrap. With 1000 sectors, a run of 2
            // from block 998 passes and a run of 3 fails, leaving the destination untouched.
            if (lbn >= *count || uint64_t{lbn} + sectorCount > *count)
                return fail(state);
        }
        const bool ok =
            readImageAt(state, image, uint64_t{lbn} * cdSectorBytes, destination, byteCount);
        if (ok)
            plexo::iop::invokeDiscReadHook(lbn, destination, byteCount, source);
        return ok;
    }
    log::print(log::blocks::err,
               "sceCdRead unresolved LBN 0x%x sectors=%u (no mapped file and no configured CD "
               "image)\n",
               lbn, sectorCount);
    return fail(state);
}

bool isKnownLbn(uint32_t lbn) {
    if (entryHolding(cdHostState(), lbn) != nullptr)
        return true;
    // Blocks that no resolved file holds still count as known when they lie within the image, as
    // readCdSectors can read those too.
    const std::optional<uint32_t> count = discImageSectorCount();
    return count && lbn < *count;
}

} // namespace veskar2
