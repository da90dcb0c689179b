// The wide-2D rewriter on hand-built GIF packets: what it narrows, what it
// leaves alone, and packets that lie about their length.

#include "veskar2/wide2d.h"

#include "../src/wide2d_tracking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

using veskar2::Wide2d::onVsync;
using veskar2::Wide2d::rewritePacket;
using veskar2::Wide2d::setAspect;
using veskar2::Wide2d::setEnabled;

constexpr float wide = 16.0f / 9.0f;
constexpr float standard = 4.0f / 3.0f;

// GS register addresses given through A+D.
constexpr uint8_t regPrim = 0x00;
constexpr uint8_t regTex0_1 = 0x06;
constexpr uint8_t regXyoffset1 = 0x18;
constexpr uint8_t regScissor1 = 0x40;
constexpr uint8_t regFrame1 = 0x4C;
constexpr uint8_t regBitbltbuf = 0x50;
constexpr uint8_t regTrxdir = 0x53;

// REGLIST descriptors.
constexpr uint64_t descPrim = 0x0;
constexpr uint64_t descUv = 0x3;
constexpr uint64_t descXyz2 = 0x5;

constexpr uint32_t primSprite = 6;
constexpr uint32_t primTme = 1u << 4;
constexpr uint32_t primAbe = 1u << 6;
constexpr uint32_t primFst = 1u << 8;

// The game draws with its screen at 2048 - 320, 2048 - 224 in GS space.
constexpr uint16_t ofx = (2048 - 320) * 16;
constexpr uint16_t ofy = (2048 - 224) * 16;

uint64_t xyz2(float x, float y, uint32_t z = 0x1234) {
    const uint64_t gx = static_cast<uint64_t>(std::lround(x * 16.0f) + ofx) & 0xFFFFu;
    const uint64_t gy = static_cast<uint64_t>(std::lround(y * 16.0f) + ofy) & 0xFFFFu;
    return gx | (gy << 16) | (static_cast<uint64_t>(z) << 32);
}

uint64_t uv(uint32_t u, uint32_t v) {
    return u | (static_cast<uint64_t>(v) << 16);
}

uint64_t scissor(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    return x0 | (static_cast<uint64_t>(x1) << 16) | (static_cast<uint64_t>(y0) << 32) |
           (static_cast<uint64_t>(y1) << 48);
}

// A GIF packet as 64-bit words.
class Packet {
public:
    Packet& tag(uint64_t nloop, uint64_t flg, uint64_t nreg, uint64_t regs, bool pre = false,
                uint64_t prim = 0) {
        words_.push_back(nloop | (static_cast<uint64_t>(pre) << 46) | (prim << 47) | (flg << 58) |
                         (nreg << 60));
        words_.push_back(regs);
        return *this;
    }
    // One PACKED A+D tag per register write.
    Packet& ad(uint8_t address, uint64_t value) {
        tag(1, 0, 1, 0xE);
        words_.push_back(value);
        words_.push_back(address);
        return *this;
    }
    Packet& word(uint64_t value) {
        words_.push_back(value);
        return *this;
    }
    // A REGLIST tag over the given registers, one loop, with its filler.
    Packet& reglist(const std::vector<std::pair<uint64_t, uint64_t>>& registers) {
        uint64_t regs = 0;
        for (size_t i = 0; i < registers.size(); ++i) {
            regs |= registers[i].first << (4 * i);
        }
        tag(1, 1, registers.size() % 16, regs);
        for (const auto& r : registers) {
            words_.push_back(r.second);
        }
        if (registers.size() % 2 != 0) {
            words_.push_back(0);
        }
        return *this;
    }
    Packet& sprite(float x0, float y0, float x1, float y1, uint32_t prim = primSprite) {
        return reglist({{descPrim, prim}, {descXyz2, xyz2(x0, y0)}, {descXyz2, xyz2(x1, y1)}});
    }
    // Exactly the packet's bytes on the heap, so a read past them is caught
    // by the address sanitizer.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(words_.size() * 8);
        if (!out.empty()) {
            std::memcpy(out.data(), words_.data(), out.size());
        }
        return out;
    }
    size_t words() const { return words_.size(); }

private:
    std::vector<uint64_t> words_;
};

uint64_t wordAt(const uint8_t* bytes, size_t word) {
    uint64_t value;
    std::memcpy(&value, bytes + word * 8, sizeof(value));
    return value;
}

int64_t xRegister(uint64_t value) {
    return static_cast<int64_t>(value & 0xFFFFu);
}

class Wide2dTest : public ::testing::Test {
protected:
    void SetUp() override {
        veskar2::Wide2d::resetTracking();
        setEnabled(true);
        setAspect(wide);
        // Every packet of a test sees the game's screen offset.
        send(2, Packet().ad(regXyoffset1, ofx | (static_cast<uint64_t>(ofy) << 32)));
    }
    void TearDown() override {
        setEnabled(false);
        setAspect(standard);
    }

    // The rewriter's answer; `out` keeps a copy of what it returned.
    const uint8_t* send(uint32_t path, const Packet& packet) {
        held_ = packet.bytes();
        const uint8_t* result =
            rewritePacket(path, held_.data(), static_cast<uint32_t>(held_.size()));
        returned_.assign(result, result + held_.size());
        rewritten_ = result != held_.data();
        return result;
    }
    // The X register change of the word in sixteenths of a pixel.
    int64_t moved(size_t word) const {
        return xRegister(wordAt(returned_.data(), word)) - xRegister(wordAt(held_.data(), word));
    }

    std::vector<uint8_t> held_;
    std::vector<uint8_t> returned_;
    bool rewritten_ = false;
};

// Word positions in a packet that is only Packet().sprite(...): tag, PRIM,
// first vertex, second vertex.
constexpr size_t firstVertex = 3;
constexpr size_t secondVertex = 4;

TEST_F(Wide2dTest, OffOrPath1HandsBackThePacketAndTracksNothing) {
    struct Case {
        const char* name;
        bool enabled;
        uint32_t path;
    };
    for (const Case& c : {Case{"off", false, 2}, Case{"PATH1", true, 1}}) {
        SCOPED_TRACE(c.name);
        veskar2::Wide2d::resetTracking();
        send(2, Packet().ad(regXyoffset1, ofx | (static_cast<uint64_t>(ofy) << 32)));
        setEnabled(c.enabled);
        // A FRAME write naming page 5 and a sprite textured from it.
        const Packet frame = Packet().ad(regFrame1, 5).ad(regTex0_1, 5 * 32);
        const std::vector<uint8_t> bytes = frame.bytes();
        EXPECT_EQ(rewritePacket(c.path, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  bytes.data());
        const Packet drawn = Packet().sprite(100, 10, 200, 50, primSprite | primTme | primFst);
        const std::vector<uint8_t> sprite = drawn.bytes();
        EXPECT_EQ(rewritePacket(c.path, sprite.data(), static_cast<uint32_t>(sprite.size())),
                  sprite.data());
        // Had the FRAME write been tracked, page 5 would keep this sprite
        // out of the 2D.
        setEnabled(true);
        send(2, drawn);
        EXPECT_TRUE(rewritten_);
    }
}

TEST_F(Wide2dTest, AspectsUpTo4By3LeaveThePacketButStillTrack) {
    for (float aspect : {standard, 1.3343334f, std::numeric_limits<float>::quiet_NaN(), 1.0f}) {
        SCOPED_TRACE(aspect);
        veskar2::Wide2d::resetTracking();
        setAspect(aspect);
        send(2, Packet().ad(regXyoffset1, ofx | (static_cast<uint64_t>(ofy) << 32)));
        send(2, Packet().sprite(100, 10, 200, 50));
        EXPECT_FALSE(rewritten_);
        // The frame page tracked at 4:3 keeps its texture out at 16:9.
        send(2, Packet().ad(regFrame1, 7).ad(regTex0_1, 7 * 32));
        setAspect(wide);
        send(2, Packet().sprite(100, 10, 200, 50, primSprite | primTme | primFst));
        EXPECT_FALSE(rewritten_);
    }
    // Just past 4:3 the rewriter acts.
    setAspect(1.3343335f + 0.0001f);
    send(2, Packet().sprite(100, 10, 200, 50));
    EXPECT_TRUE(rewritten_);
}

TEST_F(Wide2dTest, CandidateSpritesNarrowAboutTheCentre) {
    struct Case {
        const char* name;
        float x0, x1;
        int64_t moved0, moved1;
    };
    const Case cases[] = {
        // 100..200 becomes 155..230.
        {"menu sprite", 100, 200, 880, 480},
        // 320 stays put; 640 comes to 560.
        {"right half", 320, 640, 0, -1280},
        // 100 and 100.5 both narrow to 155: the right one keeps a pixel.
        {"one pixel kept", 100, 100.5f, 880, 888},
        {"one pixel kept, right first", 100.5f, 100, 888, 880},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* out = send(2, Packet().sprite(c.x0, 10, c.x1, 50));
        ASSERT_TRUE(rewritten_);
        EXPECT_EQ(moved(firstVertex), c.moved0);
        EXPECT_EQ(moved(secondVertex), c.moved1);
        // Y, Z and everything else as the game sent it.
        for (size_t w = 0; w < held_.size() / 8; ++w) {
            const uint64_t mask = (w == firstVertex || w == secondVertex) ? ~0xFFFFull : ~0ull;
            EXPECT_EQ(wordAt(out, w) & mask, wordAt(held_.data(), w) & mask) << "word " << w;
        }
    }
}

TEST_F(Wide2dTest, ScissorNarrowsUnlessFullWidth) {
    struct Case {
        const char* name;
        uint32_t x0, x1;
        bool rewritten;
        uint32_t newX0, newX1;
    };
    const Case cases[] = {
        {"full width", 0, 639, false, 0, 639},
        {"left half", 0, 319, true, 80, 319},
        {"right half", 320, 639, true, 320, 559},
        {"from 0 to past the screen", 0, 2047, false, 0, 2047},
        {"past the screen", 100, 2047, true, 155, 1615},
        // Edges between pixels: the left one rounds down, the right one up.
        {"odd edges", 1, 321, true, 80, 321},
        {"odd edges on the right", 330, 633, true, 327, 555},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* out = send(2, Packet().ad(regScissor1, scissor(c.x0, c.x1, 16, 431)));
        EXPECT_EQ(rewritten_, c.rewritten);
        EXPECT_EQ(wordAt(out, 2), scissor(c.newX0, c.newX1, 16, 431));
    }
    // On PATH3 a scissor is left as it is.
    send(3, Packet().ad(regScissor1, scissor(0, 319, 16, 431)));
    EXPECT_FALSE(rewritten_);
}

TEST_F(Wide2dTest, TexturesFromFramePagesFormNoGroup) {
    const uint32_t textured = primSprite | primTme | primFst;
    // Page 5 is drawn into; page 10 receives a copy of it.
    send(2, Packet()
                .ad(regFrame1, 5)
                .ad(regBitbltbuf, (5ull * 32) | ((10ull * 32) << 32))
                .ad(regTrxdir, 2));
    struct Case {
        const char* name;
        uint64_t tbp0;
        bool rewritten;
    };
    const Case cases[] = {
        {"frame page", 5 * 32, false},
        {"copy of the frame page", 10 * 32, false},
        {"not the first block of the page", 5 * 32 + 1, true},
        {"another page", 12 * 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(2, Packet().ad(regTex0_1, c.tbp0).sprite(100, 10, 200, 50, textured));
        EXPECT_EQ(rewritten_, c.rewritten);
    }
    // An upload over page 10 makes it an ordinary texture again.
    send(2, Packet().ad(regBitbltbuf, (10ull * 32) << 32).ad(regTrxdir, 0));
    send(2, Packet().ad(regTex0_1, 10 * 32).sprite(100, 10, 200, 50, textured));
    EXPECT_TRUE(rewritten_);
    // The same sprite untextured is 2D whatever the texture register says.
    send(2, Packet().ad(regTex0_1, 5 * 32).sprite(100, 10, 200, 50));
    EXPECT_TRUE(rewritten_);
}

TEST_F(Wide2dTest, BattleHudMarkAnchorsTheLeftPanelForEightVsyncs) {
    // The left status panel: 14..150 x 300..432 narrows toward x = 0.
    send(2, Packet().sprite(14, 300, 150, 432));
    ASSERT_TRUE(rewritten_);
    // 14 -> 10.5 -> 11, 150 -> 112.5 -> 113.
    EXPECT_EQ(moved(firstVertex), (11 - 14) * 16);
    EXPECT_EQ(moved(secondVertex), (113 - 150) * 16);
    struct Case {
        int vsyncs;
        int64_t moved0;
    };
    // A panel piece 20..100 x 300..400 after that many more vsyncs: toward
    // 0 (20 -> 15) while the layout holds, about 320 (20 -> 95) after.
    for (const Case& c : {Case{0, -80}, Case{8, -80}, Case{1, 1200}}) {
        for (int i = 0; i < c.vsyncs; ++i) {
            onVsync();
        }
        send(2, Packet().sprite(20, 300, 100, 400));
        EXPECT_EQ(moved(firstVertex), c.moved0) << "after " << c.vsyncs << " more vsyncs";
    }
}

TEST_F(Wide2dTest, MoreThan1024CandidatesAreNeitherGroupedNorCornered) {
    for (size_t candidates : {size_t{1024}, size_t{1025}}) {
        SCOPED_TRACE(candidates);
        veskar2::Wide2d::resetTracking();
        Packet packet;
        packet.ad(regXyoffset1, ofx | (static_cast<uint64_t>(ofy) << 32));
        // The panel mark first, then the rest of the candidates as one
        // REGLIST run of sprites, all in one place.
        packet.tag(1, 1, 3, descPrim | (descXyz2 << 4) | (descXyz2 << 8));
        packet.word(primSprite).word(xyz2(14, 300)).word(xyz2(150, 432)).word(0);
        const uint64_t rest = candidates - 1;
        packet.tag(rest * 2, 1, 1, descXyz2);
        for (uint64_t i = 0; i < rest; ++i) {
            packet.word(xyz2(400, 10)).word(xyz2(410, 20));
        }
        send(2, packet);
        ASSERT_TRUE(rewritten_);
        // Words: XYOFFSET (4), the mark's tag (2), PRIM, first vertex. 14
        // narrows to 11 toward the corner, to 90.5 -> 91 about the centre.
        const int64_t expected = candidates <= 1024 ? (11 - 14) * 16 : (91 - 14) * 16;
        EXPECT_EQ(moved(7), expected);
    }
}

TEST_F(Wide2dTest, TagsPastTheEndAreResumedInTheNextPacket) {
    // A REGLIST of two sprites whose second one is in the next packet.
    Packet head;
    head.tag(2, 1, 3, descPrim | (descXyz2 << 4) | (descXyz2 << 8));
    head.word(primSprite).word(xyz2(100, 10)).word(xyz2(200, 50)).word(primSprite);
    send(2, head);
    // The first sprite's vertices came, but the run is incomplete: no group.
    EXPECT_FALSE(rewritten_);
    // The rest (16 bytes that would read as a tag of 0x7FFF loops), then a
    // sprite of its own.
    Packet tail;
    tail.word(xyz2(300, 10) | 0x7FFF).word(~0ull).sprite(100, 10, 200, 50);
    send(2, tail);
    ASSERT_TRUE(rewritten_);
    EXPECT_EQ(moved(2 + firstVertex), 880);
    EXPECT_EQ(moved(0), 0);
}

// Packets whose tags claim more than they hold, in every format: nothing
// read or written past the packet (the address sanitizer watches the exact
// heap block), nothing grouped from a tag that goes on past the packet, and
// later packets skip what the tag claimed.
TEST_F(Wide2dTest, HostilePacketsStayInsideTheirBytes) {
    struct Case {
        const char* name;
        Packet packet;
        uint32_t trim; // bytes cut off the end
    };
    const uint64_t allRegs = 0x5555555555555555ull;
    std::vector<Case> cases;
    cases.push_back({"PACKED NLOOP past the end",
                     Packet().tag(0x7FFF, 0, 0, 0xEEEEEEEEEEEEEEEEull).word(1).word(0x4C), 0});
    cases.push_back({"REGLIST NLOOP past the end",
                     Packet().tag(0x7FFF, 1, 0, allRegs).word(xyz2(1, 1)).word(xyz2(2, 2)), 0});
    cases.push_back({"IMAGE past the end", Packet().tag(0x7FFF, 2, 1, 0).word(0).word(0), 0});
    cases.push_back({"FLG 3 past the end", Packet().tag(0x7FFF, 3, 1, 0).word(0).word(0), 0});
    cases.push_back({"REGLIST cut mid-register",
                     Packet()
                         .tag(1, 1, 3, descPrim | (descXyz2 << 4) | (descXyz2 << 8))
                         .word(primSprite)
                         .word(xyz2(1, 1))
                         .word(xyz2(2, 2))
                         .word(0),
                     12});
    cases.push_back({"A+D cut mid-item", Packet().ad(regScissor1, scissor(0, 100, 0, 100)), 4});
    cases.push_back({"tag cut short", Packet().tag(1, 0, 1, 0xE).word(0).word(0), 20});
    cases.push_back({"a lone half tag", Packet().word(0xFFFFFFFFFFFFFFFFull), 0});
    cases.push_back({"empty", Packet(), 0});
    cases.push_back(
        {"zero NLOOP tags", Packet().tag(0, 0, 0, 0).tag(0, 1, 0, 0).tag(0, 2, 0, 0), 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veskar2::Wide2d::resetTracking();
        std::vector<uint8_t> whole = c.packet.bytes();
        const uint32_t size = static_cast<uint32_t>(whole.size() - c.trim);
        std::vector<uint8_t> exact(whole.begin(), whole.begin() + size);
        const std::vector<uint8_t> before = exact;
        EXPECT_EQ(rewritePacket(2, exact.data(), size), exact.data());
        EXPECT_EQ(exact, before) << "the game's packet is never written";
    }
    // A tag whose claim covers several later packets: they are skipped whole.
    veskar2::Wide2d::resetTracking();
    send(2, Packet().ad(regXyoffset1, ofx | (static_cast<uint64_t>(ofy) << 32)));
    send(2, Packet().tag(4, 2, 1, 0));          // 64 bytes of image to come
    send(2, Packet().sprite(100, 10, 200, 50)); // 48 bytes: all image
    EXPECT_FALSE(rewritten_);
    send(2, Packet().word(0).word(0).sprite(100, 10, 200, 50)); // 16 more, then a sprite
    EXPECT_TRUE(rewritten_);
    EXPECT_EQ(moved(2 + firstVertex), 880);
}

TEST_F(Wide2dTest, OneToOneSpritesPastTheEdgeAreCutThenNarrowed) {
    // A 128-texel picture drawn one to one from x -40 to 88: cut at 0 (its
    // U moves 40 texels in), then narrowed about 320 (0 -> 80, 88 -> 146).
    Packet packet;
    packet.ad(regTex0_1, 0x100);
    packet.reglist({{descPrim, primSprite | primTme | primFst},
                    {descUv, uv(0, 0)},
                    {descXyz2, xyz2(-40, 10)},
                    {descUv, uv(128 * 16, 64 * 16)},
                    {descXyz2, xyz2(88, 74)}});
    const uint8_t* out = send(2, packet);
    ASSERT_TRUE(rewritten_);
    // Words: TEX0 (4), tag, PRIM, UV, XYZ, UV, XYZ.
    EXPECT_EQ(moved(8), (80 - -40) * 16);
    EXPECT_EQ(moved(10), (146 - 88) * 16);
    EXPECT_EQ(wordAt(out, 7), uv(40 * 16, 0));
    EXPECT_EQ(wordAt(out, 9), uv(128 * 16, 64 * 16));
}

TEST_F(Wide2dTest, CursorDiamondNarrowsAboutItsCentre) {
    // A fan with a point at the middle of each side of 100..108 x 20..28.
    Packet packet;
    packet.reglist({{descPrim, 5 | primAbe},
                    {descXyz2, xyz2(104, 20)},
                    {descXyz2, xyz2(108, 24)},
                    {descXyz2, xyz2(104, 28)},
                    {descXyz2, xyz2(100, 24)}});
    send(2, packet);
    ASSERT_TRUE(rewritten_);
    // Words: tag (2), PRIM, four vertices.
    EXPECT_EQ(moved(3), 0);
    EXPECT_EQ(moved(4), -16); // 108 -> 107
    EXPECT_EQ(moved(5), 0);
    EXPECT_EQ(moved(6), 16); // 100 -> 101
}

TEST_F(Wide2dTest, EdgeStripsComeInAlongTheirEdges) {
    // An untextured blended strip hanging 20 pixels off the left side: its
    // outside vertices come in to x = 0 along the edges to the vertices two
    // places on (y 100 -> 96.67, 140 -> 143.33), then the whole strip is
    // narrowed about 320 without rounding (0 -> 80, 100 -> 155).
    Packet packet;
    packet.reglist({{descPrim, 4 | primAbe},
                    {descXyz2, xyz2(-20, 100)},
                    {descXyz2, xyz2(-20, 140)},
                    {descXyz2, xyz2(100, 80)},
                    {descXyz2, xyz2(100, 160)}});
    const uint8_t* out = send(2, packet);
    ASSERT_TRUE(rewritten_);
    auto yMoved = [&](size_t w) {
        return static_cast<int64_t>((wordAt(out, w) >> 16) & 0xFFFFu) -
               static_cast<int64_t>((wordAt(held_.data(), w) >> 16) & 0xFFFFu);
    };
    const int64_t xMoves[] = {1600, 1600, 880, 880};
    const int64_t yMoves[] = {-53, 53, 0, 0};
    for (size_t v = 0; v < 4; ++v) {
        EXPECT_EQ(moved(3 + v), xMoves[v]) << "vertex " << v;
        EXPECT_EQ(yMoved(3 + v), yMoves[v]) << "vertex " << v;
    }
}

TEST_F(Wide2dTest, FullWidthAndTallPrimitives) {
    struct Case {
        const char* name;
        float x0, y0, x1, y1;
        int64_t moved0;
    };
    const Case cases[] = {
        {"full width bar", 0, 100, 640, 140, 0},
        {"tall panel about the centre", 100, 0, 200, 448, 880},
        {"wide overhang left alone", -100, 100, 200, 140, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(2, Packet().sprite(c.x0, c.y0, c.x1, c.y1));
        EXPECT_EQ(moved(firstVertex), c.moved0);
    }
}

TEST_F(Wide2dTest, EachThreadKeepsItsOwnCopy) {
    // Two threads rewrite different sprites over and over; each copy must
    // stay as its own thread left it.
    auto work = [](float x0, int64_t expected, bool* ok) {
        Packet packet;
        packet.ad(regXyoffset1, ofx | (static_cast<uint64_t>(ofy) << 32)).sprite(x0, 10, 200, 50);
        const std::vector<uint8_t> bytes = packet.bytes();
        const int64_t original = xRegister(wordAt(bytes.data(), 4 + firstVertex));
        for (int i = 0; i < 2000; ++i) {
            const uint8_t* out =
                rewritePacket(2, bytes.data(), static_cast<uint32_t>(bytes.size()));
            std::this_thread::yield();
            if (out == bytes.data() ||
                xRegister(wordAt(out, 4 + firstVertex)) - original != expected) {
                *ok = false;
                return;
            }
        }
        *ok = true;
    };
    bool firstOk = false;
    bool secondOk = false;
    std::thread first(work, 100.0f, 880, &firstOk);
    std::thread second(work, 0.5f, 1272, &secondOk); // 0.5 -> 80.375 -> 80
    first.join();
    second.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
}

} // namespace
