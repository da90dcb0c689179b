// GS local memory: the accessors against the manual's page, block and column
// structure, in all thirteen formats.

#include "gs_manual.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace veskar2;
using gs_manual::locate;

namespace {

// Checks the pixel accessors, page ranges and texture page window, mostly against gs_manual, which
// works out each address independently. The fixture builds the page layouts once before its first
// test and gives each test its own zeroed local memory. The accessor tests fetch a reader or
// writer by format code and compare what it does with the manual's element at the same
// coordinates. The window tests depend on call order: a lookup's result rests on the page the
// previous lookup left the window on, so their steps can't be rearranged.
struct LocalMemory : testing::Test {
    static void SetUpTestSuite() { buildPageLayouts(); }
    std::vector<uint8_t> memory = std::vector<uint8_t>(gs::localMemoryBytes, 0);

    // The generator's sequence is fixed by the C++ standard, so a seed gives the same contents on
    // every run. Four bytes are copied per step, which needs a memory size divisible by four.
    void randomize(uint32_t seed) {
        std::mt19937 rng(seed);
        for (size_t i = 0; i < memory.size(); i += 4) {
            const uint32_t v = rng();
            std::memcpy(&memory[i], &v, 4);
        }
    }
};

// A uint8_t streamed directly would print as a character, so failure messages use this hex text
// instead.
std::string nameOf(uint8_t psm) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", psm);
    return text;
}

// Shifting a 32-bit value by 32 is undefined, hence the separate case. Narrower formats get their
// low bits: 4 gives 0xF, 24 gives 0xFFFFFF.
uint32_t valueMask(uint8_t psm) {
    const uint32_t bits = gs_manual::elementBits(psm);
    return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

TEST_F(LocalMemory, AccessorsAgreeWithTheManualsLayoutInEveryFormat) {
    // Over zeroed memory a reader at a wrong address would still return the expected 0.
    randomize(1);
    for (uint8_t psm : gs::supportedFormats) {
        const PixelReader read = pixelReaderFor(psm);
        const PixelWriter write = pixelWriterFor(psm);
        const uint32_t pw = gs_manual::pageWidth(psm);
        const uint32_t ph = gs_manual::pageHeight(psm);
        // A page holds 32 blocks, so bases 5 and 31 start inside a page and make the blocks after
        // them cross into the next one.
        for (uint32_t bp : {0u, 5u, 31u}) {
            for (uint32_t bw : {1u, 3u, 10u}) {
                uint32_t wrong = 0;
                // Two pages across and two down, so page steps are covered.
                for (uint32_t y = 0; y < 2 * ph; ++y) {
                    for (uint32_t x = 0; x < 2 * pw; ++x) {
                        const auto at = locate(psm, bp, bw, x, y);
                        // The read is checked before the write below changes the element. At small
                        // widths different coordinates share memory: for PSMCT32 at width 1, both
                        // (64, 0) and (0, 32) fall on byte 8192. Both sides then read the same
                        // overwritten value, so the comparison still holds.
                        if (read(memory.data(), bp, bw, x, y) !=
                            gs_manual::readAt(memory.data(), psm, at))
                            ++wrong;
                        // The mask keeps the expected value within what the element can hold. At
                        // (10, 2) the sum is 327, or 0x147, which becomes 0x47 in an 8-bit format
                        // and 7 in a 4-bit one.
                        const uint32_t value = (x * 31 + y * 7 + 3) & valueMask(psm);
                        write(memory.data(), bp, bw, x, y, value);
                        // Reading back through the manual rather than the paired reader exposes a
                        // writer and reader that share the same wrong address.
                        if (gs_manual::readAt(memory.data(), psm, at) != value)
                            ++wrong;
                    }
                }
                EXPECT_EQ(wrong, 0u) << nameOf(psm) << " bp " << bp << " bw " << bw;
            }
        }
    }
}

TEST_F(LocalMemory, EachFormatMapsAPageOneToOne) {
    for (uint8_t psm : gs::supportedFormats) {
        const PixelReader read = pixelReaderFor(psm);
        const PixelWriter write = pixelWriterFor(psm);
        const uint32_t pw = gs_manual::pageWidth(psm);
        const uint32_t ph = gs_manual::pageHeight(psm);
        const uint32_t bw = pw / 64; // one page per row
        // Capping the digit at 16 bits keeps the shifts below valid for 32-bit formats, and 16
        // bits already hold any pixel index of a page.
        const uint32_t bits = std::min<uint32_t>(gs_manual::elementBits(psm), 16);
        const uint32_t pixels = pw * ph;
        // Each pixel's index, written digit by digit, must come back whole:
        // two pixels sharing an element would lose one of the indexes.
        std::vector<uint32_t> got(pixels, 0);
        // Passes go on until no bits of the largest index are left. A PSMT4 page has 128 x 128 =
        // 16384 pixels, so 14 bits go in four passes at shifts 0, 4, 8 and 12; a PSMCT32 page has
        // 2048 and needs one.
        for (uint32_t shift = 0; (pixels - 1) >> shift; shift += bits) {
            // The whole page is written before any of it is read. Reading each pixel straight
            // after its own write would hide a later pixel landing on the same element.
            for (uint32_t i = 0; i < pixels; ++i)
                write(memory.data(), 0, bw, i % pw, i / pw, (i >> shift) & ((1u << bits) - 1));
            for (uint32_t i = 0; i < pixels; ++i)
                got[i] |= (read(memory.data(), 0, bw, i % pw, i / pw) & ((1u << bits) - 1))
                          << shift;
        }
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < pixels; ++i)
            wrong += got[i] != i;
        EXPECT_EQ(wrong, 0u) << nameOf(psm);
    }
}

TEST_F(LocalMemory, ZFormatsAreTheirColourTwinsWithTheBlockNumberXor24) {
    const std::pair<uint8_t, uint8_t> twins[] = {{gs::PSMZ32, gs::PSMCT32},
                                                 {gs::PSMZ24, gs::PSMCT24},
                                                 {gs::PSMZ16, gs::PSMCT16},
                                                 {gs::PSMZ16S, gs::PSMCT16S}};
    for (auto [z, colour] : twins) {
        const PixelOffsetFunction zOffset = selectPixelOffsetFunction(z);
        const PixelOffsetFunction cOffset = selectPixelOffsetFunction(colour);
        // These must stop the test, since the loop below calls both pointers.
        ASSERT_NE(zOffset, nullptr);
        ASSERT_NE(cOffset, nullptr);
        uint32_t wrong = 0;
        // The functions return byte offsets and a block is 256 bytes, so the block number starts
        // at bit 8. With base 0, flipping its bits 3 and 4 can be done on the whole offset: block
        // 0 becomes block 24, at byte 6144.
        for (uint32_t y = 0; y < 128; ++y)
            for (uint32_t x = 0; x < 128; ++x)
                wrong += zOffset(0, 2, x, y) != (cOffset(0, 2, x, y) ^ (24u << 8));
        EXPECT_EQ(wrong, 0u) << nameOf(z);
    }
    // A supported format may still have no offset function, so callers of this selector have to
    // expect null. The reader and writer selectors differ: they hand back something callable even
    // for the unknown code 0x3F.
    EXPECT_EQ(selectPixelOffsetFunction(gs::PSMT8), nullptr);
    EXPECT_EQ(selectPixelOffsetFunction(0x3F), nullptr);
}

TEST_F(LocalMemory, FormatsInsideAWordUseThePsmct32Word) {
    randomize(2);
    const PixelReader ct32 = pixelReaderFor(gs::PSMCT32);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 128; ++x) {
            // The other four reads are judged against this one word. From 0x5ABBCCDD they would
            // give 0xBBCCDD, 0x5A, 0xA and 0x5.
            const uint32_t word = ct32(memory.data(), 3, 2, x, y);
            wrong += pixelReaderFor(gs::PSMCT24)(memory.data(), 3, 2, x, y) != (word & 0xFFFFFF);
            wrong += pixelReaderFor(gs::PSMT8H)(memory.data(), 3, 2, x, y) != word >> 24;
            wrong += pixelReaderFor(gs::PSMT4HL)(memory.data(), 3, 2, x, y) != ((word >> 24) & 0xF);
            wrong += pixelReaderFor(gs::PSMT4HH)(memory.data(), 3, 2, x, y) != word >> 28;
        }
    }
    EXPECT_EQ(wrong, 0u);
    // Writers keep the rest of the word.
    pixelWriterFor(gs::PSMCT32)(memory.data(), 0, 1, 0, 0, 0x11223344);
    // Each write starts from the word the previous one left, so the order matters. Here the 0xAA
    // on top of the value is dropped and the word's own 0x11 stays.
    pixelWriterFor(gs::PSMCT24)(memory.data(), 0, 1, 0, 0, 0xAABBCCDD);
    EXPECT_EQ(ct32(memory.data(), 0, 1, 0, 0), 0x11BBCCDDu);
    pixelWriterFor(gs::PSMT8H)(memory.data(), 0, 1, 0, 0, 0x5A);
    EXPECT_EQ(ct32(memory.data(), 0, 1, 0, 0), 0x5ABBCCDDu);
    pixelWriterFor(gs::PSMT4HL)(memory.data(), 0, 1, 0, 0, 0x7);
    EXPECT_EQ(ct32(memory.data(), 0, 1, 0, 0), 0x57BBCCDDu);
    pixelWriterFor(gs::PSMT4HH)(memory.data(), 0, 1, 0, 0, 0x1);
    EXPECT_EQ(ct32(memory.data(), 0, 1, 0, 0), 0x17BBCCDDu);
}

TEST_F(LocalMemory, AddressCases) {
    struct Case {
        uint8_t psm;
        uint32_t bp, bw, x, y, byte;
    };
    // The last column is the expected byte offset. Pixels run in 2 x 2 groups, so (0, 1) comes at
    // byte 8, ahead of (2, 0) at 16. Block 31 plus one gives block 32, at the start of the next
    // page, and 16383 plus one gives 16384 x 256 bytes, the full 4 MiB, which wraps to 0.
    const Case cases[] = {
        {gs::PSMCT32, 0, 1, 0, 0, 0},
        {gs::PSMCT32, 0, 1, 1, 0, 4},
        {gs::PSMCT32, 0, 1, 2, 0, 16},
        {gs::PSMCT32, 0, 1, 0, 1, 8},
        {gs::PSMCT32, 0, 1, 8, 0, 256},
        {gs::PSMCT32, 0, 1, 0, 8, 512},
        {gs::PSMCT32, 0, 1, 64, 0, 8192},
        {gs::PSMCT32, 5, 1, 0, 0, 5 * 256},
        {gs::PSMCT32, 31, 1, 8, 0, 32 * 256},
        // Past the last block the address wraps to the start.
        {gs::PSMCT32, 16383, 1, 8, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selectPixelOffsetFunction(c.psm)(c.bp, c.bw, c.x, c.y), c.byte)
            << c.x << "," << c.y << " bp " << c.bp;
    }
    // PSMT8 at width 1 has no whole page per row: every row of pages falls
    // on the first.
    pixelWriterFor(gs::PSMT8)(memory.data(), 0, 1, 0, 64, 0x77);
    // A PSMT8 page is 64 rows high, so row 64 opens the second row of pages; one row times zero
    // pages per row leads back to page 0.
    EXPECT_EQ(pixelReaderFor(gs::PSMT8)(memory.data(), 0, 1, 0, 0), 0x77u);
    // A PSMT4 element at an odd number is the high nibble; writing it keeps
    // the low one.
    const PixelWriter t4 = pixelWriterFor(gs::PSMT4);
    // Byte 0 still holds 0x77 from the PSMT8 write, so it goes to 0x73 here and to 0xC3 after the
    // second nibble.
    t4(memory.data(), 0, 2, 0, 0, 0x3);
    const auto odd = locate(gs::PSMT4, 0, 2, 4, 2); // element 1
    // The check on memory[0] means something only if (4, 2) really is the high nibble of byte 0,
    // so the test stops if it isn't.
    ASSERT_EQ(odd.byte, 0u);
    ASSERT_EQ(odd.nibble, 1);
    t4(memory.data(), 0, 2, 4, 2, 0xC);
    EXPECT_EQ(memory[0], 0xC3);
    // Unknown codes read 0 and write nothing.
    memory[0] = 0x5A;
    // The nonzero byte set above would reveal both a stray write and a reader that returned memory
    // instead of 0.
    pixelWriterFor(0x3F)(memory.data(), 0, 1, 0, 0, 0xFFFFFFFF);
    EXPECT_EQ(memory[0], 0x5A);
    EXPECT_EQ(pixelReaderFor(0x3F)(memory.data(), 0, 1, 0, 0), 0u);
    EXPECT_EQ(readPixelByFormat(nullptr, memory.data(), 0x07, 0, 1, 0, 0), 0u);
}

TEST(PageRanges, RangesAndSets) {
    // At 64 x 32 pixels a page, 640 x 448 takes 10 x 14 = 140 pages. Starting one block later
    // spills into one more page.
    PageRange frame = pageRangeOf(0, 10, gs::PSMCT32, 0, 0, 639, 447);
    EXPECT_EQ(frame.first, 0u);
    EXPECT_EQ(frame.count, 140u);
    EXPECT_EQ(pageRangeOf(1, 10, gs::PSMCT32, 0, 0, 639, 447).count, 141u);
    // The last row lies before the first, and the answer is all 512 pages rather than none.
    EXPECT_EQ(pageRangeOf(0, 10, gs::PSMCT32, 0, 200, 0, 0).count, 512u);
    // Page numbers wrap at 512, so four pages from 510 are 510, 511, 0 and 1.
    const PageSet wrap = PageSet::fromRange({510, 4});
    for (uint32_t p : {510u, 511u, 0u, 1u})
        EXPECT_TRUE(wrap.contains(p)) << p;
    EXPECT_FALSE(wrap.contains(2));
    EXPECT_FALSE(wrap.contains(509));
    EXPECT_TRUE(PageSet::fromRange({0, 0}).empty());
    EXPECT_TRUE(wrap.intersects(PageRange{1, 1}));
    EXPECT_FALSE(wrap.intersects(PageRange{2, 100}));
}

TEST_F(LocalMemory, AProtectedPageIsCopiedAfreshOnEachEntry) {
    auto window = std::make_unique<TexturePageWindow>();
    window->protect = true;
    window->rangeFirst[0] = 1;
    window->rangeCount[0] = 1;
    memory[8192] = 1;
    // Byte 8192 opens page 1, the protected page, so this lookup enters it and takes the copy that
    // the next one is served from.
    EXPECT_EQ(*window->lookup(memory.data(), 8192), 1);
    memory[8192] = 2;
    EXPECT_EQ(*window->lookup(memory.data(), 8192), 1) << "served from the copy";
    // Page 0 is outside the protected range; going there leaves page 1, which is what makes the
    // next lookup copy afresh.
    EXPECT_EQ(*window->lookup(memory.data(), 0), 0);
    EXPECT_EQ(*window->lookup(memory.data(), 8192), 2) << "copied again on re-entry";
}

TEST_F(LocalMemory, AQuadAcrossPagesReadsAsFourSingleTexels) {
    randomize(3);
    auto window = std::make_unique<TexturePageWindow>();
    for (uint8_t psm : gs::supportedFormats) {
        const TexelQuadReader quad = selectTexelQuadReader(psm);
        const TexelReader single = selectTexelReader(psm);
        const uint32_t pw = gs_manual::pageWidth(psm);
        const uint32_t ph = gs_manual::pageHeight(psm);
        // The first point puts the four texels on four pages, the second keeps them on one, and
        // the third crosses only the vertical edge. Width 4 leaves a real page to the right even
        // for formats with 128-pixel pages.
        for (auto [x, y] : {std::pair{pw - 1, ph - 1}, std::pair{5u, 6u}, std::pair{pw - 1, 2u}}) {
            uint32_t out[4];
            quad(*window, memory.data(), 0, 4, x, x + 1, y, y + 1, out);
            EXPECT_EQ(out[0], single(nullptr, memory.data(), 0, 4, x, y)) << nameOf(psm);
            EXPECT_EQ(out[1], single(nullptr, memory.data(), 0, 4, x + 1, y)) << nameOf(psm);
            EXPECT_EQ(out[2], single(nullptr, memory.data(), 0, 4, x, y + 1)) << nameOf(psm);
            EXPECT_EQ(out[3], single(nullptr, memory.data(), 0, 4, x + 1, y + 1)) << nameOf(psm);
        }
    }
    // Starting from ones shows that the reader for an unknown code stores zeros rather than
    // leaving the output untouched.
    uint32_t out[4] = {1, 1, 1, 1};
    selectTexelQuadReader(0x3F)(*window, memory.data(), 0, 1, 0, 1, 0, 1, out);
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0u);
}

TEST_F(LocalMemory, TracingRecordsTheAccessesAroundAPageChange) {
    auto window = std::make_unique<TexturePageWindow>();
    window->trace = true;
    window->tagDraw = 1;
    window->tagRow = 2;
    window->tagColumn = 3;
    window->lookup(memory.data(), 0);
    window->lookup(memory.data(), 4);
    // The traced page is kept as the byte address of its start, so the next page shows as 8192,
    // not 1.
    EXPECT_EQ(window->lastTracedPage, 0u);
    EXPECT_FALSE(window->previousAccess.valid);
    window->lookup(memory.data(), 8192); // the same tags enter the next page
    EXPECT_EQ(window->lastTracedPage, 8192u);
    EXPECT_TRUE(window->previousAccess.valid);
    // Accesses are numbered from 0, so number 1 is the lookup at byte 4, the last before the page
    // changed.
    EXPECT_EQ(window->previousAccess.number, 1u);
    EXPECT_TRUE(window->previousSameTags);
    EXPECT_EQ(window->lastAccess.number, 2u);
    window->tagColumn = 4;
    window->lookup(memory.data(), 0);
    EXPECT_FALSE(window->previousSameTags);
    EXPECT_EQ(window->accessCount, 4u);
    // A quad inside one page counts four accesses, the last one recorded.
    uint32_t out[4];
    // The four earlier lookups took numbers 0 to 3; the quad takes 4 to 7.
    selectTexelQuadReader(gs::PSMCT32)(*window, memory.data(), 0, 1, 4, 5, 4, 5, out);
    EXPECT_EQ(window->accessCount, 8u);
    EXPECT_EQ(window->lastAccess.number, 7u);
}

TEST_F(LocalMemory, PrepareForDrawProtectsWhenTheTextureMeetsTheFrame) {
    auto window = std::make_unique<TexturePageWindow>();
    GSRasterPrim prim;
    prim.context.fbp = 0;            // frame: pages 0-139
    // From page 400 there are 112 pages to the end of memory, so 28 of the 140 wrap to the start.
    prim.context.zbp = 400;          // Z: pages 400-511 and 0-27
    // Texture bases count blocks while frame and Z bases count pages, hence the factor 32. The 256
    // x 256 texture takes 4 x 8 pages, 64 to 95.
    prim.context.tex.tbp0 = 64 * 32; // texture at page 64, inside the frame
    prim.context.tex.tbw = 4;
    prim.context.tex.psm = gs::PSMCT32;
    prim.textureWidth = 256;
    prim.textureHeight = 256;
    prim.attributes[2] = 1; // textured
    memory[8192 * 3] = 5;
    // This must come before prepareForDraw, which copies the page the window is on at that moment.
    // The 6 stored later is therefore not seen through the window.
    window->lookup(memory.data(), 8192 * 3); // reading a frame page in place
    window->prepareForDraw(memory.data(), prim);
    EXPECT_TRUE(window->protect);
    EXPECT_TRUE(window->servingCopy) << "the page the reader is on keeps its old contents";
    EXPECT_EQ(window->rangeFirst[0], 0u);
    EXPECT_EQ(window->rangeCount[0], 140u);
    EXPECT_EQ(window->rangeFirst[1], 400u);
    memory[8192 * 3] = 6;
    EXPECT_EQ(*window->lookup(memory.data(), 8192 * 3), 5);

    prim.context.tex.tbp0 = 300 * 32; // apart from frame and Z
    window->prepareForDraw(memory.data(), prim);
    EXPECT_FALSE(window->protect);
    prim.context.tex.tbp0 = 64 * 32;
    // The texture base overlaps the frame again, so only the missing texture flag can turn
    // protection off.
    prim.attributes[2] = 0; // untextured
    window->prepareForDraw(memory.data(), prim);
    EXPECT_FALSE(window->protect);
}

} // namespace
