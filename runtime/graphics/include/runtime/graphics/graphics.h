#pragma once

// Graphics on the host: libdma, the graphics library (video mode, display and
// drawing environments, double buffers, image transfers, vsync waits), the GIF
// and VIF1 packet routines and the game's font routines. The handlers are the
// ps2_stubs entries of abi/host_handlers.h; this adds the rules they share
// and what tests and other services read.

#include <cstdint>

namespace veskar2 {

// ---- libdma ---------------------------------------------------------------

inline constexpr uint32_t dmaEnvironmentBytes = 20;

// A channel number (0-9), a channel base, an address inside a channel's first
// 256 register bytes, or a guest pointer to a word (or the word after it)
// holding a base: the channel's base, else 0.
uint32_t resolveDmaChannel(uint8_t* rdram, uint32_t value);
// What goes into MADR and TADR for a guest address: RDRAM addresses lose
// their segment bits; with bit 31 set, an address below 0x4000 or inside the
// scratchpad window names the scratchpad.
uint32_t dmaAddress(uint32_t address);
// A quadword count up to 0xFFFF as it stands; a larger count is taken as
// bytes, rounded up to quadwords and capped at 0xFFFF.
uint32_t dmaQuadwordCount(uint32_t count);
// Back to the process start: no pending syncs, no sends logged, the saved
// environment zero (tests).
void resetDmaLibraryForTest();

// ---- Graphics library -------------------------------------------------------

struct GraphicsParams {
    uint8_t interlace = 1;
    uint8_t videoMode = 2;
    uint8_t fieldFrameMode = 1;
    uint8_t version = 3;
};
// The process's record; published to the guest as one word at scratchpad
// offset 0x100 (guest 0x70000100).
GraphicsParams& graphicsParams();
inline constexpr uint32_t graphicsParamsGuestAddress = 0x70000100;

// The Z-buffer base page of the default drawing environments: frame-buffer
// pages of a w x h buffer of the format, doubled unless the display is
// interlaced in field mode.
int16_t frameBufferPages(uint32_t psm, int32_t w, int32_t h);
// Bytes of n pixels of a GS pixel format, saturated at 0xFFFFFFFF.
uint32_t bytesForPixels(uint32_t psm, uint64_t n);

// ---- Font -----------------------------------------------------------------

// The game's table of font records.
inline constexpr uint32_t fontRecordTable = 0x176148;
inline constexpr uint32_t fontRecordBytes = 36;

} // namespace veskar2
