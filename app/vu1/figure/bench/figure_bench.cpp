// Scan, match and patch of one frame pair of synthetic figures, at 1,000 and
// 5,000 parts, against the 33.4 ms of a 30 fps frame (goal: at most 1/16 of
// it at 5,000 parts). The "of_frame" counter is the share of that frame.

#include "vu1/figure/figure_match.h"
#include "vu1/figure/figure_patch.h"
#include "vu1/figure/figure_scan.h"

#include "../tests/figure_scene.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr double kFrameSeconds = 0.0334;

struct PairSends {
    std::vector<std::uint8_t> earlier, later;
    std::vector<std::uint8_t> micro = vxtest::sceneMicroMemory();
};

// Figures of five parts on one skeleton of eight bones, as a game draws a
// body: one part with all eight bones from address 35, four with three
// neighbouring bones each, so parts share their bones. Figures are spread
// over the scene and move a little between the two frames.
PairSends makePair(int parts) {
    std::mt19937_64 rng(parts);
    std::uniform_real_distribution<double> pos(-20000, 20000);
    PairSends p;
    vxtest::Scene e, l;
    e.camera = vxtest::cameraBlock(vxtest::rotationMat(0, 1, 0, 0, 0, 0, 0), vxtest::identityMat());
    l.camera = vxtest::cameraBlock(vxtest::rotationMat(0, 1, 0, 2, 5, 0, 0), vxtest::identityMat());
    for (int f = 0; f < parts / 5; ++f) {
        const double x = pos(rng), z = pos(rng);
        e.objectKeys.push_back(3 + f % 200);
        l.objectKeys.push_back(3 + f % 200);
        e.objects.push_back(vxtest::rotationMat(0, 1, 0, 0, x, 0, z));
        l.objects.push_back(vxtest::rotationMat(0, 1, 0, 1, x + 2, 0, z));
        std::vector<vxtest::Mat> se, sl;
        for (int b = 0; b < 8; ++b) {
            se.push_back(vxtest::rotationMat(0, 0, 1, 3 * b, x + 10 * b, b, z));
            sl.push_back(vxtest::rotationMat(0, 0, 1, 3 * b + 4, x + 10 * b + 2, b, z));
        }
        for (int k = 0; k < 5; ++k) {
            vxtest::ScenePart pe, pl;
            pe.firstAddress = pl.firstAddress = k == 0 ? 35 : 31;
            if (k == 0) {
                pe.bones = se;
                pl.bones = sl;
            } else {
                const int first = k - 1;
                pe.bones.assign(se.begin() + first, se.begin() + first + 3);
                pl.bones.assign(sl.begin() + first, sl.begin() + first + 3);
            }
            pe.vertices = pl.vertices = {{0, 0, 0}, {1, 0, float(k)}, {0, 1, 0}, {2, 2, 2}};
            e.parts.push_back(pe);
            l.parts.push_back(pl);
        }
    }
    p.earlier = vxtest::encodeScene(e);
    p.later = vxtest::encodeScene(l);
    return p;
}

void FigurePair(benchmark::State& state) {
    const PairSends sends = makePair(static_cast<int>(state.range(0)));
    veskar2::FigureScan E, L;
    std::vector<std::uint8_t> copy;
    std::uint64_t patched = 0;
    for (auto _ : state) {
        E.scan(sends.earlier.data(), sends.earlier.size(), sends.micro.data());
        L.scan(sends.later.data(), sends.later.size(), sends.micro.data());
        for (auto* s : {&E, &L}) {
            for (auto& part : s->parts) {
                part.computeCentroid();
            }
        }
        veskar2::MatchStats match;
        const auto m = veskar2::matchFigurePartsFast(L.parts, E.parts, 100.0f, 2.0f, match);
        copy = sends.earlier;
        veskar2::PatchStats stats;
        patched = veskar2::patchInBetweenSend(copy, E, L, m, 0.5f, stats);
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["parts"] = double(E.parts.size());
    state.counters["matrices_patched"] = double(patched);
    state.counters["of_frame"] =
        benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FigurePair)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The figure helper worker's own share of a frame: it keeps the earlier
// send's scan from the frame before, so each frame scans only the later send
// before the match and the patch.
void FigureReplayFrame(benchmark::State& state) {
    const PairSends sends = makePair(static_cast<int>(state.range(0)));
    veskar2::FigureScan E, L;
    E.scan(sends.earlier.data(), sends.earlier.size(), sends.micro.data());
    for (auto& part : E.parts) {
        part.computeCentroid();
    }
    std::vector<std::uint8_t> copy;
    for (auto _ : state) {
        L.scan(sends.later.data(), sends.later.size(), sends.micro.data());
        for (auto& part : L.parts) {
            part.computeCentroid();
        }
        veskar2::MatchStats match;
        const auto m = veskar2::matchFigurePartsFast(L.parts, E.parts, 100.0f, 2.0f, match);
        copy = sends.earlier;
        veskar2::PatchStats stats;
        benchmark::DoNotOptimize(veskar2::patchInBetweenSend(copy, E, L, m, 0.5f, stats));
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["of_frame"] =
        benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FigureReplayFrame)->Arg(5000)->Unit(benchmark::kMillisecond);

// The three steps one by one, to see where a pair's time goes.
void FigureScanStep(benchmark::State& state) {
    const PairSends sends = makePair(static_cast<int>(state.range(0)));
    veskar2::FigureScan E;
    for (auto _ : state) {
        E.scan(sends.earlier.data(), sends.earlier.size(), sends.micro.data());
        for (auto& part : E.parts) {
            part.computeCentroid();
        }
        benchmark::DoNotOptimize(E.parts.data());
    }
}
BENCHMARK(FigureScanStep)->Arg(5000)->Unit(benchmark::kMillisecond);

struct Scanned {
    PairSends sends;
    veskar2::FigureScan E, L;
    explicit Scanned(int parts) : sends(makePair(parts)) {
        E.scan(sends.earlier.data(), sends.earlier.size(), sends.micro.data());
        L.scan(sends.later.data(), sends.later.size(), sends.micro.data());
        for (auto* s : {&E, &L}) {
            for (auto& part : s->parts) {
                part.computeCentroid();
            }
        }
    }
};

void FigureMatchStep(benchmark::State& state) {
    const Scanned s(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        veskar2::MatchStats match;
        auto m = veskar2::matchFigurePartsFast(s.L.parts, s.E.parts, 100.0f, 2.0f, match);
        benchmark::DoNotOptimize(m.data());
    }
}
BENCHMARK(FigureMatchStep)->Arg(5000)->Unit(benchmark::kMillisecond);

void FigurePatchStep(benchmark::State& state) {
    const Scanned s(static_cast<int>(state.range(0)));
    veskar2::MatchStats match;
    const auto m = veskar2::matchFigurePartsFast(s.L.parts, s.E.parts, 100.0f, 2.0f, match);
    std::vector<std::uint8_t> copy = s.sends.earlier;
    for (auto _ : state) {
        veskar2::PatchStats stats;
        benchmark::DoNotOptimize(veskar2::patchInBetweenSend(copy, s.E, s.L, m, 0.5f, stats));
    }
}
BENCHMARK(FigurePatchStep)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
