/*
 * Supplies the pixel work for redrawing HUD artwork at a larger size: plain enlargement, hit tests
 * for shapes and stroked letters, and the merging of samples into final colours. The hit tests
 * answer for one point at a time and keep no state between calls. Samples that hit some paint are
 * gathered per pixel by addSample into entries of similar paint. resolveFill later turns the
 * recorded entries into words with whatever palette is current, so a change of palette needs no
 * new sampling.
 */
#include "qngs/hud_raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace qnhud {

// Red sits in the lowest byte and alpha in the highest: 0x80102030 gives r 48, g 32, b 16, a 128.
PaletteColour colourOf(std::uint32_t texel) {
    return {std::int32_t(texel & 0xFF), std::int32_t((texel >> 8) & 0xFF),
            std::int32_t((texel >> 16) & 0xFF), std::int32_t(texel >> 24)};
}

// Repeats each texel as a 4 by 4 block without smoothing. The stride counts texels, not bytes, and
// may exceed the sheet's width.
void enlargeFourTimes(const std::uint32_t* source, int stride, std::uint32_t* output) {
    for (int sy = 0; sy < kSheetHeight; ++sy) {
        const std::uint32_t* row = source + std::size_t(sy) * std::size_t(stride);
        std::uint32_t* out = output + std::size_t(4 * sy) * kOutWidth;
        for (int sx = 0; sx < kSheetWidth; ++sx) {
            std::fill_n(out + 4 * sx, 4, row[sx]);
        }
        // Only the first of the four rows is built from texels; the other three are copies, so it
        // must be complete before this loop.
        for (int k = 1; k < 4; ++k) {
            std::memcpy(out + std::size_t(k) * kOutWidth, out, kOutWidth * sizeof(std::uint32_t));
        }
    }
}

// Adds one sample to a pixel's entries. A negative slot means that no paint was hit, and such a
// sample is not counted at all.
void addSample(std::vector<CoverageEntry>& entries, const Paint& paint) {
    if (paint.slot < 0) {
        return;
    }
    const auto slot = std::uint8_t(paint.slot);
    for (CoverageEntry& e : entries) {
        // The sample is compared with the running mean of an entry, which shifts as samples join.
        // With count 2 and sum 1.0 the mean is 0.5: an intensity of 0.55 joins and makes the sum
        // 1.55, while 0.65 opens a new entry. The first entry that fits wins, so the order of
        // samples can affect the grouping. Entries start with count 1, so the division is never by
        // zero.
        if (e.slot == slot && e.background == paint.background &&
            std::fabs(e.intensitySum / float(e.count) - paint.intensity) < 0.1f) {
            ++e.count;
            e.intensitySum += paint.intensity;
            return;
        }
    }
    entries.push_back({slot, paint.background, 1, paint.intensity});
}

namespace {

int shade(std::int32_t channel, float mean) {
    // Truncating and then clamping to a byte is clamping first: the float is
    // bounded before the conversion, which keeps it defined.
    return int(std::min(std::max(float(channel) * mean, 0.0f), 255.0f));
}

// The shaded colour of an entry, kept for the next entry of the same paint
// (most pixels of a fill repeat their neighbour's paint exactly).
struct ShadeCache {
    // No byte slot equals 256, so the first call always computes.
    std::uint32_t slot = 256;
    std::uint32_t count = 0;
    float sum = 0.0f;
    int r = 0, g = 0, b = 0;
    void of(const CoverageEntry& e, const PaletteColour& c) {
        // The palette colour is not part of the key, so one cache must serve one palette only;
        // resolveFill makes a fresh one for each call.
        if (e.slot == slot && e.count == count && e.intensitySum == sum) {
            return;
        }
        slot = e.slot;
        count = e.count;
        sum = e.intensitySum;
        const float mean = e.intensitySum / float(e.count);
        r = shade(c.r, mean);
        g = shade(c.g, mean);
        b = shade(c.b, mean);
    }
};

} // namespace

// Writes just the pixels listed in the fill and leaves the rest of the output as it was.
// firstEntry runs parallel to pixels and gives the place where each pixel's run of entries begins.
void resolveFill(const RecordedFill& fill, std::span<const PaletteColour> palette,
                 std::uint32_t* output) {
    // Slots are bytes: a full table answers slots past the palette with nothing.
    PaletteColour colours[256] = {};
    std::copy_n(palette.begin(), std::min<std::size_t>(palette.size(), 256), colours);
    // floor(x / n) for x up to 16 * 255 and n up to 16, as (x * m) >> 20.
    static constexpr auto kReciprocal = [] {
        std::array<std::uint32_t, 17> r{};
        for (std::uint32_t n = 1; n <= 16; ++n) {
            // Rounding the reciprocal up keeps exact multiples from falling one short. For n = 3
            // it is 349526, and 100 * 349526 >> 20 gives 33. The largest product, 4080 << 20,
            // still fits in 32 bits; larger sums or counts would break that.
            r[n] = ((1u << 20) + n - 1) / n;
        }
        return r;
    }();
    const auto divide = [](int x, int n) {
        return std::uint32_t((std::uint32_t(x) * kReciprocal[std::size_t(n)]) >> 20);
    };
    const CoverageEntry* entries = fill.entries.data();
    ShadeCache cache;
    for (std::size_t p = 0; p < fill.pixels.size(); ++p) {
        const CoveragePixel& pixel = fill.pixels[p];
        const CoverageEntry* e = entries + fill.firstEntry[p];
        if (pixel.entryCount == 1) {
            // One paint: its averages are its own shaded colour.
            const PaletteColour& c = colours[e->slot];
            cache.of(*e, c);
            std::uint32_t word =
                std::uint32_t(cache.r) | std::uint32_t(cache.g) << 8 | std::uint32_t(cache.b) << 16;
            if (e->background == 0 && c.a > 0) {
                // Eight samples are half of sixteen. Below that the pixel keeps its colour but
                // gets alpha 0, the same threshold as in the mixed case below.
                word |= (e->count >= 8 ? std::uint32_t(c.a & 0xFF) : 0u) << 24;
            }
            output[pixel.index] = word;
            continue;
        }
        int nf = 0, nb = 0, af = 0;
        int fr = 0, fg = 0, fb = 0, br = 0, bg = 0, bb = 0;
        for (unsigned k = 0; k < pixel.entryCount; ++k, ++e) {
            const PaletteColour& c = colours[e->slot];
            const float mean = e->intensitySum / float(e->count);
            const int r = shade(c.r, mean), g = shade(c.g, mean), b = shade(c.b, mean);
            const int n = e->count;
            // Foreground needs background 0 and a palette alpha above zero. Other paint is summed
            // apart and counts only if it is not black, so black does not darken the average.
            if (e->background == 0 && c.a > 0) {
                nf += n;
                fr += n * r;
                fg += n * g;
                fb += n * b;
                af = std::max(af, int(c.a));
            } else if (r != 0 || g != 0 || b != 0) {
                nb += n;
                br += n * r;
                bg += n * g;
                bb += n * b;
            }
        }
        std::uint32_t word = 0;
        if (nf > 0) {
            // Foreground alone decides the pixel when there is any. Five samples of red 200 and
            // three of 100 give 1300 / 8 = 162 and reach the threshold with nf = 8; with seven
            // samples alpha would be 0. The alpha is the largest among the foreground paints, not
            // an average.
            const std::uint32_t alpha = 2 * nf >= 16 ? std::uint32_t(af & 0xFF) : 0;
            word = divide(fr, nf) | divide(fg, nf) << 8 | divide(fb, nf) << 16 | alpha << 24;
        } else if (nb > 0) {
            // With no foreground the averaged background colour is written with alpha 0.
            word = divide(br, nb) | divide(bg, nb) << 8 | divide(bb, nb) << 16;
        }
        output[pixel.index] = word;
    }
}

// The border counts as inside. dx and dy measure how far the point lies beyond the centre of the
// nearest corner arc and are zero along the straight parts. For a 10 by 10 square at the origin
// with r = 2, (0.5, 0.5) misses because 4.5 > 4, and (0.6, 0.6) hits with 3.92.
bool filletRectHit(float px, float py, float x0, float y0, float x1, float y1, float r) {
    if (px < x0 || px > x1 || py < y0 || py > y1) {
        return false;
    }
    const float dx = std::max({x0 + r - px, 0.0f, px - (x1 - r)});
    const float dy = std::max({y0 + r - py, 0.0f, py - (y1 - r)});
    return r * r >= dx * dx + dy * dy;
}

// Works out edge vectors and lengths once, so that many points can be tested against the same
// shape. Points after the fifth are ignored.
PreparedPolygon::PreparedPolygon(std::span<const Point> points) {
    n = int(std::min<std::size_t>(points.size(), 5));
    float area = 0.0f;
    for (int k = 0; k < n; ++k) {
        const Point& a = points[std::size_t(k)];
        const Point& b = points[std::size_t((k + 1) % n)];
        area += a.x * b.y - b.x * a.y;
        p[k] = a;
        ex[k] = b.x - a.x;
        ey[k] = b.y - a.y;
        length[k] = std::sqrt(ex[k] * ex[k] + ey[k] * ey[k]);
    }
    // The sum above is twice the signed area, so its sign tells the winding. Multiplying by it
    // makes distances positive on the inner side for either order of points.
    sign = area > 0.0f ? 1.0f : -1.0f;
}

bool PreparedPolygon::hit(float px, float py, float inset) const {
    if (n < 3) {
        return false;
    }
    for (int k = 0; k < n; ++k) {
        // Signed distance from the edge's line. For a unit square, (0.5, 0.2) is 0.2 from the edge
        // y = 0: a hit with inset 0, a miss with inset 0.25. A negative inset widens the shape.
        // The test holds for convex outlines only, since the point must be on the inner side of
        // every edge.
        const float d = sign * (ex[k] * (py - p[k].y) - (px - p[k].x) * ey[k]) / length[k];
        if (d < inset) {
            return false;
        }
    }
    return true;
}

// Prepares the polygon again on each call; to test many points, keep a PreparedPolygon instead.
bool convexPolygonHit(float px, float py, std::span<const Point> points, float inset) {
    return PreparedPolygon(points).hit(px, py, inset);
}

float segmentDistance(float px, float py, float ax, float ay, float bx, float by) {
    const float ex = bx - ax, ey = by - ay;
    // This is the squared length, which is what the projection divides by. If both ends coincide,
    // t stays 0 and the result is the distance to that point.
    const float length = ex * ex + ey * ey;
    float t = 0.0f;
    if (length > 0.0f) {
        // Clamping holds the nearest point on the segment. From (0, 0) to (10, 0), the point (13,
        // 4) gives t = 1.3, cut to 1, and distance 5.
        t = std::clamp(((px - ax) * ex + (py - ay) * ey) / length, 0.0f, 1.0f);
    }
    const float dx = px - (ax + t * ex), dy = py - (ay + t * ey);
    return std::sqrt(dx * dx + dy * dy);
}

namespace {

// Lifts the pen: labelTextHit draws no stroke to or from a point with negative x. Real glyph
// points therefore need x of at least 0. They are fractions of the letter's box, with y growing
// downwards.
constexpr float kUp = -1.0f;

struct Glyph {
    char c;
    std::span<const Point> points;
};

constexpr Point kA[] = {{0, 1}, {0.5f, 0}, {1, 1}, {kUp, kUp}, {0.2f, 0.65f}, {0.8f, 0.65f}};
constexpr Point kB[] = {{0, 0},        {0, 1},        {0.7f, 1},   {1, 0.85f}, {1, 0.65f},
                        {0.7f, 0.5f},  {0, 0.5f},     {kUp, kUp},  {0, 0},     {0.65f, 0},
                        {0.9f, 0.13f}, {0.9f, 0.37f}, {0.7f, 0.5f}};
constexpr Point kC[] = {{1, 0.15f}, {0.75f, 0}, {0.25f, 0}, {0, 0.2f},
                        {0, 0.8f},  {0.25f, 1}, {0.75f, 1}, {1, 0.85f}};
constexpr Point kE[] = {{1, 0}, {0, 0}, {0, 1}, {1, 1}, {kUp, kUp}, {0, 0.5f}, {0.8f, 0.5f}};
constexpr Point kI[] = {{0.5f, 0}, {0.5f, 1}};
constexpr Point kK[] = {{0, 0},    {0, 1},     {kUp, kUp},   {1, 0},
                        {0, 0.6f}, {kUp, kUp}, {0.3f, 0.4f}, {1, 1}};
constexpr Point kL[] = {{0, 0}, {0, 1}, {1, 1}};
constexpr Point kM[] = {{0, 1}, {0, 0}, {0.5f, 0.55f}, {1, 0}, {1, 1}};
constexpr Point kN[] = {{0, 1}, {0, 0}, {1, 1}, {1, 0}};
constexpr Point kR[] = {{0, 1},        {0, 0},     {0.7f, 0},  {1, 0.15f},     {1, 0.38f},
                        {0.7f, 0.53f}, {0, 0.53f}, {kUp, kUp}, {0.55f, 0.53f}, {1, 1}};
constexpr Point kS[] = {{1, 0.12f}, {0.75f, 0},    {0.25f, 0},    {0, 0.14f},
                        {0, 0.36f}, {0.25f, 0.5f}, {0.75f, 0.5f}, {1, 0.64f},
                        {1, 0.86f}, {0.75f, 1},    {0.25f, 1},    {0, 0.88f}};
constexpr Point kT[] = {{0, 0}, {1, 0}, {kUp, kUp}, {0.5f, 0}, {0.5f, 1}};
constexpr Point kU[] = {{0, 0}, {0, 0.8f}, {0.25f, 1}, {0.75f, 1}, {1, 0.8f}, {1, 0}};
constexpr Point kV[] = {{0, 0}, {0.5f, 1}, {1, 0}};
constexpr Point kW[] = {{0, 0}, {0.25f, 1}, {0.5f, 0.4f}, {0.75f, 1}, {1, 0}};
constexpr Point kX[] = {{0, 0}, {1, 1}, {kUp, kUp}, {1, 0}, {0, 1}};
constexpr Point kY[] = {{0, 0}, {0.5f, 0.5f}, {1, 0}, {kUp, kUp}, {0.5f, 0.5f}, {0.5f, 1}};
constexpr Point k1[] = {{0.15f, 0.22f}, {0.6f, 0}, {0.6f, 1}};
constexpr Point k2[] = {{0, 0.2f}, {0.25f, 0}, {0.75f, 0}, {1, 0.2f}, {1, 0.38f}, {0, 1}, {1, 1}};
constexpr Point k3[] = {{0, 0.1f},      {0.25f, 0},    {0.75f, 0}, {1, 0.16f},     {1, 0.34f},
                        {0.75f, 0.49f}, {0.35f, 0.5f}, {kUp, kUp}, {0.75f, 0.49f}, {1, 0.66f},
                        {1, 0.84f},     {0.75f, 1},    {0.25f, 1}, {0, 0.9f}};

constexpr Glyph kGlyphs[] = {{'A', kA}, {'B', kB}, {'C', kC}, {'E', kE}, {'I', kI},
                             {'K', kK}, {'L', kL}, {'M', kM}, {'N', kN}, {'R', kR},
                             {'S', kS}, {'T', kT}, {'U', kU}, {'V', kV}, {'W', kW},
                             {'X', kX}, {'Y', kY}, {'1', k1}, {'2', k2}, {'3', k3}};

// A character without a glyph, lower case included, gives an empty span; labelTextHit then draws
// nothing but still reserves its cell.
std::span<const Point> glyphOf(char c) {
    for (const Glyph& g : kGlyphs) {
        if (g.c == c) {
            return g.points;
        }
    }
    return {};
}

} // namespace

bool labelTextHit(float px, float py, std::string_view text, float x0, float y0, float x1, float y1,
                  float stroke) {
    if (px < x0 || px > x1 || py < y0 || py > y1 || text.empty()) {
        return false;
    }
    const float n = float(text.size());
    const float gap = text.size() >= 2 ? 0.7f * stroke : 0.0f;
    // The box is shared out equally between characters, with gaps between them. For a width of
    // 100, stroke 10 and three characters, the gap is 7 and the cell 86 / 3 = 28.67. Points are
    // inset by the radius, so the thick strokes stay within the cell.
    const float cell = ((x1 - x0) - gap * (n - 1.0f)) / n;
    const float radius = 0.5f * stroke;
    const float top = y0 + radius;
    const float width = std::max(0.0f, cell - stroke);
    const float height = (y1 - y0) - stroke;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const std::span<const Point> glyph = glyphOf(text[k]);
        const float left = x0 + float(k) * (cell + gap) + radius;
        // Strokes of this character lie within its cell widened by the
        // radius; a point well outside cannot be on them.
        if (glyph.empty() || px < left - radius - 0.5f || px > left + width + radius + 0.5f) {
            continue;
        }
        for (std::size_t s = 1; s < glyph.size(); ++s) {
            const Point& a = glyph[s - 1];
            const Point& b = glyph[s];
            if (a.x < 0.0f || b.x < 0.0f) {
                continue;
            }
            if (segmentDistance(px, py, left + a.x * width, top + a.y * height, left + b.x * width,
                                top + b.y * height) <= radius) {
                return true;
            }
        }
    }
    return false;
}

// Finds the most frequent texel word in a rectangle whose x1 and y1 are exclusive. Texels with
// alpha 0 are skipped, and if nothing else is there the result is all zeros.
PaletteColour dominantColour(const std::uint32_t* source, int stride, int x0, int y0, int x1,
                             int y1) {
    std::uint32_t words[64];
    int counts[64];
    int listed = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t w = source[std::size_t(y) * std::size_t(stride) + std::size_t(x)];
            if (w < 0x01000000u) {
                continue;
            }
            int k = 0;
            while (k < listed && words[k] != w) {
                ++k;
            }
            if (k < listed) {
                ++counts[k];
            } else if (listed < 64) {
                words[listed] = w;
                counts[listed++] = 1;
            }
        }
    }
    if (listed == 0) {
        return {};
    }
    int best = 0;
    for (int k = 1; k < listed; ++k) {
        // The strict comparison lets the word met first win a tie.
        if (counts[k] > counts[best]) {
            best = k;
        }
    }
    return colourOf(words[best]);
}

} // namespace qnhud
