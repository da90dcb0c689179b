/* A second EE program, loaded by the SIF ELF call: code, initialised data
 * and a .bss tail. Its gp comes from the .reginfo the linker writes. */

int values[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
int zeros[32]; /* .bss: reads as zero once loaded */

int twice(int x) {
    return 2 * x;
}

void _start(void) {
    zeros[0] = twice(values[1]);
    for (;;) {
    }
}
