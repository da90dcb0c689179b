// The compile time of a 2048-pair program without a branch, the cost of one
// qnvuExecVu1 of a cached one-block program on the recompiler and on the
// Orvex interpreter, and the vertex transform of vu_transform_bench.h on both
// (the interpreters' own benchmarks time the same program), and a loop of
// FMAC pairs that never stalls.

#include "vu_differential.h"
#include "vu_transform_bench.h"

#include <cstring>

#include <benchmark/benchmark.h>

using namespace vuasm;

namespace {

void placeLongProgram() {
    std::vector<Pair> pairs(2048, {iaddiu(1, 1, 1), nop()});
    pairs[2046].upper |= eBit;
    place(qnvu::memories.vu1Micro, 0, pairs);
}

void CompileLongProgram(benchmark::State& state) {
    vudiff::initOnce();
    qnvuSetOptions(vudiff::engines(true, true));
    placeLongProgram();
    for (auto _ : state) {
        state.PauseTiming();
        CpuMicroVU1.reset();
        qnvu::threadVu0Block->VI[vuVpuStat].u = 0;
        state.ResumeTiming();
        // A budget of 0: the block is compiled and its first test stops it.
        qnvuExecVu1(0, 0);
    }
    qnvu::threadVu0Block->VI[vuVpuStat].u = 0;
}
BENCHMARK(CompileLongProgram)->Unit(benchmark::kMicrosecond);

void ExecCachedProgram(benchmark::State& state) {
    vudiff::initOnce();
    const bool recompiler = state.range(0) != 0;
    qnvuSetOptions(vudiff::engines(true, recompiler));
    // A fresh engine: the program is the cache's only one.
    place(qnvu::memories.vu1Micro, 0,
          {{iaddiu(1, 1, 1), nop()}, {nopLower(), nop() | eBit}, {nopLower(), nop()}});
    qnvuMicroMemoryChanged(0);
    qnvuExecVu1(0, 1000);
    const std::uint64_t blocks = microVuBlockCount(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(qnvuExecVu1(0, 1000));
    // Every start after the first finds its block.
    state.counters["compiled"] = static_cast<double>(microVuBlockCount(1) - blocks);
    state.SetLabel(recompiler ? "microVU1" : "VU1 interpreter");
}
BENCHMARK(ExecCachedProgram)->Arg(1)->Arg(0);

std::uint64_t transformPacketBytes = 0;
void countTransformPacket(void*, const std::uint8_t*, std::uint32_t size, std::uint32_t) {
    transformPacketBytes += size;
}

void MicroVuTransform(benchmark::State& state) {
    vudiff::initOnce();
    const bool recompiler = state.range(0) != 0;
    QnvuConfig config = vudiff::engines(true, recompiler);
    config.sink = countTransformPacket;
    qnvuSetOptions(config);
    qnvu::resetRegisterBlocks();
    VuRegisterBlock& vu1 = qnvu::vu1Block;
    place(qnvu::memories.vu1Micro, 0, transformProgram());
    qnvuMicroMemoryChanged(0);
    for (int row = 0; row < 4; ++row)
        std::memcpy(vu1.VF[1 + row].f, transformMatrix[row], 16);
    placeTransformData(qnvu::memories.vu1Data);
    transformPacketBytes = 0;
    std::uint64_t cycles = 0, pairs = 0;
    for (auto _ : state) {
        cycles += qnvuExecVu1(0, 0x1000000);
        pairs += transformPairsPerRun;
        benchmark::DoNotOptimize(vu1.VF[7].u[0]);
    }
    reportTransformRate(state, cycles, pairs);
    state.counters["packet_bytes_per_run"] =
        benchmark::Counter(double(transformPacketBytes) / double(state.iterations()));
    state.SetLabel(recompiler ? "microVU1" : "VU1 interpreter");
}
BENCHMARK(MicroVuTransform)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// A loop of eight pairs whose upper ADDs each read back a result eight
// cycles old (past the four-cycle FMAC latency) and whose lower counts and
// branches: nothing in it stalls, so each pair is one VU1 cycle and the rate
// is the recompiler's own cost of a pair.
constexpr std::uint32_t fmacLoopPasses = 4096;
std::vector<Pair> stallFreeFmacLoop() {
    std::vector<Pair> pairs{{iaddiu(1, 0, fmacLoopPasses), nop()}};
    for (std::uint32_t k = 0; k < 8; ++k) {
        const std::uint32_t lower = k == 0 ? iaddi(1, 1, -1) : k == 6 ? ibne(1, 0, -7) : nopLower();
        pairs.push_back({lower, add(XYZW, 10 + k, 10 + k, 2)});
    }
    pairs.push_back({nopLower(), nop() | eBit});
    pairs.push_back({nopLower(), nop()});
    return pairs;
}

void MicroVuStallFreeFmacLoop(benchmark::State& state) {
    vudiff::initOnce();
    const bool recompiler = state.range(0) != 0;
    qnvuSetOptions(vudiff::engines(true, recompiler));
    qnvu::resetRegisterBlocks();
    place(qnvu::memories.vu1Micro, 0, stallFreeFmacLoop());
    qnvuMicroMemoryChanged(0);
    const float step[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    std::memcpy(qnvu::vu1Block.VF[2].f, step, 16);
    std::uint64_t cycles = 0;
    for (auto _ : state) {
        cycles += qnvuExecVu1(0, 0x1000000);
        benchmark::DoNotOptimize(qnvu::vu1Block.VF[10].u[0]);
    }
    reportTransformRate(state, cycles, cycles);
    state.SetLabel(recompiler ? "microVU1" : "VU1 interpreter");
}
BENCHMARK(MicroVuStallFreeFmacLoop)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
