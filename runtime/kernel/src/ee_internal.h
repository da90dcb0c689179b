#pragma once

// Helpers the scheduler's source files share.

#include <cstdint>

namespace veskar2 {

inline int32_t clampPriority(int32_t priority) {
    return priority < 0 ? 0 : (priority > 127 ? 127 : priority);
}

// The first free id at or above the counter (values below 1 start at 1,
// wrapping to 1 after 0x7FFFFFFF); the counter moves past it. -1 when the
// search comes back to its start.
template <typename Map> int32_t takeObjectId(int32_t& counter, const Map& inUse) {
    const int32_t start = counter < 1 ? 1 : counter;
    int32_t candidate = start;
    do {
        const int32_t following = candidate == INT32_MAX ? 1 : candidate + 1;
        if (inUse.find(candidate) == inUse.end()) {
            counter = following;
            return candidate;
        }
        candidate = following;
    } while (candidate != start);
    return -1;
}

struct RunAheadSettings {
    int64_t runAheadNs;
    uint32_t backlog;
    bool pacing;
};
// Read from the environment once per process.
const RunAheadSettings& processRunAheadSettings();

// Process-wide counters.
void addEeTotalCycles(uint64_t cycles);
void setLastVblankDeadline(int64_t deadline);
void noteReanchor();
void noteLag(int64_t lateness);
void addWaitedTime(int64_t ns);

} // namespace veskar2
