/* MMI and VU0 macro instructions in inline assembly. The host build returns
   the values worked out by hand from the EE core's instruction set: each
   case is four result words. */
#include "guest_test.h"

/* Runs 128-bit integer and vector-unit instructions on fixed operands and records the results as
   32-bit words. In the guest build, operands are built as aligned quadwords, loaded by inline
   assembly, and the stored result is appended to r; the host build fills r from a constant table.
   The position in r is all that ties a result to its expected words, so both builds must keep the
   same order and length. Some vector cases read registers that earlier ones loaded, so they cannot
   be moved freely. */
typedef unsigned int u32;

/* Single-precision bit patterns, held as integers so that operands and results stay exact words
   with no float conversion in C. */
#define F1 0x3F800000u
#define F1_5 0x3FC00000u
#define F2 0x40000000u
#define F3 0x40400000u
#define F4 0x40800000u
#define F5 0x40A00000u
#define F6 0x40C00000u
#define F7 0x40E00000u
#define F9 0x41100000u
#define FM2_25 0xC0100000u
#define FM3 0xC0400000u
#define F0_5 0x3F000000u
#define FM2 0xC0000000u

#ifdef VX_HOST
/* One group of four for each put in the guest vx_program, in the same order: 21 groups, 84 words. */
static const u32 expected[] = {
    /* paddsw */ 0x7FFFFFFFu,
    3u,
    0x80000000u,
    12u,
    /* psubsb */ 0x807F00FFu,
    0u,
    0u,
    0u,
    /* pextlw */ 5u,
    1u,
    6u,
    2u,
    /* ppach */ 0x000C000Au,
    0x0010000Eu,
    0x00030001u,
    0x00070005u,
    /* pcpyud */ 3u,
    4u,
    7u,
    8u,
    /* plzcw */ 30u,
    1u,
    0u,
    0u,
    /* qfsrv by 4 bytes */ 0x21u,
    0x22u,
    0x23u,
    0x10u,
    /* pmultw + pmaddw */ 24u,
    0u,
    0xFFFFFFECu,
    0xFFFFFFFFu,
    /* pmfhl.uw */ 0u,
    0u,
    0xFFFFFFFFu,
    0xFFFFFFFFu,
    /* phmadh */ 33u,
    27u,
    0u,
    0u,
    /* mult1, mflo1, mfhi1 */ 0u,
    1u,
    0u,
    0u,
    /* pabsh */ 0x7FFF0001u,
    0x00057FFFu,
    0u,
    0u,
    /* vadd.xz */ F5,
    0u,
    F9,
    0u,
    /* vopmula/vopmsub */ FM3,
    F6,
    FM3,
    0u,
    /* vdiv, vmulq */ F3,
    0x40700000u,
    0x40900000u,
    0x40A80000u,
    /* vftoi4 */ 24u,
    0xFFFFFFDCu,
    0u,
    64u,
    /* vclipw, viaddi, viadd */ 9u,
    13u,
    0u,
    0u,
    /* vmr32 */ F2,
    F3,
    F4,
    F1,
    /* pexch: halfwords 1 and 2 of each doubleword change places */ 0x33331111u,
    0x44442222u,
    0x77775555u,
    0x88886666u,
    /* pexeh: halfwords 0 and 2 */ 0x22223333u,
    0x44441111u,
    0x66667777u,
    0x88885555u,
    /* prevh: all four in reverse */ 0x33334444u,
    0x11112222u,
    0x77778888u,
    0x55556666u,
};

int vx_program(u32* r) {
    int n = 0;
    for (unsigned i = 0; i < sizeof expected / sizeof expected[0]; ++i)
        r[n++] = expected[i];
    return n;
}
#else

/* LQ and SQ ignore the low four address bits, so a less aligned object would be read and written
   at the wrong place. */
typedef struct {
    u32 w[4];
} __attribute__((aligned(16))) Quad;

/* The first argument lands at offset 0, the least significant word of the register after a load. */
static Quad q(u32 a, u32 b, u32 c, u32 d) {
    Quad v = {{a, b, c, d}};
    return v;
}

/* Returns the index after the four words, which the caller must store back into n or the next case
   overwrites this one. */
static int put(u32* r, int n, const Quad* v) {
    for (int i = 0; i < 4; ++i)
        r[n + i] = v->w[i];
    return n + 4;
}

/* rd = op(rs, rt) for a three-register MMI instruction. */
#define MMI3(op, a, b, out)                                                                        \
    __asm__ volatile("lq $8, 0(%0)\n\tlq $9, 0(%1)\n\t" op " $10, $8, $9\n\tsq $10, 0(%2)"         \
                     :                                                                             \
                     : "r"(a), "r"(b), "r"(out)                                                    \
                     : "$8", "$9", "$10", "memory")

/* rd = op(rt) for a two-register MMI instruction. */
#define MMI2(op, a, out)                                                                           \
    __asm__ volatile("lq $8, 0(%0)\n\t" op " $10, $8\n\tsq $10, 0(%1)"                             \
                     :                                                                             \
                     : "r"(a), "r"(out)                                                            \
                     : "$8", "$10", "memory")

int vx_program(u32* r) {
    int n = 0;
    Quad a, b, o;

    /* Words 0 and 2 pass the signed limits and clamp; 1 + 2 and 5 + 7 add normally. */
    a = q(0x7FFFFFFFu, 1u, 0x80000000u, 5u), b = q(1u, 2u, 0xFFFFFFFFu, 7u);
    MMI3("paddsw", &a, &b, &o);
    n = put(r, n, &o);
    /* Signed bytes: 1 - 2 gives 0xFF, 0x7F - (-1) clamps to 0x7F, and 0x80 - 1 clamps to 0x80. */
    a = q(0x807F0001u, 0, 0, 0), b = q(0x01FF0002u, 0, 0, 0);
    MMI3("psubsb", &a, &b, &o);
    n = put(r, n, &o);
    a = q(1, 2, 3, 4), b = q(5, 6, 7, 8);
    MMI3("pextlw", &a, &b, &o);
    n = put(r, n, &o);
    /* Distinct halfwords show that the even-numbered ones are kept, b's in the low half and a's in
       the high half. */
    a = q(0x00020001u, 0x00040003u, 0x00060005u, 0x00080007u);
    b = q(0x000B000Au, 0x000D000Cu, 0x000F000Eu, 0x00110010u);
    MMI3("ppach", &a, &b, &o);
    n = put(r, n, &o);
    a = q(1, 2, 3, 4), b = q(5, 6, 7, 8);
    MMI3("pcpyud", &a, &b, &o);
    n = put(r, n, &o);

    /* The count leaves out the sign bit itself: 1 has 31 leading zeros and gives 30, 0xC0000000
       has two leading ones and gives 1. */
    a = q(1u, 0xC0000000u, 0, 0), o = q(0, 0, 0, 0);
    /* PLZCW writes the low doubleword; PCPYLD keeps only that. */
    __asm__ volatile("lq $8, 0(%0)\n\tplzcw $10, $8\n\tpcpyld $10, $0, $10\n\tsq $10, 0(%1)"
                     :
                     : "r"(&a), "r"(&o)
                     : "$8", "$10", "memory");
    n = put(r, n, &o);

    a = q(0x10, 0x11, 0x12, 0x13), b = q(0x20, 0x21, 0x22, 0x23);
    /* QFSRV takes its shift from the SA register, so this must come first. The pair a:b moves
       right by 4 bytes, leaving b's words 1 to 3 and then a's word 0. */
    __asm__ volatile("mtsab $0, 4" ::: "memory");
    MMI3("qfsrv", &a, &b, &o);
    n = put(r, n, &o);

    a = q(3u, 0u, 0xFFFFFFFEu, 0u), b = q(4u, 0u, 5u, 0u);
    /* PMADDW adds to the HI/LO that PMULTW left: 12 + 12 = 24 and -10 - 10 = -20. PMFHL.UW then
       reads the upper words of HI and LO, which hold just sign bits. Its result reuses a, already
       loaded by then. */
    __asm__ volatile("lq $8, 0(%0)\n\tlq $9, 0(%1)\n\tpmultw $10, $8, $9\n\t"
                     "pmaddw $10, $8, $9\n\tsq $10, 0(%2)\n\tpmfhl.uw $11\n\tsq $11, 0(%3)"
                     :
                     : "r"(&a), "r"(&b), "r"(&o), "r"(&a)
                     : "$8", "$9", "$10", "$11", "memory");
    n = put(r, n, &o);
    n = put(r, n, &a);

    /* Adjacent products are summed: 2*6 + 3*7 = 33 and 4*8 + 5*(-1) = 27. */
    a = q(0x00030002u, 0x00050004u, 0, 0), b = q(0x00070006u, 0xFFFF0008u, 0, 0);
    MMI3("phmadh", &a, &b, &o);
    n = put(r, n, &o);

    /* The two SW below fill words 0 and 1; the other two must already be zero. */
    o = q(0, 0, 0, 0);
    __asm__ volatile("li $8, 0x10000\n\tmult1 $0, $8, $8\n\tmflo1 $9\n\tmfhi1 $10\n\t"
                     "sw $9, 0(%0)\n\tsw $10, 4(%0)"
                     :
                     : "r"(&o)
                     : "$8", "$9", "$10", "memory", "hi", "lo");
    n = put(r, n, &o);

    /* 0x8000 has no positive counterpart in 16 bits, so its absolute value clamps to 0x7FFF. */
    a = q(0x8000FFFFu, 0x00057FFFu, 0, 0);
    __asm__ volatile("lq $8, 0(%0)\n\tpabsh $10, $8\n\tsq $10, 0(%1)"
                     :
                     : "r"(&a), "r"(&o)
                     : "$8", "$10", "memory");
    n = put(r, n, &o);

    /* VU0 macro mode: vf1 = (1,2,3,4), vf2 = (4,5,6,7). */
    a = q(F1, F2, F3, F4), b = q(F4, F5, F6, F7), o = q(0, 0, 0, 0);
    /* vf3 is loaded with zeros first because the .xz mask leaves y and w as they were. vf1 and vf2
       stay loaded for the cases below. */
    __asm__ volatile("lqc2 $vf1, 0(%0)\n\tlqc2 $vf2, 0(%1)\n\tlqc2 $vf3, 0(%2)\n\t"
                     "vadd.xz $vf3, $vf1, $vf2\n\tsqc2 $vf3, 0(%2)"
                     :
                     : "r"(&a), "r"(&b), "r"(&o)
                     : "memory");
    n = put(r, n, &o);
    o = q(0, 0, 0, 0);
    /* The pair forms the cross product of vf1 and vf2 through ACC: x is 2*6 - 5*3 = -3. The w
       field is outside the mask and keeps the zero just loaded. */
    __asm__ volatile("lqc2 $vf3, 0(%0)\n\tvopmula.xyz $ACC, $vf1, $vf2\n\t"
                     "vopmsub.xyz $vf3, $vf2, $vf1\n\tsqc2 $vf3, 0(%0)"
                     :
                     : "r"(&o)
                     : "memory");
    n = put(r, n, &o);
    /* Q = 3/4. VWAITQ holds until the divide is done; without it VMULQ could use the previous Q. */
    __asm__ volatile("vdiv $Q, $vf1z, $vf2x\n\tvwaitq\n\tvmulq.xyzw $vf3, $vf2, $Q\n\t"
                     "sqc2 $vf3, 0(%0)"
                     :
                     : "r"(&o)
                     : "memory");
    n = put(r, n, &o);

    /* The conversion keeps four fraction bits, so values scale by 16: 1.5 gives 24 and -2.25 gives
       -36. */
    a = q(F1_5, FM2_25, 0, F4);
    __asm__ volatile("lqc2 $vf4, 0(%0)\n\tvftoi4.xyzw $vf5, $vf4\n\tsqc2 $vf5, 0(%1)"
                     :
                     : "r"(&a), "r"(&o)
                     : "memory");
    n = put(r, n, &o);

    a = q(F2, FM2, F0_5, F1), o = q(0, 0, 0, 0);
    /* VCLIP shifts older results up in the clip flags, so they are cleared first. Against w = 1, x
       = 2 sets bit 0 and y = -2 sets bit 3, giving 9. The integer part computes 5 + 3 = 8, then 5
       + 8 = 13. */
    __asm__ volatile("lqc2 $vf6, 0(%0)\n\tctc2 $0, $vi18\n\tvclipw.xyz $vf6, $vf6w\n\t"
                     "cfc2 $8, $vi18\n\tsw $8, 0(%1)\n\tli $8, 5\n\tctc2 $8, $vi1\n\t"
                     "viaddi $vi2, $vi1, 3\n\tviadd $vi3, $vi1, $vi2\n\tcfc2 $8, $vi3\n\t"
                     "sw $8, 4(%1)"
                     :
                     : "r"(&a), "r"(&o)
                     : "$8", "memory");
    n = put(r, n, &o);

    /* Rotates vf1, still (1,2,3,4) from the VADD case, by one field to (2,3,4,1). */
    __asm__ volatile("vmr32.xyzw $vf7, $vf1\n\tsqc2 $vf7, 0(%0)" : : "r"(&o) : "memory");
    n = put(r, n, &o);

    /* The halfword orders, on eight distinct halfwords. */
    a = q(0x22221111u, 0x44443333u, 0x66665555u, 0x88887777u);
    MMI2("pexch", &a, &o);
    n = put(r, n, &o);
    MMI2("pexeh", &a, &o);
    n = put(r, n, &o);
    MMI2("prevh", &a, &o);
    n = put(r, n, &o);
    return n;
}
#endif
