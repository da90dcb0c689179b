// The VIF1 send pool shared with the VU1 worker, the game thread's recycle
// list, and the DMA statistics.

#include "dma_internal.h"
#include "platform/log.h"
#include "runtime/memory/dma.h"
#include "runtime/memory/switches.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace veskar2 {

namespace {

// releaseVif1SendBuffer enforces this limit; a full pool is no error, the surplus buffer is simply
// freed.
constexpr size_t poolCapacity = 8;
constexpr size_t recycleCapacity = 16;
// Sizes up to 65535 bytes bypass the pool both ways: takeSendBuffer answers such requests with an
// empty vector and releaseVif1SendBuffer frees such buffers.
constexpr size_t smallBuffer = 0xFFFF;
constexpr size_t recycleMaxBytes = 8u << 20;

// Guards gPool alone. The counters below are atomics with relaxed ordering, so they give totals
// but order no other data.
std::mutex gPoolLock;
std::vector<std::vector<uint8_t>> gPool;
// The game thread's alone: no lock.
std::vector<std::vector<uint8_t>> gRecycle;

// Counts releases that cost a buffer because it was too large or the pool was full. Small buffers
// freed on release are not counted.
std::atomic<uint64_t> gReturnedAndFreed{0};
std::atomic<uint64_t> gHostTimeTotal{0};
std::atomic<uint64_t> gLongestSection{0};
std::atomic<uint64_t> gSlowSections{0};

// Chain-pool statistics lines (game thread).
struct PoolLog {
    uint64_t sends = 0;
    uint64_t fresh = 0;
    uint64_t reserved = 0;
    uint64_t grew = 0;
    uint64_t largest = 0;
    // The all-ones start value means that no send of 4 MiB or more was seen in this window; the
    // log line then prints "-".
    uint64_t minCapacityOfLargeSends = ~0ull;
    uint64_t lastOtherChains = 0;
    uint64_t lastReturnedAndFreed = 0;
} gPoolLog;

} // namespace

namespace detail {

std::atomic<uint64_t> largestVif1Send{0};
std::atomic<uint64_t> longestChainTags{0};
std::atomic<uint64_t> otherChains{0};
std::atomic<uint64_t> gsReadbackStarts{0};

// Reads the unlocked list, so it belongs on the game thread.
bool recycleListEmpty() {
    return gRecycle.empty();
}

void addDmaSection(uint64_t nanoseconds) {
    gHostTimeTotal.fetch_add(nanoseconds, std::memory_order_relaxed);
    // 16.667 ms is about one frame at 60 Hz; a section of exactly that length does not count as
    // slow.
    if (nanoseconds > 16667000u) {
        gSlowSections.fetch_add(1, std::memory_order_relaxed);
    }
    uint64_t longest = gLongestSection.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads longest, so the loop ends
    // either when this value is stored or when another thread has already stored one at least as
    // large.
    while (nanoseconds > longest && !gLongestSection.compare_exchange_weak(
                                        longest, nanoseconds, std::memory_order_relaxed)) {
    }
}

// Takes three capacities of one send's buffer, which are compared in order. Capacities of 0, 1 MiB
// and 2 MiB count the send as fresh, reserved and grew at once.
void logChainPoolStats(uint64_t capacityTaken, uint64_t capacityReserved, uint64_t capacityAfter,
                       uint64_t bytes, uint64_t otherChainCount) {
    if (!dmaPerfLogEnabled()) {
        return;
    }
    PoolLog& s = gPoolLog;
    ++s.sends;
    if (capacityTaken == 0) {
        ++s.fresh;
    }
    if (capacityReserved > capacityTaken) {
        ++s.reserved;
    }
    if (capacityAfter > capacityReserved) {
        ++s.grew;
    }
    s.largest = std::max(s.largest, bytes);
    if (bytes >= (4u << 20)) {
        s.minCapacityOfLargeSends = std::min(s.minCapacityOfLargeSends, capacityTaken);
    }
    // The 300th send of a window prints the line and starts the next window; until then the
    // figures just accumulate.
    if (s.sends <= 299) {
        return;
    }
    char minText[32];
    if (s.minCapacityOfLargeSends == ~0ull) {
        std::snprintf(minText, sizeof minText, "-");
    } else {
        std::snprintf(minText, sizeof minText, "%llu",
                      static_cast<unsigned long long>(s.minCapacityOfLargeSends / 1024));
    }
    // Loaded once, so the printed difference and the next baseline come from the same value and no
    // increment falls between two lines.
    const uint64_t freed = gReturnedAndFreed.load(std::memory_order_relaxed);
    log::print(log::blocks::perfChain,
               "pool=%d vif1_sends=%llu fresh=%llu reserved=%llu grew=%llu "
               "max_kb=%llu min_cap_before_kb_of_4MB_sends=%s other_chains=+%llu "
               "return_freed=+%llu\n",
               chainPoolEnabled() ? 1 : 0, static_cast<unsigned long long>(s.sends),
               static_cast<unsigned long long>(s.fresh),
               static_cast<unsigned long long>(s.reserved), static_cast<unsigned long long>(s.grew),
               static_cast<unsigned long long>(s.largest / 1024), minText,
               static_cast<unsigned long long>(otherChainCount - s.lastOtherChains),
               static_cast<unsigned long long>(freed - s.lastReturnedAndFreed));
    const uint64_t lastOther = otherChainCount;
    // The window figures start over, but the two running totals must survive as baselines, or the
    // next line would show totals since the reset instead of increases.
    s = PoolLog{};
    s.lastOtherChains = lastOther;
    s.lastReturnedAndFreed = freed;
}

} // namespace detail

// Best fit: the smallest pooled capacity from minBytes to four times minBytes. For 100000 bytes
// and capacities of 90000, 150000, 300000 and 500000 it takes 150000. A minBytes of 0 means the
// size is unknown and takes the largest buffer. An empty vector means no match.
std::vector<uint8_t> takeSendBuffer(uint32_t minBytes) {
    if (minBytes >= 1 && minBytes <= smallBuffer) {
        return {};
    }
    std::lock_guard<std::mutex> lock(gPoolLock);
    size_t best = gPool.size();
    for (size_t i = 0; i < gPool.size(); ++i) {
        const size_t cap = gPool[i].capacity();
        // The 64-bit factor keeps the product from wrapping for requests of 1 GiB and more.
        if (cap < minBytes || (minBytes != 0 && cap > 4ull * minBytes)) {
            continue;
        }
        if (best == gPool.size() ||
            (minBytes != 0 ? cap < gPool[best].capacity() : cap > gPool[best].capacity())) {
            best = i;
        }
    }
    if (best == gPool.size()) {
        return {};
    }
    std::vector<uint8_t> out = std::move(gPool[best]);
    gPool.erase(gPool.begin() + static_cast<std::ptrdiff_t>(best));
    // Drops the old contents but keeps the capacity, which is what the pool is for.
    out.clear();
    return out;
}

// Game thread only, since gRecycle is tried first without a lock. The shared pool is the fallback,
// and when both are empty the result has no capacity.
std::vector<uint8_t> takeRecycledBuffer() {
    std::vector<uint8_t> out;
    if (!gRecycle.empty()) {
        out = std::move(gRecycle.back());
        gRecycle.pop_back();
    } else {
        std::lock_guard<std::mutex> lock(gPoolLock);
        if (!gPool.empty()) {
            out = std::move(gPool.back());
            gPool.pop_back();
        }
    }
    out.clear();
    return out;
}

void releaseVif1SendBuffer(std::vector<uint8_t>&& buffer) {
    // Taking ownership first empties the caller's vector on every path. Since b is declared before
    // the lock, it is destroyed after the unlock, so a rejected buffer is not freed while the VU1
    // worker may be waiting for the pool.
    std::vector<uint8_t> b = std::move(buffer);
    const size_t cap = b.capacity();
    if (cap <= smallBuffer) {
        return;
    }
    const bool poolOn = chainPoolEnabled();
    if (cap > (poolOn ? (32u << 20) : (16u << 20))) {
        gReturnedAndFreed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    b.clear();
    std::lock_guard<std::mutex> lock(gPoolLock);
    if (gPool.size() < poolCapacity) {
        gPool.push_back(std::move(b));
        return;
    }
    // Counted even if the swap below keeps this buffer, because one buffer is freed either way.
    gReturnedAndFreed.fetch_add(1, std::memory_order_relaxed);
    if (!poolOn) {
        return;
    }
    auto smallest = std::min_element(gPool.begin(), gPool.end(), [](const auto& x, const auto& y) {
        return x.capacity() < y.capacity();
    });
    if (smallest->capacity() < cap) {
        // The larger buffer stays pooled; the smaller one is freed with b.
        smallest->swap(b);
    }
}

// Takes the byte storage out of the queue's entries but leaves the entries in place. Buffers above
// 8 MiB, and those left once the list holds 16, stay with the queue.
void recycleTransferBuffers(std::vector<QueuedTransfer>& queue) {
    for (QueuedTransfer& t : queue) {
        if (gRecycle.size() >= recycleCapacity) {
            break;
        }
        const size_t cap = t.bytes.capacity();
        if (cap != 0 && cap <= recycleMaxBytes) {
            t.bytes.clear();
            gRecycle.push_back(std::move(t.bytes));
        }
    }
}

uint64_t dmaHostTimeTotal() {
    return gHostTimeTotal.load(std::memory_order_relaxed);
}

// The two figures behave differently: the longest section restarts at zero with each call, while
// the slow-section count keeps running until resetDmaPoolState.
void takeDmaTimingPeaks(uint64_t peaks[2]) {
    peaks[0] = gLongestSection.exchange(0, std::memory_order_relaxed);
    peaks[1] = gSlowSections.load(std::memory_order_relaxed);
}

// Each counter is loaded separately, so the result is no single snapshot while other threads send.
// The recycle list's size is read without a lock, which ties the call to the game thread.
DmaChainStats dmaChainStats() {
    DmaChainStats s{};
    s.largestVif1Send = detail::largestVif1Send.load(std::memory_order_relaxed);
    s.longestChainTags = detail::longestChainTags.load(std::memory_order_relaxed);
    s.otherChains = detail::otherChains.load(std::memory_order_relaxed);
    s.returnedAndFreed = gReturnedAndFreed.load(std::memory_order_relaxed);
    s.gsReadbackStarts = detail::gsReadbackStarts.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(gPoolLock);
        s.pooledBuffers = gPool.size();
    }
    s.recycledBuffers = gRecycle.size();
    return s;
}

void resetDmaPoolState() {
    {
        std::lock_guard<std::mutex> lock(gPoolLock);
        gPool.clear();
    }
    gRecycle.clear();
    gReturnedAndFreed = 0;
    detail::largestVif1Send = 0;
    detail::longestChainTags = 0;
    detail::otherChains = 0;
    detail::gsReadbackStarts = 0;
    gHostTimeTotal = 0;
    gLongestSection = 0;
    gSlowSections = 0;
    // Has to be reset together with the counters: a baseline left above a zeroed counter would
    // make the unsigned difference in the log line wrap.
    gPoolLog = PoolLog{};
}

} // namespace veskar2
