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

#include "cpu_gs_words.h"
#include "fake_gs_device.h"
#include "gs_manual.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "platform/log.h"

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
        // The picture the vsyncs merged is the device's own.
        device->ReleaseOutputTextures();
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
            // A new target of the displayed width (it may reuse the
            // deleted one's address).
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->Width(), 10u);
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

namespace {

// ---- Local memory against the CPU GS ----

constexpr std::uint32_t kMem = GSLocalMemory::kMemorySize;

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    std::mt19937 rng(seed);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

std::vector<std::uint8_t> transferPacket(std::uint64_t bitbltbuf, std::uint64_t trxpos,
                                         std::uint64_t trxreg, std::uint32_t dir) {
    gs_manual::GifWriter g;
    g.tag(4, gs_manual::packed, {0xE}, true)
        .ad(0x50, bitbltbuf)
        .ad(0x51, trxpos)
        .ad(0x52, trxreg)
        .ad(0x53, dir);
    return g.bytes;
}

// The same streams go to the renderer (whose cached targets the fake device
// holds) and to the toolkit's CPU GS; a "draw" is a constant rectangle the
// CPU GS draws as a sprite and the test writes into the target's texels, as
// the device would.
class HwLocalMemory : public HwSlots {
protected:
    void SetUp() override {
        HwSlots::SetUp();
        g_gs_renderer = r.get();
        const std::vector<std::uint8_t> background = randomBytes(kMem, 11);
        std::memcpy(vram.data(), background.data(), kMem);
        std::memcpy(r->LocalMemory().data(), background.data(), kMem);
        cpu.initialize(vram.data(), kMem, priv);
    }
    void TearDown() override {
        g_gs_renderer = nullptr;
        HwSlots::TearDown();
    }

    void sendBoth(const std::vector<std::uint8_t>& packet) {
        std::vector<std::uint64_t> aligned((packet.size() + 15) / 16 * 2);
        std::memcpy(aligned.data(), packet.data(), packet.size());
        r->TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                         static_cast<std::uint32_t>(aligned.size() / 2));
        cpu.processGifPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
        cpu.backend()->waitIdle(0);
    }

    void write(std::uint32_t dbp, std::uint32_t dbw, std::uint32_t dpsm, int x, int y, int w, int h,
               std::uint32_t seed) {
        const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                                  GSPsmTable[dpsm].transferBitsPerPixel / 8;
        sendBoth(gs_manual::uploadPacket(dbp, dbw, dpsm, static_cast<std::uint32_t>(x),
                                         static_cast<std::uint32_t>(y),
                                         static_cast<std::uint32_t>(w),
                                         static_cast<std::uint32_t>(h), randomBytes(bytes, seed)));
    }

    void move(std::uint32_t sbp, std::uint32_t sbw, std::uint32_t spsm, int sx, int sy,
              std::uint32_t dbp, std::uint32_t dbw, std::uint32_t dpsm, int dx, int dy, int w,
              int h) {
        sendBoth(transferPacket(
            gs_manual::bitbltbuf(sbp, sbw, spsm, dbp, dbw, dpsm),
            gs_manual::trxpos(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy),
                              static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dy)),
            gs_manual::trxreg(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)), 2));
    }

    // A local-to-host read: TRXDIR 1, whose hook writes the targets back.
    void read(std::uint32_t sbp, std::uint32_t sbw, std::uint32_t spsm, const GSVector4i& rc) {
        const std::vector<std::uint8_t> packet =
            transferPacket(gs_manual::bitbltbuf(sbp, sbw, spsm, 0, 0, 0),
                           gs_manual::trxpos(static_cast<std::uint32_t>(rc.left),
                                             static_cast<std::uint32_t>(rc.top), 0, 0),
                           gs_manual::trxreg(static_cast<std::uint32_t>(rc.width()),
                                             static_cast<std::uint32_t>(rc.height())),
                           1);
        std::vector<std::uint64_t> aligned((packet.size() + 15) / 16 * 2);
        std::memcpy(aligned.data(), packet.data(), packet.size());
        r->TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                         static_cast<std::uint32_t>(aligned.size() / 2));
    }

    // A render target as a draw finds it: made over local memory and loaded
    // from it. The background was never transferred, so only a preload marks
    // all of it to be loaded.
    GSTextureCache::Target* target(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm, int w,
                                   int h) {
        GSTextureCache::Target* t = cache->MakeDrawTarget(
            tex0Of(bp, bw, psm), {w, h}, {w, h}, 1.0f, GSPsmTable[psm].isDepth != 0 ? 1 : 0, true,
            0, false, true, true, {0, 0, w, h}, nullptr);
        EXPECT_NE(t, nullptr);
        if (t != nullptr) {
            // What the preload from local memory leaves.
            t->validRect = {0, 0, w, h};
            t->RecomputeLastBlock();
            t->UploadDirtyAreas(false);
        }
        return t;
    }

    void draw(GSTextureCache::Target* t, const GSVector4i& rc, std::uint32_t colour) {
        r->CountDraw();
        t->UploadDirtyAreas(false);
        auto* tex = static_cast<FakeGSTexture*>(t->deviceTexture);
        tex->MaterializeClear();
        std::vector<std::uint8_t>& texels = tex->Level(0);
        for (int y = rc.top; y < rc.bottom; ++y) {
            for (int x = rc.left; x < rc.right; ++x) {
                std::memcpy(texels.data() + static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                                static_cast<std::size_t>(x) * 4,
                            &colour, 4);
            }
        }
        t->GrowValidRect(rc, true);
        t->MarkDrawnRect(rc, true);
        t->colourKnown = t->lowAlphaKnown = t->highAlphaKnown = true;

        cpu.writeRegister(0x00, 6);
        cpu.writeRegister(0x18, 0);
        cpu.writeRegister(0x40, gs_manual::scissor(0, 2047, 0, 2047));
        cpu.writeRegister(0x47, 1ull << 16 | 1ull << 17);
        cpu.writeRegister(0x4A, 0);
        cpu.writeRegister(0x45, 0);
        cpu.writeRegister(0x4C, gs_manual::frame(t->Base() / 32, t->Width(), t->Psm()));
        cpu.writeRegister(0x4E, 0x1F0ull | 0x30ull << 24 | 1ull << 32);
        cpu.writeRegister(0x01, colour);
        cpu.writeRegister(0x05, static_cast<std::uint64_t>(rc.left * 16) |
                                    static_cast<std::uint64_t>(rc.top * 16) << 16);
        cpu.writeRegister(0x05, static_cast<std::uint64_t>(rc.right * 16) |
                                    static_cast<std::uint64_t>(rc.bottom * 16) << 16);
        cpu.backend()->waitIdle(0);
    }

    std::string difference() const {
        const std::uint8_t* ours = r->LocalMemory().data();
        const auto m = std::mismatch(ours, ours + kMem, vram.data());
        if (m.first == ours + kMem) {
            return "";
        }
        const std::size_t at = static_cast<std::size_t>(m.first - ours) & ~std::size_t{3};
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        std::memcpy(&a, ours + at, 4);
        std::memcpy(&b, vram.data() + at, 4);
        const std::size_t n = static_cast<std::size_t>(std::count_if(
            ours, ours + kMem, [&](const std::uint8_t& x) { return x != vram[&x - ours]; }));
        char text[160];
        std::snprintf(text, sizeof text,
                      "%zu bytes differ, the first word at %#zx: %08x, CPU GS %08x", n, at, a, b);
        return text;
    }

    // Two 640 x 448 frames one after the other, a at block 0 and b behind it.
    bool makeFrames() {
        a = target(0x0000, 10, PSMCT32, 640, 448);
        b = target(0x1180, 10, PSMCT32, 640, 448);
        return a != nullptr && b != nullptr;
    }

    // Reads back what every colour target holds, as a local-to-host read of
    // each whole buffer would.
    void readAllTargets() {
        std::vector<std::pair<GIFRegTEX0, GSVector2i>> all;
        FastList<GSTextureCache::Target*>& list = cache->targetLists[0];
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            all.emplace_back(list.Value(i)->regTex0, list.Value(i)->nativeSize);
        }
        for (const auto& [t, size] : all) {
            read(static_cast<std::uint32_t>(t.TBP0), static_cast<std::uint32_t>(t.TBW),
                 static_cast<std::uint32_t>(t.PSM), {0, 0, size.x, size.y});
        }
    }

    // Words of a PSMCT32 rectangle that differ from the CPU GS's.
    int differencesIn(std::uint32_t bp, std::uint32_t bw, const GSVector4i& rc) const {
        return vxtest::wordsUnlikeCpuGs(r->LocalMemory().data(), vram.data(), bp, bw, rc);
    }

    std::size_t gpuRecords() const {
        return static_cast<std::size_t>(
            std::count_if(r->transfers.begin(), r->transfers.end(),
                          [](const GSTransferRecord& x) { return x.flag != 0; }));
    }

    std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(kMem, 0);
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend cpu;
    GSTextureCache::Target* a = nullptr;
    GSTextureCache::Target* b = nullptr;
};

TEST_F(HwLocalMemory, WritesMovesAndDrawsReadBackAsTheCpuGsHasThem) {
    // The two frames drawn into, partly overwritten by the host.
    ASSERT_TRUE(makeFrames());
    draw(a, {0, 0, 320, 200}, 0x80336699u);
    draw(b, {100, 50, 600, 400}, 0x7F102030u);
    write(0x0000, 10, PSMCT32, 64, 32, 64, 64, 1); // into a's drawn area
    write(0x1180, 10, PSMCT16, 0, 0, 128, 16, 2);  // another layout over b
    write(0x3000, 4, PSMT8, 8, 8, 120, 40, 3);     // nowhere near a target
    // A GPU move from a to b, and one the GPU refuses (16 to 32 bits).
    move(0x0000, 10, PSMCT32, 0, 0, 0x1180, 10, PSMCT32, 320, 256, 128, 64);
    EXPECT_EQ(gpuRecords(), 1u);
    move(0x3000, 4, PSMCT16, 0, 0, 0x0000, 10, PSMCT32, 400, 300, 64, 32);
    EXPECT_EQ(gpuRecords(), 1u);
    draw(a, {500, 400, 640, 448}, 0x01020304u);
    readAllTargets();
    EXPECT_EQ(difference(), "");
}

TEST_F(HwLocalMemory, AHostWriteEndingPastX2048WrapsToTheBufferStart) {
    GSTextureCache::Target* t = target(0, 32, PSMCT32, 2048, 256);
    ASSERT_NE(t, nullptr);
    t->dirtyAreas.areas.clear();
    write(0, 32, PSMCT32, 2000, 0, 100, 100, 5);
    ASSERT_EQ(cache->targetLists[0].Size(), 1u);
    std::vector<GSVector4i> dirty;
    for (const GSDirtyArea& d : t->dirtyAreas.areas) {
        dirty.push_back(d.rect);
    }
    EXPECT_NE(std::find(dirty.begin(), dirty.end(), GSVector4i{2000, 0, 2048, 100}), dirty.end());
    EXPECT_NE(std::find(dirty.begin(), dirty.end(), GSVector4i{0, 0, 52, 100}), dirty.end());
    EXPECT_EQ(dirty.size(), 2u);
    readAllTargets();
    EXPECT_EQ(difference(), "");
}

// The pixels past x = 2047 land at the left of the same rows, where the
// cache marks them: drawn pixels elsewhere stay and none are lost there.
TEST_F(HwLocalMemory, AHostWritePastX2048OverADrawnTargetLandsWhereTheCacheMarksIt) {
    for (const int width : {100, 52, 48}) {
        cache->ClearAll(true, true, true);
        GSTextureCache::Target* t = target(0, 32, PSMCT32, 2048, 256);
        ASSERT_NE(t, nullptr);
        draw(t, {0, 0, 2048, 200}, 0x11223344u);
        write(0, 32, PSMCT32, 2048 - 48, 8, width, 40, 6);
        readAllTargets();
        EXPECT_EQ(difference(), "") << width;
    }
    // Behind the target: a 4-bit write of an odd width, whose nibbles are
    // walked one by one, and a 16-bit one.
    write(0x2000, 32, PSMT4, 2048 - 33, 40, 67, 16, 7);
    write(0x2800, 32, PSMCT16, 2048 - 40, 0, 96, 24, 8);
    EXPECT_EQ(difference(), "");
    // A move whose both sides cross the edge.
    move(0x2800, 32, PSMCT32, 2000, 0, 0x3000, 32, PSMCT32, 1990, 8, 100, 16);
    EXPECT_EQ(difference(), "");
    // The CPU GS hands the host the pixels of the same wrapped rows.
    sendBoth(transferPacket(gs_manual::bitbltbuf(0x2800, 32, PSMCT32, 0, 0, 0),
                            gs_manual::trxpos(2040, 4, 0, 0), gs_manual::trxreg(24, 2), 1));
    std::vector<std::uint8_t> got(24 * 2 * 4);
    ASSERT_EQ(cpu.readLocalToHost(got.data(), static_cast<std::uint32_t>(got.size())), got.size());
    const GSAddressTable at = GSPsmTable[PSMCT32].Bind(0x2800, 32, PSMCT32);
    const auto* ours = reinterpret_cast<const std::uint32_t*>(r->LocalMemory().data());
    int same = 0;
    for (int i = 0; i < 48; ++i) {
        std::uint32_t v = 0;
        std::memcpy(&v, got.data() + static_cast<std::size_t>(i) * 4, 4);
        same += v == ours[at.PixelAddress((2040 + i % 24) & 2047, 4 + i / 24)];
    }
    EXPECT_EQ(same, 48);
}

// A write in another layout dirties whole pages or blocks of the target;
// the drawn pixels there that the write did not touch come back from the
// target, not from the memory under them.
TEST_F(HwLocalMemory, APartialWriteInAnotherLayoutKeepsTheDrawnPixelsBesideIt) {
    struct Case {
        std::uint32_t psm;
        int x, y, w, h;
    };
    const Case cases[] = {
        {PSMT4, 0, 0, 16, 16},  {PSMT8, 40, 20, 24, 12}, {PSMCT16, 8, 8, 16, 8},
        {PSMT4HL, 0, 0, 16, 8}, {PSMT8H, 100, 60, 8, 8}, {PSMCT16S, 300, 100, 16, 16},
    };
    for (const Case& c : cases) {
        cache->ClearAll(true, true, true);
        r->transfers.clear();
        // Memory of the last case would make the drawn alpha look rescaled.
        const std::vector<std::uint8_t> background = randomBytes(kMem, 200 + c.psm);
        std::memcpy(vram.data(), background.data(), kMem);
        std::memcpy(r->LocalMemory().data(), background.data(), kMem);
        ASSERT_TRUE(makeFrames());
        draw(a, {0, 0, 640, 448}, 0x80446688u);
        write(0x0000, 10, c.psm, c.x, c.y, c.w, c.h, 9);
        readAllTargets();
        EXPECT_EQ(difference(), "") << "psm " << c.psm;
    }
}

// Dirty areas far apart leave the drawn pixels between them as they are:
// their bounding rectangle spans the whole target, yet only they hold newer
// memory (and only they were uploaded, so the target's alpha is not
// rescaled as a whole).
TEST_F(HwLocalMemory, DirtyAreasFarApartLeaveTheDrawnPixelsBetweenThem) {
    ASSERT_TRUE(makeFrames());
    draw(a, {0, 0, 640, 448}, 0x80123456u);
    // Alpha up to 0x80 in both corners.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{576, 416}}) {
        std::vector<std::uint8_t> texels = randomBytes(64 * 32 * 4, 10 + x);
        for (std::size_t i = 3; i < texels.size(); i += 4) {
            texels[i] &= 0x7F;
        }
        sendBoth(gs_manual::uploadPacket(0, 10, PSMCT32, static_cast<std::uint32_t>(x),
                                         static_cast<std::uint32_t>(y), 64, 32, texels));
    }
    draw(a, {200, 200, 300, 300}, 0x80654321u);
    readAllTargets();
    EXPECT_EQ(difference(), "");
    // Drawn over again, two corners written: a read of the middle alone lies
    // inside the areas' bounding rectangle but in none of them.
    draw(a, {0, 0, 640, 448}, 0x80224466u);
    write(0x0000, 10, PSMCT32, 0, 0, 64, 32, 14);
    write(0x0000, 10, PSMCT32, 576, 416, 64, 32, 15);
    read(0x0000, 10, PSMCT32, {192, 192, 320, 320});
    EXPECT_EQ(differencesIn(0x0000, 10, {192, 192, 320, 320}), 0);
    // The two writes' record spans the whole frame; the read of it is not
    // the read of one fresh write.
    readAllTargets();
    EXPECT_EQ(difference(), "");
    ASSERT_EQ(cache->targetLists[0].Size(), 2u);
    // The same on a target idle since the last frame: the drawn pixels
    // between the corners still count as drawn.
    draw(a, {0, 0, 640, 448}, 0x80336699u);
    a->idleFrames = 1;
    write(0x0000, 10, PSMCT32, 0, 0, 64, 32, 16);
    write(0x0000, 10, PSMCT32, 576, 416, 64, 32, 17);
    readAllTargets();
    EXPECT_EQ(difference(), "");
    // Areas in another layout, then a draw that uploads them.
    write(0x0000, 10, PSMCT16, 0, 0, 64, 64, 12);
    write(0x0000, 10, PSMCT16, 512, 384, 64, 64, 13);
    draw(a, {300, 200, 400, 300}, 0x80FEDCBAu);
    readAllTargets();
    EXPECT_EQ(difference(), "");
}

TEST_F(HwLocalMemory, AReadOfWhatAGpuMoveJustWroteGetsTheMovedPixels) {
    ASSERT_TRUE(makeFrames());
    draw(a, {0, 0, 640, 448}, 0x40506070u);
    move(0x0000, 10, PSMCT32, 0, 0, 0x1180, 10, PSMCT32, 64, 64, 128, 96);
    ASSERT_EQ(gpuRecords(), 1u);
    // Exactly the moved rectangle, before any draw or vsync: the moved
    // pixels exist only in b's texture.
    read(0x1180, 10, PSMCT32, {64, 64, 192, 160});
    EXPECT_EQ(differencesIn(0x1180, 10, {64, 64, 192, 160}), 0);
    readAllTargets();
    EXPECT_EQ(difference(), "");
}

TEST_F(HwLocalMemory, TwoGpuMovesToOneBaseLeaveOneRecordOfBoth) {
    ASSERT_TRUE(makeFrames());
    draw(a, {0, 0, 640, 448}, 0x40506070u);
    r->transfers.clear();
    move(0x0000, 10, PSMCT32, 0, 0, 0x1180, 10, PSMCT32, 0, 0, 64, 32);
    move(0x0000, 10, PSMCT32, 100, 100, 0x1180, 10, PSMCT32, 200, 100, 32, 32);
    ASSERT_EQ(r->transfers.size(), 1u);
    const GSTransferRecord& x = r->transfers[0];
    EXPECT_EQ(x.rect, (GSVector4i{0, 0, 232, 132}));
    EXPECT_EQ(x.localMove, 1u);
    EXPECT_EQ(x.flag, 1u);
    EXPECT_EQ(x.drawNumber, g_gs_draw_counter);
    // A move with the transfer already carried out does nothing.
    const std::uint64_t moves = g_gs_transfer_counter;
    r->Move();
    EXPECT_EQ(g_gs_transfer_counter, moves);
    readAllTargets();
    EXPECT_EQ(difference(), "");
}

TEST_F(HwLocalMemory, MovesTheGpuRefusesOrLimitsMatchTheCpuGs) {
    ASSERT_TRUE(makeFrames());
    draw(a, {0, 0, 640, 448}, 0x90A0B0C0u);
    draw(b, {0, 0, 640, 448}, 0x0D0E0F10u);
    r->transfers.clear();

    // PSMT8H to PSMT8H copies only the alpha byte into b.
    move(0x0000, 10, PSMT8H, 0, 0, 0x1180, 10, PSMT8H, 16, 16, 64, 32);
    ASSERT_EQ(r->transfers.size(), 1u);
    EXPECT_EQ(r->transfers.back().flag, 1u);
    const auto* tb = static_cast<FakeGSTexture*>(b->deviceTexture);
    EXPECT_EQ(tb->Texel32(20, 20), 0x900E0F10u);
    EXPECT_EQ(tb->Texel32(100, 100), 0x0D0E0F10u);

    // The moves the GPU refuses are made in local memory, whose record is
    // not a GPU one.
    const struct {
        std::uint32_t spsm, dbp, dpsm;
        int dy, h;
    } refused[] = {
        {PSMCT16, 0x1180, PSMCT32, 200, 32},   // 16 to 32 bits
        {PSMCT32, 0x1180, PSMCT32, 1200, 100}, // ends at line 1300, past b
        {PSMT8, 0x3000, PSMT8, 0, 32},         // paletted
    };
    for (const auto& m : refused) {
        move(0x0000, 10, m.spsm, 0, 0, m.dbp, 10, m.dpsm, 0, m.dy, 64, m.h);
        EXPECT_EQ(r->transfers.back().flag, 0u) << m.spsm << " " << m.dy;
    }
    EXPECT_EQ(b->nativeSize.y, 448);
    readAllTargets();
    read(0x1180, 10, PSMCT32, {0, 1200, 64, 1300});
    EXPECT_EQ(difference(), "");
}

TEST_F(HwLocalMemory, PageMovesInARowContinueInTheTargetsOfTheFirst) {
    ASSERT_TRUE(makeFrames());
    draw(a, {0, 0, 640, 448}, 0x12345678u);
    draw(a, {64, 0, 128, 32}, 0x0F0F0F0Fu);
    r->transfers.clear();
    move(0x0000, 10, PSMCT32, 0, 0, 0x1180, 10, PSMCT32, 0, 0, 64, 32);
    EXPECT_EQ(cache->moveMemo[0], 0x20);
    EXPECT_EQ(cache->moveMemo[1], 0x0000);
    EXPECT_EQ(cache->moveMemo[2], 0x11A0);
    EXPECT_EQ(cache->moveMemo[3], 0x1180);
    // The next page of each buffer: found as the second page of a and b.
    move(0x0020, 10, PSMCT32, 0, 0, 0x11A0, 10, PSMCT32, 0, 0, 64, 32);
    EXPECT_EQ(gpuRecords(), 2u);
    EXPECT_EQ(static_cast<FakeGSTexture*>(b->deviceTexture)->Texel32(70, 10), 0x0F0F0F0Fu);
    readAllTargets();
    EXPECT_EQ(difference(), "");
}

} // namespace

namespace {

// ---- The vsync ----

TEST_F(HwSlots, TheHashCacheMayHoldExactly1GiBAndGoesPastIt) {
    GSTextureCache::Target* t = colourTarget(0, 10, PSMCT32, 64, 64);
    GSTexture* tex = g_gs_device->CreateSampledTexture(8, 8, 1, GSTexture::Format::Rgba8, false);
    ASSERT_NE(tex, nullptr);
    GSTextureCache::HashCacheRecord record;
    record.texture = tex;
    record.refCount = 0;
    cache->InsertHashCacheEntry(GSTextureCache::HashCacheKey{1, 2, 3, 4, 8, 8}, record);

    cache->hashCacheMemory = 0x40000000;
    r->VSync(0, false, false);
    EXPECT_FALSE(logged("HashCacheOverflow"));
    EXPECT_EQ(cache->hashCache.size(), 1u);
    EXPECT_EQ(GSTexturePreloadLevel(), 2);

    cache->hashCacheMemory = 0x40000001;
    // Idle: no aging, but the limit still applies.
    r->VSync(0, false, true);
    EXPECT_TRUE(logged(
        "OSD [HashCacheOverflow] (15s): Hash cache has used 1024.00 MB of VRAM, disabling."));
    EXPECT_TRUE(cache->hashCache.empty());
    EXPECT_EQ(cache->hashCacheMemory, 0u);
    ASSERT_EQ(cache->targetLists[0].Size(), 1u);
    EXPECT_EQ(cache->targetLists[0].Value(cache->targetLists[0].Front()), t);
    EXPECT_EQ(device->PooledCount(), 0u);
    // The options stay as they were set; every reader sees partial preloading
    // for the rest of the run, also after the options change again.
    EXPECT_EQ(GSConfig.texturePreloading, 2);
    EXPECT_EQ(GSTexturePreloadLevel(), 1);
    const GSConfigOptions old = GSConfig;
    GSConfig.texturePreloading = 2;
    r->UpdateSettings(old);
    EXPECT_EQ(GSTexturePreloadLevel(), 1);
    GSConfig.texturePreloading = 0;
    EXPECT_EQ(GSTexturePreloadLevel(), 0);
}

// A host write of one block at a base of its own.
std::vector<std::uint8_t> blockWrite(std::uint32_t dbp) {
    return gs_manual::uploadPacket(dbp, 1, 0, 0, 0, 8, 8, std::vector<std::uint8_t>(256, 7));
}

class HwVSync : public HwSlots {
protected:
    void send(const std::vector<std::uint8_t>& packet) {
        std::vector<std::uint64_t> aligned((packet.size() + 15) / 16 * 2);
        std::memcpy(aligned.data(), packet.data(), packet.size());
        r->TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                         static_cast<std::uint32_t>(aligned.size() / 2));
    }
    void draws(int n) {
        for (int i = 0; i < n; ++i) {
            r->CountDraw();
        }
    }
    // Ages at draw number `now`.
    std::vector<std::uint64_t> ages(std::uint64_t now) const {
        std::vector<std::uint64_t> out;
        for (const GSTransferRecord& x : r->transfers) {
            out.push_back(now - x.drawNumber);
        }
        return out;
    }
};

TEST_F(HwVSync, TransferRecordsAgeByTheLastLocalMemoryTransfer) {
    // A CLUT load: TEX0 of an 8-bit texture with CLD 1.
    gs_manual::GifWriter clut;
    clut.tag(1, gs_manual::packed, {0xE}, true)
        .ad(0x06, gs_manual::tex0(0x1000, 2, 0x13, 6, 6, 0x3000, 0, 0, 0, 1));
    const struct {
        const char* name;
        int lastAccessAgo; // -1: nothing after the record aged 10
        bool clutLoad;
        bool idle;
        std::vector<std::uint64_t> kept;
    } rows[] = {
        {"a read 2 draws before", 2, false, false, {55, 10}},
        {"a CLUT load 2 draws before", 2, true, false, {55, 10}},
        {"a read 5 draws before", 5, false, false, {}},
        {"nothing since the record aged 10", -1, false, false, {}},
        {"an idle vsync", -1, false, true, {60, 55, 10}},
    };
    for (const auto& row : rows) {
        r->transfers.clear();
        send(blockWrite(0x100));
        draws(5);
        send(blockWrite(0x200));
        draws(45);
        send(blockWrite(0x300));
        const int tail = row.lastAccessAgo < 0 ? 10 : 10 - row.lastAccessAgo;
        draws(tail);
        if (row.lastAccessAgo >= 0) {
            if (row.clutLoad) {
                send(clut.bytes);
            } else {
                r->PrepareLocalMemoryRead(bitbltOf(0x100, 1, PSMCT32, 0, 0, 0), {0, 0, 8, 8},
                                          false);
            }
            draws(row.lastAccessAgo);
        }
        const std::uint64_t now = g_gs_draw_counter;
        ASSERT_EQ(ages(now), (std::vector<std::uint64_t>{60, 55, 10})) << row.name;
        r->VSync(0, false, row.idle);
        EXPECT_EQ(ages(now), row.kept) << row.name;
    }
}

TEST_F(HwVSync, IdleVSyncsLeaveTheCacheUnaged) {
    GSTextureCache::Target* t = colourTarget(0, 10, PSMCT32, 64, 64);
    t->idleFrames = 0;
    r->VSync(0, false, true);
    EXPECT_EQ(t->idleFrames, 0);
    r->VSync(0, false, false);
    EXPECT_EQ(t->idleFrames, 1);
}

} // namespace

namespace {

// ---- Moves inside one target ----

TEST_F(HwLocalMemory, A16BitMoveBy8PixelsInsideA32BitTargetIsAShuffleDraw) {
    a = target(0x0000, 10, PSMCT32, 640, 448);
    ASSERT_NE(a, nullptr);
    draw(a, {0, 0, 640, 448}, 0x40506070u);
    const struct {
        int sx, dx;
        bool shuffle;
        std::uint32_t colormask, writeRg, processRg, processBa;
    } rows[] = {
        {16, 8, true, 0x3, 1, 2, 0}, // left: red and green
        {8, 16, true, 0xC, 0, 0, 2}, // right: blue and alpha
        {32, 16, false, 0, 0, 0, 0}, // 16 pixels: the general move
    };
    for (const auto& row : rows) {
        device->calls.clear();
        move(0x0000, 10, PSMCT16, row.sx, 0, 0x0000, 10, PSMCT16, row.dx, 0, 32, 32);
        const bool drew = std::find(device->calls.begin(), device->calls.end(),
                                    "ExecuteHardwareDraw") != device->calls.end();
        EXPECT_EQ(drew, row.shuffle) << row.sx << " " << row.dx;
        EXPECT_EQ(r->transfers.back().flag, 1u);
        if (!row.shuffle) {
            continue;
        }
        const GSHardwareDrawSetup& s = r->setup;
        EXPECT_EQ(s.colormask, row.colormask);
        EXPECT_EQ(s.ps.Get(PixelField::SHUFFLE), 1u);
        EXPECT_EQ(s.ps.Get(PixelField::SHUFFLE_ACROSS), 1u);
        EXPECT_EQ(s.ps.Get(PixelField::WRITE_RG), row.writeRg);
        EXPECT_EQ(s.ps.Get(PixelField::PROCESS_RG), row.processRg);
        EXPECT_EQ(s.ps.Get(PixelField::PROCESS_BA), row.processBa);
        EXPECT_EQ(s.color_target, a->deviceTexture);
    }
    EXPECT_EQ(a->alphaMinSeen, 0);
    EXPECT_EQ(a->alphaMaxSeen, 255);
    EXPECT_TRUE(a->alphaNotUniform);
}

// ---- Maintenance slots ----

TEST_F(HwLocalMemory, ASoftResetWritesTargetsBackAndAHardOneDoesNot) {
    for (const bool hard : {true, false}) {
        a = target(0x0000, 10, PSMCT32, 640, 448);
        ASSERT_NE(a, nullptr);
        draw(a, {0, 0, 64, 64}, 0x11111111u);
        r->Reset(hard);
        EXPECT_TRUE(cache->targetLists[0].Empty());
        EXPECT_EQ(differencesIn(0, 10, {0, 0, 64, 64}) == 0, !hard);
        std::memcpy(r->LocalMemory().data(), vram.data(), kMem);
    }
}

TEST_F(HwLocalMemory, WriteBackAndDropForwardToTheCache) {
    a = target(0x0000, 10, PSMCT32, 640, 448);
    ASSERT_NE(a, nullptr);
    draw(a, {0, 0, 640, 448}, 0x22446688u);
    r->ReadbackTextureCache();
    EXPECT_EQ(difference(), "");
    r->PurgeTextureCache(false, true, false);
    EXPECT_TRUE(cache->targetLists[0].Empty());
}

TEST_F(HwSlots, CoverageAlphaNeedsAnAA1DrawThatChangesTheFrameAndTheDevice) {
    r->activeEnv = &r->curEnv;
    r->activeContext = &r->curEnv.CTXT[0];
    r->drawContext = 0;
    r->drawFRAME.PSM = PSMCT32;
    struct Row {
        const char* name;
        std::uint32_t prim; // PRIM register bits
        std::uint32_t fbmsk;
        std::uint32_t alpha; // ALPHA A | B << 2 | C << 4 | D << 6
        std::uint32_t fix;
        bool ateNeverZbOnly;
        bool changes;
    };
    const std::uint32_t aa1Line = 1 | 1u << 7;
    const std::uint32_t abe = 1u << 6;
    const Row rows[] = {
        {"plain", aa1Line, 0, 0, 0, false, true},
        {"alpha test keeps nothing", aa1Line, 0, 0, 0, true, false},
        {"all colour masked, alpha written", aa1Line, 0x00FFFFFFu, 0, 0, false, true},
        {"everything masked", aa1Line, 0xFFFFFFFFu, 0, 0, false, false},
        {"blend D not Cd", aa1Line | abe, 0xFF000000u, 0 | 1 << 2 | 0 << 4 | 0 << 6, 0, false,
         true},
        {"blend A = B", aa1Line | abe, 0xFF000000u, 1 | 1 << 2 | 0 << 4 | 1 << 6, 0, false, false},
        {"blend C = Ad", aa1Line | abe, 0xFF000000u, 0 | 1 << 2 | 1 << 4 | 1 << 6, 0, false, true},
        {"blend C = FIX 0", aa1Line | abe, 0xFF000000u, 0 | 1 << 2 | 2 << 4 | 1 << 6, 0, false,
         false},
        {"blend C = FIX 9", aa1Line | abe, 0xFF000000u, 0 | 1 << 2 | 2 << 4 | 1 << 6, 9, false,
         true},
    };
    for (const std::uint32_t features : {0u, GSDeviceFeatures::kCoverageAlpha}) {
        device->SetFeatures(features);
        for (const Row& row : rows) {
            r->curEnv.PRIM.U64 = row.prim;
            r->drawFRAME.FBMSK = row.fbmsk;
            r->curEnv.CTXT[0].ALPHA.U64 = row.alpha | std::uint64_t{row.fix} << 32;
            r->drawTEST.U64 = 0;
            if (row.ateNeverZbOnly) {
                r->drawTEST.ATE = 1;
                r->drawTEST.ATST = 0;
                r->drawTEST.AFAIL = 2;
            }
            EXPECT_EQ(r->DrawChangesFrame(), row.changes) << row.name;
            EXPECT_EQ(r->IsCoverageAlphaSupported(), row.changes && features != 0) << row.name;
        }
    }
    // Not an AA1 line or triangle.
    r->curEnv.PRIM.U64 = 6 | 1u << 7;
    r->drawFRAME.FBMSK = 0;
    r->curEnv.CTXT[0].ALPHA.U64 = 0;
    r->drawTEST.U64 = 0;
    EXPECT_FALSE(r->IsCoverageAlphaSupported());
}

// ---- Display: more of the lookup ----

TEST_F(HwSlots, ADisplayPastTheEndOfMemoryCountsItsOffsetFromTheWrappedBase) {
    // A target at block 0x3C00 whose rows run past 0x3FFF into block 0.
    GSTextureCache::Target* t = colourTarget(0x3C00, 10, PSMCT32, 640, 448);
    ASSERT_GT(t->UnwrappedLastBlock(), 0x4000u);
    GSDisplayCircuits& dc = r->DisplayCircuits();
    dc.SetVideoMode(1);
    dc.circuit[0].enabled = true;
    dc.circuit[0].framebufferRect = {0, 0, 640, 224};
    dc.circuit[0].fbp = 8; // block 0x100: 4 page rows past the base, wrapped
    dc.circuit[0].fbw = 10;
    dc.circuit[0].psm = PSMCT32;
    float scale = 0.0f;
    int yOffset = -1;
    EXPECT_EQ(r->GetCircuitOutput(0, scale, yOffset), t->deviceTexture);
    EXPECT_EQ(yOffset, 4 * 32);
}

TEST_F(HwSlots, AWriteReachingPastTheDisplayExtendsTheTargetItBelongsTo) {
    // A target of the top 224 lines, then a host write of all 448 lines at
    // its base: the display of 448 lines grows the target rather than
    // making one.
    GSTextureCache::Target* t = colourTarget(0, 10, PSMCT32, 640, 224);
    t->regTex0.TBW = 10;
    GSTransferRecord x;
    x.bitbltbuf = bitbltOf(0, 0, 0, 0, 10, PSMCT32);
    x.rect = {0, 0, 640, 480};
    x.localMove = 0;
    x.drawNumber = g_gs_draw_counter;
    r->transfers.push_back(x);
    // The circuit shows from block 0x20 (one page in): no target there.
    GSTextureCache::Target* got = cache->TargetForDisplayCircuit(
        tex0Of(0x20, 10, PSMCT32), {576, 448}, 1.0f, false, &r->transfers);
    // The write is not of the displayed width: a target of its own.
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, t);
    cache->RemoveTarget(got);
    x.rect = {0, 0, 576, 480};
    r->transfers.back() = x;
    got = cache->TargetForDisplayCircuit(tex0Of(0x20, 10, PSMCT32), {576, 448}, 1.0f, false,
                                         &r->transfers);
    EXPECT_EQ(got, t);
    EXPECT_EQ(t->nativeSize, (GSVector2i{576, 480}));
}

} // namespace

namespace {

// The walk with writes in other layouts and reads of parts of a frame: each
// read finds in local memory what the CPU GS has there.
TEST_F(HwLocalMemory, RandomWritesInOtherLayoutsAndPartReadsMatchTheCpuGs) {
    const std::uint32_t formats[] = {PSMCT32, PSMCT16, PSMCT16S, PSMT8, PSMT4, PSMT8H, PSMT4HL};
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        cache->ClearAll(true, true, true);
        r->transfers.clear();
        const std::vector<std::uint8_t> background = randomBytes(kMem, 300 + seed);
        std::memcpy(vram.data(), background.data(), kMem);
        std::memcpy(r->LocalMemory().data(), background.data(), kMem);
        ASSERT_TRUE(makeFrames());
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        const std::uint32_t bases[] = {0x0000, 0x1180};
        for (int step = 0; step < 40; ++step) {
            const int w = 8 * (1 + pick(16));
            const int h = 8 * (1 + pick(12));
            const int x = 8 * pick((640 - w) / 8);
            const int y = 8 * pick((448 - h) / 8);
            const std::uint32_t base = bases[pick(2)];
            switch (pick(3)) {
            case 0:
                draw(base == 0 ? a : b, {x, y, x + w, y + h},
                     0x80000000u | (static_cast<std::uint32_t>(rng()) & 0x00FFFFFFu));
                break;
            case 1: {
                const std::uint32_t psm = formats[pick(7)];
                // Narrow formats address the frame's pixels at other places;
                // a small rectangle of their own keeps inside it.
                write(base, 10, psm, x / 2, y / 2, w / 2, h / 2, static_cast<std::uint32_t>(rng()));
                break;
            }
            default: {
                // A part of a frame, or all of it.
                const GSVector4i rc =
                    pick(2) == 0 ? GSVector4i{x, y, x + w, y + h} : GSVector4i{0, 0, 640, 448};
                read(base, 10, PSMCT32, rc);
                ASSERT_EQ(differencesIn(base, 10, rc), 0) << "seed " << seed << " step " << step;
                break;
            }
            }
        }
        readAllTargets();
        ASSERT_EQ(difference(), "") << "seed " << seed;
    }
}

TEST_F(HwLocalMemory, RandomWritesMovesAndDrawsOverTwoFramesReadBackAsTheCpuGsHasThem) {
    int gpuMoves = 0;
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        cache->ClearAll(true, true, true);
        r->transfers.clear();
        const std::vector<std::uint8_t> background = randomBytes(kMem, 100 + seed);
        std::memcpy(vram.data(), background.data(), kMem);
        std::memcpy(r->LocalMemory().data(), background.data(), kMem);
        ASSERT_TRUE(makeFrames());
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        const std::uint32_t bases[] = {0x0000, 0x1180, 0x2400};
        for (int step = 0; step < 40; ++step) {
            const int w = 8 * (1 + pick(16));
            const int h = 8 * (1 + pick(12));
            const int x = 8 * pick((640 - w) / 8);
            const int y = 8 * pick((448 - h) / 8);
            switch (pick(3)) {
            case 0:
                draw(pick(2) == 0 ? a : b, {x, y, x + w, y + h}, static_cast<std::uint32_t>(rng()));
                break;
            case 1:
                write(bases[pick(3)], 10, PSMCT32, x, y, w, h, static_cast<std::uint32_t>(rng()));
                break;
            default: {
                const int dx = 8 * pick((640 - w) / 8);
                const int dy = 8 * pick((448 - h) / 8);
                move(bases[pick(3)], 10, PSMCT32, x, y, bases[pick(2)], 10, PSMCT32, dx, dy, w, h);
                gpuMoves += r->transfers.back().flag;
                break;
            }
            }
        }
        readAllTargets();
        ASSERT_EQ(difference(), "") << "seed " << seed;
    }
    EXPECT_GT(gpuMoves, 20);
}

} // namespace
