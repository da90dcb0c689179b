#pragma once

// Where a caller resumes once a guest call nested in its handler has
// returned: a handler reached through a system-call instruction already has
// pc past it; one bound to a library routine's address resumes at the
// routine's return address.

#include "runtime/libc/guest_libc.h"

#include "ps2_guest_abi.h"

#include <cstring>

namespace veskar2 {

inline void resumeAfterHandler(uint8_t* rdram, R5900Context& caller) {
    uint32_t previous = 0;
    bool afterSyscall = false;
    if (caller.pc >= 4) {
        const uint8_t* host = ps2AddrToHostPtr(rdram, caller.pc - 4);
        if (host != nullptr && guestBytesToRegionEnd(rdram, caller.pc - 4) >= 4) {
            std::memcpy(&previous, host, 4);
            afterSyscall = (previous & 0xFC00003Fu) == 0x0000000Cu;
        }
    }
    if (!afterSyscall)
        caller.pc = caller.gpr[PS2_RA].u32[0];
}

} // namespace veskar2
