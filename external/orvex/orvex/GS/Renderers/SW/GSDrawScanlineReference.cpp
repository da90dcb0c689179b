// The draw-scanline pipeline in ordinary code: one function for every
// selector, reading the selector at run time. It works on groups of 8
// horizontally adjacent pixels whose first column is a multiple of 8, as the
// generated code does, so the two can be compared pixel for pixel.

#include <cmath>
#include <cstring>

#include "GSDrawScanline.h"
#include "GSScanlineConstants.h"
#include "GSScanlineConvert.h"
#include "VectorIsaChoice.h"

namespace isa_native {

namespace {

// Byte offset of each lane from the group's address. Lanes lie in adjacent pairs, 8 bytes per pair
// and 16 bytes from one pair to the next, which is why later stores can work on pairs.
constexpr int kSlotOffset[8] = {0, 4, 16, 20, 32, 36, 48, 52};

inline std::int32_t TruncF(float v) {
    return TruncI32(static_cast<double>(v));
}

// Upper half of the signed product, rounded toward minus infinity. Callers multiply one factor by
// 4 and give the other 7 fraction bits, which makes 128 stand for one: 100 * 4 times 64 << 7,
// shifted down by 16, is 50.
inline std::uint16_t MulHi(std::uint16_t a, std::uint16_t b) {
    const std::int32_t p =
        std::int32_t{static_cast<std::int16_t>(a)} * static_cast<std::int16_t>(b);
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(p) >> 16);
}
// The input is read as signed, so a difference that went below zero, such as 0xFFFF, becomes 0 and
// not 255.
inline std::uint16_t Sat8(std::uint16_t v) {
    const std::int16_t s = static_cast<std::int16_t>(v);
    return static_cast<std::uint16_t>(s < 0 ? 0 : s > 255 ? 255 : s);
}

struct Memory {
    std::uint8_t* base;
    // addr counts halfwords. Each lane wraps on its own at 4 MiB: for addr 0x1FFFFF lane 0 is at
    // byte 0x3FFFFE, while lane 1 is at byte 2.
    std::uint32_t* Slot(std::uint32_t addr, int lane) const {
        // Group reads may run up to 56 bytes past the last halfword; the
        // local memory's mirrored view shows the start there, and wrapping
        // keeps the same bytes.
        const std::uint32_t byte =
            (addr * 2 + static_cast<std::uint32_t>(kSlotOffset[lane])) & 0x3FFFFFu;
        return reinterpret_cast<std::uint32_t*>(base + byte);
    }
};

// Copying bytes avoids any alignment demand; a slot address is just a multiple of two.
inline std::uint32_t Load(const std::uint32_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Store(std::uint32_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

// The top bit of each mask byte decides for that whole byte, so masks that split a byte are not
// honoured bit by bit. Stored 0x11223344, value 0xAABBCCDD and mask 0xFF000000 give 0x11BBCCDD.
inline std::uint32_t MergeBytes(std::uint32_t stored, std::uint32_t value, std::uint32_t mask) {
    std::uint32_t out = 0;
    for (int b = 0; b < 4; b++) {
        const std::uint32_t sh = 8u * static_cast<std::uint32_t>(b);
        const std::uint32_t src = ((mask >> sh) & 0x80) ? stored : value;
        out |= src & (0xFFu << sh);
    }
    return out;
}

// A 16-bit pixel owns only the low halfword of its slot: the high one is
// another pixel, which may lie on a row another band worker draws, so it is
// neither read nor written back.
inline std::uint32_t LoadLaneForm(const std::uint32_t* slot, unsigned psm) {
    // A 24-bit pixel comes back with its top byte still in place; callers that compare it must
    // mask that byte off.
    if (psm != 2)
        return Load(slot);
    std::uint16_t v;
    std::memcpy(&v, slot, 2);
    return v;
}

inline void StoreLaneForm(std::uint32_t* slot, std::uint32_t value, unsigned psm) {
    switch (psm) {
    case 0:
        Store(slot, value);
        break;
    case 1:
        // The top byte does not belong to the 24-bit pixel, so it is read back and kept.
        Store(slot, (Load(slot) & 0xFF000000u) | (value & 0x00FFFFFFu));
        break;
    case 2: {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(slot, &v, 2);
        break;
    }
    default:
        break;
    }
}

// Texture stage: packed 16-bit texel coordinates, the wrap vectors, the
// 4-bit bilinear weights and the blend of two mip levels.

struct TexelColour {
    // Channels hold 8-bit values in 16 bits, which leaves room for signed differences and scaled
    // products.
    std::uint16_t r, g, b, a;
};

// What Wrap needs for one lane, in whole texels. For a repeating axis min is the AND mask and max
// the OR bits; for a clamped one they are the limits.
struct LaneBounds {
    std::uint16_t minU, minV, maxU, maxV, selU, selV;
    LaneBounds Shifted(std::uint32_t sh) const {
        const auto s = [sh](std::uint16_t v) {
            // Bounds shrink with the level: 255 at level 2 becomes 63. The select masks stay
            // whole, as they name the wrap mode and not a size.
            return sh >= 16 ? std::uint16_t{0} : static_cast<std::uint16_t>(v >> sh);
        };
        return {s(minU), s(minV), s(maxU), s(maxV), selU, selV};
    }
};

inline std::int32_t ArithShift(std::int32_t v, std::uint32_t sh) {
    // The count is held at 31 because a larger shift is undefined; the result is then just the
    // sign, 0 or -1.
    return v >> (sh > 31 ? 31 : sh);
}
inline std::int32_t AddWrap(std::int32_t a, std::int32_t b) {
    // Added as unsigned, since coordinates may overflow and signed overflow is undefined.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

inline std::uint16_t PackCoordinate(std::int32_t c) {
    // The shift rounds down, also below zero: -0.5 (0xFFFF8000) becomes texel -1, and its fraction
    // of 0x8000 is still a positive weight toward texel 0.
    const std::int32_t t = c >> 16;
    return static_cast<std::uint16_t>(t < -32768 ? -32768 : t > 32767 ? 32767 : t);
}

// repeat = (p AND min) OR max, clamp = signed min(max(p, min), max); the
// select mask chooses byte by byte, as a byte blend does.
inline std::uint16_t Wrap(std::uint16_t p, std::uint16_t mn, std::uint16_t mx, std::uint16_t sel) {
    // Both results are formed and one is picked. With min 63 and max 0, repeat turns 70 into 6;
    // with min 0 and max 63, clamp turns -1 into 0 and 70 into 63.
    const auto rep = static_cast<std::uint16_t>((p & mn) | mx);
    const auto sp = static_cast<std::int16_t>(p);
    const auto lo = static_cast<std::int16_t>(mn);
    const auto hi = static_cast<std::int16_t>(mx);
    std::int16_t c = sp > lo ? sp : lo;
    c = c < hi ? c : hi;
    // Bit 7 of sel picks the low byte and bit 15 the high one, so a usable select has both set or
    // both clear.
    const auto bytes =
        static_cast<std::uint16_t>(((sel & 0x80) ? 0x00FF : 0) | ((sel & 0x8000) ? 0xFF00 : 0));
    return static_cast<std::uint16_t>((rep & bytes) | (static_cast<std::uint16_t>(c) & ~bytes));
}

inline std::uint16_t Lerp4(std::uint16_t a, std::uint16_t b, std::uint16_t w) {
    // w is 0..15, so the product of two 8-bit channels' difference fits in 16 signed bits. The
    // shift rounds down: a 16, b 32, w 8 give 24, but a 10, b 9, w 1 already give 9.
    const auto prod = static_cast<std::int16_t>(static_cast<std::uint16_t>((b - a) * w));
    return static_cast<std::uint16_t>(a + (prod >> 4));
}

inline TexelColour Split(std::uint32_t t) {
    return {static_cast<std::uint16_t>(t & 0xFF), static_cast<std::uint16_t>((t >> 8) & 0xFF),
            static_cast<std::uint16_t>((t >> 16) & 0xFF), static_cast<std::uint16_t>(t >> 24)};
}

// Reads one mip level at a time. SampleTexture picks the level, shifts the coordinates and narrows
// the bounds before it calls Sample.
struct TextureLevelReader {
    const ScanlineDrawParams& g;
    ScanlineKey key;
    std::uint32_t Fetch(const void* texels, std::uint16_t u, std::uint16_t v) const {
        // A row is 2^(tw + 3) texels long at every level. With tlu the texel is a one-byte palette
        // index, otherwise a 4-byte colour.
        const std::uint32_t index = u + (std::uint32_t{v} << (key.tw + 3));
        if (key.tlu)
            return g.palette[static_cast<const std::uint8_t*>(texels)[index]];
        std::uint32_t t;
        std::memcpy(&t, static_cast<const std::uint8_t*>(texels) + 4 * std::size_t{index}, 4);
        return t;
    }
    // u, v: 16.16 coordinates, already shifted to the level and by half a
    // texel where the filter asks for it.
    TexelColour Sample(const void* texels, std::int32_t u, std::int32_t v,
                       const LaneBounds& b) const {
        const std::uint16_t pu = PackCoordinate(u), pv = PackCoordinate(v);
        const std::uint16_t u0 = Wrap(pu, b.minU, b.maxU, b.selU);
        const std::uint16_t v0 = Wrap(pv, b.minV, b.maxV, b.selV);
        const TexelColour c00 = Split(Fetch(texels, u0, v0));
        if (!key.ltf)
            return c00;
        // The neighbour is wrapped after the step, not before, so at the edge of a repeating
        // 64-texel axis u0 is 63 and u1 is 0.
        const std::uint16_t u1 = Wrap(static_cast<std::uint16_t>(pu + 1), b.minU, b.maxU, b.selU);
        const std::uint16_t v1 = Wrap(static_cast<std::uint16_t>(pv + 1), b.minV, b.maxV, b.selV);
        const TexelColour c10 = Split(Fetch(texels, u1, v0));
        const TexelColour c01 = Split(Fetch(texels, u0, v1));
        const TexelColour c11 = Split(Fetch(texels, u1, v1));
        // The upper four fraction bits are the weight: 0x8000 gives 8, halfway. Lower bits are
        // dropped.
        const auto uw = static_cast<std::uint16_t>((static_cast<std::uint32_t>(u) & 0xFFFF) >> 12);
        const auto vw = static_cast<std::uint16_t>((static_cast<std::uint32_t>(v) & 0xFFFF) >> 12);
        // Both rows are blended across first, then the two results down. Each blend rounds, so
        // swapping the directions could change the last bit.
        const auto f = [&](std::uint16_t a, std::uint16_t bb, std::uint16_t c, std::uint16_t d) {
            return Lerp4(Lerp4(a, bb, uw), Lerp4(c, d, uw), vw);
        };
        return {f(c00.r, c10.r, c01.r, c11.r), f(c00.g, c10.g, c01.g, c11.g),
                f(c00.b, c10.b, c01.b, c11.b), f(c00.a, c10.a, c01.a, c11.a)};
    }
    // Levels past 6 reuse the pointer at index 6, which also keeps the level + 1 of a two-level
    // blend inside the table.
    const void* Level(std::uint32_t level) const { return g.levelTexels[level > 6 ? 6 : level]; }
};

// Level of detail in 16.16 from q: log2(q) by the polynomial of the constant
// table, scaled, biased and limited to 0..lodMax. With fused multiply-adds
// (the generated code uses them when the processor has them) each
// multiply-add is rounded once, in the generated code's order; without, after
// each multiply and each add. Either way both paths pick the same level and
// weight.
inline std::int32_t LevelOfDetail(float q, float scale, float bias, float max, bool fused) {
    std::uint32_t bits;
    std::memcpy(&bits, &q, 4);
    std::uint32_t oneBits;
    std::memcpy(&oneBits, &ScanlineConstants.one, 4);
    // Gives the mantissa the exponent of one, so m lies from 1 up to but not including 2. For q =
    // 6, m is 1.5 and e below is 2.
    const std::uint32_t mbits = (bits & 0x007FFFFFu) | oneBits;
    float m;
    std::memcpy(&m, &mbits, 4);
    // The left shift drops the sign bit, so the sign of q has no effect; 127 is the exponent bias
    // of a float.
    const auto e = static_cast<float>(static_cast<std::int32_t>((bits << 1) >> 24) - 127);
    const float* c = ScanlineConstants.log2Coefficient;
    float lod;
    // The last factor, m - one, is zero at a power of two, so q = 4 gives exactly 2 whatever the
    // polynomial says.
    if (fused) {
        float p = std::fmaf(c[0], m, c[1]);
        p = std::fmaf(p, m, c[2]);
        const float log2q = std::fmaf(p, m - ScanlineConstants.one, e);
        lod = std::fmaf(log2q, scale, bias);
    } else {
        const float log2q = ((c[0] * m + c[1]) * m + c[2]) * (m - ScanlineConstants.one) + e;
        lod = log2q * scale + bias;
    }
    // The order matters: a NaN fails the first comparison and becomes 0, and when the limits
    // conflict max wins.
    lod = lod > 0.0f ? lod : 0.0f;
    lod = lod < max ? lod : max;
    return NearestI32(static_cast<double>(lod));
}

TexelColour SampleTexture(const ScanlineDrawParams& g, ScanlineKey key,
                          const GSScanlineLocalData& local, int j, std::int32_t u, std::int32_t v,
                          float q, bool fused) {
    const TextureLevelReader reader{g, key};
    // The draw's wrap vectors hold four u values and then four v values, shared by lanes j and j +
    // 4.
    const int l = j & 3;
    LaneBounds b{g.wrapMin[l],     g.wrapMin[4 + l], g.wrapMax[l],
                 g.wrapMax[4 + l], g.wrapSelect[l],  g.wrapSelect[4 + l]};
    if (key.mmin == 0) {
        // Moves the sample point back by half a texel, so the bilinear weights measure the
        // distance between texel centres. Coordinates with fst set are used as they arrive.
        if (key.ltf && !key.fst) {
            u = AddWrap(u, -0x8000);
            v = AddWrap(v, -0x8000);
        }
        return reader.Sample(g.levelTexels[0], u, v, b);
    }
    std::uint32_t level;
    std::uint16_t wLo, wHi; // weights of red/green and of blue/alpha
    if (!key.lcm) {
        std::int32_t lod = LevelOfDetail(q, g.lodScale[j], g.lodBias[j], g.lodMax[j], fused);
        // Adding a half before the cut to whole levels picks the nearest one: 1.5 (0x18000)
        // becomes 0x20000, level 2. In the other modes the fraction is kept as the blend weight.
        if (key.mmin == 1)
            lod = AddWrap(lod, 0x8000);
        level = static_cast<std::uint32_t>(lod) >> 16;
        wLo = wHi = static_cast<std::uint16_t>(lod & 0xFFFF);
        // Each lane may land on another level, so the bounds are narrowed per lane.
        b = b.Shifted(level);
    } else {
        level = static_cast<std::uint32_t>(g.fixedLevel[j]);
        wLo = g.fixedLevelFraction[2 * j];
        wHi = g.fixedLevelFraction[2 * j + 1];
        // These tables hold u for lanes 0..3, v for 0..3, then the same for lanes 4..7. Lane 5
        // reads u at 9 and v at 13. The values are used without a shift by level, unlike the
        // draw's own bounds above.
        const int h = (j >> 2) * 8 + l;
        b.minU = local.levelWrapMin[h];
        b.minV = local.levelWrapMin[h + 4];
        b.maxU = local.levelWrapMax[h];
        b.maxV = local.levelWrapMax[h + 4];
    }
    // The level shift comes before the half-texel step, because half a texel must be measured at
    // the level being read.
    const std::int32_t u1 = ArithShift(u, level), v1 = ArithShift(v, level);
    const std::int32_t half = key.ltf ? -0x8000 : 0;
    const TexelColour c0 =
        reader.Sample(reader.Level(level), AddWrap(u1, half), AddWrap(v1, half), b);
    if (key.mmin == 1)
        return c0;
    // Starts again from u1 and v1, before the half-texel step, and halves the bounds to fit the
    // next level.
    const TexelColour c1 = reader.Sample(reader.Level(level + 1), AddWrap(u1 >> 1, half),
                                         AddWrap(v1 >> 1, half), b.Shifted(1));
    // The weight is halved to stay positive as a signed number, and the difference doubled to make
    // up for part of it. From 100 to 200 with w 0x8000: 200 * 0x4000 >> 16 is 50, giving 150.
    const auto mix = [](std::uint16_t a, std::uint16_t bb, std::uint16_t w) {
        return static_cast<std::uint16_t>(a + MulHi(static_cast<std::uint16_t>((bb - a) * 2),
                                                    static_cast<std::uint16_t>(w >> 1)));
    };
    return {mix(c0.r, c1.r, wLo), mix(c0.g, c1.g, wLo), mix(c0.b, c1.b, wHi), mix(c0.a, c1.a, wHi)};
}

// One span under `key`: the draw's own, or its edge key for the edge
// pixels of an aa1 draw (which share the draw's parameters).
void ReferenceSpan(const ScanlineKey key, int pixels, int left, int top, const GSVertexSW& span,
                   GSScanlineLocalData& local) {
    const ScanlineDrawParams& g = *local.draw;
    const bool fb = key.fb() != 0;
    const bool zb = key.zb() != 0;
    // A sprite has one depth and one fog value for the whole span, taken from local, so neither is
    // stepped between groups.
    const bool sprite = key.prim == 3;
    if (pixels < 1)
        return;
    const bool notest = key.notest;
    // Follows the processor's choice, as the generated code does; otherwise the two could round a
    // level differently.
    const bool fused = JitVectorIsa().fma;
    int k = 0;
    int steps;
    bool skip[8] = {};
    if (!notest) {
        // Moves the start back to a group boundary and skips the lanes that were added. left 13
        // and pixels 6 give k 5, left 8 and steps 3; left 10 and pixels 3 give k 2 and steps -3,
        // which skips lanes 0, 1, 5, 6 and 7.
        k = left & 7;
        left -= k;
        steps = pixels + k - 8;
        for (int j = 0; j < 8; j++)
            skip[j] = j < k || (steps < 0 && j >= 8 + steps);
    } else {
        // Without tests no lane can be skipped and whole groups are written, so the span must
        // start and end on a group boundary.
        steps = pixels - 8;
    }
    const int row = top & 2047;
    // Row and column tables hold pairs: index 0 for the frame, index 1 for depth. Rows wrap at
    // 2048.
    const std::uint32_t* rowPair = g.rowOffsets + 2 * row;
    // One column entry serves four pixels, hence left >> 2. The wrap to 512 entries is applied
    // here once; later groups just move forward.
    const std::uint32_t* col = g.columnOffsets + 2 * ((left >> 2) & 511);
    const Memory mem{g.localMem};
    // Chosen by k, because the first group begins k pixels before the column the span was given
    // for.
    const ScanlineStartSteps& st = local.startSteps[k];

    std::uint16_t fog[8] = {};
    double z[8] = {};
    std::uint32_t zConst = 0;
    std::uint16_t r[8] = {}, gr[8] = {}, b[8] = {}, a[8] = {};
    // When the texture replaces both colour and alpha, the interpolated colour is never read and
    // need not be set up.
    const bool colourNeeded = fb && !(key.tfx == 1 && key.tcc);
    const bool fogOn = key.fwrite && key.fge;
    if (!sprite) {
        if (fogOn) {
            const auto f0 = static_cast<std::uint16_t>(TruncF(span.tex[3]));
            for (int j = 0; j < 8; j++)
                fog[j] = static_cast<std::uint16_t>(f0 + st.f[2 * j]);
        }
        // With zequal a single depth serves all lanes. A value outside the 64-bit range, or a NaN,
        // turns into INT64_MIN, whose low 32 bits are 0. Otherwise depth stays in double, as a
        // float cannot hold 32 bits of it.
        if (zb) {
            if (key.zequal)
                zConst = static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                    span.p.zd >= -9223372036854775808.0 && span.p.zd < 9223372036854775808.0
                        ? static_cast<std::int64_t>(span.p.zd)
                        : INT64_MIN));
            else
                for (int j = 0; j < 8; j++)
                    z[j] = span.p.zd + static_cast<double>(st.z[j]);
        }
    } else {
        // The same factor goes to every lane, as fog does not vary along a sprite.
        for (std::uint16_t& f : fog)
            f = static_cast<std::uint16_t>(local.spriteF);
    }
    if (colourNeeded) {
        // Interpolated colours keep 7 fraction bits. Flat ones are copied as they are: the
        // textured path shifts them down by 7 later, the untextured one does not, so local must
        // hold them in the form that the draw expects.
        if (key.iip) {
            const auto r0 = static_cast<std::uint16_t>(TruncF(span.rgba[0]));
            const auto g0 = static_cast<std::uint16_t>(TruncF(span.rgba[1]));
            const auto b0 = static_cast<std::uint16_t>(TruncF(span.rgba[2]));
            const auto a0 = static_cast<std::uint16_t>(TruncF(span.rgba[3]));
            for (int j = 0; j < 8; j++) {
                r[j] = static_cast<std::uint16_t>(r0 + st.rb[2 * j]);
                b[j] = static_cast<std::uint16_t>(b0 + st.rb[2 * j + 1]);
                gr[j] = static_cast<std::uint16_t>(g0 + st.ga[2 * j]);
                a[j] = static_cast<std::uint16_t>(a0 + st.ga[2 * j + 1]);
            }
        } else {
            for (int j = 0; j < 8; j++) {
                r[j] = local.flatRB[2 * j];
                b[j] = local.flatRB[2 * j + 1];
                gr[j] = local.flatGA[2 * j];
                a[j] = local.flatGA[2 * j + 1];
            }
        }
    }
    const bool textured = fb && key.tfx != 4;
    // A sprite without mipmapping keeps the span's v in every lane.
    const bool fixedV = sprite && key.mmin == 0;
    std::int32_t tu[8] = {}, tv[8] = {};
    float ts[8] = {}, tt[8] = {}, tq[8] = {};
    if (textured) {
        // With fst the coordinates are integers that step linearly. Otherwise s, t and q step as
        // floats and are divided for each pixel.
        if (key.fst) {
            const std::int32_t u0 = TruncF(span.tex[0]), v0 = TruncF(span.tex[1]);
            for (int j = 0; j < 8; j++) {
                tu[j] = AddWrap(u0, st.u[j]);
                tv[j] = fixedV ? v0 : AddWrap(v0, st.v[j]);
            }
        } else {
            for (int j = 0; j < 8; j++) {
                ts[j] = span.tex[0] + st.s[j];
                tt[j] = span.tex[1] + st.t[j];
                tq[j] = span.tex[2] + st.q[j];
            }
        }
    }
    std::uint32_t firstWord;
    std::memcpy(&firstWord, &span.pos[0], 4);
    // An edge span carries its coverage in the low halfword of pos[0]. Dropping 9 bits leaves
    // 0..127: 0x8000 gives 64, about half of the 128 used for full coverage.
    const std::uint16_t spanCoverage = static_cast<std::uint16_t>((firstWord & 0xFFFF) >> 9);

    // One pass per group. An abandoned group falls through the remaining stages to step 11, since
    // the interpolants must still advance for the groups after it.
    for (;;) {
        bool abandoned = false;
        const auto allSkipped = [&] {
            if (notest)
                return false;
            for (bool s : skip)
                if (!s)
                    return false;
            return true;
        };
        std::uint32_t newDepth[8] = {}, oldDepth[8] = {};
        std::uint32_t depthAddr = 0, frameAddr = 0;
        std::uint32_t lfm[8], ldm[8];
        // The masks start afresh for every group, because the tests below add to them.
        for (int j = 0; j < 8; j++) {
            lfm[j] = g.frameMask;
            ldm[j] = g.depthMask;
        }
        std::uint16_t cr[8] = {}, cg[8] = {}, cb[8] = {}, ca[8] = {};
        std::uint16_t texR[8] = {}, texB[8] = {};
        std::uint32_t oldFrame[8] = {};

        // 1. Depth.
        if (zb) {
            depthAddr = (col[1] + rowPair[1]) & 0x1FFFFFu;
            // The zoverflow form brings the depth into signed range and adds 2^31 back afterwards.
            // The extra amount just under one half makes rounding to nearest act as truncation:
            // 3000000000.9 ends as 3000000000.
            for (int j = 0; j < 8; j++) {
                if (sprite)
                    newDepth[j] = local.spriteZ;
                else if (key.zequal)
                    newDepth[j] = zConst;
                else if (key.zoverflow)
                    newDepth[j] =
                        static_cast<std::uint32_t>(NearestI32(z[j] - 2147483648.4999995)) +
                        0x80000000u;
                else
                    newDepth[j] = static_cast<std::uint32_t>(TruncI32(z[j]));
                // Limits depth to the format's largest value, 0x00FFFFFF for zpsm 1 and 0x0000FFFF
                // for 2, so that it does not wrap when stored.
                if (!sprite && key.zclamp) {
                    const std::uint32_t zmax = 0xFFFFFFFFu >> (8 * key.zpsm);
                    newDepth[j] = newDepth[j] < zmax ? newDepth[j] : zmax;
                }
            }
            if (key.ztest) {
                for (int j = 0; j < 8; j++) {
                    std::uint32_t old = LoadLaneForm(mem.Slot(depthAddr, j), key.zpsm);
                    bool fail;
                    // 32-bit depths are compared as unsigned, because the top half of their range
                    // would look negative. For ztst 2 an equal depth passes, for ztst 3 it fails.
                    if (key.zpsm == 0) {
                        fail = key.ztst == 2   ? old > newDepth[j]
                               : key.ztst == 3 ? old >= newDepth[j]
                                               : false;
                    } else {
                        old &= key.zpsm == 1 ? 0x00FFFFFFu : 0x0000FFFFu;
                        const auto so = static_cast<std::int32_t>(old);
                        const auto sn = static_cast<std::int32_t>(newDepth[j]);
                        fail = key.ztst == 2 ? so > sn : key.ztst == 3 ? so >= sn : false;
                    }
                    // Kept without the mask, so that the merge in step 8 can write back the byte
                    // above a 24-bit depth.
                    oldDepth[j] = LoadLaneForm(mem.Slot(depthAddr, j), key.zpsm);
                    if (fail && !notest)
                        skip[j] = true;
                }
                if (allSkipped())
                    abandoned = true;
            }
        }

        if (!abandoned && fb) {
            // 2. Texture, texture function on alpha, then coverage.
            if (textured) {
                for (int j = 0; j < 8; j++) {
                    std::int32_t u = tu[j], v = tv[j];
                    if (!key.fst) {
                        // The perspective division is done per lane; q itself is also passed on to
                        // choose the mip level.
                        u = TruncF(ts[j] / tq[j]);
                        v = TruncF(tt[j] / tq[j]);
                    }
                    const TexelColour t = SampleTexture(g, key, local, j, u, v, tq[j], fused);
                    texR[j] = t.r;
                    texB[j] = t.b;
                    const auto av = static_cast<std::uint16_t>(a[j] >> 7);
                    // Just green and alpha are finished here, since the alpha test needs alpha and
                    // may drop the group. Red and blue wait for step 5. For tfx 2 and 3, cg holds
                    // the bare texel until then.
                    switch (key.tfx) {
                    case 0:
                        cg[j] = Sat8(MulHi(static_cast<std::uint16_t>(t.g * 4), gr[j]));
                        ca[j] =
                            key.tcc ? Sat8(MulHi(static_cast<std::uint16_t>(t.a * 4), a[j])) : av;
                        break;
                    case 2:
                        cg[j] = t.g;
                        // Alpha is added and held at 255: 200 + 100 gives 255.
                        ca[j] = key.tcc
                                    ? static_cast<std::uint16_t>(t.a + av < 255 ? t.a + av : 255)
                                    : av;
                        break;
                    default:
                        cg[j] = t.g;
                        ca[j] = key.tcc ? t.a : av;
                        break;
                    }
                }
            } else {
                for (int j = 0; j < 8; j++) {
                    cr[j] = r[j];
                    cb[j] = b[j];
                    // Green and alpha lose their fraction bits now, red and blue in step 5.
                    // Shifting either pair twice would darken it.
                    if (key.iip) {
                        cg[j] = static_cast<std::uint16_t>(gr[j] >> 7);
                        ca[j] = static_cast<std::uint16_t>(a[j] >> 7);
                    } else {
                        cg[j] = gr[j];
                        ca[j] = a[j];
                    }
                }
            }
            if (key.aa1) {
                // Inner pixels count as fully covered. When blending is on, coverage replaces
                // alpha only where alpha is exactly 128, so a translucent pixel keeps its own.
                const std::uint16_t cov = key.edge ? spanCoverage : 128;
                for (int j = 0; j < 8; j++)
                    if (!key.abe || ca[j] == 128)
                        ca[j] = cov;
            }
        }
        // 3. Write masks are the draw's masks (set above).
        // 4. Alpha test.
        if (!abandoned && fb && key.atst != 1) {
            // The test can be left out when failing would protect only what is not written anyway:
            // depth with no depth write, the frame with no frame write, or depth and stored alpha
            // when the frame format has no alpha.
            const bool pointless = (key.afail == 1 && !key.zw) || (key.afail == 2 && !key.fwrite) ||
                                   (key.afail == 3 && !key.zw && key.fpsm == 1);
            if (!pointless) {
                const auto ref = static_cast<std::int32_t>(g.alphaRef[0]);
                for (int j = 0; j < 8; j++) {
                    const std::int32_t av = ca[j];
                    bool fail = false;
                    // Tests 2 and 3 share a comparison, and so do 5 and 6. Any difference between
                    // strict and inclusive must therefore already be in alphaRef: with ref 99, an
                    // alpha of 99 passes test 2 and 100 fails.
                    switch (key.atst) {
                    case 0:
                        fail = true;
                        break;
                    case 2:
                    case 3:
                        fail = av > ref;
                        break;
                    case 4:
                        fail = av != ref;
                        break;
                    case 5:
                    case 6:
                        fail = av < ref;
                        break;
                    case 7:
                        fail = av == ref;
                        break;
                    default:
                        break;
                    }
                    if (!fail)
                        continue;
                    // A failure drops the pixel (0), keeps the old depth (1), keeps the old frame
                    // (2), or keeps the old depth and the frame's alpha byte (3). Just the first
                    // can end the group early.
                    switch (key.afail) {
                    case 0:
                        if (!notest)
                            skip[j] = true;
                        break;
                    case 1:
                        ldm[j] = 0xFFFFFFFFu;
                        break;
                    case 2:
                        lfm[j] = 0xFFFFFFFFu;
                        break;
                    default:
                        ldm[j] = 0xFFFFFFFFu;
                        // Added to the draw's mask, so bits that were already protected stay so.
                        lfm[j] |= 0xFF000000u;
                        break;
                    }
                }
                if (key.afail == 0 && allSkipped())
                    abandoned = true;
            }
        }
        // 5. Texture function on colour and fog.
        if (!abandoned && key.fwrite) {
            if (textured) {
                // The texel is scaled by 4 to match a colour with 7 fraction bits, so a colour of
                // 128 leaves the texel unchanged.
                const auto mul = [](std::uint16_t x, std::uint16_t c) {
                    return MulHi(static_cast<std::uint16_t>(x * 4), c);
                };
                for (int j = 0; j < 8; j++) {
                    const auto av = static_cast<std::uint16_t>(a[j] >> 7);
                    switch (key.tfx) {
                    case 0:
                        cr[j] = Sat8(mul(texR[j], r[j]));
                        cb[j] = Sat8(mul(texB[j], b[j]));
                        break;
                    case 1:
                        cr[j] = texR[j];
                        cb[j] = texB[j];
                        break;
                    default:
                        // Alpha is added before the one clamp, so 200 + 100 ends at 255.
                        cr[j] = Sat8(static_cast<std::uint16_t>(mul(texR[j], r[j]) + av));
                        cb[j] = Sat8(static_cast<std::uint16_t>(mul(texB[j], b[j]) + av));
                        cg[j] = Sat8(static_cast<std::uint16_t>(mul(cg[j], gr[j]) + av));
                        break;
                    }
                }
            } else if (key.iip) {
                for (int j = 0; j < 8; j++) {
                    cr[j] = static_cast<std::uint16_t>(cr[j] >> 7);
                    cb[j] = static_cast<std::uint16_t>(cb[j] >> 7);
                }
            }
            // Fog runs after the texture function and leaves alpha alone. The factor is a 15-bit
            // fraction of the pixel's own colour: x 200, F 100 and f 0x4000 give 100 + (200 *
            // 0x4000 >> 16) = 150, and f 0 gives pure fog.
            if (key.fge) {
                const auto fogOf = [](std::uint16_t x, std::uint16_t F, std::uint16_t f) {
                    const auto d2 = static_cast<std::uint16_t>((x - F) * 2);
                    return static_cast<std::uint16_t>(F + MulHi(d2, f));
                };
                const auto fr = static_cast<std::uint16_t>(g.fogRB & 0xFFFF);
                const auto fbv = static_cast<std::uint16_t>(g.fogRB >> 16);
                const auto fgv = static_cast<std::uint16_t>(g.fogGA & 0xFFFF);
                for (int j = 0; j < 8; j++) {
                    cr[j] = fogOf(cr[j], fr, fog[j]);
                    cb[j] = fogOf(cb[j], fbv, fog[j]);
                    cg[j] = fogOf(cg[j], fgv, fog[j]);
                }
            }
        }
        // 6. Frame read and destination-alpha test.
        if (!abandoned && fb) {
            frameAddr = (col[0] + rowPair[0]) & 0x1FFFFFu;
            // The old pixel is read just for keys that need it. Destination alpha, blending and
            // the mask merge all use oldFrame, which stays zero without rfb, so a key that uses
            // them has to set it.
            if (key.rfb)
                for (int j = 0; j < 8; j++)
                    oldFrame[j] = LoadLaneForm(mem.Slot(frameAddr, j), key.fpsm);
            // The test looks at one stored alpha bit, 31 or 15 by format. A 24-bit frame has none,
            // so its pixels all pass.
            if (key.date && (key.fpsm == 0 || key.fpsm == 2)) {
                for (int j = 0; j < 8; j++) {
                    const std::uint32_t bit =
                        key.fpsm == 0 ? oldFrame[j] >> 31 : (oldFrame[j] >> 15) & 1;
                    const bool fail = key.datm ? bit == 0 : bit == 1;
                    if (fail && !notest)
                        skip[j] = true;
                }
                if (allSkipped())
                    abandoned = true;
            }
        }
        if (!abandoned) {
            // 7. Write bits.
            bool fwb[8], zwb[8];
            // Skipped lanes become full masks here. From this point the masks alone say what is
            // written, and a lane with nothing to write is one whose mask is all ones.
            for (int j = 0; j < 8; j++) {
                if (!notest) {
                    if (key.fwrite && skip[j])
                        lfm[j] = 0xFFFFFFFFu;
                    if (key.zw && skip[j])
                        ldm[j] = 0xFFFFFFFFu;
                }
                fwb[j] = notest || lfm[j] != 0xFFFFFFFFu;
                zwb[j] = notest || ldm[j] != 0xFFFFFFFFu;
            }
            // 8. Depth write.
            if (key.zw) {
                // Two neighbouring lanes are written together when either passes. The failing one
                // has a full mask, so the merge gives it its old depth back.
                if (key.ztest && key.zpsm < 2) {
                    std::uint32_t merged[8];
                    for (int j = 0; j < 8; j++)
                        merged[j] = MergeBytes(oldDepth[j], newDepth[j], ldm[j]);
                    for (int p = 0; p < 8; p += 2)
                        if (zwb[p] || zwb[p + 1]) {
                            Store(mem.Slot(depthAddr, p), merged[p]);
                            Store(mem.Slot(depthAddr, p + 1), merged[p + 1]);
                        }
                } else if (notest && key.zpsm == 0 && !key.ztest) {
                    for (int j = 0; j < 8; j++)
                        Store(mem.Slot(depthAddr, j), newDepth[j]);
                } else {
                    // Here no old depth was merged, so each lane is stored alone, and just when it
                    // passed.
                    for (int j = 0; j < 8; j++)
                        if (zwb[j])
                            StoreLaneForm(mem.Slot(depthAddr, j), newDepth[j], key.zpsm);
                }
            }
            // 9. Colour output.
            if (key.fwrite) {
                std::uint32_t out[8];
                // Destination colour matters if it is added, or if it is part of a product that
                // does not cancel. With abea equal to abeb the difference is zero, so abec does
                // not count.
                const bool needCd =
                    key.abed == 1 ||
                    (key.abea != key.abeb && (key.abea == 1 || key.abeb == 1 || key.abec == 1));
                for (int j = 0; j < 8; j++) {
                    std::uint16_t sr = cr[j], sg = cg[j], sb = cb[j];
                    const std::uint16_t sa = ca[j];
                    if (key.abe || key.aa1) {
                        std::uint16_t dr = 0, dg = 0, db = 0, da = 0;
                        if (needCd) {
                            const std::uint32_t s = oldFrame[j];
                            // Five bits are widened by a shift alone, so 31 becomes 248 and not
                            // 255. The single alpha bit stands for 128, which is one in the blend.
                            if (key.fpsm == 2) {
                                dr = static_cast<std::uint16_t>((s & 0x1F) << 3);
                                dg = static_cast<std::uint16_t>(((s >> 5) & 0x1F) << 3);
                                db = static_cast<std::uint16_t>(((s >> 10) & 0x1F) << 3);
                                da = (s & 0x8000) ? 128 : 0;
                            } else {
                                dr = static_cast<std::uint16_t>(s & 0xFF);
                                dg = static_cast<std::uint16_t>((s >> 8) & 0xFF);
                                db = static_cast<std::uint16_t>((s >> 16) & 0xFF);
                                da = static_cast<std::uint16_t>((s >> 24) & 0xFF);
                            }
                        }
                        // Every source must have 7 fraction bits. The fixed value is used as
                        // stored, so it has to be scaled that way beforehand.
                        std::uint16_t alpha;
                        if (key.abec == 1)
                            alpha = static_cast<std::uint16_t>(da << 7);
                        else if (key.abec == 2)
                            alpha = g.blendFix[0];
                        else
                            alpha = static_cast<std::uint16_t>(sa << 7);
                        // Computes (A - B) * alpha + D. With A the source 200, B and D the
                        // destination 100 and alpha 64: (100 * 4) * (64 << 7) >> 16 is 50, giving
                        // 150. The result may leave 0..255; the clamp or wrap comes after
                        // dithering.
                        const auto blend = [&](std::uint16_t cs,
                                               std::uint16_t cd) -> std::uint16_t {
                            const auto pick = [&](unsigned sel, bool threeIsCs) -> std::uint16_t {
                                if (sel == 0 || (sel == 3 && threeIsCs))
                                    return cs;
                                if (sel == 1)
                                    return cd;
                                return 0;
                            };
                            if (key.abea == key.abeb)
                                return key.abed == 1 ? cd : key.abed == 2 ? 0 : cs;
                            std::uint16_t x = static_cast<std::uint16_t>(pick(key.abea, true) -
                                                                         pick(key.abeb, false));
                            // A 24-bit frame has no alpha, so as a factor it counts as one and the
                            // product is left out.
                            if (!(key.fpsm == 1 && key.abec == 1))
                                x = MulHi(static_cast<std::uint16_t>(x * 4), alpha);
                            return static_cast<std::uint16_t>(x + pick(key.abed, false));
                        };
                        const std::uint16_t br = blend(sr, dr), bg = blend(sg, dg),
                                            bb = blend(sb, db);
                        // With pabe set, a pixel whose alpha is below 128 keeps its unblended
                        // colour.
                        if (!(key.pabe && !(sa & 0x80))) {
                            sr = br;
                            sg = bg;
                            sb = bb;
                        }
                    }
                    std::uint16_t oa = sa;
                    // Dithering suits just the 16-bit format, which loses low bits. The 4x4
                    // pattern follows the row and the lane; as groups start at multiples of 8, the
                    // lane gives the screen column. Offsets are paired red with blue and green
                    // with alpha.
                    if (key.dthe && key.fpsm == 2) {
                        const int x4 = j & 3;
                        sr = static_cast<std::uint16_t>(sr + g.ditherRows[top & 3][0][2 * x4]);
                        sb = static_cast<std::uint16_t>(sb + g.ditherRows[top & 3][0][2 * x4 + 1]);
                        sg = static_cast<std::uint16_t>(sg + g.ditherRows[top & 3][1][2 * x4]);
                        oa = static_cast<std::uint16_t>(oa + g.ditherRows[top & 3][1][2 * x4 + 1]);
                    }
                    // Without clamping the channels wrap: 300 becomes 44 and -5 becomes 251, and
                    // the later Sat8 changes nothing. With clamping they become 255 and 0.
                    if (!key.cclamp) {
                        sr &= 0xFF;
                        sg &= 0xFF;
                        sb &= 0xFF;
                        oa &= 0xFF;
                    }
                    std::uint32_t c = Sat8(sr) | std::uint32_t{Sat8(sg)} << 8 |
                                      std::uint32_t{Sat8(sb)} << 16 | std::uint32_t{Sat8(oa)} << 24;
                    // Set before the 16-bit packing so that it ends up as bit 15.
                    if (key.fba && key.fpsm != 1)
                        c |= 0x80000000u;
                    if (key.fpsm == 2)
                        c = ((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10 |
                            ((c >> 31) & 1) << 15;
                    // Comes after the packing, so lfm must be laid out as the frame format is.
                    // Without rfb, no mask bits are merged and pixels are stored whole.
                    if (key.rfb)
                        c = (oldFrame[j] & lfm[j]) | (c & ~lfm[j]);
                    out[j] = c;
                }
                // 10. Frame write.
                if (notest) {
                    // Full words can be stored if the old pixel was merged in, or if a 32-bit
                    // pixel is replaced entirely. An unmerged 24-bit pixel or a 16-bit one must
                    // leave its neighbouring bytes to StoreLaneForm.
                    if ((key.rfb && key.fpsm < 2) || (!key.rfb && key.fpsm == 0)) {
                        for (int j = 0; j < 8; j++)
                            Store(mem.Slot(frameAddr, j), out[j]);
                    } else {
                        for (int j = 0; j < 8; j++)
                            StoreLaneForm(mem.Slot(frameAddr, j), out[j], key.fpsm);
                    }
                } else if (key.rfb && key.fpsm < 2) {
                    // As with depth, a pair is stored if either lane passes; the other one's full
                    // mask has turned out back into the old pixel.
                    for (int p = 0; p < 8; p += 2)
                        if (fwb[p] || fwb[p + 1]) {
                            Store(mem.Slot(frameAddr, p), out[p]);
                            Store(mem.Slot(frameAddr, p + 1), out[p + 1]);
                        }
                } else {
                    for (int j = 0; j < 8; j++)
                        if (fwb[j])
                            StoreLaneForm(mem.Slot(frameAddr, j), out[j], key.fpsm);
                }
            }
        }
        // 11. Next group.
        if (key.edge || steps <= 0)
            return;
        steps -= 8;
        // Two column entries of two values each, which is eight pixels.
        col += 4;
        if (!sprite) {
            // Advanced by repeated addition, as s, t and q are below. Multiplying from the start
            // instead would round differently and break the pixel match with the generated code.
            if (zb && !key.zequal)
                for (double& v : z)
                    v += local.groupStep.z;
            // Just the low half of the step is used; the sum wraps at 16 bits, so a negative step
            // works as well.
            if (fogOn)
                for (std::uint16_t& f : fog)
                    f = static_cast<std::uint16_t>(f + (local.groupStep.f & 0xFFFF));
        }
        if (textured) {
            if (key.fst) {
                for (int j = 0; j < 8; j++) {
                    // v stays put for a sprite without mipmapping, matching the setup before the
                    // loop.
                    tu[j] = AddWrap(tu[j], local.groupStep.uv[0]);
                    if (!fixedV)
                        tv[j] = AddWrap(tv[j], local.groupStep.uv[1]);
                }
            } else {
                for (int j = 0; j < 8; j++) {
                    ts[j] += local.groupStep.stq[0];
                    tt[j] += local.groupStep.stq[1];
                    tq[j] += local.groupStep.stq[2];
                }
            }
        }
        if (colourNeeded && key.iip) {
            // Colours are stopped at zero: 100 with a step of 0xFF00 (-256) gives 0 and not a huge
            // unsigned value. Nothing limits the upper end here. Each step word holds two
            // channels, red or green in the low half.
            const auto step = [](std::uint16_t v, std::uint32_t d) {
                const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(v + d));
                return static_cast<std::uint16_t>(s < 0 ? 0 : s);
            };
            for (int j = 0; j < 8; j++) {
                r[j] = step(r[j], local.groupStep.rb & 0xFFFF);
                b[j] = step(b[j], local.groupStep.rb >> 16);
                gr[j] = step(gr[j], local.groupStep.ga & 0xFFFF);
                a[j] = step(a[j], local.groupStep.ga >> 16);
            }
        }
        // Clears the skips left by this group's tests and marks the lanes past the end: steps -3
        // leaves lanes 0..4 and skips 5, 6 and 7.
        if (!notest)
            for (int j = 0; j < 8; j++)
                skip[j] = steps < 0 && j >= 8 + steps;
    }
}

} // namespace

// Draws the span under the draw's own key. The calling convention is part of the function's type,
// so a pointer to it must be declared with the same one.
void __attribute__((ms_abi))
GSDrawScanline::ReferenceDrawScanline(int pixels, int left, int top, const GSVertexSW& span,
                                      GSScanlineLocalData& local) {
    ReferenceSpan(local.draw->key, pixels, left, top, span, local);
}

// Takes the same arguments as ReferenceDrawScanline, but the edge key limits it to one group and
// makes it read coverage from span.pos[0].
void __attribute__((ms_abi))
GSDrawScanline::ReferenceDrawEdge(int pixels, int left, int top, const GSVertexSW& span,
                                  GSScanlineLocalData& local) {
    ReferenceSpan(local.draw->key.EdgeKey(), pixels, left, top, span, local);
}

} // namespace isa_native
