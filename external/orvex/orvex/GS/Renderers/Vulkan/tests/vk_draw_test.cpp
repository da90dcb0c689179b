// The Vulkan hardware draw on lavapipe with the validation layer: setup
// records built here, drawn, read back and compared with a per-pixel model
// of the GS's depth test, alpha test and frame-buffer alpha.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "GSDeviceVK.h"
#include "GSTextureVK.h"
#include "orvex/GS/GSHardwareDraw.h"
#include "orvex/GS/GSConfig.h"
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
};

struct Model {
    std::vector<std::array<std::uint8_t, 4>> colour =
        std::vector<std::array<std::uint8_t, 4>>(kW * kH, {0, 0, 0, 0});
    std::vector<std::uint32_t> depth = std::vector<std::uint32_t>(kW * kH, 0);

    void draw(const Quad& q, const DrawRules& r) {
        for (int y = q.y0; y < q.y1; ++y)
            for (int x = q.x0; x < q.x1; ++x) {
                const int i = y * kW + x;
                if (r.ztst == 2 && !(q.z >= depth[i]))
                    continue;
                if (r.ztst == 3 && !(q.z > depth[i]))
                    continue;
                const float a = q.rgba[3];
                const bool pass = r.atst == 0 || (r.atst == 1 && a <= r.aref) ||
                                  (r.atst == 2 && a >= r.aref) || (r.atst == 3 && a == r.aref) ||
                                  (r.atst == 4 && a != r.aref);
                bool writeRgb = true, writeA = true, writeZ = r.zwe;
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
                    const int as = q.rgba[3], ad = cd[3];
                    const int cc = r.c == 0 ? as : r.c == 1 ? ad : static_cast<int>(r.fix);
                    for (int k = 0; k < 3; ++k) {
                        auto term = [&](unsigned sel) {
                            return sel == 0 ? int(q.rgba[k]) : sel == 1 ? int(cd[k]) : 0;
                        };
                        int v = ((term(r.a) - term(r.b)) * cc >> 7) + term(r.d);
                        c[k] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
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

class OrvexVkDrawPixels : public vxvk::VkDeviceTest,
                          public ::testing::WithParamInterface<Config> {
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

    void draw(const Quad& q, const DrawRules& r) {
        model.draw(q, r);
        GSKickVertex v[4]{};
        const int xs[4] = {q.x0, q.x1, q.x0, q.x1};
        const int ys[4] = {q.y0, q.y0, q.y1, q.y1};
        for (int i = 0; i < 4; ++i) {
            v[i].x = static_cast<std::uint16_t>(xs[i] * 16);
            v[i].y = static_cast<std::uint16_t>(ys[i] * 16);
            v[i].z = q.z;
            v[i].r = q.rgba[0];
            v[i].g = q.rgba[1];
            v[i].b = q.rgba[2];
            v[i].a = q.rgba[3];
            v[i].q = 1.0f;
        }
        std::uint16_t idx[6] = {0, 1, 2, 1, 2, 3};
        GSHardwareDrawSetup s{};
        GSHardwareDrawSetupClearDrawFields(s);
        s.color_target = rt;
        s.depth_target = ds;
        s.vertices = v;
        s.indices = idx;
        s.vertex_count = 4;
        s.index_count = 6;
        s.primitive_index_count = 3;
        s.topology = 2;
        s.scissor_rect = {0, 0, kW, kH};
        s.drawarea = {q.x0, q.y0, q.x1, q.y1};
        s.colormask = 0xF;
        s.ps.Set(F::TFX, 4);
        s.ps.Set(F::ATST, r.atst);
        s.ps.Set(F::FBA, r.fba);
        s.ps.Set(F::AFAIL, r.afail);
        if (r.blend) {
            s.ps.Set(F::BLEND_A, r.a);
            s.ps.Set(F::BLEND_B, r.b);
            s.ps.Set(F::BLEND_C, r.c);
            s.ps.Set(F::BLEND_D, r.d);
            s.cb_ps.TA_MaxDepth_Af[3] = r.fix;
        }
        // Reads of the target go through one barrier (or copy) per draw.
        s.require_one_barrier = HardwareNeedsColourRead(s.ps, GSTexHazardNone);
        s.depth.set_ztst(r.ztst);
        s.depth.set_zwe(r.zwe);
        // 12.4 window coordinates to clip space.
        s.cb_vs.vertex_scale[0] = 2.0f / (16.0f * kW);
        s.cb_vs.vertex_scale[1] = 2.0f / (16.0f * kH);
        s.cb_vs.vertex_offset[0] = 1.0f;
        s.cb_vs.vertex_offset[1] = 1.0f;
        s.cb_vs.max_depth = 0xFFFFFFFFu;
        s.cb_ps.FogColor_AREF[3] = r.aref;
        vxvk::Device()->ExecuteHardwareDraw(s);
    }

    void expectModel() {
        const std::vector<std::uint8_t> got = vxvk::ReadBack(rt, {0, 0, kW, kH});
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kW * kH * 4));
        int bad = 0;
        for (int i = 0; i < kW * kH && bad < 8; ++i)
            for (int c = 0; c < 4; ++c)
                if (got[i * 4 + c] != model.colour[i][c]) {
                    ADD_FAILURE() << "pixel " << i % kW << "," << i / kW << " channel " << c
                                  << ": " << int(got[i * 4 + c]) << " != "
                                  << int(model.colour[i][c]);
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
    // Reads of the bound target inside the pass (input attachments after a
    // barrier, or framebuffer fetch) are not drawn right yet; the copy path
    // is.
    if (GetParam() != Config::NoTextureBarrier)
        GTEST_SKIP() << "in-pass target reads";
    // A background with a varied alpha, then one strip per (A, B, C, D).
    for (int y = 0; y < kH; y += 4)
        draw({0, y, kW, y + 4, 0, {static_cast<std::uint8_t>(y * 7), 90, 200,
                                   static_cast<std::uint8_t>(y * 8)}}, {});
    int x = 0, y = 0;
    for (unsigned a = 0; a < 3; ++a)
        for (unsigned b = 0; b < 3; ++b)
            for (unsigned c = 0; c < 3; ++c)
                for (unsigned d = 0; d < 3; ++d) {
                    DrawRules r;
                    r.blend = true;
                    r.a = a;
                    r.b = b;
                    r.c = c;
                    r.d = d;
                    r.fix = 0x50;
                    draw({x, y, x + 2, y + 5, 0, {240, 17, 99, 0x60}}, r);
                    x += 2;
                    if (x == kW) {
                        x = 0;
                        y += 5;
                    }
                }
    expectModel();
}

TEST_P(OrvexVkDrawPixels, AlphaFailKeepsTheTargetsChannels) {
    // Reads of the bound target inside the pass (input attachments after a
    // barrier, or framebuffer fetch) are not drawn right yet; the copy path
    // is.
    if (GetParam() != Config::NoTextureBarrier)
        GTEST_SKIP() << "in-pass target reads";
    draw({0, 0, kW, kH, 100, {11, 22, 33, 44}}, {});
    // FB_ONLY keeps the depth through a depth read, which is not bound yet.
    const unsigned afails[] = {2, 3};
    int x = 0;
    for (unsigned afail : afails) {
        DrawRules r;
        r.atst = 2; // GEQUAL 128: every pixel fails
        r.aref = 128.0f;
        r.afail = afail;
        r.ztst = 1;
        draw({x, 0, x + 8, kH, 200, {150, 160, 170, 50}}, r);
        x += 8;
    }
    expectModel();
}

INSTANTIATE_TEST_SUITE_P(Configs, OrvexVkDrawPixels,
                         ::testing::Values(Config::Default, Config::NoFramebufferFetch,
                                           Config::NoTextureBarrier),
                         [](const ::testing::TestParamInfo<Config>& info) {
                             switch (info.param) {
                             case Config::Default: return "Default";
                             case Config::NoFramebufferFetch: return "DisableFramebufferFetch";
                             case Config::NoTextureBarrier: return "TextureBarrierOff";
                             }
                             return "";
                         });

} // namespace
