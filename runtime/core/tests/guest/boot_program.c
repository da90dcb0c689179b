/* A small boot program for the runtime's tests: code, initialised data and a
 * .bss tail, built for the R5900 like the game's own boot program. The test
 * code set translates its functions by hand; unrecompiled stays out of the
 * code set, as code the translator missed would. */

int table[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
int counter[64]; /* .bss: must read as zero after loading */

__attribute__((noinline)) int add(int a, int b) {
    return a + b;
}

__attribute__((noinline)) int callThrough(int (*fn)(int, int), int a) {
    return fn(a, 1);
}

__attribute__((noinline)) int unrecompiled(int a) {
    return a * 3;
}

__attribute__((noinline)) int callsUnrecompiled(int a) {
    return unrecompiled(a) + 1;
}

void _start(void) {
    counter[0] = add(table[0], 2);
    counter[1] = callThrough(add, counter[0]);
    counter[2] = callsUnrecompiled(counter[1]);
    for (;;) {
    }
}
