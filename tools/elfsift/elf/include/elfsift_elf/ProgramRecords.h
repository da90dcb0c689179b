#pragma once

// The program records elfsift works on: the sections, symbols, relocations
// and functions of one ELF file.

#include "elfsift_decoder/Instruction.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mipforge {

struct Section {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    bool isCode = false;     // executable, and not VU microcode
    bool isData = false;     // allocated and not executable
    bool isBSS = false;      // SHT_NOBITS
    bool isReadOnly = false; // not writable
    // The contents (size bytes) inside the parser's copy of the file; null
    // for bss and empty sections. Valid while the parser lives; copies of a
    // Section share the bytes.
    const std::uint8_t* data = nullptr;
};

struct Symbol {
    std::string name; // never empty
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    bool isFunction = false;
    bool isImported = false; // undefined (SHN_UNDEF)
    bool isExported = false; // defined and global
};

struct Relocation {
    std::uint32_t offset = 0;
    std::uint32_t info = 0; // type + (symbolIndex << 8)
    std::uint32_t symbolIndex = 0;
    std::string symbolName; // empty when the index is outside the symbol table
    std::uint32_t type = 0;
    std::int32_t addend = 0; // r_addend of RELA entries, 0 for REL
};

struct Function {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t end = 0; // first address after the function
    std::vector<Instruction> instructions;
};

// A section that holds vector-unit microcode, never R5900 code.
bool isVuCodeSectionName(const std::string& name);

// A name a tool invented for an unnamed function or label: at least four
// characters, starting "sub_", "FUN_", "LAB_" or "DAT_".
bool isGeneratedName(const std::string& name);

// True when the section holds every byte of [address, address + size).
inline bool sectionHolds(const Section& s, std::uint32_t address, std::uint32_t size = 1) {
    return address >= s.address &&
           std::uint64_t{address} + size <= std::uint64_t{s.address} + s.size;
}

// Reads the little-endian word at a section offset; false when the four
// bytes are not all inside the section's contents.
inline bool readSectionWord(const Section& s, std::uint64_t offset, std::uint32_t& out) {
    if (!s.data || s.size < 4 || offset > s.size - 4u) {
        return false;
    }
    const std::uint8_t* p = s.data + offset;
    out = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    return true;
}

} // namespace mipforge
