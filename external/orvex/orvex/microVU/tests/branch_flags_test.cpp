// Branches on the recompiler against the Orvex interpreter: flags written
// before a branch and read after it (the successors must see each flag kind
// exactly where they read it within four pairs of its writer), and a branch
// in another branch's delay slot.

#include "vu_differential.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vuasm;

namespace {

struct FlagKind {
    const char* name;
    std::uint32_t writer; // upper instruction
    std::uint32_t reader; // lower instruction into VI1
};

TEST(BranchFlags, SuccessorsReadTheFlagsOfTheirCycle) {
    ASSERT_TRUE(vudiff::initOnce());
    const FlagKind kinds[] = {
        {"MAC", add(XYZW, 3, 1, 2), fmand(1, 2)},
        {"status", add(XYZW, 3, 1, 2), fsand(1, 0xFFF)},
        {"clip", clip(1, 2), fcget(1)},
    };
    struct Branch {
        const char* name;
        std::uint32_t lower;
    };
    // All four reach pair 5; IBNE falls through to pair 3 first.
    const Branch branches[] = {{"B", b(3)},
                               {"IBEQ taken", ibeq(0, 0, 3)},
                               {"IBNE not taken", ibne(0, 0, 3)},
                               {"JR", jr(5)}};
    int cases = 0;
    for (const FlagKind& k : kinds)
        for (const Branch& br : branches)
            for (int where = 0; where < 3; ++where)
                for (int gap = 0; gap < 6; ++gap) {
                    vudiff::Setup s;
                    s.vu = 1;
                    s.statusFlagHack = false;
                    s.setVf = true;
                    for (int c = 0; c < 4; ++c) {
                        s.vf[1].f[c] = c == 3 ? 5.0f : 1.0f;
                        s.vf[2].f[c] = c < 2 ? -1.0f : 2.0f;
                    }
                    s.vi[2] = 0xFFFF;
                    s.vi[5] = 5;
                    // The writer in the pair before the branch, the branch
                    // pair or its delay slot; the reader `gap` pairs into
                    // the successor.
                    std::vector<Pair> p(5, Pair{nopLower(), nop()});
                    p[where].upper = k.writer;
                    p[1].lower = br.lower;
                    for (int g = 0; g < gap; ++g)
                        p.push_back({nopLower(), nop()});
                    p.push_back({k.reader, nop()});
                    p.push_back({nopLower(), nop() | eBit});
                    p.push_back({nopLower(), nop()});
                    s.pairs = p;
                    const vudiff::Outcome ref = vudiff::run(s, false);
                    vudiff::Outcome rec = vudiff::run(s, true);
                    // The interpreter's FMAC pipeline drains after the end.
                    if (ref.cycles >= rec.cycles && ref.cycles <= rec.cycles + 3)
                        rec.cycles = ref.cycles;
                    const std::string name = std::string(k.name) + " " + br.name + " writer " +
                                             std::to_string(where) + " gap " + std::to_string(gap);
                    EXPECT_EQ(rec.vi[1], ref.vi[1]) << name;
                    EXPECT_EQ(vudiff::compare(rec, ref, 1), "") << name;
                    ++cases;
                }
    EXPECT_EQ(cases, 3 * 4 * 3 * 6);
}

// A branch in the delay slot of another: the pair at the outer branch's
// target runs once, then the inner branch's target. Pairs 2-15 and 16-23
// set bits of VI1 and VI2, so the path taken shows; a third branch at the
// outer target makes a branch in the inner one's delay slot in turn.
TEST(BranchFlags, BranchInABranchDelaySlot) {
    ASSERT_TRUE(vudiff::initOnce());
    struct Branch {
        const char* name;
        std::uint32_t lower;
    };
    // To pair 7 (JR: pair 8, from VI5).
    const Branch outers[] = {{"B", b(6)},
                             {"BAL", bal(8, 6)},
                             {"IBEQ taken", ibeq(0, 0, 6)},
                             {"IBNE not taken", ibne(0, 0, 6)},
                             {"IBGTZ taken", ibgtz(5, 6)},
                             {"JR", jr(5)}};
    // To pair 16 (JR and JALR: pair 18, from VI9).
    const Branch inners[] = {{"B", b(14)},
                             {"BAL", bal(7, 14)},
                             {"IBEQ taken", ibeq(0, 0, 14)},
                             {"IBNE not taken", ibne(0, 0, 14)},
                             {"IBLTZ taken", ibltz(6, 14)},
                             {"IBLEZ not taken", iblez(5, 14)},
                             {"JR", jr(9)},
                             {"JALR", jalr(7, 9)}};
    // At pair 7: nothing, or to pair 12.
    const Branch thirds[] = {{"", 0}, {"B", b(4)}, {"IBNE taken", ibne(5, 0, 4)}};
    int cases = 0;
    for (const Branch& o : outers)
        for (const Branch& in : inners)
            for (const Branch& t : thirds) {
                vudiff::Setup s;
                s.vu = 1;
                s.vi[5] = 8;
                s.vi[6] = 0x8000;
                s.vi[9] = 18;
                std::vector<Pair> p(24, Pair{nopLower(), nop()});
                for (int k = 2; k < 24; ++k)
                    p[k].lower = iaddiu(k < 16 ? 1 : 2, k < 16 ? 1 : 2, 1u << (k % 15));
                p[0].lower = o.lower;
                p[1].lower = in.lower;
                if (t.lower != 0)
                    p[7].lower = t.lower;
                p[21].upper = nop() | eBit;
                s.pairs = p;
                const std::string name =
                    std::string(in.name) + " in " + o.name +
                    (t.lower != 0 ? std::string(", ") + t.name + " at the target" : "");
                const vudiff::Outcome ref = vudiff::run(s, false);
                const vudiff::Outcome rec = vudiff::run(s, true);
                EXPECT_FALSE(qnvuVu1RunState()) << name;
                EXPECT_EQ(vudiff::compare(rec, ref, 1), "") << name;
                ++cases;
            }
    EXPECT_EQ(cases, 6 * 8 * 3);
}

} // namespace
