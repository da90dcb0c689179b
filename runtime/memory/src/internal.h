#pragma once

// Process-wide state and helpers shared by the guest memory sources.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace veskar2::detail {

enum PollCounter : int {
    pollVu1Window = 0,
    pollVif1Register = 1,
    pollVif1Channel = 2,
    pollDStat = 3,
    pollGsPriv = 4,
};
extern std::atomic<uint64_t> pollCounters[5];
void countPoll(PollCounter which);

// "0x" is written by the callers; lower-case digits without leading zeros.
std::string hexText(uint64_t value);

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// DMA address words: bit 31 with low bits below 0x4000 names the scratchpad,
// otherwise bit 31 is dropped.
inline uint32_t dmaAddress(uint32_t word) {
    if ((word & 0x80000000u) && (word & 0x7FFFFFFFu) < 0x4000u) {
        return 0x70000000u + (word & 0x3FFFu);
    }
    return word & 0x7FFFFFFFu;
}

inline bool isScratchpadAddress(uint32_t address) {
    return (address & 0x7FFFFFFFu) - 0x70000000u <= 0x3FFFu;
}

} // namespace veskar2::detail
