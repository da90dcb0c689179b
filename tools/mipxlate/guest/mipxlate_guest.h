#pragma once

// The instruction semantics that mipxlate's generated code calls: one inline
// routine per R5900 operation that is more than a line of C++, the guest
// memory accessors with their RDRAM fast path, and the console's float rules.
//
// mipxlate writes this header into every output folder, next to the sources
// that include it, and the unit tests compile it as ordinary host code.
// Freestanding: nothing from the C or C++ library.

#include "ps2_guest_abi.h"

#ifndef MX_INLINE
#define MX_INLINE static inline __attribute__((always_inline))
#endif

// ---- Small bit helpers -------------------------------------------------------

MX_INLINE uint32_t mxFloatBits(float f) {
    return __builtin_bit_cast(uint32_t, f);
}
MX_INLINE float mxBitsFloat(uint32_t u) {
    return __builtin_bit_cast(float, u);
}
MX_INLINE void mxCopy(void* dst, const void* src, unsigned n) {
    __builtin_memcpy(dst, src, n);
}
MX_INLINE int64_t mxSext32(uint64_t v) {
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)));
}
MX_INLINE void mxSet32(R5900Context* ctx, unsigned r, uint32_t v) {
    if (r != 0)
        ctx->gpr[r].s64[0] = static_cast<int32_t>(v);
}
MX_INLINE void mxSet64(R5900Context* ctx, unsigned r, uint64_t v) {
    if (r != 0)
        ctx->gpr[r].u64[0] = v;
}
MX_INLINE void mxSet128(R5900Context* ctx, unsigned r, const Ps2Reg128& v) {
    if (r != 0)
        ctx->gpr[r] = v;
}

// ---- The console's float rules -----------------------------------------------
// The EE's FPU and VU0 know no infinities, NaNs or denormals: an operand with
// the all-ones exponent is a number of the largest magnitude, a denormal is a
// zero of its sign, and a result that overflows saturates at the largest
// magnitude while one that underflows becomes a zero of its sign.

#define MX_FLOAT_MAX_BITS 0x7F7FFFFFu

// Both rules on the bits, without a branch, so that every float operation
// stays one straight run of code for the compiler: a magnitude below the
// smallest normal one becomes 0, one with the all-ones exponent the largest.
MX_INLINE uint32_t mxConsoleBits(uint32_t u) {
    uint32_t magnitude = u & 0x7FFFFFFFu;
    magnitude &= 0u - static_cast<uint32_t>(magnitude >= 0x00800000u);
    magnitude ^=
        (magnitude ^ MX_FLOAT_MAX_BITS) & (0u - static_cast<uint32_t>(magnitude >= 0x7F800000u));
    return (u & 0x80000000u) | magnitude;
}
MX_INLINE float mxOperand(float f) {
    return mxBitsFloat(mxConsoleBits(mxFloatBits(f)));
}
MX_INLINE float mxResult(float f) {
    return mxBitsFloat(mxConsoleBits(mxFloatBits(f)));
}
MX_INLINE float mxAdd(float a, float b) {
    return mxResult(mxOperand(a) + mxOperand(b));
}
MX_INLINE float mxSub(float a, float b) {
    return mxResult(mxOperand(a) - mxOperand(b));
}
MX_INLINE float mxMul(float a, float b) {
    return mxResult(mxOperand(a) * mxOperand(b));
}
// Multiply-add as two rounded steps: the console does not fuse them.
MX_INLINE float mxMadd(float acc, float a, float b) {
    return mxAdd(acc, mxMul(a, b));
}
MX_INLINE float mxMsub(float acc, float a, float b) {
    return mxSub(acc, mxMul(a, b));
}
// A zero divisor gives the largest magnitude with the quotient's sign.
MX_INLINE float mxDiv(float a, float b) {
    const float x = mxOperand(a);
    const float y = mxOperand(b);
    if (y == 0.0f) {
        const uint32_t sign = (mxFloatBits(x) ^ mxFloatBits(y)) & 0x80000000u;
        return mxBitsFloat(sign | MX_FLOAT_MAX_BITS);
    }
    return mxResult(x / y);
}
// The root of the magnitude: a negative operand gives the root of its
// absolute value.
MX_INLINE float mxSqrt(float a) {
    const float x = mxOperand(a);
    return mxResult(__builtin_sqrtf(x < 0.0f ? -x : x));
}
MX_INLINE float mxRsqrt(float a, float b) {
    const float root = mxSqrt(b);
    return mxDiv(a, root);
}
MX_INLINE float mxAbs(float a) {
    return mxBitsFloat(mxFloatBits(a) & 0x7FFFFFFFu);
}
MX_INLINE float mxNeg(float a) {
    return mxBitsFloat(mxFloatBits(a) ^ 0x80000000u);
}
MX_INLINE float mxMax(float a, float b) {
    return mxOperand(a) > mxOperand(b) ? a : b;
}
MX_INLINE float mxMin(float a, float b) {
    return mxOperand(a) < mxOperand(b) ? a : b;
}
// Float to integer by truncation, saturating at the 32-bit limits.
MX_INLINE int32_t mxFloatToInt(float a) {
    const float x = mxOperand(a);
    if (x >= 2147483648.0f)
        return 0x7FFFFFFF;
    if (x <= -2147483648.0f)
        return static_cast<int32_t>(0x80000000u);
    return static_cast<int32_t>(x);
}

// ---- FPU ------------------------------------------------------------------------

#define MX_FPU_CONDITION 0x00800000u

MX_INLINE void mxFpuCompare(R5900Context* ctx, bool condition) {
    if (condition)
        ctx->fcr31 |= MX_FPU_CONDITION;
    else
        ctx->fcr31 &= ~MX_FPU_CONDITION;
}
MX_INLINE bool mxFpuCondition(const R5900Context* ctx) {
    return (ctx->fcr31 & MX_FPU_CONDITION) != 0;
}
MX_INLINE uint32_t mxCfc1(const R5900Context* ctx, unsigned fs) {
    if (fs == 0)
        return ctx->fcr0 != 0 ? ctx->fcr0 : 0x2E30u;
    if (fs == 31)
        return ctx->fcr31;
    return 0;
}
MX_INLINE void mxCtc1(R5900Context* ctx, unsigned fs, uint32_t value) {
    if (fs == 31)
        ctx->fcr31 = value;
}

// ---- Integer multiply and divide ------------------------------------------------
// HI and LO hold sign-extended 32-bit halves; index 0 is the pipeline of
// MULT/DIV, index 1 the one of MULT1/DIV1 (and the upper halves for MMI).

MX_INLINE void mxSetHiLo(R5900Context* ctx, unsigned pipe, uint64_t product) {
    ctx->lo[pipe] = static_cast<uint64_t>(mxSext32(product));
    ctx->hi[pipe] = static_cast<uint64_t>(mxSext32(product >> 32));
}
MX_INLINE uint64_t mxHiLo(const R5900Context* ctx, unsigned pipe) {
    return (ctx->hi[pipe] << 32) | (ctx->lo[pipe] & 0xFFFFFFFFu);
}
MX_INLINE void mxMult(R5900Context* ctx, unsigned pipe, unsigned rd, unsigned rs, unsigned rt) {
    const int64_t p =
        static_cast<int64_t>(ctx->gpr[rs].s32[0]) * static_cast<int64_t>(ctx->gpr[rt].s32[0]);
    mxSetHiLo(ctx, pipe, static_cast<uint64_t>(p));
    mxSet64(ctx, rd, ctx->lo[pipe]);
}
MX_INLINE void mxMultu(R5900Context* ctx, unsigned pipe, unsigned rd, unsigned rs, unsigned rt) {
    const uint64_t p =
        static_cast<uint64_t>(ctx->gpr[rs].u32[0]) * static_cast<uint64_t>(ctx->gpr[rt].u32[0]);
    mxSetHiLo(ctx, pipe, p);
    mxSet64(ctx, rd, ctx->lo[pipe]);
}
MX_INLINE void mxMadd(R5900Context* ctx, unsigned pipe, unsigned rd, unsigned rs, unsigned rt) {
    const int64_t p =
        static_cast<int64_t>(ctx->gpr[rs].s32[0]) * static_cast<int64_t>(ctx->gpr[rt].s32[0]);
    mxSetHiLo(ctx, pipe, mxHiLo(ctx, pipe) + static_cast<uint64_t>(p));
    mxSet64(ctx, rd, ctx->lo[pipe]);
}
MX_INLINE void mxMaddu(R5900Context* ctx, unsigned pipe, unsigned rd, unsigned rs, unsigned rt) {
    const uint64_t p =
        static_cast<uint64_t>(ctx->gpr[rs].u32[0]) * static_cast<uint64_t>(ctx->gpr[rt].u32[0]);
    mxSetHiLo(ctx, pipe, mxHiLo(ctx, pipe) + p);
    mxSet64(ctx, rd, ctx->lo[pipe]);
}
// Signed division as the EE core does it: a zero divisor leaves the dividend
// in HI and 1 or -1 (against the dividend's sign) in LO; the one overflowing
// case, -2^31 / -1, gives -2^31 and remainder 0.
MX_INLINE void mxDivideSigned(int32_t n, int32_t d, int32_t& q, int32_t& r) {
    if (d == 0) {
        q = n < 0 ? 1 : -1;
        r = n;
    } else if (n == static_cast<int32_t>(0x80000000u) && d == -1) {
        q = n;
        r = 0;
    } else {
        q = n / d;
        r = n % d;
    }
}
MX_INLINE void mxDivideUnsigned(uint32_t n, uint32_t d, uint32_t& q, uint32_t& r) {
    if (d == 0) {
        q = 0xFFFFFFFFu;
        r = n;
    } else {
        q = n / d;
        r = n % d;
    }
}
MX_INLINE void mxDiv(R5900Context* ctx, unsigned pipe, unsigned rs, unsigned rt) {
    int32_t q, r;
    mxDivideSigned(ctx->gpr[rs].s32[0], ctx->gpr[rt].s32[0], q, r);
    ctx->lo[pipe] = static_cast<uint64_t>(static_cast<int64_t>(q));
    ctx->hi[pipe] = static_cast<uint64_t>(static_cast<int64_t>(r));
}
MX_INLINE void mxDivu(R5900Context* ctx, unsigned pipe, unsigned rs, unsigned rt) {
    uint32_t q, r;
    mxDivideUnsigned(ctx->gpr[rs].u32[0], ctx->gpr[rt].u32[0], q, r);
    ctx->lo[pipe] = static_cast<uint64_t>(mxSext32(q));
    ctx->hi[pipe] = static_cast<uint64_t>(mxSext32(r));
}

// ---- Saturation ---------------------------------------------------------------

MX_INLINE int32_t mxSat32(int64_t v) {
    return v > 0x7FFFFFFF ? 0x7FFFFFFF
                          : (v < -0x7FFFFFFFll - 1 ? static_cast<int32_t>(0x80000000u)
                                                   : static_cast<int32_t>(v));
}
MX_INLINE int16_t mxSat16(int32_t v) {
    return static_cast<int16_t>(v > 0x7FFF ? 0x7FFF : (v < -0x8000 ? -0x8000 : v));
}
MX_INLINE int8_t mxSat8(int32_t v) {
    return static_cast<int8_t>(v > 0x7F ? 0x7F : (v < -0x80 ? -0x80 : v));
}
MX_INLINE uint32_t mxSatU32(int64_t v) {
    return v > 0xFFFFFFFFll ? 0xFFFFFFFFu : (v < 0 ? 0u : static_cast<uint32_t>(v));
}
MX_INLINE uint16_t mxSatU16(int32_t v) {
    return static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : (v < 0 ? 0 : v));
}
MX_INLINE uint8_t mxSatU8(int32_t v) {
    return static_cast<uint8_t>(v > 0xFF ? 0xFF : (v < 0 ? 0 : v));
}

// ---- MMI -------------------------------------------------------------------------
// Every routine reads its sources before writing rd, so rd may be one of them.

enum MxMmi : int {
// clang-format off
#define MX_MMI_OPS(X) \
    X(PADDW) X(PSUBW) X(PCGTW) X(PMAXW) X(PADDH) X(PSUBH) X(PCGTH) X(PMAXH) \
    X(PADDB) X(PSUBB) X(PCGTB) X(PADDSW) X(PSUBSW) X(PEXTLW) X(PPACW) X(PADDSH) \
    X(PSUBSH) X(PEXTLH) X(PPACH) X(PADDSB) X(PSUBSB) X(PEXTLB) X(PPACB) X(PEXT5) \
    X(PPAC5) X(PABSW) X(PCEQW) X(PMINW) X(PADSBH) X(PABSH) X(PCEQH) X(PMINH) \
    X(PCEQB) X(PADDUW) X(PSUBUW) X(PEXTUW) X(PADDUH) X(PSUBUH) X(PEXTUH) X(PADDUB) \
    X(PSUBUB) X(PEXTUB) X(QFSRV) X(PSLLVW) X(PSRLVW) X(PSRAVW) X(PMFHI) X(PMFLO) \
    X(PINTH) X(PCPYLD) X(PAND) X(PXOR) X(PEXEH) X(PREVH) X(PEXEW) X(PROT3W) \
    X(PINTEH) X(PCPYUD) X(POR) X(PNOR) X(PEXCH) X(PCPYH) X(PEXCW) X(PLZCW)
// clang-format on
#define MX_MMI_ENUM(name) MX_##name,
    MX_MMI_OPS(MX_MMI_ENUM)
#undef MX_MMI_ENUM
};

// The plain two-source MMI operations: rd = op(rs, rt).
template <int Op>
MX_INLINE Ps2Reg128 mxMmiValue(const R5900Context* ctx, Ps2Reg128 s, Ps2Reg128 t) {
    Ps2Reg128 d;
    d.u64[0] = 0;
    d.u64[1] = 0;
    if constexpr (Op == MX_PADDW || Op == MX_PSUBW || Op == MX_PCGTW || Op == MX_PMAXW ||
                  Op == MX_PADDSW || Op == MX_PSUBSW || Op == MX_PCEQW || Op == MX_PMINW ||
                  Op == MX_PADDUW || Op == MX_PSUBUW || Op == MX_PABSW) {
        for (int i = 0; i < 4; ++i) {
            const int32_t a = s.s32[i], b = t.s32[i];
            const uint32_t ua = s.u32[i], ub = t.u32[i];
            int32_t r = 0;
            if constexpr (Op == MX_PADDW)
                r = static_cast<int32_t>(ua + ub);
            else if constexpr (Op == MX_PSUBW)
                r = static_cast<int32_t>(ua - ub);
            else if constexpr (Op == MX_PCGTW)
                r = a > b ? -1 : 0;
            else if constexpr (Op == MX_PMAXW)
                r = a > b ? a : b;
            else if constexpr (Op == MX_PADDSW)
                r = mxSat32(static_cast<int64_t>(a) + b);
            else if constexpr (Op == MX_PSUBSW)
                r = mxSat32(static_cast<int64_t>(a) - b);
            else if constexpr (Op == MX_PCEQW)
                r = a == b ? -1 : 0;
            else if constexpr (Op == MX_PMINW)
                r = a < b ? a : b;
            else if constexpr (Op == MX_PADDUW)
                r = static_cast<int32_t>(mxSatU32(static_cast<int64_t>(ua) + ub));
            else if constexpr (Op == MX_PSUBUW)
                r = static_cast<int32_t>(mxSatU32(static_cast<int64_t>(ua) - ub));
            else if constexpr (Op == MX_PABSW)
                r = b == static_cast<int32_t>(0x80000000u) ? 0x7FFFFFFF : (b < 0 ? -b : b);
            d.s32[i] = r;
        }
    } else if constexpr (Op == MX_PADDH || Op == MX_PSUBH || Op == MX_PCGTH || Op == MX_PMAXH ||
                         Op == MX_PADDSH || Op == MX_PSUBSH || Op == MX_PCEQH || Op == MX_PMINH ||
                         Op == MX_PADDUH || Op == MX_PSUBUH || Op == MX_PABSH || Op == MX_PADSBH) {
        for (int i = 0; i < 8; ++i) {
            const int32_t a = s.u16[i] >= 0x8000 ? s.u16[i] - 0x10000 : s.u16[i];
            const int32_t b = t.u16[i] >= 0x8000 ? t.u16[i] - 0x10000 : t.u16[i];
            const int32_t ua = s.u16[i], ub = t.u16[i];
            int32_t r = 0;
            if constexpr (Op == MX_PADDH)
                r = ua + ub;
            else if constexpr (Op == MX_PSUBH)
                r = ua - ub;
            else if constexpr (Op == MX_PCGTH)
                r = a > b ? 0xFFFF : 0;
            else if constexpr (Op == MX_PMAXH)
                r = a > b ? a : b;
            else if constexpr (Op == MX_PADDSH)
                r = mxSat16(a + b);
            else if constexpr (Op == MX_PSUBSH)
                r = mxSat16(a - b);
            else if constexpr (Op == MX_PCEQH)
                r = a == b ? 0xFFFF : 0;
            else if constexpr (Op == MX_PMINH)
                r = a < b ? a : b;
            else if constexpr (Op == MX_PADDUH)
                r = mxSatU16(ua + ub);
            else if constexpr (Op == MX_PSUBUH)
                r = mxSatU16(ua - ub);
            else if constexpr (Op == MX_PABSH)
                r = b == -0x8000 ? 0x7FFF : (b < 0 ? -b : b);
            else if constexpr (Op == MX_PADSBH)
                r = i < 4 ? ua - ub : ua + ub;
            d.u16[i] = static_cast<uint16_t>(r);
        }
    } else if constexpr (Op == MX_PADDB || Op == MX_PSUBB || Op == MX_PCGTB || Op == MX_PADDSB ||
                         Op == MX_PSUBSB || Op == MX_PCEQB || Op == MX_PADDUB || Op == MX_PSUBUB) {
        for (int i = 0; i < 16; ++i) {
            const int32_t a = static_cast<int8_t>(s.u8[i]), b = static_cast<int8_t>(t.u8[i]);
            const int32_t ua = s.u8[i], ub = t.u8[i];
            int32_t r = 0;
            if constexpr (Op == MX_PADDB)
                r = ua + ub;
            else if constexpr (Op == MX_PSUBB)
                r = ua - ub;
            else if constexpr (Op == MX_PCGTB)
                r = a > b ? 0xFF : 0;
            else if constexpr (Op == MX_PADDSB)
                r = mxSat8(a + b);
            else if constexpr (Op == MX_PSUBSB)
                r = mxSat8(a - b);
            else if constexpr (Op == MX_PCEQB)
                r = a == b ? 0xFF : 0;
            else if constexpr (Op == MX_PADDUB)
                r = mxSatU8(ua + ub);
            else if constexpr (Op == MX_PSUBUB)
                r = mxSatU8(ua - ub);
            d.u8[i] = static_cast<uint8_t>(r);
        }
    } else if constexpr (Op == MX_PEXTLW) {
        d.u32[0] = t.u32[0], d.u32[1] = s.u32[0], d.u32[2] = t.u32[1], d.u32[3] = s.u32[1];
    } else if constexpr (Op == MX_PEXTUW) {
        d.u32[0] = t.u32[2], d.u32[1] = s.u32[2], d.u32[2] = t.u32[3], d.u32[3] = s.u32[3];
    } else if constexpr (Op == MX_PPACW) {
        d.u32[0] = t.u32[0], d.u32[1] = t.u32[2], d.u32[2] = s.u32[0], d.u32[3] = s.u32[2];
    } else if constexpr (Op == MX_PEXTLH || Op == MX_PEXTUH) {
        const int base = Op == MX_PEXTLH ? 0 : 4;
        for (int i = 0; i < 4; ++i) {
            d.u16[2 * i] = t.u16[base + i];
            d.u16[2 * i + 1] = s.u16[base + i];
        }
    } else if constexpr (Op == MX_PPACH) {
        for (int i = 0; i < 4; ++i) {
            d.u16[i] = t.u16[2 * i];
            d.u16[4 + i] = s.u16[2 * i];
        }
    } else if constexpr (Op == MX_PEXTLB || Op == MX_PEXTUB) {
        const int base = Op == MX_PEXTLB ? 0 : 8;
        for (int i = 0; i < 8; ++i) {
            d.u8[2 * i] = t.u8[base + i];
            d.u8[2 * i + 1] = s.u8[base + i];
        }
    } else if constexpr (Op == MX_PPACB) {
        for (int i = 0; i < 8; ++i) {
            d.u8[i] = t.u8[2 * i];
            d.u8[8 + i] = s.u8[2 * i];
        }
    } else if constexpr (Op == MX_PEXT5) {
        for (int i = 0; i < 4; ++i) {
            const uint32_t w = t.u32[i];
            d.u32[i] = ((w & 0x1Fu) << 3) | (((w >> 5) & 0x1Fu) << 11) |
                       (((w >> 10) & 0x1Fu) << 19) | (((w >> 15) & 1u) << 31);
        }
    } else if constexpr (Op == MX_PPAC5) {
        for (int i = 0; i < 4; ++i) {
            const uint32_t w = t.u32[i];
            d.u32[i] = ((w >> 3) & 0x1Fu) | (((w >> 11) & 0x1Fu) << 5) |
                       (((w >> 19) & 0x1Fu) << 10) | (((w >> 31) & 1u) << 15);
        }
    } else if constexpr (Op == MX_QFSRV) {
        // (rs:rt) shifted right by SA bits; SA is a multiple of 8 below 128.
        const unsigned shift = ctx->sa & 127u;
        uint8_t bytes[32];
        mxCopy(bytes, t.u8, 16);
        mxCopy(bytes + 16, s.u8, 16);
        const unsigned byteShift = shift >> 3;
        for (unsigned i = 0; i < 16; ++i)
            d.u8[i] = bytes[i + byteShift];
    } else if constexpr (Op == MX_PSLLVW || Op == MX_PSRLVW || Op == MX_PSRAVW) {
        for (int i = 0; i < 2; ++i) {
            const unsigned n = s.u32[2 * i] & 31u;
            uint32_t r;
            if constexpr (Op == MX_PSLLVW)
                r = t.u32[2 * i] << n;
            else if constexpr (Op == MX_PSRLVW)
                r = t.u32[2 * i] >> n;
            else
                r = static_cast<uint32_t>(t.s32[2 * i] >> n);
            d.s64[i] = static_cast<int32_t>(r);
        }
    } else if constexpr (Op == MX_PMFHI) {
        d.u64[0] = ctx->hi[0], d.u64[1] = ctx->hi[1];
    } else if constexpr (Op == MX_PMFLO) {
        d.u64[0] = ctx->lo[0], d.u64[1] = ctx->lo[1];
    } else if constexpr (Op == MX_PINTH) {
        for (int i = 0; i < 4; ++i) {
            d.u16[2 * i] = t.u16[i];
            d.u16[2 * i + 1] = s.u16[4 + i];
        }
    } else if constexpr (Op == MX_PINTEH) {
        for (int i = 0; i < 4; ++i) {
            d.u16[2 * i] = t.u16[2 * i];
            d.u16[2 * i + 1] = s.u16[2 * i];
        }
    } else if constexpr (Op == MX_PCPYLD) {
        d.u64[0] = t.u64[0], d.u64[1] = s.u64[0];
    } else if constexpr (Op == MX_PCPYUD) {
        d.u64[0] = s.u64[1], d.u64[1] = t.u64[1];
    } else if constexpr (Op == MX_PAND) {
        d.u64[0] = s.u64[0] & t.u64[0], d.u64[1] = s.u64[1] & t.u64[1];
    } else if constexpr (Op == MX_POR) {
        d.u64[0] = s.u64[0] | t.u64[0], d.u64[1] = s.u64[1] | t.u64[1];
    } else if constexpr (Op == MX_PXOR) {
        d.u64[0] = s.u64[0] ^ t.u64[0], d.u64[1] = s.u64[1] ^ t.u64[1];
    } else if constexpr (Op == MX_PNOR) {
        d.u64[0] = ~(s.u64[0] | t.u64[0]), d.u64[1] = ~(s.u64[1] | t.u64[1]);
    } else if constexpr (Op == MX_PEXEH || Op == MX_PREVH || Op == MX_PEXCH) {
        // Halfword orders within each 64-bit half.
        constexpr int exeh[4] = {2, 1, 0, 3};
        constexpr int revh[4] = {3, 2, 1, 0};
        constexpr int exch[4] = {0, 2, 1, 3};
        const int* order = Op == MX_PEXEH ? exeh : (Op == MX_PREVH ? revh : exch);
        for (int half = 0; half < 2; ++half)
            for (int i = 0; i < 4; ++i)
                d.u16[4 * half + i] = t.u16[4 * half + order[i]];
    } else if constexpr (Op == MX_PEXEW) {
        d.u32[0] = t.u32[2], d.u32[1] = t.u32[1], d.u32[2] = t.u32[0], d.u32[3] = t.u32[3];
    } else if constexpr (Op == MX_PEXCW) {
        d.u32[0] = t.u32[0], d.u32[1] = t.u32[2], d.u32[2] = t.u32[1], d.u32[3] = t.u32[3];
    } else if constexpr (Op == MX_PROT3W) {
        d.u32[0] = t.u32[1], d.u32[1] = t.u32[2], d.u32[2] = t.u32[0], d.u32[3] = t.u32[3];
    } else if constexpr (Op == MX_PCPYH) {
        for (int i = 0; i < 4; ++i) {
            d.u16[i] = t.u16[0];
            d.u16[4 + i] = t.u16[4];
        }
    } else if constexpr (Op == MX_PLZCW) {
        // Leading bits equal to the sign bit, less one, per low word of rs.
        d = t;
        for (int i = 0; i < 2; ++i) {
            uint32_t w = s.u32[i];
            if (w & 0x80000000u)
                w = ~w;
            d.u32[i] = w == 0 ? 31u : static_cast<uint32_t>(__builtin_clz(w)) - 1u;
        }
        d.u64[1] = t.u64[1];
    }
    return d;
}

template <int Op> MX_INLINE void mxMmi(R5900Context* ctx, unsigned rd, unsigned rs, unsigned rt) {
    const Ps2Reg128 d = mxMmiValue<Op>(ctx, ctx->gpr[rs], ctx->gpr[rt]);
    if constexpr (Op == MX_PLZCW) {
        // PLZCW writes only the low 64 bits of rd.
        if (rd != 0)
            ctx->gpr[rd].u64[0] = d.u64[0];
    } else {
        mxSet128(ctx, rd, d);
    }
}

// Shifts of each halfword or word by the sa field.
MX_INLINE void mxPshift(R5900Context* ctx, unsigned rd, unsigned rt, unsigned sa, int kind) {
    Ps2Reg128 d = ctx->gpr[rt];
    if (kind < 3) {
        const unsigned n = sa & 15u;
        for (int i = 0; i < 8; ++i) {
            const uint16_t h = d.u16[i];
            d.u16[i] = static_cast<uint16_t>(
                kind == 0 ? h << n : (kind == 1 ? h >> n : static_cast<int16_t>(h) >> n));
        }
    } else {
        const unsigned n = sa & 31u;
        for (int i = 0; i < 4; ++i) {
            const uint32_t w = d.u32[i];
            d.u32[i] =
                kind == 3
                    ? w << n
                    : (kind == 4 ? w >> n : static_cast<uint32_t>(static_cast<int32_t>(w) >> n));
        }
    }
    mxSet128(ctx, rd, d);
}

// The 32-bit lanes of the 128-bit HI and LO registers.
MX_INLINE uint32_t& mxLo32(R5900Context* ctx, int i) {
    return reinterpret_cast<uint32_t*>(ctx->lo)[i];
}
MX_INLINE uint32_t& mxHi32(R5900Context* ctx, int i) {
    return reinterpret_cast<uint32_t*>(ctx->hi)[i];
}

// PMULTW, PMADDW, PMSUBW and their unsigned forms on words 0 and 2.
MX_INLINE void mxPmulWord(R5900Context* ctx, unsigned rd, unsigned rs, unsigned rt, int accumulate,
                          bool isUnsigned) {
    Ps2Reg128 d;
    for (int i = 0; i < 2; ++i) {
        uint64_t p;
        if (isUnsigned)
            p = static_cast<uint64_t>(ctx->gpr[rs].u32[2 * i]) * ctx->gpr[rt].u32[2 * i];
        else
            p = static_cast<uint64_t>(static_cast<int64_t>(ctx->gpr[rs].s32[2 * i]) *
                                      ctx->gpr[rt].s32[2 * i]);
        const uint64_t acc = (static_cast<uint64_t>(mxHi32(ctx, 2 * i)) << 32) | mxLo32(ctx, 2 * i);
        if (accumulate > 0)
            p = acc + p;
        else if (accumulate < 0)
            p = acc - p;
        ctx->lo[i] = static_cast<uint64_t>(mxSext32(p));
        ctx->hi[i] = static_cast<uint64_t>(mxSext32(p >> 32));
        d.u64[i] = p;
    }
    mxSet128(ctx, rd, d);
}
MX_INLINE void mxPdivWord(R5900Context* ctx, unsigned rs, unsigned rt, bool isUnsigned) {
    for (int i = 0; i < 2; ++i) {
        if (isUnsigned) {
            uint32_t q, r;
            mxDivideUnsigned(ctx->gpr[rs].u32[2 * i], ctx->gpr[rt].u32[2 * i], q, r);
            ctx->lo[i] = static_cast<uint64_t>(mxSext32(q));
            ctx->hi[i] = static_cast<uint64_t>(mxSext32(r));
        } else {
            int32_t q, r;
            mxDivideSigned(ctx->gpr[rs].s32[2 * i], ctx->gpr[rt].s32[2 * i], q, r);
            ctx->lo[i] = static_cast<uint64_t>(static_cast<int64_t>(q));
            ctx->hi[i] = static_cast<uint64_t>(static_cast<int64_t>(r));
        }
    }
}
// PDIVBW: each word of rs by the low halfword of rt.
MX_INLINE void mxPdivbw(R5900Context* ctx, unsigned rs, unsigned rt) {
    const int32_t d = static_cast<int16_t>(ctx->gpr[rt].u16[0]);
    for (int i = 0; i < 4; ++i) {
        int32_t q, r;
        mxDivideSigned(ctx->gpr[rs].s32[i], d, q, r);
        mxLo32(ctx, i) = static_cast<uint32_t>(q);
        mxHi32(ctx, i) = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(r)));
    }
}
// PMULTH, PMADDH, PMSUBH: eight halfword products into the words of LO/HI.
MX_INLINE void mxPmulHalf(R5900Context* ctx, unsigned rd, unsigned rs, unsigned rt,
                          int accumulate) {
    // Product i goes to LO word 0, 1, HI 0, 1, LO 2, 3, HI 2, 3.
    constexpr int isHi[8] = {0, 0, 1, 1, 0, 0, 1, 1};
    constexpr int word[8] = {0, 1, 0, 1, 2, 3, 2, 3};
    const Ps2Reg128 s = ctx->gpr[rs], t = ctx->gpr[rt];
    for (int i = 0; i < 8; ++i) {
        const int32_t p =
            static_cast<int32_t>(static_cast<int16_t>(s.u16[i])) * static_cast<int16_t>(t.u16[i]);
        uint32_t& target = isHi[i] ? mxHi32(ctx, word[i]) : mxLo32(ctx, word[i]);
        if (accumulate > 0)
            target = target + static_cast<uint32_t>(p);
        else if (accumulate < 0)
            target = target - static_cast<uint32_t>(p);
        else
            target = static_cast<uint32_t>(p);
    }
    Ps2Reg128 d;
    d.u32[0] = mxLo32(ctx, 0), d.u32[1] = mxHi32(ctx, 0);
    d.u32[2] = mxLo32(ctx, 2), d.u32[3] = mxHi32(ctx, 2);
    mxSet128(ctx, rd, d);
}
// PHMADH and PHMSBH: sums or differences of adjacent halfword products.
MX_INLINE void mxPhmHalf(R5900Context* ctx, unsigned rd, unsigned rs, unsigned rt, bool subtract) {
    const Ps2Reg128 s = ctx->gpr[rs], t = ctx->gpr[rt];
    uint32_t w[4];
    for (int i = 0; i < 4; ++i) {
        const int32_t lowP = static_cast<int32_t>(static_cast<int16_t>(s.u16[2 * i])) *
                             static_cast<int16_t>(t.u16[2 * i]);
        const int32_t highP = static_cast<int32_t>(static_cast<int16_t>(s.u16[2 * i + 1])) *
                              static_cast<int16_t>(t.u16[2 * i + 1]);
        w[i] = subtract ? static_cast<uint32_t>(highP) - static_cast<uint32_t>(lowP)
                        : static_cast<uint32_t>(highP) + static_cast<uint32_t>(lowP);
    }
    mxLo32(ctx, 0) = w[0];
    mxHi32(ctx, 0) = w[1];
    mxLo32(ctx, 2) = w[2];
    mxHi32(ctx, 2) = w[3];
    Ps2Reg128 d;
    d.u32[0] = w[0], d.u32[1] = w[1], d.u32[2] = w[2], d.u32[3] = w[3];
    mxSet128(ctx, rd, d);
}
// PMFHL in its five forms (the sa field), PMTHL.LW.
MX_INLINE void mxPmfhl(R5900Context* ctx, unsigned rd, unsigned variant) {
    Ps2Reg128 lo, hi, d;
    lo.u64[0] = ctx->lo[0], lo.u64[1] = ctx->lo[1];
    hi.u64[0] = ctx->hi[0], hi.u64[1] = ctx->hi[1];
    d = ctx->gpr[rd];
    switch (variant) {
    case 0: // LW
        d.u32[0] = lo.u32[0], d.u32[1] = hi.u32[0], d.u32[2] = lo.u32[2], d.u32[3] = hi.u32[2];
        break;
    case 1: // UW
        d.u32[0] = lo.u32[1], d.u32[1] = hi.u32[1], d.u32[2] = lo.u32[3], d.u32[3] = hi.u32[3];
        break;
    case 2: // SLW
        for (int i = 0; i < 2; ++i) {
            const int64_t v =
                static_cast<int64_t>((static_cast<uint64_t>(hi.u32[2 * i]) << 32) | lo.u32[2 * i]);
            d.s64[i] = mxSat32(v);
        }
        break;
    case 3: // LH
        d.u16[0] = lo.u16[0], d.u16[1] = lo.u16[2], d.u16[2] = hi.u16[0], d.u16[3] = hi.u16[2];
        d.u16[4] = lo.u16[4], d.u16[5] = lo.u16[6], d.u16[6] = hi.u16[4], d.u16[7] = hi.u16[6];
        break;
    case 4: { // SH
        const int32_t v[8] = {lo.s32[0], lo.s32[1], hi.s32[0], hi.s32[1],
                              lo.s32[2], lo.s32[3], hi.s32[2], hi.s32[3]};
        for (int i = 0; i < 8; ++i)
            d.u16[i] = static_cast<uint16_t>(mxSat16(v[i]));
        break;
    }
    default:
        return;
    }
    mxSet128(ctx, rd, d);
}
MX_INLINE void mxPmthl(R5900Context* ctx, unsigned rs) {
    const Ps2Reg128 s = ctx->gpr[rs];
    mxLo32(ctx, 0) = s.u32[0];
    mxHi32(ctx, 0) = s.u32[1];
    mxLo32(ctx, 2) = s.u32[2];
    mxHi32(ctx, 2) = s.u32[3];
}

// ---- VU0 macro instructions ------------------------------------------------------
// The dest field's bits: 8 x, 4 y, 2 z, 1 w. VF0 always reads (0, 0, 0, 1),
// whatever the context holds there (a started thread's context is fresh),
// so every read of a vector register goes through mxVf.

MX_INLINE Ps2Reg128 mxVf(const R5900Context* ctx, unsigned r) {
    if (r == 0) {
        Ps2Reg128 one;
        one.u64[0] = 0;
        one.u64[1] = 0x3F80000000000000ull; // z 0.0, w 1.0
        return one;
    }
    return ctx->vf[r];
}

MX_INLINE bool mxLane(unsigned dest, int i) {
    return (dest & (8u >> i)) != 0;
}
MX_INLINE void mxVfStore(R5900Context* ctx, unsigned fd, unsigned dest, const float v[4]) {
    if (fd == 0)
        return;
    for (int i = 0; i < 4; ++i)
        if (mxLane(dest, i))
            ctx->vf[fd].f[i] = v[i];
}
MX_INLINE void mxAccStore(R5900Context* ctx, unsigned dest, const float v[4]) {
    for (int i = 0; i < 4; ++i)
        if (mxLane(dest, i))
            ctx->vuAcc.f[i] = v[i];
}

enum MxVuOp : int { MX_VU_ADD, MX_VU_SUB, MX_VU_MUL, MX_VU_MADD, MX_VU_MSUB, MX_VU_MAX, MX_VU_MIN };
// Where the second operand comes from: ft per lane, a broadcast lane of ft, Q or I.
enum MxVuSource : int { MX_VU_FT, MX_VU_BC, MX_VU_Q, MX_VU_I };

template <int Op, int Source, bool ToAcc>
MX_INLINE void mxVuArith(R5900Context* ctx, unsigned dest, unsigned fd, unsigned fs, unsigned ft,
                         unsigned bc) {
    const Ps2Reg128 s = mxVf(ctx, fs), t = mxVf(ctx, ft);
    float out[4];
    for (int i = 0; i < 4; ++i) {
        const float a = s.f[i];
        float b;
        if constexpr (Source == MX_VU_FT)
            b = t.f[i];
        else if constexpr (Source == MX_VU_BC)
            b = t.f[bc];
        else if constexpr (Source == MX_VU_Q)
            b = ctx->vuQ;
        else
            b = ctx->vuI;
        float r;
        if constexpr (Op == MX_VU_ADD)
            r = mxAdd(a, b);
        else if constexpr (Op == MX_VU_SUB)
            r = mxSub(a, b);
        else if constexpr (Op == MX_VU_MUL)
            r = mxMul(a, b);
        else if constexpr (Op == MX_VU_MADD)
            r = mxMadd(ctx->vuAcc.f[i], a, b);
        else if constexpr (Op == MX_VU_MSUB)
            r = mxMsub(ctx->vuAcc.f[i], a, b);
        else if constexpr (Op == MX_VU_MAX)
            r = mxMax(a, b);
        else
            r = mxMin(a, b);
        out[i] = r;
    }
    if constexpr (ToAcc)
        mxAccStore(ctx, dest, out);
    else
        mxVfStore(ctx, fd, dest, out);
}
// VOPMULA and VOPMSUB: the outer product's x, y and z.
MX_INLINE void mxVuOuter(R5900Context* ctx, unsigned fd, unsigned fs, unsigned ft, bool toAcc) {
    const Ps2Reg128 s = mxVf(ctx, fs), t = mxVf(ctx, ft);
    float out[4] = {0, 0, 0, 0};
    const int a[3] = {1, 2, 0}, b[3] = {2, 0, 1};
    for (int i = 0; i < 3; ++i) {
        const float p = mxMul(s.f[a[i]], t.f[b[i]]);
        out[i] = toAcc ? p : mxSub(ctx->vuAcc.f[i], p);
    }
    if (toAcc)
        mxAccStore(ctx, 0xE, out);
    else
        mxVfStore(ctx, fd, 0xE, out);
}
// VITOFn and VFTOIn: fixed point with n fraction bits.
MX_INLINE void mxVuItof(R5900Context* ctx, unsigned dest, unsigned ft, unsigned fs, int bits) {
    const float scale = 1.0f / static_cast<float>(1u << bits);
    const Ps2Reg128 s = mxVf(ctx, fs);
    float out[4];
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<float>(s.s32[i]) * scale;
    mxVfStore(ctx, ft, dest, out);
}
MX_INLINE void mxVuFtoi(R5900Context* ctx, unsigned dest, unsigned ft, unsigned fs, int bits) {
    if (ft == 0)
        return;
    const float scale = static_cast<float>(1u << bits);
    const Ps2Reg128 s = mxVf(ctx, fs);
    for (int i = 0; i < 4; ++i)
        if (mxLane(dest, i))
            ctx->vf[ft].s32[i] = mxFloatToInt(mxOperand(s.f[i]) * scale);
}
MX_INLINE void mxVuMove(R5900Context* ctx, unsigned dest, unsigned ft, unsigned fs, int kind) {
    const Ps2Reg128 s = mxVf(ctx, fs);
    float out[4];
    for (int i = 0; i < 4; ++i) {
        if (kind == 0) // VMOVE
            out[i] = s.f[i];
        else if (kind == 1) // VMR32
            out[i] = s.f[(i + 1) & 3];
        else // VABS
            out[i] = mxAbs(s.f[i]);
    }
    mxVfStore(ctx, ft, dest, out);
}
// VCLIPw: six flags of x, y, z against +-|ft.w|, shifted in above the last
// three judgements.
MX_INLINE void mxVuClip(R5900Context* ctx, unsigned fs, unsigned ft) {
    const Ps2Reg128 s = mxVf(ctx, fs);
    const float w = mxAbs(mxOperand(mxVf(ctx, ft).f[3]));
    uint32_t flags = 0;
    for (int i = 0; i < 3; ++i) {
        const float v = mxOperand(s.f[i]);
        if (v > w)
            flags |= 1u << (2 * i);
        if (v < -w)
            flags |= 2u << (2 * i);
    }
    ctx->vuClip = ((ctx->vuClip << 6) | flags) & 0xFFFFFFu;
}
MX_INLINE void mxVuDiv(R5900Context* ctx, unsigned fs, unsigned fsf, unsigned ft, unsigned ftf,
                       int kind) {
    const float a = mxVf(ctx, fs).f[fsf];
    const float b = mxVf(ctx, ft).f[ftf];
    if (kind == 0)
        ctx->vuQ = mxDiv(a, b);
    else if (kind == 1)
        ctx->vuQ = mxSqrt(b);
    else
        ctx->vuQ = mxRsqrt(a, b);
}
// The VU0 integer registers; VI0 stays 0.
MX_INLINE void mxViSet(R5900Context* ctx, unsigned i, uint32_t v) {
    if (i != 0 && i < 16)
        ctx->vi[i] = static_cast<uint16_t>(v);
}
MX_INLINE void mxViArith(R5900Context* ctx, unsigned id, unsigned is, unsigned it, int kind,
                         uint32_t raw) {
    const uint16_t s = ctx->vi[is & 15], t = ctx->vi[it & 15];
    switch (kind) {
    case 0:
        mxViSet(ctx, id, s + t);
        break;
    case 1:
        mxViSet(ctx, id, s - t);
        break;
    case 2: { // VIADDI it, is, imm5
        const int32_t imm = static_cast<int32_t>((raw >> 6) & 0x1F) << 27 >> 27;
        mxViSet(ctx, it, static_cast<uint32_t>(s + imm));
        break;
    }
    case 3:
        mxViSet(ctx, id, s & t);
        break;
    default:
        mxViSet(ctx, id, s | t);
        break;
    }
}
// The random register: a 23-bit shift register under the exponent of 1.0.
MX_INLINE void mxVuSetR(R5900Context* ctx, uint32_t bits) {
    const uint32_t r = 0x3F800000u | (bits & 0x7FFFFFu);
    for (int i = 0; i < 4; ++i)
        ctx->vuR.u32[i] = r;
}
MX_INLINE void mxVuRandom(R5900Context* ctx, unsigned dest, unsigned ft, unsigned fs, unsigned fsf,
                          int kind) {
    switch (kind) {
    case 0: { // VRNEXT
        uint32_t r = ctx->vuR.u32[0];
        const uint32_t x = (r >> 4) & 1u;
        const uint32_t y = (r >> 22) & 1u;
        r = (r << 1) ^ x ^ y;
        mxVuSetR(ctx, r);
    }
        [[fallthrough]];
    case 1: // VRGET
        if (ft != 0)
            for (int i = 0; i < 4; ++i)
                if (mxLane(dest, i))
                    ctx->vf[ft].u32[i] = ctx->vuR.u32[0];
        break;
    case 2: // VRINIT
        mxVuSetR(ctx, mxVf(ctx, fs).u32[fsf]);
        break;
    default: // VRXOR
        mxVuSetR(ctx, ctx->vuR.u32[0] ^ mxVf(ctx, fs).u32[fsf]);
        break;
    }
}
MX_INLINE void mxVmfir(R5900Context* ctx, unsigned dest, unsigned ft, unsigned is) {
    if (ft == 0)
        return;
    const int32_t v = static_cast<int16_t>(ctx->vi[is & 15]);
    for (int i = 0; i < 4; ++i)
        if (mxLane(dest, i))
            ctx->vf[ft].s32[i] = v;
}
// CFC2 and CTC2: VI0-VI15, then the control registers.
MX_INLINE uint32_t mxCfc2(const R5900Context* ctx, unsigned r) {
    if (r < 16)
        return ctx->vi[r];
    switch (r) {
    case 16:
        return ctx->vuStatus;
    case 17:
        return ctx->vuMac;
    case 18:
        return ctx->vuClip;
    case 20:
        return ctx->vuR.u32[0] & 0x7FFFFFu;
    case 21:
        return mxFloatBits(ctx->vuI);
    case 22:
        return mxFloatBits(ctx->vuQ);
    case 26:
        return ctx->vuTpc;
    case 27: {
        uint32_t v;
        mxCopy(&v, &ctx->reserved1184[0], 4);
        return v;
    }
    case 28:
        return ctx->fbrst;
    case 29:
        return ctx->vpuStat;
    default:
        return 0;
    }
}
MX_INLINE void mxCtc2(R5900Context* ctx, unsigned r, uint32_t v) {
    if (r < 16) {
        mxViSet(ctx, r, v);
        return;
    }
    switch (r) {
    case 16:
        ctx->vuStatus = static_cast<uint16_t>((ctx->vuStatus & 0x3Fu) | (v & 0xFC0u));
        break;
    case 18:
        ctx->vuClip = v & 0xFFFFFFu;
        break;
    case 20:
        mxVuSetR(ctx, v);
        break;
    case 21:
        ctx->vuI = mxBitsFloat(v);
        break;
    case 22:
        ctx->vuQ = mxBitsFloat(v);
        break;
    case 27: // CMSAR0, the start of VCALLMSR
        mxCopy(&ctx->reserved1184[0], &v, 4);
        break;
    case 28:
        ctx->fbrst = v;
        break;
    default:
        break;
    }
}

// ---- COP0 ----------------------------------------------------------------------
// The registers the context names, plus BadVAddr, Count, Compare and Config
// in the words the runtime leaves to the translated code.

MX_INLINE uint32_t* mxCop0Register(R5900Context* ctx, unsigned r) {
    uint32_t* spare = reinterpret_cast<uint32_t*>(ctx->reserved1336);
    switch (r) {
    case 0:
        return &ctx->cop0Index;
    case 1:
        return &ctx->cop0Random;
    case 2:
        return &ctx->cop0EntryLo0;
    case 3:
        return &ctx->cop0EntryLo1;
    case 8:
        return &spare[0];
    case 9:
        return &spare[1];
    case 11:
        return &spare[2];
    case 12:
        return &ctx->cop0Status;
    case 13:
        return &ctx->cop0Cause;
    case 14:
        return &ctx->cop0Epc;
    case 15:
        return &ctx->cop0PrId;
    case 16:
        return &spare[3];
    default:
        return nullptr;
    }
}
MX_INLINE uint32_t mxMfc0(R5900Context* ctx, unsigned r) {
    uint32_t* p = mxCop0Register(ctx, r);
    if (p == nullptr)
        return 0;
    // Count advances with every read, so a polling loop always sees time pass.
    if (r == 9)
        *p += 64;
    return *p;
}
MX_INLINE void mxMtc0(R5900Context* ctx, unsigned r, uint32_t v) {
    if (r == 15 || r == 1)
        return;
    if (uint32_t* p = mxCop0Register(ctx, r))
        *p = v;
}

// ---- Guest memory --------------------------------------------------------------
// Plain RDRAM (the first 32 MiB, naturally aligned) is read in place. Stores
// take the fast path only outside the code set's own code, whose stores the
// runtime must see to mark modified code. Everything else goes through the
// runtime's services; a faulting access moves pc to the exception vector, and
// the translated code then returns to the dispatcher.

#define MX_RDRAM_SIZE 0x2000000u

#ifndef MX_CODE_START
#define MX_CODE_START 0u
#define MX_CODE_SIZE 0u
#endif

MX_INLINE bool mxFastLoad(uint32_t address, unsigned width) {
    return address < MX_RDRAM_SIZE && (address & (width - 1)) == 0;
}
MX_INLINE bool mxFastStore(uint32_t address, unsigned width) {
#if MX_CODE_SIZE
    if (address - MX_CODE_START < MX_CODE_SIZE)
        return false;
#endif
    return address < MX_RDRAM_SIZE && (address & (width - 1)) == 0;
}

struct MxGuest {
    uint8_t* rdram;
    R5900Context* ctx;
    PS2Runtime* runtime;
    const Ps2HostApi* api;
    // The branch whose delay slot this code is, or 0: an exception raised
    // there returns to the branch, with Cause.BD set.
    uint32_t branch = 0;
};

// The loop-tick service gets no context pointer, yet the kernel may read
// the running thread's registers during the tick (the status snapshot): every
// register the body changed reaches the context before the call.
MX_INLINE void mxShowContext(R5900Context* ctx) {
    __asm__ volatile("" : : "r"(ctx) : "memory");
}
// A value the compiler cannot see through, so that a way back into the
// function through its entry switch stays a way of its own.
MX_INLINE uint32_t mxOpaque(uint32_t value) {
    __asm__("" : "+r"(value));
    return value;
}

// Around every service call that may raise a guest exception: pc names the
// instruction, and a delay slot is flagged as one.
MX_INLINE void mxEnterService(const MxGuest& g, uint32_t at) {
    g.ctx->pc = at;
    if (g.branch != 0) {
        g.ctx->inDelaySlot = 1;
        g.ctx->branchPc = g.branch;
    }
}
// False when the service raised an exception (pc then is the vector).
MX_INLINE bool mxLeaveService(const MxGuest& g, uint32_t at) {
    g.ctx->inDelaySlot = 0;
    return g.ctx->pc == at;
}
MX_INLINE void mxRaise(const MxGuest& g, uint32_t at, int32_t code) {
    mxEnterService(g, at);
    g.api->raiseException(nullptr, g.ctx, code);
}

// The fast path of each access alone: false leaves the access to the
// service. The generated code takes it on its own register copies and
// moves them to the context only for the service.
MX_INLINE bool mxTryLoad8(const uint8_t* rdram, uint32_t a, uint8_t& v) {
    if (a >= MX_RDRAM_SIZE)
        return false;
    v = rdram[a];
    return true;
}
#define MX_TRY_LOAD(width, type)                                                                   \
    MX_INLINE bool mxTryLoad##width(const uint8_t* rdram, uint32_t a, type& v) {                   \
        if (!mxFastLoad(a, sizeof(type)))                                                          \
            return false;                                                                          \
        mxCopy(&v, rdram + a, sizeof(type));                                                       \
        return true;                                                                               \
    }
MX_TRY_LOAD(16, uint16_t)
MX_TRY_LOAD(32, uint32_t)
MX_TRY_LOAD(64, uint64_t)
MX_TRY_LOAD(128, Ps2Reg128)
#undef MX_TRY_LOAD
#define MX_TRY_STORE(width, type)                                                                  \
    MX_INLINE bool mxTryStore##width(uint8_t* rdram, uint32_t a, const type& v) {                  \
        if (!mxFastStore(a, sizeof(type)))                                                         \
            return false;                                                                          \
        mxCopy(rdram + a, &v, sizeof(type));                                                       \
        return true;                                                                               \
    }
MX_TRY_STORE(8, uint8_t)
MX_TRY_STORE(16, uint16_t)
MX_TRY_STORE(32, uint32_t)
MX_TRY_STORE(64, uint64_t)
MX_TRY_STORE(128, Ps2Reg128)
#undef MX_TRY_STORE

// Each accessor returns false when the access raised a guest exception.
#define MX_LOAD(width, type, service)                                                              \
    MX_INLINE bool mxLoad##width(const MxGuest& g, uint32_t at, uint32_t a, type& v) {             \
        if (mxTryLoad##width(g.rdram, a, v))                                                       \
            return true;                                                                           \
        mxEnterService(g, at);                                                                     \
        service;                                                                                   \
        return mxLeaveService(g, at);                                                              \
    }
MX_LOAD(8, uint8_t, v = g.api->read8(g.runtime, g.rdram, g.ctx, a))
MX_LOAD(16, uint16_t, v = g.api->read16(g.runtime, g.rdram, g.ctx, a))
MX_LOAD(32, uint32_t, v = g.api->read32(g.runtime, g.rdram, g.ctx, a))
MX_LOAD(64, uint64_t, v = g.api->read64(g.runtime, g.rdram, g.ctx, a))
MX_LOAD(128, Ps2Reg128, g.api->read128(g.runtime, g.rdram, g.ctx, a, &v))
#undef MX_LOAD
#define MX_STORE(width, type, service)                                                             \
    MX_INLINE bool mxStore##width(const MxGuest& g, uint32_t at, uint32_t a, const type& v) {      \
        if (mxTryStore##width(g.rdram, a, v))                                                      \
            return true;                                                                           \
        mxEnterService(g, at);                                                                     \
        service;                                                                                   \
        return mxLeaveService(g, at);                                                              \
    }
MX_STORE(8, uint8_t, g.api->write8(g.runtime, g.rdram, g.ctx, a, v))
MX_STORE(16, uint16_t, g.api->write16(g.runtime, g.rdram, g.ctx, a, v))
MX_STORE(32, uint32_t, g.api->write32(g.runtime, g.rdram, g.ctx, a, v))
MX_STORE(64, uint64_t, g.api->write64(g.runtime, g.rdram, g.ctx, a, v))
MX_STORE(128, Ps2Reg128, g.api->write128(g.runtime, g.rdram, g.ctx, a, &v))
#undef MX_STORE

// The slow path of every access in the generated code, out of line and
// shared by all of them: the service with pc and the delay-slot flag set
// around it. The memory services neither read nor change the general
// registers, so the caller keeps its register copies across the call and
// writes them back only when pc moved (the service raised an exception and
// the code leaves for the vector).
#define MX_SLOW static __attribute__((noinline, cold, unused))
#define MX_SLOW_LOAD(width, type, service)                                                         \
    MX_SLOW type mxSlowLoad##width(const MxGuest& g, uint32_t at, uint32_t a) {                    \
        type v;                                                                                    \
        mxEnterService(g, at);                                                                     \
        service;                                                                                   \
        g.ctx->inDelaySlot = 0;                                                                    \
        return v;                                                                                  \
    }
MX_SLOW_LOAD(8, uint8_t, v = g.api->read8(g.runtime, g.rdram, g.ctx, a))
MX_SLOW_LOAD(16, uint16_t, v = g.api->read16(g.runtime, g.rdram, g.ctx, a))
MX_SLOW_LOAD(32, uint32_t, v = g.api->read32(g.runtime, g.rdram, g.ctx, a))
MX_SLOW_LOAD(64, uint64_t, v = g.api->read64(g.runtime, g.rdram, g.ctx, a))
MX_SLOW_LOAD(128, Ps2Reg128, g.api->read128(g.runtime, g.rdram, g.ctx, a, &v))
#undef MX_SLOW_LOAD
#define MX_SLOW_STORE(width, type, service)                                                        \
    MX_SLOW bool mxSlowStore##width(const MxGuest& g, uint32_t at, uint32_t a, type v) {           \
        mxEnterService(g, at);                                                                     \
        service;                                                                                   \
        return mxLeaveService(g, at);                                                              \
    }
MX_SLOW_STORE(8, uint8_t, g.api->write8(g.runtime, g.rdram, g.ctx, a, v))
MX_SLOW_STORE(16, uint16_t, g.api->write16(g.runtime, g.rdram, g.ctx, a, v))
MX_SLOW_STORE(32, uint32_t, g.api->write32(g.runtime, g.rdram, g.ctx, a, v))
MX_SLOW_STORE(64, uint64_t, g.api->write64(g.runtime, g.rdram, g.ctx, a, v))
MX_SLOW_STORE(128, Ps2Reg128, g.api->write128(g.runtime, g.rdram, g.ctx, a, &v))
#undef MX_SLOW_STORE

// The unaligned word and doubleword forms on a little-endian EE: merge the
// part of the aligned memory word that the byte offset selects.
MX_INLINE uint32_t mxLwlValue(uint32_t reg, uint32_t mem, unsigned byte) {
    return (reg & (0x00FFFFFFu >> (byte * 8))) | (mem << (24 - byte * 8));
}
MX_INLINE uint32_t mxLwrValue(uint32_t reg, uint32_t mem, unsigned byte) {
    return (reg & (0xFFFFFF00u << (24 - byte * 8))) | (mem >> (byte * 8));
}
MX_INLINE uint32_t mxSwlValue(uint32_t reg, uint32_t mem, unsigned byte) {
    return (mem & (0xFFFFFF00u << (byte * 8))) | (reg >> (24 - byte * 8));
}
MX_INLINE uint32_t mxSwrValue(uint32_t reg, uint32_t mem, unsigned byte) {
    return (mem & (0x00FFFFFFu >> (24 - byte * 8))) | (reg << (byte * 8));
}
MX_INLINE uint64_t mxLdlValue(uint64_t reg, uint64_t mem, unsigned byte) {
    return (reg & (0x00FFFFFFFFFFFFFFull >> (byte * 8))) | (mem << (56 - byte * 8));
}
MX_INLINE uint64_t mxLdrValue(uint64_t reg, uint64_t mem, unsigned byte) {
    return (reg & (0xFFFFFFFFFFFFFF00ull << (56 - byte * 8))) | (mem >> (byte * 8));
}
MX_INLINE uint64_t mxSdlValue(uint64_t reg, uint64_t mem, unsigned byte) {
    return (mem & (0xFFFFFFFFFFFFFF00ull << (byte * 8))) | (reg >> (56 - byte * 8));
}
MX_INLINE uint64_t mxSdrValue(uint64_t reg, uint64_t mem, unsigned byte) {
    return (mem & (0x00FFFFFFFFFFFFFFull >> (56 - byte * 8))) | (reg << (byte * 8));
}

// VU0 data memory as the EE sees it (4 KiB at 0x11004000), addressed by
// VI in quadwords.
#define MX_VU0_DATA 0x11004000u
MX_INLINE uint32_t mxVu0Address(uint16_t vi) {
    return MX_VU0_DATA + (static_cast<uint32_t>(vi) & 0xFFu) * 16u;
}
