// PS2Runtime::initialize on a real X server (Xvfb, started by the test's
// command line).

#include "runtime/core/ps2_runtime.h"

#include "keep_window_libraries.h"
#include "media/media.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace media = veskar2::media;

// The hooks are plain functions with nothing but a number of their own, so they record into this
// shared list. SetUp empties it before each test.
std::vector<std::string> hookCalls;

void onWindowReady(PS2Runtime*, uint64_t user) {
    hookCalls.push_back("ready " + std::to_string(user));
}
void onShutdown(PS2Runtime*, uint64_t user) {
    hookCalls.push_back("shutdown " + std::to_string(user));
}

// The title of the program's one window.
std::string openWindowTitle() {
    // SDL uses 0 for "no window", so the search starts at 1. The result is empty when none of the
    // ids 1 to 63 belongs to a window.
    for (Uint32 id = 1; id < 64; ++id)
        if (SDL_Window* window = SDL_GetWindowFromID(id))
            return SDL_GetWindowTitle(window);
    return {};
}

// The initialiser registers the environment before main runs the tests. googletest owns the object
// from then on, so it must not be deleted here.
[[maybe_unused]] testing::Environment* const keepLibraries =
    testing::AddGlobalTestEnvironment(new vxtest::KeepWindowLibrariesLoaded);

class RuntimeWindow : public testing::Test {
protected:
    void SetUp() override {
        hookCalls.clear();
        // The aspect outlives a runtime, so it is set back before and after each test. With 0 the
        // window is 640 wide.
        veskar2::setPresentAspect(0.0f);
    }
    void TearDown() override { veskar2::setPresentAspect(0.0f); }
};

TEST_F(RuntimeWindow, OpensTheTitledWindowAndClosesItCleanly) {
    {
        // The inner block destroys the runtime before the last checks, which look at what its
        // destructor leaves behind.
        PS2Runtime runtime;
        runtime.setHooks(&onWindowReady, nullptr, &onShutdown, 7);
        ASSERT_TRUE(runtime.initialize("Veskar II PC"));
        EXPECT_TRUE(media::isWindowReady());
        EXPECT_TRUE(runtime.windowOpen());
        EXPECT_EQ(openWindowTitle(), "Veskar II PC");
        EXPECT_EQ(media::windowWidth(), 640);
        EXPECT_EQ(media::windowHeight(), 448);
        EXPECT_EQ(hookCalls, (std::vector<std::string>{"ready 7"}));
        EXPECT_NE(runtime.memory().rdram(), nullptr);
        EXPECT_EQ(runtime.memory().gifBatcher(), &runtime.gifBatcher());
        EXPECT_TRUE(runtime.hooks().windowReadyRan);
    }
    EXPECT_FALSE(media::isWindowReady());
    EXPECT_FALSE(media::isAudioDeviceReady());
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"ready 7", "shutdown 7"}));
}

TEST_F(RuntimeWindow, WidthFollowsTheDisplayAspect) {
    // 448 lines times 1.7778 is 796.45, which gives the width of 796; the height stays the same.
    veskar2::setPresentAspect(1.7778f);
    PS2Runtime runtime;
    ASSERT_TRUE(runtime.initialize("wide"));
    EXPECT_EQ(media::windowWidth(), 796);
    EXPECT_EQ(media::windowHeight(), 448);
}

TEST_F(RuntimeWindow, NewHooksEndTheOldOnesFirst) {
    PS2Runtime runtime;
    runtime.setHooks(&onWindowReady, nullptr, &onShutdown, 1);
    ASSERT_TRUE(runtime.initialize("hooks"));
    // The old shutdown hook must run with its own number, 1, and not with the new 2.
    runtime.setHooks(nullptr, nullptr, &onShutdown, 2);
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"ready 1", "shutdown 1"}));
    EXPECT_FALSE(runtime.hooks().windowReadyRan);
}

TEST_F(RuntimeWindow, NoSecondWindow) {
    PS2Runtime first;
    ASSERT_TRUE(first.initialize("first"));
    PS2Runtime second;
    // The capture has to start before the failing call, which prints the message.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(second.initialize("second"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to initialize PS2 runtime: the window could not be opened"),
              std::string::npos)
        << err;
    EXPECT_TRUE(media::isWindowReady()); // the first one stays
}

} // namespace
