#include "GSRasterizerList.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "orvex/GS/GSConfig.h"
#include "orvex/GS/GSStatistics.h"
#include "orvex/common/Threading.h"
#include "platform/log.h"

namespace isa_native {

namespace {

namespace log = veskar2::log;

constexpr int kBandTableRows = 2048;

// The full fence between a side's store of its own index and its load of
// the other's. g++ warns (-Wtsan) that ThreadSanitizer does not model fences;
// both indices are atomics, so what it checks of them stays checked, and the
// warning is quieted here alone so that build can treat warnings as errors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
inline void FullFence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

int BandShiftFrom(int option) {
    if (option < 0)
        option = OrvexGs::GSConfig.swThreadsHeight;
    return option >= 1 && option <= 8 ? option : 4;
}
} // namespace

bool PrepareDrawOrReset(GSDrawScanline& front, GSRasterizerData& draw,
                        std::unordered_set<std::uint64_t>& warnedKeys, void (*waitIdle)(void*),
                        void* waitContext) {
    if (front.PrepareDraw(draw))
        return true;
    // No code area can serve it; PrepareDraw has said so.
    if (GSDrawScanline::KeyRefusal(draw.scanData.key) != nullptr)
        return false;
    if (waitIdle != nullptr)
        waitIdle(waitContext);
    front.ClearCode();
    if (front.PrepareDraw(draw))
        return true;
    const std::uint64_t key = draw.scanData.key.key;
    if (warnedKeys.insert(key).second)
        logWarning("GS software renderer: no code for scanline key %016llX, draw dropped.",
                   static_cast<unsigned long long>(key));
    return false;
}

// ---- Single rasterizer.

GSSingleRasterizer::GSSingleRasterizer(int bandShiftOption)
    : m_front(std::make_unique<GSDrawScanline>()),
      m_rasterizer(
          std::make_unique<GSRasterizer>(m_front.get(), 0, 1, BandShiftFrom(bandShiftOption))) {}

GSSingleRasterizer::~GSSingleRasterizer() = default;

void GSSingleRasterizer::Submit(const GSRingHeap::SharedPtr<GSRasterizerData>& draw) {
    DrawNow(*draw);
}

void GSSingleRasterizer::DrawNow(GSRasterizerData& draw) {
    if (PrepareDrawOrReset(*m_front, draw, m_warnedKeys, nullptr, nullptr))
        m_rasterizer->RasterizeDraw(draw);
}

std::uint32_t GSSingleRasterizer::TakePixelCount(bool reset) {
    return m_rasterizer->PixelsSinceReset(reset);
}

void GSSingleRasterizer::ReportScanlineStats() {
    m_front->ReportStats();
}

// ---- Rasterizer list.

std::unique_ptr<IRasterizer> GSRasterizerList::Create(int threads, int bandShiftOption) {
    if (threads <= 0)
        return std::make_unique<GSSingleRasterizer>(bandShiftOption);
    return std::unique_ptr<IRasterizer>(new GSRasterizerList(threads, bandShiftOption));
}

GSRasterizerList::GSRasterizerList(int threads, int bandShiftOption)
    : m_front(std::make_unique<GSDrawScanline>()), m_bandShift(BandShiftFrom(bandShiftOption)) {
    const int bands = (kBandTableRows >> m_bandShift) + 16;
    m_bandOwner = static_cast<std::uint8_t*>(
        std::aligned_alloc(64, (static_cast<std::size_t>(bands) + 63) & ~std::size_t{63}));
    if (m_bandOwner == nullptr) {
        log::put(log::blocks::gsRasterizer, "the band table cannot be allocated\n");
        std::abort();
    }
    for (int b = 0; b < bands; b++)
        m_bandOwner[b] = static_cast<std::uint8_t>(b % threads);
    m_whole = std::make_unique<GSRasterizer>(m_front.get(), 0, 1, m_bandShift);
    for (int i = 0; i < threads; i++) {
        m_rasterizers.push_back(
            std::make_unique<GSRasterizer>(m_front.get(), i, threads, m_bandShift));
        auto w = std::make_unique<BandWorker>();
        w->rasterizer = m_rasterizers.back().get();
        w->index = i;
        w->drawRing = std::make_unique<GSRingHeap::SharedPtr<GSRasterizerData>[]>(kRingSlots);
        BandWorker* raw = w.get();
        w->thread = std::thread([raw] { raw->Run(); });
        m_workers.push_back(std::move(w));
    }
}

void GSRasterizerList::BandWorker::Run() {
    char name[32];
    std::snprintf(name, sizeof name, "GS-SW-%d", index);
    Threading::NameCallingThread(name);
    std::uint64_t r = readIndex.load(std::memory_order_relaxed);
    for (;;) {
        signal.WaitForPost();
        if (exitRequested.load(std::memory_order_acquire))
            break;
        std::uint64_t end = writeIndex.load(std::memory_order_acquire);
        for (;;) {
            while (r != end) {
                GSRingHeap::SharedPtr<GSRasterizerData>& slot = drawRing[r];
                if (beforeDraw != nullptr)
                    beforeDraw(beforeDrawContext);
                rasterizer->RasterizeDraw(*slot);
                slot.Reset();
                r = (r + 1) % kRingSlots;
                readIndex.store(r, std::memory_order_release);
            }
            end = writeIndex.load(std::memory_order_acquire);
            if (r != end)
                continue;
            // Caught up. The submitter posts only to a worker it sees caught
            // up; with a fence on each side between the store of its own
            // index and the load of the other's, either it sees this
            // readIndex and posts, or this load sees its draw.
            FullFence();
            end = writeIndex.load(std::memory_order_acquire);
            if (r == end)
                break;
        }
    }
}

GSRasterizerList::~GSRasterizerList() {
    std::free(m_bandOwner);
    for (auto& w : m_workers) {
        w->exitRequested.store(true, std::memory_order_release);
        w->signal.Post();
        w->thread.join();
        // Draws still queued are released undrawn.
        std::uint64_t r = w->readIndex.load(std::memory_order_acquire);
        const std::uint64_t end = w->writeIndex.load(std::memory_order_acquire);
        for (; r != end; r = (r + 1) % kRingSlots)
            w->drawRing[r].Reset();
    }
    m_workers.clear();
    m_rasterizers.clear();
}

void GSRasterizerList::Submit(const GSRingHeap::SharedPtr<GSRasterizerData>& draw) {
    GSRasterizerData& d = *draw;
    const auto clampY = [&](int y) {
        return std::clamp(y, d.clipRect[1], std::max(d.clipRect[1], d.clipRect[3]));
    };
    const int top = clampY(d.drawRect[1]);
    const int bottom = clampY(d.drawRect[3]);
    if (!PrepareDrawOrReset(
            *m_front, d, m_warnedKeys,
            [](void* self) { static_cast<GSRasterizerList*>(self)->WaitIdle(); }, this))
        return;
    if (d.oneThread) {
        WaitIdle();
        m_whole->RasterizeDraw(d);
        return;
    }
    const int workers = static_cast<int>(m_workers.size());
    const int k0 = top >> m_bandShift;
    const int k1 = std::min(k0 + workers, (bottom + (1 << m_bandShift) - 1) >> m_bandShift);
    for (int k = k0; k < k1; k++) {
        BandWorker& w = *m_workers[m_bandOwner[k]];
        const std::uint64_t wi = w.writeIndex.load(std::memory_order_relaxed);
        const std::uint64_t next = (wi + 1) % kRingSlots;
        bool waited = false;
        while (next == w.readSeen) {
            w.readSeen = w.readIndex.load(std::memory_order_acquire);
            if (next == w.readSeen) {
                // A full ring keeps the draw: the worker frees a slot soon.
                if (!waited) {
                    waited = true;
                    w.fullWaits.fetch_add(1, std::memory_order_release);
                }
                std::this_thread::yield();
            }
        }
        w.drawRing[wi] = draw;
        w.queued++;
        w.writeIndex.store(next, std::memory_order_release);
        // A worker still drawing earlier draws finds this one before it
        // waits (see Run); only one that has drawn everything before it may
        // be waiting for the post.
        FullFence();
        w.readSeen = w.readIndex.load(std::memory_order_acquire);
        if (w.readSeen == wi)
            w.signal.Post();
    }
}

bool GSRasterizerList::IsIdle() {
    for (const auto& w : m_workers)
        if (w->readIndex.load(std::memory_order_acquire) !=
            w->writeIndex.load(std::memory_order_acquire))
            return false;
    return true;
}

void GSRasterizerList::WaitIdle() {
    if (IsIdle())
        return;
    for (auto& w : m_workers)
        w->signal.WaitUntilDrained();
    OrvexGs::g_gs_statistics.Add(OrvexGs::GSPerfCounter::SyncPoint, 1);
}

std::uint32_t GSRasterizerList::TakePixelCount(bool reset) {
    std::uint32_t total = 0;
    for (auto& r : m_rasterizers)
        total += r->PixelsSinceReset(reset);
    return total + m_whole->PixelsSinceReset(reset);
}

} // namespace isa_native
