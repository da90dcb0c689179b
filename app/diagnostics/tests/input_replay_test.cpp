// Recording and replay through the pad service: the reports the game reads
// with scePadRead, built by the runtime's pad input with the hooks installed.

#include "diagnostics_internal.h"
#include "file_contents.h"
#include "temp_folder.h"
#include "veskar2/diagnostics.h"

#include "abi/host_api.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/pad/pad_library.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace veskar2 {
namespace {

enum : int {
    slotPadInit = 346,
    slotPadPortOpen = 349,
    slotPadRead = 350,
    slotPadSetMainMode = 355
};
constexpr uint32_t kReport = 0x100000;
constexpr uint32_t kNeutral = 0x80808080;

uint64_t vblank = 0;
uint64_t fakeVblank() {
    return vblank;
}

// The player layer's input for the next read.
uint16_t playerPressed = 0;
uint32_t playerSticks = kNeutral;
void playerInput(uint32_t, uint16_t* pressed, uint32_t* sticks) {
    *pressed = playerPressed;
    *sticks = playerSticks;
}

// What the game got from one read.
struct Got {
    uint16_t pressed;
    uint32_t sticks;
    bool operator==(const Got&) const = default;
};

using vxtest::readFile;
using vxtest::writeFile;

class InputReplay : public testing::Test {
protected:
    void SetUp() override {
        reset();
        base = (vxtest::scratchBase() / "replay").string();
    }
    void TearDown() override {
        reset();
        for (const char* suffix : {".rec", ".rec2", ".txt"}) {
            std::remove((base + suffix).c_str());
        }
    }
    static void reset() {
        resetInputReplayForTest();
        setVblankSourceForTest(&fakeVblank);
        vblank = 0;
        playerPressed = 0;
        playerSticks = kNeutral;
    }

    // A runtime whose port 0 is open in analog mode, with the hooks in.
    void startRun() {
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(0x2000000));
        call(slotPadInit, {});
        ASSERT_EQ(call(slotPadPortOpen, {0, 0, 0}), 1);
        ASSERT_EQ(call(slotPadSetMainMode, {0, 0, 1, 3}), 1);
        setChainedPadCallback(&playerInput);
        installInputHooks(runtime.get());
    }
    int64_t call(int slot, std::initializer_list<uint32_t> args) {
        int reg = PS2_A0;
        for (uint32_t a : args) {
            ctx.gpr[reg++].s64[0] = static_cast<int32_t>(a);
        }
        hostApi.stubTable[slot](runtime->memory().rdram(), &ctx, runtime.get());
        return ctx.gpr[PS2_V0].s64[0];
    }
    Got read() {
        EXPECT_EQ(call(slotPadRead, {0, 0, kReport}), 1);
        const uint8_t* r = runtime->memory().rdram() + kReport;
        return {static_cast<uint16_t>(~(r[2] | r[3] << 8)),
                uint32_t(r[6]) | uint32_t(r[7]) << 8 | uint32_t(r[4]) << 16 | uint32_t(r[5]) << 24};
    }

    std::string base;
    std::unique_ptr<PS2Runtime> runtime;
    R5900Context ctx{};
};

constexpr const char* kHeader =
    "# veskar2 input recording v1: <vsync> <pressed hex> <sticks hex>\n";

TEST_F(InputReplay, AReplayedRecordingDeliversTheSameInputAtEveryVsync) {
    // The fed input: presses that come and go, sticks moving through the
    // centre's dead zone and out of it, a change on the last vsync.
    auto fed = [](uint64_t v) {
        Got g{0, kNeutral};
        if (v >= 5 && v < 20) {
            g.pressed = 0x4000;
        }
        if (v >= 12 && v < 30) {
            g.pressed |= 0x0010;
        }
        if (v >= 25) {
            g.sticks = 0x80800000 | uint32_t(0x60 + v) << 8 | uint32_t(0x50 + 2 * v);
        }
        if (v == 59) {
            g.pressed = 0x8008;
        }
        return g;
    };
    std::vector<Got> first;
    ASSERT_TRUE(openRecordingFile(base + ".rec"));
    startRun();
    for (vblank = 0; vblank < 60; ++vblank) {
        playerPressed = fed(vblank).pressed;
        playerSticks = fed(vblank).sticks;
        first.push_back(read());
    }
    closeInputRecording();
    // Left X 0x8C and left Y 0x7E are near the centre, 0xC6 and 0x9B are not.
    EXPECT_EQ(first[30].sticks, kNeutral);
    EXPECT_EQ(first[59].sticks, 0x80809bc6u);
    EXPECT_EQ(first[59].pressed, 0x8008);
    EXPECT_EQ(first[12].pressed, 0x4010);
    const std::string recording = readFile(base + ".rec");
    EXPECT_EQ(recording.rfind(kHeader, 0), 0u);
    EXPECT_EQ(recording.find('\r'), std::string::npos);

    // The second run: another player, the recording replayed and a new
    // recording that stays empty while the replay is in force.
    reset();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loadReplayFile(base + ".rec"));
    ASSERT_TRUE(openRecordingFile(base + ".rec2"));
    startRun();
    for (vblank = 0; vblank < 60; ++vblank) {
        playerPressed = 0x0001;
        playerSticks = 0x11223344;
        EXPECT_EQ(read(), first[vblank]) << "vsync " << vblank;
    }
    closeInputRecording();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(out.find("[veskar2] replay: "), std::string::npos);
    EXPECT_NE(out.find(" events up to vsync 59\n"), std::string::npos);
    EXPECT_EQ(out.find("replay finished"), std::string::npos);
    EXPECT_EQ(readFile(base + ".rec2"), kHeader);
}

// The host's input changes between two reads of one vsync, as it does when
// the game is slow or reads often: each read of a recording vsync gets what
// the line of that vsync says, so the replay gives every read the same.
TEST_F(InputReplay, EveryReadOfAVsyncGetsItsRecordedLine) {
    // (vsync, the player's buttons) of each read.
    const std::vector<std::pair<uint64_t, uint16_t>> reads = {
        {0, 0},      {5, 0},      {5, 0x4000}, {5, 0x4010},  {6, 0x4010},
        {9, 0x0010}, {9, 0x0000}, {9, 0x4000}, {12, 0x4000}, {12, 0x0000}};
    std::vector<Got> recorded;
    ASSERT_TRUE(openRecordingFile(base + ".rec"));
    startRun();
    for (const auto& [v, pressed] : reads) {
        vblank = v;
        playerPressed = pressed;
        recorded.push_back(read());
    }
    closeInputRecording();
    EXPECT_EQ(readFile(base + ".rec"), std::string(kHeader) +
                                           "0 0000 80808080\n6 4010 80808080\n"
                                           "9 0010 80808080\n12 4000 80808080\n");

    reset();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(loadReplayFile(base + ".rec"));
    startRun();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        vblank = reads[i].first;
        playerPressed = 0x8000;
        EXPECT_EQ(read(), recorded[i]) << "read " << i << " at vsync " << vblank;
    }
    testing::internal::GetCapturedStdout();
}

// Scripted buttons and sticks reach the game after the pad hook: the
// recording holds the report the game got, with them.
TEST_F(InputReplay, TheRecordingHoldsWhatTheGameGot) {
    ASSERT_TRUE(openRecordingFile(base + ".rec"));
    startRun();
    playerPressed = 0x0010;
    read();
    vblank = 1;
    runtime->padInputHook().scriptedButtons.store(0x4000);
    runtime->padInputHook().scriptedSticks.store(0x8080FF80);
    EXPECT_EQ(read(), (Got{0x4010, 0x8080FF80}));
    closeInputRecording();
    EXPECT_EQ(readFile(base + ".rec"), std::string(kHeader) + "0 0010 80808080\n1 4010 8080ff80\n");
}

TEST_F(InputReplay, OneEventThenThePlayersInput) {
    writeFile(base + ".txt", std::string(kHeader) + "100 4000 80808080\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(loadReplayFile(base + ".txt"));
    startRun();
    playerPressed = 0x8000;
    playerSticks = 0x80FF8080;
    for (vblank = 0; vblank < 110; ++vblank) {
        const Got want = vblank < 100    ? Got{0, kNeutral}
                         : vblank == 100 ? Got{0x4000, kNeutral}
                                         : Got{0x8000, 0x80FF8080};
        EXPECT_EQ(read(), want) << "vsync " << vblank;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[veskar2] replay: 1 events up to vsync 100\n"
              "[veskar2] replay finished at vsync 101: the controller is the player's again\n");
}

TEST_F(InputReplay, RecordedLines) {
    // Stick bytes within 23 of the centre are recorded, and delivered, as
    // the centre; a press held 30 vsyncs adds a line going down and one
    // coming up.
    const struct {
        uint8_t stick;
        uint8_t delivered;
    } bytes[] = {{0x70, 0x80}, {0x69, 0x80}, {0x97, 0x80}, {0x68, 0x68}, {0x98, 0x98}};
    for (const auto& b : bytes) {
        reset();
        ASSERT_TRUE(openRecordingFile(base + ".rec"));
        startRun();
        playerSticks = 0x80808000u | b.stick;
        for (vblank = 0; vblank < 40; ++vblank) {
            playerPressed = vblank >= 5 && vblank < 35 ? 0x4000 : 0;
            EXPECT_EQ(read().sticks, 0x80808000u | b.delivered);
        }
        closeInputRecording();
        char lines[128];
        std::snprintf(lines, sizeof lines,
                      "0 0000 808080%02x\n5 4000 808080%02x\n35 0000 808080%02x\n", b.delivered,
                      b.delivered, b.delivered);
        EXPECT_EQ(readFile(base + ".rec"), std::string(kHeader) + lines) << int(b.stick);
    }
}

TEST_F(InputReplay, ReplayFiles) {
    const struct {
        const char* text;
        bool ok;
        const char* out; // the line on standard output or standard error
    } cases[] = {
        {"# veskar2 input recording v1: <vsync> <pressed hex> <sticks hex>\n# just a comment\n\n",
         false, ""},
        {"", false, ""},
        {"#\n10 0000 80808080\n5 0000 80808080\n", false,
         "[veskar2] --replay: bad line 3: 5 0000 80808080\n"},
        {"1 10000 80808080\n", false, "[veskar2] --replay: bad line 1: 1 10000 80808080\n"},
        {"1 0000 180808080\n", false, "[veskar2] --replay: bad line 1: 1 0000 180808080\n"},
        {"\n1 0000 80808080 7\n", false, "[veskar2] --replay: bad line 2: 1 0000 80808080 7\n"},
        {"1 0000\n", false, "[veskar2] --replay: bad line 1: 1 0000\n"},
        {"-1 0000 80808080\n", false, "[veskar2] --replay: bad line 1: -1 0000 80808080\n"},
        {"1 0x10 80808080\n", false, "[veskar2] --replay: bad line 1: 1 0x10 80808080\n"},
        {"1a 0000 80808080\n", false, "[veskar2] --replay: bad line 1: 1a 0000 80808080\n"},
        {"# v1\r\n3 4000 80808080\r\n\r\n3 C000 8080FF80\r\n", true,
         "[veskar2] replay: 2 events up to vsync 3\n"},
        {" 7\t0010   00808000  \n", true, "[veskar2] replay: 1 events up to vsync 7\n"},
    };
    for (const auto& c : cases) {
        reset();
        writeFile(base + ".txt", c.text);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(loadReplayFile(base + ".txt"), c.ok) << c.text;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.ok ? out : err, c.out) << c.text;
        EXPECT_EQ(c.ok ? err : out, "") << c.text;
    }
    // A bad line empties the list: a good file after it starts afresh.
    reset();
    writeFile(base + ".txt", "4 0001 80808080\n2 0001 80808080\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(loadReplayFile(base + ".txt"));
    testing::internal::GetCapturedStderr();
    writeFile(base + ".txt", "9 0001 80808080\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(loadReplayFile(base + ".txt"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[veskar2] replay: 1 events up to vsync 9\n");
    EXPECT_FALSE(loadReplayFile(base + ".missing"));
    EXPECT_FALSE(openRecordingFile(base + ".no/such/folder/x.rec"));
}

// What a bad line shows cannot move the terminal, a line that never ends is
// not read to its end, and what is not a file is not read at all.
TEST_F(InputReplay, HostileReplayFiles) {
    const std::string endless(1 << 20, '7');
    const struct {
        std::string text;
        std::string err;
    } cases[] = {
        {"1 0000 8080\x1b[2J\x1b]0;owned\x07\n",
         "[veskar2] --replay: bad line 1: 1 0000 8080\\x1B[2J\\x1B]0;owned\\x07\n"},
        {"1 0000 80808080\n2 0000 caf\xc3\xa9\xff\n",
         "[veskar2] --replay: bad line 2: 2 0000 caf\xc3\xa9\\xFF\n"},
        {endless, "[veskar2] --replay: bad line 1: " + endless.substr(0, 4096) + "...\n"},
    };
    for (const auto& c : cases) {
        reset();
        writeFile(base + ".txt", c.text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(loadReplayFile(base + ".txt"));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    for (const std::string& path : {std::string("/dev/zero"), vxtest::scratchBase().string()}) {
        reset();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(loadReplayFile(path)) << path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << path;
    }
}

// The named file gets the recording when it ends, not before.
TEST_F(InputReplay, TheRecordingTakesItsNameWhenItEnds) {
    writeFile(base + ".rec", "what was there\n");
    ASSERT_TRUE(openRecordingFile(base + ".rec"));
    startRun();
    read();
    EXPECT_EQ(readFile(base + ".rec"), "what was there\n");
    closeInputRecording();
    EXPECT_EQ(readFile(base + ".rec"), std::string(kHeader) + "0 0000 80808080\n");
    EXPECT_FALSE(std::ifstream(base + ".rec.recording").is_open());
}

TEST_F(InputReplay, MissesWarnAtTheTenthInARowAndThenSparingly) {
    writeFile(base + ".txt", "1000000 4000 80808080\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(loadReplayFile(base + ".txt"));
    testing::internal::GetCapturedStdout();
    uint8_t report[32] = {0, 0x73, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80};
    uint16_t pressed = 0;
    uint32_t sticks = 0;
    auto miss = [&] { checkReplayDelivery(0, report, false, 255); };
    auto match = [&] {
        recordReplayPadHook(nullptr, 0, &pressed, &sticks);
        checkReplayDelivery(0, report, true, 255);
    };
    auto warnings = [](const std::string& err) {
        size_t n = 0;
        for (size_t at = err.find("REPLAY INPUT"); at != std::string::npos;
             at = err.find("REPLAY INPUT", at + 1)) {
            ++n;
        }
        return n;
    };

    testing::internal::CaptureStderr();
    for (int i = 0; i < 9; ++i) {
        miss();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    miss();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[veskar2] REPLAY INPUT NOT REACHING THE GAME (warning 1, vsync 0): the pad backend "
              "was not used; game got buttons=ffff sticks lx=80 ly=80 rx=80 ry=80 mode=73, replay "
              "supplied pressed=0000 sticks=80808080. Diagnostics from this run are not valid.\n");
    testing::internal::CaptureStderr();
    miss();
    match();
    for (int i = 0; i < 9; ++i) {
        miss();
    }
    // Other ports, and a hook that ran but the values differ.
    checkReplayDelivery(1, report, false, 255);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    recordReplayPadHook(nullptr, 0, &pressed, &sticks);
    report[5] = 0x81;
    checkReplayDelivery(0, report, true, 255);
    report[5] = 0x80;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "(warning 2, vsync 0): values differ; game got buttons=ffff sticks lx=80 ly=80 "
                  "rx=80 ry=81 mode=73,"),
              std::string::npos);
    // Warnings 3-5 print, 6-99 do not, 100 does.
    testing::internal::CaptureStderr();
    for (int w = 3; w <= 101; ++w) {
        match();
        for (int i = 0; i < 10; ++i) {
            miss();
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings(err), 4u);
    EXPECT_NE(err.find("(warning 5, "), std::string::npos);
    EXPECT_EQ(err.find("(warning 6, "), std::string::npos);
    EXPECT_NE(err.find("(warning 100, vsync 0): the pad backend was not used;"), std::string::npos);
    EXPECT_EQ(err.find("(warning 101, "), std::string::npos);
}

TEST_F(InputReplay, HooksStayOutWithNothingToDo) {
    runtime = std::make_unique<PS2Runtime>();
    installInputHooks(runtime.get());
    EXPECT_EQ(runtime->padInputHook().callback, nullptr);
    setChainedPadCallback(&playerInput);
    installInputHooks(runtime.get());
    EXPECT_EQ(runtime->padInputHook().callback, &recordReplayPadHook);
    // Without a replay or a recording the player's input passes unchanged.
    uint16_t pressed = 0;
    uint32_t sticks = 0;
    playerPressed = 0x1234;
    playerSticks = 0x70707070;
    recordReplayPadHook(nullptr, 0, &pressed, &sticks);
    EXPECT_EQ(pressed, 0x1234);
    EXPECT_EQ(sticks, 0x70707070u);
}

} // namespace
} // namespace veskar2
