// The figure frame log on its own: the file's lines, the wait percentiles
// with the calls that did not block counted as zeros, the limits on stamps
// and blocks, and a file that cannot be written.

#include "fig_frame_log.h"

#include "file_contents.h"
#include "temp_folder.h"
#include "text_lines.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace veskar2;
using vu1_test::linesStartingWith;

TEST(FigFrameLog, TheFileHoldsStampsRecordsHelperRowsAndBlocksInThatOrder) {
    FigFrameLog log;
    log.setUp("unused", true);
    log.stampVsync(1000);
    log.stampVsync(2000);
    log.countCall();
    log.countCall();
    log.addBlockedWait(70);
    // The status printed comes from the second argument, not from the braces: both records pass 0
    // in the eighth place, yet the rows show 1 for done and 4 for notPublished. The seventh value
    // goes to the end of the row, after the ninth, so the second record's 2 and 0 come out as "0
    // 2".
    log.close({11, 12, 13, 14, 15, 4096, 1, 0, 1}, FigRecordStatus::done);
    log.close({21, 22, 23, 0, 0, 8, 2, 0, 0}, FigRecordStatus::notPublished);
    const std::vector<FigFrameLogEntry> rows = {{1, 100, 200, 0.25f, 0.5f, 1.0f, 0}};
    EXPECT_EQ(log.text(&rows),
              "# VX_FIG_SHADOW_FRAMELOG: V i ns | R push liveStart liveEnd replayStart replayEnd "
              "bytes status hashed | B block calls blocked p50 p99 max (ns)\n"
              "V 1 1000\n"
              "V 2 2000\n"
              "R 11 12 13 14 15 4096 1 1 1\n"
              "R 21 22 23 0 0 8 4 0 2\n"
              "H 1 100 200 0.250 0.500 1.000 0\n"
              "B 0 2 1 0 0 70\n"
              "B all 2 1 0 0 70\n");
    // Two calls with one wait of 70 sort as 0, 70. Both percentiles round their index down to 0,
    // so they read 0 while the maximum still shows the wait.
    EXPECT_EQ(log.syncLine(), "[figshadow] sync calls 2, blocked 1, wait p50 ns 0 p99 ns 0 max ns "
                              "70 (calls that did not block count as 0)");
}

TEST(FigFrameLog, PercentilesCountTheCallsThatDidNotBlockAsZeros) {
    struct Case {
        int calls;
        std::vector<std::uint64_t> waits;
        const char* line;
    };
    // The expected values fit an index of the fraction times (calls - 1), rounded down, into the
    // sorted waits with the zeros in front. Four calls give index 1 for p50 and 2 for p99, hence
    // 20 and 30. With 101 calls p99 is index 99, the first of the two nines after 99 zeros.
    const Case cases[] = {
        {10, {5000000}, "B 0 10 1 0 0 5000000"}, // index 8 of 10 is still a zero
        {4, {40, 10, 30, 20}, "B 0 4 4 20 30 40"},
        {3, {}, "B 0 3 0 0 0 0"},
        {1, {4500000000ull}, "B 0 1 1 4000000000 4000000000 4000000000"}, // capped
        {101, std::vector<std::uint64_t>(2, 9), "B 0 101 2 0 9 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FigFrameLog log;
        log.setUp("unused", false);
        for (int i = 0; i < c.calls; ++i)
            log.countCall();
        for (std::uint64_t w : c.waits)
            log.addBlockedWait(w);
        const std::vector<std::string> b = linesStartingWith(log.text(nullptr), "B 0 ");
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0], c.line);
    }
}

// A block covers 1000 stamps, so the number of stamps taken so far picks the block that a call is
// counted in.
TEST(FigFrameLog, KeepsSixtyThousandStampsAndNoWaitsPastBlock59) {
    FigFrameLog log;
    log.setUp("unused", false);
    for (std::uint64_t i = 0; i < 59000; ++i)
        log.stampVsync(i + 1);
    // After 59000 stamps this call falls in block 59, the last one kept.
    log.countCall();
    log.addBlockedWait(3);
    // Five stamps more than the log holds: they are dropped, and the call and wait that follow
    // belong to no block.
    for (std::uint64_t i = 59000; i < 60005; ++i)
        log.stampVsync(i + 1);
    log.countCall();
    log.addBlockedWait(4);
    const std::string text = log.text(nullptr);
    const std::vector<std::string> v = linesStartingWith(text, "V ");
    ASSERT_EQ(v.size(), 60000u);
    EXPECT_EQ(v.back(), "V 60000 60000");
    // Blocks 0 to 58 had stamps but no calls and so print no line. The total leaves out the
    // dropped call too, or it would read 2 calls and a maximum of 4.
    EXPECT_EQ(linesStartingWith(text, "B "),
              (std::vector<std::string>{"B 59 1 1 3 3 3", "B all 1 1 3 3 3"}));
    EXPECT_TRUE(linesStartingWith(text, "R ").empty());
    log.close({1, 2, 3, 4, 5, 6, 7, 0, 1}, FigRecordStatus::done);
    EXPECT_TRUE(log.records().empty()) << "no records without the shadow";
}

TEST(FigFrameLog, IsWrittenWholeOrNotAtAll) {
    vxtest::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    struct Case {
        std::filesystem::path path;
        bool written;
    };
    // A folder in the way: the file is written beside it and cannot be
    // renamed over it.
    const std::filesystem::path taken = folder.path() / "taken";
    // The file inside lets the end of the test see that the failed rename left the folder as it
    // was.
    vxtest::writeFile(taken / "keep", "x");
    const Case cases[] = {
        {folder.path() / "log.txt", true},
        {folder.path() / "missing" / "log.txt", false},
        {taken, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        FigFrameLog log;
        log.setUp(c.path.string(), true);
        log.stampVsync(7);
        log.countCall();
        std::ostringstream err;
        EXPECT_EQ(log.write(nullptr, err), c.written);
        EXPECT_FALSE(std::filesystem::exists(c.path.string() + ".part"));
        if (c.written) {
            EXPECT_EQ(vxtest::readFile(c.path), log.text(nullptr));
            EXPECT_EQ(err.str(), log.syncLine() + "\n");
        } else {
            // On failure this message stands alone: the sync line is reported only with a log that
            // was written.
            EXPECT_EQ(err.str(),
                      "[figshadow] cannot write the frame log " + c.path.string() + "\n");
        }
    }
    EXPECT_EQ(vxtest::readFile(taken / "keep"), "x");
}

// A write that fails halfway (here the file size limit) leaves neither the
// log nor its part behind, and says so.
TEST(FigFrameLog, AWriteThatFailsHalfwayLeavesNoFile) {
    vxtest::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::filesystem::path path = folder.path() / "log.txt";
    FigFrameLog log;
    log.setUp(path.string(), false);
    // Thirteen-digit stamps make lines of 18 to 21 bytes, about 41000 bytes in all, ten times the
    // limit set below.
    for (std::uint64_t i = 0; i < 2000; ++i)
        log.stampVsync(1000000000000ull + i);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
    // error that the log can handle.
    void (*before)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::ostringstream err;
    const bool written = log.write(nullptr, err);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal are put back before the checks, because both hold for the whole process and
    // would reach the test output and later tests.
    std::signal(SIGXFSZ, before);
    EXPECT_FALSE(written);
    EXPECT_EQ(err.str(), "[figshadow] cannot write the frame log " + path.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));
}

} // namespace
