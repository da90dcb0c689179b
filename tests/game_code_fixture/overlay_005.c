/* Overlay 005, linked to run at 0x900080. */
__attribute__((noipa)) int vx_five_sum(int a, int b) {
    return a + b * 3;
}

__attribute__((section(".text.start"))) int vx_entry(int x) {
    return vx_five_sum(x, x + 1) - 5;
}
