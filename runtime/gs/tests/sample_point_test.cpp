// Where the CPU rasterizer samples a texture for a pixel, against a model of
// the GS's rule (gs_sample_model.h): the pixel's integer position, with
// texel centres at half-integer coordinates. Sprites and triangles, UV and
// STQ coordinates, nearest and bilinear; and the SDK font routines' line of
// text against the model of what the GS makes of it.

#include "font_text_draw.h"
#include "gs_manual.h"
#include "gs_sample_model.h"
#include "runtime/gs/gs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace veskar2;
using gs_manual::GifWriter;

constexpr uint32_t kFrameBw = 4, kTextureBase = 0x2000;
constexpr int kTexSize = 64; // 64 x 64 PSMCT32, REPEAT

// Local memory after the stream, drawn by the CPU backend from a cleared
// memory.
std::vector<uint8_t> drawOnCpuGs(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> vram(gs::localMemoryBytes, 0);
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(vram.data(), gs::localMemoryBytes, priv);
    auto owned = std::make_unique<GSCpuBackend>();
    GSCpuBackend* backend = owned.get();
    gs.setBackend(std::move(owned));
    gs.processGifPacket(stream.data(), uint32_t(stream.size()));
    std::vector<uint8_t> memory;
    backend->copyLocalMemory(memory);
    return memory;
}

// Ramps of four units a texel: a sample half a texel off is two units off,
// while the engines' sixteenths of a texel move a channel by less than one.
uint32_t texel(int u, int v) {
    u &= kTexSize - 1;
    v &= kTexSize - 1;
    return uint32_t(u * 4) | uint32_t(v * 4) << 8 | uint32_t(u * 2 + v * 2) << 16 | 0x80u << 24;
}

int channelDelta(uint32_t a, uint32_t b) {
    int m = 0;
    for (int ch = 0; ch < 4; ++ch)
        m = std::max(m, std::abs(int((a >> (8 * ch)) & 0xFF) - int((b >> (8 * ch)) & 0xFF)));
    return m;
}

uint64_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

struct SampleCase {
    const char* name;
    bool triangle; // one triangle, else a sprite
    bool fst;      // UV, else STQ
    bool linear;   // bilinear, else nearest
    double scale;  // texels a pixel
    double offset; // texel-space coordinate at the primitive's first corner
    double farQ;   // Q at the far corners (perspective, STQ triangles)
    int tolerance; // channel units
};

// Corners in pixels: (16, 16) and (16 + 48, 16 + 48); a triangle takes
// (16, 16), (64, 16), (16, 64).
constexpr double kX0 = 16, kSize = 48;

std::vector<uint8_t> sampleStream(const SampleCase& k) {
    std::vector<uint8_t> tex(kTexSize * kTexSize * 4);
    for (int v = 0; v < kTexSize; ++v)
        for (int u = 0; u < kTexSize; ++u) {
            const uint32_t t = texel(u, v);
            std::memcpy(&tex[(v * kTexSize + u) * 4], &t, 4);
        }
    GifWriter g;
    g.tag(6, gs_manual::packed, {0xE})
        .ad(0x1A, 1)
        .ad(0x18, 0)
        .ad(0x4C, gs_manual::frame(0, kFrameBw, gs_manual::PSMCT32))
        .ad(0x4E, 0x100 | 1ull << 32)
        .ad(0x40, gs_manual::scissor(0, 255, 0, 127))
        .ad(0x08, 0);
    g.raw(gs_manual::uploadPacket(kTextureBase, 1, gs_manual::PSMCT32, 0, 0, kTexSize, kTexSize,
                                  tex));
    struct Corner {
        double x, y, q;
    };
    std::vector<Corner> corners;
    if (k.triangle)
        corners = {{kX0, kX0, 1}, {kX0 + kSize, kX0, k.farQ}, {kX0, kX0 + kSize, k.farQ}};
    else
        corners = {{kX0, kX0, 1}, {kX0 + kSize, kX0 + kSize, 1}};
    const uint32_t prim = (k.triangle ? 3 : 6) | 0x10 | (k.fst ? 0x100 : 0);
    g.tag(uint32_t(5 + 3 * corners.size()), gs_manual::packed, {0xE}, true)
        .ad(0x47, 0x20000)
        .ad(0x14, k.linear ? 0x60 : 0)
        .ad(0x06, gs_manual::tex0(kTextureBase, 1, gs_manual::PSMCT32, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(0x00, prim)
        .ad(0x42, 0);
    for (const Corner& c : corners) {
        const double u = k.offset + (c.x - kX0) * k.scale, v = k.offset + (c.y - kX0) * k.scale;
        if (k.fst) {
            g.ad(0x01, 0x80808080ull | bits(1.0f) << 32);
            g.ad(0x03, uint64_t(std::lround(u * 16)) | uint64_t(std::lround(v * 16)) << 16);
        } else {
            g.ad(0x01, 0x80808080ull | bits(float(c.q)) << 32);
            g.ad(0x02, bits(float(u / kTexSize * c.q)) | bits(float(v / kTexSize * c.q)) << 32);
        }
        g.ad(0x05, uint64_t(c.x * 16) | uint64_t(c.y * 16) << 16);
    }
    return g.bytes;
}

// The texel the model says pixel (x, y) shows, or false where the pixel is
// not well inside the primitive (coverage is not what is checked here).
bool modelTexel(const SampleCase& k, int x, int y, uint32_t& out) {
    const double cx = x + 0.5, cy = y + 0.5;
    if (cx < kX0 + 1 || cy < kX0 + 1)
        return false;
    if (k.triangle ? (cx - kX0) + (cy - kX0) > kSize - 1.5
                   : (cx > kX0 + kSize - 1 || cy > kX0 + kSize - 1))
        return false;
    double u, v;
    if (k.triangle) {
        const double px[3] = {kX0, kX0 + kSize, kX0}, py[3] = {kX0, kX0, kX0 + kSize};
        const double q[3] = {1, k.farQ, k.farQ};
        double s[3], t[3];
        for (int i = 0; i < 3; ++i) {
            s[i] = k.offset + (px[i] - kX0) * k.scale;
            t[i] = k.offset + (py[i] - kX0) * k.scale;
            if (!k.fst) {
                s[i] *= q[i];
                t[i] *= q[i];
            }
        }
        const sample_model::Plane ps{
            {px[0], px[1], px[2]}, {py[0], py[1], py[2]}, {s[0], s[1], s[2]}};
        const sample_model::Plane pt{
            {px[0], px[1], px[2]}, {py[0], py[1], py[2]}, {t[0], t[1], t[2]}};
        const sample_model::Plane pq{
            {px[0], px[1], px[2]}, {py[0], py[1], py[2]}, {q[0], q[1], q[2]}};
        const double qq = k.fst ? 1.0 : pq.at(x, y);
        u = ps.at(x, y) / qq;
        v = pt.at(x, y) / qq;
    } else {
        u = k.offset + (x - kX0) * k.scale;
        v = k.offset + (y - kX0) * k.scale;
    }
    if (!k.linear) {
        out = sample_model::nearest(texel, u, v);
        return true;
    }
    double c[4];
    sample_model::bilinear(texel, u, v, c);
    out = 0;
    for (int ch = 0; ch < 4; ++ch)
        out |= uint32_t(std::lround(c[ch])) << (8 * ch);
    return true;
}

// Failure lines name the case rather than dumping its bytes.
void PrintTo(const SampleCase& k, std::ostream* os) {
    *os << k.name;
}

class SamplePoint : public testing::TestWithParam<SampleCase> {};

TEST_P(SamplePoint, TexturesAreSampledAtThePixelsIntegerPosition) {
    const SampleCase& k = GetParam();
    const std::vector<uint8_t> memory = drawOnCpuGs(sampleStream(k));
    int checked = 0, worst = 0;
    std::string first;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            uint32_t want;
            if (!modelTexel(k, x, y, want))
                continue;
            const uint32_t got = gs_manual::readAt(
                memory.data(), gs_manual::PSMCT32,
                gs_manual::locate(gs_manual::PSMCT32, 0, kFrameBw, uint32_t(x), uint32_t(y)));
            const int d = channelDelta(got, want);
            if (d > worst && first.empty() && d > k.tolerance) {
                char line[96];
                std::snprintf(line, sizeof line, "(%d, %d): %08x, the model %08x", x, y, got, want);
                first = line;
            }
            worst = std::max(worst, d);
            ++checked;
        }
    EXPECT_GT(checked, 900);
    // Through a perspective divide a bilinear channel near a half may round
    // either way in single precision; elsewhere the weights are exact.
    EXPECT_LE(worst, k.tolerance) << first;
}

const SampleCase kSampleCases[] = {
    {"SpriteUvNearest", false, true, false, 2, 0.25, 1, 0},
    {"SpriteUvBilinear", false, true, true, 1, 0, 1, 0},
    {"SpriteUvBilinearQuarterTexel", false, true, true, 1, 0.25, 1, 0},
    {"SpriteStqNearest", false, false, false, 2, 0.25, 1, 0},
    {"SpriteStqBilinear", false, false, true, 1, 0, 1, 0},
    {"TriangleUvNearest", true, true, false, 2, 0.25, 1, 0},
    {"TriangleUvBilinear", true, true, true, 1, 0, 1, 0},
    {"TriangleUvBilinearQuarterTexel", true, true, true, 1, 0.25, 1, 0},
    {"TriangleStqNearest", true, false, false, 2, 0.25, 1, 0},
    {"TriangleStqBilinear", true, false, true, 1, 0, 1, 0},
    {"TriangleStqPerspectiveBilinear", true, false, true, 1, 0, 2.5, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, SamplePoint, testing::ValuesIn(kSampleCases),
                         [](const testing::TestParamInfo<SampleCase>& info) {
                             return std::string(info.param.name);
                         });

// Depth, like the texture coordinates, is the plane's value at the pixel's
// integer position in window coordinates (the whole 12.4 offset removed),
// with its fraction dropped: triangles at fractional corners, shallow and
// steep, in 24 and 32 bits, one under an offset with a fraction, drawn with
// the depth test ALWAYS, against the model's plane in double.
struct DepthCase {
    const char* name;
    uint32_t psm;
    double x[3], y[3];
    uint32_t z[3];
    uint32_t ofx = 0, ofy = 0; // 12.4
};

const DepthCase kDepthCases[] = {
    {"Z24",
     gs_manual::PSMZ24,
     {10.25, 230.75, 40.5},
     {12.5, 30, 120.8125},
     {0x123456, 0xFEDCBA, 0x400000}},
    {"Z24Shallow", gs_manual::PSMZ24, {3.0625, 250, 120.5}, {2, 9.375, 126}, {1000, 1777, 1234}},
    {"Z32",
     gs_manual::PSMZ32,
     {5, 250, 100.6875},
     {5.5, 20, 125},
     {0x10000000, 0xF0000000, 0x80000001}},
    // The plane passes exactly through a whole unit at many pixels.
    {"Z32ThroughWholeUnits", gs_manual::PSMZ32, {10, 240, 60}, {10, 60, 240}, {100, 1100, 50100}},
    {"Z24UnderAFractionalOffset",
     gs_manual::PSMZ24,
     {10.25, 230.75, 40.5},
     {12.5, 30, 120.8125},
     {0x123456, 0xFEDCBA, 0x400000},
     8,
     12},
};

TEST(SamplePoint, DepthIsTakenAtThePixelsIntegerPositionAndTruncated) {
    constexpr uint32_t kDepthBase = 0x100;
    for (const DepthCase& k : kDepthCases) {
        GifWriter g;
        g.tag(7, gs_manual::packed, {0xE})
            .ad(0x1A, 1)
            .ad(0x18, k.ofx | uint64_t(k.ofy) << 32)
            .ad(0x4C, gs_manual::frame(0, kFrameBw, gs_manual::PSMCT32))
            .ad(0x4E, kDepthBase | uint64_t(k.psm & 0xF) << 24)
            .ad(0x40, gs_manual::scissor(0, 255, 0, 127))
            .ad(0x47, 1u << 16 | 1u << 17)
            .ad(0x00, 3);
        g.tag(6, gs_manual::packed, {0xE}, true);
        for (int i = 0; i < 3; ++i)
            g.ad(0x01, 0x80402010ull | bits(1.0f) << 32)
                .ad(0x05, (uint64_t(k.x[i] * 16) + k.ofx) | (uint64_t(k.y[i] * 16) + k.ofy) << 16 |
                              uint64_t(k.z[i]) << 32);
        const std::vector<uint8_t> memory = drawOnCpuGs(g.bytes);
        const sample_model::Plane plane{{k.x[0], k.x[1], k.x[2]},
                                        {k.y[0], k.y[1], k.y[2]},
                                        {double(k.z[0]), double(k.z[1]), double(k.z[2])}};
        const sample_model::Plane inside0{
            {k.x[0], k.x[1], k.x[2]}, {k.y[0], k.y[1], k.y[2]}, {1, 0, 0}};
        const sample_model::Plane inside1{
            {k.x[0], k.x[1], k.x[2]}, {k.y[0], k.y[1], k.y[2]}, {0, 1, 0}};
        // Where the plane lies within rounding of a whole unit the model's
        // double cannot tell which side it is on: there its value is worked
        // out exactly, in sixteenths of a pixel, as whole units plus a
        // remainder.
        const auto wholeUnits = [&k](int x, int y, double& out) {
            int64_t px[3], py[3];
            for (int i = 0; i < 3; ++i) {
                px[i] = int64_t(k.x[i] * 16);
                py[i] = int64_t(k.y[i] * 16);
            }
            const int64_t d = (px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0]);
            const int64_t z1 = int64_t(k.z[1]) - k.z[0], z2 = int64_t(k.z[2]) - k.z[0];
            const __int128 num =
                __int128((z1 * (py[2] - py[0]) - z2 * (py[1] - py[0]))) * (16 * x - px[0]) +
                __int128((z2 * (px[1] - px[0]) - z1 * (px[2] - px[0]))) * (16 * y - py[0]);
            if (num % d != 0)
                return false;
            out = double(k.z[0]) + double(num / d);
            return true;
        };
        int checked = 0, wrong = 0, whole = 0;
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 256; ++x) {
                // Pixels whose integer position lies well inside.
                const double l0 = inside0.at(x, y), l1 = inside1.at(x, y);
                if (l0 < 0.02 || l1 < 0.02 || 1 - l0 - l1 < 0.02)
                    continue;
                double want = plane.at(x, y);
                if (want - std::floor(want) < 1e-6 || std::ceil(want) - want < 1e-6) {
                    if (!wholeUnits(x, y, want))
                        continue;
                    ++whole;
                }
                uint32_t got = gs_manual::readAt(
                    memory.data(), k.psm,
                    gs_manual::locate(k.psm, kDepthBase * 32, kFrameBw, uint32_t(x), uint32_t(y)));
                if (k.psm == gs_manual::PSMZ24)
                    got &= 0xFFFFFF;
                ++checked;
                if (got != uint32_t(std::floor(want)) && wrong++ < 3)
                    ADD_FAILURE() << k.name << " (" << x << ", " << y << "): " << got
                                  << ", the model " << want;
            }
        EXPECT_GT(checked, 5000) << k.name;
        if (std::strcmp(k.name, "Z32ThroughWholeUnits") == 0) {
            EXPECT_GT(whole, 100) << "the plane meets whole units";
        }
        EXPECT_EQ(wrong, 0) << k.name << ", of " << checked;
    }
}

// The font routines' line of text: a 4-bit texture through the 8 x 2 palette,
// bilinear, MODULATE with TCC and the blend over black.
TEST(SamplePoint, FontTextFollowsTheModelOfTheRules) {
    const std::vector<uint8_t> memory = drawOnCpuGs(font_text::stream());
    int worst = 0, lit = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 128; ++x) {
            const uint32_t want = font_text::modelPixel(x, y);
            const uint32_t got = gs_manual::readAt(memory.data(), gs_manual::PSMCT32,
                                                   gs_manual::locate(gs_manual::PSMCT32, 0,
                                                                     font_text::kFrameWidth / 64,
                                                                     uint32_t(x), uint32_t(y)));
            lit += (want & 0xFF) > 16;
            worst = std::max(worst, channelDelta(got, want));
        }
    EXPECT_GT(lit, 50);
    // The model truncates its bilinear channels where the engine rounds them;
    // MODULATE and the blend carry that unit through.
    EXPECT_LE(worst, 2);
}

} // namespace
