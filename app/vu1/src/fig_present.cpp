/*
 * Decides, at the vsync between two flips of the display, whether a drawn in-between picture is
 * sent as GIF packets and presented, and counts and logs the reason when it is not. The GIF packet
 * hook counts what arrived since the last flip and collects path 3 set-up packets, while drawers
 * leave one picture at a time through figPresentHandOver. figPresentOnVsync finds the flips,
 * numbers frames by them and, once flips come steadily two vsyncs apart, lets inject judge the
 * waiting picture. With a flip count of F, the picture wanted is that of frame F - 2.
 */
#include "veskar2/fig_present.h"

#include "fig_present_testing.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "vu1_worker.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace veskar2 {

namespace {

// Must be a power of two, because frames become indexes through & (kRing - 1). Frames 5 and 69
// share entry 5, so the stamps and reasons keep their frame beside the value to tell them apart.
constexpr std::size_t kRing = 64;
constexpr std::uint32_t kSetupBytes = 4096;
// The expected set-up is 22 packets with 704 bytes together. One of another shape is counted as
// odd but still kept; only one that outgrows kSetupBytes is refused.
constexpr std::uint32_t kSetupPackets = 22;
constexpr std::uint32_t kSetupPacketBytes = 704;
constexpr std::uint64_t kStatsEvery = 300;
// Indexes of 64-bit words in the register block given to figPresentOnVsync, worked out from byte
// offsets: 0x70 / 8 is word 14 and 0x90 / 8 is word 18.
constexpr std::size_t kPmode = 0x00 / 8;
constexpr std::size_t kDispfb1 = 0x70 / 8;
constexpr std::size_t kDispfb2 = 0x90 / 8;

// One frame's stamp, written by one thread and read by others: the frame is
// put to -1 while the value changes, so a reader that sees the same frame
// before and after the value has a whole entry.
// g++ warns (-Wtsan) at the fences of write and read that ThreadSanitizer
// does not model fences; both fields are atomics, so what it checks of them
// stays checked, and the note is quieted here alone so that build can treat
// warnings as errors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
struct FrameStamp {
    std::atomic<std::int64_t> frame{-1};
    std::atomic<std::uint64_t> value{0};

    // Needs one writer at a time per entry. The release fence ties the -1 to the new value, so a
    // reader that picks up the new value cannot still find the old frame at its second look; the
    // last store publishes the value along with its frame.
    void write(std::int64_t f, std::uint64_t v) {
        frame.store(-1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        value.store(v, std::memory_order_relaxed);
        frame.store(f, std::memory_order_release);
    }
    // False when the entry holds another frame (or is being written).
    bool read(std::int64_t f, std::uint64_t& v) const {
        if (frame.load(std::memory_order_acquire) != f)
            return false;
        // v is overwritten before the second check, so it means nothing when false is returned.
        v = value.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        return frame.load(std::memory_order_relaxed) == f;
    }
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Path 3 packets laid end to end in bytes, with sizes giving the cuts so that they can be sent
// again one by one. base is the buffer they draw to, -1 while no packet has named one.
struct SetupSlot {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> sizes;
    std::int32_t base = -1;
    std::uint8_t overflow = 0;
};

// Plain integers, because only figPresentOnVsync and what it calls touch them. The bucket arrays
// have one entry more than the limits passed to bucket().
struct Counters {
    std::uint64_t vsyncs = 0, flips = 0, shown = 0, dropped = 0;
    std::uint64_t heldNone = 0, heldWrongFrame = 0, heldNextStarted = 0, heldBusy = 0;
    std::uint64_t heldNoSetup = 0, heldNotPresented = 0;
    double injectMsMax = 0;
    std::uint64_t readyBefore = 0, lateBuckets[5] = {}, readyAfter = 0, notReady = 0;
    double nextStartSum = 0;
    std::uint64_t nextStartCount = 0;
    std::uint64_t tailOnly = 0, shownWithTail = 0, oddSetups = 0, shownReady[6] = {};
    std::string sequence, lateMs;
};

// Shared by the packet hook, the drawers and the vsync caller. The atomics and FrameStamps may be
// used from any of them; plain fields such as flips, outcome, watched and c belong to the one
// thread that calls figPresentOnVsync.
struct State {
    // Owns the picture it points to. Ownership moves only by exchange, so one side gets the
    // picture and nobody frees it twice.
    std::atomic<InBetweenPackets*> pending{nullptr};
    std::array<FrameStamp, kRing> ready;
    // Each entry packs frame * 256 + letter into one word, so both change together. Frame 5 with
    // 'L' (76) is 1356: 1356 / 256 gives back 5 and the low byte 76.
    std::array<std::atomic<std::uint64_t>, kRing> reasons{};
    std::array<char, kRing> outcomes{};
    std::array<FrameStamp, kRing> middle;
    std::array<FrameStamp, kRing> decision;
    std::atomic<std::uint64_t> startedFrame{0};
    std::atomic<std::uint32_t> packetsSinceFlip{0};
    std::atomic<std::uint32_t> path3SinceFlip{0};

    // Guards collecting and tailTarget, which the packet hook changes while the vsync side reads
    // them or moves them on.
    std::mutex setupMutex;
    SetupSlot collecting;
    SetupSlot slots[2];
    // The base named last by a path 3 set-up. Unlike collecting.base it is kept across flips, so
    // it still tells where a late tail of drawing goes.
    std::int32_t tailTarget = -1;

    // 1 from the moment an in-between was sent until a path 3 packet names a buffer again; other
    // packets arriving meanwhile are counted as strays.
    std::atomic<std::uint8_t> afterInBetween{0};
    std::atomic<std::uint64_t> strays{0};
    std::uint64_t straysReported = 0;
    // One-shot: inject sets it, and the first packet to swap it back to 0 writes firstPacketTime.
    std::atomic<std::uint8_t> stampArmed{0};
    std::atomic<std::uint64_t> firstPacketTime{0};
    // The frame whose picture was missing or wrong at its middle vsync, -1 for none. The next call
    // of inject settles whether it became ready in time.
    std::int64_t watched = -1;
    std::uint64_t watchedMiddle = 0;

    std::int64_t lastBase = 0;
    bool lastBaseKnown = false;
    std::uint64_t flips = 0;
    std::uint32_t vsyncsSinceFlip = 0;
    // How many flips in a row came exactly two vsyncs after the one before.
    std::uint32_t consecutive = 0;
    // The decision since the last flip: '.' none made, 'n' no picture, 's' picture of another
    // frame, 'b' worker busy, 'q' next frame started, 't' tail draws to the displayed buffer, 'r'
    // real frame not presented, 'u' no matching set-up, 'M' shown, 'd' present failed.
    char outcome = '.';

    std::atomic<std::uint64_t> shownCount{0};
    // The newest frame a drawer has taken (-1 none): its picture or its
    // reason is on the way.
    std::atomic<std::int64_t> drawingFrame{-1};
    Counters c;

    std::uint64_t (*clock)() = nullptr;
    bool tailOkForTest = false;
    bool waitForTest = false;
    std::uint64_t waitBoundNsForTest = 0;
    bool testSetup = false;
    std::string* eventsCapture = nullptr;

    ~State() { delete pending.exchange(nullptr); }
};

// On the heap and not destroyed at exit, so a thread still running then does not meet a dead
// State. Only figPresentResetForTest replaces it.
State* g_state = new State;

State& state() {
    return *g_state;
}

std::uint64_t now(const State& s) {
    return s.clock != nullptr ? s.clock() : steadyNowNs();
}

long long unixMs() {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
}

// The switch is read and the file opened on the first call alone. With the switch off or the open
// failed, the result stays null for the whole run and the message is logged once.
std::FILE* eventsFile() {
    static std::FILE* file = [] {
        const char* path = veskar2::env::text("VX_FIG_EVENTS");
        if (!veskar2::env::on("VX_FIG_EVENTS"))
            return static_cast<std::FILE*>(nullptr);
        std::FILE* f = std::fopen(path, "w");
        if (f == nullptr) {
            log::put(log::blocks::figPresent, "cannot write VX_FIG_EVENTS file\n");
            return f;
        }
        std::fputs("# I unix_ms vsync frame outcome tail ready_ms_before | R frame reason\n", f);
        // Closed when the process ends, after the last vsync wrote to it.
        static struct Closer {
            std::FILE* f;
            ~Closer() { std::fclose(f); }
        } closer{f};
        return f;
    }();
    return file;
}

// Under a test set-up, lines go to the capture string or nowhere, never to the file.
void writeEvent(State& s, const char* line) {
    if (s.testSetup) {
        if (s.eventsCapture != nullptr)
            *s.eventsCapture += line;
        return;
    }
    if (std::FILE* f = eventsFile())
        std::fputs(line, f);
}

bool tailRule(const State& s) {
    return s.testSetup ? s.tailOkForTest : figTailOk();
}

std::int32_t fbp(std::uint64_t dispfb) {
    return static_cast<std::int32_t>(dispfb & 0x1FF);
}

// Index of the first limit above ms, or the number of limits when none is. With {2, 4, 8, 16}, 5
// ms gives 2, exactly 2 ms gives 1 and 20 ms gives 4.
std::size_t bucket(double ms, std::initializer_list<double> limits) {
    std::size_t i = 0;
    for (double limit : limits) {
        if (ms < limit)
            return i;
        ++i;
    }
    return i;
}

// Prints at vsync 300, 600 and so on. The counts are totals since the start; the letter sequence,
// the late times and the longest injection cover only the stretch since the last print.
void printStats(State& s) {
    Counters& c = s.c;
    if (c.vsyncs % kStatsEvery != 0)
        return;
    log::print(log::blocks::figPresent,
               "vsync=%llu flips=%llu shown in-between=%llu dropped=%llu | held: no "
               "in-between=%llu wrong frame=%llu next frame already started=%llu worker "
               "busy=%llu no set-up=%llu real frame not presented=%llu | inject_ms_max=%.2f\n",
               (unsigned long long)c.vsyncs, (unsigned long long)c.flips,
               (unsigned long long)c.shown, (unsigned long long)c.dropped,
               (unsigned long long)c.heldNone, (unsigned long long)c.heldWrongFrame,
               (unsigned long long)c.heldNextStarted, (unsigned long long)c.heldBusy,
               (unsigned long long)c.heldNoSetup, (unsigned long long)c.heldNotPresented,
               c.injectMsMax);
    log::print(log::blocks::figLate,
               "ready before the next frame drew=%llu (ms late <2:%llu <4:%llu <8:%llu "
               "<16:%llu more:%llu) ready after=%llu not ready=%llu | next frame starts %.2f ms "
               "after the middle vsync (n=%llu)\n",
               (unsigned long long)c.readyBefore, (unsigned long long)c.lateBuckets[0],
               (unsigned long long)c.lateBuckets[1], (unsigned long long)c.lateBuckets[2],
               (unsigned long long)c.lateBuckets[3], (unsigned long long)c.lateBuckets[4],
               (unsigned long long)c.readyAfter, (unsigned long long)c.notReady,
               c.nextStartCount == 0 ? 0.0 : c.nextStartSum / double(c.nextStartCount),
               (unsigned long long)c.nextStartCount);
    log::print(log::blocks::figTail, "rule=%s tail-only frames=%llu shown=%llu\n",
               tailRule(s) ? "new" : "old", (unsigned long long)c.tailOnly,
               (unsigned long long)c.shownWithTail);
    log::print(log::blocks::figSafe,
               "packets after an in-between without a set-up=%llu odd set-ups=%llu | "
               "shown ready ms before use <1:%llu <2:%llu <4:%llu <8:%llu <16:%llu more:%llu\n",
               (unsigned long long)s.strays.load(), (unsigned long long)c.oddSetups,
               (unsigned long long)c.shownReady[0], (unsigned long long)c.shownReady[1],
               (unsigned long long)c.shownReady[2], (unsigned long long)c.shownReady[3],
               (unsigned long long)c.shownReady[4], (unsigned long long)c.shownReady[5]);
    if (!s.testSetup) {
        if (std::FILE* f = eventsFile())
            std::fflush(f);
    }
    log::print(log::blocks::figSeq, "%s\n", c.sequence.c_str());
    log::print(log::blocks::figMs, "%s\n", c.lateMs.c_str());
    c.sequence.clear();
    c.lateMs.clear();
    c.injectMsMax = 0;
}

// At a flip: the frame four flips before the last decided one is reported.
void reportFrame(State& s) {
    const std::uint64_t f = s.flips;
    // The flip count has already gone up, so the decision just ended was made at f - 1 and belongs
    // to frame (f - 1) - 2 = f - 3.
    s.outcomes[(f - 3) & (kRing - 1)] = s.outcome;
    // Waiting four more flips gives a slow drawer time to leave its reason. The first report, at f
    // = 8, is for frame 1; outcomes are stored from frame 5 on, so frames 1 to 4 come out as '-'.
    const std::uint64_t frame = f - 7;
    char letter = s.outcomes[frame & (kRing - 1)];
    if (letter == 'n' || letter == 's') {
        const std::uint64_t reason = s.reasons[frame & (kRing - 1)].load(std::memory_order_acquire);
        // For a missing or wrong picture the drawer's own letter says more than 'n' or 's'. '?'
        // means that the entry holds no reason for this frame, perhaps one from 64 frames earlier.
        letter = reason / 256 == frame ? static_cast<char>(reason & 0xFF) : '?';
    }
    if (letter == 'L') {
        std::uint64_t readyAt = 0, decidedAt = 0;
        double late = -999.0;
        // Milliseconds from the decision to the picture being ready. -999.00 is printed when
        // either stamp is not there for this frame.
        if (s.ready[frame & (kRing - 1)].read(static_cast<std::int64_t>(frame), readyAt) &&
            s.decision[frame & (kRing - 1)].read(static_cast<std::int64_t>(frame), decidedAt))
            late = (double(readyAt) - double(decidedAt)) / 1e6;
        char text[32];
        std::snprintf(text, sizeof text, " %.2f", late);
        s.c.lateMs += text;
    }
    if (letter == 0)
        letter = '-';
    s.c.sequence += letter;
    char line[48];
    std::snprintf(line, sizeof line, "R %llu %c\n", (unsigned long long)frame, letter);
    writeEvent(s, line);
}

// Adds a path 3 packet to the set-up being collected and looks in it for the buffer being drawn
// to. Only a packed tag (flg 0) with the single descriptor 0xE is searched, where every 16-byte
// item carries a register number in byte 8.
void collectSetup(State& s, const std::uint8_t* packet, std::uint32_t bytes) {
    std::lock_guard<std::mutex> guard(s.setupMutex);
    if (bytes >= 32) {
        std::uint64_t tag[2];
        std::memcpy(tag, packet, 16);
        const std::uint32_t nloop = static_cast<std::uint32_t>(tag[0] & 0x7FFF);
        const std::uint32_t flg = static_cast<std::uint32_t>((tag[0] >> 58) & 3);
        const std::uint32_t nreg = static_cast<std::uint32_t>(tag[0] >> 60);
        if (flg == 0 && nreg == 1 && (tag[1] & 0xF) == 0xE) {
            // Item i ends at byte 32 + 16 * i, so a tag that claims more items than arrived is cut
            // short: with 48 bytes and nloop 5, only items 0 and 1 are read. If several name a
            // base, the last one wins.
            for (std::uint32_t i = 0; i < nloop && 32 + 16 * std::uint64_t(i) <= bytes; ++i) {
                const std::uint8_t* data = packet + 16 + 16 * std::size_t(i);
                if (data[8] != 0x4C)
                    continue;
                std::uint32_t low;
                std::memcpy(&low, data, 4);
                const std::int32_t base = static_cast<std::int32_t>(low & 0x1FF);
                s.collecting.base = base;
                s.tailTarget = base;
                s.afterInBetween.store(0, std::memory_order_relaxed);
            }
        }
    }
    // A packet that does not fit is left out whole. The overflow mark then keeps storeSetup from
    // using a set-up with a hole in it.
    if (s.collecting.bytes.size() + bytes <= kSetupBytes) {
        s.collecting.bytes.insert(s.collecting.bytes.end(), packet, packet + bytes);
        s.collecting.sizes.push_back(bytes);
    } else {
        s.collecting.overflow = 1;
    }
}

// Runs at a flip and turns the packets gathered since the previous flip into the stored set-up for
// their buffer. Packets that named no base are thrown away, and the slots keep what they had.
void storeSetup(State& s) {
    std::lock_guard<std::mutex> guard(s.setupMutex);
    SetupSlot& got = s.collecting;
    if (got.base >= 0) {
        if (got.overflow != 0 || got.sizes.size() != kSetupPackets ||
            got.bytes.size() != kSetupPacketBytes)
            s.c.oddSetups += 1;
        // Base 0 goes to slot 0 and any other base to slot 1, so a slot's base must be compared
        // before use. After the swap, got holds the old set-up, whose memory the clears below
        // leave ready for reuse.
        if (got.overflow == 0)
            std::swap(s.slots[got.base != 0 ? 1 : 0], got);
    }
    got.bytes.clear();
    got.sizes.clear();
    got.base = -1;
    got.overflow = 0;
}

bool waitsForInBetween(const State& s) {
    return s.testSetup ? s.waitForTest : figPresentWaitsForInBetween();
}

bool reasonKnown(const State& s, std::uint64_t frame) {
    return s.reasons[frame & (kRing - 1)].load(std::memory_order_acquire) / 256 == frame;
}

// The test switch's wait at a middle vsync: until the VU1 worker has run
// every send queued so far (the one that makes the frame's drawer take it
// among them) and the drawer that took the frame has handed over its
// picture or said why there is none. The decision that follows is then the
// one a machine fast enough for every in-between would make. A drawer that
// never answers costs the bound, and the frame is decided as it stands.
void awaitInBetween(const State& s, const FigPresentOps& ops, std::uint64_t frame) {
    const std::uint64_t bound =
        s.testSetup && s.waitBoundNsForTest != 0 ? s.waitBoundNsForTest : 300000000000ull;
    // Timed with the real clock even under a test clock, since a test clock that stands still
    // would never reach the bound.
    const std::uint64_t start = steadyNowNs();
    for (;;) {
        const bool taken =
            s.drawingFrame.load(std::memory_order_acquire) == static_cast<std::int64_t>(frame);
        if (ops.workerIdle() && (!taken || reasonKnown(s, frame)))
            return;
        if (steadyNowNs() - start >= bound) {
            log::print(log::blocks::figPresent,
                       "the in-between of frame %llu was not ready within %llu s "
                       "of its middle vsync\n",
                       static_cast<unsigned long long>(frame),
                       static_cast<unsigned long long>(bound / 1000000000ull));
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Takes the waiting picture, decides its fate and returns true only if it was presented. The
// picture is freed on return whatever the decision, so one that was held is not tried again.
bool inject(State& s, const FigPresentOps& ops, const std::uint64_t* regs, std::uint32_t field) {
    Counters& c = s.c;
    std::unique_ptr<InBetweenPackets> picture(
        s.pending.exchange(nullptr, std::memory_order_acq_rel));
    const std::uint64_t pmode = regs[kPmode];
    // Circuit 2 wins when both are on; -1 means that neither is.
    const std::int32_t displayed = (pmode & 2)   ? fbp(regs[kDispfb2])
                                   : (pmode & 1) ? fbp(regs[kDispfb1])
                                                 : -1;
    // Read without the lock because slots change only in storeSetup, which the same thread calls.
    // With displayed at -1 this picks slot 1, but the set-up test further down refuses that case.
    const SetupSlot& slot = s.slots[displayed != 0 ? 1 : 0];
    const std::uint64_t frame = s.flips - 2;

    // Settles the frame missed last time: did its picture arrive before the next frame's first
    // packet? With no packet since, any arrival counts as before. Disarming first keeps a later
    // packet from being stamped for the wrong frame.
    if (s.watched >= 0) {
        s.stampArmed.store(0, std::memory_order_relaxed);
        const std::uint64_t first = s.firstPacketTime.load(std::memory_order_relaxed);
        if (first != 0) {
            c.nextStartSum += (double(first) - double(s.watchedMiddle)) / 1e6;
            c.nextStartCount += 1;
        }
        std::uint64_t readyAt = 0;
        if (!s.ready[std::size_t(s.watched) & (kRing - 1)].read(s.watched, readyAt)) {
            c.notReady += 1;
        } else if (first != 0 && readyAt >= first) {
            c.readyAfter += 1;
        } else {
            c.readyBefore += 1;
            const double late =
                readyAt > s.watchedMiddle ? double(readyAt - s.watchedMiddle) / 1e6 : 0.0;
            c.lateBuckets[bucket(late, {2, 4, 8, 16})] += 1;
        }
        s.watched = -1;
    }
    const std::uint64_t decidedAt = now(s);
    s.decision[frame & (kRing - 1)].write(static_cast<std::int64_t>(frame), decidedAt);
    // The picture of frame 10 fits only while the flip count is 12. Otherwise the frame is
    // watched, to learn how late its picture comes.
    if (!picture || picture->frame + 2 != s.flips) {
        s.watched = static_cast<std::int64_t>(frame);
        s.watchedMiddle = decidedAt;
        // Cleared before arming. The other way round, a packet could stamp its time and have it
        // wiped by this zero.
        s.firstPacketTime.store(0, std::memory_order_relaxed);
        s.stampArmed.store(1, std::memory_order_release);
    }

    char outcome = picture ? 's' : 'n';
    int tail = 0;
    bool shown = false;
    double readyMs = -1.0;
    bool notPresented = false;
    bool decided = false;
    // The first test that fails names the outcome, so the order matters: a busy worker with
    // packets already sent is 'b', not 'q'.
    if (!picture) {
        c.heldNone += 1;
        decided = true;
    } else if (picture->frame + 2 != s.flips) {
        c.heldWrongFrame += 1;
        decided = true;
    } else if (!ops.workerIdle()) {
        c.heldBusy += 1;
        outcome = 'b';
        decided = true;
    } else if (s.packetsSinceFlip.load(std::memory_order_acquire) > 0) {
        // Path 3 packets, or a started frame number that has reached the flip count, mean the next
        // frame is under way. Packets on the other paths alone are taken as the tail of the
        // previous frame.
        if (s.path3SinceFlip.load(std::memory_order_acquire) > 0 ||
            s.startedFrame.load(std::memory_order_acquire) >= s.flips) {
            c.heldNextStarted += 1;
            outcome = 'q';
            decided = true;
        } else {
            tail = 1;
            std::int32_t target;
            {
                std::lock_guard<std::mutex> guard(s.setupMutex);
                target = s.tailTarget;
            }
            // A tail aimed at the displayed buffer holds the picture back under either rule; only
            // a tail drawing elsewhere gets as far as tailRule.
            if (displayed == target) {
                c.heldNextStarted += 1;
                outcome = 't';
                decided = true;
            } else {
                c.tailOnly += 1;
                if (tailRule(s)) {
                    notPresented = !ops.realFramePresented();
                } else {
                    c.heldNextStarted += 1;
                    outcome = 'q';
                    decided = true;
                }
            }
        }
    } else {
        notPresented = ops.packetsSincePresent();
    }
    if (!decided && notPresented) {
        c.heldNotPresented += 1;
        outcome = 'r';
        decided = true;
    }
    // Slot 1 serves every base but 0, so its set-up may be for another buffer than the one
    // displayed.
    if (!decided && (displayed < 0 || slot.base != displayed)) {
        c.heldNoSetup += 1;
        outcome = 'u';
        decided = true;
    }
    if (!decided) {
        const std::uint64_t t0 = now(s);
        std::size_t at = 0;
        // The set-up goes first, in its original packet cuts, so that the picture's own packets
        // draw with the state of the displayed buffer.
        for (std::uint32_t size : slot.sizes) {
            ops.sendPacket(3, slot.bytes.data() + at, size);
            at += size;
        }
        for (const InBetweenPackets::Packet& p : picture->packets)
            ops.sendPacket(p.path, picture->bytes.data() + p.offset, p.size);
        const bool ok = ops.presentInBetween(field);
        // Set even when the present failed, as the packets have been sent by then either way.
        s.afterInBetween.store(1, std::memory_order_release);
        std::uint64_t readyAt = 0;
        // How long the picture had been waiting when sending began. It stays -1.00 in the event
        // line if nothing was shown or the stamp is gone.
        if (ok && s.ready[picture->frame & (kRing - 1)].read(
                      static_cast<std::int64_t>(picture->frame), readyAt)) {
            readyMs = (double(t0) - double(readyAt)) / 1e6;
            c.shownReady[bucket(readyMs, {1, 2, 4, 8, 16})] += 1;
        }
        outcome = ok ? 'M' : 'd';
        if (ok) {
            c.shown += 1;
            c.shownWithTail += std::uint64_t(tail);
            s.shownCount.fetch_add(1, std::memory_order_acq_rel);
        } else {
            c.dropped += 1;
        }
        const double injectMs = double(now(s) - t0) / 1e6;
        if (injectMs > c.injectMsMax)
            c.injectMsMax = injectMs;
        shown = ok;
    }
    s.outcome = outcome;
    char line[96];
    std::snprintf(line, sizeof line, "I %lld %llu %llu %c %d %.2f\n", unixMs(),
                  (unsigned long long)c.vsyncs, (unsigned long long)frame, outcome, tail, readyMs);
    writeEvent(s, line);
    return shown;
}

} // namespace

bool figPresentEnabled() {
    static const bool on = veskar2::env::on("VX_FIG_PRESENT");
    return on;
}

bool figPresentWaitsForInBetween() {
    static const bool on = [] {
        const bool yes = veskar2::env::on("VX_FIG_WAIT_IN_BETWEEN");
        if (yes)
            log::put(log::blocks::figPresent,
                     "each middle vsync waits for its in-between (VX_FIG_WAIT_IN_BETWEEN)\n");
        return yes;
    }();
    return on;
}

void figPresentNoteDrawing(std::uint64_t frame) {
    state().drawingFrame.store(static_cast<std::int64_t>(frame), std::memory_order_release);
}

bool figTailOk() {
    static const bool on = [] {
        const bool yes = veskar2::env::on("VX_FIG_TAIL_OK");
        if (yes)
            log::put(log::blocks::figTail,
                     "on: the tail of the previous frame no longer refuses an in-between\n");
        return yes;
    }();
    return on;
}

// Called with every GIF packet to be counted; other paths, null packets and those shorter than one
// 16-byte tag are ignored.
void figPresentOnGifPacket(std::uint8_t path, const std::uint8_t* packet, std::uint32_t bytes) {
    if (path < 1 || path > 3 || bytes < 16 || packet == nullptr)
        return;
    State& s = state();
    // A 32-byte path 3 packet may belong to a new set-up, so it is not a stray. The mark itself
    // goes only when collectSetup finds a base.
    if (s.afterInBetween.load(std::memory_order_acquire) != 0 && !(path == 3 && bytes == 32))
        s.strays.fetch_add(1, std::memory_order_relaxed);
    // Counted before packetsSinceFlip: inject reads the total first, so when it sees this packet
    // there it also sees it here and does not mistake it for a tail.
    if (path == 3)
        s.path3SinceFlip.fetch_add(1, std::memory_order_acq_rel);
    s.packetsSinceFlip.fetch_add(1, std::memory_order_acq_rel);
    if (s.stampArmed.exchange(0, std::memory_order_acq_rel) != 0)
        s.firstPacketTime.store(now(s), std::memory_order_release);
    if (path == 3)
        collectSetup(s, packet, bytes);
}

// Expects one call per vsync, all from one thread. Returns true only when an in-between was
// presented at this vsync.
bool figPresentOnVsync(const FigPresentOps& ops, const std::uint64_t* regs, std::uint32_t field) {
    State& s = state();
    if (!s.testSetup) {
        // Opened and announced at the start of the run, not at the first
        // decision.
        eventsFile();
        figTailOk();
    }
    s.c.vsyncs += 1;
    printStats(s);
    const std::uint64_t strays = s.strays.load(std::memory_order_relaxed);
    if (strays != s.straysReported) {
        log::print(log::blocks::figSafe,
                   "STRAY: vsync %llu, packets after an in-between without a "
                   "set-up=%llu\n",
                   (unsigned long long)s.c.vsyncs, (unsigned long long)strays);
        s.straysReported = strays;
    }
    s.vsyncsSinceFlip += 1;
    const std::uint64_t pmode = regs[kPmode];
    const std::int64_t page1 = fbp(regs[kDispfb1]);
    const std::int64_t page2 = fbp(regs[kDispfb2]);
    std::int64_t base = -1;
    // Both circuits on with different pages gives -2 and none on gives -1. These compare like real
    // bases, so going to or from them counts as a flip.
    if ((pmode & 3) == 3)
        base = page1 == page2 ? page1 : -2;
    else if (pmode & 1)
        base = page1;
    else if (pmode & 2)
        base = page2;
    if (s.lastBaseKnown && base != s.lastBase) {
        s.lastBase = base;
        s.flips += 1;
        s.c.flips += 1;
        if (s.flips >= 8)
            reportFrame(s);
        // Cleared only after reportFrame has stored the old letter.
        s.outcome = '.';
        // Flips at vsyncs 10, 12 and 14 add one at 12 and one at 14. A flip at 17 comes after
        // three and sets the count back to 0.
        s.consecutive = s.vsyncsSinceFlip == 2 ? s.consecutive + 1 : 0;
        s.vsyncsSinceFlip = 0;
        storeSetup(s);
        s.packetsSinceFlip.store(0, std::memory_order_release);
        s.path3SinceFlip.store(0, std::memory_order_release);
        return false;
    }
    s.lastBase = base;
    s.lastBaseKnown = true;
    // Only the first vsync after a flip can be a middle one; later ones mean that the display is
    // standing still.
    if (s.vsyncsSinceFlip != 1)
        return false;
    // Stamped even when no decision follows. The test on flips keeps the unsigned subtraction from
    // wrapping.
    if (s.flips >= 2)
        s.middle[(s.flips - 2) & (kRing - 1)].write(static_cast<std::int64_t>(s.flips - 2), now(s));
    // Two regular flips are needed first, since the picture is meant for the middle of a two-vsync
    // frame. This also means flips is at least 2 in the calls below.
    if (s.consecutive < 2)
        return false;
    if (waitsForInBetween(s))
        awaitInBetween(s, ops, s.flips - 2);
    return inject(s, ops, regs, field);
}

// Takes ownership of the picture. There is room for one, so a picture nobody took is deleted when
// the next arrives; null is ignored.
void figPresentHandOver(std::unique_ptr<InBetweenPackets> picture) {
    if (!picture)
        return;
    State& s = state();
    const std::uint64_t frame = picture->frame;
    // The picture first: whoever sees the frame's ready stamp or its reason
    // can take the picture too.
    delete s.pending.exchange(picture.release(), std::memory_order_acq_rel);
    s.ready[frame & (kRing - 1)].write(static_cast<std::int64_t>(frame), now(s));
    s.reasons[frame & (kRing - 1)].store(frame * 256 + 'L', std::memory_order_release);
}

// Replaces any earlier reason in the entry. The cast keeps a negative char from spilling into the
// frame bits.
void figPresentNoteReason(std::uint64_t frame, char letter) {
    state().reasons[frame & (kRing - 1)].store(frame * 256 + static_cast<std::uint8_t>(letter),
                                               std::memory_order_release);
}

// inject compares this with the flip count: with 12 flips, a started frame of 12 or more refuses a
// tail-only picture.
void figPresentNoteStartedFrame(std::uint64_t frame) {
    state().startedFrame.store(frame, std::memory_order_release);
}

std::uint64_t figPresentShownCount() {
    return state().shownCount.load(std::memory_order_acquire);
}

// 0 when the frame has no middle stamp, or when a frame 64 later has taken its entry.
std::uint64_t figPresentMiddleVsyncTime(std::uint64_t frame) {
    std::uint64_t time = 0;
    return state().middle[frame & (kRing - 1)].read(static_cast<std::int64_t>(frame), time) ? time
                                                                                            : 0;
}

bool figPresentReadyForTest(std::uint64_t frame) {
    std::uint64_t time = 0;
    return state().ready[frame & (kRing - 1)].read(static_cast<std::int64_t>(frame), time);
}

char figPresentReasonForTest(std::uint64_t frame) {
    const std::uint64_t reason =
        state().reasons[frame & (kRing - 1)].load(std::memory_order_acquire);
    return reason / 256 == frame && reason != 0 ? static_cast<char>(reason & 0xFF) : 0;
}

// No other thread may be inside these functions, since the old State is deleted under them. The
// switches read once from the environment are not reset; testSetup makes the rules, the wait and
// the events use the values given here instead.
void figPresentResetForTest(const FigPresentTestSetup& setup) {
    delete g_state;
    g_state = new State;
    g_state->clock = setup.clock;
    g_state->tailOkForTest = setup.tailOk;
    g_state->waitForTest = setup.waitForInBetween;
    g_state->waitBoundNsForTest = setup.waitBoundNs;
    g_state->eventsCapture = setup.events;
    g_state->testSetup = true;
    if (setup.events != nullptr)
        *setup.events += "# I unix_ms vsync frame outcome tail ready_ms_before | R frame reason\n";
}

} // namespace veskar2
