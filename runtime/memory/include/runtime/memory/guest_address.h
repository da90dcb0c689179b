#pragma once

// The console's direct guest-address mapping: RDRAM (32 MiB) and the
// scratchpad (16 KiB) as host blocks. The kernel, the system calls and the
// SDK services all map guest addresses through it, so that a rule that
// accepts an address and the write that follows agree on where it lands.
// Every mapping says how many bytes are left in its block, so no guest
// length can carry an access past the end of the block it started in.

#include <cstdint>

namespace veskar2 {

inline constexpr uint32_t guestRdramBytes = 0x2000000;
inline constexpr uint32_t guestScratchpadBytes = 0x4000;

struct GuestMemory {
    uint8_t* rdram = nullptr;
    uint8_t* scratchpad = nullptr;
};

// A host view of a guest address: data is null when the address maps to
// nothing; otherwise available bytes follow it inside its block (at least 1).
// aliased marks a byte reached only by folding: an address outside every
// memory window (taken as offset 0) or an RDRAM offset past 32 MiB (kept to
// its low 25 bits). Rules that want the byte the address really names, such
// as the kernel's record rule, refuse aliased views.
struct GuestSpan {
    uint8_t* data = nullptr;
    uint32_t available = 0;
    bool aliased = false;

    explicit operator bool() const { return data != nullptr; }
    bool holds(uint64_t bytes) const { return data != nullptr && available >= bytes; }
    // The bytes lie in the memory the address names, wholly in one block.
    bool holdsExactly(uint64_t bytes) const { return !aliased && holds(bytes); }
};

// The scratchpad window 0x70000000-0x70003FFF (also with bit 31 set) into
// the scratchpad; addresses up to 0x1FFFFFFF as RDRAM offsets,
// 0x20000000-0x3FFFFFFF and 0x80000000-0xBFFFFFFF by their low 29 bits,
// every other address as offset 0; offsets past 32 MiB keep their low 25
// bits. No RDRAM base maps nothing; no scratchpad leaves its window unmapped.
GuestSpan mapGuestAddress(const GuestMemory& memory, uint32_t address);

// Little-endian words of a host view.
uint32_t loadLe32(const uint8_t* p);
void storeLe32(uint8_t* p, uint32_t value);

// A 32-bit word through the direct mapping (no alignment check); false when
// the word does not lie wholly in one block.
bool guestReadU32Direct(const GuestMemory& memory, uint32_t address, uint32_t& value);
bool guestWriteU32Direct(const GuestMemory& memory, uint32_t address, uint32_t value);

} // namespace veskar2
