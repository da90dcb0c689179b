// The frame hub opens and closes the frames of the frame-timing statistics:
// a frame runs from the main loop's poll that finds the game free to the
// first poll after it that finds it busy; polls from other call sites and
// the later busy polls of the same frame change nothing.

#include "veskar2/game_patches.h"
#include "veskar2/perf_stats.h"

#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/ee_scheduler.h"
#include "runtime/memory/switches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMs = 1000000;
constexpr std::uint32_t gp = 0x00C08000;
constexpr std::uint32_t elsewhere = 0x120040;

std::uint64_t fakeClock = 1000 * kMs;

veskar2::PerfCounterSnapshot readFake() {
    veskar2::PerfCounterSnapshot s;
    s.value[0] = fakeClock;
    return s;
}

class FrameHubStats : public testing::Test {
protected:
    void SetUp() override {
        veskar2::MemorySwitches switches;
        switches.memoryPerfLog = true;
        veskar2::setMemorySwitches(switches);
        ASSERT_TRUE(veskar2::perfLogEnabled());
        veskar2::setPerfCounterReader(&readFake);
        veskar2::setPerfClock([] { return fakeClock; });
        veskar2::resetGamePatchesForTest();
        veskar2::setIdleSkip(false);
        rdram.assign(0x2000000, 0);
        ctx = R5900Context{};
        ctx.gpr[PS2_GP].u64[0] = gp;
        veskar2::perfFrameLine(); // frames of earlier tests
    }
    void TearDown() override {
        veskar2::setPerfCounterReader(nullptr);
        veskar2::setPerfClock(nullptr);
        veskar2::setMemorySwitches(veskar2::MemorySwitches{});
        veskar2::resetGamePatchesForTest();
    }

    // One poll `ms` after the previous one, from the main loop or elsewhere.
    void poll(std::uint32_t busy, std::uint64_t ms, std::uint32_t site = mainLoop) {
        fakeClock += ms * kMs;
        std::memcpy(&rdram[gp - 0x6B60], &busy, 4);
        ctx.gpr[PS2_RA].u64[0] = site;
        veskar2::frameBusyGetter(rdram.data(), &ctx, nullptr);
    }

    static constexpr std::uint32_t mainLoop = veskar2::patch_address::mainLoopReturn;
    std::vector<std::uint8_t> rdram;
    R5900Context ctx{};
};

TEST_F(FrameHubStats, AFrameRunsFromItsStartToTheFirstBusyPoll) {
    poll(0, 0);
    const std::uint64_t first = veskar2::currentGameFrame();
    EXPECT_NE(first, 0u);
    poll(0, 1, elsewhere); // another caller's poll: still the same frame
    EXPECT_EQ(veskar2::currentGameFrame(), first);
    poll(1, 9, elsewhere);
    EXPECT_EQ(veskar2::currentGameFrame(), first);
    poll(1, 5); // 15 ms after the start: the frame's work is done
    EXPECT_EQ(veskar2::currentGameFrame(), 0u);
    poll(1, 40); // waiting for the next frame counts in no frame
    poll(1, 40);
    poll(0, 1);
    EXPECT_EQ(veskar2::currentGameFrame(), first + 1);
    poll(1, 22);
    poll(0, 1, elsewhere); // no frame start from another site
    EXPECT_EQ(veskar2::currentGameFrame(), 0u);

    const std::string line = veskar2::perfFrameLine();
    EXPECT_EQ(line.rfind("[perf:frame] frames=2 ms<=20/25/30/33.3/36/40/50/66.7/100/more="
                         "1/1/0/0/0/0/0/0/0/0 | late=0 ",
                         0),
              0u)
        << line;
    EXPECT_EQ(veskar2::framePacingStats().frames, 2u);
}

TEST_F(FrameHubStats, ASlowFrameIsReportedWhenItsWorkEnds) {
    testing::internal::CaptureStderr();
    poll(0, 0);
    poll(1, 45);
    poll(1, 200);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[perf:slow] frame=", 0), 0u) << err;
    EXPECT_NE(err.find(" wall_ms=45.0 "), std::string::npos) << err;
    EXPECT_NE(err.find("\n[stall:end] frame="), std::string::npos) << err;
    EXPECT_EQ(err.find("[perf:hitch]"), std::string::npos) << err;
}

} // namespace
