/* The guest side of every test program: the result area the test reads
   from RDRAM, the entry the start-up code calls, and the block routines
   the compiler may call. */
#include "guest_test.h"

unsigned int vx_results[VX_MAX_RESULTS];
/* vx_state[0] becomes 0x600DF00D once the results are complete; [1] holds
   their count. */
volatile unsigned int vx_state[2];

void vx_entry(void) {
    int n = vx_program(vx_results);
    vx_state[1] = (unsigned int)n;
    vx_state[0] = 0x600DF00Du;
}

/* GCC turns copy and fill loops into calls to these even without a C
   library; built so that they do not call themselves. */
typedef __SIZE_TYPE__ size_t;
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memset(void* d, int c,
                                                                           size_t n) {
    unsigned char* p = d;
    while (n--)
        *p++ = (unsigned char)c;
    return d;
}
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void* memcpy(void* d, const void* s,
                                                                           size_t n) {
    unsigned char* p = d;
    const unsigned char* q = s;
    while (n--)
        *p++ = *q++;
    return d;
}
