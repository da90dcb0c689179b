#pragma once

// IRX modules: reading a module file or an ELF image lying in EE or IOP
// memory, placing its segments or sections in IOP RAM, applying its MIPS
// relocations, the argument block its entry receives, the module records of
// the loader and the host side of loadcore.

#include "iop_interpreter.h"
#include "iop_library_registry.h"
#include "runtime/iop/iop_host.h"
#include "runtime/iop/iop_memory.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plexo::iop::detail {

// Module files and images in memory are taken up to this size.
inline constexpr uint64_t irxImageLimit = 0x4000000;

struct IrxPlacement {
    // 0 placed, 1 not a MIPS ELF, 2 no room in the module arena, 3 a segment,
    // section or relocation lay outside its bounds, or a copy failed.
    uint8_t status = 3;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t entry = 0;
    uint32_t gp = 0;
    bool relocationsOk = true;
    bool ownsBlock = false;
    // Why a refused image was refused (status 1 or 3); null when no reason
    // beyond the status is known.
    const char* reason = nullptr;
};

enum IrxPlacementStatus : uint8_t {
    irxPlaced = 0,
    irxNotMips = 1,
    irxNoRoom = 2,
    irxDoesNotFit = 3,
};

// One section header as placement and relocation see it; `addr` is the
// section's link address, or the address placement gave it (less the bias).
struct IrxSection {
    uint32_t name = 0, type = 0, flags = 0, addr = 0, offset = 0, size = 0;
    uint32_t link = 0, info = 0, addralign = 0, entsize = 0;
};

std::optional<std::vector<uint8_t>> readModuleFile(IopHost& host, std::string_view path);
std::optional<std::vector<uint8_t>> readElfFromEe(IopHost& host, uint32_t address);
std::optional<std::vector<uint8_t>> readElfFromIop(const IopMemory& memory, uint32_t address);

IrxPlacement placeIrx(std::span<const uint8_t> image, IopMemory& memory);

// supported: every relocation was of a known type. inside: every place lay
// in the module's image [base, base + imageBytes); relocation stops at the
// first that does not, before writing it.
struct IrxRelocation {
    bool supported = true;
    bool inside = true;
};
// sectionRelative: symbol values count from their own section (ET_REL).
IrxRelocation relocate(const std::vector<IrxSection>& sections, std::span<const uint8_t> image,
                       uint32_t bias, uint32_t base, uint32_t imageBytes, bool iopRelative,
                       bool sectionRelative, IopMemory& memory);

struct IopArgumentBlock {
    std::vector<uint8_t> bytes;
    uint32_t argc = 0;
};
IopArgumentBlock buildArgumentBlock(std::string_view first, const void* arguments,
                                    int32_t argumentLength, uint32_t blockAddress);

struct IrxModuleRecord {
    int32_t id = 0;
    std::string path;
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t entry = 0;
    uint32_t gp = 0;
    bool resident = false;
    bool ownsBlock = false;
};

// The part of a path after its last slash, backslash or colon.
std::string irxModuleName(std::string_view path);
std::string moduleExportName(const IrxModuleRecord& record, IopMemory& memory);

class IopLoadcore {
public:
    IopLoadcore(IopMemory& memory, IopLibraryRegistry& libraries)
        : memory_(memory), libraries_(libraries) {}
    bool dispatchImport(uint32_t index, IopCpuState& cpu);

private:
    IopMemory& memory_;
    IopLibraryRegistry& libraries_;
};

} // namespace plexo::iop::detail
