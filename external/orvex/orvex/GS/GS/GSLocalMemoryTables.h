#pragma once

// The five storage layouts of GS local memory as address tables, built once
// from the page's block grid and the in-block unit order. Internal to the
// local-memory sources.

#include <cstdint>
#include <cstring>

#include "orvex/GS/GSLocalMemory.h"

namespace OrvexGs::detail {

enum Layout : int { kLayout32 = 0, kLayout16, kLayout16S, kLayout8, kLayout4, kLayoutCount };

// Column tables reach this far, so a transfer rectangle's right edge
// (DSAX + RRW) stays inside them.
constexpr int kColumnEntries = 8192;

struct LayoutTables {
    std::uint8_t blockTable[64];
    std::int32_t rowTable[128];
    const std::int32_t* columnTables[8];
    // Unit offset of (x, y) inside a block, by y × block width + x.
    std::int32_t inBlock[512];
    GSAddressPart part;
    std::uint32_t unitsPerBlock;
    std::uint32_t totalUnits;
};

const LayoutTables& layoutTables(Layout layout);
Layout layoutOfPsm(std::uint32_t psm);
bool isZPsm(std::uint32_t psm);

constexpr std::uint32_t kWordMask = (1u << 20) - 1;
constexpr std::uint32_t kHalfMask = (1u << 21) - 1;
constexpr std::uint32_t kByteMask = (1u << 22) - 1;
constexpr std::uint32_t kNibbleMask = (1u << 23) - 1;

// ---- Raw unit access. Addresses come from PixelAddress and may pass the
// end of the 4 MiB by less than 1 MiB; the mirrored views cover that, but
// the per-pixel paths wrap anyway so that any address stays in the mapping.

inline std::uint32_t loadWord(const GSLocalMemory& m, std::uint32_t a) {
    std::uint32_t v;
    std::memcpy(&v, m.data() + (a & kWordMask) * 4, 4);
    return v;
}
inline void storeWord(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    std::memcpy(m.data() + (a & kWordMask) * 4, &v, 4);
}
inline std::uint32_t loadHalf(const GSLocalMemory& m, std::uint32_t a) {
    std::uint16_t v;
    std::memcpy(&v, m.data() + (a & kHalfMask) * 2, 2);
    return v;
}
inline void storeHalf(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    const std::uint16_t h = static_cast<std::uint16_t>(v);
    std::memcpy(m.data() + (a & kHalfMask) * 2, &h, 2);
}
inline std::uint32_t loadByte(const GSLocalMemory& m, std::uint32_t a) {
    return m.data()[a & kByteMask];
}
inline void storeByte(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    m.data()[a & kByteMask] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t loadNibble(const GSLocalMemory& m, std::uint32_t a) {
    a &= kNibbleMask;
    return (m.data()[a >> 1] >> ((a & 1) * 4)) & 0xF;
}
inline void storeNibble(GSLocalMemory& m, std::uint32_t a, std::uint32_t v) {
    a &= kNibbleMask;
    std::uint8_t& b = m.data()[a >> 1];
    const int shift = (a & 1) * 4;
    b = static_cast<std::uint8_t>((b & ~(0xF << shift)) | ((v & 0xF) << shift));
}

// ---- Colour rules.

inline std::uint32_t expand24(std::uint32_t c, GIFRegTEXA texa) {
    c &= 0xFFFFFF;
    if (texa.AEM && c == 0) {
        return 0;
    }
    return c | (static_cast<std::uint32_t>(texa.TA0) << 24);
}

inline std::uint32_t expand16(std::uint32_t h, GIFRegTEXA texa) {
    const std::uint32_t rgb =
        ((h & 0x1F) << 3) | (((h >> 5) & 0x1F) << 11) | (((h >> 10) & 0x1F) << 19);
    std::uint32_t a;
    if (h & 0x8000) {
        a = static_cast<std::uint32_t>(texa.TA1);
    } else if (texa.AEM && (h & 0x7FFF) == 0) {
        a = 0;
    } else {
        a = static_cast<std::uint32_t>(texa.TA0);
    }
    return rgb | (a << 24);
}

inline std::uint32_t pack16(std::uint32_t c) {
    return ((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) | (((c >> 19) & 0x1F) << 10) |
           ((c >> 16) & 0x8000);
}

} // namespace OrvexGs::detail
