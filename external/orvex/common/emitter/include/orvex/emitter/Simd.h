#pragma once

// SIMD forms of the emitter: one 32-bit descriptor per instruction and three
// generic encoders that write the legacy SSE form or, when avxEnabled is
// set, the VEX form. Three-operand requests (destination, first source,
// second source) work in both: the SSE form copies the first source into the
// destination first when they differ.

#include "orvex/emitter/Emitter.h"

#include <cstdint>

namespace x86Emitter {

// Selects the VEX forms; set once before any code is generated.
extern bool avxEnabled;

// Aligned load, aligned store, unaligned load, unaligned store.
struct SimdMoveSet {
    SimdOpInfo alignedLoad, alignedStore, unalignedLoad, unalignedStore;
    constexpr bool alwaysAligned() const { return alignedLoad.bits == unalignedLoad.bits; }
};

// CMPPS/CMPSS predicates.
struct SimdCompare {
    std::uint8_t predicate;
};
inline constexpr SimdCompare cmpEQ{0}, cmpLT{1}, cmpLE{2}, cmpUNORD{3}, cmpNEQ{4}, cmpNLT{5},
    cmpNLE{6}, cmpORD{7};

// How many SIMD requests this thread refused since the count was cleared:
// an SSE destination equal to the second source of a non-commutative
// instruction, reported through the assertion handler and, when that
// returns, emitted as nothing. A block compiler that sees the count move
// throws the block away.
std::uint32_t RejectedSimdCount();
void ClearRejectedSimdCount();
// Tests: while set, a refusal calls this in place of the assertion handler
// (the count still moves). Null restores the handler.
using RefusalReport = void (*)(const char* message);
void SetRefusalReportForTest(RefusalReport report);

// The encoders; each returns false when it wrote nothing (a refused request).
bool EmitSIMDImpl(SimdOpInfo d, RegOperand dst, RegOperand src1, RegOperand src2, int trailing);
bool EmitSimdMem(SimdOpInfo d, RegOperand dst, RegOperand src1, const MemOperand& m, int trailing);
bool EmitSimdShiftImm(SimdOpInfo d, RegOperand dst, RegOperand src, int trailing);
// The VEX prefix, opcode and ModRM (and SIB and displacement).
void EmitVex(SimdOpInfo d, RegOperand dst, int vvvv, RegOperand rm);
void EmitVex(SimdOpInfo d, RegOperand dst, int vvvv, const MemOperand& m, int trailing);

// Two-operand convenience: dst = dst op src.
inline bool Simd(SimdOpInfo d, RegOperand dst, RegOperand src) {
    return EmitSIMDImpl(d, dst, dst, src, 0);
}
inline bool Simd(SimdOpInfo d, RegOperand dst, RegOperand src1, RegOperand src2) {
    return EmitSIMDImpl(d, dst, src1, src2, 0);
}
inline bool Simd(SimdOpInfo d, RegOperand dst, const MemOperand& m) {
    return EmitSimdMem(d, dst, dst, m, 0);
}
inline bool Simd(SimdOpInfo d, RegOperand dst, RegOperand src1, const MemOperand& m) {
    return EmitSimdMem(d, dst, src1, m, 0);
}
// Forms with a trailing immediate byte (PSHUFD, SHUFPS, BLENDPS, DPPS, ...).
bool SimdImm(SimdOpInfo d, RegOperand dst, RegOperand src1, RegOperand src2, std::uint8_t imm);
bool SimdImm(SimdOpInfo d, RegOperand dst, RegOperand src1, const MemOperand& m, std::uint8_t imm);
inline bool SimdImm(SimdOpInfo d, RegOperand dst, RegOperand src, std::uint8_t imm) {
    return SimdImm(d, dst, dst, src, imm);
}
// PSLLx/PSRLx/PSRAx by an immediate count.
bool SimdShift(SimdOpInfo d, RegOperand dst, RegOperand src, std::uint8_t count);
// CMPPS/CMPSS with the object's predicate.
bool SimdCmp(SimdOpInfo d, SimdCompare c, RegOperand dst, RegOperand src1, RegOperand src2);
bool SimdCmp(SimdOpInfo d, SimdCompare c, RegOperand dst, RegOperand src1, const MemOperand& m);

// Vector moves choosing the shortest and the alignment-safe form.
void MoveVector(const SimdMoveSet& s, RegOperand dst, RegOperand src);
void MoveVector(const SimdMoveSet& s, RegOperand dst, const MemOperand& m);
void MoveVector(const SimdMoveSet& s, const MemOperand& m, RegOperand src);

// dst = src1 with its lowest 32 bits from src2.
bool MoveSS(RegOperand dst, RegOperand src1, RegOperand src2);
void MoveSSLoad(RegOperand dst, const MemOperand& m);
void MoveSSStore(const MemOperand& m, RegOperand src);
// MOVD/MOVQ: the general register's width chooses (8 gives MOVQ).
void MoveToXmm(RegOperand dst, RegOperand gpr);
void MoveToXmm(RegOperand dst, const MemOperand& m);
void MoveFromXmm(RegOperand gpr, RegOperand src);
void MoveFromXmm(const MemOperand& m, RegOperand src);
// MOVHPS/MOVLPS stores: the load descriptor's opcode + 1.
void MoveHalfStore(SimdOpInfo load, const MemOperand& m, RegOperand src);
// BLENDVPS/BLENDVPD/PBLENDVB: the SSE form reads its mask from XMM0 (the
// caller puts it there), the VEX form takes `mask` in the immediate.
struct SimdBlendV {
    SimdOpInfo sse;
    SimdOpInfo vex;
};
bool BlendV(const SimdBlendV& b, RegOperand dst, RegOperand src1, RegOperand src2, RegOperand mask);
void Ldmxcsr(const MemOperand& m);
void Stmxcsr(const MemOperand& m);
void Vzeroupper();

// ---- descriptor constants ----------------------------------------------------

namespace ops {
using namespace simd;
// clang-format off
// moves
inline constexpr SimdOpInfo MOVAPS = op(pNone, m0F, 0x28, fSingle), MOVAPS_ST = op(pNone, m0F, 0x29, fSingle),
    MOVUPS = op(pNone, m0F, 0x10, fSingle), MOVUPS_ST = op(pNone, m0F, 0x11, fSingle),
    MOVAPD = op(p66, m0F, 0x28, fSingle | copyPd), MOVAPD_ST = op(p66, m0F, 0x29, fSingle | copyPd),
    MOVUPD = op(p66, m0F, 0x10, fSingle | copyPd), MOVUPD_ST = op(p66, m0F, 0x11, fSingle | copyPd),
    MOVDQA = op(p66, m0F, 0x6F, fSingle | copyDq), MOVDQA_ST = op(p66, m0F, 0x7F, fSingle | copyDq),
    MOVDQU = op(pF3, m0F, 0x6F, fSingle | copyDq), MOVDQU_ST = op(pF3, m0F, 0x7F, fSingle | copyDq),
    MOVSS = op(pF3, m0F, 0x10), MOVSS_LD = op(pF3, m0F, 0x10, fSingle), MOVSS_ST = op(pF3, m0F, 0x11, fSingle),
    MOVD_TO = op(p66, m0F, 0x6E, fSingle | fWSrc | copyDq), MOVD_FROM = op(p66, m0F, 0x7E, fSingle | fWSrc | copyDq),
    MOVHPS = op(pNone, m0F, 0x16), MOVLPS = op(pNone, m0F, 0x12),
    MOVSLDUP = op(pF3, m0F, 0x12, fSingle), MOVSHDUP = op(pF3, m0F, 0x16, fSingle),
    MOVMSKPS = op(pNone, m0F, 0x50, fSingle), PMOVMSKB = op(p66, m0F, 0xD7, fSingle | copyDq),
    PMOVSXBW = op(p66, m0F38, 0x20, fSingle | copyDq), PMOVZXBW = op(p66, m0F38, 0x30, fSingle | copyDq);
// float arithmetic
inline constexpr SimdOpInfo ADDPS = op(pNone, m0F, 0x58, fComm), ADDPD = op(p66, m0F, 0x58, fComm | copyPd),
    MULPS = op(pNone, m0F, 0x59, fComm), MULPD = op(p66, m0F, 0x59, fComm | copyPd),
    ADDSS = op(pF3, m0F, 0x58), ADDSD = op(pF2, m0F, 0x58, copyPd), MULSS = op(pF3, m0F, 0x59), MULSD = op(pF2, m0F, 0x59, copyPd),
    SUBPS = op(pNone, m0F, 0x5C), SUBPD = op(p66, m0F, 0x5C, copyPd), SUBSS = op(pF3, m0F, 0x5C), SUBSD = op(pF2, m0F, 0x5C, copyPd),
    DIVPS = op(pNone, m0F, 0x5E), DIVPD = op(p66, m0F, 0x5E, copyPd), DIVSS = op(pF3, m0F, 0x5E), DIVSD = op(pF2, m0F, 0x5E, copyPd),
    MINPS = op(pNone, m0F, 0x5D), MAXPS = op(pNone, m0F, 0x5F), MINSS = op(pF3, m0F, 0x5D), MAXSS = op(pF3, m0F, 0x5F),
    MINPD = op(p66, m0F, 0x5D, copyPd), MAXPD = op(p66, m0F, 0x5F, copyPd), MINSD = op(pF2, m0F, 0x5D, copyPd), MAXSD = op(pF2, m0F, 0x5F, copyPd),
    SQRTPS = op(pNone, m0F, 0x51, fSingle), SQRTPD = op(p66, m0F, 0x51, fSingle | copyPd),
    RSQRTPS = op(pNone, m0F, 0x52, fSingle), RCPPS = op(pNone, m0F, 0x53, fSingle),
    SQRTSS = op(pF3, m0F, 0x51), SQRTSD = op(pF2, m0F, 0x51, copyPd), RSQRTSS = op(pF3, m0F, 0x52), RCPSS = op(pF3, m0F, 0x53),
    HADDPS = op(pF2, m0F, 0x7C), HADDPD = op(p66, m0F, 0x7C, copyPd),
    DPPS = op(p66, m0F3A, 0x40, fComm), DPPD = op(p66, m0F3A, 0x41, fComm | copyPd),
    ROUNDPS = op(p66, m0F3A, 0x08, fSingle), ROUNDPD = op(p66, m0F3A, 0x09, fSingle | copyPd),
    ROUNDSS = op(p66, m0F3A, 0x0A), ROUNDSD = op(p66, m0F3A, 0x0B, copyPd);
// float logic
inline constexpr SimdOpInfo ANDPS = op(pNone, m0F, 0x54, fComm), ANDPD = op(p66, m0F, 0x54, fComm | copyPd),
    ORPS = op(pNone, m0F, 0x56, fComm), ORPD = op(p66, m0F, 0x56, fComm | copyPd),
    XORPS = op(pNone, m0F, 0x57, fComm), XORPD = op(p66, m0F, 0x57, fComm | copyPd),
    ANDNPS = op(pNone, m0F, 0x55), ANDNPD = op(p66, m0F, 0x55, copyPd);
// compares
inline constexpr SimdOpInfo CMPPS = op(pNone, m0F, 0xC2), CMPSS = op(pF3, m0F, 0xC2),
    COMISS = op(pNone, m0F, 0x2F, fSingle), COMISD = op(p66, m0F, 0x2F, fSingle | copyPd),
    UCOMISS = op(pNone, m0F, 0x2E, fSingle), UCOMISD = op(p66, m0F, 0x2E, fSingle | copyPd),
    PTEST = op(p66, m0F38, 0x17, fSingle | copyDq);
// integer logic and compares
inline constexpr SimdOpInfo PAND = op(p66, m0F, 0xDB, fComm | copyDq), POR = op(p66, m0F, 0xEB, fComm | copyDq),
    PXOR = op(p66, m0F, 0xEF, fComm | copyDq), PANDN = op(p66, m0F, 0xDF, copyDq),
    PCMPEQB = op(p66, m0F, 0x74, fComm | copyDq), PCMPEQW = op(p66, m0F, 0x75, fComm | copyDq),
    PCMPEQD = op(p66, m0F, 0x76, fComm | copyDq),
    PCMPGTB = op(p66, m0F, 0x64, copyDq), PCMPGTW = op(p66, m0F, 0x65, copyDq), PCMPGTD = op(p66, m0F, 0x66, copyDq);
// integer min/max
inline constexpr SimdOpInfo PMINUB = op(p66, m0F, 0xDA, fComm | copyDq), PMINSW = op(p66, m0F, 0xEA, fComm | copyDq),
    PMINSB = op(p66, m0F38, 0x38, fComm | copyDq), PMINSD = op(p66, m0F38, 0x39, fComm | copyDq),
    PMINUW = op(p66, m0F38, 0x3A, fComm | copyDq), PMINUD = op(p66, m0F38, 0x3B, fComm | copyDq),
    PMAXUB = op(p66, m0F, 0xDE, fComm | copyDq), PMAXSW = op(p66, m0F, 0xEE, fComm | copyDq),
    PMAXSB = op(p66, m0F38, 0x3C, fComm | copyDq), PMAXSD = op(p66, m0F38, 0x3D, fComm | copyDq),
    PMAXUW = op(p66, m0F38, 0x3E, fComm | copyDq), PMAXUD = op(p66, m0F38, 0x3F, fComm | copyDq);
// integer add/sub
inline constexpr SimdOpInfo PADDB = op(p66, m0F, 0xFC, fComm | copyDq), PADDW = op(p66, m0F, 0xFD, fComm | copyDq),
    PADDD = op(p66, m0F, 0xFE, fComm | copyDq), PADDQ = op(p66, m0F, 0xD4, fComm | copyDq),
    PADDSB = op(p66, m0F, 0xEC, fComm | copyDq), PADDSW = op(p66, m0F, 0xED, fComm | copyDq),
    PADDUSB = op(p66, m0F, 0xDC, fComm | copyDq), PADDUSW = op(p66, m0F, 0xDD, fComm | copyDq),
    PSUBB = op(p66, m0F, 0xF8, copyDq), PSUBW = op(p66, m0F, 0xF9, copyDq), PSUBD = op(p66, m0F, 0xFA, copyDq),
    PSUBQ = op(p66, m0F, 0xFB, copyDq), PSUBSB = op(p66, m0F, 0xE8, copyDq), PSUBSW = op(p66, m0F, 0xE9, copyDq),
    PSUBUSB = op(p66, m0F, 0xD8, copyDq), PSUBUSW = op(p66, m0F, 0xD9, copyDq);
// integer multiply
inline constexpr SimdOpInfo PMULLW = op(p66, m0F, 0xD5, fComm | copyDq), PMULHW = op(p66, m0F, 0xE5, fComm | copyDq),
    PMULHUW = op(p66, m0F, 0xE4, fComm | copyDq), PMULUDQ = op(p66, m0F, 0xF4, fComm | copyDq),
    PMULHRSW = op(p66, m0F38, 0x0B, fComm | copyDq), PMULLD = op(p66, m0F38, 0x40, fComm | copyDq),
    PMULDQ = op(p66, m0F38, 0x28, fComm | copyDq), PMADDWD = op(p66, m0F, 0xF5, fComm | copyDq),
    PMADDUBSW = op(p66, m0F38, 0x04, fComm | copyDq);
// integer unary
inline constexpr SimdOpInfo PABSB = op(p66, m0F38, 0x1C, fSingle | copyDq), PABSW = op(p66, m0F38, 0x1D, fSingle | copyDq),
    PABSD = op(p66, m0F38, 0x1E, fSingle | copyDq),
    PSIGNB = op(p66, m0F38, 0x08, copyDq), PSIGNW = op(p66, m0F38, 0x09, copyDq), PSIGND = op(p66, m0F38, 0x0A, copyDq);
// shifts: count in a register, or an immediate through EmitSimdShiftImm
inline constexpr SimdOpInfo PSLLW = op(p66, m0F, 0xF1, copyDq), PSLLD = op(p66, m0F, 0xF2, copyDq), PSLLQ = op(p66, m0F, 0xF3, copyDq),
    PSRLW = op(p66, m0F, 0xD1, copyDq), PSRLD = op(p66, m0F, 0xD2, copyDq), PSRLQ = op(p66, m0F, 0xD3, copyDq),
    PSRAW = op(p66, m0F, 0xE1, copyDq), PSRAD = op(p66, m0F, 0xE2, copyDq),
    PSLLW_I = op(p66, m0F, 0x71, copyDq | digitBits(6)), PSLLD_I = op(p66, m0F, 0x72, copyDq | digitBits(6)),
    PSLLQ_I = op(p66, m0F, 0x73, copyDq | digitBits(6)),
    PSRLW_I = op(p66, m0F, 0x71, copyDq | digitBits(2)), PSRLD_I = op(p66, m0F, 0x72, copyDq | digitBits(2)),
    PSRLQ_I = op(p66, m0F, 0x73, copyDq | digitBits(2)),
    PSRAW_I = op(p66, m0F, 0x71, copyDq | digitBits(4)), PSRAD_I = op(p66, m0F, 0x72, copyDq | digitBits(4));
// shuffles
inline constexpr SimdOpInfo PSHUFD = op(p66, m0F, 0x70, fSingle | copyDq), PSHUFLW = op(pF2, m0F, 0x70, fSingle | copyDq),
    PSHUFHW = op(pF3, m0F, 0x70, fSingle | copyDq), PSHUFB = op(p66, m0F38, 0x00, copyDq),
    SHUFPS = op(pNone, m0F, 0xC6), INSERTPS = op(p66, m0F3A, 0x21),
    EXTRACTPS = op(p66, m0F3A, 0x17, fSingle);
// unpack and pack
inline constexpr SimdOpInfo PUNPCKLBW = op(p66, m0F, 0x60, copyDq), PUNPCKLWD = op(p66, m0F, 0x61, copyDq),
    PUNPCKLDQ = op(p66, m0F, 0x62, copyDq), PUNPCKLQDQ = op(p66, m0F, 0x6C, copyDq),
    PUNPCKHBW = op(p66, m0F, 0x68, copyDq), PUNPCKHWD = op(p66, m0F, 0x69, copyDq),
    PUNPCKHDQ = op(p66, m0F, 0x6A, copyDq), PUNPCKHQDQ = op(p66, m0F, 0x6D, copyDq),
    UNPCKLPS = op(pNone, m0F, 0x14), UNPCKHPS = op(pNone, m0F, 0x15),
    UNPCKLPD = op(p66, m0F, 0x14, copyPd), UNPCKHPD = op(p66, m0F, 0x15, copyPd),
    PACKSSWB = op(p66, m0F, 0x63, copyDq), PACKSSDW = op(p66, m0F, 0x6B, copyDq),
    PACKUSWB = op(p66, m0F, 0x67, copyDq), PACKUSDW = op(p66, m0F38, 0x2B, copyDq);
// blends
inline constexpr SimdOpInfo BLENDPS = op(p66, m0F3A, 0x0C), BLENDPD = op(p66, m0F3A, 0x0D, copyPd),
    PBLENDW = op(p66, m0F3A, 0x0E, copyDq);
inline constexpr SimdBlendV BLENDVPS{op(p66, m0F38, 0x14), op(p66, m0F3A, 0x4A)},
    BLENDVPD{op(p66, m0F38, 0x15, copyPd), op(p66, m0F3A, 0x4B, copyPd)},
    PBLENDVB{op(p66, m0F38, 0x10, copyDq), op(p66, m0F3A, 0x4C, copyDq)};
// conversions
inline constexpr SimdOpInfo CVTDQ2PS = op(pNone, m0F, 0x5B, fSingle), CVTTPS2DQ = op(pF3, m0F, 0x5B, fSingle | copyDq);
// clang-format on
} // namespace ops

// Always aligned, and aligned when the address is known aligned.
inline constexpr SimdMoveSet movAlignedPs{ops::MOVAPS, ops::MOVAPS_ST, ops::MOVAPS, ops::MOVAPS_ST};
inline constexpr SimdMoveSet movPs{ops::MOVAPS, ops::MOVAPS_ST, ops::MOVUPS, ops::MOVUPS_ST};
inline constexpr SimdMoveSet movAlignedPd{ops::MOVAPD, ops::MOVAPD_ST, ops::MOVAPD, ops::MOVAPD_ST};
inline constexpr SimdMoveSet movPd{ops::MOVAPD, ops::MOVAPD_ST, ops::MOVUPD, ops::MOVUPD_ST};
inline constexpr SimdMoveSet movAlignedDq{ops::MOVDQA, ops::MOVDQA_ST, ops::MOVDQA, ops::MOVDQA_ST};
inline constexpr SimdMoveSet movDq{ops::MOVDQA, ops::MOVDQA_ST, ops::MOVDQU, ops::MOVDQU_ST};

} // namespace x86Emitter
