// The front's API, host services, vsync handling and picture queue with the
// GS core on the tests' CPU device and the null renderer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_gs_device.h"
#include "fresh_process.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSHost.h"
#include "platform/log.h"
#include "qngs/front_parts.h"
#include "qngs/hud.h"
#include "qngs/qngs.h"
#include "temp_folder.h"

using OrvexGs::GSDevice;
using OrvexGs::GSTexture;

namespace {

// Number of coming Vulkan device creations that fail; makeDevice counts it down, so a later open
// succeeds without a reset.
std::atomic<int> g_failDevices{0};
std::atomic<bool> g_reportOnCreate{false};

// Stands in for the GS core's device creation. The error is reported before the failure is
// decided, so a test can have a report together with a failed open.
GSDevice* makeDevice(GSDevice::GraphicsApi api) {
    if (api != GSDevice::GraphicsApi::Vulkan) {
        return nullptr;
    }
    if (g_reportOnCreate.load()) {
        qngsReportError("Device", "no adapter");
    }
    if (g_failDevices.load() > 0) {
        --g_failDevices;
        return nullptr;
    }
    return new vxtest::FakeGSDevice();
}

// One observer call, that is, one piece of a transfer after the front has cut it and clamped its
// path.
struct GifPiece {
    int path;
    std::uint32_t quadwords;
    bool last;
};
std::mutex g_piecesLock;
std::vector<GifPiece> g_pieces;
std::atomic<bool> g_holdGsThread{false};
// Set by the GS thread once it is spinning in observeGif, and not cleared there. A test must clear
// it before raising g_holdGsThread, or it may see the value of an earlier hold.
std::atomic<bool> g_gsThreadHeld{false};
// Work the GS thread runs for a test when it meets a GIF piece of path 2
// with the marker quadword count 7.
void (*g_onGsThread)() = nullptr;

// Runs on the GS thread for each piece: notes it, runs a test's work on the marker, then spins
// while a test holds the thread. The list's lock is released before the hold, so a test can read
// the pieces meanwhile.
void observeGif(int path, std::uint32_t quadwords, bool last, const std::uint8_t*) {
    {
        std::lock_guard<std::mutex> guard(g_piecesLock);
        g_pieces.push_back({path, quadwords, last});
    }
    if (path == 2 && quadwords == 7 && g_onGsThread != nullptr) {
        g_onGsThread();
    }
    while (g_holdGsThread.load()) {
        g_gsThreadHeld.store(true);
        std::this_thread::yield();
    }
}

// Runs fn on the GS thread and returns when it has run.
void onGsThread(void (*fn)()) {
    // A plain pointer is enough because the queue gives the order: it is set before the marker is
    // queued and cleared after the readback has returned. Clearing it sooner could let the GS
    // thread find null and skip the work.
    g_onGsThread = fn;
    static const std::uint8_t marker[7 * 16] = {};
    qngs_gif_transfer(2, marker, 7);
    std::vector<std::uint8_t> pixels;
    int w = 0;
    int h = 0;
    qngs_read_frame(pixels, w, h, 0, 0); // queued after the transfer: a barrier
    g_onGsThread = nullptr;
}

// Returns when the GS thread has worked through what this caller queued before. The result is
// ignored, since the readback also serves as a barrier when there is no picture to return.
void barrier() {
    std::vector<std::uint8_t> pixels;
    int w = 0;
    int h = 0;
    qngs_read_frame(pixels, w, h, 0, 0);
}

std::mutex g_logLock;
std::vector<std::pair<int, std::string>> g_log;
// The lock lets lines arrive from the GS thread as well as from the test's own thread.
void captureLog(int level, const char* text) {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.emplace_back(level, text);
}

// Gives each test a front on the fake device and the null renderer, with its own folders and
// register block. The front, the hooks and the globals above belong to the process, so SetUp
// resets them and TearDown undoes them. The front itself starts closed; a test calls open() after
// any change to config.
class QngsFront : public testing::Test {
protected:
    void SetUp() override {
        OrvexGs::GSSetDeviceFactoryForTest(makeDevice);
        qngsSetRendererTypeForTest(static_cast<int>(OrvexGs::GSRendererType::Null));
        qngsSetGifObserverForTest(observeGif);
        g_failDevices = 0;
        g_reportOnCreate = false;
        g_pieces.clear();
        g_log.clear();
        // The open looks for this shader and fails without it; the null renderer gets by with a
        // file that holds just a comment.
        std::filesystem::create_directories(folder.path() / "resources/shaders/vulkan");
        std::ofstream(folder.path() / "resources/shaders/vulkan/tfx.glsl") << "// tfx\n";
        config.resourcesDir = (folder.path() / "resources").string();
        config.cacheDir = (folder.path() / "cache").string();
        config.framesInFlight = 2;
        std::memset(regs, 0, sizeof regs);
    }
    void TearDown() override {
        // The hold must end before the close. If a failed assertion left the GS thread spinning,
        // qngs_close would wait for it without end.
        g_holdGsThread = false;
        // The front closes before the hooks are taken away, so the GS thread does not lose its
        // observer while still running. On a closed front the call just returns false.
        qngs_close();
        qngs_set_log_callback(nullptr);
        qngsSetGifObserverForTest(nullptr);
        qngsSetRendererTypeForTest(0);
        OrvexGs::GSSetDeviceFactoryForTest(nullptr);
        qngs_set_picture_queue(0, 0, 0);
    }
    bool open(std::string* error = nullptr) { return qngs_open(nullptr, config, regs, error); }

    vxtest::TempFolder folder;
    QngsConfig config;
    // The front keeps using this block while open, so TearDown has to close it before the fixture
    // goes. Tests also pass it as zeroed GIF data.
    alignas(16) std::uint8_t regs[0x2000];
};

} // namespace

TEST_F(QngsFront, OpenRefusalsAndClosedCalls) {
    std::string error;
    EXPECT_FALSE(qngs_open(nullptr, config, nullptr, &error));
    EXPECT_EQ(error, "privRegs must point to a 0x2000-byte register block");
    EXPECT_FALSE(qngs_is_open());

    // Closed: nothing is queued and every call answers at once.
    EXPECT_FALSE(qngs_close());
    EXPECT_TRUE(qngs_vsync(0, true, false));
    // The outputs start with contents and non-zero sizes, to show that a refused read empties
    // them.
    std::vector<std::uint8_t> pixels(5, 1);
    int w = 3;
    int h = 3;
    EXPECT_FALSE(qngs_read_frame(pixels, w, h, 0, 0));
    EXPECT_TRUE(pixels.empty());
    EXPECT_EQ(w, 0);
    // -2 means that there is no queue to read from, here because the front is closed; a queue with
    // no slots gives the same answer.
    EXPECT_EQ(qngs_read_picture(0, pixels, w, h), -2);
    qngs_gif_transfer(1, regs, 1);
    qngs_update_config(config);

    ASSERT_TRUE(open(&error)) << error;
    EXPECT_TRUE(qngs_is_open());
    // The text is cleared so that the next check cannot pass on an old message.
    error.clear();
    EXPECT_FALSE(open(&error));
    EXPECT_EQ(error, "qngs is already open");
    EXPECT_TRUE(qngs_is_open()) << "the running thread is untouched";
    pixels.assign(3, 1);
    EXPECT_FALSE(qngs_read_frame_scaled(pixels, w, h, 640, 0)) << "a bound below 1";
    EXPECT_TRUE(qngs_close());
    EXPECT_FALSE(qngs_is_open());
}

// The close before the process's end runs what was queued and has the
// device write its caches, but neither destroys the device nor waits for
// it; the front refuses to open again while the GS core is still there.
TEST_F(QngsFront, CloseForExitLeavesTheDeviceToTheProcessEnd) {
    std::string error;
    ASSERT_TRUE(open(&error)) << error;
    // No barrier follows: the close itself has to run this transfer.
    qngs_gif_transfer(1, regs, 1);
    ASSERT_TRUE(qngs_close_for_exit());
    EXPECT_FALSE(qngs_is_open());
    EXPECT_FALSE(qngs_close_for_exit());
    {
        std::lock_guard<std::mutex> guard(g_piecesLock);
        ASSERT_EQ(g_pieces.size(), 1u) << "the queued transfer ran first";
    }
    auto* device = dynamic_cast<vxtest::FakeGSDevice*>(OrvexGs::g_gs_device);
    ASSERT_NE(device, nullptr) << "the device is left open";
    ASSERT_NE(OrvexGs::g_gs_renderer, nullptr);
    // The fake device notes its calls by name; the caches must be written exactly once, although
    // the second close call above was refused.
    EXPECT_EQ(std::count(device->calls.begin(), device->calls.end(), "SaveCachesForProcessEnd"), 1);
    EXPECT_FALSE(open(&error));
    EXPECT_EQ(error, "the GS core is still open (closed for the process's end)");
    // This process goes on: the test ends the GS core itself.
    OrvexGs::GSclose();
    EXPECT_EQ(OrvexGs::g_gs_device, nullptr);
    // With the device gone, the same process can open the front again.
    ASSERT_TRUE(open(&error)) << error;
    EXPECT_TRUE(qngs_close());
}

TEST_F(QngsFront, MissingShaderFailsWithTheFullPathForEveryRenderer) {
    const std::string empty = (folder.path() / "empty").string();
    config.resourcesDir = empty;
    // The message names the Vulkan shader path whichever renderer is set, so one expected text
    // serves the whole loop.
    const std::string expected = "GS shaders not found (expected " + empty +
                                 "/shaders/vulkan/tfx.glsl). Call qngs_stage_resources() on the "
                                 "exe target or set QngsConfig::resourcesDir.";
    for (int renderer : {0, 2, 3}) {
        config.renderer = renderer;
        std::string error;
        EXPECT_FALSE(open(&error));
        EXPECT_EQ(error, expected) << renderer;
        EXPECT_FALSE(qngs_is_open());
    }
}

TEST_F(QngsFront, FailedOpenReturnsEveryReportedError) {
    // One open then meets two errors, the device's own report and the core's message about the
    // failed device. Both must come back in that order, joined by a line break.
    g_reportOnCreate = true;
    g_failDevices = 1;
    std::string error;
    EXPECT_FALSE(open(&error));
    EXPECT_EQ(error,
              "Device: no adapter\nError: Failed to create render device. This may be due to "
              "your GPU not supporting the chosen renderer (Null), or because your graphics "
              "drivers need to be updated.");
    g_reportOnCreate = false;
    // The single failure was used up by the first open, so this one gets a device.
    ASSERT_TRUE(open(&error)) << "the collector starts empty at each open";
}

TEST_F(QngsFront, GifTransfersAreCutAndTheirPathsClamped) {
    ASSERT_TRUE(open());
    std::vector<std::uint8_t> data(65537u * 16u, 0x11);
    // 65537 quadwords are cut into 65536 and 1, and just the second piece is marked last. Path 0
    // is raised to 1, and path 7 in the next call is lowered to 3.
    qngs_gif_transfer(0, data.data(), 65537);
    qngs_gif_transfer(7, data.data(), 3);
    // A null pointer or a count of zero queues nothing, so three pieces are seen in all.
    qngs_gif_transfer(2, nullptr, 3);
    qngs_gif_transfer(2, data.data(), 0);
    barrier();
    std::lock_guard<std::mutex> guard(g_piecesLock);
    ASSERT_EQ(g_pieces.size(), 3u);
    EXPECT_EQ(g_pieces[0].path, 1);
    EXPECT_EQ(g_pieces[0].quadwords, 65536u);
    EXPECT_FALSE(g_pieces[0].last);
    EXPECT_EQ(g_pieces[1].path, 1);
    EXPECT_EQ(g_pieces[1].quadwords, 1u);
    EXPECT_TRUE(g_pieces[1].last);
    EXPECT_EQ(g_pieces[2].path, 3);
    EXPECT_TRUE(g_pieces[2].last);
}

// With the GS thread held, vsyncs pile up: the limit refuses the one that
// finds more than framesInFlight queued; 0 counts as 1.
TEST_F(QngsFront, VsyncsBeyondTheLimitAreRefused) {
    for (int limit : {1, 0}) {
        SCOPED_TRACE(limit);
        config.framesInFlight = limit;
        ASSERT_TRUE(open());
        // The flag is cleared before the hold is raised; the transfer then brings the GS thread
        // into observeGif, and the loop waits until it spins there. From that point no queued
        // vsync can finish.
        g_gsThreadHeld = false;
        g_holdGsThread = true;
        qngs_gif_transfer(1, regs, 1);
        while (!g_gsThreadHeld.load()) {
            std::this_thread::yield();
        }
        // With limit 1 the first call finds 0 queued and the second finds 1, which is not more
        // than the limit. The third finds 2 and is refused, and the count stays at 2.
        EXPECT_TRUE(qngs_vsync(0, true, false));
        EXPECT_TRUE(qngs_vsync(1, true, false));
        EXPECT_FALSE(qngs_vsync(0, true, false));
        EXPECT_EQ(qngs_vsyncs_in_flight(), 2);
        // The hold has to end before the barrier, which waits for the held thread.
        g_holdGsThread = false;
        barrier();
        EXPECT_EQ(qngs_vsyncs_in_flight(), 0);
        EXPECT_TRUE(qngs_vsync(0, true, false)) << "room again once the GS thread has run";
        ASSERT_TRUE(qngs_close());
        EXPECT_EQ(qngs_vsyncs_in_flight(), 0) << "closed";
    }
}

namespace {

// Ends the test program when the scope is not left within kWatchdogMinutes:
// a deadlock then fails the test instead of hanging it.
constexpr int kWatchdogMinutes = 5;
class Watchdog {
public:
    explicit Watchdog(const char* what)
        : m_thread([this, what] {
              std::unique_lock<std::mutex> guard(m_lock);
              // The predicate covers both an early finish, with m_done set before the wait begins,
              // and spurious wake-ups.
              if (!m_finished.wait_for(guard, std::chrono::minutes(kWatchdogMinutes),
                                       [this] { return m_done; })) {
                  std::fprintf(stderr, "%s\n", what);
                  // _Exit runs no destructors or exit handlers, which might themselves wait for
                  // the stuck threads.
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            // Setting the flag under the lock keeps the notification from falling between the
            // thread's check of m_done and its sleep.
            std::lock_guard<std::mutex> guard(m_lock);
            m_done = true;
        }
        m_finished.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_finished;
    bool m_done = false;
    // Declared last, so the lock, the condition and the flag exist before the thread that uses
    // them starts.
    std::thread m_thread;
};

} // namespace

// Vsync callers released together while the GS thread is held: exactly as
// many pass as the limit lets be in flight, however they interleave.
TEST_F(QngsFront, RacingVsyncsPassTheLimitNoMoreThanItAllows) {
    config.framesInFlight = 1;
    ASSERT_TRUE(open());
    for (int round = 0; round < 40; ++round) {
        g_gsThreadHeld = false;
        g_holdGsThread = true;
        qngs_gif_transfer(1, regs, 1);
        while (!g_gsThreadHeld.load()) {
            std::this_thread::yield();
        }
        // The callers spin on this gate, so that thread start-up does not spread their calls out
        // and hide a race.
        std::atomic<bool> go{false};
        std::atomic<int> passed{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i) {
            callers.emplace_back([&] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                passed += qngs_vsync(0, true, false) ? 1 : 0;
            });
        }
        go = true;
        for (std::thread& t : callers) {
            t.join();
        }
        // Eight callers compete. Those that find 0 and 1 in flight pass and the other six are
        // refused; a separate check and increment could let a third one through.
        EXPECT_EQ(passed.load(), 2) << "round " << round << ": in flight 0 and 1 pass";
        g_holdGsThread = false;
        barrier();
    }
    ASSERT_TRUE(qngs_close());
}

// Producers, a reader and vsync and configuration callers running while
// the front closes: every call returns (the ones made after the close began
// as on a closed front), nothing is left waiting, and the front opens again.
// A deadlock fails the test through the watchdog instead of hanging it.
TEST_F(QngsFront, CallsRacingACloseReturnAndTheFrontReopens) {
    const Watchdog watchdog("calls racing qngs_close never returned");
    for (int run = 0; run < 3; ++run) {
        ASSERT_TRUE(open());
        std::atomic<bool> stop{false};
        // One counter for each thread: two producers, the reader, the vsync caller and the
        // configuration caller. They show the main thread that each one is still getting through
        // its calls.
        std::atomic<int> calls[5] = {};
        std::vector<std::thread> threads;
        alignas(16) static const std::uint8_t data[64 * 16] = {};
        for (int p = 0; p < 2; ++p) {
            threads.emplace_back([&, p] {
                while (!stop.load()) {
                    // Paths 1 and 2 with 64 quadwords, so the marker count 7 of onGsThread is not
                    // met.
                    qngs_gif_transfer(1 + p, data, 64);
                    ++calls[p];
                }
            });
        }
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::vector<std::uint8_t> pixels;
                int w = 0;
                int h = 0;
                qngs_read_frame(pixels, w, h, 0, 0);
                ++calls[2];
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                qngs_vsync(0, true, false);
                ++calls[3];
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                qngs_update_config(config);
                ++calls[4];
            }
        });
        // Close once every caller is under way.
        for (std::atomic<int>& c : calls) {
            while (c.load() < 20) {
                std::this_thread::yield();
            }
        }
        // The callers are not stopped first: the close has to release those waiting inside a call
        // and turn away the ones that follow.
        ASSERT_TRUE(qngs_close());
        EXPECT_FALSE(qngs_is_open());
        // A round of calls on the closed front, then the threads stop.
        int seen[5];
        for (int i = 0; i < 5; ++i) {
            seen[i] = calls[i].load();
        }
        for (int i = 0; i < 5; ++i) {
            // Two more calls are needed, not one. The first may have been under way, or returned
            // but not yet counted, when seen was read; the second surely began after the close.
            while (calls[i].load() < seen[i] + 2) {
                std::this_thread::yield();
            }
        }
        stop = true;
        for (std::thread& t : threads) {
            t.join();
        }
        // Non-empty buffer and sizes again, to show that the closed front resets them.
        std::vector<std::uint8_t> pixels(4);
        int w = 1;
        int h = 1;
        EXPECT_FALSE(qngs_read_frame(pixels, w, h, 0, 0));
        EXPECT_TRUE(pixels.empty() && w == 0 && h == 0);
        EXPECT_TRUE(qngs_vsync(0, true, false)) << "a closed front takes vsyncs";
        EXPECT_FALSE(qngs_close());
    }
    ASSERT_TRUE(open()) << "no lock is left held by a producer";
    barrier();
    ASSERT_TRUE(qngs_close());
}

TEST_F(QngsFront, RingPositionsStartFromZeroAfterAReopen) {
    ASSERT_TRUE(open());
    qngs_gif_transfer(1, regs, 4);
    barrier();
    // A lone readback leaves the position at 32, as checked below. The first session must get well
    // past that, so a position carried over the reopen could not pass for a fresh one.
    EXPECT_GT(qngsRingPublishedPositionForTest(), 80u);
    ASSERT_TRUE(qngs_close());
    ASSERT_TRUE(open());
    barrier();
    EXPECT_EQ(qngsRingPublishedPositionForTest(), 32u) << "one readback record from 0";
}

// The GS core's levels 1-3 reach the host as error, warning, information;
// an error after the shell's 200 information lines still shows, also when
// it comes through the host's error report.
TEST_F(QngsFront, GsCoreLevelsReachTheHostCallback) {
    qngs_set_log_callback(captureLog);
    ASSERT_TRUE(open());
    // 300 lines go well past the 200 of the shell's limit, so the last of them and the later error
    // show that the host callback is not cut off with it.
    for (int i = 0; i < 300; ++i) {
        logInfo("line %d", i);
    }
    logWarning("odd");
    logError("late error");
    qngsReportError("Error", "reported");
    std::lock_guard<std::mutex> guard(g_logLock);
    // Finds the level of the first line with exactly this text, or -1 when the line never came.
    // The caller must hold g_logLock, because captureLog may add lines from another thread.
    auto levelOf = [](const std::string& text) {
        for (const auto& [level, line] : g_log) {
            if (line == text) {
                return level;
            }
        }
        return -1;
    };
    // The host counts the other way from the core: 2 is information, 1 a warning and 0 an error.
    EXPECT_EQ(levelOf("line 299"), 2);
    EXPECT_EQ(levelOf("odd"), 1);
    EXPECT_EQ(levelOf("late error"), 0);
    EXPECT_EQ(levelOf("Error: reported"), 0);
}

TEST_F(QngsFront, HostServices) {
    // The error collector belongs to the process, so text from an earlier test is cleared first.
    qngsErrorsClear();
    qngsReportError("A", "one");
    qngsReportErrorFormatted("B", "%d %s", 2, "two");
    EXPECT_EQ(qngsErrorsText(), "A: one\nB: 2 two");
    qngsErrorsClear();
    EXPECT_EQ(qngsErrorsText(), "");
    // Setting lookups answer with the caller's default, and a null default becomes an empty
    // string.
    EXPECT_EQ(qngsHostGetStringSetting("s", "k", nullptr), "");
    EXPECT_EQ(qngsHostGetStringSetting("s", "k", "x"), "x");
    EXPECT_TRUE(qngsHostGetBoolSetting("s", "k", true));
    EXPECT_FALSE(qngsHostIsFullscreen());
    const std::int32_t generation = qngsWindowGeneration();
    const auto window = qngsHostAcquireRenderWindow(false);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->type, 0u);
    EXPECT_EQ(window->surfaceWidth, 0);
    EXPECT_EQ(window->surfaceHeight, 0);
    EXPECT_EQ(window->surfaceScale, 1.0f);
    EXPECT_EQ(qngsWindowGeneration(), generation);
    // Asking with true raises the window generation by one, while the call with false above left
    // it alone.
    qngsHostAcquireRenderWindow(true);
    EXPECT_EQ(qngsWindowGeneration(), generation + 1);
}

// The folders come from the program's folder, not the current one.
TEST_F(QngsFront, FoldersBesideTheProgramFromAnyCurrentFolder) {
    const std::filesystem::path before = std::filesystem::current_path();
    // The current folder is moved elsewhere, so a path built from it would differ from the
    // expected one. It is restored before the checks, so a failed one cannot leave the process in
    // a temporary folder.
    std::filesystem::current_path(folder.path());
    // A default configuration, because the fixture's own names its folders and would hide the
    // defaults.
    QngsConfig c;
    c.hdTextures = true;
    const std::string program = (folder.path() / "program").string();
    qngsSetupFolders(c, program);
    std::filesystem::current_path(before);
    EXPECT_EQ(qngsFolders().resources, program + "/resources");
    EXPECT_EQ(qngsFolders().cache, program + "/cache");
    EXPECT_EQ(qngsFolders().textures, program + "/textures");
    EXPECT_EQ(qngsFolders().maps, program + "/textures/SLUS-29713/maps");
    EXPECT_EQ(OrvexGs::GSResourcesFolder(), program + "/resources");
    EXPECT_TRUE(std::filesystem::is_directory(program + "/textures"));
    EXPECT_TRUE(std::filesystem::is_directory(program + "/cache"));

    // The second setup must replace the first one's results: the maps path becomes empty again,
    // and an explicit resources folder wins over the program's.
    c.hdTextures = false;
    c.disableShaderCache = true;
    c.resourcesDir = "/r";
    const std::string other = (folder.path() / "other").string();
    qngsSetupFolders(c, other);
    EXPECT_EQ(qngsFolders().resources, "/r");
    EXPECT_EQ(qngsFolders().maps, "");
    EXPECT_FALSE(std::filesystem::exists(other + "/cache")) << "no cache folder without a cache";

    // The running program's own folder by default.
    qngsSetupFolders(QngsConfig{});
    // On Linux /proc/self/exe links to the running program; resolving it gives the folder that the
    // default should use.
    const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    EXPECT_EQ(qngsFolders().resources, self + "/resources");
}

// Two changes between vsyncs purge once; no change, no purge.
TEST_F(QngsFront, HudChangesPurgeOncePerChange) {
    ASSERT_TRUE(open());
    testing::internal::CaptureStderr();
    // Two style changes before one vsync: the purge happens at the vsync and names the last value,
    // so style 1 never shows in the log.
    qnIconsSetStyle(1);
    qnIconsSetStyle(2);
    qnFontSetSharp(true);
    ASSERT_TRUE(qngs_vsync(0, true, false));
    barrier();
    // A vsync without a change; a purge repeated here would raise the counts below to 2.
    ASSERT_TRUE(qngs_vsync(1, true, false));
    barrier();
    qnHudSetMode(1);
    ASSERT_TRUE(qngs_vsync(0, true, false));
    barrier();
    // Read after a barrier, since the purge lines come from work that the vsync queued.
    const std::string text = testing::internal::GetCapturedStderr();
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("[icons] style 2, texture cache purged\n"), 1u) << text;
    EXPECT_EQ(count("[icons] style"), 1u);
    EXPECT_EQ(count("[font] sharp 1, texture cache purged\n"), 1u);
    EXPECT_EQ(count("[hud] mode 1, texture cache purged\n"), 1u);
    // The HUD settings outlive the front, so they are put back for the tests that follow.
    qnIconsSetStyle(0);
    qnFontSetSharp(false);
    qnHudSetMode(0);
}

TEST_F(QngsFront, PictureQueueConfigurationClamps) {
    std::uint32_t s = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    // Each value is clamped on its own: 300 slots to 255, width 0 to 1, height 5000000 to 0xFFFFF,
    // which is 1048575.
    qngs_set_picture_queue(300, 0, 5000000);
    qngsPictureQueueConfiguration(s, w, h);
    EXPECT_EQ(s, 255u);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(h, 0xFFFFFu);
    // With zero slots the queue is off and the size reads as 0 too, whatever was passed. A
    // negative slot count is taken as zero.
    qngs_set_picture_queue(0, 640, 480);
    qngsPictureQueueConfiguration(s, w, h);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
    qngs_set_picture_queue(-4, 640, 480);
    qngsPictureQueueConfiguration(s, w, h);
    EXPECT_EQ(s, 0u);
}

TEST_F(QngsFront, PictureQueueKeepsTheLastSlotsVsyncs) {
    ASSERT_TRUE(open());
    qngs_set_picture_queue(4, 8, 8);
    std::int64_t first = 0;
    std::int64_t next = 0;
    qngs_picture_queue_state(first, next);
    EXPECT_EQ(first, -1) << "not applied before a vsync";
    // The number that the next vsync will get, and so the id of its picture. The ten vsyncs below
    // become base to base + 9.
    const auto base = static_cast<std::int64_t>(qngsVsyncNumber());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(qngs_vsync(0, true, false));
        // Running each vsync before the next is queued keeps the count in flight below the limit,
        // so none is refused.
        barrier();
    }
    qngs_picture_queue_state(first, next);
    // first is the vsync at which this setup took effect, not the oldest picture still held; next
    // is one past the newest.
    EXPECT_EQ(first, base);
    EXPECT_EQ(next, base + 10);
    std::uint64_t captured = 0;
    std::uint64_t overwrittenBefore = 0;
    // The counts are compared with this earlier reading rather than with zero.
    qngs_picture_queue_counts(captured, overwrittenBefore);
    std::vector<std::uint8_t> pixels;
    int w = 0;
    int h = 0;
    // Four slots after ten vsyncs hold the last four pictures, ids 6 to 9 from base.
    for (int id = 6; id <= 9; ++id) {
        EXPECT_EQ(qngs_read_picture(base + id, pixels, w, h), 1) << id;
        EXPECT_EQ(w, 8);
        EXPECT_EQ(h, 8);
        ASSERT_EQ(pixels.size(), 8u * 8u * 4u);
    }
    // Picture 5 was made under this setup but its slot has been used again, hence -1. Picture 10
    // does not exist yet, hence 0.
    EXPECT_EQ(qngs_read_picture(base + 5, pixels, w, h), -1);
    EXPECT_TRUE(pixels.empty());
    EXPECT_EQ(qngs_read_picture(base + 10, pixels, w, h), 0);
    std::uint64_t overwritten = 0;
    qngs_picture_queue_counts(captured, overwritten);
    // Just the read that returned -1 counts as overwritten; the four good reads and the one that
    // came too early do not.
    EXPECT_EQ(overwritten, overwrittenBefore + 1);

    // A new size: first is -1 until the next vsync, then that vsync.
    qngs_set_picture_queue(2, 16, 16);
    qngs_picture_queue_state(first, next);
    EXPECT_EQ(first, -1);
    ASSERT_TRUE(qngs_vsync(0, true, false));
    barrier();
    qngs_picture_queue_state(first, next);
    EXPECT_EQ(first, base + 10);
    // The old picture gives 0 and not -1: ids before first are treated as never made in this
    // queue.
    EXPECT_EQ(qngs_read_picture(base + 9, pixels, w, h), 0) << "made before the change";

    qngs_set_picture_queue(0, 0, 0);
    EXPECT_EQ(qngs_read_picture(base + 10, pixels, w, h), -2);
}

namespace {

constexpr int kPatternW = 6;
constexpr int kPatternH = 4;
// Made, shown and returned to the pool on the GS thread; it must be removed before the device
// closes.
GSTexture* g_pattern = nullptr;

std::uint8_t patternByte(std::size_t i) {
    // The factor 37 is odd, so values repeat only after 256 steps and the 6 x 4 x 4 = 96 bytes all
    // differ. A swapped row, pixel or channel therefore shows. Byte 7 is 270, stored as 14.
    return static_cast<std::uint8_t>(i * 37u + 11u);
}

void installPattern() {
    GSDevice* device = OrvexGs::g_gs_device;
    g_pattern =
        device->CreateRenderTarget(kPatternW, kPatternH, GSTexture::Format::Rgba8, false, false);
    std::vector<std::uint8_t> bytes(kPatternW * kPatternH * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = patternByte(i);
    }
    g_pattern->Update({0, 0, kPatternW, kPatternH}, bytes.data(), kPatternW * 4, 0);
    // The readback takes the device's current texture, so the pattern can be read without a vsync.
    device->SetCurrent(g_pattern);
}

// The GS core's vsync has merged its (empty) circuits: show the pattern in
// their place before the capture.
void showPatternAtVsync(std::uint64_t) {
    OrvexGs::g_gs_device->SetCurrent(g_pattern);
}

void removePattern() {
    // The device lets go of the texture before the pool gets it back, so that it does not keep
    // pointing at one handed out again.
    OrvexGs::g_gs_device->SetCurrent(nullptr);
    OrvexGs::g_gs_device->ReturnToPool(g_pattern);
    g_pattern = nullptr;
}

} // namespace

TEST_F(QngsFront, ReadbackOfAKnownPicture) {
    ASSERT_TRUE(open());
    std::vector<std::uint8_t> pixels;
    int w = 0;
    int h = 0;
    // An open front can still have no picture; that read fails and leaves the size at 0.
    EXPECT_FALSE(qngs_read_frame(pixels, w, h, 0, 0)) << "nothing presented yet";
    EXPECT_EQ(w, 0);
    onGsThread(installPattern);
    std::vector<std::uint8_t> expected(kPatternW * kPatternH * 4);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = patternByte(i);
    }
    ASSERT_TRUE(qngs_read_frame(pixels, w, h, 0, 0));
    EXPECT_EQ(w, kPatternW);
    EXPECT_EQ(h, kPatternH);
    EXPECT_EQ(pixels, expected);

    ASSERT_TRUE(qngs_read_frame_scaled(pixels, w, h, 100, 100));
    EXPECT_EQ(w, kPatternW) << "never enlarged";
    EXPECT_EQ(h, kPatternH);
    EXPECT_EQ(pixels, expected);
    // Half the size each way. Only the dimensions are checked, so the test does not depend on the
    // scaling filter.
    ASSERT_TRUE(qngs_read_frame_scaled(pixels, w, h, 3, 2));
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(pixels.size(), 3u * 2u * 4u);

    // The slots have the pattern's own size, so the captured bytes can be compared exactly.
    qngs_set_picture_queue(2, kPatternW, kPatternH);
    qngsSetVsyncObserverForTest(showPatternAtVsync);
    ASSERT_TRUE(qngs_vsync(0, true, false));
    barrier();
    // Removed after the barrier, when the GS thread has already called it for the vsync above.
    qngsSetVsyncObserverForTest(nullptr);
    std::int64_t first = 0;
    std::int64_t next = 0;
    qngs_picture_queue_state(first, next);
    ASSERT_EQ(qngs_read_picture(first, pixels, w, h), 1);
    EXPECT_EQ(pixels, expected) << "the slot holds the picture of its vsync";
    EXPECT_EQ(qngs_read_picture(-1, pixels, w, h), 0) << "no picture has a negative id";
    EXPECT_TRUE(pixels.empty());
    EXPECT_EQ(w, 0);
    // Runs while the front is still open, because it needs the GS thread and its device.
    onGsThread(removePattern);
}

namespace {

std::atomic<int> g_smaaRuns{0};
// Counts the run and reports success without touching the textures; the test asks only whether the
// pass was called.
bool countingSmaa(GSDevice*, GSTexture*, GSTexture*, const QngsSmaaSettings&) {
    g_smaaRuns.fetch_add(1);
    return true;
}
std::atomic<bool> g_hasOverride{false};
// The device is asked on its own thread, and the atomic carries the answer back to the test.
void noteOverride() {
    g_hasOverride = OrvexGs::g_gs_device->HasFXAAOverride();
}
void runFxaaStep() {
    GSDevice* device = OrvexGs::g_gs_device;
    GSTexture* a = device->CreateRenderTarget(8, 8, GSTexture::Format::Rgba8, false, false);
    GSTexture* b = device->CreateRenderTarget(8, 8, GSTexture::Format::Rgba8, false, false);
    // Nothing was drawn into the source, so it is marked as written by hand before the step reads
    // it.
    a->SetState(GSTexture::State::Written);
    device->InvokeFXAA(a, b);
    device->ReturnToPool(a);
    device->ReturnToPool(b);
}

} // namespace

// The SMAA pass takes the device's FXAA step through the GS core's override,
// after the open and again after every configuration change; without the
// pass nothing is replaced.
TEST_F(QngsFront, SmaaTakesTheFxaaStep) {
    // Asking for SMAA is not enough: as long as no runner is set, the FXAA step stays the device's
    // own.
    config.smaa = true;
    ASSERT_TRUE(open());
    onGsThread(noteOverride);
    EXPECT_FALSE(g_hasOverride.load()) << "no SMAA pass on this device";
    ASSERT_TRUE(qngs_close());

    // The runner is set while the front is closed, so the next open finds it.
    qngsSetSmaaRunner(countingSmaa);
    g_smaaRuns = 0;
    ASSERT_TRUE(open());
    onGsThread(noteOverride);
    EXPECT_TRUE(g_hasOverride.load());
    onGsThread(runFxaaStep);
    EXPECT_EQ(g_smaaRuns.load(), 1);
    config.upscale = 2;
    qngs_update_config(config);
    // Queued after the configuration change, so it sees the device as the change left it.
    onGsThread(noteOverride);
    EXPECT_TRUE(g_hasOverride.load()) << "installed again after the change";
    EXPECT_EQ(OrvexGs::GSConfig.upscaleMultiplier, 2.0f);
    EXPECT_TRUE(OrvexGs::GSConfig.fxaa) << "the FXAA step runs for SMAA";
    ASSERT_TRUE(qngs_close());
    // The runner and the SMAA switch outlive the close, so both are reset for later tests.
    qngsSetSmaaRunner(nullptr);
    qngsSetSmaa(false);
}

namespace {

// Counts the lines that begin with the given text; rfind from position 0 compares at the start
// alone. The lines keep their line break, so a text that ends in one has to match the whole line.
int countLines(const std::vector<std::string>& lines, const std::string& start) {
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

} // namespace

// The present log, the statistics and the aspect log, each read once per
// run: in a fresh process with the variables set.
TEST_F(QngsFront, DiagnosticLogsOfAThousandTwoHundredVsyncs) {
    const std::string presentLog = (folder.path() / "present.csv").string();
    const QngsConfig c = config;
    EXPECT_IN_FRESH_PROCESS([&] {
        int failures = 0;
        ::setenv("QNGS_PRESENT_LOG", presentLog.c_str(), 1);
        ::setenv("QNGS_STATS", "1", 1);
        ::setenv("QNGS_ASPECT_LOG", "", 1);
        // Starts collecting before the open, so that no line is missed.
        StderrLines err;
        alignas(16) static std::uint8_t block[0x2000] = {};
        FRESH_CHECK(failures, qngs_open(nullptr, c, block, nullptr));
        for (int i = 0; i < 1200; ++i) {
            // A refused vsync is tried again with the same number, so each of the 1200 fields goes
            // through once and in order however slow the GS thread is.
            while (!qngs_vsync(static_cast<std::uint32_t>(i), true, i % 4 == 0)) {
                std::this_thread::yield();
            }
        }
        barrier();
        // The close comes before the logs are read, so the front has finished with them.
        FRESH_CHECK(failures, qngs_close());
        const std::vector<std::string> lines = err.lines();
        // Every fourth vsync is wide, which makes 30 in each 120, and 1200 vsyncs give ten such
        // lines.
        FRESH_CHECK(failures, countLines(lines, "[qngs] aspect: 30 of last 120 vsyncs wide, "
                                                "ratio 0.0000\n") == 10);
        // The means depend on the machine, so just the fixed start of each line is matched.
        FRESH_CHECK(failures, countLines(lines, "[qngs] frames 600: push->done mean ") == 1);
        FRESH_CHECK(failures, countLines(lines, "[qngs] frames 1200: push->done mean ") == 1);
        std::ifstream in(presentLog);
        std::string line;
        std::getline(in, line);
        FRESH_CHECK(failures, line == "ns,field,vsync_us");
        int entries = 0;
        long long lastNs = 0;
        while (std::getline(in, line)) {
            long long ns = 0;
            long long field = 0;
            long long us = 0;
            FRESH_CHECK(failures,
                        std::sscanf(line.c_str(), "%lld,%lld,%lld", &ns, &field, &us) == 3);
            // The loop passed the running number as the field; the log holds its lowest bit, so
            // the rows alternate between 0 and 1.
            FRESH_CHECK(failures, field == (entries & 1));
            // Times may be equal but must not go back from one row to the next.
            FRESH_CHECK(failures, ns >= lastNs);
            lastNs = ns;
            ++entries;
        }
        // One row for each accepted vsync; the refused tries leave none.
        FRESH_CHECK(failures, entries == 1200);
        return failures;
    });
}
