// Random vertices (NaN, infinities, huge and negative values), random
// indices, classes, clip rectangles, scan masks and band settings into the
// rasterizer. Every span must lie inside the clip rectangle and the 2048 ×
// 2048 drawing area; solid sprites go through the real rectangle fill.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "GSRasterizer.h"
#include "orvex/GS/GSLocalMemory.h"
#include "sw_fuzz_input.h"

using namespace isa_native;
using sw_fuzz::Reader;

namespace {

// The clip rectangle cut to the drawing area, with right and bottom exclusive. Set before
// RasterizeDraw, because Span checks against them during the draw.
int g_left, g_top, g_right, g_bottom;

// Does nothing, as Span never looks at prepared scanline data. ms_abi is part of the function's
// type and must match the pointer it is stored in.
void __attribute__((ms_abi))
Setup(const GSVertexSW*, const std::uint16_t*, const GSVertexSW&, GSScanlineLocalData&) {}
void __attribute__((ms_abi))
Span(int count, int left, int top, const GSVertexSW&, GSScanlineLocalData&) {
    // The span covers left to left + count - 1. With g_right 640, left 632 and count 8 pass, while
    // count 9 aborts.
    if (count < 1 || left < g_left || left + count > g_right || top < g_top || top >= g_bottom ||
        top >= 2048 || left + count > 2048)
        std::abort();
}

OrvexGs::GSLocalMemory& Memory() {
    static OrvexGs::GSLocalMemory mem;
    return mem;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    OrvexGs::GSLocalMemory& mem = Memory();
    const std::uint32_t head = in.u32();
    const int threads = 1 + static_cast<int>(head & 7);
    // The modulo keeps the thread number below the thread count. A head of 0x2A gives 3 threads
    // and thread 5 % 3 = 2.
    const int thread = static_cast<int>((head >> 3) & 7) % threads;
    const int bandShift = static_cast<int>((head >> 6) & 15);
    auto data_ = std::make_unique<GSRasterizerData>();
    GSRasterizerData& d = *data_;
    // Each edge falls in -200 to 2399, so it can lie off either side of the drawing area, and left
    // can exceed right.
    for (int i = 0; i < 4; i++)
        d.clipRect[i] = static_cast<std::int32_t>(in.u32() % 2600u) - 200;
    for (int i = 0; i < 4; i++)
        d.drawRect[i] = static_cast<std::int32_t>(in.u32());
    d.primitiveClass = static_cast<int>((head >> 10) & 7);
    d.rowMask = static_cast<std::uint8_t>((head >> 13) & 3);
    const bool aa = (head >> 15) & 1;
    const bool indexed = (head >> 16) & 1;
    d.scanData.key.prim = static_cast<std::uint64_t>(d.primitiveClass & 3);
    d.scanData.key.tfx = (head >> 17) & 1 ? 4 : 0;
    d.scanData.key.fwrite = 1;
    d.scanData.key.zpsm = (head >> 18) & 3;
    d.scanData.key.fpsm = (head >> 20) & 3;
    d.scanData.localMem = mem.data();
    d.scanData.frameAddress = OrvexGs::GSPsmTable[0].Bind(0, 10, 0);
    d.scanData.depthAddress = OrvexGs::GSPsmTable[0x31].Bind(0x2000, 10, 0x31);
    d.scanData.frameMask = 0;
    d.scanData.depthMask = (head >> 22) & 1 ? 0xFFFFFFFFu : 0;
    d.setupPrimFn = &Setup;
    d.drawScanlineFn = &Span;
    // Edge pixels meet the same bounds check as spans; without antialiasing there is no edge
    // function.
    d.drawEdgeFn = aa ? &Span : nullptr;

    const int vcount = static_cast<int>(in.u32() % 24u);
    // The spare element keeps data() pointing at real storage when vcount is 0; vertexCount leaves
    // it out.
    std::vector<GSVertexSW> vertices(static_cast<std::size_t>(vcount) + 1);
    for (int i = 0; i < vcount; i++) {
        GSVertexSW& v = vertices[static_cast<std::size_t>(i)];
        v.pos[0] = in.value();
        v.pos[1] = in.value();
        v.p.zd = static_cast<double>(in.value());
        for (int k = 0; k < 4; k++) {
            v.tex[k] = in.value();
            v.rgba[k] = in.value();
        }
    }
    std::vector<std::uint16_t> indices;
    if (indexed) {
        const int icount = static_cast<int>(in.u32() % 30u);
        // Indices reach 39 while there are at most 23 vertices, so some can lie at or past
        // vertexCount; nothing here filters them out.
        for (int i = 0; i < icount; i++)
            indices.push_back(static_cast<std::uint16_t>(in.u32() % 40u));
    }
    d.vertices = vertices.data();
    d.vertexCount = vcount;
    d.indices = indexed ? indices.data() : nullptr;
    d.indexCount = static_cast<int>(indices.size());

    // A reversed or empty clip rectangle leaves no room for a span: left 2300 and right 100 stay
    // as they are, and whatever Span receives then aborts.
    g_left = std::max(0, d.clipRect[0]);
    g_top = std::max(0, d.clipRect[1]);
    g_right = std::min(2048, d.clipRect[2]);
    g_bottom = std::min(2048, d.clipRect[3]);
    GSRasterizer r(nullptr, thread, threads, bandShift);
    r.RasterizeDraw(d);
    return 0;
}
