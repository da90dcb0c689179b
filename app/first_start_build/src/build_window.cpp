// The progress window of the first-start build: the window's loop and its
// painting on the calling thread, the build on one worker thread.
#include "veskar2/built_stamp.h"
#include "veskar2/dialogs.h"
#include "veskar2/game_code_build.h"

#include "media/media.h"
#include "platform/dialogs.h"
#include "platform/log.h"

#include <thread>

namespace veskar2 {

namespace fs = std::filesystem;

namespace {

constexpr int windowWidth = 520;
constexpr int windowHeight = 170;
constexpr const char* fontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr media::Color background{32, 28, 24, 255};
constexpr media::Color textColour{236, 224, 196, 255};
constexpr media::Color frameColour{90, 78, 60, 255};
constexpr media::Color barColour{190, 150, 70, 255};
constexpr media::Color buttonFace{52, 46, 40, 255};
constexpr media::Color disabledText{130, 122, 108, 255};

// Shared between the window's thread and the build's threads.
struct BuildWindowState {
    // A lone number, so an atomic will do; status and stopping have to change together and are
    // guarded by the mutex.
    std::atomic<double> fraction{0.0};
    std::mutex mutex;
    std::string status = "Starting";
    // Set with the status "Stopping...", which later reports (the stopped
    // jobs still count themselves) must not replace.
    bool stopping = false;
    BuildStopFlag stop{0};
    // Set by the worker as its last act; the window's loop runs until it is no longer 0.
    std::atomic<std::uint8_t> done{0};
};

// A line of text kept as a texture, drawn again only when it changes.
class TextLine {
public:
    void set(const media::Font& font, const std::string& text, media::Color colour) {
        // The texture has to be valid for the early return, so a line that has no texture yet is
        // tried again at the next call.
        if (text == text_ && colour.r == colour_.r && colour.g == colour_.g &&
            colour.b == colour_.b && texture_.valid()) {
            return;
        }
        text_ = text;
        colour_ = colour;
        media::TextImage image;
        if (font.render(text, colour, image) && texture_.create(image.width, image.height)) {
            texture_.update(image.rgba.data());
        }
    }
    // At (x, y), cut at maxWidth.
    void draw(float x, float y, float maxWidth) const {
        if (!texture_.valid()) {
            return;
        }
        const float width = std::min(maxWidth, static_cast<float>(texture_.width()));
        const float height = static_cast<float>(texture_.height());
        // Source and target are the same size, so a line that is too wide is cut at the right and
        // not squeezed.
        texture_.draw({0, 0, width, height}, {x, y, width, height});
    }
    int width() const { return texture_.valid() ? texture_.width() : 0; }
    int height() const { return texture_.valid() ? texture_.height() : 0; }

private:
    std::string text_;
    media::Color colour_{};
    media::Texture texture_;
};

// The text, or as much of it as fits followed by "...".
std::string withEllipsis(const media::Font& font, const std::string& text, int width) {
    if (font.measure(text) <= width) {
        return text;
    }
    std::string cut = text;
    while (!cut.empty()) {
        // Drop one whole UTF-8 character.
        do {
            cut.pop_back();
        } while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80);
        if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0xC0) {
            cut.pop_back();
        }
        if (font.measure(cut + "...") <= width) {
            return cut + "...";
        }
    }
    return "...";
}

// The right and bottom edges are outside: with a button at x 414 and width 90, 503 is a hit and
// 504 is not.
bool inside(const media::Rect& r, media::Point p) {
    return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

} // namespace

int buildGameCodeWindow(const fs::path& disc) {
    return buildGameCodeWindow(defaultBuildSetup(), disc);
}

int buildGameCodeWindow(const BuildSetup& setup, const fs::path& disc,
                        const BuildWindowProbe* probe) {
    std::string reason;
    // Tested before a window is opened, so a start with finished game code shows none.
    if (checkBuiltGameCode(buildPathsFor(setup.programFolder), reason)) {
        return buildOk;
    }
    media::WindowOptions options;
    options.width = windowWidth;
    options.height = windowHeight;
    options.title = "Veskar II PC";
    if (!media::openWindow(options)) {
        // Without a window the build still runs, with its progress on the console.
        return buildGameCodeConsole(setup, disc);
    }
    media::setExitKey(0);
    media::setTargetFps(10); // a repaint every 100 ms
    media::Font font;
    font.open(fontPath, 15);

    const float right = static_cast<float>(media::windowWidth());
    const float bottom = static_cast<float>(media::windowHeight());
    const media::Rect button{right - 106, bottom - 38, 90, 28};
    if (probe != nullptr && probe->shown) {
        // Told before the worker starts, so a probe knows where the button is from the first
        // frame.
        probe->shown(static_cast<int>(button.x), static_cast<int>(button.y),
                     static_cast<int>(button.width), static_cast<int>(button.height));
    }

    BuildWindowState state;
    // The worker writes result and message without a lock; this thread reads them only after
    // join(), which makes those writes visible.
    int result = buildFailed;
    std::string message;
    std::thread worker([&] {
        const BuildProgress progress = [&state](double fraction, const std::string& text) {
            // Stored even after a cancel; only the status text is frozen by stopping.
            state.fraction.store(fraction);
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!state.stopping) {
                state.status = text;
            }
        };
        result = runGameCodeBuild(setup, disc, progress, state.stop, message);
        state.done.store(1);
    });

    bool cancelled = false;
    const auto cancel = [&] {
        // A click on the button and closing the window both lead here, and only the first call
        // does the work. This thread alone touches cancelled, so it needs no lock.
        if (cancelled) {
            return;
        }
        cancelled = true;
        state.stop.exchange(1);
        std::lock_guard<std::mutex> lock(state.mutex);
        state.stopping = true;
        state.status = "Stopping...";
    };

    TextLine heading;
    TextLine status;
    TextLine cancelText;
    heading.set(font, "Building the game code from your disc (first start only)", textColour);
    while (state.done.load() == 0) {
        std::string text;
        {
            // Copied out so that measuring and drawing happen without the lock and do not hold up
            // a build thread that reports progress.
            std::lock_guard<std::mutex> lock(state.mutex);
            text = state.status;
        }
        const float textWidth = right - 32;
        status.set(font, withEllipsis(font, text, static_cast<int>(textWidth)), textColour);
        cancelText.set(font, "Cancel", cancelled ? disabledText : textColour);

        media::clearFrame(background);
        heading.draw(16, 12, textWidth);
        status.draw(16, 72, textWidth);
        // The bar: a one-pixel frame, then the filled part 2 pixels inside.
        media::fillRect({16, 42, right - 32, 20}, frameColour);
        media::fillRect({17, 43, right - 34, 18}, background);
        const float inner = right - 36;
        const double fraction = std::clamp(state.fraction.load(), 0.0, 1.0);
        // Whole pixels only: in a window 520 wide inner is 484, so 0.5 fills 242 pixels and 0.001
        // fills none.
        const float filled = static_cast<float>(static_cast<int>(inner * fraction));
        if (filled > 0) {
            media::fillRect({18, 44, filled, 16}, barColour);
        }
        media::fillRect(button, frameColour);
        media::fillRect({button.x + 1, button.y + 1, button.width - 2, button.height - 2},
                        buttonFace);
        cancelText.draw(button.x + (button.width - static_cast<float>(cancelText.width())) / 2,
                        button.y + (button.height - static_cast<float>(cancelText.height())) / 2,
                        button.width);
        if (probe != nullptr && probe->painted) {
            std::vector<std::uint8_t> pixels;
            int width = 0;
            int height = 0;
            // Read after the last drawing call and before endFrame, so the probe gets this
            // complete frame.
            media::readFramePixels(pixels, width, height);
            probe->painted(text, pixels, width, height);
        }
        media::endFrame();

        if (!cancelled && media::isMouseButtonPressed(media::MouseLeft) &&
            inside(button, media::mousePosition())) {
            cancel();
        }
        // Closing the window during the build stops it; the window stays
        // until the build has ended.
        if (media::windowShouldClose()) {
            cancel();
        }
    }
    media::closeWindow();
    // The loop ended because done was set, so the worker has nothing left but to return and the
    // join is short.
    worker.join();

    // A stop is the player's own choice and gets no message box. If the cancel came after the
    // build's last stop test, the result can still be buildOk.
    if (result != buildOk && result != buildStopped) {
        const std::string text = message.empty() ? buildFailureText(result) : message;
        if (probe != nullptr && probe->dialogs != nullptr) {
            showMessage(*probe->dialogs, text, true);
        } else {
            showMessage(text, true);
        }
    }
    log::print(log::blocks::veskar2Out, "game code build: %s\n",
               result != buildOk ? message.c_str() : "done");
    log::flush(log::Stream::out);
    return result;
}

} // namespace veskar2
