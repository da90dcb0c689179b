#pragma once

// Figure present: shows the in-between picture of a 30 fps frame at the
// vertical blank in its middle, through the GS hand-over's own operations,
// into the buffer on display with the game's own set-up for that buffer, and
// only while the game has not begun the next frame.

#include <cstdint>
#include <memory>
#include <vector>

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

// A finished in-between picture; figure present owns it once handed over.
struct InBetweenPackets {
    struct Packet {
        uint8_t path = 1; // 1: XGKICK output, 2: DIRECT data
        uint32_t offset = 0;
        uint32_t size = 0;
    };
    uint64_t frame = 0;
    std::vector<uint8_t> bytes;
    std::vector<Packet> packets;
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
// A drawer's finished picture; it replaces the one still pending.
void figPresentHandOver(std::unique_ptr<InBetweenPackets> picture);
// Why a drawer has no picture for the frame: 'c' a cut, 'w' nothing to
// blend, 'h' no helper result, 'x' it could not be drawn.
void figPresentNoteReason(uint64_t frame, char letter);
// The flip count current at a VU1 send's submission.
void figPresentNoteStartedFrame(uint64_t frame);
// In-between pictures shown so far.
uint64_t figPresentShownCount();
// When the frame's middle vertical blank came (steady ns), 0 when that is
// no longer known.
uint64_t figPresentMiddleVsyncTime(uint64_t frame);
// A drawer has taken the frame: its picture or its reason will come.
void figPresentNoteDrawing(uint64_t frame);
// The test switch VX_FIG_WAIT_IN_BETWEEN starting with "1" (read once,
// announced when on): each middle vsync that decides an in-between first
// waits until the VU1 worker has run the sends queued so far and the
// frame's drawer has answered, instead of deciding on what is ready by then.
bool figPresentWaitsForInBetween();
// VX_FIG_TAIL_OK starting with "1"; read once, announced when on.
bool figTailOk();

} // namespace veskar2
