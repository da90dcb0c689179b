#include "platform/rumble.h"

#include <SDL.h>

#include <map>
#include <mutex>

namespace veskar2 {
namespace {

struct ControllerSet {
    std::mutex lock;
    bool ready = false;
    std::map<std::uint32_t, SDL_GameController*> open;
};

ControllerSet& controllers() {
    // Kept for the process: the controllers stay open, as the XInput library
    // stayed loaded in the Windows build.
    static ControllerSet* set = [] {
        auto* s = new ControllerSet;
        s->ready = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
        return s;
    }();
    return *set;
}

SDL_GameController* controllerAt(ControllerSet& set, std::uint32_t index) {
    auto it = set.open.find(index);
    if (it != set.open.end()) {
        if (SDL_GameControllerGetAttached(it->second)) {
            return it->second;
        }
        SDL_GameControllerClose(it->second);
        set.open.erase(it);
    }
    SDL_GameControllerUpdate();
    if (index >= static_cast<std::uint32_t>(SDL_NumJoysticks()) ||
        !SDL_IsGameController(static_cast<int>(index))) {
        return nullptr;
    }
    SDL_GameController* c = SDL_GameControllerOpen(static_cast<int>(index));
    if (c != nullptr) {
        set.open.emplace(index, c);
    }
    return c;
}

} // namespace

std::uint16_t rumbleMotorSpeed(float strength) {
    if (!(strength > 0.0f)) {
        return 0;
    }
    if (strength >= 1.0f) {
        return 65535;
    }
    return static_cast<std::uint16_t>(strength * 65535.0f);
}

void XInputLoader::setState(std::uint32_t index, float smallMotor, float largeMotor) {
    ControllerSet& set = controllers();
    std::lock_guard<std::mutex> hold(set.lock);
    if (!set.ready) {
        return;
    }
    SDL_GameController* c = controllerAt(set, index);
    if (c == nullptr) {
        return;
    }
    // XInput keeps a speed until the next call; SDL wants a duration, so the
    // longest one stands in for "until changed".
    SDL_GameControllerRumble(c, rumbleMotorSpeed(largeMotor), rumbleMotorSpeed(smallMotor),
                             SDL_MAX_UINT32);
}

} // namespace veskar2
