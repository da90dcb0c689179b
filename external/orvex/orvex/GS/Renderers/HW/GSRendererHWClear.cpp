#include <algorithm>
#include <cstdint>
#include <cstring>

#include "orvex/GS/GSLocalMemory.h"
#include "orvex/GS/GSRendererHW.h"

namespace OrvexGs {

namespace {

constexpr std::uint32_t kPageBytes = 8192;

// The RGB5A1 form of a 32-bit colour or mask.
std::uint32_t pack16(std::uint32_t c) {
    return ((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) | (((c >> 19) & 0x1F) << 10) |
           (((c >> 31) & 1) << 15);
}

// (old & keep) | value over `count` units from `p`.
template <typename Unit>
void fillUnits(Unit* p, std::size_t count, Unit keep, Unit value) {
    if (keep == 0) {
        std::fill_n(p, count, value);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        p[i] = static_cast<Unit>((p[i] & keep) | value);
    }
}

template <typename Unit>
void clearPixels(std::uint8_t* memory, const GSAddressTable& frame, const GSVector4i& rect, int y0,
                 Unit keep, Unit value) {
    auto* units = reinterpret_cast<Unit*>(memory);
    for (int y = y0; y < rect.bottom; ++y) {
        // The column tables run for 2048 columns from the row's first one.
        for (int x = rect.left; x < rect.right;) {
            const int run = std::min(rect.right, (x & ~2047) + 2048) - x;
            const GSAddressTable::Row row = frame.RowAddress(x, y);
            for (int i = 0; i < run; ++i) {
                Unit& u = units[(row.row + static_cast<std::uint32_t>(row.column[i])) ^ row.pixelXor];
                u = static_cast<Unit>((u & keep) | value);
            }
            x += run;
        }
    }
}

} // namespace

void GSRendererHW::ClearLocalMemoryRect(const GSAddressTable& frame, const GSVector4i& rect,
                                        std::uint32_t value) {
    std::uint32_t fmt = static_cast<std::uint32_t>(frame.psm) & 63;
    const auto fbmsk = static_cast<std::uint32_t>(drawFRAME.FBMSK);
    if (fmt == 0 && fbmsk == 0xFF000000u) {
        fmt = 1;
    }
    const GSPsmInfo& info = GSPsmTable[fmt];
    const std::uint32_t cls = info.formatClass;
    if (cls > 2 || rect.empty()) {
        return;
    }
    const std::uint32_t mask = info.isDepth ? 0 : fbmsk;
    std::uint32_t keep = mask;
    std::uint32_t stored = value & ~mask;
    if (cls == 1) {
        keep = mask | 0xFF000000u;
        stored = value & ~keep;
    } else if (cls == 2) {
        keep = pack16(mask);
        stored = pack16(value) & ~keep;
    }
    const auto fbw = static_cast<std::uint32_t>(drawFRAME.FBW);
    std::uint8_t* memory = mem.data();

    int y = rect.top;
    const int pageW = static_cast<int>(info.pageSize[0]);
    const int pageH = static_cast<int>(info.pageSize[1]);
    if (rect.left == 0 && rect.top == 0 && rect.right % pageW == 0 &&
        static_cast<std::uint32_t>(rect.right / 64) <= fbw) {
        const int end = rect.bottom / pageH * pageH;
        const std::uint32_t pages = static_cast<std::uint32_t>(rect.right / 64);
        std::uint32_t first = frame.base / 32;
        for (; y < end; y += pageH) {
            for (std::uint32_t i = 0; i < pages; ++i) {
                std::uint8_t* page = memory + ((first + i) & 511) * kPageBytes;
                if (cls == 2) {
                    fillUnits(reinterpret_cast<std::uint16_t*>(page), kPageBytes / 2,
                              static_cast<std::uint16_t>(keep), static_cast<std::uint16_t>(stored));
                } else {
                    fillUnits(reinterpret_cast<std::uint32_t*>(page), kPageBytes / 4, keep, stored);
                }
            }
            first += fbw;
        }
    }
    if (y >= rect.bottom) {
        return;
    }
    if (cls == 2) {
        clearPixels<std::uint16_t>(memory, frame, rect, y, static_cast<std::uint16_t>(keep),
                                   static_cast<std::uint16_t>(stored));
    } else {
        clearPixels<std::uint32_t>(memory, frame, rect, y, keep, stored);
    }
}

} // namespace OrvexGs
