// The player layer: pad reads of port 0 from the player's bindings, rumble,
// the mouse as a stick, the game window's preferences and the overlay.

#include "veskar2/player_services.h"

#include "player_internal.h"

#include "media/media.h"
#include "platform/log.h"
#include "platform/rumble.h"
#include "runtime/kernel/present.h"
#include "runtime/mc/mc_host_state.h"
#include "runtime/pad/pad_library.h"
#include "veskar2/asset_steps.h"
#include "veskar2/bindings.h"
#include "veskar2/diagnostics.h"
#include "veskar2/settings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace veskar2 {

// The index is the binding slot, shared by padBindings, the first keyBindings and the low bits of
// the mouse word, so reordering entries remaps all three inputs. Slot 0 gives 0x0010.
const std::uint16_t kPs2PadBits[16] = {0x0010, 0x0040, 0x0080, 0x0020, 0x4000, 0x2000,
                                       0x8000, 0x1000, 0x0400, 0x0800, 0x0100, 0x0200,
                                       0x0008, 0x0001, 0x0002, 0x0004};

namespace {

constexpr double kNoteSeconds = 2.5;
// A note from another thread tells of a failure: it stays longer.
constexpr double kPostedNoteSeconds = 8.0;

// A note posted by another thread, until the main thread takes it.
std::mutex postedNoteMutex;
// Holds a single note: a second post before noteText takes the first replaces it. Empty means
// nothing is waiting.
std::string postedNote;

// Goes through postNote and its mutex because showNote writes PlayerState without a lock and
// belongs to the main thread.
void tellSaveFailure(const std::filesystem::path& folder, const std::string& reason) {
    Player::postNote("Saving FAILED in " + folder.string() + " (" + reason + ")");
}
// Counts the updateMouse calls whose motion is dropped after a capture. The capturing call uses up
// the first, so a jump of the pointer when the cursor is locked does not become a stick push.
constexpr int kIgnoredMotionFrames = 2;
constexpr float kPictureHeight = 448.0f;
constexpr media::Color kTextShadow{0, 0, 0, 200};
constexpr media::Color kTextColour{232, 196, 112, 255};

// Stick pairs: the slot that gives 0 (left or up), the one that gives 255,
// and the byte of the stick word.
struct StickPair {
    int low;
    int high;
    int byte;
};
// Slots 16 to 23 exist only as key bindings and have no entry in kPs2PadBits. Bytes 0 and 1 are
// one stick, 2 and 3 the other, matching the choice that bit 33 of the mouse word makes.
constexpr StickPair kStickPairs[] = {{18, 19, 0}, {16, 17, 1}, {22, 23, 2}, {20, 21, 3}};

// Written by the main thread, read whole by the game thread.
std::atomic<std::uint64_t> packedMouse{0};
// The mouse's button presses since the game's last pad read: a click that
// lasts one frame of the window thread still reaches a slower game frame.
std::atomic<std::uint64_t> unreadMousePresses{0};
constexpr std::uint64_t kMousePressBits = (std::uint64_t{1} << kPadSlots) - 1;
// The last push of the mouse's stick that the game has not read: a motion
// that drains away between two of the game's pad reads (a game frame slower
// than a few of the window's) still reaches the next read, once.
std::atomic<std::uint64_t> unreadMouseStick{0};
constexpr std::uint64_t kMouseStickActive = std::uint64_t{1} << 32;
// Keeps the two axis bytes at bits 16 and 24, the active bit 32 and the stick selector at bit 33.
// Button bits are left out because unreadMousePresses carries them separately.
constexpr std::uint64_t kMouseStickBits = ((std::uint64_t{1} << 34) - 1) & ~kMousePressBits;
std::atomic<bool> rumbling{false};

bool keyHeld(const HeldInput& held, int key) {
    return key > 0 && held.keyDown != nullptr && held.keyDown(key);
}

void setByte(std::uint32_t& word, int byte, std::uint8_t value) {
    const int shift = byte * 8;
    // Clears the byte before setting it, so the other three survive: 0x80808080 with byte 1 set to
    // 255 becomes 0x8080FF80.
    word = (word & ~(0xFFu << shift)) | std::uint32_t{value} << shift;
}

bool mediaKeyDown(int key) {
    return media::isKeyDown(key);
}

bool mediaPadButtonDown(int button) {
    return media::isGamepadButtonDown(0, button);
}

media::Typeface& overlayFont() {
    static media::Typeface font;
    if (!font.valid()) {
        font.loadDefault();
    }
    return font;
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char matters: std::tolower is undefined for negative values, which
        // a plain char can hold for non-ASCII letters in a controller name.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

} // namespace

PlayerState& playerState() {
    static PlayerState s;
    return s;
}

// Buttons from controller, keyboard and mouse are ORed together, but the sticks are overwritten in
// order: the caller's controller values first, then keys, then an active mouse push. A set bit in
// the result means pressed.
std::uint16_t composePadInput(const Settings& settings, const HeldInput& held,
                              std::uint64_t mouseWord, std::uint32_t& sticks) {
    std::uint16_t pressed = 0;
    if (held.controllerPresent && held.padButtonDown != nullptr) {
        for (int i = 0; i < kPadSlots; ++i) {
            const int button = settings.padBindings[i];
            if (button > 0 && held.padButtonDown(button)) {
                pressed |= kPs2PadBits[i];
            }
        }
    }
    // Alt+Enter and the like must not press the button bound to Enter.
    const bool alt = keyHeld(held, media::KeyLeftAlt) || keyHeld(held, media::KeyRightAlt);
    if (!alt) {
        for (int i = 0; i < kPadSlots; ++i) {
            if (keyHeld(held, settings.keyBindings[i])) {
                pressed |= kPs2PadBits[i];
            }
        }
        for (const StickPair& pair : kStickPairs) {
            const bool low = keyHeld(held, settings.keyBindings[pair.low]);
            const bool high = keyHeld(held, settings.keyBindings[pair.high]);
            // Opposite directions held together cancel out and leave the byte as the caller passed
            // it, so the controller's stick still counts. Only one of them held forces the byte to
            // 0 or 255.
            if (low != high) {
                setByte(sticks, pair.byte, low ? 0 : 255);
            }
        }
    }
    for (int i = 0; i < kPadSlots; ++i) {
        if ((mouseWord >> i) & 1u) {
            pressed |= kPs2PadBits[i];
        }
    }
    if ((mouseWord >> 32) & 1u) {
        // For the word 0x140C00001, bit 0 presses slot 0, bit 32 is set and bit 33 is clear, so
        // byte 0 of the sticks becomes 0xC0 and byte 1 becomes 0x40. With bit 33 set they would go
        // to bytes 2 and 3.
        const int first = ((mouseWord >> 33) & 1u) ? 2 : 0;
        setByte(sticks, first, static_cast<std::uint8_t>(mouseWord >> 16));
        setByte(sticks, first + 1, static_cast<std::uint8_t>(mouseWord >> 24));
    }
    return pressed;
}

PictureRect pictureRectFor(int windowWidth, int windowHeight, float aspect) {
    PictureRect rect;
    const float w = static_cast<float>(windowWidth);
    const float h = static_cast<float>(windowHeight);
    // The smaller ratio lets the whole picture fit, and the rest becomes bars. A 1920 by 1080
    // window at 4:3 takes 1080 / 448, giving a picture 1440 wide with x at 240 and y at 0.
    rect.scale = std::min(h / kPictureHeight, w / (kPictureHeight * aspect));
    rect.width = kPictureHeight * aspect * rect.scale;
    rect.height = kPictureHeight * rect.scale;
    rect.x = (w - rect.width) / 2.0f;
    rect.y = (h - rect.height) / 2.0f;
    return rect;
}

int overlayTextSize(float scale) {
    // One twenty-eighth of the picture's height in pixels: 1080 gives 38. Pictures lower than 392
    // pixels stay at 14.
    return std::max(14, static_cast<int>(kPictureHeight * scale / 28.0f));
}

int fpsTextSize(float scale) {
    return std::max(10, overlayTextSize(scale) / 2);
}

// Without a configured resolution, a 1920 by 1080 monitor at 4:3 gives 1333 by 1000 at offset 293,
// 40. A configured 1920 by 1080 exceeds the height limit of 1040, so both sides shrink by 1040 /
// 1080 and the width becomes 1848.
WindowFit fitWindowFor(int monitorX, int monitorY, int monitorWidth, int monitorHeight,
                       int resolutionWidth, int resolutionHeight, float aspect) {
    int w = 0;
    int h = 0;
    if (resolutionWidth > 0 && resolutionHeight > 0) {
        w = resolutionWidth;
        h = resolutionHeight;
    } else {
        h = monitorHeight - 80;
        w = static_cast<int>(static_cast<float>(h) * aspect + 0.5f);
    }
    // The positive checks keep the divisions below away from zero. A size that is not positive
    // passes through unchanged, and fitWindow then ignores it.
    if (w > 0 && h > 0 && (w > monitorWidth || h > monitorHeight - 40)) {
        const double f = std::min(static_cast<double>(monitorHeight - 40) / h,
                                  static_cast<double>(monitorWidth) / w);
        w = static_cast<int>(w * f);
        h = static_cast<int>(h * f);
    }
    return {w, h, monitorX + (monitorWidth - w) / 2, monitorY + (monitorHeight - h) / 2};
}

int iconStyleFor(const std::string& buttonIcons, bool controllerPresent,
                 const std::string& controllerName) {
    if (buttonIcons == "original") {
        return 0;
    }
    if (buttonIcons == "playstation") {
        return 1;
    }
    if (buttonIcons == "xbox") {
        return 2;
    }
    if (!controllerPresent) {
        return 1;
    }
    const std::string name = lowerCase(controllerName);
    // Must come before the list below: a name such as "Xbox Wireless Controller" also contains
    // "wireless controller" and would otherwise get style 1.
    if (name.find("xbox") != std::string::npos || name.find("xinput") != std::string::npos) {
        return 2;
    }
    for (const char* sony : {"ps2", "ps3", "ps4", "ps5", "playstation", "dualshock", "dualsense",
                             "sony", "wireless controller"}) {
        if (name.find(sony) != std::string::npos) {
            return 1;
        }
    }
    // A connected controller whose name matches nothing, an empty name included, gets style 2,
    // while no controller at all gives style 1.
    return 2;
}

void Player::install(float aspect) {
    PlayerState& s = playerState();
    s.displayAspect = aspect;
    // applyFraming skips values equal to the applied ones, so the aspect passed to install must be
    // the one the presenter already uses; otherwise it is not sent until a movie changes the
    // framing.
    s.appliedAspect = aspect;
    s.appliedZoom = 1.0f;
    // Set before the callbacks are registered, because frameForPicture returns at once while this
    // is false.
    s.installed = true;
    s.fpsVisible = Settings::instance().fpsCounter;
    setChainedPadCallback(&Player::readPad);
    setPadRumbleCallback(&Player::rumble);
    setMcSaveFailureHandler(&tellSaveFailure);
    setPresentFramingStep(&Player::frameForPicture);
}

bool Player::isInstalled() {
    return playerState().installed;
}

void Player::applyWindowSettings() {
    PlayerState& s = playerState();
    if (!s.installed) {
        return;
    }
    const Settings& settings = Settings::instance();
    // Escape belongs to the game.
    media::setExitKey(media::KeyNull);
    setMouseActivityWakes(settings.mouse);
    media::setMasterVolume(static_cast<float>(std::clamp(settings.volume, 0, 100)) / 100.0f);
    media::setWindowTitle("Veskar II PC");
    if (settings.display == 2) {
        fitWindow();
    } else {
        enterDisplayMode(settings.display);
    }
    media::setVsync(settings.vsync);
}

// Mode 1 is fullscreen and every other value is borderless, 2 included, so callers wanting a plain
// window must handle it themselves, as applyWindowSettings and toggleDisplayMode do.
void Player::enterDisplayMode(int mode) {
    if (mode == 1) {
        const Settings& settings = Settings::instance();
        if (settings.resolutionWidth > 0 && settings.resolutionHeight > 0) {
            media::setWindowSize(settings.resolutionWidth, settings.resolutionHeight);
        } else {
            const media::Area monitor = media::currentMonitorArea();
            media::setWindowSize(monitor.width, monitor.height);
        }
        media::setWindowMode(media::WindowMode::fullscreen);
    } else {
        media::setWindowMode(media::WindowMode::borderless);
    }
}

void Player::fitWindow() {
    const Settings& settings = Settings::instance();
    const media::Area monitor = media::currentMonitorArea();
    // Uses displayAspect rather than appliedAspect, so a movie framed at 4:3 does not reshape the
    // window.
    const WindowFit fit =
        fitWindowFor(monitor.x, monitor.y, monitor.width, monitor.height, settings.resolutionWidth,
                     settings.resolutionHeight, playerState().displayAspect);
    if (fit.width > 0 && fit.height > 0) {
        media::setWindowSize(fit.width, fit.height);
        media::setWindowPosition(fit.x, fit.y);
    }
}

// On entry sticks must already hold the controller's values, since composePadInput changes only
// the bytes that keys or mouse claim. Each call consumes the mouse's unread presses and push, so a
// second reader would steal input from the game.
void Player::readPad(std::uint32_t, std::uint16_t* pressed, std::uint32_t* sticks) {
    if (pressed == nullptr || sticks == nullptr) {
        return;
    }
    HeldInput held;
    held.keyDown = &mediaKeyDown;
    held.controllerPresent = media::isGamepadAvailable(0);
    held.padButtonDown = &mediaPadButtonDown;
    // The runtime's own face-button mapping is replaced; only the
    // controller's sticks pass through.
    std::uint64_t mouse = packedMouse.load(std::memory_order_acquire);
    const std::uint64_t unreadStick = unreadMouseStick.exchange(0, std::memory_order_acq_rel);
    // The unread push is taken above even when it is not needed, so an old one cannot replay
    // later. It is merged only into a word without an active push, because ORing two would mix
    // their bytes: 0x40 and 0x80 would give 0xC0.
    if ((mouse & kMouseStickActive) == 0) {
        mouse |= unreadStick;
    }
    mouse |= unreadMousePresses.exchange(0, std::memory_order_acq_rel);
    *pressed = composePadInput(Settings::instance(), held, mouse, *sticks);
}

void Player::rumble(int port, const std::uint8_t* actuator, std::uint32_t) {
    if (port != 0 || actuator == nullptr || !Settings::instance().rumble) {
        return;
    }
    const float small = actuator[0] != 0 ? 1.0f : 0.0f;
    // The small motor is only on or off, while the large one is proportional: 128 gives about 0.5.
    const float large = static_cast<float>(actuator[1]) / 255.0f;
    XInputLoader::setState(0, small, large);
    rumbling.store(small > 0.0f || large > 0.0f);
}

void Player::shutdown() {
    stopAiMovie();
    stopHudUpscaler();
    // The icon shapes' recording, when the run ends before it does.
    PlayerState& s = playerState();
    // wait, unlike get, leaves the future valid and does not rethrow an exception from the
    // recording.
    if (s.iconRecording.valid()) {
        s.iconRecording.wait();
    }
    if (rumbling.exchange(false)) {
        XInputLoader::setState(0, 0.0f, 0.0f);
    }
}

void Player::setMouseCaptured(bool on) {
    PlayerState& s = playerState();
    s.captured = on;
    s.mousePad.reset();
    // Cleared on capture and on release alike. Otherwise a button held at release would stay
    // pressed for the game, since updateMouse writes no new word while the mouse is free.
    packedMouse.store(0, std::memory_order_release);
    unreadMousePresses.store(0, std::memory_order_release);
    unreadMouseStick.store(0, std::memory_order_release);
    if (on) {
        media::setCursorLocked(true);
        s.ignoreMotion = kIgnoredMotionFrames;
        showNote("Mouse in use: F2 releases it");
        log::put(log::blocks::player, "mouse captured\n");
        log::flush(log::Stream::out);
    } else {
        s.swallowLeft = false;
        media::setCursorLocked(false);
        showNote("Mouse released: click to use it");
        log::put(log::blocks::player, "mouse released\n");
        log::flush(log::Stream::out);
    }
}

bool Player::mouseCaptured() {
    return playerState().captured;
}

// Peeks at the current word without emptying the unread presses or push, so calling it costs
// readPad nothing.
std::uint64_t Player::mouseWord() {
    return packedMouse.load(std::memory_order_acquire);
}

void Player::updateMouse() {
    PlayerState& s = playerState();
    const Settings& settings = Settings::instance();
    if (!settings.mouse) {
        return;
    }
    const double now = media::timeSeconds();
    // Limits the step after a stall: a gap of 0.4 seconds counts as 0.1. The time is stored even
    // while the mouse is free, so capturing does not begin with a long step.
    const double step = std::clamp(now - s.lastMouseUpdate, 0.0, 0.1);
    s.lastMouseUpdate = now;

    const media::Point position = media::mousePosition();
    const bool left = media::isMouseButtonDown(media::MouseLeft);
    const bool inside = position.x >= 0 && position.y >= 0 &&
                        position.x < static_cast<float>(media::windowWidth()) &&
                        position.y < static_cast<float>(media::windowHeight());
    const bool freshClick = left && !s.previousLeft && inside;
    // Updated before any of the returns below, so a button pressed outside the window and dragged
    // in does not count as a fresh click.
    s.previousLeft = left;
    const bool f2 = media::isKeyPressed(media::KeyF1 + 1);
    const bool focused = media::isWindowFocused();

    if (s.captured) {
        if (!focused || f2) {
            setMouseCaptured(false);
            return;
        }
    } else {
        if (focused && (freshClick || f2)) {
            setMouseCaptured(true);
            // Set only for a click: capturing with F2 has no press to hide from the game.
            s.swallowLeft = freshClick;
            s.lastPosition = position;
        }
        // Tested again because the block above may just have captured the mouse; in that case this
        // same call carries on and publishes a word.
        if (!s.captured) {
            return;
        }
    }

    MouseInput input;
    if (s.ignoreMotion > 0) {
        --s.ignoreMotion;
    } else {
        input.motionX = position.x - s.lastPosition.x;
        input.motionY = position.y - s.lastPosition.y;
    }
    s.lastPosition = position;
    input.timeStep = step;
    input.held = {left, media::isMouseButtonDown(media::MouseRight),
                  media::isMouseButtonDown(media::MouseMiddle),
                  media::isMouseButtonDown(media::MouseSideBack),
                  media::isMouseButtonDown(media::MouseSideForward)};
    // The click that captured the mouse never reaches the game.
    if (s.swallowLeft) {
        // Stays set while the button is down and clears on the frame it is released, so the whole
        // capturing press is hidden and the next one gets through.
        s.swallowLeft = left;
        input.held[0] = false;
    }
    const float wheel = media::mouseWheelMove();
    if (wheel > 0) {
        // A fraction of a notch still counts as one: 0.3 gives 1, 2.7 gives 2 and -0.3 gives -1.
        input.wheelNotches = std::max(1, static_cast<int>(wheel));
    } else if (wheel < 0) {
        input.wheelNotches = std::min(-1, static_cast<int>(wheel));
    }
    const std::uint64_t word = MousePad::pack(s.mousePad.update(input, settings));
    unreadMousePresses.fetch_or(word & kMousePressBits, std::memory_order_acq_rel);
    // A frame without a push leaves the stored one alone, so it waits for the next pad read; a
    // newer push replaces it.
    if ((word & kMouseStickActive) != 0) {
        unreadMouseStick.store(word & kMouseStickBits, std::memory_order_release);
    }
    // Published last: a readPad that sees this word also sees the presses and push stored above
    // and takes them in the same read. In another order, a click could be read here and then again
    // from the unread presses.
    packedMouse.store(word, std::memory_order_release);
}

void Player::showNote(const std::string& text) {
    PlayerState& s = playerState();
    s.note = text;
    s.noteExpiry = media::timeSeconds() + kNoteSeconds;
}

void Player::postNote(const std::string& text) {
    const std::lock_guard<std::mutex> hold(postedNoteMutex);
    postedNote = text;
}

// Call it from the main thread, as it changes PlayerState. A posted note replaces the one on
// screen, and its 8 seconds start when it is taken here, not when it was posted.
std::string Player::noteText() {
    PlayerState& s = playerState();
    std::string posted;
    {
        const std::lock_guard<std::mutex> hold(postedNoteMutex);
        posted.swap(postedNote);
    }
    if (!posted.empty()) {
        s.note = std::move(posted);
        s.noteExpiry = media::timeSeconds() + kPostedNoteSeconds;
    }
    return media::timeSeconds() < s.noteExpiry ? s.note : std::string();
}

void Player::drawOverlay() {
    const PlayerState& s = playerState();
    const PictureRect picture = pictureRect();
    const int m = overlayTextSize(picture.scale);
    // Text is anchored to the picture's corner rather than the window's, so it stays off the side
    // bars. At size 38 the margin is 19 pixels.
    const float x = static_cast<float>(static_cast<int>(picture.x) + m / 2);
    const float y = static_cast<float>(static_cast<int>(picture.y) + m / 2);
    media::Typeface& font = overlayFont();
    if (s.fpsVisible) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f FPS", s.framesPerSecond);
        const float size = static_cast<float>(fpsTextSize(picture.scale));
        font.draw(text, {x + 1, y + 1}, size, 1, kTextShadow);
        font.draw(text, {x, y}, size, 1, kTextColour);
    }
    const std::string note = noteText();
    if (!note.empty()) {
        // Moves the note below the frame rate line: at size 38 it starts 38 + 12 = 50 pixels
        // lower.
        const float noteY = s.fpsVisible ? y + static_cast<float>(m + m / 3) : y;
        const float size = static_cast<float>(m);
        font.draw(note, {x + 2, noteY + 2}, size, 1, kTextShadow);
        font.draw(note, {x, noteY}, size, 1, kTextColour);
    }
}

bool Player::fpsCounterVisible() {
    return playerState().fpsVisible;
}

PictureRect Player::pictureRect() {
    // Uses the applied aspect, so during a 4:3 movie the overlay and the area takeScreenshot
    // captures both follow the narrower picture.
    return pictureRectFor(media::windowWidth(), media::windowHeight(), playerState().appliedAspect);
}

// handleHotkeys asks again every frame, so connecting or removing a controller changes the
// automatic choice while the game runs.
int Player::iconStyle() {
    const bool present = media::isGamepadAvailable(0);
    return iconStyleFor(Settings::instance().buttonIcons, present,
                        present ? media::gamepadName(0) : std::string());
}

} // namespace veskar2
