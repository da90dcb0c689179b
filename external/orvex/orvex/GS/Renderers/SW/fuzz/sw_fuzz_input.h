/*
 * Turns a byte buffer into words and floats. value() draws one or two words from u32(), which
 * advances data and shrinks size together, so the order of calls decides which bytes feed which
 * value.
 */
#pragma once

// Fuzz input read as 32-bit words, and as floats that are often NaN,
// infinite, huge or negative.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace sw_fuzz {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::uint32_t u32() {
        std::uint32_t v = 0;
        const std::size_t n = size < 4 ? size : 4;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
    float value() {
        const std::uint32_t k = u32();
        switch (k & 7) {
        // With the input used up u32() gives 0, so every later value is NaN.
        case 0:
            return std::numeric_limits<float>::quiet_NaN();
        case 1:
            return (k & 8) ? std::numeric_limits<float>::infinity()
                           : -std::numeric_limits<float>::infinity();
        case 2:
            return static_cast<float>(static_cast<std::int32_t>(u32())) * 1e6f;
        case 3: {
            float f;
            const std::uint32_t bits = u32();
            std::memcpy(&f, &bits, 4);
            return f;
        }
        default:
            // Gives -1250 to 3124.9375 in steps of 1/16.
            return static_cast<float>(static_cast<std::int32_t>(u32() % 70000u) - 20000) / 16.0f;
        }
    }
};

} // namespace sw_fuzz
