// The software renderer's front through the GS core: the draw records the
// registers give (rectangles, selector, draw data), the draws it drops, and
// the renderer the GS core makes for type 13 and remakes when the thread
// options change.

#include "temp_folder.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "GSRendererSWShared.h"
#include "raster_scenes.h"
#include "sw_front_fixture.h"

namespace {

using isa_native::GSRendererSW;
using isa_native::ScanlineKey;
using raster_scenes::Stream;
using sw_test::SoftwareGs;

// What a test looks at of one submitted draw.
struct SeenDraw {
    // The field stores the selector as it stood at submission, so a test can check which
    // reductions the renderer made without looking at pixels.
    ScanlineKey key;
    std::int32_t drawRect[4];
    std::int32_t clipRect[4];
    std::int32_t waitMode;
    std::uint32_t alphaRef;
    // Of the alpha reference, the fixed level and its fraction, the observer keeps element 0 of
    // each array.
    std::int32_t fixedLevel;
    // In 65536ths of a level: a LOD of 1.5 is fixedLevel 1 with 0x8000 here.
    std::uint16_t fixedLevelFraction;
    std::uint32_t frameMask;
    OrvexGs::GSPageRange framePages;
    std::vector<isa_native::GSVertexSW> vertices;
    std::int16_t ditherRows[4][2][8];
    // Texture slots filled in a row from slot 0, counted up to 8. A draw with mipmap levels 0 to 3
    // gives 4, an untextured one 0.
    int textures;
};

// Opens a GS for each test and records every draw handed to the observer. A test calls Draw with
// the registers and vertices it wants, then reads `seen`, which holds the draws of the latest call
// in the order they were submitted.
class SoftwareFront : public ::testing::Test {
protected:
    void SetUp() override {
        // With 0 threads there is no worker list: the calling thread draws.
        ASSERT_TRUE(sw.Open(0));
        // The observer is a plain function pointer, so the lambda captures nothing and gets the
        // fixture back through the `self` argument.
        GSRendererSW::SetDrawObserverForTest(
            [](const GSRendererSW::SharedData& d, void* self) {
                // Value-initialised, so `textures` counts up from 0 and the dither rows stay zero
                // for a draw without any.
                SeenDraw s{};
                s.key = d.scanData.key;
                std::memcpy(s.drawRect, d.drawRect, sizeof(s.drawRect));
                std::memcpy(s.clipRect, d.clipRect, sizeof(s.clipRect));
                s.waitMode = d.waitMode;
                s.alphaRef = d.scanData.alphaRef[0];
                s.fixedLevel = d.scanData.fixedLevel[0];
                s.fixedLevelFraction = d.scanData.fixedLevelFraction[0];
                s.frameMask = d.scanData.frameMask;
                s.framePages = d.framePages;
                // Vertices and dither rows are copied out rather than pointed to, so the checks
                // made after Finish do not depend on the draw's own storage.
                s.vertices.assign(d.vertices, d.vertices + d.vertexCount);
                if (d.ditherCopy != nullptr)
                    std::memcpy(s.ditherRows, d.ditherCopy, sizeof(s.ditherRows));
                // The bound is tested before the slot is read, so the count ends at 8 even when no
                // slot is null.
                while (s.textures < 8 && d.textures[s.textures].texture != nullptr)
                    s.textures++;
                static_cast<SoftwareFront*>(self)->seen.push_back(std::move(s));
            },
            this);
    }
    void TearDown() override {
        // The observer holds a pointer to this fixture, so it goes before the GS closes; nothing
        // drawn during Close can then reach it.
        GSRendererSW::SetDrawObserverForTest(nullptr, nullptr);
        sw.Close();
    }

    // The stream after the scenes' default state, drawn to the end.
    void Draw(const std::function<void(Stream&)>& body) {
        // The list starts empty on each call. After a loop over cases it therefore holds the last
        // case's draws only, and some tests go on to check those.
        seen.clear();
        // Reset comes before the new stream, so no register or cached texture of an earlier case
        // carries over into this one.
        sw.Reset();
        Stream s;
        raster_scenes::defaultState(s);
        body(s);
        // The stream is flushed before its bytes are read, and Send counts them in units of 16.
        s.flush();
        sw.Send(s.bytes);
        sw.Finish();
    }

    // One GS per test: gtest builds a new fixture for each, so options a test sets on the renderer
    // do not reach the next one.
    SoftwareGs sw;
    std::vector<SeenDraw> seen;
};

// The three alphas, 0x40, 0x80 and 0xC0, lie on both sides of the 0x80 reference used by the alpha
// test cases, so the vertices do not all pass or all fail together. Depth is the same at all three
// corners.
void Triangle(Stream& s, float x0, float y0, float x1, float y1, float x2, float y2,
              std::uint32_t z = 100) {
    s.rgba(200, 10, 10, 0x40).xyz(x0, y0, z);
    s.rgba(10, 200, 10, 0x80).xyz(x1, y1, z);
    s.rgba(10, 10, 200, 0xC0).xyz(x2, y2, z);
}

// Each primitive class turns coordinates into pixels in its own way. A point rounds to the nearest
// pixel, so (10.6, 3.2) covers only pixel (11, 3). A line rounds outwards: x 2.25 to 9.5 gives 2
// up to 11.
TEST_F(SoftwareFront, DrawRectanglesFollowThePrimitiveClass) {
    struct Case {
        const char* name;
        std::function<void(Stream&)> body;
        // Left, top, right, bottom, with right and bottom one past the last pixel.
        std::int32_t rect[4];
    } cases[] = {
        {"point at (10.6, 3.2)",
         [](Stream& s) { s.prim(0).rgba(1, 2, 3, 4).xyz(10.6f, 3.2f, 0); },
         {11, 3, 12, 4}},
        {"triangle over x 0.5 .. 4.5",
         [](Stream& s) {
             // The left edge 0.5 rounds up to 1 and the right edge 4.5 takes in pixel 4, so x runs
             // from 1 to 5 exclusive. The whole bottom coordinate 6 is still included, which gives
             // 7.
             s.prim(3);
             Triangle(s, 0.5f, 1, 4.5f, 1, 2, 6);
         },
         {1, 1, 5, 7}},
        {"line",
         [](Stream& s) { s.prim(1).rgba(1, 2, 3, 4).xyz(2.25f, 3, 0).xyz(9.5f, 7.75f, 0); },
         {2, 3, 11, 9}},
        {"antialiased line: one pixel more on every side",
         [](Stream& s) {
             // PRIM is written directly here to set bit 7, the antialiasing flag. The same line
             // without it gives {2, 3, 11, 9}.
             s.reg(0x00, 1 | 1u << 7).rgba(1, 2, 3, 4).xyz(2.25f, 3, 0).xyz(9.5f, 7.75f, 0);
         },
         {1, 2, 12, 10}},
        // (The GS state drops primitives wholly outside the scissor.)
        {"sprite across the scissor keeps its whole rectangle",
         [](Stream& s) { s.prim(6).rgba(1, 2, 3, 4).xyz(240, 250, 0).xyz(300, 310, 0); },
         {240, 250, 301, 311}},
    };
    // The page check after the loop reads what the last case left in `seen`, so the sprite across
    // the scissor has to stay last. Clamped to y 250 to 256 it touches one page row; unclamped, to
    // 311, it would touch three.
    for (const Case& c : cases) {
        Draw(c.body);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(std::vector<std::int32_t>(seen[0].drawRect, seen[0].drawRect + 4),
                  std::vector<std::int32_t>(c.rect, c.rect + 4))
            << c.name;
        // The clip rectangle is the scissor of the default state and stays the same however far
        // the primitive reaches.
        EXPECT_EQ(std::vector<std::int32_t>(seen[0].clipRect, seen[0].clipRect + 4),
                  (std::vector<std::int32_t>{0, 0, 256, 256}))
            << c.name;
    }
    // Its pages come from the scissor-clamped rectangle: one row of pages
    // (64 x 32 pixels of a 32-bit frame) at the bottom right.
    EXPECT_EQ(seen[0].framePages.rows, 1);
}

// Draws that cannot change anything never reach the rasterizer and leave the
// page counters alone.
TEST_F(SoftwareFront, DroppedDrawsLeaveNoTrace) {
    struct Case {
        const char* name;
        std::function<void(Stream&)> body;
    } cases[] = {
        {"everything masked",
         [](Stream& s) {
             // Every colour bit is masked and depth writes are off, so the sprite has nothing left
             // to write.
             s.frame(veskar2::gs::PSMCT32, 0xFFFFFFFF).zbuf(veskar2::gs::PSMZ32, true);
         }},
        {"24-bit frame with destination alpha",
         [](Stream& s) { s.frame(veskar2::gs::PSMCT24).test(1u << 14 | raster_scenes::ztest(1)); }},
    };
    for (const Case& c : cases) {
        Draw([&](Stream& s) {
            // The case's registers go in first and the same sprite follows, so the registers alone
            // decide that the draw is dropped.
            c.body(s);
            s.prim(6).rgba(1, 2, 3, 4).xyz(10, 10, 0).xyz(60, 60, 0);
        });
        EXPECT_TRUE(seen.empty()) << c.name;
        // Draw has already waited for the rasterizer, so a count above zero here would be one that
        // was taken for a dropped draw and never given back.
        for (int p = 0; p < isa_native::GSPageTracker::kPages; p++) {
            ASSERT_EQ(sw.renderer->Pages().Writers(p), 0u) << c.name;
            ASSERT_EQ(sw.renderer->Pages().Readers(p), 0u) << c.name;
        }
    }
}

// Each case sets registers for which the selector should come out simpler than the registers read
// literally. The notest pair shows the idea: x 8 to 24 is exactly the groups 8 to 15 and 16 to 23,
// while a start at 9 cuts into the first group and needs a test per pixel.
TEST_F(SoftwareFront, SelectorsReduceToWhatTheDrawNeeds) {
    using veskar2::gs::PSMCT16;
    using veskar2::gs::PSMCT24;
    using veskar2::gs::PSMCT32;
    using veskar2::gs::PSMZ24;
    struct Case {
        const char* name;
        std::function<void(Stream&)> body;
        // Null for a case that is checked after the loop instead.
        std::function<void(const SeenDraw&)> check;
    } cases[] = {
        {"alpha channel masked on a 24-bit frame: written, not read",
         [](Stream& s) {
             // The mask covers just the top byte, which a 24-bit frame does not use. No stored
             // colour bit has to be kept, so the old pixel need not be read.
             s.frame(PSMCT24, 0xFF000000);
             s.prim(6).rgba(1, 2, 3, 4).xyz(10, 10, 0).xyz(60, 60, 0);
         },
         [](const SeenDraw& d) {
             EXPECT_EQ(d.key.fwrite, 1u);
             EXPECT_EQ(d.key.rfb, 0u);
             EXPECT_EQ(d.key.fpsm, 1u);
             EXPECT_EQ(d.frameMask, 0xFF000000u);
         }},
        {"partly masked 32-bit frame reads the frame",
         [](Stream& s) {
             // The mask protects the red byte only, so the old pixel has to be read and merged
             // with the new colour.
             s.frame(PSMCT32, 0x000000FF);
             s.prim(6).rgba(1, 2, 3, 4).xyz(10, 10, 0).xyz(60, 60, 0);
         },
         [](const SeenDraw& d) { EXPECT_EQ(d.key.rfb, 1u); }},
        {"16-bit frame mask in the format's bits",
         [](Stream& s) {
             s.frame(PSMCT16, 0x80F800F8);
             s.prim(6).rgba(1, 2, 3, 4).xyz(10, 10, 0).xyz(60, 60, 0);
         },
         [](const SeenDraw& d) {
             EXPECT_EQ(d.key.fpsm, 2u);
             // The 32-bit mask shrinks to 5:5:5:1: red 0xF8 becomes 0x001F, green 0 stays 0, blue
             // 0xF8 becomes 0x7C00 and alpha 0x80 becomes 0x8000, together 0xFC1F. The upper half
             // is all ones.
             EXPECT_EQ(d.frameMask, 0xFFFF801Fu | 0x7C00u);
         }},
        {"flat MODULATE by 128 becomes DECAL",
         [](Stream& s) {
             s.tex0(raster_scenes::texCT32, 1, PSMCT32, 6, 6, 0, 1);
             s.prim(6, false, true, false, false, true);
             s.rgba(0x80, 0x80, 0x80, 0x80).uv(0, 0).xyz(10, 10, 0).uv(256, 256).xyz(26, 26, 0);
         },
         [](const SeenDraw& d) {
             // MODULATE multiplies texel by colour and divides by 128, so a flat 0x80 returns the
             // texel itself (200 × 128 / 128 = 200), which is what DECAL gives.
             EXPECT_EQ(d.key.tfx, 1u);
             EXPECT_EQ(d.textures, 1);
         }},
        {"LESS with AREF 0x80 is LEQUAL with 0x7F",
         [](Stream& s) {
             s.test(1 | 2u << 1 | 0x80u << 4 | raster_scenes::ztest(1));
             s.prim(3, true);
             Triangle(s, 10, 10, 200, 20, 50, 200);
         },
         [](const SeenDraw& d) {
             // Alpha is a whole number, so below 0x80 and at most 0x7F are the same condition. One
             // comparison then serves both.
             EXPECT_EQ(d.key.atst, 3u);
             EXPECT_EQ(d.alphaRef, 0x7Fu);
         }},
        {"RGB-only failure on a 16-bit frame writes the frame only",
         [](Stream& s) {
             // AFAIL 3 keeps the destination alpha only on a 32-bit frame. On other formats it
             // acts as AFAIL 1, the value the selector is expected to hold.
             s.frame(PSMCT16).test(1 | 4u << 1 | 0x80u << 4 | 3u << 12 | raster_scenes::ztest(1));
             s.prim(3, true);
             Triangle(s, 10, 10, 200, 20, 50, 200);
         },
         [](const SeenDraw& d) { EXPECT_EQ(d.key.afail, 1u); }},
        {"STQ sprite without mipmapping: divided, and half a texel back when bilinear",
         [](Stream& s) {
             s.tex0(raster_scenes::texCT32, 1, PSMCT32, 6, 6, 1).bilinear(true);
             s.prim(6, false, true);
             s.rgba(0x80, 0x80, 0x80, 0x80, 2.0f).st(0.5f, 0.25f).xyz(10, 10, 0);
             s.rgba(0x80, 0x80, 0x80, 0x80, 2.0f).st(1.0f, 1.0f).xyz(40, 40, 0);
         },
         [](const SeenDraw& d) {
             // The draw used ST, yet the selector says fixed coordinates: both vertices have q 2,
             // so the division can be done once per vertex and not per pixel.
             EXPECT_EQ(d.key.fst, 1u);
             EXPECT_EQ(d.key.ltf, 1u);
             ASSERT_EQ(d.vertices.size(), 2u);
             // s / q × 64 texels × 65536, less half a texel.
             EXPECT_FLOAT_EQ(d.vertices[0].tex[0], 0.25f * 64 * 65536 - 32768);
             // t / q is 0.25 / 2 = 0.125, which is texel 8 of 64: 8 × 65536 − 32768 = 491520.
             EXPECT_FLOAT_EQ(d.vertices[0].tex[1], 0.125f * 64 * 65536 - 32768);
         }},
        {"sprite at whole groups of 8 without tests needs no per-pixel test",
         [](Stream& s) { s.prim(6).rgba(1, 2, 3, 4).xyz(8, 10, 0).xyz(24, 20, 0); },
         [](const SeenDraw& d) { EXPECT_EQ(d.key.notest, 1u); }},
        {"sprite starting at x 9 keeps the test",
         [](Stream& s) { s.prim(6).rgba(1, 2, 3, 4).xyz(9, 10, 0).xyz(24, 20, 0); },
         [](const SeenDraw& d) { EXPECT_EQ(d.key.notest, 0u); }},
        {"depth 3e9 overflows, and passes the 24-bit maximum",
         [](Stream& s) {
             s.zbuf(PSMZ24).test(raster_scenes::ztest(2));
             s.prim(3);
             Triangle(s, 10, 10, 200, 20, 50, 200, 3000000000u);
         },
         [](const SeenDraw& d) {
             // 3000000000 is above 2147483647, the largest signed 32-bit value, and above
             // 16777215, the largest 24-bit depth. Hence both the overflow and the clamp flag.
             EXPECT_EQ(d.key.zoverflow, 1u);
             EXPECT_EQ(d.key.zclamp, 1u);
             EXPECT_EQ(d.key.zpsm, 1u);
         }},
        {"dither rows of the draw's DIMX",
         [](Stream& s) {
             s.frame(PSMCT16).reg(0x45, 1).reg(0x44, 0x7316F25Cu | 0x4152ull << 48);
             s.prim(6).rgba(1, 2, 3, 4).xyz(10, 10, 0).xyz(30, 30, 0);
             // DIMX changes between the two sprites, so they must come out as two draws, the first
             // still holding the earlier matrix.
             s.reg(0x44, 0x1234);
             s.prim(6).rgba(1, 2, 3, 4).xyz(40, 10, 0).xyz(60, 30, 0);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        Draw(c.body);
        // Skipping the null check also skips the one-draw rule, since the dither case submits two.
        // It must stay last, because the code after the loop reads its draws.
        if (c.check == nullptr)
            continue;
        ASSERT_EQ(seen.size(), 1u) << c.name;
        SCOPED_TRACE(c.name);
        c.check(seen[0]);
    }
    // The last case: each draw carries the rows of its own DIMX.
    ASSERT_EQ(seen.size(), 2u);
    // The same two values the dither case writes to DIMX, in the same order; a change to one place
    // needs the other changed too.
    const std::uint64_t dimx[2] = {0x7316F25Cu | 0x4152ull << 48, 0x1234};
    for (int i = 0; i < 2; i++) {
        std::int16_t rows[4][2][8];
        // The expected rows come from the renderer's own builder, so this checks which DIMX each
        // draw carries, not how the rows are computed.
        GSRendererSW::BuildDitherRows(rows, dimx[i]);
        EXPECT_EQ(seen[i].key.dthe, 1u);
        EXPECT_EQ(std::memcmp(rows, seen[i].ditherRows, sizeof(rows)), 0) << "draw " << i;
    }
}

TEST_F(SoftwareFront, MipmapLevelsFixedByLcmOrTheDrawsLod) {
    // Set on the renderer itself before the first draw; it has to hold through the Reset that Draw
    // makes for each case.
    sw.renderer->mipmapOption = true;
    struct Case {
        const char* name;
        // LCM is bit 0, MXL starts at bit 2, MMIN at bit 6 and K at bit 32. K has four fraction
        // bits, so 0x18 is 1.5 and 0x40 is 4.
        std::uint64_t tex1;
        std::uint32_t lcm, mmin;
        std::int32_t level;
        std::uint16_t fraction;
    } cases[] = {
        // LCM 1, K 1.5, MXL 3, MMIN 3 (linear between two levels).
        {"fixed LOD between levels", 1 | 3u << 2 | 3u << 6 | std::uint64_t{0x18} << 32, 1, 2, 1,
         0x8000},
        // LCM 0, K 4 at q 1: the draw's smallest LOD 4 passes MXL 3.
        {"LOD past the last level", 3u << 2 | 2u << 6 | std::uint64_t{0x40} << 32, 1, 1, 3, 0},
    };
    for (const Case& c : cases) {
        Draw([&](Stream& s) {
            s.tex0(raster_scenes::texCT32, 1, veskar2::gs::PSMCT32, 6, 6, 1);
            // Levels 1, 2 and 3 lie at 0x1000, 0x1100 and 0x1200, each with a buffer width of 1.
            // Level 0 comes from TEX0.
            s.reg(0x34, 0x1000 | 1ull << 14 | 0x1100ull << 20 | 1ull << 34 | 0x1200ull << 40 |
                            1ull << 54);
            s.reg(0x14, c.tex1);
            s.prim(6, false, true);
            s.rgba(0x80, 0x80, 0x80, 0x80, 1.0f).st(0, 0).xyz(10, 10, 0);
            s.st(1, 1).xyz(74, 74, 0);
        });
        ASSERT_EQ(seen.size(), 1u) << c.name;
        const SeenDraw& d = seen[0];
        // The second case leaves LCM at 0 in the register but still expects 1: with q 1 the LOD is
        // 4 throughout, past MXL 3, so the level is as good as fixed at 3.
        EXPECT_EQ(d.key.lcm, c.lcm) << c.name;
        EXPECT_EQ(d.key.mmin, c.mmin) << c.name;
        EXPECT_EQ(d.fixedLevel, c.level) << c.name;
        EXPECT_EQ(d.fixedLevelFraction, c.fraction) << c.name;
        // Level 0 plus the three levels MXL allows, whichever level the draw settles on.
        EXPECT_EQ(d.textures, 4) << c.name;
    }
}

// The GS core's renderer for type 13, and a new one with a new rasterizer
// when the thread options change.
TEST(SoftwareRendererFactory, ThreadOptionsMakeANewRenderer) {
    // This test has no fixture. The destructor of SoftwareGs closes the GS, also when an ASSERT
    // returns early.
    SoftwareGs sw;
    ASSERT_TRUE(sw.Open(2));
    EXPECT_EQ(OrvexGs::GSCurrentRendererType(), OrvexGs::GSRendererType::SW);
    EXPECT_EQ(sw.renderer->ThreadCount(), 2);
    auto* list = dynamic_cast<isa_native::GSRasterizerList*>(sw.renderer->Rasterizer());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->WorkerCount(), 2);
    // A marker byte in local memory: every renderer made below must still have it, so the contents
    // have to move across with the change.
    sw.Memory()[0x1234] = 0xA5;

    struct Row {
        const char* name;
        std::uint16_t threads, height;
        int workers, bandShift;
    } rows[] = {
        {"more threads", 4, 4, 4, 4},
        {"taller bands", 4, 6, 4, 6},
        {"no threads: the calling thread draws", 0, 6, 0, 6},
    };
    for (const Row& r : rows) {
        // Starts from the options in force, so a row changes only the thread count and band
        // height. The second row keeps 4 threads and thus tests the height alone.
        OrvexGs::GSConfigOptions o = OrvexGs::GSConfig;
        o.swThreads = r.threads;
        o.swThreadsHeight = r.height;
        OrvexGs::GSUpdateConfig(o);
        auto* now = dynamic_cast<GSRendererSW*>(OrvexGs::g_gs_renderer);
        ASSERT_NE(now, nullptr) << r.name;
        // The helper must point at the new renderer before Memory() is used, since Memory() and
        // the later Close go through this pointer.
        sw.renderer = now;
        EXPECT_EQ(now->ThreadCount(), r.threads) << r.name;
        EXPECT_EQ(sw.Memory()[0x1234], 0xA5) << r.name;
        auto* l = dynamic_cast<isa_native::GSRasterizerList*>(now->Rasterizer());
        // Without workers the rasterizer is not a GSRasterizerList and the cast gives null, so the
        // row's band shift is not compared.
        if (r.workers == 0) {
            EXPECT_EQ(l, nullptr) << r.name;
            continue;
        }
        ASSERT_NE(l, nullptr) << r.name;
        EXPECT_EQ(l->WorkerCount(), r.workers) << r.name;
        EXPECT_EQ(l->BandShift(), r.bandShift) << r.name;
    }
}

} // namespace

namespace {

// The second context's FRAME and ZBUF at their reset value (never written,
// or written with it): a draw there still has its buffers.
TEST_F(SoftwareFront, DrawIntoBuffersLeftAtTheirResetValue) {
    // Does the steps of Draw by hand, leaving out defaultState, so that the stream itself writes
    // neither FRAME nor ZBUF.
    seen.clear();
    sw.Reset();
    Stream s;
    // Registers 0x41 and 0x48 are the second context's SCISSOR and TEST.
    s.reg(0x41, gs_manual::scissor(0, 63, 0, 63)).reg(0x48, raster_scenes::ztest(1));
    // Type 6 is a sprite, and bit 9 of PRIM selects the second context.
    s.reg(0x00, 6 | 1u << 9).rgba(1, 2, 3, 4).xyz(0, 0, 0).xyz(16, 16, 0);
    s.flush();
    sw.Send(s.bytes);
    sw.Finish();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key.fpsm, 0u);
}

} // namespace

namespace {

// With the dump switches on, a textured draw leaves its target, depth and
// texture images before and after, and the display read-back its frame.
TEST_F(SoftwareFront, DumpsNameTheDrawAndItsBuffers) {
    const std::string dir = (vxtest::scratchBase() / "sw_front_dumps").string();
    // Files left by an earlier run would satisfy the name search below, so the folder is emptied
    // first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The switches are set before Draw, whose Reset acts on the renderer and leaves GSConfig as it
    // is.
    OrvexGs::GSConfig.swDumpDirectory = dir;
    OrvexGs::GSConfig.dumpGSData = true;
    OrvexGs::GSConfig.dumpRenderTargets = true;
    OrvexGs::GSConfig.dumpDepth = true;
    OrvexGs::GSConfig.dumpTextures = true;
    OrvexGs::GSConfig.dumpFrames = true;
    Draw([](Stream& s) {
        s.reg(0x1C, gs_manual::texclut(4, 0, 0));
        s.tex0(raster_scenes::texT8, 2, veskar2::gs::PSMT8, 4, 4, 1, 1, raster_scenes::clut32, 0,
               0);
        s.prim(6, false, true, false, false, true);
        // UV has four fraction bits, so 256 is texel 16: the 16 × 16 texture maps one texel to
        // each pixel.
        s.uv(0, 0).xyz(0, 0, 0).uv(256, 256).xyz(16, 16, 0);
    });
    // Bit 0 of PMODE turns on circuit 1. DISPFB1 has base 0, the frame just drawn, with its width
    // at bit 9.
    sw.regs.PMODE.u64 = 1;
    sw.regs.SMODE1.u64 = sw_test::kNtscSmode1;
    sw.regs.DISPFB1.u64 = std::uint64_t{raster_scenes::frameWidth} << 9;
    sw.regs.DISPLAY1.u64 = sw_test::kNtscDisplay;
    // Called after the display registers are written, so the circuits are worked out from the new
    // values.
    sw.renderer->ResetDisplayCircuits();
    float scale = 0;
    EXPECT_NE(sw.renderer->DisplayOutput(0, &scale), nullptr);
    // The dump switches go off before the checks. The software type is put back because the GS
    // stays open until TearDown.
    OrvexGs::GSConfig = OrvexGs::GSConfigOptions();
    OrvexGs::GSConfig.renderer = OrvexGs::GSRendererType::SW;

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    for (const char* part :
         {"_rt0_00000_C_32", "_rt1_00000_C_32", "_rz0_00800_Z_32", "_rz1_00800_Z_32",
          "_itexraw_01100_P_8", "_itex0_01100_P_8", "_itexp_011c0_C_32", "_fr0_00000_C_32"}) {
        // The part may stand anywhere in the name, so whatever else the file name holds does not
        // matter here.
        const bool found = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return n.find(part) != std::string::npos;
        });
        EXPECT_TRUE(found) << part;
    }
    std::filesystem::remove_all(dir);
}

} // namespace

namespace {

// A new device (after a loss, or a device setting) gets output textures of
// its own: the old device's are gone with it, not shown again.
TEST_F(SoftwareFront, OutputTexturesAreMadeAgainOnANewDevice) {
    // Covers (0, 0) to (64, 64), so the pixel read at the end, (10, 10), lies well inside.
    Draw([](Stream& s) { s.prim(6).rgba(9, 8, 7, 6).xyz(0, 0, 0).xyz(64, 64, 0); });
    sw.regs.PMODE.u64 = 1;
    sw.regs.SMODE1.u64 = sw_test::kNtscSmode1;
    sw.regs.DISPFB1.u64 = std::uint64_t{raster_scenes::frameWidth} << 9;
    sw.regs.DISPLAY1.u64 = sw_test::kNtscDisplay;
    sw.renderer->ResetDisplayCircuits();
    float scale = 0;
    // Kept only as an address to compare with; it is not dereferenced once the device has been
    // replaced.
    OrvexGs::GSTexture* before = sw.renderer->DisplayOutput(0, &scale);
    ASSERT_NE(before, nullptr);
    ASSERT_TRUE(OrvexGs::GSreopen(true, false, OrvexGs::GSRendererType::SW, std::nullopt));
    // Compared as base pointers: the old texture may be gone.
    for (vxtest::FakeGSTexture* t : vxtest::FakeGSTexture::Live())
        EXPECT_NE(static_cast<OrvexGs::GSTexture*>(t), before);
    // Nothing is drawn after the reopen, so the picture has to come from local memory that
    // survived the change of device.
    auto* after = static_cast<vxtest::FakeGSTexture*>(sw.renderer->DisplayOutput(0, &scale));
    ASSERT_NE(after, nullptr);
    // Red is the lowest byte: rgba(9, 8, 7, 6) reads back as 0x06070809.
    EXPECT_EQ(after->Texel32(10, 10), 0x06070809u);
}

} // namespace
