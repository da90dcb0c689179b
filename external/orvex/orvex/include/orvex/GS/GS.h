#pragma once

// The entry points of the Orvex GS: open and close, reopen, configuration
// updates, the per-vsync step, the vsync mode and a picture snapshot. They
// run on the GS thread only and take no locks.

#include <cstdint>
#include <optional>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSState.h"

namespace OrvexGs {

class GSRenderer;

// The renderer of the open GS (null when closed).
extern GSRenderer* g_gs_renderer;

bool GSopen(const GSConfigOptions& config, GSRendererType renderer, GSPrivilegedRegs* regs,
            PresentSyncMode vsyncMode, bool allowPresentThrottle);
void GSclose();
// In place of GSclose when the process ends next: the texture loader
// stopped and the device's caches written, while the renderer, the device
// and the GPU's queued work are left to the process's end.
void GSCloseForProcessEnd();
// Rebuilds the device and/or the renderer, keeping the GS state through a
// savestate. `old`: the options to go back to when the new device fails.
bool GSreopen(bool recreateDevice, bool recreateRenderer, GSRendererType type,
              std::optional<GSConfigOptions> old);
void GSUpdateConfig(const GSConfigOptions& config);
bool GSVsyncEntry(std::uint32_t field, bool registersWritten);
void GSSetVSyncMode(PresentSyncMode mode, bool allowPresentThrottle);
bool GSSnapshotToMemory(std::uint32_t width, std::uint32_t height, bool applyAspect, bool exactSize,
                        std::uint32_t* outWidth, std::uint32_t* outHeight,
                        std::vector<std::uint32_t>* pixels);
// The GIF soft reset of the paths in `mask` on the open renderer.
void GSSoftResetPaths(std::uint8_t mask);

GSRendererType GSCurrentRendererType();
bool GSCreateDevice(GSRendererType type, PresentSyncMode vsyncMode, bool allowPresentThrottle);
bool GSCreateRenderer(GSRendererType type, GSPrivilegedRegs* regs);
void GSDestroyDevice();

// "Direct3D 11", "Null", "OpenGL", "Software", "Vulkan", "Direct3D 12",
// "Metal", "Auto"; empty for any other value.
const char* GSRendererTypeName(GSRendererType type);
// The device API a renderer type presents through.
GSDevice::GraphicsApi GSRenderApiForType(GSRendererType type);
// "Disabled", "FIFO", "Mailbox".
const char* GSVSyncModeName(PresentSyncMode mode);

// ---- Test seam: makes the devices of an API (null: none of that API). ----
using GSDeviceFactory = GSDevice* (*)(GSDevice::GraphicsApi api);
void GSSetDeviceFactoryForTest(GSDeviceFactory factory);
// Tests: a reopen that makes a new renderer maps fresh local memory for it
// instead of handing it the old renderer's storage.
void GSSetFreshReopenMemoryForTest(bool fresh);
// The device makers of the program: the core cannot link the device
// libraries, so the program hands it the maker of the devices it carries. A
// test's factory goes first.
void GSSetDeviceMaker(GSDeviceFactory maker);

// The maker of the software renderer (type 13): the software library lives
// outside the core and gives its creator here before main, as it gives its
// vector level. threads: the software thread count option.
using GSSoftwareRendererCreator = GSRenderer* (*)(int threads);
void GSSetSoftwareRendererCreator(GSSoftwareRendererCreator creator);

} // namespace OrvexGs
