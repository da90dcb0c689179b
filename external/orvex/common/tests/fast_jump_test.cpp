/*
 * Checks that fastJumpTo resumes at the matching fastJumpSet with the given value, the saved
 * registers and the stack pointer intact, even from deep inside nested calls.
 */
#include "orvex/common/FastJump.h"

#include <string>

#include <gtest/gtest.h>

extern "C" int fastJumpProbe(FastJumpBuffer* buffer, std::uint64_t* out);

TEST(FastJumpTest, CalleeSavedRegistersAndControlWordsSurviveTheJump) {
    FastJumpBuffer buffer{};
    std::uint64_t out[10] = {};
    EXPECT_EQ(fastJumpProbe(&buffer, out), 7);
    EXPECT_EQ(out[0], 0x1111111111111111u);
    EXPECT_EQ(out[1], 0x2222222222222222u);
    EXPECT_EQ(out[2], 0x3333333333333333u);
    EXPECT_EQ(out[3], 0x4444444444444444u);
    EXPECT_EQ(out[4], 0x5555555555555555u);
    EXPECT_EQ(out[5], 0x6666666666666666u);
    EXPECT_EQ(out[6], out[7]) << "stack pointer moved";
    // The mask leaves the low six bits out, so 0x7F80 and 0x7FBF both pass.
    EXPECT_EQ(out[8] & 0xFFC0u, 0x7F80u);
    EXPECT_EQ(out[9] & 0x0F3Fu, 0x0F3Fu);
}

namespace {

[[noreturn]] __attribute__((noinline)) void jumpFromDeepInside(const FastJumpBuffer* buffer,
                                                               int depth, int value) {
    // Volatile, together with noinline, keeps a real frame for each level. A depth of 20 gives 21
    // frames, at least 21 * 256 = 5376 bytes to jump over.
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    if (depth > 0) {
        jumpFromDeepInside(buffer, depth - 1, value + frame[0] * 0);
    }
    fastJumpTo(buffer, value);
}

} // namespace

TEST(FastJumpTest, ValueZeroReturnsZeroAgain) {
    FastJumpBuffer buffer{};
    // Volatile because both change between the set and the jump; a copy held in a register could
    // be rolled back.
    volatile int returns = 0;
    volatile int lastValue = -1;
    lastValue = fastJumpSet(&buffer);
    returns = returns + 1;
    // The count tells the two returns apart, as both give 0. Standard longjmp would turn the 0
    // into 1.
    if (returns == 1) {
        fastJumpTo(&buffer, 0);
    }
    EXPECT_EQ(returns, 2);
    EXPECT_EQ(lastValue, 0);
}

TEST(FastJumpTest, JumpLeavesNestedFramesWithTheValue) {
    FastJumpBuffer buffer{};
    volatile int passes = 0;
    std::string kept = "frame of the caller stays live";
    const int value = fastJumpSet(&buffer);
    passes = passes + 1;
    if (value == 0) {
        jumpFromDeepInside(&buffer, 20, 1);
    }
    EXPECT_EQ(value, 1);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(kept, "frame of the caller stays live");
}
