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
