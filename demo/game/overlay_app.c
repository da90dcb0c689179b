/* The overlay 001_app.bin: its code runs at 0x800080, behind the 128-byte
   header that LINKDATA.BNS carries with it. The boot program calls its
   entry once and prints the answer. */
__attribute__((noipa)) static int demo_app_mix(int x) {
    return x * 3 + 0x55;
}

__attribute__((section(".text.start"))) int demo_app_entry(int x) {
    return demo_app_mix(x) ^ 0x0A0;
}
