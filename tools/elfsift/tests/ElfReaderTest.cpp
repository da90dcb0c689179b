#include "BinutilsOracle.h"
#include "CodeScan.h"
#include "TestElf.h"
#include "elfsift_elf/ElfImage.h"
#include "elfsift_elf/ElfParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace elfsift_test;
using mipforge::ElfParser;
using mipforge::Function;
using mipforge::Section;

namespace {

const std::string fixtures = ELFSIFT_FIXTURE_DIR;

std::vector<Function> functionsOf(const std::string& path) {
    ElfParser parser(path);
    EXPECT_TRUE(parser.parse()) << path;
    return parser.getFunctions();
}

// --- against binutils ----------------------------------------------------------

class ReaderAgainstReadelf : public testing::TestWithParam<std::string> {};

TEST_P(ReaderAgainstReadelf, SectionsMatch) {
    const std::string elf = fixtures + "/" + GetParam();
    ElfParser parser(elf);
    ASSERT_TRUE(parser.parse());
    const auto expected = readelfSections(elf + ".sections");
    const auto sections = parser.getSections();
    ASSERT_EQ(sections.size(), expected.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        const ReadelfSection& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(s.name, e.name);
        EXPECT_EQ(s.address, e.address);
        EXPECT_EQ(s.size, e.size);
        EXPECT_EQ(s.offset, e.offset);
        const bool exec = e.flags.find('X') != std::string::npos;
        const bool alloc = e.flags.find('A') != std::string::npos;
        EXPECT_EQ(s.isCode, exec);
        EXPECT_EQ(s.isData, alloc && !exec);
        EXPECT_EQ(s.isBSS, e.type == "NOBITS");
        EXPECT_EQ(s.isReadOnly, e.flags.find('W') == std::string::npos);
        EXPECT_EQ(s.data != nullptr, e.type != "NOBITS" && e.type != "NULL" && e.size != 0);
    }
}

TEST_P(ReaderAgainstReadelf, SymbolsMatch) {
    const std::string elf = fixtures + "/" + GetParam();
    ElfParser parser(elf);
    ASSERT_TRUE(parser.parse());
    std::vector<ReadelfSymbol> expected;
    for (const ReadelfSymbol& s : readelfSymbols(elf + ".symbols")) {
        // readelf shows section symbols under their section's name; their
        // own name is empty, so the reader drops them.
        if (!s.name.empty() && s.type != "SECTION") {
            expected.push_back(s);
        }
    }
    const auto symbols = parser.getSymbols();
    ASSERT_EQ(symbols.size(), expected.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const ReadelfSymbol& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(symbols[i].name, e.name);
        EXPECT_EQ(symbols[i].address, e.value);
        EXPECT_EQ(symbols[i].size, e.size);
        EXPECT_EQ(symbols[i].isFunction, e.type == "FUNC");
        EXPECT_EQ(symbols[i].isImported, e.ndx == "UND");
        EXPECT_EQ(symbols[i].isExported, e.ndx != "UND" && e.bind == "GLOBAL");
    }
}

TEST_P(ReaderAgainstReadelf, RelocationsMatch) {
    const std::string elf = fixtures + "/" + GetParam();
    ElfParser parser(elf);
    ASSERT_TRUE(parser.parse());
    const auto expected = readelfRelocations(elf + ".relocs");
    const auto relocations = parser.getRelocations();
    ASSERT_EQ(relocations.size(), expected.size());
    for (std::size_t i = 0; i < relocations.size(); ++i) {
        const auto& r = relocations[i];
        EXPECT_EQ(r.offset, expected[i].offset);
        EXPECT_EQ(r.info, expected[i].info);
        EXPECT_EQ(r.type, expected[i].info & 0xFF);
        EXPECT_EQ(r.symbolIndex, expected[i].info >> 8);
        EXPECT_EQ(r.addend, 0);
        // readelf names section symbols after their section; the records
        // carry the symbol's own (empty) name for those.
        if (!r.symbolName.empty()) {
            EXPECT_EQ(r.symbolName, expected[i].symbolName);
        } else {
            EXPECT_EQ(expected[i].symbolName.front(), '.');
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderAgainstReadelf,
                         testing::Values("program_O0.elf", "program_O2.elf", "program_O2.o",
                                         "program_eabi.elf", "odd_names.elf"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) {
                                     return !std::isalnum(static_cast<unsigned char>(c));
                                 },
                                 '_');
                             return name;
                         });

TEST(ReaderAgainstReadelf, RelocatableObjectHasRelocations) {
    ElfParser parser(fixtures + "/program_O2.o");
    ASSERT_TRUE(parser.parse());
    EXPECT_GT(parser.getRelocations().size(), 30u);
}

TEST(ReaderAgainstReadelf, SegmentsStandInForMissingSectionHeaders) {
    ElfParser parser(fixtures + "/program_O2_nosections.elf");
    ASSERT_TRUE(parser.parse());
    std::ifstream in(fixtures + "/program_O2_nosections.elf.segments");
    std::string line;
    std::size_t index = 0;
    std::map<std::size_t, std::vector<std::string>> loadByIndex;
    bool inTable = false;
    while (std::getline(in, line)) {
        const auto t = tokens(line);
        if (!t.empty() && t[0] == "Type") {
            inTable = true;
            continue;
        }
        if (inTable && t.size() >= 7 && t[1].rfind("0x", 0) == 0) {
            if (t[0] == "LOAD") {
                loadByIndex[index] = t;
            }
            ++index;
        } else if (inTable && t.empty()) {
            inTable = false;
        }
    }
    ASSERT_FALSE(loadByIndex.empty());
    std::vector<Section> expected;
    for (const auto& [i, t] : loadByIndex) {
        const std::uint32_t vaddr = hexValue(t[2]), filesz = hexValue(t[4]), memsz = hexValue(t[5]);
        std::string flags;
        for (std::size_t k = 6; k + 1 < t.size(); ++k) {
            flags += t[k];
        }
        if (filesz != 0) {
            Section s;
            s.name = "LOAD" + std::to_string(i);
            s.address = vaddr;
            s.size = filesz;
            s.offset = hexValue(t[1]);
            s.isCode = flags.find('E') != std::string::npos;
            s.isReadOnly = flags.find('W') == std::string::npos;
            expected.push_back(s);
        }
        if (filesz < memsz) {
            Section s;
            s.name = "LOAD" + std::to_string(i) + ".bss";
            s.address = vaddr + filesz;
            s.size = memsz - filesz;
            s.isBSS = true;
            expected.push_back(s);
        }
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Section& a, const Section& b) { return a.address < b.address; });
    const auto sections = parser.getSections();
    ASSERT_EQ(sections.size(), expected.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(sections[i].name, expected[i].name);
        EXPECT_EQ(sections[i].address, expected[i].address);
        EXPECT_EQ(sections[i].size, expected[i].size);
        EXPECT_EQ(sections[i].isCode, expected[i].isCode);
        EXPECT_EQ(sections[i].isBSS, expected[i].isBSS);
        EXPECT_EQ(sections[i].isReadOnly, expected[i].isReadOnly && !expected[i].isBSS);
        EXPECT_EQ(sections[i].data != nullptr, !expected[i].isBSS);
    }
    EXPECT_TRUE(parser.getSymbols().empty());
}

TEST(DwarfAgainstObjdump, SubprogramsMatch) {
    for (const std::string name : {"program_O0_dwarf.elf", "program_O2_dwarf.elf"}) {
        SCOPED_TRACE(name);
        const std::string elf = fixtures + "/" + name;
        ElfParser parser(elf);
        ASSERT_TRUE(parser.parse());
        ASSERT_TRUE(parser.hasDebugSections());
        const auto functions = mipforge::scan::extractDwarfFunctions(elf, parser.getSections());
        std::vector<Function> expected;
        for (const DwarfSubprogram& s : dwarfSubprograms(elf + ".dwarf")) {
            if (!s.hasLowPc) {
                continue;
            }
            Function f;
            f.start = static_cast<std::uint32_t>(s.lowPc);
            f.end = static_cast<std::uint32_t>(s.highIsLength ? s.lowPc + s.highPc : s.highPc);
            f.name = s.name.empty() ? mipforge::scan::generatedName(f.start) : s.name;
            expected.push_back(f);
        }
        ASSERT_GE(expected.size(), 10u);
        ASSERT_EQ(functions.size(), expected.size());
        for (std::size_t i = 0; i < functions.size(); ++i) {
            EXPECT_EQ(functions[i].name, expected[i].name);
            EXPECT_EQ(functions[i].start, expected[i].start);
            EXPECT_EQ(functions[i].end, expected[i].end);
        }
        // DWARF names and ends reach the finished list.
        const auto list = parser.getFunctions();
        for (const Function& f : expected) {
            const auto it = std::find_if(list.begin(), list.end(),
                                         [&](const Function& g) { return g.start == f.start; });
            ASSERT_NE(it, list.end()) << f.name;
            EXPECT_EQ(it->end, f.end) << f.name;
        }
    }
}

// How many of nm's functions the discovery finds in the stripped program.
TEST(DiscoveryAgainstNm, RecoversTheFunctionsOfAStrippedProgram) {
    for (const auto& [stripped, symbols] : std::vector<std::pair<std::string, std::string>>{
             {"program_O2_stripped.elf", "program_O2.elf.nm"}}) {
        const auto functions = functionsOf(fixtures + "/" + stripped);
        std::set<std::uint32_t> found;
        for (const Function& f : functions) {
            found.insert(f.start);
        }
        std::set<std::uint32_t> expected;
        for (const NmSymbol& s : nmSymbols(fixtures + "/" + symbols)) {
            // The linker's section-boundary labels are no functions.
            if ((s.type == 'T' || s.type == 't') && (s.name[0] != '_' || s.name == "_start")) {
                expected.insert(s.address);
            }
        }
        std::size_t recovered = 0;
        for (std::uint32_t start : expected) {
            recovered += found.count(start);
        }
        RecordProperty("recovered", static_cast<int>(recovered));
        RecordProperty("expected", static_cast<int>(expected.size()));
        EXPECT_EQ(recovered, expected.size());
        EXPECT_EQ(found.size(), expected.size()) << "functions found that nm does not list";
    }
}

// Discovery on an unstripped program finds the same starts as on the
// stripped one: the symbols only add names and ends.
TEST(DiscoveryAgainstNm, SymbolsOnlyNameTheDiscoveredFunctions) {
    for (const std::string opt : {"O0", "O2"}) {
        ElfParser parser(fixtures + "/program_" + opt + ".elf");
        ASSERT_TRUE(parser.parse());
        const auto functions = parser.getFunctions();
        for (const NmSymbol& s : nmSymbols(fixtures + "/program_" + opt + ".elf.nm")) {
            if (s.type != 'T' && s.type != 't') {
                continue;
            }
            if (s.name == "_ftext") {
                continue;
            }
            const auto it = std::find_if(functions.begin(), functions.end(),
                                         [&](const Function& f) { return f.start == s.address; });
            if (s.name[0] == '_' && s.name != "_start") {
                continue;
            }
            ASSERT_NE(it, functions.end()) << s.name;
            EXPECT_EQ(it->name, s.name);
        }
        for (const Function& f : functions) {
            EXPECT_LT(f.start, f.end) << f.name;
            EXPECT_FALSE(ElfParser::hasGeneratedName(f)) << f.name;
        }
    }
}

} // namespace
