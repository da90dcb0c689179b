// The Vulkan hardware draw's pipeline key, from hand-built setup records.

#include <gtest/gtest.h>

#include <unordered_set>

#include "GSDeviceVK.h"

namespace {

using namespace OrvexGs;
using F = PixelField;

// Key building looks at which textures are set and whether they are the same object, so an address
// is enough. The operations refuse or do nothing, and no device is needed.
struct FakeTexture final : GSTexture {
    void* ShaderHandle() const override { return nullptr; }
    bool Update(const GSVector4i&, const void*, int, int) override { return false; }
    bool Map(GSTextureMapping&, const GSVector4i*, int) override { return false; }
    void Unmap() override {}
    void BuildMipmaps() override {}
};

class OrvexVkDrawTfxKey : public ::testing::Test {
protected:
    // The common starting point: a triangle draw with both targets bound and all four channels
    // written. Each test changes only the fields it is about.
    void SetUp() override {
        GSHardwareDrawSetupClearDrawFields(s);
        s.color_target = &rt;
        s.depth_target = &ds;
        s.topology = 2;
        s.colormask = 0xF;
    }
    // The two flags take the place of device features. A fresh key is built on each call, so a
    // test can alter the setup and ask again.
    TfxPipelineKey key(bool barrier = true, bool fetch = false) {
        TfxPipelineKey k;
        GSDeviceVK::BuildTfxKey(s, barrier, fetch, k);
        return k;
    }
    FakeTexture rt, ds;
    GSHardwareDrawSetup s{};
};

TEST_F(OrvexVkDrawTfxKey, TargetsTopologyAndLineExpansion) {
    // The low bits carry the topology, 2 for triangles and 1 for lines, with the flags for bound
    // targets and line expansion added above them.
    EXPECT_EQ(key().target_bits, 2u | GSDeviceVK::kTfxColourBound | GSDeviceVK::kTfxDepthBound);
    s.topology = 1;
    s.line_expand = true;
    s.depth_target = nullptr;
    EXPECT_EQ(key().target_bits, 1u | GSDeviceVK::kTfxColourBound | GSDeviceVK::kTfxLineExpand);
    // Points always write their size.
    s.topology = 0;
    EXPECT_EQ(key().vs, 1u << 3);
}

// With both targets written from the shader, the fixed-function state no longer matters. Blend,
// colour mask and depth fall back to fixed values, 3 becoming 0xF and 0x07 becoming 1, so draws
// differing only there share a pipeline.
TEST_F(OrvexVkDrawTfxKey, RasterOrderedTargetsAreNotBound) {
    s.ps.Set(F::ROV_COLOR, 1);
    s.ps.Set(F::ROV_DEPTH, 1);
    s.blend.set_enable(true);
    s.colormask = 3;
    s.depth.key = 0x07;
    const TfxPipelineKey k = key();
    EXPECT_EQ(k.target_bits, 2u);
    EXPECT_EQ(k.blend, GSHardwareBlendState{});
    EXPECT_EQ(k.colormask, 0xF);
    EXPECT_EQ(k.depth, 1);
}

TEST_F(OrvexVkDrawTfxKey, BlendConstantIsNotPartOfThePipeline) {
    s.blend.set_enable(true);
    s.blend.set_constant_enable(true);
    s.blend.set_constant(0x40);
    const TfxPipelineKey a = key();
    s.blend.set_constant(0x80);
    const TfxPipelineKey b = key();
    EXPECT_TRUE(a == b);
    // Equality alone is not enough for the cache: the hash must ignore the constant too, or the
    // set would normally hold two entries.
    std::unordered_set<TfxPipelineKey, TfxPipelineKeyHash> pipelines{a, b};
    EXPECT_EQ(pipelines.size(), 1u);
}

TEST_F(OrvexVkDrawTfxKey, FeedbackBitsNeedBarriersAndABarrierFeature) {
    s.ps.Set(F::BLEND_A, 1);
    s.ps.Set(F::ZTST, 2);
    // 0xE0 cuts out bits 5 to 7, where both feedback flags lie, so the bound-target and topology
    // bits do not disturb the comparison.
    EXPECT_EQ(key().target_bits & 0xE0u, 0u) << "no barrier asked for";
    s.require_one_barrier = true;
    EXPECT_EQ(key(false).target_bits & 0xE0u, 0u) << "no texture barrier";
    EXPECT_EQ(key().target_bits & 0xE0u,
              GSDeviceVK::kTfxColourFeedback | GSDeviceVK::kTfxDepthFeedback);
}

// The renderer asks no barrier for a colour read under framebuffer fetch
// (it reads in rasterization order); the pass still reads the target as its
// input attachment. Depth reads keep needing a barrier.
TEST_F(OrvexVkDrawTfxKey, FramebufferFetchReadsColourWithoutABarrier) {
    s.ps.Set(F::BLEND_B, 1);
    s.ps.Set(F::ZTST, 2);
    EXPECT_EQ(key(true, true).target_bits & 0xE0u, GSDeviceVK::kTfxColourFeedback);
    EXPECT_EQ(key(false, true).target_bits & 0xE0u, 0u) << "no texture barrier, no fetch";
    // Clears the blend and depth reads set above, so the next two checks depend on their own
    // selectors alone.
    s.ps = {};
    EXPECT_EQ(key(true, true).target_bits & 0xE0u, 0u) << "nothing read";
    s.ps.Set(F::AFAIL, 2);
    EXPECT_EQ(key(true, true).target_bits & 0xE0u, GSDeviceVK::kTfxColourFeedback)
        << "AFAIL ZB_ONLY keeps the target's colour";
}

// The source is the same object as the depth target, which marks depth as sampled. Once the
// shader's depth test also reads it under a barrier, the feedback flag replaces the sampled one;
// the two are not set together.
TEST_F(OrvexVkDrawTfxKey, DepthSampledAsTextureWithoutDepthFeedback) {
    s.source_texture = &ds;
    EXPECT_TRUE(key().target_bits & GSDeviceVK::kTfxDepthSampled);
    s.ps.Set(F::ZTST, 3);
    s.require_one_barrier = true;
    const std::uint32_t bits = key().target_bits;
    EXPECT_TRUE(bits & GSDeviceVK::kTfxDepthFeedback);
    EXPECT_FALSE(bits & GSDeviceVK::kTfxDepthSampled);
}

TEST_F(OrvexVkDrawTfxKey, AlphaSecondPassReadingColourGetsFeedback) {
    // The main draw reads nothing; its alpha second pass keeps RGB only,
    // which reads the target's alpha.
    s.ps.Set(F::ATST, 2);
    // The barrier request belongs to the second pass alone, while the main draw's stays off. The
    // key must look at both, and still gives no feedback without the barrier feature.
    s.alpha_second_pass.flags =
        GSHardwareAlphaSecondPass::kEnable | GSHardwareAlphaSecondPass::kOneBarrier;
    s.alpha_second_pass.ps.Set(F::AFAIL, 3);
    EXPECT_TRUE(key().target_bits & GSDeviceVK::kTfxColourFeedback);
    EXPECT_FALSE(key(false).target_bits & GSDeviceVK::kTfxColourFeedback);
}

} // namespace
