#pragma once

// Figure present: shows the in-between picture of a 30 fps frame at the
// vertical blank in its middle, through the GS hand-over's own operations.
// Until the figure machinery is built it is never on.

#include <cstdint>

namespace veskar2 {

// What figure present asks of the GS hand-over at a vertical blank.
struct FigPresentOps {
    // One GIF packet through the same rewrite and transfer as the game's.
    void (*sendPacket)(uint8_t path, const uint8_t* bytes, uint32_t size);
    // Presents the current GS picture; false when the GS thread front
    // dropped it.
    bool (*presentInBetween)(uint32_t field);
    bool (*workerIdle)();
    // GIF transfers went to the GS thread front since the last queued
    // vertical blank.
    bool (*packetsSincePresent)();
    // Exactly one vertical blank passed since the last queued real frame.
    bool (*realFramePresented)();
};

// VX_FIG_PRESENT starting with "1"; read once.
bool figPresentEnabled();
// Every packet the hand-over forwards, after its rewrite.
void figPresentOnGifPacket(uint8_t path, const uint8_t* packet, uint32_t bytes);
// True when it showed an in-between picture for this vertical blank; the
// hand-over then presents nothing itself. `privilegedRegisters` is the
// 0x2000-byte block.
bool figPresentOnVsync(const FigPresentOps& ops, const uint64_t* privilegedRegisters,
                       uint32_t field);
// In-between pictures shown so far.
uint64_t figPresentShownCount();

} // namespace veskar2
