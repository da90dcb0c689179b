/*
 * Checks how code regions are registered, looked up and marked as modified by stores. Regions are
 * added to the fixture's memory, stores are made through its write functions, and the marks and
 * printed messages are compared. The exact log text is part of what is tested, so output from
 * registration is captured too.
 */
#include "memory_fixture.h"

namespace veskar2::test {
namespace {

using CodeRegionsTest = MemoryTest;

std::string capturedOut(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    // Capture covers just the call, so output from before or after it cannot enter the comparison.
    f();
    return ::testing::internal::GetCapturedStdout();
}
std::string capturedErr(const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(CodeRegionsTest, RegistrationRules) {
    // The end is exclusive, so equal bounds describe an empty region.
    EXPECT_EQ(capturedErr([&] { mem->registerCodeRegion(0x100000, 0x100000); }),
              "Ignoring invalid code region: start=0x100000 end=0x100000\n");
    // The size is 0x2200001 - 0x100000 = 0x2100001 bytes, above the limit of 0x2000000.
    EXPECT_EQ(capturedErr([&] { mem->registerCodeRegion(0x100000, 0x2200001); }),
              "Ignoring oversized code region: start=0x100000 end=0x2200001\n");
    EXPECT_TRUE(mem->codeRegions().empty());
    EXPECT_EQ(capturedOut([&] { mem->registerCodeRegion(0x100000, 0x1ABCDE); }),
              "Registered code region: 100000 - 1abcde\n");
    // Registering the same bounds again is silent and adds no second entry.
    EXPECT_EQ(capturedOut([&] { mem->registerCodeRegion(0x100000, 0x1ABCDE); }), "");
    ASSERT_EQ(mem->codeRegions().size(), 1u);
    // A region of exactly 32 MiB is accepted.
    capturedOut([&] { mem->registerCodeRegion(0x80000000u, 0x82000000u); });
    EXPECT_EQ(mem->codeRegions().size(), 2u);
}

TEST_F(CodeRegionsTest, IsCodeAddress) {
    capturedOut([&] { mem->registerCodeRegion(0x1000, 0x2000); });
    capturedOut([&] { mem->registerCodeRegion(0x8000, 0x8010); });
    EXPECT_FALSE(mem->isCodeAddress(0x0FFF));
    EXPECT_TRUE(mem->isCodeAddress(0x1000));
    EXPECT_TRUE(mem->isCodeAddress(0x1FFF));
    // The end address itself is outside the region.
    EXPECT_FALSE(mem->isCodeAddress(0x2000));
    EXPECT_FALSE(mem->isCodeAddress(0x4000));
    EXPECT_TRUE(mem->isCodeAddress(0x800C));
}

TEST_F(CodeRegionsTest, StoresMarkTheWordsTheyCover) {
    capturedOut([&] { mem->registerCodeRegion(0x100002, 0x100010); });
    // The region has 14 bytes, which round up to four marks.
    ASSERT_EQ(mem->codeRegions()[0].modified.size(), 4u);
    EXPECT_EQ(capturedOut([&] { mem->write32(0x10000C, 1); }),
              "Marked code at 10000c as modified\n");
    // Marks are indexed from the region's start: (0x10000C - 0x100002) / 4 = 2.
    EXPECT_TRUE(mem->codeRegions()[0].modified[2]);
    // Every marked word logs, also when it was marked before.
    EXPECT_EQ(capturedOut([&] { mem->write32(0x10000C, 2); }),
              "Marked code at 10000c as modified\n");
    // Narrow stores mark nothing.
    EXPECT_EQ(capturedOut([&] {
                  mem->write16(0x100004, 1);
                  mem->write8(0x100005, 1);
              }),
              "");
    // The store begins two bytes before the region, so marking starts at 0x100002 and steps by
    // four until the store ends at 0x100008.
    EXPECT_EQ(capturedOut([&] { mem->write64(0x100000, 0); }),
              "Marked code at 100002 as modified\nMarked code at 100006 as modified\n");
}

TEST_F(CodeRegionsTest, AQuadStoreAcrossTwoRegionsMarksBoth) {
    capturedOut([&] {
        mem->registerCodeRegion(0x2000, 0x2008);
        mem->registerCodeRegion(0x2008, 0x2100);
    });
    EXPECT_EQ(capturedOut([&] { mem->write128(0x2000, Quad{}); }),
              "Marked code at 2000 as modified\nMarked code at 2004 as modified\n"
              "Marked code at 2008 as modified\nMarked code at 200c as modified\n");
    // Address 0x200C is the second word of the region that starts at 0x2008.
    EXPECT_TRUE(mem->codeRegions()[1].modified[1]);
}

TEST_F(CodeRegionsTest, KsegStoresCompareAsWritten) {
    capturedOut([&] {
        mem->registerCodeRegion(0x100000, 0x100100);
        mem->registerCodeRegion(0x80100000u, 0x80100100u);
    });
    EXPECT_EQ(capturedOut([&] { mem->write32(0x80100000u, 1); }),
              "Marked code at 80100000 as modified\n");
    // Addresses are compared without folding segments, so the region at 0x100000 stays unmarked.
    EXPECT_FALSE(mem->codeRegions()[0].modified[0]);
    EXPECT_TRUE(mem->codeRegions()[1].modified[0]);
    // Scratchpad and VU stores are not code stores.
    EXPECT_EQ(capturedOut([&] { mem->write32(0x70000000u, 1); }), "");
}

TEST_F(CodeRegionsTest, RegionsAtTheTopOfTheAddressSpace) {
    capturedOut([&] { mem->registerCodeRegion(0xFFFFFFF0u, 0xFFFFFFFFu); });
    ASSERT_EQ(mem->codeRegions()[0].modified.size(), 4u);
    // Start plus size passes 2^32 here; the one word inside the region must still be marked.
    EXPECT_EQ(capturedOut([&] { mem->markCodeModified(0xFFFFFFFCu, 16); }),
              "Marked code at fffffffc as modified\n");
    // A store of zero bytes marks nothing, even inside a region.
    EXPECT_EQ(capturedOut([&] { mem->markCodeModified(0xFFFFFFF0u, 0); }), "");
}

} // namespace
} // namespace veskar2::test
