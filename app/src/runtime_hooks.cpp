// What main lays into the runtime for the game: the far-soldier block and the
// hooks the runtime calls on the window, each frame and at shutdown.
#include "veskar2/runtime_hooks.h"

#include "veskar2/diagnostics.h"
#include "veskar2/game_patches.h"
#include "veskar2/player_services.h"
#include "veskar2/run_status.h"

#include "platform/env_switches.h"
#include "platform/log.h"
#include "runtime/core/ps2_runtime.h"
#include "runtime/kernel/runtime_kernel.h"

#include <cstdlib>
#include <cstring>

namespace veskar2 {

void setupFarSoldiers(uint8_t* rdram) {
    const bool on = veskar2::env::on("VX_FAR_SOLDIERS");
    float distance = on ? 9000.0f : 6000.0f;
    // A distance given here replaces the one the switch chose; a refused one leaves 9000 or 6000
    // standing.
    if (const char* given = veskar2::env::text("VX_SOLDIER_DISTANCE")) {
        char* end = nullptr;
        const float value = std::strtof(given, &end);
        // The whole text has to be a number: "7500" is taken, while "7500m" stops strtof at the m
        // and is refused. NaN fails both range comparisons.
        if (*given != '\0' && end != nullptr && *end == '\0' && value >= 6000.0f &&
            value <= 9000.0f) {
            distance = value;
        } else {
            log::print(log::blocks::veskar2Out, "VX_SOLDIER_DISTANCE ignored (6000 to 9000): %s\n",
                       given);
        }
    }
    // All four floats are written in either state, so with the switch off the guest still finds
    // 6000, 1.2, 1.6 and 0.8 there.
    const float block[4] = {distance, on ? 0.0f : 1.2f, on ? 0.0f : 1.6f, on ? 0.0f : 0.8f};
    if (rdram != nullptr) {
        std::memcpy(rdram + 0x000F0000, block, sizeof block);
    }
    log::print(log::blocks::veskar2Out, "soldier 3D distance %g, 3D budget %s\n",
               static_cast<double>(distance), on ? "lifted (70 models)" : "as the game");
}

void onWindowReady(PS2Runtime*, uint64_t) {
    Player::applyWindowSettings();
}

void onFrame(PS2Runtime* runtime, uint64_t) {
    // Script time is counted in guest vblanks, not by the host's clock. It stays 0 while there is
    // no runtime or scheduler.
    double guestSeconds = 0.0;
    if (runtime != nullptr) {
        if (EeScheduler* kernel = eeScheduler(runtime)) {
            guestSeconds = static_cast<double>(kernel->vblankCount()) / vblanksPerSecond;
        }
    }
    applyInputScript(runtime, guestSeconds);
    takeScheduledScreenshot();
    Player::handleHotkeys();
}

void onShutdown(PS2Runtime*, uint64_t) {}

} // namespace veskar2
