#pragma once

// Comparing the hardware renderer's local memory with the toolkit's CPU GS
// after both took the same GIF stream.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSPsm.h"
#include "orvex/GS/GSTexture.h"

namespace vxtest {

// Words of the PSMCT32 rectangle rc of (bp, bw) that differ between the
// renderer's local memory and the CPU GS's. A buffer that runs past the end
// of memory goes on at its start, as the GS addresses it.
inline int wordsUnlikeCpuGs(const std::uint8_t* ours, const std::uint8_t* cpu, std::uint32_t bp,
                            std::uint32_t bw, const OrvexGs::GSVector4i& rc) {
    const OrvexGs::GSAddressTable at =
        OrvexGs::GSPsmTable[OrvexGs::PSMCT32].Bind(bp, bw, OrvexGs::PSMCT32);
    int n = 0;
    for (int y = rc.top; y < rc.bottom; ++y) {
        for (int x = rc.left; x < rc.right; ++x) {
            const std::size_t a = 4 * static_cast<std::size_t>(at.PixelAddress(x, y)) %
                                  OrvexGs::GSLocalMemory::kMemorySize;
            n += std::memcmp(ours + a, cpu + a, 4) != 0 ? 1 : 0;
        }
    }
    return n;
}

} // namespace vxtest
