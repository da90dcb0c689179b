// The renderer's steps around the configuration of a draw: the target's
// alpha form before blending, the drawing context after the draw, the
// in-place frame read and the colour mask of texture shuffles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "hw_renderer_fixture.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHardwareDrawSetup.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSRendererHWConfig.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;

// Drives single renderer steps against a fake device, then checks the answers they return, the
// fields they leave in the draw setup or context, and the calls the device logged. Most tests
// write registers and vertex bounds straight into the shared renderer r, call one step and
// compare; the shuffle test calls a free function on a fresh setup instead. Since r, device_ and
// the texture cache outlive a table row, a row has to set or clear whatever the row before it
// changed.
class DrawBracket : public vxtest::HwRendererTest<> {
protected:
    void SetUp() override {
        HwRendererTest::SetUp();
        // The profile goes in after the base SetUp, which has to run before device_ is used here.
        device_->SetProfile(FakeGSDevice::Profile::Vulkan);
    }
    // A PSMCT32 colour target with the given alpha range and form.
    GSTextureCache::Target* target(int alphaMin, int alphaMax, bool rescaled) {
        GIFRegTEX0 tex0;
        tex0.TBP0 = 0;
        tex0.TBW = 10;
        tex0.PSM = 0;
        GSTextureCache::Target* t =
            g_texture_cache->MakeDrawTarget(tex0, {64, 64}, {64, 64}, 1.0f, 0, true, 0, false,
                                            false, false, {0, 0, 64, 64}, nullptr);
        // Set after creation, so that the row's range and form replace whatever MakeDrawTarget
        // recorded.
        t->alphaMinSeen = alphaMin;
        t->alphaMaxSeen = alphaMax;
        t->alphaRescaled = rescaled;
        // Any value other than the current draw counter makes the target one that this draw did
        // not create; the madeByThisDraw row sets the two equal.
        t->touchSeq = g_gs_draw_counter + 100;
        return t;
    }
    // Counts the logged conversions from doubled alpha back to plain form, by the shader number at
    // the start of the call text.
    std::size_t decorrections() const {
        return static_cast<std::size_t>(
            std::count_if(device_->calls.begin(), device_->calls.end(), [](const std::string& c) {
                // rfind with position 0 tests only the start of the string. The space after the
                // number keeps a shader 1 from also matching 12.
                return c.rfind(
                           "StretchRect shader=" +
                               std::to_string(static_cast<int>(ShaderConvert::RTA_DECORRECTION)) +
                               " ",
                           0) == 0;
            }));
    }
};

// A rescaled target holds doubled alpha, which has room only for values up to 128. The rows cover
// the ways out when that form cannot stay: convert the pixels with a stretch, or just drop the
// mark when no old alpha survives the draw.
TEST_F(DrawBracket, TargetAlphaFormRows) {
    struct Row {
        const char* name;
        int alphaMin, alphaMax;
        bool rescaled;
        // The C operand of the blend: 0 is source alpha, 1 is destination alpha. Only the first
        // row reads Ad.
        std::uint32_t alphaC;
        // Bit 3 is alpha, so 0xF writes it and 0x7 leaves it alone. That is why the 0x7 row keeps
        // its form although newMax is 200.
        std::uint8_t colormask;
        std::uint32_t shuffleKind;
        std::uint32_t fbmsk;
        bool madeByThisDraw;
        // The highest alpha the draw can leave behind: 128 still fits the rescaled form, 200 does
        // not.
        int newMax;
        bool halfWritten; // a shuffle writing the left half of the 64 x 64 target
        // Expected.
        bool allowed, corrected, converted;
    };
    const Row rows[] = {
        {"Ad blend into a target whose alpha varies up to 255", 0, 255, false, 1, 0xF, 0, 0, false,
         100, false, false, false, false},
        {"a draw that keeps alpha at or below 128", 0, 128, false, 0, 0xF, 0, 0, false, 128, false,
         true, false, false},
        {"writing alpha 200 into a rescaled target converts it back", 0, 128, true, 0, 0xF, 0, 0,
         false, 200, false, false, false, true},
        {"no alpha written: the target keeps its form", 0, 128, true, 0, 0x7, 0, 0, false, 200,
         false, false, true, false},
        {"a shuffle writing alpha drops the mark", 0, 128, true, 0, 0xF, 2, 0, false, 100, false,
         false, false, false},
        {"a shuffle masking part of the alpha converts", 0, 128, true, 0, 0xF, 2, 0x00FC0000u,
         false, 100, false, false, false, true},
        // The pixels it does not write would keep their doubled alpha.
        {"a shuffle writing alpha over part of a rescaled target converts", 0, 128, true, 0, 0xF, 2,
         0, false, 100, true, false, false, true},
        {"a shuffle over part of a target in plain form drops nothing", 0, 128, false, 0, 0xF, 2, 0,
         false, 100, true, false, false, false},
        {"a target this draw made drops the mark", 0, 128, true, 0, 0xF, 0, 0, true, 200, false,
         false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The log is emptied for each row; otherwise an earlier row's conversion would be counted
        // again.
        device_->calls.clear();
        GSTextureCache::Target* t = target(row.alphaMin, row.alphaMax, row.rescaled);
        if (row.madeByThisDraw) {
            t->touchSeq = g_gs_draw_counter;
        }
        GSHardwareDrawSetupClearDrawFields(r->setup);
        r->setup.colormask = row.colormask;
        r->activeContext->ALPHA.C = row.alphaC;
        r->drawFRAME.PSM = 0;
        r->drawFRAME.FBMSK = row.fbmsk;
        r->shuffleKind = row.shuffleKind;
        // Both start true, so a false answer shows that the call cleared it, and a true one that
        // it was left or set.
        bool allowed = true, corrected = true;
        const GSVector4i leftHalf{0, 0, 32, 64};
        r->PrepareTargetAlphaCorrection(t, nullptr, false, row.newMax, allowed, corrected,
                                        row.halfWritten ? &leftHalf : nullptr);
        EXPECT_EQ(allowed, row.allowed);
        EXPECT_EQ(corrected, row.corrected);
        EXPECT_EQ(decorrections(), row.converted ? 1u : 0u);
        if (row.converted) {
            // The conversion yields another texture, and the draw must write to that one rather
            // than to the one it was set up with.
            EXPECT_EQ(r->setup.color_target, t->deviceTexture);
        }
        // The rows make their targets at the same TBP0 0, so none may remain in the cache for the
        // next row.
        g_texture_cache->ClearAll(true, true, true);
    }
    // Without a target both answers stay.
    bool allowed = true, corrected = true;
    r->PrepareTargetAlphaCorrection(nullptr, nullptr, false, 255, allowed, corrected);
    EXPECT_TRUE(allowed);
    EXPECT_TRUE(corrected);
}

// The draw works on its own copies, drawFRAME and drawZBUF, while ctx.FRAME and ctx.ZBUF keep the
// guest's values. The restore must rebuild the derived scissor and address tables from the latter.
TEST_F(DrawBracket, TheContextIsItsRegistersAgainAfterADraw) {
    GSDrawContextRegs& ctx = *r->activeContext;
    ctx.SCISSOR.SCAX0 = 0;
    ctx.SCISSOR.SCAX1 = 639;
    ctx.SCISSOR.SCAY0 = 0;
    ctx.SCISSOR.SCAY1 = 447;
    ctx.FRAME.FBP = 0x20;
    ctx.FRAME.FBW = 10;
    ctx.FRAME.PSM = 0;
    ctx.ZBUF.ZBP = 0x80;
    ctx.ZBUF.PSM = 0x31;
    // A channel shuffle's scissor, and a merged clear's rebased frame.
    std::fill(ctx.scissorRect, ctx.scissorRect + 4, 0);
    ctx.scissorRect[2] = ctx.scissorRect[3] = 1024;
    r->drawFRAME = ctx.FRAME;
    // From here the draw's copy says page 0 while the register still says 0x20, and frameTable
    // below is bound to match the copy.
    r->drawFRAME.FBP = 0;
    r->drawZBUF = ctx.ZBUF;
    ctx.frameTable = GSPsmTable[0].Bind(0, 10, 0);
    ctx.zTable = GSPsmTable[0x31].Bind(0x80 * 32, 10, 0x31);
    const GSAddressTable zBefore = ctx.zTable;
    r->RestoreDrawContext(false);
    // SCAX1 and SCAY1 are inclusive, the rectangle's far edges exclusive: 639 becomes 640 and 447
    // becomes 448.
    EXPECT_EQ(ctx.scissorRect[2], 640);
    EXPECT_EQ(ctx.scissorRect[3], 448);
    // FBP counts pages of 32 blocks and Bind takes blocks, so 0x20 becomes 1024.
    const GSAddressTable frame = GSPsmTable[0].Bind(0x20 * 32, 10, 0);
    EXPECT_EQ(std::memcmp(&ctx.frameTable, &frame, sizeof(frame)), 0);
    EXPECT_EQ(std::memcmp(&ctx.zTable, &zBefore, sizeof(zBefore)), 0) << "depth untouched";
    // Now depth is moved as well: copy and table point at block 0, and the call with true must
    // return the table to 0x80 * 32 = 4096, taken from ctx.ZBUF.
    r->drawZBUF.ZBP = 0;
    ctx.zTable = GSPsmTable[0x31].Bind(0, 10, 0x31);
    r->RestoreDrawContext(true);
    EXPECT_EQ(std::memcmp(&ctx.zTable, &zBefore, sizeof(zBefore)), 0) << "depth rebuilt";
}

struct FrameReadRow {
    const char* name;
    std::uint32_t features;
    int prim; // PRIM value
    bool linear;
    std::uint32_t fbmsk;
    // 2 is region clamp, with minu and maxu as limits. 3 is region repeat, where minu is an AND
    // mask and maxu is ORed in.
    std::uint32_t wms;
    std::uint32_t minu, maxu;
    float uvShift;
    bool expect;
};

// Reading the frame in place works only if each pixel samples the texel it covers. The sprite
// reads texels 0 to 63 across: a clamp from 8 turns texel 0 into 8, and mask 0x1F turns texel 32
// into 0, while 0x3F changes nothing.
TEST_F(DrawBracket, ReadingTheFrameInPlaceRows) {
    using namespace GSHWFeature;
    const FrameReadRow rows[] = {
        {"a point-sampled sprite over its own texels", kTextureBarrier, 6, false, 0, 0, 0, 0, 0.0f,
         true},
        {"the same sampled linearly", kTextureBarrier, 6, true, 0, 0, 0, 0, 0.0f, false},
        {"texels a pixel away", kTextureBarrier, 6, false, 0, 0, 0, 0, 1.0f, false},
        {"no barriers and overlapping primitives", 0, 6, false, 0, 0, 0, 0, 0.0f, false},
        {"triangles writing only alpha", kCopyBarrier, 3, false, 0xFFFFFFu, 0, 0, 0, 0.0f, true},
        {"triangles writing colour", kCopyBarrier, 3, false, 0, 0, 0, 0, 0.0f, false},
        {"lines", kTextureBarrier, 1, false, 0xFFFFFFu, 0, 0, 0, 0.0f, false},
        {"a region clamp that cuts the read", kTextureBarrier, 6, false, 0, 2, 8, 63, 0.0f, false},
        {"a region clamp around the read", kTextureBarrier, 6, false, 0, 2, 0, 63, 0.0f, true},
        {"a repeat mask that moves texels", kTextureBarrier, 6, false, 0, 3, 0x1F, 0, 0.0f, false},
        {"a repeat mask that keeps them", kTextureBarrier, 6, false, 0, 3, 0x3F, 0, 0.0f, true},
    };
    for (const FrameReadRow& row : rows) {
        SCOPED_TRACE(row.name);
        device_->SetFeatures(row.features);
        r->curEnv.PRIM.PRIM = static_cast<std::uint32_t>(row.prim);
        // The same for all rows, so the row without barriers is refused while the first row, alike
        // but for its texture barrier, is accepted.
        r->overlapKind = 1;
        r->drawFRAME.FBMSK = row.fbmsk;
        r->drawFRAME.PSM = 0;
        r->drawCLAMP.WMS = row.wms;
        r->drawCLAMP.MINU = row.minu;
        r->drawCLAMP.MAXU = row.maxu;
        r->vertexTrace.filter = row.linear ? 4 : 0;
        GSVertexBounds& b = r->vertexTrace;
        b.minPos[0] = 0;
        b.minPos[1] = 0;
        b.maxPos[0] = 64;
        b.maxPos[1] = 32;
        // Texture bounds equal the position bounds plus the shift; with 1.0, u runs from 1 to 65
        // over x from 0 to 64.
        b.minTex[0] = row.uvShift;
        b.minTex[1] = 0;
        b.maxTex[0] = 64 + row.uvShift;
        b.maxTex[1] = 32;
        EXPECT_EQ(r->CanReadFrameInPlace(nullptr, nullptr, {0, 0, 64, 32}), row.expect);
    }
    // A channel shuffle reads its own pixel by construction.
    r->channelShuffleActive = true;
    EXPECT_TRUE(r->CanReadFrameInPlace(nullptr, nullptr, {0, 0, 64, 32}));
}

TEST_F(DrawBracket, TextureShuffleColourMaskRows) {
    struct Row {
        const char* name;
        std::uint32_t channels;
        std::uint32_t fbmsk;
        bool dateOn;
        std::uint8_t colormask;
        // A colour mask can only switch whole channels. A mask over some bits of a channel needs
        // the shader to merge in the old pixel, so that row also expects a barrier; a full mask
        // just clears colormask.
        bool fbmask;
        std::uint32_t processBa, processRg, across, writeRg;
    };
    const Row rows[] = {
        {"green and alpha from the high byte, nothing masked", 0x0A0, 0, false, 0xA, false, 3, 3, 0,
         0},
        {"all four across", 0x00F, 0, true, 0xF, false, 3, 3, 1, 1},
        {"everything masked", 0x0A0, 0xFFFFFFFFu, false, 0x0, false, 3, 3, 0, 0},
        {"part of the low byte masked", 0x012, 0x00000038u, false, 0x1, true, 1, 3, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh setup per row, so no shader field carries over from the last one.
        GSHardwareDrawSetup s{};
        GSSetupShuffleColourMask(row.channels, false, row.dateOn, GSPackRgb5a1(row.fbmsk), s);
        EXPECT_EQ(s.colormask, row.colormask);
        EXPECT_EQ(s.ps.Get(PixelField::FBMASK) != 0, row.fbmask);
        EXPECT_EQ(s.require_one_barrier, row.fbmask);
        EXPECT_EQ(s.ps.Get(PixelField::SHUFFLE), 1u);
        EXPECT_EQ(s.ps.Get(PixelField::DST_FMT), 0u);
        EXPECT_EQ(s.ps.Get(PixelField::PROCESS_BA), row.processBa);
        EXPECT_EQ(s.ps.Get(PixelField::PROCESS_RG), row.processRg);
        EXPECT_EQ(s.ps.Get(PixelField::SHUFFLE_ACROSS), row.across);
        EXPECT_EQ(s.ps.Get(PixelField::WRITE_RG), row.writeRg);
    }
    GSHardwareDrawSetup s{};
    // The second argument, false in the rows above, is true here, and the shader must be told
    // through both fields below.
    GSSetupShuffleColourMask(0x100, true, false, 0, s);
    EXPECT_EQ(s.ps.Get(PixelField::SHUFFLE_SAME), 1u);
    EXPECT_EQ(s.ps.Get(PixelField::READ16_SRC), 1u);
}

} // namespace
