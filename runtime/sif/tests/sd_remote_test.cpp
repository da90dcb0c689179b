// The remote libsd model behind sceSdRemote.

#include "sif_fixture.h"

namespace sif_test {
namespace {

// Drives sceSdRemote through guest registers and checks both its return value and the host-side
// block state it leaves. The helper loads t0 to t2 itself and passes the earlier arguments through
// the fixture's call. The model keeps its state between calls, so the steps inside a test depend
// on their order, and SetUp clears that state before each test.
class SdRemoteTest : public SifFixture {
protected:
    void SetUp() override {
        SifFixture::SetUp();
        veskar2::sdResetState();
    }
    // sceSdRemote(a0 unused, command, core, mode, p4, p5, p6) in t0-t2.
    int64_t remote(uint32_t command, uint32_t core, uint32_t mode, uint32_t p4 = 0, uint32_t p5 = 0,
                   uint32_t p6 = 0) {
        // A zero in one of these makes the handler read the stack word at sp+16, sp+20 or sp+24
        // instead.
        ctx.gpr[PS2_T0].u64[0] = p4;
        ctx.gpr[PS2_T0 + 1].u64[0] = p5;
        ctx.gpr[PS2_T0 + 2].u64[0] = p6;
        return call(ps2_stubs::sceSdRemote, {0, command, core, mode});
    }
};

TEST_F(SdRemoteTest, EdgeList) {
    struct Step {
        uint32_t command, core, mode, p4, p5, p6;
        int64_t v0;
    };
    // After 0x80E0 starts a block, each 0x8100 moves it on by 0x400, wraps at the size and returns
    // base plus position, with 0x1000000 added in the second half: 0x1400, 0x1001800, 0x1001C00,
    // then 0x1000.
    const Step steps[] = {
        {0x80E0, 0, 0x10, 0x1000, 0x1000, 0, 0},
        {0x8100, 0, 0, 0, 0, 0, 0x1400},
        {0x8100, 0, 0, 0, 0, 0, 0x1001800},
        {0x8100, 0, 0, 0, 0, 0, 0x1001C00},
        {0x8100, 0, 0, 0, 0, 0, 0x1000},
        {0x80E0, 0, 2, 0, 0, 0, 0x1000},
        {0x8100, 0, 0, 0, 0, 0, 0},
        {0x80E0, 1, 0, 0x2000, 0x4000, 0x7000, 0}, // start past the size: position 0
        {0x8100, 3, 0, 0, 0, 0, 0x2400},           // core 3 is core 1
        {0x80E0, 0, 0, 0x1000, 0, 0, -1},
        {0x80D0, 0, 8, 0, 0, 0x800, 0},
        {0x80D0, 0, 0, 0, 0, 0x800, 0x800},
        {0x80F0, 1, 0, 0, 0, 0, 1},
        {0x1234, 0, 0, 0, 0, 0, 0},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(remote(s.command, s.core, s.mode, s.p4, s.p5, s.p6), s.v0)
            << std::hex << s.command << " core " << s.core << " mode " << s.mode;
        EXPECT_EQ(ctx.gpr[PS2_V0].u64[1], 0u);
    }
    const veskar2::LibSdHostState state = veskar2::snapshotLibSdState();
    EXPECT_TRUE(state.block[1].active);
    EXPECT_EQ(state.block[1].position, 0x400u);
    EXPECT_EQ(call(ps2_stubs::sceSdRemoteInit, {}), 0);
    EXPECT_FALSE(veskar2::snapshotLibSdState().block[1].active);
    EXPECT_EQ(call(ps2_stubs::sceSSyn_SetOutputMode, {1}), 0);
}

TEST_F(SdRemoteTest, ZeroRegistersFallBackToStackWords) {
    stackWord(16, 0x3000);
    stackWord(20, 0x800);
    stackWord(24, 0x3400);
    EXPECT_EQ(remote(0x80E0, 0, 0x10, 0, 0, 0), 0);
    const veskar2::LibSdHostState state = veskar2::snapshotLibSdState();
    EXPECT_EQ(state.block[0].base, 0x3000u);
    EXPECT_EQ(state.block[0].size, 0x800u);
    // The third stack word is a start address, not an offset: 0x3400 - 0x3000 = 0x400.
    EXPECT_EQ(state.block[0].position, 0x400u);
    // A stack word that crosses the end of RDRAM wraps to its start.
    ctx.gpr[PS2_SP].u64[0] = 0x1FFFFEE; // sp + 16 = 0x1FFFFFE
    // In little-endian order, AA AA at 0x1FFFFFE joins BB 00 at address 0, giving 0x00BBAAAA.
    setWord(0x1FFFFFC, 0xAAAA0000);
    setWord(0, 0x00BB);
    stackWord(20, 0);
    EXPECT_EQ(remote(0x80D0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(remote(0x80E0, 0, 0, 0, 0x100, 0), 0);
    EXPECT_EQ(veskar2::snapshotLibSdState().block[0].base, 0xBBAAAAu & 0xFFFFFF);
}

TEST_F(SdRemoteTest, RunStartResetsHoldTheSifAndSoundResets) {
    veskar2::installSifLibrary();
    EXPECT_EQ(remote(0x80E0, 0, 0, 0x1000, 0x1000, 0), 0);
    EXPECT_EQ(call(ps2_stubs::sceSifSetReg, {4, 9}), 0x20000);
    veskar2::runRunStartResets();
    EXPECT_FALSE(veskar2::snapshotLibSdState().block[0].active);
    EXPECT_EQ(call(ps2_stubs::sceSifGetReg, {4}), 0x20000);
}

} // namespace
} // namespace sif_test
