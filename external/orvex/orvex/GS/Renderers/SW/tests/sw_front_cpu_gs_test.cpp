// The software renderer through the GS core (renderer type 13) against the
// toolkit's CPU GS: the same GIF streams go to both, and local memory after
// each scene is compared, at 0, 1 and 4 rasterizer threads.
//
// Scenes both engines define alike must give equal memory byte for byte.
// The raster scenes also draw what the two define differently; each lists
// what it may differ in, and why:
// - coverage: a row's span here is ceil(xl) <= x < ceil(xr) and rows are
//   taken at their top edge; the CPU GS tests pixel centres with its own fixed
//   point, so edge pixels of triangles and lines may be drawn by one only;
//   sprite corners between pixels round up here and down there, points land
//   on floor(x + 0.5) here and on the truncated x there;
// - interpolants: colour, depth, fog and S/T/Q are float plane gradients
//   here and fixed point there, a unit or so apart in the last place, more
//   where a perspective divide or bilinear weights multiply the difference;
// - sampling: both take texels at the pixel's integer position, but the CPU
//   GS draws the pixels whose centres are covered, so along a slanted edge
//   it samples up to a pixel beyond the primitive (where a REPEAT texture
//   wraps to its far side) at pixels this renderer leaves out;
// - depth: a sprite depth above the depth format's largest value is clamped
//   here and cut to its low bits there.
// Any other difference fails the scene and writes both frames as PNGs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "GSTextureCacheSW.h"
#include "font_text_draw.h"
#include "gs_manual.h"
#include "orvex/GS/GSDump.h"
#include "raster_scenes.h"
#include "sw_agreeing_scenes.h"
#include "sw_child_run.h"
#include "sw_front_fixture.h"
#include "temp_folder.h"

namespace {

using sw_test::CpuGs;
using sw_test::SoftwareGs;

struct Difference {
    std::size_t outsideBytes = 0; // bytes outside the frame and depth buffers
    std::size_t firstOutside = 0;
    int frameCoverage = 0, frameValue = 0, depthCoverage = 0, depthValue = 0;
    int frameChannel = 0;         // largest channel difference where both drew
    std::uint64_t depthDelta = 0; // largest depth difference where both drew
    std::string firstPixel;
};

struct Buffers {
    std::uint32_t fbp = 0, fpsm = 0, zbp = 0, zpsm = 0;
};

// The start image, the uploads of every scene and local memory after them
// on the CPU GS: the same for every scene.
struct SceneBase {
    std::vector<std::uint8_t> start = raster_scenes::startImage();
    std::vector<std::uint8_t> setup = raster_scenes::setupStream();
    std::vector<std::uint8_t> afterSetup;
    SceneBase() {
        CpuGs cpu(start);
        cpu.Send(setup);
        afterSetup = cpu.Memory();
    }
};
const SceneBase& Base() {
    static const SceneBase base;
    return base;
}

int ChannelDelta(std::uint32_t a, std::uint32_t b, std::uint32_t psm) {
    int m = 0;
    const bool c16 = psm == 0x02 || psm == 0x0A;
    const int channels = c16 ? 3 : psm == 0x01 ? 3 : 4;
    for (int i = 0; i < channels; i++) {
        const int sh = c16 ? 5 * i : 8 * i;
        const std::uint32_t mask = c16 ? 0x1F : 0xFF;
        m = std::max(
            m, std::abs(static_cast<int>((a >> sh) & mask) - static_cast<int>((b >> sh) & mask)));
    }
    if (c16 && ((a ^ b) & 0x8000))
        m = std::max(m, 1);
    return m;
}

// The bytes of the 256 x 256 frame and depth buffers, made once per pair.
const std::vector<bool>& BufferBytes(const Buffers& b) {
    static std::map<std::uint64_t, std::vector<bool>> cache;
    const std::uint64_t key = std::uint64_t{b.fbp} | std::uint64_t{b.fpsm} << 16 |
                              std::uint64_t{b.zbp} << 24 | std::uint64_t{b.zpsm} << 40;
    auto [it, fresh] = cache.try_emplace(key);
    if (fresh) {
        it->second.assign(veskar2::gs::localMemoryBytes, false);
        for (int buffer = 0; buffer < 2; buffer++) {
            const std::uint32_t psm = buffer == 0 ? b.fpsm : b.zpsm;
            const std::uint32_t bp = buffer == 0 ? b.fbp : b.zbp;
            const int bytes = (psm & 0xF) <= 1 ? 4 : 2;
            for (std::uint32_t y = 0; y < 256; y++)
                for (std::uint32_t x = 0; x < 256; x++) {
                    const std::size_t at =
                        gs_manual::locate(psm, bp, raster_scenes::frameWidth, x, y).byte;
                    for (int k = 0; k < bytes && at + k < it->second.size(); k++)
                        it->second[at + k] = true;
                }
        }
    }
    return it->second;
}

Difference Compare(const std::vector<std::uint8_t>& theirs, const std::uint8_t* ours,
                   const std::vector<std::uint8_t>& start, const Buffers& b) {
    Difference d;
    const std::vector<bool>& covered = BufferBytes(b);
    for (int buffer = 0; buffer < 2; buffer++) {
        const std::uint32_t psm = buffer == 0 ? b.fpsm : b.zpsm;
        const std::uint32_t bp = buffer == 0 ? b.fbp : b.zbp;
        for (std::uint32_t y = 0; y < 256; y++)
            for (std::uint32_t x = 0; x < 256; x++) {
                const auto at = gs_manual::locate(psm, bp, raster_scenes::frameWidth, x, y);
                std::uint32_t a = gs_manual::readAt(theirs.data(), psm, at);
                std::uint32_t o = gs_manual::readAt(ours, psm, at);
                std::uint32_t s0 = gs_manual::readAt(start.data(), psm, at);
                if ((psm & 0xF) == 1) {
                    a &= 0xFFFFFF;
                    o &= 0xFFFFFF;
                    s0 &= 0xFFFFFF;
                }
                if (a == o)
                    continue;
                const bool coverage = a == s0 || o == s0;
                if (buffer == 0) {
                    (coverage ? d.frameCoverage : d.frameValue)++;
                    if (!coverage)
                        d.frameChannel = std::max(d.frameChannel, ChannelDelta(a, o, psm));
                } else {
                    (coverage ? d.depthCoverage : d.depthValue)++;
                    if (!coverage)
                        d.depthDelta = std::max<std::uint64_t>(d.depthDelta, a > o ? a - o : o - a);
                }
                if (std::getenv("SW_CPU_GS_PIXELS") != nullptr && !coverage)
                    std::printf("  %s (%u,%u) cpu %08x ours %08x start %08x\n",
                                buffer == 0 ? "frame" : "depth", x, y, a, o, s0);
                if (d.firstPixel.empty()) {
                    char text[120];
                    std::snprintf(text, sizeof text, "%s (%u,%u) cpu %08x ours %08x start %08x",
                                  buffer == 0 ? "frame" : "depth", x, y, a, o, s0);
                    d.firstPixel = text;
                }
            }
    }
    for (std::size_t w = 0; w < theirs.size(); w += 64) {
        if (std::memcmp(theirs.data() + w, ours + w, 64) == 0)
            continue;
        for (std::size_t i = w; i < w + 64; i++)
            if (!covered[i] && theirs[i] != ours[i] && d.outsideBytes++ == 0)
                d.firstOutside = i;
    }
    return d;
}

void WriteFrames(const std::string& name, const std::vector<std::uint8_t>& theirs,
                 const std::uint8_t* ours, const Buffers& b) {
    const char* dir = std::getenv("TEST_UNDECLARED_OUTPUTS_DIR");
    const std::string base =
        std::string(dir != nullptr ? dir : vxtest::scratchBase().string()) + "/" + name;
    for (int which = 0; which < 2; which++) {
        std::vector<std::uint32_t> pixels(256 * 256);
        const std::uint8_t* m = which == 0 ? theirs.data() : ours;
        for (std::uint32_t y = 0; y < 256; y++)
            for (std::uint32_t x = 0; x < 256; x++) {
                const auto at = gs_manual::locate(b.fpsm, b.fbp, raster_scenes::frameWidth, x, y);
                std::uint32_t v = gs_manual::readAt(m, b.fpsm, at);
                if (b.fpsm == 0x02 || b.fpsm == 0x0A)
                    v = (v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19 |
                        0xFF000000u;
                pixels[y * 256 + x] = v | 0xFF000000u;
            }
        const std::string file = base + (which == 0 ? "_cpu_gs.png" : "_software.png");
        OrvexGs::GSPngWriter::Write(OrvexGs::GSPngWriter::RGB_PNG, file, pixels.data(), 256, 256,
                                    256 * 4, 1);
        std::printf("  wrote %s\n", file.c_str());
    }
}

// What a scene may differ in.
struct Allowance {
    int frameCoverage = 0;
    int frameValue = 0;
    int frameChannel = 0;
    int depthCoverage = 0;
    int depthValue = 0;
    std::uint64_t depthDelta = 0;
};

struct SceneRun {
    Difference diff;
    bool changed = false;
};

// One scene on the CPU GS and on `sw`, which is reset first.
SceneRun RunScene(const raster_scenes::Scene& scene, SoftwareGs& sw, bool writeOnFailure,
                  const Allowance* allowed) {
    const SceneBase& base = Base();
    const std::vector<std::uint8_t> draws = raster_scenes::drawStream(scene);

    CpuGs cpu(base.afterSetup);
    cpu.Send(draws);
    const std::vector<std::uint8_t> theirs = cpu.Memory();
    const veskar2::GSContext& c = cpu.gs.context(0);
    const Buffers b{c.fbp * 32, c.framePsm, c.zbp * 32, c.zbufPsm};

    sw.Reset();
    std::memcpy(sw.Memory(), base.afterSetup.data(), base.afterSetup.size());
    sw.Send(draws);
    sw.Finish();

    SceneRun run;
    run.diff = Compare(theirs, sw.Memory(), base.afterSetup, b);
    run.changed = std::memcmp(theirs.data(), base.afterSetup.data(), theirs.size()) != 0;
    if (writeOnFailure && allowed != nullptr) {
        const Difference& d = run.diff;
        const bool fail = d.outsideBytes != 0 || d.frameCoverage > allowed->frameCoverage ||
                          d.frameValue > allowed->frameValue ||
                          d.frameChannel > allowed->frameChannel ||
                          d.depthCoverage > allowed->depthCoverage ||
                          d.depthValue > allowed->depthValue || d.depthDelta > allowed->depthDelta;
        if (fail)
            WriteFrames(scene.name + "_t" + std::to_string(sw.renderer->ThreadCount()), theirs,
                        sw.Memory(), b);
    }
    return run;
}

std::string Describe(const Difference& d) {
    return std::to_string(d.outsideBytes) + " bytes outside the buffers differ (first at " +
           std::to_string(d.firstOutside) + "); frame pixels " + std::to_string(d.frameCoverage) +
           " drawn by one only / " + std::to_string(d.frameValue) + " other values (channels " +
           std::to_string(d.frameChannel) + " apart); depth " + std::to_string(d.depthCoverage) +
           " / " + std::to_string(d.depthValue) + " (" + std::to_string(d.depthDelta) +
           " apart); " + d.firstPixel;
}

class SoftwareRendererAgainstCpuGs : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_TRUE(sw.Open(GetParam())); }
    void TearDown() override { sw.Close(); }
    SoftwareGs sw;
};

// The uploads through the GS core leave the CPU GS's local memory.
TEST_P(SoftwareRendererAgainstCpuGs, UploadsGiveTheSameLocalMemory) {
    const SceneBase& base = Base();
    std::memcpy(sw.Memory(), base.start.data(), base.start.size());
    sw.Send(base.setup);
    sw.Finish();
    EXPECT_EQ(std::memcmp(sw.Memory(), base.afterSetup.data(), base.afterSetup.size()), 0);
}

// The font routines' draw of a line of text against a model of the GS's
// rules for it (texture function, TCC, blend, the 8 x 2 palette of a 4-bit
// texture, bilinear samples at the pixel's integer position).
TEST_P(SoftwareRendererAgainstCpuGs, FontTextFollowsTheModelOfTheRules) {
    const std::vector<std::uint8_t> start(veskar2::gs::localMemoryBytes, 0);
    const std::vector<std::uint8_t> gif = font_text::stream();
    std::memcpy(sw.Memory(), start.data(), start.size());
    sw.Send(gif);
    sw.Finish();
    CpuGs cpu(start);
    cpu.Send(gif);
    const std::vector<std::uint8_t> theirs = cpu.Memory();
    int worst[2] = {0, 0}, lit = 0, brightest = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 128; ++x) {
            const auto at = gs_manual::locate(gs_manual::PSMCT32, 0, 4, x, y);
            const std::uint32_t want = font_text::modelPixel(x, y);
            const std::uint32_t got[2] = {gs_manual::readAt(sw.Memory(), gs_manual::PSMCT32, at),
                                          gs_manual::readAt(theirs.data(), gs_manual::PSMCT32, at)};
            lit += (want & 0xFF) > 16;
            brightest = std::max(brightest, static_cast<int>(want & 0xFF));
            worst[0] = std::max(worst[0], ChannelDelta(got[0], want, gs_manual::PSMCT32));
            worst[1] = std::max(worst[1], ChannelDelta(got[1], want, gs_manual::PSMCT32));
            if (ChannelDelta(got[0], want, gs_manual::PSMCT32) > 2 && worst[0] < 1000) {
                ADD_FAILURE() << "(" << x << "," << y << "): " << std::hex << got[0] << " for "
                              << want;
                worst[0] = 1000;
            }
        }
    }
    EXPECT_GT(lit, 50) << "the model draws the text";
    EXPECT_LE(worst[0], 2);
    EXPECT_LE(worst[1], 2);
    std::printf("font text: model brightest %d; largest channel difference: software %d, "
                "CPU GS %d\n",
                brightest, worst[0], worst[1]);
}

// Byte-equal local memory after every scene the two engines define alike.
TEST_P(SoftwareRendererAgainstCpuGs, AgreeingScenesGiveTheSameLocalMemory) {
    int scenes = 0;
    const Allowance exact;
    for (const raster_scenes::Scene& scene : sw_test::AgreeingScenes()) {
        if (std::getenv("SW_CPU_GS_SCENE") && scene.name != std::getenv("SW_CPU_GS_SCENE"))
            continue;
        const SceneRun r = RunScene(scene, sw, true, &exact);
        const Difference& d = r.diff;
        EXPECT_TRUE(d.outsideBytes == 0 && d.frameCoverage == 0 && d.frameValue == 0 &&
                    d.depthCoverage == 0 && d.depthValue == 0)
            << scene.name << ": " << Describe(d);
        if (scene.name.rfind("Atst0Afail0", 0) != 0) {
            EXPECT_TRUE(r.changed) << scene.name;
        }
        scenes++;
    }
    EXPECT_GT(scenes, 100);
}

// Direct-colour textures under TEXA, drawn as DECAL so the texel's alpha
// lands in the frame, byte-equal: the depth formats read as the colour
// formats of their width and take TA0, TA1 and AEM alike. A patch of black
// texels (with and without the 16-bit formats' alpha bit) shows AEM;
// bilinear samples sit on texel centres, where both engines weigh one texel.
TEST_P(SoftwareRendererAgainstCpuGs, DirectTexturesTakeTexaAsTheColourFormatOfTheirWidth) {
    struct Direct {
        std::uint32_t tbp, psm;
    };
    const Direct direct[] = {{raster_scenes::texCT24, veskar2::gs::PSMCT24},
                             {raster_scenes::texCT16, veskar2::gs::PSMCT16},
                             {raster_scenes::texZ24, veskar2::gs::PSMZ24},
                             {raster_scenes::texZ16, veskar2::gs::PSMZ16},
                             {raster_scenes::texZ16, veskar2::gs::PSMZ16S}};
    const Allowance exact;
    for (const Direct& t : direct)
        for (std::uint32_t linear = 0; linear < 2; linear++)
            for (std::uint32_t aem = 0; aem < 2; aem++) {
                const raster_scenes::Scene scene{
                    "Texa" + std::to_string(t.psm) + (linear ? "Bilinear" : "Nearest") + "Aem" +
                        std::to_string(aem),
                    [=](raster_scenes::Stream& s) {
                        const bool wide = (t.psm & 0xF) == 1;
                        std::vector<std::uint8_t> black(8 * 8 * (wide ? 3 : 2), 0);
                        for (std::size_t i = 3; !wide && i < black.size(); i += 4)
                            black[i] = 0x80;
                        s.raw(gs_manual::uploadPacket(t.tbp, 1, t.psm, 4, 4, 8, 8, black));
                        s.reg(0x3B, 0x30 | aem << 15 | std::uint64_t{0xA0} << 32);
                        s.tex0(t.tbp, 1, t.psm, 6, 6, 1, 1).bilinear(linear != 0);
                        s.prim(6, false, true, false, false, true);
                        s.rgba(0x80, 0x80, 0x80, 0x80).uv(8, 8).xyz(8, 8, 0);
                        s.uv(64 * 16 + 8, 64 * 16 + 8).xyz(72, 72, 0);
                    }};
                const SceneRun r = RunScene(scene, sw, true, &exact);
                const Difference& d = r.diff;
                EXPECT_TRUE(d.outsideBytes == 0 && d.frameCoverage == 0 && d.frameValue == 0 &&
                            d.depthCoverage == 0 && d.depthValue == 0)
                    << scene.name << ": " << Describe(d);
                EXPECT_TRUE(r.changed) << scene.name;
            }
}

// A palette drawn into the page a CLUT was loaded from, then loaded again
// with no TEXFLUSH between: the paletted sprite shows the drawn entries.
TEST_P(SoftwareRendererAgainstCpuGs, AClutLoadAfterADrawIntoItsPageReadsTheDrawnEntries) {
    using raster_scenes::clut32;
    using raster_scenes::texT8;
    const Allowance exact;
    for (std::uint32_t cpsm : {veskar2::gs::PSMCT32, veskar2::gs::PSMCT16}) {
        const raster_scenes::Scene scene{
            "DrawnPalette" + std::to_string(cpsm), [=](raster_scenes::Stream& s) {
                s.tex0(texT8, 2, veskar2::gs::PSMT8, 6, 6, 1, 1, clut32, cpsm, 0);
                // Four quadrants of 8 x 8 entries, each a colour of its own.
                s.reg(0x4C, gs_manual::frame(clut32 / 32, 1, cpsm));
                for (std::uint32_t q = 0; q < 4; q++) {
                    const float x = 8.0f * float(q & 1), y = 8.0f * float(q >> 1);
                    s.prim(6).rgba(0x30 + 0x40 * q, 0xE0 - 0x30 * q, 0x18 * q, 0x20 + 0x30 * q);
                    s.xyz(x, y, 0).xyz(x + 8, y + 8, 0);
                }
                s.frame(veskar2::gs::PSMCT32);
                s.tex0(texT8, 2, veskar2::gs::PSMT8, 6, 6, 1, 1, clut32, cpsm, 0);
                s.prim(6, false, true, false, false, true);
                s.rgba(0x80, 0x80, 0x80, 0x80).uv(0, 0).xyz(16, 16, 0);
                s.uv(64 * 16, 64 * 16).xyz(80, 80, 0);
            }};
        const SceneRun r = RunScene(scene, sw, true, &exact);
        const Difference& d = r.diff;
        EXPECT_TRUE(d.outsideBytes == 0 && d.frameCoverage == 0 && d.frameValue == 0 &&
                    d.depthCoverage == 0 && d.depthValue == 0)
            << scene.name << ": " << Describe(d);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, SoftwareRendererAgainstCpuGs, ::testing::Values(0, 1, 4),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param) + "Threads";
                         });

} // namespace

namespace {

// Why a raster scene may differ, by the rule that differs.
enum Reason {
    // Coverage at triangle and line edges, interpolants a unit or so apart
    // (more in masked or FBA-marked channels, where a unit crosses a bit
    // that shows).
    kEdges,
    // As kEdges, and texels sampled at other places or with other weights.
    kSampling,
    // As kEdges, where a blend of colours a unit apart crosses 255 or 0 and
    // wraps to the other end under COLCLAMP 0 on one side only.
    kClamp,
    // As kEdges, and depths above the format's largest value clamped here,
    // cut to their low bits there.
    kDepthCut,
    // A sprite with no area draws nothing here and one pixel there.
    kEmptySprite,
    // Points land on floor(x + 0.5) here and on the truncated x there, and
    // sample their texel accordingly.
    kPoints,
    // A texture format the GS does not define: the CPU GS shows magenta.
    kBadFormat,
    // A 24-bit frame with the destination alpha test is not drawn here.
    kDate24,
    // Fog is F + (C - F) * f / 256 here and (f * C + (255 - f) * F) >> 8
    // there, over interpolated f.
    kFog,
};

struct AllowedDifference {
    const char* scene;
    Reason reason;
    Allowance allowed;
};

// Measured once and kept: a change of either engine that moves a scene past
// its row fails.
const AllowedDifference kAllowed[] = {
    {"FlatTriangle", kEdges, {320, 0, 0, 320, 5, 1u}},
    {"GouraudClockwise", kEdges, {320, 19116, 1, 320, 5, 1u}},
    {"GouraudCounterClockwise", kEdges, {320, 19644, 1, 320, 4, 1u}},
    {"StripAndFan", kEdges, {180, 14214, 3, 180, 280, 1u}},
    {"SharedEdgesBlendTwice", kClamp, {0, 128, 110, 0, 127, 610u}},
    {"Sliver", kEdges, {0, 0, 0, 0, 0, 0u}},
    {"FractionalOffset", kEdges, {17, 2570, 1, 17, 3, 1u}},
    {"TriangleUV", kSampling, {297, 13729, 255, 297, 11, 1u}},
    {"TriangleSTQ", kSampling, {297, 14837, 163, 297, 11, 1u}},
    {"TriangleSTQNearZeroQ", kSampling, {306, 10383, 254, 306, 0, 0u}},
    {"DepthFormat48", kEdges, {0, 111, 1, 0, 0, 0u}},
    {"DepthFormat49", kDepthCut, {377, 34409, 182, 377, 24208, 16777197u}},
    {"DepthFormat58", kDepthCut, {381, 34429, 182, 383, 35011, 65517u}},
    {"DepthFormat50", kDepthCut, {381, 34429, 182, 383, 35011, 65517u}},
    {"Sprites", kEmptySprite, {53, 0, 0, 53, 0, 0u}},
    {"SpriteFST16Texels", kSampling, {0, 18, 200, 0, 0, 0u}},
    {"SpriteFSTBilinear16TexelsOver24", kSampling, {0, 606, 114, 0, 0, 0u}},
    {"SpriteSTQSwapped", kSampling, {0, 22682, 239, 0, 0, 0u}},
    {"InvertedScissor", kEdges, {0, 0, 0, 0, 0, 0u}},
    {"Lines", kEdges, {7, 11, 1, 7, 0, 0u}},
    {"Points", kPoints, {23, 11, 54, 23, 0, 0u}},
    {"Wrap0Nearest", kSampling, {276, 30566, 253, 276, 0, 0u}},
    {"Wrap0Bilinear", kSampling, {276, 44389, 106, 276, 0, 0u}},
    {"Wrap1Nearest", kSampling, {276, 6209, 251, 276, 0, 0u}},
    {"Wrap1Bilinear", kSampling, {276, 23380, 94, 276, 0, 0u}},
    {"Wrap2Nearest", kSampling, {276, 3808, 250, 276, 0, 0u}},
    {"Wrap2Bilinear", kSampling, {276, 14636, 91, 276, 0, 0u}},
    {"Wrap3Nearest", kSampling, {276, 30566, 248, 276, 0, 0u}},
    {"Wrap3Bilinear", kSampling, {276, 44389, 96, 276, 0, 0u}},
    {"PSMT8CSM1Nearest", kSampling, {145, 13645, 251, 145, 155, 61522u}},
    {"PSMT8CSM1Bilinear", kSampling, {145, 17790, 215, 145, 155, 61522u}},
    {"PSMT4CSM1Nearest", kSampling, {145, 13981, 224, 145, 155, 61522u}},
    {"PSMT4CSM1Bilinear", kSampling, {145, 20204, 183, 145, 155, 61522u}},
    {"PSMT8CSM2Nearest", kSampling, {145, 13239, 248, 145, 155, 61522u}},
    {"PSMT8CSM2Bilinear", kSampling, {145, 14229, 221, 145, 155, 61522u}},
    {"PSMT4CSM2Nearest", kSampling, {145, 13589, 248, 145, 155, 61522u}},
    {"PSMT4CSM2Bilinear", kSampling, {145, 14224, 205, 145, 155, 61522u}},
    {"PSMCT16Nearest", kSampling, {145, 13244, 244, 145, 155, 61522u}},
    {"PSMCT16Bilinear", kSampling, {145, 14236, 199, 145, 155, 61522u}},
    {"PSMCT24Nearest", kSampling, {145, 13724, 249, 145, 155, 61522u}},
    {"PSMCT24Bilinear", kSampling, {145, 17592, 219, 145, 155, 61522u}},
    {"PSMZ16Nearest", kSampling, {137, 11205, 243, 137, 155, 61522u}},
    {"PSMZ16Bilinear", kSampling, {137, 14230, 209, 137, 155, 61522u}},
    {"PSMZ24Nearest", kSampling, {137, 12035, 251, 137, 155, 61522u}},
    {"PSMZ24Bilinear", kSampling, {137, 17608, 215, 137, 155, 61522u}},
    {"UnsupportedNearest", kBadFormat, {145, 20210, 255, 145, 155, 61522u}},
    {"UnsupportedBilinear", kBadFormat, {145, 20210, 255, 145, 155, 61522u}},
    {"OutOfRangeSTQWrap0Nearest", kSampling, {332, 0, 0, 332, 0, 0u}},
    {"OutOfRangeSTQWrap0Bilinear", kSampling, {332, 28058, 214, 332, 0, 0u}},
    {"OutOfRangeSTQWrap1Nearest", kSampling, {332, 0, 0, 332, 0, 0u}},
    {"OutOfRangeSTQWrap1Bilinear", kSampling, {332, 28058, 189, 332, 0, 0u}},
    {"OutOfRangeSTQWrap2Nearest", kSampling, {332, 0, 0, 332, 0, 0u}},
    {"OutOfRangeSTQWrap2Bilinear", kSampling, {332, 28058, 162, 332, 0, 0u}},
    {"OutOfRangeSTQWrap3Nearest", kSampling, {332, 0, 0, 332, 0, 0u}},
    {"OutOfRangeSTQWrap3Bilinear", kSampling, {332, 28058, 253, 332, 0, 0u}},
    {"Atst0Afail0Psm0", kEdges, {0, 0, 0, 0, 0, 0u}},
    {"Atst0Afail1Psm0", kEdges, {201, 24568, 1, 0, 0, 0u}},
    {"Atst0Afail2Psm0", kEdges, {0, 0, 0, 201, 5, 1u}},
    {"Atst0Afail3Psm0", kEdges, {201, 24555, 1, 0, 0, 0u}},
    {"Atst1Afail0Psm0", kEdges, {201, 24568, 1, 201, 5, 1u}},
    {"Atst1Afail1Psm0", kEdges, {201, 24568, 1, 201, 5, 1u}},
    {"Atst1Afail2Psm0", kEdges, {201, 24568, 1, 201, 5, 1u}},
    {"Atst1Afail3Psm0", kEdges, {201, 24568, 1, 201, 5, 1u}},
    {"Atst2Afail0Psm0", kEdges, {0, 0, 0, 0, 0, 0u}},
    {"Atst2Afail1Psm0", kEdges, {201, 24568, 1, 0, 0, 0u}},
    {"Atst2Afail2Psm0", kEdges, {0, 0, 0, 201, 5, 1u}},
    {"Atst2Afail3Psm0", kEdges, {201, 24555, 1, 0, 0, 0u}},
    {"Atst3Afail0Psm0", kEdges, {3, 4, 1, 3, 0, 0u}},
    {"Atst3Afail1Psm0", kEdges, {201, 24568, 1, 3, 0, 0u}},
    {"Atst3Afail2Psm0", kEdges, {3, 4, 1, 201, 5, 1u}},
    {"Atst3Afail3Psm0", kEdges, {201, 24555, 1, 3, 0, 0u}},
    {"Atst4Afail0Psm0", kEdges, {3, 4, 1, 3, 0, 0u}},
    {"Atst4Afail1Psm0", kEdges, {201, 24568, 1, 3, 0, 0u}},
    {"Atst4Afail2Psm0", kEdges, {3, 4, 1, 201, 5, 1u}},
    {"Atst4Afail3Psm0", kEdges, {201, 24555, 1, 3, 0, 0u}},
    {"Atst5Afail0Psm0", kEdges, {201, 24568, 1, 201, 5, 1u}},
    {"Atst5Afail1Psm0", kEdges, {201, 24568, 1, 201, 5, 1u}},
    {"Atst5Afail2Psm0", kEdges, {201, 24568, 1, 201, 5, 1u}},
    {"Atst5Afail3Psm0", kEdges, {201, 24568, 1, 201, 5, 1u}},
    {"Atst6Afail0Psm0", kEdges, {200, 24566, 1, 200, 5, 1u}},
    {"Atst6Afail1Psm0", kEdges, {201, 24568, 1, 200, 5, 1u}},
    {"Atst6Afail2Psm0", kEdges, {200, 24566, 1, 201, 5, 1u}},
    {"Atst6Afail3Psm0", kEdges, {201, 24568, 1, 200, 5, 1u}},
    {"Atst7Afail0Psm0", kEdges, {200, 24566, 1, 200, 5, 1u}},
    {"Atst7Afail1Psm0", kEdges, {201, 24568, 1, 200, 5, 1u}},
    {"Atst7Afail2Psm0", kEdges, {200, 24566, 1, 201, 5, 1u}},
    {"Atst7Afail3Psm0", kEdges, {201, 24568, 1, 200, 5, 1u}},
    {"Atst0Afail0Psm2", kEdges, {0, 0, 0, 0, 0, 0u}},
    {"Atst0Afail1Psm2", kEdges, {201, 4498, 1, 0, 0, 0u}},
    {"Atst0Afail2Psm2", kEdges, {0, 0, 0, 201, 5, 1u}},
    {"Atst0Afail3Psm2", kEdges, {201, 4498, 1, 0, 0, 0u}},
    {"Atst1Afail0Psm2", kEdges, {201, 4498, 1, 201, 5, 1u}},
    {"Atst1Afail1Psm2", kEdges, {201, 4498, 1, 201, 5, 1u}},
    {"Atst1Afail2Psm2", kEdges, {201, 4498, 1, 201, 5, 1u}},
    {"Atst1Afail3Psm2", kEdges, {201, 4498, 1, 201, 5, 1u}},
    {"Atst2Afail0Psm2", kEdges, {0, 0, 0, 0, 0, 0u}},
    {"Atst2Afail1Psm2", kEdges, {201, 4498, 1, 0, 0, 0u}},
    {"Atst2Afail2Psm2", kEdges, {0, 0, 0, 201, 5, 1u}},
    {"Atst2Afail3Psm2", kEdges, {201, 4498, 1, 0, 0, 0u}},
    {"Atst3Afail0Psm2", kEdges, {3, 0, 0, 3, 0, 0u}},
    {"Atst3Afail1Psm2", kEdges, {201, 4498, 1, 3, 0, 0u}},
    {"Atst3Afail2Psm2", kEdges, {3, 0, 0, 201, 5, 1u}},
    {"Atst3Afail3Psm2", kEdges, {201, 4498, 1, 3, 0, 0u}},
    {"Atst4Afail0Psm2", kEdges, {3, 0, 0, 3, 0, 0u}},
    {"Atst4Afail1Psm2", kEdges, {201, 4498, 1, 3, 0, 0u}},
    {"Atst4Afail2Psm2", kEdges, {3, 0, 0, 201, 5, 1u}},
    {"Atst4Afail3Psm2", kEdges, {201, 4498, 1, 3, 0, 0u}},
    {"Atst5Afail0Psm2", kEdges, {201, 4498, 1, 201, 5, 1u}},
    {"Atst5Afail1Psm2", kEdges, {201, 4498, 1, 201, 5, 1u}},
    {"Atst5Afail2Psm2", kEdges, {201, 4498, 1, 201, 5, 1u}},
    {"Atst5Afail3Psm2", kEdges, {201, 4498, 1, 201, 5, 1u}},
    {"Atst6Afail0Psm2", kEdges, {200, 4498, 1, 200, 5, 1u}},
    {"Atst6Afail1Psm2", kEdges, {201, 4498, 1, 200, 5, 1u}},
    {"Atst6Afail2Psm2", kEdges, {200, 4498, 1, 201, 5, 1u}},
    {"Atst6Afail3Psm2", kEdges, {201, 4498, 1, 200, 5, 1u}},
    {"Atst7Afail0Psm2", kEdges, {200, 4498, 1, 200, 5, 1u}},
    {"Atst7Afail1Psm2", kEdges, {201, 4498, 1, 200, 5, 1u}},
    {"Atst7Afail2Psm2", kEdges, {200, 4498, 1, 201, 5, 1u}},
    {"Atst7Afail3Psm2", kEdges, {201, 4498, 1, 200, 5, 1u}},
    {"Date0Psm0", kEdges, {109, 12191, 1, 109, 2, 1u}},
    {"Date1Psm0", kEdges, {94, 12379, 1, 94, 3, 1u}},
    {"Date0Psm2", kEdges, {95, 2293, 1, 95, 4, 1u}},
    {"Date1Psm2", kEdges, {108, 2207, 1, 108, 1, 1u}},
    {"Date0Psm1", kDate24, {26567, 0, 0, 26567, 0, 0u}},
    {"Date1Psm1", kDate24, {26567, 0, 0, 26567, 0, 0u}},
    {"Ztst0", kEdges, {0, 0, 0, 0, 0, 0u}},
    {"Ztst1", kEdges, {201, 24568, 1, 201, 6, 1u}},
    {"Ztst2", kEdges, {119, 12276, 1, 119, 3, 1u}},
    {"Ztst3", kEdges, {119, 12276, 1, 119, 3, 1u}},
    {"Blend68Pabe0", kClamp, {190, 22187, 255, 190, 5, 1u}},
    {"Blend68Pabe1", kClamp, {190, 23397, 255, 190, 5, 1u}},
    {"Blend72Pabe0", kClamp, {190, 22172, 255, 190, 5, 1u}},
    {"Blend72Pabe1", kClamp, {190, 23397, 255, 190, 5, 1u}},
    {"Blend100Pabe0", kClamp, {190, 17308, 1, 190, 5, 1u}},
    {"Blend100Pabe1", kClamp, {190, 20295, 87, 190, 5, 1u}},
    {"Blend41Pabe0", kClamp, {190, 23397, 255, 190, 5, 1u}},
    {"Blend41Pabe1", kClamp, {190, 23397, 255, 190, 5, 1u}},
    {"Blend134Pabe0", kClamp, {190, 61, 254, 190, 5, 1u}},
    {"Blend134Pabe1", kClamp, {190, 11874, 254, 190, 5, 1u}},
    {"Blend155Pabe0", kClamp, {190, 61, 1, 190, 5, 1u}},
    {"Blend155Pabe1", kClamp, {190, 11874, 190, 190, 5, 1u}},
    {"Blend18Pabe0", kClamp, {190, 13712, 1, 190, 5, 1u}},
    {"Blend18Pabe1", kClamp, {190, 18575, 236, 190, 5, 1u}},
    {"Fba0", kEdges, {201, 24568, 127, 201, 5, 1u}},
    {"Fba1", kEdges, {201, 24555, 1, 201, 5, 1u}},
    {"Fbmsk", kEdges, {209, 9384, 16, 174, 5, 1u}},
    {"BlendWrapsPsm0", kSampling, {49, 27759, 255, 49, 0, 0u}},
    {"BlendClampsPsm0", kSampling, {49, 14945, 255, 49, 0, 0u}},
    {"BlendWrapsPsm1", kSampling, {49, 27758, 255, 49, 0, 0u}},
    {"BlendClampsPsm1", kSampling, {49, 14238, 246, 49, 0, 0u}},
    {"BlendWrapsPsm2", kSampling, {49, 11357, 31, 49, 0, 0u}},
    {"BlendClampsPsm2", kSampling, {51, 8098, 31, 49, 0, 0u}},
    {"Fog", kFog, {369, 26473, 3, 369, 0, 0u}},
};

TEST_P(SoftwareRendererAgainstCpuGs, RasterScenesDifferOnlyWhereTheyMay) {
    std::map<std::string, const AllowedDifference*> rows;
    for (const AllowedDifference& a : kAllowed)
        rows[a.scene] = &a;
    int scenes = 0;
    for (const raster_scenes::Scene& scene : raster_scenes::scenes()) {
        if (std::getenv("SW_CPU_GS_SCENE") && scene.name != std::getenv("SW_CPU_GS_SCENE"))
            continue;
        const auto row = rows.find(scene.name);
        ASSERT_NE(row, rows.end()) << scene.name << " has no row of allowed differences";
        const Allowance& a = row->second->allowed;
        const SceneRun r = RunScene(scene, sw, true, &a);
        const Difference& d = r.diff;
        EXPECT_EQ(d.outsideBytes, 0u) << scene.name << ": " << Describe(d);
        EXPECT_LE(d.frameCoverage, a.frameCoverage) << scene.name << ": " << Describe(d);
        EXPECT_LE(d.frameValue, a.frameValue) << scene.name << ": " << Describe(d);
        EXPECT_LE(d.frameChannel, a.frameChannel) << scene.name << ": " << Describe(d);
        EXPECT_LE(d.depthCoverage, a.depthCoverage) << scene.name << ": " << Describe(d);
        EXPECT_LE(d.depthValue, a.depthValue) << scene.name << ": " << Describe(d);
        EXPECT_LE(d.depthDelta, a.depthDelta) << scene.name << ": " << Describe(d);
        scenes++;
    }
    EXPECT_GT(scenes, 100);
}

// The rasterizer threads and bands change nothing: local memory after every
// raster scene equals the single rasterizer's byte for byte.
TEST(SoftwareRendererThreads, RasterScenesGiveTheSameMemoryAtEveryThreadCount) {
    // Under ThreadSanitizer, run on the reference span path (the list of
    // selectors beside this file), this also shows that band workers never
    // touch the halfword of a 16-bit pixel on another band's row.
    SoftwareGs single, threaded;
    ASSERT_TRUE(single.Open(0));
    std::vector<std::vector<std::uint8_t>> expected;
    const SceneBase& base = Base();
    const auto run = [&](SoftwareGs& gs, const raster_scenes::Scene& scene) {
        gs.Reset();
        std::memcpy(gs.Memory(), base.afterSetup.data(), base.afterSetup.size());
        gs.Send(raster_scenes::drawStream(scene));
        gs.Finish();
    };
    std::vector<raster_scenes::Scene> scenes = raster_scenes::scenes();
    if (const char* only = std::getenv("SW_CPU_GS_SCENE"))
        std::erase_if(scenes, [&](const raster_scenes::Scene& sc) { return sc.name != only; });
    for (const raster_scenes::Scene& scene : scenes) {
        run(single, scene);
        expected.emplace_back(single.Memory(), single.Memory() + base.afterSetup.size());
    }
    single.Close();
    for (int threads : {2, 3, 8}) {
        ASSERT_TRUE(threaded.Open(threads));
        for (std::size_t i = 0; i < scenes.size(); i++) {
            run(threaded, scenes[i]);
            EXPECT_EQ(std::memcmp(threaded.Memory(), expected[i].data(), expected[i].size()), 0)
                << scenes[i].name << " at " << threads << " threads";
        }
        threaded.Close();
    }
}

// Draws whose band workers would meet in memory, drawn the same at four
// threads as at one, every run:
// - a 16-bit frame at page 210 and a 16-bit depth buffer at page 188, both
//   256 pixels wide: depth rows from 352 on lie in the frame's pages, in
//   bands that other workers own;
// - 32-bit frames and depth buffers 64 or 128 pixels wide under a 256-wide
//   scissor: the columns past the width lie in the rows of the next page
//   row, 32 rows down, in another worker's band.
TEST(SoftwareRendererThreads, DrawsWhoseBandsMeetInMemoryDrawAsOnOneThread) {
    // Depth tested GEQUAL where the frame and depth share pages; written
    // ALWAYS in the narrow ones, as a depth test would make the last writer
    // the nearest whatever the order.
    struct Case {
        const char* name;
        std::uint64_t frame, zbuf;
        std::uint32_t ztst;
    } cases[] = {
        {"depth in the frame's pages",
         gs_manual::frame(210, raster_scenes::frameWidth, veskar2::gs::PSMCT16),
         188 | std::uint64_t{veskar2::gs::PSMZ16S} << 24, 2},
        {"64-wide frame and depth", gs_manual::frame(0, 1, veskar2::gs::PSMCT32),
         256 | std::uint64_t{veskar2::gs::PSMZ32} << 24, 1},
        {"128-wide frame and depth", gs_manual::frame(0, 2, veskar2::gs::PSMCT32),
         256 | std::uint64_t{veskar2::gs::PSMZ32} << 24, 1},
    };
    const SceneBase& base = Base();
    std::vector<std::vector<std::uint8_t>> streams;
    for (const Case& c : cases) {
        raster_scenes::Stream s;
        raster_scenes::defaultState(s);
        s.reg(0x4C, c.frame).reg(0x4E, c.zbuf);
        s.test(raster_scenes::ztest(c.ztst));
        std::uint32_t seed = 210;
        for (int i = 0; i < 24; i++) {
            // The scissor's last row changing between the triangles makes
            // each a draw of its own, so that workers run draws apart.
            s.reg(0x40, gs_manual::scissor(0, 255, 0, 511 - (i & 1)));
            s.prim(3, true);
            for (int v = 0; v < 3; v++)
                s.rgba(raster_scenes::lcg(seed) & 0xFF, raster_scenes::lcg(seed) & 0xFF,
                       raster_scenes::lcg(seed) & 0xFF, 0x80)
                    .xyz(static_cast<float>(raster_scenes::lcg(seed) % 300) - 20.0f,
                         static_cast<float>(raster_scenes::lcg(seed) % 560) - 20.0f,
                         raster_scenes::lcg(seed) & 0xFFFF);
        }
        s.flush();
        streams.push_back(s.bytes);
    }
    const auto run = [&](SoftwareGs& gs, const std::vector<std::uint8_t>& stream) {
        gs.Reset();
        std::memcpy(gs.Memory(), base.afterSetup.data(), base.afterSetup.size());
        gs.Send(stream);
        gs.Finish();
        return std::vector<std::uint8_t>(gs.Memory(), gs.Memory() + base.afterSetup.size());
    };
    std::vector<std::vector<std::uint8_t>> expected;
    {
        SoftwareGs one;
        ASSERT_TRUE(one.Open(1));
        for (const std::vector<std::uint8_t>& stream : streams)
            expected.push_back(run(one, stream));
    }
    SoftwareGs four;
    ASSERT_TRUE(four.Open(4));
    for (std::size_t c = 0; c < streams.size(); c++) {
        ASSERT_NE(std::memcmp(expected[c].data(), base.afterSetup.data(), expected[c].size()), 0)
            << cases[c].name;
        for (int i = 0; i < 10; i++) {
            const std::vector<std::uint8_t> got = run(four, streams[c]);
            std::size_t differing = 0;
            for (std::size_t b = 0; b < got.size(); b++)
                differing += got[b] != expected[c][b] ? 1 : 0;
            EXPECT_EQ(differing, 0u) << cases[c].name << ", run " << i;
        }
    }
}

} // namespace

namespace {

// The first display circuit shows the 256 x 256 frame of the scenes: NTSC,
// 640 x 448 from (0, 0) of the buffer.
std::uint64_t DispFb(std::uint32_t psm) {
    return std::uint64_t{raster_scenes::frameWidth} << 9 | std::uint64_t{psm} << 15;
}

// The first circuit showing that frame, read back through DisplayOutput.
vxtest::FakeGSTexture* ShowFirstCircuit(SoftwareGs& sw, std::uint32_t psm, float& scale) {
    sw.regs.PMODE.u64 = 1;
    sw.regs.SMODE1.u64 = sw_test::kNtscSmode1;
    sw.regs.DISPFB1.u64 = DispFb(psm);
    sw.regs.DISPLAY1.u64 = sw_test::kNtscDisplay;
    sw.renderer->ResetDisplayCircuits();
    return static_cast<vxtest::FakeGSTexture*>(sw.renderer->DisplayOutput(0, &scale));
}

// DisplayOutput against the CPU GS's display frame: the same colours over
// the frame, read back through the four formats' readers. 16-bit pixels
// widen to 8 bits as the GS widens them (5 bits shifted up, the low three
// bits 0); the CPU GS repeats the high bits there, so those three bits are
// left out of the comparison.
TEST_P(SoftwareRendererAgainstCpuGs, DisplayOutputShowsTheCpuGsDisplayFrame) {
    const SceneBase& base = Base();
    int compared = 0;
    for (const raster_scenes::Scene& scene : sw_test::AgreeingScenes()) {
        if (scene.name.rfind("Solid", 0) != 0 && scene.name.rfind("Texture0Tfx0", 0) != 0)
            continue;
        const std::vector<std::uint8_t> draws = raster_scenes::drawStream(scene);
        CpuGs cpu(base.afterSetup);
        cpu.Send(draws);
        const std::uint32_t psm = cpu.gs.context(0).framePsm;
        cpu.priv[0] = 1;
        cpu.priv[1] = sw_test::kNtscSmode1;
        cpu.priv[7] = DispFb(psm);
        cpu.priv[8] = sw_test::kNtscDisplay;
        cpu.gs.updateDisplayFrame();
        std::vector<std::uint8_t> picture;
        int w = 0, h = 0;
        std::uint32_t displayed = 0, shown = 0;
        std::uint8_t substituted = 0;
        ASSERT_TRUE(cpu.gs.copyDisplayFrame(picture, w, h, displayed, shown, substituted))
            << scene.name;

        sw.Reset();
        std::memcpy(sw.Memory(), base.afterSetup.data(), base.afterSetup.size());
        sw.Send(draws);
        sw.renderer->Flush(OrvexGs::GSFlushTransfer);
        float scale = 0.0f;
        vxtest::FakeGSTexture* tex = ShowFirstCircuit(sw, psm, scale);
        ASSERT_NE(tex, nullptr) << scene.name;
        EXPECT_EQ(scale, 1.0f);
        EXPECT_EQ(tex->GetWidth(), 256);
        int wrong = 0;
        std::string first;
        for (int y = 0; y < 256 && y < h && y < tex->GetHeight(); y++)
            for (int x = 0; x < 256 && x < w; x++) {
                const std::uint8_t* c = &picture[(static_cast<std::size_t>(y) * w + x) * 4];
                const std::uint32_t keep = (psm & 2) != 0 ? 0xF8F8F8u : 0xFFFFFFu;
                const std::uint32_t theirs = (c[0] | c[1] << 8 | c[2] << 16) & keep;
                const std::uint32_t ours = tex->Texel32(x, y) & keep;
                if (theirs != ours && wrong++ == 0) {
                    char text[80];
                    std::snprintf(text, sizeof text, "(%d,%d) cpu %06x ours %06x", x, y, theirs,
                                  ours);
                    first = text;
                }
            }
        EXPECT_EQ(wrong, 0) << scene.name << " psm " << psm << ": " << first;
        compared++;
    }
    EXPECT_GT(compared, 10);
}

} // namespace

namespace {

// Draws that read what earlier draws wrote, transfers into and out of pages
// queued draws use, local-to-local moves: the threaded rasterizers must wait
// where the single one cannot go wrong, so every run ends with the single
// rasterizer's memory and with the CPU GS's outside the frame.
raster_scenes::Scene FeedbackScene(std::uint32_t seed) {
    return {"Feedback" + std::to_string(seed), [seed](raster_scenes::Stream& s) {
                std::uint32_t r = seed;
                constexpr std::uint32_t kSecondFrame = 16; // pages: a 256 x 64 strip below
                for (int round = 0; round < 6; round++) {
                    // Into the frame, then sampled from it into a second buffer.
                    s.reg(0x4C,
                          gs_manual::frame(0, raster_scenes::frameWidth, veskar2::gs::PSMCT32));
                    for (int i = 0; i < 8; i++) {
                        const auto x = static_cast<float>(raster_scenes::lcg(r) % 200);
                        const auto y = static_cast<float>(raster_scenes::lcg(r) % 48);
                        const std::uint32_t c = raster_scenes::lcg(r);
                        s.prim(6).rgba(c & 0xFF, (c >> 8) & 0xFF, c >> 16 & 0xFF, 0x80);
                        s.xyz(x, y, 5).xyz(x + 40, y + 16, 5);
                    }
                    s.reg(0x4C, gs_manual::frame(kSecondFrame, raster_scenes::frameWidth,
                                                 veskar2::gs::PSMCT32));
                    s.tex0(0, raster_scenes::frameWidth, veskar2::gs::PSMCT32, 8, 6, 1, 1);
                    s.prim(6, false, true, false, false, true);
                    const std::uint32_t u = raster_scenes::lcg(r) % 64;
                    s.uv(u * 16, 0).xyz(0, 0, 7).uv((u + 128) * 16, 48 * 16).xyz(128, 48, 7);
                    // A move out of the second buffer into the frame, then
                    // an upload into the rows the next round samples.
                    s.reg(0x50, gs_manual::bitbltbuf(kSecondFrame * 32, 4, 0, 0, 4, 0));
                    s.reg(0x51, gs_manual::trxpos(raster_scenes::lcg(r) % 64, 0,
                                                  raster_scenes::lcg(r) % 64, 8, 0));
                    s.reg(0x52, gs_manual::trxreg(64, 32));
                    s.reg(0x53, 2);
                    std::vector<std::uint8_t> bytes(32 * 16 * 4);
                    for (std::uint8_t& b : bytes)
                        b = static_cast<std::uint8_t>(raster_scenes::lcg(r));
                    s.raw(gs_manual::uploadPacket(0, 4, veskar2::gs::PSMCT32,
                                                  raster_scenes::lcg(r) % 200, 20, 32, 16, bytes));
                }
            }};
}

TEST(SoftwareRendererThreads, FeedbackAndTransfersWaitForQueuedDraws) {
    SoftwareGs single, threaded;
    const SceneBase& base = Base();
    const auto run = [&](SoftwareGs& gs, const raster_scenes::Scene& scene) {
        gs.Reset();
        std::memcpy(gs.Memory(), base.afterSetup.data(), base.afterSetup.size());
        gs.Send(raster_scenes::drawStream(scene));
        gs.Finish();
        return std::vector<std::uint8_t>(gs.Memory(), gs.Memory() + base.afterSetup.size());
    };
    std::vector<std::vector<std::uint8_t>> expected;
    ASSERT_TRUE(single.Open(0));
    for (std::uint32_t seed = 1; seed <= 12; seed++) {
        const raster_scenes::Scene scene = FeedbackScene(seed);
        expected.push_back(run(single, scene));
        // Sprites at whole pixels with flat colour and one texel a pixel:
        // the CPU GS draws the same.
        CpuGs cpu(base.afterSetup);
        cpu.Send(raster_scenes::drawStream(scene));
        EXPECT_EQ(cpu.Memory(), expected.back()) << scene.name;
    }
    single.Close();
    for (int threads : {1, 4, 8}) {
        ASSERT_TRUE(threaded.Open(threads));
        for (std::uint32_t seed = 1; seed <= 12; seed++)
            EXPECT_EQ(run(threaded, FeedbackScene(seed)), expected[seed - 1])
                << "seed " << seed << " at " << threads << " threads";
        threaded.Close();
    }
}

} // namespace

namespace {

// A savestate taken right after a flush that only queued its draw: the image
// holds the drawn pixels, not whatever the workers had reached.
TEST(SoftwareRendererThreads, AFreezeRightAfterAQueuedDrawHoldsItsPixels) {
    SoftwareGs gs;
    ASSERT_TRUE(gs.Open(4));
    const SceneBase& base = Base();
    std::memcpy(gs.Memory(), base.afterSetup.data(), base.afterSetup.size());
    raster_scenes::Stream s;
    raster_scenes::defaultState(s);
    // 640 × 448 blended sprites: several milliseconds of drawing on 4 workers.
    s.reg(0x4C, gs_manual::frame(0, 10, veskar2::gs::PSMCT32));
    // The frame reaches over the scenes' depth pages: no depth is written,
    // or one band's depth rows would land in another band's frame rows.
    s.zbuf(veskar2::gs::PSMZ32, true);
    s.reg(0x40, gs_manual::scissor(0, 639, 0, 447));
    s.reg(0x42, 1u << 2 | 1u << 6); // (Cs - Cd) * As + Cd
    for (std::uint32_t i = 0; i < 48; i++) {
        s.prim(6, false, false, false, true);
        s.rgba(i * 5, 255 - i * 5, i * 3, 0x40 + i).xyz(0, 0, 0).xyz(640, 448, 0);
    }
    s.flush();
    gs.Send(s.bytes);
    std::vector<std::uint8_t> image(OrvexGs::GSState::kSavestateSize);
    OrvexGs::GSFreezeData freeze;
    freeze.size = image.size();
    freeze.data = image.data();
    ASSERT_EQ(gs.renderer->Freeze(freeze, false), 0);
    gs.Finish();
    // Local memory follows the 425 bytes of registers and transfer state;
    // the paths, Q and the CLUT follow it.
    constexpr std::size_t kMemoryAt = 425;
    ASSERT_EQ(image.size() - kMemoryAt - 84 - 1040, base.afterSetup.size());
    EXPECT_NE(std::memcmp(gs.Memory(), base.afterSetup.data(), base.afterSetup.size()), 0);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < base.afterSetup.size(); i++)
        differing += image[kMemoryAt + i] != gs.Memory()[i] ? 1 : 0;
    EXPECT_EQ(differing, 0u);
}

} // namespace

namespace {

// A palette loaded once, its source then overwritten, and used after a
// reopen of the renderer (which carries the GS through a savestate) with a
// CLD that loads nothing: the sprite shows the palette as loaded, as it
// does without the reopen and on the CPU GS.
TEST(SoftwareRendererReopen, APaletteInUseComesBackThroughAReopen) {
    using raster_scenes::clut32;
    using raster_scenes::texT8;
    const SceneBase& base = Base();
    struct Use {
        std::uint32_t loadCld, useCld;
    };
    // CLD 0; CLD 4 and 5 against the base registers the loads set.
    for (const Use u : {Use{1, 0}, Use{2, 4}, Use{3, 5}}) {
        raster_scenes::Stream load;
        raster_scenes::defaultState(load);
        load.reg(0x06, gs_manual::tex0(texT8, 2, veskar2::gs::PSMT8, 6, 6, clut32,
                                       veskar2::gs::PSMCT32, 0, 0, u.loadCld, 1, 1));
        std::vector<std::uint8_t> other(16 * 16 * 4);
        for (std::size_t i = 0; i < other.size(); i++)
            other[i] = static_cast<std::uint8_t>(i * 13 + 5);
        load.raw(gs_manual::uploadPacket(clut32, 1, veskar2::gs::PSMCT32, 0, 0, 16, 16, other));
        load.flush();
        raster_scenes::Stream use;
        use.reg(0x06, gs_manual::tex0(texT8, 2, veskar2::gs::PSMT8, 6, 6, clut32,
                                      veskar2::gs::PSMCT32, 0, 0, u.useCld, 1, 1));
        use.prim(6, false, true, false, false, true);
        use.rgba(0x80, 0x80, 0x80, 0x80).uv(0, 0).xyz(16, 16, 0);
        use.uv(64 * 16, 64 * 16).xyz(80, 80, 0);
        use.flush();

        CpuGs cpu(base.afterSetup);
        cpu.Send(load.bytes);
        cpu.Send(use.bytes);
        const std::vector<std::uint8_t> theirs = cpu.Memory();
        const Buffers b{0, veskar2::gs::PSMCT32, raster_scenes::zPage * 32, veskar2::gs::PSMZ32};
        for (const bool reopen : {false, true}) {
            SCOPED_TRACE(testing::Message() << "CLD " << u.loadCld << " then " << u.useCld
                                            << (reopen ? " with a reopen" : ""));
            SoftwareGs gs;
            ASSERT_TRUE(gs.Open(1));
            std::memcpy(gs.Memory(), base.afterSetup.data(), base.afterSetup.size());
            gs.Send(load.bytes);
            gs.Finish();
            if (reopen) {
                ASSERT_TRUE(
                    OrvexGs::GSreopen(false, true, OrvexGs::GSRendererType::SW, std::nullopt));
                gs.renderer = dynamic_cast<isa_native::GSRendererSW*>(OrvexGs::g_gs_renderer);
                ASSERT_NE(gs.renderer, nullptr);
            }
            gs.Send(use.bytes);
            gs.Finish();
            const Difference d = Compare(theirs, gs.Memory(), base.afterSetup, b);
            EXPECT_TRUE(d.outsideBytes == 0 && d.frameCoverage == 0 && d.frameValue == 0 &&
                        d.depthCoverage == 0 && d.depthValue == 0)
                << Describe(d);
        }
    }
}

} // namespace

namespace {

std::uint64_t Digest(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, bytes + i, 8);
        h = (h ^ v) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    for (; i < size; i++)
        h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}

// Every scene of the CPU GS comparisons at 0, 1 and 4 threads: one line per
// scene and thread count with digests of local memory and of the first
// circuit's DisplayOutput picture; `keys` gets every draw-scanline key the
// fronts made code for.
std::vector<std::string> SceneFingerprints(std::set<std::uint64_t>& keys,
                                           const std::vector<raster_scenes::Scene>* only = nullptr,
                                           const std::vector<int>& threadCounts = {0, 1, 4},
                                           OrvexGs::GSConfigOptions options = {}) {
    std::vector<raster_scenes::Scene> scenes;
    if (only != nullptr) {
        scenes = *only;
    } else {
        scenes = raster_scenes::scenes();
        for (raster_scenes::Scene& s : sw_test::AgreeingScenes())
            scenes.push_back(std::move(s));
    }
    const SceneBase& base = Base();
    std::vector<std::string> lines;
    for (int threads : threadCounts) {
        SoftwareGs gs;
        if (!gs.Open(threads, options)) {
            ADD_FAILURE() << "no software renderer at " << threads << " threads";
            return lines;
        }
        for (std::size_t i = 0; i < scenes.size(); i++) {
            gs.Reset();
            std::memcpy(gs.Memory(), base.afterSetup.data(), base.afterSetup.size());
            gs.Send(raster_scenes::drawStream(scenes[i]));
            gs.Finish();
            const std::uint64_t memory = Digest(gs.Memory(), base.afterSetup.size());
            const auto psm = static_cast<std::uint32_t>(gs.renderer->curEnv.CTXT[0].FRAME.PSM);
            float scale = 0.0f;
            vxtest::FakeGSTexture* tex = ShowFirstCircuit(gs, psm, scale);
            std::uint64_t picture = 0;
            if (tex != nullptr)
                picture = Digest(tex->Level(0).data(), tex->Level(0).size());
            char line[256];
            std::snprintf(line, sizeof line,
                          "%s #%zu at %d threads: memory %016llx picture %dx%d %016llx",
                          scenes[i].name.c_str(), i, threads,
                          static_cast<unsigned long long>(memory), tex ? tex->GetWidth() : 0,
                          tex ? tex->GetHeight() : 0, static_cast<unsigned long long>(picture));
            lines.emplace_back(line);
        }
        isa_native::GSDrawScanline* front = nullptr;
        if (auto* single = dynamic_cast<isa_native::GSSingleRasterizer*>(gs.renderer->Rasterizer()))
            front = &single->ScanlineFront();
        else if (auto* list =
                     dynamic_cast<isa_native::GSRasterizerList*>(gs.renderer->Rasterizer()))
            front = &list->ScanlineFront();
        if (front != nullptr)
            for (const auto& entry : front->drawScanlineMap.entries)
                keys.insert(entry.first);
    }
    return lines;
}

// The scenes on generated code for every key, then in a child again with an
// override file that sends every key they use to the reference: the same
// local memory and pictures at every thread count. The CPU GS comparisons
// read nothing else, so they pass on the reference as they do here.
TEST(SoftwareRendererReferenceKeys, EveryKeyOnTheReferenceGivesTheSameMemoryAndPictures) {
    if (std::getenv("USE_C_DRAW_SCANLINE") != nullptr)
        GTEST_SKIP() << "compares generated code with an override file of its own";
    std::set<std::uint64_t> keys;
    const std::vector<std::string> generated = SceneFingerprints(keys);
    ASSERT_GT(generated.size(), 300u);
    ASSERT_GT(keys.size(), 50u);
    const std::string file = (vxtest::scratchBase() / "sw_every_key_reference.txt").string();
    const std::string out = file + ".fingerprints";
    {
        std::ofstream f(file);
        for (std::uint64_t k : keys) {
            char line[40];
            std::snprintf(line, sizeof line, "%016llX Y\n", static_cast<unsigned long long>(k));
            f << line;
        }
    }
    const std::string log = sw_test::RunThisProgram("USE_C_DRAW_SCANLINE='" + file +
                                                        "' SW_FINGERPRINTS_OUT='" + out + "'",
                                                    "SoftwareRendererReferenceKeys.*");
    EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
    EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;

    std::vector<std::string> reference;
    {
        std::ifstream f(out);
        for (std::string line; std::getline(f, line);)
            reference.push_back(line);
    }
    ASSERT_EQ(reference.size(), generated.size());
    int differing = 0;
    for (std::size_t i = 0; i < generated.size(); i++)
        if (reference[i] != generated[i] && differing++ < 10)
            ADD_FAILURE() << "generated: " << generated[i] << "\nreference: " << reference[i];
    EXPECT_EQ(differing, 0);
    // A key the file lacked would have been added to it as 'N'.
    std::ifstream f(file);
    std::size_t lines = 0;
    for (std::string line; std::getline(f, line); lines++) {
        std::istringstream words(line);
        std::string key, answer;
        words >> key >> answer;
        EXPECT_EQ(answer, "Y") << line;
    }
    EXPECT_EQ(lines, keys.size());
    f.close();
    std::remove(file.c_str());
    std::remove(out.c_str());
}

// Random anti-aliased lines and triangles, blended or not, over every frame
// and depth format and depth test: the edge pixels go through the edge key
// (the draw's with the depth write cleared and the edge bit set).
std::vector<raster_scenes::Scene> AntiAliasedScenes() {
    std::vector<raster_scenes::Scene> out;
    std::uint32_t seed = 0xAA1;
    const auto next = [&seed](std::uint32_t n) { return raster_scenes::lcg(seed) % n; };
    const std::uint32_t framePsm[] = {veskar2::gs::PSMCT32, veskar2::gs::PSMCT24,
                                      veskar2::gs::PSMCT16};
    const std::uint32_t depthPsm[] = {veskar2::gs::PSMZ32, veskar2::gs::PSMZ24,
                                      veskar2::gs::PSMZ16};
    for (int n = 0; n < 40; n++) {
        struct Vertex {
            float x, y;
            std::uint32_t z, rgba;
        };
        const std::uint32_t fpsm = framePsm[next(3)];
        const std::uint32_t zpsm = depthPsm[next(3)];
        const std::uint32_t ztst = 1 + next(3);
        const std::uint64_t alpha =
            next(3) | next(3) << 2 | next(3) << 4 | next(3) << 6 | std::uint64_t{next(256)} << 32;
        // Line, line strip, triangle, triangle strip; AA1 with IIP and ABE
        // at random.
        const std::uint32_t types[] = {1, 2, 3, 4};
        const std::uint64_t prim = types[next(4)] | next(2) << 3 | next(2) << 6 | 1u << 7;
        std::vector<Vertex> vertices(3 + next(4));
        for (Vertex& v : vertices)
            v = {static_cast<float>(next(256 * 16)) / 16, static_cast<float>(next(256 * 16)) / 16,
                 next(1u << 16) << (zpsm == veskar2::gs::PSMZ16 ? 0 : 8), raster_scenes::lcg(seed)};
        out.push_back({"AntiAliased" + std::to_string(n), [=](raster_scenes::Stream& s) {
                           s.frame(fpsm).zbuf(zpsm).test(raster_scenes::ztest(ztst));
                           s.reg(0x42, alpha);
                           s.reg(0x00, prim);
                           for (const Vertex& v : vertices)
                               s.rgba(v.rgba & 0xFF, (v.rgba >> 8) & 0xFF, (v.rgba >> 16) & 0xFF,
                                      v.rgba >> 24)
                                   .xyz(v.x, v.y, v.z);
                       }});
    }
    return out;
}

// Texel buffers that end where an unreadable page begins, so that a fetch
// past a buffer faults on generated code as on the reference path.
void* GuardedBuffer(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = (bytes + page - 1) / page * page;
    void* base =
        ::mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    ::mprotect(static_cast<std::uint8_t*>(base) + span, page, PROT_NONE);
    return static_cast<std::uint8_t*>(base) + span - bytes;
}

void ReleaseGuardedBuffer(void* buffer, std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t span = (bytes + page - 1) / page * page;
    ::munmap(static_cast<std::uint8_t*>(buffer) + bytes - span, span + page);
}

constexpr isa_native::GSTextureCacheSW::BufferAllocator kGuardedBuffers{GuardedBuffer,
                                                                        ReleaseGuardedBuffer};

// REGION_REPEAT whose OR value lies past the texture, on an 8 x 1 texture
// mipmapped at level 1 (4 x 1), point sampled and bilinear, with the repeat
// mask at its widest and narrow.
std::vector<raster_scenes::Scene> RegionRepeatScenes() {
    std::vector<raster_scenes::Scene> out;
    struct Case {
        std::uint32_t minu, maxu, minv, maxv;
        bool linear;
    };
    const Case cases[] = {
        {3, 588, 0, 44, false}, {0x3FF, 588, 0x3FF, 44, false}, {1, 1023, 7, 1000, true},
        {0, 8, 0, 1, false},    {5, 520, 3, 64, true},
    };
    for (const Case& c : cases) {
        out.push_back({"RegionRepeat" + std::to_string(out.size()), [c](raster_scenes::Stream& s) {
                           s.tex0(raster_scenes::texCT32, 1, veskar2::gs::PSMCT32, 3, 0, 0, 1);
                           s.reg(0x34, (raster_scenes::texCT32 + 32) | 1ull << 14);
                           // LCM 1, MXL 1, nearest or linear within the
                           // nearest level, K 1.0.
                           s.reg(0x14, 1 | 1u << 2 | (c.linear ? 1u << 5 | 4u << 6 : 2u << 6) |
                                           std::uint64_t{0x10} << 32);
                           s.clamp(3, 3, c.minu, c.maxu, c.minv, c.maxv);
                           s.prim(6, false, true, false, false, true);
                           s.rgba(0x80, 0x80, 0x80, 0x80).uv(0, 0).xyz(0, 0, 0);
                           s.uv(200 * 16, 120 * 16).xyz(200, 120, 0);
                       }});
    }
    return out;
}

OrvexGs::GSConfigOptions WithMipmaps() {
    OrvexGs::GSConfigOptions o;
    o.hwMipmap = true;
    return o;
}

// Those scenes with guard pages after every texel buffer, on generated code
// and then on the reference path, each in a child: neither faults and both
// give the same memory and pictures.
TEST(SoftwareRendererTextures, RegionRepeatPastTheTextureReadsInsideItsBuffers) {
    if (std::getenv("USE_C_DRAW_SCANLINE") != nullptr)
        GTEST_SKIP() << "compares generated code with an override file of its own";
    vxtest::TempFolder folder;
    const std::string keysFile = (folder.path() / "keys.txt").string();
    const std::string generatedFile = (folder.path() / "generated.txt").string();
    const std::string referenceFile = (folder.path() / "reference.txt").string();
    const std::string overrideFile = (folder.path() / "override.txt").string();
    const auto fingerprints = [](const std::string& path) {
        std::vector<std::string> lines;
        std::ifstream f(path);
        for (std::string line; std::getline(f, line);)
            lines.push_back(line);
        return lines;
    };
    std::string log = sw_test::RunThisProgram(
        "-u USE_C_DRAW_SCANLINE SW_FINGERPRINTS_OUT='" + generatedFile +
            "' SW_FINGERPRINTS_SCENES=regionrepeat SW_FINGERPRINTS_KEYS='" + keysFile + "'",
        "SoftwareRendererReferenceKeys.ChildRunWritesItsFingerprints");
    ASSERT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
    {
        std::ofstream f(overrideFile);
        for (const std::string& key : fingerprints(keysFile))
            f << key << " Y\n";
    }
    log =
        sw_test::RunThisProgram("USE_C_DRAW_SCANLINE='" + overrideFile + "' SW_FINGERPRINTS_OUT='" +
                                    referenceFile + "' SW_FINGERPRINTS_SCENES=regionrepeat",
                                "SoftwareRendererReferenceKeys.ChildRunWritesItsFingerprints");
    ASSERT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
    const std::vector<std::string> generated = fingerprints(generatedFile);
    const std::vector<std::string> reference = fingerprints(referenceFile);
    ASSERT_EQ(generated.size(), 2 * RegionRepeatScenes().size());
    EXPECT_EQ(generated, reference);
}

// Zeroed texel buffers counted as they come and go; past `cap` none is
// given.
struct CountedBuffers {
    static inline std::atomic<std::size_t> now{0}, peak{0};
    static inline std::size_t cap = std::size_t{1} << 30;
    static void* Allocate(std::size_t bytes) {
        if (now.load() + bytes > cap)
            return nullptr;
        void* p = std::aligned_alloc(32, bytes);
        if (p != nullptr) {
            std::memset(p, 0, bytes);
            const std::size_t n = now.fetch_add(bytes) + bytes;
            std::size_t seen = peak.load();
            while (n > seen && !peak.compare_exchange_weak(seen, n)) {
            }
        }
        return p;
    }
    static void Release(void* p, std::size_t bytes) {
        now.fetch_sub(bytes);
        std::free(p);
    }
};
constexpr isa_native::GSTextureCacheSW::BufferAllocator kCountedBuffers{CountedBuffers::Allocate,
                                                                        CountedBuffers::Release};

// Draws in one frame, each of its own 1024 x 1024 texture (16 MiB of buffer
// each) based `step` blocks after the last, one stream a draw, into a frame
// at page 400 without depth, at corners in raster order. A draw fills one
// pixel with texel (1023, 1023) of its texture, region clamped so that only
// that block is read; with `whole` it fills 32 x 32 pixels with every 32nd
// texel, so that the whole texture is read, texel (0, 0) at its corner,
// which no later draw covers. Neither texel lies in a page a draw writes
// (pages 511 and 0 to 300).
struct LargeTextures {
    int count;
    std::uint32_t step;
    bool whole;

    std::uint32_t Texel() const { return whole ? 0 : 1023; }
    std::vector<raster_scenes::Stream> Draws() const {
        std::vector<raster_scenes::Stream> out(static_cast<std::size_t>(count));
        raster_scenes::defaultState(out[0]);
        out[0].reg(0x4C, gs_manual::frame(400, raster_scenes::frameWidth, veskar2::gs::PSMCT32));
        out[0].zbuf(veskar2::gs::PSMZ32, true);
        if (whole)
            out[0].clamp(1, 1);
        else
            out[0].clamp(2, 2, 1023, 1023, 1023, 1023);
        // U and V are 14 bits: 1024 itself does not fit.
        const std::uint32_t far = whole ? 1024 * 16 - 1 : 16;
        const float size = whole ? 32.0f : 1.0f;
        for (int i = 0; i < count; i++) {
            raster_scenes::Stream& s = out[static_cast<std::size_t>(i)];
            const auto x = static_cast<float>(i % 256), y = static_cast<float>(i / 256);
            s.tex0(static_cast<std::uint32_t>(i) * step, 16, veskar2::gs::PSMCT32, 10, 10, 1, 1);
            s.prim(6, false, true, false, false, true);
            s.rgba(0x80, 0x80, 0x80, 0x80).uv(0, 0).xyz(x, y, 0);
            s.uv(far, far).xyz(x + size, y + size, 0);
            s.flush();
        }
        return out;
    }
    // The draws whose pixel is not their texture's texel.
    int WrongPixels(SoftwareGs& gs) const {
        const SceneBase& base = Base();
        int wrong = 0;
        for (int i = 0; i < count; i++) {
            const std::uint32_t want = gs_manual::readAt(
                base.afterSetup.data(), veskar2::gs::PSMCT32,
                gs_manual::locate(veskar2::gs::PSMCT32, static_cast<std::uint32_t>(i) * step, 16,
                                  Texel(), Texel()));
            const std::uint32_t got = gs_manual::readAt(
                gs.Memory(), veskar2::gs::PSMCT32,
                gs_manual::locate(veskar2::gs::PSMCT32, 400 * 32, raster_scenes::frameWidth,
                                  static_cast<std::uint32_t>(i % 256),
                                  static_cast<std::uint32_t>(i / 256)));
            if (got != want && wrong++ < 5)
                ADD_FAILURE() << "draw " << i << ": " << std::hex << got << " for texel " << want;
        }
        return wrong;
    }
};

// 300 such draws queued to four workers: the buffers stay within the
// cache's budget, no draw loses its texture, and every pixel shows its
// texture's texel.
TEST(SoftwareRendererTextures, ThreeHundredLargeTexturesInOneFrameStayInTheBudget) {
    CountedBuffers::now = 0;
    CountedBuffers::peak = 0;
    isa_native::GSTextureCacheSW::SetBufferAllocatorForTest(&kCountedBuffers);
    const LargeTextures textures{300, 32, false};
    const SceneBase& base = Base();
    SoftwareGs gs;
    ASSERT_TRUE(gs.Open(4));
    std::memcpy(gs.Memory(), base.afterSetup.data(), base.afterSetup.size());
    ::testing::internal::CaptureStdout();
    for (const raster_scenes::Stream& s : textures.Draws())
        gs.Send(s.bytes);
    gs.Finish();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("texturing temporarily disabled"), std::string::npos);
    EXPECT_LE(CountedBuffers::peak.load(), isa_native::GSTextureCacheSW::kDefaultBudget);
    EXPECT_GE(CountedBuffers::peak.load(), isa_native::GSTextureCacheSW::kDefaultBudget / 2);
    EXPECT_EQ(textures.WrongPixels(gs), 0);
    gs.Close();
    EXPECT_EQ(CountedBuffers::now.load(), 0u);
    isa_native::GSTextureCacheSW::SetBufferAllocatorForTest(nullptr);
}

// The process's resident bytes.
std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    EXPECT_TRUE(statm) << "no /proc/self/statm";
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 600 such draws, each reading its whole texture, on the cache's own
// buffers: the buffers it frees go back to the system, so the resident set
// grows by less than the budget plus 128 MiB over the stream, and no draw
// loses its texture.
TEST(SoftwareRendererTextures, FreedTextureBuffersGoBackToTheSystem) {
    const LargeTextures textures{600, 16, true};
    const SceneBase& base = Base();
    SoftwareGs gs;
    ASSERT_TRUE(gs.Open(4));
    std::memcpy(gs.Memory(), base.afterSetup.data(), base.afterSetup.size());
    const std::vector<raster_scenes::Stream> draws = textures.Draws();
    const std::size_t before = ResidentBytes();
    std::size_t peak = before;
    ::testing::internal::CaptureStdout();
    for (const raster_scenes::Stream& s : draws) {
        gs.Send(s.bytes);
        peak = std::max(peak, ResidentBytes());
    }
    gs.Finish();
    peak = std::max(peak, ResidentBytes());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("texturing temporarily disabled"), std::string::npos);
    // ThreadSanitizer keeps shadow pages of the memory a program touched,
    // which count in the resident set beside the budget's own (752 MiB of
    // growth in that build, against 1,265 MiB in the plain build before the
    // buffers went back to the system).
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t kShadow = std::size_t{512} << 20;
#else
    constexpr std::size_t kShadow = 0;
#endif
    EXPECT_LT(peak - before,
              isa_native::GSTextureCacheSW::kDefaultBudget + (std::size_t{128} << 20) + kShadow)
        << "resident set grew by " << ((peak - before) >> 20) << " MiB";
    EXPECT_EQ(textures.WrongPixels(gs), 0);
}

// A mipmapped draw whose TEX0 asks more than 1024 texels a side gets levels
// of at most 1024 x 1024 (16 MiB of buffer each, seven levels) and keeps its
// texture; a texture larger than the cache's budget is refused with one line
// and the draw is drawn untextured. Buffers past 256 MiB are never given, so
// that a size taken from the register fails here rather than filling memory.
TEST(SoftwareRendererTextures, TexturesPastTheGsOrTheBudgetAreLimitedOrRefused) {
    struct Case {
        const char* name;
        std::uint32_t size; // TW and TH
        bool mipmapped;
        std::size_t budget;
        bool textured;
    } cases[] = {
        {"mipmapped 4096 x 4096", 12, true, isa_native::GSTextureCacheSW::kDefaultBudget, true},
        {"mipmapped 8192 x 8192", 13, true, isa_native::GSTextureCacheSW::kDefaultBudget, true},
        {"mipmapped 32768 x 32768", 15, true, isa_native::GSTextureCacheSW::kDefaultBudget, true},
        {"1024 x 1024 over an 8 MiB budget", 10, false, std::size_t{8} << 20, false},
    };
    constexpr std::size_t kLevelBytes = std::size_t{16} << 20;
    const SceneBase& base = Base();
    const std::uint32_t texel = gs_manual::readAt(
        base.afterSetup.data(), veskar2::gs::PSMCT32,
        gs_manual::locate(veskar2::gs::PSMCT32, raster_scenes::texCT32, 16, 0, 0));
    constexpr std::uint32_t kColour = 0x80332211;
    isa_native::GSTextureCacheSW::SetBufferAllocatorForTest(&kCountedBuffers);
    CountedBuffers::cap = std::size_t{256} << 20;
    for (const Case& c : cases) {
        CountedBuffers::now = 0;
        CountedBuffers::peak = 0;
        raster_scenes::Stream s;
        raster_scenes::defaultState(s);
        s.zbuf(veskar2::gs::PSMZ32, true);
        const std::uint64_t level = raster_scenes::texCT32 | std::uint64_t{16} << 14;
        const std::uint64_t levels = level | level << 20 | level << 40;
        s.reg(0x34, levels).reg(0x36, levels);
        // LCM 1, MXL 6, MMIN NEAREST_MIPMAP_NEAREST, K 1/16: level 0 is
        // drawn.
        s.reg(0x14, c.mipmapped ? 1 | 6u << 2 | 2u << 6 | std::uint64_t{1} << 32 : 0);
        s.tex0(raster_scenes::texCT32, 16, veskar2::gs::PSMCT32, c.size, c.size, 1, 1);
        s.clamp(1, 1);
        s.prim(6, false, true, false, false, true);
        s.rgba(kColour & 0xFF, (kColour >> 8) & 0xFF, (kColour >> 16) & 0xFF, kColour >> 24);
        // Coordinates across 1024 texels keep an unmipmapped 1024 x 1024
        // texture at its size; the pixel takes texel (0, 0).
        s.uv(0, 0).xyz(0, 0, 0).uv(1023 * 16, 1023 * 16).xyz(1, 1, 0);
        s.flush();
        SoftwareGs gs;
        ASSERT_TRUE(gs.Open(0, WithMipmaps())) << c.name;
        gs.renderer->TextureCache()->SetBudget(c.budget);
        std::memcpy(gs.Memory(), base.afterSetup.data(), base.afterSetup.size());
        ::testing::internal::CaptureStdout();
        gs.Send(s.bytes);
        gs.Finish();
        const std::string out = ::testing::internal::GetCapturedStdout();
        int lines = 0;
        for (std::size_t at = out.find("texturing temporarily disabled"); at != std::string::npos;
             at = out.find("texturing temporarily disabled", at + 1))
            lines++;
        EXPECT_EQ(lines, c.textured ? 0 : 1) << c.name << ": " << out;
        EXPECT_LE(CountedBuffers::peak.load(), c.textured ? 7 * kLevelBytes : 0) << c.name;
        const std::uint32_t got = gs_manual::readAt(
            gs.Memory(), veskar2::gs::PSMCT32,
            gs_manual::locate(veskar2::gs::PSMCT32, 0, raster_scenes::frameWidth, 0, 0));
        EXPECT_EQ(got, c.textured ? texel : kColour) << c.name;
    }
    CountedBuffers::cap = std::size_t{1} << 30;
    isa_native::GSTextureCacheSW::SetBufferAllocatorForTest(nullptr);
}

// The anti-aliased scenes on generated code, then in a child with every key
// they use on the reference path: the same memory and pictures.
TEST(SoftwareRendererReferenceKeys, AntiAliasedScenesOnTheReferenceEqualTheGeneratedCode) {
    if (std::getenv("USE_C_DRAW_SCANLINE") != nullptr)
        GTEST_SKIP() << "compares generated code with an override file of its own";
    const std::vector<raster_scenes::Scene> scenes = AntiAliasedScenes();
    std::set<std::uint64_t> keys;
    const std::vector<std::string> generated = SceneFingerprints(keys, &scenes, {0});
    ASSERT_EQ(generated.size(), scenes.size());
    std::size_t edgeKeys = 0;
    for (std::uint64_t k : keys)
        edgeKeys += isa_native::ScanlineKey(k).edge ? 1 : 0;
    ASSERT_GT(edgeKeys, 10u);
    vxtest::TempFolder folder;
    const std::string file = (folder.path() / "reference_keys.txt").string();
    const std::string out = (folder.path() / "fingerprints.txt").string();
    {
        std::ofstream f(file);
        for (std::uint64_t k : keys) {
            char line[40];
            std::snprintf(line, sizeof line, "%016llX Y\n", static_cast<unsigned long long>(k));
            f << line;
        }
    }
    const std::string log =
        sw_test::RunThisProgram("USE_C_DRAW_SCANLINE='" + file + "' SW_FINGERPRINTS_OUT='" + out +
                                    "' SW_FINGERPRINTS_SCENES=antialiased",
                                "SoftwareRendererReferenceKeys.ChildRunWritesItsFingerprints");
    EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
    std::vector<std::string> reference;
    {
        std::ifstream f(out);
        for (std::string line; std::getline(f, line);)
            reference.push_back(line);
    }
    ASSERT_EQ(reference.size(), generated.size());
    int differing = 0;
    for (std::size_t i = 0; i < generated.size(); i++)
        if (reference[i] != generated[i] && differing++ < 10)
            ADD_FAILURE() << "generated: " << generated[i] << "\nreference: " << reference[i];
    EXPECT_EQ(differing, 0);
}

// The child's half of the tests above.
TEST(SoftwareRendererReferenceKeys, ChildRunWritesItsFingerprints) {
    const char* out = std::getenv("SW_FINGERPRINTS_OUT");
    if (out == nullptr)
        GTEST_SKIP() << "runs in the child of EveryKeyOnTheReferenceGivesTheSameMemoryAndPictures";
    std::set<std::uint64_t> keys;
    std::ofstream f(out);
    const char* which = std::getenv("SW_FINGERPRINTS_SCENES");
    if (which != nullptr && std::string(which) == "regionrepeat") {
        isa_native::GSTextureCacheSW::SetBufferAllocatorForTest(&kGuardedBuffers);
        const std::vector<raster_scenes::Scene> scenes = RegionRepeatScenes();
        for (const std::string& line : SceneFingerprints(keys, &scenes, {0, 4}, WithMipmaps()))
            f << line << "\n";
        isa_native::GSTextureCacheSW::SetBufferAllocatorForTest(nullptr);
        if (const char* keysOut = std::getenv("SW_FINGERPRINTS_KEYS")) {
            std::ofstream k(keysOut);
            for (std::uint64_t key : keys) {
                char line[24];
                std::snprintf(line, sizeof line, "%016llX", static_cast<unsigned long long>(key));
                k << line << "\n";
            }
        }
        return;
    }
    if (which != nullptr && std::string(which) == "antialiased") {
        const std::vector<raster_scenes::Scene> scenes = AntiAliasedScenes();
        for (const std::string& line : SceneFingerprints(keys, &scenes, {0}))
            f << line << "\n";
        return;
    }
    for (const std::string& line : SceneFingerprints(keys))
        f << line << "\n";
}

} // namespace
