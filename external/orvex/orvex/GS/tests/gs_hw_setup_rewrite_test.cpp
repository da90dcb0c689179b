// The hardware renderer's rewrites of a draw's vertex list on the CPU
// device: texture-shuffle conversion, sprite rounding, primitive topology,
// flat shading, sprite merges and the half-pixel texture offset.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "hw_renderer_fixture.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHardwareDrawSetup.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSRendererHWConfig.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;

// Coverage alpha (and with it antialiased-line expansion) as the test says.
class TestRenderer : public GSRendererHW {
public:
    bool IsCoverageAlphaSupported() override { return coverageAlpha; }
    bool coverageAlpha = false;
};

// The helpers below write the renderer's queue, index list, trace and scissor directly. Nothing
// here derives the trace from the vertices, so a test that relies on both has to set both, and may
// deliberately make them differ.
class DrawRewrite : public vxtest::HwRendererTest<TestRenderer> {
protected:
    // Takes raw register units, sixteen to the pixel or texel, and cuts them to 16 bits. Q is 1 so
    // that S/Q and T/Q are defined; fields not named here start at zero, which lets a test
    // recognise a value copied from one marked vertex.
    static GSKickVertex vtx(int x, int y, int u, int v, std::uint8_t red = 0) {
        GSKickVertex k{};
        k.x = static_cast<std::uint16_t>(x);
        k.y = static_cast<std::uint16_t>(y);
        k.u = static_cast<std::uint16_t>(u);
        k.v = static_cast<std::uint16_t>(v);
        k.r = red;
        k.q = 1.0f;
        return k;
    }
    // Vertices in order, indices 0, 1, 2, ... unless given.
    void draw(int prim, const std::vector<GSKickVertex>& list,
              const std::vector<std::uint16_t>& indices = {}) {
        r->curEnv.PRIM.PRIM = static_cast<std::uint32_t>(prim);
        // There is no capacity check, so the list has to fit the buffer as it stands. A test with
        // thousands of vertices calls GrowVertexBuffer first.
        for (std::size_t i = 0; i < list.size(); ++i) {
            r->curQueue->vertices[i] = list[i];
        }
        // Setting tail and next alike makes the queue hold exactly this list. A longer list from
        // an earlier draw may still lie behind it in memory, but it is no longer counted.
        r->curQueue->tail = r->curQueue->next = static_cast<std::uint32_t>(list.size());
        const std::size_t n = indices.empty() ? list.size() : indices.size();
        for (std::size_t i = 0; i < n; ++i) {
            r->curIndexList->indices[i] =
                indices.empty() ? static_cast<std::uint16_t>(i) : indices[i];
        }
        r->curIndexList->count = static_cast<std::uint32_t>(n);
    }
    // Takes whole pixels and texels, not the 1/16 units of the vertices. Only X, Y, U and V are
    // written: the Z bounds, the filter and the equal bits keep what an earlier step put there.
    void trace(float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1) {
        GSVertexBounds& b = r->vertexTrace;
        b.minPos[0] = x0;
        b.minPos[1] = y0;
        b.maxPos[0] = x1;
        b.maxPos[1] = y1;
        b.minTex[0] = u0;
        b.minTex[1] = v0;
        b.maxTex[0] = u1;
        b.maxTex[1] = v1;
    }
    // Right and bottom are exclusive, so one 64 by 32 page is 0, 0, 64, 32. This goes into the
    // active context, which the renderer may rewrite during a draw.
    void scissor(int x0, int y0, int x1, int y1) {
        std::int32_t* s = r->activeContext->scissorRect;
        s[0] = x0;
        s[1] = y0;
        s[2] = x1;
        s[3] = y1;
    }
    // Returns a copy, so a list taken before a rewrite can still be compared with the one after
    // it.
    std::vector<std::uint16_t> indices() const {
        return {r->curIndexList->indices, r->curIndexList->indices + r->curIndexList->count};
    }
};

// ---- Texture-shuffle conversion ----

struct ShuffleRow {
    const char* name;
    std::uint32_t kind;
    bool special;
    bool fst;
    bool quads;
    bool linear;
    float upscale;
    // In whole units. This is where the conversion gets its area from, because the test gives it
    // vertices that all lie at 0, 0.
    float trace[8]; // position x0, y0, x1, y1; texture u0, v0, u1, v1
    // The frame base counts pages and the texture base counts blocks, 32 to a page. FBP 0x10 and
    // TBP0 0x200 are therefore the same address, which is what the rows named "frame at the
    // texture" rely on.
    std::uint32_t fbp, fbw, tbp0, tbw;
    // Page width of the cached target, which may differ from the frame register's. The row that is
    // two pages wide past FBW has 2 here and 1 in fbw.
    std::uint32_t rtTbw;
    GSVector4i rtValid;
    GSVector2i rtSize, srcSize;
    std::uint32_t srcTbw;
    // Expected: draw rectangle of the vertices, texture rectangle (as the
    // vertices carry it, texels), scissor.
    GSVector4i pos;
    // Compared times 16 against U and V when FST is set, or over 64 and 32 against S and T when it
    // is not.
    GSVector4 tex;
    GSVector4i sc;
};

// Each row sets registers, trace and surfaces, runs the conversion once and reads back the
// vertices, indices, trace and scissor. As the incoming vertices are all at the origin, a right
// answer cannot have come from their positions.
TEST_F(DrawRewrite, TextureShufflesBecomeOnePrimitiveOverTheShuffledArea) {
    // Halving shows in several places at once. A 128 by 32 area with a 64 wide scissor, halved
    // across, gives a 64 by 32 area and a 32 wide scissor; a 64 by 32 area halved down gives 64 by
    // 16 with the scissor 16 high. With the special flag the position is still halved, 128 to 64,
    // while the texture keeps its 128 texels.
    const ShuffleRow rows[] = {
        {"8..24 is two columns and moves over to 0..16",
         8,
         false,
         true,
         false,
         false,
         1.0f,
         {8, 0, 24, 8, 8, 0, 24, 8},
         0x10,
         1,
         0,
         1,
         1,
         {0, 0, 64, 32},
         {64, 32},
         {64, 32},
         1,
         {0, 0, 16, 8},
         {0, 0, 16, 8},
         {0, 0, 64, 32}},
        {"kind 8 below 8 wide: floor and one more, never halved",
         8,
         false,
         true,
         false,
         false,
         1.0f,
         {3.5f, 2.2f, 5.5f, 4.7f, 3.5f, 2.2f, 5.5f, 4.7f},
         0x10,
         1,
         0x200,
         1,
         1,
         {0, 0, 64, 32},
         {64, 32},
         {64, 32},
         1,
         {3, 2, 6, 5},
         {3, 2, 6, 5},
         {0, 0, 64, 32}},
        {"kind 9 covers the whole target with the whole source",
         9,
         false,
         true,
         false,
         false,
         1.0f,
         {16, 8, 24, 16, 16, 8, 24, 16},
         0x10,
         4,
         0x400,
         4,
         4,
         {0, 0, 256, 128},
         {256, 128},
         {128, 64},
         2,
         {0, 0, 256, 128},
         {0, 0, 128, 64},
         {0, 0, 256, 128}},
        {"frame at the texture, two pages wide past FBW: halved across",
         2,
         false,
         true,
         false,
         false,
         1.0f,
         {0, 0, 128, 32, 0, 0, 128, 32},
         0x10,
         1,
         0x200,
         1,
         2,
         {0, 0, 128, 64},
         {128, 64},
         {128, 64},
         2,
         {0, 0, 64, 32},
         {0, 0, 64, 32},
         {0, 0, 32, 32}},
        {"the same with the special flag keeps the texture's size",
         2,
         true,
         true,
         false,
         false,
         1.0f,
         {0, 0, 128, 32, 0, 0, 128, 32},
         0x10,
         1,
         0x200,
         1,
         2,
         {0, 0, 128, 64},
         {128, 64},
         {128, 64},
         2,
         {0, 0, 64, 32},
         {0, 0, 128, 32},
         {0, 0, 32, 32}},
        {"frame at the texture, one page wide: halved down",
         2,
         false,
         true,
         false,
         false,
         1.0f,
         {0, 0, 64, 32, 0, 0, 64, 32},
         0x10,
         1,
         0x200,
         1,
         1,
         {0, 0, 64, 64},
         {64, 64},
         {64, 64},
         1,
         {0, 0, 64, 16},
         {0, 0, 64, 16},
         {0, 0, 64, 16}},
        {"texture elsewhere, narrower source: halved across",
         2,
         false,
         true,
         false,
         false,
         1.0f,
         {0, 0, 64, 32, 0, 0, 64, 32},
         0x10,
         1,
         0x800,
         2,
         1,
         {0, 0, 64, 64},
         {64, 64},
         {64, 64},
         1,
         {0, 0, 32, 32},
         {0, 0, 32, 32},
         {0, 0, 32, 32}},
        {"texture elsewhere, width not a multiple of the pages: no halving",
         2,
         false,
         true,
         false,
         false,
         1.0f,
         {0, 0, 128, 32, 0, 0, 128, 32},
         0x10,
         2,
         0x800,
         2,
         3,
         {0, 0, 192, 64},
         {192, 64},
         {128, 64},
         2,
         {0, 0, 128, 32},
         {0, 0, 128, 32},
         {0, 0, 128, 32}},
        {"bilinear at scale 2 moves texture edges by a quarter texel",
         8,
         false,
         true,
         false,
         true,
         2.0f,
         {0, 0, 16, 8, 0, 0, 16, 8},
         0x10,
         1,
         0,
         1,
         1,
         {0, 0, 64, 32},
         {64, 32},
         {64, 32},
         1,
         {0, 0, 16, 8},
         {0.25f, 0.25f, 16.25f, 8.25f},
         {0, 0, 64, 32}},
        {"S and T over 2^TW, Q 1",
         8,
         false,
         false,
         false,
         false,
         1.0f,
         {0, 0, 16, 8, 0, 0, 16, 8},
         0x10,
         1,
         0,
         1,
         1,
         {0, 0, 64, 32},
         {64, 32},
         {64, 32},
         1,
         {0, 0, 16, 8},
         {0, 0, 16, 8},
         {0, 0, 64, 32}},
        {"a quad list becomes one quad",
         8,
         false,
         true,
         true,
         false,
         1.0f,
         {0, 0, 16, 8, 0, 0, 16, 8},
         0x10,
         1,
         0,
         1,
         1,
         {0, 0, 64, 32},
         {64, 32},
         {64, 32},
         1,
         {0, 0, 16, 8},
         {0, 0, 16, 8},
         {0, 0, 64, 32}},
    };
    // All rows share one renderer and the conversion changes its trace and scissor, so everything
    // a row depends on is written again inside the loop.
    for (const ShuffleRow& row : rows) {
        SCOPED_TRACE(row.name);
        GSDrawContextRegs& ctx = *r->activeContext;
        // The offsets are 16 and 32 pixels, neither zero nor equal, so that a forgotten or swapped
        // offset shows. A right edge at pixel 16 has to come out as 16 x 16 + 0x100 = 512.
        ctx.XYOFFSET.OFX = 0x100;
        ctx.XYOFFSET.OFY = 0x200;
        // As wide as the frame register says but a fixed 32 lines high. The kind 9 row expects 128
        // lines afterwards, so there the conversion has to enlarge the scissor and not merely keep
        // it.
        scissor(0, 0, row.fbw * 64, 32);
        r->curEnv.PRIM.TME = 1;
        r->curEnv.PRIM.FST = row.fst ? 1 : 0;
        r->drawFRAME.FBP = row.fbp;
        r->drawFRAME.FBW = row.fbw;
        r->drawFRAME.PSM = 0x02;
        r->drawTEX0.TBP0 = row.tbp0;
        r->drawTEX0.TBW = row.tbw;
        r->drawTEX0.PSM = 0x02;
        // TW and TH are exponents: 2^6 = 64 texels across and 2^5 = 32 down, the divisors used in
        // the S and T checks further down.
        r->drawTEX0.TW = 6;
        r->drawTEX0.TH = 5;
        r->shuffleKind = row.kind;
        r->shuffleSpecial = row.special;
        r->vertexTrace.filter = row.linear ? 4 : 0;
        trace(row.trace[0], row.trace[1], row.trace[2], row.trace[3], row.trace[4], row.trace[5],
              row.trace[6], row.trace[7]);

        GIFRegTEX0 rtTex0;
        rtTex0.TBW = row.rtTbw;
        // Target and source are built by hand instead of being looked up in the cache, so a row
        // can combine any width, valid area and scale.
        GSTextureCache::Target rt;
        rt.regTex0 = rtTex0;
        rt.validRect = row.rtValid;
        rt.nativeSize = row.rtSize;
        rt.upscale = row.upscale;
        GIFRegTEX0 srcTex0;
        srcTex0.TBW = row.srcTbw;
        GSTextureCache::Source src(srcTex0, GIFRegTEXA());
        src.nativeSize = row.srcSize;

        // The template is the one vertex with a colour and a depth. If the conversion took its
        // attributes from another vertex, red and Z would read 0 instead of 0x5A and 77.
        GSKickVertex tmpl = vtx(0, 0, 0, 0, 0x5A);
        tmpl.z = 77;
        const GSKickVertex o = vtx(0, 0, 0, 0);
        // The template sits where the first primitive ends: index 1 for a sprite, index 2 for a
        // triangle. Those after it are blank, so taking the last vertex of the whole draw would be
        // noticed.
        draw(row.quads ? 4 : 6, row.quads ? std::vector<GSKickVertex>{o, o, tmpl, o, o, o}
                                          : std::vector<GSKickVertex>{o, tmpl, o, o});
        r->ConvertTextureShuffle(&rt, &src);

        // A sprite needs two corners. A quad is two triangles that share the edge between vertices
        // 1 and 2, hence four vertices and six indices.
        const std::vector<std::uint16_t> expectIdx =
            row.quads ? std::vector<std::uint16_t>{0, 1, 2, 1, 2, 3}
                      : std::vector<std::uint16_t>{0, 1};
        EXPECT_EQ(indices(), expectIdx);
        ASSERT_EQ(r->curQueue->tail, row.quads ? 4u : 2u);
        const GSKickVertex* v = r->curQueue->vertices;
        const GSKickVertex& last = v[row.quads ? 3 : 1];
        for (std::uint32_t i = 0; i < r->curQueue->tail; ++i) {
            EXPECT_EQ(v[i].r, 0x5A) << "the template's colour";
            EXPECT_EQ(v[i].z, 77u);
        }
        EXPECT_EQ(v[0].x, row.pos.left * 16 + 0x100);
        EXPECT_EQ(v[0].y, row.pos.top * 16 + 0x200);
        EXPECT_EQ(last.x, row.pos.right * 16 + 0x100);
        EXPECT_EQ(last.y, row.pos.bottom * 16 + 0x200);
        // The corner order is top left, top right, bottom left, bottom right. The indices 0, 1, 2,
        // 1, 2, 3 cover the rectangle only with this order.
        if (row.quads) {
            EXPECT_EQ(v[1].x, last.x);
            EXPECT_EQ(v[1].y, v[0].y);
            EXPECT_EQ(v[2].x, v[0].x);
            EXPECT_EQ(v[2].y, last.y);
        }
        if (row.fst) {
            // U and V count sixteenths, so the quarter texel of the bilinear row is 4 units: its
            // edges 0.25 and 16.25 come out as 4 and 260.
            EXPECT_EQ(v[0].u, static_cast<int>(row.tex.left * 16));
            EXPECT_EQ(v[0].v, static_cast<int>(row.tex.top * 16));
            EXPECT_EQ(last.u, static_cast<int>(row.tex.right * 16));
            EXPECT_EQ(last.v, static_cast<int>(row.tex.bottom * 16));
        } else {
            // S and T are fractions of the texture size. The bottom edge at texel 8 is 8 / 32 =
            // 0.25, and with Q at 1 no further scaling is needed.
            EXPECT_FLOAT_EQ(v[0].s, row.tex.left / 64.0f);
            EXPECT_FLOAT_EQ(last.t, row.tex.bottom / 32.0f);
            EXPECT_EQ(last.q, 1.0f);
        }
        // The trace has to follow the new vertices, since it would otherwise still describe the
        // area before it was moved or halved.
        EXPECT_EQ(r->vertexTrace.minPos[0], static_cast<float>(row.pos.left));
        EXPECT_EQ(r->vertexTrace.maxPos[1], static_cast<float>(row.pos.bottom));
        const std::int32_t* s = ctx.scissorRect;
        EXPECT_EQ((GSVector4i{s[0], s[1], s[2], s[3]}), row.sc);
    }
}

// The two calls differ in nothing but the base of the buffered next draw's texture. This draw's
// own texture lies at 0x800, away from the frame, so it cannot settle the direction of the halving
// by itself.
TEST_F(DrawRewrite, AShuffleWhoseNextDrawReadsTheFrameIsHalvedAcross) {
    GSTextureCache::Target rt;
    GIFRegTEX0 rtTex0;
    rtTex0.TBW = 2;
    rt.regTex0 = rtTex0;
    rt.validRect = {0, 0, 64, 64};
    rt.nativeSize = {128, 64};
    GIFRegTEX0 srcTex0;
    srcTex0.TBW = 2;
    GSTextureCache::Source src{srcTex0, GIFRegTEXA()};
    src.nativeSize = {128, 64};
    // The whole state is set up on each call because the first conversion leaves a rewritten
    // vertex list, trace and scissor behind.
    auto convert = [&](bool nextReadsFrame) {
        GSDrawContextRegs& ctx = *r->activeContext;
        // 0x200 is the frame's own address in blocks, page 0x10 times 32. Base 0 is not, and then
        // the 128 by 32 area is halved down to 128 by 16 instead of across to 64 by 32.
        ctx.TEX0.TBP0 = nextReadsFrame ? 0x200 : 0;
        ctx.TEX0.TBW = 1;
        ctx.TEX0.PSM = 0;
        r->curEnv.PRIM.TME = 1;
        r->curEnv.PRIM.FST = 1;
        r->drawFRAME.FBP = 0x10;
        r->drawFRAME.FBW = 2;
        r->drawFRAME.PSM = 0x02;
        r->drawTEX0.TBP0 = 0x800;
        r->drawTEX0.TBW = 2;
        r->drawTEX0.PSM = 0x02;
        r->drawTEX0.TW = 6;
        r->drawTEX0.TH = 5;
        r->shuffleKind = 2;
        scissor(0, 0, 128, 32);
        trace(0, 0, 128, 32, 0, 0, 128, 32);
        draw(6, {vtx(0, 0, 0, 0), vtx(0, 0, 0, 0)});
        r->ConvertTextureShuffle(&rt, &src);
        const GSKickVertex* v = r->curQueue->vertices;
        // Vertex 1 is the sprite's far corner, brought back from sixteenths to whole pixels and
        // texels.
        return GSVector4i{v[1].x / 16, v[1].y / 16, v[1].u / 16, v[1].v / 16};
    };
    // Right and bottom of the position and of the texture.
    EXPECT_EQ(convert(true), (GSVector4i{64, 32, 64, 32}));
    EXPECT_EQ(convert(false), (GSVector4i{128, 16, 128, 16}));
}

TEST_F(DrawRewrite, TheColourMaskOfAShuffleFirstMakesItOnePrimitive) {
    GSTextureCache::Target rt;
    rt.nativeSize = {64, 32};
    rt.validRect = {0, 0, 64, 32};
    GSTextureCache::Source src{GIFRegTEX0(), GIFRegTEXA()};
    r->curEnv.PRIM.TME = 1;
    r->curEnv.PRIM.FST = 1;
    r->drawFRAME.PSM = 0x02;
    r->drawFRAME.FBMSK = 0;
    r->shuffleKind = 8;
    // The mask expected below is the second hex digit, 0xA. Its top bit is the alpha channel,
    // which is why the target's alpha counts as known afterwards.
    r->shuffleChannels = 0x0A0;
    scissor(0, 0, 64, 32);
    trace(0, 0, 16, 8, 0, 0, 16, 8);
    // Two sprites go in and two indices must remain, which shows that SetupColourMask ran the
    // conversion itself; the test never calls it directly.
    draw(6, {vtx(0, 0, 0, 0), vtx(128, 64, 128, 64), vtx(128, 0, 128, 0), vtx(256, 64, 256, 64)});
    r->SetupColourMask(&rt, &src);
    EXPECT_EQ(r->curIndexList->count, 2u);
    EXPECT_EQ(r->setup.colormask, 0xA);
    EXPECT_EQ(r->setup.ps.Get(PixelField::SHUFFLE), 1u);
    EXPECT_TRUE(rt.lowAlphaKnown && rt.highAlphaKnown) << "the shuffle wrote the alpha";

    // Without a shuffle the frame format's channels decide.
    r->shuffleKind = 0;
    r->drawFRAME.PSM = 0;
    // Set FRAME mask bits block writes. The low byte is red in this format, so of the four
    // channels 0xF the lowest bit drops out and 0xE remains.
    r->drawFRAME.FBMSK = 0x000000FFu;
    // Cleared between the two halves so that the SHUFFLE field checked below cannot be left over
    // from the first call.
    GSHardwareDrawSetupClearDrawFields(r->setup);
    r->SetupColourMask(&rt, &src);
    EXPECT_EQ(r->setup.colormask, 0xE);
    EXPECT_EQ(r->setup.ps.Get(PixelField::SHUFFLE), 0u);
}

// Three reasons to do nothing are tried in turn: no shuffle, no target, no source. They share one
// draw, so a rewrite by any of the calls would show in the checks at the end.
TEST_F(DrawRewrite, NoShuffleOrNoSurfacesLeavesTheDraw) {
    draw(6, {vtx(0, 0, 0, 0), vtx(160, 160, 160, 160)});
    GSTextureCache::Target rt;
    GSTextureCache::Source src{GIFRegTEX0(), GIFRegTEXA()};
    r->shuffleKind = 0;
    r->ConvertTextureShuffle(&rt, &src);
    // The kind is switched back on so that the missing surface is the only thing left to stop the
    // next two calls.
    r->shuffleKind = 2;
    r->ConvertTextureShuffle(nullptr, &src);
    r->ConvertTextureShuffle(&rt, nullptr);
    EXPECT_EQ(r->curQueue->vertices[1].x, 160);
    EXPECT_EQ(r->curIndexList->count, 2u);
}

TEST_F(DrawRewrite, RoundedSpritesCoverWholeTexelsAtTheirEdgePixels) {
    // The expected values agree with reading U at the first and last whole pixel. For x 8 to 264
    // with u 0 to 512 there are two texels a pixel: pixel 16 reads (16 - 8) x 2 = 16, pixel 256
    // reads 496, and a whole texel more ends at 512. Mirrored, the first pixel reads 256 and
    // extends by 15 to 271, while the last one at 240 reads 16.
    const struct {
        const char* name;
        int x0, x1, u0, u1;
        // In the same units as the vertices. X from 0x1000 to 0x1100 with offset 0x1000 is the
        // same sprite as 0 to 256 without one, so both rows expect the same U.
        int ofx;
        int expect0, expect1;
    } rows[] = {
        {"16 pixels left to right", 0, 256, 0, 256, 0, 0, 256},
        {"16 pixels right to left in U", 0, 256, 256, 0, 0, 271, 16},
        {"half a pixel in, twice the texels", 8, 264, 0, 512, 0, 16, 512},
        {"an offset does not change the answer", 0x1000, 0x1100, 0, 256, 0x1000, 0, 256},
        {"no width: untouched", 64, 64, 5, 9, 0, 5, 9},
    };
    for (const auto& row : rows) {
        r->activeContext->XYOFFSET.OFX = static_cast<std::uint32_t>(row.ofx);
        r->activeContext->XYOFFSET.OFY = 0;
        // Y is zero at both corners, so V has no height to be rounded over. The row without width
        // tests the same case for U, where a slope over the width would divide by zero.
        draw(6, {vtx(row.x0, 0, row.u0, 0), vtx(row.x1, 0, row.u1, 0)});
        r->RoundSpriteTexCoords();
        EXPECT_EQ(r->curQueue->vertices[0].u, row.expect0) << row.name;
        EXPECT_EQ(r->curQueue->vertices[1].u, row.expect1) << row.name;
        // Y the same way.
        draw(6, {vtx(0, row.x0, 0, row.u0), vtx(0, row.x1, 0, row.u1)});
        // The offset moves from X to Y together with the coordinates. Both are written again at
        // the top of the loop, so the next row does not inherit this one.
        r->activeContext->XYOFFSET.OFY = static_cast<std::uint32_t>(row.ofx);
        r->activeContext->XYOFFSET.OFX = 0;
        r->RoundSpriteTexCoords();
        EXPECT_EQ(r->curQueue->vertices[0].v, row.expect0) << row.name;
        EXPECT_EQ(r->curQueue->vertices[1].v, row.expect1) << row.name;
    }
}

// ---- Primitive topology ----

struct TopologyRow {
    const char* name;
    // A primitive class, not a register value: 0 points, 1 lines, 2 triangles, 3 sprites. The test
    // maps it to a PRIM value before drawing.
    int prim;
    std::uint32_t features;
    bool aa1; // PRIM.AA1 with coverage alpha
    float upscale;
    bool overflow;
    // Expected.
    std::uint8_t topology;
    // Indices the device draw uses for one primitive after any expansion: 1 for a point, 2 for a
    // line, 3 for a triangle, 6 when one primitive becomes two triangles.
    std::uint32_t perPrimitive;
    GSHardwareExpand expand;
    bool pointSize;
    bool lineExpand;
    std::uint32_t vertexCount, indexCount;
    // Zero where the setup is expected not to write the constant at all.
    float cbPointSize; // x of cb_vs.point_size
};

// The same four vertices are drawn as each class under different device features, scales and
// antialiasing. Counts follow from expansion: 4 points become 4 x 6 = 24 indices, 2 lines or 2
// sprites become 12. Vertices stay at 4 when the vertex shader builds the corners, and grow to 2 x
// 4 = 8 when sprites are rewritten on the CPU.
TEST_F(DrawRewrite, TopologyFollowsThePrimitiveClassAndTheDevice) {
    using namespace GSHWFeature;
    // Scale factors of one pixel: 16 x (1/8, 1/4) = (2, 4).
    const GSRendererHW::ScaleFactors sf{0.125f, 0.25f};
    const auto E = [](GSHardwareExpand e) { return e; };
    const TopologyRow rows[] = {
        {"native points have a size", 0, kVsExpand, false, 1.0f, false, 0, 1,
         E(GSHardwareExpand::None), true, false, 4, 4, 1.0f},
        {"upscaled points with sized points", 0, kPointExpand, false, 2.0f, false, 0, 1,
         E(GSHardwareExpand::None), true, false, 4, 4, 2.0f},
        {"upscaled points expand in the vertex shader", 0, kVsExpand, false, 2.0f, false, 2, 6,
         E(GSHardwareExpand::Point), false, false, 4, 24, 2.0f},
        {"upscaled points on a plain device", 0, 0, false, 2.0f, false, 0, 1,
         E(GSHardwareExpand::None), false, false, 4, 4, 0.0f},
        {"native lines", 1, kVsExpand, false, 1.0f, false, 1, 2, E(GSHardwareExpand::None), false,
         false, 4, 4, 0.0f},
        {"upscaled lines with wide lines only", 1, kLineExpand, false, 2.0f, false, 1, 2,
         E(GSHardwareExpand::None), false, true, 4, 4, 0.0f},
        {"upscaled lines expand in the vertex shader before wide lines", 1, kLineExpand | kVsExpand,
         false, 2.0f, false, 2, 6, E(GSHardwareExpand::Line), false, false, 4, 12, 2.0f},
        {"upscaled lines expand in the vertex shader", 1, kVsExpand, false, 2.0f, false, 2, 6,
         E(GSHardwareExpand::Line), false, false, 4, 12, 2.0f},
        {"antialiased lines", 1, 0, true, 1.0f, false, 2, 6, E(GSHardwareExpand::LineAA1), false,
         false, 4, 12, 2.0f},
        {"antialiased triangles", 2, 0, true, 1.0f, false, 2, 3, E(GSHardwareExpand::TriangleAA1),
         false, false, 4, 4, 2.0f},
        {"sprites expand in the vertex shader", 3, kVsExpand, false, 1.0f, false, 2, 6,
         E(GSHardwareExpand::Sprite), false, false, 4, 12, 0.0f},
        {"sprites without vs_expand become triangles here", 3, 0, false, 1.0f, false, 2, 6,
         E(GSHardwareExpand::None), false, false, 8, 12, 0.0f},
        {"sprites with overflowed coordinates too", 3, kVsExpand, false, 1.0f, true, 2, 6,
         E(GSHardwareExpand::None), false, false, 8, 12, 0.0f},
    };
    // PRIM register values for the four classes in order: point, line, triangle and sprite.
    const int primOf[] = {0, 1, 3, 6};
    for (const TopologyRow& row : rows) {
        SCOPED_TRACE(row.name);
        GSHardwareDrawSetupClearDrawFields(r->setup);
        // Cleared separately because rows that expect a point size of 0 would otherwise see the
        // constant left by the row before.
        r->setup.cb_vs = {};
        device_->SetFeatures(row.features);
        r->coverageAlpha = row.aa1;
        r->vertexTrace.overflowReported = row.overflow;
        // Drawn again for each row, since a row that rewrites sprites or widens indices leaves a
        // changed vertex or index list.
        draw(primOf[row.prim],
             {vtx(0, 0, 0, 0), vtx(16, 16, 0, 0), vtx(32, 0, 0, 0), vtx(48, 16, 0, 0)});
        r->curEnv.PRIM.AA1 = row.aa1 ? 1 : 0;
        r->SetupPrimitiveTopology(row.upscale, sf, false, false);
        const GSHardwareDrawSetup& s = r->setup;
        EXPECT_EQ(s.topology, row.topology);
        EXPECT_EQ(s.primitive_index_count, row.perPrimitive);
        EXPECT_EQ(s.vs.expand(), static_cast<unsigned>(row.expand));
        EXPECT_EQ(s.vs.point_size() != 0, row.pointSize);
        EXPECT_EQ(s.line_expand, row.lineExpand);
        EXPECT_EQ(s.vertex_count, row.vertexCount);
        EXPECT_EQ(s.index_count, row.indexCount);
        // The setup borrows the queue's own buffer instead of holding a copy, also in the rows
        // where sprites were rewritten to eight vertices. The queue therefore has to stay
        // untouched until the setup has been used.
        EXPECT_EQ(s.vertices, r->curQueue->vertices);
        EXPECT_EQ(s.cb_vs.point_size[0], row.cbPointSize);
    }
}

TEST_F(DrawRewrite, AntialiasedLinesWidenTheirIndicesAndScaleTheirCoverage) {
    const struct {
        float upscale, width, coverage;
    } rows[] = {{1.0f, 1.0f, 1.0f}, {2.0f, 1.0f, 1.0f}, {4.0f, 0.75f, 1.5f}};
    r->coverageAlpha = true;
    for (const auto& row : rows) {
        // Vertex 1 ends the first line and starts the second. A line's first end uses corners 0
        // and 1 and its second end corners 2 and 3, so vertex 1 appears as 4 x 1 + 2 = 6 and 7 in
        // the first line, and as 4 and 5 in the second.
        draw(1, {vtx(0, 0, 0, 0), vtx(16, 16, 0, 0), vtx(32, 0, 0, 0)}, {0, 1, 1, 2});
        r->curEnv.PRIM.AA1 = 1;
        r->SetupPrimitiveTopology(row.upscale, {1.0f, 1.0f}, false, false);
        EXPECT_EQ(r->setup.cb_vs.line_aa1_width, row.width) << row.upscale;
        EXPECT_EQ(r->setup.cb_ps.LineCovScale, row.coverage) << row.upscale;
        EXPECT_EQ(indices(), (std::vector<std::uint16_t>{0, 1, 6, 1, 6, 7, 4, 5, 10, 5, 10, 11}));
        EXPECT_EQ(r->setup.index_count, 12u);
    }
    // Without a colour write there is no coverage to draw.
    GSHardwareDrawSetupClearDrawFields(r->setup);
    draw(1, {vtx(0, 0, 0, 0), vtx(16, 16, 0, 0)});
    // The last argument says that no colour is written. AA1 and coverage alpha are still on from
    // the loop, so it alone turns the expansion off and leaves a plain line list.
    r->SetupPrimitiveTopology(1.0f, {1.0f, 1.0f}, false, true);
    EXPECT_EQ(r->setup.vs.expand(), 0u);
    EXPECT_EQ(r->setup.topology, 1u);
}

// A widened index is 4 x vertex + corner in 16 bits: a line draw past
// 16384 vertices keeps plain lines rather than wrap onto other vertices.
TEST_F(DrawRewrite, LinesPastWhatWidenedIndicesHoldStayLines) {
    using namespace GSHWFeature;
    // 0x4000 vertices are the most that fit: 4 x 16383 + 3 = 65535. The next even count is 0x4002,
    // whose last corner would be 4 x 16385 + 3 = 65543 and would wrap to 7 in 16 bits.
    for (const std::uint32_t count : {0x4000u, 0x4002u}) {
        for (const bool aa1 : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (aa1 ? " antialiased" : " upscaled"));
            GSHardwareDrawSetupClearDrawFields(r->setup);
            r->setup.cb_vs = {};
            device_->SetFeatures(kVsExpand);
            r->coverageAlpha = aa1;
            std::vector<GSKickVertex> v;
            for (std::uint32_t i = 0; i < count; ++i) {
                // Laid out 64 to a row so that the positions fit the 16-bit coordinates; Y reaches
                // 256 x 16 = 4096 at most.
                const int x = static_cast<int>(i % 64) * 16, y = static_cast<int>(i / 64) * 16;
                v.push_back(vtx(x, y, 0, 0));
            }
            // Widening turns each pair of vertices into six indices, three times the count. The
            // room has to be made before draw, which copies the list without checking the
            // capacity.
            while (r->vertexCapacity < 3 * count) {
                r->GrowVertexBuffer();
            }
            draw(1, v);
            r->curEnv.PRIM.AA1 = aa1 ? 1 : 0;
            r->SetupPrimitiveTopology(aa1 ? 1.0f : 2.0f, {0.125f, 0.25f}, false, false);
            const bool fits = count <= 0x4000;
            const GSHardwareExpand want = !fits ? GSHardwareExpand::None
                                          : aa1 ? GSHardwareExpand::LineAA1
                                                : GSHardwareExpand::Line;
            EXPECT_EQ(r->setup.vs.expand(), static_cast<unsigned>(want));
            EXPECT_EQ(r->setup.topology, fits ? 2u : 1u);
            EXPECT_EQ(r->setup.index_count, fits ? 3 * count : count);
            // The highest index shows whether anything wrapped: 65535 for the widened list of
            // 16384 vertices, and 16385 for the plain list of 16386.
            std::uint32_t highest = 0;
            for (std::uint16_t i : indices()) {
                highest = std::max<std::uint32_t>(highest, i);
            }
            EXPECT_EQ(highest, fits ? 4 * count - 1 : count - 1);
        }
    }
}

// Scaling S, T and Q of a vertex by the same factor leaves S/Q and T/Q alone, so the texture does
// not move. With the first Q of 4, vertex b goes from 6, 2, 2 to 1.5, 0.5, 0.5 and still reads
// texel fractions 3 and 1.
TEST_F(DrawRewrite, OverflowedTrianglesAreScaledByTheFirstQ) {
    GSKickVertex a = vtx(0, 0, 0, 0), b = vtx(16, 0, 0, 0), c = vtx(0, 16, 0, 0);
    a.s = 4.0f;
    a.t = 8.0f;
    a.q = 4.0f;
    b.s = 6.0f;
    b.t = 2.0f;
    b.q = 2.0f;
    c.s = 1.0f;
    c.t = 1.0f;
    c.q = 8.0f;
    c.r = 9;
    draw(3, {a, b, c});
    r->vertexTrace.overflowReported = true;
    r->vertexTrace.equal = 1u << 21;
    r->SetupPrimitiveTopology(1.0f, {1.0f, 1.0f}, false, false);
    const GSKickVertex* v = r->curQueue->vertices;
    EXPECT_EQ(v[0].q, 1.0f);
    // The originals are needed for comparison because the queue's copies have been overwritten by
    // now.
    const GSKickVertex before[] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(v[i].s / v[i].q, before[i].s / before[i].q);
        EXPECT_FLOAT_EQ(v[i].t / v[i].q, before[i].t / before[i].q);
    }
    // Colour is not part of the scaling and has to come through unchanged.
    EXPECT_EQ(v[2].r, 9);
    // No equal texture coordinate: left alone.
    draw(3, {a, b, c});
    r->vertexTrace.equal = 0;
    r->SetupPrimitiveTopology(1.0f, {1.0f, 1.0f}, false, false);
    EXPECT_EQ(r->curQueue->vertices[0].q, 4.0f);
}

// ---- Flat shading ----

TEST_F(DrawRewrite, FlatShadingDeIndexesOnlyWhenAPrimitiveChangesColour) {
    // Two triangles that share vertices 1 and 2. When their final vertices differ in colour, a
    // shared vertex would need two colours at once, which is why the list has to be taken apart.
    const std::vector<std::uint16_t> shared = {0, 1, 2, 2, 1, 3};
    // Every vertex alike: nothing changes.
    draw(3, {vtx(0, 0, 0, 0, 5), vtx(16, 0, 0, 0, 5), vtx(0, 16, 0, 0, 5), vtx(16, 16, 0, 0, 5)},
         shared);
    r->ApplyFlatShadingColour();
    EXPECT_EQ(indices(), shared);
    EXPECT_EQ(r->curQueue->tail, 4u);

    // One vertex differs: every index gets its own vertex with its
    // primitive's last colour.
    const std::vector<GSKickVertex> list = {vtx(0, 0, 0, 0, 1), vtx(16, 0, 0, 0, 2),
                                            vtx(0, 16, 0, 0, 3), vtx(16, 16, 0, 0, 4)};
    draw(3, list, shared);
    r->ApplyFlatShadingColour();
    // Six indices become six vertices, numbered straight through, where four shared ones were
    // enough before.
    ASSERT_EQ(r->curQueue->tail, 6u);
    EXPECT_EQ(indices(), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5}));
    const GSKickVertex* v = r->curQueue->vertices;
    for (int j = 0; j < 6; ++j) {
        const GSKickVertex& from = list[shared[j]];
        EXPECT_EQ(v[j].x, from.x) << j;
        EXPECT_EQ(v[j].y, from.y) << j;
        // Positions 2 and 5 are the last index of each triangle. The first triangle turns red 3
        // from vertex 2, the second red 4 from vertex 3.
        EXPECT_EQ(v[j].r, list[shared[j < 3 ? 2 : 5]].r) << j;
    }

    // Lines take the second vertex's colour.
    draw(1, {vtx(0, 0, 0, 0, 1), vtx(16, 0, 0, 0, 2)});
    r->ApplyFlatShadingColour();
    EXPECT_EQ(r->curQueue->vertices[0].r, 2);

    // Interpolated colour, sprites, or a device that takes the last vertex
    // already: untouched.
    const auto untouched = [&](int prim, std::uint32_t features, bool iip) {
        draw(prim, {vtx(0, 0, 0, 0, 1), vtx(16, 0, 0, 0, 2), vtx(0, 16, 0, 0, 3)});
        device_->SetFeatures(features);
        // The interpolation bit is written straight into the vertex shader key, because no setup
        // step runs here that would fill it in.
        r->setup.vs.key = GSBitsSet<std::uint8_t>(r->setup.vs.key, 2, 1, iip ? 1 : 0);
        r->ApplyFlatShadingColour();
        return r->curQueue->vertices[0].r == 1;
    };
    EXPECT_TRUE(untouched(3, 0, true));
    EXPECT_TRUE(untouched(6, 0, false));
    EXPECT_TRUE(untouched(3, GSHWFeature::kProvokingVertexLast, false));
    // With coverage alpha on, a device that already takes the last vertex is no longer reason
    // enough to skip the rewrite. The call below is otherwise the same as the one above.
    r->coverageAlpha = true;
    EXPECT_FALSE(untouched(3, GSHWFeature::kProvokingVertexLast, false));
}

// ---- Sprite merges and strips ----

TEST_F(DrawRewrite, PostProcessingGridsMergeIntoFewerSprites) {
    // The merge needs both this option and a scale above 1; the last part of the test sets the
    // scale back to 1 and expects no merge.
    GSConfig.UserHacks_MergePPSprite = true;
    GSConfig.upscaleMultiplier = 2.0f;
    GIFRegTEX0 t0;
    t0.PSM = 0;
    GSTextureCache::Source src(t0, GIFRegTEXA());
    src.targetDerived = true;
    r->curEnv.PRIM.FST = 1;
    r->vertexTrace.equal = 0xFFFFu | (1u << 18) | (1u << 19);
    // Takes pixels and gives the texture the same coordinates as the position, one texel a pixel,
    // so the merged sprite's U and V can be checked against its edges.
    auto spr = [&](int x0, int y0, int x1, int y1) {
        return std::vector<GSKickVertex>{vtx(x0 * 16, y0 * 16, x0 * 16, y0 * 16),
                                         vtx(x1 * 16, y1 * 16, x1 * 16, y1 * 16)};
    };
    // Strings the sprites together into one draw. It leaves the trace alone, so each case below
    // sets a trace that fits its own grid before merging.
    auto grid = [&](const std::vector<std::vector<GSKickVertex>>& sprites) {
        std::vector<GSKickVertex> all;
        for (const auto& sp : sprites) {
            all.insert(all.end(), sp.begin(), sp.end());
        }
        draw(6, all);
    };
    // A 2 x 2 grid of equal sprites: one sprite over the trace.
    grid({spr(0, 0, 32, 16), spr(32, 0, 64, 16), spr(0, 16, 32, 32), spr(32, 16, 64, 32)});
    trace(0, 0, 64, 32, 0, 0, 64, 32);
    r->MergePostProcessingSprites(&src);
    ASSERT_EQ(r->curIndexList->count, 2u);
    // Used again for the next grid as well. That works while draw refills the same buffer in
    // place; growing the buffer in between would make the pointer stale.
    const GSKickVertex* v = r->curQueue->vertices;
    EXPECT_EQ(v[0].x, 0);
    EXPECT_EQ(v[1].x, 64 * 16);
    EXPECT_EQ(v[1].y, 32 * 16);
    EXPECT_EQ(v[1].u, 64 * 16);
    EXPECT_EQ(v[1].v, 32 * 16);

    // Columns of different widths, one row: a sprite a column, full height.
    grid({spr(0, 0, 16, 32), spr(16, 0, 48, 32)});
    trace(0, 0, 48, 32, 0, 0, 48, 32);
    r->MergePostProcessingSprites(&src);
    ASSERT_EQ(r->curIndexList->count, 4u);
    EXPECT_EQ(v[0].x, 0);
    EXPECT_EQ(v[1].x, 16 * 16);
    EXPECT_EQ(v[2].x, 16 * 16);
    EXPECT_EQ(v[3].x, 48 * 16);
    EXPECT_EQ(v[3].y, 32 * 16);

    // Not for a source from local memory, nor at native scale.
    grid({spr(0, 0, 32, 16), spr(32, 0, 64, 16)});
    trace(0, 0, 64, 16, 0, 0, 64, 16);
    src.targetDerived = false;
    r->MergePostProcessingSprites(&src);
    EXPECT_EQ(r->curIndexList->count, 4u);
    src.targetDerived = true;
    GSConfig.upscaleMultiplier = 1.0f;
    r->MergePostProcessingSprites(&src);
    EXPECT_EQ(r->curIndexList->count, 4u);
}

// The strips are measured against the draw rectangle. In 1/16 units 64 by 32 pixels are 1024 by
// 512, so a row has to reach 1024 across and a column 512 down.
TEST_F(DrawRewrite, ScreenStripsAreRowsOrColumnsThatFollowOnInTexture) {
    r->drawRect[2] = 64;
    r->drawRect[3] = 32;
    const auto sprites = [&](const std::vector<std::array<int, 8>>& list) {
        std::vector<GSKickVertex> all;
        for (const auto& s : list) {
            all.push_back(vtx(s[0], s[1], s[2], s[3]));
            all.push_back(vtx(s[4], s[5], s[6], s[7]));
        }
        draw(6, all);
        return r->SpritesFormScreenStrips();
    };
    // x, y, u, v of both corners in 1/16.
    EXPECT_TRUE(sprites({{0, 0, 0, 0, 1024, 256, 1024, 256}})) << "one sprite";
    EXPECT_TRUE(
        sprites({{0, 0, 0, 0, 1024, 256, 1024, 256}, {0, 264, 0, 264, 1024, 512, 1024, 520}}))
        << "rows a screen wide, the next row starting 8/16 below the last texel row";
    EXPECT_FALSE(
        sprites({{0, 0, 0, 0, 1024, 256, 1024, 256}, {0, 256, 0, 256, 1024, 512, 1024, 512}}))
        << "a row that starts exactly where the last ended";
    // The second column starts at 264, half a pixel past the first one's end at 256, in position
    // and texture alike: the same step the rows need.
    EXPECT_TRUE(sprites({{0, 0, 0, 0, 256, 512, 256, 512}, {264, 0, 264, 0, 512, 512, 512, 512}}))
        << "columns a screen high";
    // The sprites are 256 wide and 100 high, short of both 1024 and 512. The half-pixel step
    // between them is right, so it is the size that decides.
    EXPECT_FALSE(sprites({{0, 0, 0, 0, 256, 100, 256, 100}, {264, 0, 264, 0, 512, 100, 512, 100}}))
        << "neither a row nor a column";
    draw(4, {vtx(0, 0, 0, 0), vtx(16, 0, 0, 0), vtx(0, 16, 0, 0)});
    EXPECT_FALSE(r->SpritesFormScreenStrips()) << "triangles";
}

// ---- Half-pixel texture offset ----

TEST_F(DrawRewrite, HalfPixelOffsetsFollowTheOptionAndTheFirstTexel) {
    GSConfig.upscaleMultiplier = 2.0f;
    GSTextureCache::Target t;
    t.upscale = 2.0f;
    const struct {
        const char* name;
        std::uint8_t option;
        bool linear;
        int u0;
        // Left edge of the trace in pixels. It changes the answer for a first U that does not
        // match the filter: bilinear with U 8 gives 8 when the draw starts at -0.5 and nothing
        // when it starts at 0.
        float minX;
        float expect;
    } rows[] = {
        {"option 2, point sampling, u0 8", 2, false, 8, 0.0f, 4.0f},
        {"option 3, point sampling, u0 8", 3, false, 8, 0.0f, 8.0f},
        {"option 2, bilinear, u0 16", 2, true, 16, 0.0f, 8.0f},
        {"option 3, bilinear, u0 16", 3, true, 16, 0.0f, 16.0f},
        {"option 2, other u0, draw at -0.5", 2, true, 8, -0.5f, 8.0f},
        {"option 2, other u0", 2, true, 8, 0.0f, 0.0f},
        {"option 1", 1, false, 8, 0.0f, 0.0f},
    };
    r->curEnv.PRIM.FST = 1;
    for (const auto& row : rows) {
        GSConfig.halfPixelOffset = row.option;
        r->vertexTrace.filter = row.linear ? 4 : 0;
        r->vertexTrace.minPos[0] = row.minX;
        // The first vertex has V 0 in all rows, yet the same offset is expected on both axes, so
        // the start in U decides for V too.
        draw(6, {vtx(0, 0, row.u0, 0), vtx(16, 16, 32, 32)});
        EXPECT_EQ(r->HalfPixelTextureOffset(&t), (GSVector4{row.expect, row.expect, 0, 0}))
            << row.name;
    }
    // Back to the settings of the first row, which gave an offset of 4. The zeros that follow
    // therefore come from the shuffle and from the unscaled target.
    GSConfig.halfPixelOffset = 2;
    draw(6, {vtx(0, 0, 8, 0), vtx(16, 16, 32, 32)});
    r->vertexTrace.filter = 0;
    r->shuffleKind = 2;
    EXPECT_EQ(r->HalfPixelTextureOffset(&t), GSVector4{}) << "texture shuffle";
    r->shuffleKind = 0;
    t.upscale = 1.0f;
    EXPECT_EQ(r->HalfPixelTextureOffset(&t), GSVector4{}) << "unscaled target";
    t.upscale = 2.0f;
    // S and T with a constant Q: half a texel of Q.
    r->curEnv.PRIM.FST = 0;
    r->drawTEX0.TW = 8;
    r->drawTEX0.TH = 7;
    // Half a texel times Q 2 is one texel's fraction: 0.5 x 2 / 2^8 = 1/256 across and 0.5 x 2 /
    // 2^7 = 1/128 down.
    r->curQueue->vertices[0].q = 2.0f;
    // This bit says that Q is the same at each vertex. One offset added to S and T is a fixed
    // distance in texels only then, so without the bit the answer is zero.
    r->vertexTrace.equal = 1u << 22;
    EXPECT_EQ(r->HalfPixelTextureOffset(&t), (GSVector4{1.0f / 256, 1.0f / 128, 0, 0}));
    r->vertexTrace.equal = 0;
    EXPECT_EQ(r->HalfPixelTextureOffset(&t), GSVector4{});
}

// ---- Page sequences, split draws and collected clears ----

TEST_F(DrawRewrite, ScalingPassesNeedTheOptionAndASource) {
    r->curEnv.PRIM.PRIM = 6;
    r->curEnv.PRIM.TME = 1;
    r->drawTEX0.TW = 8;
    r->drawTEX0.TH = 8;
    trace(0, 0, 64, 64, 0, 0, 128, 128);
    GSConfig.nativeScaling = 0;
    EXPECT_EQ(r->ClassifyScalingDraw(nullptr, true), 0) << "option off";
    GSConfig.nativeScaling = 1;
    EXPECT_EQ(r->ClassifyScalingDraw(nullptr, true), -1) << "no source";
    // There is still no source here, but the answer is 0 and not -1: an empty draw is ruled out
    // before the source matters.
    trace(0, 0, 0, 64, 0, 0, 128, 128);
    EXPECT_EQ(r->ClassifyScalingDraw(nullptr, true), 0) << "no width";

    // A half-size copy of a target, bilinear: a downscale pass.
    GSTextureCache::Target origin;
    GIFRegTEX0 t0;
    t0.TBP0 = 0x1000;
    t0.TBW = 4;
    t0.PSM = 0;
    GSTextureCache::Source src{t0, GIFRegTEXA()};
    src.targetDerived = true;
    src.originTarget = &origin;
    src.originValidRect = {0, 0, 128, 128};
    r->drawTEX0.TBP0 = 0x1000;
    r->drawTEX0.TBW = 4;
    r->drawFRAME.FBP = 0x10;
    r->drawFRAME.FBW = 2;
    r->activeContext->TEX1.MMAG = 1;
    r->activeContext->FRAME.FBMSK = 0;
    r->activeContext->FRAME.PSM = 0;
    r->drawFRAME.FBMSK = 0;
    // The sprite covers 1024 / 16 = 64 pixels and reads 2048 / 16 = 128 texels, in agreement with
    // the trace set next.
    draw(6, {vtx(0, 0, 0, 0), vtx(1024, 1024, 2048, 2048)});
    trace(0, 0, 64, 64, 0, 0, 128, 128);
    r->curEnv.PRIM.ABE = 1;
    // C 2 selects the fixed factor. With A, B and D at 0 the blend is (Cs - Cs) x FIX + Cs, which
    // is the source colour whatever the factor, so the draw replaces although blending is on.
    r->activeContext->ALPHA.C = 2;
    r->activeContext->ALPHA.FIX = 255;
    EXPECT_EQ(r->ClassifyScalingDraw(&src, true), 1) << "a downscale that replaces the colour";
    // Eight pages against the texture's four. The next line puts the old width back, so one
    // condition at a time is tested.
    r->drawFRAME.FBW = 8;
    EXPECT_EQ(r->ClassifyScalingDraw(&src, true), 0) << "a frame wider than the texture";
    r->drawFRAME.FBW = 2;
    // Four times the texture's size, blended: an upscale pass.
    r->drawFRAME.FBW = 4;
    // Now the blend is (Cs - Cd) x FIX + Cd, which mixes with what is already in the frame.
    r->activeContext->ALPHA.A = 0;
    r->activeContext->ALPHA.B = 1;
    r->activeContext->ALPHA.D = 1;
    // 64 pixels read 16 texels, four times the size along each axis.
    trace(0, 0, 64, 64, 0, 0, 16, 16);
    EXPECT_EQ(r->ClassifyScalingDraw(&src, true), 2);
    EXPECT_EQ(r->ClassifyScalingDraw(&src, false), 0) << "overlapping and no strip";
    r->activeContext->TEX1.MMAG = 0;
    EXPECT_EQ(r->ClassifyScalingDraw(&src, true), 0) << "point sampled";
}

TEST_F(DrawRewrite, PageCountRectanglesAndCollectedClears) {
    // A page of this format is 64 by 32 pixels. Forty pages in rows of ten make four rows, so the
    // area is 10 x 64 = 640 by 4 x 32 = 128.
    EXPECT_EQ(GSRendererHW::PageCountRect(10, 0, 40), (GSVector4i{0, 0, 640, 128}));
    GIFRegFRAME fr;
    fr.FBP = 0x20;
    fr.FBW = 10;
    fr.PSM = 0;
    GIFRegZBUF zb;
    zb.ZBP = 0x80;
    zb.PSM = 0x31;
    // Set by position: frame register, depth register, page count, colour.
    r->collectedClear = {fr.U64, zb.U64, 40, 0x11223344u};
    // The clear reuses the draw in the queue and stretches it, so a two-corner sprite has to be
    // there. Its far corner goes from pixel 1 to pixel 640.
    draw(6, {vtx(0, 0, 0, 0), vtx(16, 16, 0, 0)});
    r->ExecuteCollectedClear();
    EXPECT_EQ(r->drawFRAME.FBP, 0x20u);
    EXPECT_EQ(r->drawFRAME.FBW, 10u);
    EXPECT_EQ(r->drawZBUF.ZBP, 0x80u);
    EXPECT_EQ(r->drawZBUF.PSM, 0x31u);
    EXPECT_EQ((GSVector4i{r->drawRect[0], r->drawRect[1], r->drawRect[2], r->drawRect[3]}),
              (GSVector4i{0, 0, 640, 128}));
    EXPECT_EQ(r->curQueue->vertices[1].x, 640 * 16);
    // The record is emptied once it has been carried out, so the same clear does not run a second
    // time.
    EXPECT_EQ(r->collectedClear.pages, 0u);
    EXPECT_EQ(r->collectedClear.frame, 0u);
}

TEST_F(DrawRewrite, ATallOnePageWideClearIsCollected) {
    // 35 pages of a one-page-wide PSMCT32 buffer; the buffered next draw
    // starts at page 35.
    r->drawFRAME.FBP = 0;
    r->drawFRAME.FBW = 1;
    r->drawFRAME.PSM = 0;
    r->drawZBUF.ZMSK = 1;
    GSDrawContextRegs& ctx = *r->activeContext;
    // The page right after this clear: 1120 lines / 32 lines a page = 35 pages from base 0.
    ctx.FRAME.FBP = 35;
    ctx.FRAME.FBW = 1;
    // Marks the context as changed, which is how the renderer knows that another draw is buffered.
    // With no dirty bits the last refusal below applies.
    r->dirtyRegs = GSDirtyFRAME;
    r->overlapKind = 3;
    r->vertexTrace.equal = 0xFFFFu;
    draw(6, {vtx(0, 0, 0, 0, 0x40), vtx(64 * 16, 1120 * 16, 0, 0, 0x40)});
    const std::int32_t rect[4] = {0, 0, 64, 1120};
    std::copy(rect, rect + 4, r->drawRect);
    ASSERT_TRUE(r->StartCollectedClear());
    EXPECT_EQ(r->collectedClear.pages, 35u);
    EXPECT_EQ(r->collectedClear.frame, r->drawFRAME.U64);
    EXPECT_EQ(r->collectedClear.colour & 0xFF, 0x40u);

    // Emptied before the refusals, so that the zero page count at the end proves that none of them
    // recorded anything.
    r->collectedClear = {};
    r->drawRect[3] = 1000;
    EXPECT_FALSE(r->StartCollectedClear()) << "not tall enough";
    // Each refusal first puts back what the one before it changed, so one condition fails at a
    // time.
    r->drawRect[3] = 1120;
    r->overlapKind = 1;
    EXPECT_FALSE(r->StartCollectedClear()) << "overlapping";
    r->overlapKind = 3;
    r->dirtyRegs = 0;
    EXPECT_FALSE(r->StartCollectedClear()) << "no draw buffered after it";
    EXPECT_EQ(r->collectedClear.pages, 0u);
}

// The guess is written into the argument only on success. The failing calls compare the whole
// register with a saved copy to show that nothing was half changed.
TEST_F(DrawRewrite, ClearWidthsAreGuessedFromTheContextOrNotAtAll) {
    GSDrawContextRegs& c = r->curEnv.CTXT[0];
    c.TEX0.TBP0 = 0x3000;
    GIFRegFRAME fr;
    fr.FBP = 0x40;
    fr.FBW = 1;
    fr.PSM = 0;
    c.FRAME.FBW = 1;
    GIFRegFRAME before = fr;
    EXPECT_FALSE(r->GuessClearFrameWidth(fr, true)) << "every guess below 2";
    EXPECT_EQ(fr.U64, before.U64);

    // A context frame at the same base is the best evidence, so both its width and its format are
    // taken over.
    c.FRAME.FBP = 0x40;
    c.FRAME.FBW = 10;
    c.FRAME.PSM = 2;
    EXPECT_TRUE(r->GuessClearFrameWidth(fr, true));
    EXPECT_EQ(fr.FBW, 10u);
    EXPECT_EQ(fr.PSM, 2u);

    fr = before;
    c.FRAME.FBP = 0x10;
    c.FRAME.FBW = 8;
    // Now the context's depth buffer has the clear's base. The width of 8 still comes from the
    // context's frame, but not its format: that is still 2, while the result stays 0.
    c.ZBUF.ZBP = 0x40;
    EXPECT_TRUE(r->GuessClearFrameWidth(fr, false)) << "the depth buffer at the base";
    EXPECT_EQ(fr.FBW, 8u);
    EXPECT_EQ(fr.PSM, 0u);

    // Nothing known and no picture on the display to size it by.
    fr = before;
    c.FRAME.FBW = 1;
    c.ZBUF.ZBP = 0;
    // Forty pages to be fitted to a picture, but a fresh display has height 0, so no width can be
    // worked out from them.
    r->collectedClear.pages = 40;
    r->display = GSDisplayCircuits();
    ASSERT_EQ(r->display.Resolution(-1).y, 0);
    EXPECT_FALSE(r->GuessClearFrameWidth(fr, false));
    EXPECT_EQ(fr.U64, before.U64);
}

// Four 32 by 16 sprites tile one 64 by 32 page and become one sprite. This is allowed only if each
// reads as much texture as it covers and Z is the same throughout.
TEST_F(DrawRewrite, HalfPageSpritesBecomeOneSprite) {
    r->drawFRAME.PSM = 0; // 64 x 32 pages
    r->curEnv.PRIM.FST = 1;
    r->vertexTrace.equal = 1u << 18;
    scissor(0, 0, 64, 32);
    const std::int32_t rect[4] = {0, 0, 64, 32};
    std::copy(rect, rect + 4, r->drawRect);
    // Position and texture start at the same point. du is the number of texels read across the 32
    // pixels, so 32 is a plain copy and anything else is a stretch.
    auto quarter = [&](int x, int y, int du) {
        return std::vector<GSKickVertex>{
            vtx(x * 16, y * 16, x * 16, y * 16),
            vtx((x + 32) * 16, (y + 16) * 16, (x + du) * 16, (y + 16) * 16)};
    };
    auto grid = [&](int du) {
        std::vector<GSKickVertex> all;
        for (const auto& q :
             {quarter(0, 0, 32), quarter(32, 0, 32), quarter(0, 16, 32), quarter(32, 16, du)}) {
            all.insert(all.end(), q.begin(), q.end());
        }
        draw(6, all);
    };
    grid(32);
    trace(0, 0, 64, 32, 0, 0, 64, 32);
    r->MergeHalfPageSprites();
    EXPECT_EQ(r->curIndexList->count, 2u);
    EXPECT_EQ(r->curQueue->vertices[1].x, 64 * 16);
    EXPECT_EQ(r->curQueue->vertices[1].v, 32 * 16);
    // The last quarter now reads 16 texels over 32 pixels. One merged sprite could not reproduce
    // that, so all eight indices stay.
    grid(16);
    r->MergeHalfPageSprites();
    EXPECT_EQ(r->curIndexList->count, 8u) << "one sprite reads a quarter page";
    grid(32);
    r->vertexTrace.equal = 0;
    r->MergeHalfPageSprites();
    EXPECT_EQ(r->curIndexList->count, 8u) << "Z not constant";
}

// A sequence is recognised by comparing this draw with the buffered next one: frame and texture
// must both move on by one page, 0x10 to 0x11 in pages and 0x1000 to 0x1020 in blocks.
TEST_F(DrawRewrite, APageByPageDrawJoinsASplitSequence) {
    GSDrawContextRegs& ctx = *r->activeContext;
    r->drawFRAME.FBP = 0x10;
    r->drawFRAME.FBW = 1;
    r->drawFRAME.PSM = 0;
    r->drawTEX0.TBP0 = 0x1000;
    // Copied first, so that the next draw's frame differs from this one in nothing but the base.
    ctx.FRAME = r->drawFRAME;
    ctx.FRAME.FBP = 0x11;   // the next draw writes the next page
    ctx.TEX0.TBP0 = 0x1020; // and reads the next page
    r->dirtyRegs = GSDirtyFRAME;
    scissor(0, 0, 64, 32);
    draw(6, {vtx(0, 0, 0, 0), vtx(64 * 16, 32 * 16, 64 * 16, 32 * 16)});
    trace(0, 0, 64, 32, 0, 0, 64, 32);
    GIFRegTEX0 tgt;
    tgt.TBP0 = 0;
    tgt.TBW = 1;
    tgt.PSM = 0;
    const GSVector4i tgtRect{0, 0, 64, 64};

    r->dirtyRegs = 0;
    EXPECT_FALSE(r->ExtendsPageSequence(tgt, tgtRect)) << "nothing buffered after it";
    r->dirtyRegs = GSDirtyFRAME;
    // The kick vertex belongs to the draw being buffered. Its U has to match where this draw
    // starts, which is 0.
    r->kickVertex.u = 5;
    EXPECT_FALSE(r->ExtendsPageSequence(tgt, tgtRect)) << "the next draw moved its UV";
    r->kickVertex.u = 0;
    // 0x40 blocks are two pages on from 0x1000, while the frame still moves by one.
    ctx.TEX0.TBP0 = 0x1040;
    EXPECT_FALSE(r->ExtendsPageSequence(tgt, tgtRect)) << "the next draw skips a page";
    ctx.TEX0.TBP0 = 0x1020;

    ASSERT_TRUE(r->ExtendsPageSequence(tgt, tgtRect));
    EXPECT_EQ(r->splitPages, 1u);
    EXPECT_EQ(r->splitRows, 1u);
    EXPECT_EQ(r->splitFrameStart, 0x10u);
    EXPECT_EQ(r->splitTextureStart, 0x1000u);
    EXPECT_EQ(r->splitWidth, 1u);

    // The split step draws the rows so far from the sequence's start.
    r->drawTEX0.TBP0 = 0x1020;
    r->drawFRAME.FBP = 0x11;
    r->ApplySplitDraw();
    EXPECT_EQ((GSVector4i{r->drawRect[0], r->drawRect[1], r->drawRect[2], r->drawRect[3]}),
              (GSVector4i{0, 0, 64, 64}));
    EXPECT_EQ(ctx.scissorRect[3], 64);
    EXPECT_EQ(r->drawTEX0.TBP0, 0x1000u);
    EXPECT_EQ(r->drawFRAME.FBP, 0x10u);

    // A page count of 0 means that no sequence is running, so the split step must leave the
    // rectangle as it is.
    r->splitPages = 0;
    r->drawRect[3] = 32;
    r->ApplySplitDraw();
    EXPECT_EQ(r->drawRect[3], 32) << "no sequence running";
}

TEST_F(DrawRewrite, TheLastDrawOfASplitSequenceStandsForTheWholeBuffer) {
    GSDrawContextRegs& ctx = *r->activeContext;
    // Three pages came before and this draw is the fourth, which fits its bases: 0x10 + 3 = 0x13
    // and 0x1000 + 3 x 32 = 0x1060.
    r->splitPages = 3;
    r->splitRows = 1;
    r->splitFrameStart = 0x10;
    r->splitTextureStart = 0x1000;
    r->splitWidth = 4;
    ctx.FRAME.FBP = 0x13;
    ctx.FRAME.FBW = 1;
    r->drawFRAME = ctx.FRAME;
    r->drawTEX0.TBP0 = 0x1060;
    r->drawTEX0.TBW = 1;
    r->drawTEX0.PSM = 0;
    scissor(0, 0, 64, 32);
    trace(0, 0, 64, 32, 0, 0, 64, 32);
    // The buffered next draw differs: this one ends the sequence.
    r->drawContext = 1;
    // The next draw's context is a full copy with one filter bit changed, and that difference is
    // enough to end the sequence.
    r->curEnv.CTXT[1] = ctx;
    r->curEnv.CTXT[1].TEX1.MMAG = 1;
    r->ApplySplitDraw();
    EXPECT_EQ((GSVector4i{r->drawRect[0], r->drawRect[1], r->drawRect[2], r->drawRect[3]}),
              (GSVector4i{0, 0, 256, 32}));
    EXPECT_EQ(ctx.scissorRect[2], 256);
    EXPECT_EQ(r->drawFRAME.FBP, 0x10u);
    // The frame was one page wide for this draw alone; for the whole buffer it takes the recorded
    // width of four pages, 4 x 64 = 256 pixels.
    EXPECT_EQ(r->drawFRAME.FBW, 4u);
    EXPECT_EQ(r->drawTEX0.TBP0, 0x1000u);
    EXPECT_EQ(r->drawTEX0.TBW, 4u);
    // The texture size has to grow with the area: 2^8 = 256 texels across, and 2^5 = 32 down for a
    // single row of pages.
    EXPECT_EQ(r->drawTEX0.TW, 8u);
    EXPECT_EQ(r->drawTEX0.TH, 5u);
    EXPECT_EQ(r->vertexTrace.maxPos[0], 256.0f);
    EXPECT_EQ(r->vertexTrace.maxTex[1], 32.0f);
}

TEST_F(DrawRewrite, AChannelShuffleStaysOneOnceSeen) {
    // With the flag set the answer is yes even without a source, so the argument is not needed for
    // a shuffle already under way.
    r->channelShuffleActive = true;
    EXPECT_TRUE(r->LooksLikeChannelShuffle(nullptr));
    r->channelShuffleActive = false;
    r->curEnv.PRIM.TME = 0;
    EXPECT_FALSE(r->LooksLikeChannelShuffle(nullptr));
    EXPECT_FALSE(r->channelShuffleActive);
}

// ---- Frame and depth one after the other ----

class SplitClear : public DrawRewrite {
protected:
    // Sets up a clear that the merge accepts, unless the arguments prevent it. Bases are in pages
    // and the rectangle is in pixels. The sprite starts at 0, 0 whatever the rectangle's left and
    // top are.
    void clear(std::uint32_t fbp, std::uint32_t fpsm, std::uint32_t zbp, std::uint32_t zpsm,
               const GSVector4i& rect) {
        r->drawFRAME.FBP = fbp;
        r->drawFRAME.FBW = 10;
        r->drawFRAME.PSM = fpsm;
        r->drawFRAME.FBMSK = 0;
        r->drawZBUF.ZBP = zbp;
        r->drawZBUF.PSM = zpsm;
        r->drawZBUF.ZMSK = 0;
        // Depth test enabled with the function that always passes, so each pixel of the sprite
        // writes its depth.
        r->drawTEST.ZTE = 1;
        r->drawTEST.ZTST = 1;
        r->display.interlaced = 1; // a 448-line picture
        // Colour and Z are marked constant and both are 0 here. They have to agree because one
        // write will stand for both buffers.
        r->vertexTrace.equal = 0xFFFFu | (1u << 18);
        r->vertexTrace.maxPos[2] = 0;
        draw(6, {vtx(0, 0, 0, 0), vtx(rect.right * 16, rect.bottom * 16, 0, 0)});
        r->drawRect[0] = rect.left;
        r->drawRect[1] = rect.top;
        r->drawRect[2] = rect.right;
        r->drawRect[3] = rect.bottom;
    }
    GSVector4i rect() const {
        return {r->drawRect[0], r->drawRect[1], r->drawRect[2], r->drawRect[3]};
    }
};

// The frame is ten pages wide and 256 / 32 = 8 pages high, 80 pages or 0x50, which is exactly
// where depth begins. One write of twice the height, 512 lines, therefore covers both buffers.
TEST_F(SplitClear, TwoBuffersInARowBecomeOneClearOfTheFirst) {
    GSTextureCache& tc = *g_texture_cache;
    GIFRegTEX0 z;
    // Depth page 0x50 in blocks: 0x50 x 32 = 0xA00.
    z.TBP0 = 0xA00;
    z.TBW = 10;
    z.PSM = 0x30;
    GSTextureCache::Target* old = tc.MakeDrawTarget(z, {640, 64}, {640, 64}, 1.0f, 1, true, 0,
                                                    false, false, false, {0, 0, 640, 64}, nullptr);
    ASSERT_NE(old, nullptr);
    old->idleFrames = 5; // not drawn lately: the clear may replace it
    clear(0, 0x00, 0x50, 0x30, {0, 0, 640, 256});
    bool colourIdle = false, depthIdle = false;
    ASSERT_TRUE(r->MergeSplitFrameDepthClear(colourIdle, depthIdle));
    EXPECT_EQ(rect(), (GSVector4i{0, 0, 640, 512})) << "both buffers, one below the other";
    EXPECT_EQ(r->drawFRAME.FBP, 0u);
    // The enlarged colour write now covers the depth buffer's memory too, so the separate depth
    // write is masked and reported as idle.
    EXPECT_EQ(r->drawZBUF.ZMSK, 1u);
    EXPECT_FALSE(colourIdle);
    EXPECT_TRUE(depthIdle);
    EXPECT_TRUE(tc.targetLists[1].Empty()) << "the depth target at block 0xA00 is gone";

    // A frame that stores fewer bits keeps the depth write instead.
    clear(0, 0x01, 0x50, 0x30, {0, 0, 640, 256});
    colourIdle = depthIdle = false;
    ASSERT_TRUE(r->MergeSplitFrameDepthClear(colourIdle, depthIdle));
    EXPECT_EQ(r->drawFRAME.FBMSK, 0xFFFFFFFFu);
    EXPECT_EQ(r->drawZBUF.ZBP, 0u);
    EXPECT_TRUE(colourIdle);
    EXPECT_FALSE(depthIdle);
}

// clear is called again before most cases, which puts back the state the previous case changed.
TEST_F(SplitClear, RefusedRows) {
    bool colourIdle = false, depthIdle = false;
    clear(0, 0x00, 0x50, 0x30, {0, 0, 640, 320});
    EXPECT_FALSE(r->MergeSplitFrameDepthClear(colourIdle, depthIdle)) << "taller than 300";
    clear(0, 0x00, 0x50, 0x30, {0, 0, 640, 256});
    r->drawTEST.ZTST = 2;
    EXPECT_FALSE(r->MergeSplitFrameDepthClear(colourIdle, depthIdle)) << "a depth test";
    // 128 lines are 4 x 10 = 40 pages, so the frame ends at page 0x28 and leaves a gap before
    // depth at 0x50.
    clear(0, 0x00, 0x50, 0x30, {0, 0, 640, 128});
    EXPECT_FALSE(r->MergeSplitFrameDepthClear(colourIdle, depthIdle)) << "depth past the frame";
    clear(0, 0x00, 0x50, 0x30, {0, 0, 640, 256});
    // The two flags are read as well as written: coming in true, this one says that depth is not
    // being written, so there are not two clears to join.
    depthIdle = true;
    EXPECT_FALSE(r->MergeSplitFrameDepthClear(colourIdle, depthIdle)) << "only one buffer written";
    depthIdle = false;
    // A 16-bit frame against 32-bit depth: the same bytes belong to other pixels, so one rectangle
    // cannot describe both buffers.
    clear(0, 0x02, 0x50, 0x30, {0, 0, 640, 256});
    EXPECT_FALSE(r->MergeSplitFrameDepthClear(colourIdle, depthIdle)) << "layouts differ";
    clear(0, 0x00, 0x50, 0x30, {0, 0, 640, 256});
    // The colour is 0 while the depth to store is 5, so a single write cannot leave the right
    // value in both buffers.
    r->curQueue->vertices[1].z = 5;
    EXPECT_FALSE(r->MergeSplitFrameDepthClear(colourIdle, depthIdle)) << "colour is not depth";
}

} // namespace
