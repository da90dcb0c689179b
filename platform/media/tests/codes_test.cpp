/*
 * Runs tables of inputs through the conversion functions for keys, mouse buttons, gamepad buttons,
 * axes and audio samples, and compares the results with fixed numbers. The keyboard is checked
 * twice: first by single pairs, then by walking the whole scancode range, so that a lost, added or
 * doubled code shows up too. Input without a counterpart gives 0 for keys and gamepad buttons but
 * -1 for mouse buttons, where 0 is the left one. The tests open no window or device and share no
 * state, so they can run in any order.
 */
#include "media/codes.h"
#include "media_internal.h"

#include <SDL_gamecontroller.h>
#include <SDL_mouse.h>
#include <SDL_scancode.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace {

using namespace veskar2::media;
using veskar2::media::detail::gamepadButtonFromSdl;
using veskar2::media::detail::keyFromScancode;
using veskar2::media::detail::mouseButtonFromSdl;

// The expected codes are written out as numbers, so changing a named constant together with the
// mapping still fails here. Letters, digits and punctuation have their ASCII values, with capitals
// for the letters: A is 65, the comma 44.
TEST(KeyCodes, ScancodesMapToStoredCodes) {
    struct Case {
        // A plain int rather than SDL_Scancode, so that the table can also hold values outside the
        // enumeration, such as -1.
        int scancode;
        int key;
    };
    // SDL places 0 after 9 in both the digit row and the keypad, while the stored codes place it
    // before 1. One offset cannot convert either group, which is why 0, 1 and 9 each have a row.
    const Case cases[] = {
        {SDL_SCANCODE_A, 65},
        {SDL_SCANCODE_X, 88},
        {SDL_SCANCODE_Z, 90},
        {SDL_SCANCODE_0, 48},
        {SDL_SCANCODE_1, 49},
        {SDL_SCANCODE_9, 57},
        {SDL_SCANCODE_F1, 290},
        {SDL_SCANCODE_F12, 301},
        {SDL_SCANCODE_KP_0, 320},
        {SDL_SCANCODE_KP_1, 321},
        {SDL_SCANCODE_KP_9, 329},
        {SDL_SCANCODE_KP_PERIOD, 330},
        {SDL_SCANCODE_KP_DIVIDE, 331},
        {SDL_SCANCODE_KP_MULTIPLY, 332},
        {SDL_SCANCODE_KP_MINUS, 333},
        {SDL_SCANCODE_KP_PLUS, 334},
        {SDL_SCANCODE_KP_ENTER, 335},
        {SDL_SCANCODE_KP_EQUALS, 336},
        {SDL_SCANCODE_SPACE, 32},
        {SDL_SCANCODE_ESCAPE, 256},
        {SDL_SCANCODE_RETURN, 257},
        {SDL_SCANCODE_TAB, 258},
        {SDL_SCANCODE_BACKSPACE, 259},
        {SDL_SCANCODE_INSERT, 260},
        {SDL_SCANCODE_DELETE, 261},
        {SDL_SCANCODE_RIGHT, 262},
        {SDL_SCANCODE_LEFT, 263},
        {SDL_SCANCODE_DOWN, 264},
        {SDL_SCANCODE_UP, 265},
        {SDL_SCANCODE_PAGEUP, 266},
        {SDL_SCANCODE_PAGEDOWN, 267},
        {SDL_SCANCODE_HOME, 268},
        {SDL_SCANCODE_END, 269},
        {SDL_SCANCODE_CAPSLOCK, 280},
        {SDL_SCANCODE_SCROLLLOCK, 281},
        {SDL_SCANCODE_NUMLOCKCLEAR, 282},
        {SDL_SCANCODE_PRINTSCREEN, 283},
        {SDL_SCANCODE_PAUSE, 284},
        {SDL_SCANCODE_LSHIFT, 340},
        {SDL_SCANCODE_LCTRL, 341},
        {SDL_SCANCODE_LALT, 342},
        {SDL_SCANCODE_LGUI, 343},
        {SDL_SCANCODE_RSHIFT, 344},
        {SDL_SCANCODE_RCTRL, 345},
        {SDL_SCANCODE_RALT, 346},
        {SDL_SCANCODE_RGUI, 347},
        {SDL_SCANCODE_APPLICATION, 348},
        {SDL_SCANCODE_COMMA, 44},
        {SDL_SCANCODE_PERIOD, 46},
        {SDL_SCANCODE_SLASH, 47},
        {SDL_SCANCODE_SEMICOLON, 59},
        {SDL_SCANCODE_APOSTROPHE, 39},
        {SDL_SCANCODE_LEFTBRACKET, 91},
        {SDL_SCANCODE_RIGHTBRACKET, 93},
        {SDL_SCANCODE_BACKSLASH, 92},
        {SDL_SCANCODE_NONUSHASH, 92},
        {SDL_SCANCODE_MINUS, 45},
        {SDL_SCANCODE_EQUALS, 61},
        {SDL_SCANCODE_GRAVE, 96},
        // Keys without a stored code.
        {SDL_SCANCODE_UNKNOWN, 0},
        {SDL_SCANCODE_F13, 0},
        {SDL_SCANCODE_NONUSBACKSLASH, 0},
        {SDL_SCANCODE_VOLUMEUP, 0},
        {SDL_SCANCODE_AC_BACK, 0},
        {-1, 0},
        {SDL_NUM_SCANCODES, 0},
        {1 << 30, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keyFromScancode(c.scancode), c.key) << "scancode " << c.scancode;
    }
}

// Each stored code is reached by exactly one physical key (the ISO '#' key
// shares the backslash's code), and the codes are exactly the ones the
// program's files can name.
TEST(KeyCodes, EveryStoredCodeHasItsKey) {
    std::map<int, int> scancodesPerKey;
    for (int s = 0; s < SDL_NUM_SCANCODES; ++s) {
        // 0 stands for "no code" and is left out, as the many unmapped scancodes would otherwise
        // be tallied as one key.
        if (const int key = keyFromScancode(s); key != 0) {
            ++scancodesPerKey[key];
            // heldKeyboardKeys skips a code at or past this limit, so such a key would never be
            // reported as held.
            EXPECT_LT(key, KeyCodeLimit);
        }
    }
    std::set<int> expected = {32, 39, 44, 45, 46, 47, 59, 61, 91, 92, 93, 96};
    // Both ends of a range belong to it: {256, 269} adds 14 codes. The gaps matter as well, since
    // a key mapped to 270 would make the final comparison fail.
    const std::pair<int, int> ranges[] = {{48, 57},   {65, 90},   {256, 269}, {280, 284},
                                          {290, 301}, {320, 336}, {340, 348}};
    for (const auto& [first, last] : ranges) {
        for (int k = first; k <= last; ++k) {
            expected.insert(k);
        }
    }
    std::set<int> produced;
    for (const auto& [key, count] : scancodesPerKey) {
        produced.insert(key);
        EXPECT_EQ(count, key == KeyBackslash ? 2 : 1) << "key " << key;
    }
    // The tally above has no entry for a code that no scancode reaches, so only this comparison
    // notices a missing one.
    EXPECT_EQ(produced, expected);
}

// Directions and face buttons both run clockwise from the top: up, right, down, left are 1 to 4,
// and Y, B, A, X are 5 to 8. SDL orders them differently, so an offset would not do. No row gives
// 10 or 12, so the codes are not one unbroken run.
TEST(GamepadCodes, ButtonsFollowTheStoredOrder) {
    struct Case {
        int sdl;
        int ours;
    };
    const Case cases[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, 1},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 2},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 3},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 4},
        {SDL_CONTROLLER_BUTTON_Y, 5},
        {SDL_CONTROLLER_BUTTON_B, 6},
        {SDL_CONTROLLER_BUTTON_A, 7},
        {SDL_CONTROLLER_BUTTON_X, 8},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 9},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 11},
        {SDL_CONTROLLER_BUTTON_BACK, 13},
        {SDL_CONTROLLER_BUTTON_GUIDE, 14},
        {SDL_CONTROLLER_BUTTON_START, 15},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, 16},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 17},
        {SDL_CONTROLLER_BUTTON_MISC1, 0},
        {SDL_CONTROLLER_BUTTON_PADDLE1, 0},
        {SDL_CONTROLLER_BUTTON_TOUCHPAD, 0},
        {SDL_CONTROLLER_BUTTON_INVALID, 0},
        {SDL_CONTROLLER_BUTTON_MAX, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gamepadButtonFromSdl(c.sdl), c.ours) << "SDL button " << c.sdl;
    }
}

// SDL counts from 1 with the middle button before the right one; the stored order starts at 0 and
// swaps those two. SDL's 3 (right) becomes 1, while its 2 (middle) stays 2.
TEST(MouseCodes, ButtonsFollowTheStoredOrder) {
    const std::pair<int, int> cases[] = {
        {SDL_BUTTON_LEFT, 0},
        {SDL_BUTTON_RIGHT, 1},
        {SDL_BUTTON_MIDDLE, 2},
        {SDL_BUTTON_X1, 3},
        {SDL_BUTTON_X2, 4},
        {0, -1},
        {6, -1},
        {255, -1},
    };
    for (const auto& [sdl, ours] : cases) {
        EXPECT_EQ(mouseButtonFromSdl(sdl), ours) << "SDL button " << sdl;
    }
}

TEST(GamepadCodes, AxisReadings) {
    struct Case {
        bool trigger;
        int raw;
        float value;
    };
    // A stick covers -1 to 1 around its centre, while a trigger at rest reads -1 and reaches 1
    // when fully pulled. The trigger row with -5 needs clamping: unclamped it would give about
    // -1.0003, which is outside the tolerance.
    const Case cases[] = {
        {false, 0, 0.0f},       {false, 32767, 1.0f}, {false, -32767, -1.0f},
        {false, -32768, -1.0f}, {false, 16384, 0.5f}, {true, 0, -1.0f},
        {true, 32767, 1.0f},    {true, 16384, 0.0f},  {true, -5, -1.0f},
    };
    for (const Case& c : cases) {
        const float v = c.trigger ? detail::triggerAxisValue(c.raw) : detail::stickAxisValue(c.raw);
        // The tolerance is needed because the raw range has no exact middle: 16384 / 32767 is
        // about 0.500015.
        EXPECT_NEAR(v, c.value, 1e-4f) << (c.trigger ? "trigger " : "stick ") << c.raw;
    }
}

TEST(AudioVolume, ScalesSamples) {
    struct Case {
        float volume;
        std::vector<std::int16_t> in;
        std::vector<std::int16_t> out;
    };
    // The row for 0.5 fixes the rounding of halves: 16383.5 becomes 16384, 1.5 becomes 2 and -0.5
    // becomes 0. Truncation would fail on 1.5, and rounding halves away from zero would fail on
    // -0.5.
    const Case cases[] = {
        {1.0f, {32767, -32768, 5}, {32767, -32768, 5}},
        {0.0f, {32767, -32768, 5}, {0, 0, 0}},
        {0.5f, {1000, -32768, 32767, 3, -1}, {500, -16384, 16384, 2, 0}},
        {0.25f, {400, -400}, {100, -100}},
    };
    for (const Case& c : cases) {
        // scaleSamples works in place, so it gets a copy of the constant input.
        std::vector<std::int16_t> samples = c.in;
        detail::scaleSamples(samples.data(), samples.size(), c.volume);
        EXPECT_EQ(samples, c.out) << "volume " << c.volume;
    }
}

} // namespace
