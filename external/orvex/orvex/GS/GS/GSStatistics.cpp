/*
 * Gathers renderer counters into averages and turns them into text. EndFrame counts the frames
 * that were not idle, and Update divides the totals by that count and starts a new period. The
 * free functions name a counter by index, subtract two snapshots and write one to a text file. The
 * index ties them together: a slot has the same place in the arrays, the names and the file.
 */
#include "orvex/GS/GSStatistics.h"

#include <cstdio>
#include <cstring>

#include "orvex/GS/GSConfig.h"

namespace OrvexGs {

GSStatistics g_gs_statistics{};

void GSStatistics::Reset() {
    std::memset(counters, 0, sizeof(counters));
    std::memset(averages, 0, sizeof(averages));
    frame = 0;
    framesInPeriod = 0;
}

void GSStatistics::EndFrame(bool idle) {
    ++frame;
    if (!idle) {
        ++framesInPeriod;
    }
}

void GSStatistics::Update() {
    // With no busy frame in the period the old averages stay, which also avoids a division by
    // zero. A total of 300 over 60 busy frames gives 5.0.
    if (framesInPeriod > 0) {
        for (int i = 0; i < kCounters; ++i) {
            averages[i] = counters[i] / static_cast<double>(framesInPeriod);
        }
        framesInPeriod = 0;
    }
    // The totals are dropped even after an idle period, so work counted then does not leak into
    // the next average.
    std::memset(counters, 0, sizeof(counters));
}

const char* GSPerfCounterName(int index, bool software) {
    static const char* const kHardware[GSStatistics::kCounters] = {"Prim",
                                                                   "Draw",
                                                                   "DrawCalls",
                                                                   "Readbacks",
                                                                   "Swizzle",
                                                                   "Unswizzle",
                                                                   "TextureCopies",
                                                                   "TextureUploads",
                                                                   "Barriers",
                                                                   "RenderPasses",
                                                                   "",
                                                                   "",
                                                                   ""};
    if (index < 0 || index >= GSStatistics::kCounters) {
        return "";
    }
    if (software && index == 6) {
        return "Fillrate";
    }
    if (software && index == 7) {
        return "SyncPoint";
    }
    return kHardware[index];
}

void GSPerfCountersDiff(const GSStatistics& a, const GSStatistics& b, GSStatistics& out) {
    // This clears out before the inputs are read, so out must not be the same object as a or b.
    out = GSStatistics{};
    for (int i = 0; i < GSStatistics::kCounters; ++i) {
        out.counters[i] = a.counters[i] - b.counters[i];
    }
}

void GSWritePerfCounters(const GSStatistics& counters, const char* path, bool hardware) {
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        return;
    }
    const int lines = hardware ? GSStatistics::kCounters : 8;
    for (int i = 0; i < lines; ++i) {
        const double value = counters.counters[i];
        // The fraction is cut off, so 2.9 is written as 2. Negative values, which a difference can
        // hold, are written as 0.
        const unsigned long long whole =
            value > 0.0 ? static_cast<unsigned long long>(value) : 0ull;
        std::fprintf(file, "%s: %llu\n", GSPerfCounterName(i, !hardware), whole);
    }
    std::fclose(file);
}

std::uint8_t GSAutomaticRendererType() {
    // Chosen once per process; with no Direct3D here the answer is Vulkan.
    static std::uint8_t chosen = 255;
    if (chosen == 255) {
        chosen = static_cast<std::uint8_t>(GSRendererType::VK);
    }
    return chosen;
}

} // namespace OrvexGs
