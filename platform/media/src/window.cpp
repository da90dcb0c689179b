/*
 * Runs one SDL window for the program: it opens and closes it, draws to it, turns SDL events into
 * key, mouse and gamepad state, and paces frames. A frame is drawn and then handed to endFrame,
 * which presents it, sleeps to the target rate and polls events, so input changes between frames
 * rather than during one. Held state goes through atomics in g_shared for other threads, while
 * press and release edges, queues and the SDL handles sit in g_window for the window thread.
 * Textures remember the renderer generation they were made under, so closing the window turns them
 * invalid without touching them.
 */
#include "media/media.h"
#include "media_internal.h"

#include "platform/display_check.h"
#include "platform/log.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace veskar2::media {

namespace {

using Clock = std::chrono::steady_clock;

// One bit per key code, packed into 64-bit words. The division has to come out even: with a limit
// of 100 there would be one word, and key 70 would index a second one that does not exist.
constexpr int kKeyWords = KeyCodeLimit / 64;
static_assert(KeyCodeLimit % 64 == 0);
// Both queues hold the keys of a single poll and are emptied by the next. Once full they drop
// further entries, while the keyPressed and keyRepeated bits are still set.
constexpr int kKeyQueueSize = 16;
constexpr int kKeyEventQueueSize = 64;
// Upper bound for a texture side and also for the size asked for in openWindow.
constexpr int kMaxTextureSide = 16384;

// Held state that other threads read (the pad library reads it on the game
// thread); written only by the window thread's event poll.
struct SharedInput {
    // Raised as the last step of openWindow and lowered as the first step of closeWindow.
    std::atomic<bool> windowReady{false};
    // Live up/down state, one bit per key. It survives from poll to poll, unlike the press and
    // release bits in WindowState, which cover one poll.
    std::array<std::atomic<std::uint64_t>, kKeyWords> keyDown{};
    std::atomic<std::uint32_t> mouseDown{0};
    // A press reads as held until a held-state query has seen it and the
    // next poll has come: a tap whose press and release arrive in one poll
    // (or between two reads of a slow game frame) is still seen once.
    detail::PressLatch<KeyCodeLimit> keyLatch;
    detail::PressLatch<MouseButtonCount> mouseLatch;
    struct Pad {
        std::atomic<bool> available{false};
        std::atomic<std::uint32_t> buttons{0};
        std::array<std::atomic<float>, GamepadAxisCount> axes{};
    };
    std::array<Pad, GamepadCount> pads;
};

// The window thread's side of a gamepad. The index in g_window.pads is the gamepad number callers
// use, and it matches the index in g_shared.pads and g_padNames.
struct PadSlot {
    SDL_GameController* controller = nullptr;
    // SDL's id for the connected device. Removal events name the device by this id, not by the
    // index it was opened with.
    SDL_JoystickID instance = -1;
    // Button bits as they stood at the poll before, kept so that isGamepadButtonPressed can tell a
    // new press from a held button.
    std::uint32_t previousButtons = 0;
};

// Everything else belongs to the window thread.
struct WindowState {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    // Changes whenever a window closes, so textures of an earlier renderer are
    // recognised and never handed to SDL again.
    std::uint32_t generation = 1;
    bool padsOn = false;
    // Sticky: a poll leaves it alone, and resetInput lowers it when a window opens or closes.
    bool closeRequested = false;
    bool resized = false;
    int exitKey = KeyEscape;
    bool keyScreenshots = true;
    // Zero means no pacing by sleep.
    int targetFps = 0;
    // The moment the last frame was due, not always when it really ended; paceFrame counts the
    // next period from here.
    Clock::time_point lastFrame{};
    Clock::time_point openedAt{};
    bool multisampled = false;
    bool focused = false;
    bool polledEvents = false;
    // Without a window manager, fullscreen and borderless are this window
    // covering its monitor, placed by the program itself: the mode so made
    // and the plain window's place to go back to.
    WindowMode placedMode = WindowMode::windowed;
    Area windowedArea{};

    std::array<std::uint64_t, kKeyWords> keyPressed{};
    std::array<std::uint64_t, kKeyWords> keyReleased{};
    std::array<std::uint64_t, kKeyWords> keyRepeated{};
    std::array<int, kKeyQueueSize> keyQueue{};
    int keyQueueCount = 0;
    int keyQueueNext = 0;
    std::array<KeyEvent, kKeyEventQueueSize> keyEvents{};
    int keyEventCount = 0;
    int keyEventNext = 0;
    // Keys found held on the keyboard as the window opened: SDL reports no
    // press for them, and no release unless it saw a press, so the X
    // server's keyboard is asked at each poll until each one is let go.
    std::array<std::uint64_t, kKeyWords> keysHeldAtOpen{};

    std::uint32_t mousePressed = 0;
    std::uint32_t mouseReleased = 0;
    float wheel = 0.0f;
    Point mouse{0.0f, 0.0f};
    // Pointer place as the latest poll began. mouseDelta is the distance from here to mouse.
    Point mouseAtLastPoll{0.0f, 0.0f};
    // The pointer's first report after it entered the window gives its place,
    // not a movement: a window opening under a still pointer sees no motion.
    bool pointerEntering = false;

    std::array<PadSlot, GamepadCount> pads{};
};

SharedInput g_shared;
WindowState g_window;
std::atomic<std::uint64_t> g_frames{0};
// Plain strings rather than atomics, so they are for the window thread alone, like g_window.
std::array<std::string, GamepadCount> g_padNames;

// Guards the bit arrays: testBit and setBit index without a check of their own, so a key has to
// pass here first. Code 0 is refused along with negative codes.
bool validKey(int key) {
    return key > 0 && key < KeyCodeLimit;
}
bool testBit(const std::array<std::uint64_t, kKeyWords>& bits, int key) {
    // The upper part of the code picks the word and the low six bits pick the bit: key 70 is word
    // 1, bit 6.
    return (bits[key >> 6] >> (key & 63)) & 1u;
}
void setBit(std::array<std::uint64_t, kKeyWords>& bits, int key) {
    // The one must be 64 bits wide before the shift, since a plain int could not be shifted as far
    // as bit 63.
    bits[key >> 6] |= std::uint64_t{1} << (key & 63);
}
std::uint32_t mouseBit(int button) {
    return std::uint32_t{1} << button;
}

// Drops the live bits, the latches and the record of keys held at opening together. Were the
// latches left, a press nobody had queried yet would still read as held afterwards.
void clearHeldInput() {
    for (int w = 0; w < kKeyWords; ++w) {
        g_shared.keyDown[w].store(0, std::memory_order_relaxed);
    }
    g_shared.keyLatch.clear();
    g_shared.mouseDown.store(0, std::memory_order_relaxed);
    g_shared.mouseLatch.clear();
    g_window.keysHeldAtOpen = {};
}

// Nanoseconds on the steady clock. Presses are stamped and held-state queries are made with this
// same clock, so their times can be compared and a change of the system time does not disturb
// them.
std::int64_t latchTime() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void releaseSeenLatches() {
    g_shared.keyLatch.releaseSeen();
    g_shared.mouseLatch.releaseSeen();
}

// Keys held as the window opened that the keyboard no longer holds.
void releaseKeysLetGoSinceOpen() {
    bool any = false;
    for (const std::uint64_t word : g_window.keysHeldAtOpen) {
        any = any || word != 0;
    }
    // The usual case once those first keys are up: the keyboard is then no longer queried at each
    // poll.
    if (!any) {
        return;
    }
    std::array<std::uint64_t, kKeyWords> held{};
    // When the keyboard cannot be read, the keys stay held and the next poll tries again.
    if (!detail::heldKeyboardKeys(g_window.window, held)) {
        return;
    }
    for (int w = 0; w < kKeyWords; ++w) {
        // Held at opening but not now: with 0110 at opening and 0100 now, gone is 0010. That key
        // leaves the record, loses its live bit and is reported as released, while the other stays
        // tracked.
        const std::uint64_t gone = g_window.keysHeldAtOpen[w] & ~held[w];
        if (gone != 0) {
            g_window.keysHeldAtOpen[w] &= ~gone;
            g_shared.keyDown[w].fetch_and(~gone, std::memory_order_relaxed);
            g_window.keyReleased[w] |= gone;
        }
    }
}

void queueKeyEvent(int key, bool repeat) {
    if (g_window.keyEventCount < kKeyEventQueueSize) {
        g_window.keyEvents[g_window.keyEventCount++] = KeyEvent{key, repeat};
    }
}

// Clears held state and everything gathered by polls, including a pending close request.
// openWindow has to call it before it fills in the keys already held, or they would be wiped.
void resetInput() {
    clearHeldInput();
    g_window.keyPressed = {};
    g_window.keyReleased = {};
    g_window.keyRepeated = {};
    g_window.keyQueueCount = 0;
    g_window.keyQueueNext = 0;
    g_window.keyEventCount = 0;
    g_window.keyEventNext = 0;
    g_window.mousePressed = 0;
    g_window.mouseReleased = 0;
    g_window.wheel = 0.0f;
    g_window.mouse = {0.0f, 0.0f};
    g_window.mouseAtLastPoll = {0.0f, 0.0f};
    g_window.pointerEntering = false;
    g_window.resized = false;
    g_window.closeRequested = false;
}

// Keys and buttons held while the window loses focus would never see their
// release, so they are released here.
void releaseHeldInput() {
    for (int w = 0; w < kKeyWords; ++w) {
        // The release bits are taken from the live state, so this must come before clearHeldInput.
        // They are added with OR to keep releases already seen in the same poll.
        g_window.keyReleased[w] |= g_shared.keyDown[w].load(std::memory_order_relaxed);
    }
    g_window.mouseReleased |= g_shared.mouseDown.load(std::memory_order_relaxed);
    clearHeldInput();
}

void keyEvent(const SDL_KeyboardEvent& event) {
    const int key = detail::keyFromScancode(event.keysym.scancode);
    if (!validKey(key)) {
        return;
    }
    const std::uint64_t bit = std::uint64_t{1} << (key & 63);
    std::atomic<std::uint64_t>& down = g_shared.keyDown[key >> 6];
    std::uint64_t& heldAtOpen = g_window.keysHeldAtOpen[key >> 6];
    // A release clears the live bit but not the latch, which is what lets a tap that began and
    // ended in one poll still be seen by isKeyDown.
    if (event.type == SDL_KEYUP) {
        down.fetch_and(~bit, std::memory_order_relaxed);
        heldAtOpen &= ~bit;
        setBit(g_window.keyReleased, key);
        return;
    }
    // An automatic repeat is no new press: it reaches the repeat bits and the event queue, but not
    // keyPressed, the key queue or the exit key test.
    if (event.repeat != 0) {
        setBit(g_window.keyRepeated, key);
        queueKeyEvent(key, true);
        return;
    }
    if ((heldAtOpen & bit) != 0) {
        // SDL catching up with a key held since before the window opened
        // (it does so once the window has the focus): no new press.
        heldAtOpen &= ~bit;
        return;
    }
    // Latched before the live bit is set. The press is then recorded three ways: as held state, as
    // an edge for isKeyPressed, and in order in the two queues.
    g_shared.keyLatch.press(static_cast<std::size_t>(key), latchTime());
    down.fetch_or(bit, std::memory_order_relaxed);
    setBit(g_window.keyPressed, key);
    if (g_window.keyQueueCount < kKeyQueueSize) {
        g_window.keyQueue[g_window.keyQueueCount++] = key;
    }
    queueKeyEvent(key, false);
    if (g_window.exitKey != KeyNull && key == g_window.exitKey) {
        g_window.closeRequested = true;
    }
}

void mouseButtonEvent(const SDL_MouseButtonEvent& event) {
    // A negative result marks a button with no counterpart here, and it is ignored.
    const int button = detail::mouseButtonFromSdl(event.button);
    if (button < 0) {
        return;
    }
    if (event.type == SDL_MOUSEBUTTONDOWN) {
        g_shared.mouseLatch.press(static_cast<std::size_t>(button), latchTime());
        g_shared.mouseDown.fetch_or(mouseBit(button), std::memory_order_relaxed);
        g_window.mousePressed |= mouseBit(button);
    } else {
        // As with keys, the latch is left alone so that a click within one poll is still seen as
        // held once.
        g_shared.mouseDown.fetch_and(~mouseBit(button), std::memory_order_relaxed);
        g_window.mouseReleased |= mouseBit(button);
    }
}

// Puts a slot back to empty, with no buttons and centred axes, so a pad unplugged with a button
// down does not leave it held. The controller pointer is dropped without being closed, so callers
// close it first.
void clearPad(int index) {
    SharedInput::Pad& pad = g_shared.pads[index];
    pad.available.store(false, std::memory_order_relaxed);
    pad.buttons.store(0, std::memory_order_relaxed);
    g_padNames[index].clear();
    for (auto& axis : pad.axes) {
        axis.store(0.0f, std::memory_order_relaxed);
    }
    g_window.pads[index] = PadSlot{};
}

void openPad(int deviceIndex) {
    // The device index only describes the present list of devices and can shift as pads come and
    // go. The instance id stays with the device, so it is what the slot remembers.
    const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(deviceIndex);
    // A pad that already has a slot is not given a second one, even when it is announced again.
    for (const PadSlot& slot : g_window.pads) {
        if (slot.controller != nullptr && slot.instance == instance) {
            return;
        }
    }
    // The lowest free slot is taken. With pads in 0 and 1, unplugging the first leaves the other
    // at 1, and the next one plugged in becomes 0. When no slot is free the new pad is ignored.
    for (PadSlot& slot : g_window.pads) {
        if (slot.controller == nullptr) {
            SDL_GameController* controller = SDL_GameControllerOpen(deviceIndex);
            if (controller == nullptr) {
                log::print(log::blocks::media, "cannot open gamepad %d: %s\n", deviceIndex,
                           SDL_GetError());
                return;
            }
            slot.controller = controller;
            slot.instance = instance;
            const char* name = SDL_GameControllerName(controller);
            // The slot's offset in the array is its gamepad number. SDL may have no name for a
            // device, and a std::string must not be built from null.
            g_padNames[&slot - g_window.pads.data()] = name != nullptr ? name : "";
            return;
        }
    }
}

void closePad(SDL_JoystickID instance) {
    for (int i = 0; i < GamepadCount; ++i) {
        PadSlot& slot = g_window.pads[i];
        if (slot.controller != nullptr && slot.instance == instance) {
            SDL_GameControllerClose(slot.controller);
            clearPad(i);
        }
    }
}

// Has to run while the game controller subsystem is still up, since it hands controllers back to
// SDL.
void closeAllPads() {
    for (int i = 0; i < GamepadCount; ++i) {
        if (g_window.pads[i].controller != nullptr) {
            SDL_GameControllerClose(g_window.pads[i].controller);
        }
        clearPad(i);
    }
}

void readPads() {
    for (int i = 0; i < GamepadCount; ++i) {
        PadSlot& slot = g_window.pads[i];
        SharedInput::Pad& pad = g_shared.pads[i];
        // Saved before the new buttons are stored. Free slots go through this as well, so their
        // previous state settles at zero.
        slot.previousButtons = pad.buttons.load(std::memory_order_relaxed);
        if (slot.controller == nullptr) {
            continue;
        }
        // Gathered in a local and stored once at the end, so another thread never sees a
        // half-built set of buttons.
        std::uint32_t buttons = 0;
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
            const int ours = detail::gamepadButtonFromSdl(b);
            if (ours != GamepadButtonNone &&
                SDL_GameControllerGetButton(slot.controller,
                                            static_cast<SDL_GameControllerButton>(b)) != 0) {
                buttons |= std::uint32_t{1} << ours;
            }
        }
        for (int a = 0; a < GamepadAxisCount; ++a) {
            const int raw =
                SDL_GameControllerGetAxis(slot.controller, static_cast<SDL_GameControllerAxis>(a));
            const float value = a < GamepadAxisLeftTrigger ? detail::stickAxisValue(raw)
                                                           : detail::triggerAxisValue(raw);
            pad.axes[a].store(value, std::memory_order_relaxed);
        }
        // Triggers are axes to SDL; bindings treat them as buttons too.
        if (pad.axes[GamepadAxisLeftTrigger].load(std::memory_order_relaxed) >
            detail::kTriggerPressLevel) {
            buttons |= std::uint32_t{1} << GamepadLeftTrigger;
        }
        if (pad.axes[GamepadAxisRightTrigger].load(std::memory_order_relaxed) >
            detail::kTriggerPressLevel) {
            buttons |= std::uint32_t{1} << GamepadRightTrigger;
        }
        // Bits are numbered by our button codes, not SDL's, which is what isGamepadButtonDown
        // shifts by.
        pad.buttons.store(buttons, std::memory_order_relaxed);
        pad.available.store(SDL_GameControllerGetAttached(slot.controller) == SDL_TRUE,
                            std::memory_order_relaxed);
    }
}

void windowEvent(const SDL_WindowEvent& event) {
    switch (event.event) {
    case SDL_WINDOWEVENT_CLOSE:
        g_window.closeRequested = true;
        break;
    // SDL sends this for any change of size, whether the user dragged the edge or the program
    // asked for it.
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        g_window.resized = true;
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        g_window.focused = false;
        releaseHeldInput();
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        g_window.focused = true;
        break;
    case SDL_WINDOWEVENT_ENTER:
        g_window.pointerEntering = true;
        break;
    default:
        break;
    }
}

// Sleeps until one period after the last due time. At 50 fps the period is 20 ms: after a frame
// due at 100, work ending at 112 sleeps until 120.
void paceFrame() {
    const Clock::time_point now = Clock::now();
    if (g_window.targetFps <= 0) {
        // Kept current while pacing is off, so switching it on later starts from a recent frame
        // rather than from one long past.
        g_window.lastFrame = now;
        return;
    }
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / g_window.targetFps));
    const Clock::time_point due = g_window.lastFrame + period;
    if (now < due) {
        std::this_thread::sleep_until(due);
        // Set to the due time and not to the time of waking, so oversleeping by a millisecond does
        // not add up over many frames.
        g_window.lastFrame = due;
    } else if (now - due < period) {
        // Slightly late: keep the cadence so the average rate holds.
        g_window.lastFrame = due;
    } else {
        // A full period late or more, as after a long load: the cadence starts anew from now.
        // Keeping the old one would make a run of frames go by with no sleep until the lost time
        // was caught up.
        g_window.lastFrame = now;
    }
}

// Gate for every use of a texture handle. SDL frees a renderer's textures along with the renderer,
// so a handle of an older generation points at nothing and must not even be destroyed.
SDL_Texture* liveTexture(void* handle, std::uint32_t generation) {
    if (handle == nullptr || generation != g_window.generation || g_window.renderer == nullptr) {
        return nullptr;
    }
    return static_cast<SDL_Texture*>(handle);
}

} // namespace

namespace detail {

SDL_Window* sdlWindow() {
    return g_window.window;
}

SDL_Renderer* sdlRenderer() {
    return g_window.renderer;
}

std::uint32_t rendererGeneration() {
    return g_window.generation;
}

} // namespace detail

// --- Window -----------------------------------------------------------------

bool openWindow(const WindowOptions& options) {
    if (g_window.window != nullptr) {
        log::print(log::blocks::media, "cannot open a second window\n");
        return false;
    }
    if (options.width <= 0 || options.height <= 0 || options.width > kMaxTextureSide ||
        options.height > kMaxTextureSide) {
        log::print(log::blocks::media, "cannot open a window of %d x %d\n", options.width,
                   options.height);
        return false;
    }
    // Ctrl+C and SIGTERM keep their usual meaning for the program.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A windowed game must not switch the desktop compositor off.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // Gamepads keep working while another window has the focus.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    // The hints above are set first because SDL looks at them as its subsystems start. From here
    // on, each failure path gives the video subsystem back before returning.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        log::print(log::blocks::media, "cannot open the window: %s\n", SDL_GetError());
        return false;
    }
    // Without a display SDL still comes up on a driver that draws nowhere;
    // a game nobody can see is no window.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!veskar2::videoDriverAccepted(driver)) {
        log::print(log::blocks::media,
                   "cannot open the window: no display (SDL came up on its %s video driver, which "
                   "shows nothing)\n",
                   driver != nullptr ? driver : "unknown");
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    const Uint32 flags = options.resizable ? SDL_WINDOW_RESIZABLE : 0;
    SDL_Window* window = nullptr;
    bool multisampled = false;
    if (options.multisamples > 1) {
        // Multisampling lives in the GL visual, so it is asked for before the
        // window exists; a display without such a visual gets a plain window.
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 1);
        SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, options.multisamples);
        window =
            SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                             options.width, options.height, flags | SDL_WINDOW_OPENGL);
        // These attributes are global to SDL and would otherwise apply to later windows too,
        // including the plain one tried next.
        SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);
        SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, 0);
        multisampled = window != nullptr;
        if (!multisampled) {
            // Without a multisampled window there is no reason to insist on OpenGL, so SDL may
            // choose the renderer again.
            SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
        }
    }
    if (window == nullptr) {
        window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                  SDL_WINDOWPOS_CENTERED, options.width, options.height, flags);
    }
    if (window == nullptr) {
        log::print(log::blocks::media, "cannot open the window: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, 0);
    // Reset only after the renderer exists: the index of -1 lets SDL choose a driver, and this
    // hint guides that choice.
    SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
    if (renderer != nullptr && multisampled) {
        int buffers = 0;
        int samples = 0;
        // Asking for samples does not promise them, so the context is asked what it really has. A
        // single sample per pixel counts as not multisampled.
        SDL_GL_GetAttribute(SDL_GL_MULTISAMPLEBUFFERS, &buffers);
        SDL_GL_GetAttribute(SDL_GL_MULTISAMPLESAMPLES, &samples);
        multisampled = buffers > 0 && samples > 1;
    }
    if (renderer == nullptr) {
        log::print(log::blocks::media, "cannot draw into the window: %s\n", SDL_GetError());
        SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    // Failing to get vertical sync is reported but does not stop the window from opening. A
    // failure to switch it off is not reported.
    if (SDL_RenderSetVSync(renderer, options.vsync ? 1 : 0) != 0 && options.vsync) {
        log::print(log::blocks::media, "vertical sync is not available: %s\n", SDL_GetError());
    }
    if (options.minWidth > 0 && options.minHeight > 0) {
        SDL_SetWindowMinimumSize(window, options.minWidth, options.minHeight);
    }
    // No text entry: an input method would otherwise take key presses.
    SDL_StopTextInput();

    // Set once and kept by the renderer, so the alpha given to fillRect blends without setting the
    // mode at each call.
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);

    g_window.window = window;
    g_window.renderer = renderer;
    g_window.exitKey = KeyEscape;
    g_window.targetFps = 0;
    g_window.lastFrame = Clock::now();
    g_window.openedAt = g_window.lastFrame;
    g_window.multisampled = multisampled;
    g_window.keyScreenshots = options.keyScreenshots;
    g_window.placedMode = WindowMode::windowed;
    // The window may already have the focus before any event is polled; from here on the focus
    // events keep this up to date.
    g_window.focused = (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    g_frames.store(0, std::memory_order_relaxed);
    resetInput();
    // Keys already held (a player holding a key as the game starts) are held
    // from the first read on, before any event poll.
    std::array<std::uint64_t, kKeyWords> held{};
    if (detail::heldKeyboardKeys(window, held)) {
        // Remembered apart from the live bits, so that SDL's late press event is not taken for a
        // new press and a release SDL never reports can still be found.
        g_window.keysHeldAtOpen = held;
        for (int w = 0; w < kKeyWords; ++w) {
            g_shared.keyDown[w].store(held[w], std::memory_order_relaxed);
        }
    }
    int x = 0;
    int y = 0;
    SDL_GetMouseState(&x, &y);
    // Both places start at the same point, so mouseDelta is zero until the pointer moves.
    g_window.mouse = g_window.mouseAtLastPoll = {static_cast<float>(x), static_cast<float>(y)};

    // Connected gamepads arrive as device-added events on the first poll.
    g_window.padsOn = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    if (!g_window.padsOn) {
        log::print(log::blocks::media, "gamepads are not available: %s\n", SDL_GetError());
    }
    // Comes last, and with release order: a thread that sees true through isWindowReady also sees
    // the held keys stored above.
    g_shared.windowReady.store(true, std::memory_order_release);
    return true;
}

void closeWindow() {
    if (g_window.window == nullptr) {
        return;
    }
    // Lowered before anything is torn down, so that other threads asking isWindowReady hear of it
    // first. Calling closeWindow with no window does nothing.
    g_shared.windowReady.store(false, std::memory_order_release);
    // Ends a recording while the renderer still exists.
    detail::finishGifRecording();
    closeAllPads();
    if (g_window.padsOn) {
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
        g_window.padsOn = false;
    }
    // The renderer goes before the window it draws into, and the video subsystem after both.
    SDL_DestroyRenderer(g_window.renderer);
    SDL_DestroyWindow(g_window.window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    g_window.renderer = nullptr;
    g_window.window = nullptr;
    // From here on every Texture made for this window reports itself invalid, and its destructor
    // leaves SDL alone.
    ++g_window.generation;
    resetInput();
}

bool isWindowReady() {
    return g_shared.windowReady.load(std::memory_order_acquire);
}

// Once true it stays true for as long as this window is open, so it may be checked at any point of
// the loop.
bool windowShouldClose() {
    return g_window.window != nullptr && g_window.closeRequested;
}

void setExitKey(int key) {
    // An invalid code, KeyNull included if it is one, turns the exit key off. openWindow sets it
    // to Escape again, so a change has to be made after opening.
    g_window.exitKey = validKey(key) ? key : KeyNull;
}

bool isWindowResized() {
    return g_window.window != nullptr && g_window.resized;
}

int windowWidth() {
    int w = 0;
    int h = 0;
    // Asks the renderer rather than the window, so the answer is the size that is drawn to.
    // Without a window, or when the query fails, it is 0.
    if (g_window.renderer != nullptr && SDL_GetRendererOutputSize(g_window.renderer, &w, &h) != 0) {
        return 0;
    }
    return w;
}

int windowHeight() {
    int w = 0;
    int h = 0;
    if (g_window.renderer != nullptr && SDL_GetRendererOutputSize(g_window.renderer, &w, &h) != 0) {
        return 0;
    }
    return h;
}

void setWindowSize(int width, int height) {
    if (g_window.window != nullptr && width > 0 && height > 0) {
        SDL_SetWindowSize(g_window.window, width, height);
    }
}

void setWindowMinSize(int width, int height) {
    if (g_window.window != nullptr && width >= 0 && height >= 0) {
        SDL_SetWindowMinimumSize(g_window.window, width, height);
    }
}

void setWindowTitle(const std::string& title) {
    if (g_window.window != nullptr) {
        SDL_SetWindowTitle(g_window.window, title.c_str());
    }
}

void setWindowPosition(int x, int y) {
    if (g_window.window != nullptr) {
        SDL_SetWindowPosition(g_window.window, x, y);
    }
}

Area windowArea() {
    Area area;
    if (g_window.window != nullptr) {
        SDL_GetWindowPosition(g_window.window, &area.x, &area.y);
        SDL_GetWindowSize(g_window.window, &area.width, &area.height);
    }
    return area;
}

Area currentMonitorArea() {
    Area area;
    // Without a window, or when SDL cannot tell which display the window is on, the first display
    // is used. If its bounds cannot be read either, the default Area is returned, so callers check
    // the size.
    const int display = g_window.window != nullptr ? SDL_GetWindowDisplayIndex(g_window.window) : 0;
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(display < 0 ? 0 : display, &bounds) == 0) {
        area = {bounds.x, bounds.y, bounds.w, bounds.h};
    }
    return area;
}

bool isWindowFocused() {
    return g_window.window != nullptr && g_window.focused;
}

namespace {

// What a window manager does for SDL's fullscreen, done by the window's own
// requests, as a plain window (the launcher's) is placed and sized: there is
// no display mode to change either, so both modes cover the monitor, and
// what is drawn follows the window's real size.
void placeWithoutWindowManager(WindowMode mode) {
    SDL_Window* window = g_window.window;
    if (mode == WindowMode::windowed) {
        if (g_window.placedMode == WindowMode::windowed) {
            return;
        }
        g_window.placedMode = WindowMode::windowed;
        SDL_SetWindowBordered(window, SDL_TRUE);
        const Area& back = g_window.windowedArea;
        // Guards against a saved place without a real size; the window then keeps its present size
        // and only gets its border back.
        if (back.width > 0 && back.height > 0) {
            SDL_SetWindowSize(window, back.width, back.height);
            SDL_SetWindowPosition(window, back.x, back.y);
        }
        return;
    }
    if (g_window.placedMode == WindowMode::windowed) {
        // Saved only on the way out of windowed mode. Going from fullscreen to borderless must not
        // overwrite it: a window of 800 x 600 at 100, 50 would otherwise come back at the size of
        // the monitor.
        g_window.windowedArea = windowArea();
    }
    g_window.placedMode = mode;
    const Area monitor = currentMonitorArea();
    SDL_SetWindowBordered(window, SDL_FALSE);
    if (monitor.width > 0 && monitor.height > 0) {
        SDL_SetWindowPosition(window, monitor.x, monitor.y);
        SDL_SetWindowSize(window, monitor.width, monitor.height);
    }
    SDL_RaiseWindow(window);
}

} // namespace

void setWindowMode(WindowMode mode) {
    if (g_window.window == nullptr) {
        return;
    }
    // Asked at each change of mode, since SDL's own fullscreen needs a window manager to carry it
    // out.
    if (!detail::windowManagerRuns(g_window.window)) {
        placeWithoutWindowManager(mode);
        return;
    }
    Uint32 flags = 0;
    if (mode == WindowMode::fullscreen) {
        // This one may change the display's mode to suit the window; the borderless flag below
        // keeps the desktop's resolution.
        flags = SDL_WINDOW_FULLSCREEN;
    } else if (mode == WindowMode::borderless) {
        flags = SDL_WINDOW_FULLSCREEN_DESKTOP;
    }
    SDL_SetWindowFullscreen(g_window.window, flags);
}

WindowMode windowMode() {
    if (g_window.window == nullptr) {
        return WindowMode::windowed;
    }
    // A mode the program placed itself is unknown to SDL, whose flags would still say windowed, so
    // it is checked first.
    if (g_window.placedMode != WindowMode::windowed) {
        return g_window.placedMode;
    }
    const Uint32 flags = SDL_GetWindowFlags(g_window.window);
    // The desktop flag contains the plain fullscreen bit. All of its bits are compared, and before
    // the plain test, or borderless would be reported as fullscreen.
    if ((flags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP) {
        return WindowMode::borderless;
    }
    if ((flags & SDL_WINDOW_FULLSCREEN) != 0) {
        return WindowMode::fullscreen;
    }
    return WindowMode::windowed;
}

void setVsync(bool on) {
    if (g_window.renderer != nullptr) {
        SDL_RenderSetVSync(g_window.renderer, on ? 1 : 0);
    }
}

void setCursorLocked(bool on) {
    if (g_window.window == nullptr) {
        return;
    }
    SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE);
    SDL_ShowCursor(on ? SDL_DISABLE : SDL_ENABLE);
}

bool isCursorLocked() {
    return g_window.window != nullptr && SDL_GetRelativeMouseMode() == SDL_TRUE;
}

void setTargetFps(int fps) {
    g_window.targetFps = fps > 0 ? fps : 0;
}

double timeSeconds() {
    if (g_window.window == nullptr) {
        return 0.0;
    }
    // Measured on the steady clock from the opening of this window, so it starts again at zero
    // with each new window.
    return std::chrono::duration<double>(Clock::now() - g_window.openedAt).count();
}

std::uint64_t frameCount() {
    // Pairs with the release in endFrame: a thread that sees a new count also sees the held input
    // stored by the poll before it. The count goes back to zero when a window opens, not when one
    // closes.
    return g_frames.load(std::memory_order_acquire);
}

bool isMultisampled() {
    return g_window.window != nullptr && g_window.multisampled;
}

// --- Frames -------------------------------------------------------------------

void clearFrame(Color color) {
    if (g_window.renderer == nullptr) {
        return;
    }
    SDL_SetRenderDrawColor(g_window.renderer, color.r, color.g, color.b, color.a);
    SDL_RenderClear(g_window.renderer);
}

void fillRect(const Rect& rect, Color color) {
    if (g_window.renderer == nullptr) {
        return;
    }
    const SDL_FRect area{rect.x, rect.y, rect.width, rect.height};
    SDL_SetRenderDrawColor(g_window.renderer, color.r, color.g, color.b, color.a);
    SDL_RenderFillRectF(g_window.renderer, &area);
}

// The order matters. Captures come before the present, because the back buffer's content is not
// defined afterwards. Polling comes after the sleep, so the next frame starts with the freshest
// input.
void endFrame() {
    if (g_window.renderer == nullptr) {
        return;
    }
    // This is still the input the frame just drawn was based on. Testing the press and not the
    // held state gives one capture per keystroke, however long the key is down.
    if (isKeyPressed(KeyF12)) {
        if (isKeyDown(KeyLeftControl) || isKeyDown(KeyRightControl)) {
            detail::toggleGifRecording();
        } else if (g_window.keyScreenshots) {
            detail::takeKeyScreenshot();
        }
    }
    detail::recordGifFrame();
    SDL_RenderPresent(g_window.renderer);
    paceFrame();
    pollEvents();
    // Counted after the poll, so that the new number stands for a frame whose input is ready.
    g_frames.fetch_add(1, std::memory_order_release);
}

void pollEvents() {
    if (g_window.window == nullptr) {
        return;
    }
    // Everything that describes a single poll is emptied here, before new events come in. Held
    // keys, held buttons and the close request are left as they are. An extra call within a frame
    // therefore discards presses not yet looked at.
    g_window.keyPressed = {};
    g_window.keyReleased = {};
    g_window.keyRepeated = {};
    g_window.keyQueueCount = 0;
    g_window.keyQueueNext = 0;
    g_window.keyEventCount = 0;
    g_window.keyEventNext = 0;
    g_window.mousePressed = 0;
    g_window.mouseReleased = 0;
    g_window.wheel = 0.0f;
    g_window.resized = false;
    g_window.mouseAtLastPoll = g_window.mouse;
    // Done before the events are read: only presses already seen by a query are let go, and those
    // arriving below keep their latch at least until the next poll.
    releaseSeenLatches();

    g_window.polledEvents = false;
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        // Counts every event, including kinds that the switch ignores.
        g_window.polledEvents = true;
        switch (event.type) {
        case SDL_QUIT:
            g_window.closeRequested = true;
            break;
        case SDL_WINDOWEVENT:
            windowEvent(event.window);
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            keyEvent(event.key);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            mouseButtonEvent(event.button);
            break;
        case SDL_MOUSEMOTION:
            if (SDL_GetRelativeMouseMode() == SDL_TRUE) {
                // A locked pointer stays put; its place runs on unbounded.
                g_window.mouse.x += static_cast<float>(event.motion.xrel);
                g_window.mouse.y += static_cast<float>(event.motion.yrel);
                break;
            }
            g_window.mouse = {static_cast<float>(event.motion.x),
                              static_cast<float>(event.motion.y)};
            if (g_window.pointerEntering) {
                // Moving the old place too makes the delta zero. A pointer last known at 0, 0 that
                // enters at 300, 200 would otherwise look like a jump of that length; a further
                // event to 310, 200 in the same poll gives 10, 0.
                g_window.mouseAtLastPoll = g_window.mouse;
                g_window.pointerEntering = false;
            }
            break;
        case SDL_MOUSEWHEEL:
            // Several wheel events in one poll add up, with fractions kept: 1.0 and 0.5 give 1.5.
            // SDL marks reversed scrolling as flipped, and the sign is turned back so that a
            // direction means the same on every system.
            g_window.wheel += event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED
                                  ? -event.wheel.preciseY
                                  : event.wheel.preciseY;
            break;
        case SDL_CONTROLLERDEVICEADDED:
            // The same field means two things: a device index when a pad is added, and an instance
            // id when one is removed.
            openPad(event.cdevice.which);
            break;
        case SDL_CONTROLLERDEVICEREMOVED:
            closePad(event.cdevice.which);
            break;
        default:
            break;
        }
    }
    // After the events, so that keys they have already settled are out of the record and are not
    // handled twice.
    releaseKeysLetGoSinceOpen();
    // After the events as well, so a pad opened in this poll is read at once. It runs even when no
    // event came, which lets the previous buttons catch up and ends a press after one poll.
    readPads();
}

bool lastPollHadEvents() {
    return g_window.window != nullptr && g_window.polledEvents;
}

void waitForEvent(double seconds) {
    // Written as a negated comparison so that NaN is refused along with zero and negative times.
    if (g_window.window == nullptr || !(seconds > 0.0)) {
        return;
    }
    // Rounded to the nearest millisecond: 0.0166 becomes 17. The wait is capped at ten seconds,
    // and the minimum of 1 below keeps a tiny time such as 0.0002 from becoming no wait at all.
    const int ms = static_cast<int>(std::min(seconds, 10.0) * 1000.0 + 0.5);
    // With a null event SDL leaves what arrived in its queue, so the next pollEvents still gets
    // it.
    SDL_WaitEventTimeout(nullptr, std::max(ms, 1));
}

// Has to be called before the frame is presented. The size is reported as 0 x 0 unless the read
// succeeds.
bool readFramePixels(std::vector<std::uint8_t>& rgba, int& width, int& height) {
    width = 0;
    height = 0;
    if (g_window.renderer == nullptr) {
        return false;
    }
    int w = 0;
    int h = 0;
    if (SDL_GetRendererOutputSize(g_window.renderer, &w, &h) != 0 || w <= 0 || h <= 0) {
        return false;
    }
    // Four bytes per pixel with no padding between rows: 1920 x 1080 takes 8294400 bytes. The
    // product is worked out in size_t, where a large frame does not overflow an int.
    rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    if (SDL_RenderReadPixels(g_window.renderer, nullptr, SDL_PIXELFORMAT_RGBA32, rgba.data(),
                             w * 4) != 0) {
        log::print(log::blocks::media, "cannot read the frame back: %s\n", SDL_GetError());
        rgba.clear();
        return false;
    }
    width = w;
    height = h;
    return true;
}

// --- Texture ------------------------------------------------------------------

Texture::~Texture() {
    // The window may already be closed by now; destroy then merely forgets the handle.
    destroy();
}

Texture::Texture(Texture&& other) noexcept
    : handle_(other.handle_), generation_(other.generation_), width_(other.width_),
      height_(other.height_) {
    // The source must give up the handle, or both objects would destroy the same texture. Its
    // generation may stay, since a null handle is enough to make it invalid.
    other.handle_ = nullptr;
    other.width_ = 0;
    other.height_ = 0;
}

Texture& Texture::operator=(Texture&& other) noexcept {
    // Assigning a texture to itself would otherwise destroy it and then copy the emptied fields.
    if (this != &other) {
        destroy();
        handle_ = other.handle_;
        generation_ = other.generation_;
        width_ = other.width_;
        height_ = other.height_;
        other.handle_ = nullptr;
        other.width_ = 0;
        other.height_ = 0;
    }
    return *this;
}

bool Texture::create(int width, int height) {
    // The old texture goes first, so a failed create leaves the object empty and not with its
    // former picture.
    destroy();
    if (g_window.renderer == nullptr) {
        log::print(log::blocks::media, "cannot make a texture: no window is open\n");
        return false;
    }
    if (width <= 0 || height <= 0 || width > kMaxTextureSide || height > kMaxTextureSide) {
        log::print(log::blocks::media, "cannot make a texture of %d x %d\n", width, height);
        return false;
    }
    SDL_Texture* texture = SDL_CreateTexture(g_window.renderer, SDL_PIXELFORMAT_RGBA32,
                                             SDL_TEXTUREACCESS_STREAMING, width, height);
    if (texture == nullptr) {
        log::print(log::blocks::media, "cannot make a texture of %d x %d: %s\n", width, height,
                   SDL_GetError());
        return false;
    }
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    // The fields have to be set before fill, which finds the texture through the handle and
    // generation and takes its size from them.
    handle_ = texture;
    generation_ = g_window.generation;
    width_ = width;
    height_ = height;
    // SDL does not promise what a new texture contains, so it starts out fully transparent.
    if (!fill({0, 0, 0, 0})) {
        destroy();
        return false;
    }
    return true;
}

void Texture::destroy() {
    // Does nothing to SDL for a null handle or one from an earlier window, so it may be called
    // again and again.
    if (SDL_Texture* texture = liveTexture(handle_, generation_)) {
        SDL_DestroyTexture(texture);
    }
    handle_ = nullptr;
    width_ = 0;
    height_ = 0;
}

bool Texture::valid() const {
    return liveTexture(handle_, generation_) != nullptr;
}

bool Texture::update(const void* rgba, int pitchBytes) {
    SDL_Texture* texture = liveTexture(handle_, generation_);
    if (texture == nullptr || rgba == nullptr) {
        return false;
    }
    // Zero stands for tightly packed rows. For a texture 100 wide that is 400 bytes; a pitch of
    // 512 is accepted for padded rows, and 396 is refused because a row would not fit. The
    // caller's data must cover every row of the texture.
    const int pitch = pitchBytes == 0 ? width_ * 4 : pitchBytes;
    if (pitch < width_ * 4) {
        return false;
    }
    if (SDL_UpdateTexture(texture, nullptr, rgba, pitch) != 0) {
        log::print(log::blocks::media, "cannot upload a texture: %s\n", SDL_GetError());
        return false;
    }
    return true;
}

bool Texture::fill(Color color) {
    SDL_Texture* texture = liveTexture(handle_, generation_);
    if (texture == nullptr) {
        return false;
    }
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0) {
        log::print(log::blocks::media, "cannot fill a texture: %s\n", SDL_GetError());
        return false;
    }
    // Replaces the texels, alpha included, rather than blending over them. The bytes go in red,
    // green, blue, alpha order, which is what RGBA32 means whatever the machine's byte order.
    const std::uint8_t texel[4] = {color.r, color.g, color.b, color.a};
    for (int y = 0; y < height_; ++y) {
        std::uint8_t* row =
            static_cast<std::uint8_t*>(pixels) + static_cast<std::ptrdiff_t>(y) * pitch;
        for (int x = 0; x < width_; ++x) {
            std::memcpy(row + static_cast<std::ptrdiff_t>(x) * 4, texel, 4);
        }
    }
    SDL_UnlockTexture(texture);
    return true;
}

void Texture::draw(const Rect& source, const Rect& destination) const {
    SDL_Texture* texture = liveTexture(handle_, generation_);
    if (texture == nullptr) {
        return;
    }
    // Geometry rather than a copy: the source rectangle may have fractional
    // edges (a vertical crop of 0.9 starts at row 22.4).
    const float u0 = source.x / static_cast<float>(width_);
    const float v0 = source.y / static_cast<float>(height_);
    const float u1 = (source.x + source.width) / static_cast<float>(width_);
    const float v1 = (source.y + source.height) / static_cast<float>(height_);
    const float x0 = destination.x;
    const float y0 = destination.y;
    const float x1 = destination.x + destination.width;
    const float y1 = destination.y + destination.height;
    // White leaves the texture's own colours unchanged.
    const SDL_Color white{255, 255, 255, 255};
    const SDL_Vertex vertices[4] = {
        {{x0, y0}, white, {u0, v0}},
        {{x1, y0}, white, {u1, v0}},
        {{x1, y1}, white, {u1, v1}},
        {{x0, y1}, white, {u0, v1}},
    };
    // Two triangles that share the diagonal from top left to bottom right, with the corners
    // numbered clockwise from the top left.
    const int indices[6] = {0, 1, 2, 0, 2, 3};
    SDL_RenderGeometry(g_window.renderer, texture, vertices, 4, indices, 6);
}

// --- Keyboard -------------------------------------------------------------------

bool isKeyDown(int key) {
    if (!validKey(key)) {
        return false;
    }
    const std::uint64_t bit = std::uint64_t{1} << (key & 63);
    // The latch is asked first, even when the key is plainly down, because the query itself is
    // what marks the press as seen. For a tap that began and ended in one poll the live bit is
    // already 0, and this is the only trace left.
    if (g_shared.keyLatch.read(static_cast<std::size_t>(key), latchTime())) {
        return true;
    }
    return (g_shared.keyDown[key >> 6].load(std::memory_order_relaxed) & bit) != 0;
}

bool isKeyPressed(int key) {
    // The answer stays the same until the next poll, however often it is asked. It reads g_window,
    // so unlike isKeyDown it is for the window thread.
    return validKey(key) && testBit(g_window.keyPressed, key);
}

bool isKeyPressedRepeat(int key) {
    return validKey(key) && testBit(g_window.keyRepeated, key);
}

bool isKeyReleased(int key) {
    return validKey(key) && testBit(g_window.keyReleased, key);
}

// Hands out the presses of the last poll in the order they came, one per call, then KeyNull.
// Repeats are not among them.
int nextKeyPressed() {
    if (g_window.keyQueueNext >= g_window.keyQueueCount) {
        return KeyNull;
    }
    return g_window.keyQueue[g_window.keyQueueNext++];
}

bool nextKeyEvent(KeyEvent& event) {
    if (g_window.keyEventNext >= g_window.keyEventCount) {
        // The caller's event is reset when nothing is left, so no old key remains in it. This
        // queue has its own position, so reading it takes nothing from nextKeyPressed.
        event = KeyEvent{};
        return false;
    }
    event = g_window.keyEvents[g_window.keyEventNext++];
    return true;
}

// --- Mouse --------------------------------------------------------------------

namespace {
bool validMouseButton(int button) {
    return button >= 0 && button < MouseButtonCount;
}
} // namespace

bool isMouseButtonDown(int button) {
    if (!validMouseButton(button)) {
        return false;
    }
    // As in isKeyDown, the query marks the click as seen, so it comes before the live bit.
    if (g_shared.mouseLatch.read(static_cast<std::size_t>(button), latchTime())) {
        return true;
    }
    return (g_shared.mouseDown.load(std::memory_order_relaxed) & mouseBit(button)) != 0;
}

bool isMouseButtonPressed(int button) {
    return validMouseButton(button) && (g_window.mousePressed & mouseBit(button)) != 0;
}

bool isMouseButtonReleased(int button) {
    return validMouseButton(button) && (g_window.mouseReleased & mouseBit(button)) != 0;
}

float mouseWheelMove() {
    return g_window.wheel;
}

Point mousePosition() {
    return g_window.mouse;
}

Point mouseDelta() {
    return {g_window.mouse.x - g_window.mouseAtLastPoll.x,
            g_window.mouse.y - g_window.mouseAtLastPoll.y};
}

// --- Gamepads -------------------------------------------------------------------

namespace {
bool validPad(int gamepad) {
    return gamepad >= 0 && gamepad < GamepadCount;
}
bool validPadButton(int button) {
    // Button 0 is refused, and the upper limit keeps the shift by the button number within the
    // known bits.
    return button > 0 && button < GamepadButtonLimit;
}
} // namespace

bool isGamepadAvailable(int gamepad) {
    return validPad(gamepad) && g_shared.pads[gamepad].available.load(std::memory_order_relaxed);
}

bool isGamepadButtonDown(int gamepad, int button) {
    if (!validPad(gamepad) || !validPadButton(button)) {
        return false;
    }
    return (g_shared.pads[gamepad].buttons.load(std::memory_order_relaxed) >> button) & 1u;
}

bool isGamepadButtonPressed(int gamepad, int button) {
    if (!validPad(gamepad) || !validPadButton(button)) {
        return false;
    }
    const std::uint32_t now = g_shared.pads[gamepad].buttons.load(std::memory_order_relaxed);
    // Down now and not at the poll before: with 0010 before and 0110 now, only 0100 counts as
    // pressed.
    return ((now & ~g_window.pads[gamepad].previousButtons) >> button) & 1u;
}

float gamepadAxis(int gamepad, int axis) {
    if (!validPad(gamepad) || axis < 0 || axis >= GamepadAxisCount) {
        // An invalid number gives the same 0 as a free slot, so callers that need to tell them
        // apart ask isGamepadAvailable.
        return 0.0f;
    }
    return g_shared.pads[gamepad].axes[axis].load(std::memory_order_relaxed);
}

std::string gamepadName(int gamepad) {
    // A free slot gives an empty name, and so can a connected pad for which SDL knows none.
    if (!validPad(gamepad) || g_window.pads[gamepad].controller == nullptr) {
        return {};
    }
    return g_padNames[gamepad];
}

} // namespace veskar2::media
