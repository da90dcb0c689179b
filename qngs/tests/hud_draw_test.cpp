/*
 * Follows the HUD redraw from its parts to the finished sheet: text masks, the sheet tables, the
 * analysis of a word's outline and fill, the drawing of one word, and then whole sheets through
 * qnDrawHudSheet. A second group covers recolouring from upscaled frames, first by calling
 * recolourHudFromFrames directly and then through mode 2. The inputs are small synthetic pictures
 * whose results can be worked out by hand. Sheet coordinates are multiplied by 4 to reach output
 * pixels. Thread count, mode and pushed frames are process-wide, so tests either put them back or
 * run in a fresh process.
 */
#include "fresh_process.h"
#include "platform/text_mask.h"
#include "qngs/hud.h"

#include <cstring>
#include <string>

using namespace qnhud;

namespace {

// Repeats one value in the three colour bytes; the default alpha 0x80 is the value these tests use
// for opaque. grey(200) is 0x80C8C8C8.
std::uint32_t grey(std::uint32_t v, std::uint32_t alpha = 0x80) {
    return v | v << 8 | v << 16 | alpha << 24;
}

// A sheet-sized picture that starts out fully transparent. fill() treats x1 and y1 as exclusive
// and does not check bounds, so callers must stay inside the sheet.
struct Picture {
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(kSheetTexels, 0);
    void fill(int x0, int y0, int x1, int y1, std::uint32_t w) {
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                words[std::size_t(y) * kSheetWidth + std::size_t(x)] = w;
            }
        }
    }
};

// Takes corner order, x0, y0, x1, y1, while HudSheetItem stores both x values before the y values.
// Swapping the two orders would still compile.
HudSheetItem item(int x0, int y0, int x1, int y1) {
    return {"", std::uint16_t(x0), std::uint16_t(x1), std::uint16_t(y0), std::uint16_t(y1), 0};
}

} // namespace

TEST(HudText, MasksByProperties) {
    const HudTextMask word = renderHudTextMask("Wei", 0);
    ASSERT_GT(word.width, 0);
    ASSERT_GT(word.height, 0);
    EXPECT_LE(word.width, 1024 - 40);
    EXPECT_LE(word.height, 200 - 40);
    ASSERT_EQ(word.coverage.size(), std::size_t(word.width) * std::size_t(word.height));
    // The box is tight: ink on its first and last rows and columns.
    const auto at = [&](int x, int y) { return word.coverage[std::size_t(y) * word.width + x]; };
    // One inked pixel is enough on each side; a side with none would mean that the box has an
    // empty margin.
    bool top = false, bottom = false, left = false, right = false;
    for (int x = 0; x < word.width; ++x) {
        top |= at(x, 0) != 0;
        bottom |= at(x, word.height - 1) != 0;
    }
    for (int y = 0; y < word.height; ++y) {
        left |= at(0, y) != 0;
        right |= at(word.width - 1, y) != 0;
    }
    EXPECT_TRUE(top && bottom && left && right);
    EXPECT_EQ(*std::max_element(word.coverage.begin(), word.coverage.end()), 255);
    // About the character height the sheets ask for (112 pixels).
    EXPECT_GT(word.height, 60);
    EXPECT_LT(word.height, 140);

    const HudTextMask none = renderHudTextMask("", 0);
    EXPECT_EQ(none.width, 0);
    EXPECT_EQ(none.height, 0);
    EXPECT_TRUE(none.coverage.empty());
    // Spaces leave no ink, so the box is empty although the string is not.
    const HudTextMask blank = renderHudTextMask("   ", 1);
    EXPECT_EQ(blank.width, 0);

    // The face follows the style alone.
    const std::string serif = platform::textFaceFile(platform::TextFace::BoldSerif);
    const std::string sans = platform::textFaceFile(platform::TextFace::RegularSans);
    EXPECT_NE(serif.find("Serif-Bold"), std::string::npos) << serif;
    EXPECT_NE(sans.find("Sans-Regular"), std::string::npos) << sans;
    // Same word, other style: a difference in width, height or coverage is enough to show that
    // another face was used.
    const HudTextMask other = renderHudTextMask("Wei", 1);
    EXPECT_TRUE(other.width != word.width || other.height != word.height ||
                other.coverage != word.coverage);
}

TEST(HudText, SheetsAndRecognisedTextures) {
    const auto& sheets = ensureHudSheets();
    ASSERT_EQ(sheets.size(), 3u);
    const std::size_t counts[3] = {16, 36, 36};
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(sheets[s].items.size(), counts[s]);
        EXPECT_EQ(sheets[s].masks.size(), counts[s]);
    }
    // The digits sit in a row from item 5: "0" is item 5 and "9" is item 14.
    for (int d = 0; d < 10; ++d) {
        EXPECT_EQ(std::string(sheets[0].items[5 + d].text), std::to_string(d));
        EXPECT_GT(sheets[0].masks[5 + d].width, 0);
        EXPECT_EQ(sheets[0].items[5 + d].style, 1u);
    }
    // Name sheet A's second line: 9 words between its boundaries.
    const HudSheetItem& first = sheets[1].items[14];
    EXPECT_EQ(first.x0, 0);
    EXPECT_EQ(first.x1, 55);
    EXPECT_EQ(first.y0, 32);
    EXPECT_EQ(first.y1, 68);
    EXPECT_EQ(sheets[1].items[22].x1, 501);
    EXPECT_EQ(sheets[2].items.back().x1, 496);
    // The same address must come back on a second call, so references into the sheets, such as the
    // one above, still refer to the current tables.
    EXPECT_EQ(&ensureHudSheets(), &sheets);

    EXPECT_TRUE(qnIsHudTexture(0x821671af0ccbfc28ull));
    EXPECT_TRUE(qnIsHudTexture(0x0e919288068da0abull));
    EXPECT_TRUE(qnIsHudTexture(0xefdb177d22e397b4ull));
    // Differs from the first accepted hash only in its lowest bit, so the whole value has to
    // match.
    EXPECT_FALSE(qnIsHudTexture(0x821671af0ccbfc29ull));
}

TEST(HudDraw, ChannelMeanRounds) {
    // Each byte is averaged on its own, to the nearest value with halves going up: 0 and 1 give 1,
    // 0, 0 and 1 give 0, and 0 and 255 give 127.5, so 0x80.
    const std::uint32_t a[] = {0x00000000u, 0x01010101u};
    EXPECT_EQ(channelMean(a, 2), 0x01010101u);
    const std::uint32_t b[] = {0, 0, 0x01010101u};
    EXPECT_EQ(channelMean(b, 3), 0u);
    const std::uint32_t c[] = {0xFF00FF00u, 0xFFFF0000u};
    EXPECT_EQ(channelMean(c, 2), 0xFF808000u);
}

TEST(HudDraw, AnalyseFindsOutlineAndFill) {
    struct Case {
        const char* name;
        int bx0, by0, bx1, by1; // the opaque block
        bool ok;
    };
    // Blocks are half-open, so 12, 12, 20, 22 is 8 wide and 10 high. The failing rows drop to 2
    // wide or 5 high, and the last row sits exactly on the limit of 3 by 6.
    const Case cases[] = {
        {"a word", 12, 12, 20, 22, true},
        {"no opaque pixel", 0, 0, 0, 0, false},
        {"edge pixels only", 12, 12, 20, 14, false},
        {"narrower than 3", 12, 12, 14, 22, false},
        {"lower than 6", 12, 12, 20, 17, false},
        {"exactly 3 by 6", 12, 12, 15, 18, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture p;
        p.fill(c.bx0, c.by0, c.bx1, c.by1, grey(200));
        // The inside: a third near the outline, two thirds darker.
        for (int y = c.by0 + 1; y < c.by1 - 1; ++y) {
            // The outer ring stays at 200. In the first case the inside has 48 pixels, 16 at 190
            // and 32 at 20, whose plain mean would be about 77. The expected fill is exactly 20,
            // so pixels close to the outline's colour must not count towards it.
            for (int x = c.bx0 + 1; x < c.bx1 - 1; ++x) {
                p.words[std::size_t(y) * kSheetWidth + std::size_t(x)] =
                    (x + y) % 3 == 0 ? grey(190) : grey(20);
            }
        }
        // The item ends at x = 30. If these pixels were counted, their 255 would pull the outline
        // away from 200, and the case without opaque pixels would find some.
        p.fill(40, 12, 45, 20, grey(255)); // outside the item: ignored
        const HudTextRegion r = analyseHudTextRegion(p.words.data(), item(10, 10, 30, 30));
        EXPECT_EQ(r.ok, c.ok);
        // The empty case has no box to compare. In the others maxY is exclusive, like the block's
        // own lower bound.
        if (c.bx1 > c.bx0) {
            EXPECT_EQ(r.minX, c.bx0);
            EXPECT_EQ(r.maxY, c.by1);
        }
        if (r.ok) {
            EXPECT_EQ(r.outline, grey(200));
            EXPECT_EQ(r.fill, grey(20));
        }
    }
    // Pixels on the item's border count as edge pixels.
    Picture p;
    p.fill(10, 10, 30, 30, grey(100));
    const HudTextRegion whole = analyseHudTextRegion(p.words.data(), item(10, 10, 30, 30));
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.minX, 10);
    EXPECT_EQ(whole.maxX, 30);
}

TEST(HudDraw, TextIsFilledInsideTheMaskAndOutlinedAroundIt) {
    HudTextMask mask;
    mask.width = 10;
    mask.height = 10;
    mask.coverage.assign(100, 255);
    HudTextRegion region;
    region.minX = 12;
    region.minY = 12;
    region.maxX = 20;
    region.maxY = 22;
    // Outline and fill differ in alpha as well as in colour, so the checks below can tell from a
    // single word which of them was written.
    region.outline = 0x80102030u;
    region.fill = 0x70C0B0A0u;
    region.ok = true;
    const HudSheetItem it = item(10, 10, 30, 30);
    std::vector<std::uint32_t> out(kOutPixels, 0x11111111u);
    drawHudText(mask, it, region, 4.0f, out.data());
    const auto px = [&](int x, int y) { return out[std::size_t(y) * kOutWidth + std::size_t(x)]; };
    // The region's box, 12 to 20 by 12 to 22, becomes 48 to 80 by 48 to 88 in the output. (64, 68)
    // is at its centre and (49, 68) one pixel inside its left edge, where the margin keeps the
    // mask away.
    EXPECT_EQ(px(4 * 16, 4 * 17), 0x70C0B0A0u);     // inside the mask
    EXPECT_EQ(px(4 * 12 + 1, 4 * 17), 0x80102030u); // in the outline band
    // Cleared pixels keep the outline's colour and only lose their alpha. The clearing covers the
    // item's whole rectangle, up to its last output pixel (119, 119), which the final check reads.
    EXPECT_EQ(px(4 * 10, 4 * 10), 0x00102030u);     // cleared, outside the box
    EXPECT_EQ(px(4 * 30, 4 * 17), 0x11111111u);     // outside the item
    EXPECT_EQ(px(4 * 29 + 3, 4 * 29 + 3), 0x00102030u);

    // Too small for the margin, or no mask: the base stays.
    for (const auto& [m, r] : {std::pair{mask, HudTextRegion{12, 12, 14, 22, 1, 2, true}},
                               std::pair{HudTextMask{}, region}}) {
        // The first region is 2 sheet pixels wide, so 8 output pixels, and a margin of 4 on both
        // sides leaves nothing for the mask. Nothing may be written then, not even the clearing of
        // the item.
        std::vector<std::uint32_t> base(kOutPixels, 0x11111111u);
        drawHudText(m, it, r, 4.0f, base.data());
        EXPECT_TRUE(std::all_of(base.begin(), base.end(), [](auto w) { return w == 0x11111111u; }));
    }
}

namespace {

// A main sheet whose digit places hold outlined digits-to-be.
struct MainSheet {
    std::vector<std::uint8_t> indices = std::vector<std::uint8_t>(kSheetTexels, 0);
    std::uint32_t palette[16] = {};
    MainSheet() {
        // Slot 0 stays transparent; slots 1 to 15 are opaque greys from 16 to 240.
        for (int k = 1; k < 16; ++k) {
            palette[k] = grey(std::uint32_t(k * 16));
        }
        // A pattern of 7 x 5 blocks over indices 1 to 15. It changes in both directions, so an
        // enlargement that is shifted or swaps its axes cannot pass.
        for (int y = 0; y < kSheetHeight; ++y) {
            for (int x = 0; x < 300; ++x) {
                indices[std::size_t(y) * kSheetWidth + std::size_t(x)] =
                    std::uint8_t(1 + (x / 7 + y / 5) % 15);
            }
        }
        for (int y = 33; y < 49; ++y) {
            for (int x = 369; x < 487; ++x) {
                // Index 3 (grey 48) frames the strip above and below and splits it at the
                // multiples of 12, such as x = 372 and 384. Index 14 (grey 224) fills the rest, so
                // the analysis finds an outline and a fill.
                const bool border = y == 33 || y == 48 || x % 12 == 0;
                indices[std::size_t(y) * kSheetWidth + std::size_t(x)] = border ? 3 : 14;
            }
        }
    }
};

std::vector<std::uint32_t> drawSheet(const MainSheet& s, std::uint64_t hash = kMainHudHash) {
    std::vector<std::uint32_t> out(kOutPixels, 0);
    qnDrawHudSheet(hash, 0, s.indices.data(), s.palette, out.data());
    return out;
}

} // namespace

TEST(HudDraw, SheetBaseIsTheEnlargementAndWordsAreRedrawn) {
    const MainSheet s;
    const auto out = drawSheet(s);
    std::size_t changed = 0;
    for (int y = 0; y < kOutHeight; ++y) {
        for (int x = 0; x < kOutWidth; ++x) {
            // Each sheet pixel becomes a 4 x 4 block: output pixels (4, 0) to (7, 3) all show
            // sheet pixel (1, 0).
            const std::uint32_t base =
                s.palette[s.indices[std::size_t(y / 4) * kSheetWidth + x / 4]];
            const std::uint32_t got = out[std::size_t(y) * kOutWidth + std::size_t(x)];
            const bool inDigits = x >= 4 * 368 && x < 4 * 488 && y >= 4 * 32 && y < 4 * 50;
            if (!inDigits) {
                ASSERT_EQ(got, base) << x << "," << y;
            }
            // Pixels outside the digit area have already been asserted equal, so this counts only
            // changes made by redrawn digits.
            changed += got != base;
        }
    }
    EXPECT_GT(changed, 1000u);

    // Only the low four bits of an index select.
    MainSheet high = s;
    for (auto& i : high.indices) {
        // Index 14 becomes 0xAE, for example. Used unmasked, it would read far past the 16 palette
        // entries.
        i = std::uint8_t(i | 0xA0);
    }
    EXPECT_TRUE(drawSheet(high) == out);
}

TEST(HudDraw, ParallelWordsEqualTheSerialLoop) {
    const MainSheet s;
    // One thread gives the reference result. The words share one output buffer, so a difference
    // with eight threads would show that they affect one another.
    setHudDrawThreads(1);
    const auto serial = drawSheet(s);
    setHudDrawThreads(8);
    const auto parallel = drawSheet(s);
    setHudDrawThreads(0);
    EXPECT_TRUE(serial == parallel);
    // The name sheets have no word texts in the tree: the base stays.
    const auto names = drawSheet(s, kNameSheetAHash);
    for (int y = 0; y < kOutHeight; y += 3) {
        for (int x = 0; x < kOutWidth; x += 3) {
            ASSERT_EQ(names[std::size_t(y) * kOutWidth + std::size_t(x)],
                      s.palette[s.indices[std::size_t(y / 4) * kSheetWidth + x / 4]]);
        }
    }
}

namespace {

// Inputs for one recolouring: the frames, the index sheet and the current palette. Callers set the
// palette after construction; slots they leave alone stay 0 and so transparent.
struct RecolourInput {
    Frames frames;
    std::vector<std::uint8_t> indices = std::vector<std::uint8_t>(kSheetTexels, 0);
    std::uint32_t palette[16] = {};
    std::vector<std::uint32_t> expanded() const {
        std::vector<std::uint32_t> e(kSheetTexels);
        for (std::size_t i = 0; i < kSheetTexels; ++i) {
            e[i] = palette[indices[i] & 15];
        }
        return e;
    }
    // Slot k in column stripes of 64, its reference picture grey refs[k].
    RecolourInput(std::initializer_list<std::uint32_t> refs, std::uint8_t luma) {
        // One brightness everywhere, so every opaque output pixel has to get the same colour, the
        // one the mapping gives for luma.
        frames.upscaledLuma.assign(kOutPixels, luma);
        frames.sourceWords.assign(kSheetTexels, 0);
        const std::vector<std::uint32_t> r(refs);
        for (std::size_t i = 0; i < kSheetTexels; ++i) {
            // The stripes repeat from the left. With five references, columns 0 to 63 use slot 0,
            // columns 256 to 319 use slot 4, and column 320 starts again with slot 0.
            const std::size_t k = (i % kSheetWidth) / 64 % r.size();
            indices[i] = std::uint8_t(k);
            frames.sourceWords[i] = grey(r[k]);
        }
    }
    bool run(std::vector<std::uint32_t>& out) const {
        const auto e = expanded();
        return recolourHudFromFrames(frames, e.data(), indices.data(), palette, out.data());
    }
};

} // namespace

TEST(HudRecolour, CorrelatedPalettesMapLuminanceToColour) {
    struct Case {
        const char* name;
        std::uint8_t luma;
        std::uint32_t expected; // R, G, B of an opaque output pixel
    };
    // Reference greys 50..200, the current palette runs the other way
    // (correlation -1): still qualifies.
    const Case cases[] = {
        {"below the darkest point", 0, 0xC8C8C8u},
        {"at a point", 100, 0x969696u},
        {"between two points", 75, 0xAFAFAFu},
        {"above the brightest point", 255, 0x323232u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecolourInput in({50, 100, 150, 200, 120}, c.luma);
        in.palette[0] = grey(200);
        in.palette[1] = grey(150);
        in.palette[2] = grey(100);
        in.palette[3] = grey(50);
        in.palette[4] = 0x00123456u; // transparent: copied as it is
        std::vector<std::uint32_t> out(kOutPixels, 0);
        ASSERT_TRUE(in.run(out));
        // Output column 100 is sheet column 25, in slot 0. Index 4 * 64 * 4 + 20 = 1044 is sheet
        // column 261, in slot 4.
        EXPECT_EQ(out[100], 0x80000000u | c.expected); // slot 0's stripe
        EXPECT_EQ(out[4 * 64 * 4 + 20], 0x00123456u);  // slot 4's stripe
    }
}

TEST(HudRecolour, WeakCorrespondenceDeclines) {
    std::vector<std::uint32_t> out(kOutPixels, 7);
    // These two points lie on a perfect line, so they are refused for their number alone.
    RecolourInput two({50, 100}, 10);
    two.palette[0] = grey(10);
    two.palette[1] = grey(100);
    EXPECT_FALSE(two.run(out));

    // Every current colour is equal, so there is no variation to correlate with. The next case has
    // the same lack on the reference side.
    RecolourInput flat({50, 100, 150}, 10);
    flat.palette[0] = grey(255);
    flat.palette[1] = grey(255);
    flat.palette[2] = grey(255);
    EXPECT_FALSE(flat.run(out));

    RecolourInput sameReference({90, 90, 90}, 10);
    sameReference.palette[0] = grey(10);
    sameReference.palette[1] = grey(100);
    sameReference.palette[2] = grey(200);
    EXPECT_FALSE(sameReference.run(out));

    // References 50, 100, 150, 200 against 60, 120, 20, 200 correlate at only about 0.53. The
    // trend is there but too weak to take colours from.
    RecolourInput loose({50, 100, 150, 200}, 10);
    loose.palette[0] = grey(60);
    loose.palette[1] = grey(120);
    loose.palette[2] = grey(20);
    loose.palette[3] = grey(200);
    EXPECT_FALSE(loose.run(out));
    // Every refusal above must leave the output untouched, so that a caller can still rely on what
    // the buffer held before.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto w) { return w == 7; }));
}

TEST(HudRecolour, Scale2xRule) {
    // A diagonal: the corners facing it take the neighbours' colour.
    const std::uint32_t a = 1, b = 2;
    const std::uint32_t src[9] = {a, b, b, b, a, b, b, b, a};
    std::vector<std::uint32_t> dst;
    scale2x(src, 3, 3, dst);
    ASSERT_EQ(dst.size(), 36u);
    // The centre pixel E = a with B = D = b (above, left), F = H = b.
    EXPECT_EQ(dst[2 * 6 + 2], a); // top-left: B == D but B == F as well
    // A single row has no diagonal to smooth, so each pixel simply becomes a 2 x 2 block.
    const std::uint32_t line[3] = {a, b, a};
    scale2x(line, 3, 1, dst);
    EXPECT_EQ(dst, (std::vector<std::uint32_t>{a, a, b, b, a, a, a, a, b, b, a, a}));
    // The top-left pixel has b to its right and below it, so its bottom-right child, dst[5], turns
    // into b while its other three children stay a.
    const std::uint32_t corner[4] = {a, b, b, b};
    scale2x(corner, 2, 2, dst);
    // Bottom-right source pixel (b): its top-left child sees B = D = b, so stays b.
    EXPECT_EQ(dst, (std::vector<std::uint32_t>{a, a, b, b, a, b, b, b, b, b, b, b, b, b, b, b}));
}

TEST(HudRecolour, AiModeDrawsTheRecolouredFrames) {
    // The mode and the pushed frames would remain for later tests, and the first draw needs a
    // process where no frames were pushed yet. The lambda returns its failure count, so 0 means
    // success.
    EXPECT_IN_FRESH_PROCESS([] {
        int failed = 0;
        // Brightness 77 lies between the points 50 to 200 and 100 to 150, so every expected pixel
        // is grey 200 - 27 = 173.
        RecolourInput in({50, 100, 150, 200}, 77);
        in.palette[0] = grey(200);
        in.palette[1] = grey(150);
        in.palette[2] = grey(100);
        in.palette[3] = grey(50);
        std::vector<std::uint32_t> expected(kOutPixels), out(kOutPixels);
        FRESH_CHECK(failed, in.run(expected));
        qnHudSetMode(2);
        std::vector<std::uint32_t> drawnNearest(kOutPixels);
        qnDrawHudSheet(kMainHudHash, kReferencePaletteHash, in.indices.data(), in.palette,
                       drawnNearest.data());
        FRESH_CHECK(failed, drawnNearest != expected); // no frames yet: the enlargement
        qnHudPushFrames(in.frames.upscaledLuma.data(), in.frames.sourceWords.data());
        qnDrawHudSheet(kMainHudHash, kReferencePaletteHash, in.indices.data(), in.palette,
                       out.data());
        // The digit places hold opaque pixels of slot stripes; compare outside them.
        for (int y = 0; y < kOutHeight; ++y) {
            for (int x = 0; x < kOutWidth; ++x) {
                // The digit rectangle, sheet columns 368 to 487 and rows 32 to 49, scaled by 4.
                // Digits may be redrawn there over the recoloured base.
                const bool words = y >= 4 * 32 && y < 4 * 50 && x >= 4 * 368 && x < 4 * 488;
                const std::size_t i = std::size_t(y) * kOutWidth + std::size_t(x);
                if (!words && out[i] != expected[i]) {
                    // Reached only for a pixel that differs, and the run stops at the first one,
                    // so a wrong picture gives one report and not one per pixel.
                    FRESH_CHECK(failed, out[i] == expected[i]);
                    return failed;
                }
            }
        }
        return failed;
    });
}
