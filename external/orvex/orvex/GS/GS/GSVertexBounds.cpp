// The bounds of a draw's vertices: colours, positions and texture
// coordinates, which are constant, NaN texture lanes, and the draw's
// filtering and level-of-detail range. One pass per primitive class and
// draw attributes, chosen through a table.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvex/GS/GSState.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {

// Cls is 0 for points, 1 for lines, 2 for triangles and 3 for sprites. The flags are template
// arguments, so the vertex loop carries no test for work the draw does not need. The minima start
// at the largest value and the maxima at the smallest, so the first vertex replaces both.
template <int Cls, bool Iip, bool Tme, bool Fst, bool Colour>
void boundsPass(GSVertexBounds& b, const GSKickVertex* v, const std::uint16_t* idx,
                std::uint32_t count) {
    std::uint32_t pmin[4] = {~0u, ~0u, ~0u, ~0u};
    std::uint32_t pmax[4] = {0, 0, 0, 0};
    std::uint32_t cmin[4] = {255, 255, 255, 255};
    std::uint32_t cmax[4] = {0, 0, 0, 0};
    float tmin[4];
    float tmax[4];
    for (int i = 0; i < 4; ++i) {
        tmin[i] = std::numeric_limits<float>::max();
        tmax[i] = -std::numeric_limits<float>::max();
    }
    std::uint32_t nan = 0;
    constexpr std::uint32_t per = Cls == 0 ? 1 : (Cls == 1 || Cls == 3) ? 2 : 3;

    auto pos = [&](const GSKickVertex& x, bool xy, bool zf) {
        if (xy) {
            pmin[0] = std::min<std::uint32_t>(pmin[0], x.x);
            pmax[0] = std::max<std::uint32_t>(pmax[0], x.x);
            pmin[1] = std::min<std::uint32_t>(pmin[1], x.y);
            pmax[1] = std::max<std::uint32_t>(pmax[1], x.y);
        }
        if (zf) {
            pmin[2] = std::min(pmin[2], x.z);
            pmax[2] = std::max(pmax[2], x.z);
            pmin[3] = std::min(pmin[3], x.fog);
            pmax[3] = std::max(pmax[3], x.fog);
        }
    };
    auto colour = [&](const GSKickVertex& x) {
        const std::uint32_t c[4] = {x.r, x.g, x.b, x.a};
        for (int i = 0; i < 4; ++i) {
            cmin[i] = std::min(cmin[i], c[i]);
            cmax[i] = std::max(cmax[i], c[i]);
        }
    };
    auto lane = [&](int i, float f) {
        if (std::isnan(f)) {
            // A NaN leaves the bounds alone and sets bit 4 * i instead: a NaN in lane 1 sets 0x10.
            nan |= 1u << (4 * i);
            return;
        }
        tmin[i] = std::min(tmin[i], f);
        tmax[i] = std::max(tmax[i], f);
    };
    auto texture = [&](const GSKickVertex& x, float q) {
        if constexpr (Fst) {
            lane(0, static_cast<float>(x.u));
            lane(1, static_cast<float>(x.v));
        } else {
            // A zero q gives infinity, which enters the bounds, or NaN when s or t is zero as
            // well, which goes to the mask.
            lane(0, x.s / q);
            lane(1, x.t / q);
            lane(2, q);
        }
    };

    // A trailing incomplete primitive is ignored: 7 indices of triangles give two triangles, and
    // index 6 is not read.
    for (std::uint32_t i = 0; i + per <= count; i += per) {
        const GSKickVertex* p[3] = {&v[idx[i]], per > 1 ? &v[idx[i + 1]] : nullptr,
                                    per > 2 ? &v[idx[i + 2]] : nullptr};
        if constexpr (Cls == 3) {
            // A sprite takes depth, fog, colour and q from its second vertex, so the first one
            // adds only its x and y, and both corners are divided by the second q.
            pos(*p[0], true, false);
            pos(*p[1], true, true);
            if constexpr (Colour) {
                colour(*p[1]);
            }
            if constexpr (Tme) {
                texture(*p[0], p[1]->q);
                texture(*p[1], p[1]->q);
            }
        } else {
            for (std::uint32_t k = 0; k < per; ++k) {
                pos(*p[k], true, true);
                if constexpr (Tme) {
                    texture(*p[k], p[k]->q);
                }
                if constexpr (Colour) {
                    // With flat shading the last vertex gives the primitive its colour, so the
                    // colours of the others must not widen the range.
                    if (Iip || Cls == 0 || k == per - 1) {
                        colour(*p[k]);
                    }
                }
            }
        }
    }

    const GSDrawContextRegs& ctx = *b.state->activeContext;
    const float ofx = static_cast<float>(ctx.XYOFFSET.OFX);
    const float ofy = static_cast<float>(ctx.XYOFFSET.OFY);
    // Positions are fixed point with 4 fraction bits: x 32800 with an offset of 32768 gives 2.0.
    // Depth becomes a float here and can lose low bits, which is why Update looks at the integers
    // again.
    b.minPos[0] = (static_cast<float>(pmin[0]) - ofx) / 16.0f;
    b.minPos[1] = (static_cast<float>(pmin[1]) - ofy) / 16.0f;
    b.minPos[2] = static_cast<float>(pmin[2]);
    b.minPos[3] = static_cast<float>(pmin[3]);
    b.maxPos[0] = (static_cast<float>(pmax[0]) - ofx) / 16.0f;
    b.maxPos[1] = (static_cast<float>(pmax[1]) - ofy) / 16.0f;
    b.maxPos[2] = static_cast<float>(pmax[2]);
    b.maxPos[3] = static_cast<float>(pmax[3]);
    for (int i = 0; i < 4; ++i) {
        // Unused colours become 0 on both ends, so Update sees them as constant.
        b.minColour[i] = Colour ? static_cast<std::int32_t>(cmin[i]) : 0;
        b.maxColour[i] = Colour ? static_cast<std::int32_t>(cmax[i]) : 0;
    }
    if constexpr (Tme) {
        if constexpr (Fst) {
            // Lanes 0 and 1 are in texels and lanes 2 and 3 keep the raw units: u = 40 gives 2.5
            // and 40.
            b.minTex[0] = tmin[0] / 16.0f;
            b.minTex[1] = tmin[1] / 16.0f;
            b.minTex[2] = tmin[0];
            b.minTex[3] = tmin[1];
            b.maxTex[0] = tmax[0] / 16.0f;
            b.maxTex[1] = tmax[1] / 16.0f;
            b.maxTex[2] = tmax[0];
            b.maxTex[3] = tmax[1];
        } else {
            const float sw = std::ldexp(1.0f, static_cast<int>(ctx.TEX0.TW));
            const float sh = std::ldexp(1.0f, static_cast<int>(ctx.TEX0.TH));
            // Normalised coordinates are scaled to texels by the texture size: with TW = 8, 0.5
            // becomes 128. Lanes 2 and 3 both hold the range of q.
            b.minTex[0] = tmin[0] * sw;
            b.minTex[1] = tmin[1] * sh;
            b.minTex[2] = tmin[2];
            b.minTex[3] = tmin[2];
            b.maxTex[0] = tmax[0] * sw;
            b.maxTex[1] = tmax[1] * sh;
            b.maxTex[2] = tmax[2];
            b.maxTex[3] = tmax[2];
        }
        b.nanTex = nan;
    } else {
        for (int i = 0; i < 4; ++i) {
            b.minTex[i] = 0.0f;
            b.maxTex[i] = 0.0f;
        }
        b.nanTex = 0;
    }
}

// Combinations that would behave alike are folded together, so several table slots share one
// instantiation.
template <int Cls, bool Iip, bool Tme, bool Fst, bool Colour>
constexpr GSVertexBounds::Pass pick() {
    // Untextured draws ignore FST; sprites are never shaded by vertex.
    constexpr bool fst = Tme ? Fst : false;
    constexpr bool iip = Cls == 3 ? false : Iip;
    return &boundsPass<Cls, iip, Tme, fst, Colour>;
}

// Unpacks the number that PassIndex builds, so the two must agree bit for bit. Index 45 is 32 + 8
// + 4 + 1: colour used, textured, shaded per vertex, lines.
template <int Index> constexpr GSVertexBounds::Pass passAt() {
    return pick<Index & 3, ((Index >> 2) & 1) != 0, ((Index >> 3) & 1) != 0,
                ((Index >> 4) & 1) != 0, ((Index >> 5) & 1) != 0>();
}

template <std::size_t... I> void fillPasses(GSVertexBounds::Pass* out, std::index_sequence<I...>) {
    ((out[I] = passAt<static_cast<int>(I)>()), ...);
}

// Takes the exponent from the float's bits and fits a quadratic to the mantissa. 8 gives exactly
// 3, and 6 gives about 2.585. The sign is ignored, and 0 gives -127 instead of minus infinity.
float fastLog2(float q) {
    std::uint32_t b;
    std::memcpy(&b, &q, 4);
    const int e = static_cast<int>((b >> 23) & 0xFF) - 127;
    const std::uint32_t mb = (b & 0x007FFFFFu) | 0x3F800000u;
    float m;
    std::memcpy(&m, &mb, 4);
    return static_cast<float>(e) + (m - 1.0f) * ((0.204446f * m - 1.0491306f) * m + 2.2833028f);
}

} // namespace

GSVertexBounds::GSVertexBounds(GSState* owner) : state(owner) {
    // Two class bits and four flags make 64 slots, so PassIndex cannot name an unfilled one.
    fillPasses(passes, std::make_index_sequence<64>{});
}

int GSVertexBounds::PassIndex(int cls, GIFRegPRIM prim, GIFRegTEX0 tex0) {
    // A decal texture that also supplies alpha replaces the vertex colour completely, so the pass
    // can skip it.
    const bool colourUsed = !(prim.TME && tex0.TFX == 1 && tex0.TCC == 1);
    return (cls & 3) + 4 * static_cast<int>(prim.IIP) + 8 * static_cast<int>(prim.TME) +
           16 * static_cast<int>(prim.FST) + 32 * (colourUsed ? 1 : 0);
}

void GSVertexBounds::Update(const GSKickVertex* vertices, const std::uint16_t* indices,
                            std::uint32_t vertexCount, std::uint32_t indexCount, int cls) {
    // An empty draw or an unknown class leaves the results of the previous draw in place.
    if (indexCount == 0 || cls > 3) {
        return;
    }
    primClass = cls;
    const GIFRegPRIM prim = state->activeEnv->PRIM;
    const GSDrawContextRegs& ctx = *state->activeContext;
    passes[PassIndex(cls, prim, ctx.TEX0)](*this, vertices, indices, indexCount);

    // Logged once per object. The limit is also passed when no q was a number, since the minimum
    // then keeps its starting value.
    if (prim.TME && !prim.FST && !overflowReported && minTex[2] > 1e30f) {
        logWarning("Vertex Trace: float overflow detected ! min %e max %e",
                   static_cast<double>(minTex[2]), static_cast<double>(maxTex[2]));
        overflowReported = true;
    }
    // Must come before the comparison below, so that the fixed alpha counts as constant. 128
    // stands for 1.0 in GS alpha.
    if (prim.AA1 && !prim.ABE && (cls == 1 || cls == 2)) {
        minColour[3] = 128;
        maxColour[3] = 128;
    }
    alphaRangeValid = false;
    // Four bits per colour channel from bit 0, one bit per position lane from bit 16 and one per
    // texture lane from bit 20. A constant red sets 0xF and a constant depth sets bit 18.
    equal = 0;
    for (int i = 0; i < 4; ++i) {
        if (minColour[i] == maxColour[i]) {
            equal |= 0xFu << (4 * i);
        }
        if (minPos[i] == maxPos[i]) {
            equal |= 1u << (16 + i);
        }
        if (minTex[i] == maxTex[i]) {
            equal |= 1u << (20 + i);
        }
    }
    // Depths 16777216 and 16777217 are the same float, yet these two depth tests can tell them
    // apart. The integers are therefore folded together, and a result other than z0 clears the
    // bit.
    const GIFRegTEST test = ctx.TEST;
    if (test.ZTE && (test.ZTST == 2 || test.ZTST == 3) && (equal & (1u << 18)) &&
        vertexCount != 0) {
        // Only the second vertex of a sprite carries its depth.
        const std::uint32_t first = cls == 3 ? 1 : 0;
        const std::uint32_t step = cls == 3 ? 2 : 1;
        if (first < vertexCount) {
            const std::uint32_t z0 = vertices[first].z;
            std::uint32_t acc = z0;
            // With z0 odd, AND exposes a depth whose lowest bit is clear; with z0 even, OR exposes
            // one whose lowest bit is set.
            const bool useAnd = (z0 & 1) != 0;
            for (std::uint32_t i = first; i < vertexCount; i += step) {
                acc = useAnd ? (acc & vertices[i].z) : (acc | vertices[i].z);
            }
            if (acc != z0) {
                equal &= ~(1u << 18);
            }
        }
    }
    if (prim.TME) {
        const GIFRegTEX1 t1 = ctx.TEX1;
        // Bit 0 is linear magnification, bit 1 linear minification, bit 2 what this draw's range
        // calls for, and bit 3 the result after the user's setting.
        filter = 0;
        if (t1.MMAG & 1) {
            filter |= 1;
        }
        // Modes 1, 4 and 5 are linear within a level; 2 and 3 blend at most between levels.
        if (t1.MMIN == 1 || (t1.MMIN & 4) != 0) {
            filter |= 2;
        }
        const float k = static_cast<float>(static_cast<std::int32_t>(t1.K)) / 16.0f;
        if (t1.MXL == 0) {
            filter |= (filter & 1) << 2;
        } else {
            if (t1.LCM || prim.FST) {
                lodMin = lodMax = k;
            } else {
                const float scale = std::ldexp(1.0f, static_cast<int>(t1.L));
                // A larger q means a lower level, so the ends swap and are sorted again. With K
                // and L zero, q from 0.25 to 1 gives levels 0 to 2.
                const float a = k - scale * fastLog2(maxTex[2]);
                const float c = k - scale * fastLog2(minTex[2]);
                lodMin = std::min(a, c);
                lodMax = std::max(a, c);
            }
            // At or below level 0 the texture is magnified, above it minified. A range that covers
            // both is linear if either filter is.
            if (lodMax <= 0.0f) {
                filter |= (filter & 1) << 2;
            } else if (lodMin > 0.0f) {
                filter |= (filter & 2) << 1;
            } else {
                filter |= ((filter & 1) | ((filter >> 1) & 1)) << 2;
            }
        }
        switch (GSConfig.textureFiltering) {
        case 0:
            break;
        case 1:
            filter |= 8;
            break;
        case 2:
            filter |= (filter & 4) << 1;
            break;
        default:
            // Sprites follow the draw's own filter here, while the other classes are forced to
            // linear.
            filter |= cls == 3 ? (filter & 4) << 1 : 8;
            break;
        }
    }
}

} // namespace OrvexGs
