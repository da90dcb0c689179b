// GIF packets into the front end, against a recording backend.

#include "gs_manual.h"
#include "recording_backend.h"

#include "runtime/memory/gif.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace veskar2;
using gs_manual::GifWriter;
using gs_test::Recorded;
using gs_test::RecordingBackend;

namespace {

// Feeds hand-built GIF packets and single register writes to the GS front end and checks the
// backend calls, register state and privileged words that result. Most checks are rows of one
// table: a row builds its packets, the parameterised test sends them in order through a fresh
// Front, and the row's check then reads the front end and the log. The later tests stand alone
// because they need process-wide hooks, real local memory or the CPU backend itself. State carries
// over from packet to packet within a Front, and several rows depend on that.
constexpr uint8_t AD = 0xE;
constexpr uint8_t NOP = 0xF;
// These are descriptor codes for a tag's register list. The numbers for RGBAQ and XYZ2 also serve
// as A+D addresses, which is how the rows below write 0x01 and 0x05 directly.
constexpr uint8_t RGBAQ = 0x1;
constexpr uint8_t ST = 0x2;
constexpr uint8_t XYZF2 = 0x4;
constexpr uint8_t XYZ2 = 0x5;

// Holds a front end without local memory, the log its backend writes to and the privileged words
// it updates. The front end keeps working on priv and log after construction, so a Front has to
// stay where it was built.
struct Front {
    GsFrontend gs;
    Recorded log;
    uint64_t priv[20] = {};

    // Setting the backend is itself logged as an "initialize" call, so the log is emptied last.
    // Without that, every check that expects an empty call list would fail.
    Front() {
        gs.initialize(nullptr, 0, priv);
        gs.setBackend(std::make_unique<RecordingBackend>(log));
        log = Recorded{};
    }
    // Each call hands over one complete packet. Registers, Q and queued vertices survive into the
    // next call, but an unfinished tag is not continued there.
    void send(const std::vector<uint8_t>& packet) {
        gs.processGifPacket(packet.data(), static_cast<uint32_t>(packet.size()));
    }
};

// Vertex x coordinates name the vertices of a draw.
std::vector<float> xs(const GSRasterPrim& prim) {
    std::vector<float> out;
    for (int i = 0; i < prim.vertexCount; ++i)
        out.push_back(prim.vertices[i].x);
    return out;
}

// The type sits in the low bits and the context select in bit 9, so primReg(0, true) is 0x200: a
// point drawn with the second context's registers.
uint64_t primReg(uint32_t type, bool ctxt = false) {
    return type | uint64_t(ctxt) << 9;
}

// X and Y are in sixteenths of a pixel, so 16 means 1.0. Nothing is masked: an x above 0xFFFF
// would spill into Y. Z is widened before the shift because shifting a 32-bit value by 32 is
// undefined.
uint64_t xyz2Reg(uint32_t x, uint32_t y, uint32_t z) {
    return x | uint64_t(y) << 16 | uint64_t(z) << 32;
}

// Sends vertices at x = 16, 32, 48, 64 and 80, which the front end turns into 1 to 5, the names
// xs() returns. PRIM goes first in a tag of its own. With adcThird, the vertex named 3 carries the
// ADC bit.
GifWriter fiveVertices(uint32_t type, bool adcThird = false) {
    GifWriter gif;
    gif.tag(1, gs_manual::packed, {AD}).ad(0x00, primReg(type));
    gif.tag(5, gs_manual::packed, {XYZ2});
    for (uint32_t i = 0; i < 5; ++i)
        gif.xyz2(static_cast<uint16_t>(16 * (i + 1)), 0, 0, adcThird && i == 2);
    return gif;
}

using Packets = std::vector<std::vector<uint8_t>>;

// The packets are built by a function rather than stored, so nothing is encoded until the test
// runs. The check runs once, after the last packet, and may write further registers itself to
// probe the state left behind.
struct Case {
    const char* name;
    std::function<Packets()> packets;
    std::function<void(Front&)> check;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case cases[] = {
    {"a 15-byte packet changes nothing",
     [] {
         GifWriter gif;
         // The tag asks for PRIM 3, a triangle, through PRE. Cutting off its last byte leaves less
         // than one quadword, so there is no tag to read.
         gif.tag(0, gs_manual::packed, {}, true, true, 3);
         gif.bytes.resize(15);
         return Packets{gif.bytes};
     },
     [](Front& f) {
         EXPECT_TRUE(f.log.calls.empty());
         // PRIM is still a point: one vertex draws.
         f.gs.writeRegister(0x05, xyz2Reg(16, 16, 0));
         // Had the tag been taken, PRIM would be a triangle and this single vertex would only be
         // queued.
         EXPECT_EQ(f.log.draws.size(), 1u);
     }},
    {"NLOOP 0 with PRE writes PRIM, resets Q and does nothing else",
     [] {
         GifWriter set;
         // 0x40000000 is 2.0 as a float, and Q is the upper word of RGBAQ. Starting from 2 makes
         // the reset to 1 visible in the check.
         set.tag(1, gs_manual::packed, {AD}).ad(0x01, uint64_t(0x40000000) << 32); // Q = 2
         GifWriter pre;
         pre.tag(0, gs_manual::packed, {}, true, true, 1);
         return Packets{set.bytes, pre.bytes};
     },
     [](Front& f) {
         EXPECT_TRUE(f.log.calls.empty());
         EXPECT_EQ(f.gs.currentQ(), 1.0f);
         f.gs.writeRegister(0x05, xyz2Reg(16, 16, 0));
         EXPECT_TRUE(f.log.draws.empty()) << "a line needs two vertices";
         f.gs.writeRegister(0x05, xyz2Reg(32, 16, 0));
         EXPECT_EQ(f.log.draws.size(), 1u);
     }},
    {"a quadword 8 bytes short ends the packet",
     [] {
         GifWriter gif;
         gif.tag(2, gs_manual::packed, {AD})
             .ad(0x4C, gs_manual::frame(7, 4, 0))
             .ad(0x4D, gs_manual::frame(9, 4, 0));
         // The packet shrinks from 48 to 40 bytes. The second A+D entry keeps its data half but
         // loses the half with the register address, so it must not be written, while the first
         // entry still counts.
         gif.bytes.resize(gif.bytes.size() - 8);
         return Packets{gif.bytes};
     },
     [](Front& f) {
         EXPECT_EQ(f.gs.context(0).fbp, 7u);
         EXPECT_EQ(f.gs.context(1).fbp, 0u);
     }},
    {"REGLIST with an odd count is padded to a quadword",
     [] {
         GifWriter gif;
         gif.tag(3, gs_manual::reglist, {RGBAQ});
         // Three 8-byte values take 24 bytes and the next tag starts at 32. If the padding were
         // not skipped, 0xDEAD would be read as the start of a tag and the FRAME_1 write after it
         // would be lost.
         gif.put64(0x11).put64(0x22).put64(0x33).put64(0xDEAD); // 3 values and the padding
         gif.tag(1, gs_manual::packed, {AD}).ad(0x4C, gs_manual::frame(5, 4, 0));
         return Packets{gif.bytes};
     },
     [](Front& f) { EXPECT_EQ(f.gs.context(0).fbp, 5u); }},
    {"REGLIST with an even count has no padding",
     [] {
         GifWriter gif;
         // Three loops of two registers make six values, exactly three quadwords. What decides the
         // padding is the product, not NLOOP, which is odd here: skipping 8 bytes would misread
         // the following tag.
         gif.tag(3, gs_manual::reglist, {0x0C, 0x0C}); // XYZF3 never kicks
         for (int i = 0; i < 6; ++i)
             gif.put64(0);
         gif.tag(1, gs_manual::packed, {AD}).ad(0x4C, gs_manual::frame(6, 4, 0));
         return Packets{gif.bytes};
     },
     [](Front& f) {
         EXPECT_EQ(f.gs.context(0).fbp, 6u);
         EXPECT_TRUE(f.log.draws.empty());
     }},
    {"NREG 0 means sixteen descriptors",
     [] {
         // The count field has four bits, so sixteen wraps to 0. Only the last descriptor does
         // anything, so FRAME_1 changes only if all sixteen are walked and each NOP uses up its
         // quadword.
         std::vector<uint8_t> regs(16, NOP);
         regs[15] = AD;
         GifWriter gif;
         gif.tag(1, gs_manual::packed, regs);
         for (int i = 0; i < 15; ++i)
             gif.qword(0, 0);
         gif.ad(0x4C, gs_manual::frame(3, 4, 0));
         return Packets{gif.bytes};
     },
     [](Front& f) { EXPECT_EQ(f.gs.context(0).fbp, 3u); }},
    {"a tag after an EOP tag is still parsed",
     [] {
         GifWriter gif;
         gif.tag(1, gs_manual::packed, {AD}, true).ad(0x4C, gs_manual::frame(1, 4, 0));
         gif.tag(1, gs_manual::packed, {AD}, true).ad(0x4D, gs_manual::frame(2, 4, 0));
         return Packets{gif.bytes};
     },
     [](Front& f) {
         EXPECT_EQ(f.gs.context(0).fbp, 1u);
         EXPECT_EQ(f.gs.context(1).fbp, 2u);
     }},
    {"IMAGE data is clipped to the bytes present",
     [] {
         GifWriter gif;
         // The tag promises 100 quadwords, 1600 bytes, but only 320 follow. The backend must get
         // those 320 and no read may go past the packet's end.
         gif.tag(100, gs_manual::image, {});
         gif.raw(std::vector<uint8_t>(320, 0xAB));
         return Packets{gif.bytes};
     },
     [](Front& f) {
         ASSERT_EQ(f.log.data.size(), 1u);
         EXPECT_EQ(f.log.data[0].size(), 320u);
     }},
    {"FLG 3 counts as IMAGE, and NLOOP 0 hands over no bytes",
     [] {
         GifWriter gif;
         gif.tag(0, gs_manual::image, {});
         gif.tag(1, static_cast<gs_manual::Flg>(3), {});
         gif.raw(std::vector<uint8_t>(16, 1));
         return Packets{gif.bytes};
     },
     [](Front& f) {
         // The empty IMAGE tag still makes a transferData call with size 0, hence two entries
         // rather than one.
         ASSERT_EQ(f.log.data.size(), 2u);
         EXPECT_EQ(f.log.data[0].size(), 0u);
         EXPECT_EQ(f.log.data[1].size(), 16u);
     }},
    {"Q: kept after ST, reset by a new tag, 0 and -0 become 1",
     [] {
         GifWriter gif;
         // PRIM 0 is a point, so each XYZ2 below draws at once and records the Q in force at that
         // moment.
         gif.tag(1, gs_manual::packed, {AD}).ad(0x00, primReg(0));
         gif.tag(1, gs_manual::packed, {ST, RGBAQ, XYZ2})
             .st(0.5f, 0.25f, 2.0f)
             .rgbaq(1, 2, 3, 4)
             .xyz2(16, 16, 0);
         // No ST here, so the Q of 2 from the previous tag would show up if the new tag did not
         // reset it.
         gif.tag(1, gs_manual::packed, {RGBAQ, XYZ2}).rgbaq(1, 2, 3, 4).xyz2(16, 16, 0);
         gif.tag(1, gs_manual::packed, {ST, XYZ2}).st(0, 0, 0.0f).xyz2(16, 16, 0);
         // Negative zero has its sign bit set, so a comparison of raw bits with 0 would miss it.
         gif.tag(1, gs_manual::packed, {ST, XYZ2}).st(0, 0, -0.0f).xyz2(16, 16, 0);
         gif.tag(2, gs_manual::packed, {AD})
             .ad(0x01, 0x01020304)
             .ad(0x05, xyz2Reg(16, 16, 0)); // A+D RGBAQ with Q = 0
         return Packets{gif.bytes};
     },
     [](Front& f) {
         ASSERT_EQ(f.log.draws.size(), 5u);
         // PACKED RGBAQ carries no Q of its own and takes the one ST left, so the vertex has 2 and
         // not 1.
         EXPECT_EQ(f.log.draws[0].vertices[0].q, 2.0f);
         EXPECT_EQ(f.log.draws[0].vertices[0].s, 0.5f);
         EXPECT_EQ(f.log.draws[0].vertices[0].a, 4);
         for (int i = 1; i < 5; ++i)
             EXPECT_EQ(f.log.draws[i].vertices[0].q, 1.0f) << i;
     }},
    {"PACKED XYZ2 rounds Z through single precision, A+D and XYZF2 keep it",
     [] {
         GifWriter gif;
         gif.tag(1, gs_manual::packed, {AD}).ad(0x00, primReg(0));
         gif.tag(1, gs_manual::packed, {XYZ2, XYZF2})
             .xyz2(16, 16, 0xFFFFFFFF)
             .xyzf2(16, 16, 0xFFFFFF, 0x5A);
         gif.tag(1, gs_manual::packed, {AD}).ad(0x05, xyz2Reg(16, 16, 0xFFFFFFFF));
         return Packets{gif.bytes};
     },
     [](Front& f) {
         ASSERT_EQ(f.log.draws.size(), 3u);
         // A float has 24 significant bits, so 0xFFFFFFFF rounds up to 2 to the 32nd, one more
         // than was sent. The A+D write below keeps 4294967295, and XYZF2's 24-bit Z fits a float
         // exactly.
         EXPECT_EQ(f.log.draws[0].vertices[0].z, 4294967296.0);
         EXPECT_EQ(f.log.draws[1].vertices[0].z, 16777215.0);
         EXPECT_EQ(f.log.draws[1].vertices[0].f, 0x5A);
         EXPECT_EQ(f.log.draws[2].vertices[0].z, 4294967295.0);
     }},
    {"a triangle fan keeps its centre", [] { return Packets{fiveVertices(5).bytes}; },
     [](Front& f) {
         ASSERT_EQ(f.log.draws.size(), 3u);
         EXPECT_EQ(xs(f.log.draws[0]), (std::vector<float>{1, 2, 3}));
         EXPECT_EQ(xs(f.log.draws[1]), (std::vector<float>{1, 3, 4}));
         EXPECT_EQ(xs(f.log.draws[2]), (std::vector<float>{1, 4, 5}));
     }},
    {"a triangle strip slides", [] { return Packets{fiveVertices(4).bytes}; },
     [](Front& f) {
         ASSERT_EQ(f.log.draws.size(), 3u);
         EXPECT_EQ(xs(f.log.draws[0]), (std::vector<float>{1, 2, 3}));
         EXPECT_EQ(xs(f.log.draws[1]), (std::vector<float>{2, 3, 4}));
         EXPECT_EQ(xs(f.log.draws[2]), (std::vector<float>{3, 4, 5}));
     }},
    {"ADC 1 draws nothing but the strip goes on with the vertex",
     [] { return Packets{fiveVertices(4, true).bytes}; },
     [](Front& f) {
         ASSERT_EQ(f.log.draws.size(), 2u);
         // The vertex named 3 suppresses the triangle 1, 2, 3 but still enters the queue, so the
         // next vertex completes 2, 3, 4.
         EXPECT_EQ(xs(f.log.draws[0]), (std::vector<float>{2, 3, 4}));
         EXPECT_EQ(xs(f.log.draws[1]), (std::vector<float>{3, 4, 5}));
     }},
    {"a PRIM write between vertices discards them",
     [] {
         GifWriter gif;
         // Writing the same type again still empties the queue. Otherwise x = 48 would complete a
         // triangle from 1, 2 and 3.
         gif.tag(6, gs_manual::packed, {AD})
             .ad(0x00, primReg(3))
             .ad(0x05, xyz2Reg(16, 0, 0))
             .ad(0x05, xyz2Reg(32, 0, 0))
             .ad(0x00, primReg(3))
             .ad(0x05, xyz2Reg(48, 0, 0))
             .ad(0x05, xyz2Reg(64, 0, 0));
         // The last vertex comes in a tag of its own without PRE, which shows that a new tag alone
         // leaves queued vertices in place.
         gif.tag(1, gs_manual::packed, {AD}).ad(0x05, xyz2Reg(80, 0, 0));
         return Packets{gif.bytes};
     },
     [](Front& f) {
         ASSERT_EQ(f.log.draws.size(), 1u);
         EXPECT_EQ(xs(f.log.draws[0]), (std::vector<float>{3, 4, 5}));
     }},
    {"primitive type 7 never draws",
     [] {
         GifWriter gif = fiveVertices(7);
         // With the five from the first packet this makes thirteen vertices, more than any real
         // primitive type needs to draw.
         GifWriter more;
         more.tag(8, gs_manual::packed, {XYZ2});
         for (int i = 0; i < 8; ++i)
             more.xyz2(16, 16, 0);
         return Packets{gif.bytes, more.bytes};
     },
     [](Front& f) { EXPECT_TRUE(f.log.draws.empty()); }},
    {"TEX2 changes the format and CLUT fields only",
     [] {
         GifWriter gif;
         // The second value fills the fields TEX2 must ignore (base, width, size, TCC, TFX) with
         // numbers that differ from the first, so any that leaks through fails a check. TEXCLUT is
         // written in between and must reach the backend with the second texture.
         gif.tag(3, gs_manual::packed, {AD})
             .ad(0x06, gs_manual::tex0(0x123, 4, gs::PSMCT32, 8, 7, 0x40, 0, 0, 1, 1, 1, 2))
             .ad(0x1C, gs_manual::texclut(2, 3, 4))
             .ad(0x16,
                 gs_manual::tex0(0x3FFF, 63, gs::PSMT8, 15, 15, 0x200, gs::PSMCT16, 1, 5, 4, 0, 0));
         return Packets{gif.bytes};
     },
     [](Front& f) {
         // TEX0 and TEX2 each report a texture and TEXCLUT alone does not, so index 1 is the state
         // after TEX2.
         ASSERT_EQ(f.log.textures.size(), 2u);
         const TextureState& t = f.log.textures[1].first;
         EXPECT_EQ(t.tbp0, 0x123u);
         EXPECT_EQ(t.tbw, 4);
         EXPECT_EQ(t.tw, 8);
         EXPECT_EQ(t.th, 7);
         EXPECT_EQ(t.tcc, 1);
         EXPECT_EQ(t.tfx, 2);
         EXPECT_EQ(t.psm, gs::PSMT8);
         EXPECT_EQ(t.cbp, 0x200u);
         EXPECT_EQ(t.cpsm, gs::PSMCT16);
         EXPECT_EQ(t.csm, 1);
         EXPECT_EQ(t.csa, 5);
         EXPECT_EQ(t.cld, 4);
         EXPECT_EQ(f.log.textures[1].second.cbw, 2);
         EXPECT_EQ(f.log.textures[1].second.cou, 3);
         EXPECT_EQ(f.log.textures[1].second.cov, 4);
     }},
    {"ZBUF's format is a Z code",
     [] {
         GifWriter gif;
         gif.tag(1, gs_manual::packed, {AD}).ad(0x4F, 0x40 | uint64_t(2) << 24 | uint64_t(1) << 32);
         return Packets{gif.bytes};
     },
     [](Front& f) {
         // The register holds only the low digit, 2. The front end stores it as 0x32, the full
         // code of the Z format, so it can be compared with other pixel format codes.
         EXPECT_EQ(f.gs.context(1).zbufPsm, 0x32);
         EXPECT_EQ(f.gs.context(1).zbp, 0x40u);
         EXPECT_EQ(f.gs.context(1).zmsk, 1);
     }},
    {"SIGNAL and LABEL replace the masked bits; SIGNAL sets CSR bit 0",
     [] {
         GifWriter gif;
         gif.tag(2, gs_manual::packed, {AD})
             .ad(0x60, 0x1234 | uint64_t(0x0000FFFF) << 32)
             .ad(0x62, 0xABCD0000 | uint64_t(0xFFFF0000) << 32);
         return Packets{gif.bytes};
     },
     [](Front& f) {
         // SIGNAL owns the low word and LABEL the high word of this register. From the preset
         // 0x55555555 in each, mask 0x0000FFFF gives 0x55551234 and mask 0xFFFF0000 gives
         // 0xABCD5555.
         EXPECT_EQ(f.priv[19], 0xABCD5555'55551234ull);
         EXPECT_EQ(f.priv[15], 1u);
     }},
    {"FINISH syncs, waits and sets CSR bit 1",
     [] {
         GifWriter gif;
         gif.tag(1, gs_manual::packed, {AD}).ad(0x61, 0);
         return Packets{gif.bytes};
     },
     [](Front& f) {
         // The order matters: work is submitted before the wait, so the finish bit stands for
         // drawing that is done.
         EXPECT_EQ(f.log.calls, (std::vector<std::string>{"sync", "waitIdle0"}));
         EXPECT_EQ(f.priv[15], 2u);
     }},
    {"display registers through A+D reach the privileged block",
     [] {
         GifWriter gif;
         // Five different values make a swapped or shifted target index visible.
         gif.tag(5, gs_manual::packed, {AD})
             .ad(0x59, 1)
             .ad(0x5A, 2)
             .ad(0x5B, 3)
             .ad(0x5C, 4)
             .ad(0x5F, 5);
         return Packets{gif.bytes};
     },
     [](Front& f) {
         EXPECT_EQ(f.priv[7], 1u);
         EXPECT_EQ(f.priv[8], 2u);
         EXPECT_EQ(f.priv[9], 3u);
         EXPECT_EQ(f.priv[10], 4u);
         EXPECT_EQ(f.priv[14], 5u);
     }},
};

class GifEdges : public testing::TestWithParam<Case> {};

// Runs one table row on a fresh Front, so rows cannot affect each other.
TEST_P(GifEdges, Case) {
    Front f;
    // The pattern is set before the packets go out, so bits that SIGNAL and LABEL leave unmasked
    // can be told apart from cleared ones.
    f.priv[19] = 0x55555555'55555555ull;
    for (const auto& packet : GetParam().packets())
        f.send(packet);
    GetParam().check(f);
}

// Test names may not hold spaces or punctuation, so "NREG 0 means sixteen descriptors" becomes
// NREG0meanssixteendescriptors. Names must stay unique after this stripping, or registration
// fails.
INSTANTIATE_TEST_SUITE_P(Table, GifEdges, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

// A row of four 32-bit pixels is 16 bytes, one quadword, so the rectangle's height equals the
// number of loops. Byte i holds i modulo 256, which lets a test check the position of a byte.
std::vector<uint8_t> directUpload(uint32_t loops) {
    std::vector<uint8_t> data(loops * 16);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    return gs_manual::uploadPacket(0x100, 2, gs::PSMCT32, 0, 0, 4, loops, data);
}

// An upload of exactly the expected size takes a direct route that skips the tag parser. Both
// routes must make the same backend calls, and Q is what tells them apart: parsing a tag resets it
// to 1, the direct route leaves it at 2.
TEST(GifDirectUpload, TheExactUploadGoesWholeAndOneByteMoreIsParsed) {
    for (int extra : {0, 1}) {
        Front f;
        f.gs.writeRegister(0x01, uint64_t(0x40000000) << 32); // Q = 2
        std::vector<uint8_t> packet = directUpload(6);
        ASSERT_EQ(packet.size(), 96u + 6 * 16);
        // One trailing byte is enough to miss the exact size, yet too short to be another tag, so
        // the parsed route adds no call.
        packet.resize(packet.size() + extra, 0);
        f.send(packet);
        EXPECT_EQ(f.log.calls, (std::vector<std::string>{"beginTransfer", "transferData"}))
            << extra;
        ASSERT_EQ(f.log.data.size(), 1u);
        EXPECT_EQ(f.log.data[0].size(), 96u);
        EXPECT_EQ(f.log.data[0][95], 95);
        ASSERT_EQ(f.log.transfers.size(), 1u);
        EXPECT_EQ(f.log.transfers[0].dbp, 0x100u);
        EXPECT_EQ(f.log.transfers[0].rrw, 4);
        EXPECT_EQ(f.log.transfers[0].rrh, 6);
        EXPECT_EQ(f.log.transfers[0].xdir, 0u);
        EXPECT_EQ(f.gs.currentQ(), extra == 0 ? 2.0f : 1.0f) << "only parsing resets Q";
    }
}

// The hook is a plain function pointer without captures, so its record has to be global. Each hook
// test resets it first.
struct HookLog {
    std::vector<std::vector<uint8_t>> packets;
    uint64_t user = 0;
    uint8_t path = 0;
} hookLog;

// The packet is copied because the tests compare it after the call has returned. User and path
// keep only the latest call's values.
void recordHook(uint64_t user, uint8_t path, const uint8_t* packet, uint32_t bytes) {
    hookLog.packets.emplace_back(packet, packet + bytes);
    hookLog.user = user;
    hookLog.path = path;
}

// With skipCpuBackend set, a register write goes to the hook as a packet and leaves the front
// end's own state alone. SIGNAL is handled in both places, since the privileged words must still
// change.
TEST(GifHooks, ExclusiveHooksTakeRegisterWritesButSignals) {
    Front f;
    hookLog = HookLog{};
    GsHooks hooks{};
    hooks.onGifPacket = &recordHook;
    hooks.hookUser = 77;
    hooks.skipCpuBackend = 1;
    setGsHooks(hooks);
    f.gs.writeRegister(0x4C, gs_manual::frame(9, 4, 0));
    f.gs.writeRegister(0x60, 1 | uint64_t(0xFFFFFFFF) << 32);
    const bool cleared = f.gs.clearFramebuffer(false, 0);
    // Hooks apply to the whole process, so they are removed before the first check. A failing
    // ASSERT returns early and would otherwise leave them set for later tests.
    setGsHooks(GsHooks{});

    EXPECT_FALSE(cleared);
    EXPECT_EQ(f.gs.context(0).fbp, 0u) << "FRAME_1 reached only the hook";
    EXPECT_EQ(f.priv[15], 1u) << "SIGNAL reached both";
    ASSERT_EQ(hookLog.packets.size(), 2u);
    EXPECT_EQ(hookLog.user, 77u);
    EXPECT_EQ(hookLog.path, 3);
    GifWriter expected;
    // The write is wrapped in a tag with NLOOP 1, EOP (0x8000) and NREG 1 (the top digit), whose
    // single descriptor 0xE is A+D.
    expected.qword(0x1000000000008001ull, 0xE).ad(0x4C, gs_manual::frame(9, 4, 0));
    EXPECT_EQ(hookLog.packets[0], expected.bytes);
    EXPECT_TRUE(f.log.calls.empty());
}

// Without skipCpuBackend the hook only listens: the register changes as usual, and
// clearFramebuffer succeeds without sending the hook a packet.
TEST(GifHooks, WithoutExclusiveHooksBothSeeTheWrite) {
    Front f;
    hookLog = HookLog{};
    GsHooks hooks{};
    hooks.onGifPacket = &recordHook;
    setGsHooks(hooks);
    f.gs.writeRegister(0x4C, gs_manual::frame(9, 4, 0));
    const bool cleared = f.gs.clearFramebuffer(true, 0);
    setGsHooks(GsHooks{});
    EXPECT_EQ(f.gs.context(0).fbp, 9u);
    EXPECT_EQ(hookLog.packets.size(), 1u);
    EXPECT_TRUE(cleared);
}

// Draws a textured, blended sprite over 640 by 448 pixels using second-context registers
// throughout, matching the context bit in PRIM. The offset of 2048 cancels the one in the
// vertices, so the corners land at (0, 0) and (640, 448). The tag's count of 8 must match the
// writes chained below it.
GifWriter blitSprite(uint64_t alpha, uint32_t fbp) {
    GifWriter gif;
    gif.tag(8, gs_manual::packed, {AD})
        .ad(0x4D, gs_manual::frame(fbp, 10, 0))
        .ad(0x07, gs_manual::tex0(0x2000, 10, gs::PSMCT32, 10, 9))
        .ad(0x43, alpha)
        .ad(0x19, uint64_t(2048 << 4) | uint64_t(2048 << 4) << 32)
        .ad(0x00, 6 | 1 << 4 | 1 << 6 | 1 << 8 | 1 << 9)
        .ad(0x05, xyz2Reg(2048 << 4, 2048 << 4, 0))
        .ad(0x05, xyz2Reg((2048 + 640) << 4, (2048 + 448) << 4, 0))
        .ad(0x0F, 0);
    return gif;
}

TEST(GifBlitCapture, AFullScreenCopySetsTheCaptureAndADrawIntoItClearsIt) {
    struct Row {
        uint64_t alpha;
        bool captured;
    };
    // In 0x64 the blend is (source - destination) * FIX / 128 + destination, with FIX in the upper
    // word, so 0x80 is a plain copy. 0x60 is accepted too, but 0x70 between them is not: the
    // values are matched singly, not as a range. 0x44 blends by source alpha instead of FIX and is
    // refused.
    const Row rows[] = {
        {0x64 | uint64_t(0x80) << 32, true},
        {0x64 | uint64_t(0x60) << 32, true},
        {0x64 | uint64_t(0x70) << 32, false},
        {0x44 | uint64_t(0x80) << 32, false},
    };
    for (const Row& row : rows) {
        Front f;
        f.send(blitSprite(row.alpha, 0x40).bytes);
        EXPECT_EQ(f.gs.blitCapture().valid, row.captured) << std::hex << row.alpha;
        if (!row.captured)
            continue;
        EXPECT_EQ(f.gs.blitCapture().fbp, 0x40u);
        EXPECT_EQ(f.gs.blitCapture().tbp0, 0x2000u);
        // A plain point into the same frame buffer ends the capture.
        GifWriter point;
        // The point uses the second context as well, so it draws to the frame buffer the sprite
        // set up. The offset is still in force and puts it at (0, 0).
        point.tag(2, gs_manual::packed, {AD})
            .ad(0x00, primReg(0, true))
            .ad(0x05, xyz2Reg(2048 << 4, 2048 << 4, 0));
        f.send(point.bytes);
        EXPECT_FALSE(f.gs.blitCapture().valid);
    }
}

// Every output starts non-zero, so the checks prove that a refused copy clears them all rather
// than leaving old values behind.
TEST(GifDisplay, NoFrameBeforeTheFirstUpdate) {
    Front f;
    std::vector<uint8_t> pixels(5, 1);
    int w = 3, h = 3;
    uint32_t a = 1, b = 1;
    uint8_t flag = 1;
    EXPECT_FALSE(f.gs.copyDisplayFrame(pixels, w, h, &a, &b, &flag));
    EXPECT_TRUE(pixels.empty());
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(a | b | flag, 0u);
}

// The upload runs on the backend that initialize() set up, before the swap. The new backend sees
// just its own "initialize": earlier writes are not replayed to it, while the front end's
// registers and the bytes in vram stay.
TEST(GifBackend, SetBackendKeepsTheRegistersAndLocalMemory) {
    std::vector<uint8_t> vram(gs::localMemoryBytes, 0);
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(vram.data(), gs::localMemoryBytes, priv);
    gs.writeRegister(0x4C, gs_manual::frame(12, 4, 0));
    const std::vector<uint8_t> word = {1, 2, 3, 4};
    auto packet = gs_manual::uploadPacket(0, 1, gs::PSMCT32, 0, 0, 1, 1, word);
    gs.processGifPacket(packet.data(), static_cast<uint32_t>(packet.size()));
    Recorded log;
    gs.setBackend(std::make_unique<RecordingBackend>(log));
    EXPECT_EQ(gs.context(0).fbp, 12u);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"initialize"}));
    EXPECT_EQ(vram[0], 1);
    EXPECT_EQ(vram[3], 4);
}

TEST(GifBackend, SmallLocalMemoryIsRefused) {
    std::vector<uint8_t> vram(gs::localMemoryBytes, 0);
    GSCpuBackend backend;
    try {
        // One byte below 4 MiB, the largest size that must be refused. The exception is caught by
        // hand so its text can be compared.
        backend.initialize(vram.data(), 0x3FFFFF);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "GS CPU backend requires at least 4 MiB of VRAM");
    }
    EXPECT_NO_THROW(backend.initialize(vram.data(), 0x400000));
    // Null memory with size 0 is allowed, and reads then give 0. Front relies on a front end that
    // starts this way.
    EXPECT_NO_THROW(backend.initialize(nullptr, 0));
    EXPECT_EQ(backend.readPixel(0, 0, 1, 0, 0), 0u);
}

// The CPU backend counts a primitive only if it has vertices, and leaves local memory untouched
// either way.
TEST(GifBackend, DrawsAreCountedAndDrawNothing) {
    std::vector<uint8_t> vram(gs::localMemoryBytes, 0);
    GSCpuBackend backend;
    backend.initialize(vram.data(), gs::localMemoryBytes);
    GSRasterPrim prim;
    backend.draw(prim);
    EXPECT_EQ(backend.primitivesReceived(), 0u) << "no vertices";
    prim.vertexCount = 3;
    backend.draw(prim);
    EXPECT_EQ(backend.primitivesReceived(), 1u);
    for (uint8_t b : vram)
        ASSERT_EQ(b, 0);
    const uint64_t before = backend.clutVersion();
    backend.resetState();
    GSCpuBackend other;
    // resetState() must give a new version, and a second backend must not share it, so a version
    // number cannot be mistaken for an older state or another backend's.
    EXPECT_NE(backend.clutVersion(), before);
    EXPECT_NE(other.clutVersion(), backend.clutVersion());
}

} // namespace
