#pragma once

// Every instruction the R5900 decoder identifies, as one X-macro table:
//   X(id, mnemonic, operand form, properties)
// The id names the member of InstructionId; the mnemonic is the base text of
// the disassembly (suffixes such as a VU field mask or PMFHL's variant are
// added from the word); the operand form says how the operands are printed;
// the properties are the decoder's per-instruction facts before its
// opcode-specific rules are applied. Property tokens:
//   Br branch, Jmp jump, Lnk links, Trp trap, Wrt writes rt, Whl writes HI/LO,
//   Wfp writes a floating-point register, Ld loads, St stores, None none.
// Properties combine with '|'.

// clang-format off
#define ELFSIFT_R5900_INSTRUCTIONS(X) \
    /* SPECIAL */ \
    X(SLL, "sll", RdRtSa, None) X(SRL, "srl", RdRtSa, None) X(SRA, "sra", RdRtSa, None) \
    X(SLLV, "sllv", RdRtRs, None) X(SRLV, "srlv", RdRtRs, None) X(SRAV, "srav", RdRtRs, None) \
    X(JR, "jr", Rs, Jmp) X(JALR, "jalr", RdRs, Jmp | Lnk) \
    X(MOVZ, "movz", RdRsRt, None) X(MOVN, "movn", RdRsRt, None) \
    X(SYSCALL, "syscall", Code20, None) X(BREAK, "break", Code20, None) X(SYNC, "sync", NoOperands, None) \
    X(MFHI, "mfhi", Rd, None) X(MTHI, "mthi", Rs, Whl) X(MFLO, "mflo", Rd, None) X(MTLO, "mtlo", Rs, Whl) \
    X(DSLLV, "dsllv", RdRtRs, None) X(DSRLV, "dsrlv", RdRtRs, None) X(DSRAV, "dsrav", RdRtRs, None) \
    X(MULT, "mult", RdRsRt, None) X(MULTU, "multu", RdRsRt, None) \
    X(DIV, "div", RsRt, Whl) X(DIVU, "divu", RsRt, Whl) \
    X(ADD, "add", RdRsRt, None) X(ADDU, "addu", RdRsRt, None) X(SUB, "sub", RdRsRt, None) \
    X(SUBU, "subu", RdRsRt, None) X(AND, "and", RdRsRt, None) X(OR, "or", RdRsRt, None) \
    X(XOR, "xor", RdRsRt, None) X(NOR, "nor", RdRsRt, None) X(MFSA, "mfsa", Rd, None) X(MTSA, "mtsa", Rs, None) \
    X(SLT, "slt", RdRsRt, None) X(SLTU, "sltu", RdRsRt, None) X(DADD, "dadd", RdRsRt, None) \
    X(DADDU, "daddu", RdRsRt, None) X(DSUB, "dsub", RdRsRt, None) X(DSUBU, "dsubu", RdRsRt, None) \
    X(TGE, "tge", RsRt, Trp) X(TGEU, "tgeu", RsRt, Trp) X(TLT, "tlt", RsRt, Trp) \
    X(TLTU, "tltu", RsRt, Trp) X(TEQ, "teq", RsRt, Trp) X(TNE, "tne", RsRt, Trp) \
    X(DSLL, "dsll", RdRtSa, None) X(DSRL, "dsrl", RdRtSa, None) X(DSRA, "dsra", RdRtSa, None) \
    X(DSLL32, "dsll32", RdRtSa, None) X(DSRL32, "dsrl32", RdRtSa, None) X(DSRA32, "dsra32", RdRtSa, None) \
    /* REGIMM */ \
    X(BLTZ, "bltz", RsBranch, Br) X(BGEZ, "bgez", RsBranch, Br) \
    X(BLTZL, "bltzl", RsBranch, Br) X(BGEZL, "bgezl", RsBranch, Br) \
    X(TGEI, "tgei", RsSimm, Trp) X(TGEIU, "tgeiu", RsSimm, Trp) X(TLTI, "tlti", RsSimm, Trp) \
    X(TLTIU, "tltiu", RsSimm, Trp) X(TEQI, "teqi", RsSimm, Trp) X(TNEI, "tnei", RsSimm, Trp) \
    X(BLTZAL, "bltzal", RsBranch, Br | Lnk) X(BGEZAL, "bgezal", RsBranch, Br | Lnk) \
    X(BLTZALL, "bltzall", RsBranch, Br | Lnk) X(BGEZALL, "bgezall", RsBranch, Br | Lnk) \
    X(MTSAB, "mtsab", RsUimm, None) X(MTSAH, "mtsah", RsUimm, None) \
    /* Primary opcodes */ \
    X(J, "j", JumpTarget, Jmp) X(JAL, "jal", JumpTarget, Jmp | Lnk) \
    X(BEQ, "beq", RsRtBranch, Br) X(BNE, "bne", RsRtBranch, Br) \
    X(BLEZ, "blez", RsBranch, Br) X(BGTZ, "bgtz", RsBranch, Br) \
    X(ADDI, "addi", RtRsSimm, Wrt) X(ADDIU, "addiu", RtRsSimm, Wrt) X(SLTI, "slti", RtRsSimm, Wrt) \
    X(SLTIU, "sltiu", RtRsSimm, Wrt) X(ANDI, "andi", RtRsUimm, Wrt) X(ORI, "ori", RtRsUimm, Wrt) \
    X(XORI, "xori", RtRsUimm, Wrt) X(LUI, "lui", RtUimm, Wrt) \
    X(BEQL, "beql", RsRtBranch, Br) X(BNEL, "bnel", RsRtBranch, Br) \
    X(BLEZL, "blezl", RsBranch, Br) X(BGTZL, "bgtzl", RsBranch, Br) \
    X(DADDI, "daddi", RtRsSimm, Wrt) X(DADDIU, "daddiu", RtRsSimm, Wrt) \
    X(LDL, "ldl", RtMem, Wrt | Ld) X(LDR, "ldr", RtMem, Wrt | Ld) \
    X(LQ, "lq", RtMem, Wrt | Ld) X(SQ, "sq", RtMem, St) \
    X(LB, "lb", RtMem, Wrt | Ld) X(LH, "lh", RtMem, Wrt | Ld) X(LWL, "lwl", RtMem, Wrt | Ld) \
    X(LW, "lw", RtMem, Wrt | Ld) X(LBU, "lbu", RtMem, Wrt | Ld) X(LHU, "lhu", RtMem, Wrt | Ld) \
    X(LWR, "lwr", RtMem, Wrt | Ld) X(LWU, "lwu", RtMem, Wrt | Ld) \
    X(SB, "sb", RtMem, St) X(SH, "sh", RtMem, St) X(SWL, "swl", RtMem, St) X(SW, "sw", RtMem, St) \
    X(SDL, "sdl", RtMem, St) X(SDR, "sdr", RtMem, St) X(SWR, "swr", RtMem, St) \
    X(CACHE, "cache", OpMem, None) X(LWC1, "lwc1", FtMem, Wfp | Ld) X(PREF, "pref", OpMem, None) \
    X(LQC2, "lqc2", VfMem, Ld) X(LD, "ld", RtMem, Wrt | Ld) X(SWC1, "swc1", FtMem, St) \
    X(SQC2, "sqc2", VfMem, St) X(SD, "sd", RtMem, St) \
    /* COP0 */ \
    X(MFC0, "mfc0", RtCop0, Wrt) X(CFC0, "cfc0", RtCtrl, Wrt) X(MTC0, "mtc0", RtCop0, None) \
    X(CTC0, "ctc0", RtCtrl, None) \
    X(BC0F, "bc0f", Branch, Br) X(BC0T, "bc0t", Branch, Br) X(BC0FL, "bc0fl", Branch, Br) \
    X(BC0TL, "bc0tl", Branch, Br) \
    X(TLBR, "tlbr", NoOperands, None) X(TLBWI, "tlbwi", NoOperands, None) \
    X(TLBWR, "tlbwr", NoOperands, None) X(TLBP, "tlbp", NoOperands, None) \
    X(ERET, "eret", NoOperands, None) X(EI, "ei", NoOperands, None) X(DI, "di", NoOperands, None) \
    /* COP1 */ \
    X(MFC1, "mfc1", RtFs, Wrt) X(CFC1, "cfc1", RtCtrl, Wrt) X(MTC1, "mtc1", RtFs, Wfp) \
    X(CTC1, "ctc1", RtCtrl, None) \
    X(BC1F, "bc1f", Branch, Br) X(BC1T, "bc1t", Branch, Br) X(BC1FL, "bc1fl", Branch, Br) \
    X(BC1TL, "bc1tl", Branch, Br) \
    X(ADD_S, "add.s", FdFsFt, Wfp) X(SUB_S, "sub.s", FdFsFt, Wfp) X(MUL_S, "mul.s", FdFsFt, Wfp) \
    X(DIV_S, "div.s", FdFsFt, Wfp) X(SQRT_S, "sqrt.s", FdFt, Wfp) X(ABS_S, "abs.s", FdFs, Wfp) \
    X(MOV_S, "mov.s", FdFs, Wfp) X(NEG_S, "neg.s", FdFs, Wfp) X(RSQRT_S, "rsqrt.s", FdFsFt, Wfp) \
    X(ADDA_S, "adda.s", FsFt, Wfp) X(SUBA_S, "suba.s", FsFt, Wfp) X(MULA_S, "mula.s", FsFt, Wfp) \
    X(MADD_S, "madd.s", FdFsFt, Wfp) X(MSUB_S, "msub.s", FdFsFt, Wfp) \
    X(MADDA_S, "madda.s", FsFt, None) X(MSUBA_S, "msuba.s", FsFt, None) \
    X(CVT_W_S, "cvt.w.s", FdFs, Wfp) X(MAX_S, "max.s", FdFsFt, Wfp) X(MIN_S, "min.s", FdFsFt, Wfp) \
    X(C_F_S, "c.f.s", FsFt, None) X(C_EQ_S, "c.eq.s", FsFt, None) X(C_LT_S, "c.lt.s", FsFt, None) \
    X(C_LE_S, "c.le.s", FsFt, None) X(CVT_S_W, "cvt.s.w", FdFs, Wfp) \
    /* COP2: moves and branches */ \
    X(QMFC2, "qmfc2", RtVfInterlock, Wrt) X(CFC2, "cfc2", RtViInterlock, Wrt) \
    X(QMTC2, "qmtc2", RtVfInterlock, None) X(CTC2, "ctc2", RtViInterlock, None) \
    X(BC2F, "bc2f", Branch, Br) X(BC2T, "bc2t", Branch, Br) X(BC2FL, "bc2fl", Branch, Br) \
    X(BC2TL, "bc2tl", Branch, Br) \
    /* COP2: VU0 macro instructions, first table */ \
    X(VADDbc, "vadd", VuFdFsFtBc, None) X(VSUBbc, "vsub", VuFdFsFtBc, None) \
    X(VMADDbc, "vmadd", VuFdFsFtBc, None) X(VMSUBbc, "vmsub", VuFdFsFtBc, None) \
    X(VMAXbc, "vmax", VuFdFsFtBc, None) X(VMINIbc, "vmini", VuFdFsFtBc, None) \
    X(VMULbc, "vmul", VuFdFsFtBc, None) \
    X(VMULq, "vmulq", VuFdFsQ, None) X(VMAXi, "vmaxi", VuFdFsI, None) X(VMULi, "vmuli", VuFdFsI, None) \
    X(VMINIi, "vminii", VuFdFsI, None) X(VADDq, "vaddq", VuFdFsQ, None) X(VMADDq, "vmaddq", VuFdFsQ, None) \
    X(VADDi, "vaddi", VuFdFsI, None) X(VMADDi, "vmaddi", VuFdFsI, None) X(VSUBq, "vsubq", VuFdFsQ, None) \
    X(VMSUBq, "vmsubq", VuFdFsQ, None) X(VSUBi, "vsubi", VuFdFsI, None) X(VMSUBi, "vmsubi", VuFdFsI, None) \
    X(VADD, "vadd", VuFdFsFt, None) X(VMADD, "vmadd", VuFdFsFt, None) X(VMUL, "vmul", VuFdFsFt, None) \
    X(VMAX, "vmax", VuFdFsFt, None) X(VSUB, "vsub", VuFdFsFt, None) X(VMSUB, "vmsub", VuFdFsFt, None) \
    X(VOPMSUB, "vopmsub", VuFdFsFt, None) X(VMINI, "vmini", VuFdFsFt, None) \
    X(VIADD, "viadd", VuIdIsIt, None) X(VISUB, "visub", VuIdIsIt, None) X(VIADDI, "viaddi", VuItIsImm5, None) \
    X(VIAND, "viand", VuIdIsIt, None) X(VIOR, "vior", VuIdIsIt, None) \
    X(VCALLMS, "vcallms", VuImm15, None) X(VCALLMSR, "vcallmsr", VuVi27, None) \
    /* COP2: VU0 macro instructions, second table */ \
    X(VADDAbc, "vadda", VuAccFsFtBc, None) X(VSUBAbc, "vsuba", VuAccFsFtBc, None) \
    X(VMADDAbc, "vmadda", VuAccFsFtBc, None) X(VMSUBAbc, "vmsuba", VuAccFsFtBc, None) \
    X(VITOF0, "vitof0", VuFtFs, None) X(VITOF4, "vitof4", VuFtFs, None) \
    X(VITOF12, "vitof12", VuFtFs, None) X(VITOF15, "vitof15", VuFtFs, None) \
    X(VFTOI0, "vftoi0", VuFtFs, None) X(VFTOI4, "vftoi4", VuFtFs, None) \
    X(VFTOI12, "vftoi12", VuFtFs, None) X(VFTOI15, "vftoi15", VuFtFs, None) \
    X(VMULAbc, "vmula", VuAccFsFtBc, None) X(VMULAq, "vmulaq", VuAccFsQ, None) \
    X(VABS, "vabs", VuFtFs, None) X(VMULAi, "vmulai", VuAccFsI, None) X(VCLIPW, "vclipw", VuFsFtW, None) \
    X(VADDAq, "vaddaq", VuAccFsQ, None) X(VMADDAq, "vmaddaq", VuAccFsQ, None) \
    X(VADDAi, "vaddai", VuAccFsI, None) X(VMADDAi, "vmaddai", VuAccFsI, None) \
    X(VSUBAq, "vsubaq", VuAccFsQ, None) X(VMSUBAq, "vmsubaq", VuAccFsQ, None) \
    X(VSUBAi, "vsubai", VuAccFsI, None) X(VMSUBAi, "vmsubai", VuAccFsI, None) \
    X(VADDA, "vadda", VuAccFsFt, None) X(VMADDA, "vmadda", VuAccFsFt, None) \
    X(VMULA, "vmula", VuAccFsFt, None) X(VSUBA, "vsuba", VuAccFsFt, None) \
    X(VMSUBA, "vmsuba", VuAccFsFt, None) X(VOPMULA, "vopmula", VuAccFsFt, None) \
    X(VNOP, "vnop", NoOperands, None) X(VMOVE, "vmove", VuFtFs, None) X(VMR32, "vmr32", VuFtFs, None) \
    X(VLQI, "vlqi", VuFtIsInc, None) X(VSQI, "vsqi", VuFsItInc, None) \
    X(VLQD, "vlqd", VuFtIsDec, None) X(VSQD, "vsqd", VuFsItDec, None) \
    X(VDIV, "vdiv", VuQFsFt, None) X(VSQRT, "vsqrt", VuQFt, None) X(VRSQRT, "vrsqrt", VuQFsFt, None) \
    X(VWAITQ, "vwaitq", NoOperands, None) X(VMTIR, "vmtir", VuItFs, None) X(VMFIR, "vmfir", VuFtIs, None) \
    X(VILWR, "vilwr", VuItIsMem, Ld) X(VISWR, "viswr", VuItIsMem, None) \
    X(VRNEXT, "vrnext", VuFtR, None) X(VRGET, "vrget", VuFtR, None) \
    X(VRINIT, "vrinit", VuRFs, None) X(VRXOR, "vrxor", VuRFs, None) \
    /* MMI */ \
    X(MADD, "madd", RdRsRt, None) X(MADDU, "maddu", RdRsRt, None) X(PLZCW, "plzcw", RdRs, None) \
    X(MFHI1, "mfhi1", Rd, None) X(MTHI1, "mthi1", Rs, None) X(MFLO1, "mflo1", Rd, None) \
    X(MTLO1, "mtlo1", Rs, None) X(MULT1, "mult1", RdRsRt, None) X(MULTU1, "multu1", RdRsRt, None) \
    X(DIV1, "div1", RsRt, None) X(DIVU1, "divu1", RsRt, None) X(MADD1, "madd1", RdRsRt, None) \
    X(MADDU1, "maddu1", RdRsRt, None) X(PMFHL, "pmfhl", Rd, None) X(PMTHL, "pmthl", Rs, None) \
    X(PSLLH, "psllh", RdRtSa, None) X(PSRLH, "psrlh", RdRtSa, None) X(PSRAH, "psrah", RdRtSa, None) \
    X(PSLLW, "psllw", RdRtSa, None) X(PSRLW, "psrlw", RdRtSa, None) X(PSRAW, "psraw", RdRtSa, None) \
    /* MMI0 */ \
    X(PADDW, "paddw", RdRsRt, None) X(PSUBW, "psubw", RdRsRt, None) X(PCGTW, "pcgtw", RdRsRt, None) \
    X(PMAXW, "pmaxw", RdRsRt, None) X(PADDH, "paddh", RdRsRt, None) X(PSUBH, "psubh", RdRsRt, None) \
    X(PCGTH, "pcgth", RdRsRt, None) X(PMAXH, "pmaxh", RdRsRt, None) X(PADDB, "paddb", RdRsRt, None) \
    X(PSUBB, "psubb", RdRsRt, None) X(PCGTB, "pcgtb", RdRsRt, None) X(PADDSW, "paddsw", RdRsRt, None) \
    X(PSUBSW, "psubsw", RdRsRt, None) X(PEXTLW, "pextlw", RdRsRt, None) X(PPACW, "ppacw", RdRsRt, None) \
    X(PADDSH, "paddsh", RdRsRt, None) X(PSUBSH, "psubsh", RdRsRt, None) X(PEXTLH, "pextlh", RdRsRt, None) \
    X(PPACH, "ppach", RdRsRt, None) X(PADDSB, "paddsb", RdRsRt, None) X(PSUBSB, "psubsb", RdRsRt, None) \
    X(PEXTLB, "pextlb", RdRsRt, None) X(PPACB, "ppacb", RdRsRt, None) X(PEXT5, "pext5", RdRt, None) \
    X(PPAC5, "ppac5", RdRt, None) \
    /* MMI1 */ \
    X(PABSW, "pabsw", RdRt, None) X(PCEQW, "pceqw", RdRsRt, None) X(PMINW, "pminw", RdRsRt, None) \
    X(PADSBH, "padsbh", RdRsRt, None) X(PABSH, "pabsh", RdRt, None) X(PCEQH, "pceqh", RdRsRt, None) \
    X(PMINH, "pminh", RdRsRt, None) X(PCEQB, "pceqb", RdRsRt, None) X(PADDUW, "padduw", RdRsRt, None) \
    X(PSUBUW, "psubuw", RdRsRt, None) X(PEXTUW, "pextuw", RdRsRt, None) X(PADDUH, "padduh", RdRsRt, None) \
    X(PSUBUH, "psubuh", RdRsRt, None) X(PEXTUH, "pextuh", RdRsRt, None) X(PADDUB, "paddub", RdRsRt, None) \
    X(PSUBUB, "psubub", RdRsRt, None) X(PEXTUB, "pextub", RdRsRt, None) X(QFSRV, "qfsrv", RdRsRt, None) \
    /* MMI2 */ \
    X(PMADDW, "pmaddw", RdRsRt, None) X(PSLLVW, "psllvw", RdRtRs, None) X(PSRLVW, "psrlvw", RdRtRs, None) \
    X(PMSUBW, "pmsubw", RdRsRt, None) X(PMFHI, "pmfhi", Rd, None) X(PMFLO, "pmflo", Rd, None) \
    X(PINTH, "pinth", RdRsRt, None) X(PMULTW, "pmultw", RdRsRt, None) X(PDIVW, "pdivw", RsRt, None) \
    X(PCPYLD, "pcpyld", RdRsRt, None) X(PMADDH, "pmaddh", RdRsRt, None) X(PHMADH, "phmadh", RdRsRt, None) \
    X(PAND, "pand", RdRsRt, None) X(PXOR, "pxor", RdRsRt, None) X(PMSUBH, "pmsubh", RdRsRt, None) \
    X(PHMSBH, "phmsbh", RdRsRt, None) X(PEXEH, "pexeh", RdRt, None) X(PREVH, "prevh", RdRt, None) \
    X(PMULTH, "pmulth", RdRsRt, None) X(PDIVBW, "pdivbw", RsRt, None) X(PEXEW, "pexew", RdRt, None) \
    X(PROT3W, "prot3w", RdRt, None) \
    /* MMI3 */ \
    X(PMADDUW, "pmadduw", RdRsRt, None) X(PSRAVW, "psravw", RdRtRs, None) X(PMTHI, "pmthi", Rs, None) \
    X(PMTLO, "pmtlo", Rs, None) X(PINTEH, "pinteh", RdRsRt, None) X(PMULTUW, "pmultuw", RdRsRt, None) \
    X(PDIVUW, "pdivuw", RsRt, None) X(PCPYUD, "pcpyud", RdRsRt, None) X(POR, "por", RdRsRt, None) \
    X(PNOR, "pnor", RdRsRt, None) X(PEXCH, "pexch", RdRt, None) X(PCPYH, "pcpyh", RdRt, None) \
    X(PEXCW, "pexcw", RdRt, None)
// clang-format on
