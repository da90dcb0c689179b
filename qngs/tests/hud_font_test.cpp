/*
 * Checks the stroke renderer behind the HUD letters and what is built on it: single paths on an
 * empty canvas, the atlas of letter cells and the tinted font image. Expected pixels come from a
 * formula or from drawing a simpler path with the same renderer, so most path cases prove that two
 * spellings agree, not that either looks right. The sharp switch, its generation count and the
 * atlas are shared by the process, so the switch checks run in a process of their own.
 */
#include "qngs/hud.h"

#include "fresh_process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace qnhud;

namespace {

using Canvas = std::vector<std::uint8_t>;

Canvas draw(const char* path, float ox = 0, float oy = 0) {
    Canvas c(kOutPixels, 0);
    drawGlyphPath(c.data(), path, ox, oy);
    return c;
}

// Where strokes overlap, the renderer is expected to keep the stronger coverage and not the sum,
// so the larger byte at each pixel gives what one path with both parts would draw.
Canvas combined(const Canvas& a, const Canvas& b) {
    Canvas c(a);
    for (std::size_t i = 0; i < c.size(); ++i) {
        c[i] = std::max(a[i], b[i]);
    }
    return c;
}

std::size_t inked(const Canvas& c) {
    return std::size_t(std::count_if(c.begin(), c.end(), [](std::uint8_t v) { return v != 0; }));
}

constexpr const char* kComponentE =
    "M2 14.5 L8 14.5 C8 11 7 8.5 5 8.5 C3 8.5 2 11 2 15 C2 22 6.5 22.5 8 19.5";

} // namespace

TEST(HudFont, ZeroLengthStrokeIsARoundDot) {
    const Canvas c = draw("W2.4 M2 22 L2 22");
    // Path units are 4 output pixels, so the dot is centred on (8, 88) with half the width, 1.2
    // units, as its radius. The extra half pixel spreads the edge over one pixel of distance:
    // pixel (12, 88) has its centre 4.528 away, and 5.3 - 4.528 gives a coverage of 197.
    const float R = 4.0f * 1.2f + 0.5f;
    std::size_t lit = 0;
    for (int py = 0; py < kOutHeight; ++py) {
        for (int px = 0; px < kOutWidth; ++px) {
            const float d = std::hypot(float(px) + 0.5f - 8.0f, float(py) + 0.5f - 88.0f);
            const auto expected = std::uint8_t(255.0f * std::clamp(R - d, 0.0f, 1.0f) + 0.5f);
            ASSERT_EQ(c[std::size_t(py) * kOutWidth + std::size_t(px)], expected)
                << px << "," << py;
            lit += expected != 0;
        }
    }
    EXPECT_GT(lit, 80u);
}

TEST(HudFont, PathLanguage) {
    struct Case {
        const char* name;
        const char* path;
        Canvas expected;
    };
    // A command takes effect only when its numbers are complete. In the first case the broken "L2
    // x" draws nothing, and the valid "L8 20" after it is not reached either. Numbers ahead of any
    // command likewise end the path before its M and L.
    const Case cases[] = {
        {"a malformed number stops the path there", "M2 4 L2 10 L2 x 20 L8 20", draw("M2 4 L2 10")},
        {"a number missing at the end stops the path", "M2 4 L2 10 L8", draw("M2 4 L2 10")},
        {"numbers before the first command draw nothing", "2 3 M1 1 L5 5", Canvas(kOutPixels, 0)},
        {"an unknown command ends the path", "M1 1 L5 5 Z L9 9", draw("M1 1 L5 5")},
        {"a command repeats with the numbers that follow", "M1 1 L5 5 9 9", draw("M1 1 L5 5 L9 9")},
        {"U draws the component at the same origin", "U 3 30", draw(kComponentE)},
        {"U truncates its numbers", "U 3.7 30.2", draw(kComponentE)},
        {"the accent after U keeps the path's own width", "W3 U 3 30 M6.5 2 L3 5.5",
         combined(draw(kComponentE), draw("W3 M6.5 2 L3 5.5"))},
        {"U leaves the path's pen where it was", "M1 1 U 3 30 L1 5",
         combined(draw(kComponentE), draw("M1 1 L1 5"))},
        {"a curve is 16 strokes", "M1 1 C4 1 6 9 9 9",
         [] {
             // The curve is rebuilt from its Bernstein form at t = k/16, each stroke starting
             // where the last one ended; k = 8 gives (5, 5). The width 1.8 is what a path without
             // W gets.
             Canvas c(kOutPixels, 0);
             float lx = 1, ly = 1;
             for (int k = 1; k <= 16; ++k) {
                 const float t = float(k) / 16.0f, s = 1 - t;
                 const float x =
                     s * s * s * 1 + 3 * s * s * t * 4 + 3 * s * t * t * 6 + t * t * t * 9;
                 const float y =
                     s * s * s * 1 + 3 * s * s * t * 1 + 3 * s * t * t * 9 + t * t * t * 9;
                 strokeSegment(c.data(), lx, ly, x, y, 1.8f);
                 lx = x;
                 ly = y;
             }
             return c;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Canvas got = draw(c.path);
        EXPECT_TRUE(got == c.expected) << inked(got) << " inked, expected " << inked(c.expected);
    }
    // Ink far off the canvas is clipped, not written out of bounds.
    const Canvas off = draw("M-100 -100 L-90 -90 M600 200 L700 300");
    EXPECT_EQ(inked(off), 0u);
}

TEST(HudFont, BuildTintsTheAtlas) {
    // White texels with zero alpha offer no tint, so the result must be all zero. The filler in
    // out shows up any pixel that the build fails to write.
    std::vector<std::uint32_t> sheet(kSheetTexels, 0x00FFFFFFu);
    std::vector<std::uint32_t> out(kOutPixels, 0xDEADBEEFu);
    qnFontBuild(sheet.data(), kSheetWidth, out.data());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint32_t w) { return w == 0; }));

    sheet[100] = 0x40102030u;
    sheet[5000] = 0x80405060u; // the first of the two strongest alphas tints
    sheet[9000] = 0x80FFFFFFu;
    qnFontBuild(sheet.data(), kSheetWidth, out.data());
    const auto& atlas = qnFontAtlas();
    bool saw255 = false, saw1 = false;
    for (std::size_t i = 0; i < kOutPixels; ++i) {
        // The tint is present in each pixel, also where the alpha is zero.
        ASSERT_EQ(out[i] & 0x00FFFFFFu, 0x405060u);
        const std::uint32_t alpha = out[i] >> 24;
        if (atlas[i] == 255) {
            saw255 = true;
            ASSERT_EQ(alpha, 128u);
        } else if (atlas[i] == 1) {
            saw1 = true;
            // Scaling rounds to nearest, so the faintest ink survives: (1 * 128 + 127) / 255 is 1,
            // while full coverage gives (255 * 128 + 127) / 255 = 128, the tint's own alpha.
            ASSERT_EQ(alpha, 1u);
        }
        ASSERT_EQ(alpha, (std::uint32_t(atlas[i]) * 128 + 127) / 255);
    }
    EXPECT_TRUE(saw255);
    EXPECT_TRUE(saw1);
}

TEST(HudFont, AtlasPlacesEveryCellAndNoComponent) {
    const auto& atlas = qnFontAtlas();
    ASSERT_EQ(atlas.size(), kOutPixels);
    const auto cellInk = [&](int row, int column) {
        std::size_t n = 0;
        for (int y = 112 * row; y < 112 * row + 112; ++y) {
            for (int x = 56 * column; x < 56 * column + 56; ++x) {
                n += atlas[std::size_t(y) * kOutWidth + std::size_t(x)] != 0;
            }
        }
        return n;
    };
    // Letters per row of 56 by 112 pixel cells; the cells after them must stay blank.
    const int columns[4] = {32, 32, 30, 21};
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 32; ++column) {
            SCOPED_TRACE(testing::Message() << row << "," << column);
            if (column < columns[row]) {
                EXPECT_GT(cellInk(row, column), 40u);
            } else {
                EXPECT_EQ(cellInk(row, column), 0u);
            }
            // The three leftmost pixel columns of a cell stay empty, so ink from the cell before
            // it may not spill over.
            for (int y = 112 * row; y < 112 * row + 112; ++y) {
                for (int x = 56 * column; x < 56 * column + 3; ++x) {
                    ASSERT_EQ(atlas[std::size_t(y) * kOutWidth + std::size_t(x)], 0);
                }
            }
        }
    }
}

namespace {

// The log has to be in place before the first atlas request, because that request draws the
// letters and prints the line.
int switchChecks() {
    StderrLines log;
    int failed = 0;
    const int g0 = qnFontGeneration();
    failed += qnFontSharp();
    qnFontSetSharp(true);
    const std::uint8_t* first = qnFontAtlas().data();
    failed += !qnFontSharp() || qnFontGeneration() != g0 + 1;
    qnFontSetSharp(true);
    failed += qnFontGeneration() != g0 + 1;
    qnFontSetSharp(false);
    // Switching off counts as a change too, but the atlas stays where it was, so references to it
    // remain good.
    failed += qnFontSharp() || qnFontGeneration() != g0 + 2 || qnFontAtlas().data() != first;
    std::vector<std::uint32_t> sheet(kSheetTexels, 0x80FFFFFFu), out(kOutPixels);
    qnFontBuild(sheet.data(), kSheetWidth, out.data());
    const auto lines = log.lines();
    double ms = -1;
    // One line in spite of several atlas requests and a build. With no line, sscanf reads the
    // empty string and returns EOF, which counts as a failure without touching lines[0].
    failed += lines.size() != 1 ||
              std::sscanf(lines.empty() ? "" : lines[0].c_str(), "[font] letters drawn in %lf ms\n",
                          &ms) != 1 ||
              ms < 0;
    failed += !qnIsFontTexture(0xcc6c57c3b4be67b3ull) || qnIsFontTexture(0);
    return failed;
}

} // namespace

TEST(HudFont, OneAtlasPerProcessAndOneGenerationPerChange) {
    EXPECT_IN_FRESH_PROCESS(switchChecks);
}
