// The latch that holds a tap for the next held-state read, on a clock the
// test sets.

#include "media_internal.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using veskar2::media::detail::kPressLatchLife;
using veskar2::media::detail::PressLatch;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kVsync = 16'683'333; // an NTSC vsync, in ns (rounded down)
constexpr std::int64_t kStart = 5'000 * kMs;

// A tap (press and release before any read) and the game's first read after
// it, with the window's polls in between.
TEST(PressLatch, ATapIsSeenByTheNextReadUnlessItIsOlderThanSixVsyncs) {
    struct Case {
        const char* what;
        std::int64_t readAfter;
        int pollsBefore;
        bool seen;
    };
    const Case cases[] = {
        {"shorter than a frame, in the frame loop", kVsync / 2, 0, true},
        {"read a frame later, over polls", kVsync, 3, true},
        {"six vsyncs old", 6 * kVsync, 6, true},
        {"just at the limit", kPressLatchLife, 6, true},
        {"just past the limit", kPressLatchLife + 1, 6, false},
        {"made in a scene that reads no pad for 2 s", 2'000 * kMs, 120, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PressLatch<4> latch;
        latch.press(2, kStart);
        for (int i = 0; i < c.pollsBefore; ++i) {
            latch.releaseSeen();
        }
        const std::int64_t readAt = kStart + c.readAfter;
        EXPECT_EQ(latch.read(2, readAt), c.seen);
        EXPECT_EQ(latch.read(2, readAt), c.seen) << "a second read before the next poll";
        EXPECT_FALSE(latch.read(1, readAt)) << "another key";
        latch.releaseSeen();
        EXPECT_FALSE(latch.read(2, readAt)) << "after the poll that follows the read";
        EXPECT_FALSE(latch.read(2, readAt + kVsync)) << "and in the frames after it";
    }
}

// A stale press that goes at a read takes no newer press with it, and a
// press again after a dropped one is seen.
TEST(PressLatch, DroppingAStalePressKeepsTheNextOne) {
    PressLatch<4> latch;
    latch.press(0, kStart);
    latch.press(3, kStart);
    const std::int64_t late = kStart + 2'000 * kMs;
    EXPECT_FALSE(latch.read(0, late));
    latch.press(0, late + kMs);
    EXPECT_TRUE(latch.read(0, late + kVsync));
    latch.press(3, late + kMs);
    EXPECT_TRUE(latch.read(3, late + kVsync)) << "a press again before any read of the stale one";
    latch.clear();
    EXPECT_FALSE(latch.read(0, late + kVsync));
    EXPECT_FALSE(latch.read(3, late + kVsync));
}

} // namespace
