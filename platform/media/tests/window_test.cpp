// The window on a real X server (Xvfb, started by with_xvfb.sh).

#include "keep_window_libraries.h"
#include "media/media.h"
#include "media_internal.h"
#include "temp_folder.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace veskar2::media;
using namespace std::chrono_literals;

// Drives a real SDL window and judges it by pixels read back, by the state queries and by the
// files it writes. Most input is made up: the push helpers put events into SDL's queue,
// pollEvents() turns them into state, and the queries report that state, some of it for one poll
// only. So the order in each test is push, poll, then ask. The window is one per process: tests on
// the Window fixture get one opened and closed for them, while the WindowOpen tests open their own
// with the options they need and must close it again.
struct Pixel {
    std::uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

// Used by googletest to print a pixel in a failure message. The casts matter: a std::uint8_t would
// be streamed as a character.
std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    return out << '(' << int(p.r) << ',' << int(p.g) << ',' << int(p.b) << ',' << int(p.a) << ')';
}

// A picture read back from the window, four bytes a pixel with the rows packed tightly and y
// counted downwards. at() expects a position inside the picture.
struct Frame {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
    Pixel at(int x, int y) const {
        const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// The tests call this after drawing and before endFrame(), while the frame they drew has not yet
// been swapped away.
Frame readFrame() {
    Frame f;
    EXPECT_TRUE(readFramePixels(f.rgba, f.width, f.height));
    return f;
}

// Polls until the condition holds; X servers answer asynchronously, and a
// busy one late. One that never answers is a hang the test's time limit
// reports.
template <typename Condition> bool pollUntil(Condition condition) {
    for (;;) {
        // Polls before asking, and asks once after each poll, so a condition that holds for a
        // single poll, such as isWindowResized(), is not missed.
        pollEvents();
        if (condition()) {
            return true;
        }
        SDL_Delay(5);
    }
}

// Queues a key event as if the keyboard had sent it; nothing changes until the next pollEvents().
// SDL's own keyboard state is not touched, so what the queries answer comes from the handling of
// the event. Fields not set here stay zero.
void pushKey(Uint32 type, SDL_Scancode scancode, int repeat = 0) {
    SDL_Event event{};
    event.type = type;
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.key.repeat = static_cast<Uint8>(repeat);
    event.key.keysym.scancode = scancode;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
}

// The mouse counterpart of pushKey(), with no pointer position: x and y stay 0.
void pushMouseButton(Uint32 type, Uint8 button) {
    SDL_Event event{};
    event.type = type;
    event.button.button = button;
    event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
}

// Makes up a window event such as a loss of focus, so that a test need not get the X server or a
// window manager to cause it.
void pushWindowEvent(SDL_WindowEventID id) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = static_cast<Uint8>(id);
    ASSERT_EQ(SDL_PushEvent(&event), 1);
}

// The options shared by the tests; a test changes single fields before opening when it needs
// something else.
WindowOptions gameWindow(int width = 640) {
    WindowOptions options;
    options.width = width;
    options.height = 448;
    options.title = "Veskar II PC";
    options.resizable = true;
    return options;
}

// The initialiser runs before main(), in time for googletest to take the environment in.
// Googletest owns the object and deletes it; the pointer exists just to make the registration
// happen.
[[maybe_unused]] testing::Environment* const kKeepLibraries =
    testing::AddGlobalTestEnvironment(new vxtest::KeepWindowLibrariesLoaded);

// Opens a fresh window for each test; if that fails, the test body is not run. A test that closes
// the window midway opens another before it ends, which TearDown() then closes.
class Window : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(openWindow(gameWindow())); }
    void TearDown() override { closeWindow(); }
};

TEST(WindowOpen, HasItsTitleSizeAndFlags) {
    // The second round also shows that a window can be opened again after closeWindow().
    for (const int width : {640, 796}) {
        ASSERT_TRUE(openWindow(gameWindow(width))) << width;
        EXPECT_TRUE(isWindowReady());
        SDL_Window* window = detail::sdlWindow();
        ASSERT_NE(window, nullptr);
        EXPECT_STREQ(SDL_GetWindowTitle(window), "Veskar II PC");
        EXPECT_NE(SDL_GetWindowFlags(window) & SDL_WINDOW_RESIZABLE, 0u);
        EXPECT_EQ(windowWidth(), width);
        EXPECT_EQ(windowHeight(), 448);
        EXPECT_FALSE(windowShouldClose());

        testing::internal::CaptureStderr();
        // One window at a time: a second open is refused while the first is up, and says so on
        // stderr.
        EXPECT_FALSE(openWindow(gameWindow()));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("second window"), std::string::npos);

        closeWindow();
        EXPECT_FALSE(isWindowReady());
        EXPECT_EQ(detail::sdlWindow(), nullptr);
        EXPECT_EQ(windowWidth(), 0);
    }
}

// A key held down on the keyboard before the window opens (a player holding
// a key as the game starts) is held from the first read, before any poll,
// with no press of its own; it is let go when the keyboard lets it go.
TEST(WindowOpen, KeysHeldBeforeTheWindowOpensAreHeldFromTheStart) {
    // A real key press sent through the X server. A pushed event would not do, as the window has
    // to learn the key's state from the keyboard while it opens.
    ASSERT_EQ(std::system("xdotool keydown Up"), 0);
    ASSERT_TRUE(openWindow(gameWindow()));
    // KeyUp and KeyDown are the arrow keys here, not the two kinds of key event. No poll has run
    // yet, so openWindow() itself must have set this state.
    EXPECT_TRUE(isKeyDown(KeyUp));
    EXPECT_FALSE(isKeyDown(KeyDown));
    std::atomic<bool> fromGameThread{false};
    // Held state must also be readable from a thread other than the window's; join() makes sure
    // the answer is in before it is checked.
    std::thread reader([&] { fromGameThread = isKeyDown(KeyUp); });
    reader.join();
    EXPECT_TRUE(fromGameThread.load());
    for (int i = 0; i < 5; ++i) {
        pollEvents();
        EXPECT_TRUE(isKeyDown(KeyUp)) << i;
        EXPECT_FALSE(isKeyPressed(KeyUp)) << "held before, not pressed now";
    }
    ASSERT_EQ(std::system("xdotool keyup Up"), 0);
    bool released = false;
    EXPECT_TRUE(pollUntil([&] {
        // A release is reported for one poll only, so it is noted inside the loop, where each poll
        // is looked at, and not after the wait.
        released = released || isKeyReleased(KeyUp);
        return !isKeyDown(KeyUp);
    }));
    EXPECT_TRUE(released);
    closeWindow();

    // Nothing held: nothing down.
    ASSERT_TRUE(openWindow(gameWindow()));
    // The first window's held key must not carry over into the next one.
    EXPECT_FALSE(isKeyDown(KeyUp));
    closeWindow();
}

TEST(WindowOpen, MinimumSize) {
    WindowOptions options = gameWindow();
    options.width = 1024;
    options.height = 640;
    options.minWidth = 800;
    options.minHeight = 560;
    ASSERT_TRUE(openWindow(options));
    int w = 0;
    int h = 0;
    // Asks SDL for the limit, to show that the option has reached the window itself.
    SDL_GetWindowMinimumSize(detail::sdlWindow(), &w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 560);
    closeWindow();
}

TEST(WindowOpen, RefusesBadSizes) {
    // A zero in either direction, a negative width, and a width of 1048576 that is far too large.
    const std::pair<int, int> sizes[] = {{0, 448}, {640, 0}, {-5, 448}, {1 << 20, 448}};
    for (const auto& [w, h] : sizes) {
        WindowOptions options = gameWindow();
        options.width = w;
        options.height = h;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(openWindow(options)) << w << " x " << h;
        // Ends the capture and drops the message. Googletest allows one stderr capture at a time,
        // so the next round could not start its own without this.
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(isWindowReady());
    }
}

// F12 in a window that keeps the key for its own pictures writes the frame
// into the capture folder, numbered on after the pictures already there; a
// window opened without keyScreenshots, whose program saves F12's picture
// itself, writes none.
TEST(WindowOpen, F12WritesTheNextFreePictureOnlyWhereTheWindowKeepsTheKey) {
    vxtest::TempFolder folder("vx_key_screenshot");
    ASSERT_FALSE(folder.path().empty());
    detail::setKeyCaptureFolder(folder.path() / "Screenshots");
    for (const bool keep : {true, false}) {
        WindowOptions options = gameWindow();
        options.keyScreenshots = keep;
        ASSERT_TRUE(openWindow(options)) << keep;
        // Two presses, each followed by a whole frame, so that the window that keeps the key
        // writes pictures 000 and 001.
        for (int press = 0; press < 2; ++press) {
            pushKey(SDL_KEYDOWN, SDL_SCANCODE_F12);
            pushKey(SDL_KEYUP, SDL_SCANCODE_F12);
            pollEvents();
            clearFrame({10, 200, 30, 255});
            endFrame();
            pollEvents();
        }
        closeWindow();
        if (keep) {
            // A picture of an earlier run is kept.
            EXPECT_TRUE(
                std::filesystem::exists(folder.path() / "Screenshots" / "screenshot000.png"));
            EXPECT_TRUE(
                std::filesystem::exists(folder.path() / "Screenshots" / "screenshot001.png"));
            // Makes number 001 free again. If the second window wrote a picture, it would show as
            // an extra name in the listing below.
            std::filesystem::remove(folder.path() / "Screenshots" / "screenshot001.png");
        }
    }
    // The folder setting outlives the window, so it is reset before the temporary folder goes
    // away.
    detail::setKeyCaptureFolder({});
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "Screenshots")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"screenshot000.png"});
}

// Ctrl+F12 starts a GIF recording of the window and stops it; an outside
// decoder (ffmpeg) reads its frames back: every sixth frame from the one
// Ctrl+F12 was pressed on, each with the window's colours.
TEST_F(Window, CtrlF12RecordsEverySixthFrameAsAGif) {
    vxtest::TempFolder folder("vx_gif_window");
    ASSERT_FALSE(folder.path().empty());
    detail::setKeyCaptureFolder(folder.path());
    // A different colour for each frame, so that a picture taken from the wrong frame shows. Frame
    // 12 gives 240, 238 and 84, still within a byte.
    auto colourOf = [](int frame) {
        return Color{static_cast<std::uint8_t>(20 * frame), static_cast<std::uint8_t>(250 - frame),
                     static_cast<std::uint8_t>(7 * frame), 255};
    };
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_LCTRL);
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_F12);
    pollEvents();
    // The poll only notes the request; the recording is on once the first endFrame() has run, as
    // the loop below checks.
    EXPECT_FALSE(isGifRecording());
    // Frames 0 to 12, the fewest that hold three recorded ones: 0, 6 and 12.
    constexpr int kFrames = 13;
    for (int frame = 0; frame < kFrames; ++frame) {
        clearFrame(colourOf(frame));
        fillRect({100, 50, 30, 20}, {255, 255, 255, 255});
        endFrame();
        EXPECT_TRUE(isGifRecording()) << frame;
    }
    // Ctrl+F12 again (Ctrl still held): the frame it is pressed on is not
    // recorded, and no screenshot is taken.
    pushKey(SDL_KEYUP, SDL_SCANCODE_F12);
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_F12);
    pollEvents();
    clearFrame({0, 0, 0, 255});
    endFrame();
    pushKey(SDL_KEYUP, SDL_SCANCODE_F12);
    pushKey(SDL_KEYUP, SDL_SCANCODE_LCTRL);
    pollEvents();
    EXPECT_FALSE(isGifRecording());
    detail::setKeyCaptureFolder({});

    const std::filesystem::path gif = folder.path() / "screenrec000.gif";
    ASSERT_TRUE(std::filesystem::exists(gif));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "screenshot000.png"));
    std::string raw;
    // Passthrough makes ffmpeg write each picture of the GIF once; a constant frame rate could
    // repeat or drop some and upset the size check. The output is bare pixels, three bytes each,
    // with no header.
    if (std::FILE* pipe = popen(("ffmpeg -v error -i '" + gif.string() +
                                 "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 - 2>/dev/null")
                                    .c_str(),
                                "r")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            // Appended with its length, since pixel data may contain zero bytes.
            raw.append(buffer, n);
        }
        pclose(pipe);
    }
    const std::size_t frameBytes = 640u * 448u * 3u;
    // Fatal, because the offsets below are worked out from this size: 3 * 860160 = 2580480 bytes.
    ASSERT_EQ(raw.size(), 3 * frameBytes) << "three pictures: frames 0, 6 and 12";
    for (int picture = 0; picture < 3; ++picture) {
        const Color want = colourOf(picture * 6);
        auto at = [&](int x, int y) {
            // Pixel (115, 60) of picture 1 starts at 860160 + (60 * 640 + 115) * 3 = 975705.
            const std::size_t i =
                picture * frameBytes + (static_cast<std::size_t>(y) * 640 + x) * 3;
            return Pixel{static_cast<std::uint8_t>(raw[i]), static_cast<std::uint8_t>(raw[i + 1]),
                         static_cast<std::uint8_t>(raw[i + 2]), 255};
        };
        for (const auto& [x, y] : {std::pair{0, 0}, {639, 447}, {320, 300}}) {
            // An exact match is fair: each frame has two colours, which fit a GIF's palette
            // without rounding.
            EXPECT_EQ(at(x, y), (Pixel{want.r, want.g, want.b, 255}))
                << "picture " << picture << " at " << x << "," << y;
        }
        // Inside the white rectangle, which covers x from 100 to 129 and y from 50 to 69.
        EXPECT_EQ(at(115, 60), (Pixel{255, 255, 255, 255})) << "picture " << picture;
    }
}

TEST_F(Window, ClearedFrameReadsBack) {
    clearFrame({10, 200, 30, 255});
    const Frame f = readFrame();
    ASSERT_EQ(f.width, 640);
    ASSERT_EQ(f.height, 448);
    const Pixel want{10, 200, 30, 255};
    // The four corners and the centre, so that a clear that misses part of the window shows.
    for (const auto& [x, y] : {std::pair{0, 0}, {639, 0}, {0, 447}, {639, 447}, {320, 224}}) {
        EXPECT_EQ(f.at(x, y), want) << x << "," << y;
    }
    endFrame();
}

// Centres of opaque shapes only: edges depend on the rasteriser.
TEST_F(Window, ShapesFillTheirPlacesAndBlendByAlpha) {
    clearFrame({0, 0, 0, 255});
    fillRect({10, 10, 40, 20}, {200, 0, 0, 255});
    // The outline lies inside its rectangle: 4 pixels thick, it covers x from 100 to 103 on the
    // left and y from 10 to 13 at the top, where the probes look.
    drawRectLines({100, 10, 60, 40}, 4, {0, 200, 0, 255});
    // The odd length of 101 gives both gradients a middle pixel, 50 steps from either end.
    fillRectGradientV({200, 10, 20, 101}, {0, 0, 0, 255}, {0, 0, 200, 255});
    fillRectGradientH({240, 10, 101, 20}, {200, 0, 0, 255}, {0, 0, 0, 255});
    fillTriangle({400, 10}, {380, 50}, {420, 50}, {0, 200, 200, 255});
    // Thickness 6 is centred on y = 100 and reaches from 97 to 103, so the probe at 106 must stay
    // black.
    drawLine({10, 100}, {90, 100}, 6, {200, 200, 0, 255});
    // The ring's probes sit at radius 45, midway between the inner 40 and the outer 50.
    drawRing({500, 200}, 40, 50, 0, 360, 180, {200, 0, 200, 255});
    fillRect({10, 200, 20, 20}, {255, 255, 255, 128});
    const Frame f = readFrame();
    struct Probe {
        int x, y;
        Pixel want;
        const char* what;
    };
    const Probe probes[] = {
        {30, 20, {200, 0, 0, 255}, "filled rectangle"},
        {101, 30, {0, 200, 0, 255}, "outline, left side"},
        {130, 12, {0, 200, 0, 255}, "outline, top side"},
        {130, 30, {0, 0, 0, 255}, "outline's inside stays clear"},
        {60, 40, {0, 0, 0, 255}, "nothing drawn"},
        {400, 40, {0, 200, 200, 255}, "triangle"},
        {50, 100, {200, 200, 0, 255}, "thick line"},
        {50, 106, {0, 0, 0, 255}, "beyond the line's thickness"},
        {545, 200, {200, 0, 200, 255}, "ring at 0 degrees"},
        {500, 245, {200, 0, 200, 255}, "ring at 90 degrees (downwards)"},
        {500, 200, {0, 0, 0, 255}, "inside the ring"},
    };
    for (const Probe& p : probes) {
        EXPECT_EQ(f.at(p.x, p.y), p.want) << p.what;
    }
    // Halfway along each gradient, about half of the colour.
    EXPECT_NEAR(f.at(210, 60).b, 100, 6) << "vertical gradient";
    // Near the ends the colours must be almost pure: about 9 of 200 four rows down here, and about
    // 195 of 200 two columns in below. This also catches a gradient drawn the wrong way round.
    EXPECT_LT(f.at(210, 14).b, 16);
    EXPECT_NEAR(f.at(290, 20).r, 100, 6) << "horizontal gradient";
    EXPECT_GT(f.at(242, 20).r, 184);
    // White at alpha 128 over black gives 255 * 128 / 255 = 128; the margin of 2 is for rounding.
    EXPECT_NEAR(f.at(20, 210).r, 128, 2) << "half-transparent white over black";
    endFrame();
}

TEST_F(Window, TextMeasuresWhatItDraws) {
    Typeface font;
    ASSERT_TRUE(font.loadDefault());
    EXPECT_FALSE(Typeface().valid());
    Typeface bad;
    // A failed load leaves the typeface invalid, and measuring with it gives 0.
    EXPECT_FALSE(bad.load("/nonexistent/font.ttf"));
    EXPECT_FALSE(bad.valid());
    EXPECT_EQ(bad.measure("abc", 20, 0), 0.0f);

    const float plain = font.measure("VESKAR", 40, 0);
    EXPECT_GT(plain, 60.0f);
    // Six letters have five gaps, so a spacing of 3 adds 15. Nothing is added after the last
    // letter.
    EXPECT_FLOAT_EQ(font.measure("VESKAR", 40, 3), plain + 5 * 3) << "spacing between glyphs";
    // Twice the size should give about twice the width; 1.8 leaves room for glyph widths that do
    // not scale exactly.
    EXPECT_GT(font.measure("VESKAR", 80, 0), plain * 1.8f) << "each size drawn as asked";
    EXPECT_EQ(font.measure("", 40, 3), 0.0f);
    // The text is one letter in two UTF-8 bytes. Counted by bytes it would have a gap, and the
    // spacing of 2 would make it wider.
    EXPECT_FLOAT_EQ(font.measure("\xc3\xa9", 40, 2), font.measure("\xc3\xa9", 40, 0))
        << "one code point, however many bytes";

    clearFrame({0, 0, 0, 255});
    const Point at{100, 100};
    font.draw("VESKAR", at, 40, 3, {255, 255, 255, 255});
    const float width = font.measure("VESKAR", 40, 3);
    const Frame f = readFrame();
    // The bounds start inside out, so the first bright pixel sets them all, and right stays -1 if
    // nothing was drawn.
    int left = f.width;
    int right = -1;
    int top = f.height;
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            // Half brightness or more counts as text, which leaves out the faint pixels of
            // smoothed edges.
            if (f.at(x, y).r > 128) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
            }
        }
    }
    ASSERT_GE(right, 0) << "the text drew nothing";
    // The glyphs may start a few pixels inside the box, because of the blank margin a font puts
    // beside a letter, but not to the left of the asked position.
    EXPECT_GE(left, 100);
    EXPECT_LE(left, 106);
    EXPECT_GE(top, 100);
    EXPECT_LE(right, static_cast<int>(at.x + width));
    EXPECT_GE(right, static_cast<int>(at.x + width) - 12) << "the measure is the drawn width";
    endFrame();
}

TEST_F(Window, ClockAndFrameCount) {
    const double start = timeSeconds();
    EXPECT_GE(start, 0.0);
    // The clock counts from the opening of the window, a moment ago in SetUp(), and not from the
    // start of the test process.
    EXPECT_LT(start, 5.0);
    const std::uint64_t frames = frameCount();
    EXPECT_EQ(frames, 0u);
    // 50 frames a second is 20 ms each. Five frames take 100 ms, or 80 if the first does not wait,
    // so the 70 ms asked for below holds either way.
    setTargetFps(50);
    for (int i = 0; i < 5; ++i) {
        endFrame();
    }
    EXPECT_EQ(frameCount(), frames + 5);
    EXPECT_GT(timeSeconds(), start + 0.07);
    closeWindow();
    // With no window the clock reads 0.
    EXPECT_EQ(timeSeconds(), 0.0);
    ASSERT_TRUE(openWindow(gameWindow()));
    EXPECT_EQ(frameCount(), 0u) << "counted per window";
}

TEST(WindowOpen, MultisamplingWhenTheDisplayHasItAndAPlainWindowElse) {
    WindowOptions options = gameWindow();
    options.multisamples = 4;
    ASSERT_TRUE(openWindow(options));
    // Xvfb's software GL may or may not offer it; either way the window draws.
    clearFrame({1, 2, 3, 255});
    fillRect({0, 0, 10, 10}, {9, 8, 7, 255});
    const Frame f = readFrame();
    EXPECT_EQ(f.at(5, 5), (Pixel{9, 8, 7, 255}));
    EXPECT_EQ(f.at(50, 50), (Pixel{1, 2, 3, 255}));
    // Printed and not checked, since the answer depends on the display.
    std::printf("multisampled: %s\n", isMultisampled() ? "yes" : "no");
    endFrame();
    closeWindow();
    EXPECT_FALSE(isMultisampled());
}

TEST_F(Window, TextureDrawsItsSourceIntoTheDestination) {
    // Top half one colour, bottom half another, in distinct channel values so
    // that a swapped byte order shows.
    constexpr int kSize = 64;
    const Pixel top{200, 40, 10, 255};
    const Pixel bottom{20, 90, 230, 255};
    std::vector<std::uint8_t> image(kSize * kSize * 4);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const Pixel p = y < kSize / 2 ? top : bottom;
            // Works because Pixel is exactly four bytes in the order r, g, b, a, the order the
            // texture expects.
            std::memcpy(&image[(y * kSize + x) * 4], &p, 4);
        }
    }
    Texture texture;
    ASSERT_TRUE(texture.create(kSize, kSize));
    EXPECT_EQ(texture.width(), kSize);
    // With no pitch given, the rows are taken as packed tightly.
    ASSERT_TRUE(texture.update(image.data()));

    struct Case {
        Rect source;
        Pixel inside;
    };
    // The third source has fractional edges: it runs from row 32.4 to row 63.6, within the bottom
    // half, and so must show no trace of the top colour.
    const Case cases[] = {
        {{0, 0, kSize, kSize / 2}, top},
        {{0, kSize / 2, kSize, kSize / 2}, bottom},
        {{0, kSize / 2 + 0.4f, kSize, kSize / 2 - 0.8f}, bottom},
    };
    const Rect dst{100, 50, 200, 100};
    const Pixel black{0, 0, 0, 255};
    for (const Case& c : cases) {
        clearFrame({0, 0, 0, 255});
        texture.draw(c.source, dst);
        const Frame f = readFrame();
        ASSERT_EQ(f.width, 640);
        // Inside, away from the edges where filtering blends in neighbours.
        for (const auto& [x, y] : {std::pair{110, 60}, {200, 100}, {290, 140}}) {
            EXPECT_EQ(f.at(x, y), c.inside) << x << "," << y;
        }
        // The first pixels outside each edge: the destination covers x from 100 to 299 and y from
        // 50 to 149.
        for (const auto& [x, y] : {std::pair{99, 100}, {300, 100}, {200, 49}, {200, 150}}) {
            EXPECT_EQ(f.at(x, y), black) << x << "," << y;
        }
        endFrame();
    }
}

TEST_F(Window, TextureUploadAndFill) {
    Texture texture;
    ASSERT_TRUE(texture.create(8, 4));

    // Rows with padding between them.
    const int pitch = 8 * 4 + 12;
    // The filler differs from the picture's colour, so an upload that ignored the pitch would draw
    // some of it into the texture.
    std::vector<std::uint8_t> padded(pitch * 4, 0xEE);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            const std::uint8_t p[4] = {30, 60, 90, 255};
            std::memcpy(&padded[y * pitch + x * 4], p, 4);
        }
    }
    // A pitch of 31 bytes cannot hold a row of 8 pixels, which needs 32, and is refused.
    EXPECT_FALSE(texture.update(padded.data(), 8 * 4 - 1));
    EXPECT_FALSE(texture.update(nullptr));
    ASSERT_TRUE(texture.update(padded.data(), pitch));
    clearFrame({0, 0, 0, 255});
    texture.draw({0, 0, 8, 4}, {0, 0, 640, 448});
    EXPECT_EQ(readFrame().at(320, 224), (Pixel{30, 60, 90, 255}));
    endFrame();

    // Replaces the uploaded picture with one colour, with no pixel buffer from the caller.
    ASSERT_TRUE(texture.fill({255, 0, 255, 255}));
    clearFrame({0, 0, 0, 255});
    texture.draw({0, 0, 8, 4}, {0, 0, 640, 448});
    EXPECT_EQ(readFrame().at(320, 224), (Pixel{255, 0, 255, 255}));
    endFrame();

    // A fresh texture is transparent: the cleared frame shows through.
    Texture blank;
    ASSERT_TRUE(blank.create(16, 16));
    clearFrame({5, 6, 7, 255});
    blank.draw({0, 0, 16, 16}, {0, 0, 640, 448});
    EXPECT_EQ(readFrame().at(320, 224), (Pixel{5, 6, 7, 255}));
    endFrame();

    testing::internal::CaptureStderr();
    // The texture was valid until here. A create() that fails does not leave the old picture in
    // place: valid() is false afterwards.
    EXPECT_FALSE(texture.create(0, 4));
    EXPECT_FALSE(texture.create(100000, 4));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(texture.valid());
}

TEST_F(Window, TextureOutlivingItsWindowTurnsInvalid) {
    Texture texture;
    ASSERT_TRUE(texture.create(16, 16));
    // Moving hands the texture over, so the source is left invalid and two objects never stand for
    // the same one.
    Texture moved = std::move(texture);
    EXPECT_FALSE(texture.valid());
    EXPECT_TRUE(moved.valid());
    closeWindow();
    EXPECT_FALSE(moved.valid());
    // Drawing with a texture whose window is gone must do nothing; getting past this line is the
    // check.
    moved.draw({0, 0, 16, 16}, {0, 0, 16, 16});
    EXPECT_FALSE(moved.update(std::vector<std::uint8_t>(16 * 16 * 4).data()));
    ASSERT_TRUE(openWindow(gameWindow()));
    EXPECT_FALSE(moved.valid()); // not the new window's texture either
    // Giving up a texture of the closed window must work while another window is open.
    moved.destroy();
}

TEST_F(Window, ResizeIsReported) {
    setWindowSize(800, 600);
    // The X server carries out the resize in its own time. By the poll that reports it, the size
    // queries must already give the new values.
    ASSERT_TRUE(pollUntil([] { return isWindowResized(); }));
    EXPECT_EQ(windowWidth(), 800);
    EXPECT_EQ(windowHeight(), 600);
    pollEvents();
    EXPECT_FALSE(isWindowResized()); // reported for one poll only
    // The drawable follows the window at the next frame swap.
    clearFrame({0, 0, 0, 255});
    endFrame();
    clearFrame({1, 2, 3, 255});
    const Frame f = readFrame();
    EXPECT_EQ(f.width, 800);
    EXPECT_EQ(f.height, 600);
    // The last pixel of the new size, well outside the old 640 x 448 area.
    EXPECT_EQ(f.at(799, 599), (Pixel{1, 2, 3, 255}));
    endFrame();
}

TEST_F(Window, KeysAndTheKeyQueue) {
    // Takes in the events left over from opening the window, so the next poll handles the pushed
    // ones.
    pollEvents();
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_X);
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_X, 1); // a repeat is no new press
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_KP_0);
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_F13); // no code: ignored
    pollEvents();
    // Key codes of letters run on from KeyA: X is 23 places after A and has code 88, used as a
    // bare number below.
    EXPECT_TRUE(isKeyDown(KeyA + ('X' - 'A')));
    EXPECT_TRUE(isKeyPressed(88));
    EXPECT_TRUE(isKeyPressedRepeat(88)) << "the repeat shows as a repeat";
    EXPECT_FALSE(isKeyPressedRepeat(KeyKp0));
    EXPECT_TRUE(isKeyDown(KeyKp0));
    EXPECT_FALSE(isKeyReleased(88));
    // Presses come out oldest first, the repeat is left out, and 0 means that the queue is empty.
    EXPECT_EQ(nextKeyPressed(), 88);
    EXPECT_EQ(nextKeyPressed(), 320);
    EXPECT_EQ(nextKeyPressed(), 0);

    pushKey(SDL_KEYUP, SDL_SCANCODE_X);
    pollEvents();
    EXPECT_FALSE(isKeyDown(88));
    EXPECT_FALSE(isKeyPressed(88));
    EXPECT_FALSE(isKeyPressedRepeat(88)) << "one poll only";
    EXPECT_TRUE(isKeyReleased(88));
    EXPECT_TRUE(isKeyDown(KeyKp0));
    EXPECT_EQ(nextKeyPressed(), 0);

    // A press and release between two polls still shows as a press, and
    // as held until the next poll.
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_SPACE);
    pushKey(SDL_KEYUP, SDL_SCANCODE_SPACE);
    pollEvents();
    EXPECT_TRUE(isKeyPressed(KeySpace));
    EXPECT_TRUE(isKeyDown(KeySpace));
    EXPECT_EQ(nextKeyPressed(), KeySpace);
    pollEvents();
    EXPECT_FALSE(isKeyDown(KeySpace));

    // The queue keeps the first 16 presses.
    for (int i = 0; i < 20; ++i) {
        // SDL's letter scancodes are consecutive, so this taps A to T. The first 16, A to P, are
        // kept and Q to T are dropped.
        pushKey(SDL_KEYDOWN, static_cast<SDL_Scancode>(SDL_SCANCODE_A + i));
        pushKey(SDL_KEYUP, static_cast<SDL_Scancode>(SDL_SCANCODE_A + i));
    }
    pollEvents();
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(nextKeyPressed(), KeyA + i);
    }
    EXPECT_EQ(nextKeyPressed(), 0);

    // Losing the focus releases what is held.
    pushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    pollEvents();
    EXPECT_FALSE(isKeyDown(KeyKp0));
    EXPECT_TRUE(isKeyReleased(KeyKp0));
}

// A tap whose press and release arrive in one poll is held until a query
// has seen it and the next poll has come, however many polls pass before
// the reader looks (a game frame slower than the window's); a key or button
// held over several polls is let go at its release.
TEST_F(Window, TapsShorterThanAPollAreHeldUntilSeen) {
    pollEvents();
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_B);
    pushKey(SDL_KEYUP, SDL_SCANCODE_B);
    pushMouseButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT);
    pushMouseButton(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT);
    pollEvents();
    // Two further polls with no query in between; the taps must outlast them because nobody has
    // read them yet.
    pollEvents();
    pollEvents();
    std::atomic<int> seen{0};
    std::thread reader(
        [&] { seen = (isKeyDown(KeyA + 1) ? 1 : 0) + (isMouseButtonDown(MouseLeft) ? 2 : 0); });
    reader.join();
    EXPECT_EQ(seen.load(), 3) << "the game thread's read sees both taps";
    EXPECT_TRUE(isKeyDown(KeyA + 1)) << "until the next poll";
    EXPECT_TRUE(isMouseButtonDown(MouseLeft));
    // The taps have been read by now, so this poll ends them.
    pollEvents();
    EXPECT_FALSE(isKeyDown(KeyA + 1));
    EXPECT_FALSE(isMouseButtonDown(MouseLeft));

    // Held across polls, read on the way: up at its release.
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_B);
    pollEvents();
    EXPECT_TRUE(isKeyDown(KeyA + 1));
    pollEvents();
    EXPECT_TRUE(isKeyDown(KeyA + 1));
    pushKey(SDL_KEYUP, SDL_SCANCODE_B);
    pollEvents();
    EXPECT_FALSE(isKeyDown(KeyA + 1));

    // Losing the focus drops a tap nobody read.
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_B);
    pushKey(SDL_KEYUP, SDL_SCANCODE_B);
    pushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    pollEvents();
    EXPECT_FALSE(isKeyDown(KeyA + 1));
}

// Every press and repeat between two polls is queued in order, past the
// first-presses queue's 16.
TEST_F(Window, KeyEventsQueueEveryStrokeOfAPoll) {
    pollEvents();
    for (int i = 0; i < 5; ++i) {
        pushKey(SDL_KEYDOWN, SDL_SCANCODE_LEFT);
        pushKey(SDL_KEYUP, SDL_SCANCODE_LEFT);
    }
    // Down is pressed once and then repeats twice without a release, unlike the five separate
    // strokes of Left.
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_DOWN);
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_DOWN, 1);
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_DOWN, 1);
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_F13); // no code: not queued
    pollEvents();
    KeyEvent event;
    for (int i = 0; i < 5; ++i) {
        // Releases are not queued, so the five press and release pairs give five events.
        ASSERT_TRUE(nextKeyEvent(event)) << i;
        EXPECT_EQ(event.key, KeyLeft);
        EXPECT_FALSE(event.repeat);
    }
    for (const bool repeat : {false, true, true}) {
        ASSERT_TRUE(nextKeyEvent(event));
        EXPECT_EQ(event.key, KeyDown);
        EXPECT_EQ(event.repeat, repeat);
    }
    // An empty queue answers false and also sets the caller's event to KeyNull, so no old key is
    // left in it.
    EXPECT_FALSE(nextKeyEvent(event));
    EXPECT_EQ(event.key, KeyNull);
    pushKey(SDL_KEYUP, SDL_SCANCODE_DOWN);

    for (int i = 0; i < 70; ++i) {
        pushKey(SDL_KEYDOWN, SDL_SCANCODE_RIGHT);
        pushKey(SDL_KEYUP, SDL_SCANCODE_RIGHT);
    }
    pollEvents();
    int count = 0;
    while (nextKeyEvent(event)) {
        ++count;
    }
    EXPECT_EQ(count, 64) << "the first 64 of a poll";
    pollEvents();
    EXPECT_FALSE(nextKeyEvent(event)) << "one poll only";
}

TEST_F(Window, CloseRequests) {
    // Escape asks for closing unless another exit key is set.
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE);
    pollEvents();
    EXPECT_TRUE(windowShouldClose());
    closeWindow();

    ASSERT_TRUE(openWindow(gameWindow()));
    // A close request belongs to its window and does not carry over to the next.
    EXPECT_FALSE(windowShouldClose());
    // With no exit key set, Escape is an ordinary key that is still reported as pressed.
    setExitKey(KeyNull);
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE);
    pollEvents();
    EXPECT_FALSE(windowShouldClose());
    EXPECT_TRUE(isKeyPressed(KeyEscape));

    setExitKey(KeyF12);
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_F12);
    pollEvents();
    EXPECT_TRUE(windowShouldClose());
    closeWindow();

    ASSERT_TRUE(openWindow(gameWindow()));
    // The close button of the window's frame, in contrast to the request to end the whole program
    // below.
    pushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    pollEvents();
    EXPECT_TRUE(windowShouldClose());
    closeWindow();

    ASSERT_TRUE(openWindow(gameWindow()));
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    // No pollEvents() is called here, so the request has to be taken in by way of endFrame().
    endFrame();
    EXPECT_TRUE(windowShouldClose());
}

TEST_F(Window, MouseButtonsWheelAndMotion) {
    pollEvents();
    pushMouseButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1);
    pushMouseButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT);
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = 1;
    wheel.wheel.preciseY = 1.5f;
    SDL_PushEvent(&wheel);
    // A flipped wheel reports its steps with the opposite sign, so the second event counts as
    // -0.25. With the first that makes 1.5 - 0.25 = 1.25; the whole-number y field, 1 in both
    // events, is not used.
    wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    wheel.wheel.preciseY = 0.25f;
    SDL_PushEvent(&wheel);
    const Point start = mousePosition();
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    // The event's relative fields stay zero, so the delta expected below has to come from the
    // change in position.
    motion.motion.x = static_cast<Sint32>(start.x) + 30;
    motion.motion.y = static_cast<Sint32>(start.y) + 20;
    SDL_PushEvent(&motion);
    pollEvents();
    EXPECT_TRUE(isMouseButtonDown(MouseSideBack));
    EXPECT_TRUE(isMouseButtonPressed(MouseSideBack));
    EXPECT_TRUE(isMouseButtonDown(MouseRight));
    EXPECT_FALSE(isMouseButtonDown(MouseLeft));
    EXPECT_FLOAT_EQ(mouseWheelMove(), 1.25f);
    EXPECT_FLOAT_EQ(mouseDelta().x, 30.0f);
    EXPECT_FLOAT_EQ(mouseDelta().y, 20.0f);

    pushMouseButton(SDL_MOUSEBUTTONUP, SDL_BUTTON_X1);
    pollEvents();
    EXPECT_FALSE(isMouseButtonDown(MouseSideBack));
    EXPECT_FALSE(isMouseButtonPressed(MouseSideBack));
    EXPECT_TRUE(isMouseButtonReleased(MouseSideBack));
    EXPECT_TRUE(isMouseButtonDown(MouseRight));
    // Wheel steps and motion are gathered per poll, so a poll without any gives 0, while the right
    // button, which was not released, stays down.
    EXPECT_EQ(mouseWheelMove(), 0.0f);
    EXPECT_EQ(mouseDelta().x, 0.0f);

    // Entering the window reports where the pointer is, which is no motion;
    // the next report is.
    pushWindowEvent(SDL_WINDOWEVENT_ENTER);
    motion.motion.x = 200;
    motion.motion.y = 100;
    SDL_PushEvent(&motion);
    pollEvents();
    EXPECT_FLOAT_EQ(mousePosition().x, 200.0f);
    EXPECT_EQ(mouseDelta().x, 0.0f);
    EXPECT_EQ(mouseDelta().y, 0.0f);
    // Only x changes, from 200 to 210, and this time the pointer was already inside, so it counts
    // as motion.
    motion.motion.x = 210;
    SDL_PushEvent(&motion);
    pollEvents();
    EXPECT_FLOAT_EQ(mouseDelta().x, 10.0f);
}

TEST_F(Window, VirtualGamepad) {
    // A software gamepad with as many axes and buttons as SDL's controller layout, so the
    // controller constants can serve as its axis and button numbers.
    const int device = SDL_JoystickAttachVirtual(
        SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX, SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(device, 0) << SDL_GetError();
    // The test needs a handle of its own to set the buttons and axes.
    SDL_Joystick* joystick = SDL_JoystickOpen(device);
    ASSERT_NE(joystick, nullptr) << SDL_GetError();
    // The pad is noticed through an event, so it takes polling before it shows up in slot 0.
    ASSERT_TRUE(pollUntil([] { return isGamepadAvailable(0); }));
    EXPECT_FALSE(isGamepadAvailable(1));
    EXPECT_FALSE(gamepadName(0).empty());
    EXPECT_TRUE(gamepadName(1).empty());

    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_PRESSED);
    // The two ends of SDL's range, 32767 and -32768, must come out as exactly 1 and -1 although
    // the range is not symmetric.
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTY, -32768);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    // All inputs are set before this poll, so once the A button shows, the others are in as well.
    // The wait ends on the poll that saw the press, which the pressed check below depends on.
    ASSERT_TRUE(pollUntil([] { return isGamepadButtonDown(0, GamepadFaceDown); }));
    EXPECT_TRUE(isGamepadButtonPressed(0, GamepadFaceDown));
    EXPECT_TRUE(isGamepadButtonDown(0, GamepadDpadLeft));
    // A pulled trigger counts as a button as well as an axis.
    EXPECT_TRUE(isGamepadButtonDown(0, GamepadRightTrigger));
    EXPECT_FALSE(isGamepadButtonDown(0, GamepadLeftTrigger));
    EXPECT_FALSE(isGamepadButtonDown(0, GamepadFaceUp));
    EXPECT_FLOAT_EQ(gamepadAxis(0, GamepadAxisLeftX), 1.0f);
    EXPECT_FLOAT_EQ(gamepadAxis(0, GamepadAxisRightY), -1.0f);
    EXPECT_FLOAT_EQ(gamepadAxis(0, GamepadAxisRightTrigger), 1.0f);
    // A trigger's axis runs from -1 at rest to 1 when fully pulled, so the untouched one reads -1
    // and not 0.
    EXPECT_FLOAT_EQ(gamepadAxis(0, GamepadAxisLeftTrigger), -1.0f);
    pollEvents();
    EXPECT_TRUE(isGamepadButtonDown(0, GamepadFaceDown));
    EXPECT_FALSE(isGamepadButtonPressed(0, GamepadFaceDown)); // pressed one poll ago

    SDL_JoystickClose(joystick);
    SDL_JoystickDetachVirtual(device);
    ASSERT_TRUE(pollUntil([] { return !isGamepadAvailable(0); }));
    // The A button was not let go before the pad was detached, so losing the pad must clear its
    // held state.
    EXPECT_FALSE(isGamepadButtonDown(0, GamepadFaceDown));
}

// The pad library reads held input on the game thread while the window
// thread polls events.
TEST_F(Window, HeldStateReadsFromAnotherThread) {
    std::atomic<bool> done{false};
    std::atomic<int> seenDown{0};
    std::thread reader([&] {
        while (!done.load()) {
            // Counts the reads that find Enter down. The calls whose results are thrown away are
            // there to run the other held-state reads against the polling.
            if (isKeyDown(KeyEnter) && isWindowReady()) {
                seenDown.fetch_add(1);
            }
            (void)isMouseButtonDown(MouseLeft);
            (void)isGamepadButtonDown(0, GamepadStart);
            (void)gamepadAxis(0, GamepadAxisLeftX);
            (void)isGamepadAvailable(0);
        }
    });
    for (int i = 0; i < 50; ++i) {
        pushKey(SDL_KEYDOWN, SDL_SCANCODE_RETURN);
        pollEvents();
        pushKey(SDL_KEYUP, SDL_SCANCODE_RETURN);
        pollEvents();
    }
    // The reader may not have had a turn during the 50 short presses, so Enter is now left down
    // until it has seen it once.
    pushKey(SDL_KEYDOWN, SDL_SCANCODE_RETURN);
    pollEvents();
    while (seenDown.load() == 0) {
        std::this_thread::yield();
    }
    // Ends the reader's loop; join() would wait forever without it.
    done = true;
    reader.join();
    EXPECT_GT(seenDown.load(), 0);
}

TEST_F(Window, EndFrameKeepsTheTargetRate) {
    setTargetFps(60);
    // One frame ahead of the measurement, so that the ten timed frames start at a frame boundary
    // and not somewhere within the first wait.
    endFrame();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        clearFrame({0, 0, 0, 255});
        endFrame();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Ten frames of 16.7 ms; a late frame may be made up by the next one, so
    // the bound allows one frame less.
    EXPECT_GE(elapsed, 145ms);
}

} // namespace
