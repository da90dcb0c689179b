// The host time to mix one second (48,000 frames) with all 48 voices keyed
// on looped PS-ADPCM, with reverb on both cores; as a share of one core.
// Stopped voices still step their addresses, so the idle run shows what
// the playing voices add.

#include "Spu2Internal.h"
#include "spu2_oracles.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace OrvexSpu2;

constexpr uint32_t spu2 = 0x1F900000;

void setUpVoices(uint64_t& cycle, bool keyOn) {
    auto write = [&](uint32_t address, uint16_t value) { qnspu2_write(address, value, cycle); };
    const std::vector<vagtest::Block> tone = spu2test::encodeLoop(spu2test::sineLoop(336, 7, 8000));
    const std::vector<uint8_t> bytes = spu2test::blockBytes(tone);
    spu2test::storeThroughDataPort(write, 0x3000, bytes);
    for (uint32_t core = 0; core < 2; ++core) {
        const uint32_t base = spu2 + 0x400 * core;
        for (uint32_t v = 0; v < 24; ++v) {
            write(base + 0x10 * v + 0x0, 0x0800);
            write(base + 0x10 * v + 0x2, 0x0800);
            write(base + 0x10 * v + 0x4, static_cast<uint16_t>(0x0800 + 0x80 * v));
            write(base + 0x10 * v + 0x6, 0x000F);
            write(base + 0x10 * v + 0x8, 0x0000);
            write(base + 0x1C0 + 0xC * v + 2, 0x3000);
        }
        // Reverb on: a work area, coefficients and effect volumes.
        const uint32_t vol = spu2 + 0x760 + 0x28 * core;
        write(base + 0x2E0, core == 0 ? 0x000C : 0x000E);
        write(base + 0x2E2, 0x0000);
        write(base + 0x33C, core == 0 ? 0x000D : 0x000F);
        for (uint32_t k = 0; k < 22; ++k)
            write(base + 0x2E6 + 4 * k, static_cast<uint16_t>(0x100 * (k + 1)));
        for (uint32_t k = 0; k < 10; ++k)
            write(vol + 0x14 + 2 * k, 0x3000);
        write(vol + 0x0, 0x3FFF);
        write(vol + 0x2, 0x3FFF);
        write(vol + 0x4, 0x3000);
        write(vol + 0x6, 0x3000);
        write(base + 0x19A, 0x0080);
        if (keyOn) {
            write(base + 0x1A0, 0xFFFF);
            write(base + 0x1A2, 0x00FF);
        }
    }
}

void BM_OrvexMixSecond(benchmark::State& state) {
    Spu2HostCallbacks callbacks;
    callbacks.blockFrames = 1024;
    callbacks.dcFilter = 1;
    callbacks.onOutput = [](void*, const int16_t* s, uint32_t) { benchmark::DoNotOptimize(s); };
    qnspu2_open(callbacks);
    uint64_t cycle = 0;
    setUpVoices(cycle, state.range(0) != 0);
    double seconds = 0;
    uint64_t mixed = 0;
    const uint64_t hits0 = engine().cache.hits, decodes0 = engine().cache.decodes;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int slice = 0; slice < 100; ++slice) {
            cycle += 768 * 480;
            qnspu2_advance(cycle);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        mixed += 48000;
    }
    Qnspu2Stats stats;
    qnspu2_stats(stats, 0);
    const double hits = double(engine().cache.hits - hits0);
    const double decodes = double(engine().cache.decodes - decodes0);
    state.counters["core_share_percent"] = 100.0 * seconds / (double(mixed) / 48000.0);
    state.counters["adpcm_cache_hit_rate"] = hits + decodes > 0 ? hits / (hits + decodes) : 0;
    state.counters["voices_on"] = stats.voicesOn0 + stats.voicesOn1;
    qnspu2_close();
}
// Argument 1: all 48 voices keyed on; 0: none (the cost of the cores alone).
BENCHMARK(BM_OrvexMixSecond)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
