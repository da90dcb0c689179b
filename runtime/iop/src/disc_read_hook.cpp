/*
 * Keeps one process-wide function pointer and calls it with the caller's sector bytes; loading it
 * once keeps a concurrent change from putting null between test and call.
 */
#include "runtime/iop/disc_read_hook.h"

#include <atomic>

namespace plexo::iop {
namespace {

std::atomic<DiscReadHook> discReadHook{nullptr};

} // namespace

void setDiscReadHook(DiscReadHook hook) {
    discReadHook.store(hook, std::memory_order_release);
}

void invokeDiscReadHook(uint32_t sector, uint8_t* bytes, uint64_t byteCount, uint32_t source) {
    if (const DiscReadHook hook = discReadHook.load(std::memory_order_acquire))
        hook(sector, bytes, byteCount, source);
}

} // namespace plexo::iop
