#pragma once

// What the build reads from the disc image: the root directory, and the
// overlays inside LINKDATA.BNS, each checked against the pinned digests of
// compiler/rows/manifest.json.

#include "veskar2/iso_dir_entry.h"
#include "veskar2/json_reader.h"
#include "veskar2/tool_run.h"

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace veskar2 {

// One overlay taken from LINKDATA.BNS.
struct OverlayFile {
    std::uint32_t number = 0;
    std::uint32_t loadAddress = 0; // where its bytes, header included, are placed
    std::uint32_t firstLength = 0;
    std::uint32_t secondLength = 0;
    std::string name;     // from its header, e.g. "app.bin"
    std::string fileName; // "%03u_%s" of number and name, e.g. "001_app.bin"
    std::string contents; // first + second length bytes from its header on
};

// The root directory of the image, "." and ".." included (one-byte names
// 0x00 and 0x01); a file whose extent ends past the image is left out.
// False when sector 16 is not a volume descriptor ("CD001"), the root extent
// is 0, its length is 0 or over 1 MiB, it ends past the image, or a record is
// malformed. `imageSize` is the stream's length.
bool readIsoRootDirectory(std::istream& image, std::uint64_t& imageSize,
                          std::vector<IsoDirEntry>& entries);

// The overlays of `archive`, in archive order: every sector start holding
// the "MWo3" magic begins one. Each must be listed in `overlayDigests` (the
// "overlay_files_sha256" object) with its SHA-256, once, and every listed
// one must be found. The stop flag is looked at every 4096 sectors and at
// every header. False with the reason in `error` ("stopped" for a stop).
bool splitOverlayArchive(std::istream& image, const IsoDirEntry& archive,
                         const JsonValue& overlayDigests, const BuildStopFlag& stop,
                         std::vector<OverlayFile>& overlays, std::string& error);

} // namespace veskar2
