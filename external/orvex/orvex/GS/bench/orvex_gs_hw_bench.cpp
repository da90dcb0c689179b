// The hardware renderer's clear of a 640 x 448 frame in local memory against
// the CPU GS's clear of the same frame and against memset of its bytes, and
// its expansion of sprites into triangles.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_gs_device.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "runtime/gs/gs.h"

namespace {

using namespace OrvexGs;

// Arg: the frame format (0 PSMCT32, 2 PSMCT16).
void HwClearLocalMemoryRect(benchmark::State& state) {
    const auto psm = static_cast<std::uint32_t>(state.range(0));
    auto device = std::make_unique<vxtest::FakeGSDevice>();
    // The global takes a plain pointer while device keeps ownership, so it is set before the
    // renderer is built and cleared before device goes out of scope.
    g_gs_device = device.get();
    {
        auto r = std::make_unique<GSRendererHW>();
        // FBW counts units of 64 pixels, so 10 is the 640-pixel width; the Bind below must use the
        // same width and format.
        r->drawFRAME.FBW = 10;
        r->drawFRAME.PSM = psm;
        const GSAddressTable frame = GSPsmTable[psm].Bind(0, 10, psm);
        std::uint32_t colour = 0x80402010u;
        for (auto _ : state) {
            // The colour changes on each pass so that no clear rewrites the value already in
            // memory.
            r->ClearLocalMemoryRect(frame, {0, 0, 640, 448}, colour++);
            benchmark::ClobberMemory();
        }
        // Destroy runs while the device is still set, and the inner scope then frees the renderer
        // before the replacements are stopped.
        r->Destroy();
    }
    GSTextureReplacements::Stop();
    g_gs_device = nullptr;
}
BENCHMARK(HwClearLocalMemoryRect)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

void CpuGsClearFramebuffer(benchmark::State& state) {
    const auto psm = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint8_t> vram(GSLocalMemory::kMemorySize, 0);
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend cpu;
    cpu.initialize(vram.data(), static_cast<std::uint32_t>(vram.size()), priv);
    // FRAME_1: base page 0, width 10 at bit 16 and the format at bit 24, the same frame as the
    // hardware run.
    cpu.writeRegister(0x4C, 10ull << 16 | static_cast<std::uint64_t>(psm) << 24);
    // SCISSOR_1 bounds are inclusive, so 639 and 447 give the full 640 x 448.
    cpu.writeRegister(0x40, 639ull << 16 | 447ull << 48);
    std::uint32_t colour = 0x80402010u;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cpu.clearFramebuffer(false, colour++));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(CpuGsClearFramebuffer)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

void MemsetFrame32(benchmark::State& state) {
    std::vector<std::uint8_t> bytes(640 * 448 * 4);
    int value = 0;
    for (auto _ : state) {
        // memset keeps only the low byte of value, so the fill pattern repeats every 256 passes.
        // The size is 1,146,880 bytes, the PSMCT32 frame's.
        std::memset(bytes.data(), value++, bytes.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(MemsetFrame32)->Unit(benchmark::kMicrosecond);

// 10,000 sprites to 20,000 vertices and 60,000 indices; the sprite list is
// put back outside the timing.
void HwExpandSpritesToTriangles(benchmark::State& state) {
    auto device = std::make_unique<vxtest::FakeGSDevice>();
    g_gs_device = device.get();
    {
        auto r = std::make_unique<GSRendererHW>();
        // activeEnv points into the same renderer, so the PRIM fields set next are seen through it
        // too.
        r->activeEnv = &r->curEnv;
        r->curEnv.PRIM.PRIM = 6;
        r->curEnv.PRIM.TME = 1;
        r->curEnv.PRIM.FST = 1;
        constexpr std::uint32_t kSprites = 10000;
        // Room for 40,000 vertices, twice the 20,000 copied in, is made before the timed loop so
        // that growth is not measured.
        while (r->vertexCapacity < 4 * kSprites) {
            r->GrowVertexBuffer();
        }
        std::vector<GSKickVertex> sprites(2 * kSprites);
        for (std::uint32_t k = 0; k < kSprites; ++k) {
            // A grid of 100 columns in 12.4 fixed point, where 128 is 8 pixels. Sprite 205 is
            // column 5, row 2: its corners are (640, 256) and (768, 384).
            sprites[2 * k].x = static_cast<std::uint16_t>((k % 100) * 128);
            sprites[2 * k].y = static_cast<std::uint16_t>((k / 100) * 128);
            sprites[2 * k + 1].x = static_cast<std::uint16_t>(sprites[2 * k].x + 128);
            sprites[2 * k + 1].y = static_cast<std::uint16_t>(sprites[2 * k].y + 128);
            sprites[2 * k + 1].r = static_cast<std::uint8_t>(k);
        }
        for (auto _ : state) {
            state.PauseTiming();
            std::copy(sprites.begin(), sprites.end(), r->curQueue->vertices);
            for (std::uint32_t i = 0; i < 2 * kSprites; ++i) {
                // Each index names its own vertex, so pairs 2k and 2k + 1 form sprite k. The
                // highest, 19,999, fits in 16 bits.
                r->curIndexList->indices[i] = static_cast<std::uint16_t>(i);
            }
            // Both counts go back to the unexpanded size, or the next pass would not start from
            // the same 10,000 sprites.
            r->curQueue->tail = 2 * kSprites;
            r->curIndexList->count = 2 * kSprites;
            state.ResumeTiming();
            r->ExpandSpritesToTriangles();
            benchmark::ClobberMemory();
        }
        r->Destroy();
    }
    GSTextureReplacements::Stop();
    g_gs_device = nullptr;
}
BENCHMARK(HwExpandSpritesToTriangles)->Unit(benchmark::kMicrosecond);

} // namespace
