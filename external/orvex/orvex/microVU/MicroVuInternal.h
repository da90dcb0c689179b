#pragma once

// What the instruction handlers and the block compiler share.

#include "orvex/emitter/Emitter.h"
#include "orvex/microVU/MicroVu.h"

#include <cstdint>

namespace mvu {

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
void analyzeBranchViDelay(MicroVuState& mVU, std::uint32_t vi, bool& memRead);

// Emits VI[vi] (zero-extended) into a 32-bit register.
void loadVi(MicroVuState& mVU, x86Emitter::RegOperand dst, std::uint32_t vi);
// Stores the low 16 bits of a register into VI[vi] (VI0 is never written),
// first saving the old value for a branch when the pair asks for it.
void storeVi(MicroVuState& mVU, std::uint32_t vi, x86Emitter::RegOperand src);

void advanceCycles(MicroVuState& mVU, std::uint32_t n);
void commitPairCycles(MicroVuState& mVU);

} // namespace mvu
