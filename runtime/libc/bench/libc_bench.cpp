// The memcpy handler in bytes per second on 1 MiB and 32 MiB copies against
// the host's memcpy, and the sprintf handler's time per call against the
// host's snprintf on the same format. Run both in one process and compare
// the figures of that run.

#include "abi/host_handlers.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/libc/guest_libc.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<PS2Runtime> makeRuntime() {
    auto runtime = std::make_unique<PS2Runtime>();
    if (!runtime->memory().initialize(0x2000000))
        std::abort();
    return runtime;
}

void setArgs(R5900Context& ctx, std::initializer_list<uint32_t> args) {
    int reg = PS2_A0;
    for (uint32_t a : args)
        ctx.gpr[reg++].u64[0] = a;
}

void BM_MemcpyHandler(benchmark::State& state) {
    auto runtime = makeRuntime();
    uint8_t* rdram = runtime->memory().rdram();
    const auto bytes = static_cast<uint32_t>(state.range(0));
    std::memset(rdram, 0x5A, 0x2000000);
    // Source at 0, destination half-way: a 32 MiB copy wraps at RDRAM's end.
    const uint32_t dest = 0x1000000;
    R5900Context ctx{};
    for (auto _ : state) {
        setArgs(ctx, {dest, 0, bytes});
        ps2_stubs::memcpy(rdram, &ctx, runtime.get());
        benchmark::DoNotOptimize(rdram[dest]);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_MemcpyHandler)->Arg(1 << 20)->Arg(32 << 20);

void BM_HostMemcpy(benchmark::State& state) {
    const auto bytes = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(bytes, 0x5A), dest(bytes);
    for (auto _ : state) {
        std::memcpy(dest.data(), source.data(), bytes);
        benchmark::DoNotOptimize(dest.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_HostMemcpy)->Arg(1 << 20)->Arg(32 << 20);

constexpr const char* benchFormat = "player %d: %s at %08x (%5u%%)";

void BM_SprintfHandler(benchmark::State& state) {
    auto runtime = makeRuntime();
    uint8_t* rdram = runtime->memory().rdram();
    std::memcpy(rdram + 0x1000, benchFormat, std::strlen(benchFormat) + 1);
    std::memcpy(rdram + 0x1100, "Leona", 6);
    R5900Context ctx{};
    for (auto _ : state) {
        setArgs(ctx, {0x2000, 0x1000, 42, 0x1100, 0xC0FFEE, 87});
        ps2_stubs::sprintf(rdram, &ctx, runtime.get());
        benchmark::DoNotOptimize(ctx.gpr[PS2_V0].u64[0]);
    }
}
BENCHMARK(BM_SprintfHandler);

void BM_HostSnprintf(benchmark::State& state) {
    char buffer[256];
    const char* volatile format = benchFormat;
    for (auto _ : state) {
        const int n = std::snprintf(buffer, sizeof buffer, format, 42, "Leona", 0xC0FFEEu, 87u);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_HostSnprintf);

} // namespace

BENCHMARK_MAIN();
