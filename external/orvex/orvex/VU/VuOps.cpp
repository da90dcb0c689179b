// The instruction handlers and analysers of both engines and the four table
// sets that select them. Each routine is one template instantiated for VU0
// (the calling thread's VU0 block) and VU1 (the process-wide VU1 block).

#include "VuCommon.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace orvex_vu {
using std::uint8_t;
} // namespace orvex_vu

// In this order: the analysers use the handlers' operand kinds.
#include "VuUpper.inl"

#include "VuLower.inl"

#include "VuAnalysers.inl"

namespace orvex_vu {

// Fills the empty slots, so an undefined word does nothing and calls through the tables need no
// null check.
template <int VU> void undefinedHandler() {}
// Leaves the record as executePair value-initialised it.
template <int VU> void undefinedAnalyser(VuOpRegisterUse*) {}

// Low bits 0x3C to 0x3F of an upper word choose N, then bits 6 to 10 choose the row. The word is
// taken from instrWord, so the caller must store it there before calling through the table. Low
// bits 0x3D with 7 in bits 6 to 10 reach upperExt[1][7], which is ABS.
template <int VU, int N> void upperExtDispatch() {
    HandlerTables<VU>::upperExt[N][(regs<VU>().instrWord >> 6) & 31]();
}
// Second level of the lower decode. Word 0x800003BC has 0x40 in its top seven bits, 0x3C in its
// low six and 0x0E in bits 6 to 10, so it goes through lower[0x40], sub[0x3C] and lowerExt[0][14]
// to DIV.
template <int VU> void lowerSubDispatch() {
    HandlerTables<VU>::sub[regs<VU>().instrWord & 63]();
}
// Last level. The five-bit index covers exactly the 32 entries of a row, so it needs no range
// check.
template <int VU, int N> void lowerExtDispatch() {
    HandlerTables<VU>::lowerExt[N][(regs<VU>().instrWord >> 6) & 31]();
}
// Uses the same index as upperExtDispatch, so a word's analyser and handler sit in matching slots.
// A change to one table needs the same change in its twin, or stalls would be worked out from the
// wrong operands.
template <int VU, int N> void upperExtAnalyse(VuOpRegisterUse* r) {
    AnalyserTables<VU>::upperExt[N][(regs<VU>().instrWord >> 6) & 31](r);
}
// Also depends on instrWord: executePair stores the lower word for this analysis, switches to the
// upper word to run it, then stores the lower word again for its handler.
template <int VU> void lowerSubAnalyse(VuOpRegisterUse* r) {
    AnalyserTables<VU>::sub[regs<VU>().instrWord & 63](r);
}
template <int VU, int N> void lowerExtAnalyse(VuOpRegisterUse* r) {
    AnalyserTables<VU>::lowerExt[N][(regs<VU>().instrWord >> 6) & 31](r);
}

// ---- handler tables -------------------------------------------------------------

// The tables are laid out by slot, as the decoding rules list them.
// clang-format off

#define U undefinedHandler<VU>
// The argument is passed in its own parentheses because the commas of a template argument list
// would otherwise split it. The four equal slots differ only in the low two bits of the opcode.
#define BC4(F) F, F, F, F

template <int VU>
const VuHandler HandlerTables<VU>::upper[64] = {
    BC4((fmac<VU, opAdd, srcBc, false>)),
    BC4((fmac<VU, opSub, srcBc, false>)),
    BC4((fmac<VU, opMadd, srcBc, false>)),
    BC4((fmac<VU, opMsub, srcBc, false>)),
    BC4((minMax<VU, true, srcBc>)),
    BC4((minMax<VU, false, srcBc>)),
    BC4((fmac<VU, opMul, srcBc, false>)),
    fmac<VU, opMul, srcQ, false>,
    minMax<VU, true, srcI>,
    fmac<VU, opMul, srcI, false>,
    minMax<VU, false, srcI>,
    fmac<VU, opAdd, srcQ, false>,
    fmac<VU, opMadd, srcQ, false>,
    fmac<VU, opAdd, srcI, false>,
    fmac<VU, opMadd, srcI, false>,
    fmac<VU, opSub, srcQ, false>,
    fmac<VU, opMsub, srcQ, false>,
    fmac<VU, opSub, srcI, false>,
    fmac<VU, opMsub, srcI, false>,
    fmac<VU, opAdd, srcPlain, false>,
    fmac<VU, opMadd, srcPlain, false>,
    fmac<VU, opMul, srcPlain, false>,
    minMax<VU, true, srcPlain>,
    fmac<VU, opSub, srcPlain, false>,
    fmac<VU, opMsub, srcPlain, false>,
    OPMSUB<VU>,
    minMax<VU, false, srcPlain>,
    U, U, U, U, U, U, U, U, U, U, U, U,
    upperExtDispatch<VU, 0>,
    upperExtDispatch<VU, 1>,
    upperExtDispatch<VU, 2>,
    upperExtDispatch<VU, 3>,
};

// Twelve listed rows plus these twenty make the 32 that five bits can select. With a shorter list
// the language would fill the tail with null pointers, and an undefined word would call one.
#define U20 U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U, U

// Rows 0 to 6 hold the same operations in all four groups; only the number given to ITOF and FTOI
// changes, from 0 to 4, 12 and 15. From row 7 on the groups differ.
template <int VU>
const VuHandler HandlerTables<VU>::upperExt[4][32] = {
    {
        fmac<VU, opAdd, srcBc, true>, fmac<VU, opSub, srcBc, true>,
        fmac<VU, opMadd, srcBc, true>, fmac<VU, opMsub, srcBc, true>, ITOF<VU, 0>, FTOI<VU, 0>,
        fmac<VU, opMul, srcBc, true>, fmac<VU, opMul, srcQ, true>, fmac<VU, opAdd, srcQ, true>,
        fmac<VU, opSub, srcQ, true>, fmac<VU, opAdd, srcPlain, true>,
        fmac<VU, opSub, srcPlain, true>, U20,
    },
    {
        fmac<VU, opAdd, srcBc, true>, fmac<VU, opSub, srcBc, true>,
        fmac<VU, opMadd, srcBc, true>, fmac<VU, opMsub, srcBc, true>, ITOF<VU, 4>, FTOI<VU, 4>,
        fmac<VU, opMul, srcBc, true>, ABS<VU>, fmac<VU, opMadd, srcQ, true>,
        fmac<VU, opMsub, srcQ, true>, fmac<VU, opMadd, srcPlain, true>,
        fmac<VU, opMsub, srcPlain, true>, U20,
    },
    {
        fmac<VU, opAdd, srcBc, true>, fmac<VU, opSub, srcBc, true>,
        fmac<VU, opMadd, srcBc, true>, fmac<VU, opMsub, srcBc, true>, ITOF<VU, 12>,
        FTOI<VU, 12>, fmac<VU, opMul, srcBc, true>, fmac<VU, opMul, srcI, true>,
        fmac<VU, opAdd, srcI, true>, fmac<VU, opSub, srcI, true>,
        fmac<VU, opMul, srcPlain, true>, OPMULA<VU>, U20,
    },
    {
        fmac<VU, opAdd, srcBc, true>, fmac<VU, opSub, srcBc, true>,
        fmac<VU, opMadd, srcBc, true>, fmac<VU, opMsub, srcBc, true>, ITOF<VU, 15>,
        FTOI<VU, 15>, fmac<VU, opMul, srcBc, true>, CLIP<VU>, fmac<VU, opMadd, srcI, true>,
        fmac<VU, opMsub, srcI, true>, U, NOP<VU>, U20,
    },
};

// These macros expand U where they are used, not where they are defined. The same padding
// therefore gives empty handlers here and empty analysers once U has been redefined.
#define U4 U, U, U, U
#define U8 U4, U4
#define U16 U8, U8
#define U64 U16, U16, U16, U16

// Indexed by the top seven bits of the word. Slot 0x40 is the only way into sub, and the 63 slots
// after it are empty.
template <int VU>
const VuHandler HandlerTables<VU>::lower[128] = {
    // 0x00
    LQ<VU>, SQ<VU>, U, U, ILW<VU>, ISW<VU>, U, U,
    // 0x08
    IADDIU<VU>, ISUBIU<VU>, U, U, U, U, U, U,
    // 0x10
    FCEQ<VU>, FCSET<VU>, FCAND<VU>, FCOR<VU>, FSEQ<VU>, FSSET<VU>, FSAND<VU>, FSOR<VU>,
    // 0x18
    FMEQ<VU>, U, FMAND<VU>, FMOR<VU>, FCGET<VU>, U, U, U,
    // 0x20
    B<VU>, BAL<VU>, U, U, JR<VU>, JALR<VU>, U, U,
    // 0x28
    conditionalBranch<VU, condEq>, conditionalBranch<VU, condNe>, U, U,
    conditionalBranch<VU, condLtz>, conditionalBranch<VU, condGtz>,
    conditionalBranch<VU, condLez>, conditionalBranch<VU, condGez>,
    // 0x30
    U16,
    // 0x40
    lowerSubDispatch<VU>, U, U, U, U4, U8, U16, U16, U16,
};

// The first 48 slots are empty, so 0x30 is the first one used. Slots 0x3C to 0x3F pass on to
// lowerExt, with their low two bits as the group.
template <int VU>
const VuHandler HandlerTables<VU>::sub[64] = {
    U16, U16, U16,
    // 0x30
    intRegister<VU, 0>, intRegister<VU, 1>, IADDI<VU>, U, intRegister<VU, 2>,
    intRegister<VU, 3>, U, U, U4,
    // 0x3C
    lowerExtDispatch<VU, 0>, lowerExtDispatch<VU, 1>, lowerExtDispatch<VU, 2>,
    lowerExtDispatch<VU, 3>,
};

// Rows 0x0C-0x10 and 0x19-0x1F; the rest undefined.
template <int VU>
const VuHandler HandlerTables<VU>::lowerExt[4][32] = {
    {U8, U4, MOVE<VU>, LQI<VU>, DIV<VU>, MTIR<VU>, RNEXT<VU>, U8, MFP<VU>, XTOP<VU>, XGKICK<VU>,
     ESADD<VU>, EATANpair<VU, 1>, ESQRT<VU>, ESIN<VU>},
    {U8, U4, MR32<VU>, SQI<VU>, SQRT<VU>, MFIR<VU>, RGET<VU>, U8, U, XITOP<VU>, U, ERSADD<VU>,
     EATANpair<VU, 2>, ERSQRT<VU>, EATAN<VU>},
    {U8, U4, U, LQD<VU>, RSQRT<VU>, ILWR<VU>, RINIT<VU>, U8, U, U, U, ELENG<VU>, ESUM<VU>,
     ERCPR<VU>, EEXP<VU>},
    {U8, U4, U, SQD<VU>, WAITQ<VU>, ISWR<VU>, RXOR<VU>, U8, U, U, U, ERLENG<VU>, U, WAITP<VU>,
     U},
};

#undef U

// ---- analyser tables ------------------------------------------------------------

#define U undefinedAnalyser<VU>

// Must match the handlers slot for slot. The flag after the source kind is true exactly where the
// handler uses opMadd or opMsub, the operations that also read the accumulator.
template <int VU>
const VuAnalyser AnalyserTables<VU>::upper[64] = {
    BC4((anFmac<VU, srcBc, false, false>)),
    BC4((anFmac<VU, srcBc, false, false>)),
    BC4((anFmac<VU, srcBc, true, false>)),
    BC4((anFmac<VU, srcBc, true, false>)),
    BC4((anFmac<VU, srcBc, false, false>)),
    BC4((anFmac<VU, srcBc, false, false>)),
    BC4((anFmac<VU, srcBc, false, false>)),
    anFmac<VU, srcQ, false, false>,
    anFmac<VU, srcI, false, false>,
    anFmac<VU, srcI, false, false>,
    anFmac<VU, srcI, false, false>,
    anFmac<VU, srcQ, false, false>,
    anFmac<VU, srcQ, true, false>,
    anFmac<VU, srcI, false, false>,
    anFmac<VU, srcI, true, false>,
    anFmac<VU, srcQ, false, false>,
    anFmac<VU, srcQ, true, false>,
    anFmac<VU, srcI, false, false>,
    anFmac<VU, srcI, true, false>,
    anFmac<VU, srcPlain, false, false>,
    anFmac<VU, srcPlain, true, false>,
    anFmac<VU, srcPlain, false, false>,
    anFmac<VU, srcPlain, false, false>,
    anFmac<VU, srcPlain, false, false>,
    anFmac<VU, srcPlain, true, false>,
    anOpmsub<VU>,
    anFmac<VU, srcPlain, false, false>,
    U, U, U, U, U, U, U, U, U, U, U, U,
    upperExtAnalyse<VU, 0>,
    upperExtAnalyse<VU, 1>,
    upperExtAnalyse<VU, 2>,
    upperExtAnalyse<VU, 3>,
};

// ITOF and FTOI differ between the groups in scale, not in registers, so the seven rows need the
// same analysers in all four.
#define AN_ROWS_0_TO_6(C)                                                                          \
    anFmac<VU, srcBc, false, true>, anFmac<VU, srcBc, false, true>,                                \
        anFmac<VU, srcBc, true, true>, anFmac<VU, srcBc, true, true>, anConvert<VU>,               \
        anConvert<VU>, anFmac<VU, srcBc, false, true>

// The last anFmac flag is true throughout this table and false throughout upper, as in the fmac
// handlers: these forms write the accumulator instead of a VF register.
template <int VU>
const VuAnalyser AnalyserTables<VU>::upperExt[4][32] = {
    {AN_ROWS_0_TO_6(0), anFmac<VU, srcQ, false, true>, anFmac<VU, srcQ, false, true>,
     anFmac<VU, srcQ, false, true>, anFmac<VU, srcPlain, false, true>,
     anFmac<VU, srcPlain, false, true>, U20},
    {AN_ROWS_0_TO_6(1), anConvert<VU>, anFmac<VU, srcQ, true, true>,
     anFmac<VU, srcQ, true, true>, anFmac<VU, srcPlain, true, true>,
     anFmac<VU, srcPlain, true, true>, U20},
    {AN_ROWS_0_TO_6(2), anFmac<VU, srcI, false, true>, anFmac<VU, srcI, false, true>,
     anFmac<VU, srcI, false, true>, anFmac<VU, srcPlain, false, true>, anOpmula<VU>, U20},
    {AN_ROWS_0_TO_6(3), anClip<VU>, anFmac<VU, srcI, true, true>, anFmac<VU, srcI, true, true>,
     U, anNop<VU>, U20},
};

// FCSET and FSSET name their flag register one argument earlier than the other flag instructions,
// because they write it and the others read it. IBEQ and IBNE set both of the last two anBranch
// flags because they compare two registers; the compares with zero set one.
template <int VU>
const VuAnalyser AnalyserTables<VU>::lower[128] = {
    // 0x00
    anLoad<VU>, anStore<VU>, U, U, anIntLoad<VU>, anIntStore<VU>, U, U,
    // 0x08
    anIntImmediate<VU>, anIntImmediate<VU>, U, U, U, U, U, U,
    // 0x10 FCEQ FCSET FCAND FCOR FSEQ FSSET FSAND FSOR
    anFlag<VU, false, true, 0, vuRegClip, false>, anFlag<VU, false, false, vuRegClip, 0, false>,
    anFlag<VU, false, true, 0, vuRegClip, false>, anFlag<VU, false, true, 0, vuRegClip, false>,
    anFlag<VU, true, false, 0, vuRegStatus, false>,
    anFlag<VU, false, false, vuRegStatus, 0, false>,
    anFlag<VU, true, false, 0, vuRegStatus, false>, anFlag<VU, true, false, 0, vuRegStatus, false>,
    // 0x18 FMEQ - FMAND FMOR FCGET
    anFlag<VU, true, false, 0, vuRegMac, true>, U, anFlag<VU, true, false, 0, vuRegMac, true>,
    anFlag<VU, true, false, 0, vuRegMac, true>, anFlag<VU, true, false, 0, vuRegClip, false>, U,
    U, U,
    // 0x20 B BAL - - JR JALR
    anBranch<VU, false, false, false>, anBranch<VU, true, false, false>, U, U,
    anBranch<VU, false, true, false>, anBranch<VU, true, true, false>, U, U,
    // 0x28 IBEQ IBNE - - IBLTZ IBGTZ IBLEZ IBGEZ
    anBranch<VU, false, true, true>, anBranch<VU, false, true, true>, U, U,
    anBranch<VU, false, true, false>, anBranch<VU, false, true, false>,
    anBranch<VU, false, true, false>, anBranch<VU, false, true, false>,
    // 0x30
    U16,
    // 0x40
    lowerSubAnalyse<VU>, U, U, U, U4, U8, U16, U16, U16,
};

// The four register forms share one analyser, since hazards depend on the operands and not on the
// operation.
template <int VU>
const VuAnalyser AnalyserTables<VU>::sub[64] = {
    U16, U16, U16,
    // 0x30
    anIntRegister<VU>, anIntRegister<VU>, anIntImmediate<VU>, U, anIntRegister<VU>,
    anIntRegister<VU>, U, U, U4,
    // 0x3C
    lowerExtAnalyse<VU, 0>, lowerExtAnalyse<VU, 1>, lowerExtAnalyse<VU, 2>,
    lowerExtAnalyse<VU, 3>,
};

// The number given to anFdiv and anEfu is the latency in cycles, which issueLower stores with the
// result: 7 for DIV and SQRT, 13 for RSQRT, up to 54 for the EATAN forms.
template <int VU>
const VuAnalyser AnalyserTables<VU>::lowerExt[4][32] = {
    {U8, U4, anMove<VU>, anLoadStep<VU>, anFdiv<VU, true, 7>, anMtir<VU>,
     anToVf<VU, vuRegR, vuRegR>, U8, anToVf<VU, 0, vuRegP>, anVifTop<VU>, anXgkick<VU>,
     anEfu<VU, true, 11>, anEfu<VU, true, 54>, anEfu<VU, false, 12>, anEfu<VU, false, 29>},
    {U8, U4, anMr32<VU>, anStoreStep<VU>, anFdiv<VU, false, 7>, anMfir<VU>,
     anToVf<VU, 0, vuRegR>, U8, U, anVifTop<VU>, U, anEfu<VU, true, 18>, anEfu<VU, true, 54>,
     anEfu<VU, false, 18>, anEfu<VU, false, 54>},
    {U8, U4, U, anLoadStep<VU>, anFdiv<VU, true, 13>, anIntLoad<VU>, anRandomSeed<VU, 0>, U8,
     U, U, U, anEfu<VU, true, 18>, anEfu<VU, true, 12>, anEfu<VU, false, 12>,
     anEfu<VU, false, 44>},
    {U8, U4, U, anStoreStep<VU>, anWaitq<VU>, anIntStore<VU>, anRandomSeed<VU, vuRegR>, U8, U,
     U, U, anEfu<VU, true, 24>, U, anWaitp<VU>, U},
};

#undef U
// clang-format on

template struct HandlerTables<0>;
// Pairs with the extern template lines in VuCommon.h, which keep other files from instantiating
// the tables. Without the definitions emitted here those files would not link.
template struct HandlerTables<1>;
template struct AnalyserTables<0>;
template struct AnalyserTables<1>;

} // namespace orvex_vu

using namespace orvex_vu;

// Only the low bit of vu counts, so 2 selects VU0's set. The sets are built once, on the first
// call, and the returned reference stays valid until the program exits.
const VuTableSet<VuHandler>& vuHandlerTables(unsigned vu) {
    static const VuTableSet<VuHandler> sets[2] = {
        {HandlerTables<0>::upper, HandlerTables<0>::upperExt, HandlerTables<0>::lower,
         HandlerTables<0>::sub, HandlerTables<0>::lowerExt, undefinedHandler<0>},
        {HandlerTables<1>::upper, HandlerTables<1>::upperExt, HandlerTables<1>::lower,
         HandlerTables<1>::sub, HandlerTables<1>::lowerExt, undefinedHandler<1>},
    };
    return sets[vu & 1];
}

// Lists its members in the same order as vuHandlerTables, so one vu value gives two sets whose
// slots line up.
const VuTableSet<VuAnalyser>& vuAnalyserTables(unsigned vu) {
    static const VuTableSet<VuAnalyser> sets[2] = {
        {AnalyserTables<0>::upper, AnalyserTables<0>::upperExt, AnalyserTables<0>::lower,
         AnalyserTables<0>::sub, AnalyserTables<0>::lowerExt, undefinedAnalyser<0>},
        {AnalyserTables<1>::upper, AnalyserTables<1>::upperExt, AnalyserTables<1>::lower,
         AnalyserTables<1>::sub, AnalyserTables<1>::lowerExt, undefinedAnalyser<1>},
    };
    return sets[vu & 1];
}
