// The entry points of the Orvex GS.

#include "orvex/GS/GS.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "orvex/GS/GSHost.h"
#include "orvex/GS/GSOverlay.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "orvex/common/Assertions.h"
#include "platform/log.h"

namespace OrvexGs {

// Creates, replaces and tears down the process-wide device and renderer, and applies changes to
// GSConfig while they run. GSopen makes the device first and the renderer after it, and GSclose
// undoes that in reverse. GSreopen swaps either or both, carrying the emulated state across in a
// freeze buffer when the renderer changes. GSUpdateConfig compares old and new settings and picks
// a full reopen, a renderer-only reopen or changes in place. The globals are shared without a lock
// here, so callers must keep these functions from overlapping.
GSRenderer* g_gs_renderer = nullptr;

namespace {
// Constant-initialised, so a creator stored by another library's static
// initialiser is never overwritten.
GSSoftwareRendererCreator g_softwareRendererCreator = nullptr;
} // namespace

namespace {

constexpr const char* kEntrySource = "external/orvex/orvex/GS/GS";

// Set on entry to GSCreateRenderer, so it names the type last asked for even when that creation
// failed. Closing does not reset it.
GSRendererType g_currentType = GSRendererType::Auto;
GSDeviceFactory g_deviceFactory = nullptr;
GSDeviceFactory g_deviceMaker = nullptr;

// The devices this build carries: those the program registered, or a
// test's own. Direct3D has no place on this system.
GSDevice* makeDevice(GSDevice::GraphicsApi api) {
    // The test's factory wins over the program's maker. With neither set the result is null, which
    // GSCreateDevice reports as an unsupported API.
    if (g_deviceFactory != nullptr) {
        return g_deviceFactory(api);
    }
    if (g_deviceMaker != nullptr) {
        return g_deviceMaker(api);
    }
    return nullptr;
}

// When true, GSreopen skips the storage hand-over, and the new renderer starts without the old
// one's memory storage.
bool g_freshReopenMemory = false;

// The old renderer's local memory storage goes to the new one for the span
// of a reopen; what no renderer took is freed when the span ends.
struct HeldLocalMemory {
    explicit HeldLocalMemory(bool hold) : holding(hold) {
        if (holding) {
            GSLocalMemory::HoldStorageForNext(true);
        }
    }
    // Runs on every return path of GSreopen, so a reopen that fails halfway still ends the hold.
    ~HeldLocalMemory() {
        if (holding) {
            GSLocalMemory::HoldStorageForNext(false);
        }
    }
    // A copy would end the same hold twice.
    HeldLocalMemory(const HeldLocalMemory&) = delete;
    HeldLocalMemory& operator=(const HeldLocalMemory&) = delete;
    bool holding;
};

// Needs a non-null g_gs_device. It also runs after a failed Create, when the overlay was never
// started, so GSOverlayShutdown has to cope with that case.
void destroyCurrentDevice() {
    GSOverlayShutdown();
    g_gs_device->Destroy();
    delete g_gs_device;
    g_gs_device = nullptr;
}

// Needs a non-null g_gs_renderer. The pointer is cleared at the end because the entry points test
// it to learn whether a renderer exists.
void destroyRenderer() {
    // The loader thread may still be writing dumps or decoding for this
    // renderer; it ends before the renderer does.
    GSTextureReplacements::Stop();
    g_gs_renderer->Destroy();
    delete g_gs_renderer;
    g_gs_renderer = nullptr;
}

// The pool is emptied last, so that textures the first two steps hand back to it go as well.
void purgeTextures() {
    g_gs_renderer->PurgeTextureCache(true, true, true);
    g_gs_device->ReleaseOutputTextures();
    g_gs_device->ClearTexturePool();
}

} // namespace

void GSSetDeviceFactoryForTest(GSDeviceFactory factory) {
    g_deviceFactory = factory;
}

void GSSetFreshReopenMemoryForTest(bool fresh) {
    g_freshReopenMemory = fresh;
}

void GSSetDeviceMaker(GSDeviceFactory maker) {
    g_deviceMaker = maker;
}

// A value outside the enum gives an empty string, never null, so the result can go straight to a
// formatter. Without a default label the compiler can warn when a new enumerator is left out.
const char* GSRendererTypeName(GSRendererType type) {
    switch (type) {
    case GSRendererType::DX11:
        return "Direct3D 11";
    case GSRendererType::Null:
        return "Null";
    case GSRendererType::OpenGL:
        return "OpenGL";
    case GSRendererType::SW:
        return "Software";
    case GSRendererType::VK:
        return "Vulkan";
    case GSRendererType::DX12:
        return "Direct3D 12";
    case GSRendererType::Metal:
        return "Metal";
    case GSRendererType::Auto:
        return "Auto";
    }
    return "";
}

const char* GSVSyncModeName(PresentSyncMode mode) {
    switch (mode) {
    case PresentSyncMode::Disabled:
        return "Disabled";
    case PresentSyncMode::FIFO:
        return "FIFO";
    case PresentSyncMode::Mailbox:
        return "Mailbox";
    }
    return "";
}

namespace {

// None marks the types with no API of their own here: Auto, Null, SW and Metal.
GSDevice::GraphicsApi apiOfHardwareType(GSRendererType type) {
    switch (type) {
    case GSRendererType::DX11:
        return GSDevice::GraphicsApi::D3D11;
    case GSRendererType::OpenGL:
        return GSDevice::GraphicsApi::OpenGL;
    case GSRendererType::VK:
        return GSDevice::GraphicsApi::Vulkan;
    case GSRendererType::DX12:
        return GSDevice::GraphicsApi::D3D12;
    default:
        return GSDevice::GraphicsApi::None;
    }
}

} // namespace

// The software and null renderers still need a device to present with, so they borrow the API of
// the automatic type. If that type has no API either, None comes back and GSCreateDevice refuses
// it.
GSDevice::GraphicsApi GSRenderApiForType(GSRendererType type) {
    const GSDevice::GraphicsApi api = apiOfHardwareType(type);
    if (api != GSDevice::GraphicsApi::None) {
        return api;
    }
    return apiOfHardwareType(static_cast<GSRendererType>(GSAutomaticRendererType()));
}

GSRendererType GSCurrentRendererType() {
    return g_currentType;
}

bool GSCreateDevice(GSRendererType type, PresentSyncMode vsyncMode, bool allowPresentThrottle) {
    const GSDevice::GraphicsApi api = GSRenderApiForType(type);
    GSDevice* device = nullptr;
    // Direct3D does not exist here, so its types fail as OpenGL does.
    if (api == GSDevice::GraphicsApi::Vulkan) {
        device = makeDevice(api);
    }
    // This return comes before g_gs_device is touched, so an unsupported API leaves the current
    // device in place. Failures further down leave g_gs_device null.
    if (device == nullptr) {
        logError("Unsupported render API %s", GSDevice::GraphicsApiName(api));
        return false;
    }
    delete g_gs_device;
    g_gs_device = device;

    if (!g_gs_device->Create(vsyncMode, allowPresentThrottle)) {
        logError("Failed to create GS device");
        destroyCurrentDevice();
        return false;
    }
    if (!GSOverlayInit()) {
        logError("Failed to initialize ImGuiManager");
        destroyCurrentDevice();
        return false;
    }
    // A device without timing or statistics is still usable. The option is switched off in
    // GSConfig instead, so the setting shows what is really running.
    if (!g_gs_device->EnableGpuTiming(true)) {
        GSConfig.gpuTiming = false;
    }
    if (GSConfig.pipelineStatistics && !g_gs_device->EnablePipelineStats(true)) {
        GSConfig.pipelineStatistics = false;
    }
    logInfo("%s Graphics Driver Info:", GSDevice::GraphicsApiName(api));
    logInfo("%s", g_gs_device->GetDriverDescription().c_str());
    return true;
}

void GSSetSoftwareRendererCreator(GSSoftwareRendererCreator creator) {
    g_softwareRendererCreator = creator;
}

bool GSCreateRenderer(GSRendererType type, GSPrivilegedRegs* regs) {
    g_currentType = type;
    // Tested before the old renderer is destroyed, so asking for a missing software renderer
    // leaves the running one alone. A creator that returns null further down fails after the old
    // one has gone.
    if (type == GSRendererType::SW && g_softwareRendererCreator == nullptr) {
        logError("The software renderer is not available in this build");
        return false;
    }
    if (type != GSRendererType::Null && type != GSRendererType::SW) {
        GSConfig.ClampUpscaleMultiplier();
    }
    // Local memory is one mapping for the process, and the old renderer
    // stops the texture replacements as it goes: it goes before the new one
    // is made.
    if (g_gs_renderer != nullptr) {
        destroyRenderer();
    }
    GSRenderer* renderer = nullptr;
    if (type == GSRendererType::Null) {
        renderer = new GSRendererNull();
    } else if (type == GSRendererType::SW) {
        // The thread count is handed over only at creation, which is why GSUpdateConfig reopens
        // the renderer when it changes.
        renderer = g_softwareRendererCreator(GSConfig.swThreads);
        if (renderer == nullptr) {
            logError("The software renderer could not be created");
            return false;
        }
    } else {
        renderer = new GSRendererHW();
    }
    g_gs_renderer = renderer;
    renderer->SetRegsMem(regs);
    renderer->ResetDisplayCircuits();
    renderer->UpdateGameFixes();
    // The counters start again with each renderer, so figures from the previous one do not mix in.
    g_gs_statistics.Reset();
    return true;
}

void GSDestroyDevice() {
    if (g_gs_device != nullptr) {
        destroyCurrentDevice();
    }
}

bool GSopen(const GSConfigOptions& config, GSRendererType renderer, GSPrivilegedRegs* regs,
            PresentSyncMode vsyncMode, bool allowPresentThrottle) {
    // Stored before the device is made, because GSCreateDevice reads GSConfig and may turn options
    // off in it.
    GSConfig = config;
    if (renderer == GSRendererType::Auto) {
        // Only the local value is resolved. GSConfig.renderer keeps Auto, and the error text below
        // prints it that way.
        renderer = static_cast<GSRendererType>(GSAutomaticRendererType());
    }
    bool deviceMade = GSCreateDevice(renderer, vsyncMode, allowPresentThrottle);
    if (deviceMade && GSCreateRenderer(renderer, regs)) {
        return true;
    }
    // A failed GSCreateDevice has cleaned up after itself, but when only the renderer failed the
    // new device is still there and must go.
    if (deviceMade) {
        GSDestroyDevice();
    }
    qngsReportError("Error",
                    fmt::format("Failed to create render device. This may be due to your GPU not "
                                "supporting the chosen renderer ({}), or because your graphics "
                                "drivers need to be updated.",
                                GSRendererTypeName(GSConfig.renderer)));
    return false;
}

// The renderer goes before the device it draws with. A second call finds both pointers null and
// does nothing.
void GSclose() {
    if (g_gs_renderer != nullptr) {
        destroyRenderer();
    }
    GSDestroyDevice();
}

// Deletes nothing: it ends the texture loader's work and lets the device save its caches, leaving
// the rest to the end of the process. Both pointers stay set.
void GSCloseForProcessEnd() {
    if (g_gs_renderer != nullptr) {
        GSTextureReplacements::Stop();
    }
    if (g_gs_device != nullptr) {
        g_gs_device->SaveCachesForProcessEnd();
    }
}

// Rebuilds the device, the renderer or both. The old renderer is frozen and destroyed first, then
// the device is replaced, then a new renderer is made and defrosted. The configuration in old is
// what a failed device creation falls back to; without it the retry uses the current GSConfig.
bool GSreopen(bool recreateDevice, bool recreateRenderer, GSRendererType type,
              std::optional<GSConfigOptions> old) {
    logInfo("Reopening GS with %s device", recreateDevice ? "new" : "existing");
    if (g_gs_renderer == nullptr || g_gs_device == nullptr) {
        return false;
    }
    // Pending draws must be finished before the state is frozen or the device goes away.
    g_gs_renderer->Flush(GSState::kFlushReopen);

    // When only the device changes, the renderer lives on but its textures belong to the dying
    // device, so they are dropped now. In the other cases the option decides whether cached
    // results are read back to local memory first.
    if (recreateDevice && !recreateRenderer) {
        purgeTextures();
    } else if (GSConfig.UserHacks_ReadTCOnClose) {
        g_gs_renderer->ReadbackTextureCache();
    }

    // Fetched while the old renderer still exists, since the new one must be given the same
    // registers.
    GSPrivilegedRegs* regs = g_gs_renderer->Regs();
    // calloc: a buffer this large comes as fresh zero pages, without a
    // second pass to clear it.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> state(nullptr, &std::free);
    GSFreezeData freeze;
    const HeldLocalMemory held(recreateRenderer && !g_freshReopenMemory);
    if (recreateRenderer) {
        // Freeze is called twice: the first call only fills in the size, the second writes the
        // state into the buffer allocated from it.
        if (g_gs_renderer->Freeze(freeze, true) != 0) {
            logError("(GSreopen) Failed to get GS freeze size");
            return false;
        }
        state.reset(static_cast<std::uint8_t*>(std::calloc(freeze.size, 1)));
        if (!state) {
            logError("(GSreopen) Failed to freeze GS");
            return false;
        }
        freeze.data = state.get();
        if (g_gs_renderer->Freeze(freeze, false) != 0) {
            logError("(GSreopen) Failed to freeze GS");
            return false;
        }
        // Reached only once the state is saved, so a failed freeze above returns with the old
        // renderer still in place.
        destroyRenderer();
    }

    if (recreateDevice) {
        // Both values live in the device and have to be read before it is destroyed.
        const PresentSyncMode vsyncMode = g_gs_device->GetVSyncMode();
        const bool allowThrottle = g_gs_device->AllowsPresentThrottle();
        destroyCurrentDevice();
        if (!GSCreateDevice(type, vsyncMode, allowThrottle)) {
            qngsHostAddOsdMessage("GSReopenFailed",
                                  "Failed to reopen, restoring old configuration.", 20.0f);
            GSDestroyDevice();
            if (old.has_value()) {
                GSConfig = *old;
            }
            if (!GSCreateDevice(GSConfig.renderer, vsyncMode, allowThrottle)) {
                assertionFailed(kEntrySource, __LINE__, "GSreopen",
                                "Failed to reopen GS on old config");
                return false;
            }
        }
    }

    if (recreateRenderer) {
        if (!GSCreateRenderer(type, regs)) {
            logError("(GSreopen) Failed to create new renderer");
            return false;
        }
        // The data still points into state, which therefore has to outlive this call.
        if (g_gs_renderer->Defrost(freeze) != 0) {
            logError("(GSreopen) Failed to defrost");
            return false;
        }
    }
    return true;
}

void GSUpdateConfig(const GSConfigOptions& config) {
    // A full copy, since GSConfig is overwritten next and both the comparisons and a failed reopen
    // need the earlier values.
    const GSConfigOptions old = GSConfig;
    GSConfig = config;
    if (g_gs_renderer == nullptr) {
        return;
    }
    if (!GSConfig.SameDeviceSettings(old)) {
        if (!GSreopen(true, true, config.renderer, old)) {
            assertionFailed(kEntrySource, __LINE__, "GSUpdateConfig",
                            "Failed to do full GS reopen");
        }
        return;
    }
    // Clamping comes before the comparisons, so a request that clamps to the multiplier already in
    // use does not count as a change.
    GSConfig.ClampUpscaleMultiplier();
    if (GSConfig.swThreads != old.swThreads || GSConfig.swThreadsHeight != old.swThreadsHeight) {
        if (!GSreopen(false, true, config.renderer, old)) {
            assertionFailed(kEntrySource, __LINE__, "GSUpdateConfig",
                            "Failed to do quick GS reopen");
        }
        return;
    }

    // This is a reference, so an option switched off in GSConfig further down is seen through it
    // too.
    const GSConfigOptions& now = GSConfig;
    if (now.UserHacks_DisableRenderFixes != old.UserHacks_DisableRenderFixes ||
        now.upscaleMultiplier != old.upscaleMultiplier ||
        std::memcmp(now.gameFixOverrides, old.gameFixOverrides, sizeof(now.gameFixOverrides)) !=
            0) {
        g_gs_renderer->UpdateGameFixes();
    }
    g_gs_renderer->UpdateSettings(old);

    const bool software = now.renderer == GSRendererType::SW;
    if (!software) {
        GSTextureReplacements::OnConfigChange(old);
    }
    // Textures already cached were built under the old values of these settings and would go on
    // being used, so they are purged. The mipmap setting is ignored for the software renderer.
    if ((!software && now.hwMipmap != old.hwMipmap) ||
        now.texturePreloading != old.texturePreloading ||
        now.textureCacheSwitchA != old.textureCacheSwitchA ||
        now.textureCacheSwitchB != old.textureCacheSwitchB ||
        now.UserHacks_CPUFBConversion != old.UserHacks_CPUFBConversion ||
        now.UserHacks_DisableDepthSupport != old.UserHacks_DisableDepthSupport ||
        now.UserHacks_DisablePartialInvalidation != old.UserHacks_DisablePartialInvalidation ||
        std::memcmp(now.textureCacheBytes, old.textureCacheBytes, sizeof(now.textureCacheBytes)) !=
            0) {
        // The readback must come before the purge, which throws the cached contents away.
        if (now.UserHacks_ReadTCOnClose) {
            g_gs_renderer->ReadbackTextureCache();
        }
        purgeTextures();
    }
    if (now.maxAnisotropy != old.maxAnisotropy) {
        g_gs_device->ResetSamplerStates();
    }
    if (now.dumpReplaceableTextures != old.dumpReplaceableTextures ||
        now.loadTextureReplacements != old.loadTextureReplacements) {
        g_gs_renderer->PurgeTextureCache(true, false, true);
    }
    // Acts only when timing goes from off to on. Turning it off makes no device call here.
    if (!old.gpuTiming && now.gpuTiming && !g_gs_device->EnableGpuTiming(true)) {
        GSConfig.gpuTiming = false;
    }
    if (now.pipelineStatistics != old.pipelineStatistics &&
        !g_gs_device->EnablePipelineStats(now.pipelineStatistics)) {
        GSConfig.pipelineStatistics = false;
    }
}

// Runs once per vertical sync. The display circuits are loaded from the privileged registers
// first, both of them before CompareSources, and pending draws are flushed before the frame
// counter moves on and the renderer presents. Without a renderer or registers it returns false and
// the frame is not counted.
bool GSVsyncEntry(std::uint32_t field, bool registersWritten) {
    GSRenderer* r = g_gs_renderer;
    if (r == nullptr || r->Regs() == nullptr) {
        return false;
    }
    const GSPrivilegedRegs& regs = *r->Regs();
    GSDisplayCircuits& dc = r->DisplayCircuits();
    dc.SetVideoMode(r->GetVideoMode());
    dc.SetModes(regs.PMODE.u64, regs.SMODE2.u64, r->HasOddVerticalFrontPorch());
    dc.SetCircuit(0, regs.DISPLAY1.u64, regs.DISPFB1.u64);
    dc.SetCircuit(1, regs.DISPLAY2.u64, regs.DISPFB2.u64);
    dc.CompareSources();
    const bool scanMask = r->scanMaskFrames != 0;
    dc.ApplyDisplayOffsets(scanMask);
    dc.UpdateOffsets(scanMask, regs.DISPFB1.u64, regs.DISPFB2.u64);
    r->Flush(GSState::kFlushVsync);
    ++g_gs_frame_counter;
    return r->VSync(field, registersWritten, GSRendererIsIdleFrame(*r));
}

void GSSetVSyncMode(PresentSyncMode mode, bool allowPresentThrottle) {
    // The level is tested first so that the message is not formatted when it would be dropped.
    if (logMaxLevel() > 2) {
        logWriteFmt(kLogLevelInfo, 0, "Setting vsync mode: {}{}", GSVSyncModeName(mode),
                    allowPresentThrottle ? " (throttle allowed)" : "");
    }
    if (g_gs_device != nullptr) {
        g_gs_device->SetVSyncMode(mode, allowPresentThrottle);
    }
}

bool GSSnapshotToMemory(std::uint32_t width, std::uint32_t height, bool applyAspect, bool exactSize,
                        std::uint32_t* outWidth, std::uint32_t* outHeight,
                        std::vector<std::uint32_t>* pixels) {
    if (g_gs_renderer == nullptr) {
        return false;
    }
    return g_gs_renderer->RenderSnapshotToMemory(width, height, applyAspect, exactSize, outWidth,
                                                 outHeight, pixels);
}

void GSSoftResetPaths(std::uint8_t mask) {
    if (g_gs_renderer != nullptr) {
        g_gs_renderer->SoftResetPaths(mask);
    }
}

} // namespace OrvexGs
