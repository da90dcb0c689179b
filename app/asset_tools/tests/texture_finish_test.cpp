// The steps around the upscale (padding, colour level, back-projection,
// grain test, finishing) and the sharp map and sprite sheet writers, with
// the HUD rebuild's readers taking the files back.

#include "asset_test_support.h"
#include "hd_texture_support.h"
#include "temp_folder.h"

#include "qngs/hud.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace {

namespace fs = std::filesystem;
using veskar2::DiscTexture;
using veskar2::TextureAxis;

// Reference for the blur: it adds the seventeen taps anew for each position, in double, so no
// rounding error carries from one position to the next.
float plainMean17(const std::vector<float>& v, int i, bool wrap) {
    const int n = static_cast<int>(v.size());
    double sum = 0.0;
    for (int p = i - 8; p <= i + 8; ++p) {
        // The modulo is taken twice because C++ gives a negative remainder for negative p. With n
        // = 5 and p = -8, -8 % 5 is -3, adding 5 gives 2, and index 2 is read. It also holds when
        // the window is longer than the line and laps it several times.
        const int q = wrap ? ((p % n) + n) % n : std::clamp(p, 0, n - 1);
        sum += v[static_cast<std::size_t>(q)];
    }
    return static_cast<float>(sum / 17.0);
}

TEST(BoxBlur17, IsThePlainSeventeenTapMeanWrappedAndClamped) {
    std::mt19937 rng(3);
    for (const bool wrap : {false, true}) {
        // Lengths below 17 matter most: there the window runs over both ends at once. At n = 1 all
        // seventeen taps read the same value in both modes.
        for (int n = 1; n <= 40; ++n) {
            std::vector<float> line(static_cast<std::size_t>(n));
            for (float& v : line) {
                // The values run from -255 to 255, the range of a difference between two 8-bit
                // levels. The cast to float comes before the subtraction, since the generator's
                // result is unsigned and would wrap below zero.
                v = static_cast<float>(rng() % 511) - 255.0f;
            }
            // Through a stride of 3, as the colour step calls it.
            std::vector<float> strided(line.size() * 3, 999.0f);
            // The line sits in the middle slot of each group of three and the other slots keep
            // 999. One tap read from a wrong slot would move the mean by tens of levels, far past
            // the tolerance.
            for (std::size_t i = 0; i < line.size(); ++i) {
                strided[i * 3 + 1] = line[i];
            }
            std::vector<float> out(strided.size(), -1.0f);
            veskar2::boxBlur17(&strided[1], n, 3, &out[1], wrap);
            for (int i = 0; i < n; ++i) {
                EXPECT_NEAR(out[static_cast<std::size_t>(i) * 3 + 1], plainMean17(line, i, wrap),
                            1e-3)
                    << "n " << n << " i " << i << (wrap ? " wrapped" : " clamped");
                // The slot just before each output must still hold its fill value, which shows
                // that the blur steps by the stride when it writes too.
                EXPECT_EQ(out[static_cast<std::size_t>(i) * 3], -1.0f);
            }
        }
    }
}

// The standard kernel, a = -0.5.
double catmullRom(double x) {
    const double a = -0.5;
    x = std::fabs(x);
    // The two cubic pieces meet at x = 1: the first gives 1.5 - 2.5 + 1 = 0 and the second -0.5 +
    // 2.5 - 4 + 2 = 0. The second also reaches 0 at x = 2, so the kernel has no jump where it
    // ends.
    if (x <= 1.0) {
        return (a + 2.0) * x * x * x - (a + 3.0) * x * x + 1.0;
    }
    if (x < 2.0) {
        return a * x * x * x - 5.0 * a * x * x + 8.0 * a * x - 4.0 * a;
    }
    return 0.0;
}

TEST(BackProjection, PhaseWeightsAreTheCatmullRomKernel) {
    float weights[4][4];
    veskar2::catmullRomPhaseWeights(weights);
    // These are the centres of the four enlarged pixels inside one source pixel, measured from
    // that pixel's centre: (p + 0.5) / 4 - 0.5, so phase 0 gives -0.375.
    const double positions[4] = {-0.375, -0.125, 0.125, 0.375};
    for (int p = 0; p < 4; ++p) {
        // The first of the four taps depends on the side of the centre. Position -0.375 has floor
        // -1 and uses source pixels -2 to 1; position 0.125 has floor 0 and uses -1 to 2.
        const double first = std::floor(positions[p]) - 1.0;
        double sum = 0.0;
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(weights[p][j], catmullRom(positions[p] - (first + j)), 1e-6)
                << "phase " << p << " tap " << j;
            sum += weights[p][j];
        }
        // Weights that add up to 1 leave a flat area at its own level. Otherwise the interpolation
        // itself would shift the colours.
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
}

// Averages each 4 x 4 block of the enlarged picture and compares it with the source pixel it came
// from. The result is the mean absolute difference per colour channel, in 8-bit levels; alpha is
// left out.
double meanBlockResidual(const DiscTexture& t, const std::vector<std::uint8_t>& big) {
    double total = 0.0;
    const int bw = 4 * t.width;
    for (int sy = 0; sy < t.height; ++sy) {
        for (int sx = 0; sx < t.width; ++sx) {
            for (int c = 0; c < 3; ++c) {
                double sum = 0.0;
                for (int y = 0; y < 4; ++y) {
                    for (int x = 0; x < 4; ++x) {
                        sum +=
                            big[(static_cast<std::size_t>(4 * sy + y) * bw + 4 * sx + x) * 4 + c];
                    }
                }
                total += std::fabs(t.pixels[(static_cast<std::size_t>(sy) * t.width + sx) * 4 + c] -
                                   sum / 16.0);
            }
        }
    }
    return total / (3.0 * t.width * t.height);
}

TEST(BackProjection, EveryPassLowersTheBlockResidual) {
    const DiscTexture t = vxtest::randomTexture(16, 12, 5);
    // A blurred, darker upscale.
    std::vector<std::uint8_t> start(static_cast<std::size_t>(64) * 48 * 4);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int d = -1; d <= 1; ++d) {
                    // Sampling two enlarged pixels to either side mixes in the neighbouring source
                    // column near a block edge: at x = 4 the left sample is (4 - 2) / 4 = 0, the
                    // column before. The clamp holds the samples inside the 16 columns.
                    const int sx = std::clamp((x + 2 * d) / 4, 0, 15);
                    sum += t.pixels[(static_cast<std::size_t>(y / 4) * 16 + sx) * 4 + c];
                }
                // Integer arithmetic from left to right: the mean of the three samples, then three
                // quarters of it. A sum of 600 gives 200 and then 150, so the start is too dark as
                // well as blurred.
                start[(static_cast<std::size_t>(y) * 64 + x) * 4 + c] =
                    static_cast<std::uint8_t>(c == 3 ? 128 : sum / 3 * 3 / 4);
            }
        }
    }
    double last = meanBlockResidual(t, start);
    for (int passes = 1; passes <= 8; ++passes) {
        // Each round begins again from the same start and asks for one more pass, so the residuals
        // compare 1, 2, 3 and so on up to 8 passes in a single call, not passes piled on an
        // earlier result.
        std::vector<std::uint8_t> big = start;
        veskar2::matchColourLevel(t, big, passes);
        const double now = meanBlockResidual(t, big);
        // The comparison is strict, so a pass that changes nothing fails as well as one that
        // overshoots.
        EXPECT_LT(now, last) << "pass " << passes;
        last = now;
    }
    EXPECT_LT(last, 2.0);
}

// Colours that step evenly across the columns and come back round, and rise
// down the rows without coming back.
DiscTexture repeatingAcross() {
    DiscTexture t;
    t.name = "across";
    t.width = 16;
    t.height = 8;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            // The wave climbs from 0 to 8 and falls to 1 at column 15, one step away from column
            // 0. The seam is therefore no larger than the step between neighbouring columns inside
            // the picture.
            const int wave = x < 8 ? x : 16 - x;
            t.pixels.insert(t.pixels.end(), {static_cast<std::uint8_t>(100 + 10 * wave),
                                             static_cast<std::uint8_t>(30 * y),
                                             static_cast<std::uint8_t>(7 * wave), 128});
        }
    }
    return t;
}

TEST(Padding, WrapsWhereTheTextureRepeatsAndNeverForMapsAndSheets) {
    vxtest::TempFolder folder;
    DiscTexture ordinary = repeatingAcross();
    // Columns 0 and 15 differ by one wave step: 10 in red and 7 in blue, with green equal, so the
    // channels add up to 17.
    EXPECT_NEAR(veskar2::edgeDifference(ordinary, TextureAxis::across, 0, 15), 17, 1e-9);
    // Top and bottom rows differ only in green, by 30 * 7 = 210.
    EXPECT_NEAR(veskar2::edgeDifference(ordinary, TextureAxis::down, 0, 7), 210, 1e-9);
    EXPECT_TRUE(veskar2::repeatsAlong(ordinary, TextureAxis::across));
    EXPECT_FALSE(veskar2::repeatsAlong(ordinary, TextureAxis::down));
    DiscTexture map = ordinary;
    // The map and the sheet keep the very pixels that wrap in the ordinary texture. Their indices
    // and palette size alone must turn the wrapping off.
    map.indices.assign(16 * 8, 1);
    map.palette.assign(1024, 0);
    map.paletteSize = 256;
    DiscTexture sheet = ordinary;
    sheet.indices.assign(16 * 8, 1);
    sheet.paletteSize = 16;
    struct Case {
        const DiscTexture* texture;
        bool wrapAcross;
    };
    for (const Case& c : {Case{&ordinary, true}, Case{&map, false}, Case{&sheet, false}}) {
        const fs::path png = folder.path() / "padded.png";
        ASSERT_TRUE(veskar2::writePaddedInput(*c.texture, png));
        const pngtest::Png back = pngtest::readPng(png);
        // Eight pixels of padding on each side: 16 + 16 = 32 across and 8 + 16 = 24 down.
        ASSERT_EQ(back.width, 32);
        ASSERT_EQ(back.height, 24);
        for (int y = -8; y < 16; ++y) {
            for (int x = -8; x < 24; ++x) {
                // Adding 16 once is enough because x never goes below -8: x = -8 reads column 8,
                // and x = 23 reads 39 % 16 = 7.
                const int sx = c.wrapAcross ? (x + 16) % 16 : std::clamp(x, 0, 15);
                // Rows clamp in all three cases, since even the ordinary texture does not repeat
                // downwards.
                const int sy = std::clamp(y, 0, 7);
                const std::uint8_t* p = &c.texture->pixels[(sy * 16 + sx) * 4];
                ASSERT_EQ(back.at(x + 8, y + 8), (pngtest::Pixel{p[0], p[1], p[2]}))
                    << x << "," << y << (c.wrapAcross ? " ordinary" : " map or sheet");
            }
        }
    }
    // With -q, pngcheck prints nothing for a file it accepts, so empty output means a well-formed
    // PNG. The cases share one file name, so this looks at the last one written.
    EXPECT_TRUE(
        pngtest::commandOutput("pngcheck -q " + folder.path().string() + "/padded.png").empty());
}

// The upscaled picture of the padded texture: 4x by nearest neighbour, or
// one flat colour, with its 32-pixel border.
void writeUpscaled(const DiscTexture& t, const fs::path& png, bool flat, int shorter = 0) {
    const int w = 4 * t.width + 64;
    // A non-zero shorter drops rows from the bottom, giving a picture whose height no longer fits
    // the texture.
    const int h = 4 * t.height + 64 - shorter;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Integer division rounds towards zero, so x from 29 to 31 would land on column 0 as
            // if inside the picture; the extra 1 makes them negative. The clamp then fills the
            // border with the nearest edge pixel.
            const int sx = std::clamp((x - 32) / 4 - ((x < 32) ? 1 : 0), 0, t.width - 1);
            const int sy = std::clamp((y - 32) / 4 - ((y < 32) ? 1 : 0), 0, t.height - 1);
            for (int c = 0; c < 3; ++c) {
                rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
                    flat ? 128 : t.pixels[(static_cast<std::size_t>(sy) * t.width + sx) * 4 + c];
            }
        }
    }
    // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void. A
    // failure here is recorded, but the calling test carries on.
    ASSERT_TRUE(veskar2::writePngFile(png, rgb.data(), w, h, veskar2::PngPixels::rgb24));
}

// Neighbouring pixels differ by 190 levels, the strongest pixel-scale grain this pair of greys can
// give, and their mean is 125. The palette size is a parameter because the finishing step treats
// paletted and full colour textures differently.
DiscTexture checkerboard(int paletteSize) {
    DiscTexture t;
    t.name = "checks";
    t.width = 16;
    t.height = 16;
    t.paletteSize = paletteSize;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const std::uint8_t v = ((x + y) & 1) != 0 ? 220 : 30;
            t.pixels.insert(t.pixels.end(), {v, v, v, 128});
        }
    }
    return t;
}

TEST(FinishTexture, GrainLostKeepsTheSourceAndGrainKeptTheUpscale) {
    vxtest::TempFolder folder;
    struct Case {
        const char* name;
        int paletteSize;
        bool flatUpscale;
        // Output size tells which picture was kept: 16 is the source's own width, 64 is the
        // upscale's width once its border is cut off.
        int expectedWidth;
    };
    for (const Case& c :
         {Case{"paletted, grain lost", 16, true, 16}, Case{"paletted, grain kept", 16, false, 64},
          Case{"full colour, always 4x", 0, true, 64}}) {
        SCOPED_TRACE(c.name);
        const DiscTexture t = checkerboard(c.paletteSize);
        const fs::path up = folder.path() / "up.png";
        const fs::path out = folder.path() / "out.png";
        writeUpscaled(t, up, c.flatUpscale);
        ASSERT_TRUE(veskar2::finishTexture(t, up, out));
        const pngtest::Png png = pngtest::readPng(out);
        EXPECT_EQ(png.width, c.expectedWidth);
        EXPECT_EQ(png.height, c.expectedWidth);
        // Alpha 128 everywhere stays 128.
        for (std::size_t i = 3; i < png.rgba.size(); i += 4) {
            ASSERT_EQ(static_cast<unsigned char>(png.rgba[i]), 128u) << i / 4;
        }
        EXPECT_TRUE(pngtest::commandOutput("pngcheck -q " + out.string()).empty());
        // Removing the result means the next case has to produce its own file and cannot pass on
        // one left behind.
        fs::remove(out);
    }
    const DiscTexture t = checkerboard(16);
    // 125 is the mean of 30 and 220: the level is right but the contrast between neighbours is
    // gone, so the verdict rests on the grain and not on a colour shift.
    std::vector<std::uint8_t> smooth(64 * 64 * 4, 125);
    EXPECT_TRUE(veskar2::grainLost(t, smooth));
    std::vector<std::uint8_t> sharp(64 * 64 * 4);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Each source pixel is copied to a 4 x 4 block, so the full contrast of the checks
            // survives at the larger size.
            std::memcpy(&sharp[(y * 64 + x) * 4], &t.pixels[((y / 4) * 16 + x / 4) * 4], 4);
        }
    }
    EXPECT_FALSE(veskar2::grainLost(t, sharp));
}

TEST(FinishTexture, UpscaleMissingTooSmallOrForgedIsNotMade) {
    vxtest::TempFolder folder;
    const DiscTexture t = vxtest::randomTexture(16, 16, 9);
    const fs::path up = folder.path() / "up.png";
    const fs::path out = folder.path() / "out.png";
    // At this point the upscale has not been written, so this is the missing file case. The
    // refusals come before the successful call because the check for an absent output would
    // otherwise find its file.
    EXPECT_FALSE(veskar2::finishTexture(t, up, out));
    // One row short: 127 rows where a 16-pixel texture needs 4 * 16 + 64 = 128.
    writeUpscaled(t, up, false, 1);
    EXPECT_FALSE(veskar2::finishTexture(t, up, out));
    EXPECT_FALSE(fs::exists(out));
    writeUpscaled(t, up, false);
    EXPECT_TRUE(veskar2::finishTexture(t, up, out));
    // A finished run must not leave its temporary name next to the output.
    EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
}

// A header that claims 60000 x 60000 (then the start of the picture data):
// refused from the header, with no room for the picture it claims.
TEST(FinishTexture, ForgedHeaderIsRefusedBeforeAnythingIsDecoded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit gives";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    // Clang reports sanitizers through __has_feature. The test for it is nested, not joined with
    // &&, because a preprocessor that lacks it cannot parse the call even when the first half is
    // false.
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit gives";
#endif
#endif
    vxtest::TempFolder folder;
    const fs::path up = folder.path() / "forged.png";
    static const unsigned char forged[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
        0x48, 0x44, 0x52, 0x00, 0x00, 0xea, 0x60, 0x00, 0x00, 0xea, 0x60, 0x08, 0x02,
        0x00, 0x00, 0x00, 0x0f, 0xb0, 0xe2, 0x15, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44,
        0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x18, 0x05, 0xa3, 0x60, 0x14, 0x0c, 0x77,
        0x00, 0x00, 0x03, 0xe8, 0x00, 0x01, 0xb3, 0xa6, 0xd3, 0x46};
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before it is read.
    std::ofstream(up, std::ios::binary).write(reinterpret_cast<const char*>(forged), sizeof forged);
    const DiscTexture t = vxtest::randomTexture(16, 16, 9);
    // The limit is set inside the child because it applies to a whole process, and a lowered hard
    // limit cannot be raised again without privilege. Set in the test process, it would bind the
    // tests that follow.
    const vxtest::ChildRun run = vxtest::inChild([&] {
        rlimit limit{};
        // 768 shifted left by 20 is 768 MiB of address space. The claimed picture would need 60000
        // * 60000 * 3 bytes, about 10.8 GB, so an attempt to allocate it must fail.
        limit.rlim_cur = limit.rlim_max = rlim_t{768} << 20;
        ::setrlimit(RLIMIT_AS, &limit);
        std::printf("%d\n", veskar2::finishTexture(t, up, folder.path() / "out.png") ? 1 : 0);
    });
    // The exit code separates an orderly refusal from a child that died on a failed allocation;
    // the printed 0 then shows that the call returned false.
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "0\n");
}

// Sprite sheet cells.
struct SheetFixture {
    DiscTexture texture;
    std::vector<std::uint8_t> finished;
    // Everything starts at index 0 and black. The finished picture is four times the size in both
    // directions, hence 16 * w * h pixels of four bytes.
    SheetFixture(int w, int h) {
        texture.width = w;
        texture.height = h;
        texture.paletteSize = 16;
        texture.indices.assign(static_cast<std::size_t>(w) * h, 0);
        texture.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
        finished.assign(static_cast<std::size_t>(16) * w * h * 4, 0);
    }
    // Sets one source pixel's index and colour together. No palette is filled in, so an index has
    // its colour only through these pixels, and the tests give each index the same colour wherever
    // it appears.
    void source(int x, int y, int index, std::array<int, 3> rgb) {
        const std::size_t i = static_cast<std::size_t>(y) * texture.width + x;
        texture.indices[i] = static_cast<std::uint8_t>(index);
        for (int c = 0; c < 3; ++c) {
            texture.pixels[i * 4 + c] = static_cast<std::uint8_t>(rgb[static_cast<std::size_t>(c)]);
        }
    }
    // Takes coordinates in the enlarged picture, not in the source: cell (5, 5) lies over source
    // pixel (1, 1).
    void cellColour(int x, int y, std::array<int, 3> rgb) {
        const std::size_t i = static_cast<std::size_t>(y) * 4 * texture.width + x;
        for (int c = 0; c < 3; ++c) {
            finished[i * 4 + c] = static_cast<std::uint8_t>(rgb[static_cast<std::size_t>(c)]);
        }
    }
    // Writes the sheet, checks its length and magic, and returns what follows the 12 header bytes:
    // two bytes per cell, row by row. It uses EXPECT because the ASSERT macros cannot stand in a
    // function that returns a value.
    std::vector<std::uint8_t> cells(const fs::path& file) {
        EXPECT_TRUE(veskar2::writeSpriteSheet(texture, finished, file));
        const std::string bytes = vxtest::readFile(file);
        EXPECT_EQ(bytes.size(), veskar2::spriteSheetFileSize(texture.width, texture.height));
        EXPECT_EQ(bytes.substr(0, 4), "QNS1");
        return std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end());
    }
};

TEST(SpriteSheet, CellEdgeCases) {
    vxtest::TempFolder folder;
    const fs::path file = folder.path() / "sheet.qns";
    struct Case {
        const char* name;
        std::function<void(SheetFixture&)> setUp;
        int cellX, cellY;
        // The pair byte holds the first index in its low four bits and the second in its high
        // four. The weight is the second index's share, from 0 to 255.
        int pair, weight;
    };
    const Case cases[] = {
        {"own index only",
         [](SheetFixture& f) {
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 3; ++x)
                     f.source(x, y, 3, {50, 60, 70});
             // With a single index around the cell there is no pair to blend, so the own index is
             // stored twice with weight 0, however far its colour is from the wanted one.
             f.cellColour(5, 5, {200, 10, 10});
         },
         5, 5, 0x33, 0},
        {"equal colours: the pair must beat the own colour by more than 8",
         [](SheetFixture& f) {
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 3; ++x)
                     f.source(x, y, 7, {50, 50, 50});
             f.source(0, 0, 2, {50, 50, 50});
             // Own colour 7 is off by 2 * 2 + 2 * 2 = 8, and the pair of 2 and 7 can do no better
             // as both have the same colour. Less the allowance of 8 the own colour scores 0
             // against 8 and wins.
             f.cellColour(5, 5, {52, 52, 50});
         },
         5, 5, 0x77, 0},
        {"a colour between two entries: the lower index first, the weight of the higher",
         [](SheetFixture& f) {
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 3; ++x)
                     f.source(x, y, 9, {100, 100, 100});
             f.source(2, 2, 4, {0, 0, 0});
             // From black to 100 the colour 60 lies at 0.6, and 0.6 * 255 + 0.5 cuts to 153. The
             // pair byte is 4 + 16 * 9 = 0x94, although 9 is the cell's own index.
             f.cellColour(5, 5, {60, 60, 60});
         },
         5, 5, 0x94, 153},
        {"equal errors keep the earlier pair",
         [](SheetFixture& f) {
             // Entries 1 and 2 and entries 1 and 3 reach the colour equally.
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 3; ++x)
                     f.source(x, y, 5, {0, 0, 250});
             f.source(0, 0, 1, {0, 0, 0});
             f.source(1, 0, 2, {100, 0, 0});
             f.source(2, 0, 3, {100, 0, 0});
             // Halfway between black and 100 in red, so both pairs hit the colour exactly with
             // weight 128. Taking the later one would give 0x31.
             f.cellColour(5, 5, {50, 0, 0});
         },
         5, 5, 0x21, 128},
        {"a corner cell sees its corner pixel as neighbours",
         [](SheetFixture& f) {
             for (int y = 0; y < 3; ++y)
                 for (int x = 0; x < 3; ++x)
                     f.source(x, y, 6, {10, 10, 10});
             f.source(0, 0, 8, {200, 200, 200});
             f.source(1, 1, 11, {0, 250, 0});
             // Two columns away: a neighbour only if the edge wrapped.
             f.source(2, 0, 2, {105, 105, 105});
             // Its candidates are 6, 8 and 11. The colour lies midway between 10 and 200, so 6 and
             // 8 reach it at weight 128. Index 2 has exactly this colour, and its pair with 6
             // comes earlier, so it would win the tie if the edge wrapped.
             f.cellColour(0, 0, {105, 105, 105});
         },
         0, 0, 0x86, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SheetFixture f(3, 3);
        c.setUp(f);
        const std::vector<std::uint8_t> cells = f.cells(file);
        // Three source pixels make twelve cells to a row, and each cell takes two bytes.
        const std::size_t at = (static_cast<std::size_t>(c.cellY) * 12 + c.cellX) * 2;
        EXPECT_EQ(cells[at], c.pair);
        EXPECT_EQ(cells[at + 1], c.weight);
    }
}

// Every cell against a search of its own over every pair of candidate
// pixels, own colour first, ties to the earlier pair.
TEST(SpriteSheet, EveryCellIsTheBestPairOfItsNeighbourhood) {
    vxtest::TempFolder folder;
    SheetFixture f(12, 8);
    std::mt19937 rng(11);
    std::array<std::array<int, 3>, 16> colours{};
    for (auto& c : colours) {
        c = {static_cast<int>(rng() % 256), static_cast<int>(rng() % 256),
             static_cast<int>(rng() % 256)};
    }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) {
            // Columns up to 6 draw from indices 0 to 5 and the rest from 8 to 13, so cells beside
            // the boundary see candidates from both groups.
            const int index = static_cast<int>(rng() % 6) + (x > 6 ? 8 : 0);
            f.source(x, y, index, colours[static_cast<std::size_t>(index)]);
        }
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x)
            f.cellColour(x, y,
                         {static_cast<int>(rng() % 256), static_cast<int>(rng() % 256),
                          static_cast<int>(rng() % 256)});
    const std::vector<std::uint8_t> cells = f.cells(folder.path() / "sheet.qns");
    const auto entry = [&](int i) {
        const auto& c = colours[static_cast<std::size_t>(i)];
        return std::array<float, 3>{float(c[0]), float(c[1]), float(c[2])};
    };
    int blends = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 48; ++x) {
            // The set drops repeated indices and yields the rest in rising order. That order
            // decides which pair counts as the earlier one in a tie.
            std::set<int> candidates;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    candidates.insert(f.texture.indices[static_cast<std::size_t>(
                        std::clamp(y / 4 + dy, 0, 7) * 12 + std::clamp(x / 4 + dx, 0, 11))]);
            const std::uint8_t* p = &f.finished[(static_cast<std::size_t>(y) * 48 + x) * 4];
            const float c[3] = {float(p[0]), float(p[1]), float(p[2])};
            const int own = f.texture.indices[static_cast<std::size_t>(y / 4 * 12 + x / 4)];
            struct Choice {
                float error;
                int a, b;
                float t;
            };
            std::vector<Choice> choices;
            {
                const auto e = entry(own);
                float d2 = 0;
                for (int k = 0; k < 3; ++k)
                    d2 += (c[k] - e[k]) * (c[k] - e[k]);
                // The own colour goes in first with 8 taken off its error, so a pair replaces it
                // only by being better by more than 8.
                choices.push_back({d2 - 8.0f, own, own, 0.0f});
            }
            for (int j : candidates)
                for (int k : candidates) {
                    // Skipping j >= k visits each pair once, lower index first, which matches the
                    // order of the two halves of the pair byte.
                    if (j >= k)
                        continue;
                    const auto ej = entry(j);
                    const auto ek = entry(k);
                    float d[3], dd = 0, dot = 0;
                    for (int q = 0; q < 3; ++q) {
                        d[q] = ek[q] - ej[q];
                        dd += d[q] * d[q];
                    }
                    for (int q = 0; q < 3; ++q)
                        dot += (c[q] - ej[q]) * d[q];
                    // This projects the wanted colour onto the line between the two entries.
                    // Entries of equal colour give dd = 0, where dividing would be undefined, so t
                    // is 0; the clamp keeps the blend between the two ends.
                    const float t = dd > 0 ? std::clamp(dot / dd, 0.0f, 1.0f) : 0.0f;
                    float error = 0;
                    for (int q = 0; q < 3; ++q) {
                        const float off = c[q] - (ej[q] + t * d[q]);
                        error += off * off;
                    }
                    choices.push_back({error, j, k, t});
                }
            // The first of the smallest: std::min_element keeps the first.
            const Choice best = *std::min_element(
                choices.begin(), choices.end(),
                [](const Choice& l, const Choice& r) { return l.error < r.error; });
            const std::size_t at = (static_cast<std::size_t>(y) * 48 + x) * 2;
            ASSERT_EQ(cells[at], best.a + 16 * best.b) << x << "," << y;
            // Adding 0.5 before the cut rounds to nearest, and t = 1 gives 255.5, which still fits
            // the byte as 255.
            ASSERT_EQ(cells[at + 1], static_cast<int>(best.t * 255.0f + 0.5f)) << x << "," << y;
            blends += best.a != best.b;
        }
    }
    // Guards the test itself: if nearly all of the 1536 cells chose their own colour, the pair
    // search would hardly be exercised.
    EXPECT_GT(blends, 100);
}

TEST(SharpMap, TwoTimesPixelsRoundHalfUp) {
    vxtest::TempFolder folder;
    DiscTexture t = vxtest::randomTexture(640, 512, 4, 256);
    t.indices.assign(640 * 512, 0);
    for (std::size_t i = 0; i < t.indices.size(); ++i) {
        // The cast keeps the low byte, and as 7 is odd, 256 successive pixels take all 256
        // indices.
        t.indices[i] = static_cast<std::uint8_t>(i * 7);
    }
    t.palette.resize(1024);
    for (std::size_t i = 0; i < 1024; ++i) {
        t.palette[i] = static_cast<std::uint8_t>(i * 13);
    }
    std::vector<std::uint8_t> finished(static_cast<std::size_t>(2560) * 2048 * 4, 2);
    // Pixel (0, 0) of the 2x picture: 1, 2, 2, 2 in every channel.
    finished[0] = finished[1] = finished[2] = finished[3] = 1;
    // This is the blue byte of pixel (1, 1) in the enlarged picture, the last of the four that
    // shrink into the first sharp pixel.
    finished[(2560 + 1) * 4 + 2] = 9;
    const fs::path file = folder.path() / "a-b.qnm";
    ASSERT_TRUE(veskar2::writeSharpMap(t, finished, file));
    const std::string bytes = vxtest::readFile(file);
    // 1036 bytes of header and palette, 640 * 512 indices, and 1280 * 1024 sharp pixels of four
    // bytes: 1036 + 327680 + 5242880.
    ASSERT_EQ(bytes.size(), 5571596u);
    ASSERT_EQ(veskar2::sharpMapFileSize(640, 512), 5571596u);
    const std::size_t sharp = 1036 + 640 * 512;
    // Red sums to 1 + 2 + 2 + 2 = 7. Adding 2 before the shift turns 1.75 into 2, where a bare
    // shift would give 1.
    EXPECT_EQ(int(bytes[sharp]), (7 + 2) >> 2);
    EXPECT_EQ(int(bytes[sharp + 1]), 2);
    // Blue sums to 14, exactly 3.5 per pixel, and 16 >> 2 = 4 shows that a half goes up.
    EXPECT_EQ(int(bytes[sharp + 2]), (1 + 2 + 2 + 9 + 2) >> 2);
    EXPECT_TRUE(veskar2::hudFileValid(t, file));

    const std::optional<qnhud::SharpMap> back = qnhud::readSharpMap(file);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width, 640u);
    EXPECT_EQ(back->height, 512u);
    EXPECT_EQ(back->indices, t.indices);
    ASSERT_EQ(back->palette.size(), 256u);
    EXPECT_EQ(std::memcmp(back->palette.data(), t.palette.data(), 1024), 0);
}

TEST(SpriteSheet, FullSheetFileIsReadBack) {
    vxtest::TempFolder folder;
    SheetFixture f(512, 128);
    std::mt19937 rng(2);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 512; ++x) {
            const int i = static_cast<int>(rng() % 16);
            // The sixteen colours are all different: red rises in steps of 16 up to 240 while
            // green falls from 255 to 15.
            f.source(x, y, i, {i * 16, 255 - i * 16, i * 5});
        }
    for (std::uint8_t& b : f.finished) {
        b = static_cast<std::uint8_t>(rng());
    }
    const fs::path file = folder.path() / "0123456789abcdef.qns";
    const std::vector<std::uint8_t> cells = f.cells(file);
    // 2048 * 512 cells of two bytes are 2097152, plus the 12 header bytes.
    EXPECT_EQ(vxtest::readFile(file).size(), 2097164u);
    EXPECT_TRUE(veskar2::hudFileValid(f.texture, file));
    const std::optional<qnhud::SpriteSheet> back = qnhud::readSpriteSheet(file);
    ASSERT_TRUE(back.has_value());
    // The reader takes the hash from the sixteen hexadecimal digits of the file name, so the name
    // is part of what is read back.
    EXPECT_EQ(back->hash, 0x0123456789abcdefull);
    EXPECT_EQ(back->codes, cells);
}

TEST(HudFiles, MadeOnlyWithTheirExactSizeMagicAndDimensions) {
    vxtest::TempFolder folder;
    DiscTexture map = vxtest::randomTexture(640, 512, 1, 256);
    map.indices.assign(640 * 512, 0);
    map.palette.assign(1024, 0);
    const fs::path file = folder.path() / "m.qnm";
    ASSERT_TRUE(veskar2::writeSharpMap(map, std::vector<std::uint8_t>(2560 * 2048 * 4, 0), file));
    EXPECT_TRUE(veskar2::hudFileValid(map, file));
    const std::string good = vxtest::readFile(file);
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string magic = good;
    magic[3] = '2';
    std::string size = good;
    // This changes the byte right after the four-byte magic and leaves the length alone, so
    // neither the size nor the magic can be what gives the file away.
    size[4] = 0x81;
    // Each bad file but the empty one differs from the good copy in a single respect, so a check
    // that stopped working would show up under its own name.
    const Case cases[] = {{"one byte short", good.substr(0, good.size() - 1)},
                          {"another magic", magic},
                          {"another width", size},
                          {"empty", ""}};
    for (const Case& c : cases) {
        vxtest::writeFile(file, c.bytes);
        EXPECT_FALSE(veskar2::hudFileValid(map, file)) << c.name;
    }
    fs::remove(file);
    EXPECT_FALSE(veskar2::hudFileValid(map, file));
}

} // namespace
