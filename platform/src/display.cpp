// Display queries through SDL2's video API, the part of the media layer that
// stands in for the Windows display enumeration.
#include "platform/display.h"

#include <SDL.h>

#include <algorithm>

namespace veskar2 {
namespace {

// Keeps the video subsystem up only for the query; SDL counts the inits, so
// a window opened elsewhere keeps its own reference.
class VideoScope {
public:
    VideoScope() : ok_(SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {}
    ~VideoScope() {
        if (ok_) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        }
    }
    VideoScope(const VideoScope&) = delete;
    VideoScope& operator=(const VideoScope&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

} // namespace

void desktopResolution(int& width, int& height) {
    width = 1920;
    height = 1080;
    VideoScope video;
    if (!video.ok()) {
        return;
    }
    SDL_DisplayMode mode{};
    if (SDL_GetDesktopDisplayMode(0, &mode) != 0 || mode.w <= 0 || mode.h <= 0) {
        return;
    }
    width = mode.w;
    height = mode.h;
}

bool currentDisplayMode(int& width, int& height, int& refreshHz) {
    VideoScope video;
    if (!video.ok()) {
        return false;
    }
    SDL_DisplayMode mode{};
    if (SDL_GetDesktopDisplayMode(0, &mode) != 0 || mode.w <= 0 || mode.h <= 0) {
        return false;
    }
    width = mode.w;
    height = mode.h;
    refreshHz = mode.refresh_rate;
    return true;
}

std::vector<DisplayMode> launcherDisplayModes(std::vector<DisplayMode> modes) {
    std::vector<DisplayMode> kept;
    for (const DisplayMode& m : modes) {
        if (m.width < 1280 || m.height < 720) {
            continue;
        }
        if (std::find(kept.begin(), kept.end(), m) == kept.end()) {
            kept.push_back(m);
        }
    }
    std::sort(kept.begin(), kept.end(), [](const DisplayMode& a, const DisplayMode& b) {
        return a.width != b.width ? a.width < b.width : a.height < b.height;
    });
    return kept;
}

std::vector<DisplayMode> listDisplayModes() {
    VideoScope video;
    if (!video.ok()) {
        return {};
    }
    std::vector<DisplayMode> modes;
    const int count = SDL_GetNumDisplayModes(0);
    for (int i = 0; i < count; ++i) {
        SDL_DisplayMode mode{};
        if (SDL_GetDisplayMode(0, i, &mode) != 0) {
            break;
        }
        modes.push_back({mode.w, mode.h});
    }
    return launcherDisplayModes(std::move(modes));
}

} // namespace veskar2
