/*
 * Hands out blocks from a buffer cut into four equal quarters, moving forward and wrapping to the
 * start. Allocate asks Place for room and switches to a new buffer when the block is too big or
 * the quarters ahead are still occupied. Each block carries a hidden pointer to its buffer, so
 * Free works even after the heap has moved on. A buffer's usage counts its live bytes plus one for
 * the heap while it is current, and the buffer is freed when that reaches zero.
 */
#include "GSRingHeap.h"

#include <cstdlib>
#include <cstring>

#include "platform/log.h"

namespace isa_native {

namespace {

namespace log = veskar2::log;

constexpr std::uint64_t QuarterBit(std::uint64_t q) {
    return std::uint64_t{1} << (16 * q);
}

} // namespace

GSRingHeap::GSRingHeap() : m_current(CreateBuffer(kFirstShift)) {}

GSRingHeap::~GSRingHeap() {
    ReleaseBuffer(m_current, 1);
}

GSRingHeap::Buffer* GSRingHeap::CreateBuffer(std::uint32_t shift) {
    // A quarter is 1 << shift bytes: shift 14 gives 65536 bytes in quarters of 16384.
    const std::uint64_t size = std::uint64_t{4} << shift;
    void* mem = std::aligned_alloc(64, size);
    if (!mem) {
        log::print(log::blocks::gsRingHeap, "out of memory for a %llu-byte buffer\n",
                   static_cast<unsigned long long>(size));
        std::abort();
    }
    auto* b = new (mem) Buffer;
    b->usage.store(1, std::memory_order_relaxed);
    b->quarterCounts.store(0, std::memory_order_relaxed);
    b->size = size;
    b->position = sizeof(Buffer);
    b->shift = shift;
    return b;
}

void GSRingHeap::ReleaseBuffer(Buffer* buffer, std::uint64_t amount) {
    if (buffer->usage.fetch_sub(amount, std::memory_order_acq_rel) == amount) {
        buffer->~Buffer();
        std::free(buffer);
    }
}

// Here a is the data size, m the alignment mask and c the bytes in front of the data. At position
// 64 with c 16 and m 31, the data lands at 96 and the block at 80. On failure the buffer is
// unchanged.
bool GSRingHeap::Place(Buffer* b, std::size_t a, std::size_t m, std::size_t c, std::uint8_t** out) {
    const std::uint32_t shift = b->shift;
    const std::uint64_t last = (b->position - 1) >> shift;
    std::uint64_t e = (b->position + c + m) & ~std::uint64_t{m};
    std::uint64_t end = (e + a - 1) >> shift;
    // A block starting right at the end belongs to no quarter: it wraps below.
    const std::uint64_t startQuarter = (e - c) >> shift;
    std::uint64_t marks = startQuarter < 4 ? QuarterBit(startQuarter) : 0;
    // The quarter already being filled needs no check. A wrapped block starts again behind the
    // header, so quarters 0 to end must all be empty.
    if (end != last) {
        std::uint64_t first = last + 1;
        if (end >= 4) {
            e = (sizeof(Buffer) + c + m) & ~std::uint64_t{m};
            end = (e + a - 1) >> shift;
            marks = 0;
            first = 0;
        }
        // This acquire pairs with the release in Free, so a freeing thread's last accesses come
        // before the memory is reused.
        const std::uint64_t counts = b->quarterCounts.load(std::memory_order_acquire);
        for (std::uint64_t q = first; q <= end; q++) {
            if ((counts >> (16 * q)) & 0xFFFF)
                return false;
            marks |= QuarterBit(q);
        }
    }
    b->position = e + a;
    b->quarterCounts.fetch_add(marks, std::memory_order_relaxed);
    b->usage.fetch_add(a + c, std::memory_order_relaxed);
    std::uint8_t* start = reinterpret_cast<std::uint8_t*>(b) + e - c;
    *out = start;
    return true;
}

void* GSRingHeap::Allocate(std::size_t a, std::size_t m, std::size_t p) {
    const std::size_t c = p + 8;
    std::uint8_t* block = nullptr;
    if (c + a > m_current->size / 2 || !Place(m_current, a, m, c, &block)) {
        std::uint32_t i = m_current->shift + 1;
        // Half the new buffer must hold the block: 100000 bytes stop at i 16, a 262144-byte
        // buffer.
        while ((std::uint64_t{1} << (i + 1)) < c + a)
            i++;
        if (i > kLargestShift && (std::uint64_t{1} << i) >= c + a) {
            log::print(log::blocks::gsRingHeap, "Refusing to grow to %umb\n", 4u << (i - 20));
            i--;
        }
        Buffer* fresh = CreateBuffer(i);
        ReleaseBuffer(m_current, 1);
        m_current = fresh;
        Place(fresh, a, m, c, &block);
    }
    Buffer* owner = m_current;
    std::memcpy(block, &owner, sizeof(owner));
    return block + 8;
}

void GSRingHeap::Free(void* prefix, std::size_t s) {
    std::uint8_t* back = static_cast<std::uint8_t*>(prefix) - 8;
    Buffer* b;
    std::memcpy(&b, back, sizeof(b));
    const std::uint64_t d = static_cast<std::uint64_t>(back - reinterpret_cast<std::uint8_t*>(b));
    const std::uint32_t shift = b->shift;
    const std::uint64_t q0 = d >> shift;
    // A block fills at most half a buffer and so touches at most three quarters; its first, middle
    // and last bytes find them all, matching the marks Place added.
    const std::uint64_t q1 = (d + (s + 8) / 2) >> shift;
    const std::uint64_t q2 = (d + s + 7) >> shift;
    std::uint64_t marks = QuarterBit(q0);
    if (q1 != q0)
        marks |= QuarterBit(q1);
    if (q2 != q1 && q2 != q0)
        marks |= QuarterBit(q2);
    // The quarter counts go down first because ReleaseBuffer may free the buffer that holds them.
    b->quarterCounts.fetch_sub(marks, std::memory_order_release);
    ReleaseBuffer(b, s + 8);
}

void* GSRingHeap::AllocatePlain(std::size_t size, std::size_t alignMask) {
    void* prefix = Allocate(size, alignMask, 8);
    const std::uint64_t recorded = size + 8;
    std::memcpy(prefix, &recorded, sizeof(recorded));
    return static_cast<std::uint8_t*>(prefix) + 8;
}

void GSRingHeap::FreePlain(void* data) {
    if (!data)
        return;
    std::uint8_t* prefix = static_cast<std::uint8_t*>(data) - 8;
    std::uint64_t recorded;
    std::memcpy(&recorded, prefix, sizeof(recorded));
    Free(prefix, recorded);
}

} // namespace isa_native
