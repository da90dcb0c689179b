/* Overlay 012, linked to run at 0x900080 like 005. */
__attribute__((noipa)) int vx_twelve_mix(int a, int b) {
    return (a << 2) - b;
}

__attribute__((noipa)) int vx_twelve_loop(int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) {
        s += vx_twelve_mix(i, s);
    }
    return s;
}

__attribute__((section(".text.start"))) int vx_entry(int x) {
    return vx_twelve_loop(x) + 12;
}
