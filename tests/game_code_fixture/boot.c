/* The game-code fixture's boot program: its entry calls the app overlay it
   finds at 0x800000 (past the overlay's 128-byte header); the other
   functions exist to be analysed and translated. */
typedef int (*overlay_entry)(int);

volatile int vx_boot_result;

__attribute__((noipa)) int vx_boot_twice(int x) {
#ifdef VX_OTHER_BOOT
    return x * 3 + 1;
#else
    return x * 2 + 1;
#endif
}

/* Bound by hand to a host handler through the overrides. */
__attribute__((noipa)) int vx_hand_bound(int x) {
    return x - 4;
}

/* Left out of the translation through the overrides' skip list. */
__attribute__((noipa)) int vx_left_out(int x) {
    return x ^ 0x55;
}

__attribute__((section(".text.start"), noreturn)) void _start(void) {
    overlay_entry entry = (overlay_entry)0x800080;
    vx_boot_result = entry(vx_boot_twice(20));
    for (;;) {
    }
}
