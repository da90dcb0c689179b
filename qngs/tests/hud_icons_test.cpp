/*
 * Checks the redrawn button icons in styles 1 and 2: a build enlarges the sheet fourfold and
 * paints recorded shapes over it in colours sampled from the sheet. A synthetic sheet stands in
 * for the game's, and single texels are overwritten where a test needs a known body or symbol
 * colour. Golden images pin down the whole picture, the other tests single rules. Style and
 * generation count are process-wide, so the switch is tested in a fresh process.
 */
#include "hud_png.h"
#include "qngs/hud.h"

#include "fresh_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

using namespace qnhud;

namespace {

// A sheet with something at every place the icons sample: smooth colour
// ramps on the game's alpha scale, with transparent blocks between them.
std::vector<std::uint32_t> syntheticSheet() {
    std::vector<std::uint32_t> sheet(kSheetTexels);
    for (int y = 0; y < kSheetHeight; ++y) {
        for (int x = 0; x < kSheetWidth; ++x) {
            const std::uint32_t r = std::uint32_t(x * 7) & 0xFF;
            const std::uint32_t g = std::uint32_t(40 + y * 13) & 0xFF;
            const std::uint32_t b = std::uint32_t((x + y) * 5) & 0xFF;
            // Blocks of 9 by 7 texels, transparent where the block numbers add up to a multiple of
            // 6: texel (54, 0) lies in block 6 and is a hole, texel (9, 0) in block 1 is not.
            const bool hole = ((x / 9) + (y / 7)) % 6 == 0;
            sheet[std::size_t(y) * kSheetWidth + std::size_t(x)] =
                hole ? 0u : (r | g << 8 | b << 16 | 0x80u << 24);
        }
    }
    return sheet;
}

std::vector<std::uint32_t> build(const std::vector<std::uint32_t>& sheet, int style) {
    // The filler is there so that a pixel the build leaves out differs from what is expected.
    std::vector<std::uint32_t> out(kOutPixels, 0xDEADBEEFu);
    qnIconsBuild(sheet.data(), kSheetWidth, out.data(), style);
    return out;
}

void setTexel(std::vector<std::uint32_t>& sheet, int x, int y, std::uint32_t w) {
    sheet[std::size_t(y) * kSheetWidth + std::size_t(x)] = w;
}

} // namespace

TEST(HudIcons, BothStylesMatchTheirGoldenImages) {
    const auto sheet = syntheticSheet();
    for (int style : {1, 2}) {
        SCOPED_TRACE(style);
        const auto out = build(sheet, style);
        const std::string path =
            std::string(QNGS_GOLDEN_DIR) + "/icons_style" + std::to_string(style) + ".png";
        // With this variable set the images are written first and then read back, so the
        // comparison passes on the new output; the changed files need a look by eye.
        if (std::getenv("QNGS_WRITE_GOLDENS") != nullptr) {
            ASSERT_TRUE(hudtest::writePng(path, out, kOutWidth, kOutHeight));
        }
        int w = 0, h = 0;
        const auto golden = hudtest::readPng(path, w, h);
        // An unreadable file leaves w and h at zero, so these two checks stop the test before the
        // empty golden vector is indexed.
        ASSERT_EQ(w, kOutWidth);
        ASSERT_EQ(h, kOutHeight);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < kOutPixels; ++i) {
            differing += golden[i] != out[i];
        }
        EXPECT_EQ(differing, 0u);
    }
}

TEST(HudIcons, OnlyThe33RectanglesAreRedrawn) {
    const auto sheet = syntheticSheet();
    for (int style : {1, 2}) {
        SCOPED_TRACE(style);
        const auto& fills = qnIconsRecorded(style);
        ASSERT_EQ(fills.size(), 33u);
        // Fills may overlap, so the pixels are marked in a mask and counted once each.
        std::vector<bool> covered(kOutPixels, false);
        for (const RecordedFill& f : fills) {
            for (const CoveragePixel& p : f.pixels) {
                covered[p.index] = true;
            }
        }
        const auto out = build(sheet, style);
        std::size_t inside = 0;
        for (int py = 0; py < kOutHeight; ++py) {
            for (int px = 0; px < kOutWidth; ++px) {
                const std::size_t i = std::size_t(py) * kOutWidth + std::size_t(px);
                if (covered[i]) {
                    ++inside;
                    continue;
                }
                // Outside the shapes each texel becomes a plain block of 4 by 4 pixels, without
                // smoothing: pixel (7, 9) shows texel (1, 2).
                ASSERT_EQ(out[i], sheet[std::size_t(py / 4) * kSheetWidth + std::size_t(px / 4)])
                    << px << "," << py;
            }
        }
        // The fills' texel areas, overlaps counted once (about 20,000 texels).
        EXPECT_GT(inside, 16u * 19000u);
        EXPECT_LT(inside, 16u * 21000u);
    }
}

TEST(HudIcons, TransparentBodyLeavesOnlyTheSymbol) {
    auto sheet = syntheticSheet();
    // The first face button: body texel (131, 8), symbol texel (133, 9).
    setTexel(sheet, 131, 8, 0x00FFFFFFu);
    // A block of 3 by 3 around the symbol texel gets the same red, since red sits in the low byte.
    for (int y = 8; y <= 10; ++y) {
        for (int x = 132; x <= 134; ++x) {
            setTexel(sheet, x, y, 0x800000F0u);
        }
    }
    for (int style : {1, 2}) {
        SCOPED_TRACE(style);
        const auto out = build(sheet, style);
        std::size_t opaque = 0;
        for (int py = 4 * 1; py < 4 * 26; ++py) {
            for (int px = 4 * 128; px < 4 * 154; ++px) {
                const std::uint32_t w = out[std::size_t(py) * kOutWidth + std::size_t(px)];
                // A pixel with any alpha must equal the full symbol word, which rules out
                // leftovers of the sheet and half-transparent edges alike.
                if (w >> 24) {
                    ++opaque;
                    // Style 2 turns a red symbol into the letter's own red.
                    const std::uint32_t rgb = style == 2 ? (230u | 80u << 8 | 70u << 16) : 0xF0u;
                    ASSERT_EQ(w, rgb | 0x80u << 24) << px << "," << py;
                }
            }
        }
        EXPECT_GT(opaque, 200u);
    }
}

TEST(HudIcons, Style2ColoursOnlyChromaticSymbols) {
    const auto symbolPixels = [](const std::vector<std::uint32_t>& out, std::uint32_t word) {
        std::size_t n = 0;
        for (int py = 4 * 1; py < 4 * 26; ++py) {
            for (int px = 4 * 160; px < 4 * 186; ++px) {
                n += out[std::size_t(py) * kOutWidth + std::size_t(px)] == word;
            }
        }
        return n;
    };
    // The second face button (cross / A): symbol texel (173, 9).
    for (const auto& [symbol, expected] :
         {std::pair{0x80808080u, 0x80808080u},
          std::pair{0x80703070u, 0x80000000u | 110u | 200u << 8 | 80u << 16},
          std::pair{0x80A0B0C0u, 0x80A0B0C0u}}) {
        auto sheet = syntheticSheet();
        for (int y = 8; y <= 10; ++y) {
            for (int x = 172; x <= 174; ++x) {
                setTexel(sheet, x, y, symbol);
            }
        }
        // An opaque, far-off body so the symbol texel is the one chosen.
        setTexel(sheet, 163, 8, 0x80000000u);
        const auto out = build(sheet, 2);
        EXPECT_GT(symbolPixels(out, expected), 100u) << std::hex << symbol;
        if (expected != symbol) {
            EXPECT_EQ(symbolPixels(out, symbol), 0u);
        }
    }
}

namespace {

// The process-wide switch and its once-only line from the beginning; the
// number of failed checks.
int styleSwitchChecks() {
    StderrLines log;
    int failed = 0;
    failed += qnIconsStyle() != 0;
    const int g0 = qnIconsGeneration();
    // A style out of range means 0. Here 0 is already set, so nothing changes; further down, -3
    // replaces style 2 and therefore counts as a change.
    qnIconsSetStyle(7);
    failed += qnIconsStyle() != 0 || qnIconsGeneration() != g0;
    qnIconsSetStyle(1);
    failed += qnIconsStyle() != 1 || qnIconsGeneration() != g0 + 1;
    qnIconsSetStyle(1);
    failed += qnIconsGeneration() != g0 + 1;
    qnIconsSetStyle(2);
    failed += qnIconsStyle() != 2 || qnIconsGeneration() != g0 + 2;
    qnIconsSetStyle(-3);
    failed += qnIconsStyle() != 0 || qnIconsGeneration() != g0 + 3;
    // Going back to a style must reuse the recorded shapes; a second recording would add a line to
    // the log.
    qnIconsSetStyle(1);
    const auto lines = log.lines();
    double ms = -1;
    failed += lines.size() != 1 ||
              std::sscanf(lines.empty() ? "" : lines[0].c_str(),
                          "[icons] shapes recorded in %lf ms\n", &ms) != 1 ||
              ms < 0;
    // The second hash differs in the last digit only, so the whole value has to be compared.
    failed += !qnIsIconTexture(0x202ae47d70f6f833ull) || qnIsIconTexture(0x202ae47d70f6f832ull);
    return failed;
}

} // namespace

TEST(HudIcons, StyleSwitchGenerationsAndTheRecordedLine) {
    EXPECT_IN_FRESH_PROCESS(styleSwitchChecks);
}
