/*
 * Queues 16-bit stereo frames in a ring and plays them through the platform's one audio stream.
 * Submitting writes at one end and opens the stream once the device is ready; the stream callback
 * finds the active output and has it read from the other end. The two sides hand over through
 * atomic positions without a lock, which holds for one submitting and one filling thread. Reading
 * drops, stretches or pads frames to hold the queue near a target. An optional WAV capture records
 * chunks before they are queued.
 */
#include "runtime/core/host_audio_output.h"

#include "media/media.h"
#include "platform/env_switches.h"
#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace veskar2 {
namespace {

constexpr uint64_t frameBytes = 4;

std::atomic<HostAudioOutput*> activeOutput{nullptr};
std::atomic<uint64_t> submittedTotal{0};
std::atomic<uint64_t> submittedWhileOpen{0};
uint64_t droppedAtLastLine = 0;

// The capture file: opened once per process, a valid WAV after every chunk.
struct Capture {
    std::FILE* file = nullptr;
    uint32_t dataBytes = 0;
    bool full = false;
    ~Capture() {
        if (file)
            std::fclose(file);
    }
};

Capture& capture() {
    static Capture c;
    return c;
}

void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void writeWavHeader(std::FILE* file, uint32_t dataBytes) {
    uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out the first 8 of the 44 header bytes, hence 36: with 400 data bytes
    // the field holds 436.
    putLe32(h + 4, dataBytes + 36);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    putLe32(h + 16, 16);
    putLe16(h + 20, 1);
    putLe16(h + 22, 2);
    putLe32(h + 24, audioFrameRate);
    putLe32(h + 28, audioFrameRate * frameBytes);
    putLe16(h + 32, frameBytes);
    putLe16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    putLe32(h + 40, dataBytes);
    std::fseek(file, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file);
}

void captureFrames(const int16_t* frames, uint64_t count) {
    static std::once_flag opened;
    std::call_once(opened, [] {
        const char* path = veskar2::env::text("PLEXO_AUDIO_CAPTURE");
        if (!path || !*path)
            return;
        std::FILE* file = std::fopen(path, "wb");
        if (!file) {
            log::print(log::blocks::audio, "PLEXO_AUDIO_CAPTURE: cannot open '%s' for writing\n",
                       path);
            return;
        }
        capture().file = file;
        writeWavHeader(file, 0);
        std::fflush(file);
    });
    Capture& c = capture();
    if (!c.file || count == 0 || c.full)
        return;
    // The data stops before the header could no longer state its size
    // (after about 6.2 hours).
    const uint64_t room = audioCaptureRoom(c.dataBytes);
    uint64_t take = count;
    if (take > room) {
        take = room;
        c.full = true;
        log::print(log::blocks::audio, "PLEXO_AUDIO_CAPTURE: the WAV file is full; capture stops "
                                       "here\n");
    }
    if (take == 0)
        return;
    std::fwrite(frames, frameBytes, take, c.file);
    c.dataBytes += static_cast<uint32_t>(take * frameBytes);
    // Rewriting the header leaves the file position at 44, so the seek to the end must follow or
    // the next chunk would overwrite earlier samples.
    writeWavHeader(c.file, c.dataBytes);
    std::fseek(c.file, 0, SEEK_END);
}

bool perfLogOn() {
    static const bool on = veskar2::env::on("PLEXO_PERF_LOG");
    return on;
}

void streamCallback(void*, int16_t* frames, uint32_t frameCount) {
    if (HostAudioOutput* output = activeOutput.load(std::memory_order_acquire))
        output->fill(frames, frameCount);
    else
        std::memset(frames, 0, uint64_t{frameCount} * frameBytes);
}

int16_t mixChannel(int16_t current, int16_t next, double f) {
    // Linear interpolation: from 100 to 200 at f 0.25 gives 125, and f 0 returns current
    // unchanged.
    return static_cast<int16_t>(std::lrint((next - current) * f + current));
}

} // namespace

uint64_t audioCaptureRoom(uint32_t dataBytes) {
    // The largest data size whose RIFF field, data plus 36, still fits 32 bits. An empty file has
    // room for 1073741814 whole frames.
    const uint64_t limit = std::numeric_limits<uint32_t>::max() - 36;
    return dataBytes >= limit ? 0 : (limit - dataBytes) / frameBytes;
}

uint64_t audioSettingFrames(const char* text) {
    if (!text || !*text)
        return 0;
    // Parsing stops at the first non-digit, so "20ms" gives 20 and text without a number gives 0.
    // The clamp turns 5000 into 2000.
    long ms = std::strtol(text, nullptr, 10);
    ms = std::clamp(ms, 0L, 2000L);
    return static_cast<uint64_t>(ms) * audioFrameRate / 1000;
}

bool audioNoDropSetting(const char* text) {
    return text && std::strcmp(text, "1") == 0;
}

bool audioNoDrop() {
    static const bool on = audioNoDropSetting(veskar2::env::text("PLEXO_AUDIO_NODROP"));
    return on;
}

uint64_t audioExtraFrames() {
    static const uint64_t frames = audioSettingFrames(veskar2::env::text("PLEXO_AUDIO_EXTRA_MS"));
    return frames;
}

uint64_t runAheadFrames() {
    static const uint64_t frames = audioSettingFrames(veskar2::env::text("PLEXO_RUN_AHEAD_MS"));
    return frames;
}

AudioRingSizes audioRingSizes(bool noDrop, uint64_t extraFrames, uint64_t runAhead) {
    AudioRingSizes s;
    // With drops allowed and no extra or run-ahead frames, capacity is 12000, maximum fill 9600
    // and target 4800. Run-ahead raises all three, so the lead isn't dropped as excess.
    s.capacity = runAhead + extraFrames + (noDrop ? 60000 : 12000);
    // The spare slot tells full from empty: equal positions mean empty, and a full ring stops one
    // frame short of that.
    s.ringSize = s.capacity + 1;
    s.startThreshold = std::min<uint64_t>(s.capacity, 1920);
    // With no-drop the maximum is never below the fill, so the reader never drops.
    s.maximumFill =
        std::min<uint64_t>(s.capacity, noDrop ? 0x40000000 : runAhead + extraFrames + 9600);
    s.targetFill = std::min<uint64_t>(s.capacity, runAhead + 4800);
    return s;
}

HostAudioOutput::HostAudioOutput()
    : HostAudioOutput(audioRingSizes(audioNoDrop(), audioExtraFrames(), runAheadFrames())) {}

HostAudioOutput::HostAudioOutput(const AudioRingSizes& sizes)
    : sizes_(sizes), ring_(new int16_t[sizes.ringSize * 2]()) {}

HostAudioOutput::~HostAudioOutput() {
    if (streaming_) {
        media::stopAudioStream(); // returns once the callback has finished
        HostAudioOutput* self = this;
        // Clears the slot only if it still holds this output, and only after the stop, when no
        // callback can be using the pointer.
        activeOutput.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }
}

uint64_t HostAudioOutput::queuedFrames() const {
    const uint64_t w = writePosition_.load(std::memory_order_acquire);
    const uint64_t r = readPosition_.load(std::memory_order_acquire);
    // Adding the ring size first keeps the difference from going negative after the writer wraps:
    // size 12001, write 5, read 12000 gives 6.
    return (sizes_.ringSize + w - r) % sizes_.ringSize;
}

void HostAudioOutput::openStream() {
    // A device that isn't ready leaves failed_ unset, so the next submit tries again; a lost claim
    // or failed start is final.
    if (open_ || failed_ || !media::isAudioDeviceReady())
        return;
    HostAudioOutput* none = nullptr;
    // The slot is claimed before the stream starts, so the first callback already finds this
    // output.
    if (!activeOutput.compare_exchange_strong(none, this, std::memory_order_acq_rel)) {
        failed_ = true; // another output owns the one stream
        return;
    }
    if (!media::startAudioStream(streamCallback, nullptr)) {
        activeOutput.store(nullptr, std::memory_order_release);
        failed_ = true;
        return;
    }
    streaming_ = true;
    open_ = true;
}

void HostAudioOutput::submit(const int16_t* frames, uint64_t count) {
    if (!frames)
        count = 0;
    // Capturing first records the chunk as given, even if no stream opens or the ring refuses part
    // of it.
    captureFrames(frames, count);
    submittedTotal.fetch_add(count, std::memory_order_relaxed);
    openStream();
    if (!open_)
        return;
    submittedWhileOpen.fetch_add(count, std::memory_order_relaxed);
    const uint64_t room = sizes_.capacity - queuedFrames();
    const uint64_t take = std::min(room, count);
    uint64_t w = writePosition_.load(std::memory_order_relaxed);
    // The copy splits at the ring's end: size 12001, write 12000 and 10 frames put 1 at the end
    // and 9 at the start.
    const uint64_t first = std::min(take, sizes_.ringSize - w);
    std::memcpy(ring_.get() + w * 2, frames, first * frameBytes);
    std::memcpy(ring_.get(), frames + first * 2, (take - first) * frameBytes);
    w = (w + take) % sizes_.ringSize;
    // Release order publishes the samples before the position, so fill never sees a position whose
    // frames are not yet written.
    writePosition_.store(w, std::memory_order_release);
    const uint64_t refused = count - take;
    if (refused)
        dropped_.fetch_add(refused, std::memory_order_relaxed);
    if (perfLogOn()) {
        const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
        if (dropped != droppedAtLastLine) {
            log::print(log::blocks::audioDrop,
                       "end_s=%.3f frames=%llu rejected_newest=%zu queued=%zu "
                       "chunk=%zu\n",
                       static_cast<double>(submittedTotal.load()) / 48000.0,
                       static_cast<unsigned long long>(dropped - droppedAtLastLine),
                       static_cast<size_t>(refused), static_cast<size_t>(queuedFrames()),
                       static_cast<size_t>(count));
            droppedAtLastLine = dropped;
        }
    }
}

void HostAudioOutput::fill(int16_t* buffer, uint64_t framesWanted) {
    uint64_t fill = queuedFrames();
    // After the start or an underrun, silence plays until enough is queued; resuming on a nearly
    // empty ring would soon run dry again.
    if (priming_.load(std::memory_order_relaxed) && fill < sizes_.startThreshold) {
        std::memset(buffer, 0, framesWanted * frameBytes);
        return;
    }
    priming_.store(false, std::memory_order_release);
    uint64_t r = readPosition_.load(std::memory_order_relaxed);
    if (fill > sizes_.maximumFill) {
        // The oldest frames are skipped. Publishing the new position before reading is fine
        // because it frees just those frames.
        const uint64_t excess = fill - sizes_.maximumFill;
        dropped_.fetch_add(excess, std::memory_order_relaxed);
        r = (r + excess) % sizes_.ringSize;
        readPosition_.store(r, std::memory_order_release);
        fill = sizes_.maximumFill;
    }
    double rate = 1.0;
    if (sizes_.targetFill != 0) {
        const double deviation =
            (static_cast<double>(fill) - static_cast<double>(sizes_.targetFill)) /
            static_cast<double>(sizes_.targetFill);
        // Within 10 percent of the target, frames pass unchanged. Beyond that, speed shifts by at
        // most 5 percent: target 4800 and fill 7200 give deviation 0.5 and rate 1.025.
        if (deviation > 0.1 || deviation < -0.1)
            rate = 1.0 + 0.05 * std::clamp(deviation, -1.0, 1.0);
    }
    double p = rate != 1.0 ? carry_ : 0.0;
    uint64_t produced = 0;
    const int16_t* ring = ring_.get();
    while (produced < framesWanted) {
        const uint64_t n = static_cast<uint64_t>(p);
        if (n >= fill)
            break;
        const double f = p - static_cast<double>(n);
        // A position between two frames needs the second one too, so the last queued frame stays
        // in the ring.
        if (f > 0 && n + 1 >= fill)
            break;
        const int16_t* current = ring + ((r + n) % sizes_.ringSize) * 2;
        const int16_t* next = f > 0 ? ring + ((r + n + 1) % sizes_.ringSize) * 2 : current;
        buffer[produced * 2] = mixChannel(current[0], next[0], f);
        buffer[produced * 2 + 1] = mixChannel(current[1], next[1], f);
        ++produced;
        p += rate;
    }
    // Whole frames leave the ring and the fraction carries over: 256 frames at rate 1.025 from 0
    // reach 262.4, so 262 are consumed and 0.4 is kept.
    const uint64_t consumed = std::min<uint64_t>(fill, static_cast<uint64_t>(p));
    carry_ = rate != 1.0 ? p - static_cast<double>(consumed) : 0.0;
    readPosition_.store((r + consumed) % sizes_.ringSize, std::memory_order_release);
    if (produced < framesWanted) {
        std::memset(buffer + produced * 2, 0, (framesWanted - produced) * frameBytes);
        priming_.store(true, std::memory_order_release);
        carry_ = 0.0;
        underruns_.fetch_add(1, std::memory_order_relaxed);
    }
}

uint64_t audioSubmittedFrameCount() {
    return submittedWhileOpen.load(std::memory_order_relaxed);
}

uint64_t audioUnderrunCount() {
    // Covers the active output alone and gives 0 without one, whereas the submitted count runs on
    // across outputs.
    const HostAudioOutput* output = activeOutput.load(std::memory_order_acquire);
    return output ? output->underruns() : 0;
}

uint64_t audioDroppedFrameCount() {
    const HostAudioOutput* output = activeOutput.load(std::memory_order_acquire);
    return output ? output->droppedFrames() : 0;
}

} // namespace veskar2
