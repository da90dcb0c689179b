// The GIF parse rate for PACKED A+D data and for IMAGE uploads (bytes of
// packet per second), and the time to build a 640 x 448 PSMCT32 display
// frame.

#include "runtime/gs/gs.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace veskar2;

namespace {

struct Machine {
    std::vector<uint8_t> vram = std::vector<uint8_t>(gs::localMemoryBytes, 0);
    uint64_t priv[20] = {};
    GsFrontend gs;
    Machine() { gs.initialize(vram.data(), gs::localMemoryBytes, priv); }
};

// A backend that takes every slot and does nothing: the parse rate without
// the rasterizer behind it.
class NullBackend : public GSRasterBackend {
public:
    void initialize(uint8_t*, uint32_t) override {}
    void resetState() override {}
    void draw(const GSRasterPrim&) override {}
    void textureState(const TextureState&, const TexClut&) override {}
    void beginTransfer(const GSTransferSetup&) override {}
    void transferData(const uint8_t*, uint32_t) override {}
    void sync() override {}
    void textureFlush() override {}
    void waitIdle(uint8_t) override {}
    DisplayFrame& buildDisplayFrame(DisplayFrame& out, const DisplayRecord&) override {
        return out;
    }
    bool clearFramebuffer(const GSContext&, uint32_t) override { return true; }
    uint32_t readLocalToHost(uint8_t*, uint32_t) override { return 0; }
    uint32_t readPixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    void writePixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void copyLocalMemory(std::vector<uint8_t>& out) override { out.clear(); }
    TransferStatus& transferStatus(TransferStatus& out) override { return out; }
};

void put(std::vector<uint8_t>& out, uint64_t lo, uint64_t hi) {
    const size_t at = out.size();
    out.resize(at + 16);
    std::memcpy(&out[at], &lo, 8);
    std::memcpy(&out[at + 8], &hi, 8);
}

// A+D register writes of the kind a game's set-up packets carry: contexts,
// texture-free state, and colour plus vertex writes of sprites.
void PackedAplusD(benchmark::State& state) {
    Machine m;
    m.gs.setBackend(std::make_unique<NullBackend>());
    std::vector<uint8_t> packet;
    const uint32_t loops = 1024;
    put(packet, loops | uint64_t(1) << 60, 0xE);
    for (uint32_t i = 0; i < loops; ++i) {
        switch (i % 8) {
        case 0:
            put(packet, 6, 0x00); // PRIM: sprite
            break;
        case 1:
            put(packet, 0x80102030, 0x01);
            break;
        case 2:
            put(packet, (i * 16) | uint64_t(i * 8) << 16, 0x05);
            break;
        case 3:
            put(packet, (i * 16 + 256) | uint64_t(i * 8 + 128) << 16, 0x05);
            break;
        case 4:
            put(packet, 0x000A0000, 0x4C);
            break;
        case 5:
            put(packet, uint64_t(639) << 16 | uint64_t(447) << 48, 0x40);
            break;
        case 6:
            put(packet, 0x44, 0x42);
            break;
        default:
            put(packet, 0, 0x47);
            break;
        }
    }
    for (auto _ : state)
        m.gs.processGifPacket(packet.data(), static_cast<uint32_t>(packet.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}
BENCHMARK(PackedAplusD);

// A 256 x 256 PSMCT32 texture upload, taken by the direct path or parsed.
void ImageUpload(benchmark::State& state) {
    Machine m;
    const uint32_t w = 256, h = 256;
    std::vector<uint8_t> packet;
    put(packet, 4 | uint64_t(1) << 60, 0xE);
    put(packet, uint64_t(0x1000) << 32 | uint64_t(4) << 48, 0x50);
    put(packet, 0, 0x51);
    put(packet, w | uint64_t(h) << 32, 0x52);
    put(packet, 0, 0x53);
    const uint32_t qwords = w * h * 4 / 16;
    put(packet, qwords | uint64_t(2) << 58, 0);
    for (uint32_t i = 0; i < qwords; ++i)
        put(packet, i * 0x0101010101010101ull, ~uint64_t(i));
    if (state.range(0) != 0)
        packet.push_back(0); // one byte more: parsed tag by tag
    for (auto _ : state)
        m.gs.processGifPacket(packet.data(), static_cast<uint32_t>(packet.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}
BENCHMARK(ImageUpload)->Arg(0)->Arg(1)->ArgName("parsed");

void DisplayFrame640x448(benchmark::State& state) {
    Machine m;
    for (size_t i = 0; i < m.vram.size(); ++i)
        m.vram[i] = static_cast<uint8_t>(i * 13);
    m.priv[0] = 1;                 // PMODE: circuit 1
    m.priv[7] = uint64_t(10) << 9; // DISPFB1: FBP 0, FBW 10
    m.priv[8] = uint64_t(2559) << 32 | uint64_t(447) << 44 | uint64_t(3) << 23; // DISPLAY1
    std::vector<uint8_t> pixels;
    int width = 0, height = 0;
    for (auto _ : state) {
        m.gs.updateDisplayFrame();
        m.gs.copyDisplayFrame(pixels, width, height, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(pixels.data());
    }
    if (width != 640 || height != 448)
        state.SkipWithError("the frame is not 640 x 448");
}
BENCHMARK(DisplayFrame640x448)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
