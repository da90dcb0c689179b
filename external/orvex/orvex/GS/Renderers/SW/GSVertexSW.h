#pragma once

// The software renderer's vertex: the converted form of the GS state's queued
// vertices, and also the record in which interpolants and their steps travel
// between the rasterizer and the scanline functions. The generated code
// addresses the lanes by position, so the layout is fixed.

#include <cstdint>
#include <cstring>

#include "orvex/GS/GSDrawingContext.h"
#include "orvex/GS/GSState.h"

namespace isa_native {

struct alignas(32) GSVertexSW {
    // Points, lines and triangles: x, y, then z as one f64 in the upper half.
    // Sprites: x, y, z (f32), f.
    union {
        float pos[4];
        struct {
            float x, y;
            double zd;
        } p;
    };
    // Span records: pixel count, left column, row.
    union {
        float spare[4];
        std::int32_t spareI[4];
    };
    // s, t, q, then the fog (points, lines, triangles) or the raw integer
    // depth (sprites).
    union {
        float tex[4];
        std::uint32_t texU[4];
        std::int32_t texI[4];
    };
    float rgba[4];

    double Z() const { return p.zd; }
};
static_assert(sizeof(GSVertexSW) == 64);
static_assert(alignof(GSVertexSW) == 32);
static_assert(offsetof(GSVertexSW, spare) == 16);
static_assert(offsetof(GSVertexSW, tex) == 32);
static_assert(offsetof(GSVertexSW, rgba) == 48);

using GSVertexConverter = void (*)(const OrvexGs::GSDrawContextRegs& ctx, GSVertexSW* dst,
                                   const OrvexGs::GSKickVertex* src, int count);

// The converter table's index: class 0 point, 1 line, 2 triangle, 3 sprite;
// tme and fst from PRIM; divide = 1 when q is divided out during conversion.
constexpr int VertexConverterIndex(int primClass, int tme, int fst, int divide) {
    return ((primClass * 2 + (tme & 1)) * 2 + (fst & 1)) * 2 + (divide & 1);
}

} // namespace isa_native
