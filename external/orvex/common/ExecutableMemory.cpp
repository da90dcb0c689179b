#include "orvex/common/ExecutableMemory.h"

#include "platform/page_memory.h"

void* MapExecutableNearImage(const void* anchor, std::size_t size) {
    return veskar2::mapExecutableNearImage(anchor, size);
}

std::ptrdiff_t ExecutableWriteOffset(const void* code) {
    return veskar2::codeWriteOffset(code);
}
