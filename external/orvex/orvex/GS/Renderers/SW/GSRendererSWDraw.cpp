// The road of one draw through the software renderer's front: the batch's
// vertices converted into a record of its own, the selector and draw data
// from the registers, the page checks against queued draws, the textures
// brought up to date, and the hand-over to the rasterizer.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "GSRasterizerList.h"
#include "GSRendererSW.h"
#include "GSRendererSWShared.h"
#include "GSTextureCacheSW.h"
#include "orvex/GS/GSConfig.h"
#include "platform/log.h"

namespace isa_native {

using OrvexGs::GSConfig;
using OrvexGs::GSPrimClassFromPrim;
using OrvexGs::GSPsmTable;

namespace {

namespace log = veskar2::log;

// Bits of vertexTrace.equal. The colour mask spans 16 bits and is compared as a whole, so colours
// count as equal only when all 16 are set.
constexpr std::uint32_t kEqualColour = 0xFFFFu;
constexpr std::uint32_t kEqualZ = 1u << 18;
constexpr std::uint32_t kEqualQ = 1u << 22;
// The vertex trace's own filter decision (bit 2; bit 3 is the user's).
constexpr std::uint32_t kFilterLinear = 4;

// Converting a NaN or an out-of-range float to int is undefined, so non-finite input gives 0 and
// the rest is held within 1e9, which also leaves room for the one-pixel adjustments in DrawBatch.
int FloorToInt(float v) {
    return std::isfinite(v) ? static_cast<int>(std::clamp(std::floor(v), -1e9f, 1e9f)) : 0;
}
int CeilToInt(float v) {
    return std::isfinite(v) ? static_cast<int>(std::clamp(std::ceil(v), -1e9f, 1e9f)) : 0;
}

// 16.16 texel rectangle of a texture region.
void StoreTexelRect(GSRendererSW::SharedData::TextureUse& use, const OrvexGs::GSVector4i& r) {
    use.texelRect[0] = r.left;
    use.texelRect[1] = r.top;
    use.texelRect[2] = r.right;
    use.texelRect[3] = r.bottom;
}

GSRendererSW::DrawObserver g_drawObserver = nullptr;
void* g_drawObserverContext = nullptr;

} // namespace

void GSRendererSW::SetDrawObserverForTest(DrawObserver observer, void* context) {
    g_drawObserver = observer;
    g_drawObserverContext = context;
}

// Builds a record that owns copies of the batch's vertices and indices, so the queue can be
// refilled while workers draw. The order matters: the selector decides which pages are used, the
// page checks come before the draw's own pages are counted, and the hand-over comes last.
void GSRendererSW::DrawBatch() {
    const OrvexGs::GSDrawContextRegs& ctx = *activeContext;
    const OrvexGs::GSDrawEnvRegs& env = *activeEnv;

    if (GSConfig.fixLargeST) {
        const float limits[4] = {16.0f, 16.0f, 16.0f, 16.0f};
        RewriteLargeSTForPrim(limits, false);
    } else {
        // The S and T limits shrink as the texture grows: TW = 8 gives 32766 / 256, about 127.99,
        // which is 32766 texels at that width.
        const float limits[4] = {32766.0f / std::ldexp(1.0f, static_cast<int>(ctx.TEX0.TW)),
                                 32766.0f / std::ldexp(1.0f, static_cast<int>(ctx.TEX0.TH)),
                                 32766.0f, 32766.0f};
        RewriteLargeSTForPrim(limits, true);
    }

    GSRingHeap::SharedPtr<SharedData> shared = m_drawHeap.MakeShared<SharedData>();
    SharedData& d = *shared;
    const int cls = GSPrimClassFromPrim(static_cast<std::uint32_t>(env.PRIM.PRIM));
    d.primitiveClass = cls;
    const auto vcount = static_cast<int>(curQueue->tail);
    const auto icount = static_cast<int>(curIndexList->count);
    d.AllocateGeometry(m_drawHeap, vcount, icount);
    d.rowMask = static_cast<std::uint8_t>(env.SCANMSK.MSK);

    const float q0 = vertexTrace.minTex[2];
    const bool sameQ = (vertexTrace.equal & kEqualQ) != 0;
    // With one Q for the whole batch, or for class 3, the division can be done once per vertex
    // here. FillDrawSelector relies on this when it sets key.fst for the same cases. A shared Q of
    // exactly 1 needs no division, and mipmapped draws keep Q for the level calculation.
    const bool divide = !IsMipmapping() && ((sameQ && !(q0 == 1.0f)) || (!sameQ && cls == 3));
    vertexConverters[VertexConverterIndex(cls, static_cast<int>(env.PRIM.TME),
                                          static_cast<int>(env.PRIM.FST), divide ? 1 : 0)](
        ctx, d.vertices, curQueue->vertices, vcount);
    std::memcpy(d.indices, curIndexList->indices, sizeof(std::uint16_t) * std::size_t(icount));

    std::memcpy(d.clipRect, ctx.scissorRect, sizeof(d.clipRect));
    const float* mn = vertexTrace.minPos;
    const float* mx = vertexTrace.maxPos;
    // Classes 2 and 3 cover the pixels whose integer position lies inside the shape: x from 10.25
    // to 20.5 gives 11 to 20. Points and lines round to the nearest pixel instead, so 10.5 gives
    // 11.
    if (cls >= 2) {
        d.drawRect[0] = CeilToInt(mn[0]);
        d.drawRect[1] = CeilToInt(mn[1]);
        d.drawRect[2] = FloorToInt(mx[0]);
        d.drawRect[3] = FloorToInt(mx[1]);
    } else {
        d.drawRect[0] = FloorToInt(mn[0] + 0.5f);
        d.drawRect[1] = FloorToInt(mn[1] + 0.5f);
        d.drawRect[2] = FloorToInt(mx[0] + 0.5f);
        d.drawRect[3] = FloorToInt(mx[1] + 0.5f);
    }
    // Antialiased edges may touch one more pixel on each side.
    if (IsAA1LineOrTriangle()) {
        d.drawRect[0] -= 1;
        d.drawRect[1] -= 1;
        d.drawRect[2] += 1;
        d.drawRect[3] += 1;
    }
    // Turns the inclusive right and bottom into exclusive ones, as the comparison with clipRect
    // expects: 11 to 20 becomes 11 to 21.
    d.drawRect[2] += 1;
    d.drawRect[3] += 1;
    OrvexGs::GSVector4i r;
    {
        const std::int32_t* c = d.clipRect;
        // A draw wholly outside the scissor collapses to an empty rectangle: 700 to 711 against 0
        // to 640 gives 640 to 640. drawRect itself stays unclipped, because FillDrawSelector uses
        // it to tell whether clipping is needed.
        const auto fit = [](int v, int lo, int hi) { return std::min(std::max(v, lo), hi); };
        r.left = fit(d.drawRect[0], c[0], c[2]);
        r.top = fit(d.drawRect[1], c[1], c[3]);
        r.right = fit(d.drawRect[2], c[0], c[2]);
        r.bottom = fit(d.drawRect[3], c[1], c[3]);
    }
    d.frameNumber = static_cast<std::int64_t>(OrvexGs::g_gs_frame_counter);

    // Dropping the draw here needs no undoing, since no pages have been counted yet.
    if (!FillDrawSelector(d))
        return;

    const ScanlineKey key = d.scanData.key;
    const bool fb = key.fb() != 0, zb = key.zb() != 0;
    if (fb)
        d.framePages = ctx.frameTable.PageRange(r);
    if (zb)
        d.depthPages = ctx.zTable.PageRange(r);
    // Band workers own rows of the frame, which keeps them apart only where
    // other rows lie in other memory. A depth buffer in the frame's pages
    // puts other rows' depth there, and a buffer whose rows meet in memory
    // (narrower than the draw, or wrapping around local memory) puts other
    // rows' pixels there: another worker writes them at once.
    const bool frameRowsMeet =
        fb && key.fwrite && RowsMeetInMemory(ctx.frameTable, r, d.framePages);
    const bool depthRowsMeet = zb && key.zw && RowsMeetInMemory(ctx.zTable, r, d.depthPages);
    // A single worker cannot race with itself, so the flag matters only from two threads up.
    // Sharing pages between frame and depth is harmless unless at least one of them is written.
    d.oneThread =
        m_threads > 1 &&
        (frameRowsMeet || depthRowsMeet ||
         (fb && zb && (key.fwrite || key.zw) && RangesSharePage(d.framePages, d.depthPages)));
    const bool idle = m_rasterizer->IsIdle();
    // Mode 2 waits after the textures are updated, just before the hand-over. Mode 1 waits before
    // the update and replaces mode 2, because nothing is queued between the two points and the
    // earlier wait covers both conflicts.
    if (m_pages.CheckTargetPages(idle, ctx.frameZTable, fb ? &d.framePages : nullptr,
                                 zb ? &d.depthPages : nullptr, r))
        d.waitMode = 2;
    if (CheckSourcePages(d))
        d.waitMode = 1;
    // Counting comes after both checks, as the draw would otherwise meet its own pages among those
    // in use.
    if (!d.pagesHeld) {
        d.frameFormat = static_cast<std::uint32_t>(ctx.FRAME.PSM);
        d.depthFormat = static_cast<std::uint32_t>(ctx.ZBUF.PSM);
        RegisterPages(d);
    }
    if (g_drawObserver != nullptr)
        g_drawObserver(d, g_drawObserverContext);

    if (OrvexGs::GSConfigOptions::InDumpWindow(GSConfig, OrvexGs::g_gs_draw_counter,
                                               OrvexGs::g_gs_frame_counter)) {
        // The first wait lets the earlier draws reach memory before the "before" image is taken,
        // and the second does the same for this draw.
        WaitRasterizer();
        DumpTargets(d, r, false);
        SubmitDraw(shared);
        WaitRasterizer();
        DumpTargets(d, r, true);
    } else {
        SubmitDraw(shared);
    }
}

void GSRendererSW::SubmitDraw(const GSRingHeap::SharedPtr<SharedData>& shared) {
    SharedData& d = *shared;
    // The texture update reads local memory on this thread, so a queued draw that still has to
    // write those pages must finish first.
    if (d.waitMode == 1)
        WaitRasterizer();
    // In mode 2 only the targets conflict, so texels are decoded while the workers are still busy
    // with earlier draws.
    UpdateTextures(d);
    if (d.waitMode == 2)
        WaitRasterizer();
    // The copy is what gets converted and moved, so the caller's reference keeps d valid after
    // Submit even if a worker has already finished the draw.
    GSRingHeap::SharedPtr<SharedData> copy = shared;
    GSRingHeap::SharedPtr<GSRasterizerData> base(std::move(copy));
    m_rasterizer->Submit(base);
    const ScanlineKey key = d.scanData.key;
    // Texels cached from the pages this draw writes are now stale. Doing this before
    // UpdateTextures would let a texture that overlaps the target be decoded from the old memory
    // and then count as current for later draws. A later draw that samples these pages is held
    // back by CheckSourcePages until this one is done.
    if (key.fwrite)
        m_textureCache->InvalidatePages(d.framePages, d.frameFormat);
    if (key.zw)
        m_textureCache->InvalidatePages(d.depthPages, d.depthFormat);
}

void GSRendererSW::UpdateTextures(SharedData& d) {
    // The list ends at the first null texture. FillDrawSelector fills at most slots 0 to 6, which
    // leaves slot 7 as the end mark.
    for (int i = 0; i < 8; i++) {
        SharedData::TextureUse& t = d.textures[i];
        if (t.texture == nullptr)
            break;
        const OrvexGs::GSVector4i r{t.texelRect[0], t.texelRect[1], t.texelRect[2], t.texelRect[3]};
        if (t.texture->Update(r)) {
            if (i < 7)
                d.scanData.levelTexels[i] = t.texture->buffer;
        } else {
            log::put(log::blocks::gsSoftware, "out-of-memory, texturing temporarily disabled\n");
            log::flush(log::Stream::out);
            // Changes the key before Submit, so the draw runs untextured. Its pages and texture
            // users stay counted and are released with the record as usual.
            d.scanData.key.tfx = 4;
        }
    }
    if (GSConfig.dumpTextures &&
        OrvexGs::GSConfigOptions::InDumpWindow(GSConfig, OrvexGs::g_gs_draw_counter,
                                               OrvexGs::g_gs_frame_counter))
        DumpTextures(d);
}

// Works on a local key and stores it in the record at the end. The frame part, the depth part and
// the two write masks follow one another, because later steps read fields set earlier. Both false
// returns come before textures are looked up or palette and dither copies are made.
bool GSRendererSW::FillDrawSelector(SharedData& d) {
    const OrvexGs::GSDrawContextRegs& ctx = *activeContext;
    const OrvexGs::GSDrawEnvRegs& env = *activeEnv;
    const OrvexGs::GIFRegPRIM prim = env.PRIM;
    const OrvexGs::GIFRegTEST test = ctx.TEST;
    const auto fpsmReg = static_cast<std::uint32_t>(ctx.FRAME.PSM);
    const auto zpsmReg = static_cast<std::uint32_t>(ctx.ZBUF.PSM);
    ScanlineDrawParams& p = d.scanData;
    const int cls = d.primitiveClass;

    // Fields that the code below does not assign keep the value these starting bits give, for
    // instance fpsm when the draw does not touch the frame.
    ScanlineKey key(0x3FC0404Full);
    key.prim = static_cast<std::uint64_t>(cls & 3);
    p.localMem = mem.data();
    p.frameAddress = ctx.frameTable;
    p.depthAddress = ctx.zTable;
    p.rowOffsets = reinterpret_cast<const std::uint32_t*>(&ctx.frameZTable->rows[0][0]);
    p.columnOffsets = reinterpret_cast<const std::uint32_t*>(&ctx.frameZTable->columns[0][0]);
    std::uint32_t fm = static_cast<std::uint32_t>(ctx.FRAME.FBMSK);
    // Depth has no partial mask: all ones means no depth write, from ZMSK or from a disabled depth
    // test.
    std::uint32_t zm = (ctx.ZBUF.ZMSK || !test.ZTE) ? 0xFFFFFFFFu : 0u;
    const std::uint32_t fmsk = GSPsmTable[fpsmReg].pixelMask;

    if ((fpsmReg & 0xF) == 1 && test.DATE)
        return false;
    // ZTST 0 fails each pixel, so nothing may be written and both masks are closed for the drop
    // test further down.
    if (test.ZTE && test.ZTST == 0) {
        fm = 0xFFFFFFFFu;
        zm = 0xFFFFFFFFu;
    }
    // Has to run before the palette is copied for key.tlu, as that copy takes its entries from the
    // CLUT's 32-bit table.
    if (prim.TME && GSPsmTable[ctx.TEX0.PSM].paletteSize != 0)
        mem.clut().Read32(ctx.TEX0, env.TEXA);

    if (test.ATE) {
        int zmi = static_cast<int>(zm);
        // When the outcome is the same for the whole draw, it is folded into the two masks and no
        // per-pixel alpha test is set up.
        const bool decided = TryAlphaTest(fm, zmi);
        zm = static_cast<std::uint32_t>(zmi);
        if (!decided) {
            key.atst = test.ATST;
            std::uint32_t afail = test.AFAIL;
            // Mode 3 writes colour but keeps the frame's alpha, which the GS honours only for
            // 32-bit formats. Elsewhere it acts as mode 1, a frame-only write.
            if (afail == 3 && (fpsmReg & 0xF) != 0)
                afail = 1;
            key.afail = afail;
            auto aref = static_cast<std::int32_t>(test.AREF);
            // Strict comparisons become inclusive ones with a shifted reference, so the scanline
            // code needs fewer forms: A < 128 becomes A <= 127, and A > 127 becomes A >= 128. A
            // reference of 0 under "less" becomes -1, hence the signed arithmetic.
            if (key.atst == 2) {
                key.atst = 3;
                aref -= 1;
            } else if (key.atst == 6) {
                key.atst = 5;
                aref += 1;
            }
            for (std::uint32_t& a : p.alphaRef)
                a = static_cast<std::uint32_t>(aref);
        }
    }

    // Only bits that the format stores count. For a 24-bit pixel mask, FBMSK 0x00FFFFFF already
    // means that no frame bit can change.
    const std::uint32_t fme = fm & fmsk;
    const bool ftest = key.atst != 1 || (test.DATE && fpsmReg != 0x01);
    const bool zwrite = zm != 0xFFFFFFFFu;
    // ZTST 1 passes each pixel, so it is no test; 2 and 3 compare with the stored depth.
    const bool ztest = test.ZTE && test.ZTST >= 2;
    if (fme == fmsk && !zwrite)
        return false;
    const bool fwrite = fme != fmsk;
    key.fwrite = fwrite;
    key.ftest = ftest;

    // A draw that writes depth alone still needs its colour and texture when the alpha test
    // depends on them.
    if (fwrite || ftest) {
        key.fpsm = GSPsmTable[fpsmReg].formatClass;
        // Flat shading gives the same picture when the colours are equal, so interpolation is left
        // out.
        if ((cls == 1 || cls == 2) && (vertexTrace.equal & kEqualColour) != kEqualColour)
            key.iip = prim.IIP;

        if (prim.TME) {
            key.tfx = ctx.TEX0.TFX;
            key.tcc = ctx.TEX0.TCC;
            key.fst = prim.FST;
            key.ltf = (vertexTrace.filter & kFilterLinear) != 0;
            const OrvexGs::GSPsmInfo& tinfo = GSPsmTable[ctx.TEX0.PSM];
            if (tinfo.paletteSize != 0) {
                key.tlu = 1;
                // The guest may load another palette while this draw is queued, so the record gets
                // its own copy. The 1024 bytes hold 256 entries; a 16-entry palette fills the
                // first 64 bytes and the rest stays zero.
                d.paletteCopy = m_drawHeap.AllocatePlain(1024, 31);
                std::memset(d.paletteCopy, 0, 1024);
                std::memcpy(d.paletteCopy, mem.clut().Clut32(), std::size_t{tinfo.paletteSize} * 4);
                p.palette = static_cast<const std::uint32_t*>(d.paletteCopy);
            }
            key.wms = ctx.CLAMP.WMS;
            key.wmt = ctx.CLAMP.WMT;
            // Modulation multiplies by the vertex colour and divides by 128, so a colour of 128
            // changes nothing: 200 * 128 / 128 = 200. Mode 1 takes the texel directly and skips
            // the multiplication.
            if (key.tfx == 0 && key.tcc && (vertexTrace.equal & kEqualColour) == kEqualColour &&
                vertexTrace.minColour[0] == 128 && vertexTrace.minColour[1] == 128 &&
                vertexTrace.minColour[2] == 128 && vertexTrace.minColour[3] == 128)
                key.tfx = 1;
            const bool mipmapping = IsMipmapping();
            // Guest coordinates may be huge, infinite or NaN; the fitted size
            // is the same for anything past 2^24 texels.
            const auto fit = [](float v) {
                return std::isnan(v) ? 0.0f : std::clamp(v, -16777216.0f, 16777216.0f);
            };
            const float st[4] = {fit(vertexTrace.minTex[0]), fit(vertexTrace.minTex[1]),
                                 fit(vertexTrace.maxTex[0]), fit(vertexTrace.maxTex[1])};
            const OrvexGs::GIFRegTEX0 tex0 = ctx.FitTextureSize(st, key.ltf, mipmapping);
            // REGION_REPEAT's OR value past the texture (a mipmapped draw
            // keeps the register's size, up to 1024) would address texels
            // outside the level buffers: it wraps inside the texture, as the
            // repeat mask does.
            OrvexGs::GIFRegCLAMP clamp = ctx.CLAMP;
            // For a 64-texel side (sizeLog 6) a value of 100 becomes 100 & 63 = 36. Sizes above
            // 2^10 give 0.
            const auto inside = [](std::uint64_t v, std::uint64_t sizeLog) {
                return sizeLog > 10 ? 0 : v & ((std::uint64_t{1} << sizeLog) - 1);
            };
            if (clamp.WMS == 3) {
                clamp.MINU = inside(clamp.MINU, tex0.TW);
                clamp.MAXU = inside(clamp.MAXU, tex0.TW);
            }
            if (clamp.WMT == 3) {
                clamp.MINV = inside(clamp.MINV, tex0.TH);
                clamp.MAXV = inside(clamp.MAXV, tex0.TH);
            }
            SharedData::TextureUse& level0 = d.textures[0];
            StoreTexelRect(level0, TextureUsageRect(tex0, clamp, key.ltf, true).rect);
            // Without memory for a texture the draw goes on untextured, as
            // it does when a buffer cannot be had.
            const auto texturingOff = [&] {
                log::put(log::blocks::gsSoftware,
                         "out-of-memory, texturing temporarily disabled\n");
                log::flush(log::Stream::out);
                key.tfx = 4;
                // Clearing slot 0 ends the list for the loops that stop at the first null, so mip
                // levels already looked up are neither counted nor updated.
                d.textures[0].texture = nullptr;
            };
            level0.texture = m_textureCache->Lookup(tex0, env.TEXA, 0);
            if (level0.texture == nullptr)
                texturingOff();
            d.textures[1].texture = nullptr;
            const std::uint32_t tw = level0.texture != nullptr ? level0.texture->tw : 0;
            // The key holds the width's exponent less 3: a 256-texel row, tw = 8, is stored as 5,
            // and rows of 8 texels or fewer as 0.
            key.tw = tw >= 3 ? tw - 3 : 0;

            if (mipmapping && key.tfx != 4) {
                const OrvexGs::GIFRegTEX1 t1 = ctx.TEX1;
                // With even the smallest level above 0 the whole draw is minified, so MMIN rather
                // than the traced filter decides on bilinear sampling. MMIN 5 gives ltf = 1 and
                // mmin = 2 (blend two levels); MMIN 2 gives ltf = 0 and mmin = 1 (nearest level).
                if (vertexTrace.lodMin > 0.0f)
                    key.ltf = (t1.MMIN >> 2) & 1;
                key.mmin = 1 + (t1.MMIN & 1);
                key.lcm = t1.LCM;
                std::int32_t mxl = std::min<std::int32_t>(static_cast<std::int32_t>(t1.MXL), 6)
                                   << 16;
                // K has four fraction bits, so this brings it to 16.16 like mxl: K = 24, or 1.5,
                // becomes 98304.
                std::int32_t k = static_cast<std::int32_t>(t1.K) * 4096;
                const float lodMinF = vertexTrace.lodMin;
                const int lodMinInt = std::isfinite(lodMinF)
                                          ? static_cast<int>(std::clamp(lodMinF, -64.0f, 64.0f))
                                          : 0;
                // The whole draw lies at or past the last level, so a per-pixel level would give
                // the same result. One fixed level is used, and the limit to mxl below brings it
                // back into range.
                if (lodMinInt >= static_cast<int>(t1.MXL)) {
                    key.lcm = 1;
                    key.mmin = 1;
                    k = lodMinInt * 65536;
                }
                // Blending reads the level after the chosen one. With MXL = 3 the limit becomes
                // 0x2FFFF, level 2 with the largest fraction, so level 3 is the last one read.
                if (key.mmin == 2)
                    mxl -= 1;
                // Direct texel coordinates carry no Q to derive a level from, so the level is K
                // alone.
                if (key.fst)
                    key.lcm = 1;
                if (key.lcm) {
                    std::int32_t lod = std::max(std::min(k, mxl), 0);
                    // Rounds to the nearest level and clears the fraction: 1.5 is 0x18000, and
                    // adding 0x8000 gives 0x20000, level 2.
                    if (key.mmin == 1)
                        lod = static_cast<std::int32_t>(
                            (static_cast<std::uint32_t>(lod) + 0x8000u) & 0xFFFF0000u);
                    for (std::int32_t& l : p.fixedLevel)
                        l = lod >> 16;
                    for (std::uint16_t& f : p.fixedLevelFraction)
                        f = static_cast<std::uint16_t>(lod & 0xFFFF);
                } else {
                    // The GS level is log2(1/|Q|) shifted left by L, plus K, so the factor for
                    // log2 of Q is negative in 16.16: -65536 for L = 0 and -131072 for L = 1.
                    const auto scale = static_cast<float>(
                        static_cast<std::int32_t>(0xFFFF0000u << static_cast<unsigned>(t1.L)));
                    for (int i = 0; i < 8; i++) {
                        p.lodMax[i] = static_cast<float>(mxl);
                        p.lodScale[i] = scale;
                        p.lodBias[i] = static_cast<float>(k);
                    }
                }
                // TextureUsageRect works from the vertex trace, so its texture range is halved for
                // each level and put back after the loop. The restore also runs when a lookup
                // fails and breaks out.
                const float savedMin[2] = {vertexTrace.minTex[0], vertexTrace.minTex[1]};
                const float savedMax[2] = {vertexTrace.maxTex[0], vertexTrace.maxTex[1]};
                const int levels = std::min(static_cast<int>(t1.MXL), 6);
                bool found = true;
                for (int i = 1; i <= levels && found; i++) {
                    const OrvexGs::GIFRegTEX0 ti =
                        OrvexGs::GSDrawContextRegs::LimitTextureSize(MipLevelTEX0(i));
                    OrvexGs::GIFRegCLAMP ci = clamp;
                    // The clamp registers are given in level 0 texels: MAXU 255 is 63 at level 2.
                    ci.MINU = ci.MINU >> i;
                    ci.MAXU = ci.MAXU >> i;
                    ci.MINV = ci.MINV >> i;
                    ci.MAXV = ci.MAXV >> i;
                    for (int a = 0; a < 2; a++) {
                        vertexTrace.minTex[a] *= 0.5f;
                        vertexTrace.maxTex[a] *= 0.5f;
                    }
                    SharedData::TextureUse& use = d.textures[i];
                    // The key carries one tw for the draw, so the smaller levels are looked up
                    // with the width exponent of level 0.
                    use.texture = m_textureCache->Lookup(ti, env.TEXA, tw);
                    if (use.texture == nullptr) {
                        found = false;
                        break;
                    }
                    StoreTexelRect(use, TextureUsageRect(ti, ci, key.ltf, true).rect);
                    d.textures[i + 1].texture = nullptr;
                }
                vertexTrace.minTex[0] = savedMin[0];
                vertexTrace.minTex[1] = savedMin[1];
                vertexTrace.maxTex[0] = savedMax[0];
                vertexTrace.maxTex[1] = savedMax[1];
                if (!found)
                    texturingOff();
            } else {
                // The vertex converter has already divided by Q in these cases, or Q is 1, so the
                // scanline code can interpolate texel coordinates directly.
                if ((vertexTrace.equal & kEqualQ) != 0 || cls == 3)
                    key.fst = 1;
                // Bilinear sampling is centred half a texel back, and 32768 is 0.5 in 16.16.
                // Without a per-pixel division the shift can be made once per vertex.
                if (key.fst && key.ltf)
                    for (int i = 0; i < d.vertexCount; i++) {
                        d.vertices[i].tex[0] -= 32768.0f;
                        d.vertices[i].tex[1] -= 32768.0f;
                    }
            }

            // Wrapping from level 0.
            const auto axis = [&](int lane, unsigned mode, unsigned sizeLog, unsigned mnReg,
                                  unsigned mxReg) {
                const std::uint32_t size = sizeLog > 10 ? 1u : 1u << sizeLog;
                std::uint32_t lo = 0, hi = 0, sel = 0;
                // Where sel is set the coordinate is wrapped as (u & lo) | hi, otherwise it is
                // clamped between lo and hi. A 256-texel side gives mask 255 for repeat and limits
                // 0 to 255 for clamp. Region repeat on a 64-texel side with MINU 31 and MAXU 32
                // sends u = 70 to (70 & 31) | 32 = 38.
                switch (mode) {
                case 0:
                    lo = size - 1;
                    hi = 0;
                    sel = 0xFFFF;
                    break;
                case 1:
                    lo = 0;
                    hi = size - 1;
                    break;
                case 2:
                    lo = std::min(mnReg, size - 1);
                    hi = std::min(mxReg, size - 1);
                    break;
                default:
                    lo = mnReg & (size - 1);
                    hi = mxReg;
                    sel = 0xFFFF;
                    break;
                }
                for (int i = 0; i < 4; i++) {
                    p.wrapMin[lane + i] = static_cast<std::uint16_t>(lo);
                    p.wrapMax[lane + i] = static_cast<std::uint16_t>(hi);
                    p.wrapSelect[lane + i] = static_cast<std::uint16_t>(sel);
                }
                // The compact form holds the minimum of U and V in slots 0 and 1, and the maximum
                // in slots 2 and 3.
                p.wrapMinMax[lane / 4] = static_cast<std::uint16_t>(lo);
                p.wrapMinMax[2 + lane / 4] = static_cast<std::uint16_t>(hi);
            };
            axis(0, clamp.WMS, static_cast<unsigned>(tex0.TW), static_cast<unsigned>(clamp.MINU),
                 static_cast<unsigned>(clamp.MAXU));
            axis(4, clamp.WMT, static_cast<unsigned>(tex0.TH), static_cast<unsigned>(clamp.MINV),
                 static_cast<unsigned>(clamp.MAXV));
        }

        if (prim.FGE) {
            key.fge = 1;
            const auto fog = static_cast<std::uint32_t>(env.FOGCOL.U64);
            // Splits the colour into pairs of 16-bit lanes: 0x00332211 gives RB 0x00330011 and GA
            // 0x00000022.
            p.fogRB = fog & 0x00FF00FFu;
            p.fogGA = (fog >> 8) & 0x00FF00FFu;
        }
        if (fpsmReg != 0x01) {
            key.date = test.DATE;
            key.datm = test.DATM;
        }
        if (!BlendKeepsSourceColour()) {
            key.abe = prim.ABE;
            key.abea = ctx.ALPHA.A;
            key.abeb = ctx.ALPHA.B;
            key.abec = ctx.ALPHA.C;
            key.abed = ctx.ALPHA.D;
            key.pabe = env.PABE.PABE;
            key.aa1 = IsAA1LineOrTriangle();
            for (std::uint16_t& f : p.blendFix)
                f = static_cast<std::uint16_t>(ctx.ALPHA.FIX << 7);
        }
        // The old pixel has to be read when its alpha is tested, when a blend input selects the
        // frame (value 1), when a failed alpha test keeps the stored alpha, or when a partial mask
        // must merge old bits with new ones.
        key.rfb = key.date || key.abea == 1 || key.abeb == 1 || key.abec == 1 || key.abed == 1 ||
                  (key.atst != 1 && key.afail == 3) || (key.fpsm <= 2 && fme != 0 && fme != fmsk);
        key.cclamp = env.COLCLAMP.CLAMP;
        key.fba = ctx.FBA.FBA;
        if (env.DTHE.DTHE) {
            key.dthe = 1;
            // The rows are rebuilt only when DIMX changes; the initial zero source matches the
            // zeroed rows. Each draw gets a copy, because a rebuild would otherwise change rows
            // that queued draws still read.
            if (env.DIMX.U64 != m_ditherSource) {
                m_ditherSource = env.DIMX.U64;
                BuildDitherRows(m_ditherRows, m_ditherSource);
            }
            d.ditherCopy = m_drawHeap.AllocatePlain(sizeof(m_ditherRows), 31);
            std::memcpy(d.ditherCopy, m_ditherRows, sizeof(m_ditherRows));
            p.ditherRows = static_cast<const std::int16_t(*)[2][8]>(d.ditherCopy);
        }
    }

    key.zw = zwrite;
    key.ztest = ztest;
    if (zwrite || ztest) {
        key.zpsm = GSPsmTable[zpsmReg].formatClass;
        // A draw that only writes depth gets comparison 1, which passes each pixel.
        key.ztst = ztest ? static_cast<std::uint32_t>(test.ZTST) : 1u;
        key.zequal = (vertexTrace.equal & kEqualZ) != 0;
        const float zmax = vertexTrace.maxPos[2];
        // INT32_MIN marks a largest depth that does not fit a signed int, such as 2^31 and above.
        // NaN ends here too, as both comparisons are false for it.
        std::int32_t m = INT32_MIN;
        if (zmax >= -2147483648.0f && zmax < 2147483648.0f)
            m = static_cast<std::int32_t>(zmax);
        key.zoverflow = m == INT32_MIN;
        // Clamping is needed when the largest depth exceeds the format: 70000 against 65535 for a
        // 16-bit buffer, zpsm 2. For zpsm 0 the limit is 0xFFFFFFFF and this stays 0.
        key.zclamp = (0xFFFFFFFFu >> (8 * key.zpsm)) < static_cast<std::uint32_t>(m);
    }

    std::uint32_t frameMask = fm;
    // Bits outside the format are masked so that a write leaves them alone. For 16-bit frames the
    // 32-bit mask is also packed to 5:5:5:1: 0x000000F8 becomes 0xFFFF001F.
    if (key.fpsm == 1)
        frameMask = fm | 0xFF000000u;
    else if (key.fpsm == 2)
        frameMask = ((fm & 0xF8) >> 3 | (fm & 0xF800) >> 6 | (fm & 0xF80000) >> 9 |
                     (fm & 0x80000000u) >> 16) |
                    0xFFFF0000u;
    p.frameMask = frameMask;
    std::uint32_t depthMask = zm;
    if (key.zpsm == 1)
        depthMask = zm | 0xFF000000u;
    else if (key.zpsm == 2)
        depthMask = zm | 0xFFFF0000u;
    p.depthMask = depthMask;

    // With no pixel test and the rectangle inside the scissor, each pixel of the rectangle is
    // written. The shortcut also needs both edges on multiples of eight pixels, so that no group
    // of eight is partly covered.
    if (cls == 3 && !key.ftest && !key.ztest && d.drawRect[0] >= d.clipRect[0] &&
        d.drawRect[1] >= d.clipRect[1] && d.drawRect[2] <= d.clipRect[2] &&
        d.drawRect[3] <= d.clipRect[3]) {
        key.notest = 1;
        const auto ofx = static_cast<std::int32_t>(ctx.XYOFFSET.OFX);
        for (std::uint32_t i = 0; i < curQueue->tail; i++) {
            // Rounds the 12.4 position up to a whole pixel: an offset of 2041 sixteenths gives
            // (2041 + 15) >> 4 = 128, which is a multiple of 8. One vertex off the grid turns the
            // shortcut off.
            const std::int32_t x =
                (static_cast<std::int32_t>(curQueue->vertices[i].x) - ofx + 15) >> 4;
            if ((x & 7) != 0) {
                key.notest = 0;
                break;
            }
        }
    }
    p.key = key;
    return true;
}

} // namespace isa_native
