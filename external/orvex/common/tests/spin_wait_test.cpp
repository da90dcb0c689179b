/*
 * Checks how the spin limit is read from text and set by hand, and how long one pause lasts.
 */
#include "orvex/common/SpinWait.h"

#include <gtest/gtest.h>

TEST(SpinWaitTest, LimitFromTheEnvironmentValue) {
    struct Case {
        const char* value;
        std::uint32_t nanoseconds;
    };
    // The text is in microseconds and the result in nanoseconds. Trailing letters are ignored, and
    // huge values stop one below UINT32_MAX.
    const Case cases[] = {
        {nullptr, 50'000}, {"20", 20'000}, {"0", 0},       {"text", 0},
        {"", 0},           {"-5", 0},      {"7us", 7'000}, {"99999999999", UINT32_MAX - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spinWaitLimitFromText(c.value), c.nanoseconds)
            << (c.value != nullptr ? c.value : "(unset)");
    }
}

TEST(SpinWaitTest, SetterWins) {
    const std::uint32_t before = spinWaitLimit();
    setSpinWaitLimit(1234);
    EXPECT_EQ(spinWaitLimit(), 1234u);
    // The limit outlives this test, so the old one is put back.
    setSpinWaitLimit(before);
}

TEST(SpinWaitTest, SpinPauseSpendsAtLeastHalfAMicrosecond) {
    for (int i = 0; i < 100; ++i) {
        EXPECT_GE(SpinPause(), 500u);
    }
}
