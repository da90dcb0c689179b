// The ISO 9660 walk behind isoFindFile. Only the fields the lookup needs are
// read, and each is checked against the bytes the image really holds, so a
// damaged or hostile image gives no result rather than a wild read.

#include "internal.h"

#include "runtime/memory/guest_address.h"

#include <fstream>
#include <system_error>
#include <vector>

namespace veskar2 {
namespace {

constexpr uint64_t volumeDescriptorOffset = 0x8000;
// Caps the buffer isoFindFile allocates for one directory at 16 MiB, whatever length the image
// states.
constexpr uint32_t maxDirectoryBytes = 0x1000000;
// The name starts at byte 33, so a record of 34 bytes has room for one name byte and record[33]
// can be read without a further check.
constexpr uint32_t minRecordBytes = 34;

// Whole-count read at a byte offset; false when fewer bytes exist.
bool readExactly(std::ifstream& file, uint64_t offset, uint8_t* into, uint32_t count) {
    // An earlier short read leaves the stream in a failed state, in which a seek would do nothing.
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    if (!file)
        return false;
    file.read(reinterpret_cast<char*>(into), count);
    return static_cast<uint64_t>(file.gcount()) == count;
}

// Gives the lower-cased components without version suffixes and skips empty ones:
// "DATA//Sub/X.BIN;1" becomes "data", "sub", "x.bin".
std::vector<std::string> splitComponents(const std::string& normalized) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= normalized.size()) {
        const size_t slash = normalized.find('/', start);
        const size_t end = slash == std::string::npos ? normalized.size() : slash;
        if (end > start)
            parts.push_back(asciiLower(cdStripVersion(normalized.substr(start, end - start))));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

enum class WalkResult { found, notFound, refused };

// Looks for one component in a directory's bytes.
WalkResult findInDirectory(const std::vector<uint8_t>& dir, const std::string& component,
                           bool wantDirectory, IsoFileExtent& extent) {
    size_t at = 0;
    while (at < dir.size()) {
        const uint8_t length = dir[at];
        if (length == 0) {
            // A zero length marks the unused rest of a sector, since records do not cross sector
            // borders. The step always moves forward, so the loop ends even on a directory of
            // zeros.
            at = (at / cdSectorBytes + 1) * cdSectorBytes;
            continue;
        }
        if (length < minRecordBytes || at + length > dir.size())
            return WalkResult::refused;
        const uint8_t* record = dir.data() + at;
        const uint8_t nameLength = record[32];
        // The single name bytes 0 and 1 stand for the directory itself and its parent, not for
        // real names.
        const bool selfOrParent = nameLength == 1 && (record[33] == 0 || record[33] == 1);
        if (nameLength + 33u <= length && !selfOrParent) {
            const std::string name(reinterpret_cast<const char*>(record + 33), nameLength);
            const uint8_t flags = record[25];
            const bool isDirectory = (flags & 0x02) != 0;
            // The kind must match as well, so a folder named "FILE.BIN" is not taken for a file.
            if (asciiLower(cdStripVersion(name)) == component && isDirectory == wantDirectory) {
                // This flag says that the file goes on in a further record, which one extent
                // cannot describe.
                if ((flags & 0x80) != 0)
                    return WalkResult::refused;
                extent.lbn = loadLe32(record + 2);
                extent.length = loadLe32(record + 10);
                return WalkResult::found;
            }
        }
        at += length;
    }
    return WalkResult::notFound;
}

} // namespace

std::optional<IsoFileExtent> isoFindFile(const std::filesystem::path& imagePath,
                                         const std::string& guestPath) {
    std::ifstream file(imagePath, std::ios::binary);
    if (!file)
        return std::nullopt;
    uint8_t descriptor[cdSectorBytes];
    if (!readExactly(file, volumeDescriptorOffset, descriptor, cdSectorBytes))
        return std::nullopt;
    if (descriptor[0] != 1 ||
        std::string(reinterpret_cast<const char*>(descriptor + 1), 5) != "CD001")
        return std::nullopt;
    // The root directory's record sits inside the descriptor from byte 156, so these are the same
    // offsets 2 and 10 that findInDirectory reads.
    IsoFileExtent current{loadLe32(descriptor + 158), loadLe32(descriptor + 166)};

    const std::vector<std::string> components = splitComponents(cdNormalizePath(guestPath));
    if (components.empty())
        return std::nullopt;
    std::vector<uint8_t> dir;
    for (size_t i = 0; i < components.size(); ++i) {
        // Checked before the resize, as the length comes straight from the image.
        if (current.length == 0 || current.length > maxDirectoryBytes)
            return std::nullopt;
        dir.resize(current.length);
        if (!readExactly(file, uint64_t{current.lbn} * cdSectorBytes, dir.data(), current.length))
            return std::nullopt;
        IsoFileExtent next;
        const bool last = i + 1 == components.size();
        // Every component but the last must be a directory, and the last a file. A refused
        // directory ends the lookup just like a missing name.
        if (findInDirectory(dir, components[i], !last, next) != WalkResult::found)
            return std::nullopt;
        current = next;
    }
    std::error_code ec;
    const uint64_t imageBytes = std::filesystem::file_size(imagePath, ec);
    // The file must lie wholly within the image, so a truncated image gives no entry.
    if (ec || imageBytes < uint64_t{current.lbn} * cdSectorBytes + current.length)
        return std::nullopt;
    return current;
}

} // namespace veskar2
