/*
 * Owns one zero-filled, aligned heap block of plain elements and frees it on destruction.
 * Construction and reset obtain the block through a shared allocation step, which overwrites the
 * pointer without freeing it, so any old block must be released first. Copies get their own block,
 * while moves and swaps exchange pointer and count, so element pointers follow the block to its
 * new owner.
 */
#pragma once

// A fixed-size array on the heap with a chosen alignment: the size is set at
// construction and never changes, so pointers into it stay valid.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

template <typename T, std::size_t Alignment = alignof(T)> class HeapArray {
    // Elements are cloned with memcpy and freed without destructor calls, which only suits
    // trivially copyable types.
    static_assert(std::is_trivially_copyable_v<T>, "HeapArray holds plain data");
    static_assert((Alignment & (Alignment - 1)) == 0, "alignment must be a power of two");

public:
    HeapArray() = default;
    explicit HeapArray(std::size_t count) { allocate(count); }
    ~HeapArray() { release(); }

    HeapArray(const HeapArray& other) {
        allocate(other.m_count);
        if (m_count != 0) {
            std::memcpy(m_data, other.m_data, m_count * sizeof(T));
        }
    }
    HeapArray& operator=(const HeapArray& other) {
        if (this != &other) {
            // Copying first means a failed allocation throws before this array changes; the old
            // block is freed with the temporary.
            HeapArray copy(other);
            swap(copy);
        }
        return *this;
    }
    HeapArray(HeapArray&& other) noexcept { swap(other); }
    HeapArray& operator=(HeapArray&& other) noexcept {
        // The old block passes to the source and lives until that object releases it.
        swap(other);
        return *this;
    }

    void swap(HeapArray& other) noexcept {
        std::swap(m_data, other.m_data);
        std::swap(m_count, other.m_count);
    }

    // Drops the old contents; the new elements are zero.
    void reset(std::size_t count) {
        release();
        // If this throws, the array is left empty, as the old block is already gone.
        allocate(count);
    }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_count; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_count; }

private:
    void allocate(std::size_t count) {
        if (count == 0) {
            return;
        }
        // Subtracting Alignment leaves room for the round-up below, so neither the product nor the
        // sum can wrap.
        if (count > (~std::size_t{0} - Alignment) / sizeof(T)) {
            throw std::bad_alloc();
        }
        std::size_t bytes = count * sizeof(T);
        // Rounds up to a multiple of Alignment: 40 bytes at alignment 32 give (40 + 31) & ~31 =
        // 64.
        bytes = (bytes + Alignment - 1) & ~(Alignment - 1);
        void* memory =
            std::aligned_alloc(Alignment < sizeof(void*) ? sizeof(void*) : Alignment, bytes);
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        std::memset(memory, 0, bytes);
        m_data = static_cast<T*>(memory);
        m_count = count;
    }
    void release() {
        std::free(m_data);
        m_data = nullptr;
        m_count = 0;
    }

    T* m_data = nullptr;
    std::size_t m_count = 0;
};
