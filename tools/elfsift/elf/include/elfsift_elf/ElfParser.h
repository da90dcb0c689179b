#pragma once

// Reads a PS2 ELF into program records: sections (or, without section
// headers, the loadable segments), symbols, relocations and the function
// list gathered from DWARF and from the code itself.

#include "elfsift_elf/ProgramRecords.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mipforge {

class ElfImage;

class ElfParser {
public:
    explicit ElfParser(std::string path);
    ~ElfParser();
    ElfParser(const ElfParser&) = delete;
    ElfParser& operator=(const ElfParser&) = delete;

    // Reads the file and fills the four lists. False, with nothing printed,
    // when the file cannot be loaded or is not a MIPS ELF; the lists then
    // keep what an earlier parse left in them.
    bool parse();

    std::vector<Section> getSections() const { return sections_; }
    std::vector<Symbol> getSymbols() const { return symbols_; }
    std::vector<Relocation> getRelocations() const { return relocations_; }
    // The finished function list: sorted by start, one function per start,
    // every end above its start. Computed afresh on each call.
    std::vector<Function> getFunctions() const;

    // e_entry of the loaded file (low 32 bits), 0 before a successful parse.
    std::uint32_t getEntryPoint() const;

    // The little-endian word at a guest address, from the first section in
    // list order whose contents hold all four bytes. Throws
    // std::runtime_error when no section does.
    std::uint32_t readWord(std::uint32_t address) const;
    // True when some section, with or without contents, holds the address.
    bool isValidAddress(std::uint32_t address) const;

    static bool hasGeneratedName(const Function& function);
    // True when a section name begins ".debug_" or ".zdebug_".
    bool hasDebugSections() const;

    // The loaded file, for readers that need more than the records (null
    // before a successful parse).
    const ElfImage* image() const { return image_.get(); }

private:
    void extractSections();
    void extractSymbols();
    void extractRelocations();
    void extractFunctions();

    std::string path_;
    std::unique_ptr<ElfImage> image_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::vector<Relocation> relocations_;
    std::vector<Function> functions_;
};

} // namespace mipforge
