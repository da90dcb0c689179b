// The build's root listing and overlay split on arbitrary images: never a
// crash or a read outside the image; what is listed ends inside the image,
// and what is split lies inside its archive and carries a well-formed name.
#include "veskar2/disc_reading.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream image(bytes);
    std::uint64_t imageSize = 0;
    std::vector<veskar2::IsoDirEntry> entries;
    if (!veskar2::readIsoRootDirectory(image, imageSize, entries)) {
        return 0;
    }
    if (imageSize != size) {
        std::abort();
    }
    // One archive pinned with a wrong digest, one with nothing: the split
    // gets as far as its checks allow.
    veskar2::JsonValue pinned;
    veskar2::parseJsonObjectText("{\"001_app.bin\": \"00\"}", pinned);
    veskar2::JsonValue none;
    veskar2::parseJsonObjectText("{}", none);
    for (const veskar2::IsoDirEntry& e : entries) {
        if (static_cast<std::uint64_t>(e.extentLba) * 2048 + e.size > imageSize) {
            std::abort();
        }
        if (e.isDirectory) {
            continue;
        }
        for (const veskar2::JsonValue* digests : {&pinned, &none}) {
            veskar2::BuildStopFlag stop{0};
            std::vector<veskar2::OverlayFile> overlays;
            std::string error;
            const bool ok = veskar2::splitOverlayArchive(image, e, *digests, stop, overlays, error);
            if (ok == !error.empty()) {
                std::abort();
            }
            for (const veskar2::OverlayFile& o : overlays) {
                if (o.contents.size() > e.size || o.contents.size() < 128 || o.name.empty()) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
