#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "fake_gs_device.h"
#include "orvex/GS/GSUtil.h"

namespace {

constexpr int kSide = 1024;

std::vector<std::uint32_t>& block() {
    static std::vector<std::uint32_t> pixels = [] {
        std::vector<std::uint32_t> p(kSide * kSide);
        std::mt19937 rng(1);
        for (auto& v : p) {
            v = rng();
        }
        return p;
    }();
    return pixels;
}

void AlphaMinMax(benchmark::State& state) {
    const auto& pixels = block();
    std::uint8_t out[2];
    for (auto _ : state) {
        OrvexGs::GSComputeAlphaMinMax(out, pixels.data(), kSide, kSide, kSide * 4);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(AlphaMinMax);

void MemcpySameBytes(benchmark::State& state) {
    const auto& pixels = block();
    std::vector<std::uint32_t> copy(pixels.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), pixels.data(), pixels.size() * 4);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(MemcpySameBytes);

void fillPool(vxtest::FakeGSDevice& device) {
    device.ClearTexturePool();
    device.ReturnToPool(new vxtest::FakeGSTexture(0, 16, 16, 1, OrvexGs::GSTexture::Format::Rgba8));
    for (int i = 0; i < 299; ++i) {
        device.ReturnToPool(
            new vxtest::FakeGSTexture(0, 16, 17 + i, 1, OrvexGs::GSTexture::Format::Rgba8));
    }
    device.ExpirePoolEntries();
}

// A pool of 300 sampled textures. The worst case: the one that matches was
// returned first, so the take walks past the 299 others (the pool is laid
// out again between pairs, outside the timed part). The best case: it is
// the most recently returned.
void AcquireReturnAtThreeHundred(benchmark::State& state) {
    const bool worst = state.range(0) != 0;
    vxtest::FakeGSDevice device;
    OrvexGs::g_gs_device = &device;
    fillPool(device);
    for (auto _ : state) {
        if (worst) {
            fillPool(device);
        }
        const auto start = std::chrono::steady_clock::now();
        OrvexGs::GSTexture* t =
            device.AcquireTexture(0, 16, 16, 1, OrvexGs::GSTexture::Format::Rgba8, false, true);
        device.ReturnToPool(t);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(t);
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    OrvexGs::g_gs_device = nullptr;
}
BENCHMARK(AcquireReturnAtThreeHundred)->Arg(0)->Arg(1)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
