// The flip counter: how the displayed picture changes from vsync to vsync,
// judged from the display registers alone, beside the GIF packets of each
// path and the vsyncs the GS thread front dropped.

#include "diagnostics_internal.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "veskar2/diagnostics.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace veskar2 {
namespace {

// One change of the displayed picture and the interval that follows it. A flip seen at vsync 10,
// with no packets before vsync 11 and the next flip at vsync 12, becomes vsync 10, gap 2, first 0.
struct FlipRecord {
    uint64_t vsync = 0;
    uint64_t gap = 0; // 0 = still open at the end
    uint64_t first = 0;
    int32_t dropAtFlip = 0;
    uint64_t dropsBetween = 0;
};

// Bounds the lines held between two calls of flipCountText, which empties the list. Vsyncs past
// the bound still count in dispOff and dispSplit.
constexpr size_t kMaxDisplayLines = 200;

// Everything here is guarded by lock. The fields first, firstDone, dropAtFlip and dropsBetween
// describe the flip at lastFlip and start over with the next one, while the totals run on across
// prints.
struct FlipCounter {
    std::mutex lock;
    uint64_t packetsSinceVsync = 0;
    uint64_t pathPackets[4] = {};
    uint64_t vsyncs = 0;
    bool hasDisplay = false;
    int64_t display = 0;
    // Vsync numbers start at 1, so 0 can stand for no flip yet.
    uint64_t lastFlip = 0;
    bool firstDone = false;
    uint64_t first = 0;
    int32_t dropAtFlip = 0;
    uint64_t dropsBetween = 0;
    std::vector<FlipRecord> flips;
    std::vector<std::string> displayLines;
    uint64_t flipsCounted = 0, gap1 = 0, gap2 = 0, qfiGap2 = 0, gap3p = 0, qfiAll = 0, open = 0;
    uint64_t firstHist[4] = {};
    uint64_t dropFlip = 0, dropMid = 0, dropBefore = 0;
    uint64_t dispOff = 0, dispSplit = 0;
    bool reported = false;
    // The 5-second print of the display vsync path.
    uint64_t calls = 0;
    bool timed = false;
    std::chrono::steady_clock::time_point since;

    // The last flip's interval closes with gap g (0 = open).
    void recordFlip(uint64_t g) {
        // The caller holds the lock, and first must already be final, since it picks the histogram
        // bucket.
        flips.push_back({lastFlip, g, first, dropAtFlip, dropsBetween});
        ++flipsCounted;
        // The buckets are 0, 1 to 99, 100 to 9999, and 10000 or more packets, so 99 lands in
        // bucket 1 and 100 in bucket 2.
        firstHist[first == 0 ? 0 : first < 100 ? 1 : first <= 9999 ? 2 : 3] += 1;
        if (first == 0) {
            ++qfiAll;
        }
        // Two flips are at least one vsync apart, so a real gap can't be taken for the open marker
        // 0.
        if (g == 0) {
            ++open;
        } else if (g == 1) {
            ++gap1;
        } else if (g == 2) {
            ++gap2;
            if (first == 0) {
                ++qfiGap2;
            }
        } else {
            ++gap3p;
        }
    }
};

FlipCounter& counter() {
    static FlipCounter c;
    return c;
}

// The patterns must fit their argument types exactly, as they reach snprintf through a parameter.
// snprintf returns the length it wanted, not the length it wrote, so longer output is cut to 511
// characters and a negative result gives an empty string.
std::string format(const char* pattern, auto... values) {
    char text[512];
    const int n = std::snprintf(text, sizeof text, pattern, values...);
    return std::string(text, n < 0                                  ? 0
                             : static_cast<size_t>(n) < sizeof text ? n
                                                                    : sizeof text - 1);
}

} // namespace

// The switch is read once, at the first call, and the answer kept for the life of the process. The
// counting functions below don't consult it.
bool flipCountEnabled() {
    static const bool on = veskar2::env::on("VX_FLIP_COUNT");
    return on;
}

void flipCountPacket(uint8_t path) {
    FlipCounter& c = counter();
    std::lock_guard<std::mutex> hold(c.lock);
    ++c.packetsSinceVsync;
    // The mask keeps the index inside the array. Slot 0 is counted but appears in no report.
    ++c.pathPackets[path & 3];
}

void flipCountVsync() {
    FlipCounter& c = counter();
    std::lock_guard<std::mutex> hold(c.lock);
    // A drop is placed by the latest vsync that flipCountDisplayVsync has counted. With the last
    // flip at vsync 10, a drop while the count is still 10 belongs to the flip itself, and one at
    // 11 or later falls between flips.
    if (c.lastFlip == 0) {
        ++c.dropBefore;
    } else if (c.lastFlip == c.vsyncs) {
        ++c.dropFlip;
        c.dropAtFlip = 1;
    } else {
        ++c.dropsBetween;
        ++c.dropMid;
    }
}

// Closes one vsync interval: takes the packets counted since the last call, works out which
// picture is shown, and records the previous flip once the picture changes again.
void flipCountDisplayVsync(uint64_t pmode, uint64_t dispfb1, uint64_t dispfb2) {
    FlipCounter& c = counter();
    uint64_t calls = 0;
    bool print = false;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        const uint64_t n = c.packetsSinceVsync;
        c.packetsSinceVsync = 0;
        const uint64_t previous = c.vsyncs;
        const uint64_t v = c.vsyncs + 1;
        c.vsyncs = v;

        // PMODE bits 0 and 1 enable the two read circuits, and the low nine bits of DISPFB hold
        // the frame buffer base. Both circuits on with equal bases count as one picture; bases 0
        // and 0x8C give -2 (split), and no circuit on gives -1 (off).
        const uint32_t mode = static_cast<uint32_t>(pmode);
        const int64_t base1 = static_cast<int64_t>(dispfb1 & 0x1FF);
        const int64_t base2 = static_cast<int64_t>(dispfb2 & 0x1FF);
        int64_t d = -1;
        if (mode & 1) {
            d = (mode & 2) && base1 != base2 ? -2 : base1;
        } else if (mode & 2) {
            d = base2;
        }
        if (d < 0) {
            if (d == -1) {
                ++c.dispOff;
            } else {
                ++c.dispSplit;
            }
            if (c.displayLines.size() < kMaxDisplayLines) {
                c.displayLines.push_back(
                    std::string(log::blocks::flipDisp.tag) +
                    format("v=%" PRIu64 " disp=%s", v, d == -1 ? "off" : "split"));
            }
        }
        // This has to come before the change test. If the picture changes again at the very next
        // vsync, the old flip is recorded below and needs its packet count by then.
        if (c.lastFlip != 0 && previous == c.lastFlip) {
            c.firstDone = true;
            c.first = n;
        }
        // The first vsync only sets the starting picture. Off and split are compared like bases,
        // so going from base 0 to off and back makes two flips.
        if (c.hasDisplay && d != c.display) {
            if (c.lastFlip != 0 && c.firstDone) {
                c.recordFlip(v - c.lastFlip);
            }
            c.lastFlip = v;
            c.firstDone = false;
            c.first = 0;
            c.dropAtFlip = 0;
            c.dropsBetween = 0;
        }
        c.display = d;
        c.hasDisplay = true;

        calls = ++c.calls;
        const auto now = std::chrono::steady_clock::now();
        // The first call only starts the clock. Later the time is looked at on vsyncs alone, so
        // prints are at least five seconds apart.
        if (!c.timed) {
            c.timed = true;
            c.since = now;
        } else if (now - c.since >= std::chrono::seconds(5)) {
            c.since = now;
            print = true;
        }
    }
    // flipCountText takes the same mutex, which isn't recursive, so it must run after the block
    // above has released it.
    if (print) {
        const std::string text = flipCountText(calls);
        log::write(log::Stream::err, text);
        log::flush(log::Stream::err);
    }
}

// Hands out the flip and display lines gathered since the last call and removes them, so each is
// printed once. The summary totals aren't reset.
std::string flipCountText(uint64_t vsync) {
    FlipCounter& c = counter();
    std::vector<FlipRecord> flips;
    std::vector<std::string> lines;
    std::string summary;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        flips = std::move(c.flips);
        // A moved-from vector has no specified content, so the clear makes sure that it starts
        // empty.
        c.flips.clear();
        lines = std::move(c.displayLines);
        c.displayLines.clear();
        // Formatted under the lock so that all totals belong to one moment; the longer text below
        // is built without holding up the counting.
        summary =
            format("flips=%" PRIu64 " gap1=%" PRIu64 " gap2=%" PRIu64 " qfi_gap2=%" PRIu64
                   " gap3p=%" PRIu64 " open=%" PRIu64 " qfi_all=%" PRIu64 " first_hist=%" PRIu64
                   "/%" PRIu64 "/%" PRIu64 "/%" PRIu64 " vsyncs=%" PRIu64 " path1=%" PRIu64
                   " path2=%" PRIu64 " path3=%" PRIu64 " drop_flip=%" PRIu64 " drop_mid=%" PRIu64
                   " drop_before=%" PRIu64 " disp_off=%" PRIu64 " disp_split=%" PRIu64,
                   c.flipsCounted, c.gap1, c.gap2, c.qfiGap2, c.gap3p, c.open, c.qfiAll,
                   c.firstHist[0], c.firstHist[1], c.firstHist[2], c.firstHist[3], c.vsyncs,
                   c.pathPackets[1], c.pathPackets[2], c.pathPackets[3], c.dropFlip, c.dropMid,
                   c.dropBefore, c.dispOff, c.dispSplit);
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    for (const FlipRecord& f : flips) {
        text += log::blocks::flip.tag;
        if (f.gap == 0) {
            text += format("v=%" PRIu64 " gap=open first=%" PRIu64 " drop_flip=%d"
                           " drop_mid=%" PRIu64 "\n",
                           f.vsync, f.first, f.dropAtFlip, f.dropsBetween);
        } else {
            text += format("v=%" PRIu64 " gap=%" PRIu64 " first=%" PRIu64 " drop_flip=%d"
                           " drop_mid=%" PRIu64 "\n",
                           f.vsync, f.gap, f.first, f.dropAtFlip, f.dropsBetween);
        }
    }
    text += log::blocks::flipCount.tag;
    text += format("vsync=%" PRIu64 " ", vsync);
    text += summary;
    text += '\n';
    return text;
}

std::string flipCountReport(uint64_t vsyncs, const uint64_t packets[4], uint64_t busyDrops) {
    FlipCounter& c = counter();
    std::string note;
    uint64_t after = 0, counted = 0, path[4] = {};
    {
        std::lock_guard<std::mutex> hold(c.lock);
        // Only the first report after a reset gives text. Later calls return an empty string and
        // leave the counters alone.
        if (c.reported) {
            return {};
        }
        c.reported = true;
        if (c.lastFlip != 0) {
            // The last flip has no successor to close it. It is recorded as open if one full
            // interval followed it; otherwise its packet count is unfinished and it gets a note
            // instead of a record.
            if (c.firstDone) {
                c.recordFlip(0);
            } else {
                note = std::string(log::blocks::flipCount.tag) +
                       format("last flip at vsync %" PRIu64
                              " excluded: no vsync after it, its first interval is not complete\n",
                              c.lastFlip);
            }
        }
        after = c.packetsSinceVsync;
        counted = c.vsyncs;
        for (int i = 1; i < 4; ++i) {
            path[i] = c.pathPackets[i];
        }
    }
    // Exact equality is required. Index 0 of packets is never read, and busyDrops is printed
    // without affecting the verdict.
    const bool match = counted == vsyncs && path[1] == packets[1] && path[2] == packets[2] &&
                       path[3] == packets[3];
    std::string text = flipCountText(counted);
    text += note;
    text += log::blocks::flipCount.tag;
    text += format("final counter vsyncs=%" PRIu64 " path1=%" PRIu64 " path2=%" PRIu64
                   " path3=%" PRIu64 " | hook vsyncs=%" PRIu64 " path1=%" PRIu64 " path2=%" PRIu64
                   " path3=%" PRIu64 " | %s | packets after the last vsync (not judged)=%" PRIu64
                   " skipped_busy=%" PRIu64,
                   counted, path[1], path[2], path[3], vsyncs, packets[1], packets[2], packets[3],
                   match ? "match" : "MISMATCH", after, busyDrops);
    return text;
}

void resetFlipCounterForTest() {
    FlipCounter& c = counter();
    std::lock_guard<std::mutex> hold(c.lock);
    c.packetsSinceVsync = 0;
    for (uint64_t& p : c.pathPackets) {
        p = 0;
    }
    c.vsyncs = 0;
    c.hasDisplay = false;
    c.display = 0;
    c.lastFlip = 0;
    c.firstDone = false;
    c.first = 0;
    c.dropAtFlip = 0;
    c.dropsBetween = 0;
    c.flips.clear();
    c.displayLines.clear();
    c.flipsCounted = c.gap1 = c.gap2 = c.qfiGap2 = c.gap3p = c.qfiAll = c.open = 0;
    for (uint64_t& h : c.firstHist) {
        h = 0;
    }
    c.dropFlip = c.dropMid = c.dropBefore = c.dispOff = c.dispSplit = 0;
    c.reported = false;
    c.calls = 0;
    // The time in since can stay as it is, because the next display vsync sets it again while
    // timed is false.
    c.timed = false;
}

} // namespace veskar2
