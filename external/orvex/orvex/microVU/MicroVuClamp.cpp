// Limiting float values to the VU's finite range, the pair whose lower
// instruction runs first, and the division flags' merge into the status
// flag.

#include "MicroVuInternal.h"

#include "orvex/emitter/Simd.h"
#include "platform/log.h"

using namespace x86Emitter;

namespace mvu {

namespace {

int clampModes[2] = {1, 1};
bool iBitHackOn = false;

alignas(16) const std::uint32_t kMaxFloat[4] = {0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF};
alignas(16) const std::uint32_t kMinFloat[4] = {0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF};
// Lane-0 forms of the integer clamp: lanes 1-3 pass unchanged.
alignas(16) const std::uint32_t kMaxFloatLane0[4] = {0x7F7FFFFF, 0x7FFFFFFF, 0x7FFFFFFF,
                                                     0x7FFFFFFF};
alignas(16) const std::uint32_t kMinFloatLane0[4] = {0xFF7FFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                                     0xFFFFFFFF};

bool singleComponent(std::uint32_t mask) {
    return mask == 8 || mask == 4 || mask == 2 || mask == 1;
}

// Registers whose value needs no clamp: the I register clamped when it was
// loaded, and anything loaded from VF0.
bool clampSkipped(MicroVuState& mVU, RegOperand r) {
    if (r.id < 0 || r.id >= VuRegAllocator::kVectorSlots)
        return false;
    const VuRegAllocator::VectorSlot& s = regAlloc(mVU).vector(r.id);
    return s.fromVf0 || (s.vf == VuRegAllocator::kI && !iBitHackOn);
}

} // namespace

void setClampModes(int vu0Mode, int vu1Mode, bool iBitHack) {
    auto limit = [](int m) { return m < 0 ? 0 : m > 3 ? 3 : m; };
    clampModes[0] = limit(vu0Mode);
    clampModes[1] = limit(vu1Mode);
    iBitHackOn = iBitHack;
}

int clampMode(const MicroVuState& mVU) {
    return clampModes[mVU.index & 1];
}

void resultClamp(MicroVuState& mVU, RegOperand r, std::uint32_t mask, bool bClampE) {
    const int mode = clampMode(mVU);
    if (!(mode >= 2 ? bClampE : mode >= 1) || clampSkipped(mVU, r))
        return;
    if (singleComponent(mask)) {
        Simd(ops::MINSS, r, Mem(4, kMaxFloat));
        Simd(ops::MAXSS, r, Mem(4, kMinFloat));
    } else {
        Simd(ops::MINPS, r, Mem(16, kMaxFloat));
        Simd(ops::MAXPS, r, Mem(16, kMinFloat));
    }
}

void operandClamp(MicroVuState& mVU, RegOperand r, std::uint32_t mask, bool bClampE) {
    if (clampMode(mVU) >= 3 && bClampE) {
        if (clampSkipped(mVU, r))
            return;
        // Signed minimum with +FLT_MAX limits positive patterns, unsigned
        // minimum with -FLT_MAX then the negative ones; signs are kept.
        const bool single = singleComponent(mask);
        Simd(ops::PMINSD, r, Mem(16, single ? kMaxFloatLane0 : kMaxFloat));
        Simd(ops::PMINUD, r, Mem(16, single ? kMinFloatLane0 : kMinFloat));
        return;
    }
    resultClamp(mVU, r, mask, bClampE);
}

void finiteOperand(RegOperand r) {
    Simd(ops::PMINSD, r, Mem(16, kMaxFloat));
    Simd(ops::PMINUD, r, Mem(16, kMinFloat));
}

void finiteResult(RegOperand r) {
    Simd(ops::MINSS, r, Mem(4, kMaxFloat));
    Simd(ops::MAXSS, r, Mem(4, kMinFloat));
}

void mergeDivisionFlags(MicroVuState& mVU, const std::uint32_t* flags) {
    const MicroInstrInfo& info = *mVU.info;
    std::uint32_t* const instances = mVU.regs->statusInstances;
    const std::uint32_t write = info.statusFlag.writeInstance & 3;
    if (!info.statusFlag.update && write != (info.statusFlag.lastInstance & 3)) {
        Mov(eax, wordMem(&instances[info.statusFlag.lastInstance & 3]));
        Mov(wordMem(&instances[write]), eax);
    }
    Mov(eax, wordMem(&instances[write]));
    AND(eax, static_cast<std::int32_t>(0xFFF3FFFFu));
    OR(eax, wordMem(flags != nullptr ? flags : &mVU.divisionFlags));
    Mov(wordMem(&instances[write]), eax);
}

void runLowerFirst(MicroVuState& mVU, std::uint32_t lowerIndex, HandlerRunner run) {
    VuRegAllocator& ra = regAlloc(mVU);
    MicroInstrInfo& info = pairInfo(mVU, lowerIndex);
    const int dest = info.lowerWrite.reg & 31;
    const bool backUp = info.saveLowerDest && !info.dropLowerVf && dest != 0;
    RegOperand saved = noReg;
    if (backUp) {
        logDevColored(2, "microVU%d: Backing Up VF Reg [%04x]", static_cast<int>(mVU.index),
                      (lowerIndex & mVU.progMask) * 4);
        const RegOperand old = ra.allocVf(dest);
        saved = ra.allocTemp();
        MoveVector(movAlignedPs, saved, old);
        ra.clearNeeded(old);
    }
    // A divide run first replaces the flags of the one landing here.
    static std::uint32_t landingFlags[2];
    if (info.divFlagHere) {
        Mov(eax, wordMem(&mVU.divisionFlags));
        Mov(wordMem(&landingFlags[mVU.index & 1]), eax);
    }
    run(mVU, false, lowerIndex, 1);
    if (backUp) {
        // The VF register takes the old value back for the upper
        // instruction; the saved one now holds the new.
        const RegOperand now = ra.allocVf(dest, dest, 15, false);
        Simd(ops::XORPS, now, saved);
        Simd(ops::XORPS, saved, now);
        Simd(ops::XORPS, now, saved);
        ra.clearNeeded(now);
    }
    run(mVU, true, lowerIndex + 1, 1);
    mVU.info = &info;
    if (info.divFlagHere)
        mergeDivisionFlags(mVU, &landingFlags[mVU.index & 1]);
    if (backUp) {
        const RegOperand target = ra.allocVf(-1, dest, 15, false);
        MoveVector(movAlignedPs, target, saved);
        ra.clearNeeded(target);
        ra.clearNeeded(saved);
    }
}

} // namespace mvu
