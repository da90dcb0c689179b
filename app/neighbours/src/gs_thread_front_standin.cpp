#include "veskar2/gs_thread_front.h"

#include <atomic>
#include <iostream>

namespace veskar2 {

namespace {
std::atomic<bool> openSaid{false};
} // namespace

void qngsSetLogCallback(QngsLogCallback) {}

bool qngs_open(void*, const QngsConfig&, uint64_t*, std::string& error) {
    if (!openSaid.exchange(true)) {
        std::cerr << "[veskar2] the Orvex GS is not available in this build yet\n";
    }
    error = "the Orvex GS is not part of this build";
    return false;
}

void qngs_close() {}

bool qngs_is_open() {
    return false;
}

void qngs_update_config(const QngsConfig&) {}

void qngs_gif_transfer(int, const uint8_t*, uint32_t) {}

bool qngs_vsync(uint32_t, bool, int) {
    return false;
}

// Without the Orvex GS there is no HUD rebuild to set.
void qnHudSetMode(int) {}
void qnIconsSetStyle(int) {}
void qnHudSetSharpFont(bool) {}

bool qngs_read_frame(std::vector<uint8_t>&, int&, int&, int, int) {
    return false;
}

} // namespace veskar2
