/* A VU0 micro program called from the EE: the program's pairs are written to
   VU0 micro memory at 0x11000000, the inputs loaded with lqc2, the program
   started with vcallms and its results read back with sqc2 and cfc2. The
   host build gives the values worked out by hand. */
#include "guest_test.h"

typedef unsigned int u32;

#ifdef VX_HOST
static const u32 expected[] = {
    /* vf3 = vf1 * vf2 */ 0x41200000u,
    0x42200000u,
    0x42B40000u,
    0x43200000u,
    /* vf4 = vf3 + vf1 */ 0x41300000u,
    0x42280000u,
    0x42BA0000u,
    0x43240000u,
    /* vi1 */ 0x123u,
    /* Q = 1/3 toward zero */ 0x3EAAAAAAu,
};
#else
typedef struct {
    u32 w[4];
} __attribute__((aligned(16))) Quad;

/* Lower word first. MUL.xyzw vf3, vf1, vf2; ADD.xyzw vf4, vf3, vf1 (which
   waits for the MUL); DIV Q, vf1x, vf6x; IADDIU vi1, vi0, 0x123 with the E
   bit; its delay slot. */
static const u32 program[] = {
    0x8000033Cu, 0x01E208EAu, 0x8000033Cu, 0x01E11928u, 0x80060BBCu,
    0x000002FFu, 0x10010123u, 0x400002FFu, 0x8000033Cu, 0x000002FFu,
};

static const Quad inputs[3] = {{{0x3F800000u, 0x40000000u, 0x40400000u, 0x40800000u}},
                               {{0x41200000u, 0x41A00000u, 0x41F00000u, 0x42200000u}},
                               {{0x40400000u, 0, 0, 0}}};
static Quad out[2];
#endif

int vx_program(u32* r) {
#ifdef VX_HOST
    for (unsigned n = 0; n < sizeof expected / sizeof expected[0]; ++n)
        r[n] = expected[n];
    return (int)(sizeof expected / sizeof expected[0]);
#else
    volatile u32* micro = (volatile u32*)0x11000000;
    for (unsigned n = 0; n < sizeof program / sizeof program[0]; ++n)
        micro[n] = program[n];
    u32 vi1, q;
    __asm__ volatile("lqc2 $vf1, 0(%2)\n\t"
                     "lqc2 $vf2, 16(%2)\n\t"
                     "lqc2 $vf6, 32(%2)\n\t"
                     "vcallms 0\n\t"
                     "vnop\n\t"
                     "sqc2 $vf3, 0(%3)\n\t"
                     "sqc2 $vf4, 16(%3)\n\t"
                     "cfc2 %0, $vi1\n\t"
                     "cfc2 %1, $vi22\n\t"
                     : "=r"(vi1), "=r"(q)
                     : "r"(inputs), "r"(out)
                     : "memory");
    int n = 0;
    for (int k = 0; k < 4; ++k)
        r[n++] = out[0].w[k];
    for (int k = 0; k < 4; ++k)
        r[n++] = out[1].w[k];
    r[n++] = vi1;
    r[n++] = q;
    return n;
#endif
}
