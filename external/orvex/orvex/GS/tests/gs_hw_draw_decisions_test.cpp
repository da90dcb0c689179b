// The hardware renderer's draw on the CPU device, driven by GIF streams:
// which draws are dropped, which targets and sources each one gets, and
// what reaches the device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_gs_device.h"
#include "gs_manual.h"
#include "orvex/GS/GSConfig.h"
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
