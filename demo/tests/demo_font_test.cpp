// The demo's font file through the host font routines as the boot program
// calls them (font memory from block 9600, a 640 x 448 screen, the text at
// 24, 24), drawn by the CPU GS in a 640 x 448 drawing environment: the text's
// rows must reach the frame, inside the scissor the routine sets and in the
// palette entries it uploads.
#include "demo_vu1_data.h"
#include "graphics_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace graphics_test;

namespace {

constexpr uint32_t gpValue = 0x190000;
constexpr uint32_t fontAt = 0x500000, packetAt = 0x600000, textAt = 0x610000;
constexpr uint32_t fontVramBlock = 9600;
constexpr uint32_t frameCopy = 0x700000;

class DemoFont : public GraphicsFixture {};

TEST_F(DemoFont, TheFrameCounterLineReachesTheScreen) {
    std::ifstream in(VX_DEMO_FONT, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 16u) << VX_DEMO_FONT;
    std::memcpy(host(fontAt), file.data(), file.size());
    ctx.gpr[PS2_GP].u64[0] = gpValue;

    // The boot program's drawing environment: 640 x 448, as the double
    // buffer sets it up.
    call(ps2_stubs::sceGsSetDefDrawEnv, {0x210010, 0, 640, 448, 0, 0});
    setQuad(0x210000, 8, 0x0E);
    ASSERT_EQ(call(ps2_stubs::sceGsPutDrawEnv, {0x210000}), 0);

    const uint32_t block = uint32_t(call(ps2_stubs::sceeFontInit, {fontVramBlock, 640, 448, 0}));
    call(ps2_stubs::sceeFontLoadFont, {fontAt, 0, 8 * 16, block});
    call(ps2_stubs::sceeFontSetColour, {0x80FFFFFFu});

    std::strcpy(reinterpret_cast<char*>(host(textAt)), "VESKAR");
    ctx.gpr[PS2_RA].u64[0] = 0x123450;
    const int64_t qwc = call(ps2_stubs::sceeFontPrintfAt, {packetAt, 24, 24, textAt});
    ASSERT_GT(qwc, 13);
    ASSERT_EQ(call(ps2_stubs::sceDmaSendN, {2, packetAt, uint64_t(qwc)}), 0);

    call(ps2_stubs::sceGsSetDefStoreImage, {0x220000, 0, 10, 0, 0, 0, 640, 64});
    ASSERT_EQ(call(ps2_stubs::sceGsExecStoreImage, {0x220000, frameCopy}), 0);
    int lit = 0;
    int litAbove = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 640; ++x) {
            if ((word(frameCopy + 4 * (y * 640 + x)) & 0xFFFFFF) != 0) {
                ++(y < 24 ? litAbove : lit);
            }
        }
    }
    // Six glyphs of a 5 x 7 font, 96 texels lit, and none above the line's y.
    EXPECT_GE(lit, 80);
    EXPECT_EQ(litAbove, 0);
}

} // namespace
