// Speed of the PS2-float matrix product over sceVu0MulMatrix: 1,000 calls
// on ordinary values (the IEEE path throughout) and on values whose every
// product leaves the IEEE range (the console path throughout). The counters
// give calls per second and the EE cycles at 294.912 MHz one call costs.

#include "veskar2/game_patches.h"

#include "runtime/core/ps2_runtime.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr double eeHz = 294.912e6;
constexpr int callsPerIteration = 1000;

void fill(uint8_t* rdram, uint32_t address, float value) {
    float m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = value * static_cast<float>(i % 5 + 1);
    std::memcpy(rdram + address, m, sizeof m);
}

void runProduct(benchmark::State& state, float value) {
    PS2Runtime runtime;
    if (!runtime.memory().initialize(0x2000000))
        std::exit(1);
    uint8_t* rdram = runtime.memory().rdram();
    fill(rdram, 0x1040, value);
    fill(rdram, 0x1080, value);
    R5900Context ctx{};
    for (auto _ : state) {
        for (int i = 0; i < callsPerIteration; ++i) {
            ctx.gpr[PS2_A0].u64[0] = 0x1000;
            ctx.gpr[PS2_A1].u64[0] = 0x1040;
            ctx.gpr[PS2_A2].u64[0] = 0x1080;
            veskar2::ps2FloatMulMatrix(rdram, &ctx, &runtime);
        }
        benchmark::DoNotOptimize(rdram[0x1000]);
    }
    const double calls = static_cast<double>(state.iterations()) * callsPerIteration;
    state.counters["calls/s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    state.counters["EE cycles/call"] =
        benchmark::Counter(calls / eeHz, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MulMatrixOrdinary(benchmark::State& state) {
    runProduct(state, 0.37f);
}
void BM_MulMatrixOutOfRange(benchmark::State& state) {
    runProduct(state, 0x1p100f);
}
BENCHMARK(BM_MulMatrixOrdinary);
BENCHMARK(BM_MulMatrixOutOfRange);

} // namespace

BENCHMARK_MAIN();
