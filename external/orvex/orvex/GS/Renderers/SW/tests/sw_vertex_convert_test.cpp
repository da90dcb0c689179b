/*
 * Converts hand-made kick vertices through the software renderer's converter table and compares
 * the results with values computed in the tests. The fixture prepares the shared local memory and
 * the table once for the suite; its helpers then build the registers, the source vertices and the
 * output. A table entry is chosen by primitive class, tme, fst and d, where class 3 is the sprite
 * class with its own depth and divisor rules. Output memory is filled with a byte pattern first,
 * so fields a converter must leave alone and writes past the count both show up.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "GSRendererSW.h"
#include "orvex/GS/GSLocalMemory.h"
#include "sw_test_memory.h"

namespace {

using isa_native::GSRendererSW;
using isa_native::GSVertexSW;
using isa_native::VertexConverterIndex;
using OrvexGs::GSDrawContextRegs;
using OrvexGs::GSKickVertex;

class VertexConvertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The per-format table the depth limit is read from.
        SharedLocalMemory();
        // Convert calls through this table, so it has to be set up before the first test; gtest
        // runs this function once for the whole suite.
        GSRendererSW::InitVertexConverters();
    }

    // The offsets are in sixteenths of a pixel: 0x8000 puts the origin at 2048 and 0x7000 at 1792,
    // different on purpose so that swapped axes fail. TW and TH are powers of two, so the defaults
    // 8 and 7 mean a 256 by 128 texture.
    GSDrawContextRegs Context(unsigned zpsm = 0x30, unsigned tw = 8, unsigned th = 7) {
        GSDrawContextRegs ctx;
        ctx.XYOFFSET.OFX = 0x8000;
        ctx.XYOFFSET.OFY = 0x7000;
        ctx.TEX0.TW = tw;
        ctx.TEX0.TH = th;
        ctx.ZBUF.PSM = zpsm;
        return ctx;
    }

    // Position, depth and s, t, q vary per test. Colour, u, v and fog are fixed and all different,
    // so a converter that mixes up two channels cannot pass.
    static GSKickVertex Vertex(std::uint16_t x, std::uint16_t y, std::uint32_t z, float s, float t,
                               float q) {
        GSKickVertex v{};
        v.x = x;
        v.y = y;
        v.z = z;
        v.s = s;
        v.t = t;
        v.q = q;
        v.r = 0x12;
        v.g = 0x80;
        v.b = 0xFF;
        v.a = 0x01;
        v.u = 0x123;
        v.v = 0x3FFF;
        v.fog = 0xC3;
        return v;
    }

    std::vector<GSVertexSW> Convert(int cls, int tme, int fst, int d, const GSDrawContextRegs& ctx,
                                    const std::vector<GSKickVertex>& src) {
        // One element more than the source: the last is a guard that must keep its fill pattern.
        std::vector<GSVertexSW> out(src.size() + 1);
        std::memset(static_cast<void*>(out.data()), 0xA5, out.size() * sizeof(GSVertexSW));
        GSRendererSW::vertexConverters[VertexConverterIndex(cls, tme, fst, d)](
            ctx, out.data(), src.data(), static_cast<int>(src.size()));
        return out;
    }
};

// Every converter class against a model written from the conversion table.
TEST_F(VertexConvertTest, EveryClassMatchesTheTable) {
    const GSDrawContextRegs ctx = Context(0x31, 9, 5);
    const std::vector<GSKickVertex> src = {
        Vertex(0x8000, 0x7000, 0x00FFFFFF, 0.25f, 0.5f, 2.0f),
        Vertex(0x8123, 0x6FF0, 0x01000000, 1.5f, -0.75f, 4.0f),
        Vertex(0xFFFF, 0x0000, 0xFFFFFFFF, 3.0f, 0.125f, 0.5f),
        Vertex(0x0000, 0xFFFF, 0x80000000, -2.0f, 7.0f, 8.0f),
    };
    // Texture coordinates come out with 16 fractional bits, scaled by the texture size: TW 9 gives
    // 512 texels across and TH 5 gives 32 down.
    const float sw = 65536.0f * 512.0f;
    const float sh = 65536.0f * 32.0f;
    for (int cls = 0; cls < 4; cls++) {
        for (int tme = 0; tme < 2; tme++) {
            for (int fst = 0; fst < 2; fst++) {
                for (int d = 0; d < 2; d++) {
                    SCOPED_TRACE(testing::Message() << "class " << cls << " tme " << tme << " fst "
                                                    << fst << " d " << d);
                    const std::vector<GSVertexSW> out = Convert(cls, tme, fst, d, ctx, src);
                    for (std::size_t i = 0; i < src.size(); i++) {
                        const GSKickVertex& s = src[i];
                        const GSVertexSW& v = out[i];
                        // For the second vertex, 0x8123 - 0x8000 is 291 sixteenths, or 18.1875
                        // pixels, and y is 0x6FF0 - 0x7000 = -16, or -1 pixel. The subtraction is
                        // signed, so points left of or above the origin stay negative.
                        EXPECT_EQ(v.pos[0], float(int(s.x) - 0x8000) / 16.0f);
                        EXPECT_EQ(v.pos[1], float(int(s.y) - 0x7000) / 16.0f);
                        EXPECT_EQ(v.rgba[0], 0x12 * 128.0f);
                        EXPECT_EQ(v.rgba[1], 0x80 * 128.0f);
                        EXPECT_EQ(v.rgba[2], 0xFF * 128.0f);
                        EXPECT_EQ(v.rgba[3], 1 * 128.0f);
                        std::uint32_t spare;
                        std::memcpy(&spare, v.spare, 4);
                        EXPECT_EQ(spare, 0xA5A5A5A5u) << "spare is left alone";
                        if (cls == 3) {
                            // The sprite class reads depth as a signed integer here, so 0xFFFFFFFF
                            // becomes -1. The usable unsigned depth is in texU[3], limited to the
                            // 24 bits of format 0x31: 0x01000000 becomes 0x00FFFFFF.
                            EXPECT_EQ(v.pos[2], float(std::int32_t(s.z)));
                            EXPECT_EQ(v.pos[3], 0xC3 * 128.0f);
                            EXPECT_EQ(v.texU[3], s.z < 0x00FFFFFFu ? s.z : 0x00FFFFFFu);
                        } else {
                            // A double holds each 32-bit depth exactly; a float would round
                            // 0xFFFFFFFF up to 4294967296.
                            EXPECT_EQ(v.p.zd, double(s.z));
                            EXPECT_EQ(v.tex[3], 0xC3 * 128.0f);
                        }
                        if (!tme) {
                            EXPECT_EQ(v.tex[0], 0.0f);
                            EXPECT_EQ(v.tex[1], 0.0f);
                            EXPECT_EQ(v.tex[2], 0.0f);
                        } else if (fst) {
                            EXPECT_EQ(v.tex[0], float(s.u) * 4096.0f);
                            EXPECT_EQ(v.tex[1], float(s.v) * 4096.0f);
                        } else if (!d) {
                            // Without the divide, s and t are only scaled, and q is passed on for
                            // a later division.
                            EXPECT_EQ(v.tex[0], s.s * sw);
                            EXPECT_EQ(v.tex[1], s.t * sh);
                            EXPECT_EQ(v.tex[2], s.q);
                        } else {
                            // Sprites: both corners take the second corner's q.
                            const float q = cls == 3 ? src[i | 1].q : s.q;
                            // i | 1 pairs vertices 0 and 1 with 1, and 2 and 3 with 3, so this
                            // model needs an even vertex count. Vertex 0 of class 3 divides by 4,
                            // not by its own 2.
                            EXPECT_EQ(v.tex[0], s.s / q * sw);
                            EXPECT_EQ(v.tex[1], s.t / q * sh);
                        }
                    }
                    std::uint32_t guard;
                    std::memcpy(&guard, &out[src.size()], 4);
                    EXPECT_EQ(guard, 0xA5A5A5A5u) << "no write past the count";
                }
            }
        }
    }
}

TEST_F(VertexConvertTest, EdgeCases) {
    const GSDrawContextRegs ctx = Context();
    // The offset itself is the origin; half a pixel is 8 sixteenths.
    {
        auto out = Convert(
            2, 0, 0, 0, ctx,
            {Vertex(0x8000, 0x7000, 0, 0, 0, 1), Vertex(0x8008, 0x7008, 0xFFFFFFFF, 0, 0, 1)});
        EXPECT_EQ(out[0].pos[0], 0.0f);
        EXPECT_EQ(out[0].pos[1], 0.0f);
        EXPECT_EQ(out[1].pos[0], 0.5f);
        EXPECT_EQ(out[1].pos[1], 0.5f);
        EXPECT_EQ(out[1].p.zd, 4294967295.0);
    }
    // Sprite depth limits by depth format.
    struct DepthCase {
        unsigned zpsm;
        std::uint32_t z;
        std::uint32_t expect;
    };
    // Format 0x31 limits to 24 bits and 0x32 to 16, while 0x30 lets the full 32-bit value through,
    // even with the top bit set.
    for (const DepthCase c :
         {DepthCase{0x31, 0x01000000, 0x00FFFFFF}, DepthCase{0x30, 0x01000000, 0x01000000},
          DepthCase{0x32, 0x00012345, 0x0000FFFF}, DepthCase{0x30, 0x80000000, 0x80000000}}) {
        auto out = Convert(3, 0, 0, 0, Context(c.zpsm),
                           {Vertex(0, 0, c.z, 0, 0, 1), Vertex(0, 0, c.z, 0, 0, 1)});
        EXPECT_EQ(out[0].texU[3], c.expect) << std::hex << c.zpsm << " " << c.z;
        EXPECT_EQ(out[1].texU[3], c.expect);
        EXPECT_EQ(out[0].pos[2], float(std::int32_t(c.z)));
    }
    // One texel in UV units.
    {
        // UV has 4 fractional bits, so 16 is one texel; times 4096 that gives 65536, which is 1.0
        // with 16 fractional bits.
        GSKickVertex v = Vertex(0, 0, 0, 0, 0, 1);
        v.u = 16;
        v.v = 32;
        auto out = Convert(2, 1, 1, 0, ctx, {v});
        EXPECT_EQ(out[0].tex[0], 65536.0f);
        EXPECT_EQ(out[0].tex[1], 131072.0f);
    }
    // Sprite divide form: both corners by the second corner's q.
    {
        // TW and TH of 0 mean a 1 by 1 texture, so the scale is plain 65536.
        auto out = Convert(3, 1, 0, 1, Context(0x30, 0, 0),
                           {Vertex(0, 0, 0, 1.0f, 2.0f, 2.0f), Vertex(0, 0, 0, 3.0f, 4.0f, 4.0f)});
        EXPECT_EQ(out[0].tex[0], 65536.0f / 4.0f);
        EXPECT_EQ(out[0].tex[1], 65536.0f / 2.0f);
        EXPECT_EQ(out[1].tex[0], 3.0f * 65536.0f / 4.0f);
    }
    // An odd count: the divisor follows the number of vertices still to go.
    {
        // With three vertices left, the first divides by its own q of 2. The remaining two form a
        // pair and both divide by the last q, 8.
        auto out = Convert(3, 1, 0, 1, Context(0x30, 0, 0),
                           {Vertex(0, 0, 0, 1.0f, 2.0f, 2.0f), Vertex(0, 0, 0, 3.0f, 4.0f, 4.0f),
                            Vertex(0, 0, 0, 1.0f, 1.0f, 8.0f)});
        EXPECT_EQ(out[0].tex[0], 65536.0f / 2.0f);
        EXPECT_EQ(out[1].tex[0], 3.0f * 65536.0f / 8.0f);
        EXPECT_EQ(out[2].tex[0], 65536.0f / 8.0f);
    }
    // A count of 0 or below writes nothing.
    for (int cls = 0; cls < 4; cls++) {
        // The output is a single vertex, so one stray write would replace the 77. The count is
        // signed, and -3 must end the loop just as 0 does.
        GSVertexSW out{};
        out.pos[0] = 77.0f;
        GSKickVertex v = Vertex(1, 1, 1, 1, 1, 1);
        GSRendererSW::vertexConverters[VertexConverterIndex(cls, 1, 0, 1)](ctx, &out, &v, 0);
        GSRendererSW::vertexConverters[VertexConverterIndex(cls, 1, 0, 1)](ctx, &out, &v, -3);
        EXPECT_EQ(out.pos[0], 77.0f);
    }
}

// Each class takes eight entries, one per combination of tme, fst and d, so adding 8, 16 or 24 to
// an index changes only the class.
TEST_F(VertexConvertTest, PointsLinesAndTrianglesShareTheirConverters) {
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(GSRendererSW::vertexConverters[i], GSRendererSW::vertexConverters[i + 8]);
        EXPECT_EQ(GSRendererSW::vertexConverters[i], GSRendererSW::vertexConverters[i + 16]);
        EXPECT_NE(GSRendererSW::vertexConverters[i], GSRendererSW::vertexConverters[i + 24]);
    }
}

} // namespace
