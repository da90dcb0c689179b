#pragma once

// The scanline front as far as the rasterizer needs it: per-thread local data
// set-up for a draw, the solid rectangle fill and the reference span path.

#include <cstdint>

#include "GSRasterizerData.h"
#include "GSScanlineData.h"

namespace isa_native {

class GSDrawScanline {
public:
    static void InitLocalData(const GSRasterizerData& data, GSScanlineLocalData& local);

    // rect: left, top, right, bottom (exclusive). Only local.draw is read.
    static void FillSolidRect(const std::int32_t rect[4], const GSVertexSW& vertex,
                              GSScanlineLocalData& local);

    static void __attribute__((ms_abi))
    ReferenceDrawScanline(int pixels, int left, int top, const GSVertexSW& span,
                          GSScanlineLocalData& local);
};

} // namespace isa_native
