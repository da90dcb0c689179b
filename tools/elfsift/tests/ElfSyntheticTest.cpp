// The ELF reader on small hand-made files and sections: the edge cases of
// section, symbol and relocation extraction, bad input, function list
// assembly and function discovery.

#include "temp_folder.h"

#include "CodeScan.h"
#include "TestElf.h"
#include "elfsift_elf/ElfImage.h"
#include "elfsift_elf/ElfParser.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <stdexcept>

using namespace elfsift_test;
using mipforge::ElfParser;
using mipforge::Function;
using mipforge::Section;
using mipforge::Symbol;
namespace scan = mipforge::scan;

namespace {

// --- encodings used by the code snippets ---------------------------------------

constexpr std::uint32_t jrRa = 0x03E00008, nop = 0;
constexpr std::uint32_t allocFrame = 0x27BDFFF0; // addiu sp,sp,-16
constexpr std::uint32_t addV0A0 = 0x00441021;    // addu v0,v0,a0
constexpr std::uint32_t jal(std::uint32_t target) {
    return 0x0C000000u | ((target >> 2) & 0x03FFFFFFu);
}
constexpr std::uint32_t luiA0(std::uint32_t hi) {
    return 0x3C040000u | hi;
}
constexpr std::uint32_t addiuA0A0(std::uint32_t lo) {
    return 0x24840000u | lo;
}

std::string pathFor(const std::string& name, const TestElf& elf) {
    return writeTempFile(name, elf.build());
}

// --- sections, symbols, relocations ---------------------------------------------

TEST(ElfSections, TheNullSectionComesFirst) {
    TestElf elf;
    elf.sections.push_back({".text", 1, code, 0x100000, words({jrRa, nop})});
    ElfParser parser(pathFor("null.elf", elf));
    ASSERT_TRUE(parser.parse());
    const auto sections = parser.getSections();
    ASSERT_EQ(sections.size(), 3u); // null, .text, .shstrtab
    const Section& null = sections[0];
    EXPECT_EQ(null.name, "");
    EXPECT_EQ(null.address, 0u);
    EXPECT_EQ(null.size, 0u);
    EXPECT_EQ(null.data, nullptr);
    EXPECT_TRUE(null.isReadOnly);
    EXPECT_FALSE(null.isCode || null.isData || null.isBSS);
    EXPECT_TRUE(sections[1].isCode);
    EXPECT_TRUE(sections[1].isReadOnly);
}

TEST(ElfSections, VectorUnitCodeIsNotR5900Code) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {".vutext", false},        {".vutext.a", false}, {".DVP.overlay", false},
        {".DVP.overlay.x", false}, {".vutextA", true},   {".vutext_b", true},
        {".DVP.overlayX", true},   {".text", true},
    };
    TestElf elf;
    for (const auto& [name, isCode] : cases) {
        elf.sections.push_back({name, 1, code, 0x100000, words({nop})});
    }
    ElfParser parser(pathFor("vu.elf", elf));
    ASSERT_TRUE(parser.parse());
    const auto sections = parser.getSections();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(sections[i + 1].isCode, cases[i].second) << cases[i].first;
    }
}

TEST(ElfSections, LoadSegmentsStandInForMissingSectionHeaders) {
    TestElf elf;
    elf.withSectionHeaders = false;
    elf.segments.push_back({6, 4, 0x100000 - 0x40, {}, 0}); // PT_PHDR
    elf.segments.push_back({1, 4 | 1, 0x100000, std::vector<std::uint8_t>(0x1000, 0), 0x3000});
    elf.segments.push_back({1, 4 | 2, 0x080000, {}, 0x100}); // bss only
    ElfParser parser(pathFor("segments.elf", elf));
    ASSERT_TRUE(parser.parse());
    const auto sections = parser.getSections();
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].name, "LOAD2.bss");
    EXPECT_EQ(sections[0].address, 0x080000u);
    EXPECT_TRUE(sections[0].isBSS);
    EXPECT_EQ(sections[1].name, "LOAD1");
    EXPECT_TRUE(sections[1].isCode && sections[1].isData && sections[1].isReadOnly);
    EXPECT_FALSE(sections[1].isBSS);
    EXPECT_EQ(sections[1].size, 0x1000u);
    EXPECT_NE(sections[1].data, nullptr);
    EXPECT_EQ(sections[2].name, "LOAD1.bss");
    EXPECT_EQ(sections[2].address, 0x101000u);
    EXPECT_EQ(sections[2].size, 0x2000u);
    EXPECT_TRUE(sections[2].isBSS && sections[2].isData);
    EXPECT_FALSE(sections[2].isCode || sections[2].isReadOnly);
    EXPECT_EQ(sections[2].data, nullptr);
}

TEST(ElfSymbols, BindingAndDefinitionDecideImportAndExport) {
    std::vector<std::uint8_t> table;
    appendSymbol(table, 0, 0, 0, 0, 0);            // the null symbol
    appendSymbol(table, 1, 0x100000, 8, 0x22, 1);  // weak function, defined
    appendSymbol(table, 6, 0, 0, 0x22, 0);         // weak function, undefined
    appendSymbol(table, 11, 0x100004, 4, 0x12, 1); // global function
    appendSymbol(table, 0, 0x100000, 0, 0x03, 1);  // section symbol, no name
    appendSymbol(table, 16, 0x200000, 4, 0x01, 1); // local object
    const std::string strings = std::string("\0weak\0weku\0glob\0data\0", 21);
    TestElf elf;
    elf.sections.push_back({".text", 1, code, 0x100000, words({jrRa, nop})});
    elf.sections.push_back({".symtab", 2, 0, 0, table, 0, 3, 0, 16});
    elf.sections.push_back({".strtab", 3, 0, 0, {strings.begin(), strings.end()}});
    ElfParser parser(pathFor("symbols.elf", elf));
    ASSERT_TRUE(parser.parse());
    const auto symbols = parser.getSymbols();
    ASSERT_EQ(symbols.size(), 4u);
    EXPECT_EQ(symbols[0].name, "weak");
    EXPECT_TRUE(symbols[0].isFunction);
    EXPECT_FALSE(symbols[0].isImported || symbols[0].isExported);
    EXPECT_EQ(symbols[1].name, "weku");
    EXPECT_TRUE(symbols[1].isImported);
    EXPECT_FALSE(symbols[1].isExported);
    EXPECT_EQ(symbols[2].name, "glob");
    EXPECT_TRUE(symbols[2].isExported);
    EXPECT_FALSE(symbols[3].isFunction || symbols[3].isExported);
}

TEST(ElfSymbols, TablesWithBadLinksOrEntrySizesGiveNothing) {
    std::vector<std::uint8_t> table;
    appendSymbol(table, 0, 0, 0, 0, 0);
    appendSymbol(table, 1, 0x100000, 8, 0x12, 1);
    const std::string strings("\0f\0", 3);
    TestElf elf;
    elf.sections.push_back({".text", 1, code, 0x100000, words({jrRa, nop})});
    elf.sections.push_back({".symtab", 2, 0, 0, table, 0, 99, 0, 16}); // link out of range
    elf.sections.push_back({".symtab2", 2, 0, 0, table, 0, 4, 0, 8});  // entries too small
    elf.sections.push_back({".strtab", 3, 0, 0, {strings.begin(), strings.end()}});
    ElfParser parser(pathFor("badsym.elf", elf));
    ASSERT_TRUE(parser.parse());
    EXPECT_TRUE(parser.getSymbols().empty());
}

TEST(ElfRelocations, ReadRelAndRelaAndSkipBadLinks) {
    std::vector<std::uint8_t> table;
    appendSymbol(table, 0, 0, 0, 0, 0);
    appendSymbol(table, 1, 0x100000, 8, 0x12, 1);
    const std::string strings("\0target\0", 8);
    std::vector<std::uint8_t> rel, rela, bad;
    append32(rel, 0x100), append32(rel, (1u << 8) | 4);
    append32(rel, 0x104), append32(rel, (7u << 8) | 5); // symbol index past the table
    append32(rela, 0x200), append32(rela, (1u << 8) | 6), append32(rela, 0xFFFFFFF0u);
    append32(bad, 0x300), append32(bad, (1u << 8) | 4);
    TestElf elf;
    elf.sections.push_back({".text", 1, code, 0x100000, words({jrRa, nop})});
    elf.sections.push_back({".symtab", 2, 0, 0, table, 0, 3, 0, 16});
    elf.sections.push_back({".strtab", 3, 0, 0, {strings.begin(), strings.end()}});
    elf.sections.push_back({".rel.text", 9, 0, 0, rel, 0, 2, 1, 8});
    elf.sections.push_back({".rela.text", 4, 0, 0, rela, 0, 2, 1, 12});
    elf.sections.push_back({".rel.bad", 9, 0, 0, bad, 0, 40, 1, 8}); // link past the last section
    ElfParser parser(pathFor("relocs.elf", elf));
    ASSERT_TRUE(parser.parse());
    const auto r = parser.getRelocations();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].offset, 0x100u);
    EXPECT_EQ(r[0].symbolIndex, 1u);
    EXPECT_EQ(r[0].type, 4u);
    EXPECT_EQ(r[0].info, (1u << 8) | 4);
    EXPECT_EQ(r[0].symbolName, "target");
    EXPECT_EQ(r[0].addend, 0);
    EXPECT_EQ(r[1].symbolIndex, 7u);
    EXPECT_EQ(r[1].symbolName, "");
    EXPECT_EQ(r[2].type, 6u);
    EXPECT_EQ(r[2].addend, -16);
}

// --- word reads --------------------------------------------------------------------

TEST(ElfWords, ReadWordTakesTheFirstSectionHoldingAllFourBytes) {
    TestElf elf;
    elf.sections.push_back({".a", 1, code, 0x100000, words({0x11111111, 0x22222222})});
    elf.sections.push_back({".b", 1, data, 0x100006, words({0x33333333, 0x44444444})});
    elf.sections.push_back({".bss", 8, data, 0x200000, {}, 0x100});
    ElfParser parser(pathFor("words.elf", elf));
    ASSERT_TRUE(parser.parse());
    EXPECT_EQ(parser.readWord(0x100004), 0x22222222u);
    // 0x100006 crosses the end of .a; .b holds it whole.
    EXPECT_EQ(parser.readWord(0x100006), 0x33333333u);
    // 0x100005 crosses .a's end and starts before .b.
    EXPECT_THROW(parser.readWord(0x100005), std::runtime_error);
    try {
        parser.readWord(0x200000);
        ADD_FAILURE() << "a bss word was read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid address for readWord: 2097152");
    }
    EXPECT_TRUE(parser.isValidAddress(0x200000));
    EXPECT_TRUE(parser.isValidAddress(0x2000FF));
    EXPECT_FALSE(parser.isValidAddress(0x200100));
    EXPECT_FALSE(parser.isValidAddress(0x0FFFFF));
}

// --- bad input -------------------------------------------------------------------------

TEST(ElfBadInput, NonMipsAndNonElfFilesFail) {
    TestElf x86;
    x86.machine = 62;
    x86.sections.push_back({".text", 1, code, 0x100000, words({nop})});
    EXPECT_FALSE(ElfParser(pathFor("x86.elf", x86)).parse());
    const std::string text = "this is not an ELF file\n";
    EXPECT_FALSE(ElfParser(writeTempFile("text.txt", {text.begin(), text.end()})).parse());
    EXPECT_FALSE(ElfParser((vxtest::scratchBase() / "elfsift_missing.elf").string()).parse());
    EXPECT_FALSE(ElfParser(vxtest::scratchBase().string()).parse()); // a folder
}

TEST(ElfBadInput, AFailedParseKeepsTheEarlierRecords) {
    TestElf elf;
    elf.sections.push_back({".text", 1, code, 0x100000, words({0xCAFEF00D, jrRa, nop})});
    const std::string path = pathFor("reparse.elf", elf);
    ElfParser parser(path);
    ASSERT_TRUE(parser.parse());
    writeTempFile("reparse.elf", {'n', 'o'});
    EXPECT_FALSE(parser.parse());
    ASSERT_EQ(parser.getSections().size(), 3u);
    EXPECT_EQ(parser.readWord(0x100000), 0xCAFEF00Du); // its bytes are still there
}

TEST(ElfBadInput, TruncatedFilesFailWithoutReadingPastTheEnd) {
    TestElf elf;
    elf.sections.push_back(
        {".text", 1, code, 0x100000, words({allocFrame, jal(0x100010), nop, jrRa, jrRa, nop})});
    elf.sections.push_back({".data", 1, data, 0x200000, words({0x100010, 0x100000})});
    const auto bytes = elf.build();
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const std::string path = writeTempFile(
            "cut.elf", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + length));
        EXPECT_FALSE(ElfParser(path).parse()) << length;
    }
    EXPECT_TRUE(ElfParser(writeTempFile("cut.elf", bytes)).parse());
}

TEST(ElfBadInput, HostileHeaderValuesNeverCrash) {
    TestElf elf;
    elf.sections.push_back(
        {".text", 1, code, 0x100000, words({allocFrame, jal(0x100010), nop, jrRa, jrRa, nop})});
    elf.segments.push_back({1, 5, 0x100000, words({jrRa, nop}), 0x100});
    const auto original = elf.build();
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        auto bytes = original;
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            // Mostly the headers, where the offsets and counts live.
            const std::size_t at = rng() % 2 ? rng() % 52 : rng() % bytes.size();
            bytes[at] = static_cast<std::uint8_t>(rng());
        }
        ElfParser parser(writeTempFile("hostile.elf", bytes));
        if (parser.parse()) {
            for (const Function& f : parser.getFunctions()) {
                EXPECT_LT(f.start, f.end);
            }
        }
    }
}

TEST(ElfImage, ReadsElf64BigEndianHeaders) {
    std::vector<std::uint8_t> bytes(64, 0);
    const unsigned char ident[8] = {0x7F, 'E', 'L', 'F', 2, 2, 1};
    std::memcpy(bytes.data(), ident, 8);
    bytes[19] = 8; // e_machine, big-endian
    const std::uint64_t entry = 0x0000000100200010ull;
    for (int i = 0; i < 8; ++i) {
        bytes[24 + i] = static_cast<std::uint8_t>(entry >> (56 - 8 * i));
    }
    mipforge::ElfImage image;
    ASSERT_TRUE(image.loadBytes(bytes));
    EXPECT_TRUE(image.is64());
    EXPECT_TRUE(image.isBigEndian());
    EXPECT_EQ(image.machine(), 8);
    EXPECT_EQ(image.entry(), entry);
    ElfParser parser(writeTempFile("elf64.elf", bytes));
    ASSERT_TRUE(parser.parse());
    EXPECT_EQ(parser.getEntryPoint(), 0x00200010u); // the low 32 bits
}

TEST(ElfNames, GeneratedNames) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"sub", false},    {"sub_", true},  {"sub_00100000", true}, {"FUN_", true},
        {"LAB_1", true},   {"DAT_x", true}, {"SUB_1", false},       {"fun_1", false},
        {"func_1", false}, {"", false},
    };
    for (const auto& [name, generated] : cases) {
        Function f;
        f.name = name;
        EXPECT_EQ(ElfParser::hasGeneratedName(f), generated) << name;
    }
}

// --- function list assembly --------------------------------------------------------

Section codeSection(std::uint32_t address, std::uint32_t size) {
    Section s;
    s.name = ".text";
    s.address = address;
    s.size = size;
    s.isCode = true;
    return s;
}

Symbol functionSymbol(const std::string& name, std::uint32_t address, std::uint32_t size,
                      bool imported = false) {
    Symbol s;
    s.name = name;
    s.address = address;
    s.size = size;
    s.isFunction = true;
    s.isImported = imported;
    return s;
}

Function extracted(const std::string& name, std::uint32_t start, std::uint32_t end) {
    Function f;
    f.name = name;
    f.start = start;
    f.end = end;
    return f;
}

std::string describe(const std::vector<Function>& list) {
    std::string out;
    char buf[64];
    for (const Function& f : list) {
        std::snprintf(buf, sizeof buf, "%s %x-%x; ", f.name.c_str(), f.start, f.end);
        out += buf;
    }
    return out;
}

TEST(FunctionList, MergesSymbolsDwarfAndDiscoveredFunctions) {
    const std::vector<Section> sections = {codeSection(0x1000, 0x1000)};
    struct Case {
        const char* what;
        std::vector<Symbol> symbols;
        std::vector<Function> found;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"a candidate inside a sized symbol is dropped",
         {functionSymbol("f", 0x1000, 0x40)},
         {extracted("sub_00001010", 0x1010, 0)},
         "f 1000-1040; "},
        {"a symbol running past its section ends at the section end",
         {functionSymbol("f", 0x1f00, 0x400)},
         {},
         "f 1f00-2000; "},
        {"a size-0 symbol ends at the next start, the last at the section end",
         {functionSymbol("f", 0x1100, 0), functionSymbol("g", 0x1200, 0)},
         {},
         "f 1100-1200; g 1200-2000; "},
        {"two symbols at one address: the first name, the larger end",
         {functionSymbol("first", 0x1100, 0x10), functionSymbol("second", 0x1100, 0x20)},
         {},
         "first 1100-1120; "},
        {"a generated first name yields to a real one",
         {functionSymbol("sub_00001100", 0x1100, 0x10), functionSymbol("real", 0x1100, 0x10)},
         {},
         "real 1100-1110; "},
        {"an imported symbol never becomes a function",
         {functionSymbol("imp", 0x1100, 0x10, true)},
         {},
         ""},
        {"discovered functions end at the next discovered start",
         {},
         {extracted("sub_00001100", 0x1100, 0), extracted("sub_00001120", 0x1120, 0)},
         "sub_00001100 1100-1120; sub_00001120 1120-2000; "},
        {"a DWARF function names and bounds a discovered start",
         {},
         {extracted("dwarfName", 0x1100, 0x1180)},
         "dwarfName 1100-1180; "},
        {"functions at 0 or outside code are dropped",
         {functionSymbol("zero", 0, 4), functionSymbol("far", 0x9000, 4)},
         {extracted("sub_00003000", 0x3000, 0)},
         ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(scan::assembleFunctionList(sections, c.symbols, c.found)), c.expected)
            << c.what;
    }
}

TEST(FunctionList, ExtractionPrefersNamedAndLongerRecordsPerStart) {
    std::vector<Function> list = {
        extracted("sub_00001100", 0x1100, 0), extracted("dwarf", 0x1100, 0x1140),
        extracted("sub_00001000", 0x1000, 0x1010), extracted("sub_00001000", 0x1000, 0x1020)};
    scan::sortExtractedFunctions(list);
    EXPECT_EQ(describe(list), "sub_00001000 1000-1020; dwarf 1100-1140; ");
}

TEST(FunctionList, WithoutCodeSectionsAnySectionPlacesSymbols) {
    Section s;
    s.name = "blob";
    s.address = 0x1000;
    s.size = 0x100;
    const auto list = scan::assembleFunctionList({s}, {functionSymbol("f", 0x1010, 0)}, {});
    EXPECT_EQ(describe(list), "f 1010-1100; ");
}

// --- function discovery ------------------------------------------------------------

// Sections over word lists that outlive them.
class Program {
public:
    Section& add(const std::string& name, std::uint32_t address, std::vector<std::uint32_t> w,
                 bool isCode) {
        storage_.push_back(std::move(w));
        Section s;
        s.name = name;
        s.address = address;
        s.size = static_cast<std::uint32_t>(storage_.back().size() * 4);
        s.isCode = isCode;
        s.isData = !isCode;
        s.data = reinterpret_cast<const std::uint8_t*>(storage_.back().data());
        sections.push_back(s);
        return sections.back();
    }
    std::vector<std::uint32_t> candidates(std::uint32_t entry) const {
        return scan::discoverCandidates(sections, entry);
    }
    std::vector<Section> sections;

private:
    std::deque<std::vector<std::uint32_t>> storage_;
};

std::vector<std::uint32_t> repeat(std::uint32_t word, std::size_t n) {
    return std::vector<std::uint32_t>(n, word);
}

std::vector<std::uint32_t> concat(std::initializer_list<std::vector<std::uint32_t>> parts) {
    std::vector<std::uint32_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

using Starts = std::vector<std::uint32_t>;

TEST(Discovery, TheEntryPointAloneGivesOneFunction) {
    Program p;
    p.add(".text", 0x100000, {0x24020001, jrRa, nop}, true);
    EXPECT_EQ(p.candidates(0x100000), Starts{0x100000});
    EXPECT_EQ(p.candidates(0x300000), Starts{}); // an entry outside code
}

TEST(Discovery, JalTargetsCountOnlyInsideCode) {
    Program p;
    p.add(".text", 0x100000, {jal(0x100010), nop, jal(0x200000), nop, jrRa, nop}, true);
    p.add(".data", 0x200000, {0, 0}, false);
    EXPECT_EQ(p.candidates(0x100000), (Starts{0x100000, 0x100010}));
}

TEST(Discovery, RunsOfTwoInstructionStubsAreFoundWhole) {
    Program p;
    p.add(".text", 0x100000,
          concat({{jal(0x100100), nop, jrRa, nop},
                  repeat(nop, 60),
                  {jrRa, nop, jrRa, nop, jrRa, nop, allocFrame, nop, nop, nop}}),
          true);
    EXPECT_EQ(p.candidates(0x100000), (Starts{0x100000, 0x100100, 0x100108, 0x100110}));
}

TEST(Discovery, VectorUnitSectionsAreNeverScanned) {
    Program p;
    p.add(".text", 0x100000, {jal(0x300000), nop, jrRa, nop, allocFrame, jrRa, nop}, true);
    Section& vu = p.add(".vutext", 0x300000, {jal(0x100010), nop}, false);
    vu.isCode = false; // as the reader records VU code
    vu.isData = false;
    EXPECT_EQ(p.candidates(0x100000), Starts{0x100000});
}

// An address built with LUI and ADDIU in a call's delay slot, passed as an
// argument, is a function when its code looks like one.
TEST(Discovery, AddressesPassedToCallsAreCandidates) {
    const auto program = [](std::vector<std::uint32_t> target) {
        Program p;
        p.add(".text", 0x100000,
              concat({{luiA0(0x0010), jal(0x100100), addiuA0A0(0x0200), jrRa, nop},
                      repeat(nop, 59),
                      {jrRa, nop},
                      repeat(nop, 62),
                      target}),
              true);
        return p.candidates(0x100000);
    };
    // Reaches a return: enough, since the address is passed on.
    EXPECT_EQ(program(concat({repeat(addV0A0, 10), {jrRa, nop}})),
              (Starts{0x100000, 0x100100, 0x100200}));
    // An endless loop is no function.
    EXPECT_EQ(program({0x1000FFFF, nop}), (Starts{0x100000, 0x100100}));
}

TEST(Discovery, AddressesThatDoNotEscapeNeedAPrologue) {
    const auto program = [](std::vector<std::uint32_t> target) {
        Program p;
        p.add(
            ".text", 0x100000,
            concat({{luiA0(0x0010), addiuA0A0(0x0200), 0x24040005 /* addiu a0,zero,5 */, jrRa, nop},
                    repeat(nop, 123),
                    target}),
            true);
        return p.candidates(0x100000);
    };
    EXPECT_EQ(program({allocFrame, jrRa, nop}), (Starts{0x100000, 0x100200}));
    EXPECT_EQ(program({0xAFBF000C /* sw ra,12(sp) */, jrRa, nop}), (Starts{0x100000, 0x100200}));
    EXPECT_EQ(program({jrRa, nop}), Starts{0x100000});
}

// lui at,0x20; addu at,at,v0; lw v0,0x10(at); jr v0: a switch on a table at
// 0x200010.
std::vector<std::uint32_t> switchCode(std::uint32_t hi) {
    return {
        0x3C010000u | hi, 0x00220821, 0x8C220010, 0x00400008, nop, jrRa, nop, jrRa, nop, jrRa, nop,
        allocFrame,       jrRa,       nop};
}

TEST(Discovery, SwitchTablesAreFoundAndEndAtTheFunctionsEdge) {
    Program p;
    p.add(".text", 0x100000, switchCode(0x0020), true);
    p.add(".rodata", 0x200000, {0, 0, 0, 0, 0x100014, 0x10001c, 0x100024, 0}, false);
    EXPECT_EQ(scan::findJumpTableWords(p.sections, {0x100000}),
              (scan::AddressSet{0x200010, 0x200014, 0x200018}));
    // A function starting at 0x100020 ends the jumping function's range.
    EXPECT_EQ(scan::findJumpTableWords(p.sections, {0x100000, 0x100020}),
              (scan::AddressSet{0x200010, 0x200014}));
    // The case targets are jump targets, not functions.
    EXPECT_EQ(p.candidates(0x100000), Starts{0x100000});
}

TEST(Discovery, TablesInsideCodeAreNotSwitchTables) {
    Program p;
    p.add(".text", 0x100000, switchCode(0x0010), true);
    EXPECT_TRUE(scan::findJumpTableWords(p.sections, {0x100000}).empty());
}

// Three functions that only reach a return after a long body; each follows
// a return, as functions laid out one after another do.
Program threeBareFunctions() {
    Program p;
    const auto body = concat({repeat(addV0A0, 9), {jrRa, nop}});
    p.add(".text", 0x100000, concat({{jrRa, nop}, body, body, body}), true);
    return p;
}
constexpr std::uint32_t bare1 = 0x100008, bare2 = 0x100034, bare3 = 0x100060;

TEST(Discovery, AnIsolatedCodePointerInDataIsNotEnough) {
    Program p = threeBareFunctions();
    p.add(".data", 0x200000, {0, 0, 0, 0, bare1, 0, 0, 0}, false);
    EXPECT_EQ(p.candidates(0x100000), Starts{0x100000});
}

TEST(Discovery, ConstructorTablesNeedOnlyAReachableReturn) {
    Program p = threeBareFunctions();
    p.add(".ctors", 0x200000, {0, 0, 0, 0, bare1, 0, 0, 0}, false);
    EXPECT_EQ(p.candidates(0x100000), (Starts{0x100000, bare1}));
}

TEST(Discovery, EqualStrideRunsOfCodePointersAreTables) {
    Program p = threeBareFunctions();
    p.add(".data", 0x200000, {bare1, 0, bare2, 0, bare3, 0, 0, 0}, false);
    EXPECT_EQ(p.candidates(0x100000), (Starts{0x100000, bare1, bare2, bare3}));
}

TEST(Discovery, HandlerIdPairsNextToAPlausibleHandler) {
    Program p;
    const auto body = concat({repeat(addV0A0, 9), {jrRa, nop}});
    // `quick` returns at once (plausible on its own); bare2 does not.
    p.add(".text", 0x100000, concat({{jrRa, nop}, body, body}), true);
    const std::uint32_t quick = 0x100000 + 4 * 10; // the jr ra of the first body
    p.add(".data", 0x200000, {quick, 1, 0x100034, 2, 0, 0}, false);
    const Starts found = p.candidates(0x100000);
    EXPECT_NE(std::find(found.begin(), found.end(), 0x100034u), found.end());
}

} // namespace
