/*
 * Keeps a render target's rectangles, device texture and alpha scale in step with GS memory, and
 * maps rectangles of one buffer layout onto another. Writes to memory wait in dirtyAreas until
 * UploadDirtyAreas reads them, converts them and draws them into deviceTexture. Resizing, alpha
 * redraws and the CLUT lookup may swap deviceTexture, so a pointer taken before such a call must
 * be fetched again. The translation functions work on block and page numbers, share
 * rectTranslationCache, and report failure as an empty rectangle or a result with found unset.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSUtil.h"
#include "platform/log.h"

namespace OrvexGs {

namespace {

// Clamps each edge by itself, so a rectangle wholly outside b collapses onto b's edge and comes
// out empty: 100..120 clamped into 0..64 gives 64..64.
GSVector4i clampInto(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(std::max(a.left, b.left), b.right), std::min(std::max(a.top, b.top), b.bottom),
            std::min(std::max(a.right, b.left), b.right),
            std::min(std::max(a.bottom, b.top), b.bottom)};
}

GSVector4i unionOf(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

// Rounds towards minus infinity, where plain C++ division rounds towards zero. With a unit of 64,
// -1 gives -1 and -64 also gives -1, so negative coordinates land in the correct page or block.
int floorDiv(int v, int unit) {
    return v >= 0 ? v / unit : -((-v + unit - 1) / unit);
}

// Left and top round down. Negating before and after floorDiv makes right and bottom round up: 65
// with a unit of 64 becomes -(-2) * 64 = 128.
GSVector4i alignOut(const GSVector4i& r, int uw, int uh) {
    return {floorDiv(r.left, uw) * uw, floorDiv(r.top, uh) * uh, -floorDiv(-r.right, uw) * uw,
            -floorDiv(-r.bottom, uh) * uh};
}

int ceilScaled(int v, float scale) {
    return static_cast<int>(std::ceil(static_cast<float>(v) * scale));
}

GSVector4 toFloat(const GSVector4i& r) {
    return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right),
            static_cast<float>(r.bottom)};
}

// The mask keeps the index within 64 entries whatever upper bits psm carries.
const GSPsmInfo& fmt(std::uint32_t psm) {
    return GSPsmTable[psm & 63];
}

void returnToPool(GSTexture* tex) {
    if (tex != nullptr) {
        g_gs_device->ReturnToPool(tex);
    }
}

// An R32F render target counts as depth as well as a real depth texture, so both take the clear
// and convert paths for depth.
bool depthLike(const GSTexture* tex) {
    return (tex->GetType() & GSTexture::TypeDepth) != 0 ||
           ((tex->GetType() & GSTexture::TypeTarget) != 0 &&
            tex->GetFormat() == GSTexture::Format::R32F);
}

} // namespace

// ---- Rectangles and channels ----

void GSTextureCache::Target::ClipDrawnRect(const GSVector4i& rect) {
    drawnRect = clampInto(drawnRect, rect);
}

// lastBlock is derived from validRect, so this has to run after each change to validRect; the
// overlap and translation code would otherwise test against a stale end block.
void GSTextureCache::Target::RecomputeLastBlock() {
    lastBlock = GSLocalMemory::RectLastBlock(Base(), Width(), Psm(), validRect);
}

void GSTextureCache::Target::ClipValidRect(const GSVector4i& rect) {
    // With no valid rectangle there is nothing to clip, and clamping would turn the absent marker
    // into an ordinary rectangle.
    if (ValidRectAbsent()) {
        return;
    }
    validRect = clampInto(validRect, rect);
    drawnRect = clampInto(drawnRect, rect);
    RecomputeLastBlock();
}

// The first rectangle is clamped to validRect, so a valid area that grows for the same draw must
// be grown before this call. Later rectangles are merged as given, and are ignored when allowUnion
// is false.
void GSTextureCache::Target::MarkDrawnRect(const GSVector4i& rect, bool allowUnion) {
    if (drawnRect.empty()) {
        drawnRect = clampInto(rect, validRect);
    } else if (allowUnion) {
        drawnRect = unionOf(drawnRect, rect);
    }
}

// The first rectangle is taken whatever allowUnion says; after that the flag decides whether the
// area may grow. lastBlock follows in both branches.
void GSTextureCache::Target::GrowValidRect(const GSVector4i& rect, bool allowUnion) {
    if (ValidRectAbsent()) {
        validRect = rect;
        RecomputeLastBlock();
    } else if (allowUnion) {
        validRect = unionOf(validRect, rect);
        RecomputeLastBlock();
    }
}

// A set bit in writeMask protects that bit, so a channel group becomes known once at least one of
// its bits can be written. A 32-bit write with mask 0x00FFFFFF marks both alpha halves but not
// colour, and a 24-bit write can mark colour only. A 16-bit write marks all three without looking
// at the mask. Flags are only set here, never cleared.
void GSTextureCache::Target::UpdateKnownChannels(std::uint32_t psm, std::uint32_t writeMask) {
    const std::uint32_t b = fmt(psm).transferBitsPerPixel;
    if ((b == 32 && (writeMask & 0x0F000000) != 0x0F000000) || b == 16) {
        lowAlphaKnown = true;
    }
    if ((b == 32 && (writeMask & 0xF0000000) != 0xF0000000) || b == 16) {
        highAlphaKnown = true;
    }
    if ((b >= 24 && (writeMask & 0x00FFFFFF) != 0x00FFFFFF) || b == 16) {
        colourKnown = true;
    }
}

// Compares the blocks of the rectangle's first and last pixel with the target's block range. The
// rectangle must not be empty, because right and bottom are exclusive and the last pixel is taken
// at right - 1, bottom - 1.
bool GSTextureCache::Target::ContainsRect(std::uint32_t base, std::uint32_t width,
                                          std::uint32_t psm, const GSVector4i& rect) const {
    const GSPsmInfo& f = fmt(psm);
    auto blockOf = [&](int x, int y) {
        // Width counts units of 64 pixels. A format with 128-pixel pages and a width of 1 would
        // give 64 / 128 = 0 pages per row, so the count is held at 1 or more.
        const std::uint32_t pagesPerRow = std::max(width, 1u) * 64 / f.pageSize[0] == 0
                                              ? 1
                                              : std::max(width, 1u) * 64 / f.pageSize[0];
        const std::uint32_t inPage =
            f.blockTable[((static_cast<std::uint32_t>(y) >> f.blockShiftY) & 7) * 8 +
                         ((static_cast<std::uint32_t>(x) >> f.blockShiftX) & 7)];
        // A page is 32 blocks. With 64x32 pages and a width of 10, pixel (64, 32) lies in page 1 *
        // 10 + 1 = 11, which starts 352 blocks after base. The sum is not wrapped at the end of
        // memory, which is why it is compared with the unwrapped last block.
        return ((static_cast<std::uint32_t>(y) / f.pageSize[1]) * pagesPerRow * 32 + base +
                (static_cast<std::uint32_t>(x) / f.pageSize[0]) * 32 + inPage) ^
               f.blockXor;
    };
    const std::uint32_t first = blockOf(rect.left, rect.top);
    if (first < Base()) {
        return false;
    }
    return blockOf(rect.right - 1, rect.bottom - 1) <= UnwrappedLastBlock();
}

// ---- Resizing ----

bool GSTextureCache::Target::Overlaps(std::uint32_t base, std::uint32_t width, std::uint32_t psm,
                                      const GSVector4i& rect) const {
    return GSTextureCache::WriteTouchesRange(Base(), UnwrappedLastBlock(), base, width, psm, rect);
}

// Differs from Overlaps in that the range begins at the first block of validRect instead of the
// target's base, so a write to the unused blocks before the valid area does not count.
bool GSTextureCache::Target::OverlapsFromValidStart(std::uint32_t base, std::uint32_t width,
                                                    std::uint32_t psm,
                                                    const GSVector4i& rect) const {
    std::uint32_t start = GSLocalMemory::RectStartBlock(Base(), Width(), Psm(), validRect);
    std::uint32_t last = UnwrappedLastBlock();
    // A valid area starting past the end of memory counts on past it, as
    // the last block does.
    if (start < Base()) {
        start += 0x4000;
    }
    // An inverted range holds no blocks, so nothing can touch it.
    if (last < start) {
        return false;
    }
    return GSTextureCache::WriteTouchesRange(start, last, base, width, psm, rect);
}

// Width and height are native pixels; the texture is made at the scaled size. On failure it
// returns false before any member changes, so the target still owns its old texture. With keepOld
// the old texture is neither pooled nor deleted and stays counted in targetMemory, so the caller
// needs its own pointer to it before calling.
bool GSTextureCache::Target::ResizeTexture(int width, int height, bool recycleOld, bool useRect,
                                           const GSVector4i* rect, bool keepOld) {
    GSTexture* old = deviceTexture;
    const int nw = ceilScaled(width, upscale);
    const int nh = ceilScaled(height, upscale);
    const int ow = old->GetWidth();
    const int oh = old->GetHeight();
    // With useRect set, even an unchanged size goes on, because the caller wants a new texture
    // that holds only the given rectangle.
    if (nw == ow && nh == oh && !useRect) {
        return true;
    }
    GSTexture* tex = g_gs_device->CreateSimilarSized(old, nw, nh, nw > ow || nh > oh, true);
    if (tex == nullptr) {
        logError("(ResizeTexture) Failed to allocate %dx%d texture from %dx%d texture", nw, nh, ow,
                 oh);
        return false;
    }
    // A clear that has not run yet exists only as a value on the old texture, so the value is
    // carried over instead of copying pixels that were never written.
    if (old->GetState() == GSTexture::State::ClearPending) {
        if (depthLike(tex)) {
            g_gs_device->ClearDepth(tex, old->GetClearDepth());
        } else {
            g_gs_device->ClearRenderTarget(tex, old->GetClearColor());
        }
    } else if (old->GetState() == GSTexture::State::Discardable) {
        g_gs_device->InvalidateRenderTarget(tex);
    } else {
        // Without a caller's rectangle only the area common to both sizes is copied, since going
        // further would read or write outside one of the textures.
        const GSVector4i copy =
            useRect ? *rect : GSVector4i{0, 0, std::min(nw, ow), std::min(nh, oh)};
        if (depthLike(tex)) {
            // Linear filtering is used only for a depth target that is held at a lower scale than
            // the configured one.
            const bool linear = unitScaleWhileUpscaling && upscale < GSConfig.upscaleMultiplier;
            g_gs_device->ConvertFormatToRect(old, tex, toFloat(copy), linear, 32, 32);
        } else if (useRect) {
            g_gs_device->ConvertFormatToRect(old, tex, toFloat(copy), false, 32, 32);
        } else {
            g_gs_device->CopyRectangle(old, tex, copy, static_cast<std::uint32_t>(copy.left),
                                       static_cast<std::uint32_t>(copy.top));
        }
    }
    if (keepOld) {
        g_texture_cache->targetMemory += GSTextureCacheMemorySize(tex);
    } else {
        g_texture_cache->targetMemory += GSTextureCacheMemorySize(tex);
        g_texture_cache->targetMemory -= GSTextureCacheMemorySize(old);
        if (recycleOld) {
            returnToPool(old);
        } else {
            delete old;
        }
    }
    // nativeSize stays in unscaled pixels, so later code can multiply it by upscale without
    // scaling twice.
    nativeSize = {width, height};
    deviceTexture = tex;
    g_texture_cache->ShowReplacedTexture(this, old);
    return true;
}

// ---- Alpha correction ----

namespace {

// Redraws a colour target's texture through one of the RTA shaders, named
// in the warning. False when the pool had no texture; the target keeps its
// own then.
bool redrawAlpha(GSTextureCache::Target& t, ShaderConvert shader, const char* name) {
    // Alpha that is zero throughout is the same at either scale, so no redraw is needed. Returning
    // true still lets the caller flip alphaRescaled.
    if (t.alphaMaxSeen <= 0) {
        return true;
    }
    GSTexture* old = t.deviceTexture;
    const int w = old->GetWidth();
    const int h = old->GetHeight();
    const GSVector4i s{static_cast<int>(static_cast<float>(t.validRect.left) * t.upscale),
                       static_cast<int>(static_cast<float>(t.validRect.top) * t.upscale),
                       static_cast<int>(static_cast<float>(t.validRect.right) * t.upscale),
                       static_cast<int>(static_cast<float>(t.validRect.bottom) * t.upscale)};
    // Only the valid rectangle is redrawn, so the second argument tells CreateLike whether that
    // leaves part of the new texture uncovered. Pixels outside the valid rectangle are not carried
    // over from the old texture.
    GSTexture* tex = g_gs_device->CreateLike(old, !(s == GSVector4i{0, 0, w, h}), true);
    if (tex == nullptr) {
        logWarning("Texture cache: no texture for the alpha %s of a %dx%d target", name, w, h);
        return false;
    }
    const GSVector4 d = toFloat(clampInto(s, GSVector4i{0, 0, w, h}));
    // The source rectangle is in 0..1 texture coordinates and the destination is in pixels; both
    // describe the same area, so the redraw changes alpha without moving anything.
    const GSVector4 src{d.left / static_cast<float>(w), d.top / static_cast<float>(h),
                        d.right / static_cast<float>(w), d.bottom / static_cast<float>(h)};
    g_gs_device->StretchRect(old, src, tex, d, GSMakeConvertConfig(shader, 0xF, false, false),
                             false);
    t.deviceTexture = tex;
    g_texture_cache->ShowReplacedTexture(&t, old);
    returnToPool(old);
    return true;
}

} // namespace

void GSTextureCache::Target::ApplyRTACorrection() {
    // The flag guards against doubling alpha twice, and depth targets (kind 1) have no alpha to
    // scale.
    if (alphaRescaled || kind == 1) {
        return;
    }
    // Marking the texture as rescaled when it was not redrawn would make the
    // next decorrection halve alpha that was never doubled.
    if (redrawAlpha(*this, ShaderConvert::RTA_CORRECTION, "correction")) {
        alphaRescaled = true;
    }
}

void GSTextureCache::Target::ApplyRTADecorrection() {
    if (!alphaRescaled || kind != 0) {
        return;
    }
    // If the redraw fails the flag stays set, which still describes the texture truthfully and
    // lets a later call try again.
    if (redrawAlpha(*this, ShaderConvert::RTA_DECORRECTION, "decorrection")) {
        alphaRescaled = false;
    }
}

// ---- Dirty-area upload ----

GSConvertConfig GSTextureCache::ConvertSelectorForFormats(GSTexture::Format src,
                                                          GSTexture::Format dst, int srcBits,
                                                          int dstBits, std::uint32_t channels,
                                                          bool linear) {
    using F = GSTexture::Format;
    const bool srcDepth = src == F::D32S8 || src == F::R32F;
    const bool dstDepth = dst == F::D32S8 || dst == F::R32F;
    ShaderConvert shader = ShaderConvert::Invalid;
    if (src == F::PrimitiveId) {
        shader = ShaderConvert::PRIMID_TO_RGBA8;
    } else if (src == F::Rgba8 && dst == F::Rgba8) {
        shader = ShaderConvert::COPY;
    } else if (src == F::Rgba8 && dstDepth) {
        if (dstBits == 16) {
            shader =
                srcBits == 16 ? ShaderConvert::RGB5A1_TO_DEPTH16 : ShaderConvert::RGBA8_TO_DEPTH16;
        } else if (dstBits == 24) {
            shader = ShaderConvert::RGBA8_TO_DEPTH24;
        } else if (dstBits == 32) {
            shader = ShaderConvert::RGBA8_TO_DEPTH32;
        }
    } else if (srcDepth && dst == F::Rgba8) {
        if (dstBits == 16) {
            shader = ShaderConvert::DEPTH16_TO_RGB5A1;
        } else if (dstBits == 24) {
            shader = ShaderConvert::DEPTH32_TO_RGB8;
        } else if (dstBits == 32) {
            shader = ShaderConvert::DEPTH32_TO_RGBA8;
        }
    } else if (srcDepth && dstDepth) {
        if (dstBits == 24) {
            shader = ShaderConvert::DEPTH32_TO_DEPTH24;
        } else if (dstBits == 32) {
            shader = ShaderConvert::DEPTH_COPY;
        }
    }
    return GSMakeConvertConfig(shader, channels, dst == F::D32S8, linear);
}

// Reads the changed memory into one temporary texture that covers all areas, then draws each area
// into the target in a single batch. Returns that come before the areas are cleared leave them
// pending, so a failed allocation is retried on the next call.
void GSTextureCache::Target::UploadDirtyAreas(bool keepAlphaScale) {
    idleFrames = 0;
    if (dirtyAreas.areas.empty()) {
        return;
    }
    if (kind == 1 && GSConfig.UserHacks_DisableDepthSupport) {
        dirtyAreas.areas.clear();
        return;
    }
    // T bounds all dirty areas and is the origin of the temporary texture, so positions in that
    // texture are target coordinates minus T.left and T.top.
    const GSVector4i T = dirtyAreas.TotalRect(regTex0, nativeSize);
    if (T.empty()) {
        dirtyAreas.areas.clear();
        return;
    }
    std::uint8_t* const buffer = g_texture_cache_unswizzle;
    if (buffer == nullptr || g_texture_cache_memory == nullptr) {
        return;
    }
    const int tw = T.width();
    const int th = T.height();
    GSTexture* temp = g_gs_device->CreateSampledTexture(tw, th, 1, GSTexture::Format::Rgba8, false);
    if (temp == nullptr) {
        logError("Failed to allocate %dx%d for update source", tw, th);
        return;
    }
    GSTextureMapping mapping;
    const bool mapped = temp->Map(mapping, nullptr, 0);
    const bool linear = upscale != 1.0f;

    const std::uint32_t psm = Psm();
    // A 24-bit pixel sits in a 32-bit word, so reading it as PSMCT32 brings the word's top byte
    // along as alpha.
    const std::uint32_t readPsm = psm == PSMCT24 ? PSMCT32 : psm;
    const GSAddressTable layout = fmt(readPsm).Bind(Base(), Width(), readPsm);
    // A 16-bit pixel's alpha bit becomes alpha 0x80, so that writing the
    // target back stores the bit again; with alpha 0 for both values it
    // would come back clear.
    GIFRegTEXA texa;
    if (fmt(psm).transferBitsPerPixel == 16) {
        texa.TA1 = 0x80;
    }
    const int bpp = fmt(psm).bitsPerPixel;
    const int blockH = static_cast<int>(fmt(psm).blockSize[1]);
    // The range starts inverted, minimum 255 and maximum 0, so that the first scanned band
    // replaces both ends.
    std::uint8_t found[2] = {255, 0};
    bool alphaTouched = false;
    std::vector<GSStretchRect> records;
    records.reserve(dirtyAreas.areas.size());

    // Reads a rectangle into the unswizzle buffer in bands of whole block
    // rows that fit it, handing each band to `use`.
    auto readBanded = [&](const GSVector4i& ra, int pitch, auto&& use) {
        const int fitRows =
            static_cast<int>(kUnswizzleBufferBytes / static_cast<std::size_t>(pitch));
        // Rounds the rows that fit down to whole block rows, with one block row as the minimum. If
        // 100 rows fit and a block is 8 high, bands are 96 rows, so each band starts at the same
        // place within a block as the first.
        const int bandRows = std::max(blockH, fitRows / blockH * blockH);
        for (int y = ra.top; y < ra.bottom; y += bandRows) {
            const GSVector4i band{ra.left, y, ra.right, std::min(ra.bottom, y + bandRows)};
            g_texture_cache_memory->ReadTexture(layout, band, buffer, pitch, texa);
            use(band);
        }
    };

    // One area holds the whole valid rectangle.
    bool coveredByOne = false;
    for (std::size_t i = 0; i < dirtyAreas.areas.size(); ++i) {
        const GSDirtyArea& a = dirtyAreas.areas[i];
        const GSVector4i r = dirtyAreas.ScaledRectClamped(i, regTex0, T, false);
        if (r.empty()) {
            continue;
        }
        // Set only when a single area contains validRect. Several areas that cover it between them
        // do not count.
        coveredByOne |= r.left <= validRect.left && r.top <= validRect.top &&
                        r.right >= validRect.right && r.bottom >= validRect.bottom;
        alphaTouched |= (a.channels & 8) != 0;
        const GSVector4i ra = dirtyAreas.ScaledRectClamped(i, regTex0, T, true);
        const GSVector4i lr{ra.left - T.left, ra.top - T.top, ra.right - T.left, ra.bottom - T.top};
        // Alpha is measured only when the write touches it and the format has room for it. For the
        // 24-bit formats, whose low four psm bits are 1, the top byte counts only if an earlier
        // write made part of it known.
        const bool scan = (a.channels & 8) != 0 && bpp >= 16 &&
                          !((psm & 0xF) == 1 && !lowAlphaKnown && !highAlphaKnown);
        // Four bytes per pixel, rounded up to a multiple of 32: a width of 10 needs 40 bytes and
        // gets a pitch of 64.
        const int pitch = ((ra.width() * 4) + 31) & ~31;
        auto scanBand = [&](const GSVector4i& band) {
            if (scan) {
                std::uint8_t mm[2];
                GSComputeAlphaMinMax(mm, buffer, band.width(), band.height(), pitch);
                found[0] = std::min(found[0], mm[0]);
                found[1] = std::max(found[1], mm[1]);
            }
        };
        if (!ra.empty()) {
            if (mapped) {
                // The scan works on the unswizzle buffer, so a mapped upload that needs it reads
                // memory twice, once into the buffer and once straight into the mapping.
                if (scan) {
                    readBanded(ra, pitch, scanBand);
                }
                g_texture_cache_memory->ReadTexture(
                    layout, ra,
                    mapping.bits + static_cast<std::size_t>(lr.top) * mapping.pitch +
                        static_cast<std::size_t>(lr.left) * 4,
                    static_cast<int>(mapping.pitch), texa);
            } else {
                readBanded(ra, pitch, [&](const GSVector4i& band) {
                    scanBand(band);
                    temp->Update({lr.left, band.top - T.top, lr.right, band.bottom - T.top}, buffer,
                                 pitch, 0);
                });
            }
        }
        // Source edges are fractions of the temporary texture, destination edges are scaled target
        // pixels. With T.left = 32, tw = 128 and upscale 2, an area starting at 64 has source left
        // (64 - 32) / 128 = 0.25 and destination left 128.
        GSStretchRect rec;
        const float fw = static_cast<float>(tw);
        const float fh = static_cast<float>(th);
        rec.src = {static_cast<float>(r.left - T.left) / fw, static_cast<float>(r.top - T.top) / fh,
                   static_cast<float>(r.right - T.left) / fw,
                   static_cast<float>(r.bottom - T.top) / fh};
        rec.dst = {static_cast<float>(r.left) * upscale, static_cast<float>(r.top) * upscale,
                   static_cast<float>(r.right) * upscale, static_cast<float>(r.bottom) * upscale};
        rec.tex = temp;
        rec.linear = (linear && (kind == 1 || a.wideTransfer != 0)) ? 1 : 0;
        // A colour target takes only the channels the write changed, so the others keep what was
        // drawn; depth is replaced whole.
        rec.writeMask = kind == 0 ? static_cast<std::uint8_t>(a.channels & 0xF) : 15;
        records.push_back(rec);
    }
    // The mapping has to be closed before the texture is used as the source of the draw below.
    if (mapped) {
        temp->Unmap();
    }
    if (!records.empty()) {
        // The alpha scale is settled before the shader is chosen, because the choice reads
        // alphaRescaled, and before the draw, because decorrection may swap deviceTexture. Alpha
        // above 128 cannot be held doubled in 8 bits (129 would need 258), so such data forces the
        // texture back to plain scale.
        if (kind == 0 && alphaTouched && bpp >= 16) {
            if (found[1] > 128 || (psm & 0xF) == 1) {
                ApplyRTADecorrection();
            } else if (!keepAlphaScale && coveredByOne) {
                // Only a texture replaced whole is rescaled whole: between
                // areas far apart the drawn pixels keep their own scale.
                alphaRescaled = true;
            }
        }
        GSConvertConfig config =
            ConvertSelectorForFormats(GSTexture::Format::Rgba8, deviceTexture->GetFormat(), bpp,
                                      bpp, 15, records[0].linear != 0);
        // Memory holds unscaled alpha, so a plain copy into a rescaled texture would mix two
        // scales; the correction shader doubles the new pixels on the way in.
        if (kind == 0 && alphaRescaled && config.Shader() == ShaderConvert::COPY) {
            config = GSMakeConvertConfig(ShaderConvert::RTA_CORRECTION, 15, false, config.Option());
        }
        g_gs_device->DrawStretchBatch(records.data(), static_cast<std::uint32_t>(records.size()),
                                      deviceTexture, config);
    }
    if (alphaTouched && bpp >= 16) {
        // One area that equals the valid rectangle leaves no older alpha behind, so the range is
        // replaced. Otherwise older pixels may survive and the range can only widen.
        if (dirtyAreas.areas.size() == 1 && validRect == T) {
            alphaMinSeen = found[0];
            alphaMaxSeen = found[1];
        } else {
            alphaMinSeen = std::min<int>(alphaMinSeen, found[0]);
            alphaMaxSeen = std::max<int>(alphaMaxSeen, found[1]);
        }
        alphaNotUniform = found[0] != found[1];
    }
    returnToPool(temp);
    GSTextureCache* cache = g_texture_cache;
    // A separate depth copy made from this base would now be out of date, so the refreshed area is
    // drawn into it too, moved down by the copy's page offset.
    if (kind == 1 && cache->depthCopyTexture != nullptr && cache->depthCopyInfo.base == Base()) {
        const float s = upscale;
        const float v = static_cast<float>(cache->depthCopyInfo.depthPageOffset);
        const float W = static_cast<float>(nativeSize.x);
        const float H = static_cast<float>(nativeSize.y);
        // Adding 1 / s extends the right and bottom edges by one device pixel: at scale 2, a right
        // edge of 64 becomes 64.5, which is 129 in the copy.
        const GSVector4 src{static_cast<float>(T.left) / W, static_cast<float>(T.top) / H,
                            (static_cast<float>(T.right) + 1 / s) / W,
                            (static_cast<float>(T.bottom) + 1 / s) / H};
        const GSVector4 dst{std::trunc(static_cast<float>(T.left) * s),
                            std::trunc((v + static_cast<float>(T.top)) * s),
                            std::trunc((static_cast<float>(T.right) + 1 / s) * s),
                            std::trunc((v + static_cast<float>(T.bottom) + 1 / s) * s)};
        g_gs_device->ConvertFormatStretch(deviceTexture, src, cache->depthCopyTexture, dst, false,
                                          32, 32);
    }
    dirtyAreas.areas.clear();
}

void GSTextureCache::Target::UploadDirtyAreasOverlapping(const GSVector4i& rect) {
    idleFrames = 0;
    for (std::size_t i = 0; i < dirtyAreas.areas.size(); ++i) {
        if (!dirtyAreas.ScaledRectClamped(i, regTex0, rect, false).empty()) {
            // One overlapping area is enough to upload all of them, and the upload empties the
            // list being walked, so the loop ends here.
            UploadDirtyAreas(false);
            return;
        }
    }
}

// ---- Rectangle translation ----

bool GSTextureCache::RangesOverlap(std::uint32_t a0, std::uint32_t a1, std::uint32_t b0,
                                   std::uint32_t b1) {
    if (a1 > 0x4000 && b1 < a0) {
        b0 += 0x4000;
        b1 += 0x4000;
    }
    return a1 >= a0 && b1 >= b0 && b1 >= a0 && a1 >= b0;
}

void GSTextureCache::StoreTranslation(const TranslationKey& key, const TranslationResult& result) {
    // The cache is emptied in one go when it is full, which bounds its size without tracking age.
    // Iterators into it do not survive this call.
    if (rectTranslationCache.size() + 1 > kTranslationCacheLimit) {
        rectTranslationCache.clear();
    }
    rectTranslationCache[key] = result;
}

// Converts r from the source layout (sb, sp, sw) into pixels of the target layout (tb, tp, tw). It
// first rescales between page and block sizes, then moves the result by the page distance between
// the bases, and last wraps what passes the target's right edge. An empty result means no
// translation.
GSVector4i GSTextureCache::TranslateRect(std::uint32_t tb, std::uint32_t tl, std::uint32_t tw,
                                         std::uint32_t tp, const GSVector4i& valid,
                                         std::uint32_t sb, std::uint32_t sp, std::uint32_t sw,
                                         const GSVector4i& r, bool strict) {
    const GSPsmInfo& S = fmt(sp);
    const GSPsmInfo& T = fmt(tp);
    const int spw = static_cast<int>(S.pageSize[0]);
    const int sph = static_cast<int>(S.pageSize[1]);
    const int sbkw = static_cast<int>(S.blockSize[0]);
    const int sbkh = static_cast<int>(S.blockSize[1]);
    const int tpw = static_cast<int>(T.pageSize[0]);
    const int tph = static_cast<int>(T.pageSize[1]);
    const int tbkw = static_cast<int>(T.blockSize[0]);
    const int tbkh = static_cast<int>(T.blockSize[1]);

    const std::uint32_t sbw = std::max(sw, 1u);
    const int swpx = 64 * static_cast<int>(sbw);
    // A target whose last block is below its base wraps round the end of memory. A source in the
    // wrapped part counts as lying past the end: with tb = 0x3F00, tl = 0x0100 and sb = 0x0040,
    // sb2 is 0x4040 and u is 0x140 >> 5 = 10 pages.
    const std::uint32_t sb2 = (sb < tl && tl < tb) ? sb + 0x4000 : sb;
    const int u = static_cast<int>(sb2 - tb) >> 5;
    // The source base's offset in blocks within a page. When it is not zero, whole-page arithmetic
    // is not enough and the rectangle is handled block by block.
    const std::uint32_t v = (sb - tb) & 31;
    const int tbw = static_cast<int>(std::max(tw, 1u));
    const int G = std::max(64 * tbw / tpw, 1);
    const int O = std::max(swpx / spw, 1);
    GSVector4i F = r;

    if (S.bitsPerPixel != T.bitsPerPixel || v != 0) {
        const int uw = v != 0 ? sbkw : spw;
        const int uh = v != 0 ? sbkh : sph;
        F = alignOut(F, uw, uh);
        // Keeps the page number and converts the rest as a count of blocks. From 32-bit to 16-bit
        // colour, x = 72 is page 1 plus one 8-pixel block, which becomes 64 + 16 = 80.
        auto conv = [&](int c, int page, int block, int tpage, int tblock, bool up) {
            const int q = floorDiv(c, page);
            const int rem = c - q * page;
            const int blocks = up ? (rem + block - 1) / block : rem / block;
            return q * tpage + blocks * tblock;
        };
        F = {conv(F.left, spw, sbkw, tpw, tbkw, false), conv(F.top, sph, sbkh, tph, tbkh, false),
             conv(F.right, spw, sbkw, tpw, tbkw, true), conv(F.bottom, sph, sbkh, tph, tbkh, true)};
        if (F.empty()) {
            logDevWarning("Error translating rect");
            return {};
        }
        if (S.bitsPerPixel == T.bitsPerPixel && (tbw == static_cast<int>(sbw) || sbw == 1)) {
            // Where the source's base lies in the target, from the cache or
            // by a search block by block.
            const TranslationKey key{static_cast<std::int32_t>(sp), sb, sw, r,
                                     static_cast<std::int32_t>(tp), tb, tw, valid};
            GSTextureCache* cache = g_texture_cache;
            TranslationResult position;
            bool cached = false;
            if (cache != nullptr) {
                const auto it = cache->rectTranslationCache.find(key);
                if (it != cache->rectTranslationCache.end()) {
                    position = it->second;
                    cached = true;
                }
            }
            if (!cached) {
                // The block the source's first pixel lives in: the base
                // itself, except for the depth formats, whose block numbers
                // are XORed.
                const std::uint32_t origin = S.BlockIndex(0, 0, sb2 & 0x3FFF, sbw);
                // The search starts at the page row that holds the source base, since earlier rows
                // lie wholly before it, and goes on in steps of one block.
                for (int y = (u / O) * sph; y < 2048 && !position.found; y += sbkh) {
                    for (int x = 0; x < swpx; x += sbkw) {
                        if (S.BlockIndex(x, y, tb, sbw) == origin) {
                            position = {true, {x, y, 0, 0}};
                            break;
                        }
                    }
                }
                if (position.found && cache != nullptr) {
                    cache->StoreTranslation(key, position);
                }
            }
            if (position.found) {
                const int fx = position.rect.left;
                const int fy = position.rect.top;
                F = {std::max(F.left + fx, 0), std::max(F.top + fy, 0), std::max(F.right + fx, 0),
                     std::max(F.bottom + fy, 0)};
            }
        }
    }
    // With equal pages per row, a page offset is a plain shift. For u = 13 in a target 10 pages
    // wide, the rectangle moves 3 pages right and 1 page down. A base inside a page was already
    // dealt with by the search above.
    if (G == O) {
        if (v == 0) {
            const int dx = (u % tbw) * tpw;
            const int dy = (u / tbw) * tph;
            F = {F.left + dx, F.top + dy, F.right + dx, F.bottom + dy};
        }
    } else {
        const int f = u % tbw;
        const int K = F.bottom - F.top;
        const int width = F.right - F.left;
        const bool fits = O + f <= tbw && K <= tph;
        const bool narrow = width <= tpw && K <= tph;
        // P is the rectangle's first page counted from the source base and g the same page counted
        // from the target base. N and h are the right and bottom edges measured from the start of
        // that first page.
        const int P = F.left / tpw + (F.top / tph) * O;
        const int g = u + P;
        const int N = F.right - tpw * (F.left / tpw);
        const int h = F.bottom - tph * (F.top / tph);
        GSVector4i out;
        // The page rows the rectangle touches, a part-page at either end
        // counted whole.
        const int touchedRows = K > 0 ? (F.bottom - 1) / tph - F.top / tph + 1 : 1;
        const int runPages = O * touchedRows;
        // A source width of zero gives no row length to lay pages out with, so the result stays
        // within a single page, and a rectangle that passes the page's edge takes the whole page.
        if (sw == 0) {
            if (N > tpw) {
                out.left = 0;
                out.right = tpw;
            } else {
                out.left = F.left % tpw;
                out.right = N;
            }
            if (h > tph) {
                out.top = 0;
                out.bottom = tph;
            } else {
                out.top = F.top % tph;
                out.bottom = h;
            }
        } else if (O == 1 && runPages + g % G <= G) {
            // A one-page-wide buffer's page rows are consecutive pages, which
            // the target lays side by side from the column of the first page
            // the rectangle reads (not the base's: a read below the first row
            // starts further along).
            const int column = g % G;
            // With G = 10, u = 3 and 64x32 pages, a 64x64 source covers two pages. They land in
            // columns 3 and 4, so the result is x 192..320 and y 0..32.
            out.left = F.left % tpw + tpw * column;
            out.right = tpw * (column + runPages - 1) + N;
            out.top = tph * (g / G);
            out.bottom = out.top + tph;
        } else if (fits || narrow) {
            const int column = g % G;
            const int row = g / G;
            out.left = F.left % tpw + tpw * column;
            out.right = tpw * column + N;
            out.top = tph * row + F.top % tph;
            out.bottom = h + tph * row;
        } else if (width == O * tpw) {
            if (!strict) {
                logDevWarning("Uneven pages mess up sbp %x dbp %x spgw %d dpgw %d src fmt %d dst "
                              "fmt %d src_rect %d, %d, %d, %d draw %lld",
                              sb2, tb, O, G, sp, tp, r.left, r.top, r.right, r.bottom,
                              static_cast<long long>(g_gs_draw_counter));
                return {};
            }
            // Every target row from the first page's to the last page's: a
            // run that starts inside a row passes that row's end.
            out.left = 0;
            out.right = tpw * G;
            out.top = tph * (g / G);
            out.bottom = tph * ((g + runPages - 1) / G + 1);
        } else {
            out.left = tpw * ((P + g) % G);
            out.right = out.left + N;
            out.top = tph * (g / G);
            out.bottom = h + out.top;
        }
        F = out;
    }
    const int W = 64 * tbw;
    if (F.right > W) {
        if (F.left < W) {
            F.right = G * tpw;
            F.bottom += tph;
        } else {
            // A rectangle wholly past the right edge continues on the next page row: in a
            // 640-pixel target with 32-pixel pages, x 704..768 becomes x 64..128, 32 lines lower.
            F = {F.left - W, F.top + tph, F.right - W, F.bottom + tph};
        }
    }
    return F;
}

GSVector4i GSTextureCache::TranslateRectIntoTarget(const Target* t, std::uint32_t base,
                                                   std::uint32_t psm, std::uint32_t width,
                                                   const GSVector4i& rect, bool strict) {
    // lastBlock is passed in its wrapped form on purpose, because TranslateRect recognises a
    // wrapping target by a last block below its base.
    return TranslateRect(t->Base(), t->lastBlock, t->Width(), t->Psm(), t->validRect, base, psm,
                         width, rect, strict);
}

// Finds where the source's first block lies inside the target's valid area and, if the source ends
// earlier than the target, where its last block lies. The returned rectangle runs from the first
// position to the second, or to the valid area's end.
GSTextureCache::TranslationResult GSTextureCache::LocateBlockInTarget(const TranslationKey& key) {
    const GSPsmInfo& S = fmt(static_cast<std::uint32_t>(key.sourcePsm));
    const GSPsmInfo& T = fmt(static_cast<std::uint32_t>(key.targetPsm));
    const int tbkw = static_cast<int>(T.blockSize[0]);
    const int tbkh = static_cast<int>(T.blockSize[1]);
    const GSVector4i src = alignOut(key.sourceRect, static_cast<int>(S.blockSize[0]),
                                    static_cast<int>(S.blockSize[1]));
    const GSVector4i valid = alignOut(key.targetValidRect, tbkw, tbkh);
    if (src.empty() || valid.empty() || src.left < 0 || src.top < 0 || valid.left < 0 ||
        valid.top < 0) {
        return {};
    }
    const std::uint32_t J =
        T.BlockIndex(valid.right - 1, valid.bottom - 1, key.targetBase, key.targetWidth);
    const std::uint32_t K =
        S.BlockIndex(src.right - 1, src.bottom - 1, key.sourceBase, key.sourceWidth);
    // A cheap block-range test comes before the cache, so pairs that cannot meet are never stored
    // and do not fill it.
    if (!RangesOverlap(key.sourceBase, K, key.targetBase, J)) {
        return {};
    }
    if (const auto it = rectTranslationCache.find(key); it != rectTranslationCache.end()) {
        return it->second;
    }
    TranslationResult result;
    int fx = valid.left;
    int fy = valid.top;
    bool found = false;
    if (key.sourceBase >= key.targetBase) {
        const std::uint32_t origin = S.BlockIndex(0, 0, key.sourceBase, key.sourceWidth);
        for (int y = std::max(valid.top, 0); y < valid.bottom && !found; y += tbkh) {
            for (int x = valid.left; x < valid.right; x += tbkw) {
                if (T.BlockIndex(x, y, key.targetBase, key.targetWidth) == origin) {
                    fx = x;
                    fy = y;
                    found = true;
                    break;
                }
            }
        }
    } else {
        // The source starts before the target, so its first block cannot be in the valid area; the
        // match begins at the valid area's own corner.
        found = true;
    }
    if (found) {
        result.found = true;
        result.rect = {fx, fy, valid.right, valid.bottom};
        if (K < J) {
            bool ended = false;
            for (int y = fy; y <= valid.bottom && !ended; y += tbkh) {
                // Each step tests the pixel just inside the corner (x, y), so on a match x and y
                // already serve as exclusive right and bottom edges. That is why the loops include
                // valid.right and valid.bottom.
                for (int x = (y == fy ? fx : valid.left); x <= valid.right; x += tbkw) {
                    const int px = std::max(x, 1);
                    const int py = std::max(y, 1);
                    if (T.BlockIndex(px - 1, py - 1, key.targetBase, key.targetWidth) == K) {
                        // On the starting column or row the edge would equal the start and leave
                        // the result empty, so it is pushed out by one pixel.
                        result.rect.right = x == fx ? x + 1 : x;
                        result.rect.bottom = y == fy ? y + 1 : y;
                        ended = true;
                        break;
                    }
                }
            }
        }
    }
    // Misses are stored as well, so asking again for a block that is not there skips the search.
    StoreTranslation(key, result);
    return result;
}

GSTextureCache::TranslationResult
GSTextureCache::LocateRectInTarget(std::uint32_t sb, std::uint32_t sw, std::uint32_t sp,
                                   const GSVector4i& r, const Target* t) {
    if (t == nullptr) {
        return {};
    }
    const TranslationKey key{
        static_cast<std::int32_t>(sp),       sb,        sw,         r,
        static_cast<std::int32_t>(t->Psm()), t->Base(), t->Width(), t->validRect};
    TranslationResult result = LocateBlockInTarget(key);
    // Dirty areas are not part of the cache key, so they have to be checked on each call, after
    // the cached position is known.
    if (!result.found || t->dirtyAreas.areas.empty()) {
        return result;
    }
    const std::uint32_t first =
        GSLocalMemory::RectStartBlock(t->Base(), t->Width(), t->Psm(), result.rect);
    const std::uint32_t last =
        GSLocalMemory::RectEndBlock(t->Base(), t->Width(), t->Psm(), result.rect);
    for (const GSDirtyArea& a : t->dirtyAreas.areas) {
        // An area's rectangle is in the layout of the write that caused it, so its block range
        // uses the area's own width and format with the target's base.
        const std::uint32_t ds = GSLocalMemory::RectStartBlock(t->Base(), a.bw, a.psm, a.rect);
        const std::uint32_t de = GSLocalMemory::RectEndBlock(t->Base(), a.bw, a.psm, a.rect);
        if (RangesOverlap(first, last, ds, de)) {
            // The texture is older than memory in these blocks, so the match is refused rather
            // than handing out stale pixels.
            return {};
        }
    }
    return result;
}

// Returns the texture of the first used target with this base and format that has no pending write
// within size; a width of 0 matches any width. The target keeps ownership, so the caller must not
// release the result. When nothing matches, offset and upscaleOut are left untouched.
GSTexture* GSTextureCache::TargetTextureForClut(std::uint32_t base, std::uint32_t psm,
                                                std::uint32_t width, GSVector2i* offset,
                                                float* upscaleOut, const GSVector2i& size) {
    FastList<Target*>& list = targetLists[0];
    for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
        Target* t = list.Value(i);
        if (!t->usedFlag || t->Base() != base || t->Psm() != psm ||
            (width != 0 && t->Width() != width)) {
            continue;
        }
        if (GSConfig.nativeScaling != 0 && t->upscale > 1.0f) {
            GSTexture* old = t->deviceTexture;
            // The reduced texture replaces the target's own, so later draws to this target also
            // run at native scale. If the allocation fails, the target is left as it was.
            GSTexture* small =
                g_gs_device->CreateSimilarSized(old, t->nativeSize.x, t->nativeSize.y, false, true);
            if (small == nullptr) {
                return nullptr;
            }
            g_gs_device->DownsampleFiltered(old, small, static_cast<std::uint32_t>(t->upscale),
                                            GSVector2i{0, 0},
                                            toFloat({0, 0, t->nativeSize.x, t->nativeSize.y}));
            targetMemory += GSTextureCacheMemorySize(small);
            targetMemory -= GSTextureCacheMemorySize(old);
            returnToPool(old);
            t->deviceTexture = small;
            t->upscale = 1.0f;
            t->unitScaleWhileUpscaling = true;
        }
        bool dirty = false;
        for (std::size_t d = 0; d < t->dirtyAreas.areas.size() && !dirty; ++d) {
            // Any pending write inside the requested size means the texture lacks current data, so
            // this target is passed over and the search goes on.
            dirty = !t->dirtyAreas.ScaledRectClamped(d, t->regTex0, {0, 0, size.x, size.y}, false)
                         .empty();
        }
        if (dirty) {
            continue;
        }
        *offset = {0, 0};
        *upscaleOut = t->upscale;
        // Palette entries need alpha at its plain scale. This call may swap deviceTexture, so the
        // pointer is read only afterwards.
        t->ApplyRTADecorrection();
        return t->deviceTexture;
    }
    return nullptr;
}

} // namespace OrvexGs
