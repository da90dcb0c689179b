/* The app overlay, linked to run at 0x800080. */
__attribute__((noipa)) int vx_app_square(int x) {
    return x * x;
}

__attribute__((section(".text.start"))) int vx_entry(int x) {
    return vx_app_square(x) + 7;
}
