// The four table sets: which slots hold an instruction, which a dispatcher
// and which the undefined-word routine; undefined words change nothing.

#include "orvex_rig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

using namespace orvextest;
using namespace vuasm;

namespace {

// Checks the decoder at three depths. The five predicates here are the expected map of defined
// slots; the census compares the routine tables with them, and the word builders use them to pick
// the encodings that must do nothing. Those words then go straight to the handlers and analysers,
// and a few of them also run through the engines as instruction pairs. A change to a predicate
// therefore moves both the expected tables and the set of words tried.
bool upperDefined(unsigned slot) {
    return slot < 0x30;
}
// Rows 0 to 11 of four tables make 48 places, and the hole at row 10 of table 3 leaves 47.
bool upperExtDefined(unsigned table, unsigned row) {
    return row < 12 && !(row == 10 && table == 3);
}
bool lowerDefined(unsigned slot) {
    static const std::set<unsigned> defined = {
        0x00, 0x01, 0x04, 0x05, 0x08, 0x09, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
        0x18, 0x1A, 0x1B, 0x1C, 0x20, 0x21, 0x24, 0x25, 0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F};
    return defined.count(slot) != 0;
}
bool subDefined(unsigned slot) {
    return slot == 0x30 || slot == 0x31 || slot == 0x32 || slot == 0x34 || slot == 0x35;
}
// The table is the low two bits of the word and the row is bits 6 to 10. Two rows with two tables,
// six with four, two with one and two with three give 4 + 24 + 2 + 6 = 36 defined places.
bool lowerExtDefined(unsigned table, unsigned row) {
    switch (row) {
    case 0x0C:
    case 0x1A:
        return table < 2;
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x1C:
    case 0x1E:
        return true;
    case 0x19:
    case 0x1B:
        return table == 0;
    case 0x1D:
    case 0x1F:
        return table < 3;
    default:
        return false;
    }
}

// The counts do not depend on the parameter, which only keeps the handler and analyser results
// apart as types.
template <typename Routine> struct Census {
    unsigned upper = 0, upperExt = 0, lower = 0, sub = 0, lowerExt = 0;
};

// A slot counts as defined when its pointer differs from the set's undefined routine. Mismatches
// are reported slot by slot, so a failure names the place and not just a wrong total.
template <typename Routine> Census<Routine> takeCensus(const VuTableSet<Routine>& set) {
    Census<Routine> c;
    for (unsigned slot = 0; slot < 64; ++slot) {
        // Upper slots 0x3C to 0x3F lead on to the extended tables. They are kept out of the count,
        // yet must not hold the undefined routine, or no extended word could be reached.
        const bool dispatcher = slot >= 0x3C;
        const bool defined = set.upper[slot] != set.undefined && !dispatcher;
        EXPECT_EQ(defined, upperDefined(slot)) << "upper " << slot;
        EXPECT_NE(set.upper[slot], nullptr);
        if (dispatcher) {
            EXPECT_NE(set.upper[slot], set.undefined);
        }
        c.upper += defined;
    }
    for (unsigned table = 0; table < 4; ++table)
        for (unsigned row = 0; row < 32; ++row) {
            const bool defined = set.upperExt[table][row] != set.undefined;
            EXPECT_EQ(defined, upperExtDefined(table, row)) << "upper ext " << table << "/" << row;
            c.upperExt += defined;
        }
    for (unsigned slot = 0; slot < 128; ++slot) {
        // Slot 0x40 hands over to the sub table, so it is left out of the 28 here and checked on
        // its own after the loop.
        const bool defined = set.lower[slot] != set.undefined && slot != 0x40;
        EXPECT_EQ(defined, lowerDefined(slot)) << "lower " << slot;
        c.lower += defined;
    }
    EXPECT_NE(set.lower[0x40], set.undefined);
    for (unsigned slot = 0; slot < 64; ++slot) {
        const bool defined = set.sub[slot] != set.undefined && slot < 0x3C;
        EXPECT_EQ(defined, subDefined(slot)) << "sub " << slot;
        c.sub += defined;
    }
    for (unsigned table = 0; table < 4; ++table)
        for (unsigned row = 0; row < 32; ++row) {
            const bool defined = set.lowerExt[table][row] != set.undefined;
            EXPECT_EQ(defined, lowerExtDefined(table, row)) << "lower ext " << table << "/" << row;
            c.lowerExt += defined;
        }
    return c;
}

TEST(VuDecoding, EachSetHoldsTheCensusOfSlots) {
    for (unsigned vu = 0; vu < 2; ++vu) {
        SCOPED_TRACE(vu);
        const auto handlers = takeCensus(vuHandlerTables(vu));
        const auto analysers = takeCensus(vuAnalyserTables(vu));
        // Both censuses are copied into one type because the elements of a braced list in a range
        // loop must share a type. The fixed totals also catch a wrong edit to a predicate that was
        // matched by the same edit in a table.
        for (const auto& c : {Census<int>{handlers.upper, handlers.upperExt, handlers.lower,
                                          handlers.sub, handlers.lowerExt},
                              Census<int>{analysers.upper, analysers.upperExt, analysers.lower,
                                          analysers.sub, analysers.lowerExt}}) {
            EXPECT_EQ(c.upper, 48u);
            EXPECT_EQ(c.upperExt, 47u);
            EXPECT_EQ(c.lower, 28u);
            EXPECT_EQ(c.sub, 5u);
            EXPECT_EQ(c.lowerExt, 36u);
        }
    }
}

// Every undefined encoding, with the other bits filled, leaves the block
// and the memories as they were (apart from the word itself).
std::vector<uint32_t> undefinedUpperWords() {
    // Each fill gives 12 plain slots and 128 - 47 = 81 extended places, so three fills make 279
    // words.
    std::vector<uint32_t> words;
    const uint32_t fill[] = {0x00000000u, 0x01FFF800u, 0x7DA5A000u};
    for (uint32_t f : fill) {
        for (uint32_t slot = 0x30; slot < 0x3C; ++slot)
            words.push_back((f & ~0x3Fu) | slot | 0x7C0u);
        // The fill is cut to the bits above the row field so that it can't change the row or
        // table. Row 10 with table 3 and a zero fill gives 0x280 | 0x3C | 3 = 0x2BF.
        for (uint32_t table = 0; table < 4; ++table)
            for (uint32_t row = 0; row < 32; ++row)
                if (!upperExtDefined(table, row))
                    words.push_back((f & ~0x7FFu) | row << 6 | 0x3C | table);
    }
    return words;
}
std::vector<uint32_t> undefinedLowerWords() {
    std::vector<uint32_t> words;
    const uint32_t fill[] = {0x00000000u, 0x01FFFFC0u, 0x00A5A5C0u};
    for (uint32_t f : fill) {
        // The slot sits in the top seven bits. Slot 0x40 is passed over because it is a
        // dispatcher, and its undefined words come from the two loops below.
        for (uint32_t slot = 0; slot < 128; ++slot)
            if (!lowerDefined(slot) && slot != 0x40)
                words.push_back(slot << 25 | (f & 0x1FFFFFFu));
        // Stops before 0x3C, where the low six bits select an extended table instead of a sub
        // slot. Per fill the three loops give 99 + 55 + 92 = 246 words, 738 in all.
        for (uint32_t sub = 0; sub < 0x3C; ++sub)
            if (!subDefined(sub))
                words.push_back(0x40u << 25 | (f & 0x1FFFFC0u) | sub);
        for (uint32_t table = 0; table < 4; ++table)
            for (uint32_t row = 0; row < 32; ++row)
                if (!lowerExtDefined(table, row))
                    words.push_back(0x40u << 25 | (f & 0x1FFF800u) | row << 6 | 0x3C | table);
    }
    return words;
}

// Gives the registers distinct nonzero patterns, among them infinity and denormal bits, so that a
// stray write or a flushed value shows up. VF0 and VI0 are left alone, as they hold constants. The
// byte pattern in data memory repeats every 256 bytes.
void fillState(Rig& rig) {
    for (unsigned r = 1; r < 32; ++r)
        rig.setVfBits(r, 0x3F800000u + r, 0xC0000000u + r, 0x7F800000u, 0x00000001u + r);
    for (unsigned r = 1; r < 16; ++r)
        rig.b().VI[r].u = 0x1111u * r;
    rig.b().VI[vuQ].u = bits(3.0f);
    rig.b().VI[vuI].u = bits(5.0f);
    rig.b().ACC.u[0] = bits(7.0f);
    rig.b().newMac = 0x1234;
    rig.b().newStatus = 0x0FFF;
    rig.b().newClip = 0x00ABCDEF;
    for (unsigned i = 0; i < 0x1000; ++i)
        rig.data()[i] = static_cast<uint8_t>(i * 7);
}

TEST(VuDecoding, UndefinedWordsChangeNothing) {
    for (int unit = 0; unit < 2; ++unit) {
        SCOPED_TRACE(unit);
        Rig rig(unit);
        fillState(rig);
        const auto& handlers = vuHandlerTables(unit);
        const auto& analysers = vuAnalyserTables(unit);
        VuRegisterBlock before;
        std::vector<uint8_t> memoryBefore(sizeof(qnvu::memories));
        auto check = [&](uint32_t word, bool upper) {
            // The word is stored before the snapshot is taken, so that it is not itself seen as a
            // change.
            rig.b().instrWord = word;
            std::memcpy(&before, &rig.b(), sizeof(before));
            std::memcpy(memoryBefore.data(), &qnvu::memories, memoryBefore.size());
            VuOpRegisterUse use;
            // Filling the record with 0xA5 lets even an analyser that merely writes zeros be
            // noticed.
            std::memset(&use, 0xA5, sizeof(use));
            VuOpRegisterUse prepared = use;
            if (upper) {
                // Entry is through the first-level table, so extended words also pass through
                // their dispatcher before they reach the undefined routine.
                handlers.upper[word & 63]();
                analysers.upper[word & 63](&use);
            } else {
                handlers.lower[word >> 25]();
                analysers.lower[word >> 25](&use);
            }
            EXPECT_EQ(std::memcmp(&before, &rig.b(), sizeof(before)), 0) << std::hex << word;
            EXPECT_EQ(std::memcmp(memoryBefore.data(), &qnvu::memories, memoryBefore.size()), 0)
                << std::hex << word;
            EXPECT_EQ(std::memcmp(&use, &prepared, sizeof(use)), 0) << std::hex << word;
        };
        for (uint32_t word : undefinedUpperWords())
            check(word, true);
        for (uint32_t word : undefinedLowerWords())
            check(word, false);
    }
}

// The edge words, run as pairs through the engines: only the cycle count,
// TPC and the pipelines move.
TEST(VuDecoding, EdgeWordsRunAsNoOps) {
    struct Case {
        const char* name;
        Pair pair;
    };
    // A pair holds the lower word first and the upper word second; the half not under test is a
    // no-op.
    const Case cases[] = {
        {"upper 0x30", {nopLower(), 0x00000030u}},
        {"upper ext row 10 table 3", {nopLower(), 0x000002BFu}},
        {"upper ext row 12", {nopLower(), 0x0000033Cu}},
        {"upper ext row 31", {nopLower(), 0x01E007FFu}},
        {"lower 0x02", {0x02u << 25 | 0x1FFFFFF, nop()}},
        {"lower 0x07", {0x07u << 25, nop()}},
        {"lower 0x41", {0x41u << 25 | 0x12345, nop()}},
        {"lower 0x7F", {0xFFFFFFFFu, nop()}},
        {"sub 0x33", {0x40u << 25 | 0x33, nop()}},
        {"ext 0x3C row 0x11", {0x40u << 25 | 0x11 << 6 | 0x3C, nop()}},
    };
    for (int unit = 0; unit < 2; ++unit)
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Rig rig(unit);
            fillState(rig);
            VuRegisterBlock before;
            std::memcpy(&before, &rig.b(), sizeof(before));
            rig.run(std::vector<Pair>{c.pair} + ending());
            for (unsigned r = 0; r < 32; ++r)
                EXPECT_EQ(std::memcmp(&before.VF[r], &rig.b().VF[r], 16), 0) << r;
            // The three visible flag registers are left out because fillState sets only newMac,
            // newStatus and newClip, and a run may bring the visible ones into line with them.
            // Those three are compared below instead.
            for (unsigned r = 0; r < 24; ++r)
                if (r != vuStatus && r != vuMac && r != vuClip) {
                    EXPECT_EQ(before.VI[r].u, rig.b().VI[r].u) << r;
                }
            EXPECT_EQ(std::memcmp(&before.ACC, &rig.b().ACC, 16), 0);
            EXPECT_EQ(rig.b().newMac, before.newMac);
            EXPECT_EQ(rig.b().newStatus, before.newStatus);
            EXPECT_EQ(rig.b().newClip, before.newClip);
        }
}

TEST(VuDecoding, XgkickOnVu0IsItsDoNothingHandler) {
    Rig rig(0);
    rig.b().VI[1].u = 5;
    rig.run(std::vector<Pair>{{xgkick(1), nop()}} + ending());
    EXPECT_EQ(rig.b().kickPending, 0u);
    EXPECT_EQ(rig.control().VI[vuVpuStat].u & 0x1000, 0u);
    // VU1's block is looked at too, since a kick asked for on VU0 must not turn up there.
    EXPECT_EQ(qnvu::vu1Block.kickPending, 0u);
}

} // namespace
