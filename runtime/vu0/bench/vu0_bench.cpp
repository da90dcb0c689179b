// Speed of libvu0 on the host: the vector-array transform over 10,000
// vertices, and 1,000 calls of each matrix routine through its stub-table
// entry, as the recompiled code calls them. The counters give vertices or
// calls per second and the EE cycles at 294.912 MHz one host call costs.

#include "abi/host_api.h"
#include "runtime/core/ps2_runtime.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr double eeHz = 294.912e6;

struct BenchMemory {
    BenchMemory() {
        if (!runtime.memory().initialize(0x2000000))
            std::exit(1);
        rdram = runtime.memory().rdram();
        const float m[16] = {0.9f, 0.1f,  -0.2f, 0,     -0.1f, 0.8f, 0.3f, 0,
                             0.2f, -0.3f, 0.7f,  0.01f, 5,     -7,   40,   1};
        for (uint32_t a : {0x1000u, 0x1040u, 0x1080u})
            std::memcpy(rdram + a, m, sizeof m);
        const float v[4] = {1.5f, -2.25f, 3, 1};
        for (uint32_t a = 0x1100; a < 0x1200; a += 16)
            std::memcpy(rdram + a, v, sizeof v);
        for (uint32_t i = 0; i < 10000; ++i) {
            const float p[4] = {static_cast<float>(i % 97) - 48.5f,
                                static_cast<float>(i % 89) * 0.75f,
                                static_cast<float>(i % 13) + 100.0f, 1.0f};
            std::memcpy(rdram + 0x200000 + 16 * i, p, sizeof p);
        }
        float farz = 65536.0f;
        std::memcpy(rdram + 0x3000, &farz, 4);
    }
    PS2Runtime runtime;
    uint8_t* rdram = nullptr;
};

BenchMemory& memory() {
    static BenchMemory* instance = new BenchMemory;
    return *instance;
}

void setArgs(R5900Context& ctx, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t t0) {
    const uint32_t values[5] = {a0, a1, a2, a3, t0};
    for (unsigned i = 0; i < 5; ++i)
        ctx.gpr[PS2_A0 + i].s64[0] = static_cast<int32_t>(values[i]);
    ctx.gpr[PS2_SP].s64[0] = 0x3000;
    const float f[8] = {0.3f, 1.5f, 0.75f, 2048, 2048, 1, 16777215, 1};
    for (int i = 0; i < 8; ++i)
        ctx.fpr[12 + i].f = f[i];
}

void BM_RotTransPersN(benchmark::State& state) {
    BenchMemory& b = memory();
    R5900Context ctx;
    setArgs(ctx, 0x400000, 0x1000, 0x200000, 10000, 0);
    const HostHandler fn = veskar2::hostApi.stubTable[545];
    for (auto _ : state) {
        fn(b.rdram, &ctx, &b.runtime);
        benchmark::ClobberMemory();
    }
    state.counters["vertices/s"] =
        benchmark::Counter(10000.0 * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["EE cycles/call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / eeHz,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RotTransPersN)->Unit(benchmark::kMicrosecond);

// 1,000 calls of one routine per iteration.
void BM_MatrixRoutine(benchmark::State& state) {
    BenchMemory& b = memory();
    R5900Context ctx;
    const auto slot = static_cast<unsigned>(state.range(0));
    // Output at 0x2000; matrices at a1/a2, vectors beside them.
    setArgs(ctx, 0x2000, 0x1000, 0x1040, 0x1100, 0x1110);
    if (slot == 524)
        ctx.gpr[PS2_A2].s64[0] = 0; // DropShadowMatrix: a2 is its mode
    if (slot == 514 || slot == 537 || slot == 534)
        setArgs(ctx, 0x2000, 0x1100, 0x1110, 0x1120, 0x1130);
    if (slot == 540)
        ctx.gpr[PS2_A2].s64[0] = 0x1100; // angles
    const HostHandler fn = veskar2::hostApi.stubTable[slot];
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            fn(b.rdram, &ctx, &b.runtime);
        benchmark::ClobberMemory();
    }
    state.counters["calls/s"] =
        benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["EE cycles/call"] =
        benchmark::Counter(1000.0 * static_cast<double>(state.iterations()) / eeHz,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// ApplyMatrix, CameraMatrix, CopyMatrix, DropShadowMatrix, InversMatrix,
// LightColorMatrix, MulMatrix, NormalLightMatrix, RotMatrix, RotMatrixX/Y/Z,
// RotTransPers, TransMatrix, TransposeMatrix, UnitMatrix, ViewScreenMatrix.
BENCHMARK(BM_MatrixRoutine)
    ->ArgName("slot")
    ->Arg(513)
    ->Arg(514)
    ->Arg(519)
    ->Arg(524)
    ->Arg(533)
    ->Arg(534)
    ->Arg(535)
    ->Arg(537)
    ->Arg(540)
    ->Arg(541)
    ->Arg(542)
    ->Arg(543)
    ->Arg(544)
    ->Arg(549)
    ->Arg(550)
    ->Arg(551)
    ->Arg(552)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
