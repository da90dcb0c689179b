#pragma once

// DMA transfers waiting to be sent, the VIF1 send pool shared with the VU1
// worker, and the DMA statistics.

#include <cstdint>
#include <vector>

namespace veskar2 {

// A transfer waiting for runDmaChain. Chain transfers carry their gathered
// bytes (MADR and QWC 0); normal transfers carry MADR and QWC and no bytes.
struct QueuedTransfer {
    uint8_t scratchpad = 0;
    uint32_t madr = 0;
    uint32_t qwc = 0;
    std::vector<uint8_t> bytes;
};

// The largest number of bytes one chain walk gathers: the send pool's own
// reservation cap. A walk that would pass it stops there.
inline constexpr uint64_t dmaChainByteLimit = 32u << 20;
// The tag limits: source chains, the toSPR chain, the IPU_TO steps.
inline constexpr uint32_t dmaChainTagLimit = 0x100000;
inline constexpr uint32_t sprChainTagLimit = 65536;
inline constexpr uint32_t ipuChainTagLimit = 4096;

// Byte buffers for VIF1 sends, all of size 0. takeSendBuffer(minBytes) looks
// in the pool (under its lock) for a large enough buffer; takeRecycledBuffer
// prefers the game thread's recycle list.
std::vector<uint8_t> takeSendBuffer(uint32_t minBytes);
std::vector<uint8_t> takeRecycledBuffer();
// Called by the VU1 worker once it has run the data.
void releaseVif1SendBuffer(std::vector<uint8_t>&& buffer);
// Moves the buffers of finished transfers to the recycle list (game thread).
void recycleTransferBuffers(std::vector<QueuedTransfer>& queue);

// Statistics (0 unless the DMA performance log is on).
uint64_t dmaHostTimeTotal();
// [0] the longest runDmaChain section in ns (reset to 0 by this call),
// [1] the count of sections over 16.667 ms (not reset).
void takeDmaTimingPeaks(uint64_t peaks[2]);

// Process-wide chain and pool figures.
struct DmaChainStats {
    uint64_t largestVif1Send;
    uint64_t longestChainTags;
    uint64_t otherChains;
    uint64_t returnedAndFreed;
    uint64_t gsReadbackStarts;
    uint64_t pooledBuffers;
    uint64_t recycledBuffers;
};
DmaChainStats dmaChainStats();
// Drops the pool and the recycle list and zeroes the figures (tests).
void resetDmaPoolState();

} // namespace veskar2
