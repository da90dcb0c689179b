/*
 * Manages the memory and identity of a draw record: a serial number at construction, one heap
 * block for vertices and indices, and the release of everything at destruction.
 */
#include "GSRasterizerData.h"

#include <cstddef>

#include "GSRendererSWShared.h"

namespace isa_native {

std::atomic<std::int32_t> GSRasterizerData::s_serial{0};

// Relaxed order is enough because the counter only has to hand out distinct numbers; it publishes
// no other data.
GSRasterizerData::GSRasterizerData() : serial(s_serial.fetch_add(1, std::memory_order_relaxed)) {}

GSRasterizerData::~GSRasterizerData() {
    GSRingHeap::FreePlain(block);
}

void GSRasterizerData::AllocateGeometry(GSRingHeap& heap, int vcount, int icount) {
    // Frees the previous geometry first, so pointers taken from an earlier call are dead after
    // this one.
    GSRingHeap::FreePlain(block);
    const std::size_t vbytes =
        sizeof(GSVertexSW) * static_cast<std::size_t>(vcount < 0 ? 0 : vcount);
    const std::size_t ibytes =
        sizeof(std::uint16_t) * static_cast<std::size_t>(icount < 0 ? 0 : icount);
    // Rounded so the index array may be read 32 bytes at a time.
    const std::size_t total = vbytes + ((ibytes + 31) & ~std::size_t{31});
    // Three indices take 6 bytes and reserve 32; an empty draw still asks for 32, never for zero.
    block = heap.AllocatePlain(total == 0 ? 32 : total, 31);
    vertices = static_cast<GSVertexSW*>(block);
    vertexCount = vcount;
    indices = reinterpret_cast<std::uint16_t*>(static_cast<std::uint8_t*>(block) + vbytes);
    indexCount = icount;
}

std::int64_t GSRasterizerData::PixelCount() const {
    std::int64_t sum = 0;
    for (std::int32_t c : pixelCounts)
        sum += c;
    return sum;
}

GSRendererSW::SharedData::~SharedData() {
    // Runs while the copies and the vertex block still exist, since the callback receives the
    // whole record.
    if (pagesHeld && releasePages)
        releasePages(*this);
    pagesHeld = false;
    GSRingHeap::FreePlain(paletteCopy);
    GSRingHeap::FreePlain(ditherCopy);
    // The vertex block goes with the base.
}

} // namespace isa_native
