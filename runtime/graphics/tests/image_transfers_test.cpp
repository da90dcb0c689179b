// Image transfers through the CPU GS, their packets, and the path wait.

#include "graphics_fixture.h"

#include <gtest/gtest.h>

#include <random>

using namespace graphics_test;

namespace {

// Load records sit at rec and store records 0x100 above, so both can be live in one test. The 4
// MiB between src and dst holds the largest image used here, 640 x 448 x 4 = 0x118000 bytes,
// without overlap.
constexpr uint32_t rec = 0x300000, src = 0x400000, dst = 0x800000;

class ImageTransfers : public GraphicsFixture {
protected:
    // Takes one generator draw per byte and keeps its low 8 bits, so the same seed gives the same
    // image again.
    void fillSource(uint32_t bytes, uint32_t seed) {
        std::mt19937 random(seed);
        for (uint32_t i = 0; i < bytes; ++i)
            host(src)[i] = uint8_t(random());
    }
    void setLoad(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x, uint32_t y, uint32_t w,
                 uint32_t h) {
        call(ps2_stubs::sceGsSetDefLoadImage, {rec, bp, bw, psm, x, y, w, h});
    }
    void setStore(uint32_t bp, uint32_t bw, uint32_t psm, uint32_t x, uint32_t y, uint32_t w,
                  uint32_t h) {
        call(ps2_stubs::sceGsSetDefStoreImage, {rec + 0x100, bp, bw, psm, x, y, w, h});
    }
};

TEST_F(ImageTransfers, ALoadThenAStoreGivesBackTheSameBytes) {
    struct Case {
        uint32_t psm;
        const char* name;
    } cases[] = {
        {0x00, "PSMCT32"}, {0x01, "PSMCT24"}, {0x02, "PSMCT16"}, {0x13, "PSMT8"}, {0x14, "PSMT4"}};
    for (const Case& c : cases) {
        // The odd origin and width keep the rectangle off block edges; x + w = 42 still fits in
        // the 128 pixels of buffer width 2.
        constexpr uint32_t x = 5, y = 3, w = 37, h = 10;
        const uint32_t bytes = veskar2::bytesForPixels(c.psm, w * h);
        // The buffers are sized row by row, while the final compare covers the w * h pixels
        // counted as one run.
        const uint32_t rowBytes = h * veskar2::bytesForPixels(c.psm, w);
        fillSource(rowBytes, c.psm);
        setLoad(0x400, 2, c.psm, x, y, w, h);
        ASSERT_EQ(call(ps2_stubs::sceGsExecLoadImage, {rec, src}), 0) << c.name;
        setStore(0x400, 2, c.psm, x, y, w, h);
        // The fill overwrites what the previous format left at dst, so stale bytes cannot pass for
        // stored ones.
        std::memset(host(dst), 0xEE, rowBytes);
        ASSERT_EQ(call(ps2_stubs::sceGsExecStoreImage, {rec + 0x100, dst}), 0) << c.name;
        EXPECT_EQ(std::memcmp(host(src), host(dst), bytes), 0) << c.name;
    }
}

// 640 x 448 PSMCT32 is 0x11800 quadwords: more than one IMAGE tag counts and
// more than the arena holds at once.
TEST_F(ImageTransfers, AFullScreenImageGoesInPieces) {
    constexpr uint32_t w = 640, h = 448;
    fillSource(w * h * 4, 7);
    setLoad(0, 10, 0, 0, 0, w, h);
    const auto arenaBefore = runtime->guestHeap().arenaBlocks();
    // Drops the packets recorded so far, so that the next take holds only this load's pieces.
    takeRecorded();
    ASSERT_EQ(call(ps2_stubs::sceGsExecLoadImage, {rec, src}), 0);
    // Every piece is at most 0x1000 quadwords; only the last IMAGE tag ends
    // the packet.
    const auto pieces = takeRecorded();
    ASSERT_GT(pieces.size(), 1u);
    uint64_t imageQuads = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].bytes.size(), 0x1000u * 16);
        // The first piece opens with a GIF tag and four register pairs, 5 x 16 = 80 bytes, before
        // its IMAGE tag; later pieces start with the IMAGE tag itself.
        const size_t at = i == 0 ? 80 : 0;
        uint64_t lo;
        std::memcpy(&lo, pieces[i].bytes.data() + at, 8);
        // Bits 58-59 are FLG (2 is IMAGE), bit 15 is EOP and the low 15 bits are NLOOP, the
        // quadwords of data behind the tag.
        EXPECT_EQ((lo >> 58) & 3, 2u);
        EXPECT_EQ((lo & 0x8000) != 0, i + 1 == pieces.size()) << i;
        imageQuads += lo & 0x7FFF;
    }
    EXPECT_EQ(imageQuads, w * h * 4 / 16);
    // The block count must return to its old value: each piece's arena memory is given back by the
    // time the load returns.
    EXPECT_EQ(runtime->guestHeap().arenaBlocks(), arenaBefore);
    setStore(0, 10, 0, 0, 0, w, h);
    ASSERT_EQ(call(ps2_stubs::sceGsExecStoreImage, {rec + 0x100, dst}), 0);
    EXPECT_EQ(std::memcmp(host(src), host(dst), w * h * 4), 0);
}

TEST_F(ImageTransfers, AStoreIntoTheLastBytesOfRdramIsRefused) {
    setStore(0, 1, 0, 0, 0, 16, 4); // 256 bytes
    // RDRAM ends at 0x2000000, so 256 bytes from 0x1FFFF80 run 128 past it, while from 0x1FFFF00
    // they end exactly there and are accepted. The scratchpad ends at 0x70004000 in the same way.
    EXPECT_EQ(call(ps2_stubs::sceGsExecStoreImage, {rec + 0x100, 0x1FFFF80}), -1);
    EXPECT_EQ(call(ps2_stubs::sceGsExecStoreImage, {rec + 0x100, 0x1FFFF00}), 0);
    EXPECT_EQ(call(ps2_stubs::sceGsExecStoreImage, {rec + 0x100, 0x70003F80}), -1);
    setLoad(0, 1, 0, 0, 0, 16, 4);
    EXPECT_EQ(call(ps2_stubs::sceGsExecLoadImage, {rec, 0x1FFFF80}), -1);
    // Here the record is what does not fit: 64 bytes remain, but its IMAGE tag alone lies at
    // offset 80.
    EXPECT_EQ(call(ps2_stubs::sceGsExecLoadImage, {0x1FFFFC0, src}), -1);
}

TEST_F(ImageTransfers, PacketEdges) {
    // PSMT4 3 x 1: two bytes padded to one quadword, one packet of QWC 7.
    host(src)[0] = 0x21;
    host(src)[1] = 0x03;
    setLoad(0x100, 1, 0x14, 0, 0, 3, 1);
    EXPECT_EQ(dword(rec + 80), 0x0800000000008001ull);
    takeRecorded();
    ASSERT_EQ(call(ps2_stubs::sceGsExecLoadImage, {rec, src}), 0);
    auto packets = takeRecorded();
    ASSERT_EQ(packets.size(), 1u);
    // One GIF tag, four register pairs, one IMAGE tag and one quadword of data make 7.
    ASSERT_EQ(packets[0].bytes.size(), 7u * 16);
    uint64_t word0, bitblt, image;
    std::memcpy(&word0, packets[0].bytes.data(), 8);
    std::memcpy(&bitblt, packets[0].bytes.data() + 16, 8);
    std::memcpy(&image, packets[0].bytes.data() + 80, 8);
    EXPECT_EQ(word0, 0x1000000000008004ull);
    EXPECT_EQ(image, 0x0800000000008001ull);
    // A load fills the source width and format (bits 16 and 24) as well as the destination's base,
    // width and format (bits 32, 48 and 56).
    EXPECT_EQ(bitblt, uint64_t(1) << 16 | uint64_t(0x14) << 24 | uint64_t(0x100) << 32 |
                          uint64_t(1) << 48 | uint64_t(0x14) << 56);

    // Buffer width 0 with w 100 uses width 2.
    setLoad(0x100, 0, 0, 0, 0, 100, 1);
    ASSERT_EQ(call(ps2_stubs::sceGsExecLoadImage, {rec, src}), 0);
    packets = takeRecorded();
    ASSERT_FALSE(packets.empty());
    std::memcpy(&bitblt, packets[0].bytes.data() + 16, 8);
    // Width counts units of 64 pixels, so 100 rounds up to 2.
    EXPECT_EQ((bitblt >> 48) & 0x3F, 2u);

    // The rectangle from the stack words.
    ctx.gpr[PS2_SP].u64[0] = 0x1F0000;
    // The words at sp + 0x10 are x, y, w and h; with w and h passed as 0, they replace the 100,
    // 200, 0, 0 of the call.
    setWord(0x1F0010, 7);
    setWord(0x1F0014, 9);
    setWord(0x1F0018, 64);
    setWord(0x1F001C, 32);
    call(ps2_stubs::sceGsSetDefLoadImage, {rec, 0x200, 1, 0, 100, 200, 0, 0});
    // A load's position goes in the upper half, the destination; the store below has it in the
    // lower half, the source.
    EXPECT_EQ(dword(rec + 32), (7 | uint64_t(9) << 16) << 32);
    EXPECT_EQ(dword(rec + 48), 64 | uint64_t(32) << 32);
    // Only x and y on the stack: w and h 0.
    setWord(0x1F0018, 0);
    setWord(0x1F001C, 0);
    setWord(0x1F0010, 0);
    call(ps2_stubs::sceGsSetDefStoreImage, {rec, 0x200, 1, 0, 100, 200, 0, 0});
    // Each word is chosen by itself: the stack's x is 0, so the argument 100 stays, while the 9
    // still on the stack replaces 200.
    EXPECT_EQ(dword(rec + 32), 100 | uint64_t(9) << 16);
    EXPECT_EQ(dword(rec + 48), 0u);
    // 0x61 is the FINISH register, written ahead of the direction value 1, local to host.
    EXPECT_EQ(dword(rec + 64 + 8), 0x61u);
    EXPECT_EQ(dword(rec + 80), 1u);
    EXPECT_EQ(call(ps2_stubs::sceGsSetDefStoreImage, {0x1FFFFF0, 0, 1, 0, 1, 1, 1, 1}), 0);
}

TEST_F(ImageTransfers, SyncPathGivesItsBitsWithAChannelHeldBusy) {
    EXPECT_EQ(call(ps2_stubs::sceGsSyncPath, {1}), 0);
    EXPECT_EQ(call(ps2_stubs::sceGsSyncPath, {0}), 0);
    // A GIF chain held by the stall control: GIF drains what SIF0 fills,
    // and its refs tag reaches past the stall address.
    call(ps2_stubs::sceDmaReset, {});
    // Channel 5 (SIF0) is the stall source and channel 2 (GIF) the drain; the remaining bytes are
    // zero.
    const uint8_t env[20] = {5, 2, 0, 0};
    std::memcpy(host(0x210000), env, sizeof env);
    ASSERT_EQ(call(ps2_stubs::sceDmaPutEnv, {0x210000}), 0);
    // The refs data at 0x300000 lies above this address, and nothing moves it on, so the channel
    // stays busy for the rest of the test.
    call(ps2_stubs::sceDmaPutStallAddr, {0x100000});
    setQuad(0x200000, 0x40000001 | uint64_t(0x300000) << 32, 0); // refs, 1 quadword
    setQuad(0x200010, 0x70000000, 0);                            // end
    setQuad(0x300000, 0x8000, 0);                                // an empty GIF tag
    ASSERT_EQ(call(ps2_stubs::sceDmaSend, {2, 0x200000}), 0);
    // Mode 1 returns the busy bits at once, with bit 1 for the GIF channel; mode 0 waits.
    const int64_t bits = call(ps2_stubs::sceGsSyncPath, {1});
    EXPECT_EQ(bits & 2, 2);
    EXPECT_EQ(bits & 8, 0);
    // A wait on a channel that never goes idle gives up.
    EXPECT_EQ(call(ps2_stubs::sceGsSyncPath, {0}), -1);
    // Giving up does not stop the transfer, so the bit is still set.
    EXPECT_EQ(call(ps2_stubs::sceGsSyncPath, {1}) & 2, 2);
}

} // namespace
