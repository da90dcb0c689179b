#include "platform/page_memory.h"

#include <cerrno>

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

namespace veskar2 {

std::size_t pageBytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::uint8_t* allocatePages(std::size_t bytes) {
    if (bytes == 0) {
        return nullptr;
    }
    // Anonymous mappings come zeroed from the system.
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(block);
}

void freePages(std::uint8_t* block, std::size_t bytes) {
    if (block != nullptr) {
        ::munmap(block, bytes);
    }
}

namespace {

constexpr std::uint64_t kStep = std::uint64_t{256} << 20;
// rel32 reaches ±2 GiB; keep every byte of the region that close to every
// byte of the image.
constexpr std::uint64_t kReach = (std::uint64_t{2} << 30) - 4096;

struct ImageExtent {
    std::uintptr_t anchor;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

int findImage(dl_phdr_info* info, std::size_t, void* data) {
    auto* extent = static_cast<ImageExtent*>(data);
    std::uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        low = start < low ? start : low;
        high = start + ph.p_memsz > high ? start + ph.p_memsz : high;
    }
    if (low <= extent->anchor && extent->anchor < high) {
        extent->low = low;
        extent->high = high;
        return 1;
    }
    return 0;
}

void* tryAt(std::uintptr_t start, std::size_t size, const ImageExtent& image, int* lastError) {
    const std::uintptr_t end = start + size;
    const std::uintptr_t lowest = start < image.low ? start : image.low;
    const std::uintptr_t highest = end > image.high ? end : image.high;
    if (end < start || highest - lowest > kReach)
        return nullptr;
    void* p = ::mmap(reinterpret_cast<void*>(start), size, PROT_READ | PROT_WRITE | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) {
        *lastError = errno;
        return nullptr;
    }
    if (p != reinterpret_cast<void*>(start)) {
        // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint.
        ::munmap(p, size);
        *lastError = EEXIST;
        return nullptr;
    }
    return p;
}

} // namespace

void* mapExecutableNearImage(const void* anchor, std::size_t size) {
    if (size == 0 || size > kReach - kStep) {
        errno = EINVAL;
        return nullptr;
    }
    ImageExtent image{reinterpret_cast<std::uintptr_t>(anchor)};
    if (dl_iterate_phdr(findImage, &image) == 0) {
        image.low = image.anchor;
        image.high = image.anchor + 1;
    }
    const std::size_t length = (size + 4095) & ~std::size_t{4095};
    int lastError = ENOMEM;
    const std::uintptr_t below = image.low & ~(kStep - 1);
    for (std::uint64_t k = 1; k * kStep <= kReach && k * kStep <= below; ++k) {
        const std::uintptr_t start = below - k * kStep;
        if (void* p = tryAt(start, length, image, &lastError))
            return p;
    }
    const std::uintptr_t above = (image.high + kStep - 1) & ~(kStep - 1);
    for (std::uint64_t k = 0; k * kStep <= kReach; ++k) {
        if (void* p = tryAt(above + k * kStep, length, image, &lastError))
            return p;
    }
    errno = lastError;
    return nullptr;
}

} // namespace veskar2
