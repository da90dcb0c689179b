#pragma once

// Reads a display circuit's frame buffer out of local memory into a linear
// 32-bit image; local memory wraps at 2048 pixels both ways, so the read is
// made of up to four pieces.

#include <cstddef>
#include <cstdint>

#include "orvex/GS/GSLocalMemory.h"

namespace isa_native {

// 32-byte aligned; starts at 4 MiB (1024 rows of 4096 bytes) and grows when a
// frame needs more.
class GSReadbackBuffer {
public:
    static constexpr std::size_t kInitialBytes = 0x400000;
    static constexpr int kMinimumPitch = 4096;

    GSReadbackBuffer();
    ~GSReadbackBuffer();
    GSReadbackBuffer(const GSReadbackBuffer&) = delete;
    GSReadbackBuffer& operator=(const GSReadbackBuffer&) = delete;

    // Room for at least `bytes`; false (buffer unchanged) when it cannot grow.
    bool Reserve(std::size_t bytes);
    std::uint8_t* Data() const { return m_data; }
    std::size_t Capacity() const { return m_capacity; }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_capacity = 0;
};

struct GSDisplayFrame {
    std::uint32_t fbp = 0; // DISPFB.FBP (pages)
    std::uint32_t fbw = 0; // DISPFB.FBW (64-pixel units)
    std::uint32_t psm = 0;
    int x0 = 0, y0 = 0; // the frame rectangle's origin in the buffer
    int width = 0;      // pixels wanted per row (FBW × 64)
    int height = 0;
};

// Reads `frame` into the buffer; the image's (0, 0) is the read rectangle's
// top-left, which is the block-aligned origin. *pitch gets the row pitch:
// 4096 bytes while the read is at most 1024 pixels wide, else 4 bytes per
// pixel. False when the buffer cannot hold the image.
bool ReadDisplayFrame(const OrvexGs::GSLocalMemory& mem, const GSDisplayFrame& frame,
                      GSReadbackBuffer& buffer, int* pitch);

} // namespace isa_native
