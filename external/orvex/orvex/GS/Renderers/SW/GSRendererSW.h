#pragma once

// The software renderer's front as far as it is built: the vertex converter
// table and the shared draw record.

#include <cstdint>

#include "GSRasterizerData.h"
#include "GSVertexSW.h"

namespace isa_native {

class GSRendererSW {
public:
    static GSVertexConverter vertexConverters[32];

    // Fills vertexConverters; idempotent and lock-free (the same values are
    // written every time).
    static void InitVertexConverters();

    // Expands DIMX (16 signed 3-bit entries, DMyx at bits 16y + 4x) into the
    // scanline code's four rows: DMy0, DMy0, ..., DMy3, DMy3, then DMy0, 0,
    // DMy1, 0, ..., DMy3, 0.
    static void BuildDitherRows(std::int16_t rows[4][2][8], std::uint64_t dimx);

    // One draw of this renderer: the rasterizer's record plus what the front
    // needs to keep draws and local-memory transfers apart.
    class SharedData;
};

} // namespace isa_native
