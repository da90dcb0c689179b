// The anim scale, the 30 lock, the frame switch and the frame-interval
// setter over the resident code set's routines, armed by the variables
// applyGamePatches reads.

#include "patches_fixture.h"

// The event timeline is reached through overlay set 2; its wrapped routine
// is set here directly.
#include "../src/patch_state.h"

namespace {

using namespace patches_test;
using testing::HasSubstr;
using testing::Not;

constexpr uint32_t object = 0x4000;
// The object update's speed field. update() puts the object's address in A0, and the hook scales
// this word for the length of the call.
constexpr uint32_t speedAt = object + 0xF8;
constexpr uint32_t updateCaller = 0x150000;
// The word sits at a negative offset from gp, and the mask turns the guest address into an rdram
// offset. With gp at 0xC08000 this is 0xC00054, the address the forced-interval test expects in
// the setter's log line.
constexpr uint32_t intervalVariable = (gp - 0x7FAC) & 0x1FFFFFF;

// Carries no data: only its type matters, so EXPECT_THROW can tell this exit from any other
// exception.
struct TransferForTest {};

// Has the signature of a guest routine, so it can stand in the function table. It throws instead
// of setting pc, which unwinds through the hook that called the update.
void leaveByTransfer(uint8_t*, R5900Context*, PS2Runtime*) {
    throw TransferForTest{};
}

// Counts overlapping matches too, since the search resumes one character after each hit. Tests use
// it where HasSubstr would not notice a line printed too often.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class PatchedGameTest : public FrameBusyGetterTest {
protected:
    void SetUp() override {
        FrameBusyGetterTest::SetUp();
        veskar2::setIdleSkip(false);
    }
    // Sets the variables first and only then applies the patches, because the patches read them
    // while being applied. An existing value is overwritten. Returns what the installation
    // printed.
    std::string arm(std::initializer_list<std::pair<const char*, const char*>> variables) {
        for (const auto& [name, value] : variables)
            setenv(name, value, 1);
        return apply();
    }
    // Two frame starts E vblanks apart (the first of a run leaves E at 2).
    void elapse(uint32_t e) {
        // A poll that finds busy at 0 is a frame start, and E is the distance between two of them:
        // elapse(3) starts frames at vblanks 100 and 103. Call it after arm(), so that the hooks
        // see both starts.
        poll(0, 100);
        poll(0, 100 + e);
    }
    // The object update from its caller; its output.
    std::string update(uint32_t order = 0) {
        putWord(0x3008, order);
        ctx.gpr[PS2_A0].u64[0] = object;
        ctx.gpr[PS2_RA].u64[0] = updateCaller;
        testing::internal::CaptureStdout();
        // Goes through the function table instead of naming the hook, so a missing installation
        // shows up here as an unscaled speed.
        runtime->lookupFunction(veskar2::patch_address::objectUpdate)(rdram, &ctx, runtime.get());
        return testing::internal::GetCapturedStdout();
    }
    void helperCalls(std::initializer_list<std::pair<float, uint32_t>> calls) {
        uint32_t i = 0;
        for (const auto& [value, site] : calls) {
            putWord(0x3010 + 8 * i, floatBits(value));
            putWord(0x3014 + 8 * i, site);
            ++i;
        }
    }
    float seenSpeed() { return floatFromBits(word(0x3000)); }
    float speed() { return floatFromBits(word(speedAt)); }
};

TEST_F(PatchedGameTest, InstallsTheAnimScaleOverrides) {
    const std::string out = arm({{"PLEXO_ANIM_SCALE", "1"}});
    EXPECT_THAT(out, HasSubstr("[veskar2] anim scale (object update 0x13FDD0, speed x E/2 when "
                               "unlocked; scale helper 0x127B58 at its 8 call sites gets the "
                               "original; cloth update 0x16CA40 at 30 steps a second): "
                               "installed\n"));
    // The printed line alone would not prove that the table changed, so the entries themselves are
    // compared with the hooks.
    EXPECT_EQ(runtime->lookupFunction(0x13FDD0), &veskar2::objectUpdateHook);
    EXPECT_EQ(runtime->lookupFunction(0x127B58), &veskar2::scaleHelperHook);
    EXPECT_EQ(runtime->lookupFunction(0x16CA40), &veskar2::clothUpdateHook);
}

TEST_F(PatchedGameTest, ClothFixOffLeavesTheClothUpdate) {
    const std::string out = arm({{"PLEXO_ANIM_SCALE", "1"}, {"PLEXO_CLOTH_FIX", "0"}});
    EXPECT_THAT(out, HasSubstr("[veskar2] cloth hook OFF (PLEXO_CLOTH_FIX=0)\n"));
    EXPECT_THAT(out, HasSubstr("30 steps a second): installed\n"));
    EXPECT_NE(runtime->lookupFunction(0x16CA40), &veskar2::clothUpdateHook);
}

// The function table outlives a runtime: installing over a table that holds
// the hooks still wraps the game's routines.
TEST_F(PatchedGameTest, ASecondInstallationWrapsTheGameRoutinesNotItsHooks) {
    namespace state = veskar2::patch_state;
    // Set before arm() so that the frame-interval setter is wrapped as well and the fourth saved
    // pointer is filled.
    setenv("PLEXO_FRAME_INTERVAL", "1", 1);
    arm({{"PLEXO_ANIM_SCALE", "1"}});
    // The game routines as the first installation saved them. The second one must save the same
    // four: had it taken the table's current entries, each hook would hold itself as the routine
    // to call and would recurse without end.
    const HostHandler game[] = {state::wrappedObjectUpdate, state::wrappedScaleHelper,
                                state::wrappedClothUpdate, state::wrappedIntervalSetter};
    for (HostHandler routine : game)
        ASSERT_NE(routine, nullptr);
    veskar2::resetGamePatchesForTest();
    veskar2::setIdleSkip(false);
    EXPECT_THAT(arm({{"PLEXO_ANIM_SCALE", "1"}}), HasSubstr("30 steps a second): installed\n"));
    ASSERT_EQ(state::wrappedObjectUpdate, game[0]);
    ASSERT_EQ(state::wrappedScaleHelper, game[1]);
    ASSERT_EQ(state::wrappedClothUpdate, game[2]);
    ASSERT_EQ(state::wrappedIntervalSetter, game[3]);
    putWord(speedAt, floatBits(2.0f));
    // Runs the hook once for real after the second installation. No frame has started, so the
    // factor is 2/2 and the speed of 2.0 arrives unchanged.
    update();
    EXPECT_EQ(seenSpeed(), 2.0f);
}

// Both variables are valid on their own, but without PLEXO_ANIM_SCALE neither feature may announce
// itself.
TEST_F(PatchedGameTest, LockAndOverlaysNeedTheAnimScale) {
    const std::string out = arm({{"PLEXO_FPS60_LOCK30", "1"}, {"PLEXO_FORCE30_OVERLAYS", "3"}});
    EXPECT_THAT(out, Not(HasSubstr("30 lock")));
    EXPECT_THAT(out, Not(HasSubstr("30 fps forced")));
    EXPECT_THAT(out, Not(HasSubstr("anim scale")));
}

struct OverlayListCase {
    const char* list;
    const char* globals;
    const char* line;
};

class OverlayListTest : public PatchedGameTest,
                        public testing::WithParamInterface<OverlayListCase> {};

TEST_P(OverlayListTest, SetsTheMaskBits) {
    const OverlayListCase& c = GetParam();
    const std::string out = arm({{"PLEXO_ANIM_SCALE", "1"},
                                 {"PLEXO_FORCE30_OVERLAYS", c.list},
                                 {"PLEXO_FORCE30_GLOBALS", c.globals}});
    EXPECT_THAT(out, HasSubstr(c.line));
}

// Each listed number sets one bit: 3 and 5 give 0x8 + 0x20 = 0x28. 70 is beyond the 64-bit mask
// and is dropped; a shift that wrapped would set bit 6 and give 0x68. Parsing ends at the first
// unexpected character, so "3x5" keeps only bit 3 and "x" gives an empty mask, which is still
// reported. An empty globals value counts as 60.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlayListTest,
    testing::Values(
        OverlayListCase{"3,5,70", "0",
                        "[veskar2] 30 fps forced in overlays (globals 60), mask 0x28\n"},
        OverlayListCase{"3x5", "1", "[veskar2] 30 fps forced in overlays (globals 30), mask 0x8\n"},
        OverlayListCase{"63", "", "(globals 60), mask 0x8000000000000000\n"},
        OverlayListCase{"x", "", "(globals 60), mask 0x0\n"}));

// The update sees speed x E/2 (E at most 4) while the game is unlocked, and
// the speed is put back after it.
struct SpeedCase {
    const char* what;
    uint32_t elapsed;
    // Written to the game's own fps variable, which decides whether the game counts as unlocked.
    // At 30 the speed is not scaled, whatever E is.
    float fps;
    float seen;
};

class ObjectSpeedTest : public PatchedGameTest, public testing::WithParamInterface<SpeedCase> {};

TEST_P(ObjectSpeedTest, UpdateSeesTheScaledSpeed) {
    const SpeedCase& c = GetParam();
    arm({{"PLEXO_ANIM_SCALE", "1"}});
    elapse(c.elapsed);
    putWord(fpsVariable, floatBits(c.fps));
    putWord(speedAt, floatBits(4.0f));
    update();
    EXPECT_EQ(seenSpeed(), c.seen) << c.what;
    EXPECT_EQ(speed(), 4.0f) << c.what;
    // The hook must leave pc where the wrapped routine returned to, or the guest would not resume
    // at its caller.
    EXPECT_EQ(ctx.pc, updateCaller);
}

// With a speed of 4.0, E = 1 gives 4 x 1/2 = 2 and E = 3 gives 6. E = 45 is held at 4, hence 8 and
// not 90. The last case has E = 1 as well but runs at 30, so 4.0 passes through.
INSTANTIATE_TEST_SUITE_P(Table, ObjectSpeedTest,
                         testing::Values(SpeedCase{"60 a second", 1, 60.0f, 2.0f},
                                         SpeedCase{"E = 2", 2, 60.0f, 4.0f},
                                         SpeedCase{"E = 3", 3, 60.0f, 6.0f},
                                         SpeedCase{"E = 45", 45, 60.0f, 8.0f},
                                         SpeedCase{"locked at 30", 1, 30.0f, 4.0f}));

TEST_F(PatchedGameTest, HelperAtItsSiteGetsTheUnscaledValue) {
    arm({{"PLEXO_ANIM_SCALE", "1"}});
    elapse(1);
    putWord(speedAt, floatBits(4.0f));
    // The speed of 4.0 is 2.0 during the update, so a helper call with 2.0 from a known site gets
    // 4.0 back. The negated value is recognised too and keeps its sign.
    helperCalls({{2.0f, 0x13FF20}, {-2.0f, 0x13FF20}});
    EXPECT_EQ(update(), "");
    EXPECT_EQ(word(0x3060), 2u);
    EXPECT_EQ(floatFromBits(word(0x3064)), 4.0f);
    EXPECT_EQ(floatFromBits(word(0x3068)), -4.0f);

    // Another value is left alone, and said the first five times.
    putWord(0x3060, 0);
    // One call for each reason to leave a value alone: 3.0 from a known site is not the scaled
    // speed, and 2.0 is the scaled speed but comes from an address that is not a site.
    helperCalls({{3.0f, 0x13FF20}, {2.0f, 0x150008}});
    std::string out;
    // Six updates, one more than the message limit. Each scales from 4.0 again because the speed
    // was put back, so the text stays the same every time.
    for (int i = 0; i < 6; ++i)
        out += update();
    EXPECT_EQ(occurrences(out, "[veskar2] anim scale: helper call from 0x13ff20 scalar 0x40400000 "
                               "is not the scaled value 0x40000000 (object 0x4000): left alone\n"),
              5u);
    EXPECT_EQ(floatFromBits(word(0x3064)), 3.0f);
    EXPECT_EQ(floatFromBits(word(0x3068)), 2.0f); // not a call site
    testing::internal::CaptureStdout();
    veskar2::printPatchStats();
    const std::string stats = testing::internal::GetCapturedStdout();
    // Seven updates are the first one plus the six in the loop. The mismatch counter reaches 6
    // although only five lines were printed: the limit applies to the message, not to the count.
    // The call from 0x150008 appears in neither.
    EXPECT_THAT(stats, HasSubstr("[veskar2] anim scale stats: updates scaled=7 not_returned=0 "
                                 "helper fixed per site: 0x13ff08=0 0x13ff20=2 0x13ff30=0"));
    EXPECT_THAT(stats, HasSubstr("site_but_wrapper_inactive=0 site_but_value_mismatch=6\n"
                                 "[veskar2] elapsed step stats: frames by VBlanks (unlocked) 1=1 "
                                 "2=0"));
}

TEST_F(PatchedGameTest, HelperOutsideTheUpdateIsLeftAlone) {
    arm({{"PLEXO_ANIM_SCALE", "1"}});
    // A known site and a plausible value, so the only thing that keeps the hook from correcting it
    // is that no update is running. f12 carries the first float argument.
    ctx.gpr[PS2_RA].u64[0] = 0x13FF08;
    ctx.fpr[12].f = 2.0f;
    putWord(0x3060, 0);
    testing::internal::CaptureStdout();
    veskar2::scaleHelperHook(rdram, &ctx, runtime.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[veskar2] anim scale: helper call from 0x13ff08 while the update wrapper is not "
              "active: left alone\n");
    EXPECT_EQ(floatFromBits(word(0x3064)), 2.0f);
}

TEST_F(PatchedGameTest, UpdateLeavingByATransferPutsSpeedAndWrapperBack) {
    arm({{"PLEXO_ANIM_SCALE", "1"}});
    ASSERT_TRUE(runtime->installOverride(0x13FE00, &leaveByTransfer));
    elapse(1);
    putWord(speedAt, floatBits(4.0f));
    putWord(0x3008, 1);
    ctx.gpr[PS2_A0].u64[0] = object;
    ctx.gpr[PS2_RA].u64[0] = updateCaller;
    testing::internal::CaptureStdout();
    // Calls the hook directly because an exception through update() would skip its
    // GetCapturedStdout, and googletest allows only one stdout capture at a time. The hook must
    // clean up and still let the exception pass.
    EXPECT_THROW(veskar2::objectUpdateHook(rdram, &ctx, runtime.get()), TransferForTest);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(seenSpeed(), 2.0f);
    EXPECT_EQ(speed(), 4.0f);

    // The wrapper is no longer active, and the next update scales from 4.0.
    ctx.gpr[PS2_RA].u64[0] = 0x13FF08;
    ctx.fpr[12].f = 2.0f;
    testing::internal::CaptureStdout();
    veskar2::scaleHelperHook(rdram, &ctx, runtime.get());
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("not active"));
    // Had the speed stayed at the scaled 2.0, this update would see 1.0.
    update();
    EXPECT_EQ(seenSpeed(), 2.0f);
}

TEST_F(PatchedGameTest, UpdateThatChangesTheSpeedKeepsItsValue) {
    arm({{"PLEXO_ANIM_SCALE", "1"}});
    elapse(1);
    putWord(speedAt, floatBits(4.0f));
    // The update stores 9.0 itself. Putting 4.0 back blindly would lose that write, so the hook
    // has to notice that the field no longer holds its scaled value.
    update(2);
    EXPECT_EQ(speed(), 9.0f);
}

TEST_F(PatchedGameTest, UpdateThatDoesNotReturnStraightStillGetsItsSpeedBack) {
    arm({{"PLEXO_ANIM_SCALE", "1"}});
    elapse(1);
    putWord(speedAt, floatBits(4.0f));
    EXPECT_EQ(update(3), "[veskar2] anim scale: object update 0x4000 did not return straight to "
                         "its caller; speed put back anyway\n");
    EXPECT_EQ(speed(), 4.0f);
    // The speed is put back again, but the notice is printed only the first time.
    EXPECT_EQ(update(3), "");
}

// Cloth updates per frame from the frame starts' vblanks.
struct ClothCase {
    const char* what;
    std::vector<uint64_t> starts;
    float fps;
    uint32_t firstLeaves;
    uint32_t runs;
};

class ClothStepTest : public PatchedGameTest, public testing::WithParamInterface<ClothCase> {};

TEST_P(ClothStepTest, RunsTheUpdateForTheSteps) {
    const ClothCase& c = GetParam();
    arm({{"PLEXO_ANIM_SCALE", "1"}});
    for (uint64_t v : c.starts)
        poll(0, v);
    putWord(fpsVariable, floatBits(c.fps));
    putWord(0x3040, 0);
    putWord(0x3044, c.firstLeaves);
    ctx.gpr[PS2_A0].u64[0] = 0x5000;
    ctx.gpr[PS2_RA].u64[0] = 0x160000;
    veskar2::clothUpdateHook(rdram, &ctx, runtime.get());
    EXPECT_EQ(word(0x3040), c.runs) << c.what;
    // After a run that left, pc belongs to wherever it went, so it is checked only for runs that
    // return. This includes the case of no steps, where the wrapped routine does not run and the
    // hook itself must send pc to the caller.
    if (c.firstLeaves == 0) {
        EXPECT_EQ(ctx.pc, 0x160000u) << c.what;
    }
}

// At 60 fps a step is due every two vblanks: E = 1 gives none and E = 4 gives two. The first frame
// has no predecessor and counts as E = 2, one step. If the first step leaves, the hook must not
// start the second, so one run is expected where two were due. At 30 fps the routine runs once
// even with E = 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ClothStepTest,
    testing::Values(ClothCase{"first frame: one step", {10}, 60.0f, 0, 1},
                    ClothCase{"60 a second, no step", {10, 11}, 60.0f, 0, 0},
                    ClothCase{"E = 4: two steps", {10, 14}, 60.0f, 0, 2},
                    ClothCase{"first step left by a thread switch", {10, 14}, 60.0f, 1, 1},
                    ClothCase{"locked: the game's own step", {10, 11}, 30.0f, 0, 1}));

TEST_F(PatchedGameTest, FakeWorkEngagesTheLockAfterFiveFramesAndNeverReleases) {
    // The added 16 ms lies just above the 15 ms limit, so every frame counts as slow without the
    // test having to wait or fake the clock.
    const std::string out = arm({{"PLEXO_ANIM_SCALE", "1"},
                                 {"PLEXO_FPS60_LOCK30", "1"},
                                 {"PLEXO_LOCK30_FAKE_WORK_MS", "16"}});
    EXPECT_THAT(out, HasSubstr("[veskar2] 30 lock armed (work > 15 ms in 5 of 16 frames locks, "
                               "150 fast frames release) FAKE WORK ADDED\n"));
    std::string lines;
    uint64_t v = 10;
    for (int frame = 0; frame < 400; ++frame) {
        testing::internal::CaptureStdout();
        poll(0, v);
        poll(1, v);
        lines += testing::internal::GetCapturedStdout();
        // Frames 0 to 4 are the five slow ones, but the lock is decided at a frame start. The
        // interval is therefore still 0 here and becomes 1 at the start of frame 5.
        if (frame == 4) {
            EXPECT_EQ(word(intervalVariable), 0u);
        }
        if (frame == 5) {
            EXPECT_EQ(lines, "[veskar2] 30 lock: engaged (backoff x1)\n");
            EXPECT_EQ(word(intervalVariable), 1u);
        }
        v += 2;
    }
    EXPECT_EQ(lines, "[veskar2] 30 lock: engaged (backoff x1)\n");
    testing::internal::CaptureStdout();
    veskar2::printPatchStats();
    // The 400 starts split into 6 free, frames 0 to 5 including the one whose start engages, and
    // 394 locked. That is well over the 150 needed for a release, yet none of them is fast.
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("[veskar2] 30 lock stats: engaged=1 released=0 frames_locked=394 "
                          "frames_free=6\n"));
}

TEST_F(PatchedGameTest, ShortWorkLeavesTheLockFree) {
    arm({{"PLEXO_ANIM_SCALE", "1"}, {"PLEXO_FPS60_LOCK30", "1"}});
    testing::internal::CaptureStdout();
    // Fifty frames on the real clock, more than three windows of 16, with next to no time between
    // start and busy poll.
    for (uint64_t v = 10; v < 60; ++v) {
        poll(0, v);
        poll(1, v);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(word(intervalVariable), 0u);
}

struct SwitchCase {
    // The target vsync, optionally followed by a colon and the interval to switch to. Without the
    // second part the interval is 0.
    const char* value;
    const char* armed;
    uint32_t interval;
    const char* fps;
};

class FrameSwitchTest : public PatchedGameTest, public testing::WithParamInterface<SwitchCase> {};

TEST_P(FrameSwitchTest, FiresOnceWithCadenceLinesAndARecheck) {
    const SwitchCase& c = GetParam();
    EXPECT_THAT(arm({{"PLEXO_FRAME_INTERVAL_AT", c.value}}), HasSubstr(c.armed));
    testing::internal::CaptureStdout();
    // Steps of two reach the target of 1200 exactly and run on past 1260, so the recheck falls
    // inside the loop and has 19 further starts in which it could wrongly repeat.
    for (uint64_t v = 1190; v < 1300; v += 2)
        poll(0, v);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "[veskar2] frame switch fired: target vsync=1200 actual "
                               "vsync=1200 interval -> " +
                                   std::to_string(c.interval) + "\n"),
              1u);
    EXPECT_THAT(out, HasSubstr("[veskar2] frame switch old vsync=1200 interval=0 fps=60 "));
    EXPECT_THAT(out, HasSubstr(std::string("[veskar2] frame switch new vsync=1200 interval=") +
                               std::to_string(c.interval) + " fps=" + c.fps));
    // The eight starts after the switch, 1202 to 1216, are reported with their distance from it;
    // later ones are not.
    EXPECT_EQ(occurrences(out, "[veskar2] frame switch cadence: release at vsync="), 8u);
    EXPECT_THAT(out, HasSubstr("[veskar2] frame switch cadence: release at vsync=1202 (+2)\n"));
    EXPECT_THAT(out, HasSubstr("[veskar2] frame switch cadence: release at vsync=1216 (+16)\n"));
    EXPECT_THAT(out, HasSubstr("[veskar2] frame switch recheck vsync=1260 interval="));
    EXPECT_EQ(occurrences(out, "recheck"), 1u);
    EXPECT_EQ(word(intervalVariable), c.interval);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameSwitchTest,
    testing::Values(SwitchCase{"1200",
                               "[veskar2] frame switch armed: at vsync 1200 to interval 0\n", 0,
                               "60 seconds_per_frame=0.0166667 fps^2=3600"},
                    SwitchCase{"1200:1",
                               "[veskar2] frame switch armed: at vsync 1200 to interval 1\n", 1,
                               "30 seconds_per_frame=0.0333333 fps^2=900"}));

TEST_F(PatchedGameTest, ForcedFrameIntervalReplacesTheAskedOne) {
    EXPECT_THAT(arm({{"PLEXO_FRAME_INTERVAL", "1"}}),
                HasSubstr("[veskar2] override frame-interval setter 0x14D8A0 = 1: installed\n"));
    ctx.gpr[PS2_A0].u64[0] = 0;
    ctx.gpr[PS2_RA].u64[0] = 0x150100;
    testing::internal::CaptureStdout();
    runtime->lookupFunction(0x14D8A0)(rdram, &ctx, runtime.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[veskar2] frame interval: game asks 0, using 1 (gp=0xc08000 interval at 0xc00054) "
              "fps=30 seconds_per_frame=0\n");
    EXPECT_EQ(word(0x3050), 1u);
    EXPECT_EQ(ctx.pc, 0x150100u);
}

TEST_F(PatchedGameTest, NegativeFrameIntervalIsRefused) {
    EXPECT_THAT(arm({{"PLEXO_FRAME_INTERVAL", "-2"}}),
                HasSubstr("[veskar2] override frame-interval setter 0x14D8A0 = -2: FAILED\n"));
}

} // namespace

namespace {

// Nanoseconds. It is a global that outlives each test, so SetUp sets it again.
int64_t fakeNow = 0;
int64_t fakeClock() {
    return fakeNow;
}

// The 30 lock with the frames' work set by the test: each frame starts at
// the clock and its busy poll comes `work` ms later; frames are 2 ms apart
// besides their work, so a run of frames takes little fake time.
class Lock30Test : public PatchedGameTest {
protected:
    void SetUp() override {
        PatchedGameTest::SetUp();
        fakeNow = 1'000'000'000;
        // The clock goes in before arm(), so the patches run on fake time from the start.
        veskar2::setPatchClockForTest(&fakeClock);
        arm({{"PLEXO_ANIM_SCALE", "1"}, {"PLEXO_FPS60_LOCK30", "1"}});
    }
    void TearDown() override {
        // The clock setting is not tied to the fixture. Left in place, it would have later tests
        // measure their frames with time standing still.
        veskar2::setPatchClockForTest(nullptr);
        PatchedGameTest::TearDown();
    }
    // Runs of (frame count, work in ms), in order; what they printed.
    std::string frames(std::initializer_list<std::pair<int, double>> runs) {
        // The clock and the vblank count carry on between calls, so successive calls form one
        // unbroken run of frames and a limit can be approached in one call and crossed in the
        // next.
        testing::internal::CaptureStdout();
        for (const auto& [count, workMs] : runs) {
            for (int i = 0; i < count; ++i) {
                poll(0, v);
                // Only time between the start and the busy poll is work. The 2 ms added after the
                // busy poll separate the frames and must not count, and two vblanks a frame keep E
                // at 2.
                fakeNow += static_cast<int64_t>(workMs * 1e6);
                poll(1, v);
                fakeNow += 2'000'000;
                v += 2;
            }
        }
        return testing::internal::GetCapturedStdout();
    }
    void waitSeconds(double s) { fakeNow += static_cast<int64_t>(s * 1e9); }

    uint64_t v = 10;
};

TEST_F(Lock30Test, FourSlowFramesOfSixteenDoNotEngageTheFifthDoes) {
    // Fifteen frames, four of them slow. One more still fits in the window of 16 together with the
    // first four, so a slow sixteenth makes five.
    EXPECT_EQ(frames({{4, 20.0}, {11, 5.0}}), "");
    // The sixteenth measured frame is slow too: the next start engages.
    EXPECT_EQ(frames({{1, 20.0}}), "");
    EXPECT_EQ(word(intervalVariable), 0u);
    EXPECT_EQ(frames({{1, 5.0}}), "[veskar2] 30 lock: engaged (backoff x1)\n");
    EXPECT_EQ(word(intervalVariable), 1u);
}

TEST_F(Lock30Test, ReleaseAfterTheFastRunAndDoubleBackoffWithinTwentySeconds) {
    EXPECT_EQ(frames({{5, 20.0}, {1, 5.0}}), "[veskar2] 30 lock: engaged (backoff x1)\n");
    // The frame that engaged was fast: 149 more make the 150 that release.
    EXPECT_EQ(frames({{149, 5.0}}), "");
    // The 150th fast frame is complete only at its busy poll, so the release comes at the start of
    // the frame after it.
    EXPECT_EQ(frames({{1, 5.0}}), "[veskar2] 30 lock: released\n");
    EXPECT_EQ(word(intervalVariable), 0u);

    waitSeconds(10.0);
    // Re-engaging about ten seconds after the release doubles the backoff, and the release now
    // needs 2 x 150 = 300 fast frames: the one that engaged plus 299.
    EXPECT_EQ(frames({{5, 20.0}, {1, 5.0}}), "[veskar2] 30 lock: engaged (backoff x2)\n");
    EXPECT_EQ(frames({{299, 5.0}}), "");
    EXPECT_EQ(frames({{1, 5.0}}), "[veskar2] 30 lock: released\n");

    // Twenty seconds or more after a release the backoff stays as it is.
    waitSeconds(20.0);
    // The backoff neither doubles to x4 nor falls back to x1.
    EXPECT_EQ(frames({{5, 20.0}, {1, 5.0}}), "[veskar2] 30 lock: engaged (backoff x2)\n");
}

// Forced-30 globals act in a forced overlay only: with none in the slot the
// lock runs as it does without them.
class Lock30WithForcedGlobalsTest : public Lock30Test {
protected:
    void SetUp() override {
        // These must be set before Lock30Test::SetUp, which arms the patches and so reads the
        // environment.
        setenv("PLEXO_FORCE30_OVERLAYS", "3", 1);
        setenv("PLEXO_FORCE30_GLOBALS", "1", 1);
        Lock30Test::SetUp();
    }
};

TEST_F(Lock30WithForcedGlobalsTest, LockEngagesOutsideTheForcedOverlays) {
    EXPECT_EQ(frames({{5, 20.0}, {1, 5.0}}), "[veskar2] 30 lock: engaged (backoff x1)\n");
    EXPECT_EQ(word(intervalVariable), 1u);
    EXPECT_EQ(floatFromBits(word(fpsVariable)), 60.0f);
}

TEST_F(Lock30Test, ASlowFrameWhileLockedRestartsTheFastRun) {
    // The 100 fast frames before the slow one must not count. If they did, the release would come
    // 50 frames into the next run instead of after a full 150.
    EXPECT_EQ(frames({{5, 20.0}, {100, 5.0}, {1, 20.0}}),
              "[veskar2] 30 lock: engaged (backoff x1)\n");
    EXPECT_EQ(frames({{150, 5.0}}), "");
    EXPECT_EQ(frames({{1, 5.0}}), "[veskar2] 30 lock: released\n");
}

} // namespace

namespace {

constexpr uint32_t t1At = 0x803094;
constexpr uint32_t t2At = 0x803064;
uint32_t timelineAdvance = 0; // bit 0: T1 moves 30, bit 1: T2 moves 30

// The game's event timeline as the test wants it: each clock 30 on, or not.
void gameTimeline(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
    for (uint32_t at : {t1At, t2At}) {
        // Bit 0 belongs to T1 and bit 1 to T2, so an advance of 3 moves both clocks and an advance
        // of 2 only T2.
        if ((timelineAdvance & (at == t1At ? 1u : 2u)) == 0)
            continue;
        float value;
        std::memcpy(&value, rdram + at, 4);
        value += 30.0f;
        std::memcpy(rdram + at, &value, 4);
    }
    // Returns as a guest routine does, by sending pc to the return address.
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

struct TimelineClockCase {
    const char* what;
    uint32_t elapsed;
    uint32_t advance;
    float t1;
    float t2;
};

class EventTimelineTest : public PatchedGameTest,
                          public testing::WithParamInterface<TimelineClockCase> {};

TEST_P(EventTimelineTest, ClocksMoveThirtyAVblank) {
    const TimelineClockCase& c = GetParam();
    arm({{"PLEXO_ANIM_SCALE", "1"}});
    // The hook calls the game's routine through this pointer, so the test decides which clocks
    // move before the hook adds its share.
    veskar2::patch_state::wrappedEventTimeline = &gameTimeline;
    elapse(c.elapsed);
    timelineAdvance = c.advance;
    putWord(t1At, floatBits(100.0f));
    putWord(t2At, floatBits(200.0f));
    veskar2::eventTimelineHook(rdram, &ctx, runtime.get());
    EXPECT_EQ(floatFromBits(word(t1At)), c.t1) << c.what;
    EXPECT_EQ(floatFromBits(word(t2At)), c.t2) << c.what;
}

// The game moves a clock by 30 and the hook adds 30 for each further vblank: E = 2 takes 100 to
// 160. E is held at 30 here, not at 4 as for the speed, so E = 45 gives 100 + 30 x 30 = 1000. A
// clock the game left standing gets nothing, while the other still gets its full step.
INSTANTIATE_TEST_SUITE_P(
    Table, EventTimelineTest,
    testing::Values(TimelineClockCase{"60 a second: the game's own step", 1, 3, 130.0f, 230.0f},
                    TimelineClockCase{"E = 2", 2, 3, 160.0f, 260.0f},
                    TimelineClockCase{"E = 45: 30 x 30", 45, 3, 1000.0f, 1100.0f},
                    TimelineClockCase{"T1 did not move: no add", 2, 2, 100.0f, 260.0f},
                    TimelineClockCase{"T2 did not move: put back", 2, 1, 160.0f, 200.0f}));

} // namespace
