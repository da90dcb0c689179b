#include "platform/page_memory.h"

#include <atomic>
#include <cerrno>
#include <mutex>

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
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

// The code mappings made so far, newest last: the running view's range and
// the distance to its writable view. Entries are only added (a mapping
// stays for the process's life); readers take the count with acquire.
struct CodeViews {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<std::ptrdiff_t> writeOffset{0};
};
constexpr int kMaxCodeViews = 64;
CodeViews codeViews[kMaxCodeViews];
std::atomic<int> codeViewCount{0};
std::mutex codeViewLock;

bool recordCodeViews(std::uintptr_t start, std::size_t size, std::ptrdiff_t writeOffset) {
    const std::lock_guard<std::mutex> hold(codeViewLock);
    const int n = codeViewCount.load(std::memory_order_relaxed);
    if (n == kMaxCodeViews)
        return false;
    codeViews[n].start.store(start, std::memory_order_relaxed);
    codeViews[n].end.store(start + size, std::memory_order_relaxed);
    codeViews[n].writeOffset.store(writeOffset, std::memory_order_relaxed);
    codeViewCount.store(n + 1, std::memory_order_release);
    return true;
}

void* tryAt(std::uintptr_t start, std::size_t size, int fd, const ImageExtent& image,
            int* lastError) {
    const std::uintptr_t end = start + size;
    const std::uintptr_t lowest = start < image.low ? start : image.low;
    const std::uintptr_t highest = end > image.high ? end : image.high;
    if (end < start || highest - lowest > kReach)
        return nullptr;
    void* p = ::mmap(reinterpret_cast<void*>(start), size, PROT_READ | PROT_EXEC,
                     MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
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
    // No page is writable and executable at once: one memory object is
    // mapped twice, read-write anywhere for the emitters and read-execute
    // near the image for running.
    const int fd = ::memfd_create("veskar2-code", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    void* writable = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (writable == MAP_FAILED) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    int lastError = ENOMEM;
    void* running = nullptr;
    const std::uintptr_t below = image.low & ~(kStep - 1);
    for (std::uint64_t k = 1; running == nullptr && k * kStep <= kReach && k * kStep <= below; ++k)
        running = tryAt(below - k * kStep, length, fd, image, &lastError);
    const std::uintptr_t above = (image.high + kStep - 1) & ~(kStep - 1);
    for (std::uint64_t k = 0; running == nullptr && k * kStep <= kReach; ++k)
        running = tryAt(above + k * kStep, length, fd, image, &lastError);
    ::close(fd);
    if (running != nullptr && !recordCodeViews(reinterpret_cast<std::uintptr_t>(running), length,
                                               static_cast<std::uint8_t*>(writable) -
                                                   static_cast<std::uint8_t*>(running))) {
        ::munmap(running, length);
        running = nullptr;
        lastError = ENOMEM;
    }
    if (running == nullptr) {
        ::munmap(writable, length);
        errno = lastError;
        return nullptr;
    }
    return running;
}

std::ptrdiff_t codeWriteOffset(const void* code) {
    const auto at = reinterpret_cast<std::uintptr_t>(code);
    // Newest first: a region given back and mapped anew (tests do) is
    // found as it is now.
    for (int i = codeViewCount.load(std::memory_order_acquire) - 1; i >= 0; --i)
        if (at >= codeViews[i].start.load(std::memory_order_relaxed) &&
            at < codeViews[i].end.load(std::memory_order_relaxed))
            return codeViews[i].writeOffset.load(std::memory_order_relaxed);
    return 0;
}

std::uint8_t* writableCode(const void* code) {
    return const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(code)) +
           codeWriteOffset(code);
}

} // namespace veskar2
