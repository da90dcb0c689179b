/*
 * Holds the state one thread needs to draw its share of the rows. A caller first has the
 * GSDrawScanline prepare the draw, then passes it to RasterizeDraw. GSRasterizerList gives each
 * worker an instance with its own index, and keeps one more, built with a thread count of 1, for
 * draws that must stay on one thread. They all share one GSDrawScanline, while clip, local data
 * and pixel counter belong to the instance, so two threads must not drive the same one at once.
 */
#pragma once

// Scan conversion of one draw into setup-prim and draw-scanline calls,
// restricted to the bands of rows this rasterizer owns.

#include <cstdint>

#include "GSDrawScanline.h"
#include "GSRasterizerData.h"
#include "GSScanlineData.h"
#include "GSVertexSW.h"

namespace isa_native {

class alignas(32) GSRasterizer {
public:
    static constexpr int kEdgeCapacity = 2048;

    // bandShiftOption: 1 to 8 are used as they are, anything else gives 4.
    GSRasterizer(GSDrawScanline* scanlineFront, int threadIndex, int threadCount,
                 int bandShiftOption);
    virtual ~GSRasterizer();
    // The band table and the edge buffer are raw pointers, so a member-wise copy would leave two
    // rasterizers using the same memory.
    GSRasterizer(const GSRasterizer&) = delete;
    GSRasterizer& operator=(const GSRasterizer&) = delete;

    // Runs on the worker's thread in the list, on the submitter's for whole draws. The draw's
    // scanline code must have been prepared successfully beforehand; a draw that fails there never
    // gets here.
    void RasterizeDraw(GSRasterizerData& data);

    int BandShift() const { return m_bandShift; }
    GSDrawScanline* ScanlineFront() const { return m_front; }
    // Inline: the row loops of every primitive ask it for each row.
    bool OwnsRow(int y) const {
        // Must come before the shift: a negative row would give a negative band, which passes the
        // upper bound test and reads before the table.
        if (y < 0)
            return false;
        // With a shift of 4 a band is 16 rows, so row 37 falls in band 2. Rows past the last band
        // count as not owned.
        const int b = y >> m_bandShift;
        return b < m_bandCount && m_ownedBands[b] != 0;
    }
    std::uint32_t PixelsSinceReset(bool reset);
    GSScanlineLocalData& Local() { return m_local; }

    using LineWalker = void (*)(GSRasterizer& r, const GSVertexSW& v0, const GSVertexSW& v1,
                                const GSVertexSW& dv);
    struct EdgeEquation {
        std::int32_t a, b, c;
    };
    using EdgeWalker = void (*)(GSRasterizer& r, const GSVertexSW& v0, const GSVertexSW& v1,
                                const GSVertexSW& dv, const EdgeEquation& e1,
                                const EdgeEquation& e2);
    static const LineWalker lineWalkers[16];
    static const EdgeWalker edgeWalkers[32];

    // Walker helpers (public for the walker templates).
    struct Clip {
        int left, top, right, bottom;
    };
    const Clip& ClipRect() const { return m_clip; }
    std::uint32_t DepthMax() const { return m_zmax; }
    void Append(const GSVertexSW& record);

private:
    enum class FlushKind { Spans, Line, Edges };

    void RasterizePoints(const GSVertexSW* vertices, int vertexCount, const std::uint16_t* index,
                         int indexCount);
    void RasterizeLine(const GSVertexSW* vertices, const std::uint16_t* index);
    void RasterizeTriangle(const GSVertexSW* vertices, const std::uint16_t* index);
    void RasterizeSprite(const GSVertexSW* vertices, const std::uint16_t* index);
    void RasterizeEdges(const GSVertexSW* vertices, const std::uint16_t* index,
                        const GSVertexSW* sorted[3], float orientation);
    void BeginPrimitive(FlushKind kind, const GSVertexSW* vertices, const std::uint16_t* index,
                        const GSVertexSW* gradient);
    void Flush();
    bool RowPassesMask(int y) const;
    int FirstOwnedRow(int y) const;
    int NextOwnedRow(int y) const;
    void FillBands(const std::int32_t rect[4], const GSVertexSW& scan);

    // Borrowed: the single rasterizer or the list holds it in a unique_ptr, and it must outlive
    // every draw made through it.
    GSDrawScanline* m_front = nullptr;
    int m_threadIndex = 0;
    int m_threadCount = 1;
    int m_bandShift = 4;
    std::uint8_t* m_ownedBands = nullptr;
    int m_bandCount = 0;
    std::uint8_t m_rowMask = 0;
    Clip m_clip{};
    float m_clipColumns[4] = {};
    float m_clipRows[4] = {};
    struct {
        GSVertexSW* buff = nullptr;
        int count = 0;
    } m_edge;
    std::uint32_t m_pixelsSinceReset = 0;
    std::uint32_t m_drawPixels = 0;
    std::uint32_t m_zmax = 0xFFFFFFFFu;
    alignas(32) GSScanlineLocalData m_local;
    SetupPrimFn m_setupPrim = nullptr;
    DrawScanlineFn m_drawScanline = nullptr;
    DrawScanlineFn m_drawEdge = nullptr;
    const ScanlineDrawParams* m_scan = nullptr;

    // The primitive whose records the span buffer holds, for early flushes.
    FlushKind m_flushKind = FlushKind::Spans;
    const GSVertexSW* m_flushVertices = nullptr;
    const std::uint16_t* m_flushIndex = nullptr;
    const GSVertexSW* m_flushGradient = nullptr;
};

} // namespace isa_native
