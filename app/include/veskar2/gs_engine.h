#pragma once

// The choice of the GS engine for a run: the CPU GS, which exists in every
// run, or the Orvex GS behind the GS thread front, configured from the VX_GS_
// variables and reached through the GsHooks hand-over record.

#include "qngs/qngs.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace veskar2 {

class PS2Memory;

// The hand-over's counters, process-wide.
struct GsHandoverCounters {
    std::array<std::atomic<uint64_t>, 4> pathPackets{}; // index 0 belongs to no path
    std::array<std::atomic<uint64_t>, 4> pathQuadwords{};
    // Nanoseconds spent handing packets on; counted with PLEXO_PERF_LOG only.
    std::array<std::atomic<uint64_t>, 4> pathBusyNanoseconds{};
    std::atomic<uint64_t> vsyncs{0};
    std::atomic<uint64_t> presented{0};
    std::atomic<uint64_t> skippedBusy{0};
    std::atomic<uint64_t> packetsSincePresent{0};
    // Guarded by readbackLock.
    uint64_t readbacks = 0;
    double readbackSeconds = 0.0;
    std::mutex readbackLock;
};
GsHandoverCounters& gsHandoverCounters();

// The configuration as installGsEngine reads it: the start values, then
// VX_GS_UPSCALE, VX_GS_HPO, VX_GS_NATIVE, VX_GS_ROUND_SPRITE, VX_GS_FILTER,
// VX_GS_ANISO, VX_GS_AA, VX_GS_SHARPEN, VX_GS_HD_TEXTURES, VX_GS_EDGEAA and
// VX_GS_RENDERER. Exact, case-sensitive; numbers read like atoi.
QngsConfig gsConfigFromEnvironment();

// The renderer number of a renderer value: "d3d12" 1, "vulkan" 2, "sw" 3,
// anything else (the default "d3d11") 0.
int32_t gsRendererNumber(std::string_view value);
// The renderer the device opens with. This platform has no Direct3D: both
// Direct3D choices open Vulkan; the setting and the variable keep their value.
int32_t gsOpenedRenderer(int32_t renderer);
// "D3D12", "Vulkan", "software", otherwise "D3D11".
const char* gsRendererName(int32_t renderer);

// "[gs] renderer: Orvex hardware GS (qngs, ...)".
std::string gsStartLine(const QngsConfig& config, bool exclusive);

// With useOrvex false: "[gs] renderer: toolkit CPU backend", true. With it
// set: opens the Orvex GS and installs the hand-over; false (the CPU GS
// stays) when it cannot open. Once per run, before the game thread starts.
bool installGsEngine(PS2Memory* memory, bool useOrvex);
// The memory given to installGsEngine, or null.
PS2Memory* gsEngineMemory();
// Takes the hand-over down and closes the Orvex GS; after the run. When the
// process ends next, the GS's device and the frames its GPU still has queued
// are left to the exit, which then does not wait for them.
void shutdownGsEngine(bool processEnds = false);

// Whether the Orvex GS serves the run, and what it has shown so far: the
// present loop's frame count for a new-frame test.
bool gsOrvexChosen();

// Whether the Vulkan device the Orvex GS would open draws on the CPU, with
// its name: the first start's settings take internal resolution 1x then.
bool firstVulkanDeviceIsCpu(std::string& deviceName);
uint64_t gsPresentedCount();

// The factor applied (clamped to 1..8), or 0 with the CPU GS.
int setGsInternalResolution(int factor);

// Forwarders to the Orvex GS's HUD rebuild.
void setHudMode(int mode);
void setButtonIconStyle(int style);
void setMenuFontSharp(bool on);

// The end-of-run line: the Orvex GS's counters, or "[gs] CPU backend".
std::string gsStatsText();

// Copies the guest's privileged registers into the block the GS thread front
// reads: one 64-bit register per 16 bytes as at 0x12000000, the display
// registers from 0x0000, CSR at 0x1000. SMODE1 and SYNCV the guest has left at
// 0 read as an NTSC display's.
void copyGsPrivilegedRegisters();
// The same from a given memory.
void copyGsPrivilegedRegisters(PS2Memory& memory);
// The 0x2000-byte block.
const uint64_t* gsPrivilegedBlock();

// The GS thread front's log lines on standard error: errors and warnings
// always, other lines only for the first 200.
void printQngsLog(int severity, const char* text);

} // namespace veskar2
