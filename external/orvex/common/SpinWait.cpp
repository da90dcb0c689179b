/*
 * Provides a short busy-wait and the limit on how long callers may spin. SpinPause runs groups of
 * pause instructions until their estimated time reaches a fixed target, using a cost measured on
 * first use. The limit comes from an environment variable on first request unless a setter has
 * stored one before. Both values live in relaxed atomics, as each stands alone and publishes no
 * other data.
 */
#include "orvex/common/SpinWait.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <immintrin.h>

#include "orvex/common/Timer.h"
#include "platform/env_switches.h"
#include "platform/log.h"

namespace {

// The largest storable limit; UINT32_MAX itself marks "not set yet".
constexpr std::uint32_t kUnset = UINT32_MAX;
constexpr std::uint32_t kSpinTargetNanoseconds = 500;

std::atomic<std::uint32_t> g_spinLimit{kUnset};
// Nanoseconds of one group of eight pauses; 0 until calibrated.
std::atomic<std::uint32_t> g_pauseTime{0};

inline void pauseGroup() {
    _mm_pause();
    _mm_pause();
    _mm_pause();
    _mm_pause();
    _mm_pause();
    _mm_pause();
    _mm_pause();
    _mm_pause();
}

// Doubles the number of groups until the run exceeds 100 ticks, so that a coarse clock still gives
// a usable average.
std::uint32_t measurePauseTime() {
    for (std::uint64_t groups = 64;; groups *= 2) {
        const std::uint64_t start = Timer::CurrentTicks();
        for (std::uint64_t i = 0; i < groups; ++i) {
            pauseGroup();
        }
        const std::uint64_t elapsed = Timer::CurrentTicks() - start;
        if (elapsed > 100) {
            // The 128-bit product cannot overflow, whereas 64 bits would at about 18 billion
            // ticks.
            const unsigned __int128 nanoseconds =
                static_cast<unsigned __int128>(elapsed) * 1'000'000'000u / Timer::TickFrequency();
            // The added 1 rounds up and keeps the result from being 0, which means uncalibrated.
            // At 1 GHz, 6400 ticks for 64 groups give 101.
            return static_cast<std::uint32_t>(nanoseconds / groups + 1);
        }
    }
}

std::uint32_t calibrateSpinPause() {
    // Let the processor reach its working clock before measuring.
    const std::uint64_t warmStart = Timer::CurrentTicks();
    while (Timer::CurrentTicks() - warmStart < Timer::TickFrequency() / 100) {
    }
    // The smallest of five runs is kept, because interruptions can only lengthen a measurement.
    std::uint32_t best = measurePauseTime();
    for (int i = 1; i < 5; ++i) {
        const std::uint32_t time = measurePauseTime();
        if (time < best) {
            best = time;
        }
    }
    logDev("MultiPause time: %uns", best);
    return best;
}

} // namespace

// Takes microseconds and returns nanoseconds: "20" gives 20000. Zero, negative and non-numeric
// text give 0.
std::uint32_t spinWaitLimitFromText(const char* value) {
    if (value == nullptr) {
        return kDefaultSpinWaitNanoseconds;
    }
    errno = 0;
    const long long microseconds = std::strtoll(value, nullptr, 10);
    if (microseconds <= 0) {
        return 0;
    }
    // The largest value that can be multiplied is 4294967; above it the result is capped just
    // below kUnset.
    if (errno == ERANGE || microseconds > static_cast<long long>((kUnset - 1) / 1000)) {
        return kUnset - 1;
    }
    return static_cast<std::uint32_t>(microseconds * 1000);
}

std::uint32_t spinWaitLimit() {
    std::uint32_t limit = g_spinLimit.load(std::memory_order_relaxed);
    if (limit == kUnset) {
        std::uint32_t fromEnvironment =
            spinWaitLimitFromText(veskar2::env::text("WAIT_SPIN_MICROSECONDS"));
        // A setter that ran meanwhile wins.
        if (g_spinLimit.compare_exchange_strong(limit, fromEnvironment,
                                                std::memory_order_relaxed)) {
            limit = fromEnvironment;
        }
    }
    return limit;
}

void setSpinWaitLimit(std::uint32_t nanoseconds) {
    // UINT32_MAX is lowered by one so that a stored limit is not mistaken for "not set yet".
    g_spinLimit.store(nanoseconds < kUnset ? nanoseconds : kUnset - 1, std::memory_order_relaxed);
}

std::uint32_t SpinPause() {
    std::uint32_t pauseTime = g_pauseTime.load(std::memory_order_relaxed);
    if (pauseTime == 0) {
        // Threads that get here together each calibrate; any result is valid.
        pauseTime = calibrateSpinPause();
        g_pauseTime.store(pauseTime, std::memory_order_relaxed);
    }
    std::uint64_t spent = 0;
    // Runs at least one group. With 101 ns per group, five groups reach the target and 505 is
    // returned, an estimate rather than a measured time.
    do {
        pauseGroup();
        spent += pauseTime;
    } while (spent < kSpinTargetNanoseconds);
    return spent < UINT32_MAX ? static_cast<std::uint32_t>(spent) : UINT32_MAX;
}
