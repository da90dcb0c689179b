// The analysis passes: their rules on hand-assembled instruction lists, and
// the whole analyzer on small compiled and assembled fixtures.

#include "elfsift_analyzer/AnalysisPasses.h"
#include "BinutilsOracle.h"
#include "ObjdumpListing.h"
#include "elfsift_analyzer/ElfAnalyzer.h"
#include "elfsift_decoder/R5900Decoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace mipforge;

namespace {

// Checks AnalysisPasses and its helpers on small instruction lists, then ElfAnalyzer on ELF
// fixtures. The encoders below turn assembly-like calls into words, decode() turns those into
// Instructions, and a pass gets them with hand-made sections and, for jump tables, a Memory that
// stands in for the file. Fixture tests compare results with binutils listings, or search the
// console text captured while analyze() ran. The PassesFixture tests share one finished analysis,
// so they must leave it unchanged. Expected addresses count from the start of a list or function,
// at 4 bytes per instruction.
const std::string fixtures = ELFSIFT_FIXTURE_DIR;

// --- instruction words ------------------------------------------------------------

constexpr std::uint32_t zero = 0, v0 = 2, v1 = 3, a0 = 4, a1 = 5, t0 = 8, t1 = 9, t2 = 10, sp = 29,
                        ra = 31;

// The mask keeps a negative immediate out of the register fields: -1 becomes 0xFFFF, where the
// unmasked value would set all the upper bits. The other fields are not masked, so callers must
// pass values that fit.
std::uint32_t iType(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
// Leaves the opcode bits 0, which is the SPECIAL group; fn picks the operation. The arguments
// follow the field order, source registers first, unlike the assembly order that addu() takes.
std::uint32_t rType(std::uint32_t rs, std::uint32_t rt, std::uint32_t rd, std::uint32_t fn,
                    std::uint32_t sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
std::uint32_t sltiu(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm) {
    return iType(11, rs, rt, imm);
}
// The offset counts instructions from the delay slot: BEQ at 0x100 with offset 3 goes to 0x104 + 3
// * 4 = 0x110.
std::uint32_t beq(std::uint32_t rs, std::uint32_t rt, std::int32_t off) {
    return iType(4, rs, rt, off);
}
std::uint32_t beql(std::uint32_t rs, std::uint32_t rt, std::int32_t off) {
    return iType(20, rs, rt, off);
}
std::uint32_t bne(std::uint32_t rs, std::uint32_t rt, std::int32_t off) {
    return iType(5, rs, rt, off);
}
std::uint32_t lui(std::uint32_t rt, std::uint32_t imm) {
    return iType(15, 0, rt, imm);
}
std::uint32_t addiu(std::uint32_t rt, std::uint32_t rs, std::int32_t imm) {
    return iType(9, rs, rt, imm);
}
std::uint32_t ori(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm) {
    return iType(13, rs, rt, imm);
}
std::uint32_t lw(std::uint32_t rt, std::int32_t off, std::uint32_t base) {
    return iType(35, base, rt, off);
}
std::uint32_t ld(std::uint32_t rt, std::int32_t off, std::uint32_t base) {
    return iType(55, base, rt, off);
}
std::uint32_t sw(std::uint32_t rt, std::int32_t off, std::uint32_t base) {
    return iType(43, base, rt, off);
}
std::uint32_t sb(std::uint32_t rt, std::int32_t off, std::uint32_t base) {
    return iType(40, base, rt, off);
}
std::uint32_t addu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return rType(rs, rt, rd, 0x21);
}
std::uint32_t add(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return rType(rs, rt, rd, 0x20);
}
std::uint32_t sll(std::uint32_t rd, std::uint32_t rt, std::uint32_t sa) {
    return rType(0, rt, rd, 0, sa);
}
std::uint32_t jr(std::uint32_t rs) {
    return rType(rs, 0, 0, 8);
}
// Holds only address bits 27 to 2: 0x00102000 is stored as 0x40800. The upper four bits come from
// the place of the jump, so the target must lie in the same 256 MB region.
std::uint32_t j(std::uint32_t target) {
    return (2u << 26) | ((target >> 2) & 0x3FFFFFF);
}
std::uint32_t jal(std::uint32_t target) {
    return (3u << 26) | ((target >> 2) & 0x3FFFFFF);
}
constexpr std::uint32_t nop = 0;

// Word i gets the address start + 4 * i. Branch targets depend on it, so the start must fit the
// addresses a test expects.
std::vector<Instruction> decode(std::uint32_t start, const std::vector<std::uint32_t>& words) {
    const R5900Decoder decoder;
    std::vector<Instruction> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        out.push_back(
            decoder.decodeInstruction(start + 4 * static_cast<std::uint32_t>(i), words[i], false));
    }
    return out;
}

Section section(const std::string& name, std::uint32_t address, std::uint32_t size, bool isCode) {
    Section s;
    s.name = name;
    s.address = address;
    s.size = size;
    s.isCode = isCode;
    s.isData = !isCode;
    return s;
}

// Code covers 0x100000 to 0x110000 and data 0x120000 to 0x130000. The gap between them belongs to
// neither.
const std::vector<Section> codeAndData = {section(".text", 0x100000, 0x10000, true),
                                          section(".rodata", 0x120000, 0x10000, false)};

// --- jump tables --------------------------------------------------------------------

struct Memory {
    std::map<std::uint32_t, std::uint32_t> words;
    // The reader keeps a pointer to this Memory, so it must not outlive it. An address without a
    // word returns false and leaves the output alone, like an unreadable place in a file.
    WordReader reader() const {
        return [this](std::uint32_t address, std::uint32_t& word) {
            const auto it = words.find(address);
            if (it == words.end()) {
                return false;
            }
            word = it->second;
            return true;
        };
    }
    void table(std::uint32_t at, const std::vector<std::uint32_t>& entries) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            words[at + 4 * static_cast<std::uint32_t>(i)] = entries[i];
        }
    }
};

// The usual switch shape with the table address built by LUI and ADDIU.
std::vector<std::uint32_t> switchCode(std::uint32_t count, std::uint32_t high, std::uint32_t low) {
    // SLTIU sets v0 to 1 for an index below count, and BEQ leaves when it is 0. ADDIU
    // sign-extends, so high 0x12 with low 0x100 gives 0x120100. The branch target lies past the
    // end of this short list.
    return {sltiu(v0, a0, count),
            beq(v0, zero, 20),
            sll(a0, a0, 2),
            lui(v0, high),
            addiu(v0, v0, static_cast<std::int32_t>(low)),
            addu(v0, v0, a0),
            lw(v0, 0, v0),
            jr(v0),
            nop};
}

TEST(JumpTables, TheEntryCountComesFromTheBoundsCheck) {
    Memory memory;
    // All 1000 words are readable and point into .text, the last at 0x100000 + 8 * 999 = 0x101F38,
    // so the refusals below come from the count alone.
    for (std::uint32_t i = 0; i < 1000; ++i) {
        memory.words[0x120100 + 4 * i] = 0x100000 + 8 * i;
    }
    for (const auto& [count, found] : std::vector<std::pair<std::uint32_t, bool>>{
             {0, false}, {1, false}, {2, true}, {999, true}, {1000, false}}) {
        const auto tables = AnalysisPasses::findJumpTables(
            decode(0x100000, switchCode(count, 0x12, 0x100)), codeAndData, memory.reader());
        ASSERT_EQ(tables.size(), found ? 1u : 0u) << count;
        if (found) {
            EXPECT_EQ(tables[0].address, 0x120100u);
            EXPECT_EQ(tables[0].baseRegister, v0);
            EXPECT_EQ(tables[0].entries.size(), count);
            EXPECT_EQ(tables[0].entries.back().index, count - 1);
            EXPECT_EQ(tables[0].entries.back().target, 0x100000 + 8 * (count - 1));
        }
    }
}

TEST(JumpTables, TheTableAddressRules) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> code;
        std::uint32_t address;
    };
    // ADDIU sign-extends its immediate and ORI does not: 0x120000 with 0xFFF0 added gives
    // 0x11FFF0, while 0x120000 with 0x8000 ORed in gives 0x128000. The first of these addresses is
    // in no section, so a table is not refused for that.
    const std::vector<Case> cases = {
        {"LUI and ADDIU", switchCode(3, 0x12, 0x100), 0x120100},
        {"a negative ADDIU", switchCode(3, 0x12, 0xFFF0), 0x11FFF0},
        {"LUI and ORI",
         {sltiu(v0, a0, 3), bne(v0, zero, 2), lui(v1, 0x12), ori(v1, v1, 0x8000), addu(v1, v1, a0),
          lw(v0, 0, v1), jr(v0), nop},
         0x128000},
        {"the load's own offset",
         {sltiu(v0, a0, 3), beq(v0, zero, 20), lui(v0, 0x12), sll(a0, a0, 2), addu(v0, v0, a0),
          lw(v0, 0x200, v0), jr(v0), nop},
         0x120200},
    };
    for (const Case& c : cases) {
        Memory memory;
        // The words exist at the expected address only, so a wrongly computed one finds nothing to
        // read.
        memory.table(c.address, {0x100010, 0x100020, 0x100030});
        const auto tables =
            AnalysisPasses::findJumpTables(decode(0x100000, c.code), codeAndData, memory.reader());
        ASSERT_EQ(tables.size(), 1u) << c.what;
        EXPECT_EQ(tables[0].address, c.address) << c.what;
        EXPECT_EQ(tables[0].entries.size(), 3u) << c.what;
    }
}

TEST(JumpTables, PatternsThatAreNoTable) {
    Memory memory;
    // The table itself is good, so each refusal below must come from the instructions.
    memory.table(0x120100, {0x100010, 0x100020, 0x100030});
    const std::vector<std::vector<std::uint32_t>> cases = {
        {sltiu(v0, a0, 3), beq(v0, zero, 20)},               // too short
        {sltiu(v0, a0, 3), addu(v0, v0, a0), lui(v0, 0x12)}, // no branch
        {sltiu(v0, a0, 3), beq(v0, zero, 20), lui(v0, 0x12), addiu(v0, v0, 0x100), lw(v0, 0, v0),
         jr(v1), nop}, // jumps through another register
        {sltiu(v0, a0, 3), beq(v0, zero, 20), addu(v0, v0, a0), lw(v0, 0, v0), jr(v0),
         nop},                                                                         // no LUI
        {sltiu(v0, a0, 3), beq(v0, zero, 20), lui(v0, 0), lw(v0, 0, v0), jr(v0), nop}, // address 0
        {sltiu(v0, a0, 3), beq(v0, zero, 20), lui(v0, 0x12), addiu(v0, v0, 0x100), nop, nop, nop,
         nop, nop, nop, lw(v0, 0, v0), jr(v0), nop}, // the load is too far away
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(
            AnalysisPasses::findJumpTables(decode(0x100000, cases[i]), codeAndData, memory.reader())
                .empty())
            << i;
    }
}

TEST(JumpTables, AcceptanceNeedsMostlyCodeAddresses) {
    struct Case {
        std::vector<std::uint32_t> entries;
        bool withSections;
        bool accepted;
    };
    // Entries in .text count as valid. Two of three and two of four are enough, two of five are
    // not; one of two fails as well, so half does not suffice without two valid entries. With no
    // sections any address counts as code, which lets 5 and 6 through.
    const std::vector<Case> cases = {
        {{0x100010, 0}, true, false},
        {{0x100010, 0x120000, 0x100030}, true, true},
        {{0x100010, 0x120000, 0x120004, 0x100030}, true, true},
        {{0x100010, 0x120000, 0x120004, 0x120008, 0x100030}, true, false},
        {{5, 6}, false, true},
        {{5}, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Memory memory;
        memory.table(0x120100, cases[i].entries);
        const std::vector<Section> sections =
            cases[i].withSections ? codeAndData : std::vector<Section>{};
        const auto table = AnalysisPasses::readJumpTable(
            sections, memory.reader(), 0x120100, 2,
            static_cast<std::uint32_t>(cases[i].entries.size()), 4, false);
        EXPECT_EQ(table.has_value(), cases[i].accepted) << i;
        if (table) {
            EXPECT_EQ(table->entries.size(), cases[i].entries.size()); // invalid ones kept
        }
    }
}

TEST(JumpTables, UnreadableEntriesLeaveGaps) {
    Memory memory;
    // The word at 0x120104 is absent. The third entry keeps index 2 instead of moving up to 1, so
    // case numbers still match the switch.
    memory.words = {{0x120100, 0x100010}, {0x120108, 0x100030}};
    const auto table =
        AnalysisPasses::readJumpTable(codeAndData, memory.reader(), 0x120100, 2, 3, 4, false);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->entries.size(), 2u);
    EXPECT_EQ(table->entries[0].index, 0u);
    EXPECT_EQ(table->entries[1].index, 2u);
    EXPECT_EQ(table->entries[1].target, 0x100030u);
}

TEST(JumpTables, WideEntries) {
    const std::vector<std::uint32_t> code = {
        sltiu(v0, a0, 2), beq(v0, zero, 20), lui(v0, 0x12), addiu(v0, v0, 0x100),
        addu(v0, v0, a0), ld(v0, 0, v0),     jr(v0),        nop};
    // 8-byte entries with the address in the upper word.
    Memory upper;
    // Entry i takes 8 bytes, with the target 4 bytes in: 0x120104 and 0x12010C. Read as 4-byte
    // entries, the first two would be 0 and 0x100010, so the second target tells which reading was
    // used.
    upper.table(0x120100, {0, 0x100010, 0, 0x100020});
    auto tables =
        AnalysisPasses::findJumpTables(decode(0x100000, code), codeAndData, upper.reader());
    ASSERT_EQ(tables.size(), 1u);
    ASSERT_EQ(tables[0].entries.size(), 2u);
    EXPECT_EQ(tables[0].entries[1].target, 0x100020u);
    // 4-byte entries behind an LD: the 8-byte reading finds one entry only
    // and is refused, the 4-byte one is taken.
    Memory narrow;
    narrow.table(0x120100, {0x100010, 0x100020});
    tables = AnalysisPasses::findJumpTables(decode(0x100000, code), codeAndData, narrow.reader());
    ASSERT_EQ(tables.size(), 1u);
    ASSERT_EQ(tables[0].entries.size(), 2u);
    EXPECT_EQ(tables[0].entries[1].target, 0x100020u);
}

TEST(JumpTables, CodeAddressesNearTheTopDoNotWrap) {
    // Start plus size is exactly 2^32, which is 0 in 32 bits. A wrapped end would shut out
    // 0xFFFFFFFC.
    const std::vector<Section> top = {section(".text", 0xFFFFF000u, 0x1000, true)};
    EXPECT_TRUE(AnalysisPasses::isCodeAddress(top, 0xFFFFFFFCu));
    EXPECT_FALSE(AnalysisPasses::isCodeAddress(top, 0x10u));
    EXPECT_TRUE(AnalysisPasses::isCodeAddress({}, 0x10u));
    EXPECT_FALSE(AnalysisPasses::isCodeAddress(codeAndData, 0x120000u));
}

// The switch fixture, built so the table address is built by LUI then
// ADDIU: the table found must be .rodata's words, as binutils shows them.
std::vector<std::uint32_t> rodataWords(const std::string& path, std::uint32_t& start) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::uint32_t> words;
    bool first = true;
    while (std::getline(in, line)) {
        const auto t = elfsift_test::tokens(line);
        // Dump rows begin with an address of six lowercase hex digits; titles and other lines are
        // skipped. A dump with another address width would give no words.
        if (t.size() < 2 || t[0].size() != 6 ||
            t[0].find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        if (first) {
            start = elfsift_test::hexValue(t[0]);
            first = false;
        }
        // At most four groups of eight digits are taken per row, and the first token of another
        // length ends it. This keeps the text column of a full row out and drops a last group
        // shorter than a word.
        for (std::size_t i = 1; i < t.size() && i <= 4 && t[i].size() == 8; ++i) {
            // The dump shows bytes in memory order and the words are little-endian: 0x00100010
            // appears as 10001000 and needs the swap.
            const std::uint32_t be = elfsift_test::hexValue(t[i]);
            words.push_back(__builtin_bswap32(be));
        }
    }
    return words;
}

TEST(JumpTables, TheSwitchFixtureMatchesBinutils) {
    const std::string elf = fixtures + "/switch_O2_nosched.elf";
    ElfAnalyzer analyzer(elf);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(analyzer.analyze());
    const std::string out = testing::internal::GetCapturedStdout();
    std::uint32_t rodata = 0;
    const std::vector<std::uint32_t> words = rodataWords(elf + ".rodata", rodata);
    const auto listing = elfsift_test::readObjdumpListing(elf + ".lst");
    // The bounds check gives the number of cases.
    std::uint32_t cases = 0;
    std::map<std::uint32_t, bool> code;
    for (const auto& insn : listing) {
        code[insn.address] = true;
        // Only the first SLTIU of the listing counts; its low 16 bits are the immediate, which is
        // the number of cases.
        if (insn.mnemonic == "sltiu" && cases == 0) {
            cases = insn.word & 0xFFFF;
        }
    }
    ASSERT_EQ(cases, 8u);
    ASSERT_EQ(analyzer.getJumpTables().size(), 1u) << out;
    const JumpTable& table = analyzer.getJumpTables()[0];
    EXPECT_EQ(table.address, rodata);
    ASSERT_EQ(table.entries.size(), cases);
    for (std::uint32_t i = 0; i < cases; ++i) {
        EXPECT_EQ(table.entries[i].index, i);
        // at() throws when the dump is shorter than the table, so the test fails instead of
        // reading past the vector.
        EXPECT_EQ(table.entries[i].target, words.at(i));
        EXPECT_TRUE(code.count(table.entries[i].target)) << i;
    }
    char line[96];
    std::snprintf(line, sizeof line, "Detected jump table in function pick at 0x%08x\n", rodata);
    EXPECT_NE(out.find(line), std::string::npos);
    std::snprintf(line, sizeof line, "  - Jump table entry 7: 0x%x\n", words.at(7));
    EXPECT_NE(out.find(line), std::string::npos);
}

// GCC's own schedule puts an SLL between the LUI and the ADDIU: a known
// shape the rule does not match.
TEST(JumpTables, APlainO2SwitchIsNotMatched) {
    const std::string elf = fixtures + "/switch_O2.elf";
    const auto listing = elfsift_test::readObjdumpListing(elf + ".lst");
    bool split = false;
    for (std::size_t i = 0; i + 1 < listing.size(); ++i) {
        split |= listing[i].mnemonic == "lui" && listing[i + 1].mnemonic == "sll";
    }
    // Without such a pair the fixture would not show the shape in question, and an empty result
    // would prove nothing.
    ASSERT_TRUE(split);
    ElfAnalyzer analyzer(elf);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(analyzer.analyze());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(analyzer.getJumpTables().empty());
}

// --- constants in registers ----------------------------------------------------------

TEST(RegisterConstantTracker, FollowsConstantsAndForgetsWhatItCannotModel) {
    // The constants build up as 0x10000000 | 0x20 = 0x10000020 in t0, minus 0x10 = 0x10000010 in
    // t1, and their sum 0x20000030 in t2.
    const auto insns =
        decode(0x100000, {lui(t0, 0x1000), ori(t0, t0, 0x20), addiu(t1, t0, -0x10),
                          addu(t2, t0, t1), lw(t0, 0, t2), add(t1, t2, t2), sw(t1, 4, zero)});
    RegisterConstantTracker tracker;
    std::uint32_t address = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        tracker.update(insns[i]);
    }
    EXPECT_EQ(tracker.value(t0), 0x10000020u);
    EXPECT_EQ(tracker.value(t1), 0x10000010u);
    EXPECT_EQ(tracker.value(t2), 0x20000030u);
    // The address is asked for before update() sees the load, as it depends on the registers
    // before the instruction. A load such as lw t0, 0(t0) would otherwise lose its base.
    ASSERT_TRUE(tracker.effectiveAddress(insns[4], address));
    EXPECT_EQ(address, 0x20000030u);
    tracker.update(insns[4]); // the load makes t0 unknown
    EXPECT_FALSE(tracker.isKnown(t0));
    EXPECT_TRUE(tracker.isKnown(t2));
    tracker.update(insns[5]); // ADD is not modelled: everything is forgotten
    EXPECT_FALSE(tracker.isKnown(t2));
    EXPECT_TRUE(tracker.isKnown(zero));
    ASSERT_TRUE(tracker.effectiveAddress(insns[6], address));
    EXPECT_EQ(address, 4u);
    EXPECT_FALSE(tracker.effectiveAddress(insns[0], address)); // not a load or store
}

// --- register values for self-modifying stores ---------------------------------------

TEST(RegisterValues, TheDefinitionWindow) {
    std::uint32_t value = 0;
    auto insns = decode(0x100000, {lui(a0, 0x10), addiu(a0, a0, 0x2000), sw(t0, 0, a0)});
    // Index 2 is the store, and the value is the one a0 holds before it: 0x100000 + 0x2000.
    ASSERT_TRUE(AnalysisPasses::resolveRegisterValue(insns, 2, a0, value));
    EXPECT_EQ(value, 0x00102000u);
    EXPECT_FALSE(AnalysisPasses::resolveRegisterValue(insns, 0, a0, value));
    // Nine instructions between the LUI and the store.
    std::vector<std::uint32_t> words = {lui(a0, 0x10)};
    words.insert(words.end(), 8, nop);
    words.push_back(sw(t0, 0, a0));
    EXPECT_FALSE(AnalysisPasses::resolveRegisterValue(decode(0x100000, words), 9, a0, value));
    // The eight NOPs put the store at index 9, which is too far from the LUI at index 0. With one
    // NOP less it is eight places away and resolves.
    words.erase(words.begin() + 1);
    EXPECT_TRUE(AnalysisPasses::resolveRegisterValue(decode(0x100000, words), 8, a0, value));
    // An I-type instruction whose immediate bits 15-11 spell the register.
    insns = decode(0x100000, {lui(a0, 0x10), addiu(t1, t1, a0 << 11), sw(t0, 0, a0)});
    // 4 << 11 is 0x2000, which puts a0's number where an R-type word has rd. ADDIU writes t1, yet
    // the expected answer is no value, not the LUI's 0x100000.
    EXPECT_FALSE(AnalysisPasses::resolveRegisterValue(insns, 2, a0, value));
}

// A chain of definitions as long as a large function: no deep recursion,
// and the same answer as a short chain.
TEST(RegisterValues, ALongChainOfDefinitions) {
    std::vector<std::uint32_t> words = {lui(a0, 0x10)};
    for (int i = 0; i < 200000; ++i) {
        words.push_back(addiu(a0, a0, 1));
    }
    words.push_back(sw(t0, 0, a0));
    const auto insns = decode(0x100000, words);
    RegisterValueResolver resolver(insns);
    std::uint32_t value = 0;
    ASSERT_TRUE(resolver.resolve(insns.size() - 1, a0, value));
    EXPECT_EQ(value, 0x00100000u + 200000);
    // One instruction earlier the last ADDIU has not run yet, hence 199999.
    ASSERT_TRUE(resolver.resolve(insns.size() - 2, a0, value)); // remembered
    EXPECT_EQ(value, 0x00100000u + 199999);
}

TEST(SelfModifyingStores, OnlyAWordStoreFollowedByAJumpIntoCode) {
    const std::vector<Section> sections = {section(".text", 0x100000, 0x100000, true),
                                           section(".data", 0x200000, 0x1000, false)};
    struct Case {
        std::uint32_t store, next, high, low;
        bool patched;
    };
    // high and low build the address written to: 0x10 and 0x2000 give 0x102000, 0x20 and 0x0100
    // give 0x200100. The first two rows match; each later one breaks a single condition, in turn
    // store width, jump, written address and jump target.
    const std::vector<Case> cases = {
        {sw(t0, 0, a0), j(0x00102000), 0x10, 0x2000, true},
        {sw(t0, 0, a0), jal(0x00102000), 0x10, 0x2000, true},
        {sb(t0, 0, a0), j(0x00102000), 0x10, 0x2000, false},
        {sw(t0, 0, a0), beq(zero, zero, 4), 0x10, 0x2000, false},
        {sw(t0, 0, a0), j(0x00102000), 0x20, 0x0100, false}, // writes data
        {sw(t0, 0, a0), j(0x00202000), 0x10, 0x2000, false}, // jumps into data
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto insns = decode(0x100000, {lui(a0, cases[i].high), addiu(a0, a0, cases[i].low),
                                             cases[i].store, cases[i].next, nop});
        RegisterValueResolver resolver(insns);
        std::uint32_t written = 0, target = 0;
        EXPECT_EQ(
            AnalysisPasses::findSelfModifyingStore(insns, 2, sections, resolver, written, target),
            cases[i].patched)
            << i;
        if (cases[i].patched) {
            EXPECT_EQ(written, 0x00102000u);
            EXPECT_EQ(target, 0x00102000u);
        }
    }
}

// --- control flow ---------------------------------------------------------------------

Function function(std::uint32_t start, std::size_t count) {
    // count is in instructions and end is exclusive: 7 instructions from 0x100 end at 0x11C.
    Function f;
    f.name = "f";
    f.start = start;
    f.end = start + 4 * static_cast<std::uint32_t>(count);
    return f;
}

std::map<std::uint32_t, std::pair<std::vector<std::uint32_t>, std::uint32_t>>
blocksOf(const ControlFlowGraph& graph) {
    std::map<std::uint32_t, std::pair<std::vector<std::uint32_t>, std::uint32_t>> out;
    // Successors keep their given order, so comparing with a table also checks that the branch
    // target comes before the fall-through. Predecessors and instructions are left out and checked
    // separately.
    for (const auto& [start, block] : graph) {
        out[start] = {block.successors, block.endAddress};
    }
    return out;
}

using Blocks = std::map<std::uint32_t, std::pair<std::vector<std::uint32_t>, std::uint32_t>>;

TEST(ControlFlow, BlocksAndEdges) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> code; // at 0x100
        Blocks blocks;                   // start -> successors, end
    };
    // A block's end is the address of its last instruction, not the one after: three NOPs from
    // 0x100 end at 0x108. Branches, jumps and calls take their delay slot along, so BEQ at 0x100
    // ends its block at 0x104. Code after one starts a block even without a predecessor, like
    // 0x108 behind the jump. A call gets no edge, either to its target or to the code behind it.
    const std::vector<Case> cases = {
        {"straight-line code", {nop, nop, nop}, {{0x100, {{}, 0x108}}}},
        {"a branch inside the function",
         {beq(a0, zero, 3), nop, nop, nop, nop, jr(ra), nop},
         {{0x100, {{0x110, 0x108}, 0x104}}, {0x108, {{0x110}, 0x10C}}, {0x110, {{}, 0x118}}}},
        {"branch-likely has no fall-through",
         {beql(a0, zero, 3), nop, nop, nop, nop, jr(ra), nop},
         {{0x100, {{0x110}, 0x104}}, {0x108, {{0x110}, 0x10C}}, {0x110, {{}, 0x118}}}},
        {"a branch out of the function",
         {beq(a0, zero, 100), nop, nop, jr(ra), nop},
         {{0x100, {{0x108}, 0x104}}, {0x108, {{}, 0x110}}}},
        {"a call",
         {nop, jal(0x4000), nop, nop, jr(ra), nop},
         {{0x100, {{}, 0x108}}, {0x10C, {{}, 0x114}}}},
        {"a jump inside the function",
         {j(0x10C), nop, nop, nop, jr(ra), nop},
         {{0x100, {{0x10C}, 0x104}}, {0x108, {{0x10C}, 0x108}}, {0x10C, {{}, 0x114}}}},
    };
    for (const Case& c : cases) {
        const ControlFlowGraph graph = AnalysisPasses::buildControlFlowGraph(
            function(0x100, c.code.size()), decode(0x100, c.code));
        EXPECT_EQ(blocksOf(graph), c.blocks) << c.what;
        for (const auto& [start, block] : graph) {
            // Edges are stored on both sides, so each successor must list this block as a
            // predecessor. at() throws for an edge to a block that does not exist.
            for (std::uint32_t succ : block.successors) {
                const auto& preds = graph.at(succ).predecessors;
                EXPECT_NE(std::find(preds.begin(), preds.end(), start), preds.end()) << c.what;
            }
        }
    }
}

TEST(ControlFlow, BlocksHoldTheirInstructions) {
    const std::vector<std::uint32_t> code = {beq(a0, zero, 3), nop, nop, nop, nop, jr(ra), nop};
    const ControlFlowGraph graph =
        AnalysisPasses::buildControlFlowGraph(function(0x100, code.size()), decode(0x100, code));
    ASSERT_EQ(graph.at(0x108).instructions.size(), 2u);
    EXPECT_EQ(graph.at(0x108).instructions[1].address, 0x10Cu);
    // Compared as vectors, so the order counts too: the branch's block at 0x100 before the one
    // that falls in from 0x108.
    EXPECT_EQ(graph.at(0x110).predecessors, (std::vector<std::uint32_t>{0x100, 0x108}));
}

// --- function diagnostics ---------------------------------------------------------------

TEST(Diagnostics, HardwareSignalsAndLargeMmiFunctions) {
    EXPECT_TRUE(AnalysisPasses::hasHardwareIoSignal(decode(0, {lui(t0, 0x1200)})));
    EXPECT_TRUE(AnalysisPasses::hasHardwareIoSignal(decode(0, {lui(t0, 0x1F80)})));
    EXPECT_FALSE(AnalysisPasses::hasHardwareIoSignal(decode(0, {lui(t0, 0x1400)})));
    EXPECT_FALSE(AnalysisPasses::hasHardwareIoSignal(decode(0, {lui(t0, 0x1F90)})));
    const std::uint32_t pmaddw = (28u << 26) | (t1 << 21) | (t2 << 16) | (t0 << 11) | (0 << 6) | 9;
    std::vector<std::uint32_t> words(499, nop);
    // 499 NOPs and one PMADDW make exactly 500 instructions, which is not yet large; the 501st
    // tips it. The multiply need not be last.
    words.push_back(pmaddw);
    EXPECT_FALSE(AnalysisPasses::isLargeWithComplexMmi(decode(0, words), 500));
    words.push_back(nop);
    EXPECT_TRUE(AnalysisPasses::isLargeWithComplexMmi(decode(0, words), 500));
}

TEST(Diagnostics, StoresIntoCodeWithinFiveInstructions) {
    const std::vector<Section> sections = {section(".text", 0x100000, 0x100000, true)};
    // LUI is at index 0 and the store at index 5, five places on, writing 0x100010 in .text. A
    // byte store counts here, unlike in findSelfModifyingStore(). One more NOP, as in the next
    // check, puts the store out of reach.
    EXPECT_TRUE(AnalysisPasses::hasSelfModifyingStore(
        decode(0, {lui(a0, 0x10), nop, nop, nop, nop, sb(t0, 0x10, a0)}), sections));
    EXPECT_FALSE(AnalysisPasses::hasSelfModifyingStore(
        decode(0, {lui(a0, 0x10), nop, nop, nop, nop, nop, sw(t0, 0x10, a0)}), sections));
    // The nearer LUI decides: the store goes to 0x100000, outside this section at 0x300000, which
    // the older value would have hit.
    EXPECT_FALSE(AnalysisPasses::hasSelfModifyingStore(
        decode(0, {lui(a0, 0x30), lui(a0, 0x10), sw(t0, 0, a0)}),
        {section(".text", 0x300000, 16, true)}));
    // An address of 0 is refused even where a code section covers it.
    EXPECT_FALSE(AnalysisPasses::hasSelfModifyingStore(decode(0, {lui(a0, 0), sw(t0, 0, a0)}),
                                                       {section(".text", 0, 16, true)}));
}

TEST(Diagnostics, BackwardBranches) {
    // The first BNE goes to itself, 0x104 - 4 = 0x100, and counts as backward. The second, at
    // 0x108, goes to 0x10C - 20 = 0xF8, before the list, and counts too. The BEQ goes forward, and
    // J is not a branch although its target is lower.
    EXPECT_EQ(AnalysisPasses::countBackwardBranches(
                  decode(0x100, {bne(t0, zero, -1), beq(t0, zero, 3), bne(t0, zero, -5), j(0)})),
              2u);
}

TEST(Recursion, CyclesAndSelfCalls) {
    struct Case {
        CallGraph graph;
        std::unordered_set<std::string> recursive;
    };
    // In the third row c calls into a cycle without being on it, so it is left out. In the fourth
    // d is in by its self-call alone. Calling x twice is no cycle, and callees without a key of
    // their own, such as c in the first row, are allowed.
    const std::vector<Case> cases = {
        {{{"a", {"b"}}, {"b", {"c"}}}, {}},
        {{{"a", {"a"}}}, {"a"}},
        {{{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}}, {"a", "b"}},
        {{{"a", {"a", "b"}}, {"b", {"c"}}, {"c", {"a"}}, {"d", {"d", "e"}}}, {"a", "b", "c", "d"}},
        {{{"a", {"x", "x"}}, {"x", {}}}, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(AnalysisPasses::findRecursiveFunctions(cases[i].graph), cases[i].recursive) << i;
    }
}

// A call chain as long as a big program, closed into one cycle: no deep
// recursion in the search.
std::string nodeName(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "f%d", i);
    return buf;
}

TEST(Recursion, ALongCallChain) {
    CallGraph graph;
    const int n = 300000;
    for (int i = 0; i < n; ++i) {
        // Function i calls i + 1, so the chain ends at f300000, which has no entry yet. Giving it
        // a call back to f0 below puts all 300001 names on one cycle.
        graph[nodeName(i)] = {nodeName(i + 1)};
    }
    EXPECT_TRUE(AnalysisPasses::findRecursiveFunctions(graph).empty());
    graph[nodeName(n)] = {nodeName(0)};
    EXPECT_EQ(AnalysisPasses::findRecursiveFunctions(graph).size(),
              static_cast<std::size_t>(n + 1));
}

// --- the analyzer on the assembled fixture ------------------------------------------------

class PassesFixture : public testing::Test {
protected:
    // googletest runs this once, before the suite's first test. The result is recorded in ok
    // instead of asserted here, and each test checks it first, so a failed analysis stops a test
    // before it looks at missing results. For a name used twice, starts keeps the later function.
    static void SetUpTestSuite() {
        analyzer = new ElfAnalyzer(fixtures + "/passes.elf");
        testing::internal::CaptureStdout();
        ok = analyzer->analyze();
        out = new std::string(testing::internal::GetCapturedStdout());
        const auto& functions = analyzer->getProgram().functions;
        starts = new std::map<std::string, std::uint32_t>();
        for (const Function& f : functions) {
            (*starts)[f.name] = f.start;
        }
    }
    static void TearDownTestSuite() {
        delete analyzer;
        delete out;
        delete starts;
    }
    // The added newline ties the text to the end of a line, so an address cut short does not
    // match; the start of the line is free.
    static bool has(const std::string& line) { return out->find(line + "\n") != std::string::npos; }
    static std::uint32_t at(const std::string& name) { return starts->at(name); }
    static std::string hex8(std::uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", v);
        return buf;
    }
    // No prefix and no padding, as some messages print addresses that way while others use the
    // form of hex8().
    static std::string hex(std::uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", v);
        return buf;
    }
    static inline ElfAnalyzer* analyzer = nullptr;
    static inline std::string* out = nullptr;
    static inline std::map<std::string, std::uint32_t>* starts = nullptr;
    static inline bool ok = false;
};

TEST_F(PassesFixture, MmioAndScratchpadAccesses) {
    ASSERT_TRUE(ok);
    const std::uint32_t m = at("mmio"), s = at("scratchpad");
    // The key is the address of the access, the value the address it reaches. The maps must be
    // equal, so any further access found in the file fails the test. Scratchpad accesses share the
    // map with MMIO.
    EXPECT_EQ(analyzer->getMmioAccesses(),
              (std::unordered_map<std::uint32_t, std::uint32_t>{
                  {m + 4, 0x10003000u}, {m + 8, 0x10000010u}, {s + 4, 0x70003FFFu}}));
    EXPECT_TRUE(has("Detected MMIO access at " + hex(m + 4) + " -> 10003000"));
    EXPECT_TRUE(has("Function mmio has a hardware I/O signal"));
}

TEST_F(PassesFixture, GpRelativeDataAndCommonData) {
    ASSERT_TRUE(ok);
    EXPECT_TRUE(has("Function reader1 accesses data within symbol shared at offset 0x4"));
    EXPECT_TRUE(has("Function reader4 accesses data symbol _fdata at 0x" +
                    hex(analyzer->getCommonData().begin()->first)));
    ASSERT_EQ(analyzer->getCommonData().size(), 1u); // the second word has only three readers
    EXPECT_NE(out->find("Common data: _fdata at 0x"), std::string::npos);
    EXPECT_NE(out->find(" accessed by 4 functions\n"), std::string::npos);
    EXPECT_EQ(analyzer->getDataSymbolsByFunction().at("reader2"),
              (std::set<std::string>{"_fdata", "shared"}));
}

TEST_F(PassesFixture, StoresIntoCodeBecomePatches) {
    ASSERT_TRUE(ok);
    const std::uint32_t sm = at("selfModify"), four = at("fourPatches");
    // The stored patch value is 0 and the key is the address of the store: the third instruction
    // of selfModify, and in fourPatches the third, fifth, seventh and ninth.
    std::map<std::uint32_t, std::uint32_t> expected = {{sm + 8, 0}};
    for (std::uint32_t k = 0; k < 4; ++k) {
        expected[four + 8 + 8 * k] = 0;
    }
    EXPECT_EQ(analyzer->getPatches(), expected);
    for (const auto& [address, reason] : analyzer->getPatchReasons()) {
        EXPECT_EQ(reason, "Potential self-modifying code") << address;
    }
    const std::uint32_t target = sm + 4 * 11;
    EXPECT_TRUE(has("Potential self-modifying code at " + hex8(sm + 8) + " writing to " +
                    hex8(target) + " then jumping to " + hex8(target) + " in function selfModify"));
    EXPECT_TRUE(has("Function fourPatches has 4 patches. Manual review may be needed."));
    // One patch is not enough for the manual review message that four trigger.
    EXPECT_EQ(out->find("Function selfModify has"), std::string::npos);
}

TEST_F(PassesFixture, LoopsAndTheirSizes) {
    ASSERT_TRUE(ok);
    const std::uint32_t l = at("loops");
    // The size counts both ends: from l + 8 to l + 12 is 4 / 4 + 1 = 2 instructions, and a
    // distance of 18 * 4 bytes makes 19.
    EXPECT_TRUE(has("Found tight loop in function loops from " + hex8(l + 8) + " to " +
                    hex8(l + 12) + " (size: 2 instructions)"));
    EXPECT_TRUE(has("Found tight loop in function loops from " + hex8(l + 20) + " to " +
                    hex8(l + 20 + 18 * 4) + " (size: 19 instructions)"));
    // Loops of 20 instructions or of 1 must stay unreported, while 2 and 19 are reported above.
    EXPECT_EQ(out->find("(size: 20 instructions)"), std::string::npos);
    EXPECT_EQ(out->find("(size: 1 instructions)"), std::string::npos);
    EXPECT_EQ(out->find("Function loops is loop-heavy"), std::string::npos);
    EXPECT_TRUE(has("Function loopHeavy is loop-heavy, may need optimization"));
    const std::uint32_t s = at("simdLoops");
    EXPECT_TRUE(has("Found tight loop in function simdLoops from " + hex8(s) + " to " +
                    hex8(s + 4) +
                    " (size: 2 instructions)\n  - Loop contains multimedia instructions"));
    // An exact comparison: loops has tight loops but no entry, since that alone does not make it
    // heavy.
    EXPECT_EQ(analyzer->getPerformanceCritical(),
              (std::map<std::uint32_t, std::string>{{at("loopHeavy"), "Contains heavy loops"},
                                                    {s, "Uses SIMD instructions"},
                                                    {at("sceLoopy"), "Contains heavy loops"}}));
}

TEST_F(PassesFixture, CallsAndRecursion) {
    ASSERT_TRUE(ok);
    const auto& sites = analyzer->getCallSites();
    ASSERT_EQ(sites.count(at("countDown")), 1u);
    const CallSite& self = sites.at(at("countDown")).at(0);
    EXPECT_EQ(self.target, at("countDown"));
    EXPECT_EQ(self.callee, "countDown");
    EXPECT_EQ(sites.at(at("fourPatches")).size(), 4u);
    EXPECT_TRUE(has("Function ping calls pong at " + hex8(at("ping"))));
    EXPECT_TRUE(has("Function countDown is directly recursive"));
    EXPECT_TRUE(has("Function ping is part of a mutually recursive cycle"));
    EXPECT_TRUE(has("Function pong is part of a mutually recursive cycle"));
    EXPECT_EQ(out->find("Function _start is"), std::string::npos);
    // Every analysed function has a graph; countDown splits at its branch
    // and its call.
    EXPECT_EQ(analyzer->getControlFlowGraphs().at(at("countDown")).size(), 3u);
}

TEST_F(PassesFixture, ArrayAccessesAndFunctionHeuristics) {
    ASSERT_TRUE(ok);
    const std::uint32_t a = at("arrays");
    EXPECT_TRUE(has("Found possible array access in function arrays at 0x" + hex(a + 12)));
    EXPECT_EQ(out->find("Found possible array access in function arrays at 0x" + hex(a + 36)),
              std::string::npos);
    EXPECT_TRUE(has("Function sceLoopy is loop-heavy, may need optimization"));
    EXPECT_EQ(out->find("Function sceLoopy has a hardware I/O signal"), std::string::npos);
}

TEST_F(PassesFixture, RegisterUsage) {
    ASSERT_TRUE(ok);
    // The lines are searched as one text, so the details must follow their heading directly and in
    // this order.
    EXPECT_TRUE(has("Function framed allocates a stack frame\n  - Saves frame pointer ($fp)\n"
                    "  - Saves return address ($ra)"));
    EXPECT_TRUE(has("Function argLoad signature analysis:\n  - Uses approximately 1 parameter(s)"));
    EXPECT_EQ(out->find("Function framed signature analysis"), std::string::npos);
}

TEST_F(PassesFixture, SignaturesAndSummary) {
    ASSERT_TRUE(ok);
    EXPECT_TRUE(has("Function reader1 signature analysis:\n  - Returns a value"));
    // One patch from selfModify and four from fourPatches.
    EXPECT_TRUE(has("- 5 potential patches identified"));
    EXPECT_TRUE(has("- 0 jump tables detected"));
}

} // namespace
