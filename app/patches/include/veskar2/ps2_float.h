#pragma once

// The console's single-precision arithmetic where it differs from IEEE: no
// denormals (they read and come out as zero), no infinities or NaNs (exponent
// 255 is an ordinary exponent, so the largest magnitude is just below 2^129)
// and results past the range clamp to the largest magnitude.

#include <bit>
#include <cstdint>

namespace veskar2 {

// The console's product and sum of two floats: the IEEE single result where
// neither operand nor the result leaves the range both share, else the
// result worked out in double precision from the console's reading of the
// operands.
float ps2FloatMul(float a, float b);
float ps2FloatAdd(float a, float b);

// A double as the console's float: zero below 2^-126, the exponent-255
// encoding from 2^128 up, the largest magnitude from 2^129 up.
float ps2FloatFromDouble(double x);

// The bits of a float and back.
inline uint32_t floatBits(float f) {
    return std::bit_cast<uint32_t>(f);
}
inline float floatFromBits(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

} // namespace veskar2
