/*
 * Checks the reference scanline drawer against independent answers: a per-pixel model,
 * hand-computed pixel values, and the solid rectangle fill. The fixture keeps two images of local
 * memory with equal random contents; Run draws a scene into both, one through DrawReference and
 * one through PixelModel, so a byte that differs afterwards marks a disagreement. The random tests
 * let thousands of draws pile up on the same images, while the directed tests call SetUp again to
 * get the starting contents back. The fill tests draw the same rectangle twice from that same
 * start, once row by row and once with FillSolidRect, and compare the whole memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "GSDrawScanline.h"
#include "gs_manual.h"
#include "sw_pixel_model.h"
#include "sw_scalar_setup.h"
#include "sw_test_memory.h"

namespace {

using isa_native::GSDrawScanline;
using isa_native::GSScanlineLocalData;
using isa_native::GSVertexSW;
using isa_native::ScanlineDrawParams;
using isa_native::ScanlineKey;
using sw_test::kBw;
using sw_test::kDepthPsm;
using sw_test::kFbp;
using sw_test::kFramePsm;
using sw_test::kZbp;
using sw_test::Scene;
using sw_test::TextureSet;

// mem points at memory shared between tests, and model is the fixture's own copy. They must be
// equal before the first Run, which is why a reset goes through SetUp and not through either one
// alone.
class ReferenceScanlineTest : public ::testing::Test {
protected:
    // Also called by hand inside tests. The fixed seed makes each call write the same bytes, so a
    // result saved before a second call can be compared with one drawn after it.
    void SetUp() override {
        mem = &SharedLocalMemory();
        std::mt19937 seed(11);
        // The background is noise rather than zeros, so a stray write or a wrongly kept bit has
        // little chance of matching what was already there.
        for (std::uint32_t i = 0; i < OrvexGs::GSLocalMemory::kMemorySize; i += 4) {
            const std::uint32_t v = seed();
            std::memcpy(mem->data() + i, &v, 4);
        }
        // The copy is taken after the fill, so both images start out identical.
        model.assign(mem->data(), mem->data() + OrvexGs::GSLocalMemory::kMemorySize);
    }

    // Draws the scene into both images without comparing them. Blending, depth tests and masks
    // read earlier contents, so leaving out one of the two draws would upset later comparisons as
    // well.
    void Run(const Scene& sc) {
        sw_test::DrawReference(*mem, sc);
        sw_test::PixelModel(model).Draw(sc);
    }

    // Shared body of the two random tests; the flag picks the seed and whether scenes receive a
    // texture.
    void RandomSpans(bool textured);

    OrvexGs::GSLocalMemory* mem = nullptr;
    std::vector<std::uint8_t> model;
};

TEST_F(ReferenceScanlineTest, RandomUntexturedSpansMatchThePixelModel) {
    RandomSpans(false);
}

// Every texture function, palette, filter, wrap and mip mode against the
// per-pixel model.
TEST_F(ReferenceScanlineTest, RandomTexturedSpansMatchThePixelModel) {
    RandomSpans(true);
}

void ReferenceScanlineTest::RandomSpans(bool textured) {
    // Each variant has its own fixed seed, so a failing scene number leads to the same scene on
    // the next run.
    std::mt19937 rng(textured ? 77 : 2024);
    TextureSet texture;
    int drawn = 0;
    for (int i = 0; i < 3000; i++) {
        const Scene sc = sw_test::RandomScene(rng, textured ? &texture : nullptr);
        // An invalid key stops the test here, before the drawer is run with it.
        ASSERT_TRUE(isa_native::ScanlineKeyValid(sc.key)) << std::hex << sc.key.key;
        Run(sc);
        drawn++;
        // Comparing the whole memory is costly, so it happens at scenes 0, 50, 100 and so on, and
        // at the last one, 2999. A mismatch reported at scene 100 may therefore come from any of
        // scenes 51 to 100. With SW_DEBUG set, the comparison follows each scene and the reported
        // one is the one that introduced the difference.
        if (std::getenv("SW_DEBUG") || i % 50 == 0 || i == 2999) {
            if (std::memcmp(model.data(), mem->data(), model.size()) != 0) {
                // Prints just the first differing byte, as later ones often follow from the same
                // cause. The printing comes before the assertion because the assertion leaves the
                // function.
                for (std::size_t b = 0; b < model.size(); b++)
                    if (model[b] != mem->data()[b]) {
                        std::printf("byte %zx model %02x ref %02x\n", b, model[b], mem->data()[b]);
                        break;
                    }
                // The fields are cast to int below because printf cannot check its variable
                // arguments and %d expects exactly that type.
                const ScanlineKey k = sc.key;
                std::printf(
                    "prim %d iip %d fpsm %d zpsm %d atst %d afail %d fge %d abe %d %d%d%d%d pabe "
                    "%d aa1 %d date %d datm %d fwrite %d zw %d ztest %d ztst %d zof %d zcl %d zeq "
                    "%d cclamp %d fba %d dthe %d rfb %d notest %d fm %08x dm %08x tfx %d tcc %d "
                    "fst %d ltf %d tlu %d mmin %d lcm %d tw %d\n",
                    (int)k.prim, (int)k.iip, (int)k.fpsm, (int)k.zpsm, (int)k.atst, (int)k.afail,
                    (int)k.fge, (int)k.abe, (int)k.abea, (int)k.abeb, (int)k.abec, (int)k.abed,
                    (int)k.pabe, (int)k.aa1, (int)k.date, (int)k.datm, (int)k.fwrite, (int)k.zw,
                    (int)k.ztest, (int)k.ztst, (int)k.zoverflow, (int)k.zclamp, (int)k.zequal,
                    (int)k.cclamp, (int)k.fba, (int)k.dthe, (int)k.rfb, (int)k.notest, sc.frameMask,
                    sc.depthMask, (int)k.tfx, (int)k.tcc, (int)k.fst, (int)k.ltf, (int)k.tlu,
                    (int)k.mmin, (int)k.lcm, (int)k.tw);
            }
            // ASSERT rather than EXPECT: once the images differ, later draws would read different
            // backgrounds and report errors that are not their own.
            ASSERT_EQ(std::memcmp(model.data(), mem->data(), model.size()), 0)
                << "scene " << i << " key " << std::hex << sc.key.key << std::dec << " pixels "
                << sc.pixels << " left " << sc.left;
        }
    }
    // Confirms that the loop ran to its end.
    EXPECT_EQ(drawn, 3000);
}

// Which columns of a row a span writes, through the lane masks.
TEST_F(ReferenceScanlineTest, SpanMasksSelectTheColumns) {
    struct Case {
        int pixels, left;
        bool edge;
        std::vector<int> columns;
    };
    // {3, 2} starts in lane 2 and ends inside the first group of eight, while {9, 0} needs a
    // second group for column 8. The edge case asks for 20 pixels from column 3 but expects
    // columns 3 to 7 only: an edge draw covers one group, whatever the pixel count.
    const Case cases[] = {
        {1, 7, false, {7}},
        {3, 2, false, {2, 3, 4}},
        {9, 0, false, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {20, 3, true, {3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        // Each case starts from the original background, otherwise columns written by the case
        // before would already hold the colour and look untouched.
        SetUp();
        Scene sc{};
        sc.key.prim = 2;
        sc.key.tfx = 4;
        sc.key.fwrite = 1;
        sc.key.fpsm = 0;
        sc.key.zpsm = 3;
        sc.key.atst = 1;
        sc.key.edge = c.edge;
        sc.key.aa1 = c.edge;
        // The blend selectors stay 0, which gives (Cs - Cs) * As + Cs, the source colour itself,
        // so blending does not alter what is stored.
        sc.key.abe = c.edge;
        sc.key.rfb = c.edge;
        sc.frameMask = 0;
        sc.depthMask = 0xFFFFFFFFu;
        sc.pixels = c.pixels;
        sc.left = c.left;
        sc.top = 5;
        // Colours carry 7 fraction bits, hence the factor 128. Alpha 0x7F also keeps an edge lane
        // from replacing its alpha with the coverage, which happens at 0x80.
        for (float& ch : sc.span.rgba)
            ch = 0x7F * 128.0f;
        // Taken before Run, because the model is drawn into as well.
        const std::vector<std::uint8_t> before(model);
        Run(sc);
        std::vector<int> written;
        // 24 columns span three groups of eight, so a write that spills past the expected columns
        // is seen too.
        for (int x = 0; x < 24; x++) {
            const auto at = gs_manual::locate(0, kFbp * 32, kBw, static_cast<std::uint32_t>(x), 5);
            if (std::memcmp(mem->data() + at.byte, before.data() + at.byte, 4) != 0)
                written.push_back(x);
        }
        EXPECT_EQ(written, c.columns) << c.pixels << " at " << c.left;
        // The comparison with the model is made for plain spans; for the edge case the list of
        // columns is the check.
        if (!c.edge) {
            EXPECT_EQ(std::memcmp(model.data(), mem->data(), model.size()), 0);
        }
    }
}

// Depth must convert as an unsigned 32-bit number: 4294967295 and 2147483648.7 both lie above the
// signed maximum of 2147483647, and the second also shows that the fraction is dropped, not
// rounded. The values are doubles because a float has 24 significant bits and would turn
// 4294967295 into 4294967296.
TEST_F(ReferenceScanlineTest, UnsignedDepthConversion) {
    for (const auto& [z, want] : {std::pair<double, std::uint32_t>{4294967295.0, 0xFFFFFFFFu},
                                  {2147483648.7, 0x80000000u},
                                  {12.25, 12u}}) {
        Scene sc{};
        sc.key.prim = 2;
        sc.key.tfx = 4;
        sc.key.zpsm = 0;
        // Format 3 together with a full frame mask leaves depth as the only output.
        sc.key.fpsm = 3;
        sc.key.zw = 1;
        sc.key.zoverflow = 1;
        sc.key.atst = 1;
        sc.frameMask = 0xFFFFFFFFu;
        // A set mask bit protects the stored bit, so 0 lets the full 32 bits through.
        sc.depthMask = 0;
        sc.pixels = 1;
        sc.left = 0;
        sc.top = 0;
        sc.span.p.zd = z;
        Run(sc);
        // 0x30 is the 32-bit depth format. Each value goes to the same pixel, so the next one
        // simply overwrites it and no reset is needed.
        const auto at = gs_manual::locate(0x30, kZbp * 32, kBw, 0, 0);
        std::uint32_t got;
        std::memcpy(&got, mem->data() + at.byte, 4);
        EXPECT_EQ(got, want) << z;
    }
}

// The fill writes what the span path writes for the same flat sprite when no
// dithering is asked for.
TEST_F(ReferenceScanlineTest, FillEqualsTheSpanPathForFlatSprites) {
    for (int fpsm = 0; fpsm < 3; fpsm++) {
        for (int zpsm = 0; zpsm < 3; zpsm++) {
            Scene sc{};
            sc.key.prim = 3;
            sc.key.tfx = 4;
            sc.key.fst = 1;
            sc.key.fwrite = 1;
            sc.key.zw = 1;
            sc.key.fpsm = static_cast<std::uint64_t>(fpsm);
            sc.key.zpsm = static_cast<std::uint64_t>(zpsm);
            sc.key.atst = 1;
            // Forcing the alpha bit is tried on the 32-bit frame; the narrower formats instead
            // read the frame back, since their masks keep part of each 32-bit value.
            sc.key.fba = fpsm == 0;
            sc.key.rfb = fpsm != 0;
            // The masks protect the bits a format does not store: the top byte for 24-bit formats
            // and the upper half for 16-bit ones.
            sc.frameMask = fpsm == 1 ? 0xFF000000u : fpsm == 2 ? 0xFFFF0000u : 0;
            sc.depthMask = zpsm == 1 ? 0xFF000000u : zpsm == 2 ? 0xFFFF0000u : 0;
            sc.span.rgba[0] = 0x12 * 128.0f;
            sc.span.rgba[1] = 0x9A * 128.0f;
            sc.span.rgba[2] = 0xF0 * 128.0f;
            sc.span.rgba[3] = 0x33 * 128.0f;
            // Limited to what the depth format can hold: 0x00ABCDEF passes unchanged for zpsm 0
            // and 1 and becomes 0xCDEF for zpsm 2.
            sc.span.texU[3] = 0x00ABCDEFu & (0xFFFFFFFFu >> (8 * zpsm));
            // Left, top, right, bottom, with right and bottom excluded: 42 pixels on each of 17
            // rows. Neither 3 nor 45 is a multiple of 8, so both ends of a row fall inside a
            // group.
            const int rect[4] = {3, 2, 45, 19};
            SetUp();
            for (int y = rect[1]; y < rect[3]; y++) {
                sc.pixels = rect[2] - rect[0];
                sc.left = rect[0];
                sc.top = y;
                Run(sc);
            }
            // The span result has to be copied out here, because the next SetUp overwrites the
            // shared memory.
            const std::vector<std::uint8_t> spans(
                mem->data(), mem->data() + OrvexGs::GSLocalMemory::kMemorySize);
            SetUp();
            // The fill is called directly, so the draw parameters are built by hand from the same
            // scene. They must stay alive until the call returns, as local holds a pointer to
            // them.
            alignas(32) ScanlineDrawParams params;
            params.key = sc.key;
            params.localMem = mem->data();
            // The base is given in blocks of which a page has 32, hence kFbp * 32; the depth
            // address below is formed the same way.
            params.frameAddress =
                OrvexGs::GSPsmTable[kFramePsm[fpsm]].Bind(kFbp * 32, kBw, kFramePsm[fpsm]);
            params.depthAddress =
                OrvexGs::GSPsmTable[kDepthPsm[zpsm]].Bind(kZbp * 32, kBw, kDepthPsm[zpsm]);
            params.frameMask = sc.frameMask;
            params.depthMask = sc.depthMask;
            alignas(32) GSScanlineLocalData local;
            local.draw = &params;
            GSDrawScanline::FillSolidRect(rect, sc.span, local);
            // Covers the whole memory, so a pixel written outside the rectangle fails the test as
            // surely as a wrong one inside it.
            EXPECT_EQ(std::memcmp(spans.data(), mem->data(), spans.size()), 0)
                << "fpsm " << fpsm << " zpsm " << zpsm;
        }
    }
}

// Colours that do not fit an integer (NaN, infinities, huge values from guest
// floats) convert as the conversion instructions do, in the fill as in the
// span path.
TEST_F(ReferenceScanlineTest, FillOfColoursOutOfRangeEqualsTheSpanPath) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Scene sc{};
    sc.key.prim = 3;
    sc.key.tfx = 4;
    sc.key.fst = 1;
    sc.key.fwrite = 1;
    sc.key.fpsm = 0;
    sc.key.zpsm = 3;
    sc.key.atst = 1;
    sc.frameMask = 0;
    sc.depthMask = 0xFFFFFFFFu;
    sc.span.rgba[0] = nan;
    sc.span.rgba[1] = inf;
    sc.span.rgba[2] = -inf;
    // Finite, but above the signed 32-bit maximum of 2147483647, so it takes the out-of-range path
    // like the infinities.
    sc.span.rgba[3] = 3e9f;
    // 16 pixels on 3 rows, starting at column 5, so the rows begin and end inside a group.
    const int rect[4] = {5, 1, 21, 4};
    SetUp();
    for (int y = rect[1]; y < rect[3]; y++) {
        sc.pixels = rect[2] - rect[0];
        sc.left = rect[0];
        sc.top = y;
        Run(sc);
    }
    const std::vector<std::uint8_t> spans(mem->data(),
                                          mem->data() + OrvexGs::GSLocalMemory::kMemorySize);
    SetUp();
    alignas(32) ScanlineDrawParams params;
    // No depth address is set: zpsm 3 and the full depth mask leave depth out of the draw.
    params.key = sc.key;
    params.localMem = mem->data();
    params.frameAddress = OrvexGs::GSPsmTable[0].Bind(kFbp * 32, kBw, 0);
    params.frameMask = 0;
    params.depthMask = 0xFFFFFFFFu;
    alignas(32) GSScanlineLocalData local;
    local.draw = &params;
    GSDrawScanline::FillSolidRect(rect, sc.span, local);
    EXPECT_EQ(std::memcmp(spans.data(), mem->data(), spans.size()), 0);
}

// The span loop's, the texture stage's and the colour stages' edge cases in
// one table: each
// draws one short span and names the stored value of every pixel (bits of
// `keep` keep the background).
struct StageCase {
    // The table fills these members by position, so a new member belongs at the end with a
    // default. value and keep need an entry for each pixel drawn; storedDepth and depthKeep must
    // be as long as depthValue, whose length drives the depth check.
    const char* name;
    void (*make)(Scene& sc, TextureSet& t, ScanlineDrawParams& extra);
    std::vector<std::uint32_t> value;
    std::vector<std::uint32_t> keep;
    // Stored frame pixels before the draw, where the case needs them known.
    std::vector<std::uint32_t> stored = {};
    // The 32-bit depth slots at the pixels' addresses before and after the
    // draw, when the case checks depth.
    std::vector<std::uint32_t> storedDepth = {};
    std::vector<std::uint32_t> depthValue = {};
    std::vector<std::uint32_t> depthKeep = {};
};

// A ramp texture: texel (x, y) of level l is red 16x, green 16y, blue 32l,
// alpha 0x80.
void RampTexture(TextureSet& t, ScanlineKey& k) {
    // Sides are given as powers of two, so 3 means 8 texels. Each level gets a full 8 by 8 array
    // although smaller levels use just its corner. As blue names the level and red and green the
    // position, a stored pixel tells which texel was read.
    t.logW = t.logH = 3;
    k.tw = 0;
    for (int l = 0; l < 7; l++) {
        t.level32[l].assign(64, 0);
        t.level8[l].assign(64, 0);
        for (std::uint32_t y = 0; y < 8; y++)
            for (std::uint32_t x = 0; x < 8; x++)
                t.level32[l][y * 8 + x] = 0x10 * x | (0x10 * y) << 8 |
                                          (0x20u * static_cast<std::uint32_t>(l)) << 16 |
                                          0x80000000u;
    }
    // Clamping is the default on both axes; the repeat case sets wms back to 0.
    t.wms = t.wmt = 1;
}

// The starting point each case alters: one pixel at the origin, no texture, no depth, a test that
// passes, and flat colour 0x80 in the four channels. Drawn unchanged it stores 0x80808080.
Scene StageBase() {
    Scene sc{};
    sc.key.prim = 2;
    sc.key.tfx = 4;
    sc.key.fwrite = 1;
    sc.key.fpsm = 0;
    sc.key.zpsm = 3;
    sc.key.atst = 1;
    sc.frameMask = 0;
    sc.depthMask = 0xFFFFFFFFu;
    sc.pixels = 1;
    for (float& c : sc.span.rgba)
        c = 128.0f * 128.0f;
    return sc;
}

// tfx 1 with tcc 1 stores the texel, alpha included, without mixing in the vertex colour, so
// expected values can be read straight off the ramp. Q is 1, so dividing by it leaves S and T as
// given. The scene keeps a pointer to t, which must outlive the draw.
void Textured(Scene& sc, TextureSet& t, bool fst) {
    RampTexture(t, sc.key);
    sc.key.tfx = 1;
    sc.key.tcc = 1;
    sc.key.fst = fst;
    sc.span.tex[2] = 1.0f;
    sc.tex = &t;
}

const StageCase kStageCases[] = {
    {"ltf with fst samples at the coordinate itself",
     [](Scene& sc, TextureSet& t, ScanlineDrawParams&) {
         Textured(sc, t, true);
         sc.key.ltf = 1;
         // Coordinates have 16 fraction bits, so 0x8000 is half a texel: equal parts of red 0x00
         // and 0x10 give 0x08.
         sc.span.tex[0] = 0x8000;
     },
     {0x80000008u},
     {0}},
    {"ltf with S, T, Q moves half a texel",
     [](Scene& sc, TextureSet& t, ScanlineDrawParams&) {
         Textured(sc, t, false);
         sc.key.ltf = 1;
         // The same coordinate as above, but half a texel is taken off first. That lands exactly
         // on texel 0, whose red is 0.
         sc.span.tex[0] = 0x8000;
     },
     {0x80000000u},
     {0}},
    {"the second tap of the last clamped texel is that texel",
     [](Scene& sc, TextureSet& t, ScanlineDrawParams&) {
         Textured(sc, t, true);
         sc.key.ltf = 1;
         // Halfway between texels 7 and 8; 8 clamps to 7, so both taps have red 0x70 and so has
         // their mean.
         sc.span.tex[0] = 7.5f * 65536.0f;
     },
     {0x80000070u},
     {0}},
    {"repeat of width 8 reads texel 3 at 11",
     [](Scene& sc, TextureSet& t, ScanlineDrawParams&) {
         Textured(sc, t, true);
         t.wms = 0;
         // 11 modulo 8 is 3, and texel 3 has red 0x30.
         sc.span.tex[0] = 11.0f * 65536.0f;
     },
     {0x80000030u},
     {0}},
    {"q of 1 gives the bias as the level of detail",
     [](Scene& sc, TextureSet& t, ScanlineDrawParams&) {
         Textured(sc, t, false);
         sc.key.mmin = 1;
         t.mxl = 3;
         // K counts sixteenths of a level. Coordinate 4 halves to 2 on level 1, giving red 0x20
         // and blue 0x20.
         t.K = 16; // level 1
         sc.span.tex[0] = 4.0f * 65536.0f;
     },
     {0x80200020u},
     {0}},
    {"nearest level at a fraction of one half takes the higher level",
     [](Scene& sc, TextureSet& t, ScanlineDrawParams&) {
         Textured(sc, t, false);
         sc.key.mmin = 1;
         t.mxl = 3;
         // 1.5 rounds up to level 2, where coordinate 4 becomes 1: red 0x10, blue 0x40.
         t.K = 24; // 1.5
         sc.span.tex[0] = 4.0f * 65536.0f;
     },
     {0x80400010u},
     {0}},
    {"a bilinear sprite keeps the vertical weight of its first pixel",
     [](Scene& sc, TextureSet& t, ScanlineDrawParams&) {
         Textured(sc, t, true);
         sc.key.prim = 3;
         sc.key.ltf = 1;
         sc.pixels = 16;
         sc.span.tex[1] = 0x8000;
         // The gradient asks for a whole texel down per pixel, yet the 16 pixels across two groups
         // all expect green 0x08, the half-and-half mix of rows 0 and 1.
         sc.grad.tex[1] = 65536.0f;
     },
     std::vector<std::uint32_t>(16, 0x80000800u), std::vector<std::uint32_t>(16, 0)},
    {"MODULATE by a vertex channel of 128 keeps the texel",
     [](Scene& sc, TextureSet& t, ScanlineDrawParams&) {
         Textured(sc, t, true);
         // The product is shifted right by 7, so 0x30 * 0x80 >> 7 is 0x30 again.
         sc.key.tfx = 0;
         sc.span.tex[0] = 3.0f * 65536.0f;
         sc.span.tex[1] = 2.0f * 65536.0f;
     },
     {0x80002030u},
     {0}},
    {"HIGHLIGHT alpha 200 + 100 is 255",
     [](Scene& sc, TextureSet& t, ScanlineDrawParams&) {
         Textured(sc, t, true);
         sc.key.tfx = 2;
         // The texel's colour is 0, so what remains in the colour channels is the added vertex
         // alpha, 100 or 0x64. Alpha sums to 300 and saturates at 255.
         t.level32[0][0] = 0xC8000000u;
         sc.span.rgba[3] = 100.0f * 128.0f;
     },
     {0xFF646464u},
     {0}},
    {"an edge lane of alpha 0x80 with blending takes the coverage",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.aa1 = sc.key.edge = sc.key.abe = sc.key.rfb = 1;
         sc.span.rgba[3] = 0x80 * 128.0f;
         // The coverage sits 9 bits up in an integer, and its bits are copied into the float slot
         // unconverted; an ordinary assignment would store a different bit pattern.
         const std::uint32_t coverage = 0x40u << 9;
         std::memcpy(&sc.span.pos[0], &coverage, 4);
     },
     {0x40808080u},
     {0}},
    {"an edge lane of alpha 0x7F with blending keeps it",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.aa1 = sc.key.edge = sc.key.abe = sc.key.rfb = 1;
         sc.span.rgba[3] = 0x7F * 128.0f;
         const std::uint32_t coverage = 0x40u << 9;
         std::memcpy(&sc.span.pos[0], &coverage, 4);
     },
     {0x7F808080u},
     {0}},
    {"LEQUAL 0x80 passes 0x80",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.atst = 3;
         sc.key.ftest = 1;
         sc.alphaRef = 0x80;
         sc.span.rgba[3] = 0x80 * 128.0f;
     },
     {0x80808080u},
     {0}},
    {"LEQUAL 0x80 fails 0x81",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.atst = 3;
         sc.key.ftest = 1;
         sc.alphaRef = 0x80;
         sc.span.rgba[3] = 0x81 * 128.0f;
     },
     {0},
     {0xFFFFFFFFu}},
    {"GEQUAL 0x80 fails 0x7F",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.atst = 5;
         sc.key.ftest = 1;
         sc.alphaRef = 0x80;
         sc.span.rgba[3] = 0x7F * 128.0f;
     },
     {0},
     {0xFFFFFFFFu}},
    {"RGB_ONLY writes colour without alpha",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         // atst 0 fails each pixel, and afail 3 then lets colour through while holding back alpha
         // and depth. Depth writing is switched on so that the check after the draw has something
         // to prove.
         sc.key.atst = 0;
         sc.key.afail = 3;
         sc.key.ftest = 1;
         sc.key.rfb = 1;
         sc.key.zpsm = 0;
         sc.key.zw = 1;
         sc.depthMask = 0;
         sc.span.rgba[0] = 0x12 * 128.0f;
     },
     {0x00808012u},
     {0xFF000000u}},
    {"256 after blending wraps to 0 without COLCLAMP",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         // The selectors give (Cs - 0) * FIX / 128 + Cs. With FIX at 0x80 that doubles the colour:
         // red 0x80 becomes 0x100 and keeps its low byte 0, while 0x10 becomes 0x20. Alpha is not
         // blended.
         sc.key.abe = 1;
         sc.key.abea = 0;
         sc.key.abeb = 2;
         sc.key.abec = 2;
         sc.key.abed = 0;
         sc.fix = 0x80;
         sc.span.rgba[1] = sc.span.rgba[2] = 0x10 * 128.0f;
         sc.span.rgba[3] = 0x40 * 128.0f;
     },
     {0x40202000u},
     {0}},
    {"256 after blending is 255 with COLCLAMP",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         // The same sum as in the case above, but 0x100 now saturates to 0xFF.
         sc.key.abe = sc.key.cclamp = 1;
         sc.key.abea = 0;
         sc.key.abeb = 2;
         sc.key.abec = 2;
         sc.key.abed = 0;
         sc.fix = 0x80;
         sc.span.rgba[1] = sc.span.rgba[2] = 0x10 * 128.0f;
         sc.span.rgba[3] = 0x40 * 128.0f;
     },
     {0x402020FFu},
     {0}},
    {"FBA on a 24-bit frame changes nothing",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.fpsm = 1;
         sc.key.fba = 1;
         sc.key.rfb = 1;
         sc.frameMask = 0xFF000000u;
     },
     {0x00808080u},
     {0xFF000000u}},
    {"a 16-bit frame with DATM 0 draws where bit 15 is 0",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.fpsm = 2;
         // Of the stored pixels, 0x0000 and 0x7FFF have bit 15 clear and are drawn. Each 0x80
         // channel shrinks to 0x10 in 5 bits and alpha sets bit 15: 0x8000 + 0x4000 + 0x0200 +
         // 0x0010 = 0xC210.
         sc.key.date = sc.key.ftest = sc.key.rfb = 1;
         sc.frameMask = 0xFFFF0000u;
         sc.pixels = 4;
     },
     {0, 0xC210, 0, 0xC210},
     {0xFFFF, 0, 0xFFFF, 0},
     {0x8000, 0x0000, 0xFFFF, 0x7FFF}},
    {"PABE leaves a source alpha of 0x7F unblended",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         // Were it blended, (Cs - Cd) * 0x40 / 128 + Cd over a stored 0 would give 0x40; the
         // expected 0x80 shows the source passing through.
         sc.key.abe = sc.key.pabe = sc.key.rfb = 1;
         sc.key.abea = 0;
         sc.key.abeb = 1;
         sc.key.abec = 2;
         sc.key.abed = 1;
         sc.fix = 0x40;
         sc.span.rgba[3] = 0x7F * 128.0f;
     },
     {0x7F808080u},
     {0},
     {0}},
    {"a group failing the depth test writes nothing and the next group draws",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.zpsm = 0;
         sc.key.ztest = sc.key.zw = 1;
         // Passes when the new depth is at least the stored one: 1000 fails against 5000 in the
         // first eight pixels and passes against 10 in the next eight. Leaving the loop at the
         // first failed group would lose the second half.
         sc.key.ztst = 2;
         sc.depthMask = 0;
         sc.pixels = 16;
         sc.span.p.zd = 1000.0;
     },
     std::vector<std::uint32_t>(16, 0x80808080u),
     {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
      0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0},
     {},
     {5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 10, 10, 10, 10, 10, 10, 10, 10},
     std::vector<std::uint32_t>(16, 1000),
     {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
      0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"a 24-bit depth write keeps the top byte of its slot",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.zpsm = 1;
         sc.key.ztest = sc.key.zw = 1;
         sc.key.ztst = 2;
         sc.depthMask = 0xFF000000u;
         // The test must look at the low 24 bits alone: 0x123456 passes against 0x000005 but would
         // fail against the full 0xAB000005. The slot ends as 0xAB123456.
         sc.span.p.zd = 0x123456;
     },
     {0x80808080u},
     {0},
     {},
     {0xAB000005u},
     {0x00123456u},
     {0xFF000000u}},
    {"a 16-bit depth write leaves the other pixel of its slot",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.zpsm = 2;
         sc.key.zw = 1;
         sc.depthMask = 0xFFFF0000u;
         // Two 16-bit pixels share the slot, and the drawn one is the low half: 0x22221111 becomes
         // 0x22224321.
         sc.span.p.zd = 0x4321;
     },
     {0x80808080u},
     {0},
     {},
     {0x22221111u},
     {0x00004321u},
     {0xFFFF0000u}},
    {"interpolated colour that steps below zero stays 0",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.iip = 1;
         sc.pixels = 24;
         sc.span.rgba[0] = 1024.0f;
         // Red starts at 8 and falls by 100/128 a pixel: pixel 4 is 624/128, stored as 4, and
         // pixel 11 is -76. From there to pixel 23 the negative values must store 0 and not wrap
         // round to large ones.
         sc.grad.rgba[0] = -100.0f;
     },
     {0x80808008u, 0x80808007u, 0x80808006u, 0x80808005u, 0x80808004u, 0x80808004u,
      0x80808003u, 0x80808002u, 0x80808001u, 0x80808000u, 0x80808000u, 0x80808000u,
      0x80808000u, 0x80808000u, 0x80808000u, 0x80808000u, 0x80808000u, 0x80808000u,
      0x80808000u, 0x80808000u, 0x80808000u, 0x80808000u, 0x80808000u, 0x80808000u},
     std::vector<std::uint32_t>(24, 0)},
    {"PABE blends a source alpha of 0x80",
     [](Scene& sc, TextureSet&, ScanlineDrawParams&) {
         sc.key.abe = sc.key.pabe = sc.key.rfb = 1;
         sc.key.abea = 0;
         sc.key.abeb = 1;
         sc.key.abec = 2;
         sc.key.abed = 1;
         // Half of the source over a stored 0: (0x80 - 0) * 0x40 / 128 + 0 = 0x40. Alpha stays
         // 0x80, which is what turns the blending on.
         sc.fix = 0x40;
     },
     {0x80404040u},
     {0},
     {0}},
};

// Places the known background, draws, then compares the shared memory with the table. The expected
// values alone decide: stored pixels and depths are put into mem but not into the model, so the
// two images are not compared here.
TEST_F(ReferenceScanlineTest, StageEdgeCases) {
    for (const StageCase& c : kStageCases) {
        SetUp();
        Scene sc = StageBase();
        TextureSet t;
        ScanlineDrawParams unused;
        c.make(sc, t, unused);
        ASSERT_TRUE(isa_native::ScanlineKeyValid(sc.key)) << c.name;
        const std::uint8_t psm = kFramePsm[sc.key.fpsm];
        const auto at = [&](int x) {
            return gs_manual::locate(psm, kFbp * 32, kBw, static_cast<std::uint32_t>(x), 0);
        };
        // Writing four bytes to a 16-bit frame would spill into the neighbouring pixel, so two are
        // copied there.
        for (std::size_t i = 0; i < c.stored.size(); i++)
            std::memcpy(mem->data() + at(static_cast<int>(i)).byte, &c.stored[i],
                        sc.key.fpsm == 2 ? 2 : 4);
        // Must come after the stored pixels are placed and before Run, as the kept bits are taken
        // from here.
        std::vector<std::uint32_t> before;
        for (int x = 0; x < sc.pixels; x++)
            before.push_back(gs_manual::readAt(mem->data(), psm, at(x)));
        std::uint32_t depthBefore;
        const auto zat = gs_manual::locate(0x30, kZbp * 32, kBw, 0, 0);
        std::memcpy(&depthBefore, mem->data() + zat.byte, 4);
        const std::uint8_t zpsm = kDepthPsm[sc.key.zpsm];
        // Whole 32-bit slots are handled even for the narrower depth formats, which makes the bits
        // next to the pixel part of the check.
        const std::size_t zbytes = 4;
        const auto zslot = [&](std::size_t x) {
            return mem->data() +
                   gs_manual::locate(zpsm, kZbp * 32, kBw, static_cast<std::uint32_t>(x), 0).byte;
        };
        for (std::size_t i = 0; i < c.storedDepth.size(); i++)
            std::memcpy(zslot(i), &c.storedDepth[i], zbytes);
        Run(sc);
        for (std::size_t i = 0; i < c.depthValue.size(); i++) {
            std::uint32_t got = 0;
            std::memcpy(&got, zslot(i), zbytes);
            // A set bit in depthKeep takes the old bit and a clear one the expected bit; the frame
            // check below merges keep and value in the same way.
            const std::uint32_t want =
                (c.storedDepth[i] & c.depthKeep[i]) | (c.depthValue[i] & ~c.depthKeep[i]);
            EXPECT_EQ(got, want) << c.name << ", depth " << i;
        }
        for (int x = 0; x < sc.pixels; x++) {
            const auto i = static_cast<std::size_t>(x);
            const std::uint32_t want = (before[i] & c.keep[i]) | (c.value[i] & ~c.keep[i]);
            EXPECT_EQ(gs_manual::readAt(mem->data(), psm, at(x)), want)
                << c.name << ", pixel " << x;
        }
        // Applies to the colour-only case, which lists no depths of its own: its slot must still
        // hold what was read before the draw.
        if (sc.key.afail == 3) {
            std::uint32_t depth;
            std::memcpy(&depth, mem->data() + zat.byte, 4);
            EXPECT_EQ(depth, depthBefore) << c.name;
        }
    }
}

} // namespace
