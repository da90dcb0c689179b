/*
 * Answers for an SPU2 engine that cannot be opened: opening fails with a notice printed once,
 * reads give 0, and writes, DMA and run calls do nothing.
 */
#include "veskar2/spu2_engines.h"

#include <atomic>
#include <iostream>

namespace veskar2 {

namespace {
std::atomic<bool> openSaid{false};
} // namespace

bool qnspu2_open(const Spu2HostCallbacks&) {
    if (!openSaid.exchange(true)) {
        std::cerr << "[veskar2] the Orvex SPU2 is not available in this build yet\n";
    }
    return false;
}

void qnspu2_close() {}

// The cleared stats go out both through the parameter and as the return value.
Qnspu2Stats qnspu2_stats(Qnspu2Stats& out, bool) {
    out = Qnspu2Stats{};
    return out;
}

uint16_t qnspu2_read(uint32_t, uint64_t) {
    return 0;
}
void qnspu2_write(uint32_t, uint16_t, uint64_t) {}
void qnspu2_dma_write(int, uint32_t, uint32_t, uint32_t, uint64_t) {}
void qnspu2_dma_read(int, uint32_t, uint32_t, uint32_t, uint64_t) {}
uint32_t qnspu2_dma_word(int) {
    return 0;
}
void qnspu2_run(uint64_t) {}
uint64_t qnspu2_next_event() {
    // All bits set is the largest 64-bit value, so no other event time compares later.
    return ~uint64_t{0};
}
void qnspu2_advance(uint64_t) {}

void iopSetSpu2Callbacks(const IopSpu2Callbacks&) {}
void iopRaiseSpu2Pending(uint32_t) {}
void iopAudioOutput(const int16_t*, uint32_t) {}

} // namespace veskar2
