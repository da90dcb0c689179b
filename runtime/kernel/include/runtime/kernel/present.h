#pragma once

// The game thread and the presentation of the guest's picture: settings the
// player services, patches and the picture hand-over change, and what was
// last presented. PS2Runtime::run and PS2Runtime::buildPresentFrame use them.

#include <atomic>
#include <cstdint>

class PS2Runtime;

namespace veskar2 {

struct PresentRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

// What the window shows: the last hardware readback picture's pixels (null
// for CPU GS pictures), the picture's size and the two rectangles of the
// draw. Written by the present loop on the main thread.
struct PresentState {
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    PresentRect source;
    PresentRect destination;
};

// True when a picture has been presented (width and height not 0).
bool getPresentedPicture(const uint8_t** pixels, int* width, int* height, PresentRect* source,
                         PresentRect* destination);

// The fraction of the picture's height shown, kept when 0.05 < v < 1, else 1.
void setPresentVerticalScale(float scale);
float presentVerticalScale();
// Mouse wheel and buttons count as input in new-only mode.
void setMouseActivityWakes(bool wakes);
// Replaces the vblank count as the new-only mode's frame counter; null
// restores it.
using FrameCountSource = uint64_t (*)();
void setFrameCountSource(FrameCountSource source);

// Where a picture of width x height goes in a window of the given size:
// letterboxed, centred, scaled evenly, the middle verticalScale of its rows.
void computePresentRects(int width, int height, int windowWidth, int windowHeight, float aspect,
                         float verticalScale, PresentRect* source, PresentRect* destination);

// Names the calling thread where the system offers it.
void setThreadName(const char* name);

// The game thread's body: attaches the scheduler to the runtime's main
// context and runs it until it returns; errors end the guest run, not the
// process. finished becomes true at the end.
void gameThreadMain(PS2Runtime* runtime, std::atomic<bool>* finished);

} // namespace veskar2
