// The host time of the IOP's own SPU2 model mixing one second (48,000
// frames) with all 48 voices keyed on looped PS-ADPCM, as a share of one
// core. The model has no reverb.

#include "iop_spu2_model.h"
#include "spu2_oracles.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using plexo::iop::detail::IopSpu2Model;

// Core 0's registers start here and core 1's lie 0x400 above; the master volumes sit apart, from
// 0x760, 40 bytes per core.
constexpr uint32_t spu2 = 0x1F900000;

void BM_Spu2ModelMixSecond(benchmark::State& state) {
    std::vector<uint8_t> ram(0x200000, 0);
    IopSpu2Model model(ram.data(), static_cast<uint32_t>(ram.size()));
    const std::vector<uint8_t> bytes =
        spu2test::blockBytes(spu2test::encodeLoop(spu2test::sineLoop(336, 7, 8000)));
    // All 48 voices play this one loop: 0x3000 is also the start address each of them gets below.
    spu2test::storeThroughDataPort(
        [&](uint32_t reg, uint16_t value) { model.writeRegister(reg, value); }, 0x3000, bytes);
    for (uint32_t core = 0; core < 2; ++core) {
        const uint32_t base = spu2 + 0x400 * core;
        for (uint32_t v = 0; v < 24; ++v) {
            model.writeRegister(base + 0x10 * v + 0x0, 0x0800);
            model.writeRegister(base + 0x10 * v + 0x2, 0x0800);
            // The pitches run from 0x0800 to 0x1380, so the voices move through the loop at
            // different speeds and do not reach their block ends in unison.
            model.writeRegister(base + 0x10 * v + 0x4, static_cast<uint16_t>(0x0800 + 0x80 * v));
            model.writeRegister(base + 0x10 * v + 0x6, 0x000F);
            model.writeRegister(base + 0x1C0 + 0xC * v + 2, 0x3000);
        }
        // A mask of 24 voices takes two registers, 16 bits and then 8.
        model.writeRegister(base + 0x188, 0xFFFF);
        model.writeRegister(base + 0x18A, 0x00FF);
        model.writeRegister(base + 0x190, 0xFFFF);
        model.writeRegister(base + 0x192, 0x00FF);
        model.writeRegister(base + 0x198, 0x0C0C);
        model.writeRegister(spu2 + 0x760 + 40 * core, 0x3FFF);
        model.writeRegister(spu2 + 0x762 + 40 * core, 0x3FFF);
        // Keying on comes last, because a voice starts with the address and settings it finds
        // then.
        model.writeRegister(base + 0x1A0, 0xFFFF);
        model.writeRegister(base + 0x1A2, 0x00FF);
    }
    std::vector<int16_t> out;
    // Room for one second of stereo. clear() keeps the capacity, so growing the vector is not
    // timed.
    out.reserve(2 * 48000);
    double seconds = 0;
    uint64_t mixed = 0;
    for (auto _ : state) {
        out.clear();
        const auto start = std::chrono::steady_clock::now();
        // 187 blocks of 256 make 47,872 frames; the call after the loop adds the remaining 128.
        for (int block = 0; block < 48000 / 256; ++block)
            model.mix(256, out);
        model.mix(48000 % 256, out);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        mixed += 48000;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["core_share_percent"] = 100.0 * seconds / (double(mixed) / 48000.0);
}
BENCHMARK(BM_Spu2ModelMixSecond)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
