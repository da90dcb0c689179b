/*
 * Turns a guest address into a host pointer plus the bytes left in its block, and builds 32-bit
 * little-endian access on top of that. The mapping is pure arithmetic on the address, with no TLB
 * lookup, and without RDRAM even scratchpad addresses map to nothing. The direct accessors report
 * failure by returning false instead of throwing.
 */
#include "runtime/memory/guest_address.h"

namespace veskar2 {
namespace {

constexpr uint32_t scratchpadWindow = 0x70000000u;

bool inScratchpadWindow(uint32_t address) {
    // The mask drops bit 31 and the low 14 bits, so 0x70000000 to 0x70003FFF and the same range at
    // 0xF0000000 both match.
    return (address & 0x7FFFC000u) == scratchpadWindow;
}

} // namespace

GuestSpan mapGuestAddress(const GuestMemory& memory, uint32_t address) {
    if (!memory.rdram)
        return {};
    if (inScratchpadWindow(address)) {
        if (!memory.scratchpad)
            return {};
        const uint32_t offset = address & (guestScratchpadBytes - 1);
        return {memory.scratchpad + offset, guestScratchpadBytes - offset, false};
    }
    uint32_t offset = 0;
    bool aliased = false;
    if (address <= 0x1FFFFFFFu)
        offset = address;
    else if ((address >= 0x20000000u && address <= 0x3FFFFFFFu) ||
             (address >= 0x80000000u && address <= 0xBFFFFFFFu))
        offset = address & 0x1FFFFFFFu;
    else
        aliased = true;
    if (offset >= guestRdramBytes) {
        // Wrapping with a mask needs guestRdramBytes to be a power of two.
        offset &= guestRdramBytes - 1;
        aliased = true;
    }
    return {memory.rdram + offset, guestRdramBytes - offset, aliased};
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
    // A word that would run past the end of its block is refused, and value keeps its old content.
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

} // namespace veskar2
