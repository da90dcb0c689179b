// The divide unit's instructions DIV, SQRT and RSQRT, which write Q, and
// the elementary-function unit's thirteen, which write P (VU1 only).
//
// Q has two instances in the register block: the current one (the Q
// register) and the one a divide in flight writes (the pending word); P
// likewise. The pair's qWrite names the instance a result goes to, qRead
// the one an upper instruction sees; the block compiler flips them when the latency
// has passed and puts the current value back into the Q register at every
// block end.

#include "MicroVuInternal.h"

#include "orvex/emitter/Simd.h"

using namespace x86Emitter;
using namespace mvu;

namespace {

alignas(16) const std::uint32_t kAbsMask[4] = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
alignas(16) const std::uint32_t kSignMask[4] = {0x80000000, 0x80000000, 0x80000000, 0x80000000};
alignas(16) const std::uint32_t kLargest[4] = {0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF};

constexpr std::uint32_t kInvalid = 0x1040000;
constexpr std::uint32_t kByZero = 0x2080000;

// The fsf and ftf components as mask bits (x 8 ... w 1).
std::uint32_t fsfBit(std::uint32_t w) {
    return 8u >> ((w >> 21) & 3);
}
std::uint32_t ftfBit(std::uint32_t w) {
    return 8u >> ((w >> 23) & 3);
}

void analyzeDivide(MicroVuState& mVU, bool readsFs, std::uint8_t latency) {
    const std::uint32_t w = mVU.code;
    if (readsFs)
        analyzeVfRead(mVU, fsOf(w), fsfBit(w), mVU.info->lowerRead[0]);
    analyzeVfRead(mVU, ftOf(w), ftfBit(w), mVU.info->lowerRead[1]);
    mVU.info->stall = std::max(mVU.info->stall, mVU.pipe.qWait);
    mVU.pending.qWait = latency;
}

// Lane 0 of `value` is +0, -0 or a denormal: the jump taken when it is not.
JumpPatch jumpUnlessZero(RegOperand value, RegOperand t) {
    Simd(ops::XORPS, t, t);
    SimdCmp(ops::CMPSS, cmpEQ, t, t, value);
    MoveFromXmm(eax, t);
    Test(eax, eax);
    return JumpPatch::Create(1, condE);
}

void setDivisionFlags(MicroVuState& mVU, std::uint32_t value) {
    Mov(wordMem(&mVU.divisionFlags), static_cast<std::int32_t>(value));
}

// divisionFlags = invalid when lane 0 of `fs` is zero, else divide by zero.
void zeroDivisorFlags(MicroVuState& mVU, RegOperand fs, RegOperand t) {
    const JumpPatch nonZero = jumpUnlessZero(fs, t);
    setDivisionFlags(mVU, kInvalid);
    const JumpPatch done = JumpPatch::Create(1, condAlways);
    nonZero.SetTarget(1);
    setDivisionFlags(mVU, kByZero);
    done.SetTarget(1);
}

void writeQ(MicroVuState& mVU, RegOperand result) {
    MoveSSStore(qMem(mVU, mVU.info->qWrite), result);
}

// divisionFlags = invalid when lane 0 is below zero, else 0; lane 0 loses
// its sign. A -0 and a negative denormal read as zero, which is not below
// zero: no invalid.
void absoluteSource(MicroVuState& mVU, RegOperand ft) {
    setDivisionFlags(mVU, 0);
    MoveFromXmm(eax, ft);
    Test(eax, eax);
    const JumpPatch positive = JumpPatch::Create(1, condNS);
    Simd(ops::ANDPS, ft, Mem(16, kAbsMask));
    Test(eax, 0x7F800000);
    const JumpPatch zero = JumpPatch::Create(1, condE);
    setDivisionFlags(mVU, kInvalid);
    zero.SetTarget(1);
    positive.SetTarget(1);
}

// Q = fs / ft; for a zero ft the division flags and the largest float with
// the sign of the quotient (DIV) or of fs alone (RSQRT). DIV clears the
// flags of a quotient, RSQRT keeps its I of a negative source.
void emitQuotient(MicroVuState& mVU, RegOperand fs, RegOperand ft, RegOperand t, bool isDiv) {
    const JumpPatch divisor = jumpUnlessZero(ft, t);
    zeroDivisorFlags(mVU, fs, t);
    if (isDiv)
        Simd(ops::XORPS, fs, ft);
    Simd(ops::ANDPS, fs, Mem(16, kSignMask));
    Simd(ops::ORPS, fs, Mem(16, kLargest));
    const JumpPatch done = JumpPatch::Create(4, condAlways);
    divisor.SetTarget(1);
    if (isDiv)
        setDivisionFlags(mVU, 0);
    clampedArith(mVU, clampedDiv, true, fs, ft);
    resultClamp(mVU, fs, 8, true);
    done.SetTarget(4);
    writeQ(mVU, fs);
    VuRegAllocator& ra = regAlloc(mVU);
    ra.clearNeeded(fs);
    ra.clearNeeded(ft);
    ra.clearNeeded(t);
}

} // namespace

void mVU_DIV(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        analyzeDivide(mVU, true, 7);
        return;
    }
    if (pass != 1)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    // A copy even for the x lane: the operand clamps of the division
    // change it, and the register keeps its bits.
    const RegOperand ft = ra.allocVf(static_cast<int>(ftOf(w)), 0, ftfBit(w), true);
    const RegOperand fs = ra.allocVf(static_cast<int>(fsOf(w)), 0, fsfBit(w), true);
    const RegOperand t = ra.allocTemp();
    finiteOperand(ft);
    finiteOperand(fs);
    emitQuotient(mVU, fs, ft, t, true);
}

void mVU_SQRT(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        analyzeDivide(mVU, false, 7);
        return;
    }
    if (pass != 1)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    const RegOperand ft = ra.allocVf(static_cast<int>(ftOf(w)), 0, ftfBit(w), true);
    finiteOperand(ft);
    absoluteSource(mVU, ft);
    Simd(ops::SQRTSS, ft, ft);
    writeQ(mVU, ft);
    ra.clearNeeded(ft);
}

void mVU_RSQRT(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        analyzeDivide(mVU, true, 13);
        return;
    }
    if (pass != 1)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    const RegOperand ft = ra.allocVf(static_cast<int>(ftOf(w)), 0, ftfBit(w), true);
    const RegOperand fs = ra.allocVf(static_cast<int>(fsOf(w)), 0, fsfBit(w), true);
    const RegOperand t = ra.allocTemp();
    // An exponent-255 pattern is the largest float of its sign at every
    // mode: the VU has no infinity or NaN to root or divide.
    finiteOperand(ft);
    finiteOperand(fs);
    absoluteSource(mVU, ft);
    Simd(ops::SQRTSS, ft, ft);
    emitQuotient(mVU, fs, ft, t, false);
}

// ---- the elementary-function unit (VU1), which writes P ---------------------------

namespace {

alignas(16) const std::uint32_t kOne[4] = {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000};
alignas(16) const std::uint32_t kQuarterPi[4] = {0x3F490FDB, 0x3F490FDB, 0x3F490FDB, 0x3F490FDB};
const std::uint32_t kAtan[8] = {0x3F7FFFF5, 0xBEAAA61C, 0x3E4C40A6, 0xBE0E6C63,
                                0x3DC577DF, 0xBD6501C4, 0x3CB31652, 0xBB84D7E7};
const std::uint32_t kSin[4] = {0xBE2AAAA4, 0x3C08873E, 0xB94FB21F, 0x362E9C14};
const std::uint32_t kExp[6] = {0x3E7FFFA8, 0x3D0007F4, 0x3B29D3FF,
                               0x3933E553, 0x36B63510, 0x353961AC};

enum EfuForm { efuSingle, efuVector, efuAllLanes };

bool analyzeEfu(MicroVuState& mVU, EfuForm form, std::uint8_t latency) {
    if (mVU.index == 0) {
        mVU.info->lowerNop = true;
        return false;
    }
    const std::uint32_t w = mVU.code;
    analyzeVfRead(mVU, fsOf(w), form == efuSingle ? fsfBit(w) : destOf(w), mVU.info->lowerRead[0]);
    const std::uint8_t p = mVU.pipe.pWait;
    mVU.info->stall = std::max<std::uint8_t>(mVU.info->stall, p > 0 ? p - 1 : 0);
    mVU.pending.pWait = latency;
    return true;
}

// The source (lane 0 of a single-component form), scratch registers and
// the result's store into the P instance the pair writes. P holds a value
// the VU can hold at every clamp mode: the source is limited as the divide
// unit's operands are, and so is every quotient and the result, for a
// division by zero is the one step that leaves the finite range (the
// host's truncating mode keeps sums and products of finite values finite).
struct Efu {
    MicroVuState& mVU;
    VuRegAllocator& ra;
    RegOperand src;
    RegOperand temps[6];
    int used = 0;

    Efu(MicroVuState& m, EfuForm form) : mVU(m), ra(regAlloc(m)) {
        const std::uint32_t w = m.code;
        const std::uint32_t mask = form == efuSingle     ? fsfBit(w)
                                   : form == efuAllLanes ? 15
                                                         : destOf(w);
        src = ra.allocVf(static_cast<int>(fsOf(w)), 0, mask, true);
        finiteOperand(src);
    }
    // At most five scratch registers (EEXP, EATANxy, EATANxz).
    RegOperand temp() {
        temps[used] = ra.allocTemp();
        return temps[used++];
    }
    RegOperand copy(RegOperand from) {
        const RegOperand r = temp();
        MoveVector(movAlignedPs, r, from);
        return r;
    }
    void add(RegOperand d, RegOperand s) { clampedArith(mVU, clampedAdd, true, d, s); }
    void sub(RegOperand d, RegOperand s) { clampedArith(mVU, clampedSub, true, d, s); }
    void mul(RegOperand d, RegOperand s) { clampedArith(mVU, clampedMul, true, d, s); }
    void div(RegOperand d, RegOperand s) {
        clampedArith(mVU, clampedDiv, true, d, s);
        finiteResult(d);
    }
    // pq = 1 / pq, limited: a zero pq (a denormal too) stays the zero of
    // its sign when `zeroKept` (ERCPR, ERSADD, ERLENG), else its quotient
    // is the largest float of that sign (ERSQRT, EEXP).
    void reciprocal(RegOperand pq, bool zeroKept) {
        const RegOperand r = temp();
        if (!zeroKept) {
            oneOver(pq, r);
            return;
        }
        const JumpPatch nonZero = jumpUnlessZero(pq, r);
        Simd(ops::ANDPS, pq, Mem(16, kSignMask));
        const JumpPatch done = JumpPatch::Create(4, condAlways);
        nonZero.SetTarget(1);
        oneOver(pq, r);
        done.SetTarget(4);
    }
    void oneOver(RegOperand pq, RegOperand r) {
        MoveSSLoad(r, Mem(4, kOne));
        div(r, pq);
        MoveVector(movAlignedPs, pq, r);
    }
    // x*x + y*y + z*z into lane 0.
    RegOperand sumOfSquares() {
        const RegOperand pq = copy(src);
        SimdImm(ops::DPPS, pq, pq, src, 0x71);
        return pq;
    }
    void finish(RegOperand result) {
        finiteResult(result);
        MoveSSStore(pMem(mVU, mVU.info->pWrite), result);
        ra.clearNeeded(src);
        for (int k = 0; k < used; ++k)
            ra.clearNeeded(temps[k]);
    }
};

void atanSeries(Efu& e, RegOperand u, RegOperand pq) {
    MoveVector(movAlignedPs, pq, u);
    Simd(ops::MULSS, pq, Mem(4, &kAtan[0]));
    const RegOperand b = e.copy(u);
    const RegOperand a = e.temp();
    for (int k = 1; k < 8; ++k) {
        e.mul(b, u);
        e.mul(b, u);
        MoveVector(movAlignedPs, a, b);
        Simd(ops::MULSS, a, Mem(4, &kAtan[k]));
        e.add(pq, a);
    }
    Simd(ops::ADDSS, pq, Mem(4, kQuarterPi));
}

// EATANxy and EATANxz: u = (other - x) / (x + other).
void atanPair(MicroVuState& mVU, std::uint8_t lane) {
    Efu e(mVU, efuAllLanes);
    const RegOperand u = e.temp();
    SimdImm(ops::PSHUFD, u, e.src, lane);
    const RegOperand pq = e.copy(u);
    e.sub(u, e.src);
    const RegOperand v = e.copy(e.src);
    e.add(v, pq);
    e.div(u, v);
    atanSeries(e, u, pq);
    e.finish(pq);
}

} // namespace

#define MVU_EFU_ANALYSIS(form, latency)                                                            \
    if (pass == 0) {                                                                               \
        analyzeEfu(mVU, form, latency);                                                            \
        return;                                                                                    \
    }                                                                                              \
    if (pass != 1 || mVU.index == 0)                                                               \
        return;

void mVU_ESADD(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuVector, 11)
    Efu e(mVU, efuVector);
    e.finish(e.sumOfSquares());
}

void mVU_ERSADD(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuVector, 18)
    Efu e(mVU, efuVector);
    const RegOperand pq = e.sumOfSquares();
    e.reciprocal(pq, true);
    e.finish(pq);
}

void mVU_ELENG(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuVector, 18)
    Efu e(mVU, efuVector);
    const RegOperand pq = e.sumOfSquares();
    Simd(ops::SQRTSS, pq, pq);
    e.finish(pq);
}

void mVU_ERLENG(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuVector, 24)
    Efu e(mVU, efuVector);
    const RegOperand pq = e.sumOfSquares();
    Simd(ops::SQRTSS, pq, pq);
    e.reciprocal(pq, true);
    e.finish(pq);
}

// (x + w) + (y + z).
void mVU_ESUM(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuVector, 12)
    Efu e(mVU, efuVector);
    const RegOperand t = e.temp();
    SimdImm(ops::PSHUFD, t, e.src, 0x1B);
    const RegOperand s = e.copy(e.src);
    clampedArith(mVU, clampedAdd, false, s, t);
    SimdImm(ops::PSHUFD, t, s, 0x01);
    e.add(s, t);
    e.finish(s);
}

void mVU_ERCPR(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuSingle, 12)
    Efu e(mVU, efuSingle);
    const RegOperand pq = e.copy(e.src);
    e.reciprocal(pq, true);
    e.finish(pq);
}

void mVU_ESQRT(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuSingle, 12)
    Efu e(mVU, efuSingle);
    const RegOperand pq = e.copy(e.src);
    Simd(ops::ANDPS, pq, Mem(16, kAbsMask));
    Simd(ops::SQRTSS, pq, pq);
    e.finish(pq);
}

void mVU_ERSQRT(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuSingle, 18)
    Efu e(mVU, efuSingle);
    const RegOperand pq = e.copy(e.src);
    Simd(ops::ANDPS, pq, Mem(16, kAbsMask));
    Simd(ops::SQRTSS, pq, pq);
    e.reciprocal(pq, false);
    e.finish(pq);
}

// x + S2 x^3 + S3 x^5 + S4 x^7 + S5 x^9, summed in that order.
void mVU_ESIN(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuSingle, 29)
    Efu e(mVU, efuSingle);
    const RegOperand pq = e.copy(e.src);
    const RegOperand s = e.copy(e.src);
    e.mul(s, e.src);
    const RegOperand a = e.copy(s);
    e.mul(s, pq);
    const RegOperand b = e.copy(s);
    for (int k = 0; k < 3; ++k) {
        MoveVector(movAlignedPs, s, b);
        Simd(ops::MULSS, s, Mem(4, &kSin[k]));
        e.add(pq, s);
        e.mul(b, a);
    }
    Simd(ops::MULSS, b, Mem(4, &kSin[3]));
    e.add(pq, b);
    e.finish(pq);
}

// The series of u = (x - 1) / (x + 1), plus pi/4.
void mVU_EATAN(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuSingle, 54)
    Efu e(mVU, efuSingle);
    const RegOperand u = e.copy(e.src);
    Simd(ops::SUBSS, u, Mem(4, kOne));
    const RegOperand pq = e.copy(e.src);
    Simd(ops::ADDSS, pq, Mem(4, kOne));
    e.div(u, pq);
    atanSeries(e, u, pq);
    e.finish(pq);
}

void mVU_EATANxy(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuAllLanes, 54)
    atanPair(mVU, 0x01);
}

void mVU_EATANxz(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuAllLanes, 54)
    atanPair(mVU, 0x02);
}

// 1 / (1 + E1 x + ... + E6 x^6)^4.
void mVU_EEXP(MicroVuState& mVU, int pass) {
    MVU_EFU_ANALYSIS(efuSingle, 44)
    Efu e(mVU, efuSingle);
    const RegOperand x = e.src;
    const RegOperand pq = e.copy(x);
    Simd(ops::MULSS, pq, Mem(4, &kExp[0]));
    Simd(ops::ADDSS, pq, Mem(4, kOne));
    const RegOperand a = e.copy(x);
    e.mul(a, x);
    const RegOperand b = e.copy(a);
    for (int k = 1; k < 4; ++k) {
        Simd(ops::MULSS, a, Mem(4, &kExp[k]));
        e.add(pq, a);
        e.mul(b, x);
        MoveVector(movAlignedPs, a, b);
    }
    Simd(ops::MULSS, a, Mem(4, &kExp[4]));
    e.add(pq, a);
    e.mul(b, x);
    Simd(ops::MULSS, b, Mem(4, &kExp[5]));
    e.add(pq, b);
    e.mul(pq, pq);
    e.mul(pq, pq);
    e.reciprocal(pq, false);
    e.finish(pq);
}

#undef MVU_EFU_ANALYSIS
