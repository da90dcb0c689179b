// The guest range rule and the record rule: ranges by window, and records
// that would reach past the end of RDRAM or of the scratchpad.

#include "sif_fixture.h"

#include <vector>

namespace sif_test {
namespace {

using veskar2::guestRangeMapped;

class SifMemoryTest : public SifFixture {};

TEST_F(SifMemoryTest, RangesByWindow) {
    struct Case {
        uint32_t address;
        uint32_t length;
        bool mapped;
    };
    const Case cases[] = {
        {0x00000000, 0, true},          {0x12345678, 0, true},
        {0x00000000, 0x2000000, true},  {0x01FFFFFF, 2, true}, // 0x2000000 is a mirror byte
        {0x3FFFFFFF, 1, true},          {0x3FFFFFFF, 2, false},
        {0x40000000, 1, false},         {0x6FFFFFFF, 1, false},
        {0x70000000, 0x4000, true},     {0x70003FFF, 1, true},
        {0x70003FFF, 2, false},         {0x6FFFFFFF, 2, false},
        {0xF0000000, 1, false},         {0x80000000, 0x40000000, true},
        {0xBFFFFFFF, 1, true},          {0xBFFFFFFF, 2, false},
        {0xC0000000, 1, false},         {0xFFFFFFFF, 1, false},
        {0xFFFFFFF0, 0x10, false},      {0xFFFFFFFF, 2, false},
        {0x20000000, 0x20000000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(guestRangeMapped(rdram, c.address, c.length), c.mapped)
            << std::hex << c.address << "+" << c.length;
    EXPECT_FALSE(guestRangeMapped(nullptr, 0x1000, 4));
    EXPECT_FALSE(guestRangeMapped(nullptr, 0x1000, 0));
}

// A record is mapped only when it lies wholly in one host block; one that
// starts inside the block and would pass the end of RDRAM or of the
// scratchpad by 1 to size-1 bytes (up to 67 for a server record) is refused
// (under the address sanitizer, a read or write past the block would fault).
// A record that starts at the end is an RDRAM mirror address and maps.
TEST_F(SifMemoryTest, RecordsThatPassTheirBlock) {
    const uint32_t sizes[] = {16, 24, 28, 40, 68};
    const uint32_t ends[] = {rdramEnd, scratchEnd, 0x80000000u + rdramEnd};
    for (uint32_t end : ends)
        for (uint32_t size : sizes) {
            EXPECT_NE(veskar2::mapGuestRecord(rdram, end - size, size), nullptr) << end << size;
            for (uint32_t over = 1; over < size; ++over)
                EXPECT_EQ(veskar2::mapGuestRecord(rdram, end - size + over, size), nullptr)
                    << std::hex << end << " size " << size << " over " << over;
        }
}

TEST_F(SifMemoryTest, HandlersRefuseRecordsThatPassTheirBlock) {
    for (uint32_t end : {rdramEnd, scratchEnd})
        for (uint32_t over = 1; over <= 67; ++over) {
            if (over < 40) {
                EXPECT_EQ(call(ps2_syscalls::SifBindRpc, {end - 40 + over, 0x80000701, 0}), -1);
                EXPECT_EQ(call(ps2_syscalls::SifCallRpc, {end - 40 + over, 0, 0, 0}), -1);
            }
            EXPECT_EQ(call(ps2_syscalls::SifRegisterRpc, {end - 68 + over, 1, 0, 0}), -1);
            if (over < 24) {
                EXPECT_EQ(call(ps2_syscalls::SifSetRpcQueue, {end - 24 + over, 1}), -1);
            }
            if (over < 16) {
                EXPECT_EQ(call(ps2_stubs::sceSifSetDma, {end - 16 + over, 1}), 0);
            }
            if (over < 28) {
                // The copy succeeds; the receive record is not written.
                const uint32_t record = end - 28 + over;
                EXPECT_EQ(call(ps2_stubs::sceSifGetOtherData, {record, 0x1000, 0x100000, 4}), 0);
            }
        }
}

TEST_F(SifMemoryTest, CopyAndZeroAreClampedAndByteWise) {
    std::vector<uint8_t> source(0x100010);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 7 + 1);
    put(0x400000, source.data(), source.size());
    testing::internal::CaptureStderr();
    veskar2::copyGuestBytes(rdram, 0x800000, 0x400000, 0x100010);
    const std::string copyLine = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::memcmp(host(0x800000), source.data(), 0x100000), 0);
    EXPECT_EQ(*host(0x900000), 0) << "bytes past the 1 MiB clamp stay untouched";
    EXPECT_NE(copyLine.find("[SifCallRpc] clamping copy size from 1048592 to 1048576 bytes "
                            "(dst=0x800000 src=0x400000)"),
              std::string::npos)
        << copyLine;

    testing::internal::CaptureStderr();
    veskar2::zeroGuestBytes(rdram, 0x400000, 0x100010);
    const std::string zeroLine = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*host(0x400000 + 0xFFFFF), 0);
    EXPECT_EQ(*host(0x400000 + 0x100000), source[0x100000]);
    EXPECT_NE(zeroLine.find("[SifCallRpc] clamping zero size from 1048592 to 1048576 bytes "
                            "(dst=0x400000)"),
              std::string::npos)
        << zeroLine;

    // The scratchpad and an RDRAM mirror are reached byte by byte.
    const char text[] = "scratch";
    put(0x70000100, text, sizeof text);
    veskar2::copyGuestBytes(rdram, 0xA0001000, 0x70000100, sizeof text);
    EXPECT_STREQ(reinterpret_cast<const char*>(host(0x1000)), text);
}

} // namespace
} // namespace sif_test
