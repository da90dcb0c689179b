// The divide unit's instructions DIV, SQRT and RSQRT, which write Q.
//
// Q has two instances in the register block: the current one (the Q
// register) and the one a divide in flight writes (the pending word). The
// pair's qWrite names the instance a result goes to, qRead the one an
// upper instruction sees; the block compiler flips them when the latency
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

std::uint32_t ftOf(std::uint32_t w) {
    return (w >> 16) & 31;
}
std::uint32_t fsOf(std::uint32_t w) {
    return (w >> 11) & 31;
}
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
    const int ftf = static_cast<int>((w >> 23) & 3);
    const RegOperand ft = ftf != 0 ? ra.allocVf(static_cast<int>(ftOf(w)), 0, ftfBit(w), true)
                                   : ra.allocVf(static_cast<int>(ftOf(w)), -1, 0, true);
    const RegOperand fs = ra.allocVf(static_cast<int>(fsOf(w)), 0, fsfBit(w), true);
    const RegOperand t = ra.allocTemp();
    const JumpPatch divisor = jumpUnlessZero(ft, t);
    zeroDivisorFlags(mVU, fs, t);
    // The largest float with the sign of the quotient.
    Simd(ops::XORPS, fs, ft);
    Simd(ops::ANDPS, fs, Mem(16, kSignMask));
    Simd(ops::ORPS, fs, Mem(16, kLargest));
    const JumpPatch done = JumpPatch::Create(4, condAlways);
    divisor.SetTarget(1);
    setDivisionFlags(mVU, 0);
    clampedArith(mVU, clampedDiv, true, fs, ft);
    resultClamp(mVU, fs, 8, true);
    done.SetTarget(4);
    writeQ(mVU, fs);
    ra.clearNeeded(fs);
    ra.clearNeeded(ft);
    ra.clearNeeded(t);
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
    setDivisionFlags(mVU, 0);
    MoveFromXmm(eax, ft);
    Test(eax, eax);
    const JumpPatch positive = JumpPatch::Create(1, condNS);
    setDivisionFlags(mVU, kInvalid);
    Simd(ops::ANDPS, ft, Mem(16, kAbsMask));
    positive.SetTarget(1);
    if (clampMode(mVU) >= 1)
        Simd(ops::MINSS, ft, Mem(4, kLargest));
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
    setDivisionFlags(mVU, 0);
    MoveFromXmm(eax, ft);
    Test(eax, eax);
    const JumpPatch positive = JumpPatch::Create(1, condNS);
    setDivisionFlags(mVU, kInvalid);
    Simd(ops::ANDPS, ft, Mem(16, kAbsMask));
    positive.SetTarget(1);
    Simd(ops::SQRTSS, ft, ft);
    const JumpPatch divisor = jumpUnlessZero(ft, t);
    zeroDivisorFlags(mVU, fs, t);
    // The largest float with the sign of fs.
    Simd(ops::ANDPS, fs, Mem(16, kSignMask));
    Simd(ops::ORPS, fs, Mem(16, kLargest));
    const JumpPatch done = JumpPatch::Create(4, condAlways);
    divisor.SetTarget(1);
    clampedArith(mVU, clampedDiv, true, fs, ft);
    resultClamp(mVU, fs, 8, true);
    done.SetTarget(4);
    writeQ(mVU, fs);
    ra.clearNeeded(fs);
    ra.clearNeeded(ft);
    ra.clearNeeded(t);
}
