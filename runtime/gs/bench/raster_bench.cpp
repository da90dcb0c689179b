// Fill rates of the CPU rasterizer and the memset rate they compare with, as pixels written per
// second ("Mpx/s"): 640 x 448 untextured fills, 64 x 64 PSMCT32 sprites nearest and bilinear,
// Gouraud STQ triangles of 50-200 pixels over a 24-bit Z buffer, and PSMT8
// sprites with a CLUT reload before each. Every draw goes through the front
// end into a backend that runs synchronously (async=0) or on its GS thread
// (async=1), with the raster workers PLEXO_GS_THREADS gives; each iteration
// waits for all its pixels. "alone" and "serial" are the shares of draws that
// ran alone or in serial batches.

#include "runtime/gs/gs.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace veskar2;

namespace {

// Register writes are collected in call order and turned into GIF packet bytes by build(). The
// call operator returns the object, so writes chain as g(a, v)(a, v).
struct Gif {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint8_t, uint64_t>> regs;
    Gif& operator()(uint8_t a, uint64_t v) {
        regs.emplace_back(a, v);
        return *this;
    }
    std::vector<uint8_t> build() {
        std::vector<uint8_t> out;
        auto put = [&](uint64_t lo, uint64_t hi) {
            const size_t at = out.size();
            out.resize(at + 16);
            std::memcpy(&out[at], &lo, 8);
            std::memcpy(&out[at + 8], &hi, 8);
        };
        // The tag's loop count has 15 bits, so one tag covers at most 0x7FFF writes and longer
        // lists are split. The triangle benchmark's 20010 writes still fit one tag; an empty list
        // gives an empty packet.
        for (size_t at = 0; at < regs.size(); at += 0x7FFF) {
            const size_t n = std::min<size_t>(regs.size() - at, 0x7FFF);
            // One register per loop, with descriptor 0xE (A+D): each following quadword holds the
            // value in its low half and the register address in its high half.
            put(n | uint64_t(1) << 60, 0xE);
            for (size_t i = at; i < at + n; ++i)
                put(regs[i].second, regs[i].first);
        }
        return out;
    }
};

// Coordinates are 12.4 fixed point: 640 becomes 10240 (0x2800). Only 16 bits are kept, so 4096
// would wrap to 0.
uint64_t xyz(float x, float y, uint32_t z) {
    return (uint64_t(std::lround(x * 16)) & 0xFFFF) |
           (uint64_t(std::lround(y * 16)) & 0xFFFF) << 16 | uint64_t(z) << 32;
}
uint64_t st(float s, float t) {
    uint32_t si, ti;
    std::memcpy(&si, &s, 4);
    std::memcpy(&ti, &t, 4);
    return si | uint64_t(ti) << 32;
}
// The channels are not masked, so each must be at most 255 or it spills into the next one. Q goes
// in as raw float bits.
uint64_t rgbaq(uint32_t r, uint32_t g, uint32_t b, uint32_t a, float q) {
    uint32_t qi;
    std::memcpy(&qi, &q, 4);
    return r | g << 8 | b << 16 | uint64_t(a) << 24 | uint64_t(qi) << 32;
}
// Bit 34 sets TCC, so texture alpha is used; TFX, CPSM, CSM and CSA stay 0. The fields are not
// masked either, so an argument too wide for its field corrupts its neighbour.
uint64_t tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, uint32_t cbp,
              uint32_t cld) {
    return tbp | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 |
           uint64_t(th) << 30 | uint64_t(1) << 34 | uint64_t(cbp) << 37 | uint64_t(cld) << 61;
}

struct Machine {
    // Declared before the front end so that they are destroyed after it: the backend it owns works
    // on this memory, possibly from its GS thread.
    std::vector<uint8_t> vram = std::vector<uint8_t>(gs::localMemoryBytes);
    uint64_t priv[20] = {};
    GsFrontend gs;
    GSCpuBackend* backend = nullptr;
    explicit Machine(bool async) {
        for (size_t i = 0; i < vram.size(); ++i)
            vram[i] = uint8_t(i * 2654435761u >> 13);
        gs.initialize(vram.data(), gs::localMemoryBytes, priv);
        auto b = std::make_unique<GSCpuBackend>();
        // Taken before the move below; the front end then owns the backend, and this pointer lives
        // only as long as gs.
        backend = b.get();
        // Mpx/s is computed from these totals, which by default are kept only when statistics are
        // on.
        backend->countPixels = true;
        if (async) {
            backend->setAsync(true);
            backend->setGuestMemory(priv);
        }
        gs.setBackend(std::move(b));
    }
    void common(Gif& g, uint32_t zpsm) {
        // The 640 x 448 frame takes 10 x 14 = 140 pages from page 0 and Z starts at page 150, so
        // they don't overlap. Textures at block 0x2800 begin at page 320, past the end of Z at
        // 290. The depth test is ALWAYS, so no pixel is lost to depth.
        g(0x4C, uint64_t(10) << 16)(0x4E, 150 | uint64_t(zpsm & 0xF) << 24)(
            0x40, uint64_t(639) << 16 | uint64_t(447) << 48)(0x18, 0)(0x08, 0)(
            0x47, 1ull << 16 | 1ull << 17)(0x42, 0);
    }
    void run(benchmark::State& state, const std::vector<uint8_t>& packet) {
        const uint64_t before = backend->pixelTotals().written;
        const uint64_t drawsBefore = backend->primitivesReceived();
        for (auto _ : state) {
            gs.processGifPacket(packet.data(), uint32_t(packet.size()));
            // Without this wait, draws still queued or batched would fall outside the timing and
            // the totals read below.
            backend->waitIdle(0);
        }
        const double written = double(backend->pixelTotals().written - before);
        state.counters["Mpx/s"] = benchmark::Counter(written / 1e6, benchmark::Counter::kIsRate);
        const double draws = double(backend->primitivesReceived() - drawsBefore);
        // aloneCount and modeDraws are totals since the backend was made, not differences, so the
        // shares hold for one run() per Machine.
        state.counters["alone"] = draws > 0 ? double(backend->aloneCount) / draws : 0.0;
        state.counters["serial"] = draws > 0 ? double(backend->modeDraws[2]) / draws : 0.0;
        state.counters["workers"] = GSCpuBackend::workerCount();
    }
};

void UntexturedFill640x448(benchmark::State& state) {
    Machine m(state.range(0) != 0);
    Gif g;
    m.common(g, gs::PSMZ24);
    g(0x00, 6)(0x01, rgbaq(10, 20, 30, 0x80, 1))(0x05, xyz(0, 0, 5))(0x05, xyz(640, 448, 5));
    m.run(state, g.build());
}
// Wall time is needed because the drawing may happen on other threads, whose work the calling
// thread's CPU time would miss.
BENCHMARK(UntexturedFill640x448)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("async")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void Sprites64CT32(benchmark::State& state) {
    Machine m(state.range(1) != 0);
    Gif g;
    m.common(g, gs::PSMZ24);
    // 0x60 sets both the magnification and the minification filter to linear; 0 leaves both
    // nearest.
    g(0x06, tex0(0x2800, 1, gs::PSMCT32, 6, 6, 0, 0))(0x14, state.range(0) ? 0x60 : 0);
    for (int i = 0; i < 64; ++i) {
        // Nine sprites a row at 70-pixel steps end at 8 * 70 + 64 = 624, inside the frame, and
        // none overlaps another.
        const float x = float((i % 9) * 70), y = float((i / 9) * 64);
        g(0x00, 6 | 1 << 4 | 1 << 8)(0x01, rgbaq(0x80, 0x80, 0x80, 0x80, 1))(0x03, 0)(
            0x05, xyz(x, y, 0))(0x03, 64 * 16 | uint64_t(64 * 16) << 16)(0x05,
                                                                         xyz(x + 64, y + 64, 0));
    }
    m.run(state, g.build());
}
BENCHMARK(Sprites64CT32)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"bilinear", "async"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void GouraudSTQTrianglesZ24(benchmark::State& state) {
    Machine m(state.range(0) != 0);
    Gif g;
    m.common(g, gs::PSMZ24);
    // GEQUAL replaces the ALWAYS set by common(). Z is not cleared between iterations, so later
    // ones meet the depths earlier ones left, and Mpx/s counts written pixels, not covered ones.
    g(0x47, 1ull << 16 | 2ull << 17)(0x06, tex0(0x2800, 1, gs::PSMCT32, 6, 6, 0, 0))(0x14, 0x60);
    uint32_t seed = 1;
    // The fixed seed gives the same triangles on every run. The shift drops the low bits, the
    // least random ones of such a generator.
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int i = 0; i < 2000; ++i) {
        // Right triangles with legs of 10-20 pixels: 50-200 pixels each.
        const float x = float(next() % 600), y = float(next() % 420);
        // The far corners reach at most 599 + 20 = 619 and 419 + 20 = 439, so the scissor cuts no
        // triangle.
        const float leg = 10.0f + float(next() % 11);
        g(0x00, 3 | 1 << 3 | 1 << 4);
        // Colour, Q and ST must come before the XYZ2 write, which queues the vertex with the
        // current values. Q differs between the three vertices, so texturing needs a perspective
        // divide.
        g(0x01, rgbaq(next() & 0xFF, 0x80, 0x40, 0x80, 1.0f))(0x02, st(0.1f, 0.1f))(
            0x05, xyz(x, y, next() & 0xFFFFFF));
        g(0x01, rgbaq(0x40, next() & 0xFF, 0x80, 0x80, 0.8f))(0x02, st(0.7f, 0.1f))(
            0x05, xyz(x + leg, y, next() & 0xFFFFFF));
        g(0x01, rgbaq(0x80, 0x40, next() & 0xFF, 0x80, 1.2f))(0x02, st(0.1f, 0.9f))(
            0x05, xyz(x, y + leg, next() & 0xFFFFFF));
    }
    m.run(state, g.build());
}
BENCHMARK(GouraudSTQTrianglesZ24)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("async")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void PSMT8WithClutReloads(benchmark::State& state) {
    Machine m(state.range(0) != 0);
    Gif g;
    m.common(g, gs::PSMZ24);
    for (int i = 0; i < 64; ++i) {
        const float x = float((i % 9) * 70), y = float((i / 9) * 64);
        // CLD 1: the CLUT is loaded again for every sprite.
        g(0x06, tex0(0x2800, 2, gs::PSMT8, 6, 6, 0x3000 + 4 * (i & 3), 1));
        g(0x00, 6 | 1 << 4 | 1 << 8)(0x01, rgbaq(0x80, 0x80, 0x80, 0x80, 1))(0x03, 0)(
            0x05, xyz(x, y, 0))(0x03, 64 * 16 | uint64_t(64 * 16) << 16)(0x05,
                                                                         xyz(x + 64, y + 64, 0));
    }
    m.run(state, g.build());
}
BENCHMARK(PSMT8WithClutReloads)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("async")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What the fill rates are measured against: memset over a 4 MiB buffer
// (cache resident on this kind of machine) and over 256 MiB (DRAM), as bytes
// and as 32-bit pixels a second.
void MemsetBandwidth(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0)) << 20;
    // Filling the buffer here touches its memory before timing starts.
    std::vector<uint8_t> buffer(bytes, 1);
    int value = 0;
    for (auto _ : state) {
        std::memset(buffer.data(), ++value & 0xFF, bytes);
        // Together with the clobber, this keeps the compiler from dropping memsets whose result
        // nobody reads.
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    const double total = double(bytes) * double(state.iterations());
    state.counters["GB/s"] = benchmark::Counter(total / 1e9, benchmark::Counter::kIsRate);
    // Four bytes a pixel: one pass over 4 MiB counts as about 1.05 Mpx.
    state.counters["Mpx/s"] = benchmark::Counter(total / 4e6, benchmark::Counter::kIsRate);
}
BENCHMARK(MemsetBandwidth)->Arg(4)->Arg(256)->ArgName("MiB")->UseRealTime();

} // namespace
