// Keeping the texture cache and GS local memory coherent: the hooks the GS
// state calls before it writes or reads local memory, the local-to-local
// move done between cached targets, and the maintenance slots that empty or
// write back the cache.

#include <algorithm>
#include <cstdint>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"

namespace OrvexGs {

namespace {

constexpr int kTransferEdge = 2048;

GSVector4i unionOf(const GSVector4i& a, const GSVector4i& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

} // namespace

bool GSRendererHW::DrawChangesFrame() {
    const GIFRegTEST t = drawTEST;
    if (t.ATE && t.ATST == 0 && t.AFAIL == 2) {
        return false;
    }
    const std::uint32_t psm = static_cast<std::uint32_t>(drawFRAME.PSM);
    const std::uint32_t m =
        GSPsmTable[psm & 63].pixelMask & ~static_cast<std::uint32_t>(drawFRAME.FBMSK);
    if ((m & 0xFF000000u) != 0) {
        return true;
    }
    if ((m & 0x00FFFFFFu) == 0) {
        return false;
    }
    if (!activeEnv->PRIM.ABE) {
        return true;
    }
    const GIFRegALPHA a = activeContext->ALPHA;
    if (a.D != 1) {
        return true;
    }
    if (a.A == a.B) {
        return false;
    }
    if (a.C == 1 || (a.C == 2 && a.FIX != 0)) {
        return true;
    }
    if (a.C == 0) {
        return GetAlphaRange()[1] != 0;
    }
    // C is FIX = 0 or the reserved 3: the blend leaves Cd.
    return false;
}

bool GSRendererHW::IsCoverageAlphaSupported() {
    return IsAA1LineOrTriangle() && DrawChangesFrame() && g_gs_device != nullptr &&
           g_gs_device->Features().coverageAlpha();
}

void GSRendererHW::Reset(bool hardReset) {
    if (g_texture_cache != nullptr) {
        if (!hardReset) {
            g_texture_cache->DownloadAllTargets();
        }
        g_texture_cache->ClearAll(true, true, true);
    }
    GSRenderer::Reset(hardReset);
}

void GSRendererHW::PurgeTextureCache(bool sources, bool targets, bool hashCache) {
    if (g_texture_cache != nullptr) {
        g_texture_cache->ClearAll(sources, targets, hashCache);
    }
}

void GSRendererHW::ReadbackTextureCache() {
    if (g_texture_cache != nullptr) {
        g_texture_cache->DownloadAllTargets();
    }
}

void GSRendererHW::NotifyLocalMemoryWrite(GIFRegBITBLTBUF bitbltbuf, const GSVector4i& rect) {
    NoteLocalMemoryTransfer();
    GSTextureCache* cache = g_texture_cache;
    if (cache == nullptr) {
        return;
    }
    const auto dbp = static_cast<std::uint32_t>(bitbltbuf.DBP);
    const auto dbw = static_cast<std::uint32_t>(bitbltbuf.DBW);
    const auto dpsm = static_cast<std::uint32_t>(bitbltbuf.DPSM);
    if (curEnv.TRXDIR.XDIR == 0) {
        cache->InvalidateSharpShimmerRows(dbp, dbw, dpsm, rect);
    }
    if (rect.right > kTransferEdge || rect.bottom > kTransferEdge) {
        // The transfer wraps at the 2048-pixel edge of the buffer's
        // coordinates: the part past it lands at the start.
        GSVector4i r = rect;
        r.right = std::min(r.right, kTransferEdge);
        r.bottom = std::min(r.bottom, kTransferEdge);
        cache->InvalidateWrittenArea(dbp, dbw, dpsm, r, true);
        if (rect.right > kTransferEdge) {
            r.left = 0;
            r.right = rect.right - kTransferEdge;
        }
        if (rect.bottom > kTransferEdge) {
            r.top = 0;
            r.bottom = rect.bottom - kTransferEdge;
        }
        cache->InvalidateWrittenArea(dbp, dbw, dpsm, r, true);
        return;
    }
    cache->InvalidateWrittenArea(dbp, dbw, dpsm, rect, true);
}

void GSRendererHW::PrepareLocalMemoryRead(GIFRegBITBLTBUF bitbltbuf, const GSVector4i& rect,
                                          bool skip) {
    // CLUT loads come with skip set and still count as a transfer.
    NoteLocalMemoryTransfer();
    GSTextureCache* cache = g_texture_cache;
    if (skip || cache == nullptr) {
        return;
    }
    const auto sbp = static_cast<std::uint32_t>(bitbltbuf.SBP);
    const auto sbw = static_cast<std::uint32_t>(bitbltbuf.SBW);
    const auto spsm = static_cast<std::uint32_t>(bitbltbuf.SPSM);
    const std::uint64_t now = g_gs_draw_counter;
    for (auto it = transfers.rbegin(); it != transfers.rend(); ++it) {
        // A write of exactly this rectangle in this draw put the data into
        // local memory already: the cache's copies are what is stale. A move
        // made on the GPU did not, so its pixels are written back below; nor
        // did writes whose union only spans the rectangle.
        if (it->drawNumber == now && it->flag == 0 && !it->joined && it->bitbltbuf.DBP == sbp &&
            it->bitbltbuf.DPSM == spsm && it->rect == rect) {
            cache->InvalidateWrittenArea(sbp, sbw, spsm, rect, true);
            return;
        }
    }
    const bool forMove = sbp == bitbltbuf.DBP && curEnv.TRXDIR.XDIR == 2;
    cache->WriteBackForRead(sbp, sbw, spsm, rect, forMove);
}

void GSRendererHW::Move() {
    if (curEnv.TRXDIR.XDIR == 3) {
        return;
    }
    GSTextureCache* cache = g_texture_cache;
    const GIFRegBITBLTBUF b = curEnv.BITBLTBUF;
    const GIFRegTRXPOS pos = curEnv.TRXPOS;
    const GIFRegTRXREG reg = curEnv.TRXREG;
    const auto sx = static_cast<int>(pos.SSAX);
    const auto sy = static_cast<int>(pos.SSAY);
    const auto dx = static_cast<int>(pos.DSAX);
    const auto dy = static_cast<int>(pos.DSAY);
    const auto w = static_cast<int>(reg.RRW);
    const auto h = static_cast<int>(reg.RRH);
    if (cache == nullptr ||
        !cache->MoveOnGpu(static_cast<std::uint32_t>(b.SBP), static_cast<std::uint32_t>(b.SBW),
                          static_cast<std::uint32_t>(b.SPSM), sx, sy,
                          static_cast<std::uint32_t>(b.DBP), static_cast<std::uint32_t>(b.DBW),
                          static_cast<std::uint32_t>(b.DPSM), dx, dy, w, h,
                          static_cast<std::uint32_t>(pos.DIRX | (pos.DIRY << 1)))) {
        GSState::Move();
        return;
    }
    NoteLocalMemoryTransfer();
    GSLastTransferDraw = g_gs_draw_counter;
    ++g_gs_transfer_counter;
    const GSVector4i rect{dx, dy, dx + w, dy + h};
    if (!transfers.empty() && transfers.back().bitbltbuf.DBP == b.DBP &&
        transfers.back().localMove == 1) {
        GSTransferRecord& last = transfers.back();
        last.drawNumber = g_gs_draw_counter;
        last.rect = unionOf(last.rect, rect);
        last.flag = 1;
    } else {
        GSTransferRecord x;
        x.bitbltbuf = b;
        x.drawNumber = g_gs_draw_counter;
        x.rect = rect;
        x.localMove = 1;
        x.flag = 1;
        transfers.push_back(x);
    }
    curEnv.TRXDIR.XDIR = 3;
}

GSTexture* GSRendererHW::TargetTextureForClut(std::uint32_t cbp, std::uint32_t cpsm, int width,
                                              GSVector2i& offset, float& scale,
                                              const GSVector2i& size) {
    if (g_texture_cache == nullptr) {
        return nullptr;
    }
    return g_texture_cache->TargetTextureForClut(cbp, cpsm, static_cast<std::uint32_t>(width),
                                                 &offset, &scale, size);
}

bool GSRendererHW::TakeClutAlphaFromLocalMemory(GIFRegTEX0 tex0, GSTexture* palette) {
    // The entries as the texture reads them out of the CLUT buffer the load
    // just filled from local memory (both halves of a 32-bit entry).
    const std::uint32_t entries = GSPsmTable[tex0.PSM].paletteSize;
    const std::uint32_t base = static_cast<std::uint32_t>(tex0.CSA & 15) * 16;
    const std::uint16_t* buffer = mem.clut().Buffer();
    std::uint32_t words[256];
    for (std::uint32_t d = 0; d < entries; ++d) {
        std::uint32_t slot = (base + d) & 255;
        if (tex0.CSM == 0 && entries == 256) {
            slot = std::min(base + (d & 0xF0), 240u) | (d & 15);
        }
        words[d] = buffer[slot] | static_cast<std::uint32_t>(buffer[256 + slot]) << 16;
    }
    GSTexture* stored = g_gs_device->CreateSampledTexture(static_cast<int>(entries), 1, 1,
                                                          GSTexture::Format::Rgba8, false);
    if (stored == nullptr) {
        return false;
    }
    const bool ok = stored->Update({0, 0, static_cast<int>(entries), 1}, words,
                                   static_cast<int>(entries * 4), 0);
    if (ok) {
        g_gs_device->StretchRectChannels(stored, {0, 0, 1, 1}, palette,
                                         {0, 0, static_cast<float>(entries), 1}, false, false,
                                         false, true, 32, 32);
    }
    g_gs_device->ReturnToPool(stored);
    return ok;
}

void GSRendererHW::LoadClutFromTarget(GIFRegTEX0 tex0) {
    GSTextureCache* cache = g_texture_cache;
    if (cache == nullptr || g_gs_device == nullptr || !GSClut::GpuLoadable(tex0)) {
        return;
    }
    const std::uint16_t entries = GSPsmTable[tex0.PSM].paletteSize;
    const bool row = tex0.CSM != 0;
    // CSM1 reads 8 x 2 pixels, or 16 x 16 in four 32-bit or two 16-bit
    // blocks, from the first pixel of the buffer at CBP; CSM2 one row of a
    // CBW-wide buffer, from pixel COU x 16 of line COV.
    GSVector2i at{0, 0};
    GSVector2i size = entries == 16 ? GSVector2i{8, 2} : GSVector2i{16, 16};
    int width = 0;
    if (row) {
        const GIFRegTEXCLUT tc = curEnv.TEXCLUT;
        at = {static_cast<int>(tc.COU) * 16, static_cast<int>(tc.COV)};
        size = {at.x + entries, at.y + 1};
        width = tc.CBW != 0 ? static_cast<int>(tc.CBW) : 1;
    }
    // A 256-entry 32-bit CSM1 load fills both halves of the CLUT buffer from
    // group CSA on; the texture's indices past the last group read it again.
    const bool wide = tex0.CPSM == PSMCT32;
    const std::uint32_t first =
        !row && wide && entries == 256 ? static_cast<std::uint32_t>(tex0.CSA & 15) * 16 : 0;
    GSVector2i offset{0, 0};
    float scale = 1.0f;
    const auto cbp = static_cast<std::uint32_t>(tex0.CBP);
    GSTexture* source = TargetTextureForClut(cbp, static_cast<std::uint32_t>(tex0.CPSM), width,
                                             offset, scale, size);
    // A 24-bit frame holds the low three bytes of the words a 32-bit CLUT
    // reads; its draws leave the top bytes in local memory as they were.
    bool frame24 = false;
    if (source == nullptr && wide) {
        source = TargetTextureForClut(cbp, PSMCT24, width, offset, scale, size);
        frame24 = source != nullptr;
    }
    if (source == nullptr) {
        return;
    }
    GSTexture* palette = cache->GpuClutTexture(entries);
    if (palette == nullptr) {
        return;
    }
    g_gs_device->RefreshPaletteTexture(source, scale, offset.x + at.x, offset.y + at.y, palette,
                                       first, entries, row);
    if (frame24 && !TakeClutAlphaFromLocalMemory(tex0, palette)) {
        return;
    }
    mem.clut().SetGpuLoad(palette, source, g_gs_draw_counter);
    ++m_gpuClutLoads;
}

} // namespace OrvexGs
