// The hardware draw's configuration, in the order the steps depend on one
// another, its hand-over to the device and what the texture cache learns
// from it afterwards.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSHardwareDraw.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {

// Kinds of target: DrawConfigureTexture compares a source's origin target with the depth value,
// and DrawComplete passes one or the other to InvalidateTargetAt to say which kind at an address
// is meant.
constexpr int kColourKind = 0;
constexpr int kDepthKind = 1;

// Takes the larger of the near edges and the smaller of the far ones, with no check for disjoint
// input. Columns 0 to 64 against 100 to 200 give left 100 and right 64, so a caller that needs a
// real area must test left < right and top < bottom itself.
GSVector4i intersect(const GSVector4i& a, const GSVector4i& b) {
    return GSVector4i{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                      std::min(a.bottom, b.bottom)};
}

// Decides from the registers alone whether any pixel could store depth. An alpha test of NEVER
// (ATST 0) fails every pixel, and AFAIL 2 is the one fail mode that still writes depth, so ATE
// with ATST 0 and AFAIL 0 gives false while AFAIL 2 leaves the answer to ZTST, ZMSK and ZTE.
bool depthReallyWritten(GIFRegTEST t, GIFRegZBUF z) {
    const bool atNever = t.ATE && t.ATST == 0 && t.AFAIL != 2;
    return !atNever && t.ZTST != 0 && !z.ZMSK && t.ZTE;
}

// The shader depth test as the alpha-test step asks for it.
struct ShaderDepthCall {
    GSDepthDrawInputs* in;
    std::uint32_t features;
    GSHardwareDrawSetup* setup;
};
// Callback handed to both GSSetupAA1 and GSSetupAlphaTest, so the two work from the same depth
// inputs. The context points at a local of DrawConfigure and must not be kept past that call.
void runShaderDepthTest(void* context) {
    ShaderDepthCall& c = *static_cast<ShaderDepthCall*>(context);
    GSSetupShaderDepthTest(*c.in, c.features, *c.setup);
}

// The batch lists of a full barrier, cut by the GS state.
struct BatchCall {
    GSState* state;
};
// Callback that lets the barrier steps ask for the batch cut when they need it. The state's own
// lists serve as scratch space: they are emptied so nothing of an earlier cut remains, filled by
// PrimClassBounds, then copied out, which keeps the caller's lists intact when the state cuts
// again.
void buildBatches(void* context, float scale, bool withBounds, std::vector<std::uint64_t>& list,
                  std::vector<GSVector4i>& bounds) {
    GSState& s = *static_cast<BatchCall*>(context)->state;
    s.batchSizes.clear();
    s.batchRects.clear();
    s.PrimClassBounds(true, withBounds, scale, nullptr);
    list = s.batchSizes;
    bounds = s.batchRects;
}

// A depth-stencil texture of the colour target's size for the stencil form
// of the destination alpha test; the draw gives it back after the device
// draw.
struct DateTempCall {
    GSTexture* colour;
    GSTexture** slot;
};
// Creates the texture on demand and records it in the pass through the slot, so the draw can find
// it again to give it back. Without a colour texture or a device it returns null and leaves the
// slot untouched; a failed creation stores null there.
GSTexture* takeDepthStencil(void* context) {
    DateTempCall& c = *static_cast<DateTempCall*>(context);
    if (c.colour == nullptr || g_gs_device == nullptr) {
        return nullptr;
    }
    *c.slot =
        g_gs_device->CreateDepthStencil(c.colour->GetWidth(), c.colour->GetHeight(), false, true);
    return *c.slot;
}

} // namespace

// Gathers what the clear detection needs from the registers, the vertex trace and the queued
// geometry. It reads the per-draw copies (drawTEST, drawFRAME) where they exist, so changes made
// to those for this draw are seen here.
void GSRendererHW::FillClearInputs(GSClearDrawInputs& in) {
    const GIFRegPRIM prim = activeEnv->PRIM;
    const GIFRegALPHA a = activeContext->ALPHA;
    in.primClass = vertexTrace.primClass;
    // The axis-aligned check is asked of triangles alone (class 2); the && keeps it from running
    // on any other primitive class.
    in.axisAlignedQuads = in.primClass == 2 && IsAxisAlignedQuadList(false);
    in.indexCount = curIndexList->count;
    in.vertexCount = curQueue->tail;
    in.tme = prim.TME;
    in.fge = prim.FGE;
    in.abe = prim.ABE;
    in.scanmsk = static_cast<std::uint32_t>(activeEnv->SCANMSK.MSK);
    in.test = drawTEST.U64;
    // The low 16 bits of the equality mask cover the four colour components, four bits each. All
    // of them must be set before one vertex's colour can stand for the whole draw.
    in.constantColour = (vertexTrace.equal & 0xFFFFu) == 0xFFFFu;
    // The fourth position component carries the fog value. It is clamped at zero first because
    // converting a negative float to an unsigned integer is undefined.
    in.fogMin = static_cast<std::uint32_t>(std::max(0.0f, vertexTrace.minPos[3]));
    in.a = static_cast<std::uint8_t>(a.A);
    in.b = static_cast<std::uint8_t>(a.B);
    in.c = static_cast<std::uint8_t>(a.C);
    in.d = static_cast<std::uint8_t>(a.D);
    in.fix = static_cast<std::uint8_t>(a.FIX);
    in.fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    in.channelMask = GSPsmTable[drawFRAME.PSM].pixelMask;
}

// Collects the inputs of GSSetupDepthTest. DrawConfigure reads zmsk back from this struct
// afterwards, so the field is an output of that step as well as an input.
void GSRendererHW::FillDepthSetupInputs(GSDepthSetupInputs& in, bool haveDepthTarget) {
    in.haveDepthTarget = haveDepthTarget;
    in.test = drawTEST.U64;
    in.zmsk = drawZBUF.ZMSK != 0;
    // The register keeps the low four bits of the depth format; setting 0x30 turns them into the
    // full format number that GSPsmTable is indexed by. A field of 1 becomes 0x31 and 0xA becomes
    // 0x3A.
    in.zPsm = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
    in.primClass = vertexTrace.primClass;
    in.aa1 = activeEnv->PRIM.AA1;
    // Bit 18 of the equality mask belongs to the third position component, so it is set when every
    // vertex has the same depth.
    in.zConstant = (vertexTrace.equal & (1u << 18)) != 0;
    in.maxZ = static_cast<double>(vertexTrace.maxPos[2]);
}

// Filled separately by DrawConfigure and SampleOwnTargetOrCopy. DrawConfigure does it after
// writing the depth mask back to drawZBUF, so both see the mask as the depth setup left it.
void GSRendererHW::FillDepthDrawInputs(GSDepthDrawInputs& in) {
    in.test = drawTEST.U64;
    in.zmsk = drawZBUF.ZMSK != 0;
    // QuickOverlapCheck has more than two answers, but the barrier steps distinguish just 2 from
    // the rest, so every other answer is folded into 0.
    in.barrierOverlap = QuickOverlapCheck(false) == 2 ? 2 : 0;
    in.channelShuffle = channelShuffleActive;
}

// Collects the inputs of GSSetupAlphaTest. The test field comes back changed when that step
// rewrites the test, and DrawConfigure then stores it in drawTEST for the steps that follow.
void GSRendererHW::FillAlphaTestInputs(GSAlphaTestDrawInputs& in) {
    in.test = drawTEST.U64;
    in.framePsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    in.zmsk = drawZBUF.ZMSK != 0;
    in.zConstant = (vertexTrace.equal & (1u << 18)) != 0;
    in.overlapFree = overlapKind == 3;
    in.alphaC = static_cast<std::uint8_t>(activeContext->ALPHA.C);
}

// Gathers both sides of the destination alpha question: the alpha range already in the target and
// the range the draw can write. With no target the target fields keep their defaults.
// DrawConfigure fills this before it clamps the source range to the alpha test, so the range here
// is the unclamped one.
void GSRendererHW::FillDestinationAlphaInputs(GSDestinationAlphaInputs& in,
                                              const GSTextureCache::Target* colour) {
    const std::int32_t* ar = GetAlphaRange();
    in.datm = drawTEST.DATM;
    if (colour != nullptr) {
        in.targetAlphaMin = colour->alphaMinSeen;
        in.targetAlphaMax = colour->alphaMaxSeen;
        in.targetScale = colour->upscale;
    }
    in.srcAlphaMin = ar[0];
    in.srcAlphaMax = ar[1];
    in.overlapFree = overlapKind == 3;
    in.fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    in.fba = activeContext->FBA.FBA;
    in.needsCoverageAA1 = NeedsCoverageAA1();
    in.coverageAlphaSupported = IsCoverageAlphaSupported();
    in.test = drawTEST.U64;
    in.textureShuffle = shuffleKind != 0;
    in.sprite = vertexTrace.primClass == 3;
    in.indexCount = curIndexList->count;
}

// Prepares the computation of the target's alpha range after the draw. The stored format is taken
// from the target and the written format from FRAME, because one target can be drawn to under a
// different format than its own; without a target FRAME stands for both.
void GSRendererHW::FillAlphaRangeInputs(GSAlphaRangeInputs& in,
                                        const GSTextureCache::Target* colour, bool dateOn) {
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const std::int32_t* ar = GetAlphaRange();
    const std::uint32_t tpsm = colour != nullptr ? colour->Psm() : fpsm;
    in.stored24 = GSPsmTable[tpsm].formatClass == 1;
    // The alpha bits the stored format can hold, moved down to a byte: a pixel mask of 0xFFFFFFFF
    // gives 0xFF and 0x00FFFFFF gives 0.
    in.fmtAlpha = (GSPsmTable[tpsm].pixelMask >> 24) & 0xFF;
    in.frameHasAlpha = (GSPsmTable[fpsm].pixelMask & 0xFF000000u) != 0;
    in.fba = activeContext->FBA.FBA;
    in.shuffleKind = shuffleKind;
    in.traceAlphaMin = ar[0];
    in.traceAlphaMax = ar[1];
    if (colour != nullptr) {
        const GSVector4i& v = colour->validRect;
        // The draw must reach every edge of the valid area before old alpha values can be
        // forgotten. With a valid area of 640x448, a draw of 640x224 from the origin fails on the
        // bottom edge, and the old range has to stay part of the new one.
        in.coversValidRect = hwDrawRect[0] <= v.left && hwDrawRect[1] <= v.top &&
                             hwDrawRect[2] >= v.right && hwDrawRect[3] >= v.bottom;
    }
    in.overlapClass3 = overlapKind == 3;
    in.dateOn = dateOn;
    // True when no pixel can lose its alpha write to the alpha test: the test is off, it passes
    // everything (ATST 1), or a failing pixel still writes the whole colour (AFAIL 1).
    in.alphaTestKeepsNoAlpha = !drawTEST.ATE || drawTEST.ATST == 1 || drawTEST.AFAIL == 1;
    in.depthAlwaysPasses = DepthTestAlwaysPasses();
    in.barrierOverlap = QuickOverlapCheck(false) == 2 ? 2 : 0;
    in.ta0 = static_cast<int>(drawTEXA.TA0);
    in.ta1 = static_cast<int>(drawTEXA.TA1);
    in.shuffleCoversValidRect = in.coversValidRect;
    in.fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
}

// Gathers everything the blend step weighs. The caller passes the alpha range the blend will read
// from the target, not the range left after the draw, and passes the destination alpha flag as the
// earlier steps settled it.
void GSRendererHW::FillBlendInputs(GSBlendDrawInputs& in, const GSTextureCache::Target* colour,
                                   int dstMin, int dstMax, bool dateOn) {
    const GIFRegPRIM prim = activeEnv->PRIM;
    const GIFRegALPHA a = activeContext->ALPHA;
    const std::int32_t* ar = GetAlphaRange();
    in.a = static_cast<std::uint8_t>(a.A);
    in.b = static_cast<std::uint8_t>(a.B);
    in.c = static_cast<std::uint8_t>(a.C);
    in.d = static_cast<std::uint8_t>(a.D);
    in.fix = static_cast<std::uint8_t>(a.FIX);
    in.abe = prim.ABE;
    in.aa1LineOrTriangle = IsAA1LineOrTriangle();
    in.pabe = activeEnv->PABE.PABE;
    in.colclamp = activeEnv->COLCLAMP.CLAMP;
    in.fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    in.frame16 = GSPsmTable[drawFRAME.PSM].formatClass == 2;
    in.frame = drawFRAME.U64;
    in.tme = prim.TME;
    in.tfx = static_cast<std::uint8_t>(drawTEX0.TFX);
    in.fge = prim.FGE;
    in.fogcolZero = (activeEnv->FOGCOL.U64 & 0xFFFFFFu) == 0;
    // Colour components are not negative, so a maximum of zero proves that every vertex has zero
    // there; the minimum need not be looked at.
    in.vertexRgbZero = vertexTrace.maxColour[0] <= 0 && vertexTrace.maxColour[1] <= 0 &&
                       vertexTrace.maxColour[2] <= 0;
    in.vertexAlphaZero = vertexTrace.maxColour[3] <= 0;
    in.srcAlphaMin = ar[0];
    in.srcAlphaMax = ar[1];
    in.dstAlphaLow = dstMin;
    in.dstAlphaHigh = dstMax;
    in.overlapFree = overlapKind == 3;
    in.channelShuffle = channelShuffleActive;
    if (colour != nullptr) {
        const GSVector4i& v = colour->validRect;
        in.coversValidRect = hwDrawRect[0] <= v.left && hwDrawRect[1] <= v.top &&
                             hwDrawRect[2] >= v.right && hwDrawRect[3] >= v.bottom;
        in.targetCorrected = colour->alphaRescaled;
    }
    in.afailFbOnly = drawTEST.ATE && drawTEST.AFAIL == 1;
    in.dateOn = dateOn;
    in.depthAlwaysPasses = DepthTestAlwaysPasses();
    in.alphaTestKeepsNoAlpha = !drawTEST.ATE || drawTEST.ATST == 1 || drawTEST.AFAIL == 1;
    in.nextDrawSharesFrame = NextDrawSharesFrame();
}

// Sampling a texture the draw also writes. Where every pixel reads only its
// own texel, or where what it reads lies outside what the draw writes, the
// shader reads the bound target through a barrier; everything else reads a
// copy of the part of the texture the draw samples.
void GSRendererHW::SampleOwnTargetOrCopy(DrawPass& d, float& textureScale,
                                         GSVector2i& textureSize) {
    // The source must not be null here; DrawConfigureTexture returns before this call when it is.
    // What is compared with the targets is the texture in the setup, which for a channel shuffle
    // need not be the source's own.
    GSTextureCache::Source* src = d.source;
    GSTexture* const own = setup.source_texture;
    if (own == nullptr) {
        return;
    }
    const std::uint32_t features = g_gs_device->Features().bits;
    const bool fromTarget = src->originTarget != nullptr;
    const GSTextureCache::SourceRegion& region = src->region;
    const int regionX = region.hasX() ? region.minX() : 0;
    const int regionY = region.hasY() ? region.minY() : 0;
    // Texel coordinates count from the region's corner when the source has one, so the region's
    // origin is added to bring them into the same space as the draw's rectangle. The right and
    // bottom values are the last texel read, not one past it.
    const GSVector4i texRegion{BoundedTexel(vertexTrace.minTex[0]) + regionX,
                               BoundedTexel(vertexTrace.minTex[1]) + regionY,
                               BoundedTexel(vertexTrace.maxTex[0]) + regionX,
                               BoundedTexel(vertexTrace.maxTex[1]) + regionY};
    const GSVector4i overlap = intersect(texRegion, d.rect);
    const bool meetsDraw = overlap.left < overlap.right && overlap.top < overlap.bottom;
    // Pages between the texture's base and its target's, against those
    // between the frame's and its target's: a channel shuffle reads its own
    // pixels only when the two agree.
    const std::uint32_t tbp = static_cast<std::uint32_t>(drawTEX0.TBP0);
    // FRAME counts pages and TEX0 counts blocks, 32 to a page. An FBP of 70 is block 2240, so both
    // page distances below can be taken in blocks and divided by 32: a texture at block 2304 in a
    // target based at 2240 lies 2 pages in.
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const int texPages =
        fromTarget ? (static_cast<int>(tbp) - static_cast<int>(src->originTarget->Base())) / 32 : 0;
    const int framePages =
        d.colour != nullptr ? (static_cast<int>(fbp) - static_cast<int>(d.colour->Base())) / 32 : 0;
    const bool shuffle = channelShuffleActive;
    const bool samePages = texPages == framePages;
    // Where a channel shuffle's shader reads, from the pixel it draws, in
    // native texels: a copy made for it must hold those texels.
    GSVector2i readShift{0, 0};

    GSDepthDrawInputs din;
    FillDepthDrawInputs(din);
    bool needCopy = true;
    // A source that is to be read at native size needs its own downscaled texture, so reading the
    // bound target in place is not considered for it.
    if (fromTarget && sourceScaled) {
        needCopy = true;
    } else if (setup.color_target != nullptr && own == setup.color_target) {
        if ((!shuffle || samePages) && CanReadFrameInPlace(d.colour, src, texRegion)) {
            // The shader takes its texels from the bound colour target, so the texture slot is
            // emptied and the same image is not bound twice.
            setup.source_texture = nullptr;
            setup.ps.Set(PixelField::TEX_IS_FB, 1);
            // One barrier ahead of the draw is enough when the overlap answer is 2, and it is also
            // what is asked for when the device offers no barrier of any sort. Otherwise a
            // primitive may read what an earlier one in the same draw wrote, which takes a barrier
            // between batches.
            if (din.barrierOverlap == 2 || (features & GSHWFeature::kAnyBarrier) == 0) {
                setup.require_one_barrier = true;
            } else {
                setup.require_full_barrier = true;
            }
            needCopy = false;
        } else if (!shuffle && !meetsDraw) {
            // Texels the draw does not write, at other pixels than its own:
            // framebuffer fetch and texture barriers serve only a pixel's
            // own position, so such a device samples a copy. A device that
            // copies for its barriers copies the sampled area itself.
            const std::uint32_t inPlaceOnly =
                GSHWFeature::kTextureBarrier | GSHWFeature::kFramebufferFetch;
            needCopy = (features & inPlaceOnly) != 0 ||
                       !GSTrySampleTargetInPlace(din, features, true, setup);
            // That copy is of the target as it is now, which the draw may
            // have grown since the source was made from it: the texels are
            // placed by the target's size, not the source's.
            if (!needCopy && d.colour != nullptr) {
                textureScale = d.colour->upscale;
                textureSize = d.colour->nativeSize;
            }
        }
    } else if (setup.depth_target != nullptr && own == setup.depth_target && !shuffle) {
        const GIFRegTEST t = drawTEST;
        // With no depth written, the depth buffer does not change during the draw, so reading it
        // while it is bound gives the same values for every primitive, whichever texels are
        // sampled.
        const bool writesNoDepth =
            drawZBUF.ZMSK || !t.ZTE || t.ZTST == 0 || (t.ATE && t.ATST == 0 && t.AFAIL != 2);
        if (writesNoDepth && GSTrySampleTargetInPlace(din, features, true, setup)) {
            needCopy = false;
        } else if (!shuffle && !meetsDraw && GSTrySampleTargetInPlace(din, features, true, setup)) {
            needCopy = false;
        }
        // As with the colour target, texels read in place are placed by the bound target's own
        // size and scale, which may differ from those recorded in the source.
        if (!needCopy && d.depth != nullptr) {
            textureScale = d.depth->upscale;
            textureSize = d.depth->nativeSize;
        }
    } else if (shuffle && fromTarget) {
        // The texture's page position (its smallest texel, with the repeat
        // fix applied) against the frame's. The draw is one sprite over the
        // whole target by now; its texels were taken before.
        int minU = channelShuffle.texel.x;
        int minV = channelShuffle.texel.y;
        // REGION_REPEAT masks the coordinate with MINU and then sets the bits of MAXU. A texel of
        // 70 with mask 63 and fixed bits 128 becomes 6 | 128 = 134, and that is the page the
        // shader will really read.
        if (drawCLAMP.WMS == 3) {
            minU = (minU & static_cast<int>(drawCLAMP.MINU)) | static_cast<int>(drawCLAMP.MAXU);
        }
        if (drawCLAMP.WMT == 3) {
            minV = (minV & static_cast<int>(drawCLAMP.MINV)) | static_cast<int>(drawCLAMP.MAXV);
        }
        const GSPsmInfo& tp = GSPsmTable[src->Psm()];
        const GSPsmInfo& fp = GSPsmTable[drawFRAME.PSM];
        const int pw = static_cast<int>(std::max(1u, tp.pageSize[0]));
        const int ph = static_cast<int>(std::max(1u, tp.pageSize[1]));
        const int fw = static_cast<int>(std::max(1u, fp.pageSize[0]));
        const int fh = static_cast<int>(std::max(1u, fp.pageSize[1]));
        // Positions are compared in whole pages, each side divided by the page size of its own
        // format, since the texture's format and the frame's can have pages of different shapes.
        const bool samePosition = minU / pw == d.rect.left / fw && minV / ph == d.rect.top / fh;
        if (!(samePosition && samePages)) {
            // The shader reads the other target at the texture's page: the
            // page the smallest texel lies in, counted from the target's base
            // in the texture's layout, laid out in the target's own pages,
            // against the draw's top left.
            const int texPerRow =
                std::max(1, static_cast<int>(drawTEX0.TBW) * 64 / static_cast<int>(pw));
            // Numbers the page from the target's base. With texPages 2, texel page row 1, 10 pages
            // per row and texel page column 3 this is 2 + 10 + 3 = 15. If the target also has 10
            // pages to a row, that is column 5, row 1; with 64x32 pages the shader reads from x
            // 320, y 32, less the draw's corner.
            const int page = std::max(0, texPages) + (minV / ph) * texPerRow + minU / pw;
            const GSPsmInfo& op = GSPsmTable[src->originTarget->Psm()];
            const int opw = static_cast<int>(std::max(1u, op.pageSize[0]));
            const int oph = static_cast<int>(std::max(1u, op.pageSize[1]));
            const int perRow = std::max(1, static_cast<int>(src->originTarget->Width()) * 64 / opw);
            const int x = (page % perRow) * opw - d.rect.left;
            const int y = (page / perRow) * oph - d.rect.top;
            // The shader works in device pixels, so the native shift is scaled up here, while
            // readShift keeps the native value for sizing a copy further down.
            setup.cb_ps.ChannelShuffleOffset[0] = static_cast<float>(x) * src->upscale;
            setup.cb_ps.ChannelShuffleOffset[1] = static_cast<float>(y) * src->upscale;
            readShift = GSVector2i{x, y};
        }
        // The draw's own depth buffer, which it tests as the shader reads it,
        // is read from a copy.
        needCopy = (setup.depth_target != nullptr && own == setup.depth_target) ||
                   (!(samePosition && samePages) &&
                    !GSTrySampleTargetInPlace(din, features, false, setup));
    } else {
        needCopy = false;
    }
    if (!needCopy) {
        return;
    }

    // The part the draw samples, in native texels.
    const GSVector2i native = src->nativeSize;
    // Starts from the sampled texels, with 1 added on the far sides because the last texel is
    // inclusive, and cuts them to the source's size. A texture shuffle takes the whole source
    // instead, since its coordinates do not describe the texels it reads one to one.
    GSVector4i rect = shuffleKind != 0
                          ? GSVector4i{0, 0, native.x, native.y}
                          : intersect(GSVector4i{texRegion.left, texRegion.top, texRegion.right + 1,
                                                 texRegion.bottom + 1},
                                      GSVector4i{0, 0, native.x, native.y});
    // The region modes clamp or remap coordinates inside the shader, so the traced range does not
    // bound what is read along that axis; the full extent is copied.
    if (drawCLAMP.WMS >= 2) {
        rect.left = 0;
        rect.right = native.x;
    }
    if (drawCLAMP.WMT >= 2) {
        rect.top = 0;
        rect.bottom = native.y;
    }
    // A channel shuffle reads at the drawn pixel plus the page shift, so the area comes from the
    // draw's rectangle and replaces whatever the texel range suggested.
    if (shuffle && fromTarget) {
        const int dx = readShift.x, dy = readShift.y;
        rect = intersect(GSVector4i{d.rect.left + dx, d.rect.top + dy, d.rect.right + 1 + dx,
                                    d.rect.bottom + 1 + dy},
                         GSVector4i{0, 0, native.x, native.y});
    }
    // An empty area, for example from texels wholly outside the source, falls back to the full
    // source, at least one texel each way, so the copy below has something to work on.
    if (rect.left >= rect.right || rect.top >= rect.bottom) {
        rect = GSVector4i{0, 0, std::max(1, native.x), std::max(1, native.y)};
    }
    const float scale = sourceScaled ? 1.0f : src->upscale;
    // The copy has the full size of the source even when a small part is filled, so texture
    // coordinates mean the same on it as on the original. Rounding up keeps a fractional scale
    // from cutting off the last texel: 101 texels at 1.5 give 152 pixels. The size is never below
    // 1.
    const GSVector2i copySize{std::max(1, static_cast<int>(std::ceil(native.x * scale))),
                              std::max(1, static_cast<int>(std::ceil(native.y * scale)))};
    // A channel shuffle takes bytes of the depth values: its copy of a
    // depth buffer holds them as colours.
    const bool depthBytes = shuffle && fromTarget && own->IsDepthStencil();
    GSTexture* copy = depthBytes
                          ? g_gs_device->CreateRenderTarget(copySize.x, copySize.y,
                                                            GSTexture::Format::Rgba8, false, true)
                          : g_gs_device->CreateSimilar(own, copySize, false, true);
    if (copy == nullptr) {
        logError("HW: Failed to allocate %dx%d texture for hazard copy", copySize.x, copySize.y);
        setup.source_texture = nullptr;
        return;
    }
    const float ow = static_cast<float>(own->GetWidth());
    const float oh = static_cast<float>(own->GetHeight());
    const float ss = src->upscale;
    const bool integerScale = std::floor(ss) == ss;
    // The filtered downsample takes a whole-number factor and colour data. A scale of 1.5 or a
    // depth texture goes through the stretch below, which handles any ratio.
    if (sourceScaled && integerScale && !own->IsDepthStencil() && ss > 1.0f) {
        const auto factor = static_cast<std::uint32_t>(ss);
        const int offset = GSConfig.halfPixelOffset == 4 ? static_cast<int>(factor) : 0;
        // Widened by one texel on each side and clipped to the source, so bilinear filtering at
        // the border of the sampled part finds real neighbours.
        const GSVector4i wide =
            intersect(GSVector4i{rect.left - 1, rect.top - 1, rect.right + 1, rect.bottom + 1},
                      GSVector4i{0, 0, native.x, native.y});
        g_gs_device->DownsampleFiltered(
            own, copy, factor, GSVector2i{offset, offset},
            GSVector4{static_cast<float>(wide.left), static_cast<float>(wide.top),
                      static_cast<float>(wide.right), static_cast<float>(wide.bottom)});
    } else {
        // One texel more on every side, in the copy's own pixels.
        const GSVector4 r{std::max(0.0f, (rect.left - 1) * scale),
                          std::max(0.0f, (rect.top - 1) * scale),
                          std::min(static_cast<float>(copySize.x), (rect.right + 1) * scale),
                          std::min(static_cast<float>(copySize.y), (rect.bottom + 1) * scale)};
        // The rectangle is in the copy's pixels, and the copy is native when the source is scaled
        // down, so it is multiplied by the source's scale to address the original. Pixel 100 of a
        // native copy reads pixel 200 of a 2x original; for a copy at the same scale the factor is
        // 1.
        const float rs = sourceScaled ? ss : 1.0f;
        const GSVector4 sr{r.left * rs / ow, r.top * rs / oh, r.right * rs / ow,
                           r.bottom * rs / oh};
        g_gs_device->ConvertFormatStretch(own, sr, copy, r, false, 32, 32);
    }
    setup.source_texture = copy;
    d.hazardCopy = copy;
    // The copy is at native size, so every constant the caller derives from the scale after this
    // must use 1 instead of the source's upscale.
    if (sourceScaled) {
        textureScale = 1.0f;
    }
}

// Sets up everything the shader and sampler need to read the texture and hands the final scale and
// native size back for the sample area. SampleOwnTargetOrCopy may swap the texture and change both
// values, so the constants that depend on them are computed after it.
void GSRendererHW::DrawConfigureTexture(DrawPass& d, float& textureScale, GSVector2i& textureSize) {
    GSTextureCache::Source* src = d.source;
    const float targetScale =
        d.colour != nullptr ? d.colour->upscale : (d.depth != nullptr ? d.depth->upscale : 1.0f);
    textureScale = 1.0f;
    textureSize = GSVector2i{1, 1};
    if (src == nullptr || !textureUsed) {
        // The target's scale still sizes what the draw rasterizes: a wide
        // line is as wide as the upscale.
        setup.cb_ps.ScaleFactor[0] = targetScale / 16.0f;
        setup.cb_ps.ScaleFactor[1] = 1.0f / targetScale;
        setup.cb_ps.ScaleFactor[2] = targetScale;
        setup.ps.Set(PixelField::TFX, 4);
        return;
    }
    // The palette bound with the source: a shared palette's texture only when
    // the source holds indices, or the CLUT taken on the GPU.
    setup.palette_texture = src->clutTexture;
    // A channel shuffle reads the bytes of its target's own pixels, not the
    // source the cache converted from them.
    if (!channelShuffleActive || src->originTarget == nullptr) {
        setup.source_texture = src->deviceTexture;
        setup.cb_ps.ChannelShuffleOffset[0] = setup.cb_ps.ChannelShuffleOffset[1] = 0.0f;
    }
    textureScale = src->upscale;
    textureSize = src->nativeSize;

    SampleOwnTargetOrCopy(d, textureScale, textureSize);

    // The first two entries follow the texture's scale and the third the target's. They differ
    // when, for instance, a native texture from memory is drawn to an upscaled target.
    setup.cb_ps.ScaleFactor[0] = textureScale / 16.0f;
    setup.cb_ps.ScaleFactor[1] = 1.0f / textureScale;
    setup.cb_ps.ScaleFactor[2] = targetScale;

    const GIFRegTEX0 tex0 = drawTEX0;
    // TW is a four-bit field and can hold up to 15; the cap keeps the width at 4096 or less
    // whatever the register contains.
    const int tw = 1 << std::min<int>(static_cast<int>(tex0.TW), 12);
    const int th = 1 << std::min<int>(static_cast<int>(tex0.TH), 12);
    const std::uint32_t texPsm = static_cast<std::uint32_t>(src->Psm());
    const bool fromTarget = src->originTarget != nullptr;
    // A source read from local memory with a region holds only the region,
    // so the shader moves the coordinates onto it; one made from a target
    // shows the target's texture, where the region is a rectangle to stay in.
    const GSTextureCache::SourceRegion& region = src->region;
    const bool regionOffset = !fromTarget && region.bits != 0;
    const bool targetRegion = fromTarget && region.bits != 0;
    std::uint32_t wms = static_cast<std::uint32_t>(drawCLAMP.WMS);
    std::uint32_t wmt = static_cast<std::uint32_t>(drawCLAMP.WMT);
    // Modes below 2 need no region handling in the shader. With a width of 256, REGION_CLAMP from
    // 0 to 255 is a plain clamp (1), and REGION_REPEAT with mask 255 and no fixed bits is a plain
    // repeat (0). A source that holds just its region keeps the region mode, because its texture
    // does not span the whole width.
    if (!regionOffset) {
        // Region modes that select the whole texture wrap as the plain modes.
        auto plain = [](std::uint32_t mode, std::uint32_t lo, std::uint32_t hi, int size) {
            if (mode == 2 && lo == 0 && hi >= static_cast<std::uint32_t>(size - 1)) {
                return 1u;
            }
            if (mode == 3 && hi == 0 && lo == static_cast<std::uint32_t>(size - 1)) {
                return 0u;
            }
            return mode;
        };
        // REGION_REPEAT keeps MSK in MINU and FIX in MAXU.
        wms = plain(wms, static_cast<std::uint32_t>(drawCLAMP.MINU),
                    static_cast<std::uint32_t>(drawCLAMP.MAXU), tw);
        wmt = plain(wmt, static_cast<std::uint32_t>(drawCLAMP.MINV),
                    static_cast<std::uint32_t>(drawCLAMP.MAXV), th);
    }
    const bool regionU = wms >= 2;
    const bool regionV = wmt >= 2;
    if (regionU || regionV || regionOffset) {
        setup.ps.Set(PixelField::WMS, wms);
        setup.ps.Set(PixelField::WMT, wmt);
    }
    const bool paletted = setup.palette_texture != nullptr;
    if (fromTarget && !paletted) {
        // A texture shuffle of 32-bit pixels through 16-bit views expands
        // each 16-bit half's top bit in the shader, not the 32-bit alpha.
        const std::uint32_t cls = GSPsmTable[texPsm].formatClass;
        setup.ps.Set(PixelField::AEM_FMT, cls);
        setup.ps.Set(PixelField::AEM, drawTEXA.AEM);
        // Formats other than class 0 have no full alpha of their own, so the shader needs the two
        // TEXA values, passed as fractions: a TA0 of 128 becomes about 0.502.
        if (cls != 0) {
            setup.cb_ps.TA_MaxDepth_Af[0] = static_cast<float>(drawTEXA.TA0) / 255.0f;
            setup.cb_ps.TA_MaxDepth_Af[1] = static_cast<float>(drawTEXA.TA1) / 255.0f;
        }
        if (GSPsmTable[texPsm].isDepth != 0) {
            // Tells the shader how the depth value is stored. A real depth-stencil texture gives 2
            // for 16-bit formats and 1 for the others; 3 marks depth data held in a colour
            // texture.
            setup.ps.Set(PixelField::DEPTH_FMT,
                         src->deviceTexture != nullptr && src->deviceTexture->IsDepthStencil()
                             ? (GSPsmTable[texPsm].formatClass == 2 ? 2u : 1u)
                             : 3u);
        }
    } else {
        if (drawTEX0.TCC) {
            setup.ps.Set(PixelField::AEM, drawTEXA.AEM);
            setup.cb_ps.TA_MaxDepth_Af[0] = static_cast<float>(drawTEXA.TA0) / 255.0f;
            setup.cb_ps.TA_MaxDepth_Af[1] = static_cast<float>(drawTEXA.TA1) / 255.0f;
        }
    }
    if (paletted) {
        const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
        setup.ps.Set(PixelField::PAL_FMT, psm == 0x2C ? 1u : psm == 0x24 ? 2u : 3u);
        // A shared palette holds the colours TEXA already gave their alpha;
        // one taken on the GPU holds the target's 16-bit pixels as they are.
        const std::uint32_t cls = GSPsmTable[static_cast<std::uint32_t>(tex0.CPSM)].formatClass;
        if (src->sharedPalette == nullptr && cls == 2) {
            setup.ps.Set(PixelField::AEM_FMT, cls);
            setup.ps.Set(PixelField::AEM, drawTEXA.AEM);
            setup.cb_ps.TA_MaxDepth_Af[0] = static_cast<float>(drawTEXA.TA0) / 255.0f;
            setup.cb_ps.TA_MaxDepth_Af[1] = static_cast<float>(drawTEXA.TA1) / 255.0f;
        }
    }

    const GIFRegPRIM prim = activeEnv->PRIM;
    const GSTextureCache::Target* drawn = d.colour != nullptr ? d.colour : d.depth;
    const GSVector4 halfPixel = HalfPixelTextureOffset(drawn);
    setup.cb_vs.texture_offset[0] = halfPixel.left;
    setup.cb_vs.texture_offset[1] = halfPixel.top;
    // This half-pixel mode replaces the general offset set just above. The second vertex is read
    // below, so at least two must be queued.
    if (GSConfig.halfPixelOffset == 5 && drawn != nullptr && textureScale > 1.0f &&
        curQueue->tail >= 2) {
        const GSPsmInfo& fi = GSPsmTable[drawFRAME.PSM];
        const bool pastOnePage = d.rect.right - d.rect.left > static_cast<int>(fi.pageSize[0]) ||
                                 d.rect.bottom - d.rect.top > static_cast<int>(fi.pageSize[1]);
        const GSKickVertex& v1 = curQueue->vertices[1];
        // Bit 22 is set when Q is the same on all vertices. The offset is multiplied by Q because
        // the shader divides by it later, and taking it from one vertex is valid only while all
        // share it.
        if (pastOnePage && !prim.FST && (vertexTrace.equal & (1u << 22)) != 0) {
            setup.cb_vs.texture_offset[0] = 0.5f * v1.q / static_cast<float>(tw);
            setup.cb_vs.texture_offset[1] = 0.5f * v1.q / static_cast<float>(th);
        } else if (pastOnePage && prim.FST) {
            // In sixteenths of a texel: 6 at a scale of 2 and 7 at 4, approaching half a texel (8)
            // as the scale grows. Each axis gets it only when bit 3 of the vertex position, the
            // half-pixel bit, is clear relative to the drawing offset.
            const float o = 8.0f * (1.0f - 0.5f / textureScale);
            const GIFRegXYOFFSET off = activeContext->XYOFFSET;
            if (((v1.x - static_cast<int>(off.OFX)) & 8) == 0) {
                setup.cb_vs.texture_offset[0] = o;
            }
            if (((v1.y - static_cast<int>(off.OFY)) & 8) == 0) {
                setup.cb_vs.texture_offset[1] = o;
            }
        }
    }
    // Half-page sprites over a depth or palette texture are one picture.
    if (vertexTrace.primClass == 3 && curIndexList->count > 3 &&
        ((GSPsmTable[texPsm].bitsPerPixel >= 16 && fromTarget &&
          src->originTarget->kind == kDepthKind) ||
         paletted)) {
        MergeHalfPageSprites();
    }
    std::uint32_t tfx = static_cast<std::uint32_t>(tex0.TFX);
    const std::int32_t* mn = vertexTrace.minColour;
    const std::int32_t* mx = vertexTrace.maxColour;
    // Modulating by 128 multiplies by exactly one, since the GS shifts the product right by 7: 200
    // * 128 >> 7 = 200. Such a draw is switched to decal (1), whose result is the same and does
    // not depend on the vertex colour.
    if (tfx == 0 && (vertexTrace.equal & 0xFFFFu) == 0xFFFFu && mn[0] == 128 && mn[1] == 128 &&
        mn[2] == 128 && mn[3] == 128 && mx[0] == 128 && mx[3] == 128) {
        tfx = 1;
    }
    setup.ps.Set(PixelField::TFX, tfx);
    setup.ps.Set(PixelField::TCC, tex0.TCC);
    setup.ps.Set(PixelField::FST, prim.FST);
    const bool linear = (vertexTrace.filter & 8) != 0;
    // These textures hold indices, depth values or colours the shader still has to convert or
    // wrap, and filtering raw texels in the sampler would mix them too early. The shader then
    // fetches single texels and, when LTF is set, does the bilinear mix itself after converting.
    const bool shaderSamples =
        paletted || regionU || regionV || regionOffset || GSPsmTable[texPsm].isDepth != 0 ||
        (fromTarget && shuffleKind == 0 &&
         GSPsmTable[paletted ? static_cast<std::uint32_t>(tex0.CPSM) : texPsm].formatClass != 0);
    if (shaderSamples && linear) {
        setup.ps.Set(PixelField::LTF, 1);
    }

    const float hw = static_cast<float>(std::max(1, textureSize.x));
    const float hh = static_cast<float>(std::max(1, textureSize.y));
    setup.cb_ps.WH[0] = static_cast<float>(tw);
    setup.cb_ps.WH[1] = static_cast<float>(th);
    setup.cb_ps.WH[2] = static_cast<float>(tw) * textureScale;
    setup.cb_ps.WH[3] = static_cast<float>(th) * textureScale;
    // Coordinates are relative to the GS size while the bound texture can be smaller or larger. A
    // 1024-wide GS texture read from a 640-wide target gives 1.6, so coordinate 0.5 lands on 0.8,
    // texel 512 in both.
    setup.cb_ps.STScale[0] = static_cast<float>(tw) / hw;
    setup.cb_ps.STScale[1] = static_cast<float>(th) / hh;
    if (regionOffset) {
        const float rw = static_cast<float>(region.hasX() ? region.maxX() - region.minX() : tw);
        const float rh = static_cast<float>(region.hasY() ? region.maxY() - region.minY() : th);
        // Offset and scale that carry full-texture coordinates onto the region. With tw 256 and a
        // region from 64 to 128 the offset is 0.25 and the scale 4, so 0.25 to 0.5 becomes 0 to 1.
        setup.cb_ps.STRange[0] = static_cast<float>(region.hasX() ? region.minX() : 0) / tw;
        setup.cb_ps.STRange[1] = static_cast<float>(region.hasY() ? region.minY() : 0) / th;
        setup.cb_ps.STRange[2] = static_cast<float>(tw) / std::max(rw, 1.0f);
        setup.cb_ps.STRange[3] = static_cast<float>(th) / std::max(rh, 1.0f);
        setup.ps.Set(PixelField::ADJS, region.hasX() ? 1u : 0u);
        setup.ps.Set(PixelField::ADJT, region.hasY() ? 1u : 0u);
    } else if (targetRegion) {
        const int left = region.hasX() ? region.minX() : 0;
        const int top = region.hasY() ? region.minY() : 0;
        setup.cb_ps.STRange[0] = static_cast<float>(left) * textureScale;
        setup.cb_ps.STRange[1] = static_cast<float>(top) * textureScale;
        setup.cb_ps.STRange[2] =
            static_cast<float>((region.hasX() ? region.maxX() : tw) - 1) * textureScale;
        setup.cb_ps.STRange[3] =
            static_cast<float>((region.hasY() ? region.maxY() : th) - 1) * textureScale;
        setup.ps.Set(PixelField::REGION_RECT, 1);
    }
    setup.cb_ps.HalfTexel[0] = -0.5f / hw;
    setup.cb_ps.HalfTexel[1] = -0.5f / hh;
    setup.cb_ps.HalfTexel[2] = 0.5f / hw;
    setup.cb_ps.HalfTexel[3] = 0.5f / hh;
    if (wms == 3 || wmt == 3) {
        // The raw register values serve as bit masks and fixed bits for REGION_REPEAT. Both axes
        // are stored even if just one repeats; the clamp block below must come after this one, as
        // it overwrites the entries of an axis that clamps.
        setup.cb_ps.MinMax[0] = static_cast<float>(drawCLAMP.MINU);
        setup.cb_ps.MinMax[2] = static_cast<float>(drawCLAMP.MAXU);
        setup.cb_ps.MinMax[1] = static_cast<float>(drawCLAMP.MINV);
        setup.cb_ps.MinMax[3] = static_cast<float>(drawCLAMP.MAXV);
    }
    if ((wms == 2 || wmt == 2) && GSPsmTable[texPsm].isDepth == 0) {
        // With the texture-offset half-pixel mode an upscaled source's lower
        // bound moves past the texel the offset would otherwise reach.
        const float low =
            GSConfig.halfPixelOffset == 4 && textureScale > 1.0f && !channelShuffleActive
                ? 1.0f + 0.1f * textureScale
                : 0.5f;
        // A source holding only its region starts at the region's first
        // texel, and the shader clamps after moving onto it.
        const float left = regionOffset && region.hasX() ? static_cast<float>(region.minX()) : 0.0f;
        const float top = regionOffset && region.hasY() ? static_cast<float>(region.minY()) : 0.0f;
        if (wms == 2) {
            setup.cb_ps.MinMax[0] = (static_cast<float>(drawCLAMP.MINU) - left + low) / hw;
            setup.cb_ps.MinMax[2] = (static_cast<float>(drawCLAMP.MAXU) - left + 0.1f) / hw;
        }
        if (wmt == 2) {
            setup.cb_ps.MinMax[1] = (static_cast<float>(drawCLAMP.MINV) - top + low) / hh;
            setup.cb_ps.MinMax[3] = (static_cast<float>(drawCLAMP.MAXV) - top + 0.1f) / hh;
        }
    }

    // Levels and sampler.
    const bool manualLod = IsMipmapFilter() && mipmapOption;
    if (manualLod) {
        const GIFRegTEX1 tex1 = activeContext->TEX1;
        // K is a signed 12-bit number with four fraction bits. Shifting it to the top of a 32-bit
        // integer and back extends the sign: 0xFF0 becomes -16, which is -1.0 after the division
        // by 16.
        const int k = static_cast<int>(static_cast<std::int32_t>(tex1.K << 20) >> 20);
        setup.ps.Set(PixelField::MANUAL_LOD, 1);
        // The source's first level is the GS level lodMin: the shader's
        // level counts from there.
        setup.cb_ps.LODParams[0] = static_cast<float>(k) / 16.0f - static_cast<float>(lodMin);
        setup.cb_ps.LODParams[1] = std::ldexp(1.0f, static_cast<int>(tex1.L));
        setup.cb_ps.LODParams[2] = 0.0f;
        setup.cb_ps.LODParams[3] = static_cast<float>(lodMax - lodMin);
    }
    // The register's minification filter is honoured for plain sources read from memory with
    // manual levels. Palette, target and shuffle sources use 0, the mode without mip levels.
    const unsigned m = (!paletted && !fromTarget && shuffleKind == 0 && manualLod)
                           ? static_cast<unsigned>(activeContext->TEX1.MMIN)
                           : 0u;
    std::uint8_t sk = 0;
    // Hardware wrapping is turned on per axis for plain repeat. A source that holds just its
    // region must not wrap in the sampler, since its texture's edge is the region's edge and not
    // the GS texture's.
    if (wms == 0 && !regionOffset) {
        sk |= 1;
    }
    if (wmt == 0 && !regionOffset) {
        sk |= 2;
    }
    if (!shaderSamples) {
        if (linear) {
            sk |= 4;
        }
        sk = static_cast<std::uint8_t>(sk | ((m & 7) << 3));
        // Triangles the sampler filters take the anisotropy option and let
        // the device pick the level.
        if (vertexTrace.primClass == 2 && !manualLod) {
            setup.ps.Set(PixelField::ANISOTROPIC_FILTERING, GSConfig.maxAnisotropy);
            setup.ps.Set(PixelField::AUTOMATIC_LOD, 1);
        }
    } else if (m >= 4) {
        // Filters 4 and 5 are linear within a level. The shader does that part, so 2 is taken off
        // to get the nearest-in-level filters 2 and 3, which keep the choice between levels as it
        // was.
        sk = static_cast<std::uint8_t>(sk | (((m - 2) & 7) << 3));
    }
    if (!manualLod) {
        sk |= 1u << 6;
    }
    setup.sampler.key = sk;

    // Upscaled text: coordinates on texel edges pick the neighbour texel.
    float offsetY = tcOffsetY;
    // Both text fixes apply to unfiltered UV draws on an upscaled target. The sprite case edits
    // the queued vertices themselves; the triangle case leaves them alone and shifts sampling up
    // by half a texel through offsetY, a local copy, so tcOffsetY is not changed for later draws.
    if (UpscaleMultiplier() > 1.0f && prim.FST && !linear) {
        const int cls = vertexTrace.primClass;
        if (cls == 3 && texPsm == 0x14 && tex0.TW == 9 && tex0.TH == 7) {
            ClampFontSpriteU(curQueue->vertices, curIndexList->indices, curIndexList->count);
        } else if (cls == 2) {
            const auto ofy = static_cast<std::uint32_t>(activeContext->XYOFFSET.OFY);
            if (LooksLikeHalfTexelText(curQueue->vertices, curIndexList->indices,
                                       curIndexList->count, ofy)) {
                offsetY = -0.5f;
            }
        }
    }
    if (tcOffsetX < 0.0f || offsetY < 0.0f) {
        setup.ps.Set(PixelField::TCOFFSETHACK, 1);
        setup.cb_ps.TCOffsetHack[0] = tcOffsetX / hw;
        setup.cb_ps.TCOffsetHack[1] = offsetY / hh;
    }
    // UV count texels of the GS level 0; a source that starts at level
    // lodMin holds 2^lodMin of them in each of its texels.
    setup.cb_vs.texture_scale[0] = std::ldexp(0.0625f / hw, -lodMin);
    setup.cb_vs.texture_scale[1] = std::ldexp(0.0625f / hh, -lodMin);
}

// Builds the whole device setup for one draw and returns false, with the reason in lastDraw.end,
// when nothing needs to reach the device. The steps feed one another through the setup, the date
// flags and the per-draw registers: depth test, colour mask, destination alpha, alpha range,
// texture, alpha test, blending, barriers, then rectangles and topology. Moving a step makes it
// read values that are not settled yet.
bool GSRendererHW::DrawConfigure(DrawPass& d) {
    const std::uint32_t features = g_gs_device->Features().bits;
    const GIFRegPRIM prim = activeEnv->PRIM;
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const GSPsmInfo& ff = GSPsmTable[fpsm];
    // Formats whose low four bits are 1 are the 24-bit ones, which store no alpha, so the
    // destination alpha test has nothing to test there.
    const bool dateOn = d.colour != nullptr && drawTEST.DATE && (fpsm & 0xF) != 1;

    // Must come first: the fields set below, including those ConfigureChannelShuffle fills, would
    // be lost if the clearing came after them.
    GSHardwareDrawSetupClearDrawFields(setup);
    setup.cb_vs.texture_offset[0] = setup.cb_vs.texture_offset[1] = 0.0f;
    setup.ps.Set(PixelField::SCANMSK, static_cast<std::uint32_t>(activeEnv->SCANMSK.MSK));
    setup.batch_list = &batchList;
    setup.batch_bounds = &batchBounds;
    ConfigureChannelShuffle(d.source);

    setup.color_target = d.colour != nullptr ? d.colour->deviceTexture : nullptr;
    setup.depth_target = DrawDepthAttachment(d);

    GSDepthSetupInputs depthIn;
    FillDepthSetupInputs(depthIn, d.depth != nullptr);
    GSSetupDepthTest(depthIn, setup);
    // The depth setup may decide the draw writes no depth. Storing the mask back makes the later
    // readers of drawZBUF, from FillDepthDrawInputs to the check for a draw that writes nothing,
    // follow that decision.
    drawZBUF.ZMSK = depthIn.zmsk ? 1 : 0;

    GSDepthDrawInputs din;
    FillDepthDrawInputs(din);
    ShaderDepthCall depthCall{&din, features, &setup};
    MergePostProcessingSprites(d.source);
    GSSetupAA1(depthIn, IsCoverageAlphaSupported(), prim.ABE, setup, runShaderDepthTest,
               &depthCall);

    BatchCall batchCall{this};
    GSBarrierBatches batches{&batchList, &batchBounds, buildBatches, &batchCall};
    batchList.clear();
    batchBounds.clear();

    GSDateFlags date;
    date.date = dateOn;
    int readMin = 0, readMax = 255, newMin = 0, newMax = 255;
    bool rtaAllowed = false, rtaCorrected = false;
    GSTextureCache::Source* src = d.source;
    // True when the source is the very texture being drawn to, not a converted copy of the target.
    // Compared here, before the texture and blend steps can replace either texture in the setup.
    const bool sourceShowsFrame = src != nullptr && d.colour != nullptr &&
                                  src->originTarget == d.colour && src->showsTargetTexture &&
                                  src->deviceTexture == d.colour->deviceTexture;
    float textureScale = 1.0f;
    GSVector2i textureSize{1, 1};
    if (d.colour != nullptr) {
        SetupColourMask(d.colour, src);
        // Setting the colour mask can leave no indices to draw, and the steps below expect some
        // geometry.
        if (curIndexList->count == 0) {
            lastDraw.end = DrawEnd::NothingWritten;
            return false;
        }
        GSDestinationAlphaInputs dai;
        FillDestinationAlphaInputs(dai, d.colour);
        // A true result means no pixel can pass the destination alpha test, judged from the alpha
        // range the target is known to hold, so the draw is dropped whole.
        if (GSResolveDestinationAlpha(dai, date)) {
            lastDraw.end = DrawEnd::NothingWritten;
            return false;
        }
        std::uint32_t afail = static_cast<std::uint32_t>(drawTEST.AFAIL);
        // AFAIL 3 writes RGB without alpha, which the GS honours for 32-bit frames alone. On any
        // other format it acts as 1, colour written and depth kept, and is treated so in the check
        // below.
        if (afail == 3 && (fpsm & 0xF) != 0) {
            afail = 1;
        }
        // Pixels that fail the test can be left out of the source alpha range when their alpha
        // cannot affect the frame through a colour write or the blend. This has to precede
        // FillAlphaRangeInputs and FillBlendInputs, which read the range again.
        if (drawTEST.ATE &&
            ((afail != 1 && afail != 3) || !BlendWritesColour() || !BlendUsesSourceAlpha())) {
            ClampAlphaRangeToTest(static_cast<int>(drawTEST.ATST), static_cast<int>(drawTEST.AREF));
        }
        GSAlphaRangeInputs ari;
        FillAlphaRangeInputs(ari, d.colour, dateOn);
        GSTargetAlphaRange tr;
        // A copy is worked on and just the uniformity flag goes back at once. The new minimum and
        // maximum reach the target further down, after the check for a draw that writes nothing,
        // so a draw dropped there does not change the recorded range.
        tr.alphaMinSeen = d.colour->alphaMinSeen;
        tr.alphaMaxSeen = d.colour->alphaMaxSeen;
        tr.alphaNotUniform = d.colour->alphaNotUniform;
        tr.formatFlag = d.colour->formatFlag;
        GSComputeTargetAlphaRange(ari, setup, tr, readMin, readMax, newMin, newMax);
        d.colour->alphaNotUniform = tr.alphaNotUniform;
        GSChooseDestinationAlphaMode(dai, features, batches, date, setup, readMin, readMax);
        if (ff.formatClass == 2 && activeEnv->DTHE.DTHE) {
            setup.ps.Set(PixelField::DITHER, 1);
        }
        // The 24-bit formats have no alpha to store, so its write bit (8) is cleared. Done before
        // the texture, alpha test and blend steps, which look at the mask.
        if (ff.formatClass == 1) {
            setup.colormask = static_cast<std::uint8_t>(setup.colormask & ~8u);
        }
        PrepareTargetAlphaCorrection(d.colour, src, sourceShowsFrame, newMax, rtaAllowed,
                                     rtaCorrected, shuffleKind != 0 ? &d.shuffleRect : nullptr);
    }
    DrawConfigureTexture(d, textureScale, textureSize);

    setup.ps.Set(PixelField::NO_COLOR1, 1);
    GSAlphaTestDrawInputs ati;
    FillAlphaTestInputs(ati);
    GSSetupAlphaTest(ati, features, date, setup, runShaderDepthTest, &depthCall);
    // The alpha test step may simplify the test or turn it off. Writing it back lets the blend
    // inputs, the correction check and the second pass all judge by the test that will really run.
    drawTEST.U64 = ati.test;
    setup.ps.Set(PixelField::FIXED_ONE_A, NeedsCoverageAA1() ? 1u : 0u);

    // Taken before the blend step may rescale the frame: a hazard copy of it
    // holds the alpha as it was.
    const bool sourceRescaled = src != nullptr && src->showsTargetTexture &&
                                src->originTarget != nullptr && src->originTarget->alphaRescaled;
    const GIFRegALPHA alpha = activeContext->ALPHA;
    // The blend is (A - B) * C + D. With D zero and either a fixed factor of 0 or both A and B
    // zero the result is black, so blending must be set up even where BlendKeepsSourceColour says
    // the source colour stays.
    const bool zeroBlend =
        alpha.D == 2 && ((alpha.C == 2 && alpha.FIX == 0) || (alpha.A == 2 && alpha.B == 2));
    const bool writesRgb = (setup.colormask & 7) != 0;
    // Blending matters if red, green or blue is written. A texture shuffle is the exception, since
    // its channels in the setup do not match the frame's own, so it may enter without them.
    if (d.colour != nullptr && (!BlendKeepsSourceColour() || zeroBlend) &&
        (writesRgb || (shuffleKind != 0 && !shuffleSpecial && (shuffleChannels & 0x100) == 0))) {
        GSBlendDrawInputs bi;
        FillBlendInputs(bi, d.colour, readMin, readMax, date.date);
        bi.rtaAllowed = rtaAllowed;
        GSBlendOutcome out;
        out.rtaCorrected = rtaCorrected;
        GSSetupBlending(bi, features, date.primId, setup, out);
        rtaCorrected = out.rtaCorrected;
        // Rescaling can give the target another device texture. The setup is refreshed at once, as
        // the destination alpha step below sizes its temporary from color_target.
        if (out.applyRtaCorrection) {
            d.colour->ApplyRTACorrection();
            setup.color_target = d.colour->deviceTexture;
        }
        // Primitive-ID tracking and the barrier are two ways to do the same test, so choosing the
        // barrier switches the other off.
        if (out.dateToBarrier) {
            date.barrier = true;
            date.primId = false;
        }
    }

    // The target stays alpha-rescaled after the draw when the draw rewrites
    // every alpha it covers, or when this draw number already rescaled it.
    bool corrected = rtaCorrected;
    if (d.colour != nullptr && rtaAllowed && !corrected && (setup.colormask & 8) != 0) {
        const GSVector4i& v = d.colour->validRect;
        const bool coversValid = hwDrawRect[0] <= v.left && hwDrawRect[1] <= v.top &&
                                 hwDrawRect[2] >= v.right && hwDrawRect[3] >= v.bottom;
        const bool everyAlphaWritten =
            !drawTEST.ATE || drawTEST.ATST == 1 || drawTEST.AFAIL == 1 ||
            (drawTEST.AFAIL == 3 && GSPsmTable[d.colour->Psm()].bitsPerPixel != 32);
        corrected = (coversValid && overlapKind == 3 && !date.date && everyAlphaWritten &&
                     DepthTestAlwaysPasses()) ||
                    d.colour->touchSeq == g_gs_draw_counter;
    }

    const bool depthWritten = d.depth != nullptr && !drawZBUF.ZMSK;
    // Everything that can remove a colour or depth write has run by now. Passing this also
    // guarantees that at least one target exists, which the code below relies on when it picks the
    // drawn target without a null check.
    if ((d.colour == nullptr || (setup.colormask & 0xF) == 0) && !depthWritten) {
        lastDraw.end = DrawEnd::NothingWritten;
        return false;
    }
    // Checked before alphaRescaled is set to its state after the draw. A shader reading the frame
    // in place sees the state the blend step left, while a separate source is judged by the state
    // saved before that step.
    if ((setup.ps.Get(PixelField::TEX_IS_FB) != 0 && d.colour != nullptr &&
         d.colour->alphaRescaled) ||
        sourceRescaled) {
        setup.ps.Set(PixelField::RTA_SRC_CORRECTION, 1);
    }
    if (d.colour != nullptr) {
        d.colour->alphaMaxSeen = newMax;
        d.colour->alphaMinSeen = newMin;
    }
    if (d.colour == nullptr || (setup.colormask & 0xF) == 0) {
        // The draw goes on for its depth alone, so the shader's colour outputs are switched off
        // along with the write mask.
        GSSelectNoColourOutput(setup.ps);
        setup.colormask = static_cast<std::uint8_t>(setup.colormask & ~0xFu);
    }

    // Built here and not earlier, because the blend step may have replaced the colour target whose
    // size the temporary must match.
    DateTempCall dateCall{setup.color_target, &d.dateTemp};
    GSSetupDestinationAlpha(date, drawTEST.DATM, corrected, features, setup, takeDepthStencil,
                            &dateCall);

    const GSTextureCache::Target* drawn = d.colour != nullptr ? d.colour : d.depth;
    const GSVector2i deviceSize = drawn->deviceTexture->GetSize();
    const ScaleFactors vertexScale =
        SetupVertexTransform(drawn, drawn->upscale, deviceSize, drawn->nativeSize);
    setup.ps.Set(PixelField::IIP, PrimitivesHaveFlatColor() ? 0u : 1u);
    setup.ps.Set(PixelField::FBA, activeContext->FBA.FBA);
    GSSetupDither(activeEnv->DIMX.U64, setup);
    if (prim.FGE) {
        setup.ps.Set(PixelField::FOG, 1);
        const std::uint64_t fog = activeEnv->FOGCOL.U64;
        setup.cb_ps.FogColor_AREF[0] = static_cast<float>(fog & 0xFF);
        setup.cb_ps.FogColor_AREF[1] = static_cast<float>((fog >> 8) & 0xFF);
        setup.cb_ps.FogColor_AREF[2] = static_cast<float>((fog >> 16) & 0xFF);
    }
    if (d.colour != nullptr) {
        // Recorded on the target for later draws, and told to this draw's shader, so that what is
        // stored and what the target claims agree.
        d.colour->alphaRescaled = corrected;
        setup.ps.Set(PixelField::RTA_CORRECTION, corrected ? 1u : 0u);
    }

    const float colourScale = d.colour != nullptr ? d.colour->upscale : 0.0f;
    const float depthScale = d.depth != nullptr ? d.depth->upscale : 0.0f;
    // A null pointer stands for a missing target, so a missing one is not mistaken for a target
    // with some scale.
    GSResolveBarriers(din, features, d.colour != nullptr ? &colourScale : nullptr,
                      d.depth != nullptr ? &depthScale : nullptr, batches, setup);
    GSEmulateAlphaTestSecondPass(drawTEST.U64, setup);
    // Mode 7 is the outcome in which no pass of the alpha test has anything to draw, so the draw
    // ends here.
    if (setup.alpha_test_mode == 7) {
        lastDraw.end = DrawEnd::AlphaNever;
        return false;
    }

    // Rectangles in device pixels.
    const float s = drawn->upscale;
    const std::int32_t* sc = activeContext->scissorRect;
    // The scissor is in native pixels and is scaled and cut to whole ones: 640x448 at 2x becomes
    // 1280x896. It is then held inside the texture, since the GS scissor may be larger than the
    // target.
    GSVector4i scissor{static_cast<int>(static_cast<float>(sc[0]) * s),
                       static_cast<int>(static_cast<float>(sc[1]) * s),
                       static_cast<int>(static_cast<float>(sc[2]) * s),
                       static_cast<int>(static_cast<float>(sc[3]) * s)};
    scissor = intersect(scissor, GSVector4i{0, 0, deviceSize.x, deviceSize.y});
    setup.drawarea = intersect(scissor, ComputeDrawArea(deviceSize, s));
    // A source made from a target shows the whole target, so its region's corner must be added to
    // the sampled area. One read from memory starts at its region and needs no shift.
    GSVector2i regionOrigin{0, 0};
    if (src != nullptr && src->originTarget != nullptr && src->region.bits != 0) {
        regionOrigin = GSVector2i{src->region.hasX() ? src->region.minX() : 0,
                                  src->region.hasY() ? src->region.minY() : 0};
    }
    const GSVector2i sampleSize{static_cast<int>(static_cast<float>(textureSize.x) * textureScale),
                                static_cast<int>(static_cast<float>(textureSize.y) * textureScale)};
    setup.samplearea =
        intersect(ComputeSampleArea(sampleSize, d.region.rect, regionOrigin, textureScale),
                  GSVector4i{0, 0, sampleSize.x, sampleSize.y});
    setup.scissor_rect = scissor;

    ApplyFlatShadingColour();
    SetupPrimitiveTopology(drawn->upscale, vertexScale, false,
                           d.colour == nullptr || (setup.colormask & 0xF) == 0);
    // Building the topology can leave nothing to draw, so the count is tested again after it.
    if (setup.index_count == 0) {
        lastDraw.end = DrawEnd::NothingWritten;
        return false;
    }

    // A device that cannot read the depth target it draws into gets a copy
    // of the area the draw touches.
    if (setup.depth_target != nullptr && (features & GSDeviceFeatures::kDepthFeedback) == 0 &&
        setup.ps.Get(PixelField::ROV_DEPTH) == 0 &&
        HardwareNeedsDepthRead(setup.ps, setup.tex_hazard, false)) {
        g_gs_device->CopyDepthToFloatTarget(setup.depth_target, setup.drawarea);
        lastDraw.depthReadCopy = true;
    }
    return true;
}

// Records what the draw did: grows the targets' valid areas, stamps them with the draw number and
// drops cached data the written memory has made stale. Colour is handled first, then depth; each
// drops targets of the other kind at the same address, as one memory area cannot hold current data
// for both.
void GSRendererHW::DrawComplete(DrawPass& d) {
    DropDrawOnlySource();
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    const std::uint32_t pixelMask = GSPsmTable[fpsm].pixelMask;
    // Compares the mask with the bits the format really has. A 24-bit frame with FBMSK 0x00FFFFFF
    // is fully masked even though the top byte of the mask is clear.
    const bool allMasked = (pixelMask & ~fbmsk) == 0;
    const bool colourWritten = !allMasked && !d.colourIdle && d.colour != nullptr;
    const bool depthWritten = d.depthMask != 0xFFFFFFFFu && depthReallyWritten(drawTEST, drawZBUF);

    if (d.colour != nullptr && !allMasked) {
        // With ATST 0 every pixel fails, and the even AFAIL values, 0 and 2, write no colour for
        // failing pixels, so such a draw leaves the frame's colour as it was.
        const bool atNeverKeep = drawTEST.ATE && drawTEST.ATST == 0 && (drawTEST.AFAIL & 1) == 0;
        const int displayHeight = DisplayCircuits().Resolution(-1).y;
        // Draws reaching below twice the display height do not get the flag unless they may be a
        // shuffle, because such a rectangle can extend far past the picture the target really
        // holds.
        const bool u = !atNeverKeep && (d.possibleShuffle ||
                                        (d.rect.bottom <= 2 * displayHeight && shuffleKind == 0));
        // A shuffle's 16-bit rectangle is up to twice the 32-bit pixels it
        // wrote, and would take the target past its own size.
        const GSVector4i& written = shuffleKind != 0 ? d.shuffleRect : d.rect;
        if (!written.empty()) {
            d.colour->GrowValidRect(written, u);
        }
    }
    // A draw that used a copy as its depth buffer did not write the target itself, so the target's
    // valid and drawn areas stay as they were.
    if (d.depth != nullptr && depthWritten && !d.depthCopyInUse) {
        d.depth->GrowValidRect(d.rect, true);
        d.depth->MarkDrawnRect(d.rect, true);
    }
    const std::uint64_t now = g_gs_draw_counter;
    if (d.colour != nullptr) {
        // DrawConfigure compares this stamp with the draw counter to tell whether the target was
        // already handled under the same draw number.
        d.colour->touchSeq = now;
    }
    if (d.depth != nullptr) {
        d.depth->touchSeq = now;
    }
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t zbp = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    if (colourWritten) {
        // If the palette on the GPU was taken from the texture just drawn to, and in an earlier
        // draw, its colours may be out of date and it is marked to be taken again.
        GSClut& clut = mem.clut();
        if (clut.GpuTexture() != nullptr && d.colour->deviceTexture == clut.GpuSource() &&
            clut.GpuLoadDraw() < now) {
            clut.MarkGpuReload(d.colour->touchSeq);
        }
        g_texture_cache->InvalidateWrittenArea(activeContext->frameTable, d.rect, false);
        // Colour was written over this address, so a depth target based there no longer matches
        // memory. A shuffle works on 16-bit halves, so its mask is converted before it is passed
        // on.
        g_texture_cache->InvalidateTargetAt(kDepthKind, fbp, fpsm,
                                            shuffleKind != 0 ? Fbmask16Pair() : fbmsk, false);
        GSTexture* copy = g_texture_cache->GetDepthCopy();
        if (copy != nullptr && !d.depthCopyInUse) {
            GSTextureCache::DepthCopyInfo info;
            g_texture_cache->GetDepthCopyInfo(info);
            const std::uint32_t first = GSLocalMemory::RectStartBlock(
                d.colour->Base(), d.colour->Width(), d.colour->Psm(), d.rect);
            const std::uint32_t end = GSLocalMemory::RectEndBlock(
                d.colour->Base(), d.colour->Width(), d.colour->Psm(), d.rect);
            // The depth copy goes when its base block lies in the half-open range the draw wrote.
            // With blocks 2240 up to 3360 written, a base of 2240 is dropped and one of 3360 is
            // kept.
            if (first <= info.base && info.base < end) {
                g_texture_cache->ReleaseDepthCopy();
            }
        }
    }
    if (depthWritten && !d.depthIdle) {
        // Depth writes change memory just as colour writes do, so sources read from the written
        // depth pages must be loaded again.
        g_texture_cache->InvalidateWrittenArea(activeContext->zTable, d.rect, false);
        // A depth buffer at the frame's own base gets no target of its own,
        // so the frame target is all that holds what the draw did: dropping
        // it would lose the draw and make every following draw there load
        // the whole target from memory again.
        const bool depthInFrameTarget =
            d.depth == nullptr && d.colour != nullptr && d.colour->Base() == zbp;
        if (!depthInFrameTarget) {
            g_texture_cache->InvalidateTargetAt(kColourKind, zbp,
                                                static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30,
                                                d.depthMask, false);
        }
    }
}

} // namespace OrvexGs
