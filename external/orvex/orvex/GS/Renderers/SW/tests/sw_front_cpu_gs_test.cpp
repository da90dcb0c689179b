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
// - sampling: texels are taken at the pixel's integer position here and at
//   its centre there;
// - depth: a sprite depth above the depth format's largest value is clamped
//   here and cut to its low bits there.
// Any other difference fails the scene and writes both frames as PNGs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gs_manual.h"
#include "orvex/GS/GSDump.h"
#include "raster_scenes.h"
#include "sw_agreeing_scenes.h"
#include "sw_front_fixture.h"

namespace {

using sw_test::CpuGs;
using sw_test::SoftwareGs;

struct Difference {
    std::size_t outsideBytes = 0; // bytes outside the frame and depth buffers
    std::size_t firstOutside = 0;
    int frameCoverage = 0, frameValue = 0, depthCoverage = 0, depthValue = 0;
    int frameChannel = 0;          // largest channel difference where both drew
    std::uint64_t depthDelta = 0;  // largest depth difference where both drew
    std::string firstPixel;
};

struct Buffers {
    std::uint32_t fbp = 0, fpsm = 0, zbp = 0, zpsm = 0;
};

// The buffers the scene's last draw used, from its stream through a CPU GS
// front end.
Buffers LastBuffers(const std::vector<std::uint8_t>& draws) {
    veskar2::GsFrontend fe;
    std::vector<std::uint8_t> scratch(veskar2::gs::localMemoryBytes);
    std::uint64_t priv[20] = {};
    fe.initialize(scratch.data(), veskar2::gs::localMemoryBytes, priv);
    fe.setBackend(std::make_unique<veskar2::GSCpuBackend>());
    fe.processGifPacket(draws.data(), static_cast<std::uint32_t>(draws.size()));
    const veskar2::GSContext& c = fe.context(0);
    return {c.fbp * 32, c.framePsm, c.zbp * 32, c.zbufPsm};
}

int ChannelDelta(std::uint32_t a, std::uint32_t b, std::uint32_t psm) {
    int m = 0;
    const bool c16 = psm == 0x02 || psm == 0x0A;
    const int channels = c16 ? 3 : psm == 0x01 ? 3 : 4;
    for (int i = 0; i < channels; i++) {
        const int sh = c16 ? 5 * i : 8 * i;
        const std::uint32_t mask = c16 ? 0x1F : 0xFF;
        m = std::max(m, std::abs(static_cast<int>((a >> sh) & mask) -
                                 static_cast<int>((b >> sh) & mask)));
    }
    if (c16 && ((a ^ b) & 0x8000))
        m = std::max(m, 1);
    return m;
}

Difference Compare(const std::vector<std::uint8_t>& theirs, const std::uint8_t* ours,
                   const std::vector<std::uint8_t>& start, const Buffers& b) {
    Difference d;
    std::vector<bool> covered(theirs.size(), false);
    for (int buffer = 0; buffer < 2; buffer++) {
        const std::uint32_t psm = buffer == 0 ? b.fpsm : b.zpsm;
        const std::uint32_t bp = buffer == 0 ? b.fbp : b.zbp;
        const int bytes = (psm & 0xF) <= 1 ? 4 : 2;
        for (std::uint32_t y = 0; y < 256; y++)
            for (std::uint32_t x = 0; x < 256; x++) {
                const auto at = gs_manual::locate(psm, bp, raster_scenes::frameWidth, x, y);
                const std::size_t byte = at.byte;
                for (int k = 0; k < bytes && byte + k < covered.size(); k++)
                    covered[byte + k] = true;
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
                        d.depthDelta = std::max<std::uint64_t>(
                            d.depthDelta, a > o ? a - o : o - a);
                }
                if (d.firstPixel.empty()) {
                    char text[120];
                    std::snprintf(text, sizeof text, "%s (%u,%u) cpu %08x ours %08x start %08x",
                                  buffer == 0 ? "frame" : "depth", x, y, a, o, s0);
                    d.firstPixel = text;
                }
            }
    }
    for (std::size_t i = 0; i < theirs.size(); i++)
        if (!covered[i] && theirs[i] != ours[i] && d.outsideBytes++ == 0)
            d.firstOutside = i;
    return d;
}

void WriteFrames(const std::string& name, const std::vector<std::uint8_t>& theirs,
                 const std::uint8_t* ours, const Buffers& b) {
    const char* dir = std::getenv("TEST_UNDECLARED_OUTPUTS_DIR");
    const std::string base = std::string(dir != nullptr ? dir : ::testing::TempDir()) + "/" + name;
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
    std::size_t changedBytes = 0;
};

SceneRun RunScene(const raster_scenes::Scene& scene, int threads, bool writeOnFailure,
             const Allowance* allowed) {
    const std::vector<std::uint8_t> setup = raster_scenes::setupStream();
    const std::vector<std::uint8_t> draws = raster_scenes::drawStream(scene);
    const std::vector<std::uint8_t> start = raster_scenes::startImage();

    CpuGs cpu(start);
    cpu.Send(setup);
    const std::vector<std::uint8_t> afterSetup = cpu.Memory();
    cpu.Send(draws);
    const std::vector<std::uint8_t> theirs = cpu.Memory();

    SoftwareGs sw;
    EXPECT_TRUE(sw.Open(threads));
    if (sw.renderer == nullptr)
        return {};
    std::memcpy(sw.Memory(), start.data(), start.size());
    sw.Send(setup);
    sw.Finish();
    sw.Send(draws);
    sw.Finish();

    SceneRun run;
    const Buffers b = LastBuffers(draws);
    run.diff = Compare(theirs, sw.Memory(), afterSetup, b);
    for (std::size_t i = 0; i < theirs.size(); i++)
        run.changedBytes += theirs[i] != afterSetup[i];
    if (writeOnFailure && allowed != nullptr) {
        const Difference& d = run.diff;
        const bool fail = d.outsideBytes != 0 || d.frameCoverage > allowed->frameCoverage ||
                          d.frameValue > allowed->frameValue ||
                          d.frameChannel > allowed->frameChannel ||
                          d.depthCoverage > allowed->depthCoverage ||
                          d.depthValue > allowed->depthValue ||
                          d.depthDelta > allowed->depthDelta;
        if (fail)
            WriteFrames(scene.name + "_t" + std::to_string(threads), theirs, sw.Memory(), b);
    }
    sw.Close();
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

class SoftwareRendererAgainstCpuGs : public ::testing::TestWithParam<int> {};

// Byte-equal local memory after every scene the two engines define alike.
TEST_P(SoftwareRendererAgainstCpuGs, AgreeingScenesGiveTheSameLocalMemory) {
    int scenes = 0;
    const Allowance exact;
    for (const raster_scenes::Scene& scene : sw_test::AgreeingScenes()) {
        if (std::getenv("SW_CPU_GS_SCENE") && scene.name != std::getenv("SW_CPU_GS_SCENE"))
            continue;
        const SceneRun r = RunScene(scene, GetParam(), true, &exact);
        const Difference& d = r.diff;
        EXPECT_TRUE(d.outsideBytes == 0 && d.frameCoverage == 0 && d.frameValue == 0 &&
                    d.depthCoverage == 0 && d.depthValue == 0)
            << scene.name << ": " << Describe(d);
        if (scene.name.rfind("Atst0Afail0", 0) != 0) {
            EXPECT_GT(r.changedBytes, 0u) << scene.name;
        }
        scenes++;
    }
    EXPECT_GT(scenes, 100);
}

INSTANTIATE_TEST_SUITE_P(Threads, SoftwareRendererAgainstCpuGs, ::testing::Values(0, 1, 4),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param) + "Threads";
                         });

} // namespace
