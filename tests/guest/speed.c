/* The compute loop whose run speed the chain reports: an LCG and a
   checksum, long enough to time. Built with the test programs, run by hand
   (see CMakeLists.txt). */
#include "guest_test.h"

#ifndef ROUNDS
#define ROUNDS 50000000u
#endif

__attribute__((noinline)) static unsigned int computeLoop(unsigned int rounds) {
    unsigned int x = 12345u, sum = 0;
    for (unsigned int i = 0; i < rounds; ++i) {
        x = x * 1103515245u + 12345u;
        sum += (x >> 16) ^ i;
    }
    return sum;
}

int vx_program(unsigned int* r) {
    r[0] = computeLoop(ROUNDS);
    return 1;
}
