// The image readers over arbitrary bytes: the volume descriptor, the root
// directory, one level of folders below it and every listed file.
#include "veskar2/iso9660.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

// Treats the fuzzer's bytes as a disc image and walks it the way a reader would: volume, root
// directory, then files, stopping early when either of the first two is refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream image(std::string(reinterpret_cast<const char*>(data), size));
    veskar2::IsoVolume volume;
    if (!veskar2::readIsoVolume(image, volume)) {
        return 0;
    }
    const std::uint64_t imageSize = veskar2::isoImageSize(image);
    std::vector<veskar2::IsoDirEntry> root;
    if (!veskar2::readIsoDirectory(image, imageSize, volume.rootExtentLba, volume.rootSize, root)) {
        return 0;
    }
    std::vector<std::uint8_t> bytes;
    for (const veskar2::IsoDirEntry& entry : root) {
        if (entry.isDirectory) {
            std::vector<veskar2::IsoDirEntry> inner;
            // The result is ignored on purpose of coverage: whatever entries were listed are still
            // read. Nested folders go to readIsoFile too and are never descended into, so a folder
            // pointing back at its parent cannot loop.
            veskar2::readIsoDirectory(image, imageSize, entry.extentLba, entry.size, inner);
            for (const veskar2::IsoDirEntry& file : inner) {
                veskar2::readIsoFile(image, file, bytes);
            }
        } else {
            veskar2::readIsoFile(image, entry, bytes);
        }
    }
    return 0;
}
