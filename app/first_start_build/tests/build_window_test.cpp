// The progress window against a private X server, over a recompiler that
// sleeps: a Cancel click or a close event stops the build, and the frames
// show the window's colours.
#include "game_code_build_support.h"
#include "keep_window_libraries.h"

#include "platform/dialogs.h"
#include "veskar2/game_code_build.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

namespace fs = std::filesystem;
using vxtest::ProgramFolder;

// The variable exists for its initializer, which registers the environment before main starts the
// tests. GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] testing::Environment* const keepLibraries =
    testing::AddGlobalTestEnvironment(new vxtest::KeepWindowLibrariesLoaded);

// Answers at once and keeps the text of each box, so a test neither waits for a user nor needs to
// find a real dialog on the screen.
class CountingDialogs : public veskar2::DialogHost {
public:
    bool canAsk() override { return true; }
    bool showBox(std::string_view, std::string_view text, veskar2::BoxIcon,
                 veskar2::BoxButtons) override {
        boxes.emplace_back(text);
        return true;
    }
    fs::path pickFile(std::string_view, const fs::path&,
                      const std::vector<veskar2::FileFilter>&) override {
        return {};
    }
    std::vector<std::string> boxes;
};

struct Pixel {
    int r, g, b;
    bool operator==(const Pixel&) const = default;
};

Pixel pixelAt(const std::vector<std::uint8_t>& rgba, int width, int x, int y) {
    // Four bytes a pixel, rows without padding: (4, 150) in a frame 520 wide starts at (150 * 520
    // + 4) * 4 = 312016. Nothing is checked against the size of the buffer, so the caller has to
    // know the frame's dimensions first.
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    return {rgba[at], rgba[at + 1], rgba[at + 2]};
}

// Standard output of a call, through a pipe.
class CaptureStdout {
public:
    // Flushing first sends text that is already buffered to the real output and keeps it out of
    // the capture.
    CaptureStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        // The text is collected in a temporary file, so a long output cannot block the writer as a
        // full pipe would.
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    // To be called exactly once: it puts the real output back and closes what the constructor
    // opened. Until then everything the process prints goes into the file.
    std::string finish() {
        // Has to come before the descriptor is switched back, or the buffered rest would go to the
        // real output.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        // The duplicated descriptor shares its position with file_, which therefore stands at the
        // end of what was written.
        std::rewind(file_);
        std::string text;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            text.append(buffer, n);
        }
        std::fclose(file_);
        return text;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

// Sends a motion before the press and release, so the pointer is already over the target when the
// button goes down. SDL copies each event into its queue, so the locals may go out of scope.
void pushMouseClick(int x, int y) {
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = x;
    motion.motion.y = y;
    SDL_PushEvent(&motion);
    SDL_Event press{};
    press.type = SDL_MOUSEBUTTONDOWN;
    press.button.button = SDL_BUTTON_LEFT;
    press.button.state = SDL_PRESSED;
    press.button.x = x;
    press.button.y = y;
    SDL_PushEvent(&press);
    SDL_Event release = press;
    release.type = SDL_MOUSEBUTTONUP;
    release.button.state = SDL_RELEASED;
    SDL_PushEvent(&release);
}

void pushClose() {
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    SDL_PushEvent(&close);
}

TEST(BuildWindow, CancelOrCloseStopsTheBuildWithoutABox) {
    for (const bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "close event" : "Cancel click");
        ProgramFolder program;
        const fs::path marker = program.root() / "started";
        // The tool sleeps past any test's time limit: only the stop ends it.
        program.fakeTool("mipxlate", "touch '" + marker.string() + "'\nexec sleep 900\n");

        CountingDialogs dialogs;
        veskar2::BuildWindowProbe probe;
        probe.dialogs = &dialogs;
        int buttonX = 0;
        int buttonY = 0;
        // Keeps the centre of the reported rectangle, for the click further down.
        probe.shown = [&](int x, int y, int w, int h) {
            buttonX = x + w / 2;
            buttonY = y + h / 2;
        };
        std::atomic<bool> pushed{false};
        std::vector<std::string> statuses;
        bool stoppingSeen = false;
        bool coloursSeen = false;
        probe.painted = [&](const std::string& status, const std::vector<std::uint8_t>& rgba,
                            int width, int height) {
            // Repeated frames with the same status add one entry, so the last element is the
            // status the window ended on.
            if (statuses.empty() || statuses.back() != status) {
                statuses.push_back(status);
            }
            // Some frame past the first report shows every colour: the
            // background, the bar's frame, its filled part, the heading.
            if (!rgba.empty() && width == 520 && height == 170 && status != "Starting" &&
                status != "Checking the build tools") {
                bool text = false;
                // Where the letters fall depends on the font, so any pixel of the heading's colour
                // within its strip will do.
                for (int y = 12; y < 34 && !text; ++y) {
                    for (int x = 16; x < width - 16 && !text; ++x) {
                        text = pixelAt(rgba, width, x, y) == Pixel{236, 224, 196};
                    }
                }
                // One frame with all the colours is enough, and later frames cannot undo it. (4,
                // 150) is the background, (16, 50) and (100, 42) are the left and top of the bar's
                // frame, (17, 50) is the gap inside it and (19, 50) the filled part.
                coloursSeen =
                    coloursSeen || (text && pixelAt(rgba, width, 4, 150) == Pixel{32, 28, 24} &&
                                    pixelAt(rgba, width, 16, 50) == Pixel{90, 78, 60} &&
                                    pixelAt(rgba, width, 100, 42) == Pixel{90, 78, 60} &&
                                    pixelAt(rgba, width, 19, 50) == Pixel{190, 150, 70} &&
                                    pixelAt(rgba, width, 17, 50) == Pixel{32, 28, 24});
            }
            if (status == "Stopping...") {
                stoppingSeen = true;
            }
            // Once the recompiler runs, click (or close) until the window
            // says it stops: the server's own pointer events may come first.
            if (!stoppingSeen && fs::exists(marker)) {
                pushed = true;
                if (byClose) {
                    pushClose();
                } else {
                    pushMouseClick(buttonX, buttonY);
                }
            }
        };
        CaptureStdout capture;
        const int code = veskar2::buildGameCodeWindow(
            veskar2::BuildSetup{program.root(), veskar2::freeSpaceOf}, program.disc(), &probe);
        // Ends the capture before the first check, so that GoogleTest's failure messages reach the
        // real output.
        const std::string out = capture.finish();
        // A stop has its own code, different from the 21 of the failure in the next test.
        EXPECT_EQ(code, 23);
        EXPECT_TRUE(pushed);
        EXPECT_TRUE(stoppingSeen);
        EXPECT_TRUE(coloursSeen);
        EXPECT_TRUE(dialogs.boxes.empty());
        // The whole output is compared, so a progress line on the console would fail the test too.
        EXPECT_EQ(out, "[veskar2] game code build: Stopped.\n");
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), "Stopping...");
    }
}

TEST(BuildWindow, AFailureShowsItsMessageInABox) {
    ProgramFolder program;
    CountingDialogs dialogs;
    veskar2::BuildWindowProbe probe;
    probe.dialogs = &dialogs;
    CaptureStdout capture;
    const int code =
        veskar2::buildGameCodeWindow(veskar2::BuildSetup{program.root(), veskar2::freeSpaceOf},
                                     program.root() / "other_boot.iso", &probe);
    const std::string out = capture.finish();
    EXPECT_EQ(code, 21);
    // Must hold before boxes[0] is read below.
    ASSERT_EQ(dialogs.boxes.size(), 1u);
#ifdef VX_RELEASE_IDENTITY
    // The reason given for a refused disc depends on how the program was built, so each kind of
    // build checks its own wording.
    EXPECT_NE(dialogs.boxes[0].find("(its boot program differs from the US release's)"),
              std::string::npos);
#else
    EXPECT_NE(dialogs.boxes[0].find("(this build accepts only the project's demo disc)"),
              std::string::npos);
#endif
    // The console line repeats the text of the box, so someone reading just the terminal learns
    // the same reason.
    EXPECT_EQ(out, "[veskar2] game code build: " + dialogs.boxes[0] + "\n");
}

TEST(BuildWindow, AlreadyBuiltShowsNoWindow) {
    ProgramFolder program;
    // The first build has to succeed, since the window call below is expected to find its result
    // and return 0 without painting.
    ASSERT_EQ(vxtest::buildIn(program).code, 0);
    bool painted = false;
    veskar2::BuildWindowProbe probe;
    probe.painted = [&](const std::string&, const std::vector<std::uint8_t>&, int, int) {
        painted = true;
    };
    // Starts after the first build, whose own output would otherwise spoil the comparison with an
    // empty string.
    CaptureStdout capture;
    EXPECT_EQ(
        veskar2::buildGameCodeWindow(veskar2::BuildSetup{program.root(), veskar2::freeSpaceOf},
                                     program.disc(), &probe),
        0);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_FALSE(painted);
}

} // namespace
