#pragma once

// The renderer that draws GS primitives on the host GPU. It owns the
// hardware texture cache (published through `g_texture_cache` while it is
// the newest renderer), starts the texture replacements and keeps the one
// draw setup every draw fills and hands to the device.

#include <cstdint>
#include <vector>

#include "orvex/GS/GSHardwareDrawSetup.h"
#include "orvex/GS/GSRegs.h"
#include "orvex/GS/GSRenderer.h"
#include "orvex/GS/GSRendererHWConfig.h"
#include "orvex/GS/GSTexture.h"
#include "orvex/GS/GSTextureCache.h"

namespace OrvexGs {

// A 32-bit colour (or mask) as RGB5A1: the top 5 bits of red, green and
// blue in bits 0-14 and the alpha MSB in bit 15; and back.
constexpr std::uint32_t GSPackRgb5a1(std::uint32_t c) {
    return ((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) | (((c >> 19) & 0x1F) << 10) |
           (((c >> 31) & 1) << 15);
}
constexpr std::uint32_t GSUnpackRgb5a1(std::uint32_t h) {
    return ((h & 0x1F) << 3) | (((h >> 5) & 0x1F) << 11) | (((h >> 10) & 0x1F) << 19) |
           (((h >> 15) & 1) << 31);
}

class GSRendererHW : public GSRenderer {
public:
    GSRendererHW();
    ~GSRendererHW() override;

    // ---- Virtual operations. ----
    bool IsCoverageAlphaSupported() override;
    void Reset(bool hardReset) override;
    void UpdateSettings(const GSConfigOptions& old) override;
    void Draw() override;
    void PurgeTextureCache(bool sources, bool targets, bool hashCache) override;
    void ReadbackTextureCache() override;
    void NotifyLocalMemoryWrite(GIFRegBITBLTBUF bitbltbuf, const GSVector4i& rect) override;
    void PrepareLocalMemoryRead(GIFRegBITBLTBUF bitbltbuf, const GSVector4i& rect,
                                bool clutOnly) override;
    void Move() override;
    GSTexture* GetCircuitOutput(int index, float& scale, int& yOffset) override;
    GSTexture* GetFeedbackOutput(float& scale) override;
    void Destroy() override;
    void UpdateGameFixes() override;
    bool VSync(std::uint32_t field, bool registersWritten, bool idleFrame) override;
    bool IsUpscaled() const override;
    float UpscaleMultiplier() const override;
    float TextureScaleFactor() const override;
    GSTexture* TargetTextureForClut(std::uint32_t cbp, std::uint32_t cpsm, int width,
                                    GSVector2i& offset, float& scale,
                                    const GSVector2i& size) override;
    void LoadClutFromTarget(GIFRegTEX0 tex0) override;
    // CLUT loads taken on the GPU from a target since the renderer was made.
    std::uint64_t GpuClutLoads() const { return m_gpuClutLoads; }

    // ---- Questions about the draw being rendered (its register copies,
    // the draw context and environment, its vertices). ----
    bool DepthTestAlwaysPasses();
    bool OverwritesAllAlpha();
    bool IsSolidFill();
    bool OverwritesAllColour();
    bool DrawFitsInOnePage() const;
    bool BlendUsesSourceAlpha();
    bool BlendUsesSourceColour();
    bool BlendWritesColour() const;
    bool NextDrawSharesFrame() const;
    std::uint32_t DrawConstantColour() const;
    std::uint32_t DrawConstantDepth() const;
    std::uint32_t Fbmask16Pair() const;
    bool NextDrawSameState() const;
    // Writes `value` into every pixel of `rect` of the frame buffer `frame`
    // lays out, under the FBMSK of the FRAME copy (a depth format is written
    // in full); 8-bit and 4-bit formats are left alone.
    void ClearLocalMemoryRect(const GSAddressTable& frame, const GSVector4i& rect,
                              std::uint32_t value);

    // A constant clear as device clears of whole targets; false when it
    // cannot be done so.
    bool ClearTargetsDirectly(GSTextureCache::Target* colour, GSTextureCache::Target* depth,
                              bool colourIdle, bool depthIdle);
    // A constant clear written straight into local memory; true when neither
    // buffer needs drawing any more.
    bool ClearInLocalMemory(bool colourIdle, bool keepColour, bool colourCandidate,
                            std::uint32_t frameLastBlock, bool depthIdle, bool keepDepth,
                            bool depthCandidate, std::uint32_t depthLastBlock);

    // ---- Texture shuffles: 16-bit draws that move 8-bit channels of
    // 32-bit pixels. ----
    struct TextureShuffleResult {
        std::uint32_t kind = 0; // 0 none, 1-9
        std::uint32_t channels = 0;
        bool special = false;
        bool operator==(const TextureShuffleResult&) const = default;
    };
    // Primitive i as covered pixels and the texels at them.
    struct PrimitiveRect {
        GSVector4i pos; // pixels, exclusive right and bottom
        GSVector4i uv;  // texels; left/right exchanged when U runs the other way
        bool flipU = false;
        bool flipV = false;
    };
    bool PrimitiveRects(std::uint32_t i, bool quads, PrimitiveRect& out);
    // Sprite draws (two indices a primitive) or triangles read as quads (six).
    TextureShuffleResult ClassifyTextureShuffle(bool quads);

    // ---- Host coordinates of the draw. ----
    struct ScaleFactors {
        float x = 0.0f;
        float y = 0.0f;
    };
    // vertex_scale, vertex_offset and the vertex selector's tme, fst, iip
    // for a surface of device size `deviceSize` and native size
    // `nativeSize` drawn at `upscale`.
    ScaleFactors SetupVertexTransform(const GSTextureCache::Target* colour, float upscale,
                                      const GSVector2i& deviceSize, const GSVector2i& nativeSize);
    // What the draw can touch, from the vertex bounds, in device pixels.
    GSVector4i ComputeDrawArea(const GSVector2i& deviceSize, float upscale);
    // What the draw can read of a texture of `textureSize`: `read` in source
    // texels from the region origin `offset`.
    GSVector4i ComputeSampleArea(const GSVector2i& textureSize, const GSVector4i& read,
                                 const GSVector2i& offset, float upscale);

    // ---- Primitives as the host draws them. ----
    // Each line (a, b) of the index list becomes the six indices of the
    // quad the vertex shader makes of it (four vertices per GS vertex).
    void WidenLineIndices();
    // Each sprite becomes four vertices and two triangles, in place.
    void ExpandSpritesToTriangles();
    // Moves the draw by whole pages of frame and depth and by (dx, dy)
    // pixels.
    void ShiftDrawByPages(std::uint32_t framePages, std::uint32_t depthPages, int dx, int dy);

    // Makes the draw one sprite of vertices 0 and 1 over `pos` reading `tex`
    // (of a texture of `size` texels), under `scissor`.
    void ReplaceDrawBySprite(const GSVector4i& pos, const GSVector4i& tex, const GSVector2i& size,
                             const GSVector4i& scissor);

    // ---- Clears of frame and depth buffers sharing memory. ----
    // Frame and depth written as alternating stripes: one sprite over both.
    bool MergeStripedFrameDepthClear(bool& colourIdle, bool& depthIdle);
    // Frame and depth at one base: one of them is written.
    bool ResolveSharedBaseClear(bool& colourIdle, bool& depthIdle, std::uint32_t frameMask);
    // The buffered next draw clears the pages right after `rect`; `pages`
    // (when given) takes the pages `rect` covers.
    bool ClearContinuesInNextDraw(const GSVector4i& rect, std::uint32_t* pages);

    // ---- One quad over a rectangle of a target, outside any GS draw. ----
    // `rect` in unscaled target pixels; the caller adjusts the setup and
    // hands it to EndHLEHardwareDraw.
    GSHardwareDrawSetup& PrepareHLEHardwareDraw(GSTexture* colour, GSTexture* depth, float scale,
                                                GSTexture* source, float sourceScale,
                                                const GSVector4i& rect);
    void EndHLEHardwareDraw();

    // ---- Target sizes and page sequences. ----
    // The size a new target for the draw needs (at most 2047 each way).
    GSVector2i GetValidSize(const GSTextureCache::Source* source, bool possibleShuffle);
    static GSVector4i PageCountRect(std::uint32_t width, std::uint32_t psm, std::uint32_t pages);
    // An 8-bit texture read from a 32-bit target in 8 x 2 pixel pieces.
    bool IsChannelShuffleDraw();
    // The next draw reads the next page and writes the next frame page.
    bool NextDrawIsNextPage() const;
    bool channelShuffleActive = false;

    // ---- Upscaled text. ----
    // Triangles whose text sits half a texel down, one texel a pixel.
    static bool LooksLikeHalfTexelText(const GSKickVertex* vertices, const std::uint16_t* indices,
                                       std::uint32_t indexCount, std::uint32_t offsetY);
    // Font sprites of a 512 x 128 4-bit page stop short of texel 200.
    static void ClampFontSpriteU(GSKickVertex* vertices, const std::uint16_t* indices,
                                 std::uint32_t indexCount);
    // VX_GS_TEXT_FIX starting with '0', read once.
    static bool TextFixDisabled();
    static void ResetTextFixForTest();

    // The kept depth copy of a draw whose frame and depth buffers lie at
    // different page offsets of their targets: the pairing check after the
    // target lookups, and what follows the draw.
    struct KeptDepthPairing {
        bool inUse = false;
        GSVector2i shift{0, 0}; // frame minus depth page offset, in pixels
    };
    // `source` is the draw's texture: a channel shuffle from a colour target
    // fills the whole copy.
    KeptDepthPairing PairKeptDepth(GSTextureCache::Target* colour, GSTextureCache::Target* depth,
                                   const GSVector4i& rect, const GSVector2i& requested,
                                   const GSTextureCache::Source* source = nullptr);
    void AfterKeptDepthDraw(const KeptDepthPairing& pairing, GSTextureCache::Target* depth,
                            const GSVector4i& rect, std::uint32_t depthMask);
    // The draw's common size (w, h) takes in the copy's; a copy smaller than
    // the grown size is made again at it, its depth kept.
    void FitKeptDepthCopy(bool inUse, const GSTextureCache::Target* depth, int& w, int& h);
    // The copy holds depth values its depth target lacks.
    bool depthCopyAhead = false;

    // Takes the working copies of the draw's registers from its context.
    void CopyDrawRegisters();

    // The texture-coordinate offsets from the options (stored as 0 or
    // negative thousandths of a texel).
    void ReadTextureOffsetOptions();

    // The cache this renderer made; it is the global one until a newer
    // renderer replaces it.
    GSTextureCache* OwnTextureCache() const { return m_ownCache; }
    bool OwnsPublishedTextureCache() const;

    // Destroys the published cache, whoever made it, and publishes a new one
    // made for `owner`.
    static GSTextureCache* TakeOverTextureCache(const void* owner);
    // Destroys the published cache and clears the global only while it is
    // still `owner`'s.
    static void ReleaseTextureCache(const void* owner);

    // ---- State of the draw being configured. ----
    bool textureUsed = false;
    bool sourceScaled = false;
    std::uint32_t shuffleKind = 0;
    std::uint32_t shuffleChannels = 0;
    bool shuffleSpecial = false;

    struct SplitDrawState {
        std::int32_t position = 0;
        std::int32_t pageStart = 0;
        std::int32_t pageEnd = 0;
        std::int32_t pagesPerRow = 0;
        std::int32_t lastPage = 0;
    } split;

    struct ChannelShuffleState {
        std::uint32_t fbmsk = 0;
        std::uint32_t startFbp = 0;
        std::uint32_t tbp = 0;
        std::uint32_t endBlock = 0;
        std::uint32_t pageCount = 0;
        GSVector4i rect;
        // The draw's smallest texel before it became one sprite.
        GSVector2i texel;
        std::uint8_t flags = 0;
        GSTexture* target = nullptr;
    } channelShuffle;

    struct DeferredClearState {
        std::uint64_t frame = 0;
        std::uint64_t zbuf = 0;
        std::uint32_t blockCount = 0;
        std::uint32_t active = 0;
    } deferredClear;

    bool tcOffsetActive = false;
    float tcOffsetX = 0.0f;
    float tcOffsetY = 0.0f;
    std::int32_t lodMin = 0;
    std::int32_t lodMax = 0;

    GSHardwareDrawSetup setup;

    // The draw's working copies of the registers; the draw path never writes
    // the GS state's own.
    GIFRegTEX0 drawTEX0;
    GIFRegTEXA drawTEXA;
    GIFRegCLAMP drawCLAMP;
    GIFRegTEST drawTEST;
    GIFRegFRAME drawFRAME;
    GIFRegZBUF drawZBUF;

    // What `setup.batch_list` and `setup.batch_bounds` point at.
    std::vector<std::uint64_t> batchList;
    std::vector<GSVector4i> batchBounds;

    // ---- Shuffle conversion, primitive topology and vertex rewrites. ----
    // Replaces a texture-shuffle draw by one sprite or quad over the
    // shuffled area, halved where the 16-bit frame is a 32-bit target.
    void ConvertTextureShuffle(const GSTextureCache::Target* rt, const GSTextureCache::Source* src);
    // Sprite texture coordinates snapped to whole texels at the first and
    // last pixel each sprite covers.
    void RoundSpriteTexCoords();
    // How each primitive class reaches the device (native, expanded in the
    // vertex shader, or expanded here).
    void SetupPrimitiveTopology(float upscale, const ScaleFactors& scale, bool deferred,
                                bool noColour);
    // Flat shading on a device whose provoking vertex is not the GS's.
    void ApplyFlatShadingColour();
    // A post-processing grid of equal sprites as fewer, larger sprites.
    void MergePostProcessingSprites(const GSTextureCache::Source* src);
    // The half-pixel-offset option's texture offset: (x, y, 0, 0).
    GSVector4 HalfPixelTextureOffset(const GSTextureCache::Target* t);
    // Several sprites that together form rows or columns of the screen.
    bool SpritesFormScreenStrips();

    // A split-draw sequence: pages covered so far (0: none running), page
    // rows, its first FBP and TBP0 and its buffer width.
    std::uint32_t splitPages = 0;
    std::uint32_t splitRows = 0;
    std::uint32_t splitFrameStart = 0;
    std::uint32_t splitTextureStart = 0;
    std::uint32_t splitWidth = 0;

    // ---- Target alpha form before the blend set-up, context after a draw. ----
    // Settles whether the draw may keep the target alpha-rescaled and
    // converts it back where the draw needs plain alpha. `written` is the
    // part of the target a texture shuffle writes (null: all of it).
    void PrepareTargetAlphaCorrection(GSTextureCache::Target* t, GSTextureCache::Source* src,
                                      bool sourceIsTarget, std::int32_t newMax, bool& rtaAllowed,
                                      bool& rtaCorrected, const GSVector4i* written = nullptr);
    // Undoes the draw path's changes to the drawing context's scissor and
    // offset records.
    void RestoreDrawContext(bool dropDrawOnlySource);
    // Every pixel reads only the texel at its own position of the frame.
    bool CanReadFrameInPlace(const GSTextureCache::Target* rt, const GSTextureCache::Source* src,
                             const GSVector4i& read);
    // The colour mask; a texture shuffle is first made one primitive.
    void SetupColourMask(GSTextureCache::Target* t, const GSTextureCache::Source* src);

    // ---- Page sequences, split draws and collected clears. ----
    // -1 no preference, 0 no scaling pass, 1 downscale, 2 upscale or blur.
    int ClassifyScalingDraw(const GSTextureCache::Source* src, bool notOverlapping);
    bool LooksLikeChannelShuffle(const GSTextureCache::Target* t);
    bool ExtendsPageSequence(GIFRegTEX0& tgtTex0, const GSVector4i& tgtRect);
    void ApplySplitDraw();
    void ExecuteCollectedClear();
    bool GuessClearFrameWidth(GIFRegFRAME& frame, bool keepWhenUnknown);
    void MergeHalfPageSprites();
    void SetWorkingFrame(std::uint32_t base, std::uint32_t width, std::uint32_t psm);
    void SetWorkingDepth(std::uint32_t base, std::uint32_t psm);
    // Frame and depth one after the other, cleared with one value.
    bool MergeSplitFrameDepthClear(bool& colourIdle, bool& depthIdle);
    // A very tall one-page-wide clear collected over the following draws.
    bool StartCollectedClear();
    // A tall sprite reading a texture inside the frame's memory is drawn
    // into that texture and written to local memory; false: the draw is
    // done.
    bool ExtendTallSpriteSource(GSTextureCache::Target* rt, GSTextureCache::Source* src,
                                const GSVector4i& rect);

    // The collected clear: FRAME, ZBUF, page count and colour (all 0 when
    // none is collected).
    struct CollectedClear {
        std::uint64_t frame = 0;
        std::uint64_t zbuf = 0;
        std::uint32_t pages = 0;
        std::uint32_t colour = 0;
    } collectedClear;

    // ---- Local memory, moves and the vsync. ----
    // False when the draw cannot change the frame buffer (alpha test that
    // keeps nothing, every channel masked, a blend that leaves Cd).
    bool DrawChangesFrame();
    // Host-to-local writes, moves, local-to-host reads and CLUT loads all
    // count as local-memory transfers here.
    void NoteLocalMemoryTransfer() { lastLocalTransferDraw = g_gs_draw_counter; }
    // Empties the transfer list after a quiet spell, otherwise drops the
    // records older than the newest one past the age limit.
    void AgeTransferRecords();
    // Above 1 GiB the hash cache goes with the sources, and preloading
    // becomes partial for the rest of the run.
    void EnforceHashCacheLimit();
    static constexpr std::uint64_t kTransferRecordQuietDraws = 5;
    static constexpr std::uint64_t kTransferRecordMaxAge = 50;
    static constexpr std::uint64_t kHashCacheMemoryLimit = 0x40000000;
    std::uint64_t lastLocalTransferDraw = 0;

    // ---- The draw, phase by phase. ----
    // How the last Draw ended, for the tests and the draw dumps.
    enum class DrawEnd : std::uint8_t {
        None = 0,         // no draw since the record was reset
        DummyPoint,       // a point at the origin with colour 0
        DateOn24Bit,      // destination alpha test on a 24-bit frame
        Idle,             // neither colour nor depth can change
        OutsideScissor,   // the draw rectangle is empty
        NoSource,         // the texture could not be looked up
        NoTarget,         // a target could not be made
        ClearedInMemory,  // a large clear written into local memory
        ClearedOnDevice,  // a constant clear done as device clears
        NothingWritten,   // configured, but no channel or depth is written
        AlphaNever,       // the alpha test lets no pixel through
        Drawn,            // handed to the device
        ShuffleContinued, // taken into the channel shuffle in progress
        ClearCollected,   // taken into a clear collected over several draws
        PageSequence,     // taken into a split draw that a later draw does whole
        LocalMemory,      // drawn sprite by sprite into local memory
    };
    struct DrawRecord {
        DrawEnd end = DrawEnd::None;
        int clearKind = 0;
        std::uint32_t shuffleKind = 0;
        const GSTextureCache::Source* source = nullptr;
        const GSTextureCache::Target* colour = nullptr;
        const GSTextureCache::Target* depth = nullptr;
        GSVector4i rect;               // the draw rectangle, clipped to the scissor
        GSVector2i requestedSize;      // what new targets are made for
        std::uint32_t deviceDraws = 0; // ExecuteHardwareDraw calls over the renderer's life
        bool depthReadCopy = false;    // the device was given a copy of the depth to read
        bool possibleShuffle = false;  // the targets looked up as for a shuffle
        // The source lived for this draw alone. `source` is null once the
        // source is gone (that one, or one the draw's writes took out).
        bool drawOnlySource = false;
    };
    DrawRecord lastDraw;
    // Draws taken into the channel shuffle in progress since it started.
    std::uint32_t channelShuffleDraws = 0;
    // Selects the channel a channel-shuffle draw reads and makes it one
    // sprite over the whole target.
    void ConfigureChannelShuffle(const GSTextureCache::Source* src);

    // The questions the texture cache asks while it builds the draw's source.
    void FillDrawQueries();

    // The configuration steps' input records, from the register copies, the
    // draw's context and environment and the vertex trace.
    void FillBlendInputs(GSBlendDrawInputs& in, const GSTextureCache::Target* colour, int dstMin,
                         int dstMax, bool dateOn);
    void FillAlphaTestInputs(GSAlphaTestDrawInputs& in);
    void FillDepthDrawInputs(GSDepthDrawInputs& in);
    void FillDestinationAlphaInputs(GSDestinationAlphaInputs& in,
                                    const GSTextureCache::Target* colour);
    void FillClearInputs(GSClearDrawInputs& in);
    void FillDepthSetupInputs(GSDepthSetupInputs& in, bool haveDepthTarget);
    void FillAlphaRangeInputs(GSAlphaRangeInputs& in, const GSTextureCache::Target* colour,
                              bool dateOn);

private:
    // What one Draw carries from phase to phase.
    struct DrawPass {
        std::uint32_t frameMask = 0;
        std::uint32_t depthMask = 0;
        bool colourIdle = false;
        bool depthIdle = false;
        bool depthPasses = false;
        bool texturedSprite = false;
        bool mayOverlap = true;
        bool keepDepth = true;
        bool textureInFrame = false;
        bool keepColour = false;
        bool keepAlpha = false;
        bool possibleShuffle = false;
        bool needsColour = false;
        bool needsAlpha = false;
        int clearKind = 0;
        bool textureShuffle = false;
        // The source was made from a target over the frame's first block, or
        // starting inside the draw's frame blocks.
        bool sourceOverlapsFrame = false;
        int scaleAnswer = -1;
        bool scaleDecided = false;
        GSVector4i unclippedRect;
        GSVector4i rect;
        // A texture shuffle's written area in its frame target's own pixels
        // (the draw rectangle is in the 16-bit frame's), inside the target.
        GSVector4i shuffleRect;
        GSVector2i requested;
        float scale = 1.0f;
        GIFRegTEX0 levelTex0;
        GIFRegCLAMP levelClamp;
        std::int32_t mipRange[2] = {0, 0};
        GSTextureUsage region;
        GSTextureCache::Source* source = nullptr;
        GSTextureCache::Target* colour = nullptr;
        GSTextureCache::Target* depth = nullptr;
        // Bases of targets whose pixels a growing target took over, dropped
        // after the draw; -1 none.
        std::int32_t overlappedColourBase = -1;
        std::int32_t overlappedDepthBase = -1;
        // The draw runs against the kept depth copy; frame minus depth page
        // offset in pixels.
        bool depthCopyInUse = false;
        GSVector2i depthCopyShift{0, 0};
        GSTexture* hazardCopy = nullptr;
        GSTexture* dateTemp = nullptr;
    };
    // Each phase answers false when the draw ends there; `lastDraw.end`
    // then says how.
    bool DrawEntryChecks(DrawPass& d);
    // Texture and channel shuffles whose texels one device primitive cannot
    // lay where the GS lays them are drawn as the GS draws them, in local
    // memory: plain textured sprites (no blending, tests, fog or filtering)
    // only.
    bool ShuffleNeedsLocalMemory(const DrawPass& d);
    bool DrawableInLocalMemory(const DrawPass& d);
    void DrawSpritesInLocalMemory(const DrawPass& d);
    bool DrawLookupSource(DrawPass& d);
    bool DrawLookupTargets(DrawPass& d);
    void DrawFitTargets(DrawPass& d);
    bool DrawConfigure(DrawPass& d);
    void DrawConfigureTexture(DrawPass& d, float& textureScale, GSVector2i& textureSize);
    // The draw samples its own frame or depth target in place, or a copy.
    void SampleOwnTargetOrCopy(DrawPass& d, float& textureScale, GSVector2i& textureSize);
    // A texel coordinate of the vertex trace as an int: coordinates far past
    // any texture (or NaN) are held to +-2^24 (NaN to the low end) first.
    static int BoundedTexel(float f) {
        constexpr float kLimit = 16777216.0f;
        return static_cast<int>(!(f > -kLimit) ? -kLimit : !(f < kLimit) ? kLimit : f);
    }
    void DrawComplete(DrawPass& d);
    void DrawEnded(DrawEnd end, bool dropDrawOnlySource);
    // Drops the source made for this draw alone, and the record's pointer
    // to it.
    void DropDrawOnlySource();
    // The record's source pointer is cleared once the source has left the
    // cache.
    void ForgetGoneSource();
    // The draw phases that turn memory operations drawn as primitives into
    // what the host does better: channel shuffles spread over many draws,
    // clears collected over several draws or done without drawing.
    bool DrawContinuesChannelShuffle();
    bool DrawStartsShuffleOrCollectsClear(DrawPass& d);
    bool DrawClearHandling(DrawPass& d);
    void ClearSixteenBitAsThirtyTwo(DrawPass& d);
    void DrawResolveColclip();
    bool DrawLooksLikeTextureShuffle(const DrawPass& d);
    // Once the source is known: which shuffle candidates stay candidates,
    // the alpha test against the source's alpha, and the depth idle rule.
    void DrawNarrowShuffleAndMasks(DrawPass& d);
    // A shuffle candidate taken into a page sequence ends here.
    void DrawEndsInPageSequence(DrawPass& d);
    // A source read from memory at a frame target just made shows that
    // target from now on; `frameLast` is the draw's last frame block.
    void DrawShowNewTargetThroughSource(DrawPass& d, std::uint32_t frameLast);
    // A source showing the frame target read in another bit depth becomes
    // one read from local memory after the target is written there.
    // `alphaFlag` is the frame target's upload flag.
    void DrawReadFrameAsOtherDepth(DrawPass& d, bool alphaFlag);
    void DrawSimplifyDepthTest(DrawPass& d);
    void DrawOffsetFrameTarget(DrawPass& d, std::uint32_t frameBase);
    void DrawChannelShuffleBookkeeping(DrawPass& d);
    // The texture-shuffle kind checked against the targets found; false when
    // the draw went into a split-draw sequence.
    bool DrawTextureShuffleFixups(DrawPass& d);
    void DrawFixTextureWrap(DrawPass& d);
    void DrawUploadMipLevels(DrawPass& d);

    // A target's extent before the draw fits it.
    struct TargetExtent {
        GSVector4i validRect;
        std::uint32_t lastBlock = 0;
        int nativeHeight = 0;
        int textureHeight = 0;
    };
    static TargetExtent DrawTargetExtent(const GSTextureCache::Target* t);
    // After t grew from `before`: a target of its width lying inside its new
    // blocks gives its pixels to t's new rows.
    void DrawCopyOverlappedTarget(DrawPass& d, GSTextureCache::Target* t,
                                  const TargetExtent& before);
    void DrawDropOverlappedTargets(const DrawPass& d);
    // A channel shuffle's frame target keeps the wider of its own width and
    // the draw's, and takes the draw's format.
    void DrawWidenChannelShuffleFrame(DrawPass& d);
    // The frame and depth targets take the draw's width and format (the
    // channel shuffle's frame through DrawWidenChannelShuffleFrame).
    void DrawUpdateTargetRegisters(DrawPass& d);
    void DrawUpdateTargetRegisters(DrawPass& d, GSTextureCache::Target* t, std::uint32_t base,
                                   std::uint32_t psm, bool frame);

    // The kept depth copy: the pairing check after the target lookups, the
    // depth attachment of the setup and the steps after the draw.
    static GSVector2i PageOffsetPixels(std::uint32_t pages, std::uint32_t targetWidth,
                                       std::uint32_t psm);
    void DrawKeptDepthPairing(DrawPass& d);
    GSTexture* DrawDepthAttachment(const DrawPass& d) const;
    // The part of target t the draw updates, in t's own pixels.
    GSVector4i DrawUpdateRect(const DrawPass& d, const GSTextureCache::Target* t) const;
    void DrawFitKeptDepthCopy(const DrawPass& d, int& w, int& h);
    void DrawKeptDepthAfter(DrawPass& d);
    void WriteKeptDepthBack(GSTextureCache::Target* z, const GSTextureCache::DepthCopyInfo& info,
                            GSTexture* copy);
    GSVector2i keptDepthShift{0, 0};

    // A texture shuffle writes 32-bit targets through 16-bit coordinates:
    // the size it asks of them and the part of them it updates, in the
    // targets' own pixels (the draw's request and rectangle otherwise).
    struct ShuffleFit {
        GSVector2i requested;
        GSVector4i update;
    };
    ShuffleFit DrawShuffleFit(const DrawPass& d) const;

private:
    GSTextureCache* m_ownCache = nullptr;
    // The quad of PrepareHLEHardwareDraw: top-left, top-right, bottom-left,
    // bottom-right.
    GSKickVertex m_hleQuad[4] = {};
    std::uint16_t m_hleIndices[6] = {0, 1, 2, 2, 1, 3};
    // The alpha of the palette texture, from the CLUT buffer a load from a
    // 24-bit frame filled; false when no texture could carry it.
    bool TakeClutAlphaFromLocalMemory(GIFRegTEX0 tex0, GSTexture* palette);
    std::uint64_t m_gpuClutLoads = 0;
};

} // namespace OrvexGs
