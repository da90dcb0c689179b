// Texture sampling: the per-primitive sampler with its palette, the wrap of
// one texel-space axis, the nearest and bilinear samples, and the texture
// function.

#include "page_layout.h"
#include "raster_internal.h"
#include "runtime/gs/gs.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace veskar2 {

using raster::truncToInt32;

namespace {

// Turns a primitive's texture settings into a sampler, and texel coordinates into colours.
// setupSampler picks the readers, the wrap fields and, for indexed formats, the palette;
// wrapTexelCoord maps one axis to one or two texel indices; the sampling functions read raw
// texels, convert them to RGBA and blend four of them when filtering. combineTexel applies the
// texture function to a sampled colour. A palette built here lives in a per-thread cache, so a
// sampler that points into it belongs to the thread that set it up.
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
// One per thread, so a rebuild needs no lock and cannot change a palette another thread is
// sampling through.
thread_local PaletteCache paletteCache;

// The meaning of `lo` and `hi` depends on the mode: inclusive limits in mode 2, a mask and the
// bits to force on in mode 3, unused in modes 0 and 1.
int32_t wrapIndex(int32_t i, uint32_t size, uint32_t mode, int32_t lo, int32_t hi) {
    switch (mode & 3) {
    case 0:
        // The mask is a modulo only when size is a power of two; it also handles negatives, so -1
        // with size 64 gives 63.
        return int32_t(uint32_t(i) & (size - 1));
    case 1:
        return std::clamp<int32_t>(i, 0, int32_t(size) - 1);
    case 2:
        // With lo above hi this order yields hi, a case in which std::clamp would be undefined.
        return std::min(std::max(i, lo), hi);
    default:
        // With lo 0x0F and hi 0x30, index 0x25 keeps 0x05 and becomes 0x35, so a 16-texel tile
        // repeats at offset 48.
        return (i & lo) | hi;
    }
}

} // namespace

GSTexelCoord wrapTexelCoord(float coordinate, uint32_t size, uint32_t mode, int32_t lo, int32_t hi,
                            bool bilinear) {
    GSTexelCoord out;
    // Size 0 would make the repeat mask all ones and give std::clamp an upper bound below its
    // lower one.
    if (size == 0)
        size = 1;
    // A nearest sample sets `first` alone; sampleTexture does not read `second` or `fraction` on
    // that path.
    if (!bilinear) {
        out.first = wrapIndex(truncToInt32(coordinate), size, mode, lo, hi);
        return out;
    }
    // Texel centres lie at half units, so 10.25 becomes 9.75: texels 9 and 10 with fraction 0.75.
    const float shifted = coordinate - 0.5f;
    // The floor matters below zero: 0.25 shifts to -0.25, which must give texel -1 and fraction
    // 0.75, not texel 0 and a negative fraction.
    const int32_t b = truncToInt32(std::floor(shifted));
    out.fraction = shifted - float(b);
    out.first = wrapIndex(b, size, mode, lo, hi);
    // The neighbour is wrapped on its own, so with repeat and size 64 texel 63 blends with texel
    // 0. The unsigned addition avoids signed overflow at the largest index.
    out.second = wrapIndex(int32_t(uint32_t(b) + 1u), size, mode, lo, hi);
    return out;
}

uint32_t combineTexel(const TextureState& tex, uint8_t rv, uint8_t gv, uint8_t bv, uint8_t av,
                      uint8_t rt, uint8_t gt, uint8_t bt, uint8_t at) {
    const uint32_t cv[3] = {rv, gv, bv};
    const uint32_t ct[3] = {rt, gt, bt};
    uint32_t out[3];
    // Whenever tcc is 0 the alpha given in `av` passes through and the texel's alpha is ignored.
    uint32_t a = av;
    switch (tex.tfx & 3) {
    case 0:
        // 128 acts as one: 200 * 128 >> 7 stays 200, while 200 * 200 >> 7 is 312 and is clamped.
        // Without the clamp the excess would spill into the next channel when the bytes are
        // packed.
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
        // The colour is modulated and then raised by `av`: 100 with 128 and av 40 gives 140. The
        // default case has the same colour but takes the texel's alpha unchanged instead of adding
        // av to it.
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
    // The sampler keeps a pointer to the primitive, from which convertTexel reads TEXA, so `prim`
    // must outlive it.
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
    // These 10-bit fields reach wrapIndex as lo and hi, so in mode 3 the "minimum" is a mask and
    // the "maximum" holds the forced bits.
    sampler.minU = static_cast<uint16_t>((c.clamp >> 4) & 0x3FF);
    sampler.maxU = static_cast<uint16_t>((c.clamp >> 14) & 0x3FF);
    sampler.minV = static_cast<uint16_t>((c.clamp >> 24) & 0x3FF);
    sampler.maxV = static_cast<uint16_t>((c.clamp >> 34) & 0x3FF);
    sampler.bilinear = prim.linearFilter;
    sampler.palette = nullptr;
    if (!isPaletteFormat(sampler.format))
        return;
    // A snapshot bypasses the thread's cache and the backend's current CLUT; the caller must keep
    // it alive while the sampler is in use.
    if (snapshot != nullptr) {
        sampler.palette = snapshot;
        return;
    }
    PaletteCache& cache = paletteCache;
    const TextureState& t = c.tex;
    // The key includes TEXA because buildPalette bakes its alphas into the entries, and the CLUT
    // version because a new load can change the colours while the texture registers stay equal.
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
    // This points into the thread's cache, so the next setupSampler on this thread with a
    // different key overwrites the colours seen through it.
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
        // Each 5-bit channel moves to the top of its byte and the low three bits stay 0, so 31
        // becomes 0xF8; 0x801F becomes 0x800000F8. The single alpha bit lands in bit 31, where
        // applyTexa gets it.
        const uint32_t c = (value & 0x1F) << 3 | ((value >> 5) & 0x1F) << 11 |
                           ((value >> 10) & 0x1F) << 19 | ((value >> 15) & 1) << 31;
        return GSCpuBackend::applyTexa(texa, sampler.format, c);
    }
    default:
        return 0xFFFF00FFu;
    }
}

// convertTexel over a run, with its choice made once.
void convertTexels(const GSTextureSampler& sampler, uint32_t* out, int32_t n) {
    if (sampler.palette != nullptr) {
        const Palette& palette = *sampler.palette;
        for (int32_t i = 0; i < n; ++i)
            out[i] = palette[out[i] & 0xFF];
        return;
    }
    switch (sampler.format) {
    case gs::PSMCT32:
    case gs::PSMZ32:
        // The run skips applyTexa here, so it agrees with convertTexel only as long as applyTexa
        // leaves 32-bit texels unchanged.
        return;
    default:
        for (int32_t i = 0; i < n; ++i)
            out[i] = convertTexel(sampler, out[i]);
        return;
    }
}

// The bilinear blend of four converted texels (t00, t10, t01, t11).
uint32_t bilinearOf(const uint32_t quad[4], float fractionU, float fractionV) {
    // The four channels side by side: the same multiplies and adds per
    // channel, each rounded to the nearest integer,
    // halves away from zero, and clamped to a byte (NaN gives 0).
    auto channels = [](uint32_t texel) {
        return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(int32_t(texel))));
    };
    const __m128 c00 = channels(quad[0]), c10 = channels(quad[1]);
    const __m128 c01 = channels(quad[2]), c11 = channels(quad[3]);
    const __m128 fu = _mm_set1_ps(fractionU);
    const __m128 fv = _mm_set1_ps(fractionV);
    const __m128 topRow = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(c10, c00), fu), c00);
    const __m128 bottomRow = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(c11, c01), fu), c01);
    const __m128 value = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(bottomRow, topRow), fv), topRow);
    // Halves away from zero: the truncation, plus one step away from zero
    // when the dropped part is at least one half (that part is exact).
    const __m128 whole = _mm_round_ps(value, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m128 sign = _mm_and_ps(value, _mm_set1_ps(-0.0f));
    const __m128 dropped = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(value, whole));
    // The step carries the value's sign, so 127.5 goes to 128 and -0.5 to -1, which the clamp then
    // lifts to 0.
    const __m128 step =
        _mm_and_ps(_mm_cmpge_ps(dropped, _mm_set1_ps(0.5f)), _mm_or_ps(_mm_set1_ps(1.0f), sign));
    const __m128 rounded = _mm_add_ps(whole, step);
    __m128i channel =
        _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(rounded, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
    // Not above -1 (NaN included) gives 0; not below 256 gives 255.
    const __m128i low = _mm_castps_si128(_mm_cmpgt_ps(value, _mm_set1_ps(-1.0f)));
    const __m128i high = _mm_castps_si128(_mm_cmplt_ps(value, _mm_set1_ps(256.0f)));
    channel = _mm_and_si128(channel, low);
    channel = _mm_or_si128(_mm_and_si128(channel, high),
                           _mm_andnot_si128(high, _mm_and_si128(low, _mm_set1_epi32(255))));
    // Gathers the low byte of each lane into the bottom 32 bits, which loses nothing because the
    // channels are already within 0 to 255.
    const __m128i bytes = _mm_shuffle_epi8(
        channel, _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    return uint32_t(_mm_cvtsi128_si32(bytes));
}

} // namespace

// `out` first receives raw texels and is then converted in place, so it needs room for n values.
// The coordinates must already be wrapped.
void raster::sampleNearestRow(const GSTextureSampler& sampler, const uint8_t* memory,
                              const int32_t* us, const int32_t* vs, int32_t n, uint32_t* out) {
    selectTexelRowReader(sampler.format)(sampler.pageWindow, memory, sampler.textureBase,
                                         sampler.textureBufferWidth, us, vs, n, out);
    convertTexels(sampler, out, n);
}

void raster::sampleBilinearRow(const GSTextureSampler& sampler, const uint8_t* memory,
                               const TexelPositions& at, int32_t n, uint32_t* out) {
    // Four texels per pixel, so n must not exceed rowChunk.
    uint32_t quads[4 * rowChunk];
    selectTexelQuadRowReader(sampler.format)(sampler.pageWindow, memory, sampler.textureBase,
                                             sampler.textureBufferWidth, at.u0, at.u1, at.v0, at.v1,
                                             n, quads);
    // Conversion comes before the blend because palette indices cannot be interpolated: halfway
    // between entries 2 and 4 is a mix of their colours, not entry 3.
    convertTexels(sampler, quads, 4 * n);
    for (int32_t i = 0; i < n; ++i)
        out[i] = bilinearOf(quads + 4 * i, at.fu[i], at.fv[i]);
}

// `u` and `v` must come from wrapTexelCoord with the sampler's own bilinear flag; otherwise the
// second indices and fractions used below were not computed.
uint32_t GSCpuBackend::sampleTexture(const GSTextureSampler& sampler, const GSTexelCoord& u,
                                     const GSTexelCoord& v) const {
    if (!sampler.bilinear) {
        const uint32_t value =
            sampler.readTexel(sampler.pageWindow, memory_, sampler.textureBase,
                              sampler.textureBufferWidth, uint32_t(u.first), uint32_t(v.first));
        return convertTexel(sampler, value);
    }
    uint32_t quad[4];
    // The quad reader takes the page window by reference, so a bilinear sampler needs a non-null
    // one.
    sampler.readTexelQuad(*sampler.pageWindow, memory_, sampler.textureBase,
                          sampler.textureBufferWidth, uint32_t(u.first), uint32_t(u.second),
                          uint32_t(v.first), uint32_t(v.second), quad);
    for (uint32_t& q : quad)
        q = convertTexel(sampler, q);
    return bilinearOf(quad, u.fraction, v.fraction);
}

} // namespace veskar2
