// The guest address rule, the guest string and byte helpers and the length
// clamp.

#include "libc_fixture.h"

#include "runtime/core/console_history.h"

namespace libc_test {
namespace {

using veskar2::guestBytesToRegionEnd;
using veskar2::hostPtrToPs2Addr;
using veskar2::ps2AddrToHostPtr;

// Gives the tests their suite name; rdram, scratch and the helpers putString, getString and put
// are not defined here and come with the fixture.
class GuestPointers : public LibcFixture {};

TEST_F(GuestPointers, AddressRuleMapsEveryWindowAndSaysWhatIsLeftInTheBlock) {
    // offset counts from the start of the scratchpad or of RDRAM, depending on inScratchpad.
    struct Case {
        uint32_t address;
        bool inScratchpad;
        uint32_t offset;
    };
    // The cases sit on the edges of the rule. 0x02000010 wraps at 32 MiB to 0x10, and 0x70004000,
    // the first address past the scratchpad, falls back to RDRAM offset 0 like the other addresses
    // outside the windows.
    const Case cases[] = {
        {0x00000000, false, 0},         {0x00001234, false, 0x1234},
        {0x01FFFFFF, false, 0x1FFFFFF}, {0x02000010, false, 0x10},
        {0x1FFFFFFF, false, 0x1FFFFFF}, {0x20100000, false, 0x100000},
        {0x3FFFFFFF, false, 0x1FFFFFF}, {0x80100000, false, 0x100000},
        {0xA0100000, false, 0x100000},  {0xBFFFFFFF, false, 0x1FFFFFF},
        {0x40000000, false, 0},         {0x6FFFFFFF, false, 0},
        {0x70004000, false, 0},         {0xC0000000, false, 0},
        {0xFFFFFFFF, false, 0},         {0x70000000, true, 0},
        {0x70003FFF, true, 0x3FFF},     {0xF0000010, true, 0x10},
    };
    for (const Case& c : cases) {
        uint8_t* expected = c.inScratchpad ? scratch + c.offset : rdram + c.offset;
        EXPECT_EQ(ps2AddrToHostPtr(rdram, c.address), expected) << std::hex << c.address;
        // The last byte of a block leaves exactly 1: for 0x70003FFF that is 0x4000 - 0x3FFF.
        const uint32_t left = (c.inScratchpad ? 0x4000u : 0x2000000u) - c.offset;
        EXPECT_EQ(guestBytesToRegionEnd(rdram, c.address), left) << std::hex << c.address;
    }
    EXPECT_EQ(ps2AddrToHostPtr(nullptr, 0x1000), nullptr);
    EXPECT_EQ(guestBytesToRegionEnd(nullptr, 0x1000), 0u);
}

TEST_F(GuestPointers, HostPointersGiveTheirRdramOffsetAndNothingOutsideRdram) {
    EXPECT_EQ(hostPtrToPs2Addr(rdram, nullptr), 0u);
    EXPECT_EQ(hostPtrToPs2Addr(rdram, rdram + 0x1234), 0x1234u);
    EXPECT_EQ(hostPtrToPs2Addr(rdram, rdram + 0x1FFFFFF), 0x1FFFFFFu);
    // The result 0 is also the valid offset of the first RDRAM byte, so the warning is what tells
    // a foreign pointer apart, and the test checks its text.
    testing::internal::CaptureStderr();
    EXPECT_EQ(hostPtrToPs2Addr(rdram, scratch + 4), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: hostPtrToPs2Addr failed - host pointer "), std::string::npos);
    EXPECT_NE(err.find("is outside rdram range ["), std::string::npos);
}

TEST_F(GuestPointers, GuestStringsEndAtTheirZeroByteTheLimitOrAnUnreadableByte) {
    putString(0x1000, "hello");
    EXPECT_EQ(getString(0x1000), "hello");
    EXPECT_EQ(getString(0x1000, 3), "hel");
    EXPECT_EQ(getString(0x1000, 0), "");
    EXPECT_EQ(getString(0), "");
    // Byte by byte through the rule: the end of RDRAM goes on at offset 0.
    std::memcpy(rdram + rdramEnd - 2, "ab", 2);
    // Three bytes are copied so that the terminator comes along and ends the string at offset 2.
    std::memcpy(rdram, "cd", 3);
    EXPECT_EQ(getString(rdramEnd - 2), "abcd");
    // The end of the 32-bit address space ends the string.
    rdram[0] = 'x';
    rdram[1] = 'y';
    // The last address maps to offset 0, which holds 'x'. Had the read wrapped on to address 0, it
    // would have found 'x' again and then 'y'.
    EXPECT_EQ(getString(0xFFFFFFFF), "x");
}

TEST_F(GuestPointers, GuestBytesGoThroughTheRuleAcrossBlockEnds) {
    const char text[] = "0123456789";
    // Of the ten bytes, four fill the end of RDRAM and six go on at its start.
    put(rdramEnd - 4, text, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rdram + rdramEnd - 4), 4), "0123");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rdram), 6), "456789");
    put(scratchEnd - 2, "AB", 2);
    EXPECT_EQ(scratch[0x3FFE], 'A');
    EXPECT_EQ(scratch[0x3FFF], 'B');
    // Without a runtime a write still succeeds where the rule maps it.
    EXPECT_TRUE(veskar2::writeGuestBytes(rdram, nullptr, 0x2000, "z", 1));
    EXPECT_FALSE(veskar2::writeGuestBytes(nullptr, nullptr, 0x2000, "z", 1));
}

TEST_F(GuestPointers, LengthClampLogsTheFirstSixteenClampsOfEachName) {
    // A length of exactly 32 MiB is still allowed: it comes back unchanged and isn't counted.
    EXPECT_EQ(veskar2::clampMemopSize("clamp_probe", 0x2000000), 0x2000000u);
    EXPECT_EQ(veskar2::memopClampCount("clamp_probe"), 0u);
    testing::internal::CaptureStderr();
    // Twenty clamps give sixteen log lines but a count of twenty, so the log limit doesn't stop
    // the counter. Counts are kept by name, and these totals hold only while nothing else uses
    // "clamp_probe".
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(veskar2::clampMemopSize("clamp_probe", 0x3000000), 0x2000000u);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "[clamp_probe] size clamp from 0x3000000 to 0x2000000\n";
    size_t lines = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 16u);
    EXPECT_EQ(veskar2::memopClampCount("clamp_probe"), 20u);
}

TEST(ConsoleHistory, KeepsTheNewest4096NonEmptyTexts) {
    veskar2::appendConsoleHistory("");
    // More texts than the history holds are added, which also pushes out whatever earlier tests
    // left in it.
    for (int i = 0; i < 5000; ++i)
        veskar2::appendConsoleHistory("line " + std::to_string(i));
    const auto entries = veskar2::consoleHistory();
    ASSERT_EQ(entries.size(), 4096u);
    EXPECT_EQ(entries.back().text, "line 4999");
    // Of the numbers 0 to 4999 the newest 4096 remain, so the oldest is 5000 - 4096 = 904.
    EXPECT_EQ(entries.front().text, "line 904");
    // A difference of 4095 over 4096 entries fits sequence numbers that rise by one without gaps.
    EXPECT_EQ(entries.back().sequence - entries.front().sequence, 4095u);
}

} // namespace
} // namespace libc_test
