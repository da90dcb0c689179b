// The flip counter on fed display-register sequences, with its exact lines.

#include "diagnostics_internal.h"
#include "veskar2/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veskar2 {
namespace {

// One vsync of the feed: the packets before it, then the display registers.
struct Vsync {
    // Sent on path 3 before the vsync, so they belong to the interval that this vsync ends.
    int packets;
    uint32_t pmode;
    uint32_t dispfb1;
    uint32_t dispfb2 = 0;
    int drops = 0; // dropped vsyncs after it
};

constexpr uint32_t kCircuit1 = 1;

class FlipCounter : public testing::Test {
protected:
    // The counter's state lives outside the fixture and would carry over between tests, while
    // gtest builds a new fixture, with zeroed glue counters, for each one.
    void SetUp() override { resetFlipCounterForTest(); }
    // Keeps a second tally in glue beside the counter's own, which the report compares as "match"
    // or "MISMATCH". The order is packets, display vsync, then drops; drops go to the counter but
    // do not raise glueVsyncs.
    void feed(const std::vector<Vsync>& feed) {
        for (const Vsync& v : feed) {
            for (int i = 0; i < v.packets; ++i) {
                flipCountPacket(3);
                ++glue[3];
            }
            flipCountDisplayVsync(v.pmode, v.dispfb1, v.dispfb2);
            ++glueVsyncs;
            for (int i = 0; i < v.drops; ++i) {
                flipCountVsync();
            }
        }
    }
    std::string report() { return flipCountReport(glueVsyncs, glue, 0); }

    // Indexed by path number, so element 0 stays unused.
    uint64_t glue[4] = {};
    uint64_t glueVsyncs = 0;
};

TEST_F(FlipCounter, TwoFlipsTwoVsyncsApartWithAnEmptyFirstInterval) {
    // Base 0, flip to 1 at vsync 2, nothing drawn in vsync 3, flip back at 4.
    feed({{1, kCircuit1, 0},
          {1, kCircuit1, 1},
          {0, kCircuit1, 1},
          {2, kCircuit1, 0},
          {1, kCircuit1, 0}});
    // The flip at 2 has first=0 because vsync 3 had no packets; the flip at 4 has first=1 from
    // vsync 5, and its gap is open because no flip follows. The path3 total is 1 + 1 + 0 + 2 + 1 =
    // 5.
    EXPECT_EQ(report(),
              "[flip] v=2 gap=2 first=0 drop_flip=0 drop_mid=0\n"
              "[flip] v=4 gap=open first=1 drop_flip=0 drop_mid=0\n"
              "[flipcount] vsync=5 flips=2 gap1=0 gap2=1 qfi_gap2=1 gap3p=0 open=1 qfi_all=1 "
              "first_hist=1/1/0/0 vsyncs=5 path1=0 path2=0 path3=5 drop_flip=0 drop_mid=0 "
              "drop_before=0 disp_off=0 disp_split=0\n"
              "[flipcount] final counter vsyncs=5 path1=0 path2=0 path3=5 | hook vsyncs=5 "
              "path1=0 path2=0 path3=5 | match | packets after the last vsync (not judged)=0 "
              "skipped_busy=0");
}

TEST_F(FlipCounter, AFlipOnTheLastVsyncIsExcluded) {
    feed({{0, kCircuit1, 0}, {0, kCircuit1, 0}, {0, kCircuit1, 5}});
    // Sent after the last vsync and added to both tallies, so the report still matches and lists
    // it separately.
    flipCountPacket(1);
    ++glue[1];
    const std::string text = report();
    EXPECT_NE(text.find("[flipcount] last flip at vsync 3 excluded: no vsync after it, its first "
                        "interval is not complete\n[flipcount] final counter"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" flips=0 gap1=0 gap2=0 qfi_gap2=0 gap3p=0 open=0 "), std::string::npos);
    EXPECT_EQ(text.find("[flip] "), std::string::npos);
    EXPECT_NE(text.find("| match | packets after the last vsync (not judged)=1 "),
              std::string::npos);
}

TEST_F(FlipCounter, DropsCountWhereTheyFall) {
    // A drop before any flip, one at the flip's vsync, two between flips.
    feed({{0, kCircuit1, 0, 0, 1},
          {3, kCircuit1, 1, 0, 1},
          {4, kCircuit1, 1, 0, 2},
          {1, kCircuit1, 0},
          {0, kCircuit1, 0}});
    const std::string text = report();
    // The flips at 2 and 4 give gap=2, and first=4 is the packets of vsync 3. The drop after vsync
    // 2 is drop_flip, the two after vsync 3 are drop_mid.
    EXPECT_NE(text.find("[flip] v=2 gap=2 first=4 drop_flip=1 drop_mid=2\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" drop_flip=1 drop_mid=2 drop_before=1 "), std::string::npos);
}

TEST_F(FlipCounter, ADropBeforeAnyFlipCountsOnlyThere) {
    // The base never changes, so there is no flip to charge the three drops to.
    feed({{0, kCircuit1, 0, 0, 3}, {0, kCircuit1, 0}});
    EXPECT_NE(report().find(" drop_flip=0 drop_mid=0 drop_before=3 disp_off=0 disp_split=0\n"),
              std::string::npos);
}

TEST_F(FlipCounter, DisplaySources) {
    // Both circuits on one base are that base; on different bases split;
    // neither is off; circuit 2 alone is its own base.
    feed({{0, 3, 7, 7}, {0, 3, 7, 7}, {0, 3, 7, 8}, {0, 0, 7, 7}, {0, 2, 0, 9}, {0, 2, 0, 9}});
    const std::string text = report();
    // A search from the end limited to position 0 matches only at the start, so these must be the
    // first two lines. Vsync 2 has no line of its own, as both circuits still show base 7.
    EXPECT_EQ(text.rfind("[flipdisp] v=3 disp=split\n[flipdisp] v=4 disp=off\n", 0), 0u) << text;
    EXPECT_NE(text.find(" disp_off=1 disp_split=1\n"), std::string::npos);
    // Flips at 3 (to split), 4 (to off) and 5 (to base 9).
    EXPECT_NE(text.find("[flip] v=3 gap=1 first=0 "), std::string::npos);
    EXPECT_NE(text.find("[flip] v=4 gap=1 first=0 "), std::string::npos);
    EXPECT_NE(text.find("[flip] v=5 gap=open first=0 "), std::string::npos);
    // The gaps from 3 to 4 and from 4 to 5 are one vsync each; the third flip stays open and is
    // not in gap1.
    EXPECT_NE(text.find(" flips=3 gap1=2 "), std::string::npos);
}

TEST_F(FlipCounter, AFirstIntervalFillsItsHistogramBucket) {
    // Packet counts on both sides of each limit: the buckets are 0, 1 to 99, 100 to 9999, and
    // 10000 or more.
    const struct {
        int packets;
        const char* hist;
    } cases[] = {{0, "1/0/0/0"},   {1, "0/1/0/0"},    {99, "0/1/0/0"},
                 {100, "0/0/1/0"}, {9999, "0/0/1/0"}, {10000, "0/0/0/1"}};
    for (const auto& c : cases) {
        // SetUp runs once per test, not per case, so the counter and the glue tally are cleared by
        // hand here.
        resetFlipCounterForTest();
        glue[3] = 0;
        glueVsyncs = 0;
        // The flip is at vsync 2 and the packets fall in vsync 3, its first interval; the fourth
        // vsync adds none.
        feed({{0, kCircuit1, 0}, {0, kCircuit1, 1}, {c.packets, kCircuit1, 1}, {0, kCircuit1, 1}});
        EXPECT_NE(report().find(std::string(" first_hist=") + c.hist + " "), std::string::npos)
            << c.packets;
    }
}

TEST_F(FlipCounter, ASecondReportIsEmptyAndDifferentCountersMismatch) {
    feed({{2, kCircuit1, 0}, {0, kCircuit1, 0}});
    // Differs from the feed on purpose: one path 3 packet against two, and 3 vsyncs below against
    // 2. The 4 passed last comes back as skipped_busy.
    const uint64_t glueSays[4] = {0, 0, 0, 1};
    const std::string first = flipCountReport(3, glueSays, 4);
    EXPECT_NE(first.find("[flipcount] final counter vsyncs=2 path1=0 path2=0 path3=2 | hook "
                         "vsyncs=3 path1=0 path2=0 path3=1 | MISMATCH | packets after the last "
                         "vsync (not judged)=0 skipped_busy=4"),
              std::string::npos)
        << first;
    // The same arguments now give nothing, so the final report is produced once until a reset.
    EXPECT_EQ(flipCountReport(3, glueSays, 4), "");
}

TEST_F(FlipCounter, PendingLinesArePrintedOnce) {
    feed({{0, kCircuit1, 0}, {0, kCircuit1, 1}, {0, kCircuit1, 1}, {0, 0, 0}});
    const std::string first = flipCountText(4);
    EXPECT_NE(first.find("[flip] v=2 gap=2 "), std::string::npos) << first;
    EXPECT_NE(first.find("[flipdisp] v=4 disp=off\n"), std::string::npos);
    // The flip and display lines are gone, but the running totals are printed again, so this text
    // must begin with them.
    const std::string second = flipCountText(4);
    EXPECT_EQ(second.rfind("[flipcount] vsync=4 flips=1 ", 0), 0u) << second;
}

} // namespace
} // namespace veskar2
