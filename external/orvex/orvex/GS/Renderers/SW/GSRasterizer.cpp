/*
 * Turns the points, lines, triangles and sprites of one draw into horizontal spans and single
 * pixels, and passes them to the draw's scanline and edge functions. RasterizeDraw loads the
 * draw's state into members, clamps the clip and dispatches by primitive class. Triangles and
 * lines queue records through Append, which Flush sets up and draws; points and sprites call the
 * drawing functions directly. Rows are split into bands by thread index, so several rasterizers
 * can take the same draw and keep just the rows they own. BeginPrimitive must come before the
 * first Append, and Flush before the vertices, indices or gradient it points at go away.
 */
#include "GSRasterizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "orvex/common/Assertions.h"

namespace isa_native {

namespace {

constexpr int kBandTableRows = 2048;
// Guest positions are 12.4 values less the drawing offset, so anything
// farther out than this came from a broken vertex and is not rasterized.
constexpr float kPositionLimit = 65536.0f;

// Float to an integer in [lo, hi]; NaN gives lo.
inline int ClampToInt(float v, int lo, int hi) {
    // The comparisons are negated so that NaN lands in this branch, and both limits are tested
    // before the cast because converting an out-of-range float to int is undefined.
    if (!(v >= static_cast<float>(lo)))
        return lo;
    if (!(v <= static_cast<float>(hi)))
        return hi;
    return static_cast<int>(v);
}

// NaN fails the comparison as well, so a vertex that passes has finite coordinates and the later
// float to int conversions stay in range.
inline bool SanePosition(const GSVertexSW& v) {
    return std::fabs(v.pos[0]) <= kPositionLimit && std::fabs(v.pos[1]) <= kPositionLimit;
}

inline float Clamp32640(float v) {
    if (!(v > 0.0f))
        return 0.0f;
    return v > 32640.0f ? 32640.0f : v;
}

// The 32-bit wrapping arithmetic of the edge equations, without signed
// overflow.
inline std::int32_t Wrap(std::int64_t v) {
    // Going through unsigned keeps the low 32 bits: 0x80000000 becomes -2147483648 rather than an
    // overflow.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}
inline std::int32_t WrapAdd(std::int32_t a, std::int32_t b) {
    return Wrap(std::int64_t{a} + b);
}

// The interpolated values at a walker's current pixel. The same type holds the change per
// major-axis pixel, so a step is one Add. Depth stays in double because a float cannot hold a full
// 32-bit depth value.
struct Running {
    float x, y;
    double z;
    float tex[4];
    float rgba[4];

    void From(const GSVertexSW& v) {
        x = v.pos[0];
        y = v.pos[1];
        z = v.p.zd;
        std::memcpy(tex, v.tex, sizeof(tex));
        std::memcpy(rgba, v.rgba, sizeof(rgba));
    }
    // w is the length along the major axis and must not be zero; the walkers return on very short
    // lines before they call this.
    void Scaled(const GSVertexSW& v, float w) {
        x = v.pos[0] / w;
        y = v.pos[1] / w;
        z = v.p.zd / static_cast<double>(w);
        for (int i = 0; i < 4; i++) {
            tex[i] = v.tex[i] / w;
            rgba[i] = v.rgba[i] / w;
        }
    }
    // Moves from the vertex to the first pixel centre. o may be negative, when that centre lies
    // behind the vertex.
    void AddScaled(const Running& d, float o) {
        x += o * d.x;
        y += o * d.y;
        z += static_cast<double>(o) * d.z;
        for (int i = 0; i < 4; i++) {
            tex[i] += o * d.tex[i];
            rgba[i] += o * d.rgba[i];
        }
    }
    void Add(const Running& d) {
        x += d.x;
        y += d.y;
        z += d.z;
        for (int i = 0; i < 4; i++) {
            tex[i] += d.tex[i];
            rgba[i] += d.rgba[i];
        }
    }
    // A one-pixel record of the line and edge walkers.
    void Store(GSVertexSW& r, int col, int row, std::uint32_t zmax) const {
        r.pos[0] = x;
        r.pos[1] = y;
        // The clamp works on a copy, so the running depth keeps its true value and later steps are
        // not bent by it. NaN becomes 0.
        double zc = z;
        if (!(zc > 0.0))
            zc = 0.0;
        if (zc > static_cast<double>(zmax))
            zc = static_cast<double>(zmax);
        r.p.zd = zc;
        // Flush reads these slots back as pixel count, column and row.
        r.spareI[0] = 1;
        r.spareI[1] = col;
        r.spareI[2] = row;
        r.spareI[3] = 0;
        r.tex[0] = tex[0];
        r.tex[1] = tex[1];
        r.tex[2] = tex[2];
        r.tex[3] = Clamp32640(tex[3]);
        for (int i = 0; i < 4; i++)
            r.rgba[i] = Clamp32640(rgba[i]);
    }
};

// Stores the integer's bits in the float slot that held x, so it has to run after Store, which
// would overwrite it.
inline void SetCoverage(GSVertexSW& r, std::uint32_t coverage) {
    std::memcpy(&r.pos[0], &coverage, sizeof(coverage));
}

// Scales 0..1 to 0..65535 and truncates: 0.25 gives 16383. Negative values and NaN give 0.
inline std::uint32_t CoverageOf(float k) {
    const float c = k * 65535.0f;
    if (!(c > 0.0f))
        return 0;
    if (c >= 65535.0f)
        return 65535;
    return static_cast<std::uint32_t>(c);
}

GSVertexSW Delta(const GSVertexSW& a, const GSVertexSW& b) {
    GSVertexSW d{};
    d.pos[0] = b.pos[0] - a.pos[0];
    d.pos[1] = b.pos[1] - a.pos[1];
    d.p.zd = b.p.zd - a.p.zd;
    for (int i = 0; i < 4; i++) {
        d.tex[i] = b.tex[i] - a.tex[i];
        d.rgba[i] = b.rgba[i] - a.rgba[i];
    }
    return d;
}

// Steps one pixel at a time along the longer axis and keeps a scaled error e for the other axis,
// where e / d is the signed distance of the line from the centre of pixel `minor`. From (10, 4) to
// (14, 6), d is 2048 and f is 1024: columns 10, 11, 12 and 13 get rows 4, 5, 5 and 6.
template <bool XMajor, bool PX, bool PY, bool AA>
void WalkLine(GSRasterizer& r, const GSVertexSW& v0, const GSVertexSW& v1, const GSVertexSW& dv) {
    constexpr int ma = XMajor ? (PX ? 1 : -1) : (PY ? 1 : -1);
    constexpr int mb = XMajor ? (PY ? 1 : -1) : (PX ? 1 : -1);
    // A is the index of the major axis in pos and B that of the minor one; ma and mb are the signs
    // of travel along them.
    constexpr int A = XMajor ? 0 : 1;
    constexpr int B = 1 - A;
    const float w = std::fabs(dv.pos[A]);
    const float s0 = std::floor(v0.pos[A] + 0.5f), t0 = std::floor(v0.pos[B] + 0.5f);
    const float s1 = std::floor(v1.pos[A] + 0.5f), t1 = std::floor(v1.pos[B] + 0.5f);
    // The sum of both offsets from the nearest pixel centre; 0.5 is the edge of a diamond around
    // that centre.
    const float m0 = std::fabs(v0.pos[A] - s0) + std::fabs(v0.pos[B] - t0);
    const float m1 = std::fabs(v1.pos[A] - s1) + std::fabs(v1.pos[B] - t1);
    // True when the point has already left the pixel's diamond in the direction of travel. A point
    // exactly on the diamond's edge counts as out when its minor offset is not negative.
    const auto exits = [](float pa, float pb, float s, float t, float m) {
        const float da = pa - s;
        return m >= 0.5f && (ma > 0 ? da > 0.0f : da < 0.0f) && (m > 0.5f || pb - t >= 0.0f);
    };
    const int is0 = static_cast<int>(s0), it0 = static_cast<int>(t0), is1 = static_cast<int>(s1);
    // The first pixel is skipped if the line starts beyond its diamond, and the last is drawn just
    // when the line leaves its diamond. Going right, a start at (10.375, 4.25) has the sum 0.625
    // and begins at column 11. A line from (10, 4) to (14, 4) draws columns 10 to 13, so a line
    // that continues from there does not draw column 14 twice.
    const int a0 = exits(v0.pos[A], v0.pos[B], s0, t0, m0) ? is0 + ma : is0;
    const int a1 = exits(v1.pos[A], v1.pos[B], s1, t1, m1) ? is1 : is1 - ma;
    // No pixel is left to draw. The loop below ends on j == a1, so it would not stop properly if
    // a1 lay behind a0.
    if ((a1 - a0) * ma < 0)
        return;
    // A flat line without coverage stays in one row, so the other threads can leave now. With
    // coverage the neighbouring row may belong to this thread.
    if (!AA && dv.pos[1] == 0.0f && !r.OwnsRow(it0))
        return;
    // Lengths are held in 1/512 pixel. A line shorter than that gives d = 0, and returning here
    // keeps the divisions by w and ef away from zero.
    const int d = static_cast<int>(512.0f * w);
    if (d <= 0)
        return;
    // The change of e per major step. The major axis is the longer one, so f is not larger than d
    // in magnitude and one correction per step in the loop is enough.
    const int f = static_cast<int>(512.0f * dv.pos[B]);
    const float ef = static_cast<float>(d);
    const int half = d / 2;
    Running step;
    step.Scaled(dv, w);
    const float o = (static_cast<float>(a0) - v0.pos[A]) * static_cast<float>(ma);
    Running run;
    run.From(v0);
    run.AddScaled(step, o);
    // The error at the first pixel: the slope over the distance o plus the start's own offset from
    // row or column t0. The two loops below then move minor to the pixel nearest the line.
    int e = static_cast<int>(static_cast<float>(f) * o) + static_cast<int>((v0.pos[B] - t0) * ef);
    int minor = it0;
    while (e >= half) {
        e -= d;
        minor++;
    }
    while (e < -half) {
        e += d;
        minor--;
    }
    const GSRasterizer::Clip& clip = r.ClipRect();
    const std::uint32_t zmax = r.DepthMax();
    // The walk runs over the whole line on each thread, and this test keeps the pixels in the clip
    // and in the thread's own rows. Skipped pixels still advance the state, so threads agree on
    // the path.
    const auto inside = [&](int col, int row) {
        return col >= clip.left && col < clip.right && row >= clip.top && row < clip.bottom &&
               r.OwnsRow(row);
    };
    for (int j = a0;; j += ma) {
        const int col = XMajor ? j : minor;
        const int row = XMajor ? minor : j;
        if (inside(col, row)) {
            GSVertexSW rec;
            run.Store(rec, col, row, zmax);
            if (AA) {
                // The nearest pixel and its neighbour share the full coverage: at a distance of
                // 0.25 they get 49152 and 16383, which add up to 65535.
                const float dist = std::fabs(static_cast<float>(e) / ef);
                SetCoverage(rec, 65535u - CoverageOf(dist));
            }
            r.Append(rec);
        }
        if (AA) {
            // The neighbour is on the side of the pixel where the line passes. At e = 0 it is
            // still appended, with coverage 0.
            const int nb = e < 0 ? minor - 1 : minor + 1;
            const int ncol = XMajor ? j : nb;
            const int nrow = XMajor ? nb : j;
            if (inside(ncol, nrow)) {
                GSVertexSW rec;
                run.Store(rec, ncol, nrow, zmax);
                SetCoverage(rec, CoverageOf(std::fabs(static_cast<float>(e) / ef)));
                r.Append(rec);
            }
        }
        if (j == a1)
            break;
        e += f;
        run.Add(step);
        // e moves in one direction according to mb, so just that side needs a test.
        if (mb > 0) {
            if (e >= half) {
                e -= d;
                minor++;
            }
        } else if (e < -half) {
            e += d;
            minor--;
        }
    }
}

// Walks one triangle edge and gives, per major step, the pixel next to the edge on the side chosen
// by S, with a coverage that falls with its distance from the edge. e1 and e2 are the equations of
// the other two edges; a pixel must be inside both, which trims the walk at the corners. T tells
// that a centre exactly on this edge already belongs to the triangle's spans.
template <bool XMajor, bool PX, bool PY, bool T, bool S>
void WalkEdge(GSRasterizer& r, const GSVertexSW& v0, const GSVertexSW& v1, const GSVertexSW& dv,
              const GSRasterizer::EdgeEquation& e1, const GSRasterizer::EdgeEquation& e2) {
    if (dv.pos[0] == 0.0f && dv.pos[1] == 0.0f)
        return;
    constexpr int ma = XMajor ? (PX ? 1 : -1) : (PY ? 1 : -1);
    constexpr int mb = XMajor ? (PY ? 1 : -1) : (PX ? 1 : -1);
    constexpr int A = XMajor ? 0 : 1;
    constexpr int B = 1 - A;
    const float w = std::fabs(dv.pos[A]);
    const GSRasterizer::Clip& clip = r.ClipRect();
    // The edge's bounding box, widened to whole pixels and cut to the clip. Both ends are
    // inclusive here, hence the -1 on the clip's right and bottom.
    const int colLo =
        std::max(static_cast<int>(std::floor(std::min(v0.pos[0], v1.pos[0]))), clip.left);
    const int colHi =
        std::min(static_cast<int>(std::ceil(std::max(v0.pos[0], v1.pos[0]))), clip.right - 1);
    const int rowLo =
        std::max(static_cast<int>(std::ceil(std::min(v0.pos[1], v1.pos[1]) - 1.0f)), clip.top);
    const int rowHi = std::min(static_cast<int>(std::floor(std::max(v0.pos[1], v1.pos[1]) + 1.0f)),
                               clip.bottom - 1);
    // The walk starts at or just before the first vertex and ends past the second: from 4.5 to
    // 7.25 it covers 4 to 8. The box and the other edges' equations drop what lies too far out.
    const int j0 =
        static_cast<int>(ma > 0 ? std::ceil(v0.pos[A] - 1.0f) : std::floor(v0.pos[A] + 1.0f));
    const int j1 =
        static_cast<int>(ma > 0 ? std::floor(v1.pos[A] + 1.0f) : std::ceil(v1.pos[A] - 1.0f));
    const int b0 =
        static_cast<int>(mb > 0 ? std::ceil(v0.pos[B] - 1.0f) : std::floor(v0.pos[B] + 1.0f));
    if ((j1 - j0) * ma < 0)
        return;
    const int d = static_cast<int>(512.0f * w);
    if (d <= 0)
        return;
    const int f = static_cast<int>(512.0f * dv.pos[B]);
    const float g = static_cast<float>(d);
    const int half = d / 2;
    Running step;
    step.Scaled(dv, w);
    const float o = (static_cast<float>(j0) - v0.pos[A]) * static_cast<float>(ma);
    Running run;
    run.From(v0);
    run.AddScaled(step, o);
    // b0 can be a whole pixel away from the vertex, as for 4.0 going up, where b0 is 3 and the
    // offset alone is d. The loops below bring minor back to 4 and e to 0.
    int e = static_cast<int>(static_cast<float>(f) * o) +
            static_cast<int>((v0.pos[B] - static_cast<float>(b0)) * g);
    int minor = b0;
    const int x0 = XMajor ? j0 : b0, y0 = XMajor ? b0 : j0;
    // The values of the other two edges at the starting pixel. From here on they are updated by
    // addition, so whatever changes j or minor must change ev1 and ev2 with it.
    std::int32_t ev1 = Wrap(std::int64_t{e1.a} * x0 + std::int64_t{e1.b} * y0 + e1.c);
    std::int32_t ev2 = Wrap(std::int64_t{e2.a} * x0 + std::int64_t{e2.b} * y0 + e2.c);
    const std::int32_t minor1 = XMajor ? e1.b : e1.a, minor2 = XMajor ? e2.b : e2.a;
    // The major increments carry the direction in their sign; the minor ones are for a step of +1
    // and are negated when minor goes down.
    const std::int32_t major1 = Wrap(std::int64_t{XMajor ? e1.a : e1.b} * ma);
    const std::int32_t major2 = Wrap(std::int64_t{XMajor ? e2.a : e2.b} * ma);
    while (e >= half) {
        e -= d;
        minor++;
        ev1 = WrapAdd(ev1, minor1);
        ev2 = WrapAdd(ev2, minor2);
    }
    while (e < -half) {
        e += d;
        minor--;
        ev1 = WrapAdd(ev1, -minor1);
        ev2 = WrapAdd(ev2, -minor2);
    }
    const std::uint32_t zmax = r.DepthMax();
    for (int j = j0;; j += ma) {
        const float fd = static_cast<float>(e) / g;
        int pick;
        float k;
        bool full = false;
        // S takes the pixel on the lower-coordinate side of the edge, otherwise the higher one,
        // and k is 1 less the distance to it. With S, minor 7 and fd 0.25 pick pixel 7 with k
        // 0.75; fd -0.25 picks pixel 6 with k 0.25. For a centre exactly on the edge, T moves to
        // the next pixel out with k 0, while without T the pixel itself gets full coverage.
        if (S) {
            if (T ? fd > 0.0f : fd >= 0.0f) {
                pick = 0;
                k = 1.0f - fd;
                full = !T && fd == 0.0f;
            } else {
                pick = -1;
                k = -fd;
            }
        } else {
            if (T ? fd < 0.0f : fd <= 0.0f) {
                pick = 0;
                k = 1.0f + fd;
                full = !T && fd == 0.0f;
            } else {
                pick = 1;
                k = fd;
            }
        }
        const int chosen = minor + pick;
        const int col = XMajor ? j : chosen;
        const int row = XMajor ? chosen : j;
        // The picked pixel may be one off minor, so its values are worked out apart and the
        // running ones stay tied to minor.
        const std::int32_t pe1 = WrapAdd(ev1, Wrap(std::int64_t{minor1} * pick));
        const std::int32_t pe2 = WrapAdd(ev2, Wrap(std::int64_t{minor2} * pick));
        if (pe1 > 0 && pe2 > 0 && col >= colLo && col <= colHi && row >= rowLo && row <= rowHi &&
            r.OwnsRow(row)) {
            GSVertexSW rec;
            run.Store(rec, col, row, zmax);
            SetCoverage(rec, full ? 65535u : CoverageOf(k));
            r.Append(rec);
        }
        if (j == j1)
            break;
        e += f;
        ev1 = WrapAdd(ev1, major1);
        ev2 = WrapAdd(ev2, major2);
        if (mb > 0) {
            if (e >= half) {
                e -= d;
                minor++;
                ev1 = WrapAdd(ev1, minor1);
                ev2 = WrapAdd(ev2, minor2);
            }
        } else if (e < -half) {
            e += d;
            minor--;
            ev1 = WrapAdd(ev1, -minor1);
            ev2 = WrapAdd(ev2, -minor2);
        }
        run.Add(step);
    }
}

template <int I> constexpr GSRasterizer::LineWalker LineAt() {
    return &WalkLine<(I & 8) != 0, (I & 4) != 0, (I & 2) != 0, (I & 1) != 0>;
}
// The same scheme with five bits, matched by the index in RasterizeEdges: 16 for x-major, 8 and 4
// for the directions, 2 for T and 1 for S.
template <int I> constexpr GSRasterizer::EdgeWalker EdgeAt() {
    return &WalkEdge<(I & 16) != 0, (I & 8) != 0, (I & 4) != 0, (I & 2) != 0, (I & 1) != 0>;
}
template <int... I> constexpr auto LineTable(std::integer_sequence<int, I...>) {
    return std::array<GSRasterizer::LineWalker, sizeof...(I)>{LineAt<I>()...};
}
template <int... I> constexpr auto EdgeTable(std::integer_sequence<int, I...>) {
    return std::array<GSRasterizer::EdgeWalker, sizeof...(I)>{EdgeAt<I>()...};
}
// The lengths are 2 to the number of template flags, four here and five for the edges; a new flag
// doubles its table and the array copied from it below.
constexpr auto kLineTable = LineTable(std::make_integer_sequence<int, 16>{});
constexpr auto kEdgeTable = EdgeTable(std::make_integer_sequence<int, 32>{});

} // namespace

const GSRasterizer::LineWalker GSRasterizer::lineWalkers[16] = {
    kLineTable[0],  kLineTable[1],  kLineTable[2],  kLineTable[3], kLineTable[4],  kLineTable[5],
    kLineTable[6],  kLineTable[7],  kLineTable[8],  kLineTable[9], kLineTable[10], kLineTable[11],
    kLineTable[12], kLineTable[13], kLineTable[14], kLineTable[15]};

const GSRasterizer::EdgeWalker GSRasterizer::edgeWalkers[32] = {
    kEdgeTable[0],  kEdgeTable[1],  kEdgeTable[2],  kEdgeTable[3],  kEdgeTable[4],  kEdgeTable[5],
    kEdgeTable[6],  kEdgeTable[7],  kEdgeTable[8],  kEdgeTable[9],  kEdgeTable[10], kEdgeTable[11],
    kEdgeTable[12], kEdgeTable[13], kEdgeTable[14], kEdgeTable[15], kEdgeTable[16], kEdgeTable[17],
    kEdgeTable[18], kEdgeTable[19], kEdgeTable[20], kEdgeTable[21], kEdgeTable[22], kEdgeTable[23],
    kEdgeTable[24], kEdgeTable[25], kEdgeTable[26], kEdgeTable[27], kEdgeTable[28], kEdgeTable[29],
    kEdgeTable[30], kEdgeTable[31]};

// A band shift outside 1 to 8 falls back to 4, which is 16 rows per band, and a thread count below
// 1 becomes 1, so the modulo that fills the band table cannot divide by zero.
GSRasterizer::GSRasterizer(GSDrawScanline* scanlineFront, int threadIndex, int threadCount,
                           int bandShiftOption)
    : m_front(scanlineFront), m_threadIndex(threadIndex),
      m_threadCount(threadCount < 1 ? 1 : threadCount),
      m_bandShift(bandShiftOption >= 1 && bandShiftOption <= 8 ? bandShiftOption : 4) {
    if (threadIndex < 0 || threadIndex >= kMaxRasterizerThreads || threadIndex >= m_threadCount)
        assertionFailed("external/orvex/orvex/GS/Renderers/SW/GSRasterizer", __LINE__,
                        "isa_native::GSRasterizer::GSRasterizer", "thread index out of range");
    m_edge.buff =
        static_cast<GSVertexSW*>(std::aligned_alloc(32, sizeof(GSVertexSW) * kEdgeCapacity));
    if (!m_edge.buff)
        assertionFailed("external/orvex/orvex/GS/Renderers/SW/GSRasterizer", __LINE__,
                        "isa_native::GSRasterizer::GSRasterizer",
                        "failed to allocate storage for m_edge.buff");
    // With shift 4 this is 128 + 16 = 144 bands, the extra ones covering rows past the drawing
    // area. The size is then rounded up to 192 bytes, since aligned_alloc wants a multiple of the
    // alignment.
    m_bandCount = (kBandTableRows >> m_bandShift) + 16;
    const std::size_t tableBytes = (static_cast<std::size_t>(m_bandCount) + 63) & ~std::size_t{63};
    m_ownedBands = static_cast<std::uint8_t*>(std::aligned_alloc(64, tableBytes));
    if (!m_ownedBands)
        assertionFailed("external/orvex/orvex/GS/Renderers/SW/GSRasterizer", __LINE__,
                        "isa_native::GSRasterizer::GSRasterizer",
                        "failed to allocate storage for the band table");
    // Bands are dealt out in turn: with three threads and shift 4, thread 1 owns bands 1, 4, 7 and
    // so on, that is rows 16 to 31, 64 to 79 and onward.
    for (int b = 0; b < m_bandCount; b++)
        m_ownedBands[b] = (b % m_threadCount) == m_threadIndex ? 1 : 0;
}

GSRasterizer::~GSRasterizer() {
    std::free(m_ownedBands);
    std::free(m_edge.buff);
}

// The total runs over several draws until a caller passes reset; the count of a single draw goes
// to pixelCounts instead.
std::uint32_t GSRasterizer::PixelsSinceReset(bool reset) {
    const std::uint32_t n = m_pixelsSinceReset;
    if (reset)
        m_pixelsSinceReset = 0;
    return n;
}

// Bit 1 of the mask turns skipping on and bit 0 gives the parity to skip: 2 drops the even rows, 3
// the odd ones, and 0 or 1 drop none.
bool GSRasterizer::RowPassesMask(int y) const {
    return !((m_rowMask & 2) && ((y ^ m_rowMask) & 1) == 0);
}

// The first owned row at or after y. With two threads and shift 4, thread 1 asked for row 5 gets
// row 16. If no band is left the result lies past the table, beyond the clip, so the callers'
// loops end.
int GSRasterizer::FirstOwnedRow(int y) const {
    if (OwnsRow(y))
        return y;
    int b = (y < 0 ? -1 : y >> m_bandShift) + 1;
    while (b < m_bandCount && !m_ownedBands[b])
        b++;
    return b << m_bandShift;
}

// Expects y to be an owned row. On leaving a band it jumps over those of the other threads: with
// three threads and shift 4, row 15 is followed by 16 + 2 * 16 = 48.
int GSRasterizer::NextOwnedRow(int y) const {
    const int n = y + 1;
    if (OwnsRow(n))
        return n;
    return n + (m_threadCount - 1) * (1 << m_bandShift);
}

// Keeps pointers, not copies, because a full buffer can make Append flush and set the same
// primitive up again. What they point at has to live until the last Flush of the primitive.
void GSRasterizer::BeginPrimitive(FlushKind kind, const GSVertexSW* vertices,
                                  const std::uint16_t* index, const GSVertexSW* gradient) {
    m_flushKind = kind;
    m_flushVertices = vertices;
    m_flushIndex = index;
    m_flushGradient = gradient;
}

void GSRasterizer::Append(const GSVertexSW& record) {
    // A long primitive may give more records than the buffer holds: draw what
    // is there and set the primitive up again before the rest.
    if (m_edge.count == kEdgeCapacity)
        Flush();
    m_edge.buff[m_edge.count++] = record;
}

void GSRasterizer::Flush() {
    // A primitive that left no records on this thread costs no setup call.
    if (m_edge.count == 0)
        return;
    m_setupPrim(m_flushVertices, m_flushIndex, *m_flushGradient, m_local);
    // Line records carry a coverage when the draw has an edge function, and then need it instead
    // of the scanline function. Spans take the scanline function in either case.
    const bool edge = m_flushKind == FlushKind::Edges ||
                      (m_flushKind == FlushKind::Line && m_drawEdge != nullptr);
    for (int i = 0; i < m_edge.count; i++) {
        const GSVertexSW& rec = m_edge.buff[i];
        const int row = rec.spareI[2];
        // The row mask is applied here rather than in the walkers, so masked rows use up buffer
        // space but are not drawn or counted.
        if (!RowPassesMask(row))
            continue;
        if (edge) {
            m_drawPixels += 1;
            m_drawEdge(rec.spareI[0], rec.spareI[1], row, rec, m_local);
        } else {
            m_drawPixels += static_cast<std::uint32_t>(rec.spareI[0]);
            m_drawScanline(rec.spareI[0], rec.spareI[1], row, rec, m_local);
        }
    }
    m_edge.count = 0;
}

// Runs one draw on this thread. The members set here keep pointers into data, so data must stay
// alive and unchanged until the call returns. A draw with vertices or indices but a count of zero
// or less returns before any state or pixel count is written.
void GSRasterizer::RasterizeDraw(GSRasterizerData& data) {
    if ((data.vertices && data.vertexCount <= 0) || (data.indices && data.indexCount <= 0))
        return;
    m_drawPixels = 0;
    m_setupPrim = data.setupPrimFn;
    m_drawScanline = data.drawScanlineFn;
    m_drawEdge = data.drawEdgeFn;
    m_scan = &data.scanData;
    GSDrawScanline::InitLocalData(data, m_local);
    // The clip never reaches past the 2048 × 2048 drawing area, whatever the
    // record holds.
    m_clip.left = std::clamp(data.clipRect[0], 0, kBandTableRows);
    m_clip.top = std::clamp(data.clipRect[1], 0, kBandTableRows);
    m_clip.right = std::clamp(data.clipRect[2], 0, kBandTableRows);
    m_clip.bottom = std::clamp(data.clipRect[3], 0, kBandTableRows);
    m_clipColumns[0] = m_clipColumns[2] = static_cast<float>(m_clip.left);
    m_clipColumns[1] = m_clipColumns[3] = static_cast<float>(m_clip.right);
    m_clipRows[0] = m_clipRows[2] = static_cast<float>(m_clip.top);
    m_clipRows[1] = m_clipRows[3] = static_cast<float>(m_clip.bottom);
    m_rowMask = data.rowMask;
    // The walkers clamp depth to this limit: 32 bits for zpsm 0 and 24 bits for the other values.
    m_zmax = data.scanData.key.zpsm == 0 ? 0xFFFFFFFFu : 0x00FFFFFFu;
    m_edge.count = 0;

    if (m_setupPrim && m_drawScanline && data.vertices) {
        static constexpr std::uint16_t kFixed[3] = {0, 1, 2};
        const int cls = data.primitiveClass;
        const int step = cls == 1 ? 2 : cls == 2 ? 3 : 2;
        const GSVertexSW* v = data.vertices;
        const int vcount = data.vertexCount;
        if (cls == 0) {
            RasterizePoints(v, vcount, data.indices, data.indices ? data.indexCount : 0);
        } else if (data.indices) {
            // An incomplete primitive at the end is dropped: seven indices make two triangles and
            // the last index is ignored.
            for (int i = 0; i + step <= data.indexCount; i += step) {
                const std::uint16_t* idx = data.indices + i;
                // One index past the vertices skips its own primitive; the ones after it are still
                // drawn, since i moves on by whole primitives.
                bool valid = true;
                for (int k = 0; k < step; k++)
                    valid = valid && idx[k] < vcount;
                if (!valid)
                    continue;
                if (cls == 1)
                    RasterizeLine(v, idx);
                else if (cls == 2)
                    RasterizeTriangle(v, idx);
                else
                    RasterizeSprite(v, idx);
            }
        } else {
            // Without indices the vertices are taken in order, with the base pointer moved per
            // primitive and the indices 0, 1, 2 counted from it.
            for (int i = 0; i + step <= vcount; i += step) {
                if (cls == 1)
                    RasterizeLine(v + i, kFixed);
                else if (cls == 2)
                    RasterizeTriangle(v + i, kFixed);
                else
                    RasterizeSprite(v + i, kFixed);
            }
        }
    }
    // The thread index selects the slot, so rasterizers with different indices do not write the
    // same element.
    if (m_threadIndex < kMaxRasterizerThreads)
        data.pixelCounts[m_threadIndex] = static_cast<std::int32_t>(m_drawPixels);
    m_pixelsSinceReset += m_drawPixels;
}

void GSRasterizer::RasterizePoints(const GSVertexSW* vertices, int vertexCount,
                                   const std::uint16_t* index, int indexCount) {
    alignas(32) static const GSVertexSW kZeroGradient{};
    const int n = index ? indexCount : vertexCount;
    for (int i = 0; i < n; i++) {
        const int vi = index ? index[i] : i;
        if (vi >= vertexCount)
            continue;
        const GSVertexSW& v = vertices[vi];
        if (!SanePosition(v))
            continue;
        // Rounded down: a point just left of or above the clip is outside it.
        const int x = static_cast<int>(std::floor(v.pos[0] + 0.5f));
        const int y = static_cast<int>(std::floor(v.pos[1] + 0.5f));
        if (x < m_clip.left || x >= m_clip.right || y < m_clip.top || y >= m_clip.bottom)
            continue;
        if (!OwnsRow(y))
            continue;
        static constexpr std::uint16_t kZero = 0;
        // Both cases give the setup function a base and an index that lead to v: the shared array
        // with the point's own index, or v itself with index 0.
        const GSVertexSW* base = index ? vertices : &v;
        const std::uint16_t* idx = index ? &index[i] : &kZero;
        m_setupPrim(base, idx, kZeroGradient, m_local);
        if (RowPassesMask(y)) {
            m_drawPixels += 1;
            m_drawScanline(1, x, y, v, m_local);
        }
    }
}

// Picks the walker from the line's direction. Equal extents count as x-major, and a zero
// difference counts as rising. A difference of (4, -2) without an edge function gives 8 + 4 = 12.
// The walker queues the pixels, and Flush draws what remains in the buffer.
void GSRasterizer::RasterizeLine(const GSVertexSW* vertices, const std::uint16_t* index) {
    alignas(32) static const GSVertexSW kZeroGradient{};
    const GSVertexSW& v0 = vertices[index[0]];
    const GSVertexSW& v1 = vertices[index[1]];
    if (!SanePosition(v0) || !SanePosition(v1))
        return;
    const GSVertexSW dv = Delta(v0, v1);
    const int x = std::fabs(dv.pos[0]) >= std::fabs(dv.pos[1]) ? 1 : 0;
    const int px = dv.pos[0] >= 0.0f ? 1 : 0;
    const int py = dv.pos[1] >= 0.0f ? 1 : 0;
    const int aa = m_drawEdge ? 1 : 0;
    BeginPrimitive(FlushKind::Line, vertices, index, &kZeroGradient);
    lineWalkers[8 * x + 4 * px + 2 * py + aa](*this, v0, v1, dv);
    Flush();
}

// Fills the part of a half-open rectangle that this thread owns, one band at a time. With two
// threads and shift 4, thread 0 given rows 5 to 39 fills 5 to 15, then 32 to 39. The loop relies
// on y being an owned row at the top of each pass.
void GSRasterizer::FillBands(const std::int32_t rect[4], const GSVertexSW& scan) {
    if (m_threadCount == 1) {
        GSDrawScanline::FillSolidRect(rect, scan, m_local);
        m_drawPixels += static_cast<std::uint32_t>((rect[2] - rect[0]) * (rect[3] - rect[1]));
        return;
    }
    const int band = 1 << m_bandShift;
    for (int y = FirstOwnedRow(rect[1]); y < rect[3];) {
        const int end = std::min(rect[3], (y & ~(band - 1)) + band);
        const std::int32_t piece[4] = {rect[0], y, rect[2], end};
        GSDrawScanline::FillSolidRect(piece, scan, m_local);
        m_drawPixels += static_cast<std::uint32_t>((rect[2] - rect[0]) * (end - y));
        y = end + (m_threadCount - 1) * band;
    }
}

// Draws the axis-aligned rectangle between two corners given in either order. The left and right
// ends and the upper and lower ends are chosen apart, so s follows x and t follows y even when the
// corners are swapped along one axis.
void GSRasterizer::RasterizeSprite(const GSVertexSW* vertices, const std::uint16_t* index) {
    const GSVertexSW& a = vertices[index[0]];
    const GSVertexSW& b = vertices[index[1]];
    if (!SanePosition(a) || !SanePosition(b))
        return;
    const GSVertexSW& sx = a.pos[0] < b.pos[0] ? a : b; // B wins ties
    const GSVertexSW& ex = &sx == &a ? b : a;
    const GSVertexSW& sy = a.pos[1] < b.pos[1] ? a : b;
    const GSVertexSW& ey = &sy == &a ? b : a;
    const float startX = sx.pos[0], endX = ex.pos[0];
    const float startY = sy.pos[1], endY = ey.pos[1];
    std::int32_t rect[4];
    // Rounding up at both ends covers the pixels with start <= x < end: 10.5 to 14.0 gives columns
    // 11 to 13, and sprites that share a border do not draw it twice.
    rect[0] = ClampToInt(std::ceil(startX), m_clip.left, m_clip.right);
    rect[1] = ClampToInt(std::ceil(startY), m_clip.top, m_clip.bottom);
    rect[2] = ClampToInt(std::ceil(endX), m_clip.left, m_clip.right);
    rect[3] = ClampToInt(std::ceil(endY), m_clip.top, m_clip.bottom);
    // Besides skipping empty sprites, this ensures that endX - startX and endY - startY are
    // positive for the divisions below.
    if (rect[2] <= rect[0] || rect[3] <= rect[1])
        return;
    // What is not overwritten here, such as colour and depth, comes from the second vertex.
    alignas(32) GSVertexSW scan = b;
    scan.pos[0] = startX;
    scan.pos[1] = startY;
    scan.tex[0] = sx.tex[0];
    scan.tex[1] = sy.tex[1];

    const ScanlineKey key = m_scan->key;
    // With these key settings the rectangle is filled directly, without a setup call or a call per
    // row. FillBands does not look at the row mask, so a mask that skips rows must rule this path
    // out.
    if (!(m_rowMask & 2) && key.prim == 3 && key.iip == 0 && key.tfx == 4 && key.abe == 0 &&
        key.ztst <= 1 && key.atst <= 1 && key.fge == 0 && key.date == 0) {
        FillBands(rect, scan);
        return;
    }
    const float ds = (ex.tex[0] - sx.tex[0]) / (endX - startX);
    const float dt = (ey.tex[1] - sy.tex[1]) / (endY - startY);
    // Moves the coordinates from the corner to the first pixel drawn, including any part cut off
    // by the clip: starting at 10.5 with column 11 first and ds = 2, s grows by 1.
    scan.tex[0] += (static_cast<float>(rect[0]) - startX) * ds;
    scan.tex[1] += (static_cast<float>(rect[1]) - startY) * dt;
    alignas(32) GSVertexSW gradient{};
    // Along a row s alone changes; t is stepped between rows.
    gradient.tex[0] = ds;
    m_setupPrim(vertices, index, gradient, m_local);
    const int width = rect[2] - rect[0];
    for (int y = rect[1]; y < rect[3]; y++) {
        if (OwnsRow(y) && RowPassesMask(y)) {
            m_drawPixels += static_cast<std::uint32_t>(width);
            scan.spareI[0] = width;
            scan.spareI[1] = rect[0];
            scan.spareI[2] = y;
            m_drawScanline(width, rect[0], y, scan, m_local);
        }
        // Stepped outside the test, so that rows of other threads and masked rows still advance t.
        scan.tex[1] += dt;
    }
}

// Sorts the vertices by y and fills the triangle in two sections, top to middle and middle to
// bottom, as spans between a left and a right edge. Values in a span start from one vertex plus
// the row and column gradients.
void GSRasterizer::RasterizeTriangle(const GSVertexSW* vertices, const std::uint16_t* index) {
    const GSVertexSW* v[3] = {&vertices[index[0]], &vertices[index[1]], &vertices[index[2]]};
    for (const GSVertexSW* p : v)
        if (!SanePosition(*p))
            return;
    // Stable sort by y.
    if (v[1]->pos[1] < v[0]->pos[1])
        std::swap(v[0], v[1]);
    if (v[2]->pos[1] < v[1]->pos[1]) {
        std::swap(v[1], v[2]);
        if (v[1]->pos[1] < v[0]->pos[1])
            std::swap(v[0], v[1]);
    }
    const GSVertexSW& top = *v[0];
    const GSVertexSW& mid = *v[1];
    const GSVertexSW& bot = *v[2];
    if (top.pos[1] == bot.pos[1])
        return;
    const GSVertexSW d01 = Delta(top, mid);
    const GSVertexSW d02 = Delta(top, bot);
    const GSVertexSW d12 = Delta(mid, bot);
    // Twice the signed area. It is positive when the middle vertex lies left of the long edge: top
    // (0, 0), middle (-5, 5) and bottom (0, 10) give 50. The next test rejects zero and also NaN.
    const float D = d02.pos[0] * d01.pos[1] - d02.pos[1] * d01.pos[0];
    if (!(D > 0.0f || D < 0.0f))
        return;

    // Rounding up gives each section its rows without overlap: y values 2.5, 6.0 and 9.25 give
    // rows 3 to 5 and 6 to 9.
    const int T0 = ClampToInt(std::ceil(top.pos[1]), m_clip.top, m_clip.bottom);
    const int M0 = ClampToInt(std::ceil(mid.pos[1]), m_clip.top, m_clip.bottom);
    const int M1 = M0;
    const int B1 = ClampToInt(std::ceil(bot.pos[1]), m_clip.top, m_clip.bottom);
    // A flat top or bottom divides by zero here, but the result does no harm: the top section is
    // skipped for a flat top, and a flat bottom leaves the lower section without rows.
    const float s01 = d01.pos[0] / d01.pos[1];
    const float s02 = d02.pos[0] / d02.pos[1];
    const float s12 = d12.pos[0] / d12.pos[1];

    // Solves the two edge differences for the change per pixel in x and y. In the triangle above,
    // a coordinate that is -10 at the middle vertex and 0 at the others gets 0 * 0.1 + 10 * 0.2 =
    // 2 per column and 0 per row.
    const float q01y = d01.pos[1] / D, q02y = d02.pos[1] / D;
    const float q02x = d02.pos[0] / D, q01x = d01.pos[0] / D;
    alignas(32) GSVertexSW dx{};
    alignas(32) GSVertexSW dy{};
    dx.pos[0] = d02.pos[0] * q01y - d01.pos[0] * q02y;
    dx.pos[1] = d02.pos[1] * q01y - d01.pos[1] * q02y;
    dy.pos[0] = d01.pos[0] * q02x - d02.pos[0] * q01x;
    dy.pos[1] = d01.pos[1] * q02x - d02.pos[1] * q01x;
    dx.p.zd = d02.p.zd * static_cast<double>(q01y) - d01.p.zd * static_cast<double>(q02y);
    dy.p.zd = d01.p.zd * static_cast<double>(q02x) - d02.p.zd * static_cast<double>(q01x);
    for (int i = 0; i < 4; i++) {
        dx.tex[i] = d02.tex[i] * q01y - d01.tex[i] * q02y;
        dy.tex[i] = d01.tex[i] * q02x - d02.tex[i] * q01x;
        dx.rgba[i] = d02.rgba[i] * q01y - d01.rgba[i] * q02y;
        dy.rgba[i] = d01.rgba[i] * q02x - d02.rgba[i] * q01x;
    }

    BeginPrimitive(FlushKind::Spans, vertices, index, &dx);
    // Queues the span of one row, where rowDy is the row's distance from the anchor vertex. Edges
    // at 10.25 and 14.0 give columns 11 to 13; a row without a pixel centre between its edges
    // queues nothing.
    const auto emit = [&](int y, float xl, float xr, const GSVertexSW& anchor, float rowDy) {
        const int L = ClampToInt(std::ceil(xl), m_clip.left, m_clip.right);
        const int R = ClampToInt(std::ceil(xr), m_clip.left, m_clip.right);
        if (R <= L)
            return;
        GSVertexSW rec;
        rec.pos[0] = 0.0f;
        rec.pos[1] = 0.0f;
        const float ox = static_cast<float>(L) - anchor.pos[0];
        rec.p.zd =
            anchor.p.zd + static_cast<double>(rowDy) * dy.p.zd + static_cast<double>(ox) * dx.p.zd;
        for (int i = 0; i < 4; i++) {
            rec.tex[i] = anchor.tex[i] + rowDy * dy.tex[i] + ox * dx.tex[i];
            rec.rgba[i] = anchor.rgba[i] + rowDy * dy.rgba[i] + ox * dx.rgba[i];
        }
        rec.spareI[0] = R - L;
        rec.spareI[1] = L;
        rec.spareI[2] = y;
        rec.spareI[3] = 0;
        Append(rec);
    };

    const bool left = D >= 0.0f;
    float ls = 0.0f, rs = 0.0f;
    if (top.pos[1] != mid.pos[1]) {
        ls = left ? s01 : s02;
        rs = left ? s02 : s01;
        // Positions are computed from y instead of being added up, so a thread that jumps over
        // bands gets the same edges as one that visits all rows.
        for (int y = FirstOwnedRow(T0); y < M1; y = NextOwnedRow(y)) {
            const float ry = static_cast<float>(y) - top.pos[1];
            emit(y, top.pos[0] + ry * ls, top.pos[0] + ry * rs, top, ry);
        }
    }
    {
        const float ls2 = left ? s12 : s02;
        const float rs2 = left ? s02 : s12;
        float xl0, xr0;
        const GSVertexSW* anchor;
        // The lower section starts from the edge positions at the middle vertex's height: one is
        // that vertex, the other a point on the long edge. With a flat top both are vertices, and
        // the left one becomes the anchor.
        if (top.pos[1] != mid.pos[1]) {
            xl0 = top.pos[0] + d01.pos[1] * ls;
            xr0 = top.pos[0] + d01.pos[1] * rs;
            anchor = &mid;
        } else {
            const GSVertexSW& lt = left ? mid : top;
            const GSVertexSW& rt = left ? top : mid;
            xl0 = lt.pos[0];
            xr0 = rt.pos[0];
            anchor = &lt;
        }
        for (int y = FirstOwnedRow(M0); y < B1; y = NextOwnedRow(y)) {
            const float ry = static_cast<float>(y) - mid.pos[1];
            emit(y, xl0 + ry * ls2, xr0 + ry * rs2, *anchor, ry);
        }
    }
    // The spans must be drawn before RasterizeEdges, which replaces the flush kind and the
    // gradient.
    Flush();
    if (m_drawEdge)
        RasterizeEdges(vertices, index, v, D);
}

void GSRasterizer::RasterizeEdges(const GSVertexSW* vertices, const std::uint16_t* index,
                                  const GSVertexSW* sorted[3], float D) {
    alignas(32) static const GSVertexSW kZeroGradient{};
    const GSVertexSW& top = *sorted[0];
    const GSVertexSW& mid = *sorted[1];
    const GSVertexSW& bot = *sorted[2];
    std::int32_t X[3], Y[3];
    for (int i = 0; i < 3; i++) {
        // Positions in sixteenths of a pixel, so the edge equations can use integers.
        X[i] = static_cast<std::int32_t>(16.0f * sorted[i]->pos[0]);
        Y[i] = static_cast<std::int32_t>(16.0f * sorted[i]->pos[1]);
    }
    // The result is zero on the line through p and q; a and b carry a factor of 16 so that they
    // are the change per whole pixel. From (0, 0) to (0, 10), a is 2560 and b and c are 0, so
    // column 3 gives 7680.
    const auto equation = [&](int p, int q) {
        EdgeEquation e;
        e.a = Wrap(16 * (std::int64_t{Y[q]} - Y[p]));
        e.b = Wrap(16 * (std::int64_t{X[p]} - X[q]));
        e.c = Wrap(std::int64_t{X[q]} * Y[p] - std::int64_t{X[p]} * Y[q]);
        return e;
    };
    EdgeEquation e01 = equation(0, 1), e20 = equation(2, 0), e12 = equation(1, 2);
    // A flat top edge or a left edge gets 1. Added to c, it lets a pixel exactly on that edge pass
    // the walker's test for greater than zero, while one on a right or flat bottom edge stays at 0
    // and fails.
    const int t01 = (top.pos[1] == mid.pos[1] || D >= 0.0f) ? 1 : 0;
    const int t02 = D < 0.0f ? 1 : 0;
    const int t12 = (mid.pos[1] != bot.pos[1] && D >= 0.0f) ? 1 : 0;
    // Flips the signs so that inside is positive for either winding; the bias has to be added
    // after this, or it would be negated too.
    if (D < 0.0f) {
        for (EdgeEquation* e : {&e01, &e20, &e12}) {
            e->a = Wrap(-std::int64_t{e->a});
            e->b = Wrap(-std::int64_t{e->b});
            e->c = Wrap(-std::int64_t{e->c});
        }
    }
    e01.c = WrapAdd(e01.c, t01);
    e20.c = WrapAdd(e20.c, t02);
    e12.c = WrapAdd(e12.c, t12);

    BeginPrimitive(FlushKind::Edges, vertices, index, &kZeroGradient);
    const auto walk = [&](const GSVertexSW& a, const GSVertexSW& b, const EdgeEquation& e1,
                          const EdgeEquation& e2, int t) {
        const GSVertexSW dv = Delta(a, b);
        const int x = std::fabs(dv.pos[0]) >= std::fabs(dv.pos[1]) ? 1 : 0;
        const int px = dv.pos[0] >= 0.0f ? 1 : 0;
        const int py = dv.pos[1] >= 0.0f ? 1 : 0;
        // S must select the pixel outside the triangle. For a left edge that is the lower x, but
        // on an x-major edge the choice is made in y, and there a slope with both directions equal
        // turns the side round.
        const int same = (x == 1 && dv.pos[1] != 0.0f && px == py) ? 1 : 0;
        const int s = t ^ same;
        edgeWalkers[16 * x + 8 * px + 4 * py + 2 * t + s](*this, a, b, dv, e1, e2);
    };
    // Each edge is walked with the equations of the two others, and in the sorted order used for
    // the t flags.
    walk(top, mid, e20, e12, t01);
    walk(top, bot, e12, e01, t02);
    walk(mid, bot, e01, e20, t12);
    Flush();
}

void GSDrawScanline::InitLocalData(const GSRasterizerData& data, GSScanlineLocalData& local) {
    const ScanlineDrawParams& g = data.scanData;
    local.draw = &g;
    // With a fixed level the wrap limits are scaled down once per draw: a limit of 255 at level 2
    // becomes 63. Shifts of 16 or more give 0. In other draws the level limits in local are left
    // as they were.
    if (g.key.lcm && g.key.mmin != 0) {
        const std::uint32_t sh = static_cast<std::uint32_t>(g.fixedLevel[0]);
        const auto shr = [sh](std::uint16_t v) -> std::uint16_t {
            return sh >= 16 ? 0 : static_cast<std::uint16_t>(v >> sh);
        };
        const std::uint16_t umin = shr(g.wrapMinMax[0]), vmin = shr(g.wrapMinMax[1]);
        const std::uint16_t umax = shr(g.wrapMinMax[2]), vmax = shr(g.wrapMinMax[3]);
        for (int i = 0; i < 16; i++) {
            // The 16 entries alternate in groups of four: u limits in 0 to 3 and 8 to 11, v limits
            // in 4 to 7 and 12 to 15.
            const bool isV = (i & 7) >= 4;
            local.levelWrapMin[i] = isV ? vmin : umin;
            local.levelWrapMax[i] = isV ? vmax : umax;
        }
    }
}

} // namespace isa_native
