// Engine2's host side against small engine libraries the test builds: each
// failure falls back once with its line, jobs displace and cancel each other,
// misses in a row end it, and a thread that does not stop is left behind.

#include "engine2_host.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace veskar2;

// The test's end of the engine's callbacks. The engine thread and the test thread both use it, so
// pictures, reasons and the pair are guarded by one mutex. Everything is static and outlives a
// single test, hence the reset in SetUp.
struct Seen {
    static inline std::mutex mutex;
    static inline std::vector<std::unique_ptr<InBetweenPackets>> pictures;
    static inline std::string reasons;
    static inline std::unique_ptr<FramePair> pair;

    // The gate is not touched here: a test that closes it must open it again.
    static void reset() {
        std::lock_guard<std::mutex> g(mutex);
        pictures.clear();
        reasons.clear();
        pair.reset();
    }
    static void handOver(std::unique_ptr<InBetweenPackets> p) {
        std::lock_guard<std::mutex> g(mutex);
        pictures.push_back(std::move(p));
    }
    // While closed, the engine thread's note for this frame waits.
    static inline std::atomic<std::uint64_t> gateFrame{0};
    static inline std::atomic<bool> gateClosed{false};
    static void note(std::uint64_t frame, char letter) {
        // Waits before taking the mutex. If it held the lock here, the test could not offer a pair
        // or look at the results while the engine thread is held.
        while (frame == gateFrame.load() && gateClosed.load())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::lock_guard<std::mutex> g(mutex);
        // One entry per picture that was not drawn, such as "102x " for frame 102 with letter x,
        // in the order of the notes.
        reasons += std::to_string(frame) + letter + ' ';
    }
    static std::unique_ptr<FramePair> take() {
        std::lock_guard<std::mutex> g(mutex);
        // Moves the pair out, so each one is given once and later calls get null until the next
        // offer. pairWaiting() turning false therefore tells that the engine has taken it.
        return std::move(pair);
    }
    static bool pairWaiting() {
        std::lock_guard<std::mutex> g(mutex);
        return pair != nullptr;
    }
    static std::string reasonText() {
        std::lock_guard<std::mutex> g(mutex);
        return reasons;
    }
    static std::size_t pictureCount() {
        std::lock_guard<std::mutex> g(mutex);
        return pictures.size();
    }
};

std::uint64_t testHash(std::uint64_t h, const void* bytes, std::size_t n) {
    return vu1Hash64(h, bytes, n);
}

Engine2Callbacks callbacks() {
    Engine2Callbacks c;
    c.takePair = Seen::take;
    c.hash = testHash;
    // The seed must be the one liveHash starts from, or no output check could pass.
    c.seed = kKickHashSeed;
    c.handOver = Seen::handOver;
    c.noteReason = Seen::note;
    return c;
}

fighelper::Buffer sendOf(std::uint8_t fill) {
    // The size of 64 bytes matters to the timing test, whose limits of 64 and 65 lie on either
    // side of it.
    return std::make_shared<std::vector<std::uint8_t>>(64, fill);
}

// The helper's pair for a send: its in-between copy differs in its first
// byte.
void offerPair(std::uint64_t number, const fighelper::Buffer& send, bool cut = false,
               std::uint64_t patches = 1) {
    auto p = std::make_unique<FramePair>();
    p->number = number;
    p->earlier = send;
    // A copy of its own, so that flipping the top bit leaves the send alone: a fill of 7 becomes
    // 0x87 in the patched buffer. The first byte of a picture thus shows which of the two was
    // replayed.
    p->patched = std::make_shared<std::vector<std::uint8_t>>(*send);
    (*p->patched)[0] ^= 0x80;
    p->patch.cut = cut;
    p->patches = patches;
    std::lock_guard<std::mutex> g(Seen::mutex);
    // Replaces a pair that was not taken yet; there is no queue of pairs.
    Seen::pair = std::move(p);
}

// What the live engine's kick hash is for a stub's replay of the send.
std::uint64_t liveHash(const fighelper::Buffer& send) {
    // The stubs' kick is the first 32 bytes of the send, hashed after its 4-byte length. The hash
    // is of the unpatched send, because the output check compares with what the live engine drew.
    const std::uint32_t size = 32;
    std::uint64_t h = testHash(kKickHashSeed, &size, 4);
    return testHash(h, send->data(), 32);
}

// Waits for an event; the bound only keeps a fault from hanging the run.
bool waitFor(const std::function<bool()>& done, int ms = 120000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        // The time is looked at only after done() was false, so a condition that holds at once
        // passes whatever the limit.
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Steps one character on from each match, so overlapping matches count as well.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n += 1;
    return n;
}

class Engine2Host : public testing::Test {
protected:
    void SetUp() override { Seen::reset(); }
    // Job n is frame 100 + n, and n must equal the number of the pair offered for it. The
    // assertion sits in a void helper, so a refused post ends only the helper and marks the test
    // as failed; the caller goes on.
    void post(Engine2& e, std::uint64_t n, const fighelper::Buffer& send, bool check = false) {
        Vu1State state;
        ASSERT_TRUE(e.postJob(100 + n, n, 0, state, send, check, liveHash(send), 1));
    }
};

TEST_F(Engine2Host, EachBrokenLibraryFallsBackOnceWithItsLine) {
    struct Case {
        const char* library;
        const char* line;
    };
    // The three stages at which a start can fail: loading, finding the functions and the engine's
    // own init. The first line is matched only up to the loader's message, whose text depends on
    // the system.
    const Case cases[] = {
        {"/nonexistent/libvx_engine2.so",
         "[engine2] fallback: vsync 0 frame 0: libvx_engine2.so could not be loaded (Loading "
         "/nonexistent/libvx_engine2.so failed: "},
        {STUB_LACKS_REPLAY_PATH,
         "[engine2] fallback: vsync 0 frame 0: libvx_engine2.so lacks an expected function -> the "
         "VU1 worker draws the in-betweens from here\n"},
        {STUB_INIT_FAILS_PATH, "[engine2] fallback: vsync 0 frame 0: engine init failed: no engine "
                               "here -> the VU1 worker draws the in-betweens from here\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        Engine2 e;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(e.start(c.library, callbacks()));
        EXPECT_FALSE(e.usable());
        // A second fallback must stay silent, so the count below remains 1 and the first reason is
        // the one reported.
        e.fallback("a later failure", 3);
        // Stopping an engine that never started succeeds and still writes the exit line.
        EXPECT_TRUE(e.stop());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(err, "[engine2] fallback"), 1u) << err;
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_EQ(count(err, "[engine2] exit: jobs 0,"), 1u) << err;
    }
}

TEST_F(Engine2Host, AGoodLibraryDrawsThePatchedSendAndPassesTheOutputCheck) {
    Engine2 e;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(e.start(STUB_GOOD_PATH, callbacks()));
    const fighelper::Buffer send = sendOf(7);
    offerPair(1, send);
    post(e, 1, send, true);
    // The check's counter is the event to wait for; stopping earlier could cancel the job before
    // its check.
    ASSERT_TRUE(waitFor([&] { return e.counters().checksOk.load() == 1; }));
    EXPECT_TRUE(e.stop());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[engine2] on: in-betweens drawn by the second VU1 engine on its own "
                       "thread\n"),
              std::string::npos);
    ASSERT_EQ(Seen::pictureCount(), 1u);
    // Read without the mutex, which is fine only because stop() returned true and the engine
    // thread has ended.
    const InBetweenPackets& p = *Seen::pictures[0];
    EXPECT_EQ(p.frame, 101u);
    ASSERT_EQ(p.packets.size(), 1u);
    EXPECT_EQ(p.packets[0].path, 1);
    EXPECT_EQ(p.packets[0].size, 32u);
    // 7 ^ 0x80 is 135; a replay of the plain send would give 7 here.
    EXPECT_EQ(p.bytes[0], 7 ^ 0x80) << "the in-between copy was replayed";
    EXPECT_TRUE(e.usable());
    EXPECT_EQ(count(err, "[engine2] fallback"), 0u) << err;
}

TEST_F(Engine2Host, RefusedStatesAndDifferingChecksFallBackAndLaterJobsAreDropped) {
    struct Case {
        const char* library;
        const char* reason;
    };
    const Case cases[] = {
        {STUB_REFUSES_PATH, "frame 101: the engine refused the VU1 state -> "},
        {STUB_DIFFERS_PATH, "frame 101: output check failed (kicks differ from the live engine's)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        // SetUp runs once for the whole test, so each case has to clear the previous one's
        // pictures and pair itself.
        Seen::reset();
        Engine2 e;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(e.start(c.library, callbacks()));
        const fighelper::Buffer send = sendOf(9);
        offerPair(1, send);
        post(e, 1, send, true);
        // The second job must be posted after the fallback, since it is there to show that such a
        // job is counted as dropped and writes no further line.
        ASSERT_TRUE(waitFor([&] { return !e.usable(); }));
        offerPair(2, send);
        post(e, 2, send, true);
        ASSERT_TRUE(waitFor([&] { return e.counters().droppedAfterFallback.load() == 1; }));
        EXPECT_TRUE(e.stop());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(err, "[engine2] fallback"), 1u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
}

TEST_F(Engine2Host, APostDisplacesTheWaitingJobAndStopsTheRunningOne) {
    Engine2 e;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(e.start(STUB_FIRST_WAITS_PATH, callbacks()));
    const fighelper::Buffer a = sendOf(1), b = sendOf(2), c = sendOf(3);
    offerPair(1, a);
    post(e, 1, a);
    // Job 1 has its pair: its replay (of a's copy, first byte 0x81) runs
    // until a newer job stops it.
    ASSERT_TRUE(waitFor([&] { return e.counters().jobs.load() == 1 && !Seen::pairWaiting(); }));
    // Two posts while job 1 replays: 2 never starts, 1 stops, 3 runs. The
    // engine thread is held at job 1's end until both are posted.
    Seen::gateFrame = 101;
    // Closed before the next post, because that post stops job 1. Were job 1 free to end at once,
    // job 2 could start before job 3 displaces it, and the counts below would depend on timing.
    Seen::gateClosed = true;
    post(e, 2, b);
    post(e, 3, c);
    offerPair(3, c);
    // Job 3's pair is already there when the engine thread goes on, so job 3 can be drawn without
    // a further post.
    Seen::gateClosed = false;
    ASSERT_TRUE(waitFor([&] { return e.counters().drawn.load() == 1; }));
    EXPECT_TRUE(e.stop());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.counters().replacedBeforeStart.load(), 1u);
    EXPECT_EQ(e.counters().stoppedByNext.load(), 1u);
    // Counts jobs that started: 1 and 3. Job 2 was displaced while it waited and is not among
    // them.
    EXPECT_EQ(e.counters().jobs.load(), 2u);
    // Frame 102 comes first: it is noted when job 3 displaces it, while the note for 101 is still
    // held at the gate.
    EXPECT_EQ(Seen::reasonText(), "102x 101x ");
    ASSERT_EQ(Seen::pictureCount(), 1u);
    EXPECT_EQ(Seen::pictures[0]->frame, 103u);
}

TEST_F(Engine2Host, ThirtyMissesInARowFallBackAndNothingToBlendResetsTheCount) {
    Engine2 e;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(e.start(STUB_GOOD_PATH, callbacks()));
    const fighelper::Buffer send = sendOf(5);
    std::uint64_t n = 0;
    // Each post ends the previous job's wait for its pair: helper late.
    auto misses = [&](int k) {
        for (int i = 0; i < k; ++i) {
            n += 1;
            post(e, n, send);
            // Each job must have started before the next post. Otherwise that post would displace
            // it unstarted and it would not count as a late helper.
            ASSERT_TRUE(waitFor([&] { return e.counters().jobs.load() == n; }));
        }
    };
    // One short of the limit of 30, so that a single further miss would end the engine.
    misses(29);
    n += 1;
    // This job's pair comes after the job started: however long the test
    // takes to offer it, the job waits for it.
    setEngine2PairWaitForTest(120'000'000'000ull);
    post(e, n, send);
    ASSERT_TRUE(waitFor([&] { return e.counters().jobs.load() == n; }));
    // A cut patch leaves nothing to blend. That is no miss, so the row of 29 ends here and the
    // engine stays usable.
    offerPair(n, send, true);
    ASSERT_TRUE(waitFor([&] { return e.counters().nothingToBlend.load() == 1; }));
    setEngine2PairWaitForTest(25'000'000); // a run's
    EXPECT_EQ(e.counters().helperLate.load(), 29u);
    misses(29);
    // 29 misses before the reset and 29 after it. No post follows the last of them, so its miss is
    // counted only when the 25 ms wait for its pair runs out.
    ASSERT_TRUE(waitFor([&] { return e.counters().helperLate.load() == 58; }));
    EXPECT_TRUE(e.usable()) << "29 misses after the reset";
    // The 30th miss since the reset. Without the reset the limit would have been reached much
    // earlier.
    misses(1);
    ASSERT_TRUE(waitFor([&] { return !e.usable(); }));
    EXPECT_TRUE(e.stop());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "watchdog: 30 pictures in a row were not drawn -> "), 1u) << err;
    // Job 30 is frame 130, noted with c for the cut patch.
    EXPECT_NE(Seen::reasonText().find("130c "), std::string::npos);
}

TEST_F(Engine2Host, ASlowReplayIsAWatchdogOnlyAfterEightPictures) {
    Engine2 e;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(e.start(STUB_SLOW_PATH, callbacks()));
    for (std::uint64_t n = 1; n <= 9; ++n) {
        const fighelper::Buffer send = sendOf(static_cast<std::uint8_t>(n));
        offerPair(n, send);
        post(e, n, send);
        // Waits for each picture, since the next post would stop a replay still running. The ninth
        // is never drawn, so the engine becoming unusable ends the wait too.
        ASSERT_TRUE(waitFor([&] { return e.counters().drawn.load() == n || !e.usable(); }));
    }
    EXPECT_TRUE(e.stop());
    const std::string err = testing::internal::GetCapturedStderr();
    // Eight slow replays are accepted and drawn; the ninth, frame 109, is the first that the
    // watchdog judges.
    EXPECT_EQ(e.counters().drawn.load(), 8u);
    EXPECT_EQ(e.counters().watchdog.load(), 1u);
    // The stub's replay lasts 60 ms at least; how much longer is the
    // machine's speed.
    const std::string line = "frame 109: watchdog: one replay took ";
    ASSERT_EQ(count(err, line), 1u) << err;
    // atoi reads the number right after the matched text and stops at the first character that is
    // no digit, which gives the milliseconds.
    EXPECT_GE(std::atoi(err.c_str() + err.find(line) + line.size()), 60) << err;
}

TEST(Engine2Timing, TheLineGivesTimesAfterThePostAndDashesForTimesNotTaken) {
    Engine2TimingSlot t;
    t.frame = 77;
    t.sendBytes = 5000;
    // Times in the line are milliseconds after this post: the pair published at 1,002,500,000
    // gives helper=2.50. The 5000 bytes become kb=4, as the division drops the rest.
    t.postedAt = 1000000000;
    t.pairPublish = 1002500000;
    t.replayStart = 1003000000;
    t.pairPost = 999000000;
    t.pairCpuNs = 1250000;
    t.replayCpuNs = 500000;
    t.pairSend = 12;
    t.scanMs = 0.5;
    t.pairMs = 0.25;
    t.patchMs = 0.125;
    t.siblingBusy = 0.75;
    t.selfBusy = 0.5;
    t.pairProcessorStart = 3;
    t.pairProcessorEnd = 4;
    t.sibling = 9;
    t.spinProbeNs = 120;
    t.replayProcessorStart = 2;
    t.replayProcessorEnd = 5;
    // The two -1.00 differ in meaning: hsub is a real time before the post, while hstart prints
    // -1.00 for a time not taken. end uses a dash for that instead.
    EXPECT_EQ(engine2TimingLine(t, 1016000000),
              "[e2t] frame=77 kb=4 helper=2.50 start=3.00 end=- mid=16.00 hsub=-1.00 "
              "hstart=-1.00 hcpu=1.25 rcpu=0.50 seq=12 hscan=0.50 hpair=0.25 hpatch=0.12 hcpuA=3 "
              "hcpuB=4 sibcpu=9 sibbusy=0.75 selfbusy=0.50 kern=120 rcpuA=2 rcpuB=5")
        << "hsub is the pair's job post one millisecond before, hstart was not taken";
    t.pairStart = 1000100000;
    // A middle vsync of 0 is unknown and prints a dash. The pair's start, 100,000 ns after the
    // post, now shows as 0.10.
    const std::string line = engine2TimingLine(t, 0);
    EXPECT_NE(line.find(" mid=- hsub=-1.00 hstart=0.10 "), std::string::npos) << line;
}

std::atomic<std::uint64_t> g_middleVsyncFrame{0};
std::uint64_t middleVsyncForTest(std::uint64_t frame) {
    // 0 stands for a middle vsync not known yet; the 1 only has to differ from it.
    return frame == g_middleVsyncFrame.load() ? 1 : 0;
}

TEST_F(Engine2Host, TimedJobsWriteTheirLineOnceTheirMiddleVsyncIsKnownOrTwoJobsLater) {
    struct Case {
        const char* name;
        std::uint64_t minBytes;
        std::uint64_t middleKnownFor; // frame
        // After each of posts 1..4, the frames whose lines are out.
        const char* after[4];
        const char* atExit;
    };
    // A limit of 0 turns the timing off, and 64 still admits the 64-byte sends. In the third case
    // 101 is written when job 2 starts; job 4 then writes 102 for its age and 103 because its
    // vsync is known. In the last case age alone decides, so job 3 writes 101 and job 4 writes
    // 102.
    const Case cases[] = {
        {"off", 0, 0, {"", "", "", ""}, ""},
        {"sends too small", 65, 0, {"", "", "", ""}, ""},
        {"middle vsync known", 64, 101, {"", "101 ", "101 ", "101 102 103 "}, "101 102 103 104 "},
        {"two jobs later", 64, 0, {"", "", "101 ", "101 102 "}, "101 102 103 104 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen::reset();
        g_middleVsyncFrame = c.middleKnownFor;
        Engine2Callbacks cb = callbacks();
        cb.timingMinBytes = c.minBytes;
        cb.middleVsyncTime = middleVsyncForTest;
        Engine2 e;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(e.start(STUB_GOOD_PATH, cb));
        std::string seen[4];
        for (std::uint64_t n = 1; n <= 4; ++n) {
            const fighelper::Buffer send = sendOf(static_cast<std::uint8_t>(n));
            offerPair(n, send);
            post(e, n, send);
            // Once job n is drawn, the lines due at its start are already written and fall into
            // this post's capture.
            ASSERT_TRUE(waitFor([&] { return e.counters().drawn.load() == n; }));
            // The lines due are written at the start of the next job; frame
            // 103's middle vsync is known from its third job on.
            if (n == 3)
                g_middleVsyncFrame = c.middleKnownFor != 0 ? 103 : 0;
            const std::string err = testing::internal::GetCapturedStderr();
            for (const char* f : {"101", "102", "103", "104"}) {
                if (err.find(std::string("[e2t] frame=") + f + " ") != std::string::npos)
                    seen[n - 1] += std::string(f) + ' ';
            }
            // Each capture holds only what came since the previous post, so the earlier frames are
            // put in front to match the running lists of the table.
            if (n > 1)
                seen[n - 1] = seen[n - 2] + seen[n - 1];
            testing::internal::CaptureStderr();
        }
        EXPECT_TRUE(e.stop());
        const std::string err = testing::internal::GetCapturedStderr();
        std::string atExit = seen[3];
        for (const char* f : {"101", "102", "103", "104"}) {
            if (err.find(std::string("[e2t] frame=") + f + " ") != std::string::npos)
                atExit += std::string(f) + ' ';
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(seen[i], c.after[i]) << "after post " << i + 1;
        EXPECT_EQ(atExit, c.atExit) << "the stop writes what is still pending";
        // 64 bytes are less than one KiB, hence kb=0. Frame 104 is always left for the stop, as no
        // later job starts.
        EXPECT_EQ(count(err, "[e2t] frame=104 kb=0 helper="), c.minBytes == 64 ? 1u : 0u) << err;
    }
}

// Left running at the end of the test: it must outlive its thread.
Engine2* leftBehind = nullptr;

TEST_F(Engine2Host, AThreadThatDoesNotStopInTimeIsLeftBehind) {
    leftBehind = new Engine2;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(leftBehind->start(STUB_STUCK_PATH, callbacks()));
    const fighelper::Buffer send = sendOf(4);
    offerPair(1, send);
    post(*leftBehind, 1, send);
    // The job has to be under way, or stop() would not meet the stuck replay.
    ASSERT_TRUE(waitFor([&] { return leftBehind->counters().jobs.load() == 1; }));
    // The stub holds its replay until it is let go below.
    void* stub = ::dlopen(STUB_STUCK_PATH, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives null unless the library is already loaded, so a handle here reaches the
    // very copy whose replay is stuck.
    ASSERT_NE(stub, nullptr);
    const auto release = reinterpret_cast<void (*)()>(::dlsym(stub, "vxe2StubReleaseForTest"));
    ASSERT_NE(release, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    // The limit is 50,000,000 ns, or 50 ms; false tells the caller that the thread still runs and
    // that the engine object must be kept.
    EXPECT_FALSE(leftBehind->stop(50000000));
    // It waited the given time (the upper end is the machine's speed).
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[engine2] the engine thread did not stop within 2 s: left behind\n"), 1u);
    EXPECT_EQ(Seen::pictureCount(), 0u);
    // The thread left behind ends its replay by itself later.
    release();
    // The late picture still goes through Seen, so it is awaited before the second engine uses the
    // same callbacks.
    EXPECT_TRUE(waitFor([] { return Seen::pictureCount() == 1; }));
    ::dlclose(stub);

    Engine2 quick;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(quick.start(STUB_SLOW_PATH, callbacks()));
    offerPair(1, send);
    post(quick, 1, send);
    // Makes sure that the stop meets a job that has started and not one still waiting in its
    // place.
    ASSERT_TRUE(waitFor([&] { return quick.counters().jobs.load() == 1; }));
    EXPECT_TRUE(quick.stop()) << "a replay in progress is cancelled";
    testing::internal::GetCapturedStderr();
}

} // namespace
