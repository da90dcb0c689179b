#pragma once

// What the GIF path, register and vertex-kick code of the GS state share:
// quadword loads and the packed vertex-register decodes.

#include <cstdint>
#include <cstring>

#include <emmintrin.h>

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

// The vertex is written a half at a time (bytes 0-15: S, T, colour, Q;
// bytes 16-31: X, Y, Z, U, V, fog) so that the kick's 16-byte reads of it
// take the value straight from the last store.
inline __attribute__((always_inline)) __m128i* vertexHalf(GSState& s, int half) {
    return reinterpret_cast<__m128i*>(&s.kickVertex) + half;
}

inline __attribute__((always_inline)) std::uint32_t lane(__m128i v, int i) {
    alignas(16) std::uint32_t w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), v);
    return w[i];
}

inline __attribute__((always_inline)) void setFront(GSState& s, std::uint32_t sb, std::uint32_t tb,
                                                    std::uint32_t rgba, std::uint32_t qb) {
    _mm_store_si128(vertexHalf(s, 0), _mm_set_epi32(static_cast<int>(qb), static_cast<int>(rgba),
                                                    static_cast<int>(tb), static_cast<int>(sb)));
}

// X, Y and Z into the back half; U, V and fog as they are.
inline __attribute__((always_inline)) void setPosition(GSState& s, std::uint32_t xy,
                                                       std::uint32_t z) {
    const __m128i old = _mm_load_si128(vertexHalf(s, 1));
    const __m128i pos = _mm_set_epi32(0, 0, static_cast<int>(z), static_cast<int>(xy));
    _mm_store_si128(vertexHalf(s, 1), _mm_unpacklo_epi64(pos, _mm_unpackhi_epi64(old, old)));
}

inline __attribute__((always_inline)) void setBack(GSState& s, std::uint32_t xy, std::uint32_t z,
                                                   std::uint32_t uv, std::uint32_t fog) {
    _mm_store_si128(vertexHalf(s, 1), _mm_set_epi32(static_cast<int>(fog), static_cast<int>(uv),
                                                    static_cast<int>(z), static_cast<int>(xy)));
}

inline __attribute__((always_inline)) void packedST(GSState& s, const std::uint8_t* qw) {
    const __m128i f = _mm_load_si128(vertexHalf(s, 0));
    setFront(s, load32(qw), load32(qw + 4), lane(f, 2), lane(f, 3));
    s.pendingQ = bitsToFloat(packedQ(load32(qw + 8)));
}

inline __attribute__((always_inline)) void packedRGBAQ(GSState& s, const std::uint8_t* qw) {
    const __m128i f = _mm_load_si128(vertexHalf(s, 0));
    const std::uint32_t rgba = std::uint32_t{qw[0]} | std::uint32_t{qw[4]} << 8 |
                               std::uint32_t{qw[8]} << 16 | std::uint32_t{qw[12]} << 24;
    setFront(s, lane(f, 0), lane(f, 1), rgba, floatBits(s.pendingQ));
}

// A context's address tables rebound to its FRAME and ZBUF.
inline void bindFrameZ(GSState& s, GSDrawContextRegs& x) {
    const auto fpsm = static_cast<std::uint32_t>(x.FRAME.PSM);
    const auto zpsm = static_cast<std::uint32_t>(x.ZBUF.PSM);
    x.frameTable = GSPsmTable[fpsm].Bind(static_cast<std::uint32_t>(x.FRAME.FBP) * 32,
                                         static_cast<std::uint32_t>(x.FRAME.FBW), fpsm);
    x.zTable = GSPsmTable[zpsm].Bind(static_cast<std::uint32_t>(x.ZBUF.ZBP) * 32,
                                     static_cast<std::uint32_t>(x.FRAME.FBW), zpsm);
    x.frameZTable = s.mem.GetFrameZAddressTable(x.FRAME, x.ZBUF);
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
