#pragma once

// The one way game sound leaves the program: the IOP side hands 48 kHz
// stereo 16-bit frames in chunks to submit, which queues them in a ring; the
// media layer's audio stream pulls them on the audio device's thread through
// fill. The producer runs at the pace of the emulated IOP and the consumer at
// the sound card's, so the writer refuses the newest frames when the ring is
// full and the reader drops the oldest above a maximum fill and resamples by
// up to 5 % to pull the fill toward a target. Every submitted frame can also
// be copied into a WAV file (PLEXO_AUDIO_CAPTURE).

#include <atomic>
#include <cstdint>
#include <memory>

namespace veskar2 {

inline constexpr uint32_t audioFrameRate = 48000;

struct AudioRingSizes {
    uint64_t capacity = 0;
    uint64_t ringSize = 0;
    uint64_t startThreshold = 0;
    uint64_t maximumFill = 0;
    uint64_t targetFill = 0;
};

// The settings, each read once per process.
bool audioNoDrop();          // PLEXO_AUDIO_NODROP is "1"
uint64_t audioExtraFrames(); // PLEXO_AUDIO_EXTRA_MS
uint64_t runAheadFrames();   // PLEXO_RUN_AHEAD_MS
// The no-drop setting's text: only "1" switches it on.
bool audioNoDropSetting(const char* text);
// A millisecond setting as frames: decimal, clamped to 0..2000 ms; null or
// empty gives 0.
uint64_t audioSettingFrames(const char* text);
AudioRingSizes audioRingSizes(bool noDrop, uint64_t extraFrames, uint64_t runAhead);
// How many more frames a capture file holding dataBytes of frames can take
// before its 32-bit RIFF size (data + 36) would wrap.
uint64_t audioCaptureRoom(uint32_t dataBytes);

class HostAudioOutput {
public:
    HostAudioOutput();
    explicit HostAudioOutput(const AudioRingSizes& sizes);
    ~HostAudioOutput();
    HostAudioOutput(const HostAudioOutput&) = delete;
    HostAudioOutput& operator=(const HostAudioOutput&) = delete;

    // On the producer's thread.
    void submit(const int16_t* frames, uint64_t count);
    // On the audio device's thread: writes framesWanted frames.
    void fill(int16_t* buffer, uint64_t framesWanted);

    const AudioRingSizes& sizes() const { return sizes_; }
    uint64_t queuedFrames() const;
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
    uint64_t droppedFrames() const { return dropped_.load(std::memory_order_relaxed); }
    bool streamOpen() const { return open_; }
    bool streamFailed() const { return failed_; }
    bool priming() const { return priming_.load(std::memory_order_acquire); }
    double carriedPosition() const { return carry_; }

    // Lets submit queue frames with no audio device behind the ring, so the
    // reader can be driven by hand.
    void openWithoutDeviceForTest() { open_ = true; }

private:
    void openStream();

    AudioRingSizes sizes_;
    std::unique_ptr<int16_t[]> ring_;
    double carry_ = 0.0;
    std::atomic<uint64_t> readPosition_{0};
    std::atomic<uint64_t> writePosition_{0};
    std::atomic<bool> priming_{true};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> dropped_{0};
    bool open_ = false;
    bool failed_ = false;
    bool streaming_ = false; // the media layer's stream runs for this output
};

// For the "[perf]" line: frames submitted while a stream was open, and the
// active output's underruns and dropped frames (0 when no stream is open).
uint64_t audioSubmittedFrameCount();
uint64_t audioUnderrunCount();
uint64_t audioDroppedFrameCount();

} // namespace veskar2
