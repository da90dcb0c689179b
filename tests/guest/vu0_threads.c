/* VU0 macro instructions that read VF0, run by a thread the kernel started
   with a fresh context and by the main thread: VF0 reads as (0, 0, 0, 1)
   in both, whatever the context holds. Each case is four result words. */
#include "guest_test.h"

typedef unsigned int u32;

#define F1 0x3F800000u
#define F2 0x40000000u
#define F3 0x40400000u
#define F4 0x40800000u
#define F5 0x40A00000u
#define F6 0x40C00000u
#define F8 0x41000000u
#define F10 0x41200000u
#define FM2 0xC0000000u
#define F0_5 0x3F000000u
/* 0x3F800000 read as an integer and converted: 1065353216.0 */
#define F_ONE_BITS 0x4E7E0000u

#define CASES 10

#ifdef VX_HOST
static const u32 expected[CASES][4] = {
    {0, 0, 0, F2},         /* vadd vf0, vf0 */
    {0, 0, 0, F1},         /* vmove vf0 */
    {0, 0, F1, 0},         /* vmr32 vf0 */
    {F2, F3, F4, F5},      /* vmulw vf2 by vf0w */
    {0, 0, 0, F1},         /* qmfc2 vf0 */
    {0, 0, 0, F1},         /* sqc2 vf0 */
    {0, 0, 0, 1},          /* vftoi0 vf0 */
    {0, 0, 0, F_ONE_BITS}, /* vitof0 vf0 */
    {F4, F6, F8, F10},     /* vdiv vf2x by vf0w, then vmulq */
    {9, 0, 0, 0},          /* vclipw against vf0w */
};
#endif

#ifndef VX_HOST
typedef struct {
    u32 w[4];
} __attribute__((aligned(16))) Quad;

/* One case into out: vf2 = (2, 3, 4, 5) and vf3 = (2, -2, 0.5, 0) first. */
#define VU_CASE(code, out)                                                                         \
    __asm__ volatile("lqc2 $vf2, 0(%1)\n\tlqc2 $vf3, 16(%1)\n\t" code                              \
                     :                                                                             \
                     : "r"(out), "r"(inputs)                                                       \
                     : "$8", "memory")

static const Quad inputs[2] = {{{F2, F3, F4, F5}}, {{F2, FM2, F0_5, 0}}};

static void runCases(Quad* out) {
    VU_CASE("vadd.xyzw $vf1, $vf0, $vf0\n\tsqc2 $vf1, 0(%0)", &out[0]);
    VU_CASE("vmove.xyzw $vf1, $vf0\n\tsqc2 $vf1, 0(%0)", &out[1]);
    VU_CASE("vmr32.xyzw $vf1, $vf0\n\tsqc2 $vf1, 0(%0)", &out[2]);
    VU_CASE("vmulw.xyzw $vf1, $vf2, $vf0w\n\tsqc2 $vf1, 0(%0)", &out[3]);
    VU_CASE("qmfc2 $8, $vf0\n\tsq $8, 0(%0)", &out[4]);
    VU_CASE("sqc2 $vf0, 0(%0)", &out[5]);
    VU_CASE("vftoi0.xyzw $vf1, $vf0\n\tsqc2 $vf1, 0(%0)", &out[6]);
    VU_CASE("vitof0.xyzw $vf1, $vf0\n\tsqc2 $vf1, 0(%0)", &out[7]);
    VU_CASE("vdiv $Q, $vf2x, $vf0w\n\tvwaitq\n\tvmulq.xyzw $vf1, $vf2, $Q\n\tsqc2 $vf1, 0(%0)",
            &out[8]);
    out[9].w[1] = out[9].w[2] = out[9].w[3] = 0;
    VU_CASE("ctc2 $0, $vi18\n\tvclipw.xyz $vf3, $vf0w\n\tcfc2 $8, $vi18\n\tsw $8, 0(%0)", &out[9]);
}

static int doneSema;
static Quad threadOut[CASES];

static void worker(void* arg) {
    (void)arg;
    runCases(threadOut);
    vx_signal_sema(doneSema);
    vx_exit_thread();
}

static unsigned char stack[4096] __attribute__((aligned(16)));
#endif

int vx_program(u32* r) {
    int n = 0;
#ifdef VX_HOST
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < CASES; ++i)
            for (int k = 0; k < 4; ++k)
                r[n++] = expected[i][k];
#else
    static Quad mainOut[CASES];
    doneSema = vx_create_sema();
    vx_start_thread(worker, stack, sizeof stack, 1, 0);
    vx_wait_sema(doneSema);
    runCases(mainOut);
    for (int i = 0; i < CASES; ++i)
        for (int k = 0; k < 4; ++k)
            r[n++] = threadOut[i].w[k];
    for (int i = 0; i < CASES; ++i)
        for (int k = 0; k < 4; ++k)
            r[n++] = mainOut[i].w[k];
#endif
    return n;
}
