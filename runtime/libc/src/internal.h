#pragma once

// What the C library's sources share among themselves.

#include "runtime/libc/guest_libc.h"
#include "runtime/memory/guest_address.h"
// guestReadU8 and guestReadU32: the direct mapping, else guest memory's reads.
#include "runtime/syscalls/guest_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace veskar2 {

inline constexpr uint32_t memopClampLogLimit = 16;

// The RDRAM base with the process's scratchpad block.
GuestMemory libcGuestMemory(uint8_t* rdram);

// The low 32 bits of a general register.
uint32_t argWord(const R5900Context* ctx, int reg);
// v0 as the whole register: the value sign-extended, 0 in the high half.
void setResult(R5900Context* ctx, int32_t value);
void setResult64(R5900Context* ctx, uint64_t value);

// A host string that ends at its zero byte or at the end of its block.
size_t boundedLength(const GuestSpan& span);
std::string boundedString(const GuestSpan& span);

} // namespace veskar2
