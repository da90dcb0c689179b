// The ADPCM check of sceSifSetDma. Its switch is read once per process, so
// this test runs in a process of its own.

#include "sif_fixture.h"

#include <cstdlib>

namespace sif_test {
namespace {

class SifAdpcmTest : public SifFixture {};

TEST_F(SifAdpcmTest, ReportsBadBlocksOfTransfersIntoTheRange) {
    ASSERT_EQ(setenv("PLEXO_SIF_ADPCM_CHECK", "80000-90000", 1), 0);
    uint8_t bytes[72];
    for (int i = 0; i < 72; ++i)
        bytes[i] = static_cast<uint8_t>(i & 7);
    // Blocks are counted from the range's low end: 8 bytes into this transfer.
    bytes[24] = 0x50; // shift/filter byte above 0x40
    bytes[57] = 8;    // flags byte above 7
    put(0x100000, bytes, sizeof bytes);
    setWord(0x200000, 0x100000);
    setWord(0x200004, 0x80008);
    setWord(0x200008, sizeof bytes);
    setWord(0x200010, 0x100000);
    setWord(0x200014, 0x70000); // outside the range: no line
    setWord(0x200018, sizeof bytes);
    testing::internal::CaptureStderr();
    EXPECT_GT(call(ps2_stubs::sceSifSetDma, {0x200000, 2}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sif:adpcm] src=0x100000 dst=0x80008 size=0x48 bad_blocks=2/4 first_bad_at=0x18 "
              "bytes=50 1 2 3 4 5 6 7 0 1 2 3 4 5 6 7 last16=0 8 2 3 4 5 6 7 0 1 2 3 4 5 6 7 \n");

    // A clean transfer reports its block count only.
    for (int i = 0; i < 72; ++i)
        bytes[i] = 0;
    put(0x100000, bytes, sizeof bytes);
    testing::internal::CaptureStderr();
    EXPECT_GT(call(ps2_stubs::sceSifSetDma, {0x200000, 1}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sif:adpcm] src=0x100000 dst=0x80008 size=0x48 bad_blocks=0/4\n");
}

} // namespace
} // namespace sif_test
