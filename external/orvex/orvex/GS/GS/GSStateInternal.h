#pragma once

// What the GIF path, register and vertex-kick code of the GS state share:
// quadword loads and the packed vertex-register decodes.

#include <cstdint>
#include <cstring>

#include "orvex/GS/GSState.h"

namespace OrvexGs::gs_detail {

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline float bitsToFloat(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

inline std::uint32_t floatBits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The Q of a packed ST: a zero pattern becomes the smallest normal float,
// then a NaN the largest finite one.
inline std::uint32_t packedQ(std::uint32_t q) {
    if (q == 0) {
        q = 0x00800000u;
    }
    if ((q & 0x7FFFFFFFu) > 0x7F800000u) {
        q = 0x7F7FFFFFu;
    }
    return q;
}

inline __attribute__((always_inline)) void packedST(GSState& s, const std::uint8_t* qw) {
    s.kickVertex.s = bitsToFloat(load32(qw));
    s.kickVertex.t = bitsToFloat(load32(qw + 4));
    s.pendingQ = bitsToFloat(packedQ(load32(qw + 8)));
}

inline __attribute__((always_inline)) void packedRGBAQ(GSState& s, const std::uint8_t* qw) {
    s.kickVertex.r = qw[0];
    s.kickVertex.g = qw[4];
    s.kickVertex.b = qw[8];
    s.kickVertex.a = qw[12];
    s.kickVertex.q = s.pendingQ;
}

// ---- Copies between environments ----

// The shared drawing registers PRIM … PABE and a context's twelve
// registers, as whole words.
inline constexpr std::size_t kSharedRegBytes = 10 * sizeof(std::uint64_t);
inline constexpr std::size_t kContextRegBytes = 12 * sizeof(std::uint64_t);

inline void copyShared(GSDrawEnvRegs& dst, const GSDrawEnvRegs& src) {
    std::memcpy(&dst.PRIM, &src.PRIM, kSharedRegBytes);
}

inline void copyContextRegs(GSDrawContextRegs& dst, const GSDrawContextRegs& src) {
    std::memcpy(&dst.XYOFFSET, &src.XYOFFSET, kContextRegBytes);
}

inline void copyDerived(GSDrawContextRegs& dst, const GSDrawContextRegs& src) {
    std::memcpy(dst.scissorRect, src.scissorRect, sizeof(dst.scissorRect));
    std::memcpy(dst.scissorBox, src.scissorBox, sizeof(dst.scissorBox));
    std::memcpy(dst.offsetPair, src.offsetPair, sizeof(dst.offsetPair));
    dst.frameTable = src.frameTable;
    dst.zTable = src.zTable;
    dst.frameZTable = src.frameZTable;
}

// Registers of both contexts and the derived members of context `k`.
inline void copyDrawState(GSDrawEnvRegs& dst, const GSDrawEnvRegs& src, int k) {
    copyShared(dst, src);
    copyContextRegs(dst.CTXT[0], src.CTXT[0]);
    copyContextRegs(dst.CTXT[1], src.CTXT[1]);
    copyDerived(dst.CTXT[k & 1], src.CTXT[k & 1]);
}

inline void copyRegisters(GSDrawEnvRegs& dst, const GSDrawEnvRegs& src) {
    copyShared(dst, src);
    copyContextRegs(dst.CTXT[0], src.CTXT[0]);
    copyContextRegs(dst.CTXT[1], src.CTXT[1]);
}

// The ADC bit of a packed XYZ2/XYZF2 quadword.
inline bool packedADC(const std::uint8_t* qw) {
    return (qw[13] & 0x80) != 0;
}

} // namespace OrvexGs::gs_detail
