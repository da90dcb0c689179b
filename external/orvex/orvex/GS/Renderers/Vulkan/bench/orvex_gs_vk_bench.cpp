// Read-back of a 640x448 RGBA frame at x1 to x4 (copy, wait, map) and a
// full-screen 640x448 copy through the convert pipeline (draw, submit, wait)
// against a memcpy of the same bytes, and a cold creation (empty cache
// folder, every utility shader compiled) against a warm one (the cache
// filled by the run before). Lavapipe, no layers.

#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKShaderCache.h"
#include "orvex/GS/GSConfig.h"
#include "vk_test_support.h"

using namespace OrvexGs;

namespace {

GSDeviceVK* makeDevice(const std::string& folder) {
    GSSetResourcesFolder(VX_SOURCE_DIR "/resources");
    vulkanDeviceFolders().cache = folder;
    vulkanDeviceFolders().data = folder;
    auto* dev = new GSDeviceVK();
    dev->Create(PresentSyncMode::Disabled, false);
    return dev;
}

void dropDevice(GSDeviceVK* dev) {
    dev->Destroy();
    delete dev;
}

void BM_Readback(benchmark::State& state) {
    GSConfig.debugDevice = false;
    GSDeviceVK* dev = makeDevice(vxvk::MakeTempFolder("bench"));
    const int scale = static_cast<int>(state.range(0));
    const int w = 640 * scale, h = 448 * scale;
    std::unique_ptr<GSTexture> tex(
        dev->AllocateSurface(GSTexture::TypeTarget, w, h, 1, GSTexture::Format::Rgba8));
    std::unique_ptr<GSDownloadTexture> dl(
        dev->CreateDownloadTexture(w, h, GSTexture::Format::Rgba8));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    for (auto _ : state) {
        dl->ReadFromTexture({0, 0, w, h}, tex.get(), {0, 0, w, h}, 0, false);
        dl->FinishCopy();
        dl->Map({0, 0, w, h});
        std::memcpy(out.data(), dl->GetMapPointer(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(out.size()));
    dl.reset();
    tex.reset();
    dropDevice(dev);
}
BENCHMARK(BM_Readback)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

void BM_StretchRectCopy(benchmark::State& state) {
    GSConfig.debugDevice = false;
    GSDeviceVK* dev = makeDevice(vxvk::MakeTempFolder("stretch"));
    constexpr int w = 640, h = 448;
    std::unique_ptr<GSTexture> src(
        dev->AllocateSurface(GSTexture::TypeSampled, w, h, 1, GSTexture::Format::Rgba8));
    std::unique_ptr<GSTexture> dst(
        dev->AllocateSurface(GSTexture::TypeTarget, w, h, 1, GSTexture::Format::Rgba8));
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 0x5A);
    src->Update({0, 0, w, h}, pixels.data(), w * 4, 0);
    const GSConvertConfig copy{0xF00};
    // Copies go out as a frame would send them: several per submission, and
    // the timing includes waiting for the GPU to finish them.
    constexpr int kPerSubmit = 8;
    int pending = 0;
    for (auto _ : state) {
        dev->StretchRect(src.get(), {0, 0, 1, 1}, dst.get(), {0, 0, w, h}, copy, false);
        if (++pending == kPerSubmit) {
            dev->FlushEndingPass(true);
            pending = 0;
        }
    }
    dev->FlushEndingPass(true);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(pixels.size()));
    src.reset();
    dst.reset();
    dropDevice(dev);
}
BENCHMARK(BM_StretchRectCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyFrame(benchmark::State& state) {
    const int scale = static_cast<int>(state.range(0));
    const std::size_t bytes = static_cast<std::size_t>(640 * scale) * (448 * scale) * 4;
    std::vector<std::uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MemcpyFrame)->DenseRange(1, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Creation with every utility shader compiled (cold) or read from the cache
// (warm).
void BM_BringUp(benchmark::State& state) {
    GSConfig.debugDevice = false;
    const bool warm = state.range(0) != 0;
    const std::string folder = vxvk::MakeTempFolder("bringup");
    if (warm)
        dropDevice(makeDevice(folder));
    for (auto _ : state) {
        const std::string where = warm ? folder : vxvk::MakeTempFolder("cold");
        GSDeviceVK* dev = makeDevice(where);
        benchmark::DoNotOptimize(dev);
        state.PauseTiming();
        dropDevice(dev);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BringUp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
