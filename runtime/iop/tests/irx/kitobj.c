/* A relocatable object (not linked): its entry is the first function of
   .text, and its data, read-only strings and zeroed data lie in sections of
   their own, so every pointer in it is relocated against its own section. */
#include "irx_kit.h"

int _start(int argc, char** argv);
static int twice(int x);

static const char* names[] = {"alpha", "beta"};
static int table[4] = {1, 2, 3, 4};
static int counter;
int (*volatile operation)(int) = twice;

int _start(int argc, char** argv) {
    int i, sum = 0;
    counter += 5;
    for (i = 0; i < 4; i++)
        sum += table[i];
    printf("kitobj %s %s counter=%d sum=%d twice=%d\n", names[0], names[1], counter, sum,
           operation(21));
    return counter + sum;
}

static int twice(int x) {
    return 2 * x;
}

__asm__(".pushsection .text\n"
        ".balign 4\n"
        ".word 0x41E00000\n"
        ".word 0\n"
        ".half 0x0101\n"
        ".half 0\n"
        ".ascii \"stdio\\0\\0\\0\"\n"
        ".globl printf\n"
        "printf:\n"
        ".set push\n"
        ".set noreorder\n"
        "jr $31\n"
        "addiu $0, $0, 4\n"
        ".set pop\n"
        ".word 0\n"
        ".word 0\n"
        ".popsection\n");
