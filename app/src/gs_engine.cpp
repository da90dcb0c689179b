#include "veskar2/gs_engine.h"

#include "GSRendererSW.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "qngs/hud.h"
#include "qngs/smaa_vk.h"
#include "qngs/vulkan_device.h"
#include "runtime/kernel/present.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"
#include "veskar2/diagnostics.h"
#include "veskar2/gs_handover.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace veskar2 {

namespace {

// Written on the main thread before the game thread starts and after it ends.
struct GsEngineState {
    bool chosen = false;
    bool hooksInstalled = false;
    PS2Memory* memory = nullptr;
    QngsConfig config;
};
GsEngineState g_gs;

// One 64-bit register per 16 bytes, laid out like the guest's space.
alignas(64) uint64_t g_privilegedBlock[0x2000 / sizeof(uint64_t)] = {};

std::atomic<uint32_t> g_infoLines{0};

// atoi's reading (glibc's atoi is strtol's, cut to int).
int numberOf(veskar2::env::Name name) {
    return static_cast<int>(veskar2::env::integer(name));
}

} // namespace

PS2Memory* gsEngineMemory() {
    return g_gs.memory;
}

GsHandoverCounters& gsHandoverCounters() {
    static GsHandoverCounters counters;
    return counters;
}

QngsConfig gsConfigFromEnvironment() {
    QngsConfig config;
    // The shell's own start values: GS sync and vertex-shader expansion off,
    // two vsyncs in flight, the half-pixel and native scaling modes off.
    config.halfPixelOffset = 0;
    config.nativeScaling = 0;
    config.spriteRounding = 1;
    config.framesInFlight = 2;
    config.resetPathAtTransferEnd = true;
    config.vsync = false;
    config.vertexShaderExpand = false;
    if (veskar2::env::isSet("VX_GS_UPSCALE")) {
        config.upscale = std::clamp(numberOf("VX_GS_UPSCALE"), 1, 8);
    }
    if (veskar2::env::isSet("VX_GS_HPO")) {
        config.halfPixelOffset = std::clamp(numberOf("VX_GS_HPO"), 0, 5);
    }
    if (veskar2::env::isSet("VX_GS_NATIVE")) {
        config.nativeScaling = std::clamp(numberOf("VX_GS_NATIVE"), 0, 2);
    }
    if (veskar2::env::isSet("VX_GS_ROUND_SPRITE")) {
        config.spriteRounding = std::clamp(numberOf("VX_GS_ROUND_SPRITE"), 0, 2);
    }
    if (const char* v = veskar2::env::text("VX_GS_FILTER")) {
        const std::string_view f(v);
        config.textureFiltering = f == "nearest"          ? 0
                                  : f == "forced"         ? 1
                                  : f == "forced_sprites" ? 3
                                                          : 2;
    }
    if (veskar2::env::isSet("VX_GS_ANISO")) {
        const int aniso = numberOf("VX_GS_ANISO");
        config.anisotropy = (aniso == 2 || aniso == 4 || aniso == 8 || aniso == 16) ? aniso : 0;
    }
    if (const char* v = veskar2::env::text("VX_GS_AA")) {
        config.fxaa = std::strcmp(v, "fxaa") == 0;
        config.smaa = std::strcmp(v, "smaa") == 0;
    }
    if (veskar2::env::isSet("VX_GS_SHARPEN")) {
        config.sharpen = std::clamp(numberOf("VX_GS_SHARPEN"), 0, 100);
        config.sharpenOnReadback = true;
    }
    if (veskar2::env::isSet("VX_GS_HD_TEXTURES")) {
        config.hdTextures = numberOf("VX_GS_HD_TEXTURES") != 0;
    }
    if (veskar2::env::isSet("VX_GS_EDGEAA")) {
        config.edgeAntiAliasing = numberOf("VX_GS_EDGEAA") != 0;
    }
    if (const char* v = veskar2::env::text("VX_GS_RENDERER")) {
        config.renderer = gsRendererNumber(v);
    }
    return config;
}

int32_t gsRendererNumber(std::string_view value) {
    return value == "d3d12" ? 1 : value == "vulkan" ? 2 : value == "sw" ? 3 : 0;
}

int32_t gsOpenedRenderer(int32_t renderer) {
    return (renderer == 0 || renderer == 1) ? 2 : renderer;
}

const char* gsRendererName(int32_t renderer) {
    switch (renderer) {
    case 1:
        return "D3D12";
    case 2:
        return "Vulkan";
    case 3:
        return "software";
    default:
        return "D3D11";
    }
}

std::string gsStartLine(const QngsConfig& config, bool exclusive) {
    std::ostringstream line;
    line << log::blocks::gsOut.tag << "renderer: Orvex hardware GS (qngs, "
         << gsRendererName(config.renderer) << ", upscale " << config.upscale << ", filter "
         << config.textureFiltering << ", aniso " << config.anisotropy << ", aa "
         << (config.smaa   ? "smaa"
             : config.fxaa ? "fxaa"
                           : "off")
         << ", sharpen " << config.sharpen << ", edge_aa " << (config.edgeAntiAliasing ? 1 : 0)
         << ", " << (exclusive ? "exclusive" : "CPU GS kept") << ")";
    return line.str();
}

void copyGsPrivilegedRegisters() {
    if (g_gs.memory != nullptr) {
        copyGsPrivilegedRegisters(*g_gs.memory);
    }
}

void copyGsPrivilegedRegisters(PS2Memory& memory) {
    uint64_t* slots = memory.gsPrivRegisters();
    // PMODE to BGCOLOR lie 16 bytes apart from 0x0000.
    for (int slot = gsPmode; slot <= gsBgcolor; ++slot) {
        g_privilegedBlock[slot * 2] = slots[slot];
    }
    if (slots[gsSmode1] == 0) {
        g_privilegedBlock[gsSmode1 * 2] = 0x740834504ull;
    }
    if (slots[gsSyncv] == 0) {
        // The NTSC timing of the scan the guest asked for: a progressive
        // picture has an even vertical front porch, an interlaced one an odd
        // one (which the display reads as two fields of one frame).
        g_privilegedBlock[gsSyncv * 2] =
            (slots[gsSmode2] & 1) != 0 ? 0xC7800601A01801ull : 0xC7800601A01802ull;
    }
    g_privilegedBlock[0x1000 / 8] = memory.csr();
    g_privilegedBlock[0x1010 / 8] = slots[gsImr];
    g_privilegedBlock[0x1040 / 8] = slots[gsBusdir];
    g_privilegedBlock[0x1080 / 8] = slots[gsSiglblid];
}

const uint64_t* gsPrivilegedBlock() {
    return g_privilegedBlock;
}

void printQngsLog(int severity, const char* text) {
    if (severity != 0 && severity != 1 &&
        g_infoLines.fetch_add(1, std::memory_order_relaxed) >= 200) {
        return;
    }
    std::string line = severity == 0 ? "error: " : severity == 1 ? "warning: " : "";
    line += text != nullptr ? text : "";
    line += "\n";
    log::put(log::blocks::qngsErr, line);
    log::flush(log::Stream::err);
}

bool installGsEngine(PS2Memory* memory, bool useOrvex) {
    if (!useOrvex) {
        log::put(log::blocks::gsOut, "renderer: toolkit CPU backend\n");
        return true;
    }
    g_gs.chosen = true;
    g_gs.memory = memory;
    copyGsPrivilegedRegisters();
    resetGsHandover();
    g_gs.config = gsConfigFromEnvironment();
    if (const char* trace = veskar2::env::text("VX_GS_TRACE")) {
        openGsTrace(trace);
    }
    const int32_t asked = g_gs.config.renderer;
    g_gs.config.renderer = gsOpenedRenderer(asked);
    if (g_gs.config.renderer != asked) {
        log::print(log::blocks::gsOut,
                   "renderer %s: Direct3D is not available on Linux, using Vulkan\n",
                   asked == 1 ? "d3d12" : "d3d11");
    }
    if (g_gs.config.renderer == 2 || g_gs.config.renderer == 3) {
        // The GS core carries no device of its own: the program gives it
        // the Vulkan device and the Vulkan form of the SMAA pass, once. The
        // software renderer presents its display through that device too.
        static const bool vulkanReady = [] {
            qngsUseVulkanDevice();
            qngsUseVulkanSmaa();
            return true;
        }();
        (void)vulkanReady;
    }
    if (g_gs.config.renderer == 3) {
        // The core knows the software renderer only through the creator
        // its library hands it.
        static const bool softwareReady = [] {
            isa_native::RegisterSoftwareRenderer();
            return true;
        }();
        (void)softwareReady;
    }
    qngs_set_log_callback(printQngsLog);
    std::string error;
    if (!qngs_open(nullptr, g_gs.config, g_privilegedBlock, &error)) {
        log::put(log::blocks::gsErr,
                 "Orvex GS could not open (" + error + "): keeping the CPU backend\n");
        g_gs.chosen = false;
        // The CPU GS needs neither the guest's registers nor a trace; the
        // memory is not held past the run's own lifetime either.
        g_gs.memory = nullptr;
        closeGsTrace();
        return false;
    }
    g_gs.hooksInstalled = true;
    // Only an open Orvex GS counts the pictures: with the CPU GS the present
    // loop keeps the vblank count, or it would wait on a count that never moves.
    setFrameCountSource(gsPresentedCount);
    setPictureFlipSource(gsShownPictureFlip);
    setPendingPictureSource(gsPictureOnItsWay);
    const bool exclusive = !veskar2::env::on("VX_GS_KEEP_CPU");
    GsHooks hooks{};
    hooks.onGifPacket = gsPacketCallback;
    hooks.onVsync = gsVsyncCallback;
    hooks.readFrame = gsReadbackCallback;
    hooks.hookUser = 0;
    hooks.skipCpuBackend = exclusive ? 1 : 0;
    setGsHooks(hooks);
    log::put(log::blocks::out, gsStartLine(g_gs.config, exclusive) + "\n");
    return true;
}

void shutdownGsEngine(bool processEnds) {
    // The runtime, and its memory, go away after this.
    g_gs.memory = nullptr;
    if (!g_gs.hooksInstalled) {
        return;
    }
    setGsHooks(GsHooks{});
    setFrameCountSource(nullptr);
    setPictureFlipSource(nullptr);
    setPendingPictureSource(nullptr);
    if (processEnds) {
        qngs_close_for_exit();
    } else {
        qngs_close();
    }
    g_gs.hooksInstalled = false;
    closeGsTrace();
}

bool firstVulkanDeviceIsCpu(std::string& deviceName) {
    return qngsFirstVulkanDeviceIsCpu(deviceName);
}

bool gsOrvexChosen() {
    return g_gs.chosen;
}

uint64_t gsPresentedCount() {
    return gsHandoverCounters().presented.load(std::memory_order_acquire);
}

int setGsInternalResolution(int factor) {
    if (!g_gs.chosen || !qngs_is_open()) {
        return 0;
    }
    const int applied = std::clamp(factor, 1, 8);
    g_gs.config.upscale = applied;
    qngs_update_config(g_gs.config);
    log::print(log::blocks::gsOut, "internal resolution changed in game: %dx\n", applied);
    return applied;
}

void setHudMode(int mode) {
    ::qnHudSetMode(mode);
}

void setButtonIconStyle(int style) {
    ::qnIconsSetStyle(style);
}

void setMenuFontSharp(bool on) {
    ::qnFontSetSharp(on);
}

std::string gsStatsText() {
    if (!g_gs.chosen) {
        return std::string(log::blocks::gsOut.tag) + "CPU backend";
    }
    GsHandoverCounters& c = gsHandoverCounters();
    std::ostringstream text;
    text << log::blocks::gsOut.tag << "orvex vsyncs=" << c.vsyncs.load()
         << " presented=" << c.presented.load() << " skipped_busy=" << c.skippedBusy.load();
    for (int path = 1; path <= 3; ++path) {
        text << " path" << path << "=" << c.pathPackets[path].load() << "/"
             << c.pathQuadwords[path].load() << "qw";
    }
    {
        std::lock_guard<std::mutex> guard(c.readbackLock);
        text << " readbacks=" << c.readbacks << " readback_ms_avg="
             << (c.readbacks > 0 ? c.readbackSeconds * 1000.0 / static_cast<double>(c.readbacks)
                                 : 0.0);
    }
    if (flipCountEnabled()) {
        uint64_t packets[4] = {};
        for (int path = 1; path <= 3; ++path) {
            packets[path] = c.pathPackets[path].load();
        }
        text << "\n" << flipCountReport(c.vsyncs.load(), packets, c.skippedBusy.load());
    }
    return text.str();
}

} // namespace veskar2
