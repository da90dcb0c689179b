// The code emitted at a block's end and around its branches: the program
// end and stops, T-bit tests, direct links to compiled blocks, jumps
// through the run-time search, and the flag instances put in order before
// a branch.

#include "MicroVuBlockEnds.h"
#include "MicroVuInternal.h"
#include "MicroVuProgramCache.h"

#include "platform/log.h"

#include <cstring>

using namespace x86Emitter;
using mvu::branchTargetOf;
using mvu::compileBlock;
using mvu::emitConditionalBlockEnd;
using mvu::emitDirectLink;
using mvu::emitJumpEnd;
using mvu::emitProgramEnd;
using mvu::emitSlotJump;
using mvu::emitStopKind0;
using mvu::emitTBitTest;
using mvu::emitUnconditionalEnd;
using mvu::findBlock;
using mvu::hostFunction;
using mvu::lookupOrCompile;
using mvu::lowerWordAt;
using mvu::managerAt;
using mvu::newestFlagInstances;
using mvu::prepareBranch;
using mvu::wordMem;

namespace mvu {

std::uint32_t newestFlagInstances = 0x030303;

} // namespace mvu

namespace {

VuRegisterBlock& compilingControl() {
    return *qnvu::threadVu0Block;
}

std::uint32_t runningBit(const MicroVuState& mVU) {
    return mVU.index == 0 ? 0x1 : 0x100;
}

std::uint32_t tEnableBit(const MicroVuState& mVU) {
    return mVU.index == 0 ? 0x8 : 0x800;
}

std::uint32_t tStopBit(const MicroVuState& mVU) {
    return mVU.index == 0 ? 0x4 : 0x400;
}

// The register and the pending word of Q (or P) trade places.
void swapInstances(const x86Emitter::MemOperand& a, const x86Emitter::MemOperand& b) {
    Mov(eax, a);
    Mov(ecx, b);
    Mov(a, ecx);
    Mov(b, eax);
}

void emitStoreTpc(MicroVuState& mVU, std::uint32_t address) {
    Mov(wordMem(&mVU.regs->VI[vuTpc].u), static_cast<std::int32_t>(address));
}

} // namespace

namespace mvu {

// A stop that keeps the program running: the pipeline state to resume
// with goes into the saved state, TPC names where to go on.
void emitStopKind0(MicroVuState& mVU, const MicroPipelineState* resumeState, std::uint32_t tpc) {
    MovImm(rcx, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(resumeState)));
    CallKnown(hostFunction(static_cast<int>(mVU.index), 2));
    emitStoreTpc(mVU, tpc);
    JmpKnown(mVU.exitDispatcher);
}

// The end of the program: flags in their architectural form, the running
// bit cleared. TPC is stored by the caller (ownExit) or here.
void emitProgramEnd(MicroVuState& mVU, bool ownExit, std::uint32_t tpc) {
    // Results still in flight land now: their instance becomes the register.
    const MicroPipelineState& s = mVU.pipe;
    if (s.qWait > 4) {
        // The division flags had not reached a status instance yet.
        std::uint32_t& status = mVU.regs->statusInstances[newestFlagInstances & 3];
        Mov(eax, wordMem(&status));
        AND(eax, static_cast<std::int32_t>(0xFFF3FFFFu));
        OR(eax, wordMem(&mVU.divisionFlags));
        Mov(wordMem(&status), eax);
    }
    // A kick not yet delivered goes out before the end.
    if (s.kickWait != 0 || (mVU.info != nullptr && mVU.info->kickHere))
        mvu::emitDelayedKick(mVU);
    if ((mVU.qInstance ^ (s.qWait != 0 ? 1 : 0)) != 0)
        swapInstances(mvu::qMem(mVU, 0), mvu::qMem(mVU, 1));
    if ((mVU.pInstance ^ (s.pWait != 0 ? 1 : 0)) != 0)
        swapInstances(mvu::pMem(mVU, 0), mvu::pMem(mVU, 1));
    MovImm(ecx, static_cast<std::int32_t>(newestFlagInstances), true);
    CallKnown(hostFunction(static_cast<int>(mVU.index), 3));
    if (!ownExit)
        emitStoreTpc(mVU, tpc);
    AND(wordMem(&compilingControl().VI[vuVpuStat].u), static_cast<std::int32_t>(~runningBit(mVU)));
    if (mVU.index == 1 && qnvu::xgkickTimed)
        mvu::emitTimedKickEnd();
    if (!ownExit)
        JmpKnown(mVU.exitDispatcher);
}

// FBRST's T enable of the compiling thread: on a set bit the T stop bit in
// VPU_STAT and the interrupt request in the flags word. Returns the jump
// taken when the enable is clear.
JumpPatch emitTBitTest(MicroVuState& mVU) {
    VuRegisterBlock& ctl = compilingControl();
    Test(wordMem(&ctl.VI[vuFbrst].u), static_cast<std::int32_t>(tEnableBit(mVU)));
    JumpPatch skip = JumpPatch::Create(4, condE);
    OR(wordMem(&ctl.VI[vuVpuStat].u), static_cast<std::int32_t>(tStopBit(mVU)));
    OR(wordMem(&mVU.regs->runFlags), 4);
    return skip;
}

} // namespace mvu

namespace {

// TPC = taken ? target : other, on the low 16 bits of branchWord.
void emitConditionalTpc(MicroVuState& mVU, int takenCond, std::uint32_t target,
                        std::uint32_t other) {
    MovImm(eax, static_cast<std::int32_t>(other), true);
    MovImm(edx, static_cast<std::int32_t>(target), true);
    CMP(Mem(2, &mVU.branchWord), 0);
    // CMOVcc edx -> eax.
    Write8(0x0F);
    Write8(static_cast<std::uint8_t>(0x40 | takenCond));
    Write8(0xC2);
    Mov(wordMem(&mVU.regs->VI[vuTpc].u), eax);
}

} // namespace

namespace mvu {

// Jump to the block for (target, current state), compiling it here when
// it does not exist yet.
void emitDirectLink(MicroVuState& mVU, std::uint32_t target) {
    MicroBlockManager& manager = managerAt(mVU, target);
    if (MicroBlock* b = findBlock(mVU, manager, mVU.pipe)) {
        JmpKnown(b->code);
        return;
    }
    const MicroPipelineState state = mVU.pipe;
    compileBlock(mVU, target, state);
}

} // namespace mvu

namespace {

// A successor that must see this block's flags exactly starts with
// instance i holding the value current i + 1 cycles after this block's
// last pair (instance 3 then has every write of the block): the four
// instances of each such kind are reordered here.
void reorderFlagInstances(MicroVuState& mVU) {
    std::uint32_t* const arrays[3] = {mVU.regs->statusInstances, mVU.regs->macInstances,
                                      mVU.regs->clipInstances};
    const std::int32_t end = static_cast<std::int32_t>(mVU.ctx.cycles);
    for (int kind = 0; kind < 3; ++kind) {
        if (!((mVU.pipe.strictFlags >> kind) & 1))
            continue;
        const std::int32_t* valid = mVU.ctx.flagValid[kind];
        int from[4];
        bool moves = false;
        for (int i = 0; i < 4; ++i) {
            const std::int32_t at = end + 1 + i;
            int k = -1;
            for (int n = 0; n < 4; ++n)
                if (valid[n] >= 0 && valid[n] <= at && (k < 0 || valid[n] > valid[k]))
                    k = n;
            from[i] = k < 0 ? static_cast<int>((newestFlagInstances >> (8 * kind)) & 3) : k;
            moves |= from[i] != i;
        }
        newestFlagInstances = (newestFlagInstances & ~(0xFFu << (8 * kind))) | 3u << (8 * kind);
        if (!moves)
            continue;
        const RegOperand temps[4] = {eax, ecx, edx, r8d};
        for (int i = 0; i < 4; ++i)
            Mov(temps[i], wordMem(&arrays[kind][from[i]]));
        for (int i = 0; i < 4; ++i)
            Mov(wordMem(&arrays[kind][i]), temps[i]);
    }
}

} // namespace

namespace mvu {

// Every block starts at instance 0 of Q and P, and a successor that needs
// exact flags with its instances in order.
void prepareBranch(MicroVuState& mVU) {
    if ((mVU.pipe.flagInstances & 1) && mVU.pipe.strictFlags)
        logDevError("mVU ERROR!!!");
    reorderFlagInstances(mVU);
    if (mVU.qInstance != 0)
        swapInstances(mvu::qMem(mVU, 0), mvu::qMem(mVU, 1));
    if (mVU.pInstance != 0)
        swapInstances(mvu::pMem(mVU, 0), mvu::pMem(mVU, 1));
    mVU.qInstance = mVU.pInstance = 0;
}

std::uint32_t branchTargetOf(const MicroVuState& mVU, std::uint32_t branchWordIndex,
                             std::uint32_t lower) {
    std::int32_t imm = static_cast<std::int32_t>(lower & 0x7FF);
    if (imm & 0x400)
        imm -= 0x800;
    return ((branchWordIndex + 2 + static_cast<std::uint32_t>(2 * imm)) & mVU.progMask) * 4;
}

std::uint32_t lowerWordAt(const MicroVuState& mVU, std::uint32_t wordIndex) {
    std::uint32_t w;
    std::memcpy(&w, mVU.regs->microMemoryBase + (wordIndex & mVU.progMask) * 4, 4);
    return w;
}

void emitUnconditionalEnd(MicroVuState& mVU, const MicroInstrInfo& br, std::uint32_t target) {
    if (br.bitT) {
        JumpPatch skip = emitTBitTest(mVU);
        emitProgramEnd(mVU, false, target);
        skip.SetTarget(4);
    }
    if (br.bitM && mVU.index == 0) {
        logDevWarning("M-Bit on normal branch, report if broken");
        mVU.ctx.block->endState = mVU.pipe;
        prepareBranch(mVU);
        emitStopKind0(mVU, &mVU.ctx.block->endState, target);
        return;
    }
    if (br.bitE) {
        if (br.branchInSlot)
            logDevWarning("End on evil Unconditional branch! - Not implemented! - If game broken "
                          "report to Orvex Team");
        emitProgramEnd(mVU, false, target);
        return;
    }
    prepareBranch(mVU);
    emitDirectLink(mVU, target);
}

} // namespace mvu

namespace {

// The program ends with TPC at the jump target left in `branchWord`.
void emitEndAtJumpTarget(MicroVuState& mVU) {
    emitProgramEnd(mVU, true, 0);
    Mov(eax, wordMem(&mVU.branchWord));
    Mov(wordMem(&mVU.regs->VI[vuTpc].u), eax);
    JmpKnown(mVU.exitDispatcher);
}

// The block's end state for the jump search, with its jump cache.
MicroBlock* prepareRunTimeJump(MicroVuState& mVU) {
    MicroBlock* block = mVU.ctx.block;
    block->endState = mVU.pipe;
    prepareBranch(mVU);
    if (block->jumpCache == nullptr)
        block->jumpCache = new MicroJumpCacheEntry[2048]{};
    return block;
}

// The search for the block at the byte address in ECX, then on to it.
void emitJumpSearch(MicroVuState& mVU, MicroBlock* block) {
    MovImm(rdx, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(block)));
    CallKnown(hostFunction(static_cast<int>(mVU.index), 1));
    JmpReg(rax);
}

} // namespace

namespace mvu {

void emitJumpEnd(MicroVuState& mVU, const MicroInstrInfo& br) {
    if (br.bitM)
        logDevWarning("M-Bit on Jump! Please report if broken");
    if (br.bitT) {
        JumpPatch skip = emitTBitTest(mVU);
        emitEndAtJumpTarget(mVU);
        skip.SetTarget(4);
    }
    if (br.bitE) {
        emitEndAtJumpTarget(mVU);
        return;
    }
    MicroBlock* block = prepareRunTimeJump(mVU);
    Mov(ecx, wordMem(&mVU.branchWord));
    emitJumpSearch(mVU, block);
}

// The end of a one-pair block for the pair in a branch's delay slot: a
// run-time jump to the inner branch's target. When that pair is itself a
// branch, its own target is the next one-pair block's continuation.
void emitSlotJump(MicroVuState& mVU, const MicroInstrInfo& pair) {
    MicroBlock* block = prepareRunTimeJump(mVU);
    Mov(ecx, wordMem(&mVU.slotBranchTarget));
    if (pair.slotBranch) {
        Mov(eax, wordMem(&mVU.slotBranchTarget2));
        Mov(wordMem(&mVU.slotBranchTarget), eax);
    }
    if (pair.bitE && pair.slotBranch) {
        Mov(wordMem(&mVU.branchWord), ecx);
        emitEndAtJumpTarget(mVU);
        return;
    }
    emitJumpSearch(mVU, block);
}

void emitConditionalBlockEnd(MicroVuState& mVU, const MicroInstrInfo& br, int takenCond,
                             std::uint32_t target, std::uint32_t notTaken) {
    prepareBranch(mVU);
    if (br.bitT) {
        logDevWarning("T-Bit on branch, please report if broken");
        JumpPatch skip = emitTBitTest(mVU);
        emitProgramEnd(mVU, true, 0);
        emitConditionalTpc(mVU, takenCond, target, notTaken);
        JmpKnown(mVU.exitDispatcher);
        skip.SetTarget(4);
    }
    if (br.bitM && mVU.index == 0) {
        mVU.ctx.block->endState = mVU.pipe;
        MovImm(rcx, static_cast<std::int64_t>(
                        reinterpret_cast<std::uintptr_t>(&mVU.ctx.block->endState)));
        CallKnown(hostFunction(static_cast<int>(mVU.index), 2));
        emitConditionalTpc(mVU, takenCond, target, notTaken);
        JmpKnown(mVU.exitDispatcher);
        return;
    }
    if (br.bitE) {
        if (br.slotBranch)
            logDevWarning("End on evil branch! - Not implemented! - If game broken report to Orvex "
                          "Team");
        emitProgramEnd(mVU, true, 0);
        emitConditionalTpc(mVU, takenCond, target, notTaken);
        JmpKnown(mVU.exitDispatcher);
        return;
    }
    CMP(Mem(2, &mVU.branchWord), 0);
    MicroBlockManager& fall = managerAt(mVU, notTaken);
    if (MicroBlock* b = findBlock(mVU, fall, mVU.pipe)) {
        JumpToKnownTarget(InvertCondition(takenCond), b->code);
        emitDirectLink(mVU, target);
        return;
    }
    std::uint8_t* disp = JumpRel32(takenCond, 0);
    const MicroPipelineState state = mVU.pipe;
    compileBlock(mVU, notTaken, state);
    void* taken = lookupOrCompile(mVU, target, state);
    const std::int64_t rel = reinterpret_cast<std::uint8_t*>(taken) - (disp + 4);
    const auto rel32 = static_cast<std::int32_t>(rel);
    std::memcpy(WritableCode(disp), &rel32, 4);
}

} // namespace mvu
