// Pictures of the hardware renderer on lavapipe against the toolkit's CPU
// GS: the same GIF stream goes to both, the Orvex frame is written back into
// its local memory and compared pixel by pixel with the CPU GS's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GSRendererSW.h"
#include "font_text_draw.h"
#include "gs_manual.h"
#include "hw_picture_pair.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"
#include "runtime/gs/gs.h"
#include "vk_test_support.h"

using namespace OrvexGs;
using gs_manual::GifWriter;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new vxvk::DeviceEnvironment);

// A frame of a game's size; the scenes are laid out on a 256 x 192 grid and
// drawn 2.5 times larger.
constexpr int kWidth = vxtest::kPictureWidth;
constexpr int kHeight = vxtest::kPictureHeight;

enum : std::uint8_t {
    kPRIM = 0x00,
    kRGBAQ = 0x01,
    kUV = 0x03,
    kXYZ2 = 0x05,
    kTEX0 = 0x06,
    kCLAMP = 0x08,
    kTEX1 = 0x14,
    kXYOFFSET = 0x18,
    kPRMODECONT = 0x1A,
    kTEXA = 0x3B,
    kTEXFLUSH = 0x3F,
    kSCISSOR = 0x40,
    kALPHA = 0x42,
    kCOLCLAMP = 0x46,
    kTEST = 0x47,
    kPABE = 0x49,
    kFRAME = 0x4C,
    kZBUF = 0x4E,
    kBITBLTBUF = 0x50,
    kTRXPOS = 0x51,
    kTRXREG = 0x52,
    kTRXDIR = 0x53,
};

std::uint64_t xyz(int x, int y, std::uint32_t z = 0) {
    return std::uint64_t(2048 * 16 + x * 40) | std::uint64_t(2048 * 16 + y * 40) << 16 |
           std::uint64_t(z) << 32;
}
// Whole pixels, for textures drawn one texel a pixel.
std::uint64_t pixel(int x, int y) {
    return std::uint64_t((2048 + x) * 16) | std::uint64_t((2048 + y) * 16) << 16;
}
std::uint64_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return r | g << 8 | b << 16 | std::uint64_t(a) << 24 | 0x3F80000000000000ull;
}

// The frame at 0 (PSMCT32, 640 wide), depth at 0x100 (PSMZ32).
using vxtest::frameEnvironment;

struct Vertex {
    std::uint64_t colour;
    std::uint64_t position;
};
void primitive(GifWriter& g, std::uint64_t prim, const std::vector<Vertex>& v) {
    g.tag(static_cast<std::uint32_t>(1 + 2 * v.size()), gs_manual::packed, {0xE}).ad(kPRIM, prim);
    for (const Vertex& x : v) {
        g.ad(kRGBAQ, x.colour).ad(kXYZ2, x.position);
    }
}

using vxtest::kAlways;
using vxtest::kZMasked;

// ALPHA: (A - B) * C / 128 + D, the operands 0 Cs / Cd / As, 1 Cd / Ad,
// 2 zero / FIX.
std::uint64_t blend(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                    std::uint32_t fix = 0) {
    return a | b << 2 | c << 4 | d << 6 | std::uint64_t(fix) << 32;
}
constexpr std::uint32_t kABE = 1u << 6;

void set(GifWriter& g, std::uint8_t address, std::uint64_t value) {
    g.tag(1, gs_manual::packed, {0xE}).ad(address, value);
}
void sprite(GifWriter& g, std::uint64_t colour, int x0, int y0, int x1, int y1, std::uint32_t z = 0,
            std::uint32_t flags = 0) {
    primitive(g, 6 | flags, {{colour, xyz(x0, y0, z)}, {colour, xyz(x1, y1, z)}});
}

// The device configurations a scene is drawn on: the device's own features,
// then without framebuffer fetch (texture barriers and stencil in its
// place), then without texture barriers (copies in their place), then
// without the vertex shader's expansion of primitives (the device's own wide
// lines in its place); and with edge anti-aliasing, with and without
// framebuffer fetch.
enum class DeviceConfig {
    Default,
    NoFramebufferFetch,
    NoTextureBarrier,
    NoVertexExpansion,
    EdgeAntiAliasing,
    EdgeAntiAliasingNoFramebufferFetch
};

struct PictureRow {
    const char* name;
    std::function<void(GifWriter&)> stream;
    const char* missing; // a draw kind the Vulkan draw does not make yet
    DeviceConfig config = DeviceConfig::Default;
    float upscale = 1.0f; // the internal resolution, written back to native
};

// Makes the device again when a test asks for another configuration.
void useDeviceConfig(DeviceConfig config) {
    static DeviceConfig current = DeviceConfig::Default;
    GSConfig.DisableFramebufferFetch = config == DeviceConfig::NoFramebufferFetch ||
                                       config == DeviceConfig::EdgeAntiAliasingNoFramebufferFetch;
    GSConfig.featureOverrideA = config == DeviceConfig::NoTextureBarrier ? 0 : -1;
    GSConfig.DisableVertexShaderExpand = config == DeviceConfig::NoVertexExpansion;
    // As the program asks for it when edge anti-aliasing is on.
    GSConfig.edgeAntiAliasing = GSConfig.vsIndexFetch =
        config == DeviceConfig::EdgeAntiAliasing ||
        config == DeviceConfig::EdgeAntiAliasingNoFramebufferFetch;
    if (config == current) {
        return;
    }
    current = config;
    ASSERT_TRUE(vxvk::RecreateDevice());
}

// A frame one page row into its colour target over a depth buffer at its
// target's base; `back` ends with a draw at the target's base again.
void keptDepthCopyScene(GifWriter& g, bool back) {
    constexpr std::uint64_t kGequal = 1ull << 16 | 2ull << 17;
    frameEnvironment(g, kAlways, 0x100, 0);
    sprite(g, rgba(60, 60, 200, 128), 0, 0, 640, 448, 5000);
    set(g, kFRAME, gs_manual::frame(kWidth / 64, kWidth / 64, 0));
    set(g, kTEST, kGequal);
    sprite(g, rgba(250, 20, 10, 128), 0, 0, 200, 100, 3000);
    sprite(g, rgba(20, 220, 40, 128), 20, 20, 220, 120, 6000);
    sprite(g, rgba(230, 200, 30, 128), 0, 60, 150, 150, 5500);
    if (back) {
        set(g, kFRAME, gs_manual::frame(0, kWidth / 64, 0));
        sprite(g, rgba(200, 40, 200, 128), 0, 0, 400, 300, 5800);
    }
}

std::vector<PictureRow> pictureRows() {
    std::vector<PictureRow> rows;
    rows.push_back({"FlatSprite",
                    [](GifWriter& g) {
                        frameEnvironment(g, kAlways, kZMasked, 0);
                        primitive(g, 6,
                                  {{rgba(200, 40, 90, 128), xyz(20, 10)},
                                   {rgba(200, 40, 90, 128), xyz(180, 150)}});
                    },
                    nullptr});
    rows.push_back({"FlatTriangle",
                    [](GifWriter& g) {
                        frameEnvironment(g, kAlways, kZMasked, 0);
                        primitive(g, 3,
                                  {{rgba(10, 220, 30, 128), xyz(10, 10)},
                                   {rgba(10, 220, 30, 128), xyz(230, 40)},
                                   {rgba(10, 220, 30, 128), xyz(60, 180)}});
                    },
                    nullptr});
    rows.push_back({"GouraudTriangle",
                    [](GifWriter& g) {
                        frameEnvironment(g, kAlways, kZMasked, 0);
                        primitive(g, 3 | 1u << 3,
                                  {{rgba(255, 0, 0, 128), xyz(10, 10)},
                                   {rgba(0, 255, 0, 64), xyz(230, 40)},
                                   {rgba(0, 0, 255, 0), xyz(60, 180)}});
                    },
                    nullptr});
    rows.push_back({"DepthTestedTriangles",
                    [](GifWriter& g) {
                        frameEnvironment(g, 1ull << 16 | 2ull << 17, 0x100, 0);
                        primitive(g, 3,
                                  {{rgba(255, 0, 0, 128), xyz(0, 0, 1000)},
                                   {rgba(255, 0, 0, 128), xyz(200, 0, 1000)},
                                   {rgba(255, 0, 0, 128), xyz(0, 180, 1000)}});
                        primitive(g, 3,
                                  {{rgba(0, 0, 255, 128), xyz(250, 190, 500)},
                                   {rgba(0, 0, 255, 128), xyz(40, 0, 2000)},
                                   {rgba(0, 0, 255, 128), xyz(0, 100, 500)}});
                    },
                    nullptr});
    // TEST.ZTE 0 turns the depth test off whatever ZTST says: the middle
    // sprite (ZTST GREATER, nearer depth stored) covers all of its pixels
    // and stores no depth, so the last one (GEQUAL 3000) still fails where
    // the first one stored 5000.
    rows.push_back({"DepthTestOffDrawsEverywhereAndStoresNoDepth",
                    [](GifWriter& g) {
                        frameEnvironment(g, kAlways, 0x100, 0);
                        sprite(g, rgba(200, 40, 90, 128), 0, 0, 200, 160, 5000);
                        set(g, kTEST, 3ull << 17);
                        sprite(g, rgba(30, 200, 60, 128), 40, 30, 240, 190, 10);
                        set(g, kTEST, 1ull << 16 | 2ull << 17);
                        sprite(g, rgba(20, 60, 230, 128), 20, 20, 250, 120, 3000);
                    },
                    nullptr});
    // A frame a page row into the colour target at 0 (FBP 10) over a depth
    // buffer at its own target's base. GEQUAL sprites there meet the depth
    // the first sprite stored at their own pixel positions; the last one,
    // back at FBP 0, meets what they stored. The draws at FBP 10 get a target
    // of their own inside the older one: it starts with the older target's
    // pixels (where the first GEQUAL sprite fails it keeps the blue), the
    // older target takes the newer one's pixels when it is drawn again, and
    // a host read of the frame writes back the newer target inside it too.
    for (const bool back : {false, true}) {
        rows.push_back({back ? "KeptDepthCopyWrittenBack" : "KeptDepthCopyOfAFrameAPageRowIn",
                        [back](GifWriter& g) { keptDepthCopyScene(g, back); }, nullptr});
    }
    rows.push_back(
        {"BlendedSpriteOverASprite",
         [](GifWriter& g) {
             // (Cs - Cd) * As + Cd.
             frameEnvironment(g, kAlways, kZMasked, 0);
             primitive(
                 g, 6,
                 {{rgba(40, 80, 160, 128), xyz(0, 0)}, {rgba(40, 80, 160, 128), xyz(200, 160)}});
             g.tag(1, gs_manual::packed, {0xE}).ad(kALPHA, 0 | 1u << 2 | 0u << 4 | 1u << 6);
             primitive(
                 g, 6 | 1u << 6,
                 {{rgba(250, 20, 10, 64), xyz(50, 40)}, {rgba(250, 20, 10, 64), xyz(250, 190)}});
         },
         nullptr});
    // Cs + Cd and Cs - Cd past both ends of a channel: COLCLAMP clamps them,
    // without it they wrap.
    for (const std::uint64_t colclamp : {0, 1}) {
        rows.push_back({colclamp != 0 ? "BlendsClampWithColclamp" : "BlendsWrapWithoutColclamp",
                        [colclamp](GifWriter& g) {
                            frameEnvironment(g, kAlways, kZMasked, 0);
                            set(g, kCOLCLAMP, colclamp);
                            sprite(g, rgba(200, 150, 100, 128), 0, 0, 200, 160);
                            set(g, kALPHA, blend(0, 2, 2, 1, 0x80));
                            sprite(g, rgba(100, 150, 60, 128), 50, 40, 250, 190, 0, kABE);
                            set(g, kALPHA, blend(2, 1, 2, 0, 0x80));
                            sprite(g, rgba(60, 250, 100, 128), 0, 100, 120, 190, 0, kABE);
                        },
                        nullptr});
    }
    // Blends without COLCLAMP whose sums stay in 0-255, the shader blending
    // with FIX over the target it reads back; the second row's subtracting
    // sprite also reads where the adding one did not reach.
    for (const bool second : {false, true}) {
        rows.push_back({second ? "TwoBlendsWithoutColclampInRange" : "BlendWithoutColclampInRange",
                        [second](GifWriter& g) {
                            frameEnvironment(g, kAlways, kZMasked, 0);
                            set(g, kCOLCLAMP, 0);
                            sprite(g, rgba(100, 90, 80, 128), 0, 0, 200, 160);
                            set(g, kALPHA, blend(0, 2, 2, 1, 0x80));
                            sprite(g, rgba(100, 150, 60, 128), 50, 40, 250, 190, 0, kABE);
                            if (second) {
                                set(g, kALPHA, blend(2, 1, 2, 0, 0x80));
                                sprite(g, rgba(250, 250, 200, 0x60), 0, 100, 120, 190, 0, kABE);
                            }
                        },
                        nullptr});
    }
    // Blends with FIX below and above 1.0 (0x40, 0xC0) and COLCLAMP, each
    // sprite over a drawn one: one equation a row. With Cd as A the host
    // blender's factors hold Cd, and on a device without texture barriers
    // a factor above 1.0 takes two host draws.
    struct FixRow {
        const char* name;
        std::uint32_t fix;
        int eq;
    };
    for (const FixRow& f : {FixRow{"AddingFixedAlphaBelowOne", 0x40, 0},
                            FixRow{"AddingFixedAlphaAboveOne", 0xC0, 0},
                            FixRow{"MixingFixedAlphaBelowOne", 0x40, 1},
                            FixRow{"MixingFixedAlphaAboveOne", 0xC0, 1},
                            FixRow{"ReverseFixedAlphaBelowOne", 0x40, 2},
                            FixRow{"ReverseFixedAlphaAboveOne", 0xC0, 2},
                            FixRow{"ScalingFixedAlphaBelowOne", 0x40, 3},
                            FixRow{"ScalingFixedAlphaAboveOne", 0xC0, 3},
                            FixRow{"ScalingDestinationFixedAlphaBelowOne", 0x40, 4},
                            FixRow{"ScalingDestinationFixedAlphaAboveOne", 0xC0, 4},
                            FixRow{"AddingToDestinationFixedAlphaBelowOne", 0x40, 5},
                            FixRow{"AddingToDestinationFixedAlphaAboveOne", 0xC0, 5},
                            FixRow{"SourcePlusDestinationFixedAlphaBelowOne", 0x40, 6},
                            FixRow{"SourcePlusDestinationFixedAlphaAboveOne", 0xC0, 6},
                            FixRow{"ReverseMixingFixedAlphaBelowOne", 0x40, 7},
                            FixRow{"ReverseMixingFixedAlphaAboveOne", 0xC0, 7},
                            FixRow{"ReverseAccumulatingFixedAlphaBelowOne", 0x40, 8},
                            FixRow{"ReverseAccumulatingFixedAlphaAboveOne", 0xC0, 8},
                            FixRow{"ReverseAccumulatingFixedAlphaOne", 0x80, 8},
                            FixRow{"DifferenceFixedAlphaBelowOne", 0x40, 9},
                            FixRow{"DifferenceFixedAlphaAboveOne", 0xC0, 9}}) {
        const std::uint32_t fix = f.fix;
        const int eq = f.eq;
        rows.push_back({f.name,
                        [fix, eq](GifWriter& g) {
                            frameEnvironment(g, kAlways, kZMasked, 0);
                            set(g, kCOLCLAMP, 1);
                            sprite(g, rgba(200, 120, 40, 128), 0, 0, 250, 190);
                            const std::uint64_t eqs[10] = {
                                blend(0, 2, 2, 1, fix), blend(0, 1, 2, 1, fix),
                                blend(1, 0, 2, 2, fix), blend(0, 2, 2, 2, fix),
                                blend(1, 2, 2, 2, fix), blend(1, 2, 2, 1, fix),
                                blend(1, 2, 2, 0, fix), blend(1, 0, 2, 0, fix),
                                blend(1, 0, 2, 1, fix), blend(0, 1, 2, 2, fix)};
                            set(g, kALPHA, eqs[eq]);
                            sprite(g, rgba(90, 180, 240, 0x60), 10, 20, 240, 170, 0, kABE);
                        },
                        nullptr});
    }
    // Equations of the form X * (1 + C) - Y * C drawn as two triangles of
    // one draw whose bounds overlap, though no pixel is drawn twice: the draw
    // may overlap itself, so a device without texture barriers reads one
    // copy of the frame for the whole draw. With or without COLCLAMP and FIX
    // below, at and above 1.0.
    struct TrianglesRow {
        const char* name;
        std::uint64_t alpha;
        std::uint64_t colclamp;
    };
    for (const TrianglesRow& q :
         {TrianglesRow{"ReverseAccumulatingTrianglesBelowOne", blend(1, 0, 2, 1, 0x40), 1},
          TrianglesRow{"ReverseAccumulatingTrianglesOne", blend(1, 0, 2, 1, 0x80), 1},
          TrianglesRow{"ReverseAccumulatingTrianglesAboveOne", blend(1, 0, 2, 1, 0xC0), 1},
          TrianglesRow{"ReverseAccumulatingTrianglesWrapsBelowOne", blend(1, 0, 2, 1, 0x40), 0},
          TrianglesRow{"ReverseAccumulatingTrianglesWrapsAboveOne", blend(1, 0, 2, 1, 0xC0), 0},
          TrianglesRow{"ReverseAccumulatingTrianglesSourceAlpha", blend(1, 0, 0, 1), 1},
          TrianglesRow{"SharpeningTrianglesBelowOne", blend(0, 1, 2, 0, 0x40), 1},
          TrianglesRow{"SharpeningTrianglesAboveOne", blend(0, 1, 2, 0, 0xC0), 1}}) {
        rows.push_back({q.name,
                        [alpha = q.alpha, colclamp = q.colclamp](GifWriter& g) {
                            frameEnvironment(g, kAlways, kZMasked, 0);
                            set(g, kCOLCLAMP, colclamp);
                            sprite(g, rgba(60, 140, 20, 128), 0, 0, 250, 190);
                            set(g, kALPHA, alpha);
                            const std::uint64_t c = rgba(30, 100, 50, 0x60);
                            primitive(g, 3 | kABE,
                                      {{c, xyz(10, 20)},
                                       {c, xyz(200, 20)},
                                       {c, xyz(10, 150)},
                                       {c, xyz(240, 40)},
                                       {c, xyz(240, 170)},
                                       {c, xyz(50, 170)}});
                        },
                        nullptr});
    }
    rows.push_back({"PabeBlendsOnlyWhereAlphaHasItsTopBit",
                    [](GifWriter& g) {
                        frameEnvironment(g, kAlways, kZMasked, 0);
                        set(g, kCOLCLAMP, 1);
                        sprite(g, rgba(200, 150, 100, 128), 0, 0, 250, 190);
                        set(g, kALPHA, blend(0, 1, 0, 1));
                        set(g, kPABE, 1);
                        sprite(g, rgba(20, 200, 240, 0x40), 20, 20, 120, 170, 0, kABE);
                        sprite(g, rgba(20, 200, 240, 0xC0), 130, 20, 230, 170, 0, kABE);
                    },
                    nullptr});
    // Two sprites through ATST GEQUAL 0x80, one failing, one passing, both
    // writing depth 1000 where they may; a sprite at depth 500 behind a
    // GEQUAL depth test then shows where depth was written.
    struct Afail {
        const char* name;
        std::uint32_t mode;
    };
    for (const Afail& a : {Afail{"AlphaFailKeep", 0}, Afail{"AlphaFailFrameOnly", 1},
                           Afail{"AlphaFailDepthOnly", 2}, Afail{"AlphaFailRgbOnly", 3}}) {
        rows.push_back({a.name,
                        [mode = a.mode](GifWriter& g) {
                            frameEnvironment(g, kAlways, 0x100, 0);
                            sprite(g, rgba(30, 60, 90, 0x20), 0, 0, 250, 190);
                            set(g, kTEST,
                                1 | 5u << 1 | 0x80u << 4 | mode << 12 | 1u << 16 | 1u << 17);
                            sprite(g, rgba(240, 40, 40, 0x40), 20, 20, 120, 170, 1000);
                            sprite(g, rgba(40, 240, 40, 0xC0), 130, 20, 230, 170, 1000);
                            set(g, kTEST, 1u << 16 | 2u << 17);
                            sprite(g, rgba(40, 40, 240, 0x80), 0, 100, 250, 190, 500);
                        },
                        nullptr});
    }
    // The left half of the frame with alpha bit 7 set, the right half clear;
    // DATM 0 draws where it is clear, DATM 1 where it is set.
    for (const std::uint64_t datm : {0, 1}) {
        rows.push_back({datm != 0 ? "DestinationAlphaTestSet" : "DestinationAlphaTestClear",
                        [datm](GifWriter& g) {
                            frameEnvironment(g, kAlways, kZMasked, 0);
                            sprite(g, rgba(200, 60, 60, 0x80), 0, 0, 120, 190);
                            sprite(g, rgba(60, 200, 60, 0x00), 120, 0, 250, 190);
                            set(g, kTEST, kAlways | 1u << 14 | datm << 15);
                            sprite(g, rgba(60, 60, 200, 0x40), 40, 40, 200, 150);
                        },
                        nullptr});
    }
    // A drawn rectangle of the frame moved within it, and an image that is
    // only in local memory moved into it.
    rows.push_back({"LocalToLocalMoves",
                    [](GifWriter& g) {
                        frameEnvironment(g, kAlways, kZMasked, 0);
                        sprite(g, rgba(200, 40, 90, 128), 10, 10, 90, 70);
                        primitive(g, 3 | 1u << 3,
                                  {{rgba(255, 0, 0, 128), xyz(20, 20)},
                                   {rgba(0, 255, 0, 64), xyz(100, 30)},
                                   {rgba(0, 0, 255, 0), xyz(40, 80)}});
                        std::vector<std::uint8_t> image(32 * 32 * 4);
                        for (std::size_t i = 0; i < image.size(); ++i) {
                            image[i] = static_cast<std::uint8_t>((i * 29 + i / 128) & 0xFF);
                        }
                        g.raw(gs_manual::uploadPacket(0x3000, 1, 0, 0, 0, 32, 32, image));
                        auto move = [&g](std::uint32_t sbp, std::uint32_t sbw, int sx, int sy,
                                         int dx, int dy, int w, int h) {
                            g.tag(4, gs_manual::packed, {0xE})
                                .ad(kBITBLTBUF,
                                    gs_manual::bitbltbuf(sbp, sbw, 0, 0, kWidth / 64, 0))
                                .ad(kTRXPOS, gs_manual::trxpos(sx, sy, dx, dy))
                                .ad(kTRXREG, gs_manual::trxreg(w, h))
                                .ad(kTRXDIR, 2);
                        };
                        move(0, kWidth / 64, 0, 0, 360, 220, 256, 200);
                        move(0x3000, 1, 0, 0, 600, 8, 32, 32);
                    },
                    nullptr});
    return rows;
}

// A channel shuffle: the red bytes of a drawn 64 x 32 PSMCT32 page of a
// buffer `bufferWidth` pages wide read as PSMT8 (twice as wide) through a
// CLUT into the 640-wide frame, in 8 x 2 sprites; the red bytes of the
// pixels of each 8 x 2 piece of the page are the texels (2x, 2y) to
// (2x + 8, 2y + 2) of the page seen as PSMT8. The GS holds them in its
// column order, the hardware draw reads each pixel's own byte: the page is
// drawn in sprites on 8 x 2 pieces, which look the same in either order.
// With `secondPage`, the buffer is one page wide and two pages tall, the
// second page drawn otherwise, and the shuffle reads the second page: the
// texture lies a page from its target's base while the frame lies at its own.
// With `framePage`, the frame is drawn whole first and the shuffle writes
// its page `framePage` (FBP): the frame lies pages from its target's base
// while the texture lies at its own. With `pageBeside`, the buffer is two
// pages wide, the second drawn as the first is otherwise, and the sprites
// read the second page's texels: the texture at the target's base, its
// texels a page to the right of the pixels drawn.
void redBytesShuffle(GifWriter& g, std::uint32_t bufferWidth, bool secondPage = false,
                     std::uint32_t framePage = 0, bool pageBeside = false) {
    g.tag(6, gs_manual::packed, {0xE})
        .ad(kPRMODECONT, 1)
        .ad(kXYOFFSET, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
        .ad(kSCISSOR, gs_manual::scissor(0, pageBeside ? 127 : 63, 0, secondPage ? 63 : 31))
        .ad(kFRAME, gs_manual::frame(0xC0, bufferWidth, 0))
        .ad(kZBUF, kZMasked)
        .ad(kTEST, kAlways);
    const int y = secondPage ? 32 : 0;
    const int x = pageBeside ? 64 : 0;
    if (secondPage || pageBeside) {
        primitive(g, 6,
                  {{rgba(70, 20, 20, 0x50), pixel(0, 0)}, {rgba(70, 20, 20, 0x50), pixel(64, 32)}});
    }
    primitive(
        g, 6,
        {{rgba(30, 90, 160, 0x50), pixel(x, y)}, {rgba(30, 90, 160, 0x50), pixel(x + 64, y + 32)}});
    primitive(g, 6,
              {{rgba(220, 40, 40, 128), pixel(x + 8, y + 2)},
               {rgba(220, 40, 40, 128), pixel(x + 40, y + 18)}});
    primitive(g, 6,
              {{rgba(120, 40, 40, 128), pixel(x + 16, y + 20)},
               {rgba(120, 40, 40, 128), pixel(x + 56, y + 30)}});
    std::vector<std::uint8_t> clut(256 * 4);
    for (std::size_t i = 0; i < 256; ++i) {
        clut[4 * i] = static_cast<std::uint8_t>(i);
        clut[4 * i + 1] = static_cast<std::uint8_t>(255 - i);
        clut[4 * i + 2] = static_cast<std::uint8_t>(i * 3);
        clut[4 * i + 3] = 0x80;
    }
    g.raw(gs_manual::uploadPacket(0x3C00, 1, 0, 0, 0, 16, 16, clut));
    frameEnvironment(g, kAlways, kZMasked, 0);
    if (framePage != 0) {
        sprite(g, rgba(20, 40, 60, 0x30), 0, 0, 256, 192);
        set(g, kFRAME, gs_manual::frame(framePage, kWidth / 64, 0));
    }
    g.tag(4, gs_manual::packed, {0xE})
        .ad(kTEXFLUSH, 0)
        .ad(kTEX0, gs_manual::tex0((0xC0 + (secondPage ? 1 : 0)) * 32, 2 * bufferWidth, 0x13,
                                   pageBeside ? 8 : 7, 6, 0x3C00, 0, 0, 0, 1, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    g.tag(1 + 4 * 8 * 16, gs_manual::packed, {0xE}).ad(kPRIM, 6 | 1u << 4 | 1u << 8);
    const int u = pageBeside ? 128 : 0;
    for (int y = 0; y < 32; y += 2) {
        for (int x = 0; x < 64; x += 8) {
            g.ad(kUV, std::uint64_t((u + 2 * x) * 16) | std::uint64_t(2 * y * 16) << 16)
                .ad(kXYZ2, pixel(x, y))
                .ad(kUV, std::uint64_t((u + 2 * x + 8) * 16) | std::uint64_t((2 * y + 2) * 16)
                                                                   << 16)
                .ad(kXYZ2, pixel(x + 8, y + 2));
        }
    }
}

// A channel shuffle of a depth buffer's bytes (seen as PSMT8 through a
// CLUT) into the frame's second page, depth tested against that same
// buffer: the texture is the draw's own depth target, which lies a page
// behind where the frame lies in its target, so that the shader reads the
// depth a page aside of the pixel drawn.
void depthBytesShuffle(GifWriter& g) {
    constexpr std::uint64_t kGequal = 1ull << 16 | 2ull << 17;
    frameEnvironment(g, kAlways, 0x100, 0);
    sprite(g, rgba(40, 60, 80, 128), 0, 0, 128, 32, 0x00405A1Eu);
    sprite(g, rgba(200, 60, 80, 128), 72, 2, 104, 18, 0x0080DC28u);
    sprite(g, rgba(40, 160, 80, 128), 80, 20, 120, 30, 0x00C01446u);
    std::vector<std::uint8_t> clut(256 * 4);
    for (std::size_t i = 0; i < 256; ++i) {
        clut[4 * i] = static_cast<std::uint8_t>(i);
        clut[4 * i + 1] = static_cast<std::uint8_t>(255 - i);
        clut[4 * i + 2] = static_cast<std::uint8_t>(i * 3);
        clut[4 * i + 3] = 0x80;
    }
    g.raw(gs_manual::uploadPacket(0x3C00, 1, 0, 0, 0, 16, 16, clut));
    g.tag(8, gs_manual::packed, {0xE})
        .ad(kSCISSOR, gs_manual::scissor(0, 63, 0, 31))
        .ad(kFRAME, gs_manual::frame(1, kWidth / 64, 0))
        .ad(kZBUF, kZMasked)
        .ad(kTEST, kGequal)
        .ad(kTEXFLUSH, 0)
        .ad(kTEX0,
            gs_manual::tex0(0x100 * 32, 2 * kWidth / 64, 0x13, 7, 6, 0x3C00, 0, 0, 0, 1, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    g.tag(1 + 4 * 8 * 16, gs_manual::packed, {0xE}).ad(kPRIM, 6 | 1u << 4 | 1u << 8);
    const std::uint64_t top = std::uint64_t(0x00600000u) << 32;
    for (int y = 0; y < 32; y += 2) {
        for (int x = 0; x < 64; x += 8) {
            g.ad(kUV, std::uint64_t(2 * x * 16) | std::uint64_t(2 * y * 16) << 16)
                .ad(kXYZ2, pixel(x, y) | top)
                .ad(kUV, std::uint64_t((2 * x + 8) * 16) | std::uint64_t((2 * y + 2) * 16) << 16)
                .ad(kXYZ2, pixel(x + 8, y + 2) | top);
        }
    }
    set(g, kSCISSOR, gs_manual::scissor(0, kWidth - 1, 0, kHeight - 1));
    set(g, kFRAME, gs_manual::frame(0, kWidth / 64, 0));
}

// TEXA that changes the alpha bit of 16-bit texels: a clear bit becomes set
// (TA0 0x80) unless the texel is black (AEM), a set bit becomes clear (TA1
// 0x40). A copy through 16-bit views keeps the fifteen colour bits of each
// half of a 32-bit pixel and writes bit 7 of the expanded alpha as its top bit.
constexpr std::uint64_t kTexaFlipsAlpha = 0x80 | 1ull << 15 | 0x40ull << 32;

// 32-bit pixels whose 16-bit halves have either alpha bit, and halves that
// are black but for it, over the page at `fbp` (`fbw` pages wide).
void halvesOfEveryKind(GifWriter& g, std::uint32_t fbp, std::uint32_t fbw) {
    g.tag(6, gs_manual::packed, {0xE})
        .ad(kPRMODECONT, 1)
        .ad(kXYOFFSET, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
        .ad(kSCISSOR, gs_manual::scissor(0, fbw * 64 - 1, 0, 31))
        .ad(kFRAME, gs_manual::frame(fbp, fbw, 0))
        .ad(kZBUF, kZMasked)
        .ad(kTEST, kAlways);
    primitive(g, 6,
              {{rgba(30, 90, 160, 0x50), pixel(0, 0)}, {rgba(30, 90, 160, 0x50), pixel(64, 32)}});
    const std::uint64_t colours[4] = {rgba(220, 40, 100, 0x20), rgba(0, 0x80, 0, 0x80),
                                      rgba(0, 0, 0, 0), rgba(10, 200, 60, 0xF0)};
    for (int i = 0; i < 4; ++i) {
        primitive(g, 6,
                  {{colours[i], pixel(4 + 14 * i, 2 + 5 * i)},
                   {colours[i], pixel(18 + 14 * i, 14 + 4 * i)}});
    }
}

// A texture shuffle of the frame's first page seen as PSMCT16: 16-bit columns
// 16k to 16k + 8 hold the red-green halves of 32-bit columns 8k to 8k + 8,
// the next eight columns their blue-alpha halves. Sprites eight columns wide
// reading eight texels aside move bytes between the halves: first red takes
// blue (the high bytes kept by FBMSK), then alpha takes green (the low bytes
// kept).
void sixteenBitViewShuffle(GifWriter& g, std::uint64_t texa) {
    frameEnvironment(g, kAlways, kZMasked, 0);
    halvesOfEveryKind(g, 0, kWidth / 64);
    frameEnvironment(g, kAlways, kZMasked, 0);
    auto pass = [&](std::uint32_t fbmsk, int x, int u) {
        g.tag(5, gs_manual::packed, {0xE})
            .ad(kFRAME, gs_manual::frame(0, kWidth / 64, 0x02, fbmsk))
            .ad(kTEXFLUSH, 0)
            .ad(kTEX0, gs_manual::tex0(0, kWidth / 64, 0x02, 6, 6, 0, 0, 0, 0, 0, 1, 1))
            .ad(kCLAMP, 1 | 1u << 2)
            .ad(kTEX1, 0);
        g.tag(1 + 4 * 4, gs_manual::packed, {0xE}).ad(kPRIM, 6 | 1u << 4 | 1u << 8);
        for (int k = 0; k < 64; k += 16) {
            g.ad(kUV, std::uint64_t((k + u) * 16))
                .ad(kXYZ2, pixel(k + x, 0))
                .ad(kUV, std::uint64_t((k + u + 8) * 16) | std::uint64_t(64 * 16) << 16)
                .ad(kXYZ2, pixel(k + x + 8, 64));
        }
    };
    set(g, kTEXA, texa);
    pass(0xFFFFC000u, 0, 8);
    pass(0x00003FFFu, 8, 0);
    set(g, kFRAME, gs_manual::frame(0, kWidth / 64, 0));
}

// One shuffle sprite: pixels (x, y) to (x + w, y + h), texels (u0, v0) to
// (u1, v1) (right to left when u1 < u0).
struct ShuffleSprite {
    int x, y, w, h, u0, v0, u1, v1;
};

// The frame's first page row drawn in 32 bits, then sprites drawn into its
// 16-bit view from a texture over the 32-bit page at 0xC0 (seen as PSMCT16,
// or as PSMCT32 with `thirtyTwoBitSource`), with the given CLAMP and FBMSK:
// the texture shuffles of each kind the classification knows.
void shuffleKindScene(GifWriter& g, const std::vector<ShuffleSprite>& sprites, std::uint64_t clamp,
                      std::uint32_t fbmsk, bool thirtyTwoBitSource) {
    halvesOfEveryKind(g, 0xC0, 1);
    halvesOfEveryKind(g, 0, kWidth / 64);
    frameEnvironment(g, kAlways, kZMasked, 0);
    const std::uint32_t psm = thirtyTwoBitSource ? 0x00 : 0x02;
    g.tag(6, gs_manual::packed, {0xE})
        .ad(kFRAME, gs_manual::frame(0, kWidth / 64, 0x02, fbmsk))
        .ad(kTEXFLUSH, 0)
        .ad(kTEXA, 0x80ull << 32)
        .ad(kTEX0, gs_manual::tex0(0xC0 * 32, 1, psm, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, clamp)
        .ad(kTEX1, 0);
    g.tag(static_cast<std::uint32_t>(1 + 4 * sprites.size()), gs_manual::packed, {0xE})
        .ad(kPRIM, 6 | 1u << 4 | 1u << 8);
    for (const ShuffleSprite& p : sprites) {
        g.ad(kUV, std::uint64_t(p.u0 * 16) | std::uint64_t(p.v0 * 16) << 16)
            .ad(kXYZ2, pixel(p.x, p.y))
            .ad(kUV, std::uint64_t(p.u1 * 16) | std::uint64_t(p.v1 * 16) << 16)
            .ad(kXYZ2, pixel(p.x + p.w, p.y + p.h));
    }
    set(g, kFRAME, gs_manual::frame(0, kWidth / 64, 0));
}

// Texture shuffles whose request and written rectangle the hardware draw
// takes apart for a 32-bit target: 16-bit sprites eight texels aside from a
// 64 x 64 32-bit page at 0x100 into a 16-bit view of a 32-bit buffer at 0,
// `fbw` pages wide and `rows` drawn rows high, a column `w` pixels wide from
// `x0` 128 16-bit rows down in sprites `sw` pixels wide side by side (one
// sprite when 0), under REGION_CLAMP (u 0-15, v 0-127).
void shuffleIntoABufferScene(GifWriter& g, std::uint32_t fbw, int rows, int x0, int w = 8,
                             int sw = 0) {
    constexpr std::uint64_t kZOff = 0x1C0 | 1ull << 32;
    frameEnvironment(g, kAlways, kZOff, 0);
    set(g, kFRAME, gs_manual::frame(0x100, 1, 0));
    sprite(g, rgba(30, 90, 160, 0x50), 0, 0, 64, 64);
    primitive(g, 6,
              {{rgba(220, 40, 100, 0x20), pixel(8, 4)}, {rgba(220, 40, 100, 0x20), pixel(40, 36)}});
    set(g, kFRAME, gs_manual::frame(0, fbw, 0));
    primitive(g, 6 | kABE,
              {{rgba(70, 20, 20, 0x80), pixel(0, 0)},
               {rgba(70, 20, 20, 0x80), pixel(static_cast<int>(fbw) * 64, rows)}});
    const std::uint64_t region = 2 | 2u << 2 | std::uint64_t(15) << 14 | std::uint64_t(127) << 34;
    const int u0 = (x0 + 8) & 15;
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kFRAME, gs_manual::frame(0, fbw, 0x02))
        .ad(kTEXFLUSH, 0)
        .ad(kTEX0, gs_manual::tex0(0x2000, 1, 0x02, 6, 7, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, region)
        .ad(kTEX1, 0);
    if (sw == 0) {
        sw = w;
    }
    g.tag(static_cast<std::uint32_t>(1 + 4 * (w / sw)), gs_manual::packed, {0xE})
        .ad(kPRIM, 6 | 1u << 4 | 1u << 8);
    for (int x = 0; x < w; x += sw) {
        g.ad(kUV, std::uint64_t((u0 + x) * 16))
            .ad(kXYZ2, pixel(x0 + x, 0))
            .ad(kUV, std::uint64_t((u0 + x + sw) * 16) | std::uint64_t(128 * 16) << 16)
            .ad(kXYZ2, pixel(x0 + x + sw, 128));
    }
    set(g, kFRAME, gs_manual::frame(0, kWidth / 64, 0));
}

// 8-pixel sprites every 16 pixels moving the blue-alpha halves of a 64 x 64
// 32-bit page at 0x100 into the red-green halves of the frame's 16-bit view
// under TEXA `texa`: red takes blue, green takes alpha with its top bit as
// TEXA gives it. A draw blending by Ad first leaves the page's alphas
// (0x20, 0x50, 0x80 in its first 64 x 32 pixels) kept rescaled on a device
// that does so.
void blueAlphaIntoRedGreenScene(GifWriter& g, std::uint64_t texa) {
    constexpr std::uint64_t kZOff = 0x1C0 | 1ull << 32;
    frameEnvironment(g, kAlways, kZOff, 0);
    set(g, kFRAME, gs_manual::frame(0x100, 1, 0));
    sprite(g, rgba(30, 90, 160, 0x50), 0, 0, 64, 64);
    sprite(g, rgba(220, 40, 100, 0x20), 2, 2, 10, 10);
    sprite(g, rgba(0, 0x80, 200, 0x80), 12, 6, 24, 12);
    set(g, kALPHA, blend(0, 1, 1, 1));
    set(g, kFRAME, gs_manual::frame(0x100, 1, 0, 0xFF000000u));
    sprite(g, rgba(250, 10, 70, 0x10), 0, 0, 64, 64, 0, kABE);
    set(g, kFRAME, gs_manual::frame(0, kWidth / 64, 0));
    sprite(g, rgba(70, 20, 20, 0x40), 0, 0, 64, 64);
    g.tag(6, gs_manual::packed, {0xE})
        .ad(kFRAME, gs_manual::frame(0, kWidth / 64, 0x02))
        .ad(kTEXFLUSH, 0)
        .ad(kTEXA, texa)
        .ad(kTEX0, gs_manual::tex0(0x2000, 1, 0x02, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    g.tag(1 + 4 * 4, gs_manual::packed, {0xE}).ad(kPRIM, 6 | 1u << 4 | 1u << 8);
    for (int x = 0; x < 64; x += 16) {
        g.ad(kUV, std::uint64_t((x + 8) * 16))
            .ad(kXYZ2, pixel(x, 0))
            .ad(kUV, std::uint64_t((x + 16) * 16) | std::uint64_t(64 * 16) << 16)
            .ad(kXYZ2, pixel(x + 8, 64));
    }
    set(g, kFRAME, gs_manual::frame(0, kWidth / 64, 0));
}

// One sprite of 16-bit texels eight aside written into the 16-bit view of
// the 32-bit frame (its first 64 x 64 pixels drawn): `w` 16-bit pixels from
// `x0` down 64 rows, through FBMSK `fbmsk`, from PSMCT16 texels at block
// 0x2000 that are written to memory, or that a 16-bit buffer drawn over
// them holds. A 16-bit column lies across a 32-bit page's rows of blocks
// (its 16-pixel column pairs are the page's 8-row block rows), and past the
// frame's 640 pixels it is the frame's next rows. With `copied`, a sprite
// then draws the frame's first 64 x 64 pixels again at (200, 200). With
// `depth`, every draw tests (GEQUAL) and writes the depth buffer at 0x1C0:
// the frame's rows 32-64 lie deeper first, so the shuffle's pixels there
// fail, and a sprite between the shuffle's depth and the first one's over
// the frame's first 16 x 64 pixels passes only where the shuffle wrote none.
struct SixteenBitTexelsShuffle {
    int x0, w;
    bool fromTarget;
    std::uint32_t fbmsk;
    bool copied = false;
    bool depth = false;
};
std::uint64_t pixelAtDepth(int x, int y, std::uint32_t z) {
    return pixel(x, y) | std::uint64_t(z) << 32;
}
void sixteenBitTexelsIntoTheFrame(GifWriter& g, const SixteenBitTexelsShuffle& s) {
    constexpr std::uint64_t kZOff = 0x1C0 | 1ull << 32;
    constexpr std::uint64_t kGequal = 1ull << 16 | 2ull << 17;
    frameEnvironment(g, s.depth ? kGequal : kAlways, s.depth ? 0x1C0 : kZOff, 0);
    set(g, kSCISSOR, gs_manual::scissor(0, 2047, 0, kHeight - 1));
    primitive(g, 6 | kABE,
              {{rgba(70, 20, 20, 0x80), pixel(0, 0)}, {rgba(70, 20, 20, 0x80), pixel(64, 64)}});
    const std::uint32_t shuffleDepth = s.depth ? 0x2000 : 0;
    if (s.depth) {
        primitive(g, 6,
                  {{rgba(20, 90, 40, 0x80), pixelAtDepth(0, 32, 0x3000)},
                   {rgba(20, 90, 40, 0x80), pixelAtDepth(64, 64, 0x3000)}});
    }
    std::vector<std::uint8_t> texels(64 * 64 * 2);
    for (std::size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<std::uint8_t>((i / 2 % 64) / 8 * 29 + (i / 128) / 8 * 53 + i % 2);
    }
    g.raw(gs_manual::uploadPacket(0x2000, 1, 0x02, 0, 0, 64, 64, texels));
    if (s.fromTarget) {
        // Bands across and stripes down, of both alpha bits.
        set(g, kFRAME, gs_manual::frame(0x100, 1, 0x02));
        for (int i = 0; i < 8; ++i) {
            const std::uint64_t band = rgba(30 * i, 255 - 20 * i, 90 + 17 * i, i % 2 * 0x80);
            const std::uint64_t stripe = rgba(200 - 20 * i, 20 * i, 250 - 17 * i, i % 2 * 0x80);
            primitive(g, 6, {{band, pixel(0, 8 * i)}, {band, pixel(64, 8 * i + 8)}});
            primitive(g, 6, {{stripe, pixel(8 * i, 0)}, {stripe, pixel(8 * i + 4, 64)}});
        }
    }
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kFRAME, gs_manual::frame(0, kWidth / 64, 0x02, s.fbmsk))
        .ad(kTEXFLUSH, 0)
        .ad(kTEX0, gs_manual::tex0(0x2000, 1, 0x02, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
        .ad(kUV, std::uint64_t(8 * 16))
        .ad(kXYZ2, pixelAtDepth(s.x0, 0, shuffleDepth))
        .ad(kUV, std::uint64_t((8 + s.w) * 16) | std::uint64_t(64 * 16) << 16)
        .ad(kXYZ2, pixelAtDepth(s.x0 + s.w, 64, shuffleDepth));
    set(g, kFRAME, gs_manual::frame(0, kWidth / 64, 0));
    set(g, kSCISSOR, gs_manual::scissor(0, kWidth - 1, 0, kHeight - 1));
    if (s.depth) {
        primitive(g, 6,
                  {{rgba(200, 200, 40, 0x80), pixelAtDepth(0, 0, 0x1800)},
                   {rgba(200, 200, 40, 0x80), pixelAtDepth(16, 64, 0x1800)}});
    }
    if (s.copied) {
        g.tag(4, gs_manual::packed, {0xE})
            .ad(kTEXFLUSH, 0)
            .ad(kTEX0, gs_manual::tex0(0, kWidth / 64, 0, 10, 9, 0, 0, 0, 0, 0, 1, 1))
            .ad(kCLAMP, 1 | 1u << 2)
            .ad(kTEX1, 0);
        g.tag(5, gs_manual::packed, {0xE})
            .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
            .ad(kUV, 0)
            .ad(kXYZ2, pixel(200, 200))
            .ad(kUV, std::uint64_t(64 * 16) | std::uint64_t(64 * 16) << 16)
            .ad(kXYZ2, pixel(264, 264));
    }
}

// A 32-bit page drawn elsewhere, then copied into the frame's first page
// through both as PSMCT16, texel for pixel.
void sixteenBitViewCopy(GifWriter& g) {
    frameEnvironment(g, kAlways, kZMasked, 0);
    sprite(g, rgba(200, 30, 30, 0x40), 0, 0, 256, 192);
    set(g, kFRAME, gs_manual::frame(0xC0, 1, 0));
    primitive(g, 6,
              {{rgba(30, 90, 160, 0x50), pixel(0, 0)}, {rgba(30, 90, 160, 0x50), pixel(64, 32)}});
    primitive(g, 6,
              {{rgba(220, 40, 100, 0x20), pixel(8, 2)}, {rgba(220, 40, 100, 0x20), pixel(40, 18)}});
    g.tag(6, gs_manual::packed, {0xE})
        .ad(kFRAME, gs_manual::frame(0, kWidth / 64, 0x02))
        .ad(kTEXFLUSH, 0)
        .ad(kTEXA, 0x80ull << 32)
        .ad(kTEX0, gs_manual::tex0(0xC0 * 32, 1, 0x02, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
        .ad(kUV, 0)
        .ad(kXYZ2, pixel(0, 0))
        .ad(kUV, std::uint64_t(64 * 16) | std::uint64_t(64 * 16) << 16)
        .ad(kXYZ2, pixel(64, 64));
    set(g, kFRAME, gs_manual::frame(0, kWidth / 64, 0));
}

// A copy of a 64 x 64 16-bit texture onto the frame's first page seen as
// PSMCT16, in one sprite texel for pixel (a texture shuffle of kind 1: the
// frame's top bits masked, FBMSK 0x7, which a 16-bit frame does not store),
// with the TEXA that changes alpha bits. From a 32-bit page drawn at page
// 0xC0 (its 16-bit view), or from 16-bit texels written to memory.
void sixteenBitCopyIntoTheFrame(GifWriter& g, bool fromTarget) {
    std::uint32_t tbp = 0xC0 * 32;
    if (fromTarget) {
        halvesOfEveryKind(g, 0xC0, 1);
    }
    frameEnvironment(g, kAlways, kZMasked, 0);
    sprite(g, rgba(200, 30, 30, 0x40), 0, 0, 256, 192);
    if (!fromTarget) {
        // Blocks of 4 x 4 equal texels (so that the frames are compared
        // away from edges), black ones of both alpha bits among the others.
        std::vector<std::uint8_t> texels(64 * 64 * 2);
        for (std::size_t i = 0; i < texels.size(); i += 2) {
            const std::size_t b = (i / 2 % 64) / 4 + (i / 2 / 64) / 4 * 16;
            const std::uint32_t v = b % 7 == 0 ? b % 14 == 0 ? 0x8000u : 0u
                                               : static_cast<std::uint32_t>(b * 0x2F3B + 0x1234);
            texels[i] = static_cast<std::uint8_t>(v);
            texels[i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        tbp = 0x3000;
        g.raw(gs_manual::uploadPacket(tbp, 1, 0x02, 0, 0, 64, 64, texels));
    }
    g.tag(6, gs_manual::packed, {0xE})
        .ad(kFRAME, gs_manual::frame(0, kWidth / 64, 0x02, 0x7))
        .ad(kTEXFLUSH, 0)
        .ad(kTEXA, kTexaFlipsAlpha)
        .ad(kTEX0, gs_manual::tex0(tbp, 1, 0x02, 6, 6, 0, 0, 0, 0, 0, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
        .ad(kUV, 0)
        .ad(kXYZ2, pixel(0, 0))
        .ad(kUV, std::uint64_t(64 * 16) | std::uint64_t(64 * 16) << 16)
        .ad(kXYZ2, pixel(64, 64));
    set(g, kFRAME, gs_manual::frame(0, kWidth / 64, 0));
}

// A sprite over pixels (x0, y0) to (x1, y1) reading texels (0, 0) to (u1, v1)
// of a 64 x 64 texture, by UV or by STQ (S and T as UV would give them, Q 1).
void regionSprite(GifWriter& g, bool stq, int x0, int y0, int x1, int y1, int u1, int v1) {
    if (stq) {
        auto st = [](float s, float t) {
            std::uint32_t si, ti;
            std::memcpy(&si, &s, 4);
            std::memcpy(&ti, &t, 4);
            return std::uint64_t(si) | std::uint64_t(ti) << 32;
        };
        g.tag(7, gs_manual::packed, {0xE})
            .ad(kPRIM, 6 | 1u << 4)
            .ad(kRGBAQ, rgba(128, 128, 128, 128))
            .ad(0x02, st(0.0f, 0.0f))
            .ad(kXYZ2, pixel(x0, y0))
            .ad(0x02, st(static_cast<float>(u1) / 64.0f, static_cast<float>(v1) / 64.0f))
            .ad(kXYZ2, pixel(x1, y1))
            .ad(kTEXFLUSH, 0);
    } else {
        g.tag(5, gs_manual::packed, {0xE})
            .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
            .ad(kUV, 0)
            .ad(kXYZ2, pixel(x0, y0))
            .ad(kUV, std::uint64_t(u1 * 16) | std::uint64_t(v1 * 16) << 16)
            .ad(kXYZ2, pixel(x1, y1));
    }
}

// Textured sprites one texel a pixel: every pixel samples exactly on a texel
// edge (the host samples the GS's integer coordinates), where a coordinate
// interpolated a hair low would show the texel to the left.
std::vector<PictureRow> texturedRows() {
    std::vector<PictureRow> rows;
    // A texture of 64 x 64 texels drawn one texel a pixel, DECAL, with its
    // alpha.
    auto texturedSprite = [](GifWriter& g, std::uint64_t tex0) {
        frameEnvironment(g, kAlways, kZMasked, 0);
        g.tag(3, gs_manual::packed, {0xE})
            .ad(0x06, tex0)
            .ad(0x08, 1 | 1u << 2) // CLAMP
            .ad(0x14, 0);          // TEX1: nearest
        g.tag(5, gs_manual::packed, {0xE})
            .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
            .ad(0x03, 0)
            .ad(kXYZ2, pixel(100, 60))
            .ad(0x03, (64 * 16) | std::uint64_t(64 * 16) << 16)
            .ad(kXYZ2, pixel(164, 124));
    };
    rows.push_back({"TexturedSpritePsmct32",
                    [texturedSprite](GifWriter& g) {
                        std::vector<std::uint8_t> texels(64 * 64 * 4);
                        for (std::size_t i = 0; i < texels.size(); ++i) {
                            texels[i] = static_cast<std::uint8_t>((i * 37 + i / 256) & 0xFF);
                        }
                        g.raw(gs_manual::uploadPacket(0x3000, 1, 0, 0, 0, 64, 64, texels));
                        texturedSprite(g, gs_manual::tex0(0x3000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1));
                    },
                    nullptr});
    rows.push_back({"TexturedSpritePsmt8WithAClut",
                    [texturedSprite](GifWriter& g) {
                        std::vector<std::uint8_t> indices(64 * 64);
                        for (std::size_t i = 0; i < indices.size(); ++i) {
                            indices[i] = static_cast<std::uint8_t>((i * 7 + i / 64) & 0xFF);
                        }
                        std::vector<std::uint8_t> clut(256 * 4);
                        for (std::size_t i = 0; i < clut.size(); ++i) {
                            clut[i] = static_cast<std::uint8_t>((i * 53 + 11) & 0xFF);
                        }
                        g.raw(gs_manual::uploadPacket(0x3800, 1, 0x13, 0, 0, 64, 64, indices));
                        g.raw(gs_manual::uploadPacket(0x3C00, 1, 0, 0, 0, 16, 16, clut));
                        texturedSprite(
                            g, gs_manual::tex0(0x3800, 1, 0x13, 6, 6, 0x3C00, 0, 0, 0, 1, 1, 1));
                    },
                    nullptr});
    rows.push_back({"TexturedSpritePsmct16",
                    [texturedSprite](GifWriter& g) {
                        std::vector<std::uint8_t> texels(64 * 64 * 2);
                        for (std::size_t i = 0; i < texels.size(); ++i) {
                            texels[i] = static_cast<std::uint8_t>((i * 41 + i / 128) & 0xFF);
                        }
                        g.raw(gs_manual::uploadPacket(0x3000, 1, 0x02, 0, 0, 64, 64, texels));
                        // TA0 for the texels whose A bit is clear, TA1 for the others.
                        set(g, kTEXA, 0x30 | 0xB0ull << 32);
                        texturedSprite(g,
                                       gs_manual::tex0(0x3000, 1, 0x02, 6, 6, 0, 0, 0, 0, 0, 1, 1));
                    },
                    nullptr});
    // The region modes from a texture only in local memory (the source holds
    // the region alone), one texel a pixel by UV and by STQ: REGION_CLAMP to
    // texels 8-39 across, or REGION_REPEAT of texels 16-31 across (MSK 15,
    // FIX 16); REGION_CLAMP to 4-50 down.
    struct RegionRow {
        const char* name;
        bool stq;
        std::uint64_t u; // WMS, MINU, MAXU
    };
    const std::uint64_t clampU = 2 | std::uint64_t(8) << 4 | std::uint64_t(39) << 14;
    const std::uint64_t repeatU = 3 | std::uint64_t(15) << 4 | std::uint64_t(16) << 14;
    for (const RegionRow& region : {RegionRow{"RegionClampSpriteFromMemoryUv", false, clampU},
                                    RegionRow{"RegionClampSpriteFromMemoryStq", true, clampU},
                                    RegionRow{"RegionRepeatSpriteFromMemoryUv", false, repeatU},
                                    RegionRow{"RegionRepeatSpriteFromMemoryStq", true, repeatU}}) {
        const bool stq = region.stq;
        const std::uint64_t u = region.u;
        rows.push_back({region.name,
                        [stq, u](GifWriter& g) {
                            std::vector<std::uint8_t> texels(64 * 64 * 4);
                            for (std::size_t i = 0; i < texels.size(); ++i) {
                                texels[i] = static_cast<std::uint8_t>((i * 43 + i / 256) & 0xFF);
                            }
                            g.raw(gs_manual::uploadPacket(0x3000, 1, 0, 0, 0, 64, 64, texels));
                            frameEnvironment(g, kAlways, kZMasked, 0);
                            g.tag(3, gs_manual::packed, {0xE})
                                .ad(kTEX0, gs_manual::tex0(0x3000, 1, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1))
                                .ad(kCLAMP,
                                    u | 2u << 2 | std::uint64_t(4) << 24 | std::uint64_t(50) << 34)
                                .ad(kTEX1, 0);
                            regionSprite(g, stq, 100, 60, 164, 124, 64, 64);
                        },
                        nullptr});
    }
    // The region modes filtered bilinearly (TEX1 MMAG and MMIN linear), which
    // the shader does itself since the sampler cannot wrap by region: its
    // taps must step by the texels of the texture it samples (a source from
    // memory holds the region alone, one made from a target the whole
    // target), and each tap is wrapped, not the coordinate. The texture is
    // drawn sixteen pixels a texel over the whole frame, and each channel
    // steps by at most 24 from texel to texel (a triangle wave of period 6,
    // red across and green down): the two GSs take their samples half a
    // pixel apart (the CPU GS at pixel centres, the Orvex GS at the integer
    // coordinates), which is under two in a channel here, while taps a
    // fraction of a texel off are not. REGION_CLAMP to texels 8-31 across or
    // REGION_REPEAT of texels 8-15 (MSK 7, FIX 8), whose ends differ, so the
    // wrapped tap shows; REGION_CLAMP to 4-20 down. The same region modes
    // over a target drawn first, also one texel a pixel with nearest
    // filtering, where the region is a rectangle of the target's texture
    // (and, with REPEAT down, one axis only).
    enum class RegionFrom { Memory, Target };
    struct LinearRegionRow {
        const char* name;
        RegionFrom from;
        bool stq;
        bool linear;
        std::uint64_t u; // WMS, MINU, MAXU
        std::uint64_t v = 2u << 2 | std::uint64_t(4) << 24 | std::uint64_t(20) << 34;
    };
    const std::uint64_t linearClampU = 2 | std::uint64_t(8) << 4 | std::uint64_t(31) << 14;
    const std::uint64_t linearRepeatU = 3 | std::uint64_t(7) << 4 | std::uint64_t(8) << 14;
    const RegionFrom memory = RegionFrom::Memory, target = RegionFrom::Target;
    for (const LinearRegionRow& region :
         {LinearRegionRow{"RegionClampLinearSpriteFromMemoryUv", memory, false, true, linearClampU},
          LinearRegionRow{"RegionClampLinearSpriteFromMemoryStq", memory, true, true, linearClampU},
          LinearRegionRow{"RegionRepeatLinearSpriteFromMemoryUv", memory, false, true,
                          linearRepeatU},
          LinearRegionRow{"RegionRepeatLinearSpriteFromMemoryStq", memory, true, true,
                          linearRepeatU},
          LinearRegionRow{"RegionClampSpriteOverATargetUv", target, false, false, linearClampU},
          LinearRegionRow{"RegionRepeatSpriteOverATargetUv", target, false, false, linearRepeatU},
          LinearRegionRow{"RegionClampLinearSpriteOverATargetUv", target, false, true,
                          linearClampU},
          LinearRegionRow{"RegionRepeatLinearSpriteOverATargetUv", target, false, true,
                          linearRepeatU},
          LinearRegionRow{"RegionClampAcrossRepeatDownOverATargetUv", target, false, false,
                          linearClampU, 0}}) {
        const LinearRegionRow row = region;
        rows.push_back({row.name,
                        [row](GifWriter& g) {
                            auto wave = [](int i) {
                                return static_cast<std::uint32_t>(64 + 24 * std::abs(i % 6 - 3));
                            };
                            if (row.from == RegionFrom::Memory) {
                                std::vector<std::uint8_t> texels(64 * 64 * 4);
                                for (int y = 0; y < 64; ++y) {
                                    for (int x = 0; x < 64; ++x) {
                                        std::uint8_t* t =
                                            &texels[static_cast<std::size_t>(y * 64 + x) * 4];
                                        t[0] = static_cast<std::uint8_t>(wave(x));
                                        t[1] = static_cast<std::uint8_t>(wave(y));
                                        t[2] = 0x50;
                                        t[3] = 0x80;
                                    }
                                }
                                g.raw(gs_manual::uploadPacket(0x3000, 1, 0, 0, 0, 64, 64, texels));
                            } else {
                                // The same texels drawn into a 128 x 64 target at page
                                // 0xC0, two pages wide, so that its texture is twice the
                                // GS texture's width: red in one-pixel columns with
                                // green masked, then green in rows with red masked.
                                g.tag(6, gs_manual::packed, {0xE})
                                    .ad(kPRMODECONT, 1)
                                    .ad(kXYOFFSET, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
                                    .ad(kSCISSOR, gs_manual::scissor(0, 127, 0, 63))
                                    .ad(kFRAME, gs_manual::frame(0xC0, 2, 0, 0xFF00))
                                    .ad(kZBUF, kZMasked)
                                    .ad(kTEST, kAlways);
                                for (int x = 0; x < 128; ++x) {
                                    const std::uint64_t c = rgba(wave(x), 0, 0x50, 0x80);
                                    primitive(g, 6, {{c, pixel(x, 0)}, {c, pixel(x + 1, 64)}});
                                }
                                set(g, kFRAME, gs_manual::frame(0xC0, 2, 0, 0xFF));
                                for (int y = 0; y < 64; ++y) {
                                    const std::uint64_t c = rgba(0, wave(y), 0x50, 0x80);
                                    primitive(g, 6, {{c, pixel(0, y)}, {c, pixel(128, y + 1)}});
                                }
                                set(g, kTEXFLUSH, 0);
                            }
                            const bool fromMemory = row.from == RegionFrom::Memory;
                            const std::uint32_t base = fromMemory ? 0x3000 : 0xC0 * 32;
                            const std::uint32_t tbw = fromMemory ? 1 : 2;
                            frameEnvironment(g, kAlways, kZMasked, 0);
                            g.tag(3, gs_manual::packed, {0xE})
                                .ad(kTEX0, gs_manual::tex0(base, tbw, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1))
                                .ad(kCLAMP, row.u | row.v)
                                .ad(kTEX1, row.linear ? 1u << 5 | 1u << 6 : 0u);
                            // Filtered: texels 0-40 across and 0-28 down over the 640 x
                            // 448 frame; nearest: texels 0-64 across and 0-128 down (the
                            // texture twice, where V repeats) one a pixel.
                            const int x0 = row.linear ? 0 : 100, y0 = row.linear ? 0 : 60;
                            const int x1 = row.linear ? kWidth : 164,
                                      y1 = row.linear ? kHeight : 188;
                            const int s1 = row.linear ? 40 : 64, t1 = row.linear ? 28 : 128;
                            regionSprite(g, row.stq, x0, y0, x1, y1, s1, t1);
                        },
                        nullptr});
    }
    // A target 64 or 256 wide drawn first (a Gouraud triangle over a
    // sprite), then its left 64 x 64 drawn into the frame as a texture by UV;
    // the wide one's host texture is the whole target.
    auto renderThenSample = [texturedSprite](GifWriter& g, std::uint32_t fbw) {
        const int width = static_cast<int>(fbw) * 64;
        g.tag(6, gs_manual::packed, {0xE})
            .ad(kPRMODECONT, 1)
            .ad(kXYOFFSET, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
            .ad(kSCISSOR, gs_manual::scissor(0, width - 1, 0, 63))
            .ad(kFRAME, gs_manual::frame(0xC0, fbw, 0))
            .ad(kZBUF, kZMasked)
            .ad(kTEST, kAlways);
        primitive(
            g, 6,
            {{rgba(30, 90, 160, 0x50), pixel(0, 0)}, {rgba(30, 90, 160, 0x50), pixel(width, 64)}});
        // A gentle slope: the CPU GS shades pixel centres, the Orvex GS the
        // integer coordinates, half a pixel apart.
        primitive(g, 3 | 1u << 3,
                  {{rgba(180, 100, 60, 128), pixel(4, 2)},
                   {rgba(100, 180, 60, 96), pixel(width - 4, 20)},
                   {rgba(100, 100, 160, 64), pixel(20, 62)}});
        set(g, kTEXFLUSH, 0);
        texturedSprite(g, gs_manual::tex0(0xC0 * 32, fbw, 0, 6, 6, 0, 0, 0, 0, 0, 1, 1));
    };
    rows.push_back({"RenderToAWideTargetThenSampleItsLeft",
                    [renderThenSample](GifWriter& g) { renderThenSample(g, 4); }, nullptr});
    rows.push_back({"RenderToTextureThenSample",
                    [renderThenSample](GifWriter& g) { renderThenSample(g, 1); }, nullptr});
    // A 640 x 256 target at page 0x120 drawn in flat pieces, one colour a
    // page, then a texture one page wide (TBW 1, 64 x 256) lying in it, at
    // its base or three pages in, drawn into the frame a texel a pixel. The
    // GS reads the texture's page k from the target's page k (or k + 3):
    // its rows lie along the target's first page row, not down the target.
    struct NarrowInAWideRow {
        const char* name;
        std::uint32_t pages; // the texture's first page past the target's base
        float upscale;
    };
    for (const NarrowInAWideRow& narrow :
         {NarrowInAWideRow{"ANarrowTextureInAWideTarget", 0, 1.0f},
          NarrowInAWideRow{"ANarrowTextureInAWideTargetPagesIn", 3, 1.0f},
          NarrowInAWideRow{"ANarrowTextureInAWideTargetAtUpscale2", 0, 2.0f},
          NarrowInAWideRow{"ANarrowTextureInAWideTargetAtUpscale3", 0, 3.0f},
          NarrowInAWideRow{"ANarrowTextureInAWideTargetPagesInAtUpscale4", 3, 4.0f},
          NarrowInAWideRow{"ANarrowTextureInAWideTargetAtUpscale6", 0, 6.0f},
          NarrowInAWideRow{"ANarrowTextureInAWideTargetAtUpscale8", 0, 8.0f}}) {
        const NarrowInAWideRow row = narrow;
        rows.push_back(
            {row.name,
             [row](GifWriter& g) {
                 constexpr std::uint32_t kTargetPage = 0x120;
                 g.tag(6, gs_manual::packed, {0xE})
                     .ad(kPRMODECONT, 1)
                     .ad(kXYOFFSET, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
                     .ad(kSCISSOR, gs_manual::scissor(0, kWidth - 1, 0, 255))
                     .ad(kFRAME, gs_manual::frame(kTargetPage, kWidth / 64, 0))
                     .ad(kZBUF, kZMasked)
                     .ad(kTEST, kAlways);
                 for (int p = 0; p < 80; ++p) {
                     const std::uint32_t c = static_cast<std::uint32_t>(p * 29);
                     const std::uint64_t colour =
                         rgba(c & 0xFF, (255 - c) & 0xFF, (p * 67) & 0xFF, 0x80);
                     const int x = 64 * (p % 10), y = 32 * (p / 10);
                     primitive(g, 6, {{colour, pixel(x, y)}, {colour, pixel(x + 64, y + 32)}});
                 }
                 set(g, kTEXFLUSH, 0);
                 frameEnvironment(g, kAlways, kZMasked, 0);
                 g.tag(3, gs_manual::packed, {0xE})
                     .ad(kTEX0, gs_manual::tex0((kTargetPage + row.pages) * 32, 1, 0, 6, 8, 0, 0, 0,
                                                0, 0, 1, 1))
                     .ad(kCLAMP, 1 | 1u << 2)
                     .ad(kTEX1, 0);
                 g.tag(5, gs_manual::packed, {0xE})
                     .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
                     .ad(kUV, 0)
                     .ad(kXYZ2, pixel(100, 60))
                     .ad(kUV, std::uint64_t(64 * 16) | std::uint64_t(256 * 16) << 16)
                     .ad(kXYZ2, pixel(164, 316));
             },
             nullptr, DeviceConfig::Default, row.upscale});
    }
    // The frame's own first page, drawn in 32 bits, read back into the frame
    // through a PSMCT16 texture at its base: each 32-bit pixel is two 16-bit
    // texels in the 16-bit layout. The rows the sprite lands in are drawn
    // first, so the frame's target holds them already.
    rows.push_back(
        {"TheFrameReadAsSixteenBitTexels",
         [texturedSprite](GifWriter& g) {
             frameEnvironment(g, kAlways, kZMasked, 0);
             primitive(g, 6,
                       {{rgba(40, 20, 90, 128), pixel(0, 0)},
                        {rgba(40, 20, 90, 128), pixel(kWidth, 128)}});
             // Flat pieces (a slope would differ by the half pixel
             // between where the two GSs shade).
             const std::uint64_t colours[4] = {rgba(180, 100, 60, 128), rgba(100, 180, 60, 96),
                                               rgba(100, 100, 160, 64), rgba(20, 200, 220, 255)};
             for (int i = 0; i < 4; ++i) {
                 const int x = 16 * i;
                 primitive(g, 6,
                           {{colours[i], pixel(x, 0)}, {colours[i], pixel(x + 16, 32 - 8 * i)}});
             }
             set(g, kTEXFLUSH, 0);
             set(g, kTEXA, 0x30 | 0xB0ull << 32);
             texturedSprite(g, gs_manual::tex0(0, kWidth / 64, 0x02, 6, 6, 0, 0, 0, 0, 0, 1, 1));
         },
         nullptr});
    // A sprite whose texture is the frame it draws into, reading a part of
    // it the sprite does not write (as games blur or mirror the picture):
    // the texels are other pixels' colours, which neither framebuffer fetch
    // (a pixel's own colour only) nor a copy of the drawn area alone holds.
    // At the frame's base, one page row lower (the texels below the sprite's
    // rows), and with HIGHLIGHT over a vertex colour.
    struct SelfSampleRow {
        const char* name;
        std::uint32_t tbp0;
        std::uint32_t tfx;
        float upscale;
    };
    for (const SelfSampleRow& self :
         {SelfSampleRow{"ASpriteSamplingItsOwnFrameElsewhere", 0, 1, 1.0f},
          SelfSampleRow{"ASpriteSamplingItsOwnFrameAPageRowLower", 32 * kWidth / 64, 1, 1.0f},
          SelfSampleRow{"AHighlightSpriteSamplingItsOwnFrameElsewhere", 0, 2, 1.0f},
          SelfSampleRow{"ASpriteSamplingItsOwnFrameElsewhereAtUpscale2", 0, 1, 2.0f},
          SelfSampleRow{"ASpriteSamplingItsOwnFrameAPageRowLowerAtUpscale3", 32 * kWidth / 64, 1,
                        3.0f},
          SelfSampleRow{"AHighlightSpriteSamplingItsOwnFrameElsewhereAtUpscale6", 0, 2, 6.0f}}) {
        const SelfSampleRow row = self;
        rows.push_back({row.name,
                        [row](GifWriter& g) {
                            frameEnvironment(g, kAlways, kZMasked, 0);
                            sprite(g, rgba(20, 40, 60, 0x30), 0, 0, 256, 192);
                            // Flat bands, so that both GSs' pixels are exact.
                            for (int i = 0; i < 12; ++i) {
                                const std::uint32_t c = static_cast<std::uint32_t>(i * 19);
                                const std::uint64_t colour =
                                    rgba(40 + c, 230 - c, (i * 67) & 0xFF, 0x10 + c / 2);
                                primitive(g, 6,
                                          {{colour, pixel(16 * i, 4 * i)},
                                           {colour, pixel(16 * i + 24, 40 + 12 * i)}});
                            }
                            set(g, kTEXFLUSH, 0);
                            g.tag(3, gs_manual::packed, {0xE})
                                .ad(kTEX0, gs_manual::tex0(row.tbp0, kWidth / 64, 0, 10, 9, 0, 0, 0,
                                                           0, 0, 1, row.tfx))
                                .ad(kCLAMP, 1 | 1u << 2)
                                .ad(kTEX1, 0);
                            g.tag(6, gs_manual::packed, {0xE})
                                .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
                                .ad(kRGBAQ, rgba(100, 140, 60, 0x50))
                                .ad(kUV, 0)
                                .ad(kXYZ2, pixel(400, 0))
                                .ad(kUV, std::uint64_t(200 * 16) | std::uint64_t(160 * 16) << 16)
                                .ad(kXYZ2, pixel(600, 160));
                        },
                        nullptr, DeviceConfig::Default, row.upscale});
    }
    // The same with nothing drawn but six rectangles from row 64 to 254,
    // sampled from V 64 into a sprite beside and below them (rows 240-400),
    // at the frame's base and one page row lower. The frame's target holds
    // the rectangles' rows only until the sprite's draw grows it: the texels
    // lie where the grown target has them.
    struct SampledRowsRow {
        const char* name;
        std::uint32_t tbp0;
        float upscale;
    };
    for (const SampledRowsRow& self :
         {SampledRowsRow{"ASpriteSamplingRowsOfItsOwnFrameAboveIt", 0, 1.0f},
          SampledRowsRow{"ASpriteSamplingRowsOfItsOwnFrameAboveItAPageRowLower", 32 * kWidth / 64,
                         1.0f},
          SampledRowsRow{"ASpriteSamplingRowsOfItsOwnFrameAboveItAtUpscale2", 0, 2.0f},
          SampledRowsRow{"ASpriteSamplingRowsOfItsOwnFrameAboveItAtUpscale3", 0, 3.0f},
          SampledRowsRow{"ASpriteSamplingRowsOfItsOwnFrameAboveItAPageRowLowerAtUpscale4",
                         32 * kWidth / 64, 4.0f},
          SampledRowsRow{"ASpriteSamplingRowsOfItsOwnFrameAboveItAtUpscale8", 0, 8.0f}}) {
        const SampledRowsRow row = self;
        rows.push_back({row.name,
                        [row](GifWriter& g) {
                            frameEnvironment(g, kAlways, kZMasked, 0);
                            for (int i = 0; i < 6; ++i) {
                                const std::uint32_t c = static_cast<std::uint32_t>(i * 37);
                                const std::uint64_t colour =
                                    rgba(40 + c, 230 - c, (i * 67) & 0xFF, 0x10 + c / 2);
                                primitive(g, 6,
                                          {{colour, pixel(30 * i, 64 + 8 * i)},
                                           {colour, pixel(30 * i + 40, 104 + 30 * i)}});
                            }
                            set(g, kTEXFLUSH, 0);
                            g.tag(3, gs_manual::packed, {0xE})
                                .ad(kTEX0, gs_manual::tex0(row.tbp0, kWidth / 64, 0, 10, 9, 0, 0, 0,
                                                           0, 0, 1, 1))
                                .ad(kCLAMP, 1 | 1u << 2)
                                .ad(kTEX1, 0);
                            g.tag(5, gs_manual::packed, {0xE})
                                .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
                                .ad(kUV, std::uint64_t(64 * 16) << 16)
                                .ad(kXYZ2, pixel(400, 240))
                                .ad(kUV, std::uint64_t(200 * 16) | std::uint64_t(224 * 16) << 16)
                                .ad(kXYZ2, pixel(600, 400));
                        },
                        nullptr, DeviceConfig::Default, row.upscale});
    }
    // A channel shuffle of the red bytes of a buffer as wide as the frame.
    rows.push_back({"ChannelShuffleOfTheRedBytes",
                    [](GifWriter& g) { redBytesShuffle(g, kWidth / 64); }, nullptr});
    // The same of a one-page-wide buffer: the 640-wide frame gets a target
    // of the texture's width, onto which its 640-wide read cannot be laid
    // page for page; what was drawn must reach memory all the same.
    rows.push_back({"ChannelShuffleOfANarrowBuffersRedBytes",
                    [](GifWriter& g) { redBytesShuffle(g, 1); }, nullptr});
    // The red bytes of the second page of a buffer two pages tall: the
    // texture lies a page row into its target, below the frame's own
    // position, where a shader reading the target at the pixel drawn does
    // not look.
    rows.push_back({"ChannelShuffleOfTheSecondPagesRedBytes",
                    [](GifWriter& g) { redBytesShuffle(g, 1, true); }, nullptr});
    // The red bytes of the right page of a buffer two pages wide into the
    // frame's first page.
    rows.push_back({"ChannelShuffleOfThePageBesidesRedBytes",
                    [](GifWriter& g) { redBytesShuffle(g, 2, false, 0, true); }, nullptr});
    // The red bytes of a one-page buffer into the frame's second and its
    // eleventh page (the second page row): the frame lies pages into its
    // target, and the pixels drawn must reach both the write-back and a
    // host read of the frame.
    rows.push_back({"ChannelShuffleIntoTheFramesSecondPage",
                    [](GifWriter& g) { redBytesShuffle(g, 1, false, 1); }, nullptr});
    rows.push_back({"ChannelShuffleIntoTheFramesSecondPageRow",
                    [](GifWriter& g) { redBytesShuffle(g, 1, false, kWidth / 64 + 1); }, nullptr});
    // The bytes of the depth buffer's first page into the frame's second,
    // tested against that depth buffer: the shader reads a copy of it that
    // holds its values as colours.
    rows.push_back(
        {"ChannelShuffleOfItsDepthBufferIntoTheFramesSecondPage", depthBytesShuffle, nullptr});
    // Bytes moved between the halves of 32-bit pixels through their 16-bit
    // view, as games swap and copy channels.
    // TA1 0x80 carries each texel's top bit through as it stands.
    rows.push_back({"TextureShuffleOfASixteenBitView",
                    [](GifWriter& g) { sixteenBitViewShuffle(g, 0x80ull << 32); }, nullptr});
    rows.push_back({"TextureShuffleOfASixteenBitViewWithTexaOnTheAlphaBits",
                    [](GifWriter& g) { sixteenBitViewShuffle(g, kTexaFlipsAlpha); }, nullptr});
    // Texture shuffles of the other kinds, from a 32-bit page through its
    // 16-bit view (a 32-bit view for kind 7) into the frame's.
    struct ShuffleKindRow {
        const char* name;
        std::vector<ShuffleSprite> sprites;
        std::uint64_t clamp;
        std::uint32_t fbmsk;
        bool thirtyTwoBitSource;
    };
    auto columns = [](int width, int step, bool mirrored) {
        std::vector<ShuffleSprite> v;
        for (int x = 0; x < 64; x += step) {
            v.push_back(mirrored ? ShuffleSprite{x, 0, width, 64, x + width, 0, x, 64}
                                 : ShuffleSprite{x, 0, width, 64, x, 0, x + width, 64});
        }
        return v;
    };
    auto transposed = [](int n) {
        std::vector<ShuffleSprite> v;
        for (int k = 0; k < n; ++k) {
            v.push_back({8 * k, 0, 8, 8, 0, 8 * k, 8, 8 * k + 8});
        }
        return v;
    };
    const std::uint64_t plainClamp = 1 | 1u << 2;
    // REGION_REPEAT across: MSK 0x3F7 clears bit 3 of u, FIX 8 sets it.
    const std::uint64_t repeatClearsBit3 = 3 | std::uint64_t(0x3F7) << 4 | 1u << 2;
    const std::uint64_t repeatSetsBit3 = repeatClearsBit3 | std::uint64_t(8) << 14;
    for (const ShuffleKindRow& k :
         {ShuffleKindRow{"TextureShuffleKind3RepeatClearingBitThree", columns(64, 64, false),
                         repeatClearsBit3, 0, false},
          ShuffleKindRow{"TextureShuffleKind3RepeatSettingBitThree", columns(64, 64, false),
                         repeatSetsBit3, 0, false},
          // REGION_REPEAT of texels 16-31 (MSK 15, FIX 16) under one sprite
          // over pixels 16-31: the one primitive samples with plain repeat,
          // so it must read from the fix itself.
          ShuffleKindRow{"TextureShuffleKind4RepeatOfTheSpritesOwnColumns",
                         {{16, 0, 16, 64, 0, 0, 16, 64}},
                         3 | std::uint64_t(15) << 4 | std::uint64_t(16) << 14 | 1u << 2,
                         0,
                         false},
          // Kinds 5 to 9 lay texels where one primitive over the whole
          // area cannot: each pair of mirrored columns reads the texels
          // across the pair, transposed blocks read the texture down as
          // they go across, one texel is written into 2 x 2 16-bit pixels,
          // and blocks two rows apart (kind 9) each take their own texels.
          ShuffleKindRow{"TextureShuffleKind5MirroredColumnPairs", columns(16, 16, true),
                         plainClamp, 0, false},
          ShuffleKindRow{"TextureShuffleKind6TransposedBlocks", transposed(8), plainClamp, 0,
                         false},
          ShuffleKindRow{"TextureShuffleKind7TransposedBlocksOfThirtyTwoBitTexels", transposed(8),
                         plainClamp, 0x0000FFFF, true},
          ShuffleKindRow{
              "TextureShuffleKind8OneTexel", {{20, 6, 2, 2, 3, 5, 4, 6}}, plainClamp, 0, false},
          ShuffleKindRow{"TextureShuffleKind9TransposedBlocksRowsApart",
                         {{0, 0, 8, 8, 0, 0, 8, 8},
                          {8, 0, 8, 8, 0, 8, 8, 16},
                          {0, 24, 8, 8, 24, 0, 32, 8},
                          {8, 24, 8, 8, 24, 8, 32, 16},
                          {16, 48, 8, 8, 40, 16, 48, 24},
                          {40, 8, 8, 8, 56, 48, 64, 56}},
                         plainClamp,
                         0,
                         false}}) {
        const ShuffleKindRow row = k;
        rows.push_back({row.name,
                        [row](GifWriter& g) {
                            shuffleKindScene(g, row.sprites, row.clamp, row.fbmsk,
                                             row.thirtyTwoBitSource);
                        },
                        nullptr});
    }
    rows.push_back({"SixteenBitCopyOfAThirtyTwoBitTargetWithTexaOnTheAlphaBits",
                    [](GifWriter& g) { sixteenBitCopyIntoTheFrame(g, true); }, nullptr});
    // From true 16-bit texels, which no target holds: each 16-bit pixel
    // takes its own texel, so that the halves of a 32-bit pixel come from
    // two texels (the columns eight apart).
    rows.push_back({"SixteenBitCopyOfSixteenBitTexelsWithTexaOnTheAlphaBits",
                    [](GifWriter& g) { sixteenBitCopyIntoTheFrame(g, false); }, nullptr});
    // A 32-bit page copied into the frame's through the 16-bit views of
    // both, texel for pixel.
    rows.push_back({"CopyOfAThirtyTwoBitPageThroughSixteenBitViews", sixteenBitViewCopy, nullptr});
    // Texture shuffles of one 8-pixel column over 32-bit targets: 128 16-bit
    // rows past the source's 64, and down the last column of a 256 x 32
    // buffer, each a column of 16-bit pixels down two page rows, which lies
    // across the 32-bit target's rows of blocks and is drawn in local memory.
    rows.push_back({"TextureShuffleTallerThanItsSource",
                    [](GifWriter& g) { shuffleIntoABufferScene(g, 2, 64, 0); }, nullptr});
    rows.push_back({"TextureShuffleDownTheLastColumnOfAWideBuffer",
                    [](GifWriter& g) { shuffleIntoABufferScene(g, 4, 32, 248); }, nullptr});
    // The same a whole page column wide: past the region's 16 texels each
    // 16-bit pixel takes texel 15.
    rows.push_back({"TextureShuffleOfAPageColumnTallerThanItsSource",
                    [](GifWriter& g) { shuffleIntoABufferScene(g, 2, 64, 0, 64); }, nullptr});
    rows.push_back({"TextureShuffleDownTheLastPageColumnOfAWideBuffer",
                    [](GifWriter& g) { shuffleIntoABufferScene(g, 4, 32, 192, 64); }, nullptr});
    // And in 8-pixel sprites side by side, which read the same texels.
    rows.push_back({"TextureShuffleOfAPageColumnInEightPixelSprites",
                    [](GifWriter& g) { shuffleIntoABufferScene(g, 2, 64, 0, 64, 8); }, nullptr});
    // Blue-alpha halves of a target kept rescaled into red-green ones: the
    // green bytes are its alpha bytes as the GS stores them, under a TEXA
    // that clears their top bit and one that sets it.
    rows.push_back({"TextureShuffleOfARescaledTargetsAlphaIntoGreen",
                    [](GifWriter& g) { blueAlphaIntoRedGreenScene(g, 0); }, nullptr});
    rows.push_back({"TextureShuffleOfARescaledTargetsAlphaIntoGreenWithTexaOnTheAlphaBits",
                    [](GifWriter& g) { blueAlphaIntoRedGreenScene(g, kTexaFlipsAlpha); }, nullptr});
    // 16-bit texels of memory or of a 16-bit buffer into the halves of the
    // 32-bit frame's pixels, each 16-bit pixel its own texel: the low bits
    // through FBMSK 0x3FFF in a column, a page wide, past the frame's width
    // (the rows below it, which a draw reading the frame then finds there),
    // and through a mask of other bits (a plain draw); and the column tested
    // against depth and writing it, through either mask.
    for (const auto& [name, shuffle] :
         {std::pair{"TextureShuffleOfSixteenBitTexelsIntoAThirtyTwoBitFrame",
                    SixteenBitTexelsShuffle{0, 8, false, 0x3FFF}},
          std::pair{"TextureShuffleOfAPageOfSixteenBitTexelsIntoAThirtyTwoBitFrame",
                    SixteenBitTexelsShuffle{0, 64, false, 0x3FFF}},
          std::pair{"TextureShufflePastTheFramesWidth",
                    SixteenBitTexelsShuffle{640, 8, false, 0x3FFF}},
          std::pair{"TextureShuffleOfASixteenBitBuffersPixelsIntoAThirtyTwoBitFrame",
                    SixteenBitTexelsShuffle{0, 8, true, 0x3FFF}},
          std::pair{"SixteenBitTexelsThroughAnotherMaskIntoAThirtyTwoBitFrame",
                    SixteenBitTexelsShuffle{0, 8, false, 0x3FF0}},
          std::pair{"TextureShufflePastTheFramesWidthReadByADraw",
                    SixteenBitTexelsShuffle{640, 8, false, 0x3FFF, true}},
          std::pair{"TextureShuffleOfSixteenBitTexelsThatTestsAndWritesDepth",
                    SixteenBitTexelsShuffle{0, 8, false, 0x3FFF, false, true}},
          std::pair{"SixteenBitTexelsThroughAnotherMaskThatTestAndWriteDepth",
                    SixteenBitTexelsShuffle{0, 8, false, 0x3FF0, false, true}}}) {
        const SixteenBitTexelsShuffle s = shuffle;
        rows.push_back({name, [s](GifWriter& g) { sixteenBitTexelsIntoTheFrame(g, s); }, nullptr});
    }
    return rows;
}

// A line's ends in sixteenths of a pixel, as the GS takes them (12.4).
struct Line {
    int x0, y0, x1, y1;
};
void lines(GifWriter& g, const Line (&ls)[12]) {
    frameEnvironment(g, kAlways, kZMasked, 0);
    for (int i = 0; i < 12; ++i) {
        const std::uint32_t c = static_cast<std::uint32_t>(i * 20);
        const std::uint64_t colour = rgba(40 + c, 250 - c, 90 + c / 2, 0x80);
        const Line& l = ls[i];
        const auto at = [](int x, int y) {
            return std::uint64_t(2048 * 16 + x) | std::uint64_t(2048 * 16 + y) << 16;
        };
        primitive(g, 1, {{colour, at(l.x0, l.y0)}, {colour, at(l.x1, l.y1)}});
    }
}

// Twelve flat one-pixel lines across, down and at slopes from whole pixels,
// and twelve slanted ones from points inside pixels, their major axis across
// or down, in every direction, at the native resolution and upscaled 2, 3,
// 4, 6 and 8 times: an upscaled line is as wide as the upscale, so that the
// frame written back holds every pixel of it, at odd and even upscales and
// whichever side of the line the even widths fall.
std::vector<PictureRow> lineRows() {
    constexpr int k = 16;
    static const Line flat[12] = {
        {20 * k, 20 * k, 600 * k, 20 * k},    {20 * k, 60 * k, 400 * k, 60 * k},
        {100 * k, 100 * k, 620 * k, 100 * k}, {30 * k, 420 * k, 610 * k, 420 * k},
        {40 * k, 30 * k, 40 * k, 430 * k},    {120 * k, 80 * k, 120 * k, 300 * k},
        {500 * k, 10 * k, 500 * k, 440 * k},  {610 * k, 150 * k, 610 * k, 400 * k},
        {60 * k, 140 * k, 360 * k, 440 * k},  {200 * k, 140 * k, 600 * k, 333 * k},
        {300 * k, 120 * k, 397 * k, 320 * k}, {620 * k, 130 * k, 330 * k, 420 * k}};
    static const Line slanted[12] = {
        {20 * k, 20 * k, 580 * k, 260 * k},  {610 * k, 40 * k, 50 * k, 280 * k},
        {30 * k, 430 * k, 530 * k, 230 * k}, {620 * k, 420 * k, 170 * k, 220 * k},
        {40 * k, 10 * k, 220 * k, 430 * k},  {400 * k, 20 * k, 240 * k, 420 * k},
        {300 * k, 440 * k, 480 * k, 20 * k}, {630 * k, 430 * k, 450 * k, 10 * k},
        {100 * k, 60 * k, 550 * k, 260 * k}, {600 * k, 300 * k, 150 * k, 100 * k},
        {350 * k, 50 * k, 150 * k, 400 * k}, {60 * k, 400 * k, 280 * k, 20 * k}};
    struct Scene {
        const Line (*lines)[12];
        const char* names[6];
    };
    static const Scene scenes[2] = {
        {&flat,
         {"TwelveFlatLines", "TwelveFlatLinesAtUpscale2", "TwelveFlatLinesAtUpscale3",
          "TwelveFlatLinesAtUpscale4", "TwelveFlatLinesAtUpscale6", "TwelveFlatLinesAtUpscale8"}},
        {&slanted,
         {"TwelveSlantedLines", "TwelveSlantedLinesAtUpscale2", "TwelveSlantedLinesAtUpscale3",
          "TwelveSlantedLinesAtUpscale4", "TwelveSlantedLinesAtUpscale6",
          "TwelveSlantedLinesAtUpscale8"}}};
    constexpr float upscales[6] = {1.0f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f};
    std::vector<PictureRow> rows;
    for (const Scene& scene : scenes) {
        for (int i = 0; i < 6; ++i) {
            const Line(*ls)[12] = scene.lines;
            rows.push_back({scene.names[i], [ls](GifWriter& g) { lines(g, *ls); }, nullptr,
                            DeviceConfig::Default, upscales[i]});
        }
    }
    return rows;
}

class HwPicture : public ::testing::TestWithParam<PictureRow>, protected vxtest::HwPicturePair {
protected:
    void SetUp() override {
        GSConfigOptions options;
        options.upscaleMultiplier = GetParam().upscale;
        useOptions(options);
        useDeviceConfig(GetParam().config);
        open();
    }
    void TearDown() override { close(); }

    // The row's stream sent to both, then both frames.
    void framesOfRow(std::vector<std::uint32_t>& ours, std::vector<std::uint32_t>& theirs) {
        GifWriter g;
        GetParam().stream(g);
        send(g);
        frames(ours, theirs);
    }
};

using vxtest::expectSameFrames;
using vxtest::near;
using vxtest::writeFrames;

TEST_P(HwPicture, TheFrameIsTheCpuGsFrame) {
    const PictureRow& row = GetParam();
    if (row.missing != nullptr) {
        GTEST_SKIP() << "the Vulkan draw does not make " << row.missing << " yet";
    }
    GifWriter g;
    row.stream(g);
    send(g);
    std::vector<std::uint32_t> ours, theirs;
    frames(ours, theirs);
    expectSameFrames(ours, theirs);
}

// A local-to-host read of the frame (BITBLTBUF, TRXPOS, TRXREG, TRXDIR 1)
// finds the drawn pixels in local memory without any other write-back.
TEST_P(HwPicture, AHostReadOfTheFrameFindsTheDrawnPixels) {
    const PictureRow& row = GetParam();
    if (row.missing != nullptr) {
        GTEST_SKIP() << "the Vulkan draw does not make " << row.missing << " yet";
    }
    GifWriter g;
    row.stream(g);
    g.raw(gs_manual::GifWriter()
              .tag(4, gs_manual::packed, {0xE}, true)
              .ad(0x50, gs_manual::bitbltbuf(0, kWidth / 64, 0, 0, 0, 0))
              .ad(0x51, gs_manual::trxpos(0, 0, 0, 0))
              .ad(0x52, gs_manual::trxreg(kWidth, kHeight))
              .ad(0x53, 1)
              .bytes);
    send(g);
    std::vector<std::uint32_t> ours, theirs;
    localFrames(ours, theirs);
    expectSameFrames(ours, theirs);
}

// The lines pixel by pixel, edges included: the pixels the CPU GS drew that
// the written-back frame lacks or has in another colour, and the pixels it
// has where the CPU GS drew none. The two GSs step their lines' ends a little
// differently (a pixel or two a line), which the native picture shows as
// well: an upscaled picture may differ by what the native one does and 1 %
// of the line pixels more. A line one host pixel thin at an upscale loses
// most of its pixels in the frame written back, and one a GS pixel off all
// of them.
class HwPictureLines : public HwPicture {};

struct LineCounts {
    int drawn = 0, lost = 0, extra = 0;
};
LineCounts lineCounts(const std::vector<std::uint32_t>& ours,
                      const std::vector<std::uint32_t>& theirs) {
    LineCounts n;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (theirs[i] != 0) {
            ++n.drawn;
            n.lost += near(ours[i], theirs[i]) ? 0 : 1;
        } else {
            n.extra += ours[i] != 0 ? 1 : 0;
        }
    }
    return n;
}

TEST_P(HwPictureLines, EveryLinePixelIsWrittenBack) {
    std::vector<std::uint32_t> ours, theirs;
    framesOfRow(ours, theirs);
    const LineCounts n = lineCounts(ours, theirs);
    ASSERT_GT(n.drawn, 3000) << "the CPU GS drew too little: the scene is wrong";
    LineCounts native = n;
    if (GetParam().upscale != 1.0f) {
        remakeRenderer(1.0f);
        GifWriter g;
        GetParam().stream(g);
        sendToOrvex(g);
        ours.clear();
        theirs.clear();
        frames(ours, theirs);
        native = lineCounts(ours, theirs);
    }
    EXPECT_LE(n.lost * 100, native.lost * 100 + n.drawn)
        << n.lost << " of " << n.drawn << " line pixels, " << native.lost << " natively";
    EXPECT_LE(n.extra * 100, native.extra * 100 + n.drawn)
        << n.extra << " pixels beside the lines, " << native.extra << " natively";
    // The vertex shader widens a line into the quad of the very pixels the
    // GS lights, last ones included: at most 0.1 % of them differ (the
    // scene's last column and row, which the frame written back leaves out
    // at every scale), and none lie beside.
    if (GetParam().upscale != 1.0f && GetParam().config != DeviceConfig::NoVertexExpansion) {
        EXPECT_LE(n.lost * 1000, n.drawn) << n.lost << " of " << n.drawn << " line pixels";
        EXPECT_EQ(n.extra, 0) << "pixels beside the lines";
    }
    std::printf("  %d of %d line pixels differ, %d beside (natively %d and %d)\n", n.lost, n.drawn,
                n.extra, native.lost, native.extra);
}

std::vector<PictureRow> lineRowsOnEveryConfig() {
    std::vector<PictureRow> rows;
    for (const DeviceConfig config :
         {DeviceConfig::Default, DeviceConfig::NoFramebufferFetch, DeviceConfig::NoTextureBarrier,
          DeviceConfig::NoVertexExpansion}) {
        for (PictureRow row : lineRows()) {
            row.config = config;
            rows.push_back(row);
        }
    }
    return rows;
}
std::string lineRowName(const ::testing::TestParamInfo<PictureRow>& info) {
    const char* configs[4] = {"", "NoFramebufferFetch", "NoTextureBarrier", "NoVertexExpansion"};
    return std::string(info.param.name) + configs[static_cast<int>(info.param.config)];
}
INSTANTIATE_TEST_SUITE_P(Lines, HwPictureLines, ::testing::ValuesIn(lineRowsOnEveryConfig()),
                         lineRowName);

// A mipmapped sprite whose level of detail TEX1 fixes (LCM 1, K 1.0,
// NEAREST_MIPMAP_NEAREST, MXL 2): every pixel is level 1's texel at half the
// sprite's texture coordinate, as the GS's rule gives it. Each level is a
// checker of two colours of its own. The CPU GS samples the base level
// whatever TEX1 says, so the rule is the reference here.
class HwPictureMipmap : public HwPicture {};

std::uint32_t mipTexel(int level, int x, int y) {
    static const std::uint32_t colours[3][2] = {
        {0x80FFFFFFu, 0x802020FFu}, {0x8020FF20u, 0x80004000u}, {0x80FF2020u, 0x8000FFFFu}};
    return colours[level][((x >> 1) ^ (y >> 1)) & 1];
}

TEST_P(HwPictureMipmap, AFixedLevelOfDetailSamplesThatLevel) {
    GifWriter g;
    frameEnvironment(g, kAlways, kZMasked, 0);
    const std::uint32_t base[3] = {8192, 8224, 8256};
    for (int level = 0; level < 3; ++level) {
        const int size = 32 >> level;
        std::vector<std::uint8_t> texels;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const std::uint32_t c = mipTexel(level, x, y);
                texels.insert(texels.end(),
                              {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                               static_cast<std::uint8_t>(c >> 16),
                               static_cast<std::uint8_t>(c >> 24)});
            }
        }
        g.raw(gs_manual::uploadPacket(base[level], 1, 0, 0, 0, size, size, texels));
    }
    g.tag(6, gs_manual::packed, {0xE})
        .ad(kTEXFLUSH, 0)
        .ad(0x34, base[1] | 1ull << 14 | std::uint64_t(base[2]) << 20 | 1ull << 34) // MIPTBP1
        .ad(kTEX0, gs_manual::tex0(base[0], 1, 0, 5, 5, 0, 0, 0, 0, 0, 1, 1))
        .ad(kTEX1, 1 | 2 << 2 | 2 << 6 | 16ull << 32)
        .ad(kCLAMP, 1 | 1 << 2)
        .ad(kPRIM, 6 | 1 << 4 | 1 << 8);
    g.tag(4, gs_manual::packed, {0xE})
        .ad(kUV, 0)
        .ad(kXYZ2, pixel(16, 16))
        .ad(kUV, 32 * 16 | std::uint64_t(32 * 16) << 16)
        .ad(kXYZ2, pixel(80, 80));
    send(g);
    std::vector<std::uint32_t> ours, theirs;
    frames(ours, theirs);
    int wrong = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Texel edges, which an upscaled frame written back may blend.
            if ((x & 3) == 0 || (x & 3) == 3 || (y & 3) == 0 || (y & 3) == 3) {
                continue;
            }
            const std::uint32_t want = mipTexel(1, x >> 2, y >> 2);
            const std::uint32_t got = ours[static_cast<std::size_t>(16 + y) * kWidth + 16 + x];
            if (!near(got | 0xFF000000u, want | 0xFF000000u) && wrong++ < 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << got << " for "
                              << want;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

std::vector<PictureRow> mipmapRows() {
    std::vector<PictureRow> rows;
    for (const float upscale : {1.0f, 3.0f}) {
        rows.push_back({upscale == 1.0f ? "Native" : "Upscaled3x", [](GifWriter&) {}, nullptr,
                        DeviceConfig::Default, upscale});
    }
    return rows;
}

std::string rowName(const ::testing::TestParamInfo<PictureRow>& info);
INSTANTIATE_TEST_SUITE_P(Mipmap, HwPictureMipmap, ::testing::ValuesIn(mipmapRows()), rowName);

// The palette's buffer at block 0x3C00, `fbw` pages wide in `psm`, as the
// frame of untested, depth-masked draws.
void paletteFrame(GifWriter& g, std::uint32_t fbw, std::uint32_t psm) {
    g.tag(6, gs_manual::packed, {0xE})
        .ad(kPRMODECONT, 1)
        .ad(kXYOFFSET, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
        .ad(kSCISSOR, gs_manual::scissor(0, 64 * fbw - 1, 0, 63))
        .ad(kFRAME, gs_manual::frame(0x3C00 / 32, fbw, psm))
        .ad(kZBUF, kZMasked)
        .ad(kTEST, kAlways);
}

// The 64 x 64 indexed texture at block 0x3800, `tbw` pages wide.
void uploadIndexedTexture(GifWriter& g, std::uint32_t tbw, std::uint32_t psm) {
    std::vector<std::uint8_t> texels(psm == 0x13 ? 64 * 64 : 64 * 64 / 2);
    for (std::size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<std::uint8_t>((i * 7 + i / 64) & 0xFF);
    }
    g.raw(gs_manual::uploadPacket(0x3800, tbw, psm, 0, 0, 64, 64, texels));
}

// The indexed texture one texel a pixel at (x0, 60), through the TEX0 set.
void indexedSprite(GifWriter& g, int x0) {
    g.tag(5, gs_manual::packed, {0xE})
        .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
        .ad(kUV, 0)
        .ad(kXYZ2, pixel(x0, 60))
        .ad(kUV, (64 * 16) | std::uint64_t(64 * 16) << 16)
        .ad(kXYZ2, pixel(x0 + 64, 124));
}

// Every pixel from (x0, y0) to (x1, y1), but for the columns from skip0 to
// skip1, is near the CPU GS's; the first five that are not are named.
void expectNearOver(const std::vector<std::uint32_t>& ours,
                    const std::vector<std::uint32_t>& theirs, int x0, int y0, int x1, int y1,
                    int skip0 = 0, int skip1 = 0) {
    int wrong = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * kWidth + x;
            if (x >= skip0 && x < skip1) {
                continue;
            }
            if (!near(ours[i], theirs[i]) && wrong++ < 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << ours[i] << " for "
                              << theirs[i];
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

// A palette the game draws: the CLUT's entries drawn pixel by pixel into the
// buffer at block 0x3C00 in the CLUT's format (`cpsm`), then an indexed
// texture from local memory (64 x 64, PSMT8 0x13 or PSMT4 0x14) drawn one
// texel a pixel at (100, 60) through a CSM1 CLUT at that base, DECAL with its
// alpha. The palette is in the target only: the hardware renderer writes a
// target back when it is read, and a CLUT load does not read it back. With
// `redrawn`, the palette is drawn again in other colours after the first
// textured sprite and the texture drawn again at (200, 60) with a new load.
// With `indicesDrawn` (PSMT8 only), the texture's bytes are drawn too: four
// flat sprites into a 64 x 32 PSMCT32 buffer at the texture's base, which the
// PSMT8 texture (TBW 2) reads as a 128 x 64 page of indices.
// With `overdrawn`, the textured sprite is drawn into the palette's own
// pixels after the first load, and the texture drawn again at (200, 60).
void paletteDrawnIntoATarget(GifWriter& g, std::uint32_t texturePsm, std::uint32_t cpsm,
                             bool redrawn, bool indicesDrawn = false, bool overdrawn = false) {
    const bool t8 = texturePsm == 0x13;
    const bool c16 = cpsm != 0;
    auto drawPalette = [&](std::uint32_t seed) {
        paletteFrame(g, 1, cpsm);
        const int w = t8 ? 16 : 8;
        const int h = t8 ? 16 : 2;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::uint32_t k = static_cast<std::uint32_t>(x + 16 * y) * 7 + seed;
                std::uint32_t r = (k * 37 + 11) & 0xFF;
                std::uint32_t gr = (k * 91 + 5) & 0xFF;
                std::uint32_t b = (k * 13 + 200) & 0xFF;
                std::uint32_t a = (k * 29 + 3) & 0xFF;
                if (c16) {
                    // What 16 bits hold; every fifth entry black, for AEM.
                    r &= 0xF8;
                    gr &= 0xF8;
                    b &= 0xF8;
                    a = (k & 1) != 0 ? 0x80 : 0;
                    if (k % 5 == 0) {
                        r = gr = b = 0;
                    }
                }
                const std::uint64_t c = rgba(r, gr, b, a);
                primitive(g, 6, {{c, pixel(x, y)}, {c, pixel(x + 1, y + 1)}});
            }
        }
    };
    drawPalette(0);
    const std::uint32_t tbw = t8 && !indicesDrawn ? 1 : 2;
    if (indicesDrawn) {
        set(g, kFRAME, gs_manual::frame(0x3800 / 32, 1, 0));
        const std::uint64_t bytes[4] = {rgba(3, 77, 140, 201), rgba(250, 19, 66, 128),
                                        rgba(9, 180, 33, 2), rgba(120, 255, 0, 90)};
        for (int q = 0; q < 4; ++q) {
            const int x = (q & 1) * 32;
            const int y = (q >> 1) * 16;
            primitive(g, 6, {{bytes[q], pixel(x, y)}, {bytes[q], pixel(x + 32, y + 16)}});
        }
    } else {
        uploadIndexedTexture(g, tbw, texturePsm);
    }
    auto drawTexture = [&](int x0) {
        frameEnvironment(g, kAlways, kZMasked, 0);
        // TA0 for a clear alpha bit, TA1 for a set one, 0 for black (AEM).
        set(g, kTEXA, 0x30 | 1ull << 15 | 0xB0ull << 32);
        g.tag(4, gs_manual::packed, {0xE})
            .ad(kTEXFLUSH, 0)
            .ad(kTEX0, gs_manual::tex0(0x3800, tbw, texturePsm, 6, 6, 0x3C00, cpsm, 0, 0, 1, 1, 1))
            .ad(kCLAMP, 1 | 1u << 2)
            .ad(kTEX1, 0);
        indexedSprite(g, x0);
    };
    drawTexture(100);
    if (redrawn) {
        drawPalette(3);
        drawTexture(200);
    }
    if (overdrawn) {
        // The indexed texture itself drawn over the palette's pixels, a
        // texel a pixel without a load (CLD 0): a draw that reads a palette
        // while it paints one, which the GS state's check of drawn-over
        // palettes passes over.
        g.tag(3, gs_manual::packed, {0xE})
            .ad(kSCISSOR, gs_manual::scissor(0, 63, 0, 63))
            .ad(kFRAME, gs_manual::frame(0x3C00 / 32, 1, cpsm))
            .ad(kTEX0, gs_manual::tex0(0x3800, tbw, texturePsm, 6, 6, 0x3C00, cpsm, 0, 0, 0, 1, 1));
        const int w = t8 ? 16 : 8;
        const int h = t8 ? 16 : 2;
        g.tag(5, gs_manual::packed, {0xE})
            .ad(kPRIM, 6 | 1u << 4 | 1u << 8)
            .ad(kUV, 5 * 16 | std::uint64_t(3 * 16) << 16)
            .ad(kXYZ2, pixel(0, 0))
            .ad(kUV, (5 + w) * 16 | std::uint64_t((3 + h) * 16) << 16)
            .ad(kXYZ2, pixel(w, h));
        // An untextured sprite elsewhere draws it; then the same registers
        // with CLD 1: the GS loads the palette again.
        frameEnvironment(g, kAlways, kZMasked, 0);
        sprite(g, rgba(90, 90, 200, 128), 150, 150, 170, 170);
        drawTexture(200);
    }
}

std::vector<PictureRow> paletteRows() {
    std::vector<PictureRow> rows;
    struct Kind {
        const char* name;
        std::uint32_t psm;
        std::uint32_t cpsm;
        bool redrawn;
        float upscale;
        bool indicesDrawn = false;
        bool overdrawn = false;
    };
    for (const Kind& k :
         {Kind{"Psmt8Clut32", 0x13, 0, false, 1.0f}, Kind{"Psmt4Clut32", 0x14, 0, false, 1.0f},
          Kind{"Psmt8Clut16", 0x13, 2, false, 1.0f}, Kind{"Psmt4Clut16", 0x14, 2, false, 1.0f},
          Kind{"Psmt8Clut32Upscaled", 0x13, 0, false, 2.0f},
          Kind{"Psmt8Clut32Redrawn", 0x13, 0, true, 1.0f},
          Kind{"Psmt4Clut16Redrawn", 0x14, 2, true, 1.0f},
          Kind{"Psmt8FromATargetClut32", 0x13, 0, false, 1.0f, true},
          Kind{"Psmt8FromATargetClut16", 0x13, 2, false, 1.0f, true},
          Kind{"Psmt8Clut32RedrawnByAPalettedDraw", 0x13, 0, false, 1.0f, false, true},
          Kind{"Psmt4Clut16RedrawnByAPalettedDraw", 0x14, 2, false, 1.0f, false, true}}) {
        rows.push_back({k.name,
                        [k](GifWriter& g) {
                            paletteDrawnIntoATarget(g, k.psm, k.cpsm, k.redrawn, k.indicesDrawn,
                                                    k.overdrawn);
                        },
                        nullptr, DeviceConfig::Default, k.upscale});
    }
    return rows;
}

// The palette is taken from the target on the GPU, once a load, and every
// pixel of the textured sprites is the CPU GS's.
class HwPicturePalette : public HwPicture {};

TEST_P(HwPicturePalette, ThePaletteDrawnIntoATargetColoursTheTexture) {
    std::vector<std::uint32_t> ours, theirs;
    framesOfRow(ours, theirs);
    const bool redrawn = std::strstr(GetParam().name, "Redrawn") != nullptr;
    EXPECT_EQ(r->GpuClutLoads(), redrawn ? 2u : 1u);
    // Both textured sprites, not the gap between them.
    expectNearOver(ours, theirs, 100, 60, redrawn ? 264 : 164, 124, 164, 200);
    expectSameFrames(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Palettes, HwPicturePalette, ::testing::ValuesIn(paletteRows()), rowName);

// Palettes drawn into a target and loaded otherwise than from its first
// pixels: with CSM2, from a row (COU x 16 on line COV) of a CBW-wide buffer;
// with CSM1 at a CSA past 0, a 256-entry 32-bit load takes the groups from
// CSA on and the texture's last indices repeat the last group; from a
// PSMCT24 target, whose draw leaves the words' top bytes as they were, so
// the entries' alpha is what an upload stored there before. The indexed
// texture (64 x 64 at 0x3800) is uploaded first; nothing between the palette
// and the paletted draw writes the palette's pixels into local memory. With
// `uploaded`, the palette is uploaded instead, and local memory serves it.
struct PaletteLoad {
    const char* name;
    std::uint32_t psm;  // the texture's, PSMT8 0x13 or PSMT4 0x14
    std::uint32_t cpsm; // the CLUT's
    std::uint32_t csm;
    std::uint32_t csa;
    std::uint32_t framePsm; // the format the palette is drawn in
    bool uploaded = false;
};

constexpr std::uint32_t kPaletteCbw = 5;
constexpr std::uint32_t kPaletteCou = 2;
constexpr std::uint32_t kPaletteCov = 5;

void paletteOfALoadKind(GifWriter& g, const PaletteLoad& k) {
    const bool t8 = k.psm == 0x13;
    const bool c16 = k.cpsm != 0;
    uploadIndexedTexture(g, 1, k.psm);
    const bool csm2 = k.csm != 0;
    const std::uint32_t fbw = csm2 ? kPaletteCbw : 1;
    if (k.framePsm == 1) {
        // The top bytes the 24-bit draw keeps.
        const std::uint32_t w = csm2 ? 64 * fbw : 16;
        std::vector<std::uint8_t> words(w * 16 * 4);
        for (std::size_t i = 0; i < words.size(); ++i) {
            words[i] = static_cast<std::uint8_t>((i & 3) == 3 ? i * 5 + 17 : 0x55);
        }
        g.raw(gs_manual::uploadPacket(0x3C00, fbw, 0, 0, 0, w, 16, words));
    }
    paletteFrame(g, fbw, k.framePsm);
    const int entries = t8 ? 256 : 16;
    std::vector<std::uint8_t> words(64 * fbw * 4);
    for (int e = 0; e < entries; ++e) {
        const std::uint32_t n = static_cast<std::uint32_t>(e) * 7;
        std::uint32_t r = (n * 37 + 11) & 0xFF;
        std::uint32_t gr = (n * 91 + 5) & 0xFF;
        std::uint32_t b = (n * 13 + 200) & 0xFF;
        std::uint32_t a = (n * 29 + 3) & 0xFF;
        if (c16) {
            r &= 0xF8;
            gr &= 0xF8;
            b &= 0xF8;
            a = (n & 1) != 0 ? 0x80 : 0;
        }
        // CSM1 entries sit in the first 16 x 16 (8 x 2) pixels in any
        // order the load reads them: pixel e of those rows is drawn.
        const int w = t8 ? 16 : 8;
        const int x = csm2 ? static_cast<int>(kPaletteCou) * 16 + e : e % w;
        const int y = csm2 ? static_cast<int>(kPaletteCov) : e / w;
        const std::uint64_t c = rgba(r, gr, b, a);
        if (k.uploaded) {
            const std::uint8_t bytes[4] = {
                static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(gr),
                static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(a)};
            std::memcpy(&words[static_cast<std::size_t>(x) * 4], bytes, 4);
        } else {
            primitive(g, 6, {{c, pixel(x, y)}, {c, pixel(x + 1, y + 1)}});
        }
    }
    if (k.uploaded) {
        g.raw(gs_manual::uploadPacket(0x3C00, fbw, 0, 0, kPaletteCov, 64 * fbw, 1, words));
    }
    frameEnvironment(g, kAlways, kZMasked, 0);
    set(g, kTEXA, 0x30 | 1ull << 15 | 0xB0ull << 32);
    g.tag(4, gs_manual::packed, {0xE})
        .ad(0x1C, gs_manual::texclut(kPaletteCbw, kPaletteCou, kPaletteCov))
        .ad(kTEX0, gs_manual::tex0(0x3800, 1, k.psm, 6, 6, 0x3C00, k.cpsm, k.csm, k.csa, 1, 1, 1))
        .ad(kCLAMP, 1 | 1u << 2)
        .ad(kTEX1, 0);
    indexedSprite(g, 100);
}

std::vector<PictureRow> paletteLoadRows() {
    static const PaletteLoad kinds[] = {
        {"Csm2Psmt8Clut32", 0x13, 0, 1, 0, 0},
        {"Csm2Psmt8Clut32AtCsa4", 0x13, 0, 1, 4, 0},
        {"Csm2Psmt4Clut32AtCsa9", 0x14, 0, 1, 9, 0},
        {"Csm2Psmt8Clut16AtCsa21", 0x13, 2, 1, 21, 2},
        {"Csm2Psmt4Clut16AtCsa3", 0x14, 2, 1, 3, 2},
        {"Psmt8Clut32AtCsa5", 0x13, 0, 0, 5, 0},
        {"Psmt8Clut32From24BitTarget", 0x13, 0, 0, 0, 1},
        {"Psmt4Clut32From24BitTarget", 0x14, 0, 0, 0, 1},
        {"Csm2Psmt8Clut32From24BitTarget", 0x13, 0, 1, 0, 1},
        {"Csm2Psmt8Clut32AtCsa4FromLocalMemory", 0x13, 0, 1, 4, 0, true},
    };
    const char* configs[3] = {"", "NoFramebufferFetch", "NoTextureBarrier"};
    static std::deque<std::string> names;
    std::vector<PictureRow> rows;
    for (const DeviceConfig config : {DeviceConfig::Default, DeviceConfig::NoFramebufferFetch,
                                      DeviceConfig::NoTextureBarrier}) {
        for (const float upscale : {1.0f, 3.0f}) {
            for (const PaletteLoad& k : kinds) {
                names.push_back(std::string(k.name) + (upscale == 1.0f ? "" : "Upscaled3x") +
                                configs[static_cast<int>(config)]);
                rows.push_back({names.back().c_str(),
                                [&k](GifWriter& g) { paletteOfALoadKind(g, k); }, nullptr, config,
                                upscale});
            }
        }
    }
    return rows;
}

// A drawn palette is taken from the target on the GPU once, and every pixel
// of the textured sprite is the CPU GS's.
class HwPicturePaletteLoad : public HwPicture {};

TEST_P(HwPicturePaletteLoad, TheLoadedPaletteColoursTheTexture) {
    std::vector<std::uint32_t> ours, theirs;
    framesOfRow(ours, theirs);
    const bool uploaded = std::strstr(GetParam().name, "FromLocalMemory") != nullptr;
    EXPECT_EQ(r->GpuClutLoads(), uploaded ? 0u : 1u);
    expectNearOver(ours, theirs, 100, 60, 164, 124);
    expectSameFrames(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(PaletteLoads, HwPicturePaletteLoad, ::testing::ValuesIn(paletteLoadRows()),
                         rowName);

std::string rowName(const ::testing::TestParamInfo<PictureRow>& info) {
    return std::string(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Scenes, HwPicture, ::testing::ValuesIn(pictureRows()), rowName);
INSTANTIATE_TEST_SUITE_P(TexturedScenes, HwPicture, ::testing::ValuesIn(texturedRows()), rowName);
INSTANTIATE_TEST_SUITE_P(LineScenes, HwPicture, ::testing::ValuesIn(lineRows()), rowName);

// Every scene again on the device without framebuffer fetch and without
// texture barriers: the renderer and the device take other paths there
// (stencil or primitive-id DATE, barriers and input attachments, colour
// copies), which must give the same frame.
std::vector<PictureRow> rowsOnConfig(DeviceConfig config) {
    std::vector<PictureRow> rows = pictureRows();
    for (const PictureRow& row : texturedRows()) {
        rows.push_back(row);
    }
    for (const PictureRow& row : lineRows()) {
        rows.push_back(row);
    }
    for (PictureRow& row : rows) {
        row.config = config;
    }
    return rows;
}
INSTANTIATE_TEST_SUITE_P(NoFramebufferFetch, HwPicture,
                         ::testing::ValuesIn(rowsOnConfig(DeviceConfig::NoFramebufferFetch)),
                         rowName);
INSTANTIATE_TEST_SUITE_P(NoTextureBarrier, HwPicture,
                         ::testing::ValuesIn(rowsOnConfig(DeviceConfig::NoTextureBarrier)),
                         rowName);

} // namespace

namespace {

// A host read of a buffer whose width is not its target's, on the device:
// two flat sprites drawn into a colour or depth buffer at block 0, the read
// (BITBLTBUF, TRXPOS, TRXREG, TRXDIR 1) finds each word it covers as the CPU
// GS has it. The colours have no bits below the 16-bit formats' five.
struct WideReadScene {
    const char* name;
    bool depth;
    std::uint32_t psm; // the buffer's format, and the read's
    std::uint32_t fbw;
    int lines;
    std::uint32_t sbw;
    int x0, y0, x1, y1; // the read's rectangle in its own layout
};

const WideReadScene kWideReadScenes[] = {
    {"TenPagesWideOverAOnePageFrame", false, gs_manual::PSMCT32, 1, 32, 10, 0, 0, 640, 448},
    {"OnePageWideBelowTheFirstRowOfATwoPageFrame", false, gs_manual::PSMCT32, 2, 32, 1, 0, 32, 64,
     64},
    {"ThreePagesWidePastTheRowEndOfAFourPageFrame", false, gs_manual::PSMCT32, 4, 64, 3, 0, 32, 192,
     64},
    {"SixteenBitTenPagesWideOverAOnePageFrame", false, gs_manual::PSMCT16, 1, 64, 10, 0, 0, 640,
     448},
    {"SixteenBitOnePageWideBelowTheFirstRowOfATwoPageFrame", false, gs_manual::PSMCT16, 2, 64, 1, 0,
     64, 64, 128},
    {"DepthTenPagesWideOverAOnePageBuffer", true, gs_manual::PSMZ32, 1, 32, 10, 0, 0, 640, 448},
    {"DepthOnePageWideBelowTheFirstRowOfATwoPageBuffer", true, gs_manual::PSMZ32, 2, 32, 1, 0, 32,
     64, 64},
    {"SixteenBitDepthOnePageWideBelowTheFirstRowOfATwoPageBuffer", true, gs_manual::PSMZ16, 2, 64,
     1, 0, 64, 64, 128},
};

void drawAndRead(GifWriter& g, const WideReadScene& s) {
    const int w = 64 * static_cast<int>(s.fbw);
    g.tag(7, gs_manual::packed, {0xE})
        .ad(kPRMODECONT, 1)
        .ad(kXYOFFSET, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
        .ad(kSCISSOR, gs_manual::scissor(0, w - 1, 0, s.lines - 1))
        .ad(kFRAME, s.depth ? gs_manual::frame(0x100, s.fbw, 0, 0xFFFFFFFFu)
                            : gs_manual::frame(0, s.fbw, s.psm))
        .ad(kZBUF, s.depth ? std::uint64_t(s.psm & 0xF) << 24 : kZMasked)
        .ad(kTEST, kAlways)
        .ad(kALPHA, 0);
    auto at = [](std::uint64_t xy, std::uint32_t z) { return xy | std::uint64_t(z) << 32; };
    const std::uint64_t under = rgba(0x18, 0x58, 0xA0, 0x50);
    const std::uint64_t over = rgba(0xD8, 0x28, 0x28, 0x80);
    primitive(g, 6, {{under, at(pixel(0, 0), 0x1230)}, {under, at(pixel(w, s.lines), 0x1230)}});
    primitive(g, 6,
              {{over, at(pixel(8, 2), 0x9AB8)}, {over, at(pixel(w - 8, s.lines - 2), 0x9AB8)}});
    g.tag(4, gs_manual::packed, {0xE}, true)
        .ad(kBITBLTBUF, gs_manual::bitbltbuf(0, s.sbw, s.psm, 0, 0, 0))
        .ad(kTRXPOS, gs_manual::trxpos(s.x0, s.y0, 0, 0))
        .ad(kTRXREG, gs_manual::trxreg(s.x1 - s.x0, s.y1 - s.y0))
        .ad(kTRXDIR, 1);
}

class HwPictureWideRead : public HwPicture {};

TEST_P(HwPictureWideRead, TheReadFindsTheDrawnWordsWhereTheCpuGsHasThem) {
    const WideReadScene* scene = kWideReadScenes;
    while (std::strcmp(scene->name, GetParam().name) != 0) {
        ++scene;
    }
    const WideReadScene& s = *scene;
    GifWriter g;
    GetParam().stream(g);
    send(g);
    // The read's units (words or halfwords) in its own layout.
    const GSAddressTable layout = GSPsmTable[s.psm].Bind(0, s.sbw, s.psm);
    const std::size_t size = GSPsmTable[s.psm].bitsPerPixel / 8;
    int drawn = 0, wrong = 0;
    for (int y = s.y0; y < s.y1; ++y) {
        for (int x = s.x0; x < s.x1; ++x) {
            const std::size_t a = size * layout.PixelAddress(x, y);
            std::uint32_t ours = 0, theirs = 0;
            std::memcpy(&ours, r->LocalMemory().data() + a, size);
            std::memcpy(&theirs, vram.data() + a, size);
            drawn += theirs != 0 ? 1 : 0;
            wrong += ours != theirs ? 1 : 0;
        }
    }
    ASSERT_GT(drawn, 0) << "the read must cover drawn words";
    EXPECT_EQ(wrong, 0) << "of " << drawn << " drawn";
}

std::vector<PictureRow> wideReadRows() {
    std::vector<PictureRow> rows;
    for (const WideReadScene& s : kWideReadScenes) {
        rows.push_back({s.name, [&s](GifWriter& g) { drawAndRead(g, s); }, nullptr});
    }
    return rows;
}
INSTANTIATE_TEST_SUITE_P(Reads, HwPictureWideRead, ::testing::ValuesIn(wideReadRows()), rowName);

} // namespace

namespace {

// A destination-alpha test with DATM 1 over a frame target and a depth
// target of 640 x 448, drawn down to row 512: the GS draws the rows past
// both targets where memory's alpha passes the test. `uploaded` first puts pixels into rows 448-511
// by a host transfer, every other 16 columns with the alpha bit set; without
// it those rows hold 0 and fail the test.
void destinationAlphaPastBothTargets(GifWriter& g, bool uploaded, std::uint32_t colour) {
    if (uploaded) {
        std::vector<std::uint8_t> image(640 * 64 * 4);
        for (std::size_t i = 0; i < image.size() / 4; ++i) {
            const bool set = (i % 640) / 16 % 2 == 0;
            const std::uint32_t word = set ? 0x80105090u : 0x00903010u;
            std::memcpy(&image[4 * i], &word, 4);
        }
        g.raw(gs_manual::uploadPacket(0, 10, 0, 0, 448, 640, 64, image));
    }
    auto position = [](int x, int y, std::uint32_t z) {
        return std::uint64_t((2048 + x) * 16) | std::uint64_t((2048 + y) * 16) << 16 |
               std::uint64_t(z) << 32;
    };
    const std::uint64_t first = 0x3F80000080402010ull;
    const std::uint64_t second = 0x3F80000000000000ull | colour;
    g.tag(7, gs_manual::packed, {0xE})
        .ad(kPRMODECONT, 1)
        .ad(kXYOFFSET, 2048 * 16 | std::uint64_t(2048 * 16) << 32)
        .ad(kSCISSOR, gs_manual::scissor(0, 639, 0, 447))
        .ad(kFRAME, gs_manual::frame(0, 10, 0))
        .ad(kZBUF, 0x1C0)
        .ad(kTEST, 1ull << 16 | 2ull << 17)
        .ad(kALPHA, blend(0, 1, 0, 1));
    primitive(g, 6 | kABE, {{first, position(0, 0, 5)}, {first, position(640, 448, 9)}});
    g.tag(2, gs_manual::packed, {0xE})
        .ad(kSCISSOR, gs_manual::scissor(0, 639, 0, 511))
        .ad(kTEST, 1ull << 14 | 1ull << 15 | 1ull << 16 | 1ull << 17);
    primitive(g, 6 | kABE, {{second, position(0, 400, 0)}, {second, position(640, 512, 0)}});
}

struct TallScene {
    const char* name;
    bool uploaded;
    std::uint32_t colour; // the second draw's
    int drawnPast;        // pixels the GS draws past both targets
};

const TallScene kTallScenes[] = {
    // The stream of the draw test whose targets grow together: both draws
    // in one colour, memory past the targets 0, so the GS draws nothing
    // there.
    {"DestinationAlphaPastBothTargets", false, 0x80402010u, 0},
    {"DestinationAlphaPastBothTargetsOverUploadedRows", true, 0x8030C0E0u, 640 * 64 / 2},
};

class HwPictureTall : public HwPicture {};

// Rows 448-511 only: above them the depth buffer at page 0x1C0 wraps past
// the end of memory into the frame's pages on the GS.
TEST_P(HwPictureTall, TheRowsPastBothTargetsAreTheCpuGsRows) {
    const TallScene* scene = kTallScenes;
    while (std::strcmp(scene->name, GetParam().name) != 0) {
        ++scene;
    }
    GifWriter g;
    GetParam().stream(g);
    send(g);
    r->Flush(GSFlushDownload);
    g_texture_cache->DownloadAllTargets();
    const GSAddressTable t = GSPsmTable[0].Bind(0, 10, 0);
    const auto* mine = reinterpret_cast<const std::uint32_t*>(r->LocalMemory().data());
    const auto* other = reinterpret_cast<const std::uint32_t*>(vram.data());
    int wrong = 0;
    int drawn = 0;
    for (int y = 448; y < 512; ++y) {
        for (int x = 0; x < 640; ++x) {
            const std::uint32_t a = t.PixelAddress(x, y);
            drawn += other[a] == scene->colour ? 1 : 0;
            if (mine[a] != other[a] && wrong++ < 4) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << mine[a] << " for "
                              << other[a];
            }
        }
    }
    EXPECT_EQ(drawn, scene->drawnPast);
    EXPECT_EQ(wrong, 0);
}

// On each device configuration: the destination-alpha test takes another
// path on each.
std::vector<PictureRow> tallRows(DeviceConfig config) {
    std::vector<PictureRow> rows;
    for (const TallScene& s : kTallScenes) {
        rows.push_back(
            {s.name,
             [&s](GifWriter& g) { destinationAlphaPastBothTargets(g, s.uploaded, s.colour); },
             nullptr, config});
    }
    return rows;
}
INSTANTIATE_TEST_SUITE_P(Tall, HwPictureTall, ::testing::ValuesIn(tallRows(DeviceConfig::Default)),
                         rowName);
INSTANTIATE_TEST_SUITE_P(TallNoFramebufferFetch, HwPictureTall,
                         ::testing::ValuesIn(tallRows(DeviceConfig::NoFramebufferFetch)), rowName);
INSTANTIATE_TEST_SUITE_P(TallNoTextureBarrier, HwPictureTall,
                         ::testing::ValuesIn(tallRows(DeviceConfig::NoTextureBarrier)), rowName);

} // namespace

namespace {

// The font routines' draw of a line of text against a model of the GS's
// rules for it (the same model the software renderer's test holds it to);
// the device's bilinear weights are finer than the model's rounding, so a
// channel may be 3 off.
class HwFontText : public HwPicture {};

TEST_P(HwFontText, TheTextFollowsTheModelOfTheRules) {
    GifWriter g;
    g.raw(font_text::stream());
    send(g);
    r->Flush(GSFlushDownload);
    g_texture_cache->DownloadAllTargets();
    const GSAddressTable t = GSPsmTable[0].Bind(0, font_text::kFrameWidth / 64, 0);
    const auto* mine = reinterpret_cast<const std::uint32_t*>(r->LocalMemory().data());
    int worst = 0, lit = 0, reported = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 128; ++x) {
            const std::uint32_t want = font_text::modelPixel(x, y);
            const std::uint32_t got = mine[t.PixelAddress(x, y)];
            lit += (got & 0xFF) > 16;
            int d = 0;
            for (int c = 0; c < 4; ++c) {
                d = std::max(d, std::abs(static_cast<int>((got >> (8 * c)) & 0xFF) -
                                         static_cast<int>((want >> (8 * c)) & 0xFF)));
            }
            worst = std::max(worst, d);
            if (d > 3 && reported++ < 5) {
                ADD_FAILURE() << "(" << x << "," << y << "): " << std::hex << got << " for "
                              << want;
            }
        }
    }
    std::printf("font text: %d lit pixels, largest channel difference %d\n", lit, worst);
    EXPECT_GT(lit, 50);
    EXPECT_LE(worst, 3);
}

std::vector<PictureRow> fontTextRows() {
    return {{"FontText", [](GifWriter&) {}, nullptr}};
}

INSTANTIATE_TEST_SUITE_P(Text, HwFontText, ::testing::ValuesIn(fontTextRows()), rowName);

} // namespace

namespace {

// The shuffle of a rescaled target's blue-alpha halves against the GS's rule
// for a 16-bit texel written to a 16-bit frame: it keeps the texel's fifteen
// colour bits, and bit 15 is the top bit of the alpha TEXA gives it (TA1 for
// a set bit 15, else TA0). The two pages' 16-bit views lay their blocks
// alike, so each 32-bit pixel's red and green bytes take the blue and alpha
// bytes of the source's pixel at its place, in the CPU GS and on the device.
class HwShuffleModel : public ::testing::Test, protected vxtest::HwPicturePair {};

TEST_F(HwShuffleModel, GreenTakesTheSourcesAlphaWithTheTopBitTexaGivesIt) {
    for (const std::uint64_t texa : {std::uint64_t(0), kTexaFlipsAlpha}) {
        SCOPED_TRACE(texa);
        useOptions({});
        useDeviceConfig(DeviceConfig::Default);
        open();
        const GSAddressTable frame = GSPsmTable[0].Bind(0, kWidth / 64, 0);
        const GSAddressTable page = GSPsmTable[0].Bind(0x100 * 32, 1, 0);
        GifWriter g;
        blueAlphaIntoRedGreenScene(g, texa);
        send(g);
        std::vector<std::uint32_t> ours, theirs;
        frames(ours, theirs);
        const std::uint32_t ta0 = texa & 0xFF, ta1 = (texa >> 32) & 0xFF;
        for (const auto* memory : {reinterpret_cast<const std::uint32_t*>(r->LocalMemory().data()),
                                   reinterpret_cast<const std::uint32_t*>(vram.data())}) {
            int wrong = 0;
            for (int y = 0; y < 32; ++y) {
                for (int x = 0; x < 64; ++x) {
                    const std::uint32_t texel = memory[page.PixelAddress(x, y)] >> 16;
                    const std::uint32_t top = ((texel & 0x8000) != 0 ? ta1 : ta0) & 0x80;
                    const std::uint32_t want = (texel & 0x7FFF) | top << 8;
                    const std::uint32_t got = memory[frame.PixelAddress(x, y)] & 0xFFFF;
                    if (got != want && wrong++ < 5) {
                        ADD_FAILURE()
                            << "(" << x << "," << y << "): " << std::hex << got << " for " << want;
                    }
                }
            }
            EXPECT_EQ(wrong, 0) << (memory == reinterpret_cast<const std::uint32_t*>(vram.data())
                                        ? "the CPU GS"
                                        : "the device");
        }
        close();
    }
}

} // namespace

namespace {

// A depth ramp across the frame in two triangles, PSMZ24, the depth test
// ALWAYS: the GS takes a pixel's depth at its integer position and drops the
// fraction. The ramp rises by whole units a column (0 to 0xFFFF00 over 640
// columns), so every pixel's depth is a whole number. The device's depth is
// as precise as its float arithmetic: the positions' transform to clip space
// rounds to about a ten-thousandth of a pixel, four units at this slope of
// 26,214 units a pixel, and the interpolated depth, a 32-bit float fraction
// of 2^32, holds a 24-bit depth to a unit. Each word read back lies within
// four units of the CPU GS's, at the native size and upscaled (read back
// from the host pixel at each pixel's integer position), on every device
// setup; half a pixel off is 13,107 units.
class HwPictureDepth : public HwPicture {};

constexpr std::uint32_t kDepthRampZbp = 0x100;
constexpr std::uint32_t kDepthRampStep = 26214;

void depthRamp(GifWriter& g) {
    frameEnvironment(g, kAlways, kDepthRampZbp | std::uint64_t(gs_manual::PSMZ24 & 0xF) << 24, 0);
    const std::uint64_t c = rgba(90, 120, 200, 128);
    const auto at = [](int x, int y, std::uint32_t z) {
        return pixel(x, y) | std::uint64_t(z) << 32;
    };
    constexpr std::uint32_t kFar = kDepthRampStep * kWidth;
    primitive(g, 3,
              {{c, at(0, 0, 0)},
               {c, at(kWidth, 0, kFar)},
               {c, at(kWidth, kHeight, kFar)},
               {c, at(0, 0, 0)},
               {c, at(kWidth, kHeight, kFar)},
               {c, at(0, kHeight, 0)}});
}

TEST_P(HwPictureDepth, TheDepthBufferIsTheCpuGsDepthBufferToTheDevicesPrecision) {
    std::vector<std::uint32_t> ours, theirs;
    framesOfRow(ours, theirs);
    expectSameFrames(ours, theirs);
    const GSAddressTable t =
        GSPsmTable[gs_manual::PSMZ24].Bind(kDepthRampZbp * 32, kWidth / 64, gs_manual::PSMZ24);
    const auto* mine = reinterpret_cast<const std::uint32_t*>(r->LocalMemory().data());
    const auto* other = reinterpret_cast<const std::uint32_t*>(vram.data());
    constexpr std::int64_t bound = 4;
    int ramp = 0, exact = 0, wrong = 0;
    std::int64_t largest = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const std::uint32_t a = t.PixelAddress(x, y);
            const std::int64_t o = mine[a] & 0xFFFFFF, c = other[a] & 0xFFFFFF;
            ramp += c == std::int64_t{kDepthRampStep} * x ? 1 : 0;
            exact += o == c ? 1 : 0;
            largest = std::max(largest, o > c ? o - c : c - o);
            if ((o > c + bound || o < c - bound) && wrong++ < 5) {
                ADD_FAILURE() << "depth at " << x << "," << y << ": " << std::hex << o << " for "
                              << c;
            }
        }
    }
    EXPECT_EQ(ramp, kWidth * kHeight) << "the CPU GS's depth is the ramp's";
    EXPECT_EQ(wrong, 0) << "of " << kWidth * kHeight << " depth words";
    std::printf("  %d of %d depth words equal, the others at most %d apart\n", exact,
                kWidth * kHeight, static_cast<int>(largest));
}

std::vector<PictureRow> depthRows() {
    std::vector<PictureRow> rows;
    for (const DeviceConfig config : {DeviceConfig::Default, DeviceConfig::NoFramebufferFetch,
                                      DeviceConfig::NoTextureBarrier}) {
        rows.push_back({"DepthRampAcrossTheFrame", depthRamp, nullptr, config});
        rows.push_back({"DepthRampAcrossTheFrameAt2", depthRamp, nullptr, config, 2.0f});
        rows.push_back({"DepthRampAcrossTheFrameAt3", depthRamp, nullptr, config, 3.0f});
    }
    return rows;
}
INSTANTIATE_TEST_SUITE_P(Depth, HwPictureDepth, ::testing::ValuesIn(depthRows()), lineRowName);

// Antialiased (AA1) triangles and lines, blended over a backdrop, against
// the software renderer, which draws the GS's edge pixels with their
// coverage as alpha (the CPU GS draws no AA1). The coverage of an edge pixel
// is one less its distance past the edge along the edge's minor axis; the
// device interpolates that distance where the software renderer steps it
// in fixed point, so a channel may be a few off. Where the two GSs end an
// edge or a line differently (a pixel at a corner or an end), or meet a
// pixel whose centre lies on a band's far side, the pixels differ more, all
// beside an edge: no more than 2 % of the edge pixels may.
class HwPictureEdgeAa : public HwPicture {};

constexpr std::uint32_t kAA1 = 1u << 7;
constexpr std::uint32_t kBackdrop = 0x80503020u;

// Window coordinates in sixteenths of a pixel.
std::uint64_t fine(int x16, int y16) {
    return std::uint64_t(2048 * 16 + x16) | std::uint64_t(2048 * 16 + y16) << 16;
}

void edgeAaBackdrop(GifWriter& g) {
    frameEnvironment(g, kAlways, kZMasked, blend(0, 1, 0, 1));
    sprite(g, rgba(0x20, 0x30, 0x50, 0x80), 0, 0, 256, 180);
}

void edgeAaTriangles(GifWriter& g) {
    edgeAaBackdrop(g);
    struct Triangle {
        int x[3], y[3];
    };
    // Both windings; shallow, steep and axis-aligned edges; a thin sliver.
    const Triangle triangles[] = {
        {{321, 2405, 700}, {166, 903, 2890}},     {{3013, 5920, 3507}, {250, 1777, 3210}},
        {{6403, 9811, 7290}, {3311, 310, 5102}},  {{1203, 1203, 4805}, {4022, 6403, 6403}},
        {{5411, 9003, 5600}, {3990, 4230, 6840}}, {{480, 9600, 1290}, {6990, 6800, 7130}},
    };
    const std::uint32_t colours[] = {0xE0F040u, 0x40E0F0u, 0xF040E0u,
                                     0xF0F0F0u, 0x20F060u, 0xF08020u};
    for (int i = 0; i < 6; ++i) {
        const Triangle& t = triangles[i];
        const std::uint32_t c = colours[i];
        const std::uint64_t colour = rgba(c & 0xFF, (c >> 8) & 0xFF, c >> 16, 0x80);
        primitive(g, 3 | kABE | kAA1,
                  {{colour, fine(t.x[0], t.y[0])},
                   {colour, fine(t.x[1], t.y[1])},
                   {colour, fine(t.x[2], t.y[2])}});
    }
}

// With depth written: the edge pixels keep the depth they had, so that a
// triangle behind another still shows through its edges.
void edgeAaTrianglesOverDepth(GifWriter& g) {
    constexpr std::uint64_t kGequal = 1ull << 16 | 2ull << 17;
    frameEnvironment(g, kGequal, 0x100, blend(0, 1, 0, 1));
    sprite(g, rgba(0x20, 0x30, 0x50, 0x80), 0, 0, 256, 180, 1000);
    const auto z = [](int x16, int y16, std::uint32_t depth) {
        return fine(x16, y16) | std::uint64_t(depth) << 32;
    };
    const std::uint64_t front = rgba(0xF0, 0xE0, 0x40, 0x80);
    const std::uint64_t back = rgba(0x40, 0x90, 0xF0, 0x80);
    primitive(
        g, 3 | kABE | kAA1,
        {{front, z(1603, 1210, 3000)}, {front, z(7011, 2350, 3000)}, {front, z(3390, 6290, 3000)}});
    primitive(
        g, 3 | kABE | kAA1,
        {{back, z(805, 3003, 2000)}, {back, z(9107, 811, 2000)}, {back, z(8230, 6911, 2000)}});
}

void edgeAaLines(GifWriter& g) {
    edgeAaBackdrop(g);
    struct Line {
        int x0, y0, x1, y1;
    };
    const Line lines[] = {
        {200, 300, 9000, 1100},  {310, 600, 2500, 6900},   {9400, 400, 700, 2600},
        {5000, 300, 4700, 6700}, {800, 7000, 9800, 5100},  {6000, 4000, 9900, 4040},
        {1000, 3500, 1050, 500}, {3000, 3000, 7000, 7000},
    };
    for (int i = 0; i < 8; ++i) {
        const Line& l = lines[i];
        const std::uint32_t c = static_cast<std::uint32_t>(i * 25);
        const std::uint64_t colour = rgba(60 + c, 240 - c, 100 + c / 2, 0x80);
        primitive(g, 1 | kABE | kAA1, {{colour, fine(l.x0, l.y0)}, {colour, fine(l.x1, l.y1)}});
    }
}

TEST_P(HwPictureEdgeAa, TheEdgesAreTheSoftwareRenderersEdges) {
    // The program's half-pixel mode: upscaled, a GS pixel's sample point is
    // the middle of its host pixels, the one its frame is written back from.
    GSConfig.halfPixelOffset = 4;
    GifWriter g;
    GetParam().stream(g);
    sendToOrvex(g);
    r->Flush(GSFlushDownload);
    g_texture_cache->DownloadAllTargets();

    std::unique_ptr<isa_native::GSRendererSW> sw(isa_native::CreateSoftwareRenderer(0));
    ASSERT_NE(sw, nullptr);
    GSPrivilegedRegs swRegs;
    std::memset(&swRegs, 0, sizeof(swRegs));
    sw->SetRegsMem(&swRegs);
    sw->ResetDisplayCircuits();
    std::vector<std::uint64_t> aligned((g.bytes.size() + 15) / 16 * 2);
    std::memcpy(aligned.data(), g.bytes.data(), g.bytes.size());
    sw->TransferPath3(reinterpret_cast<const std::uint8_t*>(aligned.data()),
                      static_cast<std::uint32_t>(aligned.size() / 2));
    sw->Flush(GSFlushTransfer);
    sw->WaitRasterizer();

    std::vector<std::uint32_t> ours, theirs;
    const GSAddressTable t = GSPsmTable[0].Bind(0, kWidth / 64, 0);
    const auto* mine = reinterpret_cast<const std::uint32_t*>(r->LocalMemory().data());
    const auto* other = reinterpret_cast<const std::uint32_t*>(sw->LocalMemory().data());
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            ours.push_back(mine[t.PixelAddress(x, y)]);
            theirs.push_back(other[t.PixelAddress(x, y)]);
        }
    }
    // Edge pixels: the software renderer's pixels with a coverage below
    // 1.0 (the backdrop and the insides have an alpha of 0x80).
    const auto isEdge = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < kWidth && y < kHeight &&
               (theirs[static_cast<std::size_t>(y) * kWidth + x] >> 24) != 0x80;
    };
    int edges = 0, off = 0, far = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * kWidth + x;
            int d = 0;
            for (int c = 0; c < 4; ++c) {
                d = std::max(d, std::abs(static_cast<int>((ours[i] >> (8 * c)) & 0xFF) -
                                         static_cast<int>((theirs[i] >> (8 * c)) & 0xFF)));
            }
            edges += isEdge(x, y) ? 1 : 0;
            if (d <= 6) {
                continue;
            }
            ++off;
            // Beside an edge pixel, or where the primitives meet.
            bool nearEdge = false;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    nearEdge = nearEdge || isEdge(nx, ny) ||
                               (nx >= 0 && ny >= 0 && nx < kWidth && ny < kHeight &&
                                theirs[static_cast<std::size_t>(ny) * kWidth + nx] != theirs[i]);
                }
            }
            if (!nearEdge && far++ < 5) {
                ADD_FAILURE() << "(" << x << "," << y << "): " << std::hex << ours[i] << " for "
                              << theirs[i];
            }
        }
    }
    std::printf("  %d edge pixels, %d pixels differ\n", edges, off);
    ASSERT_GT(edges, 1000) << "the software renderer drew no edges: the scene is wrong";
    EXPECT_EQ(far, 0) << "pixels differ away from the edges";
    EXPECT_LE(off * 100, edges * 2);
    if (far != 0 || off * 100 > edges * 2) {
        writeFrames(ours, theirs);
    }
}

std::vector<PictureRow> edgeAaRows() {
    std::vector<PictureRow> rows;
    for (const float upscale : {1.0f, 3.0f}) {
        const bool native = upscale == 1.0f;
        rows.push_back({native ? "Triangles" : "TrianglesAtUpscale3", edgeAaTriangles, nullptr,
                        DeviceConfig::EdgeAntiAliasing, upscale});
        rows.push_back({native ? "Lines" : "LinesAtUpscale3", edgeAaLines, nullptr,
                        DeviceConfig::EdgeAntiAliasing, upscale});
        rows.push_back({native ? "TrianglesOverDepth" : "TrianglesOverDepthAtUpscale3",
                        edgeAaTrianglesOverDepth, nullptr, DeviceConfig::EdgeAntiAliasing,
                        upscale});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EdgeAntiAliasing, HwPictureEdgeAa, ::testing::ValuesIn(edgeAaRows()),
                         rowName);

// Again with texture barriers and input attachments for the depth that the
// edges read back.
std::vector<PictureRow> edgeAaRowsWithoutFramebufferFetch() {
    std::vector<PictureRow> rows = edgeAaRows();
    for (PictureRow& row : rows) {
        row.config = DeviceConfig::EdgeAntiAliasingNoFramebufferFetch;
    }
    return rows;
}
INSTANTIATE_TEST_SUITE_P(EdgeAntiAliasingNoFramebufferFetch, HwPictureEdgeAa,
                         ::testing::ValuesIn(edgeAaRowsWithoutFramebufferFetch()), rowName);

} // namespace
