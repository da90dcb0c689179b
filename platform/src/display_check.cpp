// Built for baseline x86-64 (see CMakeLists.txt) and kept to the C library:
// the processor gate calls it before the processor check has passed.
#include "platform/display_check.h"

#include "platform/env_switches.h"

#include <string.h>
#include <strings.h>

namespace veskar2 {
namespace {

// True when the comma-separated list holds `name` as one of its entries.
bool listNames(const char* list, const char* name) {
    const size_t length = strlen(name);
    const char* p = list;
    while (*p != '\0') {
        const char* comma = strchr(p, ',');
        const size_t entry = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if (entry == length && strncasecmp(p, name, length) == 0) {
            return true;
        }
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
    return false;
}

} // namespace

bool displayAvailable() {
    return env::on("DISPLAY") || env::on("WAYLAND_DISPLAY");
}

bool videoDriverAccepted(const char* driver) {
    if (driver == nullptr) {
        return false;
    }
    if (strcasecmp(driver, "offscreen") != 0 && strcasecmp(driver, "dummy") != 0) {
        return true;
    }
    const char* wanted = env::text("SDL_VIDEODRIVER");
    return wanted != nullptr && listNames(wanted, driver);
}

} // namespace veskar2
