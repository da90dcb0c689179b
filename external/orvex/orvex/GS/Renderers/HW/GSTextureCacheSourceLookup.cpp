// Texture sources for a draw: the region of the CLAMP register, building a
// source from local memory or from a target, its entry into the page map,
// and the lookup that reuses a cached source while it still shows the
// texture.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSState.h"
#include "orvex/GS/GSTextureCache.h"
#include "platform/log.h"

namespace OrvexGs {

GSTextureCache::TextureCacheHook GSTextureCache::textureCacheHook = nullptr;

namespace {

std::uint64_t packPart(std::int32_t lo, std::int32_t hi) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(lo)) |
           (static_cast<std::uint64_t>(static_cast<std::uint16_t>(hi)) << 16);
}

// The alpha a target's seen range gives through TEXA; 16-bit data have one
// alpha bit.
void targetAlphaRange(GSTextureCache::Source* s, const GSTextureCache::Target* t, GIFRegTEXA texa) {
    s->alphaRangeKnown = true;
    if ((s->Psm() & 0xF) == 1) {
        s->alphaMin = texa.AEM ? 0 : static_cast<std::uint8_t>(texa.TA0);
        s->alphaMax = static_cast<std::uint8_t>(texa.TA0);
        return;
    }
    std::uint8_t lo = static_cast<std::uint8_t>(t->alphaMinSeen & 0xFF);
    std::uint8_t hi = static_cast<std::uint8_t>(t->alphaMaxSeen & 0xFF);
    if (!s->formatFlag) {
        const bool mixed = ((lo ^ hi) & 0x80) != 0;
        const bool high = (hi & 0x80) != 0;
        const auto ta0 = static_cast<std::uint8_t>(texa.TA0);
        const auto ta1 = static_cast<std::uint8_t>(texa.TA1);
        lo = texa.AEM ? 0 : mixed ? std::min(ta0, ta1) : high ? ta1 : ta0;
        hi = mixed ? std::max(ta0, ta1) : high ? ta1 : ta0;
    }
    s->alphaMin = lo;
    s->alphaMax = hi;
}

// Limits the axes a region leaves whole to the first w texels across and h
// down (0: that axis is left as it is).
void limitWholeAxes(GSTextureCache::SourceRegion& region, int w, int h) {
    if (w != 0 && !region.hasX()) {
        region.bits |= packPart(0, w);
    }
    if (h != 0 && !region.hasY()) {
        region.bits |= packPart(0, h) << 32;
    }
}

bool rectEmpty(const GSVector4i& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

bool rectsOverlap(const GSVector4i& a, const GSVector4i& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Whether a lies inside b.
bool rectInside(const GSVector4i& a, const GSVector4i& b) {
    return a.left >= b.left && a.top >= b.top && a.right <= b.right && a.bottom <= b.bottom;
}

// A texture rectangle widened to whole pages of the target's format, for a
// translation between a colour and a depth layout.
GSVector4i pageUnits(const GSVector4i& t, const GSPsmInfo& f, const GSPsmInfo& zf) {
    const int zw = static_cast<int>(zf.pageSize[0]);
    const int zh = static_cast<int>(zf.pageSize[1]);
    if (f.bitsPerPixel == zf.bitsPerPixel) {
        return {t.left / zw * zw, t.top / zh * zh, (t.right + zw - 1) / zw * zw,
                (t.bottom + zh - 1) / zh * zh};
    }
    const int pw = static_cast<int>(f.pageSize[0]);
    const int ph = static_cast<int>(f.pageSize[1]);
    return {t.left / zw * pw, t.top / zh * ph, (t.right + zw - 1) / zw * pw,
            (t.bottom + zh - 1) / zh * ph};
}

bool alphaOnly(std::uint32_t psm) {
    return psm == PSMT8H || psm == PSMT4HL || psm == PSMT4HH;
}

bool channelsCompatible(std::uint32_t a, std::uint32_t b) {
    auto pair = [&](std::uint32_t x, std::uint32_t y) {
        return (a == x && b == y) || (a == y && b == x);
    };
    return a == b || pair(PSMCT32, PSMCT24) || pair(PSMZ32, PSMZ24) || pair(PSMCT32, PSMT8H) ||
           pair(PSMCT32, PSMT4HL) || pair(PSMCT32, PSMT4HH);
}

bool sharesBitsWith(std::uint32_t a, std::uint32_t b) {
    const bool a24 = a == PSMCT24 || a == PSMZ24;
    const bool b24 = b == PSMCT24 || b == PSMZ24;
    if ((a24 && alphaOnly(b)) || (b24 && alphaOnly(a))) {
        return false;
    }
    return !((a == PSMT4HL && b == PSMT4HH) || (a == PSMT4HH && b == PSMT4HL));
}

// Whether the target can give the channels the draw reads.
bool providesChannels(GSTextureCache::Target* t, std::uint32_t psm, bool needsColour,
                      bool needsAlpha) {
    switch (psm) {
    case PSMT4:
        return t->colourKnown && t->lowAlphaKnown && t->highAlphaKnown;
    case PSMT8H:
        return t->HasKnownAlpha();
    case PSMT4HL:
        return t->lowAlphaKnown;
    case PSMT4HH:
        return t->highAlphaKnown;
    default:
        break;
    }
    bool alpha = t->HasKnownAlpha();
    const bool colour = t->colourKnown;
    const std::uint32_t tp = t->Psm();
    if (needsAlpha && !alpha && colour &&
        (tp == PSMCT32 || tp == PSMCT24 || tp == PSMZ32 || tp == PSMZ24) && (psm & 0xF) == 0) {
        t->regTex0.PSM = tp & ~1u;
        if ((t->dirtyAreas.ChannelMask() & 8) == 0) {
            t->AddDirtyArea(t->validRect, t->Psm(), t->Width(), 8u, false);
        }
        alpha = true;
    }
    return !((needsColour && !colour) || (needsAlpha && !alpha));
}

// Writes what a target drew back to local memory, for a texture that is
// read from memory over it.
void writeBackDrawnArea(GSTextureCache& cache, GSTextureCache::Target* z) {
    if (!rectEmpty(z->drawnRect)) {
        z->ApplyRTADecorrection();
        cache.ReadBackTargetRect(z, z->drawnRect);
        z->drawnRect = {};
    }
}

} // namespace

GSTextureCache::SourceRegion SourceRegionFromClamp(GIFRegTEX0 tex0, GIFRegCLAMP clamp) {
    auto part = [](std::uint32_t mode, std::int32_t minv, std::int32_t maxv,
                   std::int32_t size) -> std::uint64_t {
        if (mode == 2) {
            if (maxv >= minv && (maxv - minv + 1 < size || maxv >= size)) {
                return packPart(minv, maxv + 1);
            }
        } else if (mode == 3 && minv != 0) {
            const std::int32_t e = (minv | maxv) & 0x3FF;
            if (e - maxv + 1 < size || (maxv != 0 && size >= e - maxv + 1)) {
                return packPart(maxv, e + 1);
            }
        }
        return 0;
    };
    GSTextureCache::SourceRegion r;
    r.bits = part(static_cast<std::uint32_t>(clamp.WMS), static_cast<std::int32_t>(clamp.MINU),
                  static_cast<std::int32_t>(clamp.MAXU), 1 << static_cast<int>(tex0.TW)) |
             (part(static_cast<std::uint32_t>(clamp.WMT), static_cast<std::int32_t>(clamp.MINV),
                   static_cast<std::int32_t>(clamp.MAXV), 1 << static_cast<int>(tex0.TH))
              << 32);
    return r;
}

void GSTextureCache::PreparePages(Source* s) {
    const GIFRegTEX0 tex0 = s->regTex0;
    const int tw = static_cast<int>(tex0.TW);
    const int th = static_cast<int>(tex0.TH);
    const int w = 1 << tw;
    const int h = 1 << th;
    const std::uint32_t tbw = static_cast<std::uint32_t>(tex0.TBW);
    const std::uint32_t psm = s->Psm();
    const SourceRegion& g = s->region;
    bool masks = s->hashEntry == nullptr;
    if (masks) {
        if ((tbw >= 2 && static_cast<int>(tbw) * 64 >= w) || (psm == PSMT8 && tw < 8 && th <= 6) ||
            (psm != PSMT8 && psm != PSMT4 && static_cast<int>(tbw) * 64 >= w) ||
            (psm == PSMT4 && tw < 8 && th < 8) || w < g.maxX() || h < g.maxY()) {
            masks = false;
        }
    }
    s->usesPageMaskLists = masks;
    s->pageMaskLists = masks && !s->targetDerived && GSTextureIsLarge(tex0)
                           ? g_texture_cache_memory->GetPageBlockMasks(tex0)
                           : nullptr;
    const GIFRegTEX0 walkTex0 =
        (s->targetDerived && g.bits != 0) ? GIFRegTEX0(s->originTex0) : tex0;
    const GSVector4i rect{g.hasX() ? g.minX() : 0, g.hasY() ? g.minY() : 0, g.hasX() ? g.maxX() : w,
                          g.hasY() ? g.maxY() : h};
    const std::uint32_t wpsm = static_cast<std::uint32_t>(walkTex0.PSM);
    sources.Add(s,
                GSPsmTable[wpsm].Bind(static_cast<std::uint32_t>(walkTex0.TBP0),
                                      static_cast<std::uint32_t>(walkTex0.TBW), wpsm),
                rect);
}

void GSTextureCache::SwapSourceTexture(Source* s, GSTexture* texture, float upscale,
                                       const GSVector2i& nativeSize, HashCacheEntry* entry,
                                       bool shared) {
    if (s->hashEntry != nullptr) {
        HashCacheRecord& record = s->hashEntry->second;
        if (--record.refCount == 0) {
            record.idleFrames = 0;
        }
    } else if (!s->textureShared && s->deviceTexture != nullptr) {
        sourceMemory -= GSTextureCacheMemorySize(s->deviceTexture);
        g_gs_device->ReturnToPool(s->deviceTexture);
    }
    s->deviceTexture = texture;
    s->textureShared = shared;
    s->hashEntry = entry;
    s->nativeSize = nativeSize;
    s->upscale = upscale;
    if (entry != nullptr) {
        ++entry->second.refCount;
    } else if (!shared) {
        sourceMemory += GSTextureCacheMemorySize(texture);
    }
}

void GSTextureCache::MakeSourceViewOfTarget(Source* s, Target* t) {
    SwapSourceTexture(s, t->deviceTexture, t->upscale, t->nativeSize, nullptr, true);
    s->targetDerived = true;
    s->showsTargetTexture = true;
    s->originTarget = t;
    s->originTex0 = t->regTex0.U64;
    s->originValidRect = t->validRect;
    s->formatFlag = t->formatFlag;
}

GSTextureCache::Source* GSTextureCache::BuildSource(GIFRegTEX0 tex0, GIFRegTEXA texa,
                                                    GIFRegCLAMP clamp, Target* t, int /*offsetX*/,
                                                    int /*offsetY*/, const std::int32_t* mipRange,
                                                    const GSVector4i* rect, GSTexture* gpuClut,
                                                    SourceRegion region, bool partial) {
    auto* s = new Source(tex0, texa);
    const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
    const GSPsmInfo& f = GSPsmTable[psm];
    const int w0 = 1 << static_cast<int>(tex0.TW);
    const int h0 = 1 << static_cast<int>(tex0.TH);
    int w = w0;
    int h = h0;
    if (region.hasX() && w0 < region.maxX()) {
        w = region.maxX() - region.minX();
    }
    if (region.hasY() && h0 < region.maxY()) {
        h = region.maxY() - region.minY();
    }
    if (t != nullptr) {
        w = std::max(w, w0);
        h = std::max(h, h0);
    }
    int levels = 1;
    if (mipRange != nullptr) {
        s->lodRange[0] = mipRange[0];
        s->lodRange[1] = mipRange[1];
        levels = std::min(GSMipmapLevelsForSize(w, h), mipRange[1] - mipRange[0] + 1);
    }
    const std::uint16_t entries = f.paletteSize;
    bool drawOnly = false;
    auto fail = [&](const char* what, int fw, int fh) -> Source* {
        logError(what, fw, fh);
        delete s;
        return nullptr;
    };
    if (t == nullptr) {
        const std::uint32_t tbp = static_cast<std::uint32_t>(tex0.TBP0);
        if (GSPsmChannelMask(psm) == 15 && tbp != drawQueries.frameBase &&
            tbp != drawQueries.depthBase) {
            if (partial) {
                drawOnly = true;
            } else if (drawQueries.invalidateTargetsAt) {
                drawQueries.invalidateTargetsAt(tbp, psm, drawQueries.fbmsk);
            }
        } else if (partial) {
            drawOnly = true;
        }
        if (drawQueries.isTargetWrittenByDraw && drawQueries.isTargetWrittenByDraw(tbp, true) &&
            drawQueries.drawWritesTextureChannels && drawQueries.drawWritesTextureChannels(psm)) {
            drawOnly = true;
        }
        if (region.bits == 0 && !drawOnly && clamp.WMS == 1 && clamp.WMT == 1 && rect != nullptr &&
            rect->right < w && rect->bottom < h && drawQueries.transfers != nullptr &&
            !drawQueries.transfers->empty()) {
            const std::vector<GSTransferRecord>& records = *drawQueries.transfers;
            const std::uint64_t newest = records.back().drawNumber;
            const int pw = static_cast<int>(f.pageSize[0]);
            const int ph = static_cast<int>(f.pageSize[1]);
            for (auto it = records.rbegin(); it != records.rend() && it->drawNumber + 10 >= newest;
                 ++it) {
                if (it->bitbltbuf.DBP == tex0.TBP0 && it->bitbltbuf.DBW == tex0.TBW &&
                    it->bitbltbuf.DPSM == tex0.PSM) {
                    const int mx =
                        std::min(std::max(it->rect.right, (rect->right + pw - 1) / pw * pw), w);
                    const int my =
                        std::min(std::max(it->rect.bottom, (rect->bottom + ph - 1) / ph * ph), h);
                    if (mx < w && my < h) {
                        region.bits = packPart(0, mx) | (packPart(0, my) << 32);
                    }
                    break;
                }
            }
        }
        bool paltex = gpuClut != nullptr;
        const std::uint32_t* clut =
            entries != 0 ? g_texture_cache_memory->clut().Clut32() : nullptr;
        if (region.hasX()) {
            w = region.maxX() - region.minX();
        }
        if (region.hasY()) {
            h = region.maxY() - region.minY();
        }
        s->region = region;
        s->nativeSize = {w, h};
        s->upscale = 1.0f;
        s->hashEntry = GetHashCacheEntry(tex0, texa, paltex, clut, mipRange, region);
        if (s->hashEntry != nullptr) {
            const HashCacheRecord& record = s->hashEntry->second;
            s->deviceTexture = record.texture;
            s->alphaMin = record.alphaMin;
            s->alphaMax = record.alphaMax;
            s->alphaRangeKnown = record.alphaRangeKnown;
            if (gpuClut != nullptr) {
                AttachGpuClut(s, gpuClut);
            } else if (entries != 0) {
                AttachPalette(s, entries, paltex, false);
            }
        } else if (paltex) {
            s->deviceTexture =
                g_gs_device->CreateSampledTexture(w, h, levels, GSTexture::Format::U8, false);
            if (s->deviceTexture == nullptr) {
                return fail("Failed to allocate %dx%d paltex texture", w, h);
            }
            sourceMemory += GSTextureCacheMemorySize(s->deviceTexture);
            AttachGpuClut(s, gpuClut);
        } else {
            s->deviceTexture =
                g_gs_device->CreateSampledTexture(w, h, levels, GSTexture::Format::Rgba8, false);
            if (s->deviceTexture == nullptr) {
                return fail("Failed to allocate %dx%d source texture", w, h);
            }
            sourceMemory += GSTextureCacheMemorySize(s->deviceTexture);
            if (entries != 0) {
                AttachPalette(s, entries, false, true);
            }
        }
    } else {
        ShaderConvert shader;
        switch (t->deviceTexture->GetFormat()) {
        case GSTexture::Format::Rgba8:
            shader = ShaderConvert::COPY;
            break;
        case GSTexture::Format::D32S8:
        case GSTexture::Format::R32F:
            shader = ShaderConvert::DEPTH32_TO_RGBA8;
            break;
        case GSTexture::Format::PrimitiveId:
            shader = ShaderConvert::PRIMID_TO_RGBA8;
            break;
        default:
            shader = ShaderConvert::Invalid;
            break;
        }
        const bool shuffle =
            drawQueries.looksLikeChannelShuffle && drawQueries.looksLikeChannelShuffle(t);
        const bool index8 = psm == PSMT8 && !shuffle;
        if (index8) {
            shader = GSPsmTable[t->Psm()].bitsPerPixel == 16 ? ShaderConvert::RGB5A1_TO_8I
                                                             : ShaderConvert::RGBA_TO_8I;
        }
        if (f.bitsPerPixel > 8) {
            s->formatFlag = t->formatFlag;
        }
        s->targetDerived = true;
        s->originTarget = t;
        s->originTex0 = t->regTex0.U64;
        s->originValidRect = t->validRect;
        s->lastBlock = t->lastBlock;
        s->nativeSize = {std::min(w, t->nativeSize.x), std::min(h, t->nativeSize.y)};
        if (rect != nullptr && !t->dirtyAreas.areas.empty()) {
            t->UploadDirtyAreasOverlapping(*rect);
        }
        targetAlphaRange(s, t, texa);
        s->formatFlag = t->formatFlag;
        const GSVector2i texSize = t->deviceTexture->GetSize();
        GSVector2i d{
            std::min(texSize.x,
                     static_cast<int>(std::ceil(static_cast<float>(s->nativeSize.x) * t->upscale))),
            std::min(texSize.y, static_cast<int>(
                                    std::ceil(static_cast<float>(s->nativeSize.y) * t->upscale)))};
        if (index8) {
            if (tex0.TBP0 == t->Base()) {
                d = {w, h};
            } else {
                d = {2 * t->nativeSize.x,
                     t->nativeSize.y * (GSPsmTable[t->Psm()].bitsPerPixel == 32 ? 2 : 1)};
            }
            s->nativeSize = d;
        }
        const bool sameWidth = tex0.TBW == t->regTex0.TBW && w < 1024;
        s->upscale = index8 ? 1.0f : t->upscale;
        const bool empty = d.x <= 0 || d.y <= 0;
        if (shader == ShaderConvert::COPY && !empty) {
            s->deviceTexture = t->deviceTexture;
            s->showsTargetTexture = true;
            s->textureShared = true;
            s->upscale = t->upscale;
            s->nativeSize = t->nativeSize;
            s->formatFlag = t->formatFlag;
            // The target's texture is wider or taller than the GS texture:
            // an axis the clamp leaves whole stays inside the texture's w or
            // h. An axis the clamp limits keeps its limits, which already
            // bound what the draw reads (w or'ed into them would name texels
            // past the texture, entering the source on pages it never reads).
            if (d.x != texSize.x) {
                limitWholeAxes(region, w, 0);
            }
            if (d.y != texSize.y) {
                limitWholeAxes(region, 0, h);
            }
            if ((drawQueries.isTargetWrittenByDraw &&
                 drawQueries.isTargetWrittenByDraw(t->Base(), false)) ||
                shuffle) {
                drawOnly = true;
            }
        } else {
            GSTexture* copy = g_gs_device->CreateSimilarSized(t->deviceTexture, std::max(d.x, 1),
                                                              std::max(d.y, 1), empty, true);
            if (copy == nullptr) {
                return fail("Failed to allocate %dx%d texture for target copy to source", d.x, d.y);
            }
            s->textureShared = false;
            s->showsTargetTexture = false;
            targetMemory += GSTextureCacheMemorySize(copy);
            s->deviceTexture = copy;
            if (!empty && index8) {
                if (t->alphaRescaled) {
                    t->ApplyRTADecorrection();
                }
                const std::uint32_t tbw = std::max<std::uint32_t>(t->Width(), 1);
                const std::uint32_t dbw =
                    tex0.TBP0 != t->Base()
                        ? tbw * 128
                        : std::max<std::uint32_t>(static_cast<std::uint32_t>(tex0.TBW), 1) * 64;
                if (GSConfig.UserHacks_NativePaletteDraw || t->upscale <= 1.0f) {
                    g_gs_device->ConvertToPaletteIndices(t->deviceTexture, t->upscale, 0, 0,
                                                         tbw * 64, t->Psm(), copy, dbw, psm);
                } else {
                    GSTexture* native = g_gs_device->CreateSimilarSized(
                        t->deviceTexture, t->nativeSize.x, t->nativeSize.y, false, true);
                    if (native != nullptr) {
                        const GSVector4 full{0.0f, 0.0f, static_cast<float>(t->nativeSize.x),
                                             static_cast<float>(t->nativeSize.y)};
                        if (GSConfig.nativeScaling != 0) {
                            g_gs_device->DownsampleFiltered(t->deviceTexture, native,
                                                            static_cast<std::uint32_t>(t->upscale),
                                                            {0, 0}, full);
                        } else {
                            g_gs_device->ConvertFormatToRect(t->deviceTexture, native, full, false,
                                                             32, 32);
                        }
                        g_gs_device->ConvertToPaletteIndices(native, 1.0f, 0, 0, tbw * 64, t->Psm(),
                                                             copy, dbw, psm);
                        g_gs_device->ReturnToPool(native);
                    }
                }
                limitWholeAxes(region, w, h);
                if (!GSConfig.UserHacks_NativePaletteDraw && levels > 1 &&
                    (t->validRect.right < w / 2 || t->validRect.bottom < h / 2)) {
                    drawOnly = true;
                }
            } else if (!empty) {
                const ShaderConvert used = (shader == ShaderConvert::COPY && t->alphaRescaled)
                                               ? ShaderConvert::RTA_DECORRECTION
                                               : shader;
                const GSVector4 src{0.0f, 0.0f,
                                    static_cast<float>(d.x) / static_cast<float>(texSize.x),
                                    static_cast<float>(d.y) / static_cast<float>(texSize.y)};
                g_gs_device->StretchRect(
                    t->deviceTexture, src, copy,
                    GSVector4{0.0f, 0.0f, static_cast<float>(d.x), static_cast<float>(d.y)},
                    GSMakeConvertConfig(used, 0xF, false, false), false);
            }
        }
        s->region = region;
        // With the CLUT taken on the GPU, local memory's colours are not the
        // palette.
        if (gpuClut != nullptr) {
            AttachGpuClut(s, gpuClut);
        } else if (entries != 0) {
            AttachPalette(s, entries, true, true);
        }
        t->readBias = sameWidth ? drawQueries.upscaleOffsetBias : 0.0f;
    }
    if (drawOnly) {
        if (drawOnlySource != nullptr) {
            delete drawOnlySource;
        }
        drawOnlySource = s;
        return s;
    }
    PreparePages(s);
    return s;
}

GSTextureCache::Source*
GSTextureCache::FindTextureSource(bool allowDepthFallback, GIFRegTEX0 tex0, GIFRegTEXA texa,
                                  GIFRegCLAMP clamp, const GSVector4i& rect,
                                  const std::int32_t* mipRange, bool possibleShuffle, bool linear,
                                  std::uint32_t frame, bool needsColour, bool needsAlpha) {
    const SourceRegion region = SourceRegionFromClamp(tex0, clamp);
    if ((tex0.TW > 10 && !region.hasX()) || (tex0.TH > 10 && !region.hasY())) {
        return nullptr;
    }
    const std::uint32_t psm = static_cast<std::uint32_t>(tex0.PSM);
    if (tex0.TBW > 32 && !GSIsValidPsm(psm)) {
        return BuildSource(tex0, texa, clamp, nullptr, 0, 0, nullptr, nullptr, nullptr, {}, true);
    }
    const GSPsmInfo& f = GSPsmTable[psm];
    const int w = 1 << static_cast<int>(tex0.TW);
    const int h = 1 << static_cast<int>(tex0.TH);
    GSTexture* gpuClut = f.paletteSize != 0 ? this->gpuClut : nullptr;
    const bool outside = region.maxX() > w || region.maxY() > h;
    const std::uint32_t* clut = g_texture_cache_memory->clut().Clut32();
    const std::int32_t lod0 = mipRange != nullptr ? mipRange[0] : 0;
    const std::int32_t lod1 = mipRange != nullptr ? mipRange[1] : 0;

    auto reusable = [&](const Source* s) {
        if ((s->regTex0.U64 & 0x3FFFFFFFFull) != (tex0.U64 & 0x3FFFFFFFFull)) {
            return false;
        }
        if (s->targetDerived) {
            return true;
        }
        if (f.paletteSize != 0) {
            if (gpuClut != nullptr) {
                if (s->clutTexture == nullptr) {
                    return false;
                }
            } else if (s->clutTexture == nullptr && !s->PaletteMatches({clut, f.paletteSize})) {
                return false;
            }
        } else if (f.formatClass != 0 && s->regTexa.U64 != texa.U64) {
            return false;
        }
        if (s->region.bits != 0 || outside) {
            if (clamp.WMS == 1 && clamp.WMT == 1 && s->region.minX() == 0 &&
                s->region.minY() == 0) {
                const int mx = s->region.hasX() ? s->region.maxX() : w;
                const int my = s->region.hasY() ? s->region.maxY() : h;
                if (rect.right > mx || rect.bottom > my) {
                    return false;
                }
            } else if (s->region.bits != region.bits) {
                return false;
            }
        }
        return s->lodRange[0] == lod0 && s->lodRange[1] == lod1;
    };
    auto searchPage = [&](std::uint32_t page) -> Source* {
        FastList<Source*>& list = sources.pageLists[page];
        for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
            Source* s = list.Value(i);
            if (reusable(s)) {
                if (i != list.Front()) {
                    list.Erase(i);
                    s->pageNodeIndex[page] =
                        InsertOrDie(list, s, "FastList<class GSTextureCache::Source *>::Grow");
                }
                return s;
            }
        }
        return nullptr;
    };

    const std::uint32_t tbp = static_cast<std::uint32_t>(tex0.TBP0);
    GSVector4i r = rect;
    const std::uint32_t basePage = (static_cast<std::uint32_t>(tex0.TBP0) / 32) % 512;
    const GSVector4i co{region.hasX() ? region.minX() : 0, region.hasY() ? region.minY() : 0,
                        rect.right, rect.bottom};
    Source* s = nullptr;
    if (region.minX() != 0 || region.minY() != 0) {
        const std::uint32_t p =
            (f.BlockIndex(region.minX(), region.minY(), static_cast<std::uint32_t>(tex0.TBP0),
                          static_cast<std::uint32_t>(tex0.TBW)) /
             32) %
            512;
        if (p != basePage) {
            s = searchPage(p);
        }
    }
    if (s == nullptr) {
        s = searchPage(basePage);
    }
    if (s != nullptr) {
        if (s->targetDerived && s->originTarget != nullptr && s->clutTexture == nullptr) {
            if (s->showsTargetTexture) {
                s->upscale = s->originTarget->upscale;
            }
            targetAlphaRange(s, s->originTarget, texa);
        }
        if (s->originTarget != nullptr && s->showsTargetTexture) {
            // Writes beside the pages the source was entered on leave it
            // standing while they make its target dirty under what this
            // draw samples.
            if (!s->originTarget->dirtyAreas.areas.empty()) {
                s->originTarget->UploadDirtyAreasOverlapping(co);
            }
            // A source showing its target's texture is reused whatever the
            // clamp, so the rectangle it stays in follows this draw's clamp,
            // not the one of the draw that made it: at the target's base it
            // runs from the texture's first texel to this region's end or
            // the texture's edge.
            if (s->region.bits != 0 && s->originTarget->Base() == tbp) {
                s->region.bits = packPart(0, region.hasX() ? region.maxX() : w) |
                                 (packPart(0, region.hasY() ? region.maxY() : h) << 32);
            } else if (s->region.bits != 0 && s->originTarget->Base() < tbp) {
                // Inside the target the rectangle starts where the texture's
                // first texel lies in the target's pixels; one that cannot be
                // placed keeps the rectangle it had.
                const Target* t = s->originTarget;
                const GSVector4i o = TranslateRect(
                    t->Base(), t->lastBlock, t->Width(), t->Psm(), t->validRect, tbp, psm,
                    static_cast<std::uint32_t>(tex0.TBW), GSVector4i{0, 0, 1, 1}, false);
                if (!o.empty()) {
                    const int mx = std::min(w, region.hasX() ? region.maxX() : w);
                    const int my = std::min(h, region.hasY() ? region.maxY() : h);
                    s->region.bits =
                        packPart(o.left, o.left + mx) | (packPart(o.top, o.top + my) << 32);
                }
            }
        }
        if (gpuClut != nullptr) {
            AttachGpuClut(s, gpuClut);
        } else if (s->clutTexture != nullptr && !s->PaletteMatches({clut, f.paletteSize})) {
            AttachPalette(s, f.paletteSize, true, true);
        }
    } else {
        Target* tgt = nullptr;
        bool partial = false;
        if (psm == PSMT4 && !GSConfig.UserHacks_CPUFBConversion) {
            // The texture is not looked for in the targets, so it comes from
            // local memory, which must first hold what they drew over it.
            const std::uint32_t tbw = static_cast<std::uint32_t>(tex0.TBW);
            const std::uint32_t t0 = GSLocalMemory::RectStartBlock(tbp, tbw, psm, rect);
            const std::uint32_t t1 = GSLocalMemory::RectEndBlock(tbp, tbw, psm, rect);
            for (FastList<Target*>& list : targetLists) {
                for (std::uint16_t i = list.Front(); i != 0; i = list.Next(i)) {
                    Target* z = list.Value(i);
                    if (RangesOverlap(t0, t1, z->Base(), z->UnwrappedLastBlock())) {
                        writeBackDrawnArea(*this, z);
                    }
                }
            }
        } else {
            const int bw = static_cast<int>(f.blockMaskX) + 1;
            const int bh = static_cast<int>(f.blockMaskY) + 1;
            const GSVector4i aligned{co.left & ~(bw - 1), co.top & ~(bh - 1),
                                     std::max(co.left + 1, (rect.right + bw / 2) & ~(bw - 1)),
                                     std::max(co.top + 1, (rect.bottom + bh / 2) & ~(bh - 1))};
            tgt = FindTargetForSource(tex0, clamp, rect, co, aligned, possibleShuffle, linear,
                                      frame, needsColour, needsAlpha, partial);
            if (tgt == nullptr && allowDepthFallback && !partial &&
                !GSConfig.UserHacks_DisableDepthSupport) {
                if (Source* d = DepthFallbackSource(tex0, texa, clamp, aligned, possibleShuffle,
                                                    linear, frame, needsColour, needsAlpha)) {
                    return d;
                }
            }
            if (tgt == nullptr && !possibleShuffle) {
                // A texture that starts inside a target, past its base, is
                // read from local memory, which must first hold what the
                // target drew there (the frame sampled a page row lower, as
                // a blur or a reflection reads it).
                const std::uint32_t tbw = static_cast<std::uint32_t>(tex0.TBW);
                const std::uint32_t t0 = GSLocalMemory::RectStartBlock(tbp, tbw, psm, rect);
                const std::uint32_t t1 = GSLocalMemory::RectEndBlock(tbp, tbw, psm, rect);
                FastList<Target*>& colours = targetLists[0];
                for (std::uint16_t i = colours.Front(); i != 0; i = colours.Next(i)) {
                    Target* z = colours.Value(i);
                    if (z->Base() < tbp && tbp < z->UnwrappedLastBlock() &&
                        RangesOverlap(t0, t1, z->Base(), z->UnwrappedLastBlock())) {
                        writeBackDrawnArea(*this, z);
                    }
                }
            }
        }
        GIFRegTEX0 built = tex0;
        SourceRegion builtRegion = region;
        if (possibleShuffle && tgt == nullptr && f.bitsPerPixel == 16) {
            // A 16-bit shuffle reads the frame buffer's 32-bit pixels as two
            // 16-bit halves: the texture is half as tall (narrow buffers) or
            // half as wide, in 32-bit texels.
            const std::uint32_t fbw = (frame >> 16) & 0x3F;
            const std::uint32_t fbp = (frame & 0x1FF) * 32;
            auto halve = [](std::uint64_t part) {
                const auto lo = static_cast<std::int16_t>(part & 0xFFFF);
                const auto hi = static_cast<std::int16_t>((part >> 16) & 0xFFFF);
                return packPart(lo / 2, hi / 2);
            };
            if (fbw == tex0.TBW && fbw <= 14) {
                r.top /= 2;
                r.bottom /= 2;
                builtRegion.bits =
                    (builtRegion.bits & 0xFFFFFFFFull) | (halve(builtRegion.bits >> 32) << 32);
            } else {
                r.left /= 2;
                r.right /= 2;
                builtRegion.bits =
                    (builtRegion.bits & ~0xFFFFFFFFull) | halve(builtRegion.bits & 0xFFFFFFFFull);
            }
            if (tbp == fbp) {
                GIFRegTEX0 ft;
                ft.TBP0 = fbp;
                ft.TBW = fbw > 14 ? fbw / 2 : fbw;
                ft.PSM = PSMCT32;
                tgt = MakeDrawTarget(ft, {r.right, r.bottom}, {r.right, r.bottom},
                                     GSConfig.upscaleMultiplier, f.isDepth != 0 ? 1 : 0, true, 0,
                                     false, true, true, r, nullptr);
            } else {
                built.PSM = PSMCT32;
            }
        }
        s = BuildSource(built, texa, clamp, tgt, 0, 0, mipRange, &r, gpuClut, builtRegion,
                        partial && psm != PSMT8);
        if (s == nullptr) {
            return nullptr;
        }
    }
    s->UploadFromLocalMemory(r, 0);
    return s;
}

namespace {

using Target = GSTextureCache::Target;

// The search of the render targets for one a texture's new source is made
// from. The steps share the texture's layout (base tbp, width tbw, format
// psm of f, tp pages a row), the blocks of the aligned rectangle (a0 .. a1),
// of the sampled one (r0 .. r1) and of the clamped one (c0 .. c1), and the
// channels it needs.
class SourceTargetSearch {
public:
    SourceTargetSearch(GSTextureCache& cache, GIFRegTEX0 tex0, GIFRegCLAMP clamp,
                       const GSVector4i& rect, const GSVector4i& co, const GSVector4i& aligned,
                       bool possibleShuffle, bool linear, std::uint32_t frame, bool needsColour,
                       bool needsAlpha)
        : cache(cache), clamp(clamp), rect(rect), co(co), aligned(aligned),
          possibleShuffle(possibleShuffle), linear(linear), needsColour(needsColour),
          needsAlpha(needsAlpha), fbp((frame & 0x1FF) * 32),
          psm(static_cast<std::uint32_t>(tex0.PSM)), tbp(static_cast<std::uint32_t>(tex0.TBP0)),
          tbw(static_cast<std::uint32_t>(tex0.TBW)), f(GSPsmTable[psm]),
          tp(std::max(static_cast<int>(tbw) * 64, 64) / static_cast<int>(f.pageSize[0])),
          a0(GSLocalMemory::RectStartBlock(tbp, tbw, psm, aligned)),
          a1(GSLocalMemory::RectEndBlock(tbp, tbw, psm, aligned)),
          r0(GSLocalMemory::RectStartBlock(tbp, tbw, psm, rect)),
          r1(GSLocalMemory::RectEndBlock(tbp, tbw, psm, rect)), needed(GSPsmChannelMask(psm)),
          c0(GSLocalMemory::RectStartBlock(tbp, tbw, psm, co)),
          c1(GSLocalMemory::RectEndBlock(tbp, tbw, psm, co)) {}

    // Whether z is the target; on the way, a stale z is dropped and one
    // whose memory the texture needs in memory is written back. `partial`
    // tells a target at the base that holds the blocks but not the area.
    bool Offers(Target* z, bool& partial);

private:
    // A candidate z: its layout (format zpsm of zf, zp pages a row), its
    // dirty areas, the format eff it stands for with what it knows, and the
    // judgement built up step by step.
    struct Candidate {
        Target* z;
        std::uint32_t zpsm;
        const GSPsmInfo& zf;
        int zp;
        bool dirty;
        GSVector4i dirtyUnion;
        std::uint32_t eff;
        bool compatible;
        bool startsInside;
        bool narrowMatch;
        bool matched;
        bool needsUpload = true;
        bool layoutOk = false;
    };

    bool Considers(const Target* z) const;
    Candidate Measure(Target* z) const;
    bool StaleAfterWholeTransfer(const Candidate& c) const;
    bool BringUpDirtyAreas(Candidate& c);
    GSVector4i SampledRectInTarget(Candidate& c, bool& examineAreas);
    bool ReadsPastValidArea(const Candidate& c) const;
    void GrowForReadPastValid(const Candidate& c);
    bool RowRunsPastTargetRow(const Candidate& c) const;
    bool WeighDirtyAreas(Candidate& c) const;
    bool LayoutReadable(const Candidate& c) const;
    void TakeColourFromPairedDepth(const Candidate& c);
    bool Accepts(const Candidate& c, bool& partial);
    void Drop(Target* z);

    GSTextureCache& cache;
    const GIFRegCLAMP clamp;
    const GSVector4i rect;
    const GSVector4i co;
    const GSVector4i aligned;
    const bool possibleShuffle;
    const bool linear;
    const bool needsColour;
    const bool needsAlpha;
    const std::uint32_t fbp;
    const std::uint32_t psm;
    const std::uint32_t tbp;
    const std::uint32_t tbw;
    const GSPsmInfo& f;
    const int tp;
    const std::uint32_t a0;
    const std::uint32_t a1;
    const std::uint32_t r0;
    const std::uint32_t r1;
    const std::uint32_t needed;
    const std::uint32_t c0;
    const std::uint32_t c1;
};

bool SourceTargetSearch::Offers(Target* z, bool& partial) {
    if (!Considers(z)) {
        return false;
    }
    Candidate c = Measure(z);
    if (StaleAfterWholeTransfer(c)) {
        Drop(z);
        return false;
    }
    if (c.compatible && c.startsInside && c.dirty && tp == c.zp) {
        if (!BringUpDirtyAreas(c)) {
            Drop(z);
            return false;
        }
    } else if (ReadsPastValidArea(c)) {
        GrowForReadPastValid(c);
    }
    if (RowRunsPastTargetRow(c)) {
        Drop(z);
        return false;
    }
    if (!WeighDirtyAreas(c)) {
        return false;
    }
    c.layoutOk = LayoutReadable(c);
    TakeColourFromPairedDepth(c);
    return Accepts(c, partial);
}

// A target drawn to whose blocks meet the aligned rectangle's, at the same
// offset inside a block row when the texture's base is not on one.
bool SourceTargetSearch::Considers(const Target* z) const {
    if (!z->usedFlag ||
        !GSTextureCache::RangesOverlap(a0, a1, z->Base(), z->UnwrappedLastBlock())) {
        return false;
    }
    return !((tbp & 31) != 0 && (tbp & 31) != (z->Base() & 31));
}

// A target that knows alpha stands for its format with alpha, one of 32
// bits that does not for the 24-bit format.
SourceTargetSearch::Candidate SourceTargetSearch::Measure(Target* z) const {
    const std::uint32_t zpsm = z->Psm();
    const GSPsmInfo& zf = GSPsmTable[zpsm];
    const int zp =
        std::max(static_cast<int>(z->Width()) * 64, 64) / static_cast<int>(zf.pageSize[0]);
    const bool dirty = !z->dirtyAreas.areas.empty();
    const GSVector4i dirtyUnion =
        dirty ? z->dirtyAreas.TotalRect(z->regTex0, z->nativeSize) : GSVector4i{};
    const std::uint32_t eff = z->HasKnownAlpha() ? (zpsm & ~1u) : zpsm == PSMCT32 ? PSMCT24 : zpsm;
    const bool compatible =
        channelsCompatible(psm, eff) || (eff == PSMCT32 && f.bitsPerPixel == 16 && possibleShuffle);
    const bool startsInside = z->Base() <= tbp && tbp < z->UnwrappedLastBlock();
    const bool narrowMatch = (f.transferBitsPerPixel == 16) == !z->formatFlag;
    return {z, zpsm, zf, zp, dirty, dirtyUnion, eff, compatible, startsInside, narrowMatch, !dirty};
}

// A transfer that wrote the whole sampled area at the target's base
// in a different page layout made the target stale.
bool SourceTargetSearch::StaleAfterWholeTransfer(const Candidate& c) const {
    Target* z = c.z;
    const bool outsideValid =
        c.dirty ||
        !GSTextureCache::RangesOverlap(
            c0, c1, GSLocalMemory::RectStartBlock(z->Base(), z->Width(), c.zpsm, z->validRect),
            z->UnwrappedLastBlock());
    const std::vector<GSTransferRecord>* records = cache.drawQueries.transfers;
    if (!(tbp == z->Base() && outsideValid && GSPsmChannelMask(psm) == GSPsmChannelMask(c.zpsm) &&
          records != nullptr && !records->empty() && !possibleShuffle &&
          !(f.bitsPerPixel == 16 && c.zf.bitsPerPixel == 32) && tp != c.zp &&
          !(c.dirtyUnion == z->validRect))) {
        return false;
    }
    const std::uint64_t newest = records->back().drawNumber;
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
        if (it->bitbltbuf.DBP == tbp &&
            GSPsmSameLayout(static_cast<std::uint32_t>(it->bitbltbuf.DPSM), psm) &&
            it->rect.left <= co.left && it->rect.top <= co.top && it->rect.right >= co.right &&
            it->rect.bottom >= co.bottom) {
            return true;
        }
        if (it->drawNumber != newest) {
            break;
        }
    }
    return false;
}

// Dirty areas under the sampled rectangle are brought up first,
// so the target holds what local memory has there. False: a dirty area
// inside the valid area for all the target's channels made it stale.
bool SourceTargetSearch::BringUpDirtyAreas(Candidate& c) {
    Target* z = c.z;
    c.matched = true;
    bool areaUpload = false;
    bool examineAreas = true;
    const GSVector4i t = SampledRectInTarget(c, examineAreas);
    if (examineAreas) {
        const std::uint32_t dirtyMask = z->dirtyAreas.ChannelMask();
        for (const GSDirtyArea& a : z->dirtyAreas.areas) {
            const GSVector4i d = a.ScaledRect(z->regTex0, false);
            if (!rectsOverlap(d, t)) {
                continue;
            }
            c.matched = false;
            if (rectInside(z->validRect, d) && dirtyMask == GSPsmChannelMask(c.zpsm)) {
                return false;
            }
            if (!rectInside(t, d) || t == d) {
                areaUpload = true;
            }
            break;
        }
    }
    const std::uint32_t dirtyMask = z->dirtyAreas.ChannelMask();
    const bool overlap = rectsOverlap(t, c.dirtyUnion);
    if (!possibleShuffle && GSPsmSameLayout(psm, c.zpsm) && c.narrowMatch) {
        GSVector4i g = t;
        const GSVector4i b = tbw == z->Width()
                                 ? z->dirtyAreas.TotalRect(z->regTex0, {t.right, t.bottom})
                                 : GSVector4i{2 * z->validRect.left, 2 * z->validRect.top,
                                              2 * z->validRect.right, 2 * z->validRect.bottom};
        if (clamp.WMS == 0 || clamp.WMS == 3) {
            g.right = std::min(static_cast<int>(z->Width()) * 64, g.right);
        }
        if ((clamp.WMT == 0 || clamp.WMT == 3) && g.bottom > 2 * z->validRect.bottom) {
            g.bottom = std::min(std::max(2 * z->validRect.bottom, b.bottom), g.bottom);
        }
        if (GSTextureCache::RangesOverlap(GSLocalMemory::RectStartBlock(tbp, tbw, psm, t),
                                          GSLocalMemory::RectEndBlock(tbp, tbw, psm, t), z->Base(),
                                          z->UnwrappedLastBlock())) {
            cache.GrowTargetForRead(z, &g, z->Base(), c.zpsm, z->Width());
        }
    }
    if (overlap && ((needed & ~dirtyMask) != 0 || areaUpload)) {
        z->UploadDirtyAreas(false);
        c.matched = true;
    }
    return true;
}

// The sampled rectangle (its last texel, when filtered) where the target
// holds it: as it is at the target's base, translated page by page (whole
// pages between a colour and a depth layout) when the translation can
// place it, else where its blocks fall. A translation that finds nothing
// leaves the dirty areas unexamined and the target unmatched.
GSVector4i SourceTargetSearch::SampledRectInTarget(Candidate& c, bool& examineAreas) {
    Target* z = c.z;
    GSVector4i t = rect;
    if (linear) {
        t.right -= 1;
        t.bottom -= 1;
    }
    if (z->Base() >= tbp) {
        return t;
    }
    if (GSTextureCache::TextureRectMapsToTarget(tbp, tbw, psm, t, z->Base(), c.zpsm, z->Width())) {
        GSVector4i u = t;
        std::uint32_t from = tbp;
        if ((f.isDepth != 0) != (c.zf.isDepth != 0)) {
            u = pageUnits(t, f, c.zf);
            from = tbp & ~31u;
        }
        t = GSTextureCache::TranslateRectIntoTarget(z, from, psm, tbw, u, false);
        c.matched = !(t.left == 0 && t.top == 0 && t.right == 0 && t.bottom == 0);
        examineAreas = c.matched;
        return t;
    }
    const GSTextureCache::TranslationKey key{
        static_cast<std::int32_t>(psm),    tbp,       tbw,        t,
        static_cast<std::int32_t>(c.zpsm), z->Base(), z->Width(), z->validRect};
    const GSTextureCache::TranslationResult moved = cache.LocateBlockInTarget(key);
    if (moved.found) {
        t = moved.rect;
    }
    return t;
}

// A clean target at the texture's base, of its layout and page row, that
// is not the frame buffer and holds some of the clamped rectangle's blocks.
bool SourceTargetSearch::ReadsPastValidArea(const Candidate& c) const {
    Target* z = c.z;
    return !possibleShuffle && z->Base() != fbp && !c.dirty && tbp == z->Base() &&
           GSPsmSameLayout(psm, c.zpsm) && tp == c.zp && c.narrowMatch &&
           GSTextureCache::RangesOverlap(c0, c1, z->Base(), z->UnwrappedLastBlock());
}

// A read past the target's valid area: what lies outside comes
// from local memory, and the target grows to hold it.
void SourceTargetSearch::GrowForReadPastValid(const Candidate& c) {
    Target* z = c.z;
    const GSVector4i v = z->validRect;
    if (f.bitsPerPixel == c.zf.bitsPerPixel && !rectInside(aligned, v)) {
        const std::uint32_t mask = (needsColour ? 7u : 0u) | (needsAlpha ? 8u : 0u);
        if (aligned.right > v.right) {
            z->AddDirtyArea({v.right, v.top, aligned.right, std::max(aligned.bottom, v.bottom)},
                            c.zpsm, z->Width(), mask, false);
        }
        if (aligned.bottom > v.bottom) {
            z->AddDirtyArea({v.left, v.bottom, std::max(aligned.right, v.right), aligned.bottom},
                            c.zpsm, z->Width(), mask, false);
        }
    }
    GSVector4i g = co;
    if (clamp.WMS == 0 || clamp.WMS == 3) {
        g.right = std::min(static_cast<int>(z->Width()) * 64, g.right);
    }
    if ((clamp.WMT == 0 || clamp.WMT == 3) && g.bottom > 2 * v.bottom) {
        g.bottom = 2 * v.bottom;
    }
    cache.GrowTargetForRead(z, &g, z->Base(), c.zpsm, z->Width());
}

// A row of the texture's pages that runs past the end of a row of
// the target's pages reads memory the target lays out elsewhere.
bool SourceTargetSearch::RowRunsPastTargetRow(const Candidate& c) const {
    Target* z = c.z;
    if (!(z->Base() != fbp && !possibleShuffle && tbp > z->Base() &&
          GSTextureCache::RangesOverlap(c0, c1, z->Base(), z->UnwrappedLastBlock()) &&
          GSPsmChannelMask(psm) == GSPsmChannelMask(c.zpsm) && tp != c.zp)) {
        return false;
    }
    const int pw = static_cast<int>(f.pageSize[0]);
    const int ph = static_cast<int>(f.pageSize[1]);
    const GSVector4i r{co.left, co.top, linear ? co.right - 1 : co.right,
                       linear ? co.bottom - 1 : co.bottom};
    const int n =
        std::max(static_cast<int>(z->Width()) * 64 / static_cast<int>(c.zf.pageSize[0]), 1);
    const int k = std::max(static_cast<int>(tbw) * 64 / pw, 1);
    const int start = r.left / pw + (r.top / ph) * std::max(static_cast<int>(tbw), 1) +
                      static_cast<int>(tbp - z->Base()) / 32;
    return start % n + k > n && GSLocalMemory::RectStartBlock(tbp, tbw, psm, r) > z->Base() &&
           GSLocalMemory::RectLastBlock(tbp, tbw, psm, r) < z->lastBlock;
}

// An unmatched target whose dirty areas miss the aligned blocks needs no
// upload; one whose dirty areas meet them cannot give an indexed texture.
// Dirty areas of none of the needed channels leave the target matched.
bool SourceTargetSearch::WeighDirtyAreas(Candidate& c) const {
    Target* z = c.z;
    if (!c.matched) {
        const std::uint32_t d0 =
            GSLocalMemory::RectStartBlock(z->Base(), z->Width(), c.zpsm, c.dirtyUnion);
        const std::uint32_t d1 =
            GSLocalMemory::RectEndBlock(z->Base(), z->Width(), c.zpsm, c.dirtyUnion);
        if (!GSTextureCache::RangesOverlap(a0, a1, d0, d1)) {
            c.needsUpload = false;
        } else if (psm == PSMT8 || psm == PSMT4) {
            return false;
        }
    }
    if ((z->dirtyAreas.ChannelMask() & needed) == 0) {
        c.matched = true;
    }
    return true;
}

// The target's pixels read as the texture's: one layout and width (or a
// texture within one narrow page row), or a shuffle of a 32-bit target
// of its width, twice it, or at most two pages wide.
bool SourceTargetSearch::LayoutReadable(const Candidate& c) const {
    Target* z = c.z;
    if (GSPsmSameLayout(psm, c.eff) &&
        (tbw == z->Width() || (tbw <= 1 && co.bottom < static_cast<int>(f.pageSize[1])))) {
        return true;
    }
    return possibleShuffle && (tbw == z->Width() || tbw == 2 * z->Width() || tbw <= 2) &&
           c.zf.bitsPerPixel == 32;
}

// A target paired with a depth buffer at its base takes its colour
// from there when it has none of its own.
void SourceTargetSearch::TakeColourFromPairedDepth(const Candidate& c) {
    Target* z = c.z;
    FastList<Target*>& depth = cache.targetLists[1];
    if (!(z->pairedFlag && !z->colourKnown && depth.Front() != 0 &&
          ((f.transferBitsPerPixel >= 16 && needsColour) || psm == PSMT8 || psm == PSMT4) &&
          (f.transferBitsPerPixel < 16 ? z->HasKnownAlpha()
                                       : (!needsAlpha || z->HasKnownAlpha())))) {
        return;
    }
    for (std::uint16_t j = depth.Front(); j != 0; j = depth.Next(j)) {
        Target* d = depth.Value(j);
        if (d->Base() != z->Base() || !d->colourKnown) {
            continue;
        }
        if (!d->dirtyAreas.areas.empty()) {
            const GSVector4i u = d->dirtyAreas.TotalRect(d->regTex0, d->nativeSize);
            if (u.left < aligned.right && aligned.left < u.right && u.top < aligned.bottom &&
                aligned.top < u.bottom) {
                continue;
            }
        }
        if (!cache.CopyFromPairedTarget(z, d)) {
            logDevWarning("Failed to update dst matched texture");
        }
        z->colourKnown = true;
        z->regTex0 = d->regTex0;
        break;
    }
}

// The last word: a target at the texture's base whose bits the format
// shares, read in its layout, whose valid blocks meet the sampled ones and
// that gives the channels the draw reads (or a 16-bit shuffle of it).
bool SourceTargetSearch::Accepts(const Candidate& c, bool& partial) {
    Target* z = c.z;
    if (!c.matched && !c.layoutOk && c.needsUpload) {
        return false;
    }
    if (!(tbp == z->Base() && sharesBitsWith(psm, c.eff))) {
        return false;
    }
    if (!c.layoutOk && !possibleShuffle && GSPsmSameLayout(psm, c.eff)) {
        // The texture's rows of pages run along the target's rows, not
        // down them as the target lays out its pixels: it is read from
        // local memory, which must first hold what the target drew.
        writeBackDrawnArea(cache, z);
        return false;
    }
    if (alphaOnly(psm) && !possibleShuffle && tbw != z->Width() &&
        !(static_cast<int>(tbw) * 64 == z->validRect.right ||
          rect.bottom <= static_cast<int>(f.pageSize[1]))) {
        return false;
    }
    if (psm == PSMT4 || (psm == PSMT8H && c.zf.bitsPerPixel == 16)) {
        // These come from local memory, which must first hold what the
        // target drew.
        writeBackDrawnArea(cache, z);
        return false;
    }
    if (!possibleShuffle) {
        const std::uint32_t v0 =
            GSLocalMemory::RectStartBlock(z->Base(), z->Width(), c.zpsm, z->validRect);
        if (!GSTextureCache::RangesOverlap(r0, r1, v0, z->UnwrappedLastBlock())) {
            partial = true;
            return false;
        }
    }
    return providesChannels(z, psm, needsColour, needsAlpha) ||
           (possibleShuffle && f.bitsPerPixel == 16 && c.zf.bitsPerPixel == 32);
}

// A stale target goes with the sources made from it.
void SourceTargetSearch::Drop(Target* z) {
    cache.RemoveSourcesOfTarget(z);
    cache.RemoveTarget(z);
}

} // namespace

GSTextureCache::Target*
GSTextureCache::FindTargetForSource(GIFRegTEX0 tex0, GIFRegCLAMP clamp, const GSVector4i& rect,
                                    const GSVector4i& co, const GSVector4i& aligned,
                                    bool possibleShuffle, bool linear, std::uint32_t frame,
                                    bool needsColour, bool needsAlpha, bool& partial) {
    SourceTargetSearch search(*this, tex0, clamp, rect, co, aligned, possibleShuffle, linear, frame,
                              needsColour, needsAlpha);
    // Render targets, most recently used first.
    FastList<Target*>& list = targetLists[0];
    std::uint16_t next = 0;
    for (std::uint16_t i = list.Front(); i != 0; i = next) {
        next = list.Next(i);
        Target* z = list.Value(i);
        if (search.Offers(z, partial)) {
            return z;
        }
    }
    return nullptr;
}

void GSTextureCache::GrowTargetForRead(Target* t, const GSVector4i* r, std::uint32_t base,
                                       std::uint32_t psm, std::uint32_t width) {
    const GSVector4i v = t->validRect;
    if (v.right < t->nativeSize.x || v.bottom < t->nativeSize.y) {
        return;
    }
    const int dx = std::max(r->right - v.right, 0);
    const int dy = std::max(r->bottom - v.bottom, 0);
    if (dx <= 1 && dy <= 1) {
        return;
    }
    const std::uint32_t c = GSPsmChannelMask(t->Psm());
    t->AddDirtyArea({v.left, v.bottom, v.right + dx, v.bottom + dy}, t->Psm(), t->Width(), c,
                    false);
    t->AddDirtyArea({v.right, v.top, v.right + dx, v.bottom}, t->Psm(), t->Width(), c, false);
    const GSVector4i g{v.left, v.top, v.right + dx, v.bottom + dy};
    if (t->ValidRectAbsent()) {
        t->validRect = g;
        t->RecomputeLastBlock();
    } else if (dx > 2 || dy > 2) {
        t->validRect = {std::min(v.left, g.left), std::min(v.top, g.top),
                        std::max(v.right, g.right), std::max(v.bottom, g.bottom)};
        t->RecomputeLastBlock();
    }
    LookupTargetSize(base, width, psm, v.right + dx, v.bottom + dy, true);
    t->ResizeTexture(std::max(t->nativeSize.x, v.right + dx),
                     std::max(t->nativeSize.y, v.bottom + dy), true, false, nullptr, false);
}

} // namespace OrvexGs
