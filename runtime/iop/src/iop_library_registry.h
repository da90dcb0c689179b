#pragma once

// IRX library linkage: the export libraries modules register, and the
// recognition of import stubs (jr ra; addiu zero, zero, index) by a scan back
// to their import table. Stub answers are cached per address and checked
// against memory on every use, because modules come, move and go.

#include "runtime/iop/iop_memory.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plexo::iop::detail {

struct IopExportLibrary {
    uint32_t tableAddress = 0;
    uint16_t version = 0;
    std::string name;
    std::vector<uint32_t> exports;
};

struct IopImportStubInfo {
    uint32_t tableAddress = 0;
    uint64_t nameWord = 0;
    std::string name;
    uint16_t index = 0;
    uint16_t version = 0;
};

struct IopImportResolution {
    std::string library;
    uint16_t index = 0;
    uint16_t version = 0;
    uint8_t found = 0;
};

class IopLibraryRegistry {
public:
    static constexpr uint32_t exportMagic = 0x41C00000;
    static constexpr uint32_t importMagic = 0x41E00000;
    static constexpr uint32_t sameMajorFlag = 0x10000;

    explicit IopLibraryRegistry(IopMemory& memory) : memory_(memory) {}

    bool registerLibrary(uint32_t address);
    bool releaseLibrary(uint32_t address);
    const IopExportLibrary* findLibrary(std::string_view name, uint32_t rule) const;
    uint32_t libraryTableAddress(std::string_view name, uint32_t rule) const;
    uint32_t exportAddress(std::string_view name, uint16_t index, uint32_t rule) const;
    int32_t setLibraryMode(uint32_t address, uint8_t mode);
    IopImportResolution resolveImportStub(uint32_t pc);
    void removeLibrariesInRange(uint32_t start, uint32_t size);
    void clearImportCache() { importCache_.clear(); }
    void clear();

private:
    uint32_t word(uint32_t phys) const;
    uint64_t nameWordAt(uint32_t phys) const;
    std::string nameAt(uint32_t phys) const;
    IopImportResolution scanImportTable(uint32_t stub, uint16_t index);

    IopMemory& memory_;
    std::map<uint32_t, IopExportLibrary> libraries_;
    std::unordered_map<uint32_t, IopImportStubInfo> importCache_;
};

// Library names compare ignoring case, at exactly the same length.
bool iopLibraryNameIs(std::string_view name, std::string_view expected);

} // namespace plexo::iop::detail
