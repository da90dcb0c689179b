/*
 * Checks the tick source, the lap timer built around it and the restoring of the SSE control word.
 * The timing checks use only loose bounds, so they hold on a busy machine.
 */
#include "orvex/common/HiResTimer.h"
#include "orvex/common/Mxcsr.h"
#include "orvex/common/Timer.h"

#include <cmath>
#include <limits>

#include <immintrin.h>

#include <gtest/gtest.h>

TEST(TimerTest, TicksAreMonotonicNanoseconds) {
    EXPECT_EQ(Timer::TickFrequency(), 1'000'000'000u);
    const std::uint64_t a = Timer::CurrentTicks();
    const std::uint64_t b = Timer::CurrentTicks();
    // Two reads may fall on the same tick, so equality is allowed.
    EXPECT_LE(a, b);
}

TEST(HiResTimerTest, SecondLapRestartsFromTheFirst) {
    HiResTimer timer;
    // volatile keeps the compiler from removing the loop that spends the time.
    volatile double sink = 0;
    for (int i = 0; i < 200000; ++i) {
        sink = sink + 1.0;
    }
    const double first = timer.lapSeconds();
    const double second = timer.lapSeconds();
    EXPECT_GT(first, 0.0);
    EXPECT_LT(second, 0.1);
    EXPECT_GE(timer.elapsedNanoseconds(), 0.0);
}

TEST(HiResTimerTest, Conversions) {
    EXPECT_EQ(HiResTimer::nanosecondsToTicks(1e9), Timer::TickFrequency());
    EXPECT_DOUBLE_EQ(HiResTimer::ticksToSeconds(Timer::TickFrequency()), 1.0);
    // This value is above the signed 64-bit maximum of about 9.22e18, so it must not pass through
    // a signed integer. Values that no unsigned integer can hold are clamped, as casting them
    // directly would be undefined.
    EXPECT_EQ(HiResTimer::nanosecondsToTicks(9.3e18), 9'300'000'000'000'000'000u);
    EXPECT_EQ(HiResTimer::nanosecondsToTicks(-5.0), 0u);
    EXPECT_EQ(HiResTimer::nanosecondsToTicks(std::nan("")), 0u);
    EXPECT_EQ(HiResTimer::nanosecondsToTicks(1e30), UINT64_MAX);
    EXPECT_EQ(HiResTimer::nanosecondsToTicks(std::numeric_limits<double>::infinity()), UINT64_MAX);
}

TEST(MxcsrTest, RestoreLoadsTheSavedWord) {
    const std::uint32_t original = _mm_getcsr();
    // Round toward zero, flush to zero, denormals are zero, all masked.
    const std::uint32_t vuMode = 0x7F80u | 0x0040u;
    restoreMxcsr(&vuMode);
    // The mask leaves out the six lowest bits, the exception flags that ordinary arithmetic can
    // set at any time.
    EXPECT_EQ(_mm_getcsr() & 0xFFC0u, vuMode & 0xFFC0u);
    // Reserved bits in a damaged word are dropped instead of faulting.
    const std::uint32_t damaged = 0xFFFF0000u | original;
    // This also puts the thread's original rounding mode back for the tests that follow.
    restoreMxcsr(&damaged);
    EXPECT_EQ(_mm_getcsr() & 0xFFC0u, original & 0xFFC0u);
}
