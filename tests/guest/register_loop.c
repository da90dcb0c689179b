/* A loop on registers alone, eight instructions a pass at -O2: the guest
   speed the translated code reaches when nothing leaves the function. Built
   with the test programs, run by the speed benchmark (speed_bench.py). */
#include "guest_test.h"

#ifndef ROUNDS
#define ROUNDS 100000000u
#endif

__attribute__((noinline)) static unsigned int registerLoop(unsigned int n) {
    unsigned int a = 1, b = 2, c = 3, d = 4;
    do {
        a += b;
        b ^= c;
        c += a >> 3;
        d += c;
        a -= d;
    } while (--n);
    return a ^ b ^ c ^ d;
}

int vx_program(unsigned int* r) {
    r[0] = registerLoop(ROUNDS);
    return 1;
}
