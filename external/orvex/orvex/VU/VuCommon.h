#pragma once

// What the handlers, analysers, pipelines and engines share inside the
// interpreter: the block each twin works on and the word's fields.

#include "orvex/VU/VuInterpreter.h"

#include <bit>
#include <cstdint>

namespace orvex_vu {

using std::uint32_t;

template <int VU> inline VuRegisterBlock& regs() {
    if constexpr (VU == 1)
        return qnvu::vu1Block;
    else
        return *qnvu::threadVu0Block;
}

// FBRST and VPU_STAT of both VUs live in the calling thread's VU0 block.
inline VuRegisterBlock& control() {
    return *qnvu::threadVu0Block;
}

inline float asFloat(uint32_t bits) {
    return std::bit_cast<float>(bits);
}
inline uint32_t asBits(float value) {
    return std::bit_cast<uint32_t>(value);
}

inline uint32_t fdOf(uint32_t w) {
    return (w >> 6) & 31;
}
inline uint32_t fsOf(uint32_t w) {
    return (w >> 11) & 31;
}
inline uint32_t ftOf(uint32_t w) {
    return (w >> 16) & 31;
}
inline uint32_t idOf(uint32_t w) {
    return (w >> 6) & 15;
}
inline uint32_t isOf(uint32_t w) {
    return (w >> 11) & 15;
}
inline uint32_t itOf(uint32_t w) {
    return (w >> 16) & 15;
}
// x = 8, y = 4, z = 2, w = 1.
inline uint32_t destOf(uint32_t w) {
    return (w >> 21) & 15;
}
inline uint32_t fsfOf(uint32_t w) {
    return (w >> 21) & 3;
}
inline uint32_t ftfOf(uint32_t w) {
    return (w >> 23) & 3;
}
inline bool fieldSelected(uint32_t w, unsigned field) {
    return (w >> (24 - field)) & 1;
}

template <int VU> void executePair(VuRegisterBlock& block);

template <int VU> struct HandlerTables {
    static const VuHandler upper[64];
    static const VuHandler upperExt[4][32];
    static const VuHandler lower[128];
    static const VuHandler sub[64];
    static const VuHandler lowerExt[4][32];
};
template <int VU> struct AnalyserTables {
    static const VuAnalyser upper[64];
    static const VuAnalyser upperExt[4][32];
    static const VuAnalyser lower[128];
    static const VuAnalyser sub[64];
    static const VuAnalyser lowerExt[4][32];
};
extern template struct HandlerTables<0>;
extern template struct HandlerTables<1>;
extern template struct AnalyserTables<0>;
extern template struct AnalyserTables<1>;

// The retirement passes without the XGKICK advance.
void retirePasses(VuRegisterBlock& block);

} // namespace orvex_vu
