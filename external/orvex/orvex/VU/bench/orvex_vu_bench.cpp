// The vertex transform of vu_transform_bench.h run on InterpVU1, with the
// counters the toolkit interpreter's benchmark gives.

#include "orvex/VU/VuInterpreter.h"
#include "qnvu/Qnvu.h"
#include "vu_transform_bench.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

using namespace vuasm;

namespace {

// Times whole runs of the transform from address 0: the program, matrix and vertex data are set up
// once, then the loop adds up the cycle counts that the engine returns and the pairs known for one
// run.
uint64_t packetBytes = 0;
void countPacket(void*, const uint8_t*, uint32_t size, uint32_t) {
    packetBytes += size;
}

void OrvexVuTransform(benchmark::State& state) {
    QnvuConfig config;
    config.sink = countPacket;
    std::string error;
    if (!qnvuInit(config, &error)) {
        state.SkipWithError("qnvu did not initialise");
        return;
    }
    qnvuSetOptions(config);
    // The reset goes before the matrix rows are written to VF1 to VF4, which a later reset would
    // not leave in place.
    qnvu::resetRegisterBlocks();
    VuRegisterBlock& vu1 = qnvu::vu1Block;
    place(qnvu::memories.vu1Micro, 0, transformProgram());
    for (int row = 0; row < 4; ++row)
        std::memcpy(vu1.VF[1 + row].f, transformMatrix[row], 16);
    placeTransformData(qnvu::memories.vu1Data);

    uint64_t cycles = 0, pairs = 0;
    for (auto _ : state) {
        // The large budget, 16,777,216 cycles, is the upper limit for a run.
        cycles += qnvuExecVu1(0, 0x1000000);
        pairs += transformPairsPerRun;
        benchmark::DoNotOptimize(vu1.VF[7].u[0]);
    }
    reportTransformRate(state, cycles, pairs);
}
BENCHMARK(OrvexVuTransform)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
