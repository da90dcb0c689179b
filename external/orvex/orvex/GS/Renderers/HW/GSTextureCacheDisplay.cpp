// The render targets the display circuits and the feedback write-back show:
// found among the colour targets (re-laid-out, grown or deleted when they no
// longer fit), extended from the newest local-memory write that covers the
// displayed area, or made new and filled from local memory.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSTextureCache.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {

// Caps the height GrowTargetForDisplay asks for, counted from the target's own first line. A
// target that is already taller keeps its height.
constexpr int kDisplayHeightLimit = 1280;

constexpr const char* kTargetListGrow = "FastList<class GSTextureCache::Target *>::Grow";

// A target of another width is refused only when its idleFrames is above zero and memory has been
// written over it since. A width of 0 or 1 is accepted with whatever bw is asked for.
bool displayCompatible(const GSTextureCache::Target* t, std::uint32_t bw) {
    const std::uint32_t tw = t->Width();
    return tw == bw || tw <= 1 || t->idleFrames <= 0 || t->dirtyAreas.areas.empty();
}

} // namespace

// Tries the cheapest match first: a target at the same base, then one whose memory contains the
// area, then one at the same base that runs past the end of memory. Without a match the display
// circuits need a recent transfer to memory before a target is made, while feedback gets a new one
// at once. Null means there is nothing to show.
GSTextureCache::Target*
GSTextureCache::TargetForDisplayCircuit(GIFRegTEX0 tex0, const GSVector2i& size, float upscale,
                                        bool feedback, std::vector<GSTransferRecord>* records) {
    const auto bp = static_cast<std::uint32_t>(tex0.TBP0);
    const auto bw = static_cast<std::uint32_t>(tex0.TBW);
    const auto psm = static_cast<std::uint32_t>(tex0.PSM);
    const int w = size.x;
    const int h = size.y;
    const bool grow = w > 0 || h > 0;
    FastList<Target*>& list = targetLists[0];

    Target* taken = nullptr;
    for (std::uint16_t i = list.Front(); i != 0 && taken == nullptr;) {
        Target* t = list.Value(i);
        // Read before the body runs, because RemoveTarget below takes the entry out of the list.
        const std::uint16_t next = list.Next(i);
        if (t->Base() != bp || t->lastBlock < bp) {
            i = next;
            continue;
        }
        if (displayCompatible(t, bw)) {
            taken = t;
        } else if (t->dirtyAreas.areas.size() == 1 && t->dirtyAreas.areas[0].bw == bw) {
            // The one write since the target was drawn laid the buffer out
            // at the displayed width: the target follows it.
            t->regTex0.TBW = bw;
            // The old extent was measured at the old width, so it is replaced by what the write
            // covered. TBW has to be set before this, since TotalRect works from regTex0.
            t->validRect = t->dirtyAreas.TotalRect(t->regTex0, t->nativeSize);
            t->RecomputeLastBlock();
            // What was drawn used the old row width. Leaving the rectangle set would make a later
            // write read those pixels back to the wrong places.
            t->drawnRect = {};
            taken = t;
        } else {
            logDevWarning("Wanted %x psm %x bw %x, got %x psm %x bw %x, deleting", bp, psm, bw,
                          t->Base(), t->Psm(), t->Width());
            RemoveSourcesOfTarget(t);
            RemoveTarget(t);
        }
        i = next;
    }
    if (taken != nullptr && grow) {
        GrowTargetForDisplay(taken, tex0, w, h);
    }

    if (taken == nullptr) {
        // Last block of the line just below the displayed area, which tells whether the area lies
        // in the part of a target that wrapped past the end of memory.
        const std::uint32_t rowLast =
            GSLocalMemory::RectLastBlock(bp, bw, psm, GSVector4i{0, h, w, h + 1});
        const std::uint64_t now = g_gs_draw_counter;
        for (std::uint16_t i = list.Front(); i != 0;) {
            Target* t = list.Value(i);
            const std::uint16_t next = list.Next(i);
            i = next;
            const std::uint32_t last = t->UnwrappedLastBlock();
            // With a target at 0x3F00 whose last block counts on to 0x4200, a display at 0x0040
            // with rowLast 0x0200 is looked up as 0x4040, which falls inside the target.
            const std::uint32_t base = rowLast < t->Base() && last > 0x4000 ? bp + 0x4000 : bp;
            if (t->Base() > base || base > last ||
                !t->ContainsRect(base, bw, psm, GSVector4i{0, 0, w, h})) {
                continue;
            }
            // Smaller distance from the current draw wins, so of several containing targets the
            // most recently touched is kept; on a tie the later one in the list replaces the
            // earlier.
            if (taken != nullptr && now - taken->touchSeq < now - t->touchSeq) {
                continue;
            }
            if (displayCompatible(t, bw)) {
                taken = t;
                if (grow) {
                    GrowTargetForDisplay(t, tex0, w, h);
                }
            } else {
                logDevWarning("2 Wanted %x psm %x bw %x, got %x psm %x bw %x, deleting", bp, psm,
                              bw, t->Base(), t->Psm(), t->Width());
                RemoveSourcesOfTarget(t);
                RemoveTarget(t);
            }
        }
    }

    if (taken == nullptr) {
        // The first loop takes any target of this base and width unless its lastBlock is below bp,
        // so what is found here is a target that wraps past the end of memory.
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            Target* t = list.Value(i);
            if (t->Base() == bp && t->Width() == bw) {
                // The entry is taken out and inserted again; the break that follows matters, as
                // index i can no longer be used to step on.
                if (i != list.Front()) {
                    list.Erase(i);
                    InsertOrDie(list, t, kTargetListGrow);
                }
                taken = t;
                break;
            }
        }
    }

    if (taken != nullptr) {
        TargetSizeRequest request;
        request.requestedWidth = w;
        request.requestedHeight = h;
        request.upscale = upscale;
        request.clear = true;
        DrawRequest req;
        req.tex0 = tex0;
        req.size = size;
        req.upscale = upscale;
        req.kind = 0;
        req.used = true;
        req.writeMask = 0;
        req.preload = false;
        req.keepColour = true;
        req.keepAlpha = true;
        // A null result does not end the lookup: it goes on as if no target had been found.
        if (Target* adapted = AdaptFoundTarget(request, taken, req, true)) {
            return adapted;
        }
    }

    bool fill = false;
    std::uint32_t fillPsm = 0;
    if (!feedback) {
        if (records == nullptr || records->empty()) {
            return nullptr;
        }
        std::vector<GSTransferRecord>& list = *records;
        const std::uint64_t newest = list.back().drawNumber;
        const std::uint32_t F = GSLocalMemory::RectEndBlock(bp, bw, psm, GSVector4i{0, 0, w, h});
        bool decided = false;
        for (std::size_t k = list.size(); k-- > 0;) {
            const GSTransferRecord& r = list[k];
            // Records are walked from the newest back. With the newest at draw 1200, one from draw
            // 700 is still looked at and one from draw 699 ends the search with nothing to show.
            if (newest - r.drawNumber > 500) {
                return nullptr;
            }
            if (r.flag != 0) {
                continue;
            }
            const auto dbp = static_cast<std::uint32_t>(r.bitbltbuf.DBP);
            const auto dbw = static_cast<std::uint32_t>(r.bitbltbuf.DBW);
            const auto dpsm = static_cast<std::uint32_t>(r.bitbltbuf.DPSM);
            const std::uint32_t e = GSLocalMemory::RectEndBlock(dbp, dbw, dpsm, r.rect);
            if (e < bp || dbp > F || !GSPsmInterchangeable(dpsm, psm)) {
                continue;
            }
            if (r.localMove == 3 && r.drawNumber == newest) {
                // The draw that just cleared this memory has not been shown.
                return nullptr;
            }
            // The newest transfer that overlaps the area decides, whether or not it fits. A
            // partial overlap still leads to a new target, but without the known flags set at the
            // end.
            decided = true;
            if (dbp == bp && e == F) {
                fill = true;
                fillPsm = dpsm;
                // The reference r dies with this erase, so fillPsm is copied before it and the
                // loop is left right after.
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(k));
                break;
            }
            // The transfer filled a larger buffer of the same pixel width that holds the displayed
            // area. Its target is extended and returned, so the caller gets one that starts at
            // dbp, which may lie before bp.
            if (GSLocalMemory::RectStartBlock(dbp, dbw, dpsm, r.rect) <= bp && e >= F &&
                r.rect.right - r.rect.left == w) {
                Target* t = FindTargetAtBase(dbp, static_cast<int>(std::max(dbw, 1u)), 0, dbp + 1);
                if (t != nullptr) {
                    t->GrowValidRect(r.rect, true);
                    // Comes before the upload so that the texture has room for the rows the dirty
                    // area will load.
                    t->ResizeTexture(w, r.rect.bottom, true, false, nullptr, false);
                    t->AddDirtyArea(r.rect, dpsm, dbw, GSPsmChannelMask(dpsm), false);
                    t->UploadDirtyAreas(false);
                    return t;
                }
            }
            break;
        }
        if (!decided) {
            return nullptr;
        }
    }

    if (w <= 0 || h <= 0) {
        return nullptr;
    }
    Target* t = MakeDrawTarget(tex0, size, size, upscale, 0, true, 0, true, false, true,
                               GSVector4i{}, nullptr);
    if (t == nullptr) {
        return nullptr;
    }
    if (fill) {
        // Bits 0 to 2 stand for colour and bit 3 for alpha: a mask of 7 sets colourKnown alone, 15
        // sets all three flags.
        const std::uint32_t c = GSPsmChannelMask(fillPsm);
        if ((c & 7) != 0) {
            t->colourKnown = true;
        }
        if ((c & 8) != 0) {
            t->lowAlphaKnown = true;
            t->highAlphaKnown = true;
        }
    }
    return t;
}

// Enlarges the texture so that w by h pixels counted from the displayed address fit, keeps the old
// picture at the top left and marks the added strips to be loaded from memory. It never shrinks a
// target.
void GSTextureCache::GrowTargetForDisplay(Target* t, GIFRegTEX0 tex0, int w, int h) {
    const auto bp = static_cast<std::int64_t>(tex0.TBP0);
    const auto bw = static_cast<int>(tex0.TBW);
    const GSPsmInfo& f = GSPsmTable[t->Psm() & 63];
    const std::int64_t d = bp - static_cast<std::int64_t>(t->Base());
    int rowOffset = 0;
    if (d > 0 && t->Width() != 0) {
        // A display that starts inside the target needs the lines above it too. With base 0x500
        // blocks further on, that is 40 pages, at width 10 four page rows, and with 32-line pages
        // 128 lines, so 448 lines need a height of 576.
        rowOffset = static_cast<int>((d / 32) / t->Width()) * static_cast<int>(f.pageSize[1]);
    }
    const int needH = std::min(h + rowOffset, kDisplayHeightLimit);
    // Pixels beyond the buffer's own width are not asked for: bw 10 and w 720 give 640.
    const int needW = std::min(bw * 64, w);
    const int oldW = t->nativeSize.x;
    const int oldH = t->nativeSize.y;
    if (oldH >= needH && oldW >= needW) {
        return;
    }
    const int newW = std::max(oldW, needW);
    const int newH = std::max(oldH, needH);
    GSTexture* old = t->deviceTexture;
    GSTexture* tex = g_gs_device->CreateSimilarSized(
        old, static_cast<int>(std::ceil(static_cast<float>(newW) * t->upscale)),
        static_cast<int>(std::ceil(static_cast<float>(newH) * t->upscale)), false, true);
    // Nothing of the target has been changed yet, so a failed allocation leaves it usable at its
    // old size.
    if (tex == nullptr) {
        return;
    }
    g_gs_device->ConvertFormatToRect(old, tex,
                                     GSVector4{0.0f, 0.0f, static_cast<float>(old->GetWidth()),
                                               static_cast<float>(old->GetHeight())},
                                     false, 32, 32);
    // Both sizes are taken before the old texture goes back to the pool, which keeps targetMemory
    // equal to what the targets hold.
    targetMemory += GSTextureCacheMemorySize(tex);
    targetMemory -= GSTextureCacheMemorySize(old);
    g_gs_device->ReturnToPool(old);
    t->deviceTexture = tex;
    t->nativeSize = {newW, newH};

    const std::uint32_t c = GSPsmChannelMask(t->Psm());
    const int W = static_cast<int>(t->Width()) * 64;
    const std::uint32_t tpsm = t->Psm();
    const std::uint32_t tbw = t->Width();
    // Both directions grew, so the new part is an L and is marked as two strips that do not
    // overlap. From 512 x 448 to a 640-pixel buffer and 512 lines they are {512, 0, 640, 512} and
    // {0, 448, 512, 512}.
    if (oldW < W && oldH < needH) {
        t->GrowValidRect(GSVector4i{oldW, oldH, oldW, needH}, true);
        t->AddDirtyArea(GSVector4i{oldW, 0, W, needH}, tpsm, tbw, c, false);
        t->AddDirtyArea(GSVector4i{0, oldH, oldW, needH}, tpsm, tbw, c, false);
    } else {
        const GSVector4i r =
            oldW < W ? GSVector4i{oldW, 0, W, needH} : GSVector4i{0, oldH, W, needH};
        // Only the width grew past the buffer: nothing new to load.
        if (!r.empty()) {
            t->GrowValidRect(r, true);
            t->AddDirtyArea(r, tpsm, tbw, c, false);
        }
    }
    LookupTargetSize(t->Base(), t->Width(), t->Psm(), newW, needH, true);
}

} // namespace OrvexGs
