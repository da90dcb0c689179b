/*
 * Feeds made-up mouse frames to MousePad::update and checks the pad report that comes back: stick
 * position, chosen stick and pressed buttons. The pad carries stored motion, running presses and
 * queued wheel notches from one update to the next, so the order and time step of the frames
 * decide the result and each table case starts with a new pad. The last test checks how a report
 * is packed into one word.
 */
#include "veskar2/mouse_pad.h"

#include "veskar2/bindings.h"
#include "veskar2/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veskar2 {
namespace {

constexpr double kFrame = 1.0 / 60.0;
// A bit position in the report's pressed word, also used as a binding value.
constexpr int kCrossSlot = 4;

MouseInput moved(float x, float y = 0.0f, double step = kFrame) {
    MouseInput input;
    input.motionX = x;
    input.motionY = y;
    input.timeStep = step;
    return input;
}

// The expected values apply to the report of the last frame only. 128 is the centre, and a full
// push is 127 away from it: 255 to the right, 1 upwards.
struct StickCase {
    const char* name;
    int sensitivity;
    std::vector<MouseInput> frames;
    bool active;
    int x;
    int y;
};

TEST(MousePad, StickFromMotion) {
    // Steady motion settles below a full push: ten pixels a frame end at 211, while a single jump
    // of forty pixels gives 255.
    std::vector<MouseInput> thirtyFrames(30, moved(10.0f));
    const StickCase cases[] = {
        {"one pixel right at 5", 5, {moved(1.0f)}, true, 168, 128},
        {"forty pixels right: full push", 5, {moved(40.0f)}, true, 255, 128},
        {"forty pixels up: full push", 5, {moved(0.0f, -40.0f)}, true, 128, 1},
        {"half a pixel: dead zone", 5, {moved(0.5f)}, false, 128, 128},
        {"sensitivity 0 acts as 1", 0, {moved(1.0f)}, true, 167, 128},
        {"sensitivity 1", 1, {moved(1.0f)}, true, 167, 128},
        {"sensitivity 15 acts as 10", 15, {moved(1.0f)}, true, 171, 128},
        {"sensitivity 10", 10, {moved(1.0f)}, true, 171, 128},
        {"thirty frames of ten pixels", 5, thirtyFrames, true, 211, 128},
    };
    for (const StickCase& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.mouseSensitivity = c.sensitivity;
        MousePad pad;
        MousePadReport report;
        for (const MouseInput& frame : c.frames) {
            report = pad.update(frame, settings);
        }
        EXPECT_EQ(report.stickActive, c.active);
        EXPECT_TRUE(report.rightStick);
        EXPECT_EQ(report.stickX, c.x);
        EXPECT_EQ(report.stickY, c.y);
    }
}

// Returns the stick's x for the jump and for 25 still frames after it, about 0.4 s. The whole
// series is needed because large jumps can all start at a full push; how long the stick takes to
// come back shows how much motion was stored.
std::vector<int> xAfterJump(float pixels) {
    Settings settings;
    MousePad pad;
    std::vector<int> xs;
    xs.push_back(pad.update(moved(pixels), settings).stickX);
    for (int i = 0; i < 25; ++i) {
        xs.push_back(pad.update(moved(0.0f), settings).stickX);
    }
    return xs;
}

TEST(MousePad, StoredMotionIsCappedAt240Pixels) {
    EXPECT_EQ(xAfterJump(241.0f), xAfterJump(1000.0f));
    EXPECT_NE(xAfterJump(200.0f), xAfterJump(1000.0f));
    // A stopped mouse lets the stick return to centre.
    EXPECT_EQ(xAfterJump(1000.0f).back(), 128);
}

// Ten pixels are still stored when the middle button goes down, yet the other stick starts
// centred, and the same holds on release. Otherwise a movement meant for one stick would carry
// over to the other. The button itself presses nothing on the pad.
TEST(MousePad, OtherStickButtonSwitchesAndDropsTheMotion) {
    Settings settings; // middle button: other stick
    ASSERT_EQ(settings.mouseBindings[2], kMouseOtherStick);
    MousePad pad;
    EXPECT_TRUE(pad.update(moved(10.0f), settings).stickActive);
    MouseInput middle = moved(0.0f);
    middle.held[2] = true;
    MousePadReport report = pad.update(middle, settings);
    EXPECT_FALSE(report.rightStick);
    EXPECT_FALSE(report.stickActive);
    EXPECT_EQ(report.pressed, 0);
    middle.motionX = 10.0f;
    EXPECT_TRUE(pad.update(middle, settings).stickActive);
    report = pad.update(moved(0.0f), settings);
    EXPECT_TRUE(report.rightStick);
    EXPECT_FALSE(report.stickActive);

    settings.mouseMovesRightStick = false;
    MousePad left;
    EXPECT_FALSE(left.update(moved(10.0f), settings).rightStick);
}

// One letter per update: P when the slot's bit is pressed.
std::string pressPattern(MousePad& pad, const Settings& settings,
                         const std::vector<MouseInput>& frames, int slot) {
    std::string pattern;
    for (const MouseInput& frame : frames) {
        // The shift and mask are evaluated before the conditional, so the letter depends on the
        // slot's bit alone.
        pattern += (pad.update(frame, settings).pressed >> slot) & 1u ? 'P' : '.';
    }
    return pattern;
}

struct PressCase {
    const char* name;
    int binding; // of the input used
    bool wheel;
    int notches;
    int heldFrames; // left button held for this many first frames
    double step;
    const char* pattern;
};

TEST(MousePad, PressTiming) {
    const PressCase cases[] = {
        // 0.02 s frames: held one frame, pressed through 0.07 s.
        {"one-frame click", kCrossSlot, false, 0, 1, 0.02, "PPPP......"},
        {"held click", kCrossSlot, false, 0, 6, 0.02, "PPPPPP...."},
        {"click bound to nothing", kMouseNone, false, 0, 1, 0.02, ".........."},
        // 0.03 s frames: each notch is 0.07 s pressed (three frames) and
        // 0.07 s released (the frame it ends in and the gap), four queued.
        {"ten notches", kCrossSlot, true, 10, 0, 0.03, "PPP....PPP....PPP....PPP........"},
        {"two notches", kCrossSlot, true, 2, 0, 0.03, "PPP....PPP......"},
        {"wheel bound to the other stick", kMouseOtherStick, true, 10, 0, 0.03, "........"},
    };
    for (const PressCase& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.mouseBindings[c.wheel ? 5 : 0] = c.binding;
        // The pattern's length sets how many frames are run, so trailing dots also check that
        // nothing is pressed afterwards.
        std::vector<MouseInput> frames(std::string(c.pattern).size(), moved(0.0f, 0.0f, c.step));
        frames[0].wheelNotches = c.notches;
        for (int i = 0; i < c.heldFrames; ++i) {
            frames[i].held[0] = true;
        }
        MousePad pad;
        // A negative binding names no bit and cannot be used as a shift, so the cross slot is
        // watched instead.
        const int slot = c.binding >= 0 ? c.binding : kCrossSlot;
        EXPECT_EQ(pressPattern(pad, settings, frames, slot), c.pattern);
        // The wheel cannot be held, so bound to the other stick it must leave the right stick
        // chosen. A new pad is used because the first has already consumed the frames.
        if (c.binding == kMouseOtherStick) {
            MousePad again;
            EXPECT_TRUE(again.update(frames[0], settings).rightStick);
        }
    }
}

TEST(MousePad, PackedWord) {
    MousePadReport report;
    report.pressed = 0x8001;
    report.stickActive = true;
    report.rightStick = false;
    report.stickX = 200;
    report.stickY = 7;
    // From the low end: 16 bits of buttons (8001), 8 bits of x (200 is C8), 8 bits of y (07), then
    // bit 32 for an active stick and bit 33 for the right one. Setting rightStick therefore turns
    // the leading 1 into 3.
    EXPECT_EQ(MousePad::pack(report), 0x1'07C8'8001ull);
    report.rightStick = true;
    EXPECT_EQ(MousePad::pack(report), 0x3'07C8'8001ull);
}

} // namespace
} // namespace veskar2
