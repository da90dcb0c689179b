// Steady hardware draws through ExecuteHardwareDraw on lavapipe: 64 sprites
// per draw (as triangle pairs), the pixel selector changing every draw or
// never, with the vkCmd calls each steady draw records counted through the
// function table. No layers.

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "VKShaderCache.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHardwareDraw.h"
#include "vk_test_support.h"

using namespace OrvexGs;

namespace {

// Measures what one hardware draw costs once the device is warm, in time and in recorded Vulkan
// commands. The first run makes a device and swaps chosen entries of its function table for
// counting wrappers, which all add to g_cmdCalls. Each run then builds a fixed scene, draws it a
// few times unmeasured and repeats the same draw in the timed loop. The count is not reset between
// runs, so a run reports the difference from a value taken just before its loop.
std::uint64_t g_cmdCalls = 0;

// A vkCmd entry of the table, counted and passed on.
template <typename T, int Id> struct Hook;
// Splits a function pointer type into its result and arguments, so that call has exactly the
// signature of the entry it replaces. Id gives each hooked command its own real pointer even where
// two commands share a signature. The count is a plain integer, so it holds only while commands
// are recorded on one thread.
template <typename R, typename... A, int Id> struct Hook<R (*)(A...), Id> {
    static inline R (*real)(A...) = nullptr;
    static R call(A... a) {
        ++g_cmdCalls;
        return real(a...);
    }
};

// The test on real makes a second pass harmless: without it, real would be set to call itself and
// the next command would recurse without end.
#define VX_HOOK(name)                                                                              \
    do {                                                                                           \
        using H = Hook<PFN_##name, __LINE__>;                                                      \
        if (!H::real) {                                                                            \
            H::real = Vulkan::name;                                                                \
            Vulkan::name = &H::call;                                                               \
        }                                                                                          \
    } while (0)

// Must run after the device has filled the table, since each hook keeps the pointer it finds
// there. A command missing from this list still works but is not counted.
void hookCommands() {
    VX_HOOK(vkCmdDrawIndexed);
    VX_HOOK(vkCmdDraw);
    VX_HOOK(vkCmdBindPipeline);
    VX_HOOK(vkCmdBindDescriptorSets);
    VX_HOOK(vkCmdPushDescriptorSetKHR);
    VX_HOOK(vkCmdPushConstants);
    VX_HOOK(vkCmdBindIndexBuffer);
    VX_HOOK(vkCmdBindVertexBuffers);
    VX_HOOK(vkCmdSetViewport);
    VX_HOOK(vkCmdSetScissor);
    VX_HOOK(vkCmdSetBlendConstants);
    VX_HOOK(vkCmdSetLineWidth);
    VX_HOOK(vkCmdBeginRenderPass);
    VX_HOOK(vkCmdEndRenderPass);
    VX_HOOK(vkCmdPipelineBarrier);
    VX_HOOK(vkCmdClearAttachments);
    VX_HOOK(vkCmdCopyImage);
}

constexpr int kW = 640, kH = 448, kSprites = 64;

// An 8 by 8 grid of 64x48 sprites in cells of 80x56, which fills the 640x448 target without
// overlap. Positions are in sixteenths of a pixel: the rightmost edge is 560 + 64 = 624, stored as
// 9984, well inside 16 bits.
struct Scene {
    std::vector<GSKickVertex> vertices;
    std::vector<std::uint16_t> indices;
    Scene() {
        for (int i = 0; i < kSprites; ++i) {
            const int x = (i % 8) * 80, y = (i / 8) * 56;
            const int xs[4] = {x, x + 64, x, x + 64}, ys[4] = {y, y, y + 48, y + 48};
            for (int k = 0; k < 4; ++k) {
                GSKickVertex v{};
                v.x = static_cast<std::uint16_t>(xs[k] * 16);
                v.y = static_cast<std::uint16_t>(ys[k] * 16);
                v.z = 100u + static_cast<std::uint32_t>(i);
                v.r = static_cast<std::uint8_t>(i * 4);
                v.g = 128;
                v.b = 200;
                v.a = 0x80;
                v.q = 1.0f;
                vertices.push_back(v);
            }
            // Four vertices per sprite, with the middle two shared by both triangles: sprite 5
            // starts at vertex 20 and gives 20, 21, 22 and 21, 22, 23.
            const std::uint16_t b = static_cast<std::uint16_t>(i * 4);
            for (std::uint16_t k : {0, 1, 2, 1, 2, 3})
                indices.push_back(static_cast<std::uint16_t>(b + k));
        }
    }
};

void BM_HardwareDraw(benchmark::State& state) {
    const bool change = state.range(0) != 0;
    GSConfig.debugDevice = false;
    GSSetResourcesFolder(VX_SOURCE_DIR "/resources");
    // One device for the whole program: the entry-point table is
    // process-wide, and the counting hooks wrap that device's entries.
    static GSDeviceVK* dev = [] {
        // The folders are set before Create so that the device starts with a temporary cache. A
        // failed Create leaves a null pointer in the static, so later runs skip as well and do not
        // try again.
        const std::string folder = vxvk::MakeTempFolder("draw_bench");
        vulkanDeviceFolders().cache = folder;
        vulkanDeviceFolders().data = folder;
        auto* d = new GSDeviceVK();
        if (!d->Create(PresentSyncMode::Disabled, false)) {
            delete d;
            return static_cast<GSDeviceVK*>(nullptr);
        }
        hookCommands();
        return d;
    }();
    if (!dev) {
        state.SkipWithError("no Vulkan device");
        return;
    }
    Scene scene;
    GSTexture* rt = dev->CreateFeedbackTarget(kW, kH, GSTexture::Format::Rgba8, true, false);
    GSTexture* ds = dev->CreateDepthStencil(kW, kH, true, false);
    GSHardwareDrawSetup s{};
    GSHardwareDrawSetupClearDrawFields(s);
    s.color_target = rt;
    s.depth_target = ds;
    // The setup only points into the scene's vectors, so the scene must stay alive and unchanged
    // until the last draw.
    s.vertices = scene.vertices.data();
    s.indices = scene.indices.data();
    s.vertex_count = static_cast<std::uint32_t>(scene.vertices.size());
    s.index_count = static_cast<std::uint32_t>(scene.indices.size());
    s.primitive_index_count = 3;
    s.topology = 2;
    s.scissor_rect = {0, 0, kW, kH};
    s.drawarea = {0, 0, kW, kH};
    s.colormask = 0xF;
    s.ps.Set(PixelField::TFX, 4);
    s.depth.set_ztst(2);
    s.depth.set_zwe(true);
    // Scales the full width in sixteenths, 16 * 640 = 10240, to 2.0, the width of clip space; the
    // height likewise.
    s.cb_vs.vertex_scale[0] = 2.0f / (16.0f * kW);
    s.cb_vs.vertex_scale[1] = 2.0f / (16.0f * kH);
    s.cb_vs.vertex_offset[0] = s.cb_vs.vertex_offset[1] = 1.0f;
    s.cb_vs.max_depth = 0xFFFFFFFFu;
    // Warm: both pipelines built, the pass open.
    for (int i = 0; i < 4; ++i) {
        // Goes 0, 1, 0, 1 and so ends on 1. The unchanging case keeps that 1, while the changing
        // case starts its loop with 0, so even its first timed draw is a change.
        s.ps.Set(PixelField::FBA, static_cast<unsigned>(i & 1));
        dev->ExecuteHardwareDraw(s);
    }
    std::uint64_t draws = 0;
    const std::uint64_t callsBefore = g_cmdCalls;
    for (auto _ : state) {
        if (change)
            s.ps.Set(PixelField::FBA, static_cast<unsigned>(draws & 1));
        dev->ExecuteHardwareDraw(s);
        // Runs after draws 256, 512 and so on. Hooked commands recorded because of it are part of
        // the per-draw average.
        if ((++draws & 255) == 0)
            dev->FlushEndingPass(true);
    }
    // Read before the last flush below, whose commands are therefore left out. The divisor falls
    // back to 1 if the loop made no draw.
    state.counters["vkCmd_per_draw"] =
        static_cast<double>(g_cmdCalls - callsBefore) / static_cast<double>(draws ? draws : 1);
    state.counters["draws_per_s"] =
        benchmark::Counter(static_cast<double>(draws), benchmark::Counter::kIsRate);
    dev->FlushEndingPass(true);
    dev->ReturnToPool(rt);
    dev->ReturnToPool(ds);
}
// Argument 0 keeps the selector fixed and 1 changes it every draw. Wall time is used because
// lavapipe does its rendering on other CPU threads, which the calling thread's CPU time would
// miss.
BENCHMARK(BM_HardwareDraw)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
