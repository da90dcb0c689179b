// A full reopen of the GS (freeze, new device and renderer, defrost) against
// a memcpy of the savestate it carries (goal: at most 20x), and one vsync of
// the null renderer.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "fake_gs_device.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSRenderer.h"

namespace {

OrvexGs::GSDevice* makeDevice(OrvexGs::GSDevice::GraphicsApi) {
    return new vxtest::FakeGSDevice();
}

struct OpenGS {
    OrvexGs::GSPrivilegedRegs regs{};
    OpenGS() {
        OrvexGs::GSSetDeviceFactoryForTest(makeDevice);
        OrvexGs::GSConfigOptions options;
        options.renderer = OrvexGs::GSRendererType::Null;
        OrvexGs::GSopen(options, OrvexGs::GSRendererType::Null, &regs,
                        OrvexGs::PresentSyncMode::Disabled, false);
    }
    ~OpenGS() {
        OrvexGs::GSclose();
        OrvexGs::GSSetDeviceFactoryForTest(nullptr);
    }
};

// Arg 1: the new renderer takes the old one's local memory storage; 0: it
// maps fresh storage, as every reopen once did.
void FullReopen(benchmark::State& state) {
    OpenGS gs;
    OrvexGs::GSSetFreshReopenMemoryForTest(state.range(0) == 0);
    for (auto _ : state) {
        const bool ok = OrvexGs::GSreopen(true, true, OrvexGs::GSRendererType::Null, std::nullopt);
        benchmark::DoNotOptimize(ok);
    }
    OrvexGs::GSSetFreshReopenMemoryForTest(false);
}
BENCHMARK(FullReopen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void SavestateMemcpy(benchmark::State& state) {
    std::vector<std::uint8_t> from(OrvexGs::GSState::kSavestateSize, 1);
    std::vector<std::uint8_t> to(OrvexGs::GSState::kSavestateSize);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(from.size()));
}
BENCHMARK(SavestateMemcpy)->Unit(benchmark::kMicrosecond);

void VsyncNullRenderer(benchmark::State& state) {
    OpenGS gs;
    gs.regs.PMODE.u64 = 1;
    auto* device = static_cast<vxtest::FakeGSDevice*>(OrvexGs::g_gs_device);
    std::uint32_t field = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OrvexGs::GSVsyncEntry(field ^= 1, false));
        if (device->calls.size() > 4096) {
            device->calls.clear();
        }
    }
}
BENCHMARK(VsyncNullRenderer)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
