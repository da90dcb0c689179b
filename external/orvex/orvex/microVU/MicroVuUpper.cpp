// The upper (FMAC) instructions: the arithmetic family with its clamps and
// the MAC and status updates, ACC forms, MAX and MINI, ABS, the conversions,
// CLIP and the outer product.

#include "MicroVuInternal.h"

#include "orvex/emitter/Simd.h"

using namespace x86Emitter;
using namespace mvu;

namespace {

// The kind and the operand form are what the per-opcode entries at the end hand to the generic
// emitters, which share one scheme: pass 0 records reads, writes and flag use, pass 1 emits code,
// pass 3 marks flag writers. kAdd, kSub and kMul also index the opcode arrays in emitSimdOp, so
// their values are fixed; kAddI and kDiv are mapped there first.
enum ArithKind { kAdd = 0, kSub = 1, kMul = 2, kMax = 3, kMin = 4, kAddI = 5, kDiv = 6 };
enum OperandForm { formPlain = 1, formBc = 2, formI = 3, formQ = 4 };

constexpr int kAcc = VuRegAllocator::kAcc;

// The component number, 0 for x up to 3 for w. It serves both as a mask, 8 >> bc, and as a
// shuffle, 0x55 * bc.
std::uint32_t bcOf(std::uint32_t w) {
    return w & 3;
}

// Masks run x = 8, y = 4, z = 2, w = 1. An empty mask is not single and takes the packed path.
bool isSingle(std::uint32_t mask) {
    return mask == 8 || mask == 4 || mask == 2 || mask == 1;
}

// Lane 0 exchanged with the lane of a single non-x component.
std::uint8_t swapShuffle(std::uint32_t mask) {
    // Each pattern swaps two lanes and leaves the others, so applying it twice restores the
    // register; the ACC code depends on that. Any mask other than 4 and 2 gets the w pattern, so
    // callers must rule out x and multi-component masks first.
    return mask == 4 ? 0xE1 : mask == 2 ? 0xC6 : 0x27;
}

// Reverses the four bits, because the instruction has x in bit 3 while BLENDPS has lane 0 in bit
// 0: xy, 12, becomes 3.
std::uint8_t blendBits(std::uint32_t mask) {
    return static_cast<std::uint8_t>(((mask >> 3) & 1) | ((mask >> 1) & 2) | ((mask << 1) & 4) |
                                     ((mask << 3) & 8));
}

// The same reversal as blendBits, here as a table for the flag masks: entry 12 is 3.
constexpr std::uint8_t kReversedMask[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

alignas(16) const std::uint32_t kAbsMask[4] = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
// The largest float pattern below 2^31, which is 0x4F000000. Anything above it, compared as a
// signed integer, is too large for a 32-bit result.
alignas(16) const std::uint32_t kFtoiLimit[4] = {0x4EFFFFFF, 0x4EFFFFFF, 0x4EFFFFFF, 0x4EFFFFFF};
alignas(16) const std::uint32_t kSignBits[4] = {0x80000000, 0x80000000, 0x80000000, 0x80000000};
alignas(16) const std::uint32_t kExponent[4] = {0x7F800000, 0x7F800000, 0x7F800000, 0x7F800000};

// ---- analysis ---------------------------------------------------------------------

void analyzeFmacOperands(MicroVuState& mVU, int form, bool toAcc, bool maxOrMini) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    analyzeVfRead(mVU, fsOf(w), mask, mVU.info->upperRead[0]);
    // A broadcast form reads a single component whatever the destination mask: bc = 2 gives 8 >> 2
    // = 2, which is z. Recording more than that would claim a dependency that does not exist.
    if (form == formPlain)
        analyzeVfRead(mVU, ftOf(w), mask, mVU.info->upperRead[1]);
    else if (form == formBc)
        analyzeVfRead(mVU, ftOf(w), 8u >> bcOf(w), mVU.info->upperRead[1]);
    // ACC is not a VF register, so a write to it is not entered as one.
    if (!toAcc)
        analyzeVfWrite(mVU, fdOf(w), mask, 0);
    // MAX and MINI leave the flags alone; emitFmacOp relies on the same distinction in passes 1
    // and 3.
    mVU.info->statusFlag.update = !maxOrMini;
}

// Pass 3: every flag-writing instruction marks the walk.
void flagPass(MicroVuState& mVU) {
    mVU.pipe.strictFlags |= 8;
}

// ---- the SIMD family -----------------------------------------------------------------

// dest = dest op src on four lanes or lane 0, with the clamps of modes 2
// and 3 around it.
void emitSimdOp(MicroVuState& mVU, int kind, bool single, RegOperand dest, RegOperand src) {
    VuRegAllocator& ra = regAlloc(mVU);
    // A single component already sits in lane 0 at this point, so the clamps are told x whichever
    // component it really is.
    const std::uint32_t mask = single ? 8 : 15;
    // MAX and MINI return from this branch before any clamp, and before their kind could be used
    // as an index into the arrays below.
    if (kind == kMax || kind == kMin) {
        // Patterns ordered as signed integers with the negative ones
        // reversed; the mapping is its own inverse.
        const RegOperand mapped = ra.allocTemp();
        const RegOperand t = ra.allocTemp();
        // Flips the lower 31 bits of negative patterns and leaves positive ones unchanged. -1.0,
        // 0xBF800000, becomes 0xC07FFFFF and -2.0, 0xC0000000, becomes 0xBFFFFFFF, so the integer
        // order now puts -2.0 below -1.0. Patterns that the host reads as infinity or NaN are
        // ordered like the rest.
        auto map = [&](RegOperand out, RegOperand in) {
            if (!sameReg(out, in))
                MoveVector(movAlignedDq, out, in);
            MoveVector(movAlignedDq, t, in);
            SimdShift(ops::PSRAD_I, t, t, 31);
            SimdShift(ops::PSRLD_I, t, t, 1);
            Simd(ops::PXOR, out, t);
        };
        // src is mapped in a temporary because it may be a cached register that has to keep its
        // value; dest is to be overwritten anyway and is mapped in place.
        map(mapped, src);
        map(dest, dest);
        Simd(kind == kMax ? ops::PMAXSD : ops::PMINSD, dest, mapped);
        map(dest, dest);
        ra.clearNeeded(t);
        ra.clearNeeded(mapped);
        return;
    }
    // This clamps src in place as well, so in these modes src must be a private copy. fetchFt
    // tests the same condition before it hands out a cached register.
    if (clampMode(mVU) >= 2) {
        operandClamp(mVU, dest, mask, true);
        operandClamp(mVU, src, mask, true);
    }
    static constexpr SimdOpInfo packed[4] = {ops::ADDPS, ops::SUBPS, ops::MULPS, ops::DIVPS};
    static constexpr SimdOpInfo lane0[4] = {ops::ADDSS, ops::SUBSS, ops::MULSS, ops::DIVSS};
    // Slot 3 of both arrays is the divide. kMax has the same value but has already returned above.
    const int k = kind == kAddI ? kAdd : kind == kDiv ? 3 : kind;
    // The scalar forms change lane 0 only and keep the upper three lanes of dest, which MADD and
    // the ACC forms can build on.
    Simd(single ? lane0[k] : packed[k], dest, src);
    // Only mode 2 clamps the result too; mode 3 stops at the operands.
    if (clampMode(mVU) == 2)
        resultClamp(mVU, dest, mask, true);
}

// ---- flags ---------------------------------------------------------------------------

// MAC and status from a result whose written components are `mask` (a
// single component in lane 0 when lane0Aware).
void updateMacStatusFlags(MicroVuState& mVU, RegOperand reg, std::uint32_t mask, bool lane0Aware) {
    // Emits code that overwrites eax, ecx and edx, so a caller cannot keep a value there across
    // this call. reg itself is only read.
    const MicroInstrInfo& info = *mVU.info;
    const MicroFlagInstance& st = info.statusFlag;
    const MicroFlagInstance& mac = info.macFlag;
    if (!st.update && !mac.update)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    const bool one = isSingle(mask) && lane0Aware;
    RegOperand source = reg;
    RegOperand reversed = noReg;
    // MOVMSKPS puts lane 0 in bit 0, but the MAC word wants x in the highest bit of each group, so
    // the lanes are reversed first. Without a MAC update the shuffle is saved and the mask is
    // reversed instead. Status bits then stand in lane order, so which component set them is not
    // fixed.
    if (mac.update && !one) {
        reversed = ra.allocTemp();
        SimdImm(ops::PSHUFD, reversed, reg, 0x1B);
        source = reversed;
    }
    const std::uint32_t m = one ? 1 : !reversed.isEmpty() ? mask : kReversedMask[mask & 15];
    const RegOperand zero = ra.allocTemp();
    Simd(ops::XORPS, zero, zero);
    // An ordered equality test: -0 counts as zero and also shows its sign, while a NaN does not
    // count as zero.
    SimdCmp(ops::CMPPS, cmpEQ, zero, zero, source);
    Simd(ops::MOVMSKPS, eax, source);
    Simd(ops::MOVMSKPS, ecx, zero);
    // Signs go to bits 4 to 7 and zeros to bits 0 to 3, with unwritten components masked out. For
    // a full write of (-1, 0, 2, 3) with the MAC update on, the result is 0x84: the sign of x and
    // the zero of y.
    AND(eax, static_cast<std::int32_t>(m));
    SHL(eax, 4);
    AND(ecx, static_cast<std::int32_t>(m));
    OR(eax, ecx);
    VuRegisterBlock& b = *mVU.regs;
    if (mac.update) {
        // Both bits were taken from lane 0, where they stand in the place of w, and move together
        // to their real component. A negative x gives 0x10 << 3 = 0x80.
        if (one && mask != 1)
            SHL(eax, static_cast<std::uint8_t>(mask == 8 ? 3 : mask == 4 ? 2 : 1));
        Mov(wordMem(&b.macInstances[mac.writeInstance & 3]), eax);
    }
    if (st.update) {
        // Starts from the previous instance, so that bits 0 to 7 accumulate over instructions.
        // With updateNonSticky, bits 8 to 17 are cleared first and this result alone is put in
        // bits 8 to 15: 0x84 is merged into the low byte and also stored as 0x8400.
        Mov(edx, wordMem(&b.statusInstances[st.lastInstance & 3]));
        if (st.updateNonSticky)
            AND(edx, static_cast<std::int32_t>(0xFFFC00FFu));
        AND(eax, 0xFF);
        OR(edx, eax);
        if (st.updateNonSticky) {
            SHL(eax, 8);
            OR(edx, eax);
        }
        Mov(wordMem(&b.statusInstances[st.writeInstance & 3]), edx);
    }
    ra.clearNeeded(zero);
    if (!reversed.isEmpty())
        ra.clearNeeded(reversed);
}

// ---- operand fetch -----------------------------------------------------------------

// ft of the operand form; `clampFt` tells that it will be clamped (so a
// cached register is never handed out).
RegOperand fetchFt(MicroVuState& mVU, int form, std::uint32_t mask, bool clampFt) {
    VuRegAllocator& ra = regAlloc(mVU);
    const std::uint32_t w = mVU.code;
    switch (form) {
    case formPlain:
        // The scalar operation reads lane 0, so a lone y, z or w has to be fetched through its
        // mask rather than as the whole register.
        if (isSingle(mask) && mask != 8)
            return ra.allocVf(static_cast<int>(ftOf(w)), 0, mask, true);
        // emitSimdOp clamps its source in place from mode 2 on, so a copy is needed even if the
        // handler itself asks for no clamp.
        if (clampFt || clampMode(mVU) >= 2)
            return ra.allocVf(static_cast<int>(ftOf(w)), 0, 15, true);
        // This may be the cached register itself: callers may read it but must not write to it.
        return ra.allocVf(static_cast<int>(ftOf(w)));
    case formBc: {
        const RegOperand t = ra.allocVf(static_cast<int>(ftOf(w)));
        const RegOperand s = ra.allocTemp();
        // Multiplying by 0x55 repeats the two-bit lane number four times: bc = 3 gives 0xFF, w in
        // all lanes. Lane 0 is then right for single masks too, with no case of its own.
        SimdImm(ops::PSHUFD, s, t, static_cast<std::uint8_t>(0x55 * bcOf(w)));
        ra.clearNeeded(t);
        return s;
    }
    case formI:
        return ra.allocVf(VuRegAllocator::kI, 0, isSingle(mask) ? mask : 15, true);
    default: {
        // Takes formQ. The Q instance is the one chosen for this instruction in info, and a single
        // component needs lane 0 only, so the spread is skipped there.
        const RegOperand s = ra.allocTemp();
        MoveSSLoad(s, qMem(mVU, mVU.info->qRead));
        if (!isSingle(mask))
            SimdImm(ops::PSHUFD, s, s, 0x00);
        return s;
    }
    }
}

// ACC for a write of `mask`, with a single non-x component moved to lane 0.
RegOperand fetchAccForWrite(MicroVuState& mVU, std::uint32_t mask) {
    // A full write replaces ACC entirely, so its old value is not loaded. Any other mask needs it,
    // because the unwritten components must survive. After the shuffle the register holds ACC with
    // two lanes swapped until finishAcc swaps them back, so the two calls belong together.
    const RegOperand acc = regAlloc(mVU).allocVf(mask == 15 ? -1 : kAcc, kAcc, 15, false);
    if (isSingle(mask) && mask != 8)
        SimdImm(ops::PSHUFD, acc, acc, swapShuffle(mask));
    return acc;
}

// The masked result into ACC, the flags from ACC, the component back in
// its lane.
void finishAcc(MicroVuState& mVU, RegOperand acc, RegOperand result, std::uint32_t mask) {
    // MOVSS replaces lane 0 and keeps the other three, which is the merge needed for a single
    // component; the blend does the same for two or three.
    if (isSingle(mask))
        MoveSS(acc, acc, result);
    else if (mask == 15)
        MoveVector(movAlignedPs, acc, result);
    else
        SimdImm(ops::BLENDPS, acc, acc, result, blendBits(mask));
    // Has to come before the lanes are swapped back, since the flag code looks for a single
    // component in lane 0.
    updateMacStatusFlags(mVU, acc, mask, true);
    if (isSingle(mask) && mask != 8)
        SimdImm(ops::PSHUFD, acc, acc, swapShuffle(mask));
    regAlloc(mVU).clearNeeded(acc);
}

void clampSelected(MicroVuState& mVU, RegOperand r, std::uint32_t mask) {
    operandClamp(mVU, r, mask, false);
}

// ---- the generic handlers --------------------------------------------------------

void emitFmacOp(MicroVuState& mVU, int pass, int form, int kind, bool toAcc, int clampSel) {
    // Serves the forms with one operation, to VF or to ACC. In clampSel, bit 0 asks for a clamp of
    // ft and bit 1 for one of fs, on top of what emitSimdOp does by mode.
    const bool maxMini = kind == kMax || kind == kMin;
    if (pass == 0) {
        analyzeFmacOperands(mVU, form, toAcc, maxMini);
        return;
    }
    if (pass == 3) {
        if (!maxMini)
            flagPass(mVU);
        return;
    }
    if (pass != 1)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    const bool single = isSingle(mask);
    const int fd = toAcc ? kAcc : static_cast<int>(fdOf(w));
    // With VF0 as the target, MAX and MINI have no effect left. The arithmetic kinds go on,
    // because their flags still count.
    if (maxMini && fd == 0)
        return;
    // x - x is set to zero without loading the register, as the host would give NaN for patterns
    // it reads as infinity or NaN. All lanes are zero, so the lane of a single component does not
    // matter, and the flags are still produced.
    if (kind == kSub && form == formPlain && fsOf(w) == ftOf(w)) {
        const RegOperand r = ra.allocVf(-1, fd, mask, false);
        Simd(ops::XORPS, r, r);
        updateMacStatusFlags(mVU, r, mask, true);
        ra.clearNeeded(r);
        return;
    }
    const RegOperand ft = fetchFt(mVU, form, mask, clampSel & 1);
    RegOperand fs;
    RegOperand acc = noReg;
    // For ACC the result stays in a scratch copy of fs and is merged by finishAcc; otherwise the
    // copy is allocated as fd from the start and needs no further move.
    if (toAcc) {
        fs = ra.allocVf(static_cast<int>(fsOf(w)), 0, mask, true);
        acc = fetchAccForWrite(mVU, mask);
    } else {
        fs = ra.allocVf(static_cast<int>(fsOf(w)), fd, mask, true);
    }
    if (clampSel & 1)
        clampSelected(mVU, ft, mask);
    if (clampSel & 2)
        clampSelected(mVU, fs, mask);
    // fs is the left operand and also receives the result, so it is requested as a copy above;
    // otherwise the operation would destroy the cached source.
    emitSimdOp(mVU, kind, single, fs, ft);
    if (toAcc)
        finishAcc(mVU, acc, fs, mask);
    else if (!maxMini)
        updateMacStatusFlags(mVU, fs, mask, true);
    ra.clearNeeded(fs);
    ra.clearNeeded(ft);
}

// MADDA, MSUBA: ACC = ACC ± fs × ft.
void emitFmacAccUpdate(MicroVuState& mVU, int pass, int form, bool isSub, int clampSel) {
    if (pass == 0) {
        analyzeFmacOperands(mVU, form, true, false);
        return;
    }
    if (pass == 3) {
        flagPass(mVU);
        return;
    }
    if (pass != 1)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    const bool single = isSingle(mask);
    // The product is formed first, in the copy of fs, and both selected clamps apply to its
    // factors, not to ACC.
    const RegOperand ft = fetchFt(mVU, form, mask, clampSel & 1);
    const RegOperand fs = ra.allocVf(static_cast<int>(fsOf(w)), 0, mask, true);
    if (clampSel & 1)
        clampSelected(mVU, ft, mask);
    if (clampSel & 2)
        clampSelected(mVU, fs, mask);
    emitSimdOp(mVU, kMul, single, fs, ft);
    // Loaded for a full mask as well, unlike in fetchAccForWrite, because the old ACC is an addend
    // here.
    const RegOperand acc = ra.allocVf(kAcc, kAcc, 15, false);
    if (single && mask != 8)
        SimdImm(ops::PSHUFD, acc, acc, swapShuffle(mask));
    // The packed operation changes all four lanes, so the sum is built outside ACC and only the
    // written components are merged back.
    const RegOperand sum = ra.allocTemp();
    MoveVector(movAlignedPs, sum, acc);
    // ACC is on the left, which decides the sign for MSUBA: ACC minus product.
    emitSimdOp(mVU, isSub ? kSub : kAdd, single, sum, fs);
    finishAcc(mVU, acc, sum, mask);
    ra.clearNeeded(sum);
    ra.clearNeeded(fs);
    ra.clearNeeded(ft);
}

// MADD (fd = ACC + fs × ft) and MSUB (fd = ACC - fs × ft).
void emitFmacMaddMsub(MicroVuState& mVU, int pass, int form, bool isSub, int clampSel) {
    if (pass == 0) {
        analyzeFmacOperands(mVU, form, false, false);
        return;
    }
    if (pass == 3) {
        flagPass(mVU);
        return;
    }
    if (pass != 1)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    const bool single = isSingle(mask);
    const int fd = static_cast<int>(fdOf(w));
    const RegOperand ft = fetchFt(mVU, form, mask, clampSel & 1);
    // The product in a copy of fs, the sum or difference in a copy of ACC
    // that is written as fd.
    const RegOperand fs = ra.allocVf(static_cast<int>(fsOf(w)), 0, mask, true);
    if (clampSel & 1)
        clampSelected(mVU, ft, mask);
    if (clampSel & 2)
        clampSelected(mVU, fs, mask);
    emitSimdOp(mVU, kMul, single, fs, ft);
    // Loaded from ACC but allocated as fd, so ACC keeps its value for the next instruction. For a
    // single mask the component is in lane 0, matching the product in fs.
    const RegOperand dest = ra.allocVf(kAcc, fd, mask, true);
    emitSimdOp(mVU, isSub ? kSub : kAdd, single, dest, fs);
    // There is no early exit for fd = 0: the flags are due even when the value is dropped.
    updateMacStatusFlags(mVU, dest, mask, true);
    ra.clearNeeded(dest);
    ra.clearNeeded(fs);
    ra.clearNeeded(ft);
}

// ---- the single handlers -----------------------------------------------------------

// ABS, ITOF and FTOI: ft[mask] = f(fs).
template <typename Body> void emitConversion(MicroVuState& mVU, int pass, Body body) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    if (pass == 0) {
        // No flag update is requested here, which is why a write to VF0 can be skipped completely
        // in pass 1.
        analyzeVfRead(mVU, fsOf(w), mask, mVU.info->upperRead[0]);
        analyzeVfWrite(mVU, ftOf(w), mask, 0);
        return;
    }
    if (pass != 1 || ftOf(w) == 0)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    // Converting a register fully onto itself needs no copy. With a partial mask it does, since
    // body changes all lanes, including those that ft must keep.
    const bool inPlace = fsOf(w) == ftOf(w) && mask == 15;
    const RegOperand r =
        ra.allocVf(static_cast<int>(fsOf(w)), static_cast<int>(ftOf(w)), mask, !inPlace);
    body(r);
    ra.clearNeeded(r);
}

// Half a cross product: the product is fs.yzx * ft.zxy, stored in ACC by OPMULA or subtracted from
// ACC by OPMSUB. OPMULA with (a, b) and then OPMSUB with (b, a) leaves a.y * b.z - b.y * a.z in x.
// The flags are handled as for the other arithmetic.
void emitOuterProduct(MicroVuState& mVU, int pass, bool toAcc) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    if (pass == 0) {
        analyzeVfRead(mVU, fsOf(w), mask, mVU.info->upperRead[0]);
        analyzeVfRead(mVU, ftOf(w), mask, mVU.info->upperRead[1]);
        if (!toAcc)
            analyzeVfWrite(mVU, fdOf(w), mask, 0);
        mVU.info->statusFlag.update = true;
        return;
    }
    if (pass == 3) {
        flagPass(mVU);
        return;
    }
    if (pass != 1)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    const RegOperand fsSrc = ra.allocVf(static_cast<int>(fsOf(w)));
    const RegOperand fs = ra.allocTemp();
    // 0xC9 takes lanes 1, 2, 0 and keeps w; 0xD2 below takes lanes 2, 0, 1. The shuffles write to
    // temporaries so that the cached sources stay as they are.
    SimdImm(ops::PSHUFD, fs, fsSrc, 0xC9);
    ra.clearNeeded(fsSrc);
    const RegOperand ftSrc = ra.allocVf(static_cast<int>(ftOf(w)));
    const RegOperand ft = ra.allocTemp();
    SimdImm(ops::PSHUFD, ft, ftSrc, 0xD2);
    ra.clearNeeded(ftSrc);
    // Always packed, even for a single mask, so that each product stands in its own lane
    // afterwards.
    emitSimdOp(mVU, kMul, false, fs, ft);
    if (toAcc) {
        // Not fetchAccForWrite, because that would move a single component to lane 0 while the
        // product is still in natural order. For the same reason the flag call below passes false.
        const RegOperand acc = ra.allocVf(mask == 15 ? -1 : kAcc, kAcc, 15, false);
        if (mask == 15)
            MoveVector(movAlignedPs, acc, fs);
        else
            SimdImm(ops::BLENDPS, acc, acc, fs, blendBits(mask));
        updateMacStatusFlags(mVU, acc, mask, false);
        ra.clearNeeded(acc);
    } else {
        const RegOperand dest = ra.allocVf(kAcc, static_cast<int>(fdOf(w)), mask, true);
        // The product lanes line up with the destination only when no
        // single component sits in lane 0.
        if (isSingle(mask) && mask != 8)
            SimdImm(ops::PSHUFD, fs, fs, swapShuffle(mask));
        emitSimdOp(mVU, kSub, isSingle(mask), dest, fs);
        updateMacStatusFlags(mVU, dest, mask, true);
        ra.clearNeeded(dest);
    }
    ra.clearNeeded(fs);
    ra.clearNeeded(ft);
}

} // namespace

// Scales, then truncates toward zero, and saturates where the host does not: CVTTPS2DQ returns
// 0x80000000 for anything out of range, which is right only for large negative values.
void mVU_FTOIx(MicroVuState& mVU, int pass, const float* scale) {
    emitConversion(mVU, pass, [&](RegOperand r) {
        VuRegAllocator& ra = regAlloc(mVU);
        if (scale != nullptr)
            Simd(ops::MULPS, r, Mem(16, scale));
        // The test has to be taken before the conversion overwrites r. 2^31, 0x4F000000, exceeds
        // the limit, so 0x80000000 is XORed with all ones to 0x7FFFFFFF. Negative inputs are
        // negative integers too, never exceed it and keep 0x80000000.
        const RegOperand over = ra.allocTemp();
        MoveVector(movAlignedDq, over, r);
        Simd(ops::PCMPGTD, over, Mem(16, kFtoiLimit));
        Simd(ops::CVTTPS2DQ, r, r);
        Simd(ops::PXOR, r, over);
        ra.clearNeeded(over);
    });
}

// The reverse order of FTOI: the integer has to become a float before the multiply. Rounding can
// occur in the conversion, for integers beyond 24 significant bits; the power-of-two scale adds
// none.
void mVU_ITOFx(MicroVuState& mVU, int pass, const float* scale) {
    emitConversion(mVU, pass, [&](RegOperand r) {
        Simd(ops::CVTDQ2PS, r, r);
        if (scale != nullptr)
            Simd(ops::MULPS, r, Mem(16, scale));
    });
}

// Clears bit 31 and nothing else, so -0 becomes +0, and exponent and mantissa pass through without
// any clamp.
void mVU_ABS(MicroVuState& mVU, int pass) {
    emitConversion(mVU, pass, [](RegOperand r) { Simd(ops::ANDPS, r, Mem(16, kAbsMask)); });
}

// Compares x, y and z of fs with the magnitude of ft.w and shifts six result bits into a 24-bit
// history, which thus covers the last four CLIPs. It writes no VF register and has its own flag
// instances, apart from MAC and status.
void mVU_CLIP(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        analyzeVfRead(mVU, fsOf(w), destOf(w), mVU.info->upperRead[0]);
        analyzeVfRead(mVU, ftOf(w), 1, mVU.info->upperRead[1]);
        mVU.info->clipFlag.update = true;
        return;
    }
    if (pass != 1)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    VuRegisterBlock& b = *mVU.regs;
    const MicroFlagInstance& clip = mVU.info->clipFlag;
    const RegOperand fsSrc = ra.allocVf(static_cast<int>(fsOf(w)));
    const RegOperand fs = ra.allocTemp();
    MoveVector(movAlignedPs, fs, fsSrc);
    ra.clearNeeded(fsSrc);
    const RegOperand ftSrc = ra.allocVf(static_cast<int>(ftOf(w)));
    const RegOperand limit = ra.allocTemp();
    SimdImm(ops::PSHUFD, limit, ftSrc, 0xFF);
    ra.clearNeeded(ftSrc);
    const RegOperand t1 = ra.allocTemp();
    const RegOperand t2 = ra.allocTemp();
    // Lanes with a zero exponent (zeros and denormals) count as +0.
    MoveVector(movAlignedDq, t1, fs);
    // The compare gives all ones where the exponent is zero, and PANDN then keeps fs only in the
    // other lanes.
    Simd(ops::PAND, t1, Mem(16, kExponent));
    Simd(ops::PXOR, t2, t2);
    Simd(ops::PCMPEQD, t1, t2);
    Simd(ops::PANDN, t1, fs);
    // The limit has no sign bit now, so an integer compare orders it correctly against fs:
    // negative lanes are below it, and an equal value is not clipped.
    Simd(ops::PAND, limit, Mem(16, kAbsMask));
    // t2 = flushed > |w|, t1 = -flushed > |w| (as signed patterns).
    MoveVector(movAlignedDq, t2, t1);
    Simd(ops::PCMPGTD, t2, limit);
    // Flipping the sign turns the test into -fs > |w|. A flushed lane becomes 0x80000000, the
    // lowest signed integer, and cannot pass.
    Simd(ops::PXOR, t1, Mem(16, kSignBits));
    Simd(ops::PCMPGTD, t1, limit);
    // Per lane the low word says +, the high word -: eight words to bytes.
    SimdImm(ops::PBLENDW, t2, t2, t1, 0xAA);
    // A word of all ones saturates to 0xFF and zero stays zero, so PMOVMSKB gives one bit per
    // word: +x, -x, +y, -y, +z, -z from bit 0 up. The AND drops the w pair and the duplicated
    // upper half. fs = (2, -3, 0.5) against w = 1 gives 0x09.
    Simd(ops::PACKSSWB, t2, t2);
    Simd(ops::PMOVMSKB, eax, t2);
    AND(eax, 0x3F);
    // The previous results move up by six and the oldest falls off at bit 24. A history of 0x01
    // followed by 0x09 becomes 0x49.
    Mov(ecx, wordMem(&b.clipInstances[clip.lastInstance & 3]));
    SHL(ecx, 6);
    AND(ecx, 0xFFFFFF);
    OR(eax, ecx);
    Mov(wordMem(&b.clipInstances[clip.writeInstance & 3]), eax);
    ra.clearNeeded(t2);
    ra.clearNeeded(t1);
    ra.clearNeeded(limit);
    ra.clearNeeded(fs);
}

void mVU_OPMULA(MicroVuState& mVU, int pass) {
    emitOuterProduct(mVU, pass, true);
}
void mVU_OPMSUB(MicroVuState& mVU, int pass) {
    emitOuterProduct(mVU, pass, false);
}

// The per-opcode entries of the arithmetic family. clampSel "3/0" and
// "3/2" depend on the mask.
namespace {
// 3 selects a clamp of both operands, used when all four components are written; partial writes
// take the caller's other choice.
int full3(std::uint32_t code, int other) {
    return destOf(code) == 15 ? 3 : other;
}
} // namespace

namespace mvu {

// Opens emitSimdOp to code outside this unit. The assertion ties the public kind numbers to the
// private enum, as the value is passed through unchanged. src may be clamped in place from mode 2
// on, so it has to be a register the caller may lose.
void clampedArith(MicroVuState& mVU, int kind, bool single, RegOperand dest, RegOperand src) {
    static_assert(int{clampedAdd} == int{kAdd} && int{clampedSub} == int{kSub} &&
                  int{clampedMul} == int{kMul} && int{clampedDiv} == int{kDiv});
    emitSimdOp(mVU, kind, single, dest, src);
}

} // namespace mvu

// The local code exists for calls that use full3; the cast to void keeps the others free of an
// unused-variable warning.
#define MVU_FMAC(name, call)                                                                       \
    void mVU_##name(MicroVuState& mVU, int pass) {                                                 \
        const std::uint32_t code = mVU.code;                                                       \
        (void)code;                                                                                \
        call;                                                                                      \
    }
// The four handlers have the same body. Which component is broadcast comes from the low bits of
// the instruction word through bcOf, not from the suffix.
#define MVU_FMAC_BC(prefix, call)                                                                  \
    MVU_FMAC(prefix##x, call)                                                                      \
    MVU_FMAC(prefix##y, call) MVU_FMAC(prefix##z, call) MVU_FMAC(prefix##w, call)

// The last argument is the clamp selection and is not uniform within a family: MULAx, MULAy and
// MULAz always clamp fs, while MULAw clamps both operands on a full write, so those four are
// written out singly.
MVU_FMAC(ADD, emitFmacOp(mVU, pass, formPlain, kAdd, false, 0))
MVU_FMAC(ADDi, emitFmacOp(mVU, pass, formI, kAddI, false, 0))
MVU_FMAC(ADDq, emitFmacOp(mVU, pass, formQ, kAdd, false, 0))
MVU_FMAC_BC(ADD, emitFmacOp(mVU, pass, formBc, kAdd, false, 0))
MVU_FMAC(ADDA, emitFmacOp(mVU, pass, formPlain, kAdd, true, 0))
MVU_FMAC(ADDAi, emitFmacOp(mVU, pass, formI, kAdd, true, 0))
MVU_FMAC(ADDAq, emitFmacOp(mVU, pass, formQ, kAdd, true, 0))
MVU_FMAC_BC(ADDA, emitFmacOp(mVU, pass, formBc, kAdd, true, 0))
MVU_FMAC(SUB, emitFmacOp(mVU, pass, formPlain, kSub, false, full3(code, 0)))
MVU_FMAC(SUBi, emitFmacOp(mVU, pass, formI, kSub, false, full3(code, 0)))
MVU_FMAC(SUBq, emitFmacOp(mVU, pass, formQ, kSub, false, full3(code, 0)))
MVU_FMAC_BC(SUB, emitFmacOp(mVU, pass, formBc, kSub, false, full3(code, 0)))
MVU_FMAC(SUBA, emitFmacOp(mVU, pass, formPlain, kSub, true, 0))
MVU_FMAC(SUBAi, emitFmacOp(mVU, pass, formI, kSub, true, 0))
MVU_FMAC(SUBAq, emitFmacOp(mVU, pass, formQ, kSub, true, 0))
MVU_FMAC_BC(SUBA, emitFmacOp(mVU, pass, formBc, kSub, true, 0))
MVU_FMAC(MUL, emitFmacOp(mVU, pass, formPlain, kMul, false, full3(code, 2)))
MVU_FMAC(MULi, emitFmacOp(mVU, pass, formI, kMul, false, full3(code, 2)))
MVU_FMAC(MULq, emitFmacOp(mVU, pass, formQ, kMul, false, full3(code, 2)))
MVU_FMAC_BC(MUL, emitFmacOp(mVU, pass, formBc, kMul, false, full3(code, 2)))
MVU_FMAC(MULA, emitFmacOp(mVU, pass, formPlain, kMul, true, 0))
MVU_FMAC(MULAi, emitFmacOp(mVU, pass, formI, kMul, true, 0))
MVU_FMAC(MULAq, emitFmacOp(mVU, pass, formQ, kMul, true, 0))
MVU_FMAC(MULAx, emitFmacOp(mVU, pass, formBc, kMul, true, 2))
MVU_FMAC(MULAy, emitFmacOp(mVU, pass, formBc, kMul, true, 2))
MVU_FMAC(MULAz, emitFmacOp(mVU, pass, formBc, kMul, true, 2))
MVU_FMAC(MULAw, emitFmacOp(mVU, pass, formBc, kMul, true, full3(code, 2)))
MVU_FMAC(MAX, emitFmacOp(mVU, pass, formPlain, kMax, false, 0))
MVU_FMAC(MAXi, emitFmacOp(mVU, pass, formI, kMax, false, 0))
MVU_FMAC_BC(MAX, emitFmacOp(mVU, pass, formBc, kMax, false, 0))
MVU_FMAC(MINI, emitFmacOp(mVU, pass, formPlain, kMin, false, 0))
MVU_FMAC(MINIi, emitFmacOp(mVU, pass, formI, kMin, false, 0))
MVU_FMAC_BC(MINI, emitFmacOp(mVU, pass, formBc, kMin, false, 0))
MVU_FMAC(MADD, emitFmacMaddMsub(mVU, pass, formPlain, false, 0))
MVU_FMAC(MADDi, emitFmacMaddMsub(mVU, pass, formI, false, 0))
MVU_FMAC(MADDq, emitFmacMaddMsub(mVU, pass, formQ, false, 0))
MVU_FMAC_BC(MADD, emitFmacMaddMsub(mVU, pass, formBc, false, 2))
MVU_FMAC(MSUB, emitFmacMaddMsub(mVU, pass, formPlain, true, 0))
MVU_FMAC(MSUBi, emitFmacMaddMsub(mVU, pass, formI, true, 0))
MVU_FMAC(MSUBq, emitFmacMaddMsub(mVU, pass, formQ, true, 0))
MVU_FMAC_BC(MSUB, emitFmacMaddMsub(mVU, pass, formBc, true, 0))
MVU_FMAC(MADDA, emitFmacAccUpdate(mVU, pass, formPlain, false, 0))
MVU_FMAC(MADDAi, emitFmacAccUpdate(mVU, pass, formI, false, 0))
MVU_FMAC(MADDAq, emitFmacAccUpdate(mVU, pass, formQ, false, 0))
MVU_FMAC_BC(MADDA, emitFmacAccUpdate(mVU, pass, formBc, false, 2))
MVU_FMAC(MSUBA, emitFmacAccUpdate(mVU, pass, formPlain, true, 0))
MVU_FMAC(MSUBAi, emitFmacAccUpdate(mVU, pass, formI, true, 0))
MVU_FMAC(MSUBAq, emitFmacAccUpdate(mVU, pass, formQ, true, 0))
MVU_FMAC_BC(MSUBA, emitFmacAccUpdate(mVU, pass, formBc, true, 0))
#undef MVU_FMAC_BC
#undef MVU_FMAC
