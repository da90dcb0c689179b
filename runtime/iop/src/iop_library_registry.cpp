/*
 * Keeps the export libraries that modules register in IOP RAM and tells which library and index an
 * import stub stands for. Registering copies a table into a map keyed by physical address; lookups
 * by name then pick the highest version that suits the rule. Stub answers come from a cache that
 * is compared with RAM before use, with a backward scan for the import table as the fallback.
 * Libraries must be released or removed by range when their memory goes, or lookups would still
 * return their functions.
 */
#include "iop_library_registry.h"

#include <cstring>

namespace plexo::iop::detail {

// Folds only A to Z, so the result does not depend on the host's locale.
bool iopLibraryNameIs(std::string_view name, std::string_view expected) {
    if (name.size() != expected.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char a = name[i], b = expected[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

// Out of range gives 0, which matches neither magic and ends an export list.
uint32_t IopLibraryRegistry::word(uint32_t phys) const {
    if (uint64_t{phys} + 4 > iopRamBytes)
        return 0;
    uint32_t value;
    std::memcpy(&value, memory_.ram() + phys, 4);
    return value;
}

uint64_t IopLibraryRegistry::nameWordAt(uint32_t phys) const {
    return word(phys) | uint64_t{word(phys + 4)} << 32;
}

// A name that uses all eight bytes has no terminator.
std::string IopLibraryRegistry::nameAt(uint32_t phys) const {
    std::string name;
    for (uint32_t i = 0; i < 8 && phys + i < iopRamBytes; ++i) {
        const char c = static_cast<char>(memory_.ram()[phys + i]);
        if (c == 0)
            break;
        name.push_back(c);
    }
    return name;
}

bool IopLibraryRegistry::registerLibrary(uint32_t address) {
    const uint32_t t = iopPhys(address);
    if (uint64_t{t} + 20 > iopRamBytes || word(t) != exportMagic)
        return false;
    IopExportLibrary library;
    library.tableAddress = t;
    library.version = static_cast<uint16_t>(word(t + 8));
    library.name = nameAt(t + 12);
    // Exports run from byte 20 to the first zero word or the end of RAM. A list of more than 1024
    // is refused before the map is touched, so an earlier entry for this address survives.
    for (uint64_t at = uint64_t{t} + 20; at + 4 <= iopRamBytes; at += 4) {
        const uint32_t function = word(static_cast<uint32_t>(at));
        if (function == 0)
            break;
        library.exports.push_back(function);
        if (library.exports.size() > 1024)
            return false;
    }
    libraries_[t] = std::move(library);
    return true;
}

bool IopLibraryRegistry::releaseLibrary(uint32_t address) {
    return libraries_.erase(iopPhys(address)) != 0;
}

// The low half of rule is the wanted version; a nonzero byte above it demands the same major. Rule
// 0x10102 takes 0x0105 and 0x0101 but not 0x0203. On equal versions the lowest table address wins,
// because the map runs in address order and the test is strict.
const IopExportLibrary* IopLibraryRegistry::findLibrary(std::string_view name,
                                                        uint32_t rule) const {
    const IopExportLibrary* best = nullptr;
    const bool sameMajor = ((rule >> 16) & 0xFF) != 0;
    const uint16_t version = static_cast<uint16_t>(rule);
    for (const auto& [address, library] : libraries_) {
        if (!iopLibraryNameIs(library.name, name))
            continue;
        if (sameMajor && (library.version & 0xFF00) != (version & 0xFF00))
            continue;
        if (!best || library.version > best->version)
            best = &library;
    }
    return best;
}

uint32_t IopLibraryRegistry::libraryTableAddress(std::string_view name, uint32_t rule) const {
    const IopExportLibrary* library = findLibrary(name, rule);
    return library ? library->tableAddress : 0;
}

uint32_t IopLibraryRegistry::exportAddress(std::string_view name, uint16_t index,
                                           uint32_t rule) const {
    const IopExportLibrary* library = findLibrary(name, rule);
    if (!library || index >= library->exports.size())
        return 0;
    return library->exports[index];
}

int32_t IopLibraryRegistry::setLibraryMode(uint32_t address, uint8_t mode) {
    if (address == 0)
        return -214;
    const uint32_t t = iopPhys(address);
    if (uint64_t{t} + 12 > iopRamBytes)
        return -213;
    if (!libraries_.count(t) && word(t) != exportMagic)
        return -213;
    const uint16_t flags = memory_.read16(t + 10);
    // Only bits 1 and 2 change: flags 0x0001 with mode 0xFF become 0x0007.
    memory_.write16(t + 10, static_cast<uint16_t>((flags & ~0x6u) | (mode & 0x6u)));
    return 0;
}

IopImportResolution IopLibraryRegistry::resolveImportStub(uint32_t pc) {
    const uint32_t s = iopPhys(pc);
    if (uint64_t{s} + 8 > iopRamBytes || word(s) != 0x03E00008)
        return {};
    const uint32_t second = word(s + 4);
    if ((second & 0xFFFF0000u) != 0x24000000u)
        return {};
    const uint16_t index = static_cast<uint16_t>(second);
    const auto it = importCache_.find(s);
    if (it != importCache_.end()) {
        const IopImportStubInfo& info = it->second;
        // Another module may now lie at this address, so the index and the table's magic, version
        // and name must all still match.
        if (info.index == index && word(info.tableAddress) == importMagic &&
            static_cast<uint16_t>(word(info.tableAddress + 8)) == info.version &&
            nameWordAt(info.tableAddress + 12) == info.nameWord)
            return {info.name, index, info.version, 1};
        importCache_.erase(it);
    }
    return scanImportTable(s, index);
}

IopImportResolution IopLibraryRegistry::scanImportTable(uint32_t s, uint16_t index) {
    // The table may start up to 65536 bytes before the stub, and its first stub follows a 20-byte
    // header. For low addresses the bound of 20 keeps first - 20 from wrapping.
    const uint32_t lower = s <= 65536 ? 20 : s - 65516;
    for (int64_t f = s & ~3u; f >= lower; f -= 4) {
        const uint32_t first = static_cast<uint32_t>(f);
        if (word(first - 20) != importMagic)
            continue;
        // The walk must land exactly on s: a table at 0x1000 has stubs at 0x1014, 0x101C and so
        // on. A zero pair ends the table, so the search then goes further back.
        for (uint32_t stub = first; uint64_t{stub} + 8 <= iopRamBytes && stub <= s; stub += 8) {
            if (word(stub) == 0 && word(stub + 4) == 0)
                break;
            if (stub == s) {
                const uint32_t table = first - 20;
                IopImportStubInfo info{table, nameWordAt(table + 12), nameAt(first - 8), index,
                                       static_cast<uint16_t>(word(first - 12))};
                importCache_[s] = info;
                return {info.name, index, info.version, 1};
            }
        }
    }
    return {};
}

// start must be a physical address, as it is compared with the map keys directly.
void IopLibraryRegistry::removeLibrariesInRange(uint32_t start, uint32_t size) {
    importCache_.clear();
    for (auto it = libraries_.begin(); it != libraries_.end();) {
        if (it->first >= start && uint64_t{it->first} < uint64_t{start} + size)
            it = libraries_.erase(it);
        else
            ++it;
    }
}

void IopLibraryRegistry::clear() {
    libraries_.clear();
    importCache_.clear();
}

} // namespace plexo::iop::detail
