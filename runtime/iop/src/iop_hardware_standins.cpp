/*
 * Answers SIO2 register, data and DMA calls with zeros or nothing, after one shared message that
 * is printed once, while the card image paths it is given are kept even across reset().
 */
#include "iop_hardware_standins.h"

#include <cstdio>
#include <mutex>

namespace plexo::iop::detail {
namespace {

void sayOnce(std::once_flag& flag, const char* text) {
    std::call_once(flag, [text] { std::fprintf(stderr, "%s\n", text); });
}

std::once_flag sio2Said;

void sio2Missing() {
    sayOnce(sio2Said, "[iop:sio2] SIO2 not built yet: its registers read 0 and no transfer "
                      "finishes");
}

} // namespace

uint32_t IopSio2::readRegister(uint32_t) {
    sio2Missing();
    return 0;
}

bool IopSio2::writeRegister(uint32_t, uint32_t) {
    sio2Missing();
    return false;
}

uint8_t IopSio2::readData() {
    sio2Missing();
    return 0;
}

void IopSio2::writeData(uint8_t) {
    sio2Missing();
}

void IopSio2::dmaWrite(const uint8_t*, uint32_t, uint32_t) {
    sio2Missing();
}

void IopSio2::dmaRead(uint8_t* buffer, uint32_t count) {
    sio2Missing();
    // The caller gets zeros instead of stale bytes.
    for (uint32_t i = 0; i < count; ++i)
        buffer[i] = 0;
}

bool IopSio2::takeIrqPending() {
    return false;
}

void IopSio2::setCardImagePath(uint32_t port, const std::string& path) {
    // Only the low bit picks the slot, so port 2 lands in slot 0.
    images_[port & 1] = path;
}

void IopSio2::reset() {}

} // namespace plexo::iop::detail
