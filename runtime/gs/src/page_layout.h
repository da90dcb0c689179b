#pragma once

// The page layout tables of local memory, [block of the base][y][x]
// flattened: the element index inside a page. Filled by buildPageLayouts.

#include "runtime/gs/gs.h"

#include <cstdint>

namespace veskar2::gs_layout {
extern uint16_t pageLayout32[32 * 32 * 64];
extern uint16_t pageLayoutZ32[32 * 32 * 64];
extern uint16_t pageLayoutZ16S[32 * 64 * 64];
extern uint16_t pageLayout16[32 * 64 * 64];
extern uint16_t pageLayout16S[32 * 64 * 64];
extern uint16_t pageLayoutZ16[32 * 64 * 64];
} // namespace veskar2::gs_layout

namespace veskar2 {
// n texels at (xs[i], ys[i]) in order, read as the single texel reader reads
// them one by one through a window that does not trace.
using TexelRowReader = void (*)(TexturePageWindow* window, const uint8_t* memory, uint32_t bp,
                                uint32_t bw, const int32_t* xs, const int32_t* ys, int32_t n,
                                uint32_t* out);
TexelRowReader selectTexelRowReader(uint32_t psm);
// n bilinear footprints (x0s[i], x1s[i], y0s[i], y1s[i]), four texels each
// in the quad reader's order, read as the quad reader reads them one by one
// through a window that does not trace.
using TexelQuadRowReader = void (*)(TexturePageWindow* window, const uint8_t* memory, uint32_t bp,
                                    uint32_t bw, const int32_t* x0s, const int32_t* x1s,
                                    const int32_t* y0s, const int32_t* y1s, int32_t n,
                                    uint32_t* out);
TexelQuadRowReader selectTexelQuadRowReader(uint32_t psm);
} // namespace veskar2
