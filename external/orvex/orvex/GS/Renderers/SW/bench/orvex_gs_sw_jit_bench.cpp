// Generation time per setup-prim key, and the rasterizer's fill rate over a
// scene of Gouraud, depth-tested triangles (and the same bilinear-textured)
// at 1, 4 and 8 worker threads (counter "Mpix/s", and "xGS" as a ratio to the
// console's fill rate).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "GSRasterizerList.h"
#include "GSSetupPrimCodeGenerator.h"
#include "orvex/common/ExecutableMemory.h"
#include "sw_test_memory.h"

namespace {

using isa_native::GSRasterizerData;
using isa_native::GSRasterizerList;
using isa_native::GSRingHeap;
using isa_native::GSVertexSW;
using isa_native::ScanlineKey;

// Each iteration generates the setup function for another key, so the time is an average over many
// selector combinations and not the cost of one.
void BM_GenerateSetupPrimKey(benchmark::State& state) {
    static int anchor;
    auto* code = static_cast<std::uint8_t*>(MapExecutableNearImage(&anchor, 8192));
    // Restricts the keys to the selector bits in the setup masks, with the high word's mask moved
    // into the upper 32 bits.
    const std::uint64_t mask = ScanlineKey::kSetupLowMask | (ScanlineKey::kSetupHighMask << 32);
    std::uint64_t key = 0;
    for (auto _ : state) {
        isa_native::GSSetupPrimCodeGenerator g(key, code, 8192);
        g.EmitSetupFunction();
        benchmark::DoNotOptimize(g.getSize());
        // Steps through every subset of the mask's bits, then wraps to zero. With mask 101 in
        // binary the keys run 000, 001, 100, 101, 000: the subtraction carries across the gaps and
        // the AND clears them.
        key = (key - mask) & mask;
    }
}
BENCHMARK(BM_GenerateSetupPrimKey);

// Each inner vector holds the three corners of one triangle, which is submitted as a draw of its
// own.
struct Scene {
    std::vector<std::vector<GSVertexSW>> triangles;
};

// 200 triangles with corners anywhere on the screen, or (small) 20,000 of
// about a dozen pixels each, where handing each draw to the workers costs
// more than drawing it.
Scene MakeScene(bool small = false) {
    // The fixed seed gives the same triangles at every thread count, so the rates can be compared.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> px(0.0f, 640.0f), py(0.0f, 448.0f);
    std::uniform_real_distribution<float> near(-6.0f, 6.0f);
    std::uniform_real_distribution<float> col(0.0f, 255.0f * 128.0f);
    std::uniform_int_distribution<std::uint32_t> depth(0x10000000u, 0xF0000000u);
    Scene s;
    for (int i = 0; i < (small ? 20000 : 200); i++) {
        std::vector<GSVertexSW> t(3);
        const float cx = px(rng), cy = py(rng);
        for (auto& v : t) {
            v = {};
            const float x = small ? std::clamp(cx + near(rng), 0.0f, 640.0f) : px(rng);
            const float y = small ? std::clamp(cy + near(rng), 0.0f, 448.0f) : py(rng);
            // Snaps to the GS's 1/16-pixel vertex grid: 10.03 * 16 = 160.48 rounds to 160, giving
            // 10.0.
            v.pos[0] = std::round(x * 16) / 16;
            v.pos[1] = std::round(y * 16) / 16;
            // Depths above 2^24 need the double to stay exact.
            v.p.zd = depth(rng);
            for (float& c : v.rgba)
                c = std::floor(col(rng));
        }
        s.triangles.push_back(t);
    }
    return s;
}

// Arg 0: worker threads (0 draws on the calling thread); arg 1: 0 Gouraud
// with depth (against the console's 2.36 Gpix/s untextured), 1 bilinear
// perspective texturing modulated by Gouraud colour (1.18 Gpix/s textured),
// 2 the small Gouraud triangles with depth (counter "draws/s" besides).
void BM_SceneFillRate(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const bool bilinear = state.range(1) == 1;
    const bool small = state.range(1) == 2;
    auto& mem = SharedLocalMemory();
    OrvexGs::GIFRegFRAME frame;
    frame.FBP = 0;
    frame.FBW = 10;
    frame.PSM = 0;
    OrvexGs::GIFRegZBUF zbuf;
    zbuf.ZBP = 256;
    zbuf.PSM = 0x30;
    const OrvexGs::GSFrameZAddressTable* table = mem.GetFrameZAddressTable(frame, zbuf);
    ScanlineKey k;
    k.prim = 2;
    k.fwrite = 1;
    k.zw = 1;
    k.ztest = 1;
    k.ztst = 1; // ALWAYS: every pixel is written
    k.atst = 1;
    k.iip = 1;
    k.tfx = 4;
    k.fst = 1;
    static std::vector<std::uint32_t> texels(256 * 256);
    for (std::size_t i = 0; i < texels.size(); i++)
        texels[i] = static_cast<std::uint32_t>(i * 2654435761u);
    if (bilinear) {
        k.tfx = 0;
        k.tcc = 1;
        k.ltf = 1;
        // Switches to S, T and Q, so the perspective path is used.
        k.fst = 0;
        k.tw = 5;
    }
    Scene scene = MakeScene(small);
    if (bilinear)
        for (auto& tri : scene.triangles)
            for (GSVertexSW& v : tri) {
                // With q = 1 at every corner the division is still in the path but leaves s and t
                // unchanged.
                v.tex[2] = 1.0f;
                // 0.4 texels per pixel spreads the 256 texels once across 640 columns, so the
                // texture is magnified.
                v.tex[0] = v.pos[0] * 0.4f * 65536.0f;
                v.tex[1] = v.pos[1] * 0.4f * 65536.0f;
            }
    auto r = GSRasterizerList::Create(threads, 4);
    GSRingHeap heap;
    std::uint64_t pixels = 0;
    double seconds = 0;
    for (auto _ : state) {
        // The clock covers allocating, filling and submitting each draw as well as rasterizing it,
        // which is what makes the small triangles show the cost of handing over work.
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& tri : scene.triangles) {
            // Every triangle gets its own data object, since workers may still be reading earlier
            // ones while the next is filled in.
            auto p = heap.MakeShared<GSRasterizerData>();
            GSRasterizerData& d = *p;
            d.AllocateGeometry(heap, 3, 3);
            for (int i = 0; i < 3; i++) {
                d.vertices[i] = tri[i];
                d.indices[i] = static_cast<std::uint16_t>(i);
            }
            d.primitiveClass = 2;
            // Rectangles are left, top, right, bottom; only the right and bottom edges are set
            // here.
            d.clipRect[2] = 640;
            d.clipRect[3] = 448;
            d.drawRect[2] = 640;
            d.drawRect[3] = 448;
            d.scanData.key = k;
            d.scanData.localMem = mem.data();
            d.scanData.rowOffsets = reinterpret_cast<const std::uint32_t*>(&table->rows[0][0]);
            d.scanData.columnOffsets =
                reinterpret_cast<const std::uint32_t*>(&table->columns[0][0]);
            if (bilinear) {
                for (const void*& l : d.scanData.levelTexels)
                    l = texels.data();
                for (int i = 0; i < 8; i++) {
                    d.scanData.wrapMin[i] = 255;
                    d.scanData.wrapMax[i] = 0;
                    d.scanData.wrapSelect[i] = 0xFFFF;
                }
            }
            r->Submit(p);
        }
        // Submitting doesn't mean drawn, so the wait has to come before the clock and the pixel
        // count are read; otherwise unfinished work would be left out.
        r->WaitIdle();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        pixels += r->TakePixelCount(true);
    }
    const double mpix = static_cast<double>(pixels) / seconds / 1e6;
    // Already divided by the seconds measured above, so it is stored as a plain value and not as a
    // kIsRate counter.
    state.counters["Mpix/s"] = mpix;
    // Both figures are in Mpix/s: 590 for bilinear gives 0.5.
    state.counters["xGS"] = mpix / (bilinear ? 1180.0 : 2360.0);
    state.counters["draws/s"] = static_cast<double>(scene.triangles.size()) *
                                static_cast<double>(state.iterations()) / seconds;
}
// Real time is used because the calling thread's CPU time would leave out what the workers do.
BENCHMARK(BM_SceneFillRate)
    ->ArgsProduct({{0, 1, 4, 8}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
