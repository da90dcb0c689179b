// The watchdog, the run status block with its watch list, and the
// far-soldier block.
#include "veskar2/run_status.h"
#include "veskar2/runtime_hooks.h"

#include "runtime/core/ps2_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// One row: the two environment values going in, then the four floats and the exact log text that
// must come out. Unset and empty are different inputs: the row with an empty distance expects a
// refusal line, the rows with null do not.
struct FarSoldierCase {
    const char* farSoldiers;   // null: unset
    const char* distanceValue; // null: unset
    float distance;
    float factors[3];
    const char* line;
};

class FarSoldiers : public ::testing::TestWithParam<FarSoldierCase> {};

// Both variables are set or cleared for each row, so neither the caller's environment nor the row
// before can decide the result.
TEST_P(FarSoldiers, WritesTheBlockAndItsLine) {
    const FarSoldierCase& c = GetParam();
    c.farSoldiers ? ::setenv("VX_FAR_SOLDIERS", c.farSoldiers, 1) : ::unsetenv("VX_FAR_SOLDIERS");
    c.distanceValue ? ::setenv("VX_SOLDIER_DISTANCE", c.distanceValue, 1)
                    : ::unsetenv("VX_SOLDIER_DISTANCE");
    // The 0xAA fill tells an untouched byte from a written one; in a zeroed buffer a stray zero
    // would go unnoticed.
    std::vector<uint8_t> rdram(0x100000 + 16, 0xAA);
    testing::internal::CaptureStdout();
    veskar2::setupFarSoldiers(rdram.data());
    const std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("VX_FAR_SOLDIERS");
    ::unsetenv("VX_SOLDIER_DISTANCE");

    float block[4];
    // The block is four packed floats, the distance first and then the three factors.
    std::memcpy(block, rdram.data() + 0xF0000, sizeof block);
    EXPECT_EQ(block[0], c.distance);
    EXPECT_EQ(block[1], c.factors[0]);
    EXPECT_EQ(block[2], c.factors[1]);
    EXPECT_EQ(block[3], c.factors[2]);
    EXPECT_EQ(rdram[0xF0010], 0xAA); // nothing beyond the 16 bytes
    // The whole output is compared, so a refusal line has to come before the summary line and
    // nothing else may be printed.
    EXPECT_EQ(out, c.line);
}

// Exactly "1" in VX_FAR_SOLDIERS gives 9000 and zero factors; "2" behaves as unset, with 6000.
// VX_SOLDIER_DISTANCE replaces only the distance, and a refused value falls back to the one for
// the mode: "7000x" with "1" gives 9000, "5000" without it 6000. The nan row matters because NaN
// compares false with both bounds, so a check for "below or above" would let it in.
INSTANTIATE_TEST_SUITE_P(
    Settings, FarSoldiers,
    ::testing::Values(
        FarSoldierCase{nullptr,
                       nullptr,
                       6000.0f,
                       {1.2f, 1.6f, 0.8f},
                       "[veskar2] soldier 3D distance 6000, 3D budget as the game\n"},
        FarSoldierCase{"1",
                       nullptr,
                       9000.0f,
                       {0.0f, 0.0f, 0.0f},
                       "[veskar2] soldier 3D distance 9000, 3D budget lifted (70 models)\n"},
        FarSoldierCase{"2",
                       nullptr,
                       6000.0f,
                       {1.2f, 1.6f, 0.8f},
                       "[veskar2] soldier 3D distance 6000, 3D budget as the game\n"},
        FarSoldierCase{"1",
                       "7500",
                       7500.0f,
                       {0.0f, 0.0f, 0.0f},
                       "[veskar2] soldier 3D distance 7500, 3D budget lifted (70 models)\n"},
        FarSoldierCase{nullptr,
                       "9000",
                       9000.0f,
                       {1.2f, 1.6f, 0.8f},
                       "[veskar2] soldier 3D distance 9000, 3D budget as the game\n"},
        FarSoldierCase{nullptr,
                       "5000",
                       6000.0f,
                       {1.2f, 1.6f, 0.8f},
                       "[veskar2] VX_SOLDIER_DISTANCE ignored (6000 to 9000): 5000\n"
                       "[veskar2] soldier 3D distance 6000, 3D budget as the game\n"},
        FarSoldierCase{"1",
                       "7000x",
                       9000.0f,
                       {0.0f, 0.0f, 0.0f},
                       "[veskar2] VX_SOLDIER_DISTANCE ignored (6000 to 9000): 7000x\n"
                       "[veskar2] soldier 3D distance 9000, 3D budget lifted (70 models)\n"},
        FarSoldierCase{nullptr,
                       "",
                       6000.0f,
                       {1.2f, 1.6f, 0.8f},
                       "[veskar2] VX_SOLDIER_DISTANCE ignored (6000 to 9000): \n"
                       "[veskar2] soldier 3D distance 6000, 3D budget as the game\n"},
        FarSoldierCase{nullptr,
                       "nan",
                       6000.0f,
                       {1.2f, 1.6f, 0.8f},
                       "[veskar2] VX_SOLDIER_DISTANCE ignored (6000 to 9000): nan\n"
                       "[veskar2] soldier 3D distance 6000, 3D budget as the game\n"}));

TEST(Watchdog, StopFlagEndsItBeforeTheDeadline) {
    PS2Runtime runtime;
    std::atomic<uint8_t> stop{0};
    veskar2::Watchdog w{&runtime, &stop, 60, 150};
    testing::internal::CaptureStdout();
    // The thread gets a copy of the struct, but the pointers in it still lead to runtime and stop
    // here, so both must outlive the thread.
    std::thread thread(veskar2::runWatchdog, w);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // A std::thread that is still joinable when destroyed terminates the process, so the stop has
    // to come before the end of the scope.
    veskar2::stopWatchdog(stop, thread);
    veskar2::stopWatchdog(stop, thread); // a second call only sets the flag
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_FALSE(runtime.stopRequested());
}

TEST(Watchdog, DeadlineRequestsTheStopAndWaitsForTheFlag) {
    PS2Runtime runtime;
    std::atomic<uint8_t> stop{0};
    veskar2::Watchdog w{&runtime, &stop, 1, 150};
    testing::internal::CaptureStdout();
    std::thread thread(veskar2::runWatchdog, w);
    // The request comes from the watchdog's thread after about a second. Setting the flag
    // afterwards plays the part of a run that ended when asked.
    while (!runtime.stopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    veskar2::stopWatchdog(stop, thread);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[veskar2] threads running="), std::string::npos) << out;
    EXPECT_NE(out.find("\n[veskar2] --seconds 1 reached, stopping\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("did not stop in time"), std::string::npos);
}

// Nobody sets the flag here, so the watchdog has to end the process itself. EXPECT_EXIT runs the
// block in a child process and fails if the block merely returns.
TEST(WatchdogDeathTest, RunThatDoesNotStopEndsWithCode3) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PS2Runtime runtime;
            std::atomic<uint8_t> stop{0};
            veskar2::runWatchdog(veskar2::Watchdog{&runtime, &stop, 1, 2});
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(RunStatus, RuntimeWithoutKernel) {
    PS2Runtime runtime;
    const std::string text = veskar2::runStatusText(runtime);
    // No kernel in this runtime: no threads and no semaphores.
    EXPECT_NE(text.find("[veskar2] threads running=0 | sema(id=count/max,waiters):"),
              std::string::npos)
        << text;
}

// Pieces are hexadecimal, with or without 0x. One that does not fit 32 bits is dropped: 100000000
// is one above FFFFFFFF, and -1 is not wrapped round to it.
TEST(WatchList, Pieces) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(veskar2::parseWatchList(nullptr), V{});
    EXPECT_EQ(veskar2::parseWatchList(""), V{});
    EXPECT_EQ(veskar2::parseWatchList("100000,0x2000004"), (V{0x100000, 0x2000004}));
    EXPECT_EQ(veskar2::parseWatchList(" 10,"), V{0x10});
    // Reading stops at the first character that is no hex digit, so 12zz still counts as 0x12.
    EXPECT_EQ(veskar2::parseWatchList("12zz,FFFFFFFF"), (V{0x12, 0xFFFFFFFF}));
    // Bad pieces are skipped and do not stop the others.
    EXPECT_EQ(veskar2::parseWatchList(",,zz,100000000,-1,20"), V{0x20});
    ::setenv("PLEXO_WATCH", "a,b", 1);
    EXPECT_EQ(veskar2::readWatchList(), (V{0xa, 0xb}));
    ::unsetenv("PLEXO_WATCH");
    // The empty list shows that the variable is read again at each call and not kept from the
    // first.
    EXPECT_EQ(veskar2::readWatchList(), V{});
}

} // namespace
