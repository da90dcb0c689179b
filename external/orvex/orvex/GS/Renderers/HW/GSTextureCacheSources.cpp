// Texture sources of the hardware texture cache: shared palettes, the keys
// and entries of the hash cache, and the texels of sources read from local
// memory (lazily block by block, or whole and guarded by a hash).

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>

// Built here for the program's own vector width (the shared library is built
// for the baseline); the digests are the same.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSUtil.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {

// Tests: each run of blocks is its own update, as before runs were gathered.
std::atomic<bool> g_hashFeedsEachRun{false};
// Gathered runs stay within the second-level cache until they are hashed.
constexpr std::size_t kHashBatchBytes = 64 * 1024;

// The & 63 keeps the index inside the format table. The table holds masks, so a mask of 7 means a
// block 8 texels wide.
int blockWidth(std::uint32_t psm) {
    return static_cast<int>(GSPsmTable[psm & 63].blockMaskX) + 1;
}

int blockHeight(std::uint32_t psm) {
    return static_cast<int>(GSPsmTable[psm & 63].blockMaskY) + 1;
}

// Grows the rectangle outward to block edges. The bit masks work only because block sizes are
// powers of two. With 8 by 8 blocks, {3, 5, 17, 8} becomes {0, 0, 24, 8}; edges already on a block
// boundary stay put.
GSVector4i blockAligned(const GSVector4i& r, int bw, int bh) {
    return {r.left & ~(bw - 1), r.top & ~(bh - 1), (r.right + bw - 1) & ~(bw - 1),
            (r.bottom + bh - 1) & ~(bh - 1)};
}

// A rectangle wholly outside collapses onto the nearest edge with zero width or height instead of
// turning inside out, which is what FlushPendingRects tests for. std::clamp needs ordered bounds,
// so into must not be inverted.
GSVector4i clampedInto(const GSVector4i& r, const GSVector4i& into) {
    auto clampX = [&](int v) { return std::clamp(v, into.left, into.right); };
    auto clampY = [&](int v) { return std::clamp(v, into.top, into.bottom); };
    return {clampX(r.left), clampY(r.top), clampX(r.right), clampY(r.bottom)};
}

GSVector4i moved(const GSVector4i& r, int dx, int dy) {
    return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// 32 stays 32 and 33 becomes 64. Used for the pitches of reads that go through the unswizzle
// buffer.
int roundUp32(int v) {
    return (v + 31) & ~31;
}

// The indexed reader yields one byte per texel, the other four. Callers must derive their texel
// size and pitch from the same flag they pass here.
GSReadTextureFn readerFor(std::uint32_t psm, bool indexTexels) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    return indexTexels ? f.ReadTextureAlignedIndexed : f.ReadTextureAligned;
}

// Rows of a block-aligned read that fit the unswizzle buffer at the pitch,
// whole block rows, at least one.
int bandRows(int pitch, int bh) {
    const int rows =
        static_cast<int>(GSTextureCache::kUnswizzleBufferBytes / static_cast<std::size_t>(pitch));
    // Dividing and multiplying drops a partial block row: if 100 rows fit and blocks are 8 high,
    // the band is 96. The lower bound of one block row keeps the band loops advancing.
    return std::max(bh, rows / bh * bh);
}

// Reads a, the block-aligned cover of the texel rectangle t, into the buffer
// in bands of block rows that fit it, and hands each band's rows of t to
// visit(row, y0, y1), row being the buffer's row y0 at column a.left.
template <typename Visit>
void readInBands(GSReadTextureFn read, const GSLocalMemory& mem, const GSAddressTable& table,
                 GIFRegTEXA texa, const GSVector4i& t, const GSVector4i& a, std::uint8_t* buffer,
                 int pitch, int bh, Visit&& visit) {
    const int band = bandRows(pitch, bh);
    for (int y = a.top; y < a.bottom; y += band) {
        // a.bottom lies on a block edge, so the shortened last band is still made of whole blocks,
        // as the aligned readers expect.
        const GSVector4i part{a.left, y, a.right, std::min(y + band, a.bottom)};
        assert(static_cast<std::size_t>(part.height()) * static_cast<std::size_t>(pitch) <=
               GSTextureCache::kUnswizzleBufferBytes);
        // Each band overwrites the one before it in the buffer, so visit must be done with its
        // rows when it returns.
        read(mem, table, part, buffer, pitch, texa);
        // The cover may start above t and end below it, and those rows are cut off here. With t
        // rows 5 to 20, a cover of 0 to 24 and a band of 16, visit gets rows 5 to 16, starting 5
        // rows into the buffer, then rows 16 to 20.
        const int y0 = std::max(t.top, part.top);
        const int y1 = std::min(t.bottom, part.bottom);
        if (y1 > y0) {
            visit(buffer + static_cast<std::ptrdiff_t>(y0 - part.top) * pitch, y0, y1);
        }
    }
}

// The buffer of texel reads; one of its own when no cache holds one.
std::uint8_t* unswizzleBuffer() {
    // One buffer serves the texel reads of this code, so its contents hold only until the next
    // read. Nothing may keep a pointer into it across another upload or hash.
    if (g_texture_cache_unswizzle != nullptr) {
        return g_texture_cache_unswizzle;
    }
    static std::vector<std::uint8_t> own(GSTextureCache::kUnswizzleBufferBytes);
    return own.data();
}

} // namespace

// TW and TH are base-two logarithms, and the test treats width and height alike. 1024 by 256 (10
// and 8) is not large, 1024 by 512 (10 and 9) is, and so is anything with a side of 2048. Large
// textures are uploaded block by block even when preloading is on.
bool GSTextureIsLarge(GIFRegTEX0 tex0) {
    const int tw = static_cast<int>(tex0.TW);
    const int th = static_cast<int>(tex0.TH);
    const int m = std::max(tw, th);
    const int n = std::min(tw, th);
    return m > 10 || (m == 10 && n > 8);
}

// ---- Hashes ----

std::uint64_t Fnv1a64(const void* bytes, std::size_t size) {
    // The usual 64-bit FNV-1a start value and prime: xor the byte first, then multiply. Empty
    // input returns the start value.
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        h = (h ^ b[i]) * 0x100000001b3ull;
    }
    return h;
}

std::uint64_t CombineHashes(std::uint64_t seed, const std::uint64_t* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Each value is hashed by its bytes before mixing, so small or similar numbers still
        // spread over all bits. The seed feeds back into its own shifts, so the order of the
        // values changes the result; a count of zero returns the seed as it came.
        const std::uint64_t f = Fnv1a64(&values[i], sizeof(values[i]));
        seed ^= f + 0x9e3779b9u + (seed << 6) + (seed >> 2);
    }
    return seed;
}

std::uint64_t CombineHashes(std::uint64_t seed, std::initializer_list<std::uint64_t> values) {
    return CombineHashes(seed, values.begin(), values.size());
}

// ---- Regions ----

GSTextureCache::SourceRegion SourceRegionForLevel(GSTextureCache::SourceRegion region, int level) {
    if (level == 0) {
        return region;
    }
    auto part = [level](std::int32_t lo, std::int32_t hi) {
        // The size is shifted on its own and never falls below one texel, so a narrow region does
        // not vanish at small levels. At level 2, 5 to 8 becomes 1 to 2; at level 1, 16 to 48
        // becomes 8 to 24.
        const std::int32_t nlo = lo >> level;
        const std::int32_t nhi = nlo + std::max((hi - lo) >> level, 1);
        // Packs the low edge into bits 0 to 15 and the high edge into bits 16 to 31. The X pair
        // stays there and the Y pair is moved up by 32.
        return (static_cast<std::uint64_t>(static_cast<std::uint16_t>(nlo))) |
               (static_cast<std::uint64_t>(static_cast<std::uint16_t>(nhi)) << 16);
    };
    GSTextureCache::SourceRegion out;
    // An axis without bounds gets none at the smaller level either, so hasX and hasY keep their
    // meaning across levels.
    if (region.hasX()) {
        out.bits |= part(region.minX(), region.maxX());
    }
    if (region.hasY()) {
        out.bits |= part(region.minY(), region.maxY()) << 32;
    }
    return out;
}

// TW and TH are exponents, so a TW of 8 gives 256 texels. The region must already be scaled to the
// level whose TEX0 is passed.
GSVector4i SourceLevelRect(GIFRegTEX0 tex0, GSTextureCache::SourceRegion region) {
    return SourceRegionRect(region, 1 << static_cast<int>(tex0.TW), 1 << static_cast<int>(tex0.TH));
}

// ---- Palettes ----

void GSTextureCache::Palette::CreatePaletteTexture() {
    // Repeated calls are harmless: the texture is made once. Without a device, or after a failed
    // allocation, the pointer stays null and a later call tries again.
    if (paletteTexture != nullptr || g_gs_device == nullptr) {
        return;
    }
    paletteTexture =
        g_gs_device->CreateSampledTexture(entryCount, 1, 1, GSTexture::Format::Rgba8, false);
    if (paletteTexture == nullptr) {
        logError("Failed to allocate %ux1 texture for palette", static_cast<unsigned>(entryCount));
        return;
    }
    paletteTexture->Update({0, 0, entryCount, 1}, colours, entryCount * 4, 0);
    if (g_texture_cache != nullptr) {
        g_texture_cache->sourceMemory += GSTextureCacheMemorySize(paletteTexture);
    }
}

std::shared_ptr<GSTextureCache::Palette>
GSTextureCache::FindOrAddPalette(const std::uint32_t* colours, std::uint16_t n,
                                 bool createTexture) {
    // Palettes of 16 entries have a map of their own; any other count goes to the second.
    PaletteMap& map = paletteMaps[n == 16 ? 0 : 1];
    const auto found = map.find(PaletteLookupKey{colours, n});
    if (found != map.end()) {
        // A palette first added without a texture gets one as soon as a caller needs it, and its
        // other holders then share that texture.
        if (createTexture) {
            found->second->CreatePaletteTexture();
        }
        return found->second;
    }
    // The sweep runs only on a miss with more than 4096 palettes. A use count of one means that
    // the map is the sole holder, so no source loses its palette. If all of them are in use, the
    // map simply grows.
    if (map.size() > 4096) {
        bool erased = false;
        for (auto it = map.begin(); it != map.end();) {
            if (it->second.use_count() <= 1) {
                it = map.erase(it);
                erased = true;
            } else {
                ++it;
            }
        }
        if (erased) {
            map.reserve(4096);
        }
    }
    auto palette = std::make_shared<Palette>(colours, n, createTexture);
    // The stored key is built on the palette's own colours member, not on the caller's pointer, so
    // it belongs to the entry that the map keeps alive.
    map.emplace(PaletteLookupKey{palette->colours, n}, palette);
    return palette;
}

void GSTextureCache::AttachPalette(Source* s, std::uint16_t n, bool createTexture,
                                   bool alphaRange) {
    // The colours are whatever the CLUT of local memory holds at this moment, so the right palette
    // must be loaded there before the call.
    s->sharedPalette = FindOrAddPalette(g_texture_cache_memory->clut().Clut32(), n, createTexture);
    const Palette& p = *s->sharedPalette;
    // A plain pointer, kept alive by sharedPalette. The upload code takes a non-null clutTexture
    // as the sign to read one-byte indices; with null it reads four-byte colours.
    s->clutTexture = createTexture ? p.paletteTexture : nullptr;
    // Without alphaRange, the range fields of the source keep whatever they held before.
    if (!alphaRange) {
        return;
    }
    s->alphaMin = p.alphaMin;
    s->alphaMax = p.alphaMax;
    s->alphaRangeKnown = true;
    const Target* t = s->originTarget;
    // PSMT8H keeps its index in the top byte of a 32-bit word, the byte a colour target uses for
    // alpha. The alpha range seen in the target therefore bounds the indices that can occur: alpha
    // 16 to 31 means that only palette entries 16 to 31 count.
    if (s->Psm() == PSMT8H && t != nullptr && t->HasKnownAlpha()) {
        const int lo = t->alphaMinSeen & 0xFF;
        const int hi = t->alphaMaxSeen & 0xFF;
        // An empty index range keeps the palette's own range.
        if (lo <= hi && hi < p.entryCount) {
            std::uint8_t range[2];
            GSComputeAlphaMinMax(range, p.colours + lo, hi - lo + 1, 1,
                                 static_cast<std::ptrdiff_t>(hi - lo + 1) * 4);
            s->alphaMin = range[0];
            s->alphaMax = range[1];
        }
    }
}

// The colours exist only in a GPU texture, so their alpha cannot be looked up here and the widest
// range, 0 to 255, is set and marked unknown. With the shared palette dropped, PaletteMatches
// answers false from now on.
void GSTextureCache::AttachGpuClut(Source* s, GSTexture* texture) {
    s->sharedPalette.reset();
    s->clutTexture = texture;
    s->alphaRangeKnown = false;
    s->alphaMin = 0;
    s->alphaMax = 255;
}

bool GSTextureCache::Source::PaletteMatches(const PaletteLookupKey& key) const {
    // The counts are compared first, so memcmp never runs past the shorter of two palettes.
    return sharedPalette != nullptr && key.entryCount == sharedPalette->entryCount &&
           std::memcmp(key.colours, sharedPalette->colours,
                       static_cast<std::size_t>(key.entryCount) * 4) == 0;
}

// ---- Hash-cache keys and entries ----

GSTextureCache::HashCacheKey GSTextureCache::MakeHashCacheKey(GIFRegTEX0 tex0, GIFRegTEXA texa,
                                                              const std::uint32_t* colours,
                                                              const std::int32_t* range,
                                                              SourceRegion g,
                                                              const GIFRegTEX0* levelTex0) {
    const GSPsmInfo& f = GSPsmTable[tex0.PSM];
    HashCacheKey key;
    // Keeps bits 20 to 33 of TEX0: format, width and height. The base address is left out, so
    // equal texels at another address find the same entry.
    key.tex0Bits = tex0.U64 & 0x3FFF00000ull;
    // Keeps the two alpha values and the AEM bit of TEXA, and only for formats without a palette
    // and with a nonzero formatClass. The rest get zero, so a change of TEXA does not split their
    // entries.
    key.texaBits = (f.paletteSize == 0 && f.formatClass != 0) ? (texa.U64 & 0xFF000080FFull) : 0;
    // Only the size of the region enters the key, not its position: 64 to 128 gives 64. What lies
    // inside it is covered by the texel hash.
    key.regionWidth = g.hasX() ? static_cast<std::uint16_t>(g.maxX() - g.minX()) : 0;
    key.regionHeight = g.hasY() ? static_cast<std::uint16_t>(g.maxY() - g.minY()) : 0;
    if (colours != nullptr) {
        key.clutHash = PaletteLookupKeyHash{}(PaletteLookupKey{colours, f.paletteSize});
    }
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    std::uint8_t* scratch = unswizzleBuffer();
    HashLevelData(tex0, texa, g, state, scratch);
    if (range != nullptr && range[1] - range[0] + 1 > 1 &&
        (levelTex0 != nullptr || g_gs_renderer != nullptr)) {
        // The levels go into the same state after the base level, so one digest covers the chain
        // and their order matters. Region shifts count from the base level: with a range of {1,
        // 3}, levels 2 and 3 are hashed with the region shifted by 1 and 2.
        for (int j = 1; j <= range[1] - range[0]; ++j) {
            const int level = std::min(range[0] + j, 6);
            const GIFRegTEX0 lt =
                levelTex0 != nullptr ? levelTex0[level] : g_gs_renderer->MipLevelTEX0(range[0] + j);
            HashLevelData(lt, texa, SourceRegionForLevel(g, j), state, scratch);
        }
    }
    key.textureHash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return key;
}

GSTextureCache::HashCacheEntry* GSTextureCache::FindHashCacheEntry(const HashCacheKey& key) {
    const auto it = hashCache.find(key);
    // The pointer leads into the map itself and is good only while the entry stays there. A miss
    // gives null.
    return it != hashCache.end() ? &*it : nullptr;
}

GSTextureCache::HashCacheEntry*
GSTextureCache::InsertHashCacheEntry(const HashCacheKey& key, const HashCacheRecord& record) {
    // emplace does not overwrite: if the key is already present, the new record is dropped and the
    // existing entry is returned.
    return &*hashCache.emplace(key, record).first;
}

void GSTextureCache::InstallReplacementTexture(const HashCacheKey& key, GSTexture* texture,
                                               const std::uint8_t alpha[2]) {
    // Counted up front because both paths below keep the texture, either in a new record or in
    // place of the old one.
    replacementMemory += GSTextureCacheMemorySize(texture);
    HashCacheEntry* entry = FindHashCacheEntry(key);
    if (entry == nullptr) {
        HashCacheRecord record;
        record.texture = texture;
        // A reference of its own: no source holds it yet, and aging must not
        // take it; only clearing the hash cache does.
        record.refCount = 1;
        record.idleFrames = 0;
        record.alphaMin = alpha[0];
        record.alphaMax = alpha[1];
        record.alphaRangeKnown = true;
        record.countsAsReplacement = true;
        InsertHashCacheEntry(key, record);
        return;
    }
    HashCacheRecord& record = entry->second;
    record.idleFrames = 0;
    record.alphaMin = alpha[0];
    record.alphaMax = alpha[1];
    record.alphaRangeKnown = true;
    // The old texture's size comes off the counter it was charged to, so this has to happen before
    // countsAsReplacement is set.
    GSTexture* old = record.texture;
    (record.countsAsReplacement ? replacementMemory : hashCacheMemory) -=
        GSTextureCacheMemorySize(old);
    record.countsAsReplacement = true;
    // Sources hold the device texture by plain pointer. They are moved to the new one before the
    // old goes back to the pool, which may hand it out again for something else.
    for (Source* s : sources.allSources) {
        if (s->deviceTexture == old) {
            s->deviceTexture = texture;
        }
    }
    if (old != nullptr && g_gs_device != nullptr) {
        g_gs_device->ReturnToPool(old);
    }
    record.texture = texture;
}

void GSTextureCache::ConnectReplacementLoader() {
    // The callback captures this, so the cache has to outlive any call made through it. The two
    // alpha bounds are packed into the array that InstallReplacementTexture takes.
    GSTextureReplacements::SetHashCacheInjector(
        [this](const HashCacheKey& key, GSTexture* texture, std::uint8_t lo, std::uint8_t hi) {
            const std::uint8_t alpha[2] = {lo, hi};
            InstallReplacementTexture(key, texture, alpha);
        });
}

// ---- Reading and hashing whole levels ----

const std::uint8_t* GSTextureCache::ReadTexelsForRebuild(GIFRegTEX0 tex0, GIFRegTEXA texa, int w,
                                                         int h, bool indices) {
    const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
    // Rows are packed without padding here, unlike the other reads, so the caller can step by w
    // texels. A 256 by 256 read takes 262144 bytes as colours and 65536 as indices.
    const int pitch = indices ? w : w * 4;
    // The readers work on whole blocks, so a size that is not a block multiple is refused, as is
    // one that would not fit the buffer. The result points into the shared buffer and lasts until
    // the next read.
    if (g_texture_cache_memory == nullptr || w <= 0 || h <= 0 || w % blockWidth(psm) != 0 ||
        h % blockHeight(psm) != 0 ||
        static_cast<std::size_t>(pitch) * static_cast<std::size_t>(h) > kUnswizzleBufferBytes) {
        return nullptr;
    }
    std::uint8_t* buffer = unswizzleBuffer();
    const GSAddressTable table = GSPsmTable[psm].Bind(static_cast<std::uint32_t>(tex0.TBP0),
                                                      static_cast<std::uint32_t>(tex0.TBW), psm);
    readerFor(psm, indices)(*g_texture_cache_memory, table, GSVector4i{0, 0, w, h}, buffer, pitch,
                            texa);
    return buffer;
}

void GSTextureCache::ReadLevelIntoTexture(GIFRegTEX0 tex0, GIFRegTEXA texa, SourceRegion g,
                                          const GSLocalMemory& mem, bool indexTexels,
                                          GSTexture* texture, int level, std::uint8_t* alphaOut) {
    const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
    const int bw = blockWidth(psm);
    const int bh = blockHeight(psm);
    const GSVector4i t = SourceLevelRect(tex0, g);
    const int w = t.width();
    const int h = t.height();
    // An empty level leaves alphaOut unwritten, so the caller's starting values stand.
    if (w <= 0 || h <= 0) {
        return;
    }
    const GSVector4i a = blockAligned(t, bw, bh);
    const int texel = indexTexels ? 1 : 4;
    const GSAddressTable table = GSPsmTable[psm].Bind(static_cast<std::uint32_t>(tex0.TBP0),
                                                      static_cast<std::uint32_t>(tex0.TBW), psm);
    const GSReadTextureFn read = readerFor(psm, indexTexels);
    // The direct path needs a rectangle already on block edges, or the reader would write outside
    // the mapped area. It is also skipped when the alpha range is wanted, which is computed from
    // rows in the buffer. A failed Map falls through to the buffer.
    if (a == t && alphaOut == nullptr) {
        GSTextureMapping m;
        const GSVector4i whole{0, 0, w, h};
        if (texture->Map(m, &whole, level)) {
            read(mem, table, a, m.bits, static_cast<int>(m.pitch), texa);
            texture->Unmap();
            return;
        }
    }
    // Through the unswizzle buffer, in bands of block rows that fit it: a
    // whole level of a wide texture may not.
    const int pitch = roundUp32(a.width() * texel);
    // Starting from an inverted range lets the first band set both ends.
    std::uint8_t lo = 255;
    std::uint8_t hi = 0;
    readInBands(read, mem, table, texa, t, a, unswizzleBuffer(), pitch, bh,
                [&](const std::uint8_t* row, int y0, int y1) {
                    // Skips the columns that were read only to fill the first block: with t.left
                    // at 5, a.left at 0 and four bytes per texel, 20 bytes.
                    const std::uint8_t* s =
                        row + static_cast<std::ptrdiff_t>(t.left - a.left) * texel;
                    if (alphaOut != nullptr) {
                        std::uint8_t range[2];
                        GSComputeAlphaMinMax(range, s, w, y1 - y0, pitch);
                        lo = std::min(lo, range[0]);
                        hi = std::max(hi, range[1]);
                    }
                    // Destination rows count from t.top, so the corner of the region lands on the
                    // texture's origin.
                    texture->Update({0, y0 - t.top, w, y1 - t.top}, s, pitch, level);
                });
    if (alphaOut != nullptr) {
        alphaOut[0] = lo;
        alphaOut[1] = hi;
    }
}

void GSTextureCache::HashLevelData(GIFRegTEX0 tex0, GIFRegTEXA texa, SourceRegion g,
                                   void* xxh3State, std::uint8_t* scratch) {
    auto* state = static_cast<XXH3_state_t*>(xxh3State);
    const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
    const GSPsmInfo& f = GSPsmTable[psm];
    const int bw = blockWidth(psm);
    const int bh = blockHeight(psm);
    const GSVector4i t = SourceLevelRect(tex0, g);
    const int w = t.width();
    const int h = t.height();
    if (w <= 0 || h <= 0) {
        return;
    }
    const GSVector4i a = blockAligned(t, bw, bh);
    const std::uint32_t base = static_cast<std::uint32_t>(tex0.TBP0);
    const std::uint32_t tbw = static_cast<std::uint32_t>(tex0.TBW);
    const GSAddressTable table = f.Bind(base, tbw, psm);
    const GSLocalMemory& mem = *g_texture_cache_memory;

    const int tw = static_cast<int>(tex0.TW);
    const int th = static_cast<int>(tex0.TH);
    if (GSConfig.loadTextureReplacements && psm == PSMCT32 && g.bits == 0 &&
        ((tw == 8 && th == 9) || (tw == 9 && th == 8))) {
        // The last row is left out of the hash. Kept: the names of existing
        // dumps and replacement packs were made with it.
        f.ReadTextureAligned(mem, table, a, scratch, w * 4, texa);
        // For 256 by 512 this feeds 511 rows of 1024 bytes, 523264 in all. The case depends on the
        // replacement setting, so the same texels give another key when that setting is off.
        XXH3_64bits_update(state, scratch,
                           static_cast<std::size_t>(h - 1) * static_cast<std::size_t>(w) * 4);
        return;
    }
    // Raw blocks can hold more than the texture's own bits when it is smaller than a block or when
    // its format uses only part of each word. These cases, and the windows tested here, are hashed
    // as unswizzled texels; the rest are hashed straight from memory, which is cheaper.
    if (w < bw || h < bh || f.pixelMask != 0xFFFFFFFFu || g.maxX() > 0 || g.minY() > 0) {
        const bool index = f.paletteSize != 0;
        const int texel = index ? 1 : 4;
        // The pitch reaches the right edge, not the width; and the window's
        // horizontal offset is counted in bytes, not texels. Both kept, as
        // replacement names depend on the bytes hashed.
        const int pitch = roundUp32(a.right * texel);
        const std::size_t rowBytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(texel);
        readInBands(readerFor(psm, index), mem, table, texa, t, a, scratch, pitch, bh,
                    [&](const std::uint8_t* row, int y0, int y1) {
                        const std::uint8_t* s = row + (t.left - a.left);
                        // With no padding the rows are contiguous, and one update gives the same
                        // digest as one per row.
                        if (static_cast<std::size_t>(pitch) == rowBytes) {
                            XXH3_64bits_update(state, s,
                                               static_cast<std::size_t>(pitch) *
                                                   static_cast<std::size_t>(y1 - y0));
                        } else {
                            // The padding at the end of a row may hold leftovers of earlier reads,
                            // so it must stay out of the hash or equal textures would differ.
                            for (int y = y0; y < y1; ++y, s += pitch) {
                                XXH3_64bits_update(state, s, rowBytes);
                            }
                        }
                    });
        return;
    }
    // Blocks that follow one another in memory are fed as one run: the
    // digest depends only on the bytes and their order. Runs of a page's
    // swizzled blocks are mostly two blocks long, and an update of so few
    // bytes costs more than their hashing: short runs are gathered in the
    // scratch buffer and hashed a batch at a time.
    const bool gather = !g_hashFeedsEachRun.load(std::memory_order_relaxed);
    std::size_t gathered = 0;
    const auto feed = [&](std::uint32_t start, std::uint32_t blocks) {
        // A block is 256 bytes, so block 10 starts at byte 2560.
        const std::uint8_t* run = mem.data() + static_cast<std::size_t>(start) * 256;
        const std::size_t bytes = static_cast<std::size_t>(blocks) * 256;
        // Flushes before copying, so the batch never exceeds its limit. With 255 blocks gathered
        // (65280 bytes), a run of two would make 65792, over 65536: the 255 are hashed first and
        // the run starts a new batch.
        if (gather && gathered + bytes > kHashBatchBytes) {
            XXH3_64bits_update(state, scratch, gathered);
            gathered = 0;
        }
        // A run this long skips the copy. Anything gathered before it was already flushed by the
        // test above, so the byte order is kept.
        if (!gather || bytes >= kHashBatchBytes) {
            XXH3_64bits_update(state, run, bytes);
            return;
        }
        std::memcpy(scratch + gathered, run, bytes);
        gathered += bytes;
    };
    std::uint32_t runStart = 0;
    std::uint32_t runBlocks = 0;
    for (int y = a.top; y < a.bottom; y += bh) {
        for (int x = a.left; x < a.right; x += bw) {
            const std::uint32_t block = f.BlockIndex(x, y, base, tbw) & 0x3FFF;
            // The mask wraps block numbers after 16383 to 0, which does not equal runStart +
            // runBlocks (16384), so a run closes at the end of local memory and is never read past
            // it.
            if (runBlocks != 0 && block == runStart + runBlocks) {
                ++runBlocks;
                continue;
            }
            if (runBlocks != 0) {
                feed(runStart, runBlocks);
            }
            runStart = block;
            runBlocks = 1;
        }
    }
    // The loop feeds a run only when the next one begins, so the last is still open here. It must
    // go in before the gathered rest is hashed, and both before the caller takes the digest.
    if (runBlocks != 0) {
        feed(runStart, runBlocks);
    }
    if (gathered != 0) {
        XXH3_64bits_update(state, scratch, gathered);
    }
}

void GSSetHashFeedsEachRunForTest(bool eachRun) {
    g_hashFeedsEachRun.store(eachRun, std::memory_order_relaxed);
}

// ---- Source uploads ----

void GSTextureCache::Source::UploadFromLocalMemory(const GSVector4i& rect, int level) {
    // Marks the source and its target as used even when nothing needs uploading, since the early
    // returns below would otherwise let textures in use grow old.
    idleFrames = 0;
    if (originTarget != nullptr) {
        originTarget->idleFrames = 0;
    }
    // Target-derived sources and those backed by a hash-cache entry do not take their texels
    // through here. A set layer bit means that the level is already up to date.
    if (targetDerived || hashEntry != nullptr || ((layersCurrent >> level) & 1) != 0) {
        return;
    }
    // With preloading on, the requested rectangle is ignored and the whole level is handled at
    // once.
    if (GSTexturePreloadLevel() >= 1 && !GSTextureIsLarge(regTex0)) {
        UploadWholeLevel(level);
        return;
    }
    const std::uint32_t psm = Psm();
    const int bw = blockWidth(psm);
    const int bh = blockHeight(psm);
    const SourceRegion g = SourceRegionForLevel(region, level);
    const GSVector4i whole = SourceLevelRect(regTex0, g);
    // Clamped whether or not the source has a region: a request past the
    // level would queue blocks that make the pending rectangle taller than
    // the unswizzle buffer holds.
    const GSVector4i r = clampedInto(rect, whole);
    const GSVector4i a = blockAligned(r, bw, bh);
    // The level counts as current once the request, widened to whole blocks, covers it. For a
    // level 20 wide with 8-wide blocks, a request of 3 to 18 widens to 0 to 24 and is enough in
    // that direction. Setting the bit early is sound because the loop below queues the blocks
    // still missing.
    if (clampedInto(a, whole) == whole) {
        layersCurrent |= static_cast<std::uint8_t>(1u << level);
    }
    if (loadedBlockMasks == nullptr) {
        // 512 words of 32 bits give one bit for each of 16384 blocks. calloc zeroes them, which
        // means none loaded yet.
        loadedBlockMasks = static_cast<std::uint32_t*>(std::calloc(512, sizeof(std::uint32_t)));
    }
    const GSPsmInfo& f = GSPsmTable[psm];
    int queued = 0;
    for (int y = a.top; y < a.bottom; y += bh) {
        for (int x = a.left; x < a.right; x += bw) {
            std::uint32_t bit;
            if (usesPageMaskLists) {
                // Here a bit stands for a place in the texture, so two places that read the same
                // memory block are tracked apart; in the other branch they share one bit. With 8
                // by 8 blocks, x 16 and y 8 give bit 130. The remainder keeps the bit inside the
                // array.
                bit = static_cast<std::uint32_t>(y / bh * 128 + x / bw) % 16384;
            } else {
                bit = f.BlockIndex(x, y, Base(), Width()) & 0x3FFF;
            }
            std::uint32_t& word = loadedBlockMasks[bit / 32];
            const std::uint32_t mask = 1u << (bit % 32);
            if ((word & mask) != 0) {
                continue;
            }
            word |= mask;
            QueueBlockRect({x, y, x + bw, y + bh}, level);
            ++queued;
        }
    }
    if (queued != 0) {
        // Pending rectangles do not record their level, so none may stay queued after this call.
        FlushPendingRects(pendingRectCount, level);
    }
}

void GSTextureCache::Source::QueueBlockRect(const GSVector4i& b, int level) {
    if (pendingRects == nullptr) {
        // Three slots are enough: at most two rectangles that cannot be joined wait while a new
        // one comes in.
        pendingRects = static_cast<GSVector4i*>(std::malloc(3 * sizeof(GSVector4i)));
    }
    pendingRects[pendingRectCount++] = b;
    // Loops because one join can make another possible. With 8 by 8 blocks and {0, 0, 16, 8}
    // waiting, {0, 8, 8, 16} does not fit, but once {8, 8, 16, 16} widens it to {0, 8, 16, 16},
    // the two rows join into {0, 0, 16, 16}.
    while (pendingRectCount >= 2) {
        GSVector4i& p = pendingRects[pendingRectCount - 2];
        const GSVector4i& n = pendingRects[pendingRectCount - 1];
        if (p.top == n.top && p.bottom == n.bottom && p.right == n.left) {
            p.right = n.right;
        } else if (p.left == n.left && p.right == n.right && p.bottom == n.top) {
            p.bottom = n.bottom;
        } else {
            break;
        }
        --pendingRectCount;
    }
    // Uploads only the oldest rectangle, leaving the two newest open to further joins.
    if (pendingRectCount == 3) {
        FlushPendingRects(1, level);
    }
}

void GSTextureCache::Source::FlushPendingRects(std::uint32_t k, int level) {
    const std::uint32_t psm = Psm();
    const int bw = blockWidth(psm);
    const int bh = blockHeight(psm);
    const SourceRegion g = SourceRegionForLevel(region, level);
    // The exponents are capped at 11, so a side is at most 2048 texels here.
    const int tw = std::min(static_cast<int>(regTex0.TW), 11);
    const int th = std::min(static_cast<int>(regTex0.TH), 11);
    const GSVector4i t = SourceRegionRect(g, 1 << tw, 1 << th);
    const bool index = clutTexture != nullptr;
    const int texel = index ? 1 : 4;
    const GSReadTextureFn read = readerFor(psm, index);
    const GSAddressTable table = GSPsmTable[psm].Bind(Base(), Width(), psm);
    const GSLocalMemory& mem = *g_texture_cache_memory;
    std::uint8_t* buffer = unswizzleBuffer();
    for (std::uint32_t i = 0; i < k; ++i) {
        const GSVector4i b = pendingRects[i];
        // Queued rectangles are made of whole blocks, so one that lies inside the level can be
        // read straight into the mapped texture. If Map fails, it takes the buffered way below.
        if (b.left >= t.left && b.top >= t.top && b.right <= t.right && b.bottom <= t.bottom) {
            GSTextureMapping m;
            const GSVector4i dst = moved(b, -t.left, -t.top);
            if (deviceTexture->Map(m, &dst, level)) {
                read(mem, table, b, m.bits, static_cast<int>(m.pitch), regTexa);
                deviceTexture->Unmap();
                continue;
            }
        }
        // Blocks at the edge of a level can reach past it, as when a level is smaller than a
        // block. Only the part inside is uploaded, and a rectangle with nothing inside is skipped.
        const GSVector4i c = clampedInto(b, t);
        if (c.right == c.left || c.bottom == c.top) {
            continue;
        }
        // Only the blocks that hold c are read, in bands that fit the buffer;
        // the texels uploaded are those of reading b whole.
        const GSVector4i need = blockAligned(c, bw, bh);
        const int pitch = roundUp32(need.width() * texel);
        const int band = bandRows(pitch, bh);
        for (int y = need.top; y < need.bottom; y += band) {
            const GSVector4i part{need.left, y, need.right, std::min(y + band, need.bottom)};
            const int y0 = std::max(c.top, part.top);
            const int y1 = std::min(c.bottom, part.bottom);
            read(mem, table, part, buffer, pitch, regTexa);
            const std::uint8_t* s = buffer + static_cast<std::ptrdiff_t>(y0 - part.top) * pitch +
                                    static_cast<std::ptrdiff_t>(c.left - part.left) * texel;
            deviceTexture->Update({c.left - t.left, y0 - t.top, c.right - t.left, y1 - t.top}, s,
                                  pitch, level);
        }
    }
    // Drops the first k and moves the rest to the front in order. The ranges can overlap, hence
    // memmove. k must not exceed pendingRectCount, or the unsigned count would wrap.
    std::memmove(pendingRects, pendingRects + k, (pendingRectCount - k) * sizeof(GSVector4i));
    pendingRectCount -= k;
}

void GSTextureCache::Source::UploadWholeLevel(int level) {
    const SourceRegion g = SourceRegionForLevel(region, level);
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    HashLevelData(regTex0, regTexa, g, state, unswizzleBuffer());
    const std::uint64_t hash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << level);
    layersCurrent |= bit;
    // The layersHashed bit guards levelHash, which means nothing before the first upload of that
    // level. If the texels hash the same as last time, the device texture is kept and only the
    // hashing was paid for.
    if ((layersHashed & bit) != 0 && levelHash[level] == hash) {
        return;
    }
    layersHashed |= bit;
    levelHash[level] = hash;
    std::uint8_t alpha[2] = {0, 0};
    ReadLevelIntoTexture(regTex0, regTexa, g, *g_texture_cache_memory, clutTexture != nullptr,
                         deviceTexture, level, alphaRangeKnown ? alpha : nullptr);
    // The range is only widened, since it stands for the whole source and other levels keep their
    // texels. A known 40 to 80 joined with 20 to 60 becomes 20 to 80.
    if (alphaRangeKnown) {
        alphaMin = std::min(alphaMin, alpha[0]);
        alphaMax = std::max(alphaMax, alpha[1]);
    }
}

void GSTextureCache::Source::UploadMipLevel(GIFRegTEX0 levelTex0Word, const GSVector4i& rect,
                                            int level) {
    if (level > 6 || targetDerived) {
        return;
    }
    // An unchanged TEX0 word for this level ends the call before anything is read.
    if (levelTex0[level] == levelTex0Word.U64) {
        return;
    }
    levelTex0[level] = levelTex0Word.U64;
    // The upload functions take format, address and size from regTex0, so the level's word stands
    // in for it during the call and the base word is put back afterwards. The region is not
    // swapped: it stays that of the base level, and the callee scales it by level.
    const GIFRegTEX0 saved = regTex0;
    regTex0 = levelTex0Word;
    UploadFromLocalMemory(rect, level);
    regTex0 = saved;
}

} // namespace OrvexGs
