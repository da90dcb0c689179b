/*
 * Turns raw 32-bit words into the values the other parts compute with: floats with the special
 * encodings removed, and register numbers, lanes and codes cut out of an instruction.
 */
#pragma once

// Float cleaning and instruction fields that the interpreter's parts share.

#include <cstdint>
#include <cstring>

namespace veskar2::vu_detail {

inline constexpr uint64_t never = ~uint64_t{0};
inline constexpr uint32_t largestFloat = 0x7F7FFFFFu;

// An exponent of 0 leaves a signed zero, so denormals vanish; an exponent of 255, infinity or NaN,
// becomes the largest finite float of the same sign. 0xFF800000 gives 0xFF7FFFFF.
inline uint32_t cleanBits(uint32_t bits) {
    const uint32_t exponent = (bits >> 23) & 0xFF;
    if (exponent == 0)
        return bits & 0x80000000u;
    if (exponent == 255)
        return (bits & 0x80000000u) | 0x7F7FFFFFu;
    return bits;
}

inline float asFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline uint32_t asBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

inline float cleanF(uint32_t bits) {
    return asFloat(cleanBits(bits));
}

// Lane 0 is bit 8 and lane 3 is bit 1, the order destOf returns.
inline uint8_t laneBit(int lane) {
    return static_cast<uint8_t>(8u >> lane);
}

inline uint8_t destOf(uint32_t word) {
    return static_cast<uint8_t>((word >> 21) & 0xF);
}

inline unsigned fsOf(uint32_t word) {
    return (word >> 11) & 0x1F;
}

inline unsigned ftOf(uint32_t word) {
    return (word >> 16) & 0x1F;
}

inline unsigned fdOf(uint32_t word) {
    return (word >> 6) & 0x1F;
}

inline unsigned isOf(uint32_t word) {
    return (word >> 11) & 0xF;
}

inline unsigned itOf(uint32_t word) {
    return (word >> 16) & 0xF;
}

inline unsigned idOf(uint32_t word) {
    return (word >> 6) & 0xF;
}

inline int fsfOf(uint32_t word) {
    return (word >> 21) & 3;
}

inline int ftfOf(uint32_t word) {
    return (word >> 23) & 3;
}

// Field 0x0C with low bits 0 gives 0x30.
inline unsigned specialCode(uint32_t word) {
    return ((word >> 6) & 0x1F) * 4 + (word & 3);
}

} // namespace veskar2::vu_detail
