#pragma once

// The page layout tables of local memory, [block of the base][y][x]
// flattened: the element index inside a page. Filled by buildPageLayouts.

#include <cstdint>

namespace veskar2::gs_layout {
extern uint16_t pageLayout32[32 * 32 * 64];
extern uint16_t pageLayoutZ32[32 * 32 * 64];
extern uint16_t pageLayoutZ16S[32 * 64 * 64];
extern uint16_t pageLayout16[32 * 64 * 64];
extern uint16_t pageLayout16S[32 * 64 * 64];
extern uint16_t pageLayoutZ16[32 * 64 * 64];
} // namespace veskar2::gs_layout
