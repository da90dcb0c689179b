/*
 * Turns raw 64-bit register words into separately readable fields and back without shift and mask
 * code. Each union overlays one integer, `U64`, with a bit-field struct, so a write through either
 * view shows at once in the other. Raw words enter through the explicit constructor or `U64`; code
 * then reads or patches single fields and can pass the whole word on again. Declaration order
 * fixes bit positions, so reordering, resizing or removing a field, padding included, moves all
 * fields after it. The hardware renderer keeps its per-draw working copies in these types, so that
 * a draw can alter them without touching the state's own registers.
 */
#pragma once

// The general GS registers as the GS state keeps them: each one 64-bit word
// with named bit fields, and the two records that group them, the shared
// drawing environment and one drawing context.

#include <cstdint>

namespace OrvexGs {

union GIFRegPRIM {
    // The whole register as one integer; copying, comparing and zeroing go through it, so padding
    // bits take part as well.
    std::uint64_t U64;
    struct {
        // The first field takes the lowest bits, as the usual little-endian compilers lay them
        // out. Raw 0x156 therefore reads as PRIM 6, TME 1, ABE 1 and FST 1, with IIP, FGE, AA1,
        // CTXT and FIX 0.
        std::uint64_t PRIM : 3;
        std::uint64_t IIP : 1;
        std::uint64_t TME : 1;
        std::uint64_t FGE : 1;
        std::uint64_t ABE : 1;
        std::uint64_t AA1 : 1;
        std::uint64_t FST : 1;
        std::uint64_t CTXT : 1;
        std::uint64_t FIX : 1;
        // Fills bits 11 to 63. Bits set here by a raw word are kept, not cleared, and no named
        // field shows them.
        std::uint64_t _pad0 : 53;
    };
    // Zeroes the whole word, padding included, so that a register filled field by field afterwards
    // compares equal to one built from the matching raw value.
    GIFRegPRIM() : U64(0) {}
    // Explicit, so that a plain integer, or the `U64` of another register type, cannot turn into
    // this type unnoticed in a call.
    explicit GIFRegPRIM(std::uint64_t value) : U64(value) {}
    // Compares all 64 bits: two words that differ only in padding are unequal, even though their
    // named fields agree.
    bool operator==(const GIFRegPRIM& o) const { return U64 == o.U64; }
};
// Stops the build when the field widths add up to more than 64 and spill into a second word. A
// total below 64 still passes, so the widths have to be added by hand after an edit.
static_assert(sizeof(GIFRegPRIM) == 8);

union GIFRegPRMODECONT {
    std::uint64_t U64;
    struct {
        std::uint64_t AC : 1;
        std::uint64_t _pad0 : 63;
    };
    GIFRegPRMODECONT() : U64(0) {}
    explicit GIFRegPRMODECONT(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegPRMODECONT& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegPRMODECONT) == 8);

union GIFRegTEXCLUT {
    std::uint64_t U64;
    struct {
        std::uint64_t CBW : 6;
        std::uint64_t COU : 6;
        // Starts at bit 12, right after two 6-bit fields: COV 3 alone is raw 0x3000.
        std::uint64_t COV : 10;
        std::uint64_t _pad0 : 42;
    };
    GIFRegTEXCLUT() : U64(0) {}
    explicit GIFRegTEXCLUT(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegTEXCLUT& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegTEXCLUT) == 8);

union GIFRegSCANMSK {
    std::uint64_t U64;
    struct {
        // Two bits wide: assigning a larger number keeps its low two bits, so 5 is stored as 1.
        std::uint64_t MSK : 2;
        std::uint64_t _pad0 : 62;
    };
    GIFRegSCANMSK() : U64(0) {}
    explicit GIFRegSCANMSK(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegSCANMSK& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegSCANMSK) == 8);

// The two 8-bit values lie 32 bits apart, with AEM alone at bit 15. Raw 0x8000008000 gives TA0 0,
// AEM 1 and TA1 0x80.
union GIFRegTEXA {
    std::uint64_t U64;
    struct {
        std::uint64_t TA0 : 8;
        std::uint64_t _pad0 : 7;
        std::uint64_t AEM : 1;
        std::uint64_t _pad1 : 16;
        std::uint64_t TA1 : 8;
        std::uint64_t _pad2 : 24;
    };
    GIFRegTEXA() : U64(0) {}
    explicit GIFRegTEXA(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegTEXA& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegTEXA) == 8);

union GIFRegFOGCOL {
    std::uint64_t U64;
    struct {
        std::uint64_t FCR : 8;
        std::uint64_t FCG : 8;
        std::uint64_t FCB : 8;
        std::uint64_t _pad0 : 40;
    };
    GIFRegFOGCOL() : U64(0) {}
    explicit GIFRegFOGCOL(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegFOGCOL& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegFOGCOL) == 8);

// A 4 x 4 matrix with one nibble per entry: DMrc starts at bit 4 * (4 * r + c), so DM00 is at bit
// 0, DM10 at bit 16 and DM33 at bit 60.
union GIFRegDIMX {
    std::uint64_t U64;
    struct {
        // Signed, so three bits hold -4 to 3: a nibble of 7 reads as -1 and 4 reads as -4. An
        // unsigned type would turn the negative entries into 4 to 7. The signed and unsigned
        // fields share a 64-bit base type, which lets compilers that start a new unit on a change
        // of type size still pack them into one word.
        std::int64_t DM00 : 3;
        std::uint64_t _pad0 : 1;
        std::int64_t DM01 : 3;
        std::uint64_t _pad1 : 1;
        std::int64_t DM02 : 3;
        std::uint64_t _pad2 : 1;
        std::int64_t DM03 : 3;
        std::uint64_t _pad3 : 1;
        std::int64_t DM10 : 3;
        std::uint64_t _pad4 : 1;
        std::int64_t DM11 : 3;
        std::uint64_t _pad5 : 1;
        std::int64_t DM12 : 3;
        std::uint64_t _pad6 : 1;
        std::int64_t DM13 : 3;
        std::uint64_t _pad7 : 1;
        std::int64_t DM20 : 3;
        std::uint64_t _pad8 : 1;
        std::int64_t DM21 : 3;
        std::uint64_t _pad9 : 1;
        std::int64_t DM22 : 3;
        std::uint64_t _pad10 : 1;
        std::int64_t DM23 : 3;
        std::uint64_t _pad11 : 1;
        std::int64_t DM30 : 3;
        std::uint64_t _pad12 : 1;
        std::int64_t DM31 : 3;
        std::uint64_t _pad13 : 1;
        std::int64_t DM32 : 3;
        std::uint64_t _pad14 : 1;
        std::int64_t DM33 : 3;
        std::uint64_t _pad15 : 1;
    };
    GIFRegDIMX() : U64(0) {}
    explicit GIFRegDIMX(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegDIMX& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegDIMX) == 8);

union GIFRegDTHE {
    std::uint64_t U64;
    struct {
        std::uint64_t DTHE : 1;
        std::uint64_t _pad0 : 63;
    };
    GIFRegDTHE() : U64(0) {}
    explicit GIFRegDTHE(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegDTHE& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegDTHE) == 8);

union GIFRegCOLCLAMP {
    std::uint64_t U64;
    struct {
        // Shares its name with the separate register type GIFRegCLAMP, but is a single flag of
        // this one.
        std::uint64_t CLAMP : 1;
        std::uint64_t _pad0 : 63;
    };
    GIFRegCOLCLAMP() : U64(0) {}
    explicit GIFRegCOLCLAMP(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegCOLCLAMP& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegCOLCLAMP) == 8);

union GIFRegPABE {
    std::uint64_t U64;
    struct {
        std::uint64_t PABE : 1;
        std::uint64_t _pad0 : 63;
    };
    GIFRegPABE() : U64(0) {}
    explicit GIFRegPABE(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegPABE& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegPABE) == 8);

// Both halves have the same layout: SBP, SBW and SPSM in the low 32 bits, DBP, DBW and DPSM
// exactly 32 bits higher.
union GIFRegBITBLTBUF {
    std::uint64_t U64;
    struct {
        std::uint64_t SBP : 14;
        std::uint64_t _pad0 : 2;
        std::uint64_t SBW : 6;
        std::uint64_t _pad1 : 2;
        std::uint64_t SPSM : 6;
        std::uint64_t _pad2 : 2;
        std::uint64_t DBP : 14;
        std::uint64_t _pad3 : 2;
        std::uint64_t DBW : 6;
        std::uint64_t _pad4 : 2;
        std::uint64_t DPSM : 6;
        std::uint64_t _pad5 : 2;
    };
    GIFRegBITBLTBUF() : U64(0) {}
    explicit GIFRegBITBLTBUF(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegBITBLTBUF& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegBITBLTBUF) == 8);

union GIFRegTRXPOS {
    std::uint64_t U64;
    struct {
        std::uint64_t SSAX : 11;
        std::uint64_t _pad0 : 5;
        std::uint64_t SSAY : 11;
        std::uint64_t _pad1 : 5;
        std::uint64_t DSAX : 11;
        std::uint64_t _pad2 : 5;
        std::uint64_t DSAY : 11;
        // Follows DSAY at bit 59 with no gap, unlike the coordinates before it. Taking 16 bits
        // from bit 48 as DSAY would pick up DIRY and DIRX too, so DSAY must be read as 11 bits.
        std::uint64_t DIRY : 1;
        std::uint64_t DIRX : 1;
        std::uint64_t _pad3 : 3;
    };
    GIFRegTRXPOS() : U64(0) {}
    explicit GIFRegTRXPOS(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegTRXPOS& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegTRXPOS) == 8);

union GIFRegTRXREG {
    std::uint64_t U64;
    struct {
        // Twelve bits, one more than the TRXPOS coordinates, so 2048 fits here while the
        // coordinates stop at 2047.
        std::uint64_t RRW : 12;
        std::uint64_t _pad0 : 20;
        std::uint64_t RRH : 12;
        std::uint64_t _pad1 : 20;
    };
    GIFRegTRXREG() : U64(0) {}
    explicit GIFRegTRXREG(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegTRXREG& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegTRXREG) == 8);

union GIFRegTRXDIR {
    std::uint64_t U64;
    struct {
        std::uint64_t XDIR : 2;
        std::uint64_t _pad0 : 62;
    };
    GIFRegTRXDIR() : U64(0) {}
    explicit GIFRegTRXDIR(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegTRXDIR& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegTRXDIR) == 8);

union GIFRegXYOFFSET {
    std::uint64_t U64;
    struct {
        std::uint64_t OFX : 16;
        std::uint64_t _pad0 : 16;
        std::uint64_t OFY : 16;
        std::uint64_t _pad1 : 16;
    };
    GIFRegXYOFFSET() : U64(0) {}
    explicit GIFRegXYOFFSET(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegXYOFFSET& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegXYOFFSET) == 8);

// The fields fill all 64 bits without padding, so equality means that every field agrees, CLD
// included. Code that only cares about the texture layout has to compare the fields it needs.
union GIFRegTEX0 {
    std::uint64_t U64;
    struct {
        std::uint64_t TBP0 : 14;
        std::uint64_t TBW : 6;
        std::uint64_t PSM : 6;
        std::uint64_t TW : 4;
        // Crosses the middle of the word, bits 30 to 33, so neither 32-bit half holds it whole: TH
        // 9 is raw 0x240000000.
        std::uint64_t TH : 4;
        std::uint64_t TCC : 1;
        std::uint64_t TFX : 2;
        std::uint64_t CBP : 14;
        // Four bits against the six of PSM; a format number above 15 loses its upper bits when
        // stored here.
        std::uint64_t CPSM : 4;
        std::uint64_t CSM : 1;
        std::uint64_t CSA : 5;
        std::uint64_t CLD : 3;
    };
    GIFRegTEX0() : U64(0) {}
    explicit GIFRegTEX0(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegTEX0& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegTEX0) == 8);

union GIFRegTEX1 {
    std::uint64_t U64;
    struct {
        std::uint64_t LCM : 1;
        std::uint64_t _pad0 : 1;
        std::uint64_t MXL : 3;
        std::uint64_t MMAG : 1;
        std::uint64_t MMIN : 3;
        std::uint64_t MTBA : 1;
        std::uint64_t _pad1 : 9;
        std::uint64_t L : 2;
        std::uint64_t _pad2 : 11;
        // Signed, from -2048 to 2047: the raw bits 0xFF0 read as -16.
        std::int64_t K : 12;
        std::uint64_t _pad3 : 20;
    };
    GIFRegTEX1() : U64(0) {}
    explicit GIFRegTEX1(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegTEX1& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegTEX1) == 8);

union GIFRegCLAMP {
    std::uint64_t U64;
    struct {
        std::uint64_t WMS : 2;
        std::uint64_t WMT : 2;
        std::uint64_t MINU : 10;
        std::uint64_t MAXU : 10;
        // Lies across bits 24 to 33, so it has to be extracted from the 64-bit word, not from one
        // 32-bit half.
        std::uint64_t MINV : 10;
        std::uint64_t MAXV : 10;
        std::uint64_t _pad0 : 20;
    };
    GIFRegCLAMP() : U64(0) {}
    explicit GIFRegCLAMP(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegCLAMP& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegCLAMP) == 8);

// Three 20-bit groups, each with the 14 + 6 split of TBP0 and TBW in TEX0. Group n starts at bit
// 20 * (n - 1), so shifting right by 20 and masking with 0xFFFFF gives TBP2 and TBW2 in TEX0's
// low-bit layout.
union GIFRegMIPTBP1 {
    std::uint64_t U64;
    struct {
        std::uint64_t TBP1 : 14;
        std::uint64_t TBW1 : 6;
        std::uint64_t TBP2 : 14;
        std::uint64_t TBW2 : 6;
        std::uint64_t TBP3 : 14;
        std::uint64_t TBW3 : 6;
        std::uint64_t _pad0 : 4;
    };
    GIFRegMIPTBP1() : U64(0) {}
    explicit GIFRegMIPTBP1(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegMIPTBP1& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegMIPTBP1) == 8);

// Continues MIPTBP1 with the same layout for groups 4 to 6; group n starts at bit 20 * (n - 4).
union GIFRegMIPTBP2 {
    std::uint64_t U64;
    struct {
        std::uint64_t TBP4 : 14;
        std::uint64_t TBW4 : 6;
        std::uint64_t TBP5 : 14;
        std::uint64_t TBW5 : 6;
        std::uint64_t TBP6 : 14;
        std::uint64_t TBW6 : 6;
        std::uint64_t _pad0 : 4;
    };
    GIFRegMIPTBP2() : U64(0) {}
    explicit GIFRegMIPTBP2(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegMIPTBP2& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegMIPTBP2) == 8);

// Ordered X0, X1, Y0, Y1, not as two corners, so the middle pair changes places when a left, top,
// right, bottom rectangle is built. Raw 0x01BF0000027F0000 gives SCAX1 639 and SCAY1 447, with
// both starts 0.
union GIFRegSCISSOR {
    std::uint64_t U64;
    struct {
        std::uint64_t SCAX0 : 11;
        std::uint64_t _pad0 : 5;
        std::uint64_t SCAX1 : 11;
        std::uint64_t _pad1 : 5;
        std::uint64_t SCAY0 : 11;
        std::uint64_t _pad2 : 5;
        std::uint64_t SCAY1 : 11;
        std::uint64_t _pad3 : 5;
    };
    GIFRegSCISSOR() : U64(0) {}
    explicit GIFRegSCISSOR(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegSCISSOR& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegSCISSOR) == 8);

// Four 2-bit selectors share the low byte: raw 0x44 is A 0, B 1, C 0, D 1.
union GIFRegALPHA {
    std::uint64_t U64;
    struct {
        std::uint64_t A : 2;
        std::uint64_t B : 2;
        std::uint64_t C : 2;
        std::uint64_t D : 2;
        std::uint64_t _pad0 : 24;
        // Eight bits from bit 32, not to be confused with the one-bit FIX of PRIM.
        std::uint64_t FIX : 8;
        std::uint64_t _pad1 : 24;
    };
    GIFRegALPHA() : U64(0) {}
    explicit GIFRegALPHA(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegALPHA& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegALPHA) == 8);

// Packed without gaps up to bit 18. Raw 0x5000D gives ATE 1, ATST 6, ZTE 1 and ZTST 2, with AREF,
// AFAIL, DATE and DATM 0.
union GIFRegTEST {
    std::uint64_t U64;
    struct {
        std::uint64_t ATE : 1;
        std::uint64_t ATST : 3;
        std::uint64_t AREF : 8;
        std::uint64_t AFAIL : 2;
        std::uint64_t DATE : 1;
        std::uint64_t DATM : 1;
        std::uint64_t ZTE : 1;
        std::uint64_t ZTST : 2;
        std::uint64_t _pad0 : 45;
    };
    GIFRegTEST() : U64(0) {}
    explicit GIFRegTEST(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegTEST& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegTEST) == 8);

union GIFRegFBA {
    std::uint64_t U64;
    struct {
        std::uint64_t FBA : 1;
        std::uint64_t _pad0 : 63;
    };
    GIFRegFBA() : U64(0) {}
    explicit GIFRegFBA(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegFBA& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegFBA) == 8);

union GIFRegFRAME {
    std::uint64_t U64;
    struct {
        // Counts pages, where TBP0 in TEX0 counts blocks, 32 to a page. The two need scaling
        // before they are compared: FBP 10 is the same address as TBP0 320.
        std::uint64_t FBP : 9;
        std::uint64_t _pad0 : 7;
        std::uint64_t FBW : 6;
        std::uint64_t _pad1 : 2;
        std::uint64_t PSM : 6;
        std::uint64_t _pad2 : 2;
        // Takes the whole upper half, one mask bit per bit of a 32-bit pixel.
        std::uint64_t FBMSK : 32;
    };
    GIFRegFRAME() : U64(0) {}
    explicit GIFRegFRAME(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegFRAME& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegFRAME) == 8);

union GIFRegZBUF {
    std::uint64_t U64;
    struct {
        std::uint64_t ZBP : 9;
        std::uint64_t _pad0 : 15;
        // Sits at bits 24 to 29, as PSM does in FRAME, although the padding before it differs
        // because there is no width field here.
        std::uint64_t PSM : 6;
        std::uint64_t _pad1 : 2;
        // A single flag at bit 32, where FRAME has a full 32-bit mask. A raw value for it needs
        // 64-bit arithmetic, since shifting a 32-bit 1 by 32 is undefined.
        std::uint64_t ZMSK : 1;
        std::uint64_t _pad2 : 31;
    };
    GIFRegZBUF() : U64(0) {}
    explicit GIFRegZBUF(std::uint64_t value) : U64(value) {}
    bool operator==(const GIFRegZBUF& o) const { return U64 == o.U64; }
};
static_assert(sizeof(GIFRegZBUF) == 8);

} // namespace OrvexGs
