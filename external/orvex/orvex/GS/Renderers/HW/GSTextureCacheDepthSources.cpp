// Depth textures: depth data exists only in depth targets on the GPU, so a
// depth-format texture (or a colour texture lying on a depth buffer) shows a
// depth target or a colour target of the same base, and comes from local
// memory only when neither exists.

#include <algorithm>
#include <cmath>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSTextureCache.h"

namespace OrvexGs {

namespace {

// These formats keep their texels in the top eight bits of a 32-bit pixel: PSMT8H uses bits 24 to
// 31, PSMT4HL bits 24 to 27 and PSMT4HH bits 28 to 31.
bool isAlphaOnlyFormat(std::uint32_t psm) {
    return psm == PSMT8H || psm == PSMT4HL || psm == PSMT4HH;
}

bool is24Bit(std::uint32_t psm) {
    return psm == PSMCT24 || psm == PSMZ24;
}

// False only for formats that use disjoint bits of a 32-bit pixel.
bool sharesBits(std::uint32_t a, std::uint32_t b) {
    // A 24-bit format uses bits 0 to 23 only, so it can live at the same address as an alpha-only
    // format without either one touching the other. The test is written both ways round because
    // the arguments have no fixed order.
    if ((is24Bit(a) && isAlphaOnlyFormat(b)) || (is24Bit(b) && isAlphaOnlyFormat(a))) {
        return false;
    }
    // The two 4-bit formats occupy different nibbles of the top byte. PSMT8H covers both nibbles,
    // so it still counts as sharing with either.
    return !((a == PSMT4HL && b == PSMT4HH) || (a == PSMT4HH && b == PSMT4HL));
}

// A match on the base alone is not enough: a PSMT8H texture at the base of a PSMZ24 target reads
// bits that the target does not hold.
bool sameBaseSharesBits(std::uint32_t baseA, std::uint32_t psmA, std::uint32_t baseB,
                        std::uint32_t psmB) {
    return baseA == baseB && sharesBits(psmA, psmB);
}

bool isDepthFormat(std::uint32_t psm) {
    return GSPsmTable[psm & 63].isDepth != 0;
}

// Empty inputs are not skipped: joining {0,0,0,0} with {64,32,128,64} gives {0,0,128,64}.
GSVector4i unionOf(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

// The dirty areas hold colour over the whole valid rectangle.
bool fullyDirtyForColour(const GSTextureCache::Target* t) {
    // One area has to cover the valid rectangle by itself and carry all three low channel bits.
    // Two areas that each cover half of it give false.
    for (const GSDirtyArea& a : t->dirtyAreas.areas) {
        if ((a.channels & 7) == 7 && a.rect.left <= t->validRect.left &&
            a.rect.top <= t->validRect.top && a.rect.right >= t->validRect.right &&
            a.rect.bottom >= t->validRect.bottom) {
            return true;
        }
    }
    return false;
}

} // namespace

// Tells whether a texture rectangle can be found as one rectangle inside a target whose base,
// format or width may differ. It compares how both lay out their pages, and takes no account of
// whether the target is large enough.
bool GSTextureCache::TextureRectMapsToTarget(std::uint32_t tbp0, std::uint32_t tbw,
                                             std::uint32_t psm, const GSVector4i& t,
                                             std::uint32_t base, std::uint32_t format,
                                             std::uint32_t width) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    const GSPsmInfo& g = GSPsmTable[format & 63];
    const int pw = static_cast<int>(f.pageSize[0]);
    const int ph = static_cast<int>(f.pageSize[1]);
    // A buffer width of zero is treated as one unit of 64 pixels, so the page counts below never
    // start from zero.
    const int h = static_cast<int>(std::max<std::uint32_t>(tbw, 1));
    const int l = static_cast<int>(std::max<std::uint32_t>(width, 1));
    const bool sameBits = f.bitsPerPixel == g.bitsPerPixel;
    // A base inside a page is accepted only if it equals the target's base, or if pixel size and
    // buffer width both agree, so that blocks advance identically in the two.
    const bool aligned = tbp0 % 32 == 0 || tbp0 == base || (sameBits && h == l);
    const bool pageStart = t.left % pw == 0 && t.top % ph == 0;
    // Pages per buffer row on each side. With a width of 10, a format with 64-pixel pages gives
    // 10, and one with 128-pixel pages gives 5. When both counts agree, every page row starts at
    // the same place in both layouts.
    const int m = h * 64 / pw;
    const int n = l * 64 / static_cast<int>(g.pageSize[0]);
    const bool fullRow = pageStart && t.left == 0 && t.right == h * 64;
    const bool fits = m <= n && t.right - t.left <= h * 64 && t.bottom - t.top <= ph;
    const bool onePage = pageStart && t.right <= pw && t.bottom <= ph;
    if (sameBits) {
        if (!aligned) {
            return false;
        }
        return m == n || fits || onePage || fullRow;
    }
    // With different pixel sizes only whole pages correspond, so the rectangle must also start on
    // a page corner.
    if (!aligned || !pageStart) {
        return false;
    }
    return fits || onePage || m == n || fullRow;
}

// Fills the colour of z from the contents of p, enlarging z first if p's valid area reaches beyond
// it. The only failure is the allocation, and it returns before anything in z has changed.
bool GSTextureCache::CopyFromPairedTarget(Target* z, Target* p) {
    const GSVector2i size{std::max(z->nativeSize.x, p->validRect.right),
                          std::max(z->nativeSize.y, p->validRect.bottom)};
    GSTexture* dest = z->deviceTexture;
    GSTexture* made = nullptr;
    if (!(size == z->nativeSize)) {
        made = g_gs_device->CreateSimilar(
            z->deviceTexture,
            {static_cast<int>(std::ceil(static_cast<float>(size.x) * z->upscale)),
             static_cast<int>(std::ceil(static_cast<float>(size.y) * z->upscale))},
            true, true);
        if (made == nullptr) {
            return false;
        }
        // The total is adjusted while z still points to its old texture, because both sizes are
        // needed here.
        targetMemory += GSTextureCacheMemorySize(made);
        targetMemory -= GSTextureCacheMemorySize(z->deviceTexture);
        LookupTargetSize(z->Base(), z->Width(), z->Psm(), size.x, size.y, true);
        dest = made;
    }
    auto& areas = z->dirtyAreas.areas;
    // The copy supplies colour, so a pending upload that overlaps p loses its three colour bits
    // and cannot overwrite the result later. An entry with other channel bits left stays queued;
    // one with none is erased, and the loop goes on from the iterator that erase returns.
    for (auto it = areas.begin(); it != areas.end();) {
        const GSVector4i r{std::max(it->rect.left, 0), std::max(it->rect.top, 0),
                           std::min(it->rect.right, p->nativeSize.x),
                           std::min(it->rect.bottom, p->nativeSize.y)};
        if (!r.empty()) {
            it->channels &= ~7u;
            if (it->channels == 0) {
                it = areas.erase(it);
                continue;
            }
        }
        ++it;
    }
    // Pending uploads of p must land before its state is read and its texture is used as the copy
    // source.
    p->UploadDirtyAreas(false);
    switch (p->deviceTexture->GetState()) {
    // A clear that is still pending is passed on as a clear, with no draw. Depth is scaled to a
    // 32-bit integer, so 0.5 becomes 0x80000000.
    case GSTexture::State::ClearPending:
        g_gs_device->ClearRenderTarget(dest,
                                       static_cast<std::uint32_t>(static_cast<std::uint64_t>(
                                           p->deviceTexture->GetClearDepth() * 4294967296.0)));
        break;
    case GSTexture::State::Discardable:
        break;
    default: {
        const GSVector4i a{0, 0, std::min(size.x, p->nativeSize.x),
                           std::min(size.y, p->nativeSize.y)};
        // The source rectangle is in fractions of p, the destination in scaled pixels of z. If p
        // is 640x448, the new size 640x512 and the scale 2, the source is the full 0 to 1 range
        // and the destination is 1280x896, leaving the rows below untouched.
        const GSVector4 src{0.0f, 0.0f,
                            static_cast<float>(a.right) / static_cast<float>(p->nativeSize.x),
                            static_cast<float>(a.bottom) / static_cast<float>(p->nativeSize.y)};
        const GSVector4 dst{0.0f, 0.0f, static_cast<float>(a.right) * z->upscale,
                            static_cast<float>(a.bottom) * z->upscale};
        g_gs_device->ConvertFormatStretch(p->deviceTexture, src, dest, dst, false, 32, 24);
        break;
    }
    }
    if (made != nullptr) {
        GSTexture* old = z->deviceTexture;
        // The enlarged texture lacks the old alpha, so known alpha is carried over for the area
        // both textures have, at equal pixel size and therefore unscaled. This has to precede
        // ReturnToPool, which gives up the old texture.
        if (z->HasKnownAlpha()) {
            const float w = static_cast<float>(std::min(old->GetWidth(), made->GetWidth()));
            const float h = static_cast<float>(std::min(old->GetHeight(), made->GetHeight()));
            g_gs_device->StretchRectChannels(old,
                                             {0.0f, 0.0f, w / static_cast<float>(old->GetWidth()),
                                              h / static_cast<float>(old->GetHeight())},
                                             made, {0.0f, 0.0f, w, h}, false, false, false, true,
                                             32, 32);
        }
        g_gs_device->ReturnToPool(old);
        z->deviceTexture = made;
    }
    z->nativeSize = size;
    z->colourKnown = true;
    z->formatFlag = true;
    return true;
}

GSTextureCache::Source*
GSTextureCache::FindDepthTextureSource(bool full, GIFRegTEX0 tex0, GIFRegTEXA texa,
                                       GIFRegCLAMP clamp, const GSVector4i& rect,
                                       bool possibleShuffle, bool linear, std::uint32_t frame,
                                       bool needsColour, bool needsAlpha, bool palette) {
    // With depth support turned off the result is null even for a full search, so callers must
    // handle null.
    if (GSConfig.UserHacks_DisableDepthSupport) {
        return nullptr;
    }
    const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
    const std::uint32_t tbp = static_cast<std::uint32_t>(tex0.TBP0);
    const GSPsmInfo& f = GSPsmTable[psm];
    const SourceRegion region = SourceRegionFromClamp(tex0, clamp);
    const int w = 1 << static_cast<int>(tex0.TW);
    const int h = 1 << static_cast<int>(tex0.TH);
    const bool outside = region.maxX() > w || region.maxY() > h;

    // The cached search of the base page, without mip levels.
    const std::uint32_t page = (tbp / 32) % 512;
    // A page is 32 blocks and memory has 512 pages, so base 0x1A45 searches list 210.
    FastList<Source*>& list = sources.pageLists[page];
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        Source* s = list.Value(i);
        // The mask keeps the low 34 bits of TEX0: base, buffer width, format and both size
        // exponents. The palette and texture function fields above them do not take part in the
        // match.
        if ((s->regTex0.U64 & 0x3FFFFFFFFull) != (tex0.U64 & 0x3FFFFFFFFull) ||
            s->lodRange[0] != 0 || s->lodRange[1] != 0) {
            continue;
        }
        // Only sources read from local memory depend on palette contents, TEXA or region; those
        // that show a target skip these checks.
        if (!s->targetDerived) {
            if (f.paletteSize != 0 && s->clutTexture == nullptr &&
                !s->PaletteMatches({g_texture_cache_memory->clut().Clut32(), f.paletteSize})) {
                continue;
            }
            if (f.paletteSize == 0 && f.formatClass != 0 && s->regTexa.U64 != texa.U64) {
                continue;
            }
            // A source limited to a region can also serve a different region if both axes clamp,
            // it starts at 0,0 and it covers the requested rectangle.
            if ((s->region.bits != 0 || outside) &&
                !(clamp.WMS == 1 && clamp.WMT == 1 && s->region.minX() == 0 &&
                  s->region.minY() == 0 &&
                  rect.right <= (s->region.hasX() ? s->region.maxX() : w) &&
                  rect.bottom <= (s->region.hasY() ? s->region.maxY() : h)) &&
                s->region.bits != region.bits) {
                continue;
            }
        }
        // A hit moves to the front so that repeated lookups end early. The move creates a new
        // node, so the index stored in the source must be replaced as well.
        if (i != list.Front()) {
            list.Erase(i);
            s->pageNodeIndex[page] =
                InsertOrDie(list, s, "FastList<class GSTextureCache::Source *>::Grow");
        }
        s->UploadFromLocalMemory(rect, 0);
        return s;
    }

    const int bw = static_cast<int>(f.blockMaskX) + 1;
    const int bh = static_cast<int>(f.blockMaskY) + 1;
    // The near edges round down to a block, the far edges to the nearest one: with 8-pixel blocks
    // a right edge of 19 becomes 16 and 20 becomes 24. The max keeps the rectangle at least one
    // texel wide and high.
    const GSVector4i aligned{rect.left & ~(bw - 1), rect.top & ~(bh - 1),
                             std::max(rect.left + 1, (rect.right + bw / 2) & ~(bw - 1)),
                             std::max(rect.top + 1, (rect.bottom + bh / 2) & ~(bh - 1))};

    Target* c = nullptr;
    bool offset = false;
    GSVector4i placed;
    FastList<Target*>& depth = targetLists[1];
    for (std::uint16_t i = depth.Front(); i != 0; i = depth.Next(i)) {
        Target* d = depth.Value(i);
        // Targets with pending uploads are considered only in a full search.
        if (!d->usedFlag || (!d->dirtyAreas.areas.empty() && !full)) {
            continue;
        }
        if (sameBaseSharesBits(tbp, psm, d->Base(), d->Psm())) {
            // A same-base target used this frame ends the search. One that has been idle for a
            // frame is remembered, replacing even an offset match, while the loop looks for a
            // fresher one.
            if (d->idleFrames == 0) {
                c = d;
                offset = false;
                break;
            }
            if (d->idleFrames == 1) {
                c = d;
                offset = false;
            }
            continue;
        }
        // A target that merely contains the base is taken only while nothing else has been found,
        // so the first such match is kept.
        if (c == nullptr && d->Base() <= tbp && tbp < d->lastBlock &&
            TextureRectMapsToTarget(tbp, static_cast<std::uint32_t>(tex0.TBW), psm, rect, d->Base(),
                                    d->Psm(), d->Width())) {
            GSVector4i r = aligned;
            std::uint32_t from = tbp;
            // Depth and colour formats order the blocks within a page differently, so only whole
            // pages correspond. The rectangle grows to page edges, for example 70 to 100 becomes
            // 64 to 128 with 64-pixel pages, and the base drops to its page start, 0x1A45 to
            // 0x1A40.
            if (isDepthFormat(psm) != isDepthFormat(d->Psm())) {
                const int pw = static_cast<int>(f.pageSize[0]);
                const int ph = static_cast<int>(f.pageSize[1]);
                r = {r.left / pw * pw, r.top / ph * ph, (r.right + pw - 1) / pw * pw,
                     (r.bottom + ph - 1) / ph * ph};
                from = tbp & 0x3FE0;
            }
            const TranslationResult found =
                LocateRectInTarget(from, static_cast<std::uint32_t>(tex0.TBW), psm, r, d);
            if (found.found && !found.rect.empty()) {
                c = d;
                offset = true;
                placed = found.rect;
            }
        }
    }

    Target* from = nullptr;
    if (c != nullptr) {
        from = c;
        // A format that reads more than 24 bits also needs alpha. If the depth target has none, a
        // recent colour target with the same base and width and known alpha is shown instead, with
        // its colour brought up to date.
        if (GSPsmTable[psm].transferBitsPerPixel != 24 && !c->HasKnownAlpha()) {
            FastList<Target*>& colour = targetLists[0];
            for (std::uint16_t i = colour.Front(); i != 0; i = colour.Next(i)) {
                Target* m = colour.Value(i);
                if (m->idleFrames > 1 || m->Base() != tbp || m->Width() != tex0.TBW ||
                    !m->HasKnownAlpha()) {
                    continue;
                }
                // If uploads cover all of its colour, they replace it and the depth copy is not
                // needed. Otherwise the copy runs when colour is unknown or the sizes differ.
                if (fullyDirtyForColour(m)) {
                    m->UploadDirtyAreas(false);
                } else if (!m->colourKnown || !(m->nativeSize == c->nativeSize)) {
                    CopyFromPairedTarget(m, c);
                }
                m->validRect = unionOf(m->validRect, c->validRect);
                // This target starts at the texture's own base, so a placement found inside the
                // depth target no longer applies.
                offset = false;
                from = m;
                break;
            }
        }
    } else if (full) {
        // No depth target matched, so a full search accepts a recently used colour target of the
        // same base with no uploads pending, and after that hands over to the general lookup.
        FastList<Target*>& colour = targetLists[0];
        for (std::uint16_t i = colour.Front(); i != 0; i = colour.Next(i)) {
            Target* t = colour.Value(i);
            if (t->idleFrames <= 1 && t->usedFlag && t->dirtyAreas.areas.empty() &&
                sameBaseSharesBits(tbp, psm, t->Base(), t->Psm())) {
                from = t;
                break;
            }
        }
        if (from == nullptr) {
            return FindTextureSource(false, tex0, texa, clamp, rect, nullptr, possibleShuffle,
                                     linear, frame, needsColour, needsAlpha);
        }
    } else {
        return nullptr;
    }

    auto* s = new Source(tex0, texa);
    MakeSourceViewOfTarget(s, from);
    s->lastBlock = from->lastBlock;
    if (offset) {
        // Packs two edges into 32 bits, low edge first; x fills the lower half of the region and y
        // the upper. Edges 64 and 640 give 0x02800040. Going through 16 bits keeps a negative
        // value from spilling into its neighbour.
        const auto part = [](int lo, int hi) {
            return static_cast<std::uint64_t>(static_cast<std::uint16_t>(lo)) |
                   (static_cast<std::uint64_t>(static_cast<std::uint16_t>(hi)) << 16);
        };
        s->region.bits = part(placed.left, std::max(from->validRect.right, placed.right)) |
                         (part(placed.top, std::max(from->validRect.bottom, placed.bottom)) << 32);
    }
    // A source showing a target that this draw also writes is held in drawOnlySource instead of
    // going through PreparePages. The previous one is dropped before the pointer is overwritten.
    if (drawQueries.isTargetWrittenByDraw &&
        drawQueries.isTargetWrittenByDraw(from->Base(), false)) {
        DropDrawOnlySource();
        drawOnlySource = s;
    } else {
        PreparePages(s);
    }
    if (palette) {
        AttachPalette(s, f.paletteSize, true, true);
    }
    return s;
}

// Looks for a depth target that contains the texture's rectangle, then has FindDepthTextureSource
// build the view. The first target that passes the checks decides the result, and null means that
// no depth target could be used.
GSTextureCache::Source*
GSTextureCache::DepthFallbackSource(GIFRegTEX0 tex0, GIFRegTEXA texa, GIFRegCLAMP clamp,
                                    const GSVector4i& aligned, bool possibleShuffle, bool linear,
                                    std::uint32_t frame, bool needsColour, bool needsAlpha) {
    const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
    const std::uint32_t tbp = static_cast<std::uint32_t>(tex0.TBP0);
    FastList<Target*>& depth = targetLists[1];
    for (std::uint16_t i = depth.Front(); i != 0; i = depth.Next(i)) {
        Target* d = depth.Value(i);
        if (d->idleFrames > 1 || !d->usedFlag || !d->dirtyAreas.areas.empty() ||
            !sharesBits(d->Psm(), psm) ||
            !d->ContainsRect(tbp, static_cast<std::uint32_t>(tex0.TBW), psm, aligned)) {
            continue;
        }
        GIFRegTEX0 t0 = tex0;
        bool palette = false;
        // Indexed textures keep their format and get a palette. Outside a shuffle, PSMT8 reads
        // every byte of the 32-bit pixel, so the target must be 32-bit with its colour and both
        // alpha halves known.
        if (GSPsmTable[psm].bitsPerPixel <= 8) {
            if (!possibleShuffle && psm == PSMT8 &&
                !(GSPsmTable[d->Psm()].bitsPerPixel == 32 && d->lowAlphaKnown &&
                  d->highAlphaKnown && d->colourKnown)) {
                continue;
            }
            palette = true;
        } else {
            // Setting these bits turns a colour format into the depth format of the same size:
            // PSMCT32 (0x00) becomes PSMZ32 (0x30) and PSMCT16S (0x0A) becomes PSMZ16S (0x3A).
            // Depth formats already have them set.
            t0.PSM = psm | 0x30;
        }
        // The search is not a full one, so it returns null instead of falling back to colour
        // targets or the general lookup. It repeats the target search itself and may settle on a
        // different depth target than d.
        Source* s = FindDepthTextureSource(false, t0, texa, clamp, aligned, possibleShuffle, linear,
                                           frame, needsColour, needsAlpha, palette);
        if (s != nullptr && psm == PSMT8H) {
            AttachPalette(s, GSPsmTable[psm].paletteSize, true, true);
        }
        // A null result is returned as it is; the remaining depth targets are not tried.
        return s;
    }
    return nullptr;
}

} // namespace OrvexGs
