#pragma once

// The VU recompiler's instruction decoding: the eleven dispatch tables that
// map the opcode fields of a VU instruction word to its handler, the group
// dispatchers between them and the handler of unknown opcodes. The tables
// are constant and shared by the VU0 and VU1 recompilers.

#include <cstdint>

#include "orvex/microVU/MicroVu.h"

// (state, pass): 0 analysis, 1 code generation, 2 listing, 3 forward scan.
using MicroVuHandler = void (*)(MicroVuState& mVU, int pass);

// The 512 entries in their order: lower, the four lower sub-groups, the
// lower group, upper, the four upper groups.
struct MicroVuTables {
    MicroVuHandler lower[128];
    MicroVuHandler lowerT3[4][32];
    MicroVuHandler lowerOp[64];
    MicroVuHandler upper[64];
    MicroVuHandler upperFd[4][32];
};
extern const MicroVuTables mVU_Tables;

// upper & 0x3F; (upper >> 6) & 0x1F for opcodes 0x3C-0x3F.
extern const MicroVuHandler (&mVU_UpperTable)[64];
extern const MicroVuHandler (&mVU_UpperFdTables)[4][32];
// lower >> 25; lower & 0x3F for opcode 0x40; (lower >> 6) & 0x1F for group
// opcodes 0x3C-0x3F.
extern const MicroVuHandler (&mVU_LowerTable)[128];
extern const MicroVuHandler (&mVU_LowerOpTable)[64];
extern const MicroVuHandler (&mVU_LowerT3Tables)[4][32];

void mVU_UpperFdDispatch00(MicroVuState& mVU, int pass);
void mVU_UpperFdDispatch01(MicroVuState& mVU, int pass);
void mVU_UpperFdDispatch10(MicroVuState& mVU, int pass);
void mVU_UpperFdDispatch11(MicroVuState& mVU, int pass);
void mVU_LowerOpDispatch(MicroVuState& mVU, int pass);
void mVU_LowerT3Dispatch00(MicroVuState& mVU, int pass);
void mVU_LowerT3Dispatch01(MicroVuState& mVU, int pass);
void mVU_LowerT3Dispatch10(MicroVuState& mVU, int pass);
void mVU_LowerT3Dispatch11(MicroVuState& mVU, int pass);

// Every unused opcode: pass 0 marks the pair, pass 1 logs the word; the word
// 0x8000033C passes silently.
void mVU_Unknown(MicroVuState& mVU, int pass);

// The shared conversion routines behind FTOI0/4/12/15 and ITOF0/4/12/15:
// `scale` is four equal factors (null for the 0 forms).
void mVU_FTOIx(MicroVuState& mVU, int pass, const float* scale);
void mVU_ITOFx(MicroVuState& mVU, int pass, const float* scale);

// The instruction name a handler stands for ("ADDx", "MOVE", "Unknown",
// the dispatchers by their own names); null for anything else.
const char* mVU_HandlerName(MicroVuHandler handler);
