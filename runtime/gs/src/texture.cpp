// Texture sampling: the per-primitive sampler with its palette, the wrap of
// one texel-space axis, the nearest and bilinear samples, and the texture
// function.

#include "page_layout.h"
#include "raster_internal.h"
#include "runtime/gs/gs.h"

#include <algorithm>
#include <cmath>

namespace veskar2 {

using raster::truncToInt32;

namespace {

bool isPaletteFormat(uint32_t psm) {
    switch (psm & 0x3F) {
    case gs::PSMT8:
    case gs::PSMT4:
    case gs::PSMT8H:
    case gs::PSMT4HL:
    case gs::PSMT4HH:
        return true;
    default:
        return false;
    }
}

// The thread's last palette and what it was built from.
struct PaletteCache {
    bool valid = false;
    uint64_t clutVersion = 0;
    uint8_t cpsm = 0, csm = 0, csa = 0, psm = 0, ta0 = 0, ta1 = 0, aem = 0;
    Palette palette{};
};
thread_local PaletteCache paletteCache;

int32_t wrapIndex(int32_t i, uint32_t size, uint32_t mode, int32_t lo, int32_t hi) {
    switch (mode & 3) {
    case 0:
        return int32_t(uint32_t(i) & (size - 1));
    case 1:
        return std::clamp<int32_t>(i, 0, int32_t(size) - 1);
    case 2:
        return std::min(std::max(i, lo), hi);
    default:
        return (i & lo) | hi;
    }
}

// Nearest integer, halves away from zero, clamped to a byte; NaN gives 0.
uint32_t roundChannel(float v) {
    if (!(v > -1.0f))
        return 0;
    if (!(v < 256.0f))
        return 255;
    const int32_t i = static_cast<int32_t>(std::round(v));
    return uint32_t(std::clamp(i, 0, 255));
}

} // namespace

GSTexelCoord wrapTexelCoord(float coordinate, uint32_t size, uint32_t mode, int32_t lo, int32_t hi,
                            bool bilinear) {
    GSTexelCoord out;
    if (size == 0)
        size = 1;
    if (!bilinear) {
        out.first = wrapIndex(truncToInt32(coordinate), size, mode, lo, hi);
        return out;
    }
    const float shifted = coordinate - 0.5f;
    const int32_t b = truncToInt32(std::floor(shifted));
    out.fraction = shifted - float(b);
    out.first = wrapIndex(b, size, mode, lo, hi);
    out.second = wrapIndex(int32_t(uint32_t(b) + 1u), size, mode, lo, hi);
    return out;
}

uint32_t combineTexel(const TextureState& tex, uint8_t rv, uint8_t gv, uint8_t bv, uint8_t av,
                      uint8_t rt, uint8_t gt, uint8_t bt, uint8_t at) {
    const uint32_t cv[3] = {rv, gv, bv};
    const uint32_t ct[3] = {rt, gt, bt};
    uint32_t out[3];
    uint32_t a = av;
    switch (tex.tfx & 3) {
    case 0:
        for (int i = 0; i < 3; ++i)
            out[i] = std::min(255u, (ct[i] * cv[i]) >> 7);
        if (tex.tcc)
            a = std::min(255u, (uint32_t(at) * av) >> 7);
        break;
    case 1:
        for (int i = 0; i < 3; ++i)
            out[i] = ct[i];
        if (tex.tcc)
            a = at;
        break;
    case 2:
        for (int i = 0; i < 3; ++i)
            out[i] = std::min(255u, ((ct[i] * cv[i]) >> 7) + av);
        if (tex.tcc)
            a = std::min(255u, uint32_t(at) + av);
        break;
    default:
        for (int i = 0; i < 3; ++i)
            out[i] = std::min(255u, ((ct[i] * cv[i]) >> 7) + av);
        if (tex.tcc)
            a = at;
        break;
    }
    return out[0] | out[1] << 8 | out[2] << 16 | a << 24;
}

void GSCpuBackend::setupSampler(GSTextureSampler& sampler, const GSRasterPrim& prim,
                                TexturePageWindow* window, const Palette* snapshot) const {
    const GSContext& c = prim.context;
    sampler.state = &prim;
    sampler.format = c.tex.psm & 0x3F;
    sampler.textureBase = c.tex.tbp0;
    sampler.textureBufferWidth = c.tex.tbw;
    sampler.pageWindow = window;
    sampler.readTexel = selectTexelReader(sampler.format);
    sampler.readTexelQuad = selectTexelQuadReader(sampler.format);
    sampler.width = prim.textureWidth == 0 ? 1 : prim.textureWidth;
    sampler.height = prim.textureHeight == 0 ? 1 : prim.textureHeight;
    sampler.wrapU = static_cast<uint8_t>(c.clamp & 3);
    sampler.wrapV = static_cast<uint8_t>((c.clamp >> 2) & 3);
    sampler.minU = static_cast<uint16_t>((c.clamp >> 4) & 0x3FF);
    sampler.maxU = static_cast<uint16_t>((c.clamp >> 14) & 0x3FF);
    sampler.minV = static_cast<uint16_t>((c.clamp >> 24) & 0x3FF);
    sampler.maxV = static_cast<uint16_t>((c.clamp >> 34) & 0x3FF);
    sampler.bilinear = prim.linearFilter;
    sampler.palette = nullptr;
    if (!isPaletteFormat(sampler.format))
        return;
    if (snapshot != nullptr) {
        sampler.palette = snapshot;
        return;
    }
    PaletteCache& cache = paletteCache;
    const TextureState& t = c.tex;
    if (!cache.valid || cache.clutVersion != clutVersion_ || cache.cpsm != t.cpsm ||
        cache.csm != t.csm || cache.csa != t.csa || cache.psm != t.psm ||
        cache.ta0 != prim.texa.ta0 || cache.ta1 != prim.texa.ta1 || cache.aem != prim.texa.aem) {
        cache.valid = true;
        cache.clutVersion = clutVersion_;
        cache.cpsm = t.cpsm;
        cache.csm = t.csm;
        cache.csa = t.csa;
        cache.psm = t.psm;
        cache.ta0 = prim.texa.ta0;
        cache.ta1 = prim.texa.ta1;
        cache.aem = prim.texa.aem;
        buildPalette(t, prim.texa, cache.palette);
    }
    sampler.palette = &cache.palette;
}

namespace {

uint32_t convertTexel(const GSTextureSampler& sampler, uint32_t value) {
    if (sampler.palette != nullptr)
        return (*sampler.palette)[value & 0xFF];
    const TexaRecord& texa = sampler.state->texa;
    switch (sampler.format) {
    case gs::PSMCT32:
    case gs::PSMCT24:
    case gs::PSMZ32:
    case gs::PSMZ24:
        return GSCpuBackend::applyTexa(texa, sampler.format, value);
    case gs::PSMCT16:
    case gs::PSMCT16S:
    case gs::PSMZ16:
    case gs::PSMZ16S: {
        const uint32_t c = (value & 0x1F) << 3 | ((value >> 5) & 0x1F) << 11 |
                           ((value >> 10) & 0x1F) << 19 | ((value >> 15) & 1) << 31;
        return GSCpuBackend::applyTexa(texa, sampler.format, c);
    }
    default:
        return 0xFFFF00FFu;
    }
}

} // namespace

void raster::sampleNearestRow(const GSTextureSampler& sampler, const uint8_t* memory,
                              const int32_t* us, const int32_t* vs, int32_t n, uint32_t* out) {
    selectTexelRowReader(sampler.format)(sampler.pageWindow, memory, sampler.textureBase,
                                         sampler.textureBufferWidth, us, vs, n, out);
    for (int32_t i = 0; i < n; ++i)
        out[i] = convertTexel(sampler, out[i]);
}

uint32_t GSCpuBackend::sampleTexture(const GSTextureSampler& sampler, const GSTexelCoord& u,
                                     const GSTexelCoord& v) const {
    if (!sampler.bilinear) {
        const uint32_t value =
            sampler.readTexel(sampler.pageWindow, memory_, sampler.textureBase,
                              sampler.textureBufferWidth, uint32_t(u.first), uint32_t(v.first));
        return convertTexel(sampler, value);
    }
    uint32_t quad[4];
    sampler.readTexelQuad(*sampler.pageWindow, memory_, sampler.textureBase,
                          sampler.textureBufferWidth, uint32_t(u.first), uint32_t(u.second),
                          uint32_t(v.first), uint32_t(v.second), quad);
    for (uint32_t& q : quad)
        q = convertTexel(sampler, q);
    const float fu = u.fraction;
    const float fv = v.fraction;
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const float c00 = float((quad[0] >> shift) & 0xFF);
        const float c10 = float((quad[1] >> shift) & 0xFF);
        const float c01 = float((quad[2] >> shift) & 0xFF);
        const float c11 = float((quad[3] >> shift) & 0xFF);
        const float topRow = (c10 - c00) * fu + c00;
        const float bottomRow = (c11 - c01) * fu + c01;
        const float value = (bottomRow - topRow) * fv + topRow;
        out |= roundChannel(value) << shift;
    }
    return out;
}

} // namespace veskar2
