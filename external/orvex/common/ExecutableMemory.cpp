#include "orvex/common/ExecutableMemory.h"

#include <cstdint>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::uintptr_t kStep = 0x10000000; // 256 MiB
constexpr int kTries = 6;

void* mapAt(std::uintptr_t address, std::size_t size) {
    // NOREPLACE: a hint that overlaps an existing mapping must fail rather
    // than clobber it.
    void* p = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    if (reinterpret_cast<std::uintptr_t>(p) != address) {
        // Kernels without MAP_FIXED_NOREPLACE treat the address as a hint.
        munmap(p, size);
        return nullptr;
    }
    return p;
}

} // namespace

void* MapExecutableNearImage(const void* anchor, std::size_t size) {
    if (size == 0) {
        return nullptr;
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) {
        return nullptr;
    }
    size = (size + page - 1) / page * page;

    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(anchor);
    Dl_info info{};
    if (anchor != nullptr && dladdr(anchor, &info) != 0 && info.dli_fbase != nullptr) {
        base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    base &= ~static_cast<std::uintptr_t>(page - 1);

    if (base != 0) {
        for (int i = 1; i <= kTries; ++i) {
            const std::uintptr_t d = kStep * static_cast<std::uintptr_t>(i);
            if (d < base) {
                if (void* p = mapAt(base - d, size)) {
                    return p;
                }
            }
            if (base <= UINTPTR_MAX - d - size) {
                if (void* p = mapAt(base + d, size)) {
                    return p;
                }
            }
        }
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
