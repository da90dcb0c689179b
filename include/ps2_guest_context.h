#pragma once

// The guest EE processor state shared by the runtime and the code sets: a
// binary format of exactly 1648 bytes. The host API descriptor announces this
// size, and a code set built for another one refuses to register.
//
// Freestanding: code sets compile this with -ffreestanding -nostdlibinc, so it
// uses no standard header. The fixed-width names below are the compiler's own
// types, identical to the C library's where both are seen.

typedef __INT8_TYPE__ int8_t;
typedef __INT16_TYPE__ int16_t;
typedef __INT32_TYPE__ int32_t;
typedef __INT64_TYPE__ int64_t;
typedef __UINT8_TYPE__ uint8_t;
typedef __UINT16_TYPE__ uint16_t;
typedef __UINT32_TYPE__ uint32_t;
typedef __UINT64_TYPE__ uint64_t;

// One 128-bit register: general registers (low 64 bits the MIPS value, high
// 64 bits the R5900's upper half) and VU0 vectors (x, y, z, w ascending).
union alignas(16) Ps2Reg128 {
    uint64_t u64[2];
    int64_t s64[2];
    uint32_t u32[4];
    int32_t s32[4];
    uint16_t u16[8];
    uint8_t u8[16];
    float f[4];
};
static_assert(sizeof(Ps2Reg128) == 16 && alignof(Ps2Reg128) == 16);

// One FPU register: a float, or its raw bits for MFC1/MTC1.
union Ps2Fpr {
    float f;
    uint32_t u;
    int32_t s;
};
static_assert(sizeof(Ps2Fpr) == 4);

// General register numbers the runtime and the handlers name.
enum Ps2Gpr : uint32_t {
    PS2_ZERO = 0,
    PS2_V0 = 2,
    PS2_V1 = 3,
    PS2_A0 = 4,
    PS2_A1 = 5,
    PS2_A2 = 6,
    PS2_A3 = 7,
    PS2_T0 = 8,
    PS2_T1 = 9,
    PS2_T2 = 10,
    PS2_T3 = 11,
    PS2_S0 = 16,
    PS2_S1 = 17,
    PS2_GP = 28,
    PS2_SP = 29,
    PS2_FP = 30,
    PS2_RA = 31,
};

struct alignas(16) R5900Context {
    Ps2Reg128 gpr[32]; // 0
    uint32_t pc;       // 512

    // 516-575: registers only the recompiled code uses.
    uint32_t reserved516;
    uint64_t hi[2]; // 520: HI, HI1
    uint64_t lo[2]; // 536: LO, LO1
    uint32_t sa;    // 552: shift amount
    uint32_t fcr0;  // 556: FPU implementation and revision
    uint32_t fcr31; // 560: FPU control and status
    float fpuAcc;   // 564: FPU accumulator (MADD.S and friends)
    uint8_t reserved568[8];

    Ps2Reg128 vf[32]; // 576: VU0 VF0-VF31
    uint16_t vi[16];  // 1088: VU0 VI0-VI15
    float vuQ;        // 1120
    float vuP;        // 1124
    float vuI;        // 1128
    uint32_t reserved1132;
    Ps2Reg128 vuR;     // 1136: four equal lanes
    Ps2Reg128 vuAcc;   // 1152
    uint16_t vuStatus; // 1168: 12 significant bits
    uint16_t reserved1170;
    uint32_t vuMac;      // 1172
    uint32_t vuClip;     // 1176: 24 significant bits
    uint32_t vuClipCopy; // 1180: equals vuClip after every VU0 micro-program call
    uint8_t reserved1184[16];
    uint32_t vpuStat;       // 1200: bit 1 D stop, bit 2 T stop; bits 8-15 belong to VU1
    uint32_t vuCallCleared; // 1204: cleared after every VU0 micro-program call
    uint8_t reserved1208[8];
    uint32_t vuTpcCopy; // 1216: final VU0 pc after every micro-program call
    uint32_t reserved1220;
    uint32_t fbrst; // 1224: bit 2 D-bit enable, bit 3 T-bit enable (VU0)
    uint8_t reserved1228[12];
    uint32_t vuItop; // 1240: what XITOP reads (low 10 bits)
    uint8_t reserved1244[12];
    uint32_t vuTpc; // 1256
    uint8_t reserved1260[16];

    uint32_t cop0Index;       // 1276
    uint32_t cop0Random;      // 1280: 47 after reset (48 TLB entries)
    uint32_t cop0EntryLo0;    // 1284
    uint32_t cop0EntryLo1;    // 1288
    uint32_t cop0TlbWords[2]; // 1292: cleared by InitTLB
    uint8_t reserved1300[12];
    uint32_t cop0TlbWord; // 1312: cleared by InitTLB
    uint32_t reserved1316;
    uint32_t cop0Status; // 1320: bit 0 IE, bit 1 EXL, bit 16 EIE, bit 22 BEV
    uint32_t cop0Cause;  // 1324: code in bits 2-6, BD in bit 31
    uint32_t cop0Epc;    // 1328
    uint32_t cop0PrId;   // 1332
    uint8_t reserved1336[36];
    uint8_t inDelaySlot; // 1372: non-zero while a delay slot executes
    uint8_t reserved1373[3];
    uint32_t branchPc; // 1376: the branch whose delay slot executes
    uint8_t reserved1380[128];
    Ps2Fpr fpr[32]; // 1508: f0-f31
    uint8_t reserved1636[12];

    // The reset state, and the only way to make a context: all zero, then
    // Q = 1.0, Random = 47, Status = 0x10001 (IE, EIE), PRId = 0x2E20.
    R5900Context() noexcept {
        __builtin_memset(static_cast<void*>(this), 0, sizeof(*this));
        vuQ = 1.0f;
        cop0Random = 47;
        cop0Status = 0x10001;
        cop0PrId = 0x2E20;
    }
};

#define PS2_CONTEXT_AT(field, offset)                                                              \
    static_assert(__builtin_offsetof(R5900Context, field) == (offset), #field " offset")
PS2_CONTEXT_AT(gpr, 0);
PS2_CONTEXT_AT(gpr[2], 32);
PS2_CONTEXT_AT(gpr[4], 64);
PS2_CONTEXT_AT(gpr[29], 464);
PS2_CONTEXT_AT(gpr[31], 496);
PS2_CONTEXT_AT(pc, 512);
PS2_CONTEXT_AT(hi, 520);
PS2_CONTEXT_AT(lo, 536);
PS2_CONTEXT_AT(sa, 552);
PS2_CONTEXT_AT(fcr0, 556);
PS2_CONTEXT_AT(fcr31, 560);
PS2_CONTEXT_AT(fpuAcc, 564);
PS2_CONTEXT_AT(vf, 576);
PS2_CONTEXT_AT(vi, 1088);
PS2_CONTEXT_AT(vuQ, 1120);
PS2_CONTEXT_AT(vuP, 1124);
PS2_CONTEXT_AT(vuI, 1128);
PS2_CONTEXT_AT(vuR, 1136);
PS2_CONTEXT_AT(vuAcc, 1152);
PS2_CONTEXT_AT(vuStatus, 1168);
PS2_CONTEXT_AT(vuMac, 1172);
PS2_CONTEXT_AT(vuClip, 1176);
PS2_CONTEXT_AT(vuClipCopy, 1180);
PS2_CONTEXT_AT(vpuStat, 1200);
PS2_CONTEXT_AT(vuCallCleared, 1204);
PS2_CONTEXT_AT(vuTpcCopy, 1216);
PS2_CONTEXT_AT(fbrst, 1224);
PS2_CONTEXT_AT(vuItop, 1240);
PS2_CONTEXT_AT(vuTpc, 1256);
PS2_CONTEXT_AT(cop0Index, 1276);
PS2_CONTEXT_AT(cop0Random, 1280);
PS2_CONTEXT_AT(cop0EntryLo0, 1284);
PS2_CONTEXT_AT(cop0EntryLo1, 1288);
PS2_CONTEXT_AT(cop0TlbWords, 1292);
PS2_CONTEXT_AT(cop0TlbWord, 1312);
PS2_CONTEXT_AT(cop0Status, 1320);
PS2_CONTEXT_AT(cop0Cause, 1324);
PS2_CONTEXT_AT(cop0Epc, 1328);
PS2_CONTEXT_AT(cop0PrId, 1332);
PS2_CONTEXT_AT(inDelaySlot, 1372);
PS2_CONTEXT_AT(branchPc, 1376);
PS2_CONTEXT_AT(fpr, 1508);
PS2_CONTEXT_AT(fpr[12], 1556);
PS2_CONTEXT_AT(fpr[14], 1564);
PS2_CONTEXT_AT(reserved1636, 1636);
#undef PS2_CONTEXT_AT
static_assert(sizeof(R5900Context) == 1648, "R5900Context size");
static_assert(alignof(R5900Context) == 16, "R5900Context alignment");
