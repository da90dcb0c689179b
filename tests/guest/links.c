/* Link branches to later labels of the same function (the usual "where am
   I" idiom, and the conditional forms that link whether or not they are
   taken), and two function symbols of which one lies inside the other. */
#include "guest_test.h"

#ifdef VX_HOST
static unsigned int here(void) {
    return 0;
}
static unsigned int conditional(int value) {
    const unsigned int geTaken = value >= 0 ? 0xFFFFFFFCu : 0xFFFFFF98u;
    const unsigned int ltTaken = value < 0 ? 0xFFFFFFFCu : 0xFFFFFF98u;
    return geTaken ^ (ltTaken << 8);
}
static unsigned int vx_inner(unsigned int x) {
    return x * 3u;
}
static unsigned int vx_outer(unsigned int x) {
    return vx_inner(x) + 1u;
}
#else
/* ra after BAL to the label right behind its delay slot is that label. */
__attribute__((noinline)) static unsigned int here(void) {
    unsigned int offset;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "la    %0, 1f\n\t"
                     "bal   1f\n\t"
                     "nop\n"
                     "1:\n\t"
                     "subu  %0, $31, %0\n\t"
                     ".set pop"
                     : "=&r"(offset)
                     :
                     : "$31");
    return offset;
}

/* BGEZAL and BLTZAL link in either case; taken, they skip one addiu:
   ra - label is -4 taken, -104 not taken. */
__attribute__((noinline)) static unsigned int conditional(int value) {
    unsigned int ge, lt;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "la     %0, 1f\n\t"
                     "bgezal %2, 1f\n\t"
                     "nop\n\t"
                     "addiu  %0, %0, 100\n"
                     "1:\n\t"
                     "subu   %0, $31, %0\n\t"
                     "la     %1, 2f\n\t"
                     "bltzal %2, 2f\n\t"
                     "nop\n\t"
                     "addiu  %1, %1, 100\n"
                     "2:\n\t"
                     "subu   %1, $31, %1\n\t"
                     ".set pop"
                     : "=&r"(ge), "=&r"(lt)
                     : "r"(value)
                     : "$31");
    return ge ^ (lt << 8);
}

unsigned int vx_outer(unsigned int x);
unsigned int vx_inner(unsigned int x);
/* vx_inner lies inside vx_outer, which reaches it by BAL; both are
   function symbols with a size, so both are function rows. The loop makes
   an entry inside vx_inner. */
__asm__(".text\n\t"
        ".globl vx_outer\n\t"
        ".type  vx_outer, @function\n\t"
        ".ent   vx_outer\n"
        "vx_outer:\n\t"
        ".set push\n\t.set noreorder\n\t"
        "addiu  $sp, $sp, -8\n\t"
        "sw     $31, 0($sp)\n\t"
        "bal    vx_inner\n\t"
        "nop\n\t"
        "lw     $31, 0($sp)\n\t"
        "addiu  $2, $2, 1\n\t"
        "jr     $31\n\t"
        "addiu  $sp, $sp, 8\n\t"
        ".globl vx_inner\n\t"
        ".type  vx_inner, @function\n"
        "vx_inner:\n\t"
        "move   $2, $0\n\t"
        "li     $8, 3\n"
        "1:\n\t"
        "addu   $2, $2, $4\n\t"
        "addiu  $8, $8, -1\n\t"
        "bnez   $8, 1b\n\t"
        "nop\n\t"
        "jr     $31\n\t"
        "nop\n\t"
        ".set pop\n\t"
        ".size  vx_inner, .-vx_inner\n\t"
        ".end   vx_outer\n\t"
        ".size  vx_outer, .-vx_outer\n");
#endif

int vx_program(unsigned int* r) {
    int n = 0;
    r[n++] = here();
    for (int v = -2; v <= 2; ++v)
        r[n++] = conditional(v);
    for (unsigned int x = 1; x < 40; x += 13) {
        r[n++] = vx_outer(x);
        r[n++] = vx_inner(x + 1u);
    }
    return n;
}
