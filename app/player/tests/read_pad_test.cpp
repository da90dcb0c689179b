/*
 * Runs composePadInput over a table of held keys, pad buttons and mouse words, and compares both
 * of its results: the returned button mask and the stick word it changes in place. The two fakes
 * answer from namespace-scope sets, which the loop refills before each call. A second test checks
 * kPs2PadBits, the button table that the expected masks are built from.
 */
#include "veskar2/player_services.h"

#include "media/codes.h"
#include "veskar2/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace veskar2 {
namespace {

std::set<int> heldKeys;
std::set<int> heldButtons;

bool fakeKeyDown(int key) {
    return heldKeys.count(key) != 0;
}

bool fakeButtonDown(int button) {
    return heldButtons.count(button) != 0;
}

// Four different bytes, so a replaced axis shows at once: 0x44FF2211 means that right X alone went
// to its maximum.
constexpr std::uint32_t kControllerSticks = 0x44332211; // left X 0x11 ... right Y 0x44

struct ReadCase {
    const char* name;
    std::vector<int> keys;
    bool controller;
    std::vector<int> buttons;
    // Bits 0 to 15 are buttons (bit 0 is up), bits 16 to 31 hold a stick's X and Y bytes, bit 32
    // makes that stick active and bit 33 selects the right one. So 0x3'32C8'0000 puts X 0xC8 and Y
    // 0x32 on the right stick, giving 0x32C82211.
    std::uint64_t mouse;
    // The bits of all buttons down, ORed: cross 0x4000 and start 0x0008 make 0x4008.
    std::uint16_t pressed;
    std::uint32_t sticks;
};

TEST(ReadPad, HeldInputs) {
    Settings settings;
    // Zero clears what Settings starts with, so a key or button not bound below must press
    // nothing.
    settings.keyBindings.fill(0);
    settings.padBindings.fill(0);
    settings.keyBindings[4] = media::KeyEnter;                    // cross
    settings.keyBindings[12] = media::KeyA;                       // start
    settings.keyBindings[18] = media::KeyLeft;                    // stick_left
    settings.keyBindings[19] = media::KeyRight;                   // stick_right
    settings.keyBindings[16] = media::KeyUp;                      // stick_up
    settings.keyBindings[23] = static_cast<int>(media::KeyA + 3); // rstick_right
    settings.padBindings[7] = media::GamepadFaceUp;               // triangle
    settings.padBindings[0] = media::GamepadDpadUp;               // up

    // Either Alt key silences the other held keys, stick keys included, and an active mouse stick
    // wins over keys on the same stick.
    const ReadCase cases[] = {
        {"nothing held", {}, false, {}, 0, 0, kControllerSticks},
        {"bound keys", {media::KeyEnter, media::KeyA}, false, {}, 0, 0x4008, kControllerSticks},
        {"an unbound key", {static_cast<int>(media::KeyA + 1)}, false, {}, 0, 0, kControllerSticks},
        {"Alt+Enter presses nothing",
         {media::KeyLeftAlt, media::KeyEnter},
         false,
         {},
         0,
         0,
         kControllerSticks},
        {"right Alt too", {media::KeyRightAlt, media::KeyLeft}, false, {}, 0, 0, kControllerSticks},
        {"stick_left", {media::KeyLeft}, false, {}, 0, 0, 0x44332200},
        {"stick_right and stick_up", {media::KeyRight, media::KeyUp}, false, {}, 0, 0, 0x443300FF},
        {"both keys of a pair keep the controller's byte",
         {media::KeyLeft, media::KeyRight},
         false,
         {},
         0,
         0,
         kControllerSticks},
        {"rstick_right", {static_cast<int>(media::KeyA + 3)}, false, {}, 0, 0, 0x44FF2211},
        {"pad bindings",
         {},
         true,
         {media::GamepadFaceUp, media::GamepadDpadUp},
         0,
         0x1010,
         kControllerSticks},
        {"an unbound pad button", {}, true, {media::GamepadFaceDown}, 0, 0, kControllerSticks},
        {"no controller, no pad buttons",
         {},
         false,
         {media::GamepadFaceUp},
         0,
         0,
         kControllerSticks},
        {"pad and key together",
         {media::KeyEnter},
         true,
         {media::GamepadFaceUp},
         0,
         0x5000,
         kControllerSticks},
        {"mouse buttons", {}, false, {}, (1u << 0) | (1u << 15), 0x0014, kControllerSticks},
        {"mouse on the left stick", {}, false, {}, 0x1'32C8'0000ull, 0, 0x443332C8},
        {"mouse on the right stick", {}, false, {}, 0x3'32C8'0000ull, 0, 0x32C82211},
        {"inactive mouse stick", {}, false, {}, 0x2'32C8'0000ull, 0, kControllerSticks},
        {"the mouse stick over the keys",
         {media::KeyLeft},
         false,
         {},
         0x1'32C8'0000ull,
         0,
         0x443332C8},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        heldKeys = {c.keys.begin(), c.keys.end()};
        heldButtons = {c.buttons.begin(), c.buttons.end()};
        HeldInput held;
        held.keyDown = &fakeKeyDown;
        held.controllerPresent = c.controller;
        held.padButtonDown = &fakeButtonDown;
        // Passed in and overwritten, so each case needs a fresh copy.
        std::uint32_t sticks = kControllerSticks;
        EXPECT_EQ(composePadInput(settings, held, c.mouse, sticks), c.pressed);
        EXPECT_EQ(sticks, c.sticks);
    }
}

TEST(ReadPad, EveryButtonHasItsPadBit) {
    std::uint16_t all = 0;
    for (std::uint16_t bit : kPs2PadBits) {
        // Clearing the lowest set bit must leave nothing; 0x0014 would fail, since 0x14 & 0x13 is
        // 0x10.
        EXPECT_EQ(bit & (bit - 1), 0) << "one bit each";
        all |= bit;
    }
    EXPECT_EQ(all, 0xFFFF);
    EXPECT_EQ(kPs2PadBits[4], 0x4000);  // cross
    EXPECT_EQ(kPs2PadBits[13], 0x0001); // select
}

} // namespace
} // namespace veskar2
