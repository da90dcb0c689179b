#pragma once

#include <atomic>
#include <cstdint>

namespace veskar2 {

// g++ warns (-Wtsan) at each fence below that ThreadSanitizer does not model
// fences; the tag and the value are atomics, so what it checks of them stays
// checked, and the note is quieted here alone so that build can treat
// warnings as errors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif

// The newest Size values of a numbered series, written by one thread and
// read by any: the value of number n sits in slot n mod Size beside a tag
// that is 0 while the slot is rewritten and n + 1 once it holds n's value,
// so a reader gets either n's value or nothing, never a value of a number
// that replaced it.
template <typename T, std::uint64_t Size> class NumberedSlots {
public:
    void put(std::uint64_t number, T value) {
        Slot& slot = slots_[number % Size];
        slot.tag.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        slot.value.store(value, std::memory_order_relaxed);
        slot.tag.store(number + 1, std::memory_order_release);
    }

    bool get(std::uint64_t number, T& value) const {
        const Slot& slot = slots_[number % Size];
        if (slot.tag.load(std::memory_order_acquire) != number + 1) {
            return false;
        }
        const T read = slot.value.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.tag.load(std::memory_order_relaxed) != number + 1) {
            return false;
        }
        value = read;
        return true;
    }

private:
    struct Slot {
        std::atomic<std::uint64_t> tag{0};
        std::atomic<T> value{};
    };
    Slot slots_[Size];
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace veskar2
