// Transfers and clears: uploads and read-backs through the front end in all
// thirteen formats, local-to-local copies, partial elements and clears.

#include "gs_manual.h"

#include <gtest/gtest.h>

#include <random>

using namespace veskar2;
using gs_manual::GifWriter;
using gs_manual::locate;

namespace {

// Drives the front end over local memory that the test owns. gtest builds a new fixture for each
// test, so each starts from zeroed memory. The front end is given the vector's data pointer, so a
// test may refill vram in place but must not resize it.
struct Gs : testing::Test {
    std::vector<uint8_t> vram = std::vector<uint8_t>(gs::localMemoryBytes, 0);
    uint64_t priv[20] = {};
    GsFrontend gs;

    void SetUp() override { gs.initialize(vram.data(), gs::localMemoryBytes, priv); }

    void send(const std::vector<uint8_t>& packet) {
        gs.processGifPacket(packet.data(), static_cast<uint32_t>(packet.size()));
    }

    // Source layout, position and size are written first and 0x53 last, since that write starts
    // the transfer with the values the others left. The loop asks for pieces until one comes back
    // empty, so the length of the result is what the front end really sent and callers can test
    // it.
    std::vector<uint8_t> readBack(uint32_t sbp, uint32_t sbw, uint32_t spsm, uint32_t x, uint32_t y,
                                  uint32_t w, uint32_t h, uint32_t piece = 0x10000) {
        gs.writeRegister(0x50, gs_manual::bitbltbuf(sbp, sbw, spsm, 0, 0, 0));
        gs.writeRegister(0x51, gs_manual::trxpos(x, y, 0, 0));
        gs.writeRegister(0x52, gs_manual::trxreg(w, h));
        gs.writeRegister(0x53, 1);
        std::vector<uint8_t> out;
        std::vector<uint8_t> buffer(piece);
        while (uint32_t n = gs.readLocalToHost(buffer.data(), piece))
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        return out;
    }
};

// Rows are packed without padding, so only the total is rounded up to a whole byte: 37 x 13 is 481
// elements, at 4 bits 1924 bits or 241 bytes.
uint32_t hostBytes(uint8_t psm, uint32_t pixels) {
    const uint32_t bits = gs_manual::elementBits(psm);
    return (bits * pixels + 7) / 8;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

TEST_F(Gs, UploadThenReadBackGivesTheSameBytesInEveryFormat) {
    struct Rect {
        uint32_t bp, x, y, w, h;
    };
    const Rect rects[] = {
        {0, 0, 0, 64, 32},     // one whole 32-bit page
        {5, 60, 30, 37, 13},   // odd size, unaligned base, across pages
        {31, 3, 120, 129, 17}, // odd width past a page column
        {16380, 0, 0, 50, 40}, // past the end of local memory
    };
    for (uint8_t psm : gs::supportedFormats) {
        for (const Rect& r : rects) {
            for (bool parsed : {false, true}) {
                const uint32_t pixels = r.w * r.h;
                std::vector<uint8_t> data = randomBytes(hostBytes(psm, pixels), psm * 131 + r.bp);
                // Whole bytes are compared, so the unused high nibble must be the 0 that the
                // read-back gives. Of 481 elements, the last is the low nibble of byte 240.
                if (gs_manual::elementBits(psm) == 4 && (pixels & 1))
                    data.back() &= 0x0F; // no element behind the last nibble
                std::vector<uint8_t> packet =
                    gs_manual::uploadPacket(r.bp, 4, psm, r.x, r.y, r.w, r.h, data);
                if (parsed)
                    packet.push_back(0); // one byte more: no direct path
                send(packet);
                const std::vector<uint8_t> back = readBack(r.bp, 4, psm, r.x, r.y, r.w, r.h);
                EXPECT_EQ(back, data)
                    << "psm 0x" << std::hex << int(psm) << std::dec << " bp " << r.bp << " " << r.w
                    << "x" << r.h << (parsed ? " parsed" : " direct");
            }
        }
    }
}

// A round trip in one format would not notice an address error that upload and read-back share.
// Here one format writes, two others read, and the results are compared with the places that
// locate gives.
TEST_F(Gs, APsmct32UploadReadsBackAsPsmt8AndPsmt4ByTheManualsLayout) {
    // Two PSMCT32 pages at width 2 hold one PSMT8 page (128 x 64) and half a
    // PSMT4 page.
    const std::vector<uint8_t> words = randomBytes(128 * 32 * 4, 9);
    send(gs_manual::uploadPacket(0, 2, gs::PSMCT32, 0, 0, 128, 32, words));
    std::vector<uint8_t> expected(gs::localMemoryBytes, 0);
    for (uint32_t i = 0; i < 128 * 32; ++i)
        std::memcpy(&expected[locate(gs::PSMCT32, 0, 2, i % 128, i / 128).byte], &words[4 * i], 4);

    const std::vector<uint8_t> as8 = readBack(0, 2, gs::PSMT8, 0, 0, 128, 64);
    ASSERT_EQ(as8.size(), 128u * 64);
    // Mismatches are counted so that a wrong layout gives one failure with a number instead of
    // thousands.
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < 128 * 64; ++i)
        wrong += as8[i] != expected[locate(gs::PSMT8, 0, 2, i % 128, i / 128).byte];
    EXPECT_EQ(wrong, 0u);

    const std::vector<uint8_t> as4 = readBack(0, 2, gs::PSMT4, 0, 0, 128, 64);
    ASSERT_EQ(as4.size(), 128u * 64 / 2);
    wrong = 0;
    for (uint32_t i = 0; i < 128 * 64; ++i) {
        const auto at = locate(gs::PSMT4, 0, 2, i % 128, i / 128);
        // locate gives a byte and which half of it, while host data has the even element in the
        // low nibble: element 5 is byte 2 of as4, shifted right by 4.
        const uint32_t want = (expected[at.byte] >> (4 * at.nibble)) & 0xF;
        wrong += ((as4[i / 2] >> (4 * (i & 1))) & 0xF) != want;
    }
    EXPECT_EQ(wrong, 0u);
}

// The first copy goes 2 right and 1 down over its own source. Starting from the top left, (0,0) is
// written to (2,1) before (2,1) is read, so it is passed on to (4,2) as well; direction 3 starts
// at the bottom right and reads (2,1) while it is intact. Moved 40 columns right, the areas do not
// touch and the order cannot matter.
TEST_F(Gs, CopyDirectionDecidesOverlappingCopies) {
    auto copyWith = [&](uint32_t dir, uint32_t dx) {
        // Each call starts from cleared memory, so the unspecified order in which the arguments of
        // EXPECT_NE are evaluated has no effect.
        std::fill(vram.begin(), vram.end(), 0);
        std::vector<uint8_t> ramp(32 * 8 * 4);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = static_cast<uint8_t>(i);
        send(gs_manual::uploadPacket(0, 1, gs::PSMCT32, 0, 0, 32, 8, ramp));
        gs.writeRegister(0x50, gs_manual::bitbltbuf(0, 1, 0, 0, 1, 0));
        gs.writeRegister(0x51, gs_manual::trxpos(0, 0, dx, 1, dir));
        gs.writeRegister(0x52, gs_manual::trxreg(32, 8));
        gs.writeRegister(0x53, 2);
        return readBack(0, 1, gs::PSMCT32, 0, 0, 64, 16);
    };
    EXPECT_NE(copyWith(0, 2), copyWith(3, 2)) << "overlapping";
    EXPECT_EQ(copyWith(0, 40), copyWith(3, 40)) << "apart";
}

struct Backend : testing::Test {
    std::vector<uint8_t> vram = std::vector<uint8_t>(gs::localMemoryBytes, 0);
    GSCpuBackend backend;
    void SetUp() override { backend.initialize(vram.data(), gs::localMemoryBytes); }

    // Source and destination get the same base, width and format, so one helper sets up uploads
    // (xdir 0) and read-backs (xdir 1).
    void begin(uint32_t xdir, uint32_t psm, uint32_t w, uint32_t h) {
        GSTransferSetup s;
        s.sbp = s.dbp = 0;
        s.sbw = s.dbw = 1;
        s.spsm = s.dpsm = static_cast<uint8_t>(psm);
        s.rrw = static_cast<uint16_t>(w);
        s.rrh = static_cast<uint16_t>(h);
        s.xdir = xdir;
        backend.beginTransfer(s);
    }
    uint32_t at(uint32_t psm, uint32_t x, uint32_t y) { return backend.readPixel(psm, 0, 1, x, y); }
};

TEST_F(Backend, AnElementSplitAcrossCallsIsCompleted) {
    begin(0, gs::PSMCT32, 2, 2);
    const uint8_t bytes[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    // Ten bytes are two whole elements and half of the third. Those last two bytes have to be held
    // back: a partial write would already show 3 at (0,1).
    backend.transferData(bytes, 10);
    EXPECT_EQ(at(gs::PSMCT32, 1, 0), 2u);
    EXPECT_EQ(at(gs::PSMCT32, 0, 1), 0u) << "still pending";
    backend.transferData(bytes + 10, 6);
    EXPECT_EQ(at(gs::PSMCT32, 0, 1), 3u);
    EXPECT_EQ(at(gs::PSMCT32, 1, 1), 4u);
    TransferStatus status;
    backend.transferStatus(status);
    EXPECT_EQ(status.direction, 3u);
    EXPECT_EQ(status.done, 4u);
    // The transfer is over: more data changes nothing.
    const uint8_t more[4] = {9, 9, 9, 9};
    backend.transferData(more, 4);
    EXPECT_EQ(at(gs::PSMCT32, 2, 0), 0u);
}

TEST_F(Backend, ElementSizesOfHostData) {
    begin(0, gs::PSMCT24, 2, 1);
    const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    backend.transferData(rgb, 6);
    // The first byte is the lowest, so 1, 2, 3 make 0x030201. PSMT4 takes the low nibble first:
    // 0x21 gives 1, then 2.
    EXPECT_EQ(at(gs::PSMCT24, 0, 0), 0x030201u);
    EXPECT_EQ(at(gs::PSMCT24, 1, 0), 0x060504u);
    begin(0, gs::PSMT4, 3, 1);
    const uint8_t nibbles[2] = {0x21, 0x43};
    backend.transferData(nibbles, 2);
    EXPECT_EQ(at(gs::PSMT4, 0, 0), 1u);
    EXPECT_EQ(at(gs::PSMT4, 1, 0), 2u);
    EXPECT_EQ(at(gs::PSMT4, 2, 0), 3u);
    EXPECT_EQ(at(gs::PSMT4, 3, 0), 0u) << "the last high nibble is ignored";
}

TEST_F(Backend, ReadBackComesInPiecesAndEnds) {
    for (uint32_t x = 0; x < 5; ++x)
        for (uint32_t y = 0; y < 5; ++y)
            backend.writePixel(gs::PSMCT32, 0, 1, x, y, x + 10 * y);
    begin(1, gs::PSMCT32, 5, 5); // 100 bytes
    TransferStatus status;
    uint8_t piece[64];
    EXPECT_EQ(backend.readLocalToHost(piece, 64), 64u);
    EXPECT_EQ(backend.transferStatus(status).remainingReadback, 36u);
    EXPECT_EQ(backend.readLocalToHost(piece, 64), 36u);
    EXPECT_EQ(backend.transferStatus(status).remainingReadback, 0u);
    EXPECT_EQ(backend.readLocalToHost(piece, 64), 0u);
    // The last pixel, (4,4), holds 4 + 10 * 4 = 44. It starts at byte 96 of the stream, which is
    // byte 32 of the second piece, so the empty third call must leave the buffer alone.
    uint32_t last;
    std::memcpy(&last, piece + 32, 4);
    EXPECT_EQ(last, 44u);

    struct Size {
        uint8_t psm;
        uint32_t w, h, bytes;
    };
    // Three 4-bit elements are 12 bits, rounded up to 2 bytes; four 24-bit ones are 12 bytes, not
    // padded to words. Format 0x07 is counted at 4 bytes an element.
    for (const Size& s :
         {Size{gs::PSMT4, 3, 1, 2}, Size{gs::PSMCT24, 2, 2, 12}, Size{0x07, 2, 1, 8}}) {
        begin(1, s.psm, s.w, s.h);
        std::vector<uint8_t> all(64, 0xEE);
        EXPECT_EQ(backend.readLocalToHost(all.data(), 64), s.bytes) << int(s.psm);
    }
}

TEST_F(Backend, Clears) {
    struct Case {
        const char* name;
        uint8_t psm;
        uint32_t rgba, fbmsk;
        uint64_t fba;
        uint16_t x0, x1;
        uint32_t expected; // the element at (x0, 0)
        uint32_t columns;  // columns written
    };
    // The 16-bit cases keep the top five bits of each colour: 0xF8 becomes 31, so 0x40F8F8F8 gives
    // 0x7FFF plus the alpha bit, and red 8 becomes 1, which with FBA gives 0x8001. Bits set in
    // FBMSK keep what memory held, hence 0xAA above 0x223344.
    const Case cases[] = {
        {"16-bit with A 0x40 sets the alpha bit", gs::PSMCT16, 0x40F8F8F8, 0, 0, 0, 3, 0xFFFF, 4},
        {"16-bit with A 0x3F does not", gs::PSMCT16, 0x3FF8F8F8, 0, 0, 0, 3, 0x7FFF, 4},
        {"FBA sets it always", gs::PSMCT16, 0x00000008, 0, 1, 0, 3, 0x8001, 4},
        {"FBMSK keeps the alpha byte", gs::PSMCT32, 0x11223344, 0xFF000000, 0, 0, 3, 0xAA223344, 4},
        {"SCAX1 below SCAX0 clears one column", gs::PSMCT32, 0x01020304, 0, 0, 5, 2, 0x01020304, 1},
        {"PSMCT24 takes no FBA", gs::PSMCT24, 0x00102030, 0, 1, 0, 0, 0xAA102030, 1},
    };
    for (const Case& c : cases) {
        // No expected value consists only of 0xAA bytes, so an element the clear did not reach
        // differs from it.
        std::fill(vram.begin(), vram.end(), 0xAA);
        GSContext ctx;
        ctx.fbp = 0;
        ctx.fbw = 1;
        ctx.framePsm = c.psm;
        ctx.fbmsk = c.fbmsk;
        ctx.fba = c.fba;
        ctx.scax0 = c.x0;
        ctx.scax1 = c.x1;
        ctx.scay0 = 0;
        ctx.scay1 = 1;
        EXPECT_TRUE(backend.clearFramebuffer(ctx, c.rgba)) << c.name;
        // Read as PSMCT32, a 24-bit pixel also shows its top byte, which the clear has to leave at
        // 0xAA.
        const uint32_t readPsm = c.psm == gs::PSMCT24 ? uint32_t(gs::PSMCT32) : c.psm;
        EXPECT_EQ(at(readPsm, c.x0, 0), c.expected) << c.name;
        EXPECT_EQ(at(readPsm, c.x0, 1), c.expected) << c.name;
        // The scissor's ends are inclusive: with 0 to 3, column 4 is the first one untouched, and
        // with rows 0 to 1 it is row 2.
        EXPECT_NE(at(readPsm, c.x0 + c.columns, 0), c.expected) << c.name;
        EXPECT_NE(at(readPsm, c.x0, 2), c.expected) << c.name;
    }
    GSContext bad;
    bad.framePsm = gs::PSMT8;
    EXPECT_FALSE(backend.clearFramebuffer(bad, 0));
    bad.framePsm = gs::PSMCT32;
    bad.fbw = 0;
    EXPECT_FALSE(backend.clearFramebuffer(bad, 0));
}

// Texture reads go on seeing the page they loaded until a flush. The lookup ties the window to the
// first page; the write to that page makes the window serve a copy that still holds 7, and after
// textureFlush the next lookup sees 9.
TEST_F(Backend, WritesProtectTheSerialWindowsPage) {
    TexturePageWindow& window = backend.serialWindow();
    vram[0] = 7;
    window.lookup(vram.data(), 0);
    ASSERT_FALSE(window.servingCopy);
    backend.writePixel(gs::PSMCT32, 0, 1, 0, 0, 9);
    EXPECT_TRUE(window.servingCopy);
    EXPECT_EQ(*window.lookup(vram.data(), 0), 7) << "the page as it was before the write";
    backend.textureFlush();
    EXPECT_EQ(*window.lookup(vram.data(), 0), 9);
}

} // namespace
