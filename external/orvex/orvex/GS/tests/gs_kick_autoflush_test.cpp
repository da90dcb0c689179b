// The auto-flush check of the A+D vertex registers: GIF streams for its
// edge cases, the sprite shuffle exclusions on each side of their
// conditions, every mip level, the region modes and the other-layout page
// test; and, for the same layout, random sprites against a model that
// paints each earlier primitive pixel by pixel and looks for a sampled one.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gs_manual.h"
#include "kick_queue_model.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSState.h"
#include "platform/log.h"
#include "recording_gs_renderer.h"

using namespace OrvexGs;
using gs_manual::GifWriter;
using vxtest::RecordingGSRenderer;

namespace {

constexpr std::uint32_t kOfx = 0x400;
constexpr std::uint32_t kOfy = 0x200;

std::uint64_t bitsOf(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// A vertex: position in 1/16 pixel from the offset; U and V in 1/16 texel
// (FST 1) or S, T, Q (FST 0).
struct V {
    std::int32_t x, y;
    std::int32_t u = 0, v = 0;
    float s = 0.0f, t = 0.0f, q = 1.0f;
};

V px(std::int32_t x, std::int32_t y, std::int32_t u, std::int32_t v) {
    return {16 * x, 16 * y, 16 * u, 16 * v};
}

V stq(std::int32_t x, std::int32_t y, float s, float t, float q = 1.0f) {
    return {16 * x, 16 * y, 0, 0, s, t, q};
}

struct Scene {
    std::string name;
    int prim = 6;
    bool tme = true;
    bool fst = true;
    std::uint32_t fpsm = 0, fbp = 0, fbw = 4, fbmsk = 0;
    std::uint32_t zpsm = 0, zbp = 200;
    bool zmsk = true;
    std::uint32_t tpsm = 0, tbp = 0, tbw = 4, tw = 8, th = 8;
    std::uint64_t tex1 = 0, clamp = 0, mip1 = 0, mip2 = 0, test = 0;
    int overlapLevel = -1;   // the software renderer's set unless 0 or more
    int texflushBefore = -1; // TEXFLUSH before this vertex
    std::vector<V> verts;
    std::optional<bool> flushes; // by the check, at any vertex
};

std::vector<std::uint8_t> setupOf(const Scene& s) {
    GifWriter g;
    g.tag(12, gs_manual::packed, {0xE});
    g.ad(0x1A, 1);
    g.ad(0x18, kOfx | std::uint64_t{kOfy} << 32);
    g.ad(0x40, std::uint64_t{255} << 16 | std::uint64_t{255} << 48);
    g.ad(0x4C, s.fbp | std::uint64_t{s.fbw} << 16 | std::uint64_t{s.fpsm} << 24 |
                   std::uint64_t{s.fbmsk} << 32);
    g.ad(0x4E, s.zbp | std::uint64_t{s.zpsm} << 24 | std::uint64_t{s.zmsk} << 32);
    g.ad(0x06, s.tbp | std::uint64_t{s.tbw} << 14 | std::uint64_t{s.tpsm} << 20 |
                   std::uint64_t{s.tw} << 26 | std::uint64_t{s.th} << 30);
    g.ad(0x14, s.tex1);
    g.ad(0x08, s.clamp);
    g.ad(0x34, s.mip1);
    g.ad(0x36, s.mip2);
    g.ad(0x47, s.test);
    g.ad(0x00, static_cast<std::uint64_t>(s.prim) | (s.tme ? 0x10u : 0u) | (s.fst ? 0x100u : 0u));
    return g.bytes;
}

std::vector<std::uint8_t> vertexOf(const Scene& s, const V& v, bool texflush) {
    GifWriter g;
    g.tag(texflush ? 4 : 3, gs_manual::packed, {0xE});
    if (texflush) {
        g.ad(0x3F, 0);
    }
    if (s.fst) {
        g.ad(0x03, static_cast<std::uint64_t>(v.u & 0x3FFF) |
                       static_cast<std::uint64_t>(v.v & 0x3FFF) << 16);
        g.ad(0x01, 0x80808080u | bitsOf(1.0f) << 32);
    } else {
        g.ad(0x02, bitsOf(v.s) | bitsOf(v.t) << 32);
        g.ad(0x01, 0x80808080u | bitsOf(v.q) << 32);
    }
    const auto x = static_cast<std::uint16_t>(static_cast<std::int32_t>(kOfx) + v.x);
    const auto y = static_cast<std::uint16_t>(static_cast<std::int32_t>(kOfy) + v.y);
    g.ad(0x05, x | std::uint64_t{y} << 16);
    return g.bytes;
}

// The vertices after which the check flushed.
std::vector<int> autoFlushes(const Scene& s) {
    const GSConfigOptions saved = GSConfig;
    GSConfig.UserHacks_DrawBuffering = false;
    if (s.overlapLevel < 0) {
        GSConfig.renderer = GSRendererType::SW;
        GSConfig.OverlapFlushSoftware = true;
    } else {
        GSConfig.renderer = GSRendererType::Null;
        GSConfig.OverlapFlushLevel = static_cast<std::uint8_t>(s.overlapLevel);
    }
    std::vector<int> at;
    {
        auto gs = std::make_unique<RecordingGSRenderer>();
        kick_model::sendPath3(*gs, setupOf(s));
        for (std::size_t i = 0; i < s.verts.size(); ++i) {
            const std::size_t before = gs->draws.size();
            kick_model::sendPath3(*gs,
                                  vertexOf(s, s.verts[i], static_cast<int>(i) == s.texflushBefore));
            for (std::size_t d = before; d < gs->draws.size(); ++d) {
                if (gs->draws[d].flushReason == GSFlushAutoFlush) {
                    at.push_back(static_cast<int>(i));
                }
            }
        }
    }
    GSConfig = saved;
    return at;
}

std::uint64_t tex1Mip(std::uint32_t mxl, std::uint32_t mmin, bool lcm, std::int32_t k,
                      std::uint32_t l = 0) {
    return (lcm ? 1u : 0u) | std::uint64_t{mxl} << 2 | std::uint64_t{mmin} << 6 |
           std::uint64_t{l} << 19 | (static_cast<std::uint64_t>(k) & 0xFFF) << 32;
}

std::uint64_t clampOf(std::uint32_t wms, std::uint32_t wmt, std::uint32_t minu, std::uint32_t maxu,
                      std::uint32_t minv, std::uint32_t maxv) {
    return wms | wmt << 2 | std::uint64_t{minu} << 4 | std::uint64_t{maxu} << 14 |
           std::uint64_t{minv} << 24 | std::uint64_t{maxv} << 34;
}

// A sprite drawn over the frame's top left, then one that reads it.
Scene readsItsFrame(const std::string& name) {
    Scene s;
    s.name = name;
    s.verts = {px(0, 0, 100, 0), px(16, 16, 100, 0), px(100, 0, 4, 0), px(132, 8, 36, 8)};
    return s;
}

std::vector<Scene> edgeScenes() {
    std::vector<Scene> out;
    Scene s = readsItsFrame("a sprite reading the frame it draws");
    s.flushes = true;
    out.push_back(s);

    s = readsItsFrame("untextured");
    s.tme = false;
    s.flushes = false;
    out.push_back(s);

    s = readsItsFrame("texels outside the draw's bounds");
    s.verts[2].u = 16 * 40;
    s.verts[3].u = 16 * 60;
    s.flushes = false;
    out.push_back(s);

    s = readsItsFrame("the first sprite of a draw reads its own pixels");
    s.verts = {px(0, 0, 0, 0), px(16, 16, 16, 16)};
    s.flushes = false;
    out.push_back(s);

    // PSMT4HL at ZBP over a written PSMZ24: the formats share no stored bits.
    s = readsItsFrame("PSMT4HL over a written PSMZ24");
    s.tpsm = 0x2C;
    s.tbp = 200 * 32;
    s.zpsm = 0x1; // PSMZ24
    s.zmsk = false;
    s.flushes = false;
    out.push_back(s);
    s.name = "PSMCT32 over a written PSMZ32";
    s.tpsm = 0;
    s.zpsm = 0;
    s.flushes = true;
    out.push_back(s);
    s.name = "PSMCT32 over a PSMZ32 that is not written";
    s.zmsk = true;
    s.flushes = false;
    out.push_back(s);

    // The frame is not written: alpha test NEVER keeping only Z.
    s = readsItsFrame("frame kept by the alpha test");
    s.test = 1 | 2u << 12;
    s.flushes = false;
    out.push_back(s);
    s.name = "frame written past a failing alpha test";
    s.test = 1 | 1u << 12;
    s.flushes = true;
    out.push_back(s);

    s = readsItsFrame("check level 1 still checks sprites");
    s.overlapLevel = 1;
    s.flushes = true;
    out.push_back(s);
    Scene t;
    t.name = "check level 1 does not check triangles";
    t.prim = 3;
    t.overlapLevel = 1;
    t.verts = {px(0, 0, 100, 0), px(16, 0, 100, 0), px(0, 16, 100, 0),
               px(100, 0, 4, 0), px(132, 0, 36, 8), px(100, 8, 4, 8)};
    t.flushes = false;
    out.push_back(t);
    t.name = "check level 2 checks triangles";
    t.overlapLevel = 2;
    t.flushes = true;
    out.push_back(t);

    // A strip is checked every second triangle unless a TEXFLUSH came.
    Scene st;
    st.name = "strip triangle at an odd index count";
    st.prim = 4;
    st.verts = {px(0, 0, 100, 0), px(16, 0, 100, 0), px(0, 16, 100, 0), px(100, 40, 4, 0)};
    st.flushes = false;
    out.push_back(st);
    st.name = "strip triangle at an odd index count after TEXFLUSH";
    st.texflushBefore = 3;
    st.flushes = true;
    out.push_back(st);
    st.name = "strip after TEXFLUSH: texels off the bounds";
    st.verts[3] = px(100, 40, 200, 200);
    st.verts[0].u = st.verts[1].u = st.verts[2].u = 16 * 150;
    st.verts[0].v = st.verts[1].v = st.verts[2].v = 16 * 150;
    st.flushes = false;
    out.push_back(st);

    // Same page as the last texel of the draw.
    s = readsItsFrame("the new texels start in the page the last ended");
    s.verts[1].u = 16 * 10;
    s.flushes = false;
    out.push_back(s);

    // Region modes: the last texel clamped into the new texels' page.
    s = readsItsFrame("WMS 2 clamps the last texel into the page");
    s.clamp = clampOf(2, 0, 0, 8, 0, 0);
    s.flushes = false;
    out.push_back(s);
    s.name = "WMS 3 clamps the last texel into the page";
    s.clamp = clampOf(3, 0, 0x3F, 0, 0, 0);
    s.flushes = false;
    out.push_back(s);
    s.name = "WMS 1 changes nothing";
    s.clamp = clampOf(1, 0, 0, 8, 0, 0);
    s.flushes = true;
    out.push_back(s);
    Scene r;
    r.name = "reads the frame a page lower";
    r.verts = {px(0, 0, 0, 100), px(16, 16, 0, 100), px(100, 0, 0, 4), px(132, 8, 8, 36)};
    r.flushes = true;
    out.push_back(r);
    r.name = "WMT 2 clamps the last texel into the page";
    r.clamp = clampOf(0, 2, 0, 0, 0, 8);
    r.flushes = false;
    out.push_back(r);
    r.name = "WMT 3 clamps the last texel into the page";
    r.clamp = clampOf(0, 3, 0, 0, 0x1F, 0);
    r.flushes = false;
    out.push_back(r);

    // The level of detail from log2 |Q| with unusual Q (RGBAQ keeps
    // infinities; zero and NaN it replaces).
    for (float q : {0.0f, NAN, INFINITY, -INFINITY, 1e-30f}) {
        Scene m;
        m.name = "log2 |Q| of Q " + std::to_string(q);
        m.fst = false;
        m.tex1 = tex1Mip(3, 3, false, 0, 2);
        m.verts = {stq(0, 0, 0.0f, 0.0f, q), stq(64, 64, 0.0f, 0.0f, q),
                   stq(100, 0, 0.5f, 0.25f, q), stq(132, 8, -1.0f, 0.0f, q)};
        out.push_back(m);
    }

    // Other layout: a 16-bit texture (64 × 64 pages) over a 32-bit frame
    // (64 × 32 pages) drawn at rows 96-127: texel rows 100-109 meet the
    // bounds but lie in texture page row 1, the bounds in frame page row 3.
    Scene o;
    o.name = "other layout, pages apart";
    o.tpsm = 0x02;
    o.verts = {px(0, 96, 100, 0), px(16, 128, 100, 0), px(100, 0, 4, 100), px(132, 8, 36, 110)};
    o.flushes = false;
    out.push_back(o);
    o.name = "other layout, pages met";
    o.verts[3].v = 16 * 200;
    o.flushes = true;
    out.push_back(o);
    o.name = "other layout, fewer frame pages a row";
    o.verts[3].v = 16 * 110;
    o.tbw = 8; // 8 pages a row against the frame's 4
    o.flushes = true;
    out.push_back(o);
    o.name = "other layout, more frame pages a row, texels in the first two page rows";
    o.tbw = 2;
    o.flushes = false;
    out.push_back(o);
    o.name = "other layout, more frame pages a row, texels past two page rows";
    o.verts[3].v = 16 * 130;
    o.flushes = true;
    out.push_back(o);
    return out;
}

// The sprite shuffle exclusions, once on each side of each condition.
std::vector<Scene> exclusionScenes() {
    std::vector<Scene> out;
    // A: both 16-bit; |u - x| of the first sprite's first vertex against the
    // new vertex's.
    Scene a;
    a.name = "A: the same |u - x|";
    a.fpsm = a.tpsm = 0x02;
    a.verts = {px(0, 0, 64, 0), px(8, 8, 72, 8), px(32, 0, 0, 0), px(40, 8, 104, 8)};
    a.flushes = false;
    out.push_back(a);
    a.name = "A: another |u - x|";
    a.verts[3].u = 16 * 100;
    a.flushes = true;
    out.push_back(a);
    a.name = "A: S/Q with Q 0 on the first sprite";
    a.fst = false;
    a.tw = a.th = 8;
    a.verts = {stq(0, 0, 0.25f, 0.0f, 0.0f), stq(8, 8, 0.28125f, 0.03125f), stq(32, 0, 0.0f, 0.0f),
               stq(40, 8, 0.40625f, 0.03125f)};
    a.flushes.reset();
    out.push_back(a);
    for (float q : {NAN, INFINITY, -INFINITY, 0.0f}) {
        a.name = "A: S/Q with an unusual Q on the new vertex";
        a.verts[3].q = q;
        out.push_back(a);
    }

    // B: 16-bit frame, 32-bit texture, only B and A written; the first
    // sprite 8 × 8 with bit 7 of its left edge set.
    Scene b;
    b.name = "B: an 8 x 8 first sprite at x 8";
    b.fpsm = 0x02;
    b.fbmsk = 0x0000FFFF;
    b.verts = {px(8, 0, 64, 0), px(16, 8, 72, 8), px(100, 0, 0, 0), px(132, 8, 32, 8)};
    b.flushes = false;
    out.push_back(b);
    b.name = "B: an 8 x 8 first sprite at x 16";
    b.verts[0].x = 16 * 16;
    b.verts[1].x = 16 * 24;
    b.flushes = true;
    out.push_back(b);
    b.name = "B: the channel mask differs";
    b.verts[0].x = 16 * 8;
    b.verts[1].x = 16 * 16;
    b.fbmsk = 0;
    b.flushes = true;
    out.push_back(b);

    // C: 32-bit frame, 16-bit texture, only A written; bit 7 of the first
    // sprite's left texel clear.
    Scene c;
    c.name = "C: the first sprite's texels at 64";
    c.tpsm = 0x02;
    c.fbmsk = 0x00FFFFFF;
    c.verts = {px(0, 0, 64, 0), px(8, 8, 72, 8), px(100, 0, 0, 0), px(132, 8, 32, 8)};
    c.flushes = false;
    out.push_back(c);
    c.name = "C: the first sprite's texels at 72";
    c.verts[0].u = 16 * 72;
    c.verts[1].u = 16 * 80;
    c.flushes = true;
    out.push_back(c);

    // D: PSMT8 within 64 × 64 bounds: a region mode (or the first two
    // vertices' steps) skips.
    Scene d;
    d.name = "D: PSMT8 with WMS 2";
    d.tpsm = 0x13;
    d.fbw = 2;
    d.verts = {px(0, 0, 200, 0), px(16, 16, 216, 16), px(100, 0, 0, 0), px(132, 8, 32, 8)};
    d.clamp = clampOf(2, 0, 0, 255, 0, 0);
    d.flushes = false;
    out.push_back(d);
    d.name = "D: PSMT8 with WMS 0";
    d.clamp = 0;
    d.flushes = true;
    out.push_back(d);
    d.name = "D: PSMT8 with a first sprite 2 pixels high";
    d.verts[1].y = 16 * 2;
    d.flushes = false;
    out.push_back(d);
    d.name = "D: PSMT8 with bounds 80 pixels wide";
    d.verts[1] = px(80, 16, 216, 16);
    d.flushes = true;
    out.push_back(d);
    return out;
}

// Mip level i alone searched (LCM 1, K = 16 i) and at the frame's base: the
// new sprite's texels reach left of the texture, so at every level they
// start a page the last texel is not in.
std::vector<Scene> mipScenes() {
    std::vector<Scene> out;
    for (std::uint32_t level = 0; level <= 7; ++level) {
        for (int match = 0; match < 2; ++match) {
            Scene s;
            s.name =
                "mip level " + std::to_string(level) + (match ? " at the frame" : " elsewhere");
            s.fst = false;
            s.tw = s.th = 10;
            s.tex1 = tex1Mip(std::max(level, 1u), 3, true, static_cast<std::int32_t>(16 * level));
            const std::uint64_t at = match ? 0 : 50 * 32;
            const std::uint64_t away = 60 * 32;
            std::uint64_t base[7];
            for (std::uint64_t& b : base) {
                b = away;
            }
            if (level <= 6) {
                base[level] = at;
            }
            s.tbp = static_cast<std::uint32_t>(level == 7 ? at : base[0]);
            s.mip1 = base[1] | std::uint64_t{4} << 14 | base[2] << 20 | std::uint64_t{4} << 34 |
                     base[3] << 40 | std::uint64_t{4} << 54;
            s.mip2 = base[4] | std::uint64_t{4} << 14 | base[5] << 20 | std::uint64_t{4} << 34 |
                     base[6] << 40 | std::uint64_t{4} << 54;
            s.verts = {stq(0, 0, 0.0f, 0.0f), stq(255, 255, 0.0f, 0.0f), stq(100, 0, 0.5f, 0.25f),
                       stq(132, 8, -1.0f, 0.0f)};
            s.flushes = match == 1;
            out.push_back(s);
        }
    }
    return out;
}

std::vector<std::string>* g_lines = nullptr;

TEST(OrvexGsKickAutoFlush, TheSeventhLevelAsksForAReportAtTheTracker) {
    std::vector<std::string> lines;
    g_lines = &lines;
    logSetSink(1, [](int, int, std::string_view text) {
        if (text.find("lod") != std::string_view::npos) {
            g_lines->emplace_back(text);
        }
    });
    // MXL 7 with LCM 0 and no level at the frame: the line once per check.
    Scene s = readsItsFrame("no level at the frame");
    s.tbp = 50 * 32;
    s.tex1 = tex1Mip(7, 2, false, 0);
    s.mip1 = (60 * 32) | std::uint64_t{60 * 32} << 20 | std::uint64_t{60 * 32} << 40;
    s.mip2 = s.mip1;
    const std::vector<int> at = autoFlushes(s);
    logSetSink(0, nullptr);
    g_lines = nullptr;
    EXPECT_TRUE(at.empty());
    // The second sprite is checked; the first starts the draw.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("GS: Invalid guest lod setting. Please report: "
                            "https://github.com/veskar2-pc/veskar2-pc/issues"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(std::string(kGSIssueTracker), "https://github.com/veskar2-pc/veskar2-pc/issues");
}

// ---- The same layout against painted pixels ----

struct Box {
    std::int32_t x0, y0, x1, y1;
};

struct PaintModel {
    std::vector<std::array<V, 2>> sprites; // the draw's, in order
    Box bounds{};
    int* walksWithoutOverlap = nullptr;

    static Box texelBox(const V& a, const V& b) {
        Box t{std::min(a.u, b.u) >> 4, std::min(a.v, b.v) >> 4, std::max(a.u, b.u) >> 4,
              std::max(a.v, b.v) >> 4};
        if (t.x0 == t.x1) {
            ++t.x1;
        }
        if (t.y0 == t.y1) {
            ++t.y1;
        }
        return t;
    }

    // Whether the new sprite (a, b) flushes the draw. PSMCT32 frame and
    // texture at one base, one width, FST 1, no mip levels, scissor
    // 256 × 256, CLAMP of (wms, wmt, minu, maxu, minv, maxv).
    bool flushes(const V& a, const V& b, const std::array<std::uint32_t, 6>& clamp) const {
        if (sprites.empty()) {
            return false;
        }
        Box t = texelBox(a, b);
        const V& last = sprites.back()[1];
        std::int32_t lu = last.u >> 4, lv = last.v >> 4;
        auto region = [](std::uint32_t mode, std::int32_t mn, std::int32_t mx, std::int32_t& p,
                         std::int32_t& q, std::int32_t& r) {
            if (mode < 2) {
                return;
            }
            const std::int32_t lo = mode == 2 ? mn : mx;
            const std::int32_t hi = mode == 2 ? mx : (mx | mn);
            p = std::clamp(p, lo, hi);
            q = std::clamp(q, lo, hi);
            r = std::clamp(r, lo, hi);
        };
        region(clamp[0], static_cast<std::int32_t>(clamp[2]), static_cast<std::int32_t>(clamp[3]),
               t.x0, t.x1, lu);
        region(clamp[1], static_cast<std::int32_t>(clamp[4]), static_cast<std::int32_t>(clamp[5]),
               t.y0, t.y1, lv);
        // Texels the draw so far may have written.
        auto meets = [](const Box& p, const Box& q) {
            return std::min(p.x1, q.x1) > std::max(p.x0, q.x0) &&
                   std::min(p.y1, q.y1) > std::max(p.y0, q.y0);
        };
        if (!meets(t, bounds)) {
            return false;
        }
        if (((t.x0 ^ lu) & ~63) == 0 && ((t.y0 ^ lv) & ~31) == 0) {
            return false;
        }
        // Paint each earlier sprite's pixels (its box, the far edge
        // included for a single-pixel extent) and look for one in the
        // texel box and the scissor.
        for (const auto& sp : sprites) {
            const std::int32_t xa = sp[0].x >> 4, ya = sp[0].y >> 4;
            const std::int32_t xb = ((sp[1].x >> 4) - 1) + 1, yb = ((sp[1].y >> 4) - 1) + 1;
            std::int32_t x0 = std::min(xa, xb), x1 = std::max(xa, xb);
            std::int32_t y0 = std::min(ya, yb), y1 = std::max(ya, yb);
            if (x0 == x1) {
                ++x1;
            }
            if (y0 == y1) {
                ++y1;
            }
            for (std::int32_t y = y0; y < y1; ++y) {
                for (std::int32_t x = x0; x < x1; ++x) {
                    const bool inTexels = x >= t.x0 && x < t.x1 && y >= t.y0 && y < t.y1;
                    const bool inScissor = x >= 0 && x < 256 && y >= 0 && y < 256;
                    if (inTexels && inScissor) {
                        return true;
                    }
                }
            }
        }
        ++*walksWithoutOverlap;
        return false;
    }

    void accept(const V& a, const V& b) {
        // Whole-pixel corners: the box is the covered pixels.
        const Box p{std::clamp(std::min(a.x, b.x) >> 4, 0, 256),
                    std::clamp(std::min(a.y, b.y) >> 4, 0, 256),
                    std::clamp(std::max(a.x, b.x) >> 4, 0, 256),
                    std::clamp(std::max(a.y, b.y) >> 4, 0, 256)};
        if (sprites.empty()) {
            bounds = p;
        } else {
            bounds = {std::min(bounds.x0, p.x0), std::min(bounds.y0, p.y0),
                      std::max(bounds.x1, p.x1), std::max(bounds.y1, p.y1)};
        }
        sprites.push_back({a, b});
    }
};

// Scenes of PSMCT32 sprites over their own frame with UV, no mip levels and
// no alpha test also go through the painted-pixel model.
bool paintable(const Scene& s) {
    return s.prim == 6 && s.tme && s.fst && s.fpsm == 0 && s.tpsm == 0 && s.fbw == s.tbw &&
           s.tbp == s.fbp * 32 && s.tex1 == 0 && s.test == 0 && s.fbmsk == 0 &&
           s.texflushBefore < 0 && s.overlapLevel != 1;
}

std::vector<int> paintedFlushes(const Scene& s) {
    const auto field = [&](int shift, std::uint64_t mask) {
        return static_cast<std::uint32_t>((s.clamp >> shift) & mask);
    };
    const std::array<std::uint32_t, 6> clamp = {field(0, 3),      field(2, 3),
                                                field(4, 0x3FF),  field(14, 0x3FF),
                                                field(24, 0x3FF), field(34, 0x3FF)};
    int walks = 0;
    PaintModel m;
    m.walksWithoutOverlap = &walks;
    std::vector<int> want;
    for (std::size_t k = 0; k + 1 < s.verts.size(); k += 2) {
        if (m.flushes(s.verts[k], s.verts[k + 1], clamp)) {
            want.push_back(static_cast<int>(k + 1));
            m = PaintModel{};
            m.walksWithoutOverlap = &walks;
        }
        m.accept(s.verts[k], s.verts[k + 1]);
    }
    return want;
}

void expectScenes(const std::vector<Scene>& scenes) {
    int painted = 0;
    for (const Scene& s : scenes) {
        const std::vector<int> at = autoFlushes(s);
        if (s.flushes) {
            EXPECT_EQ(!at.empty(), *s.flushes) << s.name;
        }
        if (paintable(s)) {
            EXPECT_EQ(at, paintedFlushes(s)) << s.name << " (painted)";
            ++painted;
        }
    }
    testing::Test::RecordProperty("painted", painted);
}

TEST(OrvexGsKickAutoFlush, EdgeCases) {
    expectScenes(edgeScenes());
}

TEST(OrvexGsKickAutoFlush, SpriteShuffleExclusionsOnEachSide) {
    expectScenes(exclusionScenes());
}

TEST(OrvexGsKickAutoFlush, EveryMipLevelIsSearched) {
    expectScenes(mipScenes());
}

TEST(OrvexGsKickAutoFlush, SameLayoutAgreesWithPaintedPixels) {
    std::mt19937 rng(57);
    int flushed = 0;
    int walksWithoutOverlap = 0;
    for (int row = 0; row < 600; ++row) {
        Scene s;
        s.name = "painted row " + std::to_string(row);
        std::array<std::uint32_t, 6> clamp{};
        if (rng() % 3 == 0) {
            auto r = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
            clamp = {r(4), r(4), r(256), r(256), r(256), r(256)};
            s.clamp = clampOf(clamp[0], clamp[1], clamp[2], clamp[3], clamp[4], clamp[5]);
        }
        const int count = 2 + static_cast<int>(rng() % 5);
        for (int k = 0; k < count; ++k) {
            const std::int32_t x = static_cast<std::int32_t>(rng() % 200);
            const std::int32_t y = static_cast<std::int32_t>(rng() % 200);
            const std::int32_t w = 1 + static_cast<std::int32_t>(rng() % 80);
            const std::int32_t h = 1 + static_cast<std::int32_t>(rng() % 80);
            // Texels mostly where the sprites are, at times far off.
            const std::int32_t u = static_cast<std::int32_t>(rng() % (rng() % 4 ? 256 : 1000));
            const std::int32_t v = static_cast<std::int32_t>(rng() % (rng() % 4 ? 256 : 1000));
            const std::int32_t tw = static_cast<std::int32_t>(rng() % 64);
            const std::int32_t th = static_cast<std::int32_t>(rng() % 64);
            s.verts.push_back(px(x, y, u, v));
            s.verts.push_back(px(x + w, y + h, std::min(u + tw, 1023), std::min(v + th, 1023)));
        }
        const std::vector<int> at = autoFlushes(s);
        PaintModel m;
        m.walksWithoutOverlap = &walksWithoutOverlap;
        std::vector<int> want;
        for (int k = 0; k < count; ++k) {
            const V& a = s.verts[2 * k];
            const V& b = s.verts[2 * k + 1];
            if (m.flushes(a, b, clamp)) {
                want.push_back(2 * k + 1);
                m = PaintModel{};
                m.walksWithoutOverlap = &walksWithoutOverlap;
            }
            m.accept(a, b);
        }
        flushed += static_cast<int>(want.size());
        EXPECT_EQ(at, want) << s.name;
    }
    // Both outcomes of the walk are well represented.
    EXPECT_GT(flushed, 100);
    EXPECT_GT(walksWithoutOverlap, 100);
}

} // namespace
