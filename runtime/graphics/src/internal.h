#pragma once

// What the graphics handlers share: argument and result words, guest records
// that must lie wholly in one block, word access that falls back to guest
// memory's byte access, and the one road of an upload to GS local memory.

#include "abi/guest_context.h"
#include "ps2_guest_context.h"
#include "runtime/memory/guest_address.h"

#include <cstdint>
#include <cstring>

class PS2Runtime;

namespace veskar2::graphics {

inline uint32_t arg(const R5900Context* ctx, int reg) {
    return ctx->gpr[reg].u32[0];
}
inline uint64_t arg64(const R5900Context* ctx, int reg) {
    return ctx->gpr[reg].u64[0];
}
inline void setResult(R5900Context* ctx, int32_t value) {
    setGprS32(*ctx, PS2_V0, value);
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
// An A+D pair: the data word, then the register number in the low byte of
// the second word.
inline void putPair(uint8_t* p, uint64_t data, uint64_t reg) {
    store64(p, data);
    store64(p + 8, reg);
}

// The RDRAM block with the process's scratchpad.
GuestMemory memoryView(uint8_t* rdram);
// A guest record of the given size, mapped by the guest address rule: null
// unless every byte of it lies in the block its first byte maps to.
uint8_t* mapRecord(uint8_t* rdram, uint32_t address, uint64_t bytes);
// The 32-bit word at sp + offset of the calling thread; 0 when unreadable.
uint32_t stackWord(uint8_t* rdram, PS2Runtime* runtime, const R5900Context* ctx, uint32_t offset);

// Whether the runtime exists and its core subsystems are bound.
bool gateOpen(PS2Runtime* runtime);

// Sends GIF data to the GS through the private arena: each piece goes into an
// arena block, out by the GIF channel in normal mode (D2_MADR, D2_QWC,
// D2_CHCR = 0x101) and through the DMA model, and the block is freed before
// the next piece. False when a block cannot be had.
bool sendGifPiece(PS2Runtime* runtime, const uint8_t* bytes, uint32_t quadwords);

// An upload to GS local memory: the A+D tag with the four transfer registers
// (BITBLTBUF, TRXPOS, TRXREG, TRXDIR 0), then the image behind IMAGE tags.
// Pieces hold at most maxGifPiece quadwords so that no NLOOP or QWC wraps;
// one that fits keeps one packet with EOP on both tags.
inline constexpr uint32_t maxGifPiece = 0x1000;
bool uploadImage(PS2Runtime* runtime, uint64_t bitbltbuf, uint64_t trxpos, uint64_t trxreg,
                 const uint8_t* image, uint64_t bytes);

} // namespace veskar2::graphics
