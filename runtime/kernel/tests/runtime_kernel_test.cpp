// The scheduler inside the runtime object: the runtime's own branch,
// loop-tick and system-call services drive it, its callback stacks come from
// the guest heap, vblanks reach guest memory's GS CSR and the GS hand-over.

#include "runtime_kernel_fixture.h"

#include "runtime/kernel/present.h"
#include "runtime/memory/gif.h"

#include <atomic>

using namespace veskar2;
using kernel_test::RuntimeKernel;

namespace {

TEST_F(RuntimeKernel, PingPongRunsOnTheRuntimesServices) {
    setWord(kguest::paramRounds, 500);
    runGuest(kguest::pingPongMain);
    EXPECT_EQ(word(kguest::counter), 500u);
    EXPECT_EQ(runtime->missingTargetCount(), 0u);
    EXPECT_GT(eeCyclesGivenToIop(), 0u);
}

TEST_F(RuntimeKernel, ThreadOnesPlaceReachesTheMainContextAndTheBootRecord) {
    runGuest(kguest::nestedMain);
    const std::vector<uint32_t> n = notes();
    ASSERT_EQ(n.size(), 6u);
    // The runtime's callback area hands out its first stack at the top.
    EXPECT_EQ(n[0], 0x1FFFFF0u);
    EXPECT_EQ(n[4], 0x1FFBFF0u);
    EXPECT_EQ(n[5], 60u);
    EXPECT_EQ(runtime->mainContext().pc, 0x100520u);
    EXPECT_EQ(runtime->bootRecord().pc, 0x100520u);
}

std::atomic<uint32_t> vsyncHookCalls{0};
void countVsync(uint64_t, uint64_t, uint32_t) {
    vsyncHookCalls.fetch_add(1);
}

TEST_F(RuntimeKernel, VblanksFlipTheGsFieldAndReachTheHandOver) {
    GsHooks hooks{};
    hooks.onVsync = &countVsync;
    setGsHooks(hooks);
    vsyncHookCalls = 0;
    setWord(kguest::paramRounds, 3);
    runGuest(kguest::vblankMain);
    setGsHooks(GsHooks{});
    EXPECT_EQ(scheduler->vblankCount(), 3u);
    EXPECT_EQ(vsyncHookCalls.load(), 3u);
    EXPECT_NE(runtime->memory().csr() & 0x2000, 0u);                   // vblank 3: odd field
    EXPECT_EQ(runtime->memory().gsPrivRegisters()[gsVblankCount], 3u); // the GS's copy
    // The handler's return to 0 ended its invocation; nothing was missing.
    EXPECT_EQ(runtime->missingTargetCount(), 0u);
}

TEST(PresentGeometry, PicturesAreLetterboxedAndCentred) {
    struct Case {
        int width, height, windowWidth, windowHeight;
        float aspect, verticalScale;
        PresentRect source, destination;
    };
    const Case cases[] = {
        {640, 448, 1280, 720, 0.0f, 1.0f, {0, 0, 640, 448}, {125.714f, 0, 1028.571f, 720}},
        {640, 448, 1280, 720, 4.0f / 3.0f, 1.0f, {0, 0, 640, 448}, {160, 0, 960, 720}},
        {640, 448, 640, 448, 0.0f, 0.9f, {0, 22.4f, 640, 403.2f}, {0, 22.4f, 640, 403.2f}},
        {0, 0, 100, 100, 0.0f, 1.0f, {0, 0, 1, 1}, {0, 0, 100, 100}},
    };
    for (const Case& c : cases) {
        PresentRect source;
        PresentRect destination;
        computePresentRects(c.width, c.height, c.windowWidth, c.windowHeight, c.aspect,
                            c.verticalScale, &source, &destination);
        EXPECT_NEAR(source.y, c.source.y, 0.01f);
        EXPECT_NEAR(source.width, c.source.width, 0.01f);
        EXPECT_NEAR(source.height, c.source.height, 0.01f);
        EXPECT_NEAR(destination.x, c.destination.x, 0.01f);
        EXPECT_NEAR(destination.y, c.destination.y, 0.01f);
        EXPECT_NEAR(destination.width, c.destination.width, 0.01f);
        EXPECT_NEAR(destination.height, c.destination.height, 0.01f);
    }
}

TEST(PresentGeometry, VerticalScaleOutsideItsRangeMeansAll) {
    for (float scale : {0.0f, 0.05f, 1.0f, 1.5f, -1.0f}) {
        setPresentVerticalScale(scale);
        EXPECT_EQ(presentVerticalScale(), 1.0f) << scale;
    }
    setPresentVerticalScale(0.9f);
    EXPECT_EQ(presentVerticalScale(), 0.9f);
    setPresentVerticalScale(1.0f);
}

} // namespace

namespace {

// A switch of threads inside a system call through the runtime's service
// comes back to the calling code with pc moved off the call's return point
// (so translated code returns to its dispatcher), and the thread resumes at
// that return point later.
TEST_F(RuntimeKernel, SwitchesAtSystemCallsComeBackThroughTheCall) {
    runGuest(kguest::returnRoadMain);
    const uint32_t sema = word(kguest::semaA);
    EXPECT_EQ(notes(),
              std::vector<uint32_t>({0x100B11, 0xB40, 0x100B51, 0xB10, 0x100B21, 0xB50, sema}));
    // Thread 1 waits, ready, at its own return point, not the moved one.
    const EeStatusSnapshot status = scheduler->snapshotThreads();
    ASSERT_FALSE(status.threads.empty());
    EXPECT_EQ(status.threads[0].id, 1);
    EXPECT_EQ(status.threads[0].pc, 0x100B20u);
}

} // namespace

namespace {

// The fast path leaves the timers behind the clock, but a register access
// first hands them the cycles: the guest reads the exact count either way.
TEST_F(RuntimeKernel, ATimerReadBetweenFastTicksShowsTheExactCount) {
    for (const bool fastPath : {false, true}) {
        SetUp();
        scheduler->setTickFastPath(fastPath);
        runGuest(kguest::timerCountMain);
        // 32000 EE cycles a run, counted at half the EE clock.
        EXPECT_EQ(notes(), std::vector<uint32_t>({16000, 32000, 48000 & 0xFFFF}))
            << (fastPath ? "fast path" : "exact path");
    }
}

// While the runtime's IOP has nothing to run the scheduler holds its cycles
// back; whatever the runtime then hands the IOP finds the held batch there
// first.
TEST_F(RuntimeKernel, AnAccessToAQuietIopHandsItTheCyclesHeldBack) {
    scheduler->setHostCatchup(false);
    scheduler->attachGameThread(rdram, runtime->mainContext());
    const uint64_t start = veskar2::eeCyclesGivenToIop();
    for (int i = 0; i < 256; ++i)
        scheduler->chargeCycles(8);
    ASSERT_EQ(veskar2::eeCyclesGivenToIop() - start, 2048u);
    ASSERT_GT(runtime->iopQuietEeCycles(), 4096u);
    for (int i = 0; i < 256; ++i)
        scheduler->chargeCycles(8);
    EXPECT_EQ(veskar2::eeCyclesGivenToIop() - start, 2048u) << "held back";
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_TRUE(runtime->iopWrite(0x100000, bytes, sizeof bytes));
    EXPECT_EQ(veskar2::eeCyclesGivenToIop() - start, 4096u);
}

// The flip count is the process's: each case counts from the count it
// finds, at vertical blanks far past any a run of these tests reaches.
TEST(DisplayFlips, CountTheChangesOfTheDisplayedBufferAndKeepEachVblanksNumber) {
    struct Step {
        uint64_t pmode, dispfb1, dispfb2;
        uint64_t flips; // counted since the first step
    };
    // Pages are DISPFB's bits 0-8; FBW and PSM above them are not the buffer.
    const Step steps[] = {
        {1, 0x000, 0x000, 0},          // circuit 1 on page 0
        {1, 0x000 | 10ull << 9, 0, 0}, // another width, the same page
        {1, 0x046, 0x000, 1},          // a swap
        {1, 0x046, 0x000, 1},          // held
        {1, 0x000, 0x046, 2},          // back; circuit 2's page is off
        {3, 0x000, 0x000, 2},          // both circuits on one page
        {3, 0x000, 0x046, 3},          // two pages at once
        {3, 0x046, 0x000, 3},          // still two pages
        {2, 0x046, 0x08C, 4},          // circuit 2 alone
        {0, 0x046, 0x08C, 5},          // nothing shown
        {0, 0x000, 0x000, 5},
        {1, 0x08C | 1ull << 32, 0, 6}, // DBX does not matter, the page does
    };
    const uint64_t base = 1000000;
    countDisplayFlip(base - 1, steps[0].pmode, steps[0].dispfb1, steps[0].dispfb2);
    const uint64_t start = displayFlipCount();
    uint64_t vblank = base;
    for (const Step& step : steps) {
        countDisplayFlip(vblank, step.pmode, step.dispfb1, step.dispfb2);
        EXPECT_EQ(displayFlipCount() - start, step.flips) << "at vertical blank " << vblank;
        ++vblank;
    }
    for (uint64_t v = base; v < vblank; ++v)
        EXPECT_EQ(displayFlipAt(v) - start, steps[v - base].flips) << "vertical blank " << v;
    // A vertical blank no longer kept, or not yet seen, gives the number now.
    const uint64_t now = displayFlipCount();
    for (uint64_t v = vblank; v < vblank + 300; ++v)
        countDisplayFlip(v, 1, v & 1 ? 0x046 : 0x000, 0);
    EXPECT_EQ(displayFlipCount() - now, 300u);
    EXPECT_EQ(displayFlipAt(base), displayFlipCount());
    EXPECT_EQ(displayFlipAt(vblank + 1000), displayFlipCount());
    EXPECT_EQ(displayFlipAt(vblank + 299), displayFlipCount());
    EXPECT_EQ(displayFlipAt(vblank + 298), displayFlipCount() - 1);
}

} // namespace
