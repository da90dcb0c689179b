// The toolkit interpreter's vertex transform run on InterpVU1: per vertex an
// LQI, MULA and three MADDs against a matrix, DIV and WAITQ for 1/w, MULq,
// SQI and the loop branch; then an XGKICK of the results. The counters give
// pairs and VU1 cycles per host second and the ratio to VU1's 294.912 MHz.

#include "orvex/VU/VuInterpreter.h"
#include "qnvu/Qnvu.h"
#include "vu_encoder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vuasm;

namespace {

constexpr uint32_t L = 0x8000033Cu;
constexpr uint32_t vertices = 256;
constexpr uint32_t inputQuad = 16;
constexpr uint32_t tagQuad = 512;

std::vector<Pair> transform() {
    return {
        {iaddiu(1, 0, vertices), nop()},
        {iaddiu(2, 0, inputQuad), nop()},
        {iaddiu(3, 0, tagQuad + 1), nop()},
        {iaddiu(4, 0, tagQuad), nop()},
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
constexpr uint64_t pairsPerRun = 4 + 11 * vertices + 3;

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
    qnvu::resetRegisterBlocks();
    VuRegisterBlock& vu1 = qnvu::vu1Block;
    place(qnvu::memories.vu1Micro, 0, transform());
    const float matrix[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0.5f, 0.25f, 2, 1}};
    for (int row = 0; row < 4; ++row)
        std::memcpy(vu1.VF[1 + row].f, matrix[row], 16);
    uint8_t* data = qnvu::memories.vu1Data;
    for (uint32_t v = 0; v < vertices; ++v) {
        const float vertex[4] = {float(v), float(v) * 0.5f, 3.0f, 1.0f};
        std::memcpy(data + (inputQuad + v) * 16, vertex, 16);
    }
    const uint64_t tag = vertices | (1ull << 15) | (1ull << 60); // PACKED, EOP, NREG 1
    const uint64_t regs = 0x1;                                   // RGBAQ
    std::memcpy(data + tagQuad * 16, &tag, 8);
    std::memcpy(data + tagQuad * 16 + 8, &regs, 8);

    uint64_t cycles = 0, pairs = 0;
    for (auto _ : state) {
        cycles += qnvuExecVu1(0, 0x1000000);
        pairs += pairsPerRun;
        benchmark::DoNotOptimize(vu1.VF[7].u[0]);
    }
    state.counters["cycles_per_run"] = benchmark::Counter(double(cycles) / state.iterations());
    state.counters["vu_cycles_per_s"] =
        benchmark::Counter(double(cycles), benchmark::Counter::kIsRate);
    state.counters["pairs_per_s"] = benchmark::Counter(double(pairs), benchmark::Counter::kIsRate);
    state.counters["x_real_time"] =
        benchmark::Counter(double(cycles) / 294.912e6, benchmark::Counter::kIsRate);
}
BENCHMARK(OrvexVuTransform)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
