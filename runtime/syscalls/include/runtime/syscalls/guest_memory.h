#pragma once

// Guest memory for the kernel calls, on the direct mapping of guest
// addresses: the runtime's view of it, the kernel's record rule, the guest
// formatter's readers and the bulk helpers.

#include "runtime/memory/guest_address.h"

#include <cstdint>
#include <string>

class PS2Runtime;

namespace veskar2 {

class PS2Memory;

// The RDRAM handed to a handler with the runtime's scratchpad.
GuestMemory guestMemoryOf(uint8_t* rdram, PS2Runtime* runtime);

// A guest record of the given size is usable when its address is not 0, is
// 4-aligned and the whole record lies, through the direct mapping and
// without aliasing, in the scratchpad window or in RDRAM. Its host view, or
// null. Writes to an accepted record go through the same mapping.
uint8_t* resolveGuestRecord(const GuestMemory& memory, uint32_t address, uint32_t bytes);

// The guest formatter's readers: the direct mapping first (no alignment
// needed), else guest memory's own byte reads; false when neither gives the
// bytes (a fault in guest memory included).
bool guestReadU8(uint8_t* rdram, PS2Memory* memory, uint32_t address, uint8_t& value);
bool guestReadU32(uint8_t* rdram, PS2Memory* memory, uint32_t address, uint32_t& value);

// Zeroes count bytes (at most 1 MiB; a larger count is cut and, the first 8
// times, logged) through the direct mapping, stopping where it stops mapping.
void guestZeroFill(const GuestMemory& memory, uint32_t address, uint32_t count);

// The bytes at RDRAM offset (address + i) modulo 32 MiB up to the first zero
// byte or maxLength; empty for a missing base, address 0 or maxLength 0.
std::string readGuestCString(const uint8_t* rdram, uint32_t address, uint32_t maxLength);

} // namespace veskar2
