// The branch instructions and the integer arithmetic they are fed by.
// Branches do not jump themselves: the analysis tells the block compiler a
// branch of a kind was seen, and the emitted code leaves in the compiler
// state what the block end needs (the condition value or the jump target).

#include "MicroVuInternal.h"

#include "platform/log.h"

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

// ---- a branch in another branch's delay slot --------------------------------------
//
// The outer branch leaves where it goes in `outerBranchTarget`; the branch
// in its delay slot leaves where it goes in `slotBranchTarget`. The block
// at the outer target is a one-pair block (startKind 2) that then jumps
// through `slotBranchTarget`; a branch in that pair in turn leaves its own
// target in `slotBranchTarget2`.

bool inSlotBlock(const MicroVuState& mVU) {
    return mVU.ctx.startState.startKind == 2;
}
std::uint32_t* slotTargetWord(MicroVuState& mVU) {
    return inSlotBlock(mVU) ? &mVU.slotBranchTarget2 : &mVU.slotBranchTarget;
}
// Where this pair's delay slot is: the outer branch's target, or in a
// one-pair block the target of the branch that led there.
std::uint32_t* delaySlotWord(MicroVuState& mVU) {
    return inSlotBlock(mVU) ? &mVU.slotBranchTarget : &mVU.outerBranchTarget;
}
std::uint32_t targetOf(const MicroVuState& mVU) {
    return ((mVU.ctx.iPc + 2 + static_cast<std::uint32_t>(2 * imm11Of(mVU.code))) & mVU.progMask) *
           4;
}
std::uint32_t fallThroughOf(const MicroVuState& mVU) {
    return ((mVU.ctx.iPc + 4) & mVU.progMask) * 4;
}

// A jump over the next store, taken when the branch whose value is in EAX
// is taken; on the low 16 bits, as the block end tests it.
JumpPatch skipWhenTaken(std::uint32_t kind) {
    Movsx(ecx, ax);
    CMP(ecx, 0);
    return JumpPatch::Create(1, takenCondition(kind));
}

// VI[it] = the number of the pair after this branch's delay slot, read at
// run time.
void writeSlotLink(MicroVuState& mVU, std::uint32_t it, const char* branch) {
    if (!inSlotBlock(mVU))
        logDevWarning("Linking %s from %s branch taken/not taken target! - If game broken report "
                      "to Orvex Team",
                      branch, branchName(previousKind(mVU)));
    if (it == 0)
        return;
    Mov(eax, wordMem(delaySlotWord(mVU)));
    ADD(eax, 8);
    SHR(eax, 3);
    AND(eax, static_cast<std::int32_t>((mVU.microSize - 8) / 8));
    storeVi(mVU, it, eax);
}

// The targets of a B, BAL or conditional branch with a branch in its delay
// slot or in one; a conditional's value is in EAX.
void emitNestedTargets(MicroVuState& mVU, std::uint32_t kind, bool conditional) {
    const MicroInstrInfo& info = *mVU.info;
    if (info.branchInSlot) {
        Mov(wordMem(&mVU.outerBranchTarget), static_cast<std::int32_t>(targetOf(mVU)));
        if (conditional) {
            JumpPatch skip = skipWhenTaken(kind);
            Mov(wordMem(&mVU.outerBranchTarget), static_cast<std::int32_t>(fallThroughOf(mVU)));
            skip.SetTarget(1);
        }
    }
    if (info.slotBranch) {
        std::uint32_t* const word = slotTargetWord(mVU);
        Mov(wordMem(word), static_cast<std::int32_t>(targetOf(mVU)));
        if (conditional) {
            if (!inSlotBlock(mVU) && previousKind(mVU) > kindIBNE)
                logDevWarning("Conditional in JALR/JR delay slot - If game broken report to "
                              "Orvex Team");
            JumpPatch skip = skipWhenTaken(kind);
            Mov(ecx, wordMem(delaySlotWord(mVU)));
            ADD(ecx, 8);
            Mov(wordMem(word), ecx);
            skip.SetTarget(1);
        }
    }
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
    if (!mVU.info->slotBranch)
        Mov(wordMem(&mVU.branchWord), eax);
    if (mVU.info->branchInSlot || mVU.info->slotBranch)
        emitNestedTargets(mVU, kind, true);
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
    if (mVU.info->slotBranch) {
        Mov(wordMem(slotTargetWord(mVU)), eax);
    } else {
        Mov(wordMem(&mVU.branchWord), eax);
        if (mVU.info->branchInSlot)
            Mov(wordMem(&mVU.outerBranchTarget), eax);
    }
    if (!link)
        return;
    if (mVU.info->slotBranch)
        writeSlotLink(mVU, itOf(w), "JALR");
    else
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
    if (pass == 1 && (mVU.info->branchInSlot || mVU.info->slotBranch))
        emitNestedTargets(mVU, kindB, false);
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
    if (pass != 1)
        return;
    if (mVU.info->slotBranch)
        writeSlotLink(mVU, it, "BAL");
    else
        writeLink(mVU, it);
    if (mVU.info->branchInSlot || mVU.info->slotBranch)
        emitNestedTargets(mVU, kindBAL, false);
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
