// The byte and word readers of the guest formatter.

#include "runtime/memory/ps2_memory.h"
#include "runtime/syscalls/guest_memory.h"

#include <exception>

namespace veskar2 {
namespace {

GuestMemory directView(uint8_t* rdram, PS2Memory* memory) {
    return {rdram, memory ? memory->scratchpad() : nullptr};
}

// Turns an exception from the memory object into false, so the readers report a bad address by
// their return value.
bool memoryByte(PS2Memory* memory, uint32_t address, uint8_t& value) {
    if (!memory)
        return false;
    try {
        value = static_cast<uint8_t>(memory->read8(address));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// Prefers the directly mapped byte and falls back to the memory object for addresses outside those
// blocks.
bool guestReadU8(uint8_t* rdram, PS2Memory* memory, uint32_t address, uint8_t& value) {
    const GuestSpan span = mapGuestAddress(directView(rdram, memory), address);
    if (span) {
        value = *span.data;
        return true;
    }
    return memoryByte(memory, address, value);
}

// The fallback assembles four byte reads in little-endian order: 78 56 34 12 gives 0x12345678. If
// one byte fails, value is left untouched by that path.
bool guestReadU32(uint8_t* rdram, PS2Memory* memory, uint32_t address, uint32_t& value) {
    if (guestReadU32Direct(directView(rdram, memory), address, value))
        return true;
    uint8_t bytes[4];
    for (uint32_t i = 0; i < 4; ++i) {
        if (!memoryByte(memory, address + i, bytes[i]))
            return false;
    }
    value = loadLe32(bytes);
    return true;
}

} // namespace veskar2
