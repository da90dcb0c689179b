/* Indirect jumps the analyzer cannot resolve: the compiler's usual switch
   code (the table's address built around the bounds check, the index added
   into another register) and computed gotos, from a table in data and from
   label addresses built in code. Built at several optimisation levels. */
#include "guest_test.h"

__attribute__((noinline)) static unsigned int step(unsigned int x, unsigned int op) {
    switch (op) {
    case 0:
        return x * 3u + 1u;
    case 1:
        return x ^ 0x5A5Au;
    case 2:
        return x + 17u;
    case 3:
        return x << 3;
    case 4:
        return x - 99u;
    case 5:
        return ~x;
    case 6:
        return x * x;
    case 7:
        return x >> 2;
    case 8:
        return x | 0x100u;
    case 9:
        return x & 0xFFF0u;
    default:
        return 0xDEADu;
    }
}

/* A switch whose cases fall into a shared tail, so its table is indexed
   from a value the loop keeps in another register. */
__attribute__((noinline)) static unsigned int classify(const unsigned char* text, int n) {
    unsigned int sum = 0;
    for (int i = 0; i < n; ++i) {
        switch (text[i]) {
        case 'a':
        case 'e':
        case 'i':
        case 'o':
        case 'u':
            sum += 1u;
            break;
        case 'b':
        case 'c':
        case 'd':
            sum += 16u;
            break;
        case 'f':
        case 'g':
            sum += 256u;
            break;
        case 'h':
            sum += 4096u;
            break;
        case 'j':
        case 'k':
            sum ^= 0x10000u;
            break;
        default:
            sum += 0x100000u;
            break;
        }
    }
    return sum;
}

/* A small byte-code interpreter: the table of label addresses is data. */
__attribute__((noinline)) static unsigned int interpret(const unsigned char* code, unsigned int x) {
    static void* const table[] = {&&add, &&mul, &&flip, &&loop, &&end};
    unsigned int count = 0;
    goto* table[*code++];
add:
    x += *code++;
    goto* table[*code++];
mul:
    x *= *code++;
    goto* table[*code++];
flip:
    x = ~x;
    goto* table[*code++];
loop:
    if (++count < *code) {
        code -= code[1];
        goto* table[*code++];
    }
    code += 2;
    goto* table[*code++];
end:
    return x ^ count;
}

/* Label addresses built in code rather than read from a table. */
__attribute__((noinline)) static unsigned int choose(unsigned int x) {
    void* next = (x & 1u) ? &&odd : &&even;
    if (x > 1000u)
        next = &&big;
    goto* next;
odd:
    return x * 5u;
even:
    return x / 2u;
big:
    return x - 1000u;
}

int vx_program(unsigned int* r) {
    int n = 0;
    unsigned int x = 7;
    for (unsigned int i = 0; i < 60; ++i) {
        x = step(x, i % 11u);
        if (i % 6u == 5u)
            r[n++] = x;
    }
    static const unsigned char text[] = "the quick brown fox jumps over a lazy dog: hijk, abcdefg";
    r[n++] = classify(text, (int)sizeof text - 1);
    /* add 5, mul 3, flip, then back to "mul 3" until the loop ran 4 times,
       end; and flip, add 9, back to "add 9" until it ran 3 times, end */
    static const unsigned char first[] = {0, 5, 1, 3, 2, 3, 4, 4, 4};
    static const unsigned char second[] = {2, 0, 9, 3, 3, 3, 4};
    r[n++] = interpret(first, 11u);
    r[n++] = interpret(second, 0x1234u);
    for (unsigned int v = 0; v < 6; ++v)
        r[n++] = choose(v * 401u + 3u);
    return n;
}
