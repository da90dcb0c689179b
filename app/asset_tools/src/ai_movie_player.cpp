/*
 * Plays an upscaled movie file over the game's own movie picture, matching the two by content. A
 * decoder thread turns the file into RGBA frames with small brightness fingerprints and queues a
 * few around the picture number the main thread last asked for. Each update publishes that number,
 * fingerprints the presented picture, picks the nearest queued frame and draws it over the same
 * area. The player's mutex guards queue, target and stop; size, decoded count and failure are
 * atomics. The main thread's own record has no lock, so the update, finish and state calls belong
 * on one thread.
 */
#include "veskar2/ai_movie_player.h"

#include "veskar2/ai_movies.h"

#include "platform/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <system_error>

namespace veskar2 {
namespace fs = std::filesystem;

namespace {

// The main thread's record of the movie being followed.
struct PlayerState {
    std::unique_ptr<AiMoviePlayer> player;
    // A generation is the upper half of a 64-bit stamp and so fits in 32 bits; all bits set can
    // equal none, and the first movie always counts as new.
    std::uint64_t lastGeneration = ~0ull;
    // Index of the frame the texture holds, or -1 when the next match must be uploaded whatever
    // its index.
    std::int32_t lastUploaded = -1;
    media::Texture texture;
    // The counts and draws, as aiMovieState shows them.
    AiMovieState c;
};

PlayerState& state() {
    static PlayerState s;
    return s;
}

constexpr media::Color opaqueBlack{0, 0, 0, 255};

// Limits a sample place to 0..limit - 1, for columns as well as rows. The negated test also sends
// a NaN to 0, which would otherwise reach the cast to an integer.
float clampedRow(float value, int limit) {
    if (!(value > 0.0f)) {
        return 0.0f;
    }
    return std::min(value, static_cast<float>(limit - 1));
}

// The decoder's FFmpeg objects, released whatever way decoding ends.
struct Decoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    int stream = -1;
    std::uint32_t counter = 0;
    // Each of these calls accepts a null pointer, so an opening that stopped halfway needs no
    // special case.
    ~Decoder() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

// Takes every frame the decoder has ready; false when decoding must stop.
bool queueDecodedFrames(Decoder& decoder, AiMoviePlayer& player) {
    // Ends when the decoder wants more input or is drained, and both count as success. Emptying it
    // after each packet is what lets it accept the next one.
    while (avcodec_receive_frame(decoder.codec, decoder.frame) == 0) {
        AVFrame* picture = decoder.frame;
        const int width = picture->width;
        const int height = picture->height;
        // The context is reused while size and format stay the same and rebuilt when they change
        // in mid-stream. Source and target sizes are equal, so it changes the pixel format and not
        // the size.
        decoder.scaler = sws_getCachedContext(
            decoder.scaler, width, height, static_cast<AVPixelFormat>(picture->format), width,
            height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
        auto frame = std::make_shared<Frame>();
        frame->index = decoder.counter++;
        if (decoder.scaler == nullptr || width <= 0 || height <= 0) {
            av_frame_unref(picture);
            return false;
        }
        frame->pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             4);
        std::uint8_t* planes[4] = {frame->pixels.data(), nullptr, nullptr, nullptr};
        int strides[4] = {width * 4, 0, 0, 0};
        const int rows =
            sws_scale(decoder.scaler, picture->data, picture->linesize, 0, height, planes, strides);
        av_frame_unref(picture);
        if (rows != height) {
            return false;
        }
        // The whole frame is fingerprinted here, on the decoder thread, so the main thread has
        // just the presented picture to work out.
        pictureFingerprint(frame->pixels.data(), width, height, 0.0f, 0.0f,
                           static_cast<float>(width), static_cast<float>(height),
                           frame->fingerprint.data());
        player.width.store(width);
        player.height.store(height);
        std::unique_lock<std::mutex> hold(player.mutex);
        // Holds the decoder at most six frames ahead of the game, which bounds the memory the
        // queue takes. With target 100, frame 106 goes in and frame 107 waits until the target
        // reaches 101 or the player is stopped.
        player.wake.wait(hold, [&] { return player.stop || frame->index <= player.target + 6; });
        if (player.stop) {
            return false;
        }
        // A frame more than four behind the target could no longer be matched, so a late decoder
        // drops it and catches up: with target 100, frame 96 is kept and 95 is not. Adding to the
        // index instead of subtracting from the target keeps the unsigned sum from wrapping at the
        // start of a movie.
        if (frame->index + 4 >= player.target) {
            player.queue.push_back(std::move(frame));
        }
        // Counted only once it is in the queue: a reader that sees the count
        // finds the frame there.
        player.decoded.store(decoder.counter);
    }
    return true;
}

} // namespace

// Body of the decoder thread. Each opening step runs only if the one before succeeded, and every
// way out passes through the release of the FFmpeg objects.
void decodeAiMovie(AiMoviePlayer& player) {
    Decoder decoder;
    const AVCodec* codec = nullptr;
    bool opened =
        avformat_open_input(&decoder.format, player.path.c_str(), nullptr, nullptr) == 0 &&
        avformat_find_stream_info(decoder.format, nullptr) >= 0;
    if (opened) {
        decoder.stream = av_find_best_stream(decoder.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        opened = decoder.stream >= 0 && codec != nullptr;
    }
    if (opened) {
        decoder.codec = avcodec_alloc_context3(codec);
        opened = decoder.codec != nullptr &&
                 avcodec_parameters_to_context(
                     decoder.codec, decoder.format->streams[decoder.stream]->codecpar) >= 0;
    }
    if (opened) {
        // Has to be set before avcodec_open2, which creates the decoder's threads.
        decoder.codec->thread_count = 2;
        decoder.packet = av_packet_alloc();
        decoder.frame = av_frame_alloc();
        opened = decoder.packet != nullptr && decoder.frame != nullptr &&
                 avcodec_open2(decoder.codec, codec, nullptr) == 0;
    }
    if (opened) {
        for (;;) {
            if (av_read_frame(decoder.format, decoder.packet) < 0) {
                // A null packet switches the decoder to draining, so the frames it still holds
                // back for reordering come out at the end of the file.
                avcodec_send_packet(decoder.codec, nullptr);
                queueDecodedFrames(decoder, player);
                break;
            }
            const bool ours = decoder.packet->stream_index == decoder.stream;
            // Packets of other streams are skipped, and one the decoder refuses does not end the
            // movie. The packet is released in every case, as each read hands over a new
            // reference.
            const bool accepted = ours && avcodec_send_packet(decoder.codec, decoder.packet) >= 0;
            av_packet_unref(decoder.packet);
            if (accepted && !queueDecodedFrames(decoder, player)) {
                break;
            }
        }
    }
    // A file that breaks off after some frames is not a failure: those frames stay usable, and the
    // main thread then merely finds no match for later pictures.
    if (player.decoded.load() == 0) {
        player.failed.store(true);
    }
}

std::unique_ptr<AiMoviePlayer> openAiMoviePlayer(const std::string& utf8Path) {
    auto player = std::make_unique<AiMoviePlayer>();
    player->path = utf8Path;
    // The thread keeps this plain pointer. It stays valid while the unique_ptr is moved about, but
    // the object must not be destroyed before the thread is joined, which closeAiMoviePlayer does.
    AiMoviePlayer* raw = player.get();
    player->decoder = std::thread([raw] { decodeAiMovie(*raw); });
    return player;
}

void closeAiMoviePlayer(std::unique_ptr<AiMoviePlayer>& player) {
    if (!player) {
        return;
    }
    {
        // Set under the mutex so that the decoder cannot test the flag, miss the notification and
        // then sleep for good. The join can still last as long as opening the file or decoding the
        // next frame takes, since stop is looked at just before a frame is queued.
        const std::lock_guard<std::mutex> hold(player->mutex);
        player->stop = true;
    }
    player->wake.notify_all();
    if (player->decoder.joinable()) {
        player->decoder.join();
    }
    player.reset();
}

// Reduces the given area of a tightly packed RGBA picture to one mean brightness per grid cell.
// The grid is the same for any picture size, which makes an upscaled frame comparable with the
// game's picture. Width and height must be at least 1.
void pictureFingerprint(const std::uint8_t* pixels, int width, int height, float x0, float y0,
                        float w, float h, std::uint8_t* out) {
    const float cw = w / static_cast<float>(fingerprintColumns);
    const float ch = h / static_cast<float>(fingerprintRows);
    // The sample places, each worked out once: 6 per cell across and down.
    std::array<std::uint32_t, fingerprintColumns * 6> columns;
    for (int c = 0; c < fingerprintColumns; ++c) {
        for (int b = 0; b < 6; ++b) {
            // Samples lie at the middle of sixths of a cell: with cells 12 pixels wide, the first
            // cell is read at 1, 3, 5, 7, 9 and 11, and the second starts at 13. The stored values
            // are byte offsets, hence the factor 4.
            const float fx =
                ((static_cast<float>(b) + 0.5f) / 6.0f + static_cast<float>(c)) * cw + x0;
            columns[c * 6 + b] = static_cast<std::uint32_t>(clampedRow(fx, width)) * 4;
        }
    }
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    for (int r = 0; r < fingerprintRows; ++r) {
        const std::uint8_t* rows[6];
        for (int a = 0; a < 6; ++a) {
            const float fy =
                ((static_cast<float>(a) + 0.5f) / 6.0f + static_cast<float>(r)) * ch + y0;
            rows[a] = pixels + static_cast<std::size_t>(clampedRow(fy, height)) * stride;
        }
        for (int c = 0; c < fingerprintColumns; ++c) {
            const std::uint32_t* cell = &columns[c * 6];
            unsigned sum = 0;
            for (const std::uint8_t* row : rows) {
                for (int b = 0; b < 6; ++b) {
                    const std::uint8_t* p = row + cell[b];
                    // The weights add up to 256, so a sample stays within 0..255 and the mean of
                    // the 36 samples fits a byte.
                    sum += (77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8;
                }
            }
            out[r * fingerprintColumns + c] = static_cast<std::uint8_t>(sum / 36);
        }
    }
}

// Looks at frames from four before to two after the target, as the picture number and the file's
// frame count may be slightly apart. The score is set even when nothing is returned: it stays 1e9
// if no frame was in range, and otherwise tells how far the best one was off.
std::shared_ptr<Frame> takeMatchingFrame(AiMoviePlayer& player, std::uint32_t target,
                                         const std::uint8_t* fingerprint, double& score,
                                         double limit) {
    score = 1e9;
    double best = 1e9;
    std::shared_ptr<Frame> chosen;
    const std::lock_guard<std::mutex> hold(player.mutex);
    for (const std::shared_ptr<Frame>& frame : player.queue) {
        const std::uint32_t i = frame->index;
        if (i + 4 < target || i > target + 2) {
            continue;
        }
        unsigned long total = 0;
        for (std::size_t k = 0; k < fingerprintBytes; ++k) {
            total += static_cast<unsigned>(std::abs(frame->fingerprint[k] - fingerprint[k]));
        }
        const double d = static_cast<double>(total) / static_cast<double>(fingerprintBytes);
        // Distance from the target costs a quarter point per frame, which settles near ties in
        // still scenes. With target 100, frame 100 at difference 5.0 beats frame 98 at 4.6, whose
        // rank is 5.1. The limit is compared with the plain difference, not with this rank.
        const double rank =
            d + 0.25 * std::fabs(static_cast<double>(i) - static_cast<double>(target));
        if (rank < best) {
            best = rank;
            score = d;
            chosen = frame;
        }
    }
    return limit >= score ? chosen : nullptr;
}

namespace {

// A movie picture of fewer lines than the screen is letterboxed only when
// the game shows it line for line, centred between black bars; a game may
// as well enlarge it over the whole screen, where the strip would cut a
// band through the picture. The bars are looked at next to the picture
// only, four lines each, as text further out in them (subtitles) is no
// sign of the picture's size; the two lines at the edge are left out, as
// the upscale, FXAA and sharpening spread the picture into them.
bool shownBetweenBlackBars(const AiMovieInputs& in, std::int32_t lines, float f) {
    constexpr int darkest = 32;
    constexpr int step = 4;
    const float bar = (448.0f - static_cast<float>(lines)) * 0.5f;
    const std::size_t stride = static_cast<std::size_t>(in.width) * 4;
    // Lines [from, to) of 448, as rows of the picture.
    const auto dark = [&](float from, float to) {
        const int first = std::clamp(static_cast<int>(std::floor(from * f)), 0, in.height);
        const int end = std::clamp(static_cast<int>(std::ceil(to * f)), 0, in.height);
        for (int y = first; y < end; ++y) {
            const std::uint8_t* row = in.pixels + stride * static_cast<std::size_t>(y);
            for (int x = 0; x < in.width; x += step) {
                const std::uint8_t* px = row + static_cast<std::size_t>(x) * 4;
                if (px[0] > darkest || px[1] > darkest || px[2] > darkest) {
                    return false;
                }
            }
        }
        return true;
    };
    return dark(bar - 6.0f, bar - 2.0f) && dark(448.0f - bar + 2.0f, 448.0f - bar + 6.0f);
}

} // namespace

void blankMovieEdge(bool moviePlaying, const AiMovieInputs& in) {
    const std::int32_t p = in.pictureHeight;
    // Bars of at least four lines are needed; with less there is too little black to judge by.
    if (!moviePlaying || p <= 0 || p + 8 > 448) {
        return;
    }
    if (in.pixels == nullptr || in.width <= 0 || in.height <= 0 || !(in.shown.height > 0.0f)) {
        return;
    }
    const float f = static_cast<float>(in.height) / 448.0f;
    if (!shownBetweenBlackBars(in, p, f)) {
        return;
    }
    // Lower edge of the picture in rows: 384 lines in a picture 896 rows high give 416 * 2 = 832,
    // and the strip covers rows 828 to 834, cut to the part that is shown.
    const float edge = (static_cast<float>(p) + 448.0f) * 0.5f * f;
    const float top = std::max(in.shown.y, edge - 2.0f * f);
    const float bottom = std::min(in.shown.y + in.shown.height, edge + f);
    if (top >= bottom) {
        return;
    }
    const float scale = in.window.height / in.shown.height;
    const media::Rect strip{in.window.x, in.window.y + (top - in.shown.y) * scale, in.window.width,
                            (bottom - top) * scale};
    media::fillRect(strip, opaqueBlack);
    state().c.draws.push_back({true, {}, strip});
}

void finishAiMovie() {
    PlayerState& s = state();
    if (!s.player) {
        return;
    }
    // Written before the player is closed, because the decoded count is read from it.
    std::ostringstream line;
    line << s.c.movieNumber << ".mp4 ended: " << s.c.drawn << " of " << (s.c.drawn + s.c.notDrawn)
         << " presented frames drawn upscaled (" << s.player->decoded.load()
         << " decoded, worst match taken " << s.c.worstTaken << "; missed: " << s.c.noFrame
         << " with no frame at hand, " << s.c.overLimit << " over the limit, mean "
         << (s.c.overLimit == 0 ? 0.0 : s.c.overLimitSum / static_cast<double>(s.c.overLimit))
         << ")\n";
    log::put(log::blocks::aiMovies, line.str());
    log::flush(log::Stream::out);
    closeAiMoviePlayer(s.player);
    s.c.drawn = 0;
    s.c.notDrawn = 0;
    s.c.noFrame = 0;
    s.c.overLimit = 0;
    s.c.overLimitSum = 0;
    s.c.worstTaken = 0;
    // Any value from 15 up makes the next movie start with the strict match limit.
    s.c.attemptsSinceDraw = 1000;
    // The texture outlives the player, so without this the next movie's frame of the same index
    // would pass for already uploaded.
    s.lastUploaded = -1;
}

void updateAiMovieWith(bool moviePlaying, const AiMovieInputs& in) {
    PlayerState& s = state();
    s.c.draws.clear();
    // Comes before the setting is checked, so the edge is blanked with the upscaled movies turned
    // off as well.
    blankMovieEdge(moviePlaying, in);
    if (!in.aiMoviesOn) {
        return;
    }
    const std::uint64_t generation = in.pictureStamp >> 32;
    const std::uint32_t t = static_cast<std::uint32_t>(in.pictureStamp);
    if (!moviePlaying) {
        if (s.player) {
            ++s.c.idleFrames;
        }
        // A short gap in playback keeps the player open; the 31st idle update in a row closes it.
        if (s.c.idleFrames > 30) {
            finishAiMovie();
        }
        return;
    }
    s.c.idleFrames = 0;
    if (generation != s.lastGeneration) {
        finishAiMovie();
        // Remembered even if no file is found, so the folder is searched once per movie and not on
        // every update.
        s.lastGeneration = generation;
        s.c.movieNumber = in.streamStartSector;
        const fs::path path = aiMoviesFolder() / (std::to_string(s.c.movieNumber) + ".mp4");
        std::error_code ec;
        if (fs::is_regular_file(path, ec) && aiMovieRecipeCurrent()) {
            std::unique_ptr<AiMoviePlayer> opened = openAiMoviePlayer(path.string());
            closeAiMoviePlayer(s.player);
            s.player = std::move(opened);
            log::put(log::blocks::aiMovies, std::to_string(s.c.movieNumber) + ".mp4 opened\n");
            log::flush(log::Stream::out);
        }
    }
    if (!s.player || s.player->failed.load()) {
        return;
    }
    AiMoviePlayer& player = *s.player;
    {
        const std::lock_guard<std::mutex> hold(player.mutex);
        player.target = t;
        // Frames are queued in rising index order, so it is enough to look at the front.
        while (!player.queue.empty() && player.queue.front()->index + 4 < t) {
            player.queue.pop_front();
        }
    }
    // The raised target may let the waiting decoder queue more frames.
    player.wake.notify_all();

    const int w = player.width.load();
    const int h = player.height.load();
    if (in.pixels == nullptr || in.width <= 0 || in.height <= 0 || w <= 0 || h <= 0) {
        ++s.c.notDrawn;
        ++s.c.noFrame;
        return;
    }
    const float fw = static_cast<float>(in.width);
    const float fh = static_cast<float>(in.height);
    // The file has twice the movie's lines, so half its height is the band the game fills. A
    // height of 768 gives 384 lines; in a picture of 896 rows that is a band of 768 rows starting
    // at row 64.
    const float band = std::min(static_cast<float>(h) * 0.5f, 448.0f) * (fh / 448.0f);
    const float bandTop = (fh - band) * 0.5f;
    Fingerprint fingerprint;
    pictureFingerprint(in.pixels, in.width, in.height, 0.0f, bandTop, fw, band, fingerprint.data());
    // Just after a drawn frame, the next 15 attempts may differ more, which avoids flicker between
    // the upscaled and the game's picture. Before the first match, or after a longer gap, the
    // stricter limit applies.
    const double limit = s.c.drawn > 0 && s.c.attemptsSinceDraw < 15 ? 40.0 : 24.0;
    double score = 0;
    const std::shared_ptr<Frame> frame =
        takeMatchingFrame(player, t, fingerprint.data(), score, limit);
    ++s.c.attemptsSinceDraw;
    if (!frame) {
        ++s.c.notDrawn;
        if (score > 1e8) {
            ++s.c.noFrame;
        } else {
            ++s.c.overLimit;
            s.c.overLimitSum += score;
        }
        return;
    }
    ++s.c.drawn;
    s.c.attemptsSinceDraw = 0;
    s.c.worstTaken = std::max(s.c.worstTaken, score);
    if (!s.texture.valid() || s.texture.width() != w || s.texture.height() != h) {
        s.texture.destroy();
        if (s.texture.create(w, h)) {
            s.texture.fill(opaqueBlack);
        }
        s.lastUploaded = -1;
    }
    // A repeated picture needs no new upload. The size test matters because the decoder publishes
    // a new size before the frame of that size is queued, while older frames are still at hand;
    // the texture must not read past their pixels.
    if (static_cast<std::int64_t>(frame->index) != s.lastUploaded &&
        frame->pixels.size() == static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
        s.texture.update(frame->pixels.data());
        s.lastUploaded = static_cast<std::int32_t>(frame->index);
    }
    const media::Rect& shown = in.shown;
    const media::Rect& window = in.window;
    const float top = std::max(shown.y, bandTop);
    const float bottom = std::min(shown.y + shown.height, bandTop + band);
    if (top >= bottom || !(shown.width > 0.0f) || !(shown.height > 0.0f)) {
        return;
    }
    const float kx = window.width / shown.width;
    const float ky = window.height / shown.height;
    // Height is cut to the shown rows and the source is cut to match, while the width spans the
    // whole picture and may reach past the window. With the band above, shown rows 100 to 800 and
    // a window 1050 high, source rows 36 to 736 fill the window at scale 1.5.
    const media::Rect destination{window.x - shown.x * kx, window.y + (top - shown.y) * ky, fw * kx,
                                  (bottom - top) * ky};
    const media::Rect source{0.0f, (top - bandTop) / band * static_cast<float>(h),
                             static_cast<float>(w), (bottom - top) / band * static_cast<float>(h)};
    s.texture.draw(source, destination);
    s.c.draws.push_back({false, source, destination});
    // The frame just drawn covers the first strip, so it is put on again.
    blankMovieEdge(moviePlaying, in);
}

AiMovieState aiMovieState() {
    AiMovieState out = state().c;
    out.open = state().player != nullptr;
    return out;
}

// The pointer is borrowed: it is null with no movie open and dangles once the player is closed.
AiMoviePlayer* currentAiMoviePlayer() {
    return state().player.get();
}

} // namespace veskar2
