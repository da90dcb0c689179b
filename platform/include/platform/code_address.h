#pragma once

#include <cstdint>
#include <string>

namespace veskar2 {

// What the dynamic linker knows of a code address: the nearest exported
// symbol at or below it (raw, not demangled; empty when none) and the file
// of the module that maps it.
struct CodeAddressOwner {
    std::string symbol;
    std::string moduleFile;
};

// False when no loaded module maps the address (code made at run time,
// anonymous mappings).
bool findCodeAddressOwner(std::uint64_t address, CodeAddressOwner& owner);

} // namespace veskar2
