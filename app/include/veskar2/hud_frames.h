#pragma once

// The HUD rebuild's side of the upscaled battle HUD: the sheet it offers
// once a run, and the frames handed back, forwarded to the GS thread front's
// HUD rebuild.

#include <cstddef>
#include <cstdint>

namespace veskar2 {

// The battle-HUD sheet: 512 x 128 RGBA words (byte 0 red ... byte 3 alpha),
// and its 2048 x 512 upscaled grey map.
inline constexpr std::size_t hudSourceWords = 512 * 128;
inline constexpr std::size_t hudSourceBytes = hudSourceWords * 4;
inline constexpr std::size_t hudLumaBytes = 2048 * 512;

// Copies both; the caller keeps its buffers.
void pushHudFrames(const std::uint8_t* lumaMap, const std::uint32_t* sourceWords);
// Copies the pending sheet (hudSourceWords words) into `destination` and
// true, or false when nothing is pending.
bool takeHudPending(std::uint32_t* destination);

} // namespace veskar2
