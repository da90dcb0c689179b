// The renderer statistics with PLEXO_GS_STATS set and the clock in the
// test's hand: the nesting of timed sections and the six groups of
// "[gsstats]" lines.

#include "raster_scenes.h"
#include "std_regex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace veskar2;
using namespace raster_scenes;

// Before anything reads the flag.
const bool statsOn = [] {
    // The last argument of 1 replaces a value already in the environment. The lambda runs while
    // the namespace-scope constant is initialized, ahead of the test bodies.
    setenv("PLEXO_GS_STATS", "1", 1);
    return true;
}();

// Time in nanoseconds, shared by both tests. It is moved by hand, so elapsed times are exact and
// no test has to sleep.
uint64_t fakeNow = 0;
uint64_t fakeClock() {
    return fakeNow;
}

// getline drops the line ends and yields nothing after a final one, so the size of the result is
// the number of lines written.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(GsStats, TimedSectionsAndTheSixGroupsOfLines) {
    ASSERT_TRUE(statsOn);
    setGsStatsClock(&fakeClock);
    ASSERT_TRUE(gsStatsEnabled());
    GSStatsCounters& c = gsStats();
    fakeNow = 1'000'000'000;
    c.lastReport = fakeNow;
    // Clear whatever construction counted.
    reportGsStats();

    // A 3 ms command holding a 2 ms serial batch.
    {
        GsTimeScope command(gs::timeSubmitOther);
        fakeNow += 500'000;
        {
            GsTimeScope batch(gs::timeSerialBatch);
            fakeNow += 2'000'000;
        }
        fakeNow += 500'000;
    }
    // The outer scope spans 0.5 + 2 + 0.5 = 3 ms. Time in a nested scope is charged to that scope
    // alone, so the outer one keeps 3 - 2 = 1 ms and nothing is counted twice.
    EXPECT_EQ(c.threadTime[gs::timeSerialBatch].load(), 2'000'000u);
    EXPECT_EQ(c.threadTime[gs::timeSubmitOther].load(), 1'000'000u);

    // Twenty small sprites and one large one through a synchronous backend.
    std::vector<uint8_t> vram = startImage();
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(vram.data(), gs::localMemoryBytes, priv);
    Stream s;
    defaultState(s);
    for (int i = 0; i < 20; ++i) {
        s.prim(6);
        s.rgba(1, 2, 3, 0x80).xyz(float(i), 0, 1);
        s.rgba(1, 2, 3, 0x80).xyz(float(i + 4), 4, 1);
    }
    s.prim(6);
    s.rgba(1, 2, 3, 0x80).xyz(0, 8, 1);
    s.rgba(1, 2, 3, 0x80).xyz(200, 200, 1);
    s.flush();
    gs.processGifPacket(s.bytes.data(), uint32_t(s.bytes.size()));
    gs.backend()->waitIdle(0);
    EXPECT_EQ(c.primitives[6].load(), 21u);

    // Under five seconds: nothing written, nothing reset.
    fakeNow += 2'000'000'000;
    testing::internal::CaptureStderr();
    reportGsStats();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(c.primitives[6].load(), 21u);

    // Read before the report, which resets the counters; the expected rate is worked out from it
    // below.
    const uint64_t written = c.pixelCounts[2].load();
    // 3,000,000 records over ten seconds give 0.30 million a second.
    c.undoRecords = 3'000'000;
    fakeNow += 8'000'000'000; // ten seconds since the last report: r = 0.1
    testing::internal::CaptureStderr();
    reportGsStats();
    const std::vector<std::string> out = lines(testing::internal::GetCapturedStderr());
    // Six groups make eight lines because the batches group has one line each for tracked,
    // untracked and serial.
    ASSERT_EQ(out.size(), 8u);
    // 21 sprites at r = 0.1 are 2.1 a second, shown as 2.
    EXPECT_EQ(out[0], "[gsstats] prims/s point=0 line=0 tri=0 tristrip=0 trifan=0 sprite=2 "
                      "textured=0 alone=0");
    EXPECT_EQ(out[1], "[gsstats] batches tracked/s=0.0 prims/batch=0.0 boxpx/batch=0");
    EXPECT_TRUE(std::regex_match(
        out[2],
        std::regex(
            R"(\[gsstats\] batches untracked/s=[0-9]+\.[0-9] prims/batch=[0-9]+\.[0-9] boxpx/batch=[0-9]+)")))
        << out[2];
    EXPECT_TRUE(std::regex_match(
        out[3],
        std::regex(
            R"(\[gsstats\] batches serial/s=[0-9]+\.[0-9] prims/batch=[0-9]+\.[0-9] boxpx/batch=[0-9]+)")))
        << out[3];
    EXPECT_TRUE(
        std::regex_match(out[4], std::regex(R"(\[gsstats\] flushes/s( [a-zA-Z]+=[0-9]+)*)")))
        << out[4];
    EXPECT_EQ(out[5], "[gsstats] tracked starts/s self=0.0 cross=0.0; last: fbp=0 fpsm=0x0 zbp=0 "
                      "zpsm=0x0 tbp0=0 tpsm=0x0 prim=0");
    char mpx[64];
    std::snprintf(mpx, sizeof mpx, "written=%.2f", double(written) * 0.1 * 1e-6);
    EXPECT_NE(out[6].find(mpx), std::string::npos) << out[6];
    EXPECT_NE(out[6].find(" undo=0.30"), std::string::npos) << out[6];
    EXPECT_TRUE(std::regex_match(
        out[6],
        std::regex(
            R"(\[gsstats\] Mpx/s box=[0-9.]+ inside=[0-9.]+ written=[0-9.]+ texsamples=[0-9.]+ bigbox=[0-9.]+ biginside=[0-9.]+ undo=[0-9.]+)")))
        << out[6];
    EXPECT_TRUE(std::regex_match(
        out[7], std::regex(R"(\[gsstats\] gs-thread time( [a-zA-Z]+=[0-9]+\.[0-9]%){12})")))
        << out[7];
    // The clock stands still while the backend draws, so the 2 ms of the nested scope is all there
    // is: 0.02 percent of ten seconds.
    EXPECT_NE(out[7].find(" serialBatch=0.0%"), std::string::npos) << out[7];
    // Counters start again from zero.
    EXPECT_EQ(c.primitives[6].load(), 0u);
    setGsStatsClock(nullptr);
}

TEST(GsStats, OnlyClutAndFullFlushesListFullFirst) {
    setGsStatsClock(&fakeClock);
    GSStatsCounters& c = gsStats();
    // Far past the five-second limit, so this first report clears what earlier tests counted and
    // the rates below rest on the next ten seconds alone.
    fakeNow += 100'000'000'000;
    reportGsStats();
    c.flushes[gs::flushClut] = 30;
    c.flushes[gs::flushFull] = 15;
    fakeNow += 10'000'000'000;
    testing::internal::CaptureStderr();
    reportGsStats();
    const std::vector<std::string> out = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(out.size(), 8u);
    // 30 / 10 = 3 and 15 / 10 = 1.5, shown as 1, so these rates are cut and not rounded. Reasons
    // with a zero count are left out.
    EXPECT_EQ(out[4], "[gsstats] flushes/s full=1 clut=3");
    setGsStatsClock(nullptr);
}

} // namespace
