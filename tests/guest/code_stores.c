/* The program writes over words of its own code with the words they hold
   (so the code stays as it was translated) through 32-, 64- and 128-bit
   stores. Such stores must reach the runtime, which marks the words as
   modified: the runner checks that exactly the 32 bytes written here are
   marked. */
#include "guest_test.h"

/* Long enough for the three stores, and aligned for the 128-bit one. */
__attribute__((noinline, aligned(16))) unsigned int vx_patched(unsigned int x) {
    unsigned int s = 0;
    for (unsigned int i = 0; i < 8; ++i)
        s = (s ^ (x >> i)) * 33u + i;
    return s ^ (x * 0x9E3779B9u);
}

int vx_program(unsigned int* r) {
    int n = 0;
    r[n++] = vx_patched(5u);
#ifndef VX_HOST
    volatile unsigned int* code = (volatile unsigned int*)(void*)vx_patched;
    code[0] = code[0];
    code[1] = code[1];
    __asm__ volatile("ld $8, 8(%0)\n\tsd $8, 8(%0)\n\tlq $8, 16(%0)\n\tsq $8, 16(%0)"
                     :
                     : "r"(code)
                     : "$8", "memory");
#endif
    r[n++] = vx_patched(0x1234u);
    return n;
}
