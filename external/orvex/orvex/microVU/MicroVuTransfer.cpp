// Moves between the register files, the random-number register, the VIF's
// TOP and ITOP words, the GIF kick and the waits for Q and P.
//
// R, Q, P and VI values live in the register block (Q and P as two
// instances each); VF values go through
// the register allocator.

#include "MicroVuInternal.h"

#include "orvex/emitter/Simd.h"
#include "platform/log.h"

using namespace x86Emitter;
using namespace mvu;

namespace {

// The fsf component as a mask bit (x 8 ... w 1).
std::uint32_t fsfBit(std::uint32_t w) {
    return 8u >> ((w >> 21) & 3);
}

bool isSingle(std::uint32_t mask) {
    return mask == 8 || mask == 4 || mask == 2 || mask == 1;
}

// VF[ft].mask = EAX in every masked component.
void writeBroadcast(MicroVuState& mVU, std::uint32_t ft, std::uint32_t mask) {
    VuRegAllocator& ra = regAlloc(mVU);
    const RegOperand r = ra.allocVf(-1, static_cast<int>(ft), mask, true);
    MoveToXmm(r, eax);
    if (!isSingle(mask))
        SimdImm(ops::PSHUFD, r, r, 0x00);
    ra.clearNeeded(r);
}

// EAX = the 32-bit pattern of VF[fs] at the fsf component.
void readComponent(MicroVuState& mVU, std::uint32_t w) {
    VuRegAllocator& ra = regAlloc(mVU);
    const RegOperand r = ra.allocVf(static_cast<int>(fsOf(w)), 0, fsfBit(w), true);
    MoveFromXmm(eax, r);
    ra.clearNeeded(r);
}

std::uint32_t* rWord(MicroVuState& mVU) {
    return &mVU.regs->VI[vuR].u;
}

} // namespace

void mVU_MOVE(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    if (pass == 0) {
        if (ftOf(w) == 0 || ftOf(w) == fsOf(w))
            mVU.info->lowerNop = true;
        analyzeVfRead(mVU, fsOf(w), mask, mVU.info->lowerRead[0]);
        analyzeVfWrite(mVU, ftOf(w), mask, 1);
        return;
    }
    if (pass != 1 || ftOf(w) == 0 || ftOf(w) == fsOf(w))
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    ra.clearNeeded(ra.allocVf(static_cast<int>(fsOf(w)), static_cast<int>(ftOf(w)), mask, true));
}

void mVU_MR32(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    if (pass == 0) {
        if (ftOf(w) == 0)
            mVU.info->lowerNop = true;
        // x reads y, y reads z, z reads w, w reads x.
        const std::uint32_t rotated = (mask >> 1) | ((mask & 1) << 3);
        analyzeVfRead(mVU, fsOf(w), rotated, mVU.info->lowerRead[0]);
        analyzeVfWrite(mVU, ftOf(w), mask, 1);
        return;
    }
    if (pass != 1 || ftOf(w) == 0)
        return;
    VuRegAllocator& ra = regAlloc(mVU);
    const RegOperand rs = ra.allocVf(static_cast<int>(fsOf(w)));
    const RegOperand rt = ra.allocVf(-1, static_cast<int>(ftOf(w)), mask, true);
    std::uint8_t pattern = 0x39;
    if (isSingle(mask))
        pattern = mask == 8 ? 0x55 : mask == 4 ? 0xAA : mask == 2 ? 0xFF : 0x00;
    SimdImm(ops::PSHUFD, rt, rs, pattern);
    ra.clearNeeded(rt);
    ra.clearNeeded(rs);
}

void mVU_MFIR(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    if (pass == 0) {
        if (ftOf(w) == 0)
            mVU.info->lowerNop = true;
        analyzeViRead(mVU, isOf(w), 0);
        analyzeVfWrite(mVU, ftOf(w), mask, 1);
        return;
    }
    if (pass != 1 || ftOf(w) == 0)
        return;
    if (isOf(w) == 0)
        MovImm(eax, 0);
    else
        Movsx(eax, viMem(mVU, isOf(w)));
    writeBroadcast(mVU, ftOf(w), mask);
}

void mVU_MTIR(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        if (itOf(w) == 0)
            mVU.info->lowerNop = true;
        analyzeVfRead(mVU, fsOf(w), fsfBit(w), mVU.info->lowerRead[0]);
        analyzeViWrite(mVU, itOf(w), 1);
        return;
    }
    if (pass != 1 || itOf(w) == 0)
        return;
    readComponent(mVU, w);
    storeVi(mVU, itOf(w), eax);
}

void mVU_MFP(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    if (pass == 0) {
        if (mVU.index == 0 || ftOf(w) == 0)
            mVU.info->lowerNop = true;
        else
            analyzeVfWrite(mVU, ftOf(w), mask, 1);
        return;
    }
    if (pass != 1 || mVU.index == 0 || ftOf(w) == 0)
        return;
    Mov(eax, pMem(mVU, mVU.info->pRead));
    writeBroadcast(mVU, ftOf(w), mask);
}

namespace {

void analyzeRandomSource(MicroVuState& mVU) {
    analyzeVfRead(mVU, fsOf(mVU.code), fsfBit(mVU.code), mVU.info->lowerRead[0]);
    mVU.pending.rWait = 1;
}

// VF0 reads (0, 0, 0, 1): only its w holds mantissa bits (none).
bool sourceIsZero(std::uint32_t w) {
    return fsOf(w) == 0 && fsfBit(w) != 1;
}

} // namespace

void mVU_RINIT(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        analyzeRandomSource(mVU);
        return;
    }
    if (pass != 1)
        return;
    if (sourceIsZero(w)) {
        Mov(wordMem(rWord(mVU)), 0x3F800000);
        return;
    }
    readComponent(mVU, w);
    AND(eax, 0x7FFFFF);
    OR(eax, 0x3F800000);
    Mov(wordMem(rWord(mVU)), eax);
}

void mVU_RXOR(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        analyzeRandomSource(mVU);
        return;
    }
    if (pass != 1 || sourceIsZero(w))
        return;
    readComponent(mVU, w);
    AND(eax, 0x7FFFFF);
    XOR(wordMem(rWord(mVU)), eax);
}

void mVU_RGET(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        if (ftOf(w) == 0)
            mVU.info->lowerNop = true;
        else
            analyzeVfWrite(mVU, ftOf(w), destOf(w), 1);
        mVU.pending.rWait = 1;
        return;
    }
    if (pass != 1 || ftOf(w) == 0 || mVU.info->dropLowerVf)
        return;
    Mov(eax, wordMem(rWord(mVU)));
    writeBroadcast(mVU, ftOf(w), destOf(w));
}

void mVU_RNEXT(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        if (ftOf(w) == 0)
            mVU.info->dropLowerVf = true;
        else
            analyzeVfWrite(mVU, ftOf(w), destOf(w), 1);
        mVU.pending.rWait = 1;
        return;
    }
    if (pass != 1)
        return;
    // A 23-bit shift register fed by bits 4 and 22.
    Mov(eax, wordMem(rWord(mVU)));
    Mov(ecx, eax);
    SHR(ecx, 4);
    Mov(edx, eax);
    SHR(edx, 22);
    XOR(ecx, edx);
    AND(ecx, 1);
    SHL(eax, 1);
    XOR(eax, ecx);
    AND(eax, 0x7FFFFF);
    OR(eax, 0x3F800000);
    Mov(wordMem(rWord(mVU)), eax);
    if (ftOf(w) != 0 && !mVU.info->dropLowerVf)
        writeBroadcast(mVU, ftOf(w), destOf(w));
}

void mVU_XTOP(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        if (mVU.index == 0 || itOf(w) == 0)
            mVU.info->lowerNop = true;
        else
            analyzeViWrite(mVU, itOf(w), 1);
        return;
    }
    if (pass != 1 || mVU.index == 0 || itOf(w) == 0)
        return;
    Movzx(eax, Mem(2, &qnvu::vif1Regs.reg[qnvu::vifTop].u));
    storeVi(mVU, itOf(w), eax);
}

void mVU_XITOP(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        if (itOf(w) == 0)
            mVU.info->lowerNop = true;
        else
            analyzeViWrite(mVU, itOf(w), 1);
        return;
    }
    if (pass != 1 || itOf(w) == 0)
        return;
    const qnvu::VifRegisterImage& image = mVU.index == 1 ? qnvu::vif1Regs : qnvu::vif0Regs;
    Movzx(eax, Mem(2, &image.reg[qnvu::vifItop].u));
    AND(eax, mVU.index == 1 ? 0x3FF : 0xFF);
    storeVi(mVU, itOf(w), eax);
}

void mVU_WAITQ(MicroVuState& mVU, int pass) {
    if (pass == 0)
        mVU.info->stall = std::max(mVU.info->stall, mVU.pipe.qWait);
}

void mVU_WAITP(MicroVuState& mVU, int pass) {
    if (pass != 0)
        return;
    if (mVU.index == 0) {
        mVU.info->lowerNop = true;
        return;
    }
    const std::uint8_t p = mVU.pipe.pWait;
    mVU.info->stall = std::max<std::uint8_t>(mVU.info->stall, p > 0 ? p - 1 : 0);
}

namespace {

// The timed transfer's steps that compiled code calls. The bodies stay out
// of line, as for every host routine compiled code calls.

// The cycles since the last step become the transfer's to spend.
__attribute__((noinline)) void kickStep(std::uint32_t cycles) {
    VuRegisterBlock& b = qnvu::vu1Block;
    if (b.kickPending == 0)
        return;
    // Whole quadwords only, two cycles each, as the interpreter sends them:
    // an odd cycle waits for the next step.
    const std::uint32_t credit = b.kickCredit + cycles;
    b.kickCredit = credit & ~1u;
    qnvuXgkickTransfer(0);
    b.kickCredit += credit & 1u;
}

// A new XGKICK: the transfer still running gets its cycles up to this
// pair and then sends the rest at once (VU1 waits for it); the new one
// starts at quadword vi with nothing to spend yet.
__attribute__((noinline)) void kickStart(std::uint32_t cycles, std::uint32_t vi) {
    VuRegisterBlock& b = qnvu::vu1Block;
    kickStep(cycles);
    if (b.kickPending != 0)
        qnvuXgkickTransfer(1);
    const MicroVuState& mVU = microVuState(1);
    b.kickClock =
        static_cast<std::uint32_t>(mVU.totalBudget - static_cast<std::uint32_t>(mVU.cyclesLeft) +
                                   static_cast<std::uint32_t>(b.cycleCount));
    b.kickAddress = (vi & 0x3FF) * 16;
    b.kickBytesToEnd = 0x4000 - b.kickAddress;
    b.kickBytesLeft = 0;
    b.kickCredit = 0;
    b.kickLastPacket = 0;
    b.kickPending = 1;
}

// The program ended: what is left goes out now, in no VU cycles (VU1 no
// longer runs).
__attribute__((noinline)) void kickEnd() {
    VuRegisterBlock& b = qnvu::vu1Block;
    if (b.kickPending == 0)
        return;
    const std::uint64_t cycles = b.cycleCount;
    qnvuXgkickTransfer(1);
    b.cycleCount = cycles;
}

__attribute__((ms_abi)) void hostKickStep(std::uint32_t cycles) {
    kickStep(cycles);
}
__attribute__((ms_abi)) void hostKickStart(std::uint32_t cycles, std::uint32_t vi) {
    kickStart(cycles, vi);
}
__attribute__((ms_abi)) void hostKickEnd() {
    kickEnd();
}

} // namespace

namespace mvu {

void emitDelayedKick(MicroVuState& mVU) {
    regAlloc(mVU).spillCallerSaved(true);
    Mov(ecx, wordMem(&mVU.pendingKickAddress));
    CallKnown(reinterpret_cast<const void*>(&qnvuXgkick));
}

void emitTimedKickStep(MicroVuState& mVU, std::uint32_t cycles) {
    regAlloc(mVU).spillCallerSaved(true);
    MovImm(ecx, static_cast<std::int32_t>(cycles), true);
    CallKnown(reinterpret_cast<const void*>(&hostKickStep));
}

void emitTimedKickEnd() {
    CallKnown(reinterpret_cast<const void*>(&hostKickEnd));
}

} // namespace mvu

// The kick is delivered whole one pair later (the block compiler's
// kickHere); a kick still due when the next XGKICK comes goes first.
void mVU_XGKICK(MicroVuState& mVU, int pass) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        if (mVU.index == 0) {
            mVU.info->lowerNop = true;
            return;
        }
        mVU.info->isKickOp = true;
        analyzeViRead(mVU, isOf(w), 0);
        if (!qnvu::xgkickTimed) {
            mVU.info->stall = std::max(mVU.info->stall, mVU.pipe.kickWait);
            mVU.pending.kickWait = 1;
        }
        return;
    }
    if (pass != 1 || mVU.index == 0)
        return;
    if (qnvu::xgkickTimed) {
        VuRegAllocator& ra = regAlloc(mVU);
        const RegOperand ri = ra.allocVi(static_cast<int>(isOf(w)), -1, false, false);
        Mov(wordMem(&mVU.pendingKickAddress), ri);
        ra.releaseVi(ri);
        ra.spillCallerSaved(true);
        Mov(edx, wordMem(&mVU.pendingKickAddress));
        MovImm(ecx, static_cast<std::int32_t>(mVU.info->kickCycles), true);
        CallKnown(reinterpret_cast<const void*>(&hostKickStart));
        return;
    }
    if (mVU.info->kickHere) {
        emitDelayedKick(mVU);
        mVU.info->kickHere = false;
    }
    VuRegAllocator& ra = regAlloc(mVU);
    const RegOperand ri = ra.allocVi(static_cast<int>(isOf(w)), -1, false, false);
    Mov(wordMem(&mVU.pendingKickAddress), ri);
    ra.releaseVi(ri);
}
