#pragma once

// Input codes as the program stores them: veskar2.ini and the player's
// bindings keep these numbers, so they must never change.

namespace veskar2::media {

// Keyboard keys. 0 means no key.
enum Key : int {
    KeyNull = 0,
    KeySpace = 32,
    KeyApostrophe = 39,
    KeyComma = 44,
    KeyMinus = 45,
    KeyPeriod = 46,
    KeySlash = 47,
    KeyZero = 48, // digits 48-57
    KeyNine = 57,
    KeySemicolon = 59,
    KeyEqual = 61,
    KeyA = 65, // letters 65-90
    KeyZ = 90,
    KeyLeftBracket = 91,
    KeyBackslash = 92,
    KeyRightBracket = 93,
    KeyGrave = 96,
    KeyEscape = 256,
    KeyEnter = 257,
    KeyTab = 258,
    KeyBackspace = 259,
    KeyInsert = 260,
    KeyDelete = 261,
    KeyRight = 262,
    KeyLeft = 263,
    KeyDown = 264,
    KeyUp = 265,
    KeyPageUp = 266,
    KeyPageDown = 267,
    KeyHome = 268,
    KeyEnd = 269,
    KeyCapsLock = 280,
    KeyScrollLock = 281,
    KeyNumLock = 282,
    KeyPrintScreen = 283,
    KeyPause = 284,
    KeyF1 = 290, // F1-F12 290-301
    KeyF12 = 301,
    KeyKp0 = 320, // keypad digits 320-329
    KeyKp9 = 329,
    KeyKpDecimal = 330,
    KeyKpDivide = 331,
    KeyKpMultiply = 332,
    KeyKpSubtract = 333,
    KeyKpAdd = 334,
    KeyKpEnter = 335,
    KeyKpEqual = 336,
    KeyLeftShift = 340,
    KeyLeftControl = 341,
    KeyLeftAlt = 342,
    KeyLeftSuper = 343,
    KeyRightShift = 344,
    KeyRightControl = 345,
    KeyRightAlt = 346,
    KeyRightSuper = 347,
    KeyMenu = 348,
};

// One above the highest key code; key queries outside 0..KeyCodeLimit-1 are false.
inline constexpr int KeyCodeLimit = 384;

// Gamepad buttons, 1-17. 0 means no button.
enum GamepadButton : int {
    GamepadButtonNone = 0,
    GamepadDpadUp = 1,
    GamepadDpadRight = 2,
    GamepadDpadDown = 3,
    GamepadDpadLeft = 4,
    GamepadFaceUp = 5,    // Y / Triangle
    GamepadFaceRight = 6, // B / Circle
    GamepadFaceDown = 7,  // A / Cross
    GamepadFaceLeft = 8,  // X / Square
    GamepadLeftShoulder = 9,
    GamepadLeftTrigger = 10,
    GamepadRightShoulder = 11,
    GamepadRightTrigger = 12,
    GamepadBack = 13,
    GamepadGuide = 14,
    GamepadStart = 15,
    GamepadLeftStick = 16,
    GamepadRightStick = 17,
};

inline constexpr int GamepadButtonLimit = 18;

// Gamepad axes. Sticks read -1..1 (right and down positive); triggers read
// -1 when released and 1 when fully pulled.
enum GamepadAxis : int {
    GamepadAxisLeftX = 0,
    GamepadAxisLeftY = 1,
    GamepadAxisRightX = 2,
    GamepadAxisRightY = 3,
    GamepadAxisLeftTrigger = 4,
    GamepadAxisRightTrigger = 5,
};

inline constexpr int GamepadAxisCount = 6;
inline constexpr int GamepadCount = 4;

// Mouse buttons.
enum MouseButton : int {
    MouseLeft = 0,
    MouseRight = 1,
    MouseMiddle = 2,
    MouseSideBack = 3,
    MouseSideForward = 4,
};

inline constexpr int MouseButtonCount = 5;

} // namespace veskar2::media
