// Address rules, the formats the CPU GS does not know, the drawing-context
// records and the dirty areas of GS local memory.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "orvex/GS/GSDrawingContext.h"
#include "orvex/GS/GSLocalMemory.h"
#include "temp_folder.h"

using namespace OrvexGs;

namespace {

// TW and TH are base-2 logarithms of the size, so a 256-texel side is passed as 8. Fields that are
// not among the five parameters keep what a default-built register holds.
GIFRegTEX0 tex0Of(std::uint32_t tbp0, std::uint32_t tbw, std::uint32_t psm, std::uint32_t tw,
                  std::uint32_t th) {
    GIFRegTEX0 t;
    t.TBP0 = tbp0;
    t.TBW = tbw;
    t.PSM = psm;
    t.TW = tw;
    t.TH = th;
    return t;
}

// A file that cannot be opened yields an empty string instead of an error, so an unwritten dump
// shows up as failed text searches in the caller.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(OrvexGsMemoryAddressing, BlocksPagesAndTheWrap) {
    GSLocalMemory lm;
    const GSPsmInfo& ct32 = GSPsmTable[0];
    // Base 16383 is the last block, so the block to its right must wrap to 0 instead of becoming
    // 16384.
    EXPECT_EQ(ct32.BlockIndex(0, 0, 16383, 1), 16383u);
    EXPECT_EQ(ct32.BlockIndex(8, 0, 16383, 1), 0u);
    // Blocks inside a page are not in reading order: one step right from block 0 gives 1, one step
    // down gives 2. Whole pages are in reading order, 32 blocks each, so with a width of 2 one
    // page right is 32 and one page down is 2 * 32 = 64.
    EXPECT_EQ(ct32.BlockIndex(8, 0, 0, 1), 1u);
    EXPECT_EQ(ct32.BlockIndex(0, 8, 0, 1), 2u);
    EXPECT_EQ(ct32.BlockIndex(64, 0, 0, 2), 32u);
    EXPECT_EQ(ct32.BlockIndex(0, 32, 0, 2), 64u);
    // The Z format starts its page at block 24 instead of 0. A block holds 64 words, so the same
    // corner has word address 24 * 64 = 0x600.
    EXPECT_EQ(GSPsmTable[48].BlockIndex(0, 0, 0, 1), 24u);
    EXPECT_EQ(GSPsmTable[48].PixelAddress(0, 0, 0, 1), 0x600u);
    // An 8-bit buffer one 64-pixel unit wide has no whole page in a row: its
    // page rows all fall on the first.
    EXPECT_EQ(GSPsmTable[19].PixelAddress(0, 64, 0, 1), GSPsmTable[19].PixelAddress(0, 0, 0, 1));

    // The last word of memory and the one after it, through the writer.
    GSPsmTable[0].WritePixelAt(lm, (1u << 20) - 1, 0x11111111);
    // Addresses here count 32-bit words, and 4 MiB holds 1 << 20 of them, so this index is one
    // past the end and has to land on word 0.
    GSPsmTable[0].WritePixelAt(lm, 1u << 20, 0x22222222);
    std::uint32_t first;
    std::memcpy(&first, lm.data(), 4);
    EXPECT_EQ(first, 0x22222222u);
    // The mirrored views show the start again past the end.
    EXPECT_EQ(std::memcmp(lm.data() + GSLocalMemory::kMemorySize, lm.data(), 4), 0);

    // Start, last and end blocks, and overlaps across the end of memory.
    const GSVector4i page{0, 0, 64, 32};
    // Base 40 lies 8 blocks into the second page. The start is rounded down to that page's first
    // block, 32.
    EXPECT_EQ(GSLocalMemory::RectStartBlock(40, 1, 0, page), 32u);
    // The last block is inclusive: one page from base 0 runs from 0 to 31.
    EXPECT_EQ(GSLocalMemory::RectLastBlock(0, 1, 0, page), 31u);
    // The end block is not folded back into 0..16383. A range that runs over the end of memory
    // therefore still has its end above its start.
    EXPECT_GE(GSLocalMemory::RectEndBlock(16380, 1, 0, {0, 0, 64, 64}), 16384u);
    // Two pages from block 16370 run past 16383 and continue at block 0, where they meet the
    // second range. Comparing plain start and end numbers without the wrap would miss this.
    EXPECT_TRUE(GSLocalMemory::BlockRangesOverlap(16370, 1, 0, {0, 0, 64, 64}, 0, 1, 0, page));
    EXPECT_FALSE(GSLocalMemory::BlockRangesOverlap(64, 1, 0, page, 0, 1, 0, page));
    // Block 96 begins page 3. With two pages to a row that is column 1, row 1, so its corner is at
    // x 64, y 32.
    EXPECT_EQ(GSLocalMemory::PageRectOfBlocks(0, 96, 2, 0), (GSVector4i{64, 32, 128, 64}));
    EXPECT_TRUE(GSIsPageAlignedRect(0, {64, 32, 128, 96}));
    EXPECT_FALSE(GSIsPageAlignedRect(0, {64, 32, 128, 100}));
    // The mask has four bits for each side of the rectangle. Only the bottom edge, 100, is no
    // multiple of the 32-line page height, so only the highest four bits are clear.
    EXPECT_EQ(GSPageAlignedMask(0, {64, 32, 128, 100}), 0x0FFF);
}

TEST(OrvexGsMemoryAddressing, PageRanges) {
    GSLocalMemory lm;
    const GSAddressTable aligned = GSPsmTable[0].Bind(0, 1, 0);
    const GSPageRange a = aligned.PageRange({0, 0, 64, 32});
    // With an aligned base nothing sticks out before or after the whole pages, so the first,
    // middle and last bounds meet and the range is a single page.
    EXPECT_EQ(a.firstStart, a.middleStart);
    EXPECT_EQ(a.firstEnd, a.lastEnd);
    EXPECT_EQ(a.firstEnd - a.firstStart, 1);
    // Base 16 is half a page. The same rectangle now covers blocks 16 to 47, which touch both page
    // 0 and page 1.
    const GSAddressTable shifted = GSPsmTable[0].Bind(16, 1, 0);
    const GSPageRange s = shifted.PageRange({0, 0, 64, 32});
    EXPECT_EQ(s.firstStart, a.firstStart);
    EXPECT_EQ(s.firstEnd, a.firstEnd + 1) << "a base inside a page spills into the next one";
    EXPECT_FALSE(s.coversAll);
    // 2048 by 1024 pixels are 32 by 32 pages, 1024 in all, which is twice the 512 pages of memory.
    EXPECT_TRUE(GSPsmTable[0].Bind(0, 32, 0).PageRange({0, 0, 2048, 1024}).coversAll);
}

TEST(OrvexGsMemoryAddressing, FrameZTablesAndTheirKeys) {
    GSLocalMemory lm;
    GIFRegFRAME frame;
    // FBP and ZBP count pages while PixelAddress takes blocks, hence the bases 10 * 32 = 320 and
    // 100 * 32 = 3200 in the checks below.
    frame.FBP = 10;
    frame.FBW = 10;
    frame.PSM = 0;
    GIFRegZBUF zbuf;
    zbuf.ZBP = 100;
    zbuf.PSM = 48;
    const GSFrameZAddressTable* t = lm.GetFrameZAddressTable(frame, zbuf);
    frame.FBMSK = 0xFF;
    zbuf.ZMSK = 1;
    EXPECT_EQ(lm.GetFrameZAddressTable(frame, zbuf), t) << "masks are not part of the key";
    // Offsets equal the pixel addresses (in halfwords for 32-bit formats).
    for (int y : {0, 1, 31, 32, 100, 447}) {
        // There is one column entry for every four pixels, so the x values are multiples of 4. The
        // last one, 636, starts the final group of a 640-pixel row.
        for (int x : {0, 4, 60, 64, 636}) {
            // An offset is the sum of a part that depends only on y and a part that depends only
            // on x. Index 0 is the frame and index 1 the Z buffer. The shift turns word addresses
            // into halfwords.
            EXPECT_EQ(static_cast<std::uint32_t>(t->rows[y][0] + t->columns[x / 4][0]),
                      GSPsmTable[0].PixelAddress(x, y, 320, 10) << 1)
                << x << "," << y;
            EXPECT_EQ(static_cast<std::uint32_t>(t->rows[y][1] + t->columns[x / 4][1]),
                      GSPsmTable[48].PixelAddress(x, y, 3200, 10) << 1);
        }
    }
    // Two pairs whose 4-bit PSM codes agree: PSMT4HL against PSMZ32 and PSM 18
    // against PSMZ16S. Each gets its own offsets.
    for (auto [p1, p2] : {std::pair{36u, 48u}, std::pair{18u, 58u}}) {
        // Both copies are paired with the same zbuf, so a difference between the two tables can
        // only come from the frame format.
        GIFRegFRAME f1 = frame, f2 = frame;
        f1.PSM = p1;
        f2.PSM = p2;
        const GSFrameZAddressTable* a = lm.GetFrameZAddressTable(f1, zbuf);
        const GSFrameZAddressTable* b = lm.GetFrameZAddressTable(f2, zbuf);
        EXPECT_NE(a, b);
        EXPECT_EQ(a->framePsm, p1);
        EXPECT_EQ(b->framePsm, p2);
        // Different pointers alone would also pass if both tables had been filled from one format,
        // so the row offsets themselves must differ.
        EXPECT_NE(std::memcmp(a->rows, b->rows, sizeof(a->rows)), 0);
    }
}

TEST(OrvexGsMemoryAddressing, PageBlockMasksMatchABruteForceBlockList) {
    GSLocalMemory lm;
    // The shapes include a base inside a page (5), a width above the 1024-texel cap (tw 12), and a
    // 1024-texel texture in a 512-pixel buffer (tbw 8), where different texture positions reach
    // the same block.
    struct Case {
        std::uint32_t tbp0, tbw, psm, tw, th;
    } cases[] = {{0, 1, 0, 5, 5},  {0x120, 4, 0, 8, 7},   {0x40, 2, 19, 7, 6},
                 {0, 4, 20, 8, 8}, {0x200, 8, 0, 12, 10}, {5, 3, 2, 9, 9}};
    for (const Case& c : cases) {
        const GIFRegTEX0 t = tex0Of(c.tbp0, c.tbw, c.psm, c.tw, c.th);
        const std::shared_ptr<const GSPageBlockMasks> lists = lm.GetPageBlockMasks(t);
        const GSPsmInfo& f = GSPsmTable[c.psm];
        const int bw = static_cast<int>(f.blockSize[0]);
        const int bh = static_cast<int>(f.blockSize[1]);
        // The brute force: every block of the (capped) texture by its pixels.
        const int w = std::max(1 << std::min(c.tw, 10u), bw);
        // The lower limit of one block makes a texture flatter than a block still count as a full
        // block row.
        const int h = std::max(1 << std::min(c.th, 10u), bh);
        std::vector<std::set<std::uint32_t>> want(512);
        for (int by = 0; by < h / bh; ++by) {
            for (int bx = 0; bx < w / bw; ++bx) {
                const std::uint32_t block = f.BlockIndex(bx * bw, by * bh, c.tbp0, c.tbw);
                // A block's page is its number divided by 32. Its position in the texture is coded
                // as 128 block columns to a row, enough for 1024 texels in 8-texel blocks. Column
                // 3 of row 1 becomes 131.
                want[block >> 5].insert(static_cast<std::uint32_t>(by * 128 + bx));
            }
        }
        int nonEmpty = 0;
        for (int page = 0; page < 512; ++page) {
            std::set<std::uint32_t> got;
            std::uint32_t lastWord = 0;
            // Word 0 is a valid first entry but is not greater than the initial lastWord, so the
            // order check has to skip the first entry.
            bool firstEntry = true;
            // An entry packs two halves: the low 32 bits are the index of a 32-block word, the
            // high 32 bits a keep mask for that word.
            for (std::uint64_t e : (*lists)[page]) {
                const auto word = static_cast<std::uint32_t>(e);
                EXPECT_TRUE(firstEntry || word > lastWord) << "sorted, one entry a word";
                firstEntry = false;
                lastWord = word;
                const auto keep = static_cast<std::uint32_t>(e >> 32);
                for (int b = 0; b < 32; ++b) {
                    // A clear bit marks a block that lies in this page. In word 4, the mask
                    // 0xFFFFFFF7 has only bit 3 clear and so names position 4 * 32 + 3 = 131.
                    if (((keep >> b) & 1) == 0) {
                        got.insert(word * 32 + static_cast<std::uint32_t>(b));
                    }
                }
            }
            ASSERT_EQ(got, want[page]) << "page " << page << " psm " << c.psm << " tw " << c.tw;
            nonEmpty += got.empty() ? 0 : 1;
        }
        // Comparing shared pointers compares identity, so a rebuilt list with equal contents would
        // fail here.
        EXPECT_EQ(lm.GetPageBlockMasks(t), lists);
        if (c.tw == 5 && c.th == 5 && c.psm == 0) {
            EXPECT_EQ(nonEmpty, 1) << "a texture inside one page";
        }
    }
}

// The lists keep only the pages a texture touches, and the cache holds a
// bounded number of shapes: 200,000 distinct ones stay far under 64 MB of
// heap, while lists a texture source still holds are never dropped.
TEST(OrvexGsMemoryAddressing, PageBlockMaskCacheStaysBoundedAndKeepsHeldLists) {
    GSLocalMemory lm;
    const GIFRegTEX0 heldShape = tex0Of(0x40, 4, 0, 8, 8);
    // Keeping this pointer for the whole test plays the part of a texture source that still uses
    // its lists.
    std::shared_ptr<const GSPageBlockMasks> held = lm.GetPageBlockMasks(heldShape);
    std::vector<std::uint64_t> heldEntries;
    for (std::uint32_t page = 0; page < 512; ++page) {
        for (const std::uint64_t e : (*held)[page]) {
            // The entries are copied by value, so the comparison at the end also notices a list
            // that was changed in place behind an unchanged pointer.
            heldEntries.push_back(e);
        }
    }
    const struct mallinfo2 before = mallinfo2();
    const std::uint32_t psms[] = {0, 2, 19, 20}; // PSMCT32, PSMCT16, PSMT8, PSMT4
    std::size_t peak = 0;
    for (std::uint32_t i = 0; i < 200000; ++i) {
        // Distinct by base, format and width; every hundredth one large.
        const bool large = i % 100 == 0;
        // The base changes fastest, the width steps every 16384 rounds and the format every
        // 131072, so no combination repeats within the 200,000 rounds and each call asks for a new
        // shape.
        const GIFRegTEX0 t = tex0Of(i % 16384, 1 + (i / 16384) % 8, psms[(i / 131072) % 4],
                                    large ? 10 : i % 5, large ? 10 : (i / 7) % 5);
        (void)lm.GetPageBlockMasks(t);
        // The count is sampled after every call, because a final count would hide a cache that
        // overshoots and is trimmed later.
        peak = std::max(peak, lm.PageBlockMaskShapes());
    }
    const struct mallinfo2 after = mallinfo2();
    // glibc counts blocks obtained through mmap separately from the ordinary heap, so both figures
    // are needed to see large allocations.
    const auto heap = [](const struct mallinfo2& m) { return m.uordblks + m.hblkhd; };
    // The limit is added to the earlier figure instead of subtracting the two unsigned values,
    // which would wrap if the heap had shrunk. The subtraction in the message runs only on
    // failure, when the later figure is the larger one.
    EXPECT_LT(heap(after), heap(before) + 64u * 1024 * 1024)
        << "heap grew by " << (heap(after) - heap(before)) / 1024 << " KiB";
    EXPECT_LE(peak, GSLocalMemory::kPageMaskShapes + 1);
    EXPECT_EQ(lm.GetPageBlockMasks(heldShape), held) << "a held shape stays cached";
    std::vector<std::uint64_t> now;
    for (std::uint32_t page = 0; page < 512; ++page) {
        for (const std::uint64_t e : (*held)[page]) {
            now.push_back(e);
        }
    }
    EXPECT_EQ(now, heldEntries);
}

TEST(OrvexGsMemoryFormats, TheCpuGsUnknownFormatsFollowTheirOwnRules) {
    GSLocalMemory lm;
    // Undefined PSMs act as PSMCT32: same address, same word.
    for (std::uint32_t psm : {3u, 7u, 33u, 63u}) {
        GSPsmTable[psm].WritePixel(lm, 13, 7, 0xCAFEF00D, 64, 2);
        EXPECT_EQ(GSPsmTable[0].ReadPixel(lm, 13, 7, 64, 2), 0xCAFEF00Du);
        EXPECT_EQ(GSPsmTable[psm].formatClass, 3);
        EXPECT_EQ(GSPsmTable[psm].bitsPerPixel, 32);
    }
    // PSM 18 pixels are PSMCT32 words; its bulk reader reads halfwords in the
    // 16-bit layout and takes each row's bytes as packed 3-byte pixels.
    EXPECT_EQ(GSPsmTable[18].blockSize[0], 16u);
    EXPECT_EQ(GSPsmTable[18].pixelMask, 0x00FFFFFFu);
    // A fixed seed gives the same halfwords on every run, so a failure can be repeated.
    std::mt19937 rng(8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            // The source is written as PSMCT16 because the bulk reader under test uses that
            // layout. One 16 by 8 block at 0x100 is filled.
            GSPsmTable[2].WritePixel(lm, x, y, rng() & 0xFFFF, 0x100, 1);
        }
    }
    const GSAddressTable table = GSPsmTable[18].Bind(0x100, 1, 18);
    // A tile just large enough, guarded on both sides (ASan sees any write
    // past it).
    std::vector<std::uint32_t> tile(16 * 8);
    GSPsmTable[18].ReadTextureAligned(
        lm, table, {0, 0, 16, 8}, reinterpret_cast<std::uint8_t*>(tile.data()), 64, GIFRegTEXA{});
    for (int y = 0; y < 8; ++y) {
        std::vector<std::uint8_t> packed;
        for (int x = 0; x < 16; ++x) {
            const std::uint32_t h = GSPsmTable[2].ReadPixel(lm, x, y, 0x100, 1);
            // Each halfword is split low byte first, giving 32 bytes for a row of 16 pixels.
            packed.push_back(static_cast<std::uint8_t>(h));
            packed.push_back(static_cast<std::uint8_t>(h >> 8));
        }
        for (int x = 0; x < 16; ++x) {
            std::uint32_t want = 0;
            for (int b = 0; b < 3; ++b) {
                const std::size_t i = static_cast<std::size_t>(x * 3 + b);
                // Sixteen 3-byte pixels would need 48 bytes but a row has 32. Pixel 10 takes bytes
                // 30 and 31 and a zero, and pixels 11 to 15 are zero altogether.
                want |= (i < packed.size() ? std::uint32_t{packed[i]} : 0u) << (8 * b);
            }
            ASSERT_EQ(tile[static_cast<std::size_t>(y * 16 + x)], want) << x << "," << y;
        }
    }
    // A PSM 18 tile read at an offset stays inside its rectangle's own columns.
    std::vector<std::uint32_t> small(16 * 8);
    // With a width of 2, x = 64 begins the second page. The values are not compared: the
    // exact-size buffer and the read itself are the check.
    GSPsmTable[18].ReadTextureAligned(lm, GSPsmTable[18].Bind(0x100, 2, 18), {64, 8, 80, 16},
                                      reinterpret_cast<std::uint8_t*>(small.data()), 64,
                                      GIFRegTEXA{});

    // Transfers in PSM 18 move nothing through the pixel walk.
    GIFRegBITBLTBUF blt;
    blt.DPSM = 18;
    GIFRegTRXPOS pos;
    pos.DSAX = 3;
    GIFRegTRXREG reg;
    reg.RRW = 5;
    reg.RRH = 1;
    // WriteImageUnaligned takes the position by reference and would advance it for each pixel
    // stored, so unchanged values show that the walk did not start.
    int tx = 4, ty = 0;
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    GSLocalMemory::WriteImageUnaligned(lm, tx, ty, data, 8, blt, pos, reg);
    EXPECT_EQ(tx, 4);
    EXPECT_EQ(ty, 0);
}

TEST(OrvexGsMemoryFormats, PixelAndColourRules) {
    GSLocalMemory lm;
    GIFRegTEXA texa;
    texa.TA0 = 0x40;
    texa.TA1 = 0x80;
    // Writes one raw halfword at the origin and reads it back as a texel, which makes each check
    // independent of the previous pixel. TEXA is passed by value, so later changes to texa apply
    // only to later calls.
    auto texel16 = [&](std::uint32_t h, GIFRegTEXA t) {
        GSPsmTable[2].WritePixel(lm, 0, 0, h, 0, 1);
        return GSPsmTable[2].ReadTexel(lm, 0, 0, tex0Of(0, 1, 2, 1, 1), t);
    };
    // Bit 15 chooses the alpha: set takes TA1 (0x80), clear takes TA0 (0x40).
    EXPECT_EQ(texel16(0x8000, texa), 0x80000000u);
    EXPECT_EQ(texel16(0x0000, texa), 0x40000000u);
    texa.AEM = 1;
    // With AEM on, a black texel whose alpha bit is clear becomes fully transparent instead of
    // taking TA0.
    EXPECT_EQ(texel16(0x0000, texa), 0u);
    texa.AEM = 0;
    texa.TA0 = 0x80;
    // Each 5-bit channel is shifted up by three and the low bits stay zero: 31 becomes 0xF8, not
    // 0xFF.
    EXPECT_EQ(texel16(0x7FFF, texa), 0x80F8F8F8u);
    GSPsmTable[1].WritePixel(lm, 0, 0, 0, 0, 1);
    // A 24-bit texel has no alpha bit, so its alpha comes from TA0, and the same black rule
    // applies once AEM is on.
    EXPECT_EQ(GSPsmTable[1].ReadTexel(lm, 0, 0, tex0Of(0, 1, 1, 1, 1), texa), 0x80000000u);
    texa.AEM = 1;
    EXPECT_EQ(GSPsmTable[1].ReadTexel(lm, 0, 0, tex0Of(0, 1, 1, 1, 1), texa), 0u);

    // 16-bit frame writes pack each channel's top five bits and alpha's top bit.
    const std::uint32_t a16 = GSPsmTable[2].PixelAddress(0, 0, 0, 1);
    GSPsmTable[2].WriteFrameAt(lm, a16, 0x80FF8040);
    // From 0x80FF8040, red 0x40 gives 8, green 0x80 gives 16, blue 0xFF gives 31, and alpha 0x80
    // sets bit 15.
    EXPECT_EQ(GSPsmTable[2].ReadPixelAt(lm, a16), (8u | (16u << 5) | (31u << 10) | 0x8000u));

    // H formats and 4-bit formats keep the bits they do not own.
    GSPsmTable[0].WritePixel(lm, 5, 5, 0x12345678, 0, 1);
    // Format 27 owns only the top byte of the word, so 0x12 turns into 0xAB and the low 24 bits
    // stay.
    GSPsmTable[27].WritePixel(lm, 5, 5, 0xAB, 0, 1);
    EXPECT_EQ(GSPsmTable[0].ReadPixel(lm, 5, 5, 0, 1), 0xAB345678u);
    // Formats 36 and 44 own the low and high half of that top byte. Writing 5 and then 0xA yields
    // 0xA5, which format 27 reads back as one index.
    GSPsmTable[36].WritePixel(lm, 5, 5, 0x5, 0, 1);
    GSPsmTable[44].WritePixel(lm, 5, 5, 0xA, 0, 1);
    EXPECT_EQ(GSPsmTable[0].ReadPixel(lm, 5, 5, 0, 1), 0xA5345678u);
    EXPECT_EQ(GSPsmTable[27].ReadPixel(lm, 5, 5, 0, 1), 0xA5u);
    GSPsmTable[20].WritePixel(lm, 2, 0, 0x3, 0, 2);
    GSPsmTable[20].WritePixel(lm, 3, 0, 0xC, 0, 2);
    EXPECT_EQ(GSPsmTable[20].ReadPixel(lm, 2, 0, 0, 2), 0x3u);
    EXPECT_EQ(GSPsmTable[20].ReadPixel(lm, 3, 0, 0, 2), 0xCu);

    // An indexed frame at the top of memory: its address is a word index
    // and stays inside the 4 MiB.
    const std::uint32_t top = GSPsmTable[19].PixelAddress(127, 63, 16352, 2);
    GSPsmTable[19].WriteFrameAt(lm, top, 0x55AA55AA);
    GSPsmTable[20].WriteFrameAt(lm, GSPsmTable[20].PixelAddress(127, 127, 16352, 2), 0x55AA55AA);
    SUCCEED();
}

TEST(OrvexGsMemoryFormats, OddWidthFourBitTransfersInOneBytePieces) {
    for (std::uint32_t psm : {20u, 36u, 44u}) {
        GSLocalMemory whole;
        std::vector<std::uint8_t> once(GSLocalMemory::kMemorySize);
        GIFRegBITBLTBUF blt;
        blt.DBP = 0x80;
        blt.DBW = 2;
        blt.DPSM = psm;
        GIFRegTRXPOS pos;
        pos.DSAX = 4;
        pos.DSAY = 2;
        GIFRegTRXREG reg;
        reg.RRW = 7;
        reg.RRH = 5;
        // 35 four-bit pixels need 17.5 bytes, rounded up to 18, so the last high nibble is
        // padding. With 7 pixels to a row, every second row starts in the middle of a byte.
        std::vector<std::uint8_t> data((7 * 5 + 1) / 2);
        std::mt19937 rng(psm);
        for (auto& b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        int tx = 4, ty = 2;
        GSPsmTable[psm].WriteImage(whole, tx, ty, data.data(), static_cast<int>(data.size()), blt,
                                   pos, reg);
        std::memcpy(once.data(), whole.data(), once.size());
        // Clearing the memory keeps the second pass from succeeding on what the first one left.
        // The comparison of all 4 MiB also relies on a new GSLocalMemory starting out zeroed.
        std::memset(whole.data(), 0, GSLocalMemory::kMemorySize);
        tx = 4;
        ty = 2;
        // One byte at a time, each piece its own exact-size buffer (ASan sees
        // a read past any of them).
        for (std::uint8_t b : data) {
            std::vector<std::uint8_t> piece{b};
            // tx and ty carry the position from one call to the next. The fourth byte spans two
            // rows: its low nibble is the last pixel of row 0 and its high nibble the first of row
            // 1.
            GSPsmTable[psm].WriteImage(whole, tx, ty, piece.data(), 1, blt, pos, reg);
        }
        EXPECT_EQ(std::memcmp(once.data(), whole.data(), once.size()), 0) << "psm " << psm;
        // The d-th pixel of the rectangle holds nibble d of the data.
        for (int d = 0; d < 35; ++d) {
            // For d = 7 this gives x 4, y 3, and the value is the high nibble of data[3].
            const int x = 4 + d % 7;
            const int y = 2 + d / 7;
            EXPECT_EQ(GSPsmTable[psm].ReadPixel(whole, x, y, 0x80, 2),
                      (data[d / 2] >> ((d & 1) * 4)) & 0xFu);
        }
    }
}

TEST(OrvexGsMemoryRecords, ScissorFitTextureSizeAndDumps) {
    GSDrawContextRegs ctx;
    ctx.SCISSOR.SCAX0 = 0;
    ctx.SCISSOR.SCAX1 = 639;
    ctx.SCISSOR.SCAY0 = 0;
    ctx.SCISSOR.SCAY1 = 447;
    ctx.XYOFFSET.OFX = 0x8000;
    ctx.XYOFFSET.OFY = 0x8800;
    ctx.ComputeScissor();
    // The register's limits are inclusive and the rectangle's right and bottom are exclusive, so
    // 639 and 447 become 640 and 448.
    EXPECT_EQ((std::vector<int>(ctx.scissorRect, ctx.scissorRect + 4)),
              (std::vector<int>{0, 0, 640, 448}));
    // The box is in sixteenths of a pixel and moved back by half a pixel, 8 units: 640 * 16 - 8 =
    // 10232 and 448 * 16 - 8 = 7160.
    EXPECT_EQ((std::vector<int>(ctx.scissorBox, ctx.scissorBox + 4)),
              (std::vector<int>{-8, -8, 10232, 7160}));
    EXPECT_EQ(ctx.offsetPair[2], 0x8000u);

    // st holds the smallest s and t, then the largest, in texels. The wanted sizes are logarithms:
    // reaching 100 needs 128 texels, so 7, and reaching 40 needs 64, so 6. Region modes can also
    // enlarge: a MAXU of 600 raises a width of 256 to 1024. In repeat mode a range starting at -1
    // keeps the full width.
    struct Case {
        std::uint32_t tw, th, wms, wmt, minu, maxu, minv, maxv;
        float st[4];
        bool linear;
        std::uint32_t wantTw, wantTh;
    } cases[] = {
        {10, 10, 1, 1, 0, 0, 0, 0, {0, 0, 100, 40}, false, 7, 6},
        {10, 10, 1, 1, 0, 0, 0, 0, {0, 0, 5, 5}, false, 3, 3},
        {8, 8, 1, 1, 0, 0, 0, 0, {0, 0, 5, 5}, false, 8, 8},
        {8, 8, 2, 1, 0, 600, 0, 0, {0, 0, 700, 5}, false, 10, 8},
        {8, 8, 3, 1, 0, 700, 0, 0, {0, 0, 1, 1}, false, 10, 8},
        {11, 4, 1, 1, 0, 0, 0, 0, {0, 0, 5, 5}, false, 0, 4},
        {11, 8, 1, 1, 0, 0, 0, 0, {0, 0, 5, 5}, false, 3, 3},
        {10, 10, 0, 0, 0, 0, 0, 0, {-1, 0, 100, 40}, false, 10, 6},
        {15, 13, 1, 1, 0, 0, 0, 0, {0, 0, 5, 5}, false, 3, 3},
    };
    // One ctx serves all cases, so TEX0 and every CLAMP field used here must be set again each
    // time.
    for (const Case& c : cases) {
        ctx.TEX0 = tex0Of(0x100, 4, 0, c.tw, c.th);
        ctx.CLAMP.WMS = c.wms;
        ctx.CLAMP.WMT = c.wmt;
        ctx.CLAMP.MINU = c.minu;
        ctx.CLAMP.MAXU = c.maxu;
        ctx.CLAMP.MINV = c.minv;
        ctx.CLAMP.MAXV = c.maxv;
        const GIFRegTEX0 out = ctx.FitTextureSize(c.st, c.linear, false);
        EXPECT_EQ(out.TW, c.wantTw) << c.tw << "x" << c.th << " wms " << c.wms;
        EXPECT_EQ(out.TH, c.wantTh) << c.tw << "x" << c.th << " wms " << c.wms;
        EXPECT_EQ(out.TBP0, 0x100u);
        // Mipmapped: the register's TEX0, but never more than 1024 texels a
        // side (a size the GS cannot have must not ask gigabytes).
        GIFRegTEX0 mipmapped = ctx.TEX0;
        mipmapped.TW = std::min(c.tw, 10u);
        mipmapped.TH = std::min(c.th, 10u);
        // Comparing the whole 64-bit register shows that, apart from the capped TW and TH, no
        // other field was altered.
        EXPECT_EQ(ctx.FitTextureSize(c.st, c.linear, true).U64, mipmapped.U64)
            << c.tw << "x" << c.th;
    }

    vxtest::TempFolder folder;
    const std::filesystem::path path = folder.path() / "00001_context.txt";
    GSDrawEnvRegs env;
    env.Reset();
    env.PRIM.PRIM = 6;
    env.PRIM.TME = 1;
    env.DIMX.U64 = 0x0000000000000004ull | (0x3ull << 60); // DM00 = -4, DM33 = 3
    // DumpText adds to the file. The environment has to be dumped before the context, because the
    // checks expect PRIM at the very start and the context's registers in the same text.
    env.DumpText(path.string().c_str());
    // K has four fractional bits, so -16 is printed as -1.0000 and the later 32 as 2.0000.
    ctx.TEX1.K = -16; // the 12-bit field 0xFF0
    // The selectors pick Cs, Cd, the fixed alpha and Cd again, which the dump spells out as (Cs -
    // Cd) * Af + Cd.
    ctx.ALPHA.A = 0;
    ctx.ALPHA.B = 1;
    ctx.ALPHA.C = 2;
    ctx.ALPHA.D = 1;
    // FBP is stored in pages but printed in blocks: 2 * 32 = 0x40.
    ctx.FRAME.FBP = 2;
    ctx.FRAME.PSM = 2;
    ctx.DumpText(path.string().c_str());
    const std::string text = readFile(path);
    // Calling rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("PRIM:\n    PRIM: 6 # SPRITE\n    IIP: 0\n    TME: 1\n", 0), 0u);
    EXPECT_NE(text.find("    DM33: 3\n"), std::string::npos);
    EXPECT_NE(text.find("    DM00: -4\n    DM13: 0\n\nDTHE:"), std::string::npos);
    EXPECT_NE(text.find("    K: -1.0000\n"), std::string::npos);
    EXPECT_NE(text.find("    # => (Cs - Cd) * Af + Cd\n\n"), std::string::npos);
    EXPECT_NE(text.find("FRAME:\n    FBP: 0x40 # (*32)\n    FBW: 0\n    PSM: 0x2 # C_16\n"),
              std::string::npos);
    EXPECT_NE(text.find("XYOFFSET:\n    OFX: 2048.0000\n    OFY: 2176.0000\n"), std::string::npos);
    ctx.TEX1.K = 32;
    ctx.DumpText(path.string().c_str());
    EXPECT_NE(readFile(path).find("    K: 2.0000\n"), std::string::npos);
}

TEST(OrvexGsMemoryRecords, DirtyAreas) {
    GSLocalMemory lm;
    const GSDirtyArea a({8, 8, 24, 16}, 0, 1, 7, true);
    // The rectangle is scaled by the ratio of block sizes. From 8 by 8 to the 16 by 8 blocks of
    // PSMCT16 only x doubles; for the 16 by 16 blocks of PSMT8 both axes double.
    EXPECT_EQ(a.ScaledRect(tex0Of(0, 1, 2, 0, 0), false), (GSVector4i{16, 8, 48, 16}));
    EXPECT_EQ(a.ScaledRect(tex0Of(0, 1, 19, 0, 0), false), (GSVector4i{16, 16, 48, 32}));
    EXPECT_EQ(a.ScaledRect(tex0Of(0, 1, 0, 0, 0), false), a.rect);
    const GSDirtyArea b({3, 5, 9, 10}, 0, 1, 8, true);
    // Passing true widens the rectangle outward to whole 8 by 8 blocks: 3 and 5 go down to 0, 9
    // and 10 go up to 16.
    EXPECT_EQ(b.ScaledRect(tex0Of(0, 1, 0, 0, 0), true), (GSVector4i{0, 0, 16, 16}));
    GSDirtyAreaList list;
    // An empty list gives an empty rectangle, not the full 64 by 64 size.
    EXPECT_EQ(list.TotalRect(tex0Of(0, 1, 0, 0, 0), {64, 64}), (GSVector4i{0, 0, 0, 0}));
    list.areas.emplace_back(GSVector4i{0, 0, 8, 8}, 0, 1, 7, true);
    list.areas.emplace_back(GSVector4i{32, 16, 40, 24}, 0, 1, 8, true);
    // The total is the bounding box of both areas, so it also covers the clean space between them.
    EXPECT_EQ(list.TotalRect(tex0Of(0, 1, 0, 0, 0), {64, 64}), (GSVector4i{0, 0, 40, 24}));
    // The masks of the areas are combined with OR: 7 | 8 = 15.
    EXPECT_EQ(list.ChannelMask(), 15u);
    // Index 1 selects the second area. Its right and bottom edges, 40 and 24, are cut to the
    // limits 36 and 20.
    EXPECT_EQ(list.ScaledRectClamped(1, tex0Of(0, 1, 0, 0, 0), {0, 0, 36, 20}, false),
              (GSVector4i{32, 16, 36, 20}));
}
