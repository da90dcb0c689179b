// The road program's entry as a game's main loop: each pass polls the
// frame-busy routine at the game's own address from the game's own call
// site, and a poll that finds the game free begins a frame: the frame reads
// the first controller, takes a sixtieth of a second of EE time and marks
// itself busy; the next poll finds it so and frees the next frame. Laid
// under the game's patches, the frame-busy override answers the polls.
// Included by the generated source that defines the GUEST_ addresses.

#include "abi_names/handler_list.h"
#include "code_set_kit/guest_kit.h"

namespace {

#define VX_FRAME_LOOP_STUB(name) #name,
constexpr const char* kStubNames[] = {VX_STUB_HANDLERS(VX_FRAME_LOOP_STUB, VX_FRAME_LOOP_STUB)};
#undef VX_FRAME_LOOP_STUB

constexpr bool sameText(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// The handler's place in the stub table: the first entry of its name.
constexpr unsigned stubIndex(const char* name) {
    unsigned i = 0;
    while (!sameText(kStubNames[i], name))
        ++i;
    return i;
}

constexpr unsigned stub_scePadInit = stubIndex("scePadInit");
constexpr unsigned stub_scePadPortOpen = stubIndex("scePadPortOpen");
constexpr unsigned stub_scePadRead = stubIndex("scePadRead");

constexpr uint32_t kGp = 0x1F0000;
constexpr uint32_t kFrameBusy = kGp - 0x6B60;
constexpr uint32_t kPadBuffer = 0x1F1000;
constexpr uint32_t kPadReport = 0x1F1200;
constexpr uint32_t kLoopHead = 0x14D740;
constexpr uint32_t kPollSite = 0x14D754;
constexpr uint32_t kAfterPoll = kPollSite + 8;
constexpr uint32_t kFrameBusyRoutine = 0x14D960;
// 294.912 MHz / 60.
constexpr uint32_t kFrameCycles = 4915200;

void sdk(vxkit::Guest& g, unsigned index, uint32_t a0, uint32_t a1, uint32_t a2) {
    g.setGpr(PS2_A0, a0);
    g.setGpr(PS2_A1, a1);
    g.setGpr(PS2_A2, a2);
    g.sdkCall(index);
}

void afterPoll(vxkit::Guest& g) {
    if (g.gpr32(PS2_V0) == 0) {
        sdk(g, stub_scePadRead, 0, 0, kPadReport);
        g.write32(GUEST_COUNTER, g.read32(GUEST_COUNTER) + 1);
        g.write32(kFrameBusy, 1);
        g.loopTick(kFrameCycles);
    } else {
        g.write32(kFrameBusy, 0);
    }
    g.ctx->pc = kLoopHead;
}

} // namespace

VX_GUEST_FUNCTION(guestStart) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_GP, kGp);
    g.write32(kFrameBusy, 0);
    sdk(g, stub_scePadInit, 0, 0, 0);
    sdk(g, stub_scePadPortOpen, 0, 0, kPadBuffer);
    ctx->pc = kLoopHead;
}

VX_GUEST_FUNCTION(loopHead) {
    vxkit::Guest g{rdram, ctx, runtime};
    if (g.loopTick(8)) {
        ctx->pc = kLoopHead;
        return;
    }
    if (!g.call(kFrameBusyRoutine, kPollSite))
        return;
    afterPoll(g);
}

VX_GUEST_FUNCTION(pollReturn) {
    vxkit::Guest g{rdram, ctx, runtime};
    afterPoll(g);
}

// The game's routine: the frame-busy flag.
VX_GUEST_FUNCTION(frameBusyRoutine) {
    vxkit::Guest g{rdram, ctx, runtime};
    g.setGpr(PS2_V0, g.read32(g.gpr32(PS2_GP) - 0x6B60));
    ctx->pc = g.gpr32(PS2_RA);
}

VX_CODE_SET(vxRegisterResident, "resident", 0x100000, 0x14E000, {GUEST__START, &guestStart},
            {kLoopHead, &loopHead}, {kAfterPoll, &pollReturn},
            {kFrameBusyRoutine, &frameBusyRoutine})
