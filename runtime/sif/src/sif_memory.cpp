// The guest range helpers of the SIF layer, on the console's direct mapping.

#include "runtime/sif/sif.h"

#include "platform/log.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/memory/guest_address.h"
#include "runtime/memory/ps2_memory.h"

#include <atomic>
#include <cstdio>

namespace veskar2 {
namespace {

// 1 MiB, or 1048576 bytes: the most that one copy or one zero fill handles. A length of exactly
// this passes unclamped.
constexpr uint32_t copyLimit = 0x100000;
constexpr uint32_t scratchBase = 0x70000000u;

// Copies and zero fills count their log lines separately, so a flood of one does not silence the
// other.
std::atomic<uint32_t> copyClampLines{0};
std::atomic<uint32_t> zeroClampLines{0};

bool takeLine(std::atomic<uint32_t>& counter, uint32_t limit) {
    // fetch_add returns the count before the increment, so a limit of 8 admits the callers that
    // see 0 to 7.
    return counter.fetch_add(1, std::memory_order_relaxed) < limit;
}

GuestMemory sdkMemory(uint8_t* rdram) {
    return {rdram, publishedScratchpad()};
}

} // namespace

// The syscall form of sceSifSendCmd shares the copy's clamp line budget.
uint32_t clampGuestCopy(uint32_t destination, uint32_t source, uint32_t length) {
    if (length <= copyLimit)
        return length;
    if (takeLine(copyClampLines, 8))
        log::print(log::blocks::sifCallRpc,
                   "clamping copy size from %u to %u bytes (dst=0x%x src=0x%x)\n", length,
                   copyLimit, destination, source);
    return copyLimit;
}

bool guestRangeMapped(uint8_t* rdram, uint32_t address, uint32_t length) {
    if (rdram == nullptr)
        return false;
    // An empty range is accepted at whatever address it names, but only once rdram is known to be
    // non-null.
    if (length == 0)
        return true;
    // The last byte is computed in 64 bits so that wrapping shows. Address 0xFFFFFFF0 with length
    // 0x20 gives 0x10000000F and is refused, where 32 bits would give 0xF.
    const uint64_t last = uint64_t{address} + length - 1;
    if (last > 0xFFFFFFFFu)
        return false;
    // Each window is one interval; a range is accepted when it lies in one of
    // them or spans the two adjacent RDRAM windows 0-0x3FFFFFFF.
    const auto within = [&](uint64_t low, uint64_t high) { return address >= low && last <= high; };
    // A range that starts in the scratchpad and runs past its end fails here and then fails both
    // windows below, as 0x70000000 lies outside them.
    if (within(scratchBase, scratchBase + guestScratchpadBytes - 1))
        return publishedScratchpad() != nullptr;
    return within(0, 0x3FFFFFFF) || within(0x80000000u, 0xBFFFFFFFu);
}

uint8_t* mapGuestRecord(uint8_t* rdram, uint32_t address, uint32_t bytes) {
    const GuestSpan span = mapGuestAddress(sdkMemory(rdram), address);
    // The whole record must fit in the mapped span, so callers can use offsets up to bytes without
    // testing again.
    return span.holds(bytes) ? span.data : nullptr;
}

void copyGuestBytes(uint8_t* rdram, uint32_t destination, uint32_t source, uint32_t length) {
    if (rdram == nullptr || length == 0)
        return;
    const uint32_t count = clampGuestCopy(destination, source, length);
    // The address is translated again for each byte, so the loop does not rely on neighbouring
    // guest bytes being adjacent in host memory. It stops at the first unmapped byte and keeps
    // what it has already copied.
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* to = ps2AddrToHostPtr(rdram, destination + i);
        const uint8_t* from = ps2AddrToHostPtr(rdram, source + i);
        if (to == nullptr || from == nullptr)
            return;
        *to = *from;
    }
}

void zeroGuestBytes(uint8_t* rdram, uint32_t destination, uint32_t length) {
    if (rdram == nullptr || length == 0)
        return;
    uint32_t count = length;
    if (count > copyLimit) {
        count = copyLimit;
        if (takeLine(zeroClampLines, 8))
            log::print(log::blocks::sifCallRpc,
                       "clamping zero size from %u to %u bytes (dst=0x%x)\n", length, count,
                       destination);
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* to = ps2AddrToHostPtr(rdram, destination + i);
        if (to == nullptr)
            return;
        *to = 0;
    }
}

} // namespace veskar2
