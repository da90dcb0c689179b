#pragma once

// A ring allocator for draw data. Blocks are allocated on one thread in draw
// order and released from any thread, mostly in the same order; a buffer's
// four quarters count the live blocks touching them so the allocation
// position never re-enters memory still in use, and a congested ring moves to
// a fresh buffer instead of waiting.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace isa_native {

class GSRingHeap {
public:
    struct Buffer {
        std::atomic<std::uint64_t> usage;
        std::atomic<std::uint64_t> quarterCounts;
        std::uint64_t size;
        std::uint64_t position;
        std::uint32_t shift;
        std::uint32_t _pad[7];
    };
    static_assert(sizeof(Buffer) == 64);

    static constexpr std::uint32_t kFirstShift = 14;
    static constexpr std::uint32_t kLargestShift = 24;

    GSRingHeap();
    ~GSRingHeap();
    GSRingHeap(const GSRingHeap&) = delete;
    GSRingHeap& operator=(const GSRingHeap&) = delete;

    // Returns the prefix; the data follows it at the asked alignment
    // (alignMask + 1). Only the allocating thread may call this.
    void* Allocate(std::size_t size, std::size_t alignMask, std::size_t prefixSize);
    // Any thread. recordedSize is the data size plus the prefix size.
    static void Free(void* prefix, std::size_t recordedSize);

    // Plain blocks: an 8-byte prefix holding the recorded size.
    void* AllocatePlain(std::size_t size, std::size_t alignMask = 31);
    static void FreePlain(void* data);

    // For tests: the buffer blocks currently go to.
    const Buffer* CurrentBuffer() const { return m_current; }

    template <typename T> class SharedPtr;

    template <typename T, typename... Args> SharedPtr<T> MakeShared(Args&&... args);

private:
    static Buffer* CreateBuffer(std::uint32_t shift);
    static void ReleaseBuffer(Buffer* buffer, std::uint64_t amount);
    static bool Place(Buffer* b, std::size_t size, std::size_t alignMask, std::size_t c,
                      std::uint8_t** out);

    Buffer* m_current = nullptr;
};

// The prefix of a shared object: its recorded size and its reference count.
struct GSRingHeapSharedPrefix {
    std::uint32_t recordedSize;
    std::atomic<std::uint32_t> refs;
};
static_assert(sizeof(GSRingHeapSharedPrefix) == 8);

template <typename T> class GSRingHeap::SharedPtr {
public:
    SharedPtr() = default;
    SharedPtr(const SharedPtr& o) : m_obj(o.m_obj) {
        if (m_obj)
            Prefix()->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SharedPtr(SharedPtr&& o) noexcept : m_obj(std::exchange(o.m_obj, nullptr)) {}
    template <typename U>
    SharedPtr(SharedPtr<U>&& o) noexcept : m_obj(std::exchange(o.m_obj, nullptr)) {}
    ~SharedPtr() { Reset(); }
    SharedPtr& operator=(SharedPtr o) noexcept {
        std::swap(m_obj, o.m_obj);
        return *this;
    }

    void Reset() {
        T* obj = std::exchange(m_obj, nullptr);
        if (!obj)
            return;
        GSRingHeapSharedPrefix* prefix = PrefixOf(obj);
        if (prefix->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        const std::uint32_t recorded = prefix->recordedSize;
        obj->~T();
        GSRingHeap::Free(prefix, recorded);
    }

    T* get() const { return m_obj; }
    T* operator->() const { return m_obj; }
    T& operator*() const { return *m_obj; }
    explicit operator bool() const { return m_obj != nullptr; }
    std::uint32_t UseCount() const { return m_obj ? Prefix()->refs.load() : 0; }

private:
    friend class GSRingHeap;
    template <typename U> friend class SharedPtr;

    static GSRingHeapSharedPrefix* PrefixOf(const void* obj) {
        return reinterpret_cast<GSRingHeapSharedPrefix*>(reinterpret_cast<std::uintptr_t>(obj) -
                                                         sizeof(GSRingHeapSharedPrefix));
    }
    GSRingHeapSharedPrefix* Prefix() const { return PrefixOf(m_obj); }

    T* m_obj = nullptr;
};

template <typename T, typename... Args>
GSRingHeap::SharedPtr<T> GSRingHeap::MakeShared(Args&&... args) {
    static_assert(alignof(T) <= 64);
    constexpr std::size_t mask = alignof(T) > 32 ? 63 : 31;
    void* raw = Allocate(sizeof(T), mask, sizeof(GSRingHeapSharedPrefix));
    auto* prefix = new (raw) GSRingHeapSharedPrefix;
    prefix->recordedSize = static_cast<std::uint32_t>(sizeof(T) + sizeof(GSRingHeapSharedPrefix));
    prefix->refs.store(1, std::memory_order_relaxed);
    SharedPtr<T> p;
    p.m_obj = new (prefix + 1) T(std::forward<Args>(args)...);
    return p;
}

} // namespace isa_native
