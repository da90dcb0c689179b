#pragma once

// Small conversions the rasterizers share.

#include "runtime/gs/gs.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace veskar2::raster {

// Truncation toward zero with x86's rule for what does not fit: NaN and
// values outside the 32-bit range give INT32_MIN.
inline int32_t truncToInt32(float v) {
    if (!(v > -2147483904.0f && v < 2147483648.0f))
        return INT32_MIN;
    return static_cast<int32_t>(v);
}
inline int64_t truncToInt64(double v) {
    if (!(v > -9223372036854777856.0 && v < 9223372036854775808.0))
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

// A colour or fog channel: truncated toward zero, then clamped to 0..255.
inline uint8_t channelOf(float v) {
    const int32_t i = truncToInt32(v);
    return static_cast<uint8_t>(i < 0 ? 0 : (i > 255 ? 255 : i));
}

// A depth value: the low 32 bits of the truncated double.
inline uint32_t depthOf(double v) {
    return static_cast<uint32_t>(static_cast<uint64_t>(truncToInt64(v)));
}

inline bool isSixteenBit(uint32_t psm) {
    switch (psm & 0x3F) {
    case gs::PSMCT16:
    case gs::PSMCT16S:
    case gs::PSMZ16:
    case gs::PSMZ16S:
        return true;
    default:
        return false;
    }
}

// The band's undo log records the element's bytes before a store to a
// tracked page.
inline void logUndo(const GSPixelSetup& setup, const uint8_t* memory, uint32_t offset, uint32_t psm,
                    int32_t x, int32_t y) {
    if (setup.undoLog == nullptr || setup.trackedPages == nullptr)
        return;
    if (!setup.trackedPages->contains(offset >> 13))
        return;
    GSUndoRecord record;
    record.drawIndex = setup.drawIndex;
    record.row = y;
    record.column = x;
    record.offset = offset;
    if (isSixteenBit(psm)) {
        record.previous = uint32_t(memory[offset]) | uint32_t(memory[offset + 1]) << 8;
        record.size = 2;
    } else {
        std::memcpy(&record.previous, memory + offset, 4);
        record.size = 4;
    }
    setup.undoLog->push_back(record);
}

// The texture function's inputs of the triangle paths.
inline uint8_t interpolate(uint8_t c0, uint8_t c1, uint8_t c2, float w0, float w1, float w2) {
    return channelOf((float(c0) * w0 + float(c1) * w1) + float(c2) * w2);
}

// The sprite rasterizer's column table of the calling thread: the wrapped u
// position of each column of the clipped sprite, first column at entry 0.
extern thread_local std::vector<GSTexelCoord> spriteColumns;

} // namespace veskar2::raster
