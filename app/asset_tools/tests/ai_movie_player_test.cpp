// The in-game AI movie player with the per-frame inputs filled by the test:
// the fingerprint against a model of its own, the choice of frame, the
// limits and counts of a movie, and frames of the maker's own MP4 fed back
// as presented pictures. No window: nothing is shown, the draws are read
// back from the player's record.
#include "ai_movie_test_support.h"
#include "asset_test_support.h"
#include "temp_folder.h"
#include "veskar2/ai_movie_player.h"
#include "veskar2/ai_movies.h"
#include "veskar2/tool_steps.h"

#include "platform/program_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace veskar2;

// The fingerprint as the rule reads: 48 x 27 cells of 6 x 6 samples, each
// sample's place in single-precision float, truncated and clamped.
std::vector<std::uint8_t> modelFingerprint(const std::vector<std::uint8_t>& rgba, int width,
                                           int height, float x0, float y0, float w, float h) {
    // One byte per cell: 48 x 27 = 1296.
    std::vector<std::uint8_t> out(1296);
    const float cellW = w / 48;
    const float cellH = h / 27;
    // All rows share the same 288 sample columns, so they are worked out once.
    std::vector<int> columns(48 * 6);
    for (int c = 0; c < 48; ++c) {
        for (int b = 0; b < 6; ++b) {
            // Samples sit in the middle of six equal parts of a cell. For a width of 640 a cell is
            // 13.33 wide, so the first sample is at 0.0833 * 13.33 = 1.11, column 1, and the last
            // at 47.9167 * 13.33 = 638.9, column 638. Keep the order of the operations: another
            // order can round differently and put a sample on the next pixel.
            const float place = ((float(b) + 0.5f) / 6 + float(c)) * cellW + x0;
            // The rectangle may reach past the picture. With x0 = -10 and a width of 130 on 100
            // columns, the first place is -9.77 and becomes column 0, the last is 119.77 and
            // becomes 99.
            columns[c * 6 + b] = std::clamp(int(place), 0, width - 1);
        }
    }
    for (int r = 0; r < 27; ++r) {
        int rows[6];
        for (int a = 0; a < 6; ++a) {
            const float place = ((float(a) + 0.5f) / 6 + float(r)) * cellH + y0;
            rows[a] = std::clamp(int(place), 0, height - 1);
        }
        for (int c = 0; c < 48; ++c) {
            int sum = 0;
            for (int row : rows) {
                for (int b = 0; b < 6; ++b) {
                    const std::uint8_t* p =
                        &rgba[(std::size_t(row) * width + columns[c * 6 + b]) * 4];
                    // The weights add up to 256, so a grey pixel of level g gives exactly g and
                    // white gives 255. The division is done per sample, before adding; dividing
                    // the total instead would lose less and give other values. Alpha has no part
                    // in it.
                    sum += (77 * p[0] + 150 * p[1] + 29 * p[2]) / 256;
                }
            }
            // 36 samples of at most 255 add up to 9180, and the average fits a byte again.
            out[r * 48 + c] = std::uint8_t(sum / 36);
        }
    }
    return out;
}

TEST(AiMovieFingerprint, AgreesWithAModelOfItsOwn) {
    // A fixed seed gives the same pictures on every run, so a failure can be repeated.
    std::mt19937 random(79);
    struct Case {
        int width, height;
        float x0, y0, w, h;
    };
    // Besides whole pictures there are bands, one starting on half a row, a rectangle reaching
    // past all four edges, a picture smaller than the 48 x 27 grid, where samples share pixels,
    // and one with a fractional left edge and width.
    const std::vector<Case> cases = {
        {640, 448, 0, 0, 640, 448},         {1280, 896, 0, 0, 1280, 896},
        {640, 448, 0, 16, 640, 416},        {640, 448, 0, 111.5f, 640, 225},
        {100, 60, -10, -5, 130, 80},        {7, 5, 0, 0, 7, 5},
        {640, 448, 3.25f, 0, 200.75f, 448},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " +
                     std::to_string(c.y0));
        std::vector<std::uint8_t> rgba(std::size_t(c.width) * c.height * 4);
        for (auto& v : rgba) {
            // Noise makes neighbouring pixels differ, so a sample that is off by one row or column
            // is likely to change a cell's average.
            v = std::uint8_t(random());
        }
        Fingerprint got;
        pictureFingerprint(rgba.data(), c.width, c.height, c.x0, c.y0, c.w, c.h, got.data());
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()),
                  modelFingerprint(rgba, c.width, c.height, c.x0, c.y0, c.w, c.h));
    }
}

// A queue entry with just the two fields that matching needs here; no picture is attached.
std::shared_ptr<Frame> frameAt(std::uint32_t index, const Fingerprint& fingerprint) {
    auto frame = std::make_shared<Frame>();
    frame->index = index;
    frame->fingerprint = fingerprint;
    return frame;
}

// Candidates run from 4 frames behind the presented picture to 2 ahead. The score is the average
// difference per fingerprint cell, and a frame is handed out only if that is within the limit.
TEST(AiMovieMatch, TakesTheNearestGoodFrameWithinTheLimit) {
    Fingerprint game;
    game.fill(100);
    Fingerprint ten;
    ten.fill(110);
    Fingerprint tenPointSix; // 13738 / 1296 = 10.6003
    tenPointSix.fill(110);
    // 778 cells differ from the game's 100 by 11 and the other 518 by 10: 8558 + 5180 = 13738.
    std::fill(tenPointSix.begin(), tenPointSix.begin() + 778, 111);
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, const Fingerprint*>> queue;
        double limit;
        int chosen; // -1: none
        double score;
    };
    const std::uint32_t t = 50;
    // A refused frame still reports its score, here 10 against a limit of 9.5. With no candidate
    // at all the score is 1e9, so a caller can tell "too different" from "nothing there".
    const std::vector<Case> cases = {
        {"3 behind at 10 beats 1 ahead at 10.6",
         {{t - 3, &ten}, {t + 1, &tenPointSix}},
         24,
         t - 3,
         10},
        {"over the limit", {{t - 3, &ten}, {t + 1, &tenPointSix}}, 9.5, -1, 10},
        {"5 behind and 3 ahead are never candidates",
         {{t - 5, &game}, {t + 3, &game}},
         24,
         -1,
         1e9},
        {"4 behind and 2 ahead are", {{t - 4, &ten}, {t + 2, &game}}, 24, t + 2, 0},
        {"the earlier of two equal ranks", {{t - 1, &game}, {t + 1, &game}}, 24, t - 1, 0},
        {"nothing queued", {}, 24, -1, 1e9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No decoder runs for this player. The queue is filled by hand and no other thread touches
        // it, so no lock is taken.
        AiMoviePlayer player;
        for (const auto& [index, fingerprint] : c.queue) {
            player.queue.push_back(frameAt(index, *fingerprint));
        }
        // A value that no case expects, so a score the call failed to write would show.
        double score = -1;
        const std::shared_ptr<Frame> frame =
            takeMatchingFrame(player, t, game.data(), score, c.limit);
        EXPECT_EQ(frame ? int(frame->index) : -1, c.chosen);
        // Exact comparison is fine: the expected averages are whole numbers, which a double holds
        // exactly.
        EXPECT_EQ(score, c.score);
    }
}

// A decoder that starts before the main thread has set a target still
// follows the movie from its first frame.
TEST(AiMovieDecoder, StartsAtTheMoviesFirstFrame) {
    vxtest::TempFolder folder;
    const fs::path movie = folder.path() / "gray.mp4";
    int code = -1;
    vxtest::commandOutput("ffmpeg -v quiet -f lavfi -i color=c=gray:size=64x64:rate=30 -frames:v "
                          "20 -threads 1 -c:v libx264 -pix_fmt yuv420p '" +
                              movie.string() + "'",
                          &code);
    ASSERT_EQ(code, 0);
    // Storage that is not zero before the player is made in it.
    alignas(AiMoviePlayer) unsigned char storage[sizeof(AiMoviePlayer)];
    // A member without an initial value would read as 0xFF bytes here instead of a zero that
    // happens to be right.
    std::memset(storage, 0xFF, sizeof storage);
    AiMoviePlayer* player = new (storage) AiMoviePlayer;
    player->path = movie.string();
    // Nothing sets a target frame for the decoder, which is the situation under test.
    std::thread decoder([player] { decodeAiMovie(*player); });
    vxtest::waitFor([&] { return player->decoded.load() >= 7; });
    // Gives a decoder that does not pause time to go on and queue more, so that the comparison
    // below would catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::uint32_t> queued;
    {
        // The decoder thread adds to the queue under this mutex. The stop flag is set under it as
        // well, so the decoder cannot check the flag, miss the change and then sleep through the
        // wake-up.
        const std::lock_guard<std::mutex> hold(player->mutex);
        for (const auto& frame : player->queue) {
            queued.push_back(frame->index);
        }
        player->stop = true;
    }
    player->wake.notify_all();
    // The thread works on the player in `storage`, so it must have ended before the destructor
    // runs below.
    decoder.join();
    // Seven of the 20 frames: the decoder began at frame 0 and then paused instead of reading on
    // to the end.
    EXPECT_EQ(queued, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(player->width.load(), 64);
    // An object made by placement new is not destroyed with its storage, so the destructor is
    // called by hand.
    player->~AiMoviePlayer();
}

// Runs the per-frame step as the game would.
class MovieFeed {
public:
    // By default the whole picture is shown in a window of twice its size, so one of 448 rows
    // covers two window rows. A picture height of 448 lines leaves nothing for the strip to cover.
    explicit MovieFeed(int width = 640, int height = 448)
        : picture_(std::size_t(width) * height * 4) {
        in_.aiMoviesOn = true;
        in_.width = width;
        in_.height = height;
        in_.shown = {0, 0, float(width), float(height)};
        in_.window = {0, 0, float(width * 2), float(height * 2)};
        in_.pixels = picture_.data();
        in_.pictureHeight = 448;
    }
    // With equal channels, each fingerprint cell comes out as exactly `level`, so the difference
    // between two greys is also their match score.
    void gray(int level) {
        for (std::size_t i = 0; i < picture_.size(); i += 4) {
            picture_[i] = picture_[i + 1] = picture_[i + 2] = std::uint8_t(level);
            picture_[i + 3] = 255;
        }
    }
    // Rows [from, to) of the picture in one grey.
    void grayRows(int from, int to, int level) {
        const std::size_t row = std::size_t(in_.width) * 4;
        for (std::size_t i = row * std::size_t(from); i < row * std::size_t(to); i += 4) {
            picture_[i] = picture_[i + 1] = picture_[i + 2] = std::uint8_t(level);
            picture_[i + 3] = 255;
        }
    }
    // Starts again with a black picture shown whole. The window rectangle is left as it was, so a
    // caller that needs another sets it afterwards.
    void resize(int width, int height) {
        // The vector may move its storage here, which is why `in_.pixels` is set again below.
        picture_.assign(std::size_t(width) * height * 4, 0);
        in_.width = width;
        in_.height = height;
        in_.shown = {0, 0, float(width), float(height)};
        in_.pixels = picture_.data();
    }
    std::uint8_t* pixels() { return picture_.data(); }
    // Copies as many bytes as the feed's own picture has, so `rgba` must hold at least that many.
    void picture(const std::uint8_t* rgba) { std::memcpy(picture_.data(), rgba, picture_.size()); }
    void newStream(std::uint32_t sector) {
        // Every stream of the process is a new one, across feeds too.
        static std::uint64_t generations = 100;
        // The player treats a stream as new by this number and not by its sector, so a movie can
        // be played again from the same sector.
        generation_ = ++generations;
        in_.streamStartSector = sector;
    }
    // One presented frame of picture t; waits first for the decoder to be
    // ahead of it (when a movie is open and not at its end).
    void step(std::uint32_t t, bool playing = true, std::uint32_t frames = 0) {
        if (AiMoviePlayer* player = currentAiMoviePlayer(); player != nullptr && frames > 0) {
            // (the player of an earlier step; a new stream opens its own below)
            const std::uint32_t wanted = std::min(t + 3, frames);
            // A failed decoder ends the wait too, as its count would not rise any more.
            vxtest::waitFor(
                [&] { return player->decoded.load() >= wanted || player->failed.load(); });
        }
        // The stream's number is in the upper 32 bits and the picture's place in the stream in the
        // lower ones. A feed that had no `newStream` sends 0 as its stream.
        in_.pictureStamp = generation_ << 32 | t;
        updateAiMovieWith(playing, in_);
    }
    AiMovieInputs in_;

private:
    std::vector<std::uint8_t> picture_;
    std::uint64_t generation_ = 0;
};

// Gives each test an empty movies folder with a current recipe, without which the player opens
// nothing.
class AiMoviePlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        fs::remove_all(exeFolder() / "movies", ec);
        fs::create_directories(aiMoviesFolder());
        vxtest::writeFile(aiMoviesFolder() / "recipe.txt", std::string(aiMovieRecipeLine) + "\r\n");
    }
    void TearDown() override {
        // The open movie is closed, and its decoder with it, before the files go. The player is
        // shared by the whole process, so a movie left open would carry over into the next test.
        finishAiMovie();
        std::error_code ec;
        fs::remove_all(exeFolder() / "movies", ec);
    }
    // A movie of one grey; its frames' fingerprint value.
    static int grayMovie(std::uint32_t sector, int frames) {
        int code = -1;
        // The command has no `-y`, so a sector should be used once per test; that is why the cases
        // below count up from 900. The encoder and the way back to RGB may shift the grey a
        // little, so tests read the level with `frameLevel`.
        vxtest::commandOutput(
            "ffmpeg -v quiet -f lavfi -i color=c=0x707070:size=64x64:rate=30 "
            "-frames:v " +
                std::to_string(frames) + " -threads 1 -c:v libx264 -pix_fmt yuv420p '" +
                (aiMoviesFolder() / (std::to_string(sector) + ".mp4")).string() + "'",
            &code);
        EXPECT_EQ(code, 0);
        return 0;
    }
    // The level the decoder really gave, taken from the first cell of the first queued frame. The
    // frames are one flat grey, so one cell speaks for all of them. It returns -1 if no frame is
    // queued.
    static int frameLevel() {
        AiMoviePlayer* player = currentAiMoviePlayer();
        if (player == nullptr) {
            ADD_FAILURE() << "no movie open";
            return -1;
        }
        // The decoder thread may be adding frames at this moment.
        const std::lock_guard<std::mutex> hold(player->mutex);
        return player->queue.empty() ? -1 : player->queue.front()->fingerprint[0];
    }
};

TEST_F(AiMoviePlayerTest, TheLimitIsLooserAfterADrawnFrameUntil15MissesInARow) {
    grayMovie(500, 40);
    MovieFeed feed;
    feed.newStream(500);
    testing::internal::CaptureStdout();
    // Opened on a frame with no picture (no frame at hand), then one far off.
    feed.in_.pixels = nullptr;
    feed.step(0, true, 40);
    feed.in_.pixels = feed.pixels();
    feed.gray(0);
    // Black differs from the movie by the whole of `level`, which the check below requires to be
    // at least 60. It is the first miss over the limit.
    feed.step(0, true, 40);
    const int level = frameLevel();
    // Keeps that first picture over the looser limit of 40 too, and also catches the -1 of an
    // empty queue.
    ASSERT_GE(level, 60);
    std::uint32_t t = 1;
    struct Step {
        int difference;
        int times;
        std::uint64_t drawn;
        std::uint64_t overLimit;
    };
    // Counts after each run of frames.
    const std::vector<Step> steps = {
        {30, 1, 0, 2},   // the limit starts at 24
        {10, 1, 1, 2},   // drawn
        {30, 2, 3, 2},   // now 40
        {50, 15, 3, 17}, // 15 misses in a row ...
        {30, 1, 3, 18},  // ... bring back 24
        {20, 1, 4, 18},
    };
    for (const Step& s : steps) {
        feed.gray(level + s.difference);
        for (int i = 0; i < s.times; ++i) {
            // `t` goes on through all the runs, so the frames wanted stay ahead of those already
            // taken.
            feed.step(t++, true, 40);
        }
        const AiMovieState state = aiMovieState();
        EXPECT_EQ(state.drawn, s.drawn) << s.difference;
        EXPECT_EQ(state.overLimit, s.overLimit) << s.difference;
    }
    const AiMovieState state = aiMovieState();
    // The largest score that was still drawn; refused frames are not part of it.
    EXPECT_EQ(state.worstTaken, 30);
    // The sum covers all 18 refused frames: the black picture with `level`, one of 30, fifteen of
    // 50 and another 30.
    EXPECT_EQ(state.overLimitSum, 30 + 50 * 15 + 30 + level);
    // The closing line is printed here, so it has to come before the captured output is fetched.
    finishAiMovie();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ai-movies] 500.mp4 opened\n"), std::string::npos) << out;
    char line[256];
    // `t` was 1 after two steps at 0 and then rose by 21, so 23 frames were presented: 4 drawn, 18
    // over the limit and 1 without a frame.
    std::snprintf(line, sizeof line,
                  "[ai-movies] 500.mp4 ended: 4 of %u presented frames drawn upscaled (",
                  unsigned(t + 1));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find(" decoded, worst match taken 30; missed: 1 with no frame at hand, 18 over "
                       "the limit, mean "),
              std::string::npos)
        << out;
}

TEST_F(AiMoviePlayerTest, AMovieEndsAfter31IdleFramesOrAtANewStream) {
    grayMovie(700, 12);
    MovieFeed feed;
    testing::internal::CaptureStdout();
    feed.newStream(700);
    feed.step(0, true, 12);
    ASSERT_TRUE(aiMovieState().open);
    // Thirty idle frames are the most a movie survives. The step after the loop is the 31st and
    // closes it.
    for (int i = 0; i < 30; ++i) {
        feed.step(0, false);
    }
    EXPECT_TRUE(aiMovieState().open);
    feed.step(0, false);
    EXPECT_FALSE(aiMovieState().open);
    // The same stream does not open the file again ...
    feed.step(1, true);
    EXPECT_FALSE(aiMovieState().open);
    // ... a new one with the same sector does.
    feed.newStream(700);
    feed.step(0, true, 12);
    EXPECT_TRUE(aiMovieState().open);
    // Another stream while the movie is still open: the old one ends and the new one opens within
    // the same step.
    feed.newStream(700);
    feed.step(0, true, 12);
    EXPECT_TRUE(aiMovieState().open);
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t opened = 0;
    std::size_t ended = 0;
    for (std::size_t at = 0; (at = out.find("700.mp4 opened", at)) != std::string::npos; ++at) {
        ++opened;
    }
    for (std::size_t at = 0; (at = out.find("700.mp4 ended", at)) != std::string::npos; ++at) {
        ++ended;
    }
    // Three openings but two endings, since the third movie is still open when the output is
    // fetched; `TearDown` closes it.
    EXPECT_EQ(opened, 3u) << out;
    EXPECT_EQ(ended, 2u) << out;
}

// `run` drives a feed of its own; `check` sees the state right after it and what was printed until
// then. The strip cases turn the AI movies off, which shows that the strip does not depend on
// them.
TEST_F(AiMoviePlayerTest, WhatIsDrawnAndCounted) {
    struct Case {
        const char* what;
        std::function<void(MovieFeed&)> run;
        std::function<void(const AiMovieState&, const std::string& out)> check;
    };
    const std::vector<Case> cases = {
        {"a 448-line game picture gets no strip",
         [](MovieFeed& f) {
             f.in_.pictureHeight = 448;
             f.in_.aiMoviesOn = false;
             f.step(0);
         },
         [](const AiMovieState& s, const std::string&) { EXPECT_TRUE(s.draws.empty()); }},
        {"a 440-line one does",
         [](MovieFeed& f) {
             f.in_.pictureHeight = 440;
             f.in_.aiMoviesOn = false;
             f.step(0);
         },
         [](const AiMovieState& s, const std::string&) {
             ASSERT_EQ(s.draws.size(), 1u);
             EXPECT_TRUE(s.draws[0].strip);
             const media::Rect r = s.draws[0].destination;
             EXPECT_EQ(r.x, 0);
             EXPECT_EQ(r.y, 884);
             EXPECT_EQ(r.width, 1280);
             EXPECT_EQ(r.height, 6);
         }},
        {"a 112-line one enlarged over the whole screen gets none",
         [](MovieFeed& f) {
             // The window's picture of a 4:3 movie in a 1280 x 720 window.
             f.resize(960, 720);
             // A 4:3 picture 720 high is 960 wide, which leaves (1280 - 960) / 2 = 160 on either
             // side.
             f.in_.window = {160, 0, 960, 720};
             f.gray(128);
             f.in_.pictureHeight = 112;
             f.in_.aiMoviesOn = false;
             f.step(0);
         },
         [](const AiMovieState& s, const std::string&) { EXPECT_TRUE(s.draws.empty()); }},
        {"nor one whose bottom rows alone are dark",
         [](MovieFeed& f) {
             f.gray(128);
             // The rows above the middle stay grey, so there is no bar at the top. Dark rows at
             // the bottom alone may simply be part of the scene.
             f.grayRows(282, 448, 0);
             f.in_.pictureHeight = 112;
             f.in_.aiMoviesOn = false;
             f.step(0);
         },
         [](const AiMovieState& s, const std::string&) { EXPECT_TRUE(s.draws.empty()); }},
        {"a 112-line one between black bars gets it at its bottom edge",
         [](MovieFeed& f) {
             f.resize(960, 720);
             f.in_.window = {160, 0, 960, 720};
             // Lines 168 to 280 of 448, spread a line and a half further
             // each way, as the upscale and the filters leave them.
             f.grayRows(267, 453, 128);
             f.in_.pictureHeight = 112;
             f.in_.aiMoviesOn = false;
             f.step(0);
         },
         [](const AiMovieState& s, const std::string&) {
             ASSERT_EQ(s.draws.size(), 1u);
             EXPECT_TRUE(s.draws[0].strip);
             const media::Rect r = s.draws[0].destination;
             EXPECT_EQ(r.x, 160);
             EXPECT_NEAR(r.y, 278 * 720 / 448.0, 1e-3);
             EXPECT_NEAR(r.height, 3 * 720 / 448.0, 1e-3);
         }},
        {"text lower in the bars (subtitles) keeps it",
         [](MovieFeed& f) {
             f.grayRows(168, 280, 128);
             // Bright rows inside both bars, while the rows next to the picture stay black. Bars
             // must still be recognised with writing in them.
             f.grayRows(40, 60, 255);
             f.grayRows(300, 320, 255);
             f.in_.pictureHeight = 112;
             f.in_.aiMoviesOn = false;
             f.step(0);
         },
         [](const AiMovieState& s, const std::string&) {
             ASSERT_EQ(s.draws.size(), 1u);
             EXPECT_TRUE(s.draws[0].strip);
             EXPECT_EQ(s.draws[0].destination.y, 278 * 2);
             EXPECT_EQ(s.draws[0].destination.height, 3 * 2);
         }},
        {"no strip while no movie plays",
         [](MovieFeed& f) {
             f.in_.pictureHeight = 440;
             f.in_.aiMoviesOn = false;
             f.step(0, false);
         },
         [](const AiMovieState& s, const std::string&) { EXPECT_TRUE(s.draws.empty()); }},
        {"a stale recipe opens nothing",
         [](MovieFeed& f) {
             grayMovie(800, 4);
             // Takes the place of the current recipe that the loop wrote; the loop writes it again
             // for the next case.
             vxtest::writeFile(aiMoviesFolder() / "recipe.txt", "1: older\r\n");
             f.newStream(800);
             f.step(0);
         },
         [](const AiMovieState& s, const std::string& out) {
             EXPECT_FALSE(s.open);
             EXPECT_EQ(out, "");
         }},
        {"a band outside the shown rectangle draws nothing but counts as drawn",
         [](MovieFeed& f) {
             grayMovie(900, 10);
             f.newStream(900);
             f.gray(0);
             f.step(0, true, 10);
             // A second step at 0 because the first had no player to wait for. After it frames are
             // decoded, so `frameLevel` finds one in the queue. The black picture keeps either
             // step from counting as drawn.
             f.step(0, true, 10);
             f.gray(frameLevel());
             // The movie is 64 high and stands for 32 of the 448 lines, centred from 208 to 240.
             // Rows 0 to 100 do not touch it.
             f.in_.shown = {0, 0, 640, 100}; // the band is rows 208 to 240
             f.step(1, true, 10);
         },
         [](const AiMovieState& s, const std::string&) {
             // The count is about the match, not about what was visible, so a frame cropped away
             // altogether still adds to it.
             EXPECT_EQ(s.drawn, 1u);
             EXPECT_TRUE(s.draws.empty());
         }},
        {"the band inside the shown rectangle",
         [](MovieFeed& f) {
             grayMovie(901, 10);
             f.newStream(901);
             f.gray(0);
             f.step(0, true, 10);
             f.step(0, true, 10);
             f.gray(frameLevel());
             f.in_.shown = {0, 220, 640, 200};
             // 200 shown rows in 400 window rows is a scale of 2, and the offset of 10 and 20 has
             // to come back in the destination.
             f.in_.window = {10, 20, 1280, 400};
             f.step(1, true, 10);
         },
         [](const AiMovieState& s, const std::string&) {
             ASSERT_EQ(s.draws.size(), 1u);
             const AiMovieState::Draw& d = s.draws[0];
             EXPECT_FALSE(d.strip);
             // Rows 220 to 240 of the 32-row band at 208: texels 24 to 64.
             EXPECT_EQ(d.source.y, 24);
             EXPECT_EQ(d.source.height, 40);
             EXPECT_EQ(d.source.width, 64);
             EXPECT_EQ(d.destination.x, 10);
             EXPECT_EQ(d.destination.y, 20);
             EXPECT_EQ(d.destination.width, 1280);
             EXPECT_EQ(d.destination.height, 40);
         }},
        {"turned off during a movie: open, nothing drawn, the strip still",
         [](MovieFeed& f) {
             grayMovie(902, 10);
             f.newStream(902);
             f.step(0, true, 10);
             // The switch is thrown after the movie was opened, so the movie stays open while its
             // frames are held back.
             f.in_.aiMoviesOn = false;
             f.in_.pictureHeight = 440;
             f.step(1, true, 10);
         },
         [](const AiMovieState& s, const std::string&) {
             EXPECT_TRUE(s.open);
             ASSERT_EQ(s.draws.size(), 1u);
             EXPECT_TRUE(s.draws[0].strip);
         }},
        {"a movie that does not decode",
         [](MovieFeed& f) {
             vxtest::writeFile(aiMoviesFolder() / "903.mp4", std::string(5000, 'x'));
             f.newStream(903);
             // No frame count is given, because waiting for decoded frames makes no sense with a
             // file of plain text.
             f.step(0);
             ASSERT_NE(currentAiMoviePlayer(), nullptr);
             // Asks for the player anew at each try. The two steps after it then run with a
             // decoder known to have failed.
             vxtest::waitFor([] { return currentAiMoviePlayer()->failed.load(); });
             f.step(1);
             f.step(2);
             // Closed inside the case, since the closing line is what gets checked and the loop
             // fetches the output before it closes anything.
             finishAiMovie();
         },
         [](const AiMovieState&, const std::string& out) {
             // The first frame may come before the decoder has failed.
             const bool one = out.find("903.mp4 ended: 0 of 1 presented frames drawn upscaled (0 "
                                       "decoded, worst match taken 0; missed: 1 with no frame at "
                                       "hand, 0 over the limit, mean 0)\n") != std::string::npos;
             const bool none = out.find("903.mp4 ended: 0 of 0 presented frames drawn upscaled (0 "
                                        "decoded, worst match taken 0; missed: 0 with no frame at "
                                        "hand, 0 over the limit, mean 0)\n") != std::string::npos;
             EXPECT_TRUE(one || none) << out;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Put back for every case, since one of them overwrites it with an older recipe.
        vxtest::writeFile(aiMoviesFolder() / "recipe.txt", std::string(aiMovieRecipeLine) + "\r\n");
        MovieFeed feed;
        testing::internal::CaptureStdout();
        c.run(feed);
        // Read before `finishAiMovie`, as some checks ask whether the movie is still open.
        const AiMovieState state = aiMovieState();
        const std::string out = testing::internal::GetCapturedStdout();
        c.check(state, out);
        // Ends the movie a case may have left open, so the next one starts without it. A case that
        // has already finished its own can pass here again.
        finishAiMovie();
    }
}

// The maker's own MP4 of a real clip, its frames decoded by ffmpeg and fed
// back as the presented pictures: every one is drawn, each a perfect match
// (only the picture that opens the movie has no frame at hand yet).
TEST_F(AiMoviePlayerTest, DrawsEveryFrameOfTheMakersMovie) {
    vxtest::TempFolder folder;
    const fs::path mp4 = aiMoviesFolder() / "1234.mp4";
    // The maker's own argument list is handed over, so the file is encoded just as a player's
    // would be.
    ASSERT_TRUE(vxtest::makeMakersMovie(folder.path(), 10, mp4, aiMovieArguments));
    const std::string frames = vxtest::decodedFrames(mp4, folder.path());
    // One RGBA picture of 1280 x 896, or 4587520 bytes.
    const std::size_t frameBytes = 1280 * 896 * 4;
    // The loop below steps through this string by pointer, so a short result must stop the test
    // before it reads past the end.
    ASSERT_EQ(frames.size(), 10 * frameBytes);

    // The feed has the movie's own size, so the pictures fed are the decoded frames without any
    // scaling and the scores can be exactly 0.
    MovieFeed feed(1280, 896);
    testing::internal::CaptureStdout();
    feed.newStream(1234);
    // The frame that opens the movie comes before any decoded frame.
    feed.picture(reinterpret_cast<const std::uint8_t*>(frames.data()));
    feed.step(0);
    // Picture 0 is presented a second time, now with frames decoded. With the opening step that
    // makes 11 presented and 10 drawn.
    for (std::uint32_t t = 0; t < 10; ++t) {
        // The last argument makes `step` wait for the decoder; otherwise a slow machine would
        // count misses that have nothing to do with matching.
        feed.picture(reinterpret_cast<const std::uint8_t*>(frames.data()) + t * frameBytes);
        feed.step(t, true, 10);
    }
    const AiMovieState state = aiMovieState();
    finishAiMovie();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(state.drawn, 10u) << out;
    // Even one drawn frame that was not the presented one would be likely to raise this above
    // zero, as the clip's pictures are compared with themselves.
    EXPECT_EQ(state.worstTaken, 0) << out;
    EXPECT_NE(out.find("[ai-movies] 1234.mp4 ended: 10 of 11 presented frames drawn upscaled (10 "
                       "decoded, worst match taken 0; missed: 1 with no frame at hand, 0 over the "
                       "limit, mean 0)\n"),
              std::string::npos)
        << out;
}

} // namespace
