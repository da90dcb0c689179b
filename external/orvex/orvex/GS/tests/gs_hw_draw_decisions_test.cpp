// The hardware renderer's draw on the CPU device, driven by GIF streams:
// which draws are dropped, which targets and sources each one gets, and
// what reaches the device.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cpu_gs_words.h"
#include "fake_gs_device.h"
#include "gs_manual.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHardwareDraw.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "runtime/gs/gs.h"

using namespace OrvexGs;
using gs_manual::GifWriter;
using vxtest::FakeGSDevice;
using vxtest::wordsUnlikeCpuGs;

namespace {

// Register addresses of the A+D form.
enum : std::uint8_t {
    kPRIM = 0x00,
    kRGBAQ = 0x01,
    kST = 0x02,
    kUV = 0x03,
    kXYZ2 = 0x05,
    kTEX0 = 0x06,
    kCLAMP = 0x08,
    kTEX1 = 0x14,
    kXYOFFSET = 0x18,
    kPRMODECONT = 0x1A,
    kTEXA = 0x3B,
    kSCISSOR = 0x40,
    kALPHA = 0x42,
    kDTHE = 0x45,
    kTEST = 0x47,
    kFRAME = 0x4C,
    kZBUF = 0x4E,
};

constexpr std::uint64_t kPoint = 0, kLine = 1, kTriangle = 3, kSprite = 6;
constexpr std::uint64_t kTme = 1u << 4, kFst = 1u << 8;

std::uint64_t zbuf(std::uint32_t zbp, std::uint32_t psm, bool zmsk) {
    return zbp | std::uint64_t(psm & 0xF) << 24 | std::uint64_t(zmsk) << 32;
}
// TEST with ATE/ATST/AREF/AFAIL, DATE/DATM, ZTE/ZTST.
std::uint64_t test(bool ate, std::uint32_t atst, std::uint32_t aref, std::uint32_t afail, bool date,
                   bool zte, std::uint32_t ztst) {
    return std::uint64_t(ate) | std::uint64_t(atst) << 1 | std::uint64_t(aref) << 4 |
           std::uint64_t(afail) << 12 | std::uint64_t(date) << 14 | std::uint64_t(zte) << 16 |
           std::uint64_t(ztst) << 17;
}
std::uint64_t xyz(int x, int y, std::uint32_t z = 0) {
    // 12.4 fixed point on top of the 2048 offset every case uses.
    return std::uint64_t((2048 + x) * 16) | std::uint64_t((2048 + y) * 16) << 16 |
           std::uint64_t(z) << 32;
}

// A stream's first part: the draw environment every case starts from
// (PSMCT32 frame at 0, 640 wide, depth at 0x1C0 masked, tests off).
struct Scene {
    std::uint64_t frame = gs_manual::frame(0, 10, 0);
    std::uint64_t zbuf = ::zbuf(0x1C0, 0, true);
    std::uint64_t test = ::test(false, 1, 0, 0, false, true, 1);
    std::uint64_t scissor = gs_manual::scissor(0, 639, 0, 447);
    std::uint64_t alpha = 0;
};

void environment(GifWriter& g, const Scene& s) {
    g.tag(8, gs_manual::packed, {0xE})
        .ad(kPRMODECONT, 1)
        .ad(kXYOFFSET, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
        .ad(kSCISSOR, s.scissor)
        .ad(kFRAME, s.frame)
        .ad(kZBUF, s.zbuf)
        .ad(kTEST, s.test)
        .ad(kALPHA, s.alpha)
        .ad(kRGBAQ, 0x3F80000080808080ull);
}

// Vertices as A+D writes: colour then position, per vertex.
void vertices(GifWriter& g, std::uint64_t prim, const std::vector<std::uint64_t>& xyzs,
              std::uint32_t rgba = 0x80402010u) {
    g.tag(static_cast<std::uint32_t>(1 + 2 * xyzs.size()), gs_manual::packed, {0xE})
        .ad(kPRIM, prim);
    for (std::uint64_t p : xyzs) {
        g.ad(kRGBAQ, 0x3F80000000000000ull | rgba).ad(kXYZ2, p);
    }
}

std::vector<std::uint8_t> texels32(int w, int h, std::uint32_t seed) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
    }
    return out;
}

class HwDraw : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = GSConfig;
        GSConfig = GSConfigOptions();
        device = std::make_unique<FakeGSDevice>();
        device->SetProfile(FakeGSDevice::Profile::Vulkan);
        g_gs_device = device.get();
        std::memset(&regs_, 0, sizeof(regs_));
        restartRenderer();
    }
    // A new renderer with an empty texture cache.
    void restartRenderer() {
        r.reset();
        r = std::make_unique<GSRendererHW>();
        r->SetRegsMem(&regs_);
        r->ResetDisplayCircuits();
        r->UpdateGameFixes();
    }
    void TearDown() override {
        r.reset();
        GSTextureReplacements::Stop();
        EXPECT_EQ(g_texture_cache, nullptr);
        EXPECT_TRUE(device->LentTextures().empty()) << "the draw let textures leak";
        g_gs_device = nullptr;
        device.reset();
        GSConfig = saved_;
    }

    void send(const GifWriter& g) {
        std::vector<std::uint64_t> aligned((g.bytes.size() + 15) / 16 * 2);
        std::memcpy(aligned.data(), g.bytes.data(), g.bytes.size());
        r->TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                         static_cast<std::uint32_t>(aligned.size() / 2));
    }
    void send(const std::vector<std::uint8_t>& bytes) {
        GifWriter g;
        g.bytes = bytes;
        send(g);
    }
    // Draws what is pending, as a transfer would.
    void flush() { r->Flush(GSFlushTransfer); }

    std::size_t targets(int kind) const {
        std::size_t n = 0;
        FastList<GSTextureCache::Target*>& list = g_texture_cache->targetLists[kind];
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            ++n;
        }
        return n;
    }

    std::unique_ptr<FakeGSDevice> device;
    std::unique_ptr<GSRendererHW> r;

private:
    GSConfigOptions saved_;
    GSPrivilegedRegs regs_;
};

using End = GSRendererHW::DrawEnd;

// One stream and what its (last) draw must come to.
struct DecisionRow {
    const char* name;
    std::function<void(GifWriter&)> stream;
    End end;
    std::size_t deviceDraws; // ExecuteHardwareDraw calls for the stream
    bool colourTarget;
    bool depthTarget;
    bool source;
};

const Scene kPlain;

void plainSprite(GifWriter& g, const Scene& s = kPlain) {
    environment(g, s);
    vertices(g, kSprite, {xyz(16, 16), xyz(80, 48)});
}

// A sprite over lines 400-511 of the frame, past the 448 it starts with.
GifWriter spriteDownTo512() {
    Scene tall;
    tall.scissor = gs_manual::scissor(0, 639, 0, 511);
    GifWriter h;
    environment(h, tall);
    vertices(h, kSprite, {xyz(0, 400), xyz(640, 512)});
    return h;
}

// A 64 x 64 PSMCT32 texture at block 0x2000 whose every texel has alpha `a`,
// drawn by a DECAL sprite under `test` with masked depth.
void spriteOfAlpha(GifWriter& g, std::uint8_t a, std::uint64_t testWord) {
    std::vector<std::uint8_t> texels = texels32(64, 64, 11);
    for (std::size_t i = 3; i < texels.size(); i += 4) {
        texels[i] = a;
    }
    g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels));
    Scene s;
    s.test = testWord;
    environment(g, s);
    g.tag(3, gs_manual::packed, {0xE})
        .ad(kTEX0, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, kSprite | kTme | kFst)
        .ad(kUV, 0)
        .ad(kXYZ2, xyz(0, 0))
        .ad(kUV, std::uint64_t(64 * 16) | std::uint64_t(64 * 16) << 16)
        .ad(kXYZ2, xyz(64, 64));
}

std::vector<DecisionRow> decisionRows() {
    std::vector<DecisionRow> rows;
    rows.push_back({"FlatSpriteIsDrawnIntoAColourTarget", [](GifWriter& g) { plainSprite(g); },
                    End::Drawn, 1, true, false, false});
    rows.push_back({"DateOnPsmct24IsDropped",
                    [](GifWriter& g) {
                        Scene s;
                        s.frame = gs_manual::frame(0, 10, 1);
                        s.test = test(false, 1, 0, 0, true, true, 1);
                        plainSprite(g, s);
                    },
                    End::DateOn24Bit, 0, false, false, false});
    rows.push_back({"AllChannelsMaskedWithZmskIsDropped",
                    [](GifWriter& g) {
                        Scene s;
                        s.frame = gs_manual::frame(0, 10, 0, 0xFFFFFFFFu);
                        plainSprite(g, s);
                    },
                    End::Idle, 0, false, false, false});
    rows.push_back({"AlphaNeverKeepIsDropped",
                    [](GifWriter& g) {
                        Scene s;
                        s.test = test(true, 0, 0, 0, false, true, 1);
                        plainSprite(g, s);
                    },
                    End::Idle, 0, false, false, false});
    rows.push_back({"ATriangleOutsideTheScissorNeverReachesTheDevice",
                    [](GifWriter& g) {
                        Scene s;
                        s.scissor = gs_manual::scissor(0, 99, 0, 99);
                        environment(g, s);
                        vertices(g, kTriangle, {xyz(100, 0), xyz(300, 0), xyz(300, 200)});
                    },
                    End::None, 0, false, false, false});
    rows.push_back(
        {"DepthTestedTrianglesGetBothTargets",
         [](GifWriter& g) {
             Scene s;
             s.zbuf = zbuf(0x1C0, 0, false);
             s.test = test(false, 1, 0, 0, false, true, 2);
             environment(g, s);
             vertices(g, kTriangle, {xyz(0, 0, 100), xyz(100, 0, 200), xyz(0, 100, 300)});
         },
         End::Drawn, 1, true, true, false});
    rows.push_back(
        {"DepthOnlyDrawGetsADepthTarget",
         [](GifWriter& g) {
             Scene s;
             s.frame = gs_manual::frame(0, 10, 0, 0xFFFFFFFFu);
             s.zbuf = zbuf(0x1C0, 0, false);
             s.test = test(false, 1, 0, 0, false, true, 2);
             environment(g, s);
             vertices(g, kTriangle, {xyz(0, 0, 100), xyz(100, 0, 200), xyz(0, 100, 300)});
         },
         End::Drawn, 1, false, true, false});
    rows.push_back({"DummyPointAtTheOriginIsDropped",
                    [](GifWriter& g) {
                        environment(g, kPlain);
                        vertices(g, kPoint, {xyz(0, 0)}, 0);
                        // The next primitive kind is set before the flush.
                        g.tag(1, gs_manual::packed, {0xE}).ad(kPRIM, kTriangle);
                    },
                    End::DummyPoint, 0, false, false, false});
    // GREATER than 0x40 with AFAIL KEEP: the texture's alpha 0x10 fails
    // everywhere, which only its source can tell.
    rows.push_back(
        {"ATextureWhoseAlphaFailsTheTestEverywhereDrawsNothing",
         [](GifWriter& g) { spriteOfAlpha(g, 0x10, test(true, 6, 0x40, 0, false, true, 1)); },
         End::Idle, 0, false, false, true});
    rows.push_back(
        {"ATextureWhoseAlphaPassesTheTestIsDrawn",
         [](GifWriter& g) { spriteOfAlpha(g, 0x70, test(true, 6, 0x40, 0, false, true, 1)); },
         End::Drawn, 1, true, false, true});
    rows.push_back(
        {"TexturedSpriteReadsASourceFromLocalMemory",
         [](GifWriter& g) {
             g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels32(64, 64, 7)));
             environment(g, kPlain);
             g.tag(3, gs_manual::packed, {0xE})
                 .ad(kTEX0, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1))
                 .ad(kCLAMP, 1 | 1u << 2)
                 .ad(kTEX1, 0);
             g.tag(5, gs_manual::packed, {0xE})
                 .ad(kPRIM, kSprite | kTme | kFst)
                 .ad(kUV, 0)
                 .ad(kXYZ2, xyz(0, 0))
                 .ad(kUV, (64 * 16) | std::uint64_t(64 * 16) << 16)
                 .ad(kXYZ2, xyz(64, 64));
         },
         End::Drawn, 1, true, false, true});
    return rows;
}

class HwDrawDecisions : public HwDraw, public ::testing::WithParamInterface<DecisionRow> {};

TEST_P(HwDrawDecisions, EachStreamEndsAsExpected) {
    const DecisionRow& row = GetParam();
    GifWriter g;
    row.stream(g);
    send(g);
    flush();
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(row.end));
    EXPECT_EQ(device->draws.size(), row.deviceDraws);
    EXPECT_EQ(r->lastDraw.colour != nullptr, row.colourTarget);
    EXPECT_EQ(r->lastDraw.depth != nullptr, row.depthTarget);
    EXPECT_EQ(r->lastDraw.source != nullptr, row.source);
    if (!row.colourTarget && !row.depthTarget) {
        EXPECT_EQ(targets(0) + targets(1), 0u) << "a dropped draw made a target";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, HwDrawDecisions, ::testing::ValuesIn(decisionRows()),
                         [](const ::testing::TestParamInfo<DecisionRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HwDraw, SpritesReachTheDeviceAsTrianglePairsOverTheirRectangle) {
    GifWriter g;
    plainSprite(g);
    send(g);
    flush();
    ASSERT_EQ(device->draws.size(), 1u);
    const FakeGSDevice::KeptDraw& d = device->draws[0];
    EXPECT_EQ(d.setup.topology, 2);
    EXPECT_EQ(d.indices.size(), 6u);
    EXPECT_EQ(d.setup.color_target, r->lastDraw.colour->deviceTexture);
    EXPECT_EQ(d.setup.depth_target, nullptr);
    EXPECT_EQ(d.setup.source_texture, nullptr);
    EXPECT_EQ(d.setup.colormask, 0xF);
    EXPECT_EQ(r->lastDraw.rect, (GSVector4i{16, 16, 80, 48}));
    // The target now holds newer pixels than memory there; the new target
    // stands for memory over the whole width the frame and scissor allow.
    EXPECT_EQ(r->lastDraw.colour->drawnRect, (GSVector4i{16, 16, 80, 48}));
    EXPECT_EQ(r->lastDraw.colour->validRect.right, 640);
    EXPECT_EQ(r->lastDraw.colour->touchSeq, g_gs_draw_counter);
}

TEST_F(HwDraw, AOnePixelLineIsOnePixelWide) {
    GifWriter g;
    environment(g, kPlain);
    vertices(g, kLine, {xyz(10, 10), xyz(10, 40)});
    send(g);
    flush();
    EXPECT_EQ(r->lastDraw.rect.right - r->lastDraw.rect.left, 1);
    EXPECT_EQ(device->draws.size(), 1u);
    ASSERT_FALSE(device->draws.empty());
    EXPECT_EQ(device->draws[0].setup.topology, 1);
}

TEST_F(HwDraw, TwoDrawsIntoOneFrameShareItsTarget) {
    GifWriter g;
    plainSprite(g);
    send(g);
    flush();
    const GSTextureCache::Target* first = r->lastDraw.colour;
    GifWriter h;
    environment(h, kPlain);
    vertices(h, kSprite, {xyz(100, 100), xyz(200, 200)});
    send(h);
    flush();
    EXPECT_EQ(r->lastDraw.colour, first);
    EXPECT_EQ(targets(0), 1u);
    EXPECT_EQ(device->draws.size(), 2u);
}

TEST_F(HwDraw, MipmappedDrawWithLcmOneAndK40UsesLevel3) {
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels32(64, 64, 3)));
    environment(g, kPlain);
    // TEX1: LCM 1, MXL 4, MMIN 2 (nearest mip nearest), K = 40.
    const std::uint64_t tex1 = 1 | 4u << 2 | 2u << 6 | std::uint64_t(40) << 32;
    g.tag(4, gs_manual::packed, {0xE})
        .ad(kTEX0, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, tex1)
        .ad(0x34, 0); // MIPTBP1
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, kSprite | kTme)
        .ad(kST, 0)
        .ad(kXYZ2, xyz(0, 0))
        .ad(kST, 0x3F8000003F800000ull)
        .ad(kXYZ2, xyz(8, 8));
    send(g);
    flush();
    EXPECT_EQ(r->lodMin, 3);
    EXPECT_EQ(r->lodMax, 3);
}

TEST_F(HwDraw, ATargetGrowsToTheRequestedHeight) {
    GifWriter g;
    plainSprite(g);
    send(g);
    flush();
    GSTextureCache::Target* t = const_cast<GSTextureCache::Target*>(r->lastDraw.colour);
    ASSERT_NE(t, nullptr);
    const int before = t->nativeSize.y;
    send(spriteDownTo512());
    flush();
    EXPECT_EQ(r->lastDraw.colour, t);
    EXPECT_LE(before, 448);
    EXPECT_GE(t->nativeSize.y, 512);
    EXPECT_LE(t->nativeSize.x, 2048);
}

// The frame grows from 448 to 512 lines over a 640 x 64 target that starts
// where it ended: those rows start with that target's pixels, and the
// target goes once the draw is done.
TEST_F(HwDraw, AGrowingTargetTakesThePixelsOfATargetInsideItsNewRows) {
    GifWriter g;
    environment(g, kPlain);
    vertices(g, kSprite, {xyz(0, 0), xyz(640, 448)});
    send(g);
    flush();
    GSTextureCache::Target* t = const_cast<GSTextureCache::Target*>(r->lastDraw.colour);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->nativeSize.y, 448);
    GIFRegTEX0 below;
    below.TBP0 = 14 * 10 * 32; // the page row after the frame's last
    below.TBW = 10;
    below.PSM = 0;
    GSTextureCache::Target* inside =
        g_texture_cache->MakeDrawTarget(below, {640, 64}, {640, 64}, 1.0f, 0, true, 0, false, false,
                                        false, {0, 0, 640, 64}, nullptr);
    ASSERT_NE(inside, nullptr);
    inside->validRect = inside->drawnRect = {0, 0, 640, 64};
    inside->RecomputeLastBlock();
    inside->dirtyAreas.areas.clear();
    auto* from = static_cast<vxtest::FakeGSTexture*>(inside->deviceTexture);
    from->MaterializeClear();
    const std::vector<std::uint8_t> pattern = texels32(640, 64, 7);
    for (int y = 0; y < 64; ++y) {
        std::memcpy(from->Level(0).data() + static_cast<std::size_t>(y) * from->LevelPitch(0),
                    pattern.data() + static_cast<std::size_t>(y) * 640 * 4, 640 * 4);
    }
    ASSERT_EQ(targets(0), 2u);
    device->calls.clear();

    send(spriteDownTo512());
    flush();
    ASSERT_EQ(r->lastDraw.colour, t);
    ASSERT_EQ(t->nativeSize.y, 512);
    EXPECT_NE(
        std::find(device->calls.begin(), device->calls.end(), "CopyRectangle 0,0,640,64 -> 0,448"),
        device->calls.end());
    auto* to = static_cast<vxtest::FakeGSTexture*>(t->deviceTexture);
    to->MaterializeClear();
    int same = 0;
    for (int y = 0; y < 64; ++y) {
        same +=
            std::memcmp(to->Level(0).data() + static_cast<std::size_t>(448 + y) * to->LevelPitch(0),
                        pattern.data() + static_cast<std::size_t>(y) * 640 * 4, 640 * 4) == 0;
    }
    EXPECT_EQ(same, 64);
    EXPECT_EQ(targets(0), 1u);
}

// A frame two pages into a one-page-wide PSMCT32 colour target with its
// depth buffer at page 0 of its depth target: the draw runs against a copy
// filled from the depth target 64 rows up, kept while the pairing holds,
// and written back before a pairing at another depth offset replaces it.
// A drawn 64-wide target of `h` lines at `base`, made directly.
GSTextureCache::Target* madeTarget(std::uint32_t base, std::uint32_t psm, int kind, int h) {
    GIFRegTEX0 t;
    t.TBP0 = base;
    t.TBW = 1;
    t.PSM = psm;
    GSTextureCache::Target* x = g_texture_cache->MakeDrawTarget(
        t, {64, h}, {64, h}, 1.0f, kind, true, 0, false, false, false, {0, 0, 64, h}, nullptr);
    x->validRect = x->drawnRect = {0, 0, 64, h};
    x->RecomputeLastBlock();
    x->dirtyAreas.areas.clear();
    return x;
}

std::uint32_t& texel(vxtest::FakeGSTexture* t, int x, int y) {
    return *reinterpret_cast<std::uint32_t*>(t->Level(0).data() +
                                             static_cast<std::size_t>(y) * t->LevelPitch(0) +
                                             static_cast<std::size_t>(x) * 4);
}

// A 64 x 64 PSMZ32 depth target at block 0x1000 whose texel (x, y) holds
// y x 64 + x + 1.
GSTextureCache::Target* numberedDepthTarget() {
    GSTextureCache::Target* depth = madeTarget(0x1000, OrvexGs::PSMZ32, 1, 64);
    auto* z = static_cast<vxtest::FakeGSTexture*>(depth->deviceTexture);
    z->MaterializeClear();
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            texel(z, x, y) = static_cast<std::uint32_t>(y * 64 + x + 1);
        }
    }
    return depth;
}

TEST_F(HwDraw, AFrameAtAnotherPageOffsetThanItsDepthDrawsAgainstAKeptDepthCopy) {
    GSTextureCache* cache = g_texture_cache;
    GSTextureCache::Target* colour = madeTarget(0, OrvexGs::PSMCT32, 0, 128);
    GSTextureCache::Target* depth = numberedDepthTarget();
    ASSERT_NE(colour, nullptr);
    ASSERT_NE(depth, nullptr);
    auto* z = static_cast<vxtest::FakeGSTexture*>(depth->deviceTexture);
    r->drawFRAME.FBP = 2;
    r->drawFRAME.FBW = 1;
    r->drawFRAME.PSM = OrvexGs::PSMCT32;
    r->drawZBUF.ZBP = 0x1000 / 32;
    r->drawZBUF.PSM = OrvexGs::PSMZ32 & 0xF;
    r->drawZBUF.ZMSK = 0;
    r->drawTEST.ZTE = 1;
    r->drawTEST.ZTST = 2; // GEQUAL: the draw reads what is there
    const GSVector4i rect{0, 64, 64, 96};

    const GSRendererHW::KeptDepthPairing p = r->PairKeptDepth(colour, depth, rect, {64, 128});
    ASSERT_TRUE(p.inUse);
    EXPECT_EQ(p.shift, (GSVector2i{0, 64}));
    GSTexture* copy = cache->GetDepthCopy();
    ASSERT_NE(copy, nullptr);
    auto* c = static_cast<vxtest::FakeGSTexture*>(copy);
    c->MaterializeClear();
    int filled = 0;
    for (int y = 64; y < 96; ++y) {
        for (int x = 0; x < 64; ++x) {
            filled += texel(c, x, y) == texel(z, x, y - 64);
        }
    }
    EXPECT_EQ(filled, 64 * 32);
    GSTextureCache::DepthCopyInfo info;
    cache->GetDepthCopyInfo(info);
    EXPECT_EQ(info.base, 0x1000u);
    EXPECT_EQ(info.depthPageOffset, 0u);
    EXPECT_EQ(info.framePageOffset, 2u);

    // The same pairing again keeps the copy; the draw's depth stays in it.
    const GSRendererHW::KeptDepthPairing again = r->PairKeptDepth(colour, depth, rect, {64, 128});
    EXPECT_TRUE(again.inUse);
    EXPECT_EQ(cache->GetDepthCopy(), copy);
    for (int y = 64; y < 96; ++y) {
        for (int x = 0; x < 64; ++x) {
            texel(c, x, y) = 0xABC00000u + static_cast<std::uint32_t>(y * 64 + x);
        }
    }
    r->AfterKeptDepthDraw(again, depth, rect, 0);
    EXPECT_TRUE(r->depthCopyAhead);
    EXPECT_EQ(texel(z, 5, 5), 5u * 64u + 5u + 1u) << "written back too early";

    // A draw that grows the common size to 256 lines gets a copy of that
    // height holding the same depth.
    int w = 64;
    int h = 256;
    r->FitKeptDepthCopy(true, depth, w, h);
    EXPECT_EQ(h, 256);
    copy = cache->GetDepthCopy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetHeight(), 256);
    c = static_cast<vxtest::FakeGSTexture*>(copy);
    c->MaterializeClear();
    EXPECT_EQ(texel(c, 7, 70), 0xABC00000u + 70u * 64u + 7u);

    // The depth buffer one page further into the same target: the copy goes
    // back first, then a new one is made.
    r->drawZBUF.ZBP = 0x1000 / 32 + 1;
    const GSRendererHW::KeptDepthPairing next = r->PairKeptDepth(colour, depth, rect, {64, 128});
    EXPECT_TRUE(next.inUse);
    EXPECT_EQ(next.shift, (GSVector2i{0, 32}));
    EXPECT_FALSE(r->depthCopyAhead);
    int back = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            back += texel(z, x, y) == 0xABC00000u + static_cast<std::uint32_t>((y + 64) * 64 + x);
        }
    }
    EXPECT_EQ(back, 64 * 32);
    cache->ReleaseDepthCopy();
}

} // namespace

namespace {

TEST_F(HwDraw, ATextureJustPastTheSecondFrameIsReadFromMemory) {
    // A 640 x 448 double buffer at pages 0 and 140, the texture at the block
    // right after the second buffer.
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x2400, 1, 0, 0, 0, 16, 16, texels32(16, 16, 9)));
    Scene second;
    second.frame = gs_manual::frame(140, 10, 0);
    environment(g, second);
    vertices(g, kSprite, {xyz(0, 0), xyz(640, 448)});
    send(g);
    flush();
    GifWriter h;
    h.tag(3, gs_manual::packed, {0xE})
        .ad(kTEX0, gs_manual::tex0(0x2400, 1, 0, 4, 4, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    h.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, kSprite | kTme | kFst)
        .ad(kUV, 0)
        .ad(kXYZ2, xyz(100, 100))
        .ad(kUV, (16 * 16) | std::uint64_t(16 * 16) << 16)
        .ad(kXYZ2, xyz(164, 164));
    send(h);
    flush();
    ASSERT_NE(r->lastDraw.source, nullptr);
    EXPECT_EQ(r->lastDraw.source->originTarget, nullptr);
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nativeSize.y, 448);
}

} // namespace

namespace {

constexpr std::uint64_t kClampBoth = 1 | 1u << 2;

// The configuration steps that rewrite the draw or its constants, seen in
// what the device is handed.
class HwDrawPhases : public HwDraw {
protected:
    // A frame at `fbp` pages, 64 wide, drawn over (0, 0, 64, 64) with
    // `rgba`; a later draw can sample it as a texture.
    void drawIntoTarget(std::uint32_t fbp, std::uint32_t rgba = 0x40806020u) {
        GifWriter g;
        Scene s;
        s.frame = gs_manual::frame(fbp, 1, 0);
        s.scissor = gs_manual::scissor(0, 63, 0, 63);
        environment(g, s);
        vertices(g, kSprite, {xyz(0, 0), xyz(64, 64)}, rgba);
        send(g);
        flush();
    }
    // A PSMZ32 depth target at `page`, 64 wide, written over (0, 0, 64, 64)
    // with depth 500 (the draw always passes).
    void drawDepthTarget(std::uint32_t page) {
        GifWriter g;
        Scene writer;
        writer.zbuf = zbuf(page, 0, false);
        writer.test = test(false, 1, 0, 0, false, true, 1);
        environment(g, writer);
        vertices(g, kSprite, {xyz(0, 0, 500), xyz(64, 64, 500)});
        send(g);
        flush();
    }
    // Texture registers of the next draw.
    static void texture(GifWriter& g, std::uint64_t tex0, std::uint64_t clamp,
                        std::uint64_t tex1 = 0) {
        g.tag(3, gs_manual::packed, {0xE}).ad(kTEX0, tex0).ad(kCLAMP, clamp).ad(kTEX1, tex1);
    }
    // FST sprites, each (x0, y0, x1, y1) over texels (u0, v0, u1, v1), all
    // in whole pixels and texels plus `uvFraction` sixteenths.
    static void uvSprites(GifWriter& g, const std::vector<std::array<int, 8>>& sprites,
                          int uvFraction = 0) {
        g.tag(static_cast<std::uint32_t>(1 + 4 * sprites.size()), gs_manual::packed, {0xE})
            .ad(kPRIM, kSprite | kTme | kFst);
        auto uv = [uvFraction](int u, int v) {
            return std::uint64_t(u * 16 + uvFraction) | std::uint64_t(v * 16 + uvFraction) << 16;
        };
        for (const auto& s : sprites) {
            g.ad(kUV, uv(s[4], s[5])).ad(kXYZ2, xyz(s[0], s[1]));
            g.ad(kUV, uv(s[6], s[7])).ad(kXYZ2, xyz(s[2], s[3]));
        }
    }
    // Four 16-pixel columns copying the target at page 0x80 one texel a
    // pixel.
    void sendGrid() {
        GifWriter g;
        environment(g, kPlain);
        texture(g, gs_manual::tex0(0x80 * 32, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), kClampBoth);
        uvSprites(g, {{0, 0, 16, 64, 0, 0, 16, 64},
                      {16, 0, 32, 64, 16, 0, 32, 64},
                      {32, 0, 48, 64, 32, 0, 48, 64},
                      {48, 0, 64, 64, 48, 0, 64, 64}});
        send(g);
        flush();
    }
    const FakeGSDevice::KeptDraw& lastDeviceDraw() {
        if (device->draws.empty()) {
            ADD_FAILURE() << "no device draw";
            static const FakeGSDevice::KeptDraw none{};
            return none;
        }
        return device->draws.back();
    }
};

TEST_F(HwDrawPhases, APostProcessingGridOfEqualSpritesReachesTheDeviceAsOneSprite) {
    GSConfig.upscaleMultiplier = 2.0f;
    GSConfig.UserHacks_MergePPSprite = true;
    drawIntoTarget(0x80);
    sendGrid();
    ASSERT_NE(r->lastDraw.source, nullptr);
    ASSERT_NE(r->lastDraw.source->originTarget, nullptr) << "the grid must read the target";
    const FakeGSDevice::KeptDraw& d = lastDeviceDraw();
    // One sprite: two triangles over four vertices spanning the whole grid.
    EXPECT_EQ(d.setup.vertex_count, 4u);
    EXPECT_EQ(d.setup.index_count, 6u);
    std::uint16_t minX = 0xFFFF, maxX = 0;
    for (const GSKickVertex& v : d.vertices) {
        minX = std::min(minX, v.x);
        maxX = std::max(maxX, v.x);
    }
    EXPECT_EQ(minX, 2048 * 16);
    EXPECT_EQ(maxX, (2048 + 64) * 16);
}

TEST_F(HwDrawPhases, WithoutThePostProcessingOptionTheGridStaysFourSprites) {
    GSConfig.upscaleMultiplier = 2.0f;
    drawIntoTarget(0x80);
    sendGrid();
    EXPECT_EQ(lastDeviceDraw().setup.vertex_count, 16u);
    EXPECT_EQ(lastDeviceDraw().setup.index_count, 24u);
}

// How a line reaches the device: as a line, widened by the device's line
// rasteriser, or as a quad the vertex shader makes of it.
struct LineRow {
    const char* name;
    float upscale;
    std::uint32_t extraFeatures;
    std::uint8_t topology;
    std::uint32_t indexCount;
    bool lineExpand;
    unsigned expand; // the vertex selector's expansion kind
};

class HwDrawLines : public HwDrawPhases, public ::testing::WithParamInterface<LineRow> {};

TEST_P(HwDrawLines, TheTopologyFollowsTheUpscaleAndTheDevice) {
    const LineRow& row = GetParam();
    GSConfig.upscaleMultiplier = row.upscale;
    device->SetFeatures(device->Features().bits | row.extraFeatures);
    GifWriter g;
    environment(g, kPlain);
    vertices(g, kLine, {xyz(10, 10), xyz(200, 40)});
    send(g);
    flush();
    const FakeGSDevice::KeptDraw& d = lastDeviceDraw();
    EXPECT_EQ(d.setup.topology, row.topology);
    EXPECT_EQ(d.setup.index_count, row.indexCount);
    EXPECT_EQ(d.setup.line_expand, row.lineExpand);
    EXPECT_EQ((d.setup.vs.key >> 4) & 7u, row.expand);
    if (row.expand != 0) {
        // The quad of line (0, 1): four vertices of each end.
        EXPECT_EQ(d.indices, (std::vector<std::uint16_t>{0, 1, 6, 1, 6, 7}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Topology, HwDrawLines,
    ::testing::Values(LineRow{"NativeResolutionDrawsLines", 1.0f, GSHWFeature::kVsExpand, 1, 2,
                              false, 0},
                      LineRow{"UpscaledWithoutExpansionDrawsLines", 2.0f, 0, 1, 2, false, 0},
                      LineRow{"UpscaledWithWideLinesOnlyAsksTheDevice", 2.0f,
                              GSHWFeature::kLineExpand, 1, 2, true, 0},
                      LineRow{"UpscaledWithVertexExpansionDrawsQuadsBeforeWideLines", 2.0f,
                              GSHWFeature::kLineExpand | GSHWFeature::kVsExpand, 2, 6, false,
                              static_cast<unsigned>(GSHardwareExpand::Line)},
                      LineRow{"UpscaledWithVertexExpansionDrawsQuads", 2.0f, GSHWFeature::kVsExpand,
                              2, 6, false, static_cast<unsigned>(GSHardwareExpand::Line)}),
    [](const ::testing::TestParamInfo<LineRow>& info) { return std::string(info.param.name); });

// REGION_CLAMP on U over texels 8 to 39, CLAMP on V.
constexpr std::uint64_t kRegionClampU =
    2 | 1u << 2 | std::uint64_t(8) << 4 | std::uint64_t(39) << 14;

TEST_F(HwDrawPhases, ARegionClampFromMemoryMovesTheCoordinatesOntoTheRegionItHolds) {
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels32(64, 64, 5)));
    environment(g, kPlain);
    texture(g, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), kRegionClampU);
    uvSprites(g, {{0, 0, 64, 64, 0, 0, 64, 64}});
    send(g);
    flush();
    ASSERT_NE(r->lastDraw.source, nullptr);
    ASSERT_EQ(r->lastDraw.source->originTarget, nullptr);
    // The source holds texels 8 to 39 only.
    EXPECT_EQ(r->lastDraw.source->nativeSize.x, 32);
    const FakeGSDevice::KeptDraw& d = lastDeviceDraw();
    EXPECT_EQ(d.setup.ps.Get(PixelField::WMS), 2u);
    EXPECT_EQ(d.setup.ps.Get(PixelField::WMT), 1u);
    EXPECT_EQ(d.setup.ps.Get(PixelField::ADJS), 1u);
    EXPECT_EQ(d.setup.ps.Get(PixelField::ADJT), 0u);
    EXPECT_EQ(d.setup.ps.Get(PixelField::REGION_RECT), 0u);
    EXPECT_FLOAT_EQ(d.setup.cb_ps.STRange[0], 8.0f / 64.0f);
    EXPECT_FLOAT_EQ(d.setup.cb_ps.STRange[2], 64.0f / 32.0f);
    // The clamp limits count from the region's first texel, the source's 0.
    EXPECT_FLOAT_EQ(d.setup.cb_ps.MinMax[0], 0.5f / 32.0f);
    EXPECT_FLOAT_EQ(d.setup.cb_ps.MinMax[2], 31.1f / 32.0f);
    // The sampler does not repeat what the shader places.
    EXPECT_EQ(d.setup.sampler.key & 3u, 0u);
}

TEST_F(HwDrawPhases, ARegionClampOverATargetStaysInsideTheRegionOfTheTargetTexture) {
    drawIntoTarget(0x80);
    GifWriter g;
    environment(g, kPlain);
    texture(g, gs_manual::tex0(0x80 * 32, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), kRegionClampU);
    uvSprites(g, {{0, 0, 64, 64, 0, 0, 64, 64}});
    send(g);
    flush();
    ASSERT_NE(r->lastDraw.source, nullptr);
    ASSERT_NE(r->lastDraw.source->originTarget, nullptr);
    const FakeGSDevice::KeptDraw& d = lastDeviceDraw();
    EXPECT_EQ(d.setup.ps.Get(PixelField::WMS), 2u);
    EXPECT_EQ(d.setup.ps.Get(PixelField::ADJS), 0u);
    EXPECT_EQ(d.setup.ps.Get(PixelField::REGION_RECT), 1u);
    EXPECT_FLOAT_EQ(d.setup.cb_ps.STRange[0], 8.0f);
    EXPECT_FLOAT_EQ(d.setup.cb_ps.STRange[1], 0.0f);
    EXPECT_FLOAT_EQ(d.setup.cb_ps.STRange[2], 39.0f);
    EXPECT_FLOAT_EQ(d.setup.cb_ps.STRange[3], 63.0f);
}

// A target two pages wide (128 x 64 at page 0x80), so that its texture is
// twice the width of the 64 x 64 GS texture read from it; a REGION_CLAMP
// draw makes the source, then draws with other clamps reuse it.
class HwDrawWideTargetRegion : public HwDrawPhases {
protected:
    std::uint64_t tex0 = 0;
    void SetUp() override {
        HwDrawPhases::SetUp();
        GifWriter g;
        Scene s;
        s.frame = gs_manual::frame(0x80, 2, 0);
        s.scissor = gs_manual::scissor(0, 127, 0, 63);
        environment(g, s);
        vertices(g, kSprite, {xyz(0, 0), xyz(128, 64)}, 0x40806020u);
        send(g);
        flush();
        tex0 = gs_manual::tex0(0x80 * 32, 2, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1);
    }
    // One sprite over texels 0 to `u1` across, 0 to 64 down.
    const FakeGSDevice::KeptDraw& sample(std::uint64_t clamp, int u1) {
        GifWriter g;
        environment(g, kPlain);
        texture(g, tex0, clamp);
        uvSprites(g, {{0, 0, u1, 64, 0, 0, u1, 64}});
        send(g);
        flush();
        return lastDeviceDraw();
    }
};

TEST_F(HwDrawWideTargetRegion, AReusedSourceStaysInTheRectangleOfThisDrawsClamp) {
    sample(kRegionClampU, 64);
    const GSTextureCache::Source* made = r->lastDraw.source;
    ASSERT_NE(made, nullptr);
    ASSERT_NE(made->originTarget, nullptr);
    ASSERT_TRUE(made->showsTargetTexture);
    // A plain clamp past the texture's edge: the GS repeats texel 63 from
    // 64 on and shows texels 0 to 7 as they are, so the rectangle is the
    // whole GS texture, not the region of the draw that made the source.
    const FakeGSDevice::KeptDraw& plain = sample(kClampBoth, 96);
    ASSERT_EQ(r->lastDraw.source, made) << "the source made from the target is reused";
    EXPECT_EQ(plain.setup.ps.Get(PixelField::REGION_RECT), 1u);
    EXPECT_FLOAT_EQ(plain.setup.cb_ps.STRange[0], 0.0f);
    EXPECT_FLOAT_EQ(plain.setup.cb_ps.STRange[1], 0.0f);
    EXPECT_FLOAT_EQ(plain.setup.cb_ps.STRange[2], 63.0f);
    EXPECT_FLOAT_EQ(plain.setup.cb_ps.STRange[3], 63.0f);
    // A region clamp past the first one's end must not be held at it.
    const std::uint64_t further = 2 | 1u << 2 | std::uint64_t(40) << 4 | std::uint64_t(60) << 14;
    const FakeGSDevice::KeptDraw& moved = sample(further, 64);
    ASSERT_EQ(r->lastDraw.source, made);
    EXPECT_EQ(moved.setup.ps.Get(PixelField::REGION_RECT), 1u);
    EXPECT_LE(moved.setup.cb_ps.STRange[0], 40.0f);
    EXPECT_FLOAT_EQ(moved.setup.cb_ps.STRange[2], 60.0f);
}

TEST_F(HwDrawWideTargetRegion, AReusedSourceBringsUpTheTargetsDirtyAreasUnderIt) {
    // Rows 4 to 20 only: the source lies on the target's first page row.
    const std::uint64_t topRows = 1 | 2u << 2 | std::uint64_t(4) << 24 | std::uint64_t(20) << 34;
    sample(topRows, 64);
    const GSTextureCache::Source* made = r->lastDraw.source;
    ASSERT_NE(made, nullptr);
    ASSERT_NE(made->originTarget, nullptr);
    // The host writes the target's second page row through that page's own
    // base, which leaves the source standing and the target dirty there.
    std::vector<std::uint8_t> written(64 * 32 * 4);
    for (std::size_t i = 0; i < written.size(); i += 4) {
        written[i] = 0x11;
        written[i + 1] = 0x22;
        written[i + 2] = 0x33;
        written[i + 3] = 0x44;
    }
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x82 * 32, 2, 0, 0, 0, 64, 32, written));
    send(g);
    sample(kClampBoth, 64);
    ASSERT_EQ(r->lastDraw.source, made) << "the source made from the target is reused";
    auto* tex = static_cast<vxtest::FakeGSTexture*>(made->originTarget->deviceTexture);
    tex->MaterializeClear();
    EXPECT_EQ(tex->Texel32(10, 40) & 0xFFFFFFu, 0x332211u)
        << "the draw sampled rows the host wrote, and the target's texture must hold them";
    EXPECT_EQ(tex->Texel32(10, 10) & 0xFFFFFFu, 0x806020u);
}

TEST_F(HwDrawWideTargetRegion, AHostWriteBesideTheGsTextureLeavesItsSourceStanding) {
    sample(kRegionClampU, 64);
    const GSTextureCache::Source* made = r->lastDraw.source;
    ASSERT_NE(made, nullptr);
    ASSERT_NE(made->originTarget, nullptr);
    ASSERT_EQ(g_texture_cache->sources.allSources.count(const_cast<GSTextureCache::Source*>(made)),
              1u);
    // The target's right-hand page (x 64 to 127) holds none of the 64-wide
    // texture's texels, nor of its region 8 to 39.
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x81 * 32, 2, 0, 0, 0, 64, 32, texels32(64, 32, 9)));
    send(g);
    EXPECT_EQ(g_texture_cache->sources.allSources.count(const_cast<GSTextureCache::Source*>(made)),
              1u)
        << "a write to no texel of the texture dropped its source";
}

TEST_F(HwDrawPhases, ARegionClampOverTheWholeTextureIsAPlainClamp) {
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels32(64, 64, 5)));
    environment(g, kPlain);
    const std::uint64_t clamp = 2 | 2u << 2 | std::uint64_t(63) << 14 | std::uint64_t(63) << 34;
    texture(g, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), clamp);
    uvSprites(g, {{0, 0, 64, 64, 0, 0, 64, 64}});
    send(g);
    flush();
    const FakeGSDevice::KeptDraw& d = lastDeviceDraw();
    EXPECT_EQ(d.setup.ps.Get(PixelField::WMS), 0u);
    EXPECT_EQ(d.setup.ps.Get(PixelField::WMT), 0u);
    EXPECT_EQ(d.setup.ps.Get(PixelField::ADJS), 0u);
}

// The half-pixel option moves FST coordinates that start half a texel in.
struct HalfPixelRow {
    const char* name;
    float upscale;
    std::uint8_t option;
    float offset; // 12.4 units, both axes
};

class HwDrawHalfPixel : public HwDrawPhases, public ::testing::WithParamInterface<HalfPixelRow> {};

TEST_P(HwDrawHalfPixel, TheTextureOffsetReachesTheVertexConstants) {
    const HalfPixelRow& row = GetParam();
    GSConfig.upscaleMultiplier = row.upscale;
    GSConfig.halfPixelOffset = row.option;
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels32(64, 64, 5)));
    environment(g, kPlain);
    texture(g, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), kClampBoth);
    uvSprites(g, {{0, 0, 64, 64, 0, 0, 64, 64}}, 8);
    send(g);
    flush();
    const FakeGSDevice::KeptDraw& d = lastDeviceDraw();
    EXPECT_FLOAT_EQ(d.setup.cb_vs.texture_offset[0], row.offset);
    EXPECT_FLOAT_EQ(d.setup.cb_vs.texture_offset[1], row.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Options, HwDrawHalfPixel,
    ::testing::Values(HalfPixelRow{"OffAtTwice", 2.0f, 0, 0.0f},
                      HalfPixelRow{"NormalAtTwiceIsAQuarterTexel", 2.0f, 2, 4.0f},
                      HalfPixelRow{"SpecialAtTwiceIsHalfATexel", 2.0f, 3, 8.0f},
                      HalfPixelRow{"NormalAtNativeResolutionIsNothing", 1.0f, 2, 0.0f}),
    [](const ::testing::TestParamInfo<HalfPixelRow>& info) {
        return std::string(info.param.name);
    });

// Triangles of text half a texel down, one texel a pixel.
void halfTexelText(GifWriter& g) {
    g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels32(64, 64, 5)));
    environment(g, kPlain);
    g.tag(3, gs_manual::packed, {0xE})
        .ad(kTEX0, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, kClampBoth)
        .ad(kTEX1, 0);
    g.tag(7, gs_manual::packed, {0xE}).ad(kPRIM, kTriangle | kTme | kFst);
    const int uv[3][2] = {{0, 8}, {32 * 16, 8}, {0, 32 * 16 + 8}};
    const int pos[3][2] = {{0, 0}, {32, 0}, {0, 32}};
    for (int i = 0; i < 3; ++i) {
        g.ad(kUV, std::uint64_t(uv[i][0]) | std::uint64_t(uv[i][1]) << 16)
            .ad(kXYZ2, xyz(pos[i][0], pos[i][1]));
    }
}

TEST_F(HwDrawPhases, UpscaledHalfTexelTextSamplesHalfATexelHigher) {
    GSRendererHW::ResetTextFixForTest();
    GSConfig.upscaleMultiplier = 2.0f;
    GifWriter g;
    halfTexelText(g);
    send(g);
    flush();
    const FakeGSDevice::KeptDraw& d = lastDeviceDraw();
    EXPECT_EQ(d.setup.ps.Get(PixelField::TCOFFSETHACK), 1u);
    EXPECT_FLOAT_EQ(d.setup.cb_ps.TCOffsetHack[0], 0.0f);
    EXPECT_FLOAT_EQ(d.setup.cb_ps.TCOffsetHack[1], -0.5f / 64.0f);
}

TEST_F(HwDrawPhases, AtNativeResolutionNoTextFixRuns) {
    GSRendererHW::ResetTextFixForTest();
    GifWriter g;
    halfTexelText(g);
    send(g);
    flush();
    EXPECT_EQ(lastDeviceDraw().setup.ps.Get(PixelField::TCOFFSETHACK), 0u);
}

TEST_F(HwDrawPhases, AnUpscaledFontSpriteStopsShortOfTexel200) {
    // A 512 x 128 4-bit font page; the sprite runs from U 200 on its left
    // to U 0 on its right, V 32.5 to 104.5.
    GSConfig.upscaleMultiplier = 2.0f;
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x3000, 1, 0, 0, 0, 8, 2, texels32(8, 2, 1)));
    environment(g, kPlain);
    texture(g, gs_manual::tex0(0x2000, 8, 0x14, 9, 7, 0x3000, 0, 0, 0, 1, 1, 1), kClampBoth);
    g.tag(5, gs_manual::packed, {0xE}).ad(kPRIM, kSprite | kTme | kFst);
    g.ad(kUV, 0xC80 | std::uint64_t(0x208) << 16).ad(kXYZ2, xyz(100, 20));
    g.ad(kUV, 0 | std::uint64_t(0x688) << 16).ad(kXYZ2, xyz(300, 92));
    send(g);
    flush();
    const FakeGSDevice::KeptDraw& d = lastDeviceDraw();
    std::uint16_t maxU = 0;
    std::uint16_t xAtMaxU = 0;
    for (const GSKickVertex& v : d.vertices) {
        if (v.u >= maxU) {
            maxU = v.u;
            xAtMaxU = v.x;
        }
    }
    EXPECT_EQ(maxU, 0xC7F);
    // Moved by (200 x 16 + 1600) / 3200 sixteenths toward the other end.
    EXPECT_EQ(xAtMaxU, (2048 + 100) * 16 + 1);
}

// A PSMZ32 depth buffer ten pages wide at page 0x40, two page rows written,
// and textures whose base is its page 13. The model is the GS page
// arrangement: page n of a buffer ten pages wide lies at
// ((n mod 10) x 64, (n / 10) x 32) of its pixels.
class HwDrawInsideADepthBuffer : public HwDrawPhases {
protected:
    static constexpr std::uint32_t kZPage = 0x40;
    static constexpr int kPage = 13;
    static constexpr int kOx = (kPage % 10) * 64;
    static constexpr int kOy = (kPage / 10) * 32;

    void SetUp() override {
        HwDrawPhases::SetUp();
        GifWriter g;
        g.raw(gs_manual::uploadPacket(0x3000, 1, PSMCT32, 0, 0, 16, 16, texels32(16, 16, 3)));
        Scene writer;
        writer.frame = gs_manual::frame(0x100, 10, 0);
        writer.scissor = gs_manual::scissor(0, 639, 0, 63);
        writer.zbuf = zbuf(kZPage, 0, false);
        writer.test = test(false, 1, 0, 0, false, true, 1);
        environment(g, writer);
        vertices(g, kSprite, {xyz(0, 0, 500), xyz(640, 64, 500)});
        send(g);
        flush();
        depth = r->lastDraw.depth;
        ASSERT_NE(depth, nullptr);
        ASSERT_EQ(depth->Base(), kZPage * 32);
    }
    // One sprite over the texture's 64 x 32 texels; the source it took.
    const GSTextureCache::Source* sample(std::uint64_t tex0) {
        GifWriter h;
        environment(h, kPlain);
        texture(h, tex0, kClampBoth);
        uvSprites(h, {{0, 0, 64, 32, 0, 0, 64, 32}});
        send(h);
        flush();
        return r->lastDraw.source;
    }
    const GSTextureCache::Target* depth = nullptr;
};

// A PSMT8 texture there, read through the depth target, then read again:
// the reused source's rectangle in the target is where the texture's first
// page lies in the buffer's pixels, and as large as this draw's clamp lets
// the texture be.
TEST_F(HwDrawInsideADepthBuffer, AReusedPsmt8SourceStaysOnTheTexturesPages) {
    const std::uint64_t tex0 =
        gs_manual::tex0((kZPage + kPage) * 32, 20, PSMT8, 6, 5, 0x3000, 0, 0, 0, 1, 1, 1);
    const GSTextureCache::Source* made = sample(tex0);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->originTarget, depth) << "the texture is read through the depth target";
    ASSERT_TRUE(made->showsTargetTexture);
    ASSERT_NE(made->region.bits, 0u);

    const GSTextureCache::Source* again = sample(tex0);
    ASSERT_EQ(again, made) << "the source is reused";
    EXPECT_EQ(again->region.minX(), kOx);
    EXPECT_EQ(again->region.maxX(), kOx + 64);
    EXPECT_EQ(again->region.minY(), kOy);
    EXPECT_EQ(again->region.maxY(), kOy + 32);
}

// The same pages read as a PSMZ32 texture: the source made from the depth
// target is found again by the next draw, not made a second time.
TEST_F(HwDrawInsideADepthBuffer, ADepthSourceIsReused) {
    const std::uint64_t tex0 =
        gs_manual::tex0((kZPage + kPage) * 32, 10, PSMZ32, 6, 5, 0, 0, 0, 0, 0, 1, 1);
    const GSTextureCache::Source* made = sample(tex0);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->originTarget, depth);
    EXPECT_EQ(made->region.minX(), kOx);
    EXPECT_EQ(made->region.minY(), kOy);
    const std::size_t sources = g_texture_cache->sources.allSources.size();
    EXPECT_EQ(sample(tex0), made);
    EXPECT_EQ(g_texture_cache->sources.allSources.size(), sources);
}

// Depth values the host wrote where no depth target lies, read as a PSMZ32
// texture: the GS samples local memory, so the draw takes a source made
// from it instead of being dropped for want of a depth target.
TEST_F(HwDrawPhases, ADepthTextureNoTargetHoldsComesFromMemory) {
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x2000, 1, PSMZ32, 0, 0, 64, 32, texels32(64, 32, 9)));
    environment(g, kPlain);
    texture(g, gs_manual::tex0(0x2000, 1, PSMZ32, 6, 5, 0, 0, 0, 0, 0, 1, 1), kClampBoth);
    uvSprites(g, {{0, 0, 64, 32, 0, 0, 64, 32}});
    send(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_NE(r->lastDraw.source, nullptr);
    EXPECT_EQ(r->lastDraw.source->originTarget, nullptr);
}

TEST_F(HwDrawPhases, HalfPageSpritesReadingADepthTargetBecomeOneSprite) {
    // Depth written at page 0x80, then read as a 32-bit depth texture in two
    // sprites of half a PSMCT32 page (32 x 16) each.
    drawDepthTarget(0x80);
    ASSERT_NE(r->lastDraw.depth, nullptr);
    GifWriter h;
    environment(h, kPlain);
    texture(h, gs_manual::tex0(0x80 * 32, 1, 0x30, 6, 6, 0, 0, 0, 0, 0, 1, 1), kClampBoth);
    uvSprites(h, {{0, 0, 32, 16, 0, 0, 32, 16}, {32, 0, 64, 16, 32, 0, 64, 16}});
    send(h);
    flush();
    ASSERT_NE(r->lastDraw.source, nullptr);
    ASSERT_NE(r->lastDraw.source->originTarget, nullptr);
    EXPECT_EQ(r->lastDraw.source->originTarget->kind, 1);
    const FakeGSDevice::KeptDraw& d = lastDeviceDraw();
    EXPECT_EQ(d.setup.vertex_count, 4u);
    EXPECT_EQ(d.setup.index_count, 6u);
}

TEST_F(HwDrawPhases, ATargetStaysAlphaRescaledUntilAlphaPast128IsWritten) {
    // Alpha 0x40 over the whole target: every alpha it holds is rewritten,
    // so it is kept rescaled from the start. Blended, so that it is a draw
    // and not a clear done without one.
    {
        GifWriter g;
        Scene s;
        s.frame = gs_manual::frame(0x80, 1, 0);
        s.scissor = gs_manual::scissor(0, 63, 0, 63);
        s.alpha = 0 | 1u << 2 | 0u << 4 | 1u << 6;
        environment(g, s);
        vertices(g, kSprite | 1u << 6, {xyz(0, 0), xyz(64, 64)}, 0x40806020u);
        send(g);
        flush();
    }
    GSTextureCache::Target* t = const_cast<GSTextureCache::Target*>(r->lastDraw.colour);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->alphaRescaled);
    EXPECT_EQ(lastDeviceDraw().setup.ps.Get(PixelField::RTA_CORRECTION), 1u);
    // (Cs - Cd) x Ad + Cd over part of it reads the rescaled alpha.
    Scene s;
    s.frame = gs_manual::frame(0x80, 1, 0);
    s.scissor = gs_manual::scissor(0, 63, 0, 63);
    s.alpha = 0 | 1u << 2 | 1u << 4 | 1u << 6;
    GifWriter g;
    environment(g, s);
    vertices(g, kSprite | 1u << 6, {xyz(8, 8), xyz(40, 40)}, 0x20F01010u);
    send(g);
    flush();
    ASSERT_EQ(r->lastDraw.colour, t);
    EXPECT_EQ(lastDeviceDraw().setup.ps.Get(PixelField::RTA_CORRECTION), 1u);
    EXPECT_TRUE(t->alphaRescaled);
    // Alpha 0xFF does not fit the rescaled form: the target goes back first.
    GifWriter h;
    Scene plain = s;
    plain.alpha = 0;
    environment(h, plain);
    vertices(h, kSprite, {xyz(0, 40), xyz(16, 64)}, 0xFF102030u);
    send(h);
    flush();
    EXPECT_FALSE(t->alphaRescaled);
    EXPECT_EQ(lastDeviceDraw().setup.ps.Get(PixelField::RTA_CORRECTION), 0u);
}

TEST_F(HwDrawPhases, ADeviceThatCannotReadBoundDepthGetsACopyWhenTheShaderReadsDepth) {
    // Antialiased triangles whose coverage becomes alpha test depth in the
    // shader.
    for (const FakeGSDevice::Profile p :
         {FakeGSDevice::Profile::Vulkan, FakeGSDevice::Profile::D3D11}) {
        SCOPED_TRACE(p == FakeGSDevice::Profile::Vulkan ? "Vulkan" : "D3D11");
        device->SetProfile(p);
        device->SetFeatures(device->Features().bits | GSDeviceFeatures::kCoverageAlpha);
        GifWriter g;
        Scene s;
        s.zbuf = zbuf(0x1C0, 0, false);
        s.test = test(false, 1, 0, 0, false, true, 2);
        environment(g, s);
        vertices(g, kTriangle | 1u << 7, {xyz(0, 0, 100), xyz(100, 0, 200), xyz(0, 100, 300)});
        send(g);
        flush();
        ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
        const FakeGSDevice::KeptDraw& d = lastDeviceDraw();
        EXPECT_TRUE(HardwareNeedsDepthRead(d.setup.ps, d.setup.tex_hazard, false))
            << "aa1 " << d.setup.ps.Get(PixelField::AA1);
        EXPECT_EQ(r->lastDraw.depthReadCopy, p == FakeGSDevice::Profile::D3D11);
    }
}

} // namespace

namespace {

// One draw of a channel-shuffle sequence: the frame page `page` written
// from the 8-bit view of the 32-bit buffer page at `texBlock`, as eight
// 8-pixel-wide sprites over one 64 x 32 page.
void channelShufflePage(GifWriter& g, std::uint32_t page, std::uint32_t texBlock,
                        std::uint32_t fbmsk = 0) {
    g.tag(3, gs_manual::packed, {0xE})
        .ad(kFRAME, gs_manual::frame(page, 1, 0, fbmsk))
        .ad(kTEX0, gs_manual::tex0(texBlock, 2, 0x13, 7, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2);
    g.tag(1 + 4 * 8, gs_manual::packed, {0xE}).ad(kPRIM, kSprite | kTme | kFst);
    for (int i = 0; i < 8; ++i) {
        const int x = 8 * i;
        g.ad(kUV, std::uint64_t(2 * x * 16))
            .ad(kXYZ2, xyz(x, 0))
            .ad(kUV, std::uint64_t((2 * x + 16) * 16) | std::uint64_t(32 * 16) << 16)
            .ad(kXYZ2, xyz(x + 8, 32));
    }
}

// The 32-bit buffer a shuffle reads: 64 x 512 pixels (16 pages) at page
// 0x100, drawn first so that the shuffle reads a target.
void shuffleSourceBuffer(GifWriter& g) {
    Scene s;
    s.frame = gs_manual::frame(0x100, 1, 0);
    s.scissor = gs_manual::scissor(0, 63, 0, 511);
    environment(g, s);
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 512)});
}

// How many of the `count` local-memory words from word `first` hold `value`.
std::size_t wordsFrom(GSRendererHW& r, std::size_t first, std::size_t count, std::uint32_t value) {
    std::vector<std::uint32_t> words(count);
    std::memcpy(words.data(), r.mem.data() + first * 4, count * 4);
    return static_cast<std::size_t>(std::count(words.begin(), words.end(), value));
}

// A 64-pixel-wide buffer at `page`, scissored to rows 0 to `lastRow`, with
// a triangle drawn into it so that it has a target.
void narrowBuffer(GifWriter& g, std::uint32_t page, std::uint32_t lastRow) {
    Scene s;
    s.frame = gs_manual::frame(page, 1, 0);
    s.scissor = gs_manual::scissor(0, 63, 0, lastRow);
    environment(g, s);
    vertices(g, kTriangle, {xyz(0, 0), xyz(64, 0), xyz(0, 64)});
}

TEST_F(HwDraw, AChannelShuffleOverSixteenPagesIsDrawnOnceAsOneSprite) {
    GifWriter g;
    shuffleSourceBuffer(g);
    send(g);
    flush();
    ASSERT_NE(r->lastDraw.colour, nullptr);
    const GSTexture* buffer = r->lastDraw.colour->deviceTexture;
    const std::size_t before = device->draws.size();
    GifWriter s;
    for (std::uint32_t k = 0; k < 16; ++k) {
        channelShufflePage(s, 0x180 + k, 0x2000 + 32 * k);
    }
    send(s);
    flush();
    // The shuffle's first draw; the other 15 pages were taken into it.
    ASSERT_EQ(device->draws.size(), before + 1);
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::ShuffleContinued));
    EXPECT_EQ(r->channelShuffleDraws, 15u);
    EXPECT_TRUE(r->channelShuffleActive);
    const FakeGSDevice::KeptDraw& d = device->draws.back();
    EXPECT_EQ(d.setup.ps.Get(PixelField::CHANNEL_FETCH), 1u) << "the red channel";
    ASSERT_NE(d.setup.source_texture, nullptr);
    EXPECT_EQ(d.setup.source_texture, buffer) << "the shuffle reads the buffer's target itself";
    int minX = 0xFFFF, maxX = 0, minY = 0xFFFF, maxY = 0;
    for (const GSKickVertex& v : d.vertices) {
        minX = std::min<int>(minX, v.x);
        maxX = std::max<int>(maxX, v.x);
        minY = std::min<int>(minY, v.y);
        maxY = std::max<int>(maxY, v.y);
    }
    EXPECT_EQ(maxX - minX, 1024 * 16);
    EXPECT_EQ(maxY - minY, 1024 * 16);

    // Another FBMSK is another operation: drawn, not taken.
    GifWriter h;
    channelShufflePage(h, 0x190, 0x2200, 0xFF000000u);
    send(h);
    flush();
    EXPECT_EQ(device->draws.size(), before + 2);
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    EXPECT_EQ(r->channelShuffleDraws, 0u);
}

TEST_F(HwDraw, AClearOverTheWholeTargetIsADeviceClear) {
    GifWriter g;
    plainSprite(g);
    send(g);
    flush();
    GifWriter h;
    vertices(h, kSprite, {xyz(0, 0), xyz(640, 448)}, 0x80402010u);
    send(h);
    flush();
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::ClearedOnDevice));
    EXPECT_EQ(device->draws.size(), 1u) << "only the first sprite is drawn";
    ASSERT_NE(r->lastDraw.colour, nullptr);
    auto* tex = static_cast<vxtest::FakeGSTexture*>(r->lastDraw.colour->deviceTexture);
    tex->MaterializeClear();
    // Alpha 0x80 is kept as 0xFF in the target's doubled form.
    EXPECT_EQ(tex->Texel32(0, 0), 0xFF402010u);
    EXPECT_EQ(tex->Texel32(639, 447), 0xFF402010u);
    EXPECT_TRUE(r->lastDraw.colour->alphaRescaled);
}

TEST_F(HwDraw, AClearCollectedOverTwoDrawsLandsInMemoryAtOnce) {
    // A one-page-wide buffer with a target, cleared 1024 lines at a time,
    // the second half right after the first in memory.
    GifWriter pre;
    narrowBuffer(pre, 0, 2047);
    send(pre);
    flush();
    ASSERT_EQ(targets(0), 1u);
    const std::size_t drawsBefore = device->draws.size();
    GifWriter g;
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 1024)}, 0x80112233u);
    g.tag(1, gs_manual::packed, {0xE}).ad(kFRAME, gs_manual::frame(32, 1, 0));
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 1024)}, 0x80112233u);
    send(g);
    flush();
    EXPECT_EQ(r->collectedClear.pages, 0u) << "carried out";
    // The last piece stood for both: 64 pages at once, written into local
    // memory in place of the target the solid fill made stale.
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::ClearedInMemory));
    EXPECT_EQ(r->lastDraw.rect, (GSVector4i{0, 0, 64, 2048}));
    EXPECT_EQ(device->draws.size(), drawsBefore);
    EXPECT_EQ(targets(0), 0u);
    EXPECT_EQ(wordsFrom(*r, 0, 64 * 2048, 0x80112233u), 64u * 2048);
    EXPECT_EQ(wordsFrom(*r, 64 * 2048, 1, 0), 1u) << "page 64 is not part of the clear";
}

TEST_F(HwDraw, ADrawThatDoesNotContinueACollectedClearKeepsItsOwnPrimitives) {
    Scene s;
    s.frame = gs_manual::frame(0, 1, 0);
    s.scissor = gs_manual::scissor(0, 63, 0, 2047);
    GifWriter g;
    environment(g, s);
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 1024)}, 0x80112233u);
    // The next draw has the registers of a second piece, but its colour
    // varies: it is a picture, not part of the clear.
    g.tag(1, gs_manual::packed, {0xE}).ad(kFRAME, gs_manual::frame(32, 1, 0));
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, kTriangle | 1u << 3)
        .ad(kRGBAQ, 0x3F800000800000FFull)
        .ad(kXYZ2, xyz(0, 0))
        .ad(kRGBAQ, 0x3F8000008000FF00ull)
        .ad(kXYZ2, xyz(64, 0));
    g.tag(2, gs_manual::packed, {0xE}).ad(kRGBAQ, 0x3F80000080FF0000ull).ad(kXYZ2, xyz(0, 100));
    send(g);
    flush();
    EXPECT_EQ(r->collectedClear.pages, 0u);
    ASSERT_EQ(device->draws.size(), 1u);
    const FakeGSDevice::KeptDraw& d = device->draws[0];
    ASSERT_EQ(d.vertices.size(), 3u) << "the picture is drawn as sent";
    EXPECT_EQ(d.vertices[2].y, (2048 + 100) * 16);
    EXPECT_EQ(d.vertices[1].g, 0xFF);
    // The collected half is in memory.
    EXPECT_EQ(wordsFrom(*r, 0, 32 * 2048, 0x80112233u), 32u * 2048);
}

TEST_F(HwDraw, ADepthTestNoTargetDepthCanFailBecomesAlways) {
    // The depth buffer is cleared on the device to 0x01000000: its top byte
    // says no depth in it is above 0x01FFFFFF.
    Scene clear;
    clear.frame = gs_manual::frame(0, 10, 0, 0xFFFFFFFFu);
    clear.zbuf = zbuf(0x1C0, 0, false);
    clear.test = test(false, 1, 0, 0, false, true, 1);
    GifWriter g;
    environment(g, clear);
    vertices(g, kSprite, {xyz(0, 0, 0x01000000u), xyz(640, 448, 0x01000000u)});
    send(g);
    flush();
    ASSERT_NE(r->lastDraw.depth, nullptr);
    EXPECT_EQ(r->lastDraw.depth->alphaMaxSeen, 1);

    struct Row {
        std::uint32_t z;
        bool zmsk;
        bool always;
        bool depthTarget;
    };
    for (const Row row : {Row{0x02000000u, true, true, false}, Row{0x02000000u, false, true, true},
                          Row{0x01800000u, true, false, true}}) {
        SCOPED_TRACE(row.z);
        SCOPED_TRACE(row.zmsk);
        Scene s;
        s.zbuf = zbuf(0x1C0, 0, row.zmsk);
        s.test = test(false, 1, 0, 0, false, true, 2); // GEQUAL
        GifWriter h;
        environment(h, s);
        vertices(h, kTriangle, {xyz(10, 10, row.z), xyz(200, 10, row.z), xyz(10, 200, row.z)});
        send(h);
        const std::size_t before = device->draws.size();
        flush();
        ASSERT_EQ(device->draws.size(), before + 1);
        EXPECT_EQ(r->lastDraw.depth != nullptr, row.depthTarget);
        const GSHardwareDrawSetup& st = device->draws.back().setup;
        EXPECT_EQ(st.depth_target != nullptr, row.depthTarget);
        if (row.depthTarget) {
            EXPECT_EQ(st.depth.ztst() == 1, row.always) << st.depth.ztst();
        }
    }
}

TEST_F(HwDraw, AMipmappedDrawUploadsItsFurtherLevels) {
    // Sources the hash cache keeps whole (no renderer is registered as the
    // GS's here: the levels come from the drawing renderer itself), then
    // sources read from local memory. In that order: the device's pool
    // would hand the hash cache a texture whose level 1 is already right.
    for (const std::uint8_t preload : {std::uint8_t{2}, std::uint8_t{0}}) {
        SCOPED_TRACE(static_cast<int>(preload));
        GSConfig.texturePreloading = preload;
        restartRenderer();
        GifWriter g;
        g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels32(64, 64, 3)));
        const std::vector<std::uint8_t> level1 = texels32(32, 32, 77);
        g.raw(gs_manual::uploadPacket(0x2800, 1, 0, 0, 0, 32, 32, level1));
        environment(g, kPlain);
        // TEX1: LCM 0, MXL 1, MMIN 3 (nearest within the level, linear
        // between levels), K 0; MIPTBP1: level 1 at 0x2800, width 1.
        const std::uint64_t tex1 = 0 | 1u << 2 | 3u << 6;
        g.tag(4, gs_manual::packed, {0xE})
            .ad(kTEX0, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1))
            .ad(kCLAMP, 1 | 1u << 2)
            .ad(kTEX1, tex1)
            .ad(0x34, 0x2800 | std::uint64_t(1) << 14);
        // Q 1 at two vertices and 0.25 at the third: levels 0 to 2, limited
        // to 1.
        g.tag(10, gs_manual::packed, {0xE})
            .ad(kPRIM, kTriangle | kTme)
            .ad(kST, 0)
            .ad(kRGBAQ, 0x3F80000080808080ull)
            .ad(kXYZ2, xyz(0, 0))
            .ad(kST, 0x3F800000ull)
            .ad(kRGBAQ, 0x3F80000080808080ull)
            .ad(kXYZ2, xyz(64, 0))
            .ad(kST, 0x3E80000000000000ull)
            .ad(kRGBAQ, 0x3E80000080808080ull)
            .ad(kXYZ2, xyz(0, 64));
        send(g);
        flush();
        EXPECT_EQ(r->lodMin, 0);
        EXPECT_EQ(r->lodMax, 1);
        const GSTextureCache::Source* src = r->lastDraw.source;
        ASSERT_NE(src, nullptr);
        EXPECT_EQ(src->hashEntry != nullptr, preload == 2);
        if (preload == 0) {
            EXPECT_NE(src->levelTex0[1], 0u) << "level 1 was uploaded";
        }
        auto* tex = static_cast<vxtest::FakeGSTexture*>(src->deviceTexture);
        ASSERT_NE(tex, nullptr);
        ASSERT_GE(tex->Level(1).size(), 4u);
        std::uint32_t first;
        std::memcpy(&first, tex->Level(1).data(), 4);
        std::uint32_t expected;
        std::memcpy(&expected, level1.data(), 4);
        EXPECT_EQ(first, expected);
    }
}

// A sprite from (x0, y0) to (x1, y1) reading texels (u0, 0) to (u1, v1)
// with FST, under the given TEX0 and CLAMP and TEX1 0.
void fstSprite(GifWriter& g, std::uint64_t tex0, std::uint64_t clamp, int u0, int u1, int v1,
               int x0, int y0, int x1, int y1) {
    g.tag(3, gs_manual::packed, {0xE}).ad(kTEX0, tex0).ad(kCLAMP, clamp).ad(kTEX1, 0);
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, kSprite | kTme | kFst)
        .ad(kUV, std::uint64_t(u0 * 16))
        .ad(kXYZ2, xyz(x0, y0))
        .ad(kUV, std::uint64_t(u1 * 16) | std::uint64_t(v1 * 16) << 16)
        .ad(kXYZ2, xyz(x1, y1));
}

// The same with S and T (the ST register's words at each vertex) and Q 1.
void stSprite(GifWriter& g, std::uint64_t tex0, std::uint64_t clamp, std::uint64_t st0,
              std::uint64_t st1, int x0, int y0, int x1, int y1) {
    g.tag(3, gs_manual::packed, {0xE}).ad(kTEX0, tex0).ad(kCLAMP, clamp).ad(kTEX1, 0);
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, kSprite | kTme)
        .ad(kST, st0)
        .ad(kXYZ2, xyz(x0, y0))
        .ad(kST, st1)
        .ad(kXYZ2, xyz(x1, y1));
}

// A 16-bit sprite 8 pixels wide over the first page column, reading the
// PSMCT16 texels at block 0x2000 from `u0` on, through FBMSK `fbmsk`, and
// dithered when `dithered`.
void sixteenBitSprite(GifWriter& g, int u0, std::uint32_t fbmsk = 0, bool dithered = false) {
    Scene s;
    s.frame = gs_manual::frame(0, 10, 2, fbmsk);
    environment(g, s);
    if (dithered) {
        g.tag(1, gs_manual::packed, {0xE}).ad(kDTHE, 1);
    }
    fstSprite(g, gs_manual::tex0(0x2000, 1, 2, 6, 6, 0, 0, 0, 0, 0, 1, 1), 1 | 1u << 2, u0, u0 + 8,
              64, 0, 0, 8, 64);
}

TEST_F(HwDraw, ASixteenBitSpriteEightTexelsAsideIsLookedUpAsATextureShuffle) {
    for (const auto& [u0, shuffle] : {std::pair{8, true}, std::pair{0, false}}) {
        SCOPED_TRACE(u0);
        GifWriter g;
        sixteenBitSprite(g, u0);
        send(g);
        flush();
        EXPECT_EQ(r->lastDraw.possibleShuffle, shuffle);
        EXPECT_NE(r->lastDraw.source, nullptr);
    }
}

// An 8-bit texture read by a 16-bit sprite eight texels aside: it looks like
// a texture shuffle until its source is known, and stays one only when a
// region limits what it reads.
TEST_F(HwDraw, AnEightBitSpriteStaysAShuffleCandidateOnlyUnderARegion) {
    const std::uint64_t regionClamp =
        2 | 2u << 2 | std::uint64_t(63) << 14 | std::uint64_t(63) << 34;
    for (const auto& [clamp, shuffle] :
         {std::pair{std::uint64_t(1 | 1u << 2), false}, std::pair{regionClamp, true}}) {
        SCOPED_TRACE(clamp);
        restartRenderer();
        GifWriter g;
        Scene s;
        s.frame = gs_manual::frame(0, 10, 2);
        environment(g, s);
        fstSprite(g, gs_manual::tex0(0x2000, 2, 0x13, 7, 6, 0x3000, 0, 0, 0, 1, 1, 1), clamp, 8, 16,
                  64, 0, 0, 8, 64);
        send(g);
        flush();
        EXPECT_NE(r->lastDraw.source, nullptr);
        EXPECT_EQ(r->lastDraw.possibleShuffle, shuffle);
    }
}

// Two draws a page apart in frame and texture: `page`, then `page` + 1
// reading 32 blocks further, each a sprite over (0, 0)-(w, h) reading the
// same texels, into a frame one page wide.
void pageSteps(GifWriter& g, std::uint32_t page, std::uint32_t fpsm, std::uint64_t tex0, int u0,
               int w, int h) {
    for (std::uint32_t k = 0; k < 2; ++k) {
        g.tag(2, gs_manual::packed, {0xE})
            .ad(kFRAME, gs_manual::frame(page + k, 1, fpsm))
            .ad(kTEX0, tex0 + 32 * k);
        g.tag(5, gs_manual::packed, {0xE})
            .ad(kPRIM, kSprite | kTme | kFst)
            .ad(kUV, std::uint64_t(u0 * 16))
            .ad(kXYZ2, xyz(0, 0))
            .ad(kUV, std::uint64_t((u0 + w) * 16) | std::uint64_t(h * 16) << 16)
            .ad(kXYZ2, xyz(w, h));
    }
}

TEST_F(HwDraw, APageStepIntoANewTargetTakesTheWidthOfTheBufferItReads) {
    // A 256-pixel-wide buffer at page 0x100, read a page at a time into a
    // frame one page wide that no target holds yet.
    Scene wide;
    wide.frame = gs_manual::frame(0x100, 4, 0);
    GifWriter g;
    environment(g, wide);
    vertices(g, kSprite, {xyz(0, 0), xyz(256, 64)});
    send(g);
    flush();
    GifWriter h;
    h.tag(1, gs_manual::packed, {0xE}).ad(kCLAMP, 1 | 1u << 2);
    pageSteps(h, 0x200, 0, gs_manual::tex0(0x100 * 32, 4, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), 0, 32, 16);
    send(h);
    // The second draw's first vertex drew the first one.
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_NE(r->lastDraw.colour, nullptr);
    EXPECT_EQ(r->lastDraw.colour->Width(), 4u);
    flush();
}

TEST_F(HwDraw, ATextureShuffleSteppingPageByPageIsTakenIntoOneSplitDraw) {
    // 16-bit shuffle sprites eight texels aside over a frame one page wide,
    // page after page, reading a 16-bit image in memory.
    GifWriter g;
    Scene s;
    s.frame = gs_manual::frame(0x200, 1, 2);
    environment(g, s);
    g.tag(1, gs_manual::packed, {0xE}).ad(kCLAMP, 1 | 1u << 2);
    pageSteps(g, 0x200, 2, gs_manual::tex0(0x3000, 1, 2, 6, 6, 0, 0, 0, 0, 0, 1, 1), 8, 8, 64);
    send(g);
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::PageSequence));
    EXPECT_TRUE(device->draws.empty());
    EXPECT_EQ(targets(0), 0u);
    EXPECT_EQ(r->splitPages, 1u);
    flush();
}

TEST_F(HwDraw, ARepeatOverATargetNarrowerThanTheTextureIsAClamp) {
    // A 64-pixel-wide buffer drawn first, then read as a 128-texel-wide
    // repeating texture over texels -16 to 48.
    GifWriter g;
    narrowBuffer(g, 0x100, 63);
    send(g);
    flush();
    GifWriter h;
    environment(h, kPlain);
    // S from -16/128 to 48/128: the draw starts 16 texels before the
    // texture, where the target's own repeat would show its right edge.
    stSprite(h, gs_manual::tex0(0x2000, 1, 0, 7, 6, 0, 0, 0, 0, 0, 1, 1), 0, 0xBE000000ull,
             0x3EC00000ull | 0x3EC00000ull << 32, 100, 100, 164, 148);
    send(h);
    flush();
    ASSERT_NE(r->lastDraw.source, nullptr);
    ASSERT_NE(r->lastDraw.source->originTarget, nullptr);
    ASSERT_FALSE(device->draws.empty());
    EXPECT_EQ(r->drawCLAMP.WMS, 1u) << "REPEAT became CLAMP";
    EXPECT_EQ(device->draws.back().setup.sampler.key & 1, 0) << "no repeat in U";
}

TEST_F(HwDraw, AColourClipTargetOfAnotherFrameIsResolvedBeforeTheDraw) {
    GifWriter g;
    plainSprite(g);
    send(g);
    flush();
    // The device still holds the higher-precision copy of another buffer.
    Scene other;
    other.frame = gs_manual::frame(0x100, 10, 0);
    GifWriter h;
    plainSprite(h, other);
    send(h);
    flush();
    const GSTexture* otherTexture = r->lastDraw.colour->deviceTexture;
    device->keptColclip = device->CreateColclipTarget(640, 448);
    r->setup.colclip_frame = gs_manual::frame(0x100, 10, 0);
    r->setup.colclip_update_area = GSVector4i{0, 0, 64, 64};
    device->calls.clear();
    GifWriter k;
    plainSprite(k);
    send(k);
    flush();
    EXPECT_EQ(device->keptColclip, nullptr) << "resolved and given back";
    ASSERT_FALSE(device->calls.empty());
    EXPECT_EQ(device->calls[0].rfind("StretchRect shader=8 mask=15", 0), 0u) << device->calls[0];
    EXPECT_NE(r->lastDraw.colour->deviceTexture, otherTexture);
    if (device->keptColclip != nullptr) {
        device->ReturnToPool(device->keptColclip);
        device->keptColclip = nullptr;
    }
}

TEST_F(HwDraw, ABlackClearDoneInMemoryLeavesNoStaleTarget) {
    GifWriter g;
    environment(g, kPlain);
    vertices(g, kSprite, {xyz(0, 0), xyz(640, 448)}, 0x80402010u);
    send(g);
    flush();
    ASSERT_EQ(targets(0), 1u);
    GifWriter h;
    vertices(h, kSprite, {xyz(0, 0), xyz(640, 448)}, 0);
    send(h);
    flush();
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::ClearedInMemory));
    std::uint32_t word;
    std::memcpy(&word, r->mem.data() + 100 * 4, 4);
    EXPECT_EQ(word, 0u);
    // The colour drawn before is in no target any more as the newer pixels.
    FastList<GSTextureCache::Target*>& list = g_texture_cache->targetLists[0];
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        const GSTextureCache::Target* t = list.Value(i);
        EXPECT_FALSE(t->colourKnown && t->dirtyAreas.areas.empty())
            << "the target still stands for memory it no longer matches";
    }
}

TEST_F(HwDraw, AThirtyTwoBitClearOfSixteenBitPixelsIsASixteenBitClearOfTwiceTheHeight) {
    // A 640 x 448 PSMCT16 buffer, then cleared through a PSMCT32 frame of
    // half its height with two equal 16-bit colours in each pixel.
    Scene sixteen;
    sixteen.frame = gs_manual::frame(0, 10, 2);
    GifWriter g;
    environment(g, sixteen);
    vertices(g, kTriangle, {xyz(0, 0), xyz(640, 0), xyz(0, 448)});
    send(g);
    flush();
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    GifWriter h;
    environment(h, kPlain);
    vertices(h, kSprite, {xyz(0, 0), xyz(640, 224)}, 0x7C1F7C1Fu);
    send(h);
    flush();
    EXPECT_EQ(r->lastDraw.colour, t);
    EXPECT_EQ(r->drawFRAME.PSM, 2u);
    // Red and blue full, green 0, alpha clear: 5:5:5:1 0x7C1F widened.
    const std::uint32_t wide = GSUnpackRgb5a1(0x7C1F);
    EXPECT_EQ(wide, 0x00F800F8u);
    // The 16-bit clear covers the whole target: a device clear.
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::ClearedOnDevice));
    EXPECT_EQ(r->lastDraw.rect.bottom, 448);
    auto* tex = static_cast<vxtest::FakeGSTexture*>(t->deviceTexture);
    tex->MaterializeClear();
    EXPECT_EQ(tex->Texel32(10, 440) & 0xFFFFFFu, wide);
}

// An upscaled 640 x 448 frame drawn, then its first 16 rows moved to a
// one-page-wide buffer at block 0x2000 and read back from there as a
// texture: the second stream.
void rowsCopyOfAnUpscaledFrame(GifWriter& g, GifWriter& h) {
    GSConfig.upscaleMultiplier = 2.0f;
    environment(g, kPlain);
    vertices(g, kSprite, {xyz(0, 0), xyz(640, 448)}, 0x80402010u);
    h.tag(4, gs_manual::packed, {0xE}, true)
        .ad(0x50, std::uint64_t(10) << 16 | std::uint64_t(0x2000) << 32 | std::uint64_t(1) << 48)
        .ad(0x51, 0)
        .ad(0x52, 64 | std::uint64_t(16) << 32)
        .ad(0x53, 2);
    fstSprite(h, gs_manual::tex0(0x2000, 10, 0, 10, 5, 0, 0, 0, 0, 0, 1, 1), 1 | 1u << 2, 0, 64, 16,
              100, 100, 164, 116);
}

TEST_F(HwDraw, ARowsCopyOfAnUpscaledTargetIsReadFromItsSharpCopy) {
    GifWriter g, h;
    rowsCopyOfAnUpscaledFrame(g, h);
    send(g);
    flush();
    send(h);
    flush();
    // The source lived for the draw alone; the device draw shows it.
    const GSTexture* copy = g_texture_cache->sharpShimmer.Copy();
    ASSERT_NE(copy, nullptr) << "the move was recorded";
    ASSERT_FALSE(device->draws.empty());
    EXPECT_EQ(device->draws.back().setup.source_texture, copy);
}

TEST_F(HwDraw, TheRecordOfADrawWhoseSourceLivedForItAloneKeepsNoPointerToIt) {
    GifWriter g, h;
    rowsCopyOfAnUpscaledFrame(g, h);
    send(g);
    flush();
    send(h);
    flush();
    ASSERT_EQ(r->lastDraw.end, End::Drawn);
    EXPECT_TRUE(r->lastDraw.drawOnlySource);
    EXPECT_EQ(r->lastDraw.source, nullptr) << "the source is gone";
    if (r->lastDraw.source != nullptr) {
        // What a reader of the record would do (a use after free under ASan).
        EXPECT_NE(r->lastDraw.source->deviceTexture, nullptr);
    }
}

TEST_F(HwDraw, UnderNativeScalingAPlainCopyIntoANarrowBufferStaysAtNativeSize) {
    GSConfig.upscaleMultiplier = 2.0f;
    for (const std::uint8_t native : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE(native);
        GSConfig.nativeScaling = native;
        Scene narrow;
        narrow.frame = gs_manual::frame(0x100 + native * 0x20, 5, 0);
        GifWriter g;
        g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels32(64, 64, 5)));
        environment(g, narrow);
        fstSprite(g, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), 1 | 1u << 2, 0, 64,
                  64, 0, 0, 64, 64);
        send(g);
        flush();
        ASSERT_NE(r->lastDraw.colour, nullptr);
        EXPECT_FLOAT_EQ(r->lastDraw.colour->upscale, native != 0 ? 1.0f : 2.0f);
    }
}

TEST_F(HwDraw, ARepeatingSpriteWithCoordinatesFarPastTheTextureIsDrawn) {
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels32(64, 64, 1)));
    environment(g, kPlain);
    // The sprite starts left of the scissor, and its S reaches 3e27: the
    // clipped part is taken off the texture range in the wrap's period.
    stSprite(g, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), 0, 0,
             0x6D1B0000ull | 0x3F800000ull << 32, -100, 0, 100, 64);
    send(g);
    flush();
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
}

TEST_F(HwDraw, TheRendererGoingGivesBackTheColourClipTargetTheDeviceHolds) {
    GifWriter g;
    plainSprite(g);
    send(g);
    flush();
    device->keptColclip = device->CreateColclipTarget(640, 448);
    r->Destroy();
    EXPECT_EQ(device->keptColclip, nullptr);
    EXPECT_TRUE(device->LentTextures().empty());
}

} // namespace

namespace {

// Draws that sample the target they draw into.
class HwDrawOwnTarget : public HwDrawPhases {
protected:
    static constexpr std::uint32_t kPage = 0x80;
    // The 64 x 64 frame at kPage, drawn flat first.
    static Scene ownFrame() {
        Scene s;
        s.frame = gs_manual::frame(kPage, 1, 0);
        s.scissor = gs_manual::scissor(0, 63, 0, 63);
        return s;
    }
    // One sprite over `pos` reading texels `uv` of the frame itself.
    void sampleOwnFrame(const std::array<int, 4>& pos, const std::array<int, 4>& uv) {
        drawIntoTarget(kPage);
        device->calls.clear();
        // The frame's own draw may have been a clear that needs no device draw.
        drawsBefore = device->draws.size();
        GifWriter g;
        environment(g, ownFrame());
        texture(g, gs_manual::tex0(kPage * 32, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), kClampBoth);
        uvSprites(g, {{pos[0], pos[1], pos[2], pos[3], uv[0], uv[1], uv[2], uv[3]}});
        send(g);
        flush();
    }
    bool logged(const char* call) const {
        return std::any_of(device->calls.begin(), device->calls.end(),
                           [call](const std::string& c) { return c.rfind(call, 0) == 0; });
    }
    std::size_t drawsBefore = 0;
};

TEST_F(HwDrawOwnTarget, ADrawReadingItsFrameFromMemoryReadsTheTargetItMakesThere) {
    // The frame's memory holds an image no draw made: the draw's new frame
    // target is loaded with it and the source shows that target.
    const std::vector<std::uint8_t> image = texels32(64, 64, 21);
    GifWriter g;
    g.raw(gs_manual::uploadPacket(kPage * 32, 1, 0, 0, 0, 64, 64, image));
    environment(g, ownFrame());
    texture(g, gs_manual::tex0(kPage * 32, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), kClampBoth);
    uvSprites(g, {{0, 0, 64, 64, 0, 0, 64, 64}});
    send(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_NE(r->lastDraw.colour, nullptr);
    const GSHardwareDrawSetup& s = lastDeviceDraw().setup;
    EXPECT_EQ(s.ps.Get(PixelField::TEX_IS_FB), 1u) << "each pixel reads its own texel in place";
    auto* frame = static_cast<vxtest::FakeGSTexture*>(r->lastDraw.colour->deviceTexture);
    ASSERT_NE(frame, nullptr);
    ASSERT_GE(frame->Level(0).size(), 4u);
    EXPECT_EQ(std::memcmp(frame->Level(0).data(), image.data(), 4), 0)
        << "the target holds what memory held";
}

TEST_F(HwDrawOwnTarget, AFrameReadAsSixteenBitTexelsIsReadInTheirLayout) {
    // The 32-bit frame, flat 0x40806020, read back through a PSMCT16 texture
    // at its base: each 32-bit pixel is two 16-bit texels, 0x6020 and
    // 0x4080, whose 5-bit channels the GS widens by 3 bits (TEXA 0: alpha 0).
    drawIntoTarget(kPage, 0x40806020u);
    const GSTexture* frameTexture = r->lastDraw.colour->deviceTexture;
    auto widen = [](std::uint32_t v) {
        return ((v & 0x1F) << 3) | (((v >> 5) & 0x1F) << 11) | (((v >> 10) & 0x1F) << 19);
    };
    const std::uint32_t low = widen(0x6020), high = widen(0x4080);
    GifWriter g;
    environment(g, ownFrame());
    texture(g, gs_manual::tex0(kPage * 32, 1, 2, 6, 6, 0, 0, 0, 0, 0, 1, 1), kClampBoth);
    uvSprites(g, {{0, 0, 64, 64, 0, 0, 64, 64}});
    send(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    const GSHardwareDrawSetup& s = lastDeviceDraw().setup;
    ASSERT_NE(s.source_texture, nullptr);
    EXPECT_NE(s.source_texture, frameTexture) << "the 32-bit pixels are not read as texels";
    EXPECT_EQ(r->lastDraw.colour->deviceTexture, frameTexture) << "the target keeps its pixels";
    EXPECT_EQ(r->lastDraw.source, nullptr) << "the source lived for the draw alone";
    // The device draw took the texture: it is back in the pool, its texels
    // as the draw saw them.
    auto* tex = static_cast<vxtest::FakeGSTexture*>(const_cast<GSTexture*>(s.source_texture));
    ASSERT_GE(tex->Level(0).size(), 64u * 64u * 4u);
    std::size_t lows = 0, highs = 0, others = 0;
    for (std::size_t i = 0; i < 64u * 64u; ++i) {
        std::uint32_t texel;
        std::memcpy(&texel, tex->Level(0).data() + 4 * i, 4);
        lows += texel == low;
        highs += texel == high;
        others += texel != low && texel != high;
    }
    EXPECT_EQ(lows, 64u * 32u);
    EXPECT_EQ(highs, 64u * 32u);
    EXPECT_EQ(others, 0u);
}

struct OwnFrameRow {
    const char* name;
    std::array<int, 4> pos;
    std::array<int, 4> uv;
    bool texIsFb;  // the shader reads the bound frame at the pixel
    bool rtHazard; // sampled in place through a barrier
    bool copy;     // a hazard copy of the sampled part
    // Texture barriers, or copies for barriers (the device then copies the
    // sampled area itself).
    FakeGSDevice::Profile profile = FakeGSDevice::Profile::Vulkan;
};

class HwDrawOwnFrame : public HwDrawOwnTarget, public ::testing::WithParamInterface<OwnFrameRow> {};

TEST_P(HwDrawOwnFrame, TheDrawReadsItsFrameInPlaceOrACopy) {
    const OwnFrameRow& row = GetParam();
    device->SetProfile(row.profile);
    sampleOwnFrame(row.pos, row.uv);
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    // The source over the frame is dropped with the draw.
    ASSERT_TRUE(r->lastDraw.drawOnlySource);
    ASSERT_EQ(device->draws.size(), drawsBefore + 1);
    const GSHardwareDrawSetup& s = lastDeviceDraw().setup;
    EXPECT_EQ(s.ps.Get(PixelField::TEX_IS_FB), row.texIsFb ? 1u : 0u);
    EXPECT_EQ(s.tex_hazard, row.rtHazard ? GSTexHazardRT : 0);
    // A copy is a convert stretch of the sampled part, never a copy of the
    // whole texture.
    EXPECT_EQ(logged("StretchRect"), row.copy);
    EXPECT_FALSE(logged("CopyRectangle"));
    if (row.texIsFb) {
        EXPECT_EQ(s.source_texture, nullptr);
    } else if (row.rtHazard) {
        EXPECT_EQ(s.source_texture, s.color_target);
    } else {
        ASSERT_NE(s.source_texture, nullptr);
        EXPECT_NE(s.source_texture, s.color_target);
    }
    // One sprite overlaps nothing: one barrier is enough, never a full one.
    EXPECT_FALSE(s.require_full_barrier);
    EXPECT_EQ(s.require_one_barrier, row.texIsFb || row.rtHazard);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, HwDrawOwnFrame,
    ::testing::Values(
        OwnFrameRow{
            "EachPixelReadsItsOwnTexel", {0, 0, 64, 64}, {0, 0, 64, 64}, true, false, false},
        // Texels away from the drawn pixels: a barrier serves only a pixel's
        // own position, so a device with texture barriers samples a copy; a
        // device that copies for its barriers samples the bound target and
        // copies the sampled area itself.
        OwnFrameRow{"AReadAwayFromTheDrawnRectangleTakesACopyWithTextureBarriers",
                    {0, 0, 32, 32},
                    {32, 32, 64, 64},
                    false,
                    false,
                    true},
        OwnFrameRow{"AReadAwayFromTheDrawnRectangleStaysInPlaceOnACopyingDevice",
                    {0, 0, 32, 32},
                    {32, 32, 64, 64},
                    false,
                    true,
                    false,
                    FakeGSDevice::Profile::D3D11},
        OwnFrameRow{"AReadThatMeetsTheDrawnRectangleTakesACopy",
                    {0, 0, 32, 32},
                    {16, 16, 48, 48},
                    false,
                    false,
                    true}),
    [](const ::testing::TestParamInfo<OwnFrameRow>& info) { return std::string(info.param.name); });

TEST_F(HwDrawOwnTarget, ADrawThatWritesNoDepthSamplesTheBoundDepthTarget) {
    constexpr std::uint32_t kDepthPage = 0x180;
    // Depth written at a page past the frame, then read as a 32-bit depth texture by a
    // draw that tests against it (GEQUAL) with ZMSK set.
    drawDepthTarget(kDepthPage);
    ASSERT_NE(r->lastDraw.depth, nullptr);
    GifWriter h;
    Scene reader;
    reader.zbuf = zbuf(kDepthPage, 0, true);
    reader.test = test(false, 1, 0, 0, false, true, 2);
    environment(h, reader);
    texture(h, gs_manual::tex0(kDepthPage * 32, 1, 0x30, 6, 6, 0, 0, 0, 0, 0, 1, 1), kClampBoth);
    uvSprites(h, {{0, 0, 64, 64, 0, 0, 64, 64}});
    send(h);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_NE(r->lastDraw.source, nullptr);
    const GSHardwareDrawSetup& s = lastDeviceDraw().setup;
    ASSERT_NE(s.depth_target, nullptr);
    // Read in place through one barrier (the sprite overlaps nothing).
    EXPECT_EQ(s.source_texture, s.depth_target);
    EXPECT_EQ(s.tex_hazard, GSTexHazardDepth);
    EXPECT_TRUE(s.require_one_barrier);
    EXPECT_FALSE(s.require_full_barrier);
}

// Step by step: which textured draws let the device choose the level and
// filter anisotropically.
struct AutoLodRow {
    const char* name;
    bool triangles;
    std::uint64_t clamp;
    unsigned automaticLod;
    unsigned aniso;
};

class HwDrawAutoLod : public HwDrawPhases, public ::testing::WithParamInterface<AutoLodRow> {};

TEST_P(HwDrawAutoLod, TheSamplerFieldsFollowThePrimitive) {
    const AutoLodRow& row = GetParam();
    GSConfig.maxAnisotropy = 8;
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64, texels32(64, 64, 5)));
    environment(g, kPlain);
    texture(g, gs_manual::tex0(0x2000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1), row.clamp);
    if (row.triangles) {
        g.tag(7, gs_manual::packed, {0xE}).ad(kPRIM, kTriangle | kTme | kFst);
        const int pos[3][2] = {{0, 0}, {32, 0}, {0, 32}};
        for (const auto& p : pos) {
            g.ad(kUV, std::uint64_t(p[0] * 16) | std::uint64_t(p[1] * 16) << 16)
                .ad(kXYZ2, xyz(p[0], p[1]));
        }
    } else {
        uvSprites(g, {{0, 0, 32, 32, 0, 0, 32, 32}});
    }
    send(g);
    flush();
    const GSHardwareDrawSetup& s = lastDeviceDraw().setup;
    EXPECT_EQ(s.ps.Get(PixelField::AUTOMATIC_LOD), row.automaticLod);
    EXPECT_EQ(s.ps.Get(PixelField::ANISOTROPIC_FILTERING), row.aniso);
    EXPECT_EQ(s.ps.Get(PixelField::MANUAL_LOD), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sampler, HwDrawAutoLod,
    ::testing::Values(AutoLodRow{"TrianglesTakeTheAnisotropyOption", true, kClampBoth, 1, 8},
                      AutoLodRow{"SpritesDoNot", false, kClampBoth, 0, 0},
                      // A region clamp is sampled in the shader.
                      AutoLodRow{"TrianglesTheShaderSamplesDoNot", true, kRegionClampU, 0, 0}),
    [](const ::testing::TestParamInfo<AutoLodRow>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A channel shuffle is drawn as one sprite over its whole target: the kept
// depth copy it draws against is filled over all of the depth target, not
// only under the page the draw names; a draw on buffers other than its
// context's fills its page only.
TEST_F(HwDraw, AChannelShuffleFillsTheWholeKeptDepthCopy) {
    GSTextureCache::Target* colour = madeTarget(0, OrvexGs::PSMCT32, 0, 128);
    GSTextureCache::Target* depth = numberedDepthTarget();
    GSTextureCache::Target* read = madeTarget(0x2000, OrvexGs::PSMCT32, 0, 64);
    ASSERT_NE(colour, nullptr);
    ASSERT_NE(depth, nullptr);
    ASSERT_NE(read, nullptr);
    auto* z = static_cast<vxtest::FakeGSTexture*>(depth->deviceTexture);
    GIFRegTEX0 t;
    t.TBP0 = 0x2000;
    t.TBW = 2;
    t.PSM = OrvexGs::PSMT8;
    GSTextureCache::Source source(t, GIFRegTEXA{});
    source.originTarget = read;
    r->channelShuffleActive = true;
    for (const bool sameContext : {true, false}) {
        SCOPED_TRACE(sameContext);
        r->drawFRAME.FBP = 2;
        r->drawFRAME.FBW = 1;
        r->drawFRAME.PSM = OrvexGs::PSMCT32;
        r->drawZBUF.ZBP = 0x1000 / 32;
        r->drawZBUF.PSM = OrvexGs::PSMZ32 & 0xF;
        r->drawTEST.ZTE = 1;
        r->drawTEST.ZTST = 2;
        r->activeContext->FRAME.FBP = sameContext ? 2 : 3;
        r->activeContext->ZBUF.ZBP = 0x1000 / 32;
        const GSVector4i page{0, 64, 64, 96};
        const GSRendererHW::KeptDepthPairing p =
            r->PairKeptDepth(colour, depth, page, {64, 128}, &source);
        ASSERT_TRUE(p.inUse);
        ASSERT_EQ(p.shift, (GSVector2i{0, 64}));
        auto* c = static_cast<vxtest::FakeGSTexture*>(g_texture_cache->GetDepthCopy());
        ASSERT_NE(c, nullptr);
        c->MaterializeClear();
        int below = 0;
        for (int y = 97; y < 128; ++y) {
            for (int x = 0; x < 64; ++x) {
                below += texel(c, x, y) == texel(z, x, y - 64);
            }
        }
        EXPECT_EQ(below, sameContext ? 64 * 31 : 0) << "the depth under the rows past the page";
        EXPECT_EQ(texel(c, 3, 70), texel(z, 3, 6));
        g_texture_cache->ReleaseDepthCopy();
    }
    r->channelShuffleActive = false;
}

} // namespace

namespace {

// A 32-bit buffer at `page`, `fbw` pages wide, drawn over (0, 0, w, h).
void thirtyTwoBitBuffer(GifWriter& g, std::uint32_t page, std::uint32_t fbw, int w = 64, int h = 64,
                        std::uint64_t prim = kSprite) {
    Scene s;
    s.frame = gs_manual::frame(page, fbw, 0);
    environment(g, s);
    vertices(g, prim, {xyz(0, 0), xyz(w, h)});
}

struct ShuffleFixRow {
    const char* name;
    std::function<void(GifWriter&)> stream;
    std::uint32_t kind; // the texture-shuffle kind the draw is configured with
    bool special;
};

std::vector<ShuffleFixRow> shuffleFixRows() {
    return {
        // 16-bit texels of local memory: nothing 32-bit to shuffle.
        {"EightTexelsAsideFromMemoryIsAPlainDraw", [](GifWriter& g) { sixteenBitSprite(g, 8, 0); },
         0, false},
        {"EightTexelsAsideFromAThirtyTwoBitTargetStaysAShuffle",
         [](GifWriter& g) {
             thirtyTwoBitBuffer(g, 0x100, 1);
             sixteenBitSprite(g, 8, 0);
         },
         2, false},
        // The low bits of a 32-bit frame written from 16-bit memory, by a
        // dithered draw (one that is not is drawn in local memory).
        {"ALowMaskIntoAThirtyTwoBitFrameIsTheSpecialShuffle",
         [](GifWriter& g) {
             thirtyTwoBitBuffer(g, 0, 10);
             sixteenBitSprite(g, 8, 0x3FFF, true);
         },
         2, true},
        {"AnotherMaskIntoAThirtyTwoBitFrameIsAPlainDraw",
         [](GifWriter& g) {
             thirtyTwoBitBuffer(g, 0, 10);
             sixteenBitSprite(g, 8, 0x3FF0, true);
         },
         0, false},
        {"A16BitCopyBetweenThirtyTwoBitBuffersIsKindTen",
         [](GifWriter& g) {
             thirtyTwoBitBuffer(g, 0, 10);
             thirtyTwoBitBuffer(g, 0x100, 1);
             sixteenBitSprite(g, 0, 0);
         },
         10, false},
    };
}

class HwDrawShuffleFix : public HwDraw, public ::testing::WithParamInterface<ShuffleFixRow> {};

TEST_P(HwDrawShuffleFix, TheKindFollowsTheTargetsFound) {
    const ShuffleFixRow& row = GetParam();
    GifWriter g;
    row.stream(g);
    send(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    EXPECT_EQ(r->lastDraw.shuffleKind, row.kind);
    EXPECT_EQ(r->shuffleSpecial, row.special);
}

INSTANTIATE_TEST_SUITE_P(Streams, HwDrawShuffleFix, ::testing::ValuesIn(shuffleFixRows()),
                         [](const ::testing::TestParamInfo<ShuffleFixRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace {

// A texture shuffle whose next draw steps on by a row of pages with the same
// state starts a split-draw sequence: it is not drawn itself, the draw that
// ends the sequence draws the pages of all of them.
TEST_F(HwDraw, ATextureShuffleSteppingToTheNextPagesGoesIntoASplitSequence) {
    GifWriter g;
    thirtyTwoBitBuffer(g, 0x100, 1);
    send(g);
    flush();
    const std::size_t before = device->draws.size();
    GifWriter h;
    sixteenBitSprite(h, 8, 0);
    // The next draw's first vertex: the same texel column, frame and
    // texture one row of the frame's ten pages further on.
    h.tag(4, gs_manual::packed, {0xE})
        .ad(kFRAME, gs_manual::frame(10, 10, 2))
        .ad(kTEX0, gs_manual::tex0(0x2000 + 10 * 32, 1, 2, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kUV, 8 * 16)
        .ad(kXYZ2, xyz(0, 0));
    send(h);
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::PageSequence));
    EXPECT_EQ(r->splitPages, 10u);
    EXPECT_EQ(device->draws.size(), before);
}

} // namespace

namespace {

// An in-place channel shuffle over a one-page buffer, then the same over
// the page right after it: that draw ends the shuffle, starts another at
// its own base, finds the first buffer's target through the shuffle's start
// block and is drawn one page further down in it.
TEST_F(HwDraw, AChannelShuffleJustPastItsTargetIsDrawnFurtherIntoThatTarget) {
    GifWriter g;
    Scene s;
    s.frame = gs_manual::frame(0x100, 1, 0);
    s.scissor = gs_manual::scissor(0, 63, 0, 63);
    environment(g, s);
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 32)});
    send(g);
    flush();
    ASSERT_NE(r->lastDraw.colour, nullptr);
    const GSTextureCache::Target* buffer = r->lastDraw.colour;
    GifWriter h;
    channelShufflePage(h, 0x100, 0x2000);
    send(h);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_EQ(r->lastDraw.colour, buffer);
    EXPECT_EQ(r->channelShuffle.endBlock, 0x201Fu);
    GifWriter k;
    channelShufflePage(k, 0x101, 0x2020);
    send(k);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    EXPECT_EQ(r->lastDraw.colour, buffer) << "looked up at the shuffle's start block";
    EXPECT_EQ(r->lastDraw.rect, (GSVector4i{0, 32, 64, 64})) << "one page down";
    EXPECT_GE(buffer->nativeSize.y, 64);
}

} // namespace

namespace {

// Channel shuffles whose frame target does not have the frame's width, read
// back by the host and compared with the toolkit's CPU GS. The device draws
// nothing: what the GPU would draw (the CPU GS's pixels) is put into the
// frame target's texture by hand.
class HwDrawShuffleRead : public HwDraw {
protected:
    void SetUp() override {
        HwDraw::SetUp();
        cpu.initialize(vram.data(), vram.size(), priv);
    }

    void sendBoth(const GifWriter& g) {
        send(g);
        cpu.processGifPacket(g.bytes.data(), static_cast<std::uint32_t>(g.bytes.size()));
        cpu.backend()->waitIdle(0);
    }

    // The CPU GS's pixels of the frame at block 0, `fbw` pages wide, drawn
    // into t as the draw put them there: pixel (x, y) of the draw at (x, y)
    // of t.
    void drawAsTheGpu(const GSTextureCache::Target* t, const GSVector4i& rc, std::uint32_t fbw) {
        auto* tex = static_cast<vxtest::FakeGSTexture*>(t->deviceTexture);
        tex->MaterializeClear();
        std::vector<std::uint8_t>& texels = tex->Level(0);
        const GSAddressTable frame = GSPsmTable[PSMCT32].Bind(0, fbw, PSMCT32);
        for (int y = rc.top; y < rc.bottom; ++y) {
            for (int x = rc.left; x < rc.right; ++x) {
                std::memcpy(texels.data() + static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                                static_cast<std::size_t>(x) * 4,
                            vram.data() + 4 * static_cast<std::size_t>(frame.PixelAddress(x, y)),
                            4);
            }
        }
    }

    // A local-to-host read of the whole width of the frame at block 0,
    // `fbw` pages wide, 448 lines.
    void readFrame(std::uint32_t fbw) {
        GifWriter g;
        g.tag(4, gs_manual::packed, {0xE}, true)
            .ad(0x50, gs_manual::bitbltbuf(0, fbw, PSMCT32, 0, 0, 0))
            .ad(0x51, gs_manual::trxpos(0, 0, 0, 0))
            .ad(0x52, gs_manual::trxreg(64 * fbw, 448))
            .ad(0x53, 1);
        send(g);
    }

    // Words of that frame that differ from the CPU GS's.
    int frameDifferences(std::uint32_t fbw) {
        return wordsUnlikeCpuGs(r->mem.data(), vram.data(), 0, fbw,
                                {0, 0, 64 * static_cast<int>(fbw), 448});
    }

    std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(4 * 1024 * 1024, 0);
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend cpu;
};

// The red bytes of a 64 x 32 page of a buffer at page 0xC0 `bufferWidth`
// pages wide, read as PSMT8 (twice as wide) through a CLUT, written into a
// frame at block 0 `frameWidth` pages wide.
void redBytesShuffle(GifWriter& g, std::uint32_t bufferWidth, std::uint32_t frameWidth) {
    Scene s;
    s.frame = gs_manual::frame(0xC0, bufferWidth, 0);
    s.scissor = gs_manual::scissor(0, 63, 0, 31);
    environment(g, s);
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 32)}, 0x50A05A1Eu);
    vertices(g, kSprite, {xyz(8, 2), xyz(40, 18)}, 0x802828DCu);
    std::vector<std::uint8_t> clut(256 * 4);
    for (std::size_t i = 0; i < clut.size(); ++i) {
        clut[i] = static_cast<std::uint8_t>((i * 29 + 7) & 0xFF);
    }
    g.raw(gs_manual::uploadPacket(0x3C00, 1, 0, 0, 0, 16, 16, clut));
    Scene f;
    f.frame = gs_manual::frame(0, frameWidth, 0);
    environment(g, f);
    g.tag(3, gs_manual::packed, {0xE})
        .ad(kTEX0,
            gs_manual::tex0(0xC0 * 32, 2 * bufferWidth, 0x13, 7, 6, 0x3C00, 0, 0, 0, 1, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    g.tag(1 + 4 * 8 * 16, gs_manual::packed, {0xE}).ad(kPRIM, kSprite | kTme | kFst);
    for (int y = 0; y < 32; y += 2) {
        for (int x = 0; x < 64; x += 8) {
            g.ad(kUV, std::uint64_t(2 * x * 16) | std::uint64_t(2 * y * 16) << 16)
                .ad(kXYZ2, xyz(x, y))
                .ad(kUV, std::uint64_t((2 * x + 8) * 16) | std::uint64_t((2 * y + 2) * 16) << 16)
                .ad(kXYZ2, xyz(x + 8, y + 2));
        }
    }
}

// The shuffle's frame target takes the width of the buffer's target, whose
// texture the shuffle reads, over the frame's four pages; the frame's
// host read still finds the drawn page.
TEST_F(HwDrawShuffleRead, AChannelShuffleFrameTargetTakesTheWiderWidthOfItsSourcesTarget) {
    GifWriter g;
    redBytesShuffle(g, 10, 4);
    sendBoth(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    EXPECT_TRUE(r->channelShuffleActive);
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Base(), 0u);
    EXPECT_EQ(t->Width(), 10u) << "the buffer's width, not the frame's 4";
    EXPECT_EQ(t->Psm(), PSMCT32);
    EXPECT_EQ(t->lastBlock, GSLocalMemory::RectLastBlock(0, 10, PSMCT32, t->validRect));
    ASSERT_EQ(t->drawnRect, (GSVector4i{0, 0, 64, 32}));
    drawAsTheGpu(t, t->drawnRect, 4);
    ASSERT_EQ(frameDifferences(4), 64 * 32) << "the CPU GS draws every pixel of the page";
    readFrame(4);
    EXPECT_EQ(frameDifferences(4), 0);
}

} // namespace

namespace {

// A colour target read as a texture in a format the cache takes from local
// memory: memory must first hold what the target drew, as the CPU GS has it.
class HwDrawReadAsMemory : public HwDraw {
protected:
    void SetUp() override {
        HwDraw::SetUp();
        cpu.initialize(vram.data(), GSLocalMemory::kMemorySize, priv);
    }
    void sendBoth(const GifWriter& g) {
        send(g);
        cpu.processGifPacket(g.bytes.data(), static_cast<std::uint32_t>(g.bytes.size()));
        cpu.backend()->waitIdle(0);
    }
    // What the device would have drawn: the fake draws nothing. A target
    // that keeps alpha rescaled holds 0x80 as 0xFF.
    static void paint(const GSTextureCache::Target* t, const GSVector4i& rc, std::uint32_t colour) {
        if (t->alphaRescaled) {
            colour = (colour & 0x00FFFFFFu) | std::min(255u, ((colour >> 24) * 255 + 64) / 128)
                                                  << 24;
        }
        auto* tex = static_cast<vxtest::FakeGSTexture*>(t->deviceTexture);
        tex->MaterializeClear();
        std::vector<std::uint8_t>& texels = tex->Level(0);
        for (int y = rc.top; y < rc.bottom; ++y) {
            for (int x = rc.left; x < rc.right; ++x) {
                std::memcpy(texels.data() + static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                                static_cast<std::size_t>(x) * 4,
                            &colour, 4);
            }
        }
    }
    // Words of a PSMCT32 rectangle that differ from the CPU GS's.
    int differencesIn(std::uint32_t bp, std::uint32_t bw, const GSVector4i& rc) const {
        return wordsUnlikeCpuGs(r->LocalMemory().data(), vram.data(), bp, bw, rc);
    }

    std::vector<std::uint8_t> vram = std::vector<std::uint8_t>(GSLocalMemory::kMemorySize, 0);
    std::uint64_t priv[20] = {};
    veskar2::GsFrontend cpu;
};

TEST_F(HwDrawReadAsMemory, APsmt4ReadOfADrawnFrameSamplesWhatTheFrameDrew) {
    constexpr std::uint32_t kColour = 0x80402010u;
    const GSVector4i drawn{0, 0, 64, 32};
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0x3000, 1, PSMCT32, 0, 0, 8, 2, texels32(8, 2, 5)));
    Scene s;
    s.frame = gs_manual::frame(0x40, 1, PSMCT32);
    s.scissor = gs_manual::scissor(0, 63, 0, 63);
    environment(g, s);
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 32)}, kColour);
    sendBoth(g);
    flush();
    ASSERT_NE(r->lastDraw.colour, nullptr);
    paint(r->lastDraw.colour, drawn, kColour);

    // The same buffer as 4-bit indices through the CLUT, drawn into another
    // frame.
    GifWriter h;
    h.tag(4, gs_manual::packed, {0xE})
        .ad(kFRAME, gs_manual::frame(0x80, 1, PSMCT32))
        .ad(kTEX0, gs_manual::tex0(0x40 * 32, 1, PSMT4, 6, 5, 0x3000, PSMCT32, 0, 0, 1, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    h.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, kSprite | kTme | kFst)
        .ad(kUV, 0)
        .ad(kXYZ2, xyz(0, 0))
        .ad(kUV, (64 * 16) | std::uint64_t(32 * 16) << 16)
        .ad(kXYZ2, xyz(64, 32));
    sendBoth(h);
    flush();
    ASSERT_NE(r->lastDraw.source, nullptr);
    EXPECT_EQ(r->lastDraw.source->originTarget, nullptr) << "the texture comes from memory";
    EXPECT_EQ(differencesIn(0x40 * 32, 1, drawn), 0)
        << "the source read memory the frame's pixels had not reached";
    // The CPU GS drew each texel's CLUT colour one texel a pixel.
    auto* tex = static_cast<vxtest::FakeGSTexture*>(r->lastDraw.source->deviceTexture);
    ASSERT_EQ(tex->GetFormat(), GSTexture::Format::Rgba8);
    const GSAddressTable at = GSPsmTable[PSMCT32].Bind(0x80 * 32, 1, PSMCT32);
    int wrong = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            std::uint32_t ours = 0;
            std::uint32_t theirs = 0;
            std::memcpy(&ours,
                        tex->Level(0).data() + static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                            static_cast<std::size_t>(x) * 4,
                        4);
            std::memcpy(&theirs, vram.data() + std::size_t{at.PixelAddress(x, y)} * 4, 4);
            wrong += ours != theirs ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0) << "texels of the source unlike the CPU GS's";
}

TEST_F(HwDrawReadAsMemory, ADrawBelowTheValidAreaWithNoDisplayIsWrittenBack) {
    // No display is set up, so its height is 0; the second draw lies below
    // what the first made valid, and its alpha of 0 keeps the rule for
    // clears from growing the target's rectangles.
    constexpr std::uint32_t kColour = 0x80402010u;
    constexpr std::uint32_t kBelow = 0x00203040u;
    Scene s;
    s.frame = gs_manual::frame(0x40, 1, PSMCT32);
    s.scissor = gs_manual::scissor(0, 63, 0, 63);
    GifWriter g;
    environment(g, s);
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 32)}, kColour);
    sendBoth(g);
    flush();
    GifWriter h;
    vertices(h, kSprite, {xyz(0, 32), xyz(64, 64)}, kBelow);
    sendBoth(h);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_NE(r->lastDraw.colour, nullptr);
    paint(r->lastDraw.colour, {0, 0, 64, 32}, kColour);
    paint(r->lastDraw.colour, {0, 32, 64, 64}, kBelow);
    g_texture_cache->DownloadAllTargets();
    EXPECT_EQ(differencesIn(0x40 * 32, 1, {0, 0, 64, 64}), 0)
        << "drawn pixels lost on the write-back";
}

} // namespace

namespace {

// A target's registers and what it knows of its channels follow each draw
// into it, not only the draw that made it.
class HwDrawTargetRegs : public HwDraw {
protected:
    // Two plain sprites into the frame at block 0 that draw one after
    // another under `first` and `second`.
    void twoDraws(const Scene& first, const Scene& second) {
        GifWriter g;
        environment(g, first);
        vertices(g, kSprite, {xyz(0, 0), xyz(64, 32)});
        send(g);
        flush();
        GifWriter h;
        environment(h, second);
        vertices(h, kSprite, {xyz(0, 0), xyz(64, 32)});
        send(h);
        flush();
    }
};

TEST_F(HwDrawTargetRegs, ADrawWritingAlphaMakesTheTargetsAlphaKnown) {
    Scene first;
    first.frame = gs_manual::frame(0, 10, 0, 0xFF000000u);
    twoDraws(first, kPlain);
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(targets(0), 1u) << "the second draw goes into the first one's target";
    EXPECT_TRUE(t->lowAlphaKnown);
    EXPECT_TRUE(t->highAlphaKnown);
    EXPECT_TRUE(t->colourKnown);
}

// A 16-bit draw into a 32-bit target leaves it holding 16-bit pixels; the
// next lookups must not take it for 32-bit data.
TEST_F(HwDrawTargetRegs, ASixteenBitDrawIntoATargetMarksItsFormat) {
    Scene second;
    second.frame = gs_manual::frame(0, 10, 2);
    twoDraws(kPlain, second);
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->formatFlag);
}

TEST_F(HwDrawTargetRegs, ASixteenBitDepthDrawMarksTheDepthTargetsFormat) {
    Scene first;
    first.zbuf = zbuf(0x1C0, 0, false);
    first.test = test(false, 1, 0, 0, false, true, 1);
    Scene second = first;
    second.zbuf = zbuf(0x1C0, 2, false);
    twoDraws(first, second);
    const GSTextureCache::Target* t = r->lastDraw.depth;
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->formatFlag);
}

constexpr std::uint64_t kAbe = 1u << 6;

// Width changes, on a full-width first draw (640 x 32) and a page-sized
// second one at the second draw's frame width.
struct RegsRow {
    const char* name;
    std::uint32_t fbw;
    std::uint32_t fbmsk;
    bool depthWritten;
    std::uint32_t width; // the target's after the second draw
    int validRight;
    bool lowAlpha, highAlpha;
};

class HwDrawTargetWidth : public HwDrawTargetRegs, public ::testing::WithParamInterface<RegsRow> {};

TEST_P(HwDrawTargetWidth, TheTargetTakesTheDrawsWidth) {
    const RegsRow& row = GetParam();
    Scene first;
    first.scissor = gs_manual::scissor(0, 639, 0, 31);
    Scene second;
    second.frame = gs_manual::frame(0, row.fbw, 0, row.fbmsk);
    second.alpha = 0x44; // (Cs - Cd) * As + Cd
    if (row.depthWritten) {
        first.zbuf = second.zbuf = zbuf(0x1C0, 0, false);
    }
    GifWriter g;
    environment(g, first);
    vertices(g, kSprite, {xyz(0, 0), xyz(640, 32)});
    send(g);
    flush();
    // Blended, so that it is no clear (which leaves the registers alone).
    GifWriter h;
    environment(h, second);
    vertices(h, kSprite | kAbe, {xyz(0, 0), xyz(64, 32)});
    send(h);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Base(), 0u);
    EXPECT_EQ(targets(0), 1u);
    EXPECT_EQ(t->Width(), row.width);
    EXPECT_EQ(t->validRect.right, row.validRight);
    EXPECT_EQ(t->lastBlock, GSLocalMemory::RectLastBlock(0, t->Width(), PSMCT32, t->validRect));
    EXPECT_EQ(t->lowAlphaKnown, row.lowAlpha);
    EXPECT_EQ(t->highAlphaKnown, row.highAlpha);
}

const RegsRow kRegsRows[] = {
    {"ANarrowerDrawNarrowsTheTarget", 5, 0, false, 5, 320, true, true},
    {"MaskedLowAlphaIsNoLongerKnownAfterTheWidthChange", 5, 0x0F000000u, true, 5, 320, false, true},
    {"MaskedHighAlphaIsNoLongerKnownAfterTheWidthChange", 5, 0xF0000000u, true, 5, 320, true,
     false},
    {"MaskedAlphaWithoutDepthWritesKeepsItsAlpha", 5, 0xFF000000u, false, 5, 320, true, true},
    {"AOnePageDrawOnePageWideKeepsTheWidth", 1, 0x000000FFu, false, 10, 640, true, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, HwDrawTargetWidth, ::testing::ValuesIn(kRegsRows),
                         [](const ::testing::TestParamInfo<RegsRow>& info) {
                             return std::string(info.param.name);
                         });

// A 16-bit copy from another 32-bit buffer into a frame target drawn less
// far down than the copy writes: what the copy writes joins the frame
// target's drawn area, as far as the other buffer's pixels reach.
TEST_F(HwDrawTargetRegs, AShuffleFromAnotherTargetGrowsTheFrameTargetByUnion) {
    GifWriter g;
    Scene frame;
    frame.frame = gs_manual::frame(0, 10, 0);
    environment(g, frame);
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 16)});
    Scene other;
    other.frame = gs_manual::frame(0x100, 1, 0);
    environment(g, other);
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 48)});
    Scene s;
    s.frame = gs_manual::frame(0, 10, 2);
    environment(g, s);
    fstSprite(g, gs_manual::tex0(0x2000, 1, 2, 6, 6, 0, 0, 0, 0, 0, 1, 1), 1 | 1u << 2, 0, 128, 128,
              0, 0, 128, 128);
    send(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(r->lastDraw.shuffleKind, 10u);
    ASSERT_FALSE(r->lastDraw.possibleShuffle);
    ASSERT_EQ(t->Base(), 0u);
    // The copy's 16-bit rows, held to the 64 its request allows, are 32
    // rows of the 32-bit frame, joining the 16 drawn before; the other
    // buffer is 64 pixels wide.
    EXPECT_EQ(t->drawnRect, (GSVector4i{0, 0, 64, 32}));
}

} // namespace

namespace {

// A texture shuffle writes a 32-bit target through 16-bit pixels: what it
// asks of the target and marks drawn there is in the target's own pixels.
struct ShuffleSizeRow {
    const char* name;
    std::function<void(GifWriter&)> stream;
    bool special;
    GSVector2i size;      // the frame target's after the shuffle
    GSVector4i drawnRect; // likewise
};

// A 64 x 64 PSMCT32 buffer at block 0x2000 and one `fbw` pages wide and
// `rows` high at 0, then the first one's 16-bit pixels eight aside into the
// second, 8-pixel sprites every 16 pixels across a column `w` pixels wide
// from `x0` 128 16-bit rows down a 16-bit frame as wide as the second
// buffer, under a region; or sprites `sprite` pixels wide side by side.
// (A column narrower than a page down more than one page row is drawn in
// local memory, and so are sprites reading eight texels on wider than eight
// pixels or reading other column pairs on from one another.)
void shuffleIntoABuffer(GifWriter& g, std::uint32_t fbw, int rows, int x0, int w, int sprite = 0) {
    thirtyTwoBitBuffer(g, 0x100, 1);
    Scene frame;
    frame.frame = gs_manual::frame(0, fbw, 0);
    environment(g, frame);
    vertices(g, kSprite | kAbe, {xyz(0, 0), xyz(static_cast<int>(fbw) * 64, rows)});
    Scene s;
    s.frame = gs_manual::frame(0, fbw, 2);
    environment(g, s);
    const std::uint64_t region = 2 | 2u << 2 | std::uint64_t(63) << 14 | std::uint64_t(127) << 34;
    const int u0 = (x0 + 8) & 15;
    const int sprites = sprite != 0 ? w / sprite : std::max(w / 16, 1);
    const int width = sprite != 0 ? sprite : 8;
    const int step = sprite != 0 ? sprite : 16;
    g.tag(3, gs_manual::packed, {0xE})
        .ad(kTEX0, gs_manual::tex0(0x2000, 1, 2, 6, 7, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, region)
        .ad(kTEX1, 0);
    g.tag(static_cast<std::uint32_t>(1 + 4 * sprites), gs_manual::packed, {0xE})
        .ad(kPRIM, kSprite | kTme | kFst);
    for (int k = 0; k < sprites; ++k) {
        const int u = u0 + step * k, x = x0 + step * k;
        g.ad(kUV, std::uint64_t(u * 16))
            .ad(kXYZ2, xyz(x, 0))
            .ad(kUV, std::uint64_t((u + width) * 16) | std::uint64_t(128 * 16) << 16)
            .ad(kXYZ2, xyz(x + width, 128));
    }
}

// The low bits of a 32-bit frame written from 16-bit memory by a dithered
// sprite `w` pixels wide just past the frame's 640 pixels: those pixels lie
// in the frame's next page row.
void specialShufflePastTheWidth(GifWriter& g, int w) {
    Scene frame;
    frame.scissor = gs_manual::scissor(0, 2047, 0, 447);
    environment(g, frame);
    vertices(g, kSprite | kAbe, {xyz(0, 0), xyz(64, 64)});
    Scene s;
    s.frame = gs_manual::frame(0, 10, 2, 0x3FFF);
    s.scissor = frame.scissor;
    environment(g, s);
    g.tag(1, gs_manual::packed, {0xE}).ad(kDTHE, 1);
    fstSprite(g, gs_manual::tex0(0x2000, 1, 2, 6, 6, 0, 0, 0, 0, 0, 1, 1), 1 | 1u << 2, 8, 8 + w,
              64, 640, 0, 640 + w, 64);
}

const ShuffleSizeRow kShuffleSizeRows[] = {
    // 128 16-bit rows are the 64 rows of the 32-bit buffer.
    {"ARequestTallerThanTheSourceIsHalvedDown",
     [](GifWriter& g) { shuffleIntoABuffer(g, 2, 64, 0, 64); },
     false,
     {128, 64},
     {0, 0, 128, 64}},
    // Down the last page column of a 256 x 32 buffer: the 64 rows of its
    // eight pages there.
    {"ARequestWiderThanTheSourceKeepsTheRowsItWasGiven",
     [](GifWriter& g) { shuffleIntoABuffer(g, 4, 32, 192, 64); },
     false,
     {256, 64},
     {0, 0, 256, 64}},
    // The frame's next page row is the target's rows 32 to 64, however wide
    // the sprite.
    {"ASpecialShufflePastTheTargetsWidthStaysInsideIt",
     [](GifWriter& g) { specialShufflePastTheWidth(g, 8); },
     true,
     {640, 64},
     {0, 0, 640, 64}},
    {"ASpecialShuffleAPageWidePastTheTargetsWidthStaysInsideIt",
     [](GifWriter& g) { specialShufflePastTheWidth(g, 64); },
     true,
     {640, 64},
     {0, 0, 640, 64}},
};

class HwDrawShuffleSize : public HwDraw, public ::testing::WithParamInterface<ShuffleSizeRow> {};

// A page column read eight texels on, by one sprite or by 8-pixel sprites
// side by side: each 16-bit pixel takes the texel eight on, so the
// blue-alpha half of each 32-bit pixel takes the red-green half of the next
// 32-bit column's, which the halved primitive does not give; it is drawn in
// local memory. 8-pixel sprites every 16 pixels, in the red-green columns
// alone, all read their own column pairs and stay on the device.
TEST_F(HwDraw, AShuffleReadingEightTexelsOnAcrossColumnPairsIsDrawnInLocalMemory) {
    for (const auto& [fbw, rows, x0] : {std::tuple{2u, 64, 0}, std::tuple{4u, 32, 192}}) {
        for (const auto& [sprite, local] :
             {std::pair{64, true}, std::pair{8, true}, std::pair{0, false}}) {
            SCOPED_TRACE(testing::Message() << fbw << " sprites " << sprite);
            GifWriter g;
            shuffleIntoABuffer(g, fbw, rows, x0, 64, sprite);
            send(g);
            flush();
            EXPECT_EQ(static_cast<int>(r->lastDraw.end),
                      static_cast<int>(local ? End::LocalMemory : End::Drawn));
        }
    }
}

TEST_P(HwDrawShuffleSize, TheTargetTakesTheShufflesOwnPixels) {
    const ShuffleSizeRow& row = GetParam();
    GifWriter g;
    row.stream(g);
    send(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_NE(r->lastDraw.shuffleKind, 0u);
    ASSERT_EQ(r->shuffleSpecial, row.special);
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Base(), 0u);
    EXPECT_EQ(t->nativeSize, row.size);
    EXPECT_EQ(t->drawnRect, row.drawnRect);
}

// What the target holds after the draw is no more than what the shuffle
// wrote of it and what it held before: the 16-bit rectangle reaches twice as
// far down or across as the 32-bit pixels it wrote.
TEST_P(HwDrawShuffleSize, TheValidAreaIsTheShufflesOwnPixels) {
    const ShuffleSizeRow& row = GetParam();
    GifWriter g;
    row.stream(g);
    send(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_NE(r->lastDraw.shuffleKind, 0u);
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->nativeSize, row.size);
    // Each stream's shuffle writes over the buffer drawn before it, so the
    // two areas are the ones its drawn area joins.
    EXPECT_EQ(t->validRect, row.drawnRect);
    EXPECT_LE(t->validRect.right, row.size.x) << "valid pixels past the target's texture";
    EXPECT_LE(t->validRect.bottom, row.size.y) << "valid pixels past the target's texture";
}

INSTANTIATE_TEST_SUITE_P(Streams, HwDrawShuffleSize, ::testing::ValuesIn(kShuffleSizeRows),
                         [](const ::testing::TestParamInfo<ShuffleSizeRow>& info) {
                             return std::string(info.param.name);
                         });

// 16-bit texels of memory written into the 16-bit view of a 32-bit frame
// (drawn 64 x 64 before): each 16-bit pixel takes its own texel, and a
// column of them lies across the 32-bit rows of its page (a 16-pixel column
// pair is a row of 8 x 8 blocks there), one past the frame's width in the
// page row below. The draw is made in local memory, and the frame's target
// learns of it as of a transfer: the 32-bit page the column lies in is
// loaded from memory again, and the target no longer writes back what it
// drew there.
// With `depth`, both draws test and write the depth buffer at 0x1C0: the
// shuffle's depth is written in local memory too, and the depth target
// learns of it likewise.
struct LocalShuffleRow {
    const char* name;
    int x0; // the sprite's 16-bit pixels: 8 wide from x0, 64 down
    std::uint32_t fbmsk;
    GSVector4i page;  // the 32-bit page of the target they lie in
    GSVector4i drawn; // the target's drawn pixels after the draw
    bool depth = false;
    GSVector4i depthPage{}; // the depth target's pixels loaded again
};

class HwDrawLocalShuffle : public HwDraw, public ::testing::WithParamInterface<LocalShuffleRow> {};

TEST_P(HwDrawLocalShuffle, TheSixteenBitColumnIsWrittenInLocalMemory) {
    const LocalShuffleRow& row = GetParam();
    Scene frame;
    frame.scissor = gs_manual::scissor(0, 2047, 0, 447);
    if (row.depth) {
        frame.zbuf = zbuf(0x1C0, 0, false);
        frame.test = test(false, 1, 0, 0, false, true, 2);
    }
    GifWriter g;
    environment(g, frame);
    vertices(g, kSprite | kAbe, {xyz(0, 0), xyz(64, 64)});
    send(g);
    flush();
    const GSTextureCache::Target* t = r->lastDraw.colour;
    const GSTextureCache::Target* depth = r->lastDraw.depth;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(depth != nullptr, row.depth);
    ASSERT_EQ(t->Base(), 0u);
    ASSERT_EQ(t->drawnRect, (GSVector4i{0, 0, 64, 64}));
    ASSERT_TRUE(t->dirtyAreas.areas.empty());
    const GSVector2i size = t->nativeSize;
    GifWriter h;
    Scene s;
    s.frame = gs_manual::frame(0, 10, 2, row.fbmsk);
    s.scissor = frame.scissor;
    s.zbuf = frame.zbuf;
    s.test = frame.test;
    environment(h, s);
    fstSprite(h, gs_manual::tex0(0x2000, 1, 2, 6, 6, 0, 0, 0, 0, 0, 1, 1), 1 | 1u << 2, 8, 16, 64,
              row.x0, 0, row.x0 + 8, 64);
    send(h);
    flush();
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::LocalMemory));
    EXPECT_EQ(device->draws.size(), 1u);
    ASSERT_EQ(targets(0), 1u);
    EXPECT_EQ(t->nativeSize, size);
    EXPECT_EQ(t->dirtyAreas.TotalRect(t->regTex0, t->nativeSize), row.page);
    EXPECT_EQ(t->drawnRect, row.drawn);
    if (depth != nullptr) {
        ASSERT_EQ(targets(1), 1u);
        EXPECT_EQ(depth->dirtyAreas.TotalRect(depth->regTex0, depth->nativeSize), row.depthPage);
    }
}

const LocalShuffleRow kLocalShuffleRows[] = {
    // The low bits, as the special shuffle writes them.
    {"ALowMaskInTheFramesFirstColumn", 0, 0x3FFF, {0, 0, 64, 32}, {0, 32, 64, 64}},
    {"ALowMaskPastTheFramesWidth", 640, 0x3FFF, {0, 32, 64, 64}, {0, 0, 64, 32}},
    // Other bits, which no shuffle writes: a plain 16-bit draw.
    {"AnotherMaskInTheFramesFirstColumn", 0, 0x3FF0, {0, 0, 64, 32}, {0, 32, 64, 64}},
    // Tested against depth and writing it: the depth buffer's pixels are
    // the 16-bit ones themselves.
    {"ALowMaskThatTestsAndWritesDepth",
     0,
     0x3FFF,
     {0, 0, 64, 32},
     {0, 32, 64, 64},
     true,
     {0, 0, 8, 64}},
};

INSTANTIATE_TEST_SUITE_P(Streams, HwDrawLocalShuffle, ::testing::ValuesIn(kLocalShuffleRows),
                         [](const ::testing::TestParamInfo<LocalShuffleRow>& info) {
                             return std::string(info.param.name);
                         });

// A constant-colour clear from the top of a drawn 640 x 448 frame over its
// full width that stops short of the bottom: the rows below keep what they
// hold, so the clear is drawn, not done by clearing the whole target.
struct PartClearRow {
    const char* name;
    int bottom;
};

class HwDrawPartClear : public HwDraw, public ::testing::WithParamInterface<PartClearRow> {};

TEST_P(HwDrawPartClear, TheRowsBelowTheClearStayValid) {
    GifWriter g;
    environment(g, kPlain);
    vertices(g, kSprite | kAbe, {xyz(0, 0), xyz(640, 448)});
    send(g);
    flush();
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->validRect, (GSVector4i{0, 0, 640, 448}));
    GifWriter h;
    vertices(h, kSprite, {xyz(0, 0), xyz(640, GetParam().bottom)}, 0x80402010u);
    send(h);
    flush();
    ASSERT_NE(r->lastDraw.clearKind, 0);
    EXPECT_EQ(r->lastDraw.colour, t);
    EXPECT_EQ(t->validRect, (GSVector4i{0, 0, 640, 448}));
    EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
}

const PartClearRow kPartClearRows[] = {
    // Its last page row reaches within a page of the bottom, but ends inside
    // it.
    {"EndingInsideAPageRow", 430},
    // Page-aligned, but far above the bottom.
    {"OfTheTopPageRows", 96},
};

INSTANTIATE_TEST_SUITE_P(Clears, HwDrawPartClear, ::testing::ValuesIn(kPartClearRows),
                         [](const ::testing::TestParamInfo<PartClearRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace {

// A destination-alpha test with DATM reads the frame's alpha through the
// depth attachment's stencil, so both attachments take one size; a draw
// reaching past both targets makes that size its own, or its rows past
// them would be drawn nowhere.
TEST_F(HwDraw, ADestinationAlphaDrawPastBothTargetsGrowsThemTogether) {
    Scene drawn;
    drawn.zbuf = zbuf(0x1C0, 0, false);
    drawn.alpha = 0x44; // (Cs - Cd) * As + Cd
    drawn.test = test(false, 1, 0, 0, false, true, 2);
    GifWriter g;
    environment(g, drawn);
    vertices(g, kSprite | kAbe, {xyz(0, 0, 5), xyz(640, 448, 9)});
    send(g);
    flush();
    ASSERT_NE(r->lastDraw.colour, nullptr);
    ASSERT_NE(r->lastDraw.depth, nullptr);
    ASSERT_EQ(r->lastDraw.colour->nativeSize, (GSVector2i{640, 448}));
    ASSERT_EQ(r->lastDraw.depth->nativeSize, (GSVector2i{640, 448}));
    Scene date = drawn;
    date.scissor = gs_manual::scissor(0, 639, 0, 511);
    date.test = test(false, 1, 0, 0, true, true, 1) | std::uint64_t(1) << 15; // DATM 1
    GifWriter h;
    environment(h, date);
    vertices(h, kSprite | kAbe, {xyz(0, 400), xyz(640, 512)});
    send(h);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_FALSE(device->draws.empty());
    const GSHardwareDrawSetup& s = device->draws.back().setup;
    ASSERT_NE(s.color_target, nullptr);
    ASSERT_NE(s.depth_target, nullptr);
    EXPECT_EQ(s.color_target->GetWidth(), 640);
    EXPECT_EQ(s.color_target->GetHeight(), 512);
    EXPECT_EQ(s.depth_target->GetWidth(), 640);
    EXPECT_EQ(s.depth_target->GetHeight(), 512);
    EXPECT_EQ(s.scissor_rect.bottom, 512);
}

} // namespace

namespace {

// A host read (BITBLTBUF, TRXPOS, TRXREG, TRXDIR 1) of a buffer whose width
// is not the target's: the same blocks lie elsewhere in the read's pixels
// than in the target's, page by page. Each row draws two flat sprites into a
// colour or depth target at block 0, reads it back and compares the words
// the read covers with the CPU GS's.
struct WideReadRow {
    const char* name;
    bool depth;        // the sprites are drawn into a PSMZ32 depth buffer at 0
    std::uint32_t fbw; // the draw's buffer width
    int lines;         // lines drawn, from 0
    std::uint32_t sbw; // the read's width and format
    std::uint32_t spsm;
    GSVector4i read; // the read's rectangle, in its own layout
};

const WideReadRow kWideReadRows[] = {
    // Ten whole page rows over a one-page target: "Uneven pages" for the
    // translation.
    {"TenPagesWideOverAOnePageFrame", false, 1, 32, 10, PSMCT32, {0, 0, 640, 448}},
    {"TenPagesWideOverATwoPageFrameSecondPageOnly", false, 1, 64, 10, PSMCT32, {64, 0, 128, 32}},
    {"OnePageWideBelowTheFirstRowOfATwoPageFrame", false, 2, 32, 1, PSMCT32, {0, 32, 64, 64}},
    {"OnePageWideOverPagesOneAndTwoOfATenPageFrame", false, 10, 64, 1, PSMCT32, {0, 32, 64, 96}},
    // Pages 3 to 5 of a four-page frame: the run passes the end of its row.
    {"ThreePagesWidePastTheRowEndOfAFourPageFrame", false, 4, 64, 3, PSMCT32, {0, 32, 192, 64}},
    {"AsWideAsTheFrame", false, 10, 64, 10, PSMCT32, {0, 0, 640, 64}},
    {"DepthTenPagesWideOverAOnePageBuffer", true, 1, 32, 10, PSMZ32, {0, 0, 640, 448}},
    {"DepthOnePageWideBelowTheFirstRowOfATwoPageBuffer", true, 2, 32, 1, PSMZ32, {0, 32, 64, 64}},
    {"DepthThreePagesWidePastTheRowEndOfAFourPageBuffer", true, 4, 64, 3, PSMZ32, {0, 32, 192, 64}},
};

void PrintTo(const WideReadRow& row, std::ostream* os) {
    *os << row.name;
}

class HwDrawWideRead : public HwDrawReadAsMemory,
                       public ::testing::WithParamInterface<WideReadRow> {
protected:
    // What the GPU would hold: the CPU GS's words of t, alpha rescaled where
    // t keeps it so (the draw's shader writes it that way).
    void drawAsTheGpu(const GSTextureCache::Target* t) {
        auto* tex = static_cast<vxtest::FakeGSTexture*>(t->deviceTexture);
        tex->MaterializeClear();
        const GSAddressTable at = GSPsmTable[t->Psm()].Bind(t->Base(), t->Width(), t->Psm());
        const GSVector4i& rc = t->drawnRect;
        for (int y = rc.top; y < rc.bottom; ++y) {
            for (int x = rc.left; x < rc.right; ++x) {
                std::uint32_t c = 0;
                std::memcpy(&c, vram.data() + 4 * std::size_t{at.PixelAddress(x, y)}, 4);
                if (t->alphaRescaled) {
                    c = (c & 0x00FFFFFFu) | std::min(255u, ((c >> 24) * 255 + 64) / 128) << 24;
                }
                std::memcpy(tex->Level(0).data() +
                                static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                                static_cast<std::size_t>(x) * 4,
                            &c, 4);
            }
        }
    }
    // Words the read covers, in its own layout, that differ from the CPU GS's.
    int readWordsUnlikeCpuGs(const WideReadRow& row) const {
        const GSAddressTable at = GSPsmTable[row.spsm].Bind(0, row.sbw, row.spsm);
        int n = 0;
        for (int y = row.read.top; y < row.read.bottom; ++y) {
            for (int x = row.read.left; x < row.read.right; ++x) {
                const std::size_t a = 4 * std::size_t{at.PixelAddress(x, y)};
                n += std::memcmp(r->LocalMemory().data() + a, vram.data() + a, 4) != 0 ? 1 : 0;
            }
        }
        return n;
    }
};

TEST_P(HwDrawWideRead, TheReadFindsTheDrawnWordsWhereTheCpuGsHasThem) {
    const WideReadRow& row = GetParam();
    const int w = 64 * static_cast<int>(row.fbw);
    Scene s;
    if (row.depth) {
        s.frame = gs_manual::frame(0x100, row.fbw, PSMCT32, 0xFFFFFFFFu);
        s.zbuf = zbuf(0, PSMZ32 & 0xF, false);
        s.test = test(false, 1, 0, 0, false, true, 1);
    } else {
        s.frame = gs_manual::frame(0, row.fbw, PSMCT32);
    }
    s.scissor = gs_manual::scissor(0, w - 1, 0, row.lines - 1);
    GifWriter g;
    environment(g, s);
    vertices(g, kSprite, {xyz(0, 0, 0x1234567u), xyz(w, row.lines, 0x1234567u)}, 0x50A05A1Eu);
    vertices(g, kSprite, {xyz(8, 2, 0x89ABCDEu), xyz(w - 8, row.lines - 2, 0x89ABCDEu)},
             0x802828DCu);
    sendBoth(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    const GSTextureCache::Target* t = row.depth ? r->lastDraw.depth : r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Base(), 0u);
    ASSERT_EQ(t->Width(), row.fbw);
    ASSERT_EQ(t->drawnRect, (GSVector4i{0, 0, w, row.lines}));
    drawAsTheGpu(t);
    ASSERT_GT(readWordsUnlikeCpuGs(row), 0) << "the read must cover drawn words";

    GifWriter h;
    h.tag(4, gs_manual::packed, {0xE}, true)
        .ad(0x50, gs_manual::bitbltbuf(0, row.sbw, row.spsm, 0, 0, 0))
        .ad(0x51, gs_manual::trxpos(row.read.left, row.read.top, 0, 0))
        .ad(0x52, gs_manual::trxreg(row.read.width(), row.read.height()))
        .ad(0x53, 1);
    send(h);
    EXPECT_EQ(readWordsUnlikeCpuGs(row), 0);
}

INSTANTIATE_TEST_SUITE_P(Reads, HwDrawWideRead, ::testing::ValuesIn(kWideReadRows),
                         [](const ::testing::TestParamInfo<WideReadRow>& info) {
                             return std::string(info.param.name);
                         });

// ---- Local-to-local moves into a buffer another target holds ----

// Two drawn 640 x 448 PSMCT32 frames, `a` at block 0 and `b` right after it
// at block 0x1180, then a 64 x 32 move of a's first page (two colours) to a
// block of b; the host reads the moved rectangle back through b and through
// the move's own base, and both must find what the CPU GS moved there.
struct MoveIntoRow {
    const char* name;
    std::uint32_t dbp; // the move's destination base
    GSVector4i inB;    // where that rectangle lies in b
};
void PrintTo(const MoveIntoRow& row, std::ostream* os) {
    *os << row.name;
}

class HwDrawMoveIntoTarget : public HwDrawReadAsMemory {
protected:
    static constexpr std::uint32_t kA = 0x80102030u, kLeft = 0x80C01040u, kRight = 0x8020E060u,
                                   kB = 0x80406080u, kBBase = 0x1180;

    void drawFrames() {
        GifWriter g;
        Scene a;
        a.frame = gs_manual::frame(aBase / 32, 10, 0);
        a.zbuf = ::zbuf(zbp, 0, true);
        environment(g, a);
        vertices(g, kSprite, {xyz(0, 0), xyz(640, 448)}, kA);
        sendBoth(g);
        flush();
        const GSTextureCache::Target* ta = r->lastDraw.colour;
        ASSERT_NE(ta, nullptr);
        GifWriter h;
        vertices(h, kSprite, {xyz(0, 0), xyz(32, 32)}, left);
        vertices(h, kSprite, {xyz(32, 0), xyz(64, 32)}, right);
        sendBoth(h);
        flush();
        ASSERT_EQ(r->lastDraw.colour, ta);
        paint(ta, {0, 0, 640, 448}, kA);
        paint(ta, {0, 0, 32, 32}, left);
        paint(ta, {32, 0, 64, 32}, right);
        GifWriter k;
        Scene b;
        b.frame = gs_manual::frame(bBase / 32, 10, 0);
        b.zbuf = a.zbuf;
        environment(k, b);
        vertices(k, kSprite, {xyz(0, 0), xyz(640, 448)}, kB);
        sendBoth(k);
        flush();
        ASSERT_NE(r->lastDraw.colour, nullptr);
        ASSERT_EQ(r->lastDraw.colour->Base(), bBase);
        paint(r->lastDraw.colour, {0, 0, 640, 448}, kB);
    }
    // Where the two frames and the unwritten depth buffer lie, and the
    // colours of a's first page.
    std::uint32_t aBase = 0, bBase = kBBase, zbp = 0x1C0, left = kLeft, right = kRight;
    void transfer(std::uint64_t bitbltbuf, const GSVector4i& rc, std::uint32_t dir) {
        GifWriter g;
        g.tag(4, gs_manual::packed, {0xE}, true)
            .ad(0x50, bitbltbuf)
            .ad(0x51, gs_manual::trxpos(static_cast<std::uint32_t>(rc.left),
                                        static_cast<std::uint32_t>(rc.top), 0, 0))
            .ad(0x52, gs_manual::trxreg(static_cast<std::uint32_t>(rc.width()),
                                        static_cast<std::uint32_t>(rc.height())))
            .ad(0x53, dir);
        if (dir == 2) {
            sendBoth(g);
        } else {
            send(g);
        }
    }
    // The move, which must be taken on the GPU into a target there is: no
    // target of its own at its base.
    void moveFirstPageTo(std::uint32_t dbp, std::uint32_t psm = PSMCT32) {
        transfer(gs_manual::bitbltbuf(aBase, 10, psm, dbp, 10, psm), {0, 0, 64, 32}, 2);
        ASSERT_FALSE(r->transfers.empty());
        EXPECT_EQ(r->transfers.back().flag, 1u) << "the move was done in local memory";
        EXPECT_EQ(targets(0), 2u) << "the move made a target of its own";
    }
    // The frames drawn and a's first page moved to dbp; false when a step
    // failed.
    bool drawAndMove(std::uint32_t dbp, std::uint32_t psm = PSMCT32) {
        drawFrames();
        if (!HasFatalFailure()) {
            moveFirstPageTo(dbp, psm);
        }
        return !HasFatalFailure();
    }
    void hostRead(std::uint32_t bp, const GSVector4i& rc) {
        transfer(gs_manual::bitbltbuf(bp, 10, PSMCT32, 0, 0, 0), rc, 1);
    }
};

class HwDrawMoveIntoB : public HwDrawMoveIntoTarget,
                        public ::testing::WithParamInterface<MoveIntoRow> {};

TEST_P(HwDrawMoveIntoB, AHostReadThroughTheBufferFindsTheMovedPixels) {
    const MoveIntoRow& row = GetParam();
    if (!drawAndMove(row.dbp)) {
        return;
    }
    hostRead(kBBase, row.inB);
    EXPECT_EQ(differencesIn(kBBase, 10, row.inB), 0) << "b's rectangle holds what it held before";
    hostRead(row.dbp, {0, 0, 64, 32});
    EXPECT_EQ(differencesIn(row.dbp, 10, {0, 0, 64, 32}), 0);
}

TEST_P(HwDrawMoveIntoB, AHostReadAtTheMovesBaseFindsTheMovedPixels) {
    const MoveIntoRow& row = GetParam();
    if (!drawAndMove(row.dbp)) {
        return;
    }
    hostRead(row.dbp, {0, 0, 64, 32});
    EXPECT_EQ(differencesIn(row.dbp, 10, {0, 0, 64, 32}), 0);
    EXPECT_EQ(differencesIn(kBBase, 10, row.inB), 0);
}

TEST_P(HwDrawMoveIntoB, WritingEveryTargetBackLeavesTheMovedPixels) {
    const MoveIntoRow& row = GetParam();
    if (!drawAndMove(row.dbp)) {
        return;
    }
    g_texture_cache->DownloadAllTargets();
    EXPECT_EQ(differencesIn(kBBase, 10, {0, 0, 640, 448}), 0);
    EXPECT_EQ(differencesIn(0, 10, {0, 0, 640, 448}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HwDrawMoveIntoB,
    ::testing::Values(MoveIntoRow{"ThirdPageRow", 0x1400, {0, 64, 64, 96}},
                      MoveIntoRow{"SecondPageOfTheRow", 0x11A0, {64, 0, 128, 32}},
                      MoveIntoRow{"TheBuffersBase", 0x1180, {0, 0, 64, 32}}),
    [](const ::testing::TestParamInfo<MoveIntoRow>& i) { return std::string(i.param.name); });

// The size the move asks of the target is b's: a buffer at the move's base
// is never seen, so no size is remembered for it.
TEST_F(HwDrawMoveIntoTarget, AMoveIntoTheBufferRemembersNoSizeAtItsOwnBase) {
    if (!drawAndMove(0x1400)) {
        return;
    }
    EXPECT_EQ(g_texture_cache->LookupTargetSize(0x1400, 10, PSMCT32, 1, 1, false),
              (GSVector2i{1, 1}));
    EXPECT_EQ(g_texture_cache->LookupTargetSize(kBBase, 10, PSMCT32, 1, 1, false),
              (GSVector2i{640, 448}));
}

// a's first two pages moved page by page into b's third page row: the
// second move is no continuation of the first into a target at its base.
TEST_F(HwDrawMoveIntoTarget, PageByPageMovesIntoTheBufferEachLandWhereTheyShould) {
    if (!drawAndMove(0x1400)) {
        return;
    }
    transfer(gs_manual::bitbltbuf(0x20, 10, PSMCT32, 0x1420, 10, PSMCT32), {0, 0, 64, 32}, 2);
    hostRead(kBBase, {0, 64, 128, 96});
    EXPECT_EQ(differencesIn(kBBase, 10, {0, 64, 128, 96}), 0);
    g_texture_cache->DownloadAllTargets();
    EXPECT_EQ(differencesIn(kBBase, 10, {0, 0, 640, 448}), 0);
}

// A move inside a whose rectangles overlap, its destination given at a's
// second page: one copy within one texture would read what it writes, so
// it goes through a temporary.
TEST_F(HwDrawMoveIntoTarget, AnOverlappingMoveInsideItsSourceTargetGoesThroughATemporary) {
    drawFrames();
    if (HasFatalFailure()) {
        return;
    }
    device->calls.clear();
    GifWriter g;
    g.tag(4, gs_manual::packed, {0xE}, true)
        .ad(0x50, gs_manual::bitbltbuf(0, 10, PSMCT32, 0x20, 10, PSMCT32))
        .ad(0x51, gs_manual::trxpos(64, 0, 32, 0))
        .ad(0x52, gs_manual::trxreg(64, 32))
        .ad(0x53, 2);
    send(g);
    ASSERT_FALSE(r->transfers.empty());
    EXPECT_EQ(r->transfers.back().flag, 1u) << "the move was done in local memory";
    EXPECT_EQ(targets(0), 2u) << "the move made a target of its own";
    std::vector<std::string> copies;
    for (const std::string& c : device->calls) {
        if (c.rfind("CopyRectangle", 0) == 0) {
            copies.push_back(c);
        }
    }
    EXPECT_EQ(copies, (std::vector<std::string>{"CopyRectangle 64,0,128,32 -> 0,0",
                                                "CopyRectangle 0,0,64,32 -> 96,0"}));
}

// The move's destination in b, a PSMT8H move (the alpha bytes of a's first
// page over b's), or b placed at the end of memory so that its later pages
// are the first blocks of memory; a then lies after b's wrapped part.
struct HeldMoveRow {
    const char* name;
    std::uint32_t psm;
    std::uint32_t bBase;
    std::uint32_t dbp;
    GSVector4i inB;
};
void PrintTo(const HeldMoveRow& row, std::ostream* os) {
    *os << row.name;
}

class HwDrawMoveIntoHolder : public HwDrawMoveIntoTarget,
                             public ::testing::WithParamInterface<HeldMoveRow> {
protected:
    bool drawAndMoveRow() {
        const HeldMoveRow& row = GetParam();
        bBase = row.bBase;
        if (bBase != kBBase) {
            aBase = 0x1000;
            zbp = 0x120;
        }
        // Alphas unlike b's, so that an alpha-only move changes b's words.
        left = 0x30C01040u;
        right = 0x6020E060u;
        return drawAndMove(row.dbp, row.psm);
    }
};

TEST_P(HwDrawMoveIntoHolder, AHostReadThroughTheHolderFindsTheMovedPixels) {
    const HeldMoveRow& row = GetParam();
    if (!drawAndMoveRow()) {
        return;
    }
    hostRead(bBase, row.inB);
    EXPECT_EQ(differencesIn(bBase, 10, row.inB), 0);
    hostRead(row.dbp, {0, 0, 64, 32});
    EXPECT_EQ(differencesIn(row.dbp, 10, {0, 0, 64, 32}), 0);
}

TEST_P(HwDrawMoveIntoHolder, WritingEveryTargetBackLeavesTheMovedPixels) {
    if (!drawAndMoveRow()) {
        return;
    }
    g_texture_cache->DownloadAllTargets();
    EXPECT_EQ(differencesIn(bBase, 10, {0, 0, 640, 448}), 0);
    EXPECT_EQ(differencesIn(aBase, 10, {0, 0, 640, 448}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HwDrawMoveIntoHolder,
    ::testing::Values(
        HeldMoveRow{"AlphaIntoTheThirdPageRow", PSMT8H, 0x1180, 0x1400, {0, 64, 64, 96}},
        HeldMoveRow{"AlphaIntoTheSecondPageOfTheRow", PSMT8H, 0x1180, 0x11A0, {64, 0, 128, 32}},
        // b from 0x3E00: its sixteenth page is block 0, its eighteenth 0x20.
        HeldMoveRow{"PastTheEndOfMemory", PSMCT32, 0x3E00, 0x20, {448, 32, 512, 64}},
        HeldMoveRow{"AtTheStartOfMemory", PSMCT32, 0x3E00, 0, {384, 32, 448, 64}},
        HeldMoveRow{"BeforeTheEndOfMemory", PSMCT32, 0x3E00, 0x3FE0, {320, 32, 384, 64}},
        HeldMoveRow{"AlphaPastTheEndOfMemory", PSMT8H, 0x3E00, 0x20, {448, 32, 512, 64}}),
    [](const ::testing::TestParamInfo<HeldMoveRow>& i) { return std::string(i.param.name); });

// A page of a moved to its own third page, a block inside the target that
// is also the move's source.
TEST_F(HwDrawMoveIntoTarget, AMoveToABlockInsideItsOwnSourceTargetLandsInIt) {
    if (!drawAndMove(0x40)) {
        return;
    }
    hostRead(0, {0, 0, 640, 448});
    EXPECT_EQ(differencesIn(0, 10, {0, 0, 640, 448}), 0);
}

// Pages 1 and 2 of a one-page-wide view of a frame ten pages wide (its
// second and third pages, side by side in its first row) moved page by page
// into a one-page-wide buffer, after the host wrote the third one: the move
// copies between the two targets, and the pages it copies must first take
// what the host wrote, or the destination shows the frame's old pixels.
// With alpha 0x80 the destination keeps its alpha rescaled while the
// frame's went back to native for the host's read; with 0xFF neither is.
class HwDrawPageMoveOfANarrowView : public HwDrawMoveIntoTarget,
                                    public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(HwDrawPageMoveOfANarrowView, ThePagesCarryWhatTheHostWroteIntoThem) {
    const std::uint32_t alpha = GetParam() << 24;
    const std::uint32_t kA = (HwDrawMoveIntoTarget::kA & 0x00FFFFFFu) | alpha;
    const std::uint32_t kB = (HwDrawMoveIntoTarget::kB & 0x00FFFFFFu) | alpha;
    GifWriter g;
    Scene s;
    s.scissor = gs_manual::scissor(0, 639, 0, 63);
    environment(g, s);
    vertices(g, kSprite, {xyz(0, 0), xyz(640, 64)}, kA);
    sendBoth(g);
    flush();
    const GSTextureCache::Target* from = r->lastDraw.colour;
    ASSERT_NE(from, nullptr);
    paint(from, {0, 0, 640, 64}, kA);
    GifWriter h;
    Scene d;
    d.frame = gs_manual::frame(0x100, 1, 0);
    d.scissor = gs_manual::scissor(0, 63, 0, 127);
    environment(h, d);
    vertices(h, kSprite, {xyz(0, 0), xyz(64, 128)}, kB);
    sendBoth(h);
    flush();
    const GSTextureCache::Target* to = r->lastDraw.colour;
    ASSERT_NE(to, nullptr);
    ASSERT_EQ(to->Base(), 0x2000u);
    paint(to, {0, 0, 64, 128}, kB);
    // The frame's pixels go to memory, so that nothing drawn is left to
    // write back; then the host writes its third page.
    transfer(gs_manual::bitbltbuf(0, 10, PSMCT32, 0, 0, 0), {0, 0, 640, 64}, 1);
    GifWriter k;
    k.raw(gs_manual::uploadPacket(0, 10, PSMCT32, 128, 0, 64, 32, texels32(64, 32, 11)));
    sendBoth(k);

    GifWriter m;
    m.tag(4, gs_manual::packed, {0xE}, true)
        .ad(0x50, gs_manual::bitbltbuf(0, 1, PSMCT32, 0x2000, 1, PSMCT32))
        .ad(0x51, gs_manual::trxpos(0, 32, 0, 32))
        .ad(0x52, gs_manual::trxreg(64, 64))
        .ad(0x53, 2);
    sendBoth(m);
    ASSERT_FALSE(r->transfers.empty());
    EXPECT_EQ(r->transfers.back().flag, 1u) << "the move was done in local memory";
    transfer(gs_manual::bitbltbuf(0x2000, 1, PSMCT32, 0, 0, 0), {0, 0, 64, 128}, 1);
    EXPECT_EQ(differencesIn(0x2000, 1, {0, 0, 64, 128}), 0);
}

INSTANTIATE_TEST_SUITE_P(Alphas, HwDrawPageMoveOfANarrowView, ::testing::Values(0x80u, 0xFFu));

} // namespace
namespace {

// A texture shuffle into a 32-bit buffer, then the host's look at that
// buffer: the target holds the shuffled 32-bit pixels and must stay laid out
// as 32-bit memory, or reads and writes of the buffer miss them.
class HwDrawShuffleCoherence : public HwDrawReadAsMemory {
protected:
    // A page of columns of the 32-bit buffer at page 0x100 into the 128 x 64
    // buffer at 0 through 16-bit pixels (as `ARequestTallerThanTheSourceIsHalvedDown`).
    const GSTextureCache::Target* shuffle() {
        GifWriter g;
        shuffleIntoABuffer(g, 2, 64, 0, 64);
        sendBoth(g);
        flush();
        EXPECT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
        EXPECT_NE(r->lastDraw.shuffleKind, 0u);
        return r->lastDraw.colour;
    }
    // What the GPU's shuffle would leave in t: the CPU GS's 32-bit words,
    // pixel (x, y) of the buffer at (x, y) of the texture.
    void drawAsTheGpu(const GSTextureCache::Target* t, const GSVector4i& rc) {
        auto* tex = static_cast<vxtest::FakeGSTexture*>(t->deviceTexture);
        tex->MaterializeClear();
        const GSAddressTable at = GSPsmTable[PSMCT32].Bind(t->Base(), t->Width(), PSMCT32);
        for (int y = rc.top; y < rc.bottom; ++y) {
            for (int x = rc.left; x < rc.right; ++x) {
                std::memcpy(tex->Level(0).data() +
                                static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                                static_cast<std::size_t>(x) * 4,
                            vram.data() + 4 * std::size_t{at.PixelAddress(x, y)}, 4);
            }
        }
    }
};

TEST_F(HwDrawShuffleCoherence, AHostReadOfTheBufferFindsTheShuffledPixels) {
    const GSTextureCache::Target* t = shuffle();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Base(), 0u);
    const GSVector4i buffer{0, 0, 128, 64};
    drawAsTheGpu(t, buffer);
    ASSERT_GT(differencesIn(0, 2, buffer), 0) << "the shuffle must change the buffer";
    GifWriter h;
    h.tag(4, gs_manual::packed, {0xE}, true)
        .ad(0x50, gs_manual::bitbltbuf(0, 2, PSMCT32, 0, 0, 0))
        .ad(0x51, gs_manual::trxpos(0, 0, 0, 0))
        .ad(0x52, gs_manual::trxreg(128, 64))
        .ad(0x53, 1);
    send(h);
    EXPECT_EQ(differencesIn(0, 2, buffer), 0);
}

TEST_F(HwDrawShuffleCoherence, AWriteIntoTheBuffersLowerRowsReachesTheTarget) {
    const GSTextureCache::Target* t = shuffle();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->dirtyAreas.areas.empty());
    EXPECT_EQ(t->lastBlock, 0x7Fu) << "the buffer's four pages";
    GifWriter h;
    h.raw(gs_manual::uploadPacket(0, 2, PSMCT32, 0, 40, 128, 8, texels32(128, 8, 3)));
    send(h);
    EXPECT_FALSE(t->dirtyAreas.areas.empty()) << "the target keeps rows older than memory";
}

} // namespace

namespace {

// Draws whose depth buffer lies at the frame's own base and is written
// keep drawing into one frame target: it is neither dropped after a draw
// (and loaded again from memory) nor converted into a depth copy before one.
TEST_F(HwDraw, DrawsWithTheDepthBufferAtTheFrameBaseKeepOneFrameTarget) {
    Scene s;
    s.zbuf = zbuf(0, 0, false);
    s.test = test(false, 1, 0, 0, false, true, 1);
    GifWriter g;
    environment(g, s);
    vertices(g, kTriangle, {xyz(0, 0, 1), xyz(640, 0, 2), xyz(0, 448, 3)});
    send(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    const GSTextureCache::Target* const frame = r->lastDraw.colour;
    ASSERT_NE(frame, nullptr);
    const GSTexture* const texture = frame->deviceTexture;
    device->calls.clear();
    for (int i = 0; i < 6; ++i) {
        GifWriter h;
        vertices(h, kTriangle, {xyz(0, 0, 1), xyz(640 - 8 * i, 0, 2), xyz(0, 448, 3)},
                 0x80402010u + static_cast<std::uint32_t>(i));
        send(h);
        flush();
        ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn)) << "draw " << i;
        EXPECT_EQ(r->lastDraw.colour, frame) << "draw " << i;
        EXPECT_TRUE(g_texture_cache->HoldsTarget(frame)) << "draw " << i;
        EXPECT_EQ(targets(0), 1u) << "draw " << i;
        EXPECT_EQ(targets(1), 0u) << "draw " << i << " left a depth copy of the frame";
    }
    EXPECT_EQ(frame->deviceTexture, texture);
    const auto whole = [&](const char* name) {
        return std::count_if(device->calls.begin(), device->calls.end(),
                             [&](const std::string& c) { return c.rfind(name, 0) == 0; });
    };
    EXPECT_EQ(whole("AllocateSurface"), 0);
    EXPECT_EQ(whole("StretchRect"), 0) << "the frame target was loaded or converted again";
    EXPECT_EQ(whole("MultiStretchRects"), 0);
    EXPECT_EQ(whole("ExecuteHardwareDraw"), 6);
}

} // namespace

namespace {

// What a texture shuffle hands the device: its sprites become one primitive
// over whole 32-bit pixels, written through the channels the shuffle moves.
struct ShuffleDeviceRow {
    const char* name;
    std::function<void(GifWriter&)> stream;
    GSVector4i rect; // the primitive's pixels on the device (x, y extents)
    GSVector4i uv;   // its texels (12.4 fixed point extents divided by 16)
    std::uint8_t colormask;
    bool copy = false; // 16-bit words copied between two 32-bit buffers
};

std::vector<ShuffleDeviceRow> shuffleDeviceRows() {
    return {
        // Eight texels aside: the red and green halves of 32-bit pixels take
        // the bytes across; the 16-bit rows are half as many 32-bit rows.
        {"EightTexelsAsideWritesRedAndGreenOfHalfTheRows",
         [](GifWriter& g) {
             thirtyTwoBitBuffer(g, 0x100, 1);
             sixteenBitSprite(g, 8, 0);
         },
         {0, 0, 16, 32},
         {0, 0, 16, 32},
         0x3},
        // A straight 16-bit copy between 32-bit buffers moves every channel.
        {"A16BitCopyBetweenThirtyTwoBitBuffersWritesEveryChannel",
         [](GifWriter& g) {
             thirtyTwoBitBuffer(g, 0, 10);
             thirtyTwoBitBuffer(g, 0x100, 1);
             sixteenBitSprite(g, 0, 0);
         },
         {0, 0, 16, 32},
         {0, 0, 16, 32},
         0xF,
         true},
        // The high byte of every 16-bit pixel kept (green's top bits, blue,
        // alpha): the copy writes the low bytes only, red and blue of the
        // 32-bit view.
        {"A16BitCopyKeepingTheHighBytesWritesRedAndBlue",
         [](GifWriter& g) {
             thirtyTwoBitBuffer(g, 0, 10);
             thirtyTwoBitBuffer(g, 0x100, 1);
             sixteenBitSprite(g, 0, 0xFFFFC000u);
         },
         {0, 0, 16, 32},
         {0, 0, 16, 32},
         0x5,
         true},
        // A whole 16-bit page between two 32-bit buffers: the 64 x 64 words
        // are the 64 x 32 pixels of one 32-bit page, texel for pixel.
        {"A16BitCopyOfAWholePageIsOneThirtyTwoBitPage",
         [](GifWriter& g) {
             thirtyTwoBitBuffer(g, 0, 10);
             thirtyTwoBitBuffer(g, 0x100, 1);
             Scene s;
             s.frame = gs_manual::frame(0, 10, 2);
             environment(g, s);
             fstSprite(g, gs_manual::tex0(0x2000, 1, 2, 6, 6, 0, 0, 0, 0, 0, 1, 1), 1 | 1u << 2, 0,
                       64, 64, 0, 0, 64, 64);
         },
         {0, 0, 64, 32},
         {0, 0, 64, 32},
         0xF,
         true},
    };
}

class HwDrawShuffleDevice : public HwDraw,
                            public ::testing::WithParamInterface<ShuffleDeviceRow> {};

TEST_P(HwDrawShuffleDevice, TheDeviceGetsOnePrimitiveOverThirtyTwoBitPixels) {
    const ShuffleDeviceRow& row = GetParam();
    GifWriter g;
    row.stream(g);
    send(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_NE(r->lastDraw.shuffleKind, 0u);
    ASSERT_FALSE(device->draws.empty());
    const FakeGSDevice::KeptDraw& d = device->draws.back();
    EXPECT_EQ(d.setup.ps.Get(PixelField::SHUFFLE), 1u);
    EXPECT_EQ(d.setup.ps.Get(PixelField::DST_FMT), 0u);
    EXPECT_EQ(d.setup.colormask, row.colormask);
    // One sprite, as the device draws it: a pair of triangles.
    EXPECT_EQ(d.indices.size(), 6u);
    ASSERT_FALSE(d.vertices.empty());
    GSVector4i rect{1 << 30, 1 << 30, -(1 << 30), -(1 << 30)};
    GSVector4i uv = rect;
    for (std::uint16_t i : d.indices) {
        ASSERT_LT(i, d.vertices.size());
        const GSKickVertex& v = d.vertices[i];
        const int x = v.x / 16 - 2048, y = v.y / 16 - 2048, u = v.u / 16, t = v.v / 16;
        rect = {std::min(rect.left, x), std::min(rect.top, y), std::max(rect.right, x),
                std::max(rect.bottom, y)};
        uv = {std::min(uv.left, u), std::min(uv.top, t), std::max(uv.right, u),
              std::max(uv.bottom, t)};
    }
    EXPECT_EQ(rect, row.rect);
    EXPECT_EQ(uv, row.uv);
    if (row.copy) {
        // Read back as 16-bit pixels, the copied 32-bit ones would land as
        // their 16-bit conversions over twice the memory.
        ASSERT_NE(r->lastDraw.colour, nullptr);
        EXPECT_EQ(r->lastDraw.colour->Psm(), PSMCT32) << "the target holds 32-bit pixels";
        // TEXA acts on each 16-bit half's top bit in the shuffle, not on the
        // 32-bit alpha, which a plain 16-bit expansion would replace.
        EXPECT_EQ(d.setup.ps.Get(PixelField::AEM_FMT), 2u);
        EXPECT_EQ(d.setup.ps.Get(PixelField::SHUFFLE), 1u);
        EXPECT_EQ(d.setup.ps.Get(PixelField::READ16_SRC), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, HwDrawShuffleDevice, ::testing::ValuesIn(shuffleDeviceRows()),
                         [](const ::testing::TestParamInfo<ShuffleDeviceRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace {

// A host write into a buffer one page wide, below its first page row, then
// the first draw into a frame ten pages wide at the same base: the new
// target takes what local memory holds under the write as its own, on the
// frame's pages that the write's blocks lie in. Its texture must then show
// local memory's words there, as the CPU GS holds them.
class HwDrawNarrowWriteUnderANewTarget : public HwDrawReadAsMemory {};

TEST_F(HwDrawNarrowWriteUnderANewTarget, TheTargetShowsTheWrittenPagesWhereTheFrameHasThem) {
    // Pages 1 and 2 of the one-page-wide buffer: the frame's second and
    // third pages of its first row.
    GifWriter g;
    g.raw(gs_manual::uploadPacket(0, 1, PSMCT32, 0, 32, 64, 64, texels32(64, 64, 7)));
    Scene s;
    s.scissor = gs_manual::scissor(0, 639, 0, 447);
    environment(g, s);
    vertices(g, kSprite, {xyz(0, 0), xyz(16, 16)}, 0x80102030u);
    sendBoth(g);
    flush();
    const GSTextureCache::Target* t = r->lastDraw.colour;
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Base(), 0u);
    ASSERT_EQ(t->Width(), 10u);
    const_cast<GSTextureCache::Target*>(t)->UploadDirtyAreas(false);

    auto* tex = static_cast<vxtest::FakeGSTexture*>(t->deviceTexture);
    tex->MaterializeClear();
    const GSAddressTable at = GSPsmTable[PSMCT32].Bind(0, 10, PSMCT32);
    int wrong = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 64; x < 192; ++x) {
            std::uint32_t shown = 0;
            std::uint32_t held = 0;
            std::memcpy(&shown,
                        tex->Level(0).data() + static_cast<std::size_t>(y) * tex->LevelPitch(0) +
                            static_cast<std::size_t>(x) * 4,
                        4);
            std::memcpy(&held, vram.data() + 4 * std::size_t{at.PixelAddress(x, y)}, 4);
            if (t->alphaRescaled) {
                held = (held & 0x00FFFFFFu) | std::min(255u, ((held >> 24) * 255 + 64) / 128) << 24;
            }
            wrong += shown != held ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace

namespace {

// Texture shuffles whose request or written rectangle is cut to what their
// 32-bit source holds. A one-page (FBW 1) 16-bit sprite at x 120-127 writes
// the buffer's second page, which a frame target two pages wide holds
// beside its first (x 64-127, rows 0-31); its source, a 32-bit page at
// 0x2000, holds 64 or only 32 rows. A shuffle of 16-bit texels drawn as a
// pair of triangles (which, unlike sprites, bring their request unhalved)
// over the last 64 x 8 pixels of a 640-wide frame reads a one-page source
// of 64 rows for a 32-row target.
// The frame target two pages wide, blended so that it is no clear.
void twoPageFrameTarget(GifWriter& g) {
    thirtyTwoBitBuffer(g, 0, 2, 8, 8, kSprite | kAbe);
}

// Clamped to a region of U 0-15 and V 0-127.
const std::uint64_t kShuffleRegion =
    2 | 2u << 2 | std::uint64_t(15) << 14 | std::uint64_t(127) << 34;

// The one-page 16-bit sprite at x 120-127 from the source at `texBase`.
void onePageShuffleFrom(GifWriter& g, std::uint32_t texBase) {
    Scene s;
    s.frame = gs_manual::frame(0, 1, 2);
    environment(g, s);
    fstSprite(g, gs_manual::tex0(texBase, 1, 2, 5, 7, 0, 0, 0, 0, 0, 1, 1), kShuffleRegion, 0, 8,
              64, 120, 0, 128, 64);
}

void onePageShuffle(GifWriter& g, int sourceRows) {
    thirtyTwoBitBuffer(g, 0x100, 1, 64, sourceRows);
    twoPageFrameTarget(g);
    onePageShuffleFrom(g, 0x2000);
}

void sixteenBitTexelsAtTheRowEndInTriangles(GifWriter& g) {
    Scene src;
    src.frame = gs_manual::frame(0xC0, 1, 0);
    src.scissor = gs_manual::scissor(0, 63, 0, 63);
    environment(g, src);
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 64)});
    Scene frame;
    frame.scissor = gs_manual::scissor(0, 639, 0, 31);
    environment(g, frame);
    vertices(g, kSprite, {xyz(0, 0), xyz(64, 32)});
    Scene s;
    s.frame = gs_manual::frame(0, 10, 2, 0x00003FFF);
    s.scissor = frame.scissor;
    environment(g, s);
    g.tag(3, gs_manual::packed, {0xE})
        .ad(kTEX0, gs_manual::tex0(0xC0 * 32, 1, 2, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    g.tag(1 + 2 * 6, gs_manual::packed, {0xE}).ad(kPRIM, kTriangle | kTme | kFst);
    const int corners[6][2] = {{0, 0}, {64, 0}, {0, 8}, {64, 0}, {0, 8}, {64, 8}};
    for (const auto& c : corners) {
        g.ad(kUV, std::uint64_t(c[0] * 16) | std::uint64_t(c[1] * 16) << 16)
            .ad(kXYZ2, xyz(576 + c[0], c[1]));
    }
}

// The same shuffle after a page-by-page 16-bit copy into the buffer one
// page wide from a source two pages wide, which leaves a request two pages
// wide behind for it; the frame target is two pages wide again by then.
void onePageShuffleAfterAWideCopy(GifWriter& g) {
    thirtyTwoBitBuffer(g, 0x100, 2, 128, 64);
    thirtyTwoBitBuffer(g, 0x180, 1);
    twoPageFrameTarget(g);
    for (std::uint32_t page = 0; page < 2; ++page) {
        Scene copy;
        copy.frame = gs_manual::frame(page, 1, 2);
        environment(g, copy);
        fstSprite(g, gs_manual::tex0(0x2000 + 32 * page, 2, 2, 6, 7, 0, 0, 0, 0, 0, 1, 1),
                  kShuffleRegion, 8, 16, 64, 0, 0, 8, 64);
    }
    twoPageFrameTarget(g);
    onePageShuffleFrom(g, 0x3000);
}

// What the renderer records of each: the source's rectangle, the draw's,
// the request and the frame target's width, from which the shuffle's fit is
// cut, and the frame target's drawn area, which the write-back takes. The
// first two are one page wide in a target two pages wide, past the source's
// right edge, within and below the source's rows: the GS writes the
// buffer's second page, which the target holds at (64, 0)-(128, 32). The
// third is the first asked two pages wide, its width halved. The last's
// request reaches past the source's right edge to the draw's own
// right edge in a target of the frame's width: its rows are halved.
struct ShuffleFitRow {
    const char* name;
    std::function<void(GifWriter&)> stream;
    GSVector4i held;      // the source's valid rectangle
    GSVector4i rect;      // the draw's
    GSVector2i requested; // the size asked for
    std::uint32_t targetWidth;
    GSVector4i written; // target pixels the GS writes, for a page-wide shuffle
};

const ShuffleFitRow kShuffleFitRows[] = {
    {"AOnePageShufflePastItsPageWithinTheSourcesRows",
     [](GifWriter& g) { onePageShuffle(g, 64); },
     {0, 0, 64, 64},
     {120, 0, 128, 64},
     {64, 32},
     2,
     {64, 0, 128, 32}},
    {"AOnePageShufflePastItsPageBelowTheSourcesRows",
     [](GifWriter& g) { onePageShuffle(g, 16); },
     {0, 0, 64, 32},
     {120, 0, 128, 64},
     {64, 32},
     2,
     {64, 0, 128, 32}},
    {"AOnePageShufflePastItsPageAskedTwoPagesWide",
     onePageShuffleAfterAWideCopy,
     {0, 0, 64, 64},
     {120, 0, 128, 64},
     {128, 64},
     2,
     {64, 0, 128, 32}},
    {"SixteenBitTexelsInTrianglesToTheRowEndPastTheSource",
     sixteenBitTexelsAtTheRowEndInTriangles,
     {0, 0, 64, 64},
     {576, 0, 640, 8},
     {640, 64},
     10,
     {}},
};

class HwDrawShuffleFit : public HwDraw, public ::testing::WithParamInterface<ShuffleFitRow> {};

TEST_P(HwDrawShuffleFit, TheRecordHoldsWhatTheFitIsCutFrom) {
    const ShuffleFitRow& row = GetParam();
    GifWriter g;
    row.stream(g);
    send(g);
    flush();
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    ASSERT_NE(r->lastDraw.shuffleKind, 0u);
    ASSERT_NE(r->lastDraw.source, nullptr);
    ASSERT_NE(r->lastDraw.colour, nullptr);
    EXPECT_EQ(r->lastDraw.source->originValidRect, row.held);
    EXPECT_EQ(r->lastDraw.rect, row.rect);
    EXPECT_EQ(r->lastDraw.requestedSize, row.requested);
    EXPECT_EQ(r->lastDraw.colour->Width(), row.targetWidth);
    // Only the write-back of what the drawn area holds reaches memory.
    const GSVector4i& d = r->lastDraw.colour->drawnRect;
    const GSVector4i& w = row.written;
    EXPECT_TRUE(w.empty() ||
                (d.left <= w.left && d.top <= w.top && d.right >= w.right && d.bottom >= w.bottom))
        << "drawn " << d.left << "," << d.top << "," << d.right << "," << d.bottom;
}

INSTANTIATE_TEST_SUITE_P(Streams, HwDrawShuffleFit, ::testing::ValuesIn(kShuffleFitRows),
                         [](const ::testing::TestParamInfo<ShuffleFitRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
