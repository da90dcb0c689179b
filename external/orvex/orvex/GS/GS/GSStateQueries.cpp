// What the renderers ask about the draw being drawn: the TEX0 of a mipmap
// level, the texel rectangle the draw reads, whether its triangles pair up
// into axis-aligned rectangles, the alpha its pixels can have and what the
// alpha test and the blend do with it; and the rewrite of texture
// coordinates too large to draw.

#include "orvex/GS/GSState.h"

#include "GSStateInternal.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "orvex/GS/GSConfig.h"
#include "orvex/common/Assertions.h"
#include "platform/log.h"

namespace OrvexGs {

using namespace gs_detail;

namespace {

// Min and max of (u & mask) | fix over u in [low, high] (unsigned, low ≤
// high), and whether some u differs from its image, one bit at a time from
// the top with the two bounds' tightness as the state: 32 steps whatever
// the range.
struct RepeatScan {
    // Both bounds are inclusive. GSRegionRepeatRange adds one to hi to make its exclusive end.
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    bool changes = false;
};

// Walks u's bits from 31 down to 0 and keeps the best and worst image for each of four states.
// With mask 15, fix 0 and range 14 to 17 the images are 14, 15, 0 and 1, so lo is 0, hi is 15 and
// changes is true. The images of the two ends, 14 and 1, would miss both extremes, which is why
// the whole range has to be considered.
RepeatScan scanRepeat(std::uint32_t fix, std::uint32_t mask, std::uint32_t low,
                      std::uint32_t high) {
    // Marks a state with no value yet. It cannot clash with a real sum, as those start at 0 and
    // only grow, and 64 bits leave room for a full 32-bit image beside it.
    constexpr std::int64_t kNone = -1;
    // State index: bit 0 tight on low, bit 1 tight on high.
    std::int64_t best[4] = {kNone, kNone, kNone, 0};
    std::int64_t worst[4] = {kNone, kNone, kNone, 0};
    bool canDiffer[4] = {false, false, false, false};
    // Before the first bit the empty prefix equals both bounds' prefixes, so the scan starts in
    // state 3 alone.
    bool reach[4] = {false, false, false, true};
    for (int i = 31; i >= 0; --i) {
        std::int64_t nb[4] = {kNone, kNone, kNone, kNone};
        std::int64_t nw[4] = {kNone, kNone, kNone, kNone};
        bool nd[4] = {};
        bool nr[4] = {};
        const std::uint32_t lb = (low >> i) & 1;
        const std::uint32_t hb = (high >> i) & 1;
        const std::uint32_t mb = (mask >> i) & 1;
        const std::uint32_t fb = (fix >> i) & 1;
        for (int st = 0; st < 4; ++st) {
            if (!reach[st]) {
                continue;
            }
            const bool tl = (st & 1) != 0;
            const bool th = (st & 2) != 0;
            for (std::uint32_t c = 0; c < 2; ++c) {
                // A prefix still equal to low's may not take a smaller bit, nor one still equal to
                // high's a larger bit. This is what keeps u within the range.
                if ((tl && c < lb) || (th && c > hb)) {
                    continue;
                }
                // Once a bit differs from its bound the prefix is strictly inside on that side,
                // and that bound no longer limits the lower bits.
                const int ns = (tl && c == lb ? 1 : 0) | (th && c == hb ? 2 : 0);
                const std::uint32_t out = (c & mb) | fb;
                const std::int64_t add = std::int64_t{out} << i;
                nr[ns] = true;
                nb[ns] = std::max(nb[ns], best[st] + add);
                // The minimum has to test for kNone first, because -1 would win against any real
                // sum. The maximum above needs no such test.
                nw[ns] = nw[ns] == kNone ? worst[st] + add : std::min(nw[ns], worst[st] + add);
                // A difference in a higher bit is carried down, so the flag ends up true when at
                // least one u in the state has an image other than itself.
                nd[ns] = nd[ns] || canDiffer[st] || out != c;
            }
        }
        std::memcpy(best, nb, sizeof(best));
        std::memcpy(worst, nw, sizeof(worst));
        std::memcpy(canDiffer, nd, sizeof(canDiffer));
        std::memcpy(reach, nr, sizeof(reach));
    }
    RepeatScan r;
    std::int64_t mx = kNone;
    std::int64_t mn = kNone;
    // Each state still reachable holds complete values of u, so the answer is the extreme over all
    // of them. With low ≤ high at least one is reachable.
    for (int st = 0; st < 4; ++st) {
        if (!reach[st]) {
            continue;
        }
        mx = std::max(mx, best[st]);
        mn = mn == kNone ? worst[st] : std::min(mn, worst[st]);
        r.changes = r.changes || canDiffer[st];
    }
    r.lo = static_cast<std::uint32_t>(mn);
    r.hi = static_cast<std::uint32_t>(mx);
    return r;
}

// Puts both coordinates in one word so that a single comparison tests the whole position.
std::uint32_t xyWord(const GSKickVertex& v) {
    return std::uint32_t{v.x} | std::uint32_t{v.y} << 16;
}

std::uint32_t uvWord(const GSKickVertex& v) {
    return std::uint32_t{v.u} | std::uint32_t{v.v} << 16;
}

std::uint64_t stWord(const GSKickVertex& v) {
    std::uint64_t w;
    std::memcpy(&w, &v.s, 8);
    return w;
}

// Indexed by the four-bit masks m1 and m2 of pairCorners. An entry's low two bits name the edge
// test its triangle must still pass, entry / 4 selects from kQuadPairTable, and entry / 8 is a
// vertex position within the triangle. No entry exceeds 21, so entry / 4 stays within the six
// pairs.
constexpr std::uint8_t kQuadCornerTable[16] = {0,  2, 21, 2, 6, 2, 16, 16,
                                               13, 8, 13, 8, 6, 8, 16, 8};
constexpr std::uint16_t kQuadPairTable[6] = {0x0201, 0x0102, 0x0200, 0x0002, 0x0100, 0x0001};

// The rectangle test on six indices; the corners' positions within the
// pair (0-5) on success. `keys` 0 positions only, 1 with UV, 2 with ST.
bool pairCorners(const GSKickVertex* vs, const std::uint16_t* idx, int keys, int& c0, int& c1) {
    // Two vertices lie on one vertical edge when x agrees and, if the draw is textured, u or s
    // agrees too. s is compared as bits and without dividing by q.
    auto eqX = [&](int a, int b) {
        const GSKickVertex& p = vs[idx[a]];
        const GSKickVertex& q = vs[idx[b]];
        if (p.x != q.x) {
            return false;
        }
        if (keys == 1) {
            return p.u == q.u;
        }
        if (keys == 2) {
            return std::memcmp(&p.s, &q.s, 4) == 0;
        }
        return true;
    };
    auto eqY = [&](int a, int b) {
        const GSKickVertex& p = vs[idx[a]];
        const GSKickVertex& q = vs[idx[b]];
        if (p.y != q.y) {
            return false;
        }
        if (keys == 1) {
            return p.v == q.v;
        }
        if (keys == 2) {
            return std::memcmp(&p.t, &q.t, 4) == 0;
        }
        return true;
    };
    // Compares vertices 1 and 2 of the first triangle with its vertex 0: bits 0 and 1 are x and y
    // for vertex 1, bits 2 and 3 are x and y for vertex 2. With no bit set, vertex 0 lies on no
    // axis-aligned edge and the pair is rejected.
    const int m1 =
        (eqX(1, 0) ? 1 : 0) | (eqY(1, 0) ? 2 : 0) | (eqX(2, 0) ? 4 : 0) | (eqY(2, 0) ? 8 : 0);
    if (m1 == 0) {
        return false;
    }
    const int m2 =
        (eqX(4, 3) ? 1 : 0) | (eqY(4, 3) ? 2 : 0) | (eqX(5, 3) ? 4 : 0) | (eqY(5, 3) ? 8 : 0);
    if (m2 == 0) {
        return false;
    }
    const int a = kQuadCornerTable[m2];
    const int b = kQuadCornerTable[m1];
    // The remaining side of each triangle, in the layout of the test below: the first triangle in
    // bits 0 and 1, the second in bits 2 and 3.
    const int e =
        (eqX(2, 1) ? 1 : 0) | (eqY(2, 1) ? 2 : 0) | (eqX(5, 4) ? 4 : 0) | (eqY(5, 4) ? 8 : 0);
    // Fails when a required bit is missing from e. a comes from the second triangle's mask and is
    // shifted up by two to line up with its half of e.
    if ((((a & 3) << 2 | (b & 3)) & ~e) != 0) {
        return false;
    }
    const int p = kQuadPairTable[a / 4];
    const int q = kQuadPairTable[b / 4];
    // pa and qa are positions in the second triangle, hence the 3 added, while pb and qb are in
    // the first. Each of the two pairs must be one and the same corner of the rectangle.
    const int pa = 3 + (p >> 8);
    const int pb = b / 8;
    const int qa = 3 + a / 8;
    const int qb = q >> 8;
    const GSKickVertex& v0 = vs[idx[pa]];
    const GSKickVertex& v1 = vs[idx[pb]];
    const GSKickVertex& v2 = vs[idx[qa]];
    const GSKickVertex& v3 = vs[idx[qb]];
    if (xyWord(v0) != xyWord(v1) || xyWord(v2) != xyWord(v3)) {
        return false;
    }
    if (keys == 1 && (uvWord(v0) != uvWord(v1) || uvWord(v2) != uvWord(v3))) {
        return false;
    }
    if (keys == 2 && (stWord(v0) != stWord(v1) || stWord(v2) != stWord(v3))) {
        return false;
    }
    // One corner comes from each triangle. They are the two that callers use as opposite ends of
    // the rectangle.
    c0 = q & 0xFF;
    c1 = 3 + (p & 0xFF);
    return true;
}

// The sign tells on which side of the line through a and b the point p lies, with 0 on the line
// itself. The products are taken in 64 bits because two 16-bit coordinate differences can multiply
// past 32 bits.
std::int64_t cross(const GSKickVertex& a, const GSKickVertex& b, const GSKickVertex& p) {
    return (std::int64_t{b.x} - a.x) * (std::int64_t{p.y} - a.y) -
           (std::int64_t{b.y} - a.y) * (std::int64_t{p.x} - a.x);
}

} // namespace

// Gives the texels a region-repeat range reaches, as first and an exclusive end, and returns
// whether some coordinate is moved. With fix 64, mask 63 and range 5 to 10 the images are 69 to
// 74, so first is 69, end is 75 and the result is true.
bool GSRegionRepeatRange(std::uint32_t fix, std::uint32_t mask, int low, int high, int& first,
                         int& end) {
    // A range that crosses zero would become low > high once cast to unsigned, which scanRepeat
    // cannot take. The whole window from fix to fix | mask is given instead. Two negative bounds
    // keep their order through the cast.
    if ((low < 0) != (high < 0)) {
        first = static_cast<int>(fix);
        end = static_cast<int>((fix | mask) + 1);
        return true;
    }
    const RepeatScan r =
        scanRepeat(fix, mask, static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high));
    first = static_cast<int>(r.lo);
    end = static_cast<int>(r.hi + 1);
    return r.changes;
}

GIFRegTEX0 GSState::MipLevelTEX0(int level) const {
    GIFRegTEX0 t = activeContext->TEX0;
    if (level == 0) {
        return t;
    }
    // Each MIPTBP register packs three 20-bit entries of base and buffer width, and an entry
    // replaces the low 20 bits of TEX0. Level 5 is the second entry of MIPTBP2, so its shift is 20
    // * (4 % 3) = 20.
    if (level >= 1 && level <= 6) {
        const std::uint64_t m =
            level <= 3 ? activeContext->MIPTBP1.U64 : activeContext->MIPTBP2.U64;
        const int shift = 20 * ((level - 1) % 3);
        t.U64 = (t.U64 & ~0xFFFFFull) | ((m >> shift) & 0xFFFFFull);
    } else {
        logError("GS: Invalid guest lod setting. Please report: %s", kGSIssueTracker);
    }
    // TH and TW are base-two logarithms, so each level takes one off: a TW of 8 at level 3 becomes
    // 5, or 32 texels. The comparison stops at 0, a single texel, where the unsigned subtraction
    // would wrap.
    t.TH = level < static_cast<int>(t.TH) ? t.TH - static_cast<unsigned>(level) : 0;
    t.TW = level < static_cast<int>(t.TW) ? t.TW - static_cast<unsigned>(level) : 0;
    return t;
}

bool GSState::TrianglePairToSprite(const GSKickVertex* vertices, const std::uint16_t* indices,
                                   GSKickVertex& first, GSKickVertex& second) const {
    const int cls = vertexTrace.primClass;
    // A sprite already is its two corners, so only two indices are read. A triangle pair needs
    // six.
    if (cls == 3) {
        first = vertices[indices[0]];
        second = vertices[indices[1]];
        return true;
    }
    if (cls != 2) {
        return false;
    }
    const GIFRegPRIM prim = activeEnv->PRIM;
    // Texture coordinates must agree along the edges only if the draw uses them, and in the form
    // it uses: UV with FST set, ST otherwise.
    const int keys = !prim.TME ? 0 : prim.FST ? 1 : 2;
    int c0, c1;
    if (!pairCorners(vertices, indices, keys, c0, c1)) {
        return false;
    }
    first = vertices[indices[c0]];
    second = vertices[indices[c1]];
    return true;
}

bool GSState::IsAxisAlignedQuadList(bool variant1) {
    const int k = variant1 ? 0 : 1;
    // The answer is kept per variant and returned unchecked until quadCacheValid is cleared, so a
    // change to the queue or the indices must clear it.
    if (quadCacheValid[k]) {
        return quadCacheAnswer[k];
    }
    const std::uint32_t n = curIndexList->count;
    const GSKickVertex* vs = curQueue->vertices;
    const std::uint16_t* idx = curIndexList->indices;
    bool answer = true;
    // An index count that is no multiple of six cannot be whole pairs. A count of zero gets past
    // this and both branches below, and leaves the answer true.
    if (n % 6 != 0) {
        answer = false;
    } else if (n == 6) {
        // Two triangles sharing an edge, their free vertices on either side.
        answer = false;
        // Tries each edge of the first triangle against each directed edge of the second. Only
        // positions count here, and the shared edge may run at any angle.
        for (int a = 0; a < 3 && !answer; ++a) {
            for (int b = a + 1; b < 3 && !answer; ++b) {
                // The three positions sum to 3, so this is the vertex not on the edge. In the
                // second triangle they sum to 12, which gives free1 the same way.
                const int free0 = 3 - a - b;
                for (int c = 3; c < 6 && !answer; ++c) {
                    for (int d = 3; d < 6 && !answer; ++d) {
                        if (c == d || xyWord(vs[idx[a]]) != xyWord(vs[idx[c]]) ||
                            xyWord(vs[idx[b]]) != xyWord(vs[idx[d]])) {
                            continue;
                        }
                        const int free1 = 12 - c - d;
                        const std::int64_t s0 = cross(vs[idx[a]], vs[idx[b]], vs[idx[free0]]);
                        const std::int64_t s1 = cross(vs[idx[a]], vs[idx[b]], vs[idx[free1]]);
                        // Both signs must be strict: a free vertex on the shared edge makes a
                        // triangle without area, and two on the same side make the triangles
                        // overlap.
                        answer = (s0 < 0 && s1 > 0) || (s0 > 0 && s1 < 0);
                    }
                }
            }
        }
    } else if (n > 6) {
        int prev[4] = {};
        // Each six indices must form a rectangle, and each rectangle after the first must continue
        // the one just before it. A single gap or jump ends the search with false.
        for (std::uint32_t i = 0; i < n && answer; i += 6) {
            int c0, c1;
            if (!pairCorners(vs, idx + i, 0, c0, c1)) {
                answer = false;
                break;
            }
            const GSKickVertex& a = vs[idx[i + static_cast<std::uint32_t>(c0)]];
            const GSKickVertex& b = vs[idx[i + static_cast<std::uint32_t>(c1)]];
            int r[4] = {std::min<int>(a.x, b.x), std::min<int>(a.y, b.y), std::max<int>(a.x, b.x),
                        std::max<int>(a.y, b.y)};
            if (variant1) {
                r[0] -= 128;
                r[2] -= 128;
            }
            if (i != 0) {
                // Same top and bottom, and touching on exactly one side. From {0, 0, 128, 64} to
                // {128, 0, 256, 64} the old right edge meets the new left edge at 128. Both sides
                // can meet only when the two rectangles have no width, and that is refused.
                const bool rowJoin =
                    r[1] == prev[1] && r[3] == prev[3] && ((prev[2] == r[0]) != (prev[0] == r[2]));
                const bool columnJoin =
                    r[0] == prev[0] && r[2] == prev[2] && ((prev[3] == r[1]) != (prev[1] == r[3]));
                if (!rowJoin && !columnJoin) {
                    answer = false;
                    break;
                }
            }
            std::memcpy(prev, r, sizeof(prev));
        }
    }
    quadCacheValid[k] = true;
    quadCacheAnswer[k] = answer;
    return answer;
}

GSTextureUsage GSState::TextureUsageRect(GIFRegTEX0 tex0, GIFRegCLAMP clamp, bool linear,
                                         bool clampToSize) {
    // Starts from the whole region the wrap modes allow, then narrows it by the traced coordinates
    // where these are usable. The rectangle returned is half-open. The bits of edges say where the
    // draw reaches past the region: 1 low u, 2 low v, 4 high u, 8 high v.
    const int tw = static_cast<int>(tex0.TW);
    const int th = static_cast<int>(tex0.TH);
    // The exponent is capped at 30 so that the shift stays within a signed int.
    const int W = 1 << std::min(tw, 30);
    const int H = 1 << std::min(th, 30);
    const int wm[2] = {static_cast<int>(clamp.WMS), static_cast<int>(clamp.WMT)};
    const int minC[2] = {static_cast<int>(clamp.MINU), static_cast<int>(clamp.MINV)};
    const int maxC[2] = {static_cast<int>(clamp.MAXU), static_cast<int>(clamp.MAXV)};
    const int size[2] = {W, H};
    const int sizeLog[2] = {tw, th};

    int region[4];
    for (int a = 0; a < 2; ++a) {
        if (wm[a] == 2) {
            region[a] = minC[a];
            region[a + 2] = maxC[a] + 1;
        } else if (wm[a] == 3) {
            // In region repeat MAX holds the fixed bits and MIN the mask. MAXU 64 with MINU 31
            // gives the window 64 to 96, its end exclusive.
            region[a] = maxC[a];
            region[a + 2] = (maxC[a] | minC[a]) + 1;
        } else {
            region[a] = 0;
            region[a + 2] = size[a];
        }
    }
    int limit[4];
    if (clampToSize) {
        for (int a = 0; a < 2; ++a) {
            region[a] = std::clamp(region[a], 0, size[a]);
            region[a + 2] = std::clamp(region[a + 2], 0, size[a]);
        }
        limit[0] = 0;
        limit[1] = 0;
        limit[2] = W;
        limit[3] = H;
    } else {
        // Without clampToSize a region may lie beyond the texture's nominal size, so the limit is
        // widened to hold both.
        limit[0] = std::min(0, region[0]);
        limit[1] = std::min(0, region[1]);
        limit[2] = std::max(W, region[2]);
        limit[3] = std::max(H, region[3]);
    }

    GSTextureUsage out;
    int r[4] = {region[0], region[1], region[2], region[3]};
    const GSVertexBounds& vt = vertexTrace;
    // Without finite bounds nothing can be narrowed: the rectangle stays the whole region and
    // every edge counts as crossed.
    if (vt.maxTex[0] >= FLT_MAX || vt.maxTex[1] >= FLT_MAX || vt.minTex[0] <= -FLT_MAX ||
        vt.minTex[1] <= -FLT_MAX) {
        out.edges = 15;
    } else {
        float t[4] = {vt.minTex[0], vt.minTex[1], vt.maxTex[0], vt.maxTex[1]};
        // Bilinear filtering reads half a texel to either side. Without clampToSize a minimum
        // within the first texel is held at 0, so 0.25 becomes 0 and not -0.25, which would count
        // as crossing the low edge.
        if (linear) {
            for (int a = 0; a < 2; ++a) {
                t[a] -= 0.5f;
                t[a + 2] += 0.5f;
                if (!clampToSize && std::floor(vt.minTex[a]) == 0.0f) {
                    t[a] = std::max(t[a], 0.0f);
                }
            }
        }
        // Texels per pixel on each axis. The divisor is at least 1, so a draw thinner than a pixel
        // does not inflate the ratio.
        const float n[2] = {
            (vt.maxTex[0] - vt.minTex[0]) / std::max(1.0f, vt.maxPos[0] - vt.minPos[0]),
            (vt.maxTex[1] - vt.minTex[1]) / std::max(1.0f, vt.maxPos[1] - vt.minPos[1])};
        const int cls = vt.primClass;
        // Texels that the scissor cuts away can be dropped only where pixels map to texels in a
        // simple way: sprites, or triangle pairs at exactly one texel per pixel.
        if (overlapKind != 1 && (cls == 3 || (cls == 2 && n[0] == 1.0f && n[1] == 1.0f &&
                                              IsAxisAlignedQuadList(false)))) {
            const float p[4] = {std::ceil(vt.minPos[0]), std::ceil(vt.minPos[1]),
                                std::floor(vt.maxPos[0]), std::floor(vt.maxPos[1])};
            const std::int32_t* sc = activeContext->scissorRect;
            float c[4];
            for (int a = 0; a < 2; ++a) {
                c[a] = std::clamp(p[a], static_cast<float>(sc[a]), static_cast<float>(sc[a + 2]));
                c[a + 2] =
                    std::clamp(p[a + 2], static_cast<float>(sc[a]), static_cast<float>(sc[a + 2]));
            }
            if (std::memcmp(c, p, sizeof(c)) != 0 && curIndexList->count >= 2) {
                const GSKickVertex* vs = curQueue->vertices;
                const std::uint16_t* idx = curIndexList->indices;
                const GSKickVertex& v0 = vs[idx[0]];
                const GSKickVertex& v1 = vs[idx[1]];
                const GSKickVertex* v2 =
                    cls == 2 && curIndexList->count >= 3 ? &vs[idx[2]] : nullptr;
                const bool fst = activeEnv->PRIM.FST != 0;
                // Used only to tell which vertex has the greater coordinate, so UV is left in its
                // raw units.
                auto tex = [&](const GSKickVertex& v, int a) {
                    if (fst) {
                        return static_cast<float>(a == 0 ? v.u : v.v);
                    }
                    return (a == 0 ? v.s : v.t) / v.q;
                };
                auto pos = [&](const GSKickVertex& v, int a) { return a == 0 ? v.x : v.y; };
                for (int a = 0; a < 2; ++a) {
                    const bool texUp =
                        tex(v0, a) < tex(v1, a) || (v2 != nullptr && tex(v0, a) < tex(*v2, a));
                    const bool posUp =
                        pos(v0, a) < pos(v1, a) || (v2 != nullptr && pos(v0, a) < pos(*v2, a));
                    float lo = t[a];
                    float hi = t[a + 2];
                    // Whole texels cut off at each end. If a sprite starts at pixel -10, the
                    // scissor at 0 and the ratio is 1, ten texels go.
                    const float kLow = std::floor((c[a] - p[a]) * n[a]);
                    const float kHigh = std::floor((p[a + 2] - c[a + 2]) * n[a]);
                    if (kLow > 0) {
                        // When texture and position grow in the same direction, the cut at the low
                        // pixel end takes from the low texels. On a mirrored axis it takes from
                        // the high ones.
                        if (texUp == posUp) {
                            lo += kLow;
                        } else {
                            hi -= kLow;
                        }
                    }
                    if (kHigh > 0) {
                        if (texUp == posUp) {
                            hi -= kHigh;
                        } else {
                            lo += kHigh;
                        }
                    }
                    // Region repeat keeps its untrimmed range, as its masking does not preserve
                    // the order of coordinates.
                    bool take = wm[a] != 3;
                    if (wm[a] == 0) {
                        // Coordinates far past any texture (or NaN) are
                        // bounded before they become integers.
                        auto period = [&](float v) {
                            const float b = std::isnan(v) ? 0.0f : std::clamp(v, -0x1p40f, 0x1p40f);
                            return static_cast<std::int64_t>(std::floor(b)) >> sizeLog[a];
                        };
                        // Under repeat the trimmed range is used only if it stays within one copy
                        // of the texture. At 64 texels, 70 to 100 qualifies, since 70 and 99 both
                        // fall in period 1.
                        take = period(lo) == period(hi - 1.0f);
                    }
                    if (take) {
                        t[a] = lo;
                        t[a + 2] = hi;
                    }
                }
            }
        }
        int u[4];
        for (int a = 0; a < 4; ++a) {
            const float f = std::floor(t[a]);
            // Converting a float outside the range of int is undefined, so large values saturate
            // first. The constant 2147483647.0f rounds to 2^31, the first value that does not fit.
            u[a] = f >= 2147483647.0f    ? INT32_MAX
                   : f <= -2147483648.0f ? INT32_MIN
                                         : static_cast<int>(f);
        }
        out.edges = (u[0] < region[0] ? 1u : 0u) | (u[1] < region[1] ? 2u : 0u) |
                    (region[2] <= u[2] ? 4u : 0u) | (region[3] <= u[3] ? 8u : 0u);
        for (int a = 0; a < 2; ++a) {
            // Turns the last texel read into an exclusive end. For the hardware renderer's
            // triangles and sprites it is dropped when several texels fall to a pixel, or at one
            // to one when the draw ends on a whole pixel.
            int inc = 1;
            if (GSUsesHardwareRenderer() && cls >= 2 &&
                (n[a] > 1.0f || (n[a] == 1.0f && std::floor(vt.maxPos[a]) == vt.maxPos[a]))) {
                inc = 0;
            }
            const int lo = u[a];
            const int hi = u[a + 2];
            switch (wm[a]) {
            case 0:
                // Both ends in one period can be wrapped into the texture: at 256 texels, 260 to
                // 300 becomes 4 to 45. A range that spans periods may read every texel and keeps
                // the whole region. Negative coordinates work too, as the shift rounds down: -20
                // to -5 becomes 236 to 252.
                if ((lo >> sizeLog[a]) == (hi >> sizeLog[a])) {
                    r[a] = std::max(region[a], lo & (size[a] - 1));
                    r[a + 2] = std::min((hi & (size[a] - 1)) + inc, region[a + 2]);
                }
                break;
            case 1:
            case 2:
                // A start beyond the region still reads its last texel, hence the cap at the end
                // minus one.
                if (region[a] < lo) {
                    r[a] = std::min(region[a + 2] - 1, lo);
                }
                // The sum is taken in 64 bits because hi may have been saturated to INT32_MAX.
                // Taking the greater of hi and r[a] keeps a range wholly below the region at one
                // texel: -30 to -20 in a region 0 to 64 gives 0 to 1.
                if (static_cast<std::int64_t>(hi) + 1 < region[a + 2]) {
                    r[a + 2] = inc + std::max(hi, r[a]);
                }
                break;
            default: {
                int f, e;
                const bool varies =
                    GSRegionRepeatRange(static_cast<std::uint32_t>(maxC[a]),
                                        static_cast<std::uint32_t>(minC[a]), lo, hi, f, e);
                r[a] = f;
                r[a + 2] = e;
                if (varies || maxC[a] >= sizeLog[a]) {
                    // 5 is the low and high bit of u together, 10 those of v: the mask can move a
                    // coordinate at either end.
                    out.edges |= a == 0 ? 5u : 10u;
                }
                break;
            }
            }
        }
    }
    auto clampInto = [&]() {
        for (int a = 0; a < 2; ++a) {
            r[a] = std::clamp(r[a], limit[a], limit[a + 2]);
            r[a + 2] = std::clamp(r[a + 2], limit[a], limit[a + 2]);
        }
    };
    clampInto();
    // An empty rectangle becomes at least one texel. Each axis grows upward if its start lies
    // below the limit, otherwise its start steps back by one, and the second clamp holds the
    // result within bounds.
    if (r[2] <= r[0] || r[3] <= r[1]) {
        for (int a = 0; a < 2; ++a) {
            if (r[a] < limit[a + 2]) {
                r[a + 2] += 1;
            } else {
                r[a] = r[a] - 1;
            }
        }
        clampInto();
    }
    out.rect = {r[0], r[1], r[2], r[3]};
    return out;
}

// ---- Large texture coordinates ----

void GSState::RewriteLargeSTForPrim(const float limits[4], bool clampAware) {
    const GIFRegPRIM prim = activeEnv->PRIM;
    // Only ST coordinates are rewritten, as they are floats divided by q and can be huge or NaN.
    // UV draws are left alone.
    if (!prim.TME || prim.FST) {
        return;
    }
    const int cls = vertexTrace.primClass;
    const std::uint32_t per = cls == 0 ? 1 : cls == 1 ? 2 : cls == 2 ? 3 : cls == 3 ? 2 : 0;
    if (per == 0) {
        return;
    }
    const GIFRegTEX0 tex = activeContext->TEX0;
    const GIFRegCLAMP clamp = activeContext->CLAMP;
    bool lane[4] = {true, true, true, true};
    // In this mode only the axes that clamp are tested for size, since there a coordinate past the
    // edge reads the edge texel however large it is.
    if (clampAware) {
        lane[0] = clamp.WMS == 1 || clamp.WMS == 2;
        lane[1] = clamp.WMT == 1 || clamp.WMT == 2;
        lane[2] = lane[3] = false;
    }
    const float tw = std::ldexp(1.0f, static_cast<int>(tex.TW));
    const float th = std::ldexp(1.0f, static_cast<int>(tex.TH));
    // The trace holds texel units. Dividing by the size brings them back to s / q and t / q, the
    // units of the limits.
    const float reach[4] = {
        std::fabs(vertexTrace.minTex[0]) / tw, std::fabs(vertexTrace.minTex[1]) / th,
        std::fabs(vertexTrace.maxTex[0]) / tw, std::fabs(vertexTrace.maxTex[1]) / th};
    // One NaN is enough to rewrite, whatever the lanes and limits say.
    bool needed = vertexTrace.nanTex != 0;
    for (int i = 0; i < 4 && !needed; ++i) {
        needed = lane[i] && reach[i] >= limits[i];
    }
    if (!needed) {
        return;
    }
    GSIndexList& il = *curIndexList;
    // Indices at the end that complete no primitive are dropped from the rewritten draw.
    const std::uint32_t n = il.count - il.count % per;
    if (il.count >= 65536) {
        logDevWarning("Large ST detected but too many vertices to rewrite safely.");
        return;
    }
    // The rewrite gives every index a vertex of its own, so there must be room for as many
    // vertices as indices. This comes before src and dst are read, so that both point into the
    // grown queue.
    while (vertexCapacity < il.count) {
        GrowVertexBuffer();
    }
    GSVertexQueue& q = *curQueue;
    const GSKickVertex* src = q.vertices;
    GSKickVertex* dst = q.vertexScratch;
    for (std::uint32_t k = 0; k < n; k += per) {
        for (std::uint32_t i = 0; i < per; ++i) {
            // Primitives are rewritten one by one and may need different values, so a vertex they
            // share is copied for each of them.
            dst[k + i] = src[il.indices[k + i]];
        }
        GSKickVertex* v = dst + k;
        // A sprite's q is its second vertex's.
        auto qOf = [&](std::uint32_t i) { return cls == 3 ? v[1].q : v[i].q; };
        bool rewrite[2] = {false, false};
        float value[2] = {0.0f, 0.0f};
        for (int l = 0; l < 2; ++l) {
            const float lim = limits[l];
            bool nan = false;
            bool high = false;
            bool low = false;
            for (std::uint32_t i = 0; i < per; ++i) {
                const float c = (l == 0 ? v[i].s : v[i].t) / qOf(i);
                nan = nan || std::isnan(c);
                high = high || c >= lim;
                low = low || c <= -lim;
            }
            rewrite[l] = nan || (lane[l] && (high || low));
            // One value serves the whole primitive. With a limit of 512, coordinates of 600 and
            // 700 both become 512, while 600 and -600 together, or a NaN, become 0.
            value[l] = nan || (high && low) ? 0.0f : high ? lim : -lim;
        }
        // With both coordinates replaced, nothing depends on the old q, and setting it to 1
        // removes a zero or NaN q. If only one is replaced, q must stay, as the other is still
        // divided by it.
        if (rewrite[0] && rewrite[1]) {
            for (std::uint32_t i = 0; i < per; ++i) {
                v[i].q = 1.0f;
            }
        }
        for (std::uint32_t i = 0; i < per; ++i) {
            const float qq = qOf(i);
            if (rewrite[0]) {
                // Multiplied by q so that the later division gives the chosen value back.
                v[i].s = qq * value[0];
            }
            if (rewrite[1]) {
                v[i].t = qq * value[1];
            }
        }
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        il.indices[k] = static_cast<std::uint16_t>(k);
    }
    il.count = n;
    // The old vertices become the scratch buffer for the next rewrite.
    std::swap(q.vertices, q.vertexScratch);
    // The queue now holds exactly the de-indexed vertices; what follows the
    // draw (the carried vertices of a strip or fan, the next completion)
    // must be counted from them, not from the vertices it held before.
    const std::int64_t ahead = std::int64_t{q.next} - q.tail;
    q.head = 0;
    q.tail = n;
    // Keeps next as far from the tail as it was. If tail was 10 and next 8, a rewrite to 6
    // vertices sets next to 4. It is held at 0 where the distance would take it below.
    q.next = static_cast<std::uint32_t>(std::max<std::int64_t>(0, n + ahead));

    float mn[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
    float mx[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (std::uint32_t k = 0; k < n; ++k) {
        const GSKickVertex& v = q.vertices[k];
        // Sprite vertices come in pairs that start at even positions, so k | 1 is the second of
        // the pair, whose q serves both.
        const float qq = cls == 3 ? q.vertices[k | 1].q : v.q;
        const float c[4] = {v.s / qq * tw, v.t / qq * th, qq, qq};
        for (int i = 0; i < 4; ++i) {
            mn[i] = std::min(mn[i], c[i]);
            mx[i] = std::max(mx[i], c[i]);
        }
    }
    // The traced bounds described the old coordinates. They are measured again from the rewritten
    // vertices, along with the four flags from bit 20 up that say a component is constant.
    vertexTrace.equal &= ~(0xFu << 20);
    for (int i = 0; i < 4; ++i) {
        vertexTrace.minTex[i] = mn[i];
        vertexTrace.maxTex[i] = mx[i];
        if (mn[i] == mx[i]) {
            vertexTrace.equal |= 1u << (20 + i);
        }
    }
    if (GSConfig.dumpDrawText &&
        GSConfigOptions::InDumpWindow(GSConfig, g_gs_draw_counter, g_gs_frame_counter)) {
        DumpVertexText(
            GSDumpFilePath("%05d_vertices_st_rewrite.txt", static_cast<int>(g_gs_draw_counter))
                .c_str());
    }
}

// ---- Alpha and blend ----

void GSState::CalcAlphaRange(int texMin, int texMax) {
    GSVertexBounds& vt = vertexTrace;
    // A known range already answers the full 0 to 255 request. Other arguments always compute it
    // again and replace what is stored.
    if (vt.alphaRangeValid && texMin == 0 && texMax == 255) {
        return;
    }
    const GIFRegPRIM prim = activeEnv->PRIM;
    const int cls = vt.primClass;
    int lo;
    int hi;
    // The same condition as NeedsCoverageAA1: here the pixel's alpha is taken as the constant 128,
    // whatever the vertices and texture hold.
    if (prim.AA1 && (cls == 1 || cls == 2) && !prim.ABE && !IsCoverageAlphaSupported()) {
        lo = hi = 128;
    } else {
        lo = vt.minColour[3];
        hi = vt.maxColour[3];
        const GIFRegTEX0 tex = activeContext->TEX0;
        if (prim.TME && tex.TCC) {
            const GIFRegTEXA texa = activeEnv->TEXA;
            int a0 = texMin;
            int a1 = std::min(texMax, 255);
            // A texMax above 499, such as the 500 from GetAlphaRange, means the caller does not
            // know the texture's alpha, and it is derived from the format here.
            if (texMax > 499) {
                switch (GSPsmTable[tex.PSM].formatClass) {
                case 0:
                    break;
                case 1:
                    // With AEM set, a black texel can expand to alpha 0, so the lower bound drops
                    // to 0.
                    a0 = texa.AEM ? 0 : static_cast<int>(texa.TA0);
                    a1 = static_cast<int>(texa.TA0);
                    break;
                case 2:
                    a0 = texa.AEM ? 0 : static_cast<int>(std::min(texa.TA0, texa.TA1));
                    a1 = static_cast<int>(std::max(texa.TA0, texa.TA1));
                    break;
                default: {
                    // A palette taken on the GPU has colours local memory
                    // does not hold: any alpha.
                    std::uint32_t cmin = 0;
                    std::uint32_t cmax = 255;
                    if (mem.clut().GpuTextureFor(tex) == nullptr) {
                        mem.clut().AlphaMinMax(cmin, cmax);
                    }
                    a0 = static_cast<int>(cmin);
                    a1 = static_cast<int>(cmax);
                    break;
                }
                }
            }
            switch (tex.TFX) {
            case 0:
                // Modulation multiplies and shifts by 7, so 128 acts as one: 128 * 128 gives 128.
                // A product from 0x8000 up would give 256 or more and saturates at 255.
                lo = a0 * lo > 0x7FFF ? 255 : (a0 * lo) >> 7;
                hi = a1 * hi < 0x8000 ? (a1 * hi) >> 7 : 255;
                break;
            case 2:
                lo = std::min(a0 + lo, 255);
                hi = std::min(a1 + hi, 255);
                break;
            default:
                lo = a0;
                hi = a1;
                break;
            }
        }
    }
    // The first pair bounds the alpha that decides colour writes, the second the alpha that
    // decides depth writes; TryAlphaTest reads them separately. They differ only where coverage
    // alpha is supported.
    vt.alphaRange[0] = vt.alphaRange[2] = lo;
    vt.alphaRange[1] = vt.alphaRange[3] = hi;
    vt.alphaRangeValid = true;
    if (IsCoverageAlphaSupported()) {
        if (prim.ABE) {
            // With blending on, a range that holds 128 has its lower bound taken down to 0 in the
            // first pair only.
            if (lo <= 128 && 128 <= hi) {
                vt.alphaRange[0] = std::min(lo, 0);
            }
        } else {
            vt.alphaRange[0] = 0;
            vt.alphaRange[1] = 128;
            vt.alphaRange[2] = 128;
            vt.alphaRange[3] = 128;
        }
    }
}

const std::int32_t* GSState::GetAlphaRange() {
    // Computed on first use and kept until alphaRangeValid is cleared.
    if (!vertexTrace.alphaRangeValid) {
        CalcAlphaRange(0, 500);
    }
    return vertexTrace.alphaRange;
}

void GSState::ClampAlphaRangeToTest(int atst, int aref) {
    // Narrows the stored first pair to the values that can pass the test, so later callers of
    // GetAlphaRange see the narrowed range. The call comes first to make sure there is a range to
    // narrow.
    GetAlphaRange();
    std::int32_t& lo = vertexTrace.alphaRange[0];
    std::int32_t& hi = vertexTrace.alphaRange[1];
    switch (atst) {
    case 2:
        // For "less than", a range of 50 to 200 against 100 becomes 50 to 99. The inner max keeps
        // hi from falling below lo when nothing passes: against 20 it becomes 50 to 50.
        hi = std::min(hi, std::max(aref - 1, lo));
        break;
    case 3:
        hi = std::min(hi, std::max(aref, lo));
        break;
    case 4:
        lo = hi = aref;
        break;
    case 5:
        lo = std::max(lo, std::min(aref, hi));
        break;
    case 6:
        lo = std::max(lo, std::min(aref + 1, hi));
        break;
    default:
        break;
    }
}

namespace {

// 1 every pixel passes, 2 none does, 0 some do.
int alphaTestClass(int atst, int aref, int lo, int hi) {
    switch (atst) {
    case 0:
        return 2;
    case 1:
        return 1;
    case 2:
        // The range 0 to 128 against 1 gives 0: its low end passes, its high end does not. A
        // wholly passing or failing range gives 1 or 2.
        return hi < aref ? 1 : lo < aref ? 0 : 2;
    case 3:
        return hi <= aref ? 1 : lo <= aref ? 0 : 2;
    case 4:
        return lo == aref && hi == aref ? 1 : (aref < lo || aref > hi) ? 2 : 0;
    case 5:
        return lo >= aref ? 1 : hi < aref ? 2 : 0;
    case 6:
        return lo > aref ? 1 : hi > aref ? 0 : 2;
    default:
        return (aref < lo || aref > hi) ? 1 : lo == aref && hi == aref ? 2 : 0;
    }
}

} // namespace

bool GSState::TryAlphaTest(std::uint32_t& frameMask, int& zMask) {
    const GSDrawContextRegs& x = *activeContext;
    const GIFRegTEST test = x.TEST;
    const int atst = static_cast<int>(test.ATST);
    // Tries to replace the test by write masks, in which set bits are not written. It returns true
    // when the test needs no further work, and false when some pixels pass and others fail.
    if (atst == 1) {
        return true;
    }
    const std::uint32_t pm = GSPsmTable[x.FRAME.PSM].pixelMask;
    int e = static_cast<int>(test.AFAIL);
    // Keeping only alpha on failure has meaning just for formats that store it in 32 bits. For the
    // others mode 3 acts as mode 1, where failing pixels still write the frame.
    if (e == 3 && (x.FRAME.PSM & 0xF) != 0) {
        e = 1;
    }
    // A failing pixel here loses only its depth write. If depth is masked already, passing and
    // failing come to the same. The next two checks do likewise for the frame and for frame alpha
    // with depth.
    if (e == 1 && zMask == -1) {
        return true;
    }
    if (e == 2 && (pm & ~frameMask) == 0) {
        return true;
    }
    if (e == 3 && zMask == -1 && ((pm & 0xFF000000u) & ~frameMask) == 0) {
        return true;
    }
    int h;
    int g;
    if (atst == 0) {
        h = g = 2;
    } else {
        const std::int32_t* r = GetAlphaRange();
        const int aref = static_cast<int>(test.AREF);
        h = alphaTestClass(atst, aref, r[0], r[1]);
        // A decided colour result serves for depth too. An undecided one is tried again with the
        // depth pair, so zMask may be set even when the function returns false.
        g = h == 0 ? alphaTestClass(atst, aref, r[2], r[3]) : h;
    }
    switch (e) {
    case 0:
        if (h == 2) {
            frameMask = 0xFFFFFFFFu;
        }
        if (g == 2) {
            zMask = -1;
        }
        break;
    case 1:
        if (g == 2) {
            zMask = -1;
        }
        break;
    case 2:
        if (h == 2) {
            frameMask = 0xFFFFFFFFu;
        }
        break;
    // Failing pixels write only RGB, so if all fail, the alpha byte and depth are masked and the
    // rest of frameMask stays as it was.
    case 3:
        if (h == 2) {
            frameMask |= 0xFF000000u;
        }
        if (g == 2) {
            zMask = -1;
        }
        break;
    default:
        assertionFailed("external/orvex/orvex/GS/GSState", 6750, "GSState::TryAlphaTest",
                        "Impossible.");
        break;
    }
    return h != 0;
}

bool GSState::BlendKeepsSourceColour() {
    const GIFRegPRIM prim = activeEnv->PRIM;
    if (prim.AA1) {
        return false;
    }
    if (!prim.ABE) {
        return true;
    }
    const GSDrawContextRegs& x = *activeContext;
    const std::uint32_t pm = GSPsmTable[x.FRAME.PSM].pixelMask;
    const auto fbmsk = static_cast<std::uint32_t>(x.FRAME.FBMSK);
    // Exactly the colour bits are masked and no alpha bit, so the blend has no colour to change.
    if ((pm & fbmsk) == (pm & 0xFFFFFFu)) {
        return true;
    }
    const GIFRegALPHA a = x.ALPHA;
    int f0 = 0;
    int f1 = 255;
    // The factor C matters only when A and B differ, because (A - B) * C is zero otherwise.
    if (a.A != a.B) {
        switch (a.C) {
        case 0: {
            const std::int32_t* r = GetAlphaRange();
            f0 = r[0];
            f1 = r[1];
            break;
        }
        case 1:
            // These formats store no alpha, and destination alpha then counts as 128. Otherwise it
            // may be anything from 0 to 255.
            if (x.FRAME.PSM == 1 || x.FRAME.PSM == 0x31) {
                f0 = f1 = 128;
            }
            break;
        default:
            f0 = f1 = static_cast<int>(a.FIX);
            break;
        }
    }
    // The source survives if the product is zero and D is the source. It also survives as (Cs - B)
    // * 128 / 128 + B, which needs B equal to D and a factor of exactly 128: with Cs 200 and B 50,
    // 150 + 50 is 200.
    if ((a.A != a.B && f1 != 0) || a.D != 0) {
        return a.A == 0 && a.B == a.D && f0 == 128 && f1 == 128;
    }
    return true;
}

bool GSState::NeedsCoverageAA1() {
    const GIFRegPRIM prim = activeEnv->PRIM;
    const int cls = vertexTrace.primClass;
    // Agrees with the first case of CalcAlphaRange. The two conditions must stay the same for the
    // range to fit the draw.
    return prim.AA1 && (cls == 1 || cls == 2) && !prim.ABE && !IsCoverageAlphaSupported();
}

bool GSState::PrimitivesHaveFlatColor() const {
    const int cls = vertexTrace.primClass;
    // All sixteen colour flags set means the vertices agree in every channel. Points and sprites
    // take one colour each, as does any primitive with IIP off.
    return (vertexTrace.equal & 0xFFFFu) == 0xFFFFu || cls == 3 || cls == 0 ||
           activeEnv->PRIM.IIP == 0;
}

bool GSState::IsMipmapFilter() const {
    const GIFRegTEX1 t = activeContext->TEX1;
    // Filters 2 to 5 are the mipmapped ones. A draw whose greatest level of detail is not above 0
    // never leaves the base level, so it does not count.
    return t.MXL != 0 && t.MMIN >= 2 && t.MMIN <= 5 && vertexTrace.lodMax > 0.0f;
}

bool GSState::IsMipmapping() const {
    return mipmapOption && IsMipmapFilter();
}

// ---- Pixel and texel boxes ----

void GSState::PrimitivePixelAndTexBounds(const GSKickVertex& first, const GSKickVertex& second,
                                         float pixels[4], float texels[4], bool keepOrder) const {
    const float ofx = static_cast<float>(activeContext->XYOFFSET.OFX);
    const float ofy = static_cast<float>(activeContext->XYOFFSET.OFY);
    // Positions are fixed point with four fractional bits, so a difference of 24 from the offset
    // is pixel 1.5.
    const float p[4] = {
        (static_cast<float>(first.x) - ofx) / 16.0f, (static_cast<float>(first.y) - ofy) / 16.0f,
        (static_cast<float>(second.x) - ofx) / 16.0f, (static_cast<float>(second.y) - ofy) / 16.0f};
    const GIFRegPRIM prim = activeEnv->PRIM;
    const int cls = vertexTrace.primClass;
    const bool tex = prim.TME && (cls == 2 || cls == 3);
    float t[4] = {};
    if (tex) {
        if (prim.FST) {
            t[0] = static_cast<float>(first.u) / 16.0f;
            t[1] = static_cast<float>(first.v) / 16.0f;
            t[2] = static_cast<float>(second.u) / 16.0f;
            t[3] = static_cast<float>(second.v) / 16.0f;
        } else {
            const float tw = std::ldexp(1.0f, static_cast<int>(activeContext->TEX0.TW));
            const float th = std::ldexp(1.0f, static_cast<int>(activeContext->TEX0.TH));
            t[0] = tw * first.s / first.q;
            t[1] = th * first.t / first.q;
            t[2] = tw * second.s / second.q;
            t[3] = th * second.t / second.q;
        }
    }
    // Sorting pixels and texels apart gives plain bounds and loses any mirroring. For an
    // untextured draw, or one of lines or points, texels is left unwritten.
    if (!tex || !keepOrder) {
        pixels[0] = std::min(p[0], p[2]);
        pixels[1] = std::min(p[1], p[3]);
        pixels[2] = std::max(p[0], p[2]);
        pixels[3] = std::max(p[1], p[3]);
        if (tex) {
            texels[0] = std::min(t[0], t[2]);
            texels[1] = std::min(t[1], t[3]);
            texels[2] = std::max(t[0], t[2]);
            texels[3] = std::max(t[1], t[3]);
        }
        return;
    }
    std::memcpy(pixels, p, sizeof(p));
    std::memcpy(texels, t, sizeof(t));
    // Texels swap along with their pixels, so a mirrored sprite shows as descending texels: pixels
    // 10 to 2 with texels 0 to 8 become pixels 2 to 10 with texels 8 to 0.
    if (second.x < first.x) {
        std::swap(pixels[0], pixels[2]);
        std::swap(texels[0], texels[2]);
    }
    if (second.y < first.y) {
        std::swap(pixels[1], pixels[3]);
        std::swap(texels[1], texels[3]);
    }
}

bool GSState::SnapSpriteToPixels(float pixels[4], float texels[4], bool restoreOrder) {
    // The slopes and the rounding below need ascending pixels. Texels move with them, so each
    // keeps its own edge.
    const bool fx = pixels[2] < pixels[0];
    const bool fy = pixels[3] < pixels[1];
    if (fx) {
        std::swap(pixels[0], pixels[2]);
        std::swap(texels[0], texels[2]);
    }
    if (fy) {
        std::swap(pixels[1], pixels[3]);
        std::swap(texels[1], texels[3]);
    }
    const float dx = (texels[2] - texels[0]) / (pixels[2] - pixels[0]);
    const float dy = (texels[3] - texels[1]) / (pixels[3] - pixels[1]);
    // The last pixel before the exclusive edge v: 10.5 gives 10, while 10.0 gives 9.
    auto last = [](float v) {
        const float f = std::floor(v);
        return f == v ? v - 1.0f : f;
    };
    const float snapped[4] = {std::ceil(pixels[0]), std::ceil(pixels[1]), last(pixels[2]),
                              last(pixels[3])};
    const float slope[4] = {dx, dy, dx, dy};
    for (int i = 0; i < 4; ++i) {
        // Moves each texel along the slope by as much as its pixel moved, so it must run before
        // pixels[i] is overwritten. Pixels 0.5 to 10 with texels 0 to 19 have slope 2 and become
        // pixels 1 to 9 with texels 1 to 17.
        texels[i] = std::fma(snapped[i] - pixels[i], slope[i], texels[i]);
        pixels[i] = snapped[i];
    }
    if (restoreOrder) {
        if (fx) {
            std::swap(pixels[0], pixels[2]);
            std::swap(texels[0], texels[2]);
        }
        if (fy) {
            std::swap(pixels[1], pixels[3]);
            std::swap(texels[1], texels[3]);
        }
    }
    // Reports whether the sprite came in upside down, with or without its order restored. A
    // horizontal flip is not reported.
    return fy;
}

} // namespace OrvexGs
