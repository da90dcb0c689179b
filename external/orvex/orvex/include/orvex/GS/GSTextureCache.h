#pragma once

// The hardware renderer's texture cache: device textures that stand for
// parts of GS local memory (sources sampled by draws, render and depth
// targets, shared palettes and the hash cache), the memory they hold, their
// aging per vsync, and the lookup, creation and adaptation of targets for a
// draw. One cache exists while the hardware renderer does; everything runs
// on the GS thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSDrawingContext.h"
#include "orvex/GS/GSFastList.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRegs.h"
#include "orvex/GS/GSTexture.h"
#include "orvex/GS/GSTextureReplacements.h"

namespace OrvexGs {

struct GSTransferRecord;

// Memory a device texture counts for: one byte a texel for the 8-bit alpha
// format, four for every other.
std::uint64_t GSTextureCacheMemorySize(const GSTexture* tex);

class GSTextureCache {
public:
    using HashCacheKey = GSTextureReplacements::HashCacheKey;
    using SourceRegion = GSTextureReplacements::SourceRegion;

    static constexpr std::size_t kUnswizzleBufferBytes = 0x900000;
    static constexpr std::size_t kTranslationCacheLimit = 65535;
    static constexpr std::size_t kHashCacheTrimTarget = 800;

    struct HashCacheKeyHash {
        std::size_t operator()(const HashCacheKey& key) const noexcept;
    };

    struct HashCacheRecord {
        GSTexture* texture = nullptr;
        std::uint32_t refCount = 0;
        std::uint16_t idleFrames = 0;
        std::uint8_t alphaMin = 0;
        std::uint8_t alphaMax = 255;
        bool alphaRangeKnown = false;
        bool countsAsReplacement = false;
    };
    using HashCacheMap = std::unordered_map<HashCacheKey, HashCacheRecord, HashCacheKeyHash>;
    using HashCacheEntry = HashCacheMap::value_type;

    struct Palette {
        Palette(const std::uint32_t* colours, std::uint16_t entryCount, bool makeTexture);
        ~Palette();
        Palette(const Palette&) = delete;
        Palette& operator=(const Palette&) = delete;

        // Makes the entry count x 1 device texture of the colours when the
        // palette has none; an allocation failure leaves it null.
        void CreatePaletteTexture();

        std::uint32_t* colours = nullptr;
        GSTexture* paletteTexture = nullptr;
        std::uint16_t entryCount = 0;
        std::uint8_t alphaMin = 0;
        std::uint8_t alphaMax = 0;
    };

    struct PaletteLookupKey {
        const std::uint32_t* colours = nullptr;
        std::uint16_t entryCount = 0;
        bool operator==(const PaletteLookupKey& other) const;
    };
    struct PaletteLookupKeyHash {
        std::size_t operator()(const PaletteLookupKey& key) const noexcept;
    };
    using PaletteMap =
        std::unordered_map<PaletteLookupKey, std::shared_ptr<Palette>, PaletteLookupKeyHash>;

    struct Surface {
        GSTexture* deviceTexture = nullptr;
        GIFRegTEX0 regTex0;
        GIFRegTEXA regTexa;
        GSVector2i nativeSize;
        float upscale = 1.0f;
        std::int32_t idleFrames = 0;
        std::uint32_t lastBlock = 0;
        bool formatFlag = false;
        bool pairedFlag = false;
        bool textureShared = false;

        std::uint32_t Base() const { return static_cast<std::uint32_t>(regTex0.TBP0); }
        std::uint32_t Width() const { return static_cast<std::uint32_t>(regTex0.TBW); }
        std::uint32_t Psm() const { return static_cast<std::uint32_t>(regTex0.PSM); }
        // The last block, raised past the end of memory when the range wraps.
        std::uint32_t UnwrappedLastBlock() const {
            return lastBlock < Base() ? lastBlock + 0x4000 : lastBlock;
        }
    };

    class Target;

    class Source : public Surface {
    public:
        Source(GIFRegTEX0 tex0, GIFRegTEXA texa);
        virtual ~Source();
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;

        GSVector4i* pendingRects = nullptr;
        std::uint32_t pendingRectCount = 0;
        HashCacheEntry* hashEntry = nullptr;
        // Where the page map's aging list holds this source.
        std::uint32_t ageSlot = 0;
        std::shared_ptr<Palette> sharedPalette;
        std::uint32_t* loadedBlockMasks = nullptr;
        GSTexture* clutTexture = nullptr;
        GSVector4i originValidRect;
        std::int32_t lodRange[2] = {0, 0};
        SourceRegion region;
        std::uint8_t layersHashed = 0;
        std::uint8_t layersCurrent = 0;
        bool targetDerived = false;
        bool showsTargetTexture = false;
        bool usesPageMaskLists = false;
        bool alphaRangeKnown = false;
        std::uint8_t alphaMin = 0;
        std::uint8_t alphaMax = 255;
        // Held, so the local memory's cache keeps these lists while the source lives.
        std::shared_ptr<const GSPageBlockMasks> pageMaskLists;
        Target* originTarget = nullptr;
        std::uint64_t originTex0 = 0;
        std::uint64_t levelTex0[7] = {};
        std::uint64_t levelHash[7] = {};
        std::uint16_t pageNodeIndex[512] = {};
        GSPageRange pageWalk;

        // Loads what a draw samples of level L: whole and hash-guarded for
        // textures that are not large when preloading is on, else the
        // blocks of the rectangle not yet held.
        void UploadFromLocalMemory(const GSVector4i& rect, int level);
        // Level L of the given TEX0 word, uploaded once while the word
        // stays the same.
        void UploadMipLevel(GIFRegTEX0 levelTex0, const GSVector4i& rect, int level);
        void QueueBlockRect(const GSVector4i& block, int level);
        void FlushPendingRects(std::uint32_t count, int level);
        void UploadWholeLevel(int level);
        // True when the shared palette holds the key's colours.
        bool PaletteMatches(const PaletteLookupKey& key) const;
    };

    class Target : public Surface, public GSAlignedClass<32> {
    public:
        std::int32_t kind = 0;
        std::int32_t alphaMaxSeen = 0;
        std::int32_t alphaMinSeen = 0;
        bool alphaNotUniform = false;
        bool lowAlphaKnown = false;
        bool highAlphaKnown = false;
        bool colourKnown = false;
        bool alphaRescaled = false;
        bool unitScaleWhileUpscaling = false;
        std::uint64_t touchSeq = 0;
        bool displayTarget = false;
        bool usedFlag = false;
        float readBias = 0.0f;
        GSDirtyAreaList dirtyAreas;
        GSVector4i validRect;
        GSVector4i drawnRect;
        std::int32_t readbacksSinceUse = 0;

        // Makes a target with a pooled texture of its native size times the
        // upscale and puts it at the front of its list; null when the pool
        // has nothing to give.
        static Target* Allocate(GIFRegTEX0 tex0, int width, int height, float upscale, int kind,
                                bool clear);

        bool HasKnownAlpha() const { return lowAlphaKnown || highAlphaKnown; }
        std::uint32_t ValidChannels() const {
            return (colourKnown ? 7u : 0u) | (HasKnownAlpha() ? 8u : 0u);
        }
        bool ValidRectAbsent() const {
            return validRect.left == 0 && validRect.top == 0 && validRect.right == 0 &&
                   validRect.bottom == 0;
        }

        void ClipDrawnRect(const GSVector4i& rect);
        void ClipValidRect(const GSVector4i& rect);
        void MarkDrawnRect(const GSVector4i& rect, bool allowUnion);
        void GrowValidRect(const GSVector4i& rect, bool allowUnion);
        void RecomputeLastBlock();
        void UpdateKnownChannels(std::uint32_t psm, std::uint32_t writeMask);
        bool ContainsRect(std::uint32_t base, std::uint32_t width, std::uint32_t psm,
                          const GSVector4i& rect) const;
        // Whether the blocks of rect at (base, width, psm) meet the target's
        // block range, from its base or from where its valid area starts.
        bool Overlaps(std::uint32_t base, std::uint32_t width, std::uint32_t psm,
                      const GSVector4i& rect) const;
        bool OverlapsFromValidStart(std::uint32_t base, std::uint32_t width, std::uint32_t psm,
                                    const GSVector4i& rect) const;
        bool ResizeTexture(int width, int height, bool recycleOld, bool useRect,
                           const GSVector4i* rect, bool keepOld);
        void ApplyRTACorrection();
        void ApplyRTADecorrection();
        void UploadDirtyAreas(bool keepAlphaScale);
        void UploadDirtyAreasOverlapping(const GSVector4i& rect);
        // Records a rectangle of local memory (in the given layout) as newer
        // than the target, merged with an area it extends.
        void AddDirtyArea(const GSVector4i& rect, std::uint32_t psm, std::uint32_t bw,
                          std::uint32_t mask, bool linear);
        // Whether local memory has superseded all of the target for the
        // channels of the mask.
        bool IsFullyDirty(std::uint32_t mask);
    };

    // A plain record: the size list clears its nodes bytewise.
    struct TargetHeightElem {
        std::uint32_t key;
        std::int32_t width;
        std::int32_t height;
        std::uint32_t idleFrames;
    };

    struct DepthCopyInfo {
        std::uint32_t base = 0;
        std::uint32_t depthPageOffset = 0;
        std::uint32_t framePageOffset = 0;
        GSVector4i writtenRect;
    };

    struct TranslationKey {
        std::int32_t sourcePsm = 0;
        std::uint32_t sourceBase = 0;
        std::uint32_t sourceWidth = 0;
        GSVector4i sourceRect;
        std::int32_t targetPsm = 0;
        std::uint32_t targetBase = 0;
        std::uint32_t targetWidth = 0;
        GSVector4i targetValidRect;
        bool operator==(const TranslationKey&) const = default;
    };
    struct TranslationKeyHash {
        std::size_t operator()(const TranslationKey& key) const noexcept;
    };
    struct TranslationResult {
        bool found = false;
        GSVector4i rect;
    };

    // What a target lookup asks for; the adaptation of a found target fills
    // the replacement sizes.
    struct TargetSizeRequest {
        std::int32_t requestedWidth = 0;
        std::int32_t requestedHeight = 0;
        float upscale = 1.0f;
        std::int32_t newWidth = 0;
        std::int32_t newHeight = 0;
        std::int32_t scaledWidth = 0;
        std::int32_t scaledHeight = 0;
        GSVector4 copyRect;
        bool clear = true;
    };

    // The arguments a draw's frame or depth request carries.
    struct DrawRequest {
        GIFRegTEX0 tex0;
        GSVector2i size;
        float upscale = 1.0f;
        int kind = 0;
        bool used = true;
        std::uint32_t writeMask = 0;
        bool preload = false;
        bool keepColour = false;
        bool keepAlpha = false;
        GSVector4i drawRect;
        bool shuffle = false;
        bool possibleClear = false;
        bool keepScale = false;
        Source* source = nullptr;
        Target* depthTarget = nullptr;
    };

    class SourcePageMap {
    public:
        SourcePageMap();
        // Enters a source and the pages its rectangle covers in the given
        // layout.
        void Add(Source* source, const GSAddressTable& layout, const GSVector4i& rect);
        // Takes a source out of every list and destroys it.
        void Remove(Source* source);
        void Reset();

        std::unordered_set<Source*> allSources;
        // The same sources in one dense array, for walks that visit every
        // source once in no particular order: an entry leaves by taking the
        // last one's place.
        std::vector<Source*> ageList;
        FastList<Source*> pageLists[512];

        template <typename F> static void WalkPages(const GSPageRange& walk, F&& visit);
    };

    GSTextureCache();
    ~GSTextureCache();
    GSTextureCache(const GSTextureCache&) = delete;
    GSTextureCache& operator=(const GSTextureCache&) = delete;

    void ClearAll(bool sources, bool targets, bool hashCache);
    void AgeEntries();
    void AgeHashCache();
    HashCacheMap::iterator EraseHashCacheRecord(HashCacheMap::iterator entry);
    void RemoveSourcesOfTarget(Target* target);
    // Unlinks a target from its list, releases its texture and frees it.
    void RemoveTarget(Target* target);

    Target* MakeDrawTarget(GIFRegTEX0 tex0, const GSVector2i& size, const GSVector2i& area,
                           float upscale, int kind, bool used, std::uint32_t writeMask,
                           bool display, bool preload, bool keepContents,
                           const GSVector4i& drawRect, Source* source);
    GSVector2i LookupTargetSize(std::uint32_t base, std::uint32_t width, std::uint32_t psm, int w,
                                int h, bool update);

    static GSVector4i TranslateRect(std::uint32_t tb, std::uint32_t tl, std::uint32_t tw,
                                    std::uint32_t tp, const GSVector4i& valid, std::uint32_t sb,
                                    std::uint32_t sp, std::uint32_t sw, const GSVector4i& r,
                                    bool strict);
    static GSVector4i TranslateRectIntoTarget(const Target* t, std::uint32_t base,
                                              std::uint32_t psm, std::uint32_t width,
                                              const GSVector4i& rect, bool strict);
    TranslationResult LocateBlockInTarget(const TranslationKey& key);
    TranslationResult LocateRectInTarget(std::uint32_t sb, std::uint32_t sw, std::uint32_t sp,
                                         const GSVector4i& r, const Target* t);
    GSTexture* TargetTextureForClut(std::uint32_t base, std::uint32_t psm, std::uint32_t width,
                                    GSVector2i* offset, float* upscale, const GSVector2i& size);
    static bool RangesOverlap(std::uint32_t a0, std::uint32_t a1, std::uint32_t b0,
                              std::uint32_t b1);

    static GSConvertConfig ConvertSelectorForFormats(GSTexture::Format src, GSTexture::Format dst,
                                                     int srcBits, int dstBits,
                                                     std::uint32_t channels, bool linear);

    Target* TargetForDraw(const DrawRequest& req);
    // Whether `t` is still one of the cache's targets (a lookup may have
    // dropped a target its caller still holds).
    bool HoldsTarget(const Target* t) const;
    Target* AdaptFoundTarget(TargetSizeRequest& size, Target* t, const DrawRequest& req,
                             bool display);
    Target* FindTargetAtBase(std::uint32_t base, int width, int kind, std::uint32_t minLastBlock);

    GSTexture* GetDepthCopy() const { return depthCopyTexture; }
    void SetDepthCopy(GSTexture* tex) { depthCopyTexture = tex; }
    void ReleaseDepthCopy();
    void GetDepthCopyInfo(DepthCopyInfo& out) const { out = depthCopyInfo; }
    void SetDepthCopyInfo(const DepthCopyInfo& info) { depthCopyInfo = info; }
    void ResetDepthCopyInfo(std::uint32_t base, std::uint32_t depthPageOffset,
                            std::uint32_t framePageOffset);

    Target* FindTargetOverlappingBlocks(std::uint32_t a, std::uint32_t b);
    Target* FindTargetOverlappingRect(std::uint32_t base, std::uint32_t width, std::uint32_t psm,
                                      const GSVector4i& rect);
    Target* FindTargetInside(const Target* t, int kind, std::uint32_t psm);
    Target* FindTargetForFormat(std::uint32_t base, std::uint32_t psm);
    bool PromoteWideTargetAt(std::uint32_t base);

    // Deletes a target whose texture the draw's source may still show: the
    // source takes the texture over first.
    void DeleteTargetForSource(Target* t, Source* source);

    // ---- Writes into local memory ----

    // Forgets what a write of rectangle r in (bp, bw, psm) made stale:
    // sources showing the blocks, and with `alsoTargets` the target areas.
    void InvalidateWrittenArea(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                               const GSVector4i& r, bool alsoTargets);
    void InvalidateWrittenArea(const GSAddressTable& offset, const GSVector4i& r, bool alsoTargets);
    // Whether a write of r in (bp, bw, psm) touches blocks base..last (last
    // raised past 0x3FFF when the range wraps).
    static bool WriteTouchesRange(std::uint32_t base, std::uint32_t last, std::uint32_t bp,
                                  std::uint32_t bw, std::uint32_t psm, const GSVector4i& r);
    // A write the renderer did in local memory itself over blocks S..E;
    // fbmsk bits are not written. frameOnly looks at render targets alone.
    void InvalidateTargetsInRange(std::uint32_t S, std::uint32_t E, std::uint32_t psm,
                                  std::uint32_t bw, std::uint32_t fbmsk, bool frameOnly);
    // The first target of list k at base b, replaced by a draw or move.
    void InvalidateTargetAt(int k, std::uint32_t b, std::uint32_t psm, std::uint32_t fbmsk,
                            bool onlyIfDirty);
    // Drops the render targets of t's width lying wholly inside t.
    void RemoveContainedTargets(Target* t);
    // Before local memory is read at r in (bp, bw, psm): the newer target
    // contents over it are written back. forMove: the read is the source of
    // a move onto the same base.
    void WriteBackForRead(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                          const GSVector4i& r, bool forMove);
    // Copies part x (native pixels) of a target into local memory, for the
    // channels the target knows.
    void ReadBackTargetRect(Target* t, const GSVector4i& x);
    // Every render target, then every depth target, written back.
    void DownloadAllTargets();
    // Writes rectangle x of the surface's texture into local memory in the
    // layout of its TEX0; false when nothing could be read.
    bool DownloadTargetRect(Surface* surface, const GSVector4i& x);
    // A download texture in the slot at least w x h; false when the device
    // cannot make one.
    bool EnsureDownloadTexture(std::uint32_t w, std::uint32_t h, GSTexture::Format format,
                               GSDownloadTexture*& slot);
    // Adds to t the dirty areas of a write in another base, width or format.
    void DirtyTargetFromWrite(std::uint32_t bp, std::uint32_t psm, std::uint32_t bw, Target* t,
                              const GSVector4i& r);
    // The same for a write that is about to land: the drawn pixels in the
    // areas it dirties beyond what it writes go into local memory first.
    void DirtyTargetBeforeWrite(std::uint32_t bp, std::uint32_t psm, std::uint32_t bw, Target* t,
                                const GSVector4i& r);

    // ---- Preloading targets from local memory ----

    // Makes a new target t stand for the local memory it covers: dirty areas
    // for what transfers and clears wrote, then the older targets it covers
    // trimmed, moved into it or deleted. True when the memory found was
    // last written only by clears a draw did in memory.
    bool LoadTargetFromMemory(GIFRegTEX0 req, const GSVector2i& size, const GSVector2i& area,
                              bool display, bool preload, bool keepContents,
                              const GSVector4i& drawRect, Target* t, Source* source);
    // A target found again for a draw takes, where it overlaps them, the
    // pixels of the targets of its width and format drawn after it.
    void TakeNewerOverlappingPixels(Target* t);
    // Copies count whole pages of S's texture into D's in one device call.
    void CopyPageRun(Target* S, std::uint32_t srcWidth, std::uint32_t srcFirstPage, Target* D,
                     std::uint32_t dstWidth, std::uint32_t dstFirstPage, std::uint32_t count,
                     std::uint8_t shader);
    // Gives target u a new texture: the draw's source showing the old one
    // keeps it as its own, other sources showing it go, else it is pooled.
    void SwapTargetTexture(Target* u, GSTexture* tex, Source* source);
    // The dirty areas of a write at a whole page offset from t's base, in
    // t's width and in a format storing each pixel where t's does.
    void DirtyPagesOfWrite(Target* t, std::uint32_t bp, std::uint32_t psm, const GSVector4i& r);
    // Points the sources that showed a target's old texture at its new one, at
    // its scale.
    void ShowReplacedTexture(const Target* t, GSTexture* old);
    // The renderer's list of recent local-memory writes, newest last; the
    // preload takes the records it uses up out of it. Null: none known.
    std::vector<GSTransferRecord>* transferRecords = nullptr;

    // ---- Palettes, the hash cache and source texels ----

    std::shared_ptr<Palette> FindOrAddPalette(const std::uint32_t* colours,
                                              std::uint16_t entryCount, bool createTexture);
    // Gives the source the palette of the current CLUT colours.
    void AttachPalette(Source* source, std::uint16_t entryCount, bool createTexture,
                       bool alphaRange);
    // The source looks its palette up in a texture the CLUT keeps on the GPU.
    void AttachGpuClut(Source* source, GSTexture* texture);
    // `mipRange` is the first and last level, or null for level 0 alone;
    // with a range, `levelTex0` holds the TEX0 word of each level 0 to 6,
    // or is null for the renderer's current levels (its MIPTBP registers).
    static HashCacheKey MakeHashCacheKey(GIFRegTEX0 tex0, GIFRegTEXA texa,
                                         const std::uint32_t* colours, const std::int32_t* mipRange,
                                         SourceRegion region,
                                         const GIFRegTEX0* levelTex0 = nullptr);
    HashCacheEntry* FindHashCacheEntry(const HashCacheKey& key);
    HashCacheEntry* InsertHashCacheEntry(const HashCacheKey& key, const HashCacheRecord& record);
    // Takes over a replacement texture finished loading: a new entry of its
    // own, or the texture of the key's entry swapped under every source
    // showing it.
    void InstallReplacementTexture(const HashCacheKey& key, GSTexture* texture,
                                   const std::uint8_t alpha[2]);
    // Makes the replacement loader's vsync hand-over install what it
    // finished into this cache.
    void ConnectReplacementLoader();
    // Reads a whole level of local memory into level L of the texture;
    // `alphaOut` (minimum, maximum) is filled when given.
    static void ReadLevelIntoTexture(GIFRegTEX0 tex0, GIFRegTEXA texa, SourceRegion region,
                                     const GSLocalMemory& mem, bool indexTexels, GSTexture* texture,
                                     int level, std::uint8_t* alphaOut);
    // Feeds a level's data to an XXH3-64 streaming state (an XXH3_state_t).
    static void HashLevelData(GIFRegTEX0 tex0, GIFRegTEXA texa, SourceRegion region,
                              void* xxh3State, std::uint8_t* scratch);

    // ---- Building and finding texture sources ----

    // What source creation asks of the draw being set up; the hardware
    // renderer fills it before each lookup. Unset questions answer no.
    struct SourceDrawQueries {
        std::uint32_t frameBase = 0xFFFFFFFFu; // FBP x 32
        std::uint32_t depthBase = 0xFFFFFFFFu; // ZBP x 32
        std::uint32_t fbmsk = 0;
        float upscaleOffsetBias = 0.0f;
        const std::vector<GSTransferRecord>* transfers = nullptr;
        std::function<bool(std::uint32_t base, bool flag)> isTargetWrittenByDraw;
        std::function<bool(std::uint32_t psm)> drawWritesTextureChannels;
        std::function<bool(const Target* t)> looksLikeChannelShuffle;
        std::function<void(std::uint32_t base, std::uint32_t psm, std::uint32_t fbmsk)>
            invalidateTargetsAt;
        // The TEX0 word of mip level 1 to 6 of the draw's texture (MIPTBP1 and
        // MIPTBP2 with the level's size); unset until a renderer draws.
        std::function<GIFRegTEX0(int level)> mipLevelTex0;
    };
    SourceDrawQueries drawQueries;

    // The hash-cache entry a new source of the texture shows, with its
    // reference count raised, or null for an uncached source. `paltex` says
    // on entry whether an index texture with the palette applied at draw
    // time would do, and on return whether the entry's texture is one. The
    // GS front's rebuilt textures come first (the hook below), then the
    // game's own texture, dumped, replaced or cached.
    HashCacheEntry* GetHashCacheEntry(GIFRegTEX0 tex0, GIFRegTEXA texa, bool& paltex,
                                      const std::uint32_t* clut, const std::int32_t* mipRange,
                                      SourceRegion region);
    // Reads w x h texels of the texture at (0, 0) into the unswizzle buffer:
    // 8-bit palette indices (rows of w bytes) or colours through the CLUT
    // and TEXA (rows of 4w bytes). Null when the rectangle does not fit.
    static const std::uint8_t* ReadTexelsForRebuild(GIFRegTEX0 tex0, GIFRegTEXA texa, int w, int h,
                                                    bool indices);
    // The GS front's rebuild of textures it recognises: a hash-cache entry
    // whose reference count it raised, or null to go on with the game's own
    // texture. Asked only while nothing is dumped, for textures with a CLUT,
    // no region and no GPU-side CLUT.
    using TextureCacheHook = HashCacheEntry* (*)(GSTextureCache* cache, GIFRegTEX0 tex0,
                                                 GIFRegTEXA texa, bool* paltex,
                                                 const std::uint32_t* clut,
                                                 const std::int32_t* mipRange, SourceRegion region);
    static TextureCacheHook textureCacheHook;
    // The renderer's GPU-side CLUT texture while the palette comes from a
    // target; null otherwise.
    GSTexture* gpuClut = nullptr;
    // The palette textures that CLUT loads taken from targets are drawn
    // into, of 16 and of 256 entries, made at the first load of each size
    // and kept with the cache: every load rewrites one, after the draws
    // that sampled its last colours.
    GSTexture* GpuClutTexture(std::uint16_t entries);
    GSTexture* gpuClutTextures[2] = {};

    Source* BuildSource(GIFRegTEX0 tex0, GIFRegTEXA texa, GIFRegCLAMP clamp, Target* t, int offsetX,
                        int offsetY, const std::int32_t* mipRange, const GSVector4i* rect,
                        GSTexture* gpuClut, SourceRegion region, bool partial);
    void PreparePages(Source* s);
    void SwapSourceTexture(Source* s, GSTexture* texture, float upscale,
                           const GSVector2i& nativeSize, HashCacheEntry* entry, bool shared);
    // Makes s a view of target t: it shows t's texture, shared (a texture s
    // held is let go as SwapSourceTexture does), with t as its origin and
    // t's TEX0, valid rectangle and format.
    void MakeSourceViewOfTarget(Source* s, Target* t);
    // The source a draw samples for TEX0: a cached one that still shows the
    // texture, or a new one; its sampled part is brought up to date.
    Source* FindTextureSource(bool allowDepthFallback, GIFRegTEX0 tex0, GIFRegTEXA texa,
                              GIFRegCLAMP clamp, const GSVector4i& rect,
                              const std::int32_t* mipRange, bool possibleShuffle, bool linear,
                              std::uint32_t frame, bool needsColour, bool needsAlpha);

    // The depth-format texture of a draw, or a colour texture on a depth
    // buffer: a cached source, or one showing a depth target or a colour
    // target at the same base.
    Source* FindDepthTextureSource(bool full, GIFRegTEX0 tex0, GIFRegTEXA texa, GIFRegCLAMP clamp,
                                   const GSVector4i& rect, bool possibleShuffle, bool linear,
                                   std::uint32_t frame, bool needsColour, bool needsAlpha,
                                   bool palette);
    // The colour target a new source for the texture is made from, or null;
    // `partial` tells a target at the texture's base that held its blocks
    // but not the sampled area.
    Target* FindTargetForSource(GIFRegTEX0 tex0, GIFRegCLAMP clamp, const GSVector4i& rect,
                                const GSVector4i& co, const GSVector4i& aligned,
                                bool possibleShuffle, bool linear, std::uint32_t frame,
                                bool needsColour, bool needsAlpha, bool& partial);
    // A colour texture that lies on a recently used depth buffer, or null.
    Source* DepthFallbackSource(GIFRegTEX0 tex0, GIFRegTEXA texa, GIFRegCLAMP clamp,
                                const GSVector4i& aligned, bool possibleShuffle, bool linear,
                                std::uint32_t frame, bool needsColour, bool needsAlpha);
    // Whether a texture rectangle at (TBP0, TBW, PSM) lies in a target of
    // (base, format, width) the way the page translation can place it.
    static bool TextureRectMapsToTarget(std::uint32_t tbp0, std::uint32_t tbw, std::uint32_t psm,
                                        const GSVector4i& t, std::uint32_t base,
                                        std::uint32_t format, std::uint32_t width);
    // Grows a fully valid target so its valid area reaches r's right and
    // bottom edges; what it gains is marked as coming from local memory.
    void GrowTargetForRead(Target* t, const GSVector4i* r, std::uint32_t base, std::uint32_t psm,
                           std::uint32_t width);
    // Fills the colour of target z from p, the target of the other kind at
    // its base; false when the needed texture cannot be made.
    bool CopyFromPairedTarget(Target* z, Target* p);

    // ---- The sharp-shimmer copy ----

    // Whether a VX_SHARP_SHIMMER value leaves the copy on (null: unset).
    static bool SharpShimmerEnabledBy(const char* value);
    // The variable, read once.
    static bool SharpShimmerEnabled();
    void RecordSharpShimmerMove(std::uint32_t sbp, std::uint32_t sbw, std::uint32_t spsm,
                                std::int32_t sx, std::int32_t sy, std::uint32_t dbp,
                                std::uint32_t dbw, std::uint32_t dpsm, std::int32_t dx,
                                std::int32_t dy, std::int32_t w, std::int32_t h,
                                std::uint32_t direction = 0);
    Source* LookupSharpShimmerSource(GIFRegTEX0 tex0, GIFRegTEXA texa, const GSVector4i& rect);
    void InvalidateSharpShimmerRows(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                    const GSVector4i& rect);
    void DropDrawOnlySource();
    // A source for the current draw alone, read whole from local memory in
    // the layout of TEX0 (its region only, when it has one), colours through
    // the CLUT; null when no texture can be made. It replaces the draw's
    // previous draw-only source.
    Source* MakeDrawOnlyMemorySource(GIFRegTEX0 tex0, GIFRegTEXA texa, SourceRegion region);
    void ResetSharpShimmer();

    // ---- Display circuits and local-to-local moves ----

    // The colour target that holds what a circuit (or the feedback
    // write-back) shows of the buffer `tex0` names, `size` pixels of it;
    // null when none can be found or made. `records` is the GS state's list
    // of recent local-memory writes, which the lookup may take one from.
    Target* TargetForDisplayCircuit(GIFRegTEX0 tex0, const GSVector2i& size, float upscale,
                                    bool feedback, std::vector<GSTransferRecord>* records);
    // Makes t tall and wide enough for `w` x `h` displayed pixels of `tex0`
    // (at most 1280 lines); what it gains is loaded from local memory.
    void GrowTargetForDisplay(Target* t, GIFRegTEX0 tex0, int w, int h);
    // A local-to-local move of w x h pixels done between the targets that
    // hold both sides; false leaves it to local memory. `direction` is
    // TRXPOS's DIRX | DIRY << 1.
    bool MoveOnGpu(std::uint32_t sbp, std::uint32_t sbw, std::uint32_t spsm, int sx, int sy,
                   std::uint32_t dbp, std::uint32_t dbw, std::uint32_t dpsm, int dx, int dy, int w,
                   int h, std::uint32_t direction = 0);
    // A 16-bit move by 8 pixels inside a 32-bit render target: the two
    // 16-bit halves of its pixels trade places by a shuffle draw.
    bool MoveShuffleInTarget(std::uint32_t sbp, std::uint32_t sbw, std::uint32_t psm, int sx,
                             int sy, int dx, int dy, int w, int h);
    // Whole pages between 64-pixel-wide buffers held by two targets.
    bool MovePagesBetweenTargets(std::uint32_t sbp, std::uint32_t dbp, std::uint32_t psm, int sx,
                                 int sy, int dx, int dy, int w, int h);
    // The target of the destination's kind, width and layout, at another
    // base, whose valid area holds the move's destination rectangle.
    Target* FindTargetHoldingMove(std::uint32_t dbp, std::uint32_t dbw, std::uint32_t dpsm,
                                  const GSVector4i& rect);

    // Inserts at the front of a cache list; a list at its 65535-element cap
    // ends the process after the assertion, as the cache cannot keep a
    // record it has not linked.
    template <typename T>
    static std::uint16_t InsertOrDie(FastList<T>& list, const T& value, const char* function);

    // Members, in their order.
    PaletteMap paletteMaps[2];
    SourcePageMap sources;
    std::uint64_t sourceMemory = 0;
    HashCacheMap hashCache;
    std::uint64_t hashCacheMemory = 0;
    std::uint64_t replacementMemory = 0;
    FastList<Target*> targetLists[2];
    FastList<TargetHeightElem> targetSizes;
    std::uint64_t targetMemory = 0;
    std::int32_t moveMemo[4] = {-1, -1, -1, -1};
    std::unordered_map<TranslationKey, TranslationResult, TranslationKeyHash> rectTranslationCache;
    struct SharpShimmerState {
        GSTexture* textures[2] = {nullptr, nullptr};
        std::int32_t move[4] = {};
        std::uint64_t drawNumber = 0;
        float scale = 1.0f;
        std::int32_t rowExtents[64] = {};

        // The copy texture, the scratch texture beside it, and the
        // destination buffer the copy stands for (its base and width).
        GSTexture*& Copy() { return textures[0]; }
        GSTexture*& Scratch() { return textures[1]; }
        std::uint32_t DestinationBase() const { return static_cast<std::uint32_t>(move[0]); }
        std::uint32_t DestinationWidth() const { return static_cast<std::uint32_t>(move[1]); }
        // Rows 0-31 of the page row: [start, end) of the covered span.
        std::int32_t& RowStart(int y) { return rowExtents[2 * y]; }
        std::int32_t& RowEnd(int y) { return rowExtents[2 * y + 1]; }
        void EmptyRows() { std::fill(std::begin(rowExtents), std::end(rowExtents), 0); }
        void AddRows(const GSVector4i& rect);
        bool Covers(const GSVector4i& rect);
    } sharpShimmer;
    Source* drawOnlySource = nullptr;
    GSTexture* depthCopyTexture = nullptr;
    DepthCopyInfo depthCopyInfo;
    GSDownloadTexture* colourDownload = nullptr;
    GSDownloadTexture* halfDownload = nullptr;
    GSDownloadTexture* depthDownload = nullptr;

private:
    void StoreTranslation(const TranslationKey& key, const TranslationResult& result);
    Target* ConvertOtherKindTarget(Target* a, const DrawRequest& req, const GSVector4i& r);
    void InvalidateSourcesOfPage(std::uint32_t page, const GSVector4i& r, std::uint32_t bp,
                                 std::uint32_t bw, std::uint32_t psm);
    void InvalidateTargetsOfWrite(const GSVector4i& r, std::uint32_t bp, std::uint32_t bw,
                                  std::uint32_t psm, std::uint32_t end);
};

// The one cache, set and cleared by its owner.
extern GSTextureCache* g_texture_cache;
// The local memory the cache reads dirty areas from, set with the cache.
extern GSLocalMemory* g_texture_cache_memory;
// The 9 MiB scratch buffer of texture reads, held while a cache exists.
extern std::uint8_t* g_texture_cache_unswizzle;

// The texture-preloading level every reader uses: the option, or less once
// the hardware renderer lowered it (it then stays lowered for the run).
std::uint8_t GSTexturePreloadLevel();
void GSLowerTexturePreloadLevel(std::uint8_t level);
void GSResetTexturePreloadLevelForTest();
// Tests: true hashes each run of blocks of a level by its own update, false
// (the default) gathers short runs into batches; the digests are the same.
void GSSetHashFeedsEachRunForTest(bool eachRun);
// Tests: true reads each source's age limit (its hash entry and size) on
// every aging pass, false (the default) only once it has been idle past the
// shorter limit; the sources kept are the same.
void GSSetAgeReadsLimitFirstForTest(bool limitFirst);

GSVector4i SourceRegionRect(GSTextureCache::SourceRegion region, int w, int h);
// A texture of more than 1024 x 256 texels (either way round): loaded block
// by block rather than whole.
bool GSTextureIsLarge(GIFRegTEX0 tex0);
// The region of mip level L: each part shifted down by L, at least one texel
// wide.
GSTextureCache::SourceRegion SourceRegionForLevel(GSTextureCache::SourceRegion region, int level);
// The texel rectangle a source of TEX0 and region holds.
GSVector4i SourceLevelRect(GIFRegTEX0 tex0, GSTextureCache::SourceRegion region);
// The region word of a texture's CLAMP register (region clamp and region
// repeat).
GSTextureCache::SourceRegion SourceRegionFromClamp(GIFRegTEX0 tex0, GIFRegCLAMP clamp);

// Folds 8-byte values into a seed: FNV-1a 64 of each value's bytes, mixed in
// with the golden-ratio step. Hash-cache keys and replacement names use it.
std::uint64_t CombineHashes(std::uint64_t seed, const std::uint64_t* values, std::size_t count);
std::uint64_t CombineHashes(std::uint64_t seed, std::initializer_list<std::uint64_t> values);
std::uint64_t Fnv1a64(const void* bytes, std::size_t size);
GSVector2i SourceRegionSize(GSTextureCache::SourceRegion region, int w, int h);

// Pages in the walk's order; a walk that may repeat pages visits each once.
template <typename F>
void GSTextureCache::SourcePageMap::WalkPages(const GSPageRange& walk, F&& visit) {
    std::uint32_t visited[16] = {};
    int rowBase = walk.firstPage;
    int previousEnd = INT32_MIN;
    for (int row = 0; row < walk.rows; ++row) {
        int start = walk.middleStart;
        int end = walk.middleEnd;
        if (row == 0) {
            start = walk.firstStart;
            end = walk.firstEnd;
        } else if (row == walk.rows - 1) {
            start = walk.lastStart;
            end = walk.lastEnd;
        }
        start += rowBase;
        end += rowBase;
        if (!walk.coversAll) {
            start = std::max(start, previousEnd);
        }
        for (int p = start; p < end; ++p) {
            const std::uint32_t page = static_cast<std::uint32_t>(p) & 511;
            if (walk.coversAll) {
                std::uint32_t& word = visited[page / 32];
                const std::uint32_t bit = 1u << (page % 32);
                if ((word & bit) != 0) {
                    continue;
                }
                word |= bit;
            }
            visit(page);
        }
        previousEnd = std::max(previousEnd, end);
        rowBase += walk.stride;
    }
}

// The assertion of a cache list at its cap; when the assertion returns the
// process ends with the assertion's exit code.
[[noreturn]] void GSTextureCacheListMaxedOut(const char* function);

template <typename T>
std::uint16_t GSTextureCache::InsertOrDie(FastList<T>& list, const T& value, const char* function) {
    if (list.Full() && list.Capacity() == FastList<T>::kMaxCapacity) {
        GSTextureCacheListMaxedOut(function);
    }
    return list.InsertFront(value);
}

} // namespace OrvexGs
