/*
 * Checks the allocator that hands out guest addresses from three areas: the guest heap from
 * 0x100000 to 0x1F00000, a private arena up to 0x1F80000, and callback stacks that come down from
 * 0x2000000. The block lists live outside guest memory, so most tests need no RDRAM; it is passed
 * just to the calls that copy or zero contents. Blocks are compared as address, size and a flag
 * that is 1 for free. After frees the lists must show merged neighbours again.
 */
#include "runtime/core/guest_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using veskar2::GuestHeap;
using veskar2::GuestHeapBlock;

std::vector<GuestHeapBlock> blocks(std::initializer_list<GuestHeapBlock> list) {
    return list;
}

class GuestHeapTest : public testing::Test {
protected:
    // Not set up by the fixture: the first malloc builds the default heap.
    GuestHeap heap;
};

TEST_F(GuestHeapTest, MallocTakesSixteenByteGranulesFirstFit) {
    EXPECT_EQ(heap.malloc(0, 16), 0u);
    // Rounding this size up to 16 would wrap to 0, so it has to be refused before it looks like a
    // tiny request.
    EXPECT_EQ(heap.malloc(0xFFFFFFF1u, 16), 0u);
    const uint32_t a = heap.malloc(1, 0);
    EXPECT_EQ(a, 0x100000u);
    EXPECT_EQ(heap.malloc(16, 16), 0x100010u);
    // The mark is the end of the highest block handed out: 0x100010 + 16.
    EXPECT_EQ(heap.highWaterMark(), 0x100020u);
    EXPECT_EQ(heap.heapBlocks(),
              blocks({{0x100000, 16, 0}, {0x100010, 16, 0}, {0x100020, 0x1F00000 - 0x100020, 1}}));
}

TEST_F(GuestHeapTest, AlignmentRoundsUpAndLeavesTheGapFree) {
    ASSERT_EQ(heap.malloc(16, 16), 0x100000u);
    // The first free byte is 0x100010 and the next multiple of 64 is 0x100040, which leaves a gap
    // of 48 bytes.
    EXPECT_EQ(heap.malloc(32, 64), 0x100040u);
    const auto list = heap.heapBlocks();
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[1], (GuestHeapBlock{0x100010, 48, 1}));
    // Alignments that are not a power of two of at least 16 mean 16, so these
    // fill the gap first.
    const uint32_t expected[] = {0x100010, 0x100020, 0x100030, 0x100060, 0x100070};
    // Three blocks of 16 use up the 48-byte gap. The 32-byte block ends at 0x100060, so the last
    // two land there and right behind it.
    const uint32_t alignments[] = {0, 1, 8, 24, 100};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(heap.malloc(16, alignments[i]), expected[i]) << alignments[i];
}

TEST_F(GuestHeapTest, FreeMergesNeighboursAndIgnoresUnknownAddresses) {
    const uint32_t a = heap.malloc(16, 16);
    const uint32_t b = heap.malloc(16, 16);
    const uint32_t c = heap.malloc(16, 16);
    heap.free(a);
    heap.free(b);
    // Two neighbours of 16 bytes become one free block of 32.
    EXPECT_EQ(heap.heapBlocks().front(), (GuestHeapBlock{a, 32, 1}));
    const auto before = heap.heapBlocks();
    heap.free(a);         // twice
    heap.free(a + 4);     // inside a block
    heap.free(0x1234560); // nowhere
    EXPECT_EQ(heap.heapBlocks(), before);
    // A KSEG0 view of the address frees the block as well.
    heap.free(c | 0x20000000u);
    // This block had free space on both sides, so freeing it leaves one block that spans the whole
    // heap.
    EXPECT_EQ(heap.heapBlocks(), blocks({{0x100000, 0x1F00000 - 0x100000, 1}}));
}

TEST_F(GuestHeapTest, ReallocGrowsInPlaceMovesOrShrinks) {
    // Guest addresses index this buffer directly, so it covers the full 32 MiB.
    std::vector<uint8_t> rdram(0x2000000);
    const uint32_t a = heap.malloc(32, 16);
    const uint32_t b = heap.malloc(32, 16);
    const uint32_t c = heap.malloc(32, 16);
    heap.free(b);
    // Grows into the free neighbour.
    EXPECT_EQ(heap.realloc(a, 48, 16, rdram.data()), a);
    // Growing from 32 to 48 takes 16 bytes of the 32 that were freed behind the block and leaves
    // 16.
    EXPECT_EQ(heap.heapBlocks()[0], (GuestHeapBlock{a, 48, 0}));
    EXPECT_EQ(heap.heapBlocks()[1], (GuestHeapBlock{a + 48, 16, 1}));
    // Exactly fills it: the free block disappears.
    EXPECT_EQ(heap.realloc(a, 64, 16, rdram.data()), a);
    EXPECT_EQ(heap.heapBlocks()[1], (GuestHeapBlock{c, 32, 0}));
    // No room: moves, copying the contents.
    std::memcpy(rdram.data() + a, "0123456789abcdef", 16);
    const uint32_t moved = heap.realloc(a, 128, 16, rdram.data());
    // The block of 64 freed by the move is too small for 128, so the first fit is the space behind
    // the third block.
    EXPECT_EQ(moved, c + 32);
    EXPECT_EQ(std::memcmp(rdram.data() + moved, "0123456789abcdef", 16), 0);
    EXPECT_EQ(heap.heapBlocks()[0], (GuestHeapBlock{a, 64, 1}));
    // Shrinks, leaving a free block that merges with a free successor.
    EXPECT_EQ(heap.realloc(moved, 32, 16, rdram.data()), moved);
    const auto list = heap.heapBlocks();
    // The 96 bytes cut off join the free rest of the heap instead of forming a block of their own.
    EXPECT_EQ(list.back(), (GuestHeapBlock{moved + 32, 0x1F00000 - (moved + 32), 1}));
    // Same size, unknown address, size 0.
    EXPECT_EQ(heap.realloc(moved, 20, 16, rdram.data()), moved);
    EXPECT_EQ(heap.realloc(0x1234560, 16, 16, rdram.data()), 0u);
    EXPECT_EQ(heap.realloc(moved, 0, 16, rdram.data()), 0u);
    // Address 0 makes realloc act as malloc, and first fit returns the start of the space the move
    // left free.
    EXPECT_EQ(heap.realloc(0, 16, 16, rdram.data()), a);
}

TEST_F(GuestHeapTest, ReallocThatCannotMoveKeepsTheBlock) {
    const uint32_t a = heap.malloc(16, 16);
    heap.malloc(0x1F00000 - 0x100010, 16); // everything else
    // Nothing is copied when no room is found, so null memory is enough here. The old block must
    // stay allocated, since the guest still holds its address.
    EXPECT_EQ(heap.realloc(a, 64, 16, nullptr), 0u);
    EXPECT_EQ(heap.heapBlocks()[0], (GuestHeapBlock{a, 16, 0}));
    EXPECT_EQ(heap.malloc(16, 16), 0u);
}

TEST_F(GuestHeapTest, CallocZeroesAndRefusesOverflow) {
    // Filled with a pattern so that zeroes can come from calloc alone.
    std::vector<uint8_t> rdram(0x2000000, 0xAA);
    EXPECT_EQ(heap.calloc(0, 4, 16, rdram.data()), 0u);
    EXPECT_EQ(heap.calloc(4, 0, 16, rdram.data()), 0u);
    // The product is 0x100010000; cut to 32 bits it would be 0x10000 and pass for a valid request.
    EXPECT_EQ(heap.calloc(0x10000, 0x10001, 16, rdram.data()), 0u);
    const uint32_t a = heap.calloc(3, 10, 16, rdram.data());
    ASSERT_NE(a, 0u);
    for (uint32_t i = 0; i < 30; ++i)
        EXPECT_EQ(rdram[a + i], 0) << i;
    // The block is 32 bytes long, but zeroing stops at the 30 requested.
    EXPECT_EQ(rdram[a + 30], 0xAA);
}

TEST_F(GuestHeapTest, SetupRebuildsAndReportsStartAndEnd) {
    EXPECT_EQ(heap.start(), 0x100000u);
    EXPECT_EQ(heap.end(), 0x100000u); // not set up: the default start
    heap.malloc(16, 16);
    // Setup discards the earlier block and rounds the start up from 0x200008 to 0x200010.
    heap.setup(0x200008, 0x300000);
    EXPECT_EQ(heap.start(), 0x200010u);
    EXPECT_EQ(heap.end(), 0x300000u);
    EXPECT_EQ(heap.heapBlocks(), blocks({{0x200010, 0x300000 - 0x200010, 1}}));
    // An end beyond the limit means the limit; a start past the end falls
    // back to the default start.
    heap.setup(0x400000, 0x3000000);
    EXPECT_EQ(heap.end(), 0x1F00000u);
    // Nothing left between start and limit: an empty heap.
    heap.setup(0x1F00000, 0x1000);
    EXPECT_EQ(heap.start(), 0u);
    EXPECT_EQ(heap.end(), 0u);
    EXPECT_TRUE(heap.heapBlocks().empty());
    // An empty heap counts as set up, so malloc fails instead of building the default range.
    EXPECT_EQ(heap.malloc(16, 16), 0u);
}

TEST_F(GuestHeapTest, PlacementAfterTheImage) {
    heap.placeAfterImage(0x2F1000);
    EXPECT_EQ(heap.start(), 0x2F1000u);
    EXPECT_EQ(heap.callbackArea().floor, 0x1F80000u);
    EXPECT_EQ(heap.malloc(16, 16), 0x2F1000u);

    GuestHeap full;
    // An image that reaches the end of RDRAM puts the callback floor at 0x2000000, level with the
    // top, so no stack fits.
    full.placeAfterImage(0x2000000);
    EXPECT_EQ(full.start(), 0x1F00000u);
    EXPECT_EQ(full.callbackArea().floor, 0x2000000u);
    EXPECT_EQ(full.allocCallbackStack(16, 16), 0u);
}

// A fresh arena: the IOP adapter's scratch rings and the kernel's fixed
// records held, free above.
const std::vector<GuestHeapBlock> freshArena = {
    {0x1F00000, 0x20000, 0}, {0x1F20000, 0x11000, 0}, {0x1F31000, 0x4F000, 1}};

TEST_F(GuestHeapTest, ArenaAllocatesOnceThenLogsExhaustion) {
    EXPECT_EQ(heap.arenaBlocks(), freshArena);
    EXPECT_EQ(heap.arenaAlloc(0, 16), 0u);
    // One byte more than the arena's 0x80000.
    EXPECT_EQ(heap.arenaAlloc(0x80001, 16), 0u);
    EXPECT_EQ(heap.arenaAlloc(0x80000, 16), 0u) << "the held ranges take the arena's start";
    EXPECT_EQ(heap.arenaAlloc(0x4F000, 16), 0x1F31000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(heap.arenaAlloc(16, 16), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // The line is written the first 8 times in the process.
    if (!err.empty()) {
        EXPECT_EQ(err, "[runtime] private guest arena exhausted (request 16 bytes)\n");
    }
    // The result tells whether the address belongs to the arena, not whether a block was released:
    // this range is held and stays so.
    EXPECT_TRUE(heap.arenaFree(0x1F00000));
    EXPECT_TRUE(heap.arenaFree(0x1F31000));
    EXPECT_EQ(heap.arenaBlocks(), freshArena);
}

TEST_F(GuestHeapTest, ArenaBlocksNeverLieInTheScratchRings) {
    // First fit used to start at 0x1F00000, where the 64-byte ring lies.
    const uint32_t first = heap.arenaAlloc(16, 16);
    EXPECT_GE(first, 0x1F20000u);
    // The stricter of the two checks: it also keeps the block off the fixed records at 0x1F20000.
    EXPECT_TRUE(first >= 0x1F31000u);
}

TEST_F(GuestHeapTest, ArenaNeverGivesBackTheKernelsFixedRecords) {
    EXPECT_TRUE(heap.arenaFree(0x1F20000));
    heap.free(0x1F20000);
    EXPECT_TRUE(heap.arenaFree(0x1F00000));
    heap.free(0x1F00000);
    EXPECT_EQ(heap.arenaBlocks(), freshArena);
    // A reset has to put the held ranges back, not just clear the list.
    heap.reset();
    EXPECT_EQ(heap.arenaBlocks(), freshArena);
}

TEST_F(GuestHeapTest, ArenaFreeMergesBothSidesAndReportsStrayFrees) {
    const uint32_t a = heap.arenaAlloc(16, 16);
    const uint32_t b = heap.arenaAlloc(16, 16);
    const uint32_t c = heap.arenaAlloc(16, 16);
    EXPECT_EQ(b, a + 16);
    EXPECT_TRUE(heap.arenaFree(a));
    EXPECT_TRUE(heap.arenaFree(c));
    // Freed last, between two free neighbours, so it must merge on both sides.
    EXPECT_TRUE(heap.arenaFree(b | 0x80000000u)); // folded
    EXPECT_EQ(heap.arenaBlocks(), freshArena);
    // The first address past the arena, so the caller has to look elsewhere.
    EXPECT_FALSE(heap.arenaFree(0x1F80000));
    EXPECT_FALSE(heap.arenaFree(0x100000));

    unsigned lines = 0;
    for (int i = 0; i < 10; ++i) {
        testing::internal::CaptureStderr();
        // Inside a held ring but not the start of a live block: the arena reports it and still
        // claims the address.
        EXPECT_TRUE(heap.arenaFree(0x1F00100));
        const std::string err = testing::internal::GetCapturedStderr();
        if (!err.empty()) {
            ++lines;
            EXPECT_EQ(err, "[runtime] free of 0x1f00100 inside the private arena matches no live "
                           "block (double free?)\n");
        }
    }
    EXPECT_LE(lines, 8u);
    // The guest heap's free hands arena addresses to the arena.
    const uint32_t d = heap.arenaAlloc(32, 16);
    heap.free(d);
    EXPECT_EQ(heap.arenaBlocks(), freshArena);
}

TEST_F(GuestHeapTest, CallbackStacksComeDownFromTheTop) {
    EXPECT_EQ(heap.allocCallbackStack(0, 16), 0u);
    // The stack takes 0x1FFF000 to 0x2000000. The result is the initial stack pointer, 16 bytes
    // below its upper end.
    EXPECT_EQ(heap.allocCallbackStack(0x1000, 16), 0x1FFFFF0u);
    EXPECT_EQ(heap.callbackArea().top, 0x1FFF000u);
    // 0x1FFF000 - 0x100 is 0x1FFEF00, which aligns down to 0x1FFE000; the pointer still starts
    // below the old top.
    EXPECT_EQ(heap.allocCallbackStack(0x100, 0x1000), 0x1FFEFF0u); // aligned down
    EXPECT_EQ(heap.callbackArea().top, 0x1FFE000u);
    // 0x1FFE000 - 0x7F000 is 0x1F7F000, under the floor of 0x1F80000.
    EXPECT_EQ(heap.allocCallbackStack(0x7F000, 16), 0u); // below the floor
    EXPECT_EQ(heap.allocCallbackStack(0xFFFFFFFFu, 16), 0u);
}

TEST_F(GuestHeapTest, ThreadStacksPushTheCallbackTopDownOrWarn) {
    // This range covers the upper end of the area, so the top moves down to where the thread stack
    // begins.
    heap.checkStackRange(0x1FF0000, 0x2000000);
    EXPECT_EQ(heap.callbackArea().top, 0x1FF0000u);
    testing::internal::CaptureStderr();
    // This one covers the floor, so lowering the top would leave no area; it warns and keeps the
    // top.
    heap.checkStackRange(0x1F00000, 0x1F90000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[runtime] stack range 0x1f00000-0x1f90000 covers the async callback stack area "
              "starting at 0x1f80000; callbacks may corrupt it\n");
    EXPECT_EQ(heap.callbackArea().top, 0x1FF0000u);
    heap.checkStackRange(0x100000, 0x200000); // far below: nothing
    EXPECT_EQ(heap.callbackArea().top, 0x1FF0000u);
}

} // namespace
