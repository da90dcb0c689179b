// The hardware draw's channel shuffles: a sequence of draws that reads one
// byte of 32-bit pixels is recognised, absorbed while it goes on and drawn
// as one full-screen sprite with the channel it fetches.

#include <algorithm>
#include <cstdint>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

#include "GSRendererHWDrawInternal.h"

namespace OrvexGs {

using namespace hw_draw_detail;

// Returns true when the draw belongs to the running shuffle and needs no drawing of its own.
// Otherwise it ends the shuffle and the draw goes through the normal checks.
bool GSRendererHW::DrawContinuesChannelShuffle() {
    if (!channelShuffleActive) {
        return false;
    }
    ChannelShuffleState& cs = channelShuffle;
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    // Sizes here are in blocks of 32 per page, so a frame 10 pages wide has rows of 320 blocks; a
    // width of 0 counts as one page.
    const std::uint32_t tbp = static_cast<std::uint32_t>(drawTEX0.TBP0);
    const std::uint32_t n =
        std::max<std::uint32_t>(static_cast<std::uint32_t>(drawFRAME.FBW), 1) * 32;
    // The depth-source shuffles walk their buffer in their own steps.
    const bool depthPath = setup.ps.Get(PixelField::URBAN_CHAOS_HLE) != 0 ||
                           setup.ps.Get(PixelField::TALES_OF_ABYSS_HLE) != 0;
    // The next row of pages at most: a draw just past the end of the
    // shuffle's target still finds the shuffle's blocks (its frame is looked
    // up at the start block and drawn further into that target).
    const bool nextPages = cs.startFbp <= fbp && fbp <= cs.startFbp + n;
    // A depth-source shuffle may jump anywhere up to endBlock, and its texture base has no upper
    // limit; the others must stay within one row of pages of the previous draw.
    const bool inRange = depthPath
                             ? cs.startFbp <= fbp && fbp < cs.endBlock && cs.tbp <= tbp
                             : nextPages && fbp < cs.endBlock && cs.tbp <= tbp && tbp <= cs.tbp + n;
    // The mask is compared with the game's own register, as it was when saved, because the copy in
    // drawFRAME can be rewritten during a draw.
    if (inRange && IsChannelShuffleDraw() &&
        static_cast<std::uint32_t>(activeContext->FRAME.FBMSK) == cs.fbmsk) {
        if (!NextDrawIsNextPage() && NextDrawSameState()) {
            cs.flags |= 1;
        }
        if (!depthPath) {
            // Moving the start along makes the row limit apply from one draw to the next.
            // Depth-source shuffles keep their first start, so the whole buffer stays in reach.
            cs.startFbp = fbp;
            cs.tbp = tbp;
        }
        ++channelShuffleDraws;
        return true;
    }
    channelShuffleActive = false;
    if (!nextPages) {
        // 0xFFFF lies above any frame base, at most 511 * 32 = 16352, so no later draw can match
        // these bounds.
        cs.startFbp = cs.tbp = cs.endBlock = 0xFFFF;
    }
    channelShuffleDraws = 0;
    return false;
}

bool GSRendererHW::DrawStartsShuffleOrCollectsClear(DrawPass& d) {
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    // This early test catches a draw that samples its own frame. A shuffle from another target is
    // recognised in DrawChannelShuffleBookkeeping, once the source is known.
    if (!channelShuffleActive && fbp == static_cast<std::uint32_t>(drawTEX0.TBP0) &&
        IsChannelShuffleDraw()) {
        channelShuffleActive = true;
        channelShuffle.fbmsk = static_cast<std::uint32_t>(activeContext->FRAME.FBMSK);
        return true;
    }
    if (collectedClear.pages == 0) {
        return true;
    }
    const GSVertexBounds& vt = vertexTrace;
    // A piece must be a recognised clear in one colour with no overlap, and bit 18 of equal must
    // be set unless depth is masked.
    const bool piece = !GSConfig.UserHacks_DisableSafeFeatures && d.clearKind != 0 &&
                       (vt.equal & 0xFFFFu) == 0xFFFFu &&
                       ((vt.equal & (1u << 18)) != 0 || drawZBUF.ZMSK) && overlapKind == 3;
    if (piece) {
        if (IsSolidFill()) {
            const std::uint32_t psm = static_cast<std::uint32_t>(drawFRAME.PSM);
            g_texture_cache->InvalidateTargetAt(kColourKind, fbp, psm, 0, false);
            g_texture_cache->InvalidateTargetAt(kDepthKind, fbp, psm, 0, false);
        }
        std::uint32_t pages = 0;
        const bool more = ClearContinuesInNextDraw(d.rect, &pages);
        // The pages are added before the decision, so the last piece is counted in the clear it
        // completes.
        collectedClear.pages += pages;
        if (more) {
            DrawEnded(DrawEnd::ClearCollected, false);
            return false;
        }
        // The last piece stands for the whole clear.
        ExecuteCollectedClear();
        // The rectangles set earlier cover the last piece alone; after the collected clear they
        // must all describe the merged area, the one kept for configuration included.
        d.rect = d.unclippedRect = GSVector4i{drawRect[0], drawRect[1], drawRect[2], drawRect[3]};
        lastDraw.rect = d.rect;
        hwDrawRect[0] = d.rect.left;
        hwDrawRect[1] = d.rect.top;
        hwDrawRect[2] = d.rect.right;
        hwDrawRect[3] = d.rect.bottom;
        // The merged clear writes colour across its area, so no old colour or alpha has to be
        // loaded.
        d.colourIdle = false;
        d.keepColour = d.keepAlpha = false;
        overlapKind = 3;
        return true;
    }
    // Another draw comes before the clear is complete: what was collected
    // goes into local memory, so this draw keeps its own primitives.
    const GIFRegFRAME saved = drawFRAME;
    // The collected frame takes the place of this draw's frame for the calls below and is put back
    // before returning.
    drawFRAME = GIFRegFRAME(collectedClear.frame);
    const std::uint32_t base = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t bw = static_cast<std::uint32_t>(drawFRAME.FBW);
    const std::uint32_t psm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const GSVector4i r = PageCountRect(bw, psm, collectedClear.pages);
    const GSAddressTable table = GSPsmTable[psm & 63].Bind(base, bw, psm & 63);
    ClearLocalMemoryRect(table, r, collectedClear.colour);
    // Memory is written first, then cached copies of that range are invalidated, so that this
    // draw's lookups do not find stale pixels.
    g_texture_cache->InvalidateWrittenArea(table, r, false);
    g_texture_cache->InvalidateTargetsInRange(base, lastBlockUnwrapped(base, bw, psm, r), psm, bw,
                                              static_cast<std::uint32_t>(drawFRAME.FBMSK), false);
    drawFRAME = saved;
    // Clearing the page count makes the next draw take the early return above.
    collectedClear = {};
    return true;
}

// This needs the source and the colour target, so it belongs after the lookups. It confirms or
// ends the shuffle and notes the block range in which the following draws may continue it.
void GSRendererHW::DrawChannelShuffleBookkeeping(DrawPass& d) {
    if (!textureUsed || d.source == nullptr) {
        return;
    }
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const GSTextureCache::Target* st = d.source->originTarget;
    if ((st != nullptr || fbp == static_cast<std::uint32_t>(drawTEX0.TBP0)) &&
        IsChannelShuffleDraw()) {
        if (!channelShuffleActive) {
            // The count restarts only for a new sequence; a shuffle already begun at the entry
            // checks keeps its own.
            channelShuffleDraws = 0;
        }
        channelShuffleActive = true;
        channelShuffle.fbmsk = static_cast<std::uint32_t>(activeContext->FRAME.FBMSK);
        if (d.colour != nullptr) {
            const GSTextureCache::Target* ft = d.colour;
            channelShuffle.tbp = d.source->Base();
            // With equal pixel sizes the source's length is laid onto the frame: a source from
            // 0x1000 to 0x1BFF and a frame at 0x2000 end at 0x2BFF. Otherwise the frame's own last
            // block is used.
            std::uint32_t end = st != nullptr && GSPsmTable[st->Psm()].bitsPerPixel ==
                                                     GSPsmTable[ft->Psm()].bitsPerPixel
                                    ? ft->Base() - st->Base() + st->lastBlock
                                    : ft->lastBlock;
            // GS memory has 0x4000 blocks, so an end below the base has wrapped round and is
            // lifted to keep the range in order.
            if (end < ft->Base()) {
                end += 0x4000;
            }
            channelShuffle.endBlock = std::max(end, ft->lastBlock);
        }
        return;
    }
    channelShuffleActive = false;
}

// Works out from the clamp register, the first vertex and the frame mask which byte of the source
// pixel is read, then turns the draw into one sprite that fetches it. Without a source backed by a
// target nothing changes.
void GSRendererHW::ConfigureChannelShuffle(const GSTextureCache::Source* src) {
    if (!channelShuffleActive || src == nullptr || src->originTarget == nullptr) {
        return;
    }
    const GSTextureCache::Target* st = src->originTarget;
    const GIFRegCLAMP c = drawCLAMP;
    const GSKickVertex& first = curQueue->vertices[curIndexList->indices[0]];
    const bool fst = activeEnv->PRIM.FST != 0;
    const std::uint32_t fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    // In region repeat, MINU is a mask and MAXU is OR-ed into the coordinate. Bit 17 is MAXU's bit
    // 3, which forces the column half 8 texels on; bit 7 is the same bit of the mask; bit 35 is
    // MAXV's bit 1, two rows down.
    const bool maxu3 = ((c.U64 >> 17) & 1) != 0;
    const bool minu3 = ((c.U64 >> 7) & 1) != 0;
    const bool maxv1 = c.WMT == 3 && ((c.U64 >> 35) & 1) != 0;
    // Vertex v has four fraction bits, so bit 5 stands for two texels: 0x28 is row 2.5 and has it
    // set.
    const bool v5 = ((first.v >> 5) & 1) != 0;
    const GSTexture* tex = st->deviceTexture;
    std::uint32_t channel = 0;
    // A source kept as depth has no colour bytes to pick from, so it goes through its own shader
    // paths, chosen by whether blue is fully masked.
    if (tex != nullptr && (tex->IsDepthStencil() || tex->GetFormat() == GSTexture::Format::R32F) &&
        !st->formatFlag) {
        if (((fbmsk >> 16) & 0xFF) == 0xFF) {
            setup.ps.Set(PixelField::TALES_OF_ABYSS_HLE, 1);
        } else {
            setup.ps.Set(PixelField::URBAN_CHAOS_HLE, 1);
        }
    } else if (c.WMS == 3 && maxu3) {
        // The column half selects between 1 or 2 and 3 or 4, and the row offset adds one, the same
        // numbering as in the last branch.
        channel = (maxv1 || (c.WMT != 3 && v5)) ? 4 : 3;
    } else if (c.WMS == 3 && !minu3 && (maxv1 || (fst && v5))) {
        const std::uint32_t b = (fbmsk >> 24) & 0xFF;
        int n = 0;
        for (int k = 1; k <= 7; ++k) {
            // This finds how many top bits of alpha are masked in one run: 0xE0 matches k = 3, as
            // 0xFF << 5 cut to a byte is 0xE0. Masks with gaps leave n at 0.
            if (b == ((0xFFu << (8 - k)) & 0xFF)) {
                n = k;
            }
        }
        if ((fbmsk & 0xFFFFFF) == 0xFFFFFF && n != 0) {
            // Alpha bits from green and blue: the kept bits of the mask come
            // from the shifted channel.
            channel = 6;
            // For 0xE0 the four values are 0xE0, 3, 0x1F and 5: the mask, its length, the
            // remaining bits and their count.
            setup.cb_ps.ChannelShuffle[0] = static_cast<std::int32_t>(b);
            setup.cb_ps.ChannelShuffle[1] = n;
            setup.cb_ps.ChannelShuffle[2] = static_cast<std::int32_t>(~b & 0xFF);
            setup.cb_ps.ChannelShuffle[3] = 8 - n;
            // The partial alpha mask now lives in the shuffle constants, so the frame mask opens
            // the whole alpha byte.
            drawFRAME.FBMSK = 0x00FFFFFFu;
        } else {
            channel = 2;
        }
    } else if (c.WMS == 3 && !minu3) {
        channel = 1;
    } else {
        const GSPsmInfo& ti = GSPsmTable[drawTEX0.PSM];
        const int tx = BoundedTexel(vertexTrace.minTex[0]);
        const int ty = BoundedTexel(vertexTrace.minTex[1]);
        // Without region repeat the position in the block decides. In 16 by 16 blocks, texel (24,
        // 18) falls at (8, 2), which gives channel 4.
        const int px = (tx % static_cast<int>(ti.blockSize[0])) & 8;
        const int py = (ty % static_cast<int>(ti.blockSize[1])) & 2;
        channel = px == 0 ? (py == 0 ? 1u : 2u) : (py == 0 ? 3u : 4u);
    }
    setup.ps.Set(PixelField::CHANNEL_FETCH, channel);
    // The shader reads the target's own texture, since the channel is taken from its full 32-bit
    // pixels.
    setup.source_texture = st->deviceTexture;
    channelShuffle.flags |= 1;
    channelShuffle.rect = st->validRect;

    // The texel is noted before the sprite below replaces the game's vertices.
    channelShuffle.texel =
        GSVector2i{BoundedTexel(vertexTrace.minTex[0]), BoundedTexel(vertexTrace.minTex[1])};

    // One sprite over the whole target reads each pixel's own channel.
    const GSVector4i whole{0, 0, 1024, 1024};
    ReplaceDrawBySprite(whole, whole, GSVector2i{1024, 1024}, whole);
    GSKickVertex* v = curQueue->vertices;
    v[0].u = v[0].v = 0;
    // 0x4000 is 1024 with four fraction bits, so the sprite's 1024 pixels step through 1024
    // texels, one for one.
    v[1].u = v[1].v = 0x4000;
    hwDrawRect[0] = hwDrawRect[1] = 0;
    hwDrawRect[2] = hwDrawRect[3] = 1024;
    // A single sprite cannot overlap itself, so the class found for the original primitives no
    // longer applies.
    overlapKind = 3;
    setup.cb_ps.ChannelShuffleOffset[0] = setup.cb_ps.ChannelShuffleOffset[1] = 0.0f;
}

} // namespace OrvexGs
