/*
 * Decodes PS-ADPCM files into 16-bit clips and plays them as WAV data through the media layer.
 * registerVag decodes a file and stores it under its masked guest address, in the map and in a
 * list of recent clips. handleLibSdRpc reads a voice number and an address from the raw bytes of a
 * play request; playClip picks the clip and startVoice sounds it. One mutex guards clips, voices
 * and the last request. It is not recursive, so the request handler must release it before it
 * calls playClip.
 */
#include "runtime/sound/sound_bank.h"
#include "platform/log.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace veskar2 {
namespace {

// Keeps the low 25 bits, a 32 MiB range, so that different views of one buffer share a key:
// 0x20345678 and 0x00345678 both give 0x345678.
constexpr uint32_t keyMask = 0x1FFFFFF;
constexpr size_t recentLimit = 32;
constexpr size_t voiceLimit = 4;
// Rates beyond what any PS2 sound used, and whose WAV byte rate would no
// longer fit its 32-bit field.
constexpr uint32_t highestRate = 192000;

uint32_t readBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t readLe32(const uint8_t* p) {
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool hasVagMagic(const uint8_t* p) {
    return std::memcmp(p, "VAGp", 4) == 0 || std::memcmp(p, "pGAV", 4) == 0;
}

void putLe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putLe16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void putTag(std::vector<uint8_t>& out, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(tag[i]));
}

} // namespace

bool decodeVag(const uint8_t* bytes, size_t length, SoundClip& clip, std::string* refusal) {
    // Cleared before the checks, so a refused file leaves an empty clip and no samples of an
    // earlier one.
    clip = SoundClip{};
    if (!bytes || length < 48 || !hasVagMagic(bytes))
        return false;
    const uint32_t rate = readBe32(bytes + 16);
    if (rate > highestRate) {
        if (refusal)
            *refusal = "its sample rate of " + std::to_string(rate) + " Hz is outside 1-" +
                       std::to_string(highestRate) + " Hz";
        return false;
    }
    clip.sampleRate = rate == 0 ? 44100 : rate;
    // The stated size rounded up to whole blocks, but only the blocks present.
    const uint64_t stated = (uint64_t{readBe32(bytes + 12)} + 15) / 16;
    // The length check above keeps this subtraction from wrapping. For a file of 88 bytes that
    // states 33, stated is 48 / 16 = 3 and present is 40 / 16 = 2, so 2 blocks give 56 samples.
    const uint64_t present = (length - 48) / 16;
    const size_t blocks = static_cast<size_t>(stated < present ? stated : present);
    clip.samples.reserve(28 * blocks);

    // The last two output samples feed the prediction and carry over from block to block, so
    // blocks must be decoded in order and without a reset.
    int32_t s1 = 0;
    int32_t s2 = 0;
    for (size_t i = 0; i < blocks; ++i) {
        const uint8_t* block = bytes + 48 + 16 * i;
        // The first byte holds the shift in its low four bits and the filter in the next three:
        // 0x2C means shift 12, filter 2. Out-of-range values are replaced, so 0x7D gives shift 9
        // and filter 0.
        int shift = block[0] & 0x0F;
        if (shift > 12)
            shift = 9;
        int filter = (block[0] >> 4) & 0x07;
        if (filter > 4)
            filter = 0;
        for (int j = 0; j < 28; ++j) {
            // Bytes 2 to 15 hold two samples each, the low half first: j = 0 and 1 read byte 2, j
            // = 27 reads the high half of byte 15.
            const uint8_t byte = block[2 + j / 2];
            int32_t nibble = (j & 1) ? byte >> 4 : byte & 0x0F;
            // Four-bit two's complement: 8 to 15 stand for -8 to -1.
            if (nibble >= 8)
                nibble -= 16;
            int32_t prediction = 0;
            switch (filter) {
            case 1:
                // The weights are in 64ths and the 32 rounds: for s1 = 100 this is 6032 / 64 = 94.
                prediction = (60 * s1 + 32) / 64;
                break;
            case 2:
                prediction = (115 * s1 - 52 * s2 + 32) / 64;
                break;
            case 3:
                prediction = (98 * s1 - 55 * s2 + 32) / 64;
                break;
            case 4:
                prediction = (122 * s1 - 60 * s2 + 32) / 64;
                break;
            default:
                break;
            }
            // Multiplies instead of shifting because the nibble can be negative. The limit of 12
            // on shift keeps the factor between 1 and 4096.
            int32_t x = nibble * (1 << (12 - shift)) + prediction;
            // The clamped value also becomes the history, which keeps later predictions well
            // inside 32 bits.
            x = x > 32767 ? 32767 : (x < -32768 ? -32768 : x);
            clip.samples.push_back(static_cast<int16_t>(x));
            s2 = s1;
            s1 = x;
        }
    }
    return true;
}

std::vector<uint8_t> buildWavFile(const SoundClip& clip) {
    const uint32_t dataBytes = static_cast<uint32_t>(clip.samples.size() * 2);
    std::vector<uint8_t> out;
    out.reserve(44 + dataBytes);
    putTag(out, "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 of the 44 header bytes: 56 samples
    // make 112 data bytes, a size of 148 and a file of 156.
    putLe32(out, 36 + dataBytes);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    putLe32(out, 16);
    putLe16(out, 1); // PCM
    putLe16(out, 1); // mono
    putLe32(out, clip.sampleRate);
    putLe32(out, clip.sampleRate * 2);
    putLe16(out, 2);
    putLe16(out, 16);
    putTag(out, "data");
    putLe32(out, dataBytes);
    for (int16_t sample : clip.samples)
        putLe16(out, static_cast<uint16_t>(sample));
    return out;
}

SoundBank::~SoundBank() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (SoundVoice& voice : voices_) {
        media::stopSound(voice.sound);
        media::unloadSound(voice.sound);
    }
    voices_.clear();
}

void SoundBank::registerVag(const uint8_t* bytes, uint32_t length, uint32_t guestAddress) {
    if (!bytes || length < 48)
        return;
    auto clip = std::make_shared<SoundClip>();
    const uint32_t key = guestAddress & keyMask;
    std::string refusal;
    // Decoding runs before the lock is taken, so a long file does not hold up requests. A refusal
    // is logged when decodeVag gives a reason; data that is no VAG file is passed over silently.
    if (!decodeVag(bytes, length, *clip, &refusal)) {
        if (!refusal.empty())
            log::print(log::blocks::soundBank,
                       "the VAG file read to 0x%07X is not registered: %s\n", key, refusal.c_str());
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // A new file at the same address replaces the map entry, while the recent list keeps the older
    // clip and its samples alive through its own reference.
    clips_[key] = clip;
    lastClipKey_ = key;
    recentClips_.push_back(clip);
    recentKeys_.push_back(key);
    // Both lists lose their first entry together, because playClip uses one index for clip and
    // key.
    if (recentClips_.size() > recentLimit) {
        recentClips_.erase(recentClips_.begin());
        recentKeys_.erase(recentKeys_.begin());
    }
}

void SoundBank::handleLibSdRpc(uint32_t serverId, uint32_t function, const uint8_t* sendData,
                               uint32_t sendSize) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Recorded before any check, so requests that play nothing count too. The send pointer is
        // stored as it is, without a copy of its bytes.
        lastLibSd_ = {serverId, function, sendData, sendSize};
        ++libSdRequests_;
    }
    // Accepts 0x8010 and any number whose second-lowest byte is 0x81, such as 0x8100 to 0x81FF.
    const bool playRequest = function == 0x8010 || ((function >> 8) & 0xFF) == 0x81;
    if (serverId != libSdServerId || !playRequest || !sendData || sendSize < 20)
        return;
    const uint32_t w0 = readLe32(sendData);
    const uint32_t w1 = readLe32(sendData + 4);
    // The second word is tried first, then the first: w0 = 3 with w1 = 0x5000 gives voice 3. If
    // neither is below 24 the result is -1, no voice.
    const int32_t voiceIndex = w1 < 24 ? int32_t(w1) : (w0 < 24 ? int32_t(w0) : -1);

    uint32_t address = 0;
    bool found = false;
    // Takes the first word that looks like a guest address. With the smallest accepted size, 20
    // bytes, offsets 12 and 16 are read; offset 24 needs 28 bytes.
    for (uint32_t offset = 12; offset <= 24 && !found; offset += 4) {
        if (offset + 4 > sendSize)
            break;
        const uint32_t value = readLe32(sendData + offset);
        if (value >= 0x1000 && value <= keyMask) {
            address = value;
            found = true;
        }
    }
    if (!found) {
        std::lock_guard<std::mutex> guard(mutex_);
        address = lastClipKey_;
    }
    const uint16_t p = static_cast<uint16_t>(sendData[8] | (sendData[9] << 8));
    const float pitch = p == 0 ? 1.0f : 4096.0f / static_cast<float>(p);
    playClip(address, pitch, 1.0f, voiceIndex);
}

// Tries the clip at the address, then the voice number as an index into the recent clips, where 0
// is the oldest, then the last registered clip. handleLibSdRpc passes the last key when it finds
// no address, so the voice number matters when an address names no clip.
void SoundBank::playClip(uint32_t address, float pitch, float volume, int32_t voiceIndex) {
    std::lock_guard<std::mutex> guard(mutex_);
    ClipRef clip;
    uint32_t key = address & keyMask;
    if (const auto found = clips_.find(key); found != clips_.end()) {
        clip = found->second;
    } else if (voiceIndex != -1 && voiceIndex >= 0 &&
               static_cast<size_t>(voiceIndex) < recentClips_.size() &&
               static_cast<size_t>(voiceIndex) < recentKeys_.size()) {
        clip = recentClips_[static_cast<size_t>(voiceIndex)];
        key = recentKeys_[static_cast<size_t>(voiceIndex)];
    } else if (const auto last = clips_.find(lastClipKey_); last != clips_.end()) {
        clip = last->second;
        key = lastClipKey_;
    } else {
        return;
    }
    if (clip->samples.empty())
        return;
    // True for a clip longer than five seconds at its own rate: at 44,100 Hz from 220,501 samples
    // on.
    const bool stopOthers = uint64_t(clip->sampleRate) * 5 < clip->samples.size();
    startVoice(key, *clip, pitch, volume, stopOthers);
}

// Erasing moves the later voices down by one, so a loop that calls this has to run from the end or
// look at the size again.
void SoundBank::dropVoice(size_t index, bool stop) {
    if (stop)
        media::stopSound(voices_[index].sound);
    media::unloadSound(voices_[index].sound);
    voices_.erase(voices_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SoundBank::startVoice(uint32_t key, const SoundClip& clip, float pitch, float volume,
                           bool stopOthers) {
    if (!audioReady() || clip.samples.empty())
        return;
    // Ended voices go first; otherwise the key check below would take a finished sound for a
    // playing one and refuse to start it again.
    for (size_t i = voices_.size(); i-- > 0;)
        if (!media::isSoundPlaying(voices_[i].sound))
            dropVoice(i, false);
    for (const SoundVoice& voice : voices_)
        if (voice.key == key)
            return; // a playing clip is not restarted
    // Comes after the key check, so repeating the request for a long clip that still plays does
    // not cut it off.
    if (stopOthers)
        while (!voices_.empty())
            dropVoice(voices_.size() - 1, true);
    // Makes room by stopping the oldest voice, so at most four remain once the new one is added.
    while (voices_.size() >= voiceLimit)
        dropVoice(0, true);

    const std::vector<uint8_t> wav = buildWavFile(clip);
    media::Sound sound = media::loadSoundFromWav(wav.data(), wav.size());
    if (sound.frameCount == 0)
        return;
    media::setSoundPitch(sound, pitch);
    media::setSoundVolume(sound, volume);
    voices_.push_back({sound, key});
    media::playSound(sound);
}

bool SoundBank::findClip(uint32_t key, SoundClip& clip) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = clips_.find(key & keyMask);
    if (found == clips_.end())
        return false;
    // Copies the samples, so the caller can use them without the lock and after the clip is
    // replaced.
    clip = *found->second;
    return true;
}

size_t SoundBank::clipCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clips_.size();
}

uint32_t SoundBank::lastClipKey() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastClipKey_;
}

std::vector<uint32_t> SoundBank::recentKeys() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return recentKeys_;
}

LibSdRequest SoundBank::lastLibSdRequest() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastLibSd_;
}

uint64_t SoundBank::libSdRequests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return libSdRequests_;
}

std::vector<uint32_t> SoundBank::playingVoiceKeys() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<uint32_t> keys;
    // Ended voices stay in the list until the next start, so each one is asked whether it still
    // plays.
    for (const SoundVoice& voice : voices_)
        if (media::isSoundPlaying(voice.sound))
            keys.push_back(voice.key);
    return keys;
}

} // namespace veskar2
