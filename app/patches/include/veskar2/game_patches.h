#pragma once

// The game's own patches: host functions put in place of routines of the
// game's resident code at this one game's guest addresses, installed by the
// apply callback of its override descriptor before the game thread starts,
// and then run on the game thread inside the guest's call chain.

#include "ps2_guest_abi.h"

#include <cstdint>
#include <string>

class PS2Runtime;

namespace veskar2 {

// ---- Installation (main thread, before the game thread starts) ----------

// The override descriptor's apply callback: installs the overrides and reads
// the variables that arm the per-frame machinery, one line per step.
void applyGamePatches(PS2Runtime* runtime);

// The display aspect; the widescreen projection scale is 4:3 over it.
void setAspectRatio(float aspect);
float patchAspect();
float widescreenXScale();

// Whether the frame-busy getter turns the game's busy polling into vblank
// waits (on unless --no-idle-skip). Atomic: may change during a run.
void setIdleSkip(bool on);

// ---- Overrides (game thread) ---------------------------------------------

// The game's sceVu0MulMatrix (a0 = m0, a1 = m1, a2 = m2; m0 = m1 x m2 in the
// console's convention) with the console's float rules.
void ps2FloatMulMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The projection set-up, with its first output float scaled for the display
// aspect after the game's routine ran.
void widescreenProjectionHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The frame-busy getter: the flag, and from the main loop's call site the
// per-frame step of the patches.
void frameBusyGetter(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The frame-interval setter, asked for the forced interval instead.
void frameIntervalSetterHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The animation scale (PLEXO_ANIM_SCALE): the object update's speed, the
// scale helper's argument at the update's eight call sites, the cloth
// update's steps and the event timeline of overlay set 2.
void objectUpdateHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scaleHelperHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void clothUpdateHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void eventTimelineHook(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// After the overlay sets are registered: the event timeline's override, when
// the anim scale is installed.
void installAnimScaleTimelineHook(PS2Runtime* runtime);
// The end-of-run lines of the anim scale and the 30 lock.
void printPatchStats();

// The frame switch (PLEXO_FRAME_INTERVAL_AT) at a frame start at vsync v,
// and its line of the game's frame globals.
void frameSwitchStep(uint8_t* rdram, uint32_t gp, uint64_t v);
void logFrameGlobals(const char* tag, uint8_t* rdram, uint32_t gp, uint64_t v);

// RAM snapshots (PLEXO_RAM_DUMP_AT): the frame-start step at vsync v, and
// the wait until every queued snapshot is on disk, which the shell runs
// before the process ends (the writer thread is detached).
void ramSnapshotStep(uint8_t* rdram, uint64_t v);
void finishRamSnapshots();

// --shots-dir with --shot-every: a PNG of the window every `everySeconds`
// (off when not above 0) into `folder`, taken by the present loop's
// per-frame hook before the frame is shown.
void setScreenshotSchedule(const std::string& folder, double everySeconds);
void takeScheduledScreenshot();

// ---- What the frame hub counts --------------------------------------------

struct FramePacingStats {
    uint64_t polls = 0;
    uint64_t waits = 0;
    uint64_t frames = 0;
    uint64_t slowFrames = 0;
};
FramePacingStats framePacingStats();

// What a frame start measured, for the animation scale and the cloth step.
struct FrameStep {
    uint32_t elapsedVblanks = 2; // between the last two frame starts, at most 1000
    uint32_t clothSteps = 1;     // cloth updates of the coming frame: 0, 1 or 2
    uint32_t clothCarry = 0;     // half step carried to the next frame
};
FrameStep frameStep();

// Frame starts while the game is unlocked by vblanks since the previous one
// (1, 2, 3, 4, 5-8, more), and the vblanks past 4 of the long ones.
struct ElapsedHistogram {
    uint64_t buckets[6] = {};
    uint64_t cappedVblanks = 0;
};
ElapsedHistogram elapsedHistogram();

// True when the game's frames-per-second variable lies strictly between
// 30.5 and 1000.
bool gameUnlocked(uint8_t* rdram, uint32_t gp);

// Guest addresses of the patched routines.
namespace patch_address {
inline constexpr uint32_t mulMatrix = 0x127928;
inline constexpr uint32_t sifFreeSysMemory = 0x111618;
inline constexpr uint32_t projection = 0x156F10;
inline constexpr uint32_t frameBusy = 0x14D960;
inline constexpr uint32_t mainLoopReturn = 0x14D75C;
inline constexpr uint32_t intervalSetter = 0x14D8A0;
inline constexpr uint32_t objectUpdate = 0x13FDD0;
inline constexpr uint32_t scaleHelper = 0x127B58;
inline constexpr uint32_t clothUpdate = 0x16CA40;
inline constexpr uint32_t overlaySlot = 0x860000;
} // namespace patch_address

// Back to the state before any installation (tests).
void resetGamePatchesForTest();
// The game's routines back in the function table in place of the hooks
// (tests: the table lasts the process, the runtime does not).
void restoreGameRoutinesForTest(PS2Runtime* runtime);
// The 30 lock's clock in nanoseconds (tests; null is the steady clock).
void setPatchClockForTest(int64_t (*clock)());

} // namespace veskar2
