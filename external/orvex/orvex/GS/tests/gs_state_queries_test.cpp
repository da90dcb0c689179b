// What the renderers ask about the current draw, each against a brute-force
// model written from the rules: region-repeat ranges, rectangle pairs, the
// TEX0 of a mipmap level, and the texel rectangle of simple draws.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"
#include "recording_gs_renderer.h"

using namespace OrvexGs;
using vxtest::RecordingGSRenderer;

namespace {

using Configured = vxtest::ScopedGSConfig;

// Builds a vertex from whole pixels. Positions have four fraction bits in 16 bits, so 10 becomes
// 160 and the largest pixel that fits is 4095. Negative values would wrap, so callers keep to
// positive ones. Q is 1, which leaves S and T undivided.
GSKickVertex at(int x, int y) {
    GSKickVertex v{};
    v.x = static_cast<std::uint16_t>(x * 16);
    v.y = static_cast<std::uint16_t>(y * 16);
    v.q = 1.0f;
    return v;
}

} // namespace

TEST(OrvexGsQueries, RegionRepeatRangeMatchesTheBruteForceRange) {
    int checked = 0;
    for (std::uint32_t fix = 0; fix < 32; ++fix) {
        for (std::uint32_t mask = 0; mask < 32; ++mask) {
            for (int low = -12; low < 40; ++low) {
                for (int high = low; high < 40; high += 3) {
                    int first = 0;
                    int end = 0;
                    const bool got = GSRegionRepeatRange(fix, mask, low, high, first, end);
                    // A range that crosses zero is not scanned: the answer has to be everything
                    // the masks can produce, from fix to fix | mask, and must count as a change.
                    // With fix 4 and mask 3 that is 4 to 8, the end being exclusive.
                    if ((low < 0) != (high < 0)) {
                        EXPECT_TRUE(got);
                        EXPECT_EQ(first, static_cast<int>(fix));
                        EXPECT_EQ(end, static_cast<int>((fix | mask) + 1));
                        continue;
                    }
                    int lo = INT32_MAX;
                    int hi = INT32_MIN;
                    bool changes = false;
                    // With fix 8, mask 3 and the range 5 to 7, the coordinates become 9, 10 and
                    // 11, so first is 9, end is 12 and the result is true. The cast to unsigned
                    // gives negative coordinates their two's complement bits before masking.
                    for (int u = low; u <= high; ++u) {
                        const int v =
                            static_cast<int>((static_cast<std::uint32_t>(u) & mask) | fix);
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                        changes = changes || v != u;
                    }
                    // The return value tells whether the repeat moves at least one coordinate of
                    // the range. Callers get valid bounds in either case.
                    ASSERT_EQ(got, changes) << fix << " " << mask << " " << low << " " << high;
                    ASSERT_EQ(first, lo) << fix << " " << mask << " " << low << " " << high;
                    ASSERT_EQ(end, hi + 1) << fix << " " << mask << " " << low << " " << high;
                    ++checked;
                }
            }
        }
    }
    // Guards against loops that check next to nothing. There are 317 pairs of equal sign for each
    // of the 1024 register values, 324608 in all.
    EXPECT_GT(checked, 100000);
    int first = 0;
    int end = 0;
    // Ten mask bits and no fixed bits leave 0 to 1023 as they are, so the range 5 to 9 comes back
    // unchanged as 5 to 10, with the exclusive end.
    EXPECT_FALSE(GSRegionRepeatRange(0, 0x3FF, 5, 9, first, end));
    EXPECT_EQ(first, 5);
    EXPECT_EQ(end, 10);
}

TEST(OrvexGsQueries, TrianglePairBecomesTheSpriteOfItsRightAngleCornersInAll36Orders) {
    Configured c;
    RecordingGSRenderer gs;
    // Class 2 stands for triangles here, and 3 in PRIM is a triangle without texture, so positions
    // alone decide in this first part.
    gs.vertexTrace.primClass = 2;
    gs.curEnv.PRIM.U64 = 3;
    // The rectangle (10, 20) – (50, 70): (A, B, C) right-angled at B and
    // (A, C, D) at D.
    const GSKickVertex A = at(10, 20);
    const GSKickVertex B = at(50, 20);
    const GSKickVertex C = at(50, 70);
    const GSKickVertex D = at(10, 70);
    const std::vector<GSKickVertex> vs = {A, B, C, D};
    std::array<std::uint16_t, 3> t1 = {0, 1, 2};
    int orders = 0;
    // next_permutation visits all orders only from a sorted start. That is why the second
    // triangle's list is declared inside the outer loop and begins sorted each time, giving 6 * 6
    // = 36 orders.
    do {
        std::array<std::uint16_t, 3> t2 = {0, 2, 3};
        do {
            const std::uint16_t idx[6] = {t1[0], t1[1], t1[2], t2[0], t2[1], t2[2]};
            GSKickVertex first{};
            GSKickVertex second{};
            ASSERT_TRUE(gs.TrianglePairToSprite(vs.data(), idx, first, second)) << orders;
            // The results follow the triangles, not the order of indices: the first vertex is the
            // right-angle corner of the first triangle, the second that of the other. A and C, the
            // ends of the shared diagonal, are not returned.
            EXPECT_EQ(first.x, B.x);
            EXPECT_EQ(first.y, B.y);
            EXPECT_EQ(second.x, D.x);
            EXPECT_EQ(second.y, D.y);
            ++orders;
        } while (std::next_permutation(t2.begin(), t2.end()));
    } while (std::next_permutation(t1.begin(), t1.end()));
    EXPECT_EQ(orders, 36);

    // Not a rectangle: the second triangle's free corner is off the grid.
    std::vector<GSKickVertex> skew = {A, B, C, at(12, 70)};
    const std::uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
    GSKickVertex first{};
    GSKickVertex second{};
    EXPECT_FALSE(gs.TrianglePairToSprite(skew.data(), idx, first, second));

    // With FST 1 the texture coordinates must follow the positions.
    gs.curEnv.PRIM.U64 = 3 | 1u << 4 | 1u << 8;
    std::vector<GSKickVertex> uv = vs;
    for (GSKickVertex& v : uv) {
        v.u = v.x;
        v.v = v.y;
    }
    EXPECT_TRUE(gs.TrianglePairToSprite(uv.data(), idx, first, second));
    // B and C share X 50 and therefore must share U. With 0 in B the texture would be slanted over
    // the rectangle, which one sprite can't express.
    uv[1].u = 0; // B's U no longer follows its X
    EXPECT_FALSE(gs.TrianglePairToSprite(uv.data(), idx, first, second));

    // A sprite is copied out as it is.
    gs.vertexTrace.primClass = 3;
    // Indices 2 and 0 give C first and then A: the order of the indices is kept and the corners
    // are not sorted.
    const std::uint16_t sprite[2] = {2, 0};
    EXPECT_TRUE(gs.TrianglePairToSprite(vs.data(), sprite, first, second));
    EXPECT_EQ(first.x, C.x);
    EXPECT_EQ(second.x, A.x);
    // Class 1, lines, has no sprite form and is refused with the same indices.
    gs.vertexTrace.primClass = 1;
    EXPECT_FALSE(gs.TrianglePairToSprite(vs.data(), sprite, first, second));
}

TEST(OrvexGsQueries, MipLevelTex0TakesTheLevelsBaseAndHalvesTheSize) {
    Configured c;
    RecordingGSRenderer gs;
    GSDrawContextRegs& x = gs.curEnv.CTXT[0];
    x.TEX0.U64 = 0;
    x.TEX0.TBP0 = 0x100;
    x.TEX0.TBW = 4;
    x.TEX0.PSM = 0x13;
    x.TEX0.TW = 8;
    x.TEX0.TH = 2;
    x.TEX0.CBP = 0x3FFF;
    // Each register packs three levels: a 14-bit base followed by a 6-bit width, repeated every 20
    // bits. This one holds levels 1 to 3, the next one levels 4 to 6, and level 0 stays in TEX0.
    x.MIPTBP1.U64 = 0x200 | 2ull << 14 | 0x300ull << 20 | 1ull << 34 | 0x380ull << 40 | 1ull << 54;
    x.MIPTBP2.U64 = 0x400 | 3ull << 14 | 0x500ull << 20 | 5ull << 34 | 0x600ull << 40 | 6ull << 54;
    gs.RefreshActiveContext();
    const std::uint32_t bases[7] = {0x100, 0x200, 0x300, 0x380, 0x400, 0x500, 0x600};
    const std::uint32_t widths[7] = {4, 2, 1, 1, 3, 5, 6};
    for (int level = 0; level <= 6; ++level) {
        // The size fields are exponents, so halving means subtracting the level. TH starts at 2
        // and stops at 0 from level 2 on, because a side can't get smaller than one texel. Palette
        // base and format are carried over at every level.
        const GIFRegTEX0 t = gs.MipLevelTEX0(level);
        EXPECT_EQ(t.TBP0, bases[level]) << level;
        EXPECT_EQ(t.TBW, widths[level]) << level;
        EXPECT_EQ(t.TW, static_cast<std::uint64_t>(level < 8 ? 8 - level : 0)) << level;
        EXPECT_EQ(t.TH, static_cast<std::uint64_t>(level < 2 ? 2 - level : 0)) << level;
        EXPECT_EQ(t.CBP, 0x3FFFu);
        EXPECT_EQ(t.PSM, 0x13u);
    }
    // Level 7 has no entry in either register. The base falls back to that of level 0, while the
    // width exponent is still reduced: 8 - 7 = 1.
    const GIFRegTEX0 bad = gs.MipLevelTEX0(7);
    EXPECT_EQ(bad.TBP0, 0x100u);
    EXPECT_EQ(bad.TW, 1u);
}

TEST(OrvexGsQueries, TextureUsageRectOfSimpleDraws) {
    Configured c;
    RecordingGSRenderer gs;
    GIFRegTEX0 t;
    // The exponents 6 and 5 give a texture of 64 × 32, the limits that the rectangles below are
    // cut to.
    t.TW = 6;
    t.TH = 5;
    GIFRegCLAMP cl;
    GSVertexBounds& vt = gs.vertexTrace;
    vt.primClass = 2;
    // Texels 4 … 20 by 8 … 9 of a 64 × 32 texture under REPEAT.
    vt.minTex[0] = 4.0f;
    vt.minTex[1] = 8.0f;
    vt.maxTex[0] = 20.0f;
    vt.maxTex[1] = 9.5f;
    vt.minPos[0] = 0.0f;
    vt.minPos[1] = 0.0f;
    vt.maxPos[0] = 16.0f;
    vt.maxPos[1] = 1.5f;
    GSTextureUsage u = gs.TextureUsageRect(t, cl, false, false);
    // The upper bounds are rounded to an exclusive end: texel 20 gives 21, and 9.5 lies in texel 9
    // and gives 10.
    EXPECT_EQ(u.rect, (GSVector4i{4, 8, 21, 10}));
    EXPECT_EQ(u.edges, 0u);
    // Past the texture: the edges reached, the rectangle kept inside.
    vt.maxTex[0] = 70.0f;
    u = gs.TextureUsageRect(t, cl, false, true);
    EXPECT_EQ(u.rect, (GSVector4i{0, 8, 64, 10}));
    EXPECT_EQ(u.edges, 4u);
    // REGION_CLAMP to 10 … 30: the coordinates are taken into the region.
    cl.WMS = 2;
    cl.MINU = 10;
    cl.MAXU = 30;
    vt.maxTex[0] = 20.0f;
    u = gs.TextureUsageRect(t, cl, false, false);
    EXPECT_EQ(u.rect.left, 10);
    EXPECT_EQ(u.rect.right, 21);
    EXPECT_EQ(u.edges & 1u, 1u);
    // Unbounded coordinates read the whole region.
    vt.maxTex[1] = std::numeric_limits<float>::infinity();
    u = gs.TextureUsageRect(t, cl, false, false);
    EXPECT_EQ(u.edges, 15u);
    EXPECT_EQ(u.rect, (GSVector4i{10, 0, 31, 32}));
}

namespace {

// The alpha range a draw's pixels can have, from the rules: vertex alpha,
// then the texture alpha by the texture function.
std::pair<int, int> modelRange(int vlo, int vhi, bool textured, int tfx, int a0, int a1) {
    // Without texturing the vertex alpha passes through, whatever texture range was handed in.
    if (!textured) {
        return {vlo, vhi};
    }
    // Function 0 multiplies, with 128 as 1.0, and 2 adds. Both grow with either input, so the ends
    // of the ranges map to the ends of the result. The other two take the texture's alpha alone.
    switch (tfx) {
    case 0:
        // A product from 0x8000 on would give 256 or more and is capped at 255. Texture alpha 0x90
        // with vertex alpha 0x80 is 18432 / 128 = 144, while with 0xFF it is 36720 and becomes
        // 255.
        return {a0 * vlo > 0x7FFF ? 255 : a0 * vlo / 128, a1 * vhi < 0x8000 ? a1 * vhi / 128 : 255};
    case 2:
        return {std::min(a0 + vlo, 255), std::min(a1 + vhi, 255)};
    default:
        return {a0, a1};
    }
}

} // namespace

TEST(OrvexGsQueries, AlphaRangeOverVertexAndTextureAlphas) {
    Configured c;
    RecordingGSRenderer gs;
    GSDrawContextRegs& x = gs.curEnv.CTXT[0];
    gs.RefreshActiveContext();
    gs.vertexTrace.primClass = 2;
    int cases = 0;
    for (int psm : {0, 1, 2}) {
        for (int tfx = 0; tfx < 4; ++tfx) {
            for (bool tme : {false, true}) {
                for (int vlo : {0, 0x40, 0x80, 0xFF}) {
                    for (int vhi : {0x80, 0xC0, 0xFF}) {
                        // A lower bound above the upper one is no range, so pairs such as 0xFF and
                        // 0x80 are left out. Ten pairs remain.
                        if (vhi < vlo) {
                            continue;
                        }
                        for (int aem = 0; aem < 2; ++aem) {
                            gs.curEnv.PRIM.U64 = 3 | (tme ? 1u << 4 : 0);
                            x.TEX0.U64 = 0;
                            x.TEX0.PSM = static_cast<unsigned>(psm);
                            x.TEX0.TCC = 1;
                            x.TEX0.TFX = static_cast<unsigned>(tfx);
                            gs.curEnv.TEXA.U64 = 0;
                            // TA0 and TA1 differ, so a mix-up between the alphas given to 24-bit
                            // and 16-bit texels shows in the result.
                            gs.curEnv.TEXA.TA0 = 0x30;
                            gs.curEnv.TEXA.TA1 = 0x90;
                            gs.curEnv.TEXA.AEM = static_cast<unsigned>(aem);
                            gs.vertexTrace.minColour[3] = vlo;
                            gs.vertexTrace.maxColour[3] = vhi;
                            // Marks the stored range as stale. Otherwise the answer for the
                            // previous combination could be returned for this one.
                            gs.vertexTrace.alphaRangeValid = false;
                            const std::int32_t* r = gs.GetAlphaRange();
                            // The full range holds for 32-bit textures, which carry their own
                            // alpha. A 24-bit texel takes TA0, a 16-bit texel TA0 or TA1 by its
                            // top bit. With AEM set, a black texel may get 0 instead, so the lower
                            // end drops to 0.
                            int a0 = 0;
                            int a1 = 255;
                            if (psm == 1) {
                                a0 = aem ? 0 : 0x30;
                                a1 = 0x30;
                            } else if (psm == 2) {
                                a0 = aem ? 0 : 0x30;
                                a1 = 0x90;
                            }
                            const auto want = modelRange(vlo, vhi, tme, tfx, a0, a1);
                            ASSERT_EQ(r[0], want.first) << psm << " " << tfx << " " << tme;
                            ASSERT_EQ(r[1], want.second) << psm << " " << tfx << " " << tme;
                            // The range is kept twice. Both pairs are equal here, before an alpha
                            // test has narrowed one of them.
                            EXPECT_EQ(r[2], r[0]);
                            EXPECT_EQ(r[3], r[1]);
                            ++cases;
                        }
                    }
                }
            }
        }
    }
    // The loops give 3 formats * 4 functions * 2 * 10 vertex ranges * 2 = 480 combinations.
    EXPECT_GT(cases, 300);
    // The caller's own texture range for a 32-bit texture.
    gs.curEnv.PRIM.U64 = 3 | 1u << 4;
    x.TEX0.PSM = 0;
    x.TEX0.TFX = 1;
    // With function 1 the vertex alpha drops out, so the result shows the caller's range directly.
    // 300 is more than alpha can hold and comes back as 255.
    gs.CalcAlphaRange(10, 300);
    EXPECT_EQ(gs.vertexTrace.alphaRange[0], 10);
    EXPECT_EQ(gs.vertexTrace.alphaRange[1], 255);
    // The test narrows the first pair only.
    gs.ClampAlphaRangeToTest(2, 100);
    EXPECT_EQ(gs.vertexTrace.alphaRange[1], 99);
    EXPECT_EQ(gs.vertexTrace.alphaRange[3], 255);
    // A palette taken on the GPU leaves the texture's alpha open, whatever
    // the palette in local memory holds; the local one counts again after a
    // load from local memory.
    gs.curEnv.PRIM.U64 = 3 | 1u << 4;
    x.TEX0.U64 = 0;
    x.TEX0.PSM = 0x13;
    x.TEX0.TCC = 1;
    x.TEX0.TFX = 1;
    x.TEX0.CBP = 0x200;
    // Local memory's palette: alpha 0x40 in every entry, loaded and read.
    GSClut& clut = gs.mem.clut();
    GIFRegTEXCLUT tc;
    // The load has to come first, since it fills the buffer from local memory and would overwrite
    // the entries set by hand. Reading afterwards turns the 16-bit halves into 32-bit colours.
    clut.Write(x.TEX0, tc);
    for (int i = 0; i < 256; ++i) {
        // The upper halves of the 32-bit entries start at offset 256. In the half 0x4000 the top
        // byte, which is the alpha, is 0x40.
        clut.Buffer()[256 + i] = 0x4000;
    }
    clut.Read32(x.TEX0, gs.curEnv.TEXA);
    gs.vertexTrace.alphaRangeValid = false;
    const std::int32_t* r = gs.GetAlphaRange();
    EXPECT_EQ(r[0], 0x40);
    EXPECT_EQ(r[1], 0x40);
    // Just an address to hand over, not a real texture. Being static, it outlives the renderer
    // that is given the pointer.
    alignas(16) static unsigned char texture[16];
    clut.SetGpuLoad(reinterpret_cast<GSTexture*>(texture), nullptr, 1);
    gs.vertexTrace.alphaRangeValid = false;
    r = gs.GetAlphaRange();
    // The local buffer still holds alpha 0x40, so a range of 0x40 to 0x40 here would mean that the
    // GPU palette had been overlooked.
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 255);
    // Loading again replaces the entries set by hand as well, so the expected alpha is now 0 and
    // not 0x40. That tells a real reload from a return to the old values.
    clut.Write(x.TEX0, tc);
    clut.Read32(x.TEX0, gs.curEnv.TEXA);
    gs.vertexTrace.alphaRangeValid = false;
    r = gs.GetAlphaRange();
    EXPECT_EQ(r[1], 0) << "the palette just loaded from zeroed memory";
}

TEST(OrvexGsQueries, AlphaTestAndBlendTables) {
    Configured c;
    RecordingGSRenderer gs;
    GSDrawContextRegs& x = gs.curEnv.CTXT[0];
    gs.RefreshActiveContext();
    gs.vertexTrace.primClass = 2;
    // The result is true when the range settles the test for the whole draw. In that case the
    // masks hold the bits that must not be written, -1 for depth meaning none at all. When some
    // pixels pass and others fail, the result is false and both masks stay 0.
    struct Case {
        int atst, aref, afail, lo, hi;
        bool result;
        std::uint32_t frameMask;
        int zMask;
    };
    const Case cases[] = {
        {5, 0x80, 0, 0x80, 0xFF, true, 0, 0},           // GEQUAL, all pass
        {5, 0x80, 0, 0x00, 0x7F, true, 0xFFFFFFFF, -1}, // all fail, KEEP
        {5, 0x80, 0, 0x40, 0xC0, false, 0, 0},          // some pass
        {2, 0x80, 1, 0x00, 0x7F, true, 0, 0},           // LESS, all pass
        {2, 0x80, 1, 0x80, 0xFF, true, 0, -1},          // all fail, FB_ONLY
        {3, 0x80, 2, 0x90, 0xFF, true, 0xFFFFFFFF, 0},  // LEQUAL, all fail, ZB_ONLY
        {4, 0x80, 3, 0x80, 0x80, true, 0, 0},           // EQUAL, all pass
        {4, 0x80, 3, 0x10, 0x20, true, 0xFF000000, -1}, // all fail, RGB_ONLY
        {6, 0x80, 0, 0x81, 0xFF, true, 0, 0},           // GREATER, all pass
        {6, 0x80, 0, 0x00, 0x80, true, 0xFFFFFFFF, -1}, // all fail
        {7, 0x80, 0, 0x00, 0x7F, true, 0, 0},           // NOTEQUAL, all pass
        {7, 0x80, 0, 0x80, 0x80, true, 0xFFFFFFFF, -1}, // all fail
        {7, 0x80, 0, 0x00, 0xFF, false, 0, 0},          // some pass
        {0, 0x80, 0, 0x00, 0xFF, true, 0xFFFFFFFF, -1}, // NEVER
        {1, 0x80, 0, 0x00, 0xFF, true, 0, 0},           // ALWAYS
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "ATST " << k.atst << " AFAIL " << k.afail << " range "
                                          << k.lo << "-" << k.hi);
        x.TEST.U64 = 0;
        x.TEST.ATE = 1;
        x.TEST.ATST = static_cast<unsigned>(k.atst);
        x.TEST.AREF = static_cast<unsigned>(k.aref);
        x.TEST.AFAIL = static_cast<unsigned>(k.afail);
        x.FRAME.U64 = 0;
        // The range is put in place directly and marked valid below, so the test works on these
        // numbers and not on ones derived from vertices and texture.
        gs.vertexTrace.alphaRange[0] = gs.vertexTrace.alphaRange[2] = k.lo;
        gs.vertexTrace.alphaRange[1] = gs.vertexTrace.alphaRange[3] = k.hi;
        gs.vertexTrace.alphaRangeValid = true;
        // Reset for every case, so masks left behind by a failing case can't pass for the result
        // of the next one.
        std::uint32_t fm = 0;
        int zm = 0;
        EXPECT_EQ(gs.TryAlphaTest(fm, zm), k.result);
        EXPECT_EQ(fm, k.frameMask);
        EXPECT_EQ(zm, k.zMask);
    }

    // The blend is (a - b) * cc + d. For colours, 0 is the source, 1 the frame and 2 zero. For the
    // factor, 0 is source alpha, 1 frame alpha and 2 the fixed value, with 128 as 1.0. The flag
    // keeps is true when the colour written is the plain source colour, or when no colour is
    // written at all.
    struct Blend {
        bool abe, aa1;
        int a, b, cc, d, fix;
        std::uint32_t psm, fbmsk;
        bool keeps;
    };
    // With a fixed factor of 128, (Cs - Cd) * 1 + Cd is Cs, while 64 leaves half of the frame's
    // colour in. The antialiased row would also come out as Cs at source alpha 128, so its false
    // answer is due to antialiasing alone.
    const Blend blends[] = {
        {false, false, 0, 1, 0, 1, 0, 0, 0, true},          // no blending
        {true, true, 0, 1, 0, 1, 0, 0, 0, false},           // antialiased
        {true, false, 0, 1, 2, 1, 128, 0, 0, true},         // Cs at FIX 1.0
        {true, false, 0, 1, 2, 1, 64, 0, 0, false},         // half-way
        {true, false, 0, 0, 0, 0, 0, 0, 0, true},           // (Cs - Cs) * As + Cs
        {true, false, 0, 0, 0, 2, 0, 0, 0, false},          // + 0: black
        {true, false, 0, 1, 1, 1, 0, 1, 0, true},           // Ad of a 24-bit frame is 1.0
        {true, false, 0, 1, 1, 1, 0, 0, 0, false},          // Ad unknown
        {true, false, 0, 1, 2, 1, 64, 0, 0x00FFFFFF, true}, // colour masked off
        {true, false, 2, 2, 0, 2, 0, 0, 0, false},          // + 0 only
    };
    // Both ends are 128, so source alpha is known to be exactly 1.0 in every row.
    gs.vertexTrace.alphaRange[0] = gs.vertexTrace.alphaRange[1] = 128;
    gs.vertexTrace.alphaRangeValid = true;
    for (const Blend& k : blends) {
        SCOPED_TRACE(::testing::Message() << k.a << k.b << k.cc << k.d << " FIX " << k.fix);
        // Bit 6 enables blending and bit 7 antialiasing, on top of the triangle type 3.
        gs.curEnv.PRIM.U64 = 3 | (k.abe ? 1u << 6 : 0) | (k.aa1 ? 1u << 7 : 0);
        x.ALPHA.U64 = 0;
        x.ALPHA.A = static_cast<unsigned>(k.a);
        x.ALPHA.B = static_cast<unsigned>(k.b);
        x.ALPHA.C = static_cast<unsigned>(k.cc);
        x.ALPHA.D = static_cast<unsigned>(k.d);
        x.ALPHA.FIX = static_cast<unsigned>(k.fix);
        x.FRAME.U64 = 0;
        x.FRAME.PSM = k.psm;
        x.FRAME.FBMSK = k.fbmsk;
        EXPECT_EQ(gs.BlendKeepsSourceColour(), k.keeps);
    }
}

TEST(OrvexGsQueries, LargeStRewritePinsCoordinatesAndKeepsTheQueueConsistent) {
    Configured c;
    RecordingGSRenderer gs;
    GSDrawContextRegs& x = gs.curEnv.CTXT[0];
    x.TEX0.TW = 4;
    x.TEX0.TH = 4;
    x.CLAMP.WMS = 1;
    x.CLAMP.WMT = 1;
    gs.curEnv.PRIM.U64 = 1 | 1u << 4; // lines, textured, S/T/Q
    gs.RefreshActiveContext();
    GSVertexQueue& q = *gs.curQueue;
    GSIndexList& il = *gs.curIndexList;
    // Five vertices, three lines named out of order: one spans both limits,
    // one reaches the positive limit, one is small.
    const float s[5] = {-5000.0f, 5000.0f, 0.25f, 3000.0f, 0.5f};
    for (int i = 0; i < 5; ++i) {
        q.vertices[i] = GSKickVertex{};
        q.vertices[i].s = s[i];
        q.vertices[i].t = 0.5f;
        q.vertices[i].q = 1.0f;
    }
    // The lines are 0-1, 2-3 and 4-2. Vertex 2 belongs to a line that must be moved and to one
    // that must stay, so it can't be changed in place. Each index needs a vertex of its own first.
    const std::uint16_t idx[6] = {0, 1, 2, 3, 4, 2};
    std::memcpy(il.indices, idx, sizeof(idx));
    il.count = 6;
    q.head = 0;
    q.tail = 5;
    // One ahead of the tail, unlike a queue at rest, so that the distance between the two can be
    // followed through the rewrite.
    q.next = 6;
    gs.vertexTrace.primClass = 1;
    gs.vertexTrace.nanTex = 0;
    // The bounds are in texels, S times the width of 16, and must agree with the vertices written
    // above.
    gs.vertexTrace.minTex[0] = -5000.0f * 16;
    gs.vertexTrace.maxTex[0] = 5000.0f * 16;
    gs.vertexTrace.minTex[1] = gs.vertexTrace.maxTex[1] = 8.0f;
    const float l = 32766.0f / 16.0f;
    const float limits[4] = {l, l, 32766.0f, 32766.0f};
    gs.RewriteLargeSTForPrim(limits, true);
    ASSERT_EQ(il.count, 6u);
    // After de-indexing, the indices simply count up and vertex i belongs to index i.
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(il.indices[i], i);
    }
    const GSKickVertex* v = q.vertices;
    // A line that passes both limits has no single side to be pinned to and goes to 0 at both
    // ends. One that passes only the upper limit gets the limit at both ends, so 0.25 becomes
    // 2047.875 in this copy of vertex 2 and stays 0.25 in the other.
    EXPECT_EQ(v[0].s, 0.0f); // spans -l … +l
    EXPECT_EQ(v[1].s, 0.0f);
    EXPECT_EQ(v[2].s, l); // reaches +l
    EXPECT_EQ(v[3].s, l);
    EXPECT_EQ(v[4].s, 0.5f); // untouched
    EXPECT_EQ(v[5].s, 0.25f);
    EXPECT_EQ(v[0].t, 0.5f);
    // The queue counts the de-indexed vertices, the next completion as far
    // ahead as before.
    EXPECT_EQ(q.head, 0u);
    // Six indices make six vertices, so the tail moves from 5 to 6, and next from 6 to 7 to keep
    // its lead of one.
    EXPECT_EQ(q.tail, 6u);
    EXPECT_EQ(q.next, 7u);
    // The trace must follow the new coordinates: the highest is the limit, 32766 texels, and the
    // lowest is the 0 of the first line.
    EXPECT_EQ(gs.vertexTrace.maxTex[0], l * 16.0f);
    EXPECT_EQ(gs.vertexTrace.minTex[0], 0.0f);
}

namespace {

// A primitive's two boxes in the batching rule: axis and 45-degree rotated,
// a zero extent counting as one unit.
struct ModelBoxes {
    // Both boxes are min x, min y, max x, max y and begin inside out, so the first point added
    // sets all four sides.
    std::int64_t a[4] = {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    std::int64_t r[4] = {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    static void add(std::int64_t* b, std::int64_t x, std::int64_t y) {
        b[0] = std::min(b[0], x);
        b[1] = std::min(b[1], y);
        b[2] = std::max(b[2], x);
        b[3] = std::max(b[3], y);
    }
    // The second box is taken along the diagonals, as x + y and x - y. It can separate slanted
    // primitives whose upright boxes overlap.
    void point(std::int64_t x, std::int64_t y) {
        add(a, x, y);
        add(r, x + y, x - y);
    }
    // Needed because the overlap test is strict and a box without extent would meet nothing. A
    // point at (5, 5) becomes 5 to 6 in both directions. It has to run after the last point has
    // been added.
    void fatten() {
        for (std::int64_t* b : {a, r}) {
            b[2] += b[2] == b[0] ? 1 : 0;
            b[3] += b[3] == b[1] ? 1 : 0;
        }
    }
    // Strict comparisons: boxes that share just an edge don't meet. For 0 to 16 and 16 to 32, the
    // smaller end is 16 and so is the larger start.
    static bool meets(const std::int64_t* p, const std::int64_t* q) {
        return std::min(p[2], q[2]) > std::max(p[0], q[0]) &&
               std::min(p[3], q[3]) > std::max(p[1], q[1]);
    }
    // A gap in either of the two views proves the primitives apart, so both pairs of boxes must
    // meet.
    bool overlaps(const ModelBoxes& o) const { return meets(a, o.a) && meets(r, o.r); }
};

} // namespace

TEST(OrvexGsQueries, BatchesHoldNoOverlappingPrimitivesAndKeepTheOrder) {
    Configured c;
    RecordingGSRenderer gs;
    gs.RefreshActiveContext();
    // The fixed seed gives the same primitives on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    int splits = 0;
    for (int cls : {0, 1, 2, 3}) {
        for (int round = 0; round < 40; ++round) {
            const int per = cls == 0 ? 1 : cls == 2 ? 3 : 2;
            const int prims = 1 + static_cast<int>(rng() % 40);
            // The spread is in sixteenths of a pixel, from 4 to about 129 pixels. Small values
            // crowd the primitives together and force splits, large ones leave room for long
            // batches.
            const int spread = 64 + static_cast<int>(rng() % 2000);
            GSVertexQueue& q = *gs.curQueue;
            GSIndexList& il = *gs.curIndexList;
            std::vector<ModelBoxes> model;
            for (int p = 0; p < prims; ++p) {
                ModelBoxes m;
                for (int i = 0; i < per; ++i) {
                    GSKickVertex& v = q.vertices[p * per + i];
                    v = GSKickVertex{};
                    v.x = static_cast<std::uint16_t>(rng() % spread);
                    v.y = static_cast<std::uint16_t>(rng() % spread);
                    il.indices[p * per + i] = static_cast<std::uint16_t>(p * per + i);
                }
                // A sprite's two vertices name opposite corners in either order, so they are
                // sorted first. The diagonal box needs the other two corners too: for (0, 0) to
                // (10, 4), x - y runs from -4 to 10, while the two given corners alone would yield
                // 0 to 6.
                if (cls == 3) {
                    const GSKickVertex& a = q.vertices[2 * p];
                    const GSKickVertex& b = q.vertices[2 * p + 1];
                    const std::int64_t x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
                    const std::int64_t y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
                    ModelBoxes::add(m.a, x0, y0);
                    ModelBoxes::add(m.a, x1, y1);
                    ModelBoxes::add(m.r, x0 + y0, x0 - y1);
                    ModelBoxes::add(m.r, x1 + y1, x1 - y0);
                } else {
                    for (int i = 0; i < per; ++i) {
                        const GSKickVertex& v = q.vertices[p * per + i];
                        m.point(v.x, v.y);
                    }
                }
                m.fatten();
                model.push_back(m);
            }
            il.count = static_cast<std::uint32_t>(prims * per);
            q.tail = q.next = il.count;
            gs.vertexTrace.primClass = cls;
            // The queue has been overwritten in place, so results kept for the previous round's
            // vertices must not be used. The batch lists start empty for the same reason.
            gs.quadCacheValid[0] = gs.quadCacheValid[1] = false;
            gs.batchSizes.clear();
            gs.batchRects.clear();
            // The first flag asks for batch sizes, the second for a rectangle per batch, which is
            // why the two lists must be equally long.
            const int result = gs.PrimClassBounds(true, true, 1.0f, nullptr);
            ASSERT_EQ(gs.batchSizes.size(), gs.batchRects.size());
            std::size_t first = 0;
            for (std::size_t b = 0; b < gs.batchSizes.size(); ++b) {
                const std::size_t end = first + gs.batchSizes[b];
                ASSERT_LE(end, model.size());
                for (std::size_t i = first; i < end; ++i) {
                    // Each pair within a batch is compared, since primitives drawn together must
                    // not depend on each other's result.
                    for (std::size_t j = first; j < i; ++j) {
                        ASSERT_FALSE(model[i].overlaps(model[j]))
                            << "class " << cls << " batch " << b << ": " << j << " and " << i;
                    }
                }
                // A batch ends only where the next primitive meets both of
                // the batch's boxes (the unions of its primitives' boxes).
                if (end < model.size()) {
                    ModelBoxes u;
                    for (std::size_t j = first; j < end; ++j) {
                        // Adding the lower corner and then the upper corner of each box grows the
                        // union. The boxes are already widened, so fatten is not called on the
                        // union again.
                        for (int k = 0; k < 2; ++k) {
                            ModelBoxes::add(u.a, model[j].a[2 * k], model[j].a[2 * k + 1]);
                            ModelBoxes::add(u.r, model[j].r[2 * k], model[j].r[2 * k + 1]);
                        }
                    }
                    ASSERT_TRUE(model[end].overlaps(u)) << "class " << cls << " batch " << b;
                }
                first = end;
            }
            // The sizes must add up to all primitives: none dropped, none counted twice.
            ASSERT_EQ(first, model.size());
            // 2 means that no overlap was found and the draw is one batch, 1 that it had to be
            // split.
            EXPECT_EQ(result, gs.batchSizes.size() == 1 ? 2 : 1);
            if (gs.batchSizes.size() > 1) {
                ++splits;
                std::uint32_t limit = 1;
                // Without lists to fill, the call must still find the overlap and return 1. The
                // limit passed in as 1 has to read 1 afterwards.
                EXPECT_EQ(gs.PrimClassBounds(false, false, 1.0f, &limit), 1);
                EXPECT_EQ(limit, 1u);
            }
        }
    }
    // Of the 160 rounds, enough must really split. Otherwise the checks on batch ends would have
    // tested little.
    EXPECT_GT(splits, 20);

    // Two points at one position are two batches; a pixel apart, one.
    GSVertexQueue& q = *gs.curQueue;
    GSIndexList& il = *gs.curIndexList;
    gs.vertexTrace.primClass = 0;
    q.vertices[0] = GSKickVertex{};
    q.vertices[1] = GSKickVertex{};
    il.count = 2;
    gs.batchSizes.clear();
    // Both points are at (0, 0). Their empty boxes count as one unit wide and therefore overlap.
    EXPECT_EQ(gs.PrimClassBounds(true, false, 1.0f, nullptr), 1);
    EXPECT_EQ(gs.batchSizes.size(), 2u);
    // 16 units are one pixel. The boxes are now 0 to 1 and 16 to 17 and no longer meet.
    q.vertices[1].x = 16;
    gs.batchSizes.clear();
    EXPECT_EQ(gs.PrimClassBounds(true, false, 1.0f, nullptr), 2);
    EXPECT_EQ(gs.batchSizes, (std::vector<std::uint64_t>{2}));
}

TEST(OrvexGsQueries, SpriteSnappingStripsAndOverlapKinds) {
    float p[4] = {0.5f, 0.5f, 10.0f, 4.0f};
    float t[4] = {0.0f, 0.0f, 19.0f, 7.0f};
    EXPECT_FALSE(GSState::SnapSpriteToPixels(p, t, false));
    // Arrays hold x0, y0, x1, y1. The start 0.5 moves up to 1 and the end 10 down to 9. The
    // texture runs 19 texels over 9.5 pixels, 2 per pixel, so it moves by the same share: 0 + 0.5
    // * 2 = 1 and 19 - 1 * 2 = 17.
    EXPECT_EQ(std::vector<float>(p, p + 4), (std::vector<float>{1, 1, 9, 3}));
    EXPECT_EQ(std::vector<float>(t, t + 4), (std::vector<float>{1, 1, 17, 5}));
    // The same sprite with its Y ends exchanged. The snapped values stay in their places, 3 before
    // 1, and the texture coordinates go with them, 5 before 1.
    float q[4] = {0.5f, 4.0f, 10.0f, 0.5f};
    float u[4] = {0.0f, 7.0f, 19.0f, 0.0f};
    EXPECT_TRUE(GSState::SnapSpriteToPixels(q, u, true));
    EXPECT_EQ(std::vector<float>(q, q + 4), (std::vector<float>{1, 3, 9, 1}));
    EXPECT_EQ(std::vector<float>(u, u + 4), (std::vector<float>{1, 5, 17, 1}));

    Configured c;
    RecordingGSRenderer gs;
    gs.RefreshActiveContext();
    GSVertexQueue& qu = *gs.curQueue;
    GSIndexList& il = *gs.curIndexList;
    gs.vertexTrace.primClass = 3;
    // Page-high (32 lines of PSMCT32) sprites 64 wide: two stacked, then a
    // second column from the top.
    const int boxes[3][4] = {{0, 0, 64, 32}, {0, 32, 64, 64}, {64, 0, 128, 32}};
    for (int i = 0; i < 3; ++i) {
        qu.vertices[2 * i] = at(boxes[i][0], boxes[i][1]);
        qu.vertices[2 * i + 1] = at(boxes[i][2], boxes[i][3]);
        il.indices[2 * i] = static_cast<std::uint16_t>(2 * i);
        il.indices[2 * i + 1] = static_cast<std::uint16_t>(2 * i + 1);
    }
    il.count = 6;
    qu.tail = qu.next = 6;
    // Zero means not yet determined, so the strip is looked for anew. It is reset again below
    // after the vertices change, or the earlier 2 could be taken over.
    gs.spriteStripKind = 0;
    EXPECT_TRUE(gs.DetectSpriteStrip());
    EXPECT_EQ(gs.spriteStripKind, 2);
    // Under a hardware draw rectangle the strip makes kind 2.
    gs.hwDrawRect[2] = 128;
    gs.ClassifyOverlap();
    EXPECT_EQ(gs.overlapKind, 2);
    // A sprite out of place breaks the strip.
    qu.vertices[4] = at(70, 3);
    qu.vertices[5] = at(134, 35);
    gs.spriteStripKind = 0;
    EXPECT_FALSE(gs.DetectSpriteStrip());
    EXPECT_EQ(gs.spriteStripKind, 0);
    gs.ClassifyOverlap();
    EXPECT_EQ(gs.overlapKind, 1);
    // Without one, a single sprite keeps kind 3.
    gs.hwDrawRect[2] = 0;
    // Two indices leave the first sprite alone, and the rectangle is switched off before the
    // overlap is classified again.
    il.count = 2;
    gs.ClassifyOverlap();
    EXPECT_EQ(gs.overlapKind, 3);
}

namespace {

// The rule of strip chains, told over XY keys: two runs join when the end
// triangles of the new run share an outside edge each with those of the
// previous one (first with first and last with last, or crossed), with the
// two triangles on opposite sides of the edge, and every join of a chain
// keeps the first join's order.
struct StripModel {
    // References, not copies: both vectors must outlive the model and stay unchanged while it is
    // used.
    const std::vector<GSKickVertex>& vs;
    const std::vector<std::uint16_t>& idx;

    // Cross product of the edge a to b with the vector from a to p. Its sign tells the side and 0
    // means on the line. Products of 16-bit coordinates can exceed a 32-bit int, hence the 64-bit
    // type.
    static std::int64_t side(const GSKickVertex& a, const GSKickVertex& b, const GSKickVertex& p) {
        return (std::int64_t{b.x} - a.x) * (std::int64_t{p.y} - a.y) -
               (std::int64_t{b.y} - a.y) * (std::int64_t{p.x} - a.x);
    }
    // Position packed into one number. Rows bring their own copies of the vertices on a common
    // line, so edges have to be matched by place and not by index.
    std::uint32_t key(std::size_t i) const { return vs[idx[i]].x | (vs[idx[i]].y << 16); }
    // True if the triangle after the one at t carries on its strip: it begins with the last two
    // indices of this one, and its new vertex lies across that edge. A flat triangle gives 0 and
    // ends the strip. It reads up to index t + 5, which the caller has to check.
    bool continues(std::size_t t) const {
        if (idx[t + 3] != idx[t + 1] || idx[t + 4] != idx[t + 2])
            return false;
        const auto& e0 = vs[idx[t + 1]];
        const auto& e1 = vs[idx[t + 2]];
        const std::int64_t a = side(e0, e1, vs[idx[t]]), b = side(e0, e1, vs[idx[t + 5]]);
        return (a < 0 && b > 0) || (a > 0 && b < 0);
    }
    // Length of the strip in indices, at least two triangles or 0.
    std::size_t run(std::size_t start) const {
        const std::size_t n = idx.size();
        if (n < start + 6 || !continues(start))
            return 0;
        std::size_t last = start + 3;
        // Going on requires one more whole triangle behind the next one. Five strip triangles at
        // the very end of a list, 15 indices, therefore count as 12. With any triangle after them,
        // 18 indices in all, they count as the full 15.
        while (n >= last + 9 && continues(last))
            last += 3;
        return last + 3 - start;
    }
    // Outside edges of the triangle at t: of a run's first triangle those
    // through its vertex 0, of its last those through its vertex 2.
    bool joins(std::size_t a, int aCorner, std::size_t b, int bCorner) const {
        // Tries the two edges through the given corner of each triangle. The first edge found on
        // both decides the answer.
        for (int i = 0; i < 3; i++) {
            if (i == aCorner)
                continue;
            for (int j = 0; j < 3; j++) {
                if (j == bCorner)
                    continue;
                const std::uint32_t ea[2] = {key(a + aCorner), key(a + i)};
                const std::uint32_t eb[2] = {key(b + bCorner), key(b + j)};
                // The shared edge may be named in either direction, depending on how each strip
                // runs.
                if (!((ea[0] == eb[0] && ea[1] == eb[1]) || (ea[0] == eb[1] && ea[1] == eb[0])))
                    continue;
                // The three corner numbers add up to 3, so this is the vertex off the edge: for
                // corner 0 and i = 1 it is 2.
                const int aOff = 3 - aCorner - i, bOff = 3 - bCorner - j;
                int shared = 0;
                for (int u = 0; u < 3; u++)
                    for (int v = 0; v < 3; v++)
                        shared += key(a + u) == key(b + v);
                // Two common positions are just the edge. Three would be the same triangle drawn
                // twice, which is no neighbour.
                if (shared != 2)
                    return false;
                const auto& p = vs[idx[a + aCorner]];
                const auto& q = vs[idx[a + i]];
                const std::int64_t sa = side(p, q, vs[idx[a + aOff]]);
                const std::int64_t sb = side(p, q, vs[idx[b + bOff]]);
                // The remaining vertices must lie on opposite sides. On one side the triangles
                // would cover each other, and a flat one gives 0 and fails both tests.
                return (sa < 0 && sb > 0) || (sa > 0 && sb < 0);
            }
        }
        return false;
    }
    // Length in indices of all runs that join from start on, or 0 if no run begins there. Each new
    // run is compared with the one directly before it, not with the whole chain.
    std::size_t chain(std::size_t start) const {
        std::size_t prev = start, prevCount = run(start);
        if (prevCount == 0)
            return 0;
        int order = 0; // 1 same, 2 crossed
        std::size_t end = start + prevCount;
        for (;;) {
            const std::size_t count = run(end);
            if (count == 0)
                break;
            // Starts of the last triangle of the previous run and of the new one, three indices
            // before each run's end.
            const std::size_t pl = prev + prevCount - 3, nl = end + count - 3;
            // Same order pairs first with first and last with last. Crossed pairs the new run's
            // last triangle with the previous first, as when a row is walked back. The first join
            // sets the order, and a later one of the other kind ends the chain.
            const bool same = order != 2 && joins(prev, 0, end, 0) && joins(pl, 2, nl, 2);
            const bool crossed =
                !same && order != 1 && joins(prev, 0, nl, 2) && joins(pl, 2, end, 0);
            if (!same && !crossed)
                break;
            order = same ? 1 : 2;
            prev = end;
            prevCount = count;
            end += count;
        }
        return end - start;
    }
};

// One row of a triangle lattice: lines y = 2m with vertices at x = 2k +
// (m mod 2), row r between lines r and r + 1. Its strip starts on its top
// or bottom line, which gets `columns` vertices and the other line one
// fewer, in x order or reversed. The lattice is tilted (an orientation
// keeping map), so the boxes of neighbouring rows overlap.
void LatticeRow(std::vector<GSKickVertex>& vs, std::vector<std::uint16_t>& idx, int row,
                int column0, int columns, bool fromTop, bool reversed) {
    // With fromTop the strip starts on line `row`, otherwise on the line below it. Two
    // neighbouring rows can thus both start on the line they share.
    const int startLine = fromTop ? row : row + 1;
    const int otherLine = fromTop ? row + 1 : row;
    std::vector<GSKickVertex> strip;
    // The map turns and stretches by (3, 1) and (-1, 3). Its determinant of 10 is positive, so
    // sides are kept. The offset of 40 keeps Y positive, since x is subtracted.
    auto place = [](int x, int y) { return at(3 * x + y + 40, -x + 3 * y + 40); };
    for (int k = 0; k < columns; k++) {
        // Odd lines are shifted by one, so x + 1 on the other line falls on a lattice vertex
        // again. Leaving out the last one gives 2 * columns - 1 vertices.
        const int x = 2 * (column0 + k) + startLine % 2;
        strip.push_back(place(x, 2 * startLine));
        if (k + 1 < columns)
            strip.push_back(place(x + 1, 2 * otherLine));
    }
    if (reversed)
        std::reverse(strip.begin(), strip.end());
    // Taken before the insertion, so the new indices point at this row's own vertices.
    const auto first = static_cast<std::uint16_t>(vs.size());
    vs.insert(vs.end(), strip.begin(), strip.end());
    // Each step takes three consecutive vertices: 4 columns make 7 vertices, 5 triangles and 15
    // indices. With 2 columns there is one triangle, too short for a run.
    for (std::size_t t = 0; t + 2 < strip.size(); t++)
        for (std::size_t i = 0; i < 3; i++)
            idx.push_back(static_cast<std::uint16_t>(first + t + i));
}

} // namespace

TEST(OrvexGsQueries, StripChainsJoinTheRowsOfAGridAsTheModelDoes) {
    Configured c;
    RecordingGSRenderer gs;
    gs.RefreshActiveContext();
    GSVertexQueue& q = *gs.curQueue;
    GSIndexList& il = *gs.curIndexList;
    // Replaces the queue's content and sets both counts, so each list is seen as a complete draw.
    auto load = [&](const std::vector<GSKickVertex>& vs, const std::vector<std::uint16_t>& idx) {
        std::copy(vs.begin(), vs.end(), q.vertices);
        std::copy(idx.begin(), idx.end(), il.indices);
        il.count = static_cast<std::uint32_t>(idx.size());
        q.tail = q.next = static_cast<std::uint32_t>(vs.size());
    };
    // The second row's shape and whether it should join. Joining needs both rows to have their
    // longer side, with equally many vertices, on the common line. Starting on the other line or
    // with one column fewer leaves an end without a matching edge.
    struct Case {
        const char* name;
        bool secondFromTop, secondReversed;
        int secondColumns;
        bool joined;
    };
    // Row 0 from its bottom line, left to right, then row 1 below it.
    const Case cases[] = {
        {"same order", true, false, 4, true},
        {"turned back", true, true, 4, true},
        {"ends on the other line", false, false, 4, false},
        {"shorter row", true, false, 3, false},
    };
    for (const Case& k : cases) {
        std::vector<GSKickVertex> vs;
        std::vector<std::uint16_t> idx;
        LatticeRow(vs, idx, 0, 0, 4, false, false);
        const std::size_t firstRun = idx.size();
        LatticeRow(vs, idx, 1, 0, k.secondColumns, k.secondFromTop, k.secondReversed);
        // A last triangle apart, so the second run is not cut short.
        vs.push_back(at(300, 300));
        vs.push_back(at(301, 300));
        vs.push_back(at(300, 301));
        for (int i = 3; i >= 1; i--)
            idx.push_back(static_cast<std::uint16_t>(vs.size() - i));
        load(vs, idx);
        const StripModel model{vs, idx};
        ASSERT_EQ(model.run(0), firstRun) << k.name;
        // For joined rows that is 15 + 15 = 30 of the 33 indices, the separate triangle staying
        // out.
        const std::size_t expected = k.joined ? idx.size() - 3 : firstRun;
        ASSERT_EQ(model.chain(0), expected) << k.name;
        GSState::StripRun carried;
        EXPECT_EQ(gs.MatchStripChain(0, carried), expected) << k.name;
        // The run after the chain is handed on.
        EXPECT_EQ(carried.start, k.joined ? 0u : firstRun) << k.name;
        EXPECT_EQ(carried.count, k.joined ? 0u : idx.size() - 3 - firstRun) << k.name;
        if (!k.joined) {
            // Handing the carried run back in must give the same length as measuring it anew.
            // Nothing joins it, so it is a chain of one run.
            EXPECT_EQ(gs.MatchStripChain(carried.start, carried), idx.size() - 3 - firstRun);
        }

        // The rows overlap only in their boxes: joined, they are one unit
        // and the draw one batch.
        gs.vertexTrace.primClass = 2;
        gs.quadCacheValid[0] = gs.quadCacheValid[1] = false;
        gs.batchSizes.clear();
        gs.PrimClassBounds(true, false, 1.0f, nullptr);
        // The lone triangle lies clear of the rows and fits into the same batch: 33 / 3 = 11
        // triangles. For rows that don't join, the overlapping boxes of the tilted rows have to
        // cause a split.
        const std::vector<std::uint64_t> joinedBatches{idx.size() / 3};
        if (k.joined)
            EXPECT_EQ(gs.batchSizes, joinedBatches) << k.name;
        else
            EXPECT_GT(gs.batchSizes.size(), 1u) << k.name;
    }

    // The model and the chain agree from every position of lists of lattice
    // rows in random order, direction and starting line.
    std::mt19937 rng(94);
    int joins = 0;
    for (int round = 0; round < 1000; round++) {
        std::vector<GSKickVertex> vs;
        std::vector<std::uint16_t> idx;
        const int runs = 2 + static_cast<int>(rng() % 5);
        int row = static_cast<int>(rng() % 3);
        for (int r = 0; r < runs; r++) {
            // The row moves by at most one and stays within 0 to 4, so neighbours are frequent.
            // The same row can also come twice, which covers triangles lying on top of each other.
            row = std::clamp(row + static_cast<int>(rng() % 3) - 1, 0, 4);
            LatticeRow(vs, idx, row, static_cast<int>(rng() % 2), 2 + static_cast<int>(rng() % 3),
                       rng() % 2 != 0, rng() % 2 != 0);
        }
        load(vs, idx);
        const StripModel model{vs, idx};
        GSState::StripRun carried;
        // Every triangle is tried as a start, including those in the middle of a strip, where the
        // first triangle differs from the row's own.
        for (std::size_t start = 0; start + 3 <= idx.size(); start += 3) {
            const std::size_t expected = model.chain(start);
            ASSERT_EQ(gs.MatchStripChain(start, carried), expected)
                << "round " << round << " start " << start;
            // The chain is longer than its first run only if at least one other run was joined to
            // it.
            if (expected > model.run(start))
                joins++;
            // Each start stands on its own. A run carried over from the previous one would belong
            // to a different position in the list.
            carried = GSState::StripRun{};
        }
    }
    // Makes sure that the random rows do produce joins, and that the agreement is not just on
    // single runs and zeros.
    EXPECT_GT(joins, 40);
}
