/*
 * Reads a disc image: its root directory, and the code overlays inside LINKDATA.BNS. The archive
 * is scanned sector by sector for a mark in the first four bytes. At a hit, the lengths, the
 * header layout and the name are checked before the contents are read and compared with the digest
 * expected under that file name. The scan succeeds when every expected overlay has turned up
 * exactly once. Overlays found before an error stay in the caller's list.
 */
#include "veskar2/disc_reading.h"

#include "platform/sha256.h"
#include "veskar2/iso9660.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace veskar2 {
namespace {

constexpr std::uint64_t sectorBytes = 2048;
constexpr std::uint64_t headerBytes = 128;
constexpr std::uint64_t maxOverlayBytes = 0x1000000;
constexpr std::uint64_t stopCheckSectors = 4096;

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool readAt(std::istream& image, std::uint64_t offset, char* into, std::size_t size) {
    // A read that ran past the end leaves the stream in a failed state, and the seek would then
    // fail as well, so the state is cleared first.
    image.clear();
    image.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    if (!image) {
        return false;
    }
    image.read(into, static_cast<std::streamsize>(size));
    return static_cast<bool>(image) && static_cast<std::size_t>(image.gcount()) == size;
}

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_';
}

} // namespace

bool readIsoRootDirectory(std::istream& image, std::uint64_t& imageSize,
                          std::vector<IsoDirEntry>& entries) {
    IsoVolume volume;
    if (!readIsoVolume(image, volume)) {
        return false;
    }
    imageSize = isoImageSize(image);
    // The extent, length and end checks are the directory reader's own.
    return readIsoDirectory(image, imageSize, volume.rootExtentLba, volume.rootSize, entries,
                            IsoRecordRules::ListOwnFailOnMalformed);
}

bool splitOverlayArchive(std::istream& image, const IsoDirEntry& archive,
                         const JsonValue& overlayDigests, const BuildStopFlag& stop,
                         std::vector<OverlayFile>& overlays, std::string& error) {
    // Relaxed order is enough, as the flag is just polled and no other data is read on the
    // strength of it.
    const auto stopped = [&stop] { return stop.load(std::memory_order_relaxed) != 0; };
    // In ISO 9660 this bit says that the file goes on in a further directory record, so the size
    // and extent here would cover just part of it.
    if ((archive.flags & 0x80) != 0) {
        error = "LINKDATA.BNS is a multi-extent file";
        return false;
    }
    const std::uint64_t size = archive.size;
    const std::uint64_t sectors = size / sectorBytes;
    const std::uint64_t start = static_cast<std::uint64_t>(archive.extentLba) * sectorBytes;
    std::set<std::string> seen;
    unsigned char header[headerBytes];
    for (std::uint64_t i = 0; i < sectors; ++i) {
        // The flag is looked at before the first sector and then every 4096 sectors, which is 8
        // MiB of archive.
        if (i % stopCheckSectors == 0 && stopped()) {
            error = "stopped";
            return false;
        }
        if (!readAt(image, start + i * sectorBytes, reinterpret_cast<char*>(header),
                    sizeof header)) {
            error = "LINKDATA.BNS could not be read";
            return false;
        }
        if (std::memcmp(header, "MWo3", 4) != 0) {
            continue;
        }
        if (stopped()) {
            error = "stopped";
            return false;
        }
        OverlayFile overlay;
        overlay.number = le32(header + 4);
        overlay.loadAddress = le32(header + 8);
        overlay.firstLength = le32(header + 12);
        overlay.secondLength = le32(header + 16);
        const std::string number = std::to_string(overlay.number);
        // Adding in 64 bits keeps two large lengths from wrapping round to a small sum that would
        // pass the limits below.
        const std::uint64_t length =
            static_cast<std::uint64_t>(overlay.firstLength) + overlay.secondLength;
        if (i * sectorBytes + length > size || length < headerBytes || length > maxOverlayBytes) {
            error = "overlay " + number + " runs past the end of LINKDATA.BNS";
            return false;
        }
        const std::uint32_t end1 = le32(header + 24);
        const std::uint32_t end2 = le32(header + 28);
        // Both end fields must hold the end address rounded up to a multiple of 128. A load
        // address of 0x200000 with lengths 0x1000 and 0x10 ends at 0x201010, which rounds to
        // 0x201080.
        const std::uint32_t rounded =
            (overlay.loadAddress + overlay.firstLength + overlay.secondLength + 127u) & ~127u;
        if (end1 != end2 || end1 != rounded) {
            error = "overlay " + number + ": unexpected header layout";
            return false;
        }
        const char* nameField = reinterpret_cast<const char*>(header + 32);
        // A name may fill all 32 bytes with no closing zero, so the search for its end is bounded.
        overlay.name.assign(nameField, strnlen(nameField, 32));
        bool nameOk = !overlay.name.empty();
        for (char c : overlay.name) {
            nameOk = nameOk && isNameCharacter(c);
        }
        if (!nameOk) {
            error = "overlay " + number + ": odd file name";
            return false;
        }
        char prefix[16];
        // Number 7 gives "007_". The largest 32-bit number needs ten digits, an underscore and the
        // closing zero, which fits in 16 bytes.
        std::snprintf(prefix, sizeof prefix, "%03u_", overlay.number);
        overlay.fileName = prefix + overlay.name;
        const JsonValue* digest = overlayDigests.find(overlay.fileName);
        // The name is added to seen only after its digest was found, so seen holds expected names
        // alone. A second overlay of the same name fails here.
        if (digest == nullptr || digest->kind != JsonValue::String ||
            !seen.insert(overlay.fileName).second) {
            error = overlay.fileName + " is not one of this game's overlays";
            return false;
        }
        overlay.contents.assign(static_cast<std::size_t>(length), '\0');
        // The read starts at the sector of the mark, so the contents, and the digest taken of
        // them, include the header.
        if (!readAt(image, start + i * sectorBytes, overlay.contents.data(),
                    overlay.contents.size())) {
            error = "overlay " + number + ": short read";
            return false;
        }
        if (sha256OfBytes(overlay.contents) != digest->string) {
            error = overlay.fileName + " differs";
            return false;
        }
        overlays.push_back(std::move(overlay));
    }
    // Since seen holds nothing but expected names, equal counts mean that none was left out.
    if (overlayDigests.members.size() != seen.size()) {
        error = "overlays missing";
        return false;
    }
    return true;
}

} // namespace veskar2
