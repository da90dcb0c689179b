// PS2Runtime::run in a window on a private X server: magenta until the
// first picture, then the picture, and a clean stop when asked.

#include "runtime_kernel_fixture.h"

#include "keep_window_libraries.h"
#include "media/media.h"
#include "runtime/kernel/present.h"
#include "runtime/memory/gif.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace veskar2;
using kernel_test::RuntimeKernel;

namespace {

[[maybe_unused]] testing::Environment* const keepLibraries =
    testing::AddGlobalTestEnvironment(new vxtest::KeepWindowLibrariesLoaded);

struct Sample {
    uint8_t r, g, b;
};
std::vector<Sample> samples;
std::atomic<bool> sawFrame{false};
int framesBeforePicture = 3;

bool readFrame(uint64_t, std::vector<uint8_t>* pixels, int32_t* width, int32_t* height) {
    if (samples.size() < static_cast<size_t>(framesBeforePicture))
        return false;
    *width = 64;
    *height = 32;
    pixels->assign(64 * 32 * 4, 0);
    for (size_t i = 0; i < pixels->size(); i += 4) {
        (*pixels)[i] = 10;
        (*pixels)[i + 1] = 200;
        (*pixels)[i + 2] = 30;
        (*pixels)[i + 3] = 255;
    }
    return true;
}

void windowReady(PS2Runtime*, uint64_t) {}

void samplePresented(PS2Runtime*, uint64_t) {
    std::vector<uint8_t> rgba;
    int width = 0;
    int height = 0;
    if (!media::readFramePixels(rgba, width, height) || width <= 0 || height <= 0)
        return;
    const size_t at = (size_t(height / 2) * size_t(width) + size_t(width / 2)) * 4;
    samples.push_back({rgba[at], rgba[at + 1], rgba[at + 2]});
    if (samples.back().g == 200)
        sawFrame = true;
}

TEST_F(RuntimeKernel, TheWindowShowsMagentaUntilTheFirstFrameAndStopsWhenAsked) {
    samples.clear();
    sawFrame = false;
    runtime = std::make_unique<PS2Runtime>();
    runtime->setHooks(&windowReady, &samplePresented, nullptr, 0);
    ASSERT_TRUE(runtime->initialize("kernel run loop"));
    runtime->mainContext().pc = 0x100410; // sleeps for good
    GsHooks hooks{};
    hooks.readFrame = &readFrame;
    setGsHooks(hooks);

    std::thread stopper([this] {
        while (!sawFrame)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        runtime->requestStop();
    });
    runtime->run();
    stopper.join();
    setGsHooks(GsHooks{});

    ASSERT_GE(samples.size(), size_t(framesBeforePicture) + 1);
    for (int i = 0; i < framesBeforePicture; ++i) {
        EXPECT_EQ(samples[i].r, 255) << i;
        EXPECT_EQ(samples[i].g, 0) << i;
        EXPECT_EQ(samples[i].b, 255) << i;
    }
    const Sample last = samples.back();
    EXPECT_EQ(last.r, 10);
    EXPECT_EQ(last.g, 200);
    EXPECT_EQ(last.b, 30);
    EXPECT_TRUE(runtime->stopRequested());
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    EXPECT_TRUE(getPresentedPicture(&pixels, &width, &height, nullptr, nullptr));
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 32);
}

} // namespace

namespace {

std::atomic<int> presents{0};
void countPresent(PS2Runtime*, uint64_t) {
    presents.fetch_add(1);
}

bool sameFrame(uint64_t, std::vector<uint8_t>* pixels, int32_t* width, int32_t* height) {
    *width = 16;
    *height = 16;
    pixels->assign(16 * 16 * 4, 0x80);
    return true;
}

TEST_F(RuntimeKernel, NewOnlyModeRefreshesAnUnchangedPictureEvery100Ms) {
    setenv("PLEXO_PRESENT_NEW_ONLY", "1", 1);
    presents = 0;
    runtime = std::make_unique<PS2Runtime>();
    runtime->setHooks(&windowReady, &countPresent, nullptr, 0);
    ASSERT_TRUE(runtime->initialize("kernel new-only"));
    runtime->mainContext().pc = 0x100410; // sleeps for good
    GsHooks hooks{};
    hooks.readFrame = &sameFrame;
    setGsHooks(hooks);
    // The window can take a while to come up on a loaded machine (or under
    // a sanitizer), so the 650 ms are counted from the first present, and
    // the run goes on until the refreshes came, however slowly: the bounds
    // only keep a fault from hanging the test.
    int64_t watchedMs = 0;
    std::thread stopper([this, &watchedMs] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (presents.load() == 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto first = std::chrono::steady_clock::now();
        while ((presents.load() < 3 ||
                std::chrono::steady_clock::now() - first < std::chrono::milliseconds(650)) &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        runtime->requestStop();
        watchedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - first)
                        .count();
    });
    runtime->run();
    stopper.join();
    setGsHooks(GsHooks{});
    unsetenv("PLEXO_PRESENT_NEW_ONLY");
    // Vblanks keep coming, but the picture never changes: the first present
    // and then one refresh per 100 ms, not one per vblank.
    EXPECT_GE(presents.load(), 3);
    EXPECT_LE(presents.load(), 3 + watchedMs / 100);
}

// A game that holds its picture still flips: each read hands over the same
// pixels as the picture of a later flip.
std::atomic<uint64_t> heldReads{0};
bool heldPicture(uint64_t user, std::vector<uint8_t>* pixels, int32_t* width, int32_t* height) {
    heldReads.fetch_add(1);
    return sameFrame(user, pixels, width, height);
}
uint64_t heldFlip() {
    return heldReads.load();
}

TEST_F(RuntimeKernel, NewOnlyModeCountsTheFlipsOfAHeldPictureAsShown) {
    setenv("PLEXO_PRESENT_NEW_ONLY", "1", 1);
    heldReads = 0;
    runtime = std::make_unique<PS2Runtime>();
    runtime->setHooks(&windowReady, nullptr, nullptr, 0);
    ASSERT_TRUE(runtime->initialize("kernel held picture"));
    runtime->mainContext().pc = 0x100410; // sleeps for good
    GsHooks hooks{};
    hooks.readFrame = &heldPicture;
    setGsHooks(hooks);
    setPictureFlipSource(&heldFlip);
    testing::internal::CaptureStderr();
    // The bound only keeps a fault from hanging the test.
    std::thread stopper([this] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (heldReads.load() < 40 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        runtime->requestStop();
    });
    runtime->run();
    stopper.join();
    const std::string log = testing::internal::GetCapturedStderr();
    setPictureFlipSource(nullptr);
    setGsHooks(GsHooks{});
    unsetenv("PLEXO_PRESENT_NEW_ONLY");
    // Most reads are not presented again (the pixels are on screen), yet
    // the line of every flip read comes: it tells what the window shows.
    ASSERT_GE(heldReads.load(), 40u);
    uint64_t next = 1;
    std::size_t at = 0;
    while ((at = log.find("[present] flip ", at)) != std::string::npos) {
        at += 15;
        EXPECT_EQ(std::strtoull(log.c_str() + at, nullptr, 10), next) << log;
        ++next;
    }
    EXPECT_GE(next, 40u) << log;
}

} // namespace

namespace {

// A GS that never hands over the picture on its way: the source answers
// "still on its way" at every pass and notes when it was asked.
using Clock = std::chrono::steady_clock;
// The times of the loop's questions, asked on its own thread only.
std::vector<Clock::time_point> asks;

bool neverHandedOver(bool) {
    asks.push_back(Clock::now());
    return true;
}

// However far behind the GS is when the game ends, the window closes a
// moment after: the loop waits for the picture on its way for 0.2 s and no
// longer. Each question but the last comes within 0.2 s of the first,
// however long the loop's passes take; the last one, the first after that
// time, ends the wait.
TEST_F(RuntimeKernel, TheWindowClosesAMomentAfterTheEndWhateverIsStillOnItsWay) {
    samples.clear();
    sawFrame = false;
    asks.clear();
    runtime = std::make_unique<PS2Runtime>();
    runtime->setHooks(&windowReady, &samplePresented, nullptr, 0);
    ASSERT_TRUE(runtime->initialize("kernel run end"));
    runtime->mainContext().pc = 0x100410; // sleeps for good
    GsHooks hooks{};
    hooks.readFrame = &readFrame;
    setGsHooks(hooks);
    setPendingPictureSource(&neverHandedOver);
    std::thread stopper([this] {
        while (!sawFrame)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        runtime->requestStop();
    });
    runtime->run();
    stopper.join();
    setPendingPictureSource(nullptr);
    setGsHooks(GsHooks{});
    ASSERT_GT(asks.size(), 1u);
    const auto since = [](Clock::time_point at) {
        return std::chrono::duration<double>(at - asks.front()).count();
    };
    EXPECT_GE(since(asks.back()), 0.1) << "a picture a moment behind is waited for";
    for (std::size_t i = 1; i + 1 < asks.size(); ++i) {
        EXPECT_LE(since(asks[i]), 0.2) << "question " << i << " of " << asks.size();
    }
}

} // namespace

namespace {

// The framing each pass's step chose, and the rectangle that pass placed
// its picture in, side by side.
std::atomic<int> framingSteps{0};
std::vector<std::pair<bool, float>> framedPasses; // (narrow chosen, placed width / height)
bool lastNarrow = false;

void alternateFraming(uint64_t) {
    lastNarrow = framingSteps.fetch_add(1) % 2 == 0;
    setPresentAspect(lastNarrow ? 4.0f / 3.0f : 16.0f / 9.0f);
}

void recordPlacement(PS2Runtime* runtime, uint64_t) {
    PresentRect destination;
    if (getPresentedPicture(nullptr, nullptr, nullptr, nullptr, &destination) &&
        destination.height > 0) {
        framedPasses.emplace_back(lastNarrow, float(destination.width) / float(destination.height));
    }
    if (framedPasses.size() >= 6)
        runtime->requestStop();
}

} // namespace

// The framing is chosen for the picture a pass is about to draw, so the pass
// places that picture in it, not in the framing the pass before chose.
TEST_F(RuntimeKernel, EachPassPlacesItsPictureInTheFramingChosenForIt) {
    framingSteps = 0;
    framedPasses.clear();
    const float aspectBefore = presentAspect();
    runtime = std::make_unique<PS2Runtime>();
    runtime->setHooks(&windowReady, &recordPlacement, nullptr, 0);
    ASSERT_TRUE(runtime->initialize("kernel run loop"));
    runtime->mainContext().pc = 0x100410; // sleeps for good
    GsHooks hooks{};
    hooks.readFrame = &sameFrame;
    setGsHooks(hooks);
    setPresentFramingStep(&alternateFraming);
    runtime->run();
    setPresentFramingStep(nullptr);
    setGsHooks(GsHooks{});
    setPresentAspect(aspectBefore);

    ASSERT_GE(framedPasses.size(), 6u);
    for (std::size_t i = 0; i < framedPasses.size(); ++i) {
        const auto [narrow, placed] = framedPasses[i];
        EXPECT_NEAR(placed, narrow ? 4.0f / 3.0f : 16.0f / 9.0f, 0.02f) << "pass " << i;
    }
}
