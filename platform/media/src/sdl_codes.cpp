/*
 * Translates SDL's key, button and axis values into the program's own codes and ranges. Keys and
 * gamepad buttons go through lookup tables built at compile time, so each query is a bounds check
 * and one array read. Mouse buttons go through a switch, and axes are scaled and clamped. Nothing
 * here holds changing state, so the functions may be called in any order and from any thread.
 */
#include "media/codes.h"
#include "media_internal.h"

#include <SDL_gamecontroller.h>
#include <SDL_mouse.h>
#include <SDL_scancode.h>

#include <array>
#include <cstdint>
#include <utility>

namespace veskar2::media::detail {

namespace {

// Keys are named by their place on a US keyboard, whatever the layout, so a
// binding stays on the same physical key. Scancodes give exactly that.
constexpr std::pair<SDL_Scancode, int> kKeyPairs[] = {
    {SDL_SCANCODE_SPACE, KeySpace},
    {SDL_SCANCODE_APOSTROPHE, KeyApostrophe},
    {SDL_SCANCODE_COMMA, KeyComma},
    {SDL_SCANCODE_MINUS, KeyMinus},
    {SDL_SCANCODE_PERIOD, KeyPeriod},
    {SDL_SCANCODE_SLASH, KeySlash},
    {SDL_SCANCODE_0, KeyZero},
    {SDL_SCANCODE_1, KeyZero + 1},
    {SDL_SCANCODE_2, KeyZero + 2},
    {SDL_SCANCODE_3, KeyZero + 3},
    {SDL_SCANCODE_4, KeyZero + 4},
    {SDL_SCANCODE_5, KeyZero + 5},
    {SDL_SCANCODE_6, KeyZero + 6},
    {SDL_SCANCODE_7, KeyZero + 7},
    {SDL_SCANCODE_8, KeyZero + 8},
    {SDL_SCANCODE_9, KeyZero + 9},
    {SDL_SCANCODE_SEMICOLON, KeySemicolon},
    {SDL_SCANCODE_EQUALS, KeyEqual},
    {SDL_SCANCODE_LEFTBRACKET, KeyLeftBracket},
    {SDL_SCANCODE_BACKSLASH, KeyBackslash},
    // The ISO '#' key sits where the US backslash is.
    {SDL_SCANCODE_NONUSHASH, KeyBackslash},
    {SDL_SCANCODE_RIGHTBRACKET, KeyRightBracket},
    {SDL_SCANCODE_GRAVE, KeyGrave},
    {SDL_SCANCODE_ESCAPE, KeyEscape},
    {SDL_SCANCODE_RETURN, KeyEnter},
    {SDL_SCANCODE_TAB, KeyTab},
    {SDL_SCANCODE_BACKSPACE, KeyBackspace},
    {SDL_SCANCODE_INSERT, KeyInsert},
    {SDL_SCANCODE_DELETE, KeyDelete},
    {SDL_SCANCODE_RIGHT, KeyRight},
    {SDL_SCANCODE_LEFT, KeyLeft},
    {SDL_SCANCODE_DOWN, KeyDown},
    {SDL_SCANCODE_UP, KeyUp},
    {SDL_SCANCODE_PAGEUP, KeyPageUp},
    {SDL_SCANCODE_PAGEDOWN, KeyPageDown},
    {SDL_SCANCODE_HOME, KeyHome},
    {SDL_SCANCODE_END, KeyEnd},
    {SDL_SCANCODE_CAPSLOCK, KeyCapsLock},
    {SDL_SCANCODE_SCROLLLOCK, KeyScrollLock},
    {SDL_SCANCODE_NUMLOCKCLEAR, KeyNumLock},
    {SDL_SCANCODE_PRINTSCREEN, KeyPrintScreen},
    {SDL_SCANCODE_PAUSE, KeyPause},
    {SDL_SCANCODE_F1, KeyF1},
    {SDL_SCANCODE_F2, KeyF1 + 1},
    {SDL_SCANCODE_F3, KeyF1 + 2},
    {SDL_SCANCODE_F4, KeyF1 + 3},
    {SDL_SCANCODE_F5, KeyF1 + 4},
    {SDL_SCANCODE_F6, KeyF1 + 5},
    {SDL_SCANCODE_F7, KeyF1 + 6},
    {SDL_SCANCODE_F8, KeyF1 + 7},
    {SDL_SCANCODE_F9, KeyF1 + 8},
    {SDL_SCANCODE_F10, KeyF1 + 9},
    {SDL_SCANCODE_F11, KeyF1 + 10},
    {SDL_SCANCODE_F12, KeyF1 + 11},
    {SDL_SCANCODE_KP_0, KeyKp0},
    {SDL_SCANCODE_KP_1, KeyKp0 + 1},
    {SDL_SCANCODE_KP_2, KeyKp0 + 2},
    {SDL_SCANCODE_KP_3, KeyKp0 + 3},
    {SDL_SCANCODE_KP_4, KeyKp0 + 4},
    {SDL_SCANCODE_KP_5, KeyKp0 + 5},
    {SDL_SCANCODE_KP_6, KeyKp0 + 6},
    {SDL_SCANCODE_KP_7, KeyKp0 + 7},
    {SDL_SCANCODE_KP_8, KeyKp0 + 8},
    {SDL_SCANCODE_KP_9, KeyKp0 + 9},
    {SDL_SCANCODE_KP_PERIOD, KeyKpDecimal},
    {SDL_SCANCODE_KP_DIVIDE, KeyKpDivide},
    {SDL_SCANCODE_KP_MULTIPLY, KeyKpMultiply},
    {SDL_SCANCODE_KP_MINUS, KeyKpSubtract},
    {SDL_SCANCODE_KP_PLUS, KeyKpAdd},
    {SDL_SCANCODE_KP_ENTER, KeyKpEnter},
    {SDL_SCANCODE_KP_EQUALS, KeyKpEqual},
    {SDL_SCANCODE_LSHIFT, KeyLeftShift},
    {SDL_SCANCODE_LCTRL, KeyLeftControl},
    {SDL_SCANCODE_LALT, KeyLeftAlt},
    {SDL_SCANCODE_LGUI, KeyLeftSuper},
    {SDL_SCANCODE_RSHIFT, KeyRightShift},
    {SDL_SCANCODE_RCTRL, KeyRightControl},
    {SDL_SCANCODE_RALT, KeyRightAlt},
    {SDL_SCANCODE_RGUI, KeyRightSuper},
    {SDL_SCANCODE_APPLICATION, KeyMenu},
};

// Indexed by scancode. Slots that neither the letter loop nor the pair list fills keep 0, which is
// the answer for a key without a code. Values are narrowed to 16 bits, so a new key code must fit
// in that.
constexpr auto kKeyTable = [] {
    std::array<std::int16_t, SDL_NUM_SCANCODES> table{};
    // SDL numbers the letters A to Z without gaps, so an offset is enough: C lies 2 after A and
    // becomes KeyA + 2. The digits cannot be done this way from 0, because SDL places 0 after 9;
    // they are listed in the pairs.
    for (int code = SDL_SCANCODE_A; code <= SDL_SCANCODE_Z; ++code) {
        table[code] = static_cast<std::int16_t>(KeyA + (code - SDL_SCANCODE_A));
    }
    for (const auto& [scancode, key] : kKeyPairs) {
        // A scancode listed twice would keep its last key, while two scancodes may share one key,
        // as the two backslash entries do. An index beyond the table would stop the build, since
        // this runs in a constant expression.
        table[scancode] = static_cast<std::int16_t>(key);
    }
    return table;
}();

// Indexed by SDL's controller button, with the same rule as the key table: a button that gets no
// line here stays 0 and reads as none.
constexpr auto kGamepadTable = [] {
    std::array<std::int8_t, SDL_CONTROLLER_BUTTON_MAX> table{};
    table[SDL_CONTROLLER_BUTTON_DPAD_UP] = GamepadDpadUp;
    table[SDL_CONTROLLER_BUTTON_DPAD_RIGHT] = GamepadDpadRight;
    table[SDL_CONTROLLER_BUTTON_DPAD_DOWN] = GamepadDpadDown;
    table[SDL_CONTROLLER_BUTTON_DPAD_LEFT] = GamepadDpadLeft;
    // SDL's letters follow the Xbox layout, with Y on top and A at the bottom. The program's codes
    // name the position instead, so the letter must be matched to its place on the pad.
    table[SDL_CONTROLLER_BUTTON_Y] = GamepadFaceUp;
    table[SDL_CONTROLLER_BUTTON_B] = GamepadFaceRight;
    table[SDL_CONTROLLER_BUTTON_A] = GamepadFaceDown;
    table[SDL_CONTROLLER_BUTTON_X] = GamepadFaceLeft;
    table[SDL_CONTROLLER_BUTTON_LEFTSHOULDER] = GamepadLeftShoulder;
    table[SDL_CONTROLLER_BUTTON_RIGHTSHOULDER] = GamepadRightShoulder;
    table[SDL_CONTROLLER_BUTTON_BACK] = GamepadBack;
    table[SDL_CONTROLLER_BUTTON_GUIDE] = GamepadGuide;
    table[SDL_CONTROLLER_BUTTON_START] = GamepadStart;
    table[SDL_CONTROLLER_BUTTON_LEFTSTICK] = GamepadLeftStick;
    table[SDL_CONTROLLER_BUTTON_RIGHTSTICK] = GamepadRightStick;
    return table;
}();

} // namespace

int keyFromScancode(int scancode) {
    // Scancodes come in as plain int, so both ends are checked before indexing. The size is cast
    // to int to keep the comparison signed.
    if (scancode < 0 || scancode >= static_cast<int>(kKeyTable.size())) {
        return KeyNull;
    }
    return kKeyTable[scancode];
}

int gamepadButtonFromSdl(int button) {
    // SDL's invalid button is -1, which this check catches as well as numbers beyond the table.
    if (button < 0 || button >= static_cast<int>(kGamepadTable.size())) {
        return GamepadButtonNone;
    }
    return kGamepadTable[button];
}

// SDL counts left, middle, right as 1, 2, 3. Each button is named on its own, so the program's
// codes need not follow that order. Unknown buttons give -1 here, unlike the 0 used for keys and
// gamepad buttons, so callers must test for a negative value.
int mouseButtonFromSdl(int button) {
    switch (button) {
    case SDL_BUTTON_LEFT:
        return MouseLeft;
    case SDL_BUTTON_RIGHT:
        return MouseRight;
    case SDL_BUTTON_MIDDLE:
        return MouseMiddle;
    case SDL_BUTTON_X1:
        return MouseSideBack;
    case SDL_BUTTON_X2:
        return MouseSideForward;
    default:
        return -1;
    }
}

float stickAxisValue(int raw) {
    // SDL's range is -32768..32767; the most negative reading clamps to -1.
    const float v = static_cast<float>(raw) / 32767.0f;
    // -32768 / 32767 is slightly below -1, so the lower clamp is reached by a real reading; 16384
    // gives about 0.5 and 32767 exactly 1.
    return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
}

float triggerAxisValue(int raw) {
    // SDL reads a trigger 0 (released) to 32767 (fully pulled).
    const float pull = static_cast<float>(raw) / 32767.0f;
    const float clamped = pull < 0.0f ? 0.0f : (pull > 1.0f ? 1.0f : pull);
    // Stretches 0..1 to -1..1, so a released trigger reads -1 and a half-pulled one about 0. A
    // value of 0 therefore does not mean released. The press level of 0.1 corresponds to a pull of
    // 0.55, first passed at a raw reading of 18022.
    return clamped * 2.0f - 1.0f;
}

} // namespace veskar2::media::detail
