/*
 * Pins what assertionFailed writes, shows and returns. Without a box it must print one line to
 * stderr and end the process with status 222, which the death tests observe in a child process.
 * The other tests install their own box through setBoxForTest and choose the answer, so the call
 * can return to the test. The handlers capture nothing and report back through variables of static
 * storage, which the tests reset before use.
 */
#include "orvex/common/Assertions.h"

#include "../AssertionsInternal.h"
#include "death_test_style.h"
#include "platform/system_info.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using orvex_assert_detail::Choice;

// The last text given to the box, written by a handler that has no captures and so needs a
// variable it can reach without one.
std::string g_boxText;
std::atomic<int> g_ticks{0};

class AssertionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest restores its flags after each test, so the style has to be set again for each
        // one.
        useThreadsafeDeathTests();
        g_boxText.clear();
    }
    // Takes the handler away so that it cannot answer an assertion raised by a later test.
    void TearDown() override { orvex_assert_detail::setBoxForTest(nullptr); }
};

} // namespace

TEST_F(AssertionTest, WithoutABoxTheAbortPathEndsTheProcessWithStatus222) {
    // VX_NO_MESSAGE_BOX=1 is set for every test; 0xBAADC0DE shows as 222.
    ASSERT_NE(std::getenv("VX_NO_MESSAGE_BOX"), nullptr);
    // Only the low eight bits of an exit status reach the parent: 0xDE is 13 * 16 + 14 = 222.
    EXPECT_EXIT(assertionFailed("external/orvex/orvex/GS/GSState", 77, "GSState::TryAlphaTest",
                                "Impossible."),
                ::testing::ExitedWithCode(222),
                "^external/orvex/orvex/GS/GSState:77: assertion failed in function "
                "GSState::TryAlphaTest: Impossible.\n$");
}

TEST_F(AssertionTest, ALongMessageIsCutButKeepsItsLineFeed) {
    const std::string longMessage(2000, 'm');
    // The pattern m+ leaves the exact cut open and pins the prefix and the line feed right after
    // the last kept character.
    EXPECT_EXIT(assertionFailed("f", 1, "fn", longMessage.c_str()), ::testing::ExitedWithCode(222),
                "^f:1: assertion failed in function fn: m+\n$");
}

TEST_F(AssertionTest, TheBoxShowsTheFullQuestion) {
    orvex_assert_detail::setBoxForTest([](const char* text) {
        g_boxText = text;
        return Choice::Ignore;
    });
    assertionFailed("src/file", 12, "Fn", "Bad thing.");
    EXPECT_EQ(g_boxText, "Assertion failed in function Fn (src/file:12):\n\nBad thing.\n\nPress "
                         "Abort to exit, Retry to break to debugger, or Ignore to attempt to "
                         "continue.");
}

TEST_F(AssertionTest, IgnoreReturnsAndOtherThreadsKeepRunningMeanwhile) {
    g_ticks = 0;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) {
            ++g_ticks;
            std::this_thread::yield();
        }
    });
    // Static so that the handler can use it without a capture, and therefore set back to 0 on each
    // run of the test.
    static std::atomic<int> boxesWithProgress{0};
    boxesWithProgress = 0;
    orvex_assert_detail::setBoxForTest([](const char*) {
        // While the "box" is up the other thread must still make progress.
        // A few of its rounds show it; how long they take is the machine's
        // (a starved thread may wait seconds for each), so the limit is only
        // there to end a test whose worker is held.
        const int start = g_ticks.load();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        // With a start of 40 the wait ends at 43. The worker can only get there if the thread
        // inside the box does not hold it up.
        while (g_ticks.load() < start + 3 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
        // Reaching the time limit adds 0, so a held worker shows as a total below 2 instead of a
        // hang.
        boxesWithProgress += g_ticks.load() >= start + 3 ? 1 : 0;
        return Choice::Ignore;
    });
    assertionFailed("f", 1, "fn", "first");
    // The handler's lock was released: a second assertion is handled too.
    assertionFailed("f", 2, "fn", "second");
    // Must come before the join, since the worker loops until it sees the flag.
    stop = true;
    worker.join();
    EXPECT_EQ(boxesWithProgress.load(), 2)
        << "boxes of the two during which the other thread went three rounds (5 minutes each)";
}

TEST_F(AssertionTest, RetryWithoutADebuggerGoesOnAsIgnore) {
    // A precondition: with a debugger attached, Retry would break into it instead of returning
    // here.
    ASSERT_FALSE(veskar2::debuggerAttached());
    orvex_assert_detail::setBoxForTest([](const char*) { return Choice::Retry; });
    assertionFailed("f", 1, "fn", "retry");
    SUCCEED();
}

TEST_F(AssertionTest, AnAssertionInsideTheBoxEndsTheProcess) {
    // The handler is installed inside the statement, which runs only in the child, so the parent
    // never gets this box. The second assertion starts while the first is still waiting for its
    // answer, and the process must end with the inner message before the handler can return
    // Ignore.
    EXPECT_EXIT(
        {
            orvex_assert_detail::setBoxForTest([](const char*) {
                assertionFailed("inner", 2, "fn", "nested");
                return Choice::Ignore;
            });
            assertionFailed("outer", 1, "fn", "first");
        },
        ::testing::ExitedWithCode(222), "inner:2: assertion failed in function fn: nested");
}
