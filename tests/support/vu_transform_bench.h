#pragma once

// The vertex transform both VU1 interpreters are timed on: per vertex an
// LQI, MULA and three MADDs against a matrix, DIV and WAITQ for 1/w, MULq,
// SQI and the loop branch; then an XGKICK of the results. Each benchmark
// places the program and the data in its own VU1 and reports through
// reportTransformRate, so the numbers of the two stand side by side.

#include "vu_encoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vuasm {

constexpr uint32_t transformVertices = 256;
constexpr uint32_t transformInputQuad = 16;
constexpr uint32_t transformTagQuad = 512;

inline std::vector<Pair> transformProgram() {
    constexpr uint32_t L = 0x8000033Cu;
    return {
        {iaddiu(1, 0, transformVertices), nop()},
        {iaddiu(2, 0, transformInputQuad), nop()},
        {iaddiu(3, 0, transformTagQuad + 1), nop()},
        {iaddiu(4, 0, transformTagQuad), nop()},
        // The loop, at pair 4.
        {lqi(XYZW, 5, 2), nop()},
        {L, mulabc(lx, XYZW, 1, 5)},
        {L, maddabc(ly, XYZW, 2, 5)},
        {L, maddabc(lz, XYZW, 3, 5)},
        {L, maddbc(lw, XYZW, 6, 4, 5)},
        {div(0, lw, 6, lw), nop()},
        {waitq(), nop()},
        {L, mulq(XYZW, 7, 6)},
        {iaddi(1, 1, -1), nop()},
        {sqi(XYZW, 7, 3), nop()},
        {ibne(1, 0, -11), nop()},
        {L, nop()},
        {xgkick(4), nop()},
        {L, nop() | eBit},
        {L, nop()},
    };
}
// Four set-up pairs, eleven per vertex, then XGKICK, the E bit and its delay slot.
constexpr uint64_t transformPairsPerRun = 4 + 11 * transformVertices + 3;

// The matrix the program reads from VF1-VF4, one row each.
constexpr float transformMatrix[4][4] = {
    {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0.5f, 0.25f, 2, 1}};

// The vertices and the GIF tag ahead of the output, in VU1 data memory.
inline void placeTransformData(uint8_t* data) {
    for (uint32_t v = 0; v < transformVertices; ++v) {
        const float vertex[4] = {float(v), float(v) * 0.5f, 3.0f, 1.0f};
        std::memcpy(data + (transformInputQuad + v) * 16, vertex, 16);
    }
    const uint64_t tag = transformVertices | (1ull << 15) | (1ull << 60); // PACKED, EOP, NREG 1
    const uint64_t regs = 0x1;                                            // RGBAQ
    std::memcpy(data + transformTagQuad * 16, &tag, 8);
    std::memcpy(data + transformTagQuad * 16 + 8, &regs, 8);
}

// Cycles and pairs per run and per host second, and the ratio to VU1's
// 294.912 MHz.
inline void reportTransformRate(benchmark::State& state, uint64_t cycles, uint64_t pairs) {
    state.counters["cycles_per_run"] = benchmark::Counter(double(cycles) / state.iterations());
    state.counters["vu_cycles_per_s"] =
        benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
    state.counters["pairs_per_s"] = benchmark::Counter(double(pairs), benchmark::Counter::kIsRate);
    state.counters["x_real_time"] =
        benchmark::Counter(double(cycles) / 294.912e6, benchmark::Counter::kIsRate);
}

} // namespace vuasm
