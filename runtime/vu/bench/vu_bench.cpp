// VU1 cycles simulated per host second on the vertex transform of
// vu_transform_bench.h, run by the runtime's VU interpreter.

#include "runtime/memory/ps2_memory.h"
#include "runtime/vu/vu_interpreter.h"
#include "vu_transform_bench.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

using namespace vuasm;

namespace {

void VuTransform(benchmark::State& state) {
    // Through the memory object, as the runtime runs VU1: the decode cache
    // serves; the finished packet goes to submitGifPacket with no GS behind.
    veskar2::PS2Memory memory;
    if (!memory.initialize(veskar2::PS2Memory::rdramSize)) {
        state.SkipWithError("no guest memory");
        return;
    }
    auto vu = std::make_unique<veskar2::VuInterpreter>(1);
    uint8_t* micro = memory.vu1Micro();
    uint8_t* data = memory.vu1Data();
    place(micro, 0, transformProgram());
    for (int row = 0; row < 4; ++row)
        std::memcpy(vu->vf[1 + row], transformMatrix[row], 16);
    placeTransformData(data);

    uint64_t cycles = 0, pairs = 0;
    for (auto _ : state) {
        const uint64_t before = vu->cycle;
        vu->runMicroProgram(micro, 0x4000, data, 0x4000, nullptr, &memory, 0, 0, 0, 0x1000000);
        cycles += vu->cycle - before;
        pairs += transformPairsPerRun;
        benchmark::DoNotOptimize(vu->vf[7][0]);
    }
    reportTransformRate(state, cycles, pairs);
}
BENCHMARK(VuTransform)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
