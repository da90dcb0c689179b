#pragma once

// The game thread and the presentation of the guest's picture: settings the
// player services, patches and the picture hand-over change, and what was
// last presented. PS2Runtime::run and PS2Runtime::buildPresentFrame use them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

// The game's flip whose picture the window shows, as the present step logs
// it (main thread).
uint64_t presentedPictureFlip();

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

// The game's flips: each vertical blank whose displayed frame buffer
// (circuit 1's page, circuit 2's when only it is on, none or both as their
// own values) differs from the last one's counts one. The kernel counts them
// at every vertical blank before the GS hooks see it; displayFlipCount is
// the number so far, displayFlipAt the number at a recent vertical blank
// (the current number when that one is no longer kept).
void countDisplayFlip(uint64_t vblank, uint64_t pmode, uint64_t dispfb1, uint64_t dispfb2);
uint64_t displayFlipCount();
uint64_t displayFlipAt(uint64_t vblank);
// The game's time: the vertical blanks counted so far, in seconds. It stands
// while the game is held or a loaded machine slows it, so "a while ago" by
// it means the game's while, however late the window asks.
double displayGameSeconds();
// The flip number of the picture a readFrame hook handed over last, for the
// present step's log of the pictures it shows; null (the default) takes
// the flip count at the readback.
using PictureFlipSource = uint64_t (*)();
void setPictureFlipSource(PictureFlipSource source);
// Called by the present step with the flip of the picture it is about to
// draw, before it places it: the framing it sets (setPresentAspect,
// setPresentVerticalScale) applies to that very picture. A window that jumps
// from a movie's flip to a game frame's would otherwise show the game frame
// once in the movie's framing, and a window stopped there (a test's take)
// keeps it. Null (the default): no step.
using PresentFramingStep = void (*)(uint64_t pictureFlip);
void setPresentFramingStep(PresentFramingStep step);

// True while a picture the GS was handed is still on its way to the window
// (a GS that reads its pictures back late); when the game ends the window
// stays until it has shown it, unless the player closes the window. The
// flag tells that the game thread has returned, so no vertical blank comes
// any more. Null (the default): nothing is ever on its way.
using PendingPictureSource = bool (*)(bool vsyncsEnded);
void setPendingPictureSource(PendingPictureSource source);

// The test switch VX_HOLD_AT_FLIP=<n>[,<n>...]: at the vertical blank that
// makes each named flip, the game thread waits until the present step has
// shown that flip's picture in the window, so that a test takes the window
// at a known flip however slowly the window follows the game. A hold whose
// bound runs out fails the run. Without named flips nothing waits.
class FlipHold {
public:
    // The named flips (in any order) and how long one hold may wait.
    void arm(std::vector<uint64_t> flips, std::chrono::milliseconds bound);
    bool armed() const { return !flips_.empty(); }
    // Game thread, at a vertical blank with the flips counted so far: holds
    // at each named flip reached and not yet shown until the present step
    // shows it, stopped() says the run stops, or the bound runs out (then
    // false, failed() is true and the run's line is written). meanwhile
    // runs between the checks of a hold: no vertical blank comes while the
    // game is held, so whatever waits for one is given its chance there.
    bool reached(uint64_t flips, const std::function<bool()>& stopped,
                 const std::function<void()>& meanwhile);
    // Present step: the window shows the picture of this flip.
    void shown(uint64_t flip);
    // True while the game thread is held.
    bool holding() const { return holding_.load(std::memory_order_acquire); }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // A malformed switch: the line is written and the run fails.
    void refuse(const std::string& line);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint64_t> flips_;
    size_t next_ = 0;
    uint64_t shown_ = 0;
    bool anyShown_ = false;
    std::chrono::milliseconds bound_{0};
    std::atomic<bool> holding_{false};
    std::atomic<bool> failed_{false};
};
// The flip numbers of VX_HOLD_AT_FLIP's value (decimal, separated by
// commas); false for anything else.
bool parseHeldFlips(const char* text, std::vector<uint64_t>* flips);
// The run's hold, armed by PS2Runtime::run from VX_HOLD_AT_FLIP.
FlipHold& flipHold();
// The game thread's hold at the vertical blank just counted (the kernel
// calls it after the GS hooks have seen the vertical blank).
void holdAtNamedFlip(PS2Runtime& runtime);

// Names the calling thread where the system offers it.
void setThreadName(const char* name);

// The game thread's body: attaches the scheduler to the runtime's main
// context and runs it until it returns; errors end the guest run, not the
// process. finished becomes true at the end.
void gameThreadMain(PS2Runtime* runtime, std::atomic<bool>* finished);

} // namespace veskar2
