#pragma once

// What the instruction handlers and the block compiler share.

#include "orvex/emitter/Emitter.h"
#include "orvex/microVU/MicroVu.h"

#include <cstdint>

namespace mvu {

// The register fields of an instruction word.
inline std::uint32_t destOf(std::uint32_t w) {
    return (w >> 21) & 15;
}
inline std::uint32_t ftOf(std::uint32_t w) {
    return (w >> 16) & 31;
}
inline std::uint32_t fsOf(std::uint32_t w) {
    return (w >> 11) & 31;
}
inline std::uint32_t fdOf(std::uint32_t w) {
    return (w >> 6) & 31;
}
inline std::uint32_t itOf(std::uint32_t w) {
    return (w >> 16) & 15;
}
inline std::uint32_t isOf(std::uint32_t w) {
    return (w >> 11) & 15;
}
inline std::uint32_t idOf(std::uint32_t w) {
    return (w >> 6) & 15;
}

// Kinds of the branch a lower instruction makes.
enum BranchKind : std::uint32_t {
    kindNone = 0,
    kindB = 1,
    kindBAL = 2,
    kindIBEQ = 3,
    kindIBGEZ = 4,
    kindIBGTZ = 5,
    kindIBLEZ = 6,
    kindIBLTZ = 7,
    kindIBNE = 8,
    kindJR = 9,
    kindJALR = 10,
};

const char* branchName(std::uint32_t kind);

// The host condition, on the branch's value compared with 0, under which a
// conditional branch is taken.
inline int takenCondition(std::uint32_t kind) {
    switch (kind) {
    case kindIBEQ:
        return x86Emitter::condE;
    case kindIBGEZ:
        return x86Emitter::condGE;
    case kindIBGTZ:
        return x86Emitter::condG;
    case kindIBLEZ:
        return x86Emitter::condLE;
    case kindIBLTZ:
        return x86Emitter::condL;
    default:
        return x86Emitter::condNE;
    }
}

// One log line at a level and colour, printf-style.
void vlog(int level, int colour, const char* format, ...) __attribute__((format(printf, 3, 4)));

inline MicroInstrInfo& pairInfo(MicroVuState& mVU, std::uint32_t wordIndex) {
    return mVU.infos[(wordIndex & mVU.progMask) / 2];
}
// The record of the pair before the one being compiled, when the block
// holds one.
inline MicroInstrInfo* previousInfo(MicroVuState& mVU) {
    if (mVU.ctx.pairs == 0)
        return nullptr;
    return &pairInfo(mVU, mVU.ctx.iPc - 2);
}

// The 16-bit value of VI[r] in the register block compiled code works on.
inline x86Emitter::MemOperand viMem(MicroVuState& mVU, std::uint32_t r, int width = 2) {
    return x86Emitter::Mem(width, &mVU.regs->VI[r & 15].u);
}
inline x86Emitter::MemOperand wordMem(const void* at) {
    return x86Emitter::Mem(4, at);
}

// Analysis helpers of the lower instructions.
void analyzeViRead(MicroVuState& mVU, std::uint32_t vi, int slot);
void analyzeViWrite(MicroVuState& mVU, std::uint32_t vi, std::uint8_t latency);
// A VF read with a component mask (bit 3 x) into a read record, raising
// the pair's stall; a VF write of slot 0 (upper) or 1 (lower), latency 4.
void analyzeVfRead(MicroVuState& mVU, std::uint32_t reg, std::uint32_t mask, VfAccess& record);
void analyzeVfWrite(MicroVuState& mVU, std::uint32_t reg, std::uint32_t mask, int slot);
void analyzeBranchViDelay(MicroVuState& mVU, std::uint32_t vi, bool& memRead);

// Emits VI[vi] (zero-extended) into a 32-bit register.
void loadVi(MicroVuState& mVU, x86Emitter::RegOperand dst, std::uint32_t vi);
// Stores the low 16 bits of a register into VI[vi] (VI0 is never written),
// first saving the old value for a branch when the pair asks for it.
void storeVi(MicroVuState& mVU, std::uint32_t vi, x86Emitter::RegOperand src);

void advanceCycles(MicroVuState& mVU, std::uint32_t n);
void commitPairCycles(MicroVuState& mVU);

// Keeps VU registers in host registers while one block is emitted: VF, ACC
// and the broadcast I register in vector registers 0-14 (15 holds Q and P),
// VI registers in general registers. Values reach the register block only
// when a slot is evicted, merged or flushed.
//
// A value written with a single-component mask (8, 4, 2 or 1) lives in
// lane 0 of its register.
class VuRegAllocator {
public:
    static constexpr int kVectorSlots = 15;
    static constexpr int kGeneralSlots = 16;
    static constexpr int kAcc = 32;
    static constexpr int kI = 33;

    struct VectorSlot {
        std::int32_t vf = -1;
        std::uint32_t dirtyMask = 0;
        std::uint32_t age = 0;
        bool needed = false;
        bool fromVf0 = false;
    };
    struct GeneralSlot {
        std::int32_t vi = -1;
        std::uint32_t age = 0;
        bool needed = false;
        bool dirty = false;
        bool highCleared = false;
        bool allocatable = false;
    };

    // Forgets everything; the block compiled next works on `block`.
    void resetAllocator(std::uint32_t unit, VuRegisterBlock* block, std::uint32_t* viSaveWord);

    x86Emitter::RegOperand allocVf(int loadReg, int writeReg = -1, std::uint32_t mask = 0,
                                   bool copyOnWrite = true);
    x86Emitter::RegOperand allocTemp();
    void clearNeeded(x86Emitter::RegOperand r);
    void writeBackReg(x86Emitter::RegOperand r, bool invalidateCopies = true);
    void writeBackAll(bool clearState = true);
    void spillCallerSaved(bool clearState);
    void dropSlot(x86Emitter::RegOperand r);
    void dropVf(int vf);

    x86Emitter::RegOperand allocVi(int loadVi, int writeVi = -1, bool backup = false,
                                   bool clearHigh = false);
    void releaseVi(x86Emitter::RegOperand r);
    void writeBackVi(x86Emitter::RegOperand r, bool clearDirty = true);
    void dropViCopy(int vi, bool backup);
    void loadViInto(x86Emitter::RegOperand dest, int vi, bool signExtend);

    // Counts for the register preload.
    int freeVectorSlots() const;
    int freeGeneralSlots() const;
    // The slot of the vector register holding `vf` with nothing pending, or
    // -1 (tests and the preload).
    int findClean(int vf) const;

    const VectorSlot& vector(int i) const { return vectors_[i]; }
    const GeneralSlot& general(int i) const { return generals_[i]; }

private:
    int pickVectorSlot() const;
    int pickGeneralSlot() const;
    void forget(int i);
    void forgetGeneral(int i);
    void storeGeneral(int i);
    x86Emitter::MemOperand vfMem(int vf, int width = 16) const;
    x86Emitter::MemOperand viMem16(int vi) const;

    VectorSlot vectors_[kVectorSlots];
    GeneralSlot generals_[kGeneralSlots];
    std::uint32_t counter_ = 0;
    std::uint32_t unit_ = 0;
    VuRegisterBlock* block_ = nullptr;
    std::uint32_t* viSave_ = nullptr;
};

// The allocator of a VU's compiler.
VuRegAllocator& regAlloc(MicroVuState& mVU);

// The memory moves the allocator is built on (components x +0 … w +12;
// single-component masks take or give lane 0).
void loadMasked(x86Emitter::RegOperand r, const void* address, std::uint32_t mask);
void storeMasked(x86Emitter::RegOperand r, const void* address, std::uint32_t mask);
void blendMasked(x86Emitter::RegOperand dest, x86Emitter::RegOperand src, std::uint32_t mask,
                 bool srcLane0);

// The option that reads immediates and the I register from micro memory at
// run time.
bool microVuIBitHack();

// Clamp modes 0-3 of the two units (from the front door's record).
void setClampModes(int vu0Mode, int vu1Mode, bool iBitHack);
int clampMode(const MicroVuState& mVU);
// Limits a result to the finite range where the unit's mode asks for it
// (lane 0 only for a single-component mask).
void resultClamp(MicroVuState& mVU, x86Emitter::RegOperand r, std::uint32_t mask, bool bClampE);
// Limits an operand: mode 3 with bClampE keeps the sign through integer
// minimums, anything else is the result clamp.
void operandClamp(MicroVuState& mVU, x86Emitter::RegOperand r, std::uint32_t mask, bool bClampE);
// The divide unit and the EFU work on values the VU can hold at every
// mode, whatever the FMAC clamps do: an operand with exponent 255 (an
// infinity, or a NaN pattern such as an FTOI result) is the largest float
// of its sign in every lane, and a result in lane 0 that the host made
// infinite is the largest float of its sign, a NaN +FLT_MAX.
void finiteOperand(x86Emitter::RegOperand r);
void finiteResult(x86Emitter::RegOperand r);
// dest = dest op src (lane 0 when single) with the clamps of modes 2 and 3
// around it.
enum ClampedKind { clampedAdd = 0, clampedSub = 1, clampedMul = 2, clampedDiv = 6 };
void clampedArith(MicroVuState& mVU, int kind, bool single, x86Emitter::RegOperand dest,
                  x86Emitter::RegOperand src);

// Instance 0 of Q (or P) is the register itself, instance 1 the pending
// word: a result in flight goes to the other instance until it lands.
inline x86Emitter::MemOperand qMem(MicroVuState& mVU, std::int32_t instance) {
    return x86Emitter::Mem(4, instance != 0 ? &mVU.regs->pendingQ : &mVU.regs->VI[vuQ].u);
}
inline x86Emitter::MemOperand pMem(MicroVuState& mVU, std::int32_t instance) {
    return x86Emitter::Mem(4, instance != 0 ? &mVU.regs->pendingP : &mVU.regs->VI[vuP].u);
}

// Hands the GIF packets of the last XGKICK to the sink now.
void emitDelayedKick(MicroVuState& mVU);
// The timed XGKICK transfer: a step that spends the cycles since the last
// one, and the end of the program that sends what is left.
void emitTimedKickStep(MicroVuState& mVU, std::uint32_t cycles);
void emitTimedKickEnd();

// The status instance the pair writes takes the FDIV's I and D bits (from
// `flags` when given, else `divisionFlags`).
void mergeDivisionFlags(MicroVuState& mVU, const std::uint32_t* flags = nullptr);

using HandlerRunner = void (*)(MicroVuState& mVU, bool upper, std::uint32_t wordIndex, int pass);
// Emits a pair whose lower instruction writes a VF its upper one reads: the
// lower runs first, the upper still sees the old value.
void runLowerFirst(MicroVuState& mVU, std::uint32_t lowerIndex, HandlerRunner run);

// Shared by the block compiler, the program cache and the engines.

// The options of setMicroVuOptions, and the blocks compiled per unit.
extern bool optionIBitHack;
extern bool optionStatusFlagHack;
extern std::uint64_t blockCounts[2];
// Called before each pair a block compiles (tests only).
extern MicroVuPairHook pairHook;

inline int vuColour(const MicroVuState& mVU) {
    return mVU.index == 0 ? 5 : 6;
}

inline MicroVuState& stateOf(int vu) {
    return vu == 0 ? microVU0 : microVU1;
}

void freeAllPrograms(MicroVuState& mVU);
MicroBlock* addBlock(MicroVuState& mVU, MicroBlockManager& manager,
                     const MicroPipelineState& state);
void rangeStart(MicroVuState& mVU, std::uint32_t pc);
void rangeEnd(MicroVuState& mVU, std::uint32_t pc);
void* hostFunction(int vu, int which);
void resetEngine(MicroVuState& mVU);
void* compileBlock(MicroVuState& mVU, std::uint32_t startPc, const MicroPipelineState& state);

} // namespace mvu
