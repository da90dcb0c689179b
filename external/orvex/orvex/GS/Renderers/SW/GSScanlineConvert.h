#pragma once

// Float-to-integer conversions as the vector conversion instructions of the
// generated code do them: NaN or a value out of range gives 0x80000000.

#include <cmath>
#include <cstdint>

namespace isa_native {

inline std::int32_t TruncI32(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

inline std::int32_t NearestI32(double v) {
    const double r = std::nearbyint(v);
    if (!(r >= -2147483648.0 && r < 2147483648.0))
        return INT32_MIN;
    return static_cast<std::int32_t>(r);
}

} // namespace isa_native
