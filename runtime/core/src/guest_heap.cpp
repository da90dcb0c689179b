#include "runtime/core/guest_heap.h"
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace veskar2 {
namespace {

constexpr uint32_t rdramBytes = 0x2000000;
constexpr uint32_t largestRequest = 0xFFFFFFF0;

uint32_t fold(uint32_t address) {
    return address >= rdramBytes ? address & 0x1FFFFFF : address;
}
uint32_t align16(uint32_t x) {
    return (x + 15) & ~15u;
}

uint32_t usableAlignment(uint32_t alignment) {
    if (alignment < 16 || (alignment & (alignment - 1)) != 0)
        return 16;
    return alignment;
}

// The block address rounded up to the alignment; 0xFFFFFFFF when that passes
// 2^32, so that no request fits.
uint32_t alignUp(uint32_t address, uint32_t alignment) {
    const uint64_t aligned = (uint64_t{address} + alignment - 1) & ~uint64_t{alignment - 1};
    return aligned > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(aligned);
}

// Replaces blocks[index] by the free head, the used part and the free tail
// (the empty ones left out).
void splitBlock(std::vector<GuestHeapBlock>& blocks, size_t index, uint32_t aligned,
                uint32_t size) {
    const GuestHeapBlock block = blocks[index];
    const uint32_t blockEnd = block.address + block.size;
    GuestHeapBlock parts[3];
    size_t n = 0;
    if (aligned > block.address)
        parts[n++] = {block.address, aligned - block.address, 1};
    parts[n++] = {aligned, size, 0};
    if (aligned + size < blockEnd)
        parts[n++] = {aligned + size, blockEnd - (aligned + size), 1};
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(index));
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(index), parts, parts + n);
}

bool logOncePer(std::atomic<unsigned>& counter, unsigned limit) {
    return counter.fetch_add(1, std::memory_order_relaxed) < limit;
}

std::atomic<unsigned> arenaExhaustedLines{0};
std::atomic<unsigned> arenaDoubleFreeLines{0};

void seedArenaLocked(std::vector<GuestHeapBlock>& blocks) {
    blocks = {{guestScratchRingsStart, guestScratchRingsEnd - guestScratchRingsStart, 0},
              {guestArenaFixedStart, guestArenaFixedEnd - guestArenaFixedStart, 0},
              {guestArenaFixedEnd, guestArenaStart + guestArenaSize - guestArenaFixedEnd, 1}};
}

} // namespace

GuestHeap::GuestHeap() {
    reset();
}

void GuestHeap::reset() {
    {
        std::lock_guard<std::mutex> lock(heapLock_);
        heapBlocks_.clear();
        heapStart_ = heapHighWater_ = heapDefaultStart_ = guestHeapDefaultStart;
        heapEnd_ = guestHeapLimit;
        heapSetUp_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(arenaLock_);
        seedArenaLocked(arenaBlocks_);
    }
    std::lock_guard<std::mutex> lock(callbackLock_);
    callbackArea_ = {callbackStackFloor, callbackStackTop};
}

void GuestHeap::initLocked(uint32_t start, uint32_t end) {
    const uint32_t s = fold(start);
    uint32_t d = s <= guestHeapLimit ? align16(s) : guestHeapLimit;
    if (d == 0)
        d = heapDefaultStart_ == 0 ? guestHeapDefaultStart
                                   : align16(std::min(fold(heapDefaultStart_), guestHeapLimit));
    uint32_t e = (end > 0 && end <= guestHeapLimit) ? end : guestHeapLimit;
    if (d >= e) {
        d = align16(std::min(fold(heapDefaultStart_), guestHeapLimit));
        e = guestHeapLimit;
    }
    heapBlocks_.clear();
    if (d < e) {
        heapBlocks_.push_back({d, e - d, 1});
        heapStart_ = heapHighWater_ = d;
        heapEnd_ = e;
    } else {
        heapStart_ = heapHighWater_ = 0;
        heapEnd_ = 0;
    }
    heapSetUp_ = true;
}

void GuestHeap::ensureSetUpLocked() {
    if (!heapSetUp_)
        initLocked(heapDefaultStart_ != 0 ? heapDefaultStart_ : guestHeapDefaultStart,
                   guestHeapLimit);
}

uint32_t GuestHeap::allocLocked(uint32_t size, uint32_t alignment) {
    if (size == 0 || size > largestRequest)
        return 0;
    size = align16(size);
    alignment = usableAlignment(alignment);
    for (size_t i = 0; i < heapBlocks_.size(); ++i) {
        const GuestHeapBlock& block = heapBlocks_[i];
        if (!block.free)
            continue;
        const uint32_t aligned = alignUp(block.address, alignment);
        if (uint64_t{block.address} + block.size >= uint64_t{aligned} + size) {
            splitBlock(heapBlocks_, i, aligned, size);
            heapHighWater_ = std::max(heapHighWater_, aligned + size);
            return aligned;
        }
    }
    return 0;
}

void GuestHeap::markFreeLocked(uint32_t address) {
    for (GuestHeapBlock& block : heapBlocks_) {
        if (!block.free && block.address == address) {
            block.free = 1;
            return;
        }
    }
}

void GuestHeap::coalesceLocked() {
    size_t i = 0;
    while (i + 1 < heapBlocks_.size()) {
        GuestHeapBlock& a = heapBlocks_[i];
        const GuestHeapBlock& b = heapBlocks_[i + 1];
        if (a.free && b.free && a.address + a.size == b.address) {
            a.size += b.size;
            heapBlocks_.erase(heapBlocks_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
            ++i;
        }
    }
}

uint32_t GuestHeap::malloc(uint32_t size, uint32_t alignment) {
    std::lock_guard<std::mutex> lock(heapLock_);
    ensureSetUpLocked();
    return allocLocked(size, alignment);
}

uint32_t GuestHeap::calloc(uint32_t count, uint32_t size, uint32_t alignment, uint8_t* rdram) {
    if (count == 0 || size == 0)
        return 0;
    const uint64_t total = uint64_t{count} * size;
    if (total > 0xFFFFFFFFu)
        return 0;
    const uint32_t address = malloc(static_cast<uint32_t>(total), alignment);
    if (address != 0 && rdram != nullptr && (address & 0x1FFFFFF) + total <= rdramBytes)
        std::memset(rdram + (address & 0x1FFFFFF), 0, static_cast<size_t>(total));
    return address;
}

void GuestHeap::free(uint32_t address) {
    if (address == 0)
        return;
    const uint32_t a = address & 0x1FFFFFF;
    if (a >= guestArenaStart && a < guestArenaStart + guestArenaSize) {
        arenaFree(address);
        return;
    }
    std::lock_guard<std::mutex> lock(heapLock_);
    ensureSetUpLocked();
    markFreeLocked(a);
    coalesceLocked();
}

uint32_t GuestHeap::realloc(uint32_t address, uint32_t size, uint32_t alignment, uint8_t* rdram) {
    if (address == 0)
        return malloc(size, alignment);
    if (size == 0) {
        free(address);
        return 0;
    }
    if (size > largestRequest)
        return 0;

    std::lock_guard<std::mutex> lock(heapLock_);
    ensureSetUpLocked();
    const uint32_t folded = fold(address);
    size_t index = heapBlocks_.size();
    for (size_t i = 0; i < heapBlocks_.size(); ++i) {
        if (!heapBlocks_[i].free && heapBlocks_[i].address == folded) {
            index = i;
            break;
        }
    }
    if (index == heapBlocks_.size())
        return 0;

    const uint32_t newSize = align16(size);
    const uint32_t oldSize = heapBlocks_[index].size;
    if (newSize > oldSize) {
        if (index + 1 < heapBlocks_.size()) {
            GuestHeapBlock& next = heapBlocks_[index + 1];
            const uint32_t need = newSize - oldSize;
            if (next.free && folded + oldSize == next.address && next.size >= need) {
                if (next.size == need) {
                    heapBlocks_.erase(heapBlocks_.begin() + static_cast<std::ptrdiff_t>(index) + 1);
                } else {
                    next.address += need;
                    next.size -= need;
                }
                heapBlocks_[index].size = newSize;
                heapHighWater_ = std::max(heapHighWater_, folded + newSize);
                return address;
            }
        }
        const uint32_t moved = allocLocked(size, alignment);
        if (moved == 0)
            return 0;
        const uint32_t copy = std::min(size, oldSize);
        if (rdram != nullptr && uint64_t{folded} + copy <= rdramBytes &&
            uint64_t{moved} + copy <= rdramBytes)
            std::memmove(rdram + moved, rdram + folded, copy);
        markFreeLocked(folded);
        coalesceLocked();
        return moved;
    }
    if (newSize < oldSize) {
        heapBlocks_[index].size = newSize;
        const GuestHeapBlock rest{folded + newSize, oldSize - newSize, 1};
        heapBlocks_.insert(heapBlocks_.begin() + static_cast<std::ptrdiff_t>(index) + 1, rest);
        coalesceLocked();
    }
    return address;
}

void GuestHeap::setup(uint32_t start, uint32_t end) {
    std::lock_guard<std::mutex> lock(heapLock_);
    uint32_t d = align16(std::min(fold(start), guestHeapLimit));
    if (d == 0)
        d = heapDefaultStart_ != 0 ? heapDefaultStart_ : guestHeapDefaultStart;
    heapDefaultStart_ = d;
    initLocked(d, end);
}

uint32_t GuestHeap::start() {
    std::lock_guard<std::mutex> lock(heapLock_);
    return heapSetUp_ ? heapStart_ : heapDefaultStart_;
}

uint32_t GuestHeap::end() {
    std::lock_guard<std::mutex> lock(heapLock_);
    return heapSetUp_ ? heapEnd_ : heapDefaultStart_;
}

uint32_t GuestHeap::highWaterMark() {
    std::lock_guard<std::mutex> lock(heapLock_);
    return heapHighWater_;
}

bool GuestHeap::isSetUp() {
    std::lock_guard<std::mutex> lock(heapLock_);
    return heapSetUp_;
}

uint32_t GuestHeap::arenaAlloc(uint32_t size, uint32_t alignment) {
    if (size == 0 || size > guestArenaSize)
        return 0;
    alignment = usableAlignment(alignment);
    const uint32_t need = align16(size);
    std::lock_guard<std::mutex> lock(arenaLock_);
    for (size_t i = 0; i < arenaBlocks_.size(); ++i) {
        const GuestHeapBlock& block = arenaBlocks_[i];
        if (!block.free)
            continue;
        const uint32_t aligned = alignUp(block.address, alignment);
        if (uint64_t{aligned} + need <= uint64_t{block.address} + block.size) {
            splitBlock(arenaBlocks_, i, aligned, need);
            return aligned;
        }
    }
    if (logOncePer(arenaExhaustedLines, 8))
        log::print(log::blocks::runtime, "private guest arena exhausted (request %u bytes)\n",
                   size);
    return 0;
}

bool GuestHeap::arenaFree(uint32_t address) {
    const uint32_t a = address & 0x1FFFFFF;
    if (a < guestArenaStart || a >= guestArenaStart + guestArenaSize)
        return false;
    std::lock_guard<std::mutex> lock(arenaLock_);
    for (size_t i = 0; i < arenaBlocks_.size(); ++i) {
        if (arenaBlocks_[i].free || arenaBlocks_[i].address != a)
            continue;
        if (a == guestArenaFixedStart || a == guestScratchRingsStart)
            return true; // the fixed records and the scratch rings are never given back
        arenaBlocks_[i].free = 1;
        if (i + 1 < arenaBlocks_.size() && arenaBlocks_[i + 1].free) {
            arenaBlocks_[i].size += arenaBlocks_[i + 1].size;
            arenaBlocks_.erase(arenaBlocks_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
        if (i > 0 && arenaBlocks_[i - 1].free) {
            arenaBlocks_[i - 1].size += arenaBlocks_[i].size;
            arenaBlocks_.erase(arenaBlocks_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return true;
    }
    if (logOncePer(arenaDoubleFreeLines, 8))
        log::print(log::blocks::runtime,
                   "free of 0x%x inside the private arena matches no live block "
                   "(double free?)\n",
                   a);
    return true;
}

uint32_t GuestHeap::allocCallbackStack(uint32_t size, uint32_t alignment) {
    if (size == 0)
        return 0;
    alignment = usableAlignment(alignment);
    const uint32_t d = size > largestRequest ? 0xFFFFFFFFu : align16(size);
    std::lock_guard<std::mutex> lock(callbackLock_);
    const uint32_t t = std::min(callbackArea_.top, callbackStackTop) & ~15u;
    if (t > d) {
        const uint32_t n = (t - d) & ~(alignment - 1);
        if (callbackArea_.floor <= n && n < t) {
            callbackArea_.top = n;
            return t - 16;
        }
    }
    return 0;
}

void GuestHeap::checkStackRange(uint32_t low, uint32_t high) {
    std::lock_guard<std::mutex> lock(callbackLock_);
    if (callbackArea_.floor < high && low < callbackArea_.top) {
        if (low < callbackArea_.floor)
            log::print(log::blocks::runtime,
                       "stack range 0x%x-0x%x covers the async callback stack area "
                       "starting at 0x%x; callbacks may corrupt it\n",
                       low, high, callbackArea_.floor);
        else
            callbackArea_.top = low & ~15u;
    }
}

CallbackStackArea GuestHeap::callbackArea() {
    std::lock_guard<std::mutex> lock(callbackLock_);
    return callbackArea_;
}

void GuestHeap::placeAfterImage(uint32_t heapStart) {
    {
        std::lock_guard<std::mutex> lock(heapLock_);
        if (!heapSetUp_) {
            heapStart_ = heapHighWater_ = heapDefaultStart_ = std::min(heapStart, guestHeapLimit);
            heapEnd_ = guestHeapLimit;
        }
    }
    std::lock_guard<std::mutex> lock(callbackLock_);
    callbackArea_.floor = std::min(std::max(heapStart, callbackStackFloor), callbackStackTop);
    callbackArea_.top = callbackStackTop;
}

std::vector<GuestHeapBlock> GuestHeap::heapBlocks() {
    std::lock_guard<std::mutex> lock(heapLock_);
    return heapBlocks_;
}

std::vector<GuestHeapBlock> GuestHeap::arenaBlocks() {
    std::lock_guard<std::mutex> lock(arenaLock_);
    return arenaBlocks_;
}

} // namespace veskar2
