// The figure shadow on the VU1 worker with qnvu and a runtime: which sends
// it captures, replays with injected stops, delay mode's publishing, the
// live state after every restore, and a load-back that goes wrong.

#include "fig_shadow.h"
#include "vu1_engine_testing.h"

#include "figure_kick_send.h"
#include "file_contents.h"
#include "temp_folder.h"
#include "text_lines.h"
#include "veskar2/vu1_engine.h"
#include "vif_streams.h"
#include "vu_encoder.h"

#include "qnvu/Qnvu.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/memory/ps2_memory.h"
#include "runtime/memory/vif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_vu1_data.h"

namespace {

using namespace veskar2;
using vu1_test::linesStartingWith;

// start() clears these names before it sets its own, and TearDown() clears them again, so neither
// the caller's environment nor an earlier test decides a mode. A variable a test passes to start()
// has to be listed here too, or its value stays set for the tests that follow in the same process.
const char* const kVariables[] = {
    "VX_FIG_INTERP",           "PLEXO_VU1_THREAD",         "VX_FIG_SHADOW_EVERY",
    "VX_FIG_SHADOW_STOP",      "VX_FIG_SHADOW_UNIT",       "VX_FIG_SHADOW_REPLAY",
    "VX_FIG_SHADOW_DELAY",     "VX_FIG_SHADOW_HASH_EVERY", "VX_FIG_HELPER",
    "VX_FIG_HELPER_REPLAY",    "VX_FIG_SHADOW_FRAMELOG",   "VX_FIG_NULLSINK",
    "VX_FIG_NULLSINK_WAIT_MS", "VX_FIG_SENDDUMP",          "VX_FIG_SENDDUMP_TRIGGER",
    "VX_FIG_SENDDUMP_MIN",     "VX_FIG_KICKDUMP"};

// Both demo calls must get the same frame == 0 flag: the first gives the number of words the
// second will write, and the buffer is sized from it at four bytes a word. Frame 0 is asked for
// with the flag set, later frames without it.
std::vector<std::uint8_t> demoSend(int frame) {
    std::vector<std::uint8_t> bytes(demo_vif1_word_count(frame == 0) * 4);
    demo_vif1_words(reinterpret_cast<unsigned int*>(bytes.data()), frame, frame == 0);
    return bytes;
}

// There is no SetUp(): the engine takes its options from the environment, so a test first calls
// start() with them, and runtime is null until then. After that it feeds sends and vsyncs and
// reads the counters, or calls finish() and reads the report.
class FigShadowTest : public testing::Test {
protected:
    // The environment is complete before resetVu1ForTest() and prepareVu1(), and the runtime is
    // initialized before installVu1() gets it. What prepareVu1() writes to stderr lands in
    // `preparing`; stdout from there to the end of the installation lands in `out`.
    void start(std::initializer_list<std::pair<const char*, const char*>> options) {
        for (const char* v : kVariables)
            ::unsetenv(v);
        ::setenv("VX_FIG_INTERP", "replay-shadow", 1);
        ::setenv("PLEXO_VU1_THREAD", "1", 1);
        // Options are set after the defaults and overwrite them, so {"VX_FIG_INTERP", "0"} takes
        // the place of replay-shadow.
        for (const auto& [name, value] : options)
            ::setenv(name, value, 1);
        resetVu1ForTest();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The result is kept and asserted only after the stderr capture has been closed. gtest
        // allows one capturer per stream, and TearDown() opens another one even when this
        // assertion fails.
        const bool prepared = prepareVu1(0);
        preparing = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(prepared);
        runtime = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(runtime->memory().initialize(PS2Memory::rdramSize));
        ASSERT_TRUE(runtime->syncCoreSubsystems());
        runtime->memory().setGifBatcher(nullptr);
        installVu1(*runtime);
        out = testing::internal::GetCapturedStdout();
    }
    // Runs after finish() as well, so shutdownVu1() may be called twice and `report` is
    // overwritten here: a test checks it in its own body. The hook goes first, so that no later
    // load-back is damaged, and the runtime is destroyed only after the engine has shut down.
    void TearDown() override {
        setFigShadowLoadBackHookForTest(nullptr);
        testing::internal::CaptureStderr();
        shutdownVu1();
        report = testing::internal::GetCapturedStderr();
        runtime.reset();
        resetVu1ForTest();
        for (const char* v : kVariables)
            ::unsetenv(v);
    }
    // One send, handed over and left to settle: its job and a replay it asked for.
    void send(std::vector<std::uint8_t> bytes) {
        ASSERT_TRUE(callVif1SendHook(runtime->memory(), bytes));
        // Without this wait the next send could stop the replay of this one, and the counters
        // could still change while a test reads them.
        vu1WorkerForTest().waitShadowSettled();
    }
    // The page goes 1, 0, 1 and so on, so every call reports a changed page, which is a new
    // displayed frame. Sends between two flips belong to one frame, and two flips with no send
    // between them leave a frame empty.
    void flip() {
        page ^= 1;
        vu1OnVsync(1, page, 0);
    }
    const FigShadow::Counters& counters() { return figShadowForTest().counters(); }

    void sendFrames(std::vector<std::uint8_t> (*frame)(double), int count = 6);
    // Shuts the engine down now, keeping its report.
    void finish() {
        // Needed by tests that look at the shutdown report or at files completed by then;
        // TearDown() would shut down only after the test's body is over.
        testing::internal::CaptureStderr();
        shutdownVu1();
        report = testing::internal::GetCapturedStderr();
    }

    std::unique_ptr<PS2Runtime> runtime;
    std::string out, preparing, report;
    std::uint64_t page = 0;
};

TEST_F(FigShadowTest, EveryEighthSendIsCapturedAndReplaysAsItRan) {
    start({{"VX_FIG_SHADOW_EVERY", "8"}});
    // rfind with position 0 can match only at the start of the string, so comparing it with 0
    // means "begins with". The same form is used for the other reports below.
    EXPECT_EQ(out.rfind("[figshadow] replay-shadow on: every 8th send replayed, kick hash every "
                        "1th captured send, injected stops 0%, unit 2048 cycles\n",
                        0),
              0u)
        << out;
    for (int i = 0; i < 20; ++i)
        send(demoSend(i));
    const FigShadow::Counters& c = counters();
    // Every send is checked but only the first of each eight is captured: after 1, 9 and 17 the
    // next would be 25, past the twenty sent.
    EXPECT_EQ(c.checks, 20u);
    EXPECT_EQ(c.captured, 3u) << "sends 1, 9 and 17";
    EXPECT_EQ(c.done, 3u);
    EXPECT_EQ(c.kicksEqual, 3u);
    EXPECT_EQ(c.hashEqual, 3u);
    EXPECT_EQ(c.hashDiffer + c.kicksDiffer + c.notRestored, 0u);
    EXPECT_EQ(vu1SummaryLine().rfind("[vu1] programs=20 vu_cycles=", 0), 0u);
}

TEST_F(FigShadowTest, InjectedStopsAtEveryReplayAndTheLiveStateBackEachTime) {
    // A stop value of 250 is cut to 100 percent, as the line printed at the start shows, so each
    // replay that runs draws a stop. The unit of 2 cycles makes the slices short enough for a stop
    // to fall inside even a small program.
    start(
        {{"VX_FIG_SHADOW_EVERY", "1"}, {"VX_FIG_SHADOW_STOP", "250"}, {"VX_FIG_SHADOW_UNIT", "2"}});
    EXPECT_NE(out.find("injected stops 100%, unit 2 cycles"), std::string::npos) << out;
    // The fixed seed gives the same random streams in each run, so a failure can be repeated.
    std::mt19937 rng(99);
    std::uint32_t cycle = 0x0101;
    // The demo's frames with random streams between them.
    for (int i = 0; i < 40; ++i) {
        send(demoSend(i));
        vu1_test::Stream s = vu1_test::randomSend(rng, cycle);
        send(s.bytes);
    }
    const FigShadow::Counters& c = counters();
    // Entries less those without a candidate and those met while the live program was running are
    // the replays that really ran. Each must have drawn a stop here and, further down, each must
    // have an equal hash after its restore.
    EXPECT_EQ(c.injectedDrawn, c.entries - c.noCandidate - c.liveRunning);
    // send() waits for the replay to settle, so no new send can interrupt one: the injected stops
    // must be the only ones. A drawn stop need not take effect, which is why the next check asks
    // for more than ten and not for all.
    EXPECT_EQ(c.stopped, c.stoppedInjected);
    EXPECT_GT(c.stoppedInjected, 10u);
    EXPECT_LE(figShadowForTest().sendBuffersMade(), 3u) << "captured sends reuse their buffers";
    EXPECT_EQ(c.hashEqual, c.entries - c.noCandidate - c.liveRunning)
        << "every restore gives back the state the live engine had";
    EXPECT_EQ(c.hashDiffer, 0u);
    EXPECT_FALSE(figShadowForTest().off());
}

// A frame's send can be published only when the next frame's send arrives, as only then is the
// frame known to be complete. Replay is switched off so that published candidates stay unclaimed
// and the loss count can be seen.
TEST_F(FigShadowTest, DelayModeHoldsMultiSendFramesAndCountsGapsAndLosses) {
    start({{"VX_FIG_SHADOW_DELAY", "1"}, {"VX_FIG_SHADOW_REPLAY", "0"}});
    EXPECT_NE(out.find("every 1th send captured (VX_FIG_SHADOW_REPLAY=0: no replay)"),
              std::string::npos);
    EXPECT_NE(out.find(", DELAYED candidate"), std::string::npos);
    flip();            // the first vsync only notes the page
    send(demoSend(0)); // frame 0
    flip();
    send(demoSend(1)); // frame 1: frame 0 is published
    EXPECT_EQ(counters().published, 1u);
    send(demoSend(2)); // frame 1 again
    flip();
    send(demoSend(3)); // frame 2: frame 1 had two sends
    // Frame 1 sent twice, so it is held back and not published: no single send stands for the
    // whole frame.
    EXPECT_EQ(counters().heldMultiSend, 1u);
    flip();
    flip();
    send(demoSend(4)); // frame 4: frame 3 is missing
    // Frame 2 was waiting when the send of frame 4 came. Its successor is missing, so this counts
    // as a gap and frame 2 is not published either.
    EXPECT_EQ(counters().gap, 1u);
    flip();
    send(demoSend(5)); // frame 5: frame 4 published over the one never replayed
    // The two are frames 0 and 4. With no replay to claim it, frame 0 was still waiting when frame
    // 4 took its place, which makes one loss, and `entries` stays at 0.
    EXPECT_EQ(counters().published, 2u);
    EXPECT_EQ(counters().lost, 1u);
    EXPECT_EQ(counters().entries, 0u);
    EXPECT_LE(figShadowForTest().sendBuffersMade(), 3u);
}

// Damages VU1 data memory after the first load-back (and the second too).
int damageAttempts = 0;
// Attempts count from 1, so damageAttempts = 1 spoils only the first load-back and 2 spoils the
// second as well. XOR with 0xFF flips all eight bits, so the byte differs whatever it held before.
void damage(int attempt) {
    if (attempt <= damageAttempts)
        qnvuVu1DataMemory()[0x100] ^= 0xFF;
}

// The first send goes through undamaged and the hook is set after it, so only the restore that
// follows the second send is spoiled. One bad load-back counts as a hash difference and turns the
// shadow off, but the second load-back succeeds and notRestored stays 0.
TEST_F(FigShadowTest, ALoadBackThatDiffersIsLoadedAgain) {
    start({{"VX_FIG_SHADOW_EVERY", "1"}});
    send(demoSend(0));
    // The copy is taken after send 0 and demo_vu1_data is later laid over it for send 1. A byte it
    // does not write therefore keeps the value the first send left, as it does in the real memory.
    std::vector<std::uint8_t> live(qnvuVu1DataMemory(), qnvuVu1DataMemory() + 0x4000);
    damageAttempts = 1;
    setFigShadowLoadBackHookForTest(damage);
    testing::internal::CaptureStderr();
    send(demoSend(1));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[figshadow] qnvu state hash differs after the restore: replay-shadow off\n");
    const FigShadow::Counters& c = counters();
    EXPECT_EQ(c.hashDiffer, 1u);
    EXPECT_EQ(c.notRestored, 0u);
    EXPECT_TRUE(figShadowForTest().off());
    // The game goes on from the live state, not the damaged one.
    demo_vu1_data(reinterpret_cast<unsigned int*>(live.data()), 1);
    std::vector<std::uint8_t> now(qnvuVu1DataMemory(), qnvuVu1DataMemory() + 0x4000);
    EXPECT_EQ(now[0x100], live[0x100]);
}

TEST_F(FigShadowTest, ALiveStateThatCannotBeRestoredIsNamed) {
    start({{"VX_FIG_SHADOW_EVERY", "1"}});
    send(demoSend(0));
    // Both load-backs are spoiled now, so the restore fails for good. The message names the part
    // that differs, here the data memory that damage() changes.
    damageAttempts = 2;
    setFigShadowLoadBackHookForTest(damage);
    testing::internal::CaptureStderr();
    send(demoSend(1));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[figshadow] the live VU1 state could not be restored (data)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(counters().notRestored, 1u);
    setFigShadowLoadBackHookForTest(nullptr);
    testing::internal::CaptureStderr();
    shutdownVu1();
    report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("; not restored 1;"), std::string::npos) << report;
    EXPECT_NE(report.find("; TURNED OFF during the run"), std::string::npos);
}

// A send whose program counts VI1 down from 32767 sixty-four times before
// it ends. Compiled, the live run takes milliseconds; replayed in slices of
// one cycle it takes far longer than a send takes to arrive, however fast
// or loaded the machine.
std::vector<std::uint8_t> longProgramSend() {
    using namespace vuasm;
    // A branch counts from the pair after it: -3 at pair 4 goes to pair 2, the subtraction, and -8
    // at pair 8 goes to pair 1, which loads 32767 again. That is 4 x 32767 x 64, about 8.4 million
    // pairs. The NOP before each branch lets it see the new count, and the pair after a branch or
    // after the E bit still runs, so those are NOPs too.
    const std::vector<Pair> program = {
        {iaddiu(2, 0, 64), nop()}, {iaddiu(1, 0, 0x7FFF), nop()}, {isubiu(1, 1, 1), nop()},
        {nopLower(), nop()},       {ibne(0, 1, -3), nop()},       {nopLower(), nop()},
        {isubiu(2, 2, 1), nop()},  {nopLower(), nop()},           {ibne(0, 2, -8), nop()},
        {nopLower(), nop()},       {nopLower(), nop() | eBit},    {nopLower(), nop()}};
    vu1_test::Stream s;
    // The zero word and the code after it fill 8 bytes, so the 8-byte pairs start on an 8-byte
    // boundary. Each pair goes in with its lower word first, and the count in the code must equal
    // the number of pairs that follow.
    s.words({0, vu1_test::vifCode(0x4A, 0, static_cast<std::uint32_t>(program.size()))});
    for (const Pair& p : program)
        s.words({p.lower, p.upper});
    s.word(vu1_test::vifCode(0x14, 0));
    return s.bytes;
}

TEST_F(FigShadowTest, ASendDuringAReplayStopsItAndTheLiveStateComesBack) {
    start({{"VX_FIG_SHADOW_EVERY", "1"}, {"VX_FIG_SHADOW_UNIT", "1"}});
    std::vector<std::uint8_t> first = longProgramSend();
    // The hook is called directly because send() would wait until the replay is over, and this
    // test needs the replay still running when the next send arrives.
    ASSERT_TRUE(callVif1SendHook(runtime->memory(), first));
    // The replay starts once the send's job is done.
    while (vu1WorkerForTest().stats().replays == 0)
        std::this_thread::yield();
    // This send asks the running replay to stop and then waits for its own replay, so both have
    // settled before the counters are read. With a unit of one cycle the first replay reaches a
    // point to stop at almost at once.
    send(demoSend(0));
    const Vu1Worker::Stats w = vu1WorkerForTest().stats();
    const FigShadow::Counters& c = counters();
    EXPECT_EQ(c.stopped, 1u);
    EXPECT_EQ(c.stopAfterAsk, 1u);
    EXPECT_EQ(w.stopsAcknowledged, 1u);
    EXPECT_EQ(c.hashEqual, c.entries - c.noCandidate) << "the live state after the stop too";
    EXPECT_EQ(c.hashDiffer, 0u);
    EXPECT_EQ(qnvuReadVu1Vi(1), 0u) << "the live program's own end";
}

// Splits at white space and keeps the leading letter as element 0, so in a frame log record w[1]
// is the first value and w[7] the status.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The figure of frame k: it turns 6 degrees and moves 40 units a frame.
std::vector<std::uint8_t> figureFrame(double k) {
    // k is a double so that a pose between two frames can be asked for: frame 4 is at 34 degrees
    // and 160 units, frame 5 at 40 and 200, and 4.5 gives 37 and 180.
    return vxtest::figureSend(10 + 6 * k, 40 * k);
}

// The part's kicked packet (an IMAGE tag and the bone matrix) shows the
// figure's pose at frame k; `dx` is how far it moves a frame.
void expectPose(const std::uint8_t* packet, double k, double dx = 40) {
    // The figure starts at x = 100, y = 50. For k = 4.5 and the default step, the matrix wanted is
    // a turn of 37 degrees at x = 280. The 16 floats are copied out from behind the 16-byte tag,
    // since a byte pointer need not be aligned for float.
    const vxtest::Mat want = vxtest::rotationMat(0, 0, 1, 10 + 6 * k, 100 + dx * k, 50, 0);
    float pose[16];
    std::memcpy(pose, packet + 16, sizeof pose);
    // The tolerance is absolute. Floats near 14000 are about 0.001 apart, so a figure moving 40
    // units a frame could not be checked this closely after 350 frames; the kick dump test passes
    // a step of 0.125 for that reason.
    for (int j = 0; j < 16; ++j)
        EXPECT_NEAR(pose[j], want[j], 1e-4) << "element " << j;
}

// The camera's kick, then the part's with the figure's pose at frame k.
void expectHalfwayPose(const KickCapture& capture, double k) {
    const std::vector<vu1_test::Packet> got = vu1_test::capturedPackets(capture);
    ASSERT_EQ(got.size(), 2u);
    // 16 bytes of tag and 64 of matrix. The size is asserted first because expectPose() reads that
    // far without a check of its own.
    ASSERT_EQ(got[1].bytes.size(), 80u);
    expectPose(got[1].bytes.data(), k);
}

// Six sends, each in a displayed frame of its own; the helper is done with
// each before the next, and every claim waits for its pair, so that none
// comes late on a loaded machine.
void FigShadowTest::sendFrames(std::vector<std::uint8_t> (*frame)(double), int count) {
    FigShadow& shadow = figShadowForTest();
    ASSERT_NE(shadow.helper(), nullptr);
    // Set before the first frame, so that no claim is made with the ordinary window.
    shadow.setClaimWindowForTest(20'000'000'000ull);
    // The first vsync only notes the page, so one flip comes before the loop. Six frames therefore
    // make seven vsyncs, and five pairs, since the last frame has no successor.
    flip();
    for (int k = 0; k < count; ++k) {
        flip();
        send(frame(k));
        while (shadow.helper()->pendingJobs() != 0)
            std::this_thread::yield();
    }
}

TEST_F(FigShadowTest, TheNullSinkReplaysOnlyTheInBetweenCopy) {
    vxtest::TempFolder folder;
    const std::string log = (folder.path() / "frames.log").string();
    start({{"VX_FIG_SHADOW_DELAY", "1"},
           {"VX_FIG_HELPER", "1"},
           {"VX_FIG_NULLSINK", "1"},
           {"VX_FIG_NULLSINK_WAIT_MS", "2"},
           {"VX_FIG_SHADOW_FRAMELOG", log.c_str()}});
    EXPECT_EQ(out.rfind("[fighelper] NULL SINK: patched replay is the only replay, wait ms 2\n", 0),
              0u)
        << out;
    // An ASSERT that fails inside sendFrames() returns only from sendFrames(); the macro makes the
    // test stop as well.
    ASSERT_NO_FATAL_FAILURE(sendFrames(figureFrame));
    const FigShadow::Counters& c = counters();
    EXPECT_EQ(c.claimed, 5u);
    EXPECT_EQ(c.patchedReplays, 5u);
    EXPECT_EQ(c.done, 5u) << "each waited its 2 ms without a stop";
    // The 2 ms wait counts as part of the replay, so the longest one takes at least 2,000,000 ns.
    EXPECT_GE(c.replayMaxNs, 2'000'000u);
    EXPECT_EQ(c.notSampled, 5u) << "an in-between's kicks are not the live ones";
    EXPECT_EQ(c.kicksEqual + c.kicksDiffer + c.control1 + c.control05, 0u);
    // The capture holds the kicks of the last replay, which lies between frames 4 and 5.
    expectHalfwayPose(figShadowForTest().kickCapture(), 4.5);
    finish();
    EXPECT_NE(
        report.find("\n[fighelper] NULL SINK patched replays 5, no blend 0, helper late/stale "
                    "0, kick-dump frames 0\n"),
        std::string::npos)
        << report;
    std::string statuses;
    for (const std::string& r : linesStartingWith(vxtest::readFile(log), "R "))
        statuses += words(r)[7];
    // One digit for each captured send: 1 for the five that were replayed, 0 for the sixth, which
    // never got a successor.
    EXPECT_EQ(statuses, "111110");
}

TEST_F(FigShadowTest, WithoutAFigureTheNullSinkReplaysNothing) {
    vxtest::TempFolder folder;
    const std::string log = (folder.path() / "frames.log").string();
    start({{"VX_FIG_SHADOW_DELAY", "1"},
           {"VX_FIG_HELPER", "1"},
           {"VX_FIG_NULLSINK", "1"},
           {"VX_FIG_NULLSINK_WAIT_MS", "3"},
           {"VX_FIG_SHADOW_FRAMELOG", log.c_str()}});
    EXPECT_NE(out.find("wait ms 3\n"), std::string::npos) << out;
    // No camera block: every pair is a cut.
    ASSERT_NO_FATAL_FAILURE(sendFrames(+[](double k) { return demoSend(int(k)); }));
    const FigShadow::Counters& c = counters();
    EXPECT_EQ(c.claimed, 5u);
    // A candidate is still claimed when its pair is a cut, but there is nothing to blend, and this
    // mode has no other replay to fall back on. Each claim thus ends as noBlend, status 5 in the
    // frame log.
    EXPECT_EQ(c.noBlend, 5u);
    EXPECT_EQ(c.patchedReplays + c.done + c.stopped, 0u);
    finish();
    EXPECT_NE(report.find("[fighelper] jobs 6, displaced 0, gaps 0, pairs 5, published 5, dropped "
                          "unclaimed 0, cuts 5,"),
              std::string::npos)
        << report;
    std::string statuses;
    for (const std::string& r : linesStartingWith(vxtest::readFile(log), "R "))
        statuses += words(r)[7];
    EXPECT_EQ(statuses, "555550") << "no blend";
}

// memcpy is used because the offset into the string need not be aligned. The bounds are not
// checked here: callers first assert that the record's header lies within the file.
std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST_F(FigShadowTest, TheSendDumpRecordsEachPublishedCandidateWithItsState) {
    vxtest::TempFolder folder;
    const std::string dump = (folder.path() / "sends.bin").string();
    start({{"VX_FIG_SHADOW_DELAY", "1"},
           {"VX_FIG_HELPER", "1"},
           {"VX_FIG_NULLSINK", "1"},
           {"VX_FIG_SENDDUMP", dump.c_str()},
           {"VX_FIG_SENDDUMP_MIN", "1"}});
    EXPECT_EQ(preparing, "[fighelper] send dump armed: up to 60 candidates of 1 bytes or more\n");
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(sendFrames(figureFrame));
    // Five candidates are recorded, yet stderr must hold just this line: only the first one is
    // announced.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[fighelper] send dump: candidate 1 recorded (send 1, frame 1)\n");
    finish();
    const std::string bytes = vxtest::readFile(dump);
    EXPECT_NE(report.find("[fighelper] send dump: 5 candidates, " + std::to_string(bytes.size()) +
                          " bytes\n"),
              std::string::npos)
        << report;
    std::size_t at = 0;
    // A record is a fixed part of 32880 bytes, then the snapshot, then the send, with the send's
    // size at +4 and the snapshot's at +8. Each step moves on by all three, and ending exactly at
    // the file's size shows that nothing lies between or after the records.
    for (std::uint32_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        ASSERT_LE(at + 32880, bytes.size());
        EXPECT_EQ(bytes.substr(at, 4), "SND2");
        const std::uint32_t size = le32(bytes, at + 4), snapshot = le32(bytes, at + 8);
        EXPECT_EQ(le32(bytes, at + 16), 68u);
        EXPECT_EQ(le32(bytes, at + 20), k + 1) << "capture id";
        EXPECT_EQ(le32(bytes, at + 36), 2u) << "live kick count";
        // The frame's own send is what must be stored, not the in-between copy made from it.
        const std::vector<std::uint8_t> own = figureFrame(k);
        ASSERT_EQ(size, own.size());
        ASSERT_LE(at + 32880 + snapshot + size, bytes.size());
        EXPECT_EQ(bytes.substr(at + 32880 + snapshot, size), std::string(own.begin(), own.end()));
        at += 32880 + snapshot + size;
    }
    EXPECT_EQ(at, bytes.size());
}

TEST_F(FigShadowTest, TheSendDumpWaitsForItsTriggerAndKeepsSixtyAtTheMost) {
    vxtest::TempFolder folder;
    const std::string dump = (folder.path() / "sends.bin").string();
    const std::string trigger = (folder.path() / "now").string();
    start({{"VX_FIG_SHADOW_DELAY", "1"},
           {"VX_FIG_HELPER", "1"},
           {"VX_FIG_NULLSINK", "1"},
           {"VX_FIG_SENDDUMP", dump.c_str()},
           {"VX_FIG_SENDDUMP_TRIGGER", trigger.c_str()},
           {"VX_FIG_SENDDUMP_MIN", "1"}});
    ASSERT_NO_FATAL_FAILURE(sendFrames(figureFrame));
    EXPECT_EQ(figShadowForTest().sendDumpRecords(), 0u) << "no trigger file";
    // An empty file is enough to trigger the dump. Candidates published before it existed are not
    // recorded afterwards.
    vxtest::writeFile(trigger, "");
    for (int k = 6; k < 9; ++k) {
        flip();
        send(figureFrame(k));
    }
    // The sends of frames 6, 7 and 8 publish frames 5, 6 and 7, one record each.
    EXPECT_EQ(figShadowForTest().sendDumpRecords(), 3u);
    for (int k = 9; k < 70; ++k) {
        flip();
        send(figureFrame(k));
    }
    // The 61 sends of the loop would bring the count from 3 to 64 if there were no limit.
    EXPECT_EQ(figShadowForTest().sendDumpRecords(), 60u) << "60 at the most";
    finish();
    EXPECT_EQ(vxtest::readFile(dump).substr(0, 4), "SND2");
}

TEST_F(FigShadowTest, TheSendDumpNeedsTheNullSink) {
    // A folder of its own, so that a dump recorded after all lands nowhere shared.
    vxtest::TempFolder folder;
    const std::string dump = (folder.path() / "sends.bin").string();
    start(
        {{"VX_FIG_SHADOW_DELAY", "1"}, {"VX_FIG_HELPER", "1"}, {"VX_FIG_SENDDUMP", dump.c_str()}});
    // Of the conditions named, only the null sink or present is missing here, as the hash interval
    // is 1 unless set. The refusal comes from prepareVu1(), before any send.
    EXPECT_EQ(preparing, "[fighelper] send dump NOT recording: needs delay mode, the helper, null "
                         "sink or present, and VX_FIG_SHADOW_HASH_EVERY=1\n");
}

TEST_F(FigShadowTest, TheKickDumpReplaysTheFourSendsOfThe350thPatchedReplay) {
    vxtest::TempFolder folder;
    const std::string dump = (folder.path() / "kicks.bin").string();
    const std::string log = (folder.path() / "frames.log").string();
    start({{"VX_FIG_SHADOW_DELAY", "1"},
           {"VX_FIG_HELPER", "1"},
           {"VX_FIG_NULLSINK", "1"},
           {"VX_FIG_KICKDUMP", dump.c_str()},
           {"VX_FIG_SHADOW_FRAMELOG", log.c_str()}});
    // A figure that moves slowly, so that its matrices stay exact in floats.
    ASSERT_NO_FATAL_FAILURE(sendFrames(
        +[](double k) { return vxtest::figureSend(10 + 6 * k, 0.125 * k); }, 353));
    const FigShadow::Counters& c = counters();
    // 353 frames make 352 pairs. One of these replays is used up by the kick dump, which leaves
    // 351 counted as done.
    EXPECT_EQ(c.patchedReplays, 352u);
    EXPECT_EQ(c.kickDumpFrames, 1u);
    EXPECT_EQ(c.done, 351u) << "the kick dump instead of the 350th replay";
    finish();
    EXPECT_NE(report.find(", kick-dump frames 1\n"), std::string::npos) << report;
    const std::string bytes = vxtest::readFile(dump);
    // Candidate 350 is frame 349: its own send, the helper's in-between,
    // the local patch at weight 0 (the later frame's pose) and the later send.
    const double poses[4] = {349, 349.5, 350, 350};
    std::size_t at = 0;
    // A record here is 28 bytes of header, the last 8 being the sizes of the two kicks, followed
    // by their 160 bytes. The part's packet starts 80 bytes into those, after the camera's.
    for (std::uint32_t index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        ASSERT_LE(at + 28, bytes.size());
        EXPECT_EQ(bytes.substr(at, 4), "KDMP");
        EXPECT_EQ(le32(bytes, at + 4), 350u);
        EXPECT_EQ(le32(bytes, at + 8), index);
        ASSERT_EQ(le32(bytes, at + 12), 2u) << "the camera's kick and the part's";
        ASSERT_EQ(le32(bytes, at + 16), 160u);
        EXPECT_EQ(le32(bytes, at + 20), 80u);
        EXPECT_EQ(le32(bytes, at + 24), 80u);
        ASSERT_LE(at + 28 + 160, bytes.size());
        expectPose(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at + 28 + 80, poses[index],
                   0.125);
        at += 28 + 160;
    }
    EXPECT_EQ(at, bytes.size());
    std::size_t kickDumped = 0;
    // The comparison adds 1 for each record with status 7, the mark of a candidate that went to
    // the kick dump.
    for (const std::string& r : linesStartingWith(vxtest::readFile(log), "R "))
        kickDumped += words(r)[7] == "7";
    EXPECT_EQ(kickDumped, 1u);
}

TEST_F(FigShadowTest, TheHelperPairsEveryFrameAndItsInBetweenKicksTheHalfwayPose) {
    vxtest::TempFolder folder;
    const std::string log = (folder.path() / "frames.log").string();
    start({{"VX_FIG_SHADOW_DELAY", "1"},
           {"VX_FIG_HELPER", "1"},
           {"VX_FIG_HELPER_REPLAY", "1"},
           {"VX_FIG_SHADOW_FRAMELOG", log.c_str()}});
    EXPECT_NE(
        out.find(", DELAYED candidate (frame N replayed after N+1's send exists), frame log " +
                 log + ", injected stops 0%"),
        std::string::npos)
        << out;
    FigShadow& shadow = figShadowForTest();
    ASSERT_NO_FATAL_FAILURE(sendFrames(figureFrame));
    const FigShadow::Counters& c = counters();
    EXPECT_EQ(c.published, 5u);
    EXPECT_EQ(c.claimed, 5u);
    // sendFrames() lets the helper finish each job and widens the claim window, so late or stale
    // pairs cannot be put down to a slow machine.
    EXPECT_EQ(c.late + c.stale + c.skipped, 0u);
    EXPECT_EQ(c.control1Done, 5u);
    EXPECT_EQ(c.control05Done, 5u);
    EXPECT_EQ(c.countDiffers + c.sizeDiffers + c.countDrift + c.sizeDrift, 0u);
    EXPECT_EQ(c.kicksEqual, 5u);

    // The last replay is the in-between copy of frames 4 and 5.
    expectHalfwayPose(shadow.kickCapture(), 4.5);

    finish();
    EXPECT_NE(
        report.find("\n[fighelper] jobs 6, displaced 0, gaps 0, pairs 5, published 5, dropped "
                    "unclaimed 0, cuts 0, scan truncated 0, patch copy missed 0; claimed 5, "
                    "late 0, stale 0; claimed margin ms mean "),
        std::string::npos)
        << report;
    EXPECT_NE(
        report.find("\n[fighelper] CONTROL t=1 replays 5 (done 5, stopped 0, COUNT differs 0, "
                    "SIZE differs 0); t=0.5 replays 5 (done 5, stopped 0, count drift 0, size "
                    "drift 0, skipped: cut/no write 0); extra replay ms total "),
        std::string::npos)
        << report;
    // The frame log comes between the worker lines and the shadow's.
    EXPECT_LT(report.find("[vu1] worker stats"), report.find("[figshadow] sync calls 1, blocked"));
    EXPECT_LT(report.find("[figshadow] sync calls"), report.find("[figshadow] captured 6"));

    const std::string text = vxtest::readFile(log);
    EXPECT_EQ(text.rfind("# VX_FIG_SHADOW_FRAMELOG: V i ns | R push", 0), 0u);
    EXPECT_EQ(linesStartingWith(text, "V ").size(), 7u);
    const std::vector<std::string> records = linesStartingWith(text, "R ");
    // The last send is captured and logged although nothing could be replayed for it, hence six
    // records against five replays.
    ASSERT_EQ(records.size(), 6u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i]);
        const std::vector<std::string> w = words(records[i]);
        ASSERT_EQ(w.size(), 10u);
        const bool last = i == 5;
        EXPECT_EQ(w[9], std::to_string(i + 1)) << "capture id";
        EXPECT_EQ(w[7], last ? "0" : "1") << "replayed, or still open at the end";
        EXPECT_EQ(w[8], "1") << "hashed";
        EXPECT_EQ(w[6], std::to_string(figureFrame(double(i)).size()));
        // Fields 1 to 5 are times in the order the steps happen. Equal values are allowed, and the
        // last two are compared only for replayed records, since the sixth never reached those
        // steps.
        std::uint64_t t[5];
        for (int j = 0; j < 5; ++j)
            t[j] = std::stoull(w[1 + j]);
        EXPECT_NE(t[0], 0u);
        EXPECT_LE(t[0], t[1]);
        EXPECT_LE(t[1], t[2]);
        if (!last) {
            EXPECT_LE(t[2], t[3]);
            EXPECT_LE(t[3], t[4]);
        }
    }
    const std::vector<std::string> rows = linesStartingWith(text, "H ");
    // These rows belong to pairs and not to sends, so there are five, numbered from 1.
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<std::string> w = words(rows[i]);
        ASSERT_EQ(w.size(), 8u);
        EXPECT_EQ(w[1], std::to_string(i + 1));
        EXPECT_EQ(w[7], "0") << "no cut";
    }
    EXPECT_EQ(linesStartingWith(text, "B all 1 ").size(), 1u) << "the shutdown's own wait";
}

TEST_F(FigShadowTest, WithTheShadowOffTheFrameLogHoldsVsyncsAndWaitsOnly) {
    vxtest::TempFolder folder;
    const std::string log = (folder.path() / "frames.log").string();
    start({{"VX_FIG_INTERP", "0"}, {"VX_FIG_SHADOW_FRAMELOG", log.c_str()}});
    EXPECT_NE(
        out.find("[figshadow] frame log " + log + " (feature off: waits and vsync stamps only)\n"),
        std::string::npos)
        << out;
    for (int i = 0; i < 3; ++i) {
        flip();
        send(demoSend(i));
        vu1WaitHook(2);
    }
    finish();
    const std::string text = vxtest::readFile(log);
    std::size_t lines = 0;
    for (const char* head : {"# ", "V ", "B "})
        lines += linesStartingWith(text, head).size();
    // One header, three vsyncs and two lines of waits. vu1WaitHook() was called three times, so
    // waits are added up in groups and not logged one by one.
    EXPECT_EQ(lines, 1 + 3 + 2u) << text;
    EXPECT_EQ(linesStartingWith(text, "B 0 4 ").size(), 1u) << text;
    EXPECT_EQ(report.find("[figshadow] captured"), std::string::npos);
}

TEST_F(FigShadowTest, AFrameLogThatCannotBeWrittenIsNamedAndTheReportGoesOn) {
    start({{"VX_FIG_SHADOW_EVERY", "1"}, {"VX_FIG_SHADOW_FRAMELOG", "/nonexistent/folder/frames"}});
    send(demoSend(0));
    finish();
    // The failure shows up in the shutdown report, directly followed by the usual summary: a log
    // that cannot be written must not cost the counters.
    EXPECT_NE(report.find(
                  "[figshadow] cannot write the frame log /nonexistent/folder/frames\n[figshadow] "
                  "captured 1 "),
              std::string::npos)
        << report;
}

TEST_F(FigShadowTest, TheHelperNeedsDelayMode) {
    start({{"VX_FIG_HELPER", "1"}});
    EXPECT_EQ(preparing, "[fighelper] VX_FIG_HELPER=1 needs VX_FIG_SHADOW_DELAY=1: off\n");
    // The shadow itself stays on without the helper, so the send below still goes through, and the
    // report must hold no helper lines.
    EXPECT_EQ(figShadowForTest().helper(), nullptr);
    send(demoSend(0));
    finish();
    EXPECT_EQ(report.find("[fighelper]"), std::string::npos) << report;
}

TEST(FigShadowOptions, ParsedAsGiven) {
    ::setenv("VX_FIG_SHADOW_UNIT", "0", 1);
    ::setenv("VX_FIG_SHADOW_STOP", "250", 1);
    ::setenv("VX_FIG_SHADOW_EVERY", "-3", 1);
    FigShadowOptions o = readFigShadowOptions();
    // The given values are 0, 250 and -3: a unit of 0 becomes 16777216, the percentage is cut to
    // 100, and the negative interval gives 8.
    EXPECT_EQ(o.unit, 16777216u);
    EXPECT_EQ(o.stopPercent, 100u);
    EXPECT_EQ(o.every, 8u);
    ::setenv("VX_FIG_SHADOW_DELAY", "1", 1);
    // VX_FIG_SHADOW_EVERY is still "-3" here; delay mode sets the interval to 1 regardless,
    // because it needs the send of each frame.
    EXPECT_EQ(readFigShadowOptions().every, 1u);
    for (const char* v : kVariables)
        ::unsetenv(v);
}

TEST(Vu1StateHash, CoversEveryPartAndReadsTheFlagAsABit) {
    Vu1State a;
    // The snapshot must not be empty, as one of the edits below changes its element 1.
    a.snapshot = {1, 2, 3};
    const std::uint64_t h = vu1StateHash(a);
    Vu1State b = a;
    // The offset of dbf in KickCapture is also its index in the vif bytes. Values 1 and 7 must
    // hash alike: two states whose flag bytes differ only in that way count as equal.
    b.vif[offsetof(KickCapture, dbf)] = 1;
    Vu1State c = a;
    c.vif[offsetof(KickCapture, dbf)] = 7;
    EXPECT_NE(vu1StateHash(b), h);
    EXPECT_EQ(vu1StateHash(b), vu1StateHash(c));
    // Each lambda has a type of its own; the plus sign turns it into a function pointer, so the
    // list has one element type and `auto` can be deduced.
    for (auto edit :
         {+[](Vu1State& s) { s.data[5] ^= 1; }, +[](Vu1State& s) { s.micro[9] ^= 1; },
          +[](Vu1State& s) { s.snapshot[1] ^= 1; }, +[](Vu1State& s) { s.pendingImage = 1; }}) {
        Vu1State d = a;
        edit(d);
        EXPECT_NE(vu1StateHash(d), h);
    }
    Vu1State e = a;
    // A change in vf alone leaves the hash as it was, so comparing hashes does not tell whether
    // these copies agree.
    e.vf[3][0] = 1;
    EXPECT_EQ(vu1StateHash(e), h) << "the register copies are not part of it";
}

TEST(FigHelperBuildInBetween, PacketsFollowTheCaptureOrderAndBadEntriesAreLeftOut) {
    KickCapture capture;
    // The byte values tell the sources apart: 0 to 79 came from XGKICK, 0xA0 to 0xAF from DIRECT.
    for (int i = 0; i < 80; ++i)
        capture.kickBytes.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0; i < 16; ++i)
        capture.directBytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
    // The third entry runs from 64 to 96, past the 80 bytes there are. In the order below, DIRECT
    // entry 5 does not exist either, so two of the five items drop out and the rest keep their
    // order.
    capture.kickEntries = {{0, 32, 0}, {32, 48, 0}, {64, 32, 0}};
    capture.directEntries = {{0, 16, 0}};
    capture.order = {{kKickFromXgkick, {}, 0},
                     {kKickFromDirect, {}, 0},
                     {kKickFromXgkick, {}, 1},
                     {kKickFromDirect, {}, 5},
                     {kKickFromXgkick, {}, 2}};
    const std::unique_ptr<InBetweenPackets> p = figHelperBuildInBetween(capture, 41);
    EXPECT_EQ(p->frame, 41u);
    ASSERT_EQ(p->packets.size(), 3u) << "a missing entry and one past the bytes are left out";
    const std::uint8_t paths[] = {1, 2, 1};
    // Offsets count in the new joined buffer, not in the capture: 32 bytes, then 16, then 48, so
    // the packets start at 0, 32 and 48 and end at 96.
    const std::uint32_t offsets[] = {0, 32, 48}, sizes[] = {32, 16, 48};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p->packets[i].path, paths[i]);
        EXPECT_EQ(p->packets[i].offset, offsets[i]);
        EXPECT_EQ(p->packets[i].size, sizes[i]);
    }
    ASSERT_EQ(p->bytes.size(), 96u);
    // Byte 32 is the first DIRECT byte, byte 48 the first of the second kick, which began at 32 in
    // its source, and byte 95 that kick's last: 32 + 47 = 79.
    EXPECT_EQ(p->bytes[32], 0xA0);
    EXPECT_EQ(p->bytes[48], 32);
    EXPECT_EQ(p->bytes[95], 79);
}

} // namespace
