#include "media/media.h"
#include "media_internal.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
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
    SDL_AudioDeviceID device = 0;
    std::atomic<bool> ready{false};
    std::atomic<float> volume{1.0f};
    // Written under SDL's device lock, read by the device callback under it.
    AudioStreamCallback stream = nullptr;
    void* streamUser = nullptr;
};

AudioState g_audio;

void deviceCallback(void* /*user*/, Uint8* bytes, int length) {
    std::int16_t* samples = reinterpret_cast<std::int16_t*>(bytes);
    const std::size_t sampleCount = static_cast<std::size_t>(length) / sizeof(std::int16_t);
    const std::uint32_t frames = static_cast<std::uint32_t>(sampleCount / kChannels);
    if (g_audio.stream == nullptr) {
        std::memset(bytes, 0, static_cast<std::size_t>(length));
        return;
    }
    g_audio.stream(g_audio.streamUser, samples, frames);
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

bool openAudioDevice() {
    std::lock_guard<std::mutex> guard(g_audio.lock);
    if (g_audio.device != 0) {
        return true;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "[media] no audio device: %s\n", SDL_GetError());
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
        std::fprintf(stderr, "[media] cannot open the audio device: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    g_audio.device = device;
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
    g_audio.device = 0;
    g_audio.stream = nullptr;
    g_audio.streamUser = nullptr;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool isAudioDeviceReady() {
    return g_audio.ready.load(std::memory_order_acquire);
}

void setMasterVolume(float volume) {
    const float clamped = !(volume > 0.0f) ? 0.0f : (volume > 1.0f ? 1.0f : volume);
    g_audio.volume.store(clamped, std::memory_order_relaxed);
}

float masterVolume() {
    return g_audio.volume.load(std::memory_order_relaxed);
}

bool startAudioStream(AudioStreamCallback callback, void* user) {
    std::lock_guard<std::mutex> guard(g_audio.lock);
    if (g_audio.device == 0 || callback == nullptr) {
        return false;
    }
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
    SDL_LockAudioDevice(g_audio.device);
    g_audio.stream = nullptr;
    g_audio.streamUser = nullptr;
    SDL_UnlockAudioDevice(g_audio.device);
}

} // namespace veskar2::media
