// The HUD rebuild's work when the texture cache uploads a recognised sheet
// (replay of the recorded icons, the font tint, a HUD sheet with its words),
// against a 60 Hz frame of 16.7 ms; and the one-time recording of both icon
// styles.

#include "qngs/hud.h"

#include <benchmark/benchmark.h>

#include <thread>

using namespace qnhud;

namespace {

std::vector<std::uint32_t> sheet() {
    std::vector<std::uint32_t> s(kSheetTexels);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = 0x80000000u | std::uint32_t(i * 2654435761u) >> 8;
    }
    return s;
}

void iconsBuild(benchmark::State& state) {
    const auto source = sheet();
    std::vector<std::uint32_t> out(kOutPixels);
    const int style = int(state.range(0));
    qnIconsRecorded(style);
    for (auto _ : state) {
        qnIconsBuild(source.data(), kSheetWidth, out.data(), style);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(iconsBuild)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void iconsRecordBothStyles(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<RecordedFill> one, two;
        recordIconLayout(1, one);
        recordIconLayout(2, two);
        benchmark::DoNotOptimize(one.data());
        benchmark::DoNotOptimize(two.data());
    }
}
BENCHMARK(iconsRecordBothStyles)->Unit(benchmark::kMillisecond)->Iterations(3);

// As the first style choice records them: the two styles side by side.
void iconsRecordBothStylesTogether(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<RecordedFill> one, two;
        std::thread second([&] { recordIconLayout(2, two); });
        recordIconLayout(1, one);
        second.join();
        benchmark::DoNotOptimize(one.data());
    }
}
BENCHMARK(iconsRecordBothStylesTogether)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void fontBuild(benchmark::State& state) {
    const auto source = sheet();
    std::vector<std::uint32_t> out(kOutPixels);
    qnFontAtlas();
    for (auto _ : state) {
        qnFontBuild(source.data(), kSheetWidth, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(fontBuild)->Unit(benchmark::kMillisecond);

void hudSheetDraw(benchmark::State& state) {
    // Outlined blocks where the digits stand, so every digit is redrawn.
    std::vector<std::uint8_t> indices(kSheetTexels);
    for (std::size_t i = 0; i < kSheetTexels; ++i) {
        indices[i] = std::uint8_t(1 + (i / 7) % 15);
    }
    for (int y = 33; y < 49; ++y) {
        for (int x = 369; x < 487; ++x) {
            indices[std::size_t(y) * kSheetWidth + std::size_t(x)] =
                (y == 33 || y == 48 || x % 12 == 0) ? 3 : 14;
        }
    }
    std::uint32_t palette[16];
    for (int k = 0; k < 16; ++k) {
        palette[k] = 0x80000000u | std::uint32_t(k * 0x101010);
    }
    std::vector<std::uint32_t> out(kOutPixels);
    ensureHudSheets();
    setHudDrawThreads(unsigned(state.range(0)));
    for (auto _ : state) {
        qnDrawHudSheet(kMainHudHash, 0, indices.data(), palette, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
// The word loop on the workers (0) or on the calling thread alone (1).
BENCHMARK(hudSheetDraw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
