// The sharp-shimmer copy: a screen effect copies strips of an upscaled
// target into another buffer with local-to-local moves and then draws from
// that buffer. Moves in local memory work at native size, so the cache
// keeps an upscaled copy of the destination's first page row, repeats the
// moves on it, and gives a draw sampling the destination a source that
// shows the copy.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSTextureCache.h"
#include "platform/env_switches.h"

namespace OrvexGs {

namespace {

bool rectsOverlap(const GSVector4i& a, const GSVector4i& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

} // namespace

void GSTextureCache::SharpShimmerState::AddRows(const GSVector4i& rect) {
    for (int y = std::max(rect.top, 0); y < std::min(rect.bottom, 32); ++y) {
        std::int32_t& start = RowStart(y);
        std::int32_t& end = RowEnd(y);
        if (end <= start || rect.left > end || rect.right < start) {
            start = rect.left;
            end = rect.right;
        } else {
            start = std::min(start, rect.left);
            end = std::max(end, rect.right);
        }
    }
}

// An empty rectangle, or one reaching outside rows 0..32, counts as not covered, which also keeps
// the row lookups in range.
bool GSTextureCache::SharpShimmerState::Covers(const GSVector4i& rect) {
    if (rect.right <= rect.left || rect.bottom <= rect.top || rect.left < 0 || rect.top < 0 ||
        rect.bottom > 32) {
        return false;
    }
    for (int y = rect.top; y < rect.bottom; ++y) {
        if (RowStart(y) > rect.left || rect.right > RowEnd(y)) {
            return false;
        }
    }
    return true;
}

// An unset variable leaves the effect on; only a value whose first character is 0 turns it off, so
// "01" does too.
bool GSTextureCache::SharpShimmerEnabledBy(const char* value) {
    return value == nullptr || value[0] != '0';
}

// The variable is read on the first call and the answer kept, so a later change to the environment
// has no effect.
bool GSTextureCache::SharpShimmerEnabled() {
    static std::once_flag once;
    static bool enabled = true;
    std::call_once(once,
                   [] { enabled = SharpShimmerEnabledBy(veskar2::env::text("VX_SHARP_SHIMMER")); });
    return enabled;
}

void GSTextureCache::ResetSharpShimmer() {
    for (GSTexture*& tex : sharpShimmer.textures) {
        if (tex != nullptr) {
            // The size is read from the texture, so it is subtracted before the texture goes back
            // to the pool.
            targetMemory -= GSTextureCacheMemorySize(tex);
            g_gs_device->ReturnToPool(tex);
            tex = nullptr;
        }
    }
    sharpShimmer = SharpShimmerState{};
}

// Clearing the pointer lets this be called again, or a new source be stored, without a second
// delete.
void GSTextureCache::DropDrawOnlySource() {
    delete drawOnlySource;
    drawOnlySource = nullptr;
}

// Reads the texture from local memory at once and keeps the result only as the draw-only source.
// It is not entered in the page map, so lookups there do not find it, and it lasts until another
// draw-only source replaces it.
GSTextureCache::Source* GSTextureCache::MakeDrawOnlyMemorySource(GIFRegTEX0 tex0, GIFRegTEXA texa,
                                                                 SourceRegion region) {
    if (g_texture_cache_memory == nullptr) {
        return nullptr;
    }
    // An axis without a region takes the register's size, capped at 1024 texels: a TW of 11 still
    // gives 1 << 10.
    const int w = region.hasX() ? region.maxX() - region.minX()
                                : 1 << std::min<int>(static_cast<int>(tex0.TW), 10);
    const int h = region.hasY() ? region.maxY() - region.minY()
                                : 1 << std::min<int>(static_cast<int>(tex0.TH), 10);
    if (w <= 0 || h <= 0) {
        return nullptr;
    }
    GSTexture* tex = g_gs_device->CreateSampledTexture(w, h, 1, GSTexture::Format::Rgba8, false);
    if (tex == nullptr) {
        return nullptr;
    }
    // The range starts inverted, lowest 255 and highest 0, so that the first alpha read can set
    // both ends. If nothing narrows it, the min() below gives 0..0 rather than a minimum above the
    // maximum.
    std::uint8_t alpha[2] = {255, 0};
    ReadLevelIntoTexture(tex0, texa, region, *g_texture_cache_memory, false, tex, 0, alpha);
    // The previous source is dropped only now, so a failed allocation above leaves it in place.
    DropDrawOnlySource();
    auto* s = new Source(tex0, texa);
    s->deviceTexture = tex;
    s->nativeSize = {w, h};
    s->upscale = 1.0f;
    s->region = region;
    s->alphaRangeKnown = true;
    s->alphaMin = std::min(alpha[0], alpha[1]);
    s->alphaMax = alpha[1];
    sourceMemory += GSTextureCacheMemorySize(tex);
    drawOnlySource = s;
    return s;
}

// A move within the copied buffer is repeated on the copy, and a move from an upscaled target
// fills it. Every other move, including one that fails a check halfway, falls through to the
// invalidation at the end, because it may have changed memory the copy stands for.
void GSTextureCache::RecordSharpShimmerMove(std::uint32_t sbp, std::uint32_t sbw,
                                            std::uint32_t spsm, std::int32_t sx, std::int32_t sy,
                                            std::uint32_t dbp, std::uint32_t dbw,
                                            std::uint32_t dpsm, std::int32_t dx, std::int32_t dy,
                                            std::int32_t w, std::int32_t h,
                                            std::uint32_t direction) {
    SharpShimmerState& c = sharpShimmer;
    const bool on = SharpShimmerEnabled();
    // The copy must belong to this destination and be at most two draws old: one updated at draw
    // 100 still counts at 102, not at 103.
    const bool recent =
        c.Copy() != nullptr && dbp == c.DestinationBase() && g_gs_draw_counter - c.drawNumber <= 2;
    const GSVector4i dst{dx, dy, dx + w, dy + h};
    const bool eligible = on && spsm == PSMCT32 && dpsm == spsm && w > 0 && h > 0 && dy + h <= 32 &&
                          sx + w <= 2048 && dx + w <= 2048;
    if (eligible && sbp == dbp) {
        bool covered = recent && sx == dx && sy >= dy && (direction & 1) == 0 && sx >= 0 &&
                       sy >= 0 && sy + h <= 32 &&
                       dx + w <= static_cast<std::int32_t>(c.DestinationWidth() * 64);
        // Every source row must already be valid across the whole strip, or the move would spread
        // texels the copy never received.
        for (int y = sy; covered && y < sy + h; ++y) {
            covered = c.RowStart(y) <= sx && c.RowEnd(y) >= sx + w;
        }
        if (covered) {
            const float f = c.scale;
            const GSVector4i scaled{static_cast<int>(f * static_cast<float>(sx)),
                                    static_cast<int>(f * static_cast<float>(sy)),
                                    static_cast<int>(f * static_cast<float>(sx + w)),
                                    static_cast<int>(f * static_cast<float>(sy + h))};
            // The strip goes through the scratch texture because source and destination can
            // overlap: moving 16 rows from row 8 to row 0 reads rows 8..24 and writes 0..16.
            // Scratch has the copy's size, so the strip keeps its position there.
            g_gs_device->CopyRectangle(c.Copy(), c.Scratch(), scaled,
                                       static_cast<std::uint32_t>(scaled.left),
                                       static_cast<std::uint32_t>(scaled.top));
            g_gs_device->CopyRectangle(c.Scratch(), c.Copy(), scaled,
                                       static_cast<std::uint32_t>(f * static_cast<float>(dx)),
                                       static_cast<std::uint32_t>(f * static_cast<float>(dy)));
            c.AddRows(dst);
            c.drawNumber = g_gs_draw_counter;
            return;
        }
    } else if (eligible && dbw < sbw && static_cast<std::int32_t>(sbw * 64) >= dx + w &&
               dbp + sbw * 32 <= 0x4000) {
        // One past the last block of the page rows the strip touches, at 32 blocks a page and sbw
        // pages a row. With sbp 0, sbw 10 and a strip ending at row 64, that is two page rows, or
        // 640.
        const std::uint32_t end =
            sbp + sbw * 32 * static_cast<std::uint32_t>((sy + h - 1) / 32 + 1);
        // The destination's page row must lie wholly after or wholly before the source's pages,
        // otherwise the move would write into memory it reads.
        const bool apart = dbp >= end || (sbp >= dbp + sbw * 32 && end <= 0x4000);
        Target* t = apart ? FindTargetAtBase(sbp, static_cast<int>(sbw), 0, sbp) : nullptr;
        const GSVector4i src{sx, sy, sx + w, sy + h};
        // The scale must be a whole number above 1 so that native edges fall on exact texels, and
        // the strip must lie inside the target's valid area. A destination that has a target of
        // its own gets no copy.
        if (t != nullptr && t->Base() == sbp && t->Psm() == PSMCT32 && t->upscale > 1.0f &&
            t->upscale == std::floor(t->upscale) && src.left >= t->validRect.left &&
            src.top >= t->validRect.top && src.right <= t->validRect.right &&
            src.bottom <= t->validRect.bottom &&
            FindTargetAtBase(dbp, static_cast<int>(dbw), 0, dbp) == nullptr) {
            const int s = static_cast<int>(t->upscale);
            const int cw = static_cast<int>(sbw) * 64 * s;
            const int ch = 32 * s;
            // The copy is one page row at the source's width: sbw 10 at scale 3 needs 1920x96.
            // Another size means new textures, and the reset also forgets the old rows.
            if (c.Copy() == nullptr || c.Copy()->GetWidth() != cw || c.Copy()->GetHeight() != ch) {
                ResetSharpShimmer();
                c.Copy() =
                    g_gs_device->CreateRenderTarget(cw, ch, GSTexture::Format::Rgba8, true, true);
                c.Scratch() =
                    g_gs_device->CreateRenderTarget(cw, ch, GSTexture::Format::Rgba8, true, true);
                // Counted before the null check because ResetSharpShimmer subtracts the size of
                // whichever texture was created.
                for (GSTexture* tex : c.textures) {
                    targetMemory += GSTextureCacheMemorySize(tex);
                }
                if (c.Copy() == nullptr || c.Scratch() == nullptr) {
                    ResetSharpShimmer();
                    return;
                }
            }
            t->idleFrames = 0;
            // Pending local memory writes under the strip must reach the target first, or the copy
            // would take outdated pixels. One overlap is enough, and the loop stops there rather
            // than walk the list after the upload.
            for (std::size_t i = 0; i < t->dirtyAreas.areas.size(); ++i) {
                if (rectsOverlap(t->dirtyAreas.areas[i].rect, src)) {
                    t->UploadDirtyAreas(false);
                    break;
                }
            }
            GSTexture* tt = t->deviceTexture;
            if (c.Copy()->GetFormat() == tt->GetFormat() && sx >= 0 && sy >= 0 && dx >= 0 &&
                dy >= 0 && tt->GetWidth() >= s * (sx + w) && tt->GetHeight() >= s * (sy + h)) {
                const GSVector4i scaled{s * sx, s * sy, s * (sx + w), s * (sy + h)};
                // A plain copy would carry the target's rescaled alpha into the copy, so this path
                // converts it back. StretchRect takes the source as fractions of the texture and
                // the destination in texels.
                if (t->alphaRescaled) {
                    const GSVector4 sr{
                        static_cast<float>(scaled.left) / static_cast<float>(tt->GetWidth()),
                        static_cast<float>(scaled.top) / static_cast<float>(tt->GetHeight()),
                        static_cast<float>(scaled.right) / static_cast<float>(tt->GetWidth()),
                        static_cast<float>(scaled.bottom) / static_cast<float>(tt->GetHeight())};
                    const GSVector4 dr{static_cast<float>(s * dx), static_cast<float>(s * dy),
                                       static_cast<float>(s * (dx + w)),
                                       static_cast<float>(s * (dy + h))};
                    g_gs_device->StretchRect(
                        tt, sr, c.Copy(), dr,
                        GSMakeConvertConfig(ShaderConvert::RTA_DECORRECTION, 0xF, false, false),
                        false);
                } else {
                    g_gs_device->CopyRectangle(tt, c.Copy(), scaled,
                                               static_cast<std::uint32_t>(s * dx),
                                               static_cast<std::uint32_t>(s * dy));
                }
                // Rows recorded for another base, width or scale, or too long ago, no longer
                // describe the copy. This compares with the old values, so it has to run before
                // they are overwritten below.
                if (!recent || sbw != c.DestinationWidth() || t->upscale != c.scale) {
                    c.EmptyRows();
                }
                c.move[0] = static_cast<std::int32_t>(dbp);
                // The width kept is the source's, not dbw; LookupSharpShimmerSource compares a
                // texture's TBW with it.
                c.move[1] = static_cast<std::int32_t>(sbw);
                c.scale = t->upscale;
                c.AddRows(dst);
                c.drawNumber = g_gs_draw_counter;
                return;
            }
        }
    }
    InvalidateSharpShimmerRows(dbp, dbw, dpsm, dst);
}

// Works in whole pages and all or nothing: a write that may touch any page of the copied page row
// empties every row. The textures stay allocated for the next move.
void GSTextureCache::InvalidateSharpShimmerRows(std::uint32_t bp, std::uint32_t bw,
                                                std::uint32_t psm, const GSVector4i& rect) {
    SharpShimmerState& c = sharpShimmer;
    if (c.Copy() == nullptr || rect.right <= rect.left || rect.bottom <= rect.top) {
        return;
    }
    const int pw = static_cast<int>(GSPsmTable[psm & 63].pageSize[0]);
    const int ph = static_cast<int>(GSPsmTable[psm & 63].pageSize[1]);
    const int width = static_cast<int>(bw) * 64;
    // A buffer width that is not a whole number of pages, or a rectangle out of range, cannot be
    // placed on pages, so the write is assumed to hit the copy.
    if (width < pw || width % pw != 0 || rect.left < 0 || rect.top < 0 || rect.right > width ||
        rect.right > 2048 || rect.bottom > 2048) {
        c.EmptyRows();
        return;
    }
    const std::int64_t n = width / pw;
    // Last block of the page holding the bottom right texel, rounded up to a page end. For 64x32
    // pages, bw 10, bp 320 and a 640x64 rectangle, that is page 19, so 19 * 32 + 31 + 320 = 959; a
    // copy based at 960 or later is untouched.
    const std::int64_t last = (((rect.bottom - 1) / ph * n + (rect.right - 1) / pw) * 32 + 31 +
                               static_cast<std::int64_t>(bp)) |
                              31;
    // A write running past block 0x4000, the end of local memory, is not followed further and also
    // counts as a hit.
    if (last >= 0x4000) {
        c.EmptyRows();
        return;
    }
    if (last < static_cast<std::int64_t>(c.DestinationBase())) {
        return;
    }
    const std::int64_t first =
        ((rect.top / ph * n + rect.left / pw) * 32 + static_cast<std::int64_t>(bp)) & ~31LL;
    if (first >= static_cast<std::int64_t>(c.DestinationBase() + c.DestinationWidth() * 32)) {
        return;
    }
    c.EmptyRows();
}

GSTextureCache::Source* GSTextureCache::LookupSharpShimmerSource(GIFRegTEX0 tex0, GIFRegTEXA texa,
                                                                 const GSVector4i& rect) {
    SharpShimmerState& c = sharpShimmer;
    // The draw must read the copied buffer in the same layout, soon after the last move, and only
    // texels the rows hold. The texture must also be at least as large as the copy: a width of 10
    // needs 640 texels, so TW 10 or more, and TH 5 gives the 32 rows.
    if (c.Copy() == nullptr || tex0.TBP0 != c.DestinationBase() ||
        tex0.TBW != c.DestinationWidth() || tex0.PSM != PSMCT32 ||
        g_gs_draw_counter - c.drawNumber > 2 || (1u << tex0.TW) < c.DestinationWidth() * 64 ||
        tex0.TH < 5 || !c.Covers(rect)) {
        return nullptr;
    }
    DropDrawOnlySource();
    auto* s = new Source(tex0, texa);
    s->deviceTexture = c.Copy();
    // The copy still belongs to sharpShimmer. Marking it shared keeps the source from releasing
    // it, and its size is not added to sourceMemory.
    s->textureShared = true;
    s->upscale = c.scale;
    s->nativeSize = {static_cast<int>(c.DestinationWidth()) * 64, 32};
    s->originValidRect = rect;
    drawOnlySource = s;
    return s;
}

} // namespace OrvexGs
