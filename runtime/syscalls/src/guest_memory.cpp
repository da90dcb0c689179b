#include "runtime/syscalls/guest_memory.h"

#include "runtime/syscalls/syscall_host.h"

#include <cstdio>
#include <cstring>

namespace veskar2 {
namespace {

constexpr uint32_t scratchpadWindow = 0x70000000u;
constexpr uint32_t zeroFillLimit = 0x100000u;

bool inScratchpadWindow(uint32_t address) {
    return (address & 0x7FFFC000u) == scratchpadWindow;
}

uint32_t directRdramOffset(uint32_t address) {
    uint32_t offset = 0;
    if (address <= 0x1FFFFFFFu)
        offset = address;
    else if ((address >= 0x20000000u && address <= 0x3FFFFFFFu) ||
             (address >= 0x80000000u && address <= 0xBFFFFFFFu))
        offset = address & 0x1FFFFFFFu;
    if (offset >= guestRdramBytes)
        offset &= guestRdramBytes - 1;
    return offset;
}

unsigned zeroFillClampLogs = 0;

} // namespace

GuestMemory guestMemoryOf(uint8_t* rdram, PS2Runtime* runtime) {
    GuestMemory memory;
    memory.rdram = rdram;
    if (SyscallHost* host = syscallHost(runtime))
        memory.scratchpad = host->scratchpad();
    return memory;
}

GuestSpan mapGuestAddress(const GuestMemory& memory, uint32_t address) {
    if (!memory.rdram)
        return {};
    if (inScratchpadWindow(address)) {
        if (!memory.scratchpad)
            return {};
        const uint32_t offset = address & (guestScratchpadBytes - 1);
        return {memory.scratchpad + offset, guestScratchpadBytes - offset};
    }
    const uint32_t offset = directRdramOffset(address);
    return {memory.rdram + offset, guestRdramBytes - offset};
}

uint8_t* resolveGuestRecord(const GuestMemory& memory, uint32_t address, uint32_t bytes) {
    if (address == 0 || (address & 3) != 0 || !memory.rdram)
        return nullptr;
    if (inScratchpadWindow(address)) {
        const uint64_t offset = address & (guestScratchpadBytes - 1);
        if (!memory.scratchpad || offset + bytes > guestScratchpadBytes)
            return nullptr;
        return memory.scratchpad + offset;
    }
    uint64_t offset;
    if (address <= 0x01FFFFFFu)
        offset = address;
    else if ((address >= 0x20000000u && address <= 0x3FFFFFFFu) ||
             (address >= 0x80000000u && address <= 0xBFFFFFFFu))
        offset = address & 0x1FFFFFFFu;
    else
        return nullptr;
    if (offset + bytes > guestRdramBytes)
        return nullptr;
    return memory.rdram + offset;
}

uint32_t loadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void storeLe32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

bool guestReadU32Direct(const GuestMemory& memory, uint32_t address, uint32_t& value) {
    const GuestSpan span = mapGuestAddress(memory, address);
    if (!span.holds(4))
        return false;
    value = loadLe32(span.data);
    return true;
}

bool guestWriteU32Direct(const GuestMemory& memory, uint32_t address, uint32_t value) {
    const GuestSpan span = mapGuestAddress(memory, address);
    if (!span.holds(4))
        return false;
    storeLe32(span.data, value);
    return true;
}

void guestZeroFill(const GuestMemory& memory, uint32_t address, uint32_t count) {
    if (!memory.rdram || count == 0)
        return;
    if (count > zeroFillLimit) {
        if (zeroFillClampLogs < 8) {
            ++zeroFillClampLogs;
            std::fprintf(stderr, "[SifCallRpc] clamping zero size from %u to %u bytes (dst=0x%X)\n",
                         count, zeroFillLimit, address);
        }
        count = zeroFillLimit;
    }
    // Block by block: each piece ends where its block ends, and the next
    // address is mapped afresh, exactly as a byte-by-byte walk would.
    while (count > 0) {
        const GuestSpan span = mapGuestAddress(memory, address);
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
        const char c = static_cast<char>(rdram[(address + i) & (guestRdramBytes - 1)]);
        if (c == 0)
            break;
        text.push_back(c);
    }
    return text;
}

} // namespace veskar2
