/*
 * Holds one process-wide flag, initially false, which any thread may set or read without a lock.
 */
#include "runtime/core/sdk_traces.h"

#include <atomic>

namespace veskar2 {
namespace {

std::atomic<bool> tracesOn{false};

} // namespace

void setSdkCallTraces(bool on) {
    tracesOn.store(on, std::memory_order_relaxed);
}

bool sdkCallTraces() {
    return tracesOn.load(std::memory_order_relaxed);
}

} // namespace veskar2
