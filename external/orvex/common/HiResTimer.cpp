/*
 * Measures elapsed time from a stored start reading of Timer's tick counter, converting ticks
 * through a double factor.
 */
#include "orvex/common/HiResTimer.h"

#include "orvex/common/Timer.h"

namespace {

// Ticks per nanosecond, fixed for the run.
double ticksPerNanosecond() {
    // Kept as a double because a slow counter has less than one tick per nanosecond: 100 MHz gives
    // 0.1, so 250 ticks become 2500 ns.
    static const double factor = static_cast<double>(Timer::TickFrequency()) / 1e9;
    return factor;
}

double ticksToNanoseconds(std::uint64_t ticks) {
    return static_cast<double>(ticks) / ticksPerNanosecond();
}

} // namespace

std::uint64_t HiResTimer::now() {
    return Timer::CurrentTicks();
}

double HiResTimer::elapsedNanoseconds() const {
    return ticksToNanoseconds(now() - m_start);
}

double HiResTimer::elapsedSeconds() const {
    return elapsedNanoseconds() / 1e9;
}

double HiResTimer::lapSeconds() {
    // One reading both ends this lap and starts the next, so no time is lost between laps.
    const std::uint64_t reading = now();
    const double seconds = ticksToNanoseconds(reading - m_start) / 1e9;
    m_start = reading;
    return seconds;
}

std::uint64_t HiResTimer::nanosecondsToTicks(double nanoseconds) {
    const double ticks = nanoseconds * ticksPerNanosecond();
    // The comparisons also catch NaN, whose conversion would be undefined.
    if (!(ticks > 0.0)) {
        return 0;
    }
    // The bound is 2^64, the first double too large for the result type; such values saturate.
    if (ticks >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(ticks);
}

double HiResTimer::ticksToSeconds(std::uint64_t ticks) {
    return ticksToNanoseconds(ticks) / 1e9;
}
