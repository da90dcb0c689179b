#pragma once

// The player's disc image: whether a file is a usable image of the US disc,
// and the copy of its boot program, SYSTEM.CNF and MODULES files into the
// folder the runtime loads them from.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veskar2 {

// True when the file is an ISO 9660 image, not shorter than its volume,
// whose root holds SLUS_297.13 with the supported release's digest. On
// false `reason` holds one short text for the player; on true it is left
// as it was. Never changes a file.
bool checkDiscImage(const std::filesystem::path& image, std::string& reason);

// Copies the boot program to `destination`, and SYSTEM.CNF and the safely
// named files of MODULES beside it, then writes the marker extracted.ok.
// A boot program that is not the supported one is still copied; `warning`
// then says so. On false `error` holds the reason; files written before the
// failure stay and no marker is written.
bool extractBootProgram(const std::filesystem::path& image,
                        const std::filesystem::path& destination, std::string& error,
                        std::string& warning);

// The marker text of an image of `imageSize` bytes whose boot program has
// `bootSize` bytes and the SHA-256 `bootDigest`:
// "image_size=N\nboot_size=M\nboot_sha256=H\n".
std::string extractionMarker(std::uint64_t imageSize, std::uint64_t bootSize,
                             const std::string& bootDigest);

// Whether an earlier extraction to `destination` came from an image of the
// image's present length and its boot program is still the one extracted:
// extracted.ok beside it holds exactly the marker of the image's length and
// of the boot program's present size and SHA-256 (a length that cannot be
// read counts as -1). The digest is taken only when the sizes agree.
bool extractionCurrent(const std::filesystem::path& destination,
                       const std::filesystem::path& image);

// Writes the bytes to "<target>.part" and renames that over the target
// (flushed first), creating the target's folders. True when the target holds
// exactly the bytes; false leaves the target unchanged.
bool writeFileAtomic(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes);

} // namespace veskar2
