// The per-frame player step: movie framing, the HUD and icon settings, the
// mouse, the hot keys, the frame rate and the overlay; screenshots and bug
// captures.

#include "veskar2/player_services.h"

#include "player_internal.h"

#include "media/media.h"
#include "platform/env_switches.h"
#include "platform/log.h"
#include "platform/program_paths.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/present.h"
#include "runtime/movie/movie_pictures.h"
#include "veskar2/asset_steps.h"
#include "veskar2/diagnostics.h"
#include "veskar2/gs_engine.h"
#include "veskar2/gs_handover.h"
#include "veskar2/settings.h"
#include "veskar2/wide2d.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>
#include <system_error>

namespace veskar2 {

namespace {

constexpr float kFourThree = 1.3333334f;
constexpr double kMovieGapSeconds = 0.34;
constexpr int kLastScreenshotNumber = 1000000;
constexpr int kLastCaptureNumber = 1000;

MovieWatch& movieWatch() {
    static MovieWatch watch;
    return watch;
}

void applyFraming(PlayerState& s, const MovieFraming& target) {
    if (target.aspect == s.appliedAspect && target.zoom == s.appliedZoom) {
        return;
    }
    s.appliedAspect = target.aspect;
    s.appliedZoom = target.zoom;
    setPresentAspect(target.aspect);
    Wide2d::setAspect(target.aspect);
    setPresentVerticalScale(target.zoom);
}

void stepResolution(bool up) {
    Settings& settings = Settings::instance();
    const int wanted = std::clamp(settings.internalResolution + (up ? 1 : -1), 1, 8);
    const int r = setGsInternalResolution(wanted);
    if (r < 1) {
        Player::showNote("Internal resolution needs the Orvex renderer");
        return;
    }
    settings.internalResolution = r;
    Settings::stored().internalResolution = r;
    Settings::stored().save();
    Player::showNote("Internal resolution " + std::to_string(r) + "x (" + std::to_string(640 * r) +
                     " x " + std::to_string(448 * r) + ")");
}

void toggleDisplayMode() {
    const media::WindowMode mode = media::windowMode();
    if (mode != media::WindowMode::windowed) {
        media::setWindowMode(media::WindowMode::windowed);
        Player::fitWindow();
        return;
    }
    const int display = Settings::instance().display;
    // A plain window goes to borderless when windowed is what the settings ask.
    Player::enterDisplayMode(display == 2 ? 0 : display);
}

bool anyExists(const std::filesystem::path& base, std::initializer_list<const char*> suffixes) {
    std::error_code error;
    for (const char* suffix : suffixes) {
        std::filesystem::path file = base;
        file += suffix;
        if (std::filesystem::exists(file, error)) {
            return true;
        }
    }
    return false;
}

} // namespace

MovieFraming MovieWatch::step(std::uint64_t pictureCount, double now, const std::string& movies,
                              float displayAspect, std::uint64_t gameFlips, std::uint64_t shownFlip,
                              std::uint64_t pictureFlips) {
    if (pictureCount != lastCount_) {
        lastCount_ = pictureCount;
        changedAt_ = now;
        seen_ = true;
    }
    const bool picturesComing = seen_ && now - changedAt_ < kMovieGapSeconds;
    if (picturesComing) {
        movieFlips_ = gameFlips;
    }
    // The game's flips so far may stop short of the one that shows the last
    // picture it fetched: a game held (or slowed) right after the fetch
    // flips it only after the time above has run out.
    if (seen_) {
        movieFlips_ = std::max(movieFlips_, pictureFlips + 1);
    }
    playing_ = picturesComing || (seen_ && shownFlip <= movieFlips_);
    if (!playing_) {
        return {displayAspect, 1.0f};
    }
    if (movies == "zoom" && displayAspect > kFourThree) {
        return {displayAspect, kFourThree / displayAspect};
    }
    return {kFourThree, 1.0f};
}

std::filesystem::path freeNumberedPath(const std::filesystem::path& folder, const std::string& stem,
                                       const std::string& suffix, const std::string& separator,
                                       int last) {
    std::error_code error;
    std::filesystem::path path = folder / (stem + suffix);
    for (int n = 2; std::filesystem::exists(path, error) || error; ++n) {
        if (n > last) {
            return {};
        }
        path = folder / (stem + separator + std::to_string(n) + suffix);
    }
    return path;
}

std::filesystem::path freeCaptureBase(const std::filesystem::path& folder, std::time_t now) {
    // A second capture within the same second takes a base of its own, so
    // the first's files are kept.
    const std::string seconds = std::to_string(static_cast<long long>(now));
    std::filesystem::path base = folder / seconds;
    for (int n = 2; anyExists(base, {".ram", ".spr", ".gstrace"}); ++n) {
        if (n > kLastCaptureNumber) {
            return {};
        }
        base = folder / (seconds + "-" + std::to_string(n));
    }
    return base;
}

bool Player::takeScreenshot() {
    const PictureRect rect = pictureRect();
    media::Picture picture;
    bool ok = media::captureFrame(
        picture, static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
        static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height)));
    const std::filesystem::path folder = exeFolder() / "Screenshots";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    char stamp[64];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "Veskar2_%Y-%m-%d_%H-%M-%S", &local);
    const std::filesystem::path path =
        freeNumberedPath(folder, stamp, ".png", "_", kLastScreenshotNumber);
    ok = ok && !path.empty() && media::writePng(path, picture);
    log::print(log::blocks::player, "screenshot %s%s\n",
               ok ? "saved: " : "FAILED: ", path.string().c_str());
    log::flush(log::Stream::out);
    showNote(ok ? "Screenshot saved" : "Screenshot failed");
    return ok;
}

void Player::bugCapture() {
    const std::string letters = lastPicturesText();
    takeScreenshot();
    const std::filesystem::path folder = exeFolder() / "bugcaptures";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::filesystem::path base = freeCaptureBase(folder, std::time(nullptr));
    const bool started = !base.empty() && dumpRamAndScratchpad(base.string());
    log::print(log::blocks::player, "bug capture %s%s | last pictures (R real, I in-between): %s\n",
               started ? "saved: " : "FAILED: ", base.string().c_str(), letters.c_str());
    log::flush(log::Stream::out);
    showNote(started ? "Screenshot and bug capture saved" : "Screenshot saved (no new capture)");
}

namespace {

void (*iconStyleSetter)(int) = &setButtonIconStyle;

// The first choice of vector icons records their shapes: a fraction of a
// second in an optimised build, seconds under a sanitizer. The window reads
// its events only between frames, so a frame held that long lets a key go
// down and up again unseen by the pad. The recording runs on a thread of its
// own and the style is handed over each frame once it is done.
void applyIconStyle(PlayerState& s, int style) {
    if (!s.iconsRecorded && s.iconRecording.valid()) {
        if (s.iconRecording.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            return;
        }
        s.iconRecording.get();
        s.iconsRecorded = true;
    }
    if (s.iconsRecorded || style == 0) {
        iconStyleSetter(style);
        return;
    }
    s.iconRecording =
        std::async(std::launch::async, [setter = iconStyleSetter, style] { setter(style); });
}

} // namespace

void setIconStyleSetterForTest(void (*setter)(int style)) {
    PlayerState& s = playerState();
    if (s.iconRecording.valid()) {
        s.iconRecording.get();
    }
    s.iconsRecorded = false;
    iconStyleSetter = setter != nullptr ? setter : &setButtonIconStyle;
}

void Player::frameForPicture(std::uint64_t pictureFlip) {
    PlayerState& s = playerState();
    if (!s.installed) {
        return;
    }
    // The movie's gap is the game's time: the window may ask seconds after
    // the game fetched, and a held or slowed game fetches nothing meanwhile.
    applyFraming(s, movieWatch().step(moviePictureCount(), displayGameSeconds(),
                                      Settings::instance().movies, s.displayAspect,
                                      displayFlipCount(), pictureFlip, movieLastPictureFlips()));
}

void Player::handleHotkeys() {
    PlayerState& s = playerState();
    if (!s.installed) {
        return;
    }
    Settings& settings = Settings::instance();
    const double now = media::timeSeconds();
    ++s.frames;

    updateAiMovie(movieWatch().playing());
    updateMouse();
    applyIconStyle(s, iconStyle());
    setMenuFontSharp(settings.menuFont == "sharp");
    setHudMode(battleHudMode(settings.battleHud));
    if (settings.battleHud == "ai") {
        pollHudUpscale();
    }

    const bool alt = media::isKeyDown(media::KeyLeftAlt) || media::isKeyDown(media::KeyRightAlt);
    if (alt && media::isKeyPressed(media::KeyEnter)) {
        toggleDisplayMode();
    }
    const auto fKey = [](int n) { return media::isKeyPressed(media::KeyF1 + n - 1); };
    if (fKey(1)) {
        s.fpsVisible = !s.fpsVisible;
        settings.fpsCounter = s.fpsVisible;
        Settings::stored().fpsCounter = s.fpsVisible;
        Settings::stored().save();
    }
    if (fKey(4)) {
        stepResolution(true);
    } else if (fKey(3)) {
        stepResolution(false);
    }
    if (fKey(9)) {
        bugCapture();
    }
    // Ctrl+F12 is the window's GIF recording, not a picture.
    const bool ctrl =
        media::isKeyDown(media::KeyLeftControl) || media::isKeyDown(media::KeyRightControl);
    if (fKey(12) && !ctrl) {
        if (veskar2::env::on("PLEXO_PERF_LOG")) {
            bugCapture();
        } else {
            takeScreenshot();
        }
    }

    if (now - s.measuredAt >= 1.0) {
        if (s.measured) {
            s.framesPerSecond =
                static_cast<double>(s.frames - s.framesAtMeasure) / (now - s.measuredAt);
        } else {
            s.framesPerSecond = 0.0;
        }
        s.measured = true;
        s.framesAtMeasure = s.frames;
        s.measuredAt = now;
    }
    drawOverlay();
}

} // namespace veskar2
