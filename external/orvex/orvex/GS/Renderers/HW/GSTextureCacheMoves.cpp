// Local-to-local moves carried out between the device textures of cached
// targets instead of in local memory: the general copy (with a temporary
// texture for overlapping moves in one target), the 16-bit half swap inside
// a 32-bit target as a shuffle draw, and page runs between 64-pixel-wide
// buffers. Consecutive page moves are re-based onto the targets the first
// one found.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "orvex/GS/GS.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {

constexpr const char* kSizeListGrow = "FastList<struct GSTextureCache::TargetHeightElem>::Grow";
constexpr int kMoveHeightLimit = 0x500;
constexpr std::uint32_t kRemembered = 10;

const GSPsmInfo& fmt(std::uint32_t psm) {
    return GSPsmTable[psm & 63];
}

int kindOf(std::uint32_t psm) {
    return fmt(psm).isDepth != 0 ? 1 : 0;
}

int roundUp(int v, int unit) {
    return (v + unit - 1) / unit * unit;
}

int scaled(int v, float s) {
    return static_cast<int>(static_cast<float>(v) * s);
}

bool overlaps(const GSVector4i& a, const GSVector4i& b) {
    return std::max(a.left, b.left) < std::min(a.right, b.right) &&
           std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

bool depthLike(const GSTexture* tex) {
    return (tex->GetType() & GSTexture::TypeDepth) != 0 ||
           tex->GetFormat() == GSTexture::Format::R32F;
}

GSVector4 toFloat(const GSVector4i& r) {
    return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right),
            static_cast<float>(r.bottom)};
}

GSVector4 normalised(const GSVector4i& r, const GSTexture* tex) {
    const auto w = static_cast<float>(tex->GetWidth());
    const auto h = static_cast<float>(tex->GetHeight());
    return {static_cast<float>(r.left) / w, static_cast<float>(r.top) / h,
            static_cast<float>(r.right) / w, static_cast<float>(r.bottom) / h};
}

// One copy of `from` (texels of sTex) to (x, y) of dTex; `convert` chooses
// the stretch over the plain copy.
void copyRect(GSTexture* sTex, const GSVector4i& from, GSTexture* dTex, int x, int y,
              bool alphaOnly, bool convert, int srcBits, int dstBits) {
    const GSVector4i to{x, y, x + from.width(), y + from.height()};
    if (alphaOnly) {
        g_gs_device->StretchRectChannels(sTex, normalised(from, sTex), dTex, toFloat(to), false,
                                         false, false, true, 32, 32);
    } else if (!convert) {
        g_gs_device->CopyRectangle(sTex, dTex, from, static_cast<std::uint32_t>(x),
                                   static_cast<std::uint32_t>(y));
    } else {
        g_gs_device->ConvertFormatStretch(sTex, normalised(from, sTex), dTex, toFloat(to), false,
                                          srcBits, dstBits);
    }
}

// Whether block `b` lies in [base, last] of a range that may wrap.
bool blockInRange(std::uint32_t b, std::uint32_t base, std::uint32_t unwrappedLast) {
    if (b < base) {
        b += 0x4000;
    }
    return b >= base && b <= unwrappedLast;
}

} // namespace

bool GSTextureCache::MoveShuffleInTarget(std::uint32_t sbp, std::uint32_t sbw, std::uint32_t psm,
                                         int sx, int sy, int dx, int dy, int w, int h) {
    if (psm != PSMCT16) {
        return false;
    }
    auto* renderer = dynamic_cast<GSRendererHW*>(g_gs_renderer);
    FastList<Target*>& list = targetLists[0];
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        Target* t = list.Value(i);
        if (t->Psm() != PSMCT32 || !blockInRange(sbp, t->Base(), t->UnwrappedLastBlock())) {
            continue;
        }
        const TranslationResult at =
            LocateRectInTarget(sbp, sbw, PSMCT16, GSVector4i{sx, sy, sx + w, sy + h}, t);
        if (!at.found) {
            continue;
        }
        if (std::abs(dx - sx) != 8 || dy != sy || renderer == nullptr) {
            return false;
        }
        const bool left = dx < sx;
        const int x0 = std::min(sx, dx) + at.rect.left;
        const int y0 = sy + at.rect.top;
        const GSVector4i rect{x0, y0, x0 + w, y0 + h};
        t->ApplyRTADecorrection();
        t->UploadDirtyAreas(false);
        GSHardwareDrawSetup& setup = renderer->PrepareHLEHardwareDraw(
            t->deviceTexture, nullptr, t->upscale, t->deviceTexture, t->upscale, rect);
        setup.colormask = left ? 0x3 : 0xC;
        setup.ps.Set(PixelField::SHUFFLE, 1);
        setup.ps.Set(PixelField::SHUFFLE_ACROSS, 1);
        setup.ps.Set(PixelField::WRITE_RG, left ? 1 : 0);
        setup.ps.Set(PixelField::PROCESS_RG, left ? 2 : 0);
        setup.ps.Set(PixelField::PROCESS_BA, left ? 0 : 2);
        renderer->EndHLEHardwareDraw();
        if (!left) {
            t->alphaMinSeen = 0;
            t->alphaMaxSeen = 255;
            t->alphaNotUniform = true;
        }
        return true;
    }
    return false;
}

bool GSTextureCache::MovePagesBetweenTargets(std::uint32_t sbp, std::uint32_t dbp,
                                             std::uint32_t psm, int sx, int sy, int dx, int dy,
                                             int w, int h) {
    if (!GSIsPageAlignedRect(psm, GSVector4i{sx, sy, sx + w, sy + h}) ||
        !GSIsPageAlignedRect(psm, GSVector4i{dx, dy, dx + w, dy + h})) {
        return false;
    }
    const GSPsmInfo& f = fmt(psm);
    const int pw = static_cast<int>(f.pageSize[0]);
    const int ph = static_cast<int>(f.pageSize[1]);
    const auto rows = static_cast<std::uint32_t>(h / ph);
    const auto s0 = static_cast<std::uint32_t>(sx / pw + sy / ph);
    const auto d0 = static_cast<std::uint32_t>(dx / pw + dy / ph);
    const std::uint32_t sLast = (rows + s0) * 32 + sbp - 1;
    const std::uint32_t dLast = (rows + d0) * 32 + dbp - 1;
    auto holds = [](const Target* t, std::uint32_t first, std::uint32_t last) {
        const std::uint32_t end = t->UnwrappedLastBlock();
        if (first < t->Base()) {
            first += 0x4000;
            last += 0x4000;
        }
        return first >= t->Base() && last <= end;
    };
    Target* S = nullptr;
    Target* D = nullptr;
    for (int k = 0; k < 2 && (S == nullptr || D == nullptr); ++k) {
        FastList<Target*>& list = targetLists[k];
        for (std::uint16_t i = list.Front(); i != 0 && (S == nullptr || D == nullptr);
             i = list.Next(i)) {
            Target* t = list.Value(i);
            if (t->Psm() != psm) {
                continue;
            }
            if (S == nullptr && holds(t, sbp, sLast)) {
                S = t;
            }
            if (D == nullptr && holds(t, dbp, dLast)) {
                D = t;
            }
        }
    }
    if (S == nullptr || D == nullptr || ((sbp - S->Base()) & 31) != 0 ||
        ((dbp - D->Base()) & 31) != 0) {
        return false;
    }
    // The source part is brought up to date before its pages are copied,
    // and the destination's older dirty areas are uploaded first, as the
    // copy overwrites only the pages it moves.
    S->idleFrames = 0;
    const GSVector4i part =
        TranslateRectIntoTarget(S, sbp, psm, 1, GSVector4i{sx, sy, sx + w, sy + h}, true);
    if (!part.empty()) {
        S->UploadDirtyAreasOverlapping(part);
    }
    D->UploadDirtyAreas(false);
    // The pages are copied as stored: both sides must hold alpha the same
    // way, or a rescaled destination takes the source's native alpha as
    // rescaled (or the other way round).
    S->ApplyRTADecorrection();
    D->ApplyRTADecorrection();
    CopyPageRun(S, S->Width(), s0 + (sbp - S->Base()) / 32, D, D->Width(),
                d0 + (dbp - D->Base()) / 32, rows,
                static_cast<std::uint8_t>(kindOf(psm) != 0 ? ShaderConvert::DEPTH_COPY
                                                           : ShaderConvert::COPY));
    return true;
}

GSTextureCache::Target* GSTextureCache::FindTargetHoldingMove(std::uint32_t dbp, std::uint32_t dbw,
                                                              std::uint32_t dpsm,
                                                              const GSVector4i& rect) {
    FastList<Target*>& list = targetLists[kindOf(dpsm)];
    // One at the move's own base, of whatever width, is the draw lookup's to
    // take or adapt.
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        if (list.Value(i)->Base() == dbp) {
            return nullptr;
        }
    }
    // PSMT8H is the top byte of each 32-bit word: its blocks and pages lie
    // as those of the 32-bit formats.
    const bool alphaOfWords = dpsm == PSMT8H;
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        Target* t = list.Value(i);
        const bool layout =
            alphaOfWords ? fmt(t->Psm()).bitsPerPixel == 32 : GSPsmSameLayout(t->Psm(), dpsm);
        // A target that runs past the end of memory holds its first blocks
        // again above 0x4000.
        const std::uint32_t from =
            dbp < t->Base() && t->UnwrappedLastBlock() >= 0x4000 ? dbp + 0x4000 : dbp;
        if (std::max(t->Width(), 1u) != std::max(dbw, 1u) || !layout ||
            !t->ContainsRect(from, dbw, dpsm, rect)) {
            continue;
        }
        const GSVector4i r = TranslateRectIntoTarget(t, dbp, dpsm, dbw, rect, false);
        if (!r.empty() && r.left >= t->validRect.left && r.top >= t->validRect.top &&
            r.right <= t->validRect.right && r.bottom <= t->validRect.bottom) {
            return t;
        }
    }
    return nullptr;
}

namespace {

using Target = GSTextureCache::Target;

// One local-to-local move done between targets. The steps share the move's
// two ends (base, width, format, corner), its size, and what the steps found:
// the source and destination targets, whether the destination was found or
// moved away from the move's own base (rebased), whether it is a target that
// holds the destination buffer inside it (intoHeld), and the corners and
// size at the source's scale.
class GpuMove {
public:
    GpuMove(GSTextureCache& cache, std::uint32_t sbp, std::uint32_t sbw, std::uint32_t spsm, int sx,
            int sy, std::uint32_t dbp, std::uint32_t dbw, std::uint32_t dpsm, int dx, int dy, int w,
            int h)
        : cache(cache), sbw(sbw), spsm(spsm), dbw(dbw), dpsm(dpsm), w(w), h(h), calledSbp(sbp),
          calledDbp(dbp), alphaOnly(spsm == PSMT8H && dpsm == PSMT8H), sbp(sbp), dbp(dbp), sx(sx),
          sy(sy), dx(dx), dy(dy) {}

    bool TakenBySpecialCase();
    bool FormatsCopyable() const;
    void ContinuePageCopy();
    bool FindEnds();
    bool HasDestination() const { return dst != nullptr; }
    bool MakeDestination();
    bool PlaceInTargets();
    bool FitTextures();
    bool CopyPixels();
    void CarryKnownChannels();
    void ExpectNextPage();
    void MarkWritten();

private:
    bool DestinationSizeKnown(std::uint32_t key);
    bool GrowDestinationHeight();

    GSTextureCache& cache;
    const std::uint32_t sbw;
    const std::uint32_t spsm;
    const std::uint32_t dbw;
    const std::uint32_t dpsm;
    const int w;
    const int h;
    const std::uint32_t calledSbp;
    const std::uint32_t calledDbp;
    const bool alphaOnly;
    std::uint32_t sbp;
    std::uint32_t dbp;
    int sx;
    int sy;
    int dx;
    int dy;
    bool rebased = false;
    bool intoHeld = false;
    Target* src = nullptr;
    Target* dst = nullptr;
    int ssx = 0;
    int ssy = 0;
    int sdx = 0;
    int sdy = 0;
    int sw = 0;
    int sh = 0;
    bool full = false;
};

// Within one format, a 16-bit half swap inside a colour target and page
// runs between 64-pixel-wide buffers have moves of their own.
bool GpuMove::TakenBySpecialCase() {
    if (spsm != dpsm) {
        return false;
    }
    if (sbp == dbp && fmt(spsm).isDepth == 0 &&
        cache.MoveShuffleInTarget(sbp, sbw, spsm, sx, sy, dx, dy, w, h)) {
        return true;
    }
    return sbw == 1 && dbw == 1 &&
           cache.MovePagesBetweenTargets(sbp, dbp, spsm, sx, sy, dx, dy, w, h);
}

// Both ends store pixels of one size and neither holds palette indices
// (the top bytes of 32-bit words excepted).
bool GpuMove::FormatsCopyable() const {
    return !(fmt(spsm).bitsPerPixel != fmt(dpsm).bitsPerPixel ||
             ((fmt(spsm).paletteSize != 0 || fmt(dpsm).paletteSize != 0) && !alphaOnly));
}

// A move where the last one expected the next page of a page-by-page copy
// continues in the targets that one found; any other forgets them.
void GpuMove::ContinuePageCopy() {
    std::int32_t* memo = cache.moveMemo;
    if (memo[0] == static_cast<std::int32_t>(sbp) && memo[2] == static_cast<std::int32_t>(dbp)) {
        const auto srcBase = static_cast<std::uint32_t>(memo[1]);
        const GSVector4i valid{0, 0, 64 * static_cast<int>(std::max(sbw, 1u)), dy + h};
        const GSVector4i moved = GSTextureCache::TranslateRect(
            srcBase, GSLocalMemory::RectLastBlock(srcBase, sbw, spsm, valid), sbw, spsm, valid, sbp,
            spsm, sbw, GSVector4i{sx, sy, sx + w, sy + h}, false);
        const int ox = moved.left - sx;
        const int oy = moved.top - sy;
        sx += ox;
        sy += oy;
        dx += ox;
        dy += oy;
        sbp = srcBase;
        dbp = static_cast<std::uint32_t>(memo[3]);
        rebased = true;
    }
    std::fill(std::begin(cache.moveMemo), std::end(cache.moveMemo), -1);
}

// The targets at both bases. False when there is no source, or an
// alpha-only move has no 32-bit target to write into.
bool GpuMove::FindEnds() {
    src = cache.FindTargetAtBase(sbp, static_cast<int>(std::max(sbw, 1u)), kindOf(spsm), 0);
    dst = cache.FindTargetAtBase(dbp, static_cast<int>(std::max(dbw, 1u)), kindOf(dpsm), 0);
    // An alpha-only move changes one byte of words a target must already
    // hold, so a target holding the destination counts like one at its base.
    if (alphaOnly && dst == nullptr) {
        dst = cache.FindTargetHoldingMove(dbp, dbw, dpsm, GSVector4i{dx, dy, dx + w, dy + h});
        intoHeld = dst != nullptr;
    }
    if (alphaOnly && (dst == nullptr || fmt(dst->Psm()).bitsPerPixel != 32)) {
        return false;
    }
    // A move within one buffer below the end of the target at its base goes
    // to the page row it lands on.
    if (dst != nullptr && !intoHeld && dbp == sbp && dst->nativeSize.y < dy) {
        dbp += static_cast<std::uint32_t>(dy / static_cast<int>(fmt(dst->Psm()).pageSize[1])) *
               dbw * 32;
        dbp &= 0x3FFF;
        dy = 0;
        dst = cache.FindTargetAtBase(dbp, static_cast<int>(std::max(dbw, 1u)), kindOf(dpsm), 0);
    }
    if (src == nullptr) {
        return false;
    }
    // A destination inside a buffer a target already holds goes into that
    // target: a second target over the same blocks would keep the target's
    // old pixels there, and a read or write-back through it would bring them
    // back over what the move wrote.
    if (dst == nullptr) {
        dst = cache.FindTargetHoldingMove(dbp, dbw, dpsm, GSVector4i{dx, dy, dx + w, dy + h});
        intoHeld = dst != nullptr;
    }
    return true;
}

// No target holds the destination: the draw lookup finds or makes one of
// the source's scale and kind (a new one when it gives none), sized by the
// buffer's lately seen size or the source's valid area; a move to another
// corner, or wider than the buffer, needs that size to be known.
bool GpuMove::MakeDestination() {
    const std::uint32_t key = (dpsm & 0x3F) << 20 | (dbw & 0x3F) << 14 | (dbp & 0x3FFF);
    const bool offset = (dx != 0 || dy != 0) && (dx != sx || dy != sy || dbw != src->Width());
    if ((offset || static_cast<int>(dbw) < (w + 63) / 64) && !DestinationSizeKnown(key)) {
        return false;
    }
    const GSVector2i size = dx == 0 && dy == 0
                                ? cache.LookupTargetSize(dbp, dbw, dpsm, roundUp(w, 64), h, true)
                                : GSVector2i{src->validRect.right, src->validRect.bottom};
    GSTextureCache::DrawRequest req;
    req.tex0.TBP0 = dbp;
    req.tex0.TBW = dbw;
    req.tex0.PSM = dpsm;
    req.size = size;
    req.upscale = src->upscale;
    req.kind = src->kind;
    req.used = true;
    req.writeMask = 0;
    req.preload = false;
    req.keepColour = true;
    req.keepAlpha = true;
    dst = cache.TargetForDraw(req);
    if (dst == nullptr) {
        dst = Target::Allocate(req.tex0, size.x, size.y, src->upscale, src->kind, true);
        if (dst == nullptr) {
            return false;
        }
    } else {
        rebased = true;
        if (dst->pairedFlag || static_cast<int>(dst->Width()) * 64 < dx + w) {
            dst->regTex0.TBP0 = dbp;
            dst->regTex0.TBW = dbw;
            dst->regTex0.PSM = dpsm;
        }
    }
    dst->GrowValidRect(GSVector4i{dx, dy, dx + w, dy + h}, true);
    dst->readBias = src->readBias;
    return true;
}

// Only a size seen lately says how big the buffer there is; the size
// found moves to the front of the list.
bool GpuMove::DestinationSizeKnown(std::uint32_t key) {
    FastList<GSTextureCache::TargetHeightElem>& sizes = cache.targetSizes;
    std::uint16_t found = 0;
    for (std::uint16_t i = sizes.Front(); i != 0; i = sizes.Next(i)) {
        if (sizes.Value(i).key == key) {
            found = i;
            break;
        }
    }
    if (found == 0 || sizes.Value(found).idleFrames > kRemembered) {
        return false;
    }
    const GSTextureCache::TargetHeightElem e = sizes.Value(found);
    sizes.Erase(found);
    GSTextureCache::InsertOrDie(sizes, e, kSizeListGrow);
    return true;
}

// Both targets at one scale; a corner given at a block inside a target
// moves to the target's own base, and the move fails when the rectangle
// does not land in it.
bool GpuMove::PlaceInTargets() {
    if (src->upscale != dst->upscale) {
        return false;
    }
    const auto intoOwnBase = [&](Target* t, std::uint32_t bp, std::uint32_t psm, std::uint32_t bw,
                                 int& x, int& y) {
        const GSVector4i r = GSTextureCache::TranslateRectIntoTarget(
            t, bp, psm, bw, GSVector4i{x, y, x + w, y + h}, false);
        if (r.empty()) {
            return false;
        }
        x = r.left;
        y = r.top;
        return true;
    };
    if (src->Base() != sbp && !intoOwnBase(src, sbp, spsm, sbw, sx, sy)) {
        return false;
    }
    if (dst->Base() != dbp) {
        if (!intoOwnBase(dst, dbp, dpsm, dbw, dx, dy)) {
            return false;
        }
        rebased = true;
    }
    return true;
}

// The move's rectangles at the source's scale lie inside both textures: a
// destination found elsewhere grows to the buffer's size, both bring up
// their dirty areas first (and the target of the other kind at the
// destination's base goes), and a destination too short grows to hold it.
bool GpuMove::FitTextures() {
    const float s = src->upscale;
    ssx = scaled(sx, s);
    ssy = scaled(sy, s);
    sdx = scaled(dx, s);
    sdy = scaled(dy, s);
    sw = scaled(w, s);
    sh = scaled(h, s);
    if (ssx + sw > src->deviceTexture->GetWidth() || ssy + sh > src->deviceTexture->GetHeight()) {
        return false;
    }
    if (rebased) {
        const GSVector2i need =
            cache.LookupTargetSize(dst->Base(), dbw, dpsm, roundUp(dx + w, 64), dy + h, true);
        dst->ResizeTexture(std::max(need.x, dst->nativeSize.x), std::max(need.y, dst->nativeSize.y),
                           true, false, nullptr, false);
    }
    src->UploadDirtyAreasOverlapping(GSVector4i{sx, sy, sx + w, sy + h});
    dst->UploadDirtyAreas(false);
    cache.InvalidateTargetAt(1 - dst->kind, dst->Base(), 0, 0, false);
    if (sdx + sw <= dst->deviceTexture->GetWidth() && sdy + sh > dst->deviceTexture->GetHeight() &&
        !GrowDestinationHeight()) {
        return false;
    }
    return !(sdx + sw > dst->deviceTexture->GetWidth() ||
             sdy + sh > dst->deviceTexture->GetHeight());
}

// Up to 0x500 lines, to a whole block row, remembered as the buffer's size.
bool GpuMove::GrowDestinationHeight() {
    if (dy + h > kMoveHeightLimit) {
        return false;
    }
    const int height = roundUp(dy + h, static_cast<int>(fmt(dpsm).blockSize[1]));
    cache.LookupTargetSize(dst->Base(), dst->Width(), dst->Psm(), dst->nativeSize.x, height, true);
    return dst->ResizeTexture(dst->nativeSize.x, height, true, false, nullptr, false);
}

// A move that does not cover a colour destination's valid area leaves both
// targets' alpha as stored; the pixels go through a temporary when source
// and destination overlap in one buffer, and are converted between kinds.
bool GpuMove::CopyPixels() {
    full = dst->kind == 0 && dx <= dst->validRect.left && dy <= dst->validRect.top &&
           dx + w >= dst->validRect.right && dy + h >= dst->validRect.bottom;
    if (!full) {
        src->ApplyRTADecorrection();
        dst->ApplyRTADecorrection();
    }
    const GSVector4i from{ssx, ssy, ssx + sw, ssy + sh};
    // Direct3D 11 and 12 go through the temporary for every move inside
    // one target; those devices do not exist in this build.
    if ((sbp == dbp || src == dst) && overlaps(from, GSVector4i{sdx, sdy, sdx + sw, sdy + sh})) {
        GSTexture* tmp =
            g_gs_device->CreateSimilar(src->deviceTexture, GSVector2i{sw, sh}, false, true);
        if (tmp == nullptr) {
            logError("(HW Move) Failed to allocate temporary %dx%d texture on HW move", w, h);
            return false;
        }
        const bool convert = depthLike(tmp);
        copyRect(src->deviceTexture, from, tmp, 0, 0, alphaOnly, convert, 32, 32);
        copyRect(tmp, GSVector4i{0, 0, sw, sh}, dst->deviceTexture, sdx, sdy, alphaOnly, convert,
                 32, 32);
        g_gs_device->ReturnToPool(tmp);
    } else if (src->kind == dst->kind) {
        copyRect(src->deviceTexture, from, dst->deviceTexture, sdx, sdy, alphaOnly,
                 depthLike(src->deviceTexture), 32, 32);
    } else {
        const int bits = fmt(dpsm).transferBitsPerPixel;
        copyRect(src->deviceTexture, from, dst->deviceTexture, sdx, sdy, alphaOnly, true,
                 bits == 16 ? 16 : 32, bits);
    }
    return true;
}

// The destination knows what the source knew of the channels the
// destination format writes (of a 4-bit alpha half, that half alone).
void GpuMove::CarryKnownChannels() {
    const std::uint32_t c = GSPsmChannelMask(dpsm);
    if ((c & 7) != 0) {
        dst->colourKnown |= src->colourKnown;
    }
    if ((c & 8) != 0) {
        if (dpsm == PSMT4HH) {
            dst->highAlphaKnown |= src->highAlphaKnown;
        } else if (dpsm == PSMT4HL) {
            dst->lowAlphaKnown |= src->lowAlphaKnown;
        } else {
            dst->highAlphaKnown |= src->highAlphaKnown;
            dst->lowAlphaKnown |= src->lowAlphaKnown;
        }
        dst->alphaMaxSeen = src->alphaMaxSeen;
        dst->alphaMinSeen = src->alphaMinSeen;
        dst->alphaNotUniform |= src->alphaNotUniform;
    }
}

// The next move of a page-by-page copy is expected to continue where
// this one ended.
void GpuMove::ExpectNextPage() {
    const GSPsmInfo& sf = fmt(src->Psm());
    const int pw = static_cast<int>(sf.pageSize[0]);
    const int ph = static_cast<int>(sf.pageSize[1]);
    const bool alignedY = sy % ph == 0 && (sy + h) % ph == 0;
    const bool alignedX = sx % pw == 0 && (sx + w) % pw == 0;
    // The continuation re-bases the destination by the source's offset, which
    // says nothing about where a move into the middle of a target lands.
    if (!(alignedX || alignedY) || intoHeld) {
        return;
    }
    std::int64_t nextSrc = -1;
    std::int64_t nextDst = -1;
    if (w == pw && h == ph) {
        nextSrc = calledSbp + 32;
        nextDst = calledDbp + 32;
    } else if (w == pw) {
        nextSrc = GSLocalMemory::RectStartBlock(src->Base(), src->Width(), src->Psm(),
                                                GSVector4i{sx + w, 0, sx + 2 * w, h});
        nextDst = GSLocalMemory::RectStartBlock(dst->Base(), dst->Width(), dst->Psm(),
                                                GSVector4i{dx + w, 0, dx + 2 * w, h});
    } else if (h == ph) {
        nextSrc = GSLocalMemory::RectStartBlock(src->Base(), src->Width(), src->Psm(),
                                                GSVector4i{0, sy + h, w, sy + 2 * h});
        nextDst = GSLocalMemory::RectStartBlock(dst->Base(), dst->Width(), dst->Psm(),
                                                GSVector4i{0, dy + h, w, dy + 2 * h});
    }
    if (nextSrc < 0) {
        return;
    }
    auto b = static_cast<std::uint32_t>(nextSrc) & 0x3FFF;
    if (b < src->Base()) {
        b += 0x4000;
    }
    if (b >= src->Base() && b < src->UnwrappedLastBlock()) {
        std::int32_t* memo = cache.moveMemo;
        memo[0] = static_cast<std::int32_t>(nextSrc & 0x3FFF);
        memo[1] = static_cast<std::int32_t>(src->Base());
        memo[2] = static_cast<std::int32_t>(nextDst & 0x3FFF);
        memo[3] = static_cast<std::int32_t>(dst->Base());
    }
}

// The destination holds and has drawn the moved rectangle (a colour
// destination covered whole takes the source's alpha scale), and sources
// over the written blocks are stale.
void GpuMove::MarkWritten() {
    const GSVector4i dstRect{dx, dy, dx + w, dy + h};
    dst->GrowValidRect(dstRect, true);
    dst->MarkDrawnRect(dstRect, true);
    if (full) {
        dst->alphaRescaled = src->alphaRescaled;
    }
    cache.InvalidateWrittenArea(dbp, dbw, dpsm, dstRect, false);
}

} // namespace

bool GSTextureCache::MoveOnGpu(std::uint32_t sbp, std::uint32_t sbw, std::uint32_t spsm, int sx,
                               int sy, std::uint32_t dbp, std::uint32_t dbw, std::uint32_t dpsm,
                               int dx, int dy, int w, int h, std::uint32_t direction) {
    RecordSharpShimmerMove(sbp, sbw, spsm, sx, sy, dbp, dbw, dpsm, dx, dy, w, h, direction);
    GpuMove move(*this, sbp, sbw, spsm, sx, sy, dbp, dbw, dpsm, dx, dy, w, h);
    if (move.TakenBySpecialCase()) {
        return true;
    }
    if (!move.FormatsCopyable()) {
        return false;
    }
    move.ContinuePageCopy();
    if (!move.FindEnds() || (!move.HasDestination() && !move.MakeDestination())) {
        return false;
    }
    if (!move.PlaceInTargets() || !move.FitTextures() || !move.CopyPixels()) {
        return false;
    }
    move.CarryKnownChannels();
    move.ExpectNextPage();
    move.MarkWritten();
    return true;
}

} // namespace OrvexGs
