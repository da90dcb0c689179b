/* The host build of a guest test program: prints the results the guest
   must leave in RDRAM, one hexadecimal word a line. */
#include "guest_test.h"

#include <stdio.h>

int main(void) {
    unsigned int results[VX_MAX_RESULTS] = {0};
    const int n = vx_program(results);
    if (n < 0 || n > VX_MAX_RESULTS)
        return 1;
    for (int i = 0; i < n; ++i)
        printf("%08x\n", results[i]);
    return 0;
}
