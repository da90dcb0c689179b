// The five rebuild branches in front of the texture cache's hash cache.

#include "qngs/hash_cache_hook.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/GS/GSUtil.h"
#include "platform/log.h"
#include "qngs/hud.h"

using OrvexGs::GSTextureCache;
using Entry = GSTextureCache::HashCacheEntry;
using Key = GSTextureCache::HashCacheKey;

namespace {

namespace log = veskar2::log;

constexpr int kSheetWidth = 512;
constexpr int kSheetHeight = 128;
// The output is four times the sheet in each direction, 2048 by 512, which at four bytes a texel
// makes the 4 MiB of a build buffer.
constexpr int kOutWidth = 2048;
constexpr int kOutHeight = 512;
constexpr std::size_t kOutTexels = std::size_t{kOutWidth} * kOutHeight;

// One additional hash for each recogniser, with zero meaning none. Each value stands alone and
// orders no other data, so relaxed access is enough.
std::array<std::atomic<std::uint64_t>, 3> gExtraHash{};

bool recognised(QngsRecogniser which, std::uint64_t hash, bool (*real)(std::uint64_t)) {
    const std::uint64_t extra =
        gExtraHash[static_cast<std::size_t>(which)].load(std::memory_order_relaxed);
    return real(hash) || (extra != 0 && hash == extra);
}

// The 4 MiB build buffer of one kind, zeroed and 32-byte aligned, made on
// first use and kept.
enum BufferKind { kIconsBuffer, kFontBuffer, kHudBuffer, kSpriteBuffer, kBufferKinds };
std::uint32_t* buildBuffer(BufferKind kind) {
    struct Free {
        void operator()(std::uint32_t* p) const { std::free(p); }
    };
    // The buffers are static and handed out without a lock, so one thread at a time may build.
    // They are zeroed only when made: a later build of the same kind starts on the pixels of the
    // one before.
    static std::unique_ptr<std::uint32_t, Free> buffers[kBufferKinds];
    std::unique_ptr<std::uint32_t, Free>& b = buffers[kind];
    if (!b) {
        void* p = std::aligned_alloc(32, kOutTexels * 4);
        // aligned_alloc wants a size that is a multiple of the alignment, which 4 MiB is of 32.
        // After a failure the slot stays empty and the next call tries again.
        if (p == nullptr) {
            return nullptr;
        }
        std::memset(p, 0, kOutTexels * 4);
        b.reset(static_cast<std::uint32_t*>(p));
    }
    return b.get();
}

std::vector<std::uint32_t>& sharpMapPixels() {
    static std::vector<std::uint32_t> pixels;
    return pixels;
}

struct AlphaRange {
    std::uint8_t min;
    std::uint8_t max;
};

// Treats the palette as a single row of texels, so the pitch is the whole palette in bytes: 16
// entries give 64.
AlphaRange clutAlpha(const std::uint32_t* clut, int entries) {
    std::uint8_t range[2];
    OrvexGs::GSComputeAlphaMinMax(range, clut, entries, 1,
                                  static_cast<std::ptrdiff_t>(entries) * 4);
    return {range[0], range[1]};
}

// The key of the texture, made once for all branches.
struct LazyKey {
    OrvexGs::GIFRegTEX0 tex0;
    OrvexGs::GIFRegTEXA texa;
    const std::uint32_t* clut;
    const std::int32_t* mipRange;
    GSTextureCache::SourceRegion region;
    std::optional<Key> key;
    // Making the key is put off until a branch needs the texture hash, so textures that fail the
    // cheap tests never pay for it. Callers copy the key before tagging it, which keeps this one
    // unchanged for the later branches.
    const Key& get() {
        if (!key) {
            key = GSTextureCache::MakeHashCacheKey(tex0, texa, clut, mipRange, region);
        }
        return *key;
    }
};

Entry* findTagged(GSTextureCache* cache, Key& key, std::uint64_t tag, bool* paltex) {
    // The tag takes the place of the TEXA bits, so a rebuilt texture has a different key from the
    // plain one. The caller's key stays changed on purpose: after a miss, insertRebuilt stores the
    // new entry under that same tagged key.
    key.texaBits = tag;
    Entry* e = cache->FindHashCacheEntry(key);
    if (e != nullptr) {
        *paltex = false;
        // A hit takes a reference for the caller, matching the count of 1 that a newly inserted
        // entry starts with.
        ++e->second.refCount;
    }
    return e;
}

// The rebuilt texture as a new entry of its own, counted as a replacement;
// null when the device has no texture for it.
Entry* insertRebuilt(GSTextureCache* cache, const Key& key, const std::uint32_t* pixels, int w,
                     int h, AlphaRange alpha, bool* paltex) {
    OrvexGs::GSTexture* tex = OrvexGs::g_gs_device->CreateSampledTexture(
        w, h, 1, OrvexGs::GSTexture::Format::Rgba8, false);
    if (tex == nullptr) {
        return nullptr;
    }
    if (!tex->Update({0, 0, w, h}, pixels, w * 4, 0)) {
        // Nothing has been counted or inserted at this point, so handing the texture back to the
        // pool undoes all that was done.
        OrvexGs::g_gs_device->ReturnToPool(tex);
        return nullptr;
    }
    *paltex = false;
    GSTextureCache::HashCacheRecord record;
    record.texture = tex;
    record.refCount = 1;
    record.alphaMin = alpha.min;
    record.alphaMax = alpha.max;
    record.alphaRangeKnown = true;
    record.countsAsReplacement = true;
    // Kept in step with countsAsReplacement: the record is marked as a replacement and its memory
    // is added to that total.
    cache->replacementMemory += OrvexGs::GSTextureCacheMemorySize(tex);
    return cache->InsertHashCacheEntry(key, record);
}

double msSince(std::chrono::steady_clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    return static_cast<double>(ns) / 1000000.0;
}

unsigned long long statisticsFrame() {
    return OrvexGs::g_gs_statistics.frame;
}

bool isSheet(OrvexGs::GIFRegTEX0 tex0) {
    // TW and TH are powers of two, so 9 and 7 mean 512 by 128, the size the builders and buffers
    // here are made for.
    return tex0.PSM == OrvexGs::PSMT4 && tex0.TW == 9 && tex0.TH == 7;
}

// The icon and font branches: the sheet in colours, rebuilt at four times
// its size.
Entry* rebuildColourSheet(GSTextureCache* cache, LazyKey& lazy, std::uint64_t tag, BufferKind kind,
                          bool* paltex, const log::Block& logBlock) {
    Key key = lazy.get();
    if (Entry* e = findTagged(cache, key, tag, paltex)) {
        return e;
    }
    // The last argument is false here because the builders want 32-bit colours; the branches that
    // work from palette indices pass true and get one byte for each texel.
    const std::uint8_t* source = GSTextureCache::ReadTexelsForRebuild(
        lazy.tex0, lazy.texa, kSheetWidth, kSheetHeight, false);
    std::uint32_t* out = buildBuffer(kind);
    if (source == nullptr || out == nullptr) {
        return nullptr;
    }
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t range[2];
    OrvexGs::GSComputeAlphaMinMax(range, source, kSheetWidth, kSheetHeight, kSheetWidth * 4);
    const auto* words = reinterpret_cast<const std::uint32_t*>(source);
    if (kind == kIconsBuffer) {
        // For icons the tag is the style number, so each style has its own cache entry and
        // changing the style does not bring back a sheet built for another.
        qnIconsBuild(words, kSheetWidth, out, static_cast<std::int32_t>(tag));
    } else {
        qnFontBuild(words, kSheetWidth, out);
    }
    // Only the maximum alpha is taken from the source. The minimum is given as 0, since the range
    // must cover the rebuilt pixels and not just the original ones.
    Entry* e = insertRebuilt(cache, key, out, kOutWidth, kOutHeight, {0, range[1]}, paltex);
    if (e != nullptr) {
        log::print(logBlock, "build frame=%llu palette=%016llx ms=%.1f\n", statisticsFrame(),
                   static_cast<unsigned long long>(key.clutHash), msSince(start));
    }
    return e;
}

} // namespace

void qngsSetExtraRecognisedHash(QngsRecogniser recogniser, std::uint64_t hash) {
    gExtraHash[static_cast<std::size_t>(recogniser)].store(hash, std::memory_order_relaxed);
}

// Tries the branches in order and returns the first entry found or built, with a reference held
// for the caller. A branch that fails falls through to the next, and null means no rebuilt texture
// is offered. *paltex is set to false only together with an entry, because rebuilt textures hold
// colours, not indices.
Entry* qngsTextureCacheHook(GSTextureCache* cache, OrvexGs::GIFRegTEX0 tex0,
                            OrvexGs::GIFRegTEXA texa, bool* paltex, const std::uint32_t* clut,
                            const std::int32_t* mipRange, GSTextureCache::SourceRegion region) {
    const OrvexGs::GSConfigOptions& o = OrvexGs::GSConfig;
    // The rebuilds need the palette in memory and the whole texture, so a missing palette, a
    // palette on the GPU or a partial region ends the hook here. So does texture dumping.
    if (o.dumpReplaceableTextures || clut == nullptr || region.bits != 0 ||
        cache->gpuClut != nullptr) {
        return nullptr;
    }
    LazyKey lazy{tex0, texa, clut, mipRange, region, std::nullopt};
    const bool sheet = isSheet(tex0);

    const std::int32_t style = qnIconsStyle();
    // The size and setting tests come first, since recognised needs the texture hash and so forces
    // the key to be made.
    if (sheet && style != 0 &&
        recognised(QngsRecogniser::Icons, lazy.get().textureHash, qnIsIconTexture)) {
        if (Entry* e = rebuildColourSheet(cache, lazy, static_cast<std::uint64_t>(style),
                                          kIconsBuffer, paltex, log::blocks::icons)) {
            return e;
        }
    }
    if (sheet && qnFontSharp() &&
        recognised(QngsRecogniser::Font, lazy.get().textureHash, qnIsFontTexture)) {
        if (Entry* e = rebuildColourSheet(cache, lazy, kQngsFontTag, kFontBuffer, paltex,
                                          log::blocks::font)) {
            return e;
        }
    }
    if (sheet && qnHudMode() != 0 &&
        recognised(QngsRecogniser::Hud, lazy.get().textureHash, qnIsHudTexture)) {
        Key key = lazy.get();
        if (Entry* e = findTagged(cache, key, kQngsHudTag, paltex)) {
            return e;
        }
        const std::uint8_t* indices =
            GSTextureCache::ReadTexelsForRebuild(tex0, texa, kSheetWidth, kSheetHeight, true);
        std::uint32_t* out = buildBuffer(kHudBuffer);
        if (indices != nullptr && out != nullptr) {
            const auto start = std::chrono::steady_clock::now();
            const std::uint64_t textureHash = lazy.get().textureHash;
            qnDrawHudSheet(textureHash, key.clutHash, indices, clut, out);
            // The minimum alpha is 0 because drawHudText clears the area around its letters to
            // alpha 0. The palette's maximum still holds, as the text colours are averages of
            // palette colours.
            if (Entry* e = insertRebuilt(cache, key, out, kOutWidth, kOutHeight,
                                         {0, clutAlpha(clut, 16).max}, paltex)) {
                log::print(log::blocks::hud,
                           "build frame=%llu texture=%016llx palette=%016llx ms=%.1f\n",
                           statisticsFrame(), static_cast<unsigned long long>(textureHash),
                           static_cast<unsigned long long>(key.clutHash), msSince(start));
                return e;
            }
        }
    }
    // Accepts 8-bit textures 512 high and 128 or 512 wide. The palette is compared before the key
    // is made, so other textures of this size are turned away without hashing.
    if (o.loadTextureReplacements && tex0.PSM == OrvexGs::PSMT8 && tex0.TH == 9 &&
        (tex0.TW == 7 || tex0.TW == 9) && qnhud::sharpMapPaletteMatches(clut)) {
        Key key = lazy.get();
        if (Entry* e = findTagged(cache, key, kQngsSharpMapTag, paltex)) {
            return e;
        }
        const int w = 1 << static_cast<int>(tex0.TW);
        const std::uint8_t* indices =
            GSTextureCache::ReadTexelsForRebuild(tex0, texa, w, 512, true);
        qnhud::SharpMapHit hit;
        if (indices != nullptr && qnhud::findInSharpMaps(indices, w, 512, clut, &hit)) {
            std::vector<std::uint32_t>& pixels = sharpMapPixels();
            // The image is twice the texture each way, for example 1024 by 1024 for a width of
            // 512. assign clears all of it, so nothing of an earlier map, perhaps of the other
            // width, remains.
            pixels.assign(std::size_t(2 * w) * 1024, 0);
            if (qnhud::buildSharpMapImage(hit, w, 512, clut, pixels.data())) {
                const AlphaRange alpha = clutAlpha(clut, 256);
                if (Entry* e =
                        insertRebuilt(cache, key, pixels.data(), 2 * w, 1024, alpha, paltex)) {
                    return e;
                }
            }
        }
    }
    if (o.loadTextureReplacements && sheet && qnhud::hasSpriteSheet(lazy.get().textureHash)) {
        Key key = lazy.get();
        if (Entry* e = findTagged(cache, key, kQngsSpriteSheetTag, paltex)) {
            return e;
        }
        std::uint32_t* out = buildBuffer(kSpriteBuffer);
        // This branch reads no texels: the texture hash picks the sheet and the palette gives its
        // colours.
        if (out != nullptr && qnhud::buildSpriteSheetImage(key.textureHash, clut, out)) {
            if (Entry* e = insertRebuilt(cache, key, out, kOutWidth, kOutHeight,
                                         clutAlpha(clut, 16), paltex)) {
                return e;
            }
        }
    }
    return nullptr;
}
