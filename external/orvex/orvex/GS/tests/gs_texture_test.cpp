// Size arithmetic of device and download textures.

#include <gtest/gtest.h>

#include "AssertionsInternal.h"
#include "fake_gs_device.h"

using OrvexGs::GSTexture;
using OrvexGs::GSVector4i;
using vxtest::FakeGSDownloadTexture;
using vxtest::FakeGSTexture;
using Format = GSTexture::Format;

namespace {
// Tallies the calls to ignoreBox, whose only input is the message. A test has to zero it before
// the call it wants to measure.
int g_boxes = 0;
orvex_assert_detail::Choice ignoreBox(const char*) {
    ++g_boxes;
    return orvex_assert_detail::Choice::Ignore;
}
} // namespace

TEST(OrvexGsTexture, BlockSizesAreThePublishedOnes) {
    // BC1 and BC4 blocks are 8 bytes, BC2, BC3, BC5 and BC7 blocks 16 bytes.
    struct Case {
        Format format;
        // For a format that is not block compressed, a block is one pixel, so this is the pixel
        // size and edge is 1. Undefined yields 1 for both, not 0.
        std::uint32_t bytes;
        int edge;
    } cases[] = {{Format::Bc1, 8, 4},       {Format::Bc2, 16, 4},       {Format::Bc3, 16, 4},
                 {Format::Bc7, 16, 4},      {Format::Rgba8, 4, 1},      {Format::Rgba16F, 8, 1},
                 {Format::D32S8, 4, 1},     {Format::U8, 1, 1},         {Format::R16UI, 2, 1},
                 {Format::Undefined, 1, 1}, {Format::PrimitiveId, 4, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(GSTexture::GetCompressedBytesPerBlock(c.format), c.bytes)
            << static_cast<int>(c.format);
        EXPECT_EQ(GSTexture::GetCompressedBlockSize(c.format), c.edge);
    }
    // Answering Ignore lets the call below run on past its assertion, so both the fallback result
    // of 1 and the single box can be checked. Passing nullptr at the end takes the handler out
    // again.
    orvex_assert_detail::setBoxForTest(ignoreBox);
    g_boxes = 0;
    EXPECT_EQ(GSTexture::GetCompressedBytesPerBlock(static_cast<Format>(15)), 1u);
    EXPECT_EQ(g_boxes, 1);
    orvex_assert_detail::setBoxForTest(nullptr);
}

TEST(OrvexGsTexture, RowPitchAndUploadArithmetic) {
    FakeGSTexture bc1(0, 8, 8, 1, Format::Bc1);
    FakeGSTexture rgba(0, 8, 8, 1, Format::Rgba8);
    FakeGSTexture bc3(0, 8, 8, 1, Format::Bc3);
    // Five pixels touch two 4-pixel blocks, so 2 × 8 = 16 bytes; uncompressed, it is 5 × 4 = 20.
    EXPECT_EQ(bc1.GetCompressedBytesPerRow(5), 16u);
    EXPECT_EQ(rgba.GetCompressedBytesPerRow(5), 20u);
    // A partial unit counts as a whole one: 17 bytes reach into a fifth 4-byte pixel, or into a
    // second 16-byte block, which spans 8 pixels.
    EXPECT_EQ(rgba.RowLengthFromPitch(17), 5u);
    EXPECT_EQ(bc3.RowLengthFromPitch(17), 8u);
    // Height is counted in block rows: 5 pixel rows make 2, times the pitch of 64.
    EXPECT_EQ(bc1.CalcMapSize(5, 64), 128u);
    // The row is aligned before it is multiplied: two blocks take 32 bytes, raised to 256, times 2
    // block rows.
    EXPECT_EQ(GSTexture::UploadByteSize(5, 5, Format::Bc7, 256), 512u);
    EXPECT_EQ(GSTexture::UploadByteSize(3, 2, Format::Rgba8, 16), 32u);
    EXPECT_EQ(OrvexGs::GSDownloadTexture::TransferPitch(Format::Rgba8, 5, 64), 64u);

    FakeGSDownloadTexture download(32, 64, Format::Bc1);
    ASSERT_TRUE(download.Map({0, 0, 32, 64}));
    ASSERT_EQ(download.GetMapPitch(), 64u);
    std::uint32_t offset = 0, rowBytes = 0, rows = 0;
    // With a pitch of 64, the offset is 2 block rows down plus one 8-byte block across: 128 + 8.
    // The 8×8 box then covers two blocks in each of two rows.
    download.TransferSize({4, 8, 12, 16}, &offset, &rowBytes, &rows);
    EXPECT_EQ(offset, 136u);
    EXPECT_EQ(rowBytes, 16u);
    EXPECT_EQ(rows, 2u);
}

TEST(OrvexGsTexture, MipmapRefreshAndFormatClasses) {
    struct Case {
        int levels;
        Format format;
        bool rebuilds;
    } cases[] = {{1, Format::Rgba8, false}, {4, Format::Bc1, false}, {4, Format::Rgba8, true}};
    for (const Case& c : cases) {
        FakeGSTexture t(0, 16, 16, c.levels, c.format);
        EXPECT_TRUE(t.NeedsMipmapRebuild());
        t.RefreshMipmaps();
        EXPECT_EQ(t.mipmapBuilds, c.rebuilds ? 1 : 0);
        // A refresh that builds nothing leaves the flag set, so a single-level or compressed
        // texture goes on reporting true.
        EXPECT_EQ(t.NeedsMipmapRebuild(), !c.rebuilds);
    }
    EXPECT_TRUE(GSTexture::IsColorOrFloatFormat(Format::Rgba8));
    EXPECT_TRUE(GSTexture::IsColorOrFloatFormat(Format::R32F));
    // Rgba16F is refused although R32F is accepted, so holding floats does not decide the class.
    for (Format f : {Format::Rgb10A2, Format::Rgba16F, Format::PrimitiveId, Format::D32S8}) {
        EXPECT_FALSE(GSTexture::IsColorOrFloatFormat(f));
    }
}

TEST(OrvexGsTexture, SharedUpdateRules) {
    FakeGSTexture bc(0, 16, 16, 2, Format::Bc1);
    // An update box is rounded out to whole 4×4 blocks.
    EXPECT_EQ(bc.BlockAlignedRect({1, 2, 5, 7}), (GSVector4i{0, 0, 8, 8}));
    std::uint8_t blocks[64] = {};
    // Two levels are numbered 0 and 1, so 2 is the first invalid index.
    EXPECT_FALSE(bc.Update({0, 0, 4, 4}, blocks, 8, 2)) << "a missing level";
    EXPECT_TRUE(bc.Update({0, 0, 4, 4}, blocks, 8, 1));
    FakeGSTexture plain(0, 4, 4, 1, Format::Rgba8);
    OrvexGs::GSTextureMapping first, second;
    EXPECT_TRUE(plain.Map(first, nullptr, 0));
    EXPECT_FALSE(plain.Map(second, nullptr, 0)) << "a second Map maps once";
    plain.Unmap();
    EXPECT_TRUE(plain.IsStorage() == false);
    FakeGSTexture storage(GSTexture::TypeStorage, 4, 4, 1, Format::R32UI);
    EXPECT_TRUE(storage.IsStorage());
}
