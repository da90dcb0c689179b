/*
 * Assembles a complete ELF32 image in memory from plain section and segment descriptions, then
 * saves it where a reader can open it by path. A test fills a TestElf, using the word and symbol
 * helpers to make section bytes, calls build() and passes the result to writeTempFile(). The image
 * runs in a fixed order: file header, program headers, segment bytes, section bytes, section
 * names, section headers. Offsets are recorded while the bytes are appended, and the headers that
 * need them are filled in afterwards.
 */
#pragma once

// Builds small ELF32 little-endian files for the reader's tests, and writes
// them to a temporary folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace elfsift_test {

struct TestSection {
    std::string name;
    std::uint32_t type = 1; // PROGBITS
    std::uint32_t flags = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    // Read only when type is 8; the header then takes its size from here and not from bytes, so a
    // section can claim memory without file content.
    std::uint32_t nobitsSize = 0; // size of a NOBITS section
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint32_t entrySize = 0;
};

// Segments carry their own bytes and are laid out apart from the sections; build() does not check
// that a segment and a section at the same address agree.
struct TestSegment {
    std::uint32_t type = 1; // PT_LOAD
    std::uint32_t flags = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    // Written to the program header as given; build() does not raise it to the size of bytes.
    std::uint32_t memorySize = 0;
};

// Overwrites in place, low byte first whatever the host's byte order: 0x1234 becomes 34 12. The
// vector must already reach at + 2, since nothing here grows it.
inline void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline void append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    put32(out, out.size() - 4, v);
}
inline std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> list) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t w : list) {
        append32(out, w);
    }
    return out;
}

// An ELF32 symbol table entry.
inline void appendSymbol(std::vector<std::uint8_t>& out, std::uint32_t name, std::uint32_t value,
                         std::uint32_t size, std::uint8_t info, std::uint16_t shndx) {
    // The offset is taken before growing, so the fields below are relative to the new 16-byte
    // entry.
    const std::size_t at = out.size();
    out.resize(at + 16);
    put32(out, at, name);
    put32(out, at + 4, value);
    put32(out, at + 8, size);
    out[at + 12] = info;
    out[at + 13] = 0;
    put16(out, at + 14, shndx);
}

class TestElf {
public:
    std::uint16_t machine = 8;
    std::uint32_t entry = 0x00100000;
    // Section 0 (the null section) and the section-name table are added by
    // build(); `sections` are numbered from 1.
    std::vector<TestSection> sections;
    std::vector<TestSegment> segments;
    bool withSectionHeaders = true;

    std::vector<std::uint8_t> build() const {
        // The file header's 52 bytes are reserved first and filled last, once the table offsets
        // are known. Fields not written later stay 0.
        std::vector<std::uint8_t> out(52, 0);
        const std::size_t phoff = out.size();
        out.resize(phoff + 32 * segments.size(), 0);
        std::vector<std::uint32_t> segmentOffsets;
        for (const TestSegment& seg : segments) {
            align(out);
            segmentOffsets.push_back(static_cast<std::uint32_t>(out.size()));
            out.insert(out.end(), seg.bytes.begin(), seg.bytes.end());
        }
        std::vector<std::uint32_t> offsets;
        // The table opens with a NUL so that name offset 0 is the empty name, which the null
        // section uses. With ".text" and ".data" the names start at 1 and 7, and ".shstrtab" at
        // 13.
        std::string names(1, '\0');
        std::vector<std::uint32_t> nameOffsets;
        for (const TestSection& s : sections) {
            nameOffsets.push_back(static_cast<std::uint32_t>(names.size()));
            names += s.name;
            names.push_back('\0');
            align(out);
            offsets.push_back(static_cast<std::uint32_t>(out.size()));
            out.insert(out.end(), s.bytes.begin(), s.bytes.end());
        }
        const std::uint32_t shstrName = static_cast<std::uint32_t>(names.size());
        names += ".shstrtab";
        names.push_back('\0');
        const std::uint32_t shstrOffset = static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), names.begin(), names.end());
        align(out);
        const std::size_t shoff = out.size();
        // Two more than the caller's sections: the null section in front and the name table at the
        // end.
        const std::size_t shnum = sections.size() + 2;
        if (withSectionHeaders) {
            // The zero fill is what makes header 0 a valid null section; the loop starts writing
            // at header 1.
            out.resize(shoff + 40 * shnum, 0);
            for (std::size_t i = 0; i < sections.size(); ++i) {
                const TestSection& s = sections[i];
                const std::size_t at = shoff + 40 * (i + 1);
                put32(out, at, nameOffsets[i]);
                put32(out, at + 4, s.type);
                put32(out, at + 8, s.flags);
                put32(out, at + 12, s.address);
                put32(out, at + 16, offsets[i]);
                put32(out, at + 20,
                      s.type == 8 ? s.nobitsSize : static_cast<std::uint32_t>(s.bytes.size()));
                put32(out, at + 24, s.link);
                put32(out, at + 28, s.info);
                put32(out, at + 32, 4);
                put32(out, at + 36, s.entrySize);
            }
            // The name table's header comes last, so its index is shnum - 1, the value stored at
            // offset 50 below. Two sections give four headers and index 3.
            const std::size_t at = shoff + 40 * (shnum - 1);
            put32(out, at, shstrName);
            put32(out, at + 4, 3);
            put32(out, at + 16, shstrOffset);
            put32(out, at + 20, static_cast<std::uint32_t>(names.size()));
        }
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const TestSegment& seg = segments[i];
            const std::size_t at = phoff + 32 * i;
            put32(out, at, seg.type);
            put32(out, at + 4, segmentOffsets[i]);
            put32(out, at + 8, seg.address);
            // The physical address repeats the virtual one.
            put32(out, at + 12, seg.address);
            put32(out, at + 16, static_cast<std::uint32_t>(seg.bytes.size()));
            put32(out, at + 20, seg.memorySize);
            put32(out, at + 24, seg.flags);
            put32(out, at + 28, 4);
        }
        const unsigned char ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
        std::memcpy(out.data(), ident, 16);
        put16(out, 16, 2); // ET_EXEC
        put16(out, 18, machine);
        put32(out, 20, 1);
        put32(out, 24, entry);
        put32(out, 28, segments.empty() ? 0 : static_cast<std::uint32_t>(phoff));
        // Without section headers the offset, count and name index are all 0. The section bytes
        // and names are still in the file, but no header points to them.
        put32(out, 32, withSectionHeaders ? static_cast<std::uint32_t>(shoff) : 0);
        put16(out, 40, 52);
        put16(out, 42, 32);
        put16(out, 44, static_cast<std::uint16_t>(segments.size()));
        put16(out, 46, 40);
        put16(out, 48, withSectionHeaders ? static_cast<std::uint16_t>(shnum) : 0);
        put16(out, 50, withSectionHeaders ? static_cast<std::uint16_t>(shnum - 1) : 0);
        return out;
    }

private:
    // Pads with zeros to the next multiple of 4: 53 becomes 56, while 56 stays as it is.
    static void align(std::vector<std::uint8_t>& out) {
        out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    }
};

// The file lives in a folder of this test program's own, removed when it ends.
inline std::string writeTempFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    // Created on the first call and shared by later ones, so a repeated name replaces the earlier
    // file.
    static const std::filesystem::path folder = vxtest::folderUntilExit("elfsift");
    const std::string path = (folder / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Section flags.
inline constexpr std::uint32_t shfWrite = 1, shfAlloc = 2, shfExec = 4;
inline constexpr std::uint32_t code = shfAlloc | shfExec;
inline constexpr std::uint32_t data = shfAlloc | shfWrite;

} // namespace elfsift_test
