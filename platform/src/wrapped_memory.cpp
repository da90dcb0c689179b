/*
 * Maps one block of memory several times in a row, so that an offset past the end of one view
 * reaches the start of the next. A memfd holds the bytes, an inaccessible reservation secures one
 * contiguous range, and shared mappings then replace it view by view. Each failing step undoes the
 * earlier ones and reports itself through the optional failure record; tests can make a chosen
 * step fail.
 */
#include "platform/wrapped_memory.h"

#include <cerrno>

#include <sys/mman.h>
#include <unistd.h>

namespace veskar2 {

namespace {

WrappedMemoryStep g_failStep = WrappedMemoryStep::None;
std::size_t g_failRepeat = 0;

// An injected failure fires once: the step is cleared on a hit, so the next call maps normally.
// Only MapRepeat also compares the repeat number.
bool injected(WrappedMemoryStep step, std::size_t repeat) {
    if (g_failStep != step || (step == WrappedMemoryStep::MapRepeat && g_failRepeat != repeat)) {
        return false;
    }
    g_failStep = WrappedMemoryStep::None;
    errno = ENOMEM;
    return true;
}

void fail(WrappedMemoryFailure* failure, WrappedMemoryStep step, std::size_t repeat, int error) {
    if (failure != nullptr) {
        failure->step = step;
        failure->repeat = repeat;
        failure->error = error;
    }
}

} // namespace

void* mapWrappedViews(std::size_t size, std::size_t count, WrappedMemoryFailure* failure) {
    if (failure != nullptr) {
        *failure = {};
    }
    // The division catches a product that would wrap: with a 64-bit size_t, 2^63 bytes twice would
    // come out as 0.
    if (size == 0 || count == 0 || size > ~std::size_t{0} / count) {
        fail(failure, WrappedMemoryStep::Reserve, 0, EINVAL);
        return nullptr;
    }
    const int fd = injected(WrappedMemoryStep::CreateMapping, 0)
                       ? -1
                       : memfd_create("orvex-wrapped", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        fail(failure, WrappedMemoryStep::CreateMapping, 0, error);
        return nullptr;
    }
    void* range = injected(WrappedMemoryStep::Reserve, 0)
                      ? MAP_FAILED
                      : mmap(nullptr, size * count, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) {
        const int error = errno;
        close(fd);
        fail(failure, WrappedMemoryStep::Reserve, 0, error);
        return nullptr;
    }
    char* base = static_cast<char*>(range);
    // MAP_FIXED replaces the reserved pages in place. It needs page-aligned addresses, so with two
    // or more views a size that is no multiple of the page fails at repeat 1.
    for (std::size_t i = 0; i < count; ++i) {
        void* view = injected(WrappedMemoryStep::MapRepeat, i)
                         ? MAP_FAILED
                         : mmap(base + i * size, size, PROT_READ | PROT_WRITE,
                                MAP_SHARED | MAP_FIXED, fd, 0);
        if (view == MAP_FAILED) {
            const int error = errno;
            // One call releases the views already placed and the rest of the reservation.
            munmap(base, size * count);
            close(fd);
            fail(failure, WrappedMemoryStep::MapRepeat, i, error);
            return nullptr;
        }
    }
    // The views keep the memory object alive on their own.
    close(fd);
    return base;
}

void unmapWrappedViews(void* base, std::size_t size, std::size_t count) {
    if (base != nullptr && size != 0 && count != 0) {
        munmap(base, size * count);
    }
}

void failNextWrappedMappingForTest(WrappedMemoryStep step, std::size_t repeat) {
    g_failStep = step;
    g_failRepeat = repeat;
}

} // namespace veskar2
