// The AI movie player in a window on a private X server: frames of the
// maker's own MP4 fed as the presented pictures come out in the window's
// picture, with the black strip under a letterboxed game picture.
#include "ai_movie_test_support.h"
#include "asset_test_support.h"
#include "keep_window_libraries.h"
#include "temp_folder.h"
#include "veskar2/ai_movie_player.h"
#include "veskar2/ai_movies.h"
#include "veskar2/tool_steps.h"

#include "media/media.h"
#include "platform/program_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace veskar2;

// Makes a six-frame clip, turns it into an MP4 with the maker's arguments and decodes that MP4 to
// RGBA as the reference. Each reference frame, with its edge rows blackened, is then handed to the
// player as the game's picture. The window is captured and compared with the untouched frame, so
// the movie must have replaced what was fed in. The player is opened by the first update, and the
// test waits for decoding before each frame it checks.
[[maybe_unused]] testing::Environment* const keep =
    testing::AddGlobalTestEnvironment(new vxtest::KeepWindowLibrariesLoaded);

TEST(AiMovieWindow, ShowsTheMatchingFrameAndTheStrip) {
    std::error_code ec;
    fs::remove_all(exeFolder() / "movies", ec);
    fs::create_directories(aiMoviesFolder());
    vxtest::writeFile(aiMoviesFolder() / "recipe.txt", std::string(aiMovieRecipeLine) + "\r\n");
    vxtest::TempFolder folder;
    const fs::path mp4 = aiMoviesFolder() / "4321.mp4";
    ASSERT_TRUE(vxtest::makeMakersMovie(folder.path(), 6, mp4, aiMovieArguments));
    const std::string frames = vxtest::decodedFrames(mp4, folder.path());
    constexpr int width = 1280;
    constexpr int height = 896;
    const std::size_t frameBytes = std::size_t(width) * height * 4;
    // Six frames of 1280 x 896 x 4 bytes, 27,525,120 in all; the loop's pointer arithmetic relies
    // on this exact size.
    ASSERT_EQ(frames.size(), 6 * frameBytes);

    media::WindowOptions options;
    options.width = width;
    options.height = height;
    options.title = "ai movie";
    ASSERT_TRUE(media::openWindow(options));
    AiMovieInputs in;
    in.aiMoviesOn = true;
    in.pictureHeight = 440;
    // The same number as in the file name 4321.mp4 above.
    in.streamStartSector = 4321;
    in.width = width;
    in.height = height;
    in.shown = {0, 0, float(width), float(height)};
    in.window = {0, 0, float(width), float(height)};
    const std::uint64_t generation = 7;
    for (std::uint32_t t = 0; t < 6; ++t) {
        SCOPED_TRACE(t);
        const auto* picture = reinterpret_cast<const std::uint8_t*>(frames.data()) + t * frameBytes;
        // The game's picture: the frame between the black bars of a
        // 440-line movie (4 rows each), which the upscaled frame covers.
        std::vector<std::uint8_t> game(picture, picture + frameBytes);
        // 1280 pixels x 4 bytes x 4 rows = 20,480 bytes, so rows 0-3 and 892-895 go black in the
        // copy only.
        const std::size_t bar = std::size_t(width) * 4 * 4;
        std::fill(game.begin(), game.begin() + std::ptrdiff_t(bar), std::uint8_t(0));
        std::fill(game.end() - std::ptrdiff_t(bar), game.end(), std::uint8_t(0));
        in.pixels = game.data();
        // Generation in the high 32 bits, picture number in the low ones; a new t changes only the
        // low half.
        in.pictureStamp = generation << 32 | t;
        if (AiMoviePlayer* player = currentAiMoviePlayer(); player != nullptr) {
            // Stays ahead of the picture being shown, capped at the clip's length: 4 frames for t
            // = 1, 6 from t = 3 on.
            vxtest::waitFor([&] { return player->decoded.load() >= std::min(t + 3, 6u); });
        } else {
            // Opens the movie; nothing decoded yet.
            media::clearFrame({255, 0, 255, 255});
            updateAiMovieWith(true, in);
            media::endFrame();
            ASSERT_NE(currentAiMoviePlayer(), nullptr);
            vxtest::waitFor([&] { return currentAiMoviePlayer()->decoded.load() >= 3; });
        }
        // Magenta shows through wherever nothing is drawn, and fails both checks below.
        media::clearFrame({255, 0, 255, 255});
        updateAiMovieWith(true, in);
        media::Picture shot;
        // Captured before endFrame, while this frame is still open.
        ASSERT_TRUE(media::captureFrame(shot));
        media::endFrame();
        ASSERT_EQ(shot.width, width);
        ASSERT_EQ(shot.height, height);
        int worst = 0;
        int stripWorst = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t at = (std::size_t(y) * width + x) * 4;
                for (int k = 0; k < 3; ++k) {
                    const int got = shot.rgba[at + k];
                    // Rows 884 to 889 must be pure black; the other rows are held to the decoded
                    // frame. Alpha is not compared.
                    if (y >= 884 && y < 890) {
                        stripWorst = std::max(stripWorst, got);
                    } else {
                        worst = std::max(worst, std::abs(got - int(picture[at + k])));
                    }
                }
            }
        }
        EXPECT_LE(worst, 2) << "the movie's pixels";
        EXPECT_EQ(stripWorst, 0) << "the strip";
    }
    // Seven updates ran, but the opening one must not count as a draw.
    EXPECT_EQ(aiMovieState().drawn, 6u);
    finishAiMovie();
    media::closeWindow();
    fs::remove_all(exeFolder() / "movies", ec);
}

} // namespace
