#pragma once

// Direct access to guest memory for the kernel calls: RDRAM (32 MiB) and the
// scratchpad (16 KiB) as host blocks. Every mapping says how many bytes are
// left in its block, so no guest length can carry an access past the end of
// the block it started in.

#include <cstdint>
#include <string>

class PS2Runtime;

namespace veskar2 {

class PS2Memory;

inline constexpr uint32_t guestRdramBytes = 0x2000000;
inline constexpr uint32_t guestScratchpadBytes = 0x4000;

struct GuestMemory {
    uint8_t* rdram = nullptr;
    uint8_t* scratchpad = nullptr;
};

// The RDRAM handed to a handler with the runtime's scratchpad.
GuestMemory guestMemoryOf(uint8_t* rdram, PS2Runtime* runtime);

// A host view of a guest address: data is null when the address maps to
// nothing; otherwise available bytes follow it inside its block (at least 1).
struct GuestSpan {
    uint8_t* data = nullptr;
    uint32_t available = 0;

    explicit operator bool() const { return data != nullptr; }
    bool holds(uint64_t bytes) const { return data != nullptr && available >= bytes; }
};

// The console's direct mapping: the scratchpad window 0x70000000-0x70003FFF
// (also with bit 31 set) into the scratchpad; addresses up to 0x1FFFFFFF as
// RDRAM offsets, 0x20000000-0x3FFFFFFF and 0x80000000-0xBFFFFFFF by their low
// 29 bits, every other address as offset 0; offsets past 32 MiB keep their
// low 25 bits.
GuestSpan mapGuestAddress(const GuestMemory& memory, uint32_t address);

// A guest record of the given size is usable when its address is not 0, is
// 4-aligned and the whole record lies in the scratchpad window or in folded
// RDRAM (no wrap-around). Null otherwise.
uint8_t* resolveGuestRecord(const GuestMemory& memory, uint32_t address, uint32_t bytes);

// Little-endian words of a host view.
uint32_t loadLe32(const uint8_t* p);
void storeLe32(uint8_t* p, uint32_t value);

// A 32-bit word through the direct mapping (no alignment check); false when
// the word does not lie wholly in one block.
bool guestReadU32Direct(const GuestMemory& memory, uint32_t address, uint32_t& value);
bool guestWriteU32Direct(const GuestMemory& memory, uint32_t address, uint32_t value);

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
