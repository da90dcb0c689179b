// The font routines on a font file made here: a PSMT4 texture of solid
// glyph boxes, known glyph entries and one kerning entry of -3.

#include "graphics_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace graphics_test;

namespace {

// The font library's state is read and written below this global pointer, so a test must have GP
// set before any font call. The other constants keep the file image, the packet, the text and the
// stack at separate guest addresses, so that one does not overwrite another.
constexpr uint32_t gpValue = 0x190000;
constexpr uint32_t fontFile = 0x500000;
// PSMT4 packs two texels into a byte, hence the halving: 64 * 16 / 2 = 512 bytes.
constexpr uint32_t texWidth = 64, texHeight = 16, imageBytes = texWidth * texHeight / 2;
constexpr uint32_t glyphFile = fontFile + 16 + imageBytes;
// The glyph table takes 256 entries of 32 bytes, 8192 in all, and 16 more bytes precede the
// kerning table.
constexpr uint32_t kerningFile = glyphFile + 8208;
constexpr uint32_t packetAt = 0x600000, textAt = 0x610000;
constexpr uint32_t textureBlock = 0x2000, vramBase = 0x3000;
constexpr uint32_t sp = 0x1F0000;

// Coordinates and advance are in 1/16 units. The 16 bytes up to y1 match the start of a file
// entry, but the advance does not: it follows y1 directly here and lies at byte 24 in the file.
struct Glyph {
    uint16_t u0, v0, u1, v1;
    int16_t x0, y0, x1, y1, advance;
};
// 8 x 12 boxes sitting on the baseline, 10 pixels apart; 'Z' advances
// 165/16 pixels.
constexpr Glyph box{0, 0, 8 * 16, 12 * 16, 0, -12 * 16, 8 * 16, 0, 10 * 16};

// Builds the font file anew for each test and wraps the two steps most tests share: generate()
// runs the string builder, and sprites() decodes the packet it left in guest memory. Call init()
// first, since generate() needs a loaded font and sprites() expects the 640 x 512 screen set
// there.
class Font : public GraphicsFixture {
protected:
    void SetUp() override {
        GraphicsFixture::SetUp();
        ctx.gpr[PS2_GP].u64[0] = gpValue;
        ctx.gpr[PS2_SP].u64[0] = sp;
        makeFontFile(false);
    }

    // Writes a 16-byte header, the image, the glyph table and the kerning table back to back. The
    // flag sets bit 30 of the third header word, which makes the loader leave the kerning table
    // out; the table's bytes are written either way.
    void makeFontFile(bool withoutKerning) {
        setWord(fontFile, texWidth);
        setWord(fontFile + 4, texHeight);
        setWord(fontFile + 8, 16 | (withoutKerning ? 0x40000000u : 0));
        setWord(fontFile + 12, imageBytes);
        std::memset(host(fontFile + 16), 0x77, imageBytes); // palette entry 7 everywhere
        // Clears the kerning table too: 0xC400 is 224 * 224, one signed byte for each pair of
        // characters from 32 up. Pairs not set below therefore kern by 0.
        std::memset(host(glyphFile), 0, 8208 + 0xC400);
        // Starts after the space, whose entry stays zero; its width comes from the argument to
        // sceeFontLoadFont instead.
        for (uint32_t c = '!'; c < 128; ++c) {
            Glyph g = box;
            if (c == 'Z')
                g.advance = 165;
            uint8_t* e = host(glyphFile + 32 * c);
            std::memcpy(e, &g, 16);
            std::memcpy(e + 24, &g.advance, 2);
        }
        // The row is the left character and the column the right one, so "AB" reads entry 33 * 224
        // + 34 = 7426 while "BA" reads a zero.
        host(kerningFile)[('A' - 32) * 224 + ('B' - 32)] = uint8_t(-3);
    }

    // Loads the font into slot 0 with a space width of 96, or 6 pixels. The load returns the next
    // free block, 0x2000 + 512 / 128 = 0x2004. A failed ASSERT leaves only this helper; the
    // calling test runs on.
    void init() {
        call(ps2_stubs::sceeFontInit, {vramBase, 640, 512, 0});
        ASSERT_EQ(call(ps2_stubs::sceeFontLoadFont, {fontFile, 0, 6 * 16, textureBlock}),
                  textureBlock + imageBytes / 128);
    }

    // GenerateString on the string with the build flag set.
    int64_t generate(const char* text, int32_t x, int32_t y, uint32_t boxW, uint32_t boxH,
                     char align, uint32_t packet = packetAt) {
        std::strcpy(reinterpret_cast<char*>(host(textAt)), text);
        // The eight argument registers are taken, so the string pointer and the build flag travel
        // on the guest stack.
        setWord(sp, textAt);
        setWord(sp + 24, 1);
        ctx.fpr[12].f = 1.0f;
        ctx.fpr[13].f = 1.0f;
        // A marker return address: the check on pc below shows that the handler went back to its
        // caller.
        ctx.gpr[PS2_RA].u64[0] = 0x123450;
        // The position is widened through a signed type so that a negative x or y reaches the
        // register sign-extended.
        const int64_t r = call(ps2_stubs::sceeFontGenerateString,
                               {packet, uint64_t(int64_t(x)), uint64_t(int64_t(y)), boxW, boxH,
                                0x80808080, uint64_t(uint8_t(align)), 0});
        EXPECT_EQ(ctx.pc, 0x123450u);
        return r;
    }

    // The sprites of a built packet: (x0, y0, x1, y1) in 1/16 pixel.
    struct Sprite {
        uint32_t x0, y0, x1, y1;
    };
    // Decodes a packet into copies, so the result stays valid when the next build reuses the same
    // address. The layout is 10 quadwords of setup, the tag, 2 quadwords a sprite and 2 to close,
    // which gives the 13 + 2n that generate() returns.
    std::vector<Sprite> sprites(uint32_t packet = packetAt) {
        std::vector<Sprite> out;
        const uint64_t tag = dword(packet + 10 * 16);
        EXPECT_EQ(tag >> 58 & 3, 1u); // REGLIST
        EXPECT_EQ(tag >> 60, 4u);     // four registers
        // Register codes are read from the low nibble up: UV, XYZ2, UV, XYZ2. Each loop is thus
        // four doublewords, with the two corners at bytes 8 and 24.
        EXPECT_EQ(dword(packet + 10 * 16 + 8), 0x5353u);
        const uint32_t n = uint32_t(tag & 0x7FFF);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t s = packet + 11 * 16 + 32 * i;
            out.push_back({uint32_t(dword(s + 8) & 0xFFFF), uint32_t(dword(s + 8) >> 16 & 0xFFFF),
                           uint32_t(dword(s + 24) & 0xFFFF),
                           uint32_t(dword(s + 24) >> 16 & 0xFFFF)});
        }
        const uint32_t end = packet + 11 * 16 + 32 * n;
        // The closing tag has one loop, one register and the end-of-packet bit. The value after it
        // holds 639 and 511, the last column and row of the screen given to init().
        EXPECT_EQ(dword(end), 0x1000000000008001ull);
        EXPECT_EQ(dword(end + 16), 0x01FF0000027F0000ull);
        return out;
    }
};

TEST_F(Font, PenPositionsFollowKerningAndAlignment) {
    init();
    ASSERT_EQ(generate("AB", 100, 50, 200, 40, 'L'), 13 + 4);
    auto s = sprites();
    ASSERT_EQ(s.size(), 2u);
    // The offsets centre the screen at 2048: 0x6C0 is 2048 - 320 and 0x700 is 2048 - 256. The
    // baseline lies 22 pixels below the top of the box.
    const uint32_t originX = (100 + 0x6C0) * 16, baseline = (16 + 6) * 16 + (50 + 0x700) * 16;
    EXPECT_EQ(s[0].x0, originX);
    EXPECT_EQ(s[0].y0, baseline - 12 * 16);
    EXPECT_EQ(s[0].x1, originX + 8 * 16);
    EXPECT_EQ(s[0].y1, baseline);
    EXPECT_EQ(s[1].x0 - s[0].x0, 160u - 3); // the advance and the kerning entry
    // No kerning the other way round.
    generate("BA", 100, 50, 200, 40, 'L');
    s = sprites();
    EXPECT_EQ(s[1].x0 - s[0].x0, 160u);

    // Spaces only: no sprites.
    EXPECT_EQ(generate("   ", 0, 0, 100, 20, 'L'), 13);
    EXPECT_TRUE(sprites().empty());
    // Spaces advance by the space width.
    generate("A A", 0, 0, 100, 20, 'L');
    s = sprites();
    EXPECT_EQ(s[1].x0 - s[0].x0, 160u + 6 * 16);

    // Each case is built twice, as 'L' and as the alignment under test, and only the shift between
    // the two is compared. For 'C' the halving must round down: -5 >> 1 is -3, where a division
    // would give -2. For 'J' the spare width is shared among the gaps, and a space counts as a
    // character: "A A" has 640 - 320 - 96 = 224 spare, 112 for each of two gaps.
    struct Case {
        const char* text;
        uint32_t boxW;
        char align;
        int32_t firstShift; // 1/16 pixel, against 'L'
        int32_t lastShift;
    } cases[] = {
        {"Z", 10, 'C', -3, -3},               // (160 - 165) >> 1
        {"Z", 20, 'R', 320 - 165, 320 - 165}, // one sprite: first is last
        {"A", 50, 'J', 0, 0},                 // one character: nothing to spread
        {"AAA", 40, 'J', 0, 2 * ((640 - 480) / 2)},
        {"A A", 40, 'J', 0, 2 * ((640 - 160 * 2 - 96) / 2)},
        {"AA", 40, 'x', 0, 0}, // any other value is 'L'
    };
    for (const Case& c : cases) {
        generate(c.text, 0, 0, c.boxW, 20, 'L');
        const auto left = sprites();
        generate(c.text, 0, 0, c.boxW, 20, c.align);
        const auto moved = sprites();
        ASSERT_EQ(moved.size(), left.size());
        EXPECT_EQ(int32_t(moved.front().x0) - int32_t(left.front().x0), c.firstShift) << c.text;
        EXPECT_EQ(int32_t(moved.back().x1) - int32_t(left.back().x1), c.lastShift)
            << c.text << c.align;
    }
}

TEST_F(Font, WithoutABuildFlagNothingIsWritten) {
    init();
    setWord(sp + 24, 0);
    std::strcpy(reinterpret_cast<char*>(host(textAt)), "AB");
    setWord(sp, textAt);
    std::memset(host(packetAt), 0xEE, 512);
    EXPECT_EQ(call(ps2_stubs::sceeFontGenerateString, {packetAt, 0, 0, 10, 10, 0, 'L', 0}), 0);
    EXPECT_EQ(host(packetAt)[0], 0xEE);
    EXPECT_EQ(call(ps2_stubs::sceeFontGenerateString, {0, 0, 0, 10, 10, 0, 'L', 0}), 0);
}

// A packet in the scratchpad goes to the scratchpad, not RDRAM offset 0; a
// string in the last bytes of the scratchpad ends with its block.
TEST_F(Font, ScratchpadPacketsAndStringsStayInTheScratchpad) {
    init();
    std::memset(rdram, 0x5A, 1024);
    // 17 quadwords are 272 bytes, well inside the 1024 filled above, so a packet written to RDRAM
    // offset 0 would show.
    ASSERT_EQ(generate("AB", 10, 10, 100, 20, 'L', 0x70000000), 17);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(rdram[i], 0x5A) << i;
    const auto s = sprites(0x70000000);
    EXPECT_EQ(s.size(), 2u);
    // "AAAA" without its NUL in the scratchpad's last four bytes.
    std::memcpy(scratch + 0x3FFC, "AAAA", 4);
    // Set by hand because generate() would copy its own terminated text to textAt. The result of
    // 13 + 8 stands for four glyphs, so reading stopped at the end of the block.
    setWord(sp, 0x70003FFC);
    setWord(sp + 24, 1);
    EXPECT_EQ(call(ps2_stubs::sceeFontGenerateString, {packetAt, 0, 0, 100, 20, 0, 'L', 0}),
              13 + 8);
}

// Drawn by the CPU GS, each glyph box lies at its pen position.
TEST_F(Font, GlyphBoxesAppearAtTheirPenPositions) {
    init();
    // The drawing environment the font's coordinates assume: 640 x 512
    // centred at (2048, 2048).
    call(ps2_stubs::sceGsSetDefDrawEnv, {0x210010, 0, 640, 512, 0, 0});
    setQuad(0x210000, 8, 0x0E);
    ASSERT_EQ(call(ps2_stubs::sceGsPutDrawEnv, {0x210000}), 0);
    const int64_t qwc = generate("AB", 100, 50, 200, 40, 'L');
    // Channel 2 is the GIF, and the builder's return value serves directly as the quadword count.
    ASSERT_EQ(call(ps2_stubs::sceDmaSendN, {2, packetAt, uint64_t(qwc)}), 0);

    // Reads the top 100 rows back into guest memory; the buffer width of 10 is 640 / 64.
    call(ps2_stubs::sceGsSetDefStoreImage, {0x220000, 0, 10, 0, 0, 0, 640, 100});
    ASSERT_EQ(call(ps2_stubs::sceGsExecStoreImage, {0x220000, 0x700000}), 0);
    // Valid for y below 100, the rows stored above. The glyph checks mask off alpha, so a pixel
    // passes only if it has colour.
    auto pixel = [&](int x, int y) { return word(0x700000 + 4 * (y * 640 + x)); };
    // 'A' covers x 100-107, y 60-71; 'B' starts 157/16 pixels later.
    for (int y = 61; y <= 70; ++y) {
        for (int x = 101; x <= 106; ++x)
            EXPECT_NE(pixel(x, y) & 0xFFFFFF, 0u) << x << "," << y;
        // 'B' spans about 109.8 to 117.8, so 111 to 116 stays clear of its partly covered edge
        // pixels.
        for (int x = 111; x <= 116; ++x)
            EXPECT_NE(pixel(x, y) & 0xFFFFFF, 0u) << x << "," << y;
        EXPECT_EQ(pixel(108, y), 0u) << y; // the gap between the boxes
        EXPECT_EQ(pixel(98, y), 0u);
        EXPECT_EQ(pixel(119, y), 0u);
    }
    for (int x = 95; x < 125; ++x) {
        EXPECT_EQ(pixel(x, 58), 0u) << x;
        EXPECT_EQ(pixel(x, 73), 0u) << x;
    }
}

TEST_F(Font, PrintfAt2FormatsLikeTheCLibrary) {
    init();
    std::strcpy(reinterpret_cast<char*>(host(0x620000)), "%d|%s|%04x|%c|%5.2f");
    std::strcpy(reinterpret_cast<char*>(host(0x620100)), "abc");
    // The first variable argument goes in the eighth register; the rest take one 8-byte stack slot
    // each, the double included.
    setDword(sp, 0x620100);
    setDword(sp + 8, 0xBEEF);
    setDword(sp + 16, 'q');
    double value = 3.14159;
    std::memcpy(host(sp + 24), &value, 8);
    ctx.gpr[PS2_RA].u64[0] = 0x123450;
    const int64_t r = call(ps2_stubs::sceeFontPrintfAt2,
                           {packetAt, 10, 20, 300, 30, 'L', 0x620000, uint64_t(int64_t(-42))});
    char expected[64];
    std::snprintf(expected, sizeof expected, "%d|%s|%04x|%c|%5.2f", -42, "abc", 0xBEEF, 'q', value);
    // The text is formatted into the routine's own stack frame, 2272 bytes below the caller's sp,
    // and is still there after the return.
    EXPECT_STREQ(reinterpret_cast<const char*>(host(sp - 2272)), expected);
    EXPECT_EQ(ctx.pc, 0x123450u);
    EXPECT_EQ(ctx.gpr[PS2_SP].u32[0], sp);
    // Spaces add no sprite. The text "-42|abc|beef|q| 3.14" has 19 visible characters, so the
    // packet is 13 + 38 = 51 quadwords.
    const int64_t glyphs =
        std::count_if(expected, expected + std::strlen(expected), [](char c) { return c > ' '; });
    EXPECT_EQ(r, 13 + 2 * glyphs);

    // A long text keeps to 255 characters inside the buffer.
    std::strcpy(reinterpret_cast<char*>(host(0x620000)), "%600d");
    std::memset(host(sp - 2272), 0xEE, 2048);
    call(ps2_stubs::sceeFontPrintfAt2, {packetAt, 10, 20, 300, 30, 'L', 0x620000, 7});
    // The 600 characters are cut to 255 plus a NUL at index 255, so the byte at index 256 must
    // keep its fill.
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(host(sp - 2272))), 255u);
    EXPECT_EQ(host(sp - 2272 + 256)[0], 0xEE);
}

TEST_F(Font, PrintfAtTakesItsArgumentsFromTheStack) {
    init();
    std::strcpy(reinterpret_cast<char*>(host(0x620000)), "%d %d");
    // With four fixed arguments in registers, the variable ones are read from sp + 16 upwards.
    setDword(sp + 16, 12);
    setDword(sp + 24, 34);
    const int64_t r = call(ps2_stubs::sceeFontPrintfAt, {packetAt, 10, 20, 0x620000});
    EXPECT_STREQ(reinterpret_cast<const char*>(host(sp - 2272)), "12 34");
    EXPECT_EQ(r, 13 + 2 * 4);
}

TEST_F(Font, UploadsAndTheirMemory) {
    // Init's palette: 0x3FFF still uploads, 0x4000 does not.
    takeRecorded();
    // The return value still moves on by 4 blocks when the upload is skipped, so it cannot tell
    // whether the palette was sent.
    EXPECT_EQ(call(ps2_stubs::sceeFontInit, {0x4000, 640, 448, 0}), 0x4004);
    EXPECT_TRUE(takeRecorded().empty());
    EXPECT_EQ(call(ps2_stubs::sceeFontInit, {0x3FFF, 640, 448, 0}), 0x4003);
    auto packets = takeRecorded();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bytes.size(), 10u * 16);

    // LoadFont with S = 8 uploads nothing.
    setWord(fontFile + 12, 8);
    EXPECT_EQ(call(ps2_stubs::sceeFontLoadFont, {fontFile, 1, 96, 0x2000}), 0x2000);
    EXPECT_TRUE(takeRecorded().empty());
    EXPECT_EQ(call(ps2_stubs::sceeFontClose, {1}), 0);
    setWord(fontFile + 12, imageBytes);

    // The upload runs at once; loads, a reload and a close leave the heap
    // and the arena as they were.
    const auto heapBefore = runtime->guestHeap().heapBlocks();
    const auto arenaBefore = runtime->guestHeap().arenaBlocks();
    EXPECT_EQ(call(ps2_stubs::sceeFontLoadFont, {fontFile, 0, 96, 0x2000}), 0x2004);
    packets = takeRecorded();
    ASSERT_EQ(packets.size(), 1u);
    // 6 quadwords of setup and 512 / 16 = 32 of image: 38 in all.
    EXPECT_EQ(packets[0].bytes.size(), (6u + imageBytes / 16) * 16);
    const uint32_t record = veskar2::fontRecordTable;
    EXPECT_NE(word(record), 0u);
    EXPECT_EQ(word(record + 12), 1u);
    EXPECT_EQ(word(record + 16), 6u);
    EXPECT_EQ(word(record + 20), 4u);
    EXPECT_EQ(word(record + 24), 16u);
    EXPECT_EQ(word(record + 32), 0u);
    // The word after the 256 glyph entries refers to the kerning table and is zero when the font
    // has none.
    EXPECT_NE(word(word(record) + 8192), 0u);
    EXPECT_EQ(runtime->guestHeap().arenaBlocks(), arenaBefore);
    // Reloading an open slot must release what it held: there is no close in between, and a block
    // left behind would break the final heap comparison.
    for (int i = 0; i < 20; ++i)
        call(ps2_stubs::sceeFontLoadFont, {fontFile, 0, 96, 0x2000});
    makeFontFile(true);
    call(ps2_stubs::sceeFontLoadFont, {fontFile, 0, 96, 0x2000});
    EXPECT_EQ(word(record + 32), 1u);
    // The record is read again because the reload may have put the glyph table at another address.
    EXPECT_EQ(word(word(record) + 8192), 0u);
    EXPECT_EQ(call(ps2_stubs::sceeFontClose, {0}), 0);
    // The slot is already empty, so a second close reports -1 and frees nothing more.
    EXPECT_EQ(call(ps2_stubs::sceeFontClose, {0}), -1);
    EXPECT_EQ(runtime->guestHeap().heapBlocks(), heapBefore);
    EXPECT_EQ(runtime->guestHeap().arenaBlocks(), arenaBefore);
}

TEST_F(Font, SettersWriteTheState) {
    init();
    call(ps2_stubs::sceeFontSetColour, {0x11223344});
    call(ps2_stubs::sceeFontSetFont, {3});
    // call() returns whatever V0 holds, so a stale 99 would show if SetMode did not write its
    // result.
    ctx.gpr[PS2_V0].u64[0] = 99;
    EXPECT_EQ(call(ps2_stubs::sceeFontSetMode, {2}), 0);
    // The scale is passed in the float registers f12 and f13, hence the empty argument list below.
    // Both values are exact in binary, so they can be compared for equality.
    ctx.fpr[12].f = 0.5f;
    ctx.fpr[13].f = 2.0f;
    call(ps2_stubs::sceeFontSetScale, {});
    EXPECT_EQ(word(gpValue - 31564), 0x11223344u);
    EXPECT_EQ(word(gpValue - 31576), 3u);
    EXPECT_EQ(word(gpValue - 31896), 2u);
    float f;
    std::memcpy(&f, host(gpValue - 31572), 4);
    EXPECT_EQ(f, 0.5f);
    std::memcpy(&f, host(gpValue - 31568), 4);
    EXPECT_EQ(f, 2.0f);
}

} // namespace
