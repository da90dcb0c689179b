// The hardware draw's pipeline key hash and the sequence every device runs,
// through the CPU device's call log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_gs_device.h"
#include "orvex/GS/GSHardwareDraw.h"

namespace {

using namespace OrvexGs;
using F = PixelField;
using vxtest::FakeGSDevice;

// ---- The hash, against FNV-1a and the combine step written from the rules ----

std::uint64_t refFnv(const std::string& bytes) {
    // The byte is folded in before the multiplication, which is what makes this FNV-1a and not
    // FNV-1. The product wraps modulo 2^64, and the loop variable is unsigned so that bytes above
    // 127 are not sign-extended.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::uint64_t refHash(const TfxPipelineKey& k) {
    // Reads the key by byte offset, so moving a member of TfxPipelineKey means changing the
    // offsets below. They cover bytes 0 to 26.
    const auto* b = reinterpret_cast<const char*>(&k);
    // vs, ps[8..16), ps[0..8), depth, colormask, blend, target bits.
    const std::string parts[] = {
        std::string(b + 24, 1), std::string(b + 8, 8),  std::string(b, 8),
        std::string(b + 25, 1), std::string(b + 26, 1), std::string(b + 20, 4),
        std::string(b + 16, 4),
    };
    // The seed carries over from part to part, so the order of the list matters. For the first
    // part the shifts add nothing and the seed becomes that part's hash plus 0x9e3779b9.
    std::uint64_t seed = 0;
    for (const std::string& p : parts)
        seed ^= refFnv(p) + 0x9e3779b9ull + (seed << 6) + (seed >> 2);
    return seed;
}

// Pins the reference function to known results first, so that a mismatch in the next test points
// at the key hash or the combine step.
TEST(OrvexVkDrawKey, Fnv1aPublishedVectors) {
    EXPECT_EQ(refFnv(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(refFnv("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(refFnv("foobar"), 0x85944171f73967e8ull);
}

TEST(OrvexVkDrawKey, HashMatchesTheModelAcrossFields) {
    // Starts with a default key. The changes to k below pile up, so each key differs from its
    // neighbour in one member only.
    std::vector<TfxPipelineKey> keys(1);
    TfxPipelineKey k;
    k.ps.Set(F::TFX, 3);
    keys.push_back(k);
    // The third word lies in bytes 8 to 15 of the selector, which are hashed as a part of their
    // own ahead of bytes 0 to 7.
    k.ps.words[2] = 0x80000001u;
    keys.push_back(k);
    k.ps.words[3] = 2;
    keys.push_back(k);
    k.target_bits = 0x2E;
    keys.push_back(k);
    k.blend.bytes[0] = 0x05;
    k.blend.bytes[1] = 0x9E;
    keys.push_back(k);
    k.vs = 0x37;
    keys.push_back(k);
    k.depth = 0x1D;
    keys.push_back(k);
    k.colormask = 0xF;
    keys.push_back(k);
    TfxPipelineKeyHash hash;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hash(keys[i]), refHash(keys[i]));
        if (i) {
            // Neighbouring keys must hash apart; a member left out of both the hash and the model
            // would still be caught here.
            EXPECT_NE(hash(keys[i]), hash(keys[i - 1]));
        }
    }
}

TEST(OrvexVkDrawKey, ComparedOverAllBytes) {
    TfxPipelineKey a, b;
    EXPECT_TRUE(a == b);
    // Equality looks at the whole key, so two keys that differ only in an unread bit count as
    // different.
    b.ps.words[3] = 1u << 20; // a bit no definition reads
    EXPECT_FALSE(a == b);
    b = a;
    b.colormask = 1;
    EXPECT_FALSE(a == b);
}

// ---- The rules ----

struct ReadCase {
    // One selector field set to one value, with the reads expected from it. The name only labels
    // failures.
    const char* name;
    F field;
    unsigned value;
    bool colour, depth;
};

// Each case sets a single field and passes no texture hazard, so the result depends on that field
// alone. Several fields read for some values only: DATE reads colour at 5 and 6, but not at 1 or
// 3.
TEST(OrvexVkDrawRules, FeedbackReadsPerSelectorField) {
    const ReadCase cases[] = {
        {"tex_is_fb", F::TEX_IS_FB, 1, true, false},
        {"fbmask", F::FBMASK, 1, true, false},
        {"date prim init", F::DATE, 1, false, false},
        {"date prim main", F::DATE, 3, false, false},
        {"date barrier 0", F::DATE, 5, true, false},
        {"date barrier 1", F::DATE, 6, true, false},
        {"afail fb_only", F::AFAIL, 1, false, true},
        {"afail zb_only", F::AFAIL, 2, true, false},
        {"afail rgb_only", F::AFAIL, 3, true, false},
        {"afail rgb_only_dsb", F::AFAIL, 4, false, false},
        {"afail rgb_only_sw_z", F::AFAIL, 5, true, true},
        {"ztst never", F::ZTST, 0, false, false},
        {"ztst always", F::ZTST, 1, false, false},
        {"ztst gequal", F::ZTST, 2, false, true},
        {"ztst greater", F::ZTST, 3, false, true},
        {"aa1 triangle", F::AA1, 2, false, false},
        {"aa1 triangle sw z", F::AA1, 3, false, true},
        {"blend a cd", F::BLEND_A, 1, true, false},
        {"blend b cd", F::BLEND_B, 1, true, false},
        {"blend d cd", F::BLEND_D, 1, true, false},
        {"blend a zero", F::BLEND_A, 2, false, false},
        {"blend c ad alone", F::BLEND_C, 1, false, false},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new key for each case keeps earlier fields from adding reads of their own.
        PixelPermutationKey ps;
        ps.Set(c.field, c.value);
        EXPECT_EQ(HardwareNeedsColourRead(ps, GSTexHazardNone), c.colour);
        EXPECT_EQ(HardwareNeedsDepthRead(ps, GSTexHazardNone, true), c.depth);
    }
    PixelPermutationKey ps;
    // The selector is empty here, so the hazard alone forces the read. For depth it counts only
    // while the last argument is true.
    EXPECT_TRUE(HardwareNeedsColourRead(ps, GSTexHazardRT));
    EXPECT_TRUE(HardwareNeedsDepthRead(ps, GSTexHazardDepth, true));
    EXPECT_FALSE(HardwareNeedsDepthRead(ps, GSTexHazardDepth, false));
    // C = Ad reads the target once A, B or D is not Cs; with the alpha
    // masked it reads it alone.
    ps.Set(F::BLEND_C, 1);
    // BLEND_C = 1 alone was expected to read nothing in the table above; setting B to 2 is what
    // brings the destination alpha into the result.
    ps.Set(F::BLEND_B, 2);
    EXPECT_TRUE(HardwareNeedsColourRead(ps, GSTexHazardNone));
    PixelPermutationKey masked;
    masked.Set(F::BLEND_C, 1);
    masked.Set(F::A_MASKED, 1);
    EXPECT_TRUE(HardwareNeedsColourRead(masked, GSTexHazardNone));
}

// The expected counts fit a comparison of the union's area with the sum of both areas. In the
// first case the union is 40 * 40 = 1600 against 2 * 1024 = 2048, so one copy does. In the second
// it is 48 * 48 = 2304, so two copies are made although the areas overlap. An empty sample area is
// ignored and does not stretch the union to the origin.
TEST(OrvexVkDrawRules, CopyAreaIsTheUnionOrTwoCopiesWhenFarApart) {
    struct Case {
        GSVector4i sample, draw;
        int n;
        GSVector4i a, b;
    } cases[] = {
        {{0, 0, 32, 32}, {8, 8, 40, 40}, 1, {0, 0, 40, 40}, {}},
        {{0, 0, 32, 32}, {16, 16, 48, 48}, 2, {0, 0, 32, 32}, {16, 16, 48, 48}},
        {{0, 0, 8, 8}, {100, 100, 108, 108}, 2, {0, 0, 8, 8}, {100, 100, 108, 108}},
        {{}, {4, 4, 8, 8}, 1, {4, 4, 8, 8}, {}},
        {{0, 0, 64, 64}, {0, 0, 64, 64}, 1, {0, 0, 64, 64}, {}},
    };
    for (const Case& c : cases) {
        GSVector4i out[2];
        ASSERT_EQ(HardwareFeedbackCopyAreas(c.sample, c.draw, out), c.n);
        EXPECT_EQ(out[0], c.a);
        // The second rectangle is compared only when two copies are reported.
        if (c.n == 2) {
            EXPECT_EQ(out[1], c.b);
        }
    }
}

// ---- The sequence, through the CPU device ----

class OrvexVkDrawSequence : public ::testing::Test {
protected:
    // Sets up a draw that needs no feedback, which each test then alters. The 24 indices at 3 per
    // primitive make 8 primitives, the number the batch tests split up.
    void SetUp() override {
        dev.runHardwareSequence = true;
        rt = dev.CreateRenderTarget(64, 64, GSTexture::Format::Rgba8, false, false);
        ds = dev.CreateDepthStencil(64, 64, false, false);
        rt->SetState(GSTexture::State::Written);
        // Runs ahead of the assignments so that the fields it resets do not wipe them.
        GSHardwareDrawSetupClearDrawFields(s);
        s.color_target = rt;
        s.depth_target = ds;
        s.vertex_count = 24;
        s.index_count = 24;
        s.primitive_index_count = 3;
        s.topology = 2;
        s.drawarea = {8, 8, 40, 40};
        s.samplearea = {8, 8, 40, 40};
        s.colormask = 0xF;
    }
    void TearDown() override {
        // A test may end with a colclip target still held by the device; it has to go back to the
        // pool along with the other two.
        if (dev.keptColclip)
            dev.ReturnToPool(dev.keptColclip);
        dev.ReturnToPool(rt);
        dev.ReturnToPool(ds);
    }

    // Executes the current setup and returns its log. The setup and any kept colclip target live
    // on between calls, and the draw may write to the setup, so a second run in one test starts
    // from what the first left behind.
    std::vector<std::string> run() {
        dev.calls.clear();
        dev.ExecuteHardwareDraw(s);
        std::vector<std::string> hw;
        // Searching backwards from position 0 can match only at the start, so this keeps the
        // entries with the prefix and then strips it.
        for (const std::string& c : dev.calls)
            if (c.rfind("HW ", 0) == 0)
                hw.push_back(c.substr(3));
        return hw;
    }

    FakeGSDevice dev;
    GSTexture* rt = nullptr;
    GSTexture* ds = nullptr;
    GSHardwareDrawSetup s{};
    // Members of the fixture because the setup stores only pointers to these lists, which must
    // stay valid for each run.
    std::vector<std::uint64_t> counts;
    std::vector<GSVector4i> rects;
};

using Log = std::vector<std::string>;

TEST_F(OrvexVkDrawSequence, PlainDrawUploadsSelectsAndDraws) {
    // An upload logs its vertex and index counts. A draw logs its first index, its index count and
    // the vertex offset.
    EXPECT_EQ(run(), (Log{"Upload 24 24", "State Main date=0 colclip=0 mask=f", "Draw 0 24 +0"}));
}

TEST_F(OrvexVkDrawSequence, ColclipModes) {
    s.ps.Set(F::COLCLIP_HW, 1);
    // Convert-only fills the whole 64 by 64 target and not just the draw area, since later draws
    // may touch other parts before the resolve.
    s.colclip_mode = GSColclipConvertOnly;
    EXPECT_EQ(run(), (Log{"CreateColclip", "FillColclip 0,0,64,64", "Upload 24 24",
                          "State Main date=0 colclip=1 mask=f", "Draw 0 24 +0"}));
    ASSERT_NE(dev.keptColclip, nullptr);

    // A kept target is drawn into again; the resolve covers every draw area.
    s.ps = {};
    s.colclip_mode = GSColclipResolveOnly;
    // The resolve rectangle is the union of both draws: {8, 8, 40, 40} and {32, 32, 60, 50} give
    // 8,8,60,50. The kept target is used although COLCLIP_HW is now clear.
    s.drawarea = {32, 32, 60, 50};
    EXPECT_EQ(run(), (Log{"Upload 24 24", "State Main date=0 colclip=1 mask=f", "Draw 0 24 +0",
                          "ResolveColclip 8,8,60,50"}));
    EXPECT_EQ(dev.keptColclip, nullptr);

    s.ps.Set(F::COLCLIP_HW, 1);
    // Converting and resolving within one draw needs only that draw's own area filled.
    s.colclip_mode = GSColclipConvertAndResolve;
    s.drawarea = {8, 8, 40, 40};
    EXPECT_EQ(run(), (Log{"CreateColclip", "FillColclip 8,8,40,40", "Upload 24 24",
                          "State Main date=0 colclip=1 mask=f", "Draw 0 24 +0",
                          "ResolveColclip 8,8,40,40"}));

    // This run is not checked; it only leaves a colclip target behind for the early resolve below.
    s.colclip_mode = GSColclipNoModify;
    run();
    ASSERT_NE(dev.keptColclip, nullptr);
    s.ps = {};
    // The kept target is resolved before anything else, so the draw itself goes to the ordinary
    // target (colclip=0).
    s.colclip_mode = GSColclipEarlyResolve;
    EXPECT_EQ(run(), (Log{"ResolveColclip 8,8,40,40", "Upload 24 24",
                          "State Main date=0 colclip=0 mask=f", "Draw 0 24 +0"}));
    EXPECT_EQ(dev.keptColclip, nullptr);
}

// Without a barrier the draw falls back to the plain stencil mode and writes that change back into
// the setup. With one, the setup pass is replaced by a StencilOne step after the upload, and the
// mode stays.
TEST_F(OrvexVkDrawSequence, StencilOneWithAndWithoutBarrier) {
    s.destination_alpha = GSDateStencilOne;
    s.datm = 1;
    EXPECT_EQ(run(), (Log{"StencilSetup datm=1 8,8,40,40", "Upload 24 24",
                          "State Main date=0 colclip=0 mask=f", "Draw 0 24 +0"}));
    EXPECT_EQ(s.destination_alpha, GSDateStencil);

    // Must be set again, because the run above changed it.
    s.destination_alpha = GSDateStencilOne;
    s.require_one_barrier = true;
    dev.hardwareBarriers = true;
    EXPECT_EQ(run(), (Log{"Upload 24 24", "StencilOne 8,8,40,40",
                          "State Main date=0 colclip=0 mask=f", "Draw 0 24 +0"}));
    EXPECT_EQ(s.destination_alpha, GSDateStencilOne);
}

// A first pass with DATE = 1 draws into the date image, then the main pass and the alpha second
// pass use that image with DATE = 3. Both selectors in the setup are rewritten to 3, which the
// last two checks confirm.
TEST_F(OrvexVkDrawSequence, PrimIdTrackingEndsAtPrimIdMain) {
    s.destination_alpha = GSDatePrimIDTracking;
    s.datm = 0;
    s.ps.Set(F::DATE, 1);
    s.alpha_second_pass.flags = GSHardwareAlphaSecondPass::kEnable;
    s.alpha_second_pass.ps.Set(F::DATE, 1);
    s.alpha_second_pass.colormask = 0x7;
    EXPECT_EQ(run(), (Log{"CreateDateImage", "DateImageInit datm=0 8,8,40,40", "Upload 24 24",
                          "State PrimId date=1 colclip=0 mask=1", "Draw 0 24 +0",
                          "State Main date=3 colclip=0 mask=f dateImage", "Draw 0 24 +0",
                          "State AlphaSecond date=3 colclip=0 mask=7 dateImage", "Draw 0 24 +0"}));
    EXPECT_EQ(s.ps.Get(F::DATE), 3u);
    EXPECT_EQ(s.alpha_second_pass.ps.Get(F::DATE), 3u);
}

TEST_F(OrvexVkDrawSequence, FullBarriersDrawEachBatchAfterItsCopyOrBarrier) {
    s.ps.Set(F::BLEND_A, 1); // reads the target
    s.require_full_barrier = true;
    // Primitives per batch, at 3 indices each: 6, 15 and 3 indices, starting at 0, 6 and 21 and
    // adding up to 24.
    counts = {2, 5, 1};
    // The second and third rectangles reach outside the draw area {8, 8, 40, 40}, so the copies
    // below must be cut to 20,20,40,40 and 30,8,40,10.
    rects = {{0, 0, 16, 16}, {20, 20, 50, 50}, {30, 0, 64, 10}};
    s.batch_list = &counts;
    s.batch_bounds = &rects;
    dev.hardwareBarriers = true;
    EXPECT_EQ(run(), (Log{"Upload 24 24", "State Main date=0 colclip=0 mask=f", "Barrier colour",
                          "Draw 0 6 +0", "Barrier colour", "Draw 6 15 +0", "Barrier colour",
                          "Draw 21 3 +0"}))
        << "with barriers";
    // One copy texture is created ahead of the draws and refilled before each batch.
    dev.hardwareBarriers = false;
    // Without barriers every batch copies its rectangle clamped to the draw
    // area first, since each reads what the one before wrote.
    EXPECT_EQ(run(), (Log{"Upload 24 24", "CreateCopy", "State Main date=0 colclip=0 mask=f",
                          "Copy 8,8,16,16", "Draw 0 6 +0", "Copy 20,20,40,40", "Draw 6 15 +0",
                          "Copy 30,8,40,10", "Draw 21 3 +0"}));
}

TEST_F(OrvexVkDrawSequence, ShortBatchRectsUseTheDrawArea) {
    s.ps.Set(F::BLEND_A, 1);
    s.require_full_barrier = true;
    counts = {2, 5, 1};
    // One rectangle for three batches: the first uses its own, and the other two copy the full
    // draw area so that no pixel they read is stale.
    rects = {{0, 0, 16, 16}};
    s.batch_list = &counts;
    s.batch_bounds = &rects;
    EXPECT_EQ(run(), (Log{"Upload 24 24", "CreateCopy", "State Main date=0 colclip=0 mask=f",
                          "Copy 8,8,16,16", "Draw 0 6 +0", "Copy 8,8,40,40", "Draw 6 15 +0",
                          "Copy 8,8,40,40", "Draw 21 3 +0"}));
    EXPECT_TRUE(dev.lastDecisions.shortBatchRects);
    // No list at all is treated like one that is too short.
    s.batch_bounds = nullptr;
    run();
    EXPECT_TRUE(dev.lastDecisions.shortBatchRects);
}

// Each sprite has 6 indices and expands to 4 vertices. The first draw takes 16383 sprites, or
// 98298 indices; the second takes the remaining 3617, or 21702 indices. It starts at index 0 again
// and reaches its vertices through the offset 16383 * 4 = 65532.
TEST_F(OrvexVkDrawSequence, LargeSpriteDrawsSplitAtTheExpansionBuffer) {
    s.vs.key = 3 << 4; // sprite expansion
    s.topology = 2;
    s.vertex_count = 40000;
    s.index_count = 20000 * 6;
    EXPECT_EQ(run(), (Log{"Upload 40000 120000", "State Main date=0 colclip=0 mask=f",
                          "Draw 0 98298 +0", "Draw 0 21702 +65532"}));
}

TEST_F(OrvexVkDrawSequence, AlphaSecondPassReadingColourGetsFeedback) {
    // The main draw reads nothing; its alpha second pass reads the target.
    s.ps.Set(F::ATST, 2);
    s.alpha_second_pass.flags =
        GSHardwareAlphaSecondPass::kEnable | GSHardwareAlphaSecondPass::kOneBarrier;
    // AFAIL = 3 is one of the values that read colour in the table above.
    s.alpha_second_pass.ps.Set(F::AFAIL, 3);
    s.alpha_second_pass.colormask = 0xF;
    // Differs from the value in the setup's constants, so the new reference has to be uploaded
    // between the two passes.
    s.alpha_second_pass.ps_aref = 64.0f;
    dev.hardwareBarriers = true;
    const Log log = run();
    // The decision covers both passes, so it is true although the main pass reads nothing.
    EXPECT_TRUE(dev.lastDecisions.colourRead);
    EXPECT_EQ(log, (Log{"Upload 24 24", "State Main date=0 colclip=0 mask=f", "Draw 0 24 +0",
                        "PixelConstants aref=64", "State AlphaSecond date=0 colclip=0 mask=f",
                        "Barrier colour", "Draw 0 24 +0"}));
    // Without barriers the pass reads a copy made before the draws.
    dev.hardwareBarriers = false;
    // The constants now already hold the second pass's reference, so no PixelConstants entry is
    // expected in this run.
    s.cb_ps.FogColor_AREF[3] = 64.0f;
    EXPECT_EQ(run(), (Log{"Upload 24 24", "CreateCopy", "Copy 8,8,40,40",
                          "State Main date=0 colclip=0 mask=f", "Draw 0 24 +0",
                          "State AlphaSecond date=0 colclip=0 mask=f", "Draw 0 24 +0"}));
}

TEST_F(OrvexVkDrawSequence, DroppedDrawsReturnTheirTextures) {
    // This mode creates its date image before the upload, so the failing upload leaves a temporary
    // texture that must be handed back.
    s.destination_alpha = GSDatePrimIDTracking;
    dev.failGeometryUpload = true;
    run();
    EXPECT_TRUE(dev.lastDecisions.dropped);
    // The two are rt and ds, which TearDown returns.
    EXPECT_TRUE(dev.LentTextures().size() == 2u) << "only the test's targets stay lent";
}

} // namespace
