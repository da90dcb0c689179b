// Figure present's pacing on a clock of the test's own: scripted GIF packets
// and vertical blanks of a game flipping two buffers at 30 fps, each case
// read back from its events-file lines and statistics block.

#include "veskar2/fig_present.h"

#include "fig_present_testing.h"
#include "text_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace veskar2;
using vu1_test::linesStartingWith;

// One vertical blank at 60 Hz, rounded to whole nanoseconds. The ready times in the expected
// decisions, such as 16.67, are measured against it.
constexpr std::uint64_t kVsyncNs = 16666667;
constexpr std::uint64_t kMs = 1000000;
// The same numbers go into the display registers and into FRAME_1, which is how a drawing target
// can be matched with the buffer on display.
constexpr std::int32_t kBuffers[2] = {0, 70};
constexpr std::int32_t kOffscreen = 140;

// Time stands still unless a test moves it, so the ready times come out exact. It is atomic
// because some tests hand pictures over from a second thread.
std::atomic<std::uint64_t> g_now{0};
std::uint64_t testClock() {
    return g_now.load();
}

// The GS hand-over as figure present sees it.
struct Glue {
    // The operations table holds plain function pointers with no object behind them, so what they
    // record and answer has to be static. Game's constructor resets it, which keeps one case from
    // leaking into the next.
    static inline std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> sent;
    static inline int presents = 0;
    static inline bool presentOk = true;
    static inline std::atomic<bool> idle{true};
    // Counts the questions about the worker, which is how the drawer thread in the wait test
    // learns that the middle blank has begun asking.
    static inline std::atomic<int> idleAsked{0};
    static inline bool sincePresent = false;
    static inline bool realPresented = true;

    static void reset() {
        sent.clear();
        presents = 0;
        presentOk = idle = realPresented = true;
        sincePresent = false;
        idleAsked = 0;
    }
    static void send(std::uint8_t path, const std::uint8_t* bytes, std::uint32_t size) {
        // The bytes are copied, so a test can compare them after the caller's buffer is gone.
        sent.emplace_back(path, std::vector<std::uint8_t>(bytes, bytes + size));
    }
    static bool present(std::uint32_t) {
        presents += 1;
        return presentOk;
    }
    static bool workerIdle() {
        idleAsked += 1;
        return idle;
    }
    static bool packetsSincePresent() { return sincePresent; }
    static bool realFramePresented() { return realPresented; }
};
// The initialisers go by position and must keep the order of FigPresentOps' members.
constexpr FigPresentOps kOps{Glue::send, Glue::present, Glue::workerIdle, Glue::packetsSincePresent,
                             Glue::realFramePresented};

// A PATH3 A+D packet of one register write.
std::vector<std::uint8_t> adPacket(std::uint8_t reg, std::uint64_t value) {
    std::vector<std::uint8_t> p(32, 0);
    // A GIFtag with one loop, the end-of-packet bit and one register descriptor. The descriptor,
    // 0x0E in the upper half, is A+D: the next 16 bytes hold the value and then the register's
    // number, at byte 24 of the packet.
    const std::uint64_t tag = 1ull | (1ull << 15) | (1ull << 60);
    std::memcpy(p.data(), &tag, 8);
    p[8] = 0x0E;
    std::memcpy(p.data() + 16, &value, 8);
    p[24] = reg;
    return p;
}

// Plays the game's side of the protocol: blanks, flips and packets in the order figure present
// would meet them. Its state is one with figure present's global state, so one Game is in use at a
// time and making a new one starts both over.
class Game {
public:
    explicit Game(bool tailOk, bool waitForInBetween = false, std::uint64_t waitBoundNs = 0) {
        events_.clear();
        Glue::reset();
        g_now = 0;
        // Figure present keeps writing to this events string after the reset. Being static, the
        // string outlives the Game that passed it.
        figPresentResetForTest({testClock, tailOk, &events_, waitForInBetween, waitBoundNs});
        regs_.assign(0x2000 / 8, 0);
    }

    // One vertical blank showing `base` (circuit 1), or both circuits.
    bool vsync(std::int32_t base, std::int32_t second = -1) {
        // The time is set from the blank's number, not added to, so what later() put on inside a
        // frame does not shift the following blanks. The first blank is at time 0.
        g_now = vsyncs_ * kVsyncNs;
        vsyncs_ += 1;
        // These are the GS privileged registers by byte offset: PMODE at 0, whose low two bits
        // switch the circuits on, DISPFB1 at 0x70 and DISPFB2 at 0x90.
        regs_[0] = second < 0 ? 1 : 3;
        regs_[0x70 / 8] = static_cast<std::uint64_t>(base);
        regs_[0x90 / 8] = static_cast<std::uint64_t>(second < 0 ? 0 : second);
        return figPresentOnVsync(kOps, regs_.data(), 0);
    }
    void packet(std::uint8_t path, const std::vector<std::uint8_t>& bytes) {
        figPresentOnGifPacket(path, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    void packet(std::uint8_t path) { packet(path, std::vector<std::uint8_t>(48, 0)); }
    // The game's set-up for drawing into `base`: FRAME_1 first, then other
    // register writes, 32 bytes each.
    void setup(std::int32_t base, int packets = 22) {
        // The FRAME_1 write counts as one of the packets, so the loop starts at 1 and the default
        // makes 22 in total.
        packet(3, adPacket(0x4C, static_cast<std::uint64_t>(base)));
        for (int i = 1; i < packets; ++i)
            packet(3, adPacket(0x47, 0x30000 + i));
    }
    void picture(std::uint64_t frame) {
        auto p = std::make_unique<InBetweenPackets>();
        p->frame = frame;
        // Filling the bytes with the frame number lets a test tell from the packets sent whose
        // picture was injected. The two entries cut the 48 bytes into 32 for PATH1 and 16 for
        // PATH2.
        p->bytes.assign(48, static_cast<std::uint8_t>(frame));
        p->packets = {{1, 0, 32}, {2, 32, 16}};
        figPresentHandOver(std::move(p));
    }
    void later(std::uint64_t ns) { g_now += ns; }

    // A frame of two vertical blanks: the flip to the buffer drawn last,
    // `early` before the middle one, then `late` and the next frame's set-up
    // into the other buffer.
    bool frame(const std::function<void()>& early = {}, const std::function<void()>& late = {},
               bool withSetup = true) {
        shown_ ^= 1;
        vsync(kBuffers[shown_]);
        // Counted before `early` runs, so a callback that asks flips() gets the number of the flip
        // it is in. Flip n shows buffer n % 2, and its middle blank decides frame n - 2.
        flips_ += 1;
        if (early)
            early();
        // The second blank on the same buffer is the middle one, where an in-between may go in;
        // its result is what frame() returns.
        const bool injected = vsync(kBuffers[shown_]);
        if (late)
            late();
        if (withSetup)
            setup(kBuffers[shown_ ^ 1]);
        return injected;
    }
    // The first vertical blank and the first frame's set-up.
    void begin(bool withSetup = true) {
        // This blank only settles which buffer is on display. It is not counted as a flip, so
        // after n two-blank frames 2n + 1 blanks have passed.
        vsync(kBuffers[0]);
        if (withSetup)
            setup(kBuffers[1]);
    }
    std::uint64_t flips() const { return flips_; }
    std::uint64_t vsyncs() const { return vsyncs_; }
    const std::string& events() const { return events_; }

    // The decision line for `frame`: outcome, tail and ready ms.
    std::string decision(std::uint64_t frame) const {
        // Splits the line by its columns and compares the frame as a whole word. A steady case
        // gives "M 0 11.67"; "none" means that no decision was written for the frame.
        for (const std::string& line : linesStartingWith(events_, "I ")) {
            std::istringstream in(line);
            std::string i, unixMs, vsync, f, outcome, tail, ready;
            in >> i >> unixMs >> vsync >> f >> outcome >> tail >> ready;
            if (f == std::to_string(frame))
                return outcome + " " + tail + " " + ready;
        }
        return "none";
    }
    std::string report(std::uint64_t frame) const {
        // The space after the number keeps frame 6 from matching frame 60. The reason is the
        // line's last character.
        for (const std::string& line :
             linesStartingWith(events_, "R " + std::to_string(frame) + " "))
            return line.substr(line.size() - 1);
        return "none";
    }

private:
    static inline std::string events_;
    std::vector<std::uint64_t> regs_;
    std::uint64_t vsyncs_ = 0;
    std::uint64_t flips_ = 0;
    int shown_ = 0;
};

// The frame whose middle vsync each case scripts: flip 8 decides frame 6,
// shown in buffer 0 (frames before 5 are reported as nothing stored).
constexpr std::uint64_t kFrame = 6;

// One row of the pacing table. The defaults describe an undisturbed run, so a row names just what
// it changes, in the order of the members, as designated initialisers require.
struct PacingCase {
    const char* name;
    bool tailOk = false;
    // Before the flip to frame 4's decision, after the set-up.
    std::function<void(Game&)> lead = {};
    // After that flip, before the middle vsync.
    std::function<void(Game&)> early = {};
    // After the middle vsync, before the next set-up.
    std::function<void(Game&)> late = {};
    // Outcome, tail flag and how many ms before the middle blank the picture was ready. In this
    // table the time is -1.00 wherever the picture was not shown.
    std::string decision;
    std::string report;
    // Odd set-ups expected over the whole run of 300 blanks, not just in the scripted frame.
    std::uint64_t oddSetups = 0;
    std::uint64_t strays = 0;
    bool everySetupOdd = false;
    // When false, no set-up is sent until the scripted middle blank has passed, so there is
    // nothing stored to replay at it.
    bool setupsBefore = true;
    int setupPackets = 22;
};

// Reads the text after "name=" up to a space or closing bracket, or to the end of the line when
// neither follows.
std::string statField(const std::string& line, const std::string& name) {
    const std::size_t at = line.find(name + "=");
    if (at == std::string::npos)
        return "missing";
    const std::size_t from = at + name.size() + 1;
    return line.substr(from, line.find_first_of(" )", from) - from);
}

TEST(FigPresentPacing, EachEdgeGivesItsDecisionAndReportLetters) {
    // Handed over 5 ms after the flip, the picture is ready 16.67 - 5 = 11.67 ms before the middle
    // blank.
    const auto onTime = [](Game& g) {
        g.later(5 * kMs);
        g.picture(kFrame);
    };
    const std::vector<PacingCase> cases = {
        {.name = "steady 30 fps, a picture on time",
         .early = onTime,
         .decision = "M 0 11.67",
         .report = "M"},
        {.name = "no picture", .decision = "n 0 -1.00", .report = "?"},
        {.name = "no picture, the drawer saw a cut",
         .early = [](Game&) { figPresentNoteReason(kFrame, 'c'); },
         .decision = "n 0 -1.00",
         .report = "c"},
        {.name = "the picture handed over after its middle vsync",
         .late =
             [](Game& g) {
                 // The decision was already "n" by this time. The report letter comes several
                 // flips later and can still turn into L.
                 g.later(5 * kMs);
                 g.picture(kFrame);
             },
         .decision = "n 0 -1.00",
         .report = "L"},
        {.name = "a picture of another frame",
         .early = [](Game& g) { g.picture(kFrame - 1); },
         .decision = "s 0 -1.00",
         .report = "?"},
        {.name = "the worker busy",
         .early =
             [](Game& g) {
                 g.picture(kFrame);
                 Glue::idle = false;
             },
         .late = [](Game&) { Glue::idle = true; },
         .decision = "b 0 -1.00",
         .report = "b"},
        {.name = "PATH3 after the flip",
         .early =
             [](Game& g) {
                 // The stray PATH3 packet does two things: it blocks the injection, and it joins
                 // the packets of the next set-up, which then counts as odd.
                 g.picture(kFrame);
                 g.packet(3);
             },
         .decision = "q 0 -1.00",
         .report = "q",
         .oddSetups = 1},
        {.name = "a send of the next frame already submitted",
         .early =
             [](Game& g) {
                 // flips() is 8 here, two past the frame being decided. With that frame noted as
                 // started, the PATH1 packet is no longer taken for a tail: the result is "q 0",
                 // where the same packet alone gives "t 1" in the next case.
                 g.picture(kFrame);
                 figPresentNoteStartedFrame(g.flips());
                 g.packet(1);
             },
         .decision = "q 0 -1.00",
         .report = "q"},
        {.name = "PATH1 tail into the displayed buffer",
         .early =
             [](Game& g) {
                 // The last FRAME_1 write came after flip 7 and named buffer 0, which flip 8 has
                 // just put on display, so this packet draws into the picture being shown.
                 g.picture(kFrame);
                 g.packet(1);
             },
         .decision = "t 1 -1.00",
         .report = "t"},
        {.name = "PATH1 tail into another buffer, old rule",
         .lead = [](Game& g) { g.packet(3, adPacket(0x4C, kOffscreen)); },
         .early =
             [](Game& g) {
                 // The lead packet pointed FRAME_1 off screen before the flip, so this tail misses
                 // the displayed buffer. Under the old rule that still stops the in-between. The
                 // extra PATH3 packet makes the one odd set-up.
                 g.picture(kFrame);
                 g.packet(1);
             },
         .decision = "q 1 -1.00",
         .report = "q",
         .oddSetups = 1},
        {.name = "PATH1 tail into another buffer, VX_FIG_TAIL_OK",
         .tailOk = true,
         .lead = [](Game& g) { g.packet(3, adPacket(0x4C, kOffscreen)); },
         .early =
             [](Game& g) {
                 // Same packets as the case before, but the switch lets the tail pass. The clock
                 // was not moved after the flip, so the picture is ready a whole blank ahead,
                 // 16.67 ms.
                 g.picture(kFrame);
                 g.packet(1);
             },
         .decision = "M 1 16.67",
         .report = "M",
         .oddSetups = 1},
        {.name = "PATH1 tail, VX_FIG_TAIL_OK, the real frame not presented",
         .tailOk = true,
         .lead = [](Game& g) { g.packet(3, adPacket(0x4C, kOffscreen)); },
         .early =
             [](Game& g) {
                 // Differs from the shown case above by the last line alone, so
                 // realFramePresented() is what turns M into r.
                 g.picture(kFrame);
                 g.packet(1);
                 Glue::realPresented = false;
             },
         .late = [](Game&) { Glue::realPresented = true; },
         .decision = "r 1 -1.00",
         .report = "r",
         .oddSetups = 1},
        {.name = "the real frame not presented",
         .early =
             [](Game& g) {
                 // Here realFramePresented() still answers true; packets since the last present
                 // are enough for the same outcome without a tail.
                 g.picture(kFrame);
                 Glue::sincePresent = true;
             },
         .late = [](Game&) { Glue::sincePresent = false; },
         .decision = "r 0 -1.00",
         .report = "r"},
        {.name = "no set-up stored",
         .early = onTime,
         .decision = "u 0 -1.00",
         .report = "u",
         .setupsBefore = false},
        {.name = "the present dropped",
         .early =
             [](Game& g) {
                 g.picture(kFrame);
                 Glue::presentOk = false;
             },
         .late = [](Game&) { Glue::presentOk = true; },
         .decision = "d 0 -1.00",
         .report = "d"},
        {.name = "set-ups of 21 packets: odd, stored all the same",
         .early = onTime,
         .decision = "M 0 11.67",
         .report = "M",
         .everySetupOdd = true,
         .setupPackets = 21},
        {.name = "TEST_1 after an injection is not a stray, the PATH1 packet after it is",
         .early = onTime,
         .late =
             [](Game& g) {
                 // Sent between the injection and the next set-up. Both packets come before its
                 // FRAME_1, and the PATH3 one makes that set-up odd.
                 g.packet(3, adPacket(0x47, 1));
                 g.packet(1);
             },
         .decision = "M 0 11.67",
         .report = "M",
         .oddSetups = 1,
         .strays = 1},
    };
    for (const PacingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Game g(c.tailOk);
        testing::internal::CaptureStderr();
        const auto setup = [&](Game& game, std::int32_t base) { game.setup(base, c.setupPackets); };
        // begin() is not used, and frame() is told to send no set-up, because the number of
        // packets and whether they are sent at all depend on the case.
        g.vsync(kBuffers[0]);
        if (c.setupsBefore)
            setup(g, kBuffers[1]);
        // Stops after flip 7, so the scripted frame below is flip 8, the one that decides kFrame.
        while (g.flips() + 1 < kFrame + 2) {
            g.frame({}, {}, false);
            // After an even flip buffer 0 is on display and the game draws into buffer 1; after an
            // odd one it is the other way round.
            if (c.setupsBefore)
                setup(g, g.flips() % 2 == 0 ? kBuffers[1] : kBuffers[0]);
        }
        if (c.lead)
            c.lead(g);
        const std::uint64_t shownBefore = figPresentShownCount();
        g.frame(
            [&] {
                if (c.early)
                    c.early(g);
            },
            [&] {
                if (c.late)
                    c.late(g);
            },
            false);
        setup(g, kBuffers[1]);
        EXPECT_EQ(figPresentShownCount() - shownBefore, c.decision[0] == 'M' ? 1u : 0u);
        // Runs on past the flip at which kFrame's letter is reported and up to blank 300, where
        // the statistics block is printed. It ends at blank 301, so there is exactly one block.
        while (g.vsyncs() < 300)
            g.frame({}, {}, false), setup(g, g.flips() % 2 == 0 ? kBuffers[1] : kBuffers[0]);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g.decision(kFrame), c.decision);
        EXPECT_EQ(g.report(kFrame), c.report);
        const std::vector<std::string> safe = linesStartingWith(err, "[figsafe] packets");
        ASSERT_EQ(safe.size(), 1u) << err;
        const std::vector<std::string> block = linesStartingWith(err, "[figpresent] vsync=");
        ASSERT_EQ(block.size(), 1u);
        // With 21 packets in each set-up the odd count must equal the number of flips; otherwise
        // it is the few that the case caused.
        EXPECT_EQ(statField(safe[0], "odd set-ups"),
                  c.everySetupOdd ? statField(block[0], "flips") : std::to_string(c.oddSetups));
        // "set-up=" cannot match inside "odd set-ups=", where an s stands before the equals sign.
        EXPECT_EQ(statField(safe[0], "set-up"), std::to_string(c.strays));
        EXPECT_EQ(linesStartingWith(err, "[figsafe] STRAY").size(), c.strays);
        if (c.decision[0] == 'M') {
            // An injection replays the stored set-up first and then the picture's two packets, 24
            // in the usual case. The front packet must name buffer 0, the one on display at flip
            // 8, and the PATH1 bytes must carry frame 6.
            ASSERT_EQ(Glue::sent.size(), std::size_t(c.setupPackets) + 2);
            EXPECT_EQ(Glue::sent.front().second, adPacket(0x4C, kBuffers[0]));
            EXPECT_EQ(Glue::sent[c.setupPackets].first, 1);
            EXPECT_EQ(Glue::sent[c.setupPackets].second, std::vector<std::uint8_t>(32, kFrame));
            EXPECT_EQ(Glue::sent.back().first, 2);
        } else if (c.decision[0] != 'd') {
            EXPECT_TRUE(Glue::sent.empty());
        }
    }
}

TEST(FigPresentPacing, TheLateFrameReportsItsLatenessAndTheBlockItsLines) {
    Game g(false);
    testing::internal::CaptureStderr();
    g.begin();
    while (g.flips() < kFrame + 1)
        g.frame();
    g.frame({}, [&] {
        g.later(3 * kMs);
        g.picture(kFrame);
    });
    // Blanks are odd in number after a frame, so this ends at exactly 299. The next frame brings
    // blank 300, and a fresh capture shows that the block comes from there.
    while (g.vsyncs() < 299)
        g.frame();
    EXPECT_TRUE(linesStartingWith(testing::internal::GetCapturedStderr(), "[fig").empty())
        << "a block before 300 vsyncs";
    testing::internal::CaptureStderr();
    g.frame();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> ms = linesStartingWith(err, "[figms]");
    ASSERT_EQ(ms.size(), 1u) << err;
    EXPECT_EQ(ms[0], "[figms] 3.00");
    const std::vector<std::string> seq = linesStartingWith(err, "[figseq] ");
    ASSERT_EQ(seq.size(), 1u);
    // Frames 1 to 4 were reported before anything was stored for them.
    EXPECT_EQ(seq[0].substr(0, 17), "[figseq] ----?L??");
    EXPECT_EQ(linesStartingWith(err, "[figtail] rule=old").size(), 1u);
    ASSERT_EQ(linesStartingWith(err, "[figlate]").size(), 1u);
    EXPECT_EQ(linesStartingWith(err, "[figpresent] vsync=300 ").size(), 1u) << err;
}

TEST(FigPresentPacing, TheFirstSevenFlipsReportNothingAndTheFirstReportsCarryADash) {
    Game g(false);
    g.begin();
    while (g.flips() < 7)
        g.frame();
    EXPECT_TRUE(linesStartingWith(g.events(), "R ").empty());
    // Flip 8 brings the first report, for frame 1: a frame's letter is written seven flips after
    // its number.
    g.frame();
    EXPECT_EQ(linesStartingWith(g.events(), "R "), std::vector<std::string>{"R 1 -"});
    EXPECT_EQ(g.events().rfind("# I unix_ms vsync frame outcome tail ready_ms_before | R frame "
                               "reason\n",
                               0),
              0u);
}

TEST(FigPresentPacing, FramesOfTwoAndThreeVsyncsNeverInject) {
    Game g(false);
    g.begin();
    for (int i = 0; i < 20; ++i) {
        // The next flip is flips() + 1 and would decide frame flips() - 1, so a fitting picture is
        // ready each time. The condition keeps the unsigned subtraction from wrapping before the
        // first flip.
        g.picture(g.flips() + 1 >= 2 ? g.flips() - 1 : 0);
        g.frame({}, [&] {
            // Even rounds get a third blank on the same buffer, so frames alternate between three
            // and two blanks and the steady 30 fps pattern never forms.
            if (i % 2 == 0)
                g.vsync(kBuffers[g.flips() % 2]);
        });
    }
    EXPECT_EQ(figPresentShownCount(), 0u);
    EXPECT_TRUE(linesStartingWith(g.events(), "I ").empty());
    EXPECT_EQ(linesStartingWith(g.events(), "R 5 .").size(), 1u);
}

TEST(FigPresentPacing, TwoCircuitsOnDifferentBuffersShowNoFlip) {
    Game g(false);
    g.vsync(kBuffers[0]);
    for (int i = 0; i < 12; ++i) {
        g.picture(i);
        // Circuit 2 changes buffers every two blanks, which alone would look like steady 30 fps,
        // while circuit 1 stays on another buffer.
        g.vsync(kOffscreen, kBuffers[i % 2]);
        g.vsync(kOffscreen, kBuffers[i % 2]);
    }
    // Only the change from one circuit to two was a flip.
    EXPECT_TRUE(linesStartingWith(g.events(), "I ").empty());
    EXPECT_TRUE(linesStartingWith(g.events(), "R ").empty());
    EXPECT_EQ(figPresentMiddleVsyncTime(0), 0u);
}

TEST(FigPresentPacing, MiddleVsyncTimesAreKeptForTheLast64Frames) {
    Game g(false);
    g.begin();
    std::vector<std::uint64_t> middle(100, 0);
    while (g.flips() < 100) {
        const std::uint64_t f = g.flips() + 1;
        g.frame([&] {
            // The first blank is number 0, so the count of blanks so far is the number of the
            // coming middle one. Flip f settles frame f - 2.
            if (f >= 2)
                middle[f - 2] = (g.vsyncs()) * kVsyncNs;
        });
    }
    EXPECT_EQ(figPresentMiddleVsyncTime(99), 0u) << "not come yet";
    // After 100 flips the newest decided frame is 98, so the 64 kept are 35 to 98.
    EXPECT_EQ(figPresentMiddleVsyncTime(98), middle[98]);
    EXPECT_EQ(figPresentMiddleVsyncTime(35), middle[35]);
    EXPECT_EQ(figPresentMiddleVsyncTime(34), 0u) << "overwritten by frame 98";
    // Frames 34, 98 and 162 are 64 apart. A time is given for the very frame asked for, not for
    // another that shares its place.
    EXPECT_EQ(figPresentMiddleVsyncTime(98 + 64), 0u);
}

// Drawers hand pictures over and engine2 reads middle-vsync times while the
// vsync thread decides and writes: every time read must be the one written
// for that frame.
TEST(FigPresentPacing, RingsReadWhileWrittenGiveWholeEntries) {
    Game g(false);
    testing::internal::CaptureStderr();
    g.begin();
    std::atomic<bool> done{false};
    // The drawer reads this copy because Game's own counter is a plain integer that the main
    // thread changes.
    std::atomic<std::uint64_t> flips{0};
    std::atomic<std::uint64_t> rounds{0};
    std::atomic<std::uint64_t> wrong{0};
    std::atomic<std::uint64_t> seen{0};
    std::thread drawer([&] {
        while (!done.load()) {
            // The flip after f decides frame f - 1. The newest frames in the loop below may have
            // no time yet, which reads as 0 and is not counted as wrong.
            const std::uint64_t f = flips.load();
            // For the decision at the next flip's middle vsync.
            if (f >= 1)
                g.picture(f - 1);
            for (std::uint64_t k = f > 64 ? f - 64 : 0; k < f; ++k) {
                const std::uint64_t t = figPresentMiddleVsyncTime(k);
                // Frame k's middle vsync is the (2k + 5)th of the run.
                if (t != 0 && t != (2 * k + 4) * kVsyncNs)
                    wrong.fetch_add(1);
                seen.fetch_add(t != 0 ? 1 : 0);
            }
            rounds.fetch_add(1);
        }
    });
    while (g.flips() < 400) {
        g.frame();
        flips.store(g.flips());
        // Now and then the drawer is let through a whole round.
        if (g.flips() % 50 == 0) {
            const std::uint64_t r = rounds.load();
            // The round under way may have read an older flip count. Its end makes r + 1, so r + 2
            // means one full round has run since the store.
            while (rounds.load() < r + 2)
                std::this_thread::yield();
        }
    }
    done = true;
    drawer.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(wrong.load(), 0u);
    // Without this the test would also pass if the drawer had read nothing but zeros.
    EXPECT_GT(seen.load(), 0u);
}

// VX_FIG_WAIT_IN_BETWEEN: the middle vsync waits for the worker and for the
// drawer that took its frame. The drawer (another thread) answers only once
// the middle vsync has asked after the worker twice, or after it returned:
// too late for a middle vsync that does not wait.
TEST(FigPresentPacing, TheWaitSwitchDecidesOnlyOnceTheWorkerAndTheDrawerHaveAnswered) {
    struct Case {
        const char* name;
        bool wait;
        bool taken;       // a drawer took the frame
        char answer;      // 'L' the picture, a reason letter, 0 none
        bool busyAtFirst; // the worker is busy until the drawer answers
        std::string decision;
        bool boundLine = false;
    };
    const Case cases[] = {
        {"no wait: the picture comes after the decision", false, true, 'L', false, "n"},
        {"the wait takes the picture", true, true, 'L', false, "M"},
        {"the wait takes the drawer's reason", true, true, 'c', false, "n"},
        {"no wait: the worker is busy", false, false, 'L', true, "b"},
        {"the wait outlasts the busy worker", true, false, 'L', true, "M"},
        {"a frame no drawer took is decided at once", true, false, 0, false, "n"},
        {"a drawer that never answers costs the bound", true, true, 0, false, "n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Game g(true, c.wait, 20 * kMs);
        testing::internal::CaptureStderr();
        g.begin();
        while (g.flips() + 1 < kFrame + 2)
            g.frame();
        std::atomic<bool> decided{false};
        std::thread drawer;
        g.frame([&] {
            // Noted before the middle blank, on the vsync thread, so that the decision is sure to
            // find the frame taken.
            if (c.taken)
                figPresentNoteDrawing(kFrame);
            Glue::idle = !c.busyAtFirst;
            // With no drawer involved the picture is ready from the start, which leaves the busy
            // worker as the one thing to wait for.
            if (c.answer == 'L' && !c.taken)
                g.picture(kFrame);
            drawer = std::thread([&] {
                // `decided` is the way out for the cases without a wait, where the second question
                // may never come.
                while (Glue::idleAsked < 2 && !decided)
                    std::this_thread::yield();
                if (c.answer == 'L' && c.taken)
                    g.picture(kFrame);
                else if (c.answer != 0 && c.answer != 'L')
                    figPresentNoteReason(kFrame, c.answer);
                // Set after the answer, so a blank that sees the worker idle again can already
                // find the picture or the reason.
                Glue::idle = true;
            });
        });
        // Must come before the join: a drawer still waiting for the second question would
        // otherwise spin for good.
        decided = true;
        drawer.join();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string decision = g.decision(kFrame);
        EXPECT_EQ(decision.substr(0, 1), c.decision) << decision;
        // The message names the frame and is expected just where the drawer took it and gave no
        // answer.
        EXPECT_EQ(err.find("[figpresent] the in-between of frame 6 was not ready") !=
                      std::string::npos,
                  c.boundLine)
            << err;
    }
}

} // namespace
