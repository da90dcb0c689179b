// The integer logic instructions and the loads and stores between the
// registers and VU data memory, with VU0's window onto the VU1 registers.
//
// VI values stay in the register block (as for the other integer and the
// branch instructions); VF values go through the register allocator.

#include "MicroVuInternal.h"

#include "orvex/VU/VuInterpreter.h"
#include "orvex/emitter/Simd.h"

#include <cstring>
#include <mutex>

using namespace x86Emitter;
using namespace mvu;

namespace {

std::int32_t imm11Of(std::uint32_t w) {
    const auto v = static_cast<std::int32_t>(w & 0x7FF);
    return v & 0x400 ? v - 0x800 : v;
}

bool iBitHack() {
    return microVuIBitHack();
}

// ---- VU0's window onto the VU1 registers --------------------------------------------

// One quadword of the VU1 register block, copied under the VU1 lock so
// that a VU1 run on another thread is never seen half done.
alignas(16) VuVector windowBuffer;
std::uint32_t windowQuad = 0;
std::uint32_t windowPending = 0;

std::uint8_t* vu1Quad(std::uint32_t q) {
    return reinterpret_cast<std::uint8_t*>(&qnvu::vu1Block) + (q & 63) * 16;
}

__attribute__((ms_abi)) const void* windowRead(std::uint32_t q) {
    std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
    std::memcpy(&windowBuffer, vu1Quad(q), 16);
    return &windowBuffer;
}

__attribute__((ms_abi)) void windowWrite(std::uint32_t q, std::uint32_t mask) {
    std::lock_guard<std::recursive_mutex> hold(vu1RegisterLock());
    std::uint8_t* to = vu1Quad(q);
    for (int c = 0; c < 4; ++c)
        if (mask & (8u >> c))
            std::memcpy(to + 4 * c, &windowBuffer.u[c], 4);
}

// ---- addresses -------------------------------------------------------------------------

enum class Base { constant, general };

// The first word of lower's immediate at run time (with iBitHack): the
// signed 11 bits of the instruction's own word, added to EAX.
void addRunTimeImm11(MicroVuState& mVU) {
    Mov(edx, wordMem(mVU.regs->microMemoryBase + (mVU.codeIndex & mVU.progMask) * 4));
    SHL(edx, 21);
    SAR(edx, 21);
    ADD(eax, edx);
}

// EAX holds a quadword address: wrap it and leave the host address in RAX.
// On VU0 an address with bit 10 set goes to the window: a load finds the
// quadword copied into the window buffer, a store writes the buffer and
// finishStore hands it over.
void finishAddress(MicroVuState& mVU, bool store) {
    std::uint8_t* const data = mVU.regs->dataMemoryBase;
    if (mVU.index == 1) {
        AND(eax, 0x3FF);
        SHL(eax, 4);
        MovImm(rdx, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(data)));
        ADD(rax, rdx);
        return;
    }
    Test(eax, 0x400);
    JumpPatch normal = JumpPatch::Create(4, condE);
    AND(eax, 0x3F);
    if (store) {
        Mov(wordMem(&windowQuad), eax);
        Mov(wordMem(&windowPending), 1);
        MovImm(rax, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(&windowBuffer)));
    } else {
        Mov(ecx, eax);
        CallKnown(reinterpret_cast<const void*>(&windowRead));
    }
    JumpPatch join = JumpPatch::Create(4, condAlways);
    normal.SetTarget(4);
    AND(eax, 0xFF);
    SHL(eax, 4);
    MovImm(rdx, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(data)));
    ADD(rax, rdx);
    join.SetTarget(4);
}

void finishStore(MicroVuState& mVU, std::uint32_t mask, Base base) {
    if (mVU.index != 0 || base == Base::constant)
        return;
    CMP(wordMem(&windowPending), 0);
    JumpPatch done = JumpPatch::Create(4, condE);
    Mov(wordMem(&windowPending), 0);
    Mov(ecx, wordMem(&windowQuad));
    MovImm(edx, static_cast<std::int32_t>(mask));
    CallKnown(reinterpret_cast<const void*>(&windowWrite));
    done.SetTarget(4);
}

// RAX = the host address of imm11(VI[b]) (LQ, SQ, ILW, ISW). Returns the
// path taken; the constant path needs no wrap code.
Base immediateAddress(MicroVuState& mVU, std::uint32_t b, bool store) {
    const std::int32_t imm = imm11Of(mVU.code);
    if (b == 0 && !iBitHack() && (mVU.index == 1 || !(imm & 0x400))) {
        const std::uint32_t quad =
            static_cast<std::uint32_t>(imm) & (mVU.index == 1 ? 0x3FF : 0xFF);
        MovImm(rax, static_cast<std::int64_t>(
                        reinterpret_cast<std::uintptr_t>(mVU.regs->dataMemoryBase + quad * 16)));
        return Base::constant;
    }
    loadVi(mVU, eax, b);
    if (iBitHack())
        addRunTimeImm11(mVU);
    else if (imm != 0)
        ADD(eax, imm);
    finishAddress(mVU, store);
    return Base::general;
}

// The VU0 paths that may call into the host keep nothing in the registers
// those calls destroy.
void prepareCalls(MicroVuState& mVU) {
    if (mVU.index == 0)
        regAlloc(mVU).spillCallerSaved(false);
}

// A register a host call may have destroyed is dropped, not released.
void releaseAfterCall(MicroVuState& mVU, RegOperand r, Base base) {
    if (mVU.index == 0 && base == Base::general && r.id <= 5)
        regAlloc(mVU).dropSlot(r);
    else
        regAlloc(mVU).clearNeeded(r);
}

int laneOf(std::uint32_t single) {
    return single == 8 ? 0 : single == 4 ? 1 : single == 2 ? 2 : 3;
}

void loadQuad(RegOperand r, std::uint32_t mask) {
    if (mask == 8 || mask == 4 || mask == 2 || mask == 1)
        MoveSSLoad(r, Mem(4, rax + 4 * laneOf(mask)));
    else
        MoveVector(movPs, r, Mem(16, rax));
}

void storeQuad(RegOperand r, std::uint32_t mask) {
    if (mask == 15) {
        MoveVector(movPs, Mem(16, rax), r);
        return;
    }
    if (mask == 8 || mask == 4 || mask == 2 || mask == 1) {
        MoveSSStore(Mem(4, rax + 4 * laneOf(mask)), r);
        return;
    }
    for (int lane = 0; lane < 4; ++lane) {
        if (!(mask & (8u >> lane)))
            continue;
        if (lane == 0)
            MoveSSStore(Mem(4, rax), r);
        else
            SimdImm(ops::EXTRACTPS, r, r, Mem(4, rax + 4 * lane), static_cast<std::uint8_t>(lane));
    }
}

// ---- integer logic ----------------------------------------------------------------------

void logicOp(MicroVuState& mVU, int pass, bool isOr) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        if (idOf(w) == 0)
            mVU.info->lowerNop = true;
        analyzeViRead(mVU, isOf(w), 0);
        analyzeViRead(mVU, itOf(w), 1);
        analyzeViWrite(mVU, idOf(w), 1);
        return;
    }
    if (pass != 1 || idOf(w) == 0)
        return;
    loadVi(mVU, eax, isOf(w));
    if (isOf(w) != itOf(w)) {
        loadVi(mVU, edx, itOf(w));
        if (isOr)
            OR(eax, edx);
        else
            AND(eax, edx);
    }
    storeVi(mVU, idOf(w), eax);
}

// ---- quadword loads and stores ---------------------------------------------------------

enum class Step { none, preDecrement, postIncrement };

void analyzeLoad(MicroVuState& mVU, Step step) {
    const std::uint32_t w = mVU.code;
    analyzeViRead(mVU, isOf(w), 0);
    analyzeVfWrite(mVU, ftOf(w), destOf(w), 1);
    if (step == Step::none) {
        if (ftOf(w) == 0)
            mVU.info->lowerNop = true;
        return;
    }
    if (ftOf(w) == 0) {
        if (isOf(w) != 0)
            mVU.info->dropLowerVf = true;
        else
            mVU.info->lowerNop = true;
    }
    analyzeViWrite(mVU, isOf(w), 1);
}

void analyzeStore(MicroVuState& mVU, Step step) {
    const std::uint32_t w = mVU.code;
    mVU.info->writesMemory = true;
    analyzeVfRead(mVU, fsOf(w), destOf(w), mVU.info->lowerRead[0]);
    analyzeViRead(mVU, itOf(w), 0);
    if (step != Step::none)
        analyzeViWrite(mVU, itOf(w), 1);
}

// RAX = the host address of an LQD/LQI/SQD/SQI access on VI[b], with VI[b]
// stepped.
Base steppedAddress(MicroVuState& mVU, std::uint32_t b, Step step, bool store) {
    if (step == Step::preDecrement) {
        if (b == 0 && mVU.index == 1) {
            MovImm(rax, static_cast<std::int64_t>(
                            reinterpret_cast<std::uintptr_t>(mVU.regs->dataMemoryBase + 0x3FF0)));
            return Base::constant;
        }
        loadVi(mVU, eax, b);
        SUB(eax, 1);
        storeVi(mVU, b, eax);
        Movzx(eax, ax);
    } else {
        if (b == 0) {
            MovImm(rax, static_cast<std::int64_t>(
                            reinterpret_cast<std::uintptr_t>(mVU.regs->dataMemoryBase)));
            return Base::constant;
        }
        loadVi(mVU, eax, b);
        LoadEffectiveAddress(edx, eax + 1);
        storeVi(mVU, b, edx);
    }
    finishAddress(mVU, store);
    return Base::general;
}

void emitLoad(MicroVuState& mVU, int pass, Step step) {
    if (pass == 0) {
        analyzeLoad(mVU, step);
        return;
    }
    if (pass != 1)
        return;
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    const bool keepVf = ftOf(w) != 0 && !mVU.info->dropLowerVf;
    prepareCalls(mVU);
    const Base base = step == Step::none ? immediateAddress(mVU, isOf(w), false)
                                         : steppedAddress(mVU, isOf(w), step, false);
    if (!keepVf)
        return;
    // Allocated after the address: a host call on the way would destroy it.
    VuRegAllocator& ra = regAlloc(mVU);
    const RegOperand r = ra.allocVf(-1, static_cast<int>(ftOf(w)), mask, true);
    loadQuad(r, mask);
    ra.clearNeeded(r);
    (void)base;
}

void emitStore(MicroVuState& mVU, int pass, Step step) {
    if (pass == 0) {
        analyzeStore(mVU, step);
        return;
    }
    if (pass != 1)
        return;
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    prepareCalls(mVU);
    VuRegAllocator& ra = regAlloc(mVU);
    const RegOperand r = ra.allocVf(static_cast<int>(fsOf(w)), mask == 15 ? -1 : 0, mask, true);
    const Base base = step == Step::none ? immediateAddress(mVU, itOf(w), true)
                                         : steppedAddress(mVU, itOf(w), step, true);
    storeQuad(r, mask);
    finishStore(mVU, mask, base);
    releaseAfterCall(mVU, r, base);
}

// ---- integer loads and stores ----------------------------------------------------------

std::uint32_t firstComponentOffset(std::uint32_t mask) {
    for (std::uint32_t c = 0; c < 4; ++c)
        if (mask & (8u >> c))
            return 4 * c;
    return 0;
}

void emitIntegerLoad(MicroVuState& mVU, int pass, bool withOffset) {
    const std::uint32_t w = mVU.code;
    if (pass == 0) {
        if (itOf(w) == 0)
            mVU.info->lowerNop = true;
        analyzeViRead(mVU, isOf(w), 0);
        analyzeViWrite(mVU, itOf(w), 4);
        return;
    }
    if (pass != 1 || itOf(w) == 0)
        return;
    prepareCalls(mVU);
    if (withOffset) {
        immediateAddress(mVU, isOf(w), false);
    } else if (isOf(w) == 0) {
        MovImm(rax, static_cast<std::int64_t>(
                        reinterpret_cast<std::uintptr_t>(mVU.regs->dataMemoryBase)));
    } else {
        loadVi(mVU, eax, isOf(w));
        finishAddress(mVU, false);
    }
    Movzx(eax, Mem(2, rax + static_cast<std::int64_t>(firstComponentOffset(destOf(w)))));
    storeVi(mVU, itOf(w), eax);
}

void emitIntegerStore(MicroVuState& mVU, int pass, bool withOffset) {
    const std::uint32_t w = mVU.code;
    const std::uint32_t mask = destOf(w);
    if (pass == 0) {
        mVU.info->writesMemory = true;
        analyzeViRead(mVU, isOf(w), 0);
        analyzeViRead(mVU, itOf(w), 1);
        return;
    }
    if (pass != 1)
        return;
    prepareCalls(mVU);
    Base base = Base::constant;
    if (withOffset) {
        base = immediateAddress(mVU, isOf(w), true);
    } else if (isOf(w) == 0) {
        MovImm(rax, static_cast<std::int64_t>(
                        reinterpret_cast<std::uintptr_t>(mVU.regs->dataMemoryBase)));
    } else {
        loadVi(mVU, eax, isOf(w));
        finishAddress(mVU, true);
        base = Base::general;
    }
    loadVi(mVU, edx, itOf(w));
    for (std::uint32_t c = 0; c < 4; ++c)
        if (mask & (8u >> c))
            Mov(Mem(4, rax + static_cast<std::int64_t>(4 * c)), edx);
    finishStore(mVU, mask, base);
}

} // namespace

void mVU_IAND(MicroVuState& mVU, int pass) {
    logicOp(mVU, pass, false);
}
void mVU_IOR(MicroVuState& mVU, int pass) {
    logicOp(mVU, pass, true);
}
void mVU_LQ(MicroVuState& mVU, int pass) {
    emitLoad(mVU, pass, Step::none);
}
void mVU_LQD(MicroVuState& mVU, int pass) {
    emitLoad(mVU, pass, Step::preDecrement);
}
void mVU_LQI(MicroVuState& mVU, int pass) {
    emitLoad(mVU, pass, Step::postIncrement);
}
void mVU_SQ(MicroVuState& mVU, int pass) {
    emitStore(mVU, pass, Step::none);
}
void mVU_SQD(MicroVuState& mVU, int pass) {
    emitStore(mVU, pass, Step::preDecrement);
}
void mVU_SQI(MicroVuState& mVU, int pass) {
    emitStore(mVU, pass, Step::postIncrement);
}
void mVU_ILW(MicroVuState& mVU, int pass) {
    emitIntegerLoad(mVU, pass, true);
}
void mVU_ILWR(MicroVuState& mVU, int pass) {
    emitIntegerLoad(mVU, pass, false);
}
void mVU_ISW(MicroVuState& mVU, int pass) {
    emitIntegerStore(mVU, pass, true);
}
void mVU_ISWR(MicroVuState& mVU, int pass) {
    emitIntegerStore(mVU, pass, false);
}
