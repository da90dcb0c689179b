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

// Detects and applies the overrides.
VectorIsaChoice ChooseVectorIsa();

// The record the static initialiser stored; valid once main has started.
const VectorIsaChoice& CurrentVectorIsa();

// Prints "[qngs] vector ISA: ..." for the stored record, once a process.
// Done when the software renderer is taken into use rather than before main:
// a program that links the renderer also answers calls whose standard
// output is read by other programs (finding the disc, the exit codes'
// checks), which must stay as they are.
void ReportVectorIsaChoice();

// The level the software renderer's code generators work at: the chosen
// record with the level raised to AVX2, which the processor gate guarantees.
// A lower forced level is logged once, on the first call.
const VectorIsaChoice& JitVectorIsa();

} // namespace isa_native
