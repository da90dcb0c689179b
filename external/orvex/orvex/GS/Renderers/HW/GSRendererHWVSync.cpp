// What the hardware renderer does once per vsync: the textures the display
// circuits and the feedback write-back show, the aging of the transfer list
// and the texture cache, and the limit on the hash cache's memory.

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSHost.h"
#include "orvex/GS/GSRendererHW.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"

namespace OrvexGs {

namespace {

// Once the hash cache overflowed, preloading stays partial for the rest of
// the run, whatever the options say later.
std::uint8_t g_preloadCeiling = 0xFF;

} // namespace

// The ceiling starts at 0xFF, so the configured level passes unchanged until something lowers it.
std::uint8_t GSTexturePreloadLevel() {
    return std::min(GSConfig.texturePreloading, g_preloadCeiling);
}

void GSLowerTexturePreloadLevel(std::uint8_t level) {
    // Taking the minimum makes this one-way: a later call with a higher level changes nothing.
    g_preloadCeiling = std::min(g_preloadCeiling, level);
}

void GSResetTexturePreloadLevelForTest() {
    g_preloadCeiling = 0xFF;
}

// ---- Display output ----

GSTexture* GSRendererHW::GetCircuitOutput(int i, float& scale, int& yOffset) {
    if (g_texture_cache == nullptr) {
        return nullptr;
    }
    // A negative i reads the record of circuit 1, while the resolution and offset calls still
    // receive the negative value itself.
    const int index = i >= 0 ? (i & 1) : 1;
    GSDisplayCircuits& dc = DisplayCircuits();
    const GSVector2i res = dc.Resolution(i);
    const GSDisplayCircuits::Circuit& c = dc.circuit[index];
    if (c.framebufferRect.empty() || c.fbw == 0 || res.x < 0 || res.y < 0) {
        return nullptr;
    }
    dc.StripOffset(i);

    GIFRegTEX0 tex0;
    // fbp counts pages and TBP0 counts blocks, 32 to a page, so an fbp of 70 gives block 2240. The
    // mask wraps the address at 0x4000 blocks.
    tex0.TBP0 = (c.fbp * 32) & 0x3FFF;
    tex0.TBW = c.fbw & 0x3F;
    tex0.PSM = c.psm & 0x3F;
    GSTextureCache::Target* t = g_texture_cache->TargetForDisplayCircuit(
        tex0, res, TextureScaleFactor(), false, &transfers);
    if (t == nullptr) {
        return nullptr;
    }
    std::uint32_t base = static_cast<std::uint32_t>(tex0.TBP0);
    if (base < t->Base() && t->UnwrappedLastBlock() > 0x4000) {
        // The displayed buffer wraps past the end of local memory into the
        // target's start.
        base += 0x4000;
    }
    // Areas of local memory that the texture has not received yet must be uploaded first, or the
    // display would show stale pixels.
    t->UploadDirtyAreas(false);
    scale = t->upscale;
    const std::int64_t d = static_cast<std::int64_t>(base) - t->Base();
    // Whole rows of pages between the two bases become lines: 640 blocks are 20 pages, which at
    // fbw 10 are 2 rows, or 64 lines with 32-line pages. Otherwise yOffset keeps the caller's
    // value.
    if (d > 0) {
        yOffset =
            static_cast<int>((d / 32) / c.fbw) * static_cast<int>(GSPsmTable[tex0.PSM].pageSize[1]);
    }
    return t->deviceTexture;
}

GSTexture* GSRendererHW::GetFeedbackOutput(float& scale) {
    if (g_texture_cache == nullptr || privRegs == nullptr) {
        return nullptr;
    }
    const std::uint64_t extbuf = privRegs->EXTBUF.u64;
    const int c = static_cast<int>(GSRegField(extbuf, 20, 1));
    const GSVector2i res = DisplayCircuits().Resolution(c);
    GIFRegTEX0 tex0;
    tex0.TBP0 = GSRegField(extbuf, 0, 14);
    tex0.TBW = GSRegField(extbuf, 14, 6);
    // EXTBUF supplies the base and width, while the format comes from the circuit that its bit 20
    // selects.
    tex0.PSM = DisplayCircuits().circuit[c].psm & 0x3F;
    GSTextureCache::Target* t =
        g_texture_cache->TargetForDisplayCircuit(tex0, res, TextureScaleFactor(), true, &transfers);
    if (t == nullptr) {
        return nullptr;
    }
    t->UploadDirtyAreas(false);
    scale = t->upscale;
    return t->deviceTexture;
}

// ---- The vsync ----

void GSRendererHW::AgeTransferRecords() {
    const std::uint64_t now = g_gs_draw_counter;
    // After enough draws without a local transfer the whole list goes at once, without a look at
    // the single records.
    if (now - lastLocalTransferDraw >= kTransferRecordQuietDraws) {
        transfers.clear();
        return;
    }
    for (std::size_t k = transfers.size(); k-- > 0;) {
        if (now - transfers[k].drawNumber > kTransferRecordMaxAge) {
            transfers.erase(transfers.begin(), transfers.begin() + static_cast<std::ptrdiff_t>(k));
            return;
        }
    }
}

void GSRendererHW::EnforceHashCacheLimit() {
    GSTextureCache* cache = g_texture_cache;
    if (cache == nullptr || cache->hashCacheMemory <= kHashCacheMemoryLimit) {
        return;
    }
    const float mib = static_cast<float>(cache->hashCacheMemory) * (1.0f / 1048576.0f);
    qngsHostAddOsdMessage("HashCacheOverflow",
                          fmt::format("Hash cache has used {:.2f} MB of VRAM, disabling.", mib),
                          15.0f);
    // Targets stay. The hash cache's textures go back to the device's pool, so the pool has to be
    // emptied afterwards for their memory to be released.
    cache->ClearAll(true, false, true);
    if (g_gs_device != nullptr) {
        g_gs_device->ClearTexturePool();
    }
    GSLowerTexturePreloadLevel(1);
}

bool GSRendererHW::VSync(std::uint32_t field, bool registersWritten, bool idleFrame) {
    if (GSConfig.loadTextureReplacements) {
        GSTextureReplacements::TakeLoaded();
    }
    if (!idleFrame) {
        AgeTransferRecords();
        if (g_texture_cache != nullptr) {
            g_texture_cache->AgeEntries();
        }
    }
    // Aging comes first because it may free enough hash-cache memory to stay under the limit. Idle
    // frames skip the aging but still check the limit.
    EnforceHashCacheLimit();
    return GSRenderer::VSync(field, registersWritten, idleFrame);
}

} // namespace OrvexGs
