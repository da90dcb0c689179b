/*
 * Exercises the IOP memory map through its public calls: the pool allocator, the mirrored address
 * segments, the interrupt and DMA registers, block copies, the write log and reset. Every test
 * gets an IopMemory of its own, writes registers or RAM, then reads back state, counters and
 * queued interrupts. A DMA is set up in the order address, block layout, control word, and the
 * control write starts it; here it has finished when that write returns, so results are read
 * straight away. The SPU2 callbacks are set by a free function and not on the object, which makes
 * them state that tests share.
 */
#include "runtime/iop/iop_memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using plexo::iop::IopInterruptEvent;
using plexo::iop::IopMemory;
using plexo::iop::IopMemoryBlock;

class IopMemoryTest : public testing::Test {
protected:
    // The callbacks would outlive `memory`. Without this, a failed ASSERT in the engine test would
    // return before its own cleanup and leave that engine answering the SPU2 registers of later
    // tests.
    void TearDown() override { plexo::iop::iopSetSpu2Callbacks({}); }
    IopMemory memory;
};

TEST_F(IopMemoryTest, AllocatesFirstFitInSixteenByteSteps) {
    EXPECT_EQ(memory.allocate(1, 16), 0x10000u);
    EXPECT_EQ(memory.allocate(1, 16), 0x10010u);
    EXPECT_EQ(memory.allocate(0, 1), 0x10020u) << "0 counts as 16, alignment 1 as 4";
    EXPECT_EQ(memory.blocks().back(), (IopMemoryBlock{0x10020, 16}));
    // Allocating is enough to mark a range as written. The three blocks cover 0x10000 to 0x1002F,
    // so 0x30 bytes pass and one byte more fails; freeing a block takes its mark away again.
    EXPECT_TRUE(memory.isRangeWritten(0x10000, 0x30));
    EXPECT_FALSE(memory.isRangeWritten(0x10000, 0x31));
    EXPECT_TRUE(memory.free(0x10010));
    EXPECT_FALSE(memory.isRangeWritten(0x10010, 1));
    EXPECT_EQ(memory.allocate(16, 16), 0x10010u) << "the freed gap is found again";
}

TEST_F(IopMemoryTest, AllocationLimits) {
    struct Case {
        uint32_t size;
        uint32_t alignment;
        uint32_t expected;
    };
    // The pool runs from 0x10000 to 0x1F0000, which is 0x1E0000 bytes. One byte more rounds up to
    // 0x1E0010 and fails. The full size aligned to 0x20000 would end at 0x200000, past the pool.
    // 0xFFFFFFF1 + 15 is 0 in 32 bits, so the size must be checked before it is rounded.
    const Case cases[] = {
        {0x1E0001, 16, 0},      {0x1E0000, 16, 0x10000},
        {0xFFFFFFFF, 16, 0},    {0xFFFFFFF1, 16, 0}, // used to round to 0 bytes and fit
        {0x1E0000, 0x20000, 0}, {0x100, 0x100000, 0x100000},
    };
    for (const Case& c : cases) {
        // A fresh pool for every row: the block of 0x1E0000 bytes fills the whole pool and would
        // make the rows after it fail for the wrong reason.
        IopMemory fresh;
        EXPECT_EQ(fresh.allocate(c.size, c.alignment), c.expected)
            << std::hex << c.size << " align " << c.alignment;
    }
}

TEST_F(IopMemoryTest, FixedBlocksMustFitAndNotOverlap) {
    EXPECT_EQ(memory.allocate(16, 16), 0x10000u);
    // The third argument asks for a fixed address. 0x10008 lies inside the block at 0x10000, so it
    // is refused until that block is freed. It is then granted as given, although it is no
    // multiple of the alignment 16.
    EXPECT_EQ(memory.allocate(16, 16, 0x10008), 0u);
    EXPECT_TRUE(memory.free(0x10000));
    EXPECT_EQ(memory.allocate(16, 16, 0x10008), 0x10008u);
    // 0xFFF0 lies just below the pool and 0x1EFFF0 is its last 16 bytes.
    EXPECT_EQ(memory.allocate(16, 16, 0xFFF0), 0u);
    EXPECT_EQ(memory.allocate(16, 16, 0x1EFFF0), 0x1EFFF0u);
    EXPECT_EQ(memory.allocate(32, 16, 0x1EFFE0), 0u) << "overlaps the block at 0x1EFFF0";
    EXPECT_EQ(memory.allocate(16, 16, 0x1F0000), 0u) << "ends past the pool";
    // An end that passes 4 GiB used to wrap below the pool's end.
    IopMemory empty;
    // In 32 bits, 0x20000 + 0xFFFFFFF0 is 0x1FFF0 and 0xFFFFFF80 + 0x100 is 0x80, both below the
    // pool's end at 0x1F0000. The refused calls must also leave no block behind.
    EXPECT_EQ(empty.allocate(0xFFFFFFF0, 16, 0x20000), 0u);
    EXPECT_EQ(empty.allocate(0x100, 16, 0xFFFFFF80), 0u);
    EXPECT_TRUE(empty.blocks().empty());
}

TEST_F(IopMemoryTest, FreeAndFindNeedTheBlockStart) {
    const uint32_t a = memory.allocate(64, 16);
    // `free` accepts only the first address of a block, while `findBlock` accepts any address
    // inside it, up to but not including a + 64. Both ignore the segment bits, so 0x80000000 and
    // 0xA0000000 name the same block.
    EXPECT_FALSE(memory.free(a + 16));
    EXPECT_EQ(memory.findBlock(a + 63), (IopMemoryBlock{a, 64}));
    EXPECT_EQ(memory.findBlock(0x80000000 | (a + 8)), (IopMemoryBlock{a, 64}));
    EXPECT_FALSE(memory.findBlock(a + 64));
    EXPECT_EQ(memory.largestFreeBlock(), 0x1F0000u - (a + 64));
    EXPECT_TRUE(memory.free(0xA0000000 | a));
    EXPECT_EQ(memory.largestFreeBlock(), 0x1E0000u);
}

TEST_F(IopMemoryTest, KernelSegmentsMirrorTheSameBytes) {
    memory.write32(0x80001000, 0x12345678);
    EXPECT_EQ(memory.read32(0x00001000), 0x12345678u);
    EXPECT_EQ(memory.read32(0xA0001000), 0x12345678u);
    // Bytes are little-endian: 0x1000 onwards holds 78 56 34 12, so the halfword at 0x1001 is
    // 0x3456 and the byte at 0x1003 is 0x12.
    EXPECT_EQ(memory.read16(0xA0001001), 0x3456u) << "RAM halfwords at any alignment";
    EXPECT_EQ(memory.read8(0x1003), 0x12u);
    // RAM accesses must not count as hardware accesses, whichever segment they go through.
    EXPECT_EQ(memory.hardwareAccessCount(), 0u);
}

TEST_F(IopMemoryTest, HardwareWordsAndTheInterruptController) {
    memory.write32(0x1F801070, 0xFFFFFFFF);
    EXPECT_EQ(memory.interruptStatus(), 0u) << "writes only acknowledge";
    memory.write32(0x1F801074, 0x0000FFFF);
    // Only bit 0 of the control register is kept, so writing 3 reads back as 1.
    memory.write32(0x1F801078, 3);
    EXPECT_EQ(memory.interruptControl(), 1u);
    // A misaligned word is four bytes of the aligned hardware words.
    EXPECT_EQ(memory.read32(0x1F801072), 0xFFFF0000u);
    memory.write32(0x1F801450, 0xAABBCCDD);
    EXPECT_EQ(memory.read32(0x1F801450), 0xAABBCCDDu);
    // Byte accesses reach into the stored word: byte 1 of 0xAABBCCDD is 0xCC, and replacing byte 2
    // leaves the other three as they were.
    EXPECT_EQ(memory.read8(0x1F801451), 0xCCu);
    memory.write8(0x1F801452, 0x11);
    EXPECT_EQ(memory.read32(0x1F801450), 0xAA11CCDDu);
    EXPECT_EQ(memory.read32(0x1F801460), 0u) << "never written";
    EXPECT_GT(memory.hardwareAccessCount(), 0u);
}

TEST_F(IopMemoryTest, MisalignedReadAssemblesStatusAndMask) {
    // Status bits come from hardware events only; set the mask to tell the
    // halves apart.
    memory.write32(0x1F801074, 0x00ABCDEF);
    // Bytes 2 and 3 of the status, both zero, form the low half, and bytes 0 and 1 of the mask,
    // 0xEF and 0xCD, form the high half.
    EXPECT_EQ(memory.read32(0x1F801072), 0xCDEF0000u);
    memory.write32(0x1F801070, 0xFFFFFFFB);
    EXPECT_EQ(memory.interruptStatus(), 0u);
}

TEST_F(IopMemoryTest, Sio2ChannelElevenHandsOverItsBlock) {
    memory.write32(0x1F801540, 0x00003000);
    // The upper half counts blocks and the lower half words per block: 1 x 16 words is 64 bytes,
    // which moves the address from 0x3000 to 0x3040.
    memory.write32(0x1F801544, 0x00010010);
    memory.write32(0x1F801548, 0x01000201);
    EXPECT_EQ(memory.read32(0x1F801540), 0x3040u);
    // Bit 24 of the control word is the start bit. It reads as clear once the transfer is done,
    // and the other bits stay.
    EXPECT_EQ(memory.read32(0x1F801548), 0x00000201u);
    EXPECT_EQ(memory.takeInterrupt(), (IopInterruptEvent{44, 64}));
    EXPECT_FALSE(memory.takeInterrupt());
}

TEST_F(IopMemoryTest, Sio2ChannelTwelveWritesRamAndQueuesItsInterrupt) {
    memory.write32(0x1F801550, 0x00004000);
    memory.write32(0x1F801554, 0x00200010); // 32 x 16 words
    // The whole transfer counts as one RAM write, however many words it stores.
    const uint64_t writes = memory.ramWriteCount();
    memory.write32(0x1F801558, 0x01000200);
    EXPECT_EQ(memory.ramWriteCount(), writes + 1);
    EXPECT_TRUE(memory.isRangeWritten(0x4000, 2048));
    EXPECT_EQ(memory.read32(0x1F801550), 0x4800u);
    // The 512 here is the number of words, 32 x 16; channel 11 above reports its block in bytes.
    EXPECT_EQ(memory.takeInterrupt(), (IopInterruptEvent{45, 512}));
}

TEST_F(IopMemoryTest, BlockAccessStaysInRam) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    uint8_t back[4] = {};
    struct Case {
        uint32_t address;
        uint64_t length;
        bool ok;
    };
    // RAM ends at 0x200000. A block may end exactly there, and an empty block may start there, but
    // 0x200001 is refused even for length 0. The mirror at 0x80000000 is accepted; 0x1F800000 is
    // not RAM and is refused.
    const Case cases[] = {{0x1FFFFC, 4, true},  {0x1FFFFD, 4, false},  {0x200000, 0, true},
                          {0x200001, 0, false}, {0x801FFFFC, 4, true}, {0x1F800000, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(memory.writeBlock(c.address, bytes, c.length), c.ok);
        EXPECT_EQ(memory.readBlock(c.address, back, c.length), c.ok);
        EXPECT_EQ(memory.zeroBlock(c.address, c.length), c.ok);
    }
    // A null source is refused as soon as there are bytes to copy, and accepted for length 0.
    EXPECT_FALSE(memory.writeBlock(0x100, nullptr, 4));
    EXPECT_TRUE(memory.writeBlock(0x100, nullptr, 0));
    // Four bytes, so that the terminating zero is stored too and ends the string read with a limit
    // of 16. With a limit of 2 the string is cut after "ab".
    EXPECT_TRUE(memory.writeBlock(0x100, "abc", 4));
    EXPECT_EQ(memory.readCString(0x80000100, 16), "abc");
    EXPECT_EQ(memory.readCString(0x100, 2), "ab");
}

TEST_F(IopMemoryTest, WriteLogHoldsTwoHundredFiftySixRecords) {
    memory.startWriteLog();
    for (uint32_t i = 0; i < 256; ++i)
        memory.write32(0x1000 + 4 * i, i);
    // A log that is exactly full has lost nothing yet. The 257th write is dropped and sets the
    // flag, so the flag means that the log is incomplete, not that it is full.
    EXPECT_FALSE(memory.writeLogOverflow());
    EXPECT_EQ(memory.writeLog().size(), 256u);
    memory.write8(0x2000, 1);
    EXPECT_TRUE(memory.writeLogOverflow());
    EXPECT_EQ(memory.writeLog().size(), 256u);
    memory.stopWriteLog();
    memory.startWriteLog();
    EXPECT_TRUE(memory.writeBlock(0x100, "x", 1));
    EXPECT_TRUE(memory.writeLogOverflow()) << "a block write cannot be described";
}

TEST_F(IopMemoryTest, ResetForgetsEverything) {
    // Leaves one trace of each kind for `reset` to remove: a pool block, a hardware word, a word
    // at 0x1F800010 and a queued interrupt.
    memory.allocate(16, 16);
    memory.write32(0x1F801450, 5);
    memory.write32(0x1F800010, 7);
    memory.queueInterrupt(3, 1);
    memory.reset();
    EXPECT_TRUE(memory.blocks().empty());
    EXPECT_EQ(memory.read32(0x1F801450), 0u);
    EXPECT_EQ(memory.read32(0x1F800010), 0u);
    EXPECT_FALSE(memory.takeInterrupt());
    // The interrupt control comes back as 1 and not as 0.
    EXPECT_EQ(memory.interruptControl(), 1u);
    EXPECT_FALSE(memory.isRangeWritten(0x10000, 1));
}

// An engine that records its calls and finishes the DMA of core 0 at once.
struct EngineLog {
    std::vector<uint32_t> writes;
    uint32_t dmaAddress = 0;
    uint32_t dmaLength = 0;
    // Differs from the direction 1 the test expects, so a `dmaStart` that is not called shows up.
    uint8_t dmaDirection = 9;
};
// The callback lambdas capture nothing, so they reach the log through this global. The test clears
// it before use.
EngineLog engineLog;

TEST_F(IopMemoryTest, AnEngineTakesTheSpu2RegistersAndDma) {
    engineLog = {};
    plexo::iop::IopSpu2Callbacks callbacks;
    callbacks.readRegister = [](void*, uint32_t address, uint64_t) -> uint16_t {
        // Answers with the low half of the address, which shows the test the register that was
        // asked for.
        return static_cast<uint16_t>(address);
    };
    callbacks.writeRegister = [](void*, uint32_t address, uint16_t value, uint64_t) {
        // Packs the low half of the address above the value, so that one word records both and the
        // vector keeps the order of the writes.
        engineLog.writes.push_back(address << 16 | value);
    };
    callbacks.dmaStart = [](void*, int core, uint16_t*, uint32_t address, uint32_t length,
                            uint8_t direction, uint64_t) {
        engineLog.dmaAddress = address;
        engineLog.dmaLength = length;
        engineLog.dmaDirection = direction;
        // Bit 1 reports the end of core 0's DMA and bit 2 that of core 1; bit 0 is raised as well,
        // to see two interrupts come out of one transfer.
        plexo::iop::iopSpu2PendingFlags() |= core == 0 ? 2u : 4u;
        plexo::iop::iopSpu2PendingFlags() |= 1u;
    };
    callbacks.advance = [](void*, uint64_t) {};
    plexo::iop::iopSetSpu2Callbacks(callbacks);
    ASSERT_TRUE(plexo::iop::spu2EngineActive());

    EXPECT_EQ(memory.read16(0x1F900010), 0x0010u);
    memory.write32(0x1F900020, 0x00020001);
    // A word write reaches the engine as two halfwords, the low one first: 1 at 0x20, then 2 at
    // 0x22.
    EXPECT_EQ(engineLog.writes, (std::vector<uint32_t>{0x00200001, 0x00220002}));

    memory.write32(0x1F8010C0, 0x8000);
    memory.write32(0x1F8010C4, 0x00100010);
    memory.write32(0x1F8010C8, 0x01000201);
    EXPECT_EQ(engineLog.dmaAddress, 0x8000u);
    EXPECT_EQ(engineLog.dmaLength, 512u) << "256 words in 16-bit units";
    EXPECT_EQ(engineLog.dmaDirection, 1);
    // 16 blocks of 16 words are 1,024 bytes, so the address ends at 0x8000 + 0x400.
    EXPECT_EQ(memory.read32(0x1F8010C0), 0x8400u);
    EXPECT_EQ(memory.read32(0x1F8010C8), 0x201u);
    // Both flags were pending at once; interrupt 9 is queued ahead of 36.
    EXPECT_EQ(memory.takeInterrupt(), (IopInterruptEvent{9, 0}));
    EXPECT_EQ(memory.takeInterrupt(), (IopInterruptEvent{36, 0}));

    plexo::iop::iopSpu2PendingOutput() = {1, 2, 3, 4};
    std::vector<int16_t> out;
    // The samples move to the caller's vector and the pending buffer is emptied, so no sample is
    // handed out twice.
    memory.syncSpu2Engine(out);
    EXPECT_EQ(out, (std::vector<int16_t>{1, 2, 3, 4}));
    EXPECT_TRUE(plexo::iop::iopSpu2PendingOutput().empty());

    plexo::iop::iopSetSpu2Callbacks({});
    EXPECT_FALSE(plexo::iop::spu2EngineActive());
}

TEST_F(IopMemoryTest, AChannel4TransferMovesItsBlocksIntoTheModel) {
    for (uint32_t i = 0; i < 512; ++i)
        memory.write16(0x20000 + 2 * i, static_cast<uint16_t>(0x1000 + i));
    memory.write16(0x1F9001A8, 0x0000); // TSA 0x3000
    memory.write16(0x1F9001AA, 0x3000);
    memory.write32(0x1F8010C0, 0x20000);
    memory.write32(0x1F8010C4, 0x00100010);
    memory.write32(0x1F8010C8, 0x01000201);
    EXPECT_EQ(memory.read32(0x1F8010C8), 0x00000201u) << "finished at once";
    const auto event = memory.takeInterrupt();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (plexo::iop::IopInterruptEvent{36, 512}));
    // TSA counts 16-bit words, so 1,024 bytes move it by 0x200.
    EXPECT_EQ(memory.read16(0x1F9001AA), 0x3200) << "TSA moved by 1,024 bytes";
    memory.write16(0x1F9001AA, 0x3000);
    // A read of 0x1AC returns the word at TSA and moves TSA on by one, which is why the last read
    // below looks at 0x3200 without setting it.
    EXPECT_EQ(memory.read16(0x1F9001AC), 0x1000);
    memory.write16(0x1F9001AA, 0x31FF);
    EXPECT_EQ(memory.read16(0x1F9001AC), 0x11FF);
    EXPECT_EQ(memory.read16(0x1F9001AC), 0) << "nothing past the 512th word";
}

} // namespace
