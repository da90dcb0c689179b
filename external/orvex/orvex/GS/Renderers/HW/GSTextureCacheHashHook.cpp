// The hash cache's side of source creation: the GS front's rebuilt textures
// first, then the game's own texture, dumped, replaced by a loaded
// replacement, or read whole from local memory and shared by every source
// that shows the same data.

#include <algorithm>

#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"

namespace OrvexGs {

namespace {

constexpr std::uint8_t kPreloadNone = 0;
constexpr std::uint8_t kPreloadFull = 2;

// Whether the game's own texture may be kept in the hash cache: the formats
// that keep 8 or 4 bits in 32-bit pixels up to 512 x 512 or 1024 x 256
// whenever anything is preloaded, the others up to 1024 x 1024 with full
// preloading only.
bool cacheableTexture(GIFRegTEX0 tex0) {
    const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
    const int tw = static_cast<int>(tex0.TW);
    const int th = static_cast<int>(tex0.TH);
    if (psm >= PSMT8H && psm <= PSMT4HH) {
        const int m = std::max(tw, th);
        const int n = std::min(tw, th);
        return GSConfig.texturePreloading != kPreloadNone && (m <= 9 || (m == 10 && n <= 8));
    }
    return GSConfig.texturePreloading == kPreloadFull && tw <= 10 && th <= 10;
}

// The TEX0 words of levels 0 to 6, from the draw that asks for the texture
// or else the registered renderer; false when neither is there, and the
// further levels are then unknown.
bool levelTex0s(const GSTextureCache::SourceDrawQueries& q, GIFRegTEX0 tex0, GIFRegTEX0 (&out)[7]) {
    out[0] = tex0;
    for (int l = 1; l < 7; ++l) {
        if (q.mipLevelTex0) {
            out[l] = q.mipLevelTex0(l);
        } else if (g_gs_renderer != nullptr) {
            out[l] = g_gs_renderer->MipLevelTEX0(l);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

GSTextureCache::HashCacheEntry* GSTextureCache::GetHashCacheEntry(GIFRegTEX0 tex0, GIFRegTEXA texa,
                                                                  bool& paltex,
                                                                  const std::uint32_t* clut,
                                                                  const std::int32_t* mipRange,
                                                                  SourceRegion region) {
    const GSConfigOptions& o = GSConfig;
    // Dumps show the game's own textures, so nothing is rebuilt while they
    // are taken.
    if (textureCacheHook != nullptr && !o.dumpReplaceableTextures && clut != nullptr &&
        region.bits == 0 && gpuClut == nullptr) {
        if (HashCacheEntry* rebuilt =
                textureCacheHook(this, tex0, texa, &paltex, clut, mipRange, region)) {
            return rebuilt;
        }
    }

    const bool dump = o.dumpReplaceableTextures &&
                      (clut != nullptr ? o.dumpPaletteTextures : o.dumpDirectTextures);
    const bool replace = o.loadTextureReplacements && GSTextureReplacements::AnyLoaded();
    const bool cacheable = cacheableTexture(tex0);
    const std::uint32_t* keyClut = clut;
    if (!dump && !replace) {
        if (!cacheable) {
            return nullptr;
        }
        if (paltex) {
            keyClut = nullptr;
        }
    }
    // Level 0's word stands for no other level: a level read through it
    // would be level 0's texels at level 0's size, which fit no smaller
    // level, so without the words only level 0 is read and the rest is
    // made from it.
    GIFRegTEX0 levels0[7];
    const bool levelsKnown = levelTex0s(drawQueries, tex0, levels0);
    const std::int32_t levelZero[2] = {mipRange != nullptr ? mipRange[0] : 0,
                                       mipRange != nullptr ? mipRange[0] : 0};
    const std::int32_t* readRange = levelsKnown || mipRange == nullptr ? mipRange : levelZero;
    HashCacheKey key =
        MakeHashCacheKey(tex0, texa, keyClut, readRange, region, levelsKnown ? levels0 : nullptr);
    const int firstLevel = mipRange != nullptr ? mipRange[0] : 0;
    const int extraLevels = mipRange != nullptr ? mipRange[1] - mipRange[0] : 0;
    if (dump && g_texture_cache_memory != nullptr) {
        GSTextureReplacements::DumpTexture(key, tex0, texa, region, *g_texture_cache_memory, 0);
        if (o.dumpReplaceableMipmaps && levelsKnown) {
            for (int l = 1; l <= extraLevels; ++l) {
                GSTextureReplacements::DumpTexture(key, levels0[std::min(firstLevel + l, 6)], texa,
                                                   region, *g_texture_cache_memory,
                                                   static_cast<std::uint32_t>(l));
            }
        }
    }

    HashCacheEntry* found = FindHashCacheEntry(key);
    if (found == nullptr && paltex && (dump || replace)) {
        HashCacheKey plain = key;
        plain.clutHash = 0;
        found = FindHashCacheEntry(plain);
    }
    if (found != nullptr) {
        paltex = paltex && found->second.texture->GetFormat() == GSTexture::Format::U8;
        ++found->second.refCount;
        return found;
    }

    if (replace) {
        bool pending = false;
        std::uint8_t alpha[2] = {0, 255};
        if (GSTexture* t = GSTextureReplacements::Find(key, mipRange != nullptr, pending, alpha)) {
            paltex = false;
            HashCacheRecord record;
            record.texture = t;
            record.refCount = 1;
            record.alphaMin = alpha[0];
            record.alphaMax = alpha[1];
            record.alphaRangeKnown = true;
            record.countsAsReplacement = true;
            replacementMemory += GSTextureCacheMemorySize(t);
            return InsertHashCacheEntry(key, record);
        }
        // Until the replacement is there the game's texture stands in for
        // it, in colours, as the replacement will be.
        if (pending || (paltex && GSTextureReplacements::Has(key))) {
            paltex = false;
        }
    }

    if (!cacheable) {
        if (!paltex || tex0.TW > 10 || tex0.TH > 10) {
            return nullptr;
        }
        paltex = !dump;
    }

    const int w = region.hasX() ? region.maxX() - region.minX() : 1 << static_cast<int>(tex0.TW);
    const int h = region.hasY() ? region.maxY() - region.minY() : 1 << static_cast<int>(tex0.TH);
    int levels = 1;
    if (mipRange != nullptr) {
        const int chain = std::min(GSMipmapLevelsForSize(w, h), 7);
        levels = o.hwMipmap ? std::min(extraLevels + 1, chain) : chain;
    }
    GSTexture* tex = g_gs_device->CreateSampledTexture(
        w, h, levels, paltex ? GSTexture::Format::U8 : GSTexture::Format::Rgba8, false);
    if (tex == nullptr) {
        return nullptr;
    }
    std::uint8_t alpha[2] = {255, 0};
    if (g_texture_cache_memory != nullptr) {
        ReadLevelIntoTexture(tex0, texa, region, *g_texture_cache_memory, paltex, tex, 0,
                             paltex ? nullptr : alpha);
        const int loaded = levelsKnown ? std::min(levels - 1, extraLevels) : 0;
        for (int j = 1; j <= loaded; ++j) {
            std::uint8_t more[2] = {255, 0};
            ReadLevelIntoTexture(levels0[std::min(firstLevel + j, 6)], texa,
                                 SourceRegionForLevel(region, j), *g_texture_cache_memory, paltex,
                                 tex, j, paltex ? nullptr : more);
            alpha[0] = std::min(alpha[0], more[0]);
            alpha[1] = std::max(alpha[1], more[1]);
        }
    }
    if (mipRange != nullptr) {
        // Every level was loaded, none is to be made from level 0; or only
        // level 0 could be, and the others are.
        tex->SetNeedsMipmapRebuild(!levelsKnown && levels > 1);
    }
    HashCacheRecord record;
    record.texture = tex;
    record.refCount = 1;
    record.alphaMin = paltex ? 0 : alpha[0];
    record.alphaMax = paltex ? 255 : alpha[1];
    record.alphaRangeKnown = !paltex;
    if (paltex) {
        key.clutHash = 0;
    }
    hashCacheMemory += GSTextureCacheMemorySize(tex);
    return InsertHashCacheEntry(key, record);
}

} // namespace OrvexGs
