/*
 * Tests how a guest branch finds and runs a host function, and how the caller learns whether it
 * may go on. A test puts a small callee into freeSlot, branches there and looks at the answer and
 * at ctx.pc: true means the call came back in line with pc at the return address, false means the
 * caller must return and leave pc to the dispatcher. Some callees take their orders from globals,
 * which the test sets before it branches. The later tests cover lookups and the reports for
 * targets that have no function.
 */
#include "runtime_fixture.h"
#include "temp_folder.h"

#include "boot_program_symbols.h"
#include "runtime/core/branch_trace.h"

#include "abi/host_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using core_test::RuntimeFixture;

// Host functions placed into the resident table's free slots.
constexpr uint32_t freeSlot = 0x100800;
// The pc calleeSetsPc leaves behind. The call's return address counts as a return; 0 or another
// address makes the call answer false.
uint32_t calleePcAfter = 0;

// pc stays at the call's target, where hostBranch has put it. For a plain host handler this counts
// as having returned, and the service moves pc to the return address itself.
void calleeLeavesPc(uint8_t*, R5900Context*, PS2Runtime*) {}
void calleeSetsPc(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    ctx->pc = calleePcAfter;
}
void calleeStops(uint8_t*, R5900Context*, PS2Runtime* runtime) {
    runtime->requestStop();
}

// Translated callees at freeSlot that the scheduler cuts off where pc
// names their own entry again: at the loop edge back to their first
// instruction, and at a call of themselves.
core_test::RecordingScheduler* cuttingScheduler = nullptr;
// Setting leave makes the tick answer true, so the callee puts its own entry into pc and goes
// back. That pc looks the same as one a host handler left alone, though this callee is not done.
void calleeCutAtItsLoopEdge(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
    cuttingScheduler->leave = true;
    if (PS2Runtime::hostLoopTick(runtime, 32)) {
        ctx->pc = freeSlot;
        return;
    }
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}
// Reaches the same pc through a nested call: with leave set, hostBranch answers false and pc is
// its target, which is this callee's own entry. The call stands for a jal at freeSlot + 8 that
// returns to freeSlot + 0x10.
void calleeCutAtItsOwnCall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    cuttingScheduler->leave = true;
    ctx->gpr[PS2_RA].u64[0] = freeSlot + 0x10;
    if (!PS2Runtime::hostBranch(runtime, rdram, ctx, freeSlot, freeSlot + 8, freeSlot + 0x10,
                                PS2_BRANCH_DIRECT_CALL, "jal"))
        return;
    ctx->pc = ctx->gpr[PS2_RA].u32[0];
}

// A callee that calls itself until `nestLimit` levels, returning in line
// through each level; the deepest level reached on the host stack is kept.
uint32_t nestLevel = 0, deepestLevel = 0, nestLimit = 0;
bool throwAtLimit = false;
// Calls freeSlot again until nestLimit, where it throws or returns through ra. With a limit of 3,
// level 3 returns, level 2 gets true and sets pc to the ra it was entered with, then level 1 does
// the same.
void calleeNests(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    ++nestLevel;
    deepestLevel = std::max(deepestLevel, nestLevel);
    struct Leave {
        ~Leave() { --nestLevel; }
    } leave;
    if (nestLevel == nestLimit) {
        if (throwAtLimit)
            throw std::runtime_error("transfer");
        ctx->pc = ctx->gpr[PS2_RA].u32[0];
        return;
    }
    // The inner call needs ra for itself, so the value this level was entered with is kept in a
    // host local.
    const uint32_t back = ctx->gpr[PS2_RA].u32[0];
    ctx->gpr[PS2_RA].u64[0] = freeSlot + 0x10;
    // On false, pc already names where the guest goes on. This level returns without touching it,
    // and the levels above do the same.
    if (!PS2Runtime::hostBranch(runtime, rdram, ctx, freeSlot, freeSlot + 8, freeSlot + 0x10,
                                PS2_BRANCH_DIRECT_CALL, "jal"))
        return;
    ctx->pc = back;
}

class Dispatch : public RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        ASSERT_TRUE(core_test::registerBootCodeSet());
        veskar2::clearBranchTrace();
    }
    void TearDown() override {
        runtime->installOverride(freeSlot, nullptr);
        RuntimeFixture::TearDown();
    }

    // Acts as a branch at 0x100100 whose default return address lies two instructions on, past the
    // delay slot. The op text stays "jal" whatever the kind, so a report can read kind=Return
    // op=jal.
    bool branch(uint32_t target, int32_t kind, uint32_t returnAddress = 0x100108) {
        return PS2Runtime::hostBranch(runtime.get(), rdram, &ctx, target, 0x100100, returnAddress,
                                      kind, "jal");
    }
};

TEST_F(Dispatch, RunsTheBootProgramThroughItsCodeSet) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(runtime->loadELF(VX_BOOT_ELF));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(runtime->mainContext().pc, GUEST__START);
    EXPECT_EQ(rdramWord(GUEST_TABLE), 0x11111111u);
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(rdramWord(GUEST_COUNTER + 4 * i), 0u) << i; // the .bss tail

    ctx.pc = GUEST__START;
    testing::internal::CaptureStderr();
    runtime->lookupFunction(GUEST__START)(rdram, &ctx, runtime.get());
    const std::string err = testing::internal::GetCapturedStderr();

    // Direct and indirect calls and their returns came back in line.
    EXPECT_EQ(rdramWord(GUEST_COUNTER), 0x11111113u);
    EXPECT_EQ(rdramWord(GUEST_COUNTER + 4), 0x11111114u);
    // The call into code the translator did not cover stopped the program.
    EXPECT_EQ(rdramWord(GUEST_COUNTER + 8), 0u);
    EXPECT_EQ(ctx.pc, GUEST_UNRECOMPILED);
    EXPECT_EQ(runtime->missingTargetCount(), 1u);
    char expected[160];
    // The source lies 8 bytes into callsUnrecompiled, the address of the jal and not of the
    // function.
    std::snprintf(expected, sizeof expected,
                  "[guest-branch:missing-target] kind=DirectCall op=jal source=0x%x target=0x%x ",
                  GUEST_CALLSUNRECOMPILED + 8, GUEST_UNRECOMPILED);
    EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
    EXPECT_NE(err.find(" codeRegion=yes policy=1 trace=0x"), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // callThrough's frame came and went through the memory services;
    // callsUnrecompiled never got to pop its own.
    EXPECT_EQ(ctx.gpr[PS2_SP].u32[0], 0x1FFFF00u - 32);
    // Every branch charged the scheduler 8 cycles.
    ASSERT_FALSE(scheduler->charges.empty());
    for (uint32_t c : scheduler->charges)
        EXPECT_EQ(c, 8u);
}

// Takes one slot through the outcomes of a call. A pc left alone or set to the return address
// gives true; another address or 0 gives false and stays in pc; a stop request gives false too.
TEST_F(Dispatch, CallResultsFollowTheCallee) {
    ASSERT_TRUE(runtime->installOverride(freeSlot, &calleeLeavesPc));
    EXPECT_TRUE(branch(freeSlot, PS2_BRANCH_DIRECT_CALL));
    EXPECT_EQ(ctx.pc, 0x100108u);

    ASSERT_TRUE(runtime->replaceFunction(freeSlot, &calleeSetsPc));
    calleePcAfter = 0x100400;
    EXPECT_FALSE(branch(freeSlot, PS2_BRANCH_INDIRECT_CALL));
    EXPECT_EQ(ctx.pc, 0x100400u);
    calleePcAfter = 0x100108;
    EXPECT_TRUE(branch(freeSlot, PS2_BRANCH_INDIRECT_CALL));
    calleePcAfter = 0;
    EXPECT_FALSE(branch(freeSlot, PS2_BRANCH_DIRECT_CALL));
    EXPECT_EQ(ctx.pc, 0u);

    runtime->installOverride(freeSlot, &calleeStops);
    EXPECT_FALSE(branch(freeSlot, PS2_BRANCH_DIRECT_CALL));
    EXPECT_TRUE(runtime->stopRequested());
}

// Recompiled code makes a call's hit path itself; below the horizon its
// answers, pc and stop handling are the service's for every kind of callee,
// and an override installed in between is what it calls.
TEST_F(Dispatch, CallsMadeInLineAnswerAsTheService) {
    Ps2LoopClock* clock = ps2LoopClockOf(runtime.get());
    const struct {
        const char* what;
        HostHandler callee;
        uint32_t pcAfter;
        bool inLine;
        uint32_t pc;
    } cases[] = {
        {"leaves pc", &calleeLeavesPc, 0, true, 0x100108},
        {"returns", &calleeSetsPc, 0x100108, true, 0x100108},
        {"goes elsewhere", &calleeSetsPc, 0x100400, false, 0x100400},
        {"ends the invocation", &calleeSetsPc, 0, false, 0},
        {"requests a stop", &calleeStops, 0, false, freeSlot},
    };
    for (const auto& c : cases) {
        for (bool inLineRoad : {false, true}) {
            ASSERT_TRUE(runtime->installOverride(freeSlot, c.callee)) << c.what;
            calleePcAfter = c.pcAfter;
            runtime->clearStop();
            // The largest value keeps the clock below the horizon, so ps2CallGuest takes its own
            // hit path. With a horizon of 0, as after the loop, no cycle count is below it.
            clock->horizon = ~uint64_t{0};
            const uint64_t before = clock->cycle;
            ctx.gpr[PS2_RA].u64[0] = 0x100108;
            const bool answer =
                inLineRoad ? ps2CallGuest(&veskar2::hostApi, runtime.get(), rdram, &ctx, freeSlot,
                                          0x100100, 0x100108, PS2_BRANCH_DIRECT_CALL)
                           : branch(freeSlot, PS2_BRANCH_DIRECT_CALL);
            EXPECT_EQ(answer, c.inLine) << c.what << (inLineRoad ? " in line" : "");
            EXPECT_EQ(ctx.pc, c.pc) << c.what << (inLineRoad ? " in line" : "");
            // Both roads must cost the same 8 cycles and bring the nesting depth back to 0, also
            // when the callee did not return; otherwise guest time would depend on the road taken.
            EXPECT_EQ(clock->cycle - before, 8u) << c.what;
            EXPECT_EQ(ps2CallStateOf(runtime.get())->depth, 0u) << c.what;
        }
    }
    runtime->clearStop();
    // At the horizon the service decides (and its scheduler is charged).
    clock->horizon = 0;
    ASSERT_TRUE(runtime->installOverride(freeSlot, &calleeLeavesPc));
    scheduler->charges.clear();
    EXPECT_TRUE(ps2CallGuest(&veskar2::hostApi, runtime.get(), rdram, &ctx, freeSlot, 0x100100,
                             0x100108, PS2_BRANCH_DIRECT_CALL));
    EXPECT_EQ(scheduler->charges, std::vector<uint32_t>{8u});
}

// A jump or return answers false with pc at its target even where a function exists. The callee
// would have set pc to 0xDEAD, so finding freeSlot there shows that it did not run. A target
// without a function is reported at the branch.
TEST_F(Dispatch, JumpsAndReturnsAreLeftToTheDispatcher) {
    ASSERT_TRUE(runtime->installOverride(freeSlot, &calleeSetsPc));
    calleePcAfter = 0xDEAD;
    for (int32_t kind : {PS2_BRANCH_DIRECT_JUMP, PS2_BRANCH_INDIRECT_JUMP, PS2_BRANCH_RETURN}) {
        EXPECT_FALSE(branch(freeSlot, kind)) << kind;
        EXPECT_EQ(ctx.pc, freeSlot) << kind; // not followed
    }
    EXPECT_EQ(runtime->missingTargetCount(), 0u);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(branch(0x100900, PS2_BRANCH_RETURN));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kind=Return op=jal"), std::string::npos);
    EXPECT_EQ(ctx.pc, 0x100900u);
}

// With leave set, the branch is cut off before the callee runs. pc must be the target by then, as
// this is where the dispatcher goes on. The callee requests a stop so that a run of it would show.
TEST_F(Dispatch, SchedulerCanTakeTheProcessorBack) {
    ASSERT_TRUE(runtime->installOverride(freeSlot, &calleeStops));
    scheduler->leave = true;
    EXPECT_FALSE(branch(freeSlot, PS2_BRANCH_DIRECT_CALL));
    EXPECT_EQ(ctx.pc, freeSlot);
    EXPECT_FALSE(runtime->stopRequested()); // the callee never ran
}

// After both callees pc equals the call's target, just as after a handler that did not move it.
// Taking that for a return would skip the rest of the callee, so the service has to tell the two
// apart.
TEST_F(Dispatch, CalleeCutOffAtItsOwnEntryMakesTheCallerLeave) {
    cuttingScheduler = scheduler;
    for (HostHandler callee : {&calleeCutAtItsLoopEdge, &calleeCutAtItsOwnCall}) {
        ASSERT_TRUE(runtime->installOverride(freeSlot, callee));
        // The outer branch asks the scheduler too, so leave must be false here for the callee to
        // be entered at all; the callee then sets it.
        scheduler->leave = false;
        ctx.gpr[PS2_RA].u64[0] = 0x100108;
        // Not returned: the dispatcher must resume the callee at its entry.
        EXPECT_FALSE(branch(freeSlot, PS2_BRANCH_DIRECT_CALL));
        EXPECT_EQ(ctx.pc, freeSlot);
    }
    // A host handler, which leaves pc alone, still comes back in line, also
    // right after a translated callee left.
    ASSERT_TRUE(runtime->installOverride(freeSlot, &calleeLeavesPc));
    scheduler->leave = false;
    EXPECT_TRUE(branch(freeSlot, PS2_BRANCH_DIRECT_CALL));
    EXPECT_EQ(ctx.pc, 0x100108u);
}

// The rows depend on their order. With a limit of bound + 1, level bound makes the call that is
// refused; it gets false, the levels above return on that, and deepestLevel stays at bound. After
// the throw at level 40 comes another full run to bound, which would be refused early if the
// unwound levels still counted.
TEST_F(Dispatch, HostNestingOfGuestCallsIsBounded) {
    ASSERT_TRUE(runtime->installOverride(freeSlot, &calleeNests));
    constexpr uint32_t bound = PS2Runtime::maxNestedGuestCalls;
    struct Case {
        uint32_t limit;
        bool throws;
        bool inLine;    // the outermost call came back in line
        uint32_t depth; // the deepest level nested on the host stack
    } const cases[] = {
        {bound, false, true, bound},
        {bound + 1, false, false, bound},
        {100000, false, false, bound},
        // A transfer out of the deepest level unwinds the count with it.
        {40, true, false, 40},
        {bound, false, true, bound},
    };
    for (const Case& c : cases) {
        nestLevel = deepestLevel = 0;
        nestLimit = c.limit;
        throwAtLimit = c.throws;
        ctx.gpr[PS2_RA].u64[0] = 0x100108;
        bool inLine = false;
        try {
            inLine = branch(freeSlot, PS2_BRANCH_DIRECT_CALL);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(inLine, c.inLine) << c.limit;
        EXPECT_EQ(deepestLevel, c.depth) << c.limit;
        if (!c.inLine && !c.throws) {
            // The call past the bound is left to the dispatcher, at its
            // target, with its return address in ra.
            EXPECT_EQ(ctx.pc, freeSlot) << c.limit;
            EXPECT_EQ(ctx.gpr[PS2_RA].u32[0], freeSlot + 0x10) << c.limit;
        }
    }
    throwAtLimit = false;
}

// The table runs from 0x100000 up to, but not including, 0x101000. 0x100802 lies inside that range
// but is not a multiple of 4, and it is refused with the same line as an address past the end.
TEST_F(Dispatch, TableTestsAndPatchesOutsideTheTable) {
    EXPECT_TRUE(runtime->hasFunction(GUEST_ADD));
    EXPECT_FALSE(runtime->hasFunction(0x100002));
    EXPECT_FALSE(runtime->hasFunction(GUEST_UNRECOMPILED));
    EXPECT_FALSE(runtime->hasFunction(0x101000));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(runtime->installOverride(0x101000, &calleeLeavesPc));
    EXPECT_FALSE(runtime->replaceFunction(0x100802, &calleeLeavesPc));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[function-table] cannot replace guest PC 0x101000: outside generated dense table "
              "[0x100000, 0x101000)\n"
              "[function-table] cannot replace guest PC 0x100802: outside generated dense table "
              "[0x100000, 0x101000)\n");
}

HostHandler fallback(uint32_t pc, uint8_t*, void* user) {
    return pc == 0x200000 ? reinterpret_cast<HostHandler>(user) : nullptr;
}

// hasFunction, lookupFunction and a direct call must all ask the fallback for an address past the
// table. The lookup is set without naming a runtime, so the test takes it out again for those that
// follow.
TEST_F(Dispatch, FallbackLookupServesAddressesOutsideTheTable) {
    veskar2::setFallbackLookup(&fallback, reinterpret_cast<void*>(&calleeLeavesPc));
    EXPECT_TRUE(runtime->hasFunction(0x200000));
    EXPECT_EQ(runtime->lookupFunction(0x200000), &calleeLeavesPc);
    EXPECT_TRUE(branch(0x200000, PS2_BRANCH_DIRECT_CALL));
    veskar2::setFallbackLookup(nullptr, nullptr);
    EXPECT_FALSE(runtime->hasFunction(0x200000));
}

// On a miss the lookup writes its error line and still returns a callable function. Both lookups
// enter the trace, the missing one before the line is written. Calling the handler then writes the
// missing-target line, with its target taken from ctx.pc.
TEST_F(Dispatch, LookupOfAMissingPcHandsOutTheReportingHandler) {
    runtime->lookupFunction(0x100000);
    testing::internal::CaptureStderr();
    const HostHandler fn = runtime->lookupFunction(0x100900);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: No exact recompiled function for guest PC 0x100900 tableBase=0x100000 "
              "tableEnd=0x101000 codeRegion=no trace=0x100000 -> 0x100900\n");
    ASSERT_EQ(fn, &veskar2::defaultDispatchHandler);
    ctx.pc = 0x100900;
    testing::internal::CaptureStderr();
    fn(rdram, &ctx, runtime.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[guest-branch:missing-target] kind=IndirectJump op=dispatch source=0x0 "
                        "target=0x100900 ",
                        0),
              0u)
        << err;
}

// a0 points 8 bytes before the end of RDRAM at 0x2000000. Its first two words are read, the next
// two lie outside and show as 0x0, and a0Readable is "no" because not all 16 bytes fit. The trace
// stays empty, since reporting a target does not record it.
TEST_F(Dispatch, MissingTargetLineReadsGuestWordsWithinRdram) {
    ctx.gpr[PS2_A0].u64[0] = 0x1FFFFF8;
    setRdramWord(0x1FFFFF8, 0xAAAA);
    setRdramWord(0x1FFFFFC, 0xBBBB);
    ctx.gpr[PS2_S0].u64[0] = 0x1000;
    setRdramWord(0x1000, 1);
    setRdramWord(0x1004, 0x2000); // s0[4]: the record
    setRdramWord(0x2000, 0x77);
    testing::internal::CaptureStderr();
    runtime->reportMissingTarget(rdram, &ctx, 0x123450, 0x100010, 7, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* part :
         {"kind=Unknown op=<unknown> source=0x100010 target=0x123450 ", " a0=0x1fffff8 ",
          " a0Readable=no a0[0]=0xaaaa a0[4]=0xbbbb a0[8]=0x0 a0[c]=0x0 ",
          " s0Readable=yes s0[0]=0x1 s0[4]=0x2000 s0[8]=0x0 s0[c]=0x0 ",
          " recordReadable=yes record[0]=0x77 ", " vtableReadable=no vtbl[0]=0x0 ",
          " codeRegion=no policy=1 trace=(empty)\n"})
        EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;
    EXPECT_EQ(ctx.pc, 0x123450u);
}

// The limit holds for the lines alone: after 17 reports there are 16 lines, while the count goes
// on to 17.
TEST_F(Dispatch, OnlyTheFirstSixteenReportsWriteALine) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 17; ++i)
        runtime->reportMissingTarget(rdram, &ctx, 0x300000 + 4 * i, 0, 0, "j");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 16);
    EXPECT_EQ(runtime->missingTargetCount(), 17u);
}

// Two reports are made, but the registers and the dump come once, so 3 line ends are 2 reports
// plus 1 dump line. r5 holds more than 32 bits to show that registers are not cut to a word. The
// file holds all of RDRAM, 0x2000000 bytes.
TEST_F(Dispatch, FirstReportDumpsRdramWhenAsked) {
    const std::filesystem::path file =
        vxtest::scratchBase() / ("vx_missing_dump_" + std::to_string(::getpid()) + ".bin");
    ::setenv("PLEXO_MISSING_TARGET_DUMP", file.c_str(), 1);
    ctx.gpr[5].u64[0] = 0x123456789ull;
    testing::internal::CaptureStderr();
    runtime->reportMissingTarget(rdram, &ctx, 0x300000, 0, 0, "j");
    runtime->reportMissingTarget(rdram, &ctx, 0x300004, 0, 0, "j");
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("PLEXO_MISSING_TARGET_DUMP");
    EXPECT_NE(err.find("[guest-branch:missing-target] gprs r0=0x0 r1=0x0 r2=0x0 r3=0x0 r4=0x0 "
                       "r5=0x123456789 "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" ram_dump=" + file.string() + " written\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3); // one dump, two report lines
    EXPECT_EQ(std::filesystem::file_size(file), 0x2000000u);
    std::filesystem::remove(file);
}

TEST_F(Dispatch, DumpThatCannotBeWrittenSaysFailed) {
    ::setenv("PLEXO_MISSING_TARGET_DUMP", "/nonexistent-folder/dump.bin", 1);
    testing::internal::CaptureStderr();
    runtime->reportMissingTarget(rdram, &ctx, 0x300000, 0, 0, "j");
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("PLEXO_MISSING_TARGET_DUMP");
    EXPECT_NE(err.find(" ram_dump=/nonexistent-folder/dump.bin FAILED\n"), std::string::npos)
        << err;
}

} // namespace
