// The rasterizer's row paths against its one-pixel pipeline: each raster
// scene, and a table of random scenes (primitive kinds, tests, blends, frame
// and Z formats, overlapping buffers, scissors at odd columns), drawn once
// as the backend chooses and once with every pixel forced through the
// one-pixel pipeline, must leave the same local memory and pixel counts.
// Run at each worker count by ctest.

#include "raster_scenes.h"
#include "runtime/gs/gs.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace veskar2;
using namespace raster_scenes;

// Draws one packet stream twice, once with the backend's own choice of path and once with the
// one-pixel pipeline forced, and requires equal results. Both runs get the same bytes but build
// their own memory, front end and backend, so nothing carries over from one to the other. The
// streams come from the fixed scenes, from random states and primitives, and from random unscaled
// sprites. The random ones depend on a seed that the failure message names.
struct Outcome {
    std::vector<uint8_t> memory;
    GSBandStats totals;
};

Outcome draw(const std::vector<uint8_t>& draws, bool pixelPath) {
    const std::vector<uint8_t> setup = setupStream();
    std::vector<uint8_t> vram = startImage();
    uint64_t priv[20] = {};
    GsFrontend gs;
    gs.initialize(vram.data(), gs::localMemoryBytes, priv);
    auto owned = std::make_unique<GSCpuBackend>();
    GSCpuBackend* backend = owned.get();
    backend->countPixels = true;
    // Both flags are set before the first packet, so the setup and the draws run under the same
    // choice.
    backend->forcePixelPath = pixelPath;
    gs.setBackend(std::move(owned));
    gs.processGifPacket(setup.data(), uint32_t(setup.size()));
    gs.processGifPacket(draws.data(), uint32_t(draws.size()));
    Outcome out;
    // The front end owns the backend and both end with this function, so memory and totals are
    // copied out first.
    backend->copyLocalMemory(out.memory);
    out.totals = backend->pixelTotals();
    return out;
}

void expectSame(const std::vector<uint8_t>& draws, const std::string& name) {
    const Outcome fast = draw(draws, false);
    const Outcome pixel = draw(draws, true);
    // The loop below indexes both buffers by the first one's size, so unequal sizes have to stop
    // here.
    ASSERT_EQ(fast.memory.size(), pixel.memory.size());
    size_t differences = 0, first = 0;
    for (size_t i = 0; i < fast.memory.size(); ++i)
        if (fast.memory[i] != pixel.memory[i] && differences++ == 0)
            first = i;
    EXPECT_EQ(differences, 0u) << name << ": first difference at byte 0x" << std::hex << first;
    EXPECT_EQ(fast.totals.box, pixel.totals.box) << name;
    EXPECT_EQ(fast.totals.inside, pixel.totals.inside) << name;
    EXPECT_EQ(fast.totals.written, pixel.totals.written) << name;
    EXPECT_EQ(fast.totals.texsamples, pixel.totals.texsamples) << name;
}

// A scene whose failure lines show its name rather than its bytes.
struct NamedScene {
    Scene scene;
};
void PrintTo(const NamedScene& s, std::ostream* os) {
    *os << s.scene.name;
}
std::vector<NamedScene> namedScenes() {
    std::vector<NamedScene> out;
    for (Scene& s : scenes())
        out.push_back({std::move(s)});
    return out;
}

class FastAndPixelPaths : public testing::TestWithParam<NamedScene> {};

TEST_P(FastAndPixelPaths, LeaveTheSameLocalMemory) {
    const Scene& scene = GetParam().scene;
    expectSame(drawStream(scene), scene.name);
}

INSTANTIATE_TEST_SUITE_P(All, FastAndPixelPaths, testing::ValuesIn(namedScenes()),
                         [](const testing::TestParamInfo<NamedScene>& info) {
                             return info.param.scene.name;
                         });

// ---- Random scenes --------------------------------------------------------------

struct Random {
    // Each draw advances this state, so adding or removing one changes everything generated after
    // it for the same seed.
    uint32_t state;
    uint32_t next() { return lcg(state); }
    // Gives 0 to n - 1; n must not be 0.
    uint32_t below(uint32_t n) { return next() % n; }
    bool chance(uint32_t percent) { return below(100) < percent; }
    // Takes one of 4096 even steps and stops short of hi: from -20 to 280 the largest result is
    // about 279.93.
    float coordinate(float lo, float hi) { return lo + float(next() % 4096) / 4096.0f * (hi - lo); }
};

// The pickers pass the sizes of these tables as plain numbers, 5 here, 4 for depth and 6 for
// textures, so a new entry is drawn only once its number is raised too.
constexpr uint32_t frameFormats[] = {gs::PSMCT32, gs::PSMCT24, gs::PSMCT16, gs::PSMCT16S,
                                     gs::PSMZ32};
constexpr uint32_t depthFormats[] = {gs::PSMZ32, gs::PSMZ24, gs::PSMZ16, gs::PSMZ16S};

struct TextureChoice {
    uint32_t tbp, tbw, psm, cbp, cpsm, csm;
};
constexpr TextureChoice textures[] = {
    {texCT32, 1, gs::PSMCT32, 0, 0, 0},
    {texCT16, 1, gs::PSMCT16, 0, 0, 0},
    {texCT24, 1, gs::PSMCT24, 0, 0, 0},
    {texT8, 2, gs::PSMT8, clut32, gs::PSMCT32, 0},
    {texT4, 2, gs::PSMT4, clut16, gs::PSMCT16, 1},
    {texZ16, 1, gs::PSMZ16, 0, 0, 0},
};

// One random state: formats (now and then a Z buffer over the frame's
// pages), scissor, tests, blend, frame mask, alpha forcing.
void randomState(Stream& s, Random& rnd) {
    const uint32_t fpsm = frameFormats[rnd.below(5)];
    s.reg(0x4C, gs_manual::frame(0, frameWidth, fpsm, rnd.chance(15) ? rnd.next() : 0));
    const uint32_t zpsm = depthFormats[rnd.below(4)];
    // Now and then the Z buffer starts at one of pages 0 to 7, over the frame that starts at page
    // 0, so colour and depth writes hit the same memory.
    const uint32_t zbp = rnd.chance(10) ? rnd.below(8) : zPage;
    // The register field holds only the low four bits of the Z format code.
    s.reg(0x4E, zbp | uint64_t(zpsm & 0xF) << 24 | uint64_t(rnd.chance(15)) << 32);
    // Left edges are odd, from 1 to 79, and right edges odd, from 177 to 255; rows run from 0-59
    // to 196-255. The scissor is therefore never empty, and rows start off an even column.
    const uint32_t x0 = 2 * rnd.below(40) + 1, y0 = rnd.below(60);
    const uint32_t x1 = 255 - 2 * rnd.below(40), y1 = 255 - rnd.below(60);
    s.reg(0x40, gs_manual::scissor(x0, x1, y0, y1));
    // Depth method 0, which passes nothing, comes up only in a quarter of the remaining 30
    // percent, so most scenes do draw something.
    uint64_t test = ztest(rnd.chance(70) ? 1 + rnd.below(3) : rnd.below(4));
    // Bit 0 turns the alpha test on; the comparison, the reference value and the action on failure
    // follow at bits 1, 4 and 12.
    if (rnd.chance(40))
        test |= 1 | uint64_t(rnd.below(8)) << 1 | uint64_t(rnd.below(256)) << 4 |
                uint64_t(rnd.below(4)) << 12;
    if (rnd.chance(15))
        test |= 1u << 14 | uint64_t(rnd.below(2)) << 15;
    s.test(test);
    s.reg(0x42, rnd.below(256) | uint64_t(rnd.below(256)) << 32);
    s.reg(0x49, rnd.chance(20));
    s.reg(0x4A, rnd.chance(20));
    s.reg(0x3D, rnd.next() & 0xFFFFFF);
    s.reg(0x46, rnd.chance(50));
}

void randomPrimitive(Stream& s, Random& rnd) {
    const bool sprite = rnd.chance(50);
    const bool tme = rnd.chance(50);
    const bool fst = rnd.chance(50);
    const bool iip = rnd.chance(60);
    const bool fge = rnd.chance(20);
    const bool abe = rnd.chance(35);
    if (tme) {
        const TextureChoice& t = textures[rnd.below(6)];
        // The sizes are powers of two, so 6 and 6 mean 64 x 64 texels.
        s.tex0(t.tbp, t.tbw, t.psm, 6, 6, rnd.below(4), rnd.below(2), t.cbp, t.cpsm, t.csm);
        s.bilinear(rnd.chance(50));
        s.clamp(rnd.below(4), rnd.below(4), rnd.below(64), rnd.below(64), rnd.below(64),
                rnd.below(64));
    }
    s.prim(sprite ? 6 : 3, iip, tme, fge, abe, fst);
    const int vertices = sprite ? 2 : 3;
    for (int i = 0; i < vertices; ++i) {
        // Q stays between 0.5 and 2, so the divide by Q never meets zero or a change of sign.
        s.rgba(rnd.below(256), rnd.below(256), rnd.below(256), rnd.below(256),
               0.5f + rnd.coordinate(0.0f, 1.5f));
        // UV counts sixteenths of a texel and reaches almost 128 texels, twice the texture's size;
        // ST runs from -0.5 to 1.5. Both go past the edges and so bring the wrap modes into play.
        if (tme) {
            if (fst)
                s.uv(rnd.below(64 * 16 * 2), rnd.below(64 * 16 * 2));
            else
                s.st(rnd.coordinate(-0.5f, 1.5f), rnd.coordinate(-0.5f, 1.5f));
        }
        // The position comes last because the GS completes a vertex when its position is written,
        // using the colour and texture coordinates set by then. Corners reach past the scissor on
        // every side.
        s.xyzf(rnd.coordinate(-20.0f, 280.0f), rnd.coordinate(-20.0f, 280.0f), rnd.next(),
               rnd.below(256));
    }
}

std::vector<uint8_t> randomScene(uint32_t seed) {
    // The product wraps at 32 bits, so neighbouring seeds start from states far apart.
    Random rnd{seed * 2654435761u + 17};
    Stream s;
    defaultState(s);
    const uint32_t states = 1 + rnd.below(3);
    for (uint32_t i = 0; i < states; ++i) {
        randomState(s, rnd);
        const uint32_t prims = 1 + rnd.below(6);
        for (uint32_t k = 0; k < prims; ++k)
            randomPrimitive(s, rnd);
    }
    s.flush();
    return s.bytes;
}

TEST(FastAndPixelPaths, RandomScenesLeaveTheSameLocalMemory) {
    for (uint32_t seed = 1; seed <= 60; ++seed)
        expectSame(randomScene(seed), "random scene " + std::to_string(seed));
}

// Sprites whose texels step one to a column, the rows the nearest row reader
// takes eight at a time: random formats (the byte-3 formats over a 32-bit
// texture too), texture offsets near page and wrap edges, clamp modes and
// scissors, against the one-pixel pipeline.
std::vector<uint8_t> unscaledSpriteScene(uint32_t seed) {
    static constexpr TextureChoice highFormats[] = {
        {texCT32, 1, gs::PSMT8H, clut32, gs::PSMCT32, 0},
        {texCT32, 1, gs::PSMT4HL, clut16, gs::PSMCT16, 1},
        {texCT32, 1, gs::PSMT4HH, clut32, gs::PSMCT32, 0},
    };
    Random rnd{seed * 40503u + 5};
    Stream s;
    defaultState(s);
    randomState(s, rnd);
    // Replaces the random test that randomState has just set; the formats, scissor, blend and
    // masks stay random.
    s.test(ztest(1));
    const uint32_t sprites = 1 + rnd.below(5);
    for (uint32_t k = 0; k < sprites; ++k) {
        // Picks 0 to 5 take the shared table and 6 to 8 the byte-3 formats, so 7 selects
        // highFormats[1].
        const uint32_t pick = rnd.below(9);
        const TextureChoice& t = pick < 6 ? textures[pick] : highFormats[pick - 6];
        s.tex0(t.tbp, t.tbw, t.psm, 6, 6, rnd.below(4), rnd.below(2), t.cbp, t.cpsm, t.csm);
        s.bilinear(false);
        s.clamp(rnd.below(4), rnd.below(4), rnd.below(64), rnd.below(64), rnd.below(64),
                rnd.below(64));
        s.prim(6, false, true, rnd.chance(20), rnd.chance(30), true);
        // Starts of up to 129 texels lie beyond twice the texture's size, so rows also begin in
        // wrapped or clamped parts.
        const uint32_t u = rnd.below(130), v = rnd.below(130);
        const uint32_t w = 1 + rnd.below(200), h = 1 + rnd.below(40);
        const float x = float(rnd.below(240)) - 8.0f, y = float(rnd.below(240)) - 8.0f;
        s.rgba(rnd.below(256), rnd.below(256), rnd.below(256), rnd.below(256));
        s.uv(u * 16, v * 16);
        s.xyzf(x, y, rnd.next(), rnd.below(256));
        // The texel span equals the pixel span, which keeps the step at exactly one. With u = 10
        // and w = 20, UV runs from 160 to 480 sixteenths, 20 texels over 20 pixels.
        s.uv((u + w) * 16, (v + h) * 16);
        s.xyzf(x + float(w), y + float(h), rnd.next(), rnd.below(256));
    }
    s.flush();
    return s.bytes;
}

TEST(FastAndPixelPaths, RandomUnscaledSpritesLeaveTheSameLocalMemory) {
    for (uint32_t seed = 1; seed <= 60; ++seed)
        expectSame(unscaledSpriteScene(seed), "unscaled sprites " + std::to_string(seed));
}

} // namespace
