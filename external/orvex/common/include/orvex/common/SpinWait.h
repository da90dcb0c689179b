#pragma once

// Calibrated pause-instruction spinning and the process-wide spin limit that
// waiters spend before they sleep.

#include <cstdint>

// 50 microseconds, in nanoseconds.
inline constexpr std::uint32_t kDefaultSpinWaitNanoseconds = 50'000;

// The spin limit in nanoseconds. Unless set, the first use takes it from the
// environment variable WAIT_SPIN_MICROSECONDS (see spinWaitLimitFromText).
std::uint32_t spinWaitLimit();
void setSpinWaitLimit(std::uint32_t nanoseconds);

// The limit a WAIT_SPIN_MICROSECONDS value gives: the default when the value
// is null (unset); otherwise its leading decimal integer times 1000, 0 for
// text that is not a number or is negative, capped at the 32-bit range.
std::uint32_t spinWaitLimitFromText(const char* value);

// Spins with the pause instruction for about half a microsecond (in groups of
// eight pauses, at least one group) and returns the nanoseconds spent, at
// least 500. The first call calibrates the pause time (about 10 ms).
std::uint32_t SpinPause();
