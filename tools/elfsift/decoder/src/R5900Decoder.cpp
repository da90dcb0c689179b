/*
 * Turns one 32-bit instruction word into an Instruction record and, on request, into a line of
 * assembly text. identify() walks lookup tables, one for each level of the encoding, and its
 * result picks a row of instructionInfo holding mnemonic, operand layout and property bits.
 * decodeInstruction() splits the word into fields, sets flags from those properties, and then lets
 * the apply...Rules functions override them by opcode. The text comes last, because it reads the
 * finished record, including fields that those rules fill in. The tables are constant and nothing
 * is kept between calls; the one side effect is a message on standard error from applyMmiRules.
 */
#include "elfsift_decoder/R5900Decoder.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace mipforge {
namespace {

using Id = InstructionId;

// Bits kept in instructionInfo that decodeInstruction turns into the first set of flags. They are
// starting values, since the rules by opcode run later and may overwrite them.
enum Property : std::uint16_t {
    None = 0,
    // Sets isBranch, and through it hasDelaySlot and modifiesControl.
    Br = 1 << 0,
    Jmp = 1 << 1,
    // Sets isCall and also modifiesRegister, without looking at rt, because the register that
    // takes the return address is not named there.
    Lnk = 1 << 2,
    // Sets modifiesControl, and lets an RsRt layout print the code held in bits 15..6 (see
    // isTrap).
    Trp = 1 << 3,
    // Stands for a write to rt and counts only when rt is not 0. Writes to rd are worked out in
    // applySpecialRules and applyMmiRules instead.
    Wrt = 1 << 4,
    // Has no effect of its own beyond setting modifiesControl.
    Whl = 1 << 5,
    Wfp = 1 << 6,
    Ld = 1 << 7,
    // Sets isStore, from which decodeInstruction also derives writesMemory.
    St = 1 << 8,
};

// The operand layout writeDisassembly prints after the mnemonic. A new enumerator needs a case in
// that function's switch, which has no default, so without one the operands would be silently left
// out. A layout whose instructions carry a destination mask must be listed in hasFieldMask too.
enum class Form : std::uint8_t {
    NoOperands,
    RdRtSa,
    RdRtRs,
    RdRsRt,
    RdRs,
    RdRt,
    Rd,
    Rs,
    RsRt,
    Code20,
    RsBranch,
    RsRtBranch,
    RsSimm,
    RsUimm,
    JumpTarget,
    RtRsSimm,
    RtRsUimm,
    RtUimm,
    RtMem,
    OpMem,
    FtMem,
    VfMem,
    RtCop0,
    RtCtrl,
    Branch,
    RtFs,
    FdFsFt,
    FdFs,
    FdFt,
    FsFt,
    RtVfInterlock,
    RtViInterlock,
    VuFdFsFtBc,
    VuFdFsQ,
    VuFdFsI,
    VuFdFsFt,
    VuIdIsIt,
    VuItIsImm5,
    VuImm15,
    VuVi27,
    VuAccFsFtBc,
    VuFtFs,
    VuAccFsQ,
    VuAccFsI,
    VuFsFtW,
    VuAccFsFt,
    VuFtIsInc,
    VuFsItInc,
    VuFtIsDec,
    VuFsItDec,
    VuQFsFt,
    VuQFt,
    VuItFs,
    VuFtIs,
    VuItIsMem,
    VuFtR,
    VuRFs,
};

// One row per InstructionId, shared by the flag logic and the text output.
struct InstructionInfo {
    const char* mnemonic;
    Form form;
    std::uint16_t properties;
};

// The "invalid" row is written by hand and the others follow the order of the macro list. Rows are
// found by position alone, so the enumerators of InstructionId must run in that same order with
// Invalid at 0; otherwise mnemonics and flags would belong to the wrong instruction.
constexpr std::array<InstructionInfo, static_cast<std::size_t>(Id::Count)> instructionInfo = {
    {{"invalid", Form::NoOperands, None},
#define ELFSIFT_INFO(id, text, form, props) {text, Form::form, static_cast<std::uint16_t>(props)},
     ELFSIFT_R5900_INSTRUCTIONS(ELFSIFT_INFO)
#undef ELFSIFT_INFO
    }};

// Does no range check, so id must be below Count. Every id that identify() takes from the tables
// meets this; mnemonicOf, which takes ids from outside, checks for itself.
const InstructionInfo& infoOf(Id id) {
    return instructionInfo[static_cast<std::size_t>(id)];
}

// --- identification, one table per encoding level ---------------------------

constexpr Id I = Id::Invalid;

// One row per eight encodings of the selecting field.
// clang-format off
constexpr std::array<Id, 64> specialTable = {
    Id::SLL,      Id::Invalid,  Id::SRL,      Id::SRA,      Id::SLLV,     Id::Invalid,  Id::SRLV,     Id::SRAV,
    Id::JR,       Id::JALR,     Id::MOVZ,     Id::MOVN,     Id::SYSCALL,  Id::BREAK,    I,            Id::SYNC,
    Id::MFHI,     Id::MTHI,     Id::MFLO,     Id::MTLO,     Id::DSLLV,    I,            Id::DSRLV,    Id::DSRAV,
    Id::MULT,     Id::MULTU,    Id::DIV,      Id::DIVU,     I,            I,            I,            I,
    Id::ADD,      Id::ADDU,     Id::SUB,      Id::SUBU,     Id::AND,      Id::OR,       Id::XOR,      Id::NOR,
    Id::MFSA,     Id::MTSA,     Id::SLT,      Id::SLTU,     Id::DADD,     Id::DADDU,    Id::DSUB,     Id::DSUBU,
    Id::TGE,      Id::TGEU,     Id::TLT,      Id::TLTU,     Id::TEQ,      I,            Id::TNE,      I,
    Id::DSLL,     I,            Id::DSRL,     Id::DSRA,     Id::DSLL32,   I,            Id::DSRL32,   Id::DSRA32,
};

// Opcode 1, selected by the rt field, which therefore names no register here. For example rt 17 is
// row 2, column 1: BGEZAL.
constexpr std::array<Id, 32> regimmTable = {
    Id::BLTZ,     Id::BGEZ,     Id::BLTZL,    Id::BGEZL,    I,            I,            I,            I,
    Id::TGEI,     Id::TGEIU,    Id::TLTI,     Id::TLTIU,    Id::TEQI,     I,            Id::TNEI,     I,
    Id::BLTZAL,   Id::BGEZAL,   Id::BLTZALL,  Id::BGEZALL,  I,            I,            I,            I,
    Id::MTSAB,    Id::MTSAH,    I,            I,            I,            I,            I,            I,
};

// Selected by bits 31..26. Opcodes 0, 1, 16, 17, 18 and 28 are Invalid here because identify()
// sends them to their own tables before it gets this far.
constexpr std::array<Id, 64> primaryTable = {
    I,           I,           Id::J,       Id::JAL,     Id::BEQ,     Id::BNE,     Id::BLEZ,    Id::BGTZ,
    Id::ADDI,    Id::ADDIU,   Id::SLTI,    Id::SLTIU,   Id::ANDI,    Id::ORI,     Id::XORI,    Id::LUI,
    I,           I,           I,           I,           Id::BEQL,    Id::BNEL,    Id::BLEZL,   Id::BGTZL,
    Id::DADDI,   Id::DADDIU,  Id::LDL,     Id::LDR,     I,           I,           Id::LQ,      Id::SQ,
    Id::LB,      Id::LH,      Id::LWL,     Id::LW,      Id::LBU,     Id::LHU,     Id::LWR,     Id::LWU,
    Id::SB,      Id::SH,      Id::SWL,     Id::SW,      Id::SDL,     Id::SDR,     Id::SWR,     Id::CACHE,
    I,           Id::LWC1,    I,           Id::PREF,    I,           I,           Id::LQC2,    Id::LD,
    I,           Id::SWC1,    I,           I,           I,           I,           Id::SQC2,    Id::SD,
};

// COP1 words with rs 16, selected by the low six bits. For example 0x24 is 36, row 4, column 4:
// CVT_W_S.
constexpr std::array<Id, 64> fpuSingleTable = {
    Id::ADD_S,    Id::SUB_S,    Id::MUL_S,    Id::DIV_S,    Id::SQRT_S,   Id::ABS_S,    Id::MOV_S,    Id::NEG_S,
    I,            I,            I,            I,            I,            I,            I,            I,
    I,            I,            I,            I,            I,            I,            Id::RSQRT_S,  I,
    Id::ADDA_S,   Id::SUBA_S,   Id::MULA_S,   I,            Id::MADD_S,   Id::MSUB_S,   Id::MADDA_S,  Id::MSUBA_S,
    I,            I,            I,            I,            Id::CVT_W_S,  I,            I,            I,
    Id::MAX_S,    Id::MIN_S,    I,            I,            I,            I,            I,            I,
    Id::C_F_S,    I,            Id::C_EQ_S,   I,            Id::C_LT_S,   I,            Id::C_LE_S,   I,
    I,            I,            I,            I,            I,            I,            I,            I,
};

// VU0 macro words whose low six bits are below 60. A broadcast instruction fills four neighbouring
// slots with one id, because the lowest two bits choose the component of ft and not the operation;
// the text recovers it from the word.
constexpr std::array<Id, 60> vuFirstTable = {
    Id::VADDbc,    Id::VADDbc,    Id::VADDbc,    Id::VADDbc,    Id::VSUBbc,    Id::VSUBbc,    Id::VSUBbc,    Id::VSUBbc,
    Id::VMADDbc,   Id::VMADDbc,   Id::VMADDbc,   Id::VMADDbc,   Id::VMSUBbc,   Id::VMSUBbc,   Id::VMSUBbc,   Id::VMSUBbc,
    Id::VMAXbc,    Id::VMAXbc,    Id::VMAXbc,    Id::VMAXbc,    Id::VMINIbc,   Id::VMINIbc,   Id::VMINIbc,   Id::VMINIbc,
    Id::VMULbc,    Id::VMULbc,    Id::VMULbc,    Id::VMULbc,    Id::VMULq,     Id::VMAXi,     Id::VMULi,     Id::VMINIi,
    Id::VADDq,     Id::VMADDq,    Id::VADDi,     Id::VMADDi,    Id::VSUBq,     Id::VMSUBq,    Id::VSUBi,     Id::VMSUBi,
    Id::VADD,      Id::VMADD,     Id::VMUL,      Id::VMAX,      Id::VSUB,      Id::VMSUB,     Id::VOPMSUB,   Id::VMINI,
    Id::VIADD,     Id::VISUB,     Id::VIADDI,    I,             Id::VIAND,     Id::VIOR,      I,             I,
    Id::VCALLMS,   Id::VCALLMSR,  I,             I,
};

// VU0 macro words whose low six bits are 60 to 63, selected by the index that vuMacroIndex puts
// together. The slots are numbered apart from vuFirstTable, so one index means different
// instructions in the two tables.
constexpr std::array<Id, 68> vuSecondTable = {
    Id::VADDAbc,   Id::VADDAbc,   Id::VADDAbc,   Id::VADDAbc,   Id::VSUBAbc,   Id::VSUBAbc,   Id::VSUBAbc,   Id::VSUBAbc,
    Id::VMADDAbc,  Id::VMADDAbc,  Id::VMADDAbc,  Id::VMADDAbc,  Id::VMSUBAbc,  Id::VMSUBAbc,  Id::VMSUBAbc,  Id::VMSUBAbc,
    Id::VITOF0,    Id::VITOF4,    Id::VITOF12,   Id::VITOF15,   Id::VFTOI0,    Id::VFTOI4,    Id::VFTOI12,   Id::VFTOI15,
    Id::VMULAbc,   Id::VMULAbc,   Id::VMULAbc,   Id::VMULAbc,   Id::VMULAq,    Id::VABS,      Id::VMULAi,    Id::VCLIPW,
    Id::VADDAq,    Id::VMADDAq,   Id::VADDAi,    Id::VMADDAi,   Id::VSUBAq,    Id::VMSUBAq,   Id::VSUBAi,    Id::VMSUBAi,
    Id::VADDA,     Id::VMADDA,    Id::VMULA,     I,             Id::VSUBA,     Id::VMSUBA,    Id::VOPMULA,   Id::VNOP,
    Id::VMOVE,     Id::VMR32,     I,             I,             Id::VLQI,      Id::VSQI,      Id::VLQD,      Id::VSQD,
    Id::VDIV,      Id::VSQRT,     Id::VRSQRT,    Id::VWAITQ,    Id::VMTIR,     Id::VMFIR,     Id::VILWR,     Id::VISWR,
    Id::VRNEXT,    Id::VRGET,     Id::VRINIT,    Id::VRXOR,
};

// Opcode 28, selected by the low six bits. Functions 8, 9, 40 and 41 are Invalid here because
// identifyMmi resolves them through the four tables below, and it also handles 48 and 49 itself to
// check sa.
constexpr std::array<Id, 64> mmiTable = {
    Id::MADD,    Id::MADDU,   I,           I,           Id::PLZCW,   I,           I,           I,
    I,           I,           I,           I,           I,           I,           I,           I,
    Id::MFHI1,   Id::MTHI1,   Id::MFLO1,   Id::MTLO1,   I,           I,           I,           I,
    Id::MULT1,   Id::MULTU1,  Id::DIV1,    Id::DIVU1,   I,           I,           I,           I,
    Id::MADD1,   Id::MADDU1,  I,           I,           I,           I,           I,           I,
    I,           I,           I,           I,           I,           I,           I,           I,
    Id::PMFHL,   Id::PMTHL,   I,           I,           Id::PSLLH,   I,           Id::PSRLH,   Id::PSRAH,
    I,           I,           I,           I,           Id::PSLLW,   I,           Id::PSRLW,   Id::PSRAW,
};

// Function 8, selected by sa. The numbers of the four groups do not follow the function numbers in
// order: 8, 40, 9 and 41 lead to groups 0, 1, 2 and 3.
constexpr std::array<Id, 32> mmi0Table = {
    Id::PADDW,   Id::PSUBW,   Id::PCGTW,   Id::PMAXW,   Id::PADDH,   Id::PSUBH,   Id::PCGTH,   Id::PMAXH,
    Id::PADDB,   Id::PSUBB,   Id::PCGTB,   I,           I,           I,           I,           I,
    Id::PADDSW,  Id::PSUBSW,  Id::PEXTLW,  Id::PPACW,   Id::PADDSH,  Id::PSUBSH,  Id::PEXTLH,  Id::PPACH,
    Id::PADDSB,  Id::PSUBSB,  Id::PEXTLB,  Id::PPACB,   I,           I,           Id::PEXT5,   Id::PPAC5,
};

// Function 40, selected by sa; for example sa 27 is row 3, column 3: QFSRV.
constexpr std::array<Id, 32> mmi1Table = {
    I,           Id::PABSW,   Id::PCEQW,   Id::PMINW,   Id::PADSBH,  Id::PABSH,   Id::PCEQH,   Id::PMINH,
    I,           I,           Id::PCEQB,   I,           I,           I,           I,           I,
    Id::PADDUW,  Id::PSUBUW,  Id::PEXTUW,  I,           Id::PADDUH,  Id::PSUBUH,  Id::PEXTUH,  I,
    Id::PADDUB,  Id::PSUBUB,  Id::PEXTUB,  Id::QFSRV,   I,           I,           I,           I,
};

// Function 9, selected by sa; for example sa 18 is row 2, column 2: PAND.
constexpr std::array<Id, 32> mmi2Table = {
    Id::PMADDW,  I,           Id::PSLLVW,  Id::PSRLVW,  Id::PMSUBW,  I,           I,           I,
    Id::PMFHI,   Id::PMFLO,   Id::PINTH,   I,           Id::PMULTW,  Id::PDIVW,   Id::PCPYLD,  I,
    Id::PMADDH,  Id::PHMADH,  Id::PAND,    Id::PXOR,    Id::PMSUBH,  Id::PHMSBH,  I,           I,
    I,           I,           Id::PEXEH,   Id::PREVH,   Id::PMULTH,  Id::PDIVBW,  Id::PEXEW,   Id::PROT3W,
};

// Function 41, selected by sa; the same sa 18 gives POR here.
constexpr std::array<Id, 32> mmi3Table = {
    Id::PMADDUW,  I,            I,            Id::PSRAVW,   I,            I,            I,            I,
    Id::PMTHI,    Id::PMTLO,    Id::PINTEH,   I,            Id::PMULTUW,  Id::PDIVUW,   Id::PCPYUD,   I,
    I,            I,            Id::POR,      Id::PNOR,     I,            I,            I,            I,
    I,            I,            Id::PEXCH,    Id::PCPYH,    I,            I,            Id::PEXCW,    I,
};

// clang-format on

static_assert(specialTable[63] == Id::DSRA32 && regimmTable[25] == Id::MTSAH);
// Leaving out a table entry still compiles, since the array fills its tail with zero values, but
// each later entry would move down one slot. Testing a slot near the end catches that: C_LE_S must
// be at 54, row 6, column 6.
static_assert(primaryTable[63] == Id::SD && fpuSingleTable[54] == Id::C_LE_S);
static_assert(vuFirstTable[53] == Id::VIOR && vuFirstTable[57] == Id::VCALLMSR);
// VNOP at 47 checks the first six rows, and VRXOR at 67 is the last slot, which also ties the
// table to its size of 68.
static_assert(vuSecondTable[47] == Id::VNOP && vuSecondTable[67] == Id::VRXOR);
static_assert(mmiTable[63] == Id::PSRAW && mmi0Table[31] == Id::PPAC5 &&
              mmi1Table[27] == Id::QFSRV);
static_assert(mmi2Table[31] == Id::PROT3W && mmi3Table[30] == Id::PEXCW);

// Extracts bits high..low, both included, shifted down to bit 0. The width must stay below 32,
// because shifting 1u by 32 is undefined; the widest field taken here is the 26-bit jump target.
// For example bits(word, 15, 11) shifts by 11 and masks with 0x1f.
constexpr std::uint32_t bits(std::uint32_t word, unsigned high, unsigned low) {
    return (word >> low) & ((1u << (high - low + 1)) - 1u);
}

// The rs field chooses between register moves (0, 2, 4, 6), branches (8) and a group selected by
// the low six bits (16). Any other value gives Invalid.
Id identifyCop0(std::uint32_t word) {
    const std::uint32_t rs = bits(word, 25, 21);
    switch (rs) {
    case 0:
        return Id::MFC0;
    case 2:
        return Id::CFC0;
    case 4:
        return Id::MTC0;
    case 6:
        return Id::CTC0;
    case 8: {
        constexpr std::array<Id, 4> bc = {Id::BC0F, Id::BC0T, Id::BC0FL, Id::BC0TL};
        const std::uint32_t rt = bits(word, 20, 16);
        // rt has five bits but only 0 to 3 name a branch, so the test also keeps the index inside
        // the four-entry array.
        return rt < 4 ? bc[rt] : Id::Invalid;
    }
    case 16:
        switch (bits(word, 5, 0)) {
        case 0x01:
            return Id::TLBR;
        case 0x02:
            return Id::TLBWI;
        case 0x06:
            return Id::TLBWR;
        case 0x08:
            return Id::TLBP;
        case 0x18:
            return Id::ERET;
        case 0x38:
            return Id::EI;
        case 0x39:
            return Id::DI;
        default:
            return Id::Invalid;
        }
    default:
        return Id::Invalid;
    }
}

// Laid out like COP0, but here rs 16 and 20 are operand formats: single precision and 32-bit
// integer. The double precision format, rs 17, has no case and so ends as Invalid.
Id identifyCop1(std::uint32_t word) {
    switch (bits(word, 25, 21)) {
    case 0:
        return Id::MFC1;
    case 2:
        return Id::CFC1;
    case 4:
        return Id::MTC1;
    case 6:
        return Id::CTC1;
    case 8: {
        constexpr std::array<Id, 4> bc = {Id::BC1F, Id::BC1T, Id::BC1FL, Id::BC1TL};
        const std::uint32_t rt = bits(word, 20, 16);
        return rt < 4 ? bc[rt] : Id::Invalid;
    }
    case 16:
        return fpuSingleTable[bits(word, 5, 0)];
    case 20:
        // The integer format has a single operation, the conversion to single precision, so no
        // table is needed.
        return bits(word, 5, 0) == 0x20 ? Id::CVT_S_W : Id::Invalid;
    default:
        return Id::Invalid;
    }
}

// Gives the slot in vuFirstTable or vuSecondTable, but not which of them is meant; callers must
// test the low six bits for that. From 60 up, those bits only mark the longer encoding, and the
// index is made of bits 10..6 followed by bits 1..0. With 14 in bits 10..6 and 0x3c in the low
// six, it is 14 * 4 + 0 = 56, VDIV.
std::uint32_t vuMacroIndex(std::uint32_t word) {
    const std::uint32_t function = bits(word, 5, 0);
    return function < 60 ? function : (bits(word, 10, 6) << 2) | bits(word, 1, 0);
}

Id identifyCop2(std::uint32_t word) {
    const std::uint32_t rs = bits(word, 25, 21);
    switch (rs) {
    case 1:
        return Id::QMFC2;
    case 2:
        return Id::CFC2;
    case 5:
        return Id::QMTC2;
    case 6:
        return Id::CTC2;
    case 8: {
        constexpr std::array<Id, 4> bc = {Id::BC2F, Id::BC2T, Id::BC2FL, Id::BC2TL};
        const std::uint32_t rt = bits(word, 20, 16);
        return rt < 4 ? bc[rt] : Id::Invalid;
    }
    default:
        break;
    }
    // A macro instruction has the top bit of rs set, and the four bits below it are the
    // destination mask. All values from 16 to 31 therefore lead to the same lookup, while the
    // unused ones below 16 are rejected.
    if (rs < 16) {
        return Id::Invalid;
    }
    const std::uint32_t index = vuMacroIndex(word);
    // The test is on the function bits and not on the index, because an index from the second
    // table can be below 60 as well: 29 is VMAXi in the first table and VABS in the second.
    if (bits(word, 5, 0) < 60) {
        return vuFirstTable[index];
    }
    // Five bits and two bits can make an index up to 127, while the table ends at 67.
    return index < vuSecondTable.size() ? vuSecondTable[index] : Id::Invalid;
}

// Four function numbers open a further table selected by sa, whose five bits always fit the 32
// entries.
Id identifyMmi(std::uint32_t word) {
    const std::uint32_t function = bits(word, 5, 0);
    const std::uint32_t sa = bits(word, 10, 6);
    switch (function) {
    case 8:
        return mmi0Table[sa];
    case 40:
        return mmi1Table[sa];
    case 9:
        return mmi2Table[sa];
    case 41:
        return mmi3Table[sa];
    case 48:
        // Only five variants exist. writeDisassembly uses sa as an index into pmfhlNames without a
        // check, so this limit is also what keeps that access in range.
        return sa <= 4 ? Id::PMFHL : Id::Invalid;
    case 49:
        return sa == 0 ? Id::PMTHL : Id::Invalid;
    default:
        return mmiTable[function];
    }
}

// --- disassembly text ---------------------------------------------------------

constexpr std::array<const char*, 32> gprNames = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
                                                  "t0",   "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                                  "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                                  "t8",   "t9", "k0", "k1", "gp", "sp", "s8", "ra"};

// Suffixes of PMFHL in the order of sa, 0 to 4. A new variant needs the limit in identifyMmi and
// the one in applyMmiRules raised as well.
constexpr std::array<std::string_view, 5> pmfhlNames = {"lw", "uw", "slw", "lh", "sh"};

// Appends pieces of operand text to a string owned by the caller. It keeps a reference, so the
// string must outlive the writer, and text already in it stays.
class TextWriter {
public:
    explicit TextWriter(std::string& out) : out_(out) {}

    void text(std::string_view s) { out_.append(s); }
    void ch(char c) { out_.push_back(c); }
    void comma() { out_.push_back(','); }
    void gpr(std::uint32_t r) { out_.append(gprNames[r & 31]); }
    void prefixed(std::string_view prefix, std::uint32_t n) {
        out_.append(prefix);
        decimal(n);
    }
    void decimal(std::uint32_t n) {
        // Holds the longest result, ten digits and the terminator, so the returned length never
        // exceeds what was written. The buffers in signedDecimal and hex are likewise large enough
        // for any 32-bit value.
        char buf[12];
        int len = std::snprintf(buf, sizeof buf, "%u", n);
        out_.append(buf, static_cast<std::size_t>(len));
    }
    void signedDecimal(std::int32_t n) {
        char buf[13];
        int len = std::snprintf(buf, sizeof buf, "%d", n);
        out_.append(buf, static_cast<std::size_t>(len));
    }
    void hex(std::uint32_t n) {
        char buf[12];
        int len = std::snprintf(buf, sizeof buf, "0x%x", n);
        out_.append(buf, static_cast<std::size_t>(len));
    }
    void memory(std::int32_t offset, std::uint32_t base) {
        signedDecimal(offset);
        ch('(');
        gpr(base);
        ch(')');
    }
    // Bit 3 is x and bit 0 is w, so 0xE gives "xyz" and 0x9 gives "xw". Zero appends nothing.
    void fieldMask(std::uint32_t dest) {
        if (dest & 8) {
            ch('x');
        }
        if (dest & 4) {
            ch('y');
        }
        if (dest & 2) {
            ch('z');
        }
        if (dest & 1) {
            ch('w');
        }
    }
    // Numbers the components the other way round from fieldMask: 0 is x and 3 is w.
    void component(std::uint32_t index) { ch("xyzw"[index & 3]); }

private:
    std::string& out_;
};

// Tells which layouts read bits 24..21 as a destination mask. Layouts that print a single
// component of fs or ft must stay out, since they find their selectors in the same bits.
bool hasFieldMask(Form form) {
    switch (form) {
    case Form::VuFdFsFtBc:
    case Form::VuFdFsQ:
    case Form::VuFdFsI:
    case Form::VuFdFsFt:
    case Form::VuAccFsFtBc:
    case Form::VuFtFs:
    case Form::VuAccFsQ:
    case Form::VuAccFsI:
    case Form::VuFsFtW:
    case Form::VuAccFsFt:
    case Form::VuFtIsInc:
    case Form::VuFsItInc:
    case Form::VuFtIsDec:
    case Form::VuFsItDec:
    case Form::VuFtIs:
    case Form::VuItIsMem:
    case Form::VuFtR:
        return true;
    default:
        return false;
    }
}

bool isTrap(Id id) {
    return (infoOf(id).properties & Trp) != 0;
}

// Appends the text for a finished record. decodeInstruction passes the record's own disassembly
// string as out, so the function must not read insn.disassembly while it writes.
void writeDisassembly(const Instruction& insn, std::string& out) {
    TextWriter w(out);
    const std::uint32_t word = insn.raw;
    // An unknown word is printed as data, with all eight digits, so its value is not lost.
    // Returning here also keeps the suffix code below from seeing an sa that identifyMmi rejected.
    if (insn.id == Id::Invalid) {
        char buf[20];
        int len = std::snprintf(buf, sizeof buf, ".word 0x%08x", word);
        out.append(buf, static_cast<std::size_t>(len));
        return;
    }
    // The all-zero word is SLL with zero for each operand. Only the text changes to "nop"; the
    // record keeps the id SLL.
    if (word == 0) {
        w.text("nop");
        return;
    }
    const InstructionInfo& info = infoOf(insn.id);
    const std::uint32_t rs = insn.rs, rt = insn.rt, rd = insn.rd, sa = insn.sa;
    // Both broadcast encodings keep the component in bits 1..0, so one extraction serves the two
    // table levels.
    const std::uint32_t bc = bits(word, 1, 0);
    // Component selectors for fs and ft. They share bits 24..21 with the destination mask, and
    // which reading applies depends on the layout.
    const std::uint32_t fsf = bits(word, 22, 21), ftf = bits(word, 24, 23);

    // Mnemonic with the suffixes the word selects.
    w.text(info.mnemonic);
    switch (insn.id) {
    case Id::SYNC:
        // Only bit 4 of sa counts, so sa 16 gives ".p" and sa 0 leaves the plain mnemonic.
        if (sa & 0x10) {
            w.text(".p");
        }
        break;
    case Id::PMFHL:
        w.ch('.');
        w.text(pmfhlNames[sa]);
        break;
    case Id::PMTHL:
        w.text(".lw");
        break;
    case Id::QMFC2:
    case Id::CFC2:
    case Id::QMTC2:
    case Id::CTC2:
        if (word & 1) {
            w.text(".i");
        }
        break;
    default:
        break;
    }
    // The component belongs to the mnemonic and must come before the mask; component 0 with mask
    // 0xE adds "x.xyz". The operand switch prints the same letter again after ft.
    if (info.form == Form::VuFdFsFtBc || info.form == Form::VuAccFsFtBc) {
        w.component(bc);
    }
    if (hasFieldMask(info.form)) {
        w.ch('.');
        w.fieldMask(insn.vuDest);
    }

    // Floating-point and VU names for fields already extracted: ft sits in rt, fs in rd and fd in
    // sa.
    const std::uint32_t ft = rt, fs = rd, fd = sa;
    // Writes the space between mnemonic and operands. It is called inside the cases so that an
    // instruction printed without operands has no trailing space.
    const auto operands = [&]() { w.ch(' '); };
    switch (info.form) {
    case Form::NoOperands:
        break;
    case Form::RdRtSa:
        operands();
        w.gpr(rd), w.comma(), w.gpr(rt), w.comma(), w.hex(sa);
        break;
    case Form::RdRtRs:
        operands();
        w.gpr(rd), w.comma(), w.gpr(rt), w.comma(), w.gpr(rs);
        break;
    case Form::RdRsRt:
        operands();
        w.gpr(rd), w.comma(), w.gpr(rs), w.comma(), w.gpr(rt);
        break;
    case Form::RdRs:
        operands();
        // Register 31 is the usual link register, so it is left out; any other rd is printed
        // before rs.
        if (insn.id == Id::JALR && rd == 31) {
            w.gpr(rs);
        } else {
            w.gpr(rd), w.comma(), w.gpr(rs);
        }
        break;
    case Form::RdRt:
        operands();
        w.gpr(rd), w.comma(), w.gpr(rt);
        break;
    case Form::Rd:
        operands();
        w.gpr(rd);
        break;
    case Form::Rs:
        operands();
        w.gpr(rs);
        break;
    case Form::RsRt:
        operands();
        w.gpr(rs), w.comma(), w.gpr(rt);
        // Bits 15..6 hold the trap code. It is shown only when it is not zero, and isTrap keeps it
        // off RsRt instructions without the Trp property.
        if (isTrap(insn.id) && bits(word, 15, 6) != 0) {
            w.comma(), w.hex(bits(word, 15, 6));
        }
        break;
    case Form::Code20:
        // The 20-bit code in bits 25..6 is optional in the text: zero prints the mnemonic alone,
        // 0x12 prints " 0x12".
        if (bits(word, 25, 6) != 0) {
            operands();
            w.hex(bits(word, 25, 6));
        }
        break;
    case Form::RsBranch:
        operands();
        w.gpr(rs), w.comma(), w.hex(branchTarget(insn));
        break;
    case Form::RsRtBranch:
        operands();
        w.gpr(rs), w.comma(), w.gpr(rt), w.comma(), w.hex(branchTarget(insn));
        break;
    case Form::RsSimm:
        operands();
        w.gpr(rs), w.comma(), w.signedDecimal(insn.simmediate);
        break;
    case Form::RsUimm:
        operands();
        w.gpr(rs), w.comma(), w.decimal(insn.immediate);
        break;
    case Form::JumpTarget:
        operands();
        w.hex(jumpTarget(insn));
        break;
    case Form::RtRsSimm:
        operands();
        w.gpr(rt), w.comma(), w.gpr(rs), w.comma(), w.signedDecimal(insn.simmediate);
        break;
    case Form::RtRsUimm:
        operands();
        w.gpr(rt), w.comma(), w.gpr(rs), w.comma(), w.hex(insn.immediate);
        break;
    case Form::RtUimm:
        operands();
        w.gpr(rt), w.comma(), w.hex(insn.immediate);
        break;
    case Form::RtMem:
        operands();
        w.gpr(rt), w.comma(), w.memory(insn.simmediate, rs);
        break;
    case Form::OpMem:
        operands();
        // Here rt is an operation number and not a register, so it is printed in hexadecimal.
        w.hex(rt), w.comma(), w.memory(insn.simmediate, rs);
        break;
    case Form::FtMem:
        operands();
        w.prefixed("$f", ft), w.comma(), w.memory(insn.simmediate, rs);
        break;
    case Form::VfMem:
        operands();
        w.prefixed("$vf", ft), w.comma(), w.memory(insn.simmediate, rs);
        break;
    case Form::RtCop0:
    case Form::RtCtrl:
        operands();
        w.gpr(rt), w.comma(), w.prefixed("$", rd);
        break;
    case Form::Branch:
        operands();
        w.hex(branchTarget(insn));
        break;
    case Form::RtFs:
        operands();
        w.gpr(rt), w.comma(), w.prefixed("$f", fs);
        break;
    case Form::FdFsFt:
        operands();
        w.prefixed("$f", fd), w.comma(), w.prefixed("$f", fs), w.comma(), w.prefixed("$f", ft);
        break;
    case Form::FdFs:
        operands();
        w.prefixed("$f", fd), w.comma(), w.prefixed("$f", fs);
        break;
    case Form::FdFt:
        operands();
        w.prefixed("$f", fd), w.comma(), w.prefixed("$f", ft);
        break;
    case Form::FsFt:
        operands();
        w.prefixed("$f", fs), w.comma(), w.prefixed("$f", ft);
        break;
    case Form::RtVfInterlock:
        operands();
        w.gpr(rt), w.comma(), w.prefixed("$vf", rd);
        break;
    case Form::RtViInterlock:
        operands();
        w.gpr(rt), w.comma(), w.prefixed("$vi", rd);
        break;
    case Form::VuFdFsFtBc:
        operands();
        w.prefixed("$vf", fd), w.comma(), w.prefixed("$vf", fs), w.comma(), w.prefixed("$vf", ft);
        w.component(bc);
        break;
    case Form::VuFdFsQ:
        operands();
        w.prefixed("$vf", fd), w.comma(), w.prefixed("$vf", fs), w.text(",$Q");
        break;
    case Form::VuFdFsI:
        operands();
        w.prefixed("$vf", fd), w.comma(), w.prefixed("$vf", fs), w.text(",$I");
        break;
    case Form::VuFdFsFt:
        operands();
        w.prefixed("$vf", fd), w.comma(), w.prefixed("$vf", fs), w.comma(), w.prefixed("$vf", ft);
        break;
    case Form::VuIdIsIt:
        operands();
        w.prefixed("$vi", fd), w.comma(), w.prefixed("$vi", fs), w.comma(), w.prefixed("$vi", ft);
        break;
    case Form::VuItIsImm5: {
        operands();
        // Sign-extends the five-bit field by moving its top bit to bit 31 and back: 15 stays 15,
        // 16 becomes -16 and 31 becomes -1.
        const std::int32_t imm5 = static_cast<std::int32_t>(sa << 27) >> 27;
        w.prefixed("$vi", ft), w.comma(), w.prefixed("$vi", fs), w.comma(), w.signedDecimal(imm5);
        break;
    }
    case Form::VuImm15:
        operands();
        // The field counts 8-byte units and the text shows bytes, so a field of 5 prints 0x28.
        w.hex(bits(word, 20, 6) << 3);
        break;
    case Form::VuVi27:
        w.text(" $vi27");
        break;
    case Form::VuAccFsFtBc:
        operands();
        w.text("$ACC,"), w.prefixed("$vf", fs), w.comma(), w.prefixed("$vf", ft), w.component(bc);
        break;
    case Form::VuFtFs:
        operands();
        w.prefixed("$vf", ft), w.comma(), w.prefixed("$vf", fs);
        break;
    case Form::VuAccFsQ:
        operands();
        w.text("$ACC,"), w.prefixed("$vf", fs), w.text(",$Q");
        break;
    case Form::VuAccFsI:
        operands();
        w.text("$ACC,"), w.prefixed("$vf", fs), w.text(",$I");
        break;
    case Form::VuFsFtW:
        operands();
        w.prefixed("$vf", fs), w.comma(), w.prefixed("$vf", ft), w.ch('w');
        break;
    case Form::VuAccFsFt:
        operands();
        w.text("$ACC,"), w.prefixed("$vf", fs), w.comma(), w.prefixed("$vf", ft);
        break;
    case Form::VuFtIsInc:
        operands();
        w.prefixed("$vf", ft), w.text(",("), w.prefixed("$vi", fs), w.text("++)");
        break;
    case Form::VuFsItInc:
        operands();
        w.prefixed("$vf", fs), w.text(",("), w.prefixed("$vi", ft), w.text("++)");
        break;
    case Form::VuFtIsDec:
        operands();
        w.prefixed("$vf", ft), w.text(",(--"), w.prefixed("$vi", fs), w.ch(')');
        break;
    case Form::VuFsItDec:
        operands();
        w.prefixed("$vf", fs), w.text(",(--"), w.prefixed("$vi", ft), w.ch(')');
        break;
    case Form::VuQFsFt:
        operands();
        w.text("$Q,"), w.prefixed("$vf", fs), w.component(fsf), w.comma();
        w.prefixed("$vf", ft), w.component(ftf);
        break;
    case Form::VuQFt:
        operands();
        w.text("$Q,"), w.prefixed("$vf", ft), w.component(ftf);
        break;
    case Form::VuItFs:
        operands();
        w.prefixed("$vi", ft), w.comma(), w.prefixed("$vf", fs), w.component(fsf);
        break;
    case Form::VuFtIs:
        operands();
        w.prefixed("$vf", ft), w.comma(), w.prefixed("$vi", fs);
        break;
    case Form::VuItIsMem:
        operands();
        w.prefixed("$vi", ft), w.text(",("), w.prefixed("$vi", fs), w.ch(')');
        break;
    case Form::VuFtR:
        operands();
        w.prefixed("$vf", ft), w.text(",$R");
        break;
    case Form::VuRFs:
        operands();
        w.text("$R,"), w.prefixed("$vf", fs), w.component(fsf);
        break;
    }
}

// --- the opcode rules ---------------------------------------------------------

void applyVuMacroRules(Instruction& insn) {
    const std::uint32_t word = insn.raw;
    // Taken for every macro word, but it is a mask only for the layouts in hasFieldMask. In a VDIV
    // with fsf 1 and ftf 3 the same four bits read 0xD.
    insn.vuDest = static_cast<std::uint8_t>(bits(word, 24, 21));
    const bool firstTable = insn.function < 60;
    const std::uint32_t index = vuMacroIndex(word);
    if (index == 56 || index == 58 || index == 60 || index == 66 || index == 67) {
        insn.vuFsf = static_cast<std::uint8_t>(bits(word, 22, 21));
    }
    if (index == 56 || index == 57 || index == 58) {
        insn.vuFtf = static_cast<std::uint8_t>(bits(word, 24, 23));
    }
    // Starting values for both tables; the cases below take away or add what differs.
    insn.vuWritesFloat = true;
    insn.modifiesControl = true;
    if (firstTable) {
        // VIADD to VIOR, the integer operations, whose result goes to a VI register.
        if (index >= 48 && index <= 53) {
            insn.vuWritesFloat = false;
            insn.vuWritesInteger = true;
        }
        // The switch below is written for indexes of the second table. Without this return VMINI,
        // 47 in the first table, would be treated as VNOP.
        return;
    }
    switch (index) {
    // VABS, VMOVE, VMR32 and VRGET only produce a register value, so the control flag is taken
    // back.
    case 29:
    case 48:
    case 49:
    case 65:
        insn.modifiesControl = false;
        break;
    case 31:
    case 64:
    case 66:
    case 67:
        insn.vuWritesFloat = false;
        break;
    case 47:
        insn.modifiesControl = false;
        insn.vuWritesFloat = false;
        break;
    // VDIV, VSQRT and VRSQRT deliver their result in the Q register.
    case 56:
    case 57:
    case 58:
        insn.vuWritesQ = true;
        break;
    // VMTIR copies one component of a float register to an integer register. It is reported
    // through vuMovesToInteger, not vuWritesInteger, so code looking for integer writes has to
    // test both.
    case 60:
        insn.vuMovesToInteger = true;
        insn.vuWritesFloat = false;
        break;
    case 61:
        insn.vuWritesInteger = false;
        break;
    case 62:
        insn.vuWritesFloat = false;
        insn.vuWritesInteger = true;
        insn.isLoad = true;
        break;
    // VISWR. writesMemory has to be set along with isStore, because decodeInstruction copied it
    // from isStore before these rules ran.
    case 63:
        insn.vuWritesFloat = false;
        insn.vuWritesInteger = false;
        insn.isLoad = false;
        insn.isStore = true;
        insn.writesMemory = true;
        break;
    default:
        break;
    }
}

// Adds the COP2 flags by the rs field, in the same split as identifyCop2: moves, branches, and
// macro instructions from 16 up.
void applyCop2Rules(Instruction& insn) {
    insn.isVU = true;
    insn.isMultimedia = true;
    switch (insn.rs) {
    case 1:
    case 2:
        // Register 0 always reads as zero, so a move into it changes nothing.
        if (insn.rt != 0) {
            insn.modifiesRegister = true;
        }
        break;
    case 5:
        insn.vuWritesFloat = true;
        break;
    case 6:
        insn.modifiesControl = true;
        break;
    case 8:
        insn.isBranch = true;
        insn.hasDelaySlot = true;
        insn.modifiesControl = true;
        break;
    default:
        if (insn.rs >= 16) {
            applyVuMacroRules(insn);
        }
        break;
    }
}

// Opcode 0 names its destination in rd, which the Wrt property does not cover, so register writes
// are settled here.
void applySpecialRules(Instruction& insn) {
    if (insn.rd != 0) {
        insn.modifiesRegister = true;
    }
    switch (insn.function) {
    // JR writes no register, whatever its rd field holds, and counts as a return when it jumps
    // through register 31.
    case 8:
        insn.isJump = true;
        insn.hasDelaySlot = true;
        insn.modifiesRegister = false;
        insn.modifiesControl = true;
        if (insn.rs == 31) {
            insn.isReturn = true;
        }
        break;
    case 9:
        insn.isJump = true;
        insn.isCall = true;
        insn.hasDelaySlot = true;
        // The Lnk property has already marked a register write; this corrects it for a link into
        // register 0, which is lost.
        insn.modifiesRegister = insn.rd != 0;
        insn.modifiesControl = true;
        break;
    // On this processor MULT and MULTU write the low result to rd as well as to HI and LO, so both
    // flags can be set.
    case 24:
    case 25:
        insn.modifiesRegister = insn.rd != 0;
        insn.modifiesControl = true;
        break;
    // SYSCALL, BREAK, SYNC, the moves to HI, LO and SA, the divisions and the traps have no rd
    // result. The flag must be cleared, because the test at the top set it from bits that may hold
    // something else, such as part of a code.
    case 12:
    case 13:
    case 15:
    case 17:
    case 19:
    case 26:
    case 27:
    case 41:
    case 48:
    case 49:
    case 50:
    case 51:
    case 52:
    case 54:
        insn.modifiesRegister = false;
        insn.modifiesControl = true;
        break;
    case 1:
    case 5:
    case 14:
    case 21:
    case 28:
    case 29:
    case 30:
    case 31:
    case 53:
    case 55:
    case 57:
    case 61:
        break;
    default:
        if (insn.rd == 0) {
            insn.modifiesRegister = false;
        }
        break;
    }
}

// Starts from a write to rd and changes that by function number. mmiType and mmiFunction are
// filled in only for the four groups selected by sa.
void applyMmiRules(Instruction& insn) {
    insn.isMMI = true;
    insn.isMultimedia = true;
    insn.modifiesRegister = insn.rd != 0;
    const std::uint32_t sa = insn.sa;
    switch (insn.function) {
    case 8:
        insn.mmiType = 0;
        insn.mmiFunction = static_cast<std::uint8_t>(sa);
        break;
    case 40:
        insn.mmiType = 1;
        insn.mmiFunction = static_cast<std::uint8_t>(sa);
        break;
    case 9:
        insn.mmiType = 2;
        insn.mmiFunction = static_cast<std::uint8_t>(sa);
        // The multiply and divide instructions of this group, from PMADDW (0) to PDIVBW (29),
        // which also change HI and LO.
        switch (sa) {
        case 0:
        case 4:
        case 12:
        case 13:
        case 16:
        case 17:
        case 20:
        case 21:
        case 28:
        case 29:
            insn.modifiesControl = true;
            break;
        default:
            break;
        }
        break;
    case 41:
        insn.mmiType = 3;
        insn.mmiFunction = static_cast<std::uint8_t>(sa);
        if (sa == 0 || sa == 12 || sa == 13) {
            insn.modifiesControl = true;
        } else if (sa == 8 || sa == 9) {
            insn.modifiesRegister = false;
            insn.modifiesControl = true;
        }
        break;
    case 0:
    case 1:
    case 2:
    case 3:
    case 24:
    case 25:
    case 32:
    case 33:
        insn.modifiesRegister = insn.rd != 0;
        insn.modifiesControl = true;
        break;
    case 4:
    case 52:
    case 54:
    case 55:
    case 60:
    case 62:
    case 63:
        break;
    // MFHI1 and MFLO1 read HI1 or LO1 and leave them unchanged.
    case 16:
    case 18:
        insn.modifiesRegister = insn.rd != 0;
        insn.modifiesControl = false;
        break;
    // MTHI1, MTLO1, DIV1, DIVU1 and PMTHL leave their results in HI and LO, so rd is not counted
    // as written.
    case 17:
    case 19:
    case 26:
    case 27:
    case 49:
        insn.modifiesRegister = false;
        insn.modifiesControl = true;
        break;
    case 48:
        // 255 marks an sa that selects no variant, the same words for which identifyMmi returns
        // Invalid.
        insn.pmfhlVariant = static_cast<std::uint8_t>(sa <= 4 ? sa : 255);
        break;
    default:
        // Function 5, for example, prints "Unknown MMI function: 5". Decoding then goes on with
        // the flags set so far. Calling identify() alone never prints.
        std::fprintf(stderr, "Unknown MMI function: %x\n", insn.function);
        break;
    }
}

} // namespace

// Accepts any value: one at or past the end of the table, such as Count, gives "invalid" instead
// of an access out of range.
const char* mnemonicOf(InstructionId id) {
    const auto index = static_cast<std::size_t>(id);
    return index < instructionInfo.size() ? instructionInfo[index].mnemonic : "invalid";
}

// Likely branches cancel their delay slot when not taken, unlike ordinary branches. The list is
// kept by hand, so a new likely branch must be added here.
bool isLikelyBranch(InstructionId id) {
    switch (id) {
    case Id::BEQL:
    case Id::BNEL:
    case Id::BLEZL:
    case Id::BGTZL:
    case Id::BLTZL:
    case Id::BGEZL:
    case Id::BLTZALL:
    case Id::BGEZALL:
    case Id::BC0FL:
    case Id::BC0TL:
    case Id::BC1FL:
    case Id::BC1TL:
    case Id::BC2FL:
    case Id::BC2TL:
        return true;
    default:
        return false;
    }
}

// The six opcodes with cases carry their real selector in a lower field. Each table covers the
// full range of the bits that index it, or is guarded by a check, so every word yields an id,
// Invalid if nothing matches.
InstructionId R5900Decoder::identify(std::uint32_t word) {
    const std::uint32_t opcode = word >> 26;
    switch (opcode) {
    case 0:
        return specialTable[bits(word, 5, 0)];
    case 1:
        return regimmTable[bits(word, 20, 16)];
    case 16:
        return identifyCop0(word);
    case 17:
        return identifyCop1(word);
    case 18:
        return identifyCop2(word);
    case 28:
        return identifyMmi(word);
    default:
        return primaryTable[opcode];
    }
}

Instruction R5900Decoder::decodeInstruction(std::uint32_t address, std::uint32_t word,
                                            bool withText) const {
    Instruction insn;
    insn.address = address;
    insn.raw = word;
    insn.opcode = bits(word, 31, 26);
    insn.rs = bits(word, 25, 21);
    insn.rt = bits(word, 20, 16);
    insn.rd = bits(word, 15, 11);
    insn.sa = bits(word, 10, 6);
    insn.function = bits(word, 5, 0);
    insn.immediate = bits(word, 15, 0);
    // The cast to 16 bits makes the sign: 0xFFFC becomes -4 and 0x8000 becomes -32768.
    insn.simmediate = static_cast<std::int16_t>(insn.immediate);
    insn.target = bits(word, 25, 0);
    insn.id = identify(word);

    // The instruction's own properties.
    const std::uint16_t props = infoOf(insn.id).properties;
    insn.isBranch = (props & Br) != 0;
    insn.isJump = (props & Jmp) != 0;
    insn.isCall = (props & Lnk) != 0;
    // A jump through register 31 is taken as a return, since that is where calls leave the return
    // address.
    insn.isReturn = (insn.id == Id::JR && insn.rs == 31) || insn.id == Id::ERET;
    insn.hasDelaySlot = insn.isBranch || insn.isJump;
    insn.isLoad = (props & Ld) != 0;
    insn.isStore = (props & St) != 0;
    insn.writesMemory = insn.isStore;
    // Covers writes to rt and the link register; destinations in rd are added by the rules below.
    insn.modifiesRegister = ((props & Wrt) != 0 && insn.rt != 0) || (props & Lnk) != 0;
    insn.modifiesFpr = (props & Wfp) != 0;
    insn.modifiesControl = insn.isBranch || insn.isJump || (props & (Trp | Whl)) != 0;

    // Rules by opcode, which take precedence over the properties.
    const std::uint32_t op = insn.opcode;
    insn.isMMI = op == 28;
    insn.isVU = op == 18 || op == 50 || op == 54 || op == 58 || op == 62;
    // ERET has no delay slot, so this must come after the general rule that gives one to each
    // jump.
    if (insn.id == Id::ERET) {
        insn.isReturn = true;
        insn.hasDelaySlot = false;
        insn.modifiesControl = true;
    }
    if (op == 48 || op == 52) {
        insn.isLoad = true;
        insn.modifiesControl = true;
        if (insn.rt != 0) {
            insn.modifiesRegister = true;
        }
    } else if (op == 56 || op == 60) {
        insn.isStore = true;
        insn.modifiesControl = true;
        if (insn.rt != 0) {
            insn.modifiesRegister = true;
        }
    }
    if (op == 18) {
        applyCop2Rules(insn);
    } else if (op == 50 || op == 54) {
        insn.vuWritesFloat = true;
    } else if (op == 58 || op == 62) {
        insn.writesMemory = true;
    }
    // LQ and SQ move 128-bit registers, so they count as multimedia although they lie outside the
    // MMI opcode.
    if (op == 30 || op == 31) {
        insn.isMultimedia = true;
    }
    // Runs after the property flags are set, because these functions overwrite some of them and
    // keep the rest.
    if (op == 0) {
        applySpecialRules(insn);
    } else if (op == 28) {
        applyMmiRules(insn);
    }
    // The COP2 and MMI rules have set this already; for LQC2 and SQC2 it is set only here.
    if (insn.isMMI || insn.isVU) {
        insn.isMultimedia = true;
    }
    // Must stay last: the text uses the id and the fields above, and for macro instructions
    // vuDest, which applyVuMacroRules sets.
    if (withText) {
        insn.disassembly.reserve(32);
        writeDisassembly(insn, insn.disassembly);
    }
    return insn;
}

} // namespace mipforge
