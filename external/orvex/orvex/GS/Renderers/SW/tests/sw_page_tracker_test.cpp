// Page counters and the wait checks between queued draws and transfers.

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "GSPageTracker.h"
#include "sw_test_memory.h"

namespace {

using isa_native::ForEachPage;
using isa_native::GSPageTracker;
using Role = GSPageTracker::Role;
using OrvexGs::GSPageRange;
using OrvexGs::GSPsmTable;
using OrvexGs::GSVector4i;

// 32-bit buffers 640 pixels wide (FBW 10) at a page base.
GSPageRange Range(std::uint32_t page, GSVector4i rect, std::uint32_t psm = 0,
                  std::uint32_t bw = 10) {
    SharedLocalMemory(); // fills the format table
    return GSPsmTable[psm].Bind(page * 32, bw, psm).PageRange(rect);
}

TEST(PageTracker, WalkVisitsEachPageOnceEvenWhenTheBufferWraps) {
    std::multiset<int> pages;
    ForEachPage(Range(0, {0, 0, 640, 64}), [&](int p) { pages.insert(p); });
    EXPECT_EQ(pages, (std::multiset<int>{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                         10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    pages.clear();
    const GSPageRange all = Range(500, {0, 0, 2048, 1024}, 0, 32);
    ASSERT_TRUE(all.coversAll);
    ForEachPage(all, [&](int p) { pages.insert(p); });
    EXPECT_EQ(pages.size(), 512u);
    EXPECT_EQ(std::set<int>(pages.begin(), pages.end()).size(), 512u);
}

TEST(PageTracker, UseAndReleaseByRole) {
    GSPageTracker t;
    const GSPageRange r = Range(0, {0, 0, 64, 32});
    t.UsePages(r, Role::Frame);
    t.UsePages(r, Role::Depth);
    t.UsePages(r, Role::Depth);
    t.UsePages(r, Role::Texture);
    EXPECT_EQ(t.Writers(0), 0x20001u);
    EXPECT_EQ(t.Readers(0), 1u);
    EXPECT_EQ(t.Writers(1), 0u);
    t.ReleasePages(r, Role::Depth);
    t.ReleasePages(r, Role::Texture);
    EXPECT_EQ(t.Writers(0), 0x10001u);
    EXPECT_EQ(t.Readers(0), 0u);
}

TEST(PageTracker, WaitChecks) {
    const GSVector4i rect{0, 0, 640, 448};
    const GSPageRange frame = Range(0, rect), depth = Range(140, rect),
                      tex = Range(300, {0, 0, 256, 256});
    int tableA = 0, tableB = 0; // two target combinations

    // Two draws into the same frame, no textures: the second does not wait.
    {
        GSPageTracker t;
        EXPECT_FALSE(t.CheckTargetPages(false, &tableA, &frame, &depth, rect));
        t.UsePages(frame, Role::Frame);
        t.UsePages(depth, Role::Depth);
        EXPECT_FALSE(t.CheckTargetPages(false, &tableA, &frame, &depth, rect));
    }
    // A frame on the pages a queued draw uses as depth buffer.
    {
        GSPageTracker t;
        EXPECT_FALSE(t.CheckTargetPages(false, &tableA, &frame, &depth, rect));
        t.UsePages(depth, Role::Depth);
        EXPECT_TRUE(t.CheckTargetPages(false, &tableB, &depth, nullptr, rect));
        EXPECT_FALSE(t.CheckTargetPages(true, &tableA, &depth, nullptr, rect)); // idle
        // Same combination, same rectangle: the other role's writers decide.
        EXPECT_TRUE(t.CheckTargetPages(false, &tableA, &depth, nullptr, rect));
    }
    // A texture that is a queued draw's frame.
    {
        GSPageTracker t;
        t.UsePages(tex, Role::Frame);
        EXPECT_TRUE(t.SourceNeedsWait(false, tex));
        EXPECT_FALSE(t.SourceNeedsWait(true, tex));
        EXPECT_FALSE(t.SourceNeedsWait(false, frame));
    }
    // Pages only queued textures read: a transfer into them waits, one out
    // of them does not.
    {
        GSPageTracker t;
        t.UsePages(tex, Role::Texture);
        EXPECT_TRUE(t.WriteNeedsWait(false, tex));
        EXPECT_FALSE(t.ReadNeedsWait(false, tex));
        EXPECT_FALSE(t.WriteNeedsWait(true, tex));
        t.UsePages(tex, Role::Frame);
        EXPECT_TRUE(t.ReadNeedsWait(false, tex));
    }
    // A growing target rectangle looks only at pages it had not covered.
    {
        GSPageTracker t;
        const GSVector4i top{0, 0, 640, 32};
        const GSPageRange topFrame = Range(0, top), bottom = Range(0, {0, 32, 640, 64});
        EXPECT_FALSE(t.CheckTargetPages(false, &tableA, &topFrame, nullptr, top));
        t.UsePages(bottom, Role::Frame); // queued frame writes below
        EXPECT_TRUE(t.CheckTargetPages(false, &tableA, &bottom, nullptr, {0, 32, 640, 64}));
        EXPECT_FALSE(t.CheckTargetPages(false, &tableA, &topFrame, nullptr, top));
    }
}

} // namespace

#include "GSRendererSW.h"

namespace {

TEST(DitherRows, SignedEntriesInBothLayouts) {
    // DM00 = -4, DM01 = 3, DM13 = -1, DM32 = 1, DM33 = 2; the rest 0; bit 3
    // of each nibble is not part of the entry.
    const std::uint64_t dimx =
        0x4ull | (0x3ull << 4) | (0xFull << 28) | (0x1ull << 56) | (0xAull << 60);
    std::int16_t rows[4][2][8];
    std::memset(rows, 0x55, sizeof rows);
    isa_native::GSRendererSW::BuildDitherRows(rows, dimx);
    const std::int16_t dm[4][4] = {{-4, 3, 0, 0}, {0, 0, 0, -1}, {0, 0, 0, 0}, {0, 0, 1, 2}};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            EXPECT_EQ(rows[y][0][2 * x], dm[y][x]) << y << x;
            EXPECT_EQ(rows[y][0][2 * x + 1], dm[y][x]) << y << x;
            EXPECT_EQ(rows[y][1][2 * x], dm[y][x]) << y << x;
            EXPECT_EQ(rows[y][1][2 * x + 1], 0) << y << x;
        }
}

} // namespace
