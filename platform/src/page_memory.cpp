#include "platform/page_memory.h"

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

} // namespace veskar2
