#pragma once

// Internals of the media layer that its tests reach directly.

#include "media/codes.h"
#include "media/media.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

struct SDL_Window;
struct SDL_Renderer;

namespace veskar2::media::detail {

// Our key code for an SDL scancode; 0 for keys the program has no code for.
int keyFromScancode(int scancode);
// Our gamepad button for an SDL game-controller button; 0 for none.
int gamepadButtonFromSdl(int button);
// Our mouse button for an SDL mouse button; -1 for none.
int mouseButtonFromSdl(int button);

// SDL's raw axis readings in our ranges: sticks -1..1, triggers -1..1.
float stickAxisValue(int raw);
float triggerAxisValue(int raw);
// A trigger counts as a held button past this reading.
inline constexpr float kTriggerPressLevel = 0.1f;

// Presses that read as held until a held-state query has seen them, so that
// a tap whose press and release come between two reads of a slow game frame
// is still seen once. A press nobody read for longer than kPressLatchLife is
// dropped at the next read instead: a game that reads no input for a while
// (a scene without a pad, a long load) must not take a tap made then as a
// press of the moment it reads again. The window thread presses and lets go;
// any thread may read. Times are the caller's clock in nanoseconds, above 0.
// Six NTSC vsyncs (1001/60000 s each).
inline constexpr std::int64_t kPressLatchLife = 100'100'000;

template <std::size_t Count> class PressLatch {
public:
    void press(std::size_t index, std::int64_t now) {
        seen_[index].store(false, std::memory_order_relaxed);
        pressedAt_[index].store(now, std::memory_order_release);
    }

    bool read(std::size_t index, std::int64_t now) {
        std::int64_t pressedAt = pressedAt_[index].load(std::memory_order_acquire);
        if (pressedAt == 0) {
            return false;
        }
        if (now - pressedAt > kPressLatchLife) {
            // Only this press goes: a newer one the window thread has just
            // latched stays.
            pressedAt_[index].compare_exchange_strong(pressedAt, 0, std::memory_order_acq_rel);
            return false;
        }
        seen_[index].store(true, std::memory_order_release);
        return true;
    }

    // At each poll: the presses a query has seen are let go; those not yet
    // seen stay for the next reader.
    void releaseSeen() {
        for (std::size_t i = 0; i < Count; ++i) {
            if (seen_[i].exchange(false, std::memory_order_acq_rel)) {
                pressedAt_[i].store(0, std::memory_order_release);
            }
        }
    }

    void clear() {
        for (std::size_t i = 0; i < Count; ++i) {
            pressedAt_[i].store(0, std::memory_order_relaxed);
            seen_[i].store(false, std::memory_order_relaxed);
        }
    }

private:
    std::array<std::atomic<std::int64_t>, Count> pressedAt_{}; // 0: none latched
    std::array<std::atomic<bool>, Count> seen_{};
};

// Scales interleaved samples by the master volume (0..1).
void scaleSamples(std::int16_t* samples, std::size_t count, float volume);

// The samples of a 16-bit PCM WAV file: interleaved, with its channel count
// (1 or 2) and rate. False for anything else.
bool parseWav(const void* bytes, std::size_t size, std::vector<std::int16_t>& samples,
              int& channels, std::uint32_t& rate);

// The sounds the device mixes into its 48 kHz stereo frames.
class SoundMixer {
public:
    // The new sound's id (never 0); it does not play yet.
    std::uint32_t add(std::vector<std::int16_t> samples, int channels, std::uint32_t rate);
    void remove(std::uint32_t id);
    void clear();
    void play(std::uint32_t id);
    void stop(std::uint32_t id);
    bool playing(std::uint32_t id) const;
    void setPitch(std::uint32_t id, float pitch);
    void setVolume(std::uint32_t id, float volume);
    // Adds the playing sounds into frameCount interleaved stereo frames,
    // saturating; a sound that reaches its end stops.
    void mix(std::int16_t* frames, std::uint32_t frameCount);

private:
    struct Entry {
        std::vector<std::int16_t> samples;
        int channels = 1;
        std::uint32_t rate = 48000;
        float pitch = 1.0f;
        float volume = 1.0f;
        bool playing = false;
        std::uint64_t framesMade = 0; // output frames since play
        double position = 0;          // in source frames
    };
    mutable std::mutex lock_;
    std::unordered_map<std::uint32_t, Entry> sounds_;
    std::uint32_t next_ = 1;
};

// The open window, or null.
SDL_Window* sdlWindow();
// Its renderer, or null, and the number that changes whenever a window closes
// (what was made on an earlier renderer must not reach SDL again).
SDL_Renderer* sdlRenderer();
std::uint32_t rendererGeneration();

// Whether a window manager places the window (true off X): without one on
// an X server, a window goes only where its own requests put it, and asking
// for fullscreen changes nothing.
bool windowManagerRuns(SDL_Window* window);
// The keys held down on the X server's keyboard now, in our codes, whichever
// window has the focus. False when the window is not on an X server.
bool heldKeyboardKeys(SDL_Window* window, std::array<std::uint64_t, KeyCodeLimit / 64>& keys);

// F12's picture, taken by endFrame() before the frame is shown.
void takeKeyScreenshot();

// Rows of RGBA bytes into an 8-bit RGBA PNG file.
bool writePngFile(const char* path, const std::uint8_t* rgba, int width, int height);

// Where F12's pictures and Ctrl+F12's recordings go: the program's folder
// unless a test names another (an empty path returns to the program's).
void setKeyCaptureFolder(const std::filesystem::path& folder);
std::filesystem::path keyCaptureFolder();

// Ctrl+F12: starts a GIF recording of the window as "screenrec000.gif",
// "screenrec001.gif", ... (counted from 000 in each run), or finishes the
// one running.
void toggleGifRecording();
// Called by endFrame() on every frame before it is shown: a recording takes
// every sixth frame, ten pictures a second at the window's 60 Hz, each shown
// for 10 hundredths of a second.
void recordGifFrame();
// Finishes a running recording (the window closes).
void finishGifRecording();
inline constexpr unsigned kGifFrameInterval = 6;
inline constexpr unsigned kGifFrameDelay = 10;

// Colours of an RGBA picture as GIF palette indices: the exact colours while
// there are at most 256, else 8 levels of red and green and 4 of blue. The
// palette (RGB triples) is padded to 2^depth entries.
void gifQuantize(const std::uint8_t* rgba, std::size_t pixels, std::vector<std::uint8_t>& palette,
                 std::vector<std::uint8_t>& indices, unsigned& depth);
// GIF's LZW form of the indices with its code-size byte and sub-blocks.
void gifCompress(const std::vector<std::uint8_t>& indices, unsigned minCodeSize,
                 std::vector<std::uint8_t>& out);

// An animated GIF written frame by frame, one local palette a frame.
class GifWriter {
public:
    GifWriter() = default;
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;
    ~GifWriter();
    bool open(const std::filesystem::path& file, int width, int height);
    void addFrame(const Picture& picture, unsigned delayCentiseconds);
    // Writes the trailer; false when any write failed.
    bool close();
    bool isOpen() const { return file_ != nullptr; }
    unsigned frames() const { return frames_; }
    const std::filesystem::path& path() const { return path_; }

private:
    void write(const std::vector<std::uint8_t>& bytes);
    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
    int width_ = 0;
    int height_ = 0;
    unsigned frames_ = 0;
    bool failed_ = false;
};

} // namespace veskar2::media::detail
