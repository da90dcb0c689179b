// Subpixel morphological anti-aliasing (Jimenez et al. 2012) in three
// passes over one full-target triangle:
//   ps_edge     luma edges of the picture t0: red for the edge on a pixel's
//               left, green for the edge on its top;
//   ps_weights  from the edges t0, the area table t1 and the search table
//               t2, how much each pixel takes from the pixel across each of
//               its edges: red/green for its top edge (itself, the pixel
//               above), blue/alpha for its left edge (itself, the pixel to
//               the left);
//   ps_blend    the picture t0 blended by the weights t1.
// The including program defines SMAA_RT_METRICS (1/width, 1/height, width,
// height) and may define SMAA_THRESHOLD, SMAA_MAX_SEARCH_STEPS,
// SMAA_MAX_SEARCH_STEPS_DIAG, SMAA_CORNER_ROUNDING,
// SMAA_DISABLE_DIAG_DETECTION and SMAA_DISABLE_CORNER_DETECTION.

#define float4 vec4

#ifndef SMAA_THRESHOLD
#define SMAA_THRESHOLD 0.1
#endif
#ifndef SMAA_MAX_SEARCH_STEPS
#define SMAA_MAX_SEARCH_STEPS 16
#endif
#ifndef SMAA_MAX_SEARCH_STEPS_DIAG
#define SMAA_MAX_SEARCH_STEPS_DIAG 8
#endif
#ifndef SMAA_CORNER_ROUNDING
#define SMAA_CORNER_ROUNDING 25
#endif
#if !defined(SMAA_DISABLE_DIAG_DETECTION) && SMAA_MAX_SEARCH_STEPS_DIAG > 0
#define QNGS_SMAA_DIAGONALS 1
// The diagonal searches run as loops: unrolled, they make a weights shader
// that takes seconds to build.
#extension GL_EXT_control_flow_attributes : require
#define QNGS_LOOP [[dont_unroll]]
#endif
// An edge is dropped when a neighbouring contrast is this many times larger.
#define SMAA_LOCAL_CONTRAST_ADAPTATION_FACTOR 2.0

layout(set = 0, binding = 0) uniform sampler2D t0;
layout(set = 0, binding = 1) uniform sampler2D t1;
layout(set = 0, binding = 2) uniform sampler2D t2;

#ifdef VERTEX_SHADER

void vs_tri() {
    const vec2 t = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(t * 2.0 - 1.0, 0.0, 1.0);
}

#endif

#ifdef FRAGMENT_SHADER

layout(location = 0) out vec4 o_col;

const vec2 kPixel = SMAA_RT_METRICS.xy;
const ivec2 kSize = ivec2(SMAA_RT_METRICS.zw);

// ---- Edge detection. ----

float lumaAt(ivec2 p) {
    const vec3 c = texelFetch(t0, clamp(p, ivec2(0), kSize - 1), 0).rgb;
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

void ps_edge() {
    const ivec2 p = ivec2(gl_FragCoord.xy);
    const float l = lumaAt(p);
    const float left = lumaAt(p + ivec2(-1, 0));
    const float top = lumaAt(p + ivec2(0, -1));
    const vec2 delta = abs(vec2(l) - vec2(left, top));
    vec2 edges = step(vec2(SMAA_THRESHOLD), delta);
    if (edges.x + edges.y == 0.0)
        discard;
    // Local contrast adaptation: a much stronger edge next to this one is
    // the one the eye follows.
    vec2 m = max(delta, abs(vec2(l) - vec2(lumaAt(p + ivec2(1, 0)), lumaAt(p + ivec2(0, 1)))));
    m = max(m, abs(vec2(left, top) -
                   vec2(lumaAt(p + ivec2(-2, 0)), lumaAt(p + ivec2(0, -2)))));
    const float strongest = max(m.x, m.y);
    edges *= step(vec2(strongest), SMAA_LOCAL_CONTRAST_ADAPTATION_FACTOR * delta);
    o_col = vec4(edges, 0.0, 0.0);
}

// ---- Blending weights. ----
//
// Everything below is written for a horizontal edge line on top of the
// pixel: x runs along the line, the current row is below it and the other
// row above. A vertical line on the pixel's left is the same with x and y
// exchanged (`tr` swaps the components), the current column right of it.

vec2 tr(vec2 v, bool vertical) {
    return vertical ? v.yx : v;
}

ivec2 tr(ivec2 v, bool vertical) {
    return vertical ? v.yx : v;
}

// The edges texture, bilinear, at a point in pixels (line, row), as
// (crossing edges, line edges).
vec2 edgesAt(vec2 at, bool vertical) {
    const vec2 e = textureLod(t0, tr(at, vertical) * kPixel, 0.0).rg;
    return vertical ? e.gr : e;
}

// One exact edge bit: the crossing edge (across the line) at a pixel.
float crossingAt(ivec2 at, bool vertical) {
    if (any(lessThan(tr(at, vertical), ivec2(0))) ||
        any(greaterThanEqual(tr(at, vertical), kSize)))
        return 0.0;
    const vec2 e = texelFetch(t0, tr(at, vertical), 0).rg;
    return vertical ? e.g : e.r;
}

#ifdef QNGS_SMAA_DIAGONALS
// ---- Diagonal lines. ----
//
// A 45-degree line is drawn as a staircase of single edge segments, each a
// pixel's left edge (V) or top edge (H), alternating. Each such segment
// stands alone: the segments just before and after it along its own
// direction are no edges. A falling staircase (down and to the right) runs
// V(v) -> H(v + (0, 1)) -> V(v + (1, 1)); a rising one (up and to the right)
// runs V(v) -> H(v) -> V(v + (1, -1)). Three or more lone segments in a row
// make a diagonal: its line runs through the middles of its segments. Such
// segments take their weights from the diagonal tiles of the area table, and
// a straight line ending at one of them ends there without a crossing edge,
// as the corner where the two meet is sharp, unless the line is one step of
// a slope (crossed in opposite rows at its ends).

bool edgeBit(ivec2 p, bool top) {
    if (any(lessThan(p, ivec2(0))) || any(greaterThanEqual(p, kSize)))
        return false;
    const vec2 e = texelFetch(t0, p, 0).rg;
    return (top ? e.g : e.r) > 0.0;
}

bool loneSegment(ivec2 p, bool top) {
    const ivec2 along = top ? ivec2(1, 0) : ivec2(0, 1);
    return edgeBit(p, top) && !edgeBit(p - along, top) && !edgeBit(p + along, top);
}

// The next segment of a staircase after (p, top): falling or rising, forward
// (to the right) or back.
ivec2 stairStep(ivec2 p, bool top, bool rising, bool forward) {
    if (!rising) {
        if (forward)
            return p + (top ? ivec2(1, 0) : ivec2(0, 1));
        return p - (top ? ivec2(0, 1) : ivec2(1, 0));
    }
    if (forward)
        return p + (top ? ivec2(1, -1) : ivec2(0, 0));
    return p + (top ? ivec2(0, 0) : ivec2(-1, 1));
}

// How many lone segments follow (p, top) on its staircase, at most limit,
// and whether the line runs on past the last of them (1: the search limit,
// the picture's side, or a straight line going on from there) or ends there
// (0: no edge follows).
ivec2 stairRun(ivec2 p, bool top, bool rising, bool forward, int limit) {
    int n = 0;
    QNGS_LOOP for (; n < limit; ++n) {
        p = stairStep(p, top, rising, forward);
        top = !top;
        if (!loneSegment(p, top)) {
            // The picture's sides, where no edge is found, included.
            const bool outside = (top ? p.y : p.x) <= 0 || any(lessThan(p, ivec2(0))) ||
                                 any(greaterThanEqual(p, kSize));
            return ivec2(n, outside || edgeBit(p, top) ? 1 : 0);
        }
    }
    return ivec2(n, 1);
}

bool diagonalSegment(ivec2 p, bool top) {
    if (!loneSegment(p, top))
        return false;
    // Runs back and ahead on the falling, then the rising staircase; one
    // loop keeps the shader small.
    int run[4];
    QNGS_LOOP for (int k = 0; k < 4; ++k)
        run[k] = stairRun(p, top, k >= 2, (k & 1) == 1, min(2, SMAA_MAX_SEARCH_STEPS_DIAG)).x;
    return run[0] + run[1] >= 2 || run[2] + run[3] >= 2;
}

// The weights of a lone segment on a diagonal, as (this pixel takes from the
// one across, the one across takes from this pixel); (-1, -1) when the
// segment is on no diagonal. A segment on both staircases (the tip of a
// wedge, where a rising and a falling diagonal meet, or a crossing) takes
// the parts of both: each cuts its own corner of the segment's pixels.
vec2 diagonalWeights(ivec2 p, bool top) {
    if (!loneSegment(p, top))
        return vec2(-1.0);
    ivec2 run[4];
    QNGS_LOOP for (int k = 0; k < 4; ++k)
        run[k] = stairRun(p, top, k >= 2, (k & 1) == 1, SMAA_MAX_SEARCH_STEPS_DIAG);
    vec2 w = vec2(0.0);
    bool found = false;
    QNGS_LOOP for (int k = 0; k < 2; ++k) {
        const ivec2 back = run[2 * k];
        const ivec2 ahead = run[2 * k + 1];
        if (back.x + ahead.x < 2)
            continue;
        found = true;
        // The tile of the two ends' kinds, the distances by their square
        // roots as in the straight tiles; red is the part of the line before
        // the segment's middle, green the part after.
        const vec2 at = vec2(80.0, 0.0) + 16.0 * vec2(back.y, ahead.y) +
                        min(sqrt(vec2(back.x, ahead.x)), vec2(15.0)) + 0.5;
        const vec2 a = textureLod(t1, at / vec2(160.0, 560.0), 0.0).rg;
        // Which pixel each part lies in: before the middle the line cuts the
        // pixel left of a V segment or above an H one, except on a rising H,
        // whose first part cuts its own pixel.
        w += top && k == 1 ? a.xy : a.yx;
    }
    return found ? w : vec2(-1.0);
}
#endif

// How many of the two pixels of the last fetch belong to the line. The
// one-channel table reads as alpha.
int searchCount(vec2 e, int side) {
    const int crossing = min(int(round(e.x * 32.0)), 31);
    const int line = min(int(round(e.y * 32.0)) >> 1, 15);
    return int(round(texelFetch(t2, ivec2(side * 32 + crossing, line), 0).a * 255.0));
}

// Whether a fetch saw both pixels on the line and no crossing edge.
bool runsOn(vec2 e) {
    return int(round(e.y * 32.0)) >= 28 && e.x == 0.0;
}

// The first pixel of the line at or before p.x (the line runs 2 pixels per
// step, at most SMAA_MAX_SEARCH_STEPS steps).
int searchBack(ivec2 p, bool vertical) {
    int n = p.x;
    vec2 e;
    for (int s = 0;; ++s) {
        e = edgesAt(vec2(n + 0.25, p.y + 0.375), vertical);
        if (!runsOn(e) || s + 1 >= SMAA_MAX_SEARCH_STEPS || n - 2 < 0)
            break;
        n -= 2;
    }
    return max(n + 1 - searchCount(e, 0), 0);
}

// The last pixel of the line at or after p.x.
int searchForward(ivec2 p, bool vertical, int size) {
    int n = p.x + 1;
    if (n >= size)
        return p.x;
    vec2 e;
    for (int s = 0;; ++s) {
        e = edgesAt(vec2(n + 0.75, p.y + 0.375), vertical);
        if (!runsOn(e) || s + 1 >= SMAA_MAX_SEARCH_STEPS || n + 2 > size - 1)
            break;
        n += 2;
    }
    return min(n - 1 + searchCount(e, 1), size - 1);
}

// The crossing-edge code at the boundary x (0.75 current row, 0.25 other
// row, times 4).
float crossingCode(int x, int row, bool vertical, int size, bool leaveOutDiagonals) {
    if (x <= 0 || x >= size)
        return 0.0;
#ifdef QNGS_SMAA_DIAGONALS
    // Exact bits, leaving out the segments of a diagonal when asked: 3 for
    // the crossing in the current row, 1 for the other row.
    float code = 0.0;
    QNGS_LOOP for (int k = 0; k < 2; ++k) {
        const ivec2 at = ivec2(x, row - k);
        if (crossingAt(at, vertical) > 0.0 &&
            !(leaveOutDiagonals && diagonalSegment(tr(at, vertical), vertical)))
            code += k == 0 ? 3.0 : 1.0;
    }
    return code;
#else
    return round(4.0 * edgesAt(vec2(x + 0.5, row + 0.25), vertical).x);
#endif
}

vec2 areaOf(vec2 distances, float code1, float code2) {
    // Distances are stored by their square roots, 16 texels per tile.
    const vec2 at = 16.0 * vec2(code1, code2) + min(sqrt(distances), vec2(15.0)) + 0.5;
    return textureLod(t1, at / vec2(160.0, 560.0), 0.0).rg;
}

vec2 lineWeights(ivec2 p, bool vertical) {
    const int size = vertical ? kSize.y : kSize.x;
    const int first = searchBack(p, vertical);
    const int last = searchForward(p, vertical, size);
    const vec2 d = vec2(p.x - first, last - p.x);
#ifdef QNGS_SMAA_DIAGONALS
    float codes[2];
    QNGS_LOOP for (int k = 0; k < 2; ++k)
        codes[k] = crossingCode(k == 0 ? first : last + 1, p.y, vertical, size, true);
    float code1 = codes[0];
    float code2 = codes[1];
    // A line whose ends cross it in opposite rows is a step of a sloped
    // line, also where a diagonal goes on from either end: it keeps its Z,
    // the line between the rises' middles, as the straight rule draws it.
    QNGS_LOOP for (int k = 0; k < 2; ++k)
        codes[k] = crossingCode(k == 0 ? first : last + 1, p.y, vertical, size, false);
    if (codes[0] + codes[1] == 4.0 && codes[0] != codes[1]) {
        code1 = codes[0];
        code2 = codes[1];
    }
#else
    const float code1 = crossingCode(first, p.y, vertical, size, false);
    const float code2 = crossingCode(last + 1, p.y, vertical, size, false);
#endif
    if (code1 + code2 == 0.0)
        return vec2(0.0);
    vec2 w = areaOf(d, code1, code2);
#ifndef SMAA_DISABLE_CORNER_DETECTION
    // A crossing edge that carries on past the next row draws a real corner,
    // which is rounded only by SMAA_CORNER_ROUNDING percent.
    const vec2 nearer = step(d.xy, d.yx);
    const vec2 rounding = (1.0 - SMAA_CORNER_ROUNDING / 100.0) * nearer / (nearer.x + nearer.y);
    vec2 factor = vec2(1.0);
    factor.x -= rounding.x * crossingAt(ivec2(first, p.y + 1), vertical);
    factor.x -= rounding.y * crossingAt(ivec2(last + 1, p.y + 1), vertical);
    factor.y -= rounding.x * crossingAt(ivec2(first, p.y - 2), vertical);
    factor.y -= rounding.y * crossingAt(ivec2(last + 1, p.y - 2), vertical);
    w *= clamp(factor, 0.0, 1.0);
#endif
    return w;
}

void ps_weights() {
    const ivec2 p = ivec2(gl_FragCoord.xy);
    const vec2 e = texelFetch(t0, p, 0).rg;
    vec4 w = vec4(0.0);
#ifdef QNGS_SMAA_DIAGONALS
    // Top edge, then left edge; diagonal weights where the edge is on a
    // diagonal, else the straight line's.
    vec2 both[2];
    QNGS_LOOP for (int k = 0; k < 2; ++k) {
        both[k] = vec2(0.0);
        const bool top = k == 0;
        if ((top ? e.g : e.r) > 0.0) {
            both[k] = diagonalWeights(p, top);
            if (both[k].x < 0.0)
                both[k] = lineWeights(top ? p : p.yx, !top);
        }
    }
    w = vec4(both[0], both[1]);
#else
    if (e.g > 0.0)
        w.rg = lineWeights(p, false);
    if (e.r > 0.0)
        w.ba = lineWeights(p.yx, true);
#endif
    o_col = w;
}

// ---- Neighbourhood blending. ----

void ps_blend() {
    const ivec2 p = ivec2(gl_FragCoord.xy);
    const vec4 own = texelFetch(t1, p, 0);
    // What this pixel takes from its right, bottom, left and top neighbours.
    const vec4 a = vec4(p.x + 1 < kSize.x ? texelFetch(t1, p + ivec2(1, 0), 0).a : 0.0,
                        p.y + 1 < kSize.y ? texelFetch(t1, p + ivec2(0, 1), 0).g : 0.0,
                        own.b, own.r);
    if (dot(a, vec4(1.0)) < 1e-5) {
        o_col = texelFetch(t0, p, 0);
        return;
    }
    // The stronger direction wins; the colour is read between the pixel and
    // its neighbours by the weights.
    const bool horizontal = max(a.x, a.z) > max(a.y, a.w);
    vec2 w = horizontal ? a.xz : a.yw;
    const vec2 along = horizontal ? vec2(1.0, 0.0) : vec2(0.0, 1.0);
    w /= w.x + w.y;
    const vec2 c = gl_FragCoord.xy;
    o_col = w.x * textureLod(t0, (c + along * (horizontal ? a.x : a.y)) * kPixel, 0.0) +
            w.y * textureLod(t0, (c - along * (horizontal ? a.z : a.w)) * kPixel, 0.0);
}

#endif
