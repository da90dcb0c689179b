#pragma once

// A sampling profiler of the game thread ("GameThread"), which runs all the
// recompiled guest code: at a fixed period the thread is signalled, its host
// call stack recorded, and at the end a report ranks the host functions
// (self, inclusive, leaf with caller) and the guest program counters.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace veskar2 {

struct EeSamplerSettings {
    std::string reportPath; // PLEXO_EE_SAMPLE; empty: off
    std::uint64_t fromVblank = 9000;
    std::uint64_t seconds = 120;
    std::uint64_t periodUs = 1000; // at least 100
    std::string trigger;           // a file whose existence starts sampling too
    bool raw = false;              // the ".raw" dump beside the report
};
EeSamplerSettings readEeSamplerSettings();

constexpr int kEeSampleFrames = 24;
struct EeSample {
    std::uint64_t frames[kEeSampleFrames]; // return addresses, innermost first
    std::uint32_t depth;
    std::uint32_t guestPc;
    std::uint32_t gameFrame;
    std::uint32_t ms; // since sampling began
};

// Room for seconds x 1,000,000 / period + 16 samples, at most
// kEeSampleLimit; `capped` tells whether the limit cut it.
constexpr std::uint64_t kEeSampleLimit = std::uint64_t{1} << 22;
std::uint64_t eeSampleCount(std::uint64_t seconds, std::uint64_t periodUs, bool& capped);

struct EeSampleRun {
    std::vector<EeSample> samples;
    std::size_t filled = 0;
    std::uint64_t startVblank = 0;
    std::uint64_t endVblank = 0;
    double seconds = 0.0;
    double meanCostUs = 0.0;
    std::uint64_t periodUs = 0;
    // The game thread stopped answering (gone, or held from running past
    // the wait for a sample): the sampling ended before its time, and the
    // report says so rather than pass a short run off as a whole one.
    bool unanswered = false;
};

// What the sampler reads of the run: the vblank count and the running guest
// thread's pc.
struct EeSamplerSources {
    std::uint64_t (*vblanks)(void* user) = nullptr;
    std::uint32_t (*guestPc)(void* user) = nullptr;
    void* user = nullptr;
};

// Samples the thread named "GameThread" on the calling thread until `stop`,
// the seconds or the room run out. False, with "[sampler] GameThread not
// found", when there is no such thread.
bool sampleGameThread(const EeSamplerSettings& settings, const EeSamplerSources& sources,
                      const std::atomic<bool>& stop, EeSampleRun& run);

// The whole sampler: waits for the start vblank (and the trigger file),
// samples, writes the report. Nothing is written when stopped before.
void runEeSampler(const EeSamplerSettings& settings, const EeSamplerSources& sources,
                  const std::atomic<bool>& stop);

// The report (and with `raw` the ".raw" dump) of a run.
void writeEeProfileReport(const EeSamplerSettings& settings, const EeSampleRun& run);

// A host address's name: the demangled symbol, else "?" and the module's
// file, else "?jit-or-unknown".
std::string eeSymbolName(std::uint64_t address);

} // namespace veskar2
