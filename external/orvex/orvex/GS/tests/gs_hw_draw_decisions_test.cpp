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
#include <vector>

#include "fake_gs_device.h"
#include "gs_manual.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHardwareDraw.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"

using namespace OrvexGs;
using gs_manual::GifWriter;
using vxtest::FakeGSDevice;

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
std::uint64_t test(bool ate, std::uint32_t atst, std::uint32_t aref, std::uint32_t afail,
                   bool date, bool zte, std::uint32_t ztst) {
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
    rows.push_back({"DepthTestedTrianglesGetBothTargets",
                    [](GifWriter& g) {
                        Scene s;
                        s.zbuf = zbuf(0x1C0, 0, false);
                        s.test = test(false, 1, 0, 0, false, true, 2);
                        environment(g, s);
                        vertices(g, kTriangle,
                                 {xyz(0, 0, 100), xyz(100, 0, 200), xyz(0, 100, 300)});
                    },
                    End::Drawn, 1, true, true, false});
    rows.push_back({"DepthOnlyDrawGetsADepthTarget",
                    [](GifWriter& g) {
                        Scene s;
                        s.frame = gs_manual::frame(0, 10, 0, 0xFFFFFFFFu);
                        s.zbuf = zbuf(0x1C0, 0, false);
                        s.test = test(false, 1, 0, 0, false, true, 2);
                        environment(g, s);
                        vertices(g, kTriangle,
                                 {xyz(0, 0, 100), xyz(100, 0, 200), xyz(0, 100, 300)});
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
    rows.push_back({"TexturedSpriteReadsASourceFromLocalMemory",
                    [](GifWriter& g) {
                        g.raw(gs_manual::uploadPacket(0x2000, 1, 0, 0, 0, 64, 64,
                                                      texels32(64, 64, 7)));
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
    GSTextureCache::Target* inside = g_texture_cache->MakeDrawTarget(
        below, {640, 64}, {640, 64}, 1.0f, 0, true, 0, false, false, false, {0, 0, 640, 64},
        nullptr);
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
    EXPECT_NE(std::find(device->calls.begin(), device->calls.end(),
                        "CopyRectangle 0,0,640,64 -> 0,448"),
              device->calls.end());
    auto* to = static_cast<vxtest::FakeGSTexture*>(t->deviceTexture);
    to->MaterializeClear();
    int same = 0;
    for (int y = 0; y < 64; ++y) {
        same += std::memcmp(to->Level(0).data() + static_cast<std::size_t>(448 + y) * to->LevelPitch(0),
                            pattern.data() + static_cast<std::size_t>(y) * 640 * 4, 640 * 4) == 0;
    }
    EXPECT_EQ(same, 64);
    EXPECT_EQ(targets(0), 1u);
}

// A frame two pages into a one-page-wide PSMCT32 colour target with its
// depth buffer at page 0 of its depth target: the draw runs against a copy
// filled from the depth target 64 rows up, kept while the pairing holds,
// and written back before a pairing at another depth offset replaces it.
TEST_F(HwDraw, AFrameAtAnotherPageOffsetThanItsDepthDrawsAgainstAKeptDepthCopy) {
    GSTextureCache* cache = g_texture_cache;
    auto made = [&](std::uint32_t base, std::uint32_t psm, int kind, int h) {
        GIFRegTEX0 t;
        t.TBP0 = base;
        t.TBW = 1;
        t.PSM = psm;
        GSTextureCache::Target* x = cache->MakeDrawTarget(t, {64, h}, {64, h}, 1.0f, kind, true, 0,
                                                          false, false, false, {0, 0, 64, h},
                                                          nullptr);
        x->validRect = x->drawnRect = {0, 0, 64, h};
        x->RecomputeLastBlock();
        x->dirtyAreas.areas.clear();
        return x;
    };
    GSTextureCache::Target* colour = made(0, OrvexGs::PSMCT32, 0, 128);
    GSTextureCache::Target* depth = made(0x1000, OrvexGs::PSMZ32, 1, 64);
    ASSERT_NE(colour, nullptr);
    ASSERT_NE(depth, nullptr);
    auto* z = static_cast<vxtest::FakeGSTexture*>(depth->deviceTexture);
    z->MaterializeClear();
    auto texel = [](vxtest::FakeGSTexture* t, int x, int y) -> std::uint32_t& {
        return *reinterpret_cast<std::uint32_t*>(t->Level(0).data() +
                                                 static_cast<std::size_t>(y) * t->LevelPitch(0) +
                                                 static_cast<std::size_t>(x) * 4);
    };
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            texel(z, x, y) = static_cast<std::uint32_t>(y * 64 + x + 1);
        }
    }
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
        EXPECT_FALSE(device->draws.empty());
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
    ::testing::Values(
        LineRow{"NativeResolutionDrawsLines", 1.0f, GSHWFeature::kVsExpand, 1, 2, false, 0},
        LineRow{"UpscaledWithoutExpansionDrawsLines", 2.0f, 0, 1, 2, false, 0},
        LineRow{"UpscaledWithWideLinesAsksTheDevice", 2.0f,
                GSHWFeature::kLineExpand | GSHWFeature::kVsExpand, 1, 2, true, 0},
        LineRow{"UpscaledWithVertexExpansionDrawsQuads", 2.0f, GSHWFeature::kVsExpand, 2, 6,
                false, static_cast<unsigned>(GSHardwareExpand::Line)}),
    [](const ::testing::TestParamInfo<LineRow>& info) { return std::string(info.param.name); });

// REGION_CLAMP on U over texels 8 to 39, CLAMP on V.
constexpr std::uint64_t kRegionClampU = 2 | 1u << 2 | std::uint64_t(8) << 4 |
                                        std::uint64_t(39) << 14;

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

TEST_F(HwDrawPhases, HalfPageSpritesReadingADepthTargetBecomeOneSprite) {
    // Depth written at page 0x80, then read as a 32-bit depth texture in two
    // sprites of half a PSMCT32 page (32 x 16) each.
    GifWriter g;
    Scene writer;
    writer.zbuf = zbuf(0x80, 0, false);
    writer.test = test(false, 1, 0, 0, false, true, 1);
    environment(g, writer);
    vertices(g, kSprite, {xyz(0, 0, 500), xyz(64, 64, 500)});
    send(g);
    flush();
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
    // so it is kept rescaled from the start.
    drawIntoTarget(0x80, 0x40806020u);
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
};

struct OwnFrameRow {
    const char* name;
    std::array<int, 4> pos;
    std::array<int, 4> uv;
    bool texIsFb;  // the shader reads the bound frame at the pixel
    bool rtHazard; // sampled in place through a barrier
    bool copy;     // a hazard copy of the sampled part
};

class HwDrawOwnFrame : public HwDrawOwnTarget, public ::testing::WithParamInterface<OwnFrameRow> {};

TEST_P(HwDrawOwnFrame, TheDrawReadsItsFrameInPlaceOrACopy) {
    const OwnFrameRow& row = GetParam();
    sampleOwnFrame(row.pos, row.uv);
    ASSERT_EQ(static_cast<int>(r->lastDraw.end), static_cast<int>(End::Drawn));
    // The source over the frame is dropped with the draw: only its pointer
    // is left to look at.
    ASSERT_NE(r->lastDraw.source, nullptr);
    ASSERT_EQ(device->draws.size(), 2u);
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
        OwnFrameRow{"AReadAwayFromTheDrawnRectangleStaysInPlace",
                    {0, 0, 32, 32},
                    {32, 32, 64, 64},
                    false,
                    true,
                    false},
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
    GifWriter g;
    Scene writer;
    writer.zbuf = zbuf(kDepthPage, 0, false);
    writer.test = test(false, 1, 0, 0, false, true, 1);
    environment(g, writer);
    vertices(g, kSprite, {xyz(0, 0, 500), xyz(64, 64, 500)});
    send(g);
    flush();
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
