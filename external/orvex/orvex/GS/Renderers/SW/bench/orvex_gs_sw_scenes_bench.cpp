// The CPU GS's raster scenes through the GS core with the software renderer
// (type 13) at 1, 2, 4 and 8 rasterizer threads: drawn pixels ("Fillrate")
// over wall time, and that as a share of the console's 1.18 Gpix/s; and
// textured sprites alone, nearest and bilinear, at 1 and 4 threads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "GSRendererSW.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSStatistics.h"
#include "raster_scenes.h"
#include "sw_agreeing_scenes.h"

namespace {

using namespace OrvexGs;

constexpr double kConsolePixelsPerSecond = 1.18e9;

GSPrivilegedRegs g_regs;

// Opens the software renderer at the given rasterizer threads on the start
// image and its textures, draws the streams once a pass and reports drawn
// pixels over wall time.
void timeStreams(benchmark::State& state, int threads,
                 const std::vector<std::vector<std::uint8_t>>& streams) {
    isa_native::RegisterSoftwareRenderer();
    GSConfig = GSConfigOptions();
    GSConfig.renderer = GSRendererType::SW;
    GSConfig.swThreads = static_cast<std::uint16_t>(threads);
    if (!GSCreateRenderer(GSRendererType::SW, &g_regs)) {
        state.SkipWithError("no software renderer");
        return;
    }
    auto* gs = static_cast<isa_native::GSRendererSW*>(g_gs_renderer);
    const std::vector<std::uint8_t> uploads = raster_scenes::setupStream();
    const std::vector<std::uint8_t> start = raster_scenes::startImage();
    std::memcpy(gs->LocalMemory().data(), start.data(), start.size());
    gs->WriteRegister(0x1A, 1);
    gs->TransferPath3(uploads.data(), static_cast<std::uint32_t>(uploads.size() / 16));
    gs->Flush(GSFlushTransfer);
    gs->WaitRasterizer();

    double pixels = 0, seconds = 0;
    for (auto _ : state) {
        const double before = g_gs_statistics.counters[static_cast<int>(GSPerfCounter::Fillrate)];
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::vector<std::uint8_t>& s : streams)
            gs->TransferPath3(s.data(), static_cast<std::uint32_t>(s.size() / 16));
        gs->Flush(GSFlushTransfer);
        gs->WaitRasterizer();
        const auto t1 = std::chrono::steady_clock::now();
        pixels += g_gs_statistics.counters[static_cast<int>(GSPerfCounter::Fillrate)] - before;
        seconds += std::chrono::duration<double>(t1 - t0).count();
    }
    const double rate = seconds > 0 ? pixels / seconds : 0;
    state.counters["Mpix/s"] = rate / 1e6;
    state.counters["console"] = rate / kConsolePixelsPerSecond;
    GSclose();
}

void BM_CpuGsScenes(benchmark::State& state) {
    std::vector<std::vector<std::uint8_t>> streams;
    for (const raster_scenes::Scene& s : raster_scenes::scenes())
        streams.push_back(raster_scenes::drawStream(s));
    for (const raster_scenes::Scene& s : sw_test::AgreeingScenes())
        streams.push_back(raster_scenes::drawStream(s));
    timeStreams(state, static_cast<int>(state.range(0)), streams);
}
BENCHMARK(BM_CpuGsScenes)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 64 x 64 PSMCT32 sprites, nearest (arg 1 = 0) or bilinear (1), tiling the
// 256 x 256 frame four times over, at the given rasterizer threads.
void BM_SwSprites64CT32(benchmark::State& state) {
    raster_scenes::Stream s;
    raster_scenes::defaultState(s);
    s.tex0(raster_scenes::texCT32, 1, veskar2::gs::PSMCT32, 6, 6).bilinear(state.range(1) != 0);
    for (int i = 0; i < 64; ++i) {
        const float x = static_cast<float>((i % 4) * 64), y = static_cast<float>((i / 4 % 4) * 64);
        raster_scenes::texturedSprite(s, x, y, x + 64, y + 64);
    }
    s.flush();
    timeStreams(state, static_cast<int>(state.range(0)), {s.bytes});
}
BENCHMARK(BM_SwSprites64CT32)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"threads", "bilinear"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
