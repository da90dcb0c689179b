// The EE sampler. Each tick the sampler thread has the game thread write its
// own call stack into the next sample, made beforehand (the platform's stack
// sampler), so the game thread may be stopped anywhere, even inside the
// allocator.

#include "veskar2/ee_sampler.h"

#include "veskar2/perf_stats.h"

#include "platform/code_address.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "platform/stack_sampler.h"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace veskar2 {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Turns addresses into names through one cache, so a function seen in thousands of samples is
// looked up once per address. The returned reference stays valid while the map grows, because
// unordered_map does not move its elements on a rehash.
struct Namer {
    std::unordered_map<std::uint64_t, std::string> cache;
    // Frames past the first are return addresses: the call lies just before.
    const std::string& name(std::uint64_t address, bool returnAddress) {
        // A call that ends its function returns to the first byte of whatever follows, so the
        // unadjusted address could name the wrong function. A return address of 0x401000 is looked
        // up as 0x400FFF; 0 stays 0 instead of wrapping round.
        const std::uint64_t lookup = returnAddress && address > 0 ? address - 1 : address;
        auto it = cache.find(lookup);
        if (it == cache.end()) {
            it = cache.emplace(lookup, eeSymbolName(lookup)).first;
        }
        return it->second;
    }
};

// Prints the largest tallies first. The map hands entries over in name order and the sort is
// stable, so equal counts stay alphabetical and two reports compare easily.
void writeSection(std::FILE* out, const char* title,
                  const std::map<std::string, std::uint64_t>& tally, std::size_t limit,
                  std::size_t all) {
    std::vector<std::pair<std::string, std::uint64_t>> entries(tally.begin(), tally.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const std::size_t shown = std::min(entries.size(), limit);
    std::fprintf(out, "\n== %s (top %zu of %zu)\n", title, shown, entries.size());
    for (std::size_t i = 0; i < shown; ++i) {
        // The share is of the samples passed in as the total, not of this table's sum: 250 of 1000
        // gives 25.00%. Inclusive shares can therefore add up to far more than 100%.
        const double share =
            all > 0 ? static_cast<double>(entries[i].second) * 100.0 / static_cast<double>(all)
                    : 0.0;
        std::fprintf(out, "%6.2f%% %8" PRIu64 "  %s\n", share, entries[i].second,
                     entries[i].first.c_str());
    }
}

// Writes the samples as text with a growing name table. An N line gives a name its number before
// the first S line that uses it, so a reader can decode the file in one pass. An S line holds game
// frame, milliseconds, guest pc and the frame numbers, leaf first.
void writeRaw(const std::string& path, const EeSampleRun& run, Namer& namer) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        return;
    }
    // Keyed by name, not by address, so different addresses inside one function share a number.
    std::unordered_map<std::string, std::size_t> ids;
    for (std::size_t s = 0; s < run.filled; ++s) {
        const EeSample& sample = run.samples[s];
        std::vector<std::size_t> frameIds;
        for (std::uint32_t f = 0; f < sample.depth; ++f) {
            const std::string& name = namer.name(sample.frames[f], f > 0);
            auto it = ids.find(name);
            if (it == ids.end()) {
                // The size is taken before the insertion, so numbers run from 0 without gaps.
                it = ids.emplace(name, ids.size()).first;
                std::fprintf(out, "N %zu %s\n", it->second, name.c_str());
            }
            frameIds.push_back(it->second);
        }
        std::fprintf(out, "S %u %u %08X ", sample.gameFrame, sample.ms, sample.guestPc);
        for (std::size_t i = 0; i < frameIds.size(); ++i) {
            std::fprintf(out, i == 0 ? "%zu" : ",%zu", frameIds[i]);
        }
        std::fputc('\n', out);
    }
    std::fclose(out);
}

} // namespace

// An empty report path means that no sampling was asked for; startEeSampler checks it before it
// makes a thread.
EeSamplerSettings readEeSamplerSettings() {
    EeSamplerSettings s;
    if (const char* path = veskar2::env::text("PLEXO_EE_SAMPLE")) {
        s.reportPath = path;
    }
    s.fromVblank = veskar2::env::count("PLEXO_EE_SAMPLE_FROM", 9000);
    s.seconds = veskar2::env::count("PLEXO_EE_SAMPLE_SECONDS", 120);
    // The floor of 100 us limits the schedule to 10,000 samples a second, even when the switch
    // asks for 0.
    s.periodUs = std::max<std::uint64_t>(100, veskar2::env::count("PLEXO_EE_SAMPLE_US", 1000));
    if (const char* trigger = veskar2::env::text("PLEXO_EE_SAMPLE_TRIGGER")) {
        s.trigger = trigger;
    }
    s.raw = veskar2::env::on("PLEXO_EE_SAMPLE_RAW");
    return s;
}

// Works out how many samples to make room for: 120 s at 1000 us is 120,000,000 / 1000 + 16 =
// 120,016. A request beyond the limit gets the limit and sets capped, so the caller can say that
// the run may end before its time.
std::uint64_t eeSampleCount(std::uint64_t seconds, std::uint64_t periodUs, bool& capped) {
    std::uint64_t micros = 0;
    capped = false;
    // Keeps the division below valid for a period of 0.
    const std::uint64_t period = std::max<std::uint64_t>(1, periodUs);
    if (__builtin_mul_overflow(seconds, std::uint64_t{1000000}, &micros)) {
        capped = true;
        return kEeSampleLimit;
    }
    const std::uint64_t count = micros / period + 16;
    // The first test catches a sum that wrapped round when the 16 spare samples were added.
    if (count < micros / period || count > kEeSampleLimit) {
        capped = true;
        return kEeSampleLimit;
    }
    return count;
}

// Returns false when sampling could not begin. A run cut short by stop, by a full buffer or by a
// missing answer still returns true, so its samples reach the report.
bool sampleGameThread(const EeSamplerSettings& settings, const EeSamplerSources& sources,
                      const std::atomic<bool>& stop, EeSampleRun& run) {
    const long tid = findThreadNamed("GameThread");
    if (tid == 0 || !prepareStackSampling()) {
        log::put(log::blocks::sampler, "GameThread not found\n");
        return false;
    }
    bool capped = false;
    const std::uint64_t room = eeSampleCount(settings.seconds, settings.periodUs, capped);
    if (capped) {
        log::print(log::blocks::sampler,
                   "%" PRIu64 " s at %" PRIu64 " us needs more samples than the cap of %" PRIu64
                   "\n",
                   settings.seconds, settings.periodUs, kEeSampleLimit);
    }
    // Makes the whole buffer now; the loop below fills slots and does not grow the vector.
    run.samples.assign(room, EeSample{});
    run.filled = 0;
    run.unanswered = false;
    run.periodUs = settings.periodUs;
    const auto vblanks = [&] {
        return sources.vblanks != nullptr ? sources.vblanks(sources.user) : 0;
    };
    log::print(log::blocks::sampler,
               "sampling GameThread from VBlank %" PRIu64 " for %" PRIu64 " s\n", vblanks(),
               settings.seconds);
    run.startVblank = vblanks();
    const auto period = std::chrono::microseconds(settings.periodUs);
    const Clock::time_point t0 = Clock::now();
    // Due times advance from the previous due time, not from the moment of waking, so oversleeping
    // does not add up. With a period of 1000 us, a sample taken late at 1300 us is still followed
    // by one due at 2000 us.
    Clock::time_point next = t0;
    double costNs = 0.0;
    while (!stop.load() && run.filled < run.samples.size() &&
           secondsSince(t0) < static_cast<double>(settings.seconds)) {
        next += period;
        std::this_thread::sleep_until(next);
        // Read after the sleep, so the cost summed below covers the sampling work and not the
        // wait.
        const Clock::time_point m = Clock::now();
        EeSample& sample = run.samples[run.filled];
        // On failure filled is not advanced, so the unanswered slot stays outside the range that
        // the report reads.
        if (!sampleThreadStack(tid, sample.frames, kEeSampleFrames, sample.depth)) {
            run.unanswered = true;
            log::print(log::blocks::sampler,
                       "GameThread did not answer sample %zu: sampling ended early\n",
                       run.filled + 1);
            break;
        }
        // This is 0 between frames, and also when the performance log is off, since beginFrame
        // then does not open a frame.
        sample.gameFrame = static_cast<std::uint32_t>(currentGameFrame());
        sample.ms = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(m - t0).count());
        if (sources.guestPc != nullptr) {
            sample.guestPc = sources.guestPc(sources.user);
        }
        // Counted once the slot is complete; readers go by filled, not by the size of the vector.
        ++run.filled;
        costNs += std::chrono::duration<double, std::nano>(Clock::now() - m).count();
    }
    run.seconds = secondsSince(t0);
    run.endVblank = vblanks();
    run.meanCostUs = run.filled > 0 ? costNs / static_cast<double>(run.filled) / 1000.0 : 0.0;
    return true;
}

// Waits for the starting VBlank, then for the trigger file, then samples and writes the report. A
// trigger file made early has no effect until the VBlank is reached. A stop during the waits ends
// the run without a report, while a stop during sampling still writes what was gathered.
void runEeSampler(const EeSamplerSettings& settings, const EeSamplerSources& sources,
                  const std::atomic<bool>& stop) {
    while (!stop.load() && sources.vblanks != nullptr &&
           sources.vblanks(sources.user) < settings.fromVblank) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!settings.trigger.empty()) {
        // With an error code, a failed check does not throw; it counts as a missing file and the
        // wait goes on.
        std::error_code error;
        while (!stop.load() && !std::filesystem::exists(settings.trigger, error)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (stop.load()) {
        return;
    }
    EeSampleRun run;
    if (!sampleGameThread(settings, sources, stop, run)) {
        return;
    }
    log::print(log::blocks::sampler, "%zu samples, writing %s\n", run.filled,
               settings.reportPath.c_str());
    writeEeProfileReport(settings, run);
    log::put(log::blocks::sampler, "report written\n");
}

// Falls back step by step: the demangled symbol, the raw symbol, the module's file name with a
// leading question mark (such as ?libc.so.6), then a fixed text for an address without an owner.
std::string eeSymbolName(std::uint64_t address) {
    CodeAddressOwner owner;
    if (!findCodeAddressOwner(address, owner)) {
        return "?jit-or-unknown";
    }
    if (!owner.symbol.empty()) {
        int status = 0;
        // With a null buffer the result is allocated with malloc and belongs to this function,
        // hence the free below, which also accepts null. A symbol that cannot be demangled is used
        // as it stands.
        char* demangled = abi::__cxa_demangle(owner.symbol.c_str(), nullptr, nullptr, &status);
        std::string name = status == 0 && demangled != nullptr ? demangled : owner.symbol;
        std::free(demangled);
        return name;
    }
    if (!owner.moduleFile.empty()) {
        std::string name = "?";
        name += std::filesystem::path(owner.moduleFile).filename().string();
        return name;
    }
    return "?jit-or-unknown";
}

// Tallies the filled samples four ways in one pass, then prints the tables. If the report cannot
// be opened it returns before any work, and no raw file is written either.
void writeEeProfileReport(const EeSamplerSettings& settings, const EeSampleRun& run) {
    std::FILE* out = std::fopen(settings.reportPath.c_str(), "w");
    if (out == nullptr) {
        return;
    }
    Namer namer;
    std::map<std::string, std::uint64_t> self;
    std::map<std::string, std::uint64_t> inclusive;
    std::map<std::string, std::uint64_t> leafCaller;
    std::map<std::string, std::uint64_t> guest;
    for (std::size_t s = 0; s < run.filled; ++s) {
        const EeSample& sample = run.samples[s];
        // An empty stack has no leaf to count, but it remains in the total, so the self shares can
        // add up to less than 100%.
        if (sample.depth == 0) {
            continue;
        }
        // The leaf address is the interrupted instruction itself, so it is looked up without the
        // step back.
        ++self[namer.name(sample.frames[0], false)];
        for (std::uint32_t f = 0; f < sample.depth; ++f) {
            // An address already met nearer the leaf is skipped, so recursion through one call
            // site counts once per sample: frames A, B, B, C add one each to A, B and C.
            if (std::find(sample.frames, sample.frames + f, sample.frames[f]) ==
                sample.frames + f) {
                ++inclusive[namer.name(sample.frames[f], f > 0)];
            }
        }
        if (sample.depth > 1) {
            ++leafCaller[namer.name(sample.frames[0], false) + "  <-  " +
                         namer.name(sample.frames[1], true)];
        }
        char pc[16];
        std::snprintf(pc, sizeof pc, "0x%08X", sample.guestPc);
        ++guest[pc];
    }
    // Shares the namer, so addresses named in the pass above come from its cache.
    if (settings.raw) {
        writeRaw(settings.reportPath + ".raw", run, namer);
    }
    // For example, 7200 VBlanks in 120 s print as 60.0 VBlank/s; a run without duration prints 0.
    const double vps = run.seconds > 0.0
                           ? static_cast<double>(run.endVblank - run.startVblank) / run.seconds
                           : 0.0;
    std::fprintf(out,
                 "EE host thread samples: %zu over %.1f s (VBlank %" PRIu64 "-%" PRIu64
                 ", %.1f VBlank/s), period %" PRIu64 " us, mean cost of one sample %.1f us\n",
                 run.filled, run.seconds, run.startVblank, run.endVblank, vps, run.periodUs,
                 run.meanCostUs);
    if (run.unanswered) {
        std::fprintf(out, "sampling ended early: GameThread did not answer sample %zu\n",
                     run.filled + 1);
    }
    writeSection(out, "self (leaf function)", self, 60, run.filled);
    writeSection(out, "inclusive (anywhere on the stack)", inclusive, 80, run.filled);
    writeSection(out, "leaf <- caller", leafCaller, 60, run.filled);
    writeSection(out,
                 "guest PC at the sample (approximate: the context's pc is set at calls and "
                 "branches)",
                 guest, 30, run.filled);
    std::fclose(out);
}

} // namespace veskar2
