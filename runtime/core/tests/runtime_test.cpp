/*
 * Tests PS2Runtime as a whole: fresh state, the heap, waits and stops, syscalls, exceptions, VU0
 * and VU1 programs, the IOP bridge and the loading of boot ELF files. Most tests drive the runtime
 * directly or through its static host entry points and then read the guest context, guest memory
 * or what the recording scheduler noted. VU programs are encoded by hand into micro memory or sent
 * through VIF1 data. Several hooks, an environment variable and the override registry are
 * process-wide, so tests that set them put them back.
 */
#include "runtime_fixture.h"
#include "temp_folder.h"

#include "elf_builder.h"
#include "runtime/core/elf_image.h"
#include "runtime/core/game_overrides.h"
#include "runtime/core/runtime_paths.h"
#include "runtime/core/sdk_traces.h"

#include "abi/guest_context.h"
#include "abi/host_api.h"
#include "runtime/memory/gif.h"
#include "vu_encoder.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using core_test::RecordingScheduler;
using core_test::RuntimeFixture;

TEST(RuntimeObject, FreshMainContextAndHeap) {
    PS2Runtime runtime;
    const R5900Context& ctx = runtime.mainContext();
    // VF0 is the constant register (0, 0, 0, 1).
    EXPECT_EQ(ctx.vf[0].f[0], 0.0f);
    EXPECT_EQ(ctx.vf[0].f[3], 1.0f);
    EXPECT_EQ(ctx.vuQ, 1.0f);
    for (float lane : ctx.vuR.f)
        EXPECT_EQ(lane, 1.0f);
    EXPECT_EQ(ctx.cop0Status, 0x10001u);
    EXPECT_EQ(runtime.guestHeapStart(), 0x100000u);
    EXPECT_EQ(runtime.guestHeap().callbackArea().floor, 0x1F80000u);
    EXPECT_EQ(runtime.missingTargetCount(), 0u);
    EXPECT_EQ(runtime.missingTargetPolicy(), 1);
    EXPECT_EQ(runtime.padInputHook().scriptedSticks, 0x80808080u);
    EXPECT_EQ(runtime.padInputHook().callback, nullptr);
    EXPECT_EQ(runtime.fileTable().nextDescriptor(), 3);
    EXPECT_FALSE(runtime.stopRequested());
    // Without memory there is nothing to bind.
    EXPECT_FALSE(runtime.syncCoreSubsystems());
    ASSERT_NE(runtime.scheduler(), nullptr);
    EXPECT_FALSE(runtime.scheduler()->chargeCycles(8));
    runtime.requestStop();
    EXPECT_TRUE(runtime.stopRequested());
}

TEST_F(RuntimeFixture, BindingIsDoneOncePerMemory) {
    EXPECT_EQ(runtime->memory().gifBatcher(), &runtime->gifBatcher());
    EXPECT_EQ(runtime->gs().localMemory(), runtime->memory().gsLocalMemory());
    // A marker: a second full binding would reset VU1 and lose it.
    runtime->vu1().q = 0x40000000u;
    EXPECT_TRUE(runtime->syncCoreSubsystems());
    EXPECT_EQ(runtime->vu1().q, 0x40000000u); // not reset again
}

TEST_F(RuntimeFixture, Vu1CallbacksRunOnTheCurrentThreadsContext) {
    using namespace vuasm;
    // A D-bit pair at 0, where the start stops; the continue runs on from 8
    // to an E bit.
    place(runtime->memory().vu1Micro(), 0,
          {{nopLower(), nop() | dBit}, {iaddiu(1, 0, 7), nop() | eBit}, {nopLower(), nop()}});
    R5900Context thread;
    // All ones, so that a bit the callback clears stands out.
    thread.vpuStat = 0xFFFFFFFFu;
    thread.fbrst = 1u << 10; // D bit enabled, T bit not
    // The VU1 callbacks ask the scheduler whose context to use; null, further down, means the main
    // context.
    scheduler->current = &thread;
    const uint32_t mscal = 0x14u << 24;
    const uint32_t mscnt = 0x17u << 24;
    runtime->memory().processVif1Data(reinterpret_cast<const uint8_t*>(&mscal), 4);
    EXPECT_TRUE(runtime->vu1().dBitEnable);
    EXPECT_FALSE(runtime->vu1().tBitEnable);
    // tpc counts bytes: the start at 0 stops after one 8-byte pair.
    EXPECT_EQ(runtime->vu1().tpc, 8u);
    EXPECT_EQ(thread.vpuStat, 0xFFFFFBFFu); // bit 9: stopped on D; bit 10 clear
    scheduler->current = nullptr;
    runtime->mainContext().vpuStat = 1u << 10;
    runtime->memory().processVif1Data(reinterpret_cast<const uint8_t*>(&mscnt), 4);
    EXPECT_EQ(runtime->vu1().vi[1], 7);
    // The continue runs the E-bit pair at 8 and its delay slot at 16, and ends at 24.
    EXPECT_EQ(runtime->vu1().tpc, 24u);
    EXPECT_EQ(runtime->mainContext().vpuStat, 0u);
}

TEST_F(RuntimeFixture, ThreadExitHandlersKeepTheirOrder) {
    runtime->addThreadExitHandler(3, 0x100000, 1);
    runtime->addThreadExitHandler(3, 0x100010, 2);
    runtime->addThreadExitHandler(4, 0x100020, 3);
    // Drops thread 4's handler only; thread 3 keeps both of its own, in the order added.
    runtime->dropThreadExitHandlers(4);
    EXPECT_TRUE(runtime->takeThreadExitHandlers(4).empty());
    const auto list = runtime->takeThreadExitHandlers(3);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], std::make_pair(0x100000u, 1u));
    EXPECT_EQ(list[1], std::make_pair(0x100010u, 2u));
    // Taking a list also empties it, so handlers cannot be run twice.
    EXPECT_TRUE(runtime->takeThreadExitHandlers(3).empty());
}

TEST_F(RuntimeFixture, HeapUsesGuestMemory) {
    setRdramWord(0x100000, 0xFFFFFFFF);
    const uint32_t a = runtime->guestCalloc(4, 4);
    EXPECT_EQ(a, 0x100000u);
    EXPECT_EQ(rdramWord(0x100000), 0u);
    setRdramWord(a, 0x12345678);
    const uint32_t b = runtime->guestMalloc(16);
    const uint32_t moved = runtime->guestRealloc(a, 64);
    // b sits right behind a at 0x100010, so a cannot grow to 64 bytes in place. It moves to
    // 0x100020, past b's 16 bytes, and its contents go along.
    EXPECT_EQ(moved, b + 16);
    EXPECT_EQ(rdramWord(moved), 0x12345678u);
}

TEST_F(RuntimeFixture, StopRequestReachesTheScheduler) {
    runtime->requestStop();
    EXPECT_TRUE(runtime->stopRequested());
    EXPECT_EQ(scheduler->stops, 1);
    runtime->clearStop();
    EXPECT_FALSE(runtime->stopRequested());
}

TEST_F(RuntimeFixture, WaitForVblanksTargetsTheCountAndResumesAtTheAddress) {
    scheduler->vblanks = 10;
    // The recording scheduler throws from the wait, which is how control comes back here.
    EXPECT_THROW(runtime->eeWaitVSyncTicks(3, 0x100200), std::logic_error);
    // The target is count + max(n, 1) - 1: here 10 + 3 - 1 = 12, and for n = 0 below, 10 + 1 - 1 =
    // 10.
    EXPECT_EQ(scheduler->waitTarget, 12u);
    EXPECT_EQ(scheduler->waitResult, 0);
    R5900Context resumed;
    scheduler->waitContinuation(resumed);
    EXPECT_EQ(resumed.pc, 0x100200u);
    EXPECT_THROW(runtime->eeWaitVSyncTicks(0, 0x100200), std::logic_error);
    EXPECT_EQ(scheduler->waitTarget, 10u); // max(n, 1) vblanks
}

TEST_F(RuntimeFixture, LoopTicksChargeTheSchedulerWithTheOverride) {
    // 0 and 1024 are accepted and replace a charge of 32; 1025, -1, trailing letters, an empty
    // value or none leave it at 32. A charge of 16 is not overridden.
    const struct {
        const char* value;
        uint32_t charged32;
    } cases[] = {{"1024", 1024}, {"0", 0}, {"1025", 32}, {"-1", 32},
                 {"8x", 32},     {"", 32}, {nullptr, 32}};
    for (const auto& c : cases) {
        if (c.value != nullptr)
            ::setenv("PLEXO_LOOP_CYCLES", c.value, 1);
        else
            ::unsetenv("PLEXO_LOOP_CYCLES");
        // The setting is read once and kept, so it has to be forgotten after each change of the
        // environment.
        veskar2::resetLoopCycleOverrideForTest();
        scheduler->charges.clear();
        EXPECT_FALSE(PS2Runtime::hostLoopTick(runtime.get(), 32));
        EXPECT_FALSE(PS2Runtime::hostLoopTick(runtime.get(), 16));
        EXPECT_EQ(scheduler->charges, (std::vector<uint32_t>{c.charged32, 16}))
            << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("PLEXO_LOOP_CYCLES");
    veskar2::resetLoopCycleOverrideForTest();
    // The tick passes on the scheduler's answer, so true asks the loop to leave.
    scheduler->leave = true;
    EXPECT_TRUE(PS2Runtime::hostLoopTick(runtime.get(), 32));
}

std::vector<int32_t> dispatched;
// Accepts number 32 alone; returning false for others sends the call on to the unknown-syscall
// hook.
bool knowsOnlyCreateThread(int32_t number, uint8_t*, R5900Context* ctx, PS2Runtime*) {
    dispatched.push_back(number);
    if (number != 32)
        return false;
    veskar2::setGprS32(*ctx, PS2_V0, 7);
    return true;
}
uint32_t unknownEncoded = 0xFFFF;
void reportUnknown(uint8_t*, R5900Context* ctx, PS2Runtime*, uint32_t encoded) {
    unknownEncoded = encoded;
    veskar2::setGprS32(*ctx, PS2_V0, 0);
}

TEST_F(RuntimeFixture, SyscallsGoThroughTheDispatchHook) {
    EXPECT_THROW(PS2Runtime::hostSyscall(runtime.get(), rdram, &ctx, 32),
                 veskar2::NotBuiltYetError);

    veskar2::setSyscallHooks({&knowsOnlyCreateThread, &reportUnknown, nullptr});
    dispatched.clear();
    // An encoded code of 0 takes the number from V1; a nonzero one, 32 in the next call, wins over
    // the 99 in V1.
    ctx.gpr[PS2_V1].u64[0] = 32;
    PS2Runtime::hostSyscall(runtime.get(), rdram, &ctx, 0);
    ctx.gpr[PS2_V1].u64[0] = 99;
    PS2Runtime::hostSyscall(runtime.get(), rdram, &ctx, 32);
    EXPECT_EQ(dispatched, (std::vector<int32_t>{32, 32}));
    EXPECT_EQ(ctx.gpr[PS2_V0].s64[0], 7);
    // Neither 126 nor the 99 still in V1 is accepted, so the call is reported.
    PS2Runtime::hostSyscall(runtime.get(), rdram, &ctx, 126);
    EXPECT_EQ(unknownEncoded, 126u);
    ctx.gpr[PS2_V1].s64[0] = -38;
    PS2Runtime::hostSyscall(runtime.get(), rdram, &ctx, 0);
    EXPECT_EQ(dispatched.back(), -38);
    EXPECT_EQ(unknownEncoded, 0u); // reported with the code as given

    ctx.inDelaySlot = 1;
    try {
        PS2Runtime::hostSyscall(runtime.get(), rdram, &ctx, 32);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Attempted to execute a syscall inside a branch delay slot! This breaks the "
                     "atomic basic block model and is structurally unsupported by the emulator.");
    }
    veskar2::setSyscallHooks({});
}

TEST_F(RuntimeFixture, BreakAndRaisedExceptionsVector) {
    ctx.pc = 0x100010;
    PS2Runtime::hostBreak(runtime.get(), rdram, &ctx);
    EXPECT_EQ((ctx.cop0Cause >> 2) & 0x1F, 9u);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    EXPECT_EQ(ctx.cop0Epc, 0x100010u);

    R5900Context refill;
    refill.pc = 0x100020;
    // Code 2, a TLB refill on a load, has its own vector at 0x80000000. The runtime pointer may be
    // null here.
    PS2Runtime::hostRaiseException(nullptr, &refill, 2);
    EXPECT_EQ(refill.pc, 0x80000000u);

    R5900Context delay;
    delay.cop0Status |= 1u << 22;
    delay.inDelaySlot = 1;
    delay.branchPc = 0x100030;
    delay.pc = 0x100034;
    // In a delay slot EPC holds the branch at 0x100030, not pc, and Cause bit 31 says so;
    // returning there runs the branch again. BEV, set above, selects the bootstrap vector.
    PS2Runtime::hostRaiseException(nullptr, &delay, 4);
    EXPECT_EQ(delay.pc, 0xBFC00200u);
    EXPECT_EQ(delay.cop0Epc, 0x100030u);
    EXPECT_EQ(delay.cop0Cause >> 31, 1u);
    EXPECT_EQ(delay.inDelaySlot, 0);
}

bool vu0Hooked = false;
uint32_t vu0HookStart = 0;
// Returning true takes the call over, so the micro program is not run; false leaves it to the
// interpreter.
bool vu0Hook(PS2Runtime*, R5900Context*, uint32_t start, uint32_t raw) {
    vu0HookStart = start;
    return vu0Hooked && raw != 0x999;
}

TEST_F(RuntimeFixture, Vu0MicroCallsOutOfRangeResetTheFlags) {
    ctx.vuStatus = 0xFFF;
    ctx.vuMac = 1;
    ctx.vuClip = 2;
    ctx.vpuStat = 0xFF06;
    ctx.vuQ = 3.0f;
    // 0xFF9 rounds down to 0xFF8, and 0xFF8 + 8 is exactly the 4096 bytes of micro memory.
    PS2Runtime::callVu0Micro(runtime.get(), rdram, &ctx, 0xFF9); // the last start that fits
    EXPECT_EQ(ctx.vuStatus, 0xFFF);
    // Here 0x1000 + 8 = 4104 is out of range: the flags are zeroed and Q and R go back to 1.0.
    PS2Runtime::callVu0Micro(runtime.get(), rdram, &ctx, 0x1000); // (A & ~7) + 8 > 4096
    EXPECT_EQ(ctx.vuStatus, 0);
    EXPECT_EQ(ctx.vuMac, 0u);
    EXPECT_EQ(ctx.vuClip, 0u);
    EXPECT_EQ(ctx.vpuStat, 0u);
    EXPECT_EQ(ctx.vuQ, 1.0f);
    EXPECT_EQ(ctx.vuR.f[3], 1.0f);
}

TEST_F(RuntimeFixture, Vu0MicroCallsKeepTheirRegistersInShape) {
    // VF0 and VI0 are constants, so wrong values put here must be gone after the call, while VF3
    // and VI4 keep theirs.
    ctx.vf[0].f[3] = 5.0f;
    ctx.vf[3].f[1] = 2.5f;
    ctx.vi[0] = 9;
    ctx.vi[4] = 0xFFFF;
    ctx.vuClip = 0xABCDEF;
    ctx.vuTpc = 0x40;
    ctx.vuR.u32[0] = 0x40123456;
    ctx.vpuStat = 0xFF06;
    ctx.vuCallCleared = 5;
    vuasm::place(
        runtime->memory().vu0Micro(), 0x10,
        {{vuasm::nopLower(), vuasm::nop() | vuasm::eBit}, {vuasm::nopLower(), vuasm::nop()}});
    PS2Runtime::callVu0Micro(runtime.get(), rdram, &ctx, 0x10);
    EXPECT_EQ(ctx.vf[0].f[3], 1.0f);
    EXPECT_EQ(ctx.vf[3].f[1], 2.5f);
    EXPECT_EQ(ctx.vi[0], 0);
    EXPECT_EQ(ctx.vi[4], 0xFFFF);
    EXPECT_EQ(ctx.vuClipCopy, 0xABCDEFu);
    EXPECT_EQ(ctx.vuTpcCopy, 0x20u); // after the E bit's delay slot
    for (uint32_t lane : ctx.vuR.u32)
        EXPECT_EQ(lane, 0x3F923456u); // the fraction under 1.0's exponent
    EXPECT_EQ(ctx.vpuStat, 0xFF00u);  // VU1's bits kept, no stop reported
    EXPECT_EQ(ctx.vuCallCleared, 0u);

    vu0Hooked = true;
    veskar2::setVu0CallHook(&vu0Hook);
    // A real run would copy vuClip here again, as it just did, so a 0 that stays shows that none
    // took place.
    ctx.vuClipCopy = 0;
    // 0x13 is rounded down to its pair at 0x10 before the hook sees it as start.
    PS2Runtime::callVu0Micro(runtime.get(), rdram, &ctx, 0x13);
    EXPECT_EQ(vu0HookStart, 0x10u);
    EXPECT_EQ(ctx.vuClipCopy, 0u); // the hook took it
    veskar2::setVu0CallHook(nullptr);
}

struct KickSeen {
    uint8_t path = 0;
    std::vector<uint8_t> bytes;
    uint64_t vuCycle = 0;
};
KickSeen kickSeen;
const veskar2::VuInterpreter* kickWatched = nullptr;
// Copies the packet so the test can compare it after the call, and reads the VU1 cycle at the
// moment of the kick. kickWatched must be set before this hook is installed.
void recordKick(uint64_t, uint8_t path, const uint8_t* packet, uint32_t bytes) {
    kickSeen = {path, std::vector<uint8_t>(packet, packet + bytes), kickWatched->cycle};
}

TEST_F(RuntimeFixture, AVif1StartedVu1ProgramKicksItsPacketOnPath1) {
    using namespace vuasm;
    // MPG of three pairs to 0, UNPACK V4-32 of a three-quadword GIF packet
    // (PACKED, NLOOP 2, NREG 1 A+D, EOP) to data quadword 0, then MSCAL 0.
    std::vector<uint32_t> vif = {0, 0x4Au << 24 | 3u << 16};
    const Pair pairs[] = {{xgkick(0), nop()}, {iaddiu(1, 0, 5), nop() | eBit}, {nopLower(), nop()}};
    for (const Pair& pair : pairs) {
        vif.push_back(pair.lower);
        vif.push_back(pair.upper);
    }
    vif.push_back(0x6Cu << 24 | 3u << 16);
    const uint32_t packet[12] = {2u | 1u << 15, 1u << 28, 0xE,  0, // tag
                                 0x11111111u,   0,        0x7F, 0, 0x22222222u, 0, 0x7F, 0};
    vif.insert(vif.end(), packet, packet + 12);
    // MSCAL comes last, since the program kicks data that the UNPACK before it has to have
    // written.
    vif.push_back(0x14u << 24);

    kickSeen = {};
    kickWatched = &runtime->vu1();
    veskar2::setGsHooks(veskar2::GsHooks{recordKick, nullptr, nullptr, 0, 1});
    const uint64_t before = runtime->vu1().cycle;
    runtime->memory().processVif1Data(reinterpret_cast<const uint8_t*>(vif.data()),
                                      static_cast<uint32_t>(vif.size() * 4));
    veskar2::setGsHooks(veskar2::GsHooks{});

    EXPECT_EQ(runtime->vu1().vi[1], 5);
    EXPECT_EQ(runtime->vu1().tpc, 24u);
    // XGKICK at 0, the E bit at 1, its delay slot at 2; the third quadword
    // is copied at the fifth cycle advance, where the program's drain ends.
    EXPECT_EQ(runtime->vu1().cycle - before, 5u);
    EXPECT_EQ(kickSeen.path, 1);
    EXPECT_EQ(kickSeen.vuCycle - before, 5u);
    ASSERT_EQ(kickSeen.bytes.size(), 48u);
    EXPECT_EQ(std::memcmp(kickSeen.bytes.data(), packet, 48), 0);
}

TEST_F(RuntimeFixture, AVif1StartedVu1ProgramDrawsASprite) {
    using namespace vuasm;
    // The packet: PACKED A+D register writes that set up context 1 over a
    // 64-pixel PSMCT32 frame at 0 and draw a flat sprite from (10, 10) to
    // (20, 20), in 12 quadwords.
    const std::pair<uint64_t, uint64_t> writes[] = {
        {0x4C, 1ull << 16},                // FRAME_1: FBP 0, FBW 1
        {0x40, 63ull << 16 | 63ull << 48}, // SCISSOR_1: 0-63 both ways
        {0x18, 0},                         // XYOFFSET_1
        {0x47, 1ull << 16 | 1ull << 17},   // TEST_1: Z test, always passes
        {0x4E, 64 | 1ull << 32},           // ZBUF_1: page 64, no Z writes
        {0x1A, 1},                         // PRMODECONT
        {0x00, 6},                         // PRIM: sprite
        {0x01, 0x80302010u},               // RGBAQ
        {0x05, (10u << 4) | (10u << 20)},  // XYZ2
        {0x05, (20u << 4) | (20u << 20)},  // XYZ2: kicks
    };
    // Taken from the table so that NLOOP, the number of A+D writes, follows it when writes are
    // added or removed.
    constexpr uint32_t count = sizeof writes / sizeof writes[0];
    std::vector<uint32_t> packet = {count | 1u << 15, 1u << 28, 0xE, 0};
    // An A+D write fills one quadword: the 64-bit value, low word first, then the register number
    // and a zero word.
    for (const auto& [reg, value] : writes) {
        packet.push_back(static_cast<uint32_t>(value));
        packet.push_back(static_cast<uint32_t>(value >> 32));
        packet.push_back(static_cast<uint32_t>(reg));
        packet.push_back(0);
    }
    // The tag and ten writes make 11 quadwords, so the transfer takes 2 * 11 - 1 = 21 cycles
    // below.
    const uint32_t quads = static_cast<uint32_t>(packet.size() / 4);

    // The leading zero word is a VIF NOP. It puts the MPG code in the second word, so that the
    // program data begins on an 8-byte boundary.
    std::vector<uint32_t> vif = {0, 0x4Au << 24 | 2u << 16};
    const Pair pairs[] = {{xgkick(0), nop() | eBit}, {nopLower(), nop()}};
    for (const Pair& pair : pairs) {
        vif.push_back(pair.lower);
        vif.push_back(pair.upper);
    }
    vif.push_back(0x6Cu << 24 | quads << 16);
    vif.insert(vif.end(), packet.begin(), packet.end());
    vif.push_back(0x14u << 24);
    const uint64_t before = runtime->vu1().cycle;
    runtime->memory().processVif1Data(reinterpret_cast<const uint8_t*>(vif.data()),
                                      static_cast<uint32_t>(vif.size() * 4));
    // n quadwords are handed on 2n - 1 cycle advances after the XGKICK.
    EXPECT_EQ(runtime->vu1().cycle - before, 2u * quads - 1);

    veskar2::GSRasterBackend* backend = runtime->gs().backend();
    ASSERT_NE(backend, nullptr);
    // Drawing may still be queued, so the backend has to finish before pixels are read.
    backend->sync();
    backend->waitIdle(4);
    // XYZ2 holds 4 fraction bits, so 10 << 4 is pixel 10. The sprite covers 10 to 19 in both
    // directions: its first edge is drawn, its last is not.
    EXPECT_EQ(backend->readPixel(0, 0, 1, 10, 10), 0x80302010u);
    EXPECT_EQ(backend->readPixel(0, 0, 1, 19, 15), 0x80302010u);
    EXPECT_EQ(backend->readPixel(0, 0, 1, 20, 20), 0u); // the far edge is not drawn
    EXPECT_EQ(backend->readPixel(0, 0, 1, 9, 10), 0u);
}

TEST_F(RuntimeFixture, Vu0MicroCallsRunTheProgramOnTheContextsRegisters) {
    using namespace vuasm;
    // MUL at 0; the ADD reads its result and issues at 4 with the E bit.
    place(runtime->memory().vu0Micro(), 0x40,
          {{nopLower(), mul(XYZW, 3, 1, 2)},
           {nopLower(), add(XYZW, 4, 3, 1) | eBit},
           {nopLower(), nop()}});
    const float a[4] = {1, 2, 3, 4}, b[4] = {10, 20, 30, 40};
    for (int lane = 0; lane < 4; ++lane) {
        ctx.vf[1].f[lane] = a[lane];
        ctx.vf[2].f[lane] = b[lane];
    }
    ctx.vuStatus = 0;
    const uint64_t cycleBefore = runtime->vu0().cycle;
    PS2Runtime::callVu0Micro(runtime.get(), rdram, &ctx, 0x40);
    // Lane 0: 1 * 10 = 10, then 10 + 1 = 11; lane 3: 4 * 40 = 160, then 164. The sum is right only
    // if the ADD sees the MUL's finished result.
    const float product[4] = {10, 40, 90, 160}, sum[4] = {11, 42, 93, 164};
    for (int lane = 0; lane < 4; ++lane) {
        EXPECT_EQ(ctx.vf[3].f[lane], product[lane]);
        EXPECT_EQ(ctx.vf[4].f[lane], sum[lane]);
    }
    EXPECT_EQ(ctx.vuTpc, 0x58u);
    EXPECT_EQ(ctx.vuMac, 0u);
    EXPECT_EQ(ctx.vuStatus, 0u);
    // The MUL's result takes 4 cycles, so the ADD issues at 4 and its own result is done at 8.
    EXPECT_EQ(runtime->vu0().cycle - cycleBefore, 8u); // the call starts from a reset
    EXPECT_EQ(runtime->vu0CallsCutOff(), 0u);
}

TEST_F(RuntimeFixture, AVu0CallCutOffByItsBudgetIsReportedAndCounted) {
    // Zero pairs never end: the call's 4096 cycles run out.
    testing::internal::CaptureStderr();
    PS2Runtime::callVu0Micro(runtime.get(), rdram, &ctx, 0x100);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runtime->vu0CallsCutOff(), 1u);
    EXPECT_TRUE(runtime->vu0().budgetEnded);
    // The call starts from a reset, so the count equals the budget itself.
    EXPECT_EQ(runtime->vu0().cycle, 4096u);
    // The cut-off count is shared by the whole process and the line is expected only for the first
    // five, so earlier tests may have used them up.
    if (veskar2::VuInterpreter::budgetCutOffs() <= 5) {
        EXPECT_NE(lines.find("[VU0] program cut off after its 4096-cycle budget (occurrence "),
                  std::string::npos)
            << lines;
    }
}

TEST_F(RuntimeFixture, SyscallVectorsMirrorIntoGuestMemory) {
    runtime->setSyscallVector(rdram, 64, 0x100400);
    uint32_t address = 0;
    EXPECT_TRUE(runtime->findSyscallVector(64, address));
    EXPECT_EQ(address, 0x100400u);
    // The table is indexed by signed number from 0x11F80: 64 lands at 0x12080 and -20, in the next
    // lines, at 0x11F30.
    EXPECT_EQ(rdramWord(0x11F80 + 4 * 64), 0x100400u);
    runtime->setSyscallVector(rdram, -20, 0x100500);
    EXPECT_EQ(rdramWord(0x11F80 - 80), 0x100500u);
    runtime->setSyscallVector(rdram, 200000, 0x100600); // no guest word for it
    EXPECT_TRUE(runtime->findSyscallVector(200000, address));

    // A zero address removes the entry and clears its guest word.
    runtime->setSyscallVector(rdram, -20, 0);
    EXPECT_FALSE(runtime->findSyscallVector(-20, address));
    EXPECT_EQ(rdramWord(0x11F80 - 80), 0u);

    // A run start clears stale words and writes the table's address.
    setRdramWord(0x11F80 + 4 * 64, 0xDEAD);
    runtime->refreshSyscallVectors(rdram);
    EXPECT_EQ(rdramWord(0x11F80 + 4 * 64), 0x100400u);
    // The high and low halves together give 0x80011F80, the KSEG0 address of the table at 0x11F80.
    EXPECT_EQ(rdramWord(0x2F0), 0x8001u);
    EXPECT_EQ(rdramWord(0x2F8), 0x1F80u);
}

TEST_F(RuntimeFixture, IopBridgeStampsTheTokenAndServesKnownModules) {
    plexo::iop::IopRpcRequest request;
    plexo::iop::IopRpcReply result;
    runtime->iopCallRpc(result, rdram, &ctx, request);
    // The call writes a token into the caller's request, even though no module takes it.
    EXPECT_NE(request.callToken, 0u);
    EXPECT_FALSE(result.handled) << "no module serves SID 0";
    plexo::iop::IrxLoadResult module;
    EXPECT_EQ(runtime->iopLoadModule(module, "rom0:LIBSD", nullptr, 0).moduleId, 0x40000000);
    EXPECT_EQ(runtime->iopModuleIdAt(0xA0010000u), -1);
    EXPECT_TRUE(runtime->iopRangeValid(0, 16));
    const uint64_t before = veskar2::eeCyclesGivenToIop();
    runtime->iopAdvanceCycles(2048);
    EXPECT_EQ(veskar2::eeCyclesGivenToIop(), before + 2048);
}

// ---- Boot ELF -------------------------------------------------------------------

class LoadElf : public RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        folder =
            vxtest::scratchBase() / ("vx_load_elf_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
        veskar2::clearGameOverridesForTest();
    }
    void TearDown() override {
        veskar2::clearGameOverridesForTest();
        fs::remove_all(folder);
        RuntimeFixture::TearDown();
    }

    // Writes a one-segment ELF with 16 bytes of file data; memsz beyond 16 asks the loader for
    // zeroed memory without making the file bigger.
    std::string writeElf(uint32_t vaddr, uint32_t memsz, const char* name = "SLUS_297.13") {
        core_test::ElfBuilder b;
        b.entry = vaddr;
        b.payload.assign(16, 0x24);
        b.segments.push_back({1, 0, vaddr, 16, memsz, 5});
        b.segments[0].offset = b.payloadOffset();
        const fs::path p = folder / name;
        core_test::writeFile(p, b.bytes());
        return p.string();
    }

    // Both captures end before the result is returned, so a failed ASSERT in a test cannot leave
    // one open.
    bool load(const std::string& path) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ok = runtime->loadELF(path);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return ok;
    }

    fs::path folder;
    std::string out, err;
};

TEST_F(LoadElf, PlacesTheHeapAndTheCallbackStacksAboveTheImage) {
    ASSERT_TRUE(load(writeElf(0x100000, 0x2F0000 - 0x100000))) << err;
    // The image ends at 0x2F0000; the heap begins one 0x1000 step above it.
    EXPECT_EQ(runtime->guestHeapStart(), 0x2F1000u);
    EXPECT_EQ(runtime->guestHeap().callbackArea().floor, 0x1F80000u);
    EXPECT_EQ(runtime->mainContext().pc, 0x100000u);
    EXPECT_EQ(runtime->bootRecord().pc, 0x100000u);
    // The region spans the 16 bytes from the file, not the whole of memsz.
    EXPECT_NE(out.find("Registered code region: 100000 - 100010\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ELF file loaded successfully. Entry point: 0x100000\n"), std::string::npos)
        << out;
    EXPECT_TRUE(runtime->memory().isCodeAddress(0x100008));
    EXPECT_EQ(veskar2::getRuntimePaths().elfDirectory, folder);
    EXPECT_EQ(veskar2::getRuntimePaths().memoryCardRoot, folder / "mc0");
}

// The segment lines are SDK call traces: there only when those are on.
TEST_F(LoadElf, SegmentLinesComeWithTheSdkCallTraces) {
    const std::string path = writeElf(0x100000, 0x100);
    for (const bool on : {false, true}) {
        const veskar2::SdkCallTracesScope traces(on);
        ASSERT_TRUE(load(path)) << err;
        EXPECT_EQ(out.find("Loading segment: 0x100000 - 0x100100 (filesz: 0x10, memsz: 0x100)\n") !=
                      std::string::npos,
                  on)
            << out;
    }
}

TEST_F(LoadElf, AnImageUpToTheTopLeavesNoHeapAndNoCallbackStacks) {
    ASSERT_TRUE(load(writeElf(0x100000, 0x1FFF000 - 0x100000))) << err;
    // The image ends at 0x1FFF000, so the start is held at 0x1F00000 rather than one step above
    // the image, and malloc has nothing to give.
    EXPECT_EQ(runtime->guestHeapStart(), 0x1F00000u);
    EXPECT_EQ(runtime->guestMalloc(16), 0u);
    // The floor at the very top of the 32 MB makes the callback area empty, so allocations return
    // 0.
    EXPECT_EQ(runtime->guestHeap().callbackArea().floor, 0x2000000u);
    EXPECT_EQ(runtime->allocCallbackStack(0x100), 0u);
}

TEST_F(LoadElf, ScratchpadSegmentsLeaveTheHeapAlone) {
    ASSERT_TRUE(load(writeElf(0x70000000, 0x100))) << err;
    // A scratchpad segment does not count as the image's end; the heap begins 0x1000 above the
    // default 0x100000.
    EXPECT_EQ(runtime->guestHeapStart(), 0x101000u);
    EXPECT_EQ(runtime->memory().scratchpad()[0], 0x24);
}

std::vector<std::string> appliedFor;
// Records pc at the moment of the call, which shows that the entry point is already set: 0x100000
// is 1048576.
void applyRecord(PS2Runtime* runtime) {
    appliedFor.push_back(std::to_string(runtime->mainContext().pc));
}

TEST_F(LoadElf, AppliesMatchingOverridesWithTheFileCrc) {
    const std::string path = writeElf(0x100000, 0x100);
    uint32_t crc = 0;
    ASSERT_TRUE(veskar2::crc32File(path, crc));
    veskar2::registerGameOverride(
        {"Veskar II (SLUS-29713)", "slus_297.13", 0x100000, crc, &applyRecord});
    // Same name and entry, but a CRC one bit off, so this one must not run; the name itself is
    // matched without regard to case.
    veskar2::registerGameOverride({"other", "SLUS_297.13", 0x100000, crc ^ 1, &applyRecord});
    appliedFor.clear();
    ASSERT_TRUE(load(path)) << err;
    EXPECT_EQ(appliedFor, (std::vector<std::string>{"1048576"}));
    EXPECT_NE(out.find("[game_overrides] applying 'Veskar II (SLUS-29713)'\n"
                       "[game_overrides] applied 1 matching override(s).\n"
                       "ELF file loaded successfully."),
              std::string::npos)
        << out;
}

TEST_F(LoadElf, HostileFileIsRefusedAndKeepsTheEntry) {
    core_test::ElfBuilder b;
    b.entry = 0x100000;
    b.payload.assign(16, 0);
    b.segments.push_back({1, 0, 0x100000, 16, 16, 5});
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which would pass for an offset inside the file,
    // so the bounds check must not rely on a 32-bit sum.
    b.segments.push_back({1, 0xFFFFFFF0u, 0x100100, 0x20, 0x20, 5});
    b.segments[0].offset = b.payloadOffset();
    const fs::path p = folder / "hostile.elf";
    core_test::writeFile(p, b.bytes());
    EXPECT_FALSE(load(p.string()));
    EXPECT_EQ(err, "ELF segment 1 exceeds file bounds.\n");
    // The entry point stays in place even though the load was refused.
    EXPECT_EQ(runtime->mainContext().pc, 0x100000u);
}

} // namespace
