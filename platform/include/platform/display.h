#pragma once

#include <vector>

namespace veskar2 {

// One display mode: width then height, in pixels.
struct DisplayMode {
    int width = 0;
    int height = 0;
    bool operator==(const DisplayMode&) const = default;
};

// Size of the primary display's current mode; 1920 x 1080 when it cannot be
// read (no display, or a zero size).
void desktopResolution(int& width, int& height);

// The primary display's current mode and its refresh rate in Hz (0 when the
// display does not say). False when no display can be asked.
bool currentDisplayMode(int& width, int& height, int& refreshHz);

// The primary display's modes for the launcher's resolution row: at least
// 1280 x 720, one entry per size, ascending by width then height. Empty when
// no display can be asked.
std::vector<DisplayMode> listDisplayModes();

// The filter and order listDisplayModes applies to the modes the display
// reports (refresh rate and colour depth are not looked at).
std::vector<DisplayMode> launcherDisplayModes(std::vector<DisplayMode> modes);

} // namespace veskar2
