#include "veskar2/ps2_float.h"

#include <cmath>

namespace veskar2 {
namespace {

constexpr uint32_t exponentField(uint32_t bits) {
    return (bits >> 23) & 0xFFu;
}

// Zero, or an exponent field the IEEE and the console readings share.
bool sharedRange(uint32_t bits) {
    const uint32_t e = exponentField(bits);
    return (bits & 0x7FFFFFFFu) == 0 || (e != 0 && e != 0xFFu);
}

// Denormals and exponent 255, which the console reads differently.
bool special(uint32_t bits) {
    return !sharedRange(bits);
}

// The operand as the console reads it.
double consoleValue(uint32_t bits) {
    const uint32_t e = exponentField(bits);
    const bool negative = (bits & 0x80000000u) != 0;
    if (e == 0)
        return negative ? -0.0 : 0.0;
    if (e == 0xFFu) {
        // One exponent step down is an ordinary float; the step back up is
        // exact in double precision.
        return 2.0 * static_cast<double>(floatFromBits(bits - (1u << 23)));
    }
    return static_cast<double>(floatFromBits(bits));
}

constexpr double two128 = 0x1p128;
constexpr double two129 = 0x1p129;
constexpr double twoMinus126 = 0x1p-126;

} // namespace

float ps2FloatFromDouble(double x) {
    const double magnitude = std::fabs(x);
    const uint32_t sign = std::signbit(x) ? 0x80000000u : 0u;
    if (magnitude >= two129)
        return floatFromBits(sign | 0x7FFFFFFFu);
    if (magnitude < twoMinus126)
        return floatFromBits(sign);
    if (magnitude < two128)
        return static_cast<float>(x);
    const uint32_t half = floatBits(static_cast<float>(x / 2.0));
    if (exponentField(half) == 0xFFu)
        return floatFromBits(sign | 0x7FFFFFFFu);
    return floatFromBits(half + (1u << 23));
}

float ps2FloatMul(float a, float b) {
    const uint32_t ab = floatBits(a);
    const uint32_t bb = floatBits(b);
    if (!special(ab) && !special(bb)) {
        const float r = a * b;
        if (sharedRange(floatBits(r)))
            return r;
    }
    return ps2FloatFromDouble(consoleValue(ab) * consoleValue(bb));
}

float ps2FloatAdd(float a, float b) {
    const uint32_t ab = floatBits(a);
    const uint32_t bb = floatBits(b);
    if (!special(ab) && !special(bb)) {
        const float r = a + b;
        if (sharedRange(floatBits(r)))
            return r;
    }
    return ps2FloatFromDouble(consoleValue(ab) + consoleValue(bb));
}

} // namespace veskar2
