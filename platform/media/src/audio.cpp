/*
 * Plays sound through one SDL device: the device callback fills its buffer from the registered
 * stream, or with silence, then adds the playing sounds and lastly applies the master volume.
 * Opening, closing and changing the stream take the state's mutex, while the mixer guards its
 * table of sounds with a lock of its own, because callers and SDL's audio thread both use it. The
 * device must be open before a stream can start or a WAV can be loaded. Closing it drops the
 * stream and all sounds, so sounds have to be loaded again after a reopen.
 */
#include "media/media.h"
#include "media_internal.h"

#include "platform/log.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace veskar2::media {

namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
// 1024 frames are 21 ms: short enough for game sound, long enough that a
// busy desktop does not starve the device.
constexpr int kDeviceFrames = 1024;

struct AudioState {
    // Serialises opening, closing, starting and stopping, which may come from
    // different threads (the stream starts on the game thread).
    std::mutex lock;
    // Zero means closed. Read and written under the lock above.
    SDL_AudioDeviceID device = 0;
    // Follows the device id, so that readiness can be asked without taking the lock.
    std::atomic<bool> ready{false};
    std::atomic<float> volume{1.0f};
    // Written under SDL's device lock, read by the device callback under it.
    AudioStreamCallback stream = nullptr;
    void* streamUser = nullptr;
};

AudioState g_audio;
detail::SoundMixer g_sounds;

// Runs on SDL's audio thread. A buffer of 1024 stereo frames arrives as 4096 bytes, which makes
// 2048 samples.
void deviceCallback(void* /*user*/, Uint8* bytes, int length) {
    std::int16_t* samples = reinterpret_cast<std::int16_t*>(bytes);
    const std::size_t sampleCount = static_cast<std::size_t>(length) / sizeof(std::int16_t);
    const std::uint32_t frames = static_cast<std::uint32_t>(sampleCount / kChannels);
    // The buffer must be filled either way, because the mixer adds to what is already there.
    if (g_audio.stream == nullptr)
        std::memset(bytes, 0, static_cast<std::size_t>(length));
    else
        g_audio.stream(g_audio.streamUser, samples, frames);
    g_sounds.mix(samples, frames);
    // Scaling comes last, so that it covers the stream and the sounds alike.
    detail::scaleSamples(samples, sampleCount, g_audio.volume.load(std::memory_order_relaxed));
}

} // namespace

namespace detail {

void scaleSamples(std::int16_t* samples, std::size_t count, float volume) {
    if (volume >= 1.0f) {
        return;
    }
    if (volume <= 0.0f) {
        std::memset(samples, 0, count * sizeof(std::int16_t));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] =
            static_cast<std::int16_t>(std::lrintf(static_cast<float>(samples[i]) * volume));
    }
}

} // namespace detail

// Opening an open device succeeds and changes nothing. On failure the device id stays 0, so a
// later call tries again.
bool openAudioDevice() {
    std::lock_guard<std::mutex> guard(g_audio.lock);
    if (g_audio.device != 0) {
        return true;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        log::print(log::blocks::media, "no audio device: %s\n", SDL_GetError());
        return false;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = kSampleRate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = kChannels;
    wanted.samples = kDeviceFrames;
    wanted.callback = deviceCallback;
    SDL_AudioSpec obtained{};
    // No allowed changes: SDL converts to whatever the device really takes,
    // so the callback always sees 48 kHz 16-bit stereo.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device == 0) {
        log::print(log::blocks::media, "cannot open the audio device: %s\n", SDL_GetError());
        // Gives back the successful init above. SDL counts these calls, so each needs its partner.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    g_audio.device = device;
    // SDL opens devices paused; the callback starts running from here.
    SDL_PauseAudioDevice(device, 0);
    g_audio.ready.store(true, std::memory_order_release);
    return true;
}

void closeAudioDevice() {
    std::lock_guard<std::mutex> guard(g_audio.lock);
    if (g_audio.device == 0) {
        return;
    }
    g_audio.ready.store(false, std::memory_order_release);
    // Waits for a running callback to finish.
    SDL_CloseAudioDevice(g_audio.device);
    // No callback can run any more, so the stream fields are reset without SDL's device lock.
    g_audio.device = 0;
    g_audio.stream = nullptr;
    g_audio.streamUser = nullptr;
    // Ids are not restarted by this, so a handle from before the close does not find a sound
    // loaded soon after it.
    g_sounds.clear();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool isAudioDeviceReady() {
    return g_audio.ready.load(std::memory_order_acquire);
}

void setMasterVolume(float volume) {
    // The negated test also sends NaN to 0, since every comparison with NaN is false.
    const float clamped = !(volume > 0.0f) ? 0.0f : (volume > 1.0f ? 1.0f : volume);
    g_audio.volume.store(clamped, std::memory_order_relaxed);
}

float masterVolume() {
    return g_audio.volume.load(std::memory_order_relaxed);
}

// Returns false when the device is closed, the callback is null or another stream is running. A
// running stream is never replaced; it must be stopped first.
bool startAudioStream(AudioStreamCallback callback, void* user) {
    std::lock_guard<std::mutex> guard(g_audio.lock);
    if (g_audio.device == 0 || callback == nullptr) {
        return false;
    }
    // Keeps the callback out while both fields change, so it cannot pair a new function with the
    // old user pointer.
    SDL_LockAudioDevice(g_audio.device);
    const bool idle = g_audio.stream == nullptr;
    if (idle) {
        g_audio.stream = callback;
        g_audio.streamUser = user;
    }
    SDL_UnlockAudioDevice(g_audio.device);
    return idle;
}

void stopAudioStream() {
    std::lock_guard<std::mutex> guard(g_audio.lock);
    if (g_audio.device == 0) {
        return;
    }
    // SDL grants this lock only when the callback is not running. After the return the old stream
    // is no longer called, and the caller may release what its user pointer refers to.
    SDL_LockAudioDevice(g_audio.device);
    g_audio.stream = nullptr;
    g_audio.streamUser = nullptr;
    SDL_UnlockAudioDevice(g_audio.device);
}

namespace detail {

namespace {

std::uint32_t readLe32(const std::uint8_t* p) {
    // The top byte is widened to unsigned before the shift, because as an int a value of 128 or
    // more would reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t readLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

float clampUnit(float value) {
    return !(value > 0.0f) ? 0.0f : (value > 1.0f ? 1.0f : value);
}

} // namespace

// Walks the chunks after the 12-byte header and returns at the first data chunk, which must follow
// a format chunk. Accepts 16-bit PCM in mono or stereo. On failure the samples are empty, but
// channels and rate may already be overwritten.
bool parseWav(const void* bytes, std::size_t size, std::vector<std::int16_t>& samples,
              int& channels, std::uint32_t& rate) {
    samples.clear();
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    if (data == nullptr || size < 12 || std::memcmp(data, "RIFF", 4) != 0 ||
        std::memcmp(data + 8, "WAVE", 4) != 0) {
        return false;
    }
    bool haveFormat = false;
    std::size_t at = 12;
    while (at + 8 <= size) {
        const std::uint32_t chunk = readLe32(data + at + 4);
        const std::uint8_t* body = data + at + 8;
        const std::size_t room = size - at - 8;
        if (std::memcmp(data + at, "fmt ", 4) == 0) {
            // The fields read below reach up to byte 15 of the body, so both the stated and the
            // real size must cover 16 bytes.
            if (chunk < 16 || room < 16) {
                return false;
            }
            const std::uint16_t format = readLe16(body);
            channels = readLe16(body + 2);
            rate = readLe32(body + 4);
            const std::uint16_t bits = readLe16(body + 14);
            if (format != 1 || bits != 16 || (channels != 1 && channels != 2) || rate == 0) {
                return false;
            }
            haveFormat = true;
        } else if (std::memcmp(data + at, "data", 4) == 0) {
            if (!haveFormat) {
                return false;
            }
            // A data chunk that claims more than the file holds is cut to what is there. Bytes
            // short of a whole frame are dropped: 10 bytes of stereo give 2 frames, or 4 samples.
            const std::size_t length = chunk < room ? chunk : room;
            const std::size_t frames = length / (2 * static_cast<std::size_t>(channels));
            samples.resize(frames * static_cast<std::size_t>(channels));
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<std::int16_t>(readLe16(body + 2 * i));
            }
            return true;
        }
        // Checked before moving on, so that a huge stated size cannot carry the position far past
        // the end.
        if (chunk > room) {
            return false;
        }
        // Chunks are padded to an even length: a body of 5 bytes moves the position by 8 + 5 + 1 =
        // 14.
        at += 8 + chunk + (chunk & 1);
    }
    return false;
}

std::uint32_t SoundMixer::add(std::vector<std::int16_t> samples, int channels, std::uint32_t rate) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint32_t id = next_++;
    // Zero is skipped when the counter wraps, since a handle with id 0 stands for no sound.
    if (next_ == 0) {
        next_ = 1;
    }
    Entry& entry = sounds_[id];
    entry.samples = std::move(samples);
    entry.channels = channels;
    entry.rate = rate;
    return id;
}

void SoundMixer::remove(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    sounds_.erase(id);
}

void SoundMixer::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    sounds_.clear();
}

// Each sound has one position, so playing it again restarts it instead of layering a second copy.
// Unknown ids are ignored, and a sound without samples stays stopped.
void SoundMixer::play(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = sounds_.find(id);
    if (found != sounds_.end()) {
        found->second.framesMade = 0;
        found->second.playing = !found->second.samples.empty();
    }
}

void SoundMixer::stop(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = sounds_.find(id);
    if (found != sounds_.end()) {
        found->second.playing = false;
    }
}

bool SoundMixer::playing(std::uint32_t id) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = sounds_.find(id);
    return found != sounds_.end() && found->second.playing;
}

void SoundMixer::setPitch(std::uint32_t id, float pitch) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = sounds_.find(id);
    // A pitch of zero, below zero or NaN leaves the former one in place.
    if (found != sounds_.end() && pitch > 0.0f) {
        found->second.pitch = pitch;
    }
}

void SoundMixer::setVolume(std::uint32_t id, float volume) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = sounds_.find(id);
    if (found != sounds_.end()) {
        found->second.volume = clampUnit(volume);
    }
}

// Adds every playing sound to the buffer, resampled to the device rate by linear interpolation.
// For a 24000 Hz sound at pitch 1, output frame 3 lies at 3 * 24000 / 48000 = 1.5, halfway between
// source frames 1 and 2.
void SoundMixer::mix(std::int16_t* frames, std::uint32_t frameCount) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, entry] : sounds_) {
        if (!entry.playing) {
            continue;
        }
        const std::size_t length = entry.samples.size() / static_cast<std::size_t>(entry.channels);
        // The position from the count of frames made, not a running sum, so
        // rounding never adds or drops a frame at the end.
        const double sourceRate = static_cast<double>(entry.rate) * entry.pitch;
        for (std::uint32_t f = 0; f < frameCount; ++f) {
            entry.position = static_cast<double>(entry.framesMade) * sourceRate / kSampleRate;
            const std::size_t index = static_cast<std::size_t>(entry.position);
            if (index >= length) {
                entry.playing = false;
                break;
            }
            // The last frame is blended with itself, so nothing is read past the end.
            const std::size_t next = index + 1 < length ? index + 1 : index;
            const float fraction = static_cast<float>(entry.position - static_cast<double>(index));
            for (int side = 0; side < kChannels; ++side) {
                // A mono sound feeds its one channel to both sides.
                const int channel = entry.channels == 2 ? side : 0;
                const float a = entry.samples[index * entry.channels + channel];
                const float b = entry.samples[next * entry.channels + channel];
                const float value = (a + (b - a) * fraction) * entry.volume;
                // Summed in a wider type and then clipped: 30000 + 10000 becomes 32767 instead of
                // wrapping to a negative sample.
                const long sum = frames[2 * f + side] + std::lrintf(value);
                frames[2 * f + side] =
                    static_cast<std::int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
            }
            ++entry.framesMade;
        }
        // Looks one frame ahead, so a sound that ends exactly with this buffer counts as stopped
        // now and not at the next callback.
        entry.position = static_cast<double>(entry.framesMade) * sourceRate / kSampleRate;
        if (static_cast<std::size_t>(entry.position) >= length) {
            entry.playing = false;
        }
    }
}

} // namespace detail

// Returns an empty handle when the device is not ready, the data cannot be parsed or it holds no
// whole frame.
Sound loadSoundFromWav(const void* bytes, std::size_t size) {
    if (!isAudioDeviceReady()) {
        return {};
    }
    std::vector<std::int16_t> samples;
    int channels = 1;
    std::uint32_t rate = 0;
    if (!detail::parseWav(bytes, size, samples, channels, rate) || samples.empty()) {
        return {};
    }
    // Counted before the samples are moved away, and in frames of the file's own rate.
    const auto frames = static_cast<std::uint32_t>(samples.size() / channels);
    return {g_sounds.add(std::move(samples), channels, rate), frames};
}

void unloadSound(Sound& sound) {
    if (sound.id != 0) {
        g_sounds.remove(sound.id);
    }
    // Clearing the handle makes a second unload harmless.
    sound = {};
}

void playSound(const Sound& sound) {
    g_sounds.play(sound.id);
}

void stopSound(const Sound& sound) {
    g_sounds.stop(sound.id);
}

bool isSoundPlaying(const Sound& sound) {
    return g_sounds.playing(sound.id);
}

void setSoundPitch(const Sound& sound, float pitch) {
    g_sounds.setPitch(sound.id, pitch);
}

void setSoundVolume(const Sound& sound, float volume) {
    g_sounds.setVolume(sound.id, volume);
}

} // namespace veskar2::media
