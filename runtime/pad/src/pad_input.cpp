// The host's input as a pad reply: gamepad 0 or the keyboard (raylib's
// numbering, through the media layer), then the input callback and the
// scripted values of the runtime's PadInputHook.

#include "pad_internal.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/pad/pad_library.h"

#include "media/media.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace veskar2 {

namespace {

// The bit counts from 0 in a 16-bit word where a cleared bit means pressed. Bits 0 to 7 end up in
// reply byte 2, bits 8 to 15 in byte 3.
struct ButtonBit {
    int button;
    int bit;
};

// raylib's gamepad button numbers to the pad report's bits.
constexpr ButtonBit kGamepadButtons[] = {
    {1, 4},  {2, 5},  {3, 6},   {4, 7},  // d-pad up, right, down, left
    {5, 12}, {6, 13}, {7, 14},  {8, 15}, // triangle, circle, cross, square
    {9, 10}, {10, 8}, {11, 11}, {12, 9}, // L1, L2, R1, R2
    {13, 0}, {15, 3}, {16, 1},  {17, 2}, // select, start, L3, R3
};

// Several keys may share a bit: 265 and 87 both clear bit 4, so either one presses it. Bits 1 and
// 2 have no key here.
constexpr ButtonBit kKeys[] = {
    {265, 4}, {87, 4},  {264, 6}, {83, 6},   {263, 7}, {65, 7},   {262, 5}, {68, 5},
    {88, 14}, {32, 14}, {67, 13}, {256, 13}, {90, 15}, {320, 15}, {86, 12}, {321, 12},
    {81, 10}, {69, 11}, {340, 8}, {344, 9},  {257, 3}, {258, 0},
};

// One key for each of the 16 bits. Keys 87, 65, 83 and 68 are left out because
// readFallbackPadInput turns them into the left stick.
constexpr ButtonBit kFallbackKeys[] = {
    {265, 4}, {264, 6}, {263, 7}, {262, 5}, {90, 15}, {88, 14}, {67, 13}, {86, 12},
    {81, 10}, {69, 11}, {49, 8},  {51, 9},  {257, 3}, {344, 0}, {341, 1}, {345, 2},
};

// Only clears bits, so the caller must start from 0xFFFF and presses from several sources add up.
// Button 7 held turns 0xFFFF into 0xBFFF.
void clearPressedGamepadButtons(int gamepad, uint16_t& buttons) {
    for (const ButtonBit& b : kGamepadButtons)
        if (media::isGamepadButtonDown(gamepad, b.button))
            buttons = static_cast<uint16_t>(buttons & ~(1u << b.bit));
}

} // namespace

uint8_t padAxisToStickByte(float axis) {
    // Truncation toward zero of the separately rounded product and sum.
    const float scaled = axis * 127.0f;
    const float value = scaled + 128.0f;
    // Written as a negation so that NaN, which fails every comparison, also returns 0 instead of
    // reaching the integer cast, where it would be undefined.
    if (!(value >= 0.0f))
        return 0;
    if (value >= 255.0f)
        return 255;
    // The fraction is dropped: an axis of 0.5 gives 191.5 and so 191.
    return static_cast<uint8_t>(static_cast<int>(value));
}

uint8_t padAxisToStickByteRounded(float axis) {
    // std::clamp would let NaN through to lround, whose result is then unspecified; NaN counts as
    // a centred stick.
    if (std::isnan(axis))
        axis = 0.0f;
    const float clamped = std::clamp(axis, -1.0f, 1.0f);
    const float value = (clamped + 1.0f) * 127.5f;
    // lround takes halves away from zero, so a centred axis, 127.5, becomes 128.
    return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Changes the caller's values in place and leaves them untouched without a window, so they must
// hold a neutral state beforehand.
void readFallbackPadInput(bool analog, uint16_t& buttons, uint8_t sticks[4]) {
    if (!media::isWindowReady())
        return;
    // The first available gamepad of the four wins; its buttons then combine with the keyboard's.
    for (int gamepad = 0; gamepad < 4; ++gamepad) {
        if (!media::isGamepadAvailable(gamepad))
            continue;
        clearPressedGamepadButtons(gamepad, buttons);
        // sticks: right X, right Y, left X, left Y (report order)
        sticks[2] = padAxisToStickByteRounded(media::gamepadAxis(gamepad, 0));
        sticks[3] = padAxisToStickByteRounded(media::gamepadAxis(gamepad, 1));
        sticks[0] = padAxisToStickByteRounded(media::gamepadAxis(gamepad, 2));
        sticks[1] = padAxisToStickByteRounded(media::gamepadAxis(gamepad, 3));
        break;
    }
    for (const ButtonBit& k : kFallbackKeys)
        if (media::isKeyDown(k.button))
            buttons = static_cast<uint16_t>(buttons & ~(1u << k.bit));
    if (analog) {
        float x = 0.0f;
        float y = 0.0f;
        if (media::isKeyDown(68))
            x = 1.0f;
        if (media::isKeyDown(65))
            x = -1.0f;
        if (media::isKeyDown(83))
            y = 1.0f;
        if (media::isKeyDown(87))
            y = -1.0f;
        // A held direction replaces both axes of the gamepad's left stick: key 68 alone gives 255
        // and 128. Of two opposite keys the one tested later wins, 65 over 68 and 87 over 83.
        if (x != 0.0f || y != 0.0f) {
            sticks[2] = padAxisToStickByteRounded(x);
            sticks[3] = padAxisToStickByteRounded(y);
        }
    }
}

} // namespace veskar2

// Ports other than 0 still succeed, with no button pressed and centred sticks.
bool veskar2::PadInputHook::buildReply(int port, int /*slot*/, uint8_t* reply, size_t size) const {
    if (!reply || size < 32)
        return false;
    std::memset(reply, 0, 32);
    reply[0] = 1;
    reply[1] = 0x73;
    uint16_t buttons = 0xFFFF;
    // right X, right Y, left X, left Y
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    if (port == 0) {
        if (media::isGamepadAvailable(0)) {
            clearPressedGamepadButtons(0, buttons);
            sticks[2] = padAxisToStickByte(media::gamepadAxis(0, 0));
            sticks[3] = padAxisToStickByte(media::gamepadAxis(0, 1));
            sticks[0] = padAxisToStickByte(media::gamepadAxis(0, 2));
            sticks[1] = padAxisToStickByte(media::gamepadAxis(0, 3));
        } else {
            for (const ButtonBit& k : kKeys)
                if (media::isKeyDown(k.button))
                    buttons = static_cast<uint16_t>(buttons & ~(1u << k.bit));
        }
        // The callback sees 1 for pressed, the inverse of the report, and the left stick in the
        // low half of the word. It may rewrite both values, and the scripted input is applied on
        // top.
        if (callback) {
            uint16_t pressed = static_cast<uint16_t>(~buttons);
            uint32_t stickWord = uint32_t(sticks[2]) | uint32_t(sticks[3]) << 8 |
                                 uint32_t(sticks[0]) << 16 | uint32_t(sticks[1]) << 24;
            callback(userData, 0, &pressed, &stickWord);
            buttons = static_cast<uint16_t>(~pressed);
            sticks[2] = static_cast<uint8_t>(stickWord);
            sticks[3] = static_cast<uint8_t>(stickWord >> 8);
            sticks[0] = static_cast<uint8_t>(stickWord >> 16);
            sticks[1] = static_cast<uint8_t>(stickWord >> 24);
        }
        // Scripted sticks in the order left X, left Y, right X, right Y.
        const int reportIndex[4] = {2, 3, 0, 1};
        const uint32_t scriptedStickWord = scriptedSticks.load(std::memory_order_relaxed);
        for (int i = 0; i < 4; ++i) {
            const uint8_t scripted = static_cast<uint8_t>(scriptedStickWord >> (8 * i));
            // 0x80 means no scripted value, so a script cannot force an axis to that centre. The
            // word 0x808080FF moves left X alone, to 255.
            if (scripted != 0x80)
                sticks[reportIndex[i]] = scripted;
        }
        // Scripted buttons can press but not release: 0x4000 clears bit 14 and leaves the others
        // as they were.
        buttons = static_cast<uint16_t>(buttons & ~scriptedButtons.load(std::memory_order_relaxed));
    }
    reply[2] = static_cast<uint8_t>(buttons);
    reply[3] = static_cast<uint8_t>(buttons >> 8);
    std::memcpy(reply + 4, sticks, 4);
    return true;
}
