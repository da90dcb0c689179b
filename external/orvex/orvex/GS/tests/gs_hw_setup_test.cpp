// The hardware renderer on the CPU device: the draw setup record's selector
// bits, and the renderer's life with its texture cache, alone and through
// the GS core.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fake_gs_device.h"
#include "gs_manual.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHardwareDrawSetup.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "platform/log.h"
#include "runtime/gs/gs.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;

// ---- The record ----

struct PixelFieldRow {
    // The enumerator's value indexes kPixelKeyFields, so the rows need not follow the enum's order
    // to be looked up correctly. The macro text, word, shift and width are written out again here
    // on purpose: the test compares the descriptor table with these literals, so a field that
    // moves must be changed in both places.
    PixelField field;
    const char* macro;
    unsigned word;
    unsigned shift;
    unsigned width;
};

// The pixel selector as the shaders read it.
const PixelFieldRow kPixelRows[] = {
    {PixelField::AEM_FMT, "PS_AEM_FMT", 0, 0, 2},
    {PixelField::PAL_FMT, "PS_PAL_FMT", 0, 2, 2},
    {PixelField::DST_FMT, "PS_DST_FMT", 0, 4, 2},
    {PixelField::DEPTH_FMT, "PS_DEPTH_FMT", 0, 6, 2},
    {PixelField::AEM, "PS_AEM", 0, 8, 1},
    {PixelField::FBA, "PS_FBA", 0, 9, 1},
    {PixelField::FOG, "PS_FOG", 0, 10, 1},
    {PixelField::IIP, "PS_IIP", 0, 11, 1},
    {PixelField::DATE, "PS_DATE", 0, 12, 3},
    {PixelField::ATST, "PS_ATST", 0, 15, 3},
    {PixelField::AFAIL, "PS_AFAIL", 0, 18, 3},
    {PixelField::ZTST, "PS_ZTST", 0, 21, 2},
    {PixelField::FST, "PS_FST", 0, 23, 1},
    {PixelField::TFX, "PS_TFX", 0, 24, 3},
    {PixelField::TCC, "PS_TCC", 0, 27, 1},
    {PixelField::WMS, "PS_WMS", 0, 28, 2},
    {PixelField::WMT, "PS_WMT", 0, 30, 2},
    {PixelField::ADJS, "PS_ADJS", 1, 0, 1},
    {PixelField::ADJT, "PS_ADJT", 1, 1, 1},
    {PixelField::LTF, "PS_LTF", 1, 2, 1},
    {PixelField::SHUFFLE, "PS_SHUFFLE", 1, 3, 1},
    {PixelField::SHUFFLE_SAME, "PS_SHUFFLE_SAME", 1, 4, 1},
    {PixelField::READ16_SRC, "PS_READ16_SRC", 1, 5, 1},
    {PixelField::PROCESS_BA, "PS_PROCESS_BA", 1, 6, 2},
    {PixelField::PROCESS_RG, "PS_PROCESS_RG", 1, 8, 2},
    {PixelField::SHUFFLE_ACROSS, "PS_SHUFFLE_ACROSS", 1, 10, 1},
    {PixelField::WRITE_RG, "PS_WRITE_RG", 1, 11, 1},
    {PixelField::FBMASK, "PS_FBMASK", 1, 12, 1},
    {PixelField::BLEND_A, "PS_BLEND_A", 1, 13, 2},
    {PixelField::BLEND_B, "PS_BLEND_B", 1, 15, 2},
    {PixelField::BLEND_C, "PS_BLEND_C", 1, 17, 2},
    {PixelField::BLEND_D, "PS_BLEND_D", 1, 19, 2},
    {PixelField::FIXED_ONE_A, "PS_FIXED_ONE_A", 1, 21, 1},
    {PixelField::BLEND_HW, "PS_BLEND_HW", 1, 22, 3},
    {PixelField::A_MASKED, "PS_A_MASKED", 1, 25, 1},
    {PixelField::COLCLIP_HW, "PS_COLCLIP_HW", 1, 26, 1},
    {PixelField::RTA_CORRECTION, "PS_RTA_CORRECTION", 1, 27, 1},
    {PixelField::RTA_SRC_CORRECTION, "PS_RTA_SRC_CORRECTION", 1, 28, 1},
    {PixelField::COLCLIP, "PS_COLCLIP", 1, 29, 1},
    {PixelField::BLEND_MIX, "PS_BLEND_MIX", 1, 30, 2},
    {PixelField::ROUND_INV, "PS_ROUND_INV", 2, 0, 1},
    {PixelField::PABE, "PS_PABE", 2, 1, 1},
    {PixelField::NO_COLOR, "PS_NO_COLOR", 2, 2, 1},
    {PixelField::NO_COLOR1, "PS_NO_COLOR1", 2, 3, 1},
    {PixelField::CHANNEL_FETCH, "PS_CHANNEL_FETCH", 2, 4, 3},
    {PixelField::DITHER, "PS_DITHER", 2, 7, 2},
    {PixelField::DITHER_ADJUST, "PS_DITHER_ADJUST", 2, 9, 1},
    {PixelField::ZCLAMP, "PS_ZCLAMP", 2, 10, 1},
    {PixelField::ZFLOOR, "PS_ZFLOOR", 2, 11, 1},
    {PixelField::TCOFFSETHACK, "PS_TCOFFSETHACK", 2, 12, 1},
    {PixelField::URBAN_CHAOS_HLE, "PS_URBAN_CHAOS_HLE", 2, 13, 1},
    {PixelField::TALES_OF_ABYSS_HLE, "PS_TALES_OF_ABYSS_HLE", 2, 14, 1},
    {PixelField::TEX_IS_FB, "PS_TEX_IS_FB", 2, 15, 1},
    {PixelField::AUTOMATIC_LOD, "PS_AUTOMATIC_LOD", 2, 16, 1},
    {PixelField::MANUAL_LOD, "PS_MANUAL_LOD", 2, 17, 1},
    {PixelField::POINT_SAMPLER, "PS_POINT_SAMPLER", 2, 18, 1},
    {PixelField::REGION_RECT, "PS_REGION_RECT", 2, 19, 1},
    {PixelField::SCANMSK, "PS_SCANMSK", 2, 20, 2},
    {PixelField::AA1, "PS_AA1", 2, 22, 2},
    {PixelField::ABE, "PS_ABE", 2, 24, 1},
    {PixelField::ANISOTROPIC_FILTERING, "PS_ANISOTROPIC_FILTERING", 2, 25, 5},
    {PixelField::ROV_COLOR, "PS_ROV_COLOR", 2, 30, 1},
    {PixelField::ROV_DEPTH, "PS_ROV_DEPTH", 3, 0, 2},
};
// An enumerator added without a row stops the build here. The count alone would let one row be
// doubled while another is missing, but the test below catches that: the doubled row overlaps its
// own bits, and the missing one leaves a hole in the coverage masks.
static_assert(std::size(kPixelRows) == static_cast<std::size_t>(PixelField::Count));

// Takes every row through three stages: the descriptor matches the literals, a write into a zeroed
// selector reaches no other bit, and a write into an all-ones selector disturbs no neighbour. The
// bits of all rows are collected in covered, which is then compared with the full layout of the
// four words.
TEST(HardwareDrawSetup, EachPixelFieldAtItsMaximumReadsBackInItsOwnBits) {
    std::uint32_t covered[4] = {};
    for (const PixelFieldRow& row : kPixelRows) {
        const PixelKeyField& d = kPixelKeyFields[static_cast<std::size_t>(row.field)];
        EXPECT_STREQ(d.name, row.macro);
        EXPECT_EQ(d.word, row.word) << row.macro;
        EXPECT_EQ(d.shift, row.shift) << row.macro;
        EXPECT_EQ(d.width, row.width) << row.macro;
        // The widest row has 5 bits, so the shift stays far below 32. DATE, with width 3 at shift
        // 12, gives max 7 and the word value 0x7000.
        const std::uint32_t max = (1u << row.width) - 1;
        GSHardwarePixelSelector ps;
        // All 32 bits are offered, not just max, so Set has to cut the value to the field's width.
        // Without that cut a 1-bit field such as FOG would spill into every bit above it.
        ps.Set(row.field, 0xFFFFFFFFu);
        EXPECT_EQ(ps.Get(row.field), max) << row.macro;
        for (unsigned w = 0; w < 4; ++w) {
            EXPECT_EQ(ps.words[w], w == row.word ? max << row.shift : 0u) << row.macro;
        }
        // Tested before this row's bits are added, otherwise each row would collide with itself.
        EXPECT_EQ(covered[row.word] & (max << row.shift), 0u) << row.macro << " overlaps";
        covered[row.word] |= max << row.shift;
        // Every other field stays as set around it.
        GSHardwarePixelSelector full;
        std::memset(full.words, 0xFF, sizeof(full.words));
        // Clearing and refilling one field must bring the word back to all ones. A Set that ORs
        // without clearing first fails the zero check, and one that clears too much fails the
        // full-word check.
        full.Set(row.field, 0);
        EXPECT_EQ(full.Get(row.field), 0u) << row.macro;
        full.Set(row.field, max);
        EXPECT_EQ(full.words[row.word], 0xFFFFFFFFu) << row.macro;
    }
    // The unlisted bits: word 2 bit 31 and word 3 from bit 2.
    EXPECT_EQ(covered[0], 0xFFFFFFFFu);
    EXPECT_EQ(covered[1], 0xFFFFFFFFu);
    // ROV_COLOR at bit 30 is the last field of this word, so bit 31 stays free. In word 3 the two
    // bits of ROV_DEPTH are all that is used, hence 0x3.
    EXPECT_EQ(covered[2], 0x7FFFFFFFu);
    EXPECT_EQ(covered[3], 0x3u);
}

// These selectors are small packed keys, so the test builds them from raw bytes or compares the
// raw result. That pins the bit positions themselves, which a round trip through setters and
// getters alone would not show.
TEST(HardwareDrawSetup, SmallKeysReadEachFieldAtItsMaximum) {
    struct Row {
        std::uint8_t key;
        unsigned fst, tme, iip, pointSize, expand;
    };
    const Row vsRows[] = {
        {0x01, 1, 0, 0, 0, 0}, {0x02, 0, 1, 0, 0, 0}, {0x04, 0, 0, 1, 0, 0},
        {0x08, 0, 0, 0, 1, 0}, {0x70, 0, 0, 0, 0, 7}, {0x50, 0, 0, 0, 0, 5},
    };
    // The low four bits are single flags and expand sits in bits 4 to 6: 0x70 >> 4 is 7 and 0x50
    // >> 4 is 5. The 5 has a zero middle bit, so an accessor that reads just part of the field
    // gives another number.
    for (const Row& r : vsRows) {
        const GSHardwareVertexSelector vs{r.key};
        EXPECT_EQ(vs.fst(), r.fst);
        EXPECT_EQ(vs.tme(), r.tme);
        EXPECT_EQ(vs.iip(), r.iip);
        EXPECT_EQ(vs.point_size(), r.pointSize);
        EXPECT_EQ(vs.expand(), r.expand);
    }
    EXPECT_EQ(GSHardwareVertexSelector{0x30}.expand(),
              static_cast<unsigned>(GSHardwareExpand::Sprite));

    // Bits 0 and 1 are the two repeat flags, bit 2 the linear magnifier, bits 3 to 5 the
    // minification mode and bit 6 the level clamp. 0x38 >> 3 gives mode 7, while 0x04 and 0x40, on
    // either side of that field, must both read as mode 0.
    const GSHardwareSamplerSelector tau{0x01}, tav{0x02}, biln{0x04}, triln{0x38}, lod{0x40};
    EXPECT_TRUE(tau.repeatU() && !tau.repeatV());
    EXPECT_TRUE(tav.repeatV() && !tav.repeatU());
    EXPECT_TRUE(biln.linearMag() && biln.minMode() == 0);
    EXPECT_EQ(triln.minMode(), 7u);
    EXPECT_TRUE(lod.lodClamp() && lod.minMode() == 0);

    GSHardwareDepthStencilSelector ds;
    ds.set_ztst(3);
    ds.set_zwe(true);
    ds.set_date(true);
    ds.set_date_one(true);
    // The depth test takes the low two bits and the three flags the next three, so 3 plus 0x1C is
    // 0x1F. Setting the test to 1 afterwards must replace the old 3 and keep the flags: 0x1C + 1
    // is 0x1D.
    EXPECT_EQ(ds.key, 0x1F);
    ds.set_ztst(1);
    EXPECT_EQ(ds.key, 0x1D);

    GSHardwareBlendState b;
    b.set_enable(true);
    b.set_constant_enable(true);
    b.set_op(GSBlendOpRevSubtract);
    b.set_factors(GSBlendZero, GSBlendInvDstAlpha);
    b.set_alpha_factors(GSBlendOne, GSBlendZero);
    b.set_constant(0xFF);
    // The two enables give 3 and the operation starts at bit 2, so the remaining 8 is operation 2.
    // In the next two bytes the first factor is the low nibble and the second the high one: Zero
    // shows as F in both, low in 0x9F and high in 0xFE.
    EXPECT_EQ(b.bytes[0], 0x0B);
    EXPECT_EQ(b.bytes[1], 0x9F);
    EXPECT_EQ(b.bytes[2], 0xFE);
    EXPECT_EQ(b.bytes[3], 0xFF);
    // 63 fills all six bits left above the two enables, the largest operation the byte can hold.
    // The enables are read again afterwards because they share that byte.
    b.set_op(63);
    EXPECT_EQ(b.op(), 63u);
    EXPECT_TRUE(b.enable() && b.constant_enable());

    GSHardwareBlendMultiPass mp;
    mp.set_enable(true);
    mp.set_no_color1(true);
    mp.set_blend_hw(7);
    mp.set_dither(3);
    // One bit each for the two flags, three for blend_hw and two for dither make seven bits, 0x7F.
    // Lowering blend_hw from 7 to 3 then has to drop one bit without touching dither beside it.
    EXPECT_EQ(mp.flags, 0x7F);
    mp.set_blend_hw(3);
    EXPECT_EQ(mp.blend_hw(), 3u);
    EXPECT_EQ(mp.dither(), 3u);
}

TEST(HardwareDrawSetup, ClearingTheDrawFieldsKeepsTheConstantsAndTheColourClip) {
    GSHardwareDrawSetup s;
    // The pattern 0xA5 is neither 0 nor all ones, so a byte that was cleared and a byte that was
    // left alone can be told apart. The cast to void pointer tells the compiler that overwriting
    // the object's raw bytes is intended.
    std::memset(static_cast<void*>(&s), 0xA5, sizeof(s));
    GSHardwareDrawSetupClearDrawFields(s);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&s);
    // Everything up to the end of blend_multi_pass has to be zero, and everything from cb_vs on
    // has to keep the pattern. The test therefore depends on member order: a field declared before
    // blend_multi_pass is cleared for each draw, and one declared after cb_vs survives from draw
    // to draw.
    const std::size_t end =
        offsetof(GSHardwareDrawSetup, blend_multi_pass) + sizeof(GSHardwareBlendMultiPass);
    for (std::size_t i = 0; i < end; ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
    for (std::size_t i = offsetof(GSHardwareDrawSetup, cb_vs); i < sizeof(s); ++i) {
        ASSERT_EQ(bytes[i], 0xA5) << i;
    }
}

// ---- The renderer ----

class HardwareRenderer : public ::testing::Test {
protected:
    // The configuration is saved and reset to defaults first, since renderers read it while they
    // are built. The device is published through the global before a test makes its renderer;
    // device_ keeps the ownership and the global just borrows the pointer.
    void SetUp() override {
        saved_ = GSConfig;
        GSConfig = GSConfigOptions();
        device_ = std::make_unique<FakeGSDevice>();
        g_gs_device = device_.get();
    }
    // Each test must have destroyed its renderer by now, as a cache still published fails here.
    // The leak check needs the device alive, so it comes before the reset, and the global is
    // cleared before the device is freed so that it never points at a dead object.
    void TearDown() override {
        GSTextureReplacements::Stop();
        EXPECT_EQ(g_texture_cache, nullptr);
        EXPECT_TRUE(device_->LentTextures().empty()) << "the cache let textures leak";
        g_gs_device = nullptr;
        device_.reset();
        GSConfig = saved_;
    }

    // A target in the cache, so a freed cache shows under the sanitizer.
    static void useCache(GSTextureCache& cache) {
        // Makes one target and clears it again, which touches the cache's lists, its local memory
        // and the device. It leaves nothing lent, because TearDown counts the textures still out.
        GIFRegTEX0 tex0;
        tex0.TBP0 = 0;
        tex0.TBW = 10;
        tex0.PSM = 0;
        ASSERT_NE(cache.MakeDrawTarget(tex0, {64, 64}, {64, 64}, 1.0f, 0, true, 0, false, false,
                                       false, {0, 0, 64, 64}, nullptr),
                  nullptr);
        EXPECT_FALSE(cache.targetLists[0].Empty());
        cache.ClearAll(true, true, true);
        EXPECT_TRUE(cache.targetLists[0].Empty());
    }

    GSConfigOptions saved_;
    std::unique_ptr<FakeGSDevice> device_;
};

TEST_F(HardwareRenderer, OwnsAndPublishesItsTextureCache) {
    auto* r = new GSRendererHW();
    ASSERT_NE(r->OwnTextureCache(), nullptr);
    EXPECT_EQ(g_texture_cache, r->OwnTextureCache());
    EXPECT_EQ(g_texture_cache_memory, &r->LocalMemory());
    // The object is made with plain new, which since C++17 honours an alignment larger than the
    // default if the type asks for one. A type that lost its 32-byte alignment would show up here
    // sooner or later.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(r) % 32, 0u);
    EXPECT_GE(r->batchList.capacity(), 2048u);
    EXPECT_EQ(r->setup.batch_list, &r->batchList);
    EXPECT_EQ(r->setup.batch_bounds, &r->batchBounds);
    useCache(*g_texture_cache);
    // Destroy comes before delete, the order used throughout these tests. The two globals are
    // compared with null after both steps, so the test does not say which of the two steps clears
    // them.
    r->Destroy();
    delete r;
    EXPECT_EQ(g_texture_cache, nullptr);
    EXPECT_EQ(g_texture_cache_memory, nullptr);
}

TEST_F(HardwareRenderer, DestroyingAnOlderRendererLeavesTheNewerOnesCache) {
    auto* older = new GSRendererHW();
    EXPECT_TRUE(older->OwnsPublishedTextureCache());
    // A newer renderer's construction takes the cache over (one GS state,
    // and so one renderer object, can exist at a time in this process; the
    // new cache may well get the freed one's address).
    int newer = 0;
    // The owner is only an address used as an identity, so a local int can stand for the newer
    // renderer. The same address has to be passed to ReleaseTextureCache further down for the
    // release to count as the owner's.
    GSTextureCache* newerCache = GSRendererHW::TakeOverTextureCache(&newer);
    EXPECT_FALSE(older->OwnsPublishedTextureCache());
    older->Destroy();
    delete older;
    // The older renderer's teardown has to compare owners before it frees the published cache. If
    // it freed whatever is published, this pointer would be null, or the use of the cache below
    // would touch freed memory.
    ASSERT_EQ(g_texture_cache, newerCache);
    EXPECT_EQ(g_texture_cache_memory, nullptr) << "the older renderer's memory is gone";
    auto state = std::make_unique<GSRendererNull>();
    // The cache survived but its local memory went away with the older renderer, and making a
    // target needs one. A null renderer lends its memory for the rest of the test.
    g_texture_cache_memory = &state->LocalMemory();
    useCache(*g_texture_cache);
    GSRendererHW::ReleaseTextureCache(&newer);
    EXPECT_EQ(g_texture_cache, nullptr);
    // Set by hand above, so it is cleared by hand. The null renderer is destroyed when the test
    // returns, and the global would otherwise be left pointing into it.
    g_texture_cache_memory = nullptr;
}

TEST_F(HardwareRenderer, UpscalingIsAnyMultiplierButExactlyOne) {
    GSRendererHW r;
    const struct {
        float multiplier;
        bool upscaled;
    } rows[] = {
        {1.0f, false},
        {1.5f, true},
        {2.0f, true},
        {std::numeric_limits<float>::quiet_NaN(), true},
    };
    for (const auto& row : rows) {
        GSConfig.upscaleMultiplier = row.multiplier;
        EXPECT_EQ(r.IsUpscaled(), row.upscaled) << row.multiplier;
        // nativeScale is a stored copy of the answer, so it changes when UpdateGameFixes runs and
        // not when the configuration does. The last check of the loop goes through isnan because
        // NaN is not equal to itself.
        r.UpdateGameFixes();
        EXPECT_EQ(r.nativeScale, !row.upscaled) << row.multiplier;
        EXPECT_TRUE(std::isnan(row.multiplier) ? std::isnan(r.TextureScaleFactor())
                                               : r.TextureScaleFactor() == row.multiplier);
    }
    r.Destroy();
}

TEST_F(HardwareRenderer, TextureOffsetOptionsAreNegativeThousandths) {
    const struct {
        int x, y;
        float offX, offY;
        bool active;
    } rows[] = {
        {500, 0, -0.5f, 0.0f, true},
        {-20, 0, 0.0f, 0.0f, false},
        {0, 250, 0.0f, -0.25f, true},
        {0, 0, 0.0f, 0.0f, false},
    };
    // The options are set before the renderer is built because the constructor turns them into
    // offsets. 500 becomes -500 / 1000 = -0.5, and 250 becomes -0.25. The negative option -20
    // counts as zero and does not make the offset active.
    for (const auto& row : rows) {
        GSConfig.UserHacks_TCOffsetX = row.x;
        GSConfig.UserHacks_TCOffsetY = row.y;
        GSRendererHW r;
        EXPECT_EQ(r.tcOffsetX, row.offX) << row.x;
        EXPECT_EQ(r.tcOffsetY, row.offY) << row.y;
        EXPECT_EQ(r.tcOffsetActive, row.active) << row.x << " " << row.y;
        r.Destroy();
    }
}

TEST_F(HardwareRenderer, TakesTheHardwareMipmappingOption) {
    GSConfig.hwMipmap = false;
    GSRendererHW r;
    EXPECT_FALSE(r.mipmapOption);
    const GSConfigOptions old = GSConfig;
    GSConfig.hwMipmap = true;
    // The constructor took the option as it was then. UpdateSettings is given the old settings and
    // reads the new ones from GSConfig, so the global has to be changed before the call.
    r.UpdateSettings(old);
    EXPECT_TRUE(r.mipmapOption);
    r.Destroy();
}

// ---- Draw predicates ----

class DrawPredicates : public HardwareRenderer {
protected:
    void SetUp() override {
        HardwareRenderer::SetUp();
        r = std::make_unique<GSRendererHW>();
        // No register stream runs in these tests, so the pointers to the active environment and
        // context are aimed at the renderer's own curEnv by hand. Tests then write registers
        // straight into curEnv.CTXT[0] and the predicates read them from there.
        r->activeEnv = &r->curEnv;
        r->activeContext = &r->curEnv.CTXT[0];
        r->drawContext = 0;
    }
    void TearDown() override {
        // The renderer has to be gone before the base TearDown runs, since that one expects no
        // published cache and no lent textures.
        r->Destroy();
        r.reset();
        HardwareRenderer::TearDown();
    }
    // A sprite draw of `n` vertices with these Z values and colours.
    void vertices(std::initializer_list<GSKickVertex> list, int prim) {
        r->curEnv.PRIM.PRIM = static_cast<std::uint32_t>(prim);
        std::uint32_t i = 0;
        for (const GSKickVertex& v : list) {
            // Indices run straight through, so index i names vertex i. The index count and the
            // queue's tail both end up as the number of vertices, and both have to be set because
            // nothing is kicked through the normal path.
            r->curQueue->vertices[i] = v;
            r->curIndexList->indices[i] = static_cast<std::uint16_t>(i);
            ++i;
        }
        r->curIndexList->count = i;
        r->curQueue->tail = i;
    }
    static GSKickVertex vz(std::uint32_t z) {
        GSKickVertex v{};
        v.z = z;
        return v;
    }
    std::unique_ptr<GSRendererHW> r;
};

TEST_F(DrawPredicates, DepthTestAlwaysPassesOnlyWhereNoPixelCanFail) {
    const struct {
        bool zte;
        int ztst;
        std::uint32_t z;
        bool constant;
        std::uint32_t zpsm;
        bool passes;
    } rows[] = {
        {false, 3, 0, true, 0x30, true},
        {true, 0, 0, true, 0x30, true},
        {true, 1, 0, true, 0x30, true},
        {true, 2, 0xFFFFFFFFu, true, 0x30, true},
        {true, 2, 0xFFFFFFFEu, true, 0x30, false},
        {true, 2, 0xFFFFFFFFu, false, 0x30, false},
        {true, 2, 0x01000000u, true, 0x31, true}, // limited to 24 bits
        {true, 2, 0xFFFFu, true, 0x32, true},
        {true, 2, 0xFFFEu, true, 0x3A, false},
        {true, 3, 0xFFFFFFFFu, true, 0x30, false},
    };
    for (const auto& row : rows) {
        // The first vertex has Z 0 and the second the value under test, because a sprite takes its
        // Z from the second. Reading the first by mistake would make the rows that pass at a
        // format's maximum fail.
        vertices({vz(0), vz(row.z)}, 6);
        r->drawTEST.ZTE = row.zte;
        r->drawTEST.ZTST = static_cast<std::uint32_t>(row.ztst);
        r->drawZBUF.PSM = row.zpsm;
        // Bit 18 of equal says that Z is the same over the whole draw. It is set directly here, so
        // the row with the maximum Z and this bit clear must fail even though its last vertex
        // would pass.
        r->vertexTrace.equal = row.constant ? 1u << 18 : 0;
        EXPECT_EQ(r->DepthTestAlwaysPasses(), row.passes)
            << row.ztst << " " << std::hex << row.z << " " << row.zpsm;
    }
}

TEST_F(DrawPredicates, ConstantColourAndDepthFollowTheFrameFormat) {
    GSKickVertex v{};
    v.r = 0x56;
    v.g = 0x34;
    v.b = 0x12;
    v.a = 0x7F;
    v.z = 0x12345678;
    const struct {
        std::uint32_t psm;
        std::uint32_t fba;
        std::uint32_t colour;
    } rows[] = {
        {0x02, 1, 0x80103050u}, // PSMCT16
        {0x0A, 0, 0x00103050u}, // PSMCT16S
        {0x01, 1, 0x00123456u}, // PSMCT24
        {0x00, 1, 0xFF123456u}, // PSMCT32: the MSB joins alpha
        {0x00, 0, 0x7F123456u},
    };
    for (const auto& row : rows) {
        vertices({vz(0), v}, 6);
        r->drawFRAME.PSM = row.psm;
        r->curEnv.CTXT[0].FBA.FBA = row.fba;
        EXPECT_EQ(r->DrawConstantColour(), row.colour) << row.psm;
    }
    // A blend that gives 0 leaves only alpha: (Cs - Cs) * As + 0.
    r->curEnv.PRIM.ABE = 1;
    // A, B and D are all 2, the register's choice of zero, so the colour comes out as (0 - 0) * As
    // + 0. Blending applies to colour only, which is why the vertex alpha 0x7F is still there in
    // the expected value.
    r->curEnv.CTXT[0].ALPHA = GIFRegALPHA(2 | 2 << 2 | 0 << 4 | 2 << 6);
    r->drawFRAME.PSM = 0;
    r->curEnv.CTXT[0].FBA.FBA = 0;
    EXPECT_EQ(r->DrawConstantColour(), 0x7F000000u);
    // Triangles take the third vertex.
    GSKickVertex w{};
    w.r = 1;
    vertices({vz(0), vz(0), w}, 3);
    r->curEnv.PRIM.ABE = 0;
    EXPECT_EQ(r->DrawConstantColour(), 1u);

    vertices({vz(0), vz(0x12345678)}, 6);
    r->drawZBUF.PSM = 0x30;
    EXPECT_EQ(r->DrawConstantDepth(), 0x12345678u);
    r->drawZBUF.PSM = 0x32;
    // Limited, not truncated: 0x12345678 is above the 16-bit maximum and becomes 0xFFFF, where
    // keeping the low half would give 0x5678.
    EXPECT_EQ(r->DrawConstantDepth(), 0xFFFFu);
}

// A 16-bit pixel stores bits 3 to 7 of each colour and bit 7 of alpha. The green mask 0xF800
// becomes 0x1F << 5 = 0x3E0, then fills both halves of the word since two pixels share one. Mask
// bits below the stored ones vanish: 0x7F070707 gives 0.
TEST_F(DrawPredicates, Fbmask16PairPacksTheTopBitsOfEachChannelTwice) {
    const struct {
        std::uint32_t fbmsk;
        std::uint32_t pair;
    } rows[] = {
        {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x00000007u, 0u},          {0x000000F8u, 0x001F001Fu},
        {0x0000F800u, 0x03E003E0u}, {0x00F80000u, 0x7C007C00u}, {0x80000000u, 0x80008000u},
        {0x7F070707u, 0u},
    };
    for (const auto& row : rows) {
        r->drawFRAME.FBMSK = row.fbmsk;
        EXPECT_EQ(r->Fbmask16Pair(), row.pair) << std::hex << row.fbmsk;
    }
}

TEST_F(DrawPredicates, NextDrawSameStateIgnoresOnlyTheBasePointers) {
    GSDrawContextRegs& draw = r->curEnv.CTXT[0];
    draw.TEX0.TBP0 = 0x100;
    draw.TEX0.PSM = 2;
    draw.FRAME.FBP = 0x10;
    draw.FRAME.FBMSK = 0xFF000000u;
    // The live registers are the other context's after a context change.
    r->flushReason = GSFlushContextChange;
    r->curEnv.PRIM.CTXT = 1;
    GSDrawContextRegs& live = r->curEnv.CTXT[1];
    // Starts as a full copy so that each later change is the only difference besides the two base
    // pointers. Every change is undone before the next one for the same reason, apart from the
    // last, PSM 0.
    live = draw;
    live.TEX0.TBP0 = 0x120;
    live.FRAME.FBP = 0x11;
    EXPECT_TRUE(r->NextDrawSameState());
    live.FRAME.FBMSK = 0;
    EXPECT_FALSE(r->NextDrawSameState());
    live.FRAME.FBMSK = 0xFF000000u;
    live.ZBUF.ZMSK = 1;
    EXPECT_FALSE(r->NextDrawSameState());
    live.ZBUF.ZMSK = 0;
    live.TEX0.PSM = 0;
    EXPECT_FALSE(r->NextDrawSameState());
    // Without a context change the draw's own context index is live.
    r->flushReason = GSFlushAutoFlush;
    EXPECT_TRUE(r->NextDrawSameState());
}

TEST_F(DrawPredicates, BlendAndWriteQuestions) {
    GSDrawContextRegs& x = r->curEnv.CTXT[0];
    vertices({vz(0), vz(0)}, 6);
    r->drawFRAME.PSM = 0;
    // No blending: every written channel is overwritten.
    EXPECT_TRUE(r->OverwritesAllColour());
    EXPECT_TRUE(r->OverwritesAllAlpha());
    EXPECT_TRUE(r->IsSolidFill());
    EXPECT_FALSE(r->BlendWritesColour());
    // (Cs - Cd) * As + Cd reads the frame.
    r->curEnv.PRIM.ABE = 1;
    // The four two-bit choices from the low end are A = Cs, B = Cd, C = As and D = Cd. Both B and
    // D bring in the frame's colour, so the old pixels matter and the draw is no plain overwrite.
    x.ALPHA = GIFRegALPHA(0 | 1 << 2 | 0 << 4 | 1 << 6);
    // No vertex trace ran, so the range of source alpha is given by hand and marked valid. From 0
    // to 0x80 the factor runs from none of the source to all of it, so neither extreme can stand
    // for the whole draw.
    r->vertexTrace.alphaRange[0] = 0;
    r->vertexTrace.alphaRange[1] = 0x80;
    r->vertexTrace.alphaRangeValid = true;
    EXPECT_TRUE(r->BlendWritesColour());
    EXPECT_FALSE(r->OverwritesAllColour());
    EXPECT_FALSE(r->IsSolidFill());
    // An Ad factor keeps the frame's alpha in play.
    x.ALPHA = GIFRegALPHA(0 | 1 << 2 | 1 << 4 | 1 << 6);
    EXPECT_FALSE(r->OverwritesAllAlpha());
    // With C = Ad the factor comes from the frame, and the source's alpha no longer has a part in
    // the blend.
    EXPECT_FALSE(r->BlendUsesSourceAlpha());
    // A masked alpha channel is not overwritten; a masked 16-bit colour is not
    // written.
    r->curEnv.PRIM.ABE = 0;
    r->drawFRAME.FBMSK = 0x80000000u;
    EXPECT_FALSE(r->OverwritesAllAlpha());
    EXPECT_FALSE(r->IsSolidFill());
    r->drawFRAME.PSM = 2;
    // A 16-bit frame stores just the top five bits of each channel, so masking 0xF8 in all three
    // leaves no colour bit to write. The low three bits are open in the mask but have no place in
    // the pixel. The blend questions then answer no although blending is on.
    r->drawFRAME.FBMSK = 0x00F8F8F8u;
    r->curEnv.PRIM.ABE = 1;
    EXPECT_FALSE(r->BlendWritesColour());
    EXPECT_FALSE(r->BlendUsesSourceColour());
    // ATST NEVER with RGB_ONLY on PSMCT32 never writes alpha.
    r->curEnv.PRIM.ABE = 0;
    r->drawFRAME.PSM = 0;
    r->drawFRAME.FBMSK = 0;
    // NEVER fails every pixel, and AFAIL 3 lets a failed pixel write its colour but not its alpha.
    // So alpha is kept although FBMSK is 0, and the draw is not a solid fill.
    r->drawTEST.ATE = 1;
    r->drawTEST.ATST = 0;
    r->drawTEST.AFAIL = 3;
    EXPECT_FALSE(r->OverwritesAllAlpha());
    EXPECT_FALSE(r->IsSolidFill());
}

TEST_F(DrawPredicates, DrawFitsInOnePageByTheFramesPageSize) {
    r->drawFRAME.PSM = 0; // 64 x 32
    std::int32_t fit[4] = {0, 0, 64, 32};
    std::copy(fit, fit + 4, r->drawRect);
    EXPECT_TRUE(r->DrawFitsInOnePage());
    // One row more than the 32 of a 32-bit page spills into the next page. The same 33 rows fit
    // again once the format has 64-row pages, so the page size must come from the frame's format.
    r->drawRect[3] = 33;
    EXPECT_FALSE(r->DrawFitsInOnePage());
    r->drawFRAME.PSM = 2; // 64 x 64
    EXPECT_TRUE(r->DrawFitsInOnePage());
}

// ---- Clears in local memory ----

constexpr std::uint32_t kMem = GSLocalMemory::kMemorySize;

// Seed 0 gives all zeros, any other seed a noise pattern. The C++ standard fixes the output
// sequence of mt19937, so a seed names the same bytes on every platform and a failure can be
// repeated.
std::vector<std::uint8_t> backgroundBytes(std::uint32_t seed) {
    std::vector<std::uint8_t> out(kMem, 0);
    if (seed != 0) {
        std::mt19937 rng(seed);
        for (auto& b : out) {
            b = static_cast<std::uint8_t>(rng());
        }
    }
    return out;
}

class LocalMemoryClear : public DrawPredicates {
protected:
    void SetUp() override {
        // The base comes first so that r exists before the comparisons start. The CPU GS works
        // directly in vram, so that vector must keep its size and address for the whole test.
        DrawPredicates::SetUp();
        cpu.initialize(vram.data(), kMem, priv);
    }

    void background(const std::vector<std::uint8_t>& bytes) {
        // Both memories get the same bytes because firstDifference compares all of them, not just
        // the rectangle. A write outside the rectangle is then caught as well, as long as it
        // changes the byte.
        std::memcpy(vram.data(), bytes.data(), kMem);
        std::memcpy(r->LocalMemory().data(), bytes.data(), kMem);
    }

    // The CPU GS draws the constant sprite: no depth test, no depth write.
    // By default the depth buffer is masked; `zbuf` and `z` draw into one.
    void cpuSprite(std::uint32_t fbp, std::uint32_t fbw, std::uint32_t psm, std::uint32_t fbmsk,
                   const GSVector4i& rc, std::uint32_t colour,
                   std::uint64_t zbuf = 0x1F0ull | 0x30ull << 24 | 1ull << 32,
                   std::uint32_t z = 0) {
        // State goes in first and the two vertices last, since the second vertex write completes
        // the sprite with the registers as they stand. Positions are in sixteenths of a pixel, X
        // in the low 16 bits, Y in the next 16 and Z in the upper half.
        cpu.writeRegister(0x00, 6);
        cpu.writeRegister(0x18, 0);
        cpu.writeRegister(0x40, gs_manual::scissor(0, 2047, 0, 2047));
        cpu.writeRegister(0x47, 1ull << 16 | 1ull << 17); // ZTE, ZTST ALWAYS
        cpu.writeRegister(0x4A, 0);
        cpu.writeRegister(0x45, 0);
        cpu.writeRegister(0x4C, gs_manual::frame(fbp, fbw, psm, fbmsk));
        cpu.writeRegister(0x4E, zbuf);
        cpu.writeRegister(0x01, colour);
        cpu.writeRegister(0x05, static_cast<std::uint64_t>(rc.left * 16) |
                                    static_cast<std::uint64_t>(rc.top * 16) << 16 |
                                    std::uint64_t{z} << 32);
        cpu.writeRegister(0x05, static_cast<std::uint64_t>(rc.right * 16) |
                                    static_cast<std::uint64_t>(rc.bottom * 16) << 16 |
                                    std::uint64_t{z} << 32);
        // The backend may still be drawing when the register writes return. The caller reads vram
        // straight afterwards, so it has to wait here.
        cpu.backend()->waitIdle(0);
    }

    void ourClear(std::uint32_t fbp, std::uint32_t fbw, std::uint32_t psm, std::uint32_t fbmsk,
                  const GSVector4i& rc, std::uint32_t colour) {
        r->drawFRAME.FBP = fbp;
        r->drawFRAME.FBW = fbw;
        r->drawFRAME.PSM = psm;
        r->drawFRAME.FBMSK = fbmsk;
        // The base goes in as blocks, 32 to a page, so frame page 0x20 is block 0x400. The frame
        // register is filled in as well because the clear is given no mask of its own, and FBMSK
        // is part of what these tests vary.
        r->ClearLocalMemoryRect(GSPsmTable[psm].Bind(fbp * 32, fbw, psm), rc, colour);
    }

    // The first differing byte, or -1.
    long firstDifference() const {
        const std::uint8_t* ours = r->LocalMemory().data();
        const auto m = std::mismatch(ours, ours + kMem, vram.data());
        return m.first == ours + kMem ? -1 : m.first - ours;
    }

    // Members are destroyed in reverse order, so cpu goes before the memory and registers it was
    // started with. Declaring it first would let it outlive them.
    std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kMem, 0);
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend cpu;
};

TEST_F(LocalMemoryClear, EveryFormatMaskAndRectangleGivesTheCpuGsBytes) {
    const std::uint32_t formats[] = {0x00, 0x01, 0x02, 0x0A, 0x30, 0x31, 0x32, 0x3A};
    const std::uint32_t masks[] = {0, 0xFF000000u, 0x00FF00FFu, 0xFFFFFFFFu};
    const GSVector4i rects[] = {
        {8, 4, 40, 20},     // inside one page
        {40, 20, 200, 100}, // across pages
        {3, 5, 131, 77},    // ending at an odd column
        {0, 0, 192, 200},   // whole page rows, then a pixel tail
    };
    const std::uint32_t colour = 0x8F3A5C17u;
    int cases = 0;
    // Two backgrounds, because each hides a different mistake: over zeros a wrongly cleared bit
    // cannot be seen, and over noise a kept bit that happens to match the colour cannot.
    for (std::uint32_t seed : {0u, 7u}) {
        const std::vector<std::uint8_t> bytes = backgroundBytes(seed);
        for (std::uint32_t psm : formats) {
            const bool depth = (psm & 0x30) == 0x30;
            for (std::uint32_t fbmsk : masks) {
                for (const GSVector4i& rc : rects) {
                    background(bytes);
                    // The CPU GS draws depth formats with no mask while the clear below is given
                    // the row's mask. Equal memory therefore shows that the clear ignores FBMSK
                    // for depth formats.
                    cpuSprite(0x20, 3, psm, depth ? 0 : fbmsk, rc, colour);
                    // The oracle drew unless every bit is masked.
                    const bool allMasked = !depth && fbmsk == 0xFFFFFFFFu;
                    // Checks the reference itself. If the CPU GS had drawn nothing, a clear that
                    // does nothing would agree with it and the comparison below would mean little.
                    EXPECT_EQ(std::memcmp(vram.data(), bytes.data(), kMem) == 0, allMasked)
                        << psm << " " << fbmsk;
                    ourClear(0x20, 3, psm, fbmsk, rc, colour);
                    EXPECT_EQ(firstDifference(), -1)
                        << "psm " << psm << " fbmsk " << std::hex << fbmsk << std::dec << " rect "
                        << rc.left << "," << rc.top << "," << rc.right << "," << rc.bottom
                        << " background " << seed;
                    ++cases;
                }
            }
        }
    }
    // 2 backgrounds, 8 formats, 4 masks and 4 rectangles. The count notices a loop that was cut
    // short, which would otherwise pass quietly.
    EXPECT_EQ(cases, 256);
}

TEST_F(LocalMemoryClear, EdgeRows) {
    // PSMCT16: blue bits 0-2 never reach the pixel.
    background(backgroundBytes(0));
    // Blue is 1 here, and 1 >> 3 is 0 in a five-bit channel, so the memory must stay as zero as
    // the untouched vram it is compared with.
    ourClear(0, 1, 0x02, 0, {0, 0, 64, 64}, 0x00010000u);
    EXPECT_EQ(firstDifference(), -1);

    // PSMCT16 with blue and alpha kept, in the page-row pass and the
    // per-pixel pass alike.
    const std::vector<std::uint8_t> noise = backgroundBytes(3);
    // The first rectangle is exactly one 64 x 64 page. The second starts at x = 8 and so covers no
    // whole page, which sends the same masked write through the other path.
    for (const GSVector4i& rc : {GSVector4i{0, 0, 64, 64}, GSVector4i{8, 0, 64, 64}}) {
        background(noise);
        ourClear(0, 1, 0x02, 0xFFFF0000u, rc, 0xFFFFFFFFu);
        const auto* px = reinterpret_cast<const std::uint16_t*>(r->LocalMemory().data());
        const auto* was = reinterpret_cast<const std::uint16_t*>(noise.data());
        const GSAddressTable t = GSPsmTable[0x02].Bind(0, 1, 0x02);
        for (int y = rc.top; y < rc.bottom; ++y) {
            for (int x = rc.left; x < rc.right; ++x) {
                const std::uint32_t a = t.PixelAddress(x, y);
                // Red and green are the low ten bits of the pixel, 0x03FF, and are written with
                // ones. Blue and alpha, 0xFC00, must be the bytes that were there before.
                ASSERT_EQ(px[a], (was[a] & 0xFC00) | 0x03FF) << x << "," << y;
            }
        }
    }

    // PSMCT32 under FBMSK 0xFF000000 keeps alpha; a depth buffer ignores
    // FBMSK; 8-bit and 4-bit buffers are not written.
    const struct {
        std::uint32_t psm, fbmsk, expect;
    } rows[] = {
        {0x00, 0xFF000000u, 0x00123456u},
        {0x30, 0xFFFFFFFFu, 0xAB123456u},
        {0x31, 0xFFFFFFFFu, 0x00123456u},
        {0x13, 0u, 0u},
        {0x14, 0u, 0u},
    };
    for (const auto& row : rows) {
        background(backgroundBytes(0));
        ourClear(0, 10, row.psm, row.fbmsk, {0, 0, 640, 450}, 0xAB123456u);
        const GSAddressTable t = GSPsmTable[row.psm].Bind(0, 10, row.psm);
        const auto* words = reinterpret_cast<const std::uint32_t*>(r->LocalMemory().data());
        if (row.psm >= 0x13 && row.psm <= 0x14) {
            EXPECT_EQ(firstDifference(), -1) << row.psm;
            continue;
        }
        // 448 is 14 whole pages of 32 rows, so 0 and 447 are the ends of the whole-page part while
        // 448 and 449 are the tail done after it. Row 450 is checked below as the first row
        // outside. Columns 0 and 639 are the edges of the ten pages across.
        for (int y : {0, 447, 448, 449}) {
            for (int x : {0, 639}) {
                EXPECT_EQ(words[t.PixelAddress(x, y)], row.expect)
                    << row.psm << " " << x << "," << y;
            }
        }
        EXPECT_EQ(words[t.PixelAddress(0, 450)], 0u);
    }
}

TEST_F(LocalMemoryClear, ClearInLocalMemoryWritesWhatTheCpuGsDrawsIntoBothBuffers) {
    const struct {
        std::uint32_t psm, zpsm, fbmsk;
        GSVector4i rect;
    } rows[] = {
        {0x00, 0x30, 0, {0, 0, 192, 100}},          {0x01, 0x31, 0, {0, 3, 192, 61}},
        {0x02, 0x32, 0x00FF00FFu, {0, 0, 131, 70}}, {0x0A, 0x3A, 0, {5, 7, 192, 33}},
        {0x00, 0x31, 0xFF000000u, {0, 0, 192, 64}},
    };
    const std::vector<std::uint8_t> bytes = backgroundBytes(11);
    for (const auto& row : rows) {
        background(bytes);
        GSKickVertex v0{}, v1{};
        v1.r = 0x17;
        v1.g = 0x5C;
        v1.b = 0x3A;
        v1.a = 0x8F;
        v1.z = 0x89ABCDEFu;
        v0.z = v1.z;
        // The colour is on the second vertex only, as a sprite takes it from there: bytes 0x8F,
        // 0x3A, 0x5C and 0x17 are the 0x8F3A5C17 given to the CPU GS. The first vertex has colour
        // 0, so reading the wrong one shows at once.
        vertices({v0, v1}, 6);
        GSDrawContextRegs& ctx = r->curEnv.CTXT[0];
        // The clear finds its addresses through the context's tables, which normally follow the
        // registers. They are bound by hand here and have to agree with the FBP, ZBP and format
        // fields set next.
        ctx.frameTable = GSPsmTable[row.psm].Bind(0x20 * 32, 3, row.psm);
        ctx.zTable = GSPsmTable[row.zpsm].Bind(0x60 * 32, 3, row.zpsm);
        r->drawFRAME.FBP = 0x20;
        r->drawFRAME.FBW = 3;
        r->drawFRAME.PSM = row.psm;
        r->drawFRAME.FBMSK = row.fbmsk;
        r->drawZBUF.ZBP = 0x60;
        r->drawZBUF.PSM = row.zpsm;
        r->drawRect[0] = row.rect.left;
        r->drawRect[1] = row.rect.top;
        r->drawRect[2] = row.rect.right;
        r->drawRect[3] = row.rect.bottom;
        r->overlapKind = 3;
        r->transfers.clear();
        EXPECT_TRUE(r->ClearInLocalMemory(false, false, true, 0, false, false, true, 0));

        cpuSprite(0x20, 3, row.psm, row.fbmsk, row.rect, 0x8F3A5C17u,
                  0x60ull | static_cast<std::uint64_t>(row.zpsm) << 24, v1.z);
        EXPECT_EQ(firstDifference(), -1) << row.psm << " " << row.zpsm;

        // One record for each buffer, the frame first and then the depth. The bases are in blocks,
        // page times 32, and the rectangle is the draw's own. The list was emptied before the
        // call, so a leftover from the previous row cannot make up the count.
        ASSERT_EQ(r->transfers.size(), 2u);
        EXPECT_EQ(r->transfers[0].bitbltbuf.DBP, 0x20u * 32);
        EXPECT_EQ(r->transfers[0].bitbltbuf.DPSM, row.psm);
        EXPECT_EQ(r->transfers[1].bitbltbuf.DBP, 0x60u * 32);
        EXPECT_EQ(r->transfers[1].bitbltbuf.DPSM, row.zpsm);
        for (const GSTransferRecord& t : r->transfers) {
            EXPECT_EQ(t.localMove, 3u);
            EXPECT_EQ(t.bitbltbuf.DBW, 3u);
            EXPECT_EQ(t.rect, row.rect);
        }
    }

    // Both buffers idle: done, and nothing written.
    background(bytes);
    EXPECT_TRUE(r->ClearInLocalMemory(true, false, false, 0, true, false, false, 0));
    EXPECT_EQ(std::memcmp(r->LocalMemory().data(), bytes.data(), kMem), 0);
    // Primitives that may overlap, or a rectangle narrower than the buffer
    // less one column of pages, are drawn instead.
    r->overlapKind = 1;
    EXPECT_FALSE(r->ClearInLocalMemory(false, false, true, 0, true, false, false, 0));
    r->overlapKind = 3;
    r->drawRect[0] = 0;
    // The buffer is 3 * 64 = 192 wide, and less one page column that is 128. So 127 is one pixel
    // too narrow and is refused, while the 128 used further down is enough.
    r->drawRect[2] = 127;
    EXPECT_FALSE(r->ClearInLocalMemory(false, false, true, 0, true, false, false, 0));
    // A refusal has to come before the first write, since the caller will then draw the primitive
    // the ordinary way.
    EXPECT_EQ(std::memcmp(r->LocalMemory().data(), bytes.data(), kMem), 0);
    // Not a candidate: written but unrecorded, and not finished.
    r->drawRect[2] = 128;
    r->transfers.clear();
    // Differs from the refusals above: the memory is written, yet the answer is false so that the
    // draw still goes on. The third argument is what separates this from the recorded clears.
    EXPECT_FALSE(r->ClearInLocalMemory(false, false, false, 0, true, false, false, 0));
    EXPECT_TRUE(r->transfers.empty());
    EXPECT_NE(std::memcmp(r->LocalMemory().data(), bytes.data(), kMem), 0);
}

// A tall sprite whose texture lies inside the frame's memory, further down:
// the sprite is drawn into the texture and written back, as the CPU GS
// draws it into the frame.
TEST_F(LocalMemoryClear, ATallSpriteExtensionWritesWhatTheCpuGsDraws) {
    background(backgroundBytes(7));
    constexpr std::uint32_t kTbp0 = 512; // texture row 0 is frame row 512 at width 1
    constexpr int kTexH = 600;
    // Rows 1504 to 1536 of the frame are rows 992 to 1024 of the texture, 512 further down, so the
    // sprite writes below the 600 rows the source starts with. It reads texture rows 100 to 132,
    // which are frame rows 612 to 644, clear of what it writes.
    const GSVector4i sprite{0, 1504, 64, 1536};
    constexpr int kV0 = 100;

    // The CPU GS: DECAL with the texture's alpha, nearest, no blending.
    cpu.writeRegister(0x00, 6 | 1u << 4 | 1u << 8);
    cpu.writeRegister(0x06, gs_manual::tex0(kTbp0, 1, 0, 6, 10, 0, 0, 0, 0, 0, 1, 1));
    cpu.writeRegister(0x14, 0);
    cpu.writeRegister(0x08, 0);
    cpu.writeRegister(0x18, 0);
    cpu.writeRegister(0x40, gs_manual::scissor(0, 2047, 0, 2047));
    cpu.writeRegister(0x47, 1ull << 16 | 1ull << 17);
    cpu.writeRegister(0x42, 0);
    cpu.writeRegister(0x4C, gs_manual::frame(0, 1, 0));
    cpu.writeRegister(0x4E, 0x1F0ull | 0x30ull << 24 | 1ull << 32);
    cpu.writeRegister(0x03, 0 | static_cast<std::uint64_t>(kV0 * 16) << 16);
    cpu.writeRegister(0x05, static_cast<std::uint64_t>(sprite.left * 16) |
                                static_cast<std::uint64_t>(sprite.top * 16) << 16);
    cpu.writeRegister(0x03, 64 * 16 | static_cast<std::uint64_t>((kV0 + 32) * 16) << 16);
    cpu.writeRegister(0x05, static_cast<std::uint64_t>(sprite.right * 16) |
                                static_cast<std::uint64_t>(sprite.bottom * 16) << 16);
    cpu.backend()->waitIdle(0);

    // Ours: a source uploaded from local memory.
    GIFRegTEX0 tex0;
    tex0.TBP0 = kTbp0;
    tex0.TBW = 1;
    tex0.PSM = 0;
    tex0.TW = 6;
    tex0.TH = 10;
    GSTextureCache::Source* src = new GSTextureCache::Source(tex0, GIFRegTEXA());
    src->nativeSize = {64, kTexH};
    src->deviceTexture =
        g_gs_device->CreateSampledTexture(64, kTexH, 1, GSTexture::Format::Rgba8, false);
    ASSERT_NE(src->deviceTexture, nullptr);
    std::vector<std::uint32_t> texels(64 * kTexH);
    for (int y = 0; y < kTexH; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Filled through the independent address functions, texel by texel, so that the source
            // holds exactly what the CPU GS would sample before the sprite is drawn.
            texels[y * 64 + x] =
                gs_manual::readAt(r->LocalMemory().data(), 0, gs_manual::locate(0, kTbp0, 1, x, y));
        }
    }
    ASSERT_TRUE(src->deviceTexture->Update({0, 0, 64, kTexH}, texels.data(), 64 * 4, 0));

    r->drawFRAME.FBP = 0;
    r->drawFRAME.FBW = 1;
    r->drawFRAME.PSM = 0;
    r->drawTEX0 = tex0;
    r->textureUsed = true;
    r->curEnv.PRIM.PRIM = 6;
    r->curEnv.PRIM.ABE = 0;
    r->curQueue->tail = 2;
    r->vertexTrace.filter = 0;
    r->vertexTrace.minTex[0] = 0;
    r->vertexTrace.minTex[1] = kV0;
    r->vertexTrace.maxTex[0] = 64;
    r->vertexTrace.maxTex[1] = kV0 + 32;
    // False means that the draw is finished and must not go on to the ordinary path. The sprite
    // ends at frame row 1536, and 1536 - 512 = 1024 is the new height of the source.
    EXPECT_FALSE(r->ExtendTallSpriteSource(nullptr, src, sprite));
    EXPECT_EQ(src->nativeSize, (GSVector2i{64, 1024})) << "the source grew to the sprite";
    EXPECT_EQ(firstDifference(), -1);
    delete src;

    // No feedback target: the draw is still written back from the source
    // as it is, and the texture made for the extension goes back to the
    // pool.
    src = new GSTextureCache::Source(tex0, GIFRegTEXA());
    src->nativeSize = {64, kTexH};
    src->deviceTexture =
        g_gs_device->CreateSampledTexture(64, kTexH, 1, GSTexture::Format::Rgba8, false);
    // A height no pooled texture has, so the feedback target must be made.
    const GSVector4i shorter{0, 1496, 64, 1528};
    // This sprite ends at row 1528, so the extension needs a texture 1528 - 512 = 1016 rows high.
    // Putting one in the pool lets that request succeed without an allocation, and the first
    // allocation to fail is then the feedback target's.
    g_gs_device->ReturnToPool(
        g_gs_device->CreateSampledTexture(64, 1016, 1, GSTexture::Format::Rgba8, false));
    device_->FailAllocations(2); // the device purges its pool and tries once more
    EXPECT_FALSE(r->ExtendTallSpriteSource(nullptr, src, shorter));
    EXPECT_EQ(src->nativeSize, (GSVector2i{64, kTexH}));
    delete src;
    // Checked after the source is deleted, because until then its own texture is rightly still
    // lent out.
    EXPECT_TRUE(device_->LentTextures().empty()) << "the extension's texture leaked";
    device_->FailAllocations(0);

    // Sprites that end above row 1024, or read through blending, go on.
    auto* other = new GSTextureCache::Source(tex0, GIFRegTEXA());
    // Ending exactly at row 1024 still counts as within the ordinary range. True means that
    // nothing was done and the normal draw should follow.
    EXPECT_TRUE(r->ExtendTallSpriteSource(nullptr, other, {0, 0, 64, 1024}));
    r->curEnv.PRIM.ABE = 1;
    EXPECT_TRUE(r->ExtendTallSpriteSource(nullptr, other, sprite));
    delete other;
}

TEST_F(DrawPredicates, ClearTargetsDirectlyClearsWholeTargetsWithTheRescaledAlpha) {
    GIFRegTEX0 tex0;
    tex0.TBW = 10;
    const struct {
        std::uint32_t psm;
        std::uint8_t alpha;
        std::uint32_t cleared;
        bool rescaled;
        std::int32_t alphaSeen;
    } rows[] = {
        {0x00, 0x40, 0x80FFFFFFu, true, 0x40},
        {0x00, 0x80, 0xFFFFFFFFu, true, 0x80},
        {0x00, 0x81, 0x81FFFFFFu, false, 0x81},
        {0x01, 0x40, 0x00FFFFFFu, false, -1}, // PSMCT24: not rescaled, alpha range untouched
    };
    for (const auto& row : rows) {
        tex0.PSM = row.psm;
        r->drawFRAME.PSM = row.psm;
        GSTextureCache::Target* ct =
            g_texture_cache->MakeDrawTarget(tex0, {640, 448}, {640, 448}, 1.0f, 0, true, 0, false,
                                            false, false, {0, 0, 640, 448}, nullptr);
        ASSERT_NE(ct, nullptr);
        ct->validRect = {0, 0, 640, 448};
        ct->formatFlag = true;
        // -1 is no possible alpha, so the 24-bit row can tell that its range was left alone.
        ct->alphaMaxSeen = ct->alphaMinSeen = -1;
        GSKickVertex v{};
        v.r = v.g = v.b = 0xFF;
        v.a = row.alpha;
        vertices({v, v}, 6);
        r->vertexTrace.equal = 0xFFFFu | 1u << 18;
        std::int32_t full[4] = {0, 0, 640, 448};
        std::copy(full, full + 4, r->drawRect);
        EXPECT_TRUE(r->ClearTargetsDirectly(ct, nullptr, false, false)) << row.psm;
        // No pixels have been written at this point. The texture just remembers that it is to be
        // cleared and with what, which is why the test can read the colour back from it.
        EXPECT_EQ(ct->deviceTexture->GetState(), GSTexture::State::ClearPending);
        EXPECT_EQ(ct->deviceTexture->GetClearColor(), row.cleared) << std::hex << row.alpha;
        EXPECT_EQ(ct->alphaRescaled, row.rescaled);
        EXPECT_EQ(ct->alphaMaxSeen, row.alphaSeen);
        EXPECT_EQ(ct->alphaMinSeen, row.alphaSeen);
        // One row short of the valid area: drawn instead.
        r->drawRect[3] = 447;
        EXPECT_FALSE(r->ClearTargetsDirectly(ct, nullptr, false, false));
        EXPECT_FALSE(r->ClearTargetsDirectly(ct, nullptr, true, false));
        r->drawRect[3] = 448;
        r->vertexTrace.equal = 0xFFFFu;
        EXPECT_FALSE(r->ClearTargetsDirectly(ct, nullptr, false, false)) << "Z not constant";
        g_texture_cache->ClearAll(true, true, true);
    }

    // A depth target takes Z scaled to [0, 1) and its top byte as alpha.
    tex0.PSM = 0x30;
    GSTextureCache::Target* dt =
        g_texture_cache->MakeDrawTarget(tex0, {640, 448}, {640, 448}, 1.0f, 1, true, 0, false,
                                        false, false, {0, 0, 640, 448}, nullptr);
    ASSERT_NE(dt, nullptr);
    dt->validRect = {0, 0, 640, 448};
    GSKickVertex z{};
    z.z = 0x80000000u;
    vertices({z, z}, 6);
    r->drawZBUF.PSM = 0x30;
    r->vertexTrace.equal = 0xFFFFu | 1u << 18;
    EXPECT_TRUE(r->ClearTargetsDirectly(nullptr, dt, false, false));
    // 0x80000000 divided by 2^32 is exactly 0.5, so the exact comparison holds. The top byte of
    // the same value is the 0x80 expected as alpha.
    EXPECT_EQ(dt->deviceTexture->GetClearDepth(), 0.5f);
    EXPECT_EQ(dt->alphaMaxSeen, 0x80);
    EXPECT_FALSE(r->ClearTargetsDirectly(nullptr, dt, false, true));
    g_texture_cache->ClearAll(true, true, true);
}

// ---- Texture shuffles ----

struct SpriteRow {
    int x0, y0, x1, y1;
    int u0, v0, u1, v1;
};

class TextureShuffle : public DrawPredicates {
protected:
    // Sprites in pixels and texels (integer UV).
    void sprites(std::initializer_list<SpriteRow> list) { sprites(std::vector<SpriteRow>(list)); }
    // Fills the queue as a fixed-UV sprite draw, with positions and texels times 16: pixel 8 is
    // stored as 128. The primitive class is set by hand because no vertex trace runs here, and the
    // classifier works from the vertices and registers alone.
    void sprites(const std::vector<SpriteRow>& list) {
        r->curEnv.PRIM.PRIM = 6;
        r->curEnv.PRIM.TME = 1;
        r->curEnv.PRIM.FST = 1;
        r->vertexTrace.primClass = 3;
        std::uint32_t n = 0;
        for (const SpriteRow& s : list) {
            GSKickVertex a{}, b{};
            a.x = static_cast<std::uint16_t>(s.x0 * 16);
            a.y = static_cast<std::uint16_t>(s.y0 * 16);
            a.u = static_cast<std::uint16_t>(s.u0 * 16);
            a.v = static_cast<std::uint16_t>(s.v0 * 16);
            b.x = static_cast<std::uint16_t>(s.x1 * 16);
            b.y = static_cast<std::uint16_t>(s.y1 * 16);
            b.u = static_cast<std::uint16_t>(s.u1 * 16);
            b.v = static_cast<std::uint16_t>(s.v1 * 16);
            r->curQueue->vertices[n] = a;
            r->curQueue->vertices[n + 1] = b;
            r->curIndexList->indices[n] = static_cast<std::uint16_t>(n);
            r->curIndexList->indices[n + 1] = static_cast<std::uint16_t>(n + 1);
            n += 2;
        }
        r->curIndexList->count = n;
    }
    void formats(std::uint32_t framePsm, std::uint32_t texPsm, std::uint32_t fbmsk,
                 std::uint32_t fbp = 0x10, std::uint32_t tbp = 0) {
        GSDrawContextRegs& x = r->curEnv.CTXT[0];
        x.FRAME.PSM = framePsm;
        x.FRAME.FBMSK = fbmsk;
        x.FRAME.FBP = fbp;
        x.TEX0.PSM = texPsm;
        x.TEX0.TBP0 = tbp;
        // The draw keeps its own copy of the frame register, so both are set. If they differed,
        // the result would depend on which of them the classifier happens to read.
        r->drawFRAME = x.FRAME;
    }
    using Result = GSRendererHW::TextureShuffleResult;
};

TEST_F(TextureShuffle, KindsAndChannelsOfTheEdgeCases) {
    const struct {
        const char* name;
        std::vector<SpriteRow> sprites;
        std::uint32_t framePsm, texPsm, fbmsk, fbp, tbp;
        Result expect;
    } rows[] = {
        {"32-bit source in transposed 8 x 8 blocks",
         {{0, 0, 8, 8, 0, 0, 8, 8}, {0, 8, 8, 16, 8, 0, 16, 8}},
         0x02,
         0x00,
         0x0000FFFFu,
         0x10,
         0,
         {7, 0x100, false}},
        {"the same with another mask",
         {{0, 0, 8, 8, 0, 0, 8, 8}, {0, 8, 8, 16, 8, 0, 16, 8}},
         0x02,
         0x00,
         0x0000FFFEu,
         0x10,
         0,
         {}},
        {"one 2 x 2 sprite on one texel",
         {{0, 0, 2, 2, 5, 5, 6, 6}},
         0x02,
         0x02,
         0,
         0x10,
         0,
         {8, 0x00A, false}},
        {"8 pixels on, 8 texels across",
         {{0, 0, 8, 8, 8, 0, 16, 8}, {16, 0, 24, 8, 24, 0, 32, 8}},
         0x02,
         0x02,
         0,
         0x10,
         0,
         {2, 0x00A, false}},
        {"16 wide in place, low bits masked",
         {{0, 0, 16, 8, 0, 0, 16, 8}, {16, 0, 32, 8, 16, 0, 32, 8}},
         0x02,
         0x02,
         0x3FFFu,
         0x10,
         0,
         {1, 0x0A0, false}},
        {"a mirrored first sprite, judged by the second",
         {{0, 0, 8, 8, 8, 0, 0, 8}, {8, 0, 16, 8, 16, 0, 24, 8}, {16, 0, 24, 8, 24, 0, 32, 8}},
         0x02,
         0x02,
         0,
         0x10,
         0,
         {2, 0x005, false}},
        {"apart and not adjacent",
         {{8, 0, 16, 8, 16, 0, 24, 8}, {40, 0, 48, 8, 24, 0, 32, 8}},
         0x02,
         0x02,
         0,
         0x10,
         0,
         {}},
        {"a mirrored sprite alone", {{0, 0, 8, 8, 8, 0, 0, 8}}, 0x02, 0x02, 0, 0x10, 0, {}},
        {"a 32-bit frame", {{0, 0, 8, 8, 8, 0, 16, 8}}, 0x00, 0x02, 0, 0x10, 0, {}},
        {"the frame at the texture's base keeps the across bits",
         {{0, 0, 16, 8, 8, 0, 24, 8}},
         0x02,
         0x02,
         0,
         0,
         0,
         {2, 0x00F, false}},
    };
    // An empty Result is the answer for a draw that is no shuffle. The rows often come in pairs
    // that differ in one thing: the mask 0x0000FFFF is recognised and 0x0000FFFE is not, and a
    // mirrored sprite counts when another follows it but not alone.
    for (const auto& row : rows) {
        sprites(row.sprites);
        formats(row.framePsm, row.texPsm, row.fbmsk, row.fbp, row.tbp);
        const Result got = r->ClassifyTextureShuffle(false);
        EXPECT_EQ(got.kind, row.expect.kind) << row.name;
        EXPECT_EQ(got.channels, row.expect.channels) << row.name << std::hex << " " << got.channels;
        EXPECT_FALSE(got.special) << row.name;
    }

    // Untextured, and an odd index count.
    sprites({{0, 0, 8, 8, 8, 0, 16, 8}});
    formats(0x02, 0x02, 0);
    r->curEnv.PRIM.TME = 0;
    EXPECT_EQ(r->ClassifyTextureShuffle(false), Result{});
    r->curEnv.PRIM.TME = 1;
    r->curIndexList->count = 3;
    EXPECT_EQ(r->ClassifyTextureShuffle(false), Result{});
    r->curIndexList->count = 2;
    // Restoring the count brings the shuffle back, which shows that the refusals above came from
    // the texture flag and the odd count and not from the sprites.
    EXPECT_EQ(r->ClassifyTextureShuffle(false).kind, 2u);
    EXPECT_EQ(r->ClassifyTextureShuffle(true), Result{}) << "two indices are no quad";
}

// ---- Host coordinates ----

TEST_F(DrawPredicates, VertexTransformTakesTheNativeOrTheUpscaledBranch) {
    vertices({vz(0), vz(0)}, 6);
    r->curEnv.CTXT[0].XYOFFSET.OFX = 16 * 2048;
    r->curEnv.CTXT[0].XYOFFSET.OFY = 16 * 1024;
    const GSVector2i device{1280, 896}, native{640, 448};
    const struct {
        std::uint8_t mode;
        float upscale;
        std::uint32_t shuffle;
        bool upscaled;
    } rows[] = {
        {0, 1.0f, 0, false}, {4, 1.0f, 1, false}, {0, 2.0f, 0, true},  {3, 2.0f, 0, true},
        {4, 2.0f, 0, false}, {4, 2.0f, 6, true},  {5, 2.0f, 0, false},
    };
    // Mode 4 goes native at scale 2 unless a shuffle is running, as its two rows show, and mode 5
    // goes native with an offset of its own. At scale 1 the shuffle makes no difference.
    for (const auto& row : rows) {
        GSConfig.halfPixelOffset = row.mode;
        r->shuffleKind = row.shuffle;
        const auto f = r->SetupVertexTransform(nullptr, row.upscale, device, native);
        // Clip space is 2 wide, so a native step of a sixteenth is 2 / (640 * 16) = 1/5120. The
        // upscaled form, 4 / (1280 * 16), comes to the same here because the device is exactly
        // twice the native size; the two branches then differ in the offset.
        const float sx = row.upscaled ? 2.0f * row.upscale / (1280 * 16.0f) : 2.0f / (640 * 16.0f);
        const float sy = row.upscaled ? 2.0f * row.upscale / (896 * 16.0f) : 2.0f / (448 * 16.0f);
        float ox = row.upscaled ? -1.0f / 1280 : -1.0f / 640;
        float oy = row.upscaled ? -1.0f / 896 : -1.0f / 448;
        if (!row.upscaled && row.mode == 5) {
            // Half a pixel is 1 / width in clip space. Mode 5 keeps the native scale but moves by
            // half an upscaled pixel: 1 / (640 * 2) instead of 1/640.
            ox = -1.0f / (640 * row.upscale);
            oy = -1.0f / (448 * row.upscale);
        }
        EXPECT_EQ(f.x, sx) << int{row.mode} << " " << row.upscale;
        EXPECT_EQ(f.y, sy);
        EXPECT_EQ(r->setup.cb_vs.vertex_scale[0], sx);
        // Compared exactly, so the order of the float operations belongs to the contract.
        // Regrouping the sum in the renderer can change the last bit and fail here.
        EXPECT_EQ(r->setup.cb_vs.vertex_offset[0], sx * 16 * 2048 + ox + 1.0f);
        EXPECT_EQ(r->setup.cb_vs.vertex_offset[1], sy * 16 * 1024 + oy + 1.0f);
    }
    // The selector's bits.
    r->curEnv.PRIM.FST = 1;
    r->textureUsed = true;
    r->SetupVertexTransform(nullptr, 1.0f, device, native);
    EXPECT_EQ(r->setup.vs.fst(), 1u);
    EXPECT_EQ(r->setup.vs.tme(), 1u);
    EXPECT_EQ(r->setup.vs.iip(), 0u) << "sprites have a flat colour";
}

TEST_F(DrawPredicates, DrawAndSampleAreasGrowByAPixelAndStayOnTheSurface) {
    r->vertexTrace.minPos[0] = 10.5f;
    r->vertexTrace.minPos[1] = 0.0f;
    r->vertexTrace.maxPos[0] = 640.0f;
    r->vertexTrace.maxPos[1] = 100.25f;
    // The pixel is added in native units, before scaling: 10.5 - 1 = 9.5 gives 9, and at scale 2
    // it is 19. At the bottom 100.25 + 1 gives 101, and doubled 202. The right edge, 641, is cut
    // to the surface, and so is the top, -1.
    EXPECT_EQ(r->ComputeDrawArea({640, 448}, 1.0f), (GSVector4i{9, 0, 640, 101}));
    EXPECT_EQ(r->ComputeDrawArea({1280, 896}, 2.0f), (GSVector4i{19, 0, 1280, 202}));
    EXPECT_EQ(r->ComputeSampleArea({256, 256}, {0, 4, 64, 300}, {0, 0}, 1.0f),
              (GSVector4i{0, 3, 65, 256}));
    // The offset is added first, then the one-pixel margin, then the scale: (0 + 16 - 1) * 2 = 30
    // on the left and (64 + 16 + 1) * 2 = 162 on the right.
    EXPECT_EQ(r->ComputeSampleArea({512, 512}, {0, 4, 64, 32}, {16, 8}, 2.0f),
              (GSVector4i{30, 22, 162, 82}));
}

// ---- Upscaled text ----

GSKickVertex xyuv(int x, int y, int u, int v) {
    GSKickVertex k{};
    k.x = static_cast<std::uint16_t>(x);
    k.y = static_cast<std::uint16_t>(y);
    k.u = static_cast<std::uint16_t>(u);
    k.v = static_cast<std::uint16_t>(v);
    return k;
}

TEST(UpscaledText, TheVariableTurnsTheTriangleTestOffOnlyWithALeadingZero) {
    // Two sloped triangles a texel a pixel from V fraction 8 on a whole
    // row, and one flat.
    const GSKickVertex v[] = {
        xyuv(0, 160, 0, 8),       xyuv(256, 160, 256, 8), xyuv(0, 416, 0, 264),
        xyuv(256, 416, 256, 264), xyuv(256, 160, 256, 8), xyuv(0, 416, 0, 264),
        xyuv(0, 160, 0, 8),       xyuv(16, 160, 16, 8),   xyuv(0, 176, 0, 8),
    };
    const std::uint16_t idx[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint16_t flatOnly[] = {6, 7, 8};
    const char* saved = std::getenv("VX_GS_TEXT_FIX");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    const std::string keep = saved != nullptr ? saved : "";
    const struct {
        const char* value; // null: unset
        bool on;
    } rows[] = {{nullptr, true}, {"", true}, {"1", true}, {"0", false}, {"0abc", false}};
    for (const auto& row : rows) {
        if (row.value == nullptr) {
            unsetenv("VX_GS_TEXT_FIX");
        } else {
            setenv("VX_GS_TEXT_FIX", row.value, 1);
        }
        // Drops the remembered answer so that the next call reads the environment again. Without
        // it the first row would decide all the others.
        GSRendererHW::ResetTextFixForTest();
        EXPECT_EQ(GSRendererHW::LooksLikeHalfTexelText(v, idx, 9, 0), row.on)
            << (row.value ? row.value : "(unset)");
        // Read once: a later change is not seen.
        setenv("VX_GS_TEXT_FIX", row.on ? "0" : "1", 1);
        EXPECT_EQ(GSRendererHW::LooksLikeHalfTexelText(v, idx, 9, 0), row.on);
    }
    // With the variable unset the test is on, so each false below comes from the geometry and not
    // from the switch.
    unsetenv("VX_GS_TEXT_FIX");
    GSRendererHW::ResetTextFixForTest();
    EXPECT_FALSE(GSRendererHW::LooksLikeHalfTexelText(v, flatOnly, 3, 0)) << "nothing counted";
    EXPECT_FALSE(GSRendererHW::LooksLikeHalfTexelText(v, idx, 9, 8)) << "rows off the pixel grid";
    GSKickVertex steep[9];
    std::copy(v, v + 9, steep);
    // The first triangle now climbs 280 - 8 = 272 units of V over 256 units of Y, no longer a
    // texel a pixel.
    steep[2].v = 280; // V runs faster than Y
    EXPECT_FALSE(GSRendererHW::LooksLikeHalfTexelText(steep, idx, 9, 0));
    if (saved != nullptr) {
        setenv("VX_GS_TEXT_FIX", keep.c_str(), 1);
    }
    // Forgets the answer once more after the variable has been put back, so that later callers in
    // this process see the real environment.
    GSRendererHW::ResetTextFixForTest();
}

TEST(UpscaledText, AFontSpriteEndingOnTexel200StopsJustShortOfIt) {
    const struct {
        int leftX, rightX; // of the U = 3200 vertex and the U = 0 vertex
        int movedX;
        int u;
    } rows[] = {
        {0, 4800, 2, 0xC7F}, // the U = 3200 vertex on the left moves right
        {0, 1600, 1, 0xC7F},
        {4800, 0, 4800, 0xC80}, // on the right: left alone
    };
    for (const auto& row : rows) {
        GSKickVertex v[2] = {xyuv(row.leftX, 0, 3200, 0x208), xyuv(row.rightX, 0, 0, 0x688)};
        const std::uint16_t idx[] = {0, 1};
        GSRendererHW::ClampFontSpriteU(v, idx, 2);
        // Texel 200 is U 3200, or 0xC80, and it steps back one unit to 0xC7F. The vertex moves
        // with it to keep the mapping: over 4800 units of X one unit of U is 1.5 wide and the move
        // is 2, over 1600 units it is 0.5 and the move is 1.
        EXPECT_EQ(v[0].x, row.movedX) << row.leftX << " " << row.rightX;
        EXPECT_EQ(v[0].u, row.u);
        EXPECT_EQ(v[1].x, row.rightX);
    }
    // Outside the font's box by more than 24 sixteenths: left alone.
    GSKickVertex v[2] = {xyuv(0, 0, 3200, 0x208 + 25), xyuv(1600, 0, 0, 0x688 + 25)};
    const std::uint16_t idx[] = {0, 1};
    GSRendererHW::ClampFontSpriteU(v, idx, 2);
    EXPECT_EQ(v[0].u, 3200);
}

// ---- Primitives as the host draws them ----

TEST_F(DrawPredicates, LinesWidenToTheQuadsOfTheirFourVertexCorners) {
    const std::uint16_t lines[] = {0, 1, 1, 2};
    std::copy(std::begin(lines), std::end(lines), r->curIndexList->indices);
    r->curIndexList->count = 4;
    r->WidenLineIndices();
    const std::vector<std::uint16_t> expect = {0, 1, 6, 1, 6, 7, 4, 5, 10, 5, 10, 11};
    ASSERT_EQ(r->curIndexList->count, 12u);
    EXPECT_EQ(std::vector<std::uint16_t>(r->curIndexList->indices, r->curIndexList->indices + 12),
              expect);
}

// The rasteriser's coverage: a pixel centre inside the triangle, or on an
// edge that is a top or left edge (positions in 1/16 pixel).
bool covers(const GSKickVertex& a, const GSKickVertex& b, const GSKickVertex& c, long px, long py) {
    // Copied into signed longs because the products of differences can be negative and are larger
    // than 16 bits.
    long ax = a.x, ay = a.y, bx = b.x, by = b.y, cx = c.x, cy = c.y;
    long area = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    if (area == 0) {
        return false;
    }
    if (area < 0) {
        // Swapping two corners turns the winding round, so that inside is the positive side of all
        // three edges whichever way the triangle was given.
        std::swap(bx, cx);
        std::swap(by, cy);
    }
    auto edge = [&](long x0, long y0, long x1, long y1) {
        // Zero means that the centre lies exactly on the edge. Two triangles sharing an edge run
        // along it in opposite directions, so the top-left rule gives such a centre to one of them
        // and not to both.
        const long e = (x1 - x0) * (py - y0) - (y1 - y0) * (px - x0);
        if (e != 0) {
            return e > 0;
        }
        // Counter-clockwise in y-down coordinates: a top edge runs left, a
        // left edge runs down.
        const bool top = y0 == y1 && x1 < x0;
        const bool left = y1 > y0;
        return top || left;
    };
    return edge(ax, ay, bx, by) && edge(bx, by, cx, cy) && edge(cx, cy, ax, ay);
}

TEST_F(DrawPredicates, SpritesBecomeTwoTrianglesCoveringExactlyTheirPixels) {
    struct Sprite {
        int x0, y0, x1, y1;
    };
    // Besides a plain square there is one sprite a single row high, one a single column wide, and
    // one given right to left, from x 17 to 9. The last shows that the covered pixels do not
    // depend on which corner comes first.
    const Sprite sprites[] = {{0, 0, 8, 8}, {3, 5, 20, 6}, {100, 40, 101, 90}, {17, 2, 9, 30}};
    r->curEnv.PRIM.PRIM = 6;
    r->curEnv.PRIM.TME = 1;
    r->curEnv.PRIM.FST = 1;
    std::uint32_t n = 0;
    for (const Sprite& sp : sprites) {
        GSKickVertex a{}, b{};
        a.x = static_cast<std::uint16_t>(sp.x0 * 16);
        a.y = static_cast<std::uint16_t>(sp.y0 * 16);
        a.u = 1;
        a.v = 2;
        a.r = 0x11;
        a.z = 7;
        b.x = static_cast<std::uint16_t>(sp.x1 * 16);
        b.y = static_cast<std::uint16_t>(sp.y1 * 16);
        b.u = 3;
        b.v = 4;
        // The colour differs from sprite to sprite, 0x22, 0x24 and so on, so that vertices taken
        // from a neighbouring sprite are noticed and not just those from the wrong end of the same
        // one.
        b.r = 0x22 + n;
        b.z = 9;
        b.q = 2.0f;
        r->curQueue->vertices[n] = a;
        r->curQueue->vertices[n + 1] = b;
        r->curIndexList->indices[n] = static_cast<std::uint16_t>(n);
        r->curIndexList->indices[n + 1] = static_cast<std::uint16_t>(n + 1);
        n += 2;
    }
    r->curQueue->tail = n;
    r->curIndexList->count = n;
    r->ExpandSpritesToTriangles();
    // Two vertices become four and two indices become six for each sprite. The later sprites'
    // input must not be lost when the earlier ones grow in the same arrays, which is why more than
    // one sprite is expanded.
    ASSERT_EQ(r->curQueue->tail, 2 * n);
    ASSERT_EQ(r->curIndexList->count, 3 * n);
    const GSKickVertex* v = r->curQueue->vertices;
    const std::uint16_t* idx = r->curIndexList->indices;
    for (std::uint32_t k = 0; k < n / 2; ++k) {
        const Sprite& sp = sprites[k];
        const std::vector<std::uint16_t> expect = {
            static_cast<std::uint16_t>(4 * k),     static_cast<std::uint16_t>(4 * k + 1),
            static_cast<std::uint16_t>(4 * k + 2), static_cast<std::uint16_t>(4 * k + 1),
            static_cast<std::uint16_t>(4 * k + 2), static_cast<std::uint16_t>(4 * k + 3)};
        EXPECT_EQ(std::vector<std::uint16_t>(idx + 6 * k, idx + 6 * k + 6), expect);
        for (int c = 0; c < 4; ++c) {
            const GSKickVertex& w = v[4 * k + c];
            EXPECT_EQ(w.r, 0x22 + 2 * k) << "the second vertex's colour";
            EXPECT_EQ(w.z, 9u);
            EXPECT_EQ(w.q, 2.0f);
            // Bit 0 of the corner number picks the horizontal end and bit 1 the vertical one.
            // Texture coordinates follow their corner, while colour, Z and Q are the second
            // vertex's at all four.
            EXPECT_EQ(w.u, (c & 1) ? 3 : 1);
            EXPECT_EQ(w.v, (c & 2) ? 4 : 2);
        }
        const int left = std::min(sp.x0, sp.x1), right = std::max(sp.x0, sp.x1);
        const int top = std::min(sp.y0, sp.y1), bottom = std::max(sp.y0, sp.y1);
        // Two pixels beyond the rectangle on each side are tested too, so a sprite that grows is
        // caught. The count must be exactly 1 inside: 0 would be a gap along the diagonal and 2 a
        // pixel drawn twice, which blending would show.
        for (int y = top - 2; y < bottom + 2; ++y) {
            for (int x = left - 2; x < right + 2; ++x) {
                const long px = x * 16 + 8, py = y * 16 + 8;
                const int hits =
                    covers(v[idx[6 * k]], v[idx[6 * k + 1]], v[idx[6 * k + 2]], px, py) +
                    covers(v[idx[6 * k + 3]], v[idx[6 * k + 4]], v[idx[6 * k + 5]], px, py);
                const bool inside = x >= left && x < right && y >= top && y < bottom;
                ASSERT_EQ(hits, inside ? 1 : 0) << "sprite " << k << " pixel " << x << "," << y;
            }
        }
    }
}

TEST_F(DrawPredicates, ShiftingByPagesWrapsTheBasesAndMovesTheVertices) {
    r->drawFRAME.FBP = 511;
    r->drawZBUF.ZBP = 100;
    vertices({xyuv(160, 320, 0, 0), xyuv(480, 640, 0, 0)}, 6);
    std::int32_t rect[4] = {10, 20, 30, 40};
    std::copy(rect, rect + 4, r->drawRect);
    r->ShiftDrawByPages(2, 3, 64, -8);
    // 511 + 2 = 513 wraps at 512 pages to 1, while the depth base simply moves to 103. The
    // vertices move by sixteenths, 64 * 16 = 1024 to the right and 8 * 16 = 128 up, and the draw
    // rectangle by whole pixels.
    EXPECT_EQ(r->drawFRAME.FBP, 1u);
    EXPECT_EQ(r->drawZBUF.ZBP, 103u);
    EXPECT_EQ(r->curQueue->vertices[0].x, 160 + 1024);
    EXPECT_EQ(r->curQueue->vertices[1].y, 640 - 128);
    EXPECT_EQ(r->drawRect[0], 74);
    EXPECT_EQ(r->drawRect[3], 32);
}

// ---- Target sizes ----

std::vector<std::string> g_hwLines;
void captureHwLine(int, int, std::string_view text) {
    // Stored as a string of its own, because the view belongs to the caller and need not outlive
    // the call.
    g_hwLines.emplace_back(text);
}

TEST_F(DrawPredicates, ValidSizeRoundsToPagesAndStopsAt2047) {
    GSDrawContextRegs& x = r->curEnv.CTXT[0];
    r->drawFRAME.PSM = 0;
    r->drawFRAME.FBW = 10;
    vertices({vz(0), vz(0)}, 6);
    const struct {
        std::int32_t rect[4];
        std::int32_t scissor[4];
        std::uint32_t fbw;
        GSVector2i size;
        bool warned;
    } rows[] = {
        {{0, 0, 640, 448}, {0, 0, 640, 448}, 10, {640, 448}, false},
        {{0, 0, 600, 430}, {0, 0, 640, 448}, 10, {640, 448}, false},
        {{0, 0, 640, 2040}, {0, 0, 640, 2048}, 10, {640, 2047}, true},
        {{0, 0, 64, 100}, {0, 0, 2048, 2048}, 40, {2047, 128}, true},
    };
    logSetSink(4, captureHwLine);
    for (const auto& row : rows) {
        g_hwLines.clear();
        std::copy(row.rect, row.rect + 4, r->drawRect);
        std::copy(row.scissor, row.scissor + 4, x.scissorRect);
        r->drawFRAME.FBW = row.fbw;
        // 600 x 430 rounds up to ten pages of 64 across and fourteen of 32 down, 640 x 448. 2040
        // rows round up to 2048 and are cut to 2047 with a warning. In the last row the width
        // follows the scissor and the wide buffer, not the 64-pixel rectangle, and the 100 rows
        // become 128.
        EXPECT_EQ(r->GetValidSize(nullptr, false), row.size) << row.rect[3];
        const bool warned = std::any_of(g_hwLines.begin(), g_hwLines.end(), [](const auto& l) {
            return l.find("Warning: GetValidSize out of bounds, X:") != std::string::npos;
        });
        EXPECT_EQ(warned, row.warned) << row.rect[3];
    }
    // The sink is global, so it is taken out again before later tests log anything.
    logSetSink(0, nullptr);

    // 40 pages in rows of ten are four rows of 32 lines, 128. A buffer width of 0 divides as if it
    // were 1, so 3 pages of 64 lines give 192. For the 8-bit format, 9 pages in rows of four are
    // two full rows of 64, and the page left over is dropped.
    EXPECT_EQ(GSRendererHW::PageCountRect(10, 0x00, 40), (GSVector4i{0, 0, 640, 128}));
    EXPECT_EQ(GSRendererHW::PageCountRect(0, 0x02, 3), (GSVector4i{0, 0, 0, 192}));
    EXPECT_EQ(GSRendererHW::PageCountRect(4, 0x13, 9), (GSVector4i{0, 0, 512, 128}));
}

TEST_F(DrawPredicates, ChannelShufflesAre8BitReadsIn8By2Pieces) {
    r->curEnv.PRIM.PRIM = 6;
    r->curEnv.PRIM.TME = 1;
    r->drawTEX0.PSM = 0x13;
    // Two sprites of 128 x 32 sixteenths, which is 8 x 2 pixels, side by side. That piece size is
    // what marks the draw as a channel shuffle once the texture is 8-bit.
    vertices({xyuv(0, 0, 0, 0), xyuv(128, 32, 0, 0), xyuv(128, 0, 0, 0), xyuv(256, 32, 0, 0)}, 6);
    r->vertexTrace.minPos[0] = 0;
    r->vertexTrace.minPos[1] = 0;
    r->vertexTrace.maxPos[0] = 64;
    r->vertexTrace.maxPos[1] = 64;
    EXPECT_TRUE(r->IsChannelShuffleDraw());
    r->drawTEX0.PSM = 0x14;
    EXPECT_FALSE(r->IsChannelShuffleDraw()) << "a 4-bit texture";
    r->drawTEX0.PSM = 0x13;
    r->vertexTrace.maxPos[1] = 65;
    r->vertexTrace.maxPos[0] = 65;
    EXPECT_FALSE(r->IsChannelShuffleDraw()) << "larger than 64 both ways";
}

// ---- Fixed-quad draws ----

TEST_F(DrawPredicates, AFixedQuadCoversItsRectangleOfTheTarget) {
    GSTexture* rt = device_->CreateRenderTarget(1280, 896, GSTexture::Format::Rgba8, false, false);
    GSTexture* ds = device_->CreateDepthStencil(320, 200, false, false);
    ASSERT_NE(rt, nullptr);
    ASSERT_NE(ds, nullptr);
    GSHardwareDrawSetup& s =
        r->PrepareHLEHardwareDraw(rt, nullptr, 2.0f, nullptr, 1.0f, {0, 0, 640, 448});
    EXPECT_EQ(&s, &r->setup);
    // 2 * 2 / (1280 * 16) = 1/5120, and the same with 896 gives 1/3584. The rectangle is in native
    // units and the target's scale of 2 turns 640 x 448 into the 1280 x 896 draw area.
    EXPECT_EQ(s.cb_vs.vertex_scale[0], 1.0f / 5120);
    EXPECT_EQ(s.cb_vs.vertex_scale[1], 1.0f / 3584);
    EXPECT_EQ(s.cb_vs.vertex_offset[0], 1.0f - 1.0f / 1280);
    EXPECT_EQ(s.drawarea, (GSVector4i{0, 0, 1280, 896}));
    EXPECT_EQ(s.vs.tme(), 0u);
    EXPECT_EQ(s.vs.fst(), 1u);
    EXPECT_EQ(s.ps.Get(PixelField::TFX), 4u);
    EXPECT_EQ(s.cb_ps.WH[0], 0.0f);
    EXPECT_EQ(s.cb_ps.STScale[0], 0.0f);
    EXPECT_EQ(s.cb_vs.texture_scale[0], 0.0f);
    EXPECT_EQ(s.colormask, 0xF);
    EXPECT_EQ(s.depth.ztst(), 1u);
    EXPECT_EQ(s.tex_hazard, 0);
    EXPECT_FALSE(s.require_one_barrier);

    // A second preparation leaves only its own rectangle in the quad.
    r->PrepareHLEHardwareDraw(rt, nullptr, 1.0f, rt, 2.0f, {8, 16, 24, 32});
    const std::uint16_t expectXY[4][2] = {{128, 256}, {384, 256}, {128, 512}, {384, 512}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.vertices[i].x, expectXY[i][0]);
        EXPECT_EQ(s.vertices[i].y, expectXY[i][1]);
        EXPECT_EQ(s.vertices[i].u, expectXY[i][0]);
        EXPECT_EQ(s.vertices[i].v, expectXY[i][1]);
    }
    EXPECT_EQ(std::vector<std::uint16_t>(s.indices, s.indices + 6),
              (std::vector<std::uint16_t>{0, 1, 2, 2, 1, 3}));
    EXPECT_EQ(s.vs.tme(), 1u);
    EXPECT_EQ(s.ps.Get(PixelField::TFX), 1u);
    EXPECT_EQ(s.cb_ps.WH[0], 640.0f);
    EXPECT_EQ(s.cb_ps.WH[2], 1280.0f);
    EXPECT_EQ(s.cb_vs.texture_scale[0], 1.0f / (16.0f * 640.0f));

    // Sampling the target drawn into reads it as the frame buffer.
    device_->calls.clear();
    // The source is also the target here, and a texture cannot be bound as both in the ordinary
    // way. The selector asks for the frame buffer instead, and the source pointer is dropped
    // before the draw is executed.
    r->EndHLEHardwareDraw();
    EXPECT_EQ(s.ps.Get(PixelField::TEX_IS_FB), 1u);
    EXPECT_EQ(s.source_texture, nullptr);
    EXPECT_EQ(s.ps.Get(PixelField::NO_COLOR), 0u);
    EXPECT_EQ(s.ps.Get(PixelField::NO_COLOR1), 1u);
    EXPECT_EQ(std::count(device_->calls.begin(), device_->calls.end(), "ExecuteHardwareDraw"), 1);

    // Only a depth texture: its size.
    r->PrepareHLEHardwareDraw(nullptr, ds, 1.0f, nullptr, 1.0f, {0, 0, 10, 10});
    EXPECT_EQ(s.scissor_rect, (GSVector4i{0, 0, 320, 200}));
    r->EndHLEHardwareDraw();
    EXPECT_EQ(s.ps.Get(PixelField::NO_COLOR), 1u);
    // The test made these textures and so has to give them back; the check in TearDown would
    // otherwise report them as leaked.
    device_->ReturnToPool(rt);
    device_->ReturnToPool(ds);
    device_->ClearTexturePool();
}

// ---- Clears on shared frame and depth memory ----

class SharedClear : public DrawPredicates {
protected:
    // Constant sprites `width` wide every `step` pixels from `first` to
    // `end`, colour equal to Z.
    void stripes(int first, int width, int step, int end, std::uint32_t value) {
        std::vector<GSKickVertex> list;
        // For 64, 64, 128 and 640 this gives five stripes starting at 64, 192, 320, 448 and 576,
        // the last ending at 640. The gaps are as wide as the stripes, which is what lets the
        // depth write fill what the frame write leaves out.
        for (int x = first; x < end; x += step) {
            GSKickVertex a = xyuv(x * 16, 0, 0, 0), b = xyuv((x + width) * 16, 64 * 16, 0, 0);
            for (GSKickVertex* k : {&a, &b}) {
                // The four colour bytes together are the same 32-bit number as Z, so both buffers
                // receive one value. That is the condition for turning the two clears into one.
                k->r = value & 0xFF;
                k->g = (value >> 8) & 0xFF;
                k->b = (value >> 16) & 0xFF;
                k->a = value >> 24;
                k->z = value;
            }
            list.push_back(a);
            list.push_back(b);
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            r->curQueue->vertices[i] = list[i];
            r->curIndexList->indices[i] = static_cast<std::uint16_t>(i);
        }
        r->curQueue->tail = static_cast<std::uint32_t>(list.size());
        r->curIndexList->count = static_cast<std::uint32_t>(list.size());
        r->curEnv.PRIM.PRIM = 6;
        r->vertexTrace.equal = 0xFFFFu | 1u << 18;
        r->drawRect[0] = first;
        r->drawRect[1] = 0;
        r->drawRect[2] = end;
        r->drawRect[3] = 64;
    }
    void buffers(std::uint32_t fbp, std::uint32_t fpsm, std::uint32_t zbp, std::uint32_t zpsm,
                 std::uint32_t fbw) {
        r->drawFRAME.FBP = fbp;
        r->drawFRAME.PSM = fpsm;
        r->drawFRAME.FBW = fbw;
        r->drawFRAME.FBMSK = 0;
        r->drawZBUF.ZBP = zbp;
        r->drawZBUF.PSM = zpsm;
        r->drawZBUF.ZMSK = 0;
    }
};

TEST_F(SharedClear, StripesOfFrameAndDepthBecomeOneSprite) {
    const struct {
        std::uint32_t fbp, zbp;
        int first, width, step;
        bool merged;
        GSVector4i rect;
    } rows[] = {
        {0x41, 0x40, 64, 64, 128, true, {0, 0, 640, 64}},
        {0x40, 0x41, 64, 64, 128, true, {64, 0, 704, 64}},
        {0x40, 0x40, 32, 32, 64, true, {0, 0, 640, 64}}, // 32-pixel stripes at one base
        {0x41, 0x40, 64, 64, 192, false, {}},            // a step wider than the stripe
        {0x42, 0x40, 64, 64, 128, false, {}},            // two pages apart
    };
    // With the frame at page 0x41 and depth at 0x40, stripes from x = 64 put the frame in pages
    // 0x42, 0x44 up to 0x4A and depth in 0x41, 0x43 up to 0x49. Together these are the frame's
    // first ten pages, 0 to 640. With the bases exchanged the same ten pages lie at x 64 to 704 of
    // the frame.
    for (const auto& row : rows) {
        buffers(row.fbp, 0x00, row.zbp, 0x30, 10);
        stripes(row.first, row.width, row.step, 640, 0x00336699u);
        // Both flags go in with the opposite of what a merge must leave: the colour write is
        // active afterwards, the depth write is masked and idle. A refused merge leaves ZMSK at 0.
        bool colourIdle = true, depthIdle = false;
        EXPECT_EQ(r->MergeStripedFrameDepthClear(colourIdle, depthIdle), row.merged)
            << row.fbp << " " << row.zbp << " " << row.step;
        if (!row.merged) {
            EXPECT_EQ(r->drawZBUF.ZMSK, 0u);
            continue;
        }
        EXPECT_EQ((GSVector4i{r->drawRect[0], r->drawRect[1], r->drawRect[2], r->drawRect[3]}),
                  row.rect);
        EXPECT_EQ(r->curIndexList->count, 2u);
        EXPECT_EQ(r->curQueue->vertices[0].x, row.rect.left * 16);
        EXPECT_EQ(r->drawZBUF.ZMSK, 1u);
        EXPECT_FALSE(colourIdle);
        EXPECT_TRUE(depthIdle);
        EXPECT_EQ(r->overlapKind, 2);
    }
    // A colour other than the depth value is two clears.
    buffers(0x41, 0x00, 0x40, 0x30, 10);
    stripes(64, 64, 128, 640, 0x00336699u);
    r->curQueue->vertices[1].z = 5;
    bool colourIdle = false, depthIdle = false;
    EXPECT_FALSE(r->MergeStripedFrameDepthClear(colourIdle, depthIdle));
}

TEST_F(SharedClear, FrameAndDepthAtOneBaseKeepTheWiderWrite) {
    bool colourIdle = false, depthIdle = false;
    // PSMCT32 over PSMZ24 with a depth target holding colour: 24 < 32.
    buffers(0x20, 0x00, 0x20, 0x31, 10);
    stripes(0, 640, 640, 640, 0x00336699u);
    GIFRegTEX0 tex0;
    tex0.TBP0 = 0x20 * 32;
    tex0.TBW = 10;
    tex0.PSM = 0x31;
    GSTextureCache::Target* t =
        g_texture_cache->MakeDrawTarget(tex0, {640, 448}, {640, 448}, 1.0f, 1, true, 0, false,
                                        false, false, {0, 0, 640, 448}, nullptr);
    ASSERT_NE(t, nullptr);
    // The cached depth target is marked as holding colour, so the row tests the case where the
    // memory is in use as a frame. The target's base is in blocks, 0x20 * 32, to match the
    // register's page 0x20.
    t->colourKnown = true;
    const std::uint32_t frameMask = GSPsmTable[0x00].pixelMask;
    EXPECT_TRUE(r->ResolveSharedBaseClear(colourIdle, depthIdle, frameMask));
    EXPECT_EQ(r->drawZBUF.ZMSK, 1u) << "colour only";
    EXPECT_FALSE(colourIdle);
    EXPECT_TRUE(depthIdle);
    g_texture_cache->ClearAll(true, true, true);

    // PSMCT16 over PSMZ32 writing zeros: colour only, whatever is cached.
    buffers(0x20, 0x02, 0x20, 0x30, 10);
    stripes(8, 600, 600, 608, 0);
    EXPECT_TRUE(r->ResolveSharedBaseClear(colourIdle, depthIdle, GSPsmTable[0x02].pixelMask));
    EXPECT_EQ(r->drawZBUF.ZMSK, 1u);
    // The same with another value and no 64-aligned edges: not resolved here.
    buffers(0x20, 0x02, 0x20, 0x30, 10);
    // The edges 8 and 608 are not multiples of 64, and the value is no longer zero, so neither
    // reason for settling the clear at this point applies.
    stripes(8, 600, 600, 608, 0x80);
    EXPECT_FALSE(r->ResolveSharedBaseClear(colourIdle, depthIdle, GSPsmTable[0x02].pixelMask));
    // Different bases: not this test's.
    buffers(0x20, 0x00, 0x40, 0x30, 10);
    EXPECT_FALSE(r->ResolveSharedBaseClear(colourIdle, depthIdle, frameMask));
}

TEST_F(SharedClear, AClearContinuesOnlyIntoABufferedDrawOfTheNextPages) {
    buffers(511, 0x00, 511, 0x30, 1);
    std::uint32_t pages = 0;
    // A negative context means that no next draw is known, so the answer is false. The page count
    // is still filled in, as it follows from the rectangle alone: 64 rows at one page across are
    // two pages, 511 and then 0 after the wrap.
    r->drawContext = -1;
    EXPECT_FALSE(r->ClearContinuesInNextDraw({0, 0, 64, 64}, &pages));
    EXPECT_EQ(pages, 2u) << "block 0x3FE0 to 0x1F";

    // The next draw, buffered in context 0, clears from page 2 on.
    r->drawContext = 0;
    r->dirtyRegs = GSDirtyFRAME;
    GSDrawContextRegs& draw = r->curEnv.CTXT[1];
    // The current clear now lives in context 1 and the buffered draw in context 0, the reverse of
    // the fixture's setup. The next clear starts at page 1, because 511 + 2 wraps round to it.
    r->activeContext = &draw;
    draw.FRAME = r->drawFRAME;
    draw.ZBUF = r->drawZBUF;
    GSDrawContextRegs& next = r->curEnv.CTXT[0];
    next = draw;
    next.FRAME.FBP = 1;
    EXPECT_TRUE(r->ClearContinuesInNextDraw({0, 0, 64, 64}, nullptr));
    next.TEST.ZTE = 1;
    EXPECT_FALSE(r->ClearContinuesInNextDraw({0, 0, 64, 64}, nullptr)) << "another test";
    // The test register is put back so that the next refusal comes from the rectangle alone, 32
    // pixels in a buffer 64 wide.
    next.TEST = draw.TEST;
    EXPECT_FALSE(r->ClearContinuesInNextDraw({0, 0, 32, 64}, nullptr)) << "not the whole width";
    // With no register marked as changed there is no buffered draw to continue into, although
    // context 0 still describes one that would fit.
    r->dirtyRegs = 0;
    EXPECT_FALSE(r->ClearContinuesInNextDraw({0, 0, 64, 64}, nullptr));
}

GSDevice* makeFake(GSDevice::GraphicsApi api) {
    // Returns null for every other interface, so a core that asked for the wrong one would fail to
    // open. The device made here is handed over to the core, and the test keeps no pointer to it.
    return api == GSDevice::GraphicsApi::Vulkan ? new FakeGSDevice() : nullptr;
}

TEST(HardwareRendererCore, TheCoreMakesItForTheVulkanDevice) {
    const GSConfigOptions saved = GSConfig;
    GSPrivilegedRegs regs;
    std::memset(&regs, 0, sizeof(regs));
    // The factory has to be in place before GSopen, which creates the device. It is taken out
    // again at the end so that later tests do not get the fake one.
    GSSetDeviceFactoryForTest(makeFake);

    ASSERT_TRUE(
        GSopen(GSConfigOptions(), GSRendererType::VK, &regs, PresentSyncMode::Disabled, false));
    // The cast gives null if the core made some other renderer, so this checks the choice as well
    // as the creation.
    auto* hw = dynamic_cast<GSRendererHW*>(g_gs_renderer);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(g_texture_cache, hw->OwnTextureCache());
    // A renderer change makes a new one and leaves its cache in place.
    ASSERT_TRUE(GSCreateRenderer(GSRendererType::VK, &regs));
    auto* next = dynamic_cast<GSRendererHW*>(g_gs_renderer);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(g_texture_cache, next->OwnTextureCache());
    ASSERT_NE(g_texture_cache, nullptr);
    // Uses the cache after the change of renderer. If tearing down the old renderer had freed the
    // new one's cache, this call would touch freed memory.
    g_texture_cache->ClearAll(true, true, true);
    // The null renderer takes no cache.
    ASSERT_TRUE(GSCreateRenderer(GSRendererType::Null, &regs));
    EXPECT_EQ(g_texture_cache, nullptr);
    GSclose();
    EXPECT_EQ(g_gs_renderer, nullptr);
    EXPECT_EQ(g_texture_cache, nullptr);

    GSSetDeviceFactoryForTest(nullptr);
    // Opening the core with default options may have replaced the global configuration, so the
    // saved one is put back for the tests that follow.
    GSConfig = saved;
}

} // namespace
