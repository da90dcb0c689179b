// Keeping cached sources and targets in step with writes into GS local
// memory: the sources that showed the written blocks are dropped or forget
// those blocks, and the targets that hold them record dirty areas to upload
// again before they are next used.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSTextureCache.h"

#include "GSTextureCacheInternal.h"

namespace OrvexGs {

using namespace tc_detail;

namespace tc_detail {

// Cuts x into cells along the edges of the areas and asks that some area holds each cell. For x
// {0, 0, 64, 64}, areas {0, 0, 32, 64} and {32, 0, 64, 64} cover it; if the second began at 40,
// the cell from 32 to 40 would be bare and the result false. An empty x counts as not covered.
bool dirtyAreasCover(const GSTextureCache::Target* t, const GSVector4i& x) {
    const GSDirtyAreaList& list = t->dirtyAreas;
    const std::size_t n = list.areas.size();
    if (rectEmpty(x) || n == 0) {
        return false;
    }
    // Past this many areas the cells take too long; not covered only costs
    // an upload before the read-back.
    constexpr std::size_t kMaxAreas = 32;
    if (n > kMaxAreas) {
        return false;
    }
    const GSVector4i size{0, 0, t->nativeSize.x, t->nativeSize.y};
    std::vector<GSVector4i> rects;
    std::vector<int> xs{x.left, x.right};
    std::vector<int> ys{x.top, x.bottom};
    for (std::size_t i = 0; i < n; ++i) {
        // Clipping to x keeps each edge collected below within x, so the cells tile x and nothing
        // outside it is tested.
        const GSVector4i r = intersect(list.ScaledRectClamped(i, t->regTex0, size, false), x);
        if (!rectEmpty(r)) {
            rects.push_back(r);
            xs.insert(xs.end(), {r.left, r.right});
            ys.insert(ys.end(), {r.top, r.bottom});
        }
    }
    std::sort(xs.begin(), xs.end());
    // Equal edges are dropped so that no cell is zero pixels wide.
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    // Every cell between neighbouring edges lies inside one area or none.
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
        for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
            const bool in = std::any_of(rects.begin(), rects.end(), [&](const GSVector4i& r) {
                return r.left <= xs[i] && xs[i + 1] <= r.right && r.top <= ys[j] &&
                       ys[j + 1] <= r.bottom;
            });
            if (!in) {
                return false;
            }
        }
    }
    return true;
}

} // namespace tc_detail

// Whether a write of r in the given layout may reach the blocks base to last, both included. It
// compares the write's smallest and largest block, so blocks lying between two written columns
// count as touched as well.
bool GSTextureCache::WriteTouchesRange(std::uint32_t base, std::uint32_t last, std::uint32_t bp,
                                       std::uint32_t bw, std::uint32_t psm, const GSVector4i& r) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    // Block numbers not reduced to 14 bits: a range past the end of memory
    // keeps its order instead of wrapping to the start.
    auto block = [&](int x, int y) {
        const auto ux = static_cast<std::uint32_t>(x);
        const auto uy = static_cast<std::uint32_t>(y);
        // Page column times 32 blocks: with 64-pixel pages x 130 gives 130 >> 1 = 65, cut to 64,
        // which is two pages on.
        const std::uint32_t pageColumn = (ux >> (f.pageShiftX - 5)) & ~31u;
        const std::uint32_t pageRow =
            ((uy >> (f.pageShiftY - 5)) & ~31u) * (bw >> (f.pageShiftX - 6));
        // The table gives the block's swizzled place in its page, eight entries to a row.
        const std::uint32_t inPage =
            f.blockTable[((uy >> f.blockShiftY) & 7) * 8 + ((ux >> f.blockShiftX) & 7)];
        return pageColumn + bp + inPage + pageRow;
    };
    // The blocks inside a page are swizzled: the corners of a rectangle are
    // not its smallest and largest blocks (a PSMCT16S column holds block 25
    // above block 20), so a write would miss a range ending inside its first
    // page. Pages are numbered row by row, so the smallest block lies in the
    // top-left page and the largest in the bottom-right one; each is found
    // among the at most 32 blocks of the rectangle there.
    const int pageW = static_cast<int>(f.pageMaskX) + 1;
    const int pageH = static_cast<int>(f.pageMaskY) + 1;
    const int blockW = static_cast<int>(f.blockMaskX) + 1;
    const int blockH = static_cast<int>(f.blockMaskY) + 1;
    // True as well for a bw of 1 in a format with 128-pixel pages, since 1 >> 1 is 0.
    const bool rowsAlias = (bw >> (f.pageShiftX - 6)) == 0;
    // Starting values that no block has replaced leave u above v, which is how an empty rectangle
    // is recognised below.
    std::uint32_t u = ~0u;
    std::uint32_t v = 0;
    auto scan = [&](int x0, int y0, int x1, int y1) {
        // After the first step, x and y move to block boundaries, so a start inside a block skips
        // none: with 8-pixel blocks, 5 to 17 visits 5, 8 and 16.
        for (int y = y0; y < y1; y = (y & ~(blockH - 1)) + blockH) {
            for (int x = x0; x < x1; x = (x & ~(blockW - 1)) + blockW) {
                const std::uint32_t b = block(x, y);
                u = std::min(u, b);
                v = std::max(v, b);
            }
        }
    };
    if (rowsAlias) {
        // Width 0: every page row is the first one.
        scan(r.left, r.top, r.right, r.bottom);
    } else {
        // The part of r inside its top-left page; the second call takes the part inside the
        // bottom-right page. When r lies in one page both calls visit the same blocks, which
        // changes nothing.
        scan(r.left, r.top, std::min(r.right, (r.left & ~(pageW - 1)) + pageW),
             std::min(r.bottom, (r.top & ~(pageH - 1)) + pageH));
        scan(std::max(r.left, (r.right - 1) & ~(pageW - 1)),
             std::max(r.top, (r.bottom - 1) & ~(pageH - 1)), r.right, r.bottom);
    }
    if (u > v) {
        return false;
    }
    if (f.blockXor != 0) {
        // The depth layouts exchange blocks within each run of 32.
        u &= ~31u;
        v |= 31u;
    }
    // A rectangle that ends on a page corner is taken to fill that last page, so a largest block
    // of 20 is raised to 31.
    if ((static_cast<std::uint32_t>(r.right) & f.pageMaskX) == 0 &&
        (static_cast<std::uint32_t>(r.bottom) & f.pageMaskY) == 0) {
        v = std::max(v, ((v + 31) & ~31u) - 1);
    }
    // The range wraps past the last block and the write lies wholly below its start, so the write
    // is moved up to the wrapped part. For a range 0x3F00 to 0x4100, blocks 0x20 to 0x3F become
    // 0x4020 to 0x403F and touch it.
    if (last > 0x4000 && v < base) {
        u += 0x4000;
        v += 0x4000;
    }
    return last >= base && v >= u && v >= base && last >= u;
}

// Turns the table's width in pages back into units of 64 pixels: 5 pages of 128 pixels give a bw
// of 10.
void GSTextureCache::InvalidateWrittenArea(const GSAddressTable& offset, const GSVector4i& r,
                                           bool alsoTargets) {
    const std::uint32_t psm = static_cast<std::uint32_t>(offset.psm) & 63;
    InvalidateWrittenArea(offset.base, offset.widthPages << (GSPsmTable[psm].pageShiftX - 6), psm,
                          r, alsoTargets);
}

// Sources go first, through the page lists, then the targets if asked for. With alsoTargets false
// the targets stay untouched, and an extra pass removes sources that the plain walk over the pages
// of r might only mark for reloading.
void GSTextureCache::InvalidateWrittenArea(std::uint32_t bp, std::uint32_t bw, std::uint32_t psm,
                                           const GSVector4i& r, bool alsoTargets) {
    psm &= 63;
    const std::uint32_t start = GSLocalMemory::RectStartBlock(bp, bw, psm, r);
    std::uint32_t end = rectEmpty(r) ? start : GSLocalMemory::RectLastBlock(bp, bw, psm, r);
    // A range that wraps past the last block counts on past it, so the page
    // count below stays the true one.
    if (end < start) {
        end += 0x4000;
    }
    if (!alsoTargets) {
        // Rounded up to whole pages and capped at the 512 pages of memory: blocks 0x100 to 0x13F
        // give (63 + 31) / 32 = 2.
        const std::uint32_t n = std::min<std::uint32_t>((end - start + 31) / 32, 512);
        for (std::uint32_t i = 0; i < n; ++i) {
            FastList<Source*>& list = sources.pageLists[(bp / 32 + i) % 512];
            for (std::uint16_t k = list.Front(); k != 0;) {
                Source* s = list.Value(k);
                // Advanced before the removal, which unlinks the entry k stood on.
                k = list.Next(k);
                // A source made from a target is judged by the base it was taken from and its own
                // format; the others must share channels with the write and overlap its block
                // range.
                const bool stale =
                    s->targetDerived
                        ? GSPsmSharesChannelsAt(
                              bp, psm, static_cast<std::uint32_t>(GIFRegTEX0(s->originTex0).TBP0),
                              s->Psm())
                        : GSPsmSharesChannels(psm, s->Psm()) && s->Base() < end &&
                              start < s->UnwrappedLastBlock();
                if (stale) {
                    sources.Remove(s);
                }
            }
            const std::uint32_t b = bp + 16 * bw;
            // Sources that begin 16 * bw blocks further on are checked too: bp 0 and bw 16 give
            // block 256, in page 8. The bound keeps b / 32 within the 512 page lists.
            if (bw > 15 && b < 0x4000) {
                FastList<Source*>& extra = sources.pageLists[b / 32];
                for (std::uint16_t k = extra.Front(); k != 0;) {
                    Source* s = extra.Value(k);
                    k = extra.Next(k);
                    if (GSPsmSharesChannelsAt(b, psm, s->Base(), s->Psm())) {
                        sources.Remove(s);
                    }
                }
            }
        }
    }
    SourcePageMap::WalkPages(
        GSPsmTable[psm].Bind(bp, bw, psm).PageRange(r),
        [&](std::uint32_t page) { InvalidateSourcesOfPage(page, r, bp, bw, psm); });
    if (alsoTargets) {
        InvalidateTargetsOfWrite(r, bp, bw, psm, end);
    }
}

// Handles the sources listed under one written page. Those that share no channel with the write
// are left alone; the rest are removed whole or made to forget the page's blocks.
void GSTextureCache::InvalidateSourcesOfPage(std::uint32_t page, const GSVector4i& r,
                                             std::uint32_t bp, std::uint32_t bw,
                                             std::uint32_t psm) {
    FastList<Source*>& list = sources.pageLists[page];
    for (std::uint16_t k = list.Front(); k != 0;) {
        Source* s = list.Value(k);
        k = list.Next(k);
        if (!GSPsmSharesChannels(psm, s->Psm())) {
            continue;
        }
        // A source taken from a target is kept or dropped whole. The range test catches a write
        // that starts elsewhere but reaches its blocks.
        if (s->targetDerived) {
            if (bp == static_cast<std::uint32_t>(GIFRegTEX0(s->originTex0).TBP0) ||
                bp == s->Base() ||
                WriteTouchesRange(s->Base(), s->UnwrappedLastBlock(), bp, bw, psm, r)) {
                sources.Remove(s);
            }
            continue;
        }
        // A hash cache texture is shared by the sources that show the same data, so it cannot be
        // reloaded for one of them; the source is removed and has to look its texture up again.
        if (s->hashEntry != nullptr ||
            (GSConfig.UserHacks_DisablePartialInvalidation && s->usesPageMaskLists)) {
            sources.Remove(s);
            continue;
        }
        // The source forgets the page's blocks whenever it loads block by
        // block, so its next upload reads them again.
        if (s->loadedBlockMasks != nullptr) {
            if (s->usesPageMaskLists && s->pageMaskLists != nullptr) {
                // The low 9 bits of a pair choose the mask word and the high 32 bits are the
                // loaded bits to keep: 0xFFFFFFFE00000003 clears bit 0 of word 3.
                for (const std::uint64_t pair : (*s->pageMaskLists)[page]) {
                    s->loadedBlockMasks[static_cast<std::uint32_t>(pair) & 511] &=
                        static_cast<std::uint32_t>(pair >> 32);
                }
            } else if (s->usesPageMaskLists) {
                // Without lists the bits are texture block positions; which
                // of them the page holds is unknown, so all are forgotten.
                std::fill(s->loadedBlockMasks, s->loadedBlockMasks + 512, 0u);
            } else {
                s->loadedBlockMasks[page] = 0;
            }
        }
        s->layersCurrent = 0;
    }
}

// Goes through the colour and the depth list and marks, for each target the write reaches, the
// part that memory now holds in a newer state. A target with nothing left of its own is removed
// together with its sources.
void GSTextureCache::InvalidateTargetsOfWrite(const GSVector4i& r, std::uint32_t bp,
                                              std::uint32_t bw, std::uint32_t psm,
                                              std::uint32_t end) {
    const std::uint32_t m = GSPsmChannelMask(psm);
    const std::uint32_t start = rectEmpty(r) ? bp : GSLocalMemory::RectStartBlock(bp, bw, psm, r);
    for (FastList<Target*>& list : targetLists) {
        for (std::uint16_t k = list.Front(); k != 0;) {
            Target* t = list.Value(k);
            k = list.Next(k);
            const std::uint32_t tBase = t->Base();
            const std::uint32_t tLast = t->UnwrappedLastBlock();
            // A target running past the last block holds the blocks from 0
            // on as well: a write there is seen past the end.
            const bool inWrap = tLast >= 0x4000 && end < tBase;
            const std::uint32_t ws = inWrap ? start + 0x4000 : start;
            const std::uint32_t we = inWrap ? end + 0x4000 : end;
            // Both ends of the write lie before the target, or it begins after the target's last
            // block.
            if ((ws < tBase && we < tBase) || tLast < ws) {
                continue;
            }
            const std::uint32_t tPsm = t->Psm();
            if (!GSPsmSharesChannels(psm, tPsm)) {
                // An alpha-only write leaves the pixels of a colour-only target as they are, but
                // what was known of the alpha beside them no longer holds. PSMT8H clears both
                // halves, PSMT4HL the low one and PSMT4HH the high one.
                if (m == 8 && GSPsmChannelMask(tPsm) == 7 &&
                    WriteTouchesRange(tBase, tLast, bp, bw, psm, r)) {
                    if (psm == PSMT8H || psm == PSMT4HH) {
                        t->highAlphaKnown = false;
                    }
                    if (psm == PSMT8H || psm == PSMT4HL) {
                        t->lowAlphaKnown = false;
                    }
                }
                continue;
            }
            const std::uint32_t tWidth = std::max<std::uint32_t>(t->Width(), 1);
            std::uint32_t fullMask;
            // Same base, layout and width: r already is a rectangle in the target's own pixels and
            // needs no translation.
            if (bp == tBase && GSPsmSameLayout(psm, tPsm) && tWidth == bw) {
                if (t->kind == 1 && depthCopyTexture != nullptr && depthCopyInfo.base == tBase) {
                    // The copy was taken before this write and would go on showing the old values.
                    ReleaseDepthCopy();
                }
                const GSPsmInfo& f = GSPsmTable[psm & 63];
                // Depth writes of at most half a page each way take the longer route that first
                // reads drawn pixels back. With 64 x 32 pages that is up to 32 x 16; a
                // 33-pixel-wide one is marked directly.
                if (f.isDepth == 0 || r.width() > static_cast<int>(f.pageSize[0] / 2) ||
                    r.height() > static_cast<int>(f.pageSize[1] / 2)) {
                    t->AddDirtyArea(r, psm, bw, m, false);
                } else {
                    DirtyTargetBeforeWrite(bp, psm, bw, t, r);
                }
                fullMask = GSPsmChannelMask(tPsm);
            } else if (WriteTouchesRange(tBase, tLast, bp, bw, psm, r)) {
                DirtyTargetBeforeWrite(bp, psm, bw, t, r);
                // A translated write is asked about its own channels alone, while in the matching
                // layout above all channels of the target must be dirty before it goes.
                fullMask = m;
            } else {
                continue;
            }
            if (t->IsFullyDirty(fullMask)) {
                RemoveSourcesOfTarget(t);
                RemoveTarget(t);
            }
        }
    }
}

namespace {

struct Size2 {
    int w;
    int h;
};

Size2 pageOf(std::uint32_t psm) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    return {static_cast<int>(f.pageSize[0]), static_cast<int>(f.pageSize[1])};
}
Size2 blockOf(std::uint32_t psm) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    return {static_cast<int>(f.blockSize[0]), static_cast<int>(f.blockSize[1])};
}
Size2 columnOf(std::uint32_t psm) {
    const GSPsmInfo& f = GSPsmTable[psm & 63];
    return {static_cast<int>(f.columnSize[0]), static_cast<int>(f.columnSize[1])};
}

// Rounds towards minus infinity, which plain division would not do below zero: -5 with unit 8
// gives -8, not 0.
int floorTo(int v, int unit) {
    return v - ((v % unit) + unit) % unit;
}
int ceilTo(int v, int unit) {
    return floorTo(v + unit - 1, unit);
}

// Grows r outwards to whole units: {5, 3, 20, 9} with 8 x 8 units becomes {0, 0, 24, 16}.
GSVector4i alignedOut(const GSVector4i& r, Size2 unit) {
    return {floorTo(r.left, unit.w), floorTo(r.top, unit.h), ceilTo(r.right, unit.w),
            ceilTo(r.bottom, unit.h)};
}

GSVector4i atLeastZero(GSVector4i r) {
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::max(r.right, 0);
    r.bottom = std::max(r.bottom, 0);
    return r;
}

// Rounds up, for a not below zero and b above it: 65 over 64 is 2.
int ceilDiv(int a, int b) {
    return (a + b - 1) / b;
}

// Formats whose pixel at (x, y) of a page lives in the same word of it: a
// write in one lands on the same pixels of a target in the other.
// (PSMCT16 and PSMCT16S order their blocks differently.)
bool samePixelLayout(std::uint32_t write, std::uint32_t target) {
    auto words = [](std::uint32_t p) { return p == PSMCT32 || p == PSMCT24; };
    auto depthWords = [](std::uint32_t p) { return p == PSMZ32 || p == PSMZ24; };
    const bool partOfWord = write == PSMT8H || write == PSMT4HL || write == PSMT4HH;
    // The alpha-byte formats match one way only: a PSMT8H write on a PSMCT32 target is accepted, a
    // PSMCT32 write on a PSMT8H target is not.
    return write == target || (words(write) && words(target)) ||
           (depthWords(write) && depthWords(target)) || (partOfWord && words(target));
}

} // namespace

void GSTextureCache::DirtyPagesOfWrite(Target* t, std::uint32_t bp, std::uint32_t psm,
                                       const GSVector4i& r) {
    // The write's page i (counted along its rows from bp) is the target's
    // page i + o; each part of r in one page lands in that page of the
    // target, whichever row it falls in.
    const std::uint32_t E = t->Base();
    // The caller has made sure that both sides share pixel layout and row width and that their
    // bases are a whole number of pages apart; the page arithmetic below relies on all three.
    const std::uint32_t F = t->Psm();
    const GSPsmInfo& f = GSPsmTable[F & 63];
    const int pw = static_cast<int>(f.pageSize[0]);
    const int ph = static_cast<int>(f.pageSize[1]);
    const int perRow = static_cast<int>(std::max<std::uint32_t>(t->Width(), 1) * 64) / pw;
    int o = static_cast<int>((bp - E) & 0x3FFF) / 32;
    // A distance beyond the target's end means the write starts before the target. With the target
    // at 0x400 and bp 0x3C0 the masked distance is 510 pages, which becomes -2.
    if (static_cast<std::uint32_t>(o * 32) > t->UnwrappedLastBlock() - E) {
        o -= 512;
    }
    const std::uint32_t m = GSPsmChannelMask(psm);
    for (int py = r.top / ph; py * ph < r.bottom; ++py) {
        for (int px = r.left / pw; px * pw < r.right; ++px) {
            const GSVector4i inPage =
                intersect(r, {px * pw, py * ph, (px + 1) * pw, (py + 1) * ph});
            const int target = o + py * perRow + px;
            if (rectEmpty(inPage) || target < 0) {
                continue;
            }
            // Moves the part from the write's page to the target's. With 10 pages a row and o = 3,
            // page column 8 of row 0 is target page 11: column 1 of row 1, so 7 pages left and one
            // page down.
            const int dx = (target % perRow - px) * pw;
            const int dy = (target / perRow - py) * ph;
            const GSVector4i piece = intersect(
                {inPage.left + dx, inPage.top + dy, inPage.right + dx, inPage.bottom + dy},
                t->validRect);
            if (!rectEmpty(piece)) {
                t->AddDirtyArea(piece, F, t->Width(), m, false);
            }
        }
    }
}

namespace {

// The write's blocks run from before the target's base past its last block.
bool WriteCoversTarget(std::uint32_t bp, std::uint32_t psm, std::uint32_t bw,
                       const GSTextureCache::Target* t, const GSVector4i& r) {
    const std::uint32_t s = GSLocalMemory::RectStartBlock(bp, bw, psm, r);
    std::uint32_t e = GSLocalMemory::RectLastBlock(bp, bw, psm, r);
    // A write that wraps is counted on past the end, as UnwrappedLastBlock does: 0x3FF0 to 0x0010
    // ends at 0x4010.
    if (e < s) {
        e += 0x4000;
    }
    return s <= t->Base() && e >= t->UnwrappedLastBlock();
}

} // namespace

// Translation rounds to blocks or pages, so it can mark drawn pixels that the write does not
// replace, and a later upload would overwrite them with stale memory. They are therefore read back
// first. This has to happen before the new data lands in memory, or the read-back would overwrite
// that data.
void GSTextureCache::DirtyTargetBeforeWrite(std::uint32_t bp, std::uint32_t psm, std::uint32_t bw,
                                            Target* t, const GSVector4i& r) {
    // With nothing drawn, or with the whole target replaced, there are no pixels to save.
    if (rectEmpty(r) || rectEmpty(t->drawnRect) || WriteCoversTarget(bp, psm & 63, bw, t, r)) {
        DirtyTargetFromWrite(bp, psm, bw, t, r);
        return;
    }
    // The translation works in blocks or pages of the target: find what it
    // dirties on its own, beside the areas already waiting.
    GSDirtyAreaList waiting;
    // The swap leaves the target's list empty, so that what the translation adds can be told from
    // what was waiting.
    waiting.areas.swap(t->dirtyAreas.areas);
    // Kept aside because AddDirtyArea may empty drawnRect during the translation, and the
    // read-back still needs it.
    const GSVector4i drawn = t->drawnRect;
    DirtyTargetFromWrite(bp, psm, bw, t, r);
    GSDirtyAreaList added;
    added.areas.swap(t->dirtyAreas.areas);
    // The older areas must be back in the list before the upload below, which takes its work from
    // there.
    t->dirtyAreas.areas.swap(waiting.areas);
    t->drawnRect = drawn;
    if (added.areas.empty()) {
        return;
    }
    // The bounding rectangle of the new areas, cut to what was drawn: the most that can be lost.
    const GSVector4i keep = intersect(added.TotalRect(t->regTex0, t->nativeSize), drawn);
    if (!rectEmpty(keep)) {
        // Older writes there reach the texture first, so that what goes
        // back is the newest of both.
        t->UploadDirtyAreasOverlapping(keep);
        ReadBackTargetRect(t, keep);
    }
    // Added one by one rather than swapped in, so that they merge with the waiting areas and the
    // test for a fully covered drawnRect sees them all.
    for (const GSDirtyArea& d : added.areas) {
        t->AddDirtyArea(d.rect, d.psm, d.bw, d.channels, d.wideTransfer != 0);
    }
}

// Turns a rectangle in the write's format, width and base into dirty areas in the target's pixels.
// A write over the whole target and one with matching pixels are settled first. The rest converts
// the rectangle to the target's format, takes out the distance between the bases in pages and then
// blocks, and places the result page by page in rows of the target's width.
void GSTextureCache::DirtyTargetFromWrite(std::uint32_t bp, std::uint32_t psm, std::uint32_t bw,
                                          Target* t, const GSVector4i& r) {
    if (rectEmpty(r)) {
        return;
    }
    psm &= 63;
    const std::uint32_t m = GSPsmChannelMask(psm);
    const std::uint32_t E = t->Base();
    const std::uint32_t F = t->Psm();
    const std::uint32_t tbw = t->Width();
    {
        if (WriteCoversTarget(bp, psm, bw, t, r)) {
            t->AddDirtyArea(t->validRect, F, tbw, m, false);
            return;
        }
    }
    // Whole pages apart, with equal width and pixel layout: pixels keep their place within a page,
    // so moving pages is exact.
    if (samePixelLayout(psm, F) &&
        std::max<std::uint32_t>(bw, 1) == std::max<std::uint32_t>(tbw, 1) && (bp - E) % 32 == 0) {
        DirtyPagesOfWrite(t, bp, psm, r);
        return;
    }
    const GSPsmInfo& fw = GSPsmTable[psm];
    const GSPsmInfo& ft = GSPsmTable[F & 63];
    const int tw = std::max(64 * static_cast<int>(tbw), 64);
    int ww = std::max(64 * static_cast<int>(bw), 64);
    int o = static_cast<int>(bp) - static_cast<int>(E);
    GSVector4i G = r;
    std::uint32_t g = psm;
    const Size2 pgF = pageOf(F);
    // With equal pixel size and equal base the rectangle is kept as it is; otherwise it is
    // restated in the target's format.
    if (!(fw.bitsPerPixel == ft.bitsPerPixel && o == 0)) {
        g = F;
        const Size2 pgW = pageOf(psm);
        const Size2 blkW = blockOf(psm);
        // A small write within the first column of the buffer is converted by columns, which
        // avoids marking a whole page for it.
        const bool columnCase = fw.bitsPerPixel != ft.bitsPerPixel && o == 0 &&
                                r.right <= columnOf(psm).w && r.bottom <= columnOf(psm).h &&
                                fw.isDepth == ft.isDepth;
        // Equal pixel sizes need rounding to blocks only. When the sizes differ, pixels of one
        // block do not line up with the other format's, so whole pages are taken.
        const Size2 u = fw.bitsPerPixel == ft.bitsPerPixel ? blkW
                        : columnCase                       ? columnOf(psm)
                                                           : pgW;
        const Size2 v = columnCase ? columnOf(F) : blockOf(F);
        G = alignedOut(G, u);
        // Converts the page number and the block within the page separately, since both have other
        // sizes in the target. A 64 x 64 page of PSMCT16 becomes {0, 0, 64, 32} in PSMCT32.
        auto down = [](int c, int page, int block, int pageT, int unitT) {
            return (c / page) * pageT + ((c % page) / block) * unitT;
        };
        auto up = [](int c, int page, int block, int pageT, int unitT) {
            return (c / page) * pageT + ceilDiv(c % page, block) * unitT;
        };
        G = {down(G.left, pgW.w, blkW.w, pgF.w, v.w), down(G.top, pgW.h, blkW.h, pgF.h, v.h),
             up(G.right, pgW.w, blkW.w, pgF.w, v.w), up(G.bottom, pgW.h, blkW.h, pgF.h, v.h)};
        if (rectEmpty(G)) {
            return;
        }
        if (fw.bitsPerPixel < 16) {
            if (ft.bitsPerPixel < 16) {
                ww *= 2;
            } else if (ww % 128 == 0) {
                // An 8-bit row of 640 pixels is five 128-pixel pages, which are 320 pixels of a
                // 64-pixel-page format. The other way round the width doubles.
                ww = std::max(ww / 2, 64);
            }
        } else if (ft.bitsPerPixel < 16) {
            ww *= 2;
        }
    }
    const Size2 p = pageOf(g);
    const Size2 b = blockOf(g);
    // Pages in one row of the write; TP is the same for the target. Where the two differ, a
    // rectangle breaks up into pieces.
    const int O = std::max(1, ceilDiv(ww, p.w));
    const int TP = std::max(1, ceilDiv(tw, pgF.w));
    // The shift rounds down, so a write one block before the target is in page -1, where a
    // division would give 0.
    const int P = o >> 5;
    int S = P + (G.top / p.h) * std::max(1, ww / 64) + G.left / p.w;
    const int rem = S % O;
    int S0 = S - rem;
    const bool pageAligned =
        G.left % p.w == 0 && G.right % p.w == 0 && G.top % p.h == 0 && G.bottom % p.h == 0;
    const bool blockAligned =
        G.left % b.w == 0 && G.right % b.w == 0 && G.top % b.h == 0 && G.bottom % b.h == 0;
    int pendingX = 0;
    int inY = 0;
    int bpAdj = static_cast<int>(bp);
    int E2 = static_cast<int>(E);
    if (P != 0) {
        // The whole pages between the bases move into the rectangle, rows first and then columns,
        // and bpAdj drops by the same amount. With P = 12 and O = 10, G goes down one page row and
        // right two pages, and bpAdj falls by 64 + 320 = 384 blocks.
        G.top += (P / O) * p.h;
        G.bottom += (P / O) * p.h;
        G = atLeastZero(G);
        const int xo = (P % O) * p.w;
        if (xo > 0) {
            const int d = std::min(xo, ww - G.right);
            G.left += d;
            G.right += d;
            G = atLeastZero(G);
            bpAdj -= 32 * (P % O);
            // G already reaches the right edge and cannot move, so the columns are kept in
            // pendingX for the page walk.
            if (d == 0) {
                pendingX = xo;
            }
        } else if (xo < 0) {
            const int d = std::min(-xo, G.left);
            G.left -= d;
            G.right -= d;
            G = atLeastZero(G);
            bpAdj += 32 * (d / p.w);
        }
        const int k = (P / O) * O;
        if (S0 < 0 && G.left == 0 && G.top == 0) {
            S0 -= k;
        }
        bpAdj -= 32 * k;
        // A pending shift already holds the columns, so counting starts at the beginning of the
        // row; otherwise they would be added twice.
        S = pendingX != 0 ? S0 : S0 + rem;
        o = bpAdj - static_cast<int>(E);
    }
    const bool depthUnaligned = GSPsmTable[g].isDepth != 0 && !pageAligned;
    bool search = false;
    if (blockAligned) {
        // The write begins before the target, so there is no block of the target to match it with
        // and whole pages are marked.
        if (o < 0 && !depthUnaligned) {
            G = alignedOut(G, p);
        }
        if (o > 0 || depthUnaligned) {
            search = true;
        }
    }
    bool found = false;
    if (search) {
        // A rectangle larger than a page is rounded out to pages instead of being placed by block.
        if (((G.right - G.left) / b.w > p.w / b.w || (G.bottom - G.top) / b.h > p.h / b.h) &&
            !depthUnaligned) {
            G = alignedOut(G, p);
        } else {
            TranslationKey key;
            key.sourcePsm = static_cast<std::int32_t>(psm);
            key.sourceBase = static_cast<std::uint32_t>(bpAdj);
            key.sourceWidth = bw;
            key.sourceRect = r;
            key.targetPsm = static_cast<std::int32_t>(F);
            key.targetBase = E;
            key.targetWidth = tbw;
            key.targetValidRect = t->validRect;
            int fx = 0;
            int fy = 0;
            const auto it = rectTranslationCache.find(key);
            // An entry that says not found is respected and not searched again; only a missing
            // entry starts the scan.
            if (it != rectTranslationCache.end() && it->second.found) {
                fx = it->second.rect.left;
                fy = it->second.rect.top;
                found = true;
            } else if (it == rectTranslationCache.end()) {
                const GSPsmInfo& fg = GSPsmTable[g];
                const std::uint32_t scanWidth = static_cast<std::uint32_t>(O * p.w / 64);
                // Blocks are swizzled, so the place of bpAdj is found by trying the blocks of the
                // target's first page. In PSMCT32 block E + 2 lies at x 0, y 8, not at x 16.
                for (int y = 0; y < p.h && !found; y += b.h) {
                    for (int x = 0; x < p.w; x += b.w) {
                        if (static_cast<int>(fg.BlockIndex(x, y, E, scanWidth)) == bpAdj) {
                            fx = x;
                            fy = y;
                            found = true;
                            break;
                        }
                    }
                }
                if (found) {
                    StoreTranslation(key, {true, GSVector4i{fx, fy, 0, 0}});
                }
            }
            if (found) {
                // The shift would push G over the end of the write's row, so it is left out here
                // and handed to pendingX if the target is wide enough to take it.
                if (fx != 0 && G.right + fx > ww) {
                    if (G.right + fx <= tw) {
                        pendingX += fx;
                    }
                    fx = 0;
                }
                G = atLeastZero({G.left + fx, G.top + fy, G.right + fx, G.bottom + fy});
                if (o > 0 && !depthUnaligned) {
                    // Both are worked out from the same spot, so they are equal when no shift is
                    // pending, and the single-rectangle case below can apply.
                    bpAdj = static_cast<int>(ft.BlockIndex(pendingX + fx, fy, E, tbw));
                    E2 = static_cast<int>(ft.BlockIndex(fx, fy, E, tbw));
                }
            }
        }
    }
    auto add = [&](const GSVector4i& piece) {
        // Outside validRect the target holds nothing that could be out of date.
        const GSVector4i c = intersect(piece, t->validRect);
        if (!rectEmpty(c)) {
            t->AddDirtyArea(c, F, tbw, m, false);
        }
    };
    // Rows of equal length, or a rectangle within the first page row, with no distance left
    // between the bases: one rectangle describes it.
    if ((ww == tw || (G.right <= tw && G.bottom <= p.h)) && bpAdj == E2) {
        add(G);
        return;
    }
    const int spanW = std::max(p.w, G.right - G.left);
    const int cols = ceilDiv(spanW, p.w);
    const int skip = O - cols;
    const int rows = std::max(p.h, G.bottom - G.top) / p.h;
    // Page indices from the first to the last piece, skipped ones included. With O = 10, 3 columns
    // and 2 rows it is 6 + 7 = 13, and the walk visits 0 to 2 and 10 to 12.
    const int N = (spanW / p.w) * rows + (rows - 1) * skip;
    if (o != 0 || depthUnaligned) {
        const int inX = G.left % p.w;
        inY = G.top % p.h;
        // G is moved to a page corner and its offset within the page goes to pendingX and inY, so
        // the walk can count in pages.
        G = {G.left - inX, G.top - inY, G.right - inX, G.bottom - inY};
        pendingX += inX;
        if (!found && o > 0) {
            const int bpr = p.w / b.w;
            pendingX += b.w * (o % bpr);
            inY += (o / bpr) * b.h;
        }
    }
    // A single piece or column keeps the rectangle's own size; several together are marked as
    // whole pages of the target.
    const int pw = (N == 1 || cols == 1) ? G.right - G.left : pgF.w;
    const int ph = N == 1 ? G.bottom - G.top : pgF.h;
    const bool wholePages = (bpAdj % 32 == 0 || bpAdj == E2) && pendingX == 0 &&
                            (G.right <= ww || G.right % ww == 0) && (ww % p.w == 0 || N == 1) &&
                            G.left % p.w == 0;
    // Page indices advance by one per piece and by the skipped pages after
    // each row of pieces.
    auto walk = [&](int first, auto&& piece) {
        int i = first;
        for (int n = 0; i < first + N; ++n) {
            piece(i);
            ++i;
            if ((n + 1) % cols == 0) {
                i += skip;
            }
        }
    };
    if (wholePages) {
        walk(S, [&](int i) {
            // The index is laid out in the target's rows, which is where a different width takes
            // effect: with TP = 8, page 10 lands in column 2 of row 1.
            const int x = (i % TP) * pgF.w;
            const int y = (i / TP) * pgF.h + inY;
            add({x, y, x + pw, y + ph});
        });
        return;
    }
    const int shiftX = G.left % pgF.w;
    const int shiftY = G.top % pgF.h;
    G = {G.left - shiftX, G.top - shiftY, G.right - shiftX, G.bottom - shiftY};
    pendingX += shiftX;
    inY += shiftY;
    // Whole pages of the pending shift go into the index and the rest stays as an offset within
    // each page.
    const int i0 = S + pendingX / pgF.w;
    const int xr = pendingX % pgF.w;
    walk(i0, [&](int i) {
        const int x = (i % TP) * pgF.w + xr;
        const int y = (i / TP) * pgF.h + inY;
        GSVector4i piece{x, y, x + pw, y + ph};
        // A piece that runs over the right edge continues at the left of the row that holds the
        // next page. In a 640-pixel target a piece from 608 to 672 is cut at 640 and its last 32
        // pixels are marked from x 0.
        if (piece.right > tw) {
            const int c = piece.right - tw;
            piece.right = tw;
            add(piece);
            const int y2 = ((i + 1) / TP) * pgF.h;
            add({0, y2, c, y2 + ph});
        } else {
            add(piece);
        }
    });
}

// Keeps the list short by joining the new area with those it extends or contains. Only areas of
// the same format, width and channels are joined, because the upload reads memory by these.
void GSTextureCache::Target::AddDirtyArea(const GSVector4i& rect, std::uint32_t psm,
                                          std::uint32_t bw, std::uint32_t mask, bool linear) {
    if (rectEmpty(rect)) {
        return;
    }
    GSVector4i r = rect;
    bool merged = false;
    std::vector<GSDirtyArea>& areas = dirtyAreas.areas;
    // Goes backwards so that erasing an entry does not shift those still to be visited.
    for (std::size_t i = areas.size(); i-- > 0;) {
        const GSDirtyArea& d = areas[i];
        if (d.psm != psm || d.bw != bw || d.channels != mask) {
            continue;
        }
        // Valid only before the first merge: after one, r stands for an area already erased from
        // the list and has to be stored.
        if (!merged && rectContains(d.rect, r)) {
            return;
        }
        // Neighbours are compared within validRect, so edges that differ only outside it do not
        // stop a merge.
        const GSVector4i rc = intersect(r, validRect);
        const GSVector4i dc = intersect(d.rect, validRect);
        // Areas with the same left and right edges that touch or overlap: rows 0 to 32 and 32 to
        // 64 become one area of 64 rows.
        const bool sameColumns = dc.left == rc.left && dc.right == rc.right &&
                                 ((dc.top < rc.top && rc.top <= dc.bottom) ||
                                  (dc.top <= rc.bottom && rc.bottom < dc.bottom));
        const bool sameRows = dc.top == rc.top && dc.bottom == rc.bottom &&
                              ((dc.left < rc.left && rc.left <= dc.right) ||
                               (dc.left <= rc.right && rc.right < dc.right));
        if (sameColumns || sameRows || rectContains(rc, dc)) {
            r = united(r, d.rect);
            areas.erase(areas.begin() + static_cast<std::ptrdiff_t>(i));
            merged = true;
        }
    }
    areas.emplace_back(r, psm, bw, mask, linear);
    // Areas that only span the drawn rectangle between them leave drawn
    // pixels that memory lacks.
    if (!rectEmpty(drawnRect) && areas.front().channels == GSPsmChannelMask(Psm()) &&
        (areas.size() <= 1 || idleFrames != 0) && dirtyAreasCover(this, drawnRect)) {
        // Memory is now newer than all that was drawn, so a later write has no pixels to read
        // back.
        drawnRect = {};
    }
}

// True when the target holds nothing that memory does not replace. It looks at a single area only;
// several that cover the target between them give false.
bool GSTextureCache::Target::IsFullyDirty(std::uint32_t mask) {
    const std::vector<GSDirtyArea>& areas = dirtyAreas.areas;
    if (areas.size() != 1) {
        return false;
    }
    const GSDirtyArea& a = areas.front();
    if ((a.channels & mask) == mask && rectContains(a.rect, validRect)) {
        // Only the alpha of a PSMCT32 target was overwritten. The target stays for its colour, but
        // the call forgets what was known of its alpha.
        if (mask == 8 && Psm() == PSMCT32) {
            lowAlphaKnown = false;
            highAlphaKnown = false;
            return false;
        }
        return true;
    }
    return pairedFlag && rectContains(a.rect, drawnRect);
}

} // namespace OrvexGs

namespace OrvexGs {

namespace {

// Bits a transfer writes per pixel. The callers test for 24, as with PSMCT24, where the top byte
// of the word stays as it was.
std::uint32_t transferBits(std::uint32_t psm) {
    return GSPsmTable[psm & 63].transferBitsPerPixel;
}
std::uint32_t pixelBits(std::uint32_t psm) {
    return GSPsmTable[psm & 63].bitsPerPixel;
}

// First entry in list order with this exact base and pixel size, or null. The callers use it to
// find a target's partner in the other list.
GSTextureCache::Target* firstAtBase(FastList<GSTextureCache::Target*>& list, std::uint32_t base,
                                    std::uint32_t bits) {
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        GSTextureCache::Target* u = list.Value(i);
        if (u->Base() == base && pixelBits(u->Psm()) == bits) {
            return u;
        }
    }
    return nullptr;
}

} // namespace

// Settles what a write to the blocks S to E, under the frame mask fbmsk, leaves of each target it
// meets: removed, clipped, kept for the channels the mask protects, or marked dirty in part. With
// frameOnly the depth list is not visited.
void GSTextureCache::InvalidateTargetsInRange(std::uint32_t S, std::uint32_t E, std::uint32_t psm,
                                              std::uint32_t bw, std::uint32_t fbmsk,
                                              bool frameOnly) {
    psm &= 63;
    const bool alphaMayStay = transferBits(psm) == 24 || (fbmsk & 0xFF000000u) != 0;
    const std::uint32_t w = GSWrittenChannelMask(psm, fbmsk);
    for (int k = 0; k < (frameOnly ? 1 : 2); ++k) {
        FastList<Target*>& list = targetLists[k];
        for (std::uint16_t i = list.Front(); i != 0;) {
            Target* t = list.Value(i);
            i = list.Next(i);
            const std::uint32_t base = t->Base();
            const std::uint32_t last = t->UnwrappedLastBlock();
            if (!(S == base || (base <= E && S <= last))) {
                continue;
            }
            // A write that starts at the target's base counts as covering it, however far it
            // reaches.
            const bool covers = S == base || (S < base && last <= E);
            const std::uint32_t tPsm = t->Psm();
            const bool sameBits = pixelBits(tPsm) == pixelBits(psm);
            auto removal = [&] {
                RemoveSourcesOfTarget(t);
                if (k == 1 || covers) {
                    // Set mask bits are not written, so alpha stays known if it was protected, but
                    // only where both formats have the same pixel size and the mask falls on the
                    // same bits.
                    if (!(alphaMayStay && sameBits)) {
                        t->lowAlphaKnown = false;
                        t->highAlphaKnown = false;
                    }
                    if (!((fbmsk & 0x00FFFFFFu) != 0 && sameBits)) {
                        t->colourKnown = false;
                    }
                    t->pairedFlag = false;
                }
                if (k == 0 && (t->colourKnown || t->lowAlphaKnown || t->highAlphaKnown)) {
                    if (frameOnly && GSPsmSameLayout(tPsm, psm)) {
                        // The target still holds something worth keeping. The written channels are
                        // marked for loading and count as known, since they will come from memory.
                        t->AddDirtyArea(t->validRect, tPsm, t->Width(), w, false);
                        t->colourKnown |= (w & 7) != 0;
                        t->lowAlphaKnown |= (w & 8) != 0;
                        t->highAlphaKnown |= (w & 8) != 0;
                        return;
                    }
                }
                Target* u = firstAtBase(targetLists[1 - k], base, pixelBits(tPsm));
                if (u != nullptr) {
                    // The partner at the same base in the other list is older and holds the same
                    // channels, so it is out of date too. Any other partner only loses its
                    // pairing, as this target is about to go.
                    if (u->touchSeq < t->touchSeq &&
                        GSPsmChannelMask(u->Psm()) == GSPsmChannelMask(tPsm)) {
                        if (k == 1 && GSPsmChannelMask(tPsm) == 7) {
                            u->colourKnown = false;
                            u->pairedFlag = false;
                        } else {
                            RemoveSourcesOfTarget(u);
                            RemoveTarget(u);
                        }
                    } else {
                        u->pairedFlag = false;
                    }
                }
                RemoveTarget(t);
            };
            const std::uint32_t tWidth = std::max<std::uint32_t>(t->Width(), 1);
            if (k == 1 &&
                ((GSPsmSameLayout(tPsm, psm) && tWidth == std::max<std::uint32_t>(bw, 1)) ||
                 covers)) {
                // The write starts inside the depth target. If the valid part, cut to even sizes,
                // ends no later than S, it is untouched and the target is kept with that extent.
                if (S > base && S < last) {
                    GSVector4i v = t->validRect;
                    v.right &= ~1;
                    v.bottom &= ~1;
                    if (GSLocalMemory::RectLastBlock(base, t->Width(), tPsm, v) <= S) {
                        t->ClipValidRect(v);
                        continue;
                    }
                }
                removal();
                continue;
            }
            if (covers) {
                removal();
                continue;
            }
            const std::uint32_t sw = std::max<std::uint32_t>(bw, 1);
            // The block range as a rectangle in the write's layout: S 0, E 0x4FF and a width of 10
            // make 39 / 10 + 1 = 4 page rows, 128 lines with 32-line pages.
            const GSVector4i written{
                0, 0, static_cast<int>(sw * 64),
                static_cast<int>(((E - S) / 32 / sw + 1) * GSPsmTable[psm].pageSize[1])};
            const GSVector4i r = intersect(TranslateRect(base, t->lastBlock, t->Width(), tPsm,
                                                         t->validRect, S, psm, bw, written, false),
                                           t->validRect);
            const std::uint32_t pages = (S > base ? S - base : base - S) / 32;
            // The bases are not whole rows apart and other areas are already waiting. If the new
            // area does not meet them, the target is given up.
            if (pages % tWidth != 0 && !t->dirtyAreas.areas.empty()) {
                const GSVector4i d =
                    intersect(t->dirtyAreas.TotalRect(t->regTex0, t->nativeSize), t->validRect);
                const GSVector4i meet = intersect(d, r);
                if (rectEmpty(meet)) {
                    removal();
                    continue;
                }
            }
            if (bw == t->Width() && sameBits) {
                t->AddDirtyArea(r, tPsm, t->Width(), w, false);
            }
        }
    }
}

// Acts on the first target at block b in list k. It stays if the mask protects a channel that is
// still known, and is removed with its sources otherwise.
void GSTextureCache::InvalidateTargetAt(int k, std::uint32_t b, std::uint32_t psm,
                                        std::uint32_t fbmsk, bool onlyIfDirty) {
    FastList<Target*>& list = targetLists[k];
    Target* t = nullptr;
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        Target* c = list.Value(i);
        if (c->Base() == b && !(onlyIfDirty && c->dirtyAreas.areas.empty())) {
            t = c;
            break;
        }
    }
    if (t == nullptr) {
        return;
    }
    const std::uint32_t bits = transferBits(psm);
    // The low half of alpha survives if its four mask bits are set, as with 0x0F000000. The high
    // half needs the top four, that is a mask of 0xF0000000 or more.
    const bool lowKeep =
        t->lowAlphaKnown && (bits == 24 || (bits == 32 && (fbmsk & 0x0F000000u) == 0x0F000000u));
    const bool highKeep = t->highAlphaKnown && (bits == 24 || (bits == 32 && fbmsk > 0xEFFFFFFFu));
    const bool colourKeep = t->colourKnown && bits > 23 && (fbmsk & 0x00FFFFFFu) == 0x00FFFFFFu;
    // A depth target stays only if it is a 24-bit one whose colour bits are fully protected.
    if ((lowKeep || highKeep || colourKeep) &&
        (k != 1 || (transferBits(t->Psm()) == 24 && colourKeep))) {
        t->lowAlphaKnown = lowKeep;
        t->highAlphaKnown = highKeep;
        t->colourKnown = colourKeep;
        return;
    }
    RemoveSourcesOfTarget(t);
    if (Target* u = firstAtBase(targetLists[1 - k], b, pixelBits(t->Psm()))) {
        u->pairedFlag = false;
    }
    RemoveTarget(t);
}

// Removes the colour targets that lie strictly inside t and have its width.
void GSTextureCache::RemoveContainedTargets(Target* t) {
    if (t == nullptr) {
        return;
    }
    FastList<Target*>& list = targetLists[0];
    for (std::uint16_t i = list.Front(); i != 0;) {
        Target* u = list.Value(i);
        i = list.Next(i);
        // Both ends are compared strictly, so t itself does not match, nor does a target whose
        // lastBlock is below its own base.
        if (t->Base() < u->Base() && u->Base() < u->lastBlock && u->lastBlock < t->lastBlock &&
            u->Width() == t->Width()) {
            RemoveSourcesOfTarget(u);
            RemoveTarget(u);
        }
    }
}

} // namespace OrvexGs
