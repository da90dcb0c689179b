#include "platform/message_box.h"

#include <SDL.h>

#include <cstdlib>
#include <string>

namespace veskar2 {
namespace {

bool setAndNotEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0';
}

} // namespace

bool messageBoxWanted() {
    if (std::getenv("VX_NO_MESSAGE_BOX") != nullptr) {
        return false;
    }
    return setAndNotEmpty("DISPLAY") || setAndNotEmpty("WAYLAND_DISPLAY");
}

bool showMessageBox(std::string_view caption, std::string_view text, bool error) {
    if (!messageBoxWanted()) {
        return false;
    }
    const std::string c(caption);
    const std::string t(text);
    const Uint32 flags = error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_INFORMATION;
    return SDL_ShowSimpleMessageBox(flags, c.c_str(), t.c_str(), nullptr) == 0;
}

} // namespace veskar2
