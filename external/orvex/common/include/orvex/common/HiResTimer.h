#pragma once

// A high-resolution interval timer on the host tick counter.

#include <cstdint>

class HiResTimer {
public:
    // The current tick count.
    static std::uint64_t now();

    HiResTimer() : m_start(now()) {}

    void reset() { m_start = now(); }
    double elapsedNanoseconds() const;
    double elapsedSeconds() const;
    // The elapsed seconds; the timer restarts at the same reading.
    double lapSeconds();

    // Nanoseconds to ticks, truncated; negative or NaN gives 0 and values
    // beyond the 64-bit range give the largest count.
    static std::uint64_t nanosecondsToTicks(double nanoseconds);
    static double ticksToSeconds(std::uint64_t ticks);

private:
    std::uint64_t m_start;
};
