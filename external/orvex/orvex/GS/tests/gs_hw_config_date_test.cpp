// Destination alpha, shader depth test, sampling the draw's own targets and
// the barrier step of hardware draws, on the three device profiles.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fake_gs_device.h"
#include "hw_config_sequence.h"
#include "orvex/GS/GSRendererHWConfig.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;

std::uint32_t Features(FakeGSDevice::Profile p) {
    return vxtest::HwProfileFeatures(p);
}

// ---- Destination alpha ----

struct Span {
    // Both ends are inclusive.
    int lo, hi;
};

// Skipped exactly when no target alpha of the range passes DATM.
TEST(HwDestinationAlpha, SkipsExactlyWhenNoPixelCanPass) {
    // The spans meet or cross 128, the value DATM divides on. For 127..128 one alpha passes and
    // one fails with either DATM, so the draw must run with its test; for 128..128 DATM 0 passes
    // nothing and the draw is skipped.
    const Span spans[] = {{0, 127},   {128, 255}, {0, 255},   {0, 100},
                          {130, 200}, {127, 128}, {128, 128}, {127, 127}};
    // One source range stays below 128, one spans both halves and one stays above it, since what
    // the draw writes decides whether a later primitive could see a pixel changed.
    const Span sources[] = {{0, 100}, {0, 255}, {128, 255}};
    for (int datm = 0; datm < 2; ++datm) {
        for (const Span& t : spans) {
            for (const Span& src : sources) {
                for (int overlapFree = 0; overlapFree < 2; ++overlapFree) {
                    GSDestinationAlphaInputs in;
                    in.datm = datm != 0;
                    in.targetAlphaMin = t.lo;
                    in.targetAlphaMax = t.hi;
                    in.srcAlphaMin = src.lo;
                    in.srcAlphaMax = src.hi;
                    in.overlapFree = overlapFree != 0;
                    GSDateFlags date;
                    // The flag is both input and output: the caller requests the test, and the
                    // resolver clears it when the test is not needed.
                    date.date = true;
                    const bool skip = GSResolveDestinationAlpha(in, date);
                    bool anyPasses = false, allPass = true;
                    // Walking every alpha in the span gives an answer that does not depend on the
                    // resolver's own range arithmetic.
                    for (int a = t.lo; a <= t.hi; ++a) {
                        const bool passes = datm ? a >= 128 : a < 128;
                        anyPasses = anyPasses || passes;
                        allPass = allPass && passes;
                    }
                    EXPECT_EQ(skip, !anyPasses) << datm << " " << t.lo << ".." << t.hi;
                    // The test is dropped only where every target pixel
                    // passes and the draw cannot turn a pixel the other way
                    // before a later primitive reads it.
                    if (!date.date) {
                        // This checks one direction only. A span where everything passes may still
                        // keep the test, because the draw itself could write alphas that fail;
                        // EdgeRows holds a case where it must be dropped.
                        EXPECT_TRUE(allPass) << datm << " " << t.lo << ".." << t.hi;
                    }
                    // The reverse also holds for skipped draws: when nothing passes, the return
                    // value says skip and the flag stays set.
                    if (!allPass) {
                        EXPECT_TRUE(date.date);
                    }
                }
            }
        }
    }
}

TEST(HwDestinationAlpha, EdgeRows) {
    // DATM 0 on a target entirely below 128 with a draw of alpha 0..100.
    GSDestinationAlphaInputs in;
    in.targetAlphaMin = 0;
    in.targetAlphaMax = 100;
    in.srcAlphaMin = 0;
    in.srcAlphaMax = 100;
    GSDateFlags date;
    date.date = true;
    // False means the draw goes ahead. Every target alpha passes and the source cannot reach 128,
    // so the flag is cleared as well.
    EXPECT_FALSE(GSResolveDestinationAlpha(in, date));
    EXPECT_FALSE(date.date);
    // Mixed alpha keeps the test.
    in.targetAlphaMax = 200;
    // The first call cleared the flag, so it is requested again. The target now reaches 200, and
    // its alphas from 128 up fail DATM 0.
    date = {};
    date.date = true;
    EXPECT_FALSE(GSResolveDestinationAlpha(in, date));
    EXPECT_TRUE(date.date);
}

struct ModeRow {
    const char* name;
    FakeGSDevice::Profile profile;
    bool overlapFree;
    std::uint32_t indexCount;
    std::uint8_t wantMode;
};

// Runs the two steps in their required order: the choice records its decision in the date flags,
// and the setup turns those flags into the record's mode, shader field and barrier. With
// overlapping primitives, 300 indices lead to primitive ids on the texture barrier profile, while
// 12 are few enough for full barriers.
TEST(HwDestinationAlpha, ModeFollowsTheProfile) {
    const ModeRow rows[] = {
        {"overlapping, texture barriers: primitive ids", FakeGSDevice::Profile::Vulkan, false, 300,
         GSDatePrimIDTracking},
        {"overlapping, copy barriers only: full", FakeGSDevice::Profile::D3D11, false, 300,
         GSDateFull},
        {"overlapping, copy barriers and primitive ids", FakeGSDevice::Profile::D3D12, false, 300,
         GSDatePrimIDTracking},
        {"no overlap with texture barriers: full", FakeGSDevice::Profile::Vulkan, true, 300,
         GSDateFull},
        {"few indices with texture barriers: full", FakeGSDevice::Profile::Vulkan, false, 12,
         GSDateFull},
        {"no overlap, copy barriers only: full", FakeGSDevice::Profile::D3D11, true, 300,
         GSDateFull},
    };
    for (const ModeRow& r : rows) {
        const std::uint32_t features = Features(r.profile);
        GSDestinationAlphaInputs in;
        in.overlapFree = r.overlapFree;
        in.indexCount = r.indexCount;
        in.srcAlphaMin = 0;
        in.srcAlphaMax = 255;
        GSHardwareDrawSetup s{};
        s.colormask = 15;
        GSDateFlags date;
        date.date = true;
        std::vector<std::uint64_t> list;
        std::vector<GSVector4i> bounds;
        // The batches hold pointers to the two local vectors, which must outlive the calls. No
        // builder is given, so the lists stay empty.
        GSBarrierBatches batches{&list, &bounds, nullptr, nullptr};
        // The bounds of the target alpha that blending can read go in as the full range. Only
        // pixels below 128 pass DATM 0, so the upper bound comes back as 127.
        int lo = 0, hi = 255;
        GSChooseDestinationAlphaMode(in, features, batches, date, s, lo, hi);
        EXPECT_EQ(hi, 127) << r.name;
        GSSetupDestinationAlpha(date, false, false, features, s, nullptr, nullptr);
        EXPECT_EQ(s.destination_alpha, r.wantMode) << r.name;
        // No mode may leave 4 in the shader's DATE field. The full mode uses 5 here and needs a
        // full barrier, because each primitive has to see the alpha written by those before it.
        EXPECT_NE(s.ps.Get(PixelField::DATE), 4u) << r.name;
        if (r.wantMode == GSDateFull) {
            EXPECT_EQ(s.ps.Get(PixelField::DATE), 5u) << r.name;
            EXPECT_TRUE(s.require_full_barrier) << r.name;
        }
    }
}

// Plays the part of a device that fails to create the texture, passed as the callback that would
// supply it.
GSTexture* NoDepthStencil(void*) {
    return nullptr;
}

// A stencil form whose depth-stencil texture cannot be made falls back.
TEST(HwDestinationAlpha, StencilFallbacks) {
    struct Row {
        std::uint32_t features;
        bool oneBarrier;
        std::uint8_t want;
    } rows[] = {
        {GSHWFeature::kStencilDate, true, GSDateFull},
        {GSHWFeature::kStencilDate | GSHWFeature::kPrimitiveId, false, GSDatePrimIDTracking},
        {GSHWFeature::kStencilDate, false, GSDateOff},
    };
    for (const Row& r : rows) {
        GSHardwareDrawSetup s{};
        s.colormask = 15;
        s.require_one_barrier = r.oneBarrier;
        GSDateFlags date;
        date.date = true;
        GSSetupDestinationAlpha(date, true, false, r.features, s, NoDepthStencil, nullptr);
        EXPECT_EQ(s.destination_alpha, r.want);
        EXPECT_EQ(s.depth_target, nullptr);
    }
}

// ---- Depth in the shader, hazards and barriers ----

GIFRegTEST TestReg(unsigned ate, unsigned atst, unsigned afail, unsigned zte, unsigned ztst) {
    GIFRegTEST t;
    t.ATE = ate;
    t.ATST = atst;
    t.AFAIL = afail;
    t.ZTE = zte;
    t.ZTST = ztst;
    return t;
}

// The depth test moves into the shader when ZTST is 3 and failing pixels still write colour. The
// shader then holds 3 and the fixed-function test becomes 1, so it cannot reject a pixel before
// the shader sees it. With no features the move still happens, but no full barrier is requested.
TEST(HwBarriers, ShaderDepthTestEdgeRows) {
    GSDepthDrawInputs in;
    in.test = TestReg(1, GSAtstLess, GSAfailFbOnly, 1, 3).U64;
    in.barrierOverlap = 0;
    for (std::uint32_t features : {Features(FakeGSDevice::Profile::Vulkan), 0u}) {
        GSHardwareDrawSetup s{};
        // The shader's AFAIL is filled in by hand because the alpha test step, which normally sets
        // it, is not run here.
        s.ps.Set(PixelField::AFAIL, GSAfailFbOnly);
        s.depth.set_ztst(3);
        GSSetupShaderDepthTest(in, features, s);
        EXPECT_EQ(s.require_full_barrier, features != 0);
        EXPECT_EQ(s.depth.ztst(), 1u);
        EXPECT_EQ(s.ps.Get(PixelField::ZTST), 3u);
    }
    GSHardwareDrawSetup s{};
    s.depth.set_ztst(2);
    // With ATE off and ZTST 2 the fixed-function test is enough, so it stays as it is and no
    // barrier is added.
    in.test = TestReg(0, 0, 0, 1, 2).U64;
    GSSetupShaderDepthTest(in, Features(FakeGSDevice::Profile::Vulkan), s);
    EXPECT_EQ(s.depth.ztst(), 2u);
    EXPECT_FALSE(s.require_full_barrier || s.require_one_barrier);
}

TEST(HwBarriers, SamplingOwnTargets) {
    GSHardwareDrawSetup s{};
    // These addresses are made up. The calls may compare the pointers, but reading through one
    // would be invalid.
    GSTexture* const rt = reinterpret_cast<GSTexture*>(0x1000);
    GSTexture* const ds = reinterpret_cast<GSTexture*>(0x2000);
    s.color_target = rt;
    s.source_texture = rt;
    GSDepthDrawInputs in;
    in.barrierOverlap = 2;
    // True means the target is sampled in place. A barrierOverlap of 2 needs one barrier for the
    // draw, while the depth-only test below uses 0 and gets a full one.
    EXPECT_TRUE(GSTrySampleTargetInPlace(in, Features(FakeGSDevice::Profile::Vulkan), false, s));
    EXPECT_EQ(s.tex_hazard, GSTexHazardRT);
    EXPECT_TRUE(s.require_one_barrier);
    EXPECT_FALSE(s.require_full_barrier);

    // Depth written while sampled: the caller copies.
    GSHardwareDrawSetup d{};
    d.depth_target = ds;
    d.source_texture = ds;
    in.test = TestReg(0, 0, 0, 1, 2).U64;
    EXPECT_FALSE(GSTrySampleTargetInPlace(in, Features(FakeGSDevice::Profile::Vulkan), false, d));
    // ATST NEVER with ZB_ONLY still writes depth.
    in.test = TestReg(1, GSAtstNever, GSAfailZbOnly, 1, 1).U64;
    EXPECT_FALSE(GSTrySampleTargetInPlace(in, Features(FakeGSDevice::Profile::Vulkan), false, d));
    // Read-only depth on a device that samples bound depth read-only.
    in.zmsk = true;
    GSHardwareDrawSetup e{};
    e.depth_target = ds;
    e.source_texture = ds;
    // The register still says NEVER with ZB_ONLY, but ZMSK now blocks that depth write. Nothing
    // changes the depth while it is sampled, so there is no hazard to record.
    EXPECT_TRUE(GSTrySampleTargetInPlace(in, 1u << 14, false, e));
    EXPECT_EQ(e.tex_hazard, GSTexHazardNone);
}

// Keeps the arguments of the latest builder call and the number of calls, which tells a rebuilt
// list from a reused one.
struct BuildLog {
    int calls = 0;
    float scale = 0.0f;
    bool withBounds = false;
};

// Fills the list with three fixed batches and writes bounds only when asked, so an untouched
// bounds vector shows that none were requested. The context must point to a BuildLog.
void BuildThree(void* context, float scale, bool withBounds, std::vector<std::uint64_t>& list,
                std::vector<GSVector4i>& bounds) {
    BuildLog& log = *static_cast<BuildLog*>(context);
    ++log.calls;
    log.scale = scale;
    log.withBounds = withBounds;
    list.assign({2, 1, 4});
    if (withBounds) {
        bounds.assign(3, GSVector4i{0, 0, 8, 8});
    }
}

// A depth-only draw that samples its own depth buffer through a full
// barrier cuts its batches at the depth target's scale, never reading a
// colour target it does not have.
TEST(HwBarriers, FullBarrierWithoutColourTargetUsesTheDepthScale) {
    for (FakeGSDevice::Profile p : {FakeGSDevice::Profile::Vulkan, FakeGSDevice::Profile::D3D11,
                                    FakeGSDevice::Profile::D3D12}) {
        const std::uint32_t features = Features(p);
        GSHardwareDrawSetup s{};
        GSTexture* const ds = reinterpret_cast<GSTexture*>(0x2000);
        s.depth_target = ds;
        s.source_texture = ds;
        GSDepthDrawInputs in;
        in.test = TestReg(0, 0, 0, 1, 1).U64;
        in.zmsk = true;
        // An overlap of 0 makes the draw need a full barrier, and so a list of batches with a
        // scale to cut them by.
        in.barrierOverlap = 0;
        ASSERT_TRUE(GSTrySampleTargetInPlace(in, features, false, s));
        ASSERT_EQ(s.tex_hazard, GSTexHazardDepth);
        ASSERT_TRUE(s.require_full_barrier);
        std::vector<std::uint64_t> list;
        std::vector<GSVector4i> bounds;
        BuildLog log;
        GSBarrierBatches batches{&list, &bounds, BuildThree, &log};
        const float depthScale = 2.0f;
        // The colour scale is null and the depth scale is 2, so a logged scale of 2 can only have
        // come from the depth target.
        GSResolveBarriers(in, features, nullptr, &depthScale, batches, s);
        EXPECT_TRUE(s.require_full_barrier);
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(log.scale, 2.0f);
        EXPECT_EQ(s.batch_list, &list);
        EXPECT_EQ(list.size(), 3u);
        // Bounds only for copy barriers.
        EXPECT_EQ(log.withBounds, (features & GSHWFeature::kTextureBarrier) == 0);

        // With no target at all the full barrier is dropped for one.
        GSHardwareDrawSetup t{};
        t.require_full_barrier = true;
        // The list still holds three batches from the call above. The record must nevertheless
        // come back without a list, because it now uses one barrier for the whole draw.
        GSResolveBarriers(in, features, nullptr, nullptr, batches, t);
        EXPECT_FALSE(t.require_full_barrier);
        EXPECT_TRUE(t.require_one_barrier);
        EXPECT_EQ(t.batch_list, nullptr);
    }
}

TEST(HwBarriers, ResolutionEdgeRows) {
    GSDepthDrawInputs in;
    std::vector<std::uint64_t> list;
    std::vector<GSVector4i> bounds;
    BuildLog log;
    GSBarrierBatches batches{&list, &bounds, BuildThree, &log};
    const float one = 1.0f;
    // Framebuffer fetch without shader depth work clears both.
    GSHardwareDrawSetup a{};
    a.require_full_barrier = a.require_one_barrier = true;
    GSResolveBarriers(in, GSHWFeature::kFramebufferFetch, &one, nullptr, batches, a);
    EXPECT_FALSE(a.require_full_barrier || a.require_one_barrier);
    // A texture shuffle draws with one barrier.
    GSHardwareDrawSetup b{};
    b.require_full_barrier = true;
    // The shuffle flag overrides the request for a full barrier even though this profile could
    // carry it out, so no batches are attached.
    b.ps.Set(PixelField::SHUFFLE, 1);
    GSResolveBarriers(in, Features(FakeGSDevice::Profile::Vulkan), &one, nullptr, batches, b);
    EXPECT_TRUE(b.require_one_barrier);
    EXPECT_FALSE(b.require_full_barrier);
    EXPECT_EQ(b.batch_list, nullptr);
    // No barrier feature: one barrier kept, never a full one.
    GSHardwareDrawSetup c{};
    c.require_full_barrier = c.require_one_barrier = true;
    GSResolveBarriers(in, 0, &one, nullptr, batches, c);
    EXPECT_TRUE(c.require_one_barrier);
    EXPECT_FALSE(c.require_full_barrier);
    // Two counts in one draw reuse the lists.
    list.clear();
    log = {};
    // The result is the number of batches, 3, not the sum of their entries, which would be 7. The
    // second call asks for scale 4, but the list is already filled, so the builder is not run
    // again and the logged scale stays 2.
    EXPECT_EQ(GSCountBarrierBatches(batches, GSHWFeature::kCopyBarrier, 2.0f), 3u);
    EXPECT_EQ(GSCountBarrierBatches(batches, GSHWFeature::kCopyBarrier, 4.0f), 3u);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.scale, 2.0f);
    // Both barrier kinds: no bounds.
    list.clear();
    // The earlier copy barrier count filled the bounds, so they are emptied to show whether this
    // count asks for them again.
    bounds.clear();
    GSCountBarrierBatches(batches, GSHWFeature::kAnyBarrier, 1.0f);
    EXPECT_TRUE(bounds.empty());
}

} // namespace
