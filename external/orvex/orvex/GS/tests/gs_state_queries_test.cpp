// What the renderers ask about the current draw, each against a brute-force
// model written from the rules: region-repeat ranges, rectangle pairs, the
// TEX0 of a mipmap level, and the texel rectangle of simple draws.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"
#include "recording_gs_renderer.h"

using namespace OrvexGs;
using vxtest::RecordingGSRenderer;

namespace {

struct Configured {
    Configured() {
        saved = GSConfig;
        GSConfig.renderer = GSRendererType::SW;
    }
    ~Configured() { GSConfig = saved; }
    GSConfigOptions saved;
};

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
                    if ((low < 0) != (high < 0)) {
                        EXPECT_TRUE(got);
                        EXPECT_EQ(first, static_cast<int>(fix));
                        EXPECT_EQ(end, static_cast<int>((fix | mask) + 1));
                        continue;
                    }
                    int lo = INT32_MAX;
                    int hi = INT32_MIN;
                    bool changes = false;
                    for (int u = low; u <= high; ++u) {
                        const int v = static_cast<int>((static_cast<std::uint32_t>(u) & mask) | fix);
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                        changes = changes || v != u;
                    }
                    ASSERT_EQ(got, changes) << fix << " " << mask << " " << low << " " << high;
                    ASSERT_EQ(first, lo) << fix << " " << mask << " " << low << " " << high;
                    ASSERT_EQ(end, hi + 1) << fix << " " << mask << " " << low << " " << high;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 100000);
    int first = 0;
    int end = 0;
    EXPECT_FALSE(GSRegionRepeatRange(0, 0x3FF, 5, 9, first, end));
    EXPECT_EQ(first, 5);
    EXPECT_EQ(end, 10);
}

TEST(OrvexGsQueries, TrianglePairBecomesTheSpriteOfItsRightAngleCornersInAll36Orders) {
    Configured c;
    RecordingGSRenderer gs;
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
    do {
        std::array<std::uint16_t, 3> t2 = {0, 2, 3};
        do {
            const std::uint16_t idx[6] = {t1[0], t1[1], t1[2], t2[0], t2[1], t2[2]};
            GSKickVertex first{};
            GSKickVertex second{};
            ASSERT_TRUE(gs.TrianglePairToSprite(vs.data(), idx, first, second)) << orders;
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
    uv[1].u = 0; // B's U no longer follows its X
    EXPECT_FALSE(gs.TrianglePairToSprite(uv.data(), idx, first, second));

    // A sprite is copied out as it is.
    gs.vertexTrace.primClass = 3;
    const std::uint16_t sprite[2] = {2, 0};
    EXPECT_TRUE(gs.TrianglePairToSprite(vs.data(), sprite, first, second));
    EXPECT_EQ(first.x, C.x);
    EXPECT_EQ(second.x, A.x);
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
    x.MIPTBP1.U64 = 0x200 | 2ull << 14 | 0x300ull << 20 | 1ull << 34 | 0x380ull << 40 | 1ull << 54;
    x.MIPTBP2.U64 = 0x400 | 3ull << 14 | 0x500ull << 20 | 5ull << 34 | 0x600ull << 40 | 6ull << 54;
    gs.RefreshActiveContext();
    const std::uint32_t bases[7] = {0x100, 0x200, 0x300, 0x380, 0x400, 0x500, 0x600};
    const std::uint32_t widths[7] = {4, 2, 1, 1, 3, 5, 6};
    for (int level = 0; level <= 6; ++level) {
        const GIFRegTEX0 t = gs.MipLevelTEX0(level);
        EXPECT_EQ(t.TBP0, bases[level]) << level;
        EXPECT_EQ(t.TBW, widths[level]) << level;
        EXPECT_EQ(t.TW, static_cast<std::uint64_t>(level < 8 ? 8 - level : 0)) << level;
        EXPECT_EQ(t.TH, static_cast<std::uint64_t>(level < 2 ? 2 - level : 0)) << level;
        EXPECT_EQ(t.CBP, 0x3FFFu);
        EXPECT_EQ(t.PSM, 0x13u);
    }
    const GIFRegTEX0 bad = gs.MipLevelTEX0(7);
    EXPECT_EQ(bad.TBP0, 0x100u);
    EXPECT_EQ(bad.TW, 1u);
}

TEST(OrvexGsQueries, TextureUsageRectOfSimpleDraws) {
    Configured c;
    RecordingGSRenderer gs;
    GIFRegTEX0 t;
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
    if (!textured) {
        return {vlo, vhi};
    }
    switch (tfx) {
    case 0:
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
                            gs.curEnv.TEXA.TA0 = 0x30;
                            gs.curEnv.TEXA.TA1 = 0x90;
                            gs.curEnv.TEXA.AEM = static_cast<unsigned>(aem);
                            gs.vertexTrace.minColour[3] = vlo;
                            gs.vertexTrace.maxColour[3] = vhi;
                            gs.vertexTrace.alphaRangeValid = false;
                            const std::int32_t* r = gs.GetAlphaRange();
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
                            EXPECT_EQ(r[2], r[0]);
                            EXPECT_EQ(r[3], r[1]);
                            ++cases;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(cases, 300);
    // The caller's own texture range for a 32-bit texture.
    gs.curEnv.PRIM.U64 = 3 | 1u << 4;
    x.TEX0.PSM = 0;
    x.TEX0.TFX = 1;
    gs.CalcAlphaRange(10, 300);
    EXPECT_EQ(gs.vertexTrace.alphaRange[0], 10);
    EXPECT_EQ(gs.vertexTrace.alphaRange[1], 255);
    // The test narrows the first pair only.
    gs.ClampAlphaRangeToTest(2, 100);
    EXPECT_EQ(gs.vertexTrace.alphaRange[1], 99);
    EXPECT_EQ(gs.vertexTrace.alphaRange[3], 255);
}

TEST(OrvexGsQueries, AlphaTestAndBlendTables) {
    Configured c;
    RecordingGSRenderer gs;
    GSDrawContextRegs& x = gs.curEnv.CTXT[0];
    gs.RefreshActiveContext();
    gs.vertexTrace.primClass = 2;
    struct Case {
        int atst, aref, afail, lo, hi;
        bool result;
        std::uint32_t frameMask;
        int zMask;
    };
    const Case cases[] = {
        {5, 0x80, 0, 0x80, 0xFF, true, 0, 0},          // GEQUAL, all pass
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
        gs.vertexTrace.alphaRange[0] = gs.vertexTrace.alphaRange[2] = k.lo;
        gs.vertexTrace.alphaRange[1] = gs.vertexTrace.alphaRange[3] = k.hi;
        gs.vertexTrace.alphaRangeValid = true;
        std::uint32_t fm = 0;
        int zm = 0;
        EXPECT_EQ(gs.TryAlphaTest(fm, zm), k.result);
        EXPECT_EQ(fm, k.frameMask);
        EXPECT_EQ(zm, k.zMask);
    }

    struct Blend {
        bool abe, aa1;
        int a, b, cc, d, fix;
        std::uint32_t psm, fbmsk;
        bool keeps;
    };
    const Blend blends[] = {
        {false, false, 0, 1, 0, 1, 0, 0, 0, true},        // no blending
        {true, true, 0, 1, 0, 1, 0, 0, 0, false},         // antialiased
        {true, false, 0, 1, 2, 1, 128, 0, 0, true},       // Cs at FIX 1.0
        {true, false, 0, 1, 2, 1, 64, 0, 0, false},       // half-way
        {true, false, 0, 0, 0, 0, 0, 0, 0, true},         // (Cs - Cs) * As + Cs
        {true, false, 0, 0, 0, 2, 0, 0, 0, false},        // + 0: black
        {true, false, 0, 1, 1, 1, 0, 1, 0, true},         // Ad of a 24-bit frame is 1.0
        {true, false, 0, 1, 1, 1, 0, 0, 0, false},        // Ad unknown
        {true, false, 0, 1, 2, 1, 64, 0, 0x00FFFFFF, true}, // colour masked off
        {true, false, 2, 2, 0, 2, 0, 0, 0, false},        // + 0 only
    };
    gs.vertexTrace.alphaRange[0] = gs.vertexTrace.alphaRange[1] = 128;
    gs.vertexTrace.alphaRangeValid = true;
    for (const Blend& k : blends) {
        SCOPED_TRACE(::testing::Message() << k.a << k.b << k.cc << k.d << " FIX " << k.fix);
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
    const std::uint16_t idx[6] = {0, 1, 2, 3, 4, 2};
    std::memcpy(il.indices, idx, sizeof(idx));
    il.count = 6;
    q.head = 0;
    q.tail = 5;
    q.next = 6;
    gs.vertexTrace.primClass = 1;
    gs.vertexTrace.nanTex = 0;
    gs.vertexTrace.minTex[0] = -5000.0f * 16;
    gs.vertexTrace.maxTex[0] = 5000.0f * 16;
    gs.vertexTrace.minTex[1] = gs.vertexTrace.maxTex[1] = 8.0f;
    const float l = 32766.0f / 16.0f;
    const float limits[4] = {l, l, 32766.0f, 32766.0f};
    gs.RewriteLargeSTForPrim(limits, true);
    ASSERT_EQ(il.count, 6u);
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(il.indices[i], i);
    }
    const GSKickVertex* v = q.vertices;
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
    EXPECT_EQ(q.tail, 6u);
    EXPECT_EQ(q.next, 7u);
    EXPECT_EQ(gs.vertexTrace.maxTex[0], l * 16.0f);
    EXPECT_EQ(gs.vertexTrace.minTex[0], 0.0f);
}
