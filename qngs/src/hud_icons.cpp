/*
 * Redraws the button pictures of a HUD sheet as computed shapes in the sheet's own colours. Each
 * fill function samples a small palette from the source and hands rasterFill a function that maps
 * a point in the icon's rectangle to a palette slot and a brightness. layoutIcons is run against a
 * blank sheet to record the shapes, and again at each build with the real sheet to replay them.
 * The point functions therefore have to decide from position, style and button alone, not from a
 * sampled colour.
 */
#include "qngs/hud.h"
#include "qngs/hud_raster.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include "platform/log.h"

namespace qnhud {
namespace {

namespace log = veskar2::log;

std::atomic<std::int32_t> gStyle{0};
std::atomic<std::int32_t> gGeneration{0};
// Slot 0 holds the recording for style 1 and slot 1 the one for style 2. Each has its own once
// flag, so the two can be recorded at the same time.
std::vector<RecordedFill> gRecorded[2];
std::once_flag gRecordedOnce[2];
std::once_flag gTimingOnce;

float sq(float x) {
    return x * x;
}

// x and y are positions on the whole source sheet, and the stride counts texels. There is no range
// check, so the fixed positions in layoutIcons have to lie inside the sheet.
std::uint32_t texelAt(const IconCanvas& c, int x, int y) {
    return c.source[std::size_t(y) * std::size_t(c.sourceStride) + std::size_t(x)];
}

// Sum of the three channel differences. A texel with zero alpha gives -1, which ranks it below any
// visible one, even one that matches the body colour exactly.
int colourDistance(std::uint32_t texel, const PaletteColour& body) {
    if (texel < 0x01000000u) {
        return -1;
    }
    const PaletteColour c = colourOf(texel);
    return std::abs(c.r - body.r) + std::abs(c.g - body.g) + std::abs(c.b - body.b);
}

Paint paint(int slot, float intensity = 1.0f) {
    return {slot, intensity, 0};
}
// Used for points outside an icon's shape. It differs from paint only in the last field, which is
// 1.
Paint backgroundPaint(int slot) {
    return {slot, 1.0f, 1};
}

// Draws one face button. sx, sy is a place on the sheet where the symbol is expected, and button
// picks the symbol: 0 ring, 1 cross, 2 triangle, 3 square, or the letters B, A, Y, X in style 2.
void fillFaceButton(IconCanvas& canvas, int style, int x0, int y0, int x1, int y1, int button,
                    int sx, int sy) {
    std::array<PaletteColour, 3> palette{};
    const std::uint32_t bodyTexel = texelAt(canvas, x0 + 3, y0 + 7);
    const PaletteColour body = colourOf(bodyTexel);
    std::uint32_t chosen = texelAt(canvas, sx, sy);
    int best = colourDistance(chosen, body);
    // The expected place may hit a blended edge texel, so its four neighbours are tried as well
    // and the one farthest from the body colour is taken. On a tie the earlier candidate stays.
    const int around[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
    for (const auto& d : around) {
        const std::uint32_t n = texelAt(canvas, sx + d[0], sy + d[1]);
        const int distance = colourDistance(n, body);
        if (distance > best) {
            best = distance;
            chosen = n;
        }
    }
    PaletteColour symbol = colourOf(chosen);
    if (style == 2) {
        const int high = std::max({symbol.r, symbol.g, symbol.b});
        const int low = std::min({symbol.r, symbol.g, symbol.b});
        // Only a clearly coloured symbol is given the letter's colour. {200, 60, 60} has a spread
        // of 140 and is replaced, while a grey one has a spread near 0 and keeps its own colour.
        // Alpha is kept either way, so a faded button stays faded.
        if (high - low >= 45) {
            static constexpr PaletteColour kLetters[4] = {
                {230, 80, 70, 0}, {110, 200, 80, 0}, {245, 200, 50, 0}, {80, 150, 240, 0}};
            const PaletteColour& l = kLetters[button & 3];
            symbol = {l.r, l.g, l.b, symbol.a};
        }
    }
    const bool bodyVisible = bodyTexel >= 0x01000000u;
    palette[1] = bodyVisible ? body : PaletteColour{};
    // A symbol that cannot be seen falls back to the body colour.
    palette[0] = symbol.a != 0 ? symbol : palette[1];
    palette[2] = bodyVisible ? colourOf(texelAt(canvas, x0 + 12, y1 - 1)) : PaletteColour{};

    const float W = float(x1 - x0), H = float(y1 - y0);
    const float g = W / 2.0f;
    static constexpr char kLetterText[4][2] = {"B", "A", "Y", "X"};
    rasterFill(canvas, x0, y0, x1, y1, palette, [&](float u, float v) -> Paint {
        // Heights are brought to a scale of 25, since the buttons are 23 to 25 texels high but
        // share one set of numbers. With H = 23, v = 11.5 becomes 12.5. Widths are not scaled.
        const float vp = v * 25.0f / H;
        const float dx = u - g;
        bool onSymbol = false;
        if (style == 2) {
            onSymbol =
                labelTextHit(u, vp, kLetterText[button & 3], g - 5.0f, 3.2f, g + 5.0f, 15.0f, 2.3f);
        } else if (button == 0) {
            onSymbol = sq(dx / 9.0f) + sq((vp - 9.0f) / 6.0f) <= 1.0f &&
                       sq(dx / 7.2f) + sq((vp - 9.0f) / 4.3f) > 1.0f;
        } else if (button == 1) {
            onSymbol = segmentDistance(u, vp, g - 7.5f, 4.6f, g + 7.5f, 13.4f) <= 1.05f ||
                       segmentDistance(u, vp, g + 7.5f, 4.6f, g - 7.5f, 13.4f) <= 1.05f;
        } else if (button == 2) {
            onSymbol = segmentDistance(u, vp, g, 3.4f, g - 8.0f, 12.6f) <= 1.0f ||
                       segmentDistance(u, vp, g - 8.0f, 12.6f, g + 8.0f, 12.6f) <= 1.0f ||
                       segmentDistance(u, vp, g + 8.0f, 12.6f, g, 3.4f) <= 1.0f;
        } else {
            onSymbol = filletRectHit(u, vp, g - 7.5f, 3.6f, g + 7.5f, 14.4f, 0.6f) &&
                       !filletRectHit(u, vp, g - 5.6f, 5.4f, g + 5.6f, 12.6f, 0.3f);
        }
        // From here on the tests go from front to back and the first match wins, so the symbol
        // covers the face, the face covers the rim and the rim covers the side.
        if (onSymbol) {
            return paint(0);
        }
        const float gx2 = sq(dx / g);
        // The outline is an upper ellipse, a lower ellipse and the block joining their centres
        // between 9.5 and 15. A point outside all three is background.
        if (sq(vp - 9.5f) / sq(9.5f) + gx2 > 1.0f && sq(vp - 15.0f) / sq(10.0f) + gx2 > 1.0f &&
            !(u >= 0.0f && u <= W && vp >= 9.5f && vp <= 15.0f)) {
            return backgroundPaint(2);
        }
        if (sq(vp - 9.4f) / sq(8.6f) + sq(dx) / sq(g - 1.6f) <= 1.0f) {
            return paint(1, 1.07f - 0.14f * vp / 18.0f);
        }
        const float g1 = sq(dx) / sq(g - 1.0f);
        if (sq(vp - 10.1f) / sq(8.8f) + g1 <= 1.0f) {
            // The rim is bright on the left half and darker on the right, as if lit from the left.
            return paint(1, u < g ? 1.7f : 0.85f);
        }
        // The same outline drawn one unit further in. What lies between the two is the border.
        if (sq(vp - 9.5f) / sq(8.7f) + g1 > 1.0f && sq(vp - 15.0f) / sq(9.0f) + g1 > 1.0f &&
            !(u >= 1.0f && u <= W - 1.0f && vp >= 9.5f && vp <= 15.0f)) {
            return vp > 11.0f ? paint(2) : paint(1, 0.75f);
        }
        // The side wall darkens from 0.8 at the left edge to 0.48 at the right.
        return paint(1, 0.8f - 0.32f * u / W);
    });
}

// The shape is written in plain numbers for a rectangle of 50 by 25 texels, so the corners passed
// in have to span that size.
void fillShoulderButton(IconCanvas& canvas, int x, int y, int x1, int y1, const char* label) {
    std::array<PaletteColour, 3> palette{};
    const std::uint32_t labelTexel = texelAt(canvas, x + 16, y + 10);
    const std::uint32_t bodyTexel = texelAt(canvas, x + 30, y + 15);
    // A transparent label sample falls back to the body colour.
    palette[0] = colourOf(labelTexel >= 0x01000000u ? labelTexel : bodyTexel);
    palette[1] = colourOf(bodyTexel);
    palette[2] =
        bodyTexel >= 0x01000000u ? colourOf(texelAt(canvas, x + 30, y + 24)) : PaletteColour{};
    rasterFill(canvas, x, y, x1, y1, palette, [&](float u, float v) -> Paint {
        if (labelTextHit(u, v, label, 15.0f, 4.5f, 35.0f, 15.5f, 2.0f)) {
            return paint(0);
        }
        // The silhouette is the wide body plus a small tab on top, between u 17 and 34. The next
        // test repeats both slightly smaller, which leaves a border.
        if (!filletRectHit(u, v, 0, 2, 50, 25, 6) && !filletRectHit(u, v, 17, 0, 34, 8, 1)) {
            return backgroundPaint(2);
        }
        if (!filletRectHit(u, v, 1, 3, 49, 24, 5.2f) &&
            !filletRectHit(u, v, 17.5f, 1, 33.5f, 8, 1)) {
            return v > 8.0f ? paint(2) : paint(1, 0.7f);
        }
        if (filletRectHit(u, v, 4.5f, 1, 45.5f, 17.5f, 3.5f)) {
            if (u < 14.0f) {
                return paint(1, 1.45f - 0.012f * v);
            }
            return paint(1, u > 36.0f ? 0.8f - 0.006f * v : 1.06f - 0.006f * v);
        }
        return paint(1, v < 17.5f ? 0.75f : 0.48f);
    });
}

// The arms in the order up, right, down, left, in units of a 27 by 26 rectangle. Their inner tips
// stop short of each other, which leaves a thin gap at the centre.
constexpr Point kArms[4][5] = {
    {{9, 0}, {18.5f, 0}, {18.5f, 8}, {13.75f, 12.4f}, {9, 8}},
    {{27, 7}, {27, 18}, {20.5f, 18}, {15.6f, 12.75f}, {20.5f, 7}},
    {{18.5f, 26}, {9, 26}, {9, 18}, {13.75f, 13.8f}, {18.5f, 18}},
    {{0.5f, 18}, {0.5f, 7}, {7, 7}, {11.9f, 12.75f}, {7, 18}},
};

// Bit k of litMask lights arm k of kArms. 5 is binary 0101, so up and down are lit; 14 is 1110, so
// all but up.
void fillDpad(IconCanvas& canvas, int x0, int y0, int x1, int y1, int litMask) {
    // These places are fixed instead of relative to x0, y0, so each pad gets the same colours: lit
    // from a lit arm of the pad at 240, 65, and plain and border from the pad at 128, 33.
    const std::array<PaletteColour, 3> palette{colourOf(texelAt(canvas, 253, 70)),
                                               colourOf(texelAt(canvas, 141, 36)),
                                               colourOf(texelAt(canvas, 140, 57))};
    const PreparedPolygon arms[4] = {PreparedPolygon(kArms[0]), PreparedPolygon(kArms[1]),
                                     PreparedPolygon(kArms[2]), PreparedPolygon(kArms[3])};
    rasterFill(canvas, x0, y0, x1, y1, palette, [&](float u, float v) -> Paint {
        for (int k = 0; k < 4; ++k) {
            if (!arms[k].hit(u, v, 0.0f)) {
                continue;
            }
            const bool lit = (litMask >> k) & 1;
            // A point in the arm that fails this stricter test belongs to its border.
            if (arms[k].hit(u, v, 1.0f)) {
                return paint(lit ? 0 : 1, 1.12f - 0.01f * v);
            }
            return lit ? paint(0, 0.72f) : paint(2);
        }
        return backgroundPaint(2);
    });
}

// Written for a rectangle of 25 by 21 texels: an oval cap over a short stem. The cap is tested
// first, so it covers the top of the stem.
void fillStick(IconCanvas& canvas, int x, int y, int x1, int y1) {
    const std::uint32_t capTexel = texelAt(canvas, x + 12, y + 4);
    const std::array<PaletteColour, 2> palette{
        colourOf(capTexel),
        capTexel >= 0x01000000u ? colourOf(texelAt(canvas, x + 12, y + 20)) : PaletteColour{}};
    rasterFill(canvas, x, y, x1, y1, palette, [&](float u, float v) -> Paint {
        if (sq((u - 12.5f) / 12.5f) + sq((v - 7.0f) / 7.0f) <= 1.0f) {
            if (sq((v - 5.6f) / 4.8f) + sq((u - 12.0f) / 10.0f) <= 1.0f) {
                // A small highlight up and to the left of the cap's centre, at most 4 units to
                // each side of u 8.5.
                if (sq((v - 3.9f) / 1.3f) + sq((u - 8.5f) * 0.25f) <= 1.0f) {
                    return paint(0, 1.45f);
                }
                return paint(0, 1.1f - 0.025f * v);
            }
            if (sq((v - 6.6f) / 6.2f) + sq((u - 12.5f) / 11.4f) <= 1.0f) {
                return paint(0, 0.78f);
            }
            return paint(1);
        }
        if (!filletRectHit(u, v, 7, 10, 18, 21, 1.5f)) {
            return backgroundPaint(1);
        }
        if (u < 8.0f || u > 17.0f || v > 20.0f) {
            return paint(1);
        }
        return paint(0, u < 11.0f ? 0.75f : 0.45f);
    });
}

constexpr Point kStartShape[4] = {{0.5f, 0.5f}, {23, 6}, {23, 8}, {0.5f, 14.5f}};

// Styles other than 2 get a bar for select and a wedge pointing right for start. Style 2 gets an
// oval with a symbol in it for both.
void fillSelectStart(IconCanvas& canvas, int style, int x0, int y0, int x1, int y1, bool start) {
    const std::uint32_t faceTexel = texelAt(canvas, x0 + 9, y0 + 5);
    const std::array<PaletteColour, 2> palette{
        colourOf(faceTexel),
        faceTexel >= 0x01000000u
            ? dominantColour(canvas.source, canvas.sourceStride, x0, y1 - 1, x1, y1)
            : PaletteColour{}};
    const float W = float(x1 - x0), H = float(y1 - y0);
    if (style != 2) {
        const PreparedPolygon startShape(kStartShape);
        rasterFill(canvas, x0, y0, x1, y1, palette, [&](float u, float v) -> Paint {
            const bool outer =
                start ? startShape.hit(u, v, 0.0f) : filletRectHit(u, v, 0, 0, W, H, 2.0f);
            if (!outer) {
                return backgroundPaint(1);
            }
            const bool inner =
                start ? startShape.hit(u, v, 1.0f) : filletRectHit(u, v, 1, 1, W - 1, H - 1, 1.2f);
            if (!inner) {
                return paint(1);
            }
            // The dark lower part is tested before the bright band, which so ends at 0.7 H. For H
            // = 15 the band runs from 8.25 to 10.5.
            if (v > 0.7f * H) {
                return paint(0, 0.6f);
            }
            if (v > 0.55f * H && u > 2.0f && u < W - 3.0f) {
                return paint(0, 1.5f);
            }
            return paint(0, 1.05f);
        });
        return;
    }
    // Half the height, the middle and the half width of the oval. H = 15 gives 7.5 high by 8.4
    // wide, so it is slightly wider than tall.
    const float h = H / 2.0f, c = W / 2.0f, r = 0.56f * H;
    rasterFill(canvas, x0, y0, x1, y1, palette, [&](float u, float v) -> Paint {
        if (sq((v - h) / h) + sq((u - c) / r) > 1.0f) {
            return backgroundPaint(1);
        }
        if (sq((v - h) / (h - 0.9f)) + sq((u - c) / (r - 0.9f)) > 1.0f) {
            return paint(1);
        }
        bool onSymbol = false;
        if (start) {
            // Three bars, 2.4 units apart and 1.2 high, centred on the oval.
            for (int i = -1; i <= 1 && !onSymbol; ++i) {
                onSymbol = filletRectHit(u, v, c - 3.6f, h + 2.4f * float(i) - 0.6f, c + 3.6f,
                                         h + 2.4f * float(i) + 0.6f, 0.5f);
            }
        } else {
            const bool front = filletRectHit(u, v, c - 1.4f, h - 1, c + 3.8f, h + 3.4f, 0.4f);
            const bool frontHole = filletRectHit(u, v, c - 0.4f, h, c + 2.8f, h + 2.4f, 0.2f);
            const bool back = filletRectHit(u, v, c - 3.8f, h - 3.4f, c + 1.4f, h + 1, 0.4f);
            const bool backHole = filletRectHit(u, v, c - 2.8f, h - 2.4f, c + 0.4f, h, 0.2f);
            // Two overlapping frames. The front one hides the back one across its whole area, its
            // hole included, so no line of the back frame shows through.
            onSymbol = (front && !frontHole) || (back && !backHole && !front);
        }
        return onSymbol ? paint(0, 2.3f) : paint(0, 1.05f - 0.02f * v);
    });
}

// Draws text across the whole rectangle in the colour that dominates it on the source. With a
// single palette slot, the background points name slot 0 too.
void fillLabel(IconCanvas& canvas, int x0, int y0, int x1, int y1, const char* text, float stroke) {
    const std::array<PaletteColour, 1> palette{
        dominantColour(canvas.source, canvas.sourceStride, x0, y0, x1, y1)};
    const float W = float(x1 - x0), H = float(y1 - y0);
    rasterFill(canvas, x0, y0, x1, y1, palette, [&](float u, float v) -> Paint {
        return labelTextHit(u, v, text, 0, 0, W, H, stroke) ? paint(0) : backgroundPaint(0);
    });
}

// The places of the icons on the source sheet. Recording and replay both go through this list, so
// they make the same fills in the same order for a style; only the texts and shapes depend on
// style.
void layoutIcons(IconCanvas& c, int style) {
    const bool pad = style == 2;
    const auto text = [pad](const char* one, const char* two) { return pad ? two : one; };
    fillFaceButton(c, style, 128, 1, 154, 26, 0, 133, 9);
    fillFaceButton(c, style, 160, 1, 186, 26, 1, 173, 9);
    fillFaceButton(c, style, 192, 1, 218, 26, 2, 205, 13);
    fillFaceButton(c, style, 224, 1, 250, 26, 3, 237, 5);
    fillFaceButton(c, style, 304, 34, 330, 58, 1, 317, 43);
    fillFaceButton(c, style, 336, 35, 362, 58, 1, 349, 44);
    fillFaceButton(c, style, 304, 66, 330, 90, 2, 317, 78);
    fillFaceButton(c, style, 336, 67, 362, 90, 2, 349, 79);
    fillShoulderButton(c, 131, 65, 181, 90, text("L1", "LB"));
    fillShoulderButton(c, 187, 65, 237, 90, text("R1", "RB"));
    fillShoulderButton(c, 131, 97, 181, 122, text("L2", "LT"));
    fillShoulderButton(c, 187, 97, 237, 122, text("R2", "RT"));
    fillDpad(c, 128, 33, 155, 59, 0);
    fillDpad(c, 240, 65, 267, 91, 5);
    fillDpad(c, 272, 65, 299, 91, 10);
    fillDpad(c, 240, 97, 267, 123, 14);
    fillDpad(c, 272, 97, 299, 123, 13);
    fillDpad(c, 304, 97, 331, 123, 11);
    fillDpad(c, 336, 97, 363, 123, 7);
    fillStick(c, 1, 68, 26, 89);
    fillStick(c, 30, 100, 55, 121);
    fillStick(c, 260, 4, 285, 25);
    fillStick(c, 339, 4, 364, 25);
    fillSelectStart(c, style, 177, 33, 199, 46, false);
    fillSelectStart(c, style, 233, 32, 256, 47, true);
    fillLabel(c, 35, 68, 45, 79, "L", 2.0f);
    fillLabel(c, 25, 81, 56, 89, "STICK", 1.3f);
    fillLabel(c, 10, 100, 21, 111, "R", 2.0f);
    fillLabel(c, 1, 113, 32, 121, "STICK", 1.3f);
    fillLabel(c, 289, 13, 308, 25, text("L3", "LS"), 2.2f);
    fillLabel(c, 316, 13, 336, 25, text("R3", "RS"), 2.2f);
    fillLabel(c, 165, 48, 213, 60, text("SELECT", "VIEW"), 1.7f);
    fillLabel(c, 223, 48, 265, 60, text("START", "MENU"), 1.7f);
}

void recordIconStyle(int style) {
    recordIconLayout(style, gRecorded[style == 2 ? 1 : 0]);
}

} // namespace

// Runs the layout with a recorder and no output. Any style other than 2 is recorded as style 1.
void recordIconLayout(int style, std::vector<RecordedFill>& into) {
    // The colours read during a recording are never used: the palette only
    // matters at replay.
    std::vector<std::uint32_t> zero(kSheetTexels, 0);
    IconCanvas canvas;
    canvas.source = zero.data();
    canvas.sourceStride = kSheetWidth;
    canvas.recorder = &into;
    layoutIcons(canvas, style == 2 ? 2 : 1);
}

} // namespace qnhud

using namespace qnhud;

// Values other than 1 and 2 count as 0, which records nothing. For 1 and 2 both recordings are
// ready before the style is published, so a later build does not have to make them.
void qnIconsSetStyle(std::int32_t style) {
    if (style != 1 && style != 2) {
        style = 0;
    }
    if (style != 0) {
        const auto start = std::chrono::steady_clock::now();
        // Both styles are recorded on the first drawn choice, side by side.
        auto second = std::async(std::launch::async, [] { qnIconsRecorded(2); });
        qnIconsRecorded(1);
        // Waits for the other thread and passes on an exception from it, so the style is not
        // changed after a failed recording.
        second.get();
        std::call_once(gTimingOnce, [&] {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            log::print(log::blocks::icons, "shapes recorded in %.0f ms\n", double(ns) / 1e6);
        });
    }
    // Setting the same style again leaves the counter alone.
    if (gStyle.exchange(style) != style) {
        gGeneration.fetch_add(1);
    }
}

std::int32_t qnIconsStyle() {
    return gStyle.load();
}
std::int32_t qnIconsGeneration() {
    return gGeneration.load();
}
bool qnIsIconTexture(std::uint64_t hash) {
    return hash == 0x202ae47d70f6f833ull;
}

// Records on first use and returns the kept list later. Callers asking for the same style
// meanwhile wait; the other style is not held up.
const std::vector<RecordedFill>& qnIconsRecorded(std::int32_t style) {
    const int slot = style == 2 ? 1 : 0;
    std::call_once(gRecordedOnce[slot], [slot] { recordIconStyle(slot == 1 ? 2 : 1); });
    return gRecorded[slot];
}

void qnIconsBuild(const std::uint32_t* source, int stride, std::uint32_t* output,
                  std::int32_t style) {
    // The enlarged sheet has to come first, as it lays down the picture that the icons are then
    // drawn over. In the opposite order it would cover them.
    enlargeFourTimes(source, stride, output);
    IconCanvas canvas;
    canvas.source = source;
    canvas.sourceStride = stride;
    canvas.output = output;
    // Fetching the list here records it if no one has asked for that style yet.
    canvas.replay = &qnIconsRecorded(style);
    layoutIcons(canvas, style == 2 ? 2 : 1);
}
