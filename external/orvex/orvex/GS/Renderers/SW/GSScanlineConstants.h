#pragma once

// The read-only constants of the scanline code: span mask bytes, the log2
// approximation of the level-of-detail computation and the lane offsets of
// the setup step. One table serves the reference path and generated code.

#include <cstddef>
#include <cstdint>

namespace isa_native {

struct alignas(32) ScanlineConstantTable {
    std::int8_t spanMask[24];
    // log2(m) ~= ((c[0] * m + c[1]) * m + c[2]) * (m - 1) for m in [1, 2).
    float log2Coefficient[3];
    float one;
    std::uint8_t zero0[24];
    float eight;
    float laneOffset[15];
    std::uint32_t laneMask4[8][4];
    float four[4];
    float laneRow4[4][4];
    float log2Coefficient4[4][4];
    std::uint8_t zero1[48];
    std::uint32_t groupPosition[8];
};
static_assert(offsetof(ScanlineConstantTable, log2Coefficient) == 24);
static_assert(offsetof(ScanlineConstantTable, eight) == 64);
static_assert(offsetof(ScanlineConstantTable, laneMask4) == 128);
static_assert(offsetof(ScanlineConstantTable, groupPosition) == 448);

extern const ScanlineConstantTable ScanlineConstants;

} // namespace isa_native
