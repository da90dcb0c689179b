#pragma once

// The HUD rebuild's place in the texture cache: when source creation asks
// the hash cache for a texture, the controller icons, the menu font, the
// battle HUD sheets, sharp-map pieces and sprite sheets it recognises are
// answered with sharp replacements, built once and kept in the hash cache
// under a key of their own.

#include <cstdint>

#include "orvex/GS/GSTextureCache.h"

// The hook the texture cache calls (GSTextureCache::textureCacheHook): an
// entry whose reference count it raised, or null to go on with the game's
// own texture. GS thread only.
OrvexGs::GSTextureCache::HashCacheEntry*
qngsTextureCacheHook(OrvexGs::GSTextureCache* cache, OrvexGs::GIFRegTEX0 tex0,
                     OrvexGs::GIFRegTEXA texa, bool* paltex, const std::uint32_t* clut,
                     const std::int32_t* mipRange, OrvexGs::GSTextureCache::SourceRegion region);

// The tag that stands in a rebuilt entry's key for the TEXA bits: the icon
// style (1 or 2), then one per kind.
inline constexpr std::uint64_t kQngsFontTag = 3;
inline constexpr std::uint64_t kQngsHudTag = 4;
inline constexpr std::uint64_t kQngsSharpMapTag = 5;
inline constexpr std::uint64_t kQngsSpriteSheetTag = 6;

// For tests: one more texture hash the icon, font or HUD recogniser accepts
// (the real ones are hashes of the game's own sheets); 0 for none.
enum class QngsRecogniser { Icons, Font, Hud };
void qngsSetExtraRecognisedHash(QngsRecogniser recogniser, std::uint64_t hash);
