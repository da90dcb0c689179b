#include "veskar2/diagnostics.h"

#include <atomic>
#include <iostream>

namespace veskar2 {

void Wide2d::setEnabled(bool on) {
    static std::atomic<bool> said{false};
    if (on && !said.exchange(true)) {
        std::cerr << "[veskar2] wide 2D is not available in this build yet\n";
    }
}

// Wide 2D cannot be switched on yet, so every packet goes out as it came.
const uint8_t* Wide2d::rewritePacket(uint8_t, const uint8_t* packet, uint32_t) {
    return packet;
}

void Wide2d::setAspect(float) {}

void Wide2d::onVsync() {}

} // namespace veskar2
