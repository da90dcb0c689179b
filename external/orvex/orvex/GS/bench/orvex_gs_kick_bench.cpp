// Vertices per second through the A+D vertex registers: triangles, strips
// and sprites of a textured stream that never flushes, under the plain and
// the auto-flush handler set, and the toolkit's CPU GS front end on the same
// packets (its raster backend does nothing, as the state's draw here).
//
// The goal: at least 5 times the toolkit's rate, and the auto-flush set
// within 1.5 times the plain set's time.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"
#include "runtime/gs/gs.h"

using namespace OrvexGs;

namespace {

class NullDrawState final : public GSState {
public:
    void Draw() override {}
};

class NullBackend final : public veskar2::GSRasterBackend {
public:
    void initialize(std::uint8_t*, std::uint32_t) override {}
    void resetState() override {}
    void draw(const veskar2::GSRasterPrim&) override {}
    void textureState(const veskar2::TextureState&, const veskar2::TexClut&) override {}
    void beginTransfer(const veskar2::GSTransferSetup&) override {}
    void transferData(const std::uint8_t*, std::uint32_t) override {}
    void sync() override {}
    void textureFlush() override {}
    void waitIdle(std::uint8_t) override {}
    veskar2::DisplayFrame& buildDisplayFrame(veskar2::DisplayFrame& out,
                                             const veskar2::DisplayRecord&) override {
        return out;
    }
    bool clearFramebuffer(const veskar2::GSContext&, std::uint32_t) override { return true; }
    std::uint32_t readLocalToHost(std::uint8_t*, std::uint32_t) override { return 0; }
    std::uint32_t readPixel(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) override {
        return 0;
    }
    void writePixel(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) override {}
    void copyLocalMemory(std::vector<std::uint8_t>& out) override { out.clear(); }
    veskar2::TransferStatus& transferStatus(veskar2::TransferStatus& out) override { return out; }
};

constexpr std::uint32_t kVertices = 30000;

struct Packet {
    std::vector<std::uint64_t> words;
    void qword(std::uint64_t lo, std::uint64_t hi) {
        words.push_back(lo);
        words.push_back(hi);
    }
    void ad(std::uint8_t address, std::uint64_t value) { qword(value, address); }
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(words.data()); }
    std::uint32_t count() const { return static_cast<std::uint32_t>(words.size() / 2); }
};

// The set-up, then kVertices vertices as A+D writes of UV, RGBAQ and XYZ2 in
// tags of 3000 loops. The texture lies away from the frame and the depth
// buffer: the check runs for every vertex and never flushes.
Packet stream(std::uint32_t prim) {
    Packet p;
    p.qword(7 | std::uint64_t{1} << 60, 0xE);
    p.ad(0x1A, 1);
    p.ad(0x18, 0);
    p.ad(0x40, std::uint64_t{639} << 16 | std::uint64_t{447} << 48);
    p.ad(0x4C, std::uint64_t{10} << 16);      // FRAME: FBP 0, 640
    p.ad(0x4E, 150 | std::uint64_t{1} << 32); // ZBUF: ZBP 150, masked
    p.ad(0x06, 0x3000 | std::uint64_t{4} << 14 | std::uint64_t{8} << 26 |
                   std::uint64_t{8} << 30); // TEX0: 256 x 256 at 0x3000
    p.ad(0x00, prim | 0x10 | 0x100);        // textured, UV
    std::mt19937 rng(1);
    for (std::uint32_t i = 0; i < kVertices; i += 3000) {
        p.qword(9000 | std::uint64_t{1} << 60, 0xE);
        for (std::uint32_t k = 0; k < 3000; ++k) {
            const std::uint64_t x = 16 * (rng() % 600);
            const std::uint64_t y = 16 * (rng() % 400);
            p.ad(0x03, (16 * (rng() % 256)) | (16 * (rng() % 256)) << 16);
            p.ad(0x01, 0x80808080u | std::uint64_t{0x3F800000} << 32);
            p.ad(0x05, x | y << 16 | std::uint64_t{0x1000} << 32);
        }
    }
    return p;
}

void runState(benchmark::State& state, std::uint32_t prim, bool autoFlush) {
    const GSConfigOptions saved = GSConfig;
    GSConfig.renderer = GSRendererType::Null;
    GSConfig.OverlapFlushLevel = autoFlush ? 2 : 0;
    {
        auto gs = std::make_unique<NullDrawState>();
        const Packet p = stream(prim);
        for (auto _ : state) {
            gs->TransferPath3(p.data(), p.count());
            gs->Flush(GSFlushContextChange);
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kVertices);
    }
    GSConfig = saved;
}

void runToolkit(benchmark::State& state, std::uint32_t prim) {
    std::vector<std::uint8_t> vram(veskar2::gs::localMemoryBytes, 0);
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend gs;
    gs.initialize(vram.data(), veskar2::gs::localMemoryBytes, priv);
    gs.setBackend(std::make_unique<NullBackend>());
    const Packet p = stream(prim);
    for (auto _ : state) {
        gs.processGifPacket(p.data(), p.count() * 16);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kVertices);
}

void BM_TrianglesPlain(benchmark::State& s) {
    runState(s, 3, false);
}
void BM_TrianglesAutoFlush(benchmark::State& s) {
    runState(s, 3, true);
}
void BM_TrianglesToolkit(benchmark::State& s) {
    runToolkit(s, 3);
}
void BM_StripsPlain(benchmark::State& s) {
    runState(s, 4, false);
}
void BM_StripsAutoFlush(benchmark::State& s) {
    runState(s, 4, true);
}
void BM_StripsToolkit(benchmark::State& s) {
    runToolkit(s, 4);
}
void BM_SpritesPlain(benchmark::State& s) {
    runState(s, 6, false);
}
void BM_SpritesAutoFlush(benchmark::State& s) {
    runState(s, 6, true);
}
void BM_SpritesToolkit(benchmark::State& s) {
    runToolkit(s, 6);
}

} // namespace

BENCHMARK(BM_TrianglesPlain);
BENCHMARK(BM_TrianglesAutoFlush);
BENCHMARK(BM_TrianglesToolkit);
BENCHMARK(BM_StripsPlain);
BENCHMARK(BM_StripsAutoFlush);
BENCHMARK(BM_StripsToolkit);
BENCHMARK(BM_SpritesPlain);
BENCHMARK(BM_SpritesAutoFlush);
BENCHMARK(BM_SpritesToolkit);

BENCHMARK_MAIN();
