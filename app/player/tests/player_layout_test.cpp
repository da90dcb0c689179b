#include "abi/host_handlers.h"
#include "runtime/kernel/present.h"
#include "runtime/movie/ipu_core.h"
#include "runtime/movie/movie_pictures.h"
#include "runtime/movie/mpeg.h"
#include "veskar2/player_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace veskar2 {
namespace {

TEST(PictureRect, ScaleAndTextSizes) {
    const PictureRect wide = pictureRectFor(2560, 1440, 16.0f / 9.0f);
    EXPECT_NEAR(wide.scale, 3.214f, 0.0005f);
    EXPECT_NEAR(wide.width, 2560.0f, 0.01f);
    EXPECT_NEAR(wide.x, 0.0f, 0.01f);
    EXPECT_EQ(overlayTextSize(wide.scale), 51);
    EXPECT_EQ(fpsTextSize(wide.scale), 25);

    const PictureRect bars = pictureRectFor(1280, 1024, 4.0f / 3.0f);
    EXPECT_NEAR(bars.scale, 1280.0f / (448.0f * 4.0f / 3.0f), 1e-5f);
    EXPECT_NEAR(bars.y, (1024.0f - bars.height) / 2.0f, 0.01f);
    EXPECT_GT(bars.y, 0.0f);

    const PictureRect small = pictureRectFor(320, 224, 4.0f / 3.0f);
    EXPECT_EQ(overlayTextSize(small.scale), 14);
    EXPECT_EQ(fpsTextSize(small.scale), 10);
}

struct FitCase {
    const char* name;
    int monitorX, monitorY, monitorWidth, monitorHeight, resolutionWidth, resolutionHeight;
    float aspect;
    WindowFit fit;
};

TEST(FitWindow, SizeAndPlace) {
    const FitCase cases[] = {
        {"desktop height less 80", 0, 0, 1920, 1080, 0, 0, 16.0f / 9.0f, {1778, 1000, 71, 40}},
        {"too wide for the monitor", 0, 0, 1280, 1024, 0, 0, 16.0f / 9.0f, {1280, 720, 0, 152}},
        {"the resolution setting",
         0,
         0,
         1920,
         1080,
         1280,
         720,
         16.0f / 9.0f,
         {1280, 720, 320, 180}},
        {"a resolution above the monitor",
         100,
         50,
         1280,
         1024,
         2560,
         1440,
         16.0f / 9.0f,
         {1280, 720, 100, 202}},
        {"a second monitor", 1920, 0, 1920, 1080, 0, 0, 4.0f / 3.0f, {1333, 1000, 2213, 40}},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowFit fit = fitWindowFor(c.monitorX, c.monitorY, c.monitorWidth, c.monitorHeight,
                                           c.resolutionWidth, c.resolutionHeight, c.aspect);
        EXPECT_EQ(fit.width, c.fit.width);
        EXPECT_EQ(fit.height, c.fit.height);
        EXPECT_EQ(fit.x, c.fit.x);
        EXPECT_EQ(fit.y, c.fit.y);
    }
}

struct IconCase {
    const char* setting;
    bool present;
    const char* name;
    int style;
};

TEST(IconStyle, FromSettingAndControllerName) {
    const IconCase cases[] = {
        {"original", true, "Xbox 360 Controller", 0},
        {"playstation", true, "Xbox 360 Controller", 1},
        {"xbox", false, "", 2},
        {"auto", false, "", 1},
        {"auto", true, "Sony Interactive Entertainment DualSense Wireless Controller", 1},
        {"auto", true, "DualSense", 1},
        {"auto", true, "PS4 Controller", 1},
        {"auto", true, "Wireless Controller", 1},
        {"auto", true, "Xbox Series X Controller", 2},
        {"auto", true, "XInput Controller", 2},
        {"auto", true, "", 2},
        {"auto", true, "Generic USB Joystick", 2},
    };
    for (const IconCase& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " / " + c.name);
        EXPECT_EQ(iconStyleFor(c.setting, c.present, c.name), c.style);
    }
}

// The game flips a picture a step and the window shows the newest (the
// last two arguments), unless a case says otherwise.
TEST(MovieFraming, ZoomWhilePlayingAndBackAfterAThirdOfASecond) {
    const float wide = 16.0f / 9.0f;
    MovieWatch zoom;
    MovieFraming f = zoom.step(0, 0.0, "zoom", wide, 1, 1, 0);
    EXPECT_FALSE(zoom.playing());
    EXPECT_FLOAT_EQ(f.aspect, wide);
    EXPECT_FLOAT_EQ(f.zoom, 1.0f);
    f = zoom.step(1, 1.0, "zoom", wide, 2, 2, 1);
    EXPECT_TRUE(zoom.playing());
    EXPECT_FLOAT_EQ(f.aspect, wide);
    EXPECT_NEAR(f.zoom, 0.75f, 1e-6f);
    f = zoom.step(1, 1.33, "zoom", wide, 3, 3, 1);
    EXPECT_NEAR(f.zoom, 0.75f, 1e-6f);
    f = zoom.step(1, 1.35, "zoom", wide, 4, 4, 1);
    EXPECT_FALSE(zoom.playing());
    EXPECT_FLOAT_EQ(f.zoom, 1.0f);

    MovieWatch bars;
    bars.step(0, 0.0, "4:3", wide, 1, 1, 0);
    f = bars.step(5, 0.5, "4:3", wide, 2, 2, 1);
    EXPECT_NEAR(f.aspect, 4.0f / 3.0f, 1e-6f);
    EXPECT_FLOAT_EQ(f.zoom, 1.0f);

    // On a 4:3 display "zoom" has nothing to fill.
    MovieWatch square;
    f = square.step(3, 0.1, "zoom", 4.0f / 3.0f, 1, 1, 0);
    EXPECT_FLOAT_EQ(f.zoom, 1.0f);
}

// A movie's last picture that the game holds (no flip after it) stays
// framed however long it is held, and so do the movie's pictures that a
// window behind the game shows late; the game's next flip after the movie
// is shown whole. Unless a case says otherwise, each picture is fetched
// the flip before the one that shows it.
TEST(MovieFraming, AHeldOrLateMoviePictureStaysFramedUntilALaterFlip) {
    const float wide = 16.0f / 9.0f;
    struct Step {
        double now;
        std::uint64_t count, gameFlips, shownFlip;
        bool playing;
        std::uint64_t pictureFlips;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"held for 1.5 s, then the game's next frame",
         {{0.0, 0, 10, 10, false, 0},
          {0.1, 1, 11, 11, true, 10},
          {0.2, 2, 12, 12, true, 11},
          {0.3, 2, 13, 13, true, 11},
          {1.0, 2, 13, 13, true, 11},
          {1.8, 2, 13, 13, true, 11},
          {1.9, 2, 14, 14, false, 11}}},
        {"a window four flips behind",
         {{0.0, 0, 10, 6, false, 0},
          {0.1, 1, 11, 7, true, 10},
          {0.2, 2, 12, 8, true, 11},
          {0.6, 2, 20, 9, true, 11},
          {0.7, 2, 21, 12, true, 11},
          {0.8, 2, 22, 13, false, 11}}},
        // The window reads the count after the fetch and before the flip
        // that shows it; the game then stops (a loaded machine, a test's
        // hold) for longer than the movie's gap before that flip comes.
        {"the flip after the last fetch comes late",
         {{0.0, 0, 199, 197, false, 0},
          {0.1, 1, 201, 198, true, 201},
          {0.8, 1, 202, 202, true, 201},
          {0.9, 1, 203, 203, false, 201}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MovieWatch watch;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.now);
            const MovieFraming f =
                watch.step(s.count, s.now, "4:3", wide, s.gameFlips, s.shownFlip, s.pictureFlips);
            EXPECT_EQ(watch.playing(), s.playing);
            EXPECT_NEAR(f.aspect, s.playing ? 4.0f / 3.0f : wide, 1e-6f);
        }
    }
}

// A game that drives the IPU itself shows its movie pictures without a
// library call: the macroblocks its decode commands make reach the framing
// through the same count.
TEST(MovieFraming, AMacroblockTheIpuDecodesFramesAsAMovie) {
    const float wide = 16.0f / 9.0f;
    MovieWatch watch;
    watch.step(moviePictureCount(), 0.0, "4:3", wide, 1, 1, movieLastPictureFlips());
    watch.step(moviePictureCount(), 0.5, "4:3", wide, 2, 2, movieLastPictureFlips());
    EXPECT_FALSE(watch.playing());
    const std::unique_ptr<IpuDevice> ipu = makeIpuCore();
    constexpr std::uint32_t command = 0x10002000;
    ipu->writeRegister(0x10002010, 1u << 23 | 1u << 24);
    ipu->writeRegister(command, 0);
    // An intra block decode of one macroblock whose six blocks hold their DC
    // only, then a start code.
    ipu->writeRegister(command, 0x20000000 | 1u << 27 | 1u << 26 | 1u << 16);
    const std::uint8_t bits[16] = {0x94, 0xA5, 0x22, 0x20, 0x00, 0x00, 0x01, 0xB3};
    ipu->writeInFifo(bits);
    const MovieFraming f =
        watch.step(moviePictureCount(), 0.6, "4:3", wide, 3, 3, movieLastPictureFlips());
    EXPECT_TRUE(watch.playing());
    EXPECT_NEAR(f.aspect, 4.0f / 3.0f, 1e-6f);
}

// A picture the game fetches through libmpeg reaches the framing through the
// count the layer reads each frame.
TEST(MovieFraming, APictureFetchedThroughTheMovieLibraryZooms) {
    constexpr std::uint32_t handle = 0x100000;
    constexpr std::uint32_t image = 0x400000;
    std::vector<std::uint8_t> rdram(0x2000000, 0);
    R5900Context ctx{};
    const auto call = [&](void (*fn)(std::uint8_t*, R5900Context*, PS2Runtime*),
                          std::initializer_list<std::uint32_t> args) {
        int reg = PS2_A0;
        for (std::uint32_t a : args) {
            ctx.gpr[reg++].u64[0] = a;
        }
        fn(rdram.data(), &ctx, nullptr);
    };
    mpegResetState();
    call(ps2_stubs::sceMpegCreate, {handle, 0x101004, 0x1000});
    mpegNoteStreamBytes(0, true);
    mpegWakeStreamWaiters(nullptr);

    const float wide = 16.0f / 9.0f;
    MovieWatch watch;
    watch.step(moviePictureCount(), 0.0, "zoom", wide, 1, 1, movieLastPictureFlips());
    watch.step(moviePictureCount(), 0.5, "zoom", wide, 2, 2, movieLastPictureFlips());
    EXPECT_FALSE(watch.playing());
    // The game has flipped a few pages when it fetches: the count's stamp
    // is its flips then, not later. The next flip shows the picture (and
    // the window with it); the one after is the game's own.
    for (std::uint64_t v = 0; v < 4; ++v) {
        countDisplayFlip(v, 1, v & 1 ? 0x046 : 0x000, 0);
    }
    const std::uint64_t flipsAtFetch = displayFlipCount();
    ASSERT_GT(flipsAtFetch, 0u);
    call(ps2_stubs::sceMpegGetPicture, {handle, image, 0});
    countDisplayFlip(4, 1, 0x000, 0);
    EXPECT_EQ(movieLastPictureFlips(), flipsAtFetch);
    const std::uint64_t shows = displayFlipCount();
    ASSERT_EQ(shows, flipsAtFetch + 1);
    const MovieFraming f =
        watch.step(moviePictureCount(), 0.6, "zoom", wide, shows, shows, movieLastPictureFlips());
    EXPECT_TRUE(watch.playing());
    EXPECT_NEAR(f.zoom, 0.75f, 1e-6f);
    EXPECT_FLOAT_EQ(watch
                        .step(moviePictureCount(), 1.0, "zoom", wide, shows + 1, shows + 1,
                              movieLastPictureFlips())
                        .zoom,
                    1.0f);
    mpegResetState();
}

} // namespace
} // namespace veskar2
