// Vertices through PATH3 of the GS state with a draw that does nothing:
// strips, lists and sprites, by the combined route and register by
// register, under both handler sets; and the vertex bounds of a draw.
//
// The GIF bus carries 24.6 M vertices/s at 48 bytes each; the combined route
// should run at 4 times that and the register route at least at that.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "gs_bench_packets.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"

using namespace OrvexGs;

namespace {

using gsbench::NullDrawState;
using gsbench::Packet;

constexpr std::uint32_t kVertices = 30000;

// Setup, then kVertices vertices in tags of 3000 loops of three registers:
// ST, RGBAQ, XYZ2 takes the combined route, RGBAQ, ST, XYZ2 goes register by
// register.
Packet stream(std::uint32_t prim, bool combined) {
    Packet p;
    p.tag(4, {0xE});
    p.ad(0x1A, 1);
    p.ad(0x40, std::uint64_t{639} << 16 | std::uint64_t{447} << 48);
    p.ad(0x4C, std::uint64_t{10} << 16);
    p.ad(0x00, prim);
    std::mt19937 rng(1);
    for (std::uint32_t i = 0; i < kVertices; i += 3000) {
        p.tag(3000, combined ? std::vector<std::uint8_t>{0x2, 0x1, 0x5}
                             : std::vector<std::uint8_t>{0x1, 0x2, 0x5});
        for (std::uint32_t k = 0; k < 3000; ++k) {
            const std::uint64_t x = 16 * (rng() % 600);
            const std::uint64_t y = 16 * (rng() % 400);
            const std::uint64_t st = 0x3F0000003E800000ull;
            const std::uint64_t colour = 0x0000008000000040ull;
            if (combined) {
                p.qword(st, 0x3F800000);
                p.qword(colour, colour);
            } else {
                p.qword(colour, colour);
                p.qword(st, 0x3F800000);
            }
            p.qword(x | y << 32, 0x1000);
        }
    }
    return p;
}

void run(benchmark::State& state, std::uint32_t prim, bool combined, bool set1) {
    const GSConfigOptions saved = GSConfig;
    GSConfig.renderer = set1 ? GSRendererType::SW : GSRendererType::Null;
    {
        auto gs = std::make_unique<NullDrawState>();
        const Packet p = stream(prim, combined);
        for (auto _ : state) {
            gs->TransferPath3(p.data(), p.count());
            gs->Flush(GSFlushContextChange);
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kVertices);
    }
    GSConfig = saved;
}

void BM_StripCombinedSet2(benchmark::State& s) {
    run(s, 4, true, false);
}
void BM_StripRegistersSet2(benchmark::State& s) {
    run(s, 4, false, false);
}
void BM_StripCombinedSet1(benchmark::State& s) {
    run(s, 4, true, true);
}
void BM_StripRegistersSet1(benchmark::State& s) {
    run(s, 4, false, true);
}
void BM_ListCombinedSet2(benchmark::State& s) {
    run(s, 3, true, false);
}
void BM_ListRegistersSet2(benchmark::State& s) {
    run(s, 3, false, false);
}
void BM_ListCombinedSet1(benchmark::State& s) {
    run(s, 3, true, true);
}
void BM_ListRegistersSet1(benchmark::State& s) {
    run(s, 3, false, true);
}
void BM_SpriteCombinedSet2(benchmark::State& s) {
    run(s, 6, true, false);
}
void BM_SpriteRegistersSet2(benchmark::State& s) {
    run(s, 6, false, false);
}
void BM_SpriteCombinedSet1(benchmark::State& s) {
    run(s, 6, true, true);
}
void BM_SpriteRegistersSet1(benchmark::State& s) {
    run(s, 6, false, true);
}

BENCHMARK(BM_StripCombinedSet2);
BENCHMARK(BM_StripRegistersSet2);
BENCHMARK(BM_StripCombinedSet1);
BENCHMARK(BM_StripRegistersSet1);
BENCHMARK(BM_ListCombinedSet2);
BENCHMARK(BM_ListRegistersSet2);
BENCHMARK(BM_ListCombinedSet1);
BENCHMARK(BM_ListRegistersSet1);
BENCHMARK(BM_SpriteCombinedSet2);
BENCHMARK(BM_SpriteRegistersSet2);
BENCHMARK(BM_SpriteCombinedSet1);
BENCHMARK(BM_SpriteRegistersSet1);

// The bounds of a Gouraud-shaded textured triangle draw.
void BM_BoundsUpdate(benchmark::State& state) {
    auto gs = std::make_unique<NullDrawState>();
    gs->curEnv.PRIM.U64 = 3 | 0x8 | 0x10;
    gs->RefreshActiveContext();
    std::vector<GSKickVertex> v(9999);
    std::vector<std::uint16_t> idx(v.size());
    std::mt19937 rng(2);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i].x = static_cast<std::uint16_t>(rng());
        v[i].y = static_cast<std::uint16_t>(rng());
        v[i].z = static_cast<std::uint32_t>(rng());
        v[i].r = static_cast<std::uint8_t>(rng());
        v[i].s = 0.5f;
        v[i].t = 0.25f;
        v[i].q = 1.0f + static_cast<float>(i % 7);
        idx[i] = static_cast<std::uint16_t>(i);
    }
    for (auto _ : state) {
        gs->vertexTrace.Update(v.data(), idx.data(), static_cast<std::uint32_t>(v.size()),
                               static_cast<std::uint32_t>(idx.size()), 2);
        benchmark::DoNotOptimize(gs->vertexTrace.minPos[0]);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(v.size()));
}
BENCHMARK(BM_BoundsUpdate);

} // namespace

BENCHMARK_MAIN();
