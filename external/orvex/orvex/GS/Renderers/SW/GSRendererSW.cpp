/*
 * Keeps guest transfers, resets and presentation in step with draws that are still queued on the
 * rasterizer. RegisterPages counts a draw's pages and texture users in and leaves ReleaseDrawPages
 * in the record as the callback that counts them out again. Transfers ask the page tracker about
 * their own page range and drain the rasterizer through WaitRasterizer only on a conflict.
 * Teardown and cache clearing need the draws finished first, because these hold texture buffers.
 * The GS core reaches the renderer through a creator function registered here.
 */
#include "GSRendererSW.h"

#include <new>
#include <utility>

#include "GSRasterizerList.h"
#include "GSRendererSWShared.h"
#include "GSTextureCacheSW.h"
#include "VectorIsaChoice.h"
#include "orvex/GS/GS.h"
#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSStatistics.h"

namespace isa_native {

void GSRendererSW::BuildDitherRows(std::int16_t rows[4][2][8], std::uint64_t dimx) {
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            // Each entry is a 3-bit two's complement number: raw 3 stays 3, while raw 5 becomes 5
            // - 8 = -3.
            const unsigned raw = static_cast<unsigned>(dimx >> (16 * y + 4 * x)) & 7;
            const auto v = static_cast<std::int16_t>(raw >= 4 ? static_cast<int>(raw) - 8
                                                              : static_cast<int>(raw));
            rows[y][0][2 * x] = v;
            rows[y][0][2 * x + 1] = v;
            rows[y][1][2 * x] = v;
            rows[y][1][2 * x + 1] = 0;
        }
}

GSRendererSW::GSRendererSW(int threads) : m_threads(threads < 0 ? 0 : threads) {
    nativeScale = true;
    m_textureCache = std::make_unique<GSTextureCacheSW>(mem);
    // A full page list empties the cache, and queued draws still read its
    // buffers.
    m_textureCache->SetFullHandler(
        [](void* self) { static_cast<GSRendererSW*>(self)->WaitRasterizer(); }, this);
    m_rasterizer = GSRasterizerList::Create(m_threads);
    m_readback = std::make_unique<GSReadbackBuffer>();
}

GSRendererSW::~GSRendererSW() {
    GSRendererSW::Destroy();
}

// Each member is null before its object is deleted, and deleting null does nothing, so the
// destructor can run this again after an explicit call.
void GSRendererSW::Destroy() {
    // The workers go first: their draws hold texture buffers and pages.
    delete std::exchange(m_rasterizer, nullptr).release();
    delete std::exchange(m_textureCache, nullptr).release();
    for (OrvexGs::GSTexture*& t : m_outputTextures)
        delete std::exchange(t, nullptr);
    delete std::exchange(m_readback, nullptr).release();
}

void GSRendererSW::PurgeTextureCache(bool, bool, bool) {
    for (OrvexGs::GSTexture*& t : m_outputTextures)
        delete std::exchange(t, nullptr);
}

void GSRendererSW::WaitRasterizer() {
    // Null after Destroy, and while the constructor has set the cache's handler but not yet made
    // the rasterizer.
    if (m_rasterizer == nullptr)
        return;
    m_rasterizer->WaitIdle();
    // Taking the count with reset keeps pixels from being added to the fill rate again at the next
    // wait.
    const std::uint32_t pixels = m_rasterizer->TakePixelCount(true);
    OrvexGs::g_gs_statistics.Add(OrvexGs::GSPerfCounter::Fillrate, static_cast<double>(pixels));
}

void GSRendererSW::Reset(bool hardReset) {
    // Queued draws still read buffers that RemoveAll drops, so they finish first.
    WaitRasterizer();
    if (m_textureCache != nullptr)
        m_textureCache->RemoveAll();
    GSRenderer::Reset(hardReset);
}

bool GSRendererSW::VSync(std::uint32_t field, bool registersWritten, bool idleFrame) {
    // The base class presents from local memory, which must already hold the queued draws' pixels.
    WaitRasterizer();
    const bool presented = GSRenderer::VSync(field, registersWritten, idleFrame);
    if (m_textureCache != nullptr)
        m_textureCache->IncreaseAge();
    transfers.clear();
    return presented;
}

void GSRendererSW::ReleaseDrawPages(SharedData& d) {
    GSPageTracker* tracker = d.pageTracker;
    // Null when the draw was dropped before RegisterPages ran, so there is nothing to count out.
    // Otherwise the tests below must choose the same pages as RegisterPages did, or the counts
    // drift.
    if (tracker == nullptr)
        return;
    if (d.scanData.key.fb() != 0)
        tracker->ReleasePages(d.framePages, GSPageTracker::Role::Frame);
    if (d.scanData.key.zb() != 0)
        tracker->ReleasePages(d.depthPages, GSPageTracker::Role::Depth);
    for (const SharedData::TextureUse& t : d.textures) {
        if (t.texture == nullptr)
            break;
        tracker->ReleasePages(t.texture->pages, GSPageTracker::Role::Texture);
        // Release order puts this draw's reads of the buffer before the lower count, for a thread
        // that loads the count with acquire.
        t.texture->users.fetch_sub(1, std::memory_order_release);
    }
}

void GSRendererSW::RegisterPages(SharedData& d) {
    if (d.scanData.key.fb() != 0)
        m_pages.UsePages(d.framePages, GSPageTracker::Role::Frame);
    if (d.scanData.key.zb() != 0)
        m_pages.UsePages(d.depthPages, GSPageTracker::Role::Depth);
    for (const SharedData::TextureUse& t : d.textures) {
        if (t.texture == nullptr)
            break;
        m_pages.UsePages(t.texture->pages, GSPageTracker::Role::Texture);
        // Its buffer stays while the draw is queued or running.
        t.texture->users.fetch_add(1, std::memory_order_relaxed);
    }
    d.pageTracker = &m_pages;
    d.releasePages = &ReleaseDrawPages;
    d.pagesHeld = true;
}

bool GSRendererSW::CheckSourcePages(const SharedData& d) {
    const bool idle = m_rasterizer->IsIdle();
    if (idle)
        return false;
    for (const SharedData::TextureUse& t : d.textures) {
        if (t.texture == nullptr)
            break;
        const OrvexGs::GSVector4i r{t.texelRect[0], t.texelRect[1], t.texelRect[2], t.texelRect[3]};
        // Only the pages under the texel rectangle count, so a queued draw into another part of
        // the same texture forces no wait.
        if (m_pages.SourceNeedsWait(false, t.texture->addressTable.PageRange(r)))
            return true;
    }
    return false;
}

void GSRendererSW::BeforeLocalMemoryWrite(OrvexGs::GIFRegBITBLTBUF b,
                                          const OrvexGs::GSVector4i& rect) {
    const auto psm = static_cast<std::uint32_t>(b.DPSM);
    const OrvexGs::GSAddressTable table = OrvexGs::GSPsmTable[psm].Bind(
        static_cast<std::uint32_t>(b.DBP), static_cast<std::uint32_t>(b.DBW), psm);
    const OrvexGs::GSPageRange range = table.PageRange(rect);
    if (m_pages.WriteNeedsWait(m_rasterizer->IsIdle(), range))
        WaitRasterizer();
    // Needed with or without a wait: cached texels of these pages go stale through the transfer
    // itself.
    m_textureCache->InvalidatePages(range, psm);
}

void GSRendererSW::BeforeLocalMemoryRead(OrvexGs::GIFRegBITBLTBUF b,
                                         const OrvexGs::GSVector4i& rect) {
    if (m_rasterizer->IsIdle())
        return;
    const auto psm = static_cast<std::uint32_t>(b.SPSM);
    const OrvexGs::GSAddressTable table = OrvexGs::GSPsmTable[psm].Bind(
        static_cast<std::uint32_t>(b.SBP), static_cast<std::uint32_t>(b.SBW), psm);
    if (m_pages.ReadNeedsWait(false, table.PageRange(rect)))
        WaitRasterizer();
}

GSRendererSW* CreateSoftwareRenderer(int threads) {
    // DrawBatch calls through this table, so it is filled before a renderer exists.
    GSRendererSW::InitVertexConverters();
    // The renderer's class brings its own 32-byte aligned allocation.
    void* raw = ::operator new (sizeof(GSRendererSW), std::align_val_t{32}, std::nothrow);
    if (raw == nullptr)
        return nullptr;
    // The global placement form builds in the memory obtained above and passes by the class's own
    // operator new.
    return ::new (raw) GSRendererSW(threads);
}

namespace {

OrvexGs::GSRenderer* CreateForCore(int threads) {
    return CreateSoftwareRenderer(threads);
}

const bool g_registered = [] {
    OrvexGs::GSSetSoftwareRendererCreator(&CreateForCore);
    return true;
}();

} // namespace

void RegisterSoftwareRenderer() {
    (void)g_registered;
    ReportVectorIsaChoice();
    OrvexGs::GSSetSoftwareRendererCreator(&CreateForCore);
}

} // namespace isa_native
