#include "veskar2/gs_handover.h"

#include "numbered_slots.h"

#include "qngs/qngs.h"
#include "veskar2/diagnostics.h"
#include "veskar2/fig_present.h"
#include "veskar2/gs_engine.h"
#include "veskar2/picture_queue.h"
#include "veskar2/timeline.h"
#include "veskar2/vu1_engine.h"
#include "veskar2/wide2d.h"

#include "media/media.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/kernel/ee_scheduler.h"
#include "runtime/kernel/present.h"
#include "runtime/memory/ps2_memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace veskar2 {

namespace {

// The part of the privileged block a present depends on: PMODE to BGCOLOR.
constexpr std::size_t presentRegisterBytes = 240;
constexpr std::size_t privilegedBlockBytes = 0x2000;

std::mutex g_traceLock;
std::FILE* g_traceFile = nullptr;
// PMODE, DISPFB1 and DISPFB2 of the last type-3 record; under the trace lock.
uint64_t g_lastMarks[3] = {};
// Vertical blanks left of a bug capture's trace; 0 when none runs.
std::atomic<int32_t> g_traceCountdown{0};
std::atomic<std::thread::id> g_vsyncThread{};
// One bit per presented picture, newest lowest: 1 for an in-between one.
std::atomic<uint32_t> g_pictureHistory{0};

bool traceMarksOn() {
    static const bool on = veskar2::env::on("VX_GS_TRACE_MARKS");
    return on;
}

bool perfLogOn() {
    static const bool on = veskar2::env::on("PLEXO_PERF_LOG");
    return on;
}

// The due time of each recent accepted present, by its number.
NumberedSlots<int64_t, 128> g_presentRing;
std::atomic<uint64_t> g_presentTimes{0};

// The block's 64-bit registers at their guest offsets.
constexpr std::size_t pmodeIndex = 0x00 / 8;
constexpr std::size_t dispfb1Index = 0x70 / 8;
constexpr std::size_t dispfb2Index = 0x90 / 8;

// Written by the vertical-blank thread only.
struct LastPresent {
    bool hasPresent = false;
    // The hand-over's vertical-blank count at the last real present.
    uint64_t vsyncAtPresent = 0;
    uint8_t lastRegisters[presentRegisterBytes] = {};
};
LastPresent g_present;
std::atomic<uint64_t> g_presentSerial{0};

// The game's flip number at each recent present, by serial: written by the
// vertical-blank thread before the serial is published, so a reader of a
// published serial finds its entry unless 256 newer presents replaced it.
NumberedSlots<uint64_t, 256> g_serialFlips;
// The flip number of the picture the last readback handed over.
std::atomic<uint64_t> g_shownFlip{0};
// A vertical blank the busy front refused since the last present, and the
// field of the last vertical blank.
std::atomic<bool> g_presentOwed{false};
std::atomic<uint32_t> g_lastField{0};

uint64_t flipOfSerial(uint64_t serial) {
    uint64_t flip = 0;
    return g_serialFlips.get(serial, flip) ? flip : 0;
}

// Guarded by the counters' readback lock: the shown picture, and the
// buffer the next direct readback goes into.
ShownFrame g_shown;
std::vector<uint8_t> g_directReadback;

void putWord(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

// Under the trace lock.
void writeTraceRecord(uint32_t type, uint32_t value, const void* bytes, uint32_t count) {
    uint8_t header[12];
    putWord(header, type);
    putWord(header + 4, value);
    putWord(header + 8, count);
    std::fwrite(header, 1, sizeof header, g_traceFile);
    std::fwrite(bytes, 1, count, g_traceFile);
}

// Under the trace lock, before a type-1 or type-2 record: the display
// registers, when they moved since the last mark, from the vertical-blank
// thread only.
void writeMarksLocked() {
    if (!traceMarksOn() ||
        g_vsyncThread.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        return;
    }
    const uint64_t* block = gsPrivilegedBlock();
    const uint64_t marks[3] = {block[pmodeIndex], block[dispfb1Index], block[dispfb2Index]};
    if (std::memcmp(marks, g_lastMarks, sizeof marks) == 0) {
        return;
    }
    std::memcpy(g_lastMarks, marks, sizeof marks);
    uint8_t bytes[24];
    for (int i = 0; i < 3; ++i) {
        putWord(bytes + i * 8, static_cast<uint32_t>(marks[i]));
        putWord(bytes + i * 8 + 4, static_cast<uint32_t>(marks[i] >> 32));
    }
    writeTraceRecord(3, 0, bytes, sizeof bytes);
}

bool writeBinary(const std::string& path, const uint8_t* bytes, std::size_t count) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes, 1, count, file) == count;
    return std::fclose(file) == 0 && written;
}

} // namespace

int64_t runAheadMsFor(const char* value) {
    if (value == nullptr || *value == '\0') {
        return 0;
    }
    const long long ms = std::strtoll(value, nullptr, 10);
    return ms < 0 ? 0 : (ms > 2000 ? 2000 : ms);
}

int64_t runAheadMs() {
    static const int64_t ms = runAheadMsFor(veskar2::env::text("PLEXO_RUN_AHEAD_MS"));
    return ms;
}

bool pictureQueueEnabled() {
    static const bool on = veskar2::env::on("PLEXO_PICTURE_QUEUE") && runAheadMs() > 0;
    return on;
}

int64_t pictureQueueSlots(int64_t runAheadMilliseconds) {
    return (runAheadMilliseconds * 1000 + 16666) / 16667 + 8;
}

void recordPresentTimeAt(int64_t dueNanoseconds) {
    const uint64_t n = g_presentTimes.load(std::memory_order_relaxed);
    g_presentRing.put(n, dueNanoseconds);
    g_presentTimes.store(n + 1, std::memory_order_release);
}

void recordPresentTime() {
    const int64_t deadline = lastVblankDeadline();
    recordPresentTimeAt(deadline > 0 ? deadline : eeHostNowNs());
}

uint64_t presentTimesRecorded() {
    return g_presentTimes.load(std::memory_order_acquire);
}

bool readPresentTime(uint64_t n, int64_t& dueNanoseconds) {
    return g_presentRing.get(n, dueNanoseconds);
}

ReadbackBox readbackSizeFor(const char* value, const ShownPicture& picture) {
    ReadbackBox box;
    if (value != nullptr && std::strcmp(value, "auto") != 0) {
        int w = 0;
        int h = 0;
        int used = 0;
        if (std::sscanf(value, "%dx%d%n", &w, &h, &used) == 2 && value[used] == '\0') {
            box = {w, h};
        }
    } else if (picture.shown && picture.sourceHeight > 0 && picture.screenWidth > 0 &&
               picture.screenHeight > 0) {
        const double w = static_cast<double>(picture.destinationWidth) * picture.renderWidth /
                         picture.screenWidth;
        const double h = static_cast<double>(picture.destinationHeight) * picture.renderHeight /
                         picture.screenHeight * picture.pictureHeight / picture.sourceHeight;
        if (w < 1e9 && h < 1e9) {
            box = {static_cast<int32_t>(std::lround(w)), static_cast<int32_t>(std::lround(h))};
        }
    }
    if (box.width <= 0 || box.height <= 0) {
        return {};
    }
    return box;
}

ReadbackBox readbackSize() {
    static const char* const value = veskar2::env::text("VX_READBACK_SIZE");
    ShownPicture picture;
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    PresentRect source;
    PresentRect destination;
    if (getPresentedPicture(&pixels, &width, &height, &source, &destination)) {
        picture.shown = true;
        picture.pictureHeight = height;
        picture.sourceHeight = source.height;
        picture.destinationWidth = destination.width;
        picture.destinationHeight = destination.height;
        // The media layer works in drawable pixels: render and screen sizes
        // are the same here.
        picture.renderWidth = picture.screenWidth = media::windowWidth();
        picture.renderHeight = picture.screenHeight = media::windowHeight();
    }
    const ReadbackBox box = readbackSizeFor(value, picture);
    static ReadbackBox reported;
    if (box.width > 0 && !(box == reported)) {
        reported = box;
        log::print(log::blocks::veskar2Err, "readback scaled to at most %dx%d\n", box.width,
                   box.height);
    }
    return box;
}

bool dumpRamAndScratchpad(const std::string& base) {
    PS2Memory* memory = gsEngineMemory();
    if (memory == nullptr || memory->rdram() == nullptr ||
        g_traceCountdown.load(std::memory_order_acquire) > 0) {
        return false;
    }
    writeBinary(base + ".ram", memory->rdram(), PS2Memory::rdramSize);
    if (memory->scratchpad() != nullptr) {
        writeBinary(base + ".spr", memory->scratchpad(), PS2Memory::scratchpadSize);
    }
    std::lock_guard<std::mutex> guard(g_traceLock);
    if (g_traceFile == nullptr) {
        g_traceFile = std::fopen((base + ".gstrace").c_str(), "wb");
        if (g_traceFile != nullptr) {
            g_traceCountdown.store(12, std::memory_order_release);
        }
    }
    return g_traceFile != nullptr;
}

void readGsPathBusyTimes(uint64_t packets[4], uint64_t busyNanoseconds[4]) {
    GsHandoverCounters& counters = gsHandoverCounters();
    packets[0] = 0;
    busyNanoseconds[0] = 0;
    for (std::size_t p = 1; p < 4; ++p) {
        packets[p] = counters.pathPackets[p].load(std::memory_order_relaxed);
        busyNanoseconds[p] = counters.pathBusyNanoseconds[p].load(std::memory_order_relaxed);
    }
}

std::string lastPicturesText() {
    const uint32_t history = g_pictureHistory.load(std::memory_order_relaxed);
    std::string text(8, 'R');
    for (int bit = 7; bit >= 0; --bit) {
        if ((history >> bit) & 1u) {
            text[static_cast<std::size_t>(7 - bit)] = 'I';
        }
    }
    return text;
}

void markInBetweenPicture() {
    g_pictureHistory.store(g_pictureHistory.load(std::memory_order_relaxed) * 2u + 1u,
                           std::memory_order_relaxed);
}

bool openGsTrace(const char* path) {
    std::lock_guard<std::mutex> guard(g_traceLock);
    if (g_traceFile == nullptr) {
        g_traceFile = std::fopen(path, "wb");
    }
    log::print(log::blocks::gsOut, "trace %s%s\n",
               g_traceFile != nullptr ? "recording to " : "could not open ", path);
    return g_traceFile != nullptr;
}

void closeGsTrace() {
    std::lock_guard<std::mutex> guard(g_traceLock);
    if (g_traceFile != nullptr) {
        std::fclose(g_traceFile);
        g_traceFile = nullptr;
    }
}

bool gsTraceOpen() {
    std::lock_guard<std::mutex> guard(g_traceLock);
    return g_traceFile != nullptr;
}

void resetGsHandover() {
    g_present = LastPresent{};
    g_pictureHistory.store(0, std::memory_order_relaxed);
    g_presentSerial.store(0, std::memory_order_relaxed);
    g_shownFlip.store(0, std::memory_order_relaxed);
    g_presentOwed.store(false, std::memory_order_relaxed);
    GsHandoverCounters& counters = gsHandoverCounters();
    std::lock_guard<std::mutex> guard(counters.readbackLock);
    g_shown = ShownFrame{};
}

void gsPacketCallback(uint64_t, uint8_t path, const uint8_t* packet, uint32_t bytes) {
    if (path < 1 || path > 3 || bytes < 16 || packet == nullptr) {
        return;
    }
    const uint32_t quadwords = bytes / 16;
    {
        std::lock_guard<std::mutex> guard(g_traceLock);
        if (g_traceFile != nullptr) {
            writeMarksLocked();
            writeTraceRecord(1, path, packet, quadwords * 16);
        }
    }
    // The trace keeps the packet as the game sent it; the GS gets it
    // rewritten.
    const uint8_t* forwarded = Wide2d::rewritePacket(path, packet, bytes);
    if (figPresentEnabled()) {
        figPresentOnGifPacket(path, forwarded, bytes);
    }
    if (flipCountEnabled()) {
        flipCountPacket(path);
    }
    GsHandoverCounters& counters = gsHandoverCounters();
    counters.pathPackets[path].fetch_add(1, std::memory_order_relaxed);
    counters.pathQuadwords[path].fetch_add(quadwords, std::memory_order_relaxed);
    if (perfLogOn()) {
        const auto start = std::chrono::steady_clock::now();
        qngs_gif_transfer(path, forwarded, quadwords);
        const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start);
        counters.pathBusyNanoseconds[path].fetch_add(static_cast<uint64_t>(spent.count()),
                                                     std::memory_order_relaxed);
    } else {
        qngs_gif_transfer(path, forwarded, quadwords);
    }
    counters.packetsSincePresent.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// A present the GS thread front accepted: a real picture or an in-between
// one.
void notePresented(GsHandoverCounters& counters) {
    if (pictureQueueEnabled() && qngs_is_open()) {
        recordPresentTime();
    }
    counters.packetsSincePresent.store(0, std::memory_order_relaxed);
    counters.presented.fetch_add(1, std::memory_order_release);
    // The GS thread front names the picture by its vsync's number, and so
    // do the readbacks that hand it over; it only grows, also across a
    // reset of the hand-over.
    const uint64_t serial =
        std::max(qngs_last_vsync_number(), g_presentSerial.load(std::memory_order_relaxed) + 1);
    g_serialFlips.put(serial, displayFlipCount());
    g_presentSerial.store(serial, std::memory_order_release);
}

// What figure present may do at a vertical blank: send its packets the way
// the game's go, and present them.
void figSendPacket(uint8_t path, const uint8_t* bytes, uint32_t size) {
    if (path < 1 || path > 3 || size < 16 || bytes == nullptr) {
        return;
    }
    qngs_gif_transfer(path, Wide2d::rewritePacket(path, bytes, size), size / 16);
}

bool gsThreadBehind(uint64_t vsync);

// Under the in-between wait (a test switch) a present waits for the GS
// thread to catch up instead of being dropped, so that each middle vsync
// finds its real frame shown and its in-between taken. Bounded so that a GS
// thread that never catches up costs the picture, as without the switch.
void awaitGsThread(bool (*behind)(uint64_t), uint64_t vsync) {
    if (!figPresentEnabled() || !figPresentWaitsForInBetween()) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    while (qngs_is_open() && behind(vsync)) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::minutes(5)) {
            log::print(log::blocks::figPresent,
                       "the GS thread stayed behind for 300 s at vsync %llu\n",
                       static_cast<unsigned long long>(vsync));
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

bool inBetweenFrontFull(uint64_t) {
    return qngs_vsyncs_in_flight() >= 2;
}

bool figPresentInBetween(uint32_t field) {
    awaitGsThread(inBetweenFrontFull, 0);
    if (!qngs_vsync(field, true, false)) {
        return false;
    }
    notePresented(gsHandoverCounters());
    return true;
}

bool figPacketsSincePresent() {
    return gsHandoverCounters().packetsSincePresent.load(std::memory_order_relaxed) != 0;
}

bool figRealFramePresented() {
    return gsHandoverCounters().vsyncs.load(std::memory_order_relaxed) ==
           g_present.vsyncAtPresent + 1;
}

constexpr FigPresentOps figOps{figSendPacket, figPresentInBetween, vu1WorkerIdle,
                               figPacketsSincePresent, figRealFramePresented};

// A GS thread that keeps up finishes a present within the vertical blank
// after it, so that at most two are in flight. One that has not finished
// the last present two blanks on, or has two in flight, is behind the game:
// a picture queued now would only wait behind those while its output passes
// (merge, FXAA, the window's copy) held back the GS's draws, so it is
// dropped, and the GS shows pictures as often as it can afford.
bool gsThreadBehind(uint64_t vsync) {
    const int32_t inFlight = qngs_vsyncs_in_flight();
    return inFlight >= 2 || (inFlight == 1 && vsync - g_present.vsyncAtPresent >= 2);
}

} // namespace

void gsVsyncCallback(uint64_t, uint64_t, uint32_t field) {
    GsHandoverCounters& counters = gsHandoverCounters();
    Wide2d::onVsync();
    const uint64_t vsync = counters.vsyncs.fetch_add(1, std::memory_order_relaxed) + 1;
    g_vsyncThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    copyGsPrivilegedRegisters();
    const uint64_t* registers = gsPrivilegedBlock();
    const uint8_t* block = reinterpret_cast<const uint8_t*>(registers);
    const uint64_t pmode = registers[pmodeIndex];
    const uint64_t dispfb1 = registers[dispfb1Index];
    const uint64_t dispfb2 = registers[dispfb2Index];
    vu1OnVsync(pmode, dispfb1, dispfb2);
    if (timelineEnabled()) {
        timelineRecord('V', static_cast<uint32_t>(pmode & 0xFF), static_cast<uint32_t>(vsync),
                       dispfb1, dispfb2, 0);
    }
    if (flipCountEnabled()) {
        flipCountDisplayVsync(pmode, dispfb1, dispfb2);
    }
    {
        std::lock_guard<std::mutex> guard(g_traceLock);
        if (g_traceFile != nullptr) {
            writeMarksLocked();
            writeTraceRecord(2, field, block, privilegedBlockBytes);
        }
    }
    // A bug capture's trace closes by itself after its vertical blanks.
    int32_t left = g_traceCountdown.load(std::memory_order_acquire);
    while (left > 0 && !g_traceCountdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) {
        closeGsTrace();
    }
    if (figPresentEnabled()) {
        const uint64_t shownBefore = figPresentShownCount();
        if (figPresentOnVsync(figOps, registers, field)) {
            if (figPresentShownCount() != shownBefore) {
                markInBetweenPicture();
            }
            return;
        }
    }
    const bool changed = std::memcmp(block, g_present.lastRegisters, presentRegisterBytes) != 0;
    if (g_present.hasPresent && counters.packetsSincePresent.load() == 0 && !changed) {
        return; // nothing new to show
    }
    // A closed front shows nothing, though it takes the vsync without a word.
    g_lastField.store(field, std::memory_order_relaxed);
    awaitGsThread(gsThreadBehind, vsync);
    if (!qngs_is_open() || gsThreadBehind(vsync) ||
        !qngs_vsync(field, changed || !g_present.hasPresent, false)) {
        // The picture is owed: a game that draws on presents a later one,
        // one that has ended is given it by the window's last passes.
        g_presentOwed.store(true, std::memory_order_release);
        counters.skippedBusy.fetch_add(1, std::memory_order_relaxed);
        recordPresentPacing(false);
        if (flipCountEnabled()) {
            flipCountVsync();
        }
        return;
    }
    g_presentOwed.store(false, std::memory_order_release);
    g_pictureHistory.store(g_pictureHistory.load(std::memory_order_relaxed) << 1,
                           std::memory_order_relaxed);
    g_present.hasPresent = true;
    g_present.vsyncAtPresent = vsync;
    std::memcpy(g_present.lastRegisters, block, presentRegisterBytes);
    notePresented(counters);
    recordPresentPacing(true);
}

bool gsReadbackCallback(uint64_t, std::vector<uint8_t>* pixels, int32_t* width, int32_t* height) {
    if (pixels == nullptr || width == nullptr || height == nullptr) {
        return false;
    }
    GsHandoverCounters& counters = gsHandoverCounters();
    std::lock_guard<std::mutex> guard(counters.readbackLock);
    if (pictureQueueEnabled() && takeQueuedPicture(g_shown, *pixels, *width, *height)) {
        return true;
    }
    const uint64_t serial = g_presentSerial.load(std::memory_order_acquire);
    if (serial == 0) {
        g_shownFlip.store(0, std::memory_order_relaxed);
        *width = 640;
        *height = 448;
        pixels->assign(640u * 448u * 4u, 0);
        return true;
    }
    const ReadbackBox box = readbackSize();
    if (serial != g_shown.serial || !(box == g_shown.box)) {
        // The ring starts the copy of the newest picture and hands back the
        // newest one the GPU has finished, so neither this thread nor the GS
        // thread waits for the GPU; until the newest arrives, each call asks
        // again.
        const int64_t start = eeHostNowNs();
        int w = 0;
        int h = 0;
        uint64_t delivered = 0;
        const uint64_t shown = box == g_shown.box ? g_shown.serial : 0;
        const bool read = qngs_read_frame_ring(g_directReadback, w, h, box.width, box.height,
                                               serial, shown, delivered) == 1;
        if (read && w > 0 && h > 0 &&
            g_directReadback.size() >=
                static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
            g_directReadback.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
            const int64_t readEnd = eeHostNowNs();
            recordFrameTiming(0, start, readEnd);
            // The picture keeps the GS's alpha here; the copy out below makes
            // it opaque.
            std::swap(g_shown.pixels, g_directReadback);
            g_shown.width = w;
            g_shown.height = h;
            g_shown.serial = delivered;
            g_shown.box = box;
            g_shownFlip.store(flipOfSerial(delivered), std::memory_order_relaxed);
            ++counters.readbacks;
            counters.readbackSeconds += static_cast<double>(readEnd - start) / 1e9;
        }
    }
    if (g_shown.pixels.empty()) {
        return false;
    }
    const int64_t copyStart = eeHostNowNs();
    // At its own size or scaled, a read-back picture carries the GS's alpha
    // (a queued one is opaque already, which the copy keeps).
    copyPictureOpaque(g_shown.pixels, *pixels);
    *width = g_shown.width;
    *height = g_shown.height;
    recordFrameTiming(2, copyStart, eeHostNowNs());
    return true;
}

bool gsPictureOnItsWay(bool vsyncsEnded) {
    if (!qngs_is_open() || pictureQueueEnabled()) {
        return false;
    }
    GsHandoverCounters& counters = gsHandoverCounters();
    // No vertical blank comes any more: this thread is the only one left to
    // present the picture the busy front refused last.
    if (g_presentOwed.load(std::memory_order_acquire)) {
        if (!vsyncsEnded || !qngs_vsync(g_lastField.load(std::memory_order_relaxed), true, false)) {
            return true;
        }
        g_presentOwed.store(false, std::memory_order_release);
        g_present.hasPresent = true;
        notePresented(counters);
    }
    std::lock_guard<std::mutex> guard(counters.readbackLock);
    return g_shown.serial < g_presentSerial.load(std::memory_order_acquire);
}

uint64_t gsShownPictureFlip() {
    return g_shownFlip.load(std::memory_order_relaxed);
}

} // namespace veskar2
