/*
 * Reads ELF modules from a host file, EE memory or IOP RAM, places them in IOP RAM, builds their
 * argument blocks and answers the import calls that register and look up libraries. placeIrx()
 * checks the tables before it allocates, copies segments or, when there are none to load,
 * sections, and then has relocate() patch the copied words. Both work on one section list, in
 * which placeIrx() fills in missing addresses, and on one bias, the distance from link address to
 * load address. Once the block is allocated, every failure frees it again.
 */
#include "iop_irx.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace plexo::iop::detail {
namespace {

constexpr uint32_t elfHeaderBytes = 52;
constexpr uint32_t programHeaderBytes = 32;
constexpr uint32_t sectionHeaderBytes = 40;
constexpr uint32_t typeExecutable = 2;
constexpr uint32_t typeRelocatable = 1;
constexpr uint32_t sectionNoBits = 8;
constexpr uint32_t sectionRel = 9;
constexpr uint32_t sectionRela = 4;
constexpr uint32_t relEntryBytes = 8;
constexpr uint32_t relaEntryBytes = 12;
constexpr uint32_t sectionSymbols = 2;
constexpr uint32_t sectionAllocate = 2;
constexpr uint32_t segmentLoad = 1;
constexpr uint32_t segmentIopModule = 0x70000080;
constexpr uint32_t segmentRegisterInfo = 0x70000000;
constexpr uint32_t sectionRegisterInfo = 0x70000006;
// Section numbers from here up are reserved marks in a symbol, not indices into the section table.
constexpr uint16_t sectionIndexLowReserve = 0xFF00;

// Neither this nor word() checks bounds: the caller must have shown that the bytes lie in the
// image.
uint16_t half(std::span<const uint8_t> image, uint64_t offset) {
    return static_cast<uint16_t>(image[offset] | image[offset + 1] << 8);
}

uint32_t word(std::span<const uint8_t> image, uint64_t offset) {
    uint32_t value;
    // The copy allows an unaligned offset. It takes the host's byte order, so it fits
    // little-endian files on a little-endian host.
    std::memcpy(&value, image.data() + offset, 4);
    return value;
}

// Subtracting from the size avoids a sum that could wrap. With a 100-byte image, offset 90 and
// length 20, the test is 20 <= 10 and fails; offset 100 with length 0 passes.
bool inside(std::span<const uint8_t> image, uint64_t offset, uint64_t length) {
    return offset <= image.size() && length <= image.size() - offset;
}

// Accepts 32-bit little-endian MIPS files only. Byte 4 is already known to be 1 when byte 5 is
// compared with it, so both must be 1. The size test comes first, as the other tests read inside
// the header.
bool isMipsElfHeader(std::span<const uint8_t> image) {
    return image.size() >= elfHeaderBytes && image[0] == 0x7F && image[1] == 'E' &&
           image[2] == 'L' && image[3] == 'F' && image[4] == 1 && image[5] == image[4] &&
           half(image, 18) == 8 && half(image, 40) >= elfHeaderBytes;
}

struct ElfHeader {
    uint16_t type = 0;
    uint32_t entry = 0, phoff = 0, shoff = 0;
    uint16_t phentsize = 0, phnum = 0, shentsize = 0, shnum = 0;
};

// Needs at least 52 bytes in the image; the offsets are those of the 32-bit ELF header.
ElfHeader header(std::span<const uint8_t> image) {
    ElfHeader h;
    h.type = half(image, 16);
    h.entry = word(image, 24);
    h.phoff = word(image, 28);
    h.shoff = word(image, 32);
    h.phentsize = half(image, 42);
    h.phnum = half(image, 44);
    h.shentsize = half(image, 46);
    h.shnum = half(image, 48);
    return h;
}

struct ProgramHeader {
    uint32_t type = 0, offset = 0, vaddr = 0, filesz = 0, memsz = 0;
};

using Reader = std::function<bool(uint32_t offset, void* destination, uint64_t length)>;

// Measures an ELF image lying in some memory and reads it whole.
std::optional<std::vector<uint8_t>> readElfImage(const Reader& read) {
    // The length is not known in advance, so there are three reads: the header tells where the
    // tables end, the tables tell where the contents end, and the last read takes it all. The size
    // limit is tested before each larger buffer is made, so damaged fields cannot ask for a huge
    // one.
    std::vector<uint8_t> bytes(elfHeaderBytes);
    if (!read(0, bytes.data(), bytes.size()))
        return std::nullopt;
    const std::span<const uint8_t> first(bytes);
    if (!(first[0] == 0x7F && first[1] == 'E' && first[2] == 'L' && first[3] == 'F' &&
          first[4] == 1 && first[5] == 1 && half(first, 18) == 8 &&
          half(first, 40) >= elfHeaderBytes))
        return std::nullopt;
    const ElfHeader h = header(first);
    // The sums are made in 64 bits, as 32-bit offsets near the top would wrap to a small extent
    // and pass the limit.
    const uint64_t programEnd = uint64_t{h.phoff} + uint64_t{h.phnum} * h.phentsize;
    const uint64_t sectionEnd = uint64_t{h.shoff} + uint64_t{h.shnum} * h.shentsize;
    uint64_t extent = std::max<uint64_t>({elfHeaderBytes, programEnd, sectionEnd});
    if (extent > irxImageLimit)
        return std::nullopt;
    bytes.assign(extent, 0);
    if (!read(0, bytes.data(), bytes.size()))
        return std::nullopt;
    const std::span<const uint8_t> tables(bytes);
    // With entries shorter than a full header, the field reads below could run past the buffer, so
    // such a table adds nothing to the extent. placeIrx() refuses the image later.
    if (h.shentsize >= sectionHeaderBytes)
        for (uint32_t i = 0; i < h.shnum; ++i) {
            const uint64_t at = h.shoff + uint64_t{i} * h.shentsize;
            // A no-bits section has a size but no bytes in the file; counting it would read past
            // the image.
            if (word(tables, at + 4) != sectionNoBits)
                extent = std::max(extent, uint64_t{word(tables, at + 16)} + word(tables, at + 20));
        }
    if (h.phentsize >= programHeaderBytes)
        for (uint32_t i = 0; i < h.phnum; ++i) {
            const uint64_t at = h.phoff + uint64_t{i} * h.phentsize;
            extent = std::max(extent, uint64_t{word(tables, at + 4)} + word(tables, at + 16));
        }
    if (extent > irxImageLimit)
        return std::nullopt;
    bytes.assign(extent, 0);
    if (!read(0, bytes.data(), bytes.size()))
        return std::nullopt;
    return bytes;
}

// Gives the low half as a signed number, the way the CPU takes a 16-bit offset: 0xFFFC becomes -4.
int16_t low16(uint32_t value) {
    return static_cast<int16_t>(value & 0xFFFF);
}

} // namespace

// Returns nothing for a refused path, a failed open, an empty or oversized file, or a short read.
// After a successful open, each outcome passes the one close at the end.
std::optional<std::vector<uint8_t>> readModuleFile(IopHost& host, std::string_view path) {
    // A path the sandbox refuses fails the read: taking it as a host path
    // would open it relative to the working folder.
    const std::string hostPath = host.resolveGuestPath(path);
    if (hostPath.empty())
        return std::nullopt;
    const uint64_t handle = host.openHostFile(hostPath);
    if (handle == 0)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> result;
    uint64_t size = 0;
    if (host.hostFileSize(handle, size) && size >= 1 && size <= irxImageLimit) {
        std::vector<uint8_t> bytes(size);
        uint64_t got = 0;
        if (host.readHostFile(handle, 0, bytes.data(), size, got) && got == size)
            result = std::move(bytes);
    }
    host.closeHostFile(handle);
    return result;
}

std::optional<std::vector<uint8_t>> readElfFromEe(IopHost& host, uint32_t address) {
    return readElfImage([&](uint32_t offset, void* destination, uint64_t length) {
        // The 64-bit sum must end within the 4 GiB address space, which also keeps the 32-bit
        // address + offset below from wrapping.
        if (uint64_t{address} + offset + length > 0x100000000ull)
            return false;
        return host.readEe(address + offset, destination, length);
    });
}

std::optional<std::vector<uint8_t>> readElfFromIop(const IopMemory& memory, uint32_t address) {
    // The range test needs the physical address, since the same RAM is also reached through
    // addresses with high bits set.
    const uint32_t phys = iopPhys(address);
    return readElfImage([&](uint32_t offset, void* destination, uint64_t length) {
        if (uint64_t{phys} + offset + length > iopRamBytes)
            return false;
        return memory.readBlock(phys + offset, destination, length);
    });
}

namespace {

// Section types that are tables of the file itself, not contents a
// relocation could patch: null, symbols, strings, relocations, hash,
// dynamic symbols.
bool holdsProgramData(uint32_t type) {
    return type != 0 && type != sectionSymbols && type != 3 && type != sectionRela && type != 5 &&
           type != sectionRel && type != 11;
}

} // namespace

// The status tells whether the module was placed; base, entry and gp count only with irxPlaced. A
// placed module can still have relocationsOk false, so the caller has to look at both.
IrxPlacement placeIrx(std::span<const uint8_t> image, IopMemory& memory) {
    IrxPlacement out;
    if (!isMipsElfHeader(image)) {
        out.status = irxNotMips;
        return out;
    }
    const ElfHeader h = header(image);
    // This and refuseDamaged only fill in the result and free nothing, so they serve only until
    // the block is allocated. From then on fail() takes over.
    auto refuse = [&out](const char* reason) {
        out.status = irxNotMips;
        out.reason = reason;
        return out;
    };
    // Refusals the loader reports with the module's name.
    auto refuseDamaged = [&out](const char* reason) {
        out.status = irxDoesNotFit;
        out.reason = reason;
        return out;
    };
    // A span past IOP RAM is a damaged header, not a lack of free memory.
    constexpr const char* largerThanRam = "the module is larger than IOP RAM";
    // A table the header names but the file does not hold means a cut or
    // damaged file: placing what remains would run code never relocated.
    if (h.phnum > 0 && (h.phentsize < programHeaderBytes ||
                        !inside(image, h.phoff, uint64_t{h.phnum} * h.phentsize)))
        return refuse("program header table outside the file");
    if (h.shnum > 0 && (h.shentsize < sectionHeaderBytes ||
                        !inside(image, h.shoff, uint64_t{h.shnum} * h.shentsize)))
        return refuse("section header table outside the file");

    std::vector<ProgramHeader> programs;
    if (h.phnum > 0)
        for (uint32_t i = 0; i < h.phnum; ++i) {
            const uint64_t at = h.phoff + uint64_t{i} * h.phentsize;
            // The values must follow the field order of ProgramHeader. The word at +12, the
            // physical address, is skipped.
            programs.push_back({word(image, at), word(image, at + 4), word(image, at + 8),
                                word(image, at + 16), word(image, at + 20)});
        }
    // Every section is kept in file order, the null one too, because link, info and symbol section
    // numbers are indices into this list.
    std::vector<IrxSection> sections;
    if (h.shnum > 0)
        for (uint32_t i = 0; i < h.shnum; ++i) {
            const uint64_t at = h.shoff + uint64_t{i} * h.shentsize;
            IrxSection s;
            s.name = word(image, at);
            s.type = word(image, at + 4);
            s.flags = word(image, at + 8);
            s.addr = word(image, at + 12);
            s.offset = word(image, at + 16);
            s.size = word(image, at + 20);
            s.link = word(image, at + 24);
            s.info = word(image, at + 28);
            s.addralign = word(image, at + 32);
            s.entsize = word(image, at + 36);
            sections.push_back(s);
        }

    // relocate() silently passes over a table with a bad target or one outside the file. Refusing
    // those here, before anything is allocated, keeps such a module from being placed half
    // relocated.
    for (size_t index = 0; index < sections.size(); ++index) {
        const IrxSection& table = sections[index];
        if (table.type != sectionRel && table.type != sectionRela)
            continue;
        // A table relocating itself, a table or nothing leaves the code it
        // was made for unrelocated: the module would run with link-time
        // addresses.
        if (table.info == index)
            return refuseDamaged("a relocation section names itself as its target");
        if (table.info == 0 || table.info >= sections.size() ||
            !holdsProgramData(sections[table.info].type))
            return refuseDamaged("a relocation section's target is not a loadable section");
        // relocate() skips tables whose target is not loaded, so their entry size and position do
        // not matter.
        if (!(sections[table.info].flags & sectionAllocate))
            continue;
        // Entries read at another stride are out of step with the table:
        // some relocations are skipped, others are made of the wrong bytes.
        if (table.type == sectionRel && table.entsize != relEntryBytes)
            return refuseDamaged("a REL table's entries are not 8 bytes");
        if (table.type == sectionRela && table.entsize != relaEntryBytes)
            return refuseDamaged("a RELA table's entries are not 12 bytes");
        if (!inside(image, table.offset, table.size))
            return refuse("relocation table outside the file");
        if (table.link < sections.size()) {
            const IrxSection& symbols = sections[table.link];
            if (symbols.type == sectionSymbols && !inside(image, symbols.offset, symbols.size))
                return refuse("symbol table outside the file");
        }
    }

    // low starts at the highest value and stays there if nothing is widened, which is how an image
    // with nothing to load is recognised below.
    uint64_t low = ~0ull, high = 0;
    auto widen = [&](uint64_t from, uint64_t to) {
        low = std::min(low, from);
        high = std::max(high, to);
    };
    bool loadable = false;
    for (const ProgramHeader& p : programs)
        if (p.type == segmentLoad && p.memsz != 0) {
            loadable = true;
            widen(p.vaddr, uint64_t{p.vaddr} + p.memsz);
        }
    auto allocated = [](const IrxSection& s) { return (s.flags & sectionAllocate) && s.size != 0; };
    if (!loadable) {
        // Sections that carry no address (an object file's) are laid out
        // before the block is sized, past those that do, so the block holds
        // all of them.
        bool anyFixed = false;
        for (const IrxSection& s : sections)
            if (allocated(s) && s.addr != 0) {
                anyFixed = true;
                widen(s.addr, uint64_t{s.addr} + s.size);
            }
        uint64_t cursor = anyFixed ? high : 0;
        for (IrxSection& s : sections) {
            if (!allocated(s) || s.addr != 0)
                continue;
            const uint64_t align = std::max<uint32_t>(s.addralign, 4);
            // Rounds the cursor up to the alignment, which is at least 4 so that words stay
            // aligned. With cursor 0x46 and alignment 16, 0x55 / 16 gives 5 and the section starts
            // at 0x50. Division also works for an alignment that is not a power of two.
            const uint64_t at = (cursor + align - 1) / align * align;
            if (at + s.size > iopRamBytes)
                return refuseDamaged(largerThanRam);
            // Written back into the list, so that the copy loop and relocate() take it as the
            // section's link address.
            s.addr = static_cast<uint32_t>(at);
            cursor = at + s.size;
            widen(at, cursor);
        }
    }
    if (low == ~0ull)
        return refuse("nothing to load");
    const uint64_t span = high > low ? high - low : 0x1000;
    // Rounds up to whole 256-byte units: a span of 0x1234 takes 0x1300 bytes. relocate() is given
    // the unrounded span, so the padding is no valid place for a patch.
    const uint64_t size = (span + 255) / 256 * 256;
    if (size > iopRamBytes)
        return refuseDamaged(largerThanRam);
    out.size = static_cast<uint32_t>(size);

    uint32_t bias = 0;
    // Other file types are always moved. An executable keeps its link address unless it ends above
    // RAM or begins between 1 and 0xFFFF.
    const bool moved =
        h.type != typeExecutable || high > iopRamBytes || (low >= 1 && low <= 0xFFFF);
    if (moved) {
        const uint32_t block = memory.allocate(out.size, 256);
        if (block == 0) {
            out.status = irxNoRoom;
            return out;
        }
        out.base = block;
        // The bias may wrap, and adding it wraps back. Linked at 0x30000 and placed at 0x20000 it
        // is 0xFFFF0000, and address 0x30010 becomes 0x20010.
        bias = block - static_cast<uint32_t>(low);
    } else {
        // A fixed executable gets its link address or nothing: placing it
        // over blocks in use would overwrite the modules that own them.
        if (memory.allocate(out.size, 4, static_cast<uint32_t>(low)) == 0) {
            out.status = irxNoRoom;
            return out;
        }
        out.base = static_cast<uint32_t>(low);
    }
    out.ownsBlock = true;
    // Frees the block and returns a new placement, so the caller never sees a base or size of
    // memory the module no longer owns.
    auto fail = [&](const char* reason) {
        memory.free(out.base);
        IrxPlacement failed;
        failed.status = irxDoesNotFit;
        failed.reason = reason;
        return failed;
    };
    // The first test keeps the subtraction in the second from wrapping; destination + length is
    // never formed.
    auto destinationFits = [](uint64_t destination, uint64_t length) {
        return destination <= 0x1FFFFF && length <= iopRamBytes - destination;
    };

    if (loadable) {
        for (const ProgramHeader& p : programs) {
            if (p.type != segmentLoad || p.memsz == 0)
                continue;
            if (!inside(image, p.offset, p.filesz))
                return fail("a segment runs past the end of the file");
            // Without this test, memsz - filesz below would wrap to a huge count of bytes to
            // clear.
            if (p.filesz > p.memsz)
                return fail("a segment's file size is above its memory size");
            const uint32_t destination = p.vaddr + bias;
            if (!destinationFits(destination, p.memsz))
                return fail("a segment lies outside IOP RAM");
            // The part of the segment that the file does not hold is cleared: with 0x100 bytes in
            // the file and 0x180 in memory, the last 0x80 become zero.
            if (!memory.writeBlock(destination, image.data() + p.offset, p.filesz) ||
                !memory.zeroBlock(destination + p.filesz, p.memsz - p.filesz))
                return fail("a segment could not be copied");
        }
    } else {
        for (const IrxSection& s : sections) {
            if (!allocated(s))
                continue;
            const uint32_t destination = s.addr + bias;
            if (!destinationFits(destination, s.size))
                return fail("a section lies outside IOP RAM");
            if (s.type == sectionNoBits) {
                if (!memory.zeroBlock(destination, s.size))
                    return fail("a section could not be cleared");
            } else if (!inside(image, s.offset, s.size)) {
                return fail("a section runs past the end of the file");
            } else if (!memory.writeBlock(destination, image.data() + s.offset, s.size)) {
                return fail("a section could not be copied");
            }
        }
    }

    // For these two types relocate() counts places from the load base instead of from the target
    // section's address.
    const bool iopRelative = h.type == 0xFF80 || h.type == 0xFF81;
    // Has to follow the copying, because the patches read and change the words already in RAM.
    const IrxRelocation relocated =
        relocate(sections, image, bias, out.base, static_cast<uint32_t>(span), iopRelative,
                 h.type == typeRelocatable, memory);
    if (!relocated.inside)
        return fail("a relocation's place lies outside the module");
    // An unsupported relocation does not undo the placement; it is only passed on in
    // relocationsOk.
    out.relocationsOk = relocated.supported;

    // The ELF entry is the default. A module segment of at least 12 bytes replaces it with its
    // second word and can supply gp in its third; the first such segment wins.
    out.entry = h.entry + bias;
    bool moduleHeader = false;
    for (const ProgramHeader& p : programs)
        if (p.type == segmentIopModule && p.filesz >= 12 && inside(image, p.offset, p.filesz)) {
            out.entry = word(image, p.offset + 4) + bias;
            const uint32_t gp = word(image, p.offset + 8);
            // Zero means that no gp is given. Adding the bias would turn it into a false address
            // and stop the search in the register information below.
            if (gp != 0)
                out.gp = gp + bias;
            moduleHeader = true;
            break;
        }
    (void)moduleHeader;
    // The register information is 24 bytes long with gp as its last word, at offset 20. A segment
    // of this kind ends the search even when its gp is zero; the sections are tried only if there
    // is no such segment.
    if (out.gp == 0) {
        bool found = false;
        for (const ProgramHeader& p : programs)
            if (p.type == segmentRegisterInfo && p.filesz >= 24 &&
                inside(image, p.offset, p.filesz)) {
                const uint32_t gp = word(image, p.offset + 20);
                out.gp = gp != 0 ? gp + bias : 0;
                found = true;
                break;
            }
        if (!found)
            for (const IrxSection& s : sections)
                if (s.type == sectionRegisterInfo && s.size >= 24 &&
                    inside(image, s.offset, s.size)) {
                    const uint32_t gp = word(image, s.offset + 20);
                    out.gp = gp != 0 ? gp + bias : 0;
                    break;
                }
    }
    // The base is compared first so that the subtraction cannot wrap. With base 0x10000 and size
    // 0x300, entry 0x102FC passes and 0x10300 fails.
    if (out.entry < out.base || out.entry - out.base >= out.size)
        return fail("entry point outside the module");
    out.status = irxPlaced;
    return out;
}

// Patches the loaded words for each table whose target is loaded. A place outside the module ends
// the work at once, with earlier patches left in RAM, so the caller must give the module up. An
// unknown type only clears `supported`, and the rest is still done.
IrxRelocation relocate(const std::vector<IrxSection>& sections, std::span<const uint8_t> image,
                       uint32_t bias, uint32_t base, uint32_t imageBytes, bool iopRelative,
                       bool sectionRelative, IopMemory& memory) {
    IrxRelocation result;
    for (const IrxSection& table : sections) {
        if (table.type != sectionRel && table.type != sectionRela)
            continue;
        if (table.info >= sections.size())
            continue;
        const IrxSection& target = sections[table.info];
        // Relocations of sections that are not loaded (debug and procedure
        // tables) have no place in IOP RAM.
        if (!(target.flags & sectionAllocate))
            continue;
        const bool rela = table.type == sectionRela;
        const IrxSection* symbols = nullptr;
        if (table.link < sections.size()) {
            const IrxSection& s = sections[table.link];
            // The minimum of 16 keeps the division below from dividing by zero and the read at +14
            // within its symbol.
            if (s.type == sectionSymbols && s.entsize >= 16 && inside(image, s.offset, s.size))
                symbols = &s;
        }
        const uint32_t entrySize = rela ? relaEntryBytes : relEntryBytes;
        if (!inside(image, table.offset, table.size))
            continue;
        const uint64_t symbolCount = symbols ? symbols->size / symbols->entsize : 0;
        // A high half waiting for its low half, with the symbol value worked out when it was met.
        struct Pending {
            uint32_t place;
            uint32_t symbolValue;
            uint32_t symbol;
        };
        std::vector<Pending> pending;
        // An incomplete entry at the end of the table is not read.
        for (uint64_t at = 0; at + entrySize <= table.size; at += entrySize) {
            const uint64_t entry = uint64_t{table.offset} + at;
            const uint32_t offset = word(image, entry);
            const uint32_t info = word(image, entry + 4);
            // Info 0x506 means symbol 5 and type 6.
            const uint32_t symbol = info >> 8;
            const uint32_t type = info & 0xFF;
            const uint64_t place =
                uint64_t{offset} + (iopRelative ? base : static_cast<uint32_t>(target.addr + bias));
            // This value stands when no symbol applies: an index past the table or, in an
            // IOP-relative module, symbol 0, which there means the load base.
            uint32_t s = iopRelative ? base : 0;
            if (symbol < symbolCount && (!iopRelative || symbol != 0)) {
                const uint64_t sym =
                    uint64_t{symbols->offset} + uint64_t{symbol} * symbols->entsize;
                const uint32_t value = word(image, sym + 4);
                const uint16_t section = half(image, sym + 14);
                // An object file's symbol holds an offset in its section: offset 0x20 in a section
                // at 0x100 with bias 0x10000 gives 0x10120. In other files the value is already a
                // link address and needs only the bias. Symbols of section 0 are not moved in
                // either case.
                if (sectionRelative) {
                    s = value;
                    if (section != 0 && section < sectionIndexLowReserve &&
                        section < sections.size())
                        s = value + sections[section].addr + bias;
                } else {
                    s = value + (section != 0 ? bias : 0);
                }
            }
            // Only a damaged file aims a relocation outside its own image;
            // writing there would patch another module's code or the kernel's.
            if (place < base || place + 4 > uint64_t{base} + imageBytes) {
                result.inside = false;
                return result;
            }
            const uint32_t p = static_cast<uint32_t>(place);
            const uint32_t w = memory.read32(p);
            // A REL entry has its addend in the word to be patched, a RELA entry in its own third
            // word.
            const uint32_t a = rela ? word(image, entry + 8) : w;
            switch (type) {
            case 0:
                break;
            case 1:
                memory.write32(p, (w & 0xFFFF0000) | ((s + a) & 0xFFFF));
                break;
            case 2:
            case 3:
                memory.write32(p, s + a);
                break;
            case 4:
                // The jump field counts words, so it is made into bytes, moved and shifted back,
                // while the opcode stays. 0x0C000040 with symbol value 0x10000 gives 0x100 +
                // 0x10000 = 0x10100, and the word becomes 0x0C004040.
                memory.write32(p,
                               (w & 0xFC000000) | ((((w & 0x3FFFFFF) * 4 + s) >> 2) & 0x3FFFFFF));
                break;
            case 5:
                // The high half cannot be finished yet: whether it needs a carry depends on the
                // low half, which comes in a later type 6 entry.
                pending.push_back({p, s, symbol});
                break;
            case 6: {
                // One low half completes every waiting high half of the same symbol, since several
                // may share it. Those of other symbols go on waiting.
                for (auto it = pending.begin(); it != pending.end();) {
                    if (it->symbol != symbol) {
                        ++it;
                        continue;
                    }
                    const uint32_t h = memory.read32(it->place);
                    // The CPU adds the low half as a signed number, so 0x8000 is added to round
                    // the high half. With both halves' addends 0 and 0x10 and symbol value
                    // 0x18000, the sum is 0x20010 and the high half 2; the low half becomes
                    // 0x8010, which counts as -0x7FF0, and 0x20000 - 0x7FF0 is 0x18010 again.
                    const int64_t ahl =
                        (int64_t{low16(h)} << 16) + low16(w) + 0x8000 + int64_t{it->symbolValue};
                    const int32_t high =
                        static_cast<int32_t>(static_cast<uint32_t>(ahl & 0xFFFFFFFF)) >> 16;
                    memory.write32(it->place,
                                   (h & 0xFFFF0000) | (static_cast<uint32_t>(high) & 0xFFFF));
                    it = pending.erase(it);
                }
                // Done after the loop from the word as first read, so the high halves were
                // computed with the unpatched low half.
                memory.write32(p, (w & 0xFFFF0000) | ((w + s) & 0xFFFF));
                break;
            }
            default:
                // The word stays as it was, and the remaining entries are still handled.
                result.supported = false;
                break;
            }
        }
        // A high half with no low half after it was never completed.
        if (!pending.empty())
            result.supported = false;
    }
    return result;
}

// Builds argc and a block of pointers followed by the strings, ready to be copied to blockAddress.
// For "a" and the three bytes x, 0, y, argc is 3, the pointers take 16 bytes, and the strings
// start at blockAddress + 16, + 18 and + 20.
IopArgumentBlock buildArgumentBlock(std::string_view first, const void* arguments,
                                    int32_t argumentLength, uint32_t blockAddress) {
    std::vector<std::string> pieces{std::string(first)};
    const auto* bytes = static_cast<const char*>(arguments);
    // A null pointer or a length of zero or less leaves just the first string.
    const size_t length = bytes && argumentLength > 0 ? static_cast<size_t>(argumentLength) : 0;
    std::string piece;
    bool open = false;
    for (size_t i = 0; i < length; ++i) {
        // Each zero ends an argument, so two in a row give an empty one. `open` marks a last
        // argument without a closing zero, which is added after the loop.
        if (bytes[i] == 0) {
            pieces.push_back(piece);
            piece.clear();
            open = false;
        } else {
            piece.push_back(bytes[i]);
            open = true;
        }
    }
    if (open)
        pieces.push_back(piece);
    IopArgumentBlock block;
    block.argc = static_cast<uint32_t>(pieces.size());
    // One pointer more than there are arguments, left zero to end the list.
    block.bytes.assign((pieces.size() + 1) * 4, 0);
    for (size_t j = 0; j < pieces.size(); ++j) {
        // The block's size before the string is appended is the string's offset, so the address
        // must be taken first.
        const uint32_t address = blockAddress + static_cast<uint32_t>(block.bytes.size());
        std::memcpy(block.bytes.data() + 4 * j, &address, 4);
        block.bytes.insert(block.bytes.end(), pieces[j].begin(), pieces[j].end());
        block.bytes.push_back(0);
    }
    return block;
}

// Cuts after the last slash, backslash or colon: "rom0:ABC" gives "ABC". A path that ends in one
// of them gives an empty name.
std::string irxModuleName(std::string_view path) {
    const size_t cut = path.find_last_of("/\\:");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Looks at each word of the module for the export mark and returns the name 12 bytes after the
// first one. The loop bound keeps the whole 20-byte table header inside the module; without a
// match the name is empty.
std::string moduleExportName(const IrxModuleRecord& record, IopMemory& memory) {
    const uint64_t end = uint64_t{record.base} + record.size;
    for (uint64_t at = record.base; at + 20 <= end; at += 4) {
        if (memory.read32(static_cast<uint32_t>(at)) != IopLibraryRegistry::exportMagic)
            continue;
        return memory.readCString(static_cast<uint32_t>(at + 12), 8);
    }
    return {};
}

// Returns false with v0 untouched for an index it does not handle. The indices listed first have
// no effect but to return 0.
bool IopLoadcore::dispatchImport(uint32_t index, IopCpuState& cpu) {
    uint32_t& v0 = cpu.gpr[iopRegV0];
    const uint32_t a0 = cpu.gpr[4];
    switch (index) {
    case 3:
    case 4:
    case 5:
    case 8:
    case 9:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 20:
    case 21:
        v0 = 0;
        return true;
    case 6:
    case 10:
        v0 = libraries_.registerLibrary(a0) ? 0 : static_cast<uint32_t>(-1);
        return true;
    case 7:
        v0 = libraries_.releaseLibrary(a0) ? 0 : static_cast<uint32_t>(-1);
        return true;
    case 11: {
        v0 = 0;
        const uint32_t table = iopPhys(a0);
        // 0x1FFFEC is the last address from which 20 header bytes still end within 2 MiB of RAM. A
        // null or higher table address returns 0.
        if (a0 == 0 || table > 0x1FFFEC)
            return true;
        const std::string name = memory_.readCString(table + 12, 8);
        const uint32_t rule = IopLibraryRegistry::sameMajorFlag | memory_.read16(table + 8);
        const uint32_t found = libraries_.libraryTableAddress(name, rule);
        // The address returned is just past the 20-byte header of the table found; zero stays
        // zero, so a failed search does not turn into address 20.
        v0 = found != 0 ? found + 20 : 0;
        return true;
    }
    case 27:
        v0 = static_cast<uint32_t>(libraries_.setLibraryMode(a0, static_cast<uint8_t>(cpu.gpr[5])));
        return true;
    default:
        return false;
    }
}

} // namespace plexo::iop::detail
