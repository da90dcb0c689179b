#pragma once

// A whole ELF file in memory with its header, section headers and program
// headers decoded. ELF32 and ELF64 of either byte order load; every offset
// and size the file states is checked against the file before anything is
// read through it, so a truncated or hostile file fails to load instead of
// being read past its end.

#include <cstdint>
#include <string>
#include <vector>

namespace mipforge {

struct ElfSectionHeader {
    std::string name;
    std::uint32_t nameOffset = 0;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint64_t addressAlign = 0;
    std::uint64_t entrySize = 0;
    // The section's bytes in the file (size bytes), or null for a section
    // without file contents (SHT_NOBITS, SHT_NULL, size 0).
    const std::uint8_t* data = nullptr;
};

struct ElfProgramHeader {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t virtualAddress = 0;
    std::uint64_t physicalAddress = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t memorySize = 0;
    std::uint64_t align = 0;
    // The segment's file bytes (fileSize bytes), or null when fileSize is 0.
    const std::uint8_t* data = nullptr;
};

inline constexpr std::uint16_t elfMachineMips = 8;
inline constexpr std::uint32_t sectionTypeNull = 0;
inline constexpr std::uint32_t sectionTypeSymtab = 2;
inline constexpr std::uint32_t sectionTypeRela = 4;
inline constexpr std::uint32_t sectionTypeNobits = 8;
inline constexpr std::uint32_t sectionTypeRel = 9;
inline constexpr std::uint32_t sectionTypeDynsym = 11;
inline constexpr std::uint32_t programTypeLoad = 1;

class ElfImage {
public:
    // Reads the file and decodes it; false when the file cannot be read, is
    // larger than 4 GiB, is not an ELF file, or states a header table or
    // contents that lie outside the file.
    bool load(const std::string& path);
    bool loadBytes(std::vector<std::uint8_t> bytes);

    bool is64() const { return is64_; }
    bool isBigEndian() const { return bigEndian_; }
    std::uint16_t type() const { return type_; }
    std::uint16_t machine() const { return machine_; }
    std::uint32_t flags() const { return flags_; }
    std::uint64_t entry() const { return entry_; }
    const std::vector<ElfSectionHeader>& sections() const { return sections_; }
    const std::vector<ElfProgramHeader>& segments() const { return segments_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // True when [offset, offset + size) lies inside the file.
    bool contains(std::uint64_t offset, std::uint64_t size) const;
    // Reads in the file's byte order; false when the value is not inside
    // the file (out stays unchanged).
    bool read16(std::uint64_t offset, std::uint16_t& out) const;
    bool read32(std::uint64_t offset, std::uint32_t& out) const;
    bool read64(std::uint64_t offset, std::uint64_t& out) const;
    // An address-sized field: 4 bytes in ELF32, 8 in ELF64.
    bool readWordSized(std::uint64_t offset, std::uint64_t& out) const;
    // The NUL-terminated string at offset inside a string section; the text
    // stops at the section's end when the terminator is missing, and is empty
    // when the offset is outside the section or the section has no bytes.
    std::string stringAt(const ElfSectionHeader& table, std::uint64_t offset) const;

private:
    bool decode();

    std::vector<std::uint8_t> bytes_;
    bool is64_ = false;
    bool bigEndian_ = false;
    std::uint16_t type_ = 0;
    std::uint16_t machine_ = 0;
    std::uint32_t flags_ = 0;
    std::uint64_t entry_ = 0;
    std::vector<ElfSectionHeader> sections_;
    std::vector<ElfProgramHeader> segments_;
};

} // namespace mipforge
