// The check of a linked code-set library, made on its bytes alone: the
// library is never loaded or mapped, and every read is tested against the
// file's length first, so a hostile file cannot make the check read outside
// its buffer.
#include "veskar2/game_code_build.h"

#include <elf.h>

#include <set>

namespace veskar2 {

namespace {

// A view of a file's bytes that reads little-endian values whatever the host's own order. It does
// not own the bytes, so the buffer must outlive it.
class Bytes {
public:
    explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const { return bytes_.size(); }
    bool has(std::uint64_t offset, std::uint64_t length) const {
        // Subtracting avoids a sum that could wrap. In a file of 100 bytes, offset 10 with length
        // 2^64 - 1 is compared with 90 and refused, while the sum would have wrapped to 9.
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    // Callers test has() first.
    std::uint64_t le(std::uint64_t offset, unsigned width) const {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended, and
            // widening before the shift keeps the upper bytes of an 8-byte value.
            value |= std::uint64_t{static_cast<unsigned char>(bytes_[offset + i])} << (8 * i);
        }
        return value;
    }
    std::uint8_t u8(std::uint64_t offset) const { return static_cast<std::uint8_t>(le(offset, 1)); }
    std::uint16_t u16(std::uint64_t offset) const {
        return static_cast<std::uint16_t>(le(offset, 2));
    }
    std::uint32_t u32(std::uint64_t offset) const {
        return static_cast<std::uint32_t>(le(offset, 4));
    }
    std::uint64_t u64(std::uint64_t offset) const { return le(offset, 8); }
    std::string_view view() const { return bytes_; }

private:
    std::string_view bytes_;
};

// The parts of a program header that the checks use. checkGameDllBytes fills them by position, so
// the order of the fields must match its reads.
struct Segment {
    std::uint32_t type, flags;
    std::uint64_t offset, vaddr, filesz, memsz;
};

// One dynamic symbol. Here info packs the binding and the type, other carries the visibility, and
// shndx tells whether the symbol is undefined or absolute.
struct Symbol {
    std::string name;
    std::uint8_t info, other;
    std::uint16_t shndx;
    std::uint64_t value;
};

// The file offset of `length` bytes at a virtual address, inside the file
// bytes of a loadable segment; the segment in `found`.
bool mapAddress(const std::vector<Segment>& segments, const Bytes& file, std::uint64_t address,
                std::uint64_t length, std::uint64_t& offset, const Segment** found = nullptr) {
    for (const Segment& s : segments) {
        // Measuring against filesz rather than memsz leaves out the zero-filled tail of a segment,
        // which has no bytes in the file. The test against vaddr comes first so that the
        // subtraction cannot go below zero.
        if (s.type != PT_LOAD || address < s.vaddr || address - s.vaddr >= s.filesz) {
            continue;
        }
        // The whole range must lie in this one segment. With vaddr 0x1000, filesz 0x200 and offset
        // 0x400, address 0x1180 and length 0x80 give file offset 0x580, while length 0x81 fails.
        if (length > s.filesz - (address - s.vaddr)) {
            return false;
        }
        offset = s.offset + (address - s.vaddr);
        // The segment's offset and size come from the file itself, so the result still has to be
        // tested against the real length.
        if (!file.has(offset, length)) {
            return false;
        }
        if (found != nullptr) {
            *found = &s;
        }
        return true;
    }
    return false;
}

// The number of dynamic symbols from the hash tables; false when neither
// can be read.
bool symbolCount(const std::vector<Segment>& segments, const Bytes& file,
                 const std::map<std::int64_t, std::uint64_t>& dynamic, std::uint64_t& count) {
    std::uint64_t at = 0;
    if (auto hash = dynamic.find(DT_HASH); hash != dynamic.end()) {
        if (!mapAddress(segments, file, hash->second, 8, at)) {
            return false;
        }
        // The second word of a DT_HASH table is its number of chain entries, which equals the
        // number of symbols.
        count = file.u32(at + 4);
        return true;
    }
    auto gnu = dynamic.find(DT_GNU_HASH);
    if (gnu == dynamic.end() || !mapAddress(segments, file, gnu->second, 16, at)) {
        return false;
    }
    // A GNU hash table does not store the symbol count, so it has to be worked out. Its header is
    // four 32-bit words: the bucket count, the index of the first hashed symbol, the number of
    // 8-byte bloom words, and a shift that is not needed here. The buckets follow the bloom words,
    // and the chains follow the buckets.
    const std::uint64_t buckets = file.u32(at);
    const std::uint64_t base = file.u32(at + 4);
    const std::uint64_t bloom = file.u32(at + 8);
    const std::uint64_t bucketsAt = gnu->second + 16 + bloom * 8;
    std::uint64_t last = 0;
    std::uint64_t offset = 0;
    if (buckets == 0 || bloom > file.size() || buckets > file.size() ||
        !mapAddress(segments, file, bucketsAt, buckets * 4, offset)) {
        return false;
    }
    for (std::uint64_t i = 0; i < buckets; ++i) {
        // A bucket holds the index of the first symbol in its chain. Symbols are sorted by bucket,
        // so the highest start belongs to the last chain, and the end of that chain is the end of
        // the symbol table.
        last = std::max<std::uint64_t>(last, file.u32(offset + 4 * i));
    }
    // Empty buckets hold 0. When no bucket reaches base, nothing is hashed and just the symbols
    // before base are counted.
    if (last < base) {
        count = base;
        return true;
    }
    const std::uint64_t chainsAt = bucketsAt + buckets * 4;
    // Walk the last chain to its end; each step is bounded by the file.
    for (std::uint64_t index = last;; ++index) {
        if (index - base > file.size() / 4 ||
            !mapAddress(segments, file, chainsAt + (index - base) * 4, 4, offset)) {
            return false;
        }
        // A set low bit marks the last entry of a chain. If the last chain starts at index 5 and
        // the words for 5 and 6 have the bit clear and that for 7 has it set, the count is 8.
        if ((file.u32(offset) & 1) != 0) {
            count = index + 1;
            return true;
        }
    }
}

} // namespace

// Returns an empty string when the library passes, or else the text for the first test that
// failed, so the order of the tests decides which reason is given. In expectedExports, true stands
// for code and false for data.
std::string checkGameDllBytes(std::string_view bytes,
                              const std::map<std::string, bool>& expectedExports) {
    const Bytes file(bytes);
    // An ELF64 header is 64 bytes long, so the fixed header fields can be read from here on
    // without further tests.
    if (file.size() < 64) {
        return "unreadable";
    }
    if (bytes.substr(0, 4) != std::string_view("\x7f"
                                               "ELF",
                                               4) ||
        file.u16(16) != ET_DYN) {
        return "not an ELF shared object";
    }
    if (file.u8(EI_CLASS) != ELFCLASS64 || file.u8(EI_DATA) != ELFDATA2LSB ||
        file.u16(18) != EM_X86_64) {
        return "not x86-64 ELF64";
    }
    const std::uint64_t phoff = file.u64(32);
    const std::uint16_t phentsize = file.u16(54);
    const std::uint16_t phnum = file.u16(56);
    // Entries larger than Elf64_Phdr are accepted, which is why the loop below steps by the size
    // the file states. The product of two 16-bit values cannot overflow in 64 bits.
    if (phentsize < sizeof(Elf64_Phdr) || !file.has(phoff, std::uint64_t{phentsize} * phnum)) {
        return "truncated ELF headers";
    }
    std::vector<Segment> segments;
    for (std::uint16_t i = 0; i < phnum; ++i) {
        const std::uint64_t p = phoff + std::uint64_t{phentsize} * i;
        segments.push_back({file.u32(p), file.u32(p + 4), file.u64(p + 8), file.u64(p + 16),
                            file.u64(p + 32), file.u64(p + 40)});
    }
    const Segment* dynamicSegment = nullptr;
    bool tls = false;
    bool unwind = false;
    for (const Segment& s : segments) {
        if (s.type == PT_DYNAMIC) {
            // The pointer stays good because segments does not grow after this point.
            dynamicSegment = &s;
        }
        tls = tls || s.type == PT_TLS;
        unwind = unwind || s.type == PT_GNU_EH_FRAME;
    }
    // This must come before the dynamic section is walked, since that loop reads its entries
    // without testing them one by one.
    if (dynamicSegment != nullptr && !file.has(dynamicSegment->offset, dynamicSegment->filesz)) {
        return "truncated ELF headers";
    }
    if (file.u64(24) != 0) {
        return "has an entry point";
    }

    // The dynamic section: tags in order, the first of each kept.
    std::map<std::int64_t, std::uint64_t> dynamic;
    bool needed = false;
    if (dynamicSegment != nullptr) {
        for (std::uint64_t p = dynamicSegment->offset;
             p + 16 <= dynamicSegment->offset + dynamicSegment->filesz; p += 16) {
            const auto tag = static_cast<std::int64_t>(file.u64(p));
            // DT_NULL ends the section even when the segment is longer, so what lies behind it is
            // ignored.
            if (tag == DT_NULL) {
                break;
            }
            needed = needed || tag == DT_NEEDED;
            dynamic.emplace(tag, file.u64(p + 8));
        }
    }
    if (needed) {
        return "has imports";
    }
    if (tls) {
        return "has TLS";
    }
    // The dynamic loader runs the functions these tags name while it loads the library, before a
    // caller has asked for anything.
    if (dynamic.count(DT_INIT) || dynamic.count(DT_INIT_ARRAY) || dynamic.count(DT_PREINIT_ARRAY)) {
        return "has initialisers (run at load)";
    }

    // The dynamic symbols, read in full when the table holds together.
    std::vector<Symbol> symbols;
    // A table that does not hold together is not reported at once. The tests in between give their
    // own reasons first, and the flag is turned into an error further down.
    bool tableGood = false;
    std::uint64_t count = 0;
    const auto symtab = dynamic.find(DT_SYMTAB);
    const auto strtab = dynamic.find(DT_STRTAB);
    const auto strsz = dynamic.find(DT_STRSZ);
    const auto syment = dynamic.find(DT_SYMENT);
    std::uint64_t symAt = 0;
    std::uint64_t strAt = 0;
    // The order of these tests matters: symbolCount has to set count before it is limited and used
    // to size the symbol table. A missing DT_SYMENT is accepted, and the standard entry size is
    // then used.
    if (symtab != dynamic.end() && strtab != dynamic.end() && strsz != dynamic.end() &&
        (syment == dynamic.end() || syment->second == sizeof(Elf64_Sym)) &&
        symbolCount(segments, file, dynamic, count) && count <= file.size() / sizeof(Elf64_Sym) &&
        mapAddress(segments, file, symtab->second, count * sizeof(Elf64_Sym), symAt) &&
        mapAddress(segments, file, strtab->second, strsz->second, strAt)) {
        tableGood = true;
        // Index 0 is the reserved null symbol. It is undefined by definition and would be taken
        // for an import below.
        for (std::uint64_t i = 1; i < count && tableGood; ++i) {
            const std::uint64_t s = symAt + i * sizeof(Elf64_Sym);
            const std::uint32_t nameOffset = file.u32(s);
            if (nameOffset >= strsz->second) {
                tableGood = false;
                break;
            }
            // Searching within the string table alone means that a name has to end inside it, not
            // somewhere later in the file.
            const std::string_view strings = bytes.substr(strAt, strsz->second);
            const std::size_t end = strings.find('\0', nameOffset);
            if (end == std::string_view::npos) {
                tableGood = false;
                break;
            }
            symbols.push_back({std::string(strings.substr(nameOffset, end - nameOffset)),
                               file.u8(s + 4), file.u8(s + 5), file.u16(s + 6), file.u64(s + 8)});
        }
    }
    if (dynamic.count(DT_JMPREL)) {
        return "has an import table";
    }
    for (const Symbol& s : symbols) {
        // An undefined symbol is one that another module would have to supply, so it counts as an
        // import even without DT_NEEDED.
        if (s.shndx == SHN_UNDEF) {
            return "has an import table";
        }
    }
    if (symtab == dynamic.end() || (tableGood && symbols.empty())) {
        return "exports nothing";
    }
    if (!unwind) {
        return "has no unwind table (PT_GNU_EH_FRAME)";
    }
    if (!tableGood) {
        return "bad dynamic symbol table";
    }

    std::map<std::string, const Symbol*> exported;
    std::size_t exportCount = 0;
    for (const Symbol& s : symbols) {
        const unsigned binding = ELF64_ST_BIND(s.info);
        if ((binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE) &&
            ELF64_ST_VISIBILITY(s.other) == STV_DEFAULT) {
            // The separate count shows up duplicates. Two exported symbols of one name raise it by
            // two but leave one entry in the map, so the sizes compared below differ.
            ++exportCount;
            exported[s.name] = &s;
        }
    }
    if (exportCount != expectedExports.size() || exported.size() != expectedExports.size()) {
        return "unexpected exports";
    }
    for (const auto& [name, code] : expectedExports) {
        const auto it = exported.find(name);
        if (it == exported.end()) {
            return "does not export " + name;
        }
        const Symbol& s = *it->second;
        // The address of such a symbol is that of a resolver, which the loader calls to pick the
        // real function, so it is not the export itself.
        if (ELF64_ST_TYPE(s.info) == STT_GNU_IFUNC) {
            return name + " is a forwarder";
        }
        std::uint64_t offset = 0;
        const Segment* segment = nullptr;
        // An absolute symbol is not tied to a place in the library. For the others the first byte
        // must be present in the file, so data that lies wholly in the zero-filled part of a
        // segment is refused as well.
        if (s.shndx == SHN_ABS || !mapAddress(segments, file, s.value, 1, offset, &segment)) {
            return name + " points outside the file";
        }
        const bool executable = (segment->flags & PF_X) != 0;
        const unsigned type = ELF64_ST_TYPE(s.info);
        // The symbol's type and the segment's permissions must agree: a function in an executable
        // segment, or an object in one that is not.
        if (code ? (type != STT_FUNC || !executable) : (type != STT_OBJECT || executable)) {
            return name + " does not point at " + (code ? "code" : "data");
        }
    }
    return "";
}

// The file is read whole before any test is made. One that cannot be read gives the same text as
// one too short for an ELF header.
std::string checkGameDll(const std::filesystem::path& library,
                         const std::map<std::string, bool>& expectedExports) {
    std::string bytes;
    if (!readWholeFile(library, bytes)) {
        return "unreadable";
    }
    return checkGameDllBytes(bytes, expectedExports);
}

// Looks through the section headers of a compiled object for tables of functions that run at
// start-up. The type finds the array sections, and the name is needed as well because .ctors has
// no section type of its own.
bool objectHasStaticInitialiser(std::string_view objectBytes) {
    const Bytes file(objectBytes);
    if (file.size() < 64 ||
        objectBytes.substr(0, 4) != std::string_view("\x7f"
                                                     "ELF",
                                                     4) ||
        file.u8(EI_CLASS) != ELFCLASS64) {
        // Not an object this build made; the linker refuses it anyway.
        return false;
    }
    const std::uint64_t shoff = file.u64(40);
    const std::uint16_t shentsize = file.u16(58);
    const std::uint16_t shnum = file.u16(60);
    const std::uint16_t shstrndx = file.u16(62);
    // Requiring shstrndx to be below shnum also turns away an object with no section headers.
    if (shentsize < sizeof(Elf64_Shdr) || shstrndx >= shnum ||
        !file.has(shoff, std::uint64_t{shentsize} * shnum)) {
        return false;
    }
    // This is the header of the section that holds the section names. Its file offset is at 24 and
    // its size at 32, and that range is tested before a name is read from it.
    const std::uint64_t names = shoff + std::uint64_t{shentsize} * shstrndx;
    const std::uint64_t namesAt = file.u64(names + 24);
    const std::uint64_t namesSize = file.u64(names + 32);
    if (!file.has(namesAt, namesSize)) {
        return false;
    }
    const std::string_view strings = objectBytes.substr(namesAt, namesSize);
    for (std::uint16_t i = 0; i < shnum; ++i) {
        const std::uint64_t s = shoff + std::uint64_t{shentsize} * i;
        const std::uint32_t type = file.u32(s + 4);
        const std::uint32_t nameOffset = file.u32(s);
        if (type == SHT_INIT_ARRAY || type == SHT_PREINIT_ARRAY) {
            return true;
        }
        // Without a readable name there is nothing more to compare, and the type was already
        // tested above.
        if (nameOffset >= strings.size()) {
            continue;
        }
        const std::string_view rest = strings.substr(nameOffset);
        const std::string_view name = rest.substr(0, rest.find('\0'));
        for (std::string_view section : {".init_array", ".preinit_array", ".ctors"}) {
            // The name must end after the prefix or go on with a dot, as in .init_array.101, where
            // the number is a priority. A name such as .init_arrays does not match.
            if (name.substr(0, section.size()) == section &&
                (name.size() == section.size() || name[section.size()] == '.')) {
                return true;
            }
        }
    }
    return false;
}

} // namespace veskar2
