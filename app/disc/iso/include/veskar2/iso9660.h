#pragma once

// The small ISO 9660 reader of the disc image: the primary volume
// descriptor, one directory extent at a time and single files. Every
// position and length taken from the image is bounded by the image's real
// length and by fixed limits, so a hostile image never makes it read outside
// the file or allocate more than kIsoMaxDirectoryBytes for a directory or
// kIsoMaxFileBytes for a file.

#include "veskar2/iso_dir_entry.h"

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace veskar2 {

inline constexpr std::uint64_t kIsoBlockBytes = 2048;
inline constexpr std::uint64_t kIsoDescriptorOffset = 16 * kIsoBlockBytes;
inline constexpr std::uint32_t kIsoMaxDirectoryBytes = 1048576;
inline constexpr std::uint32_t kIsoMaxFileBytes = 67108864;

// The fields of the primary volume descriptor the reader uses.
struct IsoVolume {
    std::uint32_t volumeBlocks = 0;
    std::uint32_t rootExtentLba = 0;
    std::uint32_t rootSize = 0;
};

// The stream's length, found by seeking to its end; 0 when it cannot be
// found. Clears the stream state first.
std::uint64_t isoImageSize(std::istream& image);

// Reads the 2048 bytes at block 16. False on a short read or when bytes 1 to
// 5 are not "CD001".
bool readIsoVolume(std::istream& image, IsoVolume& volume);

// What a directory walk does with the records of the directory itself and
// of its parent, and with malformed records.
enum class IsoRecordRules {
    // Both left out; a malformed record is passed over.
    SkipOwnAndMalformed,
    // Both listed (one-byte names 0x00 and 0x01); a record under 34 bytes,
    // one ending past the directory or one too short for its name fails the
    // whole directory.
    ListOwnFailOnMalformed,
};

// Appends the records of the directory extent at `block`, `length` bytes
// long. False (nothing appended) when the extent is out of bounds (block 0,
// length 0 or over kIsoMaxDirectoryBytes, or ending past `imageSize`), it
// cannot be read, or the rules fail a record. Records whose extent ends past
// the image are always left out.
bool readIsoDirectory(std::istream& image, std::uint64_t imageSize, std::uint32_t block,
                      std::uint32_t length, std::vector<IsoDirEntry>& listing,
                      IsoRecordRules rules = IsoRecordRules::SkipOwnAndMalformed);

// Replaces `bytes` with the file's data. False when the file is larger than
// kIsoMaxFileBytes or the read fails (also when it hits the end of the file).
bool readIsoFile(std::istream& image, const IsoDirEntry& entry, std::vector<std::uint8_t>& bytes);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits; "" when the
// digest cannot be computed.
std::string sha256Hex(const std::vector<std::uint8_t>& bytes);

// ASCII letter case ignored, nothing else.
bool isoNameEquals(const std::string& name, const char* wanted);

// The boot program's name in the disc's root directory.
inline constexpr const char* kIsoBootProgramName = "SLUS_297.13";

enum class IsoBootListing { found, missing, twice };

// The boot program's record among the files of a root listing (folders are
// passed over, letter case ignored). A root that lists it more than once is
// no pressed disc: `twice`, and `boot` stays null, so that no reader takes
// one copy while another reader takes the other.
IsoBootListing findIsoBootProgram(const std::vector<IsoDirEntry>& root, const IsoDirEntry*& boot);

} // namespace veskar2
