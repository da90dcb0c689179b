#pragma once

// The rasterizer interface of the software renderer front and its two
// implementations: on the caller's thread, or on worker threads that each own
// the bands of rows given to them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include "GSDrawScanline.h"
#include "GSRasterizer.h"
#include "GSRasterizerData.h"
#include "GSRingHeap.h"
#include "orvex/GS/GSDevice.h"
#include "orvex/common/WorkSignal.h"

namespace isa_native {

class IRasterizer {
public:
    virtual ~IRasterizer() = default;
    virtual void Submit(const GSRingHeap::SharedPtr<GSRasterizerData>& draw) = 0;
    virtual void WaitIdle() = 0;
    virtual bool IsIdle() = 0;
    virtual std::uint32_t TakePixelCount(bool reset) = 0;
    virtual void ReportScanlineStats() = 0;
};

// Gets the draw's functions, rewinding the code once when they cannot be
// made; false (with one warning per key) when the draw is dropped.
bool PrepareDrawOrReset(GSDrawScanline& front, GSRasterizerData& draw,
                        std::unordered_set<std::uint64_t>& warnedKeys, void (*waitIdle)(void*),
                        void* waitContext);

class GSSingleRasterizer : public OrvexGs::GSAlignedClass<32>, public IRasterizer {
public:
    explicit GSSingleRasterizer(int bandShiftOption = 4);
    ~GSSingleRasterizer() override;

    void Submit(const GSRingHeap::SharedPtr<GSRasterizerData>& draw) override;
    void DrawNow(GSRasterizerData& draw);
    void WaitIdle() override {}
    bool IsIdle() override { return true; }
    std::uint32_t TakePixelCount(bool reset) override;
    void ReportScanlineStats() override;

    GSDrawScanline& ScanlineFront() { return *m_front; }

private:
    std::unique_ptr<GSDrawScanline> m_front;
    std::unique_ptr<GSRasterizer> m_rasterizer;
    std::unordered_set<std::uint64_t> m_warnedKeys;
};

class GSRasterizerList : public OrvexGs::GSAlignedClass<32>, public IRasterizer {
public:
    static constexpr std::uint32_t kRingSlots = 65536;

    // threads <= 0 gives a GSSingleRasterizer. bandShiftOption < 0 takes the
    // GS option.
    static std::unique_ptr<IRasterizer> Create(int threads, int bandShiftOption = -1);

    ~GSRasterizerList() override;

    void Submit(const GSRingHeap::SharedPtr<GSRasterizerData>& draw) override;
    void WaitIdle() override;
    bool IsIdle() override;
    std::uint32_t TakePixelCount(bool reset) override;
    void ReportScanlineStats() override {}

    int WorkerCount() const { return static_cast<int>(m_workers.size()); }
    int BandShift() const { return m_bandShift; }
    const std::uint8_t* BandOwners() const { return m_bandOwner; }
    GSDrawScanline& ScanlineFront() { return *m_front; }
    // Draws handed to worker i so far (tests).
    std::uint64_t DrawsQueued(int worker) const { return m_workers[worker]->queued; }
    // Times a submit found worker i's ring full and had to wait (tests).
    std::uint64_t RingFullWaits(int worker) const {
        return m_workers[worker]->fullWaits.load(std::memory_order_acquire);
    }
    // Tests: run on worker i's thread before each draw it takes; set before
    // the first submit to that worker.
    void SetBeforeDrawForTest(int worker, void (*hook)(void*), void* context) {
        m_workers[worker]->beforeDraw = hook;
        m_workers[worker]->beforeDrawContext = context;
    }

    // Each line is written by one side only, so a hand-off moves as few
    // cache lines between the submitting thread and the worker as it can.
    struct alignas(64) BandWorker {
        // Set before the thread starts; read by both.
        std::thread thread;
        GSRasterizer* rasterizer = nullptr;
        int index = 0;
        std::unique_ptr<GSRingHeap::SharedPtr<GSRasterizerData>[]> drawRing;
        std::atomic<bool> exitRequested{false};
        void (*beforeDraw)(void*) = nullptr;
        void* beforeDrawContext = nullptr;
        // The submitting thread's: where the next draw goes, and the read
        // position it last saw (the ring is full only if it still is).
        alignas(64) std::atomic<std::uint64_t> writeIndex{0};
        std::uint64_t readSeen = 0;
        std::uint64_t queued = 0;
        std::atomic<std::uint64_t> fullWaits{0};
        // The worker's.
        alignas(64) std::atomic<std::uint64_t> readIndex{0};
        alignas(64) WorkSignal signal;

        void Run();
    };

private:
    GSRasterizerList(int threads, int bandShiftOption);

    std::unique_ptr<GSDrawScanline> m_front;
    std::vector<std::unique_ptr<GSRasterizer>> m_rasterizers;
    // Owns every band: draws marked oneThread, on the submitting thread
    // once the workers are idle.
    std::unique_ptr<GSRasterizer> m_whole;
    std::vector<std::unique_ptr<BandWorker>> m_workers;
    std::uint8_t* m_bandOwner = nullptr;
    int m_bandShift = 4;
    std::unordered_set<std::uint64_t> m_warnedKeys;
};

} // namespace isa_native
