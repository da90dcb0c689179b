/*
 * Checks the lines that the performance log prints for frames, stalls, CPU cores and whole
 * intervals, and the early reading of the diagnostics setting. The fixture installs a fake clock
 * and fake counters, so a frame lasts exactly as long as the test says, however slow the machine
 * is. Tests move that clock between beginFrame and endFrame and compare the text caught from
 * standard error. The remaining tests need no fixture: one compares the core list with lscpu, the
 * others pass hand-made input to functions that return their result.
 */
#include "veskar2/perf_report.h"
#include "veskar2/perf_stats.h"

#include "runtime/kernel/ee_scheduler.h"
#include "runtime/memory/switches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace veskar2 {
namespace {

constexpr std::uint64_t kMs = 1000000;

// In nanoseconds. Atomic because the stall reporter's thread reads it while the test's thread
// advances it. SetUp does not wind it back, so tests may rely on differences only.
std::atomic<std::uint64_t> fakeClock{1000 * kMs};
PerfCounterSnapshot fakeCounters;

PerfCounterSnapshot readFake() {
    PerfCounterSnapshot s = fakeCounters;
    // Slot 0 holds the time, so the counters and the perf clock agree on how long a frame took.
    s.value[0] = fakeClock.load();
    return s;
}

// Reads of the clock by threads other than the test's own (the stall
// reporter's looks), counted once the value is taken.
std::thread::id testThread;
std::atomic<std::uint64_t> otherReads{0};

std::uint64_t fakeNow() {
    const std::uint64_t now = fakeClock.load();
    if (std::this_thread::get_id() != testThread) {
        otherReads.fetch_add(1);
    }
    return now;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The tag of each line, "[perf:slow]" and so on.
std::vector<std::string> tagsOf(const std::string& text) {
    std::vector<std::string> tags;
    for (const std::string& line : linesOf(text)) {
        // A line without a space is kept whole, since find then gives npos.
        tags.push_back(line.substr(0, line.find(' ')));
    }
    return tags;
}

class PerfStats : public ::testing::Test {
protected:
    void SetUp() override {
        MemorySwitches switches;
        switches.memoryPerfLog = true;
        setMemorySwitches(switches);
        ASSERT_TRUE(perfLogEnabled());
        setPerfCounterReader(&readFake);
        // Set before fakeNow is installed, so that the test's own reads are not counted in
        // otherReads.
        testThread = std::this_thread::get_id();
        setPerfClock(&fakeNow);
        fakeCounters = {};
        // Printing the line also starts a new interval, so this discarded call sets the counts
        // back to zero.
        perfFrameLine(); // earlier frames of the process
    }
    void TearDown() override {
        setPerfCounterReader(nullptr);
        setPerfClock(nullptr);
        setMemorySwitches(MemorySwitches{});
    }

    // One frame of `wall` ns; returns what it printed.
    std::string frame(std::uint64_t wall, std::uint64_t blocked = 0, std::uint64_t gameCpu = 0) {
        ::testing::internal::CaptureStderr();
        PerfFrameStats::beginFrame();
        // The frame number is nonzero only between beginFrame and endFrame; 0 means that no frame
        // is open.
        EXPECT_NE(currentGameFrame(), 0u);
        fakeClock += wall;
        fakeCounters.value[1] += blocked;
        fakeCounters.value[15] += gameCpu;
        PerfFrameStats::endFrame();
        EXPECT_EQ(currentGameFrame(), 0u);
        return ::testing::internal::GetCapturedStderr();
    }
};

// The 33.3 limit is inclusive: 33300000 ns lands in the 33.3 bucket and prints nothing, while
// 33310000 ns lands in the 36 bucket and is late.
TEST_F(PerfStats, FramesInTheirBucketsWithTheirLines) {
    struct Case {
        const char* name;
        std::uint64_t wall;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {"20 ms", 20 * kMs, {}},
        {"33.3 ms: busy, not late", 33300000, {}},
        {"33.31 ms: late", 33310000, {"[perf:slow]"}},
        {"45 ms", 45 * kMs, {"[perf:slow]", "[stall:end]"}},
        {"70 ms", 70 * kMs, {"[perf:slow]", "[perf:hitch]", "[stall:end]"}},
        {"100.5 ms", 100500000, {"[perf:slow]", "[perf:hitch]", "[stall:end]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole lists are compared, so an extra line or a changed order fails too.
        EXPECT_EQ(tagsOf(frame(c.wall)), c.tags);
    }
    const std::string line = perfFrameLine();
    // The average covers the late frames alone: (33.31 + 45 + 70 + 100.5) / 4 = 62.2. Over all six
    // frames it would be about 50.4.
    EXPECT_EQ(line.rfind("[perf:frame] frames=6 ms<=20/25/30/33.3/36/40/50/66.7/100/more="
                         "1/0/0/1/1/0/1/0/1/1 | late=4 avg_ms wall=62.2 ",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find("| worst wall=100.5 "), std::string::npos) << line;
    // Counts the 33.3 ms frame alone: it is above 25 ms but not late, and the four late frames are
    // left out.
    EXPECT_NE(line.find("| busy25=1 "), std::string::npos) << line;

    // An interval without frames must print zeros, although its averages and ratios have nothing
    // to divide by.
    const std::string again = perfFrameLine();
    EXPECT_EQ(again.rfind("[perf:frame] frames=0 ms<=20/25/30/33.3/36/40/50/66.7/100/more="
                          "0/0/0/0/0/0/0/0/0/0 | late=0 avg_ms wall=0.0 blocked=0.0",
                          0),
              0u)
        << again;
    EXPECT_NE(again.find("busy25=0 cpu/wall=0% waits_ms=0.0 ns_per_cyc=0.00"), std::string::npos);
}

TEST_F(PerfStats, UnaccountedTimeCanBeNegative) {
    const std::string out = frame(40 * kMs, 30 * kMs, 20 * kMs);
    EXPECT_NE(out.find(" game_ms=20.0 "), std::string::npos) << out;
    // 40 ms of wall time less 30 blocked and 20 of game CPU gives -10. The subtraction has to be
    // signed, or the result would wrap to a huge number.
    EXPECT_NE(out.find(" unaccounted_ms=-10.0 "), std::string::npos) << out;
    // A frame of exactly 40 ms already counts as a stall.
    EXPECT_NE(out.find("[stall:end] frame="), std::string::npos);
    EXPECT_NE(out.find(" blocked=30.0 "), std::string::npos) << out;
}

TEST_F(PerfStats, StallReporterPrintsAt40And80Ms) {
    ::testing::internal::CaptureStderr();
    startStallReport(nullptr);
    // Until the reporter has finished a look that read the clock as it is
    // now: the first read counted after this point may have taken the value
    // before it, the second began after it, and the third begins once that
    // look is done.
    const auto settle = [] {
        const std::uint64_t seen = otherReads.load();
        while (otherReads.load() < seen + 3) {
            // Real time passes here but the fake clock stands still, so the wait adds nothing to
            // the frame.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    PerfFrameStats::beginFrame();
    // Kept now because the number reads 0 once the frame has ended.
    const std::uint64_t first = currentGameFrame();
    fakeClock += 45 * kMs;
    settle();
    // The frame is now at 90 ms, past the second mark. The lines give the time of the look, 45 and
    // 90, not the marks 40 and 80.
    fakeClock += 45 * kMs;
    settle();
    PerfFrameStats::endFrame();
    PerfFrameStats::beginFrame();
    // 30 ms stays under the first mark, so this frame must add no line. Time carried over from the
    // frame before would show up as a third stall.
    fakeClock += 30 * kMs;
    settle();
    PerfFrameStats::endFrame();
    stopStallReport();
    const std::vector<std::string> lines = linesOf(::testing::internal::GetCapturedStderr());
    std::vector<std::string> stalls;
    for (const std::string& line : lines) {
        // The space after the bracket keeps out the "[stall:end]" line of the 90 ms frame.
        if (line.rfind("[stall] ", 0) == 0) {
            stalls.push_back(line);
        }
    }
    ASSERT_EQ(stalls.size(), 2u) << ::testing::PrintToString(lines);
    const std::string frameText = "[stall] frame=" + std::to_string(first);
    EXPECT_EQ(stalls[0].rfind(frameText + " at_ms=45 vsync=0 blocked_ms=0 cd_reads=0", 0), 0u)
        << stalls[0];
    EXPECT_EQ(stalls[1].rfind(frameText + " at_ms=90 ", 0), 0u) << stalls[1];
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("[perf:cores] physical cores (logical cpus): {", 0), 0u);
}

TEST(PerfCores, MatchesLscpu) {
    std::FILE* pipe = ::popen("lscpu -p=CPU,CORE,SOCKET 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    std::map<std::pair<int, int>, std::vector<int>> byCore;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        int cpu = 0;
        int core = 0;
        int socket = 0;
        // Skips the header lines, which lscpu starts with '#', and lines without three numbers.
        if (buffer[0] != '#' && std::sscanf(buffer, "%d,%d,%d", &cpu, &core, &socket) == 3) {
            byCore[{socket, core}].push_back(cpu);
        }
    }
    ::pclose(pipe);
    // popen succeeds even when lscpu is missing, because the shell itself starts; the empty map is
    // what reveals it.
    ASSERT_FALSE(byCore.empty()) << "lscpu is needed (util-linux)";
    std::map<int, std::string> sets;
    for (auto& [core, cpus] : byCore) {
        std::sort(cpus.begin(), cpus.end());
        std::string set = " {";
        for (std::size_t i = 0; i < cpus.size(); ++i) {
            if (i)
                set += ',';
            set += std::to_string(cpus[i]);
        }
        // Keyed by each core's lowest cpu, which sets the order of the output. Cores with cpus 0
        // and 8, and 1 and 9, give " {0,8} {1,9}".
        sets[cpus.front()] = set + "}";
    }
    std::string expected = "[perf:cores] physical cores (logical cpus):";
    for (const auto& [first, set] : sets) {
        expected += set;
    }
    EXPECT_EQ(perfCoresLine(), expected);
}

// The first line that starts with the name, after any blanks, and has a '=' decides: "off" then
// "on" stays off, while a bare "diagnostics" is passed over. An empty value means off.
TEST(DiagnosticsSetting, EarlyReaderOfTheSettingsFile) {
    const struct {
        const char* text;
        bool on;
    } cases[] = {
        {"diagnostics = on\n", true},
        {"  diagnostics = true\n", true},
        {"\tdiagnostics=1\n", true},
        {"diagnostics = off\n", false},
        {"diagnostics = off\ndiagnostics = on\n", false},
        {"# diagnostics = on\n", false},
        {"diagnostics\ndiagnostics = on\n", true},
        {"volume = 100\n", false},
        {"diagnostics =\n", false},
        {"diagnostics_extra = on\n", true},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(diagnosticsOnInSettings(in), c.on) << c.text;
    }
}

TEST(PerfReport, AnIntervalWithoutVblanksOrFrames) {
    PerfReportSnapshot p;
    PerfReportSnapshot c;
    p.value[0] = 1000;
    // Five seconds later with no other counter moved, so every rate and share has to come out as
    // zero.
    c.value[0] = 1000 + 5000000000ull;
    const std::string text = perfReportText(p, c);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0].rfind("[perf:ee] vsync=0 guest_vps=0.0 game_fps=0.0 ee_mhz=0.0 "
                             "caught_up=0% | iop=0.0% dma=0.0%",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("[perf:late] vsync=0 reanchored=0 max_late_ms=0.0 idle=0.0%", 0), 0u);
    EXPECT_EQ(lines[2].rfind("[perf:sync] vsync=0 vu1_mem/s=0", 0), 0u);

    // Over the 5 s, 300 vblanks give 60.0 a second and 150 game frames give 30.0.
    c.value[3] = 300;
    c.value[4] = 150;
    c.value[1] = 1474560000; // 294.912 MHz for 5 s
    // A tenth of slot 1, hence caught_up=10%.
    c.value[2] = 147456000;
    c.value[13] = 12500000;
    const std::string busy = perfReportText(p, c);
    EXPECT_NE(busy.find("vsync=300 guest_vps=60.0 game_fps=30.0 ee_mhz=294.9 caught_up=10%"),
              std::string::npos)
        << busy;
    EXPECT_NE(busy.find("max_late_ms=12.5"), std::string::npos);
    // Two equal snapshots span no time, so there is no report at all.
    EXPECT_EQ(perfReportText(c, c), "");
}

} // namespace
} // namespace veskar2
