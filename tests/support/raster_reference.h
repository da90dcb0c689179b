/*
 * Draws one assembled primitive into an Image: draw() picks the routine by primitive type, the
 * routine finds the covered pixels with their colour, fog and depth, and pixel() runs the tests,
 * blending and writes for each. Texturing goes per axis through wrap(), then sample() and
 * texelColour(), with paletteEntry() for indexed formats, and textureFunction() joins the texel to
 * the vertex colour. Texels are read from the same Image that is being drawn into, while palettes
 * come from the second Image handed down as `tex`. Colours travel as 32-bit words, red in the low
 * byte and alpha in the top one. Frame, depth and texture share one memory, so the order of
 * primitives and pixels shows wherever areas overlap.
 */
#pragma once

// A scalar reference rasterizer written from the rasterization rules alone:
// one pixel at a time, straight-line code, local memory addressed through
// the manual's swizzle (gs_manual.h). It shares no code with the backend;
// where the rules fix an evaluation order, this code uses the same order.

#include "gs_manual.h"
#include "runtime/gs/gs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace gs_reference {

using veskar2::GSRasterPrim;
using veskar2::GSRasterVertex;
using namespace veskar2::gs;

// One whole local memory, zeroed at the start. bp counts blocks, so callers holding a page number
// multiply it by 32 first.
struct Image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(localMemoryBytes);

    uint32_t read(uint8_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) const {
        return gs_manual::readAt(bytes.data(), psm, gs_manual::locate(psm, bp, bw, x, y));
    }
    // Touches only the bytes the element owns; a width other than 32, 24 or 16 bits leaves memory
    // as it was.
    void write(uint8_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) {
        const gs_manual::Location at = gs_manual::locate(psm, bp, bw, x, y);
        const uint32_t bits = gs_manual::elementBits(psm);
        uint8_t* p = bytes.data() + at.byte;
        if (bits == 32) {
            std::memcpy(p, &value, 4);
        } else if (bits == 24) {
            // The fourth byte of the word stays, since another format may keep its data there.
            p[0] = uint8_t(value);
            p[1] = uint8_t(value >> 8);
            p[2] = uint8_t(value >> 16);
        } else if (bits == 16) {
            p[0] = uint8_t(value);
            p[1] = uint8_t(value >> 8);
        }
    }
};

// The range is checked first because the plain cast is undefined outside it. NaN and overflow in
// either direction give INT32_MIN; -2147483648.0f itself still converts.
inline int32_t toInt(float v) { // x86's truncating conversion
    if (std::isnan(v) || v >= 2147483648.0f || v < -2147483648.0f)
        return INT32_MIN;
    return int32_t(v);
}
// Truncates before clamping: 254.9 gives 254. A value too large for int32 becomes INT32_MIN and so
// ends as 0, not 255.
inline uint8_t byteOf(float v) {
    const int32_t i = toInt(v);
    return uint8_t(std::clamp(i, 0, 255));
}
// Goes through 64 bits so that depths from 2^31 up to 2^32 - 1 survive, which a cast to int32
// would not allow. Nothing is clamped here: -1 would come out as 0xFFFFFFFF.
inline uint32_t depthOf(double v) {
    return uint32_t(uint64_t(int64_t(v)));
}

// ---- Texture --------------------------------------------------------------

struct Texel {
    // One axis of a lookup: two neighbouring texel indices, already wrapped, and the weight of the
    // second. Without bilinear filtering only the first is set.
    int32_t first = 0, second = 0;
    float fraction = 0;
};

// Mode 0 repeats by masking, which needs a power-of-two size: with size 64, -1 becomes 63. Mode 1
// clamps to the texture, so -1 becomes 0.
inline int32_t wrapOne(int32_t i, uint32_t size, uint32_t mode, int32_t lo, int32_t hi) {
    if (mode == 0)
        return i & int32_t(size - 1);
    if (mode == 1)
        return i < 0 ? 0 : (i > int32_t(size) - 1 ? int32_t(size) - 1 : i);
    // Region clamp: the bounds are texel indices and size plays no part. hi is applied last, so it
    // wins if lo is above it.
    if (mode == 2)
        return std::min(std::max(i, lo), hi);
    // Region repeat: lo is the mask and hi the bits forced on. With lo 15 and hi 32, index 20
    // becomes (20 & 15) | 32 = 36.
    return (i & lo) | hi;
}

inline Texel wrap(float c, uint32_t size, uint32_t mode, int32_t lo, int32_t hi, bool bilinear) {
    Texel t;
    if (!bilinear) {
        t.first = wrapOne(toInt(c), size, mode, lo, hi);
        return t;
    }
    // Texel centres lie at .5, hence the half texel taken off. For c = 10.25 the pair is 9 and 10
    // with a fraction of 0.75. floor is needed because truncation would pick the wrong neighbour
    // below zero.
    const int32_t b = toInt(std::floor(c - 0.5f));
    t.fraction = (c - 0.5f) - float(b);
    t.first = wrapOne(b, size, mode, lo, hi);
    // Each neighbour is wrapped on its own, so repeat on 64 texels pairs 63 with 0 across the
    // seam.
    t.second = wrapOne(int32_t(uint32_t(b) + 1), size, mode, lo, hi);
    return t;
}

// Puts each 5-bit channel in the top of its byte with the low three bits zero, and bit 15 in bit
// 31: 0x801F becomes 0x800000F8. texa() looks for the alpha bit there, so 16-bit values must be
// widened before it sees them.
inline uint32_t expand16(uint32_t v) {
    return (v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19 |
           (v & 0x8000 ? 0x80000000u : 0);
}

// A depth format reads as the colour format of its width, TEXA included.
inline uint32_t texa(const GSRasterPrim& p, uint32_t psm, uint32_t c) {
    const bool rgbZero = (c & 0xFFFFFF) == 0;
    if (psm == PSMCT24 || psm == PSMZ24)
        return (c & 0xFFFFFF) | ((p.texa.aem && rgbZero) ? 0u : uint32_t(p.texa.ta0) << 24);
    if (psm == PSMCT16 || psm == PSMCT16S || psm == PSMZ16 || psm == PSMZ16S) {
        // A set alpha bit takes TA1 even for black; AEM makes black transparent only when the bit
        // is clear.
        if (c & 0x80000000u)
            return (c & 0xFFFFFF) | uint32_t(p.texa.ta1) << 24;
        return (c & 0xFFFFFF) | ((p.texa.aem && rgbZero) ? 0u : uint32_t(p.texa.ta0) << 24);
    }
    return c;
}

// Palette entry i of a CSA 0 CLUT, read from the image as the CLUT load saw it.
inline uint32_t paletteEntry(const Image& img, const GSRasterPrim& p, uint32_t i) {
    const auto& t = p.context.tex;
    const bool four = t.psm == PSMT4 || t.psm == PSMT4HL || t.psm == PSMT4HH;
    if (four)
        i &= 15;
    uint32_t x, y, bw;
    if (t.csm) {
        // CSM2 keeps the palette in a single row, starting at a column counted in units of 16.
        x = p.texclut.cou * 16u + i;
        y = p.texclut.cov;
        bw = p.texclut.cbw == 0 ? 1 : p.texclut.cbw;
    } else {
        // CSM1: entries in 8 x 2 blocks; within 16 x 16, bits 3 and 4 of the
        // index swap places.
        const uint32_t s = (i & ~0x18u) | ((i & 8) << 1) | ((i & 16) >> 1);
        // Index 8 gives s = 16, so column 0 of row 1; index 16 gives s = 8, so column 8 of row 0.
        x = s % 16;
        y = s / 16;
        bw = 1;
    }
    const uint8_t cpsm = t.cpsm;
    const uint32_t v = img.read(cpsm, t.cbp, bw, x, y);
    if (cpsm == PSMCT32)
        return v;
    // Every CPSM but PSMCT32 is taken as 16-bit here, and its alpha comes from TEXA as for a
    // direct 16-bit texel.
    return texa(p, cpsm, expand16(v));
}

inline uint32_t texelColour(const Image& img, const Image& clutImage, const GSRasterPrim& p,
                            int32_t x, int32_t y) {
    const auto& t = p.context.tex;
    const uint8_t psm = t.psm;
    switch (psm) {
    case PSMT8:
    case PSMT4:
    case PSMT8H:
    case PSMT4HL:
    case PSMT4HH:
        // The index comes from live memory but the colour from the CLUT image, so drawing over the
        // palette's memory in img does not change this lookup.
        return paletteEntry(clutImage, p, img.read(psm, t.tbp0, t.tbw, x, y) & 0xFF);
    case PSMCT32:
    case PSMZ32:
        return img.read(psm, t.tbp0, t.tbw, x, y);
    case PSMCT24:
    case PSMZ24:
        return texa(p, psm, img.read(psm, t.tbp0, t.tbw, x, y));
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S:
        return texa(p, psm, expand16(img.read(psm, t.tbp0, t.tbw, x, y)));
    default:
        // An unlisted format samples as opaque magenta.
        return 0xFFFF00FFu;
    }
}

inline uint32_t sample(const Image& img, const Image& clutImage, const GSRasterPrim& p, Texel u,
                       Texel v) {
    if (!p.linearFilter)
        return texelColour(img, clutImage, p, u.first, v.first);
    // Palette and TEXA are applied to each of the four texels before filtering, so colours are
    // blended, never indices.
    const uint32_t c00 = texelColour(img, clutImage, p, u.first, v.first);
    const uint32_t c10 = texelColour(img, clutImage, p, u.second, v.first);
    const uint32_t c01 = texelColour(img, clutImage, p, u.first, v.second);
    const uint32_t c11 = texelColour(img, clutImage, p, u.second, v.second);
    uint32_t out = 0;
    for (int s = 0; s < 32; s += 8) {
        const float a = float((c00 >> s) & 0xFF), b = float((c10 >> s) & 0xFF);
        const float c = float((c01 >> s) & 0xFF), d = float((c11 >> s) & 0xFF);
        // Across first, then down. The order and the form (b - a) * f + a fix how the floats
        // round, so rewriting them can change a result by one.
        const float top = (b - a) * u.fraction + a;
        const float bottom = (d - c) * u.fraction + c;
        const float value = (bottom - top) * v.fraction + top;
        // Rounds to nearest, unlike byteOf(): halfway between 10 and 15 is 12.5, which gives 13.
        // The range checks keep the int cast defined.
        int32_t i = std::isnan(value) ? INT32_MIN
                                      : (value >= 2147483648.0f   ? INT32_MIN
                                         : value < -2147483648.0f ? INT32_MIN
                                                                  : int32_t(std::round(value)));
        out |= uint32_t(std::clamp(i, 0, 255)) << s;
    }
    return out;
}

// 0x80 stands for one in the products: texel 200 with vertex 0x80 stays 200, while vertex 255
// gives 398, held at 255. TFX 1 takes the texel alone, and 2 and 3 add the vertex alpha to the
// product.
inline uint32_t textureFunction(const GSRasterPrim& p, uint32_t cv, uint32_t ct) {
    const uint32_t tfx = p.context.tex.tfx, tcc = p.context.tex.tcc;
    const uint32_t av = cv >> 24, at = ct >> 24;
    uint32_t out = 0;
    for (int s = 0; s < 24; s += 8) {
        const uint32_t v = (cv >> s) & 0xFF, t = (ct >> s) & 0xFF;
        uint32_t r = tfx == 1 ? t : ((t * v) >> 7) + (tfx >= 2 ? av : 0);
        out |= std::min(r, 255u) << s;
    }
    // With TCC 0 the vertex alpha passes through, whatever TFX says. Otherwise TFX 0 multiplies
    // the alphas, 2 adds them, and 1 and 3 take the texel's.
    uint32_t a = av;
    if (tcc) {
        if (tfx == 0)
            a = std::min(255u, (at * av) >> 7);
        else if (tfx == 2)
            a = std::min(255u, at + av);
        else
            a = at;
    }
    return out | a << 24;
}

// ---- The pixel pipeline ---------------------------------------------------

inline bool is16(uint8_t psm) {
    return psm == PSMCT16 || psm == PSMCT16S || psm == PSMZ16 || psm == PSMZ16S;
}
// The formats accepted for frame and depth. pixel() reads any other as zero and does not write it.
inline bool knownFrame(uint8_t psm) {
    return psm == PSMCT32 || psm == PSMCT24 || is16(psm) || psm == PSMZ32 || psm == PSMZ24;
}

// Returns whether the pixel survived the scissor and every test. True does not mean memory
// changed: the masks or an unaccepted format may still have stopped the writes.
inline bool pixel(Image& img, const GSRasterPrim& p, int32_t x, int32_t y, uint32_t rgba, uint8_t f,
                  uint32_t z) {
    const auto& c = p.context;
    if (x < c.scax0 || x > c.scax1 || y < c.scay0 || y > c.scay1)
        return false;
    uint32_t r = rgba & 0xFF, g = (rgba >> 8) & 0xFF, b = (rgba >> 16) & 0xFF, a = rgba >> 24;
    // Each product is shifted separately, so fog is not exact at its ends: channel 200 with f =
    // 255 becomes 199. Alpha is not fogged.
    if (p.attributes[3]) {
        r = (r * f >> 8) + (p.fogcol[0] * (255u - f) >> 8);
        g = (g * f >> 8) + (p.fogcol[1] * (255u - f) >> 8);
        b = (b * f >> 8) + (p.fogcol[2] * (255u - f) >> 8);
    }
    const uint64_t test = c.test;
    bool pass = true;
    if (test & 1) {
        const uint32_t ref = (test >> 4) & 0xFF;
        // Indexed by ATST, so the order of the entries matters: never, always, less, less or
        // equal, equal, greater or equal, greater, not equal.
        const bool results[8] = {false, true, a<ref, a <= ref, a == ref, a >= ref, a> ref,
                                 a != ref};
        pass = results[(test >> 1) & 7];
    }
    const uint8_t fpsm = c.framePsm, zpsm = c.zbufPsm;
    bool colour = true, depth = true, keepAlpha = false;
    if (!pass) {
        // A failed alpha test need not drop the pixel: AFAIL 1 still writes colour, 2 still writes
        // depth, and 3 writes colour without alpha. The destination alpha and depth tests still
        // apply after it.
        const uint32_t afail = (test >> 12) & 3;
        if (afail == 0)
            return false;
        if (afail == 1)
            depth = false;
        if (afail == 2)
            colour = false;
        if (afail == 3) {
            depth = false;
            // Only PSMCT32 can keep its alpha apart; in other formats AFAIL 3 acts like AFAIL 1.
            keepAlpha = fpsm == PSMCT32;
        }
    }
    const uint32_t fb = c.fbp * 32, fw = c.fbw == 0 ? 1 : c.fbw;
    const bool date = (test >> 14) & 1;
    const bool abe = p.attributes[4];
    uint32_t d = 0, cd = 0;
    // The frame is read only when the destination test, the mask, blending or a kept alpha needs
    // it. A new use of d or cd below must be added to this condition, or it will see zero.
    if ((date && (fpsm == PSMCT32 || fpsm == PSMCT16 || fpsm == PSMCT16S)) ||
        (colour && (c.fbmsk != 0 || abe || keepAlpha))) {
        d = knownFrame(fpsm) ? img.read(fpsm, fb, fw, x, y) : 0;
        // PSMCT24 stores no alpha, so its destination alpha counts as 0x80, which is one in the
        // blend.
        cd = is16(fpsm) ? expand16(d) : (fpsm == PSMCT24 ? d | 0x80000000u : d);
    }
    if (date) {
        // Compares the top alpha bit, bit 31 or bit 15 by format. Other frame formats pass
        // whatever DATM is.
        const uint32_t datm = (test >> 15) & 1;
        if (fpsm == PSMCT32 && (d >> 31) != datm)
            return false;
        if ((fpsm == PSMCT16 || fpsm == PSMCT16S) && ((d >> 15) & 1) != datm)
            return false;
    }
    const uint32_t ztst = (test >> 17) & 3;
    if (ztst == 0)
        return false;
    // Larger depths win: 2 passes on greater or equal, 3 on greater only, and 1 skips the read.
    // The depth buffer has no width of its own and uses the frame's.
    if (ztst >= 2) {
        const uint32_t stored = knownFrame(zpsm) ? img.read(zpsm, c.zbp * 32, fw, x, y) : 0;
        if (ztst == 2 ? !(z >= stored) : !(z > stored))
            return false;
    }
    if (colour) {
        // With PABE set, a source alpha below 0x80 leaves the source colour unblended.
        if (abe && (p.pabe == 0 || a >= 0x80)) {
            const uint32_t sel[4] = {uint32_t(c.alpha & 3), uint32_t((c.alpha >> 2) & 3),
                                     uint32_t((c.alpha >> 4) & 3), uint32_t((c.alpha >> 6) & 3)};
            const int32_t fix = int32_t((c.alpha >> 32) & 0xFF);
            const int32_t cf = sel[2] == 0 ? int32_t(a) : sel[2] == 1 ? int32_t(cd >> 24) : fix;
            uint32_t* ch[3] = {&r, &g, &b};
            for (int i = 0; i < 3; ++i) {
                const int32_t src = int32_t(*ch[i]), dst = int32_t((cd >> (8 * i)) & 0xFF);
                auto pick = [&](uint32_t s) { return s == 0 ? src : s == 1 ? dst : 0; };
                // (A - B) * C / 128 + D. With source 200, destination 100, A source, B and D
                // destination, and a factor of 0x40, this is (100 * 64 >> 7) + 100 = 150. The
                // shift rounds negative products down, so -1 >> 7 is -1, not 0.
                const int32_t v = ((pick(sel[0]) - pick(sel[1])) * cf >> 7) + pick(sel[3]);
                // COLCLAMP 0 keeps the low 8 bits of the sum.
                *ch[i] =
                    (p.colclamp & 1) != 0 ? uint32_t(std::clamp(v, 0, 255)) : uint32_t(v) & 0xFF;
            }
        }
        const uint32_t outA = ((c.fba & 1) && fpsm != PSMCT24) ? (a | 0x80) : a;
        uint32_t word = outA << 24 | b << 16 | g << 8 | r;
        // Set mask bits keep the destination. The mask is applied in the 32-bit layout, before the
        // narrowing below, so it lines up with the widened cd of a 16-bit frame.
        if (c.fbmsk)
            word = (word & ~c.fbmsk) | (cd & c.fbmsk);
        if (keepAlpha)
            word = (word & 0xFFFFFF) | (cd & 0xFF000000u);
        // Undoes expand16() by dropping the low three bits, so channels kept from the destination
        // come back unchanged.
        if (is16(fpsm))
            word = ((word >> 3) & 0x1F) | ((word >> 11) & 0x1F) << 5 | ((word >> 19) & 0x1F) << 10 |
                   (word >> 31) << 15;
        if (knownFrame(fpsm))
            img.write(fpsm, fb, fw, x, y, word);
    }
    // Depth is written after colour and wins if both land on the same word.
    if (depth && !c.zmsk && knownFrame(zpsm))
        img.write(zpsm, c.zbp * 32, fw, x, y, z);
    return true;
}

// ---- Primitives -----------------------------------------------------------

struct Counts {
    // box counts the pixels visited, inside those that pass coverage, and written those for which
    // pixel() returned true. The big pair repeats the first two for large triangles only. Points
    // and lines are not counted.
    uint64_t box = 0, inside = 0, written = 0, texsamples = 0, bigbox = 0, biginside = 0;
};

inline uint32_t colourOf(const GSRasterVertex& v) {
    return v.r | uint32_t(v.g) << 8 | uint32_t(v.b) << 16 | uint32_t(v.a) << 24;
}

// Coverage comes from three weights that sum to about one. There is no tie rule for edges, so a
// pixel centre exactly on an edge shared by two triangles is drawn by both.
inline void triangle(Image& img, const Image& tex, const GSRasterPrim& p, Counts& n) {
    const auto& c = p.context;
    const GSRasterVertex* v = p.vertices;
    // Coverage drops the fraction of the window offset; the depth plane further down uses all of
    // it.
    const float ox = float(c.ofx >> 4), oy = float(c.ofy >> 4);
    const float x0 = v[0].x - ox, y0 = v[0].y - oy, x1 = v[1].x - ox, y1 = v[1].y - oy;
    const float x2 = v[2].x - ox, y2 = v[2].y - oy;
    auto clampTo = [](int32_t q, int32_t lo, int32_t hi) { return q < lo ? lo : std::min(q, hi); };
    // Both ends are clamped into the scissor, so a triangle wholly outside still leaves a row or
    // column of candidates, which the weight test then rejects.
    const int32_t left = clampTo(int32_t(std::floor(std::min({x0, x1, x2}))), c.scax0, c.scax1);
    const int32_t right = clampTo(int32_t(std::ceil(std::max({x0, x1, x2}))), c.scax0, c.scax1);
    const int32_t top = clampTo(int32_t(std::floor(std::min({y0, y1, y2}))), c.scay0, c.scay1);
    const int32_t bottom = clampTo(int32_t(std::ceil(std::max({y0, y1, y2}))), c.scay0, c.scay1);
    const float e0 = y1 - y2, f0 = x2 - x1, e1 = y2 - y0, f1 = x0 - x2;
    // Twice the signed area. Slivers near zero are skipped before the division, and s makes the
    // weights positive inside for either winding.
    const float D = (y0 - y2) * f0 + (x0 - x2) * e0;
    if (std::fabs(D) < 0.001f)
        return;
    const float s = D < 0 ? -1.0f : 1.0f;
    const float invAbs = 1.0f / std::fabs(D);
    const double invD = double(invAbs) * double(s);
    const double reach =
        std::max(std::fabs(right + 1.0 - double(x2)), std::fabs(left - double(x2)));
    // The slight tolerance lets pixel centres on an edge through despite float rounding.
    const float T = -0.0001f;
    // Texture coordinates are taken at the pixel's integer position, half a
    // pixel before the centre the coverage test uses.
    const float shift0 = ((0.5f * (e0 + f0)) * s) * invAbs;
    const float shift1 = ((0.5f * (e1 + f1)) * s) * invAbs;
    // Depth is taken at the integer position in window coordinates, with
    // the whole offset removed: the plane through the vertices, worked out
    // exactly from the 12.4 positions, its fraction dropped, and kept within
    // the vertices' depths where that position lies outside.
    int64_t qx[3], qy[3], qz[3];
    for (int i = 0; i < 3; ++i) {
        qx[i] = int64_t(double(v[i].x) * 16) - int64_t(c.ofx);
        qy[i] = int64_t(double(v[i].y) * 16) - int64_t(c.ofy);
        qz[i] = int64_t(v[i].z);
    }
    // Positions are in sixteenths of a pixel, so zx / det and zy / det are the depth steps per
    // sixteenth along x and y.
    const int64_t det = (qx[1] - qx[0]) * (qy[2] - qy[0]) - (qx[2] - qx[0]) * (qy[1] - qy[0]);
    const int64_t zx = (qz[1] - qz[0]) * (qy[2] - qy[0]) - (qz[2] - qz[0]) * (qy[1] - qy[0]);
    const int64_t zy = (qx[1] - qx[0]) * (qz[2] - qz[0]) - (qx[2] - qx[0]) * (qz[1] - qz[0]);
    const double zlo = std::min({v[0].z, v[1].z, v[2].z});
    const double zhi = std::max({v[0].z, v[1].z, v[2].z});
    auto depthAt = [&](int32_t x, int32_t y) {
        if (det == 0)
            return depthOf(std::clamp(v[0].z, zlo, zhi));
        // The slopes can take about 49 bits and the positions some 17 more, which would overflow
        // 64.
        __int128 num =
            __int128(zx) * (16 * int64_t(x) - qx[0]) + __int128(zy) * (16 * int64_t(y) - qy[0]);
        __int128 den = det;
        if (den < 0) {
            num = -num;
            den = -den;
        }
        // Rounds down where C++ division rounds towards zero: -7 / 2 gives -3 with a remainder, so
        // -4. This needs the positive denominator arranged above.
        const __int128 q = num / den - (num % den != 0 && num < 0 ? 1 : 0);
        return depthOf(std::clamp(double(qz[0]) + double(q), zlo, zhi));
    };
    Counts here;
    for (int32_t y = top; y <= bottom; ++y) {
        const float yc = float(y) + 0.5f;
        const double dy = double(yc) - double(y2);
        const double ck0 = (double(f0) * dy - double(x2) * double(e0)) * invD;
        const double ck1 = (double(f1) * dy - double(x2) * double(e1)) * invD;
        const double bks[3] = {double(e0) * invD, double(e1) * invD,
                               -(double(e0) * invD + double(e1) * invD)};
        // A bound on how far the float weights below may stray from these doubles. It widens the
        // span, so that narrowing does not lose a pixel the exact test would accept.
        const double err0 = (std::fabs(double(e0)) * reach + std::fabs(double(f0) * dy) + 1) *
                                1e-6 * std::fabs(invD) +
                            1e-6;
        const double err1 = (std::fabs(double(e1)) * reach + std::fabs(double(f1) * dy) + 1) *
                                1e-6 * std::fabs(invD) +
                            1e-6;
        // Along a row each weight is cks + bks * (x + 0.5), which is solved below for the x where
        // it reaches the tolerance.
        const double cks[3] = {ck0, ck1, 1 - ck0 - ck1};
        const double errs[3] = {err0, err1, err0 + err1 + 1e-6};
        int32_t start = left, end = right;
        for (int k = 0; k < 3; ++k) {
            const double r = double(T) - errs[k] - cks[k];
            // This weight does not change along the row, so it rules out the whole row or nothing.
            if (std::fabs(bks[k]) < 1e-12) {
                if (r > 0)
                    end = start - 1;
            } else {
                const double o = r / bks[k] - 0.5;
                // The crossing is too far away to convert to int32, so the row lies entirely on
                // one side of it.
                if (std::fabs(o) >= 1e9) {
                    if ((o > 0) == (bks[k] > 0))
                        end = start - 1;
                } else if (bks[k] > 0) {
                    // Two more pixels of slack: a crossing at 49.5 starts the row at 47. A rising
                    // weight bounds the start, a falling one the end.
                    start = std::max(start, int32_t(std::floor(o - 2)));
                } else {
                    end = std::min(end, int32_t(std::ceil(o + 2)));
                }
            }
        }
        if (start > end)
            continue;
        here.box += end - start + 1;
        for (int32_t x = start; x <= end; ++x) {
            const float xc = float(x) + 0.5f;
            // This float test alone decides coverage. Keep the order of operations, as pixels near
            // an edge depend on the rounding.
            const float w0 = ((e0 * (xc - x2) + f0 * (yc - y2)) * s) * invAbs;
            const float w1 = ((e1 * (xc - x2) + f1 * (yc - y2)) * s) * invAbs;
            const float w2 = (1.0f - w0) - w1;
            if (w0 < T || w1 < T || w2 < T)
                continue;
            ++here.inside;
            auto mix = [&](uint8_t a0, uint8_t a1, uint8_t a2) {
                return byteOf((float(a0) * w0 + float(a1) * w1) + float(a2) * w2);
            };
            // Flat shading takes the last vertex's colour; fog below is interpolated either way.
            uint32_t colour = colourOf(v[2]);
            if (p.attributes[1])
                colour = mix(v[0].r, v[1].r, v[2].r) | uint32_t(mix(v[0].g, v[1].g, v[2].g)) << 8 |
                         uint32_t(mix(v[0].b, v[1].b, v[2].b)) << 16 |
                         uint32_t(mix(v[0].a, v[1].a, v[2].a)) << 24;
            if (p.attributes[2]) {
                // Moves the weights to the pixel's corner. They may turn slightly negative at an
                // edge, so coordinates can fall just outside the vertices' range.
                const float t0 = w0 - shift0, t1 = w1 - shift1, t2 = (1.0f - t0) - t1;
                float u, t;
                if (p.attributes[6]) {
                    // UV is 12.4 fixed point: an interpolated 40.9 is cut to 40, which is 2.5
                    // texels.
                    u = float(uint32_t(toInt((float(v[0].u) * t0 + float(v[1].u) * t1) +
                                             float(v[2].u) * t2)) &
                              0xFFFF) *
                        0.0625f;
                    t = float(uint32_t(toInt((float(v[0].v) * t0 + float(v[1].v) * t1) +
                                             float(v[2].v) * t2)) &
                              0xFFFF) *
                        0.0625f;
                } else {
                    float q = (v[0].q * t0 + v[1].q * t1) + v[2].q * t2;
                    // Written as a negation so that NaN, as well as a Q near zero, is replaced by
                    // one.
                    if (!(std::fabs(q) > 1e-8f))
                        q = 1.0f;
                    u = (((v[0].s * t0 + v[1].s * t1) + v[2].s * t2) * (1.0f / q)) *
                        float(p.textureWidth);
                    t = (((v[0].t * t0 + v[1].t * t1) + v[2].t * t2) * (1.0f / q)) *
                        float(p.textureHeight);
                }
                // CLAMP packs the two modes in bits 0 to 3, then four 10-bit bounds from bits 4,
                // 14, 24 and 34.
                const uint64_t cl = c.clamp;
                const Texel tu = wrap(u, p.textureWidth, cl & 3, (cl >> 4) & 0x3FF,
                                      (cl >> 14) & 0x3FF, p.linearFilter);
                const Texel tv = wrap(t, p.textureHeight, (cl >> 2) & 3, (cl >> 24) & 0x3FF,
                                      (cl >> 34) & 0x3FF, p.linearFilter);
                colour = textureFunction(p, colour, sample(img, tex, p, tu, tv));
            }
            const uint8_t f = mix(v[0].f, v[1].f, v[2].f);
            if (pixel(img, p, x, y, colour, f, depthAt(x, y)))
                ++here.written;
        }
    }
    n.box += here.box;
    n.inside += here.inside;
    n.written += here.written;
    if (p.attributes[2])
        n.texsamples += here.inside;
    // Measured on the clamped bounding box, not on the spans: 256 x 256 is the smallest square
    // that counts.
    if (int64_t(bottom - top + 1) * (right - left + 1) >= 65536) {
        n.bigbox += here.box;
        n.biginside += here.inside;
    }
}

inline void sprite(Image& img, const Image& tex, const GSRasterPrim& p, Counts& n) {
    const auto& c = p.context;
    const GSRasterVertex& a = p.vertices[0];
    const GSRasterVertex& b = p.vertices[1];
    const int32_t xa = int32_t(a.x) - (c.ofx >> 4), ya = int32_t(a.y) - (c.ofy >> 4);
    const int32_t xb = int32_t(b.x) - (c.ofx >> 4), yb = int32_t(b.y) - (c.ofy >> 4);
    const int32_t left = std::min(xa, xb), top = std::min(ya, yb);
    // The far edge is left out: corners at 10 and 20 cover 10 to 19. A sprite of no width or
    // height still covers one pixel.
    const int32_t w = std::max(std::abs(xb - xa), 1), h = std::max(std::abs(yb - ya), 1);
    const int32_t x0 = std::max(left, int32_t(c.scax0)),
                  x1 = std::min(left + w - 1, int32_t(c.scax1));
    const int32_t y0 = std::max(top, int32_t(c.scay0)),
                  y1 = std::min(top + h - 1, int32_t(c.scay1));
    if (x0 > x1 || y0 > y1)
        return;
    // Depth, colour and fog come from the second vertex and are constant over the sprite.
    const uint32_t z = depthOf(b.z);
    float ua = 0, va = 0, ub = 0, vb = 0;
    const bool fst = p.attributes[6];
    const float tw = p.textureWidth, th = p.textureHeight;
    if (fst) {
        ua = float(a.u) * 0.0625f, va = float(a.v) * 0.0625f, ub = float(b.u) * 0.0625f,
        vb = float(b.v) * 0.0625f;
    } else {
        const float qa = std::fabs(a.q) > 1e-8f ? a.q : 1.0f;
        const float qb = std::fabs(b.q) > 1e-8f ? b.q : 1.0f;
        ua = (a.s / qa) * tw, va = (a.t / qa) * th, ub = (b.s / qb) * tw, vb = (b.t / qb) * th;
    }
    auto coordinate = [&](int32_t i, int32_t origin, int32_t size, float lo, float hi, float ts) {
        // Measured from the unclipped edge, so the scissor does not shift the texture. No half
        // pixel is added: 10 texels over 10 pixels gives 2.0 at the third pixel.
        float q = (float(i - origin) / std::max(1.0f, float(size))) * (hi - lo) + lo;
        if (fst) {
            // UV is rounded to the nearest sixteenth, where triangle() truncates.
            const int32_t s16 = std::clamp(toInt(q * 16 + 0.5f), 0, 65535);
            return float(s16) * 0.0625f;
        }
        // Not a no-op in floats: the division and multiplication can change the last bit, and so
        // the texel chosen.
        return (q / ts) * ts;
    };
    const uint64_t cl = c.clamp;
    uint64_t written = 0;
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t x = x0; x <= x1; ++x) {
            uint32_t colour = colourOf(b);
            if (p.attributes[2]) {
                const Texel tu = wrap(coordinate(x, left, w, ua, ub, tw), p.textureWidth, cl & 3,
                                      (cl >> 4) & 0x3FF, (cl >> 14) & 0x3FF, p.linearFilter);
                const Texel tv =
                    wrap(coordinate(y, top, h, va, vb, th), p.textureHeight, (cl >> 2) & 3,
                         (cl >> 24) & 0x3FF, (cl >> 34) & 0x3FF, p.linearFilter);
                colour = textureFunction(p, colour, sample(img, tex, p, tu, tv));
            }
            written += pixel(img, p, x, y, colour, b.f, z);
        }
    }
    const uint64_t count = uint64_t(y1 - y0 + 1) * (x1 - x0 + 1);
    n.box += count;
    n.inside += count;
    n.written += written;
    if (p.attributes[2])
        n.texsamples += count;
}

// Integer stepping along the longer axis, with both end points drawn. Nothing is clipped
// beforehand, so pixel() rejects what lies outside the scissor. Lines are not textured.
inline void line(Image& img, const GSRasterPrim& p) {
    const auto& c = p.context;
    const GSRasterVertex& a = p.vertices[0];
    const GSRasterVertex& b = p.vertices[1];
    int32_t x = int32_t(a.x) - (c.ofx >> 4), y = int32_t(a.y) - (c.ofy >> 4);
    const int32_t xb = int32_t(b.x) - (c.ofx >> 4), yb = int32_t(b.y) - (c.ofy >> 4);
    const int32_t dx = std::abs(xb - x), dy = std::abs(yb - y);
    const int32_t sx = x < xb ? 1 : -1, sy = y < yb ? 1 : -1;
    // At least one, so that a line whose ends share a pixel does not divide zero by zero.
    const int32_t n = std::max(std::max(dx, dy), 1);
    int32_t err = dx - dy;
    for (int32_t i = 0;; ++i) {
        const float t = float(i) / float(n);
        auto mix = [&](uint8_t c0, uint8_t c1) {
            return byteOf(float(int(c1) - int(c0)) * t + float(c0));
        };
        uint32_t colour = colourOf(b);
        if (p.attributes[1])
            colour = mix(a.r, b.r) | uint32_t(mix(a.g, b.g)) << 8 | uint32_t(mix(a.b, b.b)) << 16 |
                     uint32_t(mix(a.a, b.a)) << 24;
        pixel(img, p, x, y, colour, mix(a.f, b.f), depthOf((b.z - a.z) * double(t) + a.z));
        if (x == xb && y == yb)
            break;
        // Taken once before both checks, so a single step can move in x and y together. Testing
        // the updated err instead would change the path.
        const int32_t e2 = 2 * err;
        if (e2 >= -dy)
            err -= dy, x += sx;
        if (e2 <= dx)
            err += dx, y += sy;
    }
}

// Strips and fans are handled like separate lines and triangles, so p must already hold the
// vertices of one primitive. Type 7 draws nothing.
inline void draw(Image& img, const Image& tex, const GSRasterPrim& p, Counts& n) {
    switch (p.attributes[0] & 7) {
    case 0: {
        const GSRasterVertex& a = p.vertices[0];
        // The position is cut to a whole pixel, and a point ignores texturing.
        pixel(img, p, int32_t(a.x) - (p.context.ofx >> 4), int32_t(a.y) - (p.context.ofy >> 4),
              colourOf(a), a.f, depthOf(a.z));
        break;
    }
    case 1:
    case 2:
        line(img, p);
        break;
    case 3:
    case 4:
    case 5:
        triangle(img, tex, p, n);
        break;
    case 6:
        sprite(img, tex, p, n);
        break;
    default:
        break;
    }
}

} // namespace gs_reference
