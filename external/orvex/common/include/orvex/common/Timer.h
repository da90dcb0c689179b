#pragma once

// The host tick counter: CLOCK_MONOTONIC in nanoseconds.

#include <cstdint>

#include <time.h>

namespace Timer {

inline std::uint64_t CurrentTicks() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// Ticks per second.
inline constexpr std::uint64_t TickFrequency() {
    return 1'000'000'000u;
}

} // namespace Timer

// The GS core's host timer: the same steady clock.
inline std::uint64_t hostTimerNow() {
    return Timer::CurrentTicks();
}

// A difference of two hostTimerNow readings in seconds.
inline double hostTimerSeconds(std::uint64_t ticks) {
    return static_cast<double>(ticks) / static_cast<double>(Timer::TickFrequency());
}
