#pragma once

// What the SIF sources share inside the library.

#include "ps2_guest_context.h"

#include <cstdint>

class PS2Runtime;

namespace veskar2 {

// The copy clamp of copyGuestBytes with its line budget (shared with the
// system-call form of sceSifSendCmd).
uint32_t clampGuestCopy(uint32_t destination, uint32_t source, uint32_t length);

inline uint32_t argWord(const R5900Context* ctx, int reg) {
    return ctx->gpr[reg].u32[0];
}

// The guest word at address through the direct mapping; false when the word
// does not lie wholly in one block.
bool readGuestWord(uint8_t* rdram, uint32_t address, uint32_t& value);

} // namespace veskar2
