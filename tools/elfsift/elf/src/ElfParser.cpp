#include "elfsift_elf/ElfParser.h"

#include "CodeScan.h"
#include "elfsift_elf/ElfImage.h"

#include <algorithm>
#include <stdexcept>

namespace mipforge {
namespace {

constexpr std::uint64_t shfWrite = 0x1, shfAlloc = 0x2, shfExecInstr = 0x4;
constexpr std::uint32_t pfX = 0x1, pfW = 0x2, pfR = 0x4;
constexpr std::uint64_t low32Max = 0xFFFFFFFFull;

std::uint32_t low32(std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
}

struct RawSymbol {
    std::uint32_t name = 0;
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    std::uint8_t info = 0;
    std::uint16_t sectionIndex = 0;
};

// A symbol table as the file states it: where its entries are, how many,
// and which section holds their names.
struct SymbolTable {
    const ElfSectionHeader* header = nullptr;
    const ElfSectionHeader* strings = nullptr;
    std::uint64_t count = 0;
};

SymbolTable symbolTableOf(const ElfImage& image, const ElfSectionHeader& header) {
    SymbolTable table;
    const auto& headers = image.sections();
    if (header.link >= headers.size()) {
        return table;
    }
    table.header = &header;
    table.strings = &headers[header.link];
    const std::uint64_t standard = image.is64() ? 24 : 16;
    if (header.entrySize >= standard && header.data) {
        table.count = header.size / header.entrySize;
    }
    return table;
}

bool readRawSymbol(const ElfImage& image, const SymbolTable& table, std::uint64_t index,
                   RawSymbol& sym) {
    if (index >= table.count) {
        return false;
    }
    const std::uint64_t at = table.header->offset + index * table.header->entrySize;
    std::uint16_t shndx = 0;
    std::uint8_t info = 0;
    if (image.is64()) {
        if (!image.read32(at, sym.name) || !image.read64(at + 8, sym.value) ||
            !image.read64(at + 16, sym.size) || !image.read16(at + 6, shndx)) {
            return false;
        }
        info = image.bytes()[at + 4];
    } else {
        std::uint32_t value = 0, size = 0;
        if (!image.read32(at, sym.name) || !image.read32(at + 4, value) ||
            !image.read32(at + 8, size) || !image.read16(at + 14, shndx)) {
            return false;
        }
        sym.value = value;
        sym.size = size;
        info = image.bytes()[at + 12];
    }
    sym.info = info;
    sym.sectionIndex = shndx;
    return true;
}

} // namespace

bool isVuCodeSectionName(const std::string& name) {
    return name == ".vutext" || name.rfind(".vutext.", 0) == 0 || name == ".DVP.overlay" ||
           name.rfind(".DVP.overlay.", 0) == 0;
}

bool isGeneratedName(const std::string& name) {
    if (name.size() < 4) {
        return false;
    }
    for (const char* prefix : {"sub_", "FUN_", "LAB_", "DAT_"}) {
        if (name.compare(0, 4, prefix) == 0) {
            return true;
        }
    }
    return false;
}

ElfParser::ElfParser(std::string path)
    : path_(std::move(path)), image_(std::make_unique<ElfImage>()) {}

ElfParser::~ElfParser() = default;

bool ElfParser::parse() {
    // The old image stays until the new one loads: records of an earlier
    // parse point into it.
    auto image = std::make_unique<ElfImage>();
    if (!image->load(path_) || image->machine() != elfMachineMips) {
        return false;
    }
    image_ = std::move(image);
    extractSections();
    extractSymbols();
    extractRelocations();
    extractFunctions();
    return true;
}

void ElfParser::extractSections() {
    sections_.clear();
    const auto& headers = image_->sections();
    sections_.reserve(headers.size());
    for (const ElfSectionHeader& h : headers) {
        Section s;
        s.name = h.name;
        s.address = low32(h.address);
        s.size = low32(h.size);
        s.offset = low32(h.offset);
        s.isCode = (h.flags & shfExecInstr) != 0 && !isVuCodeSectionName(h.name);
        s.isData = (h.flags & shfAlloc) != 0 && (h.flags & shfExecInstr) == 0;
        s.isBSS = h.type == sectionTypeNobits;
        s.isReadOnly = (h.flags & shfWrite) == 0;
        s.data = h.data;
        sections_.push_back(std::move(s));
    }
    if (!sections_.empty()) {
        return;
    }
    const auto& segments = image_->segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ElfProgramHeader& p = segments[i];
        if (p.type != programTypeLoad || p.virtualAddress > low32Max || p.fileSize > low32Max ||
            p.memorySize > low32Max) {
            continue;
        }
        const std::string name = "LOAD" + std::to_string(i);
        if (p.fileSize != 0) {
            Section s;
            s.name = name;
            s.address = low32(p.virtualAddress);
            s.size = low32(p.fileSize);
            s.offset = low32(p.offset);
            s.isCode = (p.flags & pfX) != 0;
            s.isData = (p.flags & (pfW | pfR)) != 0;
            s.isReadOnly = (p.flags & pfW) == 0;
            s.data = p.data;
            sections_.push_back(std::move(s));
        }
        if (p.fileSize < p.memorySize) {
            Section s;
            s.name = name + ".bss";
            s.address = low32(p.virtualAddress + p.fileSize);
            s.size = low32(p.memorySize - p.fileSize);
            s.offset = low32(p.offset + p.fileSize);
            s.isData = true;
            s.isBSS = true;
            sections_.push_back(std::move(s));
        }
    }
    std::stable_sort(sections_.begin(), sections_.end(),
                     [](const Section& a, const Section& b) { return a.address < b.address; });
}

void ElfParser::extractSymbols() {
    symbols_.clear();
    for (const ElfSectionHeader& h : image_->sections()) {
        if (h.type != sectionTypeSymtab && h.type != sectionTypeDynsym) {
            continue;
        }
        const SymbolTable table = symbolTableOf(*image_, h);
        if (!table.header) {
            continue;
        }
        for (std::uint64_t i = 0; i < table.count; ++i) {
            RawSymbol raw;
            if (!readRawSymbol(*image_, table, i, raw)) {
                break;
            }
            std::string name = image_->stringAt(*table.strings, raw.name);
            if (name.empty()) {
                continue;
            }
            Symbol sym;
            sym.name = std::move(name);
            sym.address = low32(raw.value);
            sym.size = low32(raw.size);
            sym.isFunction = (raw.info & 0xF) == 2;
            sym.isImported = raw.sectionIndex == 0;
            sym.isExported = raw.sectionIndex != 0 && (raw.info >> 4) == 1;
            symbols_.push_back(std::move(sym));
        }
    }
}

void ElfParser::extractRelocations() {
    relocations_.clear();
    const auto& headers = image_->sections();
    for (const ElfSectionHeader& h : headers) {
        if (h.type != sectionTypeRel && h.type != sectionTypeRela) {
            continue;
        }
        if (h.link >= headers.size() || headers[h.link].link >= headers.size()) {
            continue;
        }
        if (h.entrySize == 0 || !h.data) {
            continue;
        }
        const SymbolTable symbols = symbolTableOf(*image_, headers[h.link]);
        const bool rela = h.type == sectionTypeRela;
        const std::uint64_t count = h.size / h.entrySize;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = h.offset + i * h.entrySize;
            std::uint64_t offset = 0, info = 0, addend = 0;
            if (!image_->readWordSized(at, offset) ||
                !image_->readWordSized(at + (image_->is64() ? 8 : 4), info)) {
                break;
            }
            if (rela && !image_->readWordSized(at + (image_->is64() ? 16 : 8), addend)) {
                break;
            }
            Relocation r;
            r.offset = low32(offset);
            if (image_->is64()) {
                r.symbolIndex = low32(info >> 32);
                r.type = low32(info);
            } else {
                r.symbolIndex = low32(info >> 8);
                r.type = low32(info & 0xFF);
            }
            r.info = r.type + (r.symbolIndex << 8);
            r.addend = rela ? static_cast<std::int32_t>(low32(addend)) : 0;
            RawSymbol sym;
            if (readRawSymbol(*image_, symbols, r.symbolIndex, sym)) {
                r.symbolName = image_->stringAt(*symbols.strings, sym.name);
            }
            relocations_.push_back(std::move(r));
        }
    }
}

void ElfParser::extractFunctions() {
    functions_.clear();
    if (hasDebugSections()) {
        functions_ = scan::extractDwarfFunctions(path_, sections_);
    }
    std::vector<Function> discovered = scan::discoverFunctions(sections_, getEntryPoint());
    functions_.insert(functions_.end(), std::make_move_iterator(discovered.begin()),
                      std::make_move_iterator(discovered.end()));
    scan::sortExtractedFunctions(functions_);
}

std::vector<Function> ElfParser::getFunctions() const {
    return scan::assembleFunctionList(sections_, symbols_, functions_);
}

std::uint32_t ElfParser::getEntryPoint() const {
    return low32(image_->entry());
}

std::uint32_t ElfParser::readWord(std::uint32_t address) const {
    for (const Section& s : sections_) {
        if (s.data && s.size >= 4 && address >= s.address && address - s.address <= s.size - 4) {
            std::uint32_t w = 0;
            readSectionWord(s, address - s.address, w);
            return w;
        }
    }
    throw std::runtime_error("Invalid address for readWord: " + std::to_string(address));
}

bool ElfParser::isValidAddress(std::uint32_t address) const {
    for (const Section& s : sections_) {
        if (sectionHolds(s, address)) {
            return true;
        }
    }
    return false;
}

bool ElfParser::hasGeneratedName(const Function& function) {
    return isGeneratedName(function.name);
}

bool ElfParser::hasDebugSections() const {
    for (const ElfSectionHeader& h : image_->sections()) {
        if (h.name.rfind(".debug_", 0) == 0 || h.name.rfind(".zdebug_", 0) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace mipforge
