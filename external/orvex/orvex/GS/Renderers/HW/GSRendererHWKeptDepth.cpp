// The kept depth copy: a draw whose frame and depth buffers sit at different
// page offsets in their targets draws against a depth texture that lines up
// with the frame pixel for pixel. The copy is filled from the depth target,
// kept while the same pairing comes back and written back when it ends.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {

constexpr std::uint32_t kZtstGequal = 2;
constexpr std::uint32_t kZtstGreater = 3;

bool rectEmpty(const GSVector4i& r) {
    return r.left >= r.right || r.top >= r.bottom;
}

// Rectangles that do not meet give an inverted result, which rectEmpty reports as empty.
GSVector4i intersect(const GSVector4i& a, const GSVector4i& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

GSVector4i unite(const GSVector4i& a, const GSVector4i& b) {
    // An empty a is left out, as its zero corners would otherwise stretch the union to the origin.
    if (rectEmpty(a)) {
        return b;
    }
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

GSVector4i shifted(const GSVector4i& r, const GSVector2i& by) {
    return {r.left + by.x, r.top + by.y, r.right + by.x, r.bottom + by.y};
}

GSVector4 scaled(const GSVector4i& r, float s) {
    return {static_cast<float>(r.left) * s, static_cast<float>(r.top) * s,
            static_cast<float>(r.right) * s, static_cast<float>(r.bottom) * s};
}

// Texture coordinates of native rectangle r in a target.
GSVector4 normalised(const GSVector4i& r, const GSTextureCache::Target* t) {
    const float w = static_cast<float>(std::max(t->nativeSize.x, 1));
    const float h = static_cast<float>(std::max(t->nativeSize.y, 1));
    return {static_cast<float>(r.left) / w, static_cast<float>(r.top) / h,
            static_cast<float>(r.right) / w, static_cast<float>(r.bottom) / h};
}

// Texture coordinates of native rectangle r in a target, its right and
// bottom one texel further at the target's scale.
GSVector4 normalisedPlusTexel(const GSVector4i& r, const GSTextureCache::Target* t) {
    const float w = static_cast<float>(std::max(t->nativeSize.x, 1));
    const float h = static_cast<float>(std::max(t->nativeSize.y, 1));
    // One texel at the target's scale is a fraction of a native pixel: at scale 2 it is 0.5.
    const float texel = 1.0f / std::max(t->upscale, 1.0f);
    return {static_cast<float>(r.left) / w, static_cast<float>(r.top) / h,
            (static_cast<float>(r.right) + texel) / w, (static_cast<float>(r.bottom) + texel) / h};
}

} // namespace

// Turns a distance in pages into pixels, with targetWidth in pages too. With 64x32 pages and a
// width of 10, page 11 is column 1 of row 1, so the result is (64, 32). A width of 0 counts as 1,
// which keeps the division valid.
GSVector2i GSRendererHW::PageOffsetPixels(std::uint32_t pages, std::uint32_t targetWidth,
                                          std::uint32_t psm) {
    const std::uint32_t perRow = std::max<std::uint32_t>(targetWidth, 1);
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    return {static_cast<int>((pages % perRow) * f.pageSize[0]),
            static_cast<int>((pages / perRow) * f.pageSize[1])};
}

// Stores the pairing in the pass, where the attachment, update rectangle and after-draw steps read
// it; it therefore has to run before them.
void GSRendererHW::DrawKeptDepthPairing(DrawPass& d) {
    const KeptDepthPairing p = PairKeptDepth(d.colour, d.depth, d.rect, d.requested, d.source);
    d.depthCopyInUse = p.inUse;
    d.depthCopyShift = p.shift;
}

// Decides whether the draw uses the kept copy and makes that copy current. A copy of the same
// pairing is reused, one of another pairing is released, and a new one is made and filled when the
// page offsets differ. Without a depth target or cache the result says not in use.
GSRendererHW::KeptDepthPairing GSRendererHW::PairKeptDepth(GSTextureCache::Target* colour,
                                                           GSTextureCache::Target* z,
                                                           const GSVector4i& rect,
                                                           const GSVector2i& requested,
                                                           const GSTextureCache::Source* source) {
    KeptDepthPairing d;
    GSTextureCache* cache = g_texture_cache;
    if (z == nullptr || cache == nullptr) {
        return d;
    }
    const std::uint32_t zbp = static_cast<std::uint32_t>(drawZBUF.ZBP) * 32;
    const std::uint32_t fbp = static_cast<std::uint32_t>(drawFRAME.FBP) * 32;
    const std::uint32_t zpsm = static_cast<std::uint32_t>(drawZBUF.PSM) | 0x30;
    const std::uint32_t fpsm = static_cast<std::uint32_t>(drawFRAME.PSM);
    // Offsets count pages from the target's base, at 32 blocks a page; a buffer that starts before
    // the base counts as offset 0.
    const std::uint32_t dz = zbp >= z->Base() ? (zbp - z->Base()) / 32 : 0;
    const std::uint32_t df =
        colour != nullptr && fbp >= colour->Base() ? (fbp - colour->Base()) / 32 : 0;
    GSTexture* copy = cache->GetDepthCopy();
    GSTextureCache::DepthCopyInfo info;
    cache->GetDepthCopyInfo(info);
    // Equal offsets need no copy. If one of this depth target still exists, the code goes on,
    // because its newer depth may have to be written back before the target is used directly.
    if (dz == df && (copy == nullptr || info.base != z->Base())) {
        return d;
    }
    d.inUse = true;
    const GSVector2i dzPix = PageOffsetPixels(dz, z->Width(), zpsm);
    const GSVector2i dfPix =
        colour != nullptr ? PageOffsetPixels(df, colour->Width(), fpsm) : GSVector2i{0, 0};
    // Adding the shift takes a depth target pixel to its copy pixel. With the depth one 64-pixel
    // page into its target and the frame at offset 0, the shift is -64, so depth pixel 64 is copy
    // pixel 0.
    d.shift = {dfPix.x - dzPix.x, dfPix.y - dzPix.y};
    const float s = z->upscale;

    if (copy != nullptr) {
        if (info.base == z->Base() && info.depthPageOffset == dz && info.framePageOffset == df) {
            const GSVector4i written = intersect(info.writtenRect, rect);
            const std::uint32_t ztst = static_cast<std::uint32_t>(drawTEST.ZTST);
            // The refresh is needed only if the draw touches the stale area and its test compares
            // with stored depth. Otherwise the record stays for a later draw.
            if (!rectEmpty(written) && (ztst == kZtstGequal || ztst == kZtstGreater)) {
                // What was drawn into the depth target itself meanwhile.
                const GSVector2i back{-d.shift.x, -d.shift.y};
                // The whole recorded area is refreshed, not just the overlap, so that the record
                // can be emptied afterwards.
                GSVector4 dst = scaled(info.writtenRect, s);
                dst.right = std::min(dst.right, static_cast<float>(copy->GetWidth()));
                dst.bottom = std::min(dst.bottom, static_cast<float>(copy->GetHeight()));
                g_gs_device->ConvertFormatStretch(
                    z->deviceTexture, normalisedPlusTexel(shifted(info.writtenRect, back), z), copy,
                    dst, false, 32, 32);
                info.writtenRect = {};
                cache->SetDepthCopyInfo(info);
            }
            return d;
        }
        if (depthCopyAhead && info.base == z->Base()) {
            // The write back uses keptDepthShift, the shift of the old copy; d.shift already
            // belongs to the new pairing. It must come before the release, as the copy holds depth
            // the target lacks.
            WriteKeptDepthBack(z, info, copy);
        }
        cache->ReleaseDepthCopy();
        depthCopyAhead = false;
        d.inUse = false;
        copy = nullptr;
    }
    // With the old copy gone, a draw with equal offsets goes on with the depth target itself.
    if (dz == df) {
        return d;
    }
    // Pending uploads go into the target first, because the fill below reads its texture.
    z->UploadDirtyAreas(false);
    d.inUse = true;
    // The copy must hold the requested size as well as both targets, within 2048 native pixels a
    // side. 640x448 at scale 2 makes a texture of 1280x896.
    int w = std::max(requested.x, z->nativeSize.x);
    int h = std::max(requested.y, z->nativeSize.y);
    if (colour != nullptr) {
        w = std::max(w, colour->nativeSize.x);
        h = std::max(h, colour->nativeSize.y);
    }
    w = std::min(w, 2048);
    h = std::min(h, 2048);
    copy = g_gs_device->CreateDepthStencil(static_cast<int>(static_cast<float>(w) * s),
                                           static_cast<int>(static_cast<float>(h) * s), true, true);
    if (copy == nullptr) {
        logDev("HW: Temporary depth buffer creation failed.");
        // Nothing has been stored in the cache yet, so the draw falls back to the depth target's
        // own texture.
        d.inUse = false;
        return d;
    }
    const std::uint32_t ztst = static_cast<std::uint32_t>(drawTEST.ZTST);
    const GSVector4 dst = scaled(rect, s);
    const bool overwritten = ztst <= 1; // NEVER or ALWAYS: the draw writes what it tests
    // A channel shuffle is drawn as one sprite over the whole target, so
    // the copy needs the depth under all of it, not only under this page;
    // not when the draw works on buffers other than its context's.
    const GSTextureCache::Target* st = source != nullptr ? source->originTarget : nullptr;
    const GSTexture* stTex = st != nullptr ? st->deviceTexture : nullptr;
    const bool wholeFill = channelShuffleActive && stTex != nullptr && !stTex->IsDepthStencil() &&
                           stTex->GetFormat() != GSTexture::Format::R32F &&
                           activeContext != nullptr && drawFRAME.FBP == activeContext->FRAME.FBP &&
                           drawZBUF.ZBP == activeContext->ZBUF.ZBP;
    if (wholeFill) {
        // All of the copy that lies over the depth target.
        const GSVector4i from = intersect(shifted(GSVector4i{0, 0, w, h}, {-d.shift.x, -d.shift.y}),
                                          GSVector4i{0, 0, z->nativeSize.x, z->nativeSize.y});
        const bool covered = dst.left <= 0.0f && dst.top <= 0.0f &&
                             dst.right >= static_cast<float>(copy->GetWidth()) &&
                             dst.bottom >= static_cast<float>(copy->GetHeight());
        // The fill is left out only when the draw does not compare depth and its rectangle covers
        // the whole copy.
        if (!rectEmpty(from) && !(overwritten && covered)) {
            g_gs_device->ConvertFormatStretch(z->deviceTexture, normalised(from, z), copy,
                                              scaled(shifted(from, d.shift), s), false, 32, 32);
        }
    } else if (!overwritten) {
        // One more pixel is taken at the right and bottom, both here and in the destination.
        const GSVector4i from =
            shifted(GSVector4i{rect.left, rect.top, rect.right + 1, rect.bottom + 1},
                    GSVector2i{-d.shift.x, -d.shift.y});
        const float fbw64 = static_cast<float>(drawFRAME.FBW) * 64.0f;
        GSVector4 src = normalised(from, z);
        // The source stops one frame width from its left edge, so a wide rectangle does not pull
        // in depth beyond the buffer's row of pages.
        src.right = std::min(src.right,
                             fbw64 / static_cast<float>(std::max(z->nativeSize.x, 1)) + src.left);
        GSVector4 to{dst.left, dst.top, (static_cast<float>(rect.right) + 1.0f) * s,
                     (static_cast<float>(rect.bottom) + 1.0f) * s};
        to.right = std::min(to.right, s + fbw64 * s + dst.left);
        // Clamped to the texture, since the extra pixel can pass the copy's edge.
        to.right = std::min(to.right, static_cast<float>(copy->GetWidth()));
        to.bottom = std::min(to.bottom, static_cast<float>(copy->GetHeight()));
        g_gs_device->ConvertFormatStretch(z->deviceTexture, src, copy, to, false, 32, 32);
    }
    cache->SetDepthCopy(copy);
    // The offsets recorded here are what the next call compares to recognise the same pairing.
    cache->ResetDepthCopyInfo(z->Base(), dz, df);
    // Kept apart from the pass because the write back can happen in a later draw with another
    // shift.
    keptDepthShift = d.shift;
    depthCopyAhead = false;
    return d;
}

// Copies the target's whole valid rectangle back from the copy, not only what was drawn. It relies
// on AfterKeptDepthDraw having grown that rectangle over each depth write; an empty one means
// there is nothing to copy.
void GSRendererHW::WriteKeptDepthBack(GSTextureCache::Target* z,
                                      const GSTextureCache::DepthCopyInfo& info, GSTexture* copy) {
    (void)info;
    const GSVector4i valid = z->validRect;
    if (rectEmpty(valid)) {
        return;
    }
    // Depth pixel p of the target is copy pixel p + df - dz, the shift of
    // the pairing the copy was made for.
    const GSVector4i inCopy = shifted(valid, keptDepthShift);
    const float s = z->upscale;
    const float cw = static_cast<float>(std::max(copy->GetWidth(), 1));
    const float ch = static_cast<float>(std::max(copy->GetHeight(), 1));
    // The source is a fraction of the copy's real size while the destination is in the target's
    // own texels, so the two textures may differ in size.
    const GSVector4 src{
        static_cast<float>(inCopy.left) * s / cw, static_cast<float>(inCopy.top) * s / ch,
        static_cast<float>(inCopy.right) * s / cw, static_cast<float>(inCopy.bottom) * s / ch};
    g_gs_device->ConvertFormatStretch(copy, src, z->deviceTexture, scaled(valid, s), false, 32, 32);
}

// Brings the copy and the size asked for into agreement: w and h are raised to at least the copy's
// native size, and the copy is replaced if it is still smaller. A copy 1280 wide at scale 2 counts
// as 640, so w = 512 becomes 640 with no new texture, while w = 1024 calls for one of 2048.
void GSRendererHW::FitKeptDepthCopy(bool inUse, const GSTextureCache::Target* z, int& w, int& h) {
    GSTextureCache* cache = g_texture_cache;
    GSTexture* copy = cache != nullptr ? cache->GetDepthCopy() : nullptr;
    if (!inUse || z == nullptr || copy == nullptr) {
        return;
    }
    const float s = std::max(z->upscale, 1.0f);
    const int cw = static_cast<int>(static_cast<float>(copy->GetWidth()) / s);
    const int ch = static_cast<int>(static_cast<float>(copy->GetHeight()) / s);
    w = std::min(std::max(w, cw), 2048);
    h = std::min(std::max(h, ch), 2048);
    if (cw == w && ch == h) {
        return;
    }
    GSTexture* bigger =
        g_gs_device->CreateDepthStencil(static_cast<int>(static_cast<float>(w) * s),
                                        static_cast<int>(static_cast<float>(h) * s), true, true);
    if (bigger == nullptr) {
        logDev("HW: Temporary depth buffer creation failed.");
        // The smaller copy stays in use, though w and h have already been raised.
        return;
    }
    // The old copy lands at the same texels of the new one.
    const GSVector4 whole{0.0f, 0.0f, static_cast<float>(copy->GetWidth()),
                          static_cast<float>(copy->GetHeight())};
    // The destination is the old size, not the new one, so depth is carried over without scaling.
    g_gs_device->ConvertFormatStretch(copy, GSVector4{0.0f, 0.0f, 1.0f, 1.0f}, bigger, whole, false,
                                      32, 32);
    // Released only after the stretch above has read from it.
    cache->ReleaseDepthCopy();
    cache->SetDepthCopy(bigger);
}

void GSRendererHW::DrawFitKeptDepthCopy(const DrawPass& d, int& w, int& h) {
    FitKeptDepthCopy(d.depthCopyInUse, d.depth, w, h);
}

GSVector4i GSRendererHW::DrawUpdateRect(const DrawPass& d, const GSTextureCache::Target* t) const {
    // The draw's rectangle is in frame pixels; in the depth target behind
    // the copy it lies shifted by the offsets' difference.
    const GSVector4i update = DrawShuffleFit(d).update;
    // Other targets, the frame's among them, take the rectangle unshifted.
    if (t == d.depth && d.depthCopyInUse) {
        return shifted(update, {-d.depthCopyShift.x, -d.depthCopyShift.y});
    }
    return update;
}

// Gives the texture to bind as depth: the kept copy when the pass uses one and it exists, else the
// target's own texture, or null without a depth target.
GSTexture* GSRendererHW::DrawDepthAttachment(const DrawPass& d) const {
    if (d.depthCopyInUse && g_texture_cache != nullptr &&
        g_texture_cache->GetDepthCopy() != nullptr) {
        return g_texture_cache->GetDepthCopy();
    }
    return d.depth != nullptr ? d.depth->deviceTexture : nullptr;
}

void GSRendererHW::DrawKeptDepthAfter(DrawPass& d) {
    KeptDepthPairing p;
    p.inUse = d.depthCopyInUse;
    p.shift = d.depthCopyShift;
    AfterKeptDepthDraw(p, d.depth, d.rect, d.depthMask);
}

// Runs after the draw to keep the copy and the depth target in step. It either marks the copy as
// ahead and leaves the write back for later, or brings the target up to date now.
void GSRendererHW::AfterKeptDepthDraw(const KeptDepthPairing& d, GSTextureCache::Target* z,
                                      const GSVector4i& rect, std::uint32_t depthMask) {
    GSTextureCache* cache = g_texture_cache;
    if (cache == nullptr || z == nullptr) {
        return;
    }
    GSTexture* copy = cache->GetDepthCopy();
    if (copy == nullptr) {
        return;
    }
    const GIFRegTEST t = drawTEST;
    const bool testWrites =
        !(t.ATE && t.ATST == 0 && t.AFAIL != 2) && t.ZTST != 0 && !drawZBUF.ZMSK && t.ZTE;
    const bool depthWritten = depthMask != 0xFFFFFFFFu && testWrites;
    GSTextureCache::DepthCopyInfo info;
    cache->GetDepthCopyInfo(info);
    if (!d.inUse) {
        // The draw went into the depth target itself, so the copy is now stale there.
        // PairKeptDepth reads this record when the pairing comes back.
        if (depthWritten && info.base == z->Base()) {
            info.writtenRect = unite(info.writtenRect, rect);
            cache->SetDepthCopyInfo(info);
        }
        return;
    }
    const GSVector2i back{-d.shift.x, -d.shift.y};
    if (depthWritten) {
        // The rectangle is in frame pixels and is moved back to target pixels. Without this growth
        // a later write back would miss the newly drawn depth.
        z->GrowValidRect(shifted(rect, back), true);
    }
    // Only a flush for a context change can bring other buffers; then the context the next
    // primitive selects is checked for the same depth and frame bases.
    const bool sameContexts = LastFlushReason() != GSFlushContextChange ||
                              (curEnv.CTXT[curEnv.PRIM.CTXT & 1].ZBUF.ZBP == drawZBUF.ZBP &&
                               curEnv.CTXT[curEnv.PRIM.CTXT & 1].FRAME.FBP == drawFRAME.FBP);
    // While the next draw is expected to use the same pairing, writing back is put off. A channel
    // shuffle must also be going on to the next page.
    if (sameContexts && (!channelShuffleActive || NextDrawIsNextPage())) {
        depthCopyAhead = depthCopyAhead || depthWritten;
        return;
    }
    // If the copy was not ahead before this draw, only this draw's rectangle can differ, so that
    // alone is written.
    if (!depthCopyAhead) {
        if (depthWritten) {
            const float s = z->upscale;
            const float cw = static_cast<float>(std::max(copy->GetWidth(), 1));
            const float ch = static_cast<float>(std::max(copy->GetHeight(), 1));
            const GSVector4 src{static_cast<float>(rect.left) * s / cw,
                                static_cast<float>(rect.top) * s / ch,
                                (static_cast<float>(rect.right) * s + 1.0f) / cw,
                                (static_cast<float>(rect.bottom) * s + 1.0f) / ch};
            const GSVector4i to = shifted(rect, back);
            GSVector4 dst = scaled(to, s);
            dst.right += 1.0f;
            dst.bottom += 1.0f;
            g_gs_device->ConvertFormatStretch(copy, src, z->deviceTexture, dst, false, 32, 32);
        }
    } else {
        // Earlier draws wrote to the copy as well, so this rectangle alone would not be enough.
        WriteKeptDepthBack(z, info, copy);
    }
    // Both now hold the same depth. The copy is not released, so a returning pairing can reuse it.
    depthCopyAhead = false;
}

} // namespace OrvexGs
