#pragma once

// What an SDL window shows on the X server, read with XGetImage, for tests
// that judge a presented frame by the window itself.

#include <cstdint>
#include <vector>

struct SDL_Window;

namespace vxvk {

// The window's pixels as 0xRRGGBB, rows packed; empty when the window cannot
// be read.
std::vector<std::uint32_t> WindowPixels(SDL_Window* window, int width, int height);

// Reads the window until every pixel is the colour or the deadline passes:
// the server may show a present a little after the device has handed it
// over, and a loaded machine much later. The two minutes only keep a window
// that never shows it from hanging the test. Gives the last pixels read.
std::vector<std::uint32_t> WaitForWindowColour(SDL_Window* window, int width, int height,
                                               std::uint32_t rgb);

} // namespace vxvk
