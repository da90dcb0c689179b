#pragma once

// The scanline front: the setup-prim and draw-scanline functions of each
// selector, generated on first use into the software JIT code area; the
// per-thread local data set-up for a draw; the solid rectangle fill and the
// reference span path.

#include <cstdint>
#include <string>
#include <unordered_set>

#include "GSFunctionMap.h"
#include "GSRasterizerData.h"
#include "GSScanlineData.h"
#include "orvex/GS/GSDevice.h"

namespace isa_native {

class GSSetupPrimCodeGenerator;
class GSDrawScanlineCodeGenerator;

class GSDrawScanline : public OrvexGs::GSAlignedClass<32> {
public:
    using SetupPrimMap =
        GSCodeGeneratorFunctionMap<GSSetupPrimCodeGenerator, std::uint64_t, SetupPrimFn>;
    using DrawScanlineMap =
        GSCodeGeneratorFunctionMap<GSDrawScanlineCodeGenerator, std::uint64_t, DrawScanlineFn>;

    GSDrawScanline();
    virtual ~GSDrawScanline();
    GSDrawScanline(const GSDrawScanline&) = delete;
    GSDrawScanline& operator=(const GSDrawScanline&) = delete;

    // Fills the record's three function slots; false when one could not be
    // generated (the caller waits for the workers, calls ClearCode and asks
    // again).
    // A key outside the generators' table fails at once, with one log line
    // per key (`KeyRefusal` says why); the draw is dropped.
    bool PrepareDraw(GSRasterizerData& data);
    // Why the generators cannot serve the draw's key, or nullptr. Blend
    // operands count only when the key blends (abe or aa1): without blending
    // the front leaves them at 3.
    static const char* KeyRefusal(ScanlineKey key);
    // Rewinds the code area and forgets every generated function.
    void ClearCode();

    static void InitLocalData(const GSRasterizerData& data, GSScanlineLocalData& local);

    // rect: left, top, right, bottom (exclusive). Only local.draw is read.
    static void FillSolidRect(const std::int32_t rect[4], const GSVertexSW& vertex,
                              GSScanlineLocalData& local);

    static void __attribute__((ms_abi))
    ReferenceDrawScanline(int pixels, int left, int top, const GSVertexSW& span,
                          GSScanlineLocalData& local);
    // The reference path as the edge function of an aa1 draw: the draw's
    // key with the depth write cleared and the edge bit set.
    static void __attribute__((ms_abi))
    ReferenceDrawEdge(int pixels, int left, int top, const GSVertexSW& span,
                      GSScanlineLocalData& local);

    // Whether USE_C_DRAW_SCANLINE's file sends this draw-scanline key to the
    // reference path; new keys are added to the file as 'N'.
    static bool UseReferenceDrawScanline(std::uint64_t key);
    static std::string FormatScanlineKey(std::uint64_t key);

    void ReportStats() const { drawScanlineMap.ReportStats(); }

    SetupPrimMap setupPrimMap;
    DrawScanlineMap drawScanlineMap;

private:
    std::unordered_set<std::uint64_t> m_refusedKeys;
};

} // namespace isa_native
