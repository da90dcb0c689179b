#pragma once

// The wide-2D rewriter of the GIF packets. The game draws its menus,
// portraits and battle HUD for a 640-pixel 4:3 screen; on a wider picture the
// rewriter pulls the X coordinates of those 2D primitives, and the horizontal
// limits of SCISSOR, toward the screen centre (or a HUD corner) by 4:3 over
// the aspect, so the 2D keeps its shape while the 3D view widens.

#include <cstdint>

namespace veskar2 {
namespace Wide2d {

// The wide-2D switch of the rewriter (the wide_2d setting, --wide-2d).
void setEnabled(bool on);
// The display aspect the game's 4:3 2D is narrowed for: an aspect no wider
// than 4:3 (or NaN) leaves X alone.
void setAspect(float aspect);
// The rewriter's own count of vertical blanks (the HUD layout lapses after
// 8 of them without a sighting).
void onVsync();
// The packet to forward for a GIF packet of `bytes` bytes on `path` (1-3):
// the packet itself, or a rewritten copy of the same length that stays valid
// until the calling thread's next call. Only PATH2 and PATH3 are looked at.
const uint8_t* rewritePacket(uint32_t path, const uint8_t* packet, uint32_t bytes);

} // namespace Wide2d
} // namespace veskar2
