/*
 * Checks how 32-bit guest addresses turn into host pointers with a remaining length and an alias
 * flag, and that direct word access refuses to run past the end of a block. Both tests work on
 * plain host buffers, without a PS2Memory.
 */
#include "runtime/memory/guest_address.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using veskar2::GuestMemory;
using veskar2::GuestSpan;
using veskar2::mapGuestAddress;

struct Blocks {
    std::vector<uint8_t> rdram = std::vector<uint8_t>(veskar2::guestRdramBytes);
    std::vector<uint8_t> scratchpad = std::vector<uint8_t>(veskar2::guestScratchpadBytes);
    // The result holds raw pointers into the two vectors, so the Blocks object must outlive it.
    GuestMemory memory() { return {rdram.data(), scratchpad.data()}; }
};

TEST(GuestAddress, DirectMappingFollowsTheConsoleRules) {
    Blocks blocks;
    const GuestMemory memory = blocks.memory();
    // The top three address bits drop out for the usual RDRAM mirrors: 0x80100000 gives offset
    // 0x100000, not aliased. Beyond 32 MB the offset wraps and is marked aliased, as 0x02000010
    // gives 0x10. Addresses that fit no block, such as 0xC0001234 or 0x70004000 just past the
    // scratchpad, land on RDRAM offset 0, also aliased.
    struct Case {
        uint32_t address;
        bool scratchpad;
        uint32_t offset;
        bool aliased;
    } cases[] = {
        {0x00000000, false, 0, false},        {0x01FFFFFF, false, 0x1FFFFFF, false},
        {0x02000010, false, 0x10, true},      {0x1FFFFFFF, false, 0x1FFFFFF, true},
        {0x20100000, false, 0x100000, false}, {0x80100000, false, 0x100000, false},
        {0xBFFFFFFF, false, 0x1FFFFFF, true}, {0x81FFFFFC, false, 0x1FFFFFC, false},
        {0x40000000, false, 0, true},         {0xC0001234, false, 0, true},
        {0x70000000, true, 0, false},         {0x70003FFF, true, 0x3FFF, false},
        {0xF0000010, true, 0x10, false},      {0x70004000, false, 0, true},
    };
    for (const Case& c : cases) {
        const GuestSpan span = mapGuestAddress(memory, c.address);
        ASSERT_TRUE(span) << std::hex << c.address;
        const uint8_t* base = c.scratchpad ? blocks.scratchpad.data() : blocks.rdram.data();
        const uint32_t size = c.scratchpad ? 0x4000 : 0x2000000;
        EXPECT_EQ(span.data, base + c.offset) << std::hex << c.address;
        // The length runs to the end of the block, so 0x70003FFF leaves one byte.
        EXPECT_EQ(span.available, size - c.offset) << std::hex << c.address;
        EXPECT_EQ(span.aliased, c.aliased) << std::hex << c.address;
    }
    // With no scratchpad block the mapping fails; it does not fall back to RDRAM.
    EXPECT_FALSE(mapGuestAddress({blocks.rdram.data(), nullptr}, 0x70000000));
    EXPECT_FALSE(mapGuestAddress({}, 0x1000));
}

TEST(GuestAddress, WordsStayInsideTheirBlock) {
    Blocks blocks;
    const GuestMemory memory = blocks.memory();
    EXPECT_TRUE(veskar2::guestWriteU32Direct(memory, 0x70003FFC, 0x11223344));
    EXPECT_EQ(blocks.scratchpad[0x3FFC], 0x44);
    EXPECT_EQ(blocks.scratchpad[0x3FFF], 0x11);
    uint32_t value = 0;
    EXPECT_TRUE(veskar2::guestReadU32Direct(memory, 0xF0003FFC, value));
    EXPECT_EQ(value, 0x11223344u);
    EXPECT_FALSE(veskar2::guestWriteU32Direct(memory, 0x70003FFE, 1)) << "would cross the block";
    // The word would end at 0x2000001, one byte past RDRAM. The write below ends exactly at
    // 0x2000000 and is accepted.
    EXPECT_FALSE(veskar2::guestReadU32Direct(memory, 0x01FFFFFD, value));
    EXPECT_TRUE(veskar2::guestWriteU32Direct(memory, 0x81FFFFFC, 0xA0B0C0D0));
    EXPECT_EQ(veskar2::loadLe32(blocks.rdram.data() + 0x1FFFFFC), 0xA0B0C0D0u);
}

} // namespace
