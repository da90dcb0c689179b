/*
 * Checks the helpers that turn guest addresses into host bytes: whole-record resolution, bounded
 * zero fill, string reads, the little-endian record layouts and the byte and word readers. The
 * first tests run on the fake host's blocks, the last on a real PS2Memory, since it compares the
 * direct view with guest memory's own reads. Most cases sit on the last bytes of RDRAM or the
 * scratchpad, where a wrong bound or fold shows.
 */
#include "fake_host.h"

#include "runtime/syscalls/guest_memory.h"
#include "runtime/syscalls/guest_records.h"

#include <gtest/gtest.h>

namespace {

using veskar2::resolveGuestRecord;
using veskar2::testing::FakeHost;

// The whole record has to fit, not just its first byte: 48 bytes at 0x01FFFFD0 end exactly at
// 0x02000000 and pass, while four bytes further on they do not. The scratchpad rows repeat this
// around 0x70004000.
TEST(GuestMemory, RecordPointerRule) {
    FakeHost host;
    const auto memory = host.memory();
    struct Case {
        uint32_t address;
        uint32_t bytes;
        bool usable;
    } cases[] = {
        {0, 4, false},           {0x1002, 4, false},      {0x1000, 48, true},
        {0x01FFFFD0, 48, true},  {0x01FFFFD4, 48, false}, {0x81FFFFD0, 48, true},
        {0x21FFFFD4, 48, false}, {0x22000000, 4, false},  {0x02000000, 4, false},
        {0x70003FD0, 48, true},  {0x70003FD4, 48, false}, {0xF0000000, 48, true},
        {0x40000000, 4, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveGuestRecord(memory, c.address, c.bytes) != nullptr, c.usable)
            << std::hex << c.address;
}

TEST(GuestMemory, ZeroFillIsBoundedAndStaysInItsBlock) {
    FakeHost host;
    std::fill(host.rdramBlock.begin(), host.rdramBlock.end(), 0xCC);
    testing::internal::CaptureStderr();
    veskar2::guestZeroFill(host.memory(), 0x100000, 0x300000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SifCallRpc] clamping zero size from 3145728 to 1048576 bytes (dst=0x100000)\n");
    // The clamp leaves 0x100000 bytes from 0x100000, so 0x1FFFFF is the last byte cleared and
    // 0x200000 keeps its 0xCC.
    EXPECT_EQ(host.rdram()[0x1FFFFF], 0);
    EXPECT_EQ(host.rdram()[0x200000], 0xCC);

    // Past the end of RDRAM the walk goes on at offset 0, as the mapping
    // folds the address.
    veskar2::guestZeroFill(host.memory(), 0x1FFFFFE, 4);
    EXPECT_EQ(host.rdram()[0x1FFFFFF], 0);
    EXPECT_EQ(host.rdram()[1], 0);
    EXPECT_EQ(host.rdram()[2], 0xCC);

    host.withScratchpad = false;
    veskar2::guestZeroFill(host.memory(), 0x70000000, 16); // nothing maps: nothing happens
}

TEST(GuestMemory, CStringsWrapAt32MiB) {
    FakeHost host;
    host.rdram()[0x1FFFFFE] = 'a';
    host.rdram()[0x1FFFFFF] = 'b';
    host.rdram()[0] = 'c';
    host.rdram()[1] = 0;
    EXPECT_EQ(veskar2::readGuestCString(host.rdram(), 0x81FFFFFE, 252), "abc");
    EXPECT_EQ(veskar2::readGuestCString(host.rdram(), 0x81FFFFFE, 2), "ab");
    // Offset 0 holds 'c' at this point, so the empty result shows that address 0 counts as no
    // string, although a read that wraps does pass through that byte.
    EXPECT_EQ(veskar2::readGuestCString(host.rdram(), 0, 252), "");
    EXPECT_EQ(veskar2::readGuestCString(nullptr, 0x1000, 252), "");
}

TEST(GuestRecords, RoundTripsAtTheirOffsets) {
    uint8_t bytes[48] = {};
    // Word i holds 0x100 + i, so each value read names its own word: attr must come from word 7,
    // at offset 28.
    for (int i = 0; i < 9; ++i)
        veskar2::storeLe32(bytes + 4 * i, 0x100u + static_cast<uint32_t>(i));
    const veskar2::ThreadParam t = veskar2::ThreadParam::read(bytes);
    EXPECT_EQ(t.entry, 0x101u);
    EXPECT_EQ(t.stack, 0x102u);
    EXPECT_EQ(t.stackSize, 0x103);
    EXPECT_EQ(t.gp, 0x104u);
    EXPECT_EQ(t.initialPriority, 0x105);
    EXPECT_EQ(t.attr, 0x107u);
    EXPECT_EQ(t.option, 0x108u);

    veskar2::SemaParam s;
    s.count = 1;
    s.maxCount = 2;
    s.initialCount = 3;
    s.waitThreads = 4;
    s.attr = 5;
    s.option = 6;
    s.write(bytes);
    const veskar2::SemaParam back = veskar2::SemaParam::read(bytes);
    EXPECT_EQ(back.count, 1);
    EXPECT_EQ(back.maxCount, 2);
    EXPECT_EQ(back.initialCount, 3);
    EXPECT_EQ(back.waitThreads, 4u);
    EXPECT_EQ(back.option, 6u);

    veskar2::ThreadStatusBlock status;
    status.status = 4;
    status.waitType = 2;
    status.waitId = 5;
    status.wakeupCount = 9;
    status.write(bytes);
    // Raw loads pin the absolute offsets, which a write followed by a read could not, as both
    // might share the same mistake.
    EXPECT_EQ(veskar2::loadLe32(bytes), 4u);
    EXPECT_EQ(veskar2::loadLe32(bytes + 36), 2u);
    EXPECT_EQ(veskar2::loadLe32(bytes + 40), 5u);
    EXPECT_EQ(veskar2::loadLe32(bytes + 44), 9u);
}

} // namespace

#include "runtime/memory/ps2_memory.h"

namespace {

TEST(GuestReaders, DirectFirstThenGuestMemory) {
    veskar2::PS2Memory memory;
    ASSERT_TRUE(memory.initialize(0x2000000));
    memory.write32(0x1000, 0x44332211u);
    memory.scratchpad()[0x10] = 0x5A;

    uint8_t byte = 0;
    uint32_t word = 0;
    EXPECT_TRUE(veskar2::guestReadU8(memory.rdram(), &memory, 0x70000010, byte));
    EXPECT_EQ(byte, 0x5A);
    EXPECT_TRUE(veskar2::guestReadU32(memory.rdram(), &memory, 0x1001, word)) << "no alignment";
    // Memory holds 11 22 33 44 from 0x1000, so a read at 0x1001 takes 22 33 44 and the zero byte
    // after them.
    EXPECT_EQ(word, 0x00443322u);

    // Without the direct view the bytes come through guest memory's reads.
    EXPECT_TRUE(veskar2::guestReadU32(nullptr, &memory, 0x1000, word));
    EXPECT_EQ(word, 0x44332211u);
    EXPECT_TRUE(veskar2::guestReadU8(nullptr, &memory, 0x1003, byte));
    EXPECT_EQ(byte, 0x44);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(veskar2::guestReadU32(nullptr, &memory, 0xC0000000u, word)) << "a TLB miss";
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(veskar2::guestReadU8(nullptr, nullptr, 0x1000, byte));
}

} // namespace
