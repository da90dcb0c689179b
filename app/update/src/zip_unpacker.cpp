// Unpacking downloaded zip archives. Folders are walked from the unpack
// folder's descriptor with O_NOFOLLOW at every step, and files are created
// with O_EXCL, so neither a link planted by an earlier entry nor a name
// listed twice can make a write land outside the folder or over a file.

#include "veskar2/zip_unpacker.h"

#include "veskar2/dialogs.h"

#include "platform/descriptors.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace veskar2 {
namespace fs = std::filesystem;
namespace {

// The caps come to 3 GiB for the archive, 32 MiB for its directory, 1 GiB for an unpacked entry
// and 1 GiB plus 1 MiB for a packed one. They are checked before the buffers they bound are
// allocated.
constexpr std::uint64_t kMaxZipSize = 0xC0000000u;
constexpr std::size_t kEndRecord = 22;
// The end record closes with a comment whose length is a 16-bit field, so the record starts at
// most 65535 + 22 = 65557 bytes before the end of the archive.
constexpr std::size_t kMaxTail = 65535 + kEndRecord;
constexpr std::uint32_t kMaxDirectory = 0x2000000u;
constexpr std::uint32_t kMaxUncompressed = 0x40000000u;
constexpr std::uint32_t kMaxCompressed = 0x40100000u;

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters: the bytes
// 50 4b give 0x4b50. The caller must have checked that the bytes are there.
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 as a
    // plain int would run into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Sole owner of one descriptor, closed when the object dies. It can be moved but not copied, since
// two owners would close the same number twice; -1 means it holds none.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        // Without this check a self-move would close the descriptor and then lose its number.
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Hands the descriptor over: the caller must close it, and the destructor no longer will.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    bool valid() const { return fd_ >= 0; }
    // The value is passed on even when it is -1, after a move or a release, so closeDescriptor has
    // to accept that.
    void reset() {
        closeDescriptor(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Matches the device names Windows reserves, in any mix of ASCII case. `stem` is the part before
// the first dot, since "nul.txt" still means the device there. "com1" matches; "COM0" and "COM10"
// do not.
bool isReserved(std::string_view stem) {
    std::string upper(stem);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    static constexpr std::string_view kPlain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view r : kPlain) {
        if (upper == r) {
            return true;
        }
    }
    return upper.size() == 4 &&
           (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// `part` must not be empty, because back() is undefined on an empty view; isSafeZipName sorts
// empty parts out first. Slashes, colons and zero bytes are also handled there.
bool isSafeComponent(std::string_view part) {
    if (part == "." || part == "..") {
        return false;
    }
    // Windows drops trailing dots and spaces, so "a." and "a" would name the same file.
    if (part.back() == '.' || part.back() == ' ') {
        return false;
    }
    if (isReserved(part.substr(0, part.find('.')))) {
        return false;
    }
    for (const char ch : part) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would count as
        // control characters without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|') {
            return false;
        }
    }
    return true;
}

// The lexical elements of `target` below `root`, or nothing when it is not
// below it.
std::optional<std::vector<std::string>> elementsBelow(const fs::path& root,
                                                      const fs::path& target) {
    // Purely textual, the disk is not asked. For root /a/b, the target /a/b/c/d gives "c/d", /a/x
    // gives "../x", and the root itself gives ".", which ends as an empty list and not as a
    // failure.
    const fs::path relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
        return std::nullopt;
    }
    std::vector<std::string> elements;
    for (const fs::path& element : relative) {
        const std::string text = element.string();
        if (text.empty() || text == ".") {
            continue;
        }
        // The path is not normalised, so ".." can also turn up later: /a/b/c/../d below /a/b gives
        // "c/../d", which is refused here.
        if (text == ".." || text == "/") {
            return std::nullopt;
        }
        elements.push_back(text);
    }
    return elements;
}

// Opens (making when missing) each folder of `elements` below `rootFd`,
// never through a link; the last folder's descriptor, or an invalid one.
Descriptor openDirsInside(int rootFd, const std::vector<std::string>& elements) {
    // Works on a duplicate, so the caller keeps its own descriptor. With no elements the result is
    // simply another descriptor for the root, as for a file at the top of the archive.
    Descriptor current(duplicateDescriptor(rootFd));
    for (const std::string& element : elements) {
        if (!current.valid()) {
            return current;
        }
        // The child is opened through the parent's descriptor first; the move assignment then
        // closes the parent. When a step fails, the folders made before it stay.
        current = Descriptor(openFolderInside(current.get(), element, true));
    }
    return current;
}

Descriptor openRoot(const fs::path& root) {
    return Descriptor(openFolderNoFollow(root));
}

// Records [begin, end) in `claimed` (begin to end of the ranges so far);
// false when it meets a range already there.
bool claimRange(std::map<std::uint64_t, std::uint64_t>& claimed, std::uint64_t begin,
                std::uint64_t end) {
    // The stored ranges never overlap, so only the two neighbours can collide. With [0, 100) and
    // [200, 300) stored, [100, 200) fits exactly, [99, 150) hits the one before and [150, 201) the
    // one after.
    const auto next = claimed.lower_bound(begin);
    if (next != claimed.end() && next->first < end) {
        return false;
    }
    if (next != claimed.begin() && std::prev(next)->second > begin) {
        return false;
    }
    claimed.emplace_hint(next, begin, end);
    return true;
}

// Uses the steady clock, so setting the system time neither ends an unpack early nor prolongs it.
class Clock {
public:
    Clock() : start_(std::chrono::steady_clock::now()) {}
    std::uint64_t elapsedMs() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start_)
                                              .count());
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// Finds the end record, loads the whole directory, prepares `dest`, then handles one entry after
// another. Each false return sets `error`. Entries already written stay on disk, and since `dest`
// must start out empty, a retry needs a fresh or emptied folder.
bool unpack(const fs::path& zip, const fs::path& dest, std::string& error,
            std::uint64_t maxTotalBytes, const std::atomic<bool>* stop, std::uint32_t timeLimitMs) {
    const Clock clock;
    const Descriptor archive(openForReading(zip));
    const std::optional<std::uint64_t> fileSize =
        archive.valid() ? plainFileSize(archive.get()) : std::nullopt;
    if (!fileSize) {
        error = "cannot open the zip file";
        return false;
    }
    const std::uint64_t size = *fileSize;
    if (size < kEndRecord || size > kMaxZipSize) {
        error = "not a usable zip file";
        return false;
    }
    const std::size_t tailLength =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxTail));
    std::vector<std::uint8_t> tail(tailLength);
    if (!readAllAt(archive.get(), size - tailLength, tail.data(), tailLength)) {
        error = "cannot read the zip file";
        return false;
    }
    std::optional<std::size_t> endAt;
    // Searches backwards from the last place a record fits; the size check above keeps the start
    // from wrapping. The signature alone is not enough, as it may occur inside the comment: the
    // record's comment must also end exactly where the archive does. In a 100-byte archive without
    // a comment, p = 78 matches because 78 + 22 + 0 = 100.
    for (std::size_t p = tailLength - kEndRecord + 1; p-- > 0;) {
        if (le32(&tail[p]) == 0x06054b50u && p + kEndRecord + le16(&tail[p + 20]) == tailLength) {
            endAt = p;
            break;
        }
    }
    if (!endAt) {
        error = "not a zip file (no end record)";
        return false;
    }
    const std::uint8_t* end = &tail[*endAt];
    const std::uint16_t entries = le16(end + 10);
    const std::uint32_t directorySize = le32(end + 12);
    const std::uint32_t directoryOffset = le32(end + 16);
    // All bits set in one of these fields is the format's mark that the real value is in a zip64
    // record.
    if (entries == 0xFFFF || directorySize == 0xFFFFFFFFu || directoryOffset == 0xFFFFFFFFu) {
        error = "zip64 archives are not supported";
        return false;
    }
    // Added in 64 bits, because two 32-bit fields could wrap round to a small sum and pass.
    if (std::uint64_t{directoryOffset} + directorySize > size || directorySize > kMaxDirectory) {
        error = "damaged zip file (directory out of range)";
        return false;
    }
    std::vector<std::uint8_t> directory(directorySize);
    if (directorySize != 0 &&
        !readAllAt(archive.get(), directoryOffset, directory.data(), directorySize)) {
        error = "cannot read the zip directory";
        return false;
    }

    std::error_code ec;
    const fs::file_status status = fs::status(dest, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status) || !fs::is_empty(dest, ec) || ec) {
            error = "the unpack folder must be new and empty";
            return false;
        }
    } else {
        fs::create_directories(dest, ec);
        if (ec || !fs::is_directory(dest, ec)) {
            error = "cannot create the unpack folder";
            return false;
        }
    }
    // fs::status follows links, so a link to an empty folder gets through the checks above and has
    // to be caught separately.
    if (isReparsePoint(dest)) {
        error = "the unpack folder is a link";
        return false;
    }
    const Descriptor root = openRoot(dest);
    if (!root.valid()) {
        error = "cannot create the unpack folder";
        return false;
    }

    // Asked before each entry and once after the last, so an entry in progress is finished first.
    // A null `stop` and a limit of 0 each switch their own condition off.
    const auto stopped = [&] {
        return (stop != nullptr && stop->load()) ||
               (timeLimitMs != 0 && clock.elapsedMs() > timeLimitMs);
    };
    std::uint64_t total = 0;
    std::size_t at = 0;
    std::map<std::uint64_t, std::uint64_t> claimed;
    for (std::uint32_t index = 0; index < entries; ++index) {
        if (stopped()) {
            error = "stopped or out of time while unpacking";
            return false;
        }
        // `at` never passes the end of the directory, because each entry's full length is checked
        // before it is added. That keeps both this subtraction and the one below from wrapping.
        if (directory.size() - at < 46 || le32(&directory[at]) != 0x02014b50u) {
            error = "damaged zip directory";
            return false;
        }
        const std::uint8_t* record = &directory[at];
        const std::size_t nameLength = le16(record + 28);
        const std::size_t extraLength = le16(record + 30);
        const std::size_t commentLength = le16(record + 32);
        if (directory.size() - at - 46 < nameLength + extraLength + commentLength) {
            error = "damaged zip directory";
            return false;
        }
        std::string name(reinterpret_cast<const char*>(record + 46), nameLength);
        at += 46 + nameLength + extraLength + commentLength;

        const std::uint16_t madeBy = le16(record + 4);
        const std::uint16_t flags = le16(record + 8);
        const std::uint16_t method = le16(record + 10);
        const std::uint32_t crc = le32(record + 16);
        const std::uint32_t compressed = le32(record + 20);
        const std::uint32_t uncompressed = le32(record + 24);
        const std::uint32_t attributes = le32(record + 38);
        const std::uint32_t localOffset = le32(record + 42);
        if (compressed == 0xFFFFFFFFu || uncompressed == 0xFFFFFFFFu ||
            localOffset == 0xFFFFFFFFu) {
            error = "zip64 entries are not supported: " + name;
            return false;
        }
        if ((flags & 1) != 0) {
            error = "encrypted zip entries are not supported: " + name;
            return false;
        }
        // The high byte names the system that made the entry, 3 being Unix; the top half of
        // `attributes` then holds the Unix mode. A link with mode 0120777 is 0xA1FF there, so the
        // top four bits read 0xA.
        const bool madeByUnix = (madeBy >> 8) == 3;
        if (madeByUnix && (attributes >> 28) == 0xA) {
            error = "the zip holds a link, which is never followed: " + name;
            return false;
        }
        const bool isFolder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        // isSafeZipName turns backslashes into slashes in `name` itself, so the message needs a
        // copy of the name as the archive spells it.
        const std::string shown = name;
        if (!isSafeZipName(name)) {
            error = "the zip holds an unsafe path: " + shown;
            return false;
        }
        if (!isValidUtf8(name)) {
            // Leaves by exception, not by return: unzipTo catches it and puts "unpacking failed: "
            // in front of the text.
            throw std::runtime_error("the name is not UTF-8: " + name);
        }
        std::vector<std::string> elements;
        // "a/b/" yields a and b: the last slash ends the loop without adding an empty element. At
        // least one element results, which the back() call for files relies on.
        for (std::size_t from = 0; from < name.size();) {
            const std::size_t slash = std::min(name.find('/', from), name.size());
            elements.push_back(name.substr(from, slash - from));
            from = slash + 1;
        }
        if (isFolder) {
            if (!openDirsInside(root.get(), elements).valid()) {
                error = "cannot create folder (or it is a link): " + name;
                return false;
            }
            continue;
        }
        if (method != 0 && method != 8) {
            error = "unsupported zip compression (method " + std::to_string(method) + "): " + name;
            return false;
        }
        // Stored data is later moved to the output as it is, so its two sizes must agree for the
        // total to be right. The last test bounds the claimed growth before memory is taken: 100
        // packed bytes may claim at most 100 * 1040 + 1024 = 105024.
        if (uncompressed > kMaxUncompressed || compressed > kMaxCompressed ||
            (method == 0 && compressed != uncompressed) ||
            uncompressed > std::uint64_t{compressed} * 1040 + 1024) {
            error = "damaged or oversized zip entry (sizes): " + name;
            return false;
        }
        // Counts the declared size before anything is unpacked. That is enough because inflateRaw
        // succeeds only when it fills the output exactly.
        total += uncompressed;
        if (total > maxTotalBytes) {
            error = "the zip unpacks to more than the allowed size";
            return false;
        }
        std::uint8_t local[30];
        if (!readAllAt(archive.get(), localOffset, local, sizeof local) ||
            le32(local) != 0x04034b50u) {
            error = "damaged zip entry: " + name;
            return false;
        }
        // The name and extra lengths are read again from the local header, since they may differ
        // from the directory's copy and decide where the data starts. Sizes and checksum come from
        // the directory.
        const std::uint64_t dataStart =
            std::uint64_t{localOffset} + 30 + le16(local + 26) + le16(local + 28);
        if (dataStart + compressed > size) {
            error = "damaged zip entry (out of range): " + name;
            return false;
        }
        // Entries sharing their bytes would let a small archive unpack to
        // any size: each entry's header and data must stand alone.
        if (!claimRange(claimed, localOffset, dataStart + compressed)) {
            error = "damaged zip entry (its data overlaps another entry's): " + name;
            return false;
        }
        std::vector<std::uint8_t> packed(compressed);
        if (compressed != 0 && !readAllAt(archive.get(), dataStart, packed.data(), compressed)) {
            error = "cannot read zip entry: " + name;
            return false;
        }
        std::vector<std::uint8_t> output;
        if (method == 0) {
            output = std::move(packed);
        } else {
            output.resize(uncompressed);
            if (!inflateRaw(packed.data(), packed.size(), output.data(), output.size())) {
                error = "damaged zip entry (cannot unpack): " + name;
                return false;
            }
        }
        // Checked while the data is still only in memory, so a damaged entry leaves no file
        // behind.
        if (crc32(output.data(), output.size()) != crc) {
            error = "damaged zip entry (checksum): " + name;
            return false;
        }
        const std::string leaf = elements.back();
        elements.pop_back();
        const Descriptor parent = openDirsInside(root.get(), elements);
        if (!parent.valid()) {
            error = "cannot create folder (or it is a link) for: " + name;
            return false;
        }
        // Unix-made programs stay runnable; nothing else of the mode is kept.
        const unsigned mode = madeByUnix && ((attributes >> 16) & 0111) != 0 ? 0755 : 0644;
        bool nameTaken = false;
        Descriptor file(createNewFileInside(parent.get(), leaf, mode, nameTaken));
        if (!file.valid()) {
            if (nameTaken) {
                error = "the zip lists a file twice: " + name;
            } else {
                error = "cannot write " + name + " (is the disk full?)";
            }
            return false;
        }
        const bool written = writeAllBytes(file.get(), output.data(), output.size()) &&
                             setDescriptorMode(file.get(), mode);
        // Closed by hand because the destructor would discard the result, and a failed close
        // counts as a failed write. release() keeps the destructor from closing the number again.
        const bool closed = closeDescriptor(file.release());
        if (!written || !closed) {
            error = "cannot write " + name + " (is the disk full?)";
            return false;
        }
    }
    // Catches a stop or timeout during the last entry: the call then fails even though everything
    // has been written.
    if (stopped()) {
        error = "stopped or out of time while unpacking";
        return false;
    }
    return true;
}

} // namespace

// Rewrites backslashes in `name`, also when the answer is no. A colon is refused anywhere, which
// covers drive prefixes such as "C:".
bool isSafeZipName(std::string& name) {
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (name.empty() || name.front() == '/' || name.find(':') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return false;
    }
    for (std::size_t from = 0;;) {
        const std::size_t slash = name.find('/', from);
        const std::string_view part = std::string_view(name).substr(
            from, slash == std::string::npos ? std::string::npos : slash - from);
        const bool lastPart = slash == std::string::npos;
        // Only the last part may be empty, which is how a folder name ends: "a/" passes, "a//b"
        // does not.
        if (part.empty()) {
            if (!lastPart) {
                return false;
            }
        } else if (!isSafeComponent(part)) {
            return false;
        }
        if (lastPart) {
            return true;
        }
        from = slash + 1;
    }
}

// Succeeds without making anything when `target` is the root itself, provided the root can be
// opened.
bool createDirsInside(const fs::path& root, const fs::path& target) {
    const auto elements = elementsBelow(root, target);
    if (!elements || isReparsePoint(root)) {
        return false;
    }
    const Descriptor rootFd = openRoot(root);
    if (!rootFd.valid()) {
        return false;
    }
    return openDirsInside(rootFd.get(), *elements).valid();
}

// Looks at the path itself, not at what it points to. A missing or unreadable path also gives
// false, so false does not mean that the path exists.
bool isReparsePoint(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

// Keeps standard exceptions from reaching the caller. Running out of memory is a real case, as an
// entry is held whole, packed and unpacked. bad_alloc must be caught first because it derives from
// std::exception. `error` is left alone on success.
bool unzipTo(const fs::path& zip, const fs::path& dest, std::string& error,
             std::uint64_t maxTotalBytes, const std::atomic<bool>* stop,
             std::uint32_t timeLimitMs) {
    try {
        return unpack(zip, dest, error, maxTotalBytes, stop, timeLimitMs);
    } catch (const std::bad_alloc&) {
        error = "not enough memory to unpack";
    } catch (const std::exception& e) {
        error = std::string("unpacking failed: ") + e.what();
    }
    return false;
}

} // namespace veskar2
