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

    // One draw of this renderer: the rasterizer's record plus what the front
    // needs to keep draws and local-memory transfers apart.
    class SharedData;
};

} // namespace isa_native
