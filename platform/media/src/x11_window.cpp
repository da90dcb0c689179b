// What SDL does not tell about the X server behind the window: whether a
// window manager runs there, and which keys are held down right now.

#include "media/codes.h"
#include "media_internal.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>

namespace veskar2::media::detail {

namespace {

Display* x11Display(SDL_Window* window, ::Window* xWindow) {
    if (window == nullptr) {
        return nullptr;
    }
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
        return nullptr;
    }
    if (xWindow != nullptr) {
        *xWindow = info.info.x11.window;
    }
    return info.info.x11.display;
}

// The window a property of `on` names, or None.
::Window windowProperty(Display* display, ::Window on, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    ::Window found = None;
    if (XGetWindowProperty(display, on, property, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data != nullptr) {
        found = *reinterpret_cast<::Window*>(data);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

// X reports its modifiers by keysym names SDL does not use.
SDL_Scancode scancodeForKeysymName(const char* name) {
    static constexpr struct {
        const char* name;
        SDL_Scancode scancode;
    } kNames[] = {
        {"Shift_L", SDL_SCANCODE_LSHIFT},
        {"Shift_R", SDL_SCANCODE_RSHIFT},
        {"Control_L", SDL_SCANCODE_LCTRL},
        {"Control_R", SDL_SCANCODE_RCTRL},
        {"Alt_L", SDL_SCANCODE_LALT},
        {"Alt_R", SDL_SCANCODE_RALT},
        {"ISO_Level3_Shift", SDL_SCANCODE_RALT},
        {"Super_L", SDL_SCANCODE_LGUI},
        {"Super_R", SDL_SCANCODE_RGUI},
        {"Prior", SDL_SCANCODE_PAGEUP},
        {"Next", SDL_SCANCODE_PAGEDOWN},
        {"KP_Enter", SDL_SCANCODE_KP_ENTER},
    };
    for (const auto& entry : kNames) {
        if (std::strcmp(entry.name, name) == 0) {
            return entry.scancode;
        }
    }
    // SDL's key names match X's keysym names for the letters, digits,
    // arrows, function keys and the like; SDL's own keymap, made from the
    // X server's, takes the key back to its place on the keyboard.
    const SDL_Keycode key = SDL_GetKeyFromName(name);
    return key == SDLK_UNKNOWN ? SDL_SCANCODE_UNKNOWN : SDL_GetScancodeFromKey(key);
}

} // namespace

bool windowManagerRuns(SDL_Window* window) {
    Display* display = x11Display(window, nullptr);
    if (display == nullptr) {
        // Not X: the desktop's own compositor places the windows.
        return true;
    }
    // A running EWMH window manager names its check window on the root, and
    // the check window names itself.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) {
        return false;
    }
    const ::Window root = DefaultRootWindow(display);
    const ::Window named = windowProperty(display, root, check);
    return named != None && windowProperty(display, named, check) == named;
}

bool heldKeyboardKeys(SDL_Window* window, std::array<std::uint64_t, KeyCodeLimit / 64>& keys) {
    keys = {};
    Display* display = x11Display(window, nullptr);
    if (display == nullptr) {
        return false;
    }
    char map[32] = {};
    XQueryKeymap(display, map);
    for (int code = 8; code < 256; ++code) {
        if (((static_cast<unsigned char>(map[code >> 3]) >> (code & 7)) & 1u) == 0) {
            continue;
        }
        const KeySym symbol = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
        const char* name = symbol != NoSymbol ? XKeysymToString(symbol) : nullptr;
        if (name == nullptr) {
            continue;
        }
        const int ours = keyFromScancode(scancodeForKeysymName(name));
        if (ours > 0 && ours < KeyCodeLimit) {
            keys[ours >> 6] |= std::uint64_t{1} << (ours & 63);
        }
    }
    return true;
}

} // namespace veskar2::media::detail
