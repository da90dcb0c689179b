#pragma once

// The guest C library on the host: the guest address rule that subsystems
// 4-6 share, guest string and byte helpers, the memory-routine length clamp,
// the guest printf engine and the guest stdio table. The SDK handlers
// themselves (ps2_stubs) are declared in abi/host_handlers.h.

#include "ps2_guest_abi.h"

#include <cstdint>
#include <cstdio>
#include <string>

class PS2Runtime;

namespace veskar2 {

// ---- Guest address rule ---------------------------------------------------

// The host byte of a guest address: the scratchpad window
// 0x70000000-0x70003FFF (also with bit 31 set) in the process's scratchpad
// block, every other address in RDRAM by the console's direct mapping (see
// mapGuestAddress). Null for a missing RDRAM base, or for a scratchpad
// address while there is no scratchpad block.
uint8_t* ps2AddrToHostPtr(uint8_t* rdram, uint32_t address);

// Bytes from the address's host byte to the end of its host block
// (0x4000 - offset in the scratchpad, 0x2000000 - offset in RDRAM); 0 when
// the address does not map.
uint32_t guestBytesToRegionEnd(uint8_t* rdram, uint32_t address);

// The RDRAM offset of a host pointer; 0 for null, and 0 with a warning line
// for a pointer outside RDRAM (the scratchpad included).
uint32_t hostPtrToPs2Addr(const uint8_t* rdram, const void* host);

// A guest string byte by byte (the direct mapping, else the runtime's
// memory) up to its zero byte, an unreadable byte, maxLength bytes or the
// end of the 32-bit address space. Empty for address 0 or maxLength 0.
std::string readGuestString(uint8_t* rdram, PS2Runtime* runtime, uint32_t address,
                            uint32_t maxLength);

// Writes the bytes through the guest address rule; when that stops short and
// a runtime is given, the whole range again through the runtime's memory.
// False when neither wrote every byte.
bool writeGuestBytes(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, const void* bytes,
                     uint32_t length);

// A memory routine's length, at most 32 MiB; the first 16 clamps of each
// routine name are logged.
uint32_t clampMemopSize(const char* name, uint32_t length);
// How many lengths this routine name has had clamped (tests).
uint32_t memopClampCount(const char* name);

// ---- printf engine --------------------------------------------------------

// Variable arguments passed as ordinary ones: slots 0-7 are a0-a3, t0-t3,
// slot 8 on the 32-bit words from stackBase (the caller's sp + 16).
struct GuestRegisterArgs {
    uint8_t* rdram = nullptr;
    R5900Context* ctx = nullptr;
    PS2Runtime* runtime = nullptr;
    uint32_t stackBase = 0;
    int32_t index = 0;

    GuestRegisterArgs(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t firstSlot);
    uint32_t nextArgU32();
    uint64_t nextArgU64();
};

// A guest va_list: one 8-byte cell per argument of any width.
struct GuestVaListArgs {
    uint8_t* rdram = nullptr;
    PS2Runtime* runtime = nullptr;
    uint32_t address = 0;

    uint32_t nextArgU32();
    uint64_t nextArgU64();
};

enum class GuestLengthClass { none, hh, h, l, ll, j, z, t, L };

struct GuestPrintfDirective {
    std::string flags;
    bool hasWidth = false;
    int32_t width = -1;
    bool hasPrecision = false;
    int32_t precision = -1;
    GuestLengthClass length = GuestLengthClass::none;
    char conversion = 0;
};

// Widths and precisions above this magnitude format as this magnitude, so a
// guest cannot make the host format (and allocate) gigabytes.
inline constexpr int64_t guestPrintfFieldLimit = 4096;

// The directive handed to the host's snprintf for one parsed directive.
std::string buildHostDirective(const GuestPrintfDirective& directive, char conversion,
                               const char* lengthText);

// Formats a host copy of a guest format with arguments taken from the guest;
// the source is left after the last argument used.
std::string formatGuestPrintf(const std::string& format, GuestRegisterArgs& args);
std::string formatGuestPrintf(const std::string& format, GuestVaListArgs& args);

// ---- stdio ----------------------------------------------------------------

// The host stream behind a guest stdio handle, or null (handle 0 included).
FILE* lookupGuestStdio(uint32_t handle);

// The C standard's fopen modes: r, w or a, then at most one '+' and one 'b'
// in either order.
bool isPlainFopenMode(const std::string& mode);

// ---- Random numbers -------------------------------------------------------

// The state of the guest's rand and srand (tests set it).
uint64_t& guestRandState();

} // namespace veskar2
