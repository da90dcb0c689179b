/*
 * Copies a display frame out of wrapping local memory into one linear 32-bit image held in a
 * reusable buffer. ReadDisplayFrame widens the frame to block boundaries, sizes the buffer, and
 * only then takes its data pointer, since growing replaces the allocation. One read covers what
 * lies below coordinate 2048, and up to three more fetch what wraps round to 0.
 */
#include "GSDisplayReadback.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace isa_native {

GSReadbackBuffer::GSReadbackBuffer() {
    Reserve(kInitialBytes);
}

GSReadbackBuffer::~GSReadbackBuffer() {
    std::free(m_data);
}

bool GSReadbackBuffer::Reserve(std::size_t bytes) {
    if (bytes <= m_capacity)
        return true;
    // aligned_alloc is given a multiple of its alignment, so 33 bytes become 64. The new block is
    // obtained before the old one is freed, so a failure leaves the buffer intact; old contents
    // are not carried over.
    const std::size_t rounded = (bytes + 31) & ~std::size_t{31};
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(32, rounded));
    if (p == nullptr)
        return false;
    std::free(m_data);
    m_data = p;
    m_capacity = rounded;
    return true;
}

bool ReadDisplayFrame(const OrvexGs::GSLocalMemory& mem, const GSDisplayFrame& frame,
                      GSReadbackBuffer& buffer, int* pitch) {
    const std::uint32_t psm = frame.psm & 63;
    const OrvexGs::GSPsmInfo& f = OrvexGs::GSPsmTable[psm];
    const int bw = static_cast<int>(f.blockSize[0]);
    const int bh = static_cast<int>(f.blockSize[1]);
    const int x = frame.x0 & 0x7FF, y = frame.y0 & 0x7FF;
    const int left = x & ~(bw - 1);
    const int top = y & ~(bh - 1);
    // With 8-pixel blocks, x 10 and width 640 give left 8 and right 16 + 640 = 656.
    int right = ((x + bw - 1) & ~(bw - 1)) + frame.width;
    int bottom = ((y + bh - 1) & ~(bh - 1)) + frame.height;

    // Rows wider than 1024 pixels would overlap at the fixed pitch, and tall
    // frames would run past 4 MiB: the pitch and the buffer follow the frame.
    const int stride = std::max(GSReadbackBuffer::kMinimumPitch, (right - left) * 4);
    const std::size_t bytes =
        static_cast<std::size_t>(stride) * static_cast<std::size_t>(bottom - top);
    if (!buffer.Reserve(bytes))
        return false;
    *pitch = stride;

    OrvexGs::GIFRegTEXA texa;
    texa.AEM = 0;
    texa.TA0 = (psm == 0x01 || psm == 0x12) ? 0x80 : 0;
    texa.TA1 = 0x80;
    const OrvexGs::GSAddressTable table = f.Bind(frame.fbp * 32, frame.fbw, psm);

    // The image size was computed before this clamping, so wrapped rows have room. With top 2000
    // and bottom 2100, rows 2000 to 2047 fill image rows 0 to 47 and rows 0 to 51 follow from row
    // 48.
    const bool rowsWrap = bottom >= 2048;
    const bool columnsWrap = right >= 2048;
    const int wrappedBottom = bottom & 0x7FF;
    const int wrappedRight = right & 0x7FF;
    if (rowsWrap)
        bottom = 2048;
    if (columnsWrap)
        right = 2048;
    std::uint8_t* base = buffer.Data();
    const std::ptrdiff_t rowOffset = static_cast<std::ptrdiff_t>(2048 - top) * stride;
    // The image is 32-bit whatever the frame's format.
    const std::ptrdiff_t columnOffset = static_cast<std::ptrdiff_t>(2048 - left) * 4;
    mem.ReadTexture(table, {left, top, right, bottom}, base, stride, texa);
    if (rowsWrap)
        mem.ReadTexture(table, {left, 0, right, wrappedBottom}, base + rowOffset, stride, texa);
    if (columnsWrap)
        mem.ReadTexture(table, {0, top, wrappedRight, bottom}, base + columnOffset, stride, texa);
    if (rowsWrap && columnsWrap)
        mem.ReadTexture(table, {0, 0, wrappedRight, wrappedBottom}, base + rowOffset + columnOffset,
                        stride, texa);
    return true;
}

} // namespace isa_native
