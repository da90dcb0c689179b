// The Vulkan hardware draw on lavapipe with the validation layer: setup
// records built here, drawn, read back and compared with a per-pixel model
// of the GS's depth test, alpha test and frame-buffer alpha.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHardwareDraw.h"
#include "orvex/GS/GSRendererHWConfig.h"
#include "vk_test_support.h"

using namespace OrvexGs;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new vxvk::DeviceEnvironment);

using F = PixelField;
constexpr int kW = 32, kH = 32;

// One untextured sprite as two triangles, in whole pixels.
struct Quad {
    int x0, y0, x1, y1;
    std::uint32_t z;
    std::array<std::uint8_t, 4> rgba;
};

// What a draw asks of the GS.
struct DrawRules {
    unsigned ztst = 1; // GS ZTST: 1 ALWAYS, 2 GEQUAL, 3 GREATER
    bool zwe = true;
    unsigned atst = 0; // selector: 0 none, 1 LEQUAL, 2 GEQUAL, 3 EQUAL, 4 NOTEQUAL
    float aref = 0;
    bool fba = false;
    unsigned afail = 0; // 0 KEEP, 1 FB_ONLY, 2 ZB_ONLY, 3 RGB_ONLY
    // GS blend (A - B) * C >> 7 + D in the shader: A, B, D 0 Cs, 1 Cd,
    // 2 zero; C 0 As, 1 Ad, 2 FIX. Off when `blend` is false.
    bool blend = false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    float fix = 0;
    // Destination alpha test: 0 off, 1 stencil, 2 stencil-one, 3 stencil-one
    // with the target read per pixel, 4 primitive ids; DATM 0 draws where
    // the alpha's top bit is clear, 1 where it is set.
    unsigned date = 0;
    unsigned datm = 0;
    // The colour-clip target's mode for this draw (-1: none): colours wrap
    // at 256 instead of saturating.
    int colclip = -1;
    // The alpha second pass: pixels failing the main alpha test drawn again
    // with their own alpha test, colour mask and blend, without depth.
    bool second = false;
    unsigned secondAtst = 0;
    float secondAref = 0;
    std::uint8_t secondMask = 0xF;
    bool secondBlend = false;
    unsigned sa = 0, sb = 0, sc = 0, sd = 0;
    // The depth test done in the shader, as the renderer hands it over: with
    // a barrier where the device reads its depth target, else over the
    // renderer's depth read copy made just before the draw.
    bool shaderDepth = false;
    // Under framebuffer fetch the renderer asks no barrier for a draw that
    // only reads colour: the draw goes without its barrier flags there.
    bool fetchWithoutBarrier = false;
};

// An untextured vertex at (x, y) in 1/16 pixels.
GSKickVertex kickVertex(int x16, int y16, std::uint32_t z,
                        const std::array<std::uint8_t, 4>& rgba) {
    GSKickVertex k{};
    k.x = static_cast<std::uint16_t>(x16);
    k.y = static_cast<std::uint16_t>(y16);
    k.z = z;
    k.r = rgba[0];
    k.g = rgba[1];
    k.b = rgba[2];
    k.a = rgba[3];
    k.q = 1.0f;
    return k;
}

bool alphaTest(unsigned atst, float a, float aref) {
    return atst == 0 || (atst == 1 && a <= aref) || (atst == 2 && a >= aref) ||
           (atst == 3 && a == aref) || (atst == 4 && a != aref);
}

// The rules of a blended draw (A - B) * C >> 7 + D.
DrawRules blendRules(unsigned a, unsigned b, unsigned c, unsigned d, float fix) {
    DrawRules r;
    r.blend = true;
    r.a = a;
    r.b = b;
    r.c = c;
    r.d = d;
    r.fix = fix;
    return r;
}

// (A - B) * C >> 7 + D of one colour channel; selectors as in DrawRules.
int blendChannel(unsigned a, unsigned b, unsigned c, unsigned d, float fix,
                 const std::array<std::uint8_t, 4>& cs, const std::array<std::uint8_t, 4>& cd,
                 int k) {
    const int cc = c == 0 ? cs[3] : c == 1 ? cd[3] : static_cast<int>(fix);
    auto term = [&](unsigned sel) { return sel == 0 ? int(cs[k]) : sel == 1 ? int(cd[k]) : 0; };
    return ((term(a) - term(b)) * cc >> 7) + term(d);
}

struct Model {
    std::vector<std::array<std::uint8_t, 4>> colour =
        std::vector<std::array<std::uint8_t, 4>>(kW * kH, {0, 0, 0, 0});
    std::vector<std::uint32_t> depth = std::vector<std::uint32_t>(kW * kH, 0);

    void draw(const Quad& q, const DrawRules& r) {
        for (int y = q.y0; y < q.y1; ++y)
            for (int x = q.x0; x < q.x1; ++x) {
                const int i = y * kW + x;
                if (r.date && ((colour[i][3] >= 0x80) != (r.datm == 1)))
                    continue;
                if (r.ztst == 2 && !(q.z >= depth[i]))
                    continue;
                if (r.ztst == 3 && !(q.z > depth[i]))
                    continue;
                const float a = q.rgba[3];
                const bool pass = alphaTest(r.atst, a, r.aref);
                bool writeRgb = true, writeA = true, writeZ = r.zwe;
                if (!pass && r.second) {
                    if (!alphaTest(r.secondAtst, a, r.secondAref))
                        continue;
                    std::array<std::uint8_t, 4> c = q.rgba;
                    for (int k = 0; k < 3; ++k)
                        if (r.secondBlend)
                            c[k] = static_cast<std::uint8_t>(std::clamp(
                                blendChannel(r.sa, r.sb, r.sc, r.sd, r.fix, q.rgba, colour[i], k),
                                0, 255));
                    for (int k = 0; k < 4; ++k)
                        if (r.secondMask & (1u << k))
                            colour[i][k] = c[k];
                    continue;
                }
                if (!pass) {
                    if (r.afail == 0)
                        continue;
                    if (r.afail == 1)
                        writeZ = false;
                    if (r.afail == 2)
                        writeRgb = writeA = false;
                    if (r.afail == 3)
                        writeA = writeZ = false;
                }
                const std::array<std::uint8_t, 4> cd = colour[i];
                std::array<std::uint8_t, 4> c = q.rgba;
                if (r.blend) {
                    for (int k = 0; k < 3; ++k) {
                        const int v = blendChannel(r.a, r.b, r.c, r.d, r.fix, q.rgba, cd, k);
                        c[k] = static_cast<std::uint8_t>(r.colclip >= 0 ? (v & 0xFF)
                                                                        : std::clamp(v, 0, 255));
                    }
                }
                if (r.fba)
                    c[3] = static_cast<std::uint8_t>(c[3] | 0x80);
                for (int k = 0; k < 3; ++k)
                    if (writeRgb)
                        colour[i][k] = c[k];
                if (writeA)
                    colour[i][3] = c[3];
                if (writeZ)
                    depth[i] = q.z;
            }
    }
};

// The device configurations that must give the same pixels.
enum class Config { Default, NoFramebufferFetch, NoTextureBarrier };

void useConfig(Config config) {
    static Config current = Config::Default;
    if (config == current)
        return;
    current = config;
    GSConfig.DisableFramebufferFetch = config == Config::NoFramebufferFetch;
    GSConfig.featureOverrideA = config == Config::NoTextureBarrier ? 0 : -1;
    ASSERT_TRUE(vxvk::RecreateDevice());
}

class OrvexVkDrawPixels : public vxvk::VkDeviceTest, public ::testing::WithParamInterface<Config> {
protected:
    void SetUp() override {
        useConfig(GetParam());
        vxvk::VkDeviceTest::SetUp();
        GSDeviceVK* dev = vxvk::Device();
        // Targets the renderer draws into are feedback targets.
        rt = dev->CreateFeedbackTarget(kW, kH, GSTexture::Format::Rgba8, true, false);
        ds = dev->CreateDepthStencil(kW, kH, true, false);
        ASSERT_NE(rt, nullptr);
        ASSERT_NE(ds, nullptr);
        rt->SetClearColor(0);
        rt->SetState(GSTexture::State::ClearPending);
        ds->SetClearDepth(0.0f);
        ds->SetState(GSTexture::State::ClearPending);
    }
    void TearDown() override {
        GSDeviceVK* dev = vxvk::Device();
        dev->ReturnToPool(rt);
        dev->ReturnToPool(ds);
        vxvk::VkDeviceTest::TearDown();
    }

    // A draw of the fixture's targets over the given geometry: untextured,
    // no depth test, 12.4 window coordinates to clip space.
    GSHardwareDrawSetup setupFor(GSKickVertex* v, std::size_t nv, std::uint16_t* idx,
                                 std::size_t ni, std::uint8_t topology, const GSVector4i& area) {
        GSHardwareDrawSetup s{};
        GSHardwareDrawSetupClearDrawFields(s);
        s.color_target = rt;
        s.depth_target = ds;
        s.vertices = v;
        s.indices = idx;
        s.vertex_count = static_cast<std::uint32_t>(nv);
        s.index_count = static_cast<std::uint32_t>(ni);
        s.primitive_index_count = topology == 2 ? 3 : topology == 1 ? 2 : 1;
        s.topology = topology;
        s.scissor_rect = {0, 0, kW, kH};
        s.drawarea = area;
        s.colormask = 0xF;
        s.ps.Set(F::TFX, 4);
        s.depth.set_ztst(1);
        s.cb_vs.vertex_scale[0] = 2.0f / (16.0f * kW);
        s.cb_vs.vertex_scale[1] = 2.0f / (16.0f * kH);
        s.cb_vs.vertex_offset[0] = 1.0f;
        s.cb_vs.vertex_offset[1] = 1.0f;
        s.cb_vs.max_depth = 0xFFFFFFFFu;
        return s;
    }

    void draw(const Quad& q, const DrawRules& r) { drawQuads({q}, r); }

    // The colour target given a pending clear to RGBA8 `rgba`, in the model
    // too.
    void clearTarget(std::uint32_t rgba) {
        rt->SetClearColor(rgba);
        rt->SetState(GSTexture::State::ClearPending);
        for (auto& c : model.colour)
            c = {static_cast<std::uint8_t>(rgba), static_cast<std::uint8_t>(rgba >> 8),
                 static_cast<std::uint8_t>(rgba >> 16), static_cast<std::uint8_t>(rgba >> 24)};
    }

    // Quads as triangle pairs in one draw, in order.
    void drawQuads(const std::vector<Quad>& quads, const DrawRules& r) {
        std::vector<GSKickVertex> v;
        std::vector<std::uint16_t> idx;
        GSVector4i area{kW, kH, 0, 0};
        for (const Quad& q : quads) {
            model.draw(q, r);
            const int xs[4] = {q.x0, q.x1, q.x0, q.x1};
            const int ys[4] = {q.y0, q.y0, q.y1, q.y1};
            const auto base = static_cast<std::uint16_t>(v.size());
            for (int i = 0; i < 4; ++i)
                v.push_back(kickVertex(xs[i] * 16, ys[i] * 16, q.z, q.rgba));
            for (int i : {0, 1, 2, 1, 2, 3})
                idx.push_back(static_cast<std::uint16_t>(base + i));
            area = {std::min(area.left, q.x0), std::min(area.top, q.y0), std::max(area.right, q.x1),
                    std::max(area.bottom, q.y1)};
        }
        GSHardwareDrawSetup s = setupFor(v.data(), v.size(), idx.data(), idx.size(), 2, area);
        s.ps.Set(F::ATST, r.atst);
        s.ps.Set(F::FBA, r.fba);
        // RGB_ONLY keeps the depth only when the shader writes it back.
        s.ps.Set(F::AFAIL, r.afail == 3 && r.zwe ? 5u : r.afail);
        if (r.blend) {
            s.ps.Set(F::BLEND_A, r.a);
            s.ps.Set(F::BLEND_B, r.b);
            s.ps.Set(F::BLEND_C, r.c);
            s.ps.Set(F::BLEND_D, r.d);
        }
        s.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(r.fix) / 128.0f;
        if (r.colclip >= 0) {
            s.ps.Set(F::COLCLIP_HW, 1);
            s.colclip_mode = static_cast<std::uint8_t>(r.colclip);
        }
        // Reads of the target go through one barrier (or copy) per draw.
        s.require_one_barrier = HardwareNeedsColourRead(s.ps, GSTexHazardNone) ||
                                HardwareNeedsDepthRead(s.ps, GSTexHazardNone, true);
        if (r.second) {
            GSHardwareAlphaSecondPass& p = s.alpha_second_pass;
            p.ps = s.ps;
            p.ps.Set(F::ATST, r.secondAtst);
            p.ps.Set(F::AFAIL, 0);
            p.ps.Set(F::BLEND_A, r.secondBlend ? r.sa : 0);
            p.ps.Set(F::BLEND_B, r.secondBlend ? r.sb : 0);
            p.ps.Set(F::BLEND_C, r.secondBlend ? r.sc : 0);
            p.ps.Set(F::BLEND_D, r.secondBlend ? r.sd : 0);
            p.flags = GSHardwareAlphaSecondPass::kEnable;
            if (HardwareNeedsColourRead(p.ps, GSTexHazardNone))
                p.flags |= GSHardwareAlphaSecondPass::kOneBarrier;
            p.colormask = r.secondMask;
            p.depth.set_ztst(1);
            p.depth.set_zwe(false);
            p.ps_aref = r.secondAref;
        }
        s.depth.set_ztst(r.ztst);
        s.depth.set_zwe(r.zwe);
        GSDeviceVK* const dev = vxvk::Device();
        const bool depthReadCopy = r.shaderDepth && !dev->Features().depthFeedback();
        if (r.shaderDepth) {
            s.ps.Set(F::ZTST, r.ztst);
            s.depth.set_ztst(1);
            s.require_one_barrier = !depthReadCopy;
            if (depthReadCopy)
                dev->CopyDepthToFloatTarget(ds, area);
        }
        if (r.fetchWithoutBarrier && (dev->Features().bits & GSHWFeature::kFramebufferFetch) != 0)
            s.require_one_barrier = false;
        s.datm = static_cast<std::uint8_t>(r.datm);
        switch (r.date) {
        case 1:
            s.destination_alpha = GSDateStencil;
            s.depth.set_date(true);
            break;
        case 2:
        case 3:
            // The first pixel drawn clears its stencil, so later primitives
            // of the draw stop there; with the per-pixel read the shader
            // tests the target's alpha itself.
            s.destination_alpha = GSDateStencilOne;
            s.depth.set_date(true);
            s.depth.set_date_one(true);
            if (r.date == 3) {
                s.ps.Set(F::DATE, 5 + r.datm);
                s.require_one_barrier = true;
            }
            break;
        case 4:
            s.destination_alpha = GSDatePrimIDTracking;
            s.ps.Set(F::DATE, 1 + r.datm);
            break;
        default:
            break;
        }
        s.cb_ps.FogColor_AREF[3] = r.aref;
        dev->ExecuteHardwareDraw(s);
        if (depthReadCopy)
            dev->ReleaseDepthFloatCopy();
    }

    void expectModel(int tolerance = 0) {
        const std::vector<std::uint8_t> got = vxvk::ReadBack(rt, {0, 0, kW, kH});
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kW * kH * 4));
        int bad = 0;
        for (int i = 0; i < kW * kH && bad < 8; ++i)
            for (int c = 0; c < 4; ++c)
                if (std::abs(got[i * 4 + c] - model.colour[i][c]) > tolerance) {
                    ADD_FAILURE() << "pixel " << i % kW << "," << i / kW << " channel " << c << ": "
                                  << int(got[i * 4 + c]) << " != " << int(model.colour[i][c]);
                    ++bad;
                    break;
                }
    }

    GSTexture* rt = nullptr;
    GSTexture* ds = nullptr;
    Model model;
};

TEST_P(OrvexVkDrawPixels, DepthTestAndWrite) {
    draw({4, 4, 20, 20, 1000, {200, 100, 50, 128}}, {});
    DrawRules gequal;
    gequal.ztst = 2;
    draw({12, 12, 28, 28, 500, {10, 20, 30, 40}}, gequal);
    DrawRules greater;
    greater.ztst = 3;
    draw({0, 0, 8, 32, 1000, {1, 2, 3, 4}}, greater);
    DrawRules noWrite;
    noWrite.ztst = 2;
    noWrite.zwe = false;
    draw({24, 0, 32, 8, 7, {9, 9, 9, 9}}, noWrite);
    draw({24, 0, 32, 8, 5, {8, 8, 8, 8}}, noWrite);
    expectModel();
    EXPECT_GE(vxvk::Device()->HardwareDrawCalls(), 5u);
}

// The depth test in the shader reads the stored depth: the target itself,
// or the copy the renderer makes for a device that cannot read it.
TEST_P(OrvexVkDrawPixels, TheShadersDepthTestReadsTheStoredDepth) {
    draw({0, 0, 16, 32, 1000, {200, 100, 50, 128}}, {});
    draw({16, 0, 32, 32, 200, {20, 100, 150, 128}}, {});
    for (const unsigned ztst : {2u, 3u}) {
        DrawRules r;
        r.ztst = ztst;
        r.shaderDepth = true;
        // Both fail on the left (Z 1000 stored) and pass on the right (200);
        // GREATER fails where Z equals the stored depth.
        const int y = ztst == 2 ? 0 : 16;
        draw({8, y, 24, y + 16, ztst == 2 ? 500u : 1000u, {9, 200, 9, 64}}, r);
    }
    expectModel();
}

// Reads of the colour target that the renderer hands over without a
// barrier under framebuffer fetch: a blend reading the destination and an
// alpha test keeping the target's colour where it fails.
TEST_P(OrvexVkDrawPixels, ColourReadsUnderFramebufferFetchTakeNoBarrier) {
    draw({0, 0, kW, kH, 100, {40, 90, 200, 0x50}}, {});
    DrawRules blend = blendRules(0, 1, 0, 1, 0); // (Cs - Cd) * As + Cd
    blend.fetchWithoutBarrier = true;
    draw({0, 0, 16, kH, 0, {240, 17, 99, 0x60}}, blend);
    DrawRules zbOnly;
    zbOnly.atst = 2;
    zbOnly.aref = 128.0f;
    zbOnly.afail = 2;
    zbOnly.fetchWithoutBarrier = true;
    draw({16, 0, kW, kH, 300, {150, 160, 170, 50}}, zbOnly);
    DrawRules reveal;
    reveal.ztst = 2;
    reveal.zwe = false;
    draw({0, 0, kW, kH / 2, 200, {7, 8, 9, 10}}, reveal);
    expectModel(1);
}

TEST_P(OrvexVkDrawPixels, AlphaTestKeepAndFrameBufferAlpha) {
    const unsigned tests[] = {1, 2, 3, 4};
    int x = 0;
    for (unsigned atst : tests) {
        for (std::uint8_t a : {32, 64, 100}) {
            DrawRules r;
            r.atst = atst;
            r.aref = 64.0f;
            r.fba = a == 100;
            draw({x, 0, x + 2, 32, 0, {static_cast<std::uint8_t>(atst * 40), a, 7, a}}, r);
            x += 2;
        }
    }
    expectModel();
}

TEST_P(OrvexVkDrawPixels, BlendEachOperand) {
    // A background with a varied alpha, then one strip per (A, B, C, D).
    for (int y = 0; y < kH; y += 4)
        draw({0,
              y,
              kW,
              y + 4,
              0,
              {static_cast<std::uint8_t>(y * 7), 90, 200, static_cast<std::uint8_t>(y * 8)}},
             {});
    int x = 0, y = 0;
    for (unsigned a = 0; a < 3; ++a)
        for (unsigned b = 0; b < 3; ++b)
            for (unsigned c = 0; c < 3; ++c)
                for (unsigned d = 0; d < 3; ++d) {
                    draw({x, y, x + 2, y + 5, 0, {240, 17, 99, 0x60}},
                         blendRules(a, b, c, d, 0x50));
                    x += 2;
                    if (x == kW) {
                        x = 0;
                        y += 5;
                    }
                }
    expectModel();
}

TEST_P(OrvexVkDrawPixels, AlphaFailKeepsTheTargetsChannels) {
    draw({0, 0, kW, kH, 100, {11, 22, 33, 44}}, {});
    // FB_ONLY keeps the depth by reading it back (through the target or,
    // without texture barriers, a copy); ZB_ONLY and RGB_ONLY read colour.
    const std::vector<unsigned> afails = {2, 3, 1};
    int x = 0;
    for (unsigned afail : afails) {
        DrawRules r;
        r.atst = 2; // GEQUAL 128: every pixel fails
        r.aref = 128.0f;
        r.afail = afail;
        r.ztst = 1;
        r.zwe = true;
        draw({x, 0, x + 8, kH, 200, {150, 160, 170, 50}}, r);
        x += 8;
    }
    // The depth each mode left shows through a depth-tested draw.
    DrawRules reveal;
    reveal.ztst = 2;
    reveal.zwe = false;
    draw({0, 0, kW, kH / 2, 150, {7, 8, 9, 10}}, reveal);
    expectModel();
}

TEST_P(OrvexVkDrawPixels, UnchangedConstantsAfterAFlushAreBoundAgain) {
    // The read-back submits the command buffer; the next draw with the same
    // constants must bind the uniform set in the new one.
    draw({0, 0, 16, 16, 0, {1, 2, 3, 4}}, {});
    expectModel();
    draw({16, 16, 32, 32, 0, {5, 6, 7, 8}}, {});
    expectModel();
}

TEST_P(OrvexVkDrawPixels, AFlushWithTheDrawsPassOpenEndsItFirst) {
    // The draw leaves its pass open for the next one; a flush that waits on
    // the fence must end it, and the next draw opens its own.
    draw({0, 0, 16, 32, 0, {1, 2, 3, 4}}, {});
    vxvk::Device()->FlushCommandBuffer(FlushWait::BlockOnFence);
    draw({16, 0, 32, 32, 0, {5, 6, 7, 8}}, {});
    vxvk::Device()->FlushCommandBuffer(FlushWait::NoWait);
    draw({8, 8, 24, 24, 0, {9, 10, 11, 12}}, {});
    expectModel();
}

// Render passes begun and in-pass clears recorded, counted through the
// function table.
std::uint32_t g_passesBegun = 0, g_inPassClears = 0;
PFN_vkCmdBeginRenderPass g_realBeginRenderPass = nullptr;
PFN_vkCmdClearAttachments g_realClearAttachments = nullptr;

void countingBeginRenderPass(VkCommandBuffer cmd, const VkRenderPassBeginInfo* info,
                             VkSubpassContents contents) {
    ++g_passesBegun;
    g_realBeginRenderPass(cmd, info, contents);
}

void countingClearAttachments(VkCommandBuffer cmd, std::uint32_t n, const VkClearAttachment* a,
                              std::uint32_t rects, const VkClearRect* r) {
    ++g_inPassClears;
    g_realClearAttachments(cmd, n, a, rects, r);
}

TEST_P(OrvexVkDrawPixels, AClearBetweenDrawsOfAnOpenPassOnEachVendor) {
    // A target given a new clear while the draws' pass is open: most GPUs
    // clear it inside the pass; 0x10DE ones end the pass so that the next
    // one clears it as it loads. The pixels are the same.
    GSDeviceVK* dev = vxvk::Device();
    g_realBeginRenderPass = Vulkan::vkCmdBeginRenderPass;
    g_realClearAttachments = Vulkan::vkCmdClearAttachments;
    Vulkan::vkCmdBeginRenderPass = countingBeginRenderPass;
    Vulkan::vkCmdClearAttachments = countingClearAttachments;
    int x = 0;
    for (const std::uint32_t vendor : {0x10005u, 0x10DEu}) {
        SCOPED_TRACE(vendor);
        dev->OverrideVendorId(vendor);
        draw({0, 0, kW, kH, 0, {10, 20, 30, 40}}, {});
        clearTarget(0x80402010u);
        g_passesBegun = g_inPassClears = 0;
        draw({x, 4, x + 8, 20, 0, {200, 100, 50, 60}}, {});
        EXPECT_EQ(g_passesBegun, vendor == 0x10DE ? 1u : 0u);
        EXPECT_EQ(g_inPassClears, vendor == 0x10DE ? 0u : 1u);
        expectModel();
        // A draw reading the target it is given a clear for: cleared
        // before it enters the feedback layout (0x10DE) or by the load.
        clearTarget(0x40102030u);
        draw({x, 20, x + 8, 28, 0, {250, 20, 90, 70}}, blendRules(0, 1, 2, 1, 64));
        expectModel(1);
        x += 8;
    }
    dev->OverrideVendorId(0);
    Vulkan::vkCmdBeginRenderPass = g_realBeginRenderPass;
    Vulkan::vkCmdClearAttachments = g_realClearAttachments;
}

TEST_P(OrvexVkDrawPixels, DestinationAlphaTestEachMethod) {
    // The stencil methods need a stencil aspect (framebuffer fetch tests in
    // the shader instead), primitive ids the device's primitive id.
    const GSDeviceFeatureFlags& f = vxvk::Device()->FeatureFlags();
    std::vector<unsigned> methods;
    if (f.Has(GSDeviceFeatureFlags::stencil_available))
        methods.insert(methods.end(), {1u, 2u, 3u});
    if (f.Has(GSDeviceFeatureFlags::primitive_id))
        methods.push_back(4u);
    if (methods.empty())
        GTEST_SKIP() << "no destination alpha method on this device";
    for (unsigned date : methods)
        for (unsigned datm : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "method " << date << " DATM " << datm);
            model = Model{};
            rt->SetClearColor(0);
            rt->SetState(GSTexture::State::ClearPending);
            // Strips of alpha with the top bit clear and set.
            for (int x = 0; x < kW; x += 8)
                draw({x,
                      0,
                      x + 8,
                      kH,
                      0,
                      {40, 50, 60, static_cast<std::uint8_t>((x / 8) % 2 ? 0xA0 : 0x20)}},
                     {});
            // The first quad turns the alpha it writes to failing; the
            // second overlaps it except with the plain stencil method, whose
            // stencil is set once before the draw.
            const std::uint8_t flips = datm == 0 ? 0x90 : 0x10;
            const std::uint8_t keeps = datm == 0 ? 0x10 : 0x90;
            DrawRules r;
            r.date = date;
            r.datm = datm;
            const Quad a{2, 2, 20, 14, 0, {200, 10, 10, flips}};
            const Quad b = date == 1 ? Quad{2, 16, 30, 30, 0, {10, 200, 10, keeps}}
                                     : Quad{10, 8, 30, 30, 0, {10, 200, 10, keeps}};
            drawQuads({a, b}, r);
            expectModel();
        }
}

// The device setups that keep a stencil buffer: with framebuffer fetch the
// destination-alpha test reads the target instead.
class OrvexVkDrawStencil : public OrvexVkDrawPixels {};

TEST_P(OrvexVkDrawStencil, TheStencilSetUpKeepsAPendingDepthClearOnEachVendor) {
    // The stencil set-up pass loads depth, so a depth clear still pending
    // when it runs must be done first on every GPU: a later depth test
    // then sees the cleared depth, not what was drawn before.
    ASSERT_TRUE(vxvk::Device()->FeatureFlags().Has(GSDeviceFeatureFlags::stencil_available));
    for (const std::uint32_t vendor : {0x10005u, 0x10DEu}) {
        SCOPED_TRACE(vendor);
        vxvk::Device()->OverrideVendorId(vendor);
        model = Model{};
        rt->SetClearColor(0);
        rt->SetState(GSTexture::State::ClearPending);
        draw({0, 0, kW, kH, 1000, {40, 50, 60, 0x20}}, {});
        ds->SetClearDepth(0.0f);
        ds->SetState(GSTexture::State::ClearPending);
        std::fill(model.depth.begin(), model.depth.end(), 0u);
        DrawRules r;
        r.date = 1;
        r.ztst = 2; // GEQUAL: passes over the cleared depth only
        draw({4, 4, 28, 28, 500, {200, 100, 10, 0x30}}, r);
        expectModel();
    }
    vxvk::Device()->OverrideVendorId(0);
}

TEST_P(OrvexVkDrawPixels, AlphaSecondPassDrawsTheFailingPixels) {
    draw({0, 0, kW, kH, 100, {30, 60, 90, 0x70}}, {});
    // Main pass: alpha >= 64 with every channel and depth; the rest again
    // with RGB only, no depth, plain or blended with the target (which
    // only the second pass reads).
    for (bool blended : {false, true}) {
        DrawRules r;
        r.atst = 2;
        r.aref = 64;
        r.second = true;
        r.secondAtst = 1;
        r.secondAref = 63;
        r.secondMask = 0x7;
        r.secondBlend = blended;
        r.sa = 0;
        r.sb = 1;
        r.sc = 2;
        r.sd = 1;
        r.fix = 64;
        const int y = blended ? 16 : 0;
        drawQuads({{0, y, 16, y + 16, 200, {200, 100, 50, 100}},
                   {16, y, 32, y + 16, 200, {250, 10, 150, 32}}},
                  r);
    }
    // The depth the passes left shows through a depth-tested draw.
    DrawRules reveal;
    reveal.ztst = 2;
    reveal.zwe = false;
    draw({0, 12, kW, 20, 150, {7, 8, 9, 10}}, reveal);
    expectModel();
}

TEST_P(OrvexVkDrawPixels, ColourClipWrapsInsteadOfSaturating) {
    draw({0, 0, kW, kH, 0, {200, 100, 250, 0x40}}, {});
    // Cs + Cd three times, over the kept colour-clip target (convert first,
    // resolve last), then once converting and resolving in one draw.
    DrawRules add = blendRules(0, 2, 2, 1, 128);
    const int modes[] = {GSColclipConvertOnly, GSColclipNoModify, GSColclipResolveOnly};
    for (int mode : modes) {
        add.colclip = mode;
        draw({0, 0, 16, 32, 0, {30, 60, 90, 0x40}}, add);
    }
    add.colclip = GSColclipConvertAndResolve;
    draw({16, 8, 32, 24, 0, {100, 200, 10, 0x40}}, add);
    expectModel();
}

TEST_P(OrvexVkDrawPixels, LinesDrawAtTheirWidth) {
    // Horizontal lines from a quarter pixel into their first pixel to a
    // quarter into the one after the last: that run of pixels, one row,
    // or with the host line width (line_expand) as many rows.
    GSDeviceVK* dev = vxvk::Device();
    const bool wide = dev->FeatureFlags().Has(GSDeviceFeatureFlags::wide_lines_native);
    struct Line {
        int x0, x1, y;
        bool expand;
        std::array<std::uint8_t, 4> rgba;
    };
    std::vector<Line> lines = {{2, 20, 3, false, {200, 10, 20, 30}},
                               {5, 31, 8, false, {20, 200, 40, 50}}};
    if (wide)
        lines.push_back({1, 17, 20, true, {90, 80, 250, 60}});
    for (const Line& l : lines) {
        const int half = l.expand ? 1 : 0; // width 3 is one row either side
        model.draw({l.x0, l.y - half, l.x1, l.y + half + 1, 0, l.rgba}, {});
        GSKickVertex v[2]{};
        v[0].x = static_cast<std::uint16_t>(l.x0 * 16 + 4);
        v[1].x = static_cast<std::uint16_t>(l.x1 * 16 + 4);
        for (GSKickVertex& k : v) {
            k.y = static_cast<std::uint16_t>(l.y * 16 + 8);
            k.r = l.rgba[0];
            k.g = l.rgba[1];
            k.b = l.rgba[2];
            k.a = l.rgba[3];
            k.q = 1.0f;
        }
        std::uint16_t idx[2] = {0, 1};
        GSHardwareDrawSetup s = setupFor(v, 2, idx, 2, 1, {l.x0, l.y - half, l.x1, l.y + half + 1});
        s.line_expand = l.expand;
        s.cb_ps.ScaleFactor[2] = 3.0f;
        dev->ExecuteHardwareDraw(s);
    }
    expectModel();
}

TEST_P(OrvexVkDrawPixels, ColourClipStartsFromThePendingClear) {
    // The target is still to be cleared when the colour-clip target is
    // made: that target must start from the clear colour.
    clearTarget(0x80F0C8A0u);
    DrawRules add = blendRules(0, 2, 2, 1, 128);
    add.colclip = GSColclipConvertAndResolve;
    draw({4, 4, 28, 28, 0, {100, 60, 30, 0x40}}, add);
    expectModel();
}

TEST_P(OrvexVkDrawPixels, TheDepthTargetSampledAsAColourTexture) {
    // Depth written by two sprites, then read through the texture path as
    // 32-bit colour (its bytes in red, green, blue, alpha) while attached.
    const std::uint32_t zs[2] = {0x00123456u, 0x00ABCDEFu};
    draw({0, 0, kW, 16, zs[0], {1, 2, 3, 4}}, {});
    draw({0, 16, kW, kH, zs[1], {5, 6, 7, 8}}, {});
    for (int y = 4; y < 28; ++y)
        for (int x = 4; x < 28; ++x) {
            const std::uint32_t z = model.depth[y * kW + x];
            model.colour[y * kW + x] = {
                static_cast<std::uint8_t>(z), static_cast<std::uint8_t>(z >> 8),
                static_cast<std::uint8_t>(z >> 16), static_cast<std::uint8_t>(z >> 24)};
        }
    GSKickVertex v[4]{};
    const int xs[4] = {4, 28, 4, 28}, ys[4] = {4, 4, 28, 28};
    for (int i = 0; i < 4; ++i) {
        v[i].x = static_cast<std::uint16_t>(xs[i] * 16);
        v[i].y = static_cast<std::uint16_t>(ys[i] * 16);
        v[i].u = static_cast<std::uint16_t>(xs[i] * 16);
        v[i].v = static_cast<std::uint16_t>(ys[i] * 16);
        v[i].r = v[i].g = v[i].b = v[i].a = 128;
        v[i].q = 1.0f;
    }
    std::uint16_t idx[6] = {0, 1, 2, 1, 2, 3};
    GSHardwareDrawSetup s = setupFor(v, 4, idx, 6, 2, {4, 4, 28, 28});
    // Reading the bound depth target takes a barrier.
    s.source_texture = ds;
    s.tex_hazard = GSTexHazardDepth;
    s.require_one_barrier = true;
    s.vs.key = 1 | 2; // FST, TME
    s.ps.Set(F::FST, 1);
    s.ps.Set(F::TFX, 1);
    s.ps.Set(F::TCC, 1);
    s.ps.Set(F::DEPTH_FMT, 1);
    s.cb_vs.texture_scale[0] = 1.0f / (16.0f * kW);
    s.cb_vs.texture_scale[1] = 1.0f / (16.0f * kH);
    s.cb_ps.WH[0] = s.cb_ps.WH[2] = static_cast<float>(kW);
    s.cb_ps.WH[1] = s.cb_ps.WH[3] = static_cast<float>(kH);
    vxvk::Device()->ExecuteHardwareDraw(s);
    expectModel();
}

// Sprites (two stored vertices each) or points (one, a pixel wide) expanded
// by the vertex shader over the fixed quad list, drawn in one call of the
// draw and compared with the same shapes drawn one by one in the model.
class OrvexVkDrawExpand : public OrvexVkDrawPixels {
protected:
    void drawExpanded(const std::vector<Quad>& shapes, bool points) {
        std::vector<GSKickVertex> v;
        for (const Quad& q : shapes) {
            model.draw(q, {});
            GSKickVertex a{};
            a.z = q.z;
            a.r = q.rgba[0];
            a.g = q.rgba[1];
            a.b = q.rgba[2];
            a.a = q.rgba[3];
            a.q = 1.0f;
            GSKickVertex b = a;
            if (points) {
                a.x = static_cast<std::uint16_t>(q.x0 * 16 + 8);
                a.y = static_cast<std::uint16_t>(q.y0 * 16 + 8);
                v.push_back(a);
                continue;
            }
            a.x = static_cast<std::uint16_t>(q.x0 * 16);
            a.y = static_cast<std::uint16_t>(q.y0 * 16);
            b.x = static_cast<std::uint16_t>(q.x1 * 16);
            b.y = static_cast<std::uint16_t>(q.y1 * 16);
            // The first vertex's colour must not show: the sprite takes the
            // second one's.
            a.r = static_cast<std::uint8_t>(~a.r);
            v.push_back(a);
            v.push_back(b);
        }
        std::vector<std::uint16_t> idx(shapes.size() * 6, 0);
        GSHardwareDrawSetup s =
            setupFor(v.data(), v.size(), idx.data(), idx.size(), 2, {0, 0, kW, kH});
        s.primitive_index_count = 6;
        s.vs.key = static_cast<std::uint8_t>(
            static_cast<unsigned>(points ? GSHardwareExpand::Point : GSHardwareExpand::Sprite)
            << 4);
        s.depth.set_zwe(true);
        s.cb_vs.point_size[0] = 2.0f / kW;
        s.cb_vs.point_size[1] = 2.0f / kH;
        vxvk::Device()->ExecuteHardwareDraw(s);
    }
};

TEST_P(OrvexVkDrawExpand, SpritesAndPoints) {
    drawExpanded({{2, 3, 20, 9, 10, {10, 20, 30, 40}},
                  {5, 5, 31, 30, 20, {200, 150, 100, 50}},
                  {0, 28, 32, 32, 30, {1, 2, 3, 4}}},
                 false);
    std::vector<Quad> points;
    for (int i = 0; i < 40; ++i)
        points.push_back({(i * 7) % kW,
                          (i * 5) % kH,
                          0,
                          0,
                          40,
                          {static_cast<std::uint8_t>(i * 6), 7, static_cast<std::uint8_t>(i), 9}});
    for (Quad& q : points) {
        q.x1 = q.x0 + 1;
        q.y1 = q.y0 + 1;
    }
    drawExpanded(points, true);
    expectModel();
}

TEST_P(OrvexVkDrawExpand, DrawsLongerThanTheQuadListGoOnWhereTheyStopped) {
    // 20000 one-pixel sprites over the 1024 pixels: the last 1024 lie past
    // the 16383 quads of the list, in the draw's second part.
    std::vector<Quad> sprites;
    for (int i = 0; i < 20000; ++i) {
        const int p = (i * 37) % (kW * kH);
        sprites.push_back({p % kW,
                           p / kW,
                           p % kW + 1,
                           p / kW + 1,
                           0,
                           {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                            static_cast<std::uint8_t>(i * 3), 0x40}});
    }
    drawExpanded(sprites, false);
    expectModel();
}

// Lines at upscale 2 widened by the vertex shader from the renderer's
// widened indices (each line (a, b) as 4a, 4a+1, 4b+2, 4a+1, 4b+2, 4b+3),
// against a model that covers a host pixel when its centre lies inside the
// line's quad. A plain line's quad is the column of the GS pixels it
// lights: along its major axis from the outer edge of the pixel its first
// end lies in to that of the pixel its last end lies in, and within half a
// pixel across of the line through those pixels' centres, leaning a hair
// towards where the line runs. An antialiased line covers the GS's two
// pixels a step along its major axis: a band a GS pixel (and a hair, for the
// pixel a whole pixel on) to either side of it along its minor axis, between
// its ends along its major axis. Centres within a hair of an edge may go
// either way and are not compared.
TEST_P(OrvexVkDrawExpand, WidenedLinesCoverTheirQuads) {
    constexpr float kScale = 2.0f; // host pixels per GS pixel
    struct End {
        float x, y; // GS pixels, on the 1/16 grid
        std::array<std::uint8_t, 4> rgba;
    };
    // A list of two lines, then a strip of three vertices: lines (0,1),
    // (2,3), (4,5), (5,6). Ends avoid the host pixel centres' grid.
    const std::vector<End> ends = {
        {1.3125f, 2.5f, {9, 9, 9, 9}},          {14.6875f, 2.5f, {200, 10, 20, 30}},
        {12.5f, 3.8125f, {9, 9, 9, 9}},         {12.5f, 14.4375f, {20, 200, 40, 50}},
        {1.0625f, 13.9375f, {7, 7, 7, 7}},      {6.4375f, 5.0625f, {90, 80, 250, 60}},
        {11.0625f, 10.3125f, {60, 70, 80, 90}},
    };
    const std::vector<std::pair<int, int>> lines = {{0, 1}, {2, 3}, {4, 5}, {5, 6}};
    for (const auto expand : {GSHardwareExpand::Line, GSHardwareExpand::LineAA1}) {
        SCOPED_TRACE(expand == GSHardwareExpand::Line ? "Line" : "LineAA1");
        const bool aa1 = expand == GSHardwareExpand::LineAA1;
        const float width = aa1 ? 2.0f : 1.0f;
        std::vector<GSKickVertex> v;
        for (const End& e : ends)
            v.push_back(kickVertex(static_cast<int>(std::lround(e.x * 16)),
                                   static_cast<int>(std::lround(e.y * 16)), 0, e.rgba));
        std::vector<std::uint16_t> idx;
        std::vector<bool> unsure(kW * kH, false);
        Model want;
        for (const auto& [a, b] : lines) {
            for (int i : {4 * a, 4 * a + 1, 4 * b + 2, 4 * a + 1, 4 * b + 2, 4 * b + 3})
                idx.push_back(static_cast<std::uint16_t>(i));
            // The vertex shader moves every other primitive up and left by
            // 0.05 of a subpixel (so that texels drawn one a pixel are read
            // inside).
            constexpr float kNudge = 0.05f / 16.0f;
            const float ax = ends[a].x - kNudge, ay = ends[a].y - kNudge;
            // The plain line's pixels, its major axis first.
            const bool xMajor = std::abs(std::floor(ends[b].x) - std::floor(ends[a].x)) >=
                                std::abs(std::floor(ends[b].y) - std::floor(ends[a].y));
            const float first[2] = {std::floor(xMajor ? ends[a].x : ends[a].y),
                                    std::floor(xMajor ? ends[a].y : ends[a].x)};
            const float last[2] = {std::floor(xMajor ? ends[b].x : ends[b].y),
                                   std::floor(xMajor ? ends[b].y : ends[b].x)};
            const float major = last[0] - first[0], minor = last[1] - first[1];
            const float slope = major != 0 ? minor / major : 0.0f;
            const float lean = (minor < 0 ? -1.0f : 1.0f) / 512.0f;
            const float from = std::min(first[0], last[0]), to = std::max(first[0], last[0]) + 1;
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) {
                    const float gx = (x + 0.5f) / kScale, gy = (y + 0.5f) / kScale;
                    constexpr float hair = 1e-3f;
                    bool in, edge;
                    if (expand == GSHardwareExpand::Line) {
                        const float m = xMajor ? gx : gy, n = xMajor ? gy : gx;
                        const float centre = first[1] + 0.5f + (m - first[0] - 0.5f) * slope + lean;
                        const float across = std::abs(n - centre);
                        in = m > from && m < to && across < 0.5f;
                        edge = std::abs(m - from) < hair || std::abs(m - to) < hair ||
                               std::abs(across - 0.5f) < hair;
                    } else {
                        const float px = gx - ax, py = gy - ay;
                        const float run = ends[b].x - ends[a].x, rise = ends[b].y - ends[a].y;
                        const bool runMajor = std::abs(run) >= std::abs(rise);
                        const float reach = std::abs(runMajor ? run : rise);
                        const float along = runMajor ? px * run / reach : py * rise / reach;
                        const float across =
                            std::abs(runMajor ? py - px * rise / run : px - py * run / rise);
                        const float half = 1.0f + 1.0f / 256.0f;
                        in = along > 0 && along < reach && across < half;
                        edge = std::abs(along) < hair || std::abs(along - reach) < hair ||
                               std::abs(across - half) < hair;
                    }
                    if (edge)
                        unsure[y * kW + x] = true;
                    else if (in)
                        want.colour[y * kW + x] = ends[b].rgba; // flat: the last vertex
                }
        }
        rt->SetClearColor(0);
        rt->SetState(GSTexture::State::ClearPending);
        GSHardwareDrawSetup s =
            setupFor(v.data(), v.size(), idx.data(), idx.size(), 2, {0, 0, kW, kH});
        s.primitive_index_count = 6;
        s.vs.key = static_cast<std::uint8_t>(static_cast<unsigned>(expand) << 4);
        s.cb_vs.vertex_scale[0] *= kScale;
        s.cb_vs.vertex_scale[1] *= kScale;
        s.cb_vs.point_size[0] = 16.0f * s.cb_vs.vertex_scale[0];
        s.cb_vs.point_size[1] = 16.0f * s.cb_vs.vertex_scale[1];
        s.cb_vs.line_aa1_width = width;
        vxvk::Device()->ExecuteHardwareDraw(s);
        const std::vector<std::uint8_t> got = vxvk::ReadBack(rt, {0, 0, kW, kH});
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kW * kH * 4));
        int bad = 0, lit = 0;
        for (int i = 0; i < kW * kH; ++i) {
            lit += want.colour[i][3] != 0;
            if (unsure[i])
                continue;
            if (std::memcmp(&got[i * 4], want.colour[i].data(), 4) != 0 && bad++ < 8)
                ADD_FAILURE() << "pixel " << i % kW << "," << i / kW << ": " << int(got[i * 4])
                              << " != " << int(want.colour[i][0]);
        }
        EXPECT_EQ(bad, 0);
        EXPECT_GT(lit, 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Configs, OrvexVkDrawExpand, ::testing::Values(Config::Default),
                         [](const ::testing::TestParamInfo<Config>&) { return "Default"; });

// ---- Textured sprites. ----

// How the texture is held on the device, as the texture cache gives it.
enum class TexKind {
    Ct32, // RGBA8 as stored
    Ct16, // a 16-bit target's texels in RGBA8 (alpha 0x80 or 0), TEXA in the shader
    T8,   // 8-bit indices and a 256-entry palette
};

struct TexturedCase {
    const char* name;
    TexKind kind;
    unsigned tfx; // 0 MODULATE, 1 DECAL, 2 HIGHLIGHT, 3 HIGHLIGHT2
    bool tcc;
    bool linear;
    bool aem;
};

constexpr int kTw = 8, kTh = 8;
constexpr std::uint8_t kTa0 = 0x30, kTa1 = 0x70;

// Texels as the GS reads them (after TEXA and the palette), and what the
// device holds.
struct TestTexture {
    std::vector<std::array<std::uint8_t, 4>> gs; // kTw x kTh
    std::vector<std::uint8_t> deviceBytes;
    std::vector<std::array<std::uint8_t, 4>> palette;
};

TestTexture makeTexture(TexKind kind, bool aem) {
    TestTexture t;
    t.gs.resize(kTw * kTh);
    std::uint32_t seed = 0x1234567u + static_cast<unsigned>(kind) * 77u;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    if (kind == TexKind::T8) {
        t.palette.resize(256);
        for (auto& c : t.palette)
            for (auto& ch : c)
                ch = static_cast<std::uint8_t>(next());
    }
    for (int i = 0; i < kTw * kTh; ++i) {
        const std::uint32_t r = next();
        switch (kind) {
        case TexKind::Ct32: {
            const std::array<std::uint8_t, 4> c{
                static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8),
                static_cast<std::uint8_t>(r >> 16), static_cast<std::uint8_t>(next() & 0xFF)};
            t.gs[i] = c;
            t.deviceBytes.insert(t.deviceBytes.end(), c.begin(), c.end());
            break;
        }
        case TexKind::Ct16: {
            // A few black texels without the alpha bit, for AEM.
            const std::uint16_t v = (i % 5 == 0) ? 0 : static_cast<std::uint16_t>(r);
            const std::uint8_t red = static_cast<std::uint8_t>((v & 0x1F) << 3);
            const std::uint8_t green = static_cast<std::uint8_t>(((v >> 5) & 0x1F) << 3);
            const std::uint8_t blue = static_cast<std::uint8_t>(((v >> 10) & 0x1F) << 3);
            const bool abit = (v & 0x8000) != 0;
            std::uint8_t a = abit ? kTa1 : kTa0;
            if (aem && !abit && red == 0 && green == 0 && blue == 0)
                a = 0;
            t.gs[i] = {red, green, blue, a};
            const std::array<std::uint8_t, 4> dev{red, green, blue,
                                                  static_cast<std::uint8_t>(abit ? 0x80 : 0)};
            t.deviceBytes.insert(t.deviceBytes.end(), dev.begin(), dev.end());
            break;
        }
        case TexKind::T8: {
            const std::uint8_t index = static_cast<std::uint8_t>(r);
            t.gs[i] = t.palette[index];
            t.deviceBytes.push_back(index);
            break;
        }
        }
    }
    return t;
}

// The GS texture function on one texel t and the vertex colour f.
std::array<std::uint8_t, 4> textureFunction(unsigned tfx, bool tcc, const std::array<int, 4>& t,
                                            const std::array<std::uint8_t, 4>& f) {
    std::array<std::uint8_t, 4> c = f;
    auto sat = [](int v) { return static_cast<std::uint8_t>(std::min(v, 255)); };
    for (int k = 0; k < 3; ++k) {
        const int m = (f[k] * t[k]) >> 7;
        c[k] = tfx == 0 ? sat(m) : tfx == 1 ? static_cast<std::uint8_t>(t[k]) : sat(m + f[3]);
    }
    if (tcc)
        c[3] = tfx == 0   ? sat((f[3] * t[3]) >> 7)
               : tfx == 2 ? sat(t[3] + f[3])
                          : static_cast<std::uint8_t>(t[3]);
    return c;
}

class OrvexVkDrawTextured : public OrvexVkDrawPixels {
protected:
    // A sprite from (x0, y0) to (x1, y1) showing the whole texture, with
    // 16.0 / scale texels a pixel; returns the model's pixels.
    void drawTextured(const TexturedCase& tc, int x0, int y0, int scale,
                      std::vector<std::array<std::uint8_t, 4>>& want) {
        GSDeviceVK* dev = vxvk::Device();
        const TestTexture tt = makeTexture(tc.kind, tc.aem);
        GSTexture* tex = dev->CreateSampledTexture(
            kTw, kTh, 1, tc.kind == TexKind::T8 ? GSTexture::Format::U8 : GSTexture::Format::Rgba8,
            false);
        ASSERT_NE(tex, nullptr);
        ASSERT_TRUE(tex->Update({0, 0, kTw, kTh}, tt.deviceBytes.data(),
                                tc.kind == TexKind::T8 ? kTw : kTw * 4, 0));
        GSTexture* pal = nullptr;
        if (tc.kind == TexKind::T8) {
            pal = dev->CreateSampledTexture(256, 1, 1, GSTexture::Format::Rgba8, false);
            ASSERT_NE(pal, nullptr);
            std::vector<std::uint8_t> bytes;
            for (const auto& c : tt.palette)
                bytes.insert(bytes.end(), c.begin(), c.end());
            ASSERT_TRUE(pal->Update({0, 0, 256, 1}, bytes.data(), 256 * 4, 0));
        }
        const std::array<std::uint8_t, 4> f{100, 128, 200, 0x50};
        const int x1 = x0 + kTw * scale, y1 = y0 + kTh * scale;
        // The model: texel centres at (x + 0.5) / scale.
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                std::array<int, 4> t{};
                const float u = (x - x0 + 0.5f) / scale, v = (y - y0 + 0.5f) / scale;
                if (!tc.linear) {
                    const auto& c = tt.gs[static_cast<int>(v) * kTw + static_cast<int>(u)];
                    for (int k = 0; k < 4; ++k)
                        t[k] = c[k];
                } else {
                    const float fu = u - 0.5f, fv = v - 0.5f;
                    const int bu = static_cast<int>(std::floor(fu));
                    const int bv = static_cast<int>(std::floor(fv));
                    const float wu = fu - bu, wv = fv - bv;
                    auto at = [&](int a, int b) {
                        return tt.gs[std::clamp(b, 0, kTh - 1) * kTw + std::clamp(a, 0, kTw - 1)];
                    };
                    for (int k = 0; k < 4; ++k) {
                        const float top = at(bu, bv)[k] * (1 - wu) + at(bu + 1, bv)[k] * wu;
                        const float bottom =
                            at(bu, bv + 1)[k] * (1 - wu) + at(bu + 1, bv + 1)[k] * wu;
                        t[k] = static_cast<int>(std::floor(top * (1 - wv) + bottom * wv));
                    }
                }
                want[y * kW + x] = textureFunction(tc.tfx, tc.tcc, t, f);
            }

        GSKickVertex v[4]{};
        const int xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
        const int us[4] = {0, kTw, 0, kTw}, vs[4] = {0, 0, kTh, kTh};
        for (int i = 0; i < 4; ++i) {
            v[i].x = static_cast<std::uint16_t>(xs[i] * 16);
            v[i].y = static_cast<std::uint16_t>(ys[i] * 16);
            v[i].u = static_cast<std::uint16_t>(us[i] * 16);
            v[i].v = static_cast<std::uint16_t>(vs[i] * 16);
            v[i].r = f[0];
            v[i].g = f[1];
            v[i].b = f[2];
            v[i].a = f[3];
            v[i].q = 1.0f;
        }
        std::uint16_t idx[6] = {0, 1, 2, 1, 2, 3};
        GSHardwareDrawSetup s = setupFor(v, 4, idx, 6, 2, {x0, y0, x1, y1});
        s.source_texture = tex;
        s.palette_texture = pal;
        s.vs.key = 1 | 2; // FST, TME
        s.ps.Set(F::FST, 1);
        s.ps.Set(F::TFX, tc.tfx);
        s.ps.Set(F::TCC, tc.tcc);
        s.ps.Set(F::IIP, 0);
        if (tc.kind == TexKind::Ct16) {
            s.ps.Set(F::AEM_FMT, 2);
            s.ps.Set(F::AEM, tc.aem);
            s.cb_ps.TA_MaxDepth_Af[0] = kTa0 / 255.0f;
            s.cb_ps.TA_MaxDepth_Af[1] = kTa1 / 255.0f;
        }
        if (tc.kind == TexKind::T8)
            s.ps.Set(F::PAL_FMT, 3);
        // Palettes and TEXA are applied before filtering, so those are
        // filtered in the shader and the sampler stays point.
        const bool inShader = tc.kind != TexKind::Ct32;
        s.ps.Set(F::LTF, tc.linear && inShader);
        s.sampler.key = (tc.linear && !inShader) ? (4 | (4 << 3)) : 0;
        s.cb_vs.texture_scale[0] = 1.0f / (16.0f * kTw);
        s.cb_vs.texture_scale[1] = 1.0f / (16.0f * kTh);
        s.cb_ps.WH[0] = static_cast<float>(kTw);
        s.cb_ps.WH[1] = static_cast<float>(kTh);
        s.cb_ps.WH[2] = static_cast<float>(kTw);
        s.cb_ps.WH[3] = static_cast<float>(kTh);
        dev->ExecuteHardwareDraw(s);
        dev->ReturnToPool(tex);
        if (pal)
            dev->ReturnToPool(pal);
    }
};

TEST_P(OrvexVkDrawTextured, SpritesMatchTheTextureFunction) {
    static const TexturedCase cases[] = {
        {"PSMCT32 modulate", TexKind::Ct32, 0, true, false, false},
        {"PSMCT32 decal", TexKind::Ct32, 1, true, false, false},
        {"PSMCT32 highlight", TexKind::Ct32, 2, true, false, false},
        {"PSMCT32 highlight2", TexKind::Ct32, 3, false, false, false},
        {"PSMCT32 modulate without TCC", TexKind::Ct32, 0, false, false, false},
        {"PSMCT16 decal", TexKind::Ct16, 1, true, false, false},
        {"PSMCT16 modulate with AEM", TexKind::Ct16, 0, true, false, true},
        {"PSMT8 decal", TexKind::T8, 1, true, false, false},
        {"PSMT8 highlight", TexKind::T8, 2, true, false, false},
        {"PSMCT32 bilinear decal", TexKind::Ct32, 1, true, true, false},
        {"PSMCT16 bilinear decal", TexKind::Ct16, 1, true, true, false},
        {"PSMT8 bilinear decal", TexKind::T8, 1, true, true, false},
    };
    for (const TexturedCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        model = Model{};
        rt->SetClearColor(0);
        rt->SetState(GSTexture::State::ClearPending);
        // Point cases at 1 and 2 pixels a texel, bilinear at 2 (weights of
        // 1/4 and 3/4, exact on the device's filter).
        std::vector<std::array<std::uint8_t, 4>> want(kW * kH, {0, 0, 0, 0});
        if (!tc.linear)
            drawTextured(tc, 0, 0, 1, want);
        drawTextured(tc, 8, 8, 2, want);
        model.colour = want;
        // Sampler filtering may round where the model truncates.
        expectModel(tc.linear ? 1 : 0);
    }
}

// The GS wrap modes per axis on an 8 x 8 texture drawn over three times its
// size, one texel a pixel: REPEAT and CLAMP through the sampler, the region
// modes in the shader from MinMax (REGION_CLAMP: the limits + 0.5 and + 0.1
// over the size; REGION_REPEAT: the mask and the fixed bits as they are).
TEST_P(OrvexVkDrawTextured, WrapModesPickTheGsTexel) {
    enum Wrap : unsigned { Repeat, Clamp, RegionClamp, RegionRepeat };
    struct Axis {
        Wrap wrap;
        int min, max; // MINU/MAXU or UMSK/UFIX
    };
    struct Case {
        const char* name;
        Axis u, v;
    };
    static const Case cases[] = {
        {"repeat / clamp", {Repeat, 0, 0}, {Clamp, 0, 0}},
        {"region clamp / region repeat", {RegionClamp, 2, 5}, {RegionRepeat, 3, 4}},
        {"region repeat / repeat", {RegionRepeat, 5, 2}, {Repeat, 0, 0}},
        {"clamp / region clamp", {Clamp, 0, 0}, {RegionClamp, 1, 6}},
    };
    // The GS texel index an axis reads for texel coordinate t.
    auto texel = [](const Axis& a, int t, int size) {
        switch (a.wrap) {
        case Repeat:
            return t % size;
        case Clamp:
            return std::min(t, size - 1);
        case RegionClamp:
            return std::clamp(t, a.min, a.max);
        default:
            return (t & a.min) | a.max;
        }
    };
    GSDeviceVK* dev = vxvk::Device();
    const TestTexture tt = makeTexture(TexKind::Ct32, false);
    constexpr int x0 = 4, y0 = 4, span = 3 * kTw;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model = Model{};
        rt->SetClearColor(0);
        rt->SetState(GSTexture::State::ClearPending);
        GSTexture* tex = dev->CreateSampledTexture(kTw, kTh, 1, GSTexture::Format::Rgba8, false);
        ASSERT_NE(tex, nullptr);
        ASSERT_TRUE(tex->Update({0, 0, kTw, kTh}, tt.deviceBytes.data(), kTw * 4, 0));
        for (int y = 0; y < span; ++y)
            for (int x = 0; x < span; ++x)
                model.colour[(y0 + y) * kW + x0 + x] =
                    tt.gs[texel(c.v, y, kTh) * kTw + texel(c.u, x, kTw)];
        GSKickVertex v[4]{};
        for (int i = 0; i < 4; ++i) {
            const int right = i & 1, bottom = i >> 1;
            v[i].x = static_cast<std::uint16_t>((x0 + right * span) * 16);
            v[i].y = static_cast<std::uint16_t>((y0 + bottom * span) * 16);
            v[i].u = static_cast<std::uint16_t>(right * span * 16);
            v[i].v = static_cast<std::uint16_t>(bottom * span * 16);
            v[i].r = v[i].g = v[i].b = v[i].a = 128;
            v[i].q = 1.0f;
        }
        std::uint16_t idx[6] = {0, 1, 2, 1, 2, 3};
        GSHardwareDrawSetup s = setupFor(v, 4, idx, 6, 2, {x0, y0, x0 + span, y0 + span});
        s.source_texture = tex;
        s.vs.key = 1 | 2; // FST, TME
        s.ps.Set(F::FST, 1);
        s.ps.Set(F::TFX, 1);
        s.ps.Set(F::TCC, 1);
        s.ps.Set(F::WMS, c.u.wrap);
        s.ps.Set(F::WMT, c.v.wrap);
        s.sampler.key =
            static_cast<std::uint8_t>((c.u.wrap == Repeat ? 1 : 0) | (c.v.wrap == Repeat ? 2 : 0));
        auto limits = [](const Axis& a, int size, float& lo, float& hi) {
            if (a.wrap == RegionClamp) {
                lo = (a.min + 0.5f) / size;
                hi = (a.max + 0.1f) / size;
            } else if (a.wrap == RegionRepeat) {
                lo = static_cast<float>(a.min);
                hi = static_cast<float>(a.max);
            }
        };
        limits(c.u, kTw, s.cb_ps.MinMax[0], s.cb_ps.MinMax[2]);
        limits(c.v, kTh, s.cb_ps.MinMax[1], s.cb_ps.MinMax[3]);
        s.cb_vs.texture_scale[0] = 1.0f / (16.0f * kTw);
        s.cb_vs.texture_scale[1] = 1.0f / (16.0f * kTh);
        for (int k = 0; k < 4; ++k)
            s.cb_ps.WH[k] = static_cast<float>(k % 2 ? kTh : kTw);
        dev->ExecuteHardwareDraw(s);
        dev->ReturnToPool(tex);
        expectModel();
    }
}

// The GS level of detail with the levels chosen in the shader: K - 2^L x
// log2(Q) for each pixel's Q, kept within the draw's level range, nearest
// level. Each level is one colour; Q falls from left to right across the
// sprite. Pixels whose level of detail lies near a rounding edge are not
// compared.
TEST_P(OrvexVkDrawTextured, ManualLevelOfDetailFollowsEachPixelsQ) {
    constexpr int kLevels = 5, kSize = 16;
    const std::array<std::uint8_t, 4> colours[kLevels] = {{200, 0, 0, 0x80},
                                                          {0, 200, 0, 0x80},
                                                          {0, 0, 200, 0x80},
                                                          {90, 90, 90, 0x80},
                                                          {10, 250, 130, 0x80}};
    struct Case {
        const char* name;
        float k, powL, lodMin, lodMax, q0, q1;
    };
    static const Case cases[] = {
        {"K 0, L 0", 0.0f, 1.0f, 0.0f, 4.0f, 1.0f, 0.0625f},
        {"K 1, L 1, the range kept to 0.5-3", 1.0f, 2.0f, 0.5f, 3.0f, 1.9f, 0.3f},
        {"a fixed K of 2.25", 2.25f, 1.0f, 2.25f, 2.25f, 1.0f, 0.1f},
    };
    GSDeviceVK* dev = vxvk::Device();
    GSTexture* tex =
        dev->CreateSampledTexture(kSize, kSize, kLevels, GSTexture::Format::Rgba8, false);
    ASSERT_NE(tex, nullptr);
    for (int l = 0; l < kLevels; ++l) {
        const int n = kSize >> l;
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < n * n; ++i)
            bytes.insert(bytes.end(), colours[l].begin(), colours[l].end());
        ASSERT_TRUE(tex->Update({0, 0, n, n}, bytes.data(), n * 4, l));
    }
    constexpr int x0 = 0, x1 = kW, y0 = 4, y1 = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model = Model{};
        rt->SetClearColor(0);
        rt->SetState(GSTexture::State::ClearPending);
        std::vector<bool> unsure(kW * kH, false);
        for (int x = x0; x < x1; ++x) {
            const double q = c.q0 + (c.q1 - c.q0) * (x + 0.5 - x0) / (x1 - x0);
            const double lod =
                std::clamp(c.k - c.powL * std::log2(q), double(c.lodMin), double(c.lodMax));
            const double frac = lod - std::floor(lod);
            const int level = std::clamp(static_cast<int>(std::floor(lod + 0.5)), 0, kLevels - 1);
            for (int y = y0; y < y1; ++y) {
                model.colour[y * kW + x] = colours[level];
                unsure[y * kW + x] = std::abs(frac - 0.5) < 0.02;
            }
        }
        GSKickVertex v[4]{};
        for (int i = 0; i < 4; ++i) {
            const int right = i & 1, bottom = i >> 1;
            v[i].x = static_cast<std::uint16_t>((right ? x1 : x0) * 16);
            v[i].y = static_cast<std::uint16_t>((bottom ? y1 : y0) * 16);
            v[i].q = right ? c.q1 : c.q0;
            v[i].s = v[i].t = 0.5f * v[i].q;
            v[i].r = v[i].g = v[i].b = v[i].a = 128;
        }
        std::uint16_t idx[6] = {0, 1, 2, 1, 2, 3};
        GSHardwareDrawSetup s = setupFor(v, 4, idx, 6, 2, {x0, y0, x1, y1});
        s.source_texture = tex;
        s.vs.key = 2; // TME, perspective coordinates
        s.ps.Set(F::TFX, 1);
        s.ps.Set(F::TCC, 1);
        s.ps.Set(F::MANUAL_LOD, 1);
        s.sampler.key = 2 << 3; // nearest texel, nearest level
        s.cb_ps.LODParams[0] = c.k;
        s.cb_ps.LODParams[1] = c.powL;
        s.cb_ps.LODParams[2] = c.lodMin;
        s.cb_ps.LODParams[3] = c.lodMax;
        for (int k = 0; k < 4; ++k)
            s.cb_ps.WH[k] = static_cast<float>(kSize);
        dev->ExecuteHardwareDraw(s);
        const std::vector<std::uint8_t> got = vxvk::ReadBack(rt, {0, 0, kW, kH});
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kW * kH * 4));
        int bad = 0;
        for (int i = 0; i < kW * kH; ++i)
            if (!unsure[i] && std::memcmp(&got[i * 4], model.colour[i].data(), 4) != 0 && bad++ < 8)
                ADD_FAILURE() << "pixel " << i % kW << "," << i / kW << ": " << int(got[i * 4])
                              << "," << int(got[i * 4 + 1]) << "," << int(got[i * 4 + 2])
                              << " != " << int(model.colour[i][0]) << "," << int(model.colour[i][1])
                              << "," << int(model.colour[i][2]);
    }
    dev->ReturnToPool(tex);
}

INSTANTIATE_TEST_SUITE_P(Configs, OrvexVkDrawTextured,
                         ::testing::Values(Config::Default, Config::NoTextureBarrier),
                         [](const ::testing::TestParamInfo<Config>& info) {
                             return info.param == Config::Default ? "Default" : "TextureBarrierOff";
                         });

INSTANTIATE_TEST_SUITE_P(Configs, OrvexVkDrawStencil,
                         ::testing::Values(Config::NoFramebufferFetch, Config::NoTextureBarrier),
                         [](const ::testing::TestParamInfo<Config>& info) {
                             return info.param == Config::NoFramebufferFetch
                                        ? "DisableFramebufferFetch"
                                        : "TextureBarrierOff";
                         });

INSTANTIATE_TEST_SUITE_P(Configs, OrvexVkDrawPixels,
                         ::testing::Values(Config::Default, Config::NoFramebufferFetch,
                                           Config::NoTextureBarrier),
                         [](const ::testing::TestParamInfo<Config>& info) {
                             switch (info.param) {
                             case Config::Default:
                                 return "Default";
                             case Config::NoFramebufferFetch:
                                 return "DisableFramebufferFetch";
                             case Config::NoTextureBarrier:
                                 return "TextureBarrierOff";
                             }
                             return "";
                         });

} // namespace
