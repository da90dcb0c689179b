/*
 * Checks rasterFill against modelPixel, a plain second form of the rule that turns 16 samples into
 * one pixel. Each raster test makes two passes: the first fills a recorder from a paint rule, the
 * second replays that recording with a palette into an output buffer, whose pixels must equal the
 * model's. The rules paint with palette slots and intensities, so one recording can serve several
 * palettes. The remaining tests check the shape functions that such rules are built from, and the
 * search for a sheet's dominant colour.
 */
#include "qngs/hud_raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

using namespace qnhud;

namespace {

// The 16-sample rule written out on its own: group the samples, shade each
// group, then decide opacity by half coverage.
std::uint32_t modelPixel(const Paint (&samples)[16], std::span<const PaletteColour> palette) {
    // One run of similar samples; sum / count is the mean intensity, which moves as samples join.
    struct Group {
        int slot, background, count;
        float sum;
    };
    Group groups[16];
    int used = 0;
    for (const Paint& s : samples) {
        if (s.slot < 0) {
            continue;
        }
        int g = 0;
        for (; g < used; ++g) {
            // A sample joins the first group with the same low slot byte, the same background flag
            // and a mean less than 0.1 away. Against a mean of 1.0, 1.05 joins, while 1.1f lies
            // just over 0.1f away and opens a second group.
            if (groups[g].slot == (s.slot & 0xFF) && groups[g].background == s.background &&
                std::fabs(groups[g].sum / float(groups[g].count) - s.intensity) < 0.1f) {
                break;
            }
        }
        if (g == used) {
            groups[used++] = {s.slot & 0xFF, s.background, 0, 0.0f};
        }
        groups[g].count += 1;
        groups[g].sum += s.intensity;
    }
    long fgCount = 0, bgCount = 0, fg[3] = {}, bg[3] = {};
    int alpha = 0;
    for (int g = 0; g < used; ++g) {
        const PaletteColour c = std::size_t(groups[g].slot) < palette.size()
                                    ? palette[groups[g].slot]
                                    : PaletteColour{};
        const float mean = groups[g].sum / float(groups[g].count);
        long ch[3];
        const int raw[3] = {c.r, c.g, c.b};
        for (int k = 0; k < 3; ++k) {
            // Each group is shaded, cut to a whole number and clamped before the averaging.
            // Orange's red at intensity 2 is 400, clamped to 255; blue at -1 gives 0; eight
            // samples of each average to 2040 / 16 = 127.
            double v = std::trunc(double(float(raw[k]) * mean));
            ch[k] = long(std::min(255.0, std::max(0.0, v)));
        }
        // The palette's alpha decides here, not the paint alone: a foreground paint whose colour
        // has alpha 0 falls through to the background sums. A foreground colour shaded to black
        // still counts, while a black background is dropped.
        if (!groups[g].background && c.a > 0) {
            fgCount += groups[g].count;
            for (int k = 0; k < 3; ++k) {
                fg[k] += groups[g].count * ch[k];
            }
            // Alpha is the maximum over the foreground groups, not an average: 128 and 255
            // together give 255.
            alpha = std::max(alpha, c.a);
        } else if (ch[0] || ch[1] || ch[2]) {
            bgCount += groups[g].count;
            for (int k = 0; k < 3; ++k) {
                bg[k] += groups[g].count * ch[k];
            }
        }
    }
    // One foreground sample is enough to leave the background out of the colour. With 9 blue and 7
    // orange background samples the result is pure blue, 0xFFFA140A.
    if (fgCount > 0) {
        // Eight of 16 samples is half coverage. With seven, the colour stays and only alpha drops
        // to 0, so orange gives 0x003264c8 with red in the low byte.
        const std::uint32_t a = fgCount >= 8 ? std::uint32_t(alpha) : 0;
        return std::uint32_t(fg[0] / fgCount) | std::uint32_t(fg[1] / fgCount) << 8 |
               std::uint32_t(fg[2] / fgCount) << 16 | a << 24;
    }
    if (bgCount > 0) {
        return std::uint32_t(bg[0] / bgCount) | std::uint32_t(bg[1] / bgCount) << 8 |
               std::uint32_t(bg[2] / bgCount) << 16;
    }
    return 0;
}

// One unit of u or v is 4 output pixels of 4 samples, so 16 steps. The remainder by 4 drops the
// pixel and keeps the sample: u = 0.28125 gives 4.5, floor 4, column 0 of the second pixel. Each
// output pixel of the unit square therefore sees the same 16 samples.
int sampleIndex(float u, float v) {
    const int i = int(std::floor(u * 16.0f)) % 4;
    const int j = int(std::floor(v * 16.0f)) % 4;
    return j * 4 + i;
}

struct PixelCase {
    const char* name;
    std::function<Paint(int sample)> paint;
    std::vector<PaletteColour> palette;
    // ~0u means that no literal is given; the raster output is still compared with the model.
    std::uint32_t expected;
    int entries; // -1: not checked
};

Paint fg(int slot, float intensity = 1.0f) {
    return {slot, intensity, 0};
}
// A negative slot marks a miss, which modelPixel skips.
Paint none() {
    return {-1, 1.0f, 0};
}
Paint bgPaint(int slot, float intensity = 1.0f) {
    return {slot, intensity, 1};
}

const PaletteColour kOrange{200, 100, 50, 128};
const PaletteColour kBlue{10, 20, 250, 255};
const PaletteColour kBlack{0, 0, 0, 255};
const PaletteColour kClear{90, 60, 30, 0};

} // namespace

TEST(HudRaster, PixelsResolveAsTheSixteenSampleModel) {
    const std::vector<PixelCase> cases = {
        {"8 foreground samples are opaque",
         [](int s) { return s < 8 ? fg(0) : none(); },
         {kOrange},
         0x803264c8u,
         1},
        {"7 foreground samples are transparent but coloured",
         [](int s) { return s < 7 ? fg(0) : none(); },
         {kOrange},
         0x003264c8u,
         1},
        {"nothing hit writes zero", [](int) { return none(); }, {kOrange}, 0u, 0},
        {"a black background paint is ignored", [](int) { return bgPaint(0); }, {kBlack}, 0u, 1},
        {"a background shaded to black is ignored",
         [](int) { return bgPaint(0, 0.0f); },
         {kOrange},
         0u,
         1},
        {"alpha 0 counts as background", [](int) { return fg(0); }, {kClear}, 0x001e3c5au, 1},
        {"1.0 and 1.05 share one entry",
         [](int s) { return fg(0, s % 2 ? 1.05f : 1.0f); },
         {kOrange},
         ~0u,
         1},
        {"1.0 and 1.1 make two entries",
         [](int s) { return fg(0, s % 2 ? 1.1f : 1.0f); },
         {kOrange},
         ~0u,
         2},
        {"shading clamps before averaging",
         [](int s) { return s < 8 ? fg(0, 2.0f) : fg(1, -1.0f); },
         {kOrange, kBlue},
         std::uint32_t((255 + 0) / 2) | std::uint32_t((200 + 0) / 2) << 8 |
             std::uint32_t((100 + 0) / 2) << 16 | 0xFFu << 24,
         2},
        {"the strongest covering alpha wins",
         [](int s) { return fg(s % 2); },
         {kOrange, kBlue},
         ~0u,
         2},
        {"foreground over background",
         [](int s) { return s < 9 ? fg(1) : bgPaint(0); },
         {kOrange, kBlue},
         0xFFFA140Au,
         2},
        {"a slot past the palette resolves as nothing",
         [](int) { return fg(5); },
         {kOrange},
         0u,
         1},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.name);
        Paint samples[16];
        for (int s = 0; s < 16; ++s) {
            samples[s] = c.paint(s);
        }
        std::vector<RecordedFill> recorded;
        IconCanvas rec;
        rec.recorder = &recorded;
        // First pass: there is a recorder but no output, and the 1 by 1 rectangle yields 4 x 4 =
        // 16 recorded pixels.
        rasterFill(rec, 0, 0, 1, 1, c.palette,
                   [&](float u, float v) { return samples[sampleIndex(u, v)]; });
        ASSERT_EQ(recorded.size(), 1u);
        ASSERT_EQ(recorded[0].pixels.size(), 16u);
        if (c.entries >= 0) {
            // Any index would do, since the 16 pixels have equal samples. The count is taken
            // before colours are resolved, so a black or missing palette colour still has its
            // entry.
            EXPECT_EQ(recorded[0].pixels[5].entryCount, c.entries);
        }
        // The filler tells a pixel written as 0 from one that was never written.
        std::vector<std::uint32_t> out(kOutPixels, 0xDEADBEEFu);
        IconCanvas play;
        play.output = out.data();
        play.replay = &recorded;
        // The replay gets a rule unrelated to the samples, so matching pixels must come from the
        // recording.
        rasterFill(play, 0, 0, 1, 1, c.palette, [](float, float) { return Paint{}; });
        const std::uint32_t model = modelPixel(samples, c.palette);
        if (c.expected != ~0u) {
            EXPECT_EQ(model, c.expected);
        }
        for (int py = 0; py < 4; ++py) {
            for (int px = 0; px < 4; ++px) {
                EXPECT_EQ(out[std::size_t(py) * kOutWidth + std::size_t(px)], model);
            }
        }
        EXPECT_EQ(out[4], 0xDEADBEEFu); // outside the rectangle
    }
}

TEST(HudRaster, ReplayEqualsDirectEvaluationInThreePalettes) {
    constexpr Point kQuad[4] = {{1, 1}, {20, 3}, {22, 17}, {2, 15}};
    // The order of the tests is the stacking order: text covers the inset quad, which covers its
    // one-unit rim, which covers the rounded background panel.
    const auto rule = [&](float u, float v) -> Paint {
        if (labelTextHit(u, v, "SELECT", 3, 4, 20, 11, 1.3f)) {
            return fg(0);
        }
        if (convexPolygonHit(u, v, kQuad, 1.0f)) {
            // The shade falls with v, passing 1.0 at v = 10, so bright colours also reach the
            // clamp. Within one pixel v spans 3/16, a change of about 0.006, far below the 0.1
            // that splits groups.
            return fg(1, 1.3f - 0.03f * v);
        }
        if (convexPolygonHit(u, v, kQuad, 0.0f)) {
            return fg(2, 0.7f);
        }
        if (filletRectHit(u, v, 0, 0, 24, 18, 3.0f)) {
            return bgPaint(2);
        }
        return none();
    };
    constexpr int x0 = 100, y0 = 40, x1 = 124, y1 = 58;
    std::vector<RecordedFill> recorded;
    IconCanvas rec;
    rec.recorder = &recorded;
    // Recording with an empty palette shows that no colour is needed until the replay.
    rasterFill(rec, x0, y0, x1, y1, std::span<const PaletteColour>{}, rule);
    // The palettes move shapes between the model's branches: the second makes slot 2 clear black,
    // so rim and panel vanish; the third gives slot 1 alpha 0, so the quad counts as background.
    const std::vector<std::vector<PaletteColour>> palettes = {
        {kOrange, kBlue, {40, 40, 40, 255}},
        {{255, 255, 255, 255}, {250, 10, 10, 60}, {0, 0, 0, 0}},
        {{1, 2, 3, 4}, {128, 128, 128, 0}, {200, 220, 240, 255}},
    };
    for (const auto& palette : palettes) {
        std::vector<std::uint32_t> out(kOutPixels, 0);
        IconCanvas play;
        play.output = out.data();
        play.replay = &recorded;
        rasterFill(play, x0, y0, x1, y1, palette, rule);
        for (int py = 4 * y0; py < 4 * y1; ++py) {
            for (int px = 4 * x0; px < 4 * x1; ++px) {
                Paint samples[16];
                for (int j = 0; j < 4; ++j) {
                    for (int i = 0; i < 4; ++i) {
                        // Sample centres in local units: px = 400 with i = 0 gives 400.125 / 4 -
                        // 100 = 0.03125. These steps are exact in binary floating point, so shape
                        // edges are tested at the very same positions.
                        const float u = (float(px) + (float(i) + 0.5f) / 4.0f) / 4.0f - float(x0);
                        const float v = (float(py) + (float(j) + 0.5f) / 4.0f) / 4.0f - float(y0);
                        samples[j * 4 + i] = rule(u, v);
                    }
                }
                ASSERT_EQ(out[std::size_t(py) * kOutWidth + std::size_t(px)],
                          modelPixel(samples, palette))
                    << px << "," << py;
            }
        }
    }
}

TEST(HudRaster, ShapePrimitives) {
    // Corners are cut by the radius, bounds count as inside.
    EXPECT_TRUE(filletRectHit(0, 5, 0, 0, 10, 10, 2));
    // The corner's arc is centred at (2, 2): (0.1, 0.1) is about 2.69 away, beyond radius 2, and
    // (0.6, 0.6) about 1.98, within it.
    EXPECT_FALSE(filletRectHit(0.1f, 0.1f, 0, 0, 10, 10, 2));
    EXPECT_TRUE(filletRectHit(0.6f, 0.6f, 0, 0, 10, 10, 2));
    EXPECT_FALSE(filletRectHit(10.01f, 5, 0, 0, 10, 10, 2));

    const Point clockwise[4] = {{0, 0}, {0, 10}, {10, 10}, {10, 0}};
    const Point counter[4] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    // Both windings must give the same answers.
    for (const auto* quad : {clockwise, counter}) {
        const std::span<const Point> q(quad, 4);
        EXPECT_TRUE(convexPolygonHit(5, 5, q, 0));
        EXPECT_TRUE(convexPolygonHit(0, 5, q, 0)); // the edge itself is inside at inset 0
        EXPECT_FALSE(convexPolygonHit(0.5f, 5, q, 1));
        EXPECT_TRUE(convexPolygonHit(1, 5, q, 1));
        EXPECT_FALSE(convexPolygonHit(-0.1f, 5, q, 0));
    }

    EXPECT_FLOAT_EQ(segmentDistance(5, 3, 0, 0, 10, 0), 3.0f);
    // Beyond the end the distance is to the end point, 3 across and 4 up. In the next check the
    // segment has no length and acts as a point.
    EXPECT_FLOAT_EQ(segmentDistance(13, 4, 0, 0, 10, 0), 5.0f);
    EXPECT_FLOAT_EQ(segmentDistance(3, 4, 0, 0, 0, 0), 5.0f);

    // One character: no gap, the whole width is its cell; "I" is the centre line.
    EXPECT_TRUE(labelTextHit(5, 5, "I", 0, 0, 10, 10, 2));
    EXPECT_FALSE(labelTextHit(2, 5, "I", 0, 0, 10, 10, 2));
    // Two characters: the second cell starts after a gap of 0.7 stroke.
    const float cell = (10.0f - 1.4f) / 2.0f;
    // The cell is 4.3 wide, so the second one starts at 5.7 and its centre is 7.85.
    const float secondCentre = cell + 1.4f + 1.0f + 0.5f * (cell - 2.0f);
    EXPECT_TRUE(labelTextHit(secondCentre, 5, "II", 0, 0, 10, 10, 2));
    EXPECT_FALSE(labelTextHit(5, 5, " ", 0, 0, 10, 10, 2));
    EXPECT_FALSE(labelTextHit(5, 5, "", 0, 0, 10, 10, 2));
    EXPECT_FALSE(labelTextHit(10.5f, 5, "I", 0, 0, 10, 10, 2));
}

TEST(HudRaster, DominantColourCountsTheFirst64Colours) {
    std::vector<std::uint32_t> sheet(kSheetTexels, 0);
    // 70 distinct colours once each, then colour 66 three times: only the
    // first 64 are counted, so colour 66 never wins; colour 5 twice wins.
    for (int i = 0; i < 70; ++i) {
        sheet[std::size_t(i)] = 0xFF000000u | std::uint32_t(i + 1);
    }
    // Colour 66 now occurs four times in all, but it first appears at index 65, after 64 other
    // colours have been met.
    sheet[70] = sheet[71] = sheet[72] = 0xFF000000u | 66u;
    sheet[73] = 0xFF000000u | 5u;
    sheet[74] = 0x00FFFFFFu; // invisible
    EXPECT_EQ(dominantColour(sheet.data(), kSheetWidth, 0, 0, 80, 1),
              (PaletteColour{5, 0, 0, 255}));
    // Two colours with one texel each: the first one met wins the tie.
    EXPECT_EQ(dominantColour(sheet.data(), kSheetWidth, 0, 0, 2, 1), (PaletteColour{1, 0, 0, 255}));
    // These texels are all zero, so nothing is counted and the default colour comes back.
    EXPECT_EQ(dominantColour(sheet.data(), kSheetWidth, 0, 5, 10, 9), (PaletteColour{}));
}
