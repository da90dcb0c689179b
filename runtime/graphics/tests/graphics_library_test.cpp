// The graphics library's records and their application: the worked example
// and the edge cases of the environment routines, and a double buffer with
// clear drawn by the CPU GS.

#include "graphics_fixture.h"

#include "runtime/gs/gs.h"

#include <gtest/gtest.h>

using namespace graphics_test;

namespace {

using veskar2::graphicsParams;

constexpr int slotSmode2 = 2, slotDispfb1 = 7, slotDisplay1 = 8, slotDispfb2 = 9, slotBgcolor = 14;

class GraphicsLibrary : public GraphicsFixture {
protected:
    void setMode(uint8_t interlace, uint8_t videoMode, uint8_t ffm) {
        graphicsParams().interlace = interlace;
        graphicsParams().videoMode = videoMode;
        graphicsParams().fieldFrameMode = ffm;
    }
};

TEST_F(GraphicsLibrary, DefaultDisplayOfTheWorkedExample) {
    setMode(1, 2, 0); // NTSC, interlaced, field mode
    ASSERT_EQ(call(ps2_stubs::sceGsSetDefDispEnv, {0x200000, 0, 640, 448, 0, 0}), 0);
    const uint64_t display = dword(0x200018);
    EXPECT_EQ(display & 0xFFF, 636u);
    EXPECT_EQ((display >> 12) & 0x7FF, 50u);
    EXPECT_EQ((display >> 23) & 0xF, 3u);
    EXPECT_EQ((display >> 32) & 0xFFF, 2559u);
    EXPECT_EQ((display >> 44) & 0x7FF, 447u);
    EXPECT_EQ((dword(0x200010) >> 9) & 0x3F, 10u);
    EXPECT_EQ(dword(0x200000), 0x66u);
    EXPECT_EQ(dword(0x200008), 1u);
}

TEST_F(GraphicsLibrary, ZBufferPagesFollowTheVideoMode) {
    struct Case {
        uint8_t interlace, ffm;
        uint32_t psm, w, h;
        int64_t pages;
    } cases[] = {{1, 0, 0, 640, 448, 140},   {1, 1, 0, 640, 448, 280}, {0, 0, 0, 640, 448, 280},
                 {0, 1, 2, 640, 448, 140},   {1, 0, 2, 640, 448, 70},  {1, 0, 0, 0xFFFF, 448, 0},
                 {1, 1, 0, 640, 0xFFC0, -20}};
    for (const Case& c : cases) {
        setMode(c.interlace, 2, c.ffm);
        EXPECT_EQ(call(ps2_stubs::sceGszbufaddr, {c.psm, c.w, c.h}), c.pages)
            << c.psm << " " << c.w << "x" << c.h;
    }
}

TEST_F(GraphicsLibrary, DisplayEnvironmentEdges) {
    setMode(0, 2, 0);
    // w 0 and w -5 both mean 640 here.
    for (uint64_t w : {uint64_t(0), uint64_t(-5)}) {
        call(ps2_stubs::sceGsSetDefDispEnv, {0x200000, 0, w, 448, 0, 0});
        EXPECT_EQ((dword(0x200018) >> 32) & 0xFFF, 2559u);
    }
    // The double buffer's display is as wide in video clocks as the display
    // environment's, so the display circuits show the whole frame.
    call(ps2_stubs::sceGsSetDefDBuff, {0x210000, 0, 640, 448});
    EXPECT_EQ((dword(0x210018) >> 23) & 0xF, 3u);
    EXPECT_EQ((dword(0x210018) >> 32) & 0xFFF, 2559u);
    EXPECT_EQ((dword(0x210018 + 40) >> 32) & 0xFFF, 2559u);
    // The double buffer keeps -5.
    call(ps2_stubs::sceGsSetDefDBuff, {0x210000, 0, uint64_t(-5), 448});
    EXPECT_EQ((dword(0x210018) >> 32) & 0xFFF, uint64_t(-6) & 0xFFF);
    // A video mode without a display position leaves DISPLAY alone.
    setMode(1, 1, 0);
    setDword(0x200018, 0x123456789ull);
    setDword(0x200020, 0xFFFF);
    call(ps2_stubs::sceGsSetDefDispEnv, {0x200000, 0, 640, 448, 0, 0});
    EXPECT_EQ(dword(0x200018), 0x123456789ull);
    EXPECT_EQ(dword(0x200020), 0u);
    // Records that run past the end of their block are not written.
    EXPECT_EQ(call(ps2_stubs::sceGsSetDefDispEnv, {0x1FFFFE0, 0, 640, 448, 0, 0}), -1);
    EXPECT_EQ(call(ps2_stubs::sceGsSetDefDBuffDc, {0x70003F00, 0, 640, 448, 0, 0, 1}), -1);
    EXPECT_EQ(call(ps2_stubs::sceGsSetDefDrawEnv, {0x1FFFFF0, 0, 640, 448, 0, 0}), 8);
    EXPECT_EQ(call(ps2_stubs::sceGsPutDispEnv, {0x70003FF0}), -1);
}

TEST_F(GraphicsLibrary, PutDrawEnvReadsOnlyPairsInsideTheBlock) {
    setQuad(0x1FFFFE0, 0x7FFF, 0); // NLOOP 0x7FFF: 512 KiB of pairs past the end
    EXPECT_EQ(call(ps2_stubs::sceGsPutDrawEnv, {0x1FFFFE0}), -1);
    setQuad(0x200000, 0, 0);
    EXPECT_EQ(call(ps2_stubs::sceGsPutDrawEnv, {0x200000}), 0);
    call(ps2_stubs::sceGsSetDefDrawEnv, {0x200010, 0, 320, 224, 0, 0});
    setQuad(0x200000, 8, 0x0E);
    EXPECT_EQ(call(ps2_stubs::sceGsPutDrawEnv, {0x200000}), 0);
}

TEST_F(GraphicsLibrary, SwapAppliesTheChosenBuffer) {
    setMode(0, 2, 0);
    ASSERT_EQ(call(ps2_stubs::sceGsSetDefDBuff, {0x200000, 0, 640, 448}), 0);
    setDword(0x200000 + 40 + 16, dword(0x200000 + 40 + 16) | 0x77); // buffer 1's DISPFB
    EXPECT_EQ(call(ps2_stubs::sceGsSwapDBuff, {0x200000, 3}), 0);
    EXPECT_EQ(priv(slotDispfb1), dword(0x200038));
    EXPECT_EQ(priv(slotDispfb2), dword(0x200038));
    EXPECT_EQ(call(ps2_stubs::sceGsSwapDBuff, {0x200000, 0}), 1);
    EXPECT_EQ(priv(slotDispfb1), dword(0x200010));
    EXPECT_EQ(priv(slotDisplay1), dword(0x200018));
    EXPECT_EQ(priv(slotBgcolor), 0u);
    EXPECT_EQ(call(ps2_stubs::sceGsSwapDBuff, {0x1FFFF00, 0}), -1);
    EXPECT_EQ(call(ps2_stubs::sceGsSwapDBuffDc, {0x1FFFF00, 0}), -1);
}

TEST_F(GraphicsLibrary, ResetGraphSetsTheModeAndTheCrt) {
    graphicsParams() = veskar2::GraphicsParams{};
    EXPECT_EQ(call(ps2_stubs::sceGsResetGraph, {1, 0, 3, 0}), 0);
    EXPECT_EQ(graphicsParams().videoMode, 2);
    EXPECT_EQ(call(ps2_stubs::sceGsResetGraph, {0, 1, 3, 2}), 0);
    EXPECT_EQ(graphicsParams().interlace, 1);
    EXPECT_EQ(graphicsParams().videoMode, 3);
    EXPECT_EQ(graphicsParams().fieldFrameMode, 1);
    EXPECT_EQ(priv(slotSmode2), 1u); // interlace 1, field/frame 2 & 1 = 0
    EXPECT_EQ(call(ps2_stubs::sceGsGetGParam, {}), 0x70000100);
    uint32_t published;
    std::memcpy(&published, scratch + 0x100, 4);
    EXPECT_EQ(published, 0x03010301u);
}

// The CPU GS draws: the drawn buffer is full of junk, and the swap with clear
// leaves it in the clear colour everywhere.
TEST_F(GraphicsLibrary, SwapWithClearLeavesTheDrawnBufferInTheClearColour) {
    setMode(0, 2, 0);
    constexpr uint32_t w = 640, h = 448, rec = 0x200000;
    ASSERT_EQ(call(ps2_stubs::sceGsSetDefDBuffDc, {rec, 0, w, h, 0, 0, 1}), 0);
    const uint32_t pages = (w / 64) * (h / 32); // buffer 0 draws into page `pages`
    EXPECT_EQ(dword(rec + 96) & 0x1FF, pages);
    // The clear colour of buffer 0.
    constexpr uint32_t colour = 0x80336699;
    setDword(rec + 352 + 32, colour | 0x3F80000000000000ull);

    // Junk in the buffer first, by a load.
    std::vector<uint8_t> junk(w * h * 4);
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = uint8_t(i * 7 + 3);
    std::memcpy(host(0x400000), junk.data(), junk.size());
    ctx.gpr[PS2_SP].u64[0] = 0x1F0000;
    call(ps2_stubs::sceGsSetDefLoadImage, {0x300000, pages * 32, w / 64, 0, 0, 0, w, h});
    ASSERT_EQ(call(ps2_stubs::sceGsExecLoadImage, {0x300000, 0x400000}), 0);

    EXPECT_EQ(call(ps2_stubs::sceGsSwapDBuffDc, {rec, 0}), 1);
    call(ps2_stubs::sceGsSetDefStoreImage, {0x300000, pages * 32, w / 64, 0, 0, 0, w, h});
    std::memset(host(0x800000), 0xEE, w * h * 4);
    ASSERT_EQ(call(ps2_stubs::sceGsExecStoreImage, {0x300000, 0x800000}), 0);
    size_t wrong = 0;
    for (uint32_t i = 0; i < w * h; ++i)
        wrong += word(0x800000 + 4 * i) != colour;
    EXPECT_EQ(wrong, 0u);

    // Without clear (NLOOP 16) the swap never clears.
    ASSERT_EQ(call(ps2_stubs::sceGsSetDefDBuffDc, {rec, 0, w, h, 0, 0, 0}), 0);
    ASSERT_EQ(call(ps2_stubs::sceGsExecLoadImage, {0x300000 + 0x100, 0x400000}), -1);
    call(ps2_stubs::sceGsSetDefLoadImage, {0x300000, pages * 32, w / 64, 0, 0, 0, w, h});
    ASSERT_EQ(call(ps2_stubs::sceGsExecLoadImage, {0x300000, 0x400000}), 0);
    EXPECT_EQ(call(ps2_stubs::sceGsSwapDBuffDc, {rec, 0}), 1);
    call(ps2_stubs::sceGsSetDefStoreImage, {0x300000, pages * 32, w / 64, 0, 0, 0, w, h});
    ASSERT_EQ(call(ps2_stubs::sceGsExecStoreImage, {0x300000, 0x800000}), 0);
    EXPECT_EQ(std::memcmp(host(0x800000), junk.data(), junk.size()), 0);
}

} // namespace
