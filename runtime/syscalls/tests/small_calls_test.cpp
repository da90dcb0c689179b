/*
 * Runs the small system-call handlers directly against a fake host and checks v0, guest memory,
 * the scratchpad, GS registers and log text. The fixture's helper builds a fresh context for a
 * call, runs the handler and keeps the context so that a test can look at further registers. The
 * OSD configuration and other kernel state outlive a single call: a test can set a value with one
 * handler and read it with another, and the fixture resets that state before and after each test.
 */
#include "fake_host.h"

#include "runtime/core/sdk_traces.h"
#include "runtime/syscalls/syscalls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using namespace ps2_syscalls;
using veskar2::GsKernelRegister;
using veskar2::testing::callContext;
using veskar2::testing::FakeHost;
using veskar2::testing::v0;

class SmallCalls : public ::testing::Test {
protected:
    void SetUp() override { resetKernelStateForTest(); }
    void TearDown() override {
        resetKernelStateForTest();
        // The time zone belongs to the whole process, so it is removed and read again before other
        // tests run.
        unsetenv("TZ");
        tzset();
    }
    static void setZone(const char* zone) {
        setenv("TZ", zone, 1);
        // A changed TZ only takes effect for certain once tzset has read it.
        tzset();
    }
    // Replaces the fixture's context on every call, so no register carries over from one call to
    // the next; the last one stays available in ctx.
    int64_t call(HostHandler handler, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
        ctx = callContext(a0, a1, a2);
        handler(host.rdram(), &ctx, host.runtime());
        return v0(ctx);
    }
    FakeHost host;
    R5900Context ctx;
};

TEST_F(SmallCalls, OsdDefaultsCarryTheHostTimeZone) {
    struct Case {
        const char* zone;
        int32_t minutes;
    } cases[] = {{"CET-1", 60}, {"EST5", -300}, {"UTC0", 0}};
    // POSIX zone strings count hours west of Greenwich, so CET-1 is 60 minutes ahead and EST5 is
    // 300 behind. The state is reset for each case so that the defaults are worked out again.
    for (const Case& c : cases) {
        resetKernelStateForTest();
        setZone(c.zone);
        ASSERT_EQ(call(GetOsdConfigParam, 0x1000), 0);
        // The offset is an 11-bit two's complement number from bit 21 up. For EST5, -300 & 0x7FF =
        // 0x6D4, which makes the whole word 0xDA812011.
        EXPECT_EQ(host.word(0x1000),
                  0x00012011u | ((static_cast<uint32_t>(c.minutes) & 0x7FF) << 21))
            << c.zone;
    }
}

TEST_F(SmallCalls, SetOsdConfigParamSanitises) {
    host.setWord(0x1000, 0x0000E006);
    ASSERT_EQ(call(SetOsdConfigParam, 0x1000), 0);
    ASSERT_EQ(call(GetOsdConfigParam, 0x1004), 0);
    // 0xE006 has 7 in bits 13 to 15 and also bits 1 and 2 set. The field comes back as 1 and the
    // two low bits are dropped, leaving 0x2000.
    EXPECT_EQ(host.word(0x1004), 0x00002000u);
    ASSERT_EQ(call(GetOsdConfigParam2, 0x1008, 4), 0);
    EXPECT_EQ(host.rdram()[0x100A], 1) << "version byte";
}

TEST_F(SmallCalls, GetOsdConfigParam2WritesAtMostFourBytes) {
    // Size 2 replaces only the two low bytes, 9 is cut to 4, and 0 writes nothing. The word at
    // 0x2004 must survive in each case.
    struct Case {
        uint32_t size;
        uint32_t expected;
    } cases[] = {{2, 0xAAAA0000u}, {9, 0x01010000u}, {0, 0xAAAAAAAAu}};
    for (const Case& c : cases) {
        host.setWord(0x2000, 0xAAAAAAAAu);
        host.setWord(0x2004, 0xAAAAAAAAu);
        ASSERT_EQ(call(GetOsdConfigParam2, 0x2000, c.size), 0);
        EXPECT_EQ(host.word(0x2000), c.expected) << c.size;
        EXPECT_EQ(host.word(0x2004), 0xAAAAAAAAu) << c.size;
    }
}

TEST_F(SmallCalls, SetOsdConfigParam2RebuildsBothWords) {
    setZone("UTC0");
    // In little-endian order these bytes are the word 0x0205F000.
    const uint8_t bytes[] = {0x00, 0xF0, 0x05, 0x02};
    std::memcpy(host.rdram() + 0x3000, bytes, 4);
    ASSERT_EQ(call(SetOsdConfigParam2, 0x3000, 4), 0);
    ASSERT_EQ(call(GetOsdConfigParam2, 0x3004, 4), 0);
    // Stored second word 0x02013000: flags 4 and 5 kept, the field of 3
    // dropped, version 5 shown as 1, language 2.
    EXPECT_EQ(host.word(0x3004), 0x02013000u);
    ASSERT_EQ(call(GetOsdConfigParam, 0x3008), 0);
    // The language and version also reach the first configuration word, in bits 16 to 20 and 13 to
    // 15.
    EXPECT_EQ((host.word(0x3008) >> 16) & 0x1F, 2u);
    EXPECT_EQ((host.word(0x3008) >> 13) & 7, 1u);
}

TEST_F(SmallCalls, OsdCallsRefuseWordsThatLeaveGuestMemory) {
    // Without a scratchpad, addresses from 0x70000000 map to nothing.
    host.withScratchpad = false;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call(GetOsdConfigParam, 0x70000000), -1);
    EXPECT_EQ(call(SetOsdConfigParam, 0x70000010), -1);
    // The last three bytes of RDRAM hold no whole word.
    host.setWord(0x1FFFFFC, 0x55555555u);
    EXPECT_EQ(call(GetOsdConfigParam, 0x1FFFFFD), -1);
    EXPECT_EQ(host.word(0x1FFFFFC), 0x55555555u);
    EXPECT_EQ(call(GetOsdConfigParam2, 0x70000000, 4), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("PS2 GetOsdConfigParam error: Invalid parameter address: 0x70000000\n"),
              std::string::npos);
    EXPECT_NE(log.find("PS2 SetOsdConfigParam error: Invalid parameter address: 0x70000010\n"),
              std::string::npos);
    EXPECT_NE(log.find("PS2 GetOsdConfigParam2 error: Invalid parameter address: 0x70000000\n"),
              std::string::npos);
}

TEST_F(SmallCalls, QueryBootModeRecords) {
    EXPECT_EQ(call(QueryBootMode, 3), 0x01F30010);
    EXPECT_EQ(host.word(0x01F30010), 0x01030000u);
    EXPECT_EQ(host.word(0x01F30014), 0u);
    EXPECT_EQ(call(QueryBootMode, 2), 0);
    EXPECT_EQ(call(QueryBootMode, 0x107), 0x01F30050) << "only the low 8 bits count";
    // The mode number sits in bits 16 to 23 of the record's first word: 0x107 is cut to 7 and
    // gives 0x00070000.
    EXPECT_EQ(host.word(0x01F30050), 0x00070000u);
}

// The call's line is an SDK call trace: written only while they are on.
TEST_F(SmallCalls, GsSetCrtSetsSmode2AndEnablesACircuit) {
    for (const bool traces : {false, true}) {
        const veskar2::SdkCallTracesScope scope(traces);
        testing::internal::CaptureStdout();
        host.gs[static_cast<int>(GsKernelRegister::pmode)] = 0;
        // Interlace goes to bit 0 of smode2 and frame mode to bit 1, so 1 and 1 give 3. With no
        // circuit on, pmode becomes 1; the second call finds 2 there and leaves it.
        EXPECT_EQ(call(GsSetCrt, 1, 2, 1), 0);
        EXPECT_EQ(host.gs[static_cast<int>(GsKernelRegister::smode2)], 3u);
        EXPECT_EQ(host.gs[static_cast<int>(GsKernelRegister::pmode)], 1u);
        host.gs[static_cast<int>(GsKernelRegister::pmode)] = 2;
        EXPECT_EQ(call(SetGsCrt, 0, 3, 1), 0);
        EXPECT_EQ(host.gs[static_cast<int>(GsKernelRegister::smode2)], 2u);
        EXPECT_EQ(host.gs[static_cast<int>(GsKernelRegister::pmode)], 2u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  traces ? "PS2 GsSetCrt: interlaced=1, videoMode=2, frameMode=1\n"
                           "PS2 GsSetCrt: interlaced=0, videoMode=3, frameMode=1\n"
                         : "")
            << "traces " << traces;
    }
}

TEST_F(SmallCalls, GsPutImrReturnsThePreviousMask) {
    testing::internal::CaptureStdout();
    // Wider than 32 bits on purpose: v0 returns the whole old mask and v1 its upper half, here 1.
    host.gs[static_cast<int>(GsKernelRegister::imr)] = 0x123456789ull;
    R5900Context put = callContext(0xFF00);
    put.pc = 0x100;
    GsPutIMR(host.rdram(), &put, host.runtime());
    EXPECT_EQ(put.gpr[PS2_V0].u64[0], 0x123456789ull);
    EXPECT_EQ(put.gpr[PS2_V1].u64[0], 0x1u);
    R5900Context get = callContext();
    iGsGetIMR(host.rdram(), &get, host.runtime());
    EXPECT_EQ(get.gpr[PS2_V0].u64[0], 0xFF00u);
    EXPECT_EQ(get.gpr[PS2_V1].u64[0], 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PS2 GsPutIMR:  new=0xFF00 a0_64=0xFF00 a0_32=0xFF00 a1_32=0x0 pc=0x100 ra=0x0\n"
              "PS2 GsGetIMR: Returning IMR=0xFF00 pc=0x0 ra=0x0\n");
}

TEST_F(SmallCalls, FindAddressFoldsKernelSegmentValues) {
    host.setWord(0x1008, 0x00100000u);
    // The stored word lacks the kernel-segment bits of the value sought, yet it matches.
    EXPECT_EQ(call(FindAddress, 0x1000, 0x1010, 0x80100000u), 0x1008);
    // The start 0x1001 rounds up to 0x1004 and the end 0x100D down to 0x100C. The end is
    // exclusive, as the next call shows by stopping at 0x1008.
    EXPECT_EQ(call(FindAddress, 0x1001, 0x100D, 0x00100000u), 0x1008) << "bounds rounded inward";
    EXPECT_EQ(call(FindAddress, 0x1000, 0x1008, 0x00100000u), 0);
    // If the walk folded addresses beyond RDRAM, 0x02000010 would read this word and wrongly
    // report a match.
    host.setWord(0x10, 0x5EA4C4u);
    EXPECT_EQ(call(FindAddress, 0x01FFFFF0, 0x02000100, 0x5EA4C4u), 0)
        << "past the end of RDRAM the walk ends rather than reading folded words";
    EXPECT_EQ(call(FindAddress, 0x81000000, 0x82000100, 0x5EA4C4u), 0);
    EXPECT_EQ(call(FindAddress, 0, 0xFFFFFFFF, 0x5EA4C4u), 0x10);
    EXPECT_EQ(call(FindAddress, 0x20, 0xFFFFFFFF, 0x5EA4C4u), 0) << "absent: a bounded walk";
    host.withScratchpad = false;
    host.setWord(0, 0x77u);
    EXPECT_EQ(call(FindAddress, 0x70003FF0, 0x70004010, 0x77u), 0) << "stops where nothing maps";
}

TEST_F(SmallCalls, CopyNeverLeavesItsBlocks) {
    // Source near the end of RDRAM: the copy stops at the end of RDRAM.
    for (uint32_t i = 0; i < 16; ++i)
        host.rdram()[0x1FFFFF0 + i] = static_cast<uint8_t>(0xA0 + i);
    // Only 16 of the 0x100000 bytes asked for lie before the end of RDRAM.
    EXPECT_EQ(call(Copy, 0x1000, 0x1FFFFF0, 0x100000), 0);
    EXPECT_EQ(host.rdram()[0x100F], 0xAF);
    EXPECT_EQ(host.rdram()[0x1010], 0) << "nothing past the source block";

    // Destination near the end of the scratchpad.
    EXPECT_EQ(call(Copy, 0x70003FFC, 0x1000, 64), 0);
    // Four bytes are left from 0x70003FFC, so the last one written is the fourth source byte,
    // 0xA3.
    EXPECT_EQ(host.scratchpadBlock[0x3FFF], 0xA3);

    // Overlapping ranges move as a whole.
    const uint8_t text[] = {1, 2, 3, 4, 5, 6};
    std::memcpy(host.rdram() + 0x5000, text, 6);
    // A byte-by-byte forward copy would read its own output and give 1, 2, 1, 2, 1, 2.
    EXPECT_EQ(call(Copy, 0x5002, 0x5000, 4), 0);
    const uint8_t moved[] = {1, 2, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(host.rdram() + 0x5000, moved, 6), 0);

    host.withScratchpad = false;
    EXPECT_EQ(call(Copy, 0x70000000, 0x5000, 4), 0) << "unmapped destination: nothing, v0 0";
}

TEST_F(SmallCalls, CopyIsCutAtTheEndOfTheScratchpad) {
    // What lies past the scratchpad block must neither reach RDRAM nor be
    // written: only the bytes up to its end move.
    for (uint32_t i = 0; i < 16; ++i)
        host.scratchpadBlock[0x3FF0 + i] = static_cast<uint8_t>(0xC0 + i);
    std::memset(host.rdram() + 0x3000, 0x5A, 0x80);
    EXPECT_EQ(call(Copy, 0x3000, 0x70003FF0, 64), 0);
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(host.rdram()[0x3000 + i], 0xC0 + i) << i;
    for (uint32_t i = 16; i < 0x80; ++i)
        ASSERT_EQ(host.rdram()[0x3000 + i], 0x5A) << "source read past the scratchpad at " << i;

    std::memset(host.rdram() + 0x4000, 0xFF, 0x80);
    EXPECT_EQ(call(Copy, 0x70003FF0, 0x4000, 0x80), 0);
    EXPECT_EQ(host.scratchpadBlock[0x3FFF], 0xFF);
    EXPECT_EQ(host.scratchpadBlock.size(), 0x4000u);
}

TEST_F(SmallCalls, InitTlbResetsTheContextsTlbRegisters) {
    ctx = callContext();
    ctx.cop0Index = 5;
    ctx.cop0EntryLo0 = ctx.cop0EntryLo1 = ctx.cop0TlbWord = 7;
    ctx.cop0TlbWords[0] = ctx.cop0TlbWords[1] = 7;
    InitTLB(host.rdram(), &ctx, host.runtime());
    EXPECT_EQ(host.tlbClears, 1);
    EXPECT_EQ(ctx.cop0Index, 0u);
    // Random starts at the last TLB index, 47 for 48 entries. With no entries it must be 0 and not
    // wrap below zero, which the second call checks.
    EXPECT_EQ(ctx.cop0Random, 47u);
    EXPECT_EQ(ctx.cop0EntryLo0 | ctx.cop0EntryLo1 | ctx.cop0TlbWord | ctx.cop0TlbWords[0] |
                  ctx.cop0TlbWords[1],
              0u);
    host.tlbEntries = 0;
    InitTLB(host.rdram(), &ctx, host.runtime());
    EXPECT_EQ(ctx.cop0Random, 0u);
}

TEST_F(SmallCalls, SetupHeapAndEndOfHeap) {
    struct Case {
        uint32_t start, size;
        int64_t expectedStart;
        int64_t expectedEnd;
    } cases[] = {
        {0x200001, 0x10000, 0x200010, 0x210010},    {0x200000, 0xFFFFFFFFu, 0x200000, 0x1F00000},
        {0x200000, 0, 0x200000, 0x1F00000},         {0x200000, 0x1E00000, 0x200000, 0x1F00000},
        {0x200000, 0x1E00001, 0x200000, 0x1F00000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(setupHeapHandler, c.start, c.size), c.expectedStart) << c.start;
        EXPECT_EQ(call(EndOfHeap), c.expectedEnd) << c.size;
    }
    ctx = callContext(0x200001, 0x100);
    setupHeapHandler(host.rdram(), &ctx, nullptr);
    EXPECT_EQ(v0(ctx), 0x200010) << "without a runtime: the rounded start";
    EndOfHeap(host.rdram(), &ctx, nullptr);
    EXPECT_EQ(v0(ctx), 0x1F00000);
}

TEST_F(SmallCalls, PlainCalls) {
    // GetMemorySize has to stay last, because the checks after the loop use the v0 it leaves in
    // the shared context.
    struct Case {
        HostHandler handler;
        int64_t expected;
    } cases[] = {{FlushCache, 0},    {iFlushCache, 0}, {ResetEE, 0},
                 {SetMemoryMode, 0}, {EnableCache, 0}, {DisableCache, 0},
                 {InitThread, 1},    {InitAlarm, 0},   {GetMemorySize, 0x2000000}};
    for (const Case& c : cases)
        EXPECT_EQ(call(c.handler), c.expected);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0x2000000u);
    GsSetVideoMode(host.rdram(), &ctx, host.runtime());
    EXPECT_EQ(ctx.gpr[PS2_V0].u64[0], 0x2000000u) << "v0 unchanged";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PS2 GsSetVideoMode: mode=0x0\n");
}

} // namespace
