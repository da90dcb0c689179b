/*
 * Checks the reference draw-scanline against a second way of working out the same pixels.
 * RandomScene fills a Scene with key, masks, span start and gradients, and RandomTexture adds
 * texels and sampling registers. That one Scene can then go to PixelModel::Draw, which writes into
 * a byte vector, and to DrawReference, which turns it into draw parameters, runs the scalar setup
 * and draws into a GSLocalMemory. Both use the same frame and depth bases, so equal starting
 * memory should end up equal. The key has to be final before coordinates and texels are made,
 * because their ranges and the row stride depend on it.
 */
#pragma once

// Spans of the reference draw-scanline and an independent model that
// computes each pixel alone, from the GS manual's formulas and the
// fixed-point rules of the renderer; shared by the tests and the fuzzer.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "GSDrawScanline.h"
#include "gs_manual.h"
#include "orvex/GS/GSLocalMemory.h"
#include "sw_scalar_setup.h"

namespace sw_test {

using isa_native::GSDrawScanline;
using isa_native::GSScanlineLocalData;
using isa_native::GSVertexSW;
using isa_native::ScanlineDrawParams;
using isa_native::ScanlineKey;

// Gives a 640-pixel buffer width. RandomScene's own spans end at x 519 at most and stay above row
// 60, so frame pages from 0 and depth pages from 256 do not meet.
constexpr std::uint32_t kFbp = 0, kZbp = 256, kBw = 10; // pages, pages, 64-pixel units
// Format class to PSM; class 3 (no buffer) binds the 32-bit layout.
constexpr std::uint8_t kFramePsm[4] = {0x00, 0x01, 0x02, 0x00};
constexpr std::uint8_t kDepthPsm[4] = {0x30, 0x31, 0x32, 0x30};

// A texture and its sampling registers as the front would hand them over:
// level-0 size, wrap modes (CLAMP), the mip limit and LOD terms (TEX1), and
// texels for every level at the row stride of level 0.
struct TextureSet {
    int logW = 3, logH = 3;
    unsigned wms = 0, wmt = 0;
    // In mode 2 these are the lowest and highest texel; in mode 3 the min value is an AND mask and
    // the max value is ORed in.
    int minu = 0, maxu = 0, minv = 0, maxv = 0;
    int mxl = 0, L = 0, K = 0;
    // Each level is allocated at the full level-0 size, so a wrapped coordinate of a smaller level
    // stays inside its vector.
    std::vector<std::uint32_t> level32[7];
    std::vector<std::uint8_t> level8[7];
    std::uint32_t palette[256] = {};

    // Needs logH to be set and a stride no smaller than the width. The texels take a single rng
    // draw whatever the texture size, as a small generator seeded from it makes the rest.
    void Fill(std::mt19937& rng, int stride) {
        std::uint32_t x = rng();
        for (int l = 0; l < 7; l++) {
            const std::size_t n = static_cast<std::size_t>(stride) << logH;
            level32[l].resize(n);
            level8[l].resize(n);
            for (std::size_t i = 0; i < n; i++) {
                x = x * 1664525u + 1013904223u;
                // The low bits of a power-of-two congruential generator repeat after short
                // periods, so higher bits are folded in here, and the 8-bit index uses the top
                // byte.
                level32[l][i] = x ^ (x >> 13);
                level8[l][i] = static_cast<std::uint8_t>(x >> 24);
            }
        }
        for (std::uint32_t& c : palette)
            c = rng();
    }
};

// All inputs of one horizontal span. The span member holds the values at pixel left, and grad the
// change per pixel.
struct Scene {
    ScanlineKey key;
    // Not owned: the TextureSet must outlive each use of the scene. Null goes with tfx 4, where no
    // texel is read.
    const TextureSet* tex = nullptr;
    int pixels, left, top;
    alignas(32) GSVertexSW span;
    alignas(32) GSVertexSW grad;
    // A set mask bit keeps the bit in memory. The model does not read depthMask; it limits depth
    // writes by the format's field instead.
    std::uint32_t frameMask, depthMask, alphaRef, fix, fogColour;
    std::int16_t dither[4][4];
};

// One pixel at a time from the GS manual's formulas and the fixed-point
// interpolation rules; no lanes, no groups except for counting how often a
// pixel's value was stepped.
class PixelModel {
public:
    explicit PixelModel(std::vector<std::uint8_t>& mem) : m_mem(mem) {}

    void Draw(const Scene& sc) {
        const ScanlineKey k = sc.key;
        for (int i = 0; i < sc.pixels; i++)
            Pixel(sc, k, sc.left + i, sc.top, i);
    }

    // Returns the raw element. For a 24-bit format the unused top byte comes along, so callers
    // mask it or ignore it.
    std::uint32_t Read(std::uint8_t psm, std::uint32_t page, int x, int y) const {
        const auto at = gs_manual::locate(psm, page * 32, kBw, static_cast<std::uint32_t>(x),
                                          static_cast<std::uint32_t>(y));
        return Load(psm, at.byte);
    }
    void Write(std::uint8_t psm, std::uint32_t page, int x, int y, std::uint32_t v,
               std::uint32_t keep) {
        const auto at = gs_manual::locate(psm, page * 32, kBw, static_cast<std::uint32_t>(x),
                                          static_cast<std::uint32_t>(y));
        const std::uint32_t bits = gs_manual::elementBits(psm);
        const std::uint32_t field = bits == 32 ? 0xFFFFFFFFu : bits == 24 ? 0xFFFFFFu : 0xFFFFu;
        const std::uint32_t old = Load(psm, at.byte);
        // Bits outside the format's field or set in keep survive. With a 24-bit format and keep
        // 0x0000FF, take is 0xFFFF00, so the low byte and the top byte stay as they were.
        const std::uint32_t take = field & ~keep;
        const std::uint32_t out = (old & ~take) | (v & take);
        std::memcpy(m_mem.data() + at.byte, &out, bits == 16 ? 2 : 4);
    }

private:
    // The element at `byte`: a 16-bit one is two bytes, and the last of
    // local memory has no more after it.
    std::uint32_t Load(std::uint8_t psm, std::size_t byte) const {
        std::uint32_t v = 0;
        std::memcpy(&v, m_mem.data() + byte, gs_manual::elementBits(psm) == 16 ? 2 : 4);
        return v;
    }

    // Follows a value that is stepped in 16-bit integers once per group of eight, so the lost
    // fractions are part of the result. With start 100, d 0.3, lane 3 and two steps: 100 + 0 + 2 +
    // 2 = 104, where exact arithmetic gives 105.7.
    static std::uint16_t Lerp16(float start, float d, int lane, int steps, bool clampLow) {
        auto v = static_cast<std::uint16_t>(sw_test::Trunc(start) +
                                            sw_test::Trunc(static_cast<float>(lane) * d));
        const auto g = static_cast<std::uint16_t>(sw_test::Trunc(8.0f * d));
        for (int s = 0; s < steps; s++) {
            v = static_cast<std::uint16_t>(v + g);
            // Clamps after each step and not just at the end, because the next step starts from
            // the clamped value. Valid colours reach 32640, so a set sign bit means the value fell
            // below zero.
            if (clampLow && static_cast<std::int16_t>(v) < 0)
                v = 0;
        }
        return v;
    }

    // Texel coordinate wrapping by the CLAMP register's modes, at mip level l.
    static int WrapTexel(int c, unsigned mode, int logSize, int mn, int mx, int l) {
        // l must not exceed logSize. RandomTexture keeps mxl within the smaller of the two sizes,
        // and Lod limits the level to mxl.
        const int size = 1 << (logSize - l);
        switch (mode) {
        case 0:
            // The remainder takes the sign of c, hence the second step: for c = -3 and size 8, -3
            // + 8 = 5.
            return ((c % size) + size) % size;
        case 1:
            return std::clamp(c, 0, size - 1);
        case 2:
            return std::clamp(c, mn >> l, mx >> l);
        default:
            // With mn = 3 and mx = 4 at level 0, texel 9 becomes (9 & 3) | 4 = 5.
            return (c & (mn >> l)) | (mx >> l);
        }
    }
    static int Sat16(int c) { return std::clamp(c, -32768, 32767); }

    // One texel colour (r, g, b, a) at level l from a 16.16 coordinate that
    // already is at the level's scale.
    static std::array<int, 4> SampleLevel(const Scene& sc, ScanlineKey k, int l, std::int32_t u,
                                          std::int32_t v) {
        const TextureSet& t = *sc.tex;
        // Must equal the stride given to TextureSet::Fill. It is the same for every level, so it
        // is not shifted by l.
        const int stride = 1 << (k.tw + 3);
        const auto texel = [&](int tx, int ty) {
            const std::size_t at = static_cast<std::size_t>(ty) * static_cast<std::size_t>(stride) +
                                   static_cast<std::size_t>(tx);
            const std::uint32_t c = k.tlu ? t.palette[t.level8[l][at]] : t.level32[l][at];
            return std::array<int, 4>{static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
                                      static_cast<int>((c >> 16) & 0xFF),
                                      static_cast<int>(c >> 24)};
        };
        const int x0 = Sat16(u >> 16), y0 = Sat16(v >> 16);
        const int ux = WrapTexel(x0, t.wms, t.logW, t.minu, t.maxu, l);
        const int vy = WrapTexel(y0, t.wmt, t.logH, t.minv, t.maxv, l);
        if (!k.ltf)
            return texel(ux, vy);
        // The neighbour is stepped first and wrapped afterwards: under REPEAT with width 8, texel
        // 7 blends with texel 0.
        const int ux1 = WrapTexel(x0 + 1, t.wms, t.logW, t.minu, t.maxu, l);
        const int vy1 = WrapTexel(y0 + 1, t.wmt, t.logH, t.minv, t.maxv, l);
        // Just the top four fraction bits weigh the blend: a fraction of 0xC000 gives 12
        // sixteenths.
        const int a = (u & 0xFFFF) >> 12, b = (v & 0xFFFF) >> 12;
        const auto c00 = texel(ux, vy), c10 = texel(ux1, vy), c01 = texel(ux, vy1),
                   c11 = texel(ux1, vy1);
        std::array<int, 4> out{};
        // The shift rounds down for negative differences too: from 10 to 5 at weight 8 is 10 +
        // (-40 >> 4) = 7. As each pass rounds, blending in x before y is part of the result.
        const auto lerp = [](int p, int q, int w) { return p + (((q - p) * w) >> 4); };
        for (int c = 0; c < 4; c++)
            out[c] = lerp(lerp(c00[c], c10[c], a), lerp(c01[c], c11[c], a), b);
        return out;
    }

public:
    // log2 |q| by the renderer's polynomial on the mantissa m in [1, 2).
    static float Log2Approx(float q) {
        int e;
        // frexp gives a mantissa in [0.5, 1), so doubling it means taking one off the exponent
        // below. A zero q has no logarithm and must not get here.
        const float m = 2.0f * std::frexp(std::fabs(q), &e);
        const float c0 = 0.2044460028409958f, c1 = -1.0491305589675903f, c2 = 2.2833027839660645f;
        // The factor m - 1 makes powers of two exact: q = 4 gives m = 1, e = 3 and the result 2.
        // Just below the next power the polynomial reaches about 1.003 instead of 1, and the model
        // has to share that error.
        return ((c0 * m + c1) * m + c2) * (m - 1.0f) + static_cast<float>(e - 1);
    }
    // LOD in 16.16 from the TEX1 rule LOD = (log2(1/|q|) << L) + K, K in
    // 1/16 units; with LCM the K term alone.
    static std::int32_t Lod(const Scene& sc, ScanlineKey k, float q) {
        const TextureSet& t = *sc.tex;
        // Blending two levels also reads level l + 1. Taking off one 1/65536 keeps l at mxl - 1 or
        // less: with mxl = 1 the limit is 65535, which is level 0 with the largest fraction.
        const float lodMax = static_cast<float>(t.mxl << 16) - (k.mmin == 2 ? 1.0f : 0.0f);
        // One sixteenth is 4096 in 16.16. With q = 0.25, L = 0 and K = 8 the sum below is 131072 +
        // 32768, a LOD of 2.5.
        float lod = static_cast<float>(t.K * 4096);
        if (!k.lcm)
            lod = -Log2Approx(q) * static_cast<float>(1 << (t.L + 16)) + lod;
        // Written as a negated comparison so that a NaN also becomes 0 before the integer
        // conversion.
        if (!(lod > 0.0f))
            lod = 0.0f;
        lod = std::min(lod, lodMax);
        return static_cast<std::int32_t>(std::nearbyint(lod));
    }

private:
    // Picks the mip levels and shifts the coordinates to their scale, then leaves wrapping and
    // filtering to SampleLevel. q matters only when Lod uses it.
    static std::array<int, 4> Sample(const Scene& sc, ScanlineKey k, std::int32_t u, std::int32_t v,
                                     float q) {
        if (k.mmin == 0) {
            // Without mip levels, coordinates under fst are used as they stand; those divided by q
            // get the half-texel shift here.
            if (k.ltf && !k.fst) {
                u -= 0x8000;
                v -= 0x8000;
            }
            return SampleLevel(sc, k, 0, u, v);
        }
        const std::int32_t lod = Lod(sc, k, q);
        // Half a texel at the level being sampled, so it is taken off after the shift: 5.0 at
        // level 1 becomes 2.5 - 0.5 = 2.0.
        const int half = k.ltf ? 0x8000 : 0;
        if (k.mmin == 1) {
            // Rounds to the nearest level: 1.5 is 0x18000, and adding 0x8000 gives level 2.
            const int l = (lod + 0x8000) >> 16;
            return SampleLevel(sc, k, l, (u >> l) - half, (v >> l) - half);
        }
        const int l = lod >> 16;
        const int w = lod & 0xFFFF;
        const auto c0 = SampleLevel(sc, k, l, (u >> l) - half, (v >> l) - half);
        const auto c1 = SampleLevel(sc, k, l + 1, (u >> (l + 1)) - half, (v >> (l + 1)) - half);
        std::array<int, 4> out{};
        // The weight loses its lowest bit, as in a signed 16-bit high multiply of a doubled
        // difference. With w = 0x8000 and a difference of 100 this adds 100 * 2 * 0x4000 >> 16 =
        // 50.
        for (int c = 0; c < 4; c++)
            out[c] = c0[c] + (((c1[c] - c0[c]) * 2 * (w >> 1)) >> 16);
        return out;
    }

    // The order of the steps decides what a rejected pixel leaves behind. Depth, alpha and
    // destination alpha tests all come before the first Write, so an early return from them
    // changes neither buffer.
    void Pixel(const Scene& sc, ScanlineKey k, int x, int y, int i) {
        const bool sprite = k.prim == 3;
        const int start = k.notest ? 0 : (sc.left & 7);
        // Groups are aligned to eight pixels of the row, so lane is an offset from the first pixel
        // and can be negative. With left = 5 and i = 3, p is 8, which is group 1 and lane -5: one
        // step of 8 less 5 lands on pixel 3.
        const int p = start + i;
        const int groups = p / 8;
        const int lane = p % 8 - start;
        const bool fb = k.fb() != 0;
        const GSVertexSW& v = sc.span;
        const GSVertexSW& d = sc.grad;

        // Depth.
        std::uint32_t z = 0;
        if (k.zb()) {
            if (sprite) {
                z = v.texU[3];
            } else if (k.zequal) {
                // Goes through a 64-bit integer because depths from 2^31 up do not fit a signed
                // 32-bit one.
                z = static_cast<std::uint32_t>(static_cast<std::int64_t>(v.p.zd));
            } else {
                // The lane offset is computed in single precision and the group steps in double.
                // Adding step by step, not multiplying by groups, keeps the same accumulated
                // rounding as a stepped loop.
                double zd = v.p.zd + static_cast<double>(static_cast<float>(lane) *
                                                         static_cast<float>(d.p.zd));
                for (int s = 0; s < groups; s++)
                    zd += d.p.zd * 8.0;
                // The unsigned conversion goes through a signed one biased by
                // 2^31 + 0.5 - 2^-21, so near-integer fractions round up.
                z = k.zoverflow ? static_cast<std::uint32_t>(static_cast<std::int32_t>(
                                      std::nearbyint(zd - 2147483648.4999995))) +
                                      0x80000000u
                                : static_cast<std::uint32_t>(static_cast<std::int32_t>(zd));
            }
            // The limit is 0xFFFFFF for zpsm 1 and 0xFFFF for zpsm 2; for zpsm 0 the shift is zero
            // and nothing changes.
            if (!sprite && k.zclamp)
                z = std::min(z, 0xFFFFFFFFu >> (8 * k.zpsm));
        }
        const std::uint8_t zpsm = kDepthPsm[k.zpsm];
        const std::uint8_t fpsm = kFramePsm[k.fpsm];
        const std::uint32_t zfield = k.zpsm == 0 ? 0xFFFFFFFFu : k.zpsm == 1 ? 0xFFFFFFu : 0xFFFFu;
        if (k.ztest && k.ztst >= 2) {
            const std::uint32_t stored = Read(zpsm, kZbp, x, y) & zfield;
            // Full 32-bit depth compares unsigned, the narrower formats signed. An unclamped z of
            // 0x80000000 is therefore negative against a 24-bit stored value and fails.
            const bool pass =
                k.zpsm == 0
                    ? (k.ztst == 2 ? z >= stored : z > stored)
                    : (k.ztst == 2
                           ? static_cast<std::int32_t>(z) >= static_cast<std::int32_t>(stored)
                           : static_cast<std::int32_t>(z) > static_cast<std::int32_t>(stored));
            if (!pass)
                return;
        }
        bool writeZ = k.zw;
        bool writeRGB = k.fwrite, keepAlpha = false;

        // Colour: the vertex colour in 1/128 units, then the texture
        // function of TEX0.TFX/TCC.
        int vc[4];
        // 255 is held as 32640 here. The unrounded values are kept in vc because the texture
        // function multiplies with all their bits.
        for (int c = 0; c < 4; c++)
            vc[c] = k.iip ? Lerp16(v.rgba[c], d.rgba[c], lane, groups, true)
                          : sw_test::Trunc(v.rgba[c]) & 0xFFFF;
        int R = vc[0] >> 7, G = vc[1] >> 7, B = vc[2] >> 7, A = vc[3] >> 7;
        if (fb && k.tfx != 4) {
            std::int32_t tu = 0, tv = 0;
            float q = 0;
            // Affine coordinates step as integers, truncating each group step. The other path
            // steps u, v and q as floats and divides at each pixel, since only the products with q
            // are linear along the span.
            if (k.fst) {
                const auto step = [&](float start, float dd) {
                    std::int32_t c =
                        sw_test::Trunc(start) + sw_test::Trunc(static_cast<float>(lane) * dd);
                    for (int s = 0; s < groups; s++)
                        c += sw_test::Trunc(8.0f * dd);
                    return c;
                };
                tu = step(v.tex[0], d.tex[0]);
                tv = sprite && k.mmin == 0 ? sw_test::Trunc(v.tex[1]) : step(v.tex[1], d.tex[1]);
            } else {
                const auto step = [&](float start, float dd) {
                    float c = start + static_cast<float>(lane) * dd;
                    for (int s = 0; s < groups; s++)
                        c += 8.0f * dd;
                    return c;
                };
                q = step(v.tex[2], d.tex[2]);
                tu = sw_test::Trunc(step(v.tex[0], d.tex[0]) / q);
                tv = sw_test::Trunc(step(v.tex[1], d.tex[1]) / q);
            }
            const auto t = Sample(sc, k, tu, tv, q);
            const int av = vc[3] >> 7;
            // (T * V) >> 7 with V in 1/128 units.
            const auto mod = [](int tc, int vcc) { return (tc * vcc) >> 14; };
            // Vertex colours above 128 brighten, hence the limit: texel 200 with vertex 255 is 200
            // * 32640 >> 14 = 398, stored as 255.
            const auto sat = [](int c) { return std::clamp(c, 0, 255); };
            switch (k.tfx) {
            case 0:
                R = sat(mod(t[0], vc[0]));
                G = sat(mod(t[1], vc[1]));
                B = sat(mod(t[2], vc[2]));
                A = k.tcc ? sat(mod(t[3], vc[3])) : av;
                break;
            case 1:
                R = t[0];
                G = t[1];
                B = t[2];
                A = k.tcc ? t[3] : av;
                break;
            // Both remaining functions add the vertex alpha to the modulated colour. They differ
            // in alpha when tcc is set: tfx 2 adds the vertex alpha to the texel's, tfx 3 takes
            // the texel's alone.
            default:
                R = sat(mod(t[0], vc[0]) + av);
                G = sat(mod(t[1], vc[1]) + av);
                B = sat(mod(t[2], vc[2]) + av);
                A = !k.tcc ? av : k.tfx == 2 ? std::min(t[3] + av, 255) : t[3];
                break;
            }
        }
        // Without abe, alpha becomes 128, which is a factor of 1.0 in the blend that aa1 also
        // switches on. It comes before the alpha test, so the test compares 128.
        if (k.aa1 && (!k.abe || A == 128))
            A = 128;

        // Alpha test (TEST.ATST with the reference as handed over).
        if (fb && k.atst != 1) {
            // In these cases a failing pixel would lose only writes that are off anyway, or the
            // alpha byte a 24-bit frame does not have.
            const bool pointless = (k.afail == 1 && !k.zw) || (k.afail == 2 && !k.fwrite) ||
                                   (k.afail == 3 && !k.zw && k.fpsm == 1);
            const int ref = static_cast<int>(sc.alphaRef);
            bool pass = true;
            switch (k.atst) {
            case 0:
                pass = false;
                break;
            case 3:
                pass = A <= ref;
                break;
            case 4:
                pass = A == ref;
                break;
            case 5:
                pass = A >= ref;
                break;
            case 7:
                pass = A != ref;
                break;
            // RandomKey does not pick atst 2 or 6, the values that would come here and pass.
            default:
                break;
            }
            if (!pass && !pointless) {
                switch (k.afail) {
                case 0:
                    return;
                case 1:
                    writeZ = false;
                    break;
                case 2:
                    writeRGB = false;
                    break;
                default:
                    writeZ = false;
                    keepAlpha = true;
                    break;
                }
            }
        }
        // Fog: C = F + (C - F) * f, f in 1/128 units of the fog byte.
        if (k.fwrite && k.fge) {
            std::uint16_t f;
            if (sprite) {
                f = static_cast<std::uint16_t>(sw_test::Trunc(v.pos[3]));
            } else {
                f = static_cast<std::uint16_t>(sw_test::Trunc(v.tex[3]) +
                                               sw_test::Trunc(static_cast<float>(lane) * d.tex[3]));
                // Fog steps go through Nearest where colour steps go through Trunc: a group step
                // of 2.6 counts as 3 here and would count as 2 there.
                for (int s = 0; s < groups; s++)
                    f = static_cast<std::uint16_t>(f + sw_test::Nearest(8.0f * d.tex[3]));
            }
            const int fr = static_cast<int>(sc.fogColour & 0xFF);
            const int fg = static_cast<int>((sc.fogColour >> 8) & 0xFF);
            const int fbv = static_cast<int>((sc.fogColour >> 16) & 0xFF);
            // Doubling the difference and keeping the high 16 bits divides by 32768, so the
            // largest f, 32640, is slightly under 1.0. With C = 255 and F = 0 the result is 510 *
            // 32640 >> 16 = 254.
            const auto fogOf = [f](int c, int F) {
                const auto twice =
                    static_cast<std::int16_t>(static_cast<std::uint16_t>((c - F) * 2));
                const int prod = twice * static_cast<std::int16_t>(f);
                return static_cast<std::int16_t>(static_cast<std::uint16_t>(F + (prod >> 16)));
            };
            R = fogOf(R, fr);
            G = fogOf(G, fg);
            B = fogOf(B, fbv);
        }
        const std::uint32_t stored = Read(fpsm, kFbp, x, y);
        // Destination alpha test.
        if (k.date && k.fpsm != 1) {
            const std::uint32_t bit = k.fpsm == 0 ? stored >> 31 : (stored >> 15) & 1;
            if (bit != k.datm)
                return;
        }
        // Depth is written before the colour return, so a draw with colour writes off still
        // updates it. The format's field inside Write protects the other bits, so keep is 0.
        if (writeZ)
            Write(zpsm, kZbp, x, y, z, 0);
        if (!k.fwrite || !writeRGB)
            return;
        // Blending: ((A - B) * C >> 7) + D.
        if (k.abe || k.aa1) {
            int dr, dg, db, da;
            // Five-bit channels are expanded with zero low bits, so 31 becomes 248 and not 255.
            // The single alpha bit counts as 128, or 1.0.
            if (k.fpsm == 2) {
                dr = static_cast<int>((stored & 0x1F) << 3);
                dg = static_cast<int>(((stored >> 5) & 0x1F) << 3);
                db = static_cast<int>(((stored >> 10) & 0x1F) << 3);
                da = (stored & 0x8000) ? 128 : 0;
            } else {
                dr = static_cast<int>(stored & 0xFF);
                dg = static_cast<int>((stored >> 8) & 0xFF);
                db = static_cast<int>((stored >> 16) & 0xFF);
                da = k.fpsm == 1 ? 128 : static_cast<int>(stored >> 24);
            }
            const int c = k.abec == 1 ? da : k.abec == 2 ? static_cast<int>(sc.fix) : A;
            const auto op = [](unsigned sel, int cs, int cd) {
                return sel == 0 || sel == 3 ? cs : sel == 1 ? cd : 0;
            };
            const auto blend = [&](int cs, int cd) {
                // With A and B alike the product is zero and D alone is left.
                if (k.abea == k.abeb)
                    return k.abed == 1 ? cd : k.abed == 2 ? 0 : cs;
                const int a = op(k.abea, cs, cd);
                const int b = k.abeb == 3 ? 0 : op(k.abeb, cs, cd);
                const int dd = k.abed == 3 ? 0 : op(k.abed, cs, cd);
                // Negative products round down, like positive ones: -130 gives -((130 + 127) >> 7)
                // = -2, where plain division would give -1.
                const int prod = (a - b) * c;
                return (prod >= 0 ? prod >> 7 : -((-prod + 127) >> 7)) + dd;
            };
            // With pabe set, a pixel whose alpha lacks its top bit keeps its unblended source
            // colour.
            if (!(k.pabe && !(A & 0x80))) {
                R = blend(R, dr);
                G = blend(G, dg);
                B = blend(B, db);
            }
        }
        // Dither follows blending and precedes the range step, because it can push a channel below
        // 0 or above 255.
        if (k.dthe && k.fpsm == 2) {
            const int dv = sc.dither[y & 3][x & 3];
            R += dv;
            G += dv;
            B += dv;
        }
        // Out-of-range channels either saturate or wrap: 260 becomes 255 or 4, and -3 becomes 0 or
        // 253.
        const auto out = [&](int c) { return k.cclamp ? std::clamp(c, 0, 255) : (c & 0xFF); };
        R = out(R);
        G = out(G);
        B = out(B);
        A = out(A);
        // Set this late so that the alpha test and the blend still see the unforced alpha.
        if (k.fba && k.fpsm != 1)
            A |= 0x80;
        std::uint32_t pix;
        std::uint32_t keep = sc.frameMask;
        if (k.fpsm == 2) {
            pix = static_cast<std::uint32_t>((R >> 3) | (G >> 3) << 5 | (B >> 3) << 10 |
                                             (A >> 7) << 15);
            keep &= 0xFFFF;
        } else {
            pix = static_cast<std::uint32_t>(R | G << 8 | B << 16 | A << 24);
            // In the 16-bit format a pixel that failed with afail 3 still writes its alpha bit;
            // just depth is dropped there.
            if (keepAlpha)
                keep |= 0xFF000000u;
        }
        Write(fpsm, kFbp, x, y, pix, keep);
    }

    std::vector<std::uint8_t>& m_mem;
};

// Draws a key whose fields agree with each other and sets the scene's two masks. The order of the
// draws defines what a seed yields, so adding or removing one changes the scenes that follow.
inline ScanlineKey RandomKey(std::mt19937& rng, Scene& sc, bool textured) {
    const auto bit = [&] { return static_cast<std::uint64_t>(rng() & 1); };
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint64_t>(rng() % n); };
    ScanlineKey k;
    k.prim = pick(4);
    k.tfx = textured ? pick(4) : 4;
    if (textured) {
        k.tcc = bit();
        k.ltf = bit();
        k.tlu = bit();
        k.mmin = pick(3);
        k.lcm = k.mmin != 0 && bit();
        k.fst = k.prim == 3 && k.mmin == 0 ? 1 : bit();
        // Interpolated q is what the per-pixel LOD reads.
        if (k.fst && k.mmin != 0)
            k.lcm = 1;
        k.tw = pick(4);
    }
    k.iip = bit();
    k.fpsm = pick(3);
    k.zpsm = pick(3);
    static constexpr std::uint64_t kTests[6] = {0, 1, 3, 4, 5, 7};
    // About two thirds of the keys pass the alpha test unconditionally, so that later stages are
    // reached often.
    k.atst = rng() % 3 ? 1 : kTests[pick(6)];
    k.afail = pick(4);
    k.fge = bit();
    k.abe = bit();
    k.abea = pick(3);
    k.abeb = pick(3);
    k.abec = pick(4);
    k.abed = pick(3);
    k.pabe = pick(4) == 0;
    k.aa1 = pick(4) == 0;
    k.date = pick(3) == 0;
    k.datm = bit();
    k.fwrite = rng() % 5 != 0;
    k.zw = bit();
    k.ztest = bit();
    k.ztst = k.ztest ? 2 + pick(2) : 0;
    // Only 32-bit depth can reach 2^31. RandomScene reads this field again to choose its depth
    // range.
    k.zoverflow = k.zpsm == 0 && bit();
    k.zclamp = bit();
    k.zequal = k.prim != 3 && pick(4) == 0;
    k.cclamp = bit();
    k.fba = bit();
    k.dthe = bit();
    k.ftest = k.atst != 1 || (k.date && k.fpsm != 1);
    // Must run before the masks and rfb below, which depend on fwrite.
    if (!k.fwrite && !k.ftest)
        k.fwrite = 1;
    sc.frameMask = k.fwrite ? (rng() % 3 == 0 ? rng() & 0x00FF00FFu : 0) : 0xFFFFFFFFu;
    // Bits the frame format lacks count as kept. This also makes the mask nonzero, so rfb is set
    // for each 24-bit or 16-bit frame that is written.
    if (k.fpsm == 1)
        sc.frameMask |= 0xFF000000u;
    if (k.fpsm == 2)
        sc.frameMask |= 0xFFFF0000u;
    // The alpha byte kept by RGB_ONLY is a mask too.
    k.rfb = k.abe || k.aa1 || k.date || (sc.frameMask != 0 && k.fwrite) ||
            (k.atst != 1 && k.afail == 3);
    sc.depthMask = k.zw ? (k.zpsm == 1 ? 0xFF000000u : k.zpsm == 2 ? 0xFFFF0000u : 0) : 0xFFFFFFFFu;
    // Only sprites without any test may skip edge masks; RandomScene then has to widen the span to
    // whole groups.
    k.notest = k.prim == 3 && !k.ftest && !k.ztest && pick(2) == 0;
    return k;
}

// Texture size, wrap and LOD registers, and coordinates that run over
// the texture and past its edges.
inline void RandomTexture(std::mt19937& rng, Scene& sc, TextureSet& t, float n) {
    ScanlineKey& k = sc.key;
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    t.logW = 3 + static_cast<int>(rng() % 4);
    t.logH = 3 + static_cast<int>(rng() % 4);
    // The stride is 8 << tw texels and must hold a full row: a width of 64 needs tw = 3. This has
    // to precede Fill, which sizes the levels by it.
    k.tw = std::max<std::uint64_t>(k.tw, static_cast<std::uint64_t>(t.logW - 3));
    t.Fill(rng, 1 << (k.tw + 3));
    t.wms = rng() % 4;
    t.wmt = rng() % 4;
    const auto region = [&](int logSize, int& mn, int& mx, unsigned mode) {
        const int size = 1 << logSize;
        if (mode == 2) {
            mn = static_cast<int>(rng() % static_cast<unsigned>(size));
            // mx stays between mn and size - 1, as std::clamp requires its bounds in order.
            mx = mn + static_cast<int>(rng() % static_cast<unsigned>(size - mn));
        } else {
            mn = static_cast<int>(rng() % static_cast<unsigned>(size));
            // The ORed bits avoid the mask bits, and both values are below the power-of-two size,
            // so the result stays inside the texture.
            mx = static_cast<int>(rng() % static_cast<unsigned>(size)) & ~mn;
        }
    };
    region(t.logW, t.minu, t.maxu, t.wms);
    region(t.logH, t.minv, t.maxv, t.wmt);
    t.mxl = static_cast<int>(rng() % static_cast<unsigned>(std::min(t.logW, t.logH) + 1));
    // Blending needs a second level. With mxl = 0 the LOD limit would be -1 and select level -1.
    if (k.mmin == 2 && t.mxl == 0)
        t.mxl = 1;
    t.L = static_cast<int>(rng() % 4);
    t.K = static_cast<int>(rng() % 161) - 64;
    // Texel coordinates from -w to 2w over the span, q from 0.1 to 4.
    const auto texel = [&](int logSize) {
        return (unit(rng) * 3.0f - 1.0f) * static_cast<float>(1 << logSize) * 65536.0f;
    };
    const float u0 = texel(t.logW), u1 = texel(t.logW);
    const float v0 = texel(t.logH), v1 = texel(t.logH);
    // Starts and steps are whole 16.16 units here, so the group steps lose no fractions.
    if (k.fst) {
        sc.span.tex[0] = std::floor(u0);
        sc.span.tex[1] = std::floor(v0);
        sc.grad.tex[0] = std::floor((u1 - u0) / n);
        sc.grad.tex[1] = k.prim == 3 ? 0.0f : std::floor((v1 - v0) / n);
    } else {
        // Both ends of q are positive, so the division in Pixel does not meet zero. u and v are
        // multiplied by q at each end, and dividing after interpolation gives them back.
        const float q0 = 0.1f + unit(rng) * 3.9f, q1 = 0.1f + unit(rng) * 3.9f;
        sc.span.tex[2] = q0;
        sc.grad.tex[2] = (q1 - q0) / n;
        sc.span.tex[0] = u0 * q0;
        sc.span.tex[1] = v0 * q0;
        sc.grad.tex[0] = (u1 * q1 - u0 * q0) / n;
        sc.grad.tex[1] = (v1 * q1 - v0 * q0) / n;
    }
    sc.tex = &t;
}

// pixels > 0 replaces the drawn span by pixels from left on row top (left
// and pixels whole groups for untested sprites).
inline Scene RandomScene(std::mt19937& rng, TextureSet* texture = nullptr, int pixels = 0,
                         int left = 0, int top = 0) {
    Scene sc{};
    sc.key = RandomKey(rng, sc, texture != nullptr);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    sc.pixels = 1 + static_cast<int>(rng() % 40);
    sc.left = static_cast<int>(rng() % 8) + 8 * static_cast<int>(rng() % 60);
    if (sc.key.notest) {
        sc.left &= ~7;
        sc.pixels = 8 * (1 + static_cast<int>(rng() % 5));
    }
    sc.top = static_cast<int>(rng() % 60);
    // The overrides come after the random draws, so the rng sequence is the same with or without
    // them. Untested sprites are widened: left 13 with 13 pixels becomes left 8 with 16.
    if (pixels > 0) {
        sc.pixels = sc.key.notest ? (pixels + 7) & ~7 : pixels;
        sc.left = sc.key.notest ? left & ~7 : left;
        sc.top = top;
    }
    const float n = static_cast<float>(sc.pixels);
    for (int c = 0; c < 4; c++) {
        // 32640 is 255 in 1/128 units. Both ends lie in range, so the pixels between them do too.
        const float a = std::floor(unit(rng) * 32640.0f), b = std::floor(unit(rng) * 32640.0f);
        sc.span.rgba[c] = a;
        sc.grad.rgba[c] = (b - a) / n;
    }
    const float f0 = std::floor(unit(rng) * 32640.0f), f1 = std::floor(unit(rng) * 32640.0f);
    sc.span.tex[3] = f0;
    sc.grad.tex[3] = (f1 - f0) / n;
    // The limits sit just under 2^32, 2^31, 2^24 and 2^16, so depths fit their format and, without
    // zoverflow, the signed conversion.
    const double zmax = sc.key.zpsm == 0   ? (sc.key.zoverflow ? 4294967000.0 : 2147483000.0)
                        : sc.key.zpsm == 1 ? 16777000.0
                                           : 65000.0;
    const double z0 = std::floor(unit(rng) * zmax), z1 = std::floor(unit(rng) * zmax);
    sc.span.p.zd = z0;
    sc.grad.p.zd = (z1 - z0) / n;
    // Sprites have constant fog and depth, which Pixel reads from these slots instead of the
    // interpolated ones.
    if (sc.key.prim == 3) {
        sc.span.pos[3] = f0;
        sc.span.texU[3] = static_cast<std::uint32_t>(z0);
    }
    sc.alphaRef = static_cast<std::uint32_t>(rng() % 256);
    sc.fix = static_cast<std::uint32_t>(rng() % 256);
    sc.fogColour = rng() & 0xFFFFFF;
    for (auto& row : sc.dither)
        for (std::int16_t& dv : row)
            dv = static_cast<std::int16_t>(static_cast<int>(rng() % 8) - 4);
    if (texture)
        RandomTexture(rng, sc, *texture, n);
    return sc;
}

// The wrap vectors of the draw data from CLAMP's modes (REPEAT, CLAMP,
// REGION_CLAMP, REGION_REPEAT), the texture size and the region values of
// each axis.
inline void SetWrap(ScanlineDrawParams& params, unsigned wms, std::uint32_t width,
                    std::uint32_t minu, std::uint32_t maxu, unsigned wmt, std::uint32_t height,
                    std::uint32_t minv, std::uint32_t maxv) {
    // Reduces the four modes to two operations: (c & lo) | hi where select is all ones, and a
    // clamp to lo..hi where it is zero. REPEAT at size 64 has lo = 63 and hi = 0, so -3 becomes
    // 61, the same texel as the model's remainder.
    const auto axis = [&](int lane, unsigned mode, std::uint32_t size, std::uint32_t mn,
                          std::uint32_t mx) {
        const auto lo = static_cast<std::uint16_t>(mode == 0 ? size - 1 : mode == 1 ? 0 : mn);
        const auto hi = static_cast<std::uint16_t>(mode == 0 ? 0 : mode == 1 ? size - 1 : mx);
        const std::uint16_t sel = mode == 0 || mode == 3 ? 0xFFFF : 0;
        for (int i = 0; i < 4; i++) {
            params.wrapMin[lane + i] = lo;
            params.wrapMax[lane + i] = hi;
            params.wrapSelect[lane + i] = sel;
        }
        // The order is u min, v min, u max, v max.
        params.wrapMinMax[lane / 4] = lo;
        params.wrapMinMax[2 + lane / 4] = hi;
    };
    axis(0, wms, width, minu, maxu);
    axis(4, wmt, height, minv, maxv);
}

// The sampling fields of the draw data for a texture, as the front fills
// them from TEX0, TEX1 and CLAMP.
inline void TextureParams(const Scene& sc, ScanlineDrawParams& params, GSScanlineLocalData& local) {
    // sc.tex must not be null. The parameters point into the TextureSet, so it has to stay alive
    // and unresized until the draw is done.
    const TextureSet& t = *sc.tex;
    const ScanlineKey k = sc.key;
    for (int l = 0; l < 7; l++)
        params.levelTexels[l] = k.tlu ? static_cast<const void*>(t.level8[l].data())
                                      : static_cast<const void*>(t.level32[l].data());
    params.palette = t.palette;
    SetWrap(params, t.wms, 1u << t.logW, static_cast<std::uint32_t>(t.minu),
            static_cast<std::uint32_t>(t.maxu), t.wmt, 1u << t.logH,
            static_cast<std::uint32_t>(t.minv), static_cast<std::uint32_t>(t.maxv));
    const std::uint16_t bu[2] = {params.wrapMinMax[0], params.wrapMinMax[2]};
    const std::uint16_t bv[2] = {params.wrapMinMax[1], params.wrapMinMax[3]};
    const float lodMax = static_cast<float>(t.mxl << 16) - (k.mmin == 2 ? 1.0f : 0.0f);
    for (int i = 0; i < 8; i++) {
        params.lodMax[i] = lodMax;
        params.lodBias[i] = static_cast<float>(t.K * 4096);
        // The minus sign of -log2|q| is folded into the scale.
        params.lodScale[i] = -static_cast<float>(1 << (t.L + 16));
    }
    // The level for a constant LOD, limited as in Lod. K = 24 is 1.5: if mxl allows, mmin 1 rounds
    // it to level 2, while mmin 2 takes level 1 with fraction 0x8000.
    const std::int32_t lodK = std::min(std::max(t.K * 4096, 0), static_cast<std::int32_t>(lodMax));
    for (std::int32_t& l : params.fixedLevel)
        l = (k.mmin == 1 ? lodK + 0x8000 : lodK) >> 16;
    for (std::uint16_t& f : params.fixedLevelFraction)
        f = static_cast<std::uint16_t>(lodK & 0xFFFF);
    // Brings a wrap bound to the fixed level: a mask of 63 becomes 31 at level 1, right for a row
    // half as wide. A level outside 0 to 15 gives 0, as a negative shift would be undefined.
    const auto shr = [&](std::uint16_t v) {
        const std::int32_t l = params.fixedLevel[0];
        return l < 0 || l >= 16 ? std::uint16_t{0} : static_cast<std::uint16_t>(v >> l);
    };
    // Each half of the sixteen lanes holds four u bounds, then four v bounds.
    for (int i = 0; i < 16; i++) {
        const bool isV = (i & 7) >= 4;
        local.levelWrapMin[i] = shr(isV ? bv[0] : bu[0]);
        local.levelWrapMax[i] = shr(isV ? bv[1] : bu[1]);
    }
}

// The reference draw-scanline over local memory for one scene, with the
// scalar setup step in place of generated code.
inline void DrawReference(OrvexGs::GSLocalMemory& memory, const Scene& sc) {
    OrvexGs::GSLocalMemory* mem = &memory;
    OrvexGs::GIFRegFRAME frame;
    frame.FBP = kFbp;
    frame.FBW = kBw;
    frame.PSM = kFramePsm[sc.key.fpsm];
    OrvexGs::GIFRegZBUF zbuf;
    zbuf.ZBP = kZbp;
    zbuf.PSM = kDepthPsm[sc.key.zpsm];
    const OrvexGs::GSFrameZAddressTable* table = mem->GetFrameZAddressTable(frame, zbuf);
    alignas(32) ScanlineDrawParams params;
    params.key = sc.key;
    params.localMem = mem->data();
    params.rowOffsets = reinterpret_cast<const std::uint32_t*>(&table->rows[0][0]);
    params.columnOffsets = reinterpret_cast<const std::uint32_t*>(&table->columns[0][0]);
    params.frameMask = sc.frameMask;
    params.depthMask = sc.depthMask;
    for (std::uint32_t& a : params.alphaRef)
        a = sc.alphaRef;
    for (std::uint16_t& f : params.blendFix)
        f = static_cast<std::uint16_t>(sc.fix << 7);
    // Red goes in the low half and blue in the high half: a fog colour of 0x112233 gives
    // 0x00110033 here and 0x22 in fogGA.
    params.fogRB = (sc.fogColour & 0xFF) | ((sc.fogColour >> 16) & 0xFF) << 16;
    params.fogGA = (sc.fogColour >> 8) & 0xFF;
    // Static, as is local below, so calls share both and must not run at the same time.
    alignas(32) static std::int16_t rows[4][2][8];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            // The second layout has zeros in its odd entries, so the value sharing a pair with the
            // dithered one is left alone.
            rows[y][0][2 * x] = rows[y][0][2 * x + 1] = sc.dither[y][x];
            rows[y][1][2 * x] = sc.dither[y][x];
            rows[y][1][2 * x + 1] = 0;
        }
    params.ditherRows = rows;
    alignas(32) static GSScanlineLocalData local;
    // params lives on this call's stack, so the pointer holds only until the return; each call has
    // to set it anew.
    local.draw = &params;
    if (sc.tex)
        TextureParams(sc, params, local);
    GSVertexSW verts[3] = {sc.span, sc.span, sc.span};
    const std::uint16_t index[3] = {0, 1, 2};
    // Setup fills local from the gradients and must run before the draw reads it. The three
    // vertices are copies of the span start, so the choice of vertex does not matter.
    sw_test::ScalarSetupPrim(sc.key, verts, index, sc.grad, local);
    GSDrawScanline::ReferenceDrawScanline(sc.pixels, sc.left, sc.top, sc.span, local);
}

} // namespace sw_test
