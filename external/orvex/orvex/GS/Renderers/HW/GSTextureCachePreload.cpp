// Preloading a new target from GS local memory: what transfers and clears
// wrote under it becomes dirty areas to upload, and the older targets whose
// memory it covers are trimmed, moved into it or deleted. Also the page-run
// copy between targets that the hardware move uses.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSTextureCache.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {

using Target = GSTextureCache::Target;
using Source = GSTextureCache::Source;

const GSPsmInfo& fmt(std::uint32_t psm) {
    return GSPsmTable[psm & 63];
}

int pageW(std::uint32_t psm) {
    return static_cast<int>(fmt(psm).pageSize[0]);
}
int pageH(std::uint32_t psm) {
    return static_cast<int>(fmt(psm).pageSize[1]);
}
bool isDepth(std::uint32_t psm) {
    return fmt(psm).isDepth != 0;
}

bool proper(const GSVector4i& r) {
    return r.left < r.right && r.top < r.bottom;
}

bool allZero(const GSVector4i& r) {
    return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0;
}

bool sameRect(const GSVector4i& a, const GSVector4i& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

GSVector4i clampInto(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(std::max(a.left, b.left), b.right), std::min(std::max(a.top, b.top), b.bottom),
            std::min(std::max(a.right, b.left), b.right),
            std::min(std::max(a.bottom, b.top), b.bottom)};
}

bool inside(const GSVector4i& r, const GSVector4i& q) {
    return sameRect(clampInto(r, q), r);
}

GSVector4i unionOf(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

GSVector4i moved(const GSVector4i& r, int dx, int dy) {
    return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

std::uint32_t widthOr1(std::uint32_t w) {
    return w == 0 ? 1 : w;
}

void addDirty(Target* t, const GSVector4i& r, std::uint32_t psm, std::uint32_t bw) {
    t->AddDirtyArea(r, psm, bw, GSPsmChannelMask(psm), fmt(psm).transferBitsPerPixel >= 16);
}

void makeWellFormed(Target* u) {
    u->validRect = clampInto(u->validRect, u->validRect);
    u->ClipDrawnRect(u->validRect);
    u->RecomputeLastBlock();
}

bool madeFrom(const Source* s, const Target* u) {
    return s != nullptr && s->targetDerived && s->originTarget == u;
}

bool shows(const Source* s, const Target* u) {
    return s != nullptr && s->showsTargetTexture && s->originTarget == u;
}

// Moves a region pair by d; a pair of zeros (no limit) stays as it is.
std::uint64_t movePair(std::uint64_t pair, int d) {
    if (pair == 0) {
        return 0;
    }
    const auto lo = static_cast<std::uint16_t>(static_cast<std::int16_t>(pair & 0xFFFF) + d);
    const auto hi =
        static_cast<std::uint16_t>(static_cast<std::int16_t>((pair >> 16) & 0xFFFF) + d);
    return static_cast<std::uint64_t>(lo) | static_cast<std::uint64_t>(hi) << 16;
}

// Two targets of one width and format whose bases lie a whole number of
// pages apart hold the same memory where they overlap, pixel for pixel at
// the page distance: `from`'s pixels go into `to` there. A distance that is
// not a whole page row splits each page row of the one further on over two
// page rows of the other: the part past the row's end is at the start of the
// next page row.
void copyAtPageOffset(Target* from, Target* to) {
    const std::uint32_t bw = widthOr1(to->Width());
    const int pw = pageW(to->Psm());
    const int ph = pageH(to->Psm());
    const int width = static_cast<int>(bw) * pw;
    const bool ahead = from->Base() >= to->Base();
    const std::uint32_t pages =
        (ahead ? from->Base() - to->Base() : to->Base() - from->Base()) / 32;
    const int dy = static_cast<int>(pages / bw) * ph;
    const int col = static_cast<int>(pages % bw) * pw;
    GSTexture* src = from->deviceTexture;
    GSTexture* dst = to->deviceTexture;
    if (src == nullptr || dst == nullptr) {
        return;
    }
    const float s = to->upscale;
    const auto scaled = [s](int v) { return static_cast<int>(static_cast<float>(v) * s); };
    auto copy = [&](int x0, int y0, int x1, int y1, int toX, int toY) {
        const int sx = scaled(x0);
        const int sy = scaled(y0);
        const int dx = scaled(toX);
        const int dyS = scaled(toY);
        const int w = std::min({scaled(x1) - sx, src->GetWidth() - sx, dst->GetWidth() - dx});
        const int h = std::min({scaled(y1) - sy, src->GetHeight() - sy, dst->GetHeight() - dyS});
        if (w > 0 && h > 0) {
            g_gs_device->CopyRectangle(src, dst, {sx, sy, sx + w, sy + h},
                                       static_cast<std::uint32_t>(dx),
                                       static_cast<std::uint32_t>(dyS));
        }
    };
    const int bottom = from->validRect.bottom;
    if (ahead) {
        copy(0, 0, width - col, bottom, col, dy);
        if (col != 0) {
            copy(width - col, 0, width, bottom, 0, dy + ph);
        }
        return;
    }
    copy(col, dy, width, bottom, 0, 0);
    if (col != 0) {
        copy(0, dy + ph, col, bottom, width - col, 0);
    }
}

// Whether u and t are two views of one buffer that copyAtPageOffset can
// line up.
bool linedUp(const Target* u, const Target* t) {
    const std::uint32_t d = u->Base() > t->Base() ? u->Base() - t->Base() : t->Base() - u->Base();
    return u != t && u->Psm() == t->Psm() && widthOr1(u->Width()) == widthOr1(t->Width()) &&
           d % 32 == 0 && u->upscale == t->upscale && u->kind == t->kind;
}

} // namespace

void GSTextureCache::ShowReplacedTexture(const Target* t, GSTexture* old) {
    if (old == t->deviceTexture) {
        return;
    }
    for (Source* s : sources.allSources) {
        if (s->originTarget == t && s->textureShared && s->deviceTexture == old) {
            s->deviceTexture = t->deviceTexture;
            s->upscale = t->upscale;
        }
    }
}

void GSTextureCache::SwapTargetTexture(Target* u, GSTexture* tex, Source* source) {
    GSTexture* old = u->deviceTexture;
    u->deviceTexture = tex;
    targetMemory += GSTextureCacheMemorySize(tex);
    bool kept = false;
    if (madeFrom(source, u) && source->textureShared && source->deviceTexture == old) {
        // Still counted with the targets: its origin is u.
        source->textureShared = false;
        source->showsTargetTexture = false;
        kept = true;
    }
    // Others that showed the old texture show memory that has moved.
    std::vector<Source*> stale;
    for (Source* s : sources.allSources) {
        if (s != source && s->textureShared && s->deviceTexture == old) {
            stale.push_back(s);
        }
    }
    for (Source* s : stale) {
        sources.Remove(s);
    }
    if (!kept) {
        targetMemory -= GSTextureCacheMemorySize(old);
        if (old != nullptr) {
            g_gs_device->ReturnToPool(old);
        }
    }
}

namespace {

// The preload of one new target t: what local memory holds under it becomes
// dirty areas, then each older target over the same memory is trimmed, moved
// into t or deleted. The steps share the request's buffer (base, width,
// format), the area A the draw asked for inside the full size F, and, once
// the first stage is done, t's memory span V .. Et.
class TargetPreload {
public:
    TargetPreload(GSTextureCache& cache, GIFRegTEX0 req, const GSVector2i& size,
                  const GSVector2i& area, bool display, bool preload, bool keepContents,
                  const GSVector4i& drawRect, Target* t, Source* source)
        : cache(cache), rbase(static_cast<std::uint32_t>(req.TBP0)),
          rbw(static_cast<std::uint32_t>(req.TBW)), rpsm(static_cast<std::uint32_t>(req.PSM)),
          size(size), A{0, 0, area.x, area.y}, F{0, 0, size.x, size.y}, display(display),
          preload(preload), keepContents(keepContents), drawRect(drawRect), t(t), source(source),
          records(cache.transferRecords) {}

    bool LeavesMemoryAlone() const;
    void DirtyAreasFromMemory();
    void MeasureTarget();
    // False when t took all it could from u and the preload ends.
    bool ReconcileOlder(Target* u);
    // The memory found was last written only by clears a draw did in memory.
    bool OnlyClearsFound() const { return used && clearsOnly; }

private:
    // An older target u and where its memory lies: blocks ubase .. Eu (n of
    // them), bwu pages wide; overlap tells whether t's span meets them.
    struct Older {
        Target* u;
        std::uint32_t ubase;
        std::uint32_t upsm;
        std::uint32_t Eu;
        std::uint32_t n;
        std::uint32_t bwu;
        bool overlap;
    };
    Older Measure(Target* u) const;

    void TakeClearOfBuffer();
    void DirtyAreasFromRecentWrites(std::uint32_t E);
    GSVector4i RectOfWriteInTarget(const GSTransferRecord& r) const;

    void TrimAroundDepthTarget(const Older& o);
    void CutDepthRowsBelow(const Older& o);
    bool ReconcileSameFormatColour(const Older& o);
    void TrimOtherWidth(const Older& o);
    void TakeLowerHalf(const Older& o);
    void MoveOlderInto(const Older& o, std::uint32_t pageOff);
    void CopyOlderPixels(const Older& o, int dx, int dy, int bottom);
    void ShowTargetInSource(const Older& o, int dx, int dy);
    void TrimOtherFormat(const Older& o);

    GSTextureCache& cache;
    const std::uint32_t rbase;
    const std::uint32_t rbw;
    const std::uint32_t rpsm;
    const GSVector2i size;
    const GSVector4i A;
    const GSVector4i F;
    const bool display;
    const bool preload;
    const bool keepContents;
    const GSVector4i drawRect;
    Target* const t;
    Source* const source;
    std::vector<GSTransferRecord>* const records;
    bool used = false;
    bool clearsOnly = false;
    // t's span, set by MeasureTarget.
    GSVector4i V;
    std::uint32_t tbase = 0;
    std::uint32_t tbwRaw = 0;
    std::uint32_t tpsm = 0;
    std::uint32_t Et = 0;
    std::uint32_t bwt = 1;
};

// Nothing is loaded for depth while depth support is off, nor for a buffer
// of width 0 asked for more than one page.
bool TargetPreload::LeavesMemoryAlone() const {
    return (GSConfig.UserHacks_DisableDepthSupport && isDepth(rpsm)) ||
           (rbw == 0 && (size.x > pageW(rpsm) || size.y > pageH(rpsm)));
}

// t stands for the asked area from now on; a displayed or preloaded target
// loads all its memory, a draw that writes all of the area loads nothing,
// and any other load what the recent writes under it wrote.
void TargetPreload::DirtyAreasFromMemory() {
    t->validRect = t->ValidRectAbsent() ? A : unionOf(t->validRect, A);
    t->RecomputeLastBlock();
    const std::uint32_t E = GSLocalMemory::RectEndBlock(rbase, rbw, rpsm, F);
    if (display || preload) {
        TakeClearOfBuffer();
        addDirty(t, F, rpsm, rbw);
    } else if (!keepContents && sameRect(drawRect, A)) {
        // The draw writes all of the area: nothing to load.
    } else if (records != nullptr && !records->empty()) {
        DirtyAreasFromRecentWrites(E);
    }
}

// A clear that the last two draws did in memory at the buffer's base and
// width is used up: the memory holds nothing but that clear.
void TargetPreload::TakeClearOfBuffer() {
    if (records == nullptr) {
        return;
    }
    for (std::size_t i = records->size(); i-- > 0;) {
        const GSTransferRecord& r = (*records)[i];
        if (r.drawNumber + 1 < g_gs_draw_counter) {
            break;
        }
        if (r.localMove == 3 && r.bitbltbuf.DBP == rbase && r.bitbltbuf.DBW == rbw) {
            records->erase(records->begin() + static_cast<std::ptrdiff_t>(i));
            used = clearsOnly = true;
            break;
        }
    }
}

// The writes of the last 500 draws over blocks rbase .. E in the buffer's
// layout, newest first, are gathered until one spans all those blocks (one
// of the buffer itself grows t's valid area, and one at its base ending at
// E is used up) or their union covers F; what lies in F becomes dirty, all
// of F when the contents are kept.
void TargetPreload::DirtyAreasFromRecentWrites(std::uint32_t E) {
    const std::uint64_t newest = records->back().drawNumber;
    GSVector4i U{0, 0, 0, 0};
    bool first = true;
    for (std::size_t i = records->size(); i-- > 0;) {
        const GSTransferRecord r = (*records)[i];
        if (r.drawNumber + 500 < newest) {
            break;
        }
        const auto bp = static_cast<std::uint32_t>(r.bitbltbuf.DBP);
        const auto bw = static_cast<std::uint32_t>(r.bitbltbuf.DBW);
        const auto psm = static_cast<std::uint32_t>(r.bitbltbuf.DPSM);
        const std::uint32_t rEnd = GSLocalMemory::RectEndBlock(bp, bw, psm, r.rect);
        if (!(rEnd >= rbase && GSLocalMemory::RectStartBlock(bp, bw, psm, r.rect) <= E &&
              GSPsmSameLayout(psm, rpsm))) {
            continue;
        }
        const GSVector4i q = RectOfWriteInTarget(r);
        U = proper(U) ? unionOf(U, q) : q;
        clearsOnly = first ? r.localMove == 3 : clearsOnly && r.localMove == 3;
        first = false;
        used = true;
        if (bp <= rbase && rEnd >= E) {
            if (bp == rbase && bw == rbw && psm == rpsm) {
                t->GrowValidRect(r.rect, true);
            }
            if (bp == rbase && rEnd == E) {
                records->erase(records->begin() + static_cast<std::ptrdiff_t>(i));
            }
            break;
        }
        if (sameRect(clampInto(U, F), F)) {
            break;
        }
    }
    const GSVector4i inF = clampInto(U, F);
    if (proper(inF)) {
        addDirty(t, keepContents ? F : inF, rpsm, rbw);
    }
}

// Where a write lies in t: translated page by page when the page
// translation can place it (whole pages when it is of the other kind), as
// it is at t's base, else where its blocks fall.
GSVector4i TargetPreload::RectOfWriteInTarget(const GSTransferRecord& r) const {
    const auto bp = static_cast<std::uint32_t>(r.bitbltbuf.DBP);
    const auto bw = static_cast<std::uint32_t>(r.bitbltbuf.DBW);
    const auto psm = static_cast<std::uint32_t>(r.bitbltbuf.DPSM);
    if (GSTextureCache::TextureRectMapsToTarget(bp, bw, psm, r.rect, rbase, rpsm, rbw)) {
        if (isDepth(psm) == isDepth(rpsm)) {
            return GSTextureCache::TranslateRectIntoTarget(t, bp, psm, bw, r.rect, true);
        }
        const int pw = pageW(psm);
        const int ph = pageH(psm);
        const GSVector4i paged{r.rect.left / pw * pw, r.rect.top / ph * ph,
                               (r.rect.right + pw - 1) / pw * pw,
                               (r.rect.bottom + ph - 1) / ph * ph};
        return GSTextureCache::TranslateRectIntoTarget(t, bp & ~31u, psm, bw, paged, true);
    }
    if (bp == rbase) {
        return r.rect;
    }
    GSTextureCache::TranslationKey key;
    key.sourcePsm = static_cast<std::int32_t>(psm);
    key.sourceBase = bp;
    key.sourceWidth = bw;
    key.sourceRect = r.rect;
    key.targetPsm = static_cast<std::int32_t>(rpsm);
    key.targetBase = rbase;
    key.targetWidth = rbw;
    key.targetValidRect = F;
    return cache.LocateBlockInTarget(key).rect;
}

// t's span the older targets are measured against: its valid area (the
// asked one while it has none) and the blocks it takes.
void TargetPreload::MeasureTarget() {
    V = proper(t->validRect) ? t->validRect : A;
    tbase = t->Base();
    tbwRaw = t->Width();
    tpsm = t->Psm();
    Et = GSLocalMemory::RectEndBlock(tbase, tbwRaw, tpsm, V);
    bwt = widthOr1(tbwRaw);
}

TargetPreload::Older TargetPreload::Measure(Target* u) const {
    Older o{u, u->Base(), u->Psm(), u->UnwrappedLastBlock(), 0, widthOr1(u->Width()), false};
    o.n = o.Eu - o.ubase + 1;
    o.overlap = GSTextureCache::WriteTouchesRange(o.ubase, o.Eu, tbase, tbwRaw, tpsm, V);
    return o;
}

// A depth target t trims the older ones of shared channels it overlaps; a
// colour target takes an older one of its format over, else trims it.
bool TargetPreload::ReconcileOlder(Target* u) {
    const Older o = Measure(u);
    if (t->kind == 1) {
        TrimAroundDepthTarget(o);
        return true;
    }
    if (o.upsm == tpsm && o.overlap) {
        return ReconcileSameFormatColour(o);
    }
    TrimOtherFormat(o);
    return true;
}

// An older target of shared channels that t overlaps at another base: one
// before t, of t's width, ends at t's page row (unless t's columns run past
// the row's end); one starting inside t on a whole page row forgets its
// colour when t's format holds no alpha and u knows alpha, else loses the
// rows t covers.
void TargetPreload::TrimAroundDepthTarget(const Older& o) {
    const auto& [u, ubase, upsm, Eu, n, bwu, overlap] = o;
    if (!overlap || !GSPsmSharesChannels(tpsm, upsm) || ubase == tbase) {
        return;
    }
    if (tbase > ubase) {
        if (tbwRaw != u->Width()) {
            return;
        }
        const std::uint32_t pages = (tbase - ubase) / 32;
        const std::uint32_t col = pages % bwu;
        if (col + static_cast<std::uint32_t>(std::max(V.right, 0) / 64) > tbwRaw) {
            return;
        }
        const int rows = static_cast<int>(pages / bwu) * pageH(upsm);
        u->validRect.bottom = std::min(u->validRect.bottom, rows);
        if (!u->ValidRectAbsent()) {
            makeWellFormed(u);
        }
        return;
    }
    const std::uint32_t pages = (ubase - tbase) / 32;
    if (pages % bwu != 0) {
        return;
    }
    if (GSPsmChannelMask(tpsm) == 7 && u->HasKnownAlpha()) {
        if (isDepth(upsm) == isDepth(tpsm)) {
            u->colourKnown = false;
        }
        return;
    }
    CutDepthRowsBelow(o);
}

// u, starting inside t, loses its rows up to t's end: its base moves down
// by them and its texture is shifted up. Less than 16 blocks of t's whole
// page rows in u leave it as it is; a cut that leaves no row drops it.
void TargetPreload::CutDepthRowsBelow(const Older& o) {
    const auto& [u, ubase, upsm, Eu, n, bwu, overlap] = o;
    const std::uint32_t ahead = Et > ubase ? Et - ubase : 0;
    const int rows = static_cast<int>(((ahead + 31) / 32) / bwu) * pageH(upsm);
    const int tph = pageH(tpsm);
    const GSVector4i vRows{V.left, V.top, V.right, V.bottom / tph * tph};
    const std::int64_t kb =
        static_cast<std::int64_t>(GSLocalMemory::RectLastBlock(tbase, tbwRaw, tpsm, vRows)) + 1 -
        static_cast<std::int64_t>(ubase);
    if (kb < 16) {
        return;
    }
    if (rows >= u->nativeSize.y) {
        cache.DeleteTargetForSource(u, source);
        return;
    }
    const float us = u->upscale;
    u->regTex0.TBP0 = GSLocalMemory::RectStartBlock(
        ubase, u->Width(), upsm, {0, rows, u->validRect.right, u->validRect.bottom});
    u->validRect.bottom -= rows;
    if (!u->ValidRectAbsent()) {
        makeWellFormed(u);
    }
    if (!proper(u->validRect)) {
        cache.DeleteTargetForSource(u, source);
        return;
    }
    GSTexture* old = u->deviceTexture;
    GSTexture* tex = g_gs_device->CreateLike(old, true, true);
    if (tex == nullptr) {
        return;
    }
    g_gs_device->CopyRectangle(
        old, tex,
        {0, static_cast<int>(static_cast<float>(rows) * us), old->GetWidth(), old->GetHeight()}, 0,
        0);
    cache.SwapTargetTexture(u, tex, source);
}

// An older colour target of t's format over its memory, in order: one of
// another width is trimmed or dropped; one t starts at a column of, whose
// draw runs past the row's end, goes while it has dirty areas; one of which
// t is the lower half
// gives t that half and ends the preload; one t starts inside copies its
// pixels into t; one starting inside t is moved into t and goes.
bool TargetPreload::ReconcileSameFormatColour(const Older& o) {
    const auto& [u, ubase, upsm, Eu, n, bwu, overlap] = o;
    const std::uint32_t pageOff =
        static_cast<std::uint32_t>(std::abs(static_cast<int>(ubase) - static_cast<int>(tbase))) /
        32;
    if (bwt != bwu) {
        TrimOtherWidth(o);
        return true;
    }
    const std::uint32_t col = pageOff % bwt;
    if (col != 0 &&
        col + static_cast<std::uint32_t>((drawRect.right - drawRect.left) / pageW(rpsm)) > bwt &&
        !u->dirtyAreas.areas.empty()) {
        cache.DeleteTargetForSource(u, source);
        return true;
    }
    if (tbase == ubase + n / 2 && tbwRaw == u->Width() && tbwRaw != 0) {
        TakeLowerHalf(o);
        return false;
    }
    if (ubase < tbase && linedUp(u, t)) {
        // t starts inside u, which holds the newest pixels of
        // that memory.
        u->UploadDirtyAreas(false);
        t->UploadDirtyAreas(false);
        t->colourKnown |= u->colourKnown;
        t->lowAlphaKnown |= u->lowAlphaKnown;
        t->highAlphaKnown |= u->highAlphaKnown;
        copyAtPageOffset(u, t);
        return true;
    }
    if (!(ubase > tbase && Et > ubase)) {
        return true;
    }
    MoveOlderInto(o, pageOff);
    return true;
}

// Of another width: one the draw's source shows stays; one before t whose
// span ends inside t ends where t starts, on a whole row of its own width
// (and goes when nothing is left); an idle one goes unless the contents are
// kept.
void TargetPreload::TrimOtherWidth(const Older& o) {
    const auto& [u, ubase, upsm, Eu, n, bwu, overlap] = o;
    if (shows(source, u)) {
        return;
    }
    if (ubase < tbase && Eu <= Et) {
        const std::uint32_t R = (bwu * 64 / static_cast<std::uint32_t>(pageW(rpsm))) * 32;
        if (R != 0 && (tbase - ubase) % R == 0) {
            const int rows = static_cast<int>((tbase - ubase) / R) * pageH(rpsm);
            u->validRect = clampInto(u->validRect, {0, 0, u->nativeSize.x, rows});
            if (!proper(u->validRect)) {
                cache.DeleteTargetForSource(u, source);
            }
        }
    } else if (!keepContents && u->idleFrames > 0) {
        cache.DeleteTargetForSource(u, source);
    }
}

// t is the lower half of u: when the contents are kept at u's scale and
// kind and u drew below its upper half, t takes those pixels (as dirty
// areas when u's own dirty areas cover them, else copied with what u knows
// of its channels); u keeps its upper half.
void TargetPreload::TakeLowerHalf(const Older& o) {
    Target* u = o.u;
    const GSVector4i v = u->validRect;
    const int half = v.bottom / 2;
    const GSVector4i L{v.left, v.top, v.right, half};
    if (keepContents && u->upscale == t->upscale && u->kind == t->kind &&
        !inside(u->drawnRect, L)) {
        const GSVector4i Q =
            clampInto(clampInto({v.left, v.top + half, v.right, 2 * half}, u->drawnRect),
                      {0, 0, t->nativeSize.x, half + t->nativeSize.y});
        const float s = t->upscale;
        const GSVector4i Qs{static_cast<int>(static_cast<float>(Q.left) * s),
                            static_cast<int>(static_cast<float>(Q.top) * s),
                            static_cast<int>(static_cast<float>(Q.right) * s),
                            static_cast<int>(static_cast<float>(Q.bottom) * s)};
        const GSVector4i up = moved(Qs, 0, -half);
        if (!u->dirtyAreas.areas.empty() &&
            inside(Qs, u->dirtyAreas.TotalRect(u->regTex0, u->nativeSize))) {
            addDirty(t, up, tpsm, tbwRaw);
        } else {
            u->UploadDirtyAreas(false);
            if (inside(t->validRect, up)) {
                t->dirtyAreas.areas.clear();
            } else {
                t->UploadDirtyAreas(false);
            }
            t->colourKnown = u->colourKnown;
            t->lowAlphaKnown = u->lowAlphaKnown;
            t->highAlphaKnown = u->highAlphaKnown;
            t->alphaMaxSeen = u->alphaMaxSeen;
            t->alphaMinSeen = u->alphaMinSeen;
            t->alphaRescaled = u->alphaRescaled;
            if (proper(Qs)) {
                g_gs_device->CopyRectangle(u->deviceTexture, t->deviceTexture, Qs, 0, 0);
            }
        }
    }
    if (!u->ValidRectAbsent()) {
        u->validRect = clampInto(u->validRect, L);
        u->ClipDrawnRect(L);
        u->RecomputeLastBlock();
    }
}

// u starts inside t on a whole page row: t grows to hold u's rows at their
// page offset, takes u's pixels there unless the scales differ or the draw
// overwrites them anyway, the draw's source made from u shows t instead, and
// u goes.
void TargetPreload::MoveOlderInto(const Older& o, std::uint32_t pageOff) {
    const auto& [u, ubase, upsm, Eu, n, bwu, overlap] = o;
    const std::uint32_t pages = std::min(n / 32, (Et - ubase) / 32);
    const int rowsPx = static_cast<int>((pages + bwt - 1) / bwt) * pageH(upsm);
    if (rowsPx == 0 || pages % bwt != 0) {
        return;
    }
    const int dy = static_cast<int>(pageOff / bwt) * pageH(upsm);
    const int dx = static_cast<int>(pageOff % bwt) * pageW(upsm);
    const int bottom = tbwRaw == u->Width() ? u->validRect.bottom + dy : dy + rowsPx;
    if (bottom > t->nativeSize.y &&
        !t->ResizeTexture(t->nativeSize.x, bottom, true, false, nullptr, false)) {
        logDevWarning("Failed to resize target on preload? Draw %lld",
                      static_cast<long long>(g_gs_draw_counter));
        return;
    }
    const bool skipCopy =
        u->upscale != t->upscale ||
        ((used || (!keepContents && !preload)) &&
         proper(clampInto({u->validRect.left, dy, u->validRect.right, bottom}, drawRect)));
    if (!skipCopy) {
        CopyOlderPixels(o, dx, dy, bottom);
    }
    if (madeFrom(source, u)) {
        ShowTargetInSource(o, dx, dy);
    }
    cache.DeleteTargetForSource(u, source);
}

// u's rows dy .. bottom land at (dx, dy) in t, clipped to t's texture: a
// plain copy when u knows colour and alpha, else a stretch of the channels
// it knows.
void TargetPreload::CopyOlderPixels(const Older& o, int dx, int dy, int bottom) {
    Target* u = o.u;
    const float s = t->upscale;
    const int dxs = static_cast<int>(static_cast<float>(dx) * s);
    const int dys = static_cast<int>(static_cast<float>(dy) * s);
    GSTexture* ut = u->deviceTexture;
    GSTexture* tt = t->deviceTexture;
    int w = std::max(std::min(tt->GetWidth(), ut->GetWidth()) - dxs, 0);
    int h = static_cast<int>(static_cast<float>(bottom - dy) * u->upscale);
    u->UploadDirtyAreas(false);
    t->UploadDirtyAreas(false);
    t->colourKnown |= u->colourKnown;
    t->lowAlphaKnown |= u->lowAlphaKnown;
    t->highAlphaKnown |= u->highAlphaKnown;
    if (u->colourKnown && u->HasKnownAlpha()) {
        const int tw = static_cast<int>(static_cast<float>(t->nativeSize.x) * s);
        const int th = static_cast<int>(static_cast<float>(t->nativeSize.y) * s);
        if (dxs + w > tw || dys + h > th) {
            w = std::min(w, tw - dxs);
            h = std::min(h, th - dys);
        }
        if (w > 0 && h > 0) {
            g_gs_device->CopyRectangle(ut, tt, {0, 0, w, h}, static_cast<std::uint32_t>(dxs),
                                       static_cast<std::uint32_t>(dys));
        }
    } else if (w > 0 && h > 0) {
        const GSVector4 src{0.0f, 0.0f, static_cast<float>(w) / static_cast<float>(ut->GetWidth()),
                            static_cast<float>(h) / static_cast<float>(ut->GetHeight())};
        const GSVector4 dst{static_cast<float>(dxs), static_cast<float>(dys),
                            static_cast<float>(dxs + w), static_cast<float>(dys + h)};
        g_gs_device->StretchRectChannels(ut, src, tt, dst, u->colourKnown, u->colourKnown,
                                         u->colourKnown, u->HasKnownAlpha(), 32, 32);
    }
}

// The source shows t from now on: a texture it owned goes back, and t's
// stays t's; its region moves with u's pixels.
void TargetPreload::ShowTargetInSource(const Older& o, int dx, int dy) {
    Target* u = o.u;
    if (!source->textureShared && source->hashEntry == nullptr &&
        source->deviceTexture != nullptr && source->deviceTexture != u->deviceTexture) {
        cache.targetMemory -= GSTextureCacheMemorySize(source->deviceTexture);
        g_gs_device->ReturnToPool(source->deviceTexture);
    }
    source->originTarget = t;
    source->deviceTexture = t->deviceTexture;
    source->textureShared = true;
    source->showsTargetTexture = true;
    source->region.bits = movePair(source->region.bits & 0xFFFFFFFFu, dx) |
                          movePair(source->region.bits >> 32, dy) << 32;
}

// An older colour target of another format (or one t's span misses): at
// t's base and inside t's span it goes unless the draw's source was made
// from it; over t, on a whole row of its own, one before t ends where t
// starts, and one inside t loses the rows up to t's end, its base moving
// down and its texture shifted up.
void TargetPreload::TrimOtherFormat(const Older& o) {
    const auto& [u, ubase, upsm, Eu, n, bwu, overlap] = o;
    if (ubase == tbase && u->lastBlock <= Et && !madeFrom(source, u)) {
        cache.DeleteTargetForSource(u, source);
        return;
    }
    if (!overlap) {
        return;
    }
    const std::uint32_t R = (bwu * 64 / static_cast<std::uint32_t>(pageW(upsm))) * 32;
    if (R == 0) {
        return;
    }
    if (tbase > ubase) {
        if ((tbase - ubase) % R == 0) {
            const int rows = static_cast<int>((tbase - ubase) / R) * pageH(upsm);
            const GSVector4i v = u->validRect;
            u->validRect = clampInto(v, {v.left, v.top, v.right, rows});
            if (!allZero(u->validRect)) {
                makeWellFormed(u);
            }
        }
        return;
    }
    const std::uint32_t d = Et - ubase;
    if (d % R != 0) {
        return;
    }
    const int rows = static_cast<int>(d / R) * pageH(upsm);
    const GSVector4i v = u->validRect;
    u->validRect = clampInto(v, {v.left, v.top, v.right, v.bottom - rows});
    u->regTex0.TBP0 = (ubase + d) % 0x4000;
    GSTexture* old = u->deviceTexture;
    GSTexture* tex = g_gs_device->CreateLike(old, true, true);
    if (tex == nullptr) {
        return;
    }
    const float us = u->upscale;
    g_gs_device->CopyRectangle(old, tex,
                               {0, static_cast<int>(static_cast<float>(rows) * us),
                                static_cast<int>(static_cast<float>(u->nativeSize.x) * us),
                                static_cast<int>(static_cast<float>(u->nativeSize.y) * us)},
                               0, 0);
    cache.SwapTargetTexture(u, tex, source);
}

} // namespace

bool GSTextureCache::LoadTargetFromMemory(GIFRegTEX0 req, const GSVector2i& size,
                                          const GSVector2i& area, bool display, bool preload,
                                          bool keepContents, const GSVector4i& drawRect, Target* t,
                                          Source* source) {
    TargetPreload load(*this, req, size, area, display, preload, keepContents, drawRect, t, source);
    // What transfers and clears wrote under t becomes dirty areas.
    if (!load.LeavesMemoryAlone()) {
        load.DirtyAreasFromMemory();
    }
    // The older targets over the same memory, render targets first.
    load.MeasureTarget();
    for (int k = 0; k < 2; ++k) {
        FastList<Target*>& list = targetLists[k];
        for (std::uint16_t i = list.Front(); i != 0;) {
            const std::uint16_t next = list.Next(i);
            Target* u = list.Value(i);
            i = next;
            if (u != t && !load.ReconcileOlder(u)) {
                return load.OnlyClearsFound();
            }
        }
    }
    return load.OnlyClearsFound();
}

void GSTextureCache::TakeNewerOverlappingPixels(Target* t) {
    // Least recently used first, so where several overlap the one drawn
    // last lands last.
    FastList<Target*>& list = targetLists[t->kind];
    const GSVector4i V = t->validRect;
    for (std::uint16_t i = list.Back(); i != 0; i = list.Prev(i)) {
        Target* u = list.Value(i);
        if (!linedUp(u, t) || u->touchSeq <= t->touchSeq || !proper(u->validRect) ||
            !WriteTouchesRange(u->Base(), u->UnwrappedLastBlock(), t->Base(), t->Width(), t->Psm(),
                               V)) {
            continue;
        }
        u->UploadDirtyAreas(false);
        t->UploadDirtyAreas(false);
        copyAtPageOffset(u, t);
    }
}

void GSTextureCache::CopyPageRun(Target* S, std::uint32_t srcWidth, std::uint32_t srcFirstPage,
                                 Target* D, std::uint32_t dstWidth, std::uint32_t dstFirstPage,
                                 std::uint32_t count, std::uint8_t shader) {
    const int pw = pageW(D->Psm());
    const int ph = pageH(D->Psm());
    const std::uint32_t sw = widthOr1(srcWidth);
    const std::uint32_t dw = widthOr1(dstWidth);
    const float snw = static_cast<float>(S->nativeSize.x);
    const float snh = static_cast<float>(S->nativeSize.y);
    const float s = D->upscale;
    std::vector<GSStretchRect> rects(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t sp = srcFirstPage + i;
        const std::uint32_t dp = dstFirstPage + i;
        const float sx = static_cast<float>((sp % sw) * static_cast<std::uint32_t>(pw));
        const float sy = static_cast<float>((sp / sw) * static_cast<std::uint32_t>(ph));
        const float dx = static_cast<float>((dp % dw) * static_cast<std::uint32_t>(pw));
        const float dy = static_cast<float>((dp / dw) * static_cast<std::uint32_t>(ph));
        GSStretchRect& r = rects[i];
        r.src = {sx / snw, sy / snh, (sx + static_cast<float>(pw)) / snw,
                 (sy + static_cast<float>(ph)) / snh};
        r.dst = {dx * s, dy * s, (dx + static_cast<float>(pw)) * s,
                 (dy + static_cast<float>(ph)) * s};
        r.tex = S->deviceTexture;
        r.linear = 0;
        r.writeMask = 0xF;
    }
    const auto sc = static_cast<ShaderConvert>(shader);
    const std::uint32_t mask = sc == ShaderConvert::DEPTH32_TO_RGB8 ? 7u : 15u;
    const bool depthOut = (D->deviceTexture->GetType() & GSTexture::TypeDepth) != 0;
    g_gs_device->DrawStretchBatch(rects.data(), count, D->deviceTexture,
                                  GSMakeConvertConfig(sc, mask, depthOut, false));
}

} // namespace OrvexGs
