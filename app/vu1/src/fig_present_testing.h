#pragma once

// Tests only: figure present's process-wide state started afresh, with a
// clock, tail rule and events sink of the test's own.

#include <cstdint>
#include <string>

namespace veskar2 {

struct FigPresentTestSetup {
    // Steady ns; null for the real clock.
    std::uint64_t (*clock)() = nullptr;
    bool tailOk = false;
    // Receives the events file's lines (the first line too) when set.
    std::string* events = nullptr;
    // VX_FIG_WAIT_IN_BETWEEN's wait, bounded by waitBoundNs (0: as in a run).
    bool waitForInBetween = false;
    std::uint64_t waitBoundNs = 0;
};
void figPresentResetForTest(const FigPresentTestSetup& setup);
// Whether a drawer has handed over its picture for the frame.
bool figPresentReadyForTest(std::uint64_t frame);
// The last word on the frame's in-between: 'L' once a drawer handed it
// over, a drawer's reason letter when none comes, 0 while nothing is known.
char figPresentReasonForTest(std::uint64_t frame);

} // namespace veskar2
