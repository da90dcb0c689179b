/*
 * Holds one process-wide resolver that turns a runtime pointer into the host serving its system
 * calls; a null runtime or no resolver gives a null host.
 */
#include "runtime/syscalls/syscall_host.h"

#include <atomic>

namespace veskar2 {
namespace {
std::atomic<SyscallHostResolver> hostResolver{nullptr};
} // namespace

void setSyscallHostResolver(SyscallHostResolver resolver) {
    hostResolver.store(resolver, std::memory_order_release);
}

SyscallHost* syscallHost(PS2Runtime* runtime) {
    if (!runtime)
        return nullptr;
    const SyscallHostResolver resolver = hostResolver.load(std::memory_order_acquire);
    return resolver ? resolver(runtime) : nullptr;
}

} // namespace veskar2
