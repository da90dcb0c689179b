#pragma once

// What the GIF path, register and vertex-kick code of the GS state share:
// quadword loads and the packed vertex-register decodes.

#include <cstdint>
#include <cstring>

#include "orvex/GS/GSState.h"

namespace OrvexGs::gs_detail {

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline float bitsToFloat(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

inline std::uint32_t floatBits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The Q of a packed ST: a zero pattern becomes the smallest normal float,
// then a NaN the largest finite one.
inline std::uint32_t packedQ(std::uint32_t q) {
    if (q == 0) {
        q = 0x00800000u;
    }
    if ((q & 0x7FFFFFFFu) > 0x7F800000u) {
        q = 0x7F7FFFFFu;
    }
    return q;
}

inline __attribute__((always_inline)) void packedST(GSState& s, const std::uint8_t* qw) {
    s.kickVertex.s = bitsToFloat(load32(qw));
    s.kickVertex.t = bitsToFloat(load32(qw + 4));
    s.pendingQ = bitsToFloat(packedQ(load32(qw + 8)));
}

inline __attribute__((always_inline)) void packedRGBAQ(GSState& s, const std::uint8_t* qw) {
    s.kickVertex.r = qw[0];
    s.kickVertex.g = qw[4];
    s.kickVertex.b = qw[8];
    s.kickVertex.a = qw[12];
    s.kickVertex.q = s.pendingQ;
}

// The ADC bit of a packed XYZ2/XYZF2 quadword.
inline bool packedADC(const std::uint8_t* qw) {
    return (qw[13] & 0x80) != 0;
}

} // namespace OrvexGs::gs_detail
