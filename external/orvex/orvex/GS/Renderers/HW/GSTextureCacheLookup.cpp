/*
 * Finds the cached target that a draw can render into and reshapes it to the draw's format, size
 * and scale. TargetForDraw searches the list of the wanted kind first and then the other kind,
 * dropping conflicting targets on the way. A hit of the wanted kind is changed in place by
 * AdaptFoundTarget; failing that, a target of the other kind can be the model for a new one built
 * by ConvertOtherKindTarget. Both work on shared state: the target lists, the targetMemory total
 * and each target's dirty areas, valid rectangle and known-content flags. The order of steps
 * matters, because pending uploads are described in a target's old layout.
 */
#include <algorithm>
#include <cmath>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSTextureCache.h"

namespace OrvexGs {

namespace {

constexpr const char* kTargetListGrow = "FastList<class GSTextureCache::Target *>::Grow";

// The mask keeps the index within 0 to 63, so higher bits in psm are ignored.
const GSPsmInfo& fmt(std::uint32_t psm) {
    return GSPsmTable[psm & 63];
}

int bppOf(std::uint32_t psm) {
    return fmt(psm).bitsPerPixel;
}

// Kept apart from bppOf: the 24-bit depth test in AdaptFoundTarget needs this width, while the
// choice between 16-bit and 32-bit layouts compares bppOf.
int trbppOf(std::uint32_t psm) {
    return fmt(psm).transferBitsPerPixel;
}

bool isDepthPsm(std::uint32_t psm) {
    return fmt(psm).isDepth != 0;
}

// Clamps each edge on its own. A rectangle outside b collapses onto b's edge instead of turning
// inside out: 10 to 20 against 0 to 8 gives 8 to 8. Callers compare the result with b to learn
// whether a covers all of it.
GSVector4i clampInto(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(std::max(a.left, b.left), b.right), std::min(std::max(a.top, b.top), b.bottom),
            std::min(std::max(a.right, b.left), b.right),
            std::min(std::max(a.bottom, b.top), b.bottom)};
}

bool contains(const GSVector4i& outer, const GSVector4i& inner) {
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

// Rounds up so that a fractional scale does not cut off the last partial pixel: 5 at scale 1.5 is
// 7.5 and gives 8.
int ceilScaled(int v, float scale) {
    return static_cast<int>(std::ceil(static_cast<float>(v) * scale));
}

void returnToPool(GSTexture* tex) {
    if (tex != nullptr) {
        g_gs_device->ReturnToPool(tex);
    }
}

// Gives t a new texture (at a new upscale) and takes the sources that show
// t along, before the caller lets the old texture go.
void replaceTexture(GSTextureCache::Target* t, GSTexture* tex, float upscale) {
    // The old pointer is kept because its size still has to come off the total and
    // ShowReplacedTexture needs it after t has moved on. Releasing the old texture is left to the
    // caller.
    GSTexture* old = t->deviceTexture;
    g_texture_cache->targetMemory += GSTextureCacheMemorySize(tex);
    g_texture_cache->targetMemory -= GSTextureCacheMemorySize(old);
    t->deviceTexture = tex;
    t->upscale = upscale;
    g_texture_cache->ShowReplacedTexture(t, old);
}

// Works out a texture that holds both the request and the present target, so a target does not
// shrink. A 640x448 target asked for 512x512 at scale 2 gives 640x512 native, 1280x1024 scaled and
// a copy rectangle of 1280x896.
void sizeStep(GSTextureCache::TargetSizeRequest& req, const GSTextureCache::Target* t) {
    // A request beyond the old size in either direction leaves a strip that the copy does not
    // reach, so the new texture has to start cleared.
    req.clear = t->nativeSize.x < req.requestedWidth || t->nativeSize.y < req.requestedHeight;
    req.newWidth = std::max(req.requestedWidth, t->nativeSize.x);
    req.newHeight = std::max(req.requestedHeight, t->nativeSize.y);
    req.scaledWidth = ceilScaled(req.newWidth, req.upscale);
    req.scaledHeight = ceilScaled(req.newHeight, req.upscale);
    req.copyRect = {0, 0, std::ceil(static_cast<float>(t->nativeSize.x) * req.upscale),
                    std::ceil(static_cast<float>(t->nativeSize.y) * req.upscale)};
}

// The union of the dirty areas in a format, each widened to whole blocks
// and clamped to a rectangle.
GSVector4i dirtyUnion(const GSTextureCache::Target* t, GIFRegTEX0 layout, const GSVector4i& clamp) {
    // The inverted start values let the first area set all four edges. With no dirty areas the
    // inverted rectangle itself comes back, so callers check that the list is not empty first.
    GSVector4i u{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (std::size_t i = 0; i < t->dirtyAreas.areas.size(); ++i) {
        const GSVector4i r = t->dirtyAreas.ScaledRectClamped(i, layout, clamp, true);
        u = {std::min(u.left, r.left), std::min(u.top, r.top), std::max(u.right, r.right),
             std::max(u.bottom, r.bottom)};
    }
    return u;
}

// Keeps the top five bits of each colour byte and the top bit of alpha. 0x80FF8040 packs to
// 0xFE08.
std::uint32_t packRgb5a1(std::uint32_t v) {
    return ((v >> 3) & 0x1F) | (((v >> 11) & 0x1F) << 5) | (((v >> 19) & 0x1F) << 10) |
           (((v >> 31) & 1) << 15);
}

// Puts the bits back in the high end of each byte and leaves the low ones zero, so a round trip
// loses precision: 0xFE08 becomes 0x80F88040, where the blue byte was 0xFF before packing.
std::uint32_t unpackRgb5a1(std::uint32_t v) {
    return ((v & 0x1F) << 3) | (((v >> 5) & 0x1F) << 11) | (((v >> 10) & 0x1F) << 19) |
           (((v >> 15) & 1) << 31);
}

} // namespace

// Runs in a fixed order: scale, 24-bit depth view, 16/32-bit reinterpretation, then either filling
// in missing colour or discarding old content. Later steps use the size, format and flags left by
// earlier ones. Null comes back when a texture cannot be created or resized.
GSTextureCache::Target* GSTextureCache::AdaptFoundTarget(TargetSizeRequest& size, Target* t,
                                                         const DrawRequest& req, bool display) {
    const std::uint32_t rpsm = static_cast<std::uint32_t>(req.tex0.PSM);
    Source* source = req.source;

    // Upscale.
    if (t->upscale != size.upscale) {
        if (req.keepScale && (req.kind == 1 || (!req.shuffle && t->unitScaleWhileUpscaling &&
                                                t->Width() == req.tex0.TBW))) {
            // Here the request gives way to the target, not the other way round. Writing the scale
            // into size keeps the later steps and the final clear test working with the scale the
            // texture really has.
            size.upscale = t->upscale;
        } else {
            sizeStep(size, t);
            GSTexture* old = t->deviceTexture;
            GSTexture* tex = g_gs_device->CreateSimilarSized(old, size.scaledWidth,
                                                             size.scaledHeight, size.clear, true);
            if (tex == nullptr) {
                return nullptr;
            }
            if (size.upscale == 1.0f && t->kind == 0) {
                // The factor is cut to a whole number, so a target at scale 2.5 is downsampled
                // with factor 2.
                const auto factor = static_cast<std::uint32_t>(static_cast<int>(t->upscale));
                const int off = GSConfig.halfPixelOffset == 4 ? static_cast<int>(factor) : 0;
                g_gs_device->DownsampleFiltered(old, tex, factor, GSVector2i{off, off},
                                                GSVector4{0, 0, static_cast<float>(t->nativeSize.x),
                                                          static_cast<float>(t->nativeSize.y)});
            } else {
                // Filtering is limited to colour going to a scale other than 1. Depth is copied
                // unfiltered, since a blend of two depths would be a value that neither pixel had.
                const bool linear = size.upscale != 1.0f && t->kind == 0 && !req.keepScale;
                g_gs_device->ConvertFormatToRect(old, tex, size.copyRect, linear, 32, 32);
            }
            // Saved before replaceTexture overwrites it, because the choice between pooling and
            // deleting depends on the scale on both sides of the change. Going from 2 to 3 deletes
            // the old texture, as neither side is 1.
            const float oldUpscale = t->upscale;
            replaceTexture(t, tex, size.upscale);
            if ((GSConfig.UserHacks_NativePaletteDraw || t->unitScaleWhileUpscaling ||
                 size.upscale == 1.0f) &&
                (oldUpscale == 1.0f || size.upscale == 1.0f)) {
                returnToPool(old);
            } else {
                delete old;
            }
            t->nativeSize = {size.newWidth, size.newHeight};
            // Set after the release test above, which reads the previous value. A later draw with
            // keepScale uses this flag to leave the target at unit scale.
            t->unitScaleWhileUpscaling = size.upscale == 1.0f && GSConfig.upscaleMultiplier > 1.0f;
            if (source != nullptr && source->targetDerived && source->originTarget == t &&
                source->textureShared) {
                // A draw that samples the target it renders to still holds the texture just
                // released, so its source is moved to the new texture and scale.
                source->deviceTexture = t->deviceTexture;
                source->upscale = t->upscale;
            }
        }
    }

    // 24-bit depth view of a 32-bit depth target.
    bool skipReinterpret = false;
    // Applies while the top byte of a 32-bit depth target may hold something, which a 24-bit view
    // must not see. From here on size.upscale equals t->upscale, whichever of the two the scale
    // step changed.
    if (req.kind == 1 && t->kind == 1 && trbppOf(t->Psm()) == 32 && trbppOf(rpsm) == 24 &&
        t->alphaMaxSeen > 0) {
        sizeStep(size, t);
        GSTexture* old = t->deviceTexture;
        GSTexture* tex =
            g_gs_device->CreateSimilarSized(old, size.scaledWidth, size.scaledHeight, false, true);
        if (tex == nullptr) {
            return nullptr;
        }
        g_gs_device->ConvertFormatToRect(old, tex, size.copyRect, false, 32, 24);
        replaceTexture(t, tex, t->upscale);
        returnToPool(old);
        // A zero range records that the top byte is gone. The test above then fails for the next
        // 24-bit draw and the conversion is not repeated.
        t->alphaMaxSeen = t->alphaMinSeen = 0;
        skipReinterpret = true;
    }

    // Reinterpretation between 16 and 32 bits.
    const int tb = bppOf(t->Psm());
    const int rb = bppOf(rpsm);
    if (!skipReinterpret && (req.used || req.kind == 1) && std::abs(tb - rb) == 16) {
        // Pending uploads go in first, while the valid rectangle and format still describe the
        // layout they were recorded for.
        t->UploadDirtyAreas(t->alphaMaxSeen <= 128);
        size.newWidth = t->nativeSize.x;
        size.newHeight = t->nativeSize.y;
        size.scaledWidth = ceilScaled(t->nativeSize.x, t->upscale);
        size.scaledHeight = ceilScaled(t->nativeSize.y, t->upscale);
        size.copyRect = {std::ceil(static_cast<float>(t->validRect.left) * t->upscale),
                         std::ceil(static_cast<float>(t->validRect.top) * t->upscale),
                         std::ceil(static_cast<float>(t->validRect.right) * t->upscale),
                         std::ceil(static_cast<float>(t->validRect.bottom) * t->upscale)};
        const float nw = static_cast<float>(t->nativeSize.x);
        const float nh = static_cast<float>(t->nativeSize.y);
        // The source area as fractions of the old texture. It has to be taken before the valid
        // rectangle is rescaled below, or the copy would read from the wrong rows.
        const GSVector4 uv{static_cast<float>(t->validRect.left) / nw,
                           static_cast<float>(t->validRect.top) / nh,
                           static_cast<float>(t->validRect.right) / nw,
                           static_cast<float>(t->validRect.bottom) / nh};
        bool needCopy = true;
        if (!req.shuffle || tb == 16) {
            // The same memory holds twice as many 16-bit pixels as 32-bit ones, and the difference
            // is put into the height. Valid rows 0 to 224 of a 32-bit target become 0 to 448 in 16
            // bits; the other direction halves them.
            if (tb > rb) {
                const int oldY1 = t->validRect.bottom;
                t->validRect.top *= 2;
                t->validRect.bottom *= 2;
                size.copyRect.top *= 2;
                size.copyRect.bottom *= 2;
                if (size.newHeight < t->validRect.bottom) {
                    size.newHeight = t->validRect.bottom;
                    size.scaledHeight = ceilScaled(size.newHeight, t->upscale);
                    // Tells whether the old valid area stopped short of the texture's bottom.
                    // Bottom 224 in a height of 224 gives 1.0, so no separate copy is made and the
                    // resize below gets the rectangle instead.
                    needCopy = static_cast<float>(oldY1) / nh != 1.0f;
                }
            } else {
                size.copyRect.top /= 2;
                size.copyRect.bottom /= 2;
                t->validRect.top /= 2;
                t->validRect.bottom /= 2;
            }
        }
        if (!req.shuffle) {
            GSTexture* old = t->deviceTexture;
            const bool sourceTakes = source != nullptr && source->originTarget == t;
            if (sourceTakes) {
                // A source that reads this same target takes over the old texture, in the old
                // format the draw wants to sample. It no longer shares with the target, which is
                // why the old texture must not go back to the pool on this path.
                source->deviceTexture = old;
                source->showsTargetTexture = false;
                source->textureShared = false;
            }
            if (!needCopy) {
                const GSVector4i rect{
                    static_cast<int>(size.copyRect.left), static_cast<int>(size.copyRect.top),
                    static_cast<int>(size.copyRect.right), static_cast<int>(size.copyRect.bottom)};
                if (!t->ResizeTexture(size.newWidth, size.newHeight, true, true, &rect,
                                      sourceTakes)) {
                    return nullptr;
                }
            } else {
                GSTexture* tex = g_gs_device->CreateSimilarSized(
                    old, size.scaledWidth, size.scaledHeight, size.clear, true);
                if (tex == nullptr) {
                    return nullptr;
                }
                g_gs_device->ConvertFormatStretch(old, uv, tex, size.copyRect, false, 32, 32);
                if (sourceTakes) {
                    // The old texture lives on in the source, so only the new size is added to the
                    // total and nothing is taken off.
                    targetMemory += GSTextureCacheMemorySize(tex);
                    t->deviceTexture = tex;
                    ShowReplacedTexture(t, old);
                } else {
                    replaceTexture(t, tex, t->upscale);
                    returnToPool(old);
                }
                t->nativeSize = {size.newWidth, size.newHeight};
            }
        }
        // Descriptor fix-up.
        const bool sameBits = tb == rb;
        if (sameBits && isDepthPsm(t->Psm()) == isDepthPsm(rpsm)) {
            if (t->Psm() == PSMT8H) {
                t->regTex0.PSM = PSMCT32;
                t->colourKnown = false;
            }
        } else if (!req.shuffle || tb == 16) {
            if (isDepthPsm(t->Psm()) != isDepthPsm(rpsm) || t->Width() != req.tex0.TBW) {
                t->formatFlag = rb != 16;
            }
            if (!(req.shuffle && tb > 16)) {
                t->regTex0.TBW = req.tex0.TBW;
                t->regTex0.PSM = req.tex0.PSM;
            }
        } else if (t->Psm() == PSMT8H) {
            // PSMT8H covers just the top byte of a 32-bit pixel. Once the target counts as full
            // 32-bit colour its lower bytes have no known content, and clearing the flag lets the
            // fill-in step below supply them.
            t->regTex0.PSM = PSMCT32;
            t->colourKnown = false;
        }
    } else if (!skipReinterpret && tb == rb && isDepthPsm(t->Psm()) == isDepthPsm(rpsm) &&
               t->Psm() == PSMT8H) {
        // The same widening from the top byte to full 32-bit colour, for a draw that needs no
        // 16/32-bit reinterpretation.
        t->regTex0.PSM = PSMCT32;
        t->colourKnown = false;
    }

    // Colour fill-in.
    const bool keepFlag = req.keepColour || req.keepAlpha;
    const std::uint32_t mask = fmt(rpsm).pixelMask;
    const bool covers = clampInto(req.drawRect, t->validRect) == t->validRect;
    // Old pixels matter if the draw asks to keep them or leaves part of the valid area untouched.
    // Then missing colour has to be found before the draw.
    if (keepFlag || !covers) {
        const auto& areas = t->dirtyAreas.areas;
        // One pending upload that carries all three colour channels over the whole valid area will
        // supply the colour by itself, so nothing else needs loading.
        const bool oneCovering = areas.size() == 1 && (areas[0].channels & 7) == 7 &&
                                 contains(t->dirtyAreas.ScaledRectClamped(
                                              0, t->regTex0, {0, 0, INT32_MAX, INT32_MAX}, false),
                                          t->validRect);
        const bool pairedCovering =
            t->pairedFlag && areas.size() == 1 &&
            contains(
                t->dirtyAreas.ScaledRectClamped(0, t->regTex0, {0, 0, INT32_MAX, INT32_MAX}, false),
                t->drawnRect);
        // A set bit in writeMask is a bit the draw does not write. With 24 or more bits per pixel
        // and all colour bits masked, the draw leaves colour alone and the fill is skipped.
        const bool nothing = t->colourKnown || oneCovering || pairedCovering ||
                             (trbppOf(rpsm) >= 24 && (req.writeMask & 0x00FFFFFF) == 0x00FFFFFF);
        if (!nothing) {
            // Stays null when display is set, so that path goes straight to the preload from local
            // memory.
            Target* u = nullptr;
            if (!display) {
                FastList<Target*>& other = targetLists[1 - t->kind];
                for (std::uint16_t i = other.Front(); i != 0; i = other.Next(i)) {
                    Target* c = other.Value(i);
                    if (c->Base() == t->Base() && c->colourKnown) {
                        u = c;
                        break;
                    }
                }
            }
            if (u != nullptr) {
                // The colour is in the partner of the other kind; copying it
                // over comes with the paired-target copy.
                t->regTex0.TBW = u->regTex0.TBW;
                // Emptied before growing, so the result is the partner's area and not the union
                // with the old one.
                t->validRect = {};
                t->GrowValidRect(u->validRect, false);
                const bool keep = (mask & req.writeMask) == (mask & 0x00FFFFFF);
                if (t->kind == 1) {
                    if (!keep) {
                        u->colourKnown = false;
                    }
                    // Flushed before the partner's pixels are copied in; uploads left pending
                    // would later land on top of them.
                    t->UploadDirtyAreas(false);
                    // Matches the partner's native size first, so the copy below can fill the
                    // whole texture.
                    if (!t->ResizeTexture(u->nativeSize.x, u->nativeSize.y, true, false, nullptr,
                                          false)) {
                        return nullptr;
                    }
                    g_gs_device->ConvertFormatToRect(
                        u->deviceTexture, t->deviceTexture,
                        GSVector4{0, 0, static_cast<float>(t->nativeSize.x) * t->upscale,
                                  static_cast<float>(t->nativeSize.y) * t->upscale},
                        false, 32, trbppOf(t->Psm()));
                    u->pairedFlag = true;
                    // The depth copy is now the current one. The partner goes on counting as a
                    // colour holder just for a request that does not have used set.
                    u->colourKnown = !req.used;
                    t->colourKnown = true;
                    t->formatFlag = u->formatFlag;
                } else {
                    // With a 32-bit format and writeMask 0x00FFFFFF both sides of the keep test
                    // are 0x00FFFFFF, so the partner's colour stays current. With writeMask 0 the
                    // draw changes the colour and the partner's copy goes stale.
                    u->colourKnown = keep;
                    t->pairedFlag = true;
                    // The partner's depth becomes this target's colour.
                    g_gs_device->ConvertFormatToRect(
                        u->deviceTexture, t->deviceTexture,
                        GSVector4{0, 0, static_cast<float>(t->deviceTexture->GetWidth()),
                                  static_cast<float>(t->deviceTexture->GetHeight())},
                        false, 32, trbppOf(t->Psm()) == 16 ? 16 : 32);
                    t->colourKnown = true;
                }
            }
            // True when the draw writes at least one colour bit. The channel value 7 requests
            // colour without alpha, so alpha already in the target is not overwritten by the
            // preload.
            if (!t->colourKnown && (mask & ~req.writeMask & 0x00FFFFFF) != 0) {
                // The preload from local memory stands in as a dirty area of
                // the valid rectangle, so only colour is marked known here.
                t->dirtyAreas.areas.emplace_back(
                    GSVector4i{0, 0, t->validRect.right, t->validRect.bottom}, t->Psm(), t->Width(),
                    7, false);
                t->colourKnown = true;
            }
        }
        return t;
    }

    // The draw covers all of the valid area.
    if (t->HasKnownAlpha() && ((rpsm & 0xF) == 1 || (req.writeMask & 0xFF000000) != 0)) {
        // The draw replaces the colour but leaves at least some alpha bits unwritten, so the
        // texture must not be cleared. Uploads with channels 7 are dropped as the draw covers
        // them, while 8 or 15 stay because they bring alpha.
        auto& areas = t->dirtyAreas.areas;
        areas.erase(std::remove_if(areas.begin(), areas.end(),
                                   [](const GSDirtyArea& a) { return (a.channels & 8) == 0; }),
                    areas.end());
        return t;
    }
    if (!t->dirtyAreas.areas.empty() && req.tex0.TBP0 == t->regTex0.TBP0) {
        // The draw overwrites everything these uploads would have written, and applying them later
        // would damage its result.
        t->dirtyAreas.areas.clear();
    }
    // Nothing old is needed any more. Upscaled targets with halfPixelOffset below 4 start from
    // zero; the others are merely invalidated, so their contents must not be relied on.
    if (size.upscale > 1.0f && GSConfig.halfPixelOffset < 4) {
        if (t->kind == 0) {
            g_gs_device->ClearRenderTarget(t->deviceTexture, 0);
        } else {
            g_gs_device->ClearDepth(t->deviceTexture, 0.0f);
        }
    } else {
        g_gs_device->InvalidateRenderTarget(t->deviceTexture);
    }
    return t;
}

// Builds a new target of the wanted kind from a, first its description and then, if needed, its
// pixels. Allocation comes before any change to a, so a failure leaves a as it was.
GSTextureCache::Target* GSTextureCache::ConvertOtherKindTarget(Target* a, const DrawRequest& req,
                                                               const GSVector4i& r) {
    const std::uint32_t rpsm = static_cast<std::uint32_t>(req.tex0.PSM);
    const int rw = req.size.x;
    const int rh = req.size.y;
    const bool grow = rw > a->nativeSize.x || rh > a->nativeSize.y;
    const int nw = std::max(rw, a->nativeSize.x);
    const int nh = std::max(rh, a->nativeSize.y);
    const GSVector4 copyRect{0, 0, std::ceil(static_cast<float>(a->nativeSize.x) * req.upscale),
                             std::ceil(static_cast<float>(a->nativeSize.y) * req.upscale)};
    // Pixels are carried over if the draw keeps colour or known alpha, or does not cover the old
    // valid area. Otherwise the copy would be overwritten at once.
    const bool copy = req.keepColour || (req.keepAlpha && a->HasKnownAlpha()) ||
                      clampInto(req.drawRect, a->validRect) != a->validRect;
    // TBW counts in units of 64 pixels, so this detects 16-bit content exactly twice as wide as
    // the draw. With TBW 10 the draw is 640 wide and the valid area has to end at 1280; width, not
    // height, is then halved.
    const bool half = bppOf(rpsm) == 32 && bppOf(a->Psm()) == 16 &&
                      a->validRect.right == static_cast<int>(req.tex0.TBW) * 128;
    GIFRegTEX0 tex0;
    tex0.TBP0 = req.tex0.TBP0;
    tex0.TBW = half ? req.tex0.TBW : a->regTex0.TBW;
    tex0.PSM = req.shuffle ? a->regTex0.PSM : req.tex0.PSM;
    // Cleared when some pixels or bits would get neither a copy nor a draw: the border of a grown
    // target, or bits masked off while nothing is copied.
    Target* t = Target::Allocate(tex0, nw, nh, req.upscale, req.kind,
                                 grow || (!copy && req.writeMask != 0));
    if (t == nullptr) {
        return nullptr;
    }
    t->formatFlag = a->formatFlag;
    t->readBias = a->readBias;
    t->lastBlock = a->lastBlock;
    t->validRect = a->validRect;
    t->lowAlphaKnown = a->lowAlphaKnown;
    t->highAlphaKnown = a->highAlphaKnown;
    // Must precede the change to a->colourKnown below. A different buffer width is harmless while
    // the draw stays inside the first row of pages, because the width does not affect addresses
    // until the second row.
    t->colourKnown = a->colourKnown && (t->Width() == req.tex0.TBW ||
                                        r.bottom <= static_cast<int>(fmt(a->Psm()).pageSize[1]));
    t->pairedFlag = !a->pairedFlag;
    a->colourKnown = req.keepColour;
    const int newBits = bppOf(t->Psm());
    const int oldBits = bppOf(a->Psm());
    if (newBits == 16 && oldBits > 16) {
        t->regTex0.TBW = a->regTex0.TBW;
    } else if (newBits == 32 && oldBits == 16) {
        if (half) {
            t->validRect.right /= 2;
        } else {
            // Two 16-bit rows make one 32-bit row, so 448 valid rows become 224.
            t->validRect.bottom /= 2;
        }
        // The last block was copied from a before the valid rectangle changed, so it has to be
        // worked out again.
        t->RecomputeLastBlock();
    }
    const bool both16 = bppOf(rpsm) == 16 && oldBits == 16 && !t->formatFlag;
    const int srcBits = both16 ? 16 : 32;
    // Colour results use one width on both sides. A depth result follows the draw's format: a
    // 24-bit depth draw over 32-bit colour converts from 32 to 24 bits.
    const int dstBits = req.kind == 0 ? srcBits : (both16 ? 16 : trbppOf(rpsm));
    if (copy) {
        if (a->Psm() != t->Psm()) {
            // Dirty areas are described in a's format. If the formats match they can simply move
            // to t; otherwise they must reach a's texture before the copy.
            a->UploadDirtyAreas(false);
        }
        t->dirtyAreas.areas = std::move(a->dirtyAreas.areas);
        // A moved-from vector has unspecified contents, so clearing it makes sure a does not keep
        // uploads that now belong to t.
        a->dirtyAreas.areas.clear();
        t->alphaMaxSeen = a->alphaMaxSeen;
        t->alphaMinSeen = a->alphaMinSeen;
        bool skip = false;
        // If the pending uploads carry every channel of the format and the first one spans the
        // whole texture, copied pixels would be overwritten by the upload at the end, so the copy
        // is skipped.
        if (!t->dirtyAreas.areas.empty() &&
            (t->dirtyAreas.ChannelMask() & GSPsmChannelMask(rpsm)) == GSPsmChannelMask(rpsm)) {
            const GSVector4i whole{0, 0, nw, nh};
            skip = t->dirtyAreas.ScaledRectClamped(0, req.tex0, whole, false) == whole;
        }
        GSTexture* old = a->deviceTexture;
        if (!skip) {
            // A pending clear means one value stands for all pixels, so converting that value
            // replaces a full copy.
            if (old->GetState() == GSTexture::State::ClearPending) {
                if (req.kind == 1) {
                    std::uint32_t v = old->GetClearColor();
                    if (dstBits == 16) {
                        v = srcBits == 16 ? packRgb5a1(v) : (v & 0xFFFF);
                    } else if (dstBits == 24) {
                        v &= 0xFFFFFF;
                    }
                    // Colour bits become depth as a fraction of 2^32, so 0x80000000 gives 0.5. The
                    // product is formed in double, which holds all 32 bits, before it is rounded
                    // to float.
                    g_gs_device->ClearDepth(t->deviceTexture,
                                            static_cast<float>(static_cast<double>(v) * 0x1p-32));
                } else {
                    const double d = static_cast<double>(old->GetClearDepth());
                    // The reverse mapping. Depth 1.0 would give 2^32, which does not fit in 32
                    // bits, so the value is capped before the cast.
                    std::uint32_t c = static_cast<std::uint32_t>(
                        std::min(d * 0x1p32, static_cast<double>(UINT32_MAX)));
                    if (dstBits == 16) {
                        c = unpackRgb5a1(c);
                    }
                    g_gs_device->ClearRenderTarget(t->deviceTexture, c);
                }
            } else if (old->GetState() == GSTexture::State::Written) {
                // Done before the copy, so that the corrected pixels are read. The texture is then
                // fetched from a again, not through the pointer taken earlier.
                a->ApplyRTADecorrection();
                g_gs_device->ConvertFormatStretch(a->deviceTexture, GSVector4{0, 0, 1, 1},
                                                  t->deviceTexture, copyRect, false, srcBits,
                                                  dstBits);
            }
        }
        // Comes last so that the uploads taken from a land on top of the copied pixels.
        t->UploadDirtyAreas(false);
    }
    return t;
}

// Compares pointers without reading through t. Index 0 marks the end of a list.
bool GSTextureCache::HoldsTarget(const Target* t) const {
    for (const FastList<Target*>& list : targetLists) {
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            if (list.Value(i) == t) {
                return true;
            }
        }
    }
    return false;
}

// Searches in two passes, the wanted kind and then the other, stopping at the first accepted
// target. Rejected targets may be deleted during the search, so callers should not hold pointers
// to other targets at this base across the call.
GSTextureCache::Target* GSTextureCache::TargetForDraw(const DrawRequest& req) {
    const std::uint32_t rbase = static_cast<std::uint32_t>(req.tex0.TBP0);
    const std::uint32_t rwidth = static_cast<std::uint32_t>(req.tex0.TBW);
    const std::uint32_t rpsm = static_cast<std::uint32_t>(req.tex0.PSM);
    GSVector4i r = req.drawRect;
    // An inverted rectangle is collapsed to zero extent: top 20 with bottom 10 gives bottom 20.
    if (static_cast<std::uint32_t>(r.right) < static_cast<std::uint32_t>(r.left)) {
        r.right = r.left;
    }
    if (static_cast<std::uint32_t>(r.bottom) < static_cast<std::uint32_t>(r.top)) {
        r.bottom = r.top;
    }
    Target* found[2] = {nullptr, nullptr};
    TargetSizeRequest size;
    size.requestedWidth = req.size.x;
    size.requestedHeight = req.size.y;
    size.upscale = req.upscale;
    const Target* sourceOrigin = req.source != nullptr ? req.source->originTarget : nullptr;
    const bool noKeep = !req.keepColour && !req.keepAlpha;

    for (int p = 0; p < 2 && found[0] == nullptr; ++p) {
        const int kind = p == 0 ? req.kind : 1 - req.kind;
        FastList<Target*>& list = targetLists[kind];
        for (std::uint16_t i = list.Front(); i != 0;) {
            // Read before the body runs, because the current entry may be deleted or moved.
            const std::uint16_t next = list.Next(i);
            Target* t = list.Value(i);
            if (t->Base() != rbase) {
                i = next;
                continue;
            }
            const std::uint32_t tw = t->Width();
            if (p == 1) {
                const std::uint32_t vc = t->ValidChannels() & GSPsmChannelMask(rpsm);
                const bool candidate =
                    vc == 0 ||
                    (!req.shuffle && (rwidth < tw / 2 || bppOf(rpsm) != bppOf(t->Psm())));
                if (candidate) {
                    // An unsuitable target of the other kind is dropped if the draw keeps nothing.
                    // With vc at 0 the two share no channels and can live at the same address, so
                    // it stays.
                    if (noKeep && t != sourceOrigin && t != req.depthTarget && vc != 0) {
                        DeleteTargetForSource(t, nullptr);
                    }
                    i = next;
                    continue;
                }
            }
            bool m = true;
            // A paired target whose draw masks all colour is checked like one that keeps nothing.
            const bool pairedFull = t->pairedFlag && req.writeMask == 0x00FFFFFF;
            bool dirtyTest = false;
            if ((noKeep || pairedFull) && tw != rwidth) {
                if (rwidth <= 1) {
                    dirtyTest = true;
                } else if (t->idleFrames >= 1) {
                    // A target of another width that has already sat idle for a frame is taken as
                    // outdated and does not match.
                    m = false;
                } else if (req.kind == 1 ||
                           req.drawRect.bottom <= static_cast<int>(fmt(t->Psm()).pageSize[1]) ||
                           rwidth >= tw) {
                    dirtyTest = true;
                } else {
                    m = false;
                }
            }
            if (dirtyTest && !t->dirtyAreas.areas.empty()) {
                const GSVector4i whole{0, 0, req.size.x, req.size.y};
                // If pending uploads span the full requested size, the target's own rendering has
                // been replaced in memory and it is no match. A 256x256 request with a dirty union
                // of 0, 0, 256, 256 is refused.
                m = dirtyUnion(t, req.tex0, whole) != whole;
            }
            if (!(noKeep || pairedFull) && req.kind == 0 && req.writeMask == 0x00FFFFFF &&
                !t->pairedFlag && tw != rwidth) {
                FastList<Target*>& depth = targetLists[1];
                for (std::uint16_t j = depth.Front(); j != 0; j = depth.Next(j)) {
                    const Target* d = depth.Value(j);
                    if (d->Base() == t->Base() && d->colourKnown && d->Width() == rwidth) {
                        // The draw writes just alpha, while a depth target at this base holds
                        // known colour in the draw's width. The colour is taken to live there, so
                        // this target's own no longer counts.
                        t->pairedFlag = true;
                        t->colourKnown = false;
                        break;
                    }
                }
            }
            bool cover = !t->dirtyAreas.areas.empty();
            if (!req.shuffle && cover) {
                // Compares block addresses, not pixels, since the draw and the target may have
                // different widths and formats.
                const std::uint32_t s1 =
                    GSLocalMemory::RectStartBlock(rbase, rwidth, rpsm, req.drawRect);
                const std::uint32_t e1 =
                    GSLocalMemory::RectLastBlock(rbase, rwidth, rpsm, req.drawRect);
                const GSVector4i D =
                    dirtyUnion(t, t->regTex0, {0, 0, t->nativeSize.x, t->nativeSize.y});
                const std::uint32_t s2 = GSLocalMemory::RectStartBlock(t->Base(), tw, t->Psm(), D);
                const std::uint32_t e2 = GSLocalMemory::RectLastBlock(t->Base(), tw, t->Psm(), D);
                // True if the dirty range encloses the draw's range; mere overlap is not enough.
                // For draw blocks 100 to 199, dirty blocks 80 to 220 cover it but 120 to 220 do
                // not.
                cover = !(e2 < e1 || s2 > s1);
            }
            bool reject = !m;
            if (m) {
                const bool c1 = (!req.shuffle && cover) ||
                                (req.shuffle && req.source != nullptr &&
                                 bppOf(static_cast<std::uint32_t>(req.source->regTex0.PSM)) == 8 &&
                                 bppOf(t->Psm()) == 16);
                // A width mismatch does harm if all content must be kept, or if the draw goes
                // below the first page row and is not a possible clear.
                const bool c2 =
                    (req.keepAlpha && req.keepColour) ||
                    (req.drawRect.bottom > static_cast<int>(fmt(t->Psm()).pageSize[1]) &&
                     !req.possibleClear);
                reject = c1 && c2 && tw != rwidth;
            }
            if (reject) {
                // The draw still holds its source's origin and its depth target, so these are
                // passed over and not deleted.
                if (t != sourceOrigin && t != req.depthTarget) {
                    DeleteTargetForSource(t, nullptr);
                }
                i = next;
                continue;
            }
            if (req.used && i != list.Front()) {
                // The index is stale once the entry has been taken out and inserted again, so the
                // loop has to end right after this.
                list.Erase(i);
                InsertOrDie(list, t, kTargetListGrow);
            }
            found[p] = t;
            if (bppOf(rpsm) != 16) {
                // Records that the target has been used with a format other than 16-bit.
                // ConvertOtherKindTarget reads this before treating both sides as 16-bit.
                t->formatFlag = true;
            }
            break;
        }
    }

    Target* result = nullptr;
    if (found[0] != nullptr) {
        result = AdaptFoundTarget(size, found[0], req, false);
    } else if (!GSConfig.UserHacks_DisableDepthSupport) {
        // Reuses the second pass's hit. Without one, a looser search accepts targets of the other
        // kind by known content, width and age.
        Target* old = found[1];
        if (old == nullptr) {
            FastList<Target*>& list = targetLists[1 - req.kind];
            for (std::uint16_t i = list.Front(); i != 0;) {
                const std::uint16_t next = list.Next(i);
                Target* u = list.Value(i);
                const bool considered =
                    u->Base() == rbase &&
                    (u->colourKnown || ((GSPsmChannelMask(rpsm) & 8) != 0 && u->HasKnownAlpha()));
                if (!considered) {
                    i = next;
                    continue;
                }
                if (!req.shuffle) {
                    // A target of another width is passed over but kept when the draw may be a
                    // clear or writes none of the target's bits.
                    if (u->Width() != rwidth &&
                        (req.possibleClear || (fmt(u->Psm()).pixelMask & ~req.writeMask) == 0)) {
                        i = next;
                        continue;
                    }
                    if (u != req.depthTarget && u->Width() != rwidth && rwidth != 1 &&
                        !req.keepColour && r.bottom > static_cast<int>(fmt(u->Psm()).pageSize[1])) {
                        DeleteTargetForSource(u, req.source);
                        i = next;
                        continue;
                    }
                }
                if (bppOf(u->Psm()) != bppOf(rpsm)) {
                    const bool z = req.possibleClear || (req.used && !req.shuffle);
                    // The other width accepted when pixel sizes differ. A 32-bit draw of width 10
                    // accepts a 16-bit target of width 5 as well as 10; a 16-bit draw of width 10
                    // accepts a 32-bit one of width 20.
                    const std::uint32_t alt =
                        bppOf(rpsm) > bppOf(u->Psm()) ? rwidth / 2 : rwidth * 2;
                    if (z || (u->Width() != rwidth && u->Width() != alt && !req.shuffle &&
                              GSLocalMemory::RectEndBlock(rbase, rwidth, rpsm, req.drawRect) >=
                                  u->UnwrappedLastBlock())) {
                        // The draw's own depth target stays: the draw holds it.
                        if (u != req.depthTarget) {
                            DeleteTargetForSource(u, req.source);
                        }
                        i = next;
                        continue;
                    }
                }
                // A target used this frame wins at once. One that has been idle for a single frame
                // is just a fallback for draws that keep content, so the search goes on.
                if (u->idleFrames == 0) {
                    old = u;
                    break;
                }
                if (u->idleFrames == 1 &&
                    (req.keepColour || (req.keepAlpha && u->HasKnownAlpha()))) {
                    old = u;
                }
                i = next;
            }
        }
        if (old != nullptr) {
            result = ConvertOtherKindTarget(old, req, r);
        }
    }
    if (result != nullptr) {
        // The flag is added to, so a draw without used does not undo an earlier one that had it.
        result->usedFlag |= req.used;
        result->readbacksSinceUse = 0;
    }
    return result;
}

} // namespace OrvexGs
