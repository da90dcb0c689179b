#pragma once

// The process-wide vector instruction level of the GS code, decided once
// before main from the processor's features and the OVERRIDE_* variables.

#include <cstdint>

namespace isa_native {

struct VectorIsaChoice {
    // 0 = SSE4.1, 1 = AVX, 2 = AVX2.
    std::uint32_t level = 0;
    bool fma = false;
    bool bmi2 = false;
    // Vector gathers are slower than scalar loads on this processor.
    bool slowGather = false;
};

inline constexpr std::uint32_t kVectorIsaSse4 = 0;
inline constexpr std::uint32_t kVectorIsaAvx = 1;
inline constexpr std::uint32_t kVectorIsaAvx2 = 2;

// "sse4", "avx", "avx2" by level; "avx512f" is named but never chosen.
extern const char* const kVectorIsaNames[4];

// Detects, applies the overrides and prints "[qngs] vector ISA: ..." once.
VectorIsaChoice ChooseVectorIsa();

// The record the static initialiser stored; valid once main has started.
const VectorIsaChoice& CurrentVectorIsa();

// The level the software renderer's code generators work at: the chosen
// record with the level raised to AVX2, which the processor gate guarantees.
// A lower forced level is logged once, on the first call.
const VectorIsaChoice& JitVectorIsa();

} // namespace isa_native
