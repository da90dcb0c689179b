// Smooth 60 through its whole chain on the host: the demo figure's 30 fps
// sends go to the VU1 engine as the game makes them, with delay mode, the
// figure helper, the null sink and figure present on, and a recorder in
// place of the GS hand-over. The picture injected at each middle vertical
// blank must be the demo's own 60 fps send of that moment, replayed from the
// state the live run had before it. The chain runs once with the VU1 worker
// drawing the in-betweens and once with engine2, whose pictures must equal
// the worker's bit for bit. Both run in child processes: the options are
// read once a process.

#include "fig_present_testing.h"
#include "vu1_engine_testing.h"

#include "child_run.h"
#include "file_contents.h"
#include "temp_folder.h"
#include "veskar2/fig_present.h"
#include "veskar2/vu1/kick_capture.h"
#include "veskar2/vu1_engine.h"
#include "vif_streams.h"

#include "qnvu/Qnvu.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/gif.h"
#include "runtime/memory/ps2_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_figure_data.h"

namespace {

using namespace veskar2;

constexpr int kSends = 10;
constexpr std::uint64_t kBuffers[2] = {0, 70};

std::vector<std::uint8_t> demoFigureSend(float phase) {
    std::vector<std::uint8_t> bytes(DEMO_FIG_WORDS * 4);
    demo_fig_words(reinterpret_cast<unsigned int*>(bytes.data()), phase);
    return bytes;
}

// A PATH3 A+D packet of one register write.
std::vector<std::uint8_t> adPacket(std::uint8_t reg, std::uint64_t value) {
    std::vector<std::uint8_t> p(32, 0);
    const std::uint64_t tag = 1ull | (1ull << 15) | (1ull << 60);
    std::memcpy(p.data(), &tag, 8);
    p[8] = 0x0E;
    std::memcpy(p.data() + 16, &value, 8);
    p[24] = reg;
    return p;
}

struct Injection {
    std::uint64_t flips = 0;
    std::vector<vu1_test::Packet> packets; // path 1 and 2 only: the picture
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
constexpr FigPresentOps kOps{Recorder::send, Recorder::present, Recorder::workerIdle,
                             Recorder::packetsSincePresent, Recorder::realFramePresented};

// The GS hand-over's part of the live packets: figure present sees each.
void livePacket(std::uint64_t, std::uint8_t path, const std::uint8_t* packet, std::uint32_t n) {
    figPresentOnGifPacket(path, packet, n);
}

bool waitFor(const std::function<bool()>& done, int ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void writePackets(std::ostream& out, const std::vector<vu1_test::Packet>& packets) {
    for (const vu1_test::Packet& p : packets) {
        const std::uint32_t head[2] = {static_cast<std::uint32_t>(p.kind),
                                       static_cast<std::uint32_t>(p.bytes.size())};
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        out.write(reinterpret_cast<const char*>(p.bytes.data()),
                  static_cast<std::streamsize>(p.bytes.size()));
    }
}

std::int32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The chain itself, in the child: the sends, set-ups and vertical blanks of
// a game flipping two buffers at 30 fps. Writes the pictures it saw to
// VX_CHAIN_OUT and checks each against the 60 fps send.
TEST(FigureChainChild, DISABLED_Run) {
    const char* outPath = std::getenv("VX_CHAIN_OUT");
    ASSERT_NE(outPath, nullptr);
    std::string events;
    figPresentResetForTest({nullptr, false, &events});
    GsHooks hooks{};
    hooks.onGifPacket = livePacket;
    setGsHooks(hooks);
    resetVu1ForTest();
    ASSERT_TRUE(prepareVu1(0));
    auto runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory().initialize(PS2Memory::rdramSize));
    ASSERT_TRUE(runtime->syncCoreSubsystems());
    runtime->memory().setGifBatcher(nullptr);
    installVu1(*runtime);

    std::uint64_t regs[0x2000 / 8] = {};
    std::uint64_t flips = 0;
    std::uint64_t shown = kBuffers[0];
    auto vsync = [&](std::uint64_t base) {
        if (base != shown)
            flips += 1;
        shown = base;
        regs[0] = 1;
        regs[0x70 / 8] = base;
        vu1OnVsync(1, base, 0);
        figPresentOnVsync(kOps, regs, 0);
    };
    // Which 30 fps send each middle vertical blank's picture is the
    // in-between of, by the flips seen when it was sent.
    std::vector<std::uint64_t> flipsAtSend;
    std::vector<std::pair<int, Injection>> checked;
    vsync(kBuffers[0]);
    for (int k = 0; k < kSends; ++k) {
        const std::uint64_t back = kBuffers[(k + 1) % 2];
        figPresentOnGifPacket(3, adPacket(0x4C, back).data(), 32);
        for (int i = 1; i < 22; ++i)
            figPresentOnGifPacket(3, adPacket(0x47, 0x30000 + i).data(), 32);
        flipsAtSend.push_back(flips);
        std::vector<std::uint8_t> send = demoFigureSend(float(k));
        ASSERT_TRUE(callVif1SendHook(runtime->memory(), send));
        // The previous send's in-between is drawn once this send exists.
        if (k >= 1) {
            ASSERT_TRUE(waitFor([&] { return figPresentReadyForTest(flipsAtSend[k - 1]); }))
                << "no picture for the in-between of send " << k - 1;
        }
        ASSERT_TRUE(waitFor([] { return vu1WorkerIdle(); }));
        vsync(back); // the flip
        const std::size_t before = Recorder::injections.size();
        vsync(back); // the middle
        if (Recorder::injections.size() != before) {
            const Injection& got = Recorder::injections.back();
            int from = -1;
            for (int j = 0; j < k; ++j)
                if (flipsAtSend[j] + 2 == flips) {
                    from = j;
                    break;
                }
            checked.emplace_back(from, got);
        }
    }
    testing::internal::CaptureStderr();
    shutdownVu1();
    const std::string report = testing::internal::GetCapturedStderr();
    runtime.reset();
    setGsHooks(GsHooks{});
    resetVu1ForTest();
    EXPECT_EQ(report.find("[engine2] fallback"), std::string::npos) << report;

    // Every frame from the second on shows its in-between.
    EXPECT_EQ(checked.size(), std::size_t(kSends - 1)) << events;

    // The 60 fps sends replayed on qnvu's interpreter from the state the
    // live run had before the earlier send.
    KickCapture capture;
    QnvuConfig config;
    config.vu1Recompiler = 0;
    config.vu0Recompiler = 0;
    config.sink = KickCapture::collectSink;
    config.sinkContext = &capture;
    std::string error;
    ASSERT_TRUE(qnvuInit(config, &error)) << error;
    capture.dataMemory = qnvuVu1DataMemory();
    capture.microMemory = qnvuVu1MicroMemory();
    capture.timing = 0;
    std::memset(qnvuVu1DataMemory(), 0, kVu1MemoryBytes);
    std::memset(qnvuVu1MicroMemory(), 0, kVu1MemoryBytes);
    Vu1State empty;
    capture.saveState(empty);
    auto replay = [&](const Vu1State& from, const std::vector<std::uint8_t>& send) {
        EXPECT_TRUE(capture.loadState(from));
        capture.clear();
        EXPECT_TRUE(capture.replaySend(send.data(), static_cast<std::uint32_t>(send.size())));
        return vu1_test::capturedPackets(capture);
    };
    std::ofstream out(outPath, std::ios::binary);
    for (const auto& [from, got] : checked) {
        SCOPED_TRACE("the in-between after send " + std::to_string(from));
        ASSERT_GE(from, 0) << "a picture of no send";
        Vu1State before = empty;
        if (from > 0) {
            replay(empty, demoFigureSend(float(from - 1)));
            capture.saveState(before);
        }
        const std::vector<vu1_test::Packet> want =
            replay(before, demoFigureSend(float(from) + 0.5f));
        ASSERT_EQ(got.packets.size(), want.size());
        int far = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const std::vector<std::uint8_t>& g = got.packets[i].bytes;
            const std::vector<std::uint8_t>& w = want[i].bytes;
            ASSERT_EQ(got.packets[i].kind, want[i].kind);
            ASSERT_EQ(g.size(), 16u + DEMO_FIG_VERTICES * 32u);
            ASSERT_EQ(w.size(), g.size());
            far += std::memcmp(g.data(), w.data(), 16) != 0;
            for (std::size_t v = 0; v < DEMO_FIG_VERTICES; ++v) {
                const std::size_t colour = 16 + v * 32, xyz = colour + 16;
                far += std::memcmp(g.data() + colour, w.data() + colour, 16) != 0;
                // 12.4 fixed point: one unit is 1/16 pixel.
                far += std::abs(word(g, xyz) - word(w, xyz)) > 1;
                far += std::abs(word(g, xyz + 4) - word(w, xyz + 4)) > 1;
                far += std::memcmp(g.data() + xyz + 8, w.data() + xyz + 8, 8) != 0;
            }
        }
        EXPECT_EQ(far, 0) << "words off the 60 fps send's";
        writePackets(out, got.packets);
    }
    std::printf("[chain] pictures %zu\n", checked.size());
}

TEST(FigureChain, TheInBetweenAtEachMiddleVsyncIsTheSixtyFpsFrameWithEitherDrawer) {
    vxtest::TempFolder folder;
    const std::string common =
        "-u VX_FIG_EVENTS VX_FIG_INTERP=replay-shadow PLEXO_VU1_THREAD=1 VX_FIG_SHADOW_EVERY=1 "
        "VX_FIG_SHADOW_DELAY=1 VX_FIG_HELPER=1 VX_FIG_NULLSINK=1 VX_FIG_PRESENT=1 ";
    std::string pictures[2];
    for (int engine2 = 0; engine2 < 2; ++engine2) {
        SCOPED_TRACE(engine2 != 0 ? "engine2 draws" : "the VU1 worker draws");
        const std::string path = (folder.path() / ("pictures" + std::to_string(engine2))).string();
        const ChildResult child = runChildTest(
            "FigureChainChild.DISABLED_Run",
            common + "VX_FIG_ENGINE2=" + std::to_string(engine2) + " VX_CHAIN_OUT='" + path + "'");
        ASSERT_EQ(child.status, 0) << child.output;
        EXPECT_NE(child.output.find("[chain] pictures " + std::to_string(kSends - 1)),
                  std::string::npos)
            << child.output;
        if (engine2 != 0) {
            EXPECT_NE(child.output.find("[engine2] on: "), std::string::npos) << child.output;
        }
        pictures[engine2] = vxtest::readFile(path);
        EXPECT_FALSE(pictures[engine2].empty());
    }
    EXPECT_TRUE(pictures[0] == pictures[1]) << "engine2's pictures differ from the worker's";
}

} // namespace
