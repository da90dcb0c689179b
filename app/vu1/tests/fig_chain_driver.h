#pragma once

// Smooth 60's chain as the game drives it: the demo figure's 30 fps sends
// into the VU1 engine, the game's set-up packets and the vertical blanks of
// two flipped buffers into figure present, and a recorder in place of the
// GS hand-over. Used by the chain test (one step at a time) and by the
// smooth-60 benchmark (paced like the console's vertical blanks).

#include "engine2_host.h"
#include "fig_present_testing.h"
#include "fig_shadow.h"
#include "vu1_engine_testing.h"

#include "qnvu_capture.h"
#include "veskar2/fig_present.h"
#include "veskar2/vu1/kick_capture.h"
#include "veskar2/vu1_engine.h"
#include "vif_streams.h"

#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "demo_figure_data.h"

namespace fig_chain {

using namespace veskar2;

inline constexpr std::uint64_t kBuffers[2] = {0, 70};

using vu1_test::demoFigureSend;

// A PATH3 A+D packet of one register write.
inline std::vector<std::uint8_t> adPacket(std::uint8_t reg, std::uint64_t value) {
    std::vector<std::uint8_t> p(32, 0);
    const std::uint64_t tag = 1ull | (1ull << 15) | (1ull << 60);
    std::memcpy(p.data(), &tag, 8);
    p[8] = 0x0E;
    std::memcpy(p.data() + 16, &value, 8);
    p[24] = reg;
    return p;
}

struct Injection {
    std::vector<vu1_test::Packet> packets; // paths 1 and 2 only: the picture
};

struct Recorder {
    static inline std::mutex mutex;
    static inline std::vector<Injection> injections;
    static inline bool open = false;
    static void send(std::uint8_t path, const std::uint8_t* bytes, std::uint32_t size) {
        std::lock_guard<std::mutex> g(mutex);
        if (!open) {
            injections.emplace_back();
            open = true;
        }
        if (path != 3)
            injections.back().packets.push_back({path, {bytes, bytes + size}});
    }
    static bool present(std::uint32_t) {
        std::lock_guard<std::mutex> g(mutex);
        open = false;
        return true;
    }
    static bool workerIdle() { return vu1WorkerIdle(); }
    static bool packetsSincePresent() { return false; }
    static bool realFramePresented() { return true; }
};
inline constexpr FigPresentOps kOps{Recorder::send, Recorder::present, Recorder::workerIdle,
                                    Recorder::packetsSincePresent, Recorder::realFramePresented};

// The GS hand-over's part of the live packets: figure present sees each.
inline void livePacket(std::uint64_t, std::uint8_t path, const std::uint8_t* packet,
                       std::uint32_t n) {
    figPresentOnGifPacket(path, packet, n);
}

// Waits for an event; the bound only keeps a fault from hanging the run.
inline bool waitFor(const std::function<bool()>& done, int ms = 120000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct Options {
    int sends = 10;
    // Vertical blanks on the clock, 60 a second, the game sending right
    // after each middle one; otherwise each step waits for the drawers.
    bool paced = false;
};

struct Result {
    std::string error; // empty when the run went through
    // Each shown picture with the 30 fps send it is the in-between after
    // (-1: none matches).
    std::vector<std::pair<int, Injection>> pictures;
    // Every middle vertical blank that decides a frame ends in one of these:
    // shown (a picture above), late (its picture came after the blank) or
    // not ready (none came). Unpaced, a picture that was ready before its
    // blank and still not shown is counted apart: a fault, not the clock.
    int decided = 0, late = 0, notReady = 0, readyNotShown = 0;
    std::string missed; // "frame F: late|not ready (reason)" lines
    std::string events;
};

inline Result run(const Options& o) {
    Result r;
    figPresentResetForTest({nullptr, false, &r.events});
    GsHooks hooks{};
    hooks.onGifPacket = livePacket;
    setGsHooks(hooks);
    resetVu1ForTest();
    {
        std::lock_guard<std::mutex> g(Recorder::mutex);
        Recorder::injections.clear();
        Recorder::open = false;
    }
    if (!prepareVu1(0)) {
        r.error = "the VU1 engine did not start";
        return r;
    }
    auto runtime = std::make_unique<PS2Runtime>();
    if (!runtime->memory().initialize(PS2Memory::rdramSize) || !runtime->syncCoreSubsystems()) {
        r.error = "no runtime";
        return r;
    }
    runtime->memory().setGifBatcher(nullptr);
    installVu1(*runtime);
    if (!o.paced) {
        // Unpaced, the chain checks pictures, not timing: a helper that is
        // slow to start on a loaded machine must not make a frame late.
        figShadowForTest().setClaimWindowForTest(120'000'000'000ull);
        setEngine2PairWaitForTest(120'000'000'000ull);
        // Nor may a replay that a sanitizer or a busy machine slows down
        // end engine2's part.
        setEngine2WatchdogsForTest(120'000'000'000ull, 120'000'000'000ull);
    }

    std::uint64_t regs[0x2000 / 8] = {};
    std::uint64_t flips = 0;
    std::uint64_t shown = kBuffers[0];
    const auto vsyncPeriod = std::chrono::nanoseconds(16666667);
    auto next = std::chrono::steady_clock::now();
    auto vsync = [&](std::uint64_t base) {
        if (o.paced) {
            next += vsyncPeriod;
            std::this_thread::sleep_until(next);
        }
        if (base != shown)
            flips += 1;
        shown = base;
        regs[0] = 1;
        regs[0x70 / 8] = base;
        vu1OnVsync(1, base, 0);
        figPresentOnVsync(kOps, regs, 0);
    };
    std::vector<std::uint64_t> flipsAtSend;
    vsync(kBuffers[0]);
    for (int k = 0; k < o.sends && r.error.empty(); ++k) {
        if (!o.paced) {
            // A send arriving before the helper took the last job displaces
            // it (its pair is never made): unpaced, the helper gets each job.
            FigHelperWorker* helper = figShadowForTest().helper();
            waitFor([helper] {
                return helper == nullptr || helper->pendingJobs() <= 0 || helper->failed();
            });
        }
        const std::uint64_t back = kBuffers[(k + 1) % 2];
        figPresentOnGifPacket(3, adPacket(0x4C, back).data(), 32);
        for (int i = 1; i < 22; ++i)
            figPresentOnGifPacket(3, adPacket(0x47, 0x30000 + i).data(), 32);
        flipsAtSend.push_back(flips);
        std::vector<std::uint8_t> send = demoFigureSend(float(k % DEMO_FIG_FRAMES));
        if (!callVif1SendHook(runtime->memory(), send)) {
            r.error = "the send was not taken";
            break;
        }
        if (!o.paced) {
            // The previous send's in-between is drawn once this send exists:
            // wait for its picture or for a drawer's word that none comes.
            if (k >= 1) {
                const std::uint64_t frame = flipsAtSend[k - 1];
                waitFor([frame] {
                    const char reason = figPresentReasonForTest(frame);
                    return figPresentReadyForTest(frame) || (reason != 0 && reason != 'L');
                });
            }
            if (!waitFor([] { return vu1WorkerIdle(); }))
                r.error = "the worker did not finish send " + std::to_string(k);
        }
        vsync(back); // the flip
        std::size_t before;
        {
            std::lock_guard<std::mutex> g(Recorder::mutex);
            before = Recorder::injections.size();
        }
        // The frame this middle blank decides, once two flips in a row kept
        // two blanks each.
        const bool decides = k >= 1;
        const std::uint64_t frame = flips - 2;
        const bool readyBefore = decides && figPresentReadyForTest(frame);
        vsync(back); // the middle
        std::lock_guard<std::mutex> g(Recorder::mutex);
        if (Recorder::injections.size() != before) {
            int from = -1;
            for (int j = 0; j < k; ++j)
                if (flipsAtSend[j] + 2 == flips) {
                    from = j;
                    break;
                }
            r.pictures.emplace_back(from, Recorder::injections.back());
        } else if (decides) {
            const char reason = figPresentReasonForTest(frame);
            const std::string why =
                " (" + (reason == 0 ? std::string("no word") : std::string(1, reason)) + ")\n";
            if (readyBefore && !o.paced) {
                r.readyNotShown += 1;
                r.missed += "frame " + std::to_string(frame) + ": ready, not shown" + why;
            } else if (figPresentReadyForTest(frame)) {
                r.late += 1;
                r.missed += "frame " + std::to_string(frame) + ": late" + why;
            } else {
                r.notReady += 1;
                r.missed += "frame " + std::to_string(frame) + ": not ready" + why;
            }
        }
        r.decided += decides ? 1 : 0;
    }
    shutdownVu1();
    runtime.reset();
    setGsHooks(GsHooks{});
    resetVu1ForTest();
    return r;
}

} // namespace fig_chain
