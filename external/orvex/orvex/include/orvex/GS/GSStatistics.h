#pragma once

// The process-wide GS statistics: per-frame work counters, their averages
// over periods of 32 frames, and draws into displayed buffers.

#include <cstdint>

namespace OrvexGs {

enum class GSPerfCounter : int {
    Prim = 0,
    Draw = 1,
    DrawCalls = 2,
    Readbacks = 3,
    Swizzle = 4,
    Unswizzle = 5,
    TextureCopies = 6,
    Fillrate = 6,
    TextureUploads = 7,
    SyncPoint = 7,
    Barriers = 8,
    RenderPasses = 9,
    Count = 13,
};

struct GSStatistics {
    static constexpr int kCounters = 13;

    double counters[kCounters];
    double averages[kCounters];
    std::uint32_t frame;
    std::int32_t framesInPeriod;
    std::uint32_t displayedBufferDraws;

    void Reset();
    void EndFrame(bool idle);
    void Update();
    void Add(GSPerfCounter counter, double n) { counters[static_cast<int>(counter)] += n; }
};

extern GSStatistics g_gs_statistics;

// The name of a counter ("Prim" … "RenderPasses"; empty for 10-12); with
// `software` the software renderer's names of 6 and 7.
const char* GSPerfCounterName(int index, bool software);

// out := a − b counter by counter; the other fields 0.
void GSPerfCountersDiff(const GSStatistics& a, const GSStatistics& b, GSStatistics& out);

// One "name: value" line a counter: 13 with `hardware`, else the software
// renderer's 8. Nothing when the file cannot be opened.
void GSWritePerfCounters(const GSStatistics& counters, const char* path, bool hardware);

// Always Vulkan here: there is no Direct3D on this system.
std::uint8_t GSAutomaticRendererType();

} // namespace OrvexGs
