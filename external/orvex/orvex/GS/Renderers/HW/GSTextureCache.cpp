/*
 * Manages the GPU textures that stand for GS local memory: sources that draws sample, targets that
 * draws write, palettes, and decoded textures shared through a reference-counted hash cache.
 * Records are linked into lists when made, aged once per call of the aging pass, and unlinked
 * before they are deleted, with their textures going back to the device's pool. Separate byte
 * counters for sources, targets, hash-cache textures and replacements follow each change of
 * ownership. A source may borrow its texture from a target or a hash entry, so borrowers have to
 * go before the owner does.
 */
#include "orvex/GS/GSTextureCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <xxhash.h>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSUtil.h"
#include "orvex/common/Assertions.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {
// Tests: every source's limit is read before its idle count is weighed.
std::atomic<bool> g_ageReadsLimitFirst{false};
} // namespace

// Switches only the order in which AgeEntries evaluates its conditions; the same sources expire
// either way.
void GSSetAgeReadsLimitFirstForTest(bool limitFirst) {
    g_ageReadsLimitFirst.store(limitFirst, std::memory_order_relaxed);
}

GSTextureCache* g_texture_cache = nullptr;
GSLocalMemory* g_texture_cache_memory = nullptr;
std::uint8_t* g_texture_cache_unswizzle = nullptr;

namespace {

constexpr const char* kSourceListGrow = "FastList<class GSTextureCache::Source *>::Grow";
constexpr const char* kTargetListGrow = "FastList<class GSTextureCache::Target *>::Grow";
constexpr const char* kSizeListGrow = "FastList<struct GSTextureCache::TargetHeightElem>::Grow";

// Hash-cache entries and their idle counts, kept between trims so a trim
// allocates only when the cache grew past its last size.
std::vector<std::pair<GSTextureCache::HashCacheEntry*, std::uint16_t>> g_hashTrimScratch;

// Null is accepted, but a real texture needs g_gs_device to be set.
void returnToPool(GSTexture* tex) {
    if (tex != nullptr) {
        g_gs_device->ReturnToPool(tex);
    }
}

// Rectangles that do not meet give an inverted result, not an empty one at zero: x ranges 0 to 64
// and 100 to 200 give left 100 and right 64.
GSVector4i clipRect(const GSVector4i& a, const GSVector4i& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

} // namespace

// Does not return. _Exit skips destructors and exit handlers, so no cleanup code runs over a list
// that is missing its record.
void GSTextureCacheListMaxedOut(const char* function) {
    assertionFailed("GS/Renderers/Common/GSFastList", 220, function,
                    "FastList size maxed out at USHRT_MAX (65535) elements, cannot grow "
                    "futhermore.");
    // The user chose to go on, but the record cannot be linked anywhere: end
    // as the Abort choice does.
    std::_Exit(static_cast<int>(kAssertionExitCode & 0xFF));
}

std::uint64_t GSTextureCacheMemorySize(const GSTexture* tex) {
    if (tex == nullptr) {
        return 0;
    }
    // The value is computed from the texture each time it is added to or taken from a counter, so
    // both sides must use this function to cancel out. A 640x448 texture counts 1146880 bytes, or
    // 286720 when its format is U8.
    const std::uint64_t texels =
        static_cast<std::uint64_t>(tex->GetWidth()) * static_cast<std::uint64_t>(tex->GetHeight());
    return tex->GetFormat() == GSTexture::Format::U8 ? texels : texels * 4;
}

// ---- Keys ----

std::size_t GSTextureCache::HashCacheKeyHash::operator()(const HashCacheKey& key) const noexcept {
    // The region's two sizes share one word, height above width: height 256 and width 128 give
    // 0x01000080.
    return static_cast<std::size_t>(
        CombineHashes(0, {key.textureHash, key.clutHash, key.tex0Bits, key.texaBits,
                          (static_cast<std::uint64_t>(key.regionHeight) << 16) | key.regionWidth}));
}

bool GSTextureCache::PaletteLookupKey::operator==(const PaletteLookupKey& other) const {
    // The counts are compared first so that memcmp never reads beyond the shorter of the two
    // colour arrays.
    if (entryCount != other.entryCount) {
        return false;
    }
    return std::memcmp(colours, other.colours, static_cast<std::size_t>(entryCount) * 4) == 0;
}

std::size_t
GSTextureCache::PaletteLookupKeyHash::operator()(const PaletteLookupKey& key) const noexcept {
    // Any count other than 16 hashes 1024 bytes, so such a key must point to a full 256 colours.
    const std::size_t bytes = key.entryCount == 16 ? 64 : 1024;
    return static_cast<std::size_t>(XXH3_64bits_withSeed(key.colours, bytes, 0));
}

std::size_t
GSTextureCache::TranslationKeyHash::operator()(const TranslationKey& key) const noexcept {
    // Each field is hashed on its own with FNV-1a and folded into the running seed, which makes
    // the order of the fields matter and keeps any padding in the key out of the result. The byte
    // counts passed to mix have to match the members' sizes.
    std::uint64_t seed = 0x9e3779b9u;
    auto mix = [&seed](const void* p, std::size_t n) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        const auto* b = static_cast<const std::uint8_t*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ b[i]) * 0x100000001b3ull;
        }
        seed ^= h + 0x9e3779b9u + (seed << 6) + (seed >> 2);
    };
    mix(&key.sourcePsm, 4);
    mix(&key.sourceBase, 4);
    mix(&key.sourceWidth, 4);
    mix(&key.sourceRect, 16);
    mix(&key.targetPsm, 4);
    mix(&key.targetBase, 4);
    mix(&key.targetWidth, 4);
    mix(&key.targetValidRect, 16);
    std::uint64_t h = 0xcbf29ce484222325ull;
    // A last FNV-1a pass over the seed, lowest byte first, spreads its bits over the whole result.
    for (int i = 0; i < 8; ++i) {
        h = (h ^ ((seed >> (i * 8)) & 0xFF)) * 0x100000001b3ull;
    }
    return static_cast<std::size_t>(h);
}

// ---- Records ----

GSTextureCache::Palette::Palette(const std::uint32_t* c, std::uint16_t count, bool makeTexture)
    : entryCount(count) {
    // The palette keeps its own copy of the colours, so the caller's array need not outlive the
    // constructor. The destructor frees it.
    colours = static_cast<std::uint32_t*>(std::malloc(static_cast<std::size_t>(count) * 4));
    std::memcpy(colours, c, static_cast<std::size_t>(count) * 4);
    std::uint8_t range[2];
    GSComputeAlphaMinMax(range, colours, count, 1, static_cast<std::ptrdiff_t>(count) * 4);
    alphaMin = range[0];
    alphaMax = range[1];
    if (makeTexture && g_gs_device != nullptr) {
        paletteTexture =
            g_gs_device->CreateSampledTexture(count, 1, 1, GSTexture::Format::Rgba8, true);
        if (paletteTexture != nullptr) {
            paletteTexture->Update({0, 0, count, 1}, colours, count * 4, 0);
            // Palette textures count with the sources, and the destructor takes the same bytes off
            // again.
            if (g_texture_cache != nullptr) {
                g_texture_cache->sourceMemory += GSTextureCacheMemorySize(paletteTexture);
            }
        }
    }
}

GSTextureCache::Palette::~Palette() {
    if (paletteTexture != nullptr) {
        if (g_texture_cache != nullptr) {
            g_texture_cache->sourceMemory -= GSTextureCacheMemorySize(paletteTexture);
        }
        returnToPool(paletteTexture);
    }
    std::free(colours);
}

GSTextureCache::Source::Source(GIFRegTEX0 tex0, GIFRegTEXA texa) {
    regTex0 = tex0;
    regTexa = texa;
    // A new source reaches to the last block of local memory until its real end is set.
    lastBlock = 0x3FFF;
}

GSTextureCache::Source::~Source() {
    std::free(pendingRects);
    // Only a texture the source owns is released here. A shared one belongs to a target and one
    // with a hash entry belongs to the hash cache, and both are counted and freed there.
    if (!textureShared && hashEntry == nullptr && deviceTexture != nullptr) {
        const std::uint64_t bytes = GSTextureCacheMemorySize(deviceTexture);
        if (g_texture_cache != nullptr) {
            (originTarget != nullptr ? g_texture_cache->targetMemory
                                     : g_texture_cache->sourceMemory) -= bytes;
        }
        returnToPool(deviceTexture);
    }
    std::free(loadedBlockMasks);
}

// ---- Source page map ----

GSTextureCache::SourcePageMap::SourcePageMap() = default;

// Links the source in three places: the set, the dense aging list and the list of each page it
// touches. The source remembers its slot, its page walk and its node in each page list, so that
// Remove can unlink it without searching.
void GSTextureCache::SourcePageMap::Add(Source* source, const GSAddressTable& layout,
                                        const GSVector4i& rect) {
    allSources.insert(source);
    source->ageSlot = static_cast<std::uint32_t>(ageList.size());
    ageList.push_back(source);
    source->pageWalk = layout.PageRange(rect);
    WalkPages(source->pageWalk, [&](std::uint32_t page) {
        source->pageNodeIndex[page] = InsertOrDie(pageLists[page], source, kSourceListGrow);
    });
}

void GSTextureCache::SourcePageMap::Remove(Source* source) {
    allSources.erase(source);
    Source* last = ageList.back();
    // The last source fills the gap, which keeps the list dense: removing slot 2 of 5 moves the
    // source from slot 4 to slot 2. If the removed source is itself the last, it is written over
    // itself and then popped.
    ageList[source->ageSlot] = last;
    last->ageSlot = source->ageSlot;
    ageList.pop_back();
    WalkPages(source->pageWalk,
              [&](std::uint32_t page) { pageLists[page].Erase(source->pageNodeIndex[page]); });
    if (source->hashEntry != nullptr) {
        HashCacheRecord& record = source->hashEntry->second;
        // Losing the last user restarts the idle count, so the decoded texture gets its full
        // waiting time in the hash cache from this moment.
        if (--record.refCount == 0) {
            record.idleFrames = 0;
        }
    }
    delete source;
}

// Only empties the containers. The sources themselves are not deleted, so ClearAll does that
// before it calls this.
void GSTextureCache::SourcePageMap::Reset() {
    allSources.clear();
    ageList.clear();
    for (FastList<Source*>& list : pageLists) {
        list.Reinitialise();
    }
}

// ---- Lifecycle ----

GSTextureCache::GSTextureCache() {
    for (PaletteMap& map : paletteMaps) {
        // The load factor is set before reserving, because reserve derives the number of buckets
        // from it.
        map.max_load_factor(1.0f);
        map.reserve(4096);
    }
    hashCache.max_load_factor(1.0f);
    rectTranslationCache.max_load_factor(1.0f);
    // std::free can release this buffer, as the destructor does. The size should be a multiple of
    // the 32-byte alignment that aligned_alloc is given.
    g_texture_cache_unswizzle =
        static_cast<std::uint8_t*>(std::aligned_alloc(32, kUnswizzleBufferBytes));
    if (g_texture_cache_unswizzle == nullptr) {
        assertionFailed("GS/Renderers/HW/GSTextureCache", 56, "GSTextureCache::GSTextureCache",
                        "Failed to allocate unswizzle buffer");
    }
    rectTranslationCache.reserve(kTranslationCacheLimit);
    ConnectReplacementLoader();
}

GSTextureCache::~GSTextureCache() {
    // The replacement loader is disconnected first, so it cannot hand a texture to a cache that is
    // being taken apart.
    GSTextureReplacements::SetHashCacheInjector(nullptr);
    ClearAll(true, true, true);
    for (GSTexture*& t : gpuClutTextures) {
        if (t == nullptr) {
            continue;
        }
        // The CLUT in local memory may still refer to this texture, so it has to let go before the
        // texture returns to the pool and can be reused.
        if (g_texture_cache_memory != nullptr && g_texture_cache_memory->clut().GpuTexture() == t) {
            g_texture_cache_memory->clut().DropGpuLoad();
        }
        if (g_gs_device != nullptr) {
            returnToPool(t);
        }
        t = nullptr;
    }
    gpuClut = nullptr;
    // The scratch list holds pointers to hash-cache entries that ClearAll has just freed.
    g_hashTrimScratch.clear();
    std::free(g_texture_cache_unswizzle);
    g_texture_cache_unswizzle = nullptr;
    delete depthDownload;
    delete halfDownload;
    delete colourDownload;
    depthDownload = halfDownload = colourDownload = nullptr;
}

GSTexture* GSTextureCache::GpuClutTexture(std::uint16_t entries) {
    // Slot 0 serves 16 entries and slot 1 any other count, at the width of the first request that
    // created it. A failed creation leaves the slot null, so the next call tries again.
    GSTexture*& t = gpuClutTextures[entries == 16 ? 0 : 1];
    if (t == nullptr && g_gs_device != nullptr) {
        t = g_gs_device->CreateRenderTarget(entries, 1, GSTexture::Format::Rgba8, false, false);
    }
    return t;
}

// Clearing targets also clears all sources, even when clearSources is false, because a source may
// show a target's texture. Clearing only the hash cache removes just the sources that refer to it.
void GSTextureCache::ClearAll(bool clearSources, bool clearTargets, bool clearHashCache) {
    ReleaseDepthCopy();
    if (clearSources || clearTargets) {
        // The draw's own source may show a target about to go.
        DropDrawOnlySource();
        for (Source* s : sources.allSources) {
            // The sources are deleted directly and not through Remove, since the whole page map is
            // reset below. The hash entry's reference therefore has to be dropped here by hand.
            if (s->hashEntry != nullptr) {
                HashCacheRecord& record = s->hashEntry->second;
                if (--record.refCount == 0) {
                    record.idleFrames = 0;
                }
            }
            delete s;
        }
        sources.Reset();
        for (PaletteMap& map : paletteMaps) {
            map.clear();
            map.reserve(4096);
        }
        // Set only after the deletions, because the source and palette destructors subtract their
        // own bytes from the running total.
        sourceMemory = 0;
    }
    if (clearTargets) {
        // The textures go back before the state is overwritten, which would otherwise lose the
        // only pointers used here to return them.
        for (GSTexture*& tex : sharpShimmer.textures) {
            returnToPool(tex);
            tex = nullptr;
        }
        sharpShimmer = SharpShimmerState{};
        for (FastList<Target*>& list : targetLists) {
            for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                Target* t = list.Value(i);
                targetMemory -= GSTextureCacheMemorySize(t->deviceTexture);
                returnToPool(t->deviceTexture);
                delete t;
            }
            list.Reinitialise();
        }
        targetSizes.Reinitialise();
        // Cached translations are keyed by properties of targets, all of which are gone now.
        rectTranslationCache.clear();
        targetMemory = 0;
    }
    if (clearHashCache) {
        // A source that shows a hash-cache texture cannot outlive its entry:
        // the texture goes back to the pool and the entry's memory is freed.
        for (auto it = sources.allSources.begin(); it != sources.allSources.end();) {
            Source* s = *it;
            // Remove erases the source from this set, so the iterator has to move on before the
            // call.
            ++it;
            if (s->hashEntry != nullptr) {
                sources.Remove(s);
            }
        }
        // No source refers to an entry any more at this point. The bytes are not subtracted one by
        // one because both counters are zeroed below.
        for (auto& [key, record] : hashCache) {
            returnToPool(record.texture);
        }
        hashCache.clear();
        hashCacheMemory = 0;
        replacementMemory = 0;
    }
}

// Visits every source in the set, so the cost grows with the size of the cache and not with the
// number of sources made from the target.
void GSTextureCache::RemoveSourcesOfTarget(Target* target) {
    for (auto it = sources.allSources.begin(); it != sources.allSources.end();) {
        Source* s = *it;
        ++it;
        if (s->originTarget == target) {
            sources.Remove(s);
        }
    }
}

// Unlinks and frees the target alone. Sources that came from it must already be removed or
// detached, as both callers in these lines see to, or they would keep a dangling originTarget.
void GSTextureCache::RemoveTarget(Target* target) {
    FastList<Target*>& list = targetLists[target->kind];
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        if (list.Value(i) == target) {
            list.Erase(i);
            break;
        }
    }
    // A target whose texture was handed to a source has a null pointer here, which counts as 0
    // bytes and returns nothing to the pool.
    targetMemory -= GSTextureCacheMemorySize(target->deviceTexture);
    returnToPool(target->deviceTexture);
    delete target;
}

void GSTextureCache::DeleteTargetForSource(Target* t, Source* source) {
    if (source != nullptr && source->targetDerived && source->originTarget == t) {
        // The draw's source outlives the target: it takes over the texture
        // it shows, or keeps the copy it owns, and forgets the target. Its
        // bytes then count with the sources.
        if (source->textureShared && source->deviceTexture == t->deviceTexture) {
            // Ownership moves with these two assignments: the source's destructor will now release
            // the texture, and RemoveTarget finds none. Leaving either one out would free the
            // texture twice or not at all.
            source->textureShared = false;
            t->deviceTexture = nullptr;
        }
        source->showsTargetTexture = false;
        if (!source->textureShared && source->hashEntry == nullptr &&
            source->deviceTexture != nullptr) {
            const std::uint64_t bytes = GSTextureCacheMemorySize(source->deviceTexture);
            // Both a texture just taken over and a copy made from the target were counted with the
            // targets. For 640x448 at four bytes a texel, 1146880 bytes change counters, and the
            // source's destructor later subtracts them from sourceMemory.
            targetMemory -= bytes;
            sourceMemory += bytes;
        }
        // Must happen before RemoveSourcesOfTarget, which would otherwise delete the draw's own
        // source along with the rest.
        source->originTarget = nullptr;
    }
    RemoveSourcesOfTarget(t);
    RemoveTarget(t);
}

void GSTextureCache::AgeEntries() {
    // Each source is a record of its own: fetch the ones a few steps ahead
    // so the walk is not one memory stall per source. The dense list, unlike
    // the set's chain of nodes, gives the ones ahead without a stall of its
    // own. Which sources expire does not depend on the order of the walk.
    //
    // Both limits are at least 3: a source idle for fewer frames stays
    // whatever its kind, and its hash entry, a line of its own, is not read.
    constexpr std::size_t kAhead = 32;
    constexpr int kShortLimit = 3;
    constexpr int kLongLimit = 30;
    const bool limitFirst = g_ageReadsLimitFirst.load(std::memory_order_relaxed);
    std::vector<Source*>& list = sources.ageList;
    for (std::size_t i = 0; i < list.size();) {
        if (i + kAhead < list.size()) {
            // The second argument asks for the line in a writable state, since the visit
            // increments the counter.
            __builtin_prefetch(&list[i + kAhead]->idleFrames, 1);
        }
        Source* s = list[i];
        const auto limitOf = [](const Source* x) {
            return (x->hashEntry != nullptr || GSTextureIsLarge(x->regTex0)) ? kShortLimit
                                                                             : kLongLimit;
        };
        // The count includes the current pass, and a source expires only above its limit: on the
        // 4th pass without use for a large or hash-cached one, on the 31st for the others.
        const int idle = ++s->idleFrames;
        // Both forms give the same answer. The second settles idle counts up to 3 and above 30
        // without calling limitOf, so it reads the hash pointer and TEX0 only in between.
        const bool expires = limitFirst
                                 ? idle > limitOf(s)
                                 : idle > kShortLimit && (idle > kLongLimit || idle > limitOf(s));
        if (expires) {
            // The last source takes slot i and is visited next.
            sources.Remove(s);
        } else {
            ++i;
        }
    }

    // Runs after the sources, so a record that lost its last user above already counts this pass
    // as its first idle one.
    AgeHashCache();

    for (int kind = 0; kind < 2; ++kind) {
        FastList<Target*>& list = targetLists[kind];
        for (std::uint16_t i = list.Front(); i != 0;) {
            // The successor is read before the target can be removed, because RemoveTarget erases
            // the node i.
            const std::uint16_t next = list.Next(i);
            Target* t = list.Value(i);
            if (++t->idleFrames > 60) {
                bool overlapped = false;
                // An expired target that shares blocks with another target of either kind is
                // dropped without a look at what it still holds.
                for (int other = 0; other < 2 && !overlapped; ++other) {
                    FastList<Target*>& ol = targetLists[other];
                    for (std::uint16_t j = ol.Front(); j != 0; j = ol.Next(j)) {
                        Target* u = ol.Value(j);
                        if (u == t) {
                            continue;
                        }
                        // Wrapped ranges are compared with their last block
                        // past the end of memory.
                        std::uint32_t a = t->Base();
                        std::uint32_t e = t->UnwrappedLastBlock();
                        const std::uint32_t b = u->Base();
                        const std::uint32_t f = u->UnwrappedLastBlock();
                        // When u wraps and t lies wholly below it, t is moved up by one memory
                        // size. With u at 0x3F00 to 0x4100, t at 0x0050 to 0x00A0 becomes 0x4050
                        // to 0x40A0 and is found to overlap.
                        if (f > 0x4000 && e < b) {
                            a += 0x4000;
                            e += 0x4000;
                        }
                        if (b <= f && a <= e && b <= e && f >= a) {
                            overlapped = true;
                            break;
                        }
                    }
                }
                // Sources made from the target go with it: those that show
                // its texture would show one the pool hands out again.
                if (overlapped) {
                    RemoveSourcesOfTarget(t);
                    RemoveTarget(t);
                } else {
                    const GSVector4i dirty = t->dirtyAreas.TotalRect(
                        t->regTex0, GSVector2i{t->validRect.right, t->validRect.bottom});
                    // Equality means that the dirty area covers the whole valid area, so the
                    // texture holds nothing that would not be uploaded again from local memory.
                    if (clipRect(t->validRect, dirty) == t->validRect) {
                        RemoveSourcesOfTarget(t);
                        RemoveTarget(t);
                    } else {
                        // The texture still has contents of its own, so it stays and is looked at
                        // again after 51 more idle passes, when the count goes from 10 to 61.
                        t->idleFrames = 10;
                    }
                }
            }
            i = next;
        }
    }

    for (std::uint16_t i = targetSizes.Front(); i != 0;) {
        const std::uint16_t next = targetSizes.Next(i);
        TargetHeightElem& e = targetSizes.Value(i);
        // An entry is counted up to 120 and erased on the following pass. LookupTargetSize sets
        // the count back to 0 at each use.
        if (e.idleFrames < 120) {
            ++e.idleFrames;
        } else {
            targetSizes.Erase(i);
        }
        i = next;
    }
}

void GSTextureCache::AgeHashCache() {
    // Candidates for trimming are collected only while the map is above its target size, so a
    // small cache never fills the scratch list.
    bool over = hashCache.size() > kHashCacheTrimTarget;
    if (over) {
        g_hashTrimScratch.clear();
    }
    for (auto it = hashCache.begin(); it != hashCache.end();) {
        HashCacheRecord& record = it->second;
        // A record in use neither ages nor becomes a candidate, since sources hold pointers into
        // it.
        if (record.refCount > 0) {
            ++it;
            continue;
        }
        ++record.idleFrames;
        if (record.idleFrames > 30) {
            it = EraseHashCacheRecord(it);
            continue;
        }
        if (over) {
            // Erasing expired records during the walk can already bring the map down to its
            // target, and from then on no more candidates are collected.
            over = hashCache.size() > kHashCacheTrimTarget;
            if (over) {
                g_hashTrimScratch.emplace_back(&*it, record.idleFrames);
            }
        }
        ++it;
    }
    if (over) {
        // The longest idle records come first, and equal counts keep the order of the walk.
        std::stable_sort(g_hashTrimScratch.begin(), g_hashTrimScratch.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        const std::size_t excess = hashCache.size() - kHashCacheTrimTarget;
        const std::size_t n = std::min(g_hashTrimScratch.size(), excess);
        for (std::size_t i = 0; i < n; ++i) {
            // The scratch list stores pointers to entries, which stay valid while other entries
            // are erased, so the iterator is looked up again by key.
            EraseHashCacheRecord(hashCache.find(g_hashTrimScratch[i].first->first));
        }
    }
}

// The record must have no users left, because their hashEntry would dangle. Its bytes come off the
// counter they were added to, and the iterator after the erased entry is returned so that a walk
// can continue.
GSTextureCache::HashCacheMap::iterator
GSTextureCache::EraseHashCacheRecord(HashCacheMap::iterator entry) {
    const HashCacheRecord& record = entry->second;
    const std::uint64_t bytes = GSTextureCacheMemorySize(record.texture);
    (record.countsAsReplacement ? replacementMemory : hashCacheMemory) -= bytes;
    returnToPool(record.texture);
    return hashCache.erase(entry);
}

// ---- Target creation and sizes ----

GSTextureCache::Target* GSTextureCache::Target::Allocate(GIFRegTEX0 tex0, int width, int height,
                                                         float upscale, int kind, bool clear) {
    // Rounding up keeps the last partial texel: a width of 641 at upscale 1.5 is 961.5 and becomes
    // 962.
    const int w = static_cast<int>(std::ceil(static_cast<float>(width) * upscale));
    const int h = static_cast<int>(std::ceil(static_cast<float>(height) * upscale));
    GSTexture* tex = nullptr;
    if (kind == 0) {
        tex = g_gs_device->AcquireTexture(GSTexture::TypeTargetFeedback, w, h, 1,
                                          GSTexture::Format::Rgba8, clear, true);
    } else {
        tex = g_gs_device->AcquireTexture(g_gs_device->DepthStencilTextureType(), w, h, 1,
                                          GSTexture::Format::D32S8, clear, true);
    }
    if (tex == nullptr) {
        return nullptr;
    }
    Target* t = nullptr;
    try {
        t = new Target();
    } catch (const std::bad_alloc&) {
        // The texture has no owner yet, so it has to go back to the pool when the record cannot be
        // allocated.
        returnToPool(tex);
        return nullptr;
    }
    t->deviceTexture = tex;
    t->regTex0 = tex0;
    t->nativeSize = {width, height};
    t->upscale = upscale;
    // The target covers no more than its first block until its contents or a draw extend it.
    t->lastBlock = static_cast<std::uint32_t>(tex0.TBP0);
    t->kind = kind;
    t->usedFlag = kind == 0;
    t->unitScaleWhileUpscaling = upscale == 1.0f && GSConfig.upscaleMultiplier > 1.0f;
    const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
    // The 24-bit formats store no alpha, so the range is fixed at the single value 128.
    if ((psm & 0xF) == 1) {
        t->alphaMaxSeen = t->alphaMinSeen = 128;
    }
    t->formatFlag = GSPsmTable[psm].transferBitsPerPixel != 16;
    // Counter and list change only once nothing above can fail any more, so a null return leaves
    // the cache as it was. The caller needs g_texture_cache to be set.
    g_texture_cache->targetMemory += GSTextureCacheMemorySize(tex);
    InsertOrDie(g_texture_cache->targetLists[kind], t, kTargetListGrow);
    return t;
}

// Allocates a cleared target, fills it from local memory where wanted and then works out which of
// its channels hold known data. Returns null for an empty size or a failed allocation. The flags
// derived here depend on what LoadTargetFromMemory left in the dirty areas, so that call has to
// come first.
GSTextureCache::Target* GSTextureCache::MakeDrawTarget(GIFRegTEX0 tex0, const GSVector2i& size,
                                                       const GSVector2i& area, float upscale,
                                                       int kind, bool used, std::uint32_t writeMask,
                                                       bool display, bool preload,
                                                       bool keepContents,
                                                       const GSVector4i& drawRect, Source* source) {
    if (size.x <= 0 || size.y <= 0) {
        return nullptr;
    }
    Target* t = Target::Allocate(tex0, size.x, size.y, upscale, kind, true);
    if (t == nullptr) {
        return nullptr;
    }
    const bool r =
        LoadTargetFromMemory(tex0, size, area, display, preload, keepContents, drawRect, t, source);
    // This can only add the flag; a colour target already has it from Allocate.
    t->usedFlag |= used;
    t->displayTarget = display;
    const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
    const GSPsmInfo& f = GSPsmTable[psm];
    if (!display) {
        // Set bits in writeMask are protected from writing. A mask of 0xFF000000 on a full 32-bit
        // format leaves 0x00FFFFFF, which is colour without alpha.
        const std::uint32_t written = f.pixelMask & ~writeMask;
        const std::uint32_t dirtyChannels = t->dirtyAreas.ChannelMask();
        if (f.isDepth != 0 || (written & 0x00FFFFFF) != 0 || (dirtyChannels & 7) != 0) {
            t->colourKnown = true;
        }
        // The target of the other kind at the same base and depth in bits is marked when this one
        // knows its colour and that one does not. Only the first match is considered.
        FastList<Target*>& other = targetLists[1 - kind];
        for (std::uint16_t i = other.Front(); i != 0; i = other.Next(i)) {
            Target* u = other.Value(i);
            if (u->Base() == t->Base() && GSPsmTable[u->Psm()].bitsPerPixel == f.bitsPerPixel) {
                if (!u->colourKnown && t->colourKnown) {
                    u->pairedFlag = true;
                }
                break;
            }
        }
        const std::uint32_t b = f.transferBitsPerPixel;
        if ((written & 0xFF000000) != 0 && b != 24) {
            // The two halves of the alpha byte are tracked apart: with 0x0F000000 protected, the
            // high half becomes known and the low half does not.
            t->highAlphaKnown = (written & 0xF0000000) != 0;
            t->lowAlphaKnown = (written & 0x0F000000) != 0;
            if (b == 16) {
                // A 16-bit format has a single alpha bit, so both halves share one answer.
                t->lowAlphaKnown = t->highAlphaKnown;
            }
        } else if ((dirtyChannels & 8) != 0 && b != 24) {
            if (!preload || r) {
                t->lowAlphaKnown = t->highAlphaKnown = true;
            } else if (transferRecords != nullptr) {
                // The newest write of this buffer says which alpha bits
                // memory holds.
                const std::uint32_t base = t->Base();
                const std::uint32_t bw = t->Width();
                const std::uint32_t e0 =
                    GSLocalMemory::RectEndBlock(base, bw, psm, GSVector4i{0, 0, size.x, size.y});
                // Walking backwards meets the newest transfer first, and the first match decides.
                for (auto it = transferRecords->rbegin(); it != transferRecords->rend(); ++it) {
                    const auto dbp = static_cast<std::uint32_t>(it->bitbltbuf.DBP);
                    const auto dbw = static_cast<std::uint32_t>(it->bitbltbuf.DBW);
                    const auto dpsm = static_cast<std::uint32_t>(it->bitbltbuf.DPSM);
                    const bool matches =
                        dbp == base && GSPsmSameLayout(dpsm, psm) &&
                        (dbw == bw ||
                         (GSLocalMemory::RectEndBlock(dbp, dbw, dpsm, it->rect) >= e0 &&
                          static_cast<std::int64_t>(dbw) * 64 == it->rect.right));
                    if (matches) {
                        // PSMT4HL writes only the low four alpha bits and PSMT4HH only the high
                        // four, so each leaves the other half unknown.
                        t->highAlphaKnown = dpsm != PSMT4HL;
                        t->lowAlphaKnown = dpsm != PSMT4HH;
                        break;
                    }
                    if (g_gs_transfer_counter > it->drawNumber + 100) {
                        break;
                    }
                }
            }
        }
        if (r) {
            // The contents have been loaded by now, and areas left in the list would be uploaded
            // once more.
            t->dirtyAreas.areas.clear();
        }
    }
    t->readbacksSinceUse = 0;
    t->touchSeq = g_gs_draw_counter;
    // A colour format with alpha and nothing left to upload keeps the current draw number. Any
    // other target gets the next one, for example 501 at draw 500.
    if (t->dirtyAreas.areas.empty() && f.isDepth == 0 && (GSPsmChannelMask(psm) & 8) != 0) {
        t->alphaRescaled = true;
    } else {
        ++t->touchSeq;
    }
    return t;
}

GSVector2i GSTextureCache::LookupTargetSize(std::uint32_t base, std::uint32_t width,
                                            std::uint32_t psm, int w, int h, bool update) {
    // Format, width and base take 6, 6 and 14 bits: format 0, width 10 and base 0x1000 give
    // 0x29000.
    const std::uint32_t key = (psm & 0x3F) << 20 | (width & 0x3F) << 14 | (base & 0x3FFF);
    for (std::uint16_t i = targetSizes.Front(); i != 0; i = targetSizes.Next(i)) {
        // A copy is needed because the node is erased and inserted again below.
        TargetHeightElem e = targetSizes.Value(i);
        if (e.key != key) {
            continue;
        }
        // Sizes only grow. With 640x448 stored, a request for 640x512 returns 640x512 when update
        // is set, and the stored 640x448 when it is not.
        if (update) {
            e.width = std::max(e.width, w);
            e.height = std::max(e.height, h);
        }
        e.idleFrames = 0;
        targetSizes.Erase(i);
        InsertOrDie(targetSizes, e, kSizeListGrow);
        return {e.width, e.height};
    }
    InsertOrDie(targetSizes, TargetHeightElem{key, w, h, 0}, kSizeListGrow);
    return {w, h};
}

// ---- Depth copy and queries ----

void GSTextureCache::ReleaseDepthCopy() {
    // Clearing the pointer makes a second call harmless.
    if (depthCopyTexture != nullptr) {
        returnToPool(depthCopyTexture);
        depthCopyTexture = nullptr;
    }
}

void GSTextureCache::ResetDepthCopyInfo(std::uint32_t base, std::uint32_t depthPageOffset,
                                        std::uint32_t framePageOffset) {
    depthCopyInfo.base = base;
    depthCopyInfo.depthPageOffset = depthPageOffset;
    depthCopyInfo.framePageOffset = framePageOffset;
    // The new copy starts with nothing written, whatever the previous one covered.
    depthCopyInfo.writtenRect = {};
}

// Both ends of the range are inclusive, and the first hit is returned, with the list of kind 0
// searched first. A range whose end lies below its start matches nothing.
GSTextureCache::Target* GSTextureCache::FindTargetOverlappingBlocks(std::uint32_t a0,
                                                                    std::uint32_t b0) {
    for (FastList<Target*>& list : targetLists) {
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            Target* t = list.Value(i);
            const std::uint32_t s = t->Base();
            const std::uint32_t e = t->UnwrappedLastBlock();
            std::uint32_t a = a0;
            std::uint32_t b = b0;
            // A target that wraps past the end of memory is compared in unwrapped blocks: for one
            // at 0x3F00 to 0x4100, a query for 0x0020 to 0x0030 becomes 0x4020 to 0x4030 and hits.
            if (e > 0x4000 && b < s) {
                a += 0x4000;
                b += 0x4000;
            }
            if (s <= e && a <= b && s <= b && a <= e) {
                return t;
            }
        }
    }
    return nullptr;
}

GSTextureCache::Target* GSTextureCache::FindTargetOverlappingRect(std::uint32_t base,
                                                                  std::uint32_t width,
                                                                  std::uint32_t psm,
                                                                  const GSVector4i& rect) {
    return FindTargetOverlappingBlocks(base, GSLocalMemory::RectEndBlock(base, width, psm, rect));
}

GSTextureCache::Target* GSTextureCache::FindTargetInside(const Target* t, int kind,
                                                         std::uint32_t psm) {
    FastList<Target*>& list = targetLists[kind];
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        Target* r = list.Value(i);
        // The whole block range of r has to lie within t, and the equal width means that both
        // split memory into rows in the same way.
        if (r != t && r->Width() == t->Width() && r->Base() >= t->Base() &&
            r->UnwrappedLastBlock() <= t->UnwrappedLastBlock() &&
            GSPsmBitsCompatible(r->Psm(), psm)) {
            return r;
        }
    }
    return nullptr;
}

GSTextureCache::Target* GSTextureCache::FindTargetForFormat(std::uint32_t base, std::uint32_t psm) {
    FastList<Target*>& list = targetLists[GSPsmTable[psm & 63].isDepth != 0 ? 1 : 0];
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        Target* t = list.Value(i);
        std::uint32_t tpsm = t->Psm();
        if (t->HasKnownAlpha()) {
            // Clearing the lowest bit turns a 24-bit format into its 32-bit partner, such as 0x31
            // into 0x30, so a target with known alpha also serves requests that need alpha.
            tpsm &= ~1u;
        }
        if (t->Base() == base && GSPsmSharesChannels(tpsm, psm)) {
            return t;
        }
    }
    return nullptr;
}

bool GSTextureCache::PromoteWideTargetAt(std::uint32_t base) {
    for (FastList<Target*>& list : targetLists) {
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            Target* t = list.Value(i);
            if (t->Base() == base && t->formatFlag) {
                // A target that is already first stays where it is; any other is unlinked and
                // linked anew. The loop returns straight afterwards, because i no longer names a
                // valid node.
                if (i != list.Front()) {
                    list.Erase(i);
                    InsertOrDie(list, t, kTargetListGrow);
                }
                return true;
            }
        }
    }
    return false;
}

GSTextureCache::Target* GSTextureCache::FindTargetAtBase(std::uint32_t base, int width, int kind,
                                                         std::uint32_t minLastBlock) {
    FastList<Target*>& list = targetLists[kind];
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        Target* t = list.Value(i);
        // A stored width of 0 is treated as 1, so callers have to pass 1 for such a buffer.
        if (t->Base() == base && static_cast<int>(std::max(t->Width(), 1u)) == width &&
            t->UnwrappedLastBlock() >= minLastBlock) {
            if (i != list.Front()) {
                list.Erase(i);
                InsertOrDie(list, t, kTargetListGrow);
            }
            return t;
        }
    }
    return nullptr;
}

GSVector4i SourceRegionRect(GSTextureCache::SourceRegion region, int w, int h) {
    // An axis without a limit keeps the whole texture: a region of x 64 to 128 and no y limit in a
    // 256x256 texture gives 64, 0, 128, 256.
    GSVector4i r{0, 0, w, h};
    if (region.hasX()) {
        r.left = region.minX();
        r.right = region.maxX();
    }
    if (region.hasY()) {
        r.top = region.minY();
        r.bottom = region.maxY();
    }
    return r;
}

GSVector2i SourceRegionSize(GSTextureCache::SourceRegion region, int w, int h) {
    // Maximum minus minimum shows that the upper limit is exclusive, so x 64 to 128 is 64 texels
    // wide.
    return {region.hasX() ? region.maxX() - region.minX() : w,
            region.hasY() ? region.maxY() - region.minY() : h};
}

} // namespace OrvexGs
