// Every VU instruction word reaches the table cell of its instruction: the
// handler names are checked against the opcode map of the VU manual, typed
// here independently of the tables, for every combination of the fields the
// dispatch reads.

#include "orvex/microVU/MicroVuTables.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The manual's maps: "-" is an unused opcode.
const char* const kLower128[128] = {
    "LQ",      "SQ",     "-",     "-",    "ILW",   "ISW",   "-",     "-",     // 00
    "IADDIU",  "ISUBIU", "-",     "-",    "-",     "-",     "-",     "-",     // 08
    "FCEQ",    "FCSET",  "FCAND", "FCOR", "FSEQ",  "FSSET", "FSAND", "FSOR",  // 10
    "FMEQ",    "-",      "FMAND", "FMOR", "FCGET", "-",     "-",     "-",     // 18
    "B",       "BAL",    "-",     "-",    "JR",    "JALR",  "-",     "-",     // 20
    "IBEQ",    "IBNE",   "-",     "-",    "IBLTZ", "IBGTZ", "IBLEZ", "IBGEZ", // 28
    "-",       "-",      "-",     "-",    "-",     "-",     "-",     "-",
    "-",       "-",      "-",     "-",    "-",     "-",     "-",     "-", // 30
    "special", "-",      "-",     "-",    "-",     "-",     "-",     "-",
    "-",       "-",      "-",     "-",    "-",     "-",     "-",     "-", // 40
    "-",       "-",      "-",     "-",    "-",     "-",     "-",     "-",
    "-",       "-",      "-",     "-",    "-",     "-",     "-",     "-", // 50
    "-",       "-",      "-",     "-",    "-",     "-",     "-",     "-",
    "-",       "-",      "-",     "-",    "-",     "-",     "-",     "-", // 60
    "-",       "-",      "-",     "-",    "-",     "-",     "-",     "-",
    "-",       "-",      "-",     "-",    "-",     "-",     "-",     "-", // 70
};

// Lower special 1 (bits 0-5 of an 0x40 word).
std::string lowerSpecial1(int op) {
    switch (op) {
    case 0x30:
        return "IADD";
    case 0x31:
        return "ISUB";
    case 0x32:
        return "IADDI";
    case 0x34:
        return "IAND";
    case 0x35:
        return "IOR";
    }
    // 0x3C to 0x3F lead on to the second special map; their low two bits are then its column. The
    // other unlisted values, such as 0x33, are unused.
    return op >= 0x3C ? "special2" : "-";
}

// Lower special 2: rows are bits 6-10, columns bits 0-1.
const std::map<int, std::vector<std::string>> kLowerSpecial2 = {
    {0x0C, {"MOVE", "MR32", "-", "-"}},
    {0x0D, {"LQI", "SQI", "LQD", "SQD"}},
    {0x0E, {"DIV", "SQRT", "RSQRT", "WAITQ"}},
    {0x0F, {"MTIR", "MFIR", "ILWR", "ISWR"}},
    {0x10, {"RNEXT", "RGET", "RINIT", "RXOR"}},
    {0x19, {"MFP", "-", "-", "-"}},
    {0x1A, {"XTOP", "XITOP", "-", "-"}},
    {0x1B, {"XGKICK", "-", "-", "-"}},
    {0x1C, {"ESADD", "ERSADD", "ELENG", "ERLENG"}},
    {0x1D, {"EATANxy", "EATANxz", "ESUM", "-"}},
    {0x1E, {"ESQRT", "ERSQRT", "ERCPR", "WAITP"}},
    {0x1F, {"ESIN", "EATAN", "EEXP", "-"}},
};

// Indexed by bits 0-5 of the upper word. The special cells are 0x3C to 0x3F, so the same low two
// bits that reach them also pick the column in kUpperSpecial.
const char* const kUpper64[64] = {
    "ADDx",  "ADDy",  "ADDz",  "ADDw",  "SUBx",    "SUBy",    "SUBz",    "SUBw",
    "MADDx", "MADDy", "MADDz", "MADDw", "MSUBx",   "MSUBy",   "MSUBz",   "MSUBw",
    "MAXx",  "MAXy",  "MAXz",  "MAXw",  "MINIx",   "MINIy",   "MINIz",   "MINIw",
    "MULx",  "MULy",  "MULz",  "MULw",  "MULq",    "MAXi",    "MULi",    "MINIi",
    "ADDq",  "MADDq", "ADDi",  "MADDi", "SUBq",    "MSUBq",   "SUBi",    "MSUBi",
    "ADD",   "MADD",  "MUL",   "MAX",   "SUB",     "MSUB",    "OPMSUB",  "MINI",
    "-",     "-",     "-",     "-",     "-",       "-",       "-",       "-",
    "-",     "-",     "-",     "-",     "special", "special", "special", "special",
};

// Rows are bits 6-10 and columns bits 0-1. For 0x2FF the low six bits are 0x3F, the row is 0x0B
// and the column 3, which is NOP. A row that is missing here is unused as a whole.
const std::map<int, std::vector<std::string>> kUpperSpecial = {
    {0x00, {"ADDAx", "ADDAy", "ADDAz", "ADDAw"}},
    {0x01, {"SUBAx", "SUBAy", "SUBAz", "SUBAw"}},
    {0x02, {"MADDAx", "MADDAy", "MADDAz", "MADDAw"}},
    {0x03, {"MSUBAx", "MSUBAy", "MSUBAz", "MSUBAw"}},
    {0x04, {"ITOF0", "ITOF4", "ITOF12", "ITOF15"}},
    {0x05, {"FTOI0", "FTOI4", "FTOI12", "FTOI15"}},
    {0x06, {"MULAx", "MULAy", "MULAz", "MULAw"}},
    {0x07, {"MULAq", "ABS", "MULAi", "CLIP"}},
    {0x08, {"ADDAq", "MADDAq", "ADDAi", "MADDAi"}},
    {0x09, {"SUBAq", "MSUBAq", "SUBAi", "MSUBAi"}},
    {0x0A, {"ADDA", "MADDA", "MULA", "-"}},
    {0x0B, {"SUBA", "MSUBA", "OPMULA", "NOP"}},
};

// Resolves a word through up to three maps. 0x8000033C has top opcode 0x40 (special), low bits
// 0x3C (special2), row 0x0C and column 0, which gives MOVE. "Unknown" is the name the handler of
// an unused cell must report.
std::string expectedLower(std::uint32_t w) {
    std::string name = kLower128[w >> 25];
    if (name == "special") {
        name = lowerSpecial1(w & 0x3F);
        if (name == "special2") {
            const auto row = kLowerSpecial2.find((w >> 6) & 0x1F);
            name = row == kLowerSpecial2.end() ? "-" : row->second[w & 3];
        }
    }
    return name == "-" ? "Unknown" : name;
}

// Needs no more than bits 0-10. The same 0x8000033C that is MOVE as a lower word finds row 0x0C
// missing here and becomes Unknown.
std::string expectedUpper(std::uint32_t w) {
    std::string name = kUpper64[w & 0x3F];
    if (name == "special") {
        const auto row = kUpperSpecial.find((w >> 6) & 0x1F);
        name = row == kUpperSpecial.end() ? "-" : row->second[w & 3];
    }
    return name == "-" ? "Unknown" : name;
}

// Follows the tables the way the dispatchers do and names the handler reached.
std::string reachedLower(std::uint32_t w) {
    // Only pointers are followed and no handler is called, so the path can be checked without any
    // pass running.
    MicroVuHandler h = mVU_LowerTable[w >> 25];
    if (h == mVU_LowerOpDispatch)
        h = mVU_LowerOpTable[w & 0x3F];
    const MicroVuHandler t3[] = {mVU_LowerT3Dispatch00, mVU_LowerT3Dispatch01,
                                 mVU_LowerT3Dispatch10, mVU_LowerT3Dispatch11};
    // The sub-table is chosen by the dispatcher that was found, not by the low bits of w, so a
    // dispatcher in the wrong cell shows up as a wrong name.
    for (int g = 0; g < 4; ++g)
        if (h == t3[g])
            h = mVU_LowerT3Tables[g][(w >> 6) & 0x1F];
    // A handler without a name becomes a text that no map holds, so it counts as a mismatch
    // instead of a null string.
    const char* name = mVU_HandlerName(h);
    return name ? name : "<unnamed>";
}

std::string reachedUpper(std::uint32_t w) {
    MicroVuHandler h = mVU_UpperTable[w & 0x3F];
    const MicroVuHandler fd[] = {mVU_UpperFdDispatch00, mVU_UpperFdDispatch01,
                                 mVU_UpperFdDispatch10, mVU_UpperFdDispatch11};
    for (int g = 0; g < 4; ++g)
        if (h == fd[g])
            h = mVU_UpperFdTables[g][(w >> 6) & 0x1F];
    const char* name = mVU_HandlerName(h);
    return name ? name : "<unnamed>";
}

// Global because recordLog is handed over as a plain function and cannot capture the fixture.
std::vector<std::string> logLines;
void recordLog(int level, int colour, std::string_view text) {
    // The text's closing line feed leaves an empty piece behind it.
    if (level == kLogLevelError && colour == kLogColourError && !text.empty())
        logLines.emplace_back(text);
}

class Decoding : public ::testing::Test {
protected:
    // The list is emptied before the sink goes in, so a test starts with no lines from the one
    // before.
    void SetUp() override {
        logLines.clear();
        logSetSink(4, recordLog);
    }
    void TearDown() override { logSetSink(0, nullptr); }

    // Runs the word through the top table in a pass; returns whether the
    // pair was marked and how many lines were logged.
    static std::pair<bool, std::size_t> run(bool upper, std::uint32_t w, int pass,
                                            std::uint32_t vu = 0, std::uint32_t index = 0) {
        // A new info and state per call, so badOpcode tells only of this pass and not of an
        // earlier one.
        MicroInstrInfo info;
        MicroVuState s;
        s.index = vu;
        s.code = w;
        s.codeIndex = index;
        s.info = &info;
        // Counts by difference, so callers need not clear the list and can still read the last
        // line afterwards.
        const std::size_t before = logLines.size();
        (upper ? mVU_UpperTable[w & 0x3F] : mVU_LowerTable[w >> 25])(s, pass);
        return {info.badOpcode, logLines.size() - before};
    }
};

TEST_F(Decoding, EveryLowerWordReachesItsInstruction) {
    int mismatches = 0, unknown = 0;
    // 128 x 64 x 32 gives 262144 words. Bits 11-24 stay zero, since no table is indexed by them.
    for (std::uint32_t top = 0; top < 128; ++top)
        for (std::uint32_t group = 0; group < 64; ++group)
            for (std::uint32_t row = 0; row < 32; ++row) {
                const std::uint32_t w = top << 25 | row << 6 | group;
                const std::string want = expectedLower(w);
                const std::string got = reachedLower(w);
                // Each mismatch is counted but only the first ten are reported, so one wrong cell
                // does not flood the output.
                if (got != want && ++mismatches <= 10)
                    ADD_FAILURE() << std::hex << w << ": " << got << " for " << want;
                if (want != "Unknown")
                    continue;
                ++unknown;
                // Dispatched for real: the analysis marks it, code generation logs it.
                const auto [marked0, lines0] = run(false, w, 0);
                const auto [marked1, lines1] = run(false, w, 1, 1, 6);
                const auto [marked3, lines3] = run(false, w, 3);
                // Pass 0 must mark without logging, pass 1 must log exactly one line without
                // marking, and pass 3 must do neither.
                if ((!marked0 || lines0 || marked1 || lines1 != 1 || marked3 || lines3) &&
                    ++mismatches <= 10)
                    ADD_FAILURE() << std::hex << w << ": unknown word not marked and logged "
                                  << marked0 << lines0 << marked1 << lines1 << marked3 << lines3;
            }
    EXPECT_EQ(mismatches, 0);
    // Shows that the checks on unknown words really ran: the 99 unused top opcodes alone give 99 x
    // 64 x 32 = 202752 words.
    EXPECT_GT(unknown, 200000);
    // back() needs at least one line, so an empty list has to end the test here. The last word
    // tried is top 0x7F, row 0x1F, group 0x3F, or fe0007ff; index 6 is pair 3, at byte 0x18.
    ASSERT_FALSE(logLines.empty());
    EXPECT_EQ(logLines.back(), "microVU1: Unknown Micro VU opcode called (fe0007ff) [0018]");
}

TEST_F(Decoding, EveryUpperWordReachesItsInstruction) {
    int mismatches = 0;
    for (std::uint32_t op = 0; op < 64; ++op)
        for (std::uint32_t row = 0; row < 32; ++row)
            for (std::uint32_t flags : {0u, 0x80000000u, 0x78000000u}) {
                // The flags fill bit 31 or bits 27-30, which must not change the handler reached.
                // This makes 64 x 32 x 3 = 6144 words.
                const std::uint32_t w = flags | row << 6 | op;
                const std::string want = expectedUpper(w);
                const std::string got = reachedUpper(w);
                if (got != want && ++mismatches <= 10)
                    ADD_FAILURE() << std::hex << w << ": " << got << " for " << want;
                // 0x8000033C is an unused cell that is neither marked nor logged; EdgeCases checks
                // it. Without bit 31 the same cell is still tested here.
                if (want != "Unknown" || w == 0x8000033C)
                    continue;
                const auto [marked0, lines0] = run(true, w, 0);
                const auto [marked1, lines1] = run(true, w, 1);
                if ((!marked0 || lines0 || marked1 || lines1 != 1) && ++mismatches <= 10)
                    ADD_FAILURE() << std::hex << w << ": unknown word not marked and logged";
            }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(Decoding, TablesHoldDistinctNamedHandlers) {
    // Walks the five tables as one run of 512 cells, so a null or unnamed cell in any of them
    // fails with its position.
    const MicroVuHandler* all = &mVU_Tables.lower[0];
    std::set<MicroVuHandler> handlers;
    std::set<std::string> names;
    for (int i = 0; i < 512; ++i) {
        ASSERT_NE(all[i], nullptr) << i;
        const char* name = mVU_HandlerName(all[i]);
        ASSERT_NE(name, nullptr) << i;
        handlers.insert(all[i]);
        names.insert(name);
    }
    EXPECT_EQ(handlers.size(), names.size()) << "two instructions share a handler";
    // The layout: lower, lower sub-groups, lower group, upper, upper groups.
    EXPECT_EQ(&mVU_LowerTable[0], &all[0]);
    // The sizes add up to the offsets: 128 lower cells, 4 x 32 sub-group cells, 64 for the lower
    // group, 64 upper and 4 x 32 more, 512 in all.
    EXPECT_EQ(&mVU_LowerT3Tables[0][0], &all[128]);
    EXPECT_EQ(&mVU_LowerOpTable[0], &all[256]);
    EXPECT_EQ(&mVU_UpperTable[0], &all[320]);
    EXPECT_EQ(&mVU_UpperFdTables[0][0], &all[384]);
}

TEST_F(Decoding, EdgeCases) {
    struct Case {
        const char* name;
        bool upper;
        std::uint32_t word;
        // index counts 32-bit words, two to a pair, while the log shows the pair's byte address: 5
        // / 2 * 8 = 0x10, and 2046 gives 0x1ff8.
        std::uint32_t vu, index;
        bool marked;
        const char* line; // pass 1, null for none
    };
    // Covers different ways to be unused: 0x41 fails in the top table, 0x33 in the lower group,
    // 0x8000007E by its missing row 1, 0x2BF by the empty column 3 of row 0x0A.
    const Case cases[] = {
        {"upper 0x30 at VU1 0x10", true, 0x00000030, 1, 5, true,
         "microVU1: Unknown Micro VU opcode called (30) [0010]"},
        {"upper 0x8000033C silent", true, 0x8000033C, 0, 1, false, nullptr},
        {"lower 0x8000033C is MOVE", false, 0x8000033C, 0, 0, false, nullptr},
        {"lower 0x41", false, 0x41u << 25, 0, 8, true,
         "microVU0: Unknown Micro VU opcode called (82000000) [0020]"},
        {"lower 0x7F", false, 0xFE00003Fu, 0, 2046, true,
         "microVU0: Unknown Micro VU opcode called (fe00003f) [1ff8]"},
        {"lower group 0x33", false, 0x80000033, 1, 0, true,
         "microVU1: Unknown Micro VU opcode called (80000033) [0000]"},
        {"lower sub-group hole", false, 0x8000007E, 0, 4, true,
         "microVU0: Unknown Micro VU opcode called (8000007e) [0010]"},
        {"upper group 11 entry 0x0A", true, 0x000002BF, 0, 3, true,
         "microVU0: Unknown Micro VU opcode called (2bf) [0008]"},
        {"upper NOP", true, 0x000002FF, 0, 1, false, nullptr},
    };
    for (const Case& c : cases) {
        logLines.clear();
        const auto [marked, none] = run(c.upper, c.word, 0, c.vu, c.index);
        EXPECT_EQ(marked, c.marked) << c.name;
        EXPECT_EQ(none, 0u) << c.name;
        const auto [marked1, lines] = run(c.upper, c.word, 1, c.vu, c.index);
        EXPECT_FALSE(marked1) << c.name;
        EXPECT_EQ(run(c.upper, c.word, 2, c.vu, c.index), std::make_pair(false, std::size_t{0}))
            << c.name;
        if (c.line == nullptr) {
            EXPECT_EQ(lines, 0u) << c.name;
        } else {
            // Has to be fatal, because the next check reads back() and needs a line to be there.
            ASSERT_EQ(lines, 1u) << c.name;
            EXPECT_EQ(logLines.back(), c.line) << c.name;
        }
    }
    EXPECT_EQ(reachedLower(0x8000033C), "MOVE");
    EXPECT_EQ(reachedUpper(0x000002FF), "NOP");
    EXPECT_EQ(reachedUpper(0x8000033C), "Unknown");
}

} // namespace
