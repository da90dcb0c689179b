#include "orvex/GS/GSRendererHW.h"

#include <algorithm>
#include <cstring>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/GS/GSHardwareDraw.h"
#include "orvex/GS/GSTextureCache.h"
#include "orvex/GS/GSTextureReplacements.h"

namespace OrvexGs {

GSRendererHW::GSRendererHW() {
    std::memset(static_cast<void*>(&setup), 0, sizeof(setup));
    mipmapOption = GSConfig.hwMipmap;
    ReadTextureOffsetOptions();

    m_ownCache = TakeOverTextureCache(this);
    g_texture_cache_memory = &mem;
    // The target preload reads, and uses up, the records of recent writes.
    m_ownCache->transferRecords = &transfers;

    GSTextureReplacements::Start();
    batchList.reserve(std::max<std::size_t>(batchList.size(), 2048));
    std::memset(static_cast<void*>(&setup), 0, sizeof(setup));
    setup.batch_list = &batchList;
    setup.batch_bounds = &batchBounds;
}

GSRendererHW::~GSRendererHW() {
    ReleaseTextureCache(this);
    m_ownCache = nullptr;
    if (g_texture_cache_memory == &mem) {
        g_texture_cache_memory = nullptr;
    }
}

namespace {
// Who made the published cache. A cache address can come back for the next
// cache once freed, so the cache's owner, not its address, tells whether a
// renderer's cache is still the published one.
const void* g_cacheOwner = nullptr;
} // namespace

GSTextureCache* GSRendererHW::TakeOverTextureCache(const void* owner) {
    // The unswizzle buffer is one for the process: the cache being replaced
    // gives it back before the new cache takes its own.
    delete g_texture_cache;
    g_texture_cache = nullptr;
    g_cacheOwner = nullptr;
    g_texture_cache = new GSTextureCache();
    g_cacheOwner = owner;
    return g_texture_cache;
}

void GSRendererHW::ReleaseTextureCache(const void* owner) {
    if (owner == nullptr || g_cacheOwner != owner) {
        return;
    }
    GSTextureCache* cache = g_texture_cache;
    g_texture_cache = nullptr;
    g_cacheOwner = nullptr;
    delete cache;
}

bool GSRendererHW::OwnsPublishedTextureCache() const {
    return g_cacheOwner == this && g_texture_cache != nullptr;
}

void GSRendererHW::ReadTextureOffsetOptions() {
    tcOffsetX = static_cast<float>(std::max(GSConfig.UserHacks_TCOffsetX, 0)) / -1000.0f;
    tcOffsetY = static_cast<float>(std::max(GSConfig.UserHacks_TCOffsetY, 0)) / -1000.0f;
    tcOffsetActive = tcOffsetX < 0.0f || tcOffsetY < 0.0f;
}

void GSRendererHW::UpdateSettings(const GSConfigOptions& old) {
    GSRenderer::UpdateSettings(old);
    mipmapOption = GSConfig.hwMipmap;
    ReadTextureOffsetOptions();
}

void GSRendererHW::Destroy() {
    // A replaced renderer leaves its successor's cache alone.
    if (OwnsPublishedTextureCache()) {
        g_texture_cache->ClearAll(true, true, true);
        // A colour-clip target the device still holds stands for one of the
        // targets just dropped.
        auto* hw = dynamic_cast<GSHardwareDrawDevice*>(g_gs_device);
        if (hw != nullptr && hw->KeptColclipTarget() != nullptr) {
            g_gs_device->ReturnToPool(hw->KeptColclipTarget());
            hw->KeptColclipTarget() = nullptr;
        }
    }
    GSRenderer::Destroy();
}

void GSRendererHW::UpdateGameFixes() {
    GSRenderer::UpdateGameFixes();
    nativeScale = GSConfig.upscaleMultiplier == 1.0f;
}

bool GSRendererHW::IsUpscaled() const {
    // A NaN multiplier is not 1.0 and counts as upscaled.
    return !(GSConfig.upscaleMultiplier == 1.0f);
}

float GSRendererHW::UpscaleMultiplier() const {
    return GSConfig.upscaleMultiplier;
}

float GSRendererHW::TextureScaleFactor() const {
    return UpscaleMultiplier();
}

} // namespace OrvexGs
