// The hardware renderer's slots on the CPU device: the targets the display
// circuits show, the local-memory hooks and moves against the toolkit's CPU
// GS, and the vsync's aging and hash-cache limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fake_gs_device.h"
#include "gs_manual.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "orvex/common/Log.h"

namespace {

using namespace OrvexGs;
using vxtest::FakeGSDevice;
using vxtest::FakeGSTexture;

GIFRegTEX0 tex0Of(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm) {
    GIFRegTEX0 t;
    t.TBP0 = bp;
    t.TBW = bw;
    t.PSM = psm;
    return t;
}

GIFRegBITBLTBUF bitbltOf(std::uint32_t sbp, std::uint32_t sbw, std::uint32_t spsm,
                         std::uint32_t dbp, std::uint32_t dbw, std::uint32_t dpsm) {
    GIFRegBITBLTBUF b;
    b.SBP = sbp;
    b.SBW = sbw;
    b.SPSM = spsm;
    b.DBP = dbp;
    b.DBW = dbw;
    b.DPSM = dpsm;
    return b;
}

// Log lines at the developer levels, kept for the test to read.
std::vector<std::string>& loggedLines() {
    static std::vector<std::string> lines;
    return lines;
}

class HwSlots : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = GSConfig;
        GSConfig = GSConfigOptions();
        GSResetTexturePreloadLevelForTest();
        device = std::make_unique<FakeGSDevice>();
        g_gs_device = device.get();
        r = std::make_unique<GSRendererHW>();
        r->SetRegsMem(&regs_);
        cache = g_texture_cache;
        loggedLines().clear();
        logSetSink(5, [](int, int, std::string_view text) { loggedLines().emplace_back(text); });
    }
    void TearDown() override {
        logSetSink(5, nullptr);
        r->Destroy();
        r.reset();
        GSTextureReplacements::Stop();
        EXPECT_EQ(g_texture_cache, nullptr);
        EXPECT_TRUE(device->LentTextures().empty()) << "the cache let textures leak";
        g_gs_device = nullptr;
        device.reset();
        GSConfig = saved_;
        GSResetTexturePreloadLevelForTest();
    }

    GSTextureCache::Target* colourTarget(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                         int w, int h) {
        GSTextureCache::Target* t =
            GSTextureCache::Target::Allocate(tex0Of(bp, bw, psm), w, h, 1.0f, 0, true);
        EXPECT_NE(t, nullptr);
        // As a draw leaves it: its colour and alpha are newer than memory.
        t->validRect = {0, 0, w, h};
        t->drawnRect = t->validRect;
        t->RecomputeLastBlock();
        t->colourKnown = t->lowAlphaKnown = t->highAlphaKnown = true;
        return t;
    }

    bool logged(const std::string& part) const {
        return std::any_of(loggedLines().begin(), loggedLines().end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    std::unique_ptr<FakeGSDevice> device;
    std::unique_ptr<GSRendererHW> r;
    GSTextureCache* cache = nullptr;
    GSPrivilegedRegs regs_{};

private:
    GSConfigOptions saved_;
};

// ---- Display targets ----

TEST_F(HwSlots, ADisplayTallerThanItsTargetGrowsItAndLoadsTheNewRows) {
    GSTextureCache::Target* t = colourTarget(0, 10, PSMCT32, 640, 448);
    GSTextureCache::Target* got = cache->TargetForDisplayCircuit(tex0Of(0, 10, PSMCT32), {640, 512},
                                                                 1.0f, false, &r->transfers);
    ASSERT_EQ(got, t);
    EXPECT_EQ(t->nativeSize, (GSVector2i{640, 512}));
    EXPECT_EQ(t->deviceTexture->GetHeight(), 512);
    EXPECT_EQ(t->validRect, (GSVector4i{0, 0, 640, 512}));
    ASSERT_EQ(t->dirtyAreas.areas.size(), 1u);
    EXPECT_EQ(t->dirtyAreas.areas[0].rect, (GSVector4i{0, 448, 640, 512}));
    EXPECT_EQ(cache->targetMemory, 640u * 512u * 4u);
    EXPECT_EQ(cache->LookupTargetSize(0, 10, PSMCT32, 0, 0, false), (GSVector2i{640, 512}));
}

TEST_F(HwSlots, ADisplayHeightWithARowOffsetStopsAt1280Lines) {
    // The display starts 8 page rows (256 lines) into the target.
    GSTextureCache::Target* t = colourTarget(0, 10, PSMCT32, 640, 448);
    cache->GrowTargetForDisplay(t, tex0Of(8 * 10 * 32, 10, PSMCT32), 640, 1100);
    EXPECT_EQ(t->nativeSize, (GSVector2i{640, 1280}));
}

TEST_F(HwSlots, ATargetOfAnotherWidthIsKeptWhenUsedThisFrameAndDeletedOtherwise) {
    for (const int idle : {0, 3}) {
        loggedLines().clear();
        GSTextureCache::Target* t = colourTarget(0, 8, PSMCT32, 512, 448);
        t->AddDirtyArea({0, 0, 64, 32}, PSMCT32, 4, 15, false);
        t->AddDirtyArea({0, 100, 64, 132}, PSMCT32, 2, 15, false);
        t->idleFrames = idle;
        GSTextureCache::Target* got = cache->TargetForDisplayCircuit(
            tex0Of(0, 10, PSMCT32), {640, 448}, 1.0f, true, &r->transfers);
        if (idle == 0) {
            EXPECT_EQ(got, t);
            EXPECT_FALSE(logged("deleting"));
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_NE(got, t);
            EXPECT_TRUE(logged("Wanted 0 psm 0 bw a, got 0 psm 0 bw 8, deleting"));
            EXPECT_EQ(cache->targetLists[0].Size(), 1u);
        }
        cache->ClearAll(true, true, true);
    }
}

TEST_F(HwSlots, TransferRecordsDecideWhatADisplayWithoutATargetShows) {
    const GIFRegTEX0 tex0 = tex0Of(0x1000, 10, PSMCT32);
    const GSVector4i screen{0, 0, 640, 448};
    auto record = [&](std::uint32_t dbp, const GSVector4i& rect, std::uint32_t kind,
                      std::uint64_t draw) {
        GSTransferRecord x;
        x.bitbltbuf = bitbltOf(0, 0, 0, dbp, 10, PSMCT32);
        x.rect = rect;
        x.localMove = kind;
        x.drawNumber = draw;
        r->transfers.push_back(x);
    };
    const std::uint64_t now = g_gs_draw_counter;
    // No records: nothing to show.
    EXPECT_EQ(cache->TargetForDisplayCircuit(tex0, {640, 448}, 1.0f, false, &r->transfers),
              nullptr);
    // The feedback write-back does not look at them.
    GSTextureCache::Target* fb =
        cache->TargetForDisplayCircuit(tex0, {640, 448}, 1.0f, true, &r->transfers);
    ASSERT_NE(fb, nullptr);
    EXPECT_TRUE(fb->displayTarget);
    cache->ClearAll(true, true, true);

    // A clear a draw made this draw: not shown yet.
    record(0x1000, screen, 3, now);
    EXPECT_EQ(cache->TargetForDisplayCircuit(tex0, {640, 448}, 1.0f, false, &r->transfers),
              nullptr);
    // A write of exactly the buffer: a filled target, the record used up.
    r->transfers.clear();
    record(0x1000, screen, 0, now);
    GSTextureCache::Target* t =
        cache->TargetForDisplayCircuit(tex0, {640, 448}, 1.0f, false, &r->transfers);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->colourKnown);
    EXPECT_TRUE(t->lowAlphaKnown && t->highAlphaKnown);
    EXPECT_TRUE(r->transfers.empty());
    cache->ClearAll(true, true, true);
    // A newest record 501 draws after the only matching one ends the search.
    record(0x1000, screen, 0, now);
    record(0x3000, {0, 0, 64, 32}, 0, now + 501);
    EXPECT_EQ(cache->TargetForDisplayCircuit(tex0, {640, 448}, 1.0f, false, &r->transfers),
              nullptr);
    r->transfers.clear();
}

TEST_F(HwSlots, CircuitOutputsFollowTheirDisplaySettings) {
    GSDisplayCircuits& dc = r->DisplayCircuits();
    dc.SetVideoMode(1);
    for (int i = 0; i < 2; ++i) {
        dc.circuit[i].enabled = true;
        dc.circuit[i].framebufferRect = {0, 0, 640, 448};
        dc.circuit[i].fbp = 0;
        dc.circuit[i].fbw = 10;
        dc.circuit[i].psm = PSMCT32;
    }
    dc.circuit[1].fbp = 0x80; // block 0x1000
    GSTextureCache::Target* t0 = colourTarget(0, 10, PSMCT32, 640, 448);
    GSTextureCache::Target* t1 = colourTarget(0x1000, 10, PSMCT32, 640, 448);
    float scale = 0.0f;
    int yOffset = -7;
    EXPECT_EQ(r->GetCircuitOutput(0, scale, yOffset), t0->deviceTexture);
    EXPECT_EQ(scale, 1.0f);
    EXPECT_EQ(yOffset, -7); // no offset: left as it was
    EXPECT_EQ(r->GetCircuitOutput(-1, scale, yOffset), t1->deviceTexture);

    dc.circuit[0].fbw = 0;
    EXPECT_EQ(r->GetCircuitOutput(0, scale, yOffset), nullptr);
    dc.circuit[0].fbw = 10;
    dc.circuit[0].framebufferRect = {0, 0, 640, 0};
    EXPECT_EQ(r->GetCircuitOutput(0, scale, yOffset), nullptr);

    // The feedback buffer at EXBP takes circuit FBIN's format.
    regs_.EXTBUF.u64 = 0x1000 | (10u << 14) | (1u << 20);
    EXPECT_EQ(r->GetFeedbackOutput(scale), t1->deviceTexture);
}

} // namespace
