// Speed of the PS2-float matrix product over sceVu0MulMatrix: 1,000 calls
// on ordinary values (the IEEE path throughout) and on values whose every
// product leaves the IEEE range (the console path throughout). The counters
// give calls per second and the EE cycles at 294.912 MHz one call costs.

#include "veskar2/game_patches.h"
#include "veskar2/wide2d.h"

#include "runtime/core/ps2_runtime.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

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

// The wide-2D rewriter on three packets: 3D only (PACKED vertices, never
// looked at), a menu of 50 sprites, and the worst case of 1024 sprites that
// the pairwise grouping still joins (a 60 Hz frame has 16.7 ms).
std::vector<uint64_t> spritePacket(int sprites) {
    std::vector<uint64_t> words = {1ull | (1ull << 60), 0xE, 0, 0x18}; // XYOFFSET_1 = 0
    words.push_back(1ull | (1ull << 58) | (1ull << 60));               // REGLIST, one PRIM
    words.push_back(0);
    words.push_back(6);
    words.push_back(0);
    words.push_back(static_cast<uint64_t>(sprites) * 2 | (1ull << 58) | (1ull << 60));
    words.push_back(5); // XYZ2 each
    for (int i = 0; i < sprites; ++i) {
        const uint64_t x = 16 * static_cast<uint64_t>(40 + (i % 25) * 16);
        const uint64_t y = 16 * static_cast<uint64_t>(20 + (i / 25 % 20) * 12);
        words.push_back(x | (y << 16));
        words.push_back((x + 160) | ((y + 160) << 16));
    }
    return words;
}

std::vector<uint64_t> packedPacket(int vertices) {
    std::vector<uint64_t> words = {static_cast<uint64_t>(vertices) | (1ull << 60), 0x4};
    for (int i = 0; i < vertices; ++i) {
        words.push_back(static_cast<uint64_t>(i) * 16);
        words.push_back(0);
    }
    return words;
}

void runRewrite(benchmark::State& state, const std::vector<uint64_t>& words) {
    veskar2::Wide2d::setEnabled(true);
    veskar2::Wide2d::setAspect(16.0f / 9.0f);
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    const auto size = static_cast<uint32_t>(words.size() * 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(veskar2::Wide2d::rewritePacket(2, bytes, size));
    }
}

void BM_Wide2dNo2d(benchmark::State& state) {
    runRewrite(state, packedPacket(300));
}
void BM_Wide2dMenu50Sprites(benchmark::State& state) {
    runRewrite(state, spritePacket(50));
}
void BM_Wide2dWorstCase1024Sprites(benchmark::State& state) {
    runRewrite(state, spritePacket(1024));
}

BENCHMARK(BM_Wide2dNo2d);
BENCHMARK(BM_Wide2dMenu50Sprites);
BENCHMARK(BM_Wide2dWorstCase1024Sprites);

} // namespace

BENCHMARK_MAIN();
