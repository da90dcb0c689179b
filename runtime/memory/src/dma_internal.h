#pragma once

// DMA figures shared between the channel code and the pool.

#include <atomic>
#include <cstdint>

namespace veskar2::detail {

extern std::atomic<uint64_t> largestVif1Send;
extern std::atomic<uint64_t> longestChainTags;
extern std::atomic<uint64_t> otherChains;
extern std::atomic<uint64_t> gsReadbackStarts;

bool recycleListEmpty();
void addDmaSection(uint64_t nanoseconds);
void logChainPoolStats(uint64_t capacityTaken, uint64_t capacityReserved, uint64_t capacityAfter,
                       uint64_t bytes, uint64_t otherChainCount);

} // namespace veskar2::detail
