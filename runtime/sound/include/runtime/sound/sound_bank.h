#pragma once

// The VAG sound bank: VAG files (mono PS-ADPCM) that the game read through the
// fio calls become clips keyed by the guest address of their buffer, and the
// libsd server's play requests start them as sounds of the media layer, beside
// the audio stream.

#include "media/media.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace veskar2 {

struct SoundClip {
    std::vector<int16_t> samples;
    uint32_t sampleRate = 44100;
};

// Decodes a whole VAG file: the blocks of the header's data size, but no more
// than the whole blocks the file holds. False for null bytes, fewer than 48
// bytes, a missing magic ("VAGp", or those four bytes reversed) or a sample
// rate above 192,000 Hz (0 stands for 44,100); for the last, `refusal` (when
// given) receives the reason.
bool decodeVag(const uint8_t* bytes, size_t length, SoundClip& clip,
               std::string* refusal = nullptr);

// The canonical 44-byte RIFF/WAVE header (PCM, mono, 16 bits) and the samples.
std::vector<uint8_t> buildWavFile(const SoundClip& clip);

inline constexpr uint32_t libSdServerId = 0x80000701;

// A libsd request as the bank received it.
struct LibSdRequest {
    uint32_t sid = 0;
    uint32_t function = 0;
    const uint8_t* send = nullptr;
    uint32_t sendSize = 0;
};

class SoundBank {
public:
    SoundBank() = default;
    ~SoundBank();
    SoundBank(const SoundBank&) = delete;
    SoundBank& operator=(const SoundBank&) = delete;

    bool audioReady() const { return audioReady_.load(std::memory_order_acquire); }
    void setAudioReady(bool ready) { audioReady_.store(ready, std::memory_order_release); }

    // A captured VAG file read into the buffer at guestAddress.
    void registerVag(const uint8_t* bytes, uint32_t length, uint32_t guestAddress);
    // Every RPC to the libsd server. The send size is trusted: the caller
    // cuts it at the end of the send buffer's memory block.
    void handleLibSdRpc(uint32_t serverId, uint32_t function, const uint8_t* sendData,
                        uint32_t sendSize);
    void playClip(uint32_t address, float pitch, float volume, int32_t voiceIndex);

    // State for tests and diagnostics.
    bool findClip(uint32_t key, SoundClip& clip) const;
    size_t clipCount() const;
    uint32_t lastClipKey() const;
    std::vector<uint32_t> recentKeys() const;
    // Keys of the voices whose sounds still play, oldest first.
    std::vector<uint32_t> playingVoiceKeys() const;
    // The latest call of handleLibSdRpc, whatever it did, and the count.
    LibSdRequest lastLibSdRequest() const;
    uint64_t libSdRequests() const;

private:
    using ClipRef = std::shared_ptr<const SoundClip>;
    struct SoundVoice {
        media::Sound sound;
        uint32_t key = 0;
    };

    // Both run with mutex_ held.
    void startVoice(uint32_t key, const SoundClip& clip, float pitch, float volume,
                    bool stopOthers);
    void dropVoice(size_t index, bool stop);

    mutable std::mutex mutex_;
    std::vector<SoundVoice> voices_; // oldest first
    std::atomic<bool> audioReady_{false};
    uint32_t lastClipKey_ = 0;
    // The last 32 registered clips, sharing their samples with the map.
    std::vector<ClipRef> recentClips_;
    std::vector<uint32_t> recentKeys_;
    std::unordered_map<uint32_t, ClipRef> clips_;
    LibSdRequest lastLibSd_;
    uint64_t libSdRequests_ = 0;
};

} // namespace veskar2
