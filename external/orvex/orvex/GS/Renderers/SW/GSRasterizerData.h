#pragma once

// One software draw as the rasterizer receives it.

#include <atomic>
#include <cstdint>

#include "GSRingHeap.h"
#include "GSScanlineData.h"
#include "GSVertexSW.h"

namespace isa_native {

// Rasterizer threads that may draw one record at once; each stores its pixel
// count in a word of its own.
constexpr int kMaxRasterizerThreads = 64;

class alignas(32) GSRasterizerData {
public:
    GSRasterizerData();
    virtual ~GSRasterizerData();
    GSRasterizerData(const GSRasterizerData&) = delete;
    GSRasterizerData& operator=(const GSRasterizerData&) = delete;

    std::int32_t clipRect[4] = {};
    std::int32_t drawRect[4] = {};
    std::int32_t primitiveClass = 7;
    // Holds the vertices and indices; a plain block of a GSRingHeap.
    void* block = nullptr;
    GSVertexSW* vertices = nullptr;
    std::int32_t vertexCount = 0;
    std::uint16_t* indices = nullptr;
    std::int32_t indexCount = 0;
    std::int64_t frameNumber = 0;
    // Written only by the rasterizers: thread t adds to pixelCounts[t].
    std::int32_t pixelCounts[kMaxRasterizerThreads] = {};
    std::int32_t serial = 0;
    std::uint8_t rowMask = 0;
    // Drawn whole by one thread: rows of different bands reach the same
    // memory (a frame and a depth buffer that share pages).
    bool oneThread = false;
    ScanlineDrawParams scanData;
    SetupPrimFn setupPrimFn = nullptr;
    DrawScanlineFn drawScanlineFn = nullptr;
    DrawScanlineFn drawEdgeFn = nullptr;

    // Carves room for the vertices and indices out of one plain block of heap.
    void AllocateGeometry(GSRingHeap& heap, int vertexCount, int indexCount);
    // The pixels every thread drew for this record.
    std::int64_t PixelCount() const;

private:
    static std::atomic<std::int32_t> s_serial;
};

} // namespace isa_native
