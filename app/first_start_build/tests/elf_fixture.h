/*
 * Builds ELF files in memory from lists of headers and reads single words back out of such bytes.
 * The header values are written as given, without checks, so a test can describe segments or
 * sections that do not fit the file.
 */
#pragma once

// Small hand-laid ELF32 little-endian files for the edge cases the cross
// compiler does not produce (odd alignments, wrapping fields).

#include "overlay_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vxtest {

// By default a loadable segment, readable and writable.
struct ProgramHeader {
    std::uint32_t type = 1;
    std::uint32_t offset = 0;
    std::uint32_t vaddr = 0;
    std::uint32_t filesz = 0;
    std::uint32_t memsz = 0;
    std::uint32_t flags = 6;
    std::uint32_t align = 16;
};

// By default a section that takes no space in the file (type 8), writable and allocated.
struct SectionHeader {
    std::uint32_t type = 8;
    std::uint32_t flags = 3;
    std::uint32_t addr = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t addralign = 1;
};

// Header, program headers at 52, section headers after them, then `tail`
// bytes so that the file is `length` long (when that is larger).
inline std::string smallElf(const std::vector<ProgramHeader>& phs,
                            const std::vector<SectionHeader>& shs, std::size_t length = 0) {
    std::string elf(52, '\0');
    // The literal is split because a hex escape takes in following hex digits, and the E would
    // join \x7f.
    elf.replace(0, 4,
                "\x7f"
                "ELF");
    elf[4] = 1;
    elf[5] = 1;
    elf[6] = 1;
    const auto put16 = [&elf](std::size_t at, std::uint16_t v) {
        elf[at] = static_cast<char>(v);
        elf[at + 1] = static_cast<char>(v >> 8);
    };
    put16(16, 2);
    put16(18, 8);
    putLe32(elf, 28, 52);
    // Two program headers put the section headers at 52 + 64 = 116. No null section is added, so
    // the caller's first one has index 0.
    putLe32(elf, 32, static_cast<std::uint32_t>(52 + 32 * phs.size()));
    put16(40, 52);
    put16(42, 32);
    put16(44, static_cast<std::uint16_t>(phs.size()));
    put16(46, 40);
    put16(48, static_cast<std::uint16_t>(shs.size()));
    for (const ProgramHeader& p : phs) {
        std::string h(32, '\0');
        putLe32(h, 0, p.type);
        putLe32(h, 4, p.offset);
        putLe32(h, 8, p.vaddr);
        putLe32(h, 12, p.vaddr);
        putLe32(h, 16, p.filesz);
        putLe32(h, 20, p.memsz);
        putLe32(h, 24, p.flags);
        putLe32(h, 28, p.align);
        elf += h;
    }
    for (const SectionHeader& s : shs) {
        std::string h(40, '\0');
        putLe32(h, 4, s.type);
        putLe32(h, 8, s.flags);
        putLe32(h, 12, s.addr);
        putLe32(h, 16, s.offset);
        putLe32(h, 20, s.size);
        putLe32(h, 32, s.addralign);
        elf += h;
    }
    // A smaller `length` is ignored: the headers are not cut.
    if (elf.size() < length) {
        elf.append(length - elf.size(), '\0');
    }
    return elf;
}

// Goes from the highest byte down, so 78 56 34 12 gives 0x12345678. Four bytes must exist from
// `at` on.
inline std::uint32_t wordAt(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) {
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
    }
    return v;
}

} // namespace vxtest
