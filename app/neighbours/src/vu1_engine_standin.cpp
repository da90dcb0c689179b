/*
 * Ignores the VU1 engine choice after one printed notice and names the runtime interpreter in the
 * summary; the worker counts as idle, the other hooks do nothing.
 */
#include "veskar2/vu1_engine.h"

#include <atomic>
#include <iostream>

namespace veskar2 {

namespace {
std::atomic<bool> vu1Said{false};
} // namespace

void prepareVu1(int) {
    if (!vu1Said.exchange(true)) {
        std::cerr << "[veskar2] the VU1 engine choice is not available in this build yet\n";
    }
}

void installVu1() {}

void printVu1Report() {}

std::string vu1SummaryLine() {
    return "[vu1] runtime interpreter";
}

void vu1OnVsync(uint64_t, uint64_t, uint64_t) {}

bool vu1WorkerIdle() {
    return true;
}

} // namespace veskar2
