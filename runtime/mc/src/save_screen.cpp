// The game's own memory-card screen routines: they draw nothing and touch no
// card; the saving itself goes through libmc. Four of them keep the
// file-select cursor.

#include "abi/host_handlers.h"
#include "runtime/libc/guest_libc.h"
#include "runtime/mc/mc_host_state.h"

namespace {

// The value is sign-extended into the low 64 bits and the upper 64 are cleared, so -1 reads back
// as a 64-bit -1. The tests' callB expects that zero upper half after every call it makes.
void setV0(R5900Context* ctx, int32_t value) {
    ctx->gpr[PS2_V0].s64[0] = value;
    ctx->gpr[PS2_V0].u64[1] = 0;
}

// Keeps the cursor between -1 and 15 inclusive: 103 becomes 15 and -5 becomes -1. Both routines
// that take a position or step from the guest pass through here; the other two stores write 0, so
// the range holds.
int32_t clampCursor(int32_t x) {
    return x < -1 ? -1 : (x > 15 ? 15 : x);
}

std::atomic<int32_t>& cursor() {
    return veskar2::mcHostState().saveScreenCursor;
}

// Takes only the low 32 bits of the register, so 0x80000000 arrives as the most negative int32_t.
int32_t a1(const R5900Context* ctx) {
    return static_cast<int32_t>(static_cast<uint32_t>(ctx->gpr[PS2_A1].u64[0]));
}

} // namespace

// The definitions are qualified with ps2_stubs, so each name must already be declared there or it
// does not compile. The body changes V0 and nothing else.
#define VX_SAVE_SCREEN_FIXED(name, value)                                                          \
    void ps2_stubs::name(uint8_t*, R5900Context* ctx, PS2Runtime*) {                               \
        setV0(ctx, value);                                                                         \
    }

// clang-format off
VX_SAVE_SCREEN_FIXED(mcCallMessageTypeSe, 0)
VX_SAVE_SCREEN_FIXED(mcCheckReadStartConfigFile, 1)
VX_SAVE_SCREEN_FIXED(mcCheckReadStartSaveFile, 1)
VX_SAVE_SCREEN_FIXED(mcCheckWriteStartConfigFile, 1)
VX_SAVE_SCREEN_FIXED(mcCheckWriteStartSaveFile, 1)
VX_SAVE_SCREEN_FIXED(mcCreateConfigInit, 1)
VX_SAVE_SCREEN_FIXED(mcCreateFileSelectWindow, 1)
VX_SAVE_SCREEN_FIXED(mcCreateIconInit, 1)
VX_SAVE_SCREEN_FIXED(mcCreateSaveFileInit, 1)
VX_SAVE_SCREEN_FIXED(mcDispFileName, 0)
VX_SAVE_SCREEN_FIXED(mcDispFileNumber, 0)
VX_SAVE_SCREEN_FIXED(mcDispWindowCurSol, 0)
VX_SAVE_SCREEN_FIXED(mcDispWindowFoundtion, 0)
VX_SAVE_SCREEN_FIXED(mcDisplayFileSelectWindow, 0)
VX_SAVE_SCREEN_FIXED(mcDisplaySelectFileInfo, 0)
VX_SAVE_SCREEN_FIXED(mcDisplaySelectFileInfoMesCount, 0)
VX_SAVE_SCREEN_FIXED(mcGetConfigCapacitySize, 52)
VX_SAVE_SCREEN_FIXED(mcGetFreeCapacitySize, 103)
VX_SAVE_SCREEN_FIXED(mcGetIconCapacitySize, 964)
VX_SAVE_SCREEN_FIXED(mcGetIconFileCapacitySize, 46072)
VX_SAVE_SCREEN_FIXED(mcGetPortSelectDirInfo, 0)
VX_SAVE_SCREEN_FIXED(mcGetSaveFileCapacitySize, 2104)
VX_SAVE_SCREEN_FIXED(mcNewCreateConfigFile, 1)
VX_SAVE_SCREEN_FIXED(mcNewCreateIcon, 1)
VX_SAVE_SCREEN_FIXED(mcNewCreateSaveFile, 1)
VX_SAVE_SCREEN_FIXED(mcReadIconData, 1)
VX_SAVE_SCREEN_FIXED(mcReadStartConfigFile, 1)
VX_SAVE_SCREEN_FIXED(mcReadStartSaveFile, 1)
VX_SAVE_SCREEN_FIXED(mcSelectSaveFileCheck, 1)
VX_SAVE_SCREEN_FIXED(mcSetStringSaveFile, 0)
VX_SAVE_SCREEN_FIXED(mcSetTyepWriteMode, 0)
VX_SAVE_SCREEN_FIXED(mcWriteIconData, 1)
VX_SAVE_SCREEN_FIXED(mcWriteStartConfigFile, 1)
VX_SAVE_SCREEN_FIXED(mcWriteStartSaveFile, 1)
VX_SAVE_SCREEN_FIXED(mceGetInfoApdx, 0)
VX_SAVE_SCREEN_FIXED(mceIntrReadFixAlign, 0)
VX_SAVE_SCREEN_FIXED(mceStorePwd, 0)
// clang-format on

void ps2_stubs::mcGetFileSelectWindowCursol(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setV0(ctx, cursor().load());
}

void ps2_stubs::mcMoveFileSelectWindowCursor(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // The step is signed but added as unsigned. From 7, a step of 0x7FFFFFFF gives 0x80000006,
    // which is negative and clamps to -1; from 0 the same step gives 15.
    const uint32_t step = static_cast<uint32_t>(a1(ctx));
    // A failed exchange reloads current, so the next pass clamps from the newest value and no
    // concurrent move is lost.
    int32_t current = cursor().load();
    int32_t next;
    do {
        // A wrapping 32-bit sum: no signed overflow however large the step.
        next = clampCursor(static_cast<int32_t>(static_cast<uint32_t>(current) + step));
    } while (!cursor().compare_exchange_weak(current, next));
    // The answer is 0 and not the new position, which has to be fetched separately.
    setV0(ctx, 0);
}

void ps2_stubs::mcSelectFileInfoInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    cursor().store(0);
    // Resets the cursor as mcSetFileSelectWindowCursolInit does, but answers 1 where that one
    // answers 0.
    setV0(ctx, 1);
}

void ps2_stubs::mcSetFileSelectWindowCursol(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // An absolute position, unlike the relative step above.
    cursor().store(clampCursor(a1(ctx)));
    setV0(ctx, 0);
}

void ps2_stubs::mcSetFileSelectWindowCursolInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    cursor().store(0);
    setV0(ctx, 0);
}

void ps2_stubs::mcGetStringEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t address = static_cast<uint32_t>(ctx->gpr[PS2_A0].u64[0]);
    // A null address answers 0 before guest memory is read.
    if (address == 0) {
        setV0(ctx, 0);
        return;
    }
    const std::string text = veskar2::readGuestString(rdram, runtime, address, 1024);
    // The address just past the last character: "hello" at 0x100000 gives 0x100005.
    setV0(ctx, static_cast<int32_t>(address + static_cast<uint32_t>(text.size())));
}
