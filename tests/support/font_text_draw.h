#pragma once

// The draw the SDK's font routines make for a line of text, on a small
// frame, and a model of what the GS's rules make of it: a 4-bit glyph
// texture with a 16 x 1 PSMCT32 palette (read as the 8 x 2 CSM1 palette of a
// 4-bit texture, so entries 8-15 come from the row below it), sprites one
// texel a pixel with bilinear filtering, MODULATE with TCC on under a vertex
// colour of 0x80FFFFFF, and the (Cs - Cd) x As + Cd blend, with the depth
// test off. The model samples each pixel at its integer position, where the
// GS takes a pixel's attributes; bilinear filtering takes texel centres at
// half-integer coordinates, so a glyph drawn with whole UVs comes out as the
// average of each 2 x 2 group of texels.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gs_manual.h"
#include "gs_sample_model.h"

namespace font_text {

constexpr std::uint32_t kFrameWidth = 256;                     // FBW 4, FBP 0, PSMCT32
constexpr std::uint32_t kTextureBase = 0x2000, kTextureBw = 2; // 128 x 64 PSMT4
constexpr std::uint32_t kPaletteBase = 0x3000;
constexpr int kTexW = 128, kTexH = 64, kCell = 8;

// The font routine's palette: entry 0 clear, entry i grey 0x80 with alpha
// i x 128 / 15.
inline std::uint32_t paletteEntry(std::uint32_t i) {
    return i == 0 ? 0 : 0x808080u | (i * 128 / 15) << 24;
}

struct Glyph {
    int cell; // texture cell, 16 a row
    int x, y; // where it is drawn
    std::uint8_t rows[7];
    std::uint8_t nibble; // the palette entry of its lit texels
};

inline std::vector<Glyph> glyphs() {
    // E, M and 8 in the font's entry 7; one in entry 3, one in entry 9
    // (the second row of the 8 x 2 palette, which holds nothing).
    return {{0, 16, 16, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, 7},
            {1, 26, 16, {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, 7},
            {2, 36, 16, {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, 7},
            {3, 46, 16, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, 3},
            {4, 56, 16, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, 9}};
}

// The palette entry of texel (u, v), wrapping as CLAMP's REPEAT does.
inline std::uint32_t texelIndex(int u, int v) {
    u = ((u % kTexW) + kTexW) % kTexW;
    v = ((v % kTexH) + kTexH) % kTexH;
    for (const Glyph& g : glyphs()) {
        const int cx = (g.cell % 16) * kCell, cy = (g.cell / 16) * kCell;
        const int col = u - cx - 1, row = v - cy;
        if (col >= 0 && col < 5 && row >= 0 && row < 7 && ((g.rows[row] >> (4 - col)) & 1))
            return g.nibble;
    }
    return 0;
}

// Entry i of the palette as the GS reads it for a 4-bit texture: entries
// 0-7 from the uploaded row, 8-15 from the row below it (zeros here).
inline std::uint32_t clutEntry(std::uint32_t i) {
    return i < 8 ? paletteEntry(i) : 0;
}

inline std::vector<std::uint8_t> texels() {
    std::vector<std::uint8_t> bytes(kTexW * kTexH / 2, 0);
    for (int v = 0; v < kTexH; ++v)
        for (int u = 0; u < kTexW; ++u)
            bytes[(v * kTexW + u) / 2] |=
                static_cast<std::uint8_t>(texelIndex(u, v) << (4 * (u & 1)));
    return bytes;
}

// The whole stream: frame set-up, the two uploads, the font routine's
// registers and one sprite a glyph (the frame starts black).
inline std::vector<std::uint8_t> stream() {
    using namespace gs_manual;
    std::vector<std::uint8_t> palette(16 * 4);
    for (std::uint32_t i = 0; i < 16; ++i) {
        const std::uint32_t e = paletteEntry(i);
        std::memcpy(palette.data() + 4 * i, &e, 4);
    }
    GifWriter g;
    g.tag(6, packed, {0xE})
        .ad(0x1A, 1)
        .ad(0x18, 0)
        .ad(0x4C, frame(0, kFrameWidth / 64, PSMCT32))
        .ad(0x4E, 0x100 | 1ull << 32)
        .ad(0x40, scissor(0, kFrameWidth - 1, 0, 63))
        .ad(0x08, 0);
    g.raw(uploadPacket(kTextureBase, kTextureBw, PSMT4, 0, 0, kTexW, kTexH, texels()));
    g.raw(uploadPacket(kPaletteBase, 1, PSMCT32, 0, 0, 16, 1, palette));
    const std::uint64_t t0 =
        tex0(kTextureBase, kTextureBw, PSMT4, 7, 6, kPaletteBase, PSMCT32, 0, 0, 1, 1, 0);
    const std::vector<Glyph> gs = glyphs();
    g.tag(static_cast<std::uint32_t>(6 + 4 * gs.size()), packed, {0xE}, true)
        .ad(0x47, 0x20000) // ZTE off, ZTST ALWAYS
        .ad(0x42, 0x44)    // (Cs - Cd) x As + Cd
        .ad(0x14, 0x160)   // bilinear
        .ad(0x00, 0x156)   // sprite, TME, ABE, FST
        .ad(0x06, t0)
        .ad(0x01, 0x80FFFFFFull);
    for (const Glyph& gl : gs) {
        const std::uint32_t cx = (gl.cell % 16) * kCell, cy = (gl.cell / 16) * kCell;
        g.ad(0x03, (cx * 16) | std::uint64_t(cy * 16) << 16)
            .ad(0x05, std::uint64_t(gl.x * 16) | std::uint64_t(gl.y * 16) << 16)
            .ad(0x03, ((cx + kCell) * 16) | std::uint64_t((cy + kCell) * 16) << 16)
            .ad(0x05, std::uint64_t((gl.x + kCell) * 16) | std::uint64_t((gl.y + kCell) * 16)
                                                               << 16);
    }
    return g.bytes;
}

// The frame pixel (ABGR as stored) the rules give at (x, y); `at` is where
// in the pixel the texture is sampled (0: its integer position, as the GS
// does; 0.5: its centre).
inline std::uint32_t modelPixel(int x, int y, double at = 0.0) {
    for (const Glyph& gl : glyphs()) {
        if (x < gl.x || x >= gl.x + kCell || y < gl.y || y >= gl.y + kCell)
            continue;
        const int cx = (gl.cell % 16) * kCell, cy = (gl.cell / 16) * kCell;
        double c[4];
        sample_model::bilinear([](int u, int v) { return clutEntry(texelIndex(u, v)); },
                               cx + (x - gl.x) + at, cy + (y - gl.y) + at, c);
        // MODULATE by 0xFF grey and alpha 0x80 (TCC 1), then the blend over
        // black: Cs x As / 128.
        const int as = static_cast<int>(c[3]) * 0x80 >> 7;
        std::uint32_t out = static_cast<std::uint32_t>(as) << 24;
        for (int ch = 0; ch < 3; ++ch) {
            const int cs = std::min(255, 0xFF * static_cast<int>(c[ch]) >> 7);
            out |= static_cast<std::uint32_t>(cs * as >> 7) << (8 * ch);
        }
        return out;
    }
    return 0;
}

} // namespace font_text
