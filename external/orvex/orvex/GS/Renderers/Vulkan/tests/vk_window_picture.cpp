/*
 * Reads a window's pixels back from the X server and polls them until the whole window shows one
 * colour. The polling function calls the reading one every few milliseconds and returns its last
 * result.
 */
#include "vk_window_picture.h"

#include <algorithm>
#include <chrono>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vxvk {

std::vector<std::uint32_t> WindowPixels(SDL_Window* window, int width, int height) {
    SDL_SysWMinfo wm;
    // SDL requires the version to be filled in before it will fill the rest of the structure.
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(window, &wm) || wm.subsystem != SDL_SYSWM_X11)
        return {};
    Display* display = wm.info.x11.display;
    // Everything the device's presents sent on this connection is in the
    // server before the image is taken.
    XSync(display, False);
    XImage* image = XGetImage(display, wm.info.x11.window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image)
        return {};
    std::vector<std::uint32_t> out;
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu);
    XDestroyImage(image);
    return out;
}

std::vector<std::uint32_t> WaitForWindowColour(SDL_Window* window, int width, int height,
                                               std::uint32_t rgb) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::vector<std::uint32_t> seen;
    do {
        seen = WindowPixels(window, width, height);
        // all_of is true for an empty range, so without this check an unreadable window would pass
        // as a match. Such a window is retried until the deadline instead.
        if (!seen.empty() &&
            std::all_of(seen.begin(), seen.end(), [&](std::uint32_t p) { return p == rgb; }))
            break;
        // The read comes before the deadline test, so at least one is made.
        SDL_Delay(2);
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
}

} // namespace vxvk
