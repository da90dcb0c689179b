/*
 * Reads an ISO 9660 image through a std::istream by absolute position, so no call depends on where
 * an earlier one left the stream. Callers take the volume first, because it holds the root extent
 * the directory walk needs, and pass the image's real size into the walk. Extents of listed files
 * are checked against that size while they are listed, not again when a file is read. The boot
 * program search hands back a pointer into the caller's listing, so that vector must stay alive
 * and unchanged while the pointer is used.
 */
#include "veskar2/iso9660.h"

#include "platform/sha256.h"

#include <cstring>
#include <iterator>
#include <string_view>

namespace veskar2 {
namespace {

// Little-endian and byte by byte, so neither alignment nor the host's byte order matters: 00 08 00
// 00 gives 2048.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Positions are taken in 64 bits: a 32-bit block number times the block size
// overflows 32 bits for any volume past 4 GiB.
std::uint64_t extentEnd(std::uint32_t block, std::uint32_t length) {
    return static_cast<std::uint64_t>(block) * kIsoBlockBytes + length;
}

bool readAt(std::istream& image, std::uint64_t offset, void* into, std::size_t size) {
    // An earlier read that hit the end leaves the fail bit set, and seekg would then fail too;
    // clearing first makes each read independent.
    image.clear();
    image.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (!image) {
        return false;
    }
    image.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
    return static_cast<bool>(image) && static_cast<std::size_t>(image.gcount()) == size;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::uint64_t isoImageSize(std::istream& image) {
    image.clear();
    image.seekg(0, std::ios::end);
    const std::streamoff end = image.tellg();
    image.clear();
    // tellg gives -1 on failure. The 0 returned instead makes readIsoDirectory refuse every
    // extent, since none ends at or before byte 0.
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

bool readIsoVolume(std::istream& image, IsoVolume& volume) {
    std::uint8_t pvd[kIsoBlockBytes];
    if (!readAt(image, kIsoDescriptorOffset, pvd, sizeof pvd)) {
        return false;
    }
    if (std::memcmp(pvd + 1, "CD001", 5) != 0) {
        return false;
    }
    volume.volumeBlocks = le32(pvd + 80);
    // The root's directory record is embedded at byte 156, so its extent is at 156 + 2 and its
    // size at 156 + 10, the same offsets the walk uses in a record.
    volume.rootExtentLba = le32(pvd + 158);
    volume.rootSize = le32(pvd + 166);
    return true;
}

bool readIsoDirectory(std::istream& image, std::uint64_t imageSize, std::uint32_t block,
                      std::uint32_t length, std::vector<IsoDirEntry>& listing,
                      IsoRecordRules rules) {
    // Checked before the buffer is allocated, so a length taken from the image can't ask for more
    // than the limit.
    if (block == 0 || length == 0 || length > kIsoMaxDirectoryBytes ||
        extentEnd(block, length) > imageSize) {
        return false;
    }
    std::vector<std::uint8_t> extent(length, 0);
    if (!readAt(image, static_cast<std::uint64_t>(block) * kIsoBlockBytes, extent.data(),
                extent.size())) {
        return false;
    }
    const bool strict = rules == IsoRecordRules::ListOwnFailOnMalformed;
    // Collected apart from `listing`, so a strict failure halfway leaves the caller's vector as it
    // was.
    std::vector<IsoDirEntry> found;
    std::size_t o = 0;
    // 34 bytes is the fixed part of 33 plus one name byte, so record[33] and all the fields below
    // lie inside the extent even for a malformed record.
    while (o + 34 <= length) {
        const std::uint8_t* record = extent.data() + o;
        const std::size_t recordLength = record[0];
        // Needs its own branch, as adding a length of 0 would loop forever. From o = 2000 the walk
        // goes on at 2048, from 2100 at 4096.
        if (recordLength == 0) {
            // The rest of this sector is padding: records never cross a
            // sector boundary.
            o = (o / kIsoBlockBytes) * kIsoBlockBytes + kIsoBlockBytes;
            continue;
        }
        const std::size_t nameLength = record[32];
        const bool wellFormed =
            recordLength >= 34 && o + recordLength <= length && nameLength + 33 <= recordLength;
        if (!wellFormed && strict) {
            return false;
        }
        const bool own = nameLength == 0 || record[33] == 0x00 || record[33] == 0x01;
        const bool usable = wellFormed && (strict || !own) &&
                            extentEnd(le32(record + 2), le32(record + 10)) <= imageSize;
        if (usable) {
            IsoDirEntry entry;
            const std::string_view id(reinterpret_cast<const char*>(record + 33), nameLength);
            // Without a ';' find gives npos and substr keeps the whole name.
            entry.name = std::string(id.substr(0, id.find(';')));
            entry.flags = record[25];
            entry.isDirectory = (entry.flags & 0x02) != 0;
            entry.extentLba = le32(record + 2);
            entry.size = le32(record + 10);
            found.push_back(std::move(entry));
        }
        // A length under 34 still moves on (the lenient walk).
        o += recordLength;
    }
    listing.insert(listing.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
    return true;
}

bool readIsoFile(std::istream& image, const IsoDirEntry& entry, std::vector<std::uint8_t>& bytes) {
    // Refused before allocating, with `bytes` untouched; a read that fails later has already
    // replaced them.
    if (entry.size > kIsoMaxFileBytes) {
        return false;
    }
    bytes.assign(entry.size, 0);
    return readAt(image, static_cast<std::uint64_t>(entry.extentLba) * kIsoBlockBytes, bytes.data(),
                  bytes.size());
}

std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
    return sha256OfBytes(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool isoNameEquals(const std::string& name, const char* wanted) {
    const std::size_t n = std::strlen(wanted);
    if (name.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (lowerAscii(name[i]) != lowerAscii(wanted[i])) {
            return false;
        }
    }
    return true;
}

IsoBootListing findIsoBootProgram(const std::vector<IsoDirEntry>& root, const IsoDirEntry*& boot) {
    boot = nullptr;
    for (const IsoDirEntry& entry : root) {
        if (entry.isDirectory || !isoNameEquals(entry.name, kIsoBootProgramName)) {
            continue;
        }
        // A second match withdraws the first, so a caller that looks only at `boot` still gets
        // null.
        if (boot != nullptr) {
            boot = nullptr;
            return IsoBootListing::twice;
        }
        boot = &entry;
    }
    return boot != nullptr ? IsoBootListing::found : IsoBootListing::missing;
}

} // namespace veskar2
