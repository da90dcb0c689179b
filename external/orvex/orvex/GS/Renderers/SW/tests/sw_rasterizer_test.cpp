#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "GSRasterizer.h"

namespace {

using isa_native::GSRasterizer;
using isa_native::GSRasterizerData;
using isa_native::GSScanlineLocalData;
using isa_native::GSVertexSW;

struct Span {
    int count, left, row;
    std::uint32_t coverage; // edge records only
    bool edge;
    float t;
    auto Key() const { return std::make_tuple(row, left, count, edge, coverage); }
    bool operator<(const Span& o) const { return Key() < o.Key(); }
    bool operator==(const Span& o) const { return Key() == o.Key(); }
};

thread_local std::vector<Span>* t_spans = nullptr;
thread_local int t_setups = 0;

void __attribute__((ms_abi))
RecordSetup(const GSVertexSW*, const std::uint16_t*, const GSVertexSW&, GSScanlineLocalData&) {
    t_setups++;
}
void __attribute__((ms_abi))
RecordSpan(int count, int left, int top, const GSVertexSW& span, GSScanlineLocalData&) {
    t_spans->push_back({count, left, top, 0, false, span.tex[1]});
}
void __attribute__((ms_abi))
RecordEdge(int count, int left, int top, const GSVertexSW& span, GSScanlineLocalData&) {
    std::uint32_t c;
    std::memcpy(&c, &span.pos[0], 4);
    t_spans->push_back({count, left, top, c, true, span.tex[1]});
}

GSVertexSW V(float x, float y) {
    GSVertexSW v{};
    v.pos[0] = x;
    v.pos[1] = y;
    v.rgba[0] = 1000.0f;
    return v;
}

struct Draw {
    std::unique_ptr<GSRasterizerData> data = std::make_unique<GSRasterizerData>();
    std::vector<GSVertexSW, std::allocator<GSVertexSW>> vertices;
    std::vector<std::uint16_t> indices;

    Draw(int cls, std::vector<GSVertexSW> v, bool aa = false, int clipRight = 2048,
         int clipBottom = 2048) {
        vertices = std::move(v);
        for (std::size_t i = 0; i < vertices.size(); i++)
            indices.push_back(static_cast<std::uint16_t>(i));
        GSRasterizerData& d = *data;
        d.clipRect[0] = 0;
        d.clipRect[1] = 0;
        d.clipRect[2] = clipRight;
        d.clipRect[3] = clipBottom;
        d.primitiveClass = cls;
        d.vertices = vertices.data();
        d.vertexCount = static_cast<int>(vertices.size());
        d.indices = indices.data();
        d.indexCount = static_cast<int>(indices.size());
        d.scanData.key.prim = static_cast<std::uint64_t>(cls);
        d.scanData.key.tfx = 0;
        d.scanData.key.fst = 1;
        d.setupPrimFn = &RecordSetup;
        d.drawScanlineFn = &RecordSpan;
        d.drawEdgeFn = aa ? &RecordEdge : nullptr;
    }
};

std::vector<Span> RasterizeSpans(Draw& draw, int threadIndex = 0, int threadCount = 1,
                                 int bandShift = 4, int* setups = nullptr) {
    std::vector<Span> spans;
    t_spans = &spans;
    t_setups = 0;
    auto r = std::make_unique<GSRasterizer>(nullptr, threadIndex, threadCount, bandShift);
    r->RasterizeDraw(*draw.data);
    if (setups)
        *setups = t_setups;
    t_spans = nullptr;
    return spans;
}

// Pixels (x, y) of the non-edge spans.
std::set<std::pair<int, int>> Pixels(const std::vector<Span>& spans) {
    std::set<std::pair<int, int>> p;
    for (const Span& s : spans)
        for (int i = 0; i < s.count; i++)
            p.insert({s.left + i, s.row});
    return p;
}

TEST(RasterizerTest, TriangleEdgeCases) {
    {
        Draw d(2, {V(0, 0), V(4, 0), V(0, 4)});
        const auto spans = RasterizeSpans(d);
        ASSERT_EQ(spans.size(), 4u);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(spans[i].row, i);
            EXPECT_EQ(spans[i].left, 0);
            EXPECT_EQ(spans[i].count, 4 - i);
        }
        EXPECT_EQ(d.data->PixelCount(), 10);
    }
    {
        Draw d(2, {V(0, 2.5f), V(4, 2.5f), V(9, 2.5f)});
        EXPECT_TRUE(RasterizeSpans(d).empty());
        Draw c(2, {V(0, 0), V(2, 2), V(4, 4)});
        EXPECT_TRUE(RasterizeSpans(c).empty());
    }
    {
        Draw d(2, {V(0, 0.2f), V(8, 0.2f), V(0, 3.0f)});
        std::set<int> rows;
        for (const Span& s : RasterizeSpans(d))
            rows.insert(s.row);
        EXPECT_EQ(rows, (std::set<int>{1, 2}));
    }
}

TEST(RasterizerTest, PointsAndSprites) {
    {
        Draw d(0, {V(3.5f, 7.49f)});
        const auto spans = RasterizeSpans(d);
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].left, 4);
        EXPECT_EQ(spans[0].row, 7);
    }
    {
        Draw d(3, {V(0, 0), V(4, 4)});
        std::set<std::pair<int, int>> want;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                want.insert({x, y});
        EXPECT_EQ(Pixels(RasterizeSpans(d)), want);
        Draw e(3, {V(0.5f, 0.5f), V(1.0f, 1.0f)});
        EXPECT_TRUE(RasterizeSpans(e).empty());
    }
    // SCANMSK 2 skips even rows, 3 odd rows; skipped rows still advance t.
    for (int msk : {2, 3}) {
        GSVertexSW a = V(0, 0), b = V(4, 8);
        a.tex[1] = 0.0f;
        b.tex[1] = 800.0f;
        Draw d(3, {a, b});
        d.data->rowMask = static_cast<std::uint8_t>(msk);
        const auto spans = RasterizeSpans(d);
        ASSERT_EQ(spans.size(), 4u);
        for (const Span& s : spans) {
            EXPECT_EQ(s.row & 1, msk == 2 ? 1 : 0);
            EXPECT_FLOAT_EQ(s.t, 100.0f * s.row);
        }
    }
}

// A point a little left of the clip's first column rounds down to column -1.
TEST(RasterizerTest, PointJustLeftOfTheClipIsNotDrawn) {
    Draw d(0, {V(-0.7f, 3.0f), V(3.0f, -0.7f), V(-0.4f, 3.0f)});
    const auto spans = RasterizeSpans(d);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].left, 0); // -0.4 + 0.5 lies on column 0
    EXPECT_EQ(d.data->PixelCount(), 1);
}

TEST(RasterizerTest, Lines) {
    {
        Draw d(1, {V(0, 0), V(4, 0)});
        std::set<std::pair<int, int>> want = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
        EXPECT_EQ(Pixels(RasterizeSpans(d)), want);
        Draw e(1, {V(0.5f, 0), V(4.5f, 0)});
        want = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
        EXPECT_EQ(Pixels(RasterizeSpans(e)), want);
        Draw f(1, {V(2, 2), V(2, 2)});
        EXPECT_TRUE(RasterizeSpans(f).empty());
    }
    {
        Draw d(1, {V(0, 0.25f), V(4, 0.25f)}, true);
        const auto spans = RasterizeSpans(d);
        ASSERT_EQ(spans.size(), 8u);
        for (int x = 0; x < 4; x++) {
            EXPECT_EQ(spans[2 * x].left, x);
            EXPECT_EQ(spans[2 * x].row, 0);
            EXPECT_EQ(spans[2 * x].coverage, 49152u);
            EXPECT_EQ(spans[2 * x + 1].row, 1);
            EXPECT_EQ(spans[2 * x + 1].coverage, 16383u);
        }
        EXPECT_EQ(d.data->PixelCount(), 8);
    }
    // A horizontal line on another thread's band: nothing without AA; with
    // AA the neighbours on this thread's rows are kept.
    {
        Draw d(1, {V(0, 15.75f), V(4, 15.75f)});
        EXPECT_TRUE(RasterizeSpans(d, 0, 2, 4).empty());
        Draw a(1, {V(0, 15.75f), V(4, 15.75f)}, true);
        const auto spans = RasterizeSpans(a, 0, 2, 4);
        ASSERT_FALSE(spans.empty());
        for (const Span& s : spans)
            EXPECT_EQ(s.row, 15);
    }
}

// An anti-aliased line longer than the span buffer keeps every record, with
// the primitive set up again for the second batch.
TEST(RasterizerTest, LongAntiAliasedLineLosesNoRecord) {
    Draw d(1, {V(0, 0.25f), V(1500, 0.25f)}, true);
    int setups = 0;
    const auto spans = RasterizeSpans(d, 0, 1, 4, &setups);
    EXPECT_EQ(spans.size(), 3000u);
    EXPECT_EQ(setups, 2);
    EXPECT_EQ(d.data->PixelCount(), 3000);
}

TEST(RasterizerTest, BandsOfTwoThreads) {
    Draw d(2, {V(0, 10), V(100, 10), V(0, 41)});
    std::set<int> rows0, rows1;
    for (const Span& s : RasterizeSpans(d, 0, 2, 4))
        rows0.insert(s.row);
    for (const Span& s : RasterizeSpans(d, 1, 2, 4))
        rows1.insert(s.row);
    std::set<int> want0, want1;
    for (int y = 10; y <= 15; y++)
        want0.insert(y);
    for (int y = 32; y <= 40; y++)
        want0.insert(y);
    for (int y = 16; y <= 31; y++)
        want1.insert(y);
    EXPECT_EQ(rows0, want0);
    EXPECT_EQ(rows1, want1);
    for (int opt : {0, 9, -1, 100})
        EXPECT_EQ(GSRasterizer(nullptr, 0, 1, opt).BandShift(), 4);
    EXPECT_EQ(GSRasterizer(nullptr, 0, 1, 1).BandShift(), 1);
}

TEST(RasterizerTest, EmptyIndexArrayLeavesTheCountsAlone) {
    Draw d(2, {V(0, 0), V(4, 0), V(0, 4)});
    d.data->pixelCounts[0] = 1234;
    d.data->indexCount = 0;
    std::vector<Span> spans;
    t_spans = &spans;
    GSRasterizer r(nullptr, 0, 1, 4);
    r.RasterizeDraw(*d.data);
    t_spans = nullptr;
    EXPECT_TRUE(spans.empty());
    EXPECT_EQ(d.data->pixelCounts[0], 1234);
    EXPECT_EQ(r.PixelsSinceReset(false), 0u);
}

std::vector<Draw> RandomDraws(std::mt19937& rng, bool aa) {
    std::uniform_real_distribution<float> pos(-20.0f, 300.0f);
    const auto q = [&] { return std::round(pos(rng) * 16.0f) / 16.0f; };
    std::vector<Draw> draws;
    for (int i = 0; i < 40; i++) {
        draws.emplace_back(2, std::vector<GSVertexSW>{V(q(), q()), V(q(), q()), V(q(), q())}, aa,
                           256, 256);
        draws.emplace_back(3, std::vector<GSVertexSW>{V(q(), q()), V(q(), q())}, false, 256, 256);
        draws.emplace_back(1, std::vector<GSVertexSW>{V(q(), q()), V(q(), q())}, aa, 256, 256);
        draws.emplace_back(0, std::vector<GSVertexSW>{V(q(), q()), V(q(), q()), V(q(), q())}, false,
                           256, 256);
    }
    return draws;
}

// Anti-aliased triangles: the filled spans come first, then one-pixel edge
// records inside the clip and around the triangle, each counted as one pixel.
TEST(RasterizerTest, EdgePassFollowsTheFillAndCountsOnePixelPerRecord) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> pos(2.0f, 60.0f);
    int edgeRecords = 0;
    for (int i = 0; i < 200; i++) {
        const GSVertexSW a = V(pos(rng), pos(rng)), b = V(pos(rng), pos(rng)),
                         c = V(pos(rng), pos(rng));
        Draw aa(2, {a, b, c}, true, 64, 64);
        Draw plain(2, {a, b, c}, false, 64, 64);
        const auto withEdges = RasterizeSpans(aa);
        const auto fill = RasterizeSpans(plain);
        ASSERT_GE(withEdges.size(), fill.size());
        std::int64_t pixels = 0;
        for (std::size_t k = 0; k < withEdges.size(); k++) {
            const Span& s = withEdges[k];
            if (k < fill.size()) {
                EXPECT_FALSE(s.edge);
                EXPECT_EQ(s, fill[k]);
                pixels += s.count;
                continue;
            }
            EXPECT_TRUE(s.edge);
            EXPECT_EQ(s.count, 1);
            EXPECT_LE(s.coverage, 65535u);
            const float minX = std::min({a.pos[0], b.pos[0], c.pos[0]});
            const float maxX = std::max({a.pos[0], b.pos[0], c.pos[0]});
            const float minY = std::min({a.pos[1], b.pos[1], c.pos[1]});
            const float maxY = std::max({a.pos[1], b.pos[1], c.pos[1]});
            EXPECT_GE(s.left, std::floor(minX) - 1);
            EXPECT_LE(s.left, std::ceil(maxX) + 1);
            EXPECT_GE(s.row, std::floor(minY) - 1);
            EXPECT_LE(s.row, std::ceil(maxY) + 1);
            pixels += 1;
            edgeRecords++;
        }
        EXPECT_EQ(aa.data->PixelCount(), pixels);
        EXPECT_EQ(plain.data->PixelCount(),
                  pixels - static_cast<std::int64_t>(withEdges.size() - fill.size()));
    }
    EXPECT_GT(edgeRecords, 1000);
}

// The threads' records together are exactly the single thread's, each once.
TEST(RasterizerTest, ThreadsPartitionTheSingleThreadSpans) {
    std::mt19937 rng(77);
    for (bool aa : {false, true}) {
        std::vector<Draw> draws = RandomDraws(rng, aa);
        for (Draw& d : draws) {
            std::vector<Span> single = RasterizeSpans(d);
            std::sort(single.begin(), single.end());
            for (int threads = 1; threads <= 8; threads++) {
                for (int shift = 1; shift <= 8; shift++) {
                    std::vector<Span> all;
                    for (int t = 0; t < threads; t++) {
                        const auto part = RasterizeSpans(d, t, threads, shift);
                        for (const Span& s : part)
                            EXPECT_NE((s.row >> shift) % threads, -1);
                        all.insert(all.end(), part.begin(), part.end());
                    }
                    std::sort(all.begin(), all.end());
                    ASSERT_EQ(all, single) << "threads " << threads << " shift " << shift
                                           << " class " << d.data->primitiveClass;
                }
            }
        }
    }
}

// Several threads drawing one record each keep their own pixel count.
TEST(RasterizerTest, ConcurrentThreadsSumTheirPixelCounts) {
    Draw d(2, {V(0, 0), V(512, 0), V(0, 512)});
    const auto single = Pixels(RasterizeSpans(d));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            std::vector<Span> spans;
            t_spans = &spans;
            GSRasterizer r(nullptr, t, 4, 3);
            r.RasterizeDraw(*d.data);
            t_spans = nullptr;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(d.data->PixelCount(), static_cast<std::int64_t>(single.size()));
}

// Triangle and sprite coverage against a pixel-by-pixel model of the fill
// rule, in exact integer arithmetic on the 1/16 grid.
TEST(RasterizerTest, CoverageMatchesAnIndependentModel) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pos(-200, 2000); // sixteenths
    int compared = 0, skipped = 0;
    for (int i = 0; i < 300; i++) {
        int X[3], Y[3];
        for (int k = 0; k < 3; k++) {
            X[k] = pos(rng);
            Y[k] = pos(rng);
        }
        Draw d(2,
               {V(X[0] / 16.0f, Y[0] / 16.0f), V(X[1] / 16.0f, Y[1] / 16.0f),
                V(X[2] / 16.0f, Y[2] / 16.0f)},
               false, 100, 110);
        // Model: sort by y; a pixel centre (x, y) is covered when it lies on
        // or right of the left edge, strictly left of the right edge, on or
        // below the top vertex and strictly above the bottom one.
        int o[3] = {0, 1, 2};
        std::stable_sort(o, o + 3, [&](int a, int b) { return Y[a] < Y[b]; });
        const long long tx = X[o[0]], ty = Y[o[0]], mx = X[o[1]], my = Y[o[1]], bx = X[o[2]],
                        by = Y[o[2]];
        const long long D = (bx - tx) * (my - ty) - (by - ty) * (mx - tx);
        std::set<std::pair<int, int>> model;
        bool nearHit = false;
        if (D != 0 && ty != by) {
            for (int y = 0; y < 110; y++) {
                const long long Y16 = 16LL * y;
                if (Y16 < ty || Y16 >= by)
                    continue;
                // Long edge and the short edge spanning this row, as x =
                // num / den in sixteenths.
                const auto edgeX = [&](long long ax, long long ay, long long cx, long long cy,
                                       long long& num, long long& den) {
                    num = ax * (cy - ay) + (Y16 - ay) * (cx - ax);
                    den = cy - ay;
                };
                long long ln, ld, sn, sd;
                edgeX(tx, ty, bx, by, ln, ld);
                if (Y16 < my)
                    edgeX(tx, ty, mx, my, sn, sd);
                else
                    edgeX(mx, my, bx, by, sn, sd);
                const bool midLeft = D >= 0;
                for (int x = 0; x < 100; x++) {
                    const long long X16 = 16LL * x;
                    // x ≥ edge ⇔ X16 × den ≥ num (den > 0)
                    const bool geLong = X16 * ld >= ln, geShort = X16 * sd >= sn;
                    if (X16 * ld == ln || X16 * sd == sn)
                        nearHit = true;
                    const bool in = midLeft ? (geShort && !geLong) : (geLong && !geShort);
                    if (in)
                        model.insert({x, y});
                }
            }
        }
        if (nearHit) {
            skipped++; // a centre exactly on an edge depends on float rounding
            continue;
        }
        compared++;
        EXPECT_EQ(Pixels(RasterizeSpans(d)), model) << i;
    }
    EXPECT_GT(compared, 200);
    RecordProperty("skipped", skipped);
}

} // namespace
