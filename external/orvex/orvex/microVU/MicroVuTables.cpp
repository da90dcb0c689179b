// The dispatch tables, the group dispatchers and the unknown-opcode handler.

#include "orvex/microVU/MicroVuTables.h"

#include "platform/log.h"

#include <cstdarg>

// The handlers by family; each stands in its table cell under its
// instruction's name.
// clang-format off
#define MVU_UPPER_HANDLERS(X) \
    X(ADDx) X(ADDy) X(ADDz) X(ADDw) X(SUBx) X(SUBy) X(SUBz) X(SUBw) \
    X(MADDx) X(MADDy) X(MADDz) X(MADDw) X(MSUBx) X(MSUBy) X(MSUBz) X(MSUBw) \
    X(MAXx) X(MAXy) X(MAXz) X(MAXw) X(MINIx) X(MINIy) X(MINIz) X(MINIw) \
    X(MULx) X(MULy) X(MULz) X(MULw) X(MULq) X(MAXi) X(MULi) X(MINIi) \
    X(ADDq) X(MADDq) X(ADDi) X(MADDi) X(SUBq) X(MSUBq) X(SUBi) X(MSUBi) \
    X(ADD) X(MADD) X(MUL) X(MAX) X(SUB) X(MSUB) X(OPMSUB) X(MINI) \
    X(ADDAx) X(ADDAy) X(ADDAz) X(ADDAw) X(SUBAx) X(SUBAy) X(SUBAz) X(SUBAw) \
    X(MADDAx) X(MADDAy) X(MADDAz) X(MADDAw) X(MSUBAx) X(MSUBAy) X(MSUBAz) X(MSUBAw) \
    X(MULAx) X(MULAy) X(MULAz) X(MULAw) X(MULAq) X(ABS) X(MULAi) X(CLIP) \
    X(ADDAq) X(MADDAq) X(ADDAi) X(MADDAi) X(SUBAq) X(MSUBAq) X(SUBAi) X(MSUBAi) \
    X(ADDA) X(MADDA) X(MULA) X(SUBA) X(MSUBA) X(OPMULA)
// clang-format on

// clang-format off
#define MVU_FLAG_HANDLERS(X) \
    X(FCEQ) X(FCSET) X(FCAND) X(FCOR) X(FSEQ) X(FSSET) X(FSAND) X(FSOR) \
    X(FMEQ) X(FMAND) X(FMOR) X(FCGET)
// clang-format on

// clang-format off
#define MVU_TRANSFER_HANDLERS(X) \
    X(MOVE) X(MR32) X(MFIR) X(MTIR) X(MFP) X(RINIT) X(RGET) X(RNEXT) \
    X(RXOR) X(XTOP) X(XITOP) X(XGKICK) X(WAITQ) X(WAITP)
// clang-format on

// clang-format off
#define MVU_DIVIDE_HANDLERS(X) \
    X(DIV) X(SQRT) X(RSQRT) X(ESADD) X(EATANxy) X(ESQRT) X(ESIN) X(ERSADD) \
    X(EATANxz) X(ERSQRT) X(EATAN) X(ELENG) X(ESUM) X(ERCPR) X(EEXP) X(ERLENG)
// clang-format on

// clang-format off
#define MVU_MEMORY_HANDLERS(X) \
    X(LQ) X(SQ) X(ILW) X(ISW) X(IAND) X(IOR) X(LQI) X(SQI) \
    X(LQD) X(SQD) X(ILWR) X(ISWR)
// clang-format on

// clang-format off
#define MVU_DONE_HANDLERS(X) \
    X(IADDIU) X(ISUBIU) X(B) X(BAL) X(JR) X(JALR) X(IBEQ) X(IBNE) \
    X(IBLTZ) X(IBGTZ) X(IBLEZ) X(IBGEZ) X(IADD) X(ISUB) X(IADDI)
// clang-format on

// The branch and integer instructions the block compiler needs
// (MicroVuBranch.cpp).
#define MVU_DECLARE_DONE(name) void mVU_##name(MicroVuState& mVU, int pass);
// One list entry yields a declaration here and a row in kNames further down, so both stay in step.
// The table cell does not follow from the list: a new handler also has to be placed by hand in
// buildTables, or its opcode still reaches mVU_Unknown. FTOI, ITOF and NOP are outside the lists
// and are named by hand too.
MVU_DONE_HANDLERS(MVU_DECLARE_DONE)
// The upper instructions (MicroVuUpper.cpp), the integer logic and the
// memory instructions (MicroVuMemory.cpp), the flag instructions
// (MicroVuFlags.cpp), the transfers and waits (MicroVuTransfer.cpp), the
// divide and elementary-function units (MicroVuDivide.cpp).
MVU_UPPER_HANDLERS(MVU_DECLARE_DONE)
MVU_MEMORY_HANDLERS(MVU_DECLARE_DONE)
MVU_FLAG_HANDLERS(MVU_DECLARE_DONE)
MVU_TRANSFER_HANDLERS(MVU_DECLARE_DONE)
MVU_DIVIDE_HANDLERS(MVU_DECLARE_DONE)
#undef MVU_DECLARE_DONE
void mVU_FTOIx(MicroVuState& mVU, int pass, const float* scale);
// scale is either null, for no scaling, or the address of four 16-byte aligned floats. The emitted
// code refers to that address, so the array has to live as long as the compiled code; the
// constants below are static for that reason.
void mVU_ITOFx(MicroVuState& mVU, int pass, const float* scale);

namespace {

// mVU_Unknown ignores this one word in all passes. Taken through mVU_UpperFdDispatch00 it selects
// cell (0x8000033C >> 6) & 0x1F = 0x0C, one past the twelve rows filled there, so it does arrive
// at mVU_Unknown.
constexpr std::uint32_t kSilentWord = 0x8000033C;

// FTOI multiplies by 2 to the number of fraction bits before it truncates: with four bits, 1.5 *
// 16 gives the integer 24. The alignment is needed because MULPS in its SSE form faults on an
// unaligned memory operand.
alignas(16) const float kFixed4[4] = {16.0f, 16.0f, 16.0f, 16.0f};
alignas(16) const float kFixed12[4] = {4096.0f, 4096.0f, 4096.0f, 4096.0f};
alignas(16) const float kFixed15[4] = {32768.0f, 32768.0f, 32768.0f, 32768.0f};
// The reciprocals for ITOF, applied after the integer has become a float: 24 turns into 24.0 *
// 0.0625 = 1.5. All of these are powers of two and therefore exact.
alignas(16) const float kFloat4[4] = {0.0625f, 0.0625f, 0.0625f, 0.0625f};
alignas(16) const float kFloat12[4] = {1.0f / 4096, 1.0f / 4096, 1.0f / 4096, 1.0f / 4096};
alignas(16) const float kFloat15[4] = {1.0f / 32768, 1.0f / 32768, 1.0f / 32768, 1.0f / 32768};

} // namespace

// The FTOI and ITOF entries only pass their scale to the shared routines.
#define MVU_FORWARD(name, routine, scale)                                                          \
    static void mVU_##name(MicroVuState& mVU, int pass) {                                          \
        routine(mVU, pass, scale);                                                                 \
    }
// A null scale makes the shared routine leave out the multiply. The wrappers exist because a table
// cell holds a plain function pointer with no room for a third argument.
MVU_FORWARD(FTOI0, mVU_FTOIx, nullptr)
MVU_FORWARD(FTOI4, mVU_FTOIx, kFixed4)
MVU_FORWARD(FTOI12, mVU_FTOIx, kFixed12)
MVU_FORWARD(FTOI15, mVU_FTOIx, kFixed15)
MVU_FORWARD(ITOF0, mVU_ITOFx, nullptr)
MVU_FORWARD(ITOF4, mVU_ITOFx, kFloat4)
MVU_FORWARD(ITOF12, mVU_ITOFx, kFloat12)
MVU_FORWARD(ITOF15, mVU_ITOFx, kFloat15)
#undef MVU_FORWARD

// Nothing to do in any pass.
__attribute__((noinline)) static void mVU_NOP(MicroVuState& mVU, int pass) {
    (void)mVU;
    (void)pass;
}

// Stands in every cell that has no instruction and emits no code. Pass 0 marks the instruction so
// that later stages can see it, pass 1 reports it, and the other passes do nothing, so one bad
// word gives one log line per compilation walk.
void mVU_Unknown(MicroVuState& mVU, int pass) {
    if (mVU.code == kSilentWord)
        return;
    if (pass == 0) {
        // Only this pass touches info, and it tolerates a null one; the report in pass 1 needs
        // just the code word and its position.
        if (mVU.info != nullptr)
            mVU.info->badOpcode = true;
    } else if (pass == 1) {
        // codeIndex counts 32-bit words and an instruction pair takes two of them, so halving and
        // multiplying by 8 gives the byte address of the pair. Index 5 gives 2 * 8 = 0x0010, the
        // same as index 4.
        logError("microVU%d: Unknown Micro VU opcode called (%x) [%04x]\n",
                 static_cast<int>(mVU.index), mVU.code, (mVU.codeIndex / 2) * 8);
    }
}

// Picks the cell from a bit field of mVU.code and passes the call on with the same pass number. An
// instruction in a group is therefore looked up again in each pass, and mVU.code must still hold
// its word. The mask is the row length minus one, which keeps the index in bounds without a check.
#define MVU_DISPATCH(name, table, shift, mask)                                                     \
    void name(MicroVuState& mVU, int pass) {                                                       \
        return table[(mVU.code >> (shift)) & (mask)](mVU, pass);                                   \
    }
// The two digits in the name are the group number in binary and equal the low two bits of the
// opcode cell that leads here, 0x3C to 0x3F. Bits 6 to 10 then choose among 32 cells: in group 11,
// the value 0x0B selects mVU_NOP.
MVU_DISPATCH(mVU_UpperFdDispatch00, mVU_Tables.upperFd[0], 6, 0x1F)
MVU_DISPATCH(mVU_UpperFdDispatch01, mVU_Tables.upperFd[1], 6, 0x1F)
MVU_DISPATCH(mVU_UpperFdDispatch10, mVU_Tables.upperFd[2], 6, 0x1F)
MVU_DISPATCH(mVU_UpperFdDispatch11, mVU_Tables.upperFd[3], 6, 0x1F)
MVU_DISPATCH(mVU_LowerOpDispatch, mVU_Tables.lowerOp, 0, 0x3F)
MVU_DISPATCH(mVU_LowerT3Dispatch00, mVU_Tables.lowerT3[0], 6, 0x1F)
MVU_DISPATCH(mVU_LowerT3Dispatch01, mVU_Tables.lowerT3[1], 6, 0x1F)
MVU_DISPATCH(mVU_LowerT3Dispatch10, mVU_Tables.lowerT3[2], 6, 0x1F)
MVU_DISPATCH(mVU_LowerT3Dispatch11, mVU_Tables.lowerT3[3], 6, 0x1F)
#undef MVU_DISPATCH

namespace {

using H = MicroVuHandler;
constexpr H U = mVU_Unknown;

// Fills all the tables with mVU_Unknown first and then overwrites the cells that have an
// instruction. The order matters: t{} leaves null pointers, and the dispatchers call a cell
// without testing it.
constexpr MicroVuTables buildTables() {
    MicroVuTables t{};
    for (H& h : t.lower)
        h = U;
    for (auto& row : t.lowerT3)
        for (H& h : row)
            h = U;
    for (H& h : t.lowerOp)
        h = U;
    for (H& h : t.upper)
        h = U;
    for (auto& row : t.upperFd)
        for (H& h : row)
            h = U;

    // Cells not assigned here, such as 0x02 or 0x19, keep mVU_Unknown.
    t.lower[0x00] = mVU_LQ;
    t.lower[0x01] = mVU_SQ;
    t.lower[0x04] = mVU_ILW;
    t.lower[0x05] = mVU_ISW;
    t.lower[0x08] = mVU_IADDIU;
    t.lower[0x09] = mVU_ISUBIU;
    t.lower[0x10] = mVU_FCEQ;
    t.lower[0x11] = mVU_FCSET;
    t.lower[0x12] = mVU_FCAND;
    t.lower[0x13] = mVU_FCOR;
    t.lower[0x14] = mVU_FSEQ;
    t.lower[0x15] = mVU_FSSET;
    t.lower[0x16] = mVU_FSAND;
    t.lower[0x17] = mVU_FSOR;
    t.lower[0x18] = mVU_FMEQ;
    t.lower[0x1A] = mVU_FMAND;
    t.lower[0x1B] = mVU_FMOR;
    t.lower[0x1C] = mVU_FCGET;
    t.lower[0x20] = mVU_B;
    t.lower[0x21] = mVU_BAL;
    t.lower[0x24] = mVU_JR;
    t.lower[0x25] = mVU_JALR;
    t.lower[0x28] = mVU_IBEQ;
    t.lower[0x29] = mVU_IBNE;
    t.lower[0x2C] = mVU_IBLTZ;
    t.lower[0x2D] = mVU_IBGTZ;
    t.lower[0x2E] = mVU_IBLEZ;
    t.lower[0x2F] = mVU_IBGEZ;
    // The only way from this table into lowerOp, and through it into the four lowerT3 groups.
    t.lower[0x40] = mVU_LowerOpDispatch;

    t.lowerOp[0x30] = mVU_IADD;
    t.lowerOp[0x31] = mVU_ISUB;
    t.lowerOp[0x32] = mVU_IADDI;
    t.lowerOp[0x34] = mVU_IAND;
    t.lowerOp[0x35] = mVU_IOR;
    // Cell 0x3C + g leads to group g. The pairing has to hold, because the dispatcher itself does
    // not look at these low bits again.
    t.lowerOp[0x3C] = mVU_LowerT3Dispatch00;
    t.lowerOp[0x3D] = mVU_LowerT3Dispatch01;
    t.lowerOp[0x3E] = mVU_LowerT3Dispatch10;
    t.lowerOp[0x3F] = mVU_LowerT3Dispatch11;

    // Written with one row per cell number and one column per group, while the table is stored
    // group first; the loop below transposes it. For instance mVU_LQD, row 0x0D and column 2,
    // lands in lowerT3[2][0x0D].
    const H t3[][4] = {
        /* 0x0C */ {mVU_MOVE, mVU_MR32, U, U},
        /* 0x0D */ {mVU_LQI, mVU_SQI, mVU_LQD, mVU_SQD},
        /* 0x0E */ {mVU_DIV, mVU_SQRT, mVU_RSQRT, mVU_WAITQ},
        /* 0x0F */ {mVU_MTIR, mVU_MFIR, mVU_ILWR, mVU_ISWR},
        /* 0x10 */ {mVU_RNEXT, mVU_RGET, mVU_RINIT, mVU_RXOR},
    };
    // The bound 5 repeats the number of rows above, whose array length is deduced. A row added
    // without raising it would be dropped silently.
    for (int row = 0; row < 5; ++row)
        for (int g = 0; g < 4; ++g)
            t.lowerT3[g][0x0C + row] = t3[row][g];
    // The gap between the two blocks, cells 0x11 to 0x18, stays unknown in all four groups.
    const H t3High[][4] = {
        /* 0x19 */ {mVU_MFP, U, U, U},
        /* 0x1A */ {mVU_XTOP, mVU_XITOP, U, U},
        /* 0x1B */ {mVU_XGKICK, U, U, U},
        /* 0x1C */ {mVU_ESADD, mVU_ERSADD, mVU_ELENG, mVU_ERLENG},
        /* 0x1D */ {mVU_EATANxy, mVU_EATANxz, mVU_ESUM, U},
        /* 0x1E */ {mVU_ESQRT, mVU_ERSQRT, mVU_ERCPR, mVU_WAITP},
        /* 0x1F */ {mVU_ESIN, mVU_EATAN, mVU_EEXP, U},
    };
    // Seven rows from 0x19 end at 0x1F, the last cell of a group.
    for (int row = 0; row < 7; ++row)
        for (int g = 0; g < 4; ++g)
            t.lowerT3[g][0x19 + row] = t3High[row][g];

    // Eight cells to a line, so index 0x1D is the sixth entry of the fourth line, mVU_MAXi.
    // Broadcast forms start at multiples of four, so that the low two bits of the index are also
    // the component that bcOf reads in the handlers.
    const H upper[0x30] = {
        mVU_ADDx,  mVU_ADDy,  mVU_ADDz,  mVU_ADDw,  mVU_SUBx,  mVU_SUBy,  mVU_SUBz,   mVU_SUBw,
        mVU_MADDx, mVU_MADDy, mVU_MADDz, mVU_MADDw, mVU_MSUBx, mVU_MSUBy, mVU_MSUBz,  mVU_MSUBw,
        mVU_MAXx,  mVU_MAXy,  mVU_MAXz,  mVU_MAXw,  mVU_MINIx, mVU_MINIy, mVU_MINIz,  mVU_MINIw,
        mVU_MULx,  mVU_MULy,  mVU_MULz,  mVU_MULw,  mVU_MULq,  mVU_MAXi,  mVU_MULi,   mVU_MINIi,
        mVU_ADDq,  mVU_MADDq, mVU_ADDi,  mVU_MADDi, mVU_SUBq,  mVU_MSUBq, mVU_SUBi,   mVU_MSUBi,
        mVU_ADD,   mVU_MADD,  mVU_MUL,   mVU_MAX,   mVU_SUB,   mVU_MSUB,  mVU_OPMSUB, mVU_MINI,
    };
    for (int i = 0; i < 0x30; ++i)
        t.upper[i] = upper[i];
    // Cells 0x30 to 0x3B remain unknown; these last four hand over to group 0 to 3 of upperFd.
    t.upper[0x3C] = mVU_UpperFdDispatch00;
    t.upper[0x3D] = mVU_UpperFdDispatch01;
    t.upper[0x3E] = mVU_UpperFdDispatch10;
    t.upper[0x3F] = mVU_UpperFdDispatch11;

    // Same layout as the lower blocks: the row is the cell number, the column the group. Cells
    // from 0x0C up stay unknown in each group.
    const H fd[12][4] = {
        /* 0x00 */ {mVU_ADDAx, mVU_ADDAy, mVU_ADDAz, mVU_ADDAw},
        /* 0x01 */ {mVU_SUBAx, mVU_SUBAy, mVU_SUBAz, mVU_SUBAw},
        /* 0x02 */ {mVU_MADDAx, mVU_MADDAy, mVU_MADDAz, mVU_MADDAw},
        /* 0x03 */ {mVU_MSUBAx, mVU_MSUBAy, mVU_MSUBAz, mVU_MSUBAw},
        /* 0x04 */ {mVU_ITOF0, mVU_ITOF4, mVU_ITOF12, mVU_ITOF15},
        /* 0x05 */ {mVU_FTOI0, mVU_FTOI4, mVU_FTOI12, mVU_FTOI15},
        /* 0x06 */ {mVU_MULAx, mVU_MULAy, mVU_MULAz, mVU_MULAw},
        /* 0x07 */ {mVU_MULAq, mVU_ABS, mVU_MULAi, mVU_CLIP},
        /* 0x08 */ {mVU_ADDAq, mVU_MADDAq, mVU_ADDAi, mVU_MADDAi},
        /* 0x09 */ {mVU_SUBAq, mVU_MSUBAq, mVU_SUBAi, mVU_MSUBAi},
        /* 0x0A */ {mVU_ADDA, mVU_MADDA, mVU_MULA, U},
        /* 0x0B */ {mVU_SUBA, mVU_MSUBA, mVU_OPMULA, mVU_NOP},
    };
    for (int row = 0; row < 12; ++row)
        for (int g = 0; g < 4; ++g)
            t.upperFd[g][row] = fd[row][g];
    return t;
}

} // namespace

// constinit forces the build to happen at compile time. Static initialisers elsewhere can thus
// read the tables in any order, and a cell that is not a constant expression stops the build.
constinit const MicroVuTables mVU_Tables = buildTables();
// 128 + 4 * 32 + 64 + 64 + 4 * 32 = 512 cells, so the structure holds the five tables and nothing
// else, not even padding.
static_assert(sizeof(MicroVuTables) == 512 * sizeof(MicroVuHandler));

// References, not copies: they share the storage of mVU_Tables and keep the array bounds in their
// type.
const MicroVuHandler (&mVU_UpperTable)[64] = mVU_Tables.upper;
const MicroVuHandler (&mVU_UpperFdTables)[4][32] = mVU_Tables.upperFd;
const MicroVuHandler (&mVU_LowerTable)[128] = mVU_Tables.lower;
const MicroVuHandler (&mVU_LowerOpTable)[64] = mVU_Tables.lowerOp;
const MicroVuHandler (&mVU_LowerT3Tables)[4][32] = mVU_Tables.lowerT3;

namespace {

// Pairs a handler's address with a string literal, which lives for the whole run.
struct Named {
    MicroVuHandler handler;
    const char* name;
};

// Strips the prefix: mVU_ADDx is listed as "ADDx". The dispatchers are entered by hand and keep
// theirs.
#define MVU_NAME(name) {mVU_##name, #name},
const Named kNames[] = {
    MVU_UPPER_HANDLERS(MVU_NAME) MVU_MEMORY_HANDLERS(MVU_NAME) MVU_FLAG_HANDLERS(MVU_NAME)
        MVU_TRANSFER_HANDLERS(MVU_NAME) MVU_DIVIDE_HANDLERS(MVU_NAME)
            MVU_DONE_HANDLERS(MVU_NAME){mVU_FTOI0, "FTOI0"},
    {mVU_FTOI4, "FTOI4"},
    {mVU_FTOI12, "FTOI12"},
    {mVU_FTOI15, "FTOI15"},
    {mVU_ITOF0, "ITOF0"},
    {mVU_ITOF4, "ITOF4"},
    {mVU_ITOF12, "ITOF12"},
    {mVU_ITOF15, "ITOF15"},
    {mVU_NOP, "NOP"},
    {mVU_Unknown, "Unknown"},
    {mVU_UpperFdDispatch00, "mVU_UpperFdDispatch00"},
    {mVU_UpperFdDispatch01, "mVU_UpperFdDispatch01"},
    {mVU_UpperFdDispatch10, "mVU_UpperFdDispatch10"},
    {mVU_UpperFdDispatch11, "mVU_UpperFdDispatch11"},
    {mVU_LowerOpDispatch, "mVU_LowerOpDispatch"},
    {mVU_LowerT3Dispatch00, "mVU_LowerT3Dispatch00"},
    {mVU_LowerT3Dispatch01, "mVU_LowerT3Dispatch01"},
    {mVU_LowerT3Dispatch10, "mVU_LowerT3Dispatch10"},
    {mVU_LowerT3Dispatch11, "mVU_LowerT3Dispatch11"},
};
#undef MVU_NAME

} // namespace

// Searches the list from the front by address and returns the literal, which the caller must not
// free. A null result means that the handler is not in kNames, so callers that print it need a
// fallback.
const char* mVU_HandlerName(MicroVuHandler handler) {
    for (const Named& n : kNames)
        if (n.handler == handler)
            return n.name;
    return nullptr;
}
