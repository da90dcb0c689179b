// The branch instructions and the integer arithmetic they are fed by.
// Branches do not jump themselves: the analysis tells the block compiler a
// branch of a kind was seen, and the emitted code leaves in the compiler
// state what the block end needs (the condition value or the jump target).

#include "MicroVuInternal.h"

#include "orvex/common/Log.h"

using namespace x86Emitter;
using namespace mvu;

namespace {

std::uint32_t imm15Of(std::uint32_t w) {
    return ((w >> 10) & 0x7800) | (w & 0x7FF);
}
std::int32_t imm5Of(std::uint32_t w) {
    std::int32_t v = static_cast<std::int32_t>((w >> 6) & 0x1F);
    return v & 0x10 ? v - 0x20 : v;
}
std::int32_t imm11Of(std::uint32_t w) {
    std::int32_t v = static_cast<std::int32_t>(w & 0x7FF);
    return v & 0x400 ? v - 0x800 : v;
}

// The pair number after the delay slot, wrapped in micro memory.
std::uint32_t linkValue(const MicroVuState& mVU) {
    return ((mVU.ctx.iPc / 2) + 2) & ((mVU.microSize - 8) / 8);
}

// ---- integer arithmetic --------------------------------------------------------

enum IntOp { opAddImm, opSubImm, opAddReg, opSubReg };

void integerOp(MicroVuState& mVU, int pass, IntOp op) {
    const std::uint32_t w = mVU.code;
    const bool reg = op == opAddReg || op == opSubReg;
    const std::uint32_t dest = reg ? idOf(w) : itOf(w);
    if (pass == 0) {
        analyzeViRead(mVU, isOf(w), 0);
        if (reg)
            analyzeViRead(mVU, itOf(w), 1);
        analyzeViWrite(mVU, dest, 1);
        return;
    }
    if (pass != 1 || dest == 0)
        return;
    loadVi(mVU, eax, isOf(w));
    switch (op) {
    case opAddImm:
        if (((w >> 25) & 0x7F) == 0x40)
            ADD(eax, imm5Of(w));
        else
            ADD(eax, static_cast<std::int32_t>(imm15Of(w)));
        break;
    case opSubImm:
        SUB(eax, static_cast<std::int32_t>(imm15Of(w)));
        break;
    case opAddReg:
        loadVi(mVU, edx, itOf(w));
        ADD(eax, edx);
        break;
    case opSubReg:
        loadVi(mVU, edx, itOf(w));
        SUB(eax, edx);
        break;
    }
    storeVi(mVU, dest, eax);
}

// ---- branches -------------------------------------------------------------------

// The kind of the previous pair of this block (none at the block's start).
std::uint32_t previousKind(MicroVuState& mVU) {
    const MicroInstrInfo* prev = previousInfo(mVU);
    return prev != nullptr && !prev->lowerNop ? prev->branchKind : 0;
}

// Common start of B, BAL and the conditional branches: a branch to the
// pair after its delay slot that links nothing does nothing.
bool branchPrologue(MicroVuState& mVU, int pass, std::uint32_t kind, bool links) {
    const bool optimised = imm11Of(mVU.code) == 1 && !links && previousKind(mVU) == 0;
    if (pass == 0) {
        if (optimised) {
            logDevColored(2, "microVU%d: Branch Optimization", static_cast<int>(mVU.index));
            mVU.info->lowerNop = true;
        } else {
            mVU.ctx.branch = kind;
            mVU.info->branchKind = kind;
        }
    } else if (!optimised || pass == 2) {
        mVU.ctx.branch = kind;
    }
    return optimised;
}

// A branch in another branch's delay slot. Reports whether this is one.
bool delaySlotCheck(MicroVuState& mVU, std::uint32_t kind) {
    const std::uint32_t prevKind = previousKind(mVU);
    const std::uint32_t address = (mVU.ctx.iPc & ~1u) * 4;
    const int vu = static_cast<int>(mVU.index);
    if (mVU.ctx.pairs == 0 && mVU.ctx.startState.startKind != 2)
        return false;
    if (mVU.ctx.startState.startKind == 2 || prevKind != 0) {
        if (prevKind != 0)
            previousInfo(mVU)->branchInSlot = true;
        mVU.info->slotBranch = true;
        mVU.pipe.strictFlags |= 7;
        mVU.pipe.startKind = 2;
        mVU.pipe.flagInstances = 0;
        if (prevKind != 0)
            logDevWarning(
                "microVU%d: %s in %s delay slot! [%04x]  - If game broken report to Orvex Team", vu,
                branchName(kind), branchName(prevKind), address);
        else if (kind == kindBAL || kind == kindJALR)
            vlog(3, 12,
                 "microVU%d: %s in branch, branch delay slot requires link [%04x] - If game broken "
                 "report to Orvex Team",
                 vu, branchName(kind), address);
        else
            logDevWarning(
                "microVU%d: %s in branch, branch delay slot! [%04x] - If game broken report to "
                "Orvex Team",
                vu, branchName(kind), address);
        return true;
    }
    return false;
}

void writeLink(MicroVuState& mVU, std::uint32_t it) {
    if (it == 0)
        return;
    MovImm(eax, static_cast<std::int32_t>(linkValue(mVU)), true);
    storeVi(mVU, it, eax);
}

void conditional(MicroVuState& mVU, int pass, std::uint32_t kind, bool twoOperands) {
    const std::uint32_t w = mVU.code;
    if (branchPrologue(mVU, pass, kind, false) && pass == 1)
        return;
    if (pass == 0) {
        analyzeViRead(mVU, isOf(w), 0);
        if (twoOperands)
            analyzeViRead(mVU, itOf(w), 1);
        if (!delaySlotCheck(mVU, kind)) {
            MicroInstrInfo* info = mVU.info;
            analyzeBranchViDelay(mVU, isOf(w), info->isFromSaved);
            if (twoOperands)
                analyzeBranchViDelay(mVU, itOf(w), info->itFromSaved);
        }
        return;
    }
    if (pass != 1)
        return;
    if (mVU.info->isFromSaved)
        Mov(eax, wordMem(&mVU.viSave));
    else
        loadVi(mVU, eax, isOf(w));
    if (twoOperands) {
        if (mVU.info->itFromSaved)
            Mov(edx, wordMem(&mVU.viSave));
        else
            loadVi(mVU, edx, itOf(w));
        XOR(eax, edx);
    }
    Mov(wordMem(&mVU.branchWord), eax);
}

void jumpRegister(MicroVuState& mVU, int pass, bool link) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t kind = link ? kindJALR : kindJR;
    mVU.ctx.branch = kind;
    if (pass == 0) {
        mVU.info->branchKind = kind;
        delaySlotCheck(mVU, kind);
        analyzeViRead(mVU, isOf(w), 0);
        if (link)
            analyzeViWrite(mVU, itOf(w), 1);
        return;
    }
    if (pass != 1)
        return;
    loadVi(mVU, eax, isOf(w));
    SHL(eax, 3);
    AND(eax, static_cast<std::int32_t>(mVU.microSize - 8));
    Mov(wordMem(&mVU.branchWord), eax);
    if (link)
        writeLink(mVU, itOf(w));
}

} // namespace

void mVU_IADDIU(MicroVuState& mVU, int pass) {
    integerOp(mVU, pass, opAddImm);
}
void mVU_ISUBIU(MicroVuState& mVU, int pass) {
    integerOp(mVU, pass, opSubImm);
}
void mVU_IADDI(MicroVuState& mVU, int pass) {
    integerOp(mVU, pass, opAddImm);
}
void mVU_IADD(MicroVuState& mVU, int pass) {
    integerOp(mVU, pass, opAddReg);
}
void mVU_ISUB(MicroVuState& mVU, int pass) {
    integerOp(mVU, pass, opSubReg);
}

void mVU_B(MicroVuState& mVU, int pass) {
    if (branchPrologue(mVU, pass, kindB, false))
        return;
    if (pass == 0)
        delaySlotCheck(mVU, kindB);
}

void mVU_BAL(MicroVuState& mVU, int pass) {
    const std::uint32_t it = itOf(mVU.code);
    if (branchPrologue(mVU, pass, kindBAL, it != 0))
        return;
    if (pass == 0) {
        delaySlotCheck(mVU, kindBAL);
        analyzeViWrite(mVU, it, 1);
        return;
    }
    if (pass == 1)
        writeLink(mVU, it);
}

void mVU_IBEQ(MicroVuState& mVU, int pass) {
    conditional(mVU, pass, kindIBEQ, true);
}
void mVU_IBNE(MicroVuState& mVU, int pass) {
    conditional(mVU, pass, kindIBNE, true);
}
void mVU_IBLTZ(MicroVuState& mVU, int pass) {
    conditional(mVU, pass, kindIBLTZ, false);
}
void mVU_IBGTZ(MicroVuState& mVU, int pass) {
    conditional(mVU, pass, kindIBGTZ, false);
}
void mVU_IBLEZ(MicroVuState& mVU, int pass) {
    conditional(mVU, pass, kindIBLEZ, false);
}
void mVU_IBGEZ(MicroVuState& mVU, int pass) {
    conditional(mVU, pass, kindIBGEZ, false);
}
void mVU_JR(MicroVuState& mVU, int pass) {
    jumpRegister(mVU, pass, false);
}
void mVU_JALR(MicroVuState& mVU, int pass) {
    jumpRegister(mVU, pass, true);
}
