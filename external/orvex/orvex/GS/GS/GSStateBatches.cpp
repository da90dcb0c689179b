// The batches a draw falls into: runs of primitives in draw order of which
// no two can share a pixel, told apart by their axis boxes and their boxes
// rotated by 45 degrees, in 12.4 units.

#include "orvex/GS/GSState.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "orvex/GS/GSConfig.h"

namespace OrvexGs {

namespace {

// Limits are held in 64 bits. They start inverted, the lows at the maximum and the highs at the
// minimum, so the first point added sets all four, and empty() recognises the untouched state by
// x0 > x1.
struct Box {
    std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    void add(std::int64_t x, std::int64_t y) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    // b must already hold a point. An empty b would feed its inverted limits through add() and
    // stretch this box over the whole 64-bit range.
    void widen(const Box& b) {
        add(b.x0, b.y0);
        add(b.x1, b.y1);
    }
    void grow(std::int64_t d) {
        x0 -= d;
        y0 -= d;
        x1 += d;
        y1 += d;
    }
    // A zero-wide or zero-high box still covers one unit.
    void fatten() {
        if (x1 == x0) {
            ++x1;
        }
        if (y1 == y0) {
            ++y1;
        }
    }
    bool empty() const { return x0 > x1; }
    // The intersection has positive width and height.
    bool meets(const Box& b) const {
        // Only b is tested for emptiness. This box must not be empty either, since std::clamp
        // needs its low bound not above its high one; splitBatches ensures that by asking only
        // once the batch holds a primitive.
        if (b.empty()) {
            return false;
        }
        // b's edges are clamped into this box, and what remains must have some width and height.
        // Boxes that merely touch do not meet: for 0..16 against 16..32 both edges clamp to 16,
        // and 16 < 16 fails.
        const std::int64_t lx = std::clamp(b.x0, x0, x1);
        const std::int64_t hx = std::clamp(b.x1, x0, x1);
        const std::int64_t ly = std::clamp(b.y0, y0, y1);
        const std::int64_t hy = std::clamp(b.y1, y0, y1);
        return lx < hx && ly < hy;
    }
};

// A primitive's two boxes.
struct Shape {
    // Two shapes are apart as soon as either pair of boxes is apart. The triangles (0,0) (16,0)
    // (0,16) and (16,0) (0,16) (16,16) have the same axis box, but their x + y ranges are 0..16
    // and 16..32, which only touch, so the rotated boxes separate them.
    Box axis;
    Box rotated;
    void point(std::int64_t x, std::int64_t y) {
        axis.add(x, y);
        rotated.add(x + y, x - y);
    }
    // The axis-aligned rectangle with corners a and b: its four corners,
    // rotated, bound the rotated box.
    void rect(const GSKickVertex& a, const GSKickVertex& b) {
        const std::int64_t x0 = std::min(a.x, b.x);
        const std::int64_t x1 = std::max(a.x, b.x);
        const std::int64_t y0 = std::min(a.y, b.y);
        const std::int64_t y1 = std::max(a.y, b.y);
        axis.add(x0, y0);
        axis.add(x1, y1);
        // The extremes of x + y lie at the top left and bottom right corners, those of x - y at
        // the bottom left and top right, so two added points are enough for all four corners.
        rotated.add(x0 + y0, x0 - y1);
        rotated.add(x1 + y1, x1 - y0);
    }
    // Called once per unit, after its last point. A grown box is at least two units wide, so the
    // fattening changes only ungrown boxes, such as that of a single point, which could otherwise
    // never meet anything.
    void finish(bool grown) {
        if (grown) {
            axis.grow(1);
            rotated.grow(1);
        }
        axis.fatten();
        rotated.fatten();
    }
};

// The cross product of a->b and a->p: its sign tells the side of the line through a and b on which
// p lies, and 0 means on the line. With a (0,16) and b (16,16), p (0,32) gives 256 and p (0,0)
// gives -256. The operands are widened before the subtraction so that differences can go negative.
std::int64_t sideOf(const GSKickVertex& a, const GSKickVertex& b, const GSKickVertex& p) {
    return (std::int64_t{b.x} - a.x) * (std::int64_t{p.y} - a.y) -
           (std::int64_t{b.y} - a.y) * (std::int64_t{p.x} - a.x);
}

// A zero is opposite to nothing, so a triangle without area never continues a strip or a fan.
bool opposite(std::int64_t a, std::int64_t b) {
    return (a < 0 && b > 0) || (a > 0 && b < 0);
}

// Walks the units of a draw and splits them into batches. `next` gives the
// unit at a position (its shape and how many primitives and positions it
// takes); the batch bookkeeping is the same for every class.
template <class Next>
int splitBatches(GSState& s, std::uint32_t positions, bool recordSizes, bool recordRects,
                 float scale, std::uint32_t* limit, Next&& next) {
    // The result is 2 while no unit has met its batch and 1 once one has.
    int result = 2;
    std::uint32_t k = 0;
    Shape batch;
    std::uint64_t inBatch = 0;
    const std::uint32_t* off = s.activeContext->offsetPair;
    // Returns true when the walk has to stop. Recorded sizes take precedence over the limit, which
    // is then neither read nor written. With neither, the caller wants only the yes or no, so the
    // first collision ends the walk.
    auto closeBatch = [&](bool collided) -> bool {
        if (recordSizes) {
            s.batchSizes.push_back(inBatch);
        } else if (limit != nullptr) {
            if (k + 1 >= *limit) {
                *limit = k + 1;
                return true;
            }
            ++k;
        } else if (collided) {
            return true;
        }
        if (recordRects) {
            double x0 = static_cast<double>(batch.axis.x0 - off[0]);
            double y0 = static_cast<double>(batch.axis.y0 - off[1]);
            double x1 = static_cast<double>(batch.axis.x1 - off[0]);
            double y1 = static_cast<double>(batch.axis.y1 - off[1]);
            // Lows round down and highs round up, so scaling never shrinks the rectangle: at 1.5
            // the edges 33 and 65 become 49 and 98.
            if (!(scale == 1.0f)) {
                x0 = std::floor(x0 * scale);
                y0 = std::floor(y0 * scale);
                x1 = std::ceil(x1 * scale);
                y1 = std::ceil(y1 * scale);
            }
            // From 1/16 pixel to whole pixels with one pixel of margin: the low edge is rounded
            // down and moved out by one, the high edge rounded up and moved out by one. Edges 32
            // and 64 give 1 and 5, edges 33 and 65 give 1 and 6. The clamp keeps the value inside
            // the range of int.
            auto px = [](double v, int add) {
                const double c = std::clamp(v, -1.0e9, 1.0e9);
                return static_cast<int>((static_cast<std::int64_t>(c) + add) >> 4);
            };
            s.batchRects.push_back({px(x0, -16), px(y0, -16), px(x1, 31), px(y1, 31)});
        }
        return false;
    };
    std::uint32_t at = 0;
    while (at < positions) {
        Shape u;
        std::uint32_t prims = 0;
        const std::uint32_t used = next(at, u, prims);
        // A unit that takes no positions would leave the walk standing still, so it ends it.
        if (used == 0) {
            break;
        }
        // The batch is known only by the union of its units' boxes. A unit that falls into a gap
        // between them counts as a collision too, which may split more often than needed but does
        // not miss a shared pixel for the sake of speed.
        if (inBatch != 0 && batch.axis.meets(u.axis) && batch.rotated.meets(u.rotated)) {
            result = 1;
            if (closeBatch(true)) {
                return 1;
            }
            // The colliding unit is not part of the closed batch; it opens the next one, with its
            // own boxes and count.
            batch = u;
            inBatch = prims;
        } else {
            batch.axis.widen(u.axis);
            batch.rotated.widen(u.rotated);
            inBatch += prims;
        }
        at += used;
    }
    if (inBatch != 0 && closeBatch(false)) {
        return 1;
    }
    // Reached only if the limit did not stop the walk: the caller gets back the number of batches
    // actually closed.
    if (limit != nullptr && !recordSizes) {
        *limit = k;
    }
    return result;
}

} // namespace

// Answers 1 if some primitives may overlap, 2 if none do, and 0 for a primitive class it has no
// walk for. Sizes and rectangles are appended to batchSizes and batchRects, which are not cleared
// here.
int GSState::PrimClassBounds(bool recordSizes, bool recordRects, float scale,
                             std::uint32_t* limit) {
    switch (vertexTrace.primClass) {
    case 0:
        return SplitPointBatches(recordSizes, recordRects, scale, limit);
    case 1:
        return SplitLineBatches(recordSizes, recordRects, scale, limit);
    case 2:
        return SplitTriangleBatches(recordSizes, recordRects, scale, limit);
    case 3:
        return SplitSpriteBatches(recordSizes, recordRects, scale, limit);
    default:
        return 0;
    }
}

// Points are read from the queue by position, and the index list gives only their number, so the
// list has to name the vertices in queue order. The sprite walk relies on the same.
int GSState::SplitPointBatches(bool recordSizes, bool recordRects, float scale,
                               std::uint32_t* limit) {
    const bool c = IsCoverageAlphaSupported();
    const GSKickVertex* vs = curQueue->vertices;
    return splitBatches(*this, curIndexList->count, recordSizes, recordRects, scale, limit,
                        [&](std::uint32_t j, Shape& u, std::uint32_t& prims) {
                            u.point(vs[j].x, vs[j].y);
                            u.finish(c);
                            prims = 1;
                            return 1u;
                        });
}

int GSState::SplitLineBatches(bool recordSizes, bool recordRects, float scale,
                              std::uint32_t* limit) {
    const bool c = IsCoverageAlphaSupported();
    const GSKickVertex* vs = curQueue->vertices;
    const std::uint16_t* idx = curIndexList->indices;
    return splitBatches(*this, curIndexList->count / 2, recordSizes, recordRects, scale, limit,
                        [&](std::uint32_t j, Shape& u, std::uint32_t& prims) {
                            for (std::uint32_t i = 0; i < 2; ++i) {
                                const GSKickVertex& v = vs[idx[2 * j + i]];
                                u.point(v.x, v.y);
                            }
                            u.finish(c);
                            prims = 1;
                            return 1u;
                        });
}

int GSState::SplitSpriteBatches(bool recordSizes, bool recordRects, float scale,
                                std::uint32_t* limit) {
    const bool c = IsCoverageAlphaSupported();
    const GSKickVertex* vs = curQueue->vertices;
    return splitBatches(*this, curIndexList->count / 2, recordSizes, recordRects, scale, limit,
                        [&](std::uint32_t j, Shape& u, std::uint32_t& prims) {
                            // The two corners may come in either order on each axis; rect() sorts
                            // them.
                            u.rect(vs[2 * j], vs[2 * j + 1]);
                            u.finish(c);
                            prims = 1;
                            return 1u;
                        });
}

// Returns the number of indices in the strip run at start: 0 if the first two triangles do not
// continue each other, otherwise a multiple of 3 and at least 6. Indices 0 1 2, 1 2 3 qualify if
// vertices 0 and 3 lie on opposite sides of the edge 1-2; a strip that folds back over itself does
// not.
std::uint32_t GSState::MatchTriangleStrip(std::uint32_t start) const {
    const std::uint32_t n = curIndexList->count;
    const std::uint16_t* idx = curIndexList->indices;
    const GSKickVertex* vs = curQueue->vertices;
    auto continues = [&](std::uint32_t t) {
        // Triangle t + 3 shares t's second edge, its new vertex across it.
        if (idx[t + 3] != idx[t + 1] || idx[t + 4] != idx[t + 2]) {
            return false;
        }
        const GSKickVertex& e0 = vs[idx[t + 1]];
        const GSKickVertex& e1 = vs[idx[t + 2]];
        return opposite(sideOf(e0, e1, vs[idx[t]]), sideOf(e0, e1, vs[idx[t + 5]]));
    };
    // The length test has to come first, as continues() reads up to five indices past its
    // argument.
    if (n < start + 6 || !continues(start)) {
        return 0;
    }
    std::uint32_t last = start + 3;
    while (n >= last + 9 && continues(last)) {
        last += 3;
    }
    return last + 3 - start;
}

namespace {

bool sameXY(const GSKickVertex& a, const GSKickVertex& b) {
    return a.x == b.x && a.y == b.y;
}

// Triangles a and b of a strip share an edge with them on opposite sides of
// it, and the edge lies on the outside of both runs: an edge a run already
// shares inside itself would put the other run over its own triangles.
// aInner and bInner are the positions (0-2) of the vertex each triangle does
// not use on its edge inside the run; the shared edge must use it.
bool borderEdgeShared(const GSKickVertex* vs, const std::uint16_t* a, int aInner,
                      const std::uint16_t* b, int bInner) {
    int match[3] = {-1, -1, -1};
    int found = 0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Compared by position and not by index, since separate runs may hold their own copies
            // of a shared vertex.
            if (sameXY(vs[a[i]], vs[b[j]])) {
                if (match[i] < 0) {
                    match[i] = j;
                    ++found;
                }
            }
        }
    }
    // One match is only a common corner, and three mean that every vertex of a lies on one of b's;
    // just two can make a shared edge.
    if (found != 2) {
        return false;
    }
    const int aOut = match[0] < 0 ? 0 : match[1] < 0 ? 1 : 2;
    const int e0 = (aOut + 1) % 3;
    const int e1 = (aOut + 2) % 3;
    // Two vertices of a at the same place both match the same vertex of b. That is no edge, and
    // the subtraction below would not give b's remaining vertex.
    if (match[e0] == match[e1]) {
        return false;
    }
    // The positions 0, 1 and 2 add up to 3, so taking away the two matched ones leaves the third:
    // matches 0 and 2 leave 1.
    const int bOut = 3 - match[e0] - match[e1];
    if (aOut == aInner || bOut == bInner) {
        return false;
    }
    const GSKickVertex& p = vs[a[e0]];
    const GSKickVertex& q = vs[a[e1]];
    return opposite(sideOf(p, q, vs[a[aOut]]), sideOf(p, q, vs[b[bOut]]));
}

} // namespace

// Joins neighbouring strip runs, such as the rows of a grid, into one unit and returns its length
// in indices, or 0 if no run begins at start. Each run must border on the one before at both its
// ends.
std::uint32_t GSState::MatchStripChain(std::uint32_t start, StripRun& carried) const {
    const std::uint16_t* idx = curIndexList->indices;
    const GSKickVertex* vs = curQueue->vertices;
    // The run that ended the previous chain was measured there already; if this call begins at it,
    // its count is reused instead of walking the strip again.
    StripRun prev{start, carried.count != 0 && carried.start == start ? carried.count
                                                                      : MatchTriangleStrip(start)};
    carried = StripRun{};
    if (prev.count == 0) {
        return 0;
    }
    // The first triangle of a run shares its last two vertices with the next
    // triangle, so its first vertex (0) is off that inner edge; the last
    // triangle shares its first two, so its vertex 2 is off it.
    auto first = [&](const StripRun& r) { return idx + r.start; };
    auto last = [&](const StripRun& r) { return idx + r.start + r.count - 3; };
    // Once a join has shown whether the runs go the same way or turn back
    // (first meets first, or first meets last), every later join must too.
    enum { Unknown, Same, Crossed } order = Unknown;
    std::uint32_t end = start + prev.count;
    for (;;) {
        const std::uint32_t count = MatchTriangleStrip(end);
        if (count == 0) {
            break;
        }
        const StripRun next{end, count};
        const bool same = order != Crossed &&
                          borderEdgeShared(vs, first(prev), 0, first(next), 0) &&
                          borderEdgeShared(vs, last(prev), 2, last(next), 2);
        const bool crossed = !same && order != Same &&
                             borderEdgeShared(vs, first(prev), 0, last(next), 2) &&
                             borderEdgeShared(vs, last(prev), 2, first(next), 0);
        if (!same && !crossed) {
            // This run does not join, but it will probably begin the next unit, so its length is
            // handed on through carried.
            carried = next;
            break;
        }
        order = same ? Same : Crossed;
        prev = next;
        end += count;
    }
    return end - start;
}

int GSState::SplitTriangleBatches(bool recordSizes, bool recordRects, float scale,
                                  std::uint32_t* limit) {
    const bool c = IsCoverageAlphaSupported();
    const std::uint32_t n = curIndexList->count;
    // With this cached answer the draw is not walked: all its n / 3 triangles count as one batch
    // without overlap, and its rectangle comes from the trace's bounds.
    if (!c && quadCacheValid[1] && quadCacheAnswer[1]) {
        if (recordSizes) {
            batchSizes.push_back(n / 3);
        } else if (limit != nullptr) {
            *limit = 1;
        }
        if (recordRects) {
            // The trace's bounds are relative to the offset already.
            auto units = [](float v) { return static_cast<std::int64_t>(std::floor(v * 16.0f)); };
            const std::int64_t b[4] = {units(vertexTrace.minPos[0]), units(vertexTrace.minPos[1]),
                                       units(vertexTrace.maxPos[0]), units(vertexTrace.maxPos[1])};
            double v[4];
            for (int i = 0; i < 4; ++i) {
                v[i] = static_cast<double>(b[i]);
                if (!(scale == 1.0f)) {
                    v[i] = i < 2 ? std::floor(v[i] * scale) : std::ceil(v[i] * scale);
                }
            }
            auto px = [](double d, int add) {
                const double cl = std::clamp(d, -1.0e9, 1.0e9);
                return static_cast<int>((static_cast<std::int64_t>(cl) + add) >> 4);
            };
            batchRects.push_back({px(v[0], -16), px(v[1], -16), px(v[2], 31), px(v[3], 31)});
        }
        return 2;
    }
    const std::uint16_t* idx = curIndexList->indices;
    const GSKickVertex* vs = curQueue->vertices;
    const bool grouping = !GSConfig.stripGroupingOff;
    // Cleared at the first pair that is not a rectangle, so that a draw of ordinary triangles pays
    // for the test only once.
    bool rectangles = true;
    // Lives outside the walk's callback because it passes a measured run from one unit to the
    // next.
    StripRun carried;
    auto addIndices = [&](Shape& u, std::uint32_t from, std::uint32_t count) {
        for (std::uint32_t i = from; i < from + count; ++i) {
            u.point(vs[idx[i]].x, vs[idx[i]].y);
        }
    };
    return splitBatches(
        *this, n - n % 3, recordSizes, recordRects, scale, limit,
        [&](std::uint32_t at, Shape& u, std::uint32_t& prims) -> std::uint32_t {
            std::uint32_t used = 3;
            // Growing the boxes makes neighbours overlap along their common edge, so here each
            // triangle is a unit of its own and nothing is grouped.
            if (c) {
                addIndices(u, at, 3);
                u.finish(true);
                prims = 1;
                return 3;
            }
            if (grouping) {
                const std::uint32_t strip = MatchStripChain(at, carried);
                if (strip != 0) {
                    addIndices(u, at, strip);
                    u.finish(false);
                    prims = strip / 3;
                    return strip;
                }
                // A fan: each triangle keeps the first index and the last
                // edge of the one before, its new vertex across that edge.
                std::uint32_t t = at;
                // For 0 1 2, 0 2 3, 0 3 4 the loop moves t to 3 and then 6, where fewer than six
                // indices remain; the unit then takes 9 indices and 3 primitives.
                while (t + 6 <= n && idx[t + 3] == idx[t] && idx[t + 4] == idx[t + 2] &&
                       opposite(sideOf(vs[idx[t]], vs[idx[t + 2]], vs[idx[t + 1]]),
                                sideOf(vs[idx[t]], vs[idx[t + 2]], vs[idx[t + 5]]))) {
                    t += 3;
                }
                if (t > at) {
                    used = t + 3 - at;
                    addIndices(u, at, used);
                    u.finish(false);
                    prims = used / 3;
                    return used;
                }
            }
            if (rectangles && at + 6 <= n) {
                GSKickVertex a;
                GSKickVertex b;
                const GIFRegPRIM saved = activeEnv->PRIM;
                // The rectangle test on positions only.
                GIFRegPRIM positions = saved;
                positions.TME = 0;
                // TrianglePairToSprite is not handed a PRIM, so the one in the environment is
                // replaced for the call. It has to be put back before either way out.
                activeEnv->PRIM = positions;
                const bool rect = TrianglePairToSprite(vs, idx + at, a, b);
                activeEnv->PRIM = saved;
                if (rect) {
                    u.rect(a, b);
                    u.finish(false);
                    prims = 2;
                    return 6;
                }
                rectangles = false;
            }
            addIndices(u, at, 3);
            u.finish(false);
            prims = 1;
            return used;
        });
}

} // namespace OrvexGs

namespace OrvexGs {

// A cheaper question with the same answers as PrimClassBounds, where 0 leaves the matter
// undecided. Only the sprite walk records sizes; the other returns add nothing to batchSizes, even
// if recordSizes is set.
int GSState::QuickOverlapCheck(bool recordSizes) {
    if (curQueue->next < 4) {
        return 2;
    }
    const int cls = vertexTrace.primClass;
    if (cls == 3) {
        return SplitSpriteBatches(recordSizes, false, 1.0f, nullptr);
    }
    if (cls == 2 && !IsCoverageAlphaSupported() && curIndexList->count == 6 &&
        IsAxisAlignedQuadList(false)) {
        return 2;
    }
    return 0;
}

// Without a hardware rectangle overlapKind becomes 3 if the class's test passes and 1 otherwise.
// With one it stays 1, except that a sprite strip gives 2.
void GSState::ClassifyOverlap() {
    const bool hw =
        hwDrawRect[0] != 0 || hwDrawRect[1] != 0 || hwDrawRect[2] != 0 || hwDrawRect[3] != 0;
    const int k = hw ? 1 : 3;
    overlapKind = k;
    const std::uint32_t n = curIndexList->count;
    switch (vertexTrace.primClass) {
    case 0:
        overlapKind = curQueue->next < 2 ? k : 1;
        break;
    case 2:
        overlapKind = (n == 6 || (n % 6 == 0 && k == 3)) && IsAxisAlignedQuadList(false) ? k : 1;
        break;
    case 3:
        // A single sprite cannot overlap another, so it needs no strip test. With k at 1 it still
        // goes through the test, as only that can yield 2.
        if (k != 1 && n == 2) {
            overlapKind = k;
        } else if (DetectSpriteStrip()) {
            overlapKind = k == 1 ? 2 : k;
        } else {
            overlapKind = 1;
        }
        break;
    default:
        overlapKind = 1;
        break;
    }
}

bool GSState::DetectSpriteStrip() {
    const GSKickVertex* v = curQueue->vertices;
    const std::uint32_t sprites = curQueue->next / 2;
    if (sprites == 0) {
        return false;
    }
    const int ofx = static_cast<int>(activeContext->XYOFFSET.OFX);
    const int ofy = static_cast<int>(activeContext->XYOFFSET.OFY);
    auto x0 = [&](std::uint32_t i) { return static_cast<int>(v[2 * i].x); };
    auto y0 = [&](std::uint32_t i) { return static_cast<int>(v[2 * i].y); };
    auto x1 = [&](std::uint32_t i) { return static_cast<int>(v[2 * i + 1].x); };
    auto y1 = [&](std::uint32_t i) { return static_cast<int>(v[2 * i + 1].y); };
    const int W = x1(0) - x0(0);
    const int H = y1(0) - y0(0);
    // Edges may differ by up to 15 units, just under one pixel.
    auto near = [](int a, int b) { return std::abs(a - b) <= 15; };
    // The first sprite's size, rounded to the nearest pixel, picks the layout: widths 248 to 263
    // all count as 16 pixels. The choice is final, so a draw that fails as a column is not tried
    // as a row.
    if (((W + 8) >> 4) == stripSize[0]) {
        // A column.
        for (std::uint32_t i = 1; i < sprites; ++i) {
            if (!near(y1(i) - y0(i), H) || !near(y0(i), y1(i - 1))) {
                return false;
            }
        }
        return true;
    }
    if (((H + 8) >> 4) == stripSize[1]) {
        // A row, which may restart at the left.
        for (std::uint32_t i = 0; i + 1 < sprites; ++i) {
            const int b = x0(i);
            const int a = x0(i + 1);
            if (a < b) {
                // A step back must land at the draw offset, and the sprite must be as wide as the
                // previous one's distance from that offset. With an offset of 0 and a previous
                // left edge of 512, a sprite from 0 to 512 gives 512 - 512 - 0 + 0 = 0 and passes.
                if (std::abs((x1(i + 1) - b - a) + ofx) > 15 || std::abs(a - ofx) > 15) {
                    return false;
                }
            } else {
                // The last sprite is exempt from the height test and may be cut short.
                if (i + 2 < sprites && !near(y1(i + 1) - y0(i + 1), H)) {
                    return false;
                }
                if (!near(a, x1(i))) {
                    return false;
                }
            }
        }
        return true;
    }
    const int pageHeight = static_cast<int>(GSPsmTable[activeContext->FRAME.PSM].pageSize[1]);
    if (((H + 8) >> 4) == pageHeight) {
        // Page-high sprites stacked in columns.
        int R = std::max(x0(0), x1(0));
        int B = std::max(y0(0), y1(0));
        for (std::uint32_t i = 1; i < sprites; ++i) {
            const int top = std::min(y0(i), y1(i));
            const int left = std::min(x0(i), x1(i));
            const int right = std::max(x0(i), x1(i));
            if (std::abs(y1(i) - y0(i)) != std::abs(H)) {
                return false;
            }
            const bool below = top == B && right - left == std::abs(W) && right == R;
            // With an offset of 0 and a first sprite of 1024 by 512 units, the next may start at
            // (0,512), directly below, or at (1024,0), the top of the next column.
            const bool nextColumn = top == ofy && left == R;
            if (!below && !nextColumn) {
                return false;
            }
            R = right;
            B = std::max(y0(i), y1(i));
        }
        // Set only for this layout; the column and row answers leave the field as it was.
        spriteStripKind = 2;
        return true;
    }
    return false;
}

} // namespace OrvexGs
