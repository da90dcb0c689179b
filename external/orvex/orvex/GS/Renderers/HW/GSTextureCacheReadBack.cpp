// Reading targets back into GS local memory: before local memory is read
// where a target holds newer pixels, and when every target is written back.
// The download textures the reads go through are made and grown here.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSTextureCache.h"
#include "platform/log.h"

#include "GSTextureCacheInternal.h"

namespace OrvexGs {

using namespace tc_detail;

namespace {

// Download sizes already warned about; the cache runs on the GS thread.
std::unordered_set<std::uint64_t>& warnedDownloadSizes() {
    static std::unordered_set<std::uint64_t> sizes;
    return sizes;
}

} // namespace

bool GSTextureCache::EnsureDownloadTexture(std::uint32_t w, std::uint32_t h,
                                           GSTexture::Format format, GSDownloadTexture*& slot) {
    if (slot != nullptr && slot->GetWidth() >= w && slot->GetHeight() >= h) {
        return true;
    }
    std::uint32_t nw = w;
    std::uint32_t nh = h;
    if (slot != nullptr) {
        nw = std::max(slot->GetWidth(), w);
        nh = std::max(slot->GetHeight(), h);
        delete slot;
        slot = nullptr;
    }
    slot = g_gs_device->CreateDownloadTexture(nw, nh, format);
    if (slot == nullptr) {
        if (warnedDownloadSizes().insert((std::uint64_t{nw} << 32) | nh).second) {
            logWarning("Failed to create %ux%u download texture", nw, nh);
        }
        return false;
    }
    return true;
}

void GSTextureCache::ReadBackTargetRect(Target* t, const GSVector4i& x) {
    if (!t->dirtyAreas.areas.empty()) {
        const GSVector4i d = t->dirtyAreas.TotalRect(t->regTex0, t->nativeSize);
        if (!rectEmpty(intersect(d, x))) {
            return;
        }
    }
    if (x.left == x.right || x.top == x.bottom || rectEmpty(x)) {
        return;
    }
    const std::uint32_t psm = t->Psm();
    const bool depth = t->kind == 1;
    GSDownloadTexture** slot = nullptr;
    GSTexture::Format format = GSTexture::Format::Rgba8;
    ShaderConvert shader = ShaderConvert::COPY;
    bool half = false;
    switch (psm) {
    case PSMCT32:
    case PSMCT24:
    case PSMZ32:
    case PSMZ24:
        if (depth) {
            slot = &depthDownload;
            format = GSTexture::Format::R32UI;
            shader = ShaderConvert::DEPTH32_TO_32_BITS;
        } else {
            slot = &colourDownload;
            shader = t->alphaRescaled ? ShaderConvert::RTA_DECORRECTION : ShaderConvert::COPY;
        }
        break;
    case PSMCT16:
    case PSMCT16S:
    case PSMZ16:
    case PSMZ16S:
        slot = &halfDownload;
        format = GSTexture::Format::R16UI;
        shader = depth ? ShaderConvert::DEPTH32_TO_16_BITS : ShaderConvert::RGB5A1_TO_16_BITS;
        half = true;
        break;
    default:
        return;
    }
    const std::uint32_t m = (t->colourKnown ? 0x00FFFFFFu : 0u) |
                            (t->lowAlphaKnown ? 0x0F000000u : 0u) |
                            (t->highAlphaKnown ? 0xF0000000u : 0u);
    if (m == 0) {
        return;
    }
    if (half && !depth) {
        // The 16-bit conversion takes the alpha bit from the stored alpha's
        // top bit, which a rescaled alpha (twice the GS's) sets from 0x40 on.
        t->ApplyRTADecorrection();
    }
    const int w = x.width();
    const int h = x.height();
    if (!EnsureDownloadTexture(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), format,
                               *slot)) {
        return;
    }
    GSDownloadTexture* dl = *slot;
    const GSVector4i whole{0, 0, w, h};
    if (!depth && t->upscale == 1.0f && shader == ShaderConvert::COPY) {
        dl->ReadFromTexture(whole, t->deviceTexture, x, 0, true);
    } else {
        GSTexture* tmp = g_gs_device->CreateRenderTarget(w, h, format, false, true);
        if (tmp == nullptr) {
            logError("Failed to allocate temporary %dx%d target for read.", w, h);
            return;
        }
        const GSVector2i size = t->deviceTexture->GetSize();
        // A depth pixel comes from the host pixel at its integer position,
        // the first of its upscale x upscale block, where the draw took its
        // depth: the stretch samples each pixel's centre, which lies at the
        // block's middle, so the rectangle moves back by the difference.
        // A colour pixel is read from the host pixel at its middle. At an
        // even upscale its centre is the edge between its two middle host
        // pixels, where the nearest texel is whichever side the sampler's
        // rounding falls on, pixel by pixel: the read starts half a host
        // pixel on, in the later one's middle.
        const bool even = t->upscale == std::floor(t->upscale) && std::lround(t->upscale) % 2 == 0;
        const float shift = depth ? -(t->upscale - 1.0f) * 0.5f : (even ? 0.5f : 0.0f);
        const GSVector4 src{
            (static_cast<float>(x.left) * t->upscale + shift) / static_cast<float>(size.x),
            (static_cast<float>(x.top) * t->upscale + shift) / static_cast<float>(size.y),
            (static_cast<float>(x.right) * t->upscale + shift) / static_cast<float>(size.x),
            (static_cast<float>(x.bottom) * t->upscale + shift) / static_cast<float>(size.y)};
        g_gs_device->StretchRect(
            t->deviceTexture, src, tmp,
            GSVector4{0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)},
            GSMakeConvertConfig(shader, 0xF, false, false), false);
        dl->ReadFromTexture(whole, tmp, whole, 0, true);
        g_gs_device->ReturnToPool(tmp);
    }
    if (dl->NeedsFlush()) {
        dl->FinishCopy();
    }
    if (!dl->Map(whole)) {
        return;
    }
    std::uint8_t* memory = g_texture_cache_memory->data();
    const GSPsmInfo& f = GSPsmTable[psm];
    const std::uint32_t bp = t->Base();
    const std::uint32_t bw = t->Width();
    const std::uint8_t* rows = dl->GetMapPointer();
    const std::uint32_t pitch = dl->GetMapPitch();
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = rows + static_cast<std::size_t>(y) * pitch;
        for (int i = 0; i < w; ++i) {
            const std::uint32_t addr = f.PixelAddress(x.left + i, x.top + y, bp, bw);
            if (half) {
                const std::uint32_t a = (addr % (GSLocalMemory::kMemorySize / 2)) * 2;
                std::memcpy(memory + a, row + static_cast<std::size_t>(i) * 2, 2);
            } else {
                const std::uint32_t a = (addr % (GSLocalMemory::kMemorySize / 4)) * 4;
                std::uint32_t pixel;
                std::uint32_t old;
                std::memcpy(&pixel, row + static_cast<std::size_t>(i) * 4, 4);
                std::memcpy(&old, memory + a, 4);
                const std::uint32_t word = (m & pixel) | (~m & old);
                std::memcpy(memory + a, &word, 4);
            }
        }
    }
    dl->Unmap();
}

void GSTextureCache::DownloadAllTargets() {
    // Least recently used first: where targets overlap, the one drawn
    // last writes its pixels last.
    for (FastList<Target*>& list : targetLists) {
        for (std::uint16_t i = list.Back(); i != 0; i = list.Prev(i)) {
            Target* t = list.Value(i);
            // With dirty areas over the drawn area the read-back would write
            // nothing: memory's newer parts go into the target first.
            if (!t->dirtyAreas.areas.empty() && !t->drawnRect.empty()) {
                t->UploadDirtyAreas(false);
            }
            ReadBackTargetRect(t, t->drawnRect);
        }
    }
}

bool GSTextureCache::DownloadTargetRect(Surface* surface, const GSVector4i& x) {
    if (rectEmpty(x)) {
        return false;
    }
    const int w = x.width();
    const int h = x.height();
    if (!EnsureDownloadTexture(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                               GSTexture::Format::Rgba8, colourDownload)) {
        return false;
    }
    GSDownloadTexture* dl = colourDownload;
    const GSVector4i whole{0, 0, w, h};
    dl->ReadFromTexture(whole, surface->deviceTexture, x, 0, true);
    if (dl->NeedsFlush()) {
        dl->FinishCopy();
    }
    if (!dl->Map(whole)) {
        return false;
    }
    const std::uint32_t psm = surface->Psm();
    const GSPsmInfo& f = GSPsmTable[psm];
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row =
            dl->GetMapPointer() + static_cast<std::size_t>(y) * dl->GetMapPitch();
        for (int i = 0; i < w; ++i) {
            std::uint32_t pixel;
            std::memcpy(&pixel, row + static_cast<std::size_t>(i) * 4, 4);
            f.WritePixel(*g_texture_cache_memory, x.left + i, x.top + y, pixel, surface->Base(),
                         surface->Width());
        }
    }
    dl->Unmap();
    return true;
}

} // namespace OrvexGs

namespace OrvexGs {

namespace {

bool rectsMeet(const GSVector4i& a, const GSVector4i& b) {
    return !rectEmpty(intersect(a, b));
}

// The drawn rectangle loses what a read-back of x covered at its full width
// or height.
void shrinkDrawnRect(GSTextureCache::Target* t, const GSVector4i& x) {
    GSVector4i& d = t->drawnRect;
    if (rectContains(x, d)) {
        d = {};
    } else if (d.left == x.left && d.right == x.right) {
        if (d.top >= x.top) {
            d.top = x.bottom;
        } else if (d.bottom <= x.bottom) {
            d.bottom = x.top;
        }
    } else if (d.top == x.top && d.bottom == x.bottom) {
        if (d.left >= x.left) {
            d.left = x.right;
        } else if (d.right <= x.right) {
            d.right = x.left;
        }
    }
}

// The pages of t that a read of r in (bp, bw, psm) touches, each where t's
// layout keeps it: the rectangle around them all, and whether every one of
// them lies inside `within`.
struct PagesInTarget {
    GSVector4i bounds{};
    bool inside = true;
};

PagesInTarget readPagesInTarget(const GSTextureCache::Target* t, std::uint32_t bp, std::uint32_t bw,
                                std::uint32_t psm, const GSVector4i& r, const GSVector4i& within) {
    const GSPsmInfo& T = GSPsmTable[t->Psm()];
    const int pw = static_cast<int>(T.pageSize[0]);
    const int ph = static_cast<int>(T.pageSize[1]);
    const int perRow = std::max(64 * static_cast<int>(std::max(t->Width(), 1u)) / pw, 1);
    const int base = static_cast<int>(t->Base());
    const int blocks = static_cast<int>(t->UnwrappedLastBlock()) - base + 1;
    PagesInTarget out;
    GSTextureCache::SourcePageMap::WalkPages(
        GSPsmTable[psm].Bind(bp, bw, psm).PageRange(r), [&](std::uint32_t page) {
            // The page's blocks counted from t's base; t may run past the
            // end of memory into its start. Below an unaligned base a page
            // holds the start of t's first page.
            int first = static_cast<int>(page) * 32 - base;
            if (first + 31 < 0) {
                first += 0x4000;
            }
            const int last = std::min(first + 31, blocks - 1);
            for (int k = std::max(first, 0) / 32; k * 32 <= last; ++k) {
                const GSVector4i rc{(k % perRow) * pw, (k / perRow) * ph, (k % perRow + 1) * pw,
                                    (k / perRow + 1) * ph};
                out.bounds = rectEmpty(out.bounds) ? rc : united(out.bounds, rc);
                out.inside = out.inside && rectContains(within, rc);
            }
        });
    return out;
}

} // namespace

void GSTextureCache::WriteBackForRead(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                      const GSVector4i& r, bool forMove) {
    psm &= 63;
    if (rectEmpty(r)) {
        return;
    }
    const GSPsmInfo& f = GSPsmTable[psm];
    const std::uint32_t s = f.BlockIndex(r.left, r.top, bp, bw);
    const std::uint32_t e = f.BlockIndex(r.right - 1, r.bottom - 1, bp, bw);
    const std::uint32_t bits = f.bitsPerPixel;
    const std::uint32_t channels = GSPsmChannelMask(psm);
    auto sameDepthFlag = [&](const Target* t) {
        return (GSPsmTable[t->Psm()].isDepth != 0) == (f.isDepth != 0);
    };
    auto mapsInto = [&](const Target* t) {
        return !forMove && t->readbacksSinceUse < 2 &&
               TextureRectMapsToTarget(bp, bw, psm, r, t->Base(), t->Psm(), t->Width());
    };
    // The part of t the read covers. The translation lays a rectangle of
    // another width onto t's page rows only where it stays one rectangle
    // there: it refuses whole rows of a wider buffer ("Uneven pages"), keeps
    // a run of pages that passes t's row end to that row, and puts the pages
    // of a one-page-wide buffer below its first at the base's column. Every
    // page of t the read touches still has to reach memory, so when the
    // translation misses one, the whole pages go back instead, in t's own
    // layout, which keeps every byte where t holds it.
    auto translated = [&](const Target* t) {
        const GSVector4i x = TranslateRectIntoTarget(t, bp, psm, bw, r, false);
        const GSPsmInfo& T = GSPsmTable[t->Psm()];
        const int pw = static_cast<int>(T.pageSize[0]);
        const int ph = static_cast<int>(T.pageSize[1]);
        const GSVector4i pagesOfX{x.left / pw * pw, x.top / ph * ph, (x.right + pw - 1) / pw * pw,
                                  (x.bottom + ph - 1) / ph * ph};
        const PagesInTarget pages = readPagesInTarget(t, bp, bw, psm, r, pagesOfX);
        return !rectEmpty(x) && pages.inside ? x : pages.bounds;
    };
    if (bits > 15 && !GSConfig.UserHacks_DisableDepthSupport) {
        bool found = false;
        FastList<Target*>& list = targetLists[1];
        for (std::uint16_t i = list.Back(); i != 0;) {
            Target* t = list.Value(i);
            i = list.Prev(i);
            if (t->formatFlag && (t->Psm() == PSMZ16 || t->Psm() == PSMZ16S)) {
                t->regTex0.PSM = PSMZ32;
            }
            const std::uint32_t tBase = t->Base();
            const std::uint32_t tLast = t->lastBlock;
            if (!(GSPsmTable[t->Psm()].bitsPerPixel == bits &&
                  (GSPsmChannelMask(t->Psm()) & channels) != 0 &&
                  ((s & ~31u) == tBase ||
                   (tBase <= bp && ((e + 31) & ~31u) <= ((tLast + 31) & ~31u))))) {
                continue;
            }
            ++t->readbacksSinceUse;
            // Through another depth flag the page conversion is not taken:
            // the whole drawn area is read.
            GSVector4i x = mapsInto(t) && sameDepthFlag(t) ? translated(t) : t->drawnRect;
            x = t->readbacksSinceUse < 2 ? intersect(x, t->drawnRect) : t->drawnRect;
            const GSVector4i D = t->dirtyAreas.TotalRect(t->regTex0, t->nativeSize);
            found = false;
            if (s >= tBase && e <= tLast && sameDepthFlag(t)) {
                if (dirtyAreasCover(t, x)) {
                    return;
                }
                found = true;
            }
            if (rectEmpty(t->drawnRect)) {
                if (found && rectContains(t->validRect, x)) {
                    return;
                }
            } else if (!rectEmpty(x)) {
                if (rectsMeet(D, x)) {
                    t->UploadDirtyAreas(false);
                }
                ReadBackTargetRect(t, x);
                if (rectContains(x, t->drawnRect)) {
                    t->drawnRect = {};
                }
            }
        }
        if (found) {
            return;
        }
    }
    FastList<Target*>& list = targetLists[0];
    // The walk goes from the oldest target to the newest, so a target at
    // the read's base that covers it ends the read only when no newer one
    // drawn over the same memory is still to come: that one holds the
    // newest pixels of its part.
    auto newerDrawnInRead = [&](std::uint16_t from) {
        for (std::uint16_t k = from; k != 0; k = list.Prev(k)) {
            const Target* n = list.Value(k);
            if (!rectEmpty(n->drawnRect) && GSPsmSharesChannels(psm, n->Psm()) &&
                WriteTouchesRange(n->Base(), n->UnwrappedLastBlock(), bp, bw, psm, r)) {
                return true;
            }
        }
        return false;
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (std::uint16_t i = list.Back(); i != 0;) {
            Target* t = list.Value(i);
            i = list.Prev(i);
            const std::uint32_t tBase = t->Base();
            const std::uint32_t tLast = t->lastBlock;
            const std::uint32_t tPsm = t->Psm();
            bool take;
            if (pass == 0) {
                take = ((s & ~31u) == (tBase & ~31u) && ((e + 30) & ~31u) <= tLast) ||
                       (GSPsmTable[tPsm].bitsPerPixel == bits &&
                        (GSPsmChannelMask(tPsm) & channels) != 0 && t->Width() == bw &&
                        ((s & ~31u) == tBase ||
                         (tBase <= bp && ((e + 31) & ~31u) <= ((tLast + 31) & ~31u))));
            } else {
                take = WriteTouchesRange(tBase, t->UnwrappedLastBlock(), bp, bw, psm, r) &&
                       GSPsmSharesChannels(psm, tPsm);
            }
            if (!take) {
                continue;
            }
            ++t->readbacksSinceUse;
            GSVector4i x = t->drawnRect;
            if (mapsInto(t) && sameDepthFlag(t)) {
                x = tBase == bp && GSPsmBitsCompatible(psm, tPsm) && bw == t->Width()
                        ? r
                        : translated(t);
            }
            const bool atBase = tBase == bp && !newerDrawnInRead(i);
            if (rectEmpty(t->drawnRect)) {
                if (rectContains(t->validRect, x) && atBase) {
                    return;
                }
                continue;
            }
            const GSVector4i D = t->dirtyAreas.TotalRect(t->regTex0, t->nativeSize);
            if (dirtyAreasCover(t, x)) {
                if (atBase) {
                    return;
                }
                continue;
            }
            x = intersect(x, t->drawnRect);
            if (rectEmpty(x)) {
                continue;
            }
            // Memory is newer under the dirty areas: they go into the target
            // first, or the read-back would write nothing while the drawn
            // area shrinks and the drawn pixels would never reach memory.
            if (rectsMeet(D, x)) {
                t->UploadDirtyAreas(false);
            }
            ReadBackTargetRect(t, x);
            shrinkDrawnRect(t, x);
            if (atBase && e <= tLast) {
                return;
            }
        }
    }
}

} // namespace OrvexGs
