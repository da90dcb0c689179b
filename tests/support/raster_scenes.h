/*
 * Scenes are callbacks that append register writes to a Stream, whose helpers pack pixels, colours
 * and texture coordinates into the bit layouts of the GS registers. setupStream yields the bytes
 * that upload the textures, and drawStream yields those of one scene, with a common register state
 * ahead of the scene's own writes. The uploads have to be processed before a scene that samples
 * them, and after the start image if that is loaded as a whole, since it covers all of local
 * memory. Fixed seeds make every run produce the same bytes. Drawn pixels and depths stay below
 * the texture addresses, so one upload can serve many scenes.
 */
#pragma once

// The raster scenes: GIF streams that draw each primitive kind, texture
// format, test and blend of the CPU rasterizer over a 256 x 256 frame, with
// the textures and CLUTs they sample and a pseudo-random start image.

#include "gs_manual.h"
#include "runtime/gs/gs.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace raster_scenes {

using namespace veskar2;
using gs_manual::GifWriter;

// ---- Scenes ---------------------------------------------------------------

constexpr uint32_t frameWidth = 4; // 256 pixels
// Counted in 8 KiB pages, while the texture addresses below count 256-byte blocks. The 256 x 256
// frame at 32 bits takes pages 0 to 31 and the depth buffer pages 64 to 95, which end at block
// 3071, short of the first texture at 4096.
constexpr uint32_t zPage = 64;
// The gaps fit the storage of each upload, so moving one means checking its neighbours. The
// tightest is clut16: its single line of 256 pixels crosses four 64-pixel pages of 32 blocks each,
// so it reserves 4576 to 4703 and texZ24 starts right at 4704.
constexpr uint32_t texCT32 = 4096, texCT16 = 4160, texCT24 = 4224, texT8 = 4352, texT4 = 4416,
                   texZ16 = 4480, clut32 = 4544, clut16 = 4576, texZ24 = 4704;

// Register writes by A+D, and IMAGE uploads, in stream order.
struct Stream {
    // Finished GIF data only. Writes still in pending are not in here, so call flush() before
    // reading it.
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint8_t, uint64_t>> pending;

    // Only queues the write. Consecutive writes then share one GIF tag, made by flush().
    Stream& reg(uint8_t address, uint64_t value) {
        pending.emplace_back(address, value);
        return *this;
    }
    // Turns the queue into one packed tag whose only register descriptor is 0xE (A+D) and whose
    // loop count is the number of writes. With nothing queued it returns early, so no tag with a
    // zero count is emitted.
    void flush() {
        if (pending.empty())
            return;
        GifWriter g;
        g.tag(static_cast<uint32_t>(pending.size()), gs_manual::packed, {0xE}, true);
        for (auto& [a, v] : pending)
            g.ad(a, v);
        bytes.insert(bytes.end(), g.bytes.begin(), g.bytes.end());
        pending.clear();
    }
    // Flushing first keeps stream order: register writes queued before an upload also end up ahead
    // of it in bytes.
    void raw(const std::vector<uint8_t>& data) {
        flush();
        bytes.insert(bytes.end(), data.begin(), data.end());
    }

    // Primitive and vertex helpers; positions in pixels.
    Stream& prim(uint32_t type, bool iip = false, bool tme = false, bool fge = false,
                 bool abe = false, bool fst = false) {
        // Antialiasing (bit 7) and the context bit (bit 9) stay 0, so primitives use context 1,
        // the one whose registers the other helpers write. For example, a textured sprite with UV
        // coordinates gives 6 | 0x10 | 0x100 = 0x116.
        return reg(0x00, type | uint64_t(iip) << 3 | uint64_t(tme) << 4 | uint64_t(fge) << 5 |
                             uint64_t(abe) << 6 | uint64_t(fst) << 8);
    }
    // Q shares this register with the colour, so each call also sets Q, back to 1.0 unless it is
    // passed. The channels are not masked: a value above 255 would spill into the next one.
    Stream& rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a, float q = 1.0f) {
        uint32_t qi;
        std::memcpy(&qi, &q, 4);
        return reg(0x01, r | g << 8 | b << 16 | uint64_t(a) << 24 | uint64_t(qi) << 32);
    }
    // Copies the raw float bits, so infinities and NaNs reach the register unchanged.
    Stream& st(float s, float t) {
        uint32_t si, ti;
        std::memcpy(&si, &s, 4);
        std::memcpy(&ti, &t, 4);
        return reg(0x02, si | uint64_t(ti) << 32);
    }
    // Takes sixteenths of a texel, not texels: 64 * 16 is the far edge of a 64-texel texture.
    Stream& uv(uint32_t u, uint32_t v) { return reg(0x03, u | uint64_t(v) << 16); }
    // Positions become 12.4 fixed point: 10.25 pixels is 164. The mask keeps 16 bits, so a
    // negative position wraps; -50 gives -800, stored as 0xFCE0, which reads as 4046 pixels.
    // Writing this register completes a vertex with the colour, Q and texture coordinates set so
    // far, so those go first.
    Stream& xyz(float x, float y, uint32_t z) {
        const uint64_t xi = uint64_t(std::lround(x * 16)) & 0xFFFF;
        const uint64_t yi = uint64_t(std::lround(y * 16)) & 0xFFFF;
        return reg(0x05, xi | yi << 16 | uint64_t(z) << 32);
    }
    // Like xyz(), but the top byte carries the vertex's fog factor, which leaves only 24 bits for
    // z; higher bits are cut off.
    Stream& xyzf(float x, float y, uint32_t z, uint32_t f) {
        const uint64_t xi = uint64_t(std::lround(x * 16)) & 0xFFFF;
        const uint64_t yi = uint64_t(std::lround(y * 16)) & 0xFFFF;
        return reg(0x04, xi | yi << 16 | uint64_t(z & 0xFFFFFF) << 32 | uint64_t(f) << 56);
    }
    Stream& test(uint64_t v) { return reg(0x47, v); }
    Stream& frame(uint32_t psm, uint32_t mask = 0) {
        return reg(0x4C, gs_manual::frame(0, frameWidth, psm, mask));
    }
    // The register holds just the low four bits of the format, so PSMZ32 (0x30) is stored as 0 and
    // PSMZ16S (0x3A) as 0xA. With mask set, depth is tested but not written.
    Stream& zbuf(uint32_t psm, bool mask = false) {
        return reg(0x4E, zPage | uint64_t(psm & 0xF) << 24 | uint64_t(mask) << 32);
    }
    // tw and th are base-2 logarithms, so 6 means 64 texels. A non-zero cbp also requests a CLUT
    // load with this very write, so the palette and TEXCLUT must be in place before it. The
    // default tfx of 1 is decal, which ignores the vertex colour; 0 multiplies by it.
    Stream& tex0(uint32_t tbp, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th,
                 uint32_t tfx = 1, uint32_t tcc = 1, uint32_t cbp = 0, uint32_t cpsm = 0,
                 uint32_t csm = 0) {
        return reg(0x06, gs_manual::tex0(tbp, tbw, psm, tw, th, cbp, cpsm, csm, 0, cbp != 0 ? 1 : 0,
                                         tcc, tfx));
    }
    // In mode 2 the min and max values bound the texel coordinate; in mode 3 min is an AND mask
    // and max is ORed in afterwards.
    Stream& clamp(uint32_t wms, uint32_t wmt, uint32_t minu = 0, uint32_t maxu = 0,
                  uint32_t minv = 0, uint32_t maxv = 0) {
        return reg(0x08, wms | uint64_t(wmt) << 2 | uint64_t(minu) << 4 | uint64_t(maxu) << 14 |
                             uint64_t(minv) << 24 | uint64_t(maxv) << 34);
    }
    // Sets the linear filter for magnification (bit 5) and minification (bit 6) alike; off writes
    // 0, which is nearest for both.
    Stream& bilinear(bool on) { return reg(0x14, on ? (1u << 5 | 1u << 6) : 0); }
};

// ZTE on, ZTST by argument.
inline uint64_t ztest(uint32_t ztst) {
    // ZTST 0 never passes, 1 always passes, 2 passes on greater or equal and 3 on greater.
    // ztest(2) is 0x50000.
    return 1ull << 16 | uint64_t(ztst) << 17;
}

// Puts a known value in each register listed here, so a scene's changes to these do not carry over
// into the next draw stream. ALPHA 0 blends to the source colour, the alphas given to texels
// without their own are 0x80, and the fog colour is red 0x60, green 0x40, blue 0x20.
inline void defaultState(Stream& s) {
    s.frame(gs::PSMCT32)
        .zbuf(gs::PSMZ32)
        .reg(0x40, gs_manual::scissor(0, 255, 0, 255))
        .reg(0x18, 0)
        .test(ztest(1))
        .reg(0x08, 0)
        .reg(0x14, 0)
        .reg(0x42, 0)
        .reg(0x49, 0)
        .reg(0x4A, 0)
        .reg(0x3B, 0x80 | uint64_t(0x80) << 32)
        .reg(0x3D, 0x204060);
}

// Steps the state modulo 2^32 and drops its low 8 bits, which repeat after short periods in a
// generator with a power-of-two modulus. The result therefore has 24 bits.
inline uint32_t lcg(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Textures and CLUTs of every kind the scenes sample.
inline void uploads(Stream& s) {
    // One seed runs through all the uploads, so adding, resizing or reordering one changes the
    // contents of those after it, and with them the images of the scenes that sample them.
    uint32_t seed = 7;
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v)
            b = uint8_t(lcg(seed));
        return v;
    };
    s.raw(gs_manual::uploadPacket(texCT32, 1, gs::PSMCT32, 0, 0, 64, 64, bytes(64 * 64 * 4)));
    s.raw(gs_manual::uploadPacket(texCT16, 1, gs::PSMCT16, 0, 0, 64, 64, bytes(64 * 64 * 2)));
    // Data is packed at 3 bytes per pixel, although in local memory each pixel still occupies a
    // 32-bit word.
    s.raw(gs_manual::uploadPacket(texCT24, 1, gs::PSMCT24, 0, 0, 64, 64, bytes(64 * 64 * 3)));
    // The 8-bit and 4-bit formats have pages 128 pixels wide, hence a buffer width of 2 for a
    // texture of only 64 texels.
    s.raw(gs_manual::uploadPacket(texT8, 2, gs::PSMT8, 0, 0, 64, 64, bytes(64 * 64)));
    s.raw(gs_manual::uploadPacket(texT4, 2, gs::PSMT4, 0, 0, 64, 64, bytes(64 * 64 / 2)));
    s.raw(gs_manual::uploadPacket(texZ16, 1, gs::PSMZ16, 0, 0, 64, 64, bytes(64 * 64 * 2)));
    // The two palettes differ in layout as well as format: this one is the 16 x 16 block that CSM1
    // reads, the next a 256 x 1 line for CSM2.
    s.raw(gs_manual::uploadPacket(clut32, 1, gs::PSMCT32, 0, 0, 16, 16, bytes(16 * 16 * 4)));
    s.raw(gs_manual::uploadPacket(clut16, 4, gs::PSMCT16, 0, 0, 256, 1, bytes(256 * 2)));
    s.raw(gs_manual::uploadPacket(texZ24, 1, gs::PSMZ24, 0, 0, 64, 64, bytes(64 * 64 * 3)));
}

struct Scene {
    std::string name;
    // Appends to a stream that already holds the default state, so it needs to write only what
    // differs. It runs after scenes() has returned, so it must capture by value.
    std::function<void(Stream&)> draw;
};

// Leaves PRIM to the caller, who must write it first. Alpha differs per corner (0x80, 0x40, 0xC0),
// so a Gouraud triangle spans both sides of 0x80 and gives the alpha, PABE and FBA scenes pixels
// of either kind. Flat shading uses the last corner's colour.
inline void triangle(Stream& s, float x0, float y0, float x1, float y1, float x2, float y2,
                     uint32_t z = 100) {
    s.rgba(200, 10, 10, 0x80).xyz(x0, y0, z);
    s.rgba(10, 200, 10, 0x40).xyz(x1, y1, z + 1000);
    s.rgba(10, 10, 200, 0xC0).xyz(x2, y2, z + 50000);
}

// Maps the whole 64 x 64 texture to the rectangle, so a 128-pixel sprite advances half a texel per
// pixel. The caller selects the texture beforehand. The colour 0x80 is neutral when modulating,
// and the depth of a sprite comes from its second corner, here 0x1234.
inline void texturedSprite(Stream& s, float x0, float y0, float x1, float y1) {
    s.prim(6, false, true, false, false, true);
    s.rgba(0x80, 0x80, 0x80, 0x80).uv(0, 0).xyz(x0, y0, 0);
    s.rgba(0x80, 0x80, 0x80, 0x80).uv(64 * 16, 64 * 16).xyz(x1, y1, 0x1234);
}

// Draws the same corners with either kind of coordinate, and both run past the 64-texel edge so
// that wrapping takes part. With stq, S and T are divided by Q: the second corner has 1.0 / 0.5 =
// 2, or 128 texels. Without it, U 1615 is about 101 texels.
inline void texturedTriangle(Stream& s, bool stq) {
    s.prim(3, true, true, false, false, !stq);
    if (stq) {
        s.rgba(0x80, 0x60, 0x40, 0x80, 1.0f).st(0.0f, 0.0f).xyz(3.3f, 5.1f, 10);
        s.rgba(0x40, 0x80, 0x60, 0x80, 0.5f).st(1.0f, 0.0f).xyz(180.6f, 20.2f, 4000);
        s.rgba(0x60, 0x40, 0x80, 0x80, 2.0f).st(0.7f, 2.3f).xyz(60.2f, 170.9f, 90000);
    } else {
        s.rgba(0x80, 0x60, 0x40, 0x80).uv(0, 0).xyz(3.3f, 5.1f, 10);
        s.rgba(0x40, 0x80, 0x60, 0x80).uv(1615, 40).xyz(180.6f, 20.2f, 4000);
        s.rgba(0x60, 0x40, 0x80, 0x80).uv(300, 2000).xyz(60.2f, 170.9f, 90000);
    }
}

// Builds the list without drawing anything. Values appended to names are printed in decimal, so
// blend selector 0x44 appears as Blend68.
inline std::vector<Scene> scenes() {
    std::vector<Scene> out;
    // Triangles.
    out.push_back({"FlatTriangle", [](Stream& s) {
                       s.prim(3);
                       triangle(s, 10.25f, 12.5f, 200.75f, 40.0f, 90.5f, 230.0f);
                   }});
    out.push_back({"GouraudClockwise", [](Stream& s) {
                       s.prim(3, true);
                       triangle(s, 10.25f, 12.5f, 200.75f, 40.0f, 90.5f, 230.0f);
                   }});
    out.push_back({"GouraudCounterClockwise", [](Stream& s) {
                       s.prim(3, true);
                       // The same outline as the clockwise scene with the corners reversed.
                       // Colours and depths follow the argument order, so the first and third
                       // corners trade theirs.
                       triangle(s, 90.5f, 230.0f, 200.75f, 40.0f, 10.25f, 12.5f);
                   }});
    out.push_back({"StripAndFan", [](Stream& s) {
                       s.prim(4, true);
                       for (int i = 0; i < 6; ++i)
                           s.rgba(40 * i, 255 - 40 * i, 7 * i, 0x80)
                               .xyz(20.0f + 30 * i, (i & 1) ? 80.0f : 20.0f, 5 * i);
                       // Writing PRIM restarts vertex collection, so the fan does not pick up
                       // strip vertices. Its centre and five rim points make four triangles, as do
                       // the six strip vertices.
                       s.prim(5, true);
                       s.rgba(255, 255, 255, 0x80).xyz(128, 180, 0);
                       for (int i = 0; i < 5; ++i)
                           s.rgba(50 * i, 30, 200, 0x80)
                               .xyz(128 + 100 * std::cos(i * 0.6f), 180 + 60 * std::sin(i * 0.6f),
                                    9);
                   }});
    out.push_back({"SharedEdgesBlendTwice", [](Stream& s) {
                       s.reg(0x42, 0 | 1 << 2 | 0 << 4 | 1 << 6); // (Cs - Cd) * As + Cd
                       // The two triangles form a square split along one diagonal. Blending makes
                       // coverage visible: a pixel on the diagonal drawn by both would be mixed
                       // twice and one drawn by neither would keep the old colour.
                       s.prim(3, false, false, false, true);
                       triangle(s, 16, 16, 144, 16, 16, 144);
                       s.prim(3, false, false, false, true);
                       triangle(s, 144, 16, 144, 144, 16, 144);
                   }});
    out.push_back({"Sliver", [](Stream& s) {
                       s.prim(3);
                       // In sixteenths of a pixel 10.0001 rounds to 160, the same as 10, so this
                       // triangle has no area. The next has its three corners on one line, so its
                       // area is zero too.
                       triangle(s, 10, 10, 200, 10.0000f, 100, 10.0001f);
                       s.prim(3);
                       triangle(s, 10, 10, 110, 110, 60, 60);
                   }});
    out.push_back({"FractionalOffset", [](Stream& s) {
                       // 0x8008 is 2048.5 pixels, so the first corner at 2056.5, 2060 lands at 8,
                       // 11.5 in the frame.
                       s.reg(0x18, 0x8008 | uint64_t(0x8008) << 32);
                       s.prim(3, true);
                       triangle(s, 2056.5f, 2060.0f, 2250.0f, 2070.3f, 2100.0f, 2290.0f);
                   }});
    out.push_back({"TriangleUV", [](Stream& s) {
                       s.tex0(texCT32, 1, gs::PSMCT32, 6, 6, 0);
                       texturedTriangle(s, false);
                   }});
    out.push_back({"TriangleSTQ", [](Stream& s) {
                       s.tex0(texCT32, 1, gs::PSMCT32, 6, 6, 0).bilinear(true);
                       texturedTriangle(s, true);
                   }});
    out.push_back({"TriangleSTQNearZeroQ", [](Stream& s) {
                       s.tex0(texCT32, 1, gs::PSMCT32, 6, 6, 0);
                       s.prim(3, false, true);
                       // Q goes from slightly positive to slightly negative to zero across the
                       // corners, so dividing by it gives huge values of both signs: 0.2 / 1e-9 is
                       // 2e8.
                       s.rgba(0x80, 0x80, 0x80, 0x80, 1e-9f).st(0.2f, 0.1f).xyz(10, 10, 0);
                       s.rgba(0x80, 0x80, 0x80, 0x80, -1e-9f).st(0.9f, 0.1f).xyz(200, 30, 0);
                       s.rgba(0x80, 0x80, 0x80, 0x80, 0.0f).st(0.5f, 0.8f).xyz(80, 200, 0);
                   }});
    for (uint32_t zpsm : {gs::PSMZ32, gs::PSMZ24, gs::PSMZ16S, gs::PSMZ16}) {
        out.push_back({"DepthFormat" + std::to_string(zpsm), [zpsm](Stream& s) {
                           s.zbuf(zpsm).test(ztest(2));
                           s.prim(3, true);
                           // These depths fit 24 bits even at the last corner (0x00FFC350) but not
                           // 16. The second triangle starts at 0x01000000, the first value beyond
                           // 24 bits.
                           triangle(s, 10, 10, 240, 60, 60, 240, 0x00FF0000);
                           s.prim(3, true);
                           triangle(s, 240, 10, 10, 120, 200, 240, 0x01000000);
                       }});
    }
    // Sprites.
    out.push_back({"Sprites", [](Stream& s) {
                       s.prim(6).rgba(255, 0, 0, 0x80).xyz(10, 10, 1).xyz(20, 20, 5);
                       // This sprite names its lower right corner first, and the next one has both
                       // corners at the same point and so no area.
                       s.prim(6).rgba(0, 255, 0, 0x80).xyz(60, 40, 1).xyz(30, 25, 7);
                       s.prim(6).rgba(0, 0, 255, 0x80).xyz(70, 70, 1).xyz(70, 70, 9);
                       s.prim(6).rgba(9, 9, 9, 0x80).xyz(80.9f, 80.9f, 1).xyz(90.9f, 95.9f, 9);
                       s.prim(6).rgba(1, 2, 3, 4).xyz(-50, -50, 1).xyz(300, 3, 9);
                   }});
    out.push_back({"SpriteFST16Texels", [](Stream& s) {
                       s.tex0(texCT32, 1, gs::PSMCT32, 6, 6, 1);
                       s.prim(6, false, true, false, false, true);
                       // U advances one texel per column over 16 columns, while V spans 271
                       // sixteenths over a single row. Decal mode takes colour and alpha from the
                       // texture, so no vertex colour is written.
                       s.uv(0, 0).xyz(100, 100, 0).uv(0x100, 0x10F).xyz(116, 101, 0);
                   }});
    // 16 texels over 24 columns and rows: the coordinates fall between
    // sixteenths of a texel, and bilinear weights show the rounding to them.
    out.push_back({"SpriteFSTBilinear16TexelsOver24", [](Stream& s) {
                       s.tex0(texCT32, 1, gs::PSMCT32, 6, 6, 1).bilinear(true);
                       s.prim(6, false, true, false, false, true);
                       s.uv(0, 0).xyz(100, 100, 0).uv(0x100, 0x100).xyz(124, 124, 0);
                   }});
    out.push_back({"SpriteSTQSwapped", [](Stream& s) {
                       s.tex0(texCT32, 1, gs::PSMCT32, 6, 6, 0).bilinear(true);
                       s.prim(6, false, true);
                       s.rgba(0x80, 0x80, 0x80, 0x80, 2.0f).st(0.1f, 0.2f).xyz(200, 150, 0);
                       s.rgba(0x80, 0x80, 0x80, 0x80, 1.0f).st(0.9f, 0.7f).xyz(20, 30, 0);
                   }});
    // SCAX0 past SCAX1 (and SCAY0 past SCAY1) covers nothing, whatever the primitive.
    out.push_back({"InvertedScissor", [](Stream& s) {
                       s.reg(0x40, gs_manual::scissor(200, 50, 0, 255));
                       s.tex0(texCT32, 1, gs::PSMCT32, 6, 6, 1);
                       s.prim(6, false, true, false, false, true);
                       s.uv(0, 0).xyz(10, 10, 0).uv(0x100, 0x100).xyz(240, 240, 0);
                       s.prim(6).rgba(1, 2, 3, 4).xyz(0, 0, 0).xyz(250, 250, 0);
                       s.prim(3, true);
                       triangle(s, 10, 10, 240, 60, 60, 240);
                       s.reg(0x40, gs_manual::scissor(0, 255, 200, 50));
                       s.prim(6).rgba(1, 2, 3, 4).xyz(0, 0, 0).xyz(250, 250, 0);
                   }});
    // Lines and points.
    out.push_back({"Lines", [](Stream& s) {
                       s.prim(1).rgba(255, 255, 255, 0x80).xyz(0, 0, 0).xyz(4, 2, 0);
                       s.prim(1).rgba(255, 0, 255, 0x80).xyz(0, 10, 0).xyz(4, 11, 0);
                       s.prim(1, true).rgba(0, 0, 0, 0).xyz(10, 20, 0);
                       s.rgba(255, 255, 255, 255).xyz(14, 20, 400);
                       s.prim(2, true).rgba(0, 50, 0, 0x80).xyz(30, 30, 0);
                       s.rgba(200, 50, 0, 0x80).xyz(200, 90, 0).rgba(0, 250, 90, 0x80);
                       s.xyz(40, 250, 0);
                       // Both ends coincide, so the line has length zero and no direction to step
                       // along.
                       s.prim(1).rgba(5, 5, 5, 5).xyz(100, 100, 0).xyz(100, 100, 0);
                   }});
    out.push_back({"Points", [](Stream& s) {
                       s.prim(0, false, true);
                       // The last point, at i = 19, falls at x = 265.3, past the scissor's right
                       // edge at 255, as does the one at 300 below.
                       for (int i = 0; i < 20; ++i)
                           s.rgba(i * 12, 3, 250 - i, 0x80).xyz(5.0f + i * 13.7f, 7.0f + i * 11, i);
                       s.prim(0).rgba(1, 1, 1, 1).xyz(300, 10, 0);
                   }});
    // Textures: every wrap mode, nearest and bilinear.
    for (uint32_t mode = 0; mode < 4; ++mode)
        for (int linear = 0; linear < 2; ++linear)
            out.push_back({"Wrap" + std::to_string(mode) + (linear ? "Bilinear" : "Nearest"),
                           [mode, linear](Stream& s) {
                               // The texture is declared as 32 x 16. Mode 2 limits U to 3..20 and
                               // V to 2..11. Mode 3 computes (U & 7) | 8 and (V & 3) | 4, which
                               // yields texels 8..15 and 4..7.
                               s.tex0(texCT32, 1, gs::PSMCT32, 5, 4, 1)
                                   .clamp(mode, mode, mode == 3 ? 7 : 3, mode == 3 ? 8 : 20,
                                          mode == 3 ? 3 : 2, mode == 3 ? 4 : 11)
                                   .bilinear(linear);
                               s.prim(6, false, true);
                               s.rgba(0x80, 0x80, 0x80, 0x80).st(-1.3f, -0.7f).xyz(5, 5, 0);
                               s.st(2.2f, 3.1f).xyz(250, 120, 0);
                               s.prim(3, false, true);
                               // No rgba() is needed here: colour and Q persist across PRIM
                               // writes, so Q is still 1.
                               s.st(-0.6f, 1.7f).xyz(5, 130, 0).st(2.5f, 0.3f).xyz(250, 140, 0);
                               s.st(1.1f, -1.5f).xyz(100, 250, 0);
                           }});
    struct TexCase {
        const char* name;
        uint32_t tbp, tbw, psm, cbp, cpsm, csm;
    };
    const TexCase texCases[] = {
        {"PSMT8CSM1", texT8, 2, gs::PSMT8, clut32, gs::PSMCT32, 0},
        {"PSMT4CSM1", texT4, 2, gs::PSMT4, clut32, gs::PSMCT32, 0},
        {"PSMT8CSM2", texT8, 2, gs::PSMT8, clut16, gs::PSMCT16, 1},
        {"PSMT4CSM2", texT4, 2, gs::PSMT4, clut16, gs::PSMCT16, 1},
        {"PSMCT16", texCT16, 1, gs::PSMCT16, 0, 0, 0},
        {"PSMCT24", texCT24, 1, gs::PSMCT24, 0, 0, 0},
        {"PSMZ16", texZ16, 1, gs::PSMZ16, 0, 0, 0},
        {"PSMZ24", texZ24, 1, gs::PSMZ24, 0, 0, 0},
        {"Unsupported", texCT32, 1, 0x05, 0, 0, 0},
    };
    // Capturing t copies the whole case into the lambda, which matters because texCases is gone
    // once scenes() returns.
    for (const TexCase& t : texCases)
        for (int linear = 0; linear < 2; ++linear)
            out.push_back(
                {std::string(t.name) + (linear ? "Bilinear" : "Nearest"), [t, linear](Stream& s) {
                     // Width 4 matches the upload of clut16. It has to come before tex0(), whose
                     // write loads the palette and reads this register for CSM2.
                     s.reg(0x1C, gs_manual::texclut(4, 0, 0));
                     // Sets the alpha for texels that store one bit of it or none: 0x30 for bit 0
                     // or a 24-bit texel, 0xA0 for bit 1. Bit 15 makes black texels with a clear
                     // alpha bit fully transparent; the second draw below repeats without it.
                     s.reg(0x3B, 0x30 | 1u << 15 | uint64_t(0xA0) << 32);
                     s.tex0(t.tbp, t.tbw, t.psm, 6, 6, 0, 1, t.cbp, t.cpsm, t.csm).bilinear(linear);
                     texturedSprite(s, 0, 0, 128, 128);
                     s.reg(0x3B, 0x30 | uint64_t(0xA0) << 32);
                     texturedTriangle(s, true);
                 }});
    // Texture coordinates from guest floats that do not fit an integer.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Converting an infinity, a NaN or a float beyond the integer's range is undefined behaviour
    // in C++, so the sampler must bound these before it converts. At 64 texels, S = 1e12 becomes
    // 6.4e13, far past 32 bits.
    for (uint32_t mode = 0; mode < 4; ++mode)
        for (int linear = 0; linear < 2; ++linear)
            out.push_back(
                {"OutOfRangeSTQWrap" + std::to_string(mode) + (linear ? "Bilinear" : "Nearest"),
                 [mode, linear, inf, nan](Stream& s) {
                     s.tex0(texCT32, 1, gs::PSMCT32, 6, 6, 1)
                         .clamp(mode, mode, 1, 9, 2, 7)
                         .bilinear(linear);
                     s.prim(6, false, true);
                     s.rgba(0x80, 0x80, 0x80, 0x80).st(inf, nan).xyz(5, 5, 0);
                     s.st(-inf, 1e30f).xyz(60, 60, 0);
                     s.prim(6, false, true);
                     s.st(1e12f, -3e9f).xyz(70, 5, 0).st(nan, inf).xyz(120, 60, 0);
                     s.prim(3, false, true);
                     s.st(inf, 0.5f).xyz(5, 70, 0).st(-inf, nan).xyz(250, 90, 0);
                     s.st(nan, -inf).xyz(100, 250, 0);
                 }});
    // The pixel pipeline.
    for (uint32_t fpsm : {gs::PSMCT32, gs::PSMCT16})
        for (uint32_t atst = 0; atst < 8; ++atst)
            for (uint32_t afail = 0; afail < 4; ++afail)
                out.push_back({"Atst" + std::to_string(atst) + "Afail" + std::to_string(afail) +
                                   "Psm" + std::to_string(fpsm),
                               [fpsm, atst, afail](Stream& s) {
                                   // Enables the alpha test against 0x40, the lowest alpha in the
                                   // triangle, so that value occurs only around its second corner.
                                   // For example, atst 6 with afail 2 gives 0x3240D. The depth
                                   // test always passes, leaving the outcome to the alpha test.
                                   s.frame(fpsm).test(1 | atst << 1 | 0x40 << 4 | afail << 12 |
                                                      ztest(1));
                                   s.prim(3, true);
                                   triangle(s, 10, 10, 240, 60, 60, 240);
                               }});
    for (uint32_t fpsm : {gs::PSMCT32, gs::PSMCT16, gs::PSMCT24})
        for (uint32_t datm = 0; datm < 2; ++datm)
            out.push_back({"Date" + std::to_string(datm) + "Psm" + std::to_string(fpsm),
                           [fpsm, datm](Stream& s) {
                               // Bit 14 enables the destination alpha test and bit 15 picks the
                               // alpha bit value that passes. The random start image holds both
                               // values, so either setting can pass some pixels and reject others;
                               // a 24-bit frame stores no alpha to compare.
                               s.frame(fpsm).test(1u << 14 | datm << 15 | ztest(1));
                               s.prim(3, true);
                               triangle(s, 10, 10, 240, 60, 60, 240);
                           }});
    for (uint32_t ztst = 0; ztst < 4; ++ztst)
        out.push_back({"Ztst" + std::to_string(ztst), [ztst](Stream& s) {
                           s.test(ztest(ztst));
                           s.prim(3, true);
                           // The depth sits near the middle of the 32-bit range, so against random
                           // stored depths the two comparing modes pass roughly half of the
                           // pixels.
                           triangle(s, 10, 10, 240, 60, 60, 240, 0x7FFF0000);
                       }});
    // Each selector packs the A, B, C and D inputs of (A - B) * C + D, two bits each from the
    // bottom. 0x64 is (Cs - Cd) * FIX + Cd; FIX is 0x50 below, a factor of 80 / 128 = 0.625. With
    // PABE on, only pixels whose source alpha is 0x80 or more blend.
    for (uint32_t sel : {0x44u, 0x48u, 0x64u, 0x29u, 0x86u, 0x9Bu, 0x12u})
        for (int pabe = 0; pabe < 2; ++pabe)
            out.push_back({"Blend" + std::to_string(sel) + "Pabe" + std::to_string(pabe),
                           [sel, pabe](Stream& s) {
                               s.reg(0x42, sel | uint64_t(0x50) << 32).reg(0x49, pabe);
                               s.prim(3, true, false, false, true);
                               triangle(s, 10, 10, 240, 60, 60, 240);
                           }});
    // Sums past 255 (Cs + Cd) and below 0 (0 - Cd + Cs at FIX 0x80) on a
    // Gouraud triangle, flat sprites and a textured sprite: COLCLAMP 1 clamps
    // each channel to 0..255, COLCLAMP 0 keeps its low 8 bits.
    for (uint32_t fpsm : {gs::PSMCT32, gs::PSMCT24, gs::PSMCT16})
        for (uint32_t colclamp = 0; colclamp < 2; ++colclamp)
            out.push_back({std::string(colclamp ? "BlendClamps" : "BlendWraps") + "Psm" +
                               std::to_string(fpsm),
                           [fpsm, colclamp](Stream& s) {
                               // For example, 200 + 100 = 300 is stored as 255 when clamped and as
                               // 44 when wrapped; 60 - 200 = -140 becomes 0 or 116.
                               s.frame(fpsm).reg(0x46, colclamp);
                               s.reg(0x42, 0 | 2 << 2 | 2 << 4 | 1 << 6 | uint64_t(0x80) << 32);
                               s.prim(3, true, false, false, true);
                               triangle(s, 10, 10, 240, 60, 60, 240);
                               s.prim(6, false, false, false, true).rgba(200, 150, 100, 0x80);
                               s.xyz(20, 20, 0).xyz(120, 100, 0);
                               s.tex0(texCT32, 1, gs::PSMCT32, 6, 6, 0);
                               s.prim(6, false, true, false, true, true);
                               s.rgba(0xF0, 0x80, 0x40, 0x80).uv(0, 0).xyz(130, 10, 0);
                               s.uv(64 * 16, 64 * 16).xyz(250, 130, 0);
                               s.reg(0x42, 2 | 1 << 2 | 2 << 4 | 0 << 6 | uint64_t(0x80) << 32);
                               s.prim(6, false, false, false, true).rgba(60, 250, 10, 0x80);
                               s.xyz(0, 120, 0).xyz(200, 250, 0);
                           }});
    for (uint32_t fpsm : {gs::PSMCT32, gs::PSMCT24})
        out.push_back({"Fba" + std::to_string(fpsm), [fpsm](Stream& s) {
                           // FBA sets the top alpha bit of written pixels, so 0x40 becomes 0xC0 in
                           // a 32-bit frame; a 24-bit frame has no alpha to hold it.
                           s.frame(fpsm).reg(0x4A, 1);
                           s.prim(3, true);
                           triangle(s, 10, 10, 240, 60, 60, 240);
                       }});
    out.push_back({"Fbmsk", [](Stream& s) {
                       // Set mask bits keep the old frame contents. Here red is fully protected,
                       // green changes only in its high four bits, and blue and alpha only in
                       // their low four.
                       s.frame(gs::PSMCT32, 0xF0F00FFF);
                       s.prim(3, true);
                       triangle(s, 10, 10, 240, 60, 60, 240);
                       s.frame(gs::PSMCT32, 0xFFFFFFFF);
                       s.prim(6).rgba(1, 2, 3, 4).xyz(0, 0, 0).xyz(40, 40, 0);
                   }});
    out.push_back({"Fog", [](Stream& s) {
                       s.prim(3, true, false, true);
                       // A fog factor of 0 gives the fog colour from the default state and 255
                       // leaves the vertex colour essentially as it is; between the corners the
                       // factor is interpolated.
                       s.rgba(255, 255, 255, 0x80).xyzf(10, 10, 0, 0);
                       s.rgba(255, 0, 255, 0x80).xyzf(240, 20, 0, 255);
                       s.rgba(0, 255, 255, 0x80).xyzf(100, 240, 0, 128);
                       s.prim(6, false, false, true).rgba(255, 255, 255, 0x80);
                       s.xyzf(0, 200, 0, 255).xyzf(20, 220, 0, 255);
                       s.prim(6, false, false, true).xyzf(30, 200, 0, 0).xyzf(50, 220, 0, 0);
                   }});
    return out;
}

// ---- Running a scene --------------------------------------------------------

inline std::vector<uint8_t> startImage() {
    std::vector<uint8_t> m(gs::localMemoryBytes);
    uint32_t seed = 12345;
    // Fills whole 32-bit words, so the memory size must be a multiple of 4.
    for (size_t i = 0; i < m.size(); i += 4) {
        // lcg() returns 24 bits, so without the multiplication the top byte of each word, alpha in
        // a 32-bit frame, would always be 0. The odd factor spreads the bits upwards and keeps
        // different inputs different.
        const uint32_t v = lcg(seed) * 2654435761u;
        std::memcpy(&m[i], &v, 4);
    }
    return m;
}

inline std::vector<uint8_t> setupStream() {
    Stream s;
    uploads(s);
    s.flush();
    return s.bytes;
}

inline std::vector<uint8_t> drawStream(const Scene& scene) {
    Stream s;
    defaultState(s);
    scene.draw(s);
    // The scene's writes are only queued until here; without this call the returned bytes would
    // lack them.
    s.flush();
    return s.bytes;
}

} // namespace raster_scenes
