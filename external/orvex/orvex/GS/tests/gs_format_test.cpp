// Format predicates and the GS statistics.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSStatistics.h"
#include "temp_folder.h"

using namespace OrvexGs;

namespace {

// The storage formats as the public GS manual lays them out: which bits of a
// 32-bit word each one writes.
struct Layout {
    // The format code under test, paired with its bits below.
    std::uint32_t psm;
    // A set bit means the format writes that bit of the word. ANDing two masks gives the expected
    // overlap, but only for formats that sameWordLayout accepts.
    std::uint32_t bits;
};
constexpr Layout kLayouts[] = {
    {PSMCT32, 0xFFFFFFFF}, {PSMCT24, 0x00FFFFFF}, {PSMCT16, 0x0000FFFF}, {PSMCT16S, 0x0000FFFF},
    {PSMT8, 0x000000FF},   {PSMT4, 0x0000000F},   {PSMT8H, 0xFF000000},  {PSMT4HL, 0x0F000000},
    {PSMT4HH, 0xF0000000}, {PSMZ32, 0xFFFFFFFF},  {PSMZ24, 0x00FFFFFF},  {PSMZ16, 0x0000FFFF},
    {PSMZ16S, 0x0000FFFF},
};

// The 16-bit formats, PSMT8 and PSMT4 are left out: they arrange pixels differently in a page, so
// comparing their masks with those of a 32-bit format would prove nothing.
bool sameWordLayout(std::uint32_t psm) {
    // Formats whose pixels fill whole 32-bit words of one page layout.
    return psm == PSMCT32 || psm == PSMCT24 || psm == PSMT8H || psm == PSMT4HL || psm == PSMT4HH ||
           psm == PSMZ32 || psm == PSMZ24;
}

} // namespace

TEST(OrvexGsFormats, ChannelMasksFollowTheManualsLayouts) {
    // Covers each six-bit code, undefined ones included, and those must report all four channels
    // (15). Bits 0 to 2 stand for red, green and blue, bit 3 for alpha.
    for (std::uint32_t psm = 0; psm < 64; ++psm) {
        std::uint32_t want = 15;
        if (psm == PSMCT24 || psm == PSMZ24) {
            want = 7;
        } else if (psm == PSMT8H || psm == PSMT4HL || psm == PSMT4HH) {
            want = 8;
        }
        EXPECT_EQ(GSPsmChannelMask(psm), want) << psm;
    }
    // Set bits in the second argument protect the target. A channel drops out only when its whole
    // byte is protected: 0x00FF00FF removes red and blue and leaves 2 + 8 = 10, while 0x7F7F7F7F
    // leaves one writable bit in each byte and so keeps 15.
    EXPECT_EQ(GSWrittenChannelMask(PSMCT24, 0xFF000000), 7u);
    EXPECT_EQ(GSWrittenChannelMask(PSMCT32, 0x00FF00FF), 10u);
    EXPECT_EQ(GSWrittenChannelMask(PSMT8H, 0xFF000000), 0u);
    EXPECT_EQ(GSWrittenChannelMask(PSMCT32, 0x7F7F7F7F), 15u);
}

TEST(OrvexGsFormats, RelationsAgreeWithTheWrittenBits) {
    for (const Layout& a : kLayouts) {
        for (const Layout& b : kLayouts) {
            // Two formats of one word layout share channels exactly when they
            // write common bits.
            if (sameWordLayout(a.psm) && sameWordLayout(b.psm) && a.psm != b.psm) {
                // For example, PSMCT24 and PSMT8H give 0x00FFFFFF & 0xFF000000 = 0, so they share
                // nothing, while PSMT8H and PSMT4HL have 0x0F000000 in common.
                EXPECT_EQ(GSPsmSharesChannels(a.psm, b.psm), (a.bits & b.bits) != 0)
                    << a.psm << " " << b.psm;
                EXPECT_EQ(GSPsmSharesChannels(a.psm, b.psm), GSPsmSharesChannels(b.psm, a.psm));
            }
        }
        // The pair loop skips equal formats, so each relation is checked against itself here.
        EXPECT_TRUE(GSPsmSharesChannels(a.psm, a.psm));
        EXPECT_TRUE(GSPsmInterchangeable(a.psm, a.psm));
        EXPECT_TRUE(GSPsmBitsCompatible(a.psm, a.psm));
    }
    EXPECT_TRUE(GSPsmInterchangeable(PSMT8, PSMT8));
    // Code 5 is not a defined format; being equal is enough.
    EXPECT_TRUE(GSPsmInterchangeable(5, 5));
    EXPECT_FALSE(GSPsmInterchangeable(PSMCT16, PSMCT32));
    EXPECT_TRUE(GSPsmInterchangeable(PSMZ16S, PSMZ16));
    // The two relations are separate: formats that write the same low 16 bits still need not be
    // bit compatible.
    EXPECT_FALSE(GSPsmBitsCompatible(PSMCT16, PSMCT16S));
    EXPECT_TRUE(GSPsmBitsCompatible(PSMT4HH, PSMCT32));
    EXPECT_FALSE(GSPsmBitsCompatible(PSMT4HH, PSMT4HL));
    EXPECT_FALSE(GSPsmSharesChannels(PSMCT24, PSMT8H));
    EXPECT_TRUE(GSPsmSharesChannels(PSMCT32, PSMT8H));
    for (const Layout& a : kLayouts) {
        for (const Layout& b : kLayouts) {
            // The positions 0 and 32 differ, so the answer is false even for a format paired with
            // itself.
            EXPECT_FALSE(GSPsmSharesChannelsAt(0, a.psm, 32, b.psm));
            // The row variant takes the second format first and the table entry of the first
            // format last, and must agree with the plain call.
            EXPECT_EQ(GSPsmRowSharesChannels(b.psm, GSPsmTableEntry(a.psm)),
                      GSPsmSharesChannels(a.psm, b.psm));
            if (sameWordLayout(a.psm) && sameWordLayout(b.psm)) {
                // Equal formats take part here as well, since a non-zero mask always overlaps
                // itself. One step apart in base, no pair overlaps.
                EXPECT_EQ(GSFormatsOverlapAtBase(10, a.psm, 10, b.psm), (a.bits & b.bits) != 0)
                    << a.psm << " " << b.psm;
            }
            EXPECT_FALSE(GSFormatsOverlapAtBase(10, a.psm, 11, b.psm));
        }
    }
}

TEST(OrvexGsFormats, DefinedFormatsAndNames) {
    std::set<std::uint32_t> defined;
    // Runs past 63 so that codes wider than six bits are shown to be rejected too.
    for (std::uint32_t psm = 0; psm < 70; ++psm) {
        if (GSIsValidPsm(psm)) {
            defined.insert(psm);
        }
    }
    EXPECT_EQ(defined,
              (std::set<std::uint32_t>{0, 1, 2, 10, 18, 19, 20, 27, 36, 44, 48, 49, 50, 58}));
    EXPECT_STREQ(GSPsmName(18), "PS24");
    EXPECT_STREQ(GSPsmName(3), "BAD_PSM");
    EXPECT_STREQ(GSPrimName(7), "INVALID");
    EXPECT_STREQ(GSPrimName(8), "");
    EXPECT_STREQ(GSMinFilterName(5), "LINEAR_MIPMAP_LINEAR");
    EXPECT_STREQ(GSTestFuncName(7), "NOTEQUAL");
    EXPECT_STREQ(GSDepthTestName(4), "");
    EXPECT_STREQ(GSScanMaskName(2), "Even prohibited");
    EXPECT_STREQ(GSDatmName(1), "1 pass");
}

TEST(OrvexGsStatistics, PeriodsOfThirtyTwoFrames) {
    GSStatistics s{};
    s.Reset();
    s.Add(GSPerfCounter::Draw, 48);
    s.Add(GSPerfCounter::Prim, 240);
    // Passing true marks a frame as idle. The first 8 of 32 frames are idle, so the totals are
    // divided by 24: 48 / 24 = 2 draws and 240 / 24 = 10 primitives.
    for (int i = 0; i < 32; ++i) {
        s.EndFrame(i < 8);
    }
    s.Update();
    EXPECT_DOUBLE_EQ(s.averages[1], 2.0);
    EXPECT_DOUBLE_EQ(s.averages[0], 10.0);
    EXPECT_EQ(s.counters[1], 0.0);
    EXPECT_EQ(s.frame, 32u);

    s.Add(GSPerfCounter::Draw, 5);
    // With all 32 frames idle there is no frame to divide by. The averages stay as they were, but
    // the 5 draws are still cleared and do not leak into the next period.
    for (int i = 0; i < 32; ++i) {
        s.EndFrame(true);
    }
    s.Update();
    EXPECT_DOUBLE_EQ(s.averages[1], 2.0) << "idle periods keep the averages";
    EXPECT_EQ(s.counters[1], 0.0);

    s.displayedBufferDraws = 3;
    // Reset restarts the frame count but leaves displayedBufferDraws alone.
    s.Reset();
    EXPECT_EQ(s.displayedBufferDraws, 3u);
    EXPECT_EQ(s.frame, 0u);
    EXPECT_EQ(GSAutomaticRendererType(), 14);
}

TEST(OrvexGsStatistics, CounterFiles) {
    vxtest::TempFolder folder;
    GSStatistics a{}, b{}, diff{};
    // Each pair differs by exactly 100, so every counter in the difference has the same value
    // whatever its index.
    for (int i = 0; i < GSStatistics::kCounters; ++i) {
        a.counters[i] = 100 + i;
        b.counters[i] = i;
    }
    a.frame = 9;
    GSPerfCountersDiff(a, b, diff);
    EXPECT_EQ(diff.counters[12], 100.0);
    // The difference does not take over the frame number 9 from its first input.
    EXPECT_EQ(diff.frame, 0u);
    const std::string hw = (folder.path() / "hw.txt").string();
    const std::string sw = (folder.path() / "sw.txt").string();
    // The flag picks the set of names: true writes 13 lines, the last three without a name, and
    // false writes 8. The first six names are common to both.
    GSWritePerfCounters(diff, hw.c_str(), true);
    GSWritePerfCounters(diff, sw.c_str(), false);
    std::ifstream hwFile(hw), swFile(sw);
    std::stringstream hwText, swText;
    hwText << hwFile.rdbuf();
    swText << swFile.rdbuf();
    EXPECT_EQ(hwText.str(),
              "Prim: 100\nDraw: 100\nDrawCalls: 100\nReadbacks: 100\nSwizzle: 100\nUnswizzle: 100\n"
              "TextureCopies: 100\nTextureUploads: 100\nBarriers: 100\nRenderPasses: 100\n: 100\n"
              ": 100\n: 100\n");
    EXPECT_EQ(swText.str(), "Prim: 100\nDraw: 100\nDrawCalls: 100\nReadbacks: 100\nSwizzle: 100\n"
                            "Unswizzle: 100\nFillrate: 100\nSyncPoint: 100\n");
    // A path that cannot be opened must simply return; the test passes if the call comes back.
    GSWritePerfCounters(diff, (folder.path() / "no/such/folder").string().c_str(), true);
}
