/*
 * Keeps figure present off: the vertical-blank call returns false, which leaves presenting to the
 * hand-over.
 */
#include "veskar2/fig_present.h"

#include <atomic>
#include <cstdlib>
#include <iostream>

namespace veskar2 {

bool figPresentEnabled() {
    static const bool asked = [] {
        const char* value = std::getenv("VX_FIG_PRESENT");
        // Tests the first character alone, so "1" and "10" both ask for it, while "01" and an
        // empty value do not.
        return value != nullptr && value[0] == '1';
    }();
    static std::atomic<bool> said{false};
    if (asked && !said.exchange(true)) {
        std::cerr << "[veskar2] figure present is not available in this build yet\n";
    }
    return false;
}

void figPresentOnGifPacket(uint8_t, const uint8_t*, uint32_t) {}

bool figPresentOnVsync(const FigPresentOps&, const uint64_t*, uint32_t) {
    return false;
}

uint64_t figPresentShownCount() {
    return 0;
}

} // namespace veskar2
