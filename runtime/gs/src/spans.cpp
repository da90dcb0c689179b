// The span variants of textured triangles and sprites in band workers, and
// the batched pixel writers they feed: the pixel pipeline's rules applied to
// up to 32 pixels of one row, specialised per frame and depth format.

#include "page_layout.h"
#include "raster_internal.h"
#include "runtime/gs/gs.h"

#include <algorithm>

namespace veskar2 {

namespace {

// Turns rows of textured sprite and triangle pixels into frame and depth stores. A span function
// samples or takes texels, combines them with vertex colour and hands over up to 32 pixels as a
// batch. The batch writer, chosen at compile time by frame and depth format, then does fog, tests,
// blending and stores itself, while the general variants send pixels one at a time to the
// backend's shadePixel. Both routes add the number of accepted pixels to the span's written
// counter. The span setup must already be resolved, since blend selectors, depth mode and buffer
// bases are used as given.
enum class DepthKind { z32, z24, z16s };

// The formats come only from the template arguments and are not checked against the setup, so the
// caller must pick the instance that matches the buffers. The batch is also scratch space: fog
// overwrites its colours, so it cannot be submitted twice. Returns the number of pixels that
// passed the tests.
template <bool Ct24, DepthKind Z>
uint32_t writeBatch(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                    GSSpanBatch& batch) {
    // The local arrays hold 32 entries, so anything past the 32nd element is dropped. A zero or
    // negative count returns before local memory is requested.
    const int32_t n = std::clamp(batch.count, 0, 32);
    if (n == 0)
        return 0;
    const GSRasterPrim& prim = *setup.state;
    const GSContext& c = prim.context;
    uint8_t* const memory = backend.localMemoryForWrite();
    constexpr uint32_t psmFrame = Ct24 ? gs::PSMCT24 : gs::PSMCT32;
    constexpr uint32_t psmZ =
        Z == DepthKind::z32 ? gs::PSMZ32 : (Z == DepthKind::z24 ? gs::PSMZ24 : gs::PSMZ16S);
    // Scissor bounds are inclusive at both ends. The row is the same for the whole batch, so it is
    // tested once.
    const bool rowInside = y >= int32_t(c.scay0) && y <= int32_t(c.scay1);
    const uint64_t test = c.test;
    const bool ate = test & 1;
    const uint32_t atst = (test >> 1) & 7;
    const uint32_t aref = (test >> 4) & 0xFF;
    const uint32_t afail = (test >> 12) & 3;
    // Write flags: bit 0 is colour, bit 1 is frame alpha, bit 2 is depth. A pixel that passes the
    // alpha test gets 7; one that fails gets this value, so a failed test may still write part of
    // the pixel.
    uint8_t failFlags;
    switch (afail) {
    case 0:
        failFlags = 0;
        break;
    case 1:
        failFlags = 3;
        break;
    case 2:
        failFlags = 4;
        break;
    default:
        // Colour-only failure leaves frame alpha alone. A 24-bit frame has no alpha to preserve,
        // so both frame bits are set there.
        failFlags = Ct24 ? 3 : 1;
        break;
    }
    uint8_t flags[32];
    uint32_t frameAddress[32], zAddress[32];
    const uint32_t fb = setup.frameBase, zb = setup.zBase, fw = setup.frameWidth;
    // The low five bits of a base pick one of 32 layouts within a page; the remaining bits are
    // added below as whole pages.
    const uint16_t* frameTable = gs_layout::pageLayout32 + (fb & 31) * 32 * 64;
    const uint16_t* zTable = Z == DepthKind::z16s ? gs_layout::pageLayoutZ16S + (zb & 31) * 64 * 64
                                                  : gs_layout::pageLayoutZ32 + (zb & 31) * 32 * 64;
    // Pass 1: fog, the alpha test as write flags, the scissor, the addresses.
    for (int32_t i = 0; i < n; ++i) {
        // Fog changes red, green and blue in place before blending reads them; alpha is untouched,
        // so the alpha test sees the same value with or without fog.
        if (setup.fog) {
            const uint32_t f = batch.fog[i];
            const uint32_t inv = 255u - f;
            // Each product is shifted before the sum, so the result stays within a byte. With f
            // 128, red 200 and fog red 100: 100 + (100 * 127 >> 8 = 49) gives 149.
            batch.red[i] = uint8_t((batch.red[i] * f >> 8) + (uint32_t(prim.fogcol[0]) * inv >> 8));
            batch.green[i] =
                uint8_t((batch.green[i] * f >> 8) + (uint32_t(prim.fogcol[1]) * inv >> 8));
            batch.blue[i] =
                uint8_t((batch.blue[i] * f >> 8) + (uint32_t(prim.fogcol[2]) * inv >> 8));
        }
        bool pass = true;
        if (ate) {
            const uint32_t a = batch.alpha[i];
            switch (atst) {
            case 0:
                pass = false;
                break;
            case 1:
                break;
            case 2:
                pass = a < aref;
                break;
            case 3:
                pass = a <= aref;
                break;
            case 4:
                pass = a == aref;
                break;
            case 5:
                pass = a >= aref;
                break;
            case 6:
                pass = a > aref;
                break;
            default:
                pass = a != aref;
                break;
            }
        }
        const int32_t x = batch.column[i];
        flags[i] = pass ? 7 : failFlags;
        // The scissor overrides the alpha test outcome, including its partial writes. Rejected
        // elements still get addresses, because pass 2 reads memory for the whole batch.
        if (!rowInside || x < int32_t(c.scax0) || x > int32_t(c.scax1))
            flags[i] = 0;
        const uint32_t ux = uint32_t(x), uy = uint32_t(y);
        // A 32-bit page covers 64 by 32 pixels. With fb 33, fw 10, x 70 and y 40 the page is 1 + 1
        // * 10 + 1 = 12, and the table index is 8 * 64 + 6 = 518.
        const uint32_t framePage = (fb >> 5) + (uy >> 5) * fw + (ux >> 6);
        // The mask wraps the byte address at 4 MB and keeps it word aligned, which also bounds the
        // reads for columns outside the scissor.
        frameAddress[i] =
            ((framePage * 2048 + frameTable[(uy & 31) * 64 + (ux & 63)]) * 4) & 0x3FFFFCu;
        // 16-bit depth pages are 64 rows high and hold 4096 halfwords, so the row shift, the page
        // size and the alignment mask all differ from the 32-bit case.
        if constexpr (Z == DepthKind::z16s) {
            const uint32_t zPage = (zb >> 5) + (uy >> 6) * fw + (ux >> 6);
            zAddress[i] = ((zPage * 4096 + zTable[(uy & 63) * 64 + (ux & 63)]) * 2) & 0x3FFFFEu;
        } else {
            const uint32_t zPage = (zb >> 5) + (uy >> 5) * fw + (ux >> 6);
            zAddress[i] = ((zPage * 2048 + zTable[(uy & 31) * 64 + (ux & 63)]) * 4) & 0x3FFFFCu;
        }
    }
    // Pass 2: every element of the batch is read before the first store.
    uint32_t frameValue[32], zValue[32];
    // A store made for one element is not seen by later elements of the same batch. The result
    // equals pixel-by-pixel order only while no element's store lands on an address another
    // element reads.
    for (int32_t i = 0; i < n; ++i) {
        frameValue[i] = readPixelValue(psmFrame, memory + frameAddress[i]);
        zValue[i] = readPixelValue(psmZ, memory + zAddress[i]);
    }
    // Pass 3: blending.
    const bool abe = prim.attributes[4] != 0;
    uint8_t blended[3][32];
    if (abe) {
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t d = frameValue[i];
            const int32_t as = batch.alpha[i];
            // A 24-bit frame stores no alpha, so destination alpha counts as 0x80, which the shift
            // by 7 below treats as a factor of one.
            const int32_t ad = Ct24 ? 0x80 : int32_t(d >> 24);
            const uint8_t* src[3] = {batch.red, batch.green, batch.blue};
            for (int ch = 0; ch < 3; ++ch) {
                const int32_t cs = src[ch][i];
                const int32_t cd = int32_t((d >> (8 * ch)) & 0xFF);
                // Selector 0 is the source, 1 the destination, and 2 and 3 are zero. For the
                // factor, 2 and 3 both give the fixed value.
                const int32_t pick[4] = {cs, cd, 0, 0};
                const int32_t factors[4] = {as, ad, setup.blendFix, setup.blendFix};
                // Source 200, destination 100 and source alpha 64 with selectors 0, 1, 0, 1 give
                // (100 * 64 >> 7) + 100 = 150. The difference may be negative, hence the signed
                // arithmetic.
                const int32_t v =
                    ((pick[setup.blendA] - pick[setup.blendB]) * factors[setup.blendC] >> 7) +
                    pick[setup.blendD];
                // Without clamping the result wraps to its low byte: 300 becomes 44 instead of
                // 255, and -10 becomes 246 instead of 0.
                blended[ch][i] = setup.colourClamp ? uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v))
                                                   : uint8_t(uint32_t(v) & 0xFF);
            }
        }
    }
    // Pass 4: the tests and the stores, in column order.
    const bool date = (test >> 14) & 1;
    const uint32_t datm = (test >> 15) & 1;
    uint32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t fl = flags[i];
        if (fl == 0)
            continue;
        // The destination alpha test compares the frame's top bit, as read in pass 2, with the
        // wanted value. A mismatch drops the depth write too. It does not apply to 24-bit frames.
        if (!Ct24 && date && ((frameValue[i] >> 31) & 1) != datm)
            continue;
        const uint32_t z = batch.depth[i];
        // Mode 0 rejects everything, 2 needs a depth greater than or equal to the stored one, 3
        // needs a strictly greater one, and other values pass. At equal depths, 500 against 500,
        // mode 2 accepts and mode 3 rejects.
        if (setup.depthTest == 0)
            continue;
        if (setup.depthTest == 2 && z < zValue[i])
            continue;
        if (setup.depthTest == 3 && z <= zValue[i])
            continue;
        const int32_t x = batch.column[i];
        if (fl & 3) {
            // With pabe set, only pixels whose source alpha is at least 0x80 are blended. This
            // reads the alpha from before forceAlpha is applied below.
            const bool useBlend = abe && (prim.pabe == 0 || batch.alpha[i] >= 0x80);
            const uint32_t r = useBlend ? blended[0][i] : batch.red[i];
            const uint32_t g = useBlend ? blended[1][i] : batch.green[i];
            const uint32_t b = useBlend ? blended[2][i] : batch.blue[i];
            uint32_t a = batch.alpha[i];
            if ((fl & 2) && setup.forceAlpha)
                a |= 0x80;
            uint32_t word = a << 24 | b << 16 | g << 8 | r;
            // Set mask bits keep the old frame bits: word 0x80102030, mask 0xFF000000 and frame
            // 0x40FFFFFF give 0x40102030.
            if (c.fbmsk != 0)
                word = (word & ~c.fbmsk) | (frameValue[i] & c.fbmsk);
            // Colour-only writes put the old alpha byte back, whatever the mask let through.
            if (!Ct24 && (fl & 3) == 1)
                word = (word & 0x00FFFFFFu) | (frameValue[i] & 0xFF000000u);
            // Has to come before the store, while memory still holds the old value at this
            // address. The depth store below follows the same order.
            raster::logUndo(setup, memory, frameAddress[i], psmFrame, x, y);
            writePixelValue(psmFrame, memory + frameAddress[i], word);
        }
        if ((fl & 4) && setup.depthWrite) {
            raster::logUndo(setup, memory, zAddress[i], psmZ, x, y);
            writePixelValue(psmZ, memory + zAddress[i], z);
        }
        // Counts pixels that passed the tests, even if nothing was stored, as when only the depth
        // flag is set and depth writes are off.
        ++count;
    }
    return count;
}

// Walks the inclusive range from first to last in chunks of 32; an empty range does nothing.
// Depth, fog and the vertex colour are constant over a sprite, so only the texel varies by pixel.
template <SpanBatchWriter Writer> void spriteSpanWith(const GSSpriteSpan& span) {
    const int32_t first = *span.first;
    const int32_t y = *span.row;
    const GSRasterBand& band = *span.band;
    // Shared table of horizontal texel coordinates, indexed from the span's first column rather
    // than from zero. It must be filled for the entire span before the call.
    const std::vector<GSTexelCoord>& columns = raster::spriteColumns;
    for (int32_t c = first; c <= *span.last; c += 32) {
        // Columns 10 to 79 give chunks of 32, 32 and 6. A chunk's texels are all sampled before
        // any of its pixels is written, in both the batched and the general path.
        const int32_t n = std::min(*span.last - c + 1, 32);
        uint32_t texels[32];
        for (int32_t i = 0; i < n; ++i) {
            const int32_t x = c + i;
            // The tags must be set before the sample so that page accesses made by it are
            // attributed to this draw, row and column; the access count restarts for each pixel.
            if (band.tracked && band.pageWindow != nullptr) {
                band.pageWindow->tagDraw = band.drawIndex;
                band.pageWindow->tagRow = uint32_t(y);
                band.pageWindow->tagColumn = uint32_t(x);
                band.pageWindow->accessCount = 0;
            }
            texels[i] =
                span.backend->sampleTexture(*span.sampler, columns[size_t(x - first)], *span.v);
            if (band.sampleMark != nullptr)
                *band.sampleMark = {band.drawIndex, y, x, 1};
        }
        if constexpr (Writer != nullptr) {
            GSSpanBatch batch;
            for (int32_t i = 0; i < n; ++i) {
                const uint32_t t = texels[i];
                const uint32_t colour =
                    combineTexel(*span.tex, *span.red, *span.green, *span.blue, *span.alpha,
                                 uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24));
                batch.column[i] = c + i;
                batch.depth[i] = *span.depth;
                batch.red[i] = uint8_t(colour);
                batch.green[i] = uint8_t(colour >> 8);
                batch.blue[i] = uint8_t(colour >> 16);
                batch.alpha[i] = uint8_t(colour >> 24);
                batch.fog[i] = span.vertex->f;
            }
            batch.count = n;
            *span.written += Writer(*span.backend, *span.setup, y, batch);
        } else {
            for (int32_t i = 0; i < n; ++i) {
                const uint32_t t = texels[i];
                const uint32_t colour =
                    combineTexel(*span.tex, *span.red, *span.green, *span.blue, *span.alpha,
                                 uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24));
                if (span.backend->shadePixel(*span.setup, c + i, y, uint8_t(colour),
                                             uint8_t(colour >> 8), uint8_t(colour >> 16),
                                             uint8_t(colour >> 24), span.vertex->f, *span.depth))
                    ++*span.written;
            }
        }
    }
}

// Shades one group of already sampled pixels using the barycentric weights supplied in the span.
// Unlike the sprite version it does not split longer runs, so the caller must pass at most 32
// pixels at a time.
template <SpanBatchWriter Writer> void triangleSpanWith(const GSTriangleSpan& span) {
    const int32_t n = std::min(*span.count, 32);
    const GSRasterVertex& v0 = *span.v0;
    const GSRasterVertex& v1 = *span.v1;
    const GSRasterVertex& v2 = *span.v2;
    const bool iip = span.state->attributes[1] != 0;
    const TextureState& tex = span.texState->context.tex;
    const int32_t y = *span.row;
    GSSpanBatch batch;
    for (int32_t i = 0; i < n; ++i) {
        const float w0 = span.w0[i], w1 = span.w1[i], w2 = span.w2[i];
        // Flat shading takes the whole colour from the last vertex; the weights are used for
        // colour only when iip is set.
        uint8_t r = v2.r, g = v2.g, b = v2.b, a = v2.a;
        if (iip) {
            r = raster::interpolate(v0.r, v1.r, v2.r, w0, w1, w2);
            g = raster::interpolate(v0.g, v1.g, v2.g, w0, w1, w2);
            b = raster::interpolate(v0.b, v1.b, v2.b, w0, w1, w2);
            a = raster::interpolate(v0.a, v1.a, v2.a, w0, w1, w2);
        }
        const uint32_t t = span.texels[i];
        const uint32_t colour = combineTexel(tex, r, g, b, a, uint8_t(t), uint8_t(t >> 8),
                                             uint8_t(t >> 16), uint8_t(t >> 24));
        // Fog is interpolated even under flat shading.
        const uint8_t f = raster::interpolate(v0.f, v1.f, v2.f, w0, w1, w2);
        const uint32_t z = span.depth[i];
        if constexpr (Writer != nullptr) {
            batch.column[i] = span.columns[i];
            batch.depth[i] = z;
            batch.red[i] = uint8_t(colour);
            batch.green[i] = uint8_t(colour >> 8);
            batch.blue[i] = uint8_t(colour >> 16);
            batch.alpha[i] = uint8_t(colour >> 24);
            batch.fog[i] = f;
        } else {
            if (span.backend->shadePixel(*span.setup, span.columns[i], y, uint8_t(colour),
                                         uint8_t(colour >> 8), uint8_t(colour >> 16),
                                         uint8_t(colour >> 24), f, z))
                ++*span.written;
        }
    }
    if constexpr (Writer != nullptr) {
        // A negative count has skipped the loop; it is stored as zero, and the writer then returns
        // 0.
        batch.count = n > 0 ? n : 0;
        *span.written += Writer(*span.backend, *span.setup, y, batch);
    }
}

} // namespace

// These plain functions give each format pair an address with the SpanBatchWriter signature, which
// the span templates need as a template argument.
uint32_t writeSpanBatchCT32Z32(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                               GSSpanBatch& batch) {
    return writeBatch<false, DepthKind::z32>(backend, setup, y, batch);
}
uint32_t writeSpanBatchCT32Z24(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                               GSSpanBatch& batch) {
    return writeBatch<false, DepthKind::z24>(backend, setup, y, batch);
}
uint32_t writeSpanBatchCT32Z16S(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                                GSSpanBatch& batch) {
    return writeBatch<false, DepthKind::z16s>(backend, setup, y, batch);
}
uint32_t writeSpanBatchCT24Z32(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                               GSSpanBatch& batch) {
    return writeBatch<true, DepthKind::z32>(backend, setup, y, batch);
}
uint32_t writeSpanBatchCT24Z24(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                               GSSpanBatch& batch) {
    return writeBatch<true, DepthKind::z24>(backend, setup, y, batch);
}
uint32_t writeSpanBatchCT24Z16S(GSCpuBackend& backend, const GSPixelSetup& setup, int32_t y,
                                GSSpanBatch& batch) {
    return writeBatch<true, DepthKind::z16s>(backend, setup, y, batch);
}

// Binding the writer as a template argument makes the call direct, with no function pointer looked
// up per batch.
void spriteSpanCT32Z32(const GSSpriteSpan& s) {
    spriteSpanWith<&writeSpanBatchCT32Z32>(s);
}
void spriteSpanCT32Z24(const GSSpriteSpan& s) {
    spriteSpanWith<&writeSpanBatchCT32Z24>(s);
}
void spriteSpanCT32Z16S(const GSSpriteSpan& s) {
    spriteSpanWith<&writeSpanBatchCT32Z16S>(s);
}
void spriteSpanCT24Z32(const GSSpriteSpan& s) {
    spriteSpanWith<&writeSpanBatchCT24Z32>(s);
}
void spriteSpanCT24Z24(const GSSpriteSpan& s) {
    spriteSpanWith<&writeSpanBatchCT24Z24>(s);
}
void spriteSpanCT24Z16S(const GSSpriteSpan& s) {
    spriteSpanWith<&writeSpanBatchCT24Z16S>(s);
}
// A null writer selects the shadePixel path at compile time, so this variant is not tied to one
// frame and depth format.
void spriteSpanGeneral(const GSSpriteSpan& s) {
    spriteSpanWith<nullptr>(s);
}
void triangleSpanCT32Z32(const GSTriangleSpan& s) {
    triangleSpanWith<&writeSpanBatchCT32Z32>(s);
}
void triangleSpanCT32Z24(const GSTriangleSpan& s) {
    triangleSpanWith<&writeSpanBatchCT32Z24>(s);
}
void triangleSpanCT32Z16S(const GSTriangleSpan& s) {
    triangleSpanWith<&writeSpanBatchCT32Z16S>(s);
}
void triangleSpanCT24Z32(const GSTriangleSpan& s) {
    triangleSpanWith<&writeSpanBatchCT24Z32>(s);
}
void triangleSpanCT24Z24(const GSTriangleSpan& s) {
    triangleSpanWith<&writeSpanBatchCT24Z24>(s);
}
void triangleSpanCT24Z16S(const GSTriangleSpan& s) {
    triangleSpanWith<&writeSpanBatchCT24Z16S>(s);
}
void triangleSpanGeneral(const GSTriangleSpan& s) {
    triangleSpanWith<nullptr>(s);
}

} // namespace veskar2
