#pragma once

// IOP test programs made by the cross compiler: a raw image linked at 0x10000
// and its symbol table (nm output), both written by the build.

#include "runtime/iop/iop_memory.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace iop_test {

inline constexpr uint32_t guestImageBase = 0x10000;

struct GuestImage {
    std::vector<uint8_t> bytes;
    std::map<std::string, uint32_t> symbols;

    uint32_t at(const std::string& name) const {
        const auto it = symbols.find(name);
        if (it == symbols.end())
            throw std::runtime_error("no symbol " + name);
        return it->second;
    }

    void place(plexo::iop::IopMemory& memory) const {
        // The image's RAM is taken from the allocator, as a module's would be.
        if (memory.allocate(static_cast<uint32_t>(bytes.size() + 0x10000), 16, guestImageBase) !=
                guestImageBase ||
            !memory.writeBlock(guestImageBase, bytes.data(), bytes.size()))
            throw std::runtime_error("image does not fit");
    }
};

inline GuestImage loadGuestImage(const std::string& stem) {
    GuestImage image;
    std::ifstream bin(stem + ".bin", std::ios::binary);
    if (!bin)
        throw std::runtime_error("missing " + stem + ".bin");
    image.bytes.assign(std::istreambuf_iterator<char>(bin), {});
    std::ifstream syms(stem + ".syms");
    std::string line;
    while (std::getline(syms, line)) {
        std::istringstream in(line);
        std::string address, kind, name;
        if (in >> address >> kind >> name)
            image.symbols[name] = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    }
    return image;
}

} // namespace iop_test
