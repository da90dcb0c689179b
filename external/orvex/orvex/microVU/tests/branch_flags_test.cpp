// Flags written before a branch and read after it, on the recompiler
// against the Orvex interpreter: the branch's successors must see each
// flag kind exactly where they read it within four pairs of its writer.

#include "vu_differential.h"

#include <gtest/gtest.h>

#include <string>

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
    const Branch branches[] = {
        {"B", b(3)}, {"IBEQ taken", ibeq(0, 0, 3)}, {"IBNE not taken", ibne(0, 0, 3)},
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
                                             std::to_string(where) + " gap " +
                                             std::to_string(gap);
                    EXPECT_EQ(rec.vi[1], ref.vi[1]) << name;
                    EXPECT_EQ(vudiff::compare(rec, ref, 1), "") << name;
                    ++cases;
                }
    EXPECT_EQ(cases, 3 * 4 * 3 * 6);
}

} // namespace
