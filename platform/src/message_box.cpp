#include "platform/message_box.h"

#include "platform/display_check.h"

#include <SDL.h>

#include <cstdlib>
#include <string>

namespace veskar2 {

bool messageBoxWanted() {
    return std::getenv("VX_NO_MESSAGE_BOX") == nullptr && displayAvailable();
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
