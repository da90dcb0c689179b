#pragma once

#include <cstdint>
#include <string>

namespace veskar2 {

// One record of an ISO 9660 directory as the readers list it.
struct IsoDirEntry {
    // The file identifier up to its first ';' (the version suffix dropped),
    // letter case and any trailing dot as they stand on the disc.
    std::string name;
    bool isDirectory = false; // bit 1 of the file flags
    std::uint32_t extentLba = 0;
    std::uint32_t size = 0; // data length in bytes
    std::uint8_t flags = 0; // the record's file flags byte
};

} // namespace veskar2
