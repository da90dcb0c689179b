// What a probe costs per call: a small guest function called directly and
// through its probe (past the logged calls, which are a few dozen lines in a
// run of millions). The ratio of the two times is the probe's overhead.
//   build/dev/bin/vx_probe_bench

#include "diagnostics_internal.h"

#include "ps2_guest_context.h"

#include <benchmark/benchmark.h>

class PS2Runtime;

#include <cstdlib>
#include <iostream>
#include <streambuf>

namespace {

// A leaf routine's worth of work: a sum of the argument registers into v0,
// then the return to ra.
void leaf(uint8_t*, R5900Context* c, PS2Runtime*) {
    c->gpr[PS2_V0].u64[0] = c->gpr[PS2_A0].u64[0] * 3 + c->gpr[PS2_A1].u64[0];
    c->pc = static_cast<uint32_t>(c->gpr[PS2_RA].u64[0]);
}

void run(benchmark::State& state, veskar2::ProbedHandler handler) {
    R5900Context c{};
    c.gpr[PS2_RA].u64[0] = 0x100100;
    uint64_t i = 0;
    for (auto _ : state) {
        c.gpr[PS2_A0].u64[0] = ++i;
        handler(nullptr, &c, nullptr);
        benchmark::DoNotOptimize(c.gpr[PS2_V0].u64[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Unprobed(benchmark::State& state) {
    run(state, &leaf);
}

// Swallows the logged calls' lines while the probed calls run.
struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_Probed(benchmark::State& state) {
    static const veskar2::ProbedHandler probed = veskar2::attachProbeForBench(0x100000, &leaf);
    if (probed == nullptr) {
        std::exit(1);
    }
    NullBuffer sink;
    std::streambuf* saved = std::cout.rdbuf(&sink);
    run(state, probed);
    std::cout.rdbuf(saved);
}

BENCHMARK(BM_Unprobed);
BENCHMARK(BM_Probed);

} // namespace

BENCHMARK_MAIN();
