// The wait split's job accounting on times of the test's own: periods split
// by the gap between jobs, positions counted from the last shadow replay, the
// periods that blocked the game thread moved into crit, and the kick-hash
// chunk rule.

#include "wait_split.h"

#include "text_lines.h"

#include <gtest/gtest.h>

namespace {

using namespace veskar2;
using vu1_test::linesStartingWith;

constexpr std::uint64_t kUs = 1000;

// A job of `length` ns starting at `start`, with the readings' counters
// moved by the given kicks and hashed bytes.
void job(WaitSplit& w, std::uint64_t start, std::uint64_t length, bool captured = false,
         std::uint64_t kicks = 0, std::uint64_t hashed = 0) {
    static WaitSplit::Reading r;
    w.beforeJob(start, r);
    r.kicks += kicks;
    r.hashBytes += hashed;
    r.programs += 1;
    w.afterJob(start + length, r, {100, captured, 7, 3});
}

TEST(WaitSplit, ReplaySideSumsAndTheMemoLine) {
    WaitSplit w;
    EXPECT_EQ(w.replaySideLine(), "[waitsplit] replay side: touched 0 kick_bytes_copied 0 "
                                  "hash_bytes 0 created 0 code_bytes 0 pre_ns 0 send_ns 0 "
                                  "exit_ns 0\n");
    WaitSplit::Reading before, after;
    before.created = 3;
    before.codeBytes = 1000;
    after.created = 5;
    after.codeBytes = 1600;
    w.addReplaySide({true, 320, 324, 10, 20, 30}, before, after);
    // A replay that loaded nothing, during which the code cache was reset.
    w.addReplaySide({false, 0, 0, 7, 0, 0}, after, before);
    EXPECT_EQ(w.replaySideLine(), "[waitsplit] replay side: touched 1 kick_bytes_copied 320 "
                                  "hash_bytes 324 created 2 code_bytes 600 pre_ns 17 send_ns 20 "
                                  "exit_ns 30\n");
    EXPECT_EQ(WaitSplit::memoLine({9, 5, 1, 3, 12, 4000, 7, 65536}),
              "[waitsplit] jit memo: switches 9 hits 5 stale 1 new 3 restored 12 cycles 4000; "
              "programs created 7 cache bytes 65536\n");
}

TEST(WaitSplit, JobsFortyMicrosecondsApartShareAPeriodSixtyApartDoNot) {
    WaitSplit w;
    job(w, 1000 * kUs, 10 * kUs);
    job(w, 1050 * kUs, 10 * kUs); // 40 µs after the last end
    EXPECT_EQ(w.periods(), 1u);
    job(w, 1120 * kUs, 10 * kUs); // 60 µs after
    EXPECT_EQ(w.periods(), 2u);
    EXPECT_EQ(w.cells()[0][0][WaitSplit::jobs], 3u) << "before any replay: bucket none";
}

TEST(WaitSplit, PositionsCountFromTheLastReplay) {
    WaitSplit w;
    job(w, 1000 * kUs, kUs);
    w.noteReplay();
    std::uint64_t t = 2000 * kUs;
    for (int i = 0; i < 10; ++i, t += 2 * kUs)
        job(w, t, kUs, i % 2 == 0);
    const auto& c = w.cells();
    EXPECT_EQ(c[0][0][WaitSplit::jobs], 1u);
    EXPECT_EQ(c[1][1][WaitSplit::jobs], 1u) << "position 1";
    EXPECT_EQ(c[0][2][WaitSplit::jobs], 1u);
    EXPECT_EQ(c[1][3][WaitSplit::jobs], 1u);
    EXPECT_EQ(c[0][4][WaitSplit::jobs] + c[1][4][WaitSplit::jobs], 4u) << "positions 4-7";
    EXPECT_EQ(c[0][5][WaitSplit::jobs] + c[1][5][WaitSplit::jobs], 3u) << "positions 8 to 10";
    EXPECT_EQ(c[1][1][WaitSplit::captureNs], 7u);
    EXPECT_EQ(c[0][2][WaitSplit::captureNs], 0u) << "only captured jobs carry the capture";
}

TEST(WaitSplit, TheFirstBlockedJobMovesThePeriodIntoCrit) {
    WaitSplit w;
    job(w, 1000 * kUs, 10 * kUs);
    job(w, 1020 * kUs, 10 * kUs);
    EXPECT_EQ(w.critBanks(), 0u);
    EXPECT_EQ(w.crit()[0][0][WaitSplit::jobs], 0u) << "no wait, no crit";
    // The game thread blocks from 1045 µs; the job runs 1040 to 1060 µs.
    w.blockedSince()->store(1045 * kUs);
    job(w, 1040 * kUs, 20 * kUs);
    w.blockedSince()->store(0);
    EXPECT_EQ(w.critBanks(), 1u);
    EXPECT_EQ(w.crit()[0][0][WaitSplit::jobs], 3u);
    EXPECT_EQ(w.crit()[0][0][WaitSplit::blockedNs], 15 * kUs);
    EXPECT_EQ(w.blockedTotal(), 15 * kUs);
    job(w, 1070 * kUs, 10 * kUs);
    EXPECT_EQ(w.crit()[0][0][WaitSplit::jobs], 3u) << "the next period starts empty";
    const std::string report = w.reportLines();
    EXPECT_EQ(
        linesStartingWith(report, "[waitsplit] crit captured 0 pos none: jobs 3 bytes 300 ").size(),
        1u)
        << report;
    EXPECT_EQ(linesStartingWith(report, "[waitsplit] periods 1 crit_banks 1 code_resets 0").size(),
              1u);
}

TEST(WaitSplit, TheKickHashChunkIsTheHashedBytesPerKickOr4096) {
    WaitSplit none;
    job(none, 1000 * kUs, kUs, false, 5, 500);
    EXPECT_EQ(none.kickHashChunk(), 4096u) << "no captured kicks";
    WaitSplit some;
    job(some, 1000 * kUs, kUs, true, 4, 4 * 260);
    EXPECT_EQ(some.kickHashChunk(), 256u);
    WaitSplit small;
    job(small, 1000 * kUs, kUs, true, 4, 4 * 19);
    EXPECT_EQ(small.kickHashChunk(), 4096u);
    const std::string line = WaitSplit::kickHashLine(4096);
    EXPECT_EQ(line.rfind("[waitsplit] fnv chunk 4096 ps/byte median ", 0), 0u) << line;
}

} // namespace
