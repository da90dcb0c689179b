#pragma once

// Guest vectors and matrices as the libvu0 routines see them: each pointer
// argument mapped on its own by the direct address rule. An access that lies
// wholly in its block is one copy; one that would run past the end of RDRAM
// or of the scratchpad maps each byte on its own, so it wraps the way the
// address rule wraps single bytes and never leaves guest memory.

#include "runtime/memory/guest_address.h"

#include <cstdint>
#include <cstring>

namespace veskar2::vu0 {

struct Vec {
    float v[4];
};

struct Mat {
    Vec m[4];
};

// Copies n guest bytes from address into out; false (out partly written) when
// a byte lies in the scratchpad window while there is no scratchpad block.
inline bool readGuestBytes(const GuestMemory& memory, uint32_t address, void* out, uint32_t n) {
    const GuestSpan span = mapGuestAddress(memory, address);
    if (!span)
        return false;
    if (span.holds(n)) {
        std::memcpy(out, span.data, n);
        return true;
    }
    auto* bytes = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < n; ++i) {
        const GuestSpan one = mapGuestAddress(memory, address + i);
        if (!one)
            return false;
        bytes[i] = *one.data;
    }
    return true;
}

inline bool writeGuestBytes(const GuestMemory& memory, uint32_t address, const void* in,
                            uint32_t n) {
    const GuestSpan span = mapGuestAddress(memory, address);
    if (!span)
        return false;
    if (span.holds(n)) {
        std::memcpy(span.data, in, n);
        return true;
    }
    const auto* bytes = static_cast<const uint8_t*>(in);
    for (uint32_t i = 0; i < n; ++i) {
        const GuestSpan one = mapGuestAddress(memory, address + i);
        if (!one)
            return false;
        *one.data = bytes[i];
    }
    return true;
}

template <typename T> bool readGuest(const GuestMemory& memory, uint32_t address, T& out) {
    return readGuestBytes(memory, address, &out, sizeof out);
}

template <typename T> bool writeGuest(const GuestMemory& memory, uint32_t address, const T& in) {
    return writeGuestBytes(memory, address, &in, sizeof in);
}

} // namespace veskar2::vu0
