#pragma once

// What the patches' units share: the settings applyGamePatches writes before
// the game thread starts, the frame step the frame-busy getter measures, and
// the guest-memory helpers of the game's variables.

#include "veskar2/game_patches.h"

#include "ps2_guest_abi.h"

#include <cstdint>

namespace veskar2::patch_state {

// ---- Settings (main thread before the run; then read on the game thread) --

extern bool animScaleInstalled;
extern bool lock30Armed;
extern double fakeWorkMs;
extern uint64_t overlayMask;
extern bool force30Globals;
extern uint64_t switchTarget;
extern int32_t switchInterval;
extern int32_t forcedInterval;

extern HostHandler wrappedObjectUpdate;
extern HostHandler wrappedScaleHelper;
extern HostHandler wrappedClothUpdate;
extern HostHandler wrappedIntervalSetter;
extern HostHandler wrappedEventTimeline;

// ---- The frame step (game thread) ---------------------------------------------

FrameStep& currentFrameStep();

// ---- Guest memory -------------------------------------------------------------

// A host pointer to `bytes` bytes at a guest address, or null when they do
// not all lie in the address's host block.
uint8_t* hostObject(uint8_t* rdram, uint32_t address, uint32_t bytes);

// An RDRAM offset wrapped to 25 bits, usable when a whole word fits.
inline constexpr uint32_t wrapped25(uint32_t address) {
    return address & 0x1FFFFFFu;
}
inline constexpr bool wordFits(uint32_t offset) {
    return offset <= 0x1FFFFFCu;
}

// The word at a wrapped offset: 0 when it does not fit; writes skipped then.
uint32_t readWord(uint8_t* rdram, uint32_t offset);
void writeWord(uint8_t* rdram, uint32_t offset, uint32_t value);

// The game's gp-relative variables (gp - k).
namespace game_variable {
inline constexpr uint32_t frameBusy = 0x6B60;
inline constexpr uint32_t frameInterval = 0x7FAC;
inline constexpr uint32_t framesPerSecond = 0x7FA4;
inline constexpr uint32_t secondsPerFrame = 0x7FA0;
inline constexpr uint32_t fpsSquared = 0x7F9C;
inline constexpr uint32_t spfSquared = 0x7F98;
} // namespace game_variable

inline uint32_t readGp(uint8_t* rdram, uint32_t gp, uint32_t k) {
    return readWord(rdram, wrapped25(gp - k));
}
inline void writeGp(uint8_t* rdram, uint32_t gp, uint32_t k, uint32_t value) {
    writeWord(rdram, wrapped25(gp - k), value);
}
float readGpFloat(uint8_t* rdram, uint32_t gp, uint32_t k);
void writeGpFloat(uint8_t* rdram, uint32_t gp, uint32_t k, float value);

inline uint32_t gpOf(const R5900Context* ctx) {
    return ctx->gpr[PS2_GP].u32[0];
}
inline uint32_t raOf(const R5900Context* ctx) {
    return ctx->gpr[PS2_RA].u32[0];
}
// A 32-bit value as MIPS keeps it: sign-extended, upper 64 bits zero.
inline void setGpr32(R5900Context* ctx, unsigned reg, uint32_t value) {
    ctx->gpr[reg].s64[0] = static_cast<int32_t>(value);
    ctx->gpr[reg].u64[1] = 0;
}

// PLEXO_RAM_DUMP_AT's value: arms the snapshots or says why not.
void armRamSnapshots(const char* text);
void dropRamSnapshotsForTest();

// Resets what the anim-scale unit keeps (tests).
void resetAnimScaleForTest();

} // namespace veskar2::patch_state

namespace veskar2::patch_state {

// The 30 lock's counters, for the end-of-run line.
struct LockCounters {
    uint64_t engaged = 0;
    uint64_t released = 0;
    uint64_t framesLocked = 0;
    uint64_t framesFree = 0;
};
LockCounters lockCounters();

} // namespace veskar2::patch_state
