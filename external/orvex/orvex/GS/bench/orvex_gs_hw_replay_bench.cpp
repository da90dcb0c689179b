// A GIF stream of whole frames replayed into the hardware renderer and into
// the toolkit's CPU GS: the renderer's Draw time per draw on the CPU device
// (p50 and p99), and frames per second on lavapipe at upscale 1 and 2
// against the CPU GS on the same stream.
//
// The stream is the program's own GS trace when VX_GS_REPLAY names one
// (VX_GS_TRACE=file records it: packets as type-1 records, vsyncs as type-2
// records with the privileged block); otherwise a frame sequence built here,
// shaped like the demo disc's frames (a clear, texture uploads with a CLUT,
// font sprites, Gouraud triangles, blended sprites, a moving sprite).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GSDeviceVK.h"
#include "fake_gs_device.h"
#include "gs_manual.h"
#include "gs_trace_reader.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/gs/gs.h"
#include "temp_folder.h"

namespace {

namespace log = veskar2::log;

using namespace OrvexGs;
using gs_manual::GifWriter;

constexpr std::size_t kPrivilegedBytes = kGSTracePrivilegedBytes;

using Record = GSTraceRecord;

struct Stream {
    std::vector<Record> records;
    std::size_t frames = 0;
    std::string origin;
};

void addPacket(Stream& s, const std::vector<std::uint8_t>& bytes, std::uint32_t path = 3) {
    Record r;
    r.type = 1;
    r.value = path;
    r.bytes.resize((bytes.size() + 15) / 16 * 2);
    std::memcpy(r.bytes.data(), bytes.data(), bytes.size());
    s.records.push_back(std::move(r));
}

bool readTrace(const char* path, Stream& s) {
    GSTrace trace;
    if (!ReadGSTrace(path, trace)) {
        return false;
    }
    if (trace.truncated != 0) {
        log::print(log::blocks::err,
                   "%s: the record after %zu whole ones runs past the end of the file\n", path,
                   trace.records.size());
    }
    s.records = std::move(trace.records);
    s.frames = trace.frames;
    s.origin = std::string("trace ") + path;
    return s.frames != 0;
}

std::uint64_t pos(int x, int y, std::uint32_t z = 0) {
    return std::uint64_t((2048 + x) * 16) | std::uint64_t((2048 + y) * 16) << 16 |
           std::uint64_t(z) << 32;
}
std::uint64_t colour(std::uint32_t rgba) {
    return 0x3F80000000000000ull | rgba;
}

// Frames of the demo's kind on a 640 x 448 PSMCT32 frame at page 0, a
// second buffer at page 140 (double buffering by DISPFB), depth at page 280.
void buildFrames(Stream& s, int frameCount) {
    constexpr std::uint32_t kFont = 0x3500, kTexture = 0x3600, kClut = 0x3700;
    std::vector<std::uint8_t> font(256 * 64);
    for (std::size_t i = 0; i < font.size(); ++i) {
        font[i] = static_cast<std::uint8_t>((i * 37 + i / 256 * 11) & 0xFF);
    }
    std::vector<std::uint8_t> texels(64 * 64 * 4), clut(256 * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<std::uint8_t>(i * 13);
    }
    for (std::size_t i = 0; i < clut.size(); ++i) {
        clut[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 0x80 : i * 7);
    }
    for (int frame = 0; frame < frameCount; ++frame) {
        const std::uint32_t fbp = (frame & 1) ? 140 : 0;
        GifWriter g;
        g.tag(9, gs_manual::packed, {0xE})
            .ad(0x1A, 1)
            .ad(0x18, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
            .ad(0x40, gs_manual::scissor(0, 639, 0, 447))
            .ad(0x4C, gs_manual::frame(fbp, 10, 0))
            .ad(0x4E, 280)
            .ad(0x47, 1ull << 16 | 1ull << 17)
            .ad(0x42, 0)
            .ad(0x3B, 0x80ull << 32)
            .ad(0x01, colour(0x80201008));
        // The clear: one sprite over the frame, depth written.
        g.tag(3, gs_manual::packed, {0xE}).ad(0x00, 6).ad(0x05, pos(0, 0)).ad(0x05, pos(640, 448));
        addPacket(s, g.bytes);
        // Textures of the frame: the font (PSMT8 with a CLUT) once in a
        // while, the picture (PSMCT32) every frame.
        if (frame % 8 == 0) {
            addPacket(s, gs_manual::uploadPacket(kFont, 4, 0x13, 0, 0, 256, 64, font));
            addPacket(s, gs_manual::uploadPacket(kClut, 1, 0, 0, 0, 16, 16, clut));
        }
        addPacket(s, gs_manual::uploadPacket(kTexture, 1, 0, 0, 0, 64, 64, texels));
        // Depth-tested Gouraud triangles: a strip across the screen.
        GifWriter t;
        t.tag(1, gs_manual::packed, {0xE}).ad(0x47, 1ull << 16 | 2ull << 17);
        t.tag(1, gs_manual::packed, {0xE}).ad(0x00, 4 | 1u << 3);
        t.tag(2 * 64, gs_manual::packed, {0xE});
        for (int i = 0; i < 64; ++i) {
            const int x = i * 10, y = (i & 1) ? 300 : 200 + (frame % 16);
            t.ad(0x01,
                 colour(0x80000000u | std::uint32_t(i * 4) << 16 | std::uint32_t(255 - i * 4)));
            t.ad(0x05, pos(x, y, 1000 + i));
        }
        // The picture: a textured sprite, bilinear.
        t.tag(6, gs_manual::packed, {0xE})
            .ad(0x06, gs_manual::tex0(kTexture, 1, 0, 6, 6, 0, 0, 0, 0, 1, 0, 0))
            .ad(0x14, 0x60)
            .ad(0x00, 6 | 1u << 4 | 1u << 8)
            .ad(0x03, 0)
            .ad(0x05, pos(32 + frame % 64, 32))
            .ad(0x03, 64 * 16 | std::uint64_t(64 * 16) << 16);
        t.tag(1, gs_manual::packed, {0xE}).ad(0x05, pos(32 + frame % 64 + 256, 32 + 256));
        // Text: 120 glyph sprites from the font with its CLUT, alpha blended.
        t.tag(5, gs_manual::packed, {0xE})
            .ad(0x06, gs_manual::tex0(kFont, 4, 0x13, 8, 6, kClut, 0, 0, 0, 1, 1, 1))
            .ad(0x14, 0)
            .ad(0x42, 0x44)
            .ad(0x47, 1ull | 6ull << 1 | 1ull << 16 | 1ull << 17)
            .ad(0x00, 6 | 1u << 4 | 1u << 6 | 1u << 8);
        t.tag(4 * 120, gs_manual::packed, {0xE});
        for (int i = 0; i < 120; ++i) {
            const int gx = (i * 16) % 256, gy = (i / 16) % 4 * 16;
            const int x = 16 + (i % 38) * 16, y = 360 + (i / 38) * 18;
            t.ad(0x03, std::uint64_t(gx * 16) | std::uint64_t(gy * 16) << 16);
            t.ad(0x05, pos(x, y));
            t.ad(0x03, std::uint64_t((gx + 16) * 16) | std::uint64_t((gy + 16) * 16) << 16);
            t.ad(0x05, pos(x + 16, y + 16));
        }
        // Blended flat sprites (a menu's panels).
        t.tag(1, gs_manual::packed, {0xE}).ad(0x00, 6 | 1u << 6);
        t.tag(4 * 8, gs_manual::packed, {0xE});
        for (int i = 0; i < 8; ++i) {
            t.ad(0x01, colour(0x40000000u | std::uint32_t(i * 30)));
            t.ad(0x05, pos(400 + i * 4, 40 + i * 36));
            t.ad(0x01, colour(0x40000000u | std::uint32_t(i * 30)));
            t.ad(0x05, pos(620, 70 + i * 36));
        }
        addPacket(s, t.bytes);
        // The vsync shows the frame just drawn.
        Record v;
        v.type = 2;
        v.value = static_cast<std::uint32_t>(frame & 1);
        v.bytes.assign(kPrivilegedBytes / 8, 0);
        v.bytes[0x00 / 8] = gs_manual::pmode(true, false, true, false, false, 0xFF);
        v.bytes[0x20 / 8] = 1 | 1u << 1; // SMODE2: interlaced, frame mode
        v.bytes[0x70 / 8] = gs_manual::dispfb(fbp, 10, 0);
        v.bytes[0x80 / 8] = gs_manual::display(636, 50, 3, 0, 2559, 447);
        s.records.push_back(std::move(v));
        ++s.frames;
    }
    s.origin = "built frames";
}

const Stream& stream() {
    static const Stream s = [] {
        Stream x;
        if (const char* path = veskar2::env::text("VX_GS_REPLAY");
            veskar2::env::on("VX_GS_REPLAY")) {
            if (readTrace(path, x)) {
                return x;
            }
            log::print(log::blocks::err, "%s holds no frame: replaying built frames\n", path);
            x = Stream();
        }
        buildFrames(x, 60);
        return x;
    }();
    return s;
}

// The renderer with a clock around each Draw.
class TimedRenderer final : public GSRendererHW {
public:
    void Draw() override {
        const auto t0 = std::chrono::steady_clock::now();
        GSRendererHW::Draw();
        const auto t1 = std::chrono::steady_clock::now();
        if (timing) {
            drawNs.push_back(static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        }
    }
    bool timing = true;
    std::vector<double> drawNs;
};

struct Replay {
    std::unique_ptr<TimedRenderer> r;
    GSPrivilegedRegs regs{};

    Replay() {
        std::memset(&regs, 0, sizeof(regs));
        r = std::make_unique<TimedRenderer>();
        r->SetRegsMem(&regs);
        r->ResetDisplayCircuits();
        r->UpdateGameFixes();
    }
    ~Replay() {
        r->Destroy();
        r.reset();
        GSTextureReplacements::Stop();
    }
    void run(const Stream& s) {
        for (const Record& rec : s.records) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(rec.bytes.data());
            const auto qwords = static_cast<std::uint32_t>(rec.bytes.size() / 2);
            if (rec.type == 1) {
                if (rec.value == 1) {
                    r->TransferPath1(data, qwords);
                } else if (rec.value == 2) {
                    r->TransferPath2(data, qwords);
                } else {
                    r->TransferPath3(data, qwords);
                }
            } else {
                std::memcpy(&regs, data, kPrivilegedBytes);
                r->VSync(rec.value & 1, true, false);
            }
        }
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One iteration: the whole stream on the CPU device.
void HwReplayDrawOnFakeDevice(benchmark::State& state) {
    const Stream& s = stream();
    const GSConfigOptions saved = GSConfig;
    GSConfig = GSConfigOptions();
    auto device = std::make_unique<vxtest::FakeGSDevice>();
    device->SetProfile(vxtest::FakeGSDevice::Profile::Vulkan);
    g_gs_device = device.get();
    std::vector<double> all;
    for (auto _ : state) {
        Replay replay;
        replay.run(s);
        all.insert(all.end(), replay.r->drawNs.begin(), replay.r->drawNs.end());
        state.PauseTiming();
        device->calls.clear();
        device->draws.clear();
        state.ResumeTiming();
    }
    g_gs_device = nullptr;
    device.reset();
    GSConfig = saved;
    state.counters["draws_per_replay"] =
        static_cast<double>(all.size()) / static_cast<double>(state.iterations());
    state.counters["draw_p50_us"] = percentile(all, 0.50) / 1000.0;
    state.counters["draw_p99_us"] = percentile(all, 0.99) / 1000.0;
    state.SetLabel(s.origin);
}
BENCHMARK(HwReplayDrawOnFakeDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

GSDeviceVK* vulkanDevice() {
    static GSDeviceVK* device = [] {
        setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
        setenv("VK_LOADER_LAYERS_DISABLE", "VK_LAYER_MESA_device_select", 0);
        if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
            setenv("XDG_RUNTIME_DIR", "/tmp", 1);
        }
        GSConfig.debugDevice = false;
        // The device's caches, removed when the program ends.
        const std::string folder = vxtest::folderUntilExit("orvex_replay_bench").string();
        if (folder.empty()) {
            return static_cast<GSDeviceVK*>(nullptr);
        }
        vulkanDeviceFolders().cache = folder;
        vulkanDeviceFolders().data = folder;
        GSSetResourcesFolder(VX_SOURCE_DIR "/resources");
        auto* d = new GSDeviceVK();
        if (!d->Create(PresentSyncMode::Disabled, false)) {
            delete d;
            return static_cast<GSDeviceVK*>(nullptr);
        }
        return d;
    }();
    return device;
}

// Arg: the upscale. One iteration: the whole stream, the device idle at
// each vsync (the frame's picture done, as a present would need it).
void HwReplayFramesOnLavapipe(benchmark::State& state) {
    const Stream& s = stream();
    GSDeviceVK* device = vulkanDevice();
    if (device == nullptr) {
        state.SkipWithError("no Vulkan device (lavapipe)");
        return;
    }
    const GSConfigOptions saved = GSConfig;
    GSConfig = GSConfigOptions();
    GSConfig.upscaleMultiplier = static_cast<float>(state.range(0));
    g_gs_device = device;
    std::size_t frames = 0;
    for (auto _ : state) {
        Replay replay;
        replay.r->timing = false;
        for (const Record& rec : s.records) {
            Stream one;
            one.records.push_back(rec);
            replay.run(one);
            if (rec.type == 2) {
                device->WaitIdle();
                ++frames;
            }
        }
        device->WaitIdle();
    }
    g_gs_device = nullptr;
    GSConfig = saved;
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetLabel(s.origin);
}
BENCHMARK(HwReplayFramesOnLavapipe)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The toolkit's CPU GS on the same stream: each vsync waits for the
// rasterizer and takes the displayed picture.
void CpuGsReplayFrames(benchmark::State& state) {
    const Stream& s = stream();
    std::vector<std::uint8_t> vram(GSLocalMemory::kMemorySize, 0);
    std::vector<std::uint64_t> priv(kPrivilegedBytes / 8, 0);
    std::vector<std::uint8_t> picture;
    std::size_t frames = 0;
    for (auto _ : state) {
        veskar2::GsFrontend cpu;
        cpu.initialize(vram.data(), static_cast<std::uint32_t>(vram.size()), priv.data());
        for (const Record& rec : s.records) {
            if (rec.type == 1) {
                cpu.processGifPacket(reinterpret_cast<const std::uint8_t*>(rec.bytes.data()),
                                     static_cast<std::uint32_t>(rec.bytes.size() * 8));
            } else {
                std::memcpy(priv.data(), rec.bytes.data(), kPrivilegedBytes);
                cpu.backend()->waitIdle(0);
                cpu.updateDisplayFrame();
                int w = 0, h = 0;
                benchmark::DoNotOptimize(
                    cpu.copyDisplayFrame(picture, w, h, nullptr, nullptr, nullptr));
                ++frames;
            }
        }
        cpu.backend()->waitIdle(0);
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetLabel(s.origin);
}
BENCHMARK(CpuGsReplayFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (GSDeviceVK* device = vulkanDevice(); device != nullptr) {
        device->Destroy();
        delete device;
    }
    benchmark::Shutdown();
    return 0;
}
