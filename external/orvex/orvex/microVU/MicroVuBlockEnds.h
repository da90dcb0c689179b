#pragma once

// The code the block compiler emits at a block's end and around its
// branches.

#include "MicroVuInternal.h"

#include <cstdint>

namespace mvu {

// The flag instances written last up to the pair being emitted.
extern std::uint32_t newestFlagInstances;

void emitStopKind0(MicroVuState& mVU, const MicroPipelineState* resumeState, std::uint32_t tpc);
void emitProgramEnd(MicroVuState& mVU, bool ownExit, std::uint32_t tpc);
x86Emitter::JumpPatch emitTBitTest(MicroVuState& mVU);
void emitDirectLink(MicroVuState& mVU, std::uint32_t target);
void prepareBranch(MicroVuState& mVU);
std::uint32_t branchTargetOf(const MicroVuState& mVU, std::uint32_t branchWordIndex,
                             std::uint32_t lower);
std::uint32_t lowerWordAt(const MicroVuState& mVU, std::uint32_t wordIndex);
void emitUnconditionalEnd(MicroVuState& mVU, const MicroInstrInfo& br, std::uint32_t target);
void emitJumpEnd(MicroVuState& mVU, const MicroInstrInfo& br);
void emitSlotJump(MicroVuState& mVU, const MicroInstrInfo& pair);
void emitConditionalBlockEnd(MicroVuState& mVU, const MicroInstrInfo& br, int takenCond,
                             std::uint32_t target, std::uint32_t notTaken);

} // namespace mvu
