#pragma once

namespace veskar2 {

// True when this process has a display to show windows and message boxes
// on: DISPLAY or WAYLAND_DISPLAY is set and not empty. Every dialog of the
// program asks this one question; it is built for baseline x86-64 because
// the processor gate asks it before the processor is known to run the rest.
bool displayAvailable();

// Whether a window on SDL's video driver `driver` would be seen. SDL falls
// back to its offscreen or dummy driver when no display answers, and a
// window there shows nothing, so those two count only when SDL_VIDEODRIVER
// names them (SDL reads it as a comma-separated list, in any case).
bool videoDriverAccepted(const char* driver);

} // namespace veskar2
