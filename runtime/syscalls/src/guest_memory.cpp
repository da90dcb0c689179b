/*
 * Turns guest addresses into host memory for the system calls. guestMemoryOf gathers the RDRAM and
 * scratchpad views, and the record and fill helpers map addresses through them, while the string
 * reader indexes RDRAM directly.
 */
#include "runtime/syscalls/guest_memory.h"

#include "runtime/syscalls/syscall_host.h"

#include "platform/log.h"

#include <cstdio>
#include <cstring>

namespace veskar2 {
namespace {

// One MiB; a longer fill is shortened to this, not refused.
constexpr uint32_t zeroFillLimit = 0x100000u;

unsigned zeroFillClampLogs = 0;

} // namespace

GuestMemory guestMemoryOf(uint8_t* rdram, PS2Runtime* runtime) {
    GuestMemory memory;
    memory.rdram = rdram;
    if (SyscallHost* host = syscallHost(runtime))
        memory.scratchpad = host->scratchpad();
    return memory;
}

// Returns null for address zero, for an address not aligned to 4, or when the record does not fit
// in the mapped block, so callers need one null check before reading or writing.
uint8_t* resolveGuestRecord(const GuestMemory& memory, uint32_t address, uint32_t bytes) {
    if (address == 0 || (address & 3) != 0)
        return nullptr;
    const GuestSpan span = mapGuestAddress(memory, address);
    return span.holdsExactly(bytes) ? span.data : nullptr;
}

void guestZeroFill(const GuestMemory& memory, uint32_t address, uint32_t count) {
    if (!memory.rdram || count == 0)
        return;
    if (count > zeroFillLimit) {
        if (zeroFillClampLogs < 8) {
            ++zeroFillClampLogs;
            log::print(log::blocks::sifCallRpc,
                       "clamping zero size from %u to %u bytes (dst=0x%X)\n", count, zeroFillLimit,
                       address);
        }
        count = zeroFillLimit;
    }
    // Block by block: each piece ends where its block ends, and the next
    // address is mapped afresh, exactly as a byte-by-byte walk would.
    while (count > 0) {
        const GuestSpan span = mapGuestAddress(memory, address);
        // An unmapped address ends the fill quietly; the pieces before it stay zeroed.
        if (!span)
            return;
        const uint32_t piece = span.available < count ? span.available : count;
        std::memset(span.data, 0, piece);
        count -= piece;
        address += piece;
    }
}

std::string readGuestCString(const uint8_t* rdram, uint32_t address, uint32_t maxLength) {
    std::string text;
    if (!rdram || address == 0)
        return text;
    for (uint32_t i = 0; i < maxLength; ++i) {
        // The mask wraps each byte address into RDRAM, so the index cannot leave the block.
        const char c = static_cast<char>(rdram[(address + i) & (guestRdramBytes - 1)]);
        if (c == 0)
            break;
        text.push_back(c);
    }
    return text;
}

} // namespace veskar2
