#pragma once

// The in-game AI movie player: while the game plays one of its movies, the
// matching frame of movies/ai/<stream start sector>.mp4 is drawn over the
// game's picture. The MP4 is decoded on a thread of its own; each presented
// frame takes the decoded frame whose small luminance fingerprint best
// matches the game's picture, or none when none matches well enough. A thin
// black strip covers the bottom edge of every letterboxed game movie
// picture. updateAiMovie and stopAiMovie (veskar2/asset_steps.h) read the
// per-frame inputs from the game and run the steps below; everything here
// but the decoder thread belongs to the main thread.

#include "media/media.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veskar2 {

inline constexpr int fingerprintColumns = 48;
inline constexpr int fingerprintRows = 27;
inline constexpr std::size_t fingerprintBytes = fingerprintColumns * fingerprintRows;
using Fingerprint = std::array<std::uint8_t, fingerprintBytes>;

struct Frame {
    std::uint32_t index = 0;          // in decode order, from 0
    std::vector<std::uint8_t> pixels; // RGBA, rows from the top
    Fingerprint fingerprint{};
};

struct AiMoviePlayer {
    std::string path; // UTF-8
    std::thread decoder;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by the mutex.
    std::deque<std::shared_ptr<Frame>> queue;
    std::uint32_t target = 0; // the game's current movie picture
    bool stop = false;
    // Written by the decoder.
    std::atomic<std::int32_t> width{0};
    std::atomic<std::int32_t> height{0};
    std::atomic<bool> failed{false};
    std::atomic<std::uint32_t> decoded{0};
};

// What one presented frame brings: the "ai_movies" setting, the movie
// service's picture stamp (stream generation high, picture number low) and
// picture height, the stream's start sector and the presented picture.
struct AiMovieInputs {
    bool aiMoviesOn = false;
    std::uint64_t pictureStamp = 0;
    std::int32_t pictureHeight = 0;
    std::uint32_t streamStartSector = 0;
    const std::uint8_t* pixels = nullptr; // null: no picture presented
    int width = 0;
    int height = 0;
    media::Rect shown{};  // the part of the picture shown, in picture pixels
    media::Rect window{}; // where it was drawn, in window pixels
};

// The per-frame step with the inputs given.
void updateAiMovieWith(bool moviePlaying, const AiMovieInputs& inputs);
void blankMovieEdge(bool moviePlaying, const AiMovieInputs& inputs);
// The statistics line, then the player closed and the counts reset.
void finishAiMovie();

std::unique_ptr<AiMoviePlayer> openAiMoviePlayer(const std::string& utf8Path);
void closeAiMoviePlayer(std::unique_ptr<AiMoviePlayer>& player);
void decodeAiMovie(AiMoviePlayer& player);

void pictureFingerprint(const std::uint8_t* pixels, int width, int height, float x0, float y0,
                        float w, float h, std::uint8_t* out);
// The queued frame nearest the target that matches best, when its mean
// difference (in score) is within the limit.
std::shared_ptr<Frame> takeMatchingFrame(AiMoviePlayer& player, std::uint32_t target,
                                         const std::uint8_t* fingerprint, double& score,
                                         double limit);

// What the step has counted and drawn, for the tests and the statistics.
struct AiMovieState {
    bool open = false;
    std::uint32_t movieNumber = 0;
    std::int32_t idleFrames = 0;
    std::uint64_t drawn = 0;
    std::uint64_t notDrawn = 0;
    std::uint64_t noFrame = 0;
    std::uint64_t overLimit = 0;
    double overLimitSum = 0;
    double worstTaken = 0;
    std::int32_t attemptsSinceDraw = 1000;
    // What the latest step drew: the movie frame (source in texels) and the
    // black strips (source empty).
    struct Draw {
        bool strip;
        media::Rect source;
        media::Rect destination;
    };
    std::vector<Draw> draws;
};
AiMovieState aiMovieState();
// The open player, or null.
AiMoviePlayer* currentAiMoviePlayer();

} // namespace veskar2
