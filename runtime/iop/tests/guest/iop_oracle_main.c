/* Prints the oracle routines' results for the arguments the interpreter
   test uses, one "name argument result" line each. */
#include <stdio.h>

typedef unsigned int u32;
u32 oracle_crc32(u32);
u32 oracle_sort(u32);
u32 oracle_muldiv(u32);
u32 oracle_strings(u32);

int main(void) {
    static const u32 args[] = {1, 17, 255, 4096, 65536};
    for (unsigned i = 0; i < sizeof args / sizeof args[0]; ++i) {
        printf("oracle_crc32 %u %u\n", args[i], oracle_crc32(args[i]));
        printf("oracle_sort %u %u\n", args[i], oracle_sort(args[i]));
        printf("oracle_muldiv %u %u\n", args[i], oracle_muldiv(args[i]));
        printf("oracle_strings %u %u\n", args[i], oracle_strings(args[i]));
    }
    return 0;
}
