/* Switch statements dense enough for jump tables, whose cases call
   functions or run code. */
#include "guest_test.h"

/* Chains forty calls of dispatch, each taking the result of the last, and samples every fourth
   result and the final state. */
static unsigned int state = 1;

__attribute__((noinline)) static unsigned int stepA(unsigned int x) {
    return x * 3u + 1u;
}
__attribute__((noinline)) static unsigned int stepB(unsigned int x) {
    return x ^ 0x5A5Au;
}

__attribute__((noinline)) static unsigned int dispatch(unsigned int x, unsigned int op) {
    switch (op) {
    case 0:
        return stepA(x);
    case 1:
        return stepB(x);
    case 2:
        return x + 17u;
    case 3:
        state += x;
        return state;
    case 4:
        return x << 3;
    case 5:
        return stepA(stepB(x));
    case 6:
        return x - 99u;
    case 7:
        return ~x;
    case 8:
        return x * x;
    default:
        return 0xDEADu;
    }
}

int vx_program(unsigned int* r) {
    int n = 0;
    unsigned int x = 7;
    for (unsigned int i = 0; i < 40; ++i) {
        /* Op 10 has no case, so the default puts x back to 0xDEAD. The first sample is 0x5A5E: x
           goes 7, 22, 0x5A4C, 0x5A5D, and case 3 adds that to state 1. */
        x = dispatch(x, i % 11u);
        if (i % 4u == 3u)
            r[n++] = x;
    }
    r[n++] = state;
    return n;
}
