// The GIF and VIF1 packet routines: packets built by the routines and sent by
// sceDmaSend reach the GS exactly as appended, with every count as closed;
// and the routines' edge cases.

#include "graphics_fixture.h"

#include <gtest/gtest.h>

using namespace graphics_test;

namespace {

constexpr uint32_t pkt = 0x180000; // packet header
constexpr uint32_t base = 0x200000;

class Packets : public GraphicsFixture {
protected:
    void openTag(Handler fn, uint64_t lo, uint64_t hi) {
        ctx.gpr[PS2_A0].u64[0] = pkt;
        ctx.gpr[PS2_A1].u64[0] = lo;
        ctx.gpr[PS2_A1].u64[1] = hi;
        fn(rdram, &ctx, runtime.get());
    }
    uint32_t cursor() { return word(pkt); }
};

// The GIF data inside a VIF1 chain's payload: the DIRECT codes' quadwords.
std::vector<uint8_t> directData(const std::vector<uint8_t>& vif, std::vector<uint32_t>& counts) {
    std::vector<uint8_t> gifData;
    size_t i = 0;
    while (i + 4 <= vif.size()) {
        uint32_t code;
        std::memcpy(&code, vif.data() + i, 4);
        i += 4;
        const uint32_t cmd = (code >> 24) & 0x7F;
        if (cmd == 0x50 || cmd == 0x51) {
            const uint32_t qwc = code & 0xFFFF;
            counts.push_back(qwc);
            gifData.insert(gifData.end(), vif.begin() + long(i), vif.begin() + long(i + 16 * qwc));
            i += 16 * qwc;
        } else if (cmd != 0) {
            ADD_FAILURE() << "unexpected VIF code " << std::hex << code;
            break;
        }
    }
    return gifData;
}

// NLOOP of each GIF tag in a run of PACKED/REGLIST/IMAGE data, checked against
// the data that follows it.
std::vector<uint32_t> gifLoops(const std::vector<uint8_t>& gifData) {
    std::vector<uint32_t> loops;
    size_t i = 0;
    while (i + 16 <= gifData.size()) {
        uint64_t lo;
        std::memcpy(&lo, gifData.data() + i, 8);
        const uint32_t nloop = uint32_t(lo & 0x7FFF);
        const uint32_t flg = uint32_t(lo >> 58) & 3;
        uint32_t nreg = uint32_t(lo >> 60) & 0xF;
        if (nreg == 0)
            nreg = 16;
        loops.push_back(nloop);
        i += 16;
        const uint64_t bytes = flg == 0   ? 16ull * nloop * nreg
                               : flg == 1 ? 8ull * ((nloop * nreg + 1) & ~1u)
                                          : 16ull * nloop;
        i += size_t(bytes);
    }
    EXPECT_EQ(i, gifData.size());
    return loops;
}

TEST_F(Packets, AGifPacketReachesTheGsAsAppended) {
    call(ps2_stubs::sceGifPkInit, {pkt, base});
    call(ps2_stubs::sceGifPkCnt, {pkt, 0, 0, 0});
    openTag(ps2_stubs::sceGifPkOpenGifTag, uint64_t(1) << 60, 0x0E); // PACKED, A+D
    for (uint32_t i = 0; i < 5; ++i)
        call(ps2_stubs::sceGifPkAddGsAD, {pkt, 0x01, 0x10203040ull + i});
    call(ps2_stubs::sceGifPkCloseGifTag, {pkt});
    // REGLIST of three registers, six words: NLOOP 2.
    openTag(ps2_stubs::sceGifPkOpenGifTag, uint64_t(1) << 58 | uint64_t(3) << 60, 0x111);
    for (uint32_t i = 0; i < 6; ++i)
        call(ps2_stubs::sceGifPkAddGsData, {pkt, 0x1234567800000000ull | i});
    call(ps2_stubs::sceGifPkCloseGifTag, {pkt});
    // A referenced block of IMAGE data.
    setQuad(0x300000, 2 | uint64_t(2) << 58, 0);
    for (uint32_t q = 1; q <= 2; ++q)
        setQuad(0x300000 + 16 * q, 0xA0A0A0A0A0A0A0A0ull + q, q);
    call(ps2_stubs::sceGifPkRef, {pkt, 0x20300000, 3, 0, 0, 0});
    call(ps2_stubs::sceGifPkEnd, {pkt, 0, 0, 0});
    openTag(ps2_stubs::sceGifPkOpenGifTag, 0x8000 | uint64_t(1) << 60, 0x0E);
    call(ps2_stubs::sceGifPkAddGsAD, {pkt, 0x01, 0x99});
    call(ps2_stubs::sceGifPkCloseGifTag, {pkt});
    const uint32_t end = uint32_t(call(ps2_stubs::sceGifPkTerminate, {pkt}));
    EXPECT_EQ(end % 16, 0u);
    EXPECT_EQ(end, cursor());

    const ChainWalk walk = walkSourceChain(rdram, base, false);
    ASSERT_TRUE(walk.ended);
    EXPECT_EQ(walk.tagQwc, (std::vector<uint32_t>{1 + 5 + 1 + 3, 3, 2}));
    EXPECT_EQ(gifLoops(walk.payload), (std::vector<uint32_t>{5, 2, 2, 1}));
    takeRecorded();
    ASSERT_EQ(call(ps2_stubs::sceDmaSend, {2, base}), 0);
    EXPECT_EQ(deliveredOn(3), walk.payload);
}

TEST_F(Packets, AVif1PacketCarriesItsGifDataThroughDirectCodes) {
    call(ps2_stubs::sceVif1PkInit, {pkt, base});
    call(ps2_stubs::sceVif1PkCnt, {pkt, 0});
    call(ps2_stubs::sceVif1PkOpenDirectCode, {pkt, 0});
    openTag(ps2_stubs::sceVif1PkOpenGifTag, uint64_t(1) << 60, 0x0E);
    for (uint32_t i = 0; i < 3; ++i)
        call(ps2_stubs::sceVif1PkAddGsAD, {pkt, 0x01, 0x0A0B0C00ull + i});
    call(ps2_stubs::sceVif1PkCloseGifTag, {pkt});
    call(ps2_stubs::sceVif1PkCloseDirectCode, {pkt});
    call(ps2_stubs::sceVif1PkEnd, {pkt, 0});
    call(ps2_stubs::sceVif1PkOpenDirectCode, {pkt, 0});
    openTag(ps2_stubs::sceVif1PkOpenGifTag, 0x8000 | uint64_t(1) << 60, 0x0E);
    call(ps2_stubs::sceVif1PkAddGsAD, {pkt, 0x01, 0x77});
    call(ps2_stubs::sceVif1PkCloseGifTag, {pkt});
    call(ps2_stubs::sceVif1PkCloseDirectCode, {pkt});
    call(ps2_stubs::sceVif1PkTerminate, {pkt});

    const ChainWalk walk = walkSourceChain(rdram, base, true);
    ASSERT_TRUE(walk.ended);
    std::vector<uint32_t> directCounts;
    const std::vector<uint8_t> gifData = directData(walk.payload, directCounts);
    EXPECT_EQ(directCounts, (std::vector<uint32_t>{4, 2}));
    EXPECT_EQ(gifLoops(gifData), (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(walk.tagQwc, (std::vector<uint32_t>{4, 2}));
    // The tags' upper halves go to the VIF (TTE), as the game sets it.
    runtime->memory().writeIORegister(0x10009000, 0x40);
    takeRecorded();
    ASSERT_EQ(call(ps2_stubs::sceDmaSend, {1, base}), 0);
    EXPECT_EQ(deliveredOn(2), gifData);
}

TEST_F(Packets, CursorEdges) {
    // Terminate 8 past a quadword: two zero words, and the open cnt tag
    // counts them.
    call(ps2_stubs::sceGifPkInit, {pkt, base});
    call(ps2_stubs::sceGifPkCnt, {pkt, 0, 0, 0});
    setDword(base + 16, ~0ull);
    call(ps2_stubs::sceGifPkAddGsAD, {pkt, 0x01, 1});
    EXPECT_EQ(word(base) & 0xFFFF, 0u); // AddGsAD moves plainly
    call(ps2_stubs::sceGifPkAddGsData, {pkt, 2});
    setDword(base + 40, ~0ull);
    EXPECT_EQ(call(ps2_stubs::sceGifPkTerminate, {pkt}), base + 48);
    EXPECT_EQ(dword(base + 40), 0u);
    EXPECT_EQ(word(base) & 0xFFFF, 2u);
    EXPECT_EQ(word(pkt + 8), 0u);

    // Reserve returns the old cursor; Reset the base and clears the tags.
    EXPECT_EQ(call(ps2_stubs::sceGifPkReserve, {pkt, 3}), base + 48);
    EXPECT_EQ(cursor(), base + 60);
    call(ps2_stubs::sceGifPkCnt, {pkt, 0, 0, 0});
    EXPECT_EQ(call(ps2_stubs::sceGifPkReset, {pkt}), base);
    EXPECT_EQ(cursor(), base);
    EXPECT_EQ(word(pkt + 8), 0u);
    EXPECT_EQ(word(pkt + 12), 0u);

    // Align (2, 3): nothing at 12 mod 16, three words at 0 mod 16.
    struct Case {
        uint32_t at, after;
    } aligns[] = {{base + 12, base + 12},
                  {base + 16, base + 28},
                  {base + 20, base + 28},
                  {base + 28, base + 28},
                  {base + 32, base + 44}};
    for (const Case& c : aligns) {
        setWord(pkt, c.at);
        call(ps2_stubs::sceVif1PkAlign, {pkt, 2, 3});
        EXPECT_EQ(cursor(), c.after) << std::hex << c.at;
    }

    // Closing with nothing open changes nothing.
    call(ps2_stubs::sceVif1PkInit, {pkt, base});
    std::vector<uint8_t> before(host(base), host(base) + 64);
    call(ps2_stubs::sceVif1PkCloseGifTag, {pkt});
    call(ps2_stubs::sceVif1PkCloseDirectCode, {pkt});
    call(ps2_stubs::sceGifPkCloseGifTag, {pkt});
    EXPECT_EQ(std::vector<uint8_t>(host(base), host(base) + 64), before);
    EXPECT_EQ(cursor(), base);
}

TEST_F(Packets, ClosedGifTagsCountTheirLoops) {
    struct Case {
        uint64_t lo;
        uint32_t words; // 64-bit words appended
        uint32_t nloop;
    } cases[] = {
        {uint64_t(3) << 60, 8, 2},                     // PACKED, NREG 3, four quadwords
        {uint64_t(1) << 60, 8, 4},                     // PACKED, NREG 1
        {0, 34, 2},                                    // PACKED, NREG 16, 17 quadwords
        {uint64_t(1) << 58 | uint64_t(2) << 60, 5, 3}, // REGLIST, NREG 2, five words
        {uint64_t(2) << 58, 6, 3},                     // IMAGE
        {uint64_t(3) << 58 | 0x8000, 4, 2},            // IMAGE (FLG 3), EOP kept
        {uint64_t(1) << 60 | 5, 2, 6},                 // NLOOP added, not or-ed
    };
    for (const Case& c : cases) {
        call(ps2_stubs::sceGifPkInit, {pkt, base});
        openTag(ps2_stubs::sceGifPkOpenGifTag, c.lo, 0);
        for (uint32_t i = 0; i < c.words; ++i)
            call(ps2_stubs::sceGifPkAddGsData, {pkt, 0});
        call(ps2_stubs::sceGifPkCloseGifTag, {pkt});
        EXPECT_EQ(dword(base) & 0x7FFF, c.nloop) << std::hex << c.lo;
        EXPECT_EQ(dword(base) & ~uint64_t(0x7FFF), c.lo & ~uint64_t(0x7FFF));
        EXPECT_EQ(cursor() % 16, 0u);
        EXPECT_EQ(word(pkt + 12), 0u);
    }
}

TEST_F(Packets, RefLoadImageSplitsLargeImagesWithEopOnTheLast) {
    call(ps2_stubs::sceGifPkInit, {pkt, base});
    ctx.gpr[PS2_SP].u64[0] = 0x1F0000;
    setWord(0x1F0000, 64);   // w
    setWord(0x1F0008, 1024); // h
    call(ps2_stubs::sceGifPkRefLoadImage, {pkt, 0x1000, 0, 1, 0x400000, 0x10000, 3, 4});
    call(ps2_stubs::sceGifPkEnd, {pkt, 0, 0, 0});
    call(ps2_stubs::sceGifPkTerminate, {pkt});
    // cnt (GIF tag, four pairs); then per chunk a cnt with the IMAGE tag and
    // a ref to the image; then the end tag.
    EXPECT_EQ(word(base) & 0x7FFFFFFF, 0x10000005u);
    EXPECT_EQ(dword(base + 16), 0x1000000000000004ull);
    EXPECT_EQ(dword(base + 32), (uint64_t(1) << 16 | 0x1000) << 32);
    EXPECT_EQ(dword(base + 48), (uint64_t(3) | uint64_t(4) << 16) << 32);
    EXPECT_EQ(dword(base + 64), 64 | uint64_t(1024) << 32);
    const uint32_t chunks[] = {0x7FFF, 0x7FFF, 2};
    uint32_t at = base + 96, image = 0x400000;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(word(at), 0x10000001u) << i;
        EXPECT_EQ(dword(at + 16), chunks[i] | 0x0800000000000000ull | (i == 2 ? 0x8000u : 0u));
        EXPECT_EQ(word(at + 32), 0x30000000u | chunks[i]);
        EXPECT_EQ(word(at + 36), image);
        image += 16 * chunks[i];
        at += 48;
    }
    EXPECT_EQ(word(at) & 0x7FFFFFFF, 0x70000000u);
}

// A packet header in the last word of the scratchpad reads nothing past it;
// writes that the rule cannot hold whole go byte by byte through guest
// memory.
TEST_F(Packets, WordsAcrossABlockEndGoByteByByte) {
    call(ps2_stubs::sceGifPkInit, {pkt, 0x1FFFFFE});
    call(ps2_stubs::sceGifPkAddGsData, {pkt, 0x1122334455667788ull});
    EXPECT_EQ(rdram[0x1FFFFFE], 0x88);
    EXPECT_EQ(rdram[0x1FFFFFF], 0x77);
    EXPECT_EQ(cursor(), 0x2000006u);
}

} // namespace
