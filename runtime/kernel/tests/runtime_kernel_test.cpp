// The scheduler inside the runtime object: the runtime's own branch,
// loop-tick and system-call services drive it, its callback stacks come from
// the guest heap, vblanks reach guest memory's GS CSR and the GS hand-over.

#include "runtime_kernel_fixture.h"

#include "runtime/kernel/ee_scheduler.h"
#include "runtime/kernel/present.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/vif.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// Each vblank waits for the VU1 worker (the wait of a flush) before its count
// moves and before the GS hand-over hears of it, so that the picture of the
// new count holds the VU1 work handed over before it.
TEST_F(RuntimeKernel, EachVblankWaitsForTheVu1WorkBeforeItsCountMoves) {
    static std::vector<std::pair<int, uint64_t>> events;
    static EeScheduler* counted;
    events.clear();
    counted = scheduler;
    setVifObserver([](int event) { events.emplace_back(event, counted->vblankCount()); });
    GsHooks hooks{};
    hooks.onVsync = [](uint64_t, uint64_t, uint32_t) { events.emplace_back(-1, 0); };
    setGsHooks(hooks);
    setWord(kguest::paramRounds, 3);
    runGuest(kguest::vblankMain);
    setGsHooks(GsHooks{});
    setVifObserver(nullptr);
    const int flush = static_cast<int>(VifEvent::flush);
    const std::vector<std::pair<int, uint64_t>> expected{{flush, 0}, {-1, 0},    {flush, 1},
                                                         {-1, 0},    {flush, 2}, {-1, 0}};
    EXPECT_EQ(events, expected);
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
    // The game's time is its vertical blanks so far, at their period.
    EXPECT_DOUBLE_EQ(displayGameSeconds(), static_cast<double>(vblank + 300) *
                                               static_cast<double>(eeClock::vblankPeriodNs) / 1e9);
}

TEST(HeldFlips, TheSwitchNamesDecimalFlipsSeparatedByCommas) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint64_t> flips;
    };
    const Case cases[] = {
        {"90", true, {90}},
        {"351,90,0", true, {351, 90, 0}},
        {"18446744073709551609", true, {18446744073709551609ull}},
        {"", false, {}},
        {"x", false, {}},
        {"1,,2", false, {}},
        {"1,", false, {}},
        {",1", false, {}},
        {"-1", false, {}},
        {"1 2", false, {}},
        {"18446744073709551616", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> flips;
        EXPECT_EQ(parseHeldFlips(c.text, &flips), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(flips, c.flips) << c.text;
        }
    }
}

// The game thread's side of a hold, with the present step's on another
// thread where a case shows a flip.
TEST(HeldFlips, AHoldEndsWhenTheWindowShowsItsFlipAndFailsTheRunWhenItsBoundRunsOut) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::vector<uint64_t> named;
        uint64_t reached;
        int64_t shownByPresent; // -1: the present step shows nothing
        bool stopped;
        bool held;   // reached() returned true
        bool failed; // the run fails
        bool waited; // the hold ran its meanwhile at least once
    };
    const Case cases[] = {
        {"not a named flip", {5, 9}, 4, -1, false, true, false, false},
        {"shown", {5, 9}, 5, 5, false, true, false, true},
        {"a later flip shown", {5}, 6, 7, false, true, false, true},
        {"never shown", {5}, 5, -1, false, false, true, true},
        {"an earlier flip shown only", {5}, 5, 4, false, false, true, true},
        {"the run stops", {5}, 5, -1, true, true, false, false},
    };
    for (const Case& c : cases) {
        FlipHold hold;
        // The cases that are shown end at the present step's call, far
        // within the bound; the others run it out.
        const bool shows =
            c.shownByPresent >= 0 && static_cast<uint64_t>(c.shownByPresent) >= c.named.front();
        hold.arm(c.named, shows ? milliseconds(60000) : milliseconds(30));
        int waits = 0;
        std::atomic<bool> holdingSeen{false};
        std::atomic<bool> returned{false};
        std::thread present;
        if (c.shownByPresent >= 0) {
            present = std::thread([&hold, &holdingSeen, &returned, &c] {
                while (!hold.holding() && !hold.failed() && !returned)
                    std::this_thread::yield();
                holdingSeen = hold.holding();
                hold.shown(static_cast<uint64_t>(c.shownByPresent));
            });
        }
        const bool held = hold.reached(
            c.reached, [&c] { return c.stopped; }, [&waits] { ++waits; });
        returned = true;
        if (present.joinable())
            present.join();
        EXPECT_EQ(held, c.held) << c.what;
        EXPECT_EQ(hold.failed(), c.failed) << c.what;
        EXPECT_EQ(waits > 0, c.waited) << c.what;
        EXPECT_FALSE(hold.holding()) << c.what;
        if (shows) {
            EXPECT_TRUE(holdingSeen) << c.what;
        }
    }
}

} // namespace
